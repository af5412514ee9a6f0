#!/usr/bin/env bash
# kestrune extract of one archive, black box: round trips of ZIP and tar in
# place, the refusal without --yes outside a terminal, wildcard selections,
# files already in the destination, --keep-both and --nested.
set -uo pipefail
source "$(dirname "$0")/../common.bash"

# A small tree with text, a binary, a nested folder and an empty one.
make_tree() {
  rm -rf "$1" && mkdir -p "$1/docs/deep" "$1/src" "$1/empty"
  echo "top" >"$1/a.txt"
  echo "b" >"$1/docs/b.txt"
  echo "readme" >"$1/docs/deep/readme.md"
  printf 'int main(void) { return 0; }\n' >"$1/src/main.c"
  echo "c" >"$1/src/c.txt"
  head -c 300000 /dev/urandom >"$1/src/blob.bin"
}

# ---- round trips in place
for kind in zip tar; do
  make_tree d
  rm -rf ref t "t.$kind"
  case "$kind" in
    zip) (cd d && zip -qr "../t.zip" .) ;;
    tar) tar -cf t.tar -C d . ;;
  esac
  cp -a d ref
  run extract "t.$kind" --yes
  [ "$status" -eq 0 ] || fail "$kind round trip: status $status: $err"
  [ -z "$(diff -r ref t 2>&1)" ] || fail "$kind round trip: contents differ: $(diff -r ref t 2>&1 | head -3)"
  [ ! -e "t.$kind" ] || fail "$kind round trip: the archive is still there"
  [[ "$out" == *"Extraction complete: "*" in $work/t. The archive was removed."* ]] || fail "$kind: no completion line: $out"
  ls t."$kind".kestrune* >/dev/null 2>&1 && fail "$kind round trip: progress files left"
  rm -rf t
done

# ---- outside a terminal without --yes: refused after the checks, nothing changed
make_tree d
rm -rf t t.zip && (cd d && zip -qr ../t.zip .)
before="$(sha256sum t.zip)"
run extract t.zip
[ "$status" -eq 1 ] || fail "no --yes: status $status"
[[ "$err" == "error: Kestrune removes the archive during extraction; pass --yes to confirm, or --keep-archive to keep it" ]] ||
  fail "no --yes: message: $err"
[ "$before" = "$(sha256sum t.zip)" ] || fail "no --yes: the archive changed"
ls t.zip.kestrune* >/dev/null 2>&1 && fail "no --yes: a progress file was written"
[ ! -e t ] || fail "no --yes: the destination was made"

# The same archive kept: no question at all.
run extract t.zip --keep-archive
[ "$status" -eq 0 ] || fail "--keep-archive: status $status: $err"
[[ "$out" == *"The archive was kept."* ]] || fail "--keep-archive: completion line: $out"
[ "$before" = "$(sha256sum t.zip)" ] || fail "--keep-archive: the archive changed"
rm -rf t

# ---- selections keep the archive
run extract t.zip --only '**/*.txt' --exclude 'docs/**'
[ "$status" -eq 0 ] || fail "--only/--exclude: status $status: $err"
got="$(cd t && find . -type f | sort | tr '\n' ' ')"
[ "$got" = "./a.txt ./src/c.txt " ] || fail "--only/--exclude: extracted '$got'"
[[ "$out" == "Only the selected entries are extracted, so the archive is kept (--only implies --keep-archive)."* ]] ||
  fail "--only/--exclude: no keep note: $out"
[ "$before" = "$(sha256sum t.zip)" ] || fail "--only/--exclude: the archive changed"
rm -rf t

run extract t.zip --exclude 'nothing/**' --only docs
[ "$status" -eq 0 ] || fail "unmatched --exclude: status $status: $err"
[[ "$out" == *"'nothing/**' excludes nothing in t.zip."* ]] || fail "unmatched --exclude: no note: $out"
[ "$(cd t && find . -type f | sort | tr '\n' ' ')" = "./docs/b.txt ./docs/deep/readme.md " ] || fail "--only docs: wrong entries"
rm -rf t

for args in "--only *.pdf" "--exclude **" "--only /docs"; do
  # shellcheck disable=SC2086
  run extract t.zip $args
  [ "$status" -eq 1 ] || fail "$args: status $status"
  [ ! -e t ] || fail "$args: something was extracted"
done
run extract t.zip --only '*.pdf'
[ "$err" = "error: '*.pdf' matches no entry in t.zip. Run \`kestrune list\` on it to see its paths. Nothing was modified" ] ||
  fail "no match: message: $err"
run extract t.zip --exclude '**'
[ "$err" = "error: every entry of t.zip is excluded, so there is nothing to extract. Nothing was modified" ] ||
  fail "all excluded: message: $err"
[ "$before" = "$(sha256sum t.zip)" ] || fail "refused selections changed the archive"

# ---- files already in the destination
mkdir -p t && echo "mine" >t/a.txt
run extract t.zip --yes
[ "$status" -eq 1 ] || fail "existing file: status $status"
[ "$err" = "error: $work/t/a.txt already exists. Use --replace to replace existing files, or choose another destination" ] ||
  fail "existing file: message: $err"
[ "$before" = "$(sha256sum t.zip)" ] || fail "existing file: the archive changed"
ls t.zip.kestrune* >/dev/null 2>&1 && fail "existing file: progress files written"

run extract t.zip --yes --keep-both
[ "$status" -eq 0 ] || fail "--keep-both: status $status: $err"
[ "$(cat t/a.txt)" = "mine" ] || fail "--keep-both: the existing file was not kept"
[ "$(cat 't/a (2).txt' 2>/dev/null)" = "top" ] || fail "--keep-both: no 'a (2).txt' with the archive's copy"
[[ "$out" == *"The archive's copy of $work/t/a.txt was saved as $work/t/a (2).txt."* ]] || fail "--keep-both: no rename line: $out"
[ ! -e t.zip ] || fail "--keep-both: the archive is still there"
rm -rf t

# ---- an archive inside an archive
rm -rf inner outer o && mkdir -p inner o
echo "deep" >inner/deep.txt
(cd inner && zip -qr ../o/inner.zip .)
echo "top" >o/top.txt
(cd o && zip -qr ../outer.zip .)
run extract outer.zip --yes --nested
[ "$status" -eq 0 ] || fail "--nested: status $status: $err"
[ "$(cat outer/inner/deep.txt 2>/dev/null)" = "deep" ] || fail "--nested: the inner archive was not extracted beside it"
[ ! -e outer/inner.zip ] || fail "--nested: the inner archive is still there"
[[ "$out" == *"Archives inside:"*"  $work/outer/inner.zip"*"Nested archive: $work/outer/inner.zip"*"The nested archive was extracted."* ]] ||
  fail "--nested: headings: $out"

# Kept archives are kept at every level, and nothing is asked.
rm -rf outer && (cd o && zip -qr ../outer.zip .)
run extract outer.zip --keep-archive --nested
[ "$status" -eq 0 ] || fail "--nested --keep-archive: status $status: $err"
{ [ -f outer.zip ] && [ -f outer/inner.zip ] && [ -f outer/inner/deep.txt ]; } ||
  fail "--nested --keep-archive: archives not kept or inner one not extracted"

finish
