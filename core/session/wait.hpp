// Waiting for free space: when a run stops because the destination is full,
// a front end can watch the destination's file system until enough is free
// again, its cancel check answers yes, or a time limit passes. Nothing is
// deleted or moved here; the caller resumes from the journal afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/base/errors.hpp"

namespace kestrune::inline session {

namespace fs = std::filesystem;

enum class WaitOutcome : uint8_t { Enough = 0, Cancelled = 1, GaveUp = 2 };

// Added to the free space when the need is not known (64 MiB).
inline constexpr uint64_t UNKNOWN_NEED = 67108864;

// The clock, the sleep and the free-space query of one wait; tests replace them.
struct WaitHooks {
  std::function<Result<uint64_t>(const fs::path&)> free_space;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds check_every{5000};  // between readings of the free space
  std::chrono::milliseconds cancel_every{100};  // between cancel tests
  // The real ones. KESTRUNE_WAIT_POLL_MS (a positive count of milliseconds)
  // shortens the time between readings, so tests need not wait 5 seconds.
  static WaitHooks process();
};

// Blocks until the destination has `more` bytes (or UNKNOWN_NEED) more free
// than at the start, `cancel` answers yes, or `limit` has passed at a reading.
// `report` hears the bytes still missing before each period.
Result<WaitOutcome> wait_for_space(const fs::path& destination, std::optional<uint64_t> more,
                                   std::optional<std::chrono::seconds> limit, const std::function<bool()>& cancel,
                                   const std::function<void(uint64_t)>& report, const WaitHooks& hooks);

}  // namespace kestrune::inline session
