#!/usr/bin/env bash
# Cost: 80 seconds, roughly, on the slower of the release and checked builds.
# RAR archives made by `rar`, extracted as `unrar x` extracts them: kept and
# in place, killed at the second cut and run again, with passwords, as a
# volume set (a volume moved away, a stray one beside it, volumes removed as
# their files are committed), and solid (refused in place, kept extracts).
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools rar unrar strace

mkdir -p src/sub/deeper src/empty
head -c 300000000 /dev/urandom >src/big.bin
for i in $(seq 1 40); do seq 1 $((i * 300)) >"src/sub/n$i.txt"; done
echo "deep" >src/sub/deeper/d.txt
: >src/zero
ln -s sub/n1.txt src/link
touch -d '2020-02-03 04:05:06' src/sub/n2.txt
(cd src && rar a -ma5 -ol -r -idq ../tree.rar .) || fail "rar could not make the archive"
mkdir ref && (cd ref && unrar x -idq ../tree.rar) || fail "unrar could not extract the archive"

# Names, kinds, sizes, digests, mtimes and link targets, one line each.
describe() {
  (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r p; do
    if [ -L "$p" ]; then echo "L $p $(readlink "$p")"
    elif [ -d "$p" ]; then echo "D $p"
    else echo "F $p $(stat -c %Y "$p") $(sha256sum <"$p" | cut -c1-64)"; fi
  done)
}
want="$(describe ref)"

cp tree.rar kept.rar
run -q extract kept.rar -y --keep-archive -o kept
[ "$status" -eq 0 ] || fail "--keep-archive: status $status: $err"
[ "$(describe kept)" = "$want" ] || fail "--keep-archive: the tree differs from unrar's: $(diff <(echo "$want") <(describe kept) | head -4)"
cmp -s tree.rar kept.rar || fail "--keep-archive changed the archive"
rm -rf kept kept.rar

cp tree.rar inplace.rar
run -q extract inplace.rar -y --keep-free 0 -o inplace
[ "$status" -eq 0 ] || fail "in place: status $status: $err"
[ "$(describe inplace)" = "$want" ] || fail "in place: the tree differs from unrar's: $(diff <(echo "$want") <(describe inplace) | head -4)"
[ -z "$(ls -d inplace.rar* 2>/dev/null)" ] || fail "in place: left behind: $(ls -d inplace.rar*)"
rm -rf inplace

# One file a batch, so that there are cuts to be killed at.
export KESTRUNE_TEST_THRESHOLDS="batch_units=1"
cp tree.rar killed.rar
strace_fault -P "$work/killed.rar" ftruncate:signal=KILL:when=2 -q extract killed.rar -y --keep-free 0 -o killed
[ "$status" -ne 0 ] || fail "the run was not killed"
[ -e killed.rar.kestrune ] || fail "no journal after the kill"
run -q extract killed.rar -y --keep-free 0 -o killed
[ "$status" -eq 0 ] || fail "the second run: status $status: $err"
[ "$(describe killed)" = "$want" ] || fail "killed and run again: the tree differs from unrar's"
[ -z "$(ls -d killed.rar* 2>/dev/null)" ] || fail "killed and run again: left behind: $(ls -d killed.rar*)"
rm -rf killed src/big.bin ref/big.bin
unset KESTRUNE_TEST_THRESHOLDS

# Passwords, the headers encrypted too.
(cd src && rar a -ma5 -hpsecret -r -idq ../locked.rar sub) || fail "rar could not make the locked archive"
before="$(sha256sum locked.rar)"
run -q extract locked.rar -y --password wrong -o locked
[ "$status" -eq 5 ] || fail "a wrong password: status $status: $err"
[ "$(sha256sum locked.rar)" = "$before" ] || fail "a wrong password changed the archive"
run -q extract locked.rar -y -o locked </dev/null
[ "$status" -eq 5 ] || fail "no password: status $status: $err"
grep -q "this archive is password protected" "$work/err" || fail "no password: $(cat "$work/err")"
run -q extract locked.rar -y --password secret -o locked
[ "$status" -eq 0 ] || fail "the right password: status $status: $err"
[ -z "$(diff -r src/sub locked/sub 2>&1)" ] || fail "the right password: the files differ"
[ ! -e locked.rar ] || fail "the right password: the archive is still there"

# A cut encrypted volume is cut, not a wrong password.
head -c 2500000 /dev/urandom >src/enc.bin
(cd src && rar a -ma5 -m0 -hpsecret -v1m -idq ../cut.rar enc.bin) || fail "rar could not make the encrypted set"
truncate -s 500000 cut.part2.rar
before="$(cat cut.part*.rar | sha256sum)"
run -q extract cut.part1.rar -y --password secret -o cut
[ "$status" -eq 4 ] || fail "a cut encrypted volume: status $status: $err"
grep -q "cut.part2.rar is cut short" "$work/err" || fail "a cut encrypted volume: $(cat "$work/err")"
[ "$(cat cut.part*.rar | sha256sum)" = "$before" ] || fail "a cut encrypted volume: the set was changed"
rm -f src/enc.bin cut.part*.rar

# A volume set.
head -c 3000000 /dev/urandom >src/vol.bin
(cd src && rar a -ma5 -m0 -v1m -idq ../set.rar vol.bin sub) || fail "rar could not make the set"
last="$(ls set.part*.rar | sort -V | tail -1)"
[ -e set.part2.rar ] && [ "$last" != set.part2.rar ] || fail "rar made no set of three or more: $(ls set.*)"
mkdir aside && mv set.part2.rar aside/
run -q extract set.part1.rar -y --keep-archive -o set
[ "$status" -ne 0 ] || fail "a missing volume: status 0"
grep -q "set.part2.rar is missing. Put every volume in one folder and try again. Nothing was modified" "$work/err" ||
  fail "a missing volume: $(cat "$work/err")"
mv aside/set.part2.rar . && rmdir aside
# A stray volume beside the last, numbered as if it followed it.
n="${last#set.part}" && n="${n%.rar}"
stray="set.part$((n + 1)).rar"
cp "$last" "$stray"
run -q extract set.part1.rar -y --keep-archive -o set
[ "$status" -ne 0 ] || fail "a stray volume: status 0"
grep -q "$stray follows the last volume of the set" "$work/err" || fail "a stray volume: $(cat "$work/err")"
rm "$stray"
run -q extract set.part1.rar -y --keep-free 0 -o set
[ "$status" -eq 0 ] || fail "the set in place: status $status: $err"
cmp -s src/vol.bin set/vol.bin || fail "the set in place: vol.bin differs"
[ -z "$(diff -r src/sub set/sub 2>&1)" ] || fail "the set in place: the files differ"
[ -z "$(ls set.part* 2>/dev/null)" ] || fail "the set in place: volumes left: $(ls set.part*)"

# Solid: in place would free nothing until the end and could not resume.
(cd src && rar a -ma5 -s -r -idq ../solid.rar sub) || fail "rar could not make the solid archive"
before="$(sha256sum solid.rar)"
run -q extract solid.rar -y --keep-free 0 -o solid
[ "$status" -ne 0 ] || fail "solid in place: status 0"
grep -q "this RAR archive is solid" "$work/err" || fail "solid in place: $(cat "$work/err")"
[ "$(sha256sum solid.rar)" = "$before" ] || fail "solid in place changed the archive"
run -q extract solid.rar -y --keep-archive -o solid
[ "$status" -eq 0 ] || fail "solid kept: status $status: $err"
[ -z "$(diff -r src/sub solid/sub 2>&1)" ] || fail "solid kept: the files differ"

# RAR 4, which rar 7 no longer writes: the checked-in fixtures, kept and in
# place, as unrar extracts them.
fixtures="$(cd "$(dirname "$0")/../../fixtures/rar4" && pwd)"
for f in plain solid vol.part1 enc; do
  pw=()
  [ "$f" = enc ] && pw=(--password kestrune)
  mkdir "ref4-$f" && (cd "ref4-$f" && unrar x -idq -p"${pw[1]:--}" "$fixtures/$f.rar") ||
    fail "unrar could not extract the RAR 4 fixture $f"
  cp "$fixtures"/"${f%.part1}"*.rar .
  run -q extract "$f.rar" -y --keep-archive "${pw[@]}" -o "kept4-$f"
  [ "$status" -eq 0 ] || fail "RAR 4 $f kept: status $status: $err"
  [ "$(describe "kept4-$f")" = "$(describe "ref4-$f")" ] || fail "RAR 4 $f kept: the tree differs from unrar's"
  run -q extract "$f.rar" -y --keep-free 0 "${pw[@]}" -o "inplace4-$f"
  if [ "$f" = solid ]; then
    [ "$status" -ne 0 ] || fail "RAR 4 solid in place: status 0"
    continue
  fi
  [ "$status" -eq 0 ] || fail "RAR 4 $f in place: status $status: $err"
  [ "$(describe "inplace4-$f")" = "$(describe "ref4-$f")" ] || fail "RAR 4 $f in place: the tree differs from unrar's"
  [ -z "$(ls -d "${f%.part1}"*.rar 2>/dev/null)" ] || fail "RAR 4 $f in place: left behind: $(ls -d "${f%.part1}"*.rar)"
done

finish
