// The numbers of the ZIP format that its reader and its writer share: record
// signatures, compression methods, general-purpose flags, fixed sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::inline archive::zip {

inline constexpr uint32_t SIG_LOCAL = 0x04034b50;
inline constexpr uint32_t SIG_CENTRAL = 0x02014b50;
inline constexpr uint32_t SIG_END = 0x06054b50;
inline constexpr uint32_t SIG_ZIP64_END = 0x06064b50;
inline constexpr uint32_t SIG_ZIP64_LOCATOR = 0x07064b50;
inline constexpr uint32_t SIG_DESCRIPTOR = 0x08074b50;

inline constexpr uint16_t METHOD_STORED = 0;
inline constexpr uint16_t METHOD_DEFLATE = 8;
inline constexpr uint16_t METHOD_DEFLATE64 = 9;
inline constexpr uint16_t METHOD_BZIP2 = 12;
inline constexpr uint16_t METHOD_LZMA = 14;
inline constexpr uint16_t METHOD_ZSTD = 93;
inline constexpr uint16_t METHOD_XZ = 95;
inline constexpr uint16_t METHOD_AES = 99;

inline constexpr uint16_t FLAG_ENCRYPTED = 1 << 0;
inline constexpr uint16_t FLAG_LZMA_END_MARKER = 1 << 1;  // with method 14
inline constexpr uint16_t FLAG_DESCRIPTOR = 1 << 3;
inline constexpr uint16_t FLAG_STRONG_ENCRYPTION = 1 << 6;
inline constexpr uint16_t FLAG_UTF8 = 1 << 11;
inline constexpr uint16_t FLAG_ENCRYPTED_DIRECTORY = 1 << 13;

// The bytes of a local header before its name.
inline constexpr size_t LOCAL_HEADER = 30;

}  // namespace kestrune::inline archive::zip
