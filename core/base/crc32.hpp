// CRC-32 as ZIP, gzip and zlib compute it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrune::inline base {

// `crc` is 0 at the start, or what the bytes before gave.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);

}  // namespace kestrune::inline base
