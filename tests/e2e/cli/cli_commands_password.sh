#!/usr/bin/env bash
# Passwords of test, list and check: none given without a terminal, a wrong
# one, standard input, a password file, the environment, and the hidden
# prompt on a terminal with its three tries, after which the terminal
# echoes again; an extraction with --only asks once.
set -uo pipefail
source "$(dirname "$0")/../common.bash"

printf 'secret data\n' >f
zip -q -P secret e.zip f || { echo "zip failed"; exit 1; }
unset KESTRUNE_PASSWORD

run test e.zip
[ "$status" -eq 5 ] || fail "no password: status $status"
[ "$err" = "error: this archive is password protected
Pass --password, --password-file or --password-stdin, or set KESTRUNE_PASSWORD when not running in a terminal." ] ||
  fail "no password: '$err'"

run test e.zip --password x
[ "$status" -eq 5 ] || fail "wrong password: status $status"
[ "$err" = "error: incorrect password. The password given does not open this archive. Check it and run again." ] ||
  fail "wrong password: '$err'"

printf 'secret\r\n' | "$bin" test e.zip --password-stdin >"$work/out" 2>"$work/err"
[ $? -eq 0 ] || fail "--password-stdin: $(cat "$work/err")"
[ "$(cat "$work/out")" = "Test passed: 1 entry verified." ] || fail "--password-stdin: $(cat "$work/out")"

printf '\n' | "$bin" list e.zip --password-stdin >/dev/null 2>"$work/err"
[ $? -eq 1 ] || fail "empty --password-stdin: status"
[ "$(cat "$work/err")" = "error: --password-stdin found no password on standard input" ] || fail "empty --password-stdin"

printf 'secret\n' >pw
chmod 644 pw
run test e.zip --password-file pw
[ "$status" -eq 1 ] || fail "readable password file: status $status"
[ "$err" = "error: 'pw' can be read by every user of this computer, so it does not keep a password secret. Run \`chmod 600 'pw'\` and try again" ] ||
  fail "readable password file: '$err'"
chmod 640 pw
run check e.zip --password-file pw
[ "$status" -eq 0 ] || fail "password file: status $status ($err)"

KESTRUNE_PASSWORD=secret "$bin" list e.zip >"$work/out" 2>&1 </dev/null
[ $? -eq 0 ] || fail "KESTRUNE_PASSWORD: $(cat "$work/out")"
KESTRUNE_PASSWORD=secret "$bin" list e.zip --password x >/dev/null 2>&1 </dev/null
[ $? -eq 5 ] || fail "KESTRUNE_PASSWORD is used with --password"

# No password shows up anywhere in what the program wrote.
grep -rq secret "$work/out" "$work/err" && fail "a password was printed"

# The hidden prompt, on a terminal made by script(1): three prompts, two
# "Incorrect password." lines, status 5, and echo on afterwards.
if have_tools script; then
  (sleep 1; printf 'one\n'; sleep 0.5; printf 'two\n'; sleep 0.5; printf 'three\n'; sleep 1) |
    script -qec "$bin test e.zip; echo \"status=\$?\"; stty -a" /dev/null >"$work/tty" 2>&1
  tr -d '\r' <"$work/tty" >"$work/tty.txt"
  [ "$(grep -c 'Password: ' "$work/tty.txt")" -eq 3 ] || fail "prompt: not three prompts: $(cat "$work/tty.txt")"
  [ "$(grep -c '^Incorrect password\.$' "$work/tty.txt")" -eq 2 ] || fail "prompt: not two 'Incorrect password.'"
  grep -q '^status=5$' "$work/tty.txt" || fail "prompt: status not 5"
  grep -Eq '(^| )echo( |$)' "$work/tty.txt" || fail "prompt: the terminal does not echo afterwards"
  grep -Eq 'one|two|three' "$work/tty.txt" && fail "prompt: typed passwords were shown"

  (sleep 1; printf 'secret\n'; sleep 1) | script -qec "$bin test e.zip; echo \"status=\$?\"" /dev/null >"$work/tty" 2>&1
  tr -d '\r' <"$work/tty" >"$work/tty.txt"
  grep -q 'Test passed: 1 entry verified\.$' "$work/tty.txt" || fail "prompt: right password: $(cat "$work/tty.txt")"
  grep -q '^status=0$' "$work/tty.txt" || fail "prompt: right password status"

  # Ctrl+C while the prompt waits ends the command at once (test has no
  # Ctrl+C handler) and leaves the terminal echoing.
  result="$(python3 - "$bin" "$work/e.zip" <<'PY'
import os, pty, sys, termios, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "test", sys.argv[2]])
seen = b""
deadline = time.time() + 10
while b"Password: " not in seen and time.time() < deadline:
    seen += os.read(fd, 1024)
time.sleep(0.3)
hidden = not (termios.tcgetattr(fd)[3] & termios.ECHO)
os.write(fd, b"\x03")
_, status = os.waitpid(pid, 0)
echo = bool(termios.tcgetattr(fd)[3] & termios.ECHO)
print("hidden" if hidden else "shown", "echo" if echo else "noecho",
      "sigint" if os.WIFSIGNALED(status) and os.WTERMSIG(status) == 2 else "status %d" % status)
PY
)"
  [ "$result" = "hidden echo sigint" ] || fail "Ctrl+C at the prompt: $result"

  # A pattern of --only is matched in the one opening of the extraction: a
  # wrong password given is refused once and the prompt comes once.
  result="$(python3 - "$bin" "$work/e.zip" "$work/only-out" <<'PY'
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "extract", sys.argv[2], "--only", "f*", "--password", "x", "-o", sys.argv[3]])
seen = b""
while b"Password: " not in seen:
    seen += os.read(fd, 1024)
os.write(fd, b"secret\n")
while True:
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
_, status = os.waitpid(pid, 0)
text = seen.decode(errors="replace")
print(text.count("Incorrect password."), text.count("Password: "), os.waitstatus_to_exitcode(status))
PY
)"
  [ "$result" = "1 1 0" ] || fail "--only with a wrong password: $result"
  [ "$(cat "$work/only-out/f")" = "secret data" ] || fail "--only with a wrong password: not extracted"
fi

finish "all password checks passed"
