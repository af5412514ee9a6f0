// The choice of road per unit, and the large-entry road: one stored or
// deflated entry decoded straight from the archive into its working file,
// with a restart point committed every 256 MiB and the archive punched
// behind it.
#include "core/engine/roads/entry.hpp"

#include "core/archive/codec/cursor_ahead.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/archive/codec/cursor_ahead.hpp"
#include "core/archive/codec/raw_stream.hpp"
#include "core/archive/codec/resumable.hpp"
#include "core/base/arith.hpp"
#include "core/base/display_text.hpp"
#include "core/base/thresholds.hpp"
#include "core/engine/commit.hpp"
#include "core/engine/damage.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/open.hpp"
#include "core/engine/plan.hpp"
#include "core/engine/roads/progressive.hpp"
#include "core/engine/roads/stream.hpp"
#include "core/engine/working.hpp"
#include "core/engine/writers.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal.hpp"

namespace kestrune::inline engine {

namespace {

bool stop_set(const ExtractionRun& run) { return run.stop && run.stop->load(std::memory_order_relaxed); }

std::string quoted_path(std::string_view path) { return text::format("'{}'", display_text::escape_controls(path)); }

DecodeResult paused() { return DecodeResult{DecodeResult::Kind::Paused, {}, std::nullopt}; }
DecodeResult failed(Error e) { return DecodeResult{DecodeResult::Kind::Failed, {}, std::move(e)}; }

Result<void> fsync_retry(int fd) {
  if (platform::retry_eintr([&] { return ::fsync(fd); }) != 0) return fail(Error::last_os_error());
  return {};
}

// Flushes each folder from `from` up to and including the destination.
Result<void> sync_up_to(fs::path from, const fs::path& destination) {
  const fs::path stop = destination.lexically_normal();
  for (;;) {
    TRY(sync_dir(from));
    fs::path norm = from.lexically_normal();
    if (norm == stop || norm == norm.root_path() || from.empty() || !from.has_parent_path()) return {};
    fs::path parent = from.parent_path();
    if (parent == from) return {};
    from = parent;
  }
}

Result<void> set_time_and_mode(int fd, const UnitEntry& entry, bool read_back, std::optional<uint32_t>& deferred) {
  if (entry.mtime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(entry.mtime->sec);
    times[1].tv_nsec = static_cast<long>(entry.mtime->nsec);
    if (::futimens(fd, times) != 0) return fail(Error::last_os_error());
  }
  if (entry.mode) {
    uint32_t bits = *entry.mode & 0777;
    // MODES_AFTER_READ_BACK (commit.cpp)
    if (read_back && !(bits & 0400)) {
      deferred = bits;
      bits |= 0400;
    }
    if (platform::retry_eintr([&] { return ::fchmod(fd, bits); }) != 0) return fail(Error::last_os_error());
  }
  return {};
}

bool read_back_on(const ExtractionRun& run) { return !run.journal.keep && !no_read_back(); }

bool resumed_here(const Session& s, uint64_t unit_start) { return s.resume && s.resume->unit == unit_start; }

}  // namespace

Error journal_overrun_error(std::string_view path) {
  return Error(
      text::format("the journal records more of '{}' written than the archive holds. The archive will not be modified",
                   display_text::escape_controls(path)));
}

Error crc_mismatch_error() {
  return Error::wrap(DamagedData{Fault::Checksum}, Error("its data does not match its checksum (CRC mismatch)"));
}

ReadBackRecord large_entry_read_back_record(const LargeEntryProgress& p, const UnitEntry& entry) {
  ReadBackRecord r;
  r.path = entry.path;
  if (p.range_start != 0) r.prefix_crc = p.crc;
  r.start = p.range_start;
  r.end = p.written;
  r.crc = p.range_crc;
  r.name_kind = NameKind::Final;
  return r;
}

// ============================================================ the large entry

namespace {

// One large entry decoded straight from the archive into its working file:
// opened afresh or where an earlier run left it, copied from restart point to
// restart point (each one flushed, read back, saved, and only then punched
// out of the archive), and its final part moved into place for commit_batch.
class LargeEntryCopy {
 public:
  LargeEntryCopy(ExtractionRun& run, Unit unit, const DirectRange& direct, const fs::path& destination,
                 LargeEntryProgress& progress)
      : run_(run),
        session_(run.session),
        unit_(std::move(unit)),
        entry_(unit_.entries.front()),
        direct_(direct),
        destination_(destination),
        progress_(progress),
        shown_(display_text::escape_controls(entry_.path)),
        label_(quoted_path(entry_.path)),
        faults_before_(read_failure_count(*session_.storage)),
        output_(destination / entry_.path),
        working_(side_path(output_, PART_SUFFIX)),
        read_back_(read_back_on(run)),
        bit_(direct.start * 8) {}

  DecodeResult extract(bool second_reading);

 private:
  Error extracting(Error e) const { return std::move(e).context("extracting '{}'", shown_); }
  bool read_faults_since_start() const { return read_failure_count(*session_.storage) != faults_before_; }
  std::optional<uint64_t> cap() const;

  // Opening or resuming the working file.
  std::optional<DecodeResult> open_or_resume();
  WorkingRequest working_request() const;

  // Copying to the next restart point.
  Result<std::optional<ReadBackRecord>> copy();
  Result<std::vector<uint8_t>> deflate_history(uint64_t at);
  Result<void> copy_data(resumable::DirectDecoder& decoder);
  Result<size_t> write_decoded(std::span<const uint8_t> decoded);
  std::optional<uint64_t> restart_point(const resumable::DirectDecoder& decoder) const;
  Result<void> check_room_without_restart_point(uint64_t since_commit) const;

  // Saving a restart point.
  Result<void> save_restart_point(uint64_t bit);
  Result<void> read_part_again(const LargeEntryProgress& part);
  Result<void> flush_and_read_back(const LargeEntryProgress& part);
  Result<void> save_point(const stream::Resume& point);
  Result<void> punch_behind(uint64_t bit);

  // The final part.
  Result<std::optional<ReadBackRecord>> final_part();

  ExtractionRun& run_;
  Session& session_;
  const Unit unit_;  // a copy of the session's: a large entry's unit holds one entry
  const UnitEntry& entry_;
  const DirectRange& direct_;
  const fs::path& destination_;
  LargeEntryProgress& progress_;
  const std::string shown_;
  const std::string label_;
  // NO_ZEROS_COMMITTED (commit.cpp): the storage's failed reads when the road began.
  const uint64_t faults_before_;
  const fs::path output_;
  const fs::path working_;
  const bool read_back_;
  uint64_t written_ = 0;
  uint64_t written_before_ = 0;  // by earlier runs
  uint64_t bit_;                 // where decoding starts
  uint64_t point_bit_ = 0;       // where the part since the last restart point begins
  uint32_t resume_crc_ = 0;      // of what earlier runs wrote
  uint32_t file_crc_ = 0;
  platform::Fd fd_;
  platform::FileId made_;  // the working file's, as opened
  const storage::HolePunchProbe* probe_ = nullptr;
  bool freeing_ = false;
};

DecodeResult LargeEntryCopy::extract(bool second_reading) {
  if (std::optional<DecodeResult> ended = open_or_resume()) return std::move(*ended);
  progress_ = LargeEntryProgress{written_before_, written_before_, 0, 0, 1, resume_crc_};
  file_crc_ = resume_crc_;
  auto result = copy();
  fd_.reset();
  if (!result) {
    Error err = std::move(result.error());
    bool keep_for_damage = second_reading && find_decode_failure(err);
    // REMOVE_ONLY_UNSAVED (commit.cpp): nothing of this file is saved yet.
    if (written_before_ == 0 && !run_.journal.resume && !keep_for_damage)
      (void)platform::remove_made_file(working_, made_);
    if (is_interrupted(err) && !find_decode_failure(err)) return paused();
    return failed(extracting(std::move(err)));
  }
  DecodeResult out;
  if (*result) out.output.read_back.push_back(std::move(**result));
  out.output.made.push_back(output_.native(), made_);
  return out;
}

// The most the next part may need on disk while punching keeps pace.
std::optional<uint64_t> LargeEntryCopy::cap() const {
  if (!freeing_) return std::nullopt;
  return add_sat(probe_->release_unit, probe_->release_unit);
}

// ------------------------------------------------------------ opening or resuming the working file

// Where the entry stands, its folder, and its working file open; a result
// when the road ends here.
std::optional<DecodeResult> LargeEntryCopy::open_or_resume() {
  if (resumed_here(session_, unit_.start)) {
    written_ = session_.resume->written;
    bit_ = session_.resume->bit;
    resume_crc_ = session_.resume->crc;
  }
  written_before_ = written_;
  if (written_before_ > entry_.size) return failed(extracting(journal_overrun_error(entry_.path)));

  if (auto parent = fs::path(entry_.path).parent_path(); !parent.empty())
    if (auto r = create_folder_beneath(destination_, parent.native()); !r)
      return failed(extracting(std::move(r.error())));

  // What a previous run set aside as damaged is where this one goes on.
  if (written_before_ != 0 && session_.skip_damaged) {
    struct stat st;
    fs::path damaged = side_path(output_, DAMAGED_SUFFIX);
    if (::lstat(working_.c_str(), &st) != 0 && ::lstat(output_.c_str(), &st) != 0 && ::lstat(damaged.c_str(), &st) == 0)
      if (auto r = platform::rename_noreplace(damaged, working_); !r)
        return failed(extracting(std::move(r.error()).context("reopening {}", damaged)));
  }

  auto opened = open_working_file(output_, working_, working_request());
  if (!opened) {
    if (is_interrupted(opened.error())) return paused();
    return failed(extracting(std::move(opened.error())));
  }
  fd_ = std::move(*opened);
  made_ = platform::file_id(fd_.get()).value_or(platform::FileId{});
  return std::nullopt;
}

WorkingRequest LargeEntryCopy::working_request() const {
  WorkingRequest request;
  request.verify = read_back_ || session_.put_back;
  request.prefix_crc = resume_crc_;
  request.has_crc = direct_.crc32.has_value();
  request.crc = direct_.crc32.value_or(0);
  request.stop = run_.stop.get();
  request.written = written_before_;
  request.size = entry_.size;
  request.resuming = written_before_ != 0 || resumed_here(session_, unit_.start);
  request.put_back = session_.put_back;
  request.destination = destination_;
  return request;
}

// ------------------------------------------------------------ copying to the next restart point

// The decoder started where the entry stands, the data copied from restart
// point to restart point, then the final part.
Result<std::optional<ReadBackRecord>> LargeEntryCopy::copy() {
  std::vector<uint8_t> window = TRY(deflate_history(written_before_));
  point_bit_ = bit_;
  auto decoder = TRY(
      resumable::seek_to_point(raw::storage_read_at(*session_.storage, nullptr), direct_.start, direct_.len,
                               direct_.deflate ? resumable::Method::Deflate : resumable::Method::Stored, bit_, window));
  probe_ = &session_.punch_probe->get(*session_.storage, session_.handed_folder);
  // KEPT_NEVER_CUT (commit.cpp)
  freeing_ = probe_->frees_space && !run_.journal.keep;
  TRY(check_space_for_part(run_, destination_, label_, entry_.size - written_, cap(), 0));
  TRY(copy_data(*decoder));
  return final_part();
}

// The deflate history is the file's own tail; none for stored data or a
// fresh start.
Result<std::vector<uint8_t>> LargeEntryCopy::deflate_history(uint64_t at) {
  std::vector<uint8_t> window;
  if (!direct_.deflate || !at) return window;
  size_t len = static_cast<size_t>(std::min<uint64_t>(at, DEFLATE_WINDOW));
  window.resize(len);
  size_t got = 0;
  while (got < len) {
    ssize_t n = platform::retry_eintr(
        [&] { return ::pread(fd_.get(), window.data() + got, len - got, static_cast<off_t>(at - len + got)); });
    if (n < 0) return fail(Error::last_os_error());
    if (n == 0) return fail(Error::io(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    got += static_cast<size_t>(n);
  }
  return window;
}

// The entry's data to its end, with a restart point saved once each restart
// interval was written, at the first place decoding can start again.
Result<void> LargeEntryCopy::copy_data(resumable::DirectDecoder& decoder) {
  const EntryCheck check = session_.reader->entry_check(unit_);
  std::vector<uint8_t> buffer(LARGE_CHUNK, 0);
  uint64_t since_commit = 0;
  for (;;) {
    if (stop_set(run_)) return fail(Error::io(IoKind::Interrupted, "interrupted"));
    auto got = resumable::read(decoder, buffer);
    if (!got) {
      Error e = std::move(got.error());
      if (!direct_.deflate) e = std::move(e).context("reading the archive");
      return fail(classify_entry_error(std::move(e), check, entry_.size - written_, true));
    }
    if (*got == 0) return {};
    since_commit += TRY(write_decoded(std::span<const uint8_t>(buffer.data(), *got)));
    if (since_commit < thresholds().restart_interval || written_ == entry_.size) continue;
    std::optional<uint64_t> restart = restart_point(decoder);
    if (!restart) {
      TRY(check_room_without_restart_point(since_commit));
      continue;
    }
    TRY(save_restart_point(*restart));
    since_commit = 0;
  }
}

// Writes what the entry has room for; more than that is damage.
Result<size_t> LargeEntryCopy::write_decoded(std::span<const uint8_t> decoded) {
  uint64_t room = entry_.size - written_;
  size_t to_write = static_cast<size_t>(std::min<uint64_t>(decoded.size(), room));
  if (to_write) {
    std::span<const uint8_t> piece = decoded.first(to_write);
    TRY(platform::write_all(fd_.get(), piece));
    file_crc_ = crc32_update(file_crc_, piece);
    progress_.range_crc = crc32_update(progress_.range_crc, piece);
    progress_.range_bytes += to_write;
    written_ += to_write;
    progress_.written = written_;
    if (run_.bytes_sink) run_.bytes_sink->report(to_write);
  }
  if (decoded.size() > room)
    return fail(Error::wrap(DamagedData{Fault::Decode}, Error("it is larger than the archive records")));
  return to_write;
}

// The bit where decoding can start again after what was read, if it can.
std::optional<uint64_t> LargeEntryCopy::restart_point(const resumable::DirectDecoder& decoder) const {
  if (!direct_.deflate) return decoder.consumed() * 8;
  if (decoder.stop_flags().at_boundary && !decoder.member_ended)
    return decoder.consumed() * 8 - decoder.inflater.unused_bits_total();
  return std::nullopt;
}

// Without a restart point nothing can be released, so the copy goes on only
// while the disk has room.
Result<void> LargeEntryCopy::check_room_without_restart_point(uint64_t since_commit) const {
  uint64_t free = TRY(free_space(destination_));
  uint64_t available = free > run_.reserve ? free - run_.reserve : 0;
  if (available > LOW_SPACE) return {};
  uint64_t more = entry_.size - written_;
  return fail(Error::of(
      NoRoom{text::format("not enough disk space to continue: the compressed data of this entry has no resume point "
                          "in the last {}, so its archive space cannot be released yet. {} more is required (the "
                          "remainder of this file). Progress is saved; free up space and resume the extraction.",
                          format_size(since_commit), format_size(more)),
             more}));
}

// ------------------------------------------------------------ saving a restart point

// The part since the last restart point committed in the commit order, then
// room checked for the next one.
Result<void> LargeEntryCopy::save_restart_point(uint64_t bit) {
  const LargeEntryProgress part = progress_;
  progress_.range_start = written_;
  progress_.range_bytes = 0;
  progress_.range_crc = 0;
  progress_.crc = file_crc_;
  // READ_TWICE_BEFORE_SAVE (commit.cpp)
  TRY(read_part_again(part));
  // NO_ZEROS_COMMITTED (commit.cpp)
  if (read_faults_since_start()) return fail(read_fault_error(label_, true));
  {
    CommittingMark marked(run_.committing.get());
    TRY(flush_and_read_back(part));
    TRY(save_point(stream::Resume{unit_.start, written_, bit, file_crc_, std::nullopt}));
    point_bit_ = bit;
    TRY(punch_behind(bit));
  }
  return check_space_for_part(run_, destination_, label_, entry_.size - written_, cap(), 0);
}

// The part since the last restart point decoded a second time from the
// archive, its cached pages dropped first, and its count and CRC-32 compared
// with the first decoding's: the read-back can only show that the file holds
// what was decoded, not that the archive gave its bytes. The deflate history
// at the last point is the file's, read back at that point.
Result<void> LargeEntryCopy::read_part_again(const LargeEntryProgress& part) {
  std::vector<uint8_t> window = TRY(deflate_history(part.range_start));
  storage::ReadStats* stats = session_.storage->stats.get();
  if (stats) {
    stats->drop_requests.fetch_add(1);
    stats->drop_generation.fetch_add(1);
  }
  auto again = [&]() -> Result<stream::DecodedSpan> {
    auto decoder = TRY(resumable::seek_to_point(
        raw::storage_read_at(*session_.storage, nullptr), direct_.start, direct_.len,
        direct_.deflate ? resumable::Method::Deflate : resumable::Method::Stored, point_bit_, window));
    std::vector<uint8_t> buffer(LARGE_CHUNK);
    stream::DecodedSpan span;
    while (span.bytes < part.range_bytes) {
      const size_t ask = static_cast<size_t>(std::min<uint64_t>(buffer.size(), part.range_bytes - span.bytes));
      const size_t n = TRY(resumable::read(*decoder, std::span<uint8_t>(buffer).first(ask)));
      if (n == 0) break;
      span.crc = crc32_update(span.crc, std::span<const uint8_t>(buffer).first(n));
      span.bytes += n;
    }
    return span;
  }();
  if (stats) stats->drop_requests.fetch_sub(1);
  // A read that failed is that failure; data that does not decode the
  // second time read otherwise than the first.
  if (!again && os_errno(again.error())) return fail(std::move(again.error()));
  if (!again || *again != stream::DecodedSpan{part.range_bytes, part.range_crc})
    return fail(second_reading_mismatch_error());
  return {};
}

// FLUSH_BEFORE_READ_BACK, then READ_BACK_BEFORE_SAVE (commit.cpp), for the
// part since the last restart point.
Result<void> LargeEntryCopy::flush_and_read_back(const LargeEntryProgress& part) {
  TRYC(fsync_retry(fd_.get()), "flushing the extracted file to disk");
  TRY(sync_up_to(working_.parent_path(), destination_));
  if (!read_back_) return {};
  ReadBackRecord record = large_entry_read_back_record(part, entry_);
  record.name_kind = NameKind::Working;
  // OUT_IS_COMMITTED (commit.cpp): the part is out, so a stop waits for its point.
  ReadBackContext context{destination_, nullptr, !run_.journal.resume.has_value()};
  std::vector<uint8_t> scratch(READ_BACK_BUFFER);
  return check_read_back(record, context, scratch);
}

// The restart point saved as the journal's resume point.
Result<void> LargeEntryCopy::save_point(const stream::Resume& point) {
  std::optional<stream::Resume> before = run_.journal.resume;
  run_.journal.resume = point;
  if (auto r = refresh_held_identity(run_); !r) {
    run_.journal.resume = before;
    return r;
  }
  if (auto r = journal::save(run_.journal, run_.paths); !r) {
    // UNDO_ONLY_UNSAVED (commit.cpp)
    if (holds<Unchanged>(r.error())) run_.journal.resume = before;
    return r;
  }
  session_.resume = point;
  return {};
}

// SAVE_BEFORE_CUT (commit.cpp): the archive's bytes behind the saved point.
Result<void> LargeEntryCopy::punch_behind(uint64_t bit) {
  if (!freeing_) return {};
  bool punched =
      TRYC(storage::punch_hole(*session_.storage, direct_.start, bit / 8), "freeing extracted archive bytes");
  if (!punched) freeing_ = false;
  return {};
}

// ------------------------------------------------------------ the final part

// The whole entry checked, given its time and mode, flushed and moved into
// place; commit_batch commits this last part as it commits a batch.
Result<std::optional<ReadBackRecord>> LargeEntryCopy::final_part() {
  if (written_ != entry_.size)
    return fail(Error::wrap(DamagedData{Fault::Decode}, Error("it is smaller than the archive records")));
  if (direct_.crc32 && *direct_.crc32 != file_crc_) return fail(crc_mismatch_error());
  // NO_ZEROS_COMMITTED (commit.cpp)
  if (read_faults_since_start()) return fail(read_fault_error(label_, true));
  std::optional<uint32_t> deferred;
  TRY(set_time_and_mode(fd_.get(), entry_, read_back_, deferred));
  TRYC(fsync_retry(fd_.get()), "flushing the extracted file to disk");
  fd_.reset();
  TRY(rename_into_place(working_, output_, may_replace_existing(run_.journal), session_.put_back));
  if (!read_back_) return std::optional<ReadBackRecord>();
  ReadBackRecord r = large_entry_read_back_record(progress_, entry_);
  r.deferred_mode = deferred;
  return std::optional<ReadBackRecord>(std::move(r));
}

}  // namespace

DecodeResult extract_large_entry(ExtractionRun& run, size_t index, const DirectRange& direct,
                                 const fs::path& destination, LargeEntryProgress& progress, bool second_reading) {
  Unit unit = run.session.units.unit(index);
  if (unit.entries.empty()) return failed(Error("a unit without entries reached the large-entry road"));
  LargeEntryCopy copy(run, std::move(unit), direct, destination, progress);
  return copy.extract(second_reading);
}

// ============================================================ failures

ReadBackRecord read_back_record_of_damaged(const LargeEntryProgress& p, const std::string& path) {
  ReadBackRecord r;
  r.path = path;
  if (p.range_start != 0) r.prefix_crc = p.crc;
  r.start = p.range_start;
  r.end = p.written;
  r.crc = p.range_crc;
  r.name_kind = NameKind::Damaged;
  return r;
}

DecodeResult confirm_large_entry_damage(ExtractionRun& run, size_t index, const DirectRange& direct,
                                        const fs::path& destination, LargeEntryProgress& progress, Error first,
                                        uint64_t failures_before) {
  Session& session = run.session;
  const Unit unit = session.units.unit(index);
  const UnitEntry& entry = unit.entries.front();
  const std::string label = quoted_path(entry.path);
  storage::ReadStats* stats = session.storage->stats.get();
  const std::optional<Fault> fault1 = find_decode_failure(first);

  if (read_failure_count(*session.storage) != failures_before) return failed(archive_read_during_decode_error(first));
  const EntryCheck check = session.reader->entry_check(unit);
  if (check == EntryCheck::NeverDamage || !session.skip_damaged) return failed(std::move(first));

  const uint64_t written1 = progress.written;
  const uint32_t crc1 = progress.range_crc;
  const uint64_t cache0 = stats ? stats->unconfirmed_reads.load() : 0;
  if (stats) {
    stats->drop_requests.fetch_add(1);
    stats->drop_generation.fetch_add(1);
  }
  DecodeResult second = extract_large_entry(run, index, direct, destination, progress, true);
  if (stats) stats->drop_requests.fetch_sub(1);

  if (second.kind != DecodeResult::Kind::Failed) return second;
  std::optional<Fault> fault2 = find_decode_failure(*second.error);
  if (!fault2) return second;

  const bool same = fault2 == fault1 && progress.written == written1 && progress.range_crc == crc1;
  const bool reads_failed = read_failure_count(*session.storage) != failures_before;
  const bool cache_missed = stats && stats->unconfirmed_reads.load() != cache0;
  const fs::path output = destination / entry.path;
  const fs::path working = side_path(output, PART_SUFFIX);
  if (!same || reads_failed || cache_missed) {
    if (!run.journal.resume) (void)platform::remove_made_file(working, std::nullopt);
    if (!same) return failed(unstable_decode_error(label, false));
    if (reads_failed) return failed(archive_read_during_decode_error(*second.error));
    return failed(Error(text::format(
        "{} failed to decode twice in the same way, but the second time the archive could not be read past the "
        "system's cache, which may still hold the wrong bytes of a bad read, so this is not taken for damage and "
        "nothing was saved as damaged. Nothing was cut. This happens on a network share and on FUSE or overlay file "
        "systems, Android's shared storage among them: copy the archive to a local drive and run the command there",
        label)));
  }
  auto saved = set_aside_damaged_entry(session, entry, working, output, *fault1, progress.range_start);
  if (!saved)
    return failed(std::move(saved.error()).context("extracting '{}'", display_text::escape_controls(entry.path)));
  DecodeResult out;
  if (!run.journal.keep && !no_read_back() && *saved > 0)
    out.output.read_back.push_back(read_back_record_of_damaged(progress, entry.path));
  if (*saved > 0) {
    // Just made from the working file, in the folder the run holds.
    const fs::path damaged = side_path(output, DAMAGED_SUFFIX);
    auto st = platform::lstat_beneath(damaged);
    out.output.made.push_back(damaged.native(), st ? platform::file_id_of(*st) : platform::FileId{});
  }
  return out;
}

Error classify_unit_error(const ExtractionRun& run, size_t index, Error err) {
  const EntryCheck check = run.session.reader->entry_check(unit_for_reader(run.session, index));
  bool damage = false;
  for (const Error* e = &err; e && !damage; e = e->cause()) {
    const Payload& p = e->payload();
    if (p.holds<WrongChecksum>() || p.holds<ReadChanged>() || p.holds<WrongLength>() || p.holds<DamagedData>())
      damage = true;
    else if (check != EntryCheck::NeverDamage && e->own_kind() != IoKind::None && classify_io_error(*e, check))
      damage = true;
  }
  if (!damage || !run.session.skip_damaged) return err;
  return std::move(err).context(
      "--skip-damaged does not go past damage inside a block extracted as a stream, which frees the archive's bytes as "
      "it goes");
}

Error wrap_disk_full(const ExtractionRun& run, size_t index, std::string_view label, Error err) {
  return disk_full_error(classify_unit_error(run, index, std::move(err)), fs::path(std::string(label)));
}

// ============================================================ the choice of road

bool frees_here(ExtractionRun& run, const fs::path& output) {
  if (run.journal.keep || run.session.storage->selected) return false;
  return storage::same_device_as(*run.session.storage, output);
}

Result<RoadChoice> choose_road(ExtractionRun& run, size_t index, bool frees, const fs::path& output) {
  Session& session = run.session;
  const UnitTable& units = session.units;
  const bool resumed = resumed_here(session, units.start(index));
  auto needs_more = [&]() -> Result<bool> {
    uint64_t free = TRY(free_space(output));
    uint64_t available = free > run.reserve ? free - run.reserve : 0;
    return unit_needs(units, index, block_size_at(output)).need_u > available;
  };
  RoadChoice choice;
  if (const stream::ResumableStream* s = stream_for_unit(session, index, frees)) {
    if (session.reader->as_stream() || resumed || TRY(needs_more())) {
      choice.road = Road::Stream;
      choice.stream = s;
      return choice;
    }
  }
  if (resumed) {
    bool single =
        units.entry_count(index) == 1 && units.entry(index, 0).kind == EntryKind::File && !units.encrypted(index);
    std::optional<DirectRange> d = single ? direct_data_for_unit(session, index, frees) : std::nullopt;
    if (!d)
      return fail("the journal records '{}' as partially extracted, but it cannot be resumed",
                  display_text::escape_controls(units.entry_count(index) == 0 ? std::string_view()
                                                                              : units.entry(index, 0).path));
    choice.road = Road::LargeEntry;
    choice.direct = d;
    return choice;
  }
  if (auto d = direct_data_for_unit(session, index, frees)) {
    if (TRY(needs_more())) {
      choice.road = Road::LargeEntry;
      choice.direct = d;
      return choice;
    }
  }
  return choice;
}

// ============================================================ the roads as the run carries them out

RoadResult run_large_entry_road(ExtractionRun& run, size_t i, const DirectRange& direct, const fs::path& output) {
  Session& session = run.session;
  const std::string label = batch_label(session.units, i, i + 1);
  const uint64_t failures0 = read_failure_count(*session.storage);
  LargeEntryProgress progress;
  DecodeResult r = extract_large_entry(run, i, direct, output, progress, false);
  if (r.kind == DecodeResult::Kind::Failed && find_decode_failure(*r.error))
    r = confirm_large_entry_damage(run, i, direct, output, progress, std::move(*r.error), failures0);
  if (r.kind == DecodeResult::Kind::Paused) return RunOutcome{Paused{.redo = true}};
  if (r.kind == DecodeResult::Kind::Failed)
    return RunOutcome{Failed{disk_full_error(std::move(*r.error), fs::path(label))}};
  CommitResult committed = commit_batch(run, i, i + 1, std::move(r.output), false, output);
  if (!committed) return RunOutcome{Failed{std::move(committed.error().error)}};
  return std::nullopt;
}

uint32_t writer_threads(const WritersSetting& setting) { return std::min(setting.threads(), MAX_WRITERS); }

namespace {

size_t large_files(const UnitTable& units, size_t i) {
  size_t n = 0;
  for (const EntryView e : units.entries(i, i + 1))
    if (e.kind == EntryKind::File && e.size >= thresholds().large_file) ++n;
  return n;
}

}  // namespace

bool batch_uses_writers(const UnitTable& units, size_t start, size_t end, uint32_t count, bool sequential_only) {
  if (count < 2) return false;
  size_t total = 0, holding = 0;
  bool two_in_one = false;
  for (size_t i = start; i < end; ++i) {
    size_t n = large_files(units, i);
    total += n;
    if (n) ++holding;
    if (n >= 2) two_in_one = true;
  }
  if (sequential_only) return total >= 2;
  return holding < count && two_in_one;
}

DecodeResult merge_writer_results(DecodeResult decoded, std::optional<Error> w, bool abnormal) {
  if (decoded.kind == DecodeResult::Kind::Failed) {
    if (w && is_earlier_failure(*decoded.error)) decoded.error = std::move(w);
    return decoded;
  }
  if (w) {
    DecodeResult out{DecodeResult::Kind::Failed, {}, std::move(w)};
    out.output.made = std::move(decoded.output.made);
    return out;
  }
  if (abnormal) {
    DecodeResult out{DecodeResult::Kind::Failed, {}, writers::writer_stopped_error()};
    out.output.made = std::move(decoded.output.made);
    return out;
  }
  return decoded;
}

namespace {

// The links of a block that is not a tar, checked before anything is written.
Result<bool> walk_block_links(const stream::ResumableStream& s, const stream::Resume* at, const ExtractionRun& run) {
  auto cursor = TRY(s.open_cursor(at));
  if (stop_set(run)) return false;
  for (;;) {
    stream::CursorEvent ev = TRY(cursor->next(STREAM_ITEM_LIMIT));
    if (auto* h = std::get_if<stream::HeaderEvent>(&ev)) {
      if (h->entry.kind == EntryKind::Link) {
        auto checked = check_link_target(h->entry.link_target ? std::optional<std::string_view>(*h->entry.link_target)
                                                              : std::nullopt);
        if (!checked)
          return fail(
              std::move(checked.error()).context("extracting '{}'", display_text::escape_controls(h->entry.path)));
      }
    } else if (std::holds_alternative<stream::EndEvent>(ev)) {
      return true;
    }
    if (stop_set(run)) return false;
  }
}

}  // namespace

RoadResult run_stream_road(ExtractionRun& run, size_t i, const stream::ResumableStream& s, bool frees,
                           const fs::path& output) {
  Session& session = run.session;
  const std::string label = batch_label(session.units, i, i + 1);
  const stream::Resume* at = resumed_here(session, session.units.start(i)) ? &*session.resume : nullptr;
  std::optional<stream::Resume> at_copy;
  if (at) at_copy = *at;
  const uint64_t faults_before = read_failure_count(*session.storage);

  if (!s.is_tar()) {
    auto walked = walk_block_links(s, at_copy ? &*at_copy : nullptr, run);
    if (!walked) return RunOutcome{Failed{wrap_disk_full(run, i, label, std::move(walked.error()))}};
    if (!*walked) return RunOutcome{Paused{}};
  }
  auto opened = s.open_cursor(at_copy ? &*at_copy : nullptr);
  if (!opened) return RunOutcome{Failed{std::move(opened.error())}};
  // The stream decodes on a thread of its own while this one writes.
  std::unique_ptr<stream::StreamCursor> cursor = stream::decode_ahead_of(std::move(*opened), STREAM_ITEM_LIMIT);

  // The real sink goes with the unit; the run holds one that hears nothing.
  std::unique_ptr<ProgressSink> lent = std::move(run.bytes_sink);
  run.bytes_sink = std::make_unique<NullSink>();
  NullSink none;
  ProgressSink& sink = lent ? *lent : static_cast<ProgressSink&>(none);

  const uint32_t n = writer_threads(session.writers);
  DecodeResult r;
  if (n >= 2 && large_files(session.units, i) >= 2) {
    writers::Scope scope;
    if (auto started = scope.start(n, &sink); !started) {
      r = failed(std::move(started.error()));
    } else {
      DecodeResult decoded =
          extract_stream(run, i, std::move(cursor), frees, output, &scope.pool(), sink, faults_before);
      bool abnormal = scope.close_and_join();
      r = merge_writer_results(std::move(decoded), scope.first_failure(), abnormal);
    }
  } else {
    r = extract_stream(run, i, std::move(cursor), frees, output, nullptr, sink, faults_before);
  }
  run.bytes_sink = std::move(lent);

  if (r.kind == DecodeResult::Kind::Paused) return RunOutcome{Paused{.redo = true}};
  if (r.kind == DecodeResult::Kind::Failed)
    return RunOutcome{Failed{wrap_disk_full(run, i, label, std::move(*r.error))}};
  CommitResult committed = commit_batch(run, i, i + 1, std::move(r.output), true, output);
  if (!committed) return RunOutcome{Failed{std::move(committed.error().error)}};
  return std::nullopt;
}

}  // namespace kestrune::inline engine
