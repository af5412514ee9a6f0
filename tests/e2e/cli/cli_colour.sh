#!/usr/bin/env bash
# Styles on standard error follow the colour variables, and only them here,
# since standard error is a file.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
esc=$'\e['

# Each row: expected (colour|plain), then the environment.
check() {
  local want="$1"
  shift
  local err
  err="$(env -u NO_COLOR -u CLICOLOR -u CLICOLOR_FORCE -u CI "$@" "$bin" extract a.zip --bogus 2>&1 >/dev/null)"
  if [ "$want" = colour ]; then
    [[ "$err" == "${esc}1m${esc}31merror:${esc}0m unexpected argument '--bogus' found"* ]] || fail "$*: no colour: $(printf %q "$err")"
  else
    [[ "$err" != *"$esc"* ]] || fail "$*: colour written: $(printf %q "$err")"
    [[ "$err" == "error: unexpected argument '--bogus' found"* ]] || fail "$*: $(printf %q "$err")"
  fi
}
check colour CLICOLOR_FORCE=1
check plain NO_COLOR=1
check plain NO_COLOR=1 CLICOLOR_FORCE=1
check plain CLICOLOR=1 NO_COLOR=1 CLICOLOR_FORCE=1
check colour CLICOLOR=0 CLICOLOR_FORCE=1
check plain TERM=xterm-256color
check plain CI=true
check colour CLICOLOR_FORCE=1 TERM=dumb

# The reported error of a run takes the same rule.
err="$(env -u NO_COLOR CLICOLOR_FORCE=1 "$bin" restore a.zip 2>&1 >/dev/null)"
[[ "$err" == "${esc}1m${esc}31merror:${esc}0m a.zip is not partially extracted; there is nothing to restore" ]] || fail "run error: $(printf %q "$err")"
err="$(NO_COLOR=1 CLICOLOR_FORCE=1 "$bin" restore a.zip 2>&1 >/dev/null)"
[ "$err" = "error: a.zip is not partially extracted; there is nothing to restore" ] || fail "run error plain: $(printf %q "$err")"

# Help on standard output styles its headings under the same rule.
env -u NO_COLOR CLICOLOR_FORCE=1 "$bin" --help | grep -qF "${esc}1m${esc}4mUsage:" || fail "help not styled"
NO_COLOR=1 "$bin" --help | grep -qF "$esc" && fail "help styled with NO_COLOR"

finish
