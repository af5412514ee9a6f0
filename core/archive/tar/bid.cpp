#include "core/archive/tar/bid.hpp"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "core/base/endian.hpp"

namespace kestrune::inline archive {

namespace {

bool starts_with(std::span<const uint8_t> b, size_t at, std::string_view magic) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

}  // namespace

bool tar::bid(std::span<const uint8_t> head) { return head.size() > 262 && starts_with(head, 257, "ustar"); }

bool gzip::bid(std::span<const uint8_t> head) { return starts_with(head, 0, "\x1f\x8b"); }

bool xz::bid(std::span<const uint8_t> head) {
  return starts_with(head, 0, std::string_view("\xfd\x37\x7a\x58\x5a\x00", 6));
}

bool bzip2::bid(std::span<const uint8_t> head) { return starts_with(head, 0, "BZh"); }

bool zstd::bid(std::span<const uint8_t> head) {
  if (head.size() < 4) return false;
  const uint32_t magic = le32(head.data());
  return magic == 0xFD2FB528 || (magic >= 0x184D2A50 && magic <= 0x184D2A5F);
}

}  // namespace kestrune::inline archive
