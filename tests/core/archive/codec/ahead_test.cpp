// Decoding ahead's pool: as many workers as the processors the process may
// run on, within the limit and the budget.
#include "core/archive/codec/ahead.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/affinity.hpp"

using namespace kestrune;

namespace {

using testing_support::Narrowed;

unsigned workers_started(ahead::Limits limits, uint64_t estimate) {
  ahead::Scheduler s("ahead test", limits);
  EXPECT_TRUE(
      s.schedule(0, estimate, [](ahead::JobSlot&, const ahead::Cancel&) { return ahead::JobSlot::State::Succeeded; }));
  return s.stats().workers;
}

}  // namespace

TEST(Ahead, PoolFollowsTheAffinityMaskNotTheMachine) {
  Narrowed two(2);
  if (!two.ok()) GTEST_SKIP() << "fewer than 2 processors allowed";
  EXPECT_EQ(usable_cores(), 2u);
  // A limit far above the mask and a budget with room for many jobs.
  EXPECT_EQ(workers_started({ahead::MEMORY, ahead::MAX_QUEUED, 64}, 1 << 20), 2u);
}

TEST(Ahead, PoolIsBoundedByLimitAndBudget) {
  struct Case {
    ahead::Limits limits;
    uint64_t estimate;
    unsigned most;
  } cases[] = {
      {{ahead::MEMORY, ahead::MAX_QUEUED, 1}, 1 << 20, 1},
      {{64 << 20, ahead::MAX_QUEUED, 64}, 32 << 20, 2},
      {{64 << 20, ahead::MAX_QUEUED, 64}, 64 << 20, 1},
  };
  for (const Case& c : cases) {
    unsigned n = workers_started(c.limits, c.estimate);
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, std::min(c.most, usable_cores())) << c.estimate;
  }
}
