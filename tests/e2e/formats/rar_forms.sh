#!/usr/bin/env bash
# RAR archives in forms that other tools wrote, each beside unrar's verdict:
# what unrar tests whole is extracted as unrar extracts it, kept and in
# place; links and names Kestrune cannot make are refused by name before
# anything changes. The forms rar 7 cannot write come from
# tests/fixtures/rar_forms/make_forms.py; the others are made here with rar.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools rar unrar python3 strace

forms="$(cd "$(dirname "$script")/../../fixtures/rar_forms" && pwd)"
python3 "$forms/make_forms.py" "$work/forms" || fail "make_forms.py failed"
mkdir src
echo "first version" >src/a.txt
(cd src && rar a -ma5 -ver -idq ../forms/versions.rar a.txt) || fail "rar could not make the first version"
echo "second version, longer" >src/a.txt
(cd src && rar a -ma5 -ver -idq ../forms/versions.rar a.txt) || fail "rar could not make the second version"
echo "one file, two names" >src/h1 && ln src/h1 src/h2
head -c 3000 /dev/urandom >src/r1 && cp src/r1 src/r2
(cd src && rar a -ma5 -oh -idq ../forms/hard-link.rar h1 h2) || fail "rar could not make the hard link"
(cd src && rar a -ma5 -oi:1 -idq ../forms/file-reference.rar r1 r2) || fail "rar could not make the file reference"
# RAR 5's end of archive header is its last 8 bytes.
(cd src && rar a -ma5 -idq ../forms/rar5-no-end.rar r1 h1) || fail "rar could not make the archive"
truncate -s -8 forms/rar5-no-end.rar

# Names, kinds, digests and link targets, one line each.
describe() {
  (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r p; do
    if [ -L "$p" ]; then echo "L $p $(readlink "$p")"
    elif [ -d "$p" ]; then echo "D $p"
    else echo "F $p $(sha256sum <"$p" | cut -c1-64)"; fi
  done)
}

# Read whole by unrar, so extracted as unrar extracts them.
for form in names-not-unicode rar20-comment rar20-av rar20-owner rar4-no-end rar5-no-end versions windows-link \
  unknown-record unknown-hash; do
  unrar t -idq "forms/$form.rar" >/dev/null 2>&1 || fail "$form: unrar does not test it clean"
  mkdir "ref-$form" && (cd "ref-$form" && unrar x -ver -idq "../forms/$form.rar" >/dev/null) ||
    fail "$form: unrar could not extract it"
  want="$(describe "ref-$form")"
  cp "forms/$form.rar" "$form.rar"
  run -q test "$form.rar"
  [ "$status" -eq 0 ] || fail "$form: test: status $status: $err"
  run -q extract "$form.rar" -y --keep-archive -o "kept-$form"
  [ "$status" -eq 0 ] || fail "$form kept: status $status: $err"
  [ "$(describe "kept-$form")" = "$want" ] || fail "$form kept: the tree differs from unrar's: $(describe "kept-$form")"
  cmp -s "$form.rar" "forms/$form.rar" || fail "$form kept: the archive changed"
  run -q extract "$form.rar" -y --keep-free 0 -o "inplace-$form"
  [ "$status" -eq 0 ] || fail "$form in place: status $status: $err"
  [ "$(describe "inplace-$form")" = "$want" ] || fail "$form in place: the tree differs from unrar's"
  [ -z "$(ls -d "$form.rar"* 2>/dev/null)" ] || fail "$form in place: left behind: $(ls -d "$form.rar"*)"
done

# Written elsewhere, each beside its peers' verdicts (unrar t, 7zz t, bsdtar
# -tf; Debian's 7zz reads no RAR): the status and first line of test, of
# --keep-archive and in place; a form that tests clean is extracted as unrar
# extracts it, its names in a code page read as CP437; a refused one is left
# as it was. Columns: form, its files (in forms/), unrar, 7zz, bsdtar,
# Kestrune's status, its first line after "error: ".
mkdir -p forms/dotted forms/pieces
head -c 45000 /dev/urandom >src/g1
(cd src && rar a -ma5 -m0 -v20k -idq ../forms/dotted/d.rar r1 g1) || fail "rar could not make the volume set"
for n in 1 2 3; do mv "forms/dotted/d.part$n.rar" "forms/dotted/x.00$((n - 1)).rar" || fail "no volume $n"; done
(cd src && rar a -ma5 -m0 -idq ../whole.rar r1 g1) || fail "rar could not make the archive"
split -b 9000 -d -a 3 --numeric-suffixes=1 whole.rar forms/pieces/x.rar.
pieces="is one piece of a RAR archive cut into 6 numbered pieces. Kestrune reads RAR archives through UnRAR, which \
reads only whole files, so it cannot read the pieces as they are. Join them in order into one file, such as with \
\`cat x.rar.001 x.rar.002 ... > x.rar\`, and open that. Nothing was modified"
rar14="is a RAR 1.4 archive, a format version Kestrune does not read. unrar x extracts it. Nothing was modified"
while IFS='|' read -r form files peer_unrar peer_7zz peer_bsdtar want_status want_line; do
  first="${files%% *}" && first="${first##*/}"
  rm -rf peer && mkdir peer && for f in $files; do cp "forms/$f" peer/; done
  unrar t -idq "peer/$first" >/dev/null 2>&1
  [ "$?" -eq "$peer_unrar" ] || fail "$form: unrar t no longer gives $peer_unrar"
  7zz t "peer/$first" >/dev/null 2>&1
  [ "$?" -eq "$peer_7zz" ] || fail "$form: 7zz t no longer gives $peer_7zz"
  bsdtar -tf "peer/$first" >/dev/null 2>&1
  [ "$?" -eq "$peer_bsdtar" ] || fail "$form: bsdtar -tf no longer gives $peer_bsdtar"
  if [ "$want_status" -eq 0 ]; then
    mkdir "ref-$form" && (cd "ref-$form" && unrar x -idq "../peer/$first" >/dev/null) ||
      fail "$form: unrar could not extract it"
    # unrar writes a name in a code page as its bytes.
    (cd "ref-$form" && find . -depth -mindepth 1 | while IFS= read -r p; do
      n="$(printf '%s' "${p##*/}" | iconv -f CP437 -t UTF-8)" && [ "$n" != "${p##*/}" ] && mv "$p" "${p%/*}/$n"
    done)
    want="$(describe "ref-$form")"
  fi
  for road in test kept inplace; do
    rm -rf here && mkdir here && for f in $files; do cp "forms/$f" here/; done
    case "$road" in
      test) run -q test "here/$first" ;;
      kept) run -q extract "here/$first" -y --keep-archive -o "$road-$form" ;;
      inplace) run -q extract "here/$first" -y --keep-free 0 -o "$road-$form" ;;
    esac
    [ "$status" -eq "$want_status" ] || fail "$form $road: status $status: $err"
    want_first=""
    [ -z "$want_line" ] || want_first="error: $want_line"
    [ "$(head -1 "$err_file")" = "$want_first" ] || fail "$form $road: $(head -1 "$err_file")"
    if [ "$want_status" -eq 0 ] && [ "$road" != test ]; then
      [ "$(describe "$road-$form")" = "$want" ] || fail "$form $road: the tree differs from unrar's: $(describe "$road-$form")"
    fi
    if [ "$road" = inplace ] && [ "$want_status" -eq 0 ]; then
      [ -z "$(ls here)" ] || fail "$form in place: left behind: $(ls here)"
    else
      for f in $files; do cmp -s "here/${f##*/}" "forms/$f" || fail "$form $road: ${f##*/} changed"; done
      [ "$(ls here | wc -l)" -eq "$(echo "$files" | wc -w)" ] || fail "$form $road: left behind: $(ls here)"
    fi
  done
done <<EOF
rar20-volumes|rar20-volumes.rar rar20-volumes.r00 rar20-volumes.r01|0|2|0|0|
unknown-then-time|unknown-then-time.rar|0|2|0|0|
unknown-hash-then-time|unknown-hash-then-time.rar|0|2|0|0|
unknown-then-time-short-end|unknown-then-time-short-end.rar|0|2|0|0|
unknown-hash-then-time-short-end|unknown-hash-then-time-short-end.rar|0|2|0|0|
version-without-number|version-without-number.rar|0|2|0|0|
codepage-name|codepage-name.rar|0|2|0|0|
dotted|dotted/x.000.rar dotted/x.001.rar dotted/x.002.rar|0|2|0|0|
pieces|pieces/x.rar.001 pieces/x.rar.002 pieces/x.rar.003 pieces/x.rar.004 pieces/x.rar.005 pieces/x.rar.006|3|0|1|1|$work/here/x.rar.001 $pieces
rar14|rar14.rar|0|2|1|1|rar14.rar $rar14
EOF

# The character set follows the environment, or is UTF-8 where it is not;
# numbers do not follow the environment's locale.
cp forms/names-not-unicode.rar names.rar
for env in LC_ALL=C LANG=C.UTF-8 LANG=; do
  run_cmd env -u LC_ALL -u LANG -u LC_CTYPE "$env" "$bin" -q test names.rar
  [ "$status" -eq 0 ] || fail "a name not in Unicode under $env: status $status: $err"
done
cp forms/rar5-no-end.rar sizes.rar
run list sizes.rar
c_list="$out"
if localedef -i de_DE -f UTF-8 "$work/locales/de_DE.utf8" 2>/dev/null; then
  run_cmd env LOCPATH="$work/locales" LC_ALL=de_DE.UTF-8 "$bin" list sizes.rar
  [ "$status" -eq 0 ] || fail "list under de_DE: status $status: $err"
  [ "$out" = "$c_list" ] || fail "list under de_DE differs from C: $out"
  run_cmd env LOCPATH="$work/locales" LC_ALL=de_DE.UTF-8 "$bin" -q test names.rar
  [ "$status" -eq 0 ] || fail "a name not in Unicode under de_DE: status $status: $err"
fi

# Refused before anything changes: the archive as it was, no progress files.
while IFS='|' read -r form want; do
  cp "forms/$form.rar" "$form.rar"
  run -q extract "$form.rar" -y --keep-free 0 -o "refused-$form"
  [ "$status" -eq 1 ] || fail "$form: status $status: $err"
  [ "$(head -1 "$err_file")" = "error: $want" ] || fail "$form: $(head -1 "$err_file")"
  cmp -s "$form.rar" "forms/$form.rar" || fail "$form: the archive changed"
  [ -z "$(ls -d "$form.rar".* "refused-$form" 2>/dev/null)" ] || fail "$form: left behind: $(ls -d "$form.rar".* "refused-$form")"
done <<'EOF'
junction|'junction' is a junction. RAR archives with those are not supported yet; symbolic links are. The archive was not modified; WinRAR or unrar can extract it
windows-absolute|'absolute' is a Windows link to an absolute path. RAR archives with those are not supported yet; symbolic links are. The archive was not modified; WinRAR or unrar can extract it
hard-link|'h2' is a hard link. RAR archives with those are not supported yet; symbolic links are. The archive was not modified; WinRAR or unrar can extract it
file-reference|'r2' is a file reference (a copy of another file of the archive). RAR archives with those are not supported yet; symbolic links are. The archive was not modified; WinRAR or unrar can extract it
traversal|'../x1' would be written outside the destination folder; extraction refused
EOF

# Cut inside its last file: in place refused, naming what is missing; with
# --keep-archive the other files come out and that one is named damaged.
head -c 50000 /dev/urandom >src/last.bin
(cd src && rar a -ma5 -m0 -idq ../cut.rar a.txt last.bin) || fail "rar could not make the archive"
truncate -s -3000 cut.rar
cp cut.rar cut-before.rar
run -q extract cut.rar -y --keep-free 0 -o cut
[ "$status" -eq 1 ] || fail "cut in place: status $status: $err"
[ "$(head -1 "$err_file")" = "error: $work/cut.rar ends inside 'last.bin': the rest of that file and the archive's end of \
archive header are missing, like a download that stopped early, so it cannot be extracted in place. Run the command \
again with --keep-archive to extract it and keep the archive, or extract it with another program" ] ||
  fail "cut in place: $(head -1 "$err_file")"
cmp -s cut.rar cut-before.rar || fail "cut in place: the archive changed"
run -q test cut.rar
[ "$status" -eq 4 ] || fail "cut, tested: status $status: $err"
run -q extract cut.rar -y --keep-archive --skip-damaged -o cut
[ "$status" -eq 6 ] || fail "cut kept: status $status: $err"
cmp -s src/a.txt cut/a.txt || fail "cut kept: a.txt differs"
grep -q "last.bin" cut/kestrune-damaged-entries.txt || fail "cut kept: last.bin is not listed as damaged"
cmp -s cut.rar cut-before.rar || fail "cut kept: the archive changed"

# Bytes added to an archive stopped after its first cut: the resume reads
# them where the next header was, and names the change instead of damage.
for i in 1 2 3; do head -c 100000 /dev/urandom >"src/g$i"; done
(cd src && rar a -ma5 -m0 -idq ../grown.rar g1 g2 g3) || fail "rar could not make the archive"
export KESTRUNE_TEST_THRESHOLDS="batch_units=1"
strace_fault -P "$work/grown.rar" ftruncate:signal=KILL:when=2 -q extract grown.rar -y --keep-free 0 -o grown
[ -e grown.rar.kestrune ] || fail "grown: no journal after the kill"
cp grown.rar stopped.rar
printf 'appended by another program' >>grown.rar
cp grown.rar appended.rar
run -q extract grown.rar -y --keep-free 0 -o grown
[ "$status" -eq 1 ] || fail "grown: status $status: $err"
case "$(head -1 "$err_file")" in
  "error: $work/grown.rar has grown or changed since extraction started and will not be modified; reading it: "*) ;;
  *) fail "grown: $(head -1 "$err_file")" ;;
esac
cmp -s grown.rar appended.rar || fail "grown: the archive changed"
cp stopped.rar grown.rar
run -q extract grown.rar -y --keep-free 0 -o grown
[ "$status" -eq 0 ] || fail "grown, then put back as it was: status $status: $err"
for i in 1 2 3; do cmp -s "src/g$i" "grown/g$i" || fail "grown, then put back: g$i differs"; done
unset KESTRUNE_TEST_THRESHOLDS

finish
