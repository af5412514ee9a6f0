// The hand-over queue: a right-click task joins the process that already runs
// a window for the same action. The first process of an action holds that
// action's lock and takes job files; later ones write their paths as a job
// file, wait until it is taken, and end. Only files, renames, unlinks and
// advisory locks in one folder; processes never talk directly.
//
// The owner of an action word ("here", "here-keep", ...) holds a non-blocking
// `flock` on `queue/WORD.lock` in the configuration folder; later processes
// write `WORD.T-C-PID.job` through a `.tmp` and a rename, wait in 20 ms steps
// (at most 10 s) until it is gone, and take it back by unlinking it when they
// give up or become the owner. Whoever unlinks a job owns it, so a job is never
// both taken and kept. Files more than 60 s old are removed unread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/fs/platform.hpp"
#include "gui/process/request.hpp"

namespace kestrune::gui::inline process::handover {

namespace fs = std::filesystem;

// The process holding an action's lock; dropping it releases the lock.
struct QueueOwner {
  fs::path queue;
  std::string action;
  std::optional<fs::path> own_job;  // a job of ours we could not take back
  Fd lock;
};

namespace outcome {
struct Owner {
  std::shared_ptr<QueueOwner> owner;
};
struct HandedOver {};
struct NotQueued {};
struct Unconfirmed {};
}  // namespace outcome
using QueueOutcome = std::variant<outcome::Owner, outcome::HandedOver, outcome::NotQueued, outcome::Unconfirmed>;

namespace hand {
// Run here: the paths extended by those taken from the queue.
struct Run {
  Task task;
  std::shared_ptr<QueueOwner> owner;  // null without a queue
};
struct HandedOver {};
struct Unconfirmed {
  Task task;
};
}  // namespace hand
using HandOver = std::variant<hand::Run, hand::HandedOver, hand::Unconfirmed>;

inline constexpr std::chrono::milliseconds WAIT_STEP{20};
inline constexpr std::chrono::seconds WAIT_LIMIT{10};
inline constexpr std::chrono::seconds STALE_AGE{60};
inline constexpr std::chrono::milliseconds OWNER_POLL{250};

HandOver hand_over(Task task);
QueueOutcome write_request(const fs::path& queue, const std::string& action, const std::vector<fs::path>& paths,
                           std::chrono::nanoseconds limit);
// 0: removed here (not taken); 1: gone (taken); 2: undecided.
int withdraw_job(const fs::path& job);
// The paths of the waiting jobs, in the order they were written. `now` is
// the real-time clock's reading that file ages are measured against.
std::vector<fs::path> take_queued_requests(QueueOwner& owner);
std::vector<fs::path> take_queued_requests(QueueOwner& owner, std::chrono::system_clock::time_point now);

// The temporary folder joined with "kestrune-drag-" and this process's id.
fs::path drag_folder_name();
// Whether a component of the path names one of the program's drag folders.
bool is_own_temp_path(const fs::path& path);

}  // namespace kestrune::gui::inline process::handover
