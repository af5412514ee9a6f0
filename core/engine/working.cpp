// Working files written over a long time: created exclusively, or reopened
// after a stop and checked against the CRC the journal recorded, since the
// archive bytes behind them are already released.
#include "core/engine/working.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/base/display_text.hpp"
#include "core/engine/commit.hpp"
#include "core/engine/damage.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/open.hpp"
#include "core/engine/resume.hpp"
#include "core/fs/files.hpp"
#include "core/fs/lookup.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline engine {

namespace {

// The kind sets a requested stop apart from a failed read: verify_written_prefix hands such an
// error on without adding context to it.
Error interrupted() { return Error::io(IoKind::Interrupted, "interrupted"); }

// A null `stop` means the work cannot be stopped. Relaxed order is enough, since the flag is only
// polled and announces no other data.
bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

// O_EXCL makes a name that is already taken, even by a dangling link, fail with EEXIST, so an
// existing file is neither opened nor cut. On failure it returns a negative value and leaves errno
// for the caller to read at once.
int create_at(int dir, const char* name) {
  int fd;
  fd = platform::retry_eintr(
      [&] { return ::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); });
  return fd;
}

// Tries the cached folder first, then a walk down from the destination, and opens by plain path
// only when the file does not lie beneath the destination. For /out/a/b.part beneath /out, `rel`
// is a/b.part and `parent` is "a".
Result<platform::Fd> create_exclusive(const fs::path& working, const fs::path& destination, FolderCache* cache) {
  fs::path rel = destination.empty() ? fs::path() : working.lexically_relative(destination);
  // A relative path that starts with ".." lies outside the destination: /tmp/x seen from /out is
  // ../tmp/x. Such a path cannot be walked beneath the destination.
  if (!rel.empty() && *rel.begin() != ".." && rel.is_relative()) {
    const std::string parent = rel.parent_path().native();
    if (cache && cache->fd.valid() && cache->parent == parent) {
      int fd = create_at(cache->fd.get(), rel.filename().c_str());
      if (fd >= 0) return platform::Fd(fd);
      // Only ENOENT goes on to a new walk. A name already taken, for one, would fail the same way
      // again.
      if (errno != ENOENT) return fail(wrap_create_error(working, Error::last_os_error()));
      cache->fd.reset();  // the folder is gone: the walk down tells how
    }
    auto [dir, name] = TRY(context(platform::open_folder_beneath(destination, rel), "creating {}", working));
    int fd = create_at(dir.get(), name.c_str());
    if (fd < 0) return fail(wrap_create_error(working, Error::last_os_error()));
    // Stored only after the file was created in it, and both fields together: the test above
    // trusts `parent` to name the folder behind `fd`.
    if (cache) {
      cache->parent = parent;
      cache->fd = std::move(dir);
    }
    return platform::Fd(fd);
  }
  // O_NOFOLLOW covers only the last component here; links in the folders above it are followed.
  int fd;
  fd = platform::retry_eintr(
      [&] { return ::open(working.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); });
  if (fd < 0) return fail(wrap_create_error(working, Error::last_os_error()));
  return platform::Fd(fd);
}

// A link counts as existing, even when it points nowhere. Every lstat failure counts as absent,
// not just a missing name.
bool exists_nofollow(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

// Size and modification time are compared besides the inode, because a file rewritten in place
// keeps its inode. The change time is left out: a rename may alter it, and take_back_restore
// compares across one.
bool same_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Reopens the working file, checks and cuts it back to `written`.
Result<platform::Fd> reopen(const fs::path& working, const WorkingRequest& req, bool found_working) {
  // `found_working` is false when the finished file was just renamed here: take_back and
  // take_back_restore have then dealt with the CRC, and the bytes are not read a second time.
  struct stat st;
  // The owner needs read and write to go on with the file: 0444 becomes 0644. When lstat fails
  // nothing is done here, and the open below reports the reason.
  if (exists_nofollow(working, st) && S_ISREG(st.st_mode) && (st.st_mode & 0600) != 0600)
    TRYC(platform::set_mode(working, (st.st_mode | 0600) & 0777), "reopening {}", working);
  auto opened = platform::open_regular_rw(working);
  if (!opened) {
    if (io_kind(opened.error()) == IoKind::NotFound)
      return fail(
          "{} is missing, and the archive data it was extracted from is already released, so this file "
          "cannot be completed",
          working);
    return fail(std::move(opened.error()).context("reopening {}", working));
  }
  platform::Fd fd = std::move(*opened);
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os_error());
  // Must come before the ftruncate, which would lengthen a short file with zeros instead of
  // failing.
  if (static_cast<uint64_t>(st.st_size) < req.written)
    return fail("{} is shorter than when its progress was saved; the extraction cannot continue", working);
  // Checked before the cut, so a file that does not match is left at its full length.
  if (found_working && req.verify) TRY(verify_written_prefix(working, fd.get(), req.prefix_crc, req, true));
  // No recorded CRC covers the bytes past `written`. With 4096 written and a file of 5000 bytes,
  // the last 904 go.
  if (platform::retry_eintr([&] { return ::ftruncate(fd.get(), static_cast<off_t>(req.written)); }) != 0)
    return fail(Error::last_os_error());
  // ftruncate does not move the offset, and the CRC check leaves it where its reads ended, so it
  // is set for the next write.
  if (::lseek(fd.get(), static_cast<off_t>(req.written), SEEK_SET) < 0) return fail(Error::last_os_error());
  return fd;
}

// An ordinary extraction: the finished file goes back to the working name.
Result<platform::Fd> take_back(const fs::path& final_path, const fs::path& working, const WorkingRequest& req) {
  // Filled in only once the mode was really widened, so a later failure knows whether there is a
  // mode to give back, and which.
  bool changed = false;
  uint32_t old_mode = 0;
  if (req.verify) {
    // The checks sit in a lambda so that whichever of them fails, the one place below restores the
    // mode.
    auto checked = [&]() -> Result<void> {
      auto found = platform::lstat_beneath(final_path);
      if (found && S_ISREG(found->st_mode)) {
        if ((found->st_mode & 0600) != 0600) {
          TRYC(platform::set_mode(final_path, (found->st_mode | 0600) & 0777), "reopening {}", final_path);
          // The old mode is kept with its special bits (07777), though the widened one has only
          // 0777: a file of 04555 is opened up to 0755 and goes back to 04555 on failure.
          old_mode = found->st_mode & 07777;
          changed = true;
        }
      } else {
        Error cause = !found ? std::move(found.error()) : Error("it is not a file");
        return fail(std::move(cause).context("reopening {}", final_path));
      }
      platform::Fd fd = TRY(platform::open_regular_nofollow(final_path));
      return verify_written_prefix(final_path, fd.get(), req.prefix_crc, req, false);
    }();
    if (!checked) return fail(restore_mode_after_failure(final_path, changed, old_mode, std::move(checked.error())));
  }
  // Renamed only after the check, so a file that fails it stays under its final name. After a
  // successful rename the widened mode is kept, as reopen needs it.
  if (auto moved = platform::rename_over(final_path, working); !moved)
    return fail(restore_mode_after_failure(final_path, changed, old_mode,
                                           std::move(moved.error()).context("reopening {}", final_path)));
  return reopen(working, req, false);
}

// A pack's restore: the file at the final name is taken back only when it is
// exactly the archive's file and was not swapped while it was looked at.
Result<platform::Fd> take_back_restore(const fs::path& final_path, const fs::path& working, const WorkingRequest& req,
                                       const struct stat& found) {
  // `found` is the lstat open_working_file made of the final name. What it can rule out is ruled
  // out before any data is read.
  if (S_ISDIR(found.st_mode)) return fail(restore_target_changed_error(final_path, "a folder is there now"));
  if (!S_ISREG(found.st_mode)) return fail(restore_target_changed_error(final_path, "it is a link or a special file"));
  // The whole size must match, not just reach `written`: a file under the final name is taken to
  // be a finished one.
  if (static_cast<uint64_t>(found.st_size) != req.size)
    return fail(restore_target_changed_error(
        final_path, text::format("it holds {} bytes where the archive's file holds {}", found.st_size, req.size)));
  if (!req.verify || !req.has_crc)
    return fail(
        "{} cannot be taken back: the archive records no checksum, so this restore cannot tell whether the "
        "file there now is the one it finished. It was left as it is, and the archive data it was extracted "
        "from is already released. Keep the file if it is yours, move it elsewhere, and extract what is left "
        "of the archive with `kestrune extract`",
        final_path);
  platform::Fd fd = TRYC(platform::open_regular_nofollow(final_path), "reading {}", final_path);
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) return fail(Error::last_os_error().context("reading {}", final_path));
  // Ties the open descriptor to the file that was looked at by name, in case the name was given to
  // another file in between.
  if (!same_identity(opened, found))
    return fail(restore_target_changed_error(final_path, "it was replaced while this restore looked at it"));
  std::vector<uint8_t> buffer(LARGE_CHUNK);
  // One pass gives both CRCs. prefix_crc leaves the offset right behind the prefix, and the loop
  // carries its value on: with 1000 of 4000 bytes written, `first` covers bytes 0 to 999 and
  // `whole` goes on through 3999.
  uint32_t first = TRY(prefix_crc(fd.get(), req.written, buffer, req.stop));
  uint32_t whole = first;
  for (;;) {
    if (stopped(req.stop)) return fail(interrupted());
    ssize_t n = platform::retry_eintr([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
    if (n < 0) {
      return fail(Error::last_os_error().context("reading {}", final_path));
    }
    if (n == 0) break;
    whole = crc32_update(whole, std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
  }
  fd.reset();
  // The prefix is held against the journal's CRC and the whole file against the archive's; either
  // one differing refuses the file while it is still under its final name.
  if (first != req.prefix_crc || whole != req.crc)
    return fail(restore_target_changed_error(final_path, "its bytes are not the archive's"));
  TRYC(platform::rename_over(final_path, working), "reopening {}", final_path);
  // The name may have been given to another file between the last read and the rename. Looking at
  // what arrived under the working name shows which file was really moved.
  const struct stat now = TRYC(platform::lstat_beneath(working), "reading {}", working);
  if (same_identity(now, found)) return reopen(working, req, false);
  // The file that was moved by mistake goes back without overwriting, since a third one may have
  // taken the final name by now.
  auto back = platform::rename_noreplace(working, final_path);
  if (back)
    return fail(
        "{} was replaced by another file while this restore compared it with the archive. That file was left "
        "as it is. The file the restore finished there is no longer under that name, and the archive data it "
        "was extracted from is already released: put it back under that name as the restore left it, then "
        "run the same command again",
        final_path);
  // The foreign file now stays at the working name, which open_working_file looks at first. Hence
  // the request to move it before the next run.
  if (io_kind(back.error()) == IoKind::AlreadyExists)
    return fail(
        "{} was replaced by another file while this restore compared it with the archive, and yet another file "
        "appeared under that name before the one that replaced it could be put back. Both were left as they "
        "are, unchanged: the one that replaced it is now {}. Move {} to a name of your choice before running "
        "the same command again, since the next run takes a file by that name for its own",
        final_path, working, working);
  return fail(std::move(back.error())
                  .context("{} was replaced by another file while this restore compared it with the archive, and it "
                           "could not be put back from {}, where it is now unchanged",
                           final_path, working));
}

}  // namespace

// The working name is looked at before the final one, so an unfinished file wins when both exist.
// `put_back` then chooses how strictly a finished file is compared before it is taken back.
Result<platform::Fd> open_working_file(const fs::path& final_path, const fs::path& working, const WorkingRequest& req) {
  // A fresh start looks for nothing: a leftover under the working name makes the exclusive
  // creation fail.
  if (req.written == 0 && !req.resuming) return create_exclusive(working, req.destination, req.folders);
  struct stat st;
  if (exists_nofollow(working, st)) return reopen(working, req, true);
  if (!exists_nofollow(final_path, st)) {
    // Nothing was recorded as written, so nothing is lost by starting with a new file.
    if (req.written == 0) return create_exclusive(working, req.destination, req.folders);
    // Bytes were recorded but neither name exists. reopen is called for its error, which says that
    // the released data cannot be extracted again.
    return reopen(working, req, true);
  }
  if (req.put_back) return take_back_restore(final_path, working, req, st);
  return take_back(final_path, working, req);
}

// Leaves the offset behind the last byte read, which take_back_restore builds on. `buffer` must
// not be empty, since a read of no bytes looks like the end of the file. A `count` of 0 gives 0.
Result<uint32_t> prefix_crc(int fd, uint64_t count, std::span<uint8_t> buffer, const std::atomic<bool>* stop) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(Error::last_os_error());
  uint32_t crc = 0;
  uint64_t left = count;
  while (left) {
    if (stopped(stop)) return fail(interrupted());
    // Never asks for more than is left, so the offset ends exactly at `count`: 2500000 bytes are
    // read as 1048576, 1048576 and 402848, short reads aside.
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, std::min<size_t>(buffer.size(), LARGE_CHUNK)));
    ssize_t n = platform::retry_eintr([&] { return ::read(fd, buffer.data(), want); });
    if (n < 0) {
      return fail(Error::last_os_error());
    }
    // A file that ends early is no error here: the result is the CRC of what there was, and the
    // caller's comparison has to catch it.
    if (n == 0) break;
    crc = crc32_update(crc, buffer.first(static_cast<size_t>(n)));
    left -= static_cast<uint64_t>(n);
  }
  return crc;
}

Result<void> verify_written_prefix(const fs::path& path, int fd, uint32_t expected, const WorkingRequest& req,
                                   bool at_working) {
  std::vector<uint8_t> buffer(LARGE_CHUNK);
  auto crc = prefix_crc(fd, req.written, buffer, req.stop);
  if (!crc) {
    // A requested stop is passed on as it is, not dressed up as trouble with the file.
    if (is_interrupted(crc.error())) return fail(std::move(crc.error()));
    return fail(std::move(crc.error()).context("reading the {} bytes of {} extracted so far", req.written, path));
  }
  if (*crc == expected) return {};
  return fail(
      "the {} bytes of it extracted so far are not as this extraction left them: another program changed the "
      "file, or the disk did not store it correctly. The archive data behind them is already released, so "
      "they cannot be extracted again, and nothing more was cut. Put the file back as it was at {}{}, then "
      "run the same command again{}",
      req.written, path, at_working ? "" : " under that name",
      req.put_back ? ""
                   : ". If it cannot be put back, running with KESTRUNE_NO_READ_BACK=1 set finishes the entry "
                     "with the changed bytes left in it");
}

// The error passed in comes back in every case. A mode that cannot be restored is added to it as
// context and does not replace it.
Error restore_mode_after_failure(const fs::path& path, bool changed, uint32_t mode, Error err) {
  if (!changed) return err;
  auto r = platform::set_mode(path, mode);
  if (r) return err;
  return std::move(err).context("and {} could not be given its mode back: {}", path, display(r.error()));
}

// The text says the file was left as it is, so this may be used only before the rename to the
// working name.
Error restore_target_changed_error(const fs::path& path, std::string_view reason) {
  return Error(text::format(
      "{} is not the file this restore finished there: {}. It was left as it is. The archive data that file was "
      "extracted from is already released, so it cannot be extracted again: put the file back under that name as the "
      "restore left it, then run the same command again",
      path, reason));
}

// Looks and reads but changes nothing. Existence, type and length are checked even without
// `verify`; the CRC needs both `verify` and a recorded value.
Result<void> check_resumed_working_file(const Session& session, const fs::path& destination, bool verify) {
  if (!session.resume || session.resume->written == 0) return {};
  const stream::Resume& point = *session.resume;
  std::string rel;
  // The CRC of the bytes written so far, where the journal holds one.
  std::optional<uint32_t> expected;
  if (point.stream) {
    const auto* open = point.stream->at.get<stream::TarAt::File>();
    // The stream stopped outside a file's data, so there is no partly written file to check.
    if (!open) return {};
    UnitEntry entry;
    entry.path = open->path.native();
    entry.kind = EntryKind::File;
    // The run's renames are applied to the recorded path, so the file is looked for under its new
    // name.
    if (auto renamed = renamed_entry(session.renames, entry)) entry = std::move(*renamed);
    rel = std::move(entry.path);
    // A SevenZ stream takes the point's own CRC. Other kinds use `file_crc`, which may be absent,
    // and then only the file's presence, type and length are checked.
    expected = point.stream->kind == stream::StreamKind::SevenZ ? std::optional<uint32_t>(point.crc) : point.file_crc;
  } else {
    // Outside a stream, the resume point belongs to the first entry of the session's first unit.
    if (session.units.empty() || session.units.entry_count(0) == 0) return {};
    rel = std::string(session.units.entry(0, 0).path);
    expected = point.crc;
  }
  const fs::path final_path = destination / rel;
  const fs::path working = side_path(final_path, ".kestrune-part");
  // Where the run takes the file back from, in the order it looks: the
  // working name, the final name of a finished file, and under
  // --skip-damaged the name a damaged entry was set aside under.
  std::vector<fs::path> names{working, final_path};
  if (session.skip_damaged && !point.stream) names.push_back(side_path(final_path, ".damaged"));
  std::optional<struct stat> st;
  fs::path found = working;
  // The first name that exists is the one judged, even if it turns out to be a folder or too
  // short; later names are not tried instead.
  for (const fs::path& name : names)
    if ((st = platform::lstat_of(name))) {
      found = name;
      break;
    }
  // The path comes from the archive and may hold control characters, which must not reach the
  // messages raw.
  const std::string shown = display_text::escape_controls(rel);
  if (!st)
    return fail(
        "{} is missing, and the journal records the first {} bytes of '{}' as extracted into it, so the "
        "extraction cannot go on from where it stopped. Put the file back as it was, then run the same command "
        "again. The archive will not be modified",
        working, point.written, shown);
  if (!S_ISREG(st->st_mode))
    return fail(
        "{} is no longer a regular file, and the journal records the first {} bytes of '{}' as extracted into "
        "it, so the extraction cannot go on from where it stopped. Put the file back as it was, then run the "
        "same command again. The archive will not be modified",
        found, point.written, shown);
  // A longer file passes: bytes may have been written after the last save, and reopen cuts them
  // off.
  if (static_cast<uint64_t>(st->st_size) < point.written)
    return fail(
        "{} is shorter than when its progress was saved: the journal records the first {} bytes of '{}' as "
        "extracted into it, so the extraction cannot go on from where it stopped. Put the file back as it was, "
        "then run the same command again. The archive will not be modified",
        found, point.written, shown);
  if (!verify || !expected) return {};
  // Before any pending cut: what lies behind the restart point is still in
  // the archive only until then.
  platform::Fd fd = TRYC(platform::open_regular_nofollow(found), "reading {}", found);
  // Only what verify_written_prefix reads is filled in. `stop` stays null, so this check runs to
  // its end, and `put_back` affects just the wording of the error.
  WorkingRequest req;
  req.written = point.written;
  req.put_back = session.put_back;
  return context(verify_written_prefix(found, fd.get(), *expected, req, found == working),
                 "resuming the extraction of '{}'", shown);
}

}  // namespace kestrune::inline engine
