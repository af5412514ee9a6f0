#!/usr/bin/env bash
# A one-file ZIP whose local header disagrees with its central record (the
# CRC-32, a size, the method, the encryption bit, or a streamed entry's data
# descriptor) holds a damaged entry: `test` fails on it, an extraction stops
# at it with its progress saved and the archive's untouched rest beside it,
# and --skip-damaged sets it aside as NAME.damaged. A local header that
# differs in its name or time only is read by the central record, as unzip
# reads it. A ZipCrypto password whose check byte fits either record's CRC
# is not called wrong. The fixtures: tests/fixtures/zip_headers/make_zip_headers.py.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools python3 unzip 7zz bsdtar strace
fixtures="$(cd "$(dirname "$0")/../../fixtures/zip_headers" && pwd)"
python3 "$fixtures/make_zip_headers.py" fx || exit 1
# The entries as unzip gives them from a ZIP whose headers agree.
mkdir ref && unzip -qq fx/local-streamed.zip -d ref || exit 1

declare -A field=(
  [crc]="its local header records another CRC-32 than the central directory"
  [csize]="its local header records another compressed size than the central directory"
  [usize]="its local header records another uncompressed size than the central directory"
  [method]="its local header names another compression method than the central directory"
  [encryption]="its local header and the central directory disagree on whether it is encrypted"
  [descriptor]="its data descriptor records another CRC-32 than the central directory"
  [zip64-csize]="its local header records another compressed size than the central directory"
)
# What the peers find wrong: every one of them, apart from the descriptor,
# which they do not read, and the encryption bit, which unzip and bsdtar's
# listing pass over.
declare -A peers=([crc]="unzip 7zz bsdtar" [csize]="unzip 7zz bsdtar" [usize]="unzip 7zz bsdtar"
  [method]="unzip 7zz" [encryption]="7zz" [descriptor]="" [zip64-csize]="unzip 7zz bsdtar")
peer_fails() {
  case "$1" in
    unzip) ! unzip -tqq "$2" >/dev/null 2>&1 ;;
    7zz) ! 7zz t "$2" >/dev/null 2>&1 </dev/null ;;
    bsdtar) ! bsdtar -tf "$2" >/dev/null 2>&1 ;;
  esac
}
beside() { (cd "$1" && find . -maxdepth 1 -type f -name 'x.zip*' | sort | tr '\n' ' '); }

for case in crc csize usize method encryption descriptor zip64-csize; do
  want="'a.txt': ${field[$case]}"
  for peer in ${peers[$case]}; do
    peer_fails "$peer" "fx/local-$case.zip" || fail "$case: $peer finds nothing wrong"
  done

  rm -rf "t-$case" && mkdir "t-$case" && cp "fx/local-$case.zip" "t-$case/x.zip"
  run test "t-$case/x.zip"
  [ "$status" -eq 4 ] || fail "$case: test: status $status"
  [ "$(head -n1 <<<"$err")" = "error: the archive is damaged; no files were extracted: 1 damaged:" ] &&
    [ "$(sed -n 2p <<<"$err")" = "  $want" ] || fail "$case: test says: $err"
  [ "$(beside "t-$case")" = "./x.zip " ] || fail "$case: test leaves $(beside "t-$case")"
  cmp -s "t-$case/x.zip" "fx/local-$case.zip" || fail "$case: test changed the archive"

  # Kept: the two small entries make one batch, which stops at the damaged
  # one before anything is committed; the archive is left as it was.
  rm -rf "k-$case" && mkdir "k-$case" && cp "fx/local-$case.zip" "k-$case/x.zip"
  run extract "k-$case/x.zip" --keep-archive --yes -o "k-$case/out"
  [ "$status" -eq 1 ] || fail "$case: kept: status $status"
  [ "$(head -n1 <<<"$err")" = "error: extracting $want" ] || fail "$case: kept says: $err"
  [ "$(beside "k-$case")" = "./x.zip ./x.zip.kestrune ./x.zip.kestrune-tail " ] ||
    fail "$case: kept leaves $(beside "k-$case")"
  cmp -s "k-$case/x.zip" "fx/local-$case.zip" || fail "$case: kept: the archive changed"
  [ -z "$(ls -A "k-$case/out")" ] || fail "$case: kept made $(ls -A "k-$case/out")"

  # In place: the same stop, nothing cut; with --skip-damaged the entry is
  # set aside and the archive goes.
  rm -rf "p-$case" && mkdir "p-$case" && cp "fx/local-$case.zip" "p-$case/x.zip"
  run extract "p-$case/x.zip" --yes -o "p-$case/out"
  [ "$status" -eq 1 ] || fail "$case: in place: status $status"
  [ "$(head -n1 <<<"$err")" = "error: extracting $want" ] || fail "$case: in place says: $err"
  [ "$(beside "p-$case")" = "./x.zip ./x.zip.kestrune ./x.zip.kestrune-tail " ] ||
    fail "$case: in place leaves $(beside "p-$case")"
  cmp -s "p-$case/x.zip" "fx/local-$case.zip" || fail "$case: in place: the archive changed"
  [ -z "$(ls -A "p-$case/out")" ] || fail "$case: in place made $(ls -A "p-$case/out")"
  run extract "p-$case/x.zip" --yes --skip-damaged -o "p-$case/out"
  [ "$status" -eq 6 ] || fail "$case: skip-damaged: status $status: $err"
  [ "$(beside "p-$case")" = "" ] || fail "$case: skip-damaged leaves $(beside "p-$case")"
  [ "$(cd "p-$case/out" && ls | tr '\n' ' ')" = "a.txt.damaged good.txt kestrune-damaged-entries.txt " ] ||
    fail "$case: skip-damaged made $(ls "p-$case/out")"
  cmp -s "p-$case/out/good.txt" ref/good.txt || fail "$case: good.txt differs from unzip's"
  # The data as the central record reads it, all of it.
  cmp -s "p-$case/out/a.txt.damaged" ref/a.txt || fail "$case: a.txt.damaged differs from unzip's a.txt"
  grep -q "^a.txt: all 130 bytes saved as a.txt.damaged" "p-$case/out/kestrune-damaged-entries.txt" ||
    fail "$case: the report says: $(cat "p-$case/out/kestrune-damaged-entries.txt")"

  # One unit a batch, and units small enough for the road that releases an
  # entry's bytes as it goes: the good entry is committed and cut off first,
  # and the damaged one is not taken by its central CRC alone.
  rm -rf "e-$case" && mkdir "e-$case" && cp "fx/local-$case.zip" "e-$case/x.zip"
  KESTRUNE_TEST_THRESHOLDS=progressive=64,batch_units=1 run extract "e-$case/x.zip" --yes -o "e-$case/out"
  [ "$status" -eq 1 ] || fail "$case: one a batch: status $status"
  [ "$(head -n1 <<<"$err")" = "error: extracting $want" ] || fail "$case: one a batch says: $err"
  [ "$(beside "e-$case")" = "./x.zip ./x.zip.kestrune ./x.zip.kestrune-tail " ] ||
    fail "$case: one a batch leaves $(beside "e-$case")"
  [ "$(stat -c %s "e-$case/x.zip")" -lt "$(stat -c %s "fx/local-$case.zip")" ] ||
    fail "$case: one a batch: good.txt was not cut off"
  [ "$(cd "e-$case/out" && ls)" = "good.txt" ] && cmp -s "e-$case/out/good.txt" ref/good.txt ||
    fail "$case: one a batch made $(ls "e-$case/out")"
  # Resumed, the index comes from the saved tail and the local header is
  # read only as the entry is decoded: the same damage.
  for attempt in resumed skipped; do
    more=()
    [ "$attempt" = skipped ] && more=(--skip-damaged)
    KESTRUNE_TEST_THRESHOLDS=progressive=64,batch_units=1 run extract "e-$case/x.zip" --yes "${more[@]}" -o "e-$case/out"
    case "$attempt" in
      resumed)
        [ "$status" -eq 1 ] && [ "$(head -n1 <<<"$err")" = "error: extracting $want" ] ||
          fail "$case: resumed: status $status: $err"
        [ "$(beside "e-$case")" = "./x.zip ./x.zip.kestrune ./x.zip.kestrune-tail " ] ||
          fail "$case: resumed leaves $(beside "e-$case")" ;;
      skipped)
        [ "$status" -eq 6 ] && [ "$(beside "e-$case")" = "" ] ||
          fail "$case: resumed with --skip-damaged: status $status, leaves $(beside "e-$case"): $err"
        cmp -s "e-$case/out/a.txt.damaged" ref/a.txt || fail "$case: resumed: a.txt.damaged differs" ;;
    esac
  done
done

# Killed at each flush and each cut of an in-place run that sets
# the damaged entry aside, then run again: the same files in the end, the
# damaged one whole under its .damaged name, and nothing left beside.
export KESTRUNE_TEST_THRESHOLDS=batch_units=1
for call in fsync ftruncate,truncate; do
  for n in $(seq 1 40); do
    rm -rf kill && mkdir kill && cp fx/local-crc.zip kill/x.zip
    strace_fault "$call:signal=KILL:when=$n" extract kill/x.zip --yes --skip-damaged -o kill/out
    [ "$status" -eq 137 ] || break
    # Killed once the archive and its journal were gone, the run had nothing
    # left to do.
    if [ -n "$(beside kill)" ]; then
      run extract kill/x.zip --yes --skip-damaged -o kill/out
      [ "$status" -eq 6 ] || fail "$call $n: status $status: $err"
    fi
    [ "$(beside kill)" = "" ] || fail "$call $n: leaves $(beside kill)"
    cmp -s kill/out/good.txt ref/good.txt && cmp -s kill/out/a.txt.damaged ref/a.txt &&
      [ "$(cd kill/out && ls | tr '\n' ' ')" = "a.txt.damaged good.txt kestrune-damaged-entries.txt " ] ||
      fail "$call $n: made $(ls kill/out)"
  done
  [ "$status" -eq 6 ] || fail "past the last $call: status $status: $err"
  [ "$n" -gt 1 ] || fail "no $call was killed"
done
unset KESTRUNE_TEST_THRESHOLDS

# A central CRC that the data does not match, where the local header's does:
# the field is named, also when the ZipCrypto check byte was made from the
# local CRC, and the right password is not called wrong. unzip reads both as
# the local header has it.
for case in crc-data crypto-crc; do
  pw=()
  [ "$case" = crypto-crc ] && pw=(--password pw)
  want="'a.txt': ${field[crc]}"
  rm -rf "ref-$case" && mkdir "ref-$case" && unzip -qq -P pw "fx/local-$case.zip" -d "ref-$case" ||
    fail "$case: unzip does not read it"
  rm -rf "c-$case" && mkdir "c-$case" && cp "fx/local-$case.zip" "c-$case/x.zip"
  run list "c-$case/x.zip" "${pw[@]}"
  [ "$status" -eq 0 ] && grep -q ' a\.txt$' <<<"$out" || fail "$case: list: status $status: $out $err"
  run test "c-$case/x.zip" "${pw[@]}"
  [ "$status" -eq 4 ] && [ "$(sed -n 2p <<<"$err")" = "  $want" ] || fail "$case: test: status $status: $err"
  for where in kept in-place; do
    keep=()
    [ "$where" = kept ] && keep=(--keep-archive)
    rm -rf "c-$case-$where" && mkdir "c-$case-$where" && cp "fx/local-$case.zip" "c-$case-$where/x.zip"
    run extract "c-$case-$where/x.zip" "${pw[@]}" "${keep[@]}" --yes -o "c-$case-$where/out"
    [ "$status" -eq 1 ] && [ "$(head -n1 <<<"$err")" = "error: extracting $want" ] ||
      fail "$case: $where: status $status: $err"
    cmp -s "c-$case-$where/x.zip" "fx/local-$case.zip" || fail "$case: $where: the archive changed"
  done
  # In an encrypted archive damage is not set aside, as a wrong password could not be told from it.
  [ "$case" = crypto-crc ] && continue
  run extract "c-$case-in-place/x.zip" --yes --skip-damaged -o "c-$case-in-place/out"
  [ "$status" -eq 6 ] && [ "$(beside "c-$case-in-place")" = "" ] ||
    fail "$case: skip-damaged: status $status: $err"
  cmp -s "c-$case-in-place/out/a.txt.damaged" "ref-$case/a.txt" &&
    cmp -s "c-$case-in-place/out/good.txt" ref/good.txt || fail "$case: skip-damaged made $(ls "c-$case-in-place/out")"
done

# The right ZipCrypto password where the local header and the central
# record disagree on the CRC and on both sizes, the data ending where a first
# directory begins: test and extract name the fields, never the password, and
# --salvage reads the entry by its local header, as unzip does. A password
# whose check byte fits neither record is wrong on every road.
sizes="'a.txt': its local header records another CRC-32, compressed size and uncompressed size than the central directory"
wrong="error: incorrect password. The password given does not open this archive. Check it and run again."
rm -rf ref-sizes && mkdir ref-sizes && unzip -qq -P pw fx/crypto-sizes.zip -d ref-sizes ||
  fail "crypto-sizes: unzip does not read it"
for pw in pw wrong; do
  rm -rf "s-$pw" && mkdir "s-$pw" && cp fx/crypto-sizes.zip "s-$pw/x.zip"
  run test "s-$pw/x.zip" --password "$pw"
  if [ "$pw" = pw ]; then
    [ "$status" -eq 4 ] && [ "$(sed -n 2p <<<"$err")" = "  $sizes" ] || fail "crypto-sizes $pw: test: status $status: $err"
  else
    [ "$status" -eq 5 ] && [ "$(head -n1 <<<"$err")" = "$wrong" ] || fail "crypto-sizes $pw: test: status $status: $err"
  fi
  for where in kept in-place; do
    keep=()
    [ "$where" = kept ] && keep=(--keep-archive)
    run extract "s-$pw/x.zip" --password "$pw" "${keep[@]}" --yes -o "s-$pw/out"
    if [ "$pw" = pw ]; then
      [ "$status" -eq 1 ] && [ "$(head -n1 <<<"$err")" = "error: extracting $sizes" ] ||
        fail "crypto-sizes $pw: $where: status $status: $err"
    else
      [ "$status" -eq 5 ] && [ "$(head -n1 <<<"$err")" = "$wrong" ] ||
        fail "crypto-sizes $pw: $where: status $status: $err"
    fi
    cmp -s "s-$pw/x.zip" fx/crypto-sizes.zip || fail "crypto-sizes $pw: $where: the archive changed"
    [ ! -e "s-$pw/out" ] || [ -z "$(ls -A "s-$pw/out")" ] || fail "crypto-sizes $pw: $where made $(ls -A "s-$pw/out")"
  done
  run extract --salvage fx/crypto-sizes.zip --password "$pw" -o "s-$pw/salvaged"
  if [ "$pw" = pw ]; then
    [ "$status" -eq 0 ] && cmp -s "s-$pw/salvaged/a.txt" ref-sizes/a.txt ||
      fail "crypto-sizes $pw: salvage: status $status: $out $err"
  else
    [ "$status" -eq 6 ] && grep -qx "  a.txt (at byte 0): the password given does not open it" <<<"$out$err" ||
      fail "crypto-sizes $pw: salvage: status $status: $out $err"
  fi
done

# From an intact index, --salvage reads an entry by its local header's CRC
# and sizes where its data ends at the next header, as unzip does
# (crypto-crc); where it ends at none, by the index's sizes, the check byte
# fitting the local CRC, so that the data fails its CRC rather than the
# password being called wrong (crypto-crc-csize).
run extract --salvage fx/local-crypto-crc.zip --password pw -o salvaged-crc
[ "$status" -eq 0 ] && cmp -s salvaged-crc/a.txt ref-crypto-crc/a.txt &&
  cmp -s salvaged-crc/good.txt ref/good.txt || fail "crypto-crc: salvage: status $status: $out $err"
run extract --salvage fx/local-crypto-crc-csize.zip --password pw -o salvaged-csize
[ "$status" -eq 6 ] && grep -qx "  a.txt (at byte 0): its data does not match its CRC-32" <<<"$out$err" ||
  fail "crypto-crc-csize: salvage: status $status: $out $err"

# A streamed entry whose descriptor gives its CRC and 59 bytes, where the
# central record gives 50 uncompressed: the sizes are named, not the CRC;
# the entry is damaged (set aside, as the central record reads it, with
# --skip-damaged); --salvage takes the 59 bytes, as unzip does.
want="'a.txt': its data descriptor records another uncompressed size (59 bytes) than the central directory (50 bytes)"
rm -rf ref-dsize && mkdir ref-dsize && unzip -qq fx/local-descriptor-size.zip -d ref-dsize 2>/dev/null
[ "$(stat -c %s ref-dsize/a.txt)" -eq 59 ] || fail "descriptor-size: unzip no longer reads 59 bytes"
rm -rf d-size && mkdir d-size && cp fx/local-descriptor-size.zip d-size/x.zip
run test d-size/x.zip
[ "$status" -eq 4 ] && [ "$(sed -n 2p <<<"$err")" = "  $want" ] || fail "descriptor-size: test: status $status: $err"
run extract d-size/x.zip --yes -o d-size/out
[ "$status" -eq 1 ] && [ "$(head -n1 <<<"$err")" = "error: extracting $want" ] ||
  fail "descriptor-size: status $status: $err"
cmp -s d-size/x.zip fx/local-descriptor-size.zip || fail "descriptor-size: the archive changed"
run extract d-size/x.zip --yes --skip-damaged -o d-size/out
[ "$status" -eq 6 ] && [ "$(beside d-size)" = "" ] || fail "descriptor-size: skip-damaged: status $status: $err"
cmp -s d-size/out/a.txt.damaged <(head -c 50 ref-dsize/a.txt) && cmp -s d-size/out/good.txt ref/good.txt ||
  fail "descriptor-size: skip-damaged made $(ls d-size/out)"
run extract --salvage fx/local-descriptor-size.zip -o d-size/salvaged
[ "$status" -eq 0 ] && cmp -s d-size/salvaged/a.txt ref-dsize/a.txt || fail "descriptor-size: salvage: status $status: $err"

# A streamed entry whose descriptor records 5 and 3 bytes where the central
# record gives 4 and 2, to which its deflate data decodes with the central
# CRC: the data decides, and every road takes the entry whole, as the peers
# do; the index read back from the saved tail too, past a stop after
# good.txt's batch (one unit a batch, killed at the fsync after its cut).
f=fx/local-descriptor-sizes.zip
rm -rf ref-dsizes && mkdir ref-dsizes && unzip -qq "$f" -d ref-dsizes && [ "$(cat ref-dsizes/a.txt)" = hi ] ||
  fail "descriptor-sizes: unzip gives no 'hi'"
bsdtar -tf "$f" >/dev/null 2>&1 && 7zz t "$f" >/dev/null 2>&1 </dev/null &&
  python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip())' "$f" ||
  fail "descriptor-sizes: a peer finds it damaged"
for road in test list kept in-place resumed salvage; do
  dir="$work/Фото 2024 $road" dest="$work/写真 📷 $road"
  mkdir "$dir" && cp "$f" "$dir/é.zip"
  case "$road" in
    test) run test "$dir/é.zip" ;;
    list) run list "$dir/é.zip" ;;
    kept) run extract "$dir/é.zip" --keep-archive --yes -o "$dest" ;;
    in-place) run extract "$dir/é.zip" --yes -o "$dest" ;;
    resumed)
      KESTRUNE_TEST_THRESHOLDS=batch_units=1 strace_fault -P "$dir/é.zip" ftruncate:signal=KILL:when=1 \
        extract "$dir/é.zip" --yes -o "$dest"
      [ "$status" -eq 137 ] && [ -e "$dir/é.zip.kestrune-tail" ] || fail "descriptor-sizes: not stopped: $status"
      KESTRUNE_TEST_THRESHOLDS=batch_units=1 run extract "$dir/é.zip" --yes -o "$dest" ;;
    salvage) run extract --salvage "$dir/é.zip" -o "$dest" ;;
  esac
  [ "$status" -eq 0 ] || fail "descriptor-sizes: $road: status $status: $err"
  case "$road" in
    test) [ "$(head -n1 <<<"$out")" = "Test passed: 2 entries verified." ] || fail "descriptor-sizes: test says $out" ;;
    list) grep -q ' a\.txt$' <<<"$out" || fail "descriptor-sizes: list says $out" ;;
    *) [ "$(tree_manifest "$dest")" = "$(tree_manifest ref-dsizes)" ] || fail "descriptor-sizes: $road made $(ls "$dest")" ;;
  esac
  case "$road" in
    in-place | resumed) [ -z "$(ls -A "$dir")" ] || fail "descriptor-sizes: $road leaves $(ls -A "$dir")" ;;
    *) [ "$(ls -A "$dir")" = é.zip ] && cmp -s "$dir/é.zip" "$f" || fail "descriptor-sizes: $road: the archive changed" ;;
  esac
done

# Headers that agree, or differ only in what the central record decides.
# The ZIP64 field that declares room for a size it does not hold is read as
# the peers read it.
mkdir ref-declared && unzip -qq fx/local-zip64-declared.zip -d ref-declared || exit 1
for peer in 7zz bsdtar; do
  ! peer_fails "$peer" fx/local-zip64-declared.zip || fail "zip64-declared: $peer refuses it"
done
for case in streamed streamed-bare name time zip64 zip64-declared; do
  expected=ref
  [ "$case" = zip64-declared ] && expected=ref-declared
  rm -rf "g-$case" && mkdir "g-$case" && cp "fx/local-$case.zip" "g-$case/x.zip"
  run test "g-$case/x.zip"
  [ "$status" -eq 0 ] && [ "$(head -n1 <<<"$out")" = "Test passed: 2 entries verified." ] ||
    fail "$case: test: status $status: $out $err"
  run extract "g-$case/x.zip" --yes -o "g-$case/out"
  [ "$status" -eq 0 ] || fail "$case: status $status: $err"
  [ "$(beside "g-$case")" = "" ] || fail "$case: leaves $(beside "g-$case")"
  [ "$(tree_manifest "g-$case/out")" = "$(tree_manifest "$expected")" ] || fail "$case: the tree differs from $expected"
done

finish
