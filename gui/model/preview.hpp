// Opening one entry of the shown archive in its default application: the
// entry is extracted on a worker into a temporary folder of its own, the copy
// made read-only and handed to the launcher. The archive is only read (its
// side files go into the temporary folder) and the copy is never written back.
// The copies are kept for reuse in two lists that the UI thread prunes.
//
// `open_entry::open_preview` runs on the worker; the launcher is a function a
// test answers. The folder is a `mkdtemp` folder `kestrune-preview-XXXXXX`
// (0700) locked by `.in-use` under `flock` for the copy's life, the archive
// opened kept and with its journal, tail and folders file inside that folder,
// the copy under `out/` made 0400. A kept copy still read-only and in place is
// reused; a folder that vanished ends the preview with "the temporary
// extraction stopped" instead of being made again. `PreviewCopy` is shared; the
// last holder removes the copy, then the folder (`remove_tree`).
// `PreviewCopies` holds the kept and retired lists with their count, size and
// age limits on monotonic times the caller passes. `work::lies_within` and
// `work::remove_temp_file` guard every removal of a copy;
// `main_window::open_folder` opens a folder or the nearest one above it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/errors.hpp"
#include "core/fs/platform.hpp"
#include "core/session/session.hpp"
#include "gui/model/questions.hpp"

namespace kestrune::gui::inline model {

namespace fs = std::filesystem;

namespace work {

// A temporary file and the folder it must lie in.
struct TempFileGuard {
  fs::path path;
  fs::path folder;
};
// Whether the path, both resolved, lies in the folder; false when either holds a NUL or does not resolve.
bool lies_within(const fs::path& path, const fs::path& folder);
// Removes the guard's file when it is, not following a link, a regular file within its folder. Reports nothing.
void remove_temp_file(const TempFileGuard& guard);

}  // namespace work

namespace open_entry {

inline constexpr std::string_view STOPPED = "the temporary extraction stopped";

// A copy and its temporary folder, locked while the record lives; the last
// holder to let go removes the copy, then the folder with everything in it.
struct PreviewCopy {
  work::TempFileGuard guard;  // the copy path, "out/..." in the folder
  uint64_t size = 0;
  platform::Fd lock;  // the open ".in-use", locked
  uid_t owner = 0;

  PreviewCopy() = default;
  PreviewCopy(const PreviewCopy&) = delete;
  PreviewCopy& operator=(const PreviewCopy&) = delete;
  ~PreviewCopy();
  const fs::path& copy() const { return guard.path; }
  const fs::path& folder() const { return guard.folder; }
};
using CopyPtr = std::shared_ptr<PreviewCopy>;

// Opens a path in the desktop's default application.
using Launcher = std::function<Result<void>(const fs::path&)>;
// The desktop's own launcher (xdg-open).
Result<void> desktop_launcher(const fs::path& path);

// Whether an entry may be opened through a copy: its name and its full path
// are of a kind opened directly, and every component of the path is a plain name.
bool can_open(std::string_view name, std::string_view full_path);

// What the preview worker is handed.
struct PreviewInput {
  fs::path archive;
  std::optional<std::string> password;
  uint64_t reserve = 0;
  std::optional<archive::NameEncoding> name_encoding;
  std::string entry;  // the full path inside the archive
  CopyPtr kept;       // the copy made earlier for the same path, if any
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  AskPassword ask_password;
  Launcher launch = desktop_launcher;
  // Where the temporary folders go; the system's unless a test sets it.
  std::optional<fs::path> temp_folder;
};

// The worker's body: reuses the kept copy while it is read-only and in place,
// else extracts the entry into a new temporary folder; then opens the copy
// with the launcher. Every failure releases what it made.
Result<CopyPtr> open_preview(const PreviewInput& input);

// The two lists of copies, on the UI thread; times are monotonic.
class PreviewCopies {
 public:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    std::string entry;
    CopyPtr copy;
    Clock::time_point when;
  };
  struct Retired {
    CopyPtr copy;
    Clock::time_point when;
  };
  static constexpr size_t KEPT_COUNT = 32;
  static constexpr size_t RETIRED_COUNT = 3;
  static constexpr uint64_t SIZE_LIMIT = uint64_t{2} << 30;
  static constexpr std::chrono::seconds KEPT_AGE{900};
  static constexpr std::chrono::seconds RETIRED_AGE{60};

  // The copy kept for the entry, for the worker's input.
  CopyPtr kept_for(std::string_view entry) const;
  // A preview succeeded: the copy is kept (replacing and retiring another of
  // the same entry), the oldest beyond the limits retired, then pruned.
  void opened(std::string entry, CopyPtr copy, Clock::time_point now);
  // Every kept copy retired (a job starts, another archive or encoding is shown), then pruned.
  void retire_all(Clock::time_point now);
  // Removes the oldest retired copies beyond the limits that nobody else holds.
  void prune(Clock::time_point now);
  // Shutdown: both lists emptied.
  void clear();

  const std::vector<Kept>& kept() const { return kept_; }
  const std::vector<Retired>& retired() const { return retired_; }

 private:
  std::vector<Kept> kept_;
  std::vector<Retired> retired_;
};

}  // namespace open_entry

namespace main_window {

// The folder, or the nearest existing one above it; none when neither exists.
std::optional<fs::path> nearest_folder(const fs::path& path);
// Opens the folder, or the nearest existing one above it, with the launcher;
// failures go to standard error only.
void open_folder(const fs::path& path, const open_entry::Launcher& launch = open_entry::desktop_launcher);
// Creates the folder with its parents, then opens it; nothing opens when it cannot be made.
void create_and_open_folder(const fs::path& path, const open_entry::Launcher& launch = open_entry::desktop_launcher);

}  // namespace main_window

}  // namespace kestrune::gui::inline model
