#!/usr/bin/env bash
# restore of encrypted archives. A 7z whose headers are encrypted, extracted in place and killed
# at its second cut: without the password it is refused with nothing
# changed, with a wrong one too; with the password the new header is
# written encrypted (a fresh salt and IV each time), 7zz tests the archive
# with the password, lists exactly the entries not yet extracted with their
# times, and refuses to list it without. The file the killed batch left in
# the tree is compared with its encrypted entry and goes. A restore killed
# while it writes is completed by the next one. The file a killed batch
# left of an encrypted entry of a 7z with plain headers or of a ZIP is, with
# the password, compared and removed as one of a plain entry; without it
# restore asks for it.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools 7zz strace sha256sum zip
# One unit a batch, so that the second cut falls between entries.
export KESTRUNE_TEST_THRESHOLDS=batch_units=1,ahead_batches=1

mkdir -p src/sub
for i in 1 2 3 4; do head -c 50000 /dev/urandom >"src/f$i"; done
head -c 3000 /dev/urandom >src/sub/g
touch -d '2020-01-02 03:04:05' src/f1
(cd src && 7zz a -ms=off -mhe=on -psecret ../m.7z . >/dev/null)
listing() { 7zz l -slt -psecret "$1" | awk '/^Path = /{p=substr($0,8)} /^(Modified|Attributes|Size) = /{print p ": " $0}'; }
listing m.7z | grep -v '^m.7z: ' >before

strace_fault ftruncate:signal=KILL:when=2 extract m.7z --yes -o x --password secret
[ "$status" -eq 137 ] || fail "the extraction was not killed at its second cut: $status $err"
[ -e m.7z.kestrune ] || { fail "the extraction left no journal"; finish; }
mkdir snap && cp -a m.7z m.7z.kestrune* x state snap/
fresh() { rm -rf m.7z m.7z.kestrune* x state && cp -a snap/. .; }

unchanged="$(sha256sum m.7z m.7z.kestrune*)"
run restore m.7z
[ "$status" -eq 5 ] || fail "restore without the password: status $status"
# The sentence says the password is needed, once.
[ "$(head -n1 <<<"$err")" = "error: $work/m.7z has encrypted file names, so it can only be restored with the password" ] ||
  fail "restore without the password: $err"
run restore m.7z --password wrong
[ "$status" -ne 0 ] || fail "restore with a wrong password: status $status"
[ "$(sha256sum m.7z m.7z.kestrune*)" = "$unchanged" ] || fail "a refused restore changed something"

# restored LABEL: the archive as the checks above say, beside the tree.
restored() {
  local label="$1"
  [ -z "$(ls -d m.7z.kestrune* 2>/dev/null)" ] || fail "$label: progress files are left"
  7zz t -psecret m.7z >tested 2>&1 || fail "$label: 7zz t: $(tail -3 tested)"
  (cd x && find . ! -type d | sed 's|^\./||' | sort) >tree
  awk -F': ' 'NR == FNR { x[$0] = 1; next } !($1 in x)' tree before >want
  listing m.7z | grep -v '^m.7z: ' >got
  diff want got >/dev/null || fail "$label: the restored archive lists otherwise: $(diff want got)"
  [ -s got ] || fail "$label: the restored archive lists nothing"
  local f
  while read -r f; do cmp -s "src/$f" "x/$f" || fail "$label: $f differs"; done <tree
  7zz l m.7z </dev/null >listed 2>&1 && fail "$label: listed without the password: $(tail -3 listed)"
  7zz l -pwrong m.7z </dev/null >listed 2>&1 && fail "$label: listed with a wrong password: $(tail -3 listed)"
}

run restore m.7z --password secret
[ "$status" -eq 0 ] || fail "restore: status $status: $err"
[[ "$out" == "Archive restored. m.7z is a standard 7z archive again and contains the "*" not yet extracted."* ]] ||
  fail "restore: $out"
restored restore
first="$(sha256sum <m.7z)"
fresh
run restore m.7z --password secret
[ "$status" -eq 0 ] || fail "restore again: status $status: $err"
[ "$(sha256sum <m.7z)" != "$first" ] || fail "two restores wrote the same encrypted header"

for kill in 1 2; do
  fresh
  strace_fault -P "$work/m.7z" "pwrite64:signal=KILL:when=$kill" restore m.7z --password secret
  [ "$status" -eq 137 ] || fail "kill at write $kill: status $status: $err"
  [ -f m.7z.kestrune ] || fail "kill at write $kill: the journal went"
  run restore m.7z --password secret
  [ "$status" -eq 0 ] || fail "kill at write $kill: the next restore: status $status: $err"
  restored "kill at write $kill"
done

run extract m.7z --yes -o x --password secret
[ "$status" -eq 0 ] || fail "extracting the restored archive: $status $err"
diff -r src x >/dev/null || fail "the tree differs after extracting the restored archive"

# Killed as it commits its third batch, whose file is in the tree but not
# in the journal: restore compares it with its encrypted entry and removes it.
rm -rf m.7z m.7z.kestrune* x state
(cd src && 7zz a -ms=off -mhe=on -psecret ../m.7z . >/dev/null)
strace_fault -P "$work/m.7z.kestrune.tmp" rename:signal=KILL:when=4 extract m.7z --yes -o x --password secret
[ "$status" -eq 137 ] || fail "the extraction was not killed at its third commit: $status $err"
(cd x && find . ! -type d | sed 's|^\./||' | sort) >left_by_kill
run restore m.7z --password secret
[ "$status" -eq 0 ] || fail "restore after the third commit: status $status: $err"
restored "restore after the third commit"
[ -n "$(comm -23 left_by_kill tree)" ] || fail "the kill left no file of an entry that stays in the archive"


# left_and_restored ARCHIVE CREATE...: the archive made by CREATE, killed as
# its third batch commits; restore without the password asks for it, with
# it the file that batch left goes, and the archive and the tree together
# are the source.
left_and_restored() {
  local archive="$1" label="$1"
  shift
  rm -rf "$archive" "$archive".kestrune* x state
  "$@" >/dev/null
  strace_fault -P "$work/$archive.kestrune.tmp" rename:signal=KILL:when=4 extract "$archive" --yes -o x --password secret
  [ "$status" -eq 137 ] || fail "$label: the extraction was not killed at its third commit: $status $err"
  (cd x && find . ! -type d | sed 's|^\./||' | sort) >left_by_kill
  run restore "$archive"
  [ "$status" -ne 0 ] && [[ "$err" == *"this archive is password protected"* ]] ||
    fail "$label: restore without the password: $status $err"
  run restore "$archive" --password secret
  [ "$status" -eq 0 ] || fail "$label: restore: status $status: $err"
  [[ "$out" != *"could not be checked"* ]] || fail "$label: $out"
  (cd x && find . ! -type d | sed 's|^\./||' | sort) >tree
  [ -n "$(comm -23 left_by_kill tree)" ] || fail "$label: the kill left no file of an entry that stays in the archive"
  local f
  while read -r f; do cmp -s "src/$f" "x/$f" || fail "$label: $f differs"; done <tree
  run extract "$archive" --yes -o x --password secret
  [ "$status" -eq 0 ] || fail "$label: extracting the restored archive: $status $err"
  diff -r src x >/dev/null || fail "$label: the tree differs after extracting the restored archive"
}
left_and_restored p.7z sh -c 'cd src && 7zz a -ms=off -psecret ../p.7z .'
left_and_restored p.zip sh -c 'cd src && zip -qr -P secret ../p.zip .'

finish
