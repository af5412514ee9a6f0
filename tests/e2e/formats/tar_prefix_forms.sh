#!/usr/bin/env bash
# A ustar header's prefix field is joined to its name whenever bytes 257-262
# are the POSIX magic "ustar" NUL, whatever the two version bytes after it:
# "00", GNU's " " NUL, which some writers mix in, or two NULs; GNU's own
# magic ("ustar  " NUL) keeps no prefix. Each form with the prefix empty and
# set, on the plain tar, the tar.gz and standard input: two headers that
# differ in their prefix alone ("a/b" and "c", both naming x.txt) are two
# files, and a hard link to "a/b/x.txt" finds its target. The headers are
# Python's ustar headers with the prefix set at 345 and bytes 257-264
# overwritten, the checksum made again.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools python3 gzip tar bsdtar

# make_tar OUT MAGIC_AND_VERSION PREFIXED: PREFIXED "set" gives a/b + x.txt,
# l.txt linked to a/b/x.txt and c + x.txt (with GNU's magic, the first alone,
# its prefix bytes set all the same); "empty" gives x.txt, y.txt and l.txt
# linked to x.txt.
make_tar() {
  python3 - "$@" <<'PY'
import sys, tarfile
out, form, prefixed = sys.argv[1], sys.argv[2].encode("latin-1").decode("unicode_escape").encode("latin-1"), sys.argv[3]
assert len(form) == 8

def header(prefix, name, data=b"", link=None):
    info = tarfile.TarInfo(name)
    info.mtime = 1600000000
    info.mode = 0o644
    if link is None:
        info.size = len(data)
    else:
        info.type, info.linkname = tarfile.LNKTYPE, link
    b = bytearray(info.tobuf(format=tarfile.USTAR_FORMAT))
    assert len(b) == 512
    p = prefix.encode()
    b[345:345 + 155] = p + bytes(155 - len(p))
    b[257:265] = form
    b[148:156] = b" " * 8
    b[148:156] = b"%06o\0 " % sum(b)
    return bytes(b) + data + bytes(-len(data) % 512)

if prefixed == "set":
    members = [header("a/b", "x.txt", b"first\n")]
    if form != b"ustar  \0":
        members += [header("", "l.txt", link="a/b/x.txt"), header("c", "x.txt", b"second\n")]
else:
    members = [header("", "x.txt", b"first\n"), header("", "y.txt", b"second\n"),
               header("", "l.txt", link="x.txt")]
open(out, "wb").write(b"".join(members) + bytes(1024))
PY
}

# The files a folder holds, with their contents, and which of them share an inode.
listing() {
  (cd "$1" && find . -type f | sort | while read -r f; do
    printf '%s=%s@%s\n' "$f" "$(cat "$f")" "$(stat -c %h "$f")"
  done)
}

# Columns: the form's name, bytes 257-264 as Python escapes, whether the
# prefix joins.
while IFS='|' read -r form bytes joins; do
  for prefixed in set empty; do
    case "$prefixed,$joins" in
      set,yes) want=$'./a/b/x.txt=first@2\n./c/x.txt=second@1\n./l.txt=first@2' ;;
      set,no) want='./x.txt=first@1' ;;
      empty,*) want=$'./l.txt=first@2\n./x.txt=first@2\n./y.txt=second@1' ;;
    esac
    name="$form-$prefixed"
    make_tar "$name.tar" "$bytes" "$prefixed" || { fail "$name: the fixture could not be made"; continue; }
    # The peers join the POSIX forms' prefix as well.
    if [ "$joins" = yes ]; then
      for peer in tar bsdtar; do
        rm -rf peer && mkdir peer && "$peer" -xf "$name.tar" -C peer || fail "$name: $peer cannot extract it"
        [ "$(listing peer)" = "$want" ] || fail "$name: $peer gives $(listing peer)"
      done
    fi
    gzip -n -c "$name.tar" >"$name.tar.gz"

    # The archive, its folder and the destination named in other scripts.
    for archive in "$name.tar" "$name.tar.gz"; do
      rm -rf "εδώ-$name" && mkdir "εδώ-$name" && cp "$archive" "εδώ-$name/архив-$archive"
      run test "εδώ-$name/архив-$archive"
      [ "$status" -eq 0 ] || fail "$archive: test: status $status: $err"
      dest="出力-$archive"
      run extract "εδώ-$name/архив-$archive" -y --keep-free 0 -o "$dest"
      [ "$status" -eq 0 ] || fail "$archive: status $status: $err"
      [ "$(listing "$dest")" = "$want" ] || fail "$archive: gives $(listing "$dest")"
      [ -z "$(ls -A "εδώ-$name")" ] || fail "$archive: leaves $(ls -A "εδώ-$name")"
    done
    rm -rf piped && run_cmd bash -c '"$0" -q extract - -y --keep-free 0 -o piped <"$1"' "$bin" "$name.tar.gz"
    [ "$status" -eq 0 ] || fail "$name.tar.gz from standard input: status $status: $err"
    [ "$(listing piped)" = "$want" ] || fail "$name.tar.gz from standard input: gives $(listing piped)"
    rm -rf piped && run_cmd bash -c '"$0" -q extract - -y --keep-free 0 -o piped <"$1"' "$bin" "$name.tar"
    [ "$status" -eq 0 ] || fail "$name.tar from standard input: status $status: $err"
    [ "$(listing piped)" = "$want" ] || fail "$name.tar from standard input: gives $(listing piped)"
  done
done <<'EOF'
posix|ustar\x0000|yes
gnu-version|ustar\x00 \x00|yes
no-version|ustar\x00\x00\x00|yes
gnu|ustar  \x00|no
EOF

finish
