/*
 * Extends a running CRC-32 through libdeflate; empty input returns `crc` itself, whatever its data
 * pointer.
 */
#include "core/base/crc32.hpp"

#include <libdeflate.h>

namespace kestrune::inline base {

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
  return bytes.empty() ? crc : libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace kestrune::inline base
