// Threads: the parallel loops run on threads of their own; the TSan build runs this suite.
#include "core/base/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace kestrune;

TEST(ParallelRanges, EveryItemOnceInRangesOfItsGrain) {
  struct Case {
    size_t begin, end, grain;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 1}, {5, 6, 1}, {0, 7, 3}, {3, 20000, 1}, {0, 1000, 64}}) {
    std::vector<int> seen(c.end, 0);
    std::mutex lock;
    std::vector<std::pair<size_t, size_t>> ranges;
    parallel_ranges(c.begin, c.end, c.grain, [&](const IndexRange& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) ++seen[i];
      std::lock_guard g(lock);
      ranges.emplace_back(r.begin(), r.end());
    });
    for (size_t i = 0; i < c.end; ++i) EXPECT_EQ(seen[i], i < c.begin ? 0 : 1) << i << " of " << c.end;
    for (auto [from, to] : ranges) {
      EXPECT_LT(from, to);
      // Only the last range may hold less than the grain.
      if (to != c.end) {
        EXPECT_GE(to - from, c.grain);
      }
    }
  }
}

TEST(ParallelRanges, AFaultReachesTheCallerOnceEveryRangeTakenEnded) {
  std::atomic<int> inside{0};
  std::atomic<int> after{0};
  auto run = [&] {
    parallel_ranges(0, 500, 1, [&](const IndexRange& r) {
      ++inside;
      if (r.begin() <= 100 && 100 < r.end()) {
        --inside;
        throw std::runtime_error("range 100");
      }
      std::this_thread::yield();
      --inside;
    });
    ++after;
  };
  EXPECT_THROW(run(), std::runtime_error);
  EXPECT_EQ(inside.load(), 0);
  EXPECT_EQ(after.load(), 0);
  // The pool goes on serving calls after one failed.
  std::atomic<size_t> sum{0};
  parallel_ranges(0, 100, 1, [&](const IndexRange& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) sum += i;
  });
  EXPECT_EQ(sum.load(), 4950u);
}

TEST(ParallelRanges, CallsFromInsideRangesEndWhenEveryThreadIsBusy) {
  const size_t outer = 4 * usable_cores();
  std::vector<size_t> sums(outer, 0);
  parallel_ranges(0, outer, 1, [&](const IndexRange& r) {
    for (size_t k = r.begin(); k != r.end(); ++k) {
      std::atomic<size_t> sum{0};
      parallel_ranges(0, 1000, 1, [&](const IndexRange& in) {
        for (size_t i = in.begin(); i != in.end(); ++i) sum += i;
      });
      sums[k] = sum;
    }
  });
  for (size_t k = 0; k < outer; ++k) EXPECT_EQ(sums[k], 499500u) << k;
}

TEST(ParallelRanges, TheWorkIsSharedWithOtherThreads) {
  if (usable_cores() < 2) GTEST_SKIP() << "one processor";
  // Every range waits until another thread than its own took a range: with
  // the caller alone this would never end.
  std::mutex lock;
  std::condition_variable changed;
  std::set<std::thread::id> threads;
  parallel_ranges(0, 64, 1, [&](const IndexRange&) {
    std::unique_lock g(lock);
    threads.insert(std::this_thread::get_id());
    changed.notify_all();
    changed.wait(g, [&] { return threads.size() > 1; });
  });
  EXPECT_GT(threads.size(), 1u);
}

TEST(ParallelRanges, CallersOnSeveralThreadsAtOnceEachGetTheirOwnItems) {
  // As a batch decoded ahead and the read-back of the one before share the
  // pool: plain writes, read once each call returns, and calls of every size.
  constexpr size_t CALLERS = 3, CALLS = 200;
  std::vector<std::thread> callers;
  std::vector<size_t> wrong(CALLERS, 0);
  for (size_t t = 0; t < CALLERS; ++t)
    callers.emplace_back([&, t] {
      for (size_t c = 0; c < CALLS; ++c) {
        const size_t n = 1 + (c * 37 + t * 11) % 300;
        std::vector<size_t> seen(n, 0);
        parallel_ranges(0, n, 1, [&](const IndexRange& r) {
          for (size_t i = r.begin(); i != r.end(); ++i) seen[i] += i + t;
        });
        for (size_t i = 0; i < n; ++i)
          if (seen[i] != i + t) ++wrong[t];
      }
    });
  for (std::thread& c : callers) c.join();
  for (size_t t = 0; t < CALLERS; ++t) EXPECT_EQ(wrong[t], 0u) << "caller " << t;
}
