// Streamed extraction: a compressed tar or a single compressed file decoded
// once, from its start (or a stored restart point) forward, its files
// written as their data arrives. Every 256 MiB, at a restart point, what was
// decoded is checked against what the listing decoded there, what was
// written is flushed and read back, the point is saved in the journal, and
// only then are the archive bytes before it punched out.
#include "core/engine/roads/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/base/arith.hpp"
#include "core/base/display_text.hpp"
#include "core/base/thresholds.hpp"
#include "core/engine/commit.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/links.hpp"
#include "core/engine/open.hpp"
#include "core/engine/plan.hpp"
#include "core/engine/resume.hpp"
#include "core/engine/roads/progressive.hpp"
#include "core/engine/working.hpp"
#include "core/engine/writers.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal.hpp"

namespace kestrune::inline engine {

namespace {

// Subtraction that stops at zero, so that estimates such as remaining_ cannot wrap round to a huge
// number.
uint64_t sub_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Raised when the stop flag is seen; go() turns it into a paused result and not a failed one.
Error interrupted() { return Error::io(IoKind::Interrupted, "interrupted"); }

// A file at the top level has an empty parent and belongs to the destination itself; "a/b.txt"
// gives the folder a beneath it.
fs::path folder_of(const fs::path& destination, const std::string& rel) {
  fs::path parent = fs::path(rel).parent_path();
  return parent.empty() ? destination : destination / parent;
}

// The regular file being written.
struct OpenFile {
  // The entry as it will be extracted, after any rename, so its path can differ from the one in
  // the archive.
  UnitEntry entry;
  fs::path output;
  fs::path working;
  // One of fd and handle is set while the file is open: fd when this thread writes it, handle when
  // the pool does. The other methods pick their branch by that.
  std::optional<platform::Fd> fd;         // direct
  std::optional<writers::Handle> handle;  // handed over
  // Offset in the file where the next data goes. It starts at the header's count, which is not
  // zero when a file is continued from a restart point.
  uint64_t written = 0;
  // The bytes from here up to written, with range_crc over them, are what the next read-back
  // record covers. A restart point moves the start forward, so a file that spans several points is
  // read back piece by piece.
  uint64_t range_start = 0;
  uint32_t range_crc = 0;
  std::optional<uint32_t> crc;  // of all its bytes written; unknown after an old journal's point
  // The file was begun before this call, so a failure must leave its working file in place.
  bool resuming = false;
  bool committed_inside = false;     // a restart point was saved while it was open
  std::optional<uint32_t> deferred;  // handed over: the mode the commit applies
  // Made new in the cached folder: renamed there too, without the walk down
  // again. -1 when only the paths serve.
  int folder = -1;
};

// One pass over one unit. body() pulls events from the cursor and hands them to on_header,
// on_data, on_file_end and on_boundary, which share file_, the one regular file open at a time.
// Links, read-back records and folders gather in members; a restart point puts them in the
// journal, checks or flushes them, and what gathers after the last point leaves through go() for
// the caller to commit.
class StreamRun {
 public:
  StreamRun(ExtractionRun& run, size_t index, std::unique_ptr<stream::StreamCursor> cursor, bool may_free,
            const fs::path& destination, writers::Pool* pool, ProgressSink& bytes, uint64_t faults_before)
      : run_(run),
        session_(run.session),
        unit_start_(run.session.units.start(index)),
        index_(index),
        cursor_(std::move(cursor)),
        may_free_(may_free),
        destination_(destination),
        pool_(pool),
        bytes_(bytes),
        faults_before_(faults_before) {}

  // On success the output holds only what came after the last restart point, because on_boundary()
  // has already emptied the three lists for what it saved. On failure the open file is dropped
  // first and the files handed to the pool are waited for, so the writers are done with them when
  // the result is returned.
  DecodeResult go() {
    auto r = body();
    if (r) {
      DecodeResult out;
      out.output.links = std::move(links_);
      out.output.read_back = std::move(read_back_list_);
      out.output.folders = std::vector<fs::path>(folders_.begin(), folders_.end());
      return out;
    }
    abandon_open_file();
    wait_for_writers();
    if (is_interrupted(r.error())) return DecodeResult{DecodeResult::Kind::Paused, {}, std::nullopt};
    return DecodeResult{DecodeResult::Kind::Failed, {}, std::move(r.error())};
  }

 private:
  // A relaxed load is enough, as the flag is only polled and guards no other data.
  bool stop_set() const { return run_.stop && run_.stop->load(std::memory_order_relaxed); }

  // Where the part of the archive still held ends: the start of the unit before this one in the
  // list, or the cut point for the first unit.
  uint64_t prev() const { return index_ == 0 ? session_.cut_point : session_.units.start(index_ - 1); }

  // Bytes that freeing may leave behind at the ends of volumes. For a volume that ends between
  // this unit's start and prev(), the tail that does not fill a whole release unit is counted: a
  // length of 10 with a release unit of 4 adds 2. Zero when nothing is freed or the archive is not
  // in volumes.
  uint64_t gaps() const {
    if (!freeing_ || !session_.storage->volumes) return 0;
    uint64_t span = std::max<uint64_t>(probe_.release_unit, 1), sum = 0, p = prev();
    for (const storage::VolumeRow& v : *session_.storage->volumes) {
      uint64_t end = add_sat(v.start, v.length);
      if (v.start < p && end < p && end > unit_start_) sum = add_sat(sum, v.length % span);
    }
    return sum;
  }

  // While archive bytes are being freed, the output need not fit as a whole: two release units
  // plus the gaps bound what is asked for, and check_space_for_part() adds its margin. No value
  // means that nothing is given back, so all that remains must fit.
  std::optional<uint64_t> cap() const {
    if (!freeing_) return std::nullopt;
    return add_sat(add_sat(probe_.release_unit, probe_.release_unit), gaps());
  }

  Result<void> body() {
    // Start.
    end_held_ = add_sat(prev(), unit_start_);
    punch_from_ = unit_start_;
    // Decides whether checksums of written ranges are kept at all; record_of() gives no records
    // without it.
    read_back_ = !run_.journal.keep && !no_read_back();
    different_device_ = !same_device(storage::first_volume(*session_.storage), destination_);
    probe_ = session_.punch_probe->get(*session_.storage, session_.handed_folder);
    // Both are needed: the caller's permission and a probe that found that punching really frees
    // space. It can still turn false later, when a punch reports that it did nothing.
    freeing_ = may_free_ && probe_.frees_space;
    const stream::ResumableStream* s = session_.reader->unit_of(unit_for_reader(session_, index_));
    if (!s) return fail("the archive is not a compressed stream");
    std::optional<StreamFigures> figures = stream_figures(*s);
    // A selection commits no restart points, so it checks none.
    if (!session_.only) spans_ = listed_spans(*s);
    if (!session_.only) {
      remaining_ = figures ? figures->file_bytes : unit_needs(session_.units, index_, 4096).need_4096;
    } else {
      uint64_t u = block_size_at(destination_);
      // A selection counts each chosen entry except folders, rounded up to the block, plus a fixed
      // allowance: 5000 bytes in blocks of 4096 count as 8192 and the allowance. The sums
      // saturate.
      for (const EntryView e : session_.units.entries(index_, index_ + 1)) {
        if (e.kind == EntryKind::Folder) continue;
        uint64_t rounded = e.size % u == 0 ? e.size : add_sat(e.size - e.size % u, u);
        remaining_ = add_sat(remaining_, add_sat(rounded, ENTRY_ALLOWANCE));
      }
    }
    // A restart point inside a file names that file. When the point lies before its first byte,
    // the header reports nothing written, and this path is how on_header() still knows that the
    // file is being resumed.
    if (session_.resume && session_.resume->unit == unit_start_ && session_.resume->stream)
      if (const auto* f = session_.resume->stream->at.get<stream::TarAt::File>()) open_at_resume_ = f->path.native();
    // Runs before the first event, so a run without room stops before it writes. The last argument
    // counts as space already available.
    TRY(check_space_for_part(run_, destination_, "the archive", remaining_, cap(),
                             current_part_paths(session_, destination_)));
    if (stop_set()) return fail(interrupted());

    bool first_header = true;
    // The stop flag is looked at after each event is handled in full, so a stop falls between two
    // events and not within a write or a restart point.
    for (;;) {
      stream::CursorEvent ev = TRY(cursor_->next(STREAM_ITEM_LIMIT));
      if (auto* h = std::get_if<stream::HeaderEvent>(&ev)) {
        TRY(on_header(*h, first_header));
        first_header = false;
      } else if (auto* d = std::get_if<stream::DataEvent>(&ev)) {
        TRY(on_data(d->bytes));
      } else if (std::holds_alternative<stream::EntryEndEvent>(ev)) {
        TRY(on_file_end());
      } else if (std::holds_alternative<stream::RestartPointEvent>(ev)) {
        TRY(on_boundary());
      } else {
        // The stream may end only between files. The writers are settled before the last check, so
        // a failed write is reported ahead of a mismatch in the decoded data.
        if (file_) return fail("the tar stream ended inside a file");
        TRY(settle_writers());
        return check_decoded();
      }
      if (stop_set()) return fail(interrupted());
    }
  }

  Result<void> on_header(const stream::HeaderEvent& h, bool first) {
    // The path is compared before renames are applied, as the restart point holds the archive's
    // own name. The comparison counts for the first header only; a later entry of the same name is
    // a new file.
    bool resuming = h.written != 0 || (first && open_at_resume_ && h.entry.path == *open_at_resume_);
    UnitEntry entry = h.entry;
    if (auto renamed = renamed_entry(session_.renames, h.entry)) entry = std::move(*renamed);
    // The selection is matched against the renamed path. For a file, skipping_ makes on_data() and
    // on_file_end() pass over its events, which would otherwise be errors with no file open.
    if (session_.only && !selected(*session_.only, entry.path)) {
      if (entry.kind == EntryKind::File) skipping_ = true;
      return {};
    }
    const std::string shown = display_text::escape_controls(entry.path);
    const fs::path output = destination_ / entry.path;
    switch (entry.kind) {
      case EntryKind::Folder:
        TRYC(create_folder_beneath(destination_, entry.path), "extracting '{}'", shown);
        folders_.insert(output);
        return {};
      case EntryKind::Link: {
        std::optional<std::string_view> target;
        if (entry.link_target) target = *entry.link_target;
        std::string checked = TRYC(check_link_target(target), "extracting '{}'", shown);
        // Links are only collected here; they go into the journal at a restart point or to the
        // caller at the end.
        links_.push_back(journal::Link{fs::path(entry.path), fs::path(checked), false});
        return {};
      }
      case EntryKind::HardLink:
        links_.push_back(hard_link_of(entry));
        return {};
      case EntryKind::File:
        break;
    }
    const std::string parent = fs::path(entry.path).parent_path().native();
    // Only large files that start from their beginning go to the pool. A resumed one is written on
    // this thread, because its working file must be opened again and continued.
    const bool to_writers = pool_ && entry.size >= thresholds().large_file && !resuming;
    // The folder of the file before was made already.
    const bool made = !to_writers && !parent.empty() && parent == made_parent_;
    if (!parent.empty() && !made) TRYC(create_folder_beneath(destination_, parent), "extracting '{}'", shown);
    made_parent_ = to_writers ? std::string() : parent;
    OpenFile f;
    f.entry = entry;
    f.output = output;
    f.working = side_path(output, PART_SUFFIX);
    f.resuming = resuming;
    f.written = h.written;
    f.range_start = h.written;
    // A file begun at byte 0 starts a fresh checksum. One continued from this unit's restart point
    // takes up the checksum saved there; otherwise it stays unknown, and on_data() does not start
    // one halfway through.
    if (h.written == 0) f.crc = 0;
    else if (session_.resume && session_.resume->unit == unit_start_) f.crc = session_.resume->file_crc;
    if (to_writers) {
      // A mode that denies reading is given by the commit, after the read-back.
      UnitEntry given = entry;
      // The read-back has to open the file, so the owner's read bit is lent for a while: mode 0200
      // is written as 0600, and 0200 is kept in deferred for later.
      if (read_back_ && entry.mode && !(*entry.mode & 0400)) {
        f.deferred = *entry.mode & 0777;
        given.mode = (*entry.mode & 0777) | 0400;
      }
      writers::HandOver ho{given,
                           f.working,
                           f.output,
                           destination_,
                           session_.put_back,
                           may_replace_existing(run_.journal),
                           different_device_,
                           true};
      f.handle = TRYC(writers::hand_over(*pool_, std::move(ho)), "extracting '{}'", shown);
    } else {
      WorkingRequest req;
      // The stored restart point counts only if it belongs to this unit; one of another unit says
      // nothing about this file.
      const stream::Resume* point =
          session_.resume && session_.resume->unit == unit_start_ ? &*session_.resume : nullptr;
      req.verify = resuming && h.written != 0 && (read_back_ || session_.put_back) && point && point->stream &&
                   point->stream->kind == stream::StreamKind::SevenZ;
      req.prefix_crc = point ? point->crc : 0;
      req.stop = run_.stop.get();
      req.written = h.written;
      req.size = entry.size;
      req.resuming = resuming;
      req.put_back = session_.put_back;
      req.destination = destination_;
      req.folders = &folder_cache_;
      auto fd = open_working_file(f.output, f.working, req);
      // Tried again once, and only when making the folder was skipped above. If it was made just
      // now, a missing path is a real error.
      if (!fd && made && io_kind(fd.error()) == IoKind::NotFound) {
        // The folder went away since the file before: made again, as for
        // the first file in it.
        TRYC(create_folder_beneath(destination_, parent), "extracting '{}'", shown);
        fd = open_working_file(f.output, f.working, req);
      }
      if (!fd) {
        if (is_interrupted(fd.error())) return fail(std::move(fd.error()));
        return fail(std::move(fd.error()).context("extracting '{}'", shown));
      }
      f.fd = std::move(*fd);
      // Borrows the cache's descriptor without owning it. That holds until the file ends, because
      // the cache is handed on only when the next working file is opened. The parents are compared
      // first, as the cache may stand at a different folder.
      if (!resuming && h.written == 0 && folder_cache_.fd.valid() &&
          folder_cache_.parent == f.working.lexically_relative(destination_).parent_path().native())
        f.folder = folder_cache_.fd.get();
    }
    file_ = std::move(f);
    return {};
  }

  Result<void> on_data(std::span<const uint8_t> bytes) {
    if (skipping_) return {};
    // Data is accepted only between a header and the end of its file.
    if (!file_) return fail("the tar stream holds data outside a file");
    OpenFile& f = *file_;
    const std::string shown = display_text::escape_controls(f.entry.path);
    if (f.fd) {
      TRYC(platform::write_all(f.fd->get(), bytes), "extracting '{}'", shown);
      bytes_.report(bytes.size());
    } else {
      // The writer gets a copy, because the event's bytes are only a view and the writer works on
      // another thread.
      TRYC(writers::send_chunk(*f.handle, std::vector<uint8_t>(bytes.begin(), bytes.end())), "extracting '{}'", shown);
    }
    // Two checksums run side by side: range_crc restarts at each restart point for the read-back,
    // while crc runs over the whole file and is saved in the point.
    if (read_back_) f.range_crc = crc32_update(f.range_crc, bytes);
    if (f.crc) f.crc = crc32_update(*f.crc, bytes);
    f.written += bytes.size();
    since_commit_ += bytes.size();
    remaining_ = sub_floor(remaining_, bytes.size());
    // Reached when a full interval has gone by and no restart point has come to release archive
    // bytes. Output then grows with nothing given back, so free space is read directly, at most
    // once every SPACE_CHECK_SPACING bytes to keep the lookups few.
    if (freeing_ && since_commit_ >= thresholds().restart_interval &&
        since_commit_ - last_check_ >= SPACE_CHECK_SPACING) {
      uint64_t free = TRY(free_space(destination_));
      uint64_t available = sub_floor(free, run_.reserve);
      // What the pool still has in flight is taken off as well, since the free space read above
      // does not yet show it.
      if (pool_) available = sub_floor(available, pool_->in_flight->load());
      if (available <= LOW_SPACE)
        return fail(Error::of(NoRoom{
            text::format("not enough disk space to continue: the compressed data has no resume point in the last {}, "
                         "so its space cannot be released yet. {} more is required (the remainder of the archive). "
                         "Progress is saved; free up space and resume the extraction.",
                         format_size(since_commit_), format_size(remaining_)),
            remaining_}));
      last_check_ = since_commit_;
    }
    return {};
  }

  // Describes the bytes from range_start to written. A partial record points at the working name,
  // as the file has no final name yet; a finished one points at the final name.
  std::optional<ReadBackRecord> record_of(const OpenFile& f, bool partial, std::optional<uint32_t> deferred) const {
    if (!read_back_) return std::nullopt;
    ReadBackRecord r;
    r.path = f.entry.path;
    r.start = f.range_start;
    r.end = f.written;
    r.crc = f.range_crc;
    r.name_kind = partial ? NameKind::Working : NameKind::Final;
    r.deferred_mode = deferred;
    return r;
  }

  Result<void> on_file_end() {
    if (skipping_) {
      skipping_ = false;
      return {};
    }
    if (!file_) return fail("the tar stream ends a file it never began");
    OpenFile& f = *file_;
    const std::string shown = display_text::escape_controls(f.entry.path);
    // The largest size that can still be padded is UINT64_MAX - 4095; beyond it the sum in the
    // next step would wrap round.
    if (f.entry.size > UINT64_MAX - 4095) return fail(cannot_pad_error(f.entry.path));
    // A size of 5000 pads to 8192. The 3192 bytes of difference are taken off remaining_ and added
    // to since_commit_ below, so both count whole 4096-byte blocks; an empty file adds nothing.
    const uint64_t padded = (f.entry.size + 4095) / 4096 * 4096;
    // Checked before the rename, so a file that came up short does not get its final name.
    if (f.written != f.entry.size)
      return fail(Error("it is smaller than the archive records").context("extracting '{}'", shown));
    std::optional<uint32_t> deferred;
    if (f.fd) {
      // Time and mode are set through the descriptor while the file still has its working name, so
      // the final name appears with both in place. The time comes after the last write, which
      // would have changed it again.
      auto finish = [&]() -> Result<void> {
        int fd = f.fd->get();
        if (f.entry.mtime) {
          struct timespec times[2];
          times[0].tv_sec = 0;
          // Leaves the access time as it is; only the modification time comes from the archive.
          times[0].tv_nsec = UTIME_OMIT;
          times[1].tv_sec = static_cast<time_t>(f.entry.mtime->sec);
          times[1].tv_nsec = static_cast<long>(f.entry.mtime->nsec);
          if (::futimens(fd, times) != 0) return fail(Error::last_os_error());
        }
        if (f.entry.mode) {
          uint32_t bits = *f.entry.mode & 0777;
          // The same loan of the read bit as for files handed over in on_header(), here on the
          // descriptor.
          if (read_back_ && !(bits & 0400)) {
            deferred = bits;
            bits |= 0400;
          }
          if (platform::retry_eintr([&] { return ::fchmod(fd, bits); }) != 0) return fail(Error::last_os_error());
        }
        f.fd.reset();
        // Renames inside the folder descriptor the working file was made in; the other branch goes
        // by full paths.
        if (f.folder >= 0) {
          WorkingFile in_folder;
          in_folder.working = f.working;
          in_folder.final_path = f.output;
          in_folder.folder = f.folder;
          in_folder.part_name = f.working.filename().native();
          in_folder.final_name = f.output.filename().native();
          return rename_into_place(in_folder, may_replace_existing(run_.journal), session_.put_back);
        }
        return rename_into_place(f.working, f.output, may_replace_existing(run_.journal), session_.put_back);
      };
      TRYC(finish(), "extracting '{}'", shown);
    } else {
      deferred = f.deferred;
      auto done = TRYC(writers::finish_file(*f.handle), "extracting '{}'", shown);
      // The pool may still be at work on this file. Its signal is kept and waited for in
      // settle_writers(), so a failure there can surface later than this call.
      pending_.push_back(std::move(done));
    }
    if (auto r = record_of(f, false, deferred)) read_back_list_.push_back(*r);
    folders_.insert(folder_of(destination_, f.entry.path));
    remaining_ = sub_floor(remaining_, padded - f.entry.size);
    since_commit_ += padded - f.entry.size;
    file_.reset();
    return {};
  }

  // Waits until every handed-over file is done, then takes the first failure.
  Result<void> settle_writers() {
    if (!pool_) return {};
    // All signals are received before the results are looked at; otherwise a file still being
    // written could fail after the check had passed.
    for (auto& s : pending_) s->recv();
    pending_.clear();
    if (auto e = writers::next_result(*pool_->results)) return fail(std::move(*e));
    return {};
  }

  // What was decoded since the last restart point, before anything of it is
  // committed: no read the storage answered with zeros, and the bytes the
  // listing decoded from the same point (a read that returned wrong bytes
  // once shows here, while the gzip trailer comes only at the member's end).
  Result<void> check_decoded() {
    // The count is compared with the one the caller gave for the start, so a single read answered
    // with zeros since then fails the unit, even if the decoder accepted the data.
    if (read_failure_count(*session_.storage) != faults_before_)
      return fail(read_fault_error(batch_label(session_.units, index_, index_ + 1), true));
    if (spans_.empty()) return {};
    std::optional<stream::DecodedSpan> span = cursor_->take_decoded_span();
    if (!span) return {};
    // Spans are matched in order, one for one. One more than the listing recorded is a mismatch
    // too, not something to pass over.
    if (next_span_ >= spans_.size() || spans_[next_span_] != *span) return fail(reread_mismatch_error());
    ++next_span_;
    return {};
  }

  Result<void> on_boundary() {
    // A point that comes too early is passed over, and the data goes on counting towards the
    // interval. A selection saves no points at all.
    if (since_commit_ < thresholds().restart_interval || session_.only) return {};
    TRY(check_decoded());
    stream::Resume point = TRY(cursor_->resume_point());
    // Past the tar's end nothing is left to decode, and the unit's own commit
    // follows at once; a point there would lie at the archive's end, where
    // no resume can start.
    if (point.stream && point.stream->at.is<stream::TarAt::End>()) return {};
    std::optional<uint64_t> needed = cursor_->byte_position();
    ReadBackList records = std::move(read_back_list_);
    // The file still open is recorded up to its current offset, so the part of it that lies before
    // the point is read back as well.
    if (file_)
      if (auto r = record_of(*file_, true, std::nullopt)) records.push_back(*r);
    if (file_ && file_->handle) {
      const std::string shown = display_text::escape_controls(file_->entry.path);
      TRYC(writers::sync_file(*file_->handle), "extracting '{}'", shown);
    }
    // Must come before the flushes below: a file that a writer had not finished would be missing
    // from them, yet the journal would count it as extracted.
    TRY(settle_writers());
    if (file_) {
      // The open file's folder is added by hand, since on_file_end() adds folders only for
      // finished files.
      folders_.insert(folder_of(destination_, file_->entry.path));
      if (file_->fd)
        if (platform::retry_eintr([&] { return ::fsync(file_->fd->get()); }) != 0)
          return fail(Error::last_os_error().context("flushing the extracted file to disk"));
    }
    TRYC(platform::sync_file_system(destination_), "flushing extracted files to disk");
    TRY(flush_folder_file_systems(destination_, std::vector<fs::path>(folders_.begin(), folders_.end())));
    folders_.clear();
    // OUT_IS_COMMITTED (commit.cpp): the part is out, so a stop waits for its point.
    std::optional<CommittingMark> marked(std::in_place, run_.committing.get());
    ReadBackContext context{destination_, nullptr, !run_.journal.resume.has_value()};
    // Reading back comes before the deferred modes, which take the owner's read permission away
    // again.
    TRY(read_back_files(records, context, false));
    TRY(apply_deferred_modes(records, destination_));

    journal::Journal& j = run_.journal;
    // The old length is enough to undo the links, as they are only appended; the old restart point
    // is kept as a copy.
    const size_t old_links = j.links.size();
    const std::optional<stream::Resume> old_resume = j.resume;
    for (journal::Link& l : links_) j.links.push_back(std::move(l));
    links_.clear();
    point.unit = unit_start_;
    // Lets the next run carry on the checksum of the open file; on_header() picks it up from the
    // stored point.
    if (file_) point.file_crc = file_->crc;
    j.resume = point;
    auto saved = [&]() -> Result<void> {
      TRY(refresh_held_identity(run_));
      return journal::save(j, run_.paths);
    }();
    if (!saved) {
      // UNDO_ONLY_UNSAVED (commit.cpp): only a save that left the old journal
      // in place is undone in memory.
      if (holds<Unchanged>(saved.error())) {
        j.links.resize(old_links);
        j.resume = old_resume;
        return fail(std::move(saved.error()));
      }
      // The new journal may be in place (after the rename only its folder's
      // flush failed): the next run resumes from this point, so the open
      // file's working file holds all there is of what lies before it and
      // stays.
      session_.resume = point;
      if (file_) file_->committed_inside = true;
      if (holds<Replaced>(saved.error()))
        return fail(std::move(saved.error())
                        .context("{} was saved, but flushing its folder to disk failed", run_.paths.journal));
      return fail(std::move(saved.error()));
    }
    session_.resume = point;
    if (file_) file_->committed_inside = true;

    if (freeing_) {
      // The point is a bit offset and is rounded down to the byte it falls in: bit 803 gives byte
      // 100. If the cursor names an earlier byte position, the hole stops there.
      uint64_t upto = point.bit / 8;
      if (needed) upto = std::min(upto, *needed);
      if (upto > punch_from_) {
        bool punched =
            TRYC(storage::punch_hole(*session_.storage, punch_from_, upto), "freeing extracted archive bytes");
        if (punched) {
          // The next hole starts one granule early, so that a block only partly covered by this
          // one is wholly covered then. With a granule of 4096 and a hole up to 10000 it starts at
          // 5904, which takes in the block from 8192 to 12288. It does not go below the unit's
          // start.
          uint64_t granule = std::max<uint64_t>(probe_.block, 4096);
          punch_from_ = std::max(unit_start_, upto > granule ? upto - granule : 0);
          if (run_.archive_sink) run_.archive_sink->report(sub_floor(end_held_, upto));
        } else {
          // From here on cap() gives no value, so the check below asks for room for everything
          // that remains.
          freeing_ = false;
        }
      }
    }
    marked.reset();
    // The bytes up to here have been read back, so the next record of this file starts at the
    // current offset with a fresh checksum.
    if (file_ && read_back_) {
      file_->range_start = file_->written;
      file_->range_crc = 0;
    }
    // Runs after the point is saved and the bytes are freed, so a run that stops here for lack of
    // room resumes from this very point. No extra space is counted this time.
    TRY(check_space_for_part(run_, destination_, "the archive", remaining_, cap(), 0));
    since_commit_ = 0;
    last_check_ = 0;
    return {};
  }

  // A stop or failure: a file begun in this call that no restart point
  // covers is redone from the last point, so its working file goes.
  void abandon_open_file() {
    if (!file_) return;
    OpenFile& f = *file_;
    if (f.handle) {
      if (!f.committed_inside && !f.resuming) {
        writers::release_file(*f.handle);
        (void)platform::remove_made_file(f.working, std::nullopt);
      } else {
        writers::release_file(*f.handle);
      }
    } else {
      f.fd.reset();
      if (!f.committed_inside && !f.resuming) (void)platform::remove_made_file(f.working, std::nullopt);
    }
    file_.reset();
  }

  // Unlike settle_writers(), this leaves the results unread, because go() already has an error to
  // return.
  void wait_for_writers() {
    for (auto& s : pending_) s->recv();
    pending_.clear();
  }

  ExtractionRun& run_;
  Session& session_;
  const uint64_t unit_start_;
  size_t index_;
  std::unique_ptr<stream::StreamCursor> cursor_;
  bool may_free_;
  fs::path destination_;
  writers::Pool* pool_;
  ProgressSink& bytes_;
  uint64_t faults_before_;
  // Empty for a selection, which turns the comparison in check_decoded() off.
  std::span<const stream::DecodedSpan> spans_;  // the listing's, from the same point
  size_t next_span_ = 0;

  storage::HolePunchProbe probe_;
  bool freeing_ = false;
  bool read_back_ = false;
  bool different_device_ = false;
  bool skipping_ = false;
  uint64_t end_held_ = 0;
  // Start of the next hole; after a punch it lies up to one granule before the end of the last
  // one.
  uint64_t punch_from_ = 0;
  // An estimate of the output still to be written, used for the space checks and for the figure in
  // the message when room runs out.
  uint64_t remaining_ = 0;
  // Output since the last saved point, padding of finished files included. It reaches zero again
  // only when a restart point has been saved in full.
  uint64_t since_commit_ = 0;
  // The value of since_commit_ at the last free-space lookup, not a time or a file offset.
  uint64_t last_check_ = 0;
  std::optional<std::string> open_at_resume_;
  std::optional<OpenFile> file_;
  std::vector<journal::Link> links_;
  ReadBackList read_back_list_;
  std::set<fs::path> folders_;
  std::string made_parent_;  // the folder the last working file was made in
  FolderCache folder_cache_;
  // Signals of files handed over and ended but not yet waited for.
  std::vector<std::shared_ptr<writers::Signal>> pending_;
};

}  // namespace

Error cannot_pad_error(std::string_view path) {
  return Error(text::format("'{}' has a size Kestrune cannot pad", display_text::escape_controls(path)));
}

DecodeResult extract_stream(ExtractionRun& run, size_t index, std::unique_ptr<stream::StreamCursor> cursor,
                            bool may_free, const fs::path& destination, writers::Pool* pool, ProgressSink& bytes,
                            uint64_t faults_before) {
  // The object lives for this one call and takes over the cursor; the run, the pool and the
  // progress sink are borrowed and must outlast it.
  StreamRun s(run, index, std::move(cursor), may_free, destination, pool, bytes, faults_before);
  return s.go();
}

}  // namespace kestrune::inline engine
