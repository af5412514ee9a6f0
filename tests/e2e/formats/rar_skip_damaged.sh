#!/usr/bin/env bash
# Cost: 20 seconds, roughly, most of it in the flushes of the commits.
# A file whose data fails its checksum, in RAR 5 and RAR 4 as in ZIP and 7z:
# three stored 30,000-byte random files, a byte of the third's data turned
# over. In place and with --keep-archive, the run stops at it and names
# --skip-damaged; then with --skip-damaged it goes past it: status 6, what
# decodes of it saved as c.bin.damaged, the report written, a.bin and b.bin
# whole. The same RAR --skip-damaged run killed at the damaged file's commit
# (making c.bin.damaged, saving the journal that names it, cutting it off)
# ends the same way when run again. After a kept stop, --salvage reads the
# archive instead of calling it extracted in place. An encrypted RAR 5 file
# damaged the same way is damage once its password is proven, and a wrong
# password stays one. The archive's folder and the destination are named in
# other scripts.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools rar unrar 7zz python3 strace
export KESTRUNE_TEST_THRESHOLDS=batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536
export HOME="$work/home"
mkdir "$HOME"

mkdir src sets
for n in a b c; do head -c 30000 /dev/urandom >"src/$n.bin"; done
(cd src && rar a -ma5 -m0 -idq ../sets/rdmg.rar a.bin b.bin c.bin && rar a -ma5 -m0 -psecret -idq ../sets/renc.rar \
  a.bin b.bin c.bin && zip -q0 ../sets/dmg.zip a.bin b.bin c.bin && 7zz a -t7z -m0=Copy -ms=off ../sets/dmg.7z a.bin \
  b.bin c.bin >/dev/null) || fail "the archives could not be made"
# rar writes no RAR 4: the fixture module does, stored as rar -m0 stores.
rar4_tool="$(cd "$(dirname "$script")/../../fixtures/rar4" && pwd)"
python3 - "$rar4_tool" <<'PY' || fail "could not write r4dmg.rar"
import sys
sys.path.insert(0, sys.argv[1])
import make_rar4 as m
out = m.MARKER + m.main_header(0)
for n in ("a.bin", "b.bin", "c.bin"):
    out += m.stored(n.encode(), open("src/" + n, "rb").read(), m.dos_time(2024, 5, 6, 7, 8, 10), 0o100644)
open("sets/r4dmg.rar", "wb").write(out + m.end_block())
# The same files encrypted as RAR 3 encrypts a file's data (30,000 bytes
# fill whole AES blocks), the headers plain.
out = m.MARKER + m.main_header(0)
for n in ("a.bin", "b.bin", "c.bin"):
    data = open("src/" + n, "rb").read()
    salt = n.encode()[:1] * 8
    key, iv = m.rar4_key(m.PASSWORD, salt)
    packed = m.aes_cbc(key, iv, data)
    out += m.file_block(n.encode(), len(packed), len(data), m.crc32(data), m.dos_time(2024, 5, 6, 7, 8, 10), 0o100644,
                        flags=0x0004, salt=salt) + packed
open("sets/r4enc.rar", "wb").write(out + m.end_block())
PY
# The byte turned over, in each archive: c.bin's 15,001st (encrypted, the
# middle of c.bin's data, the archive's last file, before the end block).
python3 - src/c.bin sets/rdmg.rar sets/r4dmg.rar sets/dmg.zip sets/dmg.7z sets/renc.rar sets/r4enc.rar <<'PY'
import sys
c = open(sys.argv[1], "rb").read()
for path in sys.argv[2:]:
    d = bytearray(open(path, "rb").read())
    at = d.find(c[:64]) + 15000 if "enc." not in path else len(d) - 7 - 15000
    assert at >= 15000 and d.count(c[:64]) <= 1
    d[at] ^= 0xFF
    open(path, "wb").write(d)
c = bytearray(c)
c[15000] ^= 0xFF
open("c.damaged", "wb").write(c)
PY
for set in rdmg.rar r4dmg.rar renc.rar:secret r4enc.rar:kestrune; do
  password="${set#*:}"
  [ "$password" = "$set" ] && password=-
  unrar t -idq -p"$password" "sets/${set%%:*}" >/dev/null 2>&1 && fail "unrar finds no damage in ${set%%:*}"
done

folder="Фото 2024" dest="写真 📷"
put() {
  rm -rf "$folder" "$dest" salvaged state
  mkdir "$folder" && cp "sets/$1" "$folder/"
}
# What a run that went past the damage leaves: status 6, the two whole files,
# SAVED bytes of the damaged data as c.bin.damaged (of an encrypted file,
# whose turned byte garbles its AES block: c.bin but for at most 17 bytes),
# the report, the summary; the archive as it was when kept, else gone with
# its progress files.
gone_past() {
  local what="$1" archive="$2" saved="$3" kept="$4" bytes line differ
  [ "$status" -eq 6 ] || { fail "$what: status $status: $err"; return; }
  cmp -s "$dest/a.bin" src/a.bin && cmp -s "$dest/b.bin" src/b.bin || fail "$what: a.bin or b.bin is not whole"
  [ ! -e "$dest/c.bin" ] || fail "$what: the damaged file is under its own name"
  if [[ "$archive" == renc.* ]]; then
    differ="$(cmp -l src/c.bin "$dest/c.bin.damaged" 2>/dev/null | wc -l)"
    [ "$(stat -c %s "$dest/c.bin.damaged")" -eq 30000 ] && [ "$differ" -ge 1 ] && [ "$differ" -le 17 ] ||
      fail "$what: c.bin.damaged is not what decoded"
  else
    cmp -s "$dest/c.bin.damaged" <(head -c "$saved" c.damaged) || fail "$what: c.bin.damaged is not what decoded"
  fi
  [ "$(ls "$dest" | tr '\n' ' ')" = "a.bin b.bin c.bin.damaged kestrune-damaged-entries.txt " ] ||
    fail "$what: the destination holds $(ls "$dest")"
  bytes="all 30000 bytes"
  [ "$saved" -eq 30000 ] || bytes="$saved of 30000 bytes"
  line="c.bin: $bytes saved as c.bin.damaged (the data does not match its checksum, so part of it is wrong)"
  grep -qxF "  $line" <<<"$err" || fail "$what: the summary does not list c.bin: $err"
  grep -qxF "$line" "$dest/kestrune-damaged-entries.txt" || fail "$what: the report does not list c.bin"
  if [ -n "$kept" ]; then
    grep -qxF "Extraction complete except for the damaged entries: the others are in $work/$dest. The archive was kept." \
      <<<"$out" || fail "$what: $out"
    cmp -s "$folder/$archive" "sets/$archive" || fail "$what: the kept archive changed"
  else
    grep -qxF "Extraction complete except for the damaged entries: the others are in $work/$dest. The archive was removed." \
      <<<"$out" || fail "$what: $out"
  fi
  [ -z "$(find "$folder" -mindepth 1 ! -name "$archive")" ] || fail "$what: left beside the archive: $(ls "$folder")"
  [ -n "$kept" ] || [ ! -e "$folder/$archive" ] || fail "$what: the archive is left"
}
# The number of the first fsync after c.bin.damaged is made, in a whole run.
fsync_after_damaged() {
  run_cmd strace -f -qq -o "$work/trace" -e trace=fsync,renameat2 "$bin" "$@"
  awk '/fsync\(/ { n++; if (made) { print n; exit } } /renameat2\(.*"c\.bin\.damaged"/ { made = 1 }' "$work/trace"
}

# ARCHIVE  SAVED  THE STOP'S ERROR LINE
table=$(
  cat <<'TABLE'
rdmg.rar   30000  error: extracting 'c.bin': the data is damaged or fails its checksum (UnRAR error 12)
r4dmg.rar  30000  error: extracting 'c.bin': the data is damaged or fails its checksum (UnRAR error 12)
dmg.zip    30000  error: extracting 'c.bin': its data does not match its checksum (CRC mismatch)
dmg.7z     29696  error: decoding a 7z block: extracting 'c.bin': its data does not match its checksum (CRC mismatch)
TABLE
)
while read -r archive saved stop; do
  for mode in in-place kept; do
    kept="" args=(-o "$dest" -y --keep-free 0)
    [ "$mode" = kept ] && { kept=1 args+=(--keep-archive); }
    what="$archive $mode"
    put "$archive"
    run extract "$folder/$archive" "${args[@]}"
    [ "$status" -eq 1 ] && [ "$(head -1 <<<"$err")" = "$stop" ] || fail "$what: status $status: $err"
    grep -qF "  To go on without it, run the command again with --skip-damaged: what decodes of a damaged entry is saved as NAME.damaged" \
      <<<"$err" || fail "$what: the stop does not name --skip-damaged: $err"
    [ ! -e "$dest/c.bin.damaged" ] || fail "$what: the stop saved c.bin.damaged"
    if [ -n "$kept" ]; then
      # Salvage only reads, and the kept archive is as it was.
      run extract "$folder/$archive" --salvage -o salvaged
      case "$archive" in
        *.zip) [ "$status" -eq 6 ] && cmp -s salvaged/a.bin src/a.bin || fail "$what: --salvage: status $status: $err" ;;
        *) [ "$status" -eq 1 ] && [ "$err" = "error: $work/$folder/$archive holds no ZIP entry that salvage can read: it is not a ZIP archive, or it ends before its first entry's header. Nothing was written" ] ||
          fail "$what: --salvage: status $status: $err" ;;
      esac
      cmp -s "$folder/$archive" "sets/$archive" || fail "$what: --salvage changed the archive"
    fi
    run extract "$folder/$archive" "${args[@]}" --skip-damaged
    gone_past "$what, then --skip-damaged" "$archive" "$saved" "$kept"

    # Killed as c.bin.damaged is made, as the journal naming it is saved,
    # and (in place) as its data is cut off; then the same command. ZIP and
    # 7z have their own walks of these steps.
    [[ "$archive" == *.rar ]] || continue
    put "$archive"
    n="$(fsync_after_damaged extract "$folder/$archive" "${args[@]}" --skip-damaged)"
    [ -n "$n" ] || { fail "$what: no fsync after c.bin.damaged was made"; continue; }
    points=("renameat2:$(nth_call renameat2 '"c.bin.damaged"')" "fsync:$n")
    [ -n "$kept" ] || points+=(ftruncate:1)
    for point in "${points[@]}"; do
      put "$archive"
      strace_fault "${point%%:*}:signal=KILL:when=${point##*:}" extract "$folder/$archive" "${args[@]}" --skip-damaged
      [ "$status" -eq 137 ] || fail "$what: not killed at ${point/:/ }: status $status"
      run extract "$folder/$archive" "${args[@]}" --skip-damaged
      gone_past "$what, killed at ${point/:/ }" "$archive" "$saved" "$kept"
    done
  done
done <<<"$table"

# An encrypted RAR 5 file carries a password check: with the password proven,
# its bad data is damage. A RAR 4 file carries none, so its bad data is told
# as a wrong password, even with the right one; and a wrong one is one.
put renc.rar
run extract "$folder/renc.rar" -o "$dest" -y --keep-free 0 --password secret --skip-damaged
gone_past "renc.rar" renc.rar 30000 ""
for set in renc.rar:wrong r4enc.rar:kestrune r4enc.rar:wrong; do
  archive="${set%%:*}"
  for more in "" --skip-damaged; do
    what="$archive, password ${set#*:} $more"
    put "$archive"
    run extract "$folder/$archive" -o "$dest" -y --keep-free 0 --password "${set#*:}" ${more:+"$more"}
    [ "$status" -eq 5 ] &&
      [ "$err" = "error: incorrect password. The password given does not open this archive. Check it and run again." ] ||
      fail "$what: status $status: $err"
    cmp -s "$folder/$archive" "sets/$archive" || fail "$what: the archive changed"
    [ -z "$(find "$dest" -name '*.damaged' 2>/dev/null)" ] || fail "$what: a .damaged file was saved"
  done
done
finish
