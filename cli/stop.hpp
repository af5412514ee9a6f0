// The process-wide stop flag and the Ctrl+C handler. The first Ctrl+C sets
// the flag and says what will happen; the readers of the flag wind their
// step down at the next safe point. A second Ctrl+C ends the process at once
// as interrupted: every commit is atomic, so nothing is lost beyond the
// batch in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "cli/status.hpp"
#include "core/base/errors.hpp"

namespace kestrune::cli {

// False at start, set only by the handler, never cleared.
extern std::atomic<bool> STOP_REQUESTED;

// The flag as the engine takes it: shared, read only, never released.
std::shared_ptr<const std::atomic<bool>> stop_flag();
// The process's flag the engine sets while it commits a batch.
std::shared_ptr<std::atomic<bool>> committing_flag();

// The cancel test handed to long checks and waits.
bool stop_requested();
// After a first Ctrl+C, waits (a second at most) until its line is written,
// so that a run which stopped at once does not exit before it is told.
void wait_for_stop_message();

// The status of a check of the archive that failed with `err`: Interrupted
// when a stop was asked for, which cut the check short; Failure when the
// system failed a read or the build cannot decode an entry, which tell
// nothing of the archive's data; Damaged otherwise.
ExitStatus check_failure_status(const Error& err);

// True once the monotonic clock has reached the deadline.
class DeadlinePassed {
 public:
  explicit DeadlinePassed(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
  bool operator()() const { return std::chrono::steady_clock::now() >= deadline_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

// The first-press messages of the commands that install the handler.
inline constexpr std::string_view EXTRACT_STOP_MESSAGE =
    "\nPausing after the current batch. Partly written files are redone on resume. Press Ctrl+C again to exit "
    "immediately.\n";
// In its place when no batch is being committed: the one in flight is dropped.
inline constexpr std::string_view EXTRACT_DROP_MESSAGE =
    "\nPausing now: the part being extracted is dropped and extracted again on resume. Press Ctrl+C again to exit "
    "immediately.\n";
inline constexpr std::string_view PACK_KEEP_STOP_MESSAGE =
    "\nStopping. The partial archive is removed; the folder is unchanged.\n";
inline constexpr std::string_view PACK_REMOVE_STOP_MESSAGE =
    "\nStopping. The batch being packed is dropped and its files stay in the folder; what is packed so far is kept. "
    "Press Ctrl+C again to exit immediately.\n";
inline constexpr std::string_view PACK_RESTORE_STOP_MESSAGE =
    "\nPausing after the current batch. Run the same command to go on. Press Ctrl+C again to exit immediately.\n";

// What one interrupt does: sets the flag; on the second press ends the
// process as interrupted without running destructors; on the first writes the
// message whole on `fd`.
void on_ctrl_c(std::string_view message, int fd);

// Takes SIGINT on a thread of its own: the calling thread blocks it, and
// every thread started after the call inherits that, so the call must come
// before any other thread starts. Once per process: a second installation
// fails. The caller adds "installing Ctrl+C handler".
// With `if_dropped`, that message is written instead while no batch is being
// committed (committing_flag).
Result<void> install_ctrl_c_handler(std::string message, std::string if_dropped = {});

}  // namespace kestrune::cli
