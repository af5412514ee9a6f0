#!/usr/bin/env bash
# An extraction stopped with Ctrl+C, then run again with another state folder
# (another HOME, as another user has, or XDG_STATE_HOME changed): the refusal
# names the state folder it looked in and says that resuming and restoring
# both need the one of the user who started it. `restore` refuses in the same
# words, so it is not offered as the way out, and neither run changes a byte;
# with the first state folder the advice holds: restore undoes the run.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools zip unzip strace

mkdir eight
for k in 0 1 2 3 4 5 6 7; do head -c 65536 /dev/urandom >"eight/f$k.bin"; done
(cd eight && zip -q0 ../e.zip f0.bin f1.bin f2.bin f3.bin f4.bin f5.bin f6.bin f7.bin)
length="$(stat -c %s e.zip)"
# Pressed in the first commit's flush: that batch is kept and cut off.
KESTRUNE_TEST_THRESHOLDS="batch_units=4" ctrl_c_at syncfs "" extract e.zip --yes
[ "$status" -eq 130 ] || fail "the press: status $status: $err"
[ -e e.zip.kestrune ] && [ "$(stat -c %s e.zip)" -lt "$length" ] || fail "the press left no cut archive and journal"

# The archive, its progress files and the destination, to compare after each refusal.
snapshot() { stat -c '%n %s %Y' "$work"/e.zip* && sha256sum "$work"/e.zip* && tree_manifest e modes times folder-times; }
before="$(snapshot)"
other="$work/other"
mkdir -p "$other"
refusal="error: $work/e.zip has progress files next to it for an extraction to $work/e, but Kestrune on this computer has no record of starting it, so they were not used. The record is not in this run's state folder, $other/.local/state/kestrune: Kestrune keeps it in the state folder of the user who started the extraction (\$XDG_STATE_HOME/kestrune, or else ~/.local/state/kestrune). Resuming the extraction and undoing it with \`kestrune restore\` both need that record: run the command as that user, with sudo only if it was started with sudo, or with that state folder (XDG_STATE_HOME or HOME set as they were for that run). Keep $work/e.zip.kestrune and $work/e.zip.kestrune-tail: once part of an archive is extracted, what is left of it cannot be read without them. Nothing was modified"
for command in "extract e.zip --yes" "restore e.zip"; do
  # shellcheck disable=SC2086  # the command's words
  run_cmd env -u XDG_STATE_HOME HOME="$other" "$bin" $command
  [ "$status" -eq 1 ] || fail "$command with another HOME: status $status: $err"
  [ "$err" = "$refusal" ] || fail "$command with another HOME: $(diff <(echo "$refusal") <(echo "$err"))"
  [ "$(snapshot)" = "$before" ] || fail "$command with another HOME changed a file"
done

# What the refusal advises: the state folder of the run that started it.
run restore e.zip
[ "$status" -eq 0 ] || fail "restore with the first state folder: status $status: $err"
[ ! -e e.zip.kestrune ] || fail "restore with the first state folder left the journal"
unzip -tq e.zip >/dev/null || fail "the restored archive does not test whole"
finish
