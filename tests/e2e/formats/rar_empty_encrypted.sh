#!/usr/bin/env bash
# RAR archives whose only encrypted files hold 0 bytes: nothing needs the
# password, so none is asked for, none is spoken of, and the files come out
# as bsdtar extracts them, kept and in place. An archive with an encrypted
# file that holds data still needs its password beside them.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools rar unrar bsdtar python3

forms="$(cd "$(dirname "$script")/../../fixtures/rar_forms" && pwd)"
python3 "$forms/make_forms.py" "$work/forms" || fail "make_forms.py failed"
mkdir src && echo "not encrypted" >src/plain.txt && : >src/empty.txt && echo "a secret" >src/secret.txt
# RAR 5: a plain file added, then the empty one with a password.
(cd src && rar a -ma5 -idq ../forms/rar5-empty-encrypted.rar plain.txt &&
  rar a -ma5 -idq -pkestrune ../forms/rar5-empty-encrypted.rar empty.txt) || fail "rar could not make the archive"
(cd src && rar a -ma5 -idq -pkestrune ../forms/rar5-only-empty-encrypted.rar empty.txt) ||
  fail "rar could not make the archive"
(cd src && rar a -ma5 -idq -pkestrune ../forms/rar5-empty-and-secret.rar empty.txt secret.txt) ||
  fail "rar could not make the archive"

# Columns: form, unrar t -p- (it does not ask, and RAR 5's check value then
# fails), bsdtar -tf.
while IFS='|' read -r form peer_unrar peer_bsdtar; do
  unrar t -p- -idq "forms/$form.rar" >/dev/null 2>&1 </dev/null
  [ "$?" -eq "$peer_unrar" ] || fail "$form: unrar t -p- no longer gives $peer_unrar"
  bsdtar -tf "forms/$form.rar" >/dev/null 2>&1
  [ "$?" -eq "$peer_bsdtar" ] || fail "$form: bsdtar -tf no longer gives $peer_bsdtar"
  mkdir "ref-$form" && (cd "ref-$form" && bsdtar -xf "../forms/$form.rar") || fail "$form: bsdtar could not extract it"
  want="$(tree_manifest "ref-$form" modes)"
  for road in test kept inplace wrong; do
    rm -rf here && mkdir here && cp "forms/$form.rar" here/
    case "$road" in
      test) run test "here/$form.rar" ;;
      kept) run extract "here/$form.rar" -y --keep-archive -o "$road-$form" ;;
      inplace) run extract "here/$form.rar" -y --keep-free 0 -o "$road-$form" ;;
      # A password given is not needed, so it is not tried either.
      wrong) run extract "here/$form.rar" -y --keep-free 0 --password wrong -o "$road-$form" ;;
    esac
    [ "$status" -eq 0 ] || fail "$form $road: status $status: $(head -1 "$err_file")"
    [ -z "$err" ] || fail "$form $road: $(head -1 "$err_file")"
    case "$out" in *assword*) fail "$form $road: a password is spoken of: $out" ;; esac
    if [ "$road" = test ]; then
      cmp -s "here/$form.rar" "forms/$form.rar" || fail "$form test: the archive changed"
      continue
    fi
    [ "$(tree_manifest "$road-$form" modes)" = "$want" ] ||
      fail "$form $road: the tree differs from bsdtar's: $(tree_manifest "$road-$form" modes)"
    if [ "$road" = kept ]; then
      cmp -s "here/$form.rar" "forms/$form.rar" || fail "$form kept: the archive changed"
      [ "$(ls here)" = "$form.rar" ] || fail "$form kept: left behind: $(ls here)"
    else
      [ -z "$(ls here)" ] || fail "$form $road: left behind: $(ls here)"
    fi
  done
done <<'EOF2'
rar4-empty-encrypted|0|0
rar5-empty-encrypted|11|0
rar5-only-empty-encrypted|11|0
EOF2

# A file with data to decrypt still needs the password, and only the right
# one opens the archive.
cp forms/rar5-empty-and-secret.rar secret.rar
run test secret.rar
[ "$status" -eq 5 ] || fail "with a secret, no password: status $status: $err"
[ "$(head -1 "$err_file")" = "error: this archive is password protected" ] ||
  fail "with a secret, no password: $(head -1 "$err_file")"
run test secret.rar --password wrong
[ "$status" -eq 5 ] || fail "with a secret, a wrong password: status $status: $err"
run extract secret.rar -y --keep-free 0 --password kestrune -o secret
[ "$status" -eq 0 ] || fail "with a secret, the password: status $status: $err"
cmp -s secret/secret.txt src/secret.txt || fail "with a secret: secret.txt differs"
[ -f secret/empty.txt ] && [ ! -s secret/empty.txt ] || fail "with a secret: empty.txt is not there, empty"
[ ! -e secret.rar ] || fail "with a secret: the archive is left"

# An encrypted file that records 0 bytes but holds packed data is not taken
# for an empty one: it needs the password, and nothing is cut off the archive.
cp forms/rar5-empty-encrypted-with-data.rar hidden.rar
for road in test inplace; do
  case "$road" in
    test) run test hidden.rar ;;
    inplace) run extract hidden.rar -y --keep-free 0 -o hidden ;;
  esac
  [ "$status" -eq 5 ] || fail "packed data under size 0, $road: status $status: $err"
  [ "$(head -1 "$err_file")" = "error: this archive is password protected" ] ||
    fail "packed data under size 0, $road: $(head -1 "$err_file")"
  cmp -s hidden.rar forms/rar5-empty-encrypted-with-data.rar || fail "packed data under size 0, $road: the archive changed"
  [ ! -e hidden/empty.txt ] || fail "packed data under size 0, $road: empty.txt was made"
done

finish
