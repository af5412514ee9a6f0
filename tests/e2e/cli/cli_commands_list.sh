#!/usr/bin/env bash
# kestrune list: the table with its columns, folders and links, the summary,
# escaped names, names from Unicode path fields, --quiet, the JSON document's
# keys in order, a missing archive among several, an old writer's folders, and
# compressed tars of kinds this build does not read.
set -uo pipefail
source "$(dirname "$0")/../common.bash"

mkdir -p d/sub
printf 'hello\n' >d/a.txt
head -c 5000 /dev/zero >d/sub/b.bin
ln -s a.txt d/link
zip -qry t.zip d || { echo "zip failed"; exit 1; }

run list t.zip
[ "$status" -eq 0 ] || fail "list: status $status ($err)"
[ "$(head -1 "$work/out")" = "      Size  Name" ] || fail "list: header '$(head -1 "$work/out")'"
for row in "       6 B  d/a.txt" "    5.0 KB  d/sub/b.bin" "            d/sub/" "            d/" \
  "            d/link (symlink)"; do
  grep -qFx -- "$row" "$work/out" || fail "list: no row '$row' in: $out"
done
[[ "$(tail -1 "$work/out")" =~ ^5\ entries,\ 5\.0\ KB\ uncompressed,\ [0-9.]+\ (B|KB)\ zip\ archive$ ]] ||
  fail "list: summary '$(tail -1 "$work/out")'"
[ -z "$err" ] || fail "list: wrote on standard error: $err"

run -q list t.zip
[ "$(wc -l <"$work/out")" -eq 6 ] || fail "-q list: not just the table: $out"

# Styles only where the stream takes colour: forced, the header is bold and
# the link mark dim.
CLICOLOR_FORCE=1 NO_COLOR= "$bin" list t.zip >"$work/colour" 2>/dev/null
grep -qF $'\e[1m      Size  Name\e[0m' "$work/colour" || fail "list: header not bold"
grep -qF $'d/link \e[2m(symlink)\e[0m' "$work/colour" || fail "list: link mark not dim"

# Names with control characters are shown escaped, on one line.
python3 - <<'PY'
import zipfile
with zipfile.ZipFile("n.zip", "w") as z:
    z.writestr("two\nlines.txt", "x")
    z.writestr("esc\x1b[31m.txt", "y")
PY
run list n.zip
grep -qFx '       1 B  two\nlines.txt' "$work/out" || fail "list: newline not escaped: $out"
grep -qFx '       1 B  esc\u{1b}[31m.txt' "$work/out" || fail "list: escape not escaped: $out"

# A Unicode path field whose CRC-32 is the stored name's gives the name in
# UTF-8; the stored bytes (a code page's, or question marks where one had
# no letter) are not read in a guessed code page.
PYTHONPATH="${KESTRUNE_SOURCE_DIR:?}/tests/e2e" python3 - <<'PY'
import zip_records as z
cyrillic = "Привет.txt".encode("cp1251")
z.write("u.zip", [z.Entry(cyrillic, b"1", extra=z.unicode_path(cyrillic, "Привет.txt")),
                  z.Entry(b"???.txt", b"2", extra=z.unicode_path(b"???.txt", "日本語.txt"))])
PY
run list u.zip
[ "$status" -eq 0 ] || fail "list unicode path: status $status ($err)"
for row in "       1 B  Привет.txt" "       1 B  日本語.txt"; do
  grep -qFx -- "$row" "$work/out" || fail "list unicode path: no row '$row' in: $out"
done

# JSON: the keys in their order, one document, also with --quiet.
run -q list --json t.zip
[ "$status" -eq 0 ] || fail "list --json: status $status"
[ "$(wc -l <"$work/out")" -eq 1 ] || fail "list --json: not one line"
keys="$(jq -c 'keys_unsorted' "$work/out")"
[ "$keys" = '["version","archives"]' ] || fail "list --json: top keys $keys"
keys="$(jq -c '.archives[0] | keys_unsorted' "$work/out")"
[ "$keys" = '["archive_path","state","format","archive_size_bytes","entry_count","remaining_uncompressed_size_bytes","entries","error"]' ] ||
  fail "list --json: archive keys $keys"
keys="$(jq -c '.archives[0].entries[0] | keys_unsorted' "$work/out")"
[ "$keys" = '["path","kind","size_bytes","mode","modified_at","encrypted","hard_link_target"]' ] ||
  fail "list --json: entry keys $keys"
[ "$(jq -r '.archives[0].state + " " + .archives[0].format' "$work/out")" = "fresh zip" ] || fail "list --json: state/format"
[ "$(jq -c '[.archives[0].entries[] | .kind] | sort' "$work/out")" = '["directory","directory","file","file","symlink"]' ] ||
  fail "list --json: kinds"
[ "$(jq -r '.archives[0].entries[] | select(.path=="d/sub/b.bin") | .size_bytes' "$work/out")" = 5000 ] ||
  fail "list --json: size"
jq -e '.archives[0].entries[] | select(.path=="d/a.txt") | .modified_at | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$")' \
  "$work/out" >/dev/null || fail "list --json: modified_at"

# A missing archive: both objects written, the error on standard error, status 1.
run list --json t.zip missing.zip
[ "$status" -eq 1 ] || fail "list --json missing: status $status"
[ "$(jq '.archives | length' "$work/out")" = 2 ] || fail "list --json missing: not two objects"
[ "$(jq -c '.archives[1] | [.archive_path, .state, .format, .archive_size_bytes, .entry_count, .remaining_uncompressed_size_bytes, .entries]' "$work/out")" = '["missing.zip",null,null,null,null,null,null]' ] ||
  fail "list --json missing: $(jq -c '.archives[1]' "$work/out")"
jq -e '.archives[1].error | test("missing.zip")' "$work/out" >/dev/null || fail "list --json missing: no error text"
[[ "$err" == "error: "*"missing.zip"* ]] || fail "list --json missing: standard error '$err'"
# A write error on standard output ends the report there: the error, status
# 1, and no archive after it opened.
run_cmd sh -c "'$bin' list --json t.zip missing.zip >/dev/full"
[ "$status" -eq 1 ] || fail "list --json to a full disk: status $status"
[ "$err" = "error: writing standard output: No space left on device" ] || fail "list --json to a full disk: '$err'"

run list t.zip missing.zip
[ "$status" -eq 1 ] || fail "list missing: status $status"
[ "$(head -1 "$work/out")" = "t.zip" ] || fail "list missing: first heading"
grep -qx "missing.zip" "$work/out" || fail "list missing: second heading"
[ "$(grep -c '^$' "$work/out")" -eq 1 ] || fail "list missing: blank line before the second heading"

# An old writer's folder block with 1 in its size field and no data after
# it: both folders are listed, from the plain tar and from the stream.
python3 - <<'PY'
def block(name, flag, size=0):
    b = bytearray(512)
    b[0:len(name)] = name
    b[100:108] = b"0000755\0"
    b[124:136] = b"%011o\0" % size
    b[136:148] = b"14000000000\0"
    b[156:157] = flag
    b[148:156] = b" " * 8
    b[148:156] = b"%06o\0 " % sum(b)
    return bytes(b)
open("old.tar", "wb").write(block(b"a/", b"5", 1) + block(b"b/", b"5") + block(b"b/f", b"0", 3) +
                            b"xyz".ljust(512, b"\0") + bytes(1024))
PY
gzip -c old.tar >old.tar.gz
for a in old.tar old.tar.gz; do
  run list "$a"
  [ "$status" -eq 0 ] || fail "$a: status $status ($err)"
  for row in "            a/" "            b/" "       3 B  b/f"; do
    grep -qFx -- "$row" "$work/out" || fail "$a: no row '$row' in: $out"
  done
done

# Compressed tars of kinds this build does not read are refused as such,
# not taken for a damaged plain tar.
tar cf one.tar d
xz --format=lzma -c one.tar >one.tar.lzma
printf 'LZIP\001\014' >one.tar.lz && head -c 40 /dev/urandom >>one.tar.lz
printf '\211LZO\000\r\n\032\n' >one.tar.lzo && head -c 40 /dev/urandom >>one.tar.lzo
printf '\002\041\114\030' >one.tar.lz4 && head -c 40 /dev/urandom >>one.tar.lz4
for pair in "one.tar.lzma:is LZMA-compressed (.lzma):unlzma or xz -d" "one.tar.lz:is lzip-compressed (.lz):lzip -d" \
  "one.tar.lzo:is lzop-compressed (.lzo):lzop -d" "one.tar.lz4:is LZ4-compressed (.lz4):lz4 -d"; do
  IFS=: read -r a phrase tool <<<"$pair"
  run list "$a"
  [ "$status" -eq 1 ] || fail "$a: status $status"
  [ "$err" = "error: $a $phrase, which Kestrune doesn't extract yet. Decompress it with $tool first; if it holds a tar, Kestrune can extract that. Nothing was modified" ] ||
    fail "$a: '$err'"
done

# A name whose ".." pieces stay inside is refused for its ".." piece, not as
# an escape; an Office document saved with a password is named as the
# compound file it is, not taken for a ZIP without its index.
python3 -c "import zipfile; zipfile.ZipFile('dotdot.zip', 'w').writestr('a/b/../../Temp/evil.txt', 'x')" || fail "python3"
run list dotdot.zip
[ "$status" -eq 1 ] && [ "$err" = "error: 'a/b/../../Temp/evil.txt' has a \"..\" piece in its name; extraction refused" ] ||
  fail "dotdot.zip: status $status: $err"
printf '\320\317\021\340\241\261\032\341' >secret.docx && head -c 1528 /dev/zero >>secret.docx
run list secret.docx
[ "$status" -eq 1 ] && [ "$err" = "error: secret.docx is an OLE compound file, such as an encrypted Office document or an older .doc, .xls or .msi, which Kestrune doesn't extract yet. The program that made it opens it, with its password if it has one, and 7-Zip can extract the streams inside it. Nothing was modified" ] ||
  fail "secret.docx: status $status: $err"

finish "all list checks passed"
