#!/usr/bin/env bash
# Cost: 60 seconds, roughly, on the slower of the release and checked builds.
# Names and link targets that are not UTF-8 inside a tar, met after the
# archive's head was released: a link l whose target is the Latin-1 bytes
# caf\xe9, a file named caf\xe9.bin above the large-file size (its name is in
# the record of the entry in progress), and a pax hdrcharset=BINARY entry
# named with the bytes 01 02 03 04 80 81. Over a plain tar and one
# compressed by gzip, bzip2, xz (blocks of 64 KiB) and zstd (a frame per 64
# KiB), in a folder and into a destination named in other scripts, every
# road ends with the tree GNU tar makes of the archive, byte for byte, names
# and link targets included:
#   in place; killed at its second cut and at every flush, then the same
#   command; kept (the archive byte for byte as it was), and killed half way
#   through its flushes, then the same command; `extract -`; killed (a plain
#   tar in place at its fourth cut, once the link and the file in progress
#   are recorded; a compressed one kept, as its head is never given back),
#   then `restore`, whose archive GNU tar lists and extracts over what was
#   left.
# A 7z's form of such names is a UTF-16 name holding an unpaired surrogate:
# 7-Zip writes it as the three bytes UTF-8 would give the surrogate, which
# keeps apart two names that differ only there. Its rows: in place, killed
# at its second cut and at every third flush, then the same command; kept;
# killed at its second cut, then `restore`, whose archive 7-Zip extracts
# over what was left; every road ends with 7-Zip's tree.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace tar gzip bzip2 xz zstd 7zz python3
# A tmpfs where one can be had: some 300 runs flush about 40 times each.
base="$work"
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  private_disk 64m
  base="$work/disk"
  export XDG_STATE_HOME="$base/state"
fi
export KESTRUNE_TEST_THRESHOLDS="batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536"

bad=$'caf\xe9'
mkdir "$work/src" "$work/fixtures"
(
  cd "$work/src" || exit 1
  printf first >a.txt
  head -c 300000 /dev/urandom >big.bin
  ln -s "$bad" l
  head -c 200000 /dev/urandom >"$bad.bin"
  head -c 150000 /dev/urandom >more.bin
  printf last >z.txt
  tar -cf "$work/fixtures/nu.tar" a.txt big.bin l "$bad.bin" more.bin z.txt
) || fail "the tar could not be made"
(
  cd "$work/fixtures" || exit 1
  gzip -1 -k nu.tar
  bzip2 -1 -k nu.tar
  xz -T1 -1 --block-size=65536 -k nu.tar
  mkdir frames && split -b 65536 -a 3 nu.tar frames/f
  for f in frames/f*; do zstd -q -1 -c "$f"; done >nu.tar.zst
  rm -r frames
) || fail "the compressed tars could not be made"
# Python writes a pax hdrcharset=BINARY header for a name it cannot encode.
python3 - "$work/fixtures/pax.tar" <<'PY' && gzip -1 "$work/fixtures/pax.tar" || fail "the pax tar could not be made"
import io, os, sys, tarfile
name = b"\x01\x02\x03\x04\x80\x81".decode("utf-8", "surrogateescape")
with tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT, encoding="utf-8", errors="surrogateescape") as t:
    for n, data in (("a.txt", b"first"), ("big.bin", os.urandom(300000)), (name, os.urandom(120000)), ("z.txt", b"last")):
        i = tarfile.TarInfo(n)
        i.size, i.mtime = len(data), 1700000000
        t.addfile(i, io.BytesIO(data))
PY
# A block of its own for each file, stored, so that each can be cut.
python3 - "$(dirname "$script")/.." "$work/fixtures/nu.7z" <<'PY' || fail "the 7z could not be made"
import os, sys
sys.path.insert(0, sys.argv[1])
import sevenz_records as s
files = [("a.txt", b"first"), ("big.bin", os.urandom(300000)), ("x\ud800.bin", os.urandom(200000)),
         ("y\udc01.txt", b"low"), ("more.bin", os.urandom(150000)), ("p\ud800", b"p1"), ("p\ud801", b"p2"),
         ("z.txt", b"last")]
s.write(sys.argv[2], s.archive([s.Block(packed=d) for _, d in files], [s.File(n, d) for n, d in files]))
PY
grep -q hdrcharset=BINARY < <(gzip -dc "$work/fixtures/pax.tar.gz") || fail "the pax tar has no hdrcharset=BINARY header"

dir="$base/Фото 2024"
dest="$dir/写真 📷"

# gnu_tar ARCHIVE DIR, seven_zip ARCHIVE DIR: what GNU tar and 7-Zip extract
# of ARCHIVE into DIR.
gnu_tar() { tar --warning=no-unknown-keyword -C "$2" -xf "$1"; }
seven_zip() { (cd "$2" && 7zz x -y "$1" >/dev/null); }
declare -A expected
for kind in tar tar.gz tar.bz2 tar.xz tar.zst pax.tar.gz; do
  f="$work/fixtures/${kind/#tar/nu.tar}"
  rm -rf "$work/gnu" && mkdir "$work/gnu" && gnu_tar "$f" "$work/gnu" || fail "$kind: GNU tar does not extract it"
  expected[$kind]="$(tree_manifest "$work/gnu" links)"
done
rm -rf "$work/gnu" && mkdir "$work/gnu" && seven_zip "$work/fixtures/nu.7z" "$work/gnu" || fail "7-Zip does not extract the 7z"
expected[7z]="$(tree_manifest "$work/gnu" links)"
[ "$(ls "$work/gnu" | grep -c '^p')" -eq 2 ] || fail "7-Zip does not keep the two names apart: $(ls "$work/gnu")"
[[ "${expected[tar]}" == *"./l -> $bad"* && "${expected[tar]}" == *"./$bad.bin"* ]] ||
  fail "GNU tar's tree lacks the names: ${expected[tar]}"
[ "${expected[tar]}" = "${expected[tar.zst]}" ] || fail "the zstd frames do not hold the tar"

# fresh KIND: the archive alone in its folder, no state; sets archive.
fresh() {
  rm -rf "$dir" "$XDG_STATE_HOME" "$work/home" && mkdir -p "$dir" "$work/home"
  local name="${kind/#tar/nu.tar}"
  [ "$kind" = 7z ] && name=nu.7z
  archive="$dir/$name"
  cp "$work/fixtures/$name" "$archive"
}
export HOME="$work/home"

# whole WHAT [KEPT]: the last run succeeded, the destination holds GNU tar's
# (or 7-Zip's) tree, and beside it only KEPT is left (no progress file, no
# run record).
whole() {
  local what="$1" kept="${2:-}" left
  [ "$status" -eq 0 ] || fail "$what: status $status: $err"
  local peer="GNU tar's"
  [ "$kind" != 7z ] || peer="7-Zip's"
  [ "$(tree_manifest "$dest" links)" = "${expected[$kind]}" ] || fail "$what: the tree differs from $peer"
  left="$(cd "$dir" && ls -A | grep -vxF -e "$(basename "$dest")" -e "${kept:-$(basename "$dest")}")"
  [ -z "$left" ] || fail "$what: left beside the tree: $left"
  [ -n "${done_before:-}" ] || [ -z "$(ls -A "$XDG_STATE_HOME/kestrune/outputs" 2>/dev/null)" ] ||
    fail "$what: a run record is left"
}

# walk_flushes STEP: killed at fsync 1, 1 + STEP, ... then the same command
# each time, while the archive or its journal is left (a kill after the
# archive's removal leaves nothing to run again, and may leave the run record
# of a run that is done), until a run is not killed, which ends whole itself.
walk_flushes() {
  local n
  for ((n = 1; ; n += $1)); do
    fresh
    strace_fault fsync:signal=KILL:when=$n "${cmd[@]}"
    [ "$status" -eq 137 ] || break
    if [ -e "$archive" ] || [ -e "$archive.kestrune" ]; then
      run "${cmd[@]}"
    else
      status=0 done_before=1
    fi
    whole "$kind: in place, killed at fsync $n, then the same command"
    done_before=""
  done
  whole "$kind: in place, past its last flush ($n)"
}

# common_rows CUTS STEP: in place; killed at the second of the CUTS calls on
# the archive (a truncation of a plain tar or a 7z, a released head of a
# compressed tar), then the same command; killed at every STEP-th flush;
# kept, the archive byte for byte as it was.
common_rows() {
  fresh
  cmd=(x "$archive" -o "$dest" -y --keep-free 0)
  run "${cmd[@]}"
  whole "$kind: in place"

  fresh
  strace_fault -P "$archive" "$1:signal=KILL:when=2" "${cmd[@]}"
  [ "$status" -eq 137 ] || fail "$kind: not killed at the second cut: status $status: $err"
  run "${cmd[@]}"
  whole "$kind: killed at the second cut, then the same command"

  walk_flushes "$2"

  fresh
  run "${cmd[@]}" --keep-archive
  whole "$kind: kept" "$(basename "$archive")"
  cmp -s "$archive" "$work/fixtures/$(basename "$archive")" || fail "$kind: kept: the archive changed"
}

for kind in tar tar.gz tar.bz2 tar.xz tar.zst pax.tar.gz; do
  # Every flush of the issue's kinds, every third of the others.
  case "$kind" in
    tar | tar.gz) common_rows ftruncate,fallocate 1 ;;
    *) common_rows ftruncate,fallocate 3 ;;
  esac

  fresh
  strace_fault fsync:signal=KILL:when=12 "${cmd[@]}" --keep-archive
  [ "$status" -eq 137 ] && [ -f "$archive.kestrune" ] || fail "$kind: kept: not stopped: status $status: $err"
  run "${cmd[@]}" --keep-archive
  whole "$kind: kept, killed at fsync 12, then the same command" "$(basename "$archive")"
  cmp -s "$archive" "$work/fixtures/$(basename "$archive")" || fail "$kind: kept: the archive changed"

  fresh
  run_cmd bash -c '"$0" x - -o "$1" -y --keep-free 0 <"$2"' "$bin" "$dest" "$archive"
  whole "$kind: extract -" "$(basename "$archive")"

  fresh
  if [ "$kind" = tar ]; then
    strace_fault -P "$archive" ftruncate:signal=KILL:when=4 "${cmd[@]}"
    how="in place, killed at cut 4"
  else
    strace_fault fsync:signal=KILL:when=12 "${cmd[@]}" --keep-archive
    how="kept, killed at fsync 12"
  fi
  [ "$status" -eq 137 ] || fail "$kind: $how: not killed: status $status: $err"
  run restore "$archive" -o "$dest"
  [ "$status" -eq 0 ] || fail "$kind: $how, restore: status $status: $err"
  [ "$kind" = tar ] || cmp -s "$archive" "$work/fixtures/$(basename "$archive")" ||
    fail "$kind: $how: the restored archive is not the original"
  tar --warning=no-unknown-keyword -tf "$archive" >/dev/null || fail "$kind: $how: GNU tar cannot list the restored archive"
  gnu_tar "$archive" "$dest" || fail "$kind: $how: GNU tar cannot extract the restored archive"
  status=0
  whole "$kind: $how, restored, extracted by GNU tar" "$(basename "$archive")"
done

kind=7z
common_rows ftruncate 3
fresh
strace_fault -P "$archive" ftruncate:signal=KILL:when=2 "${cmd[@]}"
[ "$status" -eq 137 ] || fail "7z: not killed at the second cut: status $status: $err"
run restore "$archive" -o "$dest"
[ "$status" -eq 0 ] || fail "7z: killed at the second cut, restore: status $status: $err"
seven_zip "$archive" "$dest" || fail "7z: 7-Zip cannot extract the restored archive"
status=0
whole "7z: killed at the second cut, restored, extracted by 7-Zip" nu.7z

finish
