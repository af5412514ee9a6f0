#!/usr/bin/env bash
# pack --keep-source and a file rewritten in place while it is read, its
# size kept and its modification time put back (as some sync tools and
# editors do): the change time tells, so the pack never ends with status 0
# over an archive that holds neither the old bytes nor the new ones.
set -uo pipefail
source "$(dirname "$0")/common.bash"
need_tools strace unzip sha256sum

mkdir d
# Text of random bytes: deflate makes it smaller, so it is read once.
head -c 3000000 /dev/urandom | base64 | head -c 3145728 >d/big
head -c 3000000 /dev/urandom | base64 | head -c 3145728 >new
cp -p d/big ref
old_sum="$(sha256sum <d/big)"
new_sum="$(sha256sum <new)"
rewrite() { dd if=new of=d/big conv=notrunc status=none && touch -r ref d/big; }
for method in --store ""; do
  rm -f d.zip*
  cp -p ref d/big
  hold_at read 1 rewrite "$work/d/big" -- pack --keep-source $method d -o d.zip
  [ "$held" -eq 1 ] || fail "${method:-deflate}: the pack was not held at its first read of the file"
  [ "$(stat -c %Y.%y d/big)" = "$(stat -c %Y.%y ref)" ] || fail "${method:-deflate}: the time was not put back"
  if [ "$status" -eq 0 ]; then
    got="$(unzip -p d.zip big | sha256sum)"
    [ "$got" = "$new_sum" ] || [ "$got" = "$old_sum" ] ||
      fail "${method:-deflate}: status 0 over an archive that holds a mix of the old and the new bytes"
  else
    [ "$status" -eq 1 ] || fail "${method:-deflate}: status $status: $err"
    [[ "$err" == *"'big' changed while it was read (it was written to meanwhile)"* ]] || fail "${method:-deflate}: '$err'"
    [ ! -e d.zip ] && [ -z "$(ls d.zip.* 2>/dev/null)" ] || fail "${method:-deflate}: left $(ls d.zip*)"
  fi
done
finish
