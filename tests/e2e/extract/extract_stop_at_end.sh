#!/usr/bin/env bash
# Cost: 10 seconds, roughly, on the slower of the release and checked builds.
# Stops at the end of a run, and the refusals after a stop, told truly:
#   end table  killed after the journal is removed and before the run record
#              is (the fsync after the journal's removal, found in a trace of
#              the whole run): the same command tells the run's own end. A
#              split ZIP named by its .zip, an archive kept, an --only run,
#              a kept split ZIP, and --skip-damaged runs in place and kept,
#              whose end keeps status 6 and the report's path; the split
#              ZIP also with that flush failing (EIO). A kept archive is
#              extracted again into another folder, and one replaced by
#              another after the stop is extracted anew. restore after
#              such a stop of a kept or --only run says the run had finished.
#   untouched  an in-place run stopped at its first entry, having removed
#              nothing: --keep-archive is refused without saying that part
#              of the archive is gone, and restore leaves it as it was
#   done       an in-place run killed at each removal between the archive's
#              and the journal's: the rerun with --only finishes it
# The destination's name is not ASCII.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace zip python3
out_file="$work/stdout" err_file="$work/stderr"
export KESTRUNE_TEST_THRESHOLDS=batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536

stop_tree src
mkdir sets
(cd src && zip -qry ../sets/a.zip . && zip -qry -s 64k ../sets/sp.zip .) || fail "the archives could not be made"
# Four stored entries, a byte of the third's data turned over: its CRC no
# longer fits.
damaged_stored_zip sets/dmg.zip
mkdir dmg_src
python3 -c '
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for n in ("a.bin", "b.bin", "d.bin"):
    open(sys.argv[2] + "/" + n, "wb").write(z.read(n))
' sets/dmg.zip dmg_src
dest="Données 写真"
complete="Extraction complete. Files are in $work/$dest."

put() {
  rm -rf "$dest" state ./*.zip ./*.z0* ./*.kestrune*
  case "$1" in
    sp.zip) cp sets/sp.z0* sets/sp.zip . ;;
    *) cp "sets/$1" . ;;
  esac
}
# The number of the fsync after the journal's removal (the last of a file
# named *.kestrune) in a whole run of ARGS.
after_journal() {
  run_cmd strace -f -qq -o "$work/trace" -e trace=fsync,unlink,unlinkat "$bin" "$@"
  awk '/fsync\(/ { n++; if (gone) { at = n; gone = 0 } } /unlink(at)?\(.*\.kestrune"(, 0)?\) += 0/ { gone = 1 }
       END { print at }' "$work/trace"
}

# ARCHIVE  STATUS  TREE  ARGS...
table=$(
  cat <<'TABLE'
sp.zip   0  src      -
a.zip    0  src      --keep-archive
a.zip    0  d2       --only d2
sp.zip   0  src      --keep-archive
dmg.zip  6  dmg_src  --skip-damaged
dmg.zip  6  dmg_src  --skip-damaged --keep-archive
TABLE
)
while read -r archive want tree rest; do
  [ "$rest" = - ] && rest=""
  read -ra args <<<"$rest"
  what="$archive ${args[*]}"
  put "$archive"
  n="$(after_journal extract "$archive" -o "$dest" -y --keep-free 0 "${args[@]}")"
  [ -n "$n" ] || { fail "$what: no fsync after the journal's removal"; continue; }
  put "$archive"
  strace_fault fsync:signal=KILL:when="$n" extract "$archive" -o "$dest" -y --keep-free 0 "${args[@]}"
  [ "$status" -eq 137 ] || fail "$what: not killed at fsync $n: $status"
  [ ! -e "$archive.kestrune" ] && [ ! -e sp.z01.kestrune ] && [ -n "$(find state -name '*.json')" ] ||
    fail "$what: fsync $n is not between the journal's removal and the record's"
  run extract "$archive" -o "$dest" -y --keep-free 0 "${args[@]}"
  [ "$status" -eq "$want" ] || fail "$what, killed at fsync $n: status $status: $err"
  grep -qxF "$complete" <<<"$out" || [ "$want" -ne 0 ] || fail "$what: '$out'"
  if [ "$want" -eq 6 ]; then
    grep -qF "Extraction complete except for the damaged entries. Files are in $work/$dest." <<<"$out" ||
      fail "$what: '$out'"
    # Told as the journal's end tells it: the entry, why, and where the list is.
    grep -qxF "1 entry is damaged in the archive and was not extracted whole:" <<<"$err" || fail "$what: '$err'"
    grep -qF "This list is saved in $work/$dest/kestrune-damaged-entries.txt." <<<"$err" || fail "$what: '$err'"
    [ -f "$dest/c.bin.damaged" ] && [ -f "$dest/kestrune-damaged-entries.txt" ] || fail "$what: the damage is not kept"
    rm -f "$dest/c.bin.damaged" "$dest/kestrune-damaged-entries.txt"
  fi
  if [ "$tree" = d2 ]; then
    rm -rf want && mkdir want && cp -r src/d2 want/ && tree=want
  fi
  [ "$(tree_manifest "$dest")" = "$(tree_manifest "$tree")" ] || fail "$what: the tree differs"
  [ -z "$(find state -name '*.json')" ] || fail "$what: the run record is left"
  case " ${args[*]} " in
    *" --keep-archive "* | *" --only "*) cmp -s "$archive" "sets/$archive" || fail "$what: the kept archive changed" ;;
    *) [ ! -e "$archive" ] || fail "$what: the archive is left" ;;
  esac
done <<<"$table"

# The flush failing there, not killed: the run says its progress is saved,
# and the same command finishes it.
put sp.zip
n="$(after_journal extract sp.zip -o "$dest" -y --keep-free 0)"
put sp.zip
strace_fault fsync:error=EIO:when="$n" extract sp.zip -o "$dest" -y --keep-free 0
[ "$status" -eq 1 ] || fail "sp.zip, EIO at fsync $n: status $status"
run extract sp.zip -o "$dest" -y --keep-free 0
[ "$status" -eq 0 ] && [ "$out" = "$complete" ] || fail "sp.zip after EIO at fsync $n: status $status: $out $err"
[ "$(tree_manifest "$dest")" = "$(tree_manifest src)" ] || fail "sp.zip after EIO: the tree differs"

# A kept archive after such a stop is extracted again into another folder;
# replaced by another of that name, it is not taken for the archive the
# record sampled.
put a.zip
n="$(after_journal extract a.zip -o "$dest" -y --keep-free 0 --keep-archive)"
put a.zip
strace_fault fsync:signal=KILL:when="$n" extract a.zip -o "$dest" -y --keep-free 0 --keep-archive
run extract a.zip -o elsewhere -y --keep-free 0 --keep-archive
[ "$status" -eq 0 ] && [ "$(tree_manifest elsewhere)" = "$(tree_manifest src)" ] ||
  fail "a kept archive after a stop at its end, into another folder: status $status: $err"
rm -rf elsewhere
cp sets/dmg.zip a.zip
run extract a.zip -o "$dest" -y --keep-free 0 --keep-archive --skip-damaged
[ "$status" -eq 6 ] && grep -qF "Extraction complete except for the damaged entries: the others are in" <<<"$out" ||
  fail "a kept archive replaced after the stop: status $status: $out $err"
[ "$(cat "$dest/a.bin" | sha256sum)" = "$(sha256sum <dmg_src/a.bin)" ] || fail "a kept archive replaced: not extracted"

# Restore after such a stop of a kept archive or an --only run: it says the
# run had finished (not that nothing was ever extracted), and leaves neither
# the record nor a change to the archive.
for keep in --keep-archive "--only d2"; do
  read -ra args <<<"$keep"
  put a.zip
  n="$(after_journal extract a.zip -o "$dest" -y --keep-free 0 "${args[@]}")"
  put a.zip
  strace_fault fsync:signal=KILL:when="$n" extract a.zip -o "$dest" -y --keep-free 0 "${args[@]}"
  [ "$status" -eq 137 ] || fail "$keep, then restore: not killed at fsync $n: $status"
  run restore a.zip -o "$dest"
  [ "$status" -eq 1 ] &&
    [ "$err" = "error: the extraction of a.zip into $work/$dest had already finished; there is nothing to restore" ] ||
    fail "$keep, killed at fsync $n, then restore: status $status: $err"
  [ -z "$(find state -name '*.json*')" ] || fail "$keep, then restore: the run record is left"
  cmp -s a.zip sets/a.zip || fail "$keep, then restore: the kept archive changed"
done

# A kept run killed at its record's removal, after it ended: its folder
# emptied since, the same command extracts the archive again.
put a.zip
run_cmd strace -f -qq -o "$work/trace" -e trace=unlink "$bin" extract a.zip -o "$dest" -y --keep-free 0 --keep-archive
n="$(awk '$2 ~ /^unlink\(/ { n++ } /unlink\(.*outputs\/[^"]*\.json"\) += 0/ { at = n } END { print at }' "$work/trace")"
[ -n "$n" ] || fail "kept: no removal of the run record in a whole run"
put a.zip
strace_fault unlink:signal=KILL:when="${n:-1}" extract a.zip -o "$dest" -y --keep-free 0 --keep-archive
[ "$status" -eq 137 ] && [ -n "$(find state -name '*.json')" ] || fail "kept: not killed at the record's removal: $status"
rm -rf "${dest:?}"/*
run extract a.zip -o "$dest" -y --keep-free 0 --keep-archive
[ "$status" -eq 0 ] && [ "$(tree_manifest "$dest")" = "$(tree_manifest src)" ] ||
  fail "kept, killed at the record's removal, its folder emptied: status $status, $(find "$dest" -type f | wc -l) files: $out"

# ---- untouched: a ZipCrypto ZIP whose last entry's CRC in the central
# directory is not its data descriptor's; extracting in place starts there.
(cd src && zip -q -P Secret ../sets/zc.zip f2.bin d1/a.txt) || fail "zc.zip could not be made"
python3 - sets/zc.zip <<'PY'
import struct, sys
d = bytearray(open(sys.argv[1], "rb").read())
c = d.rfind(b"PK\x01\x02")
struct.pack_into("<I", d, c + 16, struct.unpack_from("<I", d, c + 16)[0] ^ 0x01000000)
open(sys.argv[1], "wb").write(d)
PY
put zc.zip
run extract zc.zip -o "$dest" -y --password Secret
[ "$status" -eq 1 ] && [ -f zc.zip.kestrune ] || fail "untouched: the first run did not stop with its journal: $status"
cmp -s zc.zip sets/zc.zip || fail "untouched: the first run changed the archive"
run extract zc.zip -o "$dest" -y --password Secret --keep-archive
[ "$status" -eq 1 ] || fail "untouched, --keep-archive: status $status"
[ "$err" = "error: this archive's extraction in place stopped before any of the archive was removed, and that extraction goes on in place. Resume without --keep-archive, or run restore first, which leaves the archive as it is, and then extract it with --keep-archive" ] ||
  fail "untouched, --keep-archive: '$err'"
run restore zc.zip
[ "$status" -eq 0 ] && [ ! -e zc.zip.kestrune ] && cmp -s zc.zip sets/zc.zip || fail "untouched, restore: $status $err"

# ---- done: killed at each removal from the archive's to the journal's.
put a.zip
run_cmd strace -f -qq -o "$work/trace" -e trace=unlink "$bin" extract a.zip -o "$dest" -y --keep-free 0
first="$(awk '$2 ~ /^unlink\(/ { n++ } /unlink\(.*a\.zip"\) += 0/ { print n + 1; exit }' "$work/trace")"
last="$(awk '$2 ~ /^unlink\(/ { n++ } /unlink\(.*a\.zip\.kestrune"\) += 0/ { print n; exit }' "$work/trace")"
[ -n "$first" ] && [ -n "$last" ] && [ "$first" -le "$last" ] || fail "done: no removals between the archive's and the journal's"
for n in $(seq "${first:-1}" "${last:-0}"); do
  put a.zip
  strace_fault unlink:signal=KILL:when="$n" extract a.zip -o "$dest" -y --keep-free 0
  [ "$status" -eq 137 ] && [ ! -e a.zip ] && [ -e a.zip.kestrune ] || fail "done: unlink $n is not after the archive's removal"
  run extract a.zip -o "$dest" -y --keep-free 0 --only d2
  [ "$status" -eq 0 ] && [ "$out" = "$complete" ] || fail "done, killed at unlink $n, --only: status $status: $out $err"
  [ "$(tree_manifest "$dest")" = "$(tree_manifest src)" ] || fail "done, killed at unlink $n: the tree differs"
done

finish "a stop at a run's end is told as that end, and refusals after a stop say what is so"
