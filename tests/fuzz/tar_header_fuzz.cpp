// Tar headers from untrusted bytes: ustar, GNU long names, pax records, old
// headers. The parser is fed block runs the way the readers feed it, and
// each state it answers is followed while the bytes last.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/archive/tar/tar.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // Each run of blocks ends with a header block; the first byte says how many
  // blocks of records stand before it, so long names and pax are reached.
  size_t pos = 0;
  uint64_t position = 0;
  tar::State state = tar::Boundary{};
  while (pos < all.size()) {
    size_t blocks = 1 + static_cast<uint8_t>(all[pos]) % 4;
    ++pos;
    size_t len = std::min(blocks * 512, all.size() - pos);
    if (len < 512) break;
    len -= len % 512;
    position += len;
    auto entry = tar::parse_header(position, state, all.substr(pos, len));
    if (!entry) break;
    pos += len;
  }
  return 0;
}
