/*
 * Waits in two nested loops: the outer reads the free space once per period, the inner sleeps in
 * short steps and asks for a cancel between them. A cancel is thus noticed soon without querying
 * the file system each time.
 */
#include "core/session/wait.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "core/base/arith.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline session {

namespace {

// A sleep that a signal interrupts sleeps on for the rest.
void sleep_whole(std::chrono::milliseconds d) {
  timespec left{static_cast<time_t>(d.count() / 1000), static_cast<long>((d.count() % 1000) * 1000000)};
  // On a signal nanosleep stores the time left in `left`, so the retry does not start over.
  platform::retry_eintr([&] { return ::nanosleep(&left, &left); });
}

std::optional<std::chrono::milliseconds> poll_override() {
  const char* v = std::getenv("KESTRUNE_WAIT_POLL_MS");
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 10);
  // Text after the number, as in "50ms", voids the setting, as do zero and more than an hour.
  if (errno || *end || n == 0 || n > 3600000) return std::nullopt;
  return std::chrono::milliseconds(n);
}

}  // namespace

WaitHooks WaitHooks::process() {
  WaitHooks h;
  h.free_space = [](const fs::path& p) { return platform::free_space(p); };
  h.now = [] { return std::chrono::steady_clock::now(); };
  h.sleep = sleep_whole;
  if (auto every = poll_override()) {
    h.check_every = *every;
    // With readings every 20 ms, a 100 ms sleep would overshoot the period, so the step shrinks
    // too.
    h.cancel_every = std::min(h.cancel_every, *every);
  }
  return h;
}

Result<WaitOutcome> wait_for_space(const fs::path& destination, std::optional<uint64_t> more,
                                   std::optional<std::chrono::seconds> limit, const std::function<bool()>& cancel,
                                   const std::function<void(uint64_t)>& report, const WaitHooks& hooks) {
  uint64_t free = TRY(hooks.free_space(destination));
  const uint64_t need = more.value_or(UNKNOWN_NEED);
  // The target stays fixed: from 100 free with 50 needed it is 150, and a drop to 80 reports 70
  // missing.
  const uint64_t target = add_sat(free, need);
  const auto started = hooks.now();
  for (;;) {
    report(target > free ? target - free : 0);
    const auto period = hooks.now();
    for (;;) {
      if (cancel()) return WaitOutcome::Cancelled;
      const auto now = hooks.now();
      // A clock that went backwards counts as no time passed.
      if (now > period && now - period >= hooks.check_every) break;
      hooks.sleep(hooks.cancel_every);
    }
    free = TRY(hooks.free_space(destination));
    if (free >= target) return WaitOutcome::Enough;
    // Tested only after a reading, so a 12 second limit with 5 second periods ends near 15, and
    // enough space wins over the limit.
    if (limit && hooks.now() - started >= *limit) return WaitOutcome::GaveUp;
  }
}

}  // namespace kestrune::inline session
