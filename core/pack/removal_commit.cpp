#include "core/pack/removal_commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

#include "core/base/text.hpp"
#include "core/engine/replace.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/pack/pack_journal.hpp"

namespace kestrune::pack {

namespace {

using platform::to_string;

}  // namespace

kestrune::journal::Identity identity_from_stamp(const ItemStamp& s) {
  return kestrune::journal::Identity{s.size, json::Time{s.mtime.sec, s.mtime.nsec},
                                     json::Time{s.ctime.sec, s.ctime.nsec}, s.inode, s.device};
}

namespace {

// The folder holding `name` below `root`, the packed folder and every
// folder on the way opened without following a link; the errno of the walk.
std::expected<std::pair<platform::Fd, std::string>, int> open_holder(const fs::path& root, std::string_view name) {
  platform::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(errno);
  return open_holder_at(std::move(dir), name);
}

// What a rename leaves of a file's stamp: the change time moves with it.
bool same_but_change_time(const struct stat& st, const ItemStamp& stamp) {
  ItemStamp now = stamp_of(st);
  now.ctime = stamp.ctime;
  return now == stamp;
}

KeptInFolder could_not_remove(int err, const fs::path& path, const ItemStamp& stamp) {
  struct stat st {};
  const bool same = ::lstat(path.c_str(), &st) == 0 && stamp_of(st) == stamp;
  return KeptInFolder{text::format("it could not be removed: {}", Error::from_errno(err).message()), same};
}

// Puts what was taken back under `leaf`, or beside it with a number when
// `leaf` was taken again meanwhile; never over a file.
KeptInFolder put_back_taken(int dir, const std::string& taken, const std::string& leaf) {
  auto back = platform::rename_noreplace_at(dir, taken, leaf);
  if (back) return KeptInFolder{"it changed after it was packed", false};
  for (uint64_t n = 2; os_errno(back.error()) == EEXIST && n < 1000; ++n) {
    const std::string beside = replace::numbered_name(leaf, n);
    back = platform::rename_noreplace_at(dir, taken, beside);
    if (back)
      return KeptInFolder{text::format("it changed after it was packed, and a file saved under its name while it was "
                                       "removed is kept beside it as '{}'",
                                       text::to_text(beside)),
                          false};
  }
  return KeptInFolder{text::format("it changed after it was packed; a file saved under its name while it was removed "
                                   "is kept as '{}', as it could not be put back: {}",
                                   text::to_text(taken), display(back.error())),
                      false};
}

}  // namespace

std::expected<std::pair<platform::Fd, std::string>, int> open_holder_at(platform::Fd root, std::string_view name) {
  size_t at = 0;
  for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', at)) {
    const std::string piece(name.substr(at, slash - at));
    platform::Fd next(::openat(root.get(), piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return std::unexpected(errno);
    root = std::move(next);
    at = slash + 1;
  }
  return std::pair{std::move(root), std::string(name.substr(at))};
}

RemoveOutcome remove_source(const fs::path& folder, std::string_view name, const ItemStamp& stamp, size_t entry) {
  const fs::path path = folder / std::string(name);
  auto holder = open_holder(folder, name);
  // A folder on the way that is missing leaves nothing by that name; one
  // that is now a link is not walked through, and the file is reported.
  if (!holder) {
    if (holder.error() == ENOENT) return AlreadyGone{};
    return could_not_remove(holder.error(), path, stamp);
  }
  const int dir = holder->first.get();
  const std::string& leaf = holder->second;
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return AlreadyGone{};
    return could_not_remove(errno, path, stamp);
  }
  if (!(stamp_of(st) == stamp)) return KeptInFolder{"it changed after it was packed", false};

  // The name is taken before the last look: a file an editor saves over it
  // from now on lands beside what is removed, not in its place.
  const std::string taken = taken_name(entry);
  if (auto moved = platform::rename_noreplace_at(dir, leaf, taken); !moved) {
    if (os_errno(moved.error()) == ENOENT) return AlreadyGone{};
    return could_not_remove(os_errno(moved.error()).value_or(EIO), path, stamp);
  }
  struct stat got {};
  if (::fstatat(dir, taken.c_str(), &got, AT_SYMLINK_NOFOLLOW) != 0 || !same_but_change_time(got, stamp))
    return put_back_taken(dir, taken, leaf);
  if (::unlinkat(dir, taken.c_str(), 0) != 0) {
    const int err = errno;
    // Failing that too, it stays under the taken name, listed at the end.
    best_effort(platform::rename_noreplace_at(dir, taken, leaf));
    return KeptInFolder{text::format("it could not be removed: {}", Error::from_errno(err).message()), true};
  }
  return Removed{};
}

std::optional<RemoveOutcome> settle_taken(const fs::path& folder, std::string_view name, const ItemStamp& stamp,
                                          size_t entry) {
  // One look by path first: a resume asks this of every entry, and almost
  // always nothing is there.
  const std::string taken = taken_name(entry);
  struct stat st {};
  if (::lstat((folder / std::string(name)).replace_filename(taken).c_str(), &st) != 0) return std::nullopt;
  auto holder = open_holder(folder, name);
  if (!holder) return std::nullopt;
  const int dir = holder->first.get();
  struct stat got {};
  if (::fstatat(dir, taken.c_str(), &got, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!same_but_change_time(got, stamp)) return put_back_taken(dir, taken, holder->second);
  if (::unlinkat(dir, taken.c_str(), 0) != 0)
    return KeptInFolder{text::format("it could not be removed: {}", Error::from_errno(errno).message()), true};
  return Removed{};
}

void return_taken(const fs::path& folder, std::string_view name, size_t entry) {
  const std::string taken = taken_name(entry);
  struct stat st {};
  if (::lstat((folder / std::string(name)).replace_filename(taken).c_str(), &st) != 0) return;
  auto holder = open_holder(folder, name);
  if (!holder) return;
  (void)put_back_taken(holder->first.get(), taken, holder->second);
}

std::optional<platform::Fd> open_packed_folder(const fs::path& folder, const journal::FolderId& id) {
  platform::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0) return std::nullopt;
  if (static_cast<uint64_t>(st.st_ino) != id.file || static_cast<uint64_t>(st.st_dev) != id.volume) return std::nullopt;
  return dir;
}

Result<void> sync_source(const fs::path& folder) {
  TRYC(platform::sync_file_system(folder), "flushing {}", to_string(folder));
  return {};
}

}  // namespace kestrune::pack
