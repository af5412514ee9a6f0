#!/usr/bin/env bash
# Cost: 70 seconds, roughly, on the slower of the release and checked builds.
# An encrypted archive whose password is typed at the terminal's prompt,
# extracted in place and killed at each of its flushes: the rerun on the
# terminal asks for the password before it looks at the destination, where
# the stopped run may have left a file of its own not yet committed, and
# finishes. A WinZip AES ZIP and a non-solid 7z whose names are not
# encrypted; the destination's name is not ASCII.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace zip 7zz python3
out_file="$work/stdout" err_file="$work/stderr"
export KESTRUNE_TEST_THRESHOLDS=batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536

stop_tree src
mkdir sets
(
  cd src &&
    7zz a -tzip -mem=AES256 -ppw ../sets/aes.zip . >/dev/null &&
    7zz a -ms=off -ppw ../sets/aes.7z . >/dev/null
) || fail "the archives could not be made"
dest="写真 2024"

# The program (under strace, when an injection is given first) on a terminal
# of its own; the password typed at each prompt. Sets status, out (all the
# terminal showed) and prompts (how many times it asked).
cat >"$work/terminal.py" <<'PY'
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
seen, answered = b"", 0
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
    while seen.count(b"Password: ") > answered and answered < 3:
        os.write(fd, b"pw\n")
        answered += 1
_, st = os.waitpid(pid, 0)
sys.stdout.write(seen.decode(errors="replace").replace("\r", ""))
sys.stdout.write("\nprompts=%d\n" % seen.count(b"Password: "))
code = os.waitstatus_to_exitcode(st)
sys.exit(128 - code if code < 0 else code)
PY
on_tty() {
  run_cmd python3 "$work/terminal.py" "$@"
  prompts="$(grep -o 'prompts=[0-9]*' "$out_file" | cut -d= -f2)"
}

for archive in aes.zip aes.7z; do
  kills=0 leftover=0
  for n in $(seq 1 200); do
    rm -rf "$dest" state ./aes.*
    cp "sets/$archive" .
    on_tty strace -f -qq -o /dev/null -e trace=fsync -e inject="fsync:signal=KILL:when=$n" \
      "$bin" extract "$archive" -o "$dest" -y --keep-free 0
    [ "$status" -eq 137 ] || break
    kills=$((kills + 1))
    # The stops that matter: a journal, and files in the destination, among
    # them maybe one of the stopped run's own not yet committed.
    [ -f "$archive.kestrune" ] && [ -n "$(find "$dest" -type f 2>/dev/null)" ] || continue
    leftover=$((leftover + 1))
    on_tty "$bin" extract "$archive" -o "$dest" -y --keep-free 0
    what="$archive killed at fsync $n"
    [ "$status" -eq 0 ] || { fail "$what: status $status, asked $prompts times: $(tail -3 "$out_file")"; continue; }
    [ ! -e "$archive.kestrune" ] || fail "$what: the journal is left"
    [ "$(tree_manifest "$dest")" = "$(tree_manifest src)" ] || fail "$what: the tree differs"
  done
  [ "$status" -eq 0 ] || fail "$archive past the last kill point: $status"
  [ "$kills" -gt 5 ] || fail "$archive: only $kills kill points"
  [ "$leftover" -gt 5 ] || fail "$archive: only $leftover stops left files in the destination"
done

finish "a typed password is asked for on resume before the destination is checked"
