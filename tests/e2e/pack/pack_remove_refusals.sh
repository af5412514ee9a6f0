#!/usr/bin/env bash
# What pack --remove-sources refuses before it changes anything: a file
# with another hard link, one with an extended attribute, a sparse file, an
# archive on another file system than the folder, a file of the user's at
# the journal's temporary name, and a journal this computer's state folder
# has no record of. Each refusal has its sentence,
# and the folder, the archive's folder and the state folder stay as they were.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools setfattr
private_disk 16m

mkdir -p d/sub
head -c 100000 /dev/urandom >d/a
echo b >d/sub/b
: >"$out_file"
: >"$err_file"
cmd() { run pack --remove-sources --store --keep-free 0 --yes "$@"; }
tree() { (cd "$work" && find . -path ./out -prune -o -path ./err -prune -o -printf '%p %y %m %s %n %T@\n' | sort) ; (cd "$work" && find . -type f ! -name out ! -name err -print0 | sort -z | xargs -0 sha256sum); }
# Runs the pack with what `set_up` made, expects status 1, the sentence and
# nothing changed, then undoes `set_up` with `undo`.
refused() {
  local what="$1" set_up="$2" undo="$3" sentence="$4"
  shift 4
  eval "$set_up"
  local before
  before="$(tree)"
  cmd "$@"
  [ "$status" -eq 1 ] || fail "$what: status $status: $err"
  [[ "$err" == *"$sentence"* ]] || fail "$what: '$err'"
  [ "$before" = "$(tree)" ] || fail "$what: something changed: $(diff <(echo "$before") <(tree))"
  eval "$undo"
  [ -z "${SHOW:-}" ] || echo "$err"
}

refused "hard link" 'ln d/a d/a2' 'rm d/a2' \
  "a: it has 2 hard links: removing this name would free nothing, and the names would come back as separate files." d -o d.zip
refused "extended attribute" 'setfattr -n user.a -v 1 d/sub/b' 'setfattr -x user.a d/sub/b' \
  "sub/b: it has extended attributes (user.a), which a ZIP made by pack does not hold" d -o d.zip
refused "sparse file" 'truncate -s 2M d/sparse' 'rm d/sparse' \
  "sparse: it takes 0 B on disk but 2.1 MB when extracted back (a sparse file, or one the file system compresses), so the way back may not fit; --allow-sparse packs it" d -o d.zip
refused "another file system" ':' ':' \
  "is on another drive than $work/d. Removing sources is only done when the archive is on the folder's own drive" \
  d -o disk/d.zip
refused "a user's file at the journal's temporary name" 'echo mine >d.zip.kestrune-pack.tmp' 'rm d.zip.kestrune-pack.tmp' \
  "$work/d.zip.kestrune-pack.tmp is in the way, and it is not a file Kestrune saved, so it may be one of yours. Move it away, then run the same command again. Nothing was modified" \
  d -o d.zip

# A pack started under one state folder, stopped after its first batch.
mkdir -p other
XDG_STATE_HOME="$work/other" strace -f -qq -o /dev/null -P "$work/d.zip.kestrune-pack.tmp" -e trace=rename,renameat,renameat2 \
  -e inject=rename,renameat,renameat2:signal=KILL:when=2 "$bin" pack --remove-sources --store --keep-free 0 --yes d -o d.zip \
  >/dev/null 2>&1 </dev/null
[ -e d.zip.kestrune-pack ] || fail "the first pack left no journal"
refused "journal under another state folder" ':' ':' \
  "$work/d.zip.kestrune-pack is the journal of a pack of $work/d into $work/d.zip, but Kestrune on this computer has no record of starting it, so it was not used and nothing was removed." \
  d -o d.zip
finish
