// Decoding ahead's pool: as many workers as the processors the process may
// run on, within the limit and the budget.
#include "core/archive/ahead.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <vector>

using namespace kestrune;

namespace {

// Narrows the calling thread to its first `n` allowed processors while it
// lives; false when it has fewer.
class Narrowed {
 public:
  explicit Narrowed(int n) {
    CPU_ZERO(&old_);
    if (sched_getaffinity(0, sizeof old_, &old_) != 0 || CPU_COUNT(&old_) < n) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    ok_ = sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~Narrowed() {
    if (ok_) sched_setaffinity(0, sizeof old_, &old_);
  }
  bool ok() const { return ok_; }

 private:
  cpu_set_t old_;
  bool ok_ = false;
};

unsigned workers_started(ahead::Limits limits, uint64_t estimate) {
  ahead::Scheduler s("ahead test", limits);
  EXPECT_TRUE(s.schedule(0, estimate, [](ahead::JobSlot&, const ahead::Cancel&) {
    return ahead::JobSlot::State::Succeeded;
  }));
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
