/*
 * Takes a pack's partial archive from its journal to a finished ZIP, or clears it away when
 * nothing was packed. The journal decides what counts as written: bytes past its committed length
 * are first searched for files that exist nowhere else, then cut. The index is then rebuilt from
 * the journal's entries, read back, recorded as done, and the file is renamed before the journal
 * is removed, so a stop between those steps leaves something the next run can recognise. The steps
 * share the journal, the paths and one open descriptor whose lock covers checking, cutting and
 * writing, so that descriptor must stay open throughout.
 */
#include "core/pack/partial_archive.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/archive/zip/zip.hpp"
#include "core/base/display_text.hpp"
#include "core/base/endian.hpp"
#include "core/base/text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/pack/pack_journal.hpp"
#include "core/pack/packed_read_back.hpp"
#include "core/pack/read_back.hpp"
#include "core/pack/removal_check.hpp"
#include "core/pack/removal_commit.hpp"
#include "core/records/state.hpp"

namespace kestrune::pack {

namespace {

using platform::to_string;

constexpr uint32_t LOCAL_SIGNATURE = 0x04034B50;
// The fixed part of a local header; the name and then the extra field follow it, with their
// lengths at offsets 26 and 28.
constexpr size_t LOCAL_HEADER_LEN = 30;
constexpr uint16_t ZIP64_TAG = 1;
// The comparison in cut_to_length is a strict "less than", so an excess of exactly 1,048,576 bytes
// is still tolerated and one byte more is given back.
constexpr uint64_t SPARE_SLACK = 1'048'577;

// Measures the open descriptor and not the path, so the answer is about the file that was locked
// even if the name has since come to mean another one.
Result<uint64_t> length_of(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::last_os_error().context("reading {}", to_string(path)));
  return static_cast<uint64_t>(st.st_size);
}

// A bare name such as "a.zip" has an empty parent path, which cannot be opened to be synced, so it
// becomes ".".
fs::path folder_above(const fs::path& path) {
  fs::path above = path.parent_path();
  return above.empty() ? fs::path(".") : above;
}

// The sizes of a local header: its 32-bit fields, or the ZIP64 record's
// when either says 0xFFFFFFFF; none when that record is missing.
std::optional<std::pair<uint64_t, uint64_t>> header_sizes(const uint8_t* head, std::string_view extra) {
  const uint32_t compressed = le32(head + 18);
  const uint32_t size = le32(head + 22);
  // One marked field is enough to turn to the ZIP64 record, and both sizes are then taken from it.
  // The pair is compressed size first, size second.
  if (compressed != 0xFFFFFFFF && size != 0xFFFFFFFF) return std::pair<uint64_t, uint64_t>{compressed, size};
  const auto* p = reinterpret_cast<const uint8_t*>(extra.data());
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    const uint16_t tag = le16(p + at);
    const uint16_t len = le16(p + at + 2);
    // A record that claims to run past the extra field ends the search, so the 64-bit reads below
    // stay inside the buffer.
    if (at + 4 + len > extra.size()) break;
    // The record stores the size first, at 4, and the compressed size after it, at 12, so the pair
    // is returned in the opposite order to the one on disk. A length of at least 16 means both are
    // present.
    if (tag == ZIP64_TAG && len >= 16) return std::pair<uint64_t, uint64_t>{le64(p + at + 12), le64(p + at + 4)};
    at += 4 + len;
  }
  return std::nullopt;
}

// The names of entries past the committed length whose files are gone from
// the folder; the walk ends where the headers stop making sense.
std::vector<std::string> names_past_journal(int fd, const fs::path& source, uint64_t start, uint64_t length) {
  std::vector<std::string> missing;
  uint64_t at = start;
  // The first test protects the second: the numbers are unsigned, so with length 100 and at 120
  // the subtraction would wrap to a huge value and the walk would go on past the end.
  while (at <= length && length - at >= LOCAL_HEADER_LEN) {
    uint8_t head[LOCAL_HEADER_LEN];
    auto got = read_at(fd, head, sizeof head, at);
    if (!got || *got != sizeof head || le32(head) != LOCAL_SIGNATURE) break;
    const uint16_t name_len = le16(head + 26);
    const uint16_t extra_len = le16(head + 28);
    // Name and extra field are read in one go; two 16-bit lengths limit this to 131,070 bytes
    // however odd the header is.
    std::string tail(size_t{name_len} + extra_len, '\0');
    auto tail_got = read_at(fd, reinterpret_cast<uint8_t*>(tail.data()), tail.size(), at + LOCAL_HEADER_LEN);
    if (!tail_got || *tail_got != tail.size()) break;
    const std::string name = tail.substr(0, name_len);
    if (!text::is_valid_utf8(name)) break;
    const auto sizes = header_sizes(head, std::string_view(tail).substr(name_len));
    if (!sizes) break;
    const uint64_t header_end = at + LOCAL_HEADER_LEN + name_len + extra_len;
    // The size comes from bytes nobody has vouched for. Without this test a huge one could wrap
    // the sum and send the walk back to an earlier offset.
    if (sizes->first > UINT64_MAX - header_end) break;
    // The next header is expected right after the data: a header at 1000 with a 5-byte name, 20
    // bytes of extra field and 300 compressed bytes leads to 1355. An entry whose data was cut
    // short has already had its name checked by the time the loop ends.
    const uint64_t next = header_end + sizes->first;
    if (!name.ends_with('/')) {
      // lstat looks at the name itself, so a link whose target is gone still counts as present in
      // the folder.
      struct stat st {};
      if (::lstat((source / name).c_str(), &st) != 0) {
        // Only a name that does not exist is reported. A file that is there can be packed again,
        // so cutting its entry loses nothing.
        if (errno == ENOENT) missing.push_back(name);
      } else if (S_ISREG(st.st_mode) && st.st_size != 0 && sizes->first == 0 && sizes->second == 0) {
        // Both sizes are zero although the file has content, so the header does not tell where the
        // data ends and no later header can be found from it.
        break;
      }
    }
    at = next;
  }
  return missing;
}

// The arguments are positional and some repeat: partial, first name, others, committed length,
// source, partial, first name, partial. The advice about an empty file relies on
// names_past_journal, which does not count a name that exists as missing.
constexpr std::string_view PAST_JOURNAL =
    "{} holds '{}'{} past the {} bytes its journal records, and that is not in {} any more. A pack removes a file "
    "only once the journal names it, so the journal is older than the archive: the drive did not keep what was "
    "written to it in order, or the journal was put back from a copy. Cutting the archive back to the journal would "
    "cut that file away, so nothing was cut and nothing was removed. Keep {} as it is: it may be the only copy. A "
    "tool that reads a ZIP without its index, such as `zip -FF`, can read the files out of a copy of it. If you "
    "removed '{}' from the folder yourself, copy {} somewhere else first; then an empty file put at its path lets the "
    "same command cut it away";
constexpr std::string_view PAST_JOURNAL_NO_FOLDER =
    "{} holds '{}'{} past the {} bytes its journal records, and {}, the folder those files would be in, is not "
    "there, so it cannot tell whether they are still in the folder. Nothing was cut and nothing was removed. If the "
    "folder was moved, name where it is now: `kestrune pack --finish {} --into <folder>` makes the archive a normal "
    "ZIP of what was packed and removes nothing";

// Lists entries first and folders after them, the order in which write_index lays them down.
// Folder names are passed as the journal has them, without the slash that write_index adds.
std::vector<ExpectedItem> expected_items(const journal::Journal& j) {
  std::vector<ExpectedItem> items;
  items.reserve(j.entries.size() + j.folders.size());
  for (const journal::Entry& e : j.entries)
    items.push_back({e.name, e.link ? ExpectedKind::Link : ExpectedKind::File, {}});
  for (const journal::Folder& f : j.folders) items.push_back({f.name, ExpectedKind::Folder, {}});
  return items;
}

// A time the journal does not have stays absent and does not turn into second 0, which would be a
// real date.
std::optional<archive::Time> entry_time(const std::optional<int64_t>& seconds) {
  if (!seconds) return std::nullopt;
  return archive::Time{*seconds, 0};
}

}  // namespace

// The lock belongs to the open file and not to its name. It therefore survives a rename, but it
// also says nothing about a new file created at the same path; names_open_file answers that
// question.
Result<void> lock_archive(int fd, const fs::path& path) {
  int r;
  r = platform::retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
  if (r == 0) return {};
  if (errno == EWOULDBLOCK) return fail("another Kestrune run is packing into {}", to_string(path));
  return fail(Error::last_os_error().context("locking {}", to_string(path)));
}

Result<bool> names_open_file(int fd, const fs::path& path) {
  struct stat open_st {};
  struct stat path_st {};
  if (::fstat(fd, &open_st) != 0) return fail(Error::last_os_error().context("reading {}", to_string(path)));
  if (::lstat(path.c_str(), &path_st) != 0) {
    if (errno == ENOENT) return false;
    return fail(Error::last_os_error().context("reading {}", to_string(path)));
  }
  // Inode numbers are unique only within one file system, so the device must match too. A link at
  // the path has an inode of its own and compares as different.
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

Result<void> cut_to_length(int fd, const fs::path& path, uint64_t length) {
  TRY(truncate_file(fd, length));
  struct stat st {};
  // The cut has already succeeded here, and giving back blocks is only a saving of space, so a
  // failed stat is no error.
  if (::stat(path.c_str(), &st) != 0) return {};
  const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  // Fewer blocks than the length means a sparse or compressed file, and testing that first keeps
  // the unsigned subtraction from wrapping. With length 1,000 and 2,097,152 bytes allocated, the
  // excess of 2,096,152 is large enough to go on.
  if (allocated < length || allocated - length < SPARE_SLACK) return {};
  // Growing the file past its blocks and cutting it again makes the file
  // system give back what was allocated beyond the end.
  TRY(truncate_file(fd, length + (allocated - length)));
  return truncate_file(fd, length);
}

// Nothing is read from the archive: begin_entry fills in what follows from name, time and mode,
// and the recorded checksum, sizes, method and ZIP64 flag are then set over it. The order of the
// journal is kept.
std::vector<writer::CentralEntry> entries_for_writer(const std::vector<journal::Entry>& entries) {
  std::vector<writer::CentralEntry> out;
  out.reserve(entries.size());
  for (const journal::Entry& e : entries) {
    writer::EntryInfo info{entry_time(e.mtime), e.name, e.mode};
    // ZIP keeps the Unix mode in the upper half of the external attributes: a regular file with
    // mode 0100644, which is 0x81A4, gives 0x81A40000.
    writer::CentralEntry c = writer::begin_entry(info, e.offset, e.mode << 16);
    c.crc = e.crc;
    c.compressed = e.compressed;
    c.size = e.size;
    c.method = e.method;
    c.zip64 = e.zip64;
    out.push_back(std::move(c));
  }
  return out;
}

// Fails when at least one name is found and changes nothing itself, so it has to run before
// whatever cuts or removes the archive. Three names give the first one "and 2 other files".
Result<void> find_files_past_journal(int fd, const PackPaths& paths, const journal::Journal& j, uint64_t length) {
  const std::vector<std::string> names = names_past_journal(fd, paths.source, j.committed_len, length);
  if (names.empty()) return {};
  std::string others;
  if (names.size() == 2) others = " and 1 other file";
  if (names.size() > 2) others = text::format(" and {} other files", names.size() - 1);
  const std::string first = display_text::escape_controls(names.front());
  // When the source folder itself is gone, every name in it looks missing. That proves nothing
  // about the files, so the refusal then asks where the folder is now.
  struct stat st {};
  if (::lstat(paths.source.c_str(), &st) == 0)
    return fail(PAST_JOURNAL, to_string(paths.partial), first, others, j.committed_len, to_string(paths.source),
                to_string(paths.partial), first, to_string(paths.partial));
  return fail(PAST_JOURNAL_NO_FOLDER, to_string(paths.partial), first, others, j.committed_len, to_string(paths.source),
              to_string(paths.archive));
}

// The caller read its journal before it held the lock, and another run may have committed and let
// go in between. Comparing again under the lock catches that; a journal that has disappeared
// counts as changed too.
Result<void> check_journal_unchanged(const PackPaths& paths, const journal::Journal& j) {
  auto loaded = TRY(journal::check_version(paths));
  const bool same = loaded && loaded->journal.committed_len == j.committed_len &&
                    loaded->journal.entries.size() == j.entries.size() && loaded->journal.done == j.done &&
                    loaded->journal.restoring == j.restoring && loaded->journal.extracted == j.extracted;
  if (same) return {};
  return fail(
      "{} changed while this command read it: another Kestrune command is using this pack. Run the command "
      "again. Nothing was modified",
      to_string(paths.journal));
}

Result<platform::Fd> check_archive_against_journal(const PackPaths& paths, const journal::Journal& j) {
  auto opened = platform::open_regular_rw(paths.partial);
  if (!opened) {
    if (io_kind(opened.error()) != IoKind::NotFound)
      return fail(std::move(opened.error()).context("opening {}", to_string(paths.partial)));
    // With no entries committed, a missing archive has lost nothing and can be made afresh. With
    // entries, a new empty file would stand in for the copies of files already removed.
    if (!j.entries.empty())
      return fail(
          "{} is missing: it holds the {} files this pack already removed from {}. Put it back and run the command "
          "again. Nothing was modified",
          to_string(paths.partial), j.entries.size(), to_string(j.source));
    // O_EXCL makes this fail if something appeared at the path since the failed open, so a file
    // made by another run is not taken over.
    const int fd = ::open(paths.partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::last_os_error().context("creating {}", to_string(paths.partial)));
    opened = platform::Fd(fd);
    // Syncing the folder makes the new name itself durable; syncing the file alone need not do
    // that.
    TRY(platform::sync_dir(folder_above(paths.archive)));
  }
  platform::Fd file = std::move(*opened);
  // The order from here on matters: lock, then confirm the journal, then measure, then look past
  // the committed length, and cut last. Earlier results would be worthless if another run could
  // still write.
  TRY(lock_archive(file.get(), paths.partial));
  TRY(check_journal_unchanged(paths, j));
  const uint64_t length = TRY(length_of(file.get(), paths.partial));
  // Cutting to a length beyond the end would grow the file with zeros and make missing data look
  // committed.
  if (length < j.committed_len)
    return fail(
        "{} is {} bytes, shorter than the {} its journal says were committed, so it is not the archive this pack "
        "wrote. Nothing was removed",
        to_string(paths.partial), length, j.committed_len);
  TRY(find_files_past_journal(file.get(), paths, j, length));
  TRYC(cut_to_length(file.get(), paths.partial, j.committed_len), "cutting {} back", to_string(paths.partial));
  return file;
}

// Assumes the entries' data is already in the archive; only the journal is written here.
// `first_entry` and `first_kept` are the counts that earlier commits covered, so equal counts
// append nothing.
Result<void> commit_batch(PackRun& run, size_t first_entry, size_t first_kept) {
  journal::Journal& j = run.journal;
  // The valid length is taken out before anything is written and put back only on success. After a
  // failed append it stays unknown, so the next commit saves the whole journal and does not build
  // on a doubtful tail.
  const std::optional<uint64_t> valid = std::exchange(j.journal_len, std::nullopt);
  if (!valid) {
    TRY(journal::save(j, run.paths.journal));
    run.unsaved = false;
    return {};
  }

  std::string records;
  for (size_t i = first_entry; i < j.entries.size(); ++i) {
    // Each record carries the committed length as of its own entry, which is where the next one
    // begins. Entries at 0 and 500 with a committed length of 900 give ends of 500 and 900.
    const uint64_t end = i + 1 < j.entries.size() ? j.entries[i + 1].offset : j.committed_len;
    TRY(journal::write_record(records, journal::Record{journal::Commit{end, j.entries[i]}}));
  }
  for (size_t i = first_kept; i < j.kept.size(); ++i) TRY(journal::write_record(records, journal::Record{j.kept[i]}));

  auto append = [&]() -> Result<void> {
    platform::Fd fd = TRY(platform::open_regular_rw(run.paths.journal));
    // Drops whatever lies past the valid length, so the new records directly follow the last good
    // one.
    TRY(truncate_file(fd.get(), *valid));
    // A newly opened file is positioned at 0, and truncating does not move it; without the seek
    // the records would overwrite the start of the journal.
    if (::lseek(fd.get(), static_cast<off_t>(*valid), SEEK_SET) < 0) return fail(Error::last_os_error());
    TRY(platform::write_all(fd.get(), records));
    return sync_file(fd.get());
  };
  TRYC(append(), "saving {}", to_string(run.paths.journal));
  j.journal_len = *valid + records.size();
  return {};
}

Result<void> write_index(PackRun& run, std::string_view label) {
  best_effort(label);  // names the caller's stage; nothing written depends on it
  writer::PackWriter& w = run.writer;
  const uint64_t start = w.next_offset();
  TRY(w.flush());
  TRY(w.seek(start));
  for (const journal::Folder& f : run.journal.folders) {
    const writer::EntryInfo info{entry_time(f.mtime), f.name + "/", f.mode};
    TRYC(writer::add_bytes(w, info, {}, writer::FOLDER_ATTRIBUTE), "writing the archive's folder entries");
  }
  TRYC(w.flush(), "writing the archive's index");
  TRYC(w.seek(w.next_offset()), "writing the archive's index");
  const uint64_t length = TRYC(writer::finish(w), "writing the archive's index");
  TRYC(w.flush(), "writing the archive's index");
  // Bytes left beyond the new end would follow the index, and readers look for a ZIP's index from
  // the end of the file.
  TRYC(truncate_file(w.fd(), length), "writing the archive's index");
  TRYC(sync_file(w.fd()), "flushing the archive to disk");
  // The index is read back before the journal says done, because a done journal makes finish skip
  // this stage and go straight to the rename.
  TRY(read_back_index(w.fd(), run.paths.partial, expected_items(run.journal)));
  run.journal.done = true;
  run.journal.final_len = length;
  if (auto saved = journal::save(run.journal, run.paths.journal); !saved) {
    // The save failed, so memory goes back to "not done" to avoid claiming a state that was not
    // confirmed on disk, and keep_batch tells the run not to cut the archive back.
    run.journal.done = false;
    run.journal.final_len.reset();
    run.keep_batch = true;
    return fail(std::move(saved.error()));
  }
  run.unsaved = false;
  return {};
}

Result<journal::Journal> complete_archive(const PackPaths& paths, journal::Journal j,
                                          const std::set<std::string>& left_out, uint64_t keep_free,
                                          const std::atomic<bool>& stop, std::string_view label) {
  platform::Fd file = TRY(check_archive_against_journal(paths, j));
  // Entries are dropped only after the check above, which compares the entry count with the
  // journal on disk. The committed length does not change, so their bytes stay in the file as a
  // gap that the index does not mention.
  std::erase_if(j.entries, [&](const journal::Entry& e) { return left_out.contains(e.name); });
  auto opened = writer::open(std::move(file), j.committed_len, entries_for_writer(j.entries), j.zip64);
  if (!opened) return fail(std::move(opened.error()).context("opening {}", to_string(paths.partial)));
  // Must be built before the next line moves the journal into the run.
  const Method method{j.method != "store", static_cast<int>(j.level)};
  PackRun run{std::move(j), std::move(*opened), {}, method, paths, &stop, keep_free, 0, false, false};
  TRY(write_index(run, label));
  return std::move(run.journal);
}

// Goes on after a failure so that the caller can report how many entries are affected. It decodes
// every entry, so its cost grows with the whole archive; an empty result means all of them
// matched.
std::vector<DamagedEntry> find_damaged_entries(int fd, const journal::Journal& j) {
  std::vector<DamagedEntry> damaged;
  for (const journal::Entry& e : j.entries)
    if (auto checked = check_entry_data(fd, e); !checked) damaged.push_back({e.name, display(checked.error())});
  return damaged;
}

// `damaged` must not be empty, since its first element is named. `ending` is placed in the middle
// of the text with a full stop after it, so it is passed without one.
Error damaged_refusal(const PackPaths& paths, const std::vector<DamagedEntry>& damaged, std::string_view ending) {
  std::string others;
  if (damaged.size() == 2) others = " and 1 other file";
  if (damaged.size() > 2) others = text::format(" and {} other files", damaged.size() - 1);
  const std::string first = display_text::escape_controls(damaged.front().name);
  return Error::wrap(
      Damaged{},
      Error(text::format(
          "'{}'{} no longer {} back from {}, though {} when packed: {}. The drive changed what was written, and "
          "that copy may be the only one. {}. Every other file can still be got back: `kestrune pack --restore {}` "
          "puts them back into {}, and saves what can be read of '{}' at its path with \".damaged\" added",
          first, others, damaged.size() == 1 ? "reads" : "read", to_string(paths.partial),
          damaged.size() == 1 ? "it did" : "they did", display_text::escape_controls(damaged.front().why), ending,
          to_string(paths.archive), to_string(paths.source), first)));
}

Result<void> refuse_damaged(int fd, const PackPaths& paths, const journal::Journal& j) {
  const std::vector<DamagedEntry> damaged = find_damaged_entries(fd, j);
  if (damaged.empty()) return {};
  return fail(damaged_refusal(paths, damaged, "The pack did not go on, and nothing more was removed"));
}

// Can be run again after a stop at any point: a partial file of the right length is renamed, and
// if it is gone, an archive of that length is taken as the result of an earlier rename. Only type
// and length are compared here, not content.
Result<void> give_archive_name(const PackPaths& paths, uint64_t final_length) {
  struct stat st {};
  if (::lstat(paths.partial.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != final_length)
      return fail("{} is not the {} bytes this pack finished, so it was left alone. Nothing was modified",
                  to_string(paths.partial), final_length);
    // The existence test and the rename are one step, so a file that appears at the last moment is
    // reported and not replaced.
    if (auto renamed = platform::rename_noreplace(paths.partial, paths.archive); !renamed) {
      if (io_kind(renamed.error()) == IoKind::AlreadyExists)
        return fail(
            "{} appeared while the folder was packed, and pack never overwrites a file. The finished archive is {}; "
            "move the other file away and run the same command again to give the archive its name",
            to_string(paths.archive), to_string(paths.partial));
      return fail(
          std::move(renamed.error()).context("renaming {} to {}", to_string(paths.partial), to_string(paths.archive)));
    }
    return platform::sync_dir(folder_above(paths.archive));
  }
  // errno still belongs to the lstat at the top, so no other call may be put between that and this
  // line.
  if (errno != ENOENT) return fail(Error::last_os_error().context("reading {}", to_string(paths.partial)));
  if (::lstat(paths.archive.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) == final_length)
    return {};
  return fail(
      "the finished archive is missing: neither {} nor {} is the {} bytes this pack wrote. Put it back and run the "
      "command again. Nothing was modified",
      to_string(paths.partial), to_string(paths.archive), final_length);
}

// The partial archive goes first and the journal last. After a stop in between, the next run finds
// the journal, accepts that the archive is missing and removes the rest.
Result<void> discard(const PackPaths& paths, const journal::Journal& j) {
  auto opened = platform::open_regular_rw(paths.partial);
  if (opened) {
    TRY(lock_archive(opened->get(), paths.partial));
    const uint64_t length = TRY(length_of(opened->get(), paths.partial));
    // Even with nothing committed, the file may hold an entry whose source is gone; the walk then
    // starts at the journal's committed length and can refuse the removal.
    TRY(find_files_past_journal(opened->get(), paths, j, length));
    if (::unlink(paths.partial.c_str()) != 0 && errno != ENOENT)
      return fail(Error::last_os_error().context("removing {}", to_string(paths.partial)));
  } else if (io_kind(opened.error()) != IoKind::NotFound) {
    return fail(std::move(opened.error()).context("opening {}", to_string(paths.partial)));
  }
  return discard_journal(paths);
}

Result<void> discard_journal(const PackPaths& paths) {
  // A journal already gone is no failure, so repeating the call still clears the record.
  if (::unlink(paths.journal.c_str()) != 0 && errno != ENOENT)
    return fail(Error::last_os_error().context("removing {}", to_string(paths.journal)));
  state::remove_pack_record(paths.archive);
  return {};
}

Result<std::pair<PackPaths, journal::Loaded>> journal_of(const fs::path& archive, std::string_view nothing_to) {
  PackPaths paths = TRY(resolve_archive_path(archive));
  auto loaded = TRY(journal::check_version(paths));
  if (!loaded) {
    std::string text =
        text::format("{} is not being packed with --remove-sources (there is no {}), so there is nothing to {}",
                     to_string(paths.archive), to_string(paths.journal), nothing_to);
    struct stat st {};
    // Without a journal, a partial archive with content may still hold files worth getting out, so
    // advice is added. An empty one holds nothing and gets only the plain refusal.
    if (::lstat(paths.partial.c_str(), &st) == 0 && st.st_size > 0) text += lost_journal_advice(paths);
    return fail(Error(std::move(text)));
  }
  return std::pair{std::move(paths), std::move(*loaded)};
}

std::optional<journal::Journal> journal_beside(const PackPaths& paths) {
  auto loaded = journal::check_version(paths);
  // The outer test is for a journal that could not be read, the inner one for a journal that is
  // not there.
  if (!loaded || !*loaded) return std::nullopt;
  return std::move((*loaded)->journal);
}

namespace {

// Removes the journal's temporary file when it is the pack's own: empty, or
// a pack journal as its save writes it. Anything else there may be a user's
// file: it stays, and the text says so.
Result<std::optional<std::string>> remove_own_temporary(const fs::path& temporary) {
  if (TRY(platform::remove_own_temporary(temporary, journal::reads_as_journal))) return std::optional<std::string>();
  return std::optional<std::string>(text::format(
      "{} was left as it is: it is not a journal of this pack, so it may be a file of your own. Delete it yourself "
      "if you no longer need it",
      to_string(temporary)));
}

}  // namespace

Result<std::optional<UnsavedStart>> discard_unsaved_start(const PackPaths& paths, const std::optional<fs::path>& into) {
  if (TRY(path_exists(paths.journal))) return std::nullopt;
  auto opened = platform::open_regular_rw(paths.partial);
  if (!opened) {
    if (io_kind(opened.error()) == IoKind::NotFound) return std::nullopt;
    return fail(std::move(opened.error()).context("opening {}", to_string(paths.partial)));
  }
  // Under the lock no start is under way: one that saved its journal since
  // is a pack in progress.
  TRY(lock_archive(opened->get(), paths.partial));
  // A file removed and made again since it was opened is another start's.
  if (!TRY(names_open_file(opened->get(), paths.partial))) return std::nullopt;
  // The journal is looked for a second time because the first look was made without the lock. Any
  // content in the archive also means that this is not a start that saved nothing.
  if (TRY(length_of(opened->get(), paths.partial)) != 0 || TRY(path_exists(paths.journal))) return std::nullopt;
  std::optional<std::string> kept = TRY(remove_own_temporary(platform::atomic_save_temporary(paths.journal)));
  // Unlinked while the lock is still held. A run that opened the file earlier and gets the lock
  // afterwards can find out through names_open_file that it holds a removed file.
  if (::unlink(paths.partial.c_str()) != 0 && errno != ENOENT)
    return fail(Error::last_os_error().context("removing {}", to_string(paths.partial)));
  opened->reset();
  fs::path folder = folder_above(paths.archive);
  // The record has to be read before it is removed below, as it is the best source for the folder;
  // `into` is used only when there is no record.
  if (const auto record = state::read_pack_record(paths.archive)) folder = record->source;
  else if (into) folder = resolve_loosely(*into).value_or(*into);
  state::remove_pack_record(paths.archive);
  TRY(platform::sync_dir(folder_above(paths.archive)));
  return std::optional<UnsavedStart>(UnsavedStart{std::move(folder), std::move(kept)});
}

Result<FinishOutcome> finish(const fs::path& archive, const std::optional<fs::path>& into,
                             const std::atomic<bool>& stop) {
  {
    // This comes before journal_of, which refuses when there is no journal. A start that saved
    // nothing would otherwise be an error, where here it is a successful finish with sizes of 0.
    const PackPaths given = TRY(resolve_archive_path(archive));
    if (auto start = TRY(discard_unsaved_start(given, into)))
      return FinishOutcome{given.archive, std::move(start->folder), 0, 0, std::move(start->warning)};
  }
  auto [paths, loaded] = TRY(journal_of(archive, "finish"));
  journal::Journal j = std::move(loaded.journal);
  if (j.restoring)
    return fail(
        "a restore of this pack was started, which puts the files back. Run `kestrune pack --restore {}` again to "
        "complete it. Nothing was modified",
        to_string(paths.archive));
  if (into) {
    const auto folder = resolve_loosely(*into);
    struct stat st {};
    if (!folder || ::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail("{} is not a folder. Nothing was modified", to_string(*into));
    // The later steps take the folder from the paths and not from the journal, so a moved folder
    // is used both for returning files to their names and for the search past the committed
    // length.
    paths.source = *folder;
  } else {
    paths.source = j.source;
  }
  // A journal that is done goes on even with no entries, because its archive was completed and may
  // only lack its name.
  if (j.entries.empty() && !j.done) {
    TRY(discard(paths, j));
    return FinishOutcome{paths.archive, paths.source, 0, 0};
  }
  // A stop while a file was removed left it under a name of the pack's own:
  // the finish removes nothing, so it gets its name back.
  for (size_t i = 0; i < j.entries.size(); ++i) return_taken(paths.source, j.entries[i].name, i);
  // Damaged data does not stop the finish: the index still tells every
  // reader what each entry should be, so the rest stays easy to get out.
  std::vector<DamagedEntry> damaged;
  // The partial name is tried first and the final one after it, for a run that stopped between the
  // rename and the removal of the journal. Only the first that opens is checked.
  for (const fs::path& p : {paths.partial, paths.archive}) {
    platform::Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    damaged = find_damaged_entries(fd.get(), j);
    break;
  }
  // A done journal skips this, so the index is not written twice. The empty set leaves no entry
  // out.
  if (!j.done) j = TRY(complete_archive(paths, std::move(j), {}, 0, stop, "pack-finish"));
  const uint64_t length = TRY(final_length(j));
  TRY(give_archive_name(paths, length));
  // Removed only once the archive has its name: until then the journal is what lets the same
  // command pick up the work.
  TRY(discard_journal(paths));
  // Reported last, when the ZIP is complete and the journal gone. The call fails although the
  // archive was made, and a repeat would find no journal to finish.
  if (!damaged.empty()) {
    const std::string first = display_text::escape_controls(damaged.front().name);
    const std::string others = damaged.size() == 1   ? std::string()
                               : damaged.size() == 2 ? std::string(" and 1 other file")
                                                     : text::format(" and {} other files", damaged.size() - 1);
    return fail(Error::wrap(
        Damaged{},
        Error(text::format(
            "{} was finished as a normal ZIP of what was packed, and nothing more was removed, but '{}'{} in it no "
            "longer {} back as when packed: {}. Every other file in it is whole: `kestrune extract {} "
            "--skip-damaged` gets them out and saves what can be read of '{}' as '{}.damaged'",
            to_string(paths.archive), first, others, damaged.size() == 1 ? "reads" : "read",
            display_text::escape_controls(damaged.front().why), to_string(paths.archive), first, first))));
  }
  return FinishOutcome{paths.archive, paths.source, length, j.entries.size()};
}

}  // namespace kestrune::pack
