#!/usr/bin/env bash
# A ZIP whose index PKWARE strong encryption encrypts or signs is refused as
# such, with or without a password, by every command, and nothing beside
# it changes: no advice to salvage what is not cut short. The fixtures:
# tests/fixtures/zip_headers/make_zip_headers.py.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools python3
fixtures="$(cd "$(dirname "$0")/../../fixtures/zip_headers" && pwd)"
python3 "$fixtures/make_zip_headers.py" fx || exit 1

encrypted="this ZIP archive's index is encrypted with PKWARE strong encryption, which Kestrune does not decrypt. Nothing was modified"
signed="this ZIP archive's index is signed with PKWARE strong encryption, which Kestrune does not read. Nothing was modified"
for case in "encrypted|$encrypted" "encrypted-local|$encrypted" "encrypted-empty|$encrypted" "encrypted-zip64|$encrypted" "signed|$signed"; do
  name="${case%%|*}" want="${case#*|}"
  dir="d-$name"
  mkdir "$dir" && cp "fx/index-$name.zip" "$dir/x.zip"
  for command in "test" "list" "extract --yes" "extract --yes --keep-archive"; do
    for pw in "" "--password=x"; do
      # shellcheck disable=SC2086  # the command's words
      run $command "$dir/x.zip" $pw
      [ "$status" -eq 1 ] || fail "$name, $command $pw: status $status"
      [ "$err" = "error: $want" ] || fail "$name, $command $pw: says: $err"
      [ "$(ls -A "$dir")" = "x.zip" ] || fail "$name, $command $pw: leaves $(ls -A "$dir" | tr '\n' ' ')"
      cmp -s "$dir/x.zip" "fx/index-$name.zip" || fail "$name, $command $pw: the archive changed"
    done
  done
done

finish
