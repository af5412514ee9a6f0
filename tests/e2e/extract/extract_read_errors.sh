#!/usr/bin/env bash
# A read of a compressed tar that the disk fails (EIO, injected by strace at
# each read that opening makes) is a reading failure, not damage: status 1
# with the system's words, never the damaged status 4, and nothing changed.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace

mkdir src
head -c 2000000 /dev/urandom >src/a.bin
echo "small" >src/b.txt
tar -czf a.tar.gz src
tar --zstd -cf a.tar.zst src
tar -cjf a.tar.bz2 src

for f in a.tar.gz a.tar.zst a.tar.bz2; do
  before="$(sha256sum <"$f")"
  # Every read that opening makes, as `list` shows them: all on one thread,
  # so strace's count of calls is the same in every run.
  strace_count -P "$f" pread64 list "$f"
  reads="$calls"
  [ "$reads" -ge 2 ] || fail "$f: only $reads reads seen"
  # A one-frame tar.zst is refused in place from its layout, with fewer reads
  # than the listing: extract is failed at those it makes. (Counted on a copy
  # put back after, as the others extract.)
  cp "$f" "$f.orig"
  strace_count -P "$f" pread64 extract "$f" --yes
  extract_reads="$calls"
  rm -rf a src "$f".kestrune* && mv "$f.orig" "$f"
  [ "$extract_reads" -lt "$reads" ] || extract_reads="$reads"
  for n in $(seq 1 "$reads"); do
    for cmd in list extract; do
      [ "$cmd" = extract ] && [ "$n" -gt "$extract_reads" ] && continue
      args=("$cmd" "$f")
      [ "$cmd" = extract ] && args+=(--yes)
      strace_fault -P "$f" "pread64:error=EIO:when=$n" "${args[@]}"
      err="$(grep -v '^strace: ' "$work/err")"
      [ "$status" -eq 1 ] || fail "$f, read $n failing, $cmd: status $status: $err"
      [[ "$err" == *"Input/output error"* ]] || fail "$f, read $n failing, $cmd: $err"
      [[ "$err" != *"damaged"* ]] || fail "$f, read $n failing, $cmd: called damage: $err"
    done
    [ ! -e a ] && [ ! -e src.tar ] || fail "$f, read $n failing: something was extracted"
    ls "$f".kestrune* >/dev/null 2>&1 && fail "$f, read $n failing: progress files left"
    [ "$before" = "$(sha256sum <"$f")" ] || fail "$f, read $n failing: the archive changed"
  done
done

finish
