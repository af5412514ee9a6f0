/*
 * Wraps the system calls behind file handling: asking about file systems, renaming without
 * replacing, opening only regular files, turning paths into comparison keys and flushing lists of
 * files on threads. Much of it depends on a table of held output folders guarded by one mutex.
 * Once hold_output_folder has recorded a folder's device and inode, paths beneath it are walked
 * name by name from a checked descriptor without following links, wherever an operation goes
 * through `open_parent` or `beneath`. Other paths go to the kernel as they are. Questions about a
 * file system's type and flags pass through a probe that can be replaced.
 */
#include "core/fs/platform.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/base/text.hpp"

namespace kestrune::inline platform {

// ---------------------------------------------------------------- Fd

Fd& Fd::operator=(Fd&& o) noexcept {
  // Letting go of the other's descriptor before taking it leaves one owner, so it is not closed
  // twice.
  if (this != &o) reset(o.release());
  return *this;
}

Fd::~Fd() { reset(); }

// Closes what was held unless the same number is handed back, in which case it stays open. A
// negative number means nothing is held.
void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

namespace {

// The system calls take C strings that end at the first NUL, so `a\0b` would silently act on `a`.
// Functions here that take a path from outside therefore ask this before calling c_str().
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Error nul_error() { return Error::io(IoKind::InvalidInput, "the path holds a NUL byte"); }
// The bare invalid-input error of the walks beneath a base (no text of its own;
// the caller's context names the path).
Error invalid_input() { return Error::io(IoKind::InvalidInput, ""); }
Error sys_error(int e) { return Error::from_errno(e); }

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  fd = platform::retry_eintr([&] { return ::open(path, flags, mode); });
  return fd;
}

int openat_retry(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  fd = platform::retry_eintr([&] { return ::openat(dir, name, flags, mode); });
  return fd;
}

int fsync_retry(int fd) {
  int r;
  r = platform::retry_eintr([&] { return ::fsync(fd); });
  return r;
}

// Opens a path read-only for a question about its file system; -1 on failure.
// Non-blocking, so a FIFO at the path cannot hold the question up.
int open_for_query(const fs::path& path) {
  if (has_nul(path.native())) return -1;
  return open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// ---- The system's answers behind the seam.

std::optional<std::pair<int64_t, uint64_t>> system_type_of(int fd) {
  struct statfs st;
  int r;
  r = platform::retry_eintr([&] { return ::fstatfs(fd, &st); });
  if (r != 0) return std::nullopt;
  // Type numbers are 32-bit magic values; keep them positive on every word size.
  int64_t type = static_cast<int64_t>(static_cast<uint32_t>(st.f_type));
  return std::make_pair(type, static_cast<uint64_t>(st.f_bsize));
}

// None when the file system does not answer the request, which case_sensitivity turns into
// `unknown` and not into `sensitive`.
std::optional<bool> system_casefold_flag(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;
  return (static_cast<unsigned>(flags) & 0x40000000u) != 0;
}

std::optional<bool> system_xfs_ascii_ci(int fd) {
  // XFS_IOC_FSGEOMETRY_V1: a 112-byte record, the 32-bit flags word at byte 92.
  constexpr unsigned long XFS_IOC_FSGEOMETRY_V1 = 0x80705864ul;
  alignas(8) unsigned char geom[112] = {};
  if (::ioctl(fd, XFS_IOC_FSGEOMETRY_V1, geom) != 0) return std::nullopt;
  uint32_t flags;
  // Copied out and not read through a cast pointer, since the record is a plain byte array.
  std::memcpy(&flags, geom + 92, sizeof flags);
  return (flags & 0x1000u) != 0;
}

std::optional<uint64_t> system_fragment_size(const fs::path& path) {
  if (has_nul(path.native())) return std::nullopt;
  struct statvfs st;
  int r;
  r = platform::retry_eintr([&] { return ::statvfs(path.c_str(), &st); });
  if (r != 0) return std::nullopt;
  // Some file systems report no fragment size; their block size then stands in for it.
  return st.f_frsize ? static_cast<uint64_t>(st.f_frsize) : static_cast<uint64_t>(st.f_bsize);
}

// Set up on first use, which the language makes safe between threads. Replacing it later takes no
// lock, so set_fs_probe must not run while another thread is asking.
FsProbe& current_probe() {
  static FsProbe probe = system_fs_probe();
  return probe;
}

std::optional<int64_t> type_of_fd(int fd) {
  auto t = fs_probe().type_of(fd);
  if (!t) return std::nullopt;
  return t->first;
}

}  // namespace

FsProbe system_fs_probe() {
  return FsProbe{system_type_of, system_casefold_flag, system_xfs_ascii_ci, system_fragment_size};
}

const FsProbe& fs_probe() { return current_probe(); }

// Functions left empty are filled in from the system's own, so a caller may replace just `type_of`
// and keep the rest working. The previous probe is returned so that it can be put back with a
// second call.
FsProbe set_fs_probe(FsProbe probe) {
  FsProbe sys = system_fs_probe();
  if (!probe.type_of) probe.type_of = sys.type_of;
  if (!probe.casefold_flag) probe.casefold_flag = sys.casefold_flag;
  if (!probe.xfs_ascii_ci) probe.xfs_ascii_ci = sys.xfs_ascii_ci;
  if (!probe.fragment_size) probe.fragment_size = sys.fragment_size;
  return std::exchange(current_probe(), std::move(probe));
}

// FUSE is not in this list; flush_reliability tests for it separately because it words that case
// differently.
bool is_network_fs(int64_t type) {
  switch (type) {
    case fstype::NFS:
    case fstype::SMB:
    case fstype::CIFS:
    case fstype::SMB2:
    case fstype::NCP:
    case fstype::CEPH:
    case fstype::V9FS:
    case fstype::GFS2:
    case fstype::LUSTRE:
    case fstype::AFS:
    case fstype::CODA:
    case fstype::OCFS2:
    case fstype::VBOXSF:
    case fstype::VMHGFS:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- queries

CaseSensitivity case_sensitivity(const fs::path& dir) {
  if (has_nul(dir.native())) return CaseSensitivity::unknown;
  Fd fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return CaseSensitivity::unknown;
  std::optional<int64_t> type = type_of_fd(fd.get());
  if (!type) return CaseSensitivity::unknown;
  // Carries the difference between "no answer" and "the flag is off" over into the result, since
  // only the second proves that case matters.
  auto from_flag = [](std::optional<bool> flag) {
    if (!flag) return CaseSensitivity::unknown;
    return *flag ? CaseSensitivity::insensitive : CaseSensitivity::sensitive;
  };
  switch (*type) {
    case fstype::FAT:
    case fstype::EXFAT:
      return CaseSensitivity::insensitive;
    case fstype::BTRFS:
      return CaseSensitivity::sensitive;
    case fstype::EXT:
    case fstype::TMPFS:
    case fstype::F2FS:
      return from_flag(fs_probe().casefold_flag(fd.get()));
    case fstype::XFS:
      return from_flag(fs_probe().xfs_ascii_ci(fd.get()));
    default:
      return CaseSensitivity::unknown;
  }
}

// None means there is no reservation to report. A path that cannot be opened gets the same words
// as an unknown file system, so a failure to find out does not pass for a reliable flush.
std::optional<std::string> flush_reliability(const fs::path& path) {
  static const char* const UNIDENTIFIED =
      "a file system Kestrune could not identify, so it cannot rely on a flush having reached the disk";
  Fd fd(open_for_query(path));
  if (!fd.valid()) return UNIDENTIFIED;
  std::optional<int64_t> type = type_of_fd(fd.get());
  if (!type) return UNIDENTIFIED;
  if (*type == fstype::FAT)
    return "a FAT file system, which keeps a file's time to two seconds and no time of change, so a file that "
           "changed cannot be told from one that did not";
  if (*type == fstype::EXFAT)
    return "an exFAT file system, which keeps no time of change for a file and no log of its own, so a file that "
           "changed cannot be told from one that did not";
  if (*type == fstype::FUSE) return "a FUSE file system, where Kestrune cannot rely on a flush having reached the disk";
  if (is_network_fs(*type))
    return "a network file system, where Kestrune cannot rely on a flush having reached the disk";
  return std::nullopt;
}

Result<void> sync_file_system(const fs::path& path) {
  if (has_nul(path.native())) return fail(nul_error());
  Fd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(sys_error(errno));
  if (::syncfs(fd.get()) != 0) return fail(sys_error(errno));
  std::optional<int64_t> type = type_of_fd(fd.get());
  // FAT, exFAT and a type that cannot be read get an fsync of the opened path on top of syncfs;
  // either call failing fails the whole function.
  if (!type || *type == fstype::FAT || *type == fstype::EXFAT) {
    if (fsync_retry(fd.get()) != 0) return fail(sys_error(errno));
  }
  return {};
}

namespace {

// Empty pieces are dropped, so `/a//b/` gives `a` and `b`, and `/` gives nothing. `.` and `..` are
// kept as they are. The views point into `p`, which must outlive them.
std::vector<std::string_view> split_components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

std::optional<std::string> real_path(std::string_view p) {
  if (has_nul(p)) return std::nullopt;
  std::string s(p);
  char* r = ::realpath(s.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

}  // namespace

// A line with fewer than five fields is skipped. From `36 35 98:0 / /mnt/my\040disk rw` the result
// is `/mnt/my disk`.
std::vector<std::string> mount_points(std::string_view mountinfo) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < mountinfo.size()) {
    size_t end = mountinfo.find('\n', pos);
    if (end == std::string_view::npos) end = mountinfo.size();
    std::string_view line = mountinfo.substr(pos, end - pos);
    pos = end + 1;
    // Fields are separated by single spaces; the fifth is the mount point.
    size_t start = 0;
    int field = 0;
    std::string_view fifth;
    bool found = false;
    for (;;) {
      size_t sp = line.find(' ', start);
      std::string_view f = line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
      if (field == 4) {
        fifth = f;
        found = true;
        break;
      }
      if (sp == std::string_view::npos) break;
      start = sp + 1;
      ++field;
    }
    if (!found) continue;
    std::string mp;
    mp.reserve(fifth.size());
    for (size_t i = 0; i < fifth.size(); ++i) {
      // The kernel writes blanks and the like as a backslash and three octal digits: `\040` is
      // 0*64 + 4*8 + 0 = 32, a space. The bound on `i + 3` keeps the look ahead inside the field,
      // and a backslash without three digits after it is copied as it stands.
      if (fifth[i] == '\\' && i + 3 < fifth.size() && is_octal(fifth[i + 1]) && is_octal(fifth[i + 2]) &&
          is_octal(fifth[i + 3])) {
        int v = (fifth[i + 1] - '0') * 64 + (fifth[i + 2] - '0') * 8 + (fifth[i + 3] - '0');
        mp.push_back(static_cast<char>(v & 0xff));
        i += 3;
      } else {
        mp.push_back(fifth[i]);
      }
    }
    out.push_back(std::move(mp));
  }
  return out;
}

// Mount points are listed in resolved form, so `dir` is resolved for the comparison, but the
// answers keep the caller's spelling: with `out` resolving to `/srv/out`, a mount at
// `/srv/out/a/b` comes back as `out/a/b`.
Result<std::vector<fs::path>> mounts_inside(const fs::path& dir) {
  if (has_nul(dir.native())) return fail(nul_error());
  char* r = ::realpath(dir.c_str(), nullptr);
  if (!r) return fail(sys_error(errno));
  std::string canon(r);
  std::free(r);

  Fd fd(open_retry("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(sys_error(errno));
  const std::string info = TRY(read_to_end(fd.get()));

  std::vector<std::string_view> base = split_components(canon);
  std::vector<fs::path> out;
  for (const std::string& mp : mount_points(info)) {
    std::vector<std::string_view> parts = split_components(mp);
    // Comparing whole components keeps `/srv/output` from counting as inside `/srv/out`. The
    // length test leaves out a mount on the folder itself.
    if (parts.size() <= base.size() || !std::equal(base.begin(), base.end(), parts.begin())) continue;
    fs::path p = dir;
    for (size_t i = base.size(); i < parts.size(); ++i) p /= fs::path(std::string(parts[i]));
    out.push_back(std::move(p));
  }
  return out;
}

// A path that cannot be asked about gets 128 MiB, the largest of the fixed answers. Elsewhere the
// reported block size is used but never less than 64 KiB: 4096 gives 65536, and 1 MiB stays 1 MiB.
uint64_t punch_granularity(const fs::path& path) {
  constexpr uint64_t FALLBACK = 134217728;
  Fd fd(open_for_query(path));
  if (!fd.valid()) return FALLBACK;
  auto t = fs_probe().type_of(fd.get());
  if (!t) return FALLBACK;
  if (t->first == fstype::ZFS) return 16777216;
  if (t->first == fstype::BTRFS) return 134217728;
  return std::max<uint64_t>(t->second, 65536);
}

// False also when the path cannot be opened or its type read, so it does not prove another file
// system.
bool is_fat(const fs::path& path) {
  Fd fd(open_for_query(path));
  if (!fd.valid()) return false;
  std::optional<int64_t> type = type_of_fd(fd.get());
  return type && *type == fstype::FAT;
}

// ---------------------------------------------------------------- operations

namespace {

int remove_name(int dir, const char* name) { return dir == AT_FDCWD ? ::unlink(name) : ::unlinkat(dir, name, 0); }

// `f` relative to `from`, `t` to `dir` (AT_FDCWD for paths).
Result<void> rename_noreplace_in(int from, const char* f, int dir, const char* t) {
  // Tries three ways in turn, each only when the one before is not supported: the kernel's own
  // flag, a hard link followed by removing the old name, and last a placeholder that the rename
  // then replaces.
  int r;
  r = platform::retry_eintr([&] { return ::renameat2(from, f, dir, t, RENAME_NOREPLACE); });
  if (r == 0) return {};
  // Only the codes that can mean "no such feature here" go on to the next way. Others are final,
  // above all EEXIST, the answer when the target is taken.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(sys_error(errno));

  // No RENAME_NOREPLACE here: a hard link never replaces either.
  r = platform::retry_eintr([&] { return ::linkat(from, f, dir, t, 0); });
  if (r == 0) {
    remove_name(from, f);  // when this fails both names remain, and the move still happened
    return {};
  }
  if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) return fail(sys_error(errno));

  // No hard links either (FAT): reserve the target with an empty file of our own.
  int held;
  // O_EXCL makes this fail with EEXIST when the name is taken, so an existing file is not touched.
  held =
      platform::retry_eintr([&] { return ::openat(dir, t, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); });
  Fd holder(held);
  if (!holder.valid()) return fail(sys_error(errno));
  struct stat mine, there;
  if (::fstat(holder.get(), &mine) != 0) return fail(sys_error(errno));
  // The name must still lead to the empty file just made. If it was swapped or written to in
  // between, the rename would destroy somebody's data, so the target counts as taken.
  if (::fstatat(dir, t, &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != mine.st_dev ||
      there.st_ino != mine.st_ino || there.st_size != 0)
    return fail(sys_error(EEXIST));
  struct stat again;
  if (::fstat(holder.get(), &again) != 0 || again.st_size != 0) return fail(sys_error(EEXIST));
  holder.reset();

  int moved = from == AT_FDCWD && dir == AT_FDCWD ? ::rename(f, t) : ::renameat(from, f, dir, t);
  if (moved != 0) {
    // Saved first, because the lookup and the removal below may overwrite errno and the caller
    // needs to hear why the rename failed.
    int e = errno;
    struct stat now;
    // The placeholder is removed after a failed rename, but only while the name still leads to
    // that same empty file; anything else there is left alone.
    if (::fstatat(dir, t, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino &&
        now.st_size == 0)
      remove_name(dir, t);
    return fail(sys_error(e));
  }
  return {};
}

}  // namespace

Result<void> rename_noreplace(const fs::path& from, const fs::path& to) {
  if (has_nul(from.native()) || has_nul(to.native())) return fail(nul_error());
  // When both paths lie beneath the same held folder, each parent is opened by a walk that follows
  // no link, and the rename works on bare names inside those two descriptors. Otherwise the paths
  // are used as given.
  if (beneath_one_held_folder(from, to)) {
    auto [from_dir, from_name] = TRY(open_parent(from));
    auto [to_dir, to_name] = TRY(open_parent(to));
    return rename_noreplace_in(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str());
  }
  return rename_noreplace_in(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

Result<void> rename_noreplace_at(int dir, const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return fail(nul_error());
  return rename_noreplace_in(dir, from.c_str(), dir, to.c_str());
}

// Unlike rename_noreplace, a file already at `to` is replaced, in one step as rename does it.
Result<void> rename_over(const fs::path& from, const fs::path& to) {
  if (has_nul(from.native()) || has_nul(to.native())) return fail(nul_error());
  if (beneath_one_held_folder(from, to)) {
    auto [from_dir, from_name] = TRY(open_parent(from));
    auto [to_dir, to_name] = TRY(open_parent(to));
    if (::renameat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str()) != 0)
      return fail(sys_error(errno));
    return {};
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(sys_error(errno));
  return {};
}

FileId file_id_of(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<FileId> file_id(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(sys_error(errno));
  return file_id_of(st);
}

Result<struct stat> lstat_beneath(const fs::path& path) {
  if (has_nul(path.native())) return fail(nul_error());
  auto [dir, name] = TRY(open_parent(path));
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(sys_error(errno));
  return st;
}

// Answers the size of the file removed, or none when nothing was: its folder or name is gone, it
// is not a regular file, or it is not the file `made` identifies. Removing an empty file gives 0,
// which is not the same as none. Without `made`, any regular file at the path goes.
Result<std::optional<uint64_t>> remove_made_file(const fs::path& path, std::optional<FileId> made) {
  if (has_nul(path.native())) return fail(nul_error());
  auto parent = open_parent(path);
  // Its folder gone, so is the file.
  if (!parent && os_errno(parent.error()) == ENOENT) return std::optional<uint64_t>();
  if (!parent) return fail(std::move(parent.error()));
  auto& [dir, name] = *parent;
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A name that is already gone is the wanted outcome, not a failure; the same holds if it
    // disappears before unlinkat.
    if (errno == ENOENT) return std::optional<uint64_t>();
    return fail(sys_error(errno));
  }
  if (!S_ISREG(st.st_mode) || (made && !(file_id_of(st) == *made))) return std::optional<uint64_t>();
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return std::optional<uint64_t>();
    return fail(sys_error(errno));
  }
  return std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
}

namespace {

// A path beneath a held output folder as a name in its folder, walked down
// as open_parent walks; any other path as it is, from the working folder
// (its folder is opened for nothing, so one the user may only pass through
// still works).
struct Beneath {
  Fd dir;
  std::string name;
  // The number is only good while this object lives, since `dir` closes it on destruction; callers
  // keep the object in a local for that reason.
  int at() const { return dir.valid() ? dir.get() : AT_FDCWD; }
};
Result<Beneath> beneath(const fs::path& path) {
  if (!held_output_folder_of(path)) return Beneath{Fd(), path.native()};
  auto [dir, name] = TRY(open_parent(path));
  return Beneath{std::move(dir), std::move(name)};
}

// The type is read from the open descriptor and not from the path, so what was tested is what the
// caller gets. A link as the last component is refused by O_NOFOLLOW.
Result<Fd> open_regular(const fs::path& path, int flags) {
  if (has_nul(path.native())) return fail(nul_error());
  const Beneath at = TRY(beneath(path));
  Fd fd(openat_retry(at.at(), at.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(sys_error(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(sys_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file());
  return fd;
}

}  // namespace

Error not_regular_file() { return Error::io(IoKind::InvalidInput, "it is not a regular file"); }

namespace {

// Reads from the descriptor's current position to the end and appends to what `out` already holds.
// A short read just leads to another round; only a read of 0 ends the loop. A failure discards
// what was gathered.
template <class Bytes>
Result<Bytes> read_all_into(int fd, Bytes out) {
  char buf[65536];
  for (;;) {
    ssize_t n = platform::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      return fail(sys_error(errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace

Result<std::string> read_to_end(int fd) { return read_all_into(fd, std::string()); }

// `expected` only reserves room: a file that turns out longer is still read whole, and a shorter
// one gives a shorter result.
Result<std::vector<uint8_t>> read_to_end_bytes(int fd, size_t expected) {
  std::vector<uint8_t> out;
  out.reserve(expected);
  return read_all_into(fd, std::move(out));
}

// O_NONBLOCK keeps the open from waiting for a writer when a pipe has the name; open_regular then
// refuses it by type.
Result<Fd> open_regular_nofollow(const fs::path& path) { return open_regular(path, O_RDONLY | O_NONBLOCK); }

Result<Fd> open_regular_rw(const fs::path& path) { return open_regular(path, O_RDWR); }

void unlock_file(int fd) { ::flock(fd, LOCK_UN); }

Result<void> set_mode(const fs::path& path, uint32_t mode) {
  if (has_nul(path.native())) return fail(nul_error());
  // Beneath a held folder, a folder on the way that was swapped for a link
  // gets no file's mode changed where it points.
  const Beneath at = TRY(beneath(path));
  const auto m = static_cast<mode_t>(mode);
  if (::fchmodat(at.at(), at.name.c_str(), m, AT_SYMLINK_NOFOLLOW) == 0) return {};
  // Some systems cannot change a mode without following links and say EOPNOTSUPP. The fallback
  // uses the following form, so it first looks at the name itself and goes on only for a regular
  // file; links, folders and the rest keep the error.
  if (errno != EOPNOTSUPP) return fail(sys_error(errno));
  struct stat st;
  if (::fstatat(at.at(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(sys_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(sys_error(EOPNOTSUPP));
  if (::fchmodat(at.at(), at.name.c_str(), m, 0) != 0) return fail(sys_error(errno));
  return {};
}

Result<void> set_mode_fd(int fd, std::optional<uint32_t> mode) {
  // No mode means nothing to change, which is success. Otherwise only the permission bits are
  // applied: 04755 sets 0755.
  if (!mode) return {};
  int r;
  r = platform::retry_eintr([&] { return ::fchmod(fd, static_cast<mode_t>(*mode & 0777)); });
  if (r != 0) return fail(sys_error(errno));
  return {};
}

uint32_t process_umask() {
  // Worked out once per process; a later change of the umask is not seen here.
  static const uint32_t mask = [] {
    // The kernel shows it without changing it; setting it to read it back
    // would let a file made meanwhile by another thread escape it.
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      unsigned value = 0;
      bool found = false;
      while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &value) == 1;
      std::fclose(f);
      if (found) return static_cast<uint32_t>(value & 0777);
    }
    const mode_t old = ::umask(022);
    ::umask(old);
    return static_cast<uint32_t>(old & 0777);
  }();
  return mask;
}

// Counts the blocks really in use, in units of 512 bytes: a sparse file of 1 GiB with 8 blocks
// gives 4096. Links are followed.
Result<uint64_t> allocated_bytes(const fs::path& path) {
  if (has_nul(path.native())) return fail(nul_error());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(sys_error(errno));
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// Follows links, so a link and its target are the same file. False also when either path cannot be
// looked up, so it proves nothing about missing files.
bool same_file_by_lookup(const fs::path& a, const fs::path& b) {
  if (has_nul(a.native()) || has_nul(b.native())) return false;
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

FileState file_state_of(const struct stat& st) {
  FileState s;
  s.size = static_cast<uint64_t>(st.st_size);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.device = static_cast<uint64_t>(st.st_dev);
  s.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  s.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  s.ctime_sec = static_cast<int64_t>(st.st_ctim.tv_sec);
  s.ctime_nsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  return s;
}

Result<FileState> file_state(const fs::path& path) {
  if (has_nul(path.native())) return fail(nul_error());
  const Beneath at = TRY(beneath(path));
  struct stat st;
  if (::fstatat(at.at(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(sys_error(errno));
  return file_state_of(st);
}

// True when the file was removed, false when it is there but its state differs from `expected`, in
// which case it stays. A missing file or folder is an error. `rel` must be relative: for `a/b/c`,
// the folders `a` and `b` are opened in turn and `c` is looked up in the last one.
Result<bool> remove_if_unchanged(const fs::path& base, const fs::path& rel, const FileState& expected) {
  const std::string& r = rel.native();
  if (r.empty() || r[0] == '/') return fail(invalid_input());
  size_t slash = r.rfind('/');
  std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(r).substr(0, slash);
  std::string name = slash == std::string::npos ? r : r.substr(slash + 1);
  if (has_nul(name) || name == "." || name == "..") return fail(invalid_input());

  Fd dir = TRY(open_output_folder(base));
  for (std::string_view piece : split_components(folder)) {
    // `..` would climb out of `base`, so it is refused before anything is opened for it.
    if (has_nul(piece) || piece == "..") return fail(invalid_input());
    std::string p(piece);
    Fd next(openat_retry(dir.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(sys_error(errno));
    dir = std::move(next);
  }

  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(sys_error(errno));
  if (!(file_state_of(st) == expected)) return false;
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return fail(sys_error(errno));
  return true;
}

// Opens all but the last name of `rel` and returns that folder with the last name, which need not
// exist. `./a/b` gives the folder `a` and the name `b`; a root, a `..` or a path without any name
// is invalid input. The whole path is checked before the first folder is opened.
Result<std::pair<Fd, std::string>> open_folder_beneath(const fs::path& base, const fs::path& rel) {
  std::vector<std::string_view> names;
  for (const PathPart& part : path_parts(rel.native())) {
    if (part.kind == PathPart::CurDir) continue;
    if (part.kind != PathPart::Name) return fail(invalid_input());
    if (has_nul(part.text)) return fail(invalid_input());
    names.push_back(part.text);
  }
  if (names.empty()) return fail(invalid_input());

  Fd dir = TRY(open_output_folder(base));
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    std::string p(names[i]);
    // Each step starts from the folder just opened and follows no link, so swapping a folder for a
    // link makes the walk fail and does not redirect it. The assignment below closes the previous
    // folder.
    Fd next(openat_retry(dir.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(sys_error(errno));
    dir = std::move(next);
  }
  return std::make_pair(std::move(dir), std::string(names.back()));
}

// ---------------------------------------------------------------- the output folder

namespace {

// The identity a folder had when first held, and how many holds share it. Lookups and changes in
// the table happen under held_mutex().
struct HeldFolder {
  dev_t device = 0;
  ino_t inode = 0;
  size_t holds = 0;
};

std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, HeldFolder>& held_folders() {
  static std::map<std::string, HeldFolder> m;
  return m;
}

// One spelling per folder: the lexical absolute form, without trailing separators.
std::string held_key(const fs::path& folder) {
  // Links are not resolved, so a folder reached by two routes has two keys. A relative path is
  // keyed by the working folder of the moment.
  std::string key = lexical_absolute(folder).native();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

std::string replaced_output_text(const fs::path& folder) {
  return text::format(
      "{} was moved or replaced while files were extracted into it (a link or another folder now has its name), "
      "so nothing more is written there. Put the folder back where it was, then run the same command again",
      folder);
}

OutputFolderHold& OutputFolderHold::operator=(OutputFolderHold&& o) noexcept {
  if (this != &o) {
    // Takes over the old hold, and its destructor gives that one back at the end of the block,
    // after the new key is in place.
    OutputFolderHold gone(std::move(*this));
    key_ = std::exchange(o.key_, {});
  }
  return *this;
}

OutputFolderHold::~OutputFolderHold() {
  // An empty key means no hold was counted, as after a move or a failed hold_output_folder.
  if (key_.empty()) return;
  std::lock_guard lock(held_mutex());
  auto it = held_folders().find(key_);
  if (it != held_folders().end() && --it->second.holds == 0) held_folders().erase(it);
}

std::string linked_output_text(const fs::path& folder) {
  return text::format(
      "{} was replaced by a link after it was checked, so files extracted there would land somewhere else. Put the "
      "folder back in place of the link, then run the same command again",
      folder);
}

Result<OutputFolderHold> hold_output_folder(const fs::path& folder, bool through_link) {
  if (has_nul(folder.native())) return fail(nul_error());
  Fd fd(open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (through_link ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) {
    // Saved before lstat can overwrite it. The lookup only serves to choose the clearer message
    // when a link is the reason the open failed.
    const int e = errno;
    struct stat st;
    if (!through_link && ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail(Error(linked_output_text(folder)));
    return fail(sys_error(e));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(sys_error(errno));
  OutputFolderHold hold;
  hold.key_ = held_key(folder);
  std::lock_guard lock(held_mutex());
  // The first hold fixes the identity; later ones must find the same folder. Two holds on one
  // folder make the count 2, and the entry goes when the second is destroyed.
  auto [it, fresh] = held_folders().try_emplace(hold.key_, HeldFolder{st.st_dev, st.st_ino, 0});
  if (!fresh && (it->second.device != st.st_dev || it->second.inode != st.st_ino)) {
    // This hold was not counted, so its destructor must not take one off the count of the others.
    hold.key_.clear();
    return fail(Error(replaced_output_text(folder)));
  }
  ++it->second.holds;
  return hold;
}

// Only paths strictly beneath count: with `/out` held, `/out/a` matches, while `/out` itself and
// `/output/a` do not, the latter because the character after the key is `p` and not a slash. If
// held folders are nested, the outer one is returned, since a shorter key sorts before those it
// begins.
std::optional<fs::path> held_output_folder_of(const fs::path& path) {
  const std::string at = held_key(path);
  std::lock_guard lock(held_mutex());
  for (const auto& [key, held] : held_folders())
    if (at.size() > key.size() && at.compare(0, key.size(), key) == 0 && (key == "/" || at[key.size()] == '/'))
      return fs::path(key);
  return std::nullopt;
}

Result<Fd> open_output_folder(const fs::path& folder) {
  if (has_nul(folder.native())) return fail(nul_error());
  Fd fd(open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(sys_error(errno));
  // The record is copied under the lock, so the system calls that follow run without holding it.
  std::optional<HeldFolder> held;
  {
    std::lock_guard lock(held_mutex());
    if (auto it = held_folders().find(held_key(folder)); it != held_folders().end()) held = it->second;
  }
  if (!held) return fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(sys_error(errno));
  // The open above follows links, so the name may lead anywhere by now; comparing the opened
  // folder's device and inode with the record catches that. A folder nobody holds is returned
  // without this check.
  if (st.st_dev != held->device || st.st_ino != held->inode) return fail(Error(replaced_output_text(folder)));
  return fd;
}

// Both must lie beneath the same held folder; two paths beneath different ones give false, as do
// two beneath none.
bool beneath_one_held_folder(const fs::path& a, const fs::path& b) {
  const std::optional<fs::path> held = held_output_folder_of(a);
  return held && held_output_folder_of(b) == held;
}

// The held folder itself is not beneath anything, so it takes the first branch, where
// open_output_folder compares its identity. A folder further down is walked to and opened without
// following a link.
Result<Fd> open_folder_to_list(const fs::path& folder) {
  if (has_nul(folder.native())) return fail(nul_error());
  if (!held_output_folder_of(folder)) return open_output_folder(folder.empty() ? fs::path(".") : folder);
  auto [dir, name] = TRY(open_parent(folder));
  Fd fd(openat_retry(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(sys_error(errno));
  return fd;
}

Result<std::pair<Fd, std::string>> open_parent(const fs::path& path) {
  if (has_nul(path.native())) return fail(nul_error());
  // For a held path the rest is taken from the text alone, so `/out/../x` counts as beneath
  // `/out`, becomes `../x` and is then refused by open_folder_beneath.
  if (const std::optional<fs::path> held = held_output_folder_of(path))
    return open_folder_beneath(*held, lexical_absolute(path).lexically_relative(*held));
  // `a` gives the folder `.` and the name `a`. Paths that end in no ordinary name, such as `/` or
  // `a/..`, are invalid input.
  const std::string name(file_name_of(path.native()));
  if (name.empty()) return fail(invalid_input());
  const std::optional<std::string> parent = parent_of(path.native());
  const std::string dir = parent && !parent->empty() ? *parent : std::string(".");
  Fd fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(sys_error(errno));
  return std::make_pair(std::move(fd), name);
}

// ---------------------------------------------------------------- keys

std::string key_text(std::string_view bytes) {
  // Pure ASCII is lowered byte by byte and needs no ICU: `Foo.TXT` gives `foo.txt`. The rest is
  // lowered with the root locale, so keys do not depend on the user's language. The result is for
  // comparing, not for opening files.
  std::string text = text::lossy_utf8(bytes);
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char& c : text) c = text::ascii_lower(c);
    return text;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string normalize_for_key(const fs::path& path) {
  const std::string& s = path.native();
  fs::path ask = path;
  std::vector<PathPart> parts = path_parts(s);
  // Whether case matters is a question for the folder that holds the last component, so its parent
  // is asked, or the nearest ancestor that exists.
  if (!parts.empty() && parts.back().kind != PathPart::Root) {
    std::optional<std::string> up = parent_of(s);
    if (up && !up->empty()) ask = fs::path(*up);
  }
  // Only a clear `insensitive` folds the path, and then all of it. With `unknown` the bytes are
  // kept: two spellings of one file may then get two keys, but two different files are not merged
  // into one.
  if (case_sensitivity(absolute_path(ask)) == CaseSensitivity::insensitive) return key_text(s);
  return s;
}

std::string canonical_path(const fs::path& path) {
  const std::string& s = path.native();
  if (s.empty()) return std::string();
  const std::string abs = lexical_absolute(path).native();
  if (abs.empty() || abs[0] != '/') return normalize_for_key(path);  // the current folder could not be read

  std::string result;
  std::vector<PathPart> parts = path_parts(abs);
  // The last name is kept unresolved, so a link gets a key of its own and not that of its target,
  // and a file yet to be made gets one too. Only the parent has its links resolved.
  if (!parts.empty() && parts.back().kind == PathPart::Name) {
    const std::string name(parts.back().text);
    std::optional<std::string> up = parent_of(abs);
    std::string parent = up && !up->empty() ? std::move(*up) : std::string(1, '/');
    bool dotdot = false;
    for (const PathPart& p : path_parts(parent)) dotdot |= p.kind == PathPart::ParentDir;

    std::optional<std::string> resolved = real_path(parent);
    // With `..` in a parent that does not resolve, cutting components off the text could end in
    // the wrong folder, because `..` after a link leads to the target's parent. The path stays as
    // written.
    if (!resolved && dotdot) {
      result = abs;
    } else {
      if (!resolved) {
        // Cut the missing tail, resolve what exists, put the tail back.
        std::string rest = parent;
        std::vector<std::string> removed;
        bool exists = false;
        // With only `/srv` there, `/srv/new/deep` puts `deep`, then `new`, in `removed` and stops
        // at `/srv`.
        for (;;) {
          std::vector<PathPart> rp = path_parts(rest);
          std::optional<std::string> up = parent_of(rest);
          if (!up || rp.empty()) break;
          removed.emplace_back(rp.back().text);
          rest = std::move(*up);
          if (rest.empty()) break;
          struct stat st;
          if (::stat(rest.c_str(), &st) == 0) {
            exists = true;
            break;
          }
        }
        std::optional<std::string> base = exists ? real_path(rest) : std::nullopt;
        if (base) {
          std::string joined = *base;
          // The names were gathered from the end of the path, so they go back in reverse: `/srv`,
          // then `new`, then `deep`.
          for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
            if (joined.empty() || joined.back() != '/') joined.push_back('/');
            joined += *it;
          }
          resolved = std::move(joined);
        } else {
          resolved = parent;
        }
      }
      result = *resolved;
      if (result.empty() || result.back() != '/') result.push_back('/');
      result += name;
    }
  } else {
    // No last name to set aside, as with `/` or a path ending in `..`: the whole path is resolved,
    // or kept as text when that fails.
    result = real_path(abs).value_or(abs);
  }
  return normalize_for_key(fs::path(result));
}

// ---------------------------------------------------------------- flush threads

namespace {

Result<void> flush_one(const fs::path& path) {
  Fd fd = TRY(open_regular_nofollow(path));
  if (fsync_retry(fd.get()) != 0) return fail(sys_error(errno));
  return {};
}

}  // namespace

void flush_worker(FlushState& state) {
  for (;;) {
    // Each index is handed out once, so no path is flushed twice. Relaxed order is enough, as the
    // counter only shares out numbers and the paths do not change meanwhile.
    size_t i = state.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= state.paths.size()) return;
    Result<void> r = flush_one(state.paths[i]);
    if (r) continue;
    std::lock_guard<std::mutex> lock(state.mutex);
    // Threads finish in no fixed order, so the lowest index wins: failures at 7, 3 and 5 leave 3.
    // A failure does not stop the rest from being flushed.
    if (!state.failure || state.failure->first > i) state.failure.emplace(i, std::move(r.error()));
  }
}

std::optional<std::pair<size_t, Error>> run_flush_threads(const std::vector<fs::path>& paths) {
  FlushState state(paths);
  // The calling thread does a share, so 100 paths start 31 threads and a single path starts none.
  const size_t n = std::min<size_t>(paths.size(), 32);
  std::vector<std::thread> threads;
  if (n >= 2) {
    threads.reserve(n - 1);
    for (size_t i = 0; i + 1 < n; ++i) {
      try {
        threads.emplace_back([&state] {
          ::pthread_setname_np(::pthread_self(), "kestrune-flush");
          flush_worker(state);
        });
      } catch (const std::system_error&) {
        // Left out: the others and the calling thread share its work.
      }
    }
  }
  flush_worker(state);
  // The threads hold a reference to `state`, so they must have ended before its failure is taken
  // and it goes out of scope.
  for (std::thread& t : threads) t.join();
  return std::move(state.failure);
}

// ---------------------------------------------------------------- paths

std::string to_string(const fs::path& path) { return text::lossy_utf8(path.native()); }

// Repeated slashes and inner `.` pieces vanish; a `.` is kept only at the start of a relative
// path. `/a/./b` gives the root at offset 0, `a` at 1 and `b` at 5. Texts are views into `p`,
// which must outlive the parts.
std::vector<PathPart> path_parts(std::string_view p) {
  std::vector<PathPart> out;
  size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.push_back({PathPart::Root, p.substr(0, 1), 0});
    while (i < p.size() && p[i] == '/') ++i;
  }
  bool first = true;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view piece = p.substr(i, j - i);
    if (!piece.empty()) {
      if (piece == ".") {
        if (first && out.empty()) out.push_back({PathPart::CurDir, piece, i});
      } else if (piece == "..") {
        out.push_back({PathPart::ParentDir, piece, i});
      } else {
        out.push_back({PathPart::Name, piece, i});
      }
      first = false;
    }
    i = j + 1;
  }
  return out;
}

// Works on the text alone: `a//b/` gives `a`, `/a` gives `/`, and `a` gives an empty string,
// meaning the working folder. None for an empty path or the root, which is what ends the loops
// that climb upwards.
std::optional<std::string> parent_of(std::string_view p) {
  std::vector<PathPart> parts = path_parts(p);
  if (parts.empty() || parts.back().kind == PathPart::Root) return std::nullopt;
  std::string_view head = p.substr(0, parts.back().offset);
  // Drop the separators between the parent and the last component, keeping a root.
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  return std::string(head);
}

// `a/b/` gives `b`; a path ending in `..` gives an empty view. The view points into `p`.
std::string_view file_name_of(std::string_view p) {
  std::vector<PathPart> parts = path_parts(p);
  if (parts.empty() || parts.back().kind != PathPart::Name) return {};
  return parts.back().text;
}

namespace {

// stat that follows links; false for a path the system cannot be given.
bool stat_path(const std::string& p, struct stat& st) { return !has_nul(p) && ::stat(p.c_str(), &st) == 0; }

}  // namespace

// Makes a path absolute without looking at what it names: from `/home`, `a/./../b//` becomes
// `/home/a/../b`. `..` is kept, since removing it would be wrong after a link. If the working
// folder cannot be read, the path comes back unchanged and may still be relative, so
// canonical_path tests for that.
fs::path lexical_absolute(const fs::path& path) {
  const std::string& s = path.native();
  if (s.empty()) return path;
  std::string base;
  if (s[0] != '/') {
    std::string cwd(4096, '\0');
    for (;;) {
      if (::getcwd(cwd.data(), cwd.size())) break;
      // ERANGE means the buffer was too small, so it is doubled and the call repeated; other
      // failures give up.
      if (errno != ERANGE) return path;
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::strlen(cwd.c_str()));
    // getcwd may answer "(unreachable)..." for a folder outside the root.
    if (cwd.empty() || cwd[0] != '/') return path;
    base = cwd;
  }
  std::string out = "/";
  auto add = [&](std::string_view part) {
    size_t i = 0;
    while (i < part.size()) {
      size_t j = part.find('/', i);
      if (j == std::string_view::npos) j = part.size();
      std::string_view piece = part.substr(i, j - i);
      if (!piece.empty() && piece != ".") {
        if (out.back() != '/') out.push_back('/');
        out.append(piece);
      }
      i = j + 1;
    }
  };
  add(base);
  add(s);
  return fs::path(out);
}

// Climbs to the nearest ancestor that exists: with only `/srv` there, `/srv/new/x` gives `/srv`. A
// link whose target is missing counts as missing. When nothing is left to climb to, and for an
// empty path, the answer is `.`.
fs::path absolute_path(const fs::path& path) {
  std::string p = path.empty() ? std::string() : lexical_absolute(path).native();
  for (;;) {
    struct stat st;
    if (!p.empty() && stat_path(p, st)) return fs::path(p);
    std::optional<std::string> up = parent_of(p);
    if (!up) return fs::path(".");
    p = std::move(*up);
  }
}

}  // namespace kestrune::inline platform
