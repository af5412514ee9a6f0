#!/usr/bin/env bash
# pack --remove-sources against other programs changing the folder while it
# runs, each change made while the run is held (SIGSTOP) at a system call:
# - the packed folder moved away and a link to another folder put in its
#   place before the end: nothing outside the packed folder is removed;
# - an editor's save renamed over the packed file at each call of the
#   removal: the saved bytes are never lost;
# - a crash while a file is held under the name it is taken to: the resume
#   removes it when it is the packed file, and otherwise puts it back without
#   replacing anything.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace unzip sha256sum
private_disk 16m

cd disk || exit 1
disk="$work/disk"
cmd=(pack --remove-sources --store --keep-free 0 --yes d -o d.zip)

# The bytes of one entry of d.zip.
entry_of() { unzip -p d.zip "$1" 2>/dev/null | sha256sum | cut -d' ' -f1; }
sum_of() { sha256sum <"$1" | cut -d' ' -f1; }

# ---- the folder moved away and a link to another folder put in its place
# while the last file is removed: the other folder's empty folders stay.
make_tree() {
  rm -rf d d.real d.zip* outside
  mkdir -p d/sub/deeper outside
  for f in d/f1 d/sub/g1 d/sub/deeper/h1; do head -c 5000 /dev/urandom >"$f"; done
  before="$(tree_manifest d)"
}
swap_for_link() {
  mv d d.real
  mkdir -p outside/sub/deeper outside/empty
  ln -s outside d
}
make_tree
hold_at unlinkat 3 swap_for_link "$disk/d" "$disk/d/sub" "$disk/d/sub/deeper" -- "${cmd[@]}"
[ "$held" -eq 1 ] || fail "link: the run was not held at its last removal"
[ -d outside/sub/deeper ] && [ -d outside/empty ] || fail "link: folders outside the packed folder were removed: $(find outside)"
[ "$status" -eq 1 ] || fail "link: status $status: $err"
[[ "$err" == *"the folder's path names another folder or a link now, so nothing there was removed"* ]] ||
  fail "link: '$err'"
mkdir back && unzip -q d.zip -d back || fail "link: unzip fails"
[ "$before" = "$(tree_manifest back)" ] ||
  fail "link: the archive does not hold what the folder held"
rm -rf back

# ---- an editor's save renamed over the packed file, at each call of the
# run on the folder or the file: the saved bytes are in the folder, or in the
# archive when the save came before the file was packed.
printf 'the editor saved this\n' >saved
editor_save() { cp saved d/.save && mv d/.save d/a; }
calls=newfstatat,statx,openat,renameat2,unlinkat
for n in $(seq 1 200); do
  rm -rf d d.zip*
  mkdir d
  printf 'the packed bytes\n' >d/a
  hold_at "$calls" "$n" editor_save "$disk/d" "$disk/d/a" -- "${cmd[@]}"
  [ "$held" -eq 1 ] || break
  [ "$status" -le 1 ] || fail "save at call $n: status $status: $err"
  if [ -e d/a ]; then
    [ "$(sum_of d/a)" = "$(sum_of saved)" ] || fail "save at call $n: d/a is not the editor's save"
  else
    [ "$(entry_of a)" = "$(sum_of saved)" ] || fail "save at call $n: the editor's save was removed"
  fi
  [ -z "$(find . -name '.kestrune-removing-*')" ] || fail "save at call $n: left $(find . -name '.kestrune-removing-*')"
done
[ "$n" -gt 1 ] || fail "save: the run was never held"
echo "save: held at $((n - 1)) calls"

# ---- a crash while the file is held under its taken name, then the resume.
# The table: what is under the taken name and at the file's name when the
# run is started again, and what the folder holds after it.
crash_while_taken() {
  rm -rf d d.zip* back
  mkdir d
  printf 'the packed bytes\n' >d/a
  strace_fault -P "$disk/d" unlinkat:signal=KILL:when=1 "${cmd[@]}"
  [ "$status" -eq 137 ] || fail "$1: status $status: $err"
  [ -e d/.kestrune-removing-0 ] && [ ! -e d/a ] || fail "$1: the file was not taken: $(ls -A d)"
}
# The packed file itself: the resume removes it.
crash_while_taken "packed file"
run "${cmd[@]}"
[ "$status" -eq 0 ] || fail "packed file: status $status: $err"
[ ! -e d ] && [ -e d.zip ] || fail "packed file: left $(ls -A . d 2>/dev/null)"
[ "$(entry_of a)" = "$(sum_of <(printf 'the packed bytes\n'))" ] || fail "packed file: the archive's a"
# An editor's save that was taken: put back under its name.
crash_while_taken "save taken"
cp saved d/.kestrune-removing-0
run "${cmd[@]}"
[ "$status" -eq 1 ] || fail "save taken: status $status: $err"
[ "$(sum_of d/a)" = "$(sum_of saved)" ] || fail "save taken: d/a is not the editor's save"
[ "$(ls -A d)" = a ] || fail "save taken: the folder holds $(ls -A d)"
# The same, with the name saved to again meanwhile: both stay, named.
crash_while_taken "saved twice"
cp saved d/.kestrune-removing-0
printf 'saved again\n' >d/a
run "${cmd[@]}"
[ "$status" -eq 1 ] || fail "saved twice: status $status: $err"
[ "$(cat d/a)" = "saved again" ] || fail "saved twice: d/a was replaced"
[ "$(sum_of "d/a (2)")" = "$(sum_of saved)" ] || fail "saved twice: the first save is not beside it: $(ls -A d)"
[[ "$err" == *"a file saved under its name while it was removed is kept beside it as 'a (2)'"* ]] || fail "saved twice: '$err'"
finish
