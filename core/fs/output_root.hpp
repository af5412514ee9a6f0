// Folder descriptors held open beneath the destination of an extraction from
// standard input. Every folder is reached one openat at a time from the
// destination's own descriptor, never following a link, and checked against
// the identity it had when first seen, so that a link or folder swapped in by
// another process cannot redirect a write; files are created without a name
// and named only when whole.
//
// One thread owns an OutputRoot; nothing in it is shared.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline platform {

namespace fs = std::filesystem;

// The output's file system cannot make a file without a name (O_TMPFILE).
struct NoUnnamedFiles {
  std::filesystem::path path;
};
std::string error_text(const NoUnnamedFiles&);
std::string error_debug(const NoUnnamedFiles&);

// What stands at a path beneath the root.
enum class FolderKind { missing, folder, other };

// More folder descriptors than this are closed again, least recently used first.
inline constexpr size_t MAX_CACHED_FOLDERS = 60;

// "/proc/self/fd/N": the name through which a descriptor is linked or reopened.
std::string proc_fd_path(int fd);

// A relative path's folder ("" for the root) and last component.
std::pair<std::string, std::string> split_parent(std::string_view rel);

// Whether files without a name can be created in the open folder.
bool probe_folder(int dir);

// What statx tells of a file, enough to know it again.
struct StatxIdentity {
  uint64_t inode = 0;
  uint32_t dev_major = 0, dev_minor = 0;
  bool has_btime = false;
  int64_t btime_sec = 0;
  uint32_t btime_nsec = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0, ctime_sec = 0;
  uint32_t mtime_nsec = 0, ctime_nsec = 0;
  uint32_t mode = 0, uid = 0, nlink = 0;
  uint64_t mount_id = 0;
  bool has_mount_id = false;
};
// statx of an open descriptor (AT_EMPTY_PATH, no link followed).
Result<StatxIdentity> statx_of(int fd);
// statx of a name in an open folder, no link followed.
Result<StatxIdentity> statx_at(int dir, const std::string& name);

class OutputRoot {
 public:
  OutputRoot(OutputRoot&&) noexcept = default;
  OutputRoot& operator=(OutputRoot&&) noexcept = default;

  // The destination opened as the root; none when this system cannot write
  // unnamed files there (no proc file system, statx refused, or a file system
  // without them): the caller then writes named working files.
  static Result<std::optional<OutputRoot>> open(const fs::path& destination);

  // The folder's descriptor, borrowed (the root keeps it), walking from the
  // root and creating the missing folders when `create` (their relative paths
  // appended to `created`); none when it is missing and `create` is not set.
  // A folder that is no longer the one first seen fails with an InvalidData
  // error whose text is its relative path; a folder on another file system
  // without unnamed files with an Unsupported one; a link or a file on the way
  // with ENOTDIR.
  Result<std::optional<int>> folder(std::string_view rel, bool create, std::vector<std::string>* created = nullptr);
  // An owned descriptor of the subfolder `name` of `parent`.
  Result<Fd> open_subfolder(int parent, const std::string& name);
  Result<FolderKind> kind_beneath(std::string_view rel);
  // A new file without a name in the folder, open for reading and writing, mode 0600.
  Result<Fd> create_tmpfile_in(std::string_view folder_rel);
  // Gives the unnamed file its name; an existing name fails with EEXIST.
  Result<void> link_tmpfile_at(std::string_view rel, int fd);

  // Whether files in the folder (open in the cache, or the root's own) get
  // a birth time, which tells a file from another put in its place.
  bool birth_times_in(std::string_view folder_rel) const;
  // Whether this run made the folder, and then whether no other user can
  // rename what lies above it.
  std::optional<bool> made_trusted(const std::string& rel) const;
  // How many descriptors may be open at once, and how many the cache holds.
  size_t budget() const { return budget_; }
  size_t cached() const { return cache_.size(); }

 private:
  OutputRoot() = default;
  struct Cached {
    Fd fd;
    uint64_t used = 0;
    uint64_t fs_id = 0;
    bool has_btime = false;
  };
  void evict();

  Fd root_;
  uint64_t fs_id_ = 0;
  bool root_btime_ = false;
  std::map<std::string, Cached> cache_;
  std::map<std::string, StatxIdentity> identities_;
  std::map<std::string, bool> created_;
  std::set<uint64_t> probed_;
  uint64_t counter_ = 0;
  size_t budget_ = 16;
};

}  // namespace kestrune::inline platform
