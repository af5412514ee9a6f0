#!/usr/bin/env bash
# Numbered pieces whose later pieces are missing, of every kind Kestrune
# reads, name the piece after the last one found instead of the reader's own
# advice for an archive cut short (salvage, download again); once it is back
# the set extracts. Pieces of a file that is no archive say that joined they
# are none. A RAR set opened at a later part with its first part gone names
# that part as a missing later part is named. Each beside its peers' verdicts
# (7zz t, bsdtar -tf): the status and first line of test, of --keep-archive
# and in place, and nothing left beside the pieces or changed in them.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools 7zz bsdtar zip tar gzip bzip2 xz zstd rar unrar

mkdir src && head -c 30000 /dev/urandom >src/r.bin && seq 1 5000 >src/s.txt
(
  cd src || exit 1
  zip -q -X ../z.zip r.bin s.txt && tar cf ../t.tar r.bin s.txt && tar czf ../tg.tar.gz r.bin s.txt &&
    tar cJf ../tx.tar.xz r.bin s.txt && tar cjf ../tb.tar.bz2 r.bin s.txt && tar --zstd -cf ../tz.tar.zst r.bin s.txt &&
    7zz a -bso0 ../s.7z r.bin s.txt && cat r.bin s.txt | gzip -n >../g.bin.gz
) || fail "the archives could not be made"
head -c 30000 /dev/urandom >data.bin
# Pieces of 15000 bytes: every archive here spans at least three, the file
# that is no archive two.
mkdir whole pieces
for a in z.zip t.tar tg.tar.gz tx.tar.xz tb.tar.bz2 tz.tar.zst s.7z g.bin.gz data.bin; do
  split -b 15000 -d -a 3 --numeric-suffixes=1 "$a" "pieces/$a." || fail "$a: split failed"
  [ "$a" = data.bin ] || [ -e "pieces/$a.003" ] || fail "$a: fewer than three pieces"
  mv "$a" whole/
done

missing() {
  echo "$1 was not found next to the first part or next to a part given. If the archive has more parts, give the path \
of the next one too. Nothing was modified"
}
# Columns: the set, the pieces kept, 7zz t, bsdtar -tf, Kestrune's status for
# test and for extract, its first line after "error: ".
while IFS='|' read -r set kept peer_7zz peer_bsdtar want_test want_extract want_line; do
  rm -rf peer && mkdir peer && for p in $kept; do cp "pieces/$p" peer/; done
  7zz t "peer/$set.001" >/dev/null 2>&1
  [ "$?" -eq "$peer_7zz" ] || fail "$set: 7zz t no longer gives $peer_7zz"
  bsdtar -tf "peer/$set.001" >/dev/null 2>&1
  [ "$?" -eq "$peer_bsdtar" ] || fail "$set: bsdtar -tf no longer gives $peer_bsdtar"
  for road in test kept inplace; do
    rm -rf here "out-$set" && mkdir here && for p in $kept; do cp "pieces/$p" here/; done
    case "$road" in
      test) run -q test "here/$set.001"; want="$want_test" ;;
      kept) run -q extract "here/$set.001" -y --keep-archive -o "out-$set"; want="$want_extract" ;;
      inplace) run -q extract "here/$set.001" -y --keep-free 0 -o "out-$set"; want="$want_extract" ;;
    esac
    [ "$status" -eq "$want" ] || fail "$set $road: status $status: $err"
    [ "$(head -1 "$err_file")" = "error: $want_line" ] || fail "$set $road: $(head -1 "$err_file")"
    for p in $kept; do cmp -s "here/$p" "pieces/$p" || fail "$set $road: $p changed"; done
    [ "$(ls here | wc -l)" -eq "$(echo "$kept" | wc -w)" ] || fail "$set $road: left behind: $(ls here)"
    [ ! -e "out-$set" ] || [ -z "$(ls -A "out-$set")" ] || fail "$set $road: files were written"
  done
done <<EOF2
z.zip|z.zip.001 z.zip.002|2|1|1|1|$(missing z.zip.003)
t.tar|t.tar.001 t.tar.002|2|1|1|1|$(missing t.tar.003)
tg.tar.gz|tg.tar.gz.001 tg.tar.gz.002|2|1|1|1|$(missing tg.tar.gz.003)
tx.tar.xz|tx.tar.xz.001 tx.tar.xz.002|2|1|1|1|$(missing tx.tar.xz.003)
tb.tar.bz2|tb.tar.bz2.001 tb.tar.bz2.002|2|1|1|1|$(missing tb.tar.bz2.003)
tz.tar.zst|tz.tar.zst.001 tz.tar.zst.002|2|1|1|1|$(missing tz.tar.zst.003)
s.7z|s.7z.001 s.7z.002|2|1|1|1|$(missing s.7z.003)
g.bin.gz|g.bin.gz.001 g.bin.gz.002|2|1|1|1|$(missing g.bin.gz.003)
data.bin|data.bin.001 data.bin.002|0|1|1|1|data.bin.001 is the first of 2 numbered pieces, and joined they are not an archive Kestrune can read. Nothing was modified
EOF2

# With every piece there, the same sets extract as their peers read them.
for set in z.zip t.tar tg.tar.gz s.7z; do
  rm -rf here && mkdir here && cp pieces/"$set".* here/
  run -q extract "here/$set.001" -y --keep-free 0 -o "whole-$set"
  [ "$status" -eq 0 ] || fail "$set, every piece: status $status: $err"
  diff -r src "whole-$set" >/dev/null || fail "$set, every piece: the files differ"
  [ -z "$(ls here)" ] || fail "$set, every piece: left behind: $(ls here)"
done

# A RAR set opened at its second part, the first gone.
head -c 60000 /dev/urandom >src/g
(cd src && rar a -ma5 -m0 -v20k -idq ../v.rar g) || fail "rar could not make the set"
for form in part part00; do
  rm -rf here && mkdir here
  for n in 2 3 4; do
    [ -e "v.part$n.rar" ] || continue
    if [ "$form" = part ]; then cp "v.part$n.rar" here/; else cp "v.part$n.rar" "here/v.part0000$n.rar"; fi
  done
  [ -e here/v.part2.rar ] || [ -e here/v.part00002.rar ] || fail "rar $form: no second part"
  second=v.part2.rar first=v.part1.rar
  [ "$form" = part ] || { second=v.part00002.rar first=v.part00001.rar; }
  unrar t -idq "here/$second" >/dev/null 2>&1 </dev/null
  [ "$?" -ne 0 ] || fail "rar $form: unrar t passes without the first part"
  before="$(ls here)"
  for road in test kept inplace; do
    case "$road" in
      test) run -q test "here/$second" ;;
      kept) run -q extract "here/$second" -y --keep-archive -o rar-out ;;
      inplace) run -q extract "here/$second" -y --keep-free 0 -o rar-out ;;
    esac
    [ "$status" -eq 1 ] || fail "rar $form $road: status $status: $err"
    [ "$(head -1 "$err_file")" = "error: $work/here/$first is missing. Put every volume in one folder and try again. \
Nothing was modified" ] || fail "rar $form $road: $(head -1 "$err_file")"
    [ "$(ls here)" = "$before" ] || fail "rar $form $road: left behind: $(ls here)"
  done
done

finish
