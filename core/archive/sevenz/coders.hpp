// Decoding one 7z block: its coders, bound into a tree as the header binds
// them, read as one stream of the block's data.
//
// Coders: copy, LZMA, LZMA2 (liblzma), PPMd (ppmd7.hpp), BZip2 (libbz2),
// Deflate (zlib), Zstandard, Brotli and LZ4 (their libraries), AES-256 with
// its SHA-256 key derivation (OpenSSL), and the filters BCJ (x86), PowerPC,
// IA-64, ARM, ARM Thumb, SPARC, ARM64 (liblzma), RISC-V and BCJ2
// (sevenz/filters.hpp) and Delta.
//
// `sevenz::decode_block` binds a block's coders into a tree of pull readers
// from its one unbound output down to the pack streams; every output is used
// once, the tree's size is bounded, and each coder's output is held to its
// declared size. liblzma decodes LZMA, LZMA2 and the BCJ/Delta filters, fused
// into one raw chain over an LZMA stage, otherwise over the input wrapped as
// stored LZMA2 chunks; a dictionary is never larger than the output it makes,
// and more memory than `BlockOptions::memory_limit` is a MemoryLimit header
// error. BZip2, Zstandard, LZ4 and Brotli read streams back to back (a Brotli
// stream behind the 16-byte skippable frame 7-Zip ZS puts in front of each one
// is read past that frame); AES-256 derives its key with our SHA-256 loop (at
// most 2^24 rounds). PPMd (variant H with 7z's range coder, its model's memory
// mapped lazily so a forged size costs only what the data fills), BCJ2 (four
// streams) and RISC-V are our own, in `ppmd7.*` and
// `core/archive/sevenz/filters.*`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/codec/codecs.hpp"
#include "core/archive/sevenz/header.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::sevenz {

// The name 7-Zip gives a method ("LZMA2", "LZMA", "PPMD", "BZip2", "Deflate",
// "Deflate64", "Copy", "BCJ", "BCJ2", "PPC", "IA64", "ARM", "ARMT", "SPARC",
// "ARM64", "RISCV", "Delta", "7zAES", "ZSTD", "BROTLI", "LZ4", ...), or none.
std::optional<std::string_view> method_name(std::span<const uint8_t> id);
// Whether this build decodes the coder.
bool decodes(std::span<const uint8_t> id);
bool is_aes(std::span<const uint8_t> id);
bool is_lzma2(std::span<const uint8_t> id);
bool is_lzma(std::span<const uint8_t> id);
bool is_bcj2(std::span<const uint8_t> id);
bool is_bzip2(std::span<const uint8_t> id);
// Zstandard, Brotli or LZ4: their data carries no check this reader trusts.
bool is_zs(std::span<const uint8_t> id);
// delta, ARM64, RISC-V and the six BCJ filters (not BCJ2).
bool is_simple_filter(std::span<const uint8_t> id);

// The 7zAES coder's id.
inline constexpr std::array<uint8_t, 4> AES_ID = {0x06, 0xF1, 0x07, 0x01};
// The 7zAES key: SHA-256 over 2^power rounds of the salt, the password in
// UTF-16LE and the round's number (64-bit little-endian); a power of 0x3F
// takes the salt and password themselves, cut or padded to 32 bytes.
std::array<uint8_t, 32> aes_key(std::span<const uint8_t> salt, uint32_t power, std::string_view password);

struct BlockOptions {
  std::optional<std::string> password;  // as given; the key is derived from its UTF-16LE form
  uint32_t threads = 1;                 // LZMA2 decoder threads
  // The most memory a coder may ask for (dictionary, PPMd model); more is a
  // MemoryLimit HeaderError naming both figures in KiB.
  uint64_t memory_limit = uint64_t{1} << 30;
};

// The block's data over its pack streams (`packed[i]` feeds the coder input
// `folder.packed[i]`), bounded by the declared size: an end before it is an
// unexpected-end I/O error "decoded data shorter than declared size", a byte
// beyond it an invalid-data I/O error "decoded data exceeds declared size".
// An AES coder without a password is PasswordNeeded; a coder this build does
// not decode is an Unsupported HeaderError. A dictionary is never larger than
// the coder's declared output, whatever its properties say.
Result<std::unique_ptr<codecs::Reader>> decode_block(const Folder& folder, std::vector<codecs::Source> packed,
                                                     const BlockOptions& options);
// A coder's output held to its declared size, with the errors above.
std::unique_ptr<codecs::Reader> bounded(std::unique_ptr<codecs::Reader> inner, uint64_t size);

}  // namespace kestrune::inline archive::sevenz
