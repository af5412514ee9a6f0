/*
 * Reaches folders beneath one root descriptor name by name, and makes files there that get a name
 * only when the caller links them. `open` first decides whether the system can do this at all.
 * After that, the calls that look at or change the disk by relative path go through `folder`,
 * which checks identities and keeps descriptors in a cache. A file comes from `create_tmpfile_in`,
 * is filled by the caller, then named by `link_tmpfile_at`. The number `folder` returns is
 * borrowed, and a later walk may evict and close it, so use it before the next call.
 */
#include "core/fs/output_root.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kestrune::inline platform {

namespace {

constexpr unsigned STATX_ALL_BASIC = 0x1fff;
constexpr unsigned MASK_BTIME = 0x800;
constexpr unsigned MASK_MNT_ID = 0x1000;

// The birth time and mount id are copied only when the mask statx returned says they were filled
// in; otherwise the `has_` flags stay false, and same_identity and fs_id_of work with what
// remains.
StatxIdentity identity_of(const struct statx& sx) {
  StatxIdentity id;
  id.inode = sx.stx_ino;
  id.dev_major = sx.stx_dev_major;
  id.dev_minor = sx.stx_dev_minor;
  id.has_btime = (sx.stx_mask & MASK_BTIME) != 0;
  if (id.has_btime) {
    id.btime_sec = sx.stx_btime.tv_sec;
    id.btime_nsec = sx.stx_btime.tv_nsec;
  }
  id.size = sx.stx_size;
  id.mtime_sec = sx.stx_mtime.tv_sec;
  id.mtime_nsec = sx.stx_mtime.tv_nsec;
  id.ctime_sec = sx.stx_ctime.tv_sec;
  id.ctime_nsec = sx.stx_ctime.tv_nsec;
  id.mode = sx.stx_mode;
  id.uid = sx.stx_uid;
  id.nlink = sx.stx_nlink;
#ifdef STATX_MNT_ID
  id.has_mount_id = (sx.stx_mask & MASK_MNT_ID) != 0;
  if (id.has_mount_id) id.mount_id = sx.stx_mnt_id;
#endif
  return id;
}

// One number per file system. The top bit keeps a mount id apart from a device pair: mount 42
// gives 0x800000000000002A, while major 8, minor 1 without a mount id gives 0x800000001.
uint64_t fs_id_of(const StatxIdentity& id) {
  if (id.has_mount_id) return id.mount_id | (uint64_t{1} << 63);
  return (uint64_t{id.dev_major} << 32) | id.dev_minor;
}

bool offers_unnamed_files(int64_t type) {
  return type == fstype::EXT || type == fstype::TMPFS || type == fstype::XFS || type == fstype::BTRFS ||
         type == fstype::BCACHEFS || type == fstype::F2FS;
}

bool is_plain_name(std::string_view c) { return !c.empty() && c != "." && c != ".." && c.find('/') == c.npos; }

// Refuses with EINVAL whatever could leave the root or spell one folder in two ways: a leading
// slash, `.`, `..` and an empty piece. `a/b` gives `a` and `b`, and `a//b` fails, but `a/` passes
// as `a` because the loop ends once `i` reaches the length.
Result<std::vector<std::string>> components(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  if (rel.starts_with('/')) return fail(Error::from_errno(EINVAL));
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == rel.npos) j = rel.size();
    std::string_view c = rel.substr(i, j - i);
    if (!is_plain_name(c)) return fail(Error::from_errno(EINVAL));
    out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

// Size, mode and the other times are left out because they change while files are written into a
// folder. The birth time tells a new folder from an old one whose inode number it reuses; present
// on one side only, it counts as a difference.
bool same_identity(const StatxIdentity& a, const StatxIdentity& b) {
  if (a.inode != b.inode || a.dev_major != b.dev_major || a.dev_minor != b.dev_minor) return false;
  if (a.has_btime != b.has_btime) return false;
  return !a.has_btime || (a.btime_sec == b.btime_sec && a.btime_nsec == b.btime_nsec);
}

std::string lossy(std::string_view s) { return text::lossy_utf8(s); }

}  // namespace

std::pair<std::string, std::string> split_parent(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == rel.npos) return {std::string(), std::string(rel)};
  return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Result<StatxIdentity> statx_of(int fd) {
  struct statx sx {};
  if (retry_eintr([&] { return ::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_ALL_BASIC, &sx); }) < 0)
    return fail(Error::last_os_error());
  return identity_of(sx);
}

Result<StatxIdentity> statx_at(int dir, const std::string& name) {
  struct statx sx {};
  if (retry_eintr([&] { return ::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL_BASIC, &sx); }) < 0)
    return fail(Error::last_os_error());
  return identity_of(sx);
}

// Tries the real operation, which leaves nothing behind: the unnamed file goes away when its
// descriptor is closed.
bool probe_folder(int dir) {
  int fd = retry_eintr([&] { return ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  int err = errno;
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (err == EISDIR || err == EOPNOTSUPP) return false;
  // A lack of permission says nothing about what the file system can do, so its type decides
  // instead.
  if (err == EPERM || err == EACCES) {
    auto type = fs_probe().type_of(dir);
    return type && offers_unnamed_files(type->first);
  }
  // Other errors, a full disk for instance, do not prove the feature missing; they are left to
  // show up when a file is really created.
  return true;
}

Result<std::optional<OutputRoot>> OutputRoot::open(const fs::path& destination) {
  struct statfs pf {};
  // link_tmpfile_at names files through `/proc/self/fd`, so without a proc file system there the
  // answer is none before the destination is even opened.
  if (::statfs("/proc/self/fd", &pf) != 0 || static_cast<int64_t>(pf.f_type) != fstype::PROC)
    return std::optional<OutputRoot>();
  if (destination.native().find('\0') != std::string::npos) return fail("the path holds a NUL byte");
  OutputRoot root;
  // This open follows links, so the destination itself may be one; the folders beneath it are
  // opened with O_NOFOLLOW.
  int fd = retry_eintr([&] { return ::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0600); });
  if (fd < 0) return fail(Error::last_os_error());
  root.root_.reset(fd);
  auto id = statx_of(fd);
  if (!id) {
    auto e = os_errno(id.error());
    if (e == EPERM || e == ENOSYS) return std::optional<OutputRoot>();
    return fail(std::move(id.error()));
  }
  root.fs_id_ = fs_id_of(*id);
  root.root_btime_ = id->has_btime;
  if (!probe_folder(fd)) return std::optional<OutputRoot>();
  rlim_t limit = 1024;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    limit = rl.rlim_cur;
    if (rl.rlim_cur < rl.rlim_max) {
      struct rlimit raised {
        rl.rlim_max, rl.rlim_max
      };
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = rl.rlim_max;
    }
  }
  if (limit > SIZE_MAX / 2) limit = SIZE_MAX / 2;
  // Keeps 32 descriptors out of the budget: a limit of 1024 gives 992 and 49 gives 17, while 48 or
  // less gives the floor of 16.
  root.budget_ = limit > 48 ? static_cast<size_t>(limit) - 32 : 16;
  return std::optional<OutputRoot>(std::move(root));
}

Result<Fd> OutputRoot::open_subfolder(int parent, const std::string& name) {
  auto attempt = [&] {
    return retry_eintr([&] { return ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  };
  int fd = attempt();
  if (fd >= 0) return Fd(fd);
  int e = errno;
  // A link or a file in the folder's place shows up as either code; both become ENOTDIR, the one
  // code kind_beneath tests for.
  if (e == ELOOP || e == ENOTDIR) return fail(Error::from_errno(ENOTDIR));
  if (e == EMFILE || e == ENFILE) {
    Error err = Error::from_errno(e);
    return fail(Error::io(io_kind(err),
                          text::format("this run needs more open folders than the {} open files the system allows "
                                       "it. Raise the limit (`ulimit -n`), then run again",
                                       budget_ + 32)));
  }
  return fail(Error::from_errno(e));
}

Result<std::optional<int>> OutputRoot::folder(std::string_view rel, bool create, std::vector<std::string>* created) {
  // Each folder this walk touches is stamped with the new count, and evict passes over entries
  // bearing it, so the descriptor returned below survives this call's own eviction.
  ++counter_;
  if (rel.empty()) return std::optional<int>(root_.get());
  if (auto it = cache_.find(std::string(rel)); it != cache_.end()) {
    it->second.used = counter_;
    return std::optional<int>(it->second.fd.get());
  }
  auto parts = TRY(components(rel));
  int parent = root_.get();
  uint64_t parent_fs = fs_id_;
  std::string prefix;
  for (const std::string& name : parts) {
    prefix += prefix.empty() ? name : "/" + name;
    // A cached folder is not checked again: its descriptor still refers to the folder verified on
    // opening, whatever its name leads to by now.
    if (auto it = cache_.find(prefix); it != cache_.end()) {
      it->second.used = counter_;
      parent = it->second.fd.get();
      parent_fs = it->second.fs_id;
      continue;
    }
    bool made = false;
    auto sub = open_subfolder(parent, name);
    if (!sub && os_errno(sub.error()) == ENOENT) {
      if (!create) return std::optional<int>();
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(Error::last_os_error());
      made = true;
      sub = open_subfolder(parent, name);
    }
    if (!sub) return fail(std::move(sub.error()));
    StatxIdentity id = TRY(statx_of(sub->get()));
    // identities_ keeps its entries when cache_ drops a descriptor, so a folder that was closed
    // and is reopened must still be the one first seen.
    if (auto known = identities_.find(prefix); known != identities_.end()) {
      if (!same_identity(known->second, id)) return fail(Error::io(IoKind::InvalidData, lossy(prefix)));
    } else {
      identities_.emplace(prefix, id);
    }
    uint64_t this_fs = fs_id_of(id);
    // The root's file system was probed in `open`; another one is probed when the walk first meets
    // it, and remembered once it passes.
    if (this_fs != fs_id_ && !probed_.contains(this_fs)) {
      if (!probe_folder(sub->get())) return fail(Error::io(IoKind::Unsupported, lossy(prefix)));
      probed_.insert(this_fs);
    }
    if (made) {
      // Trusted only when nobody else can rename what the folder was made in.
      bool trusted = false;
      if (auto holder = statx_of(parent)) {
        // An owner can rename entries at will, so the parent must belong to root or to this user.
        // It must also be sticky or closed to group and others, lie on a listed file system, and
        // carry no access ACL, which could grant more than the mode bits tell. What cannot be
        // found out leaves `trusted` false.
        bool owner_ok = holder->uid == 0 || holder->uid == ::geteuid();
        bool closed = (holder->mode & S_ISVTX) || !(holder->mode & (S_IWGRP | S_IWOTH));
        auto type = fs_probe().type_of(parent);
        bool fs_ok = type && (offers_unnamed_files(type->first) || type->first == fstype::OVERLAY);
        std::string holder_path = proc_fd_path(parent);
        ssize_t acl = ::getxattr(holder_path.c_str(), "system.posix_acl_access", nullptr, 0);
        bool no_acl = acl < 0 && (errno == ENODATA || errno == EOPNOTSUPP);
        trusted = owner_ok && closed && fs_ok && no_acl;
      }
      created_[prefix] = trusted;
      if (created) created->push_back(prefix);
    }
    auto& slot = cache_[prefix];
    slot.fd = std::move(*sub);
    slot.used = counter_;
    slot.fs_id = this_fs;
    slot.has_btime = id.has_btime;
    parent = slot.fd.get();
    parent_fs = this_fs;
  }
  (void)parent_fs;
  evict();
  return std::optional<int>(parent);
}

// The cache may stay above its limit: when all that remains was used by the current walk or has to
// stay open, no victim is found and the loop ends.
void OutputRoot::evict() {
  while (cache_.size() > MAX_CACHED_FOLDERS) {
    auto victim = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.used == counter_) continue;
      // A folder of this run that statx cannot tell by birth time would not be
      // known again if another took its place, so it stays open.
      if (created_.contains(it->first) && !it->second.has_btime) continue;
      if (victim == cache_.end() || it->second.used < victim->second.used) victim = it;
    }
    if (victim == cache_.end()) return;
    cache_.erase(victim);
  }
}

Result<FolderKind> OutputRoot::kind_beneath(std::string_view rel) {
  if (rel.empty()) return FolderKind::missing;
  auto [parent, name] = split_parent(rel);
  if (!is_plain_name(name)) return FolderKind::missing;
  auto dir = folder(parent, false);
  if (!dir) {
    if (os_errno(dir.error()) == ENOTDIR) return FolderKind::missing;
    return fail(std::move(dir.error()));
  }
  if (!*dir) return FolderKind::missing;
  struct stat st {};
  if (::fstatat(**dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return FolderKind::missing;
    return fail(Error::last_os_error());
  }
  return S_ISDIR(st.st_mode) ? FolderKind::folder : FolderKind::other;
}

// Does not make the folder: a missing one is ENOENT, so `folder` with `create` has to come first.
Result<Fd> OutputRoot::create_tmpfile_in(std::string_view folder_rel) {
  auto dir = TRY(folder(folder_rel, false));
  if (!dir) return fail(Error::from_errno(ENOENT));
  int fd = retry_eintr([&] { return ::openat(*dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  if (fd < 0) {
    int e = errno;
    if (e == EISDIR || e == EOPNOTSUPP)
      return fail(Error::wrap(NoUnnamedFiles{fs::path(std::string(folder_rel))}, Error::from_errno(e)));
    return fail(Error::from_errno(e));
  }
  return Fd(fd);
}

Result<void> OutputRoot::link_tmpfile_at(std::string_view rel, int fd) {
  auto [parent, name] = split_parent(rel);
  if (!is_plain_name(name)) return fail(Error::from_errno(EINVAL));
  auto dir = TRY(folder(parent, false));
  if (!dir) return fail(Error::from_errno(ENOENT));
  std::string from = proc_fd_path(fd);
  // The proc entry is itself a link to the open file, so AT_SYMLINK_FOLLOW is needed to link the
  // file and not the entry.
  if (retry_eintr([&] { return ::linkat(AT_FDCWD, from.c_str(), *dir, name.c_str(), AT_SYMLINK_FOLLOW); }) != 0)
    return fail(Error::last_os_error());
  return {};
}

// A folder that was evicted or not yet opened answers false, so ask while it is cached.
bool OutputRoot::birth_times_in(std::string_view folder_rel) const {
  if (folder_rel.empty()) return root_btime_;
  auto it = cache_.find(std::string(folder_rel));
  return it != cache_.end() && it->second.has_btime;
}

std::optional<bool> OutputRoot::made_trusted(const std::string& rel) const {
  auto it = created_.find(rel);
  if (it == created_.end()) return std::nullopt;
  return it->second;
}

std::string error_text(const NoUnnamedFiles& n) {
  return text::format("'{}' is on a file system that cannot create a file without a name", n.path);
}
std::string error_debug(const NoUnnamedFiles& n) { return "storage::NoUnnamedFiles(" + debug_quoted(n.path) + ")"; }

}  // namespace kestrune::inline platform
