#!/usr/bin/env bash
# A ZIP from Python's zipfile that names the folder it was given "./" (and
# one that names "../up/"): a whole run, and a run killed after its first cut
# and run again, each give the tree with the folders' own modes and times, no
# warning, and leave the destination's own mode alone.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
# Batches of at most 32 units.
export KESTRUNE_TEST_THRESHOLDS=batch_units=32

# More entries than one batch takes (122 in batches of 32), so the run makes
# several cuts.
python3 - <<'PY' || exit 1
import os, zipfile
for d in range(20):
    os.makedirs(f"src/d{d}")
    for k in range(1, 6):
        with open(f"src/d{d}/f{k}.txt", "w") as f:
            f.write(f"entry {k} of folder {d}\n" + "0" * ((k * 37) % 900) + "\n")
os.makedirs("up")
os.chmod("up", 0o705)
os.chmod("src", 0o700)
os.chmod("src/d3", 0o750)
os.utime("src/d3", (1000000000, 1000000000))
with zipfile.ZipFile("master.zip", "w") as z:
    z.write("src", "./")
    z.write("up", "../up")
    for d in range(20):
        z.write(f"src/d{d}", f"d{d}")
        for k in range(1, 6):
            z.write(f"src/d{d}/f{k}.txt", f"d{d}/f{k}.txt")
assert sorted(z.namelist())[:2] == ["../up/", "./"]
PY
mkdir plain && plain_mode="$(stat -c %a plain)"

# Checks the tree extracted into folder $1 by a run that printed $2 on standard error.
check_tree() {
  local dest="$1" err="$2" what="$3"
  [[ "$err" != *"warning"* ]] || fail "$what: a warning: $err"
  [ -z "$(diff -r src "$dest" 2>&1)" ] || fail "$what: contents differ"
  [ "$(stat -c %a "$dest/d3")" = 750 ] || fail "$what: d3 has mode $(stat -c %a "$dest/d3")"
  [ "$(stat -c %Y "$dest/d3")" = 1000000000 ] || fail "$what: d3 has time $(stat -c %Y "$dest/d3")"
  [ "$(stat -c %a "$dest")" = "$plain_mode" ] || fail "$what: the destination has mode $(stat -c %a "$dest")"
  [ -z "$(ls -A up)" ] || fail "$what: something landed outside: $(ls -A up)"
  [ -z "$(ls -d "$dest".zip* 2>/dev/null)" ] || fail "$what: left behind: $(ls -d "$dest".zip*)"
}

# ---- a whole run
cp master.zip whole.zip
"$bin" extract whole.zip --yes >out 2>err </dev/null
status=$?
[ "$status" -eq 0 ] || fail "whole run: status $status: $(cat err)"
check_tree whole "$(cat err)" "whole run"

# ---- killed after the first cut, then the same command
if have_tools strace; then
  cp master.zip cut.zip
  strace_fault ftruncate:signal=KILL:when=2 extract cut.zip --yes
  [ -f cut.zip.kestrune ] || fail "killed run: no journal was left"
  [ "$(stat -c %s cut.zip)" -lt "$(stat -c %s master.zip)" ] || fail "killed run: the first cut was not made"
  "$bin" extract cut.zip --yes >out 2>err </dev/null
  status=$?
  [ "$status" -eq 0 ] || fail "resumed run: status $status: $(cat err)"
  check_tree cut "$(cat err)" "resumed run"
fi

finish
