/*
 * Reads, writes and inspects files through plain system calls, repeating calls a signal
 * interrupted and turning errno into an Error. At its centre is the atomic save: the
 * write_file_atomically overloads all lead to save_atomically, which fills a temporary file beside
 * the target, flushes it, renames it over the target and then flushes the folder, in that order.
 * Its failures are wrapped in Unchanged or Replaced where the code knows what state the target is
 * in. remove_own_temporary decides by content whether a leftover file may be deleted. The rest
 * measures space and devices, and builds names: shortened side paths, sizes for display and
 * case-folded names for comparison.
 */
#include "core/fs/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "core/base/sha.hpp"
#include "core/base/text.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline platform {

namespace {

// A C string ends at its first NUL, so a path of "a", NUL, "b" would reach the system as "a" and
// act on another file. Callers check this before they use c_str().
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// stat that follows links; false for a path the system cannot be given.
bool stat_path(const fs::path& p, struct stat& st) {
  if (has_nul(p)) return false;
  return ::stat(p.c_str(), &st) == 0;
}

// Does not follow links, so a dangling link counts as existing. Any lstat failure, not just a
// missing name, reads as false.
bool lstat_exists(const fs::path& p) {
  struct stat st;
  if (has_nul(p)) return false;
  return ::lstat(p.c_str(), &st) == 0;
}

// `mode` matters only with O_CREAT. On failure errno is left for the caller, who must read it
// before another call changes it.
int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  fd = platform::retry_eintr([&] { return ::open(path, flags, mode); });
  return fd;
}

int fsync_retry(int fd) {
  int r;
  r = platform::retry_eintr([&] { return ::fsync(fd); });
  return r;
}

// Removes a temporary file left by a failed save, when it is there; what
// the save's failure tells of it when it could not.
std::optional<std::string> clean_up(const fs::path& tmp) {
  // None means the file is gone, whether it was never there or has just been removed. Text comes
  // back only when unlink itself failed.
  if (!lstat_exists(tmp) || ::unlink(tmp.c_str()) == 0) return std::nullopt;
  return display(Error::last_os_error().context("could not remove {}", tmp));
}

}  // namespace

// A length above the int64 maximum would turn negative in the cast to off_t, so it is refused
// first. A length beyond the present end extends the file with zeros.
Result<void> truncate_file(int fd, uint64_t length) {
  if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return fail(Error::io(IoKind::InvalidInput, "length out of range"));
  if (platform::retry_eintr([&] { return ::ftruncate(fd, static_cast<off_t>(length)); }) != 0)
    return fail(Error::last_os_error());
  return {};
}

Result<void> sync_file(int fd) {
  if (fsync_retry(fd) != 0) return fail(Error::last_os_error());
  return {};
}

// write may take fewer bytes than offered, so the loop goes on from `done` until the span is used
// up. An empty span succeeds without a call. After a failure, part of the data may already be in
// the file.
Result<void> write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    size_t chunk = std::min<size_t>(bytes.size() - done, size_t{1} << 30);
    ssize_t n = platform::retry_eintr([&] { return ::write(fd, bytes.data() + done, chunk); });
    if (n < 0) {
      return fail(Error::from_errno(errno));
    }
    // No progress and no errno: without this return the loop would spin for ever.
    if (n == 0) return fail(Error::io(IoKind::Other, "failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Reads at an absolute offset and leaves the descriptor's own position alone. Short reads are
// continued: 100 bytes wanted at 500 with 60 delivered asks next for 40 at 560. On failure `buf`
// may be partly filled.
Result<void> pread_exact(int fd, uint8_t* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r =
        platform::retry_eintr([&] { return ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done)); });
    if (r < 0) return fail(Error::last_os_error());
    if (r == 0) return fail(Error::io(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<size_t>(r);
  }
  return {};
}

namespace {

// The regular file at `path`, opened, and its size.
Result<std::pair<Fd, uint64_t>> open_whole_file(const fs::path& path) {
  if (has_nul(path)) return fail(Error::io(IoKind::InvalidInput, "the path holds a NUL byte"));
  // Non-blocking, so that a pipe put where a file belongs is refused below
  // instead of waited on; it changes nothing for a regular file.
  Fd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(Error::from_errno(errno));
  struct stat st;
  // Asks about the opened descriptor, not the path, so the checks below hold for the very file
  // that will be read, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
  // Opening a directory read-only succeeds, so it has to be refused here, with the error a read
  // would have given.
  if (S_ISDIR(st.st_mode)) return fail(Error::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file());
  return std::pair<Fd, uint64_t>(std::move(fd), static_cast<uint64_t>(st.st_size));
}

}  // namespace

Result<std::string> read_whole_file(const fs::path& path) {
  auto [fd, size] = TRY(open_whole_file(path));
  return read_to_end(fd.get());
}

Result<std::vector<uint8_t>> read_whole_file_bytes(const fs::path& path) {
  auto [fd, size] = TRY(open_whole_file(path));
  return read_to_end_bytes(fd.get(), static_cast<size_t>(size));
}

// The suffix goes onto the full path, so "a/b.txt" gives "a/b.txt.tmp" in the same folder. That
// keeps the rename within one directory, and the fixed name lets a later save find what an earlier
// one left.
fs::path atomic_save_temporary(const fs::path& path) { return fs::path(path.native() + ".tmp"); }

namespace {

constexpr size_t PIECE = 1048576;

// The atomic save of `bytes`, or of what `fill` produces when it is given.
// A stale temporary file goes first: any, or with `own` only the save's own.
Result<void> save_atomically(const fs::path& path, std::string_view bytes, const FillPiece* fill, const OwnBytes* own) {
  const fs::path tmp = atomic_save_temporary(path);

  if (has_nul(tmp))
    return fail(Error::io(IoKind::InvalidInput, "the path holds a NUL byte").context("removing {}", tmp));
  // With `own`, a foreign file under the temporary name ends the save here, before anything is
  // written. Without it, whatever unlink can remove there is removed unread.
  if (own) {
    TRY(clear_temporary(path, *own));
  } else if (::unlink(tmp.c_str()) != 0 && errno != ENOENT && errno != ENAMETOOLONG) {
    // Nothing is there when the name is missing or cannot exist (too long:
    // the create below then fails with "creating {}").
    return fail(Error::from_errno(errno).context("removing {}", tmp));
  }

  // Created new, never through a link.
  int fd = open_retry(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // O_EXCL makes this fail if the name was taken again after the removal. Nothing was created by
  // this save, so there is nothing to clean up.
  if (fd < 0) return fail(Error::wrap(Unchanged{path}, Error::from_errno(errno).context("creating {}", tmp)));

  // Every byte, then the flush, before the name can point at them.
  Result<void> wrote;
  if (!fill) {
    wrote = write_all(fd, bytes);
  } else {
    const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(PIECE);
    for (;;) {
      // `fill` puts up to PIECE bytes at the front of the buffer and returns how many; zero ends
      // the data. A `fill` that returns zero at once saves an empty file.
      Result<size_t> n = (*fill)(std::span<uint8_t>(buffer.get(), PIECE));
      if (!n) {
        ::close(fd);
        // The failure keeps its own words; a temporary file that stays is told of.
        if (std::optional<std::string> left = clean_up(tmp))
          return fail(Error::wrap(Unchanged{path, std::move(left)}, std::move(n.error())));
        return fail(std::move(n.error()));
      }
      if (*n == 0) break;
      wrote = write_all(fd, std::span<const uint8_t>(buffer.get(), *n));
      // Leaves the loop with the error in `wrote`, so both ways of writing share the cleanup
      // below.
      if (!wrote) break;
    }
  }
  if (wrote && fsync_retry(fd) != 0) wrote = fail(Error::from_errno(errno));
  if (!wrote) {
    ::close(fd);
    return fail(Error::wrap(Unchanged{path, clean_up(tmp)}, std::move(wrote.error()).context("writing {}", tmp)));
  }
  // A failure to close is of no consequence after the flush.
  ::close(fd);

  // The replacement: the old contents or the new, never a mix.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Captured before lstat_exists, which may overwrite errno.
    Error e = Error::from_errno(errno).context("replacing {}", path);
    // A temporary file still in place shows that the rename did not happen, so Unchanged can be
    // claimed. If it is gone, the target's state is not known and the error goes out without that
    // claim.
    if (lstat_exists(tmp)) return fail(Error::wrap(Unchanged{path, clean_up(tmp)}, std::move(e)));
    return fail(std::move(e));
  }

  // The folder's entry, so that the new name survives a crash.
  std::optional<std::string> parent = platform::parent_of(path.native());
  // A bare file name has no folder part, so the current directory is flushed instead.
  Result<void> flushed = sync_dir(parent && !parent->empty() ? fs::path(*parent) : fs::path("."));
  // The new contents are already under the name at this point; only their survival of a crash is
  // in doubt. Replaced lets the caller tell this from a save that changed nothing.
  if (!flushed) return fail(Error::wrap(Replaced{path}, std::move(flushed.error())));
  return {};
}

}  // namespace

// Without `own`, a stale temporary file is deleted whatever it holds. The overloads that take
// `own` delete it only when it passes remove_own_temporary.
Result<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  return save_atomically(path, bytes, nullptr, nullptr);
}

Result<void> write_file_atomically(const fs::path& path, const FillPiece& fill) {
  return save_atomically(path, {}, &fill, nullptr);
}

Result<void> write_file_atomically(const fs::path& path, std::string_view bytes, const OwnBytes& own) {
  return save_atomically(path, bytes, nullptr, &own);
}

Result<void> write_file_atomically(const fs::path& path, const FillPiece& fill, const OwnBytes& own) {
  return save_atomically(path, {}, &fill, &own);
}

namespace {

Error in_the_way(const fs::path& file) {
  return Error(text::format(
      "{} is in the way, and it is not a file Kestrune saved, so it may be one of yours. Move it away, then run the "
      "same command again. Nothing was modified",
      file));
}

}  // namespace

// Success means the temporary name is free, also when nothing was there. A file that is not
// recognised stays and is reported as in the way, with `path` itself unchanged.
Result<void> clear_temporary(const fs::path& path, const OwnBytes& own, uint64_t most) {
  const fs::path tmp = atomic_save_temporary(path);
  if (TRY(remove_own_temporary(tmp, own, most))) return {};
  return fail(Error::wrap(Unchanged{path}, in_the_way(tmp)));
}

// Applies the same test to `path` itself, not to the temporary name derived from it.
Result<void> clear_own_file(const fs::path& path, const OwnBytes& own, uint64_t most) {
  if (TRY(remove_own_temporary(path, own, most))) return {};
  return fail(in_the_way(path));
}

// True means nothing is left at `tmp`; false means something is there that must not be deleted.
// Errors are kept for cases where neither could be established.
Result<bool> remove_own_temporary(const fs::path& tmp, const OwnBytes& own, uint64_t most) {
  if (has_nul(tmp))
    return fail(Error::io(IoKind::InvalidInput, "the path holds a NUL byte").context("reading {}", tmp));
  struct stat st;
  if (::lstat(tmp.c_str(), &st) != 0) {
    // A name too long to exist cannot be occupied, so it counts as free, like a missing one.
    if (errno == ENOENT || errno == ENAMETOOLONG) return true;
    return fail(Error::from_errno(errno).context("reading {}", tmp));
  }
  // Links, folders and devices are left alone. So is a file with a second hard link, since another
  // name also refers to it.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  auto opened = open_regular_nofollow(tmp);
  if (!opened) {
    // The file vanished between lstat and open, which leaves the name free all the same.
    if (io_kind(opened.error()) == IoKind::NotFound) return true;
    if (io_kind(opened.error()) == IoKind::InvalidInput) return false;
    return fail(std::move(opened.error()).context("reading {}", tmp));
  }
  struct stat now;
  if (::fstat(opened->get(), &now) != 0) return fail(Error::last_os_error().context("reading {}", tmp));
  // The name may have been given to another file between lstat and open. Device and inode must
  // match, or the content check would judge a different file from the one first examined.
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || now.st_nlink != 1) return false;
  // Checked before reading, so a huge foreign file is not loaded into memory just to be refused.
  if (static_cast<uint64_t>(now.st_size) > most) return false;
  // An empty file is removed without asking `own`: it holds no content to recognise and none to
  // lose.
  if (now.st_size > 0) {
    const std::string bytes = TRYC(read_to_end(opened->get()), "reading {}", tmp);
    if (!bytes.empty() && !own(bytes)) return false;
  }
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(Error::last_os_error().context("removing {}", tmp));
  return true;
}

Result<void> sync_dir(const fs::path& dir_in) {
  const fs::path dir = dir_in.empty() ? fs::path(".") : dir_in;
  if (has_nul(dir))
    return fail(Error::io(IoKind::InvalidInput, "the path holds a NUL byte").context("syncing directory {}", dir));
  int fd = open_retry(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno).context("syncing directory {}", dir));
  if (fsync_retry(fd) != 0) {
    // close may overwrite errno, so the fsync error is saved first.
    int e = errno;
    ::close(fd);
    return fail(Error::from_errno(e).context("syncing directory {}", dir));
  }
  ::close(fd);
  return {};
}

Result<uint64_t> free_space(const fs::path& path) {
  const fs::path at = absolute_path(path);
  struct statfs st;
  if (has_nul(at))
    return fail(Error::io(IoKind::InvalidInput, "the path holds a NUL byte").context("reading free space of {}", at));
  int r;
  r = platform::retry_eintr([&] { return ::statfs(at.c_str(), &st); });
  if (r != 0) return fail(Error::from_errno(errno).context("reading free space of {}", at));
  // Block counts are in units of f_frsize; f_bsize stands in when the system reports that as zero.
  uint64_t unit = st.f_frsize ? static_cast<uint64_t>(st.f_frsize) : static_cast<uint64_t>(st.f_bsize);
  // f_bavail counts the blocks open to unprivileged users, so space reserved for root is left out.
  // A product beyond 64 bits becomes the maximum instead of wrapping to a small number.
  uint64_t out;
  if (__builtin_mul_overflow(static_cast<uint64_t>(st.f_bavail), unit, &out))
    out = std::numeric_limits<uint64_t>::max();
  return out;
}

// Never fails: 4096 is the answer when the path cannot be used or the fragment size is not known.
// If only the open fails, the file system type is skipped and the fragment size is still asked
// for.
uint64_t block_size_at(const fs::path& path) {
  const fs::path at = absolute_path(path);
  if (has_nul(at)) return 4096;
  int fd = open_retry(at.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    std::optional<std::pair<int64_t, uint64_t>> type = platform::fs_probe().type_of(fd);
    ::close(fd);
    if (type && (type->first == platform::fstype::NFS || type->first == platform::fstype::ZFS)) return 4096;
  }
  std::optional<uint64_t> unit = platform::fs_probe().fragment_size(at);
  if (!unit) return 4096;
  // A unit of 512 becomes 4096 and one of 4 MiB becomes 1 MiB.
  return std::clamp<uint64_t>(*unit, 4096, 1048576);
}

// False also when either path cannot be examined, so only true is a firm answer. Links are
// followed, so the device is that of the link's target.
bool same_device(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  if (!stat_path(absolute_path(a), sa) || !stat_path(absolute_path(b), sb)) return false;
  return sa.st_dev == sb.st_dev;
}

bool same_resolved_path(const fs::path& a, const fs::path& b) {
  return platform::canonical_path(a) == platform::canonical_path(b);
}

fs::path side_path(const fs::path& entry, std::string_view suffix) {
  const std::string& p = entry.native();
  std::string_view name = platform::file_name_of(p);
  // 255 bytes is the usual limit for one name, counted in bytes, not characters. Names that fit
  // keep their full text.
  if (name.size() + suffix.size() <= 255) return fs::path(p + std::string(suffix));

  // The digest covers the whole original name, so two long names that share a beginning still get
  // different side paths.
  sha::Digest d = sha::digest(name);
  std::string tag = sha::to_hex(d.data(), 16);
  std::string text = text::lossy_utf8(name);
  // The new name is cut + "~" + 32 hex digits + suffix. With a 5-byte suffix the cut is at most
  // 212, which makes 212 + 1 + 32 + 5 = 250 bytes and leaves room for the same suffix once more. A
  // suffix of 111 bytes or more leaves no text, and the test keeps the unsigned subtraction from
  // wrapping.
  size_t limit = 2 * suffix.size() >= 222 ? 0 : 222 - 2 * suffix.size();
  size_t cut = std::min(limit, text.size());
  // Back to a character boundary: never stop before a continuation byte.
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string new_name = text.substr(0, cut) + "~" + tag + std::string(suffix);

  std::string out = *platform::parent_of(p);  // a name has a parent, perhaps empty
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += new_name;
  return fs::path(out);
}

std::string format_size(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static const char* const UNITS[] = {"KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  // One decimal is printed, so 999.95 would round to "1000.0". Moving up at that point turns
  // 999950 bytes into "1.0 MB" instead of "1000.0 KB". TB is the last unit, so larger values just
  // grow in front of it.
  while (x >= 999.95 && unit + 1 < std::size(UNITS)) {
    x /= 1000.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", x, UNITS[unit]);
  return buf;
}

namespace {

// Looked up on the first call and kept, since ICU owns the shared instance and it must not be
// deleted.
const icu::Normalizer2& nfd() {
  static const icu::Normalizer2* n = [] {
    UErrorCode st = U_ZERO_ERROR;
    const icu::Normalizer2* r = icu::Normalizer2::getNFDInstance(st);
    if (U_FAILURE(st) || !r) std::abort();  // ICU's data is linked in; this cannot happen
    return r;
  }();
  return *n;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The full mapping of one code point, upper (true) or lower (false), root locale.
void map_one(UChar32 c, bool upper, icu::UnicodeString& out) {
  UChar src[2];
  int32_t n = 0;
  // Writes one UTF-16 unit, or two for a code point above U+FFFF, and advances `n` to match.
  U16_APPEND_UNSAFE(src, n, c);
  UChar dst[8];
  UErrorCode st = U_ZERO_ERROR;
  int32_t m = upper ? u_strToUpper(dst, 8, src, n, "", &st) : u_strToLower(dst, 8, src, n, "", &st);
  // A failed mapping, or one longer than the buffer, keeps the code point as it is, so no
  // character is dropped from the name.
  if (U_FAILURE(st) || m > 8) {
    out.append(c);
    return;
  }
  out.append(dst, m);
}

}  // namespace

// Gives names that differ only in case or in composed and decomposed accents the same key. The key
// is for comparing, not for display or for opening a file.
std::string fold_case(std::string_view name) {
  // ASCII has no decompositions and maps one to one, so this short way gives the same result as
  // the full path below.
  if (is_ascii(name)) {
    std::string out(name);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  UErrorCode st = U_ZERO_ERROR;
  // Invalid UTF-8 becomes U+FFFD here, so names that differ only in broken bytes can share a key.
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  icu::UnicodeString d = nfd().normalize(s, st);
  if (U_FAILURE(st)) d = s;
  icu::UnicodeString upper, folded;
  // Upper case first, then lower, merges forms that lowering alone keeps apart: "ß" becomes "SS"
  // and then "ss", so it matches "SS" and "ss". Mapping one code point at a time also keeps
  // context out: a final "ς" becomes "Σ" and then plain "σ".
  for (int32_t i = 0; i < d.length();) {
    UChar32 c = d.char32At(i);
    i += U16_LENGTH(c);
    upper.remove();
    map_one(c, true, upper);
    for (int32_t j = 0; j < upper.length();) {
      UChar32 u = upper.char32At(j);
      j += U16_LENGTH(u);
      map_one(u, false, folded);
    }
  }
  st = U_ZERO_ERROR;
  // Case mapping can produce composed or reordered characters, so the result is decomposed again
  // to keep equal names byte for byte equal.
  icu::UnicodeString again = nfd().normalize(folded, st);
  if (U_FAILURE(st)) again = folded;
  std::string out;
  again.toUTF8String(out);
  return out;
}

}  // namespace kestrune::inline platform

namespace kestrune::inline platform {

// Adds no words of its own; the wrapped error does the telling, and callers can recognise the
// type. The debug form still shows the path.
std::string error_text(const Replaced&) { return {}; }
std::string error_debug(const Replaced& r) { return "Replaced { path: " + debug_quoted(r.path) + " }"; }

std::string error_text(const Unchanged& u) { return text::format("{} is unchanged", u.path); }
std::string error_debug(const Unchanged& u) {
  // `left_behind` appears only when the temporary file could not be removed, and holds the text
  // clean_up returned.
  return "Unchanged { path: " + debug_quoted(u.path) +
         (u.left_behind ? ", left_behind: " + debug_quoted(*u.left_behind) : "") + " }";
}

}  // namespace kestrune::inline platform
