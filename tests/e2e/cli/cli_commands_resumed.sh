#!/usr/bin/env bash
# check, list and test of a partly extracted archive: an extraction killed
# after its first batch was committed leaves the journal beside the archive.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace
# More entries than one batch takes, so a second batch is left.
mkdir many && for i in $(seq 1 600); do echo "$i" >"many/f$i.txt"; done
zip -q -r m.zip many && rm -rf many
# Killed at the first cut, after the first batch's journal was saved.
strace_fault ftruncate:signal=KILL:when=1 -q extract m.zip -y
[ -f m.zip.kestrune ] || fail "the killed run left no journal"

run check m.zip
[ "$status" -eq 0 ] || fail "check: status $status ($err)"
[[ "$(head -1 "$work/out")" =~ ^m\.zip\ \ .*\ uncompressed\ in\ [0-9]+\ entries\ remaining$ ]] || fail "check: header '$out'"
grep -Eq '^  resuming: .* of .* remaining$' "$work/out" || fail "check: no resuming line"
grep -qFx '  Run `kestrune extract` to finish, or `kestrune restore` to stop.' "$work/out" || fail "check: no advice: $out"

# Killed at its first cut, the archive is still whole: it was not cut yet.
run check m.zip --keep-archive
[ "$status" -eq 1 ] || fail "check --keep-archive: status $status"
[ "$err" = "error: this archive's extraction in place stopped before any of the archive was removed, and that extraction goes on in place. Resume without --keep-archive, or run restore first, which leaves the archive as it is, and then extract it with --keep-archive" ] ||
  fail "check --keep-archive: '$err'"
# Killed at its second cut, part of it is removed.
mkdir many2 && for i in $(seq 1 600); do echo "$i" >"many2/f$i.txt"; done
zip -q -r c.zip many2 && rm -rf many2
KESTRUNE_TEST_THRESHOLDS=batch_units=2 strace_fault ftruncate:signal=KILL:when=2 -q extract c.zip -y
[ "$status" -eq 137 ] || fail "the run was not killed at its second cut: $status $err"
run check c.zip --keep-archive
[ "$status" -eq 1 ] || fail "check --keep-archive once cut: status $status"
[ "$err" = "error: this archive is partially extracted in place, so part of it is already removed and it cannot be kept. Resume without --keep-archive, or run restore first" ] ||
  fail "check --keep-archive once cut: '$err'"

run list m.zip
[ "$status" -eq 0 ] || fail "list: status $status"
grep -Eq '^[0-9]+ entries remaining, ' "$work/out" || fail "list: summary '$out'"
grep -qF "partly extracted: the other entries are already in $work/m. Run \`kestrune extract\` to finish, or \`kestrune restore\` to stop." \
  "$work/out" || fail "list: partly extracted line '$out'"

run list --json m.zip
[ "$(jq -c '.archives[0] | [.state, .archive_size_bytes, .error]' "$work/out")" = '["resuming",null,null]' ] ||
  fail "list --json: $(cat "$work/out")"

run check --json m.zip
[ "$(jq -c '.archives[0] | [.state, .archive_size_bytes, .damaged_entries, .solid_blocks]' "$work/out")" = '["resuming",null,[],[]]' ] ||
  fail "check --json: $(cat "$work/out")"

cp m.zip other.zip
run test m.zip other.zip
[ "$status" -eq 1 ] || fail "test: status $status"
[ "$err" = "error: this archive is partially extracted and cannot be tested. Run extract to resume it, or restore to undo it" ] ||
  fail "test: '$err'"
grep -qx "Test passed: 601 entries verified." "$work/out" || fail "test: the other archive was not tested: $out"

finish "all resumed checks passed"
