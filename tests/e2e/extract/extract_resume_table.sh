#!/usr/bin/env bash
# Cost: 15 seconds, roughly, on the slower of the release and checked builds.
# What a resume checks before it changes anything, over every way an archive
# is cut: ZIP, 7z, RAR, tar.gz and a .7z.001 set. Each check stops a run
# from outside (strace kills), changes something between the runs, and
# resumes:
#   skip_existing  stopped at its first move aside, a user file appears at
#                  another entry's path: it is kept, as a fresh
#                  --skip-existing run would keep it
#   lowered        the journal's committed length lowered to the start of an
#                  entry never extracted: extract and restore refuse with the
#                  archive as it was
#   replaced       another version of the archive (same sizes and times, two
#                  files differ) copied over it: refused with it unchanged
#   pending        stopped between the journal's save and its cut, a user
#                  file in the way refuses the resume: nothing was cut
#   deep_missing   a committed file one folder down deleted: refused, with the
#                  one text that points to restore
# After each refusal the stopped state is put back and the resume completes.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace zip 7zz rar tar gzip python3
# The tree is extracted to t; the run's output goes elsewhere.
out_file="$work/stdout" err_file="$work/stderr"
export KESTRUNE_TEST_THRESHOLDS=batch_units=1

# In archive order: a large first file (the first 64 KiB of the archive hold
# nothing else), small files, a folder, and z/y.txt last, one folder down.
# The second version differs in b/f1.txt and b/f3.txt only, with the same
# sizes and times. The small files lie between the spans a resume samples.
mkdir -p v1/b v1/z
head -c 1320000 /dev/urandom >v1/a.bin
for f in b/f1 b/f2 b/f3 c e; do head -c 150 /dev/urandom | base64 -w0 >"v1/$f.txt"; done
head -c 300000 /dev/urandom >v1/d.bin
echo "one folder down" >v1/z/y.txt
cp -a v1 v2
for f in b/f1 b/f3; do
  head -c 150 /dev/urandom | base64 -w0 >"v2/$f.txt"
  touch -r "v1/$f.txt" "v2/$f.txt"
done
names=(a.bin b c.txt d.bin e.txt z)
for v in v1 v2; do
  (
    cd "$v" &&
      zip -0qr "../$v.zip" "${names[@]}" &&
      7zz a -mx0 -ms=off "../$v.7z" "${names[@]}" >/dev/null &&
      7zz a -mx0 -ms=off -v400k "../$v-set.7z" "${names[@]}" >/dev/null &&
      rar a -ma5 -m0 -idq "../$v.rar" "${names[@]}" &&
      tar -cf - "${names[@]}" | gzip -n >"../$v.tar.gz"
  ) || fail "$v: the archives could not be made"
done

# FORMAT  ARCHIVE  STOP  REPLACED
# STOP: the ftruncate at which a run is killed after its first cut, its
# journal saved; - where a compressed tar has no cut before its end.
# REPLACED: the refusal of the other version, where only one check tells it.
table=$(
  cat <<'TABLE'
zip     t.zip      2  any
7z      t.7z       2  any
rar     t.rar      3  listing
tar.gz  t.tar.gz   -  any
7z-set  t.7z.001   2  any
TABLE
)

# The files of ARCHIVE's version V (v1 or v2) under the name ARCHIVE.
put_version() {
  local v="$1" archive="$2" part
  rm -f t.7z.[0-9][0-9][0-9]
  case "$archive" in
    t.7z.001) for part in "$v"-set.7z.0*; do cp "$part" "t.7z.${part##*.}"; done ;;
    *) cp "$v.${archive#t.}" "$archive" ;;
  esac
}
volumes() { if [ "$1" = t.7z.001 ]; then echo t.7z.[0-9][0-9][0-9]; else echo "$1"; fi; }
snapshot() { rm -rf snap && mkdir snap && cp $(volumes "$1") "$1".kestrune* snap/; }
put_back_snapshot() { rm -f $(volumes "$1") "$1".kestrune* && cp snap/* .; }
same_as_snapshot() {
  local f
  for f in $(volumes "$1"); do cmp -s "$f" "snap/$f" || return 1; done
  [ "$(volumes "$1")" = "$(cd snap && volumes "$1")" ]
}
fresh() { rm -rf t t.* snap state; }

# stopped FORMAT ARCHIVE STOP ARGS...: version 1 extracted until a kill after
# its STOP-th cut, or for a compressed tar at the first file it moves into
# place; the journal must be there.
stopped() {
  local archive="$1" stop="$2"
  shift 2
  put_version v1 "$archive"
  if [ "$stop" = - ]; then
    strace_fault renameat2:signal=KILL:when=1 -q extract "$archive" -y "$@"
  else
    strace_fault ftruncate:signal=KILL:when="$stop" -q extract "$archive" -y "$@"
  fi
  [ -f "$archive.kestrune" ] || fail "$archive: the stopped run left no journal ($status: $err)"
}

# Ends a check: the stopped state put back, the resume completes to version 1.
completes() {
  local archive="$1" what="$2"
  put_back_snapshot "$archive"
  run -q extract "$archive" -y
  [ "$status" -eq 0 ] || fail "$what, put back: status $status: $err"
  [ -z "$(diff -r v1 t 2>&1)" ] || fail "$what, put back: the tree differs"
}

refused_unchanged() {
  local archive="$1" what="$2"
  [ "$status" -eq 1 ] || fail "$what: status $status: $err"
  same_as_snapshot "$archive" || fail "$what: the archive was changed"
}

check_skip_existing() {
  local archive="$1" what="$2"
  fresh
  mkdir t && echo "the user's a" >t/c.txt
  put_version v1 "$archive"
  strace_fault renameat2:signal=KILL:when=1 -q extract "$archive" -y --skip-existing
  [ -f "$archive.kestrune" ] && [ -e t/c.txt ] || fail "$what: not stopped at its first move aside"
  mkdir -p t/b && echo "the user's f2" >t/b/f2.txt
  run -q extract "$archive" -y
  [ "$status" -eq 0 ] || fail "$what: status $status: $err"
  [ "$(cat t/c.txt)" = "the user's a" ] || fail "$what: the file moved aside first was replaced"
  [ "$(cat t/b/f2.txt)" = "the user's f2" ] || fail "$what: the file put there after the stop was replaced"
  [ ! -e t/.kestrune-replaced ] && [ ! -e "$archive" ] || fail "$what: holding folder or archive left"
  cmp -s t/a.bin v1/a.bin && cmp -s t/z/y.txt v1/z/y.txt || fail "$what: the archive's files differ"
}

# The archive offsets a whole run cuts ARCHIVE at, in order: the start of
# each unit as the run commits it (a cut of a set shortens one volume).
cut_offsets() {
  local archive="$1"
  fresh
  put_version v1 "$archive"
  local -a sizes=()
  local f
  for f in $(volumes "$archive"); do sizes+=("$f $(stat -c %s "$f")"); done
  run_cmd strace -f -qq -y -o "$work/trace" -e trace=ftruncate "$bin" -q extract "$archive" -y
  printf '%s\n' "${sizes[@]}" | python3 -c '
import re, sys
sizes = [line.split() for line in sys.stdin.read().splitlines()]
start, at = {}, 0
for name, size in sizes:
    start[name] = at
    at += int(size)
for m in re.finditer(r"ftruncate\(\d+<([^>]*)>, (\d+)\)", open(sys.argv[1]).read()):
    print(start[m.group(1).rsplit("/", 1)[-1]] + int(m.group(2)))
' "$work/trace"
}

# The journal's committed length set to $2, with its whole-file sum made
# again, as a save of that record would; with "old", written as a journal of
# an earlier version, which keeps no listing and no sum, numbered 100 lower.
set_committed() {
  python3 -c '
import json, sys, zlib
j = json.load(open(sys.argv[1]))
j["committed_len"] = int(sys.argv[2])
j.pop("whole_crc")
if sys.argv[3] == "old":
    j.pop("listing", None)
    j["version"] -= 100
text = json.dumps(j, separators=(",", ":"))
if sys.argv[3] != "old":
    text = text[:-1] + ",\"whole_crc\":%d}" % zlib.crc32(text.encode())
open(sys.argv[1], "w").write(text)
' "$1.kestrune" "$2" "$3"
}

check_lowered() {
  local archive="$1" stop="$2" what="$3" lowered
  mapfile -t offsets < <(cut_offsets "$archive")
  fresh
  stopped "$archive" "$stop"
  # An entry never extracted: every file but the committed one is taken away.
  find t -type f ! -path t/z/y.txt -delete
  snapshot "$archive"
  # The sixth cut of a whole run lies below every entry the stop committed.
  lowered="${offsets[5]:-0}"
  # A journal that keeps the listing tells the units left are not the ones it listed.
  set_committed "$archive" "$lowered" new
  run -q extract "$archive" -y
  refused_unchanged "$archive" "$what, extract"
  # An older journal: what the cut would release is looked for in the destination.
  set_committed "$archive" "$lowered" old
  run -q extract "$archive" -y
  refused_unchanged "$archive" "$what, extract of an older journal"
  if [ "$lowered" -eq 0 ]; then
    [[ "$err" == "error: the journal of $work/$archive records the archive as cut to 0 bytes, which leaves none of its entries, but not the extraction as complete. The archive will not be modified" ]] ||
      fail "$what, extract: '$err'"
  else
    [[ "$err" =~ ^"error: $work/t/"[^\ ]+" is missing or has changed since it was extracted. If it was moved or renamed, put it back to resume, or run \`kestrune restore\` to turn what is left of the archive back into an archive. Nothing was modified"$ ]] ||
      fail "$what, extract: '$err'"
  fi
  run -q restore "$archive"
  refused_unchanged "$archive" "$what, restore"
  [ "$lowered" -eq 0 ] ||
    [[ "$err" =~ ^"error: $work/t/"[^\ ]+" is missing or has changed since it was extracted, and restoring would cut its entry out of the archive. If it was moved or renamed, put it back, then run restore again. Nothing was modified"$ ]] ||
    fail "$what, restore: '$err'"
}

check_replaced() {
  local archive="$1" stop="$2" what="$3" refusal="$4"
  fresh
  stopped "$archive" "$stop"
  snapshot "$archive"
  put_version v2 "$archive"
  local v2_sums
  v2_sums="$(cat $(volumes "$archive") | cksum)"
  run -q extract "$archive" -y
  [ "$status" -eq 1 ] || fail "$what: status $status: $err"
  [ "$(cat $(volumes "$archive") | cksum)" = "$v2_sums" ] || fail "$what: the other version was changed"
  case "$refusal" in
    # RAR keeps each entry's header beside its data: only what the archive
    # lists of the entries left tells the versions apart.
    listing) [ "$err" = "error: $work/$archive is not the archive this extraction began on: what it lists of the entries left to extract is not what it listed when the extraction started. Put the original archive back to resume. Nothing was modified" ] ||
      fail "$what: '$err'" ;;
    *) [[ "$err" == *"Nothing was modified" || "$err" == *" will not be modified" ]] || fail "$what: '$err'" ;;
  esac
}

check_pending() {
  local archive="$1" stop="$2" what="$3"
  fresh
  stopped "$archive" "$stop"
  snapshot "$archive"
  echo "the user's own" >t/c.txt
  run -q extract "$archive" -y
  refused_unchanged "$archive" "$what"
  [[ "$err" == "error: $work/t/c.txt already exists. "*" Nothing was modified" ]] || fail "$what: '$err'"
  [ "$(cat t/c.txt)" = "the user's own" ] || fail "$what: the user's file was changed"
  rm t/c.txt
}

check_deep_missing() {
  local archive="$1" stop="$2" what="$3"
  fresh
  stopped "$archive" "$stop"
  snapshot "$archive"
  mv t/z/y.txt y.txt
  run -q extract "$archive" -y
  refused_unchanged "$archive" "$what"
  [ "$err" = "error: $work/t/z/y.txt is missing or has changed since it was extracted. If it was moved or renamed, put it back to resume, or run \`kestrune restore\` to turn what is left of the archive back into an archive. Nothing was modified" ] ||
    fail "$what: '$err'"
  mv y.txt t/z/y.txt
}

while read -r format archive stop replaced; do
  check_skip_existing "$archive" "$format skip_existing"
  for check in lowered replaced pending deep_missing; do
    # A compressed tar commits nothing before its end: nothing to cut yet,
    # nothing extracted to miss.
    if [ "$stop" = - ] && { [ "$check" = pending ] || [ "$check" = deep_missing ]; }; then continue; fi
    "check_$check" "$archive" "$stop" "$format $check" "$replaced"
    completes "$archive" "$format $check"
  done
done <<<"$table"

finish
