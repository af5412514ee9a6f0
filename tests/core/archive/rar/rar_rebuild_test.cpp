#include "core/archive/rar/rebuild.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

namespace rar = kestrune::archive::rar;

// A main header from its size field: an extra area holding one locator
// record whose quick-open flag is set. Its record size is written in the
// fewest bytes, or padded to four as a vint may be; both lengths hold.
TEST(ClearRar5Locator, ClearsTheQuickOpenFlagWhateverTheVintLength) {
  struct Row {
    const char* what;
    std::vector<uint8_t> header;
    size_t flag_at;
  };
  const std::vector<Row> rows{
      {"shortest", {0x08, 0x01, 0x01, 0x04, 0x00, 0x03, 0x01, 0x01, 0x05}, 7},
      {"padded", {0x0B, 0x01, 0x01, 0x07, 0x00, 0x83, 0x80, 0x80, 0x00, 0x01, 0x01, 0x05}, 10},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> h = row.header;
    auto changed = rar::clear_rar5_locator(h, 1);
    ASSERT_TRUE(changed) << row.what << ": " << display(changed.error());
    EXPECT_TRUE(*changed) << row.what;
    std::vector<uint8_t> want = row.header;
    want[row.flag_at] = 0;
    EXPECT_EQ(h, want) << row.what;
  }
}

}  // namespace
