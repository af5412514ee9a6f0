#!/usr/bin/env bash
# Modification times of RAR files, with TZ unset and the system's zone one
# with summer time: a summer and a winter date, in RAR 5 (UTC times) and
# RAR 4 (local DOS times), come out as unrar gives them, kept and in place;
# and the zone file is read once, not once for each header UnRAR reads.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools rar unrar strace
[ "$(id -u)" -eq 0 ] || skip "needs root to put a zone in place of /etc/localtime"
zone=/usr/share/zoneinfo/Europe/Berlin
[ -f "$zone" ] || skip "no $zone (tzdata)"
in_mount_namespace
# /etc/localtime may be a link: the mount lands on the file it names.
mount --bind "$zone" /etc/localtime || skip "cannot mount over /etc/localtime here"
unset TZ
[ "$(date -d '2021-07-15 12:00' +%z)" = "+0200" ] || skip "the zone did not take"

mkdir -p src/d
echo summer >src/d/summer.txt
echo winter >src/d/winter.txt
touch -d '2021-07-15 12:34:56' src/d/summer.txt
touch -d '2021-01-15 12:34:56' src/d/winter.txt
for i in $(seq 1 200); do echo "$i" >"src/d/n$i"; done
touch -d '2021-10-31 02:30:00 CEST' src/d/n2  # in the hour that comes twice

times_of() { (cd "$1" && find . -type f | LC_ALL=C sort | while IFS= read -r p; do echo "$p $(stat -c %Y "$p")"; done); }

# rar 7 writes no RAR 4: its DOS times (local, with the hour that summer
# time skips and the one that comes twice) are written by the fixture module.
rar4_tool="$(cd "$(dirname "$script")/../../fixtures/rar4" && pwd)"
python3 - "$rar4_tool" <<'PY' || fail "could not write ma4.rar"
import sys
sys.path.insert(0, sys.argv[1])
import make_rar4 as m
out = m.MARKER + m.main_header(0)
for name, when in [("summer.txt", (2021, 7, 15, 12, 34, 56)), ("winter.txt", (2021, 1, 15, 12, 34, 56)),
                   ("skipped.txt", (2021, 3, 28, 2, 30, 0)), ("twice.txt", (2021, 10, 31, 2, 30, 0))]:
    out += m.stored(name.encode(), name.encode() + b"\n", m.dos_time(*when), 0o100644)
for i in range(200):
    out += m.stored(b"n%d" % i, b"%d\n" % i, m.dos_time(2021, 7, 1, 10, 0, 0), 0o100644)
open("ma4.rar", "wb").write(out + m.end_block())
PY
(cd src && rar a -ma5 -r -idq ../ma5.rar .) || fail "rar could not make ma5.rar"

for form in ma5 ma4; do
  mkdir "ref-$form" && (cd "ref-$form" && unrar x -idq "../$form.rar") || { fail "unrar x failed on $form"; continue; }
  want="$(times_of "ref-$form")"
  grep -q "summer.txt $(date -d '2021-07-15 12:34:56' +%s)$" <<<"$want" || fail "$form: unrar's summer time is not the file's"
  grep -q "winter.txt $(date -d '2021-01-15 12:34:56' +%s)$" <<<"$want" || fail "$form: unrar's winter time is not the file's"

  cp "$form.rar" "kept-$form.rar"
  strace_count -P /etc/localtime newfstatat,stat,statx,lstat extract "kept-$form.rar" -y -q --keep-archive -o "kept-$form"
  [ "$status" -eq 0 ] || fail "$form --keep-archive: status $status: $err"
  [ "$(times_of "kept-$form")" = "$want" ] ||
    fail "$form --keep-archive: times differ from unrar's: $(diff <(echo "$want") <(times_of "kept-$form") | head -4)"
  [ "$calls" -le 5 ] || fail "$form --keep-archive: /etc/localtime was looked up $calls times for over 200 files"

  cp "$form.rar" "inplace-$form.rar"
  run -q extract "inplace-$form.rar" -y --keep-free 0 -o "inplace-$form"
  [ "$status" -eq 0 ] || fail "$form in place: status $status: $err"
  [ "$(times_of "inplace-$form")" = "$want" ] ||
    fail "$form in place: times differ from unrar's: $(diff <(echo "$want") <(times_of "inplace-$form") | head -4)"
done

# A TZ of the user's own stays: times follow it, as unrar's do.
mkdir ref-ny && (cd ref-ny && TZ=America/New_York unrar x -idq ../ma4.rar) || fail "unrar x failed in New York"
TZ=America/New_York run -q extract ma4.rar -y --keep-archive -o kept-ny
[ "$status" -eq 0 ] || fail "TZ set: status $status: $err"
[ "$(times_of kept-ny)" = "$(times_of ref-ny)" ] || fail "TZ set: times differ from unrar's"
finish
