// CRC-32 as gzip and ZIP store it: the standard check value, and the same
// result as zlib however the bytes are split across calls.
#include "core/base/crc32.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string_view>
#include <vector>

using namespace kestrune;

namespace {

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

TEST(Crc32, GivesTheCheckValueAndZlibsResultOverAnySplit) {
  EXPECT_EQ(crc32_update(0, bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0, {}), 0u);
  EXPECT_EQ(crc32_update(0x12345678u, {}), 0x12345678u);

  std::mt19937 rng(7);
  std::vector<uint8_t> data(3 << 20);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  for (size_t size : {size_t{1}, size_t{15}, size_t{64}, size_t{4097}, data.size()}) {
    SCOPED_TRACE(size);
    std::span<const uint8_t> whole(data.data(), size);
    uint32_t expected = static_cast<uint32_t>(::crc32_z(0, whole.data(), whole.size()));
    EXPECT_EQ(crc32_update(0, whole), expected);
    size_t cut = size / 3;
    EXPECT_EQ(crc32_update(crc32_update(0, whole.first(cut)), whole.subspan(cut)), expected);
  }
}
