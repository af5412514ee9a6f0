// Builders of xz files byte by byte, for the cases the xz tool never writes
// (odd block headers, LZMA2 data that resets its dictionary inside a block,
// sizes that lie), and small helpers shared by the xz suites.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/base/sha.hpp"

using namespace kestrune;

namespace xzfix {

inline std::string le(uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

inline uint32_t crc32(std::string_view s) {
  return lzma_crc32(reinterpret_cast<const uint8_t*>(s.data()), s.size(), 0);
}

inline std::string multibyte(uint64_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
  return out;
}

// Text that compresses a little, so that LZMA2 makes chunks of both kinds.
inline std::string sample(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    size_t len = 2 + rng() % 7;
    for (size_t i = 0; i < len; ++i) out += static_cast<char>('a' + rng() % 23);
    out += (rng() % 11 == 0) ? '\n' : ' ';
    if (rng() % 50 == 0) out += std::to_string(rng());
  }
  out.resize(size);
  return out;
}

// Raw LZMA2 data (chunks and end marker) of `data`.
inline std::string lzma2_raw(std::string_view data, uint32_t dict = 1u << 20) {
  lzma_options_lzma opts;
  lzma_lzma_preset(&opts, 6);
  opts.dict_size = dict;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out(data.size() + data.size() / 8 + 1024, '\0');
  size_t pos = 0;
  lzma_ret r = lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                      reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
  if (r != LZMA_OK) return {};
  out.resize(pos);
  return out;
}

// LZMA2 data whose parts each start with a dictionary reset: the parts are
// encoded apart and joined without their end markers.
inline std::string lzma2_with_resets(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    std::string raw = lzma2_raw(p);
    raw.pop_back();  // the end marker
    out += raw;
  }
  return out + '\0';
}

// One filter's flags: ID, size of properties, properties.
inline std::string filter(uint64_t id, std::string_view props) {
  return multibyte(id) + multibyte(props.size()) + std::string(props);
}
inline std::string lzma2_filter(uint8_t dict_byte = 16) { return filter(0x21, std::string(1, char(dict_byte))); }

struct HeaderFields {
  std::vector<std::string> filters = {lzma2_filter()};
  std::optional<uint64_t> compressed;
  std::optional<uint64_t> uncompressed;
  uint8_t extra_flags = 0;        // reserved bits to set
  std::string padding_byte = "";  // a non-zero byte put in the padding
  int count_override = -1;        // filter count field, when it must lie
};

inline std::string block_header(const HeaderFields& h) {
  std::string body;
  uint8_t flags = static_cast<uint8_t>((h.count_override >= 0 ? h.count_override : int(h.filters.size()) - 1) & 3);
  if (h.compressed) flags |= 0x40;
  if (h.uncompressed) flags |= 0x80;
  flags |= h.extra_flags;
  if (h.compressed) body += multibyte(*h.compressed);
  if (h.uncompressed) body += multibyte(*h.uncompressed);
  for (const std::string& f : h.filters) body += f;
  body += h.padding_byte;
  size_t size = 2 + body.size() + 4;
  size = (size + 3) & ~size_t{3};
  std::string out;
  out += static_cast<char>(size / 4 - 1);
  out += static_cast<char>(flags);
  out += body;
  out.resize(size - 4, '\0');
  return out + le(crc32(out), 4);
}

inline std::string check_of(uint8_t check_id, std::string_view data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  switch (check_id) {
    case 0:
      return {};
    case 1:
      return le(lzma_crc32(p, data.size(), 0), 4);
    case 4:
      return le(lzma_crc64(p, data.size(), 0), 8);
    case 10: {
      sha::Digest d = sha::digest(data);
      return std::string(d.begin(), d.end());
    }
    default:
      return std::string(check_id < 4 ? 4 : check_id < 7 ? 8 : check_id < 10 ? 16 : check_id < 13 ? 32 : 64, 'c');
  }
}

struct Block {
  std::string header;
  std::string data;  // compressed
  std::string check;
  uint64_t uncompressed = 0;
  std::optional<uint64_t> unpadded;  // what the index says, when it must lie
};

// A block of LZMA2 data for `plain`, its check made for the stream's kind.
inline Block lzma2_block(std::string_view plain, uint8_t check_id, std::string data = {}) {
  Block b;
  b.data = data.empty() ? lzma2_raw(plain) : std::move(data);
  b.header = block_header({});
  b.check = check_of(check_id, plain);
  b.uncompressed = plain.size();
  return b;
}

inline std::string stream_header(uint8_t check_id) {
  std::string flags = {'\0', static_cast<char>(check_id)};
  return std::string(
             "\xFD"
             "7zXZ\0",
             6) +
         flags + le(crc32(flags), 4);
}

inline std::string index_of(const std::vector<std::pair<uint64_t, uint64_t>>& records) {
  std::string idx = std::string(1, '\0') + multibyte(records.size());
  for (auto [unpadded, unc] : records) idx += multibyte(unpadded) + multibyte(unc);
  while (idx.size() % 4) idx += '\0';
  return idx + le(crc32(idx), 4);
}

inline std::string stream_footer(uint64_t index_size, uint8_t check_id) {
  std::string rest = le(index_size / 4 - 1, 4) + std::string{'\0', static_cast<char>(check_id)};
  return le(crc32(rest), 4) + rest + "YZ";
}

inline std::string xz_stream(const std::vector<Block>& blocks, uint8_t check_id) {
  std::string out = stream_header(check_id);
  std::vector<std::pair<uint64_t, uint64_t>> records;
  for (const Block& b : blocks) {
    out += b.header + b.data;
    while ((out.size() % 4) != 0) out += '\0';
    out += b.check;
    records.push_back({b.unpadded.value_or(b.header.size() + b.data.size() + b.check.size()), b.uncompressed});
  }
  std::string idx = index_of(records);
  out += idx;
  return out + stream_footer(idx.size(), check_id);
}

// Rewrites the CRC-32 stored at `crc_at` over [from, from + n).
inline void fix_crc(std::string& f, size_t from, size_t n, size_t crc_at) {
  f.replace(crc_at, 4, le(crc32(std::string_view(f).substr(from, n)), 4));
}

}  // namespace xzfix
