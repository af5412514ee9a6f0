// The xz container from untrusted bytes: stream header and footer, index,
// block headers and filter chains, read from the end backwards as opening
// does, then the blocks decoded as far as the bytes go.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/archive/filter/xz_index.hpp"
#include "core/archive/io/storage.hpp"

using namespace kestrune;

namespace {

// One file per process on tmpfs, rewritten for each input.
const std::string& scratch() {
  static const std::string path = [] {
    std::string p = "/dev/shm/kestrune-fuzz-xz-" + std::to_string(::getpid()) + ".xz";
    std::atexit([] { ::unlink(scratch().c_str()); });
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(scratch().c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  auto storage = storage::open(scratch(), false);
  if (!storage) return 0;
  (void)xz_index::scan_structure(*storage, nullptr);
  return 0;
}
