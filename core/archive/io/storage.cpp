/*
 * Presents the ordered volumes of an archive as one continuous range of bytes that can be read,
 * cut, punched, overwritten and removed. Opening builds a table of rows with path, start and
 * length, and each operation turns archive offsets into a volume and an offset within it. The
 * first volume stays open behind a lock that reads take shared and changes take exclusive; later
 * volumes are opened when needed or reached through handed-over descriptors. Operations that
 * change the archive through a storage refuse first while its keep flag is set. Cutting, writing
 * and deleting also compare volumes with their recorded bindings, where there are any.
 */
#include "core/archive/io/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/archive/io/volumes.hpp"
#include "core/base/arith.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline archive::storage {

namespace {

// The largest value a signed 64-bit file offset holds. Ranges are tested against it before they
// are cast to off_t for punching or for cache advice.
constexpr uint64_t I64_MAX = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

const fs::path& empty_path() {
  static const fs::path p;
  return p;
}

fs::path parent_or_dot(const fs::path& p) {
  fs::path parent = p.parent_path();
  // A bare file name has an empty parent path, which cannot be opened as a folder, so the current
  // folder stands in for it.
  return parent.empty() ? fs::path(".") : parent;
}

bool has_kind(const Error& err, IoKind kind) {
  // The causes are searched as well as the outermost error, so a kind is still found after context
  // has been put around it.
  for (const Error* e = &err; e; e = e->cause())
    if (e->own_kind() == kind) return true;
  return false;
}

Error os_error() { return Error::last_os_error(); }

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  fd = platform::retry_eintr([&] { return ::open(path, flags, mode); });
  return fd;
}

Result<struct stat> stat_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(os_error());
  return st;
}

Result<platform::Fd> dup_fd(int fd) {
  // The duplicate gets number 3 or higher, so it cannot land on a closed standard stream. It
  // shares the open file description with the original, and with it the status flags and any
  // flock().
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return fail(os_error());
  return platform::Fd(d);
}

// Opens an existing regular file with `access` without following a final
// link and without blocking on (or opening) a FIFO or device for good.
Result<platform::Fd> open_regular_checked(const fs::path& path, int access) {
  // A link as the last path component makes this fail with ELOOP, the value build() looks for to
  // report a link.
  int fd = open_retry(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(os_error());
  platform::Fd owned(fd);
  auto st = TRY(stat_fd(fd));
  if (!S_ISREG(st.st_mode)) return fail(Error::io(IoKind::InvalidInput, "it is not a regular file"));
  // The non-blocking flag served the open alone. It is cleared once the file is known to be
  // regular, so the caller gets an ordinary blocking descriptor.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return owned;
}

Error kept_error(const ArchiveStorage& s) {
  return Error(text::format("refusing to modify {}: this extraction keeps the archive", first_volume(s)));
}

Result<void> refuse_kept(const ArchiveStorage& s) {
  if (s.keep.load(std::memory_order_relaxed)) return fail(kept_error(s));
  return {};
}

// The returned reference keeps the first volume open while the caller works, even if release()
// runs meanwhile. After release() there is none to hand out and the call fails.
Result<std::shared_ptr<FirstVolume>> held(const ArchiveStorage& s) {
  if (!s.first_volume) return fail(Error::io(IoKind::Other, "the archive is no longer open"));
  return s.first_volume;
}

// There are three answers: no value means the volume is reached by its path, a negative number
// means it was handed over without a file, and any other number is a descriptor that HandedFds
// owns and the caller must not close.
std::optional<int> handed_entry(const ArchiveStorage& s, size_t i) {
  if (!s.handed_fds) return std::nullopt;
  return s.handed_fds->entry(i);
}

// Null stands both for a storage without bindings and for a list too short for i. Callers that
// must tell the two apart look at s.bindings as well.
const VolumeBinding* binding_of(const ArchiveStorage& s, size_t i) {
  if (!s.bindings || i >= s.bindings->size()) return nullptr;
  return &(*s.bindings)[i];
}

// The restore's writes that fall in volume i, as offsets within it.
std::vector<bound_volume::WrittenOver> written_over(const ArchiveStorage& s, size_t i) {
  // The result holds views of the old bytes, not copies, so those bytes must stay alive and in
  // place while it is used.
  std::vector<bound_volume::WrittenOver> out;
  if (!s.volumes || i >= s.volumes->size()) return out;
  const VolumeRow& row = (*s.volumes)[i];
  for (const auto& [offset, before] : s.written_over) {
    const uint64_t end = offset + before.size();
    if (end <= row.start || offset >= row.start + row.length) continue;
    // Clips the write to the volume. For a row at 1000 with 500 bytes and a write of 30 bytes at
    // 990, from is 1000 and to is 1020, which gives offset 0 and the old bytes 10 to 29.
    const uint64_t from = std::max(offset, row.start);
    const uint64_t to = std::min(end, row.start + row.length);
    out.push_back({from - row.start, std::span(before).subspan(from - offset, to - from)});
  }
  return out;
}

Error mismatch_error() { return Error("The recorded volumes do not match this extraction"); }

Error link_error(const fs::path& p) {
  return Error(text::format(
      "{} is a link. Kestrune changes the archive file itself, so open the file the link points to instead. Nothing "
      "was modified",
      p));
}

Error not_regular_error(const fs::path& p) {
  return Error(
      text::format("{} is not a regular file. Copy the archive to this device first. Nothing was modified", p));
}

Result<VolumeTable> rows_of(const std::vector<std::pair<fs::path, uint64_t>>& volumes) {
  VolumeTable table;
  // Each start is the sum of the lengths before it: lengths 100, 50 and 30 give starts 0, 100 and
  // 150. The sum is tested before it is made, so start never wraps and a row's end can be computed
  // without overflow elsewhere.
  uint64_t start = 0;
  for (const auto& [path, length] : volumes) {
    table.push_back(VolumeRow{path, start, length});
    if (length > UINT64_MAX - start)
      return fail(
          "the volumes up to {} add up to more than 16 EiB, which no archive reaches. Nothing was modified. Check "
          "that the parts belong to one set",
          path);
    start += length;
  }
  return table;
}

// Each volume's file state as it is now: the first through its descriptor,
// a later one through its handed-over descriptor or its path.
std::optional<ArchiveIdentity> identity_of(const ArchiveStorage& s) {
  if (!s.volumes || s.volumes->empty() || !s.first_volume) return std::nullopt;
  ArchiveIdentity out;
  for (size_t i = 0; i < s.volumes->size(); ++i) {
    const VolumeRow& row = (*s.volumes)[i];
    struct stat st;
    int r = -1;
    if (i == 0) r = ::fstat(s.first_volume->file.fd(), &st);
    else if (auto entry = handed_entry(s, i)) r = *entry >= 0 ? ::fstat(*entry, &st) : -1;
    else r = ::stat(row.path.c_str(), &st);
    // One volume that is gone, not a regular file or of another size than its row leaves the whole
    // storage without an identity; a partial list is never returned.
    if (r != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != row.length) return std::nullopt;
    out.push_back(platform::file_state_of(st));
  }
  return out;
}

// Guards the list of files claimed by storages of this process. A flock() belongs to the open file
// description, so a second storage on a duplicate of the same descriptor would get the lock as
// well; the claim is what stops it.
std::mutex& claims_lock() {
  static std::mutex m;
  return m;
}
std::vector<DevIno>& claims() {
  static std::vector<DevIno> list;
  return list;
}

// Undoes what a failed from_open_file took.
struct Taken {
  std::vector<DevIno> claims;
  // The later descriptors are put here before the first check, so from_open_file() closes them on
  // failure too: the call owns them from the moment it is made.
  std::vector<int> others;
  int fd = -1;
  bool locked = false;
  bool done = false;
  ~Taken() {
    if (done) return;
    for (const DevIno& c : claims) release_claim(c);
    if (fd >= 0) {
      // The caller's own descriptor shares this open file description, so closing the duplicate
      // would leave the lock in place; it has to be released by name.
      if (locked) platform::unlock_file(fd);
      ::close(fd);
    }
    for (int o : others)
      if (o >= 0) ::close(o);
  }
};

}  // namespace

// ---- Reading helpers ----

bool is_interrupted(const Error& err) { return io_kind(err) == IoKind::Interrupted || os_errno(err) == EINTR; }

Result<void> read_exact(Reader& reader, std::span<uint8_t> buf) {
  // Interrupted reads are tried again, while a read of 0 bytes before the buffer is full is the
  // end of data. On failure the bytes already delivered stay in the buffer, with no count of them.
  // An empty buffer succeeds without a read.
  while (!buf.empty()) {
    auto r = reader.read(buf);
    if (!r) {
      if (is_interrupted(r.error())) continue;
      return fail(std::move(r.error()));
    }
    if (*r == 0) return fail(Error::io(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    buf = buf.subspan(*r);
  }
  return {};
}

// ---- Storage lifetime ----

HeldFile::~HeldFile() {
  if (fd_ < 0) return;
  // Needed for a duplicated descriptor, whose lock lives on while the original is open. The
  // descriptor that build() opens passes false, because closing it ends the lock.
  if (explicit_unlock_) platform::unlock_file(fd_);
  ::close(fd_);
}

HandedFds::~HandedFds() {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

ArchiveStorage::~ArchiveStorage() { release(); }

// Lets go of the first volume before its claim, so that another storage normally finds the lock
// free once it can claim the file. A reference taken through held() keeps the file open until it
// is dropped too. A second call finds nothing left to release, so the destructor can follow an
// explicit release.
void ArchiveStorage::release() {
  first_volume.reset();
  if (held_claim) release_claim(*held_claim);
  held_claim.reset();
  for (const DevIno& c : handed_claims) release_claim(c);
  handed_claims.clear();
}

// Rows are contiguous, so the end of the last one is the length of the archive as recorded,
// whatever the files hold now.
uint64_t ArchiveStorage::length() const {
  if (!volumes || volumes->empty()) return 0;
  return volumes->back().start + volumes->back().length;
}

const fs::path& first_volume(const ArchiveStorage& s) {
  if (!s.volumes || s.volumes->empty()) return empty_path();
  return s.volumes->front().path;
}

// ---- Making a storage ----

Result<StoragePtr> open(const fs::path& path, Access access) {
  auto paths = TRY(open_archive_path(path, true));
  return open_volume_list(paths, access);
}

Result<StoragePtr> open_volume_list(const std::vector<fs::path>& paths, Access access) {
  std::vector<std::pair<fs::path, uint64_t>> volumes;
  for (const fs::path& p : paths) {
    struct stat st;
    // stat() follows a link, so a linked volume gets the length of its target here. Whether links
    // are accepted is decided in build().
    if (::stat(p.c_str(), &st) != 0) return fail(os_error().context("reading {}", p));
    volumes.emplace_back(p, static_cast<uint64_t>(st.st_size));
  }
  auto table = TRY(rows_of(volumes));
  return build(std::move(table), access);
}

// Takes the lengths as given without measuring the files, so the table describes the archive as it
// was recorded even when volumes have been shortened or removed since.
Result<StoragePtr> reopen_recorded_volumes(const std::vector<std::pair<fs::path, uint64_t>>& volumes, Access access) {
  auto table = TRY(rows_of(volumes));
  return build(std::move(table), access);
}

Result<StoragePtr> build(VolumeTable table, Access access) {
  if (table.empty()) return fail(Error::io(IoKind::InvalidInput, "no volume to open"));
  const fs::path& first = table.front().path;
  int fd = -1;
  // Look skips the link test and the lock, so it also opens an archive through a link or while
  // another process holds it.
  if (access != Access::Look) {
    const bool writing = access == Access::Cut;
    for (const VolumeRow& row : table) {
      struct stat st;
      // A missing volume passes this test. The first one fails at the open below with its own
      // message, and a later one is dealt with when it is used.
      if (::lstat(row.path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) return fail(link_error(row.path));
      if (!S_ISREG(st.st_mode)) return fail(not_regular_error(row.path));
    }
    auto opened = open_regular_checked(first, writing ? O_RDWR : O_RDONLY);
    if (!opened) {
      // The path may have become a link between the lstat() above and the open; this gives that
      // case the same message.
      if (os_errno(opened.error()) == ELOOP) return fail(link_error(first));
      // InvalidInput without an errno is the error open_regular_checked() makes itself for a file
      // that is not regular, as opposed to an EINVAL from the system.
      if (io_kind(opened.error()) == IoKind::InvalidInput && !os_errno(opened.error()))
        return fail(not_regular_error(first));
      return fail(in_use_error(std::move(opened.error()), first, writing));
    }
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK, which in_use_error()
    // words as the file being in use.
    if (::flock(opened->get(), LOCK_EX | LOCK_NB) != 0) return fail(in_use_error(os_error(), first, writing));
    fd = opened->release();
  } else {
    fd = open_retry(first.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(os_error().context("opening {}", first));
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  auto s = assemble(std::move(table), HeldFile(fd, false), false);
  s->keeps_listing = access == Access::Look;
  return s;
}

StoragePtr assemble(VolumeTable table, HeldFile first, bool handed_over) {
  auto s = std::make_shared<ArchiveStorage>();
  s->volumes = std::make_shared<const VolumeTable>(std::move(table));
  s->first_volume = std::make_shared<FirstVolume>(std::move(first));
  s->handed_fds = std::make_shared<const HandedFds>();
  s->stats = std::make_shared<ReadStats>();
  // Has to follow the table, the first volume and the handed-over list, since identity_of() reads
  // all three. from_open_file() replaces the list afterwards and therefore computes the identity a
  // second time.
  s->identity = identity_of(*s);
  s->handed_over = handed_over;
  return s;
}

Result<std::vector<int>> dup_held_descriptor(const std::vector<int>& fds) {
  std::vector<int> out;
  for (int fd : fds) {
    // A negative entry stays in the list as -1, so every later descriptor keeps its position and
    // with it its volume.
    if (fd < 0) {
      out.push_back(-1);
      continue;
    }
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (d < 0) {
      // Taken before the closes below, which may overwrite errno.
      Error e = os_error();
      for (int o : out)
        if (o >= 0) ::close(o);
      return fail(std::move(e));
    }
    out.push_back(d);
  }
  return out;
}

Result<uint64_t> check_regular_file(int fd, const fs::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(os_error().context("reading {}", path));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_error(path));
  return static_cast<uint64_t>(st.st_size);
}

// WouldBlock comes from flock() and from claim_file() alike, so a lock in another process and a
// second storage in this one read the same to the user. Other errors keep their cause and gain
// context.
Error in_use_error(Error err, const fs::path& path, bool writing) {
  if (io_kind(err) == IoKind::WouldBlock)
    return Error(text::format("{} is in use by another program or Kestrune process", path));
  if (!writing) return std::move(err).context("opening {}", path);
  return std::move(err).context("opening {} for reading and writing", path);
}

Result<DevIno> claim_file(int fd) {
  auto st = TRY(stat_fd(fd));
  DevIno pair{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  // The search and the insertion share one hold of the lock, so two threads cannot both claim a
  // file. Device and inode identify it, so different paths or descriptors of one file collide as
  // they should.
  std::lock_guard g(claims_lock());
  auto& list = claims();
  if (std::find(list.begin(), list.end(), pair) != list.end())
    return fail(Error::io(IoKind::WouldBlock, "the file is claimed by another storage of this process"));
  list.push_back(pair);
  return pair;
}

void release_claim(DevIno claim) {
  std::lock_guard g(claims_lock());
  auto& list = claims();
  list.erase(std::remove(list.begin(), list.end(), claim), list.end());
}

Result<StoragePtr> from_open_file(int fd, const std::vector<fs::path>& paths, size_t count, std::vector<int> others,
                                  bool writable, const std::optional<std::vector<uint64_t>>& lengths) {
  // Every early return below runs the destructor of this object, which gives back claims, lock and
  // descriptors. It is disarmed at the end, when the storage owns them.
  Taken taken;
  taken.others = std::move(others);
  const std::vector<int>& handed = taken.others;
  auto path_of = [&](size_t i) -> const fs::path& { return i < paths.size() ? paths[i] : empty_path(); };
  const fs::path& first = path_of(0);
  if (count == 0 || paths.empty()) return fail(Error::io(IoKind::InvalidInput, "no volume to open"));

  // Works on a duplicate, so the caller's descriptor stays open and remains the caller's to close.
  taken.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (taken.fd < 0) return fail(os_error().context("opening {}", first));
  // Volume 0 is fd itself, so volume i uses handed[i - 1] and at most count - 1 of them are looked
  // at. Surplus descriptors are still owned and are closed together with the storage.
  size_t others_used = std::min(count - 1, handed.size());

  std::optional<DevIno> held_claim;
  std::vector<DevIno> handed_claims;
  bool read_only = false;
  if (writable) {
    auto claim = claim_file(taken.fd);
    if (!claim) return fail(in_use_error(std::move(claim.error()), first));
    taken.claims.push_back(*claim);
    held_claim = *claim;
    int flags = ::fcntl(taken.fd, F_GETFL);
    if (flags < 0) return fail(in_use_error(os_error(), first));
    // On Linux pwrite() appends on an O_APPEND descriptor whatever offset it is given, so
    // write_at() could not place its bytes.
    if (flags & O_APPEND)
      return fail(in_use_error(
          Error::io(IoKind::InvalidInput, "it was opened for appending; open it for reading and writing"), first));
    int r;
    r = platform::retry_eintr([&] { return ::flock(taken.fd, LOCK_EX | LOCK_NB); });
    if (r != 0) return fail(in_use_error(os_error(), first));
    taken.locked = true;
    flags = ::fcntl(taken.fd, F_GETFL);
    if (flags < 0) return fail(os_error().context("reading how {} was opened", first));
    for (size_t i = 1; i <= others_used; ++i) {
      int o = handed[i - 1];
      if (o < 0) continue;
      auto c = claim_file(o);
      if (!c) return fail(in_use_error(std::move(c.error()), path_of(i)));
      taken.claims.push_back(*c);
      handed_claims.push_back(*c);
      int f = ::fcntl(o, F_GETFL);
      if (f < 0) return fail(os_error().context("reading how {} was opened", path_of(i)));
      // O_PATH is part of the mask, so a descriptor that merely names the file fails the
      // comparison as well.
      if ((f & (O_ACCMODE | O_PATH)) != O_RDWR)
        return fail("{} was not opened for reading and writing. Nothing was modified", path_of(i));
    }
    // For the first volume a lack of write access is noted and not refused, unlike for the later
    // volumes above.
    read_only = (flags & (O_ACCMODE | O_PATH)) != O_RDWR;
  }

  std::vector<uint64_t> measured;
  measured.push_back(TRY(check_regular_file(taken.fd, first)));
  for (size_t i = 1; i <= others_used; ++i) {
    int o = handed[i - 1];
    measured.push_back(o < 0 ? 0 : TRY(check_regular_file(o, path_of(i))));
  }
  // Given lengths replace the measured ones, but the tests for regular files have been made by
  // then. The shorter of the path and length lists sets how many volumes the table gets.
  if (lengths) measured = *lengths;

  std::vector<std::pair<fs::path, uint64_t>> volumes;
  for (size_t i = 0; i < paths.size() && i < measured.size(); ++i) volumes.emplace_back(paths[i], measured[i]);
  auto table = TRY(rows_of(volumes));

  // From here the storage owns taken.fd while taken still holds its number. No failing return may
  // come between this line and taken.done = true, or the descriptor would be closed twice.
  auto s = assemble(std::move(table), HeldFile(taken.fd, taken.locked), true);
  s->held_claim = held_claim;
  s->handed_claims = std::move(handed_claims);
  s->held_read_only = read_only;
  auto fds = std::make_shared<HandedFds>();
  fds->fds = std::move(taken.others);
  s->handed_fds = std::move(fds);
  // The later volumes are their descriptors' files, not what their paths name.
  s->identity = identity_of(*s);
  // A handed-over storage starts out as kept, so cutting, punching, writing and removing refuse
  // until the flag is cleared.
  s->keep.store(true);
  taken.done = true;
  return s;
}

// ---- Accessors ----

std::vector<std::pair<fs::path, uint64_t>> volume_paths(const ArchiveStorage& s) {
  std::vector<std::pair<fs::path, uint64_t>> out;
  if (s.volumes)
    for (const VolumeRow& r : *s.volumes) out.emplace_back(r.path, r.length);
  return out;
}

Result<platform::Fd> open_volume_for_writing(const ArchiveStorage& s, size_t i, uint64_t limit) {
  // Volume 0 is refused because it is written through the held descriptor, under its lock, and not
  // through a second one.
  if (!s.volumes || i == 0 || i >= s.volumes->size())
    return fail(Error::io(IoKind::InvalidInput, text::format("there is no volume {} to write", i + 1)));
  if (auto entry = handed_entry(s, i)) {
    // Answers like a path that is gone, so shorten_to() can treat both alike.
    if (*entry < 0) return fail(Error::from_errno(ENOENT));
    return dup_fd(*entry);
  }
  const fs::path& path = (*s.volumes)[i].path;
  if (!s.bindings) return open_regular_checked(path, O_WRONLY);
  const VolumeBinding* b = binding_of(s, i);
  if (!b) return fail(mismatch_error());
  // Opened for reading as well, because check_binding() has to read the file before it is handed
  // out for writing.
  auto fd = TRY(platform::open_regular_rw(path));
  TRY(check_binding(fd.get(), *b, limit, written_over(s, i)));
  return fd;
}

bool same_device_as(const ArchiveStorage& s, const fs::path& path) {
  // The paths of a handed-over storage need not name its files, so the device is taken from the
  // open descriptor instead of from a path.
  if (s.handed_over) {
    auto fv = held(s);
    if (!fv) return false;
    struct stat mine, theirs;
    {
      std::shared_lock g((*fv)->lock);
      if (::fstat((*fv)->file.fd(), &mine) != 0) return false;
    }
    fs::path abs = platform::lexical_absolute(path);
    if (::stat(abs.c_str(), &theirs) != 0) return false;
    return mine.st_dev == theirs.st_dev;
  }
  return platform::same_device(first_volume(s), path);
}

Result<void> volume_past_end(const ArchiveStorage& s, uint64_t end) {
  if (!s.volumes) return {};
  // Finds a later volume with no byte below end. With starts 0, 100 and 200 and end = 200 the
  // third is reported, while end = 201 reports none.
  for (size_t i = 1; i < s.volumes->size(); ++i)
    if ((*s.volumes)[i].start >= end) return fail(Error::of(StrayVolume{(*s.volumes)[i].path, first_volume(s), false}));
  return {};
}

Result<void> probe_shortenable(int fd, const fs::path& path) {
  auto r = [&]() -> Result<void> {
    auto st = TRY(stat_fd(fd));
    // Truncating to the present size leaves the content as it is, but fails where the descriptor
    // cannot be truncated, so the refusal comes before any data is cut.
    return truncate_file(fd, static_cast<uint64_t>(st.st_size));
  }();
  if (!r)
    return fail(
        std::move(r.error()).context("{} cannot be shortened through the file it was handed over as. Extract it while "
                                     "keeping it. Nothing was modified",
                                     path));
  return {};
}

Result<void> check_shortenable(const ArchiveStorage& s) {
  auto fv = TRY(held(s));
  // Exclusive, because the size is measured and then used to truncate: a write through this lock
  // in between would be cut off again.
  std::unique_lock g(fv->lock);
  TRY(probe_shortenable(fv->file.fd(), first_volume(s)));
  if (s.handed_fds)
    for (size_t k = 0; k < s.handed_fds->fds.size(); ++k) {
      int fd = s.handed_fds->fds[k];
      if (fd < 0) continue;
      // Entry k of the handed-over list belongs to volume k + 1; a descriptor beyond the table has
      // no path to name in the message.
      const fs::path& p = k + 1 < s.volumes->size() ? (*s.volumes)[k + 1].path : empty_path();
      TRY(probe_shortenable(fd, p));
    }
  return {};
}

// ---- Cutting the archive ----

Result<void> truncate_to(ArchiveStorage& s, uint64_t offset) {
  TRY(refuse_kept(s));
  // Compares all volumes before the first is touched, so a mismatch found here leaves the archive
  // as it was.
  TRY(check_recorded_volumes(s, offset, false));
  const VolumeTable& rows = *s.volumes;
  // Goes from the last volume back, so stopping midway leaves a shorter archive without a gap.
  // With three volumes of 100 bytes and offset 150, the third is emptied, the second is cut to 50
  // and the loop ends before the first.
  for (size_t i = rows.size(); i-- > 0;) {
    const VolumeRow& row = rows[i];
    // This volume ends at or before the cut, and so do all those before it.
    if (row.start + row.length <= offset) break;
    if (i > 0 && row.start >= offset) {
      TRY(empty_volume(s, i));
      continue;
    }
    if (i > 0) {
      auto fd = TRY(open_volume_for_writing(s, i, NO_LIMIT));
      auto st = TRY(stat_fd(fd.get()));
      if (static_cast<uint64_t>(st.st_size) > offset - row.start) TRY(truncate_file(fd.get(), offset - row.start));
      if (s.bindings) TRY(sync_file(fd.get()));
      break;
    }
    auto fv = TRY(held(s));
    std::unique_lock g(fv->lock);
    int fd = fv->file.fd();
    if (const VolumeBinding* b = binding_of(s, 0)) TRY(check_binding(fd, *b, NO_LIMIT, written_over(s, 0)));
    // A cut never lengthens the file, even when it is shorter already.
    auto st = TRY(stat_fd(fd));
    if (static_cast<uint64_t>(st.st_size) > offset) TRY(truncate_file(fd, offset));
    if (s.bindings) TRY(sync_file(fd));
    break;
  }
  return {};
}

Result<void> shorten_to(ArchiveStorage& s, uint64_t length) {
  TRY(refuse_kept(s));
  TRY(check_recorded_volumes(s, length, true));
  const VolumeTable& rows = *s.volumes;
  for (size_t i = rows.size(); i-- > 0;) {
    const VolumeRow& row = rows[i];
    // The bytes of this volume that stay. For volumes of 100 bytes at 0 and 100 and a length of
    // 130, the second keeps 30 and the first 100. Unlike in truncate_to(), every volume is
    // visited.
    uint64_t k = length > row.start ? std::min(length - row.start, row.length) : 0;
    auto step = [&]() -> Result<void> {
      if (i > 0 && k == 0) return empty_volume(s, i);
      if (i > 0) {
        // Passing k limits the comparison to the bytes that stay, so what lies beyond the cut may
        // have changed already.
        auto fd = open_volume_for_writing(s, i, k);
        if (!fd) {
          // A later volume that is gone has nothing left to shorten and is passed over.
          if (has_kind(fd.error(), IoKind::NotFound)) return {};
          return fail(std::move(fd.error()));
        }
        auto st = TRY(stat_fd(fd->get()));
        if (static_cast<uint64_t>(st.st_size) > k) {
          TRY(truncate_file(fd->get(), k));
          TRY(sync_file(fd->get()));
        }
        return {};
      }
      auto fv = TRY(held(s));
      std::unique_lock g(fv->lock);
      int fd = fv->file.fd();
      // Over its first 0 bytes there is nothing to compare.
      if (const VolumeBinding* b = binding_of(s, 0); b && k > 0) TRY(check_binding(fd, *b, k, written_over(s, 0)));
      auto st = TRY(stat_fd(fd));
      if (static_cast<uint64_t>(st.st_size) > k) {
        TRY(truncate_file(fd, k));
        TRY(sync_file(fd));
      }
      return {};
    };
    if (auto r = step(); !r) return fail(std::move(r.error()).context("shortening {}", row.path));
  }
  return {};
}

namespace {

// fallocate punch-hole over one volume's range: false when unsupported.
Result<bool> punch_range(int fd, uint64_t offset, uint64_t length) {
  if (offset > I64_MAX || length > I64_MAX)
    return fail(Error::io(IoKind::InvalidInput, "the range does not fit a file offset"));
  if (platform::retry_eintr([&] {
        return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                           static_cast<off_t>(length));
      }) != 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) return false;
    return fail(os_error());
  }
  return true;
}

}  // namespace

Result<bool> punch_hole(ArchiveStorage& s, uint64_t from, uint64_t to) {
  TRY(refuse_kept(s));
  const VolumeTable& rows = *s.volumes;
  for (size_t i = 0; i < rows.size(); ++i) {
    const VolumeRow& row = rows[i];
    // The part of the range inside this volume. For volumes of 100 bytes and a range from 80 to
    // 130, the first is punched from 80 to 100 and the second from 0 to 30.
    uint64_t lo = std::max(row.start, from);
    uint64_t hi = std::min(row.start + row.length, to);
    if (lo >= hi) continue;
    Result<bool> done = false;
    if (i == 0) {
      auto fv = TRY(held(s));
      std::unique_lock g(fv->lock);
      done = punch_range(fv->file.fd(), lo - row.start, hi - lo);
    } else {
      Result<platform::Fd> fd = [&]() -> Result<platform::Fd> {
        if (auto entry = handed_entry(s, i)) {
          if (*entry < 0) return fail(Error::from_errno(ENOENT));
          return dup_fd(*entry);
        }
        return open_regular_checked(row.path, O_WRONLY);
      }();
      if (!fd) return fail(std::move(fd.error()).context("freeing space in {}", row.path));
      done = punch_range(fd->get(), lo - row.start, hi - lo);
    }
    if (!done) return fail(std::move(done.error()).context("freeing space in {}", row.path));
    // Ranges in earlier volumes may have been punched by now, so false does not mean that the
    // archive is untouched.
    if (!*done) return false;
  }
  return true;
}

Result<void> empty_volume(ArchiveStorage& s, size_t i) {
  TRY(refuse_kept(s));
  const VolumeRow& row = s.volumes->at(i);
  // A handed-over volume is emptied through its descriptor, since its path may name another file.
  // A volume known by its path is deleted instead.
  if (auto entry = handed_entry(s, i)) {
    if (*entry < 0) return {};
    auto fd = dup_fd(*entry);
    if (!fd) {
      if (has_kind(fd.error(), IoKind::NotFound)) return {};
      return fail(std::move(fd.error()).context("emptying {}", row.path));
    }
    TRYC(truncate_file(fd->get(), 0), "emptying {}", row.path);
    TRYC(sync_file(fd->get()), "emptying {}", row.path);
    auto st = TRYC(stat_fd(fd->get()), "identifying {}", row.path);
    DevIno pair{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    // Recorded only after the truncation and the sync have succeeded, so the list names no file
    // that still has its data. The lock covers both the search and the insertion, which keeps the
    // list free of duplicates.
    std::lock_guard g(s.emptied_lock);
    if (std::find(s.emptied.begin(), s.emptied.end(), pair) == s.emptied.end()) s.emptied.push_back(pair);
    return {};
  }
  return delete_volume(row.path, binding_of(s, i), row.length);
}

namespace {

Result<void> unlink_path(const fs::path& path) {
  // A name that is already gone counts as deleted, so a removal that was interrupted can be run
  // again.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error().context("deleting {}", path));
  return {};
}

}  // namespace

Result<void> delete_volume(const fs::path& path, const VolumeBinding* binding, uint64_t length) {
  if (!binding) return unlink_path(path);
  auto present = TRY(check_recorded_volume(path, *binding, NO_LIMIT, true, length));
  // No value means that the file is gone, larger than recorded or not the bound volume. In each
  // case nothing is deleted and the call succeeds.
  if (!present) return {};
  TRY(unlink_path(path));
  // The removed name is lasting only once the folder itself has been synced.
  return platform::sync_dir(parent_or_dot(path));
}

Result<void> delete_volumes(const std::vector<std::pair<fs::path, uint64_t>>& volumes,
                            const std::vector<VolumeBinding>& bindings) {
  if (volumes.size() != bindings.size()) return fail(mismatch_error());
  // A first pass over all volumes before any is deleted. Missing or differing files do not stop
  // it, but a folder that is unavailable, a file that cannot be read or a matching file with
  // another hard link does.
  for (size_t i = 0; i < volumes.size(); ++i)
    TRY(check_recorded_volume(volumes[i].first, bindings[i], NO_LIMIT, true, volumes[i].second));
  for (size_t i = volumes.size(); i-- > 0;) {
    const auto& [path, length] = volumes[i];
    if (i > 0) {
      TRY(delete_volume(path, &bindings[i], length));
      continue;
    }
    // An earlier step may have emptied the first volume. matches() answers false for an empty
    // file, so that case is recognised here by its recorded identity and the file is removed
    // without comparing bytes.
    auto fd = platform::open_regular_nofollow(path);
    if (!fd) {
      // delete_volume() then tells a deleted file, which is fine, from an unavailable folder,
      // which is an error.
      if (has_kind(fd.error(), IoKind::NotFound)) return delete_volume(path, &bindings[0], length);
      return fail(std::move(fd.error()).context("checking the original volume {}", path));
    }
    bool same = TRYC(bound_volume::is_same_file(bindings[0], fd->get()), "checking the original volume {}", path);
    fd->reset();
    if (!same) return delete_volume(path, &bindings[0], length);
    TRY(unlink_path(path));
    return platform::sync_dir(parent_or_dot(path));
  }
  return {};
}

// Volumes that are absent or cannot be examined are passed over, so no value means that no other
// link was found, not that there is none.
std::optional<fs::path> volume_with_other_link(const ArchiveStorage& s) {
  if (!s.volumes || s.volumes->empty()) return std::nullopt;
  if (s.first_volume) {
    std::shared_lock g(s.first_volume->lock);
    struct stat st;
    if (::fstat(s.first_volume->file.fd(), &st) == 0 && st.st_nlink > 1) return first_volume(s);
  }
  for (size_t i = 1; i < s.volumes->size(); ++i) {
    const fs::path& path = (*s.volumes)[i].path;
    struct stat st;
    if (auto entry = handed_entry(s, i)) {
      if (*entry < 0) continue;
      auto fd = dup_fd(*entry);
      if (!fd || ::fstat(fd->get(), &st) != 0) continue;
    } else if (::stat(path.c_str(), &st) != 0) {
      continue;
    }
    if (st.st_nlink > 1) return path;
  }
  return std::nullopt;
}

Result<void> remove_archive(StoragePtr s) {
  if (!s) return {};
  // Releases the storage on every return, including the failing ones. The explicit release matters
  // where other references to the storage exist, since dropping this one would not close the first
  // volume.
  struct Drop {
    StoragePtr& s;
    ~Drop() {
      if (s) s->release();
      s.reset();
    }
  } drop{s};
  TRY(refuse_kept(*s));
  // A copy, because the rows are still needed after s has been reset below.
  const VolumeTable rows = *s->volumes;
  if (s->handed_over) {
    if (auto linked = volume_with_other_link(*s))
      return fail(
          "{} has another hard link now, which emptying it would empty as well, so it was left as it is. Delete it "
          "yourself if you no longer need it",
          *linked);
    // Stops at volume 1; the first is emptied last, through the held descriptor under the
    // exclusive lock. Handed-over files are emptied and keep their names.
    for (size_t i = rows.size(); i-- > 1;) TRY(empty_volume(*s, i));
    auto fv = TRY(held(*s));
    std::unique_lock g(fv->lock);
    TRYC(truncate_file(fv->file.fd(), 0), "emptying {}", rows.front().path);
    TRYC(sync_file(fv->file.fd()), "emptying {}", rows.front().path);
    return {};
  }
  if (s->bindings) {
    // Paths and bindings are copied out first, since releasing the storage ends access to them.
    // delete_volumes() then opens the files anew by path.
    auto volumes = volume_paths(*s);
    auto bindings = *s->bindings;
    s->release();
    s.reset();
    return delete_volumes(volumes, bindings);
  }
  // Without bindings the first volume's path must still name the file that
  // was opened: a file put in its place since is not ours to delete.
  {
    auto fv = TRY(held(*s));
    std::shared_lock g(fv->lock);
    struct stat mine, now;
    if (::fstat(fv->file.fd(), &mine) != 0) return fail(os_error().context("reading {}", rows.front().path));
    // lstat() does not follow a link, so a link put at this path counts as another file even when
    // it leads to the right one.
    if (::lstat(rows.front().path.c_str(), &now) != 0 || now.st_dev != mine.st_dev || now.st_ino != mine.st_ino)
      return fail("{} is no longer the file that was opened, so the archive was left as it is. Nothing was modified",
                  rows.front().path);
  }
  s->release();
  s.reset();
  // The first volume goes last, so that while it is there a later run can
  // open it and check it the same way before removing the rest.
  for (size_t i = rows.size(); i-- > 0;) {
    TRY(unlink_path(rows[i].path));
    TRY(platform::sync_dir(parent_or_dot(rows[i].path)));
  }
  return {};
}

Result<void> write_at(ArchiveStorage& s, uint64_t offset, std::span<const uint8_t> bytes) {
  TRY(refuse_kept(s));
  // The count of bytes present from the archive's start without a gap. A write may begin inside
  // them or right at their end, but not beyond, where it would leave a hole.
  uint64_t current = TRY(check_unchanged(s));
  if (offset > current) return fail("{} is shorter than expected; refusing to write past its end", first_volume(s));
  const VolumeTable& rows = *s.volumes;
  // Finds the last volume that starts below the offset, or at it when strictly is false. With
  // starts 0 and 100 and an offset of 100, the strict form gives volume 0 and the other gives
  // volume 1.
  auto last_at_or_below = [&](uint64_t at, bool strictly) {
    size_t found = 0;
    for (size_t i = 0; i < rows.size(); ++i)
      if (strictly ? rows[i].start < at : rows[i].start <= at) found = i;
    return found;
  };
  // The strict form picks the volume holding the last present byte. If the data ends exactly where
  // the next volume would start, new bytes extend the earlier file and do not begin the next one.
  size_t end_volume = last_at_or_below(current, true);
  auto write_all = [](int fd, const uint8_t* p, size_t n, uint64_t at) -> Result<void> {
    while (n > 0) {
      ssize_t w = platform::retry_eintr([&] { return ::pwrite(fd, p, n, static_cast<off_t>(at)); });
      if (w < 0) {
        return fail(os_error());
      }
      // A write that makes no progress would repeat for ever, so it is turned into an error.
      if (w == 0) return fail(Error::io(IoKind::Other, "failed to write whole buffer"));
      p += w;
      n -= static_cast<size_t>(w);
      at += static_cast<uint64_t>(w);
    }
    return {};
  };
  while (!bytes.empty()) {
    size_t target = offset >= current ? end_volume : last_at_or_below(offset, false);
    const VolumeRow& row = rows[target];
    // The end volume takes everything that is left and may grow past its row. An earlier volume
    // takes only what fits before its own end, and the loop goes on in the next.
    size_t chunk = target == end_volume
                       ? bytes.size()
                       : static_cast<size_t>(std::min<uint64_t>(bytes.size(), row.start + row.length - offset));
    uint64_t within = offset - row.start;
    auto step = [&]() -> Result<void> {
      if (target > 0) {
        auto fd = TRY(open_volume_for_writing(s, target, NO_LIMIT));
        TRY(write_all(fd.get(), bytes.data(), chunk, within));
        return sync_file(fd.get());
      }
      auto fv = TRY(held(s));
      std::unique_lock g(fv->lock);
      if (const VolumeBinding* b = binding_of(s, 0))
        TRY(check_binding(fv->file.fd(), *b, NO_LIMIT, written_over(s, 0)));
      TRY(write_all(fv->file.fd(), bytes.data(), chunk, within));
      return sync_file(fv->file.fd());
    };
    if (auto r = step(); !r) return fail(std::move(r.error()).context("writing to {}", row.path));
    // Reached only after the chunk has been synced, so when a later chunk fails, the earlier ones
    // are already written out.
    offset += chunk;
    bytes = bytes.subspan(chunk);
  }
  return {};
}

// Covers the first volume alone, because write_at() syncs the later volumes as it writes them. A
// sync changes no data, so the shared lock is enough.
Result<void> flush(const ArchiveStorage& s) {
  auto fv = TRY(held(s));
  std::shared_lock g(fv->lock);
  TRYC(sync_file(fv->file.fd()), "flushing {}", first_volume(s));
  return {};
}

// ---- Hole punching probe and read-back switch ----

namespace {

constexpr size_t PROBE_SIZE = 1 << 20;

uint64_t block_of(const fs::path& folder) {
  int fd = open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // 65536 is the answer when the folder cannot be opened or its file system cannot be told.
  // Otherwise the reported size is used, but never less than 4096.
  if (fd < 0) return 65536;
  platform::Fd owned(fd);
  auto kind = platform::fs_probe().type_of ? platform::fs_probe().type_of(fd) : std::nullopt;
  if (!kind) return 65536;
  if (kind->first == platform::fstype::ZFS) return platform::punch_granularity(folder);
  return kind->second > 4096 ? kind->second : 4096;
}

constexpr std::string_view PROBE_PREFIX = ".kestrune-probe-";
// Past the punched MiB the probe keeps a block of its own bytes, so that a
// probe left by a killed run still reads as one after its punch.
constexpr size_t PROBE_MARK = 4096;
constexpr size_t PROBE_FILE_SIZE = PROBE_SIZE + PROBE_MARK;

// The probe's bytes from its start: a fixed xorshift stream.
class ProbeStream {
 public:
  // The state carries over from call to call, so a stream filled in 64 KiB pieces equals one
  // filled in a single call. holds_probe_bytes() relies on this to compare what probe_frees()
  // wrote whole.
  void fill(std::span<uint8_t> out) {
    for (uint8_t& b : out) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      b = static_cast<uint8_t>(x_);
    }
  }

 private:
  // Probes left on disk are recognised by this stream, so with another start value or other shifts
  // the ones already there would no longer be taken for probes and would stay.
  uint64_t x_ = 0x9e3779b97f4a7c15ULL;
};

// The process a probe file is named after: the name is exactly the prefix
// and a process number as the probe writes it.
std::optional<pid_t> probe_owner(std::string_view name) {
  if (!name.starts_with(PROBE_PREFIX)) return std::nullopt;
  std::string_view digits = name.substr(PROBE_PREFIX.size());
  // Ten digits fit the 64-bit sum without overflow, and the limit of pid_t is tested afterwards. A
  // leading zero is refused because the probe never writes one: 123 is a process number here, 0123
  // is not.
  if (digits.empty() || digits.size() > 10 || digits[0] == '0') return std::nullopt;
  uint64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<uint64_t>(c - '0');
  }
  if (pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// A file that can only be a probe's: a regular file of one link, this
// user's, no longer than a probe. A run killed before its probe was written
// whole leaves it shorter, down to empty.
bool probe_shaped(const struct stat& st) {
  const auto size = static_cast<uint64_t>(st.st_size);
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() && size <= PROBE_FILE_SIZE;
}

// Whether the open file holds a probe's bytes. This release's probe: the
// stream, or zeros where it was punched, then its mark; one cut short, the
// start of the stream (nothing at all, for one killed at its first write).
// The previous release's (a MiB, no mark, no lock): only the stream as
// written, unpunched; punched, it is zeros that a user's file may hold too,
// and takes no room.
bool holds_probe_bytes(int fd, uint64_t size) {
  const bool marked = size == PROBE_FILE_SIZE;
  ProbeStream stream;
  std::vector<uint8_t> got(64 * 1024), want(got.size());
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(got.size(), size - at));
    ssize_t r = platform::retry_eintr([&] { return ::pread(fd, got.data(), n, static_cast<off_t>(at)); });
    // A short read means that the file no longer has the size it was measured with, so it is not
    // taken for a probe.
    if (r != static_cast<ssize_t>(n)) return false;
    stream.fill(std::span(want.data(), n));
    // A differing byte passes only if it is zero and lies in the first MiB of a file of full probe
    // size. A 4096-byte file of zeros therefore fails at the first stream byte that is not zero.
    for (size_t i = 0; i < n; ++i)
      if (got[i] != want[i] && !(marked && at + i < PROBE_SIZE && got[i] == 0)) return false;
    at += n;
  }
  return true;
}

// A probe holds its lock for as long as it exists, across process
// namespaces too; a previous release's probe holds none, and only its
// process number tells whether it is in use.
bool stale_probe(int folder, const std::string& name, pid_t owner, struct stat& st) {
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !probe_shaped(st)) return false;
  platform::Fd fd(platform::retry_eintr(
      [&] { return ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
  struct stat opened;
  // The name may have gone to another file between the two calls, so the opened file must be the
  // one examined and must still have the shape of a probe.
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
      !probe_shaped(opened))
    return false;
  // Failing to get the lock, for whatever reason, leaves the file alone.
  if (platform::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) return false;
  // Exactly 1 MiB is the size of a probe that takes no lock, so there the owner must be gone too.
  // Signal 0 sends nothing and only tests for the process; ESRCH is the one answer that says it
  // does not exist.
  if (static_cast<uint64_t>(opened.st_size) == PROBE_SIZE && (::kill(owner, 0) == 0 || errno != ESRCH)) return false;
  return holds_probe_bytes(fd.get(), static_cast<uint64_t>(opened.st_size));
}

// A run killed while it probed left its probe file: it is removed once it is
// surely a probe that no run uses. Anything else of a probe's name stays.
void remove_stale_probes_in(const fs::path& folder) {
  int fd = open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  // fdopendir() takes over the descriptor when it succeeds, and closedir() then closes it; after a
  // failure it is still ours to close.
  if (!dir) {
    ::close(fd);
    return;
  }
  // Names are collected before any file is examined, so the deletions below do not change the
  // folder while it is being listed.
  std::vector<std::pair<std::string, pid_t>> named;
  while (const struct dirent* e = ::readdir(dir))
    if (std::optional<pid_t> owner = probe_owner(e->d_name)) named.emplace_back(e->d_name, *owner);
  for (const auto& [name, owner] : named) {
    struct stat st;
    if (!stale_probe(::dirfd(dir), name, owner, st)) continue;
    // Still the file just read, not one put in its place since.
    struct stat now;
    if (::fstatat(::dirfd(dir), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      ::unlinkat(::dirfd(dir), name.c_str(), 0);
  }
  ::closedir(dir);
}

}  // namespace

// A probe file whose removal failed: kept open, and so locked, until a later
// removal of the name that still holds this file.
struct ProbeLeftover {
  // Kept open so that the name can be removed relative to this folder, even when its path leads
  // elsewhere by then.
  platform::Fd folder;
  platform::Fd file;
  std::string name;
  fs::path path;
  std::mutex lock;
  // Once set, the name must not be touched again, since a new probe may have taken it, and the
  // descriptors above are closed.
  bool removed = false;
};

namespace {

// Removes the probe's name when it still holds the file, else leaves it.
bool remove_probe_name(int folder, int file, const std::string& name) {
  struct stat mine, now;
  if (::fstat(file, &mine) != 0) return false;
  // A name that is already gone counts as removed, as does one that now belongs to another file:
  // in both cases nothing of this probe is left under it.
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (now.st_dev != mine.st_dev || now.st_ino != mine.st_ino) return true;
  return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
}

// Whether punching the probe file gave at least half of its MiB back. The
// file is removed; when that fails, `leftover` keeps it.
bool probe_frees(const fs::path& folder_path, std::shared_ptr<ProbeLeftover>& leftover) {
  platform::Fd folder(open_retry(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return false;
  const std::string name = text::format("{}{}", PROBE_PREFIX, static_cast<long>(::getpid()));
  // O_EXCL refuses a name that exists, so an existing file is never overwritten; the probe then
  // answers false.
  platform::Fd fd(platform::retry_eintr(
      [&] { return ::openat(folder.get(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666); }));
  if (!fd.valid()) return false;
  // Runs on every return below and before the descriptors are destroyed, since it is declared
  // after them. When the name cannot be removed, both descriptors move into leftover, which keeps
  // the file open and its lock held.
  struct Remove {
    platform::Fd& folder;
    platform::Fd& fd;
    const std::string& name;
    const fs::path& folder_path;
    std::shared_ptr<ProbeLeftover>& leftover;
    ~Remove() {
      if (remove_probe_name(folder.get(), fd.get(), name)) return;
      leftover = std::make_shared<ProbeLeftover>();
      leftover->path = folder_path / name;
      leftover->name = name;
      leftover->folder = std::move(folder);
      leftover->file = std::move(fd);
    }
  } remove{folder, fd, name, folder_path, leftover};
  // Taken before a byte is written, so that no clean-up takes the probe for
  // one left behind. Where locks do not work, no clean-up can take one
  // either; any other failure is the probe's.
  if (platform::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0 && errno != ENOLCK &&
      errno != EOPNOTSUPP && errno != EINVAL)
    return false;

  std::vector<uint8_t> buf(PROBE_FILE_SIZE);
  ProbeStream().fill(buf);
  for (size_t done = 0; done < buf.size();) {
    ssize_t w = platform::retry_eintr([&] { return ::write(fd.get(), buf.data() + done, buf.size() - done); });
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  // Swapping with an empty vector gives the memory back before the syncs, which clear() would not
  // do.
  std::vector<uint8_t>().swap(buf);
  // File systems may allocate blocks only when data is written out, so st_blocks is read after a
  // sync, here and again after the punch.
  if (!sync_file(fd.get())) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  // st_blocks counts units of 512 bytes, whatever the block size of the file system.
  uint64_t before = static_cast<uint64_t>(st.st_blocks) * 512;
  auto punched = punch_range(fd.get(), 0, PROBE_SIZE);
  if (!punched || !*punched) return false;
  if (!sync_file(fd.get())) return false;
  if (::fstat(fd.get(), &st) != 0) return false;
  const uint64_t after = static_cast<uint64_t>(st.st_blocks) * 512;
  // If all 1052672 bytes were allocated and the punch frees the whole MiB, 4096 remain, and 4096 +
  // 524288 is well below the first figure. The size must be unchanged too, since the punch is
  // asked to keep it.
  return static_cast<uint64_t>(st.st_size) == PROBE_FILE_SIZE && after + 524288 <= before;
}

}  // namespace

HolePunchProbe measure_hole_punching(const fs::path& folder) {
  HolePunchProbe p;
  // Comes first because a leftover with this process's number would make the exclusive create
  // fail.
  remove_stale_probes_in(folder);
  // On failure the other fields keep their defaults, but a leftover is passed on, so the caller
  // can still try to remove it.
  if (!probe_frees(folder, p.leftover)) return p;
  p.frees_space = true;
  p.release_unit = platform::punch_granularity(folder);
  p.block = block_of(folder);
  return p;
}

std::optional<fs::path> remove_probe_leftover(const HolePunchProbe& probe) {
  if (!probe.leftover) return std::nullopt;
  ProbeLeftover& left = *probe.leftover;
  std::lock_guard g(left.lock);
  if (!left.removed) left.removed = remove_probe_name(left.folder.get(), left.file.get(), left.name);
  if (!left.removed) return left.path;
  // Closing the file ends its lock, so this waits until the name no longer holds it.
  left.file.reset();
  left.folder.reset();
  return std::nullopt;
}

void remove_stale_probes(const ArchiveStorage& s, const std::optional<fs::path>& handed_folder) {
  if (s.handed_over) {
    if (handed_folder) remove_stale_probes_in(platform::lexical_absolute(*handed_folder));
    return;
  }
  remove_stale_probes_in(parent_or_dot(first_volume(s)));
}

HolePunchProbe probe_hole_punching(const ArchiveStorage& s, const std::optional<fs::path>& handed_folder) {
  if (s.handed_over) {
    if (!handed_folder) return {};
    fs::path folder = platform::lexical_absolute(*handed_folder);
    // The folder says something about the archive's file system only if both are on one device;
    // otherwise the default answer is returned without probing.
    if (!same_device_as(s, folder)) return {};
    return measure_hole_punching(folder);
  }
  return measure_hole_punching(parent_or_dot(first_volume(s)));
}

const HolePunchProbe& HolePunchProbeCell::get(const ArchiveStorage& s, const std::optional<fs::path>& handed_folder) {
  // The first call decides the value for the life of the cell. Later calls get it whatever
  // arguments they pass, and callers that arrive during the probe wait for it.
  std::call_once(once_, [&] { value_ = probe_hole_punching(s, handed_folder); });
  return value_;
}

// Only the exact text "1" counts; "0", "true" and an unset variable all leave the switch off.
bool no_read_back_value(const char* value) { return value && std::strcmp(value, "1") == 0; }

bool no_read_back() {
  // Read once per process, so changing the variable later has no effect.
  static const bool value = no_read_back_value(std::getenv("KESTRUNE_NO_READ_BACK"));
  return value;
}

// ---- Volume checks ----

Result<void> check_binding(int fd, const VolumeBinding& binding, uint64_t limit, bound_volume::WrittenOvers over) {
  bool same = TRY(bound_volume::matches(binding, fd, limit, over));
  if (!same) return fail(Error::io(IoKind::Other, "it is no longer the original volume"));
  return {};
}

// Gives the file's size when it is the bound volume and no value when the file is missing. For a
// file that does not match, may_be_absent decides: with it there is no value either, without it
// the call fails, in other words when picked is set.
Result<std::optional<uint64_t>> check_recorded_volume(const fs::path& path, const VolumeBinding& binding,
                                                      uint64_t limit, bool may_be_absent, uint64_t recorded_length,
                                                      bound_volume::WrittenOvers over, bool picked) {
  auto fd = platform::open_regular_nofollow(path);
  if (!fd) {
    if (!has_kind(fd.error(), IoKind::NotFound))
      return fail(std::move(fd.error()).context("checking the original volume {}", path));
    // Tells a deleted file from a drive that is not connected. Without this, volumes on an absent
    // drive would pass for volumes already deleted.
    struct stat st;
    if (::stat(parent_or_dot(path).c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR)
        return fail(Error::io(IoKind::NotFound,
                              "Its folder is unavailable. Reconnect the drive or return the folder to continue")
                        .context("checking the original volume {}", path));
      return fail(os_error().context("checking the original volume {}", path));
    }
    return std::optional<uint64_t>();
  }
  auto st = TRYC(stat_fd(fd->get()), "checking the original volume {}", path);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (may_be_absent) {
    // Cuts only make a volume shorter, so a file larger than recorded is taken for another one
    // without reading it.
    if (size > recorded_length) return std::optional<uint64_t>();
    bool same = TRYC(bound_volume::matches(binding, fd->get(), limit, over), "checking the original volume {}", path);
    if (!same) return std::optional<uint64_t>();
    return std::optional<uint64_t>(size);
  }
  if (picked) {
    // What is left reads only with the file the run was given, not with a part found since.
    bool same = TRYC(bound_volume::matches(binding, fd->get(), limit, over), "checking the original volume {}", path);
    if (!same)
      return fail(
          "{} is not the file picked as this part when the extraction started. What is left of the archive reads "
          "only with that file: put it ({} bytes) back at that path, then run restore or the same command again",
          path, recorded_length);
    return std::optional<uint64_t>(size);
  }
  TRYC(check_binding(fd->get(), binding, limit, over), "checking the original volume {}", path);
  return std::optional<uint64_t>(size);
}

Result<void> check_recorded_volumes(const ArchiveStorage& s, uint64_t offset, bool shortening) {
  if (!s.bindings) return {};
  const VolumeTable& rows = *s.volumes;
  if (s.bindings->size() != rows.size() || offset > s.length()) return fail(mismatch_error());
  // The volume in which the new end falls: the last one that starts below the offset. It has no
  // value when the offset is 0.
  std::optional<size_t> h;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].start < offset) h = i;
  for (size_t i = 0; i < rows.size(); ++i) {
    const VolumeRow& row = rows[i];
    // The bytes this volume must still hold. With three volumes of 100 bytes and offset 150 these
    // are 100, 50 and 0.
    uint64_t needed = offset > row.start ? std::min(offset - row.start, row.length) : 0;
    bool exact = shortening && h == i;
    // A later volume with nothing needed from it may be missing or differ. When shortening, the
    // volume at the new end is compared over the bytes it keeps and no further.
    auto answer = check_recorded_volume(row.path, (*s.bindings)[i], exact ? needed : NO_LIMIT, i > 0 && needed == 0,
                                        row.length, written_over(s, i),
                                        // A part wholly before the cuts is still as it was picked.
                                        s.selected && i > 0 && needed == row.length);
    std::optional<uint64_t> size;
    if (i == 0) {
      if (!answer) return fail(std::move(answer.error()));
      // A missing first volume counts as empty and so fails the length test below, unless nothing
      // is needed from it.
      size = answer->value_or(0);
    } else if (needed > 0) {
      if (!answer) {
        if (has_kind(answer.error(), IoKind::NotFound)) return fail(Error::of(MovedVolume{row.path}));
        return fail(std::move(answer.error()));
      }
      if (!*answer) return fail(Error::of(MovedVolume{row.path}));
      size = *answer;
    } else {
      if (!answer) return fail(std::move(answer.error()));
      size = *answer;
    }
    if (!size) continue;
    // When shortening, the volume at the new end may be longer than its row, since what lies
    // beyond the cut goes anyway.
    if (*size > row.length && !(shortening && h == i)) return fail("{} has grown since extraction started", row.path);
    if (*size < needed)
      return fail("{} is missing or shorter than the remaining archive data. Put the original volume back to continue",
                  row.path);
  }
  return {};
}

// Counts the bytes present from the start without a gap and fails when a volume is longer than its
// row. With three volumes of 100 bytes and the second cut to 40, the result is 140 and the third
// is not looked at.
Result<uint64_t> check_unchanged(const ArchiveStorage& s) {
  if (!s.volumes || s.volumes->empty()) return 0;
  const VolumeTable& rows = *s.volumes;
  auto grown = [](const fs::path& p) {
    return Error(text::format("{} has grown since extraction started and will not be modified", p));
  };
  uint64_t first_size;
  {
    auto fv = TRY(held(s));
    std::shared_lock g(fv->lock);
    auto st = TRYC(stat_fd(fv->file.fd()), "reading {}", rows[0].path);
    first_size = static_cast<uint64_t>(st.st_size);
  }
  if (first_size > rows[0].length) return fail(grown(rows[0].path));
  if (first_size < rows[0].length) return first_size;
  uint64_t total = first_size;
  for (size_t i = 1; i < rows.size(); ++i) {
    const VolumeRow& row = rows[i];
    std::optional<uint64_t> size;
    if (s.bindings) {
      const VolumeBinding* b = binding_of(s, i);
      if (!b) return fail(mismatch_error());
      // A file that does not match its binding gives no value here, so the count ends before it as
      // if it were missing.
      size = TRY(check_recorded_volume(row.path, *b, NO_LIMIT, true, row.length, written_over(s, i)));
    } else if (auto entry = handed_entry(s, i)) {
      if (*entry >= 0) {
        auto fd = dup_fd(*entry);
        struct stat st;
        if (!fd) {
          if (!has_kind(fd.error(), IoKind::NotFound))
            return fail(std::move(fd.error()).context("reading {}", row.path));
        } else if (::fstat(fd->get(), &st) != 0) {
          if (errno != ENOENT) return fail(os_error().context("reading {}", row.path));
        } else {
          size = static_cast<uint64_t>(st.st_size);
        }
      }
    } else {
      struct stat st;
      if (::stat(row.path.c_str(), &st) == 0) size = static_cast<uint64_t>(st.st_size);
      else if (errno != ENOENT) return fail(os_error().context("reading {}", row.path));
    }
    // An absent or empty volume ends the count, so anything in the volumes after it is not
    // reachable as archive data.
    if (!size || *size == 0) return total;
    if (*size > row.length) return fail(grown(row.path));
    total += *size;
    if (*size < row.length) return total;
  }
  return s.length();
}

std::optional<ShortVolume> short_volume(const ArchiveStorage& s, uint64_t current) {
  if (!s.volumes) return std::nullopt;
  for (size_t i = 0; i < s.volumes->size(); ++i) {
    const VolumeRow& row = (*s.volumes)[i];
    // Finds the first volume that reaches past the data. With volumes of 100 bytes and current =
    // 140 this is the second, which is not gone because part of it is there; only data that ends
    // exactly at its start leads to the lstat().
    if (current >= row.start + row.length) continue;
    struct stat st;
    const bool gone = i > 0 && current == row.start && ::lstat(row.path.c_str(), &st) != 0 && errno == ENOENT;
    return ShortVolume{row.path, gone};
  }
  return std::nullopt;
}

Result<std::vector<bound_volume::Digest>> digest_volumes(const VolumeTable& rows) {
  std::vector<bound_volume::Digest> out;
  for (const VolumeRow& row : rows) {
    int fd = open_retry(row.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(os_error().context("checking the kept volume {}", row.path));
    platform::Fd owned(fd);
    // Reads at most 128 KiB of each volume, its head and tail samples, and fails if the size is
    // not the recorded one.
    out.push_back(TRYC(bound_volume::verify_file(fd, row.length), "checking the kept volume {}", row.path));
  }
  return out;
}

// ---- The reader ----

StorageReader::StorageReader(StorageReader&& o) noexcept { *this = std::move(o); }

StorageReader& StorageReader::operator=(StorageReader&& o) noexcept {
  if (this == &o) return *this;
  // Closes this reader's own cached descriptor before the other's takes its place, or it would
  // stay open for good.
  close_cached();
  volumes_ = std::move(o.volumes_);
  handed_ = std::move(o.handed_);
  tail_ = std::move(o.tail_);
  first_ = std::move(o.first_);
  stats_ = std::move(o.stats_);
  end_ = o.end_;
  pos_ = o.pos_;
  // The source gives up its descriptor, so only one of the two readers closes it.
  cached_index_ = std::exchange(o.cached_index_, SIZE_MAX);
  cached_fd_ = std::exchange(o.cached_fd_, -1);
  win_generation_ = o.win_generation_;
  win_volume_ = o.win_volume_;
  win_start_ = o.win_start_;
  win_end_ = o.win_end_;
  window_ = o.window_;
  return *this;
}

StorageReader::~StorageReader() { close_cached(); }

void StorageReader::close_cached() {
  if (cached_fd_ >= 0) ::close(cached_fd_);
  cached_fd_ = -1;
  cached_index_ = SIZE_MAX;
}

StorageReader new_reader(const ArchiveStorage& s, std::shared_ptr<const SavedTail> tail,
                         std::optional<uint64_t> limit) {
  StorageReader r;
  r.volumes_ = s.volumes ? s.volumes : std::make_shared<const VolumeTable>();
  r.handed_ = s.handed_fds ? s.handed_fds : std::make_shared<const HandedFds>();
  // The reader holds the first volume weakly, so it does not keep the archive open: once the
  // storage is released, reads of that volume fail.
  r.first_ = s.first_volume;
  r.stats_ = s.stats ? s.stats : std::make_shared<ReadStats>();
  // With a saved tail the archive ends where the tail does, whatever the table says. A limit can
  // only bring that end nearer.
  r.end_ = tail ? tail->start + tail->bytes.size() : s.length();
  if (limit) r.end_ = std::min(r.end_, *limit);
  r.tail_ = std::move(tail);
  return r;
}

namespace {

// File systems where dropping the local cache does not make the next read
// come from the device.
bool no_advice_type(uint32_t type) {
  static constexpr uint32_t TYPES[] = {0x517B,     0x564C,     0x6969,     0xF15F,     0x00C36400,
                                       0x01021997, 0x01161970, 0x0BD00BD0, 0x5346414F, 0x5DCA2DF5,
                                       0x61756673, 0x65735546, 0x73757245, 0x7461636F, 0x786F4256,
                                       0x794C7630, 0xBACBACBC, 0xFE534D42, 0xFF534D42};
  return std::find(std::begin(TYPES), std::end(TYPES), type) != std::end(TYPES);
}

}  // namespace

Result<ReadOutcome> StorageReader::read_past_cache(int fd, uint8_t* buf, size_t n, uint64_t offset) {
  // The cache is dropped a window at a time and not for every read. Reads inside the current
  // window go straight to pread(); one that starts before it or reaches past it opens a new window
  // of at least 64 MiB.
  if (window_ != Window::Off &&
      (window_ == Window::Recompute || offset < win_start_ || add_sat(offset, n) > win_end_)) {
    uint64_t len = std::max<uint64_t>(n, 67108864);
    const auto& probe = platform::fs_probe();
    auto kind = probe.type_of ? probe.type_of(fd) : std::nullopt;
    if (!kind || no_advice_type(static_cast<uint32_t>(kind->first))) {
      window_ = Window::NotPossible;
    } else {
      long page = ::sysconf(_SC_PAGESIZE);
      uint64_t granule = page > 2097152 ? static_cast<uint64_t>(page) : 2097152;
      // Widened to whole granules. With a granule of 2097152, offset 3000000 and a length of
      // 67108864, from is 2097152 and to is 71303168, the next multiple after 70108864.
      uint64_t from = offset / granule * granule;
      uint64_t to = add_sat(offset, len);
      to = to % granule ? add_sat(to - to % granule, granule) : to;
      // A sum that saturated or passes the signed limit cannot be given to the system, so the
      // reads of this window count as unconfirmed.
      if (from > I64_MAX || to - from > I64_MAX) window_ = Window::NotPossible;
      else
        window_ = ::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED) == 0
                      ? Window::Dropped
                      : Window::NotPossible;
    }
    // The window begins at the offset asked for, not at the rounded start, and is set even when
    // the advice failed, so the attempt is not repeated for each read within it.
    win_start_ = offset;
    win_end_ = add_sat(offset, len);
  }
  ssize_t got;
  got = platform::retry_eintr([&] { return ::pread(fd, buf, n, static_cast<off_t>(offset)); });
  if (got < 0) return fail(os_error());
  // Also true when dropping is off; StorageReader::read() counts it only when dropping was asked
  // for.
  return ReadOutcome{static_cast<size_t>(got), window_ != Window::Dropped};
}

Result<ReadOutcome> reader_read(StorageReader& r, std::span<uint8_t> buf, bool drop) {
  if (r.pos_ >= r.end_ || buf.empty()) return ReadOutcome{};
  // A read that begins at or after the tail's start is served from memory, so it works even when
  // the volumes no longer hold those bytes.
  if (r.tail_ && r.pos_ >= r.tail_->start) {
    uint64_t k = r.pos_ - r.tail_->start;
    size_t size = r.tail_->bytes.size();
    size_t n = k >= size ? 0 : static_cast<size_t>(std::min<uint64_t>({buf.size(), size - k, r.end_ - r.pos_}));
    if (n) std::copy_n(r.tail_->bytes.data() + k, n, buf.data());
    r.pos_ += n;
    return ReadOutcome{n, false};
  }
  const VolumeTable& rows = *r.volumes_;
  if (rows.empty()) return ReadOutcome{};
  auto after = std::upper_bound(rows.begin(), rows.end(), r.pos_,
                                [](uint64_t pos, const VolumeRow& row) { return pos < row.start; });
  // The row before the first one that starts past the position holds it. With starts 0, 100 and
  // 200, position 100 gives row 1. The first row starts at 0, so there is always one before.
  size_t index = static_cast<size_t>(after - rows.begin()) - 1;
  const VolumeRow& row = rows[index];

  // A raised generation makes the reader drop the cache again inside a window it has already
  // dropped. A change of volume does the same, since window offsets count within one file.
  uint64_t generation = r.stats_->drop_generation.load();
  if (!drop) {
    r.window_ = StorageReader::Window::Off;
  } else if (r.window_ == StorageReader::Window::Off || r.win_generation_ != generation || r.win_volume_ != index) {
    r.win_generation_ = generation;
    r.win_volume_ = index;
    r.window_ = StorageReader::Window::Recompute;
  }

  // A read ends at the volume's end at the latest, so it never spans two files. Callers that need
  // the full buffer read again, as read_exact() does.
  uint64_t stop = std::min(r.end_, row.start + row.length);
  if (stop <= r.pos_) return ReadOutcome{};
  size_t asked = static_cast<size_t>(std::min<uint64_t>(buf.size(), stop - r.pos_));
  uint64_t within = r.pos_ - row.start;

  // Stands in for bytes that the volume no longer holds. The full count is delivered and the
  // position moves on, so offsets stay right for what follows, and read_faults records that the
  // data was not real.
  auto zeros = [&](bool unconfirmed) {
    std::fill_n(buf.data(), asked, uint8_t{0});
    r.stats_->read_faults.fetch_add(1);
    r.pos_ += asked;
    return ReadOutcome{asked, unconfirmed};
  };

  Result<ReadOutcome> got;
  if (index == 0) {
    // The strong reference keeps the file open for this read, and the shared lock keeps a cut or
    // write by this storage from running in the middle of it.
    auto fv = r.first_.lock();
    if (!fv) return fail(Error::io(IoKind::Other, "the archive is no longer open"));
    std::shared_lock g(fv->lock);
    got = r.read_past_cache(fv->file.fd(), buf.data(), asked, within);
  } else {
    // The descriptor of the last used later volume is kept, so reading in sequence opens each
    // volume once. A volume found missing is tried again on each read.
    if (r.cached_index_ != index || r.cached_fd_ < 0) {
      int fd = -1;
      if (auto entry = r.handed_->entry(index)) {
        if (*entry >= 0) {
          fd = ::fcntl(*entry, F_DUPFD_CLOEXEC, 3);
          if (fd < 0) {
            // The error is made before close_cached(), which could change errno.
            Error e = os_error().context("opening {}", row.path);
            r.close_cached();
            return fail(std::move(e));
          }
        }
      } else {
        fd = open_retry(row.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        // Only a volume that is gone is read as the zeros of a cut; one that
        // is there but fails to open (EIO, EACCES, ...) holds bytes we never
        // saw, and zeros in their place would pass for data.
        if (fd < 0 && errno != ENOENT && errno != ENOTDIR) {
          Error e = os_error().context("opening {}", row.path);
          r.close_cached();
          return fail(std::move(e));
        }
      }
      r.close_cached();
      r.cached_index_ = index;
      r.cached_fd_ = fd < 0 ? -1 : fd;
      if (r.cached_fd_ < 0) return zeros(false);
    }
    got = r.read_past_cache(r.cached_fd_, buf.data(), asked, within);
  }
  if (!got) return fail(std::move(got.error()));
  // Zero bytes inside the row mean that the file is shorter than recorded, as after a cut, and not
  // that the archive ends here.
  if (got->count == 0) return zeros(got->unconfirmed);
  r.pos_ += got->count;
  return *got;
}

namespace {

std::atomic<ReadHook> read_hook{nullptr};

}  // namespace

void set_read_hook(ReadHook hook) { read_hook.store(hook); }

Result<size_t> StorageReader::read(std::span<uint8_t> buf) {
  // Sampled once, so the whole read is handled and counted the same way even if another thread
  // changes the requests meanwhile.
  bool drop = stats_->drop_requests.load() != 0;
  const uint64_t offset = pos_;
  auto r = reader_read(*this, buf, drop);
  if (!r) {
    // A failed read raises the same counter as one filled with zeros, so a count of 0 means that
    // neither has happened.
    stats_->read_faults.fetch_add(1);
    return fail(std::move(r.error()));
  }
  if (drop && r->unconfirmed) stats_->unconfirmed_reads.fetch_add(1);
  stats_->bytes_read.fetch_add(r->count);
  // The position has moved on by now, so the hook gets the offset saved before the read. It also
  // sees zero-filled bytes and the empty reads at the end, but no failed read.
  if (ReadHook hook = read_hook.load(std::memory_order_relaxed)) hook(offset, buf.first(r->count));
  return r->count;
}

Result<void> reader_read_exact(StorageReader& r, std::span<uint8_t> buf) { return read_exact(r, buf); }

}  // namespace kestrune::inline archive::storage
