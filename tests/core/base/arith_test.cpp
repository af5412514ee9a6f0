// Saturating sums and products of sizes at the edges of 64 bits.
#include "core/base/arith.hpp"

#include <gtest/gtest.h>

using namespace kestrune;

namespace {

struct Case {
  uint64_t a, b, sum, product;
};

TEST(Arith, SumsAndProductsStopAtTheTop) {
  // The pairs sit on both sides of the limit: 2^32 times 2^32 is 2^64, one past the top, so it
  // stops at UINT64_MAX, while 2^32 times 2^32 - 1 is 2^64 - 2^32 and must come back exact.
  const Case cases[] = {
      {0, 0, 0, 0},
      {3, 4, 7, 12},
      {UINT64_MAX, 0, UINT64_MAX, 0},
      {0, UINT64_MAX, UINT64_MAX, 0},
      {UINT64_MAX - 1, 1, UINT64_MAX, UINT64_MAX - 1},
      {UINT64_MAX, 1, UINT64_MAX, UINT64_MAX},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX},
      {uint64_t{1} << 32, uint64_t{1} << 32, uint64_t{1} << 33, UINT64_MAX},
      {uint64_t{1} << 32, (uint64_t{1} << 32) - 1, (uint64_t{1} << 33) - 1, UINT64_MAX - (uint64_t{1} << 32) + 1},
      {uint64_t{1} << 63, 2, (uint64_t{1} << 63) + 2, UINT64_MAX},
      {(uint64_t{1} << 63) - 1, 2, (uint64_t{1} << 63) + 1, UINT64_MAX - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
    EXPECT_EQ(add_sat(c.a, c.b), c.sum);
    // The operands are swapped as well, so each row holds for both orders.
    EXPECT_EQ(add_sat(c.b, c.a), c.sum);
    EXPECT_EQ(mul_sat(c.a, c.b), c.product);
    EXPECT_EQ(mul_sat(c.b, c.a), c.product);
  }
}

}  // namespace
