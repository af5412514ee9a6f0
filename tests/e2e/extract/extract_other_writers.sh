#!/usr/bin/env bash
# Archives other writers make, black box, each beside the peers' verdicts: a
# Solaris tar extended header (type X) and a ZIP entry from a Unix host whose
# mode is 0 beside DOS attributes 0xFF, read as the peers read them; names
# that are empty or hold a NUL byte, refused for what they are; and the modes
# of ZIP, 7z and tar entries with and without a stored mode under two umasks.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools tar bsdtar unzip 7zz python3
records="$(dirname "$script")/.."
long="solaris/$(printf 'n%.0s' $(seq 1 120)).txt"

python3 - "$records" "$long" <<'PY' || fail "the archives could not be written"
import io, sys, tarfile
sys.path.insert(0, sys.argv[1])
import sevenz_records as s
import zip_records as z

long = sys.argv[2]

def tar_bytes(members, fmt=tarfile.PAX_FORMAT):
    """members: (name, data or None for a folder, mode, pax headers)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, data, mode, pax in members:
            info = tarfile.TarInfo(name)
            info.mode, info.mtime, info.pax_headers = mode, 1600000000, pax
            if data is None:
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return bytearray(buf.getvalue())

def header_at(b, name):
    """The offset of the header block whose name field is `name`."""
    i = b.find(name + b"\0")
    assert i >= 0 and i % 512 == 0, name
    return i

def checksum(b, i):
    b[i + 148:i + 156] = b" " * 8
    b[i + 148:i + 156] = b"%06o\0 " % sum(b[i:i + 512])

def zip_entries(path, entries):
    """entries: (name bytes, data, host system, external attributes)."""
    z.write(path, [z.Entry(name, data, attributes=attributes, system=system)
                   for name, data, system, attributes in entries])

# The pax header that names the long file turned into Solaris tar's X.
b = tar_bytes([(long, b"written by Solaris tar\n", 0o640, {"mtime": "1700000123.5"}),
               ("plain.txt", b"plain\n", 0o644, {})])
assert b[156:157] == b"x"
b[156:157] = b"X"
checksum(b, 0)
open("solaris.tar", "wb").write(b)

zip_entries("unix-mode-0.zip", [(b"empty", b"", 3, 0xFF), (b"full.txt", b"data\n", 3, 0xFF)])
for name, stored in [("empty-name", b""), ("nul-name", b"a\0b.txt")]:
    zip_entries(name + ".zip", [(b"ok.txt", b"fine\n", 3, 0o100644 << 16), (stored, b"data\n", 3, 0o100644 << 16)])

# Names with no file in them, put in place of a placeholder after the writer
# is done: an empty name field, a pax path with a NUL byte in it.
b = tar_bytes([("ok.txt", b"fine\n", 0o644, {}), ("PLACEHOLDER", b"data\n", 0o644, {})], tarfile.USTAR_FORMAT)
i = header_at(b, b"PLACEHOLDER")
b[i:i + 11] = b"\0" * 11
checksum(b, i)
open("empty-name.tar", "wb").write(b)
b = tar_bytes([("ok.txt", b"fine\n", 0o644, {}), ("a", b"data\n", 0o644, {"path": "nul\x01name"})])
i = b.find(b"nul\x01name")
b[i + 3] = 0
open("nul-name.tar", "wb").write(b)

# Modes: stored ones, and entries that store none (DOS and Windows
# attributes, a 7z without attributes), read-only among them.
zip_entries("modes.zip", [(b"f.txt", b"f\n", 0, 0x20), (b"ro.txt", b"r\n", 0, 0x21), (b"d/", b"", 0, 0x10),
                          (b"u.sh", b"#!\n", 3, 0o100751 << 16), (b"s.txt", b"s\n", 3, 0o100640 << 16),
                          (b"ud/", b"", 3, (0o40750 << 16) | 0x10)])
files = [s.File("a.txt", b"a\n"), s.File("w.txt", b"w\n", 0x20), s.File("ro.txt", b"r\n", 0x21), s.File("d", b"")]
s.write("modes.7z", s.archive([s.Block(f.data) for f in files if f.data], files))
open("modes.tar", "wb").write(tar_bytes([("u.sh", b"#!\n", 0o751, {}), ("s.txt", b"s\n", 0o640, {}),
                                         ("ud", None, 0o750, {})], tarfile.USTAR_FORMAT))
# A mode field that is no number stores no mode.
b = tar_bytes([("n.txt", b"n\n", 0o644, {}), ("nd", None, 0o755, {})], tarfile.USTAR_FORMAT)
for name in (b"n.txt", b"nd/"):
    i = header_at(b, name)
    b[i + 100:i + 108] = b"zzzzzzz\0"
    checksum(b, i)
open("no-mode.tar", "wb").write(b)
PY
# Stored modes in a 7z, as 7-Zip writes them.
mkdir -p stored/ud && printf '#!\n' >stored/u.sh && chmod 751 stored/u.sh && chmod 750 stored/ud
(cd stored && 7zz a ../stored.7z u.sh ud >/dev/null) || fail "7zz a failed"

# extracted LABEL DIR PEER_DIR: the tree made as the peer makes it.
extracted() {
  diff -r "$3" "$2" >/dev/null || fail "$1: the tree differs from the peer's: $(diff -r "$3" "$2" 2>&1 | head -3)"
}
# modes DIR: each entry's permission bits and path, one a line.
modes() { (cd "$1" && find . -mindepth 1 -printf '%m %P\n' | LC_ALL=C sort -k2); }

# ---- Read as the peers read them

# archive | peer command | what the peer says | peer extraction into p | entries
rows=(
  "solaris.tar|tar -tf|$long|tar -xf solaris.tar -C p|2"
  "solaris.tar|bsdtar -tf|$long|bsdtar -xf solaris.tar -C p|2"
  "solaris.tar|7zz t|Everything is Ok|7zz x -op solaris.tar|2"
  "unix-mode-0.zip|bsdtar -tf|empty|bsdtar -xf unix-mode-0.zip -C p|2"
  "unix-mode-0.zip|unzip -t|No errors detected|7zz x -op unix-mode-0.zip|2"
)
for row in "${rows[@]}"; do
  IFS='|' read -r a peer verdict peer_extract n <<<"$row"
  said="$($peer "$a" 2>&1)"
  [[ "$said" == *"$verdict"* ]] || fail "$a: $peer says: $said"
  rm -rf p k t && mkdir p
  $peer_extract >/dev/null 2>&1 || fail "$a: $peer_extract failed"
  run test "$a"
  [ "$status" -eq 0 ] && [ "$(head -n1 <<<"$out")" = "Test passed: $n entries verified." ] ||
    fail "$a test: status $status: $out $err"
  run extract "$a" --keep-archive -o k
  [ "$status" -eq 0 ] && [ "$(tail -n1 <<<"$out")" = "Extraction complete: $n entries in $work/k. The archive was kept." ] ||
    fail "$a kept: status $status: $out $err"
  extracted "$a kept" k p
  cp "$a" "in-place-$a"
  run extract "in-place-$a" --yes -o t
  [ "$status" -eq 0 ] && [ "$(tail -n1 <<<"$out")" = "Extraction complete: $n entries in $work/t. The archive was removed." ] ||
    fail "$a in place: status $status: $out $err"
  extracted "$a in place" t p
  [ ! -e "in-place-$a" ] || fail "$a in place: the archive is still there"
done
# Modes 0 say nothing: the files are made as for no mode, as 7-Zip makes them
# (the last row's peer; unzip keeps the 0, bsdtar gives 0664).
[ "$(modes k)" = "$(modes p)" ] || fail "unix-mode-0.zip: modes $(modes k) where 7-Zip gives $(modes p)"

# ---- Names with no file in them: refused for what they are, nothing changed

nul="holds a NUL byte, which no file name can hold; extraction refused"
# archive | the refusal | peer command | what the peer says
rows=(
  "empty-name.zip|error: an entry has an empty name; extraction refused|bsdtar -tf|empty or unreadable filename"
  "nul-name.zip|error: 'a\\u{0}b.txt' $nul|unzip -Z1|a"
  "empty-name.tar|error: an entry has an empty name; extraction refused|bsdtar -tf|empty or unreadable filename"
  "nul-name.tar|error: 'nul\\u{0}name' $nul|tar -tf|nul"
)
for row in "${rows[@]}"; do
  IFS='|' read -r a refusal peer verdict <<<"$row"
  said="$($peer "$a" 2>&1)"
  grep -qx -- "$verdict\|.*$verdict.*" <<<"$said" || fail "$a: $peer says: $said"
  before="$(sha256sum "$a")"
  for cmd in test "extract --keep-archive -o k" "extract --yes -o t"; do
    rm -rf k t
    read -r -a args <<<"$cmd"
    run "${args[0]}" "$a" "${args[@]:1}"
    [ "$status" -eq 1 ] || fail "$a $cmd: status $status: $err"
    [ "$(head -n1 <<<"$err")" = "$refusal" ] || fail "$a $cmd: message: $err"
    [ ! -e k ] && [ ! -e t ] || fail "$a $cmd: something was extracted"
  done
  [ "$before" = "$(sha256sum "$a")" ] || fail "$a: the archive changed"
done

# ---- Modes: kept as stored, else 0666 or 0777 less the umask

# Of the peers, unzip and GNU tar (as root) keep stored modes as stored, 7-Zip
# takes the umask from them too, and for a tar mode field that is no number
# GNU tar fails and bsdtar gives 0: no peer stands beside those rows.
# archive | the peer's extraction into p | the modes under umask 077 | under 022
rows=(
  "modes.zip|unzip -q modes.zip -d p|700 d,600 f.txt,400 ro.txt,640 s.txt,751 u.sh,750 ud|755 d,644 f.txt,444 ro.txt,640 s.txt,751 u.sh,750 ud"
  "modes.7z|7zz x -op modes.7z|600 a.txt,700 d,400 ro.txt,600 w.txt|644 a.txt,755 d,444 ro.txt,644 w.txt"
  "stored.7z||751 u.sh,750 ud|751 u.sh,750 ud"
  "modes.tar|tar -xf modes.tar -C p|640 s.txt,751 u.sh,750 ud|640 s.txt,751 u.sh,750 ud"
  "no-mode.tar||600 n.txt,700 nd|644 n.txt,755 nd"
)
for row in "${rows[@]}"; do
  IFS='|' read -r a peer_extract want_077 want_022 <<<"$row"
  for mask in 077 022; do
    want="want_$mask"
    want="$(tr ',' '\n' <<<"${!want}")"
    rm -rf p k t && mkdir p
    umask "$mask"
    if [ -n "$peer_extract" ]; then
      $peer_extract >/dev/null 2>&1 || fail "$a: $peer_extract failed"
      [ "$(modes p)" = "$want" ] || fail "$a umask $mask: the peer gives $(modes p)"
    fi
    run extract "$a" --keep-archive -o k
    [ "$status" -eq 0 ] || fail "$a umask $mask kept: status $status: $err"
    [ "$(modes k)" = "$want" ] || fail "$a umask $mask kept: $(modes k | tr '\n' ',')"
    cp "$a" "in-place-$a"
    run extract "in-place-$a" --yes -o t
    [ "$status" -eq 0 ] || fail "$a umask $mask in place: status $status: $err"
    [ "$(modes t)" = "$want" ] || fail "$a umask $mask in place: $(modes t | tr '\n' ',')"
    umask 022
    [ -z "$peer_extract" ] || extracted "$a umask $mask" k p
  done
done

finish
