// Narrows the processors a test's thread may run on, as a run under taskset
// would see them.
#pragma once

#include <sched.h>

namespace testing_support {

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
  Narrowed(const Narrowed&) = delete;
  Narrowed& operator=(const Narrowed&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t old_;
  bool ok_ = false;
};

}  // namespace testing_support
