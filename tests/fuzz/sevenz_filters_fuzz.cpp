// The BCJ2 and RISC-V decoders from untrusted bytes. The first byte chooses
// the filter (odd: BCJ2). RISC-V: a 4-byte start offset, then its input.
// BCJ2: a 4-byte output size, the lengths of the main, call and jump streams
// (2 bytes each), those streams, and the range coder's data as the rest.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "core/archive/sevenz/filters.hpp"

using namespace kestrune;

namespace {

codecs::Source view_source(std::string_view data) {
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](std::span<uint8_t> buf) -> Result<size_t> {
    size_t n = std::min(buf.size(), data.size() - *pos);
    std::memcpy(buf.data(), data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

uint32_t take(std::string_view& in, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes && !in.empty(); ++i) {
    v |= uint32_t{static_cast<uint8_t>(in[0])} << (8 * i);
    in.remove_prefix(1);
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::unique_ptr<codecs::Reader> r;
  if (data[0] & 1) {
    uint32_t out_size = take(in, 4) % (1u << 20);
    std::array<size_t, 3> lengths{};
    for (auto& n : lengths) n = take(in, 2);
    std::array<codecs::Source, 4> streams;
    for (size_t i = 0; i < 3; ++i) {
      size_t n = std::min(lengths[i], in.size());
      streams[i] = view_source(in.substr(0, n));
      in.remove_prefix(n);
    }
    streams[3] = view_source(in);
    r = sevenz::bcj2_reader(std::move(streams), out_size);
  } else {
    uint32_t start = take(in, 4);
    r = sevenz::riscv_reader(view_source(in), start);
  }
  // Odd-sized reads cross every boundary of the decoders' buffers.
  std::vector<uint8_t> buf(777);
  for (;;) {
    auto n = r->read(buf);
    if (!n || !*n) break;
  }
  return 0;
}
