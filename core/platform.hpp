// File-system queries and operations that must not be fooled by links or
// races. Free functions without state; errors are system errors to which
// callers add their context.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace platform {

namespace fs = std::filesystem;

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
}  // namespace fstype

// The one seam through which the file-system kind of an open descriptor and
// the case-folding answers of a folder are asked, so tests can stand in for
// file systems this machine cannot mount.
struct FsProbe {
  // The fstatfs type number and block size of an open descriptor; nullopt on failure.
  std::function<std::optional<std::pair<int64_t, uint64_t>>(int fd)> type_of;
  // The casefold inode flag of an open folder (ext4, tmpfs, F2FS); nullopt when the ioctl fails.
  std::function<std::optional<bool>(int fd)> casefold_flag;
  // The ASCII case-insensitive geometry flag of an XFS file system; nullopt when the ioctl fails.
  std::function<std::optional<bool>(int fd)> xfs_ascii_ci;
};
// The probe in force (the system's unless a test replaced it).
const FsProbe& fs_probe();
// Replaces the probe; returns the previous one. For tests.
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

Result<void> rename_noreplace(const fs::path& from, const fs::path& to);
// Read-only, no final link followed, never blocks on a FIFO; regular files only.
Result<Fd> open_regular_nofollow(const fs::path& path);
// The same, for reading and writing.
Result<Fd> open_regular_rw(const fs::path& path);
void unlock_file(int fd);
Result<void> set_mode(const fs::path& path, uint32_t mode);
Result<void> set_mode_fd(int fd, std::optional<uint32_t> mode);
Result<uint64_t> allocated_bytes(const fs::path& path);
bool same_file_by_lookup(const fs::path& a, const fs::path& b);
Result<FileState> file_state(const fs::path& path);
FileState file_state_of(const struct stat& st);
Result<bool> remove_if_unchanged(const fs::path& base, const fs::path& rel, const FileState& expected);
// The open folder that holds the last component of `rel` beneath `base`, and that component.
Result<std::pair<Fd, std::string>> open_folder_beneath(const fs::path& base, const fs::path& rel);
std::string normalize_for_key(const fs::path& path);
// Full Unicode lower-casing (final sigma included) of a lossily decoded text.
std::string key_text(std::string_view bytes);
std::string canonical_path(const fs::path& path);

// Flushes each file of the list on up to 32 threads; the earliest failing
// index with its error, or nullopt when all were flushed.
std::optional<std::pair<size_t, Error>> run_flush_threads(const std::vector<fs::path>& paths);

// A path's display form: bytes that are not UTF-8 shown as U+FFFD.
std::string to_string(const fs::path& path);

}  // namespace platform
