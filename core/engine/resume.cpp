// Reopening an archive from its journal, the reasons to keep an archive whole,
// what earlier attempts left at the output paths, and the restart-point
// analysis.
#include "core/engine/resume.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <utility>

#include "core/archive/io/bound_volume.hpp"
#include "core/archive/open.hpp"
#include "core/base/arith.hpp"
#include "core/base/display_text.hpp"
#include "core/base/sha.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/open.hpp"
#include "core/engine/plan.hpp"
#include "core/fs/files.hpp"
#include "core/fs/lookup.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal.hpp"
#include "core/records/journal_held.hpp"
#include "core/records/state.hpp"

namespace kestrune::inline engine {

namespace {

// How many more reads a checked read makes before it gives up on two in a row
// that agree.
constexpr int CHECKED_READS = 3;

uint64_t unit_bytes(const UnitTable& units, size_t i) {
  uint64_t n = 0;
  for (const EntryView e : units.entries(i, i + 1)) n = add_sat(n, e.size);
  return n;
}

std::vector<std::string> as_strings(const std::vector<fs::path>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const fs::path& p : v) out.push_back(p.native());
  return out;
}

// The resume point, when it continues a partial file: a direct restart, or a
// stream standing inside a file. A stream standing at a tar header has begun
// nothing yet: what the stopped run left of the entry there (even finished at
// its final name) is a leftover like those of every later entry.
const stream::Resume* measurable_resume(const Session& s) {
  if (!s.resume) return nullptr;
  if (s.resume->stream && !s.resume->stream->at.is<stream::TarAt::File>()) return nullptr;
  return &*s.resume;
}

std::vector<fs::path> part_paths(const journal::Journal& j) {
  std::vector<fs::path> out;
  if (!j.reopen.empty()) return j.reopen;
  for (const auto& [p, len] : j.parts) out.push_back(p);
  return out;
}

// For check_kept_volumes, before anything is opened: every kept volume of a
// set selected one by one is still the file the run record sampled.
Result<void> check_kept_samples(const journal::Journal& j) {
  const fs::path first = j.parts.empty() ? fs::path() : j.parts.front().first;
  const auto record = state::find_output_record(first, j.output, j.parts);
  if (!record || record->second.kept_rar_samples.empty() || record->second.kept_rar_samples.size() != j.parts.size())
    return fail("Kestrune could not confirm the original kept volumes");
  const std::vector<fs::path> paths = part_paths(j);
  for (size_t i = 0; i < j.parts.size() && i < paths.size(); ++i) {
    const fs::path& path = paths[i];
    const uint64_t length = j.parts[i].second;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        if (i == 0)
          return fail(
              "{} is missing. Reconnect its drive or return the volume to that location to continue. Nothing "
              "was modified",
              path);
        return fail(Error::of(storage::MovedVolume{path}));
      }
      return fail(Error::last_os_error().context("reading {}", path));
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != length)
      return fail("{} has changed. Put the original volume back to continue. Nothing was modified", path);
    auto fd = platform::open_regular_nofollow(path);
    if (!fd) return fail(std::move(fd.error()).context("checking the kept volume {}", path));
    const json::Digest& sample = record->second.kept_rar_samples[i];
    // One wrong read is no reason to refuse the volume: a mismatch is read again.
    bool same = false;
    for (int tries = 0; tries < 2 && !same; ++tries) {
      auto digest = bound_volume::verify_file(fd->get(), length);
      if (!digest) return fail(std::move(digest.error()).context("checking the kept volume {}", path));
      same = std::equal(digest->begin(), digest->end(), sample.begin(), sample.end());
    }
    if (!same)
      return fail("{} is no longer the original volume. Put the original volume back to continue. Nothing was modified",
                  path);
  }
  return {};
}

// The spans sampled from an archive of `length` bytes: its first bytes in
// ever longer prefixes, so that one still fits when little of the archive is
// left, then spans spread evenly from its first bytes to its last.
std::vector<std::pair<uint64_t, uint64_t>> sample_spans(uint64_t length) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (length == 0) return out;
  const uint64_t len = std::min(length, CONTENT_SPAN);
  for (uint64_t prefix = CONTENT_PREFIX; prefix < len; prefix *= 2) out.emplace_back(0, prefix);
  const unsigned __int128 room = length - len;
  for (uint64_t i = 0; i < CONTENT_SAMPLES; ++i) {
    const auto at = static_cast<uint64_t>(room * i / (CONTENT_SAMPLES - 1));
    if (out.empty() || out.back() != std::pair{at, len}) out.emplace_back(at, len);
  }
  return out;
}

// The bytes [at, at + len) as one read of the disk gives them.
Result<std::vector<uint8_t>> read_span(const storage::ArchiveStorage& s, uint64_t at, uint64_t len) {
  const fs::path& first = storage::first_volume(s);
  storage::StorageReader reader = storage::new_reader(s);
  reader.seek(at);
  std::vector<uint8_t> bytes(len);
  const uint64_t faults = reader.stats()->read_faults.load();
  TRYC(storage::read_exact(reader, bytes), "reading {}", first);
  // Bytes that are gone come back as zeros, which prove nothing.
  if (reader.stats()->read_faults.load() != faults)
    return fail("{} ended before its recorded length while it was being read. Nothing was modified", first);
  return bytes;
}

// The bytes as two reads in a row agree on them. One wrong read (a fault of
// memory, cable or driver) recorded as what the archive held would make
// every later run refuse the archive it began on.
Result<std::vector<uint8_t>> read_span_checked(const storage::ArchiveStorage& s, uint64_t at, uint64_t len) {
  std::vector<uint8_t> last = TRY(read_span(s, at, len));
  for (int tries = 0; tries < CHECKED_READS; ++tries) {
    std::vector<uint8_t> again = TRY(read_span(s, at, len));
    if (again == last) return last;
    last = std::move(again);
  }
  return fail("{} gave other bytes at {} each time it was read. Nothing was modified", storage::first_volume(s), at);
}

Result<json::Sample> digest_span(const storage::ArchiveStorage& s, uint64_t at, uint64_t len) {
  const std::vector<uint8_t> bytes = TRY(read_span_checked(s, at, len));
  return json::Sample{at, len, sha::digest(bytes.data(), bytes.size())};
}

// The samples of the run record that lie in bytes the archive must still hold
// as they were: below the cut (what a crash left past it is committed, and a
// punch may have emptied it), and outside the range behind a restart point.
Result<void> check_content_samples(const journal::Journal& j, const storage::ArchiveStorage& s) {
  if (j.parts.empty()) return {};
  const auto record = state::read_output_record(j.parts.front().first);
  if (!record || !state::same_location(record->second.output, j.output)) return {};
  const uint64_t cut = j.committed_len;
  for (const json::Sample& sample : record->second.samples) {
    if (sample.len == 0 || sample.len > CONTENT_SPAN || sample.at > cut || cut - sample.at < sample.len) continue;
    if (j.resume && sample.at < j.resume->bit / 8 && sample.at + sample.len > j.resume->unit) continue;
    const json::Sample now = TRY(digest_span(s, sample.at, sample.len));
    if (now.sha256 != sample.sha256)
      return fail(
          "{} is not the archive this extraction began on: its bytes at {} are not the ones it held when the "
          "extraction started. Put the original archive back to resume. Nothing was modified",
          storage::first_volume(s), sample.at);
  }
  return {};
}

// A run that cuts must not cut a file that has another name as well: the cut
// would empty that one too.
Result<void> refuse_other_link(const storage::ArchiveStorage& s) {
  if (const auto linked = storage::volume_with_other_link(s))
    return fail(
        "{} has another hard link, which extracting in place would empty as well. Remove the other link to "
        "resume. Nothing was modified",
        *linked);
  return {};
}

// The cut the journal records must be one an extraction makes: the start of
// an entry in the archive's own listing with another entry left below it.
// Below the cut the archive is what the listing describes; a journal that
// says otherwise was damaged or changed.
Result<void> check_cut_point(const journal::Journal& j, const UnitTable& units, uint64_t current,
                             const fs::path& first) {
  uint64_t whole = 0;
  for (const auto& [path, len] : j.parts) whole = add_sat(whole, len);
  const uint64_t cut = j.committed_len;
  if (cut < whole) {
    bool left = false, at_entry = false;
    for (size_t i = 0; i < units.size(); ++i) {
      left = left || units.start(i) < cut;
      at_entry = at_entry || units.start(i) == cut;
    }
    if (!left)
      return fail(
          "the journal of {} records the archive as cut to {} bytes, which leaves none of its entries, but "
          "not the extraction as complete. The archive will not be modified",
          first, cut);
    if (current > cut && !at_entry)
      return fail(
          "the journal of {} records the archive as cut to {} bytes, where none of its entries starts. The "
          "archive will not be modified",
          first, cut);
  }
  return {};
}

// The range behind the journal's restart point that its road punches, where
// and when that road frees the archive: a stop between the journal's save and
// the punch leaves it undone. Its bytes are committed; freeing them before the
// space plan lets a resume fit where the first run did. An empty range when
// there is nothing to punch. The hole-punching probe is not asked here: on a
// disk as full as a stopped run leaves it, its test file finds no room until
// this range is freed, and a punch that frees nothing changes nothing.
Result<std::pair<uint64_t, uint64_t>> punched_behind_point(Session& session, const journal::Journal& j) {
  using Range = std::pair<uint64_t, uint64_t>;
  if (!j.resume || session.units.empty() || session.units.start(0) != j.resume->unit) return Range();
  const stream::Resume& point = *j.resume;
  storage::ArchiveStorage& s = *session.storage;
  auto outside = [&] {
    return fail(
        "the journal of {} records a restart point outside the partially extracted file. The archive will "
        "not be modified",
        storage::first_volume(s));
  };
  // The point lies in the next entry, whose bytes end at the cut at the latest.
  if (point.bit / 8 < point.unit || point.bit / 8 >= j.committed_len) return outside();
  uint64_t from = point.unit;
  if (point.stream) {
    if (s.selected || !storage::same_device_as(s, j.output)) return Range();
  } else {
    const std::optional<DirectRange> data = direct_data_for_unit(session, 0, false);
    if (!data) return Range();
    // A stored entry's point is exactly the bytes written past its data start.
    const uint64_t at = point.bit / 8;
    if (at < data->start || at - data->start > data->len ||
        (!data->deflate && (point.bit % 8 != 0 || at - data->start != point.written)))
      return outside();
    from = data->start;
  }
  if (point.bit / 8 <= from) return Range();
  return Range(from, point.bit / 8);
}

// A resume whose archive already shows the range behind its restart point
// released (at least half of it no longer allocated) has seen punching give
// space back where the archive lies. The probe's own test file would need
// room that a disk the stopped run left nearly full does not have, so this
// is the probe's answer.
void note_release_seen(Session& session, std::pair<uint64_t, uint64_t> range) {
  const storage::ArchiveStorage& s = *session.storage;
  if (range.second <= range.first || s.handed_over || (s.volumes && s.volumes->size() > 1)) return;
  const fs::path first = storage::first_volume(s);
  struct stat st;
  if (::stat(first.c_str(), &st) != 0) return;
  auto allocated = platform::allocated_bytes(first);
  if (!allocated) return;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  if (add_sat(*allocated, (range.second - range.first) / 2) > length) return;
  const fs::path folder = first.parent_path().empty() ? fs::path(".") : first.parent_path();
  session.punch_probe->preset(
      storage::HolePunchProbe{true, platform::punch_granularity(folder), block_size_at(folder)});
}

}  // namespace

// ============================================================ the archive's content

Result<std::vector<json::Sample>> sample_content(const storage::ArchiveStorage& s) {
  std::vector<json::Sample> out;
  for (const auto& [at, len] : sample_spans(s.length())) out.push_back(TRY(digest_span(s, at, len)));
  return out;
}

bool holds_sampled_content(const fs::path& path, const std::vector<json::Sample>& samples) {
  if (samples.empty()) return false;
  auto s = storage::open(path, storage::Access::Look);
  if (!s) return false;
  auto now = sample_content(**s);
  return now && *now == samples;
}

// ============================================================ the archive's listing

namespace {

// Reads an archive's bytes in ascending order a page at a time, so that the
// edges of small units share one read.
class PageReader {
 public:
  // `checked`: each page as two reads in a row agree on it.
  PageReader(const storage::ArchiveStorage& s, uint64_t limit, bool checked)
      : first_(storage::first_volume(s)),
        limit_(limit),
        checked_(checked),
        reader_(storage::new_reader(s, nullptr, limit)) {}

  // Appends the bytes [at, at + len) to `out`.
  Result<void> append(uint64_t at, uint64_t len, std::string& out) {
    while (len > 0) {
      const uint64_t page = at / PAGE * PAGE;
      if (!loaded_ || page != from_) TRY(load(page));
      const uint64_t off = at - page;
      if (off >= bytes_.size()) return fail("reading {}: the listing reaches past the archive's end", first_);
      const uint64_t n = std::min<uint64_t>(len, bytes_.size() - off);
      out.append(reinterpret_cast<const char*>(bytes_.data() + off), n);
      at += n;
      len -= n;
    }
    return {};
  }

 private:
  static constexpr uint64_t PAGE = 4096;

  Result<void> read_page(uint64_t page, std::vector<uint8_t>& into) {
    into.resize(page < limit_ ? std::min(PAGE, limit_ - page) : 0);
    reader_.seek(page);
    const uint64_t faults = reader_.stats()->read_faults.load();
    TRYC(storage::read_exact(reader_, into), "reading {}", first_);
    // Bytes that are gone come back as zeros, which prove nothing.
    if (reader_.stats()->read_faults.load() != faults)
      return fail("{} ended before its recorded length while it was being read. Nothing was modified", first_);
    return {};
  }

  Result<void> load(uint64_t page) {
    loaded_ = false;
    TRY(read_page(page, bytes_));
    for (int tries = 0; checked_; ++tries) {
      if (tries == CHECKED_READS)
        return fail("{} gave other bytes at {} each time it was read. Nothing was modified", first_, page);
      TRY(read_page(page, again_));
      if (again_ == bytes_) break;
      std::swap(again_, bytes_);
    }
    from_ = page;
    loaded_ = true;
    return {};
  }

  fs::path first_;
  uint64_t limit_;
  bool checked_;
  storage::StorageReader reader_;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> again_;
  uint64_t from_ = 0;
  bool loaded_ = false;
};

void append_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

namespace {

Result<std::vector<uint64_t>> marks_of(const Session& session, bool checked) {
  std::vector<uint64_t> marks(session.units.size());
  if (marks.empty()) return marks;
  // Units run from the archive's end towards its start: each ends where the
  // one before it in the table starts, the first at the end of the data
  // (the committed length, once a cut released what lay past it).
  const uint64_t end_of_data = std::min(session.data_end, session.cut_point);
  PageReader pages(*session.storage, end_of_data, checked);
  const bool listed = !session.reader || !session.reader->as_stream();
  // A 7z block may be continued inside its stream, which then lists only the
  // entries from there on; its start header already holds the CRC of the
  // index that lists them all.
  const bool blocks = session.kind == archive::Kind::SevenZ;
  std::string bytes;
  for (size_t i = marks.size(); i-- > 0;) {
    const uint64_t start = session.units.start(i);
    const uint64_t end = std::max(start, i == 0 ? end_of_data : session.units.start(i - 1));
    const bool streamed = !listed || blocks;
    bytes.clear();
    append_u64(bytes, start);
    if (!streamed)
      for (const EntryView e : session.units.entries(i, i + 1)) {
        bytes.push_back(static_cast<char>(e.kind));
        append_u64(bytes, e.size);
        bytes.append(e.path);
        bytes.push_back('\0');
      }
    // Only bytes no road frees while the unit is being extracted: the
    // header before a unit's own data, or the edges of a unit decoded whole.
    const std::optional<archive::DirectData> direct =
        session.reader && !streamed ? TRY(session.reader->direct_data(unit_for_reader(session, i))) : std::nullopt;
    if (direct) {
      const uint64_t data = std::visit([](const auto& d) { return d.start; }, *direct);
      if (data > start) TRY(pages.append(start, std::min({data, end, start + UNIT_EDGE}) - start, bytes));
    } else if (!listed) {
      // A compressed stream frees its bytes from its start; its trailer stays.
      const uint64_t from = end - start > STREAM_TRAILER ? end - STREAM_TRAILER : start;
      TRY(pages.append(from, end - from, bytes));
    } else if (!streamed) {
      const uint64_t head = std::min(end - start, UNIT_EDGE);
      TRY(pages.append(start, head, bytes));
      const uint64_t tail_from = std::max(start + head, end > UNIT_EDGE ? end - UNIT_EDGE : 0);
      TRY(pages.append(tail_from, end - tail_from, bytes));
    }
    const sha::Digest d = sha::digest(bytes.data(), bytes.size());
    uint64_t mark = 0;
    for (int k = 0; k < 8; ++k) mark |= static_cast<uint64_t>(d[k]) << (8 * k);
    marks[i] = mark;
  }
  return marks;
}

}  // namespace

Result<std::vector<uint64_t>> unit_marks(const Session& session) { return marks_of(session, true); }

uint64_t sum_of_marks(const std::vector<uint64_t>& marks, size_t from, size_t to) {
  uint64_t sum = 0;
  for (size_t i = from; i < std::min(to, marks.size()); ++i) sum += marks[i];
  return sum;
}

// ============================================================ keep reasons

std::optional<std::string> keep_reason(const Session& session) {
  if (!session.storage) return std::nullopt;
  const storage::ArchiveStorage& s = *session.storage;
  if (s.selected && !s.bindings)
    return std::string("Volumes selected in separate locations that cannot be identified are kept during extraction");
  if (session.reader)
    if (auto why = session.reader->no_release_reason()) return why;
  if (const auto linked = storage::volume_with_other_link(s))
    return text::format("{} has another hard link, which extracting in place would empty as well", *linked);
  if (!s.handed_over) return std::nullopt;
  const fs::path& first = storage::first_volume(s);
  if (s.held_read_only) return text::format("{} was handed over to be read only, so it is kept", first);
  const int fd = s.first_volume ? s.first_volume->file.fd() : -1;
  std::optional<std::pair<int64_t, uint64_t>> kind;
  if (fd >= 0) {
    errno = 0;
    kind = platform::fs_probe().type_of ? platform::fs_probe().type_of(fd) : std::nullopt;
  }
  if (!kind) {
    const int e = fd < 0 ? EBADF : (errno ? errno : EIO);
    return display(Error::from_errno(e).context("reading {}", first));
  }
  namespace t = platform::fstype;
  const int64_t type = kind->first;
  if (type == t::FAT || type == t::EXFAT)
    return text::format(
        "{} is on a FAT or exFAT file system, which may give it another file number after a restart, "
        "and a stopped extraction in place could then not be continued",
        first);
  static constexpr int64_t KEEPS_NUMBER[] = {t::EXT,     t::TMPFS,   t::ZFS,   0x3153464a,  t::XFS,
                                             0x7366746e, 0x858458f6, t::BTRFS, t::BCACHEFS, t::F2FS};
  for (int64_t k : KEEPS_NUMBER)
    if (type == k) return std::nullopt;
  return text::format(
      "{} is on storage that does not say whether it keeps a file's number after a restart, and a "
      "stopped extraction in place could then not be continued",
      first);
}

// ============================================================ reopening from the journal

namespace {

// The archive's storage reopened as the journal names it, its read counters
// started again over its length.
Result<storage::StoragePtr> reopen_storage(const journal::Journal& j, const journal::Handover* handed, bool writable,
                                           bool selected_format, std::shared_ptr<storage::ReadStats> counters) {
  storage::StoragePtr s = TRY(journal::open_existing(j, handed, writable));
  if (selected_format) s->selected = true;
  // A cut set selected one by one: its volumes must still be the ones bound at the start.
  if (auto bindings = TRY(journal::check_selected_volumes(j))) {
    s->bindings = std::move(*bindings);
    TRY(storage::check_recorded_volumes(*s, j.committed_len, false));
  }
  // The read counters start again, over this storage's length.
  if (!counters) counters = std::make_shared<storage::ReadStats>();
  counters->bytes_read.store(0);
  counters->total.store(s->length());
  s->stats = counters;
  return s;
}

// Whether the archive is as long as the run left it: a later volume that is
// gone is named as missing, not the first as shorter.
Result<void> check_length(const journal::Journal& j, storage::ArchiveStorage& s, uint64_t current,
                          const fs::path& first) {
  const bool short_of_needed = j.keep ? current != s.length() : j.committed_len > current;
  const std::optional<storage::ShortVolume> short_at =
      short_of_needed ? storage::short_volume(s, current) : std::nullopt;
  if (short_at && short_at->gone) return fail(Error::of(storage::MovedVolume{short_at->path}));
  if (j.keep) {
    s.keep.store(true);
    if (short_of_needed)
      return fail(
          "{} has changed since the extraction started. Put the original archive back to resume, or run "
          "restore to discard the progress",
          first);
  }
  if (short_of_needed)
    return fail("{} is shorter than Kestrune left it and will not be modified", short_at ? short_at->path : first);
  return {};
}

// Folders extracted under another name, each a plain name.
Result<std::optional<journal::RenamedFolders>> recorded_renames(const journal::Journal& j, const fs::path& first) {
  std::optional<journal::RenamedFolders> renames;
  if (!j.renamed.empty()) {
    renames.emplace();
    for (const auto& [folder, name] : j.renamed) {
      if (!journal::is_plain_name_path(folder) || name.empty() || name.find('/') != std::string::npos)
        return fail("{} records a renamed folder that is not a plain name. The archive will not be modified", first);
      (*renames)[folder] = name;
    }
  }
  return renames;
}

// The entries of the units a pending cut releases, as the run named them.
std::vector<UnitEntry> released_entries(const journal::Journal& j, const archive::UnitTable& units, uint64_t current,
                                        const std::optional<journal::RenamedFolders>& renames) {
  std::vector<UnitEntry> released;
  for (size_t i = 0; i < units.size(); ++i) {
    if (units.start(i) < j.committed_len || units.start(i) >= current) continue;
    for (const EntryView e : units.entries(i, i + 1)) {
      UnitEntry entry = e.owned();
      if (auto r = renamed_entry(renames, entry)) entry = std::move(*r);
      released.push_back(std::move(entry));
    }
  }
  return released;
}

// The archive it stopped in: what it lists of the units left is what it listed then.
Result<void> check_listing(const journal::Journal& j, Session& session, const fs::path& first) {
  // One read first; only a mismatch pays for the checked one, which a
  // wrong read alone cannot fail.
  session.marks = TRY(marks_of(session, false));
  if (sum_of_marks(session.marks) != *j.listing) session.marks = TRY(marks_of(session, true));
  if (sum_of_marks(session.marks) != *j.listing)
    return fail(
        "{} is not the archive this extraction began on: what it lists of the entries left to extract is not "
        "what it listed when the extraction started. Put the original archive back to resume. Nothing was "
        "modified",
        first);
  return {};
}

// The journal's selection, state and restart point on the session.
Result<void> apply_recorded_state(const journal::Journal& j, Session& session, const fs::path& first, bool whole) {
  if (j.only) {
    if (j.resume)
      return fail(
          "the journal of {} records a partially extracted file in an extraction of selected entries, which "
          "never has one. The archive will not be modified",
          first);
    TRY(select_entries(session, as_strings(*j.only), true));
  }
  // The journal's state. The destination of a pack restore is shared:
  // what is there already belongs to the user.
  session.case_index.recorded = as_strings(j.case_folders);
  session.put_back = j.shared;
  session.skip_damaged = j.skip_damaged;
  for (const journal::DamagedEntry& d : j.damaged)
    if (d.saved > 0) session.recorded_damaged.push_back(normal_path(d.path.native()));
  session.moved_aside = j.replace ? j.replace->moved : true;
  if (!whole && j.resume) {
    if (session.units.empty() || session.units.start(0) != j.resume->unit)
      return fail(
          "the journal of {} records a partially extracted file that is not the next one in the archive. The "
          "archive will not be modified",
          first);
    session.resume = j.resume;
    if (j.resume->stream && j.resume->stream->kind == stream::StreamKind::SevenZ &&
        !session.reader->unit_of(unit_for_reader(session, 0)))
      return fail(
          "the journal of {} records part of a 7z block as extracted, but the block cannot be continued from "
          "where it stopped. The archive will not be modified",
          first);
  }
  return {};
}

}  // namespace

Result<Session> check_kept_volumes(const journal::Journal& j, std::shared_ptr<const storage::SavedTail> tail,
                                   bool writable, std::optional<std::string> password,
                                   std::shared_ptr<storage::ReadStats> counters, bool whole,
                                   const journal::Handover* handed) {
  const bool selected_format = j.version == 12 || j.version == 13;
  if (selected_format && j.keep) TRY(check_kept_samples(j));
  storage::StoragePtr s = TRY(reopen_storage(j, handed, writable, selected_format, std::move(counters)));
  const uint64_t current = TRY(storage::check_unchanged(*s));
  const fs::path first = storage::first_volume(*s);
  TRY(check_length(j, *s, current, first));
  if (writable) {
    if (!j.keep) TRY(refuse_other_link(*s));
    TRY(check_content_samples(j, *s));
  }
  // The reader as the journal recorded it: its format, the saved tail and the restart point; a kept set
  // selected one by one is read as it stands.
  archive::OpenRequest request;
  if (!(j.keep && selected_format)) {
    request.kind = TRY(journal::recorded_kind(j));
    request.saved_tail = tail;
    if (j.resume && !whole) request.resume = &*j.resume;
  }
  archive::OpenedArchive opened =
      TRY(archive::open(s, request, std::move(password), j.names ? j.names : archive::NameEncoding::Cp437));
  const std::optional<journal::RenamedFolders> renames = TRY(recorded_renames(j, first));
  if (writable && !j.keep && !whole) TRY(check_cut_point(j, opened.units, current, first));
  std::vector<UnitEntry> released;
  if (writable && !j.keep) released = released_entries(j, opened.units, current, renames);
  Session session = TRY(check_layout(s, std::move(opened), whole ? UINT64_MAX : j.committed_len, renames));
  if (j.listing && !j.only && !whole) TRY(check_listing(j, session, first));
  TRY(apply_recorded_state(j, session, first, whole));
  // A cut and a punch the journal committed but a crash left undone: every
  // refusal of the caller still comes before them.
  if (writable && !j.keep) {
    if (!whole) {
      session.pending.punch = TRY(punched_behind_point(session, j));
      note_release_seen(session, session.pending.punch);
    }
    if (current > j.committed_len || s->bindings) session.pending.cut_to = j.committed_len;
    session.pending.released = std::move(released);
  }
  return session;
}

Result<void> complete_pending_cut(Session& session) {
  PendingCut pending = std::exchange(session.pending, PendingCut{});
  if (pending.cut_to) TRY(storage::truncate_to(*session.storage, *pending.cut_to));
  if (pending.punch.second > pending.punch.first) {
    TRYC(storage::punch_hole(*session.storage, pending.punch.first, pending.punch.second),
         "freeing extracted archive bytes");
    note_release_seen(session, pending.punch);
  }
  return {};
}

bool equal_or_below(std::string_view path, std::string_view base) {
  const std::string p = normal_path(path);
  const std::string b = normal_path(base);
  return b.empty() || p == b || (p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/');
}

namespace {

// A folder as a folder, a file as a regular file of its size; other kinds
// are made last and not asked about.
bool stands_as_extracted(EntryKind kind, uint64_t size, const fs::path& at) {
  if (kind != EntryKind::File && kind != EntryKind::Folder) return true;
  const auto st = lstat_of(at);
  return st && (kind == EntryKind::Folder ? S_ISDIR(st->st_mode)
                                          : S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) == size);
}

}  // namespace

bool holds_extracted(const Session& archive, const fs::path& output,
                     const std::vector<journal::DamagedEntry>& set_aside) {
  for (const EntryView e : archive.units.entries()) {
    if (normal_path(e.path).empty()) continue;
    if (std::any_of(set_aside.begin(), set_aside.end(),
                    [&](const journal::DamagedEntry& d) { return equal_or_below(e.path, d.path.native()); }))
      continue;
    if (!stands_as_extracted(e.kind, e.size, output / fs::path(e.path))) return false;
  }
  return true;
}

Result<void> check_extracted(const std::vector<UnitEntry>& entries, const journal::Journal& j, ExtractedCheck who) {
  for (const UnitEntry& e : entries) {
    if (normal_path(e.path).empty()) continue;
    if (j.only && std::none_of(j.only->begin(), j.only->end(),
                               [&](const fs::path& chosen) { return equal_or_below(e.path, chosen.native()); }))
      continue;
    if (std::any_of(j.damaged.begin(), j.damaged.end(),
                    [&](const journal::DamagedEntry& d) { return equal_or_below(e.path, d.path.native()); }))
      continue;
    const fs::path at = j.output / fs::path(e.path);
    if (stands_as_extracted(e.kind, e.size, at)) continue;
    if (who == ExtractedCheck::Restore)
      return fail(
          "{} is missing or has changed since it was extracted, and restoring would cut its entry out of the "
          "archive. If it was moved or renamed, put it back, then run restore again. Nothing was modified",
          at);
    return fail(
        "{} is missing or has changed since it was extracted. If it was moved or renamed, put it back to resume, "
        "or run `kestrune restore` to turn what is left of the archive back into an archive. Nothing was modified",
        at);
  }
  return {};
}

Result<Session> check_kept_archive(const journal::Journal& j, std::shared_ptr<const storage::SavedTail> tail,
                                   std::optional<std::string> password, const journal::Handover* handed) {
  if (!j.keep) return fail("only a kept archive still holds the entries its extraction committed");
  return check_kept_volumes(j, std::move(tail), false, std::move(password), std::make_shared<storage::ReadStats>(),
                            true, handed);
}

// ============================================================ output paths

namespace {

// The unit whose first entry the resume point continues.
std::optional<size_t> resumed_unit(const Session& s) {
  const stream::Resume* r = measurable_resume(s);
  if (!r) return std::nullopt;
  for (size_t i = 0; i < s.units.size(); ++i)
    if (s.units.start(i) == r->unit) {
      if (s.units.entry_count(i) == 0) return std::nullopt;
      return i;
    }
  return std::nullopt;
}

}  // namespace

std::optional<EntryView> resumed_entry(const Session& s) {
  const std::optional<size_t> i = resumed_unit(s);
  if (!i) return std::nullopt;
  return s.units.entry(*i, 0);
}

std::vector<OutputPath> collect_output_paths(const Session& session, const fs::path& destination, bool skip_resumed,
                                             std::vector<FoundAtFinal>* at_final) {
  std::vector<OutputPath> out;
  if (!session.moved_aside) return out;
  const std::optional<size_t> skip = skip_resumed ? resumed_unit(session) : std::nullopt;
  // Nothing stands in a folder the destination lacks, and the entries still
  // to extract are mostly in folders not made yet: one look-up for such a
  // folder instead of two or three for each of its files.
  std::map<std::string, bool, std::less<>> absent;
  auto in_absent_folder = [&](std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view folder = path.substr(0, slash);
    auto it = absent.find(folder);
    if (it == absent.end()) {
      struct stat st;
      const bool missing = ::lstat((destination / folder).c_str(), &st) != 0 && errno == ENOENT;
      it = absent.emplace(std::string(folder), missing).first;
    }
    return it->second;
  };
  for (size_t i = 0; i < session.units.size(); ++i)
    for (size_t k = 0; k < session.units.entry_count(i); ++k) {
      const EntryView entry = session.units.entry(i, k);
      if (entry.kind != EntryKind::File || (skip && i == *skip && k == 0)) continue;
      if (in_absent_folder(entry.path)) continue;
      const fs::path final_path = destination / entry.path;
      std::vector<fs::path> candidates{side_path(final_path, ".kestrune-part")};
      if (!session.put_back) {
        if (!at_final) {
          candidates.push_back(final_path);
        } else if (const auto st = lstat_of(final_path)) {
          at_final->push_back(FoundAtFinal{entry, final_path, static_cast<uint32_t>(st->st_mode),
                                           static_cast<uint64_t>(st->st_nlink), platform::file_state_of(*st)});
        }
      }
      if (session.skip_damaged &&
          std::ranges::find(session.recorded_damaged, normal_path(entry.path)) == session.recorded_damaged.end())
        candidates.push_back(side_path(final_path, ".damaged"));
      for (const fs::path& c : candidates)
        if (auto st = lstat_of(c); st && S_ISREG(st->st_mode))
          out.push_back(OutputPath{c, static_cast<uint64_t>(st->st_size)});
    }
  return out;
}

uint64_t current_part_paths(const Session& session, const fs::path& destination) {
  const std::optional<EntryView> entry = resumed_entry(session);
  if (!entry) return 0;
  const fs::path final_path = destination / entry->path;
  std::vector<fs::path> candidates{side_path(final_path, ".kestrune-part")};
  if (session.skip_damaged) candidates.push_back(side_path(final_path, ".damaged"));
  candidates.push_back(final_path);
  for (const fs::path& c : candidates) {
    struct stat st;
    if (::stat(c.c_str(), &st) != 0) continue;
    const uint64_t end = round_up_4096(session.resume->written);
    const uint64_t blocks = static_cast<uint64_t>(st.st_blocks) * 512;
    const uint64_t allocated = blocks > end ? blocks - end : 0;
    const uint64_t rounded = round_up_4096(static_cast<uint64_t>(st.st_size));
    const uint64_t sized = rounded > end ? rounded - end : 0;
    return std::min(allocated, sized);
  }
  return 0;
}

// ============================================================ restart points

bool RestartPointCallback::operator()() {
  if (mode_ == Mode::Counting) return calls_++ >= limit_;
  ++calls_;
  return caller_ ? caller_() : false;
}

std::vector<RestartAnalysis> analyse_restart_points(const Session& session, uint64_t min_size,
                                                    std::function<bool()> stop) {
  std::vector<RestartAnalysis> out;
  if (!session.reader) return out;
  auto callback = std::make_shared<RestartPointCallback>(RestartPointCallback::Mode::Forwarding, 0, std::move(stop));
  for (size_t i = session.units.size(); i-- > 0;) {
    if (unit_bytes(session.units, i) < min_size) continue;
    archive::ChunkBudget budget;
    budget.stop = [callback] { return (*callback)(); };
    budget.chunks_left = RESTART_ANALYSIS_BUDGET;
    if (auto report = session.reader->scan_restart_points(unit_for_reader(session, i), budget))
      out.push_back(RestartAnalysis{session.units.start(i), std::move(report)});
  }
  return out;
}

std::optional<std::string> skip_damaged_refusal(const Session& session) {
  if (!session.reader) return std::nullopt;
  if (session.reader->as_stream())
    return std::string(
        "a compressed tar is one stream that is checked whole before anything is extracted, so damage in it stops the "
        "extraction while the archive is still untouched, and there is never a damaged entry to save");
  if (auto caveat = session.reader->damage_caveat()) return std::string(*caveat);
  bool encrypted = false;
  for (size_t i = 0; i < session.units.size(); ++i) encrypted = encrypted || session.units.encrypted(i);
  if (encrypted && session.reader->password_check_kind() != archive::PasswordCheck::All)
    return std::string(
        "the archive is encrypted, and in an encrypted entry a wrong password cannot be told from damage");
  return std::nullopt;
}

const Unit* whole_unit(const Session& session, size_t i) {
  if (!session.only) return nullptr;
  auto it = session.only->whole_units.find(session.units.start(i));
  return it == session.only->whole_units.end() ? nullptr : &it->second;
}

Unit unit_to_decode(const Session& session, size_t i) {
  if (const Unit* whole = whole_unit(session, i)) return *whole;
  return session.units.unit(i);
}

bool has_solid_block(const Session& session) {
  for (size_t i = 0; i < session.units.size(); ++i) {
    int with_data = 0;
    if (const Unit* whole = whole_unit(session, i)) {
      for (const UnitEntry& e : whole->entries)
        if (e.size > 0 && ++with_data >= 2) return true;
      continue;
    }
    for (const EntryView e : session.units.entries(i, i + 1))
      if (e.size > 0 && ++with_data >= 2) return true;
  }
  return false;
}

}  // namespace kestrune::inline engine
