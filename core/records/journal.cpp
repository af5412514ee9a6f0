// The journal's files and lifecycle: paths, beginning, saving, checking an
// existing journal and reopening the archive it describes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>

#include "core/archive/io/volumes.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal.hpp"
#include "core/records/journal_held.hpp"
#include "core/records/state.hpp"

namespace kestrune::inline records::journal {

namespace {

uint32_t crc_of(std::span<const uint8_t> bytes) {
  uLong c = ::crc32(0L, Z_NULL, 0);
  c = ::crc32_z(c, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  return static_cast<uint32_t>(c);
}
uint32_t crc_of(std::string_view bytes) {
  return crc_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) { return fs::path(p.native() + std::string(suffix)); }

fs::path folder_of(const fs::path& p) {
  std::optional<std::string> up = platform::parent_of(p.native());
  return up && !up->empty() ? fs::path(*up) : fs::path(".");
}

// The version probe: a record whose one member is `version`; every other
// member is skipped.
constexpr json::FieldSpec VERSIONED_FIELDS[] = {{"version", json::Presence::Required}};
constexpr json::RecordShape VERSIONED_SHAPE{"struct Versioned", VERSIONED_FIELDS};

json::Decoded<uint32_t> read_version(std::string_view bytes) {
  return json::decode_record(bytes, [](json::Reader& r) -> json::Decoded<uint32_t> {
    uint32_t v = 0;
    TRY(r.record(VERSIONED_SHAPE, [&](size_t) -> json::Decoded<void> {
      v = TRY(r.u32());
      return {};
    }));
    return v;
  });
}

// A temporary file that a journal's save left (its rename never came): a
// record of ours, with its version.
bool journal_record(std::string_view bytes) { return read_version(bytes).has_value(); }
// The folders file's: its list, as `folders::encode` writes it.
bool folders_record(std::string_view bytes) { return bytes.starts_with("[{\"path\":") && bytes.ends_with(']'); }

bool is_seven_z_point(const Journal& j) {
  return j.resume && j.resume->stream && j.resume->stream->kind == stream::StreamKind::SevenZ;
}

bool selected_format(uint32_t v) { return v == 12 || v == 13; }

std::optional<uint64_t> sum_of_parts(const Journal& j) {
  uint64_t sum = 0;
  for (const auto& [path, len] : j.parts) {
    if (len > UINT64_MAX - sum) return std::nullopt;
    sum += len;
  }
  return sum;
}

// The journal's own files, as the "does not belong" refusal lists them.
std::string own_files(const Journal& j, const Paths& p) {
  if (j.folders) return text::format("{}, {} and {}", p.journal, p.tail, p.folders);
  return text::format("{} and {}", p.journal, p.tail);
}

bool same_parent(const fs::path& a, const fs::path& b) { return folder_of(a).compare(folder_of(b)) == 0; }

bool is_missing(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

// The folder that held the archive, its side files and often its destination
// was moved or mounted elsewhere: the recorded volumes are gone, this
// computer's run record vouches for the journal, and the resume compares the
// archive's listing marks and content samples before it changes anything. The
// destination moves with the archive when it lay in the same folder. The run
// record is copied under the new name, which every later check looks up.
bool moved_here(Journal& j, const Paths& p, const std::vector<fs::path>& names) {
  if (!j.listing || j.only || j.parts.empty() || !is_archive_journal(p)) return false;
  for (const auto& [path, len] : j.parts)
    if (!is_missing(path)) return false;
  auto record = state::read_output_record(j.parts.front().first);
  if (!record || !state::same_location(record->second.output, j.output)) return false;
  const fs::path old_folder = folder_of(j.parts.front().first);
  const fs::path new_folder = folder_of(names.front());
  const fs::path rel = j.output.lexically_relative(old_folder);
  if (!rel.empty() && *rel.begin() != ".." && is_missing(j.output)) {
    const fs::path output = new_folder / rel;
    struct stat st;
    if (::lstat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) j.output = output;
  }
  const state::Record& r = record->second;
  return state::save_output_record(p.archive, j.output, std::nullopt, r.rar_bindings, r.kept_rar_samples, r.samples,
                                   r.kept, state::asked_of(r))
      .has_value();
}

}  // namespace

// ============================================================ paths and files

Paths paths_for_archive(const fs::path& archive) {
  Paths p;
  p.archive = archive;
  p.journal = with_suffix(archive, ".kestrune");
  p.tail = with_suffix(archive, ".kestrune-tail");
  p.folders = with_suffix(archive, ".kestrune-folders");
  if (auto last = storage::split_zip_last_name(archive)) p.alternate = with_suffix(*last, ".kestrune");
  return p;
}

bool exists(const Paths& p) {
  struct stat st;
  return ::stat(p.journal.c_str(), &st) == 0;
}

Result<void> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(Error::last_os_error().context("removing {}", path));
}

bool holds_archive_end(const storage::ArchiveStorage& s, uint64_t from, std::string_view bytes, bool whole) {
  const uint64_t length = s.length();
  if (from > length || bytes.size() > length - from || (whole && bytes.size() != length - from)) return false;
  storage::StorageReader reader = storage::new_reader(s);
  reader.seek(from);
  const uint64_t faults = reader.stats()->read_faults.load();
  std::vector<uint8_t> buffer(std::min<size_t>(bytes.size(), 1 << 20));
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(buffer.size(), bytes.size() - at);
    if (!storage::read_exact(reader, std::span(buffer).first(n)) || reader.stats()->read_faults.load() != faults ||
        std::memcmp(buffer.data(), bytes.data() + at, n) != 0)
      return false;
    at += n;
  }
  return true;
}

namespace {

platform::OwnBytes saved_tail(const storage::ArchiveStorage& s, uint64_t from, bool whole) {
  return [&s, from, whole](std::string_view bytes) { return holds_archive_end(s, from, bytes, whole); };
}

// Bytes no save writes: only an empty file of that name is a save's.
bool none_known(std::string_view) { return false; }

}  // namespace

Result<void> remove_save_leftovers(const Paths& p, const storage::ArchiveStorage* s, uint64_t tail_start) {
  // Only what the saves write: anything else of those names may be a user's.
  TRY(platform::remove_own_temporary(platform::atomic_save_temporary(p.journal), journal_record));
  TRY(platform::remove_own_temporary(platform::atomic_save_temporary(p.folders), folders_record));
  if (p.alternate) TRY(platform::remove_own_temporary(platform::atomic_save_temporary(*p.alternate), journal_record));
  const fs::path tail_tmp = platform::atomic_save_temporary(p.tail);
  if (s) TRY(platform::remove_own_temporary(tail_tmp, saved_tail(*s, tail_start, false), MAX_TAIL));
  else TRY(platform::remove_own_temporary(tail_tmp, none_known));
  return {};
}

Result<bool> remove_folders_file(const Paths& p) { return platform::remove_own_temporary(p.folders, folders_record); }

Result<void> clear_side_files(const Paths& p, const storage::ArchiveStorage& s, uint64_t tail_start) {
  const uint64_t length = s.length();
  // A tail past the end is refused by the start itself.
  if (tail_start > length) return {};
  TRY(platform::clear_temporary(p.journal, journal_record));
  TRY(platform::clear_temporary(p.tail, saved_tail(s, tail_start, false), length - tail_start));
  TRY(platform::clear_own_file(p.tail, saved_tail(s, tail_start, true), length - tail_start));
  TRY(platform::clear_temporary(p.folders, folders_record));
  return platform::clear_own_file(p.folders, folders_record);
}

namespace {

// Whether a pointer journal is at `path`. A file there that cannot be read is
// an error, not a no: the pointer a run wrote must not be left behind by a
// run that then says it is complete.
Result<bool> holds_pointer_journal(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(Error::last_os_error().context("reading {}", path));
  }
  if (!S_ISREG(st.st_mode)) return false;
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return fail(std::move(bytes.error()).context("reading {}", path));
  auto v = read_version(*bytes);
  return v && *v == POINTER_FORMAT;
}

}  // namespace

bool is_pointer_journal(const fs::path& path) { return holds_pointer_journal(path).value_or(false); }

Result<void> remove_alternate(const Paths& p) {
  if (!p.alternate || !TRY(holds_pointer_journal(*p.alternate))) return {};
  return remove_if_present(*p.alternate);
}

Result<void> check_alternate(const Paths& p) {
  if (!p.alternate) return {};
  const fs::path& alt = *p.alternate;
  struct stat st;
  if (::lstat(alt.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::last_os_error().context("reading {}", alt));
  }
  if (TRY(holds_pointer_journal(alt))) return {};
  const fs::path last = alt.parent_path() / alt.stem();
  return fail(
      "{} already has an extraction in progress that opened it on its own, and {} is its journal. To resume that "
      "one, move the other parts of the split ZIP out of the folder and open {}; or delete {} if no extraction of "
      "it is in progress. Nothing was modified",
      last, alt, last, alt);
}

bool is_archive_journal(const Paths& p) {
  return platform::same_resolved_path(p.journal, paths_for_archive(p.archive).journal);
}

std::string first_part_name(const Journal& j) {
  return j.parts.empty() ? std::string() : platform::to_string(j.parts.front().first);
}

Result<std::string> pointer_journal_text(const fs::path& archive) {
  // Keys in ascending byte order: "split_zip" sorts before "version".
  std::string out;
  json::Object o(out);
  TRY(json::field_path(o, "split_zip", archive));
  json::field_u32(o, "version", POINTER_FORMAT);
  json::end_object(o);
  return out;
}

Result<void> discard(const Paths& p) {
  if (is_archive_journal(p)) state::remove_output_record(p.archive);
  TRY(remove_if_present(p.journal));
  // From here on the extraction counts as finished or given up.
  TRY(platform::sync_dir(folder_of(p.journal)));
  TRY(remove_if_present(p.tail));
  TRY(remove_folders_file(p));
  if (p.held) TRY(remove_if_present(*p.held));
  TRY(remove_save_leftovers(p));
  return remove_alternate(p);
}

Result<void> remove_finished(const Paths& p) {
  // Flushed one by one, so that a power cut never keeps a later removal and
  // loses an earlier one: the tail's absence marks that the removal has begun,
  // and the run record is what makes the journal trusted.
  auto remove_flushed = [](const fs::path& path) -> Result<void> {
    TRY(remove_if_present(path));
    return platform::sync_dir(folder_of(path));
  };
  TRY(remove_flushed(p.tail));
  TRY(remove_folders_file(p));
  TRY(platform::sync_dir(folder_of(p.folders)));
  if (p.held) TRY(remove_flushed(*p.held));
  if (p.alternate && TRY(holds_pointer_journal(*p.alternate))) TRY(remove_flushed(*p.alternate));
  TRY(remove_save_leftovers(p));
  return remove_flushed(p.journal);
}

void forget_finished(const Paths& p) {
  // A journal still there is an extraction still going on.
  if (is_archive_journal(p) && !exists(p)) state::remove_output_record(p.archive);
}

// ============================================================ beginning and saving

uint32_t min_format_version(const Journal& j) {
  if (j.names) return 14;
  if (j.only || j.folders || j.shared || j.skip_damaged) {
    if (j.shared) return 11;
    if (j.skip_damaged) return 10;
    if (j.only) return 9;
    return 8;
  }
  if (!j.case_folders.empty()) return 7;
  if (j.replace) return j.replace->keep.empty() && j.replace->both.empty() ? 5 : 6;
  return j.keep ? 4 : 3;
}

namespace {

bool rules_hold(const Journal& j, uint32_t f);

// Calls `take` with the archive's bytes from `from` to its end, a piece at a
// time.
Result<void> read_to_end(const Paths& p, const storage::ArchiveStorage& s, uint64_t from,
                         const std::function<Result<void>(std::span<const uint8_t>)>& take, std::span<uint8_t> buffer) {
  storage::StorageReader reader = storage::new_reader(s);
  reader.seek(from);
  const uint64_t faults = reader.stats()->read_faults.load();
  for (uint64_t left = s.length() - from; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    TRYC(storage::read_exact(reader, buffer.first(n)), "reading {}", p.archive);
    // Zeros in place of bytes that are gone would make a tail that never matches.
    if (reader.stats()->read_faults.load() != faults)
      return fail("{} ended before its recorded length while its end was being saved. Nothing was modified", p.archive);
    TRY(take(buffer.first(n)));
    left -= n;
  }
  return {};
}

// Saves the tail file; returns the CRC-32 of what it holds.
Result<uint32_t> save_tail(const Paths& p, const storage::ArchiveStorage& s, uint64_t from) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  storage::StorageReader reader = storage::new_reader(s);
  reader.seek(from);
  const uint64_t faults = reader.stats()->read_faults.load();
  uint64_t left = s.length() - from;
  TRY(platform::write_file_atomically(p.tail, [&](std::span<uint8_t> buffer) -> Result<size_t> {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    TRYC(storage::read_exact(reader, buffer.first(n)), "reading {}", p.archive);
    if (reader.stats()->read_faults.load() != faults)
      return fail("{} ended before its recorded length while its end was being saved. Nothing was modified", p.archive);
    crc = ::crc32_z(crc, buffer.data(), n);
    left -= n;
    return n;
  }));
  return static_cast<uint32_t>(crc);
}

// The CRC-32 of the archive's bytes from `from` to its end, read again.
Result<uint32_t> tail_crc_on_disk(const Paths& p, const storage::ArchiveStorage& s, uint64_t from) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(s.length() - from, 1 << 20)));
  TRY(read_to_end(
      p, s, from,
      [&](std::span<const uint8_t> bytes) -> Result<void> {
        crc = ::crc32_z(crc, bytes.data(), bytes.size());
        return {};
      },
      buffer));
  return static_cast<uint32_t>(crc);
}

}  // namespace

Result<Journal> begin(const Paths& p, const storage::ArchiveStorage& s, const StartOptions& o) {
  // The volumes as the storage holds them.
  const std::vector<std::pair<fs::path, uint64_t>> parts = storage::volume_paths(s);
  const uint64_t length = s.length();

  if (o.leave_archive && (o.keep || o.shared || parts.size() > 1)) return fail(Error(std::string(LEAVE_ONLY_WHOLE)));

  Journal j;
  j.format = o.kind;
  j.parts = parts;
  j.tail_start = o.tail_start;
  j.output = o.output;
  j.total_size = o.total_size;
  j.committed_len = length;
  j.keep = o.keep;
  j.replace = o.replace;
  j.case_folders = o.case_folders;
  j.case_beyond_ascii = o.case_beyond_ascii;
  if (!o.folders.empty()) j.folders = Saved{};  // filled once the file is written
  j.only = o.only;
  j.shared = o.shared;
  if (o.names && *o.names != archive::NameEncoding::Cp437) j.names = o.names;
  j.leave_archive = o.leave_archive;
  j.renamed = o.renamed;
  j.made = o.made;
  j.listing = o.listing;
  j.has_held = p.held.has_value();

  // The format number; volumes selected one by one begin only where the run record vouches for them.
  if (s.selected) {
    bool matched = false;
    if (o.keep) {
      auto rec = state::find_output_record(p.archive, o.output, parts);
      matched = rec && !rec->second.rar_bindings && rec->second.kept_rar_samples.size() == parts.size();
    } else if (s.bindings) {
      auto recorded = state::find_recorded_bindings(p.archive, o.output, parts);
      matched = recorded && *recorded == *s.bindings;
    }
    if (j.names) return fail(Error(std::string(SELECTED_NAMES_NOT_UTF8)));
    if (o.shared || (o.kind == archive::Kind::Rar && o.tail_start != length))
      return fail(Error(std::string(SELECTED_CANNOT_START)));
    if (!is_archive_journal(p) || !platform::same_resolved_path(p.archive, storage::first_volume(s)) || !matched)
      return fail(Error(std::string(SELECTED_CANNOT_START)));
    j.version = o.keep ? 12 : 13;
  } else {
    j.version = min_format_version(j);
  }

  // A journal that reading would refuse would strand the extraction after its first cut.
  if (!rules_hold(j, saved_format(j))) return fail(Error(std::string(CHOICES_CANNOT_START)));
  if (o.tail_start > length)
    return fail("the end of {} starts at {}, past its length of {} bytes", p.archive, o.tail_start, length);
  // Every path must be storable before any file is written.
  TRY(serialize(j));
  std::optional<std::string> folders_text;
  if (!o.folders.empty()) folders_text = TRY(folders::encode(o.folders));

  // A file at a side file's name that may be a user's stops the start
  // before anything is written.
  TRY(clear_side_files(p, s, o.tail_start));

  // The pointer journal beside the last part of a split ZIP.
  if (o.kind == archive::Kind::SplitZip && p.alternate) {
    TRY(check_alternate(p));
    std::string text = TRY(pointer_journal_text(p.archive));
    TRY(platform::write_file_atomically(*p.alternate, text, journal_record));
  }

  // The tail, read before anything is cut, a piece at a time: the central
  // directory of a ZIP of a million entries is tens of megabytes. Once the
  // archive is cut it is the only index left, so it is saved as two reads in
  // a row agree on it: one wrong read would keep a tail that no run can read.
  uint32_t tail_crc = TRY(save_tail(p, s, o.tail_start));
  for (int tries = 0;; ++tries) {
    const uint32_t again = TRY(tail_crc_on_disk(p, s, o.tail_start));
    if (again == tail_crc) break;
    if (tries == 2) return fail("{} gave other bytes each time its end was read. Nothing was modified", p.archive);
    tail_crc = TRY(save_tail(p, s, o.tail_start));
  }

  // The folders file.
  if (folders_text) {
    TRY(platform::write_file_atomically(p.folders, *folders_text, folders_record));
    j.folders = Saved{o.folders.size(), crc_of(*folders_text)};
  }

  // The journal last, once every file it names is saved.
  j.tail_crc = tail_crc;
  TRY(save(j, p));
  return j;
}

Result<void> save(const Journal& j, const Paths& p) {
  std::string bytes = TRY(file_text(j));
  return platform::write_file_atomically(p.journal, bytes, journal_record);
}

// ============================================================ checking

Error damaged_error(const fs::path& journal) { return Error(text::format("{} is damaged", journal)); }

Error unreadable_journal_error(const Error& err, const Paths& p, const std::optional<fs::path>& output) {
  // The files a run moved out of its way are the user's, and only the
  // journal told where they are.
  std::string aside;
  struct stat st;
  if (output && !output->empty()) {
    const fs::path holding = *output / HOLDING_FOLDER;
    if (::lstat(holding.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      aside = text::format(
          " The files that stood in the extraction's way are in {}: they are your own files, not the archive's. "
          "Keep them too.",
          holding);
  }
  if (::stat(p.tail.c_str(), &st) != 0)
    return Error(text::format(
        "{}, so the extraction of {} it records can be neither resumed nor restored. Keep it, and put back an "
        "undamaged copy of it if there is one.{} Nothing was modified",
        display(err), p.archive, aside));
  return Error(text::format(
      "{}, so the extraction of {} it records can be neither resumed nor restored. Part of the archive may be "
      "extracted already, and {} beside it holds the archive's index saved when the extraction began: what is "
      "left of the archive cannot be read without it. Keep both files, and put back an undamaged copy of {} if "
      "there is one to resume the extraction or restore the archive.{} Nothing was modified",
      display(err), p.archive, p.tail, p.journal, aside));
}

namespace {

// The parts in other folders than the first of a start with parts chosen one
// by one that stopped before its journal: its run record and side files are
// saved first, and every part it records is still as long as it was, so
// nothing of the archive was removed. None otherwise.
std::vector<fs::path> parts_of_stopped_start(const Paths& p) {
  auto record = state::read_output_record(p.archive);
  if (!record || !record->second.rar_parts) return {};
  std::vector<fs::path> elsewhere;
  for (const auto& [path, length] : *record->second.rar_parts) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != length) return {};
    if (!same_parent(path, p.archive)) elsewhere.push_back(path);
  }
  return elsewhere;
}

}  // namespace

Error lost_journal_error(const Error& err, const Paths& p) {
  if (const std::vector<fs::path> elsewhere = parts_of_stopped_start(p); !elsewhere.empty()) {
    std::string names;
    for (const fs::path& part : elsewhere) names += (names.empty() ? "" : ", ") + platform::to_string(part);
    return Error(text::format(
        "{}. {} beside it was saved by an extraction of {} with parts chosen one by one, which stopped before it "
        "removed anything from the archive: {} {} in {}. Run that extraction again with --parts and the same "
        "parts to extract it",
        display(err), p.tail, p.archive, names, elsewhere.size() == 1 ? "is" : "are",
        elsewhere.size() == 1 ? "another folder" : "other folders"));
  }
  return Error(text::format(
      "{}. But {} beside it holds the index of {} saved by an extraction in place, whose journal {} is missing: "
      "part of the archive may be extracted already, and what is left of it cannot be read without {}. Keep "
      "it, and put the journal back if it was moved, to resume the extraction or restore the archive",
      display(err), p.tail, p.archive, p.journal, p.tail));
}

Error does_not_belong_error(const fs::path& journal, const fs::path& archive, std::string_view files) {
  // Never advise deleting them: once part of an archive is extracted, its
  // tail is the only index of what is left.
  return Error(text::format(
      "{} does not belong to {}, so it was not used and nothing was modified. If the archive was moved during an "
      "extraction, move it back to resume. Keep {}: if they are the progress of an archive partly extracted, what "
      "is left of it cannot be read without them",
      journal, archive, files));
}

Error put_back_error(const Error& cause) {
  return Error(text::format("{}. Put it back, or run `kestrune restore` to give the archive back.", display(cause)));
}

bool is_plain_name_path(const fs::path& path) {
  const std::string& s = path.native();
  if (s.empty()) return false;
  std::vector<platform::PathPart> parts = platform::path_parts(s);
  if (parts.empty()) return false;
  for (const auto& part : parts)
    if (part.kind != platform::PathPart::Name) return false;
  return true;
}

bool has_unsafe_path(std::span<const fs::path> paths) {
  if (paths.empty()) return true;
  return std::any_of(paths.begin(), paths.end(), [](const fs::path& p) { return !is_plain_name_path(p); });
}

namespace {

// The rules that tie the file's format number to what it holds.
bool file_number_rules_hold(const Journal& j, uint32_t f) {
  const bool seven_z = is_seven_z_point(j);
  // A restart point inside a 7z block is written under 15, 16, or the
  // selected-volume formats 12 and 13, which a save never replaces.
  if (seven_z && (!(f == 15 || f == 16 || selected_format(f)) || j.format != archive::Kind::SevenZ)) return false;
  if (f == 15 && !seven_z) return false;
  if ((f == 16) != j.leave_archive) return false;
  if (j.emptied && (f != 16 || !j.done || seven_z)) return false;
  if ((f == 16 || j.emptied) && (j.keep || j.shared || j.parts.size() > 1)) return false;
  return true;
}

bool content_rules_hold(const Journal& j, uint32_t v) {
  auto in = [&](uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; };
  const bool has_lists = j.replace && (!j.replace->keep.empty() || !j.replace->both.empty());
  // Up to format 8 the number says whether a folders file was saved.
  if (in(2, 8) && j.folders.has_value() != (v == 8)) return false;
  // A shared destination (11) never keeps the archive; folders left to make need the folders file.
  if (v != 14 && j.shared != (v == 11)) return false;
  if (j.shared && j.keep) return false;
  if (j.folders_left && !j.folders) return false;
  // Some entries only (9) are extracted with the archive kept; selected volumes are kept under 12, cut under 13.
  if (v != 10 && !selected_format(v) && v != 14 && j.only.has_value() != (v == 9)) return false;
  if ((j.only || v == 9) && !j.keep) return false;
  if (v == 12 && !j.keep) return false;
  if (v == 13 && j.keep) return false;
  // Passing over damage (10) rules out a replace policy, and only it records damaged entries.
  if (v != 14 && j.skip_damaged != (v == 10)) return false;
  if (j.skip_damaged && j.replace) return false;
  if (!j.damaged.empty() && !j.skip_damaged) return false;
  // A names' encoding other than CP437 is recorded only under 14, for ZIP.
  if (j.names == archive::NameEncoding::Cp437) return false;
  if (j.names.has_value() != (v == 14)) return false;
  if (v == 14 && j.format != archive::Kind::Zip && j.format != archive::Kind::SplitZip) return false;
  // Damaged entries lie inside the output, each saved within its size.
  for (const DamagedEntry& e : j.damaged)
    if (!is_plain_name_path(e.path) || e.saved > e.size || e.reread_from > e.saved) return false;
  // The selected entries lie inside the output.
  if (j.only && has_unsafe_path(*j.only)) return false;
  // Folders checked for case (7) appear from 7 on; the mark of names beyond ASCII comes with them.
  if (v == 7 && j.case_folders.empty()) return false;
  if (in(2, 6) && !j.case_folders.empty()) return false;
  if (v != 7 && j.case_beyond_ascii && j.case_folders.empty()) return false;
  // Up to 6 the number also says whether there is a replace policy (5, with lists 6), up to 4 a kept archive (4).
  if (in(2, 6)) {
    if (j.replace.has_value() != (v == 5 || v == 6)) return false;
    if (j.replace && has_lists != (v == 6)) return false;
  }
  if (in(2, 4) && j.keep != (v == 4)) return false;
  // Every other recorded path lies inside the output.
  for (const fs::path& c : j.case_folders)
    if (!c.empty() && !is_plain_name_path(c)) return false;
  if (j.replace) {
    for (const fs::path& k : j.replace->keep)
      if (!is_plain_name_path(k)) return false;
    for (const fs::path& b : j.replace->both)
      if (!is_plain_name_path(b)) return false;
    for (const fs::path& r : j.replace->replacing)
      if (!is_plain_name_path(r)) return false;
  }
  return true;
}

// Both kinds of rules, for the number `f` a file holds (or will hold).
bool rules_hold(const Journal& j, uint32_t f) {
  if (!file_number_rules_hold(j, f)) return false;
  return content_rules_hold(j, f == 15 || f == 16 ? min_format_version(j) : f);
}

}  // namespace

Result<Checked> check_version(const Paths& p) {
  // The format number alone first, so that a journal of another version is refused before its members are read.
  std::string bytes = TRYC(platform::read_whole_file(p.journal), "reading {}", p.journal);
  auto version = read_version(bytes);
  if (!version)
    return fail(unreadable_journal_error(json::to_error(version.error()).context("{} is damaged", p.journal), p));
  const uint32_t number = *version;
  const uint32_t f = own_format(number);

  if (number == POINTER_FORMAT)
    return fail(
        "{} marks {} as the last part of a split ZIP being extracted from its .z01 part. Open the .z01 part to "
        "continue that extraction, or delete {} if no extraction of it is in progress. Nothing was modified",
        p.journal, p.archive, p.journal);
  if (f < 2 || f > 16)
    return fail("{} was written by {} Kestrune version (journal format {}); complete the extraction with that version",
                p.journal, f < 2 ? "an older" : "a newer", number);

  auto parsed = decode(bytes);
  if (!parsed)
    return fail(unreadable_journal_error(json::to_error(parsed.error()).context("{} is damaged", p.journal), p));
  Journal j = std::move(*parsed);
  j.has_held = p.held.has_value();
  // The whole file, as its save wrote it: no field is taken on trust, the
  // files a resume keeps or removes and the links it makes among them. Only
  // a journal numbered as one written before the member existed may lack it.
  const auto crc = stated_whole_crc(bytes);
  if (crc ? !whole_crc_holds(bytes, *crc) : needs_whole_crc(number))
    return fail(unreadable_journal_error(damaged_error(p.journal), p, j.output));

  // What it holds must agree with its format number.
  if (!rules_hold(j, f)) return fail(unreadable_journal_error(damaged_error(p.journal), p, j.output));

  // Formats 12 and 13 are chosen at the start and stay; any other number follows from what the journal holds.
  if (!selected_format(f)) j.version = min_format_version(j);

  TRY(check_consistency(j, p));
  TRY(check_saved_locations(j, p.archive));

  // The tail: its size is checked before a byte of it is read.
  struct stat st;
  if (::stat(p.tail.c_str(), &st) != 0) {
    // The removal of a finished extraction's files begins with its tail.
    if (errno == ENOENT && j.done) return Checked{std::move(j), nullptr};
    return fail(Error::last_os_error().context("reading {}", p.tail));
  }
  if (static_cast<uint64_t>(st.st_size) > MAX_TAIL)
    return fail("{} is larger than any saved index Kestrune writes, so it does not belong to {}. Nothing was modified",
                p.tail, p.archive);
  std::vector<uint8_t> tail = TRYC(platform::read_whole_file_bytes(p.tail), "reading {}", p.tail);
  auto sum = sum_of_parts(j);
  if (!sum) return fail(damaged_error(p.journal));
  if (crc_of(tail) != j.tail_crc || j.tail_start > UINT64_MAX - tail.size() || j.tail_start + tail.size() != *sum)
    return fail("{} does not match its journal", p.tail);

  auto saved = std::make_shared<storage::SavedTail>();
  saved->start = j.tail_start;
  saved->bytes = std::move(tail);
  return Checked{std::move(j), std::move(saved)};
}

Result<void> check_consistency(Journal& j, const Paths& p) {
  auto refuse = [&] { return fail(does_not_belong_error(p.journal, p.archive, own_files(j, p))); };
  const bool selected = selected_format(j.version);
  if (j.parts.empty()) return refuse();
  // A part of a split ZIP has a split-ZIP journal exactly when it records several parts; no other archive has one.
  if (storage::is_split_zip_part(p.archive)) {
    if ((j.format == archive::Kind::SplitZip) != (j.parts.size() > 1)) return refuse();
  } else if (j.format == archive::Kind::SplitZip) {
    return refuse();
  }
  // Volumes named after the archive.
  if (!selected) {
    const uint64_t n = j.parts.size();
    std::vector<fs::path> names;
    bool moved = false;
    for (uint64_t i = 0; i < n; ++i) {
      auto name = storage::split_zip_volume_name(p.archive, i, n);
      if (!name) return refuse();
      moved = moved || !platform::same_resolved_path(*name, j.parts[i].first);
      names.push_back(std::move(*name));
    }
    if (moved && !moved_here(j, p, names)) return refuse();
    for (uint64_t i = 0; i < n; ++i) j.parts[i].first = names[i];
  } else {
    // Volumes selected one by one. A restart point inside a 7z block is
    // kept by these formats when saved, so it is accepted here too.
    if (j.resume && !is_seven_z_point(j)) return refuse();
    if (j.restoring && j.keep) return refuse();
    if (j.format == archive::Kind::Rar && !j.links.empty()) return refuse();
    if (!is_archive_journal(p) || !check_output_record(j, p.archive)) return refuse();
  }
  auto sum = sum_of_parts(j);
  if (!sum) return fail(damaged_error(p.journal));
  // The recorded lengths bound the tail and the committed length.
  if (selected) {
    if (j.format == archive::Kind::Rar ? j.tail_start != *sum : j.tail_start > *sum) return refuse();
    if (j.committed_len > *sum) return refuse();
  }
  if (j.restoring)
    for (const auto& [at, run] : *j.restoring)
      if (run.size() > UINT64_MAX - at || at + run.size() > *sum)
        return fail("{} is damaged: it records bytes outside the archive. Nothing was modified", p.journal);
  for (const Link& l : j.links)
    if (!is_plain_name_path(l.path) || (l.hard && !is_plain_name_path(l.target)))
      return fail("{} is damaged: it records a link outside the output folder. Nothing was modified", p.journal);
  return {};
}

bool check_output_record(const Journal& j, const fs::path& archive) {
  if (j.keep) {
    auto rec = state::find_output_record(archive, j.output, j.parts);
    return rec && !rec->second.rar_bindings && rec->second.kept_rar_samples.size() == j.parts.size();
  }
  return state::find_recorded_bindings(archive, j.output, j.parts).has_value();
}

Result<void> check_saved_locations(Journal& j, const fs::path& archive) {
  if (!selected_format(j.version)) return {};
  auto rec = state::find_output_record(archive, j.output, j.parts);
  if (!rec) return fail("Kestrune could not confirm the selected volume locations");
  const auto& saved = rec->second.rar_replacements;
  if (saved.empty() && j.parts.front().first.compare(archive) == 0) return {};

  std::vector<fs::path> list;
  for (const auto& part : j.parts) list.push_back(part.first);
  const fs::path& first = j.parts.front().first;
  if (!same_parent(archive, first)) {
    const fs::path dir = folder_of(archive);
    for (size_t i = 1; i < list.size(); ++i)
      if (same_parent(list[i], first)) list[i] = dir / list[i].filename();
  }
  list[0] = archive;
  for (const auto& [k, location] : saved) {
    if (k < 1 || k >= list.size()) return fail("A saved volume location is out of range");
    if (!location.is_absolute() || location.filename() != list[k].filename())
      return fail("A saved volume location has the wrong name");
    list[k] = location;
  }
  j.reopen = std::move(list);
  return {};
}

Result<void> check_folders_file(const Journal& j, const Paths& p) {
  if (!j.folders) return {};
  auto read = folders::read_file(p.folders, j.folders->count, j.folders->crc);
  if (!read) return fail(put_back_error(read.error()));
  return {};
}

// ============================================================ reopening

Error changed_while_opening_error(const Journal& j) {
  return Error(text::format(
      "the progress of {} changed while it was being opened, so another run may be working on it. Nothing was "
      "modified",
      first_part_name(j)));
}

Error changed_while_opening_error(const Journal& j, const Error&) { return changed_while_opening_error(j); }

namespace {

void close_all(std::vector<int>& fds) {
  for (int& fd : fds)
    if (fd >= 0) ::close(std::exchange(fd, -1));
}

std::vector<bool> with_descriptor(const std::vector<int>& fds) {
  std::vector<bool> out;
  for (int fd : fds) out.push_back(fd >= 0);
  return out;
}

bool same_parts_as_loaded(const Journal& now, const Journal& loaded) {
  if (now.parts.size() != loaded.parts.size()) return false;
  for (size_t i = 0; i < now.parts.size(); ++i) {
    if (now.parts[i].second != loaded.parts[i].second) return false;
    // The loaded journal's part names were normalised to the archive's own naming.
    if (now.parts[i].first != loaded.parts[i].first &&
        !platform::same_resolved_path(now.parts[i].first, loaded.parts[i].first))
      return false;
  }
  return true;
}

// The journal and the held record on disk are still the ones loaded.
Result<void> unchanged_on_disk(const Journal& j, const Handover& h) {
  std::string bytes = TRY(platform::read_whole_file(h.journal_path));
  auto now = decode(bytes);
  if (!now) return fail(json::to_error(now.error()));
  if (now->committed_len != j.committed_len || now->done != j.done || now->resume != j.resume ||
      now->restoring != j.restoring || now->keep != j.keep || !same_parts_as_loaded(*now, j) ||
      now->tail_start != j.tail_start || now->tail_crc != j.tail_crc)
    return fail("the journal changed");
  HeldIdentity held = TRY(load_held_identity(h.held_path));
  if (held != *h.held) return fail("the held identity changed");
  return {};
}

}  // namespace

Result<storage::StoragePtr> open_existing(const Journal& j, const Handover* handed, bool writable) {
  const std::string name = first_part_name(j);
  // Not handed over.
  if (!handed || !handed->held) {
    if (j.has_held)
      return fail(
          "the extraction of {} was handed its archive open, and only goes on with the file it is handed again. "
          "Nothing was modified",
          name);
    // A kept archive is never written, so it may lie where nothing can be.
    const storage::Access access = !writable ? storage::Access::Look
                                   : j.keep  ? storage::Access::Keep
                                             : storage::Access::Cut;
    if (j.reopen.empty()) return storage::reopen_recorded_volumes(j.parts, access);
    std::vector<std::pair<fs::path, uint64_t>> volumes;
    for (size_t i = 0; i < j.reopen.size() && i < j.parts.size(); ++i)
      volumes.emplace_back(j.reopen[i], j.parts[i].second);
    return storage::reopen_recorded_volumes(volumes, access);
  }

  // Handed over open.
  const HeldIdentity& held = *handed->held;
  auto dups = storage::dup_held_descriptor(handed->later_fds);
  if (!dups) return fail(std::move(dups.error()).context("opening {}", name));
  std::vector<int> later = std::move(*dups);
  if (auto ok = check_handed_volumes(held, later, later.size(), j); !ok) {
    close_all(later);
    return fail(std::move(ok.error()));
  }
  const std::vector<bool> present = with_descriptor(later);
  const fs::path first_path = j.parts.empty() ? fs::path() : j.parts.front().first;
  if (auto regular = storage::check_regular_file(handed->first_fd, first_path); !regular) {
    close_all(later);
    return fail(std::move(regular.error()));
  }
  std::vector<fs::path> paths;
  std::vector<uint64_t> lengths;
  for (const auto& [path, len] : j.parts) {
    paths.push_back(path);
    lengths.push_back(len);
  }
  // The storage takes the duplicates over, and closes them if it fails.
  storage::StoragePtr s =
      TRY(storage::from_open_file(handed->first_fd, paths, paths.size(), std::move(later), writable, lengths));

  if (writable) {
    if (auto same = unchanged_on_disk(j, *handed); !same) return fail(changed_while_opening_error(j, same.error()));
    TRY(check_samples(held, handed->first_fd, j));
    std::vector<int> again = TRY(storage::dup_held_descriptor(s->handed_fds ? s->handed_fds->fds : std::vector<int>{}));
    auto checked = check_handed_volumes(held, again, again.size(), j);
    const std::vector<bool> now = with_descriptor(again);
    close_all(again);
    if (!checked) return fail(std::move(checked.error()));
    if (now != present)
      return fail("the volumes of {} changed while they were being opened. Nothing was modified", name);
    if (s->held_claim && !s->held_read_only) s->keep.store(false);
  }
  return s;
}

Result<std::optional<std::vector<VolumeBinding>>> check_selected_volumes(const Journal& j) {
  if (j.version != 13) return std::optional<std::vector<VolumeBinding>>();
  if (j.parts.empty()) return fail("Kestrune could not confirm the original selected volumes");
  const fs::path& first = j.reopen.empty() ? j.parts.front().first : j.reopen.front();
  auto bindings = state::find_recorded_bindings(first, j.output, j.parts);
  if (!bindings) return fail("Kestrune could not confirm the original selected volumes");
  return std::optional<std::vector<VolumeBinding>>(std::move(*bindings));
}

}  // namespace kestrune::inline records::journal
