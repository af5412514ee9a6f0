// PPMd streams from untrusted bytes: the first byte picks the order, the
// second the memory (2 KiB shifted left up to 11 times, so the model fills
// and starts again), the next two the decoded size (16-bit little-endian);
// the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/archive/codec/ppmd7.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  ppmd7::Props props{2u + data[0] % 63u, (1u << 11) << (data[1] % 12)};
  uint64_t decoded = data[2] | static_cast<uint64_t>(data[3]) << 8;
  const uint8_t* in = data + 4;
  size_t left = size - 4;
  codecs::Source source = [&](std::span<uint8_t> buf) -> Result<size_t> {
    size_t n = std::min({buf.size(), left, size_t{333}});
    std::memcpy(buf.data(), in, n);
    in += n;
    left -= n;
    return n;
  };
  auto r = ppmd7::reader(props, source, decoded);
  std::vector<uint8_t> out(65536);
  for (;;) {
    auto got = r->read(out);
    if (!got || *got == 0) break;
  }
  return 0;
}
