// The RAR header walk over untrusted bytes: one volume, walked whole and with
// its readable end at half its length, as a set cut short would be. No
// password is given, so a forged key derivation count cannot decide the
// run's time.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/archive/rar/rar5.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("rar5-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  auto s = storage::from_open_file(fd, {"fuzz.rar"}, 1, {}, false, std::nullopt);
  ::close(fd);
  if (!s) return 0;
  auto reader = storage::new_reader(**s);
  for (uint64_t readable : {uint64_t{size}, uint64_t{size / 2}}) {
    rar::RarHeaders state;
    (void)rar::parse_headers(reader, 0, 0, size, readable, std::nullopt, state);
  }
  return 0;
}
