#!/usr/bin/env bash
# kestrune check: the space plan's layout, a reserve that does not fit
# (status 3), --quiet, existing files, several archives, and the JSON
# document with a failed archive.
set -uo pipefail
source "$(dirname "$0")/../common.bash"

mkdir -p d/sub
printf 'hello\n' >d/a.txt
head -c 5000 /dev/zero >d/sub/b.bin
zip -qr t.zip d || { echo "zip failed"; exit 1; }
size='[0-9]+(\.[0-9])? (B|KB|MB|GB|TB)'

run check t.zip --keep-free 0
[ "$status" -eq 0 ] || fail "check: status $status ($err)"
mapfile -t lines <"$work/out"
[[ "${lines[0]}" =~ ^t\.zip\ \ $size\ zip,\ 5\.0\ KB\ uncompressed\ in\ 4\ entries$ ]] || fail "check: header '${lines[0]}'"
[[ "${lines[1]}" =~ ^\ \ available\ {20}$size$ ]] || fail "check: available '${lines[1]}'"
[[ "${lines[2]}" =~ ^\ \ standard\ extraction\ needs\ {4}$size$ ]] || fail "check: standard '${lines[2]}'"
[[ "${lines[3]}" =~ ^\ \ required\ {21}$size\ \(\+0\ B\ reserved\)$ ]] || fail "check: required '${lines[3]}'"
[[ "${lines[4]}" =~ ^\ \ available\ after\ {14}$size$ ]] || fail "check: available after '${lines[4]}'"
[ -z "$err" ] || fail "check: wrote on standard error: $err"

run check t.zip --keep-free 1TB
[ "$status" -eq 3 ] || fail "check 1TB: status $status"
grep -q '^  required .*(+1\.0 TB reserved)$' "$work/out" || fail "check 1TB: reserve not shown: $out"
grep -Eq "^Insufficient disk space: $size more is required\. Free up space or lower --keep-free\.$" "$work/out" ||
  fail "check 1TB: no shortfall line: $out"

run -q check t.zip --keep-free 1TB
[ "$status" -eq 3 ] || fail "-q check 1TB: status $status"
[[ "$out" =~ ^Insufficient\ disk\ space:\ $size\ more\ is\ required\.\ Free\ up\ space\ or\ lower\ --keep-free\.$ ]] ||
  fail "-q check 1TB: more than the block: $out"

run -q check t.zip
[ "$status" -eq 0 ] && [ -z "$out" ] || fail "-q check: status $status, output '$out'"

# Files already in the destination: a note, chosen by the replace option.
mkdir -p dest/d && printf "old\n" >dest/d/a.txt
run check t.zip -o dest
grep -qFx "  note: 1 file already exists in the destination; extract with --replace to replace existing files" \
  "$work/out" || fail "check existing: $out"
run check t.zip -o dest --keep-both
grep -qFx "  note: 1 existing file will be kept, and the archive's copy added beside it under a new name such as name (2).ext" \
  "$work/out" || fail "check --keep-both: $out"

# Several archives: both fit, a blank line between them, then the closing note.
cp t.zip u.zip
run check t.zip u.zip
[ "$status" -eq 0 ] || fail "check two: status $status"
grep -q '^u\.zip  ' "$work/out" || fail "check two: no second plan"
[ "$(tail -1 "$work/out")" = "Each archive is checked against the space available now. Extracting one changes the space available for the next; extract checks each one again just before it starts." ] ||
  fail "check two: closing note"

run check t.zip --keep-archive
grep -qFx "  note: the archive is kept, so space is required for all extracted files" "$work/out" ||
  fail "check --keep-archive: no kept note: $out"
grep -q "standard extraction needs" "$work/out" && fail "check --keep-archive: standard line shown"

# JSON: keys in order, null fields of a failed archive, its status.
run check --json t.zip missing.zip
[ "$status" -eq 1 ] || fail "check --json: status $status"
keys="$(jq -c '.archives[0] | keys_unsorted' "$work/out")"
[ "$keys" = '["archive_path","state","format","archive_size_bytes","entry_count","remaining_uncompressed_size_bytes","space_plan","solid_blocks","damaged_entries","error"]' ] ||
  fail "check --json: keys $keys"
keys="$(jq -c '.archives[0].space_plan | keys_unsorted' "$work/out")"
[ "$keys" = '["needed_bytes","available_bytes","reserved_bytes","fits_in_place","fits_with_archive_kept","in_place_refusal_reason"]' ] ||
  fail "check --json: plan keys $keys"
[ "$(jq -c '.archives[0] | [.state, .entry_count, .space_plan.fits_in_place, .space_plan.fits_with_archive_kept, .solid_blocks, .damaged_entries, .error]' "$work/out")" = '["fresh",4,true,null,[],null,null]' ] ||
  fail "check --json: values $(jq -c '.archives[0]' "$work/out")"
[ "$(jq -c '.archives[1] | [.space_plan, .solid_blocks, .damaged_entries, .state]' "$work/out")" = '[null,null,null,null]' ] ||
  fail "check --json: failed row $(jq -c '.archives[1]' "$work/out")"
[[ "$err" == "error: "* ]] || fail "check --json: error not on standard error"

run -q check --json --keep-archive t.zip --keep-free 1TB
[ "$status" -eq 3 ] || fail "check --json 1TB: status $status"
[ "$(jq -c '.archives[0] | [.space_plan.fits_in_place, .space_plan.fits_with_archive_kept, .solid_blocks]' "$work/out")" = '[null,false,null]' ] ||
  fail "check --json --keep-archive: $(jq -c '.archives[0]' "$work/out")"

finish "all check checks passed"
