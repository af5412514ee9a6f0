#!/usr/bin/env bash
# Cost: 50 seconds, roughly, on the slower of the release and checked builds.
# A file past 4 GiB packed stored gets the ZIP64 fields, and the archive
# tests clean with unzip and python3's zipfile. The file is sparse; the
# archive (4.3 GB written) goes in the scratch folder, removed at the end.
source "$(dirname "$0")/../common.bash"
need_tools unzip python3
avail=$(df -B1 --output=avail "$work" | tail -1)
[ "$avail" -gt $((12 * 1024 * 1024 * 1024)) ] || skip "less than 12 GiB free in $work"

mkdir big
truncate -s 4300M big/sparse
printf 'tail' >big/small
run pack --keep-source big -o big.zip --store --quiet
[ "$status" -eq 0 ] || fail "pack: status $status: $err"
rm -f big/sparse
# unzip -t reads every byte and checks the CRC-32.
unzip -tq big.zip >/dev/null || fail "unzip -t"
python3 - big.zip <<'PY' || fail "python3: no ZIP64 or a bad entry"
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
i = z.getinfo("sparse")
assert i.file_size == 4300 * 1024 * 1024 and i.compress_type == 0, (i.file_size, i.compress_type)
assert i.extract_version == 45
assert z.read("small") == b"tail"
PY
rm -f big.zip
finish
