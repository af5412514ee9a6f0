// Damaged entries under --skip-damaged: what decoded is kept under the
// entry's name plus ".damaged" (never its own name), the entry is recorded,
// and at the end the list is written to a report in the destination.
#include "core/engine/damage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/display_text.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/open.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline engine {

namespace {

// REPORT_NAME in the header is this stem and extension joined, and numbered reports are built from
// the two pieces, as in kestrune-damaged-entries-2.txt. A change to one has to be made in the
// other.
constexpr std::string_view REPORT_STEM = "kestrune-damaged-entries";
constexpr std::string_view REPORT_EXT = "txt";
// The last error text of replace_own_report spells 99 out itself, so it has to follow a change
// here.
constexpr int LAST_REPORT_NUMBER = 99;

// An existing file gets advice to the user in place of the system error, and `context` goes
// unused; any other error keeps its chain under "{context} {path}".
Error wrap_existing(const fs::path& path, Error io, std::string_view context) {
  if (io_kind(io) == IoKind::AlreadyExists)
    return Error(text::format(
        "{} already exists, and Kestrune does not replace a file it did not create. Move it, then run the extraction "
        "again",
        path));
  return std::move(io).context("{} {}", context, path);
}

// Compares in normal form, where empty and "." components are dropped: "./a//b" and "a/b" are the
// same path.
bool same_path(std::string_view a, std::string_view b) { return normal_path(a) == normal_path(b); }

Result<void> write_whole(int fd, std::string_view text) {
  TRY(platform::write_all(fd, text));
  int r;
  // The data must be flushed before the caller renames the file; otherwise a crash could leave the
  // report's name on a file whose contents never reached the disk.
  r = platform::retry_eintr([&] { return ::fsync(fd); });
  if (r != 0) return fail(Error::last_os_error());
  return {};
}

}  // namespace

Error wrap_create_error(const fs::path& path, Error io) { return wrap_existing(path, std::move(io), "creating"); }
Error wrap_save_error(const fs::path& path, Error io) { return wrap_existing(path, std::move(io), "saving"); }

void record_damaged_entry(Session& session, const UnitEntry& entry, uint64_t saved, journal::DamageReason why,
                          uint64_t reread_from) {
  // Built before the lock is taken, so that only the append itself holds up other threads.
  journal::DamagedEntry d{fs::path(entry.path), entry.size, saved, why, reread_from};
  std::lock_guard g(session.damaged->lock);
  session.damaged->entries.push_back(std::move(d));
}

Result<uint64_t> set_aside_damaged_entry(Session& session, const UnitEntry& entry, const fs::path& working,
                                         const fs::path& final_path, Fault fault, uint64_t reread_from) {
  // The size of the working file is the count of what decoded. Of an entry of 1000 bytes that
  // broke off after 700, the file is renamed and 700 is returned; an empty file is removed and 0
  // is returned.
  const struct stat st = TRYC(platform::lstat_beneath(working), "reading {}", working);
  uint64_t saved = 0;
  if (st.st_size > 0) {
    fs::path damaged = side_path(final_path, DAMAGED_SUFFIX);
    // An earlier file under the ".damaged" name is not overwritten: the call fails, and the
    // working file stays where it is.
    if (auto r = platform::rename_noreplace(working, damaged); !r)
      return fail(wrap_save_error(damaged, std::move(r.error())));
    saved = static_cast<uint64_t>(st.st_size);
  } else {
    auto removed = platform::remove_made_file(working, platform::file_id_of(st));
    if (!removed) return fail(std::move(removed.error()).context("removing {}", working));
  }
  // Recorded only once the rename or removal has succeeded, so a failure above leaves no entry in
  // the list. Every fault other than Decode is recorded as Checksum.
  record_damaged_entry(session, entry, saved,
                       fault == Fault::Decode ? journal::DamageReason::Decode : journal::DamageReason::Checksum,
                       reread_from);
  return saved;
}

// Drops the records of entries that the unit lists, together with their saved data. The lock is
// held throughout because the list is rebuilt and swapped in at the end.
void withdraw_damaged_entries(Session& session, const Unit& unit, const fs::path& destination) {
  std::lock_guard g(session.damaged->lock);
  std::vector<journal::DamagedEntry> kept;
  for (journal::DamagedEntry& d : session.damaged->entries) {
    bool listed = false;
    for (size_t k = 0; k < unit.entry_count(); ++k)
      if (same_path(d.path.native(), unit.view(k).path)) listed = true;
    if (!listed) {
      kept.push_back(std::move(d));
      continue;
    }
    // With nothing saved there is no ".damaged" file to remove. The removal's result is discarded,
    // so the record goes even when the file stays.
    if (d.saved > 0) (void)platform::remove_made_file(destination / side_path(d.path, DAMAGED_SUFFIX), std::nullopt);
  }
  session.damaged->entries = std::move(kept);
}

namespace {

// The first `limit` bytes of the open file, or fewer when it is shorter or
// cannot be read.
std::string leading_bytes(int fd, size_t limit) {
  std::string got(limit, '\0');
  size_t have = 0;
  // A single read may return less than asked for, so reading goes on until the buffer is full, the
  // file ends or a read fails.
  while (have < got.size()) {
    ssize_t r = platform::retry_eintr([&] { return ::read(fd, got.data() + have, got.size() - have); });
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  got.resize(have);
  return got;
}

// The regular file `name` in the folder, opened to be read; none when it is
// something else or cannot be opened. No link is followed.
platform::Fd open_regular_in(int folder, const std::string& name) {
  struct stat st, opened;
  // The name is looked at first and opened second, and the device and inode are compared
  // afterwards, because another file could take the name in between. O_NONBLOCK keeps the open
  // from hanging if that is a FIFO.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return platform::Fd();
  platform::Fd fd(platform::retry_eintr(
      [&] { return ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return platform::Fd();
  return fd;
}

// Whether the regular file `name` in the folder holds exactly `text`.
bool holds_text(int folder, const std::string& name, std::string_view text) {
  platform::Fd fd = open_regular_in(folder, name);
  // One byte more than the text is asked for, so that a longer file that merely begins with the
  // text compares unequal.
  return fd.valid() && leading_bytes(fd.get(), text.size() + 1) == text;
}

// The first line of the regular file `name` in the folder (at most `limit`
// bytes of it), or none when it is not one or cannot be read.
std::optional<std::string> first_line_of(int folder, const std::string& name, size_t limit) {
  platform::Fd fd = open_regular_in(folder, name);
  if (!fd.valid()) return std::nullopt;
  std::string got = leading_bytes(fd.get(), limit);
  // Without a newline, find gives npos and everything read is returned. An empty file gives an
  // empty string, which is not the same as none.
  return got.substr(0, got.find('\n'));
}

}  // namespace

Result<fs::path> replace_own_report(std::string_view text, const fs::path& destination) {
  // The first line tells whose report a file is; compose_damaged_report puts the archive's name in
  // it.
  const std::string_view first = text.substr(0, text.find('\n'));
  // Made in the output folder as the run holds it, never in one put in its place.
  platform::Fd folder = TRYC(platform::open_output_folder(destination), "opening {}", destination);
  for (int n = 1; n <= LAST_REPORT_NUMBER; ++n) {
    std::string name = n == 1 ? std::string(REPORT_NAME) : text::format("{}-{}.{}", REPORT_STEM, n, REPORT_EXT);
    fs::path path = destination / name;
    struct stat st;
    const bool taken = ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!taken && errno != ENOENT) return fail(Error::last_os_error().context("reading {}", path));
    // The extra byte shows whether the line ends there. For a first line of 40 bytes, 41 are read:
    // a newline last leaves 40 that match, any other byte leaves 41 that do not. A folder, link or
    // unreadable file yields none, which also differs, so the next number is tried.
    if (taken && first_line_of(folder.get(), name, first.size() + 1) != first) continue;
    // The same report again is left as it is.
    if (taken && holds_text(folder.get(), name, text)) return path;
    const std::string working_name = name + std::string(REPORT_WORKING_SUFFIX);
    const fs::path working = destination / working_name;
    // A working file an interrupted run left is this report's own: a regular
    // file of one link that holds the start of this report's first line, or
    // less. It is removed; anything else of that name is not replaced.
    if (platform::Fd left(::openat(folder.get(), working_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        left.valid() || errno != ENOENT) {
      struct stat st;
      // An empty leftover passes, since every string starts with the empty one.
      if (!left.valid() || ::fstat(left.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
          !std::string(first).append("\n").starts_with(leading_bytes(left.get(), first.size() + 1)))
        return fail(wrap_existing(working, Error::from_errno(EEXIST), "creating"));
      if (::unlinkat(folder.get(), working_name.c_str(), 0) != 0 && errno != ENOENT)
        return fail(Error::last_os_error().context("removing {}", working));
    }
    int fd;
    fd = platform::retry_eintr([&] {
      return ::openat(folder.get(), working_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
    // Returns ahead of the cleanup below, which may unlink only a working file that this call
    // created.
    if (fd < 0) return fail(wrap_existing(working, Error::last_os_error(), "creating"));
    platform::Fd owned(fd);
    // Gathers every failure after the creation in one result, so that the working file is removed
    // in a single place.
    auto placed = [&]() -> Result<void> {
      if (auto r = write_whole(fd, text); !r) return fail(std::move(r.error()).context("writing {}", working));
      owned.reset();
      // A name that holds this archive's earlier report is replaced in one step. A name found free
      // is taken without replacing, in case a file has appeared there since the check.
      if (taken) {
        if (::renameat(folder.get(), working_name.c_str(), folder.get(), name.c_str()) != 0)
          return fail(Error::last_os_error().context("renaming {} to {}", working, path));
      } else if (auto r = platform::rename_noreplace_at(folder.get(), working_name, name); !r) {
        return fail(std::move(r.error()).context("renaming {} to {}", working, path));
      }
      return {};
    }();
    if (!placed) {
      ::unlinkat(folder.get(), working_name.c_str(), 0);
      return fail(std::move(placed.error()));
    }
    return path;
  }
  return fail("every name from {} to {}-99.{} is taken in {}", REPORT_NAME, REPORT_STEM, REPORT_EXT, destination);
}

Result<std::optional<fs::path>> compose_damaged_report(const journal::Journal& journal, const fs::path& destination) {
  if (journal.damaged.empty()) return std::optional<fs::path>();
  std::string archive;
  if (!journal.parts.empty()) archive = text::lossy_utf8(journal.parts.front().first.filename().native());
  bool any_saved = false;
  for (const journal::DamagedEntry& d : journal.damaged)
    if (d.saved > 0) any_saved = true;
  std::string_view sentence =
      journal.keep ? "The archive was kept and still holds every one of them as it was."
      : any_saved  ? "Their data was removed from the archive with the rest, so what is listed as saved here is all "
                     "that is left of them."
                   : "Their data was removed from the archive with the rest, and nothing of them was saved.";
  // Rewording the first line makes reports from earlier runs unrecognisable to replace_own_report,
  // which then takes the next number instead of replacing them.
  std::string report = text::format(
      "Entries of {} that Kestrune did not extract whole (--skip-damaged).\nTheir data did not decode, twice in the "
      "same way. What decoded of an entry is saved under its name plus {}, never under its own name.\n{}\n\n",
      archive, DAMAGED_SUFFIX, sentence);
  for (const journal::DamagedEntry& d : journal.damaged) {
    report += journal::damaged_entry_line(d);
    report += '\n';
  }
  fs::path path = TRY(replace_own_report(report, destination));
  return std::optional<fs::path>(std::move(path));
}

std::optional<fs::path> save_damaged_report(const journal::Journal& journal, const fs::path& destination) {
  auto r = compose_damaged_report(journal, destination);
  // None therefore means either that nothing was damaged or that the report could not be written;
  // run_summary keeps the two apart.
  if (!r) return std::nullopt;
  return *r;
}

Completed run_summary(const journal::Journal& journal, std::optional<std::string> warning, const fs::path& destination,
                      std::vector<std::pair<std::string, std::string>> renames) {
  Completed c;
  auto report = compose_damaged_report(journal, destination);
  if (!report) {
    // A report that cannot be saved does not fail the run. The message joins a warning already
    // there, as "first. Also, second", and the entries are still returned in `damaged`.
    std::string m = text::format("the list of the damaged entries could not be saved in the output folder: {}",
                                 display(report.error()));
    warning = warning ? text::format("{}. Also, {}", *warning, m) : m;
  } else {
    c.report_path = *report;
  }
  c.damaged = journal.damaged;
  c.renames = std::move(renames);
  c.warning = std::move(warning);
  return c;
}

}  // namespace kestrune::inline engine
