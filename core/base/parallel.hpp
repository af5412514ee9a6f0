// Work split over a pool of threads kept for the process, which wait for work
// on a condition: oneTBB's threads spun on sched_yield between the batches.
#pragma once

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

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

// The items [begin, end) that one call of a body gets.
class IndexRange {
 public:
  IndexRange(size_t begin, size_t end) : begin_(begin), end_(end) {}
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }

 private:
  size_t begin_;
  size_t end_;
};

namespace detail {

// One call's ranges, handed out under the pool's lock to whichever thread asks
// first; the caller takes them too, so that a call made from inside a range
// ends even when every pool thread is busy.
struct RangeJob {
  size_t next = 0;
  size_t end = 0;
  size_t grain = 1;    // the least a range holds: its grain, or an eighth of a thread's share
  size_t share = 1;    // the threads that may take ranges at once
  size_t running = 0;  // ranges taken and not yet done
  void (*call)(void*, size_t, size_t) = nullptr;
  void* body = nullptr;
  std::exception_ptr error;
  std::condition_variable done;

  // The next range: half of what is left for each thread, so that the last
  // ranges are small enough to even out the ends and the first are few.
  bool take(size_t& from, size_t& to) {
    if (next >= end) return false;
    const size_t left = end - next;
    const size_t n = std::min(left, std::max(grain, left / (2 * share)));
    from = next;
    to = next += n;
    ++running;
    return true;
  }
};

class RangePool {
 public:
  static RangePool& shared() {
    static RangePool pool;
    return pool;
  }

  RangePool(const RangePool&) = delete;
  RangePool& operator=(const RangePool&) = delete;
  ~RangePool() {
    {
      std::lock_guard g(lock_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void run(RangeJob& job) {
    std::unique_lock g(lock_);
    const size_t want = std::max<size_t>(usable_cores(), 1) - 1;
    // A thread the system refuses leaves its share to the others and the caller.
    try {
      while (threads_.size() < want) threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
    }
    job.share = threads_.size() + 1;
    job.grain = std::max(job.grain, (job.end - job.next) / (8 * job.share));
    jobs_.push_back(&job);
    wake_.notify_all();
    size_t from = 0, to = 0;
    while (job.take(from, to)) call(g, job, from, to);
    std::erase(jobs_, &job);
    job.done.wait(g, [&] { return job.running == 0; });
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  RangePool() = default;

  // Runs one range without the lock; a fault stops the ranges not yet taken,
  // and the first one reaches the caller.
  static void call(std::unique_lock<std::mutex>& g, RangeJob& job, size_t from, size_t to) {
    g.unlock();
    std::exception_ptr fault;
    try {
      job.call(job.body, from, to);
    } catch (...) {
      fault = std::current_exception();
    }
    g.lock();
    if (fault) {
      if (!job.error) job.error = fault;
      job.next = job.end;
    }
    --job.running;
  }

  void serve() {
    std::unique_lock g(lock_);
    for (;;) {
      wake_.wait(g, [&] { return quit_ || !jobs_.empty(); });
      if (quit_) return;
      RangeJob& job = *jobs_.front();
      size_t from = 0, to = 0;
      if (!job.take(from, to)) {
        jobs_.pop_front();
        continue;
      }
      call(g, job, from, to);
      // Told under the lock: the caller's job ends as soon as it sees this.
      if (job.running == 0 && job.next >= job.end) job.done.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<RangeJob*> jobs_;  // the calls with ranges left to hand out
  std::vector<std::thread> threads_;
  bool quit_ = false;
};

}  // namespace detail

// `body` over [begin, end) in ranges of at least `grain` items, on the pool's
// threads and the caller's; what the ranges wrote is the caller's once it
// returns (the pool's lock orders it), and the first exception a range threw
// is thrown here once every range taken has ended.
template <class Body>
void parallel_ranges(size_t begin, size_t end, size_t grain, Body&& body) {
  if (begin >= end) return;
  using B = std::remove_reference_t<Body>;
  detail::RangeJob job;
  job.next = begin;
  job.end = end;
  job.grain = std::max<size_t>(grain, 1);
  job.body = const_cast<void*>(static_cast<const void*>(std::addressof(body)));
  job.call = [](void* b, size_t from, size_t to) { (*static_cast<B*>(b))(IndexRange(from, to)); };
  detail::RangePool::shared().run(job);
}

}  // namespace kestrune::inline base
