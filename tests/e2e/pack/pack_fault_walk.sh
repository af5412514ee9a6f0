#!/usr/bin/env bash
# Cost: 46 seconds, roughly, on the slower of the release and checked builds.
# Fault walk of a pack that removes its sources, in small batches: killed at
# every Nth call of each writing system call over the whole run, then each
# way on (the same pack again, --finish, --restore); and --finish and
# --restore killed the same way, then run again. After each, every original
# file's bytes, mode, time and link target are in the folder or in the
# archive (after --restore: in the folder, those that were there left as they
# were, and no archive is left), and nothing outside the folder changed. The kill points run a few at a time.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace python3 sha256sum

syscalls=(write pwrite64 fsync fdatasync rename renameat renameat2 unlink unlinkat rmdir ftruncate fallocate link linkat symlink symlinkat mkdir mkdirat fchmod fchmodat utimensat)
most_points=8  # per system call and road; the stride spreads them over the whole run
jobs_at_once=4
export KESTRUNE_TEST_THRESHOLDS="batch_units=2"

# Files of different modes and times, empty and compressible ones, a nested
# folder and links; in name order the batches are (a b) (c d) ...
mkdir -p template/sub/deep outside
seq 1 3000 >template/a
head -c 20000 /dev/urandom >template/b
: >template/c
head -c 30000 /dev/urandom >template/sub/d
seq 1 500 >template/sub/deep/e
head -c 5000 /dev/urandom >template/f
ln -s sub/d template/link
ln -s ../a template/sub/up
chmod 600 template/b
chmod 640 template/c
chmod 755 template/sub/d
chmod 444 template/sub/deep/e
chmod 750 template/sub
i=0
for f in a b c sub/d sub/deep/e f; do touch -d @$((1500000000 + i * 86401)) "template/$f"; i=$((i + 1)); done
echo "beside the folder" >outside/note
outside_was="$(cd outside && find . -printf '%P %m %T@ %s\n' | sort)"

cat >invariant.py <<'EOF'
# invariant.py TEMPLATE FOLDER ARCHIVE [exact]: each original item is in the
# folder or the archive as it was; with "exact", the folder is the template.
import hashlib, os, stat, struct, sys, zipfile

def scan(root):
    items = {}
    for dirpath, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(dirpath, d))]:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                items[rel] = ("link", os.readlink(path))
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    items[rel] = ("file", oct(stat.S_IMODE(st.st_mode)), int(st.st_mtime), hashlib.sha256(f.read()).hexdigest())
    return items

def zipped(path):
    items = {}
    if not os.path.exists(path):
        return items
    with zipfile.ZipFile(path) as z:
        for i in z.infolist():
            if i.filename.endswith("/"):
                continue
            mode = i.external_attr >> 16
            data = z.read(i)  # checks the CRC
            if stat.S_ISLNK(mode):
                items[i.filename] = ("link", data.decode())
                continue
            mtime, extra = None, i.extra
            while len(extra) >= 4:
                tag, size = struct.unpack("<HH", extra[:4])
                if tag == 0x5455 and size >= 5 and extra[4] & 1:
                    mtime = struct.unpack("<i", extra[5:9])[0]
                extra = extra[4 + size:]
            items[i.filename] = ("file", oct(stat.S_IMODE(mode)), mtime, hashlib.sha256(data).hexdigest())
    return items

template, folder, archive = sys.argv[1:4]
want, here = scan(template), scan(folder) if os.path.isdir(folder) else {}
try:
    packed = zipped(archive)
except Exception as e:
    sys.exit(f"the archive does not read: {e}")
if len(sys.argv) > 4:
    sys.exit(0 if here == want else f"the folder is not as it was: {sorted(set(here.items()) ^ set(want.items()))}")
lost = [n for n, v in want.items() if here.get(n) != v and packed.get(n) != v]
sys.exit(f"not in the folder nor the archive as they were: {lost}" if lost else 0)
EOF

inodes() { [ -d d ] && (cd d && find . -type f -printf '%P %i\n' | sort); }

# One kill point in a folder of its own: $1 the road (pack, finish,
# restore), $2 the system call, $3 its call number, $4 the way on.
one_point() {
  local road="$1" call="$2" n="$3" then="$4" here="$work/points/$1-$2-$3-$4"
  mkdir -p "$here" && cd "$here" || return
  out_file="$here/out" err_file="$here/err"
  export XDG_STATE_HOME="$here/state"
  cp -a "$work/template" d
  local pack=(pack --remove-sources --keep-free 0 --yes d -o d.zip)
  local how="$road killed at $call $n, then $then"
  # The files in the folder before a restore, which it leaves as they are.
  local in_place
  if [ "$road" = pack ]; then
    strace_fault "$call:signal=KILL:when=$n" "${pack[@]}"
    in_place="$(inodes)"
  else
    # A pack stopped at its third removal, whose last batch is in both places.
    strace_fault unlinkat:signal=KILL:when=3 "${pack[@]}"
    in_place="$(inodes)"
    strace_fault "$call:signal=KILL:when=$n" pack --"$road" d.zip --yes
  fi
  case "$then" in
    pack) run "${pack[@]}" ;;
    *) run pack --"$then" d.zip --yes ;;
  esac
  local report="$status: $(head -c 600 "$err_file")"
  # A run killed before its journal was saved has nothing to finish or put
  # back; one killed after it ended has no folder left to pack.
  [ "$status" -eq 0 ] || [[ "$err" == *"so there is nothing to "* ]] ||
    { [ "$then" = pack ] && [[ "$err" == *"cannot open the folder d: No such file or directory" ]] &&
      [ ! -e d.zip.kestrune-pack ] && [ -f d.zip ]; } || echo "$how: status $report"
  if [ "$then" = restore ] && [ "$status" -eq 0 ]; then
    python3 "$work/invariant.py" "$work/template" d d.zip exact || echo "$how: $report"
    [ -z "$(ls -d d.zip* 2>/dev/null)" ] || echo "$how: left $(ls -d d.zip*)"
    local made_again
    made_again="$(join <(echo "$in_place") <(inodes) | awk '$2 != $3 { printf "%s ", $1 }')"
    [ -z "$made_again" ] || echo "$how: files that were in place were made again: $made_again"
  else
    python3 "$work/invariant.py" "$work/template" d d.zip || echo "$how: $report"
  fi
  local outside_now
  outside_now="$(cd "$work/outside" && find . -printf '%P %m %T@ %s\n' | sort)"
  [ "$outside_now" = "$outside_was" ] || echo "$how: the folder beside it changed"
  local stray
  stray="$(ls -A | grep -vxE 'd|d\.zip|state|out|err')"
  [ "$status" -ne 0 ] || [ -z "$stray" ] || echo "$how: status 0, and left beside the folder: $stray"
  cd "$work" && rm -rf "$here"
}

# The calls each road makes, then its kill points: 1, then every stride-th
# call, up to the last.
points=()
count_calls() {
  local road="$1" call="$2"
  rm -rf "$work/count" && mkdir "$work/count" && cd "$work/count" || return
  XDG_STATE_HOME="$work/count/state"
  cp -a "$work/template" d
  if [ "$road" = pack ]; then
    strace_count "$call" pack --remove-sources --keep-free 0 --yes d -o d.zip
  else
    strace_fault unlinkat:signal=KILL:when=3 pack --remove-sources --keep-free 0 --yes d -o d.zip
    strace_count "$call" pack --"$road" d.zip --yes
  fi
  [ "$status" -eq 0 ] || fail "$road, counting $call: status $status $err"
  cd "$work" && rm -rf "$work/count"
}
for road in pack finish restore; do
  for call in "${syscalls[@]}"; do
    count_calls "$road" "$call"
    [ "$calls" -gt 0 ] || continue
    stride=$(((calls + most_points - 1) / most_points))
    for n in $(seq 1 "$stride" "$calls"); do points+=("$road $call $n"); done
    [ $(((calls - 1) % stride)) -eq 0 ] || points+=("$road $call $calls")
  done
done
export XDG_STATE_HOME="$work/state"

mkdir points
: >findings
running=0
for p in "${points[@]}"; do
  read -r road call n <<<"$p"
  if [ "$road" = pack ]; then ways=(pack finish restore); else ways=("$road"); fi
  for then in "${ways[@]}"; do
    one_point "$road" "$call" "$n" "$then" >>findings &
    running=$((running + 1))
    if [ "$running" -ge "$jobs_at_once" ]; then
      wait -n
      running=$((running - 1))
    fi
  done
done
wait
[ "${#points[@]}" -ge 40 ] || fail "only ${#points[@]} kill points"
while IFS= read -r line; do fail "$line"; done <findings
finish "ok (${#points[@]} kill points)"
