/*
 * Recognises the 7z signature by content: a bare match on its six bytes, or a whole 32-byte
 * signature header whose CRC and next-header range must hold as well.
 */
#include "core/archive/sevenz/bid.hpp"

#include <algorithm>
#include <iterator>

#include "core/base/crc32.hpp"
#include "core/base/endian.hpp"

namespace kestrune::inline archive::sevenz {

namespace {

constexpr uint8_t SIGNATURE[] = {0x37, 0x7a, 0xbc, 0xaf, 0x27, 0x1c};

bool signature_at(std::span<const uint8_t> b, size_t at) {
  return b.size() >= at + std::size(SIGNATURE) &&
         std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), b.begin() + at);
}

}  // namespace

bool bid(std::span<const uint8_t> head) { return signature_at(head, 0); }

bool signature_header_at(std::span<const uint8_t> b, size_t p, uint64_t length) {
  if (b.size() < p + 32 || !signature_at(b, p) || b[p + 6] != 0) return false;
  if (crc32_update(0, b.subspan(p + 12, 20)) != le32(b.data() + p + 8)) return false;
  const uint64_t next = le32(b.data() + p + 12) | uint64_t{le32(b.data() + p + 16)} << 32;
  const uint64_t size = le32(b.data() + p + 20) | uint64_t{le32(b.data() + p + 24)} << 32;
  // Compares by subtraction because next + size could wrap 64 bits. This needs length to be at
  // least p + 32, which holds when b is part of that file.
  const uint64_t room = length - p - 32;
  return next <= room && size <= room - next;
}

}  // namespace kestrune::inline archive::sevenz
