// The shared codec wrappers refuse what would make them allocate more than
// they ever decode with, before allocating it.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/archive/archive_errors.hpp"
#include "core/archive/codec/codecs.hpp"
#include "core/base/errors.hpp"
#include "support/streams.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

// Raw LZMA1 properties: lc=3 lp=0 pb=2, then the dictionary size.
std::vector<uint8_t> lzma1_props(uint32_t dict) {
  std::vector<uint8_t> p{0x5D, 0, 0, 0, 0};
  std::memcpy(p.data() + 1, &dict, 4);
  return p;
}

// A small xz stream whose LZMA2 dictionary property byte is `dict_byte`, its
// block header CRC made to match.
std::string xz_with_dictionary_byte(uint8_t dict_byte) {
  std::string plain(1000, 'k');
  std::string out(2000, '\0');
  size_t pos = 0;
  lzma_ret rc = lzma_easy_buffer_encode(0, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const uint8_t*>(plain.data()),
                                        plain.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
  EXPECT_EQ(rc, LZMA_OK);
  out.resize(pos);
  // The block header follows the 12-byte stream header: size byte, flags,
  // the sizes the flags announce, then filter id 0x21, property size 1 and
  // the dictionary byte.
  const size_t header = 12, header_size = (static_cast<uint8_t>(out[header]) + 1) * 4;
  const uint8_t flags = static_cast<uint8_t>(out[header + 1]);
  size_t at = header + 2;
  for (uint8_t present : {uint8_t{0x40}, uint8_t{0x80}})
    if (flags & present)
      while (static_cast<uint8_t>(out[at++]) & 0x80) {
      }
  EXPECT_EQ(static_cast<uint8_t>(out[at]), 0x21);
  out[at + 2] = static_cast<char>(dict_byte);
  uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + header), header_size - 4);
  std::memcpy(out.data() + header + header_size - 4, &crc, 4);
  return out;
}

TEST(Codecs, Lzma1DictionaryBeyondTheLimitIsUnsupported) {
  struct Case {
    uint32_t dict;
    bool refused;
  } cases[] = {{1u << 16, false}, {0x40000000u, false}, {0x40000001u, true}, {0xFFFFFFFFu, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dict);
    auto d = codecs::lzma1(lzma1_props(c.dict));
    if (!c.refused) {
      EXPECT_TRUE(d.has_value()) << display(d.error());
      continue;
    }
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(holds<Unsupported>(d.error()));
    EXPECT_EQ(display(d.error()), "the LZMA data names a dictionary beyond 1 GiB, which is not supported");
  }
}

TEST(Codecs, XzStreamNeedingMoreThanTheLimitIsUnsupported) {
  // 0x26 names 2 GiB; 0x0C (64 KiB) decodes as written.
  auto d = codecs::xz();
  ASSERT_TRUE(d.has_value());
  auto big = testing_support::decode_buffer(**d, xz_with_dictionary_byte(0x26));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(holds<Unsupported>(big.error()));
  EXPECT_EQ(display(big.error()), "the xz data names a dictionary beyond 1 GiB, which is not supported");

  auto fresh = codecs::xz();
  ASSERT_TRUE(fresh.has_value());
  auto small = testing_support::decode_buffer(**fresh, xz_with_dictionary_byte(0x0C));
  ASSERT_TRUE(small.has_value()) << display(small.error());
  EXPECT_EQ(small->data, std::string(1000, 'k'));
}

// A zstd frame header naming a window of 2^(10 + exponent) bytes, then one
// empty raw last block.
std::string zstd_frame_with_window(uint8_t exponent) {
  return std::string("\x28\xB5\x2F\xFD\x00", 5) + static_cast<char>(exponent << 3) + std::string("\x01\x00\x00", 3);
}

TEST(Codecs, ZstdWindowBeyondTheLimitIsUnsupported) {
  struct Case {
    std::optional<int> limit;
    uint8_t exponent;
    std::string refusal;  // empty: decodes
  } cases[] = {
      {std::nullopt, 17, ""},  // a window of 2^27 bytes (128 MiB): within the library's own limit
      {std::nullopt, 20,
       "a zstd frame needs a window beyond the 134.2 MB limit, so it cannot be decoded here. Recompress it without "
       "--long, or extract it with another program"},
      {20, 11,
       "a zstd frame needs a window beyond the 1.0 MB limit, so it cannot be decoded here. Recompress it "
       "without --long, or extract it with another program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.exponent});
    auto d = codecs::zstd(c.limit);
    ASSERT_TRUE(d.has_value());
    auto r = testing_support::decode_buffer(**d, zstd_frame_with_window(c.exponent));
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << display(r.error());
      EXPECT_TRUE(r->finished);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(holds<Unsupported>(r.error()));
    EXPECT_FALSE(holds<DamagedData>(r.error()));
    EXPECT_EQ(display(r.error()), c.refusal);
  }
}

// One gzip member: its data, and the end after its trailer.
TEST(Codecs, GzipMemberChecksItsTrailer) {
  std::string plain(5000, 'g');
  std::string out = testing_support::zlib_deflated(plain, 6, 31);

  auto d = codecs::gzip_member();
  ASSERT_TRUE(d.has_value());
  auto r = testing_support::decode_buffer(**d, out + "next");
  ASSERT_TRUE(r.has_value()) << display(r.error());
  EXPECT_TRUE(r->finished);
  EXPECT_EQ(r->data, plain);
  EXPECT_EQ(r->consumed, out.size());

  out[out.size() - 6] ^= 1;  // the CRC-32
  auto bad = codecs::gzip_member();
  ASSERT_TRUE(bad.has_value());
  auto broken = testing_support::decode_buffer(**bad, out);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(holds<DamagedData>(broken.error()));
}

}  // namespace
