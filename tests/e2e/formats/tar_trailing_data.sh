#!/usr/bin/env bash
# Bytes that are no compressed data after a whole compressed stream: a gzip
# member followed by text, a single .gz the same, a tar.bz2 followed by a
# ZIP. The archive is not damaged, so it is refused as data Kestrune cannot
# account for, naming how many bytes follow the stream and where, with the
# decompressor's hint and no advice to download it again; from standard input
# the same words. Zero padding after the stream is read as the end, from a
# file and from standard input. Each beside its peers' verdicts.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools gzip bzip2 zip tar bsdtar 7zz

mkdir src && seq 1 3000 >src/a.txt && printf 'second\n' >src/b.txt
(cd src && tar czf ../x.tar.gz a.txt b.txt && tar cjf ../z.tar.bz2 a.txt b.txt && zip -q -X ../j.zip a.txt) ||
  fail "the archives could not be made"
gzip -n -c src/a.txt >y.gz
junk="this is no gzip member"
declare -A at count
for a in x.tar.gz y.gz z.tar.bz2; do at[$a]=$(stat -c %s "$a"); done
printf '%s' "$junk" >>x.tar.gz && printf '%s' "$junk" >>y.gz && cat j.zip >>z.tar.bz2
count[x.tar.gz]=${#junk} count[y.gz]=${#junk} count[z.tar.bz2]=$(stat -c %s j.zip)
mkdir orig && cp x.tar.gz y.gz z.tar.bz2 orig/

sentence() { # archive, tool, tar or file
  local hint="| tar -x\` recovers the files"
  [ "$3" = tar ] || hint="> NAME\` recovers the data"
  echo "${count[$1]} bytes which are not compressed data follow the stream at byte ${at[$1]}. From a copy Kestrune \
has not extracted from, \`$2 -dc ARCHIVE $hint, leaving those bytes out"
}
# Columns: archive, its decompressor, what it holds, gzip -t or bzip2 -t, bsdtar -tf (no tar in a
# single .gz), 7zz t.
while IFS='|' read -r a tool holds peer_tool peer_bsdtar peer_7zz; do
  "$tool" -t "orig/$a" >/dev/null 2>&1
  [ "$?" -eq "$peer_tool" ] || fail "$a: $tool -t no longer gives $peer_tool"
  bsdtar -tf "orig/$a" >/dev/null 2>&1
  [ "$?" -eq "$peer_bsdtar" ] || fail "$a: bsdtar -tf no longer gives $peer_bsdtar"
  7zz t "orig/$a" >/dev/null 2>&1
  [ "$?" -eq "$peer_7zz" ] || fail "$a: 7zz t no longer gives $peer_7zz"
  want="error: checking $a (nothing was changed): $(sentence "$a" "$tool" "$holds")"
  for road in test kept inplace; do
    rm -rf here dest && mkdir here && cp "orig/$a" here/
    case "$road" in
      test) run -q test "here/$a" ;;
      kept) run -q extract "here/$a" -y --keep-archive -o dest ;;
      inplace) run -q extract "here/$a" -y --keep-free 0 -o dest ;;
    esac
    [ "$status" -eq 1 ] || fail "$a $road: status $status: $err"
    [ "$(head -1 "$err_file")" = "$want" ] || fail "$a $road: $(head -1 "$err_file")"
    cmp -s "here/$a" "orig/$a" || fail "$a $road: the archive changed"
    [ "$(ls here)" = "$a" ] || fail "$a $road: left behind: $(ls here)"
    [ ! -e dest ] || [ -z "$(ls -A dest)" ] || fail "$a $road: files were written"
  done
done <<EOF2
x.tar.gz|gzip|tar|2|0|2
y.gz|gzip|file|2|1|2
z.tar.bz2|bzip2|tar|0|0|2
EOF2

# From standard input: the files before those bytes are written, then the
# same sentence.
for a in x.tar.gz z.tar.bz2; do
  tool=gzip && [ "$a" = z.tar.bz2 ] && tool=bzip2
  rm -rf piped && run_cmd bash -c '"$0" -q extract - -y -o piped <"$1"' "$bin" "orig/$a"
  [ "$status" -eq 1 ] || fail "$a from standard input: status $status: $err"
  case "$(head -1 "$err_file")" in
    "error: $(sentence "$a" "$tool" tar)"*) ;;
    *) fail "$a from standard input: $(head -1 "$err_file")" ;;
  esac
  diff -r src piped >/dev/null || fail "$a from standard input: the files differ"
done

# Zero padding after the stream is its end.
(cd src && tar czf ../p.tar.gz a.txt b.txt && tar cjf ../p.tar.bz2 a.txt b.txt) || fail "the archives could not be made"
for a in p.tar.gz p.tar.bz2; do
  head -c 700 /dev/zero >>"$a"
  run -q test "$a"
  [ "$status" -eq 0 ] || fail "$a, zero padded: status $status: $err"
  rm -rf piped && run_cmd bash -c '"$0" -q extract - -y -o piped <"$1"' "$bin" "$a"
  [ "$status" -eq 0 ] || fail "$a, zero padded, from standard input: status $status: $err"
  diff -r src piped >/dev/null || fail "$a, zero padded, from standard input: the files differ"
  run -q extract "$a" -y --keep-free 0 -o "out-$a"
  [ "$status" -eq 0 ] || fail "$a, zero padded, in place: status $status: $err"
  diff -r src "out-$a" >/dev/null || fail "$a, zero padded, in place: the files differ"
  [ ! -e "$a" ] || fail "$a, zero padded, in place: the archive is left"
done

finish
