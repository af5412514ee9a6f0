// Work split over oneTBB's threads, handed back so that every checker sees it.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace kestrune::inline base {

// The processors this process may run on: its affinity mask, which
// hardware_concurrency ignores (a run under taskset gets only its share).
// At least 1.
inline unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// tbb::parallel_for over [begin, end) in ranges of at least `grain`; what the
// ranges wrote is the caller's once it returns. oneTBB's own join already
// makes it so, but the library is not built with ThreadSanitizer, which then
// takes the caller's reads of what a worker wrote for races: each range ends
// with a release on one counter, and the caller acquires it.
template <class Body>
void parallel_ranges(size_t begin, size_t end, size_t grain, Body&& body) {
  std::atomic<size_t> finished{0};
  tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain), [&](const tbb::blocked_range<size_t>& range) {
    body(range);
    finished.fetch_add(1, std::memory_order_release);
  });
  (void)finished.load(std::memory_order_acquire);
}

}  // namespace kestrune::inline base
