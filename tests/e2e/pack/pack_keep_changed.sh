#!/usr/bin/env bash
# pack --keep-source and a file rewritten in place while it is read, its
# size kept and its modification time put back (as some sync tools and
# editors do): the change time tells, so the pack never ends with status 0
# over an archive that holds neither the old bytes nor the new ones.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace unzip sha256sum

mkdir d
# Text of random bytes: deflate makes it smaller, so it is read once. 3 MiB
# is compressed by a worker in memory, 6 MiB in pieces by the writer's pool.
for size in 3145728 6291456; do
  head -c "$size" /dev/urandom | base64 | head -c "$size" >d/big
  head -c "$size" /dev/urandom | base64 | head -c "$size" >new
  cp -p d/big ref
  old_sum="$(sha256sum <d/big)"
  new_sum="$(sha256sum <new)"
  rewrite() { dd if=new of=d/big conv=notrunc status=none && touch -r ref d/big; }
  for method in --store ""; do
    what="$size ${method:-deflate}"
    rm -f d.zip*
    cp -p ref d/big
    hold_at read 1 rewrite "$work/d/big" -- pack --keep-source $method d -o d.zip
    [ "$held" -eq 1 ] || fail "$what: the pack was not held at its first read of the file"
    [ "$(stat -c %Y.%y d/big)" = "$(stat -c %Y.%y ref)" ] || fail "$what: the time was not put back"
    if [ "$status" -eq 0 ]; then
      got="$(unzip -p d.zip big | sha256sum)"
      [ "$got" = "$new_sum" ] || [ "$got" = "$old_sum" ] ||
        fail "$what: status 0 over an archive that holds a mix of the old and the new bytes"
    else
      [ "$status" -eq 1 ] || fail "$what: status $status: $err"
      [[ "$err" == *"'big' changed while it was read (it was written to meanwhile)"* ]] || fail "$what: '$err'"
      [ ! -e d.zip ] && [ -z "$(ls d.zip.* 2>/dev/null)" ] || fail "$what: left $(ls d.zip*)"
    fi
  done
done
finish
