/*
 * Clears out preview and drag folders that earlier runs left behind. remove_stale_temp_folders
 * lists the temporary folder and hands each name to sweep_folder, then sweep_drops follows small
 * files that name hidden drag folders. Ownership, age and locks decide what may go, and the
 * deletion itself runs through remove_tree_at. Entries are opened relative to an already open
 * parent, so links below the temporary folder aren't followed.
 */
#include "gui/process/temp_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "core/base/text.hpp"
#include "core/fs/platform.hpp"
#include "gui/process/handover.hpp"

namespace kestrune::gui::inline process::temp_folders {

namespace {

using platform::Fd;

constexpr std::string_view PREVIEW_PREFIX = "kestrune-preview-";
constexpr std::string_view DRAG_PREFIX = "kestrune-drag-";
constexpr int MAX_DEPTH = 256;
constexpr size_t MAX_DROP_TEXT = 64 * 1024;

Fd open_folder_at(int parent, const std::string& name, bool follow = false) {
  return Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
}

// On failure errno is still that of fstatat, and callers use it to tell a missing entry from one
// that can't be looked at.
std::optional<struct stat> status_at(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

bool owned_folder(int fd, uid_t owner) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner;
}

// The names in an open folder, without "." and ".."; none when it cannot be read.
std::optional<std::vector<std::string>> names_in(int fd) {
  // closedir closes the descriptor it was given, so it gets a duplicate and the caller's fd stays
  // open. The two share a read position, hence the rewind.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return std::nullopt;
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return names;
}

// True means the entry is gone, also when it was missing to begin with. An entry of another owner
// stays, and with it the folders above it, since a folder is removed only when all its contents
// went.
bool remove_tree_depth(int parent, const std::string& name, uid_t owner, int depth) {
  const auto st = status_at(parent, name);
  if (!st) return errno == ENOENT;
  if (st->st_uid != owner) return false;
  if (!S_ISDIR(st->st_mode)) return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
  if (depth > MAX_DEPTH) return false;
  Fd fd = open_folder_at(parent, name);
  // Replaced between the look and the open: only the folder looked at is ours to empty.
  if (!fd.valid() || !owned_folder(fd.get(), owner)) return false;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_ino != st->st_ino || opened.st_dev != st->st_dev) return false;
  const auto names = names_in(fd.get());
  if (!names) return false;
  bool all = true;
  // The call stands before "&& all" so that the remaining names are still tried after one has
  // failed.
  for (const std::string& n : *names) all = remove_tree_depth(fd.get(), n, owner, depth + 1) && all;
  fd.reset();
  return all && (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

bool is_old(const struct stat& st, std::chrono::system_clock::time_point now) {
  const auto mtime =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A time in the future counts as not old, and an age of exactly STALE_AGE counts as old.
  return mtime <= now && now - mtime >= STALE_AGE;
}

// A preview folder no running instance holds: its ".in-use" is missing, or a
// regular file whose lock can be taken at once. The lock stays taken in `held`.
bool preview_unused(int folder, Fd& held) {
  const auto st = status_at(folder, ".in-use");
  if (!st) return errno == ENOENT;
  if (!S_ISREG(st->st_mode)) return false;
  // O_NONBLOCK keeps the open from waiting if the name has become a FIFO, and LOCK_NB makes a lock
  // held by a running instance fail at once.
  held = Fd(::openat(folder, ".in-use", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return held.valid() && ::flock(held.get(), LOCK_EX | LOCK_NB) == 0;
}

void sweep_folder(int temp, const std::string& name, const Sweep& sweep) {
  if (!text::is_valid_utf8(name)) return;
  const bool preview = name.size() >= 17 && name.starts_with(PREVIEW_PREFIX);
  const bool drag = name.size() >= 14 && name.starts_with(DRAG_PREFIX);
  if (!preview && !drag) return;
  if (name == sweep.own_drag_folder) return;
  const auto st = status_at(temp, name);
  if (!st || !S_ISDIR(st->st_mode) || st->st_uid != sweep.owner || !is_old(*st, sweep.now)) return;
  // No lock is asked for a drag folder, so the checks above decide alone; a preview folder must
  // also pass preview_unused.
  if (drag) {
    best_effort(remove_tree_at(temp, name, sweep.owner));  // what stays waits for the next start
    return;
  }
  Fd folder = open_folder_at(temp, name);
  if (!folder.valid() || !owned_folder(folder.get(), sweep.owner)) return;
  // Lives until the return, so the lock is held while the folder is being removed.
  Fd lock;
  if (!preview_unused(folder.get(), lock)) return;
  best_effort(remove_tree_at(temp, name, sweep.owner));  // what stays waits for the next start
}

std::vector<std::string> plain_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const fs::path& c : p.relative_path()) {
    const std::string& s = c.native();
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

// The folder a drops file names, opened by descriptor from the root: its parent
// and its name, when it is the user's and neither it nor, below the temporary
// folder, any folder on the way is a link or another user's; outside the
// temporary folder no component may be a link.
struct DropTarget {
  Fd parent;
  std::string name;
};

std::optional<DropTarget> drop_target(const std::string& text, const std::string& lock_name, const Sweep& sweep) {
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return std::nullopt;
  const std::vector<std::string> parts = plain_components(fs::path(text));
  // A drop file named 7 may only name a folder called .kestrune-drag-7.
  if (parts.empty() || parts.back() != "." + std::string(DRAG_PREFIX) + lock_name) return std::nullopt;
  for (const std::string& p : parts)
    if (p == "." || p == "..") return std::nullopt;
  const std::vector<std::string> temp = plain_components(sweep.temp_folder.lexically_normal());
  bool under_temp = parts.size() > temp.size();
  for (size_t i = 0; under_temp && i < temp.size(); ++i) under_temp = parts[i] == temp[i];

  Fd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // With /tmp as temporary folder and /tmp/x/.kestrune-drag-7 as text, tmp may be a link, while x
  // must be a real folder of the owner. The last name is left for the checks after the loop.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!at.valid()) return std::nullopt;
    const bool inside_temp = under_temp && i >= temp.size();
    // The temporary folder's own path may pass through links; nothing under it may.
    Fd next = open_folder_at(at.get(), parts[i], under_temp && !inside_temp);
    if (!next.valid() || (inside_temp && !owned_folder(next.get(), sweep.owner))) return std::nullopt;
    at = std::move(next);
  }
  if (!at.valid()) return std::nullopt;
  Fd target = open_folder_at(at.get(), parts.back());
  if (!target.valid() || !owned_folder(target.get(), sweep.owner)) return std::nullopt;
  const auto names = names_in(target.get());
  if (!names) return std::nullopt;
  // One unexpected name refuses the whole folder. A ".tmp" ending is cut first, so journal.tmp
  // passes as journal.
  for (std::string n : *names) {
    if (n.ends_with(".tmp")) n.resize(n.size() - 4);
    if (n != "out" && n != "tail" && n != "journal" && n != "folders") return std::nullopt;
  }
  return DropTarget{std::move(at), parts.back()};
}

std::optional<std::string> read_small(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = platform::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Exactly 65536 bytes pass; more gives nothing, and sweep_drops leaves such a file in place.
    if (out.size() > MAX_DROP_TEXT) return std::nullopt;
  }
}

void sweep_drops(int temp, const Sweep& sweep) {
  Fd drops = open_folder_at(temp, "kestrune-drops");
  if (!drops.valid()) return;
  const auto names = names_in(drops.get());
  if (!names) return;
  for (const std::string& name : *names) {
    const auto st = status_at(drops.get(), name);
    if (!st || !S_ISREG(st->st_mode) || st->st_uid != sweep.owner) continue;
    Fd lock(::openat(drops.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // A lock held elsewhere leaves the drop alone. The same descriptor is then read, which keeps
    // the lock through the removal.
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    const auto text = read_small(lock.get());
    if (!text) continue;
    if (auto target = drop_target(*text, name, sweep))
      if (!remove_tree_at(target->parent.get(), target->name, sweep.owner)) continue;  // kept for a later sweep
    // Reached also when the text gives no acceptable target: the file is then removed without
    // touching any folder.
    best_effort(::unlinkat(drops.get(), name.c_str(), 0));  // a file left is read again next time
  }
}

}  // namespace

bool remove_tree_at(int parent_fd, const std::string& name, uid_t owner) {
  // The name must be a single entry of the parent; a slash or ".." would lead out of it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  return remove_tree_depth(parent_fd, name, owner, 0);
}

// A path ending in a slash has an empty file name and is refused; a bare name is looked up in the
// current folder.
bool remove_tree(const fs::path& path, uid_t owner) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Fd at(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return at.valid() && remove_tree_at(at.get(), path.filename().native(), owner);
}

Sweep Sweep::process() {
  Sweep s;
  std::error_code ec;
  s.temp_folder = fs::temp_directory_path(ec);
  if (ec) s.temp_folder = "/tmp";
  s.owner = ::geteuid();
  s.now = std::chrono::system_clock::now();
  // Only the last part is kept, since sweep_folder compares it with plain entry names.
  s.own_drag_folder = handover::drag_folder_name().filename().native();
  return s;
}

void remove_stale_temp_folders(const Sweep& sweep) {
  Fd temp(::open(sweep.temp_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!temp.valid()) return;
  if (const auto names = names_in(temp.get()))
    for (const std::string& name : *names) sweep_folder(temp.get(), name, sweep);
  sweep_drops(temp.get(), sweep);
}

}  // namespace kestrune::gui::inline process::temp_folders
