#!/usr/bin/env bash
# A ZIP that ends in two end records, each leading to a central directory of
# its own ('file' holding "data", 'FILE' holding "P"), is not extracted in
# place, whichever is read: the last one whole (two-indexes), or its 1-byte
# comment cut by the end of the file (two-indexes-cut), where the one before
# it is read while unzip, bsdtar and Python read the cut one. The archive is
# kept and the way on named; --keep-archive extracts the one read. The
# fixtures: tests/fixtures/zip_headers/make_zip_headers.py.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools python3 unzip bsdtar
fixtures="$(cd "$(dirname "$0")/../../fixtures/zip_headers" && pwd)"
python3 "$fixtures/make_zip_headers.py" fx || exit 1

# The peers read the cut end record.
f=fx/two-indexes-cut.zip
[ "$(unzip -Z1 "$f" 2>/dev/null)" = FILE ] && [ "$(bsdtar -tf "$f")" = FILE ] &&
  [ "$(python3 -c 'import sys, zipfile; print(*zipfile.ZipFile(sys.argv[1]).namelist())' "$f")" = FILE ] ||
  fail "two-indexes-cut: a peer reads another index"

want="error: this ZIP ends in more than one readable index, so the real one cannot be told from one in its comment. \
Nothing was modified. Run the command again with --keep-archive to extract it and keep the archive, or extract it \
with another program"
for case in "two-indexes-cut|file|data" "two-indexes|FILE|P"; do
  IFS='|' read -r name entry data <<<"$case"
  dir="$work/Фото 2024 $name" dest="$work/写真 📷 $name"
  mkdir "$dir" && cp "fx/$name.zip" "$dir/é.zip"
  run extract "$dir/é.zip" --yes --keep-free 0 -o "$dest"
  [ "$status" -eq 1 ] && [ "$err" = "$want" ] || fail "$name: in place: status $status: $err"
  [ "$(ls -A "$dir")" = é.zip ] && cmp -s "$dir/é.zip" "fx/$name.zip" || fail "$name: in place: the archive changed"
  [ ! -e "$dest" ] || fail "$name: in place made $(ls -A "$dest")"
  run extract "$dir/é.zip" --yes --keep-free 0 --keep-archive -o "$dest"
  [ "$status" -eq 0 ] || fail "$name: kept: status $status: $err"
  [ "$(ls -A "$dest")" = "$entry" ] && [ "$(cat "$dest/$entry")" = "$data" ] ||
    fail "$name: kept made $(ls -A "$dest")"
  [ "$(ls -A "$dir")" = é.zip ] && cmp -s "$dir/é.zip" "fx/$name.zip" || fail "$name: kept: the archive changed"
done

finish
