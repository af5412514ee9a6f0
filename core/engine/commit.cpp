// The single commit point of a batch: the files are on disk and moved into
// place when it starts; it makes them durable, reads them back, records the
// batch in the journal, saves the journal, and only then cuts the archive.
//
// The commit order is the promise to whoever holds their only copy of the data
// in the archive: whenever the run stops, each byte is in the archive, in a file
// the journal records, or both. These rules keep it; the code that keeps one
// names it, here and in the roads that commit a unit part by part.
//
// FLUSH_BEFORE_READ_BACK   The files and the folders that name them are flushed,
//                          once per file system, before the read-back, so that a
//                          write the disk could not store fails here, before
//                          anything is recorded.
// STATE_WHEN_NOT_READ_BACK A file that is not read back has its kind and size
//                          checked instead, so that one another program removed
//                          or changed is still caught before it is recorded.
// READ_BACK_BEFORE_SAVE    Every file is read back and matched with the CRC-32
//                          of what was written before the journal records it: a
//                          file that changed must not count as extracted once
//                          its bytes leave the archive.
// MODES_AFTER_READ_BACK    A mode that denies the owner reading is set only after
//                          the read-back, so that it can open the file, and is
//                          flushed before the save, so that the journal records
//                          the file as it stays.
// OUT_IS_COMMITTED         A batch whose data is all written is committed even
//                          when a stop comes meanwhile: the stop is not looked
//                          at from the flush to the cut, so that a pause keeps
//                          what is out instead of having it extracted again.
// NO_ZEROS_COMMITTED       Nothing decoded while the storage answered a read with
//                          zeros is committed: those zeros are not the archive's.
// READ_TWICE_BEFORE_SAVE   A part whose archive bytes a restart point releases
//                          decoded to the same bytes in two readings of the
//                          archive (a stream's listing and its extraction, or a
//                          large entry's extraction and a second reading past
//                          the cache): a drive that returned wrong bytes once
//                          must not have them committed where the archive's
//                          own check comes only after the cut.
// SAVE_BEFORE_CUT          The journal is saved atomically before the archive is
//                          cut or punched: a crash in between leaves a journal
//                          that records what the archive still holds, which the
//                          next run cuts; the other order would lose it.
// UNDO_ONLY_UNSAVED        The batch's record is taken back in memory only when
//                          the save left the old journal in place (Unchanged):
//                          after the rename the batch is saved, and a later save
//                          must not forget it.
// REMOVE_ONLY_UNSAVED      The files of a batch may be removed, to try its units
//                          again one at a time, only when its save never
//                          happened: once saved, they are all there is of what
//                          the cut releases.
// CUT_TO_COMMITTED         The archive is cut to the committed length that the
//                          saved journal records, so that a resume finds the
//                          archive ending where the journal says it does.
// KEPT_NEVER_CUT           A kept archive is never cut or punched.

#include "core/engine/commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/display_text.hpp"
#include "core/base/parallel.hpp"
#include "core/engine/damage.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/open.hpp"
#include "core/engine/resume.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal.hpp"
#include "core/records/journal_held.hpp"

namespace kestrune::inline engine {

bool no_read_back() { return storage::no_read_back(); }

// ============================================================ working files

namespace {

int openat_retry(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  fd = platform::retry_eintr([&] { return ::openat(dir, name, flags, mode); });
  return fd;
}

// The names of a relative path; refuses anything but plain names.
Result<std::vector<std::string>> plain_names(std::string_view rel) {
  std::vector<std::string> names;
  for (const platform::PathPart& part : platform::path_parts(rel)) {
    if (part.kind == platform::PathPart::CurDir) continue;
    if (part.kind != platform::PathPart::Name)
      return fail(Error::io(IoKind::InvalidInput, text::format("'{}' is not a path inside the output folder",
                                                               display_text::escape_controls(rel))));
    names.emplace_back(part.text);
  }
  return names;
}

// Opens each folder of `names` below the folder `from` (reached as `base`),
// never through a symbolic link; with `make`, making what is missing. Without
// it, a failure is the system's error as it came.
Result<platform::Fd> walk_folders(int from, const fs::path& base, std::span<const std::string> names, bool make) {
  platform::Fd dir;
  fs::path walked = base;
  for (const std::string& name : names) {
    const int at = dir.valid() ? dir.get() : from;
    platform::Fd next(openat_retry(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!make) {
      if (!next.valid()) return fail(Error::last_os_error());
      dir = std::move(next);
      continue;
    }
    walked /= name;
    if (!next.valid() && errno == ENOENT) {
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(Error::last_os_error().context("creating {}", walked));
      next.reset(openat_retry(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.valid()) {
      if (errno == ELOOP || errno == ENOTDIR)
        return fail("{} is not a folder (it may be a link), so nothing is created through it", walked);
      return fail(Error::last_os_error().context("opening {}", walked));
    }
    dir = std::move(next);
  }
  if (!dir.valid()) {
    dir.reset(::fcntl(from, F_DUPFD_CLOEXEC, 0));
    if (!dir.valid()) return fail(Error::last_os_error().context("opening {}", base));
  }
  return dir;
}

// Opens (making what is missing) each folder of `names` below `base`, never
// through a symbolic link.
Result<platform::Fd> open_folders(const fs::path& base, std::span<const std::string> names) {
  platform::Fd dir = TRYC(platform::open_output_folder(base), "opening {}", base);
  if (names.empty()) return dir;
  return walk_folders(dir.get(), base, names, true);
}

}  // namespace

Result<void> create_folder_beneath(const fs::path& destination, const std::string& rel) {
  std::vector<std::string> names = TRY(plain_names(rel));
  TRY(open_folders(destination, names));
  return {};
}

Result<WorkingFile> create_working_file(const fs::path& destination, const std::string& rel) {
  std::vector<std::string> names = TRY(plain_names(rel));
  if (names.empty()) return fail(Error::io(IoKind::InvalidInput, "an entry without a name cannot be written"));
  WorkingFile out;
  out.final_path = destination / rel;
  out.working = side_path(out.final_path, PART_SUFFIX);
  std::string part_name = out.working.filename().native();
  platform::Fd dir = TRY(open_folders(destination, std::span<const std::string>(names).first(names.size() - 1)));
  int fd = openat_retry(dir.get(), part_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(wrap_create_error(out.working, Error::last_os_error()));
  out.fd.reset(fd);
  return out;
}

Result<WorkingFile> create_working_file(const fs::path& destination, const std::string& rel, FolderCache& cache) {
  std::vector<std::string> names = TRY(plain_names(rel));
  if (names.empty()) return fail(Error::io(IoKind::InvalidInput, "an entry without a name cannot be written"));
  WorkingFile out;
  out.final_path = destination / rel;
  out.working = side_path(out.final_path, PART_SUFFIX);
  std::string part_name = out.working.filename().native();
  const int folder = TRY(cache.folder(std::span<const std::string>(names).first(names.size() - 1),
                                      [&](std::span<const std::string> f) { return open_folders(destination, f); }));
  int fd = openat_retry(folder, part_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(wrap_create_error(out.working, Error::last_os_error()));
  out.fd.reset(fd);
  out.folder = folder;
  out.part_name = std::move(part_name);
  out.final_name = names.back();
  return out;
}

namespace {

// An occupied final name: InTheWay when the caller puts things back,
// otherwise the refusal of a file Kestrune did not create.
Result<void> placed(Result<void> moved, const fs::path& final_path, bool put_back) {
  if (moved) return {};
  if (io_kind(moved.error()) != IoKind::AlreadyExists) return moved;
  if (put_back) return fail(Error::of(InTheWay{final_path}));
  return fail(wrap_create_error(final_path, std::move(moved.error())));
}

}  // namespace

Result<void> rename_into_place(const fs::path& working, const fs::path& final_path, bool replace, bool put_back) {
  // Beneath a held output folder, both names are taken in their folder as
  // reached from it, so that a destination replaced meanwhile is refused
  // rather than followed.
  if (const auto held = platform::held_output_folder_of(final_path);
      held && platform::parent_of(working.native()) == platform::parent_of(final_path.native())) {
    auto [dir, name] =
        TRY(platform::open_folder_beneath(*held, platform::lexical_absolute(final_path).lexically_relative(*held)));
    const std::string from(platform::file_name_of(working.native()));
    if (replace) {
      if (::renameat(dir.get(), from.c_str(), dir.get(), name.c_str()) != 0) return fail(Error::last_os_error());
      return {};
    }
    return placed(platform::rename_noreplace_at(dir.get(), from, name), final_path, put_back);
  }
  if (replace) {
    if (::rename(working.c_str(), final_path.c_str()) != 0) return fail(Error::last_os_error());
    return {};
  }
  return placed(platform::rename_noreplace(working, final_path), final_path, put_back);
}

Result<void> rename_into_place(const WorkingFile& file, bool replace, bool put_back) {
  if (file.folder < 0) return rename_into_place(file.working, file.final_path, replace, put_back);
  if (replace) {
    if (::renameat(file.folder, file.part_name.c_str(), file.folder, file.final_name.c_str()) != 0)
      return fail(Error::last_os_error());
    return {};
  }
  return placed(platform::rename_noreplace_at(file.folder, file.part_name, file.final_name), file.final_path, put_back);
}

void remove_working_file(const WorkingFile& file) {
  if (file.folder < 0) (void)platform::remove_made_file(file.working, std::nullopt);
  else ::unlinkat(file.folder, file.part_name.c_str(), 0);
}

// ============================================================ flushes

namespace {

size_t component_count(const fs::path& p) { return platform::path_parts(p.native()).size(); }

bool inside(const fs::path& folder, const fs::path& base) {
  auto f = platform::path_parts(folder.native());
  auto b = platform::path_parts(base.native());
  if (f.size() < b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (f[i].kind != b[i].kind || f[i].text != b[i].text) return false;
  return true;
}

}  // namespace

Result<void> flush_folder_file_systems(const fs::path& destination, const std::vector<fs::path>& folders) {
  std::optional<std::vector<fs::path>> mounts;
  if (auto m = platform::mounts_inside(destination)) {
    mounts = std::move(*m);
    std::stable_sort(mounts->begin(), mounts->end(),
                     [](const fs::path& a, const fs::path& b) { return component_count(a) > component_count(b); });
  }

  // Linked folders: outside the destination, or reached through something
  // that is not a plain folder name.
  std::map<fs::path, bool> linked_prefix;
  auto is_linked = [&](const fs::path& folder) {
    if (!inside(folder, destination)) return true;
    auto parts = platform::path_parts(folder.native());
    size_t skip = platform::path_parts(destination.native()).size();
    fs::path walked = destination;
    for (size_t i = skip; i < parts.size(); ++i) {
      if (parts[i].kind != platform::PathPart::Name) return true;
      walked /= std::string(parts[i].text);
      auto [it, fresh] = linked_prefix.try_emplace(walked, false);
      if (fresh) {
        struct stat st;
        it->second = ::lstat(walked.c_str(), &st) != 0 || S_ISLNK(st.st_mode);
      }
      if (it->second) return true;
    }
    return false;
  };
  std::vector<fs::path> linked, plain;
  for (const fs::path& f : folders) (is_linked(f) ? linked : plain).push_back(f);

  std::vector<fs::path> chosen;
  auto keep_by_device = [&](const fs::path& f) {
    if (same_device(f, destination)) return;
    for (const fs::path& k : chosen)
      if (same_device(f, k)) return;
    chosen.push_back(f);
  };
  for (const fs::path& f : linked) keep_by_device(f);
  if (!mounts) {
    for (const fs::path& f : plain) keep_by_device(f);
  } else {
    std::set<fs::path> points;
    for (const fs::path& f : plain)
      for (const fs::path& m : *mounts)
        if (inside(f, m)) {
          points.insert(m);
          break;
        }
    chosen.insert(chosen.end(), points.begin(), points.end());
  }
  for (const fs::path& p : chosen)
    if (auto r = platform::sync_file_system(p); !r)
      return fail(std::move(r.error()).context("flushing extracted files in {}", p));
  return {};
}

// ============================================================ read-back

namespace {

constexpr std::string_view RESTORE_ADVICE =
    ". If it keeps happening, `kestrune restore` makes what is left a normal archive again, which `--keep-archive` "
    "then extracts without cutting anything";
constexpr std::string_view ANTIVIRUS = "Antivirus software sometimes removes or quarantines files as they are written";

std::string released_text(const FileCheck& c) {
  return text::format(
      "The archive data behind the {} bytes at its start is already released, so it cannot be extracted again from "
      "there. Put the file back as it was at {}, then run the same command again",
      c.start, c.path);
}

Error interrupted() { return Error::io(IoKind::Interrupted, "interrupted"); }

bool stopped(const ReadBackContext& c) { return c.stop && c.stop->load(std::memory_order_relaxed); }

// A read that a signal interrupts is tried again unless the run was stopped
// meanwhile: then it ends, `was_stopped` set, and the caller tells the stop.
template <class Read>
ssize_t retry_unless_stopped(const ReadBackContext& c, bool& was_stopped, Read read) {
  return platform::retry_eintr([&]() -> ssize_t {
    const ssize_t r = read();
    if (r >= 0 || errno != EINTR || !stopped(c)) return r;
    was_stopped = true;
    errno = ECANCELED;
    return -1;
  });
}

ssize_t read_retry(int fd, void* buf, size_t n, const ReadBackContext& c, bool& was_stopped) {
  return retry_unless_stopped(c, was_stopped, [&] { return ::read(fd, buf, n); });
}

ssize_t pread_retry(int fd, void* buf, size_t n, uint64_t offset, const ReadBackContext& c, bool& was_stopped) {
  return retry_unless_stopped(c, was_stopped, [&] { return ::pread(fd, buf, n, static_cast<off_t>(offset)); });
}

// The file a record names, relative to the destination.
fs::path file_of(const ReadBackRecord& record) {
  fs::path rel(record.path);
  switch (record.name_kind) {
    case NameKind::Final:
      return rel;
    case NameKind::Working:
      return side_path(rel, PART_SUFFIX);
    case NameKind::Damaged:
      return side_path(rel, DAMAGED_SUFFIX);
  }
  return rel;
}

// The file a record names, as the messages show it.
FileCheck file_check(const ReadBackRecord& record, const ReadBackContext& context, const fs::path& file) {
  FileCheck c;
  c.name =
      display_text::escape_controls(record.name_kind == NameKind::Damaged ? file.native() : std::string(record.path));
  c.path = context.destination / file;
  c.start = record.start;
  c.end = record.end;
  c.working = record.name_kind != NameKind::Final;
  c.restore_advice = context.restore_advice;
  return c;
}

Result<void> check_state(const FileCheck& c, const struct stat& st);

// Where a read-back finds its files: the destination, held open for the
// whole list, so that a folder put in its place meanwhile is never read,
// and the folder of the last file, held open by the job.
struct ReadBackAt {
  int destination = -1;
  FolderCache folders;
};

// The state check and the open that start every record's read-back, both
// beneath the folders held open.
Result<platform::Fd> open_for_read_back(const FileCheck& c, const fs::path& file, ReadBackAt& at) {
  std::vector<std::string> names = TRY(plain_names(file.native()));
  if (names.empty()) return fail(read_back_error(c, Error::io(IoKind::InvalidInput, "a file without a name")));
  auto folder =
      at.folders.folder(std::span<const std::string>(names).first(names.size() - 1),
                        [&](std::span<const std::string> f) { return walk_folders(at.destination, {}, f, false); });
  if (!folder) return fail(read_back_error(c, std::move(folder.error())));
  const char* name = names.back().c_str();
  struct stat st;
  if (::fstatat(*folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(read_back_error(c, Error::last_os_error()));
  TRY(check_state(c, st));
  // A file whose final mode denies reading still has its readable mode here
  // (MODES_AFTER_READ_BACK), so a refusal is a failure.
  platform::Fd fd(openat_retry(*folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(read_back_error(c, Error::last_os_error()));
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) return fail(read_back_error(c, Error::last_os_error()));
  if (!S_ISREG(opened.st_mode)) return fail(read_back_error(c, platform::not_regular_file()));
  return fd;
}

Result<void> check_read_back_at(const ReadBackRecord& record, const ReadBackContext& context, ReadBackAt& at,
                                std::span<uint8_t> buffer);

}  // namespace

Error disappeared_error(const FileCheck& c) {
  if (c.start > 0)
    return Error(text::format(
        "'{}' disappeared while it was extracted, and nothing more was cut. {}, and a quarantine can give it back. {}",
        c.name, ANTIVIRUS, released_text(c)));
  std::string holds = c.working ? std::string("The archive still holds it")
                                : text::format("The archive still holds it ({} bytes)", c.end);
  std::string trust =
      "If you trust this archive, allow the file or exclude the output folder in your antivirus software, then run "
      "the same command again";
  if (c.restore_advice) trust += ". If you do not, `kestrune restore` makes what is left a normal archive again";
  return Error(text::format("'{}' disappeared while it was extracted. {}. {}, and nothing more was cut. {}", c.name,
                            ANTIVIRUS, holds, trust));
}

Error read_back_error(const FileCheck& c, Error io) {
  if (io_kind(io) == IoKind::NotFound) return disappeared_error(c);
  std::string how = c.start > 0 ? text::format("Run the same command again to go on from byte {} of it", c.start)
                                : std::string("Run the same command again to extract it again");
  std::string msg = text::format(
      "'{}' could not be read back after it was extracted, so nothing more was cut from "
      "the archive. {}{}",
      c.name, how, c.restore_advice ? RESTORE_ADVICE : std::string_view());
  return std::move(io).context("{}", msg);
}

Result<void> check_file_state(const FileCheck& c) {
  struct stat st;
  if (::lstat(c.path.c_str(), &st) != 0) return fail(read_back_error(c, Error::last_os_error()));
  return check_state(c, st);
}

namespace {

Result<void> check_state(const FileCheck& c, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    std::string a = text::format("'{}' is no longer a file after it was extracted", c.name);
    if (c.start == 0)
      return fail(
          "{}, but the archive has a file there. The archive still holds it, so move what is in its place "
          "away and run the same command again",
          a);
    return fail("{}. {}", a, released_text(c));
  }
  uint64_t len = static_cast<uint64_t>(st.st_size);
  if (len == c.end) return {};
  std::string d = c.working ? text::format("{} bytes of it were written", c.end)
                            : text::format("the archive records {} bytes", c.end);
  std::string a = text::format("'{}' changed while it was extracted: {}, but the file has {}", c.name, d, len);
  if (c.start == 0) return fail("{}. The archive still holds it, so move it away and run the same command again", a);
  if (len >= c.start)
    return fail(
        "{}. The archive still holds everything past byte {} of it, so run the same command again to extract "
        "that part again",
        a, c.start);
  return fail("{}. {}", a, released_text(c));
}

}  // namespace

Result<void> check_read_back(const ReadBackRecord& record, const ReadBackContext& context, std::span<uint8_t> buffer) {
  // The destination must still be the folder the run wrote into, not one put in its place.
  const platform::Fd destination = TRY(platform::open_output_folder(context.destination));
  ReadBackAt at{destination.get(), {}};
  return check_read_back_at(record, context, at, buffer);
}

namespace {

Result<void> check_read_back_at(const ReadBackRecord& record, const ReadBackContext& context, ReadBackAt& at,
                                std::span<uint8_t> buffer) {
  const fs::path file = file_of(record);
  const FileCheck c = file_check(record, context, file);
  platform::Fd fd = TRY(open_for_read_back(c, file, at));
  // A file just opened reads from its start already.
  if (record.start != 0 && ::lseek(fd.get(), static_cast<off_t>(record.start), SEEK_SET) < 0)
    return fail(read_back_error(c, Error::last_os_error()));

  uint64_t count = 0;
  uint32_t crc = 0;
  for (;;) {
    if (stopped(context)) return fail(interrupted());
    bool was_stopped = false;
    ssize_t n = read_retry(fd.get(), buffer.data(), buffer.size(), context, was_stopped);
    if (was_stopped) return fail(interrupted());
    if (n < 0) return fail(read_back_error(c, Error::last_os_error()));
    if (n == 0) break;
    count += static_cast<uint64_t>(n);
    crc = crc32_update(crc, buffer.first(static_cast<size_t>(n)));
  }
  if (count == record.end - record.start && crc == record.crc) return {};

  std::string a = text::format(
      "'{}' does not read back as it was written: another program changed it, or the disk did not store it correctly",
      c.name);
  if (record.start == 0)
    return fail(
        "{}. The archive still holds it, and nothing more was cut, so run the same command again to extract "
        "it again{}",
        a, context.restore_advice ? RESTORE_ADVICE : std::string_view());
  auto not_compared = [&] {
    return Error(
        text::format("{}. The archive still holds everything past byte {} of it, and the {} bytes before "
                     "that were not compared. Nothing more was cut, so run the same command again to extract "
                     "the part past byte {} again",
                     a, record.start, record.start, record.start));
  };
  if (!record.prefix_crc) return fail(not_compared());
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return fail(not_compared());
  uint64_t left = record.start;
  uint32_t prefix = 0;
  while (left) {
    if (stopped(context)) return fail(interrupted());
    bool was_stopped = false;
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    ssize_t n = read_retry(fd.get(), buffer.data(), want, context, was_stopped);
    if (was_stopped) return fail(interrupted());
    if (n <= 0) return fail(not_compared());
    prefix = crc32_update(prefix, buffer.first(static_cast<size_t>(n)));
    left -= static_cast<uint64_t>(n);
  }
  if (prefix == *record.prefix_crc)
    return fail(
        "{}. It differs past byte {}, which the archive still holds, and the {} bytes before that are as they "
        "were written. Nothing more was cut, so run the same command again to extract that part again",
        a, record.start, record.start);
  return fail(
      "{}. The {} bytes at its start differ as well, and the archive data behind them is already released, so "
      "they cannot be extracted again. Nothing more was cut. Put the file back as it was at {}, then run the "
      "same command again",
      a, record.start, c.path);
}

// A parallel read-back reads a record of at least SPLIT_AT bytes in pieces of
// PIECE bytes (the last one shorter) on one descriptor, so that the pool
// shares out one large file rather than leaving it to one thread.
constexpr uint64_t SPLIT_AT = uint64_t{16} << 20;
constexpr uint64_t PIECE = uint64_t{4} << 20;

// One record read in pieces. The first piece to start makes the state check
// and opens the file for all of them; the last one to end combines their
// CRCs. Anything unexpected (a read error, a short or long file, a CRC that
// differs) makes the record go through check_read_back again, which reads it
// once more on its own and words the failure exactly.
struct Split {
  explicit Split(const ReadBackRecord& r) : record(r), pieces((r.end - r.start + PIECE - 1) / PIECE) {
    crcs.resize(pieces);
    left.store(pieces, std::memory_order_relaxed);
  }
  ReadBackRecord record;  // its path views the list
  size_t pieces;
  std::once_flag opened;
  platform::Fd fd;     // set by the first piece
  bool ready = false;  // the state check and the open passed
  std::vector<uint32_t> crcs;
  std::atomic<bool> differs{false};
  std::atomic<size_t> left{0};
};

bool splits(const ReadBackRecord& r) { return r.end > r.start && r.end - r.start >= SPLIT_AT; }

// The small records go to the pool in runs of this many, as one job.
constexpr size_t WHOLE_RUN = 8;

// One job of a parallel read-back: a run of whole records, or one piece of a
// split one.
struct ReadBackWork {
  size_t index;  // into the runs of whole records, or into the splits
  size_t piece;  // WHOLE (the WHOLE_RUN records not split from runs[index] on), or the piece of splits[index]
  static constexpr size_t WHOLE = static_cast<size_t>(-1);
};

enum class PieceRead { Done, Differs, Stopped };

// Reads [from, to) of the file, and past `to` when `to` is its recorded end,
// to see that nothing follows. The stop flag is looked at before every read.
PieceRead read_piece(int fd, uint64_t from, uint64_t to, bool last, const ReadBackContext& context,
                     std::span<uint8_t> buffer, uint32_t& crc) {
  crc = 0;
  uint64_t at = from;
  while (at < to) {
    if (stopped(context)) return PieceRead::Stopped;
    bool was_stopped = false;
    size_t want = static_cast<size_t>(std::min<uint64_t>(to - at, buffer.size()));
    ssize_t n = pread_retry(fd, buffer.data(), want, at, context, was_stopped);
    if (was_stopped) return PieceRead::Stopped;
    if (n <= 0) return PieceRead::Differs;
    crc = crc32_update(crc, buffer.first(static_cast<size_t>(n)));
    at += static_cast<uint64_t>(n);
  }
  if (!last) return PieceRead::Done;
  if (stopped(context)) return PieceRead::Stopped;
  bool was_stopped = false;
  ssize_t n = pread_retry(fd, buffer.data(), 1, to, context, was_stopped);
  if (was_stopped) return PieceRead::Stopped;
  return n == 0 ? PieceRead::Done : PieceRead::Differs;
}

// The piece `k` of a split record; an error is the record's failure.
Result<void> check_piece(Split& s, size_t k, const ReadBackContext& context, ReadBackAt& at,
                         std::span<uint8_t> buffer) {
  const ReadBackRecord& record = s.record;
  std::optional<Error> opening;
  std::call_once(s.opened, [&] {
    const fs::path file = file_of(record);
    auto fd = open_for_read_back(file_check(record, context, file), file, at);
    if (!fd) {
      opening = std::move(fd.error());
      return;
    }
    s.fd = std::move(*fd);
    s.ready = true;
  });
  if (opening) return fail(std::move(*opening));
  // Another piece's opening failed, and that piece reports it.
  if (!s.ready) return {};

  if (!s.differs.load(std::memory_order_relaxed)) {
    const uint64_t from = record.start + k * PIECE;
    const uint64_t to = std::min<uint64_t>(from + PIECE, record.end);
    uint32_t crc = 0;
    switch (read_piece(s.fd.get(), from, to, k + 1 == s.pieces, context, buffer, crc)) {
      case PieceRead::Stopped:
        return fail(interrupted());
      case PieceRead::Differs:
        s.differs.store(true, std::memory_order_relaxed);
        break;
      case PieceRead::Done:
        s.crcs[k] = crc;
        break;
    }
  }
  if (s.left.fetch_sub(1, std::memory_order_acq_rel) != 1) return {};

  // The last piece of the record.
  s.fd.reset();
  if (!s.differs.load(std::memory_order_relaxed)) {
    uint32_t crc = s.crcs[0];
    for (size_t i = 1; i < s.pieces; ++i) {
      const uint64_t from = record.start + i * PIECE;
      const uint64_t len = std::min<uint64_t>(PIECE, record.end - from);
      crc = static_cast<uint32_t>(::crc32_combine64(crc, s.crcs[i], static_cast<z_off64_t>(len)));
    }
    if (crc == record.crc) return {};
  }
  return check_read_back_at(record, context, at, buffer);
}

}  // namespace

Result<void> read_back_files(const ReadBackList& records, const ReadBackContext& context, bool parallel) {
  if (records.empty()) return {};
  // The files are read back beneath the folder the run wrote them into, held
  // open from here on: one put in its place meanwhile is never read.
  const platform::Fd destination = TRY(platform::open_output_folder(context.destination));
  if (!parallel || (records.size() == 1 && !splits(*records.begin()))) {
    std::vector<uint8_t> buffer(READ_BACK_BUFFER);
    ReadBackAt at{destination.get(), {}};
    for (const ReadBackRecord r : records) TRY(check_read_back_at(r, context, at, buffer));
    return {};
  }
  // The pieces of the large records first, so that the long work starts
  // early and the small records fill in around it. The others go in runs,
  // each named by where it starts, not by a pointer per record: a block of
  // a million tiny files is read back here.
  std::vector<std::unique_ptr<Split>> split;
  std::vector<ReadBackWork> work;
  std::vector<ReadBackList::iterator> runs;
  size_t in_run = 0;
  for (auto it = records.begin(); it != records.end(); ++it) {
    const ReadBackRecord r = *it;
    if (splits(r)) {
      split.push_back(std::make_unique<Split>(r));
      for (size_t k = 0; k < split.back()->pieces; ++k) work.push_back({split.size() - 1, k});
      continue;
    }
    if (in_run == 0) runs.push_back(it);
    in_run = (in_run + 1) % WHOLE_RUN;
  }
  for (size_t i = 0; i < runs.size(); ++i) work.push_back({i, ReadBackWork::WHOLE});

  std::mutex lock;
  std::optional<Error> first;
  std::atomic<bool> failed{false};
  // Buffers handed from job to job rather than set up for every few files,
  // and left unfilled: zeroing a whole buffer that a small file then fills
  // only the start of made a batch of small files read back several times
  // slower. Each goes with the folder its last file was in.
  struct Scratch {
    std::unique_ptr<uint8_t[]> buffer;
    ReadBackAt at;
  };
  std::vector<std::unique_ptr<Scratch>> spare;
  auto take = [&] {
    std::lock_guard g(lock);
    if (spare.empty())
      return std::make_unique<Scratch>(
          Scratch{std::make_unique_for_overwrite<uint8_t[]>(READ_BACK_BUFFER), ReadBackAt{destination.get(), {}}});
    std::unique_ptr<Scratch> b = std::move(spare.back());
    spare.pop_back();
    return b;
  };
  auto give = [&](std::unique_ptr<Scratch> b) {
    std::lock_guard g(lock);
    spare.push_back(std::move(b));
  };
  try {
    parallel_ranges(0, work.size(), 1, [&](const IndexRange& range) {
      if (failed.load(std::memory_order_relaxed)) return;
      std::unique_ptr<Scratch> owned = take();
      const std::span<uint8_t> buffer(owned->buffer.get(), READ_BACK_BUFFER);
      ReadBackAt& at = owned->at;
      for (size_t i = range.begin(); i != range.end(); ++i) {
        if (failed.load(std::memory_order_relaxed)) break;
        const ReadBackWork& w = work[i];
        Result<void> r;
        if (w.piece != ReadBackWork::WHOLE) {
          r = check_piece(*split[w.index], w.piece, context, at, buffer);
        } else {
          size_t checked = 0;
          for (auto it = runs[w.index]; it != records.end() && checked < WHOLE_RUN && r; ++it) {
            const ReadBackRecord record = *it;
            if (splits(record)) continue;
            if (checked != 0 && failed.load(std::memory_order_relaxed)) break;
            r = check_read_back_at(record, context, at, buffer);
            ++checked;
          }
        }
        if (!r) {
          std::lock_guard g(lock);
          if (!first) first = std::move(r.error());
          failed = true;
          break;
        }
      }
      give(std::move(owned));
    });
  } catch (...) {
    return fail(caught_exception("the extracted files could not be read back"));
  }
  if (first) return fail(std::move(*first));
  return {};
}

Result<void> apply_deferred_modes(const ReadBackList& records, const fs::path& destination) {
  bool applied = false;
  for (const ReadBackRecord r : records) {
    if (!r.deferred_mode) continue;
    fs::path p = destination / r.path;
    if (auto res = platform::set_mode(p, *r.deferred_mode & 0777); !res)
      return fail(std::move(res.error()).context("setting the permissions of {}", p));
    applied = true;
  }
  if (applied) TRYC(platform::sync_file_system(destination), "flushing extracted files to disk");
  return {};
}

// ============================================================ the commit

std::string batch_label(const UnitTable& units, size_t start, size_t end) {
  if (end - start == 1 && units.entry_count(start) == 1)
    return text::format("'{}'", display_text::escape_controls(units.entry(start, 0).path));
  size_t n = 0;
  for (size_t i = start; i < end; ++i) n += units.entry_count(i);
  return text::format("the next block of {} files", n);
}

Result<void> refresh_held_identity(ExtractionRun& run) {
  const storage::ArchiveStorage& s = *run.session.storage;
  if (!s.handed_over || run.journal.keep) return {};
  if (!run.paths.held) return fail(std::string(journal::NEEDS_HELD_PATH));
  return journal::refresh_held_samples(run.paths, s, run.journal);
}

namespace {

bool same_path(std::string_view a, std::string_view b) { return normal_path(a) == normal_path(b); }

// Whether the pending list holds the path with nothing saved of it.
bool unsaved_damaged(const std::vector<journal::DamagedEntry>& pending, std::string_view path) {
  for (const journal::DamagedEntry& d : pending)
    if (d.saved == 0 && same_path(d.path.native(), path)) return true;
  return false;
}

bool is_pending(const std::vector<journal::DamagedEntry>& pending, std::string_view path) {
  for (const journal::DamagedEntry& d : pending)
    if (same_path(d.path.native(), path)) return true;
  return false;
}

// The files of the batch checked by their state only (read-back is off).
Result<void> check_batch_files(const UnitTable::EntryRange& entries, const std::vector<journal::DamagedEntry>& pending,
                               const fs::path& destination) {
  for (const EntryView e : entries) {
    if (e.kind != EntryKind::File || is_pending(pending, e.path)) continue;
    FileCheck c{display_text::escape_controls(e.path), destination / e.path, 0, e.size, false, true};
    TRY(check_file_state(c));
  }
  for (const journal::DamagedEntry& d : pending) {
    if (d.saved == 0) continue;
    fs::path saved = destination / side_path(d.path, DAMAGED_SUFFIX);
    struct stat st;
    if (::lstat(saved.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != d.saved)
      return fail(
          "'{}' is damaged in the archive and what decoded of it was saved as {}, but that file disappeared or "
          "changed before it was recorded. Antivirus software sometimes removes files as they are written. The "
          "archive still holds the entry, so running the same command again saves it again",
          display_text::escape_controls_lossy(d.path), saved);
  }
  return {};
}

// REMOVE_ONLY_UNSAVED: the run may remove the files of a batch that failed
// before its save, and only those.
CommitFailure before(Error e) { return CommitFailure{std::move(e), true}; }

// The damaged entries the batch's decoding recorded, in path order.
std::vector<journal::DamagedEntry> take_pending_damage(Session& session) {
  std::vector<journal::DamagedEntry> pending;
  {
    std::lock_guard g(session.damaged->lock);
    pending = std::move(session.damaged->entries);
    session.damaged->entries.clear();
  }
  std::stable_sort(pending.begin(), pending.end(), [](const journal::DamagedEntry& a, const journal::DamagedEntry& b) {
    return ComponentLess{}(a.path.native(), b.path.native());
  });
  return pending;
}

// The journal and session as they were before a batch was recorded.
struct RecordMark {
  uint64_t committed_len = 0;
  size_t links = 0;
  size_t damaged = 0;
  std::optional<stream::Resume> resume;
  bool done = false;
  std::optional<stream::Resume> session_resume;
  std::optional<uint64_t> listing;

  static RecordMark of(const journal::Journal& j, const Session& session) {
    return RecordMark{j.committed_len, j.links.size(), j.damaged.size(), j.resume, j.done, session.resume, j.listing};
  }
  void undo(journal::Journal& j, Session& session) const {
    j.committed_len = committed_len;
    j.listing = listing;
    j.links.resize(links);
    j.damaged.resize(damaged);
    j.resume = resume;
    j.done = done;
    session.resume = session_resume;
  }
};

// One batch's commit, its steps in the commit order.
class BatchCommit {
 public:
  BatchCommit(ExtractionRun& run, size_t start, size_t end, BatchOutput output, bool sequential_read_back,
              const fs::path& destination)
      : run_(run),
        session_(run.session),
        journal_(run.journal),
        start_(start),
        end_(end),
        entries_(run.session.units.entries(start, end)),
        output_(std::move(output)),
        sequential_read_back_(sequential_read_back),
        destination_(destination) {}

  CommitResult commit();

 private:
  std::vector<fs::path> folders() const;
  Result<void> flush() const;
  Result<void> check_unread_files() const;
  Result<void> check_damage_limit() const;
  Result<void> read_back() const;
  void record();
  std::expected<void, CommitFailure> save(const RecordMark& mark);
  CommitFailure save_failed(Error err, const RecordMark& mark);
  CommitResult cut();

  ExtractionRun& run_;
  Session& session_;
  journal::Journal& journal_;
  const size_t start_;
  const size_t end_;
  // The batch's entries, viewed in the session's units.
  const UnitTable::EntryRange entries_;
  BatchOutput output_;
  const bool sequential_read_back_;
  const fs::path& destination_;
  std::vector<journal::DamagedEntry> pending_;
};

CommitResult BatchCommit::commit() {
  pending_ = take_pending_damage(session_);
  if (auto r = flush(); !r) return std::unexpected(before(std::move(r.error())));
  if (auto r = check_unread_files(); !r) return std::unexpected(before(std::move(r.error())));
  if (auto r = check_damage_limit(); !r) return std::unexpected(before(std::move(r.error())));
  if (auto r = read_back(); !r) return std::unexpected(before(std::move(r.error())));
  const RecordMark mark = RecordMark::of(journal_, session_);
  record();
  if (auto saved = save(mark); !saved) return std::unexpected(std::move(saved.error()));
  return cut();
}

// The folders that hold the batch's files.
std::vector<fs::path> BatchCommit::folders() const {
  std::vector<fs::path> folders;
  if (output_.folders) {
    folders = *output_.folders;
  } else {
    // A batch of many small files holds few folders: each is made into a
    // path once, not once per file in it.
    std::unordered_set<std::string_view> seen;
    auto add = [&](std::string_view rel) {
      if (!seen.insert(rel).second) return;
      fs::path f = rel.empty() ? destination_ : destination_ / rel;
      if (inside(f, destination_)) folders.push_back(std::move(f));
    };
    for (const EntryView e : entries_) {
      if (e.kind == EntryKind::Link || unsaved_damaged(pending_, e.path)) continue;
      if (e.kind == EntryKind::Folder) {
        add(e.path);
      } else if (e.kind == EntryKind::File) {
        const size_t slash = e.path.rfind('/');
        add(slash == std::string_view::npos ? std::string_view{} : e.path.substr(0, slash));
      }
    }
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

// FLUSH_BEFORE_READ_BACK: one flush per file system the batch wrote on.
Result<void> BatchCommit::flush() const {
  std::vector<fs::path> held_in = folders();
  TRYC(platform::sync_file_system(destination_), "flushing extracted files to disk");
  return flush_folder_file_systems(destination_, held_in);
}

// STATE_WHEN_NOT_READ_BACK: without a read-back record for every file, the
// files' state stands in.
Result<void> BatchCommit::check_unread_files() const {
  size_t files = 0;
  for (const EntryView e : entries_)
    if (e.kind == EntryKind::File && !unsaved_damaged(pending_, e.path)) ++files;
  if (!journal_.resume && output_.read_back.size() != files) return check_batch_files(entries_, pending_, destination_);
  return {};
}

// The journal keeps track of so many damaged entries and no more.
Result<void> BatchCommit::check_damage_limit() const {
  if (pending_.size() + journal_.damaged.size() <= MAX_DAMAGED_ENTRIES) return {};
  return fail(Error(text::format(
      "more than {} entries of this archive are damaged, more than Kestrune keeps track of, so the extraction stops "
      "here. Run `kestrune restore` to get what is left back as an archive",
      MAX_DAMAGED_ENTRIES)));
}

// READ_BACK_BEFORE_SAVE, then MODES_AFTER_READ_BACK. OUT_IS_COMMITTED: the
// read-back does not stop for a pause.
Result<void> BatchCommit::read_back() const {
  ReadBackContext context{destination_, nullptr, !journal_.resume.has_value()};
  bool parallel = !sequential_read_back_ && !session_.reader->sequential_only();
  TRY(read_back_files(output_.read_back, context, parallel));
  return apply_deferred_modes(output_.read_back, destination_);
}

// The batch in the journal, in memory.
void BatchCommit::record() {
  journal_.committed_len = session_.units.start(end_ - 1);
  // The listing of the units left no longer holds the batch's.
  if (journal_.listing) {
    if (session_.marks.size() == session_.units.size()) *journal_.listing -= sum_of_marks(session_.marks, start_, end_);
    else journal_.listing.reset();
  }
  for (journal::Link& l : output_.links) journal_.links.push_back(std::move(l));
  for (journal::DamagedEntry& d : pending_) journal_.damaged.push_back(std::move(d));
  journal_.resume.reset();
  session_.resume.reset();
  journal_.done = end_ == session_.units.size();
}

// The journal saved with the batch recorded.
std::expected<void, CommitFailure> BatchCommit::save(const RecordMark& mark) {
  if (auto r = refresh_held_identity(run_); !r) {
    mark.undo(journal_, session_);
    return std::unexpected(before(std::move(r.error())));
  }
  if (auto r = journal::save(journal_, run_.paths); !r) return std::unexpected(save_failed(std::move(r.error()), mark));
  return {};
}

NoRoom unsaved_room(std::string label, uint64_t need) {
  std::string message = text::format(
      "not enough disk space to continue: {} was written, but the disk has no room left to save the progress "
      "file.\nAt least {} more is required. Progress is saved; free up space and resume the extraction",
      label, format_size(need));
  return NoRoom{std::move(message), need, std::move(label)};
}

// UNDO_ONLY_UNSAVED: a save that failed after its rename saved the batch.
CommitFailure BatchCommit::save_failed(Error err, const RecordMark& mark) {
  if (!holds<Unchanged>(err)) return CommitFailure{std::move(err), false};
  if (is_disk_full(err)) {
    uint64_t need = 0;
    if (auto text = journal::file_text(journal_)) need = (text->size() + 4095) / 4096 * 4096;
    std::string label = batch_label(session_.units, start_, end_);
    mark.undo(journal_, session_);
    return before(Error::wrap(unsaved_room(std::move(label), need), std::move(err)));
  }
  mark.undo(journal_, session_);
  return before(std::move(err));
}

// SAVE_BEFORE_CUT: the cut, only now that the journal records the batch.
CommitResult BatchCommit::cut() {
  // KEPT_NEVER_CUT
  if (journal_.keep) return {};
  // CUT_TO_COMMITTED
  if (auto r = storage::truncate_to(*session_.storage, journal_.committed_len); !r)
    return std::unexpected(CommitFailure{std::move(r.error()).context("shrinking the archive"), false});
  if (run_.archive_sink) run_.archive_sink->report(journal_.committed_len);
  return {};
}

}  // namespace

void ask_what_resume_asks(ExtractionRun& run, Error& err) {
  const NoRoom* room = err.payload().get<NoRoom>();
  if (!room || room->unsaved.empty() || !run.resume_shortfall || !err.cause()) return;
  // The session as a resume opens it from the saved journal: the units below
  // its committed length, the archive cut there.
  Session rerun = run.session;
  const uint64_t cut_at = run.journal.committed_len;
  size_t done = 0;
  while (done < rerun.units.size() && rerun.units.start(done) >= cut_at) ++done;
  rerun.units.keep_if([cut_at](uint64_t start) { return start < cut_at; });
  if (rerun.marks.size() >= done) rerun.marks.erase(rerun.marks.begin(), rerun.marks.begin() + done);
  rerun.cut_point = cut_at;
  const uint64_t need = std::max(room->more.value_or(0), run.resume_shortfall(rerun));
  err = Error::wrap(unsaved_room(room->unsaved, need), *err.cause());
}

CommitResult commit_batch(ExtractionRun& run, size_t start, size_t end, BatchOutput output, bool sequential_read_back,
                          const fs::path& destination) {
  CommittingMark marked(run.committing.get());
  BatchCommit batch(run, start, end, std::move(output), sequential_read_back, destination);
  return batch.commit();
}

void PathList::step(size_t& block, size_t& at) const {
  const std::vector<char>& b = blocks_[block];
  at += std::char_traits<char>::length(b.data() + at) + 1 + trailer_;
  if (at == b.size()) {
    ++block;
    at = 0;
  }
}

void PathList::push_back(std::string_view path, const void* trailer) {
  const size_t need = path.size() + 1 + trailer_;
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
    // Small at first: a unit of one file has a list of its own.
    const size_t room = blocks_.empty() ? FIRST_BLOCK : std::min(BLOCK, 2 * blocks_.back().capacity());
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(room, need));
  }
  std::vector<char>& b = blocks_.back();
  b.insert(b.end(), path.begin(), path.end());
  b.push_back('\0');
  if (trailer_) {
    const char* t = static_cast<const char*>(trailer);
    if (t) b.insert(b.end(), t, t + trailer_);
    else b.resize(b.size() + trailer_, '\0');
  }
  ++count_;
}

void PathList::append(PathList&& other) {
  if (blocks_.empty()) {
    blocks_ = std::move(other.blocks_);
    count_ = other.count_;
  } else if (other.blocks_.size() == 1 && other.blocks_[0].size() < BLOCK / 2) {
    // The lists of units of a few files each are joined into full blocks.
    for (std::string_view p : other) push_back(p, other.trailer_of(p));
  } else {
    for (std::vector<char>& b : other.blocks_) blocks_.push_back(std::move(b));
    count_ += other.count_;
  }
  other.clear();
}

void PathList::clear() {
  std::vector<std::vector<char>>().swap(blocks_);
  count_ = 0;
}

namespace {

constexpr uint8_t HAS_PREFIX = 1;
constexpr uint8_t HAS_DEFERRED = 2;
constexpr int KIND_SHIFT = 2;
// A block holds at most this many records unless reserve() asked for more.
constexpr size_t BLOCK_RECORDS = 8192;
// A list of no more records than this is copied when joined, so that the
// one-file lists of many units become full blocks.
constexpr size_t JOINED_BY_COPY = 64;

}  // namespace

ReadBackRecord ReadBackList::value_at(size_t block, size_t at) const {
  const Packed& p = blocks_[block].records()[at];
  ReadBackRecord r;
  r.path = std::string_view(p.path, p.path_size);
  if (p.flags & HAS_PREFIX) r.prefix_crc = p.prefix_crc;
  r.start = p.start;
  r.end = p.end;
  r.crc = p.crc;
  r.name_kind = static_cast<NameKind>(p.flags >> KIND_SHIFT);
  if (p.flags & HAS_DEFERRED) r.deferred_mode = p.deferred_mode;
  return r;
}

void ReadBackList::step(size_t& block, size_t& at) const {
  if (++at == blocks_[block].count) {
    ++block;
    at = 0;
  }
}

ReadBackList::ReadBackList(std::initializer_list<ReadBackRecord> records) {
  reserve(records.size());
  for (const ReadBackRecord& r : records) push_back(r);
}

ReadBackList::ReadBackList(ReadBackList&& other) noexcept { *this = std::move(other); }

ReadBackList& ReadBackList::operator=(ReadBackList&& other) noexcept {
  if (this != &other) {
    blocks_ = std::exchange(other.blocks_, {});
    count_ = std::exchange(other.count_, 0);
    path_bytes_ = std::exchange(other.path_bytes_, 0);
    promised_ = std::exchange(other.promised_, 0);
  }
  return *this;
}

ReadBackList::~ReadBackList() = default;

void ReadBackList::start_block(size_t records, size_t path_bytes) {
  Block b;
  b.room = static_cast<uint32_t>(std::max<size_t>(records, 1));
  b.path_room = path_bytes;
  b.bytes = std::make_unique_for_overwrite<std::byte[]>(sizeof(Packed) * b.room + b.path_room);
  blocks_.push_back(std::move(b));
}

void ReadBackList::reserve(size_t more) {
  if (!blocks_.empty() && blocks_.back().room - blocks_.back().count >= more) return;
  promised_ = std::max(promised_, more);
}

ReadBackList::Block& ReadBackList::block_for(size_t need) {
  if (blocks_.empty() || blocks_.back().count == blocks_.back().room ||
      blocks_.back().path_room - blocks_.back().path_used < need) {
    // Small at first, as a unit of one file has a list of its own; then
    // twice the last block, or what reserve() promised.
    const size_t last = blocks_.empty() ? 0 : blocks_.back().room;
    const size_t records =
        std::min<size_t>(std::max({promised_, std::min(2 * last, BLOCK_RECORDS), size_t{1}}), UINT32_MAX);
    // Room for paths a little longer than the ones held so far, on average;
    // none where they all lie elsewhere.
    const size_t average = count_ == 0 ? need : path_bytes_ / count_;
    start_block(records, std::max(need, records * (average == 0 ? 0 : average + average / 8 + 4)));
  }
  return blocks_.back();
}

void ReadBackList::place(Block& b, const ReadBackRecord& r, const char* path) {
  Packed p{};
  p.path = path;
  p.start = r.start;
  p.end = r.end;
  p.path_size = static_cast<uint32_t>(r.path.size());
  p.crc = r.crc;
  p.prefix_crc = r.prefix_crc.value_or(0);
  p.deferred_mode = static_cast<uint16_t>(r.deferred_mode.value_or(0) & 0xFFFF);
  p.flags = static_cast<uint8_t>((r.prefix_crc ? HAS_PREFIX : 0) | (r.deferred_mode ? HAS_DEFERRED : 0) |
                                 (static_cast<uint8_t>(r.name_kind) << KIND_SHIFT));
  b.records()[b.count++] = p;
  ++count_;
  promised_ = promised_ > 0 ? promised_ - 1 : 0;
}

void ReadBackList::push_back(const ReadBackRecord& r) {
  const size_t need = r.path.size();
  Block& b = block_for(need);
  char* at = b.paths() + b.path_used;
  if (need) std::memcpy(at, r.path.data(), need);
  b.path_used += need;
  path_bytes_ += need;
  place(b, r, at);
}

void ReadBackList::push_back_shared(const ReadBackRecord& r) { place(block_for(0), r, r.path.data()); }

void ReadBackList::append(ReadBackList&& other) {
  if (other.empty()) {
    other.clear();
    return;
  }
  if (empty()) {
    *this = std::move(other);
    return;
  }
  if (other.count_ <= JOINED_BY_COPY) {
    for (const ReadBackRecord r : other) push_back(r);
  } else {
    for (Block& b : other.blocks_) blocks_.push_back(std::move(b));
    count_ += other.count_;
    path_bytes_ += other.path_bytes_;
  }
  other.clear();
}

void ReadBackList::clear() {
  std::vector<Block>().swap(blocks_);
  count_ = 0;
  path_bytes_ = 0;
  promised_ = 0;
}

bool remove_working_files(ExtractionRun& run, size_t start, size_t end, const fs::path& destination,
                          const MadeList& made) {
  for (size_t i = start; i < end; ++i) withdraw_damaged_entries(run.session, run.session.units.lent(i), destination);
  bool all = true;
  for (std::string_view c : made) {
    auto removed = platform::remove_made_file(fs::path(c), made.id_of(c));
    if (!removed) {
      if (run.bytes_sink) run.bytes_sink->warn(std::move(removed.error()).context("could not remove {}", c));
      all = false;
    } else if (*removed && run.bytes_sink) {
      run.bytes_sink->withdraw(**removed);
    }
  }
  return all;
}

}  // namespace kestrune::inline engine
