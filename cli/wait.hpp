// Waiting for free space: when a run stops because the destination is full,
// `--wait-for-space` watches the destination's file system until enough is
// free again, Ctrl+C is pressed, or the time limit passes. Nothing is deleted
// or moved here; the caller resumes from the journal afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/output.hpp"
#include "core/base/errors.hpp"
#include "core/session/wait.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

using session::UNKNOWN_NEED;
using session::wait_for_space;
using session::WaitHooks;
using session::WaitOutcome;

// "90 s", "2 min", "2 h 0 min".
std::string wait_text(std::chrono::seconds limit);

// The waiting line, printed once per wait whatever --quiet says.
struct WaitingLine {
  std::optional<uint64_t> more;
  std::chrono::seconds limit{3600};
  bool printed = false;
  // The line's text.
  std::string text() const;
  void show(Writer& w);
};

}  // namespace kestrune::cli
