#include "core/archive/rar/bid.hpp"

#include <cstring>
#include <string_view>

#include "core/base/crc32.hpp"
#include "core/base/endian.hpp"

namespace kestrune::inline archive::rar {

namespace {

bool starts_with(std::span<const uint8_t> b, size_t at, std::string_view magic) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

}  // namespace

bool bid(std::span<const uint8_t> head) { return starts_with(head, 0, "Rar!\x1a\x07"); }

bool old_format_head(std::span<const uint8_t> head) { return starts_with(head, 0, "RE~^"); }

// RAR 4's main header: type 0x73, its CRC's low 16 bits over the header from
// its type on, which the oldest versions compute over part of it when it
// holds a comment. RAR 5's: a CRC-32 over a vint size and that many bytes,
// type 1.
bool marker_at(std::span<const uint8_t> b, size_t p) {
  if (!starts_with(b, p, "Rar!\x1a\x07")) return false;
  if (starts_with(b, p + 6, std::string_view("\x00", 1))) {
    if (b.size() < p + 14 || b[p + 9] != 0x73) return false;
    const uint16_t flags = le16(b.data() + p + 10), size = le16(b.data() + p + 12);
    if (size < 13 || b.size() < p + 7 + size) return false;
    return (flags & 0x0002) || (crc32_update(0, b.subspan(p + 9, size - 2)) & 0xFFFF) == le16(b.data() + p + 7);
  }
  if (!starts_with(b, p + 6, std::string_view("\x01\x00", 2))) return false;
  const size_t at = p + 12;
  uint64_t size = 0;
  size_t n = 0;
  for (; n < 3 && at + n < b.size(); ++n) {
    size |= uint64_t{static_cast<uint8_t>(b[at + n] & 0x7F)} << (7 * n);
    if (!(b[at + n] & 0x80)) break;
  }
  if (n == 3 || at + n >= b.size() || size == 0 || b.size() < at + n + 1 + size) return false;
  return b[at + n + 1] == 1 && crc32_update(0, b.subspan(at, n + 1 + size)) == le32(b.data() + p + 8);
}

}  // namespace kestrune::inline archive::rar
