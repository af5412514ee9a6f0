#!/usr/bin/env bash
# One byte of a stopped pack's committed data changed on the drive: the
# resume refuses and removes nothing more, naming the file; --finish makes
# the ZIP and fails naming it; --restore puts every other file back and
# saves what can be read of it as NAME.damaged, with status 6.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
# c, committed in the second batch, as a stopped removal may leave it: under
# its name or under the name the pack took it by.
c_there() { [ -e "$1/c" ] || [ -e "$1/.kestrune-removing-2" ]; }
need_tools strace sha256sum python3 cmp

mkdir -p template/sub
seq 1 40000 >template/a  # deflates, where the others are stored
for f in b c d sub/e; do head -c 200000 /dev/urandom >"template/$f"; done
before="$(tree_manifest template)"

for method in --store --level=6; do
  rm -rf d d.zip* state snapshot
  cp -a template d
  # Killed at the first removal of the second batch: a and b are only in the archive.
  KESTRUNE_TEST_THRESHOLDS="batch_units=2" strace_fault unlinkat:signal=KILL:when=3 \
    pack --remove-sources "$method" --keep-free 0 --yes d -o d.zip
  [ "$status" -eq 137 ] && [ ! -e d/a ] && c_there d || { fail "$method: could not stop the pack: $status $err"; continue; }
  printf 'X' | dd of=d.zip.kestrune-packing bs=1 seek=3000 conv=notrunc status=none
  mkdir snapshot && cp -a d d.zip.* state snapshot/
  back() { rm -rf d d.zip* state && cp -a snapshot/. .; }

  KESTRUNE_TEST_THRESHOLDS="batch_units=2" run pack --remove-sources "$method" --keep-free 0 --yes d -o d.zip
  [ "$status" -eq 4 ] || fail "$method resume: status $status: $err"
  case "$err" in *"'a' no longer reads back from $work/d.zip.kestrune-packing"*"The pack did not go on, and nothing more was removed. Every other file can still be got back: \`kestrune pack --restore $work/d.zip\` puts them back into $work/d"*) ;;
    *) fail "$method resume: $err" ;; esac
  c_there d && [ -e d/d ] && [ -e d/sub/e ] || fail "$method resume: removed more"

  back
  run pack --finish d.zip --yes
  [ "$status" -eq 4 ] || fail "$method finish: status $status: $err"
  case "$err" in *"$work/d.zip was finished as a normal ZIP of what was packed, and nothing more was removed, but 'a' in it no longer reads back"*) ;;
    *) fail "$method finish: $err" ;; esac
  python3 - d.zip template <<'EOF' || fail "$method finish: the archive is not whole but for a"
import os, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = []
for name in z.namelist():
    try:
        same = name.endswith("/") or z.read(name) == open(os.path.join(sys.argv[2], name), "rb").read()
    except Exception:
        same = False
    if not same:
        bad.append(name)
sys.exit(bad != ["a"])
EOF

  back
  run pack --restore d.zip --yes
  [ "$status" -eq 6 ] || fail "$method restore: status $status: $err"
  case "$err" in *"1 file no longer reads back from the archive as when packed"*"  a.damaged"*) ;;
    *) fail "$method restore: $err" ;; esac
  [ "$(tree_manifest d | grep -v '\.damaged$')" = "$(tree_manifest template | grep -v ' ./a$')" ] || fail "$method restore: $(diff <(tree_manifest template) <(tree_manifest d))"
  [ -s d/a.damaged ] && [ ! -e d/a ] || fail "$method restore: no a.damaged: $(ls d)"
  [ "$method" != --store ] || [ "$(cmp -l d/a.damaged template/a | wc -l)" -eq 1 ] || fail "store restore: a.damaged is not a with one byte changed"
  [ -z "$(ls -d d.zip* 2>/dev/null)" ] || fail "$method restore: left $(ls -d d.zip*)"
done

# Stopped after the index was written, before the archive got its name.
rm -rf d d.zip* state
cp -a template d
KESTRUNE_TEST_THRESHOLDS="batch_units=2" strace_fault -P "$work/d.zip.kestrune-packing" rename,renameat,renameat2:signal=KILL \
  pack --remove-sources --store --keep-free 0 --yes d -o d.zip
[ "$status" -eq 137 ] && [ ! -e d/b ] && grep -q '"done":true' d.zip.kestrune-pack || fail "could not stop at the name: $status $err"
printf 'X' | dd of=d.zip.kestrune-packing bs=1 seek=3000 conv=notrunc status=none
was="$(sha256sum d.zip.*; find d | sort)"
KESTRUNE_TEST_THRESHOLDS="batch_units=2" run pack --remove-sources --store --keep-free 0 --yes d -o d.zip
[ "$status" -eq 4 ] && [[ "$err" == *"'a' no longer reads back from $work/d.zip.kestrune-packing"*"The pack did not go on, and nothing more was removed"* ]] ||
  fail "resume after the index: status $status: $err"
[ "$(sha256sum d.zip.*; find d | sort)" = "$was" ] || fail "resume after the index: changed something"
run pack --restore d.zip --yes
[ "$status" -eq 6 ] && [ -s d/a.damaged ] || fail "restore after the index: status $status: $err"
[ "$(tree_manifest d | grep -v '\.damaged$')" = "$(tree_manifest template | grep -v ' ./a$')" ] || fail "restore after the index: $(diff <(tree_manifest template) <(tree_manifest d))"
finish
