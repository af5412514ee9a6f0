#!/usr/bin/env bash
# Start-up of kestrune: help and version, usage errors with status 2 and
# nothing written, and subcommands whose drivers are missing.
set -uo pipefail
source "$(dirname "$0")/../common.bash"

# Runs the program in an empty folder; sets status, out, err.
run() {
  rm -rf "$work/cwd" && mkdir "$work/cwd" && cd "$work/cwd" && run_cmd "$bin" "$@"
  cd "$work" || exit 1
}

run
[ "$status" -eq 2 ] || fail "no arguments: status $status"
[ -z "$out" ] || fail "no arguments: wrote on standard output"
[[ "$err" == "Extract large archives in place, removing the archive progressively."* ]] || fail "no arguments: no help on standard error"
grep -q '^Usage: kestrune \[OPTIONS\] <COMMAND>$' "$work/err" || fail "no arguments: no usage line"

run --help
[ "$status" -eq 0 ] || fail "--help: status $status"
[ -z "$err" ] || fail "--help: wrote on standard error"
grep -q '^Exit status:$' "$work/out" || fail "--help: no exit statuses"

for args in "--version" "-V" "extract --version" "x -V" "pack --version"; do
  # shellcheck disable=SC2086
  run $args
  [ "$status" -eq 0 ] || fail "$args: status $status"
  [[ "$out" =~ ^kestrune\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$args: version text '$out'"
  [ -z "$err" ] || fail "$args: wrote on standard error"
done

run extract -h
[ "$status" -eq 0 ] || fail "extract -h: status $status"
grep -q 'Examples:' "$work/out" && fail "extract -h shows examples"
run extract --help
tail -n 3 "$work/out" | head -n 1 | grep -qx '  kestrune extract game.zip --yes --wait-for-space=30m' || fail "extract --help: examples not at the end"

# Usage errors: status 2, nothing on standard output, nothing written.
expect_usage() {
  local want="$1"
  shift
  run "$@"
  [ "$status" -eq 2 ] || fail "$*: status $status"
  [ -z "$out" ] || fail "$*: wrote on standard output"
  [ -z "$(ls -A "$work/cwd")" ] || fail "$*: wrote files"
  [[ "$err" == "error: "* ]] || fail "$*: no error line: $err"
  [[ "$err" == *"For more information, try '--help'." ]] || fail "$*: no pointer to --help"
  [[ "$err" == *"$want"* ]] || fail "$*: message lacks '$want': $err"
}
expect_usage "the argument '--replace' cannot be used with '--keep-both'" extract a.zip --replace --keep-both
expect_usage "invalid value '5 XB' for '--keep-free <SIZE>': unknown unit in '5 XB'. Use B, KB, MB, GB, TB, KiB, MiB, GiB or TiB" extract a.zip --keep-free "5 XB"
expect_usage "expected auto, off or a number from 2 to 16" extract a.zip --writers 17
expect_usage "'0' must be between 1 second and 365 days" extract a.zip --wait-for-space=0
expect_usage "the argument '--salvage' cannot be used with '--verify-first'" extract a.zip --salvage --verify-first
expect_usage "unexpected argument '-o' found" list a -o o
expect_usage "unexpected argument 'b' found" restore a b
expect_usage "the argument '--store' cannot be used with '--level <N>'" pack s --store --level 9
expect_usage "11 is not in 1..=9" pack s --level 011
expect_usage "[possible values: bash, elvish, fish, powershell, zsh]" completions Zsh
expect_usage "unexpected argument 'extra' found" man extra
expect_usage "requires a subcommand" --quiet
expect_usage "unexpected value 'false' for '--yes' found" extract a.zip --yes=false
expect_usage "Usage: kestrune pack [OPTIONS] <FOLDER>" pack site --keep-hard-links

# A pack that removes its sources refuses a folder that is not there.
run pack site --remove-sources
[ "$status" -eq 1 ] || fail "pack site --remove-sources: status $status"
[ -z "$out" ] || fail "pack site --remove-sources: wrote on standard output"
[ "$err" = "error: cannot open the folder site: No such file or directory" ] || fail "pack site --remove-sources: '$err'"
run pack site
[ "$status" -eq 1 ] || fail "pack site: status $status"
[[ "$err" == "error: pack needs --keep-source or --remove-sources. --keep-source writes a normal archive and leaves the folder as it is: \`kestrune pack site --keep-source\`."* ]] || fail "pack site: '$err'"
run extract a.zip --salvage --parts
[ "$err" = "error: --salvage reads one cut-off ZIP and cannot be combined with --parts. Nothing was modified" ] || fail "salvage with parts: '$err'"

# Output that cannot be written is an error; a reader that goes away is not.
"$bin" --help >/dev/full 2>"$work/err"
st=$?
[ "$st" -eq 1 ] || fail "--help >/dev/full: status $st"
grep -q '^error: writing standard output: No space left on device$' "$work/err" || fail "--help >/dev/full: $(cat "$work/err")"

finish
