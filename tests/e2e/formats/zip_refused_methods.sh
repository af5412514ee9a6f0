#!/usr/bin/env bash
# A ZIP entry in a method or an encryption this build refuses on purpose is
# refused before anything is written: `extract`, in place or with the archive
# kept, names the method and leaves nothing but the archive, byte for byte,
# in its folder, and says the same again when run again; `test` says the
# same sentence. The fixtures: tests/fixtures/zip_headers/make_zip_headers.py.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools python3
fixtures="$(cd "$(dirname "$0")/../../fixtures/zip_headers" && pwd)"
python3 "$fixtures/make_zip_headers.py" fx || exit 1

declare -A said=(
  [shrink]="'a.txt' is compressed with Shrink (method 1), which this build does not decode"
  [reduce]="'a.txt' is compressed with Reduce (method 2), which this build does not decode"
  [implode]="'a.txt' is compressed with Implode (method 6), which this build does not decode"
  [dcl-implode]="'a.txt' is compressed with PKWARE Imploding (method 10), which this build does not decode"
  [ppmd]="'a.txt' is compressed with PPMd (method 98), which this build does not decode"
  [unknown]="'a.txt' is compressed with an unknown method (method 77), which this build does not decode"
  [aes-strength]="'a.txt' uses an unknown AES strength (4)"
  [strong]="'a.txt' uses PKWARE strong encryption, which Kestrune does not decrypt"
)
for case in shrink reduce implode dcl-implode ppmd unknown aes-strength strong; do
  sentence="${said[$case]}"
  for how in in-place kept; do
    dir="$case-$how"
    mkdir "$dir" && cp "fx/method-$case.zip" "$dir/x.zip"
    # A password given or not: the refusal does not depend on it.
    pw=(--password x) options=(--yes)
    [ "$how" = kept ] && pw=() options=(--yes --keep-archive)
    options+=("${pw[@]}")
    for attempt in first again; do
      run extract "$dir/x.zip" "${options[@]}"
      [ "$status" -eq 1 ] || fail "$dir, $attempt: status $status"
      [ "$err" = "error: $sentence. The archive was not modified" ] || fail "$dir, $attempt: says: $err"
      [ "$(ls -A "$dir")" = "x.zip" ] || fail "$dir, $attempt: leaves $(ls -A "$dir" | tr '\n' ' ')"
      cmp -s "$dir/x.zip" "fx/method-$case.zip" || fail "$dir, $attempt: the archive changed"
    done
    run test "$dir/x.zip" "${pw[@]}"
    [ "$status" -eq 1 ] && [ "$err" = "error: $sentence" ] || fail "$dir: test: status $status: $err"
    [ "$(ls -A "$dir")" = "x.zip" ] || fail "$dir: test leaves $(ls -A "$dir" | tr '\n' ' ')"
  done
done

finish
