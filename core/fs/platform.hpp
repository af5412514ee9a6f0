// File-system queries and operations that must not be fooled by links or
// races: with `files`, the only code that talks to the Linux file system
// directly (one namespace, `platform`). Free functions without state; errors
// are system errors to which callers add their context.
//
// It answers what the file system holding a path can do (case sensitivity,
// flush trust, hole granularity, mounts inside a folder) and holds
// `rename_noreplace` (renameat2, else a hard link, else an empty placeholder),
// no-follow regular-file opens, walks beneath a base one `openat` at a time,
// removal only of a file whose recorded state still matches, the canonical key
// of a path, and the held output folder: from a run's start to its end
// `hold_output_folder` records the destination's device and inode, refusing a
// link there unless one may be given (`engine::output_may_be_link`), and every
// walk that starts from the destination's path (`open_output_folder`, the
// folder walks, `engine::rename_into_place` by path, the read-back, the
// folders' modes and times) refuses a path that no longer names it; a path
// beneath it is removed, renamed, looked up, opened as a regular file, listed
// or given its mode in its folder as walked down from the held folder
// (`open_parent`), and a file the run made is removed only while it has the
// device and inode it was made with.
//
// Everything that depends on the kind of file system goes through one seam,
// `platform::FsProbe`, so tests stand in for FAT, exFAT, NFS, ZFS, casefold
// ext4 and XFS ascii-ci.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/base/retry.hpp"

namespace kestrune::inline platform {

namespace fs = std::filesystem;

// Calls `f` again for as long as it fails with EINTR.
using base::retry_eintr;

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class CaseSensitivity { insensitive = 0, sensitive = 1, unknown = 2 };

// What a file is, whatever name it has: its device and inode.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

struct FileState {
  uint64_t size = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  uint32_t ctime_nsec = 0;
  bool operator==(const FileState&) const = default;
};

// File-system type numbers that the engine singles out.
namespace fstype {
inline constexpr int64_t FAT = 0x4d44;
inline constexpr int64_t EXFAT = 0x2011bab0;
inline constexpr int64_t EXT = 0xef53;
inline constexpr int64_t TMPFS = 0x01021994;
inline constexpr int64_t F2FS = 0xf2f52010;
inline constexpr int64_t XFS = 0x58465342;
inline constexpr int64_t BTRFS = 0x9123683e;
inline constexpr int64_t BCACHEFS = 0xca451a4e;
inline constexpr int64_t OVERLAY = 0x794c7630;
inline constexpr int64_t ZFS = 0x2fc12fc1;
inline constexpr int64_t NFS = 0x6969;
inline constexpr int64_t FUSE = 0x65735546;
inline constexpr int64_t PROC = 0x9fa0;
// Network file systems (besides NFS): flushes cannot be relied on.
inline constexpr int64_t SMB = 0x517b;
inline constexpr int64_t CIFS = 0xff534d42;
inline constexpr int64_t SMB2 = 0xfe534d42;
inline constexpr int64_t NCP = 0x564c;
inline constexpr int64_t CEPH = 0x00c36400;
inline constexpr int64_t V9FS = 0x01021997;
inline constexpr int64_t GFS2 = 0x01161970;
inline constexpr int64_t LUSTRE = 0x0bd00bd0;
inline constexpr int64_t AFS = 0x5346414f;
inline constexpr int64_t CODA = 0x73757245;
inline constexpr int64_t OCFS2 = 0x7461636f;
inline constexpr int64_t VBOXSF = 0x786f4256;
inline constexpr int64_t VMHGFS = 0xbacbacbc;
}  // namespace fstype

// Whether a type number is one of the network file systems of the table (NFS included).
bool is_network_fs(int64_t type);

// The one seam through which the file-system kind of an open descriptor and
// the case-folding answers of a folder are asked, so tests can stand in for
// file systems this machine cannot mount. Every query of this layer and of
// engine_files that depends on the kind of file system goes through it. A
// member left empty in a probe handed to set_fs_probe falls back to the
// system's answer, so a test sets only what it stands in for.
struct FsProbe {
  // The fstatfs type number and block size (f_bsize) of an open descriptor; nullopt on failure.
  std::function<std::optional<std::pair<int64_t, uint64_t>>(int fd)> type_of;
  // The casefold inode flag of an open folder (ext4, tmpfs, F2FS); nullopt when the ioctl fails.
  std::function<std::optional<bool>(int fd)> casefold_flag;
  // The ASCII case-insensitive geometry flag of an XFS file system; nullopt when the ioctl fails.
  std::function<std::optional<bool>(int fd)> xfs_ascii_ci;
  // The statvfs fragment size of a path (the block size when the fragment size
  // is 0); nullopt on failure. Used by platform::block_size_at.
  std::function<std::optional<uint64_t>(const fs::path& path)> fragment_size;
};
// The probe in force (the system's unless a test replaced it).
const FsProbe& fs_probe();
// Replaces the probe; returns the previous one. For tests: not safe while
// another thread is asking a query.
FsProbe set_fs_probe(FsProbe probe);
FsProbe system_fs_probe();

CaseSensitivity case_sensitivity(const fs::path& dir);
// A caveat text, or nullopt when flushes can be trusted.
std::optional<std::string> flush_reliability(const fs::path& path);
Result<void> sync_file_system(const fs::path& path);
Result<std::vector<fs::path>> mounts_inside(const fs::path& dir);
// The mount points of a mountinfo text, unescaped, in file order.
std::vector<std::string> mount_points(std::string_view mountinfo);
uint64_t punch_granularity(const fs::path& path);
bool is_fat(const fs::path& path);

// Beneath one held output folder, both names are taken in their folders as
// walked down from it (`open_parent`), never through a link or a folder put
// in its place.
Result<void> rename_noreplace(const fs::path& from, const fs::path& to);
// A rename that may replace what is at `to`, reached as rename_noreplace reaches it.
Result<void> rename_over(const fs::path& from, const fs::path& to);
// The same between two names of one folder, open as `dir`: no walk down the
// path again, and no link on the way can redirect it.
Result<void> rename_noreplace_at(int dir, const std::string& from, const std::string& to);
// "it is not a regular file": a path refused for naming anything else.
Error not_regular_file();
// What is left to read from `fd`, to its end.
Result<std::string> read_to_end(int fd);
// The same as bytes, `expected` of them reserved first.
Result<std::vector<uint8_t>> read_to_end_bytes(int fd, size_t expected);
// Read-only, no final link followed, never blocks on a FIFO; regular files
// only. Beneath a held output folder, reached as open_parent reaches it.
Result<Fd> open_regular_nofollow(const fs::path& path);
// The same, for reading and writing.
Result<Fd> open_regular_rw(const fs::path& path);
void unlock_file(int fd);
// Without following its last name; beneath a held output folder, in its
// folder as open_parent reaches it.
Result<void> set_mode(const fs::path& path, uint32_t mode);
Result<void> set_mode_fd(int fd, std::optional<uint32_t> mode);
// The process's file-creation mask, read once: the programs never change it.
uint32_t process_umask();
Result<uint64_t> allocated_bytes(const fs::path& path);
bool same_file_by_lookup(const fs::path& a, const fs::path& b);
Result<FileState> file_state(const fs::path& path);
FileState file_state_of(const struct stat& st);
Result<bool> remove_if_unchanged(const fs::path& base, const fs::path& rel, const FileState& expected);
// The open folder that holds the last component of `rel` beneath `base`, and that component.
Result<std::pair<Fd, std::string>> open_folder_beneath(const fs::path& base, const fs::path& rel);

// ---- The output folder of a run, known by what it is, not by its name.
// While a hold on a folder lives, every walk beneath it that starts from its
// path (`open_output_folder`, and through it `open_folder_beneath` and
// `remove_if_unchanged`) opens the path and refuses it unless it is still
// the folder held: one moved away and replaced by a link or another folder
// mid-run gets nothing written into what now stands at the name.
class OutputFolderHold {
 public:
  OutputFolderHold() = default;
  OutputFolderHold(OutputFolderHold&& o) noexcept : key_(std::exchange(o.key_, {})) {}
  OutputFolderHold& operator=(OutputFolderHold&& o) noexcept;
  OutputFolderHold(const OutputFolderHold&) = delete;
  OutputFolderHold& operator=(const OutputFolderHold&) = delete;
  ~OutputFolderHold();

 private:
  friend Result<OutputFolderHold> hold_output_folder(const fs::path& folder, bool through_link);
  std::string key_;
};
// Holds the folder that `folder` names now; a folder held already by another
// run of this process must be the same one. Unless `through_link`, a link
// at the path itself is refused (`linked_output_text`).
Result<OutputFolderHold> hold_output_folder(const fs::path& folder, bool through_link);
// The folder open for reading; refused, with nothing opened beneath it, when
// a hold on that path is alive and the path no longer names the folder held.
Result<Fd> open_output_folder(const fs::path& folder);
// The held output folder that `path` lies beneath, as it was held, if one does.
std::optional<fs::path> held_output_folder_of(const fs::path& path);
// Whether both lie beneath the same held output folder.
bool beneath_one_held_folder(const fs::path& a, const fs::path& b);
// The open folder that holds `path`, and its last name: beneath a held output
// folder, walked down from it without following a link and refused when the
// folder was replaced; elsewhere, the folder its parent path names.
Result<std::pair<Fd, std::string>> open_parent(const fs::path& path);
// A folder open to list it: beneath a held output folder, walked down from it
// as open_parent walks, the last name not followed; elsewhere as
// open_output_folder opens it.
Result<Fd> open_folder_to_list(const fs::path& folder);
// What is at `path`, its last name not followed, reached as open_parent reaches it.
Result<struct stat> lstat_beneath(const fs::path& path);
// Removes the regular file at `path` (reached as open_parent reaches it) that
// the run made: with `made`, only while it is still that file. Its size when
// removed; nothing when something else or nothing is there.
Result<std::optional<uint64_t>> remove_made_file(const fs::path& path, std::optional<FileId> made);
FileId file_id_of(const struct stat& st);
Result<FileId> file_id(int fd);
// The refusal of a held output folder that is no longer the folder held.
std::string replaced_output_text(const fs::path& folder);
// The refusal of an output folder whose own name is a link where none may be.
std::string linked_output_text(const fs::path& folder);
std::string normalize_for_key(const fs::path& path);
// Full Unicode lower-casing (final sigma included) of a lossily decoded text.
std::string key_text(std::string_view bytes);
std::string canonical_path(const fs::path& path);

// Flushes each file of the list on up to 32 threads; the earliest failing
// index with its error, or nullopt when all were flushed. Every file is
// attempted; the threads ("kestrune-flush") are joined before it returns.
std::optional<std::pair<size_t, Error>> run_flush_threads(const std::vector<fs::path>& paths);

// The state that the threads of one run_flush_threads call share.
struct FlushState {
  explicit FlushState(const std::vector<fs::path>& p) : paths(p) {}
  const std::vector<fs::path>& paths;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::optional<std::pair<size_t, Error>> failure;  // guarded by mutex
};
// The loop each participating thread runs: takes the next index, opens the
// file with open_regular_nofollow, fsyncs it, and keeps the failure with the
// smallest index.
void flush_worker(FlushState& state);

// A path's display form: bytes that are not UTF-8 shown as U+FFFD.
std::string to_string(const fs::path& path);

// ---- Paths read component by component, and their absolute forms. ----
// One component of a byte path, as the system's path rules read it: a leading
// root; "." only as the first component of a relative path; "..", and names.
// Repeated separators, trailing separators and later "." components are not
// components.
struct PathPart {
  enum Kind { Root, CurDir, ParentDir, Name } kind;
  std::string_view text;  // a view into the path that was split
  size_t offset;          // where the component begins in that path
};
std::vector<PathPart> path_parts(std::string_view path);
// The path without its last component (trailing separators dropped, "/" kept
// for the root); nullopt for the root and for a path without components.
std::optional<std::string> parent_of(std::string_view path);
// The last component when it is a name, else empty.
std::string_view file_name_of(std::string_view path);
// The lexical absolute form (against the current folder; "." dropped, ".."
// kept, links not resolved). Returns the path itself when the current folder
// cannot be read.
fs::path lexical_absolute(const fs::path& path);
// The absolute form of `path`, cut back to its nearest existing ancestor.
fs::path absolute_path(const fs::path& path);

}  // namespace kestrune::inline platform
