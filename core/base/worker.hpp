// One thread kept for as long as its owner, running the jobs handed to it one
// at a time: starting a thread per job cost more than a small job itself.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/errors.hpp"

namespace kestrune::inline base {

class Worker {
 public:
  using Job = std::move_only_function<Result<void>()>;

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Waits for the job in hand, if any, then ends the thread.
  ~Worker();

  // Hands the job over, starting the thread when there is none; false when
  // it cannot be started. One job at a time: wait() comes before the next.
  bool post(Job job);
  // Whether a job was handed over and its result not yet taken.
  bool posted() const { return posted_; }
  // Waits until the job is done and gives its result; none when it ended
  // with an uncaught fault. The job itself, and whatever it held, is gone by
  // then.
  std::optional<Result<void>> wait();

 private:
  void serve();

  std::mutex lock_;
  std::condition_variable changed_;
  Job job_;
  Result<void> result_;
  bool busy_ = false;
  bool crashed_ = false;
  bool quit_ = false;
  bool posted_ = false;  // used by the owner's thread only
  std::thread thread_;
};

}  // namespace kestrune::inline base
