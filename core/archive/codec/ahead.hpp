// Decoding ahead: what the readers of streams made of independent blocks (xz
// blocks, bzip2 blocks, zstd frames) share to decode the blocks after the
// current one on a few worker threads while the walk delivers it.
//
// The walk's thread schedules jobs in stream order. A worker decodes one whole
// block into the job's slot and verifies it; the walk copies from the slots in
// order and decodes a block itself when its job did not succeed, so that the
// failure is told in the walk's own words.
//
// Memory is reserved from one budget per walk: a job reserves what it may
// take when it is scheduled and gives it back once the walk and the worker are
// both done with it, and the walk can reserve a share for its own decoding.
// So the budget bounds everything in flight at once: jobs queued, being
// decoded or being delivered, jobs the walk dropped that a worker still
// finishes, and the walk's own decoding.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/base/parallel.hpp"

namespace kestrune::inline archive::ahead {

inline constexpr uint64_t MEMORY = 0xC000000;  // 192 MiB for everything in flight
inline constexpr size_t MAX_QUEUED = 9;
// Every core this process may run on.
inline const unsigned MAX_WORKERS = usable_cores();

struct Limits {
  uint64_t memory = MEMORY;
  size_t queued = MAX_QUEUED;
  unsigned workers = MAX_WORKERS;
};

// What decoding ahead did, for the tests and the bench.
struct Stats {
  unsigned workers = 0;      // threads started
  size_t most_queued = 0;    // most jobs in flight at once
  uint64_t scheduled = 0;    // jobs handed to the workers
  uint64_t taken = 0;        // blocks the walk delivered from a job
  uint64_t most_memory = 0;  // most memory reserved at once, the walk's share included
};

// Bytes in pages mapped for this buffer alone, whichever thread fills them,
// instead of in an allocator's arena; pages never written take no memory.
// When it goes, its mapping is kept for the next buffer of its length (a few
// are, each with at most 2 MiB still in memory) and the oldest kept goes back
// to the system.
class Pages {
 public:
  Pages() = default;
  explicit Pages(size_t capacity);  // std::bad_alloc when no pages can be mapped
  ~Pages();
  Pages(Pages&& o) noexcept : data_(std::exchange(o.data_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}
  Pages& operator=(Pages&& o) noexcept;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  uint8_t* data() const { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
};

// malloc and free for the codec libraries' buffers: large ones (dictionaries,
// block sorting tables) in pages of their own, as Pages are; null when none.
void* map_alloc(size_t n);
void map_free(void* p);

// One budget, shared by a scheduler, its slots and the walk.
class Budget {
 public:
  explicit Budget(uint64_t limit) : limit_(limit) {}
  // Takes n when it fits beside what is taken.
  bool try_take(uint64_t n);
  bool fits(uint64_t n) const;
  void give(uint64_t n);
  uint64_t limit() const { return limit_; }
  uint64_t most() const;

 private:
  mutable std::mutex lock_;
  const uint64_t limit_;
  uint64_t used_ = 0;
  uint64_t most_ = 0;
};

// Memory taken from a budget, given back when dropped.
class Reservation {
 public:
  Reservation() = default;
  Reservation(std::shared_ptr<Budget> budget, uint64_t n) : budget_(std::move(budget)), n_(n) {}
  Reservation(Reservation&& o) noexcept : budget_(std::move(o.budget_)), n_(std::exchange(o.n_, 0)) {}
  Reservation& operator=(Reservation&& o) noexcept;
  ~Reservation();
  uint64_t amount() const { return n_; }
  // Gives back what is held beyond n.
  void lower_to(uint64_t n);
  // Takes n more when the budget has room for it.
  bool try_raise(uint64_t n);

 private:
  std::shared_ptr<Budget> budget_;
  uint64_t n_ = 0;
};

// Shared by the walk and the one worker that decodes the block.
struct JobSlot {
  // Abandoned: the job gave no verdict (cancelled, out of memory, larger than
  // it may be here); Failed: the block's data failed as the worker read it.
  enum class State { Pending, Succeeded, Failed, Abandoned };
  std::mutex lock;
  std::condition_variable wake;
  Pages bytes;        // the decoded bytes; the first `filled` are final
  size_t filled = 0;  // under the lock
  State state = State::Pending;
  uint64_t wakeups = 0;
  std::atomic<bool> dropped{false};  // the walk no longer wants it
  Reservation memory;                // what the job may hold; its worker may lower it

  // After the worker wrote n more bytes past `filled`: they become final.
  void publish(size_t n);
  // Waits until `want` bytes are final or the result is known; the bytes
  // final then, and the state.
  std::pair<size_t, State> wait_for(size_t want);
  // Waits for the result; the bytes final then, and the state.
  std::pair<size_t, State> wait_result();
};

// Records the result (a result already there stays) and wakes every waiter.
void finish_job(JobSlot& slot, JobSlot::State result);

using Cancel = std::shared_ptr<const std::atomic<bool>>;
// A job's body on a worker: decodes into the slot and verifies; its verdict.
// The cancel flag is set once the walk is dropped.
using Work = std::function<JobSlot::State(JobSlot& slot, const Cancel& cancel)>;

struct Queued {
  uint64_t key = 0;  // the block's place in the stream, increasing
  std::shared_ptr<JobSlot> slot;
};

// The queue of jobs in flight and the pool of threads that decode them.
class Scheduler {
 public:
  // `walk_share` is reserved for the walk's own decoding for as long as the
  // scheduler lives; jobs get what is left.
  Scheduler(const char* thread_name, Limits limits = {}, uint64_t walk_share = 0);
  ~Scheduler();  // cancels the jobs still queued and joins the workers
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // No more jobs may be queued now.
  bool full() const { return queue_.size() >= limits_.queued; }
  // A job of `estimate` bytes may be queued now.
  bool room_for(uint64_t estimate) const { return !full() && budget_->fits(estimate); }
  // Queues a job of at most `estimate` bytes for the block at `key`, when the
  // queue and the budget hold it. The first one starts the pool, with as many
  // threads as jobs of its estimate fit in the budget (at most the limit and
  // the machine's parallelism). False when the job was not queued; once no
  // thread could be started, nothing is.
  bool schedule(uint64_t key, uint64_t estimate, Work work);
  // The slot of the job for `key` when it is the first one queued (the jobs
  // before it are dropped first); it stays queued until `drop_before` passes it.
  std::shared_ptr<JobSlot> front(uint64_t key);
  void drop_before(uint64_t key);
  // Drops every queued job; workers skip those not started.
  void drop_all();
  const std::deque<Queued>& queue() const { return queue_; }
  const Limits& limits() const { return limits_; }
  Stats stats() const;
  void count_taken() { ++taken_; }

 private:
  struct Channel;
  // The body of each worker thread, until the channel is closed.
  static void work_jobs(const char* name, std::shared_ptr<Channel> channel, Cancel cancel);
  bool start_pool(uint64_t estimate);
  void drop_front();

  const char* name_;
  Limits limits_;
  std::shared_ptr<Budget> budget_;
  Reservation walk_share_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::shared_ptr<Channel> channel_;
  std::vector<std::thread> threads_;
  std::deque<Queued> queue_;
  bool started_ = false;
  bool running_ = false;
  size_t most_queued_ = 0;
  uint64_t scheduled_ = 0;
  uint64_t taken_ = 0;
};

// The error for a block that failed as a worker read it and decoded soundly
// when the walk read it again: one of the two readings returned wrong bytes.
// `what` names the block ("the archive's zstd frame 3").
Error readings_differ(const std::string& what);

}  // namespace kestrune::inline archive::ahead
