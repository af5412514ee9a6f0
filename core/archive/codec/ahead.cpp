#include "core/archive/codec/ahead.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>

namespace kestrune::inline archive::ahead {

namespace {

size_t page_size() {
  static const size_t size = [] {
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return size;
}

size_t round_to_pages(size_t n) {
  size_t p = page_size();
  return n > SIZE_MAX - p ? 0 : (n + p - 1) / p * p;
}

// Mappings given back, kept for the next block of their size: a block's
// buffer is then not mapped, faulted in and zeroed again for every block.
// Kept mappings stay in memory whole while together they fit in
// CACHE_RESIDENT; one that does not fit keeps only its first KEEP_RESIDENT
// bytes. So the cache holds at most CACHE_RESIDENT besides what the budgets
// count, and at most CACHE_MOST mappings.
constexpr size_t KEEP_RESIDENT = size_t{2} << 20;
constexpr size_t CACHE_RESIDENT = size_t{32} << 20;
constexpr size_t CACHE_MOST = CACHE_RESIDENT / KEEP_RESIDENT;

struct Kept {
  void* p = nullptr;
  size_t len = 0;       // of the mapping
  size_t resident = 0;  // what it may still hold in memory
};

struct Cache {
  std::mutex lock;
  std::vector<Kept> kept;  // oldest first
  size_t resident = 0;     // of all kept
};

Cache& cache() {
  static Cache* c = [] {
    auto* made = new Cache;  // never destroyed: threads may give back mappings while the program ends
    made->kept.reserve(CACHE_MOST);
    return made;
  }();
  return *c;
}

void* map(size_t n) {
  size_t len = round_to_pages(n);
  if (len == 0) return nullptr;
  {
    Cache& c = cache();
    std::lock_guard g(c.lock);
    // Only one of the same length: it is given back with the length asked.
    for (auto it = c.kept.begin(); it != c.kept.end(); ++it) {
      if (it->len != len) continue;
      void* p = it->p;
      c.resident -= it->resident;
      c.kept.erase(it);
      return p;
    }
  }
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap(void* p, size_t n) {
  if (!p) return;
  size_t len = round_to_pages(n);
  // Trimmed before it is kept: once kept, another thread may take it.
  const bool whole = len <= CACHE_RESIDENT;
  if (!whole) madvise(static_cast<uint8_t*>(p) + KEEP_RESIDENT, len - KEEP_RESIDENT, MADV_DONTNEED);
  const size_t resident = whole ? len : KEEP_RESIDENT;
  // Nothing is allocated here: this runs in destructors and in the codecs' free.
  std::array<Kept, CACHE_MOST> dropped;
  size_t drops = 0;
  {
    // The oldest ones kept make room for this one.
    Cache& c = cache();
    std::lock_guard g(c.lock);
    while (!c.kept.empty() && (c.kept.size() >= CACHE_MOST || c.resident + resident > CACHE_RESIDENT)) {
      c.resident -= c.kept.front().resident;
      dropped[drops++] = c.kept.front();
      c.kept.erase(c.kept.begin());
    }
    c.kept.push_back(Kept{p, len, resident});
    c.resident += resident;
  }
  for (size_t i = 0; i < drops; ++i) munmap(dropped[i].p, dropped[i].len);
}

// Below this, the allocator's own arenas serve well enough.
constexpr size_t MAPPED_FROM = 1 << 20;

// What map_alloc keeps in front of the bytes it hands out.
struct alignas(16) Header {
  size_t size;
  bool mapped;
};

}  // namespace

Pages::Pages(size_t capacity) : capacity_(capacity) {
  if (capacity == 0) return;
  data_ = static_cast<uint8_t*>(map(capacity));
  if (!data_) throw std::bad_alloc();
}

Pages::~Pages() { unmap(data_, capacity_); }

Pages& Pages::operator=(Pages&& o) noexcept {
  if (this != &o) {
    unmap(data_, capacity_);
    data_ = std::exchange(o.data_, nullptr);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

void* map_alloc(size_t n) {
  if (n > SIZE_MAX - sizeof(Header)) return nullptr;
  size_t total = n + sizeof(Header);
  bool mapped = n >= MAPPED_FROM;
  void* p = mapped ? map(total) : std::malloc(total);
  if (!p) return nullptr;
  auto* h = static_cast<Header*>(p);
  h->size = total;
  h->mapped = mapped;
  return h + 1;
}

void map_free(void* p) {
  if (!p) return;
  Header* h = static_cast<Header*>(p) - 1;
  if (h->mapped) unmap(h, h->size);
  else std::free(h);
}

// ---- the budget ----

bool Budget::try_take(uint64_t n) {
  std::lock_guard g(lock_);
  if (n > limit_ - std::min(used_, limit_)) return false;
  used_ += n;
  most_ = std::max(most_, used_);
  return true;
}

bool Budget::fits(uint64_t n) const {
  std::lock_guard g(lock_);
  return n <= limit_ - std::min(used_, limit_);
}

void Budget::give(uint64_t n) {
  std::lock_guard g(lock_);
  used_ -= std::min(used_, n);
}

uint64_t Budget::most() const {
  std::lock_guard g(lock_);
  return most_;
}

Reservation& Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    if (budget_) budget_->give(n_);
    budget_ = std::move(o.budget_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

void Reservation::lower_to(uint64_t n) {
  if (n >= n_) return;
  if (budget_) budget_->give(n_ - n);
  n_ = n;
}

bool Reservation::try_raise(uint64_t n) {
  if (!budget_ || !budget_->try_take(n)) return false;
  n_ += n;
  return true;
}

Reservation::~Reservation() {
  if (budget_) budget_->give(n_);
}

// ---- job slots ----

void JobSlot::publish(size_t n) {
  {
    std::lock_guard g(lock);
    filled += n;
    ++wakeups;
  }
  wake.notify_all();
}

std::pair<size_t, JobSlot::State> JobSlot::wait_for(size_t want) {
  std::unique_lock lk(lock);
  wake.wait(lk, [&] { return filled >= want || state != State::Pending; });
  return {filled, state};
}

std::pair<size_t, JobSlot::State> JobSlot::wait_result() {
  std::unique_lock lk(lock);
  wake.wait(lk, [&] { return state != State::Pending; });
  return {filled, state};
}

void finish_job(JobSlot& slot, JobSlot::State result) {
  {
    std::lock_guard lk(slot.lock);
    if (slot.state != JobSlot::State::Pending) return;
    slot.state = result;
    ++slot.wakeups;
  }
  slot.wake.notify_all();
}

// ---- the pool ----

namespace {

// The work goes before the slot, whose reservation covers what it holds.
struct Job {
  std::shared_ptr<JobSlot> slot;
  Work work;
};

}  // namespace

struct Scheduler::Channel {
  void send(Job job) {
    {
      std::lock_guard lk(lock);
      jobs.push_back(std::move(job));
    }
    ready.notify_one();
  }
  // The next job; none once the channel is closed and empty.
  std::optional<Job> receive() {
    std::unique_lock lk(lock);
    ready.wait(lk, [&] { return !jobs.empty() || closed; });
    if (jobs.empty()) return std::nullopt;
    Job j = std::move(jobs.front());
    jobs.pop_front();
    return j;
  }
  void close() {
    {
      std::lock_guard lk(lock);
      closed = true;
    }
    ready.notify_all();
  }

  std::mutex lock;
  std::condition_variable ready;
  std::deque<Job> jobs;
  bool closed = false;
};

Scheduler::Scheduler(const char* thread_name, Limits limits, uint64_t walk_share)
    : name_(thread_name),
      limits_(limits),
      budget_(std::make_shared<Budget>(limits.memory)),
      cancel_(std::make_shared<std::atomic<bool>>(false)) {
  // A share beyond the whole budget leaves nothing for jobs.
  uint64_t share = std::min(walk_share, limits.memory);
  if (budget_->try_take(share)) walk_share_ = Reservation(budget_, share);
}

Scheduler::~Scheduler() {
  cancel_->store(true);
  drop_all();
  if (channel_) channel_->close();
  for (std::thread& t : threads_) t.join();
}

bool Scheduler::start_pool(uint64_t estimate) {
  started_ = true;
  const uint64_t room = budget_->limit() - walk_share_.amount();
  const uint64_t want = std::min<uint64_t>(
      {std::max<uint64_t>(1, room / std::max<uint64_t>(estimate, 1)), usable_cores(), limits_.workers});
  auto channel = std::make_shared<Channel>();
  for (uint64_t i = 0; i < want; ++i) {
    try {
      threads_.emplace_back(work_jobs, name_, channel, Cancel(cancel_));
    } catch (...) {  // a thread that cannot start only lowers the count
      break;
    }
  }
  if (threads_.empty()) return false;
  channel_ = std::move(channel);
  running_ = true;
  return true;
}

bool Scheduler::schedule(uint64_t key, uint64_t estimate, Work work) {
  if (full() || (started_ && !running_)) return false;
  if (!budget_->try_take(estimate)) return false;
  Reservation memory(budget_, estimate);
  if (!started_ && !start_pool(estimate)) return false;
  auto slot = std::make_shared<JobSlot>();
  slot->memory = std::move(memory);
  channel_->send(Job{slot, std::move(work)});
  queue_.push_back({key, std::move(slot)});
  ++scheduled_;
  most_queued_ = std::max(most_queued_, queue_.size());
  return true;
}

void Scheduler::drop_front() {
  JobSlot& slot = *queue_.front().slot;
  slot.dropped.store(true);
  Reservation done;
  {
    // A job with its verdict no longer changes its reservation. Given back
    // here, and not when its worker lets go of the slot a moment later, it
    // leaves room for the next job at once.
    std::lock_guard g(slot.lock);
    if (slot.state != JobSlot::State::Pending) done = std::move(slot.memory);
  }
  queue_.pop_front();
}

std::shared_ptr<JobSlot> Scheduler::front(uint64_t key) {
  drop_before(key);
  if (queue_.empty() || queue_.front().key != key) return nullptr;
  return queue_.front().slot;
}

void Scheduler::drop_before(uint64_t key) {
  while (!queue_.empty() && queue_.front().key < key) drop_front();
}

void Scheduler::drop_all() {
  while (!queue_.empty()) drop_front();
}

Stats Scheduler::stats() const {
  Stats s;
  s.workers = static_cast<unsigned>(threads_.size());
  s.most_queued = most_queued_;
  s.scheduled = scheduled_;
  s.taken = taken_;
  s.most_memory = budget_->most();
  return s;
}

void Scheduler::work_jobs(const char* name, std::shared_ptr<Channel> channel, Cancel cancel) {
  pthread_setname_np(pthread_self(), name);
  while (std::optional<Job> job = channel->receive()) {
    JobSlot::State result = JobSlot::State::Abandoned;
    if (!cancel->load() && !job->slot->dropped.load()) {
      try {
        result = job->work(*job->slot, cancel);
      } catch (...) {  // an allocation that failed: the walk decodes the block itself
        result = JobSlot::State::Abandoned;
      }
    }
    finish_job(*job->slot, result);
  }
}

Error readings_differ(const std::string& what) {
  return Error(text::format(
      "{} failed its check as it was decoded ahead and passed it when it was read a second time, so one of the two "
      "readings returned wrong bytes. Run the same command again; if this keeps happening, the drive, its "
      "connection or the computer's memory is unreliable",
      what));
}

}  // namespace kestrune::inline archive::ahead
