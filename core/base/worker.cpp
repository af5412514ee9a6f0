/*
 * Passes jobs and results between an owner thread and one serving thread through a single slot
 * guarded by lock_. post sets busy_, serve clears it once the result is stored, and wait blocks
 * until then. Both directions signal through changed_, each side rechecking its own condition.
 */
#include "core/base/worker.hpp"

#include <system_error>

namespace kestrune::inline base {

Worker::~Worker() {
  {
    // Set under the lock so that serve cannot miss the wake-up between testing quit_ and going to
    // sleep.
    std::lock_guard g(lock_);
    quit_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Worker::post(Job job) {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&Worker::serve, this);
    } catch (const std::system_error&) {
      // Nothing is stored yet, so busy_ and posted_ keep their values.
      return false;
    }
  }
  {
    std::lock_guard g(lock_);
    job_ = std::move(job);
    crashed_ = false;
    busy_ = true;
  }
  posted_ = true;
  changed_.notify_all();
  return true;
}

std::optional<Result<void>> Worker::wait() {
  posted_ = false;
  std::unique_lock g(lock_);
  changed_.wait(g, [&] { return !busy_; });
  if (crashed_) return std::nullopt;
  return std::move(result_);
}

void Worker::serve() {
  std::unique_lock g(lock_);
  for (;;) {
    // A job handed over before the owner quit is still run.
    changed_.wait(g, [&] { return busy_ || quit_; });
    if (!busy_) return;
    Job job = std::move(job_);
    // Moving from a move_only_function leaves its state unspecified, so the slot is emptied
    // explicitly.
    job_ = nullptr;
    g.unlock();
    Result<void> result;
    bool crashed = false;
    try {
      result = job();
    } catch (...) {
      crashed = true;
    }
    // What the job held goes before it counts as done.
    job = nullptr;
    g.lock();
    result_ = std::move(result);
    crashed_ = crashed;
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace kestrune::inline base
