#!/usr/bin/env bash
# Several archives in one extract command: a missing one refuses the whole
# command before anything is touched, options meant for one archive are
# refused, repeats are extracted once, and a stop prints the table.
set -uo pipefail
source "$(dirname "$0")/../common.bash"

make_archives() {
  rm -rf sa sb a b a.zip b.zip && mkdir sa sb
  echo "one" >sa/one.txt
  echo "two" >sb/two.txt
  (cd sa && zip -qr ../a.zip .)
  (cd sb && zip -qr ../b.zip .)
}

make_archives
sums="$(sha256sum a.zip b.zip)"
run extract a.zip b.zip nope.zip --yes
[ "$status" -eq 1 ] || fail "missing archive: status $status"
[ "$err" = "error: nope.zip does not exist. No archive was extracted" ] || fail "missing archive: message: $err"
[ "$sums" = "$(sha256sum a.zip b.zip)" ] || fail "missing archive: an archive changed"
[ ! -e a ] && [ ! -e b ] || fail "missing archive: something was extracted"

for opt in "--only one.txt|--only selects entries of one archive; give a single archive with it" \
  "--exclude one.txt|--exclude selects entries of one archive; give a single archive with it" \
  "--sha256 $(printf '0%.0s' $(seq 64))|--sha256 is the hash of one archive; give a single archive with it"; do
  args="${opt%%|*}"
  want="${opt#*|}"
  # shellcheck disable=SC2086
  run extract a.zip b.zip $args --yes
  [ "$status" -eq 1 ] || fail "$args with two archives: status $status"
  [ "$err" = "error: $want" ] || fail "$args with two archives: message: $err"
done
[ "$sums" = "$(sha256sum a.zip b.zip)" ] || fail "refused options changed an archive"

# Repeats, through another path and a side-file name, count once.
run extract a.zip ./a.zip b.zip a.zip.kestrune --yes
[ "$status" -eq 0 ] || fail "repeats: status $status: $err"
[ "$(grep -c '^Archive [0-9] of 2:' "$work/out")" -eq 2 ] || fail "repeats: not two archives: $out"
[[ "$out" == *"All 2 archives extracted."* ]] || fail "repeats: no summary: $out"
[ "$(cat a/one.txt)" = "one" ] && [ "$(cat b/two.txt)" = "two" ] || fail "repeats: contents"
[ ! -e a.zip ] && [ ! -e b.zip ] || fail "repeats: archives left"

# A stop at the second archive (its destination holds a file in the way).
make_archives
mkdir b && echo "mine" >b/two.txt
cp a.zip c.zip
run extract a.zip b.zip c.zip --yes
[ "$status" -eq 1 ] || fail "stop at the second: status $status"
[[ "$err" == "error: $work/b/two.txt already exists. Use --replace"* ]] || fail "stop at the second: error: $err"
[[ "$out" == *"Stopped at archive 2 of 3."$'\n'"  a.zip  (extracted)"$'\n'"  b.zip  (not extracted)"$'\n'"  c.zip  (not started)"$'\n'"To continue, run extract again with the archives that are not extracted. An archive with saved progress resumes where it stopped."* ]] ||
  fail "stop at the second: table: $out"
[ -f b.zip ] && [ -f c.zip ] || fail "stop at the second: later archives touched"

# The table is printed under --quiet too, and nothing else on standard output.
rm -rf a && cp c.zip a.zip
run -q extract a.zip b.zip --yes
[ "$status" -eq 1 ] || fail "quiet stop: status $status"
[[ "$out" == $'\n'"Stopped at archive 2 of 2."$'\n'* ]] || fail "quiet stop: output: $out"

finish
