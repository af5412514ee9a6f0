# shellcheck shell=bash disable=SC2034,SC2119,SC2120  # the scripts read status, out, err and calls
# Sourced by every e2e script: the program under test, a scratch folder that
# goes when the script ends, a state folder of its own, a failure count, and
# what a script needs of the machine (tools, a mount namespace).
bin="${KESTRUNE_BUILD_DIR:?}/kestrune"
# Full paths, taken before the script leaves its folder.
script="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
tools_list="$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)/tools"

# A script that runs again in a mount namespace of its own (in_mount_namespace)
# takes over the scratch folder of its first run, which removes it once the
# namespace and its mounts are gone.
inside="${KESTRUNE_E2E_WORK:-}"
unset KESTRUNE_E2E_WORK
if [ -n "$inside" ]; then
  work="$inside"
else
  # The real path: strace -P and the program's messages name real paths.
  work="$(cd "$(mktemp -d)" && pwd -P)" || exit 1
fi
exit_hooks=()
# Adds clean-up (a mount to undo) that runs before the scratch folder goes.
at_exit() { exit_hooks+=("$1"); }
# kill_own PID...: SIGTERM to each PID that is still a child of this shell.
# The shell reaps a child that ended at once, and under load its number soon
# belongs to another test's process, which must not be hit.
kill_own() {
  local pid stat fields
  for pid in "$@"; do
    stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || continue
    read -ra fields <<<"${stat##*) }"
    [ "${fields[1]}" = "$BASHPID" ] && kill "$pid" 2>/dev/null
  done
  return 0
}
clean_up() {
  local hook
  for hook in "${exit_hooks[@]}"; do eval "$hook"; done
  # Tests may leave read-only folders behind.
  [ -n "$inside" ] || { chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"; }
}
trap clean_up EXIT
cd "$work" || exit 1
export NO_COLOR=1 KESTRUNE_NO_SUPPORT=1 XDG_STATE_HOME="$work/state"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The last line of every script: its status, and how it went.
finish() {
  [ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
  echo "${1:-ok}"
  exit 0
}

# damaged_zip ZIP: a ZIP of one deflated entry, one.txt, ten bytes of whose
# data are inverted, so that it does not decode.
damaged_zip() {
  python3 - "$1" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("one.txt", b"hello world " * 1000)
d = bytearray(open(sys.argv[1], "rb").read())
i = d.find(b"one.txt") + len("one.txt") + 20
for k in range(i, i + 10):
    d[k] ^= 0xFF
open(sys.argv[1], "wb").write(d)
PY
}
# damaged_stored_zip ZIP: four stored entries of 20,000 random bytes, a.bin
# to d.bin, a byte of c.bin's data turned over, so that it fails its CRC.
damaged_stored_zip() {
  python3 - "$1" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for name in ("a.bin", "b.bin", "c.bin", "d.bin"):
        z.writestr(name, os.urandom(20000))
with zipfile.ZipFile(sys.argv[1]) as z:
    at = z.getinfo("c.bin").header_offset + 30 + len("c.bin") + 100
d = bytearray(open(sys.argv[1], "rb").read())
d[at] ^= 0xFF
open(sys.argv[1], "wb").write(d)
PY
}
# stop_tree DIR: a tree of random and text files of several sizes, some
# above the large-file threshold the stop tests set, in folders one to four
# levels down, and six small files in one folder: f0.bin (150,000 random
# bytes), f1.bin (70,000 of text lines), f2.bin, d1/a.txt, d1/b.txt,
# d2/small.txt, d2/sub/deep.bin (80,000 random), d3/x/y/z.txt and
# many/m0.dat ... many/m5.dat.
stop_tree() {
  local i
  mkdir -p "$1/d1" "$1/d2/sub" "$1/d3/x/y" "$1/many"
  head -c 150000 /dev/urandom >"$1/f0.bin"
  seq -f 'line %g of the text file' 1 4000 | head -c 70000 >"$1/f1.bin"
  head -c 3000 /dev/urandom >"$1/f2.bin"
  echo a >"$1/d1/a.txt"
  echo b >"$1/d1/b.txt"
  echo small >"$1/d2/small.txt"
  head -c 80000 /dev/urandom >"$1/d2/sub/deep.bin"
  echo z >"$1/d3/x/y/z.txt"
  for i in 0 1 2 3 4 5; do head -c $((2000 + 300 * i)) /dev/urandom >"$1/many/m$i.dat"; done
}
# tree_manifest DIR [modes] [times] [folder-times] [links]: what a folder
# holds, to compare before and after: a line per file under DIR, its digest
# and its path, in path order; nothing when DIR is gone. Before them, with
# modes or times, a line per entry under DIR with its kind and its mode or
# modification time or both; with folder-times, a line per folder with its
# modification time, DIR's own too; with links, a line per link with its
# target, which then stands for its kind, mode and time.
tree_manifest() {
  local dir="$1" form="" folder_times="" links="" option not_links=()
  shift
  for option in "$@"; do
    case "$option" in
      modes) form+=" %m" ;;
      times) form+=" %T@" ;;
      folder-times) folder_times=1 ;;
      links) links=1 not_links=(! -type l) ;;
      *) echo "tree_manifest: no option $option" >&2; return 2 ;;
    esac
  done
  (
    cd "$dir" 2>/dev/null || exit 0
    [ -z "$form" ] || find . -mindepth 1 "${not_links[@]}" -printf "%p %y$form\n" | sort
    [ -z "$links" ] || find . -type l -printf '%p -> %l\n' | sort
    [ -z "$folder_times" ] || find . -type d -printf '%p %T@\n' | sort
    find . -type f -print0 | sort -z | xargs -0r sha256sum
  )
}

# Runs a command with nothing on standard input; sets status, out and err,
# and keeps them in out_file and err_file (a script whose tree has files of
# these names picks others). The shell's own note of a killed command stays
# out of the log.
out_file="$work/out" err_file="$work/err"
run_cmd() {
  { "$@" >"$out_file" 2>"$err_file" </dev/null; } 2>/dev/null
  status=$?
  out="$(cat "$out_file")"
  err="$(cat "$err_file")"
}
run() { run_cmd "$bin" "$@"; }

# strace_fault [-o TRACE] [-P PATH] SYSCALLS:FAULT ARGS...: runs the program
# under strace, which injects FAULT (signal=KILL, error=EIO, ..., with when=N)
# into those system calls, made on PATH only if given; sets status, out and
# err. With -o, strace's trace of those calls goes to TRACE.
strace_fault() {
  local on=() trace=/dev/null
  [ "$1" = -o ] && { trace="$2"; shift 2; }
  [ "$1" = -P ] && { on=(-P "$2"); shift 2; }
  local inject="$1"
  shift
  run_cmd strace -f -qq -o "$trace" "${on[@]}" -e trace="${inject%%:*}" -e inject="$inject" "$bin" "$@"
}
# each_kill_point [-a AGAIN] [-b PROGRAM] [-e ERRNO] [-P PATH] SETUP CHECK
# CALLS... -- ARGS...: for each CALLS (a system call, or several joined by
# commas), runs SETUP, then the program killed at its 1st, 2nd, ... such call,
# until a run is not killed; that run must succeed. strace counts each system
# call on its own: with several, the run is killed at whichever of them makes
# its N-th call first. After each kill runs AGAIN (by default the same command
# again; `:` leaves the way on to CHECK), then CHECK with the kill point's name
# ("fsync 3"). PROGRAM is the one run, kestrune by default. With -e the N-th
# call fails with ERRNO instead, until a run makes no N-th call; a run the
# error did not stop (status 0) goes on to CHECK without AGAIN. With -P only
# the calls made on PATH count. Sets killed to the number of fault points.
each_kill_point() {
  local again="" program="$bin" errno="" aim=()
  while :; do
    case "$1" in
      -a) again="$2" ;;
      -b) program="$2" ;;
      -e) errno="$2" ;;
      -P) aim=(-P "$2") ;;
      *) break ;;
    esac
    shift 2
  done
  local setup="$1" check="$2" calls=() call n
  shift 2
  while [ "$1" != -- ]; do calls+=("$1"); shift; done
  shift
  killed=0
  for call in "${calls[@]}"; do
    for n in $(seq 1 200); do
      "$setup"
      if [ -z "$errno" ]; then
        bin="$program" strace_fault "${aim[@]}" "$call:signal=KILL:when=$n" "$@"
        [ "$status" -eq 137 ] || break
      else
        bin="$program" strace_fault -o "$work/.injected" "${aim[@]}" "$call:error=$errno:when=$n" "$@"
        grep -q "(INJECTED)" "$work/.injected" || break
      fi
      killed=$((killed + 1))
      if [ -n "$errno" ] && [ "$status" -eq 0 ]; then :
      elif [ -n "$again" ]; then "$again"; else bin="$program" run "$@"; fi
      "$check" "$call $n"
    done
    [ "$status" -eq 0 ] || fail "$* past the last kill point at $call: $status $err"
  done
}
# ctrl_c_nth CALLS N PATH ARGS...: runs the program under strace, holds it
# (SIGSTOP) at its N-th of those system calls (on PATH only, unless PATH is
# empty), presses Ctrl+C (SIGINT to the process) and lets it go on; sets
# status, out and err. With ctrl_c_delay=USECONDS set, that call is not
# stopped but returns only after that long, and the press comes while the
# call is still held: the threads that take the press run on meanwhile, so
# they see the run inside that call, not past it.
ctrl_c_nth() {
  local calls="$1" n="$2" path="$3" on=() tracer pid held="--- stopped by SIGSTOP ---" inject
  shift 3
  [ -z "$path" ] || on=(-P "$path")
  inject="$calls:signal=STOP:when=$n"
  [ -z "${ctrl_c_delay:-}" ] || { inject="$calls:delay_exit=$ctrl_c_delay:when=$n"; held="(DELAYED)"; }
  : >"$work/trace"
  strace -f -qq -o "$work/trace" "${on[@]}" -e trace="$calls" -e inject="$inject" \
    bash -c 'exec "$@" >"$0/out" 2>"$0/err" </dev/null' "$work" "$bin" "$@" &
  tracer=$!
  # Each wait ends as soon as its condition holds; the bound only ends a
  # wait that would never end.
  for _ in $(seq 1 4000); do
    { grep -qF -- "$held" "$work/trace" 2>/dev/null || ! kill -0 "$tracer" 2>/dev/null; } && break
    sleep 0.005
  done
  pid="$(grep -m1 -o '^[0-9]*' "$work/trace")"
  kill -INT "$pid"
  # A SIGCONT that reaches the run before strace has seen it stop is lost:
  # sent again until the run has answered the Ctrl+C or ended.
  for _ in $(seq 1 4000); do
    { grep -q . "$work/err" || ! kill -0 "$tracer" 2>/dev/null; } && break
    [ -n "${ctrl_c_delay:-}" ] || kill -CONT "$pid"
    sleep 0.005
  done
  wait "$tracer"
  status=$?
  out="$(cat "$work/out")"
  err="$(cat "$work/err")"
}
# nth_call CALL PATTERN: the number of the first CALL in the trace of
# strace_count whose line holds PATTERN (a fixed string), counting only the
# lines of that call, so that signals and other calls' lines do not shift it.
nth_call() {
  awk -v call="$1(" -v pattern="$2" 'index($0, call) { n++; if (index($0, pattern)) { print n; exit } }' "$work/trace"
}
# ctrl_c_at_open N PATH ARGS...: Ctrl+C as the program opens PATH for the
# N-th time.
ctrl_c_at_open() {
  local n="$1" path="$2"
  shift 2
  ctrl_c_nth open,openat "$n" "$path" "$@"
}
# ctrl_c_at CALLS PATH ARGS...: Ctrl+C at the program's first of those
# system calls (on PATH only, unless PATH is empty).
ctrl_c_at() {
  local calls="$1" path="$2"
  shift 2
  ctrl_c_nth "$calls" 1 "$path" "$@"
}
# hold_at [-d USECONDS] CALLS N CHANGE PATH... -- ARGS...: runs the program
# under strace, holds it (SIGSTOP) as it makes the N-th of those system calls
# on the paths given, runs CHANGE, and lets it go on; sets held (1 when it was
# held, 0 when it made fewer such calls), status, out and err. With -d only
# the thread making that call is held, at the call's entry (before the kernel
# looks at its paths) for that long, while the others run on; held is 2 when
# the call was let go before CHANGE had ended (a machine too busy to make the
# change in time), and the caller tries again.
hold_at() {
  local delay=""
  [ "$1" = -d ] && { delay="$2"; shift 2; }
  local calls="$1" n="$2" change="$3" on=() tracer pid inject entered
  shift 3
  while [ "$1" != -- ]; do on+=(-P "$1"); shift; done
  shift
  : >"$work/trace"
  inject="$calls:signal=STOP:when=$n"
  [ -z "$delay" ] || inject="$calls:delay_enter=$delay:when=$n"
  strace -f -qq -o "$work/trace" "${on[@]}" -e trace="$calls" -e inject="$inject" \
    bash -c 'exec "$@" >"$0/out" 2>"$0/err" </dev/null' "$work" "$bin" "$@" &
  tracer=$!
  # The held call: the stop strace reports, or the N-th entry of a call,
  # which strace writes as the call begins.
  entered() {
    if [ -z "$delay" ]; then
      grep -q -- "--- stopped by SIGSTOP ---" "$work/trace"
    else
      [ "$(grep -cE "^[0-9]+ +(${calls//,/|})\(" "$work/trace")" -ge "$n" ]
    fi
  }
  # Each wait ends as soon as its condition holds; the bound only ends a
  # wait that would never end.
  for _ in $(seq 1 4000); do
    { entered || ! kill -0 "$tracer" 2>/dev/null; } && break
    sleep 0.005
  done
  held=0
  if [ -n "$delay" ] && entered; then
    "$change"
    # The delayed call's end is written with "(DELAYED)".
    held=1
    ! grep -qF "(DELAYED)" "$work/trace" || held=2
  elif entered; then
    held=1
    "$change"
    pid="$(grep -m1 -o '^[0-9]*' "$work/trace")"
    # A SIGCONT that reaches the run before strace has seen it stop is lost:
    # sent again until the run has ended.
    while kill -0 "$tracer" 2>/dev/null; do kill -CONT "$pid" 2>/dev/null; sleep 0.005; done
  fi
  wait "$tracer"
  status=$?
  out="$(cat "$work/out")"
  err="$(cat "$work/err")"
}
# strace_count [-P PATH] SYSCALLS ARGS...: runs the program under strace;
# sets calls to the number of those system calls it made (on PATH only, if
# given), and status, out and err.
strace_count() {
  local on=()
  [ "$1" = -P ] && { on=(-P "$2"); shift 2; }
  local syscalls="$1"
  shift
  run_cmd strace -f -qq -o "$work/trace" "${on[@]}" -e trace="$syscalls" "$bin" "$@"
  calls="$(grep -cE "(^|[[:space:]])(${syscalls//,/|})\(" "$work/trace")"
}

# The Debian package that brings a tool, from the list scripts/setup installs.
package_of() { awk -v tool="$1" '$1 == tool { print $2 }' "$tools_list"; }
# Whether the tools named are installed. In CI (CI set), where scripts/setup
# installs them all, a missing one is a failure; elsewhere a note, and the
# caller skips what needs it.
have_tools() {
  local tool package why lacking=0
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    lacking=1
    package="$(package_of "$tool")"
    why="$tool is missing: install the Debian package $package (scripts/setup does)"
    [ -n "$package" ] || why="$tool is missing, and tests/support/tools names no package for it"
    if [ -n "${CI:-}" ]; then fail "$why"; else echo "skipped: $why"; fi
  done
  return "$lacking"
}
# Ends a script that can do nothing without the tools named.
need_tools() {
  have_tools "$@" && return 0
  [ -n "${CI:-}" ] && finish
  exit 77
}
# Ends a script that cannot run here for another reason (no root, no loop
# devices); a failure already counted still fails it.
skip() {
  echo "skipped: $*"
  [ "$failures" -eq 0 ] || finish
  exit 77
}

# Runs the script again in a mount namespace of its own, so that what it
# mounts goes with it, and ends with its status. With --or-here, a machine
# that gives no namespace runs the script here instead.
in_mount_namespace() {
  [ -n "$inside" ] && return 0
  if [ "${1:-}" = --or-here ]; then
    unshare -m true 2>/dev/null || return 0
  else
    need_tools unshare
    unshare -m true 2>/dev/null || skip "no mount namespaces here"
  fi
  KESTRUNE_E2E_WORK="$work" unshare -m bash "$script"
  exit $?
}

# A tmpfs of SIZE at $work/disk, mounted in this script's own mount namespace
# (the script runs again inside it, so call this before any other work).
private_disk() {
  [ "$(id -u)" -eq 0 ] || skip "needs root to mount a tmpfs"
  in_mount_namespace
  mkdir "$work/disk"
  mount -t tmpfs -o size="$1" tmpfs "$work/disk" || skip "cannot mount a tmpfs here"
}
