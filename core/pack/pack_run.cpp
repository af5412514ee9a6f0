/*
 * Keeps the partial archive, its journal and the source folder in step during a pack that removes
 * its sources. Batches reach the journal file through `commit_batch`, which appends records or
 * falls back to `save_journal`; `write_index` closes the archive and marks the journal done only
 * after reading the index back. On a resume, `check_archive_holds_journal` lets a source go only
 * once its entry has been decoded and compared with it. The functions share `PackRun`, where the
 * journal's `journal_len` says how much of the journal file is valid.
 */
#include "core/pack/pack_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/pack/pack_journal.hpp"
#include "core/pack/packed_read_back.hpp"
#include "core/pack/read_back.hpp"
#include "core/pack/removal_check.hpp"

namespace kestrune::pack {

namespace {

using platform::to_string;

// Sets the exact length, trying again when a signal interrupts the call.
Result<void> truncate_file(int fd, uint64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0)
    if (errno != EINTR) return fail(Error::last_os_error());
  return {};
}

Result<void> sync_file(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return fail(Error::last_os_error());
  return {};
}

// The journal keeps whole seconds for folders, so the nanoseconds are 0. An unknown time stays
// unknown instead of becoming the epoch.
std::optional<archive::Time> whole_seconds(const std::optional<int64_t>& t) {
  if (!t) return std::nullopt;
  return archive::Time{*t, 0};
}

// Filled by position, so the order here must stay that of the fields of `FileState`.
platform::FileState file_state(const ItemStamp& s) {
  return platform::FileState{s.size,          s.inode, s.device, s.mtime.sec, s.mtime.nsec, s.ctime.sec,
                             s.ctime.nsec};
}

}  // namespace

// `file` and `volume` are the stamp's inode and device. This and `identity_from_stamp` must stay
// exact inverses, or an untouched source would no longer match its recorded stamp.
ItemStamp stamp_from_identity(const kestrune::journal::Identity& id) {
  return ItemStamp{archive::Time{id.mtime.seconds, id.mtime.nanos}, archive::Time{id.ctime.seconds, id.ctime.nanos},
                   id.size, id.file, id.volume};
}

kestrune::journal::Identity identity_from_stamp(const ItemStamp& s) {
  return kestrune::journal::Identity{s.size, json::Time{s.mtime.sec, s.mtime.nsec},
                                     json::Time{s.ctime.sec, s.ctime.nsec}, s.inode, s.device};
}

Result<void> save_journal(PackRun& run) {
  TRY(journal::save(run.journal, run.paths.journal));
  // Reached only when the save succeeded, since TRY returns on failure.
  run.unsaved = false;
  return {};
}

Result<void> write_index(PackRun& run, std::string_view) {
  writer::PackWriter& w = run.writer;
  TRY(w.seek(w.next_offset()));
  for (const journal::Folder& f : run.journal.folders) {
    // A name ending in a slash is what marks a folder in a ZIP archive.
    const writer::EntryInfo info{whole_seconds(f.mtime), f.name + "/", f.mode};
    TRYC(writer::add_bytes(w, info, {}, writer::FOLDER_ATTRIBUTE), "writing the archive's folder entries");
  }
  TRYC(w.seek(w.next_offset()), "writing the archive's index");
  const uint64_t final_len = TRYC(writer::finish(w), "writing the archive's index");
  TRYC(w.flush(), "writing the archive's index");
  // Cuts off whatever the file held beyond the new index. The flush comes first, so that no
  // buffered bytes are written after the cut.
  TRYC(truncate_file(w.fd(), final_len), "writing the archive's index");
  TRYC(sync_file(w.fd()), "flushing the archive to disk");

  std::vector<ExpectedItem> expected;
  expected.reserve(run.journal.entries.size() + run.journal.folders.size());
  for (const journal::Entry& e : run.journal.entries)
    expected.push_back({e.name, e.link ? ExpectedKind::Link : ExpectedKind::File, {}});
  // Folders are expected without the slash they were written with; the kind tells them apart.
  for (const journal::Folder& f : run.journal.folders) expected.push_back({f.name, ExpectedKind::Folder, {}});
  TRY(read_back_index(w.fd(), run.paths.partial, expected));

  // Set only after the index was read back, so a journal marked done describes an archive whose
  // index was checked.
  run.journal.done = true;
  run.journal.final_len = final_len;
  if (auto saved = save_journal(run); !saved) {
    // After a failed save it is open which journal is on disk. Memory goes back to not done, and
    // `keep_batch` stops a failed run from cutting data that journal may describe.
    run.journal.done = false;
    run.journal.final_len.reset();
    run.keep_batch = true;
    return saved;
  }
  return {};
}

Result<void> commit_batch(PackRun& run, size_t first_entry, size_t first_kept) {
  journal::Journal& j = run.journal;
  // The length is taken out and put back only after a successful append. A failure may leave half
  // a record in the file; the next commit then finds no length and saves the journal whole.
  const std::optional<uint64_t> valid = std::exchange(j.journal_len, std::nullopt);
  if (!valid) return save_journal(run);

  std::string records;
  for (size_t i = first_entry; i < j.entries.size(); ++i) {
    // An entry ends where the next begins, and the last at `committed_len`, which the caller must
    // have advanced already. Entries at 0 and 500 with a committed length of 900 give the ends 500
    // and 900.
    const uint64_t end = i + 1 < j.entries.size() ? j.entries[i + 1].offset : j.committed_len;
    TRY(journal::write_record(records, journal::Record{journal::Commit{end, j.entries[i]}}));
  }
  for (size_t i = first_kept; i < j.kept.size(); ++i) TRY(journal::write_record(records, journal::Record{j.kept[i]}));

  auto append = [&]() -> Result<void> {
    platform::Fd fd = TRY(platform::open_regular_rw(run.paths.journal));
    // Drops anything past the valid length, such as a record cut short, so the new records follow
    // directly on valid ones.
    TRY(truncate_file(fd.get(), *valid));
    if (::lseek(fd.get(), static_cast<off_t>(*valid), SEEK_SET) < 0) return fail(Error::last_os_error());
    TRY(platform::write_all(fd.get(), records));
    return sync_file(fd.get());
  };
  TRYC(append(), "saving {}", to_string(run.paths.journal));
  j.journal_len = *valid + records.size();
  return {};
}

RemoveOutcome remove_source(const fs::path& folder, std::string_view name, const ItemStamp& stamp) {
  auto removed = platform::remove_if_unchanged(folder, fs::path(std::string(name)), file_state(stamp));
  if (removed) {
    if (*removed) return Removed{};
    return KeptInFolder{"it changed after it was packed", false};
  }
  // A file that is missing already is an outcome of its own, not a failure to remove it.
  if (os_errno(removed.error()) == ENOENT) return AlreadyGone{};
  struct stat st {};
  // Tells whether what stays is still the packed file. When it cannot be looked at, it counts as
  // not the same.
  const bool same = ::lstat((folder / std::string(name)).c_str(), &st) == 0 && stamp_of(st) == stamp;
  return KeptInFolder{text::format("it could not be removed: {}", display(removed.error())), same};
}

Result<void> sync_source(const fs::path& folder) {
  TRYC(platform::sync_file_system(folder), "flushing {}", to_string(folder));
  return {};
}

Result<void> check_archive_holds_journal(PackRun& run) {
  if (run.unsaved) TRY(save_journal(run));
  writer::PackWriter& w = run.writer;
  TRY(w.flush());
  // Bytes past this offset belong to no committed entry.
  TRY(truncate_file(w.fd(), w.next_offset()));

  const fs::path& source = run.journal.source;
  FolderChainCheck chain{source, {}};
  std::vector<journal::Kept> kept;
  for (const journal::Entry& e : run.journal.entries) {
    const fs::path path = source / e.name;
    auto there = path_exists(path);
    // A source already gone needs no check. An error of the lookup goes on to the checks below,
    // which find the reason.
    if (there && !*there) continue;
    // A folder replaced by a link would lead the comparison and the removal to files elsewhere.
    if (!folder_chain_intact(chain, e.name)) {
      kept.push_back({e.name, "its folder is now a link", false});
      continue;
    }
    // The file must still be the very one packed, not only hold the same
    // bytes: a file put back at the path after the pack is someone's new file.
    const ItemStamp recorded = stamp_from_identity(e.source);
    auto verified = verify_entry(w.fd(), e, path, recorded);
    // A bad archive ends the whole check, because the source may be the only good copy; a source
    // that merely differs is kept and the loop goes on.
    if (!verified)
      return fail(std::move(verified.error())
                      .context("{} does not hold what its journal says. Nothing more was removed",
                               to_string(run.paths.partial)));
    if (const auto* why = std::get_if<KeepReason>(&*verified)) {
      kept.push_back({e.name, why->why, false});
      continue;
    }
    // `SourceGone` ends here: the file vanished after the first look, so there is nothing to
    // remove or record.
    if (!std::holds_alternative<Verified>(*verified)) continue;
    struct stat st {};
    // The file has a second name somewhere. It stays, marked as the same because it was verified
    // just above.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
      kept.push_back({e.name, "it has another hard link", true});
      continue;
    }
    // The recorded stamp goes along, so a change since the verification still prevents the
    // removal.
    const RemoveOutcome out = remove_source(source, e.name, recorded);
    if (const auto* k = std::get_if<KeptInFolder>(&out)) kept.push_back({e.name, k->why, k->same});
  }
  // One flush covers the removals of the whole loop, and it precedes the save, so the journal does
  // not record the new state ahead of them.
  TRY(sync_source(source));

  run.journal.kept = std::move(kept);
  TRY(w.seek(w.next_offset()));
  return save_journal(run);
}

}  // namespace kestrune::pack
