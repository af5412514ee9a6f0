// The choice of road per unit, and the large-entry road: one stored or
// deflated entry decoded straight from the archive into its working file,
// with a restart point committed every 256 MiB and the archive punched
// behind it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/archive/raw.hpp"
#include "core/archive/resumable.hpp"
#include "core/base/display.hpp"
#include "core/fs/files.hpp"
#include "core/engine/roads.hpp"
#include "core/engine/writers.hpp"

namespace kestrune::inline engine {

namespace {

// Pins the sum at UINT64_MAX instead of wrapping. A wrapped sum would turn a huge amount into a
// tiny one and upset the space checks built on it: UINT64_MAX - 1 plus 5 gives UINT64_MAX, not 3.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A relaxed load is enough because the flag stands alone and no other data is read on the strength
// of it. A run without a flag is never stopped this way.
bool stop_set(const ExtractionRun& run) { return run.stop && run.stop->load(std::memory_order_relaxed); }

std::string quoted_path(std::string_view path) { return text::format("'{}'", display_text::escape_controls(path)); }

DecodeResult paused() { return DecodeResult{DecodeResult::Kind::Paused, {}, std::nullopt}; }
DecodeResult failed(Error e) { return DecodeResult{DecodeResult::Kind::Failed, {}, std::move(e)}; }

Result<void> fsync_retry(int fd) {
  // Only an interrupted call is repeated. Any other error goes straight back, so that a commit
  // never records bytes whose flush failed.
  while (::fsync(fd) != 0)
    if (errno != EINTR) return fail(Error::last_os_error());
  return {};
}

// Flushes each folder from `from` up to and including the destination.
Result<void> sync_up_to(fs::path from, const fs::path& destination) {
  const fs::path stop = destination.lexically_normal();
  // A new folder's name is stored in its parent, so flushing the innermost folder alone could lose
  // the path to it in a crash. With destination /out and `from` /out/a/b, the folders flushed are
  // /out/a/b, /out/a and /out. The tests for a root, an empty path and a missing parent end the
  // climb if the destination is not met.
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
    // The access time is left as it is; only the modification time comes from the archive.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(entry.mtime->sec);
    times[1].tv_nsec = static_cast<long>(entry.mtime->nsec);
    if (::futimens(fd, times) != 0) return fail(Error::last_os_error());
  }
  if (entry.mode) {
    // The mask keeps the nine permission bits, so set-user-ID, set-group-ID and sticky bits
    // recorded in an archive are dropped.
    uint32_t bits = *entry.mode & 0777;
    // A mode that denies reading is applied once the file was read back.
    if (read_back && !(bits & 0400)) {
      // An entry of mode 0200 that will be read back gets 0600 for now, and 0200 goes to the
      // caller, which hands it on in the read-back record's `deferred_mode`.
      deferred = bits;
      bits |= 0400;
    }
    while (::fchmod(fd, bits) != 0)
      if (errno != EINTR) return fail(Error::last_os_error());
  }
  return {};
}

// Read-back guards against releasing archive bytes whose extracted copy is wrong. A kept archive
// still has those bytes, so the extra reading is left out there.
bool read_back_on(const ExtractionRun& run) { return !run.journal.keep && !no_read_back(); }

// The resume point names its unit by start offset and not by index, because indexes shift once
// committed units are dropped from the session.
bool resumed_here(const Session& s, const Unit& u) { return s.resume && s.resume->unit == u.start; }

}  // namespace

// ============================================================ space

Result<void> check_space_for_part(ExtractionRun& run, const fs::path& destination, std::string_view label,
                                  uint64_t size, std::optional<uint64_t> cap, uint64_t extra) {
  uint64_t free = TRY(free_space(destination));
  // `extra` is room the caller expects on top of what is free now. The reserve is then taken off,
  // with zero as the floor, since an unsigned subtraction would otherwise wrap to an enormous
  // amount.
  uint64_t sum = add_sat(free, extra);
  uint64_t available = sum > run.reserve ? sum - run.reserve : 0;
  uint64_t block = std::max<uint64_t>(block_size_at(destination), 1);
  // Rounds up to whole blocks, as a file occupies them: 10000 bytes with 4096-byte blocks need (2
  // + 1) * 4096 = 12288. The inner test catches a product that would overflow and asks for
  // UINT64_MAX instead.
  uint64_t needed = size % block == 0 ? size : (size / block + 1 > UINT64_MAX / block ? UINT64_MAX : (size / block + 1) * block);
  // With a cap, the part need not fit whole: archive space released along the way makes room for
  // the rest, so only the cap plus a margin has to be free now.
  if (cap) needed = std::min(needed, add_sat(*cap, PART_MARGIN));
  if (needed <= available) return {};
  uint64_t more = needed - available;
  std::string message = text::format(
      "not enough disk space to continue: the next part of {} requires {} and {} is available ({} reserved).\n{} more "
      "is required. Progress is saved; free up space and resume the extraction.",
      label, format_size(needed), format_size(available), format_size(run.reserve), format_size(more));
  return fail(Error::of(NoRoom{message, more}));
}

Error journal_overrun_error(std::string_view path) {
  return Error(text::format(
      "the journal records more of '{}' written than the archive holds. The archive will not be modified",
      display_text::escape_controls(path)));
}

Error crc_mismatch_error() {
  return Error::wrap(DamagedData{Fault::Checksum}, Error("its data does not match its checksum (CRC mismatch)"));
}

ReadBackRecord large_entry_read_back_record(const LargeEntryProgress& p, const UnitEntry& entry) {
  // Covers only the bytes since the last commit, as earlier ranges were read back when they were
  // committed. `p.crc` is the CRC of everything before `range_start`. For a 600 MiB entry last
  // committed at 512 MiB, the range is 512 to 600 MiB and the prefix CRC stands for the first 512;
  // with no commit the range starts at 0 and has no prefix.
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

DecodeResult extract_large_entry(ExtractionRun& run, size_t index, const DirectRange& direct,
                                 const fs::path& destination, LargeEntryProgress& progress, bool second_reading) {
  // Decodes from the resume point, or from the entry's start, into the working file, commits at
  // intervals, and renames the file once length and CRC agree. `progress` belongs to the caller
  // because it must outlive a failure: confirm_large_entry_damage compares where two readings
  // stopped and what they had produced.
  Session& session = run.session;
  const Unit& unit = session.units[index];
  if (unit.entries.empty()) return failed(Error("a unit without entries reached the large-entry road"));
  const UnitEntry& entry = unit.entries.front();
  const std::string shown = display_text::escape_controls(entry.path);
  auto extracting = [&](Error e) { return std::move(e).context("extracting '{}'", shown); };
  // Nothing decoded from reads the storage answered with zeros is committed.
  const uint64_t faults_before = read_failure_count(*session.storage);

  const fs::path output = destination / entry.path;
  const fs::path working = side_path(output, PART_SUFFIX);
  const bool read_back = read_back_on(run);

  // 2. Where the entry stands.
  uint64_t written = 0, bit = direct.start * 8;
  uint32_t resume_crc = 0;
  if (resumed_here(session, unit)) {
    // Positions in the archive are counted in bits because a deflate block can begin in the middle
    // of a byte. A fresh entry whose data starts at byte 1000 begins at bit 8000.
    written = session.resume->written;
    bit = session.resume->bit;
    resume_crc = session.resume->crc;
  }
  const uint64_t written_before = written;
  // Refused before any folder or file is touched. The later subtractions `entry.size - written`
  // also rely on `written` never exceeding the size.
  if (written_before > entry.size) return failed(extracting(journal_overrun_error(entry.path)));

  // 3.
  if (auto parent = fs::path(entry.path).parent_path(); !parent.empty())
    if (auto r = create_folder_beneath(destination, parent.native()); !r) return failed(extracting(std::move(r.error())));

  // 4. What a previous run set aside as damaged is where this one goes on.
  if (written_before != 0 && session.skip_damaged) {
    struct stat st;
    fs::path damaged = side_path(output, DAMAGED_SUFFIX);
    // The damaged copy is taken back only when neither a working file nor a final file stands.
    // lstat does not follow links, so even a dangling link counts as standing there, and the
    // rename itself refuses to replace a file that appears in between.
    if (::lstat(working.c_str(), &st) != 0 && ::lstat(output.c_str(), &st) != 0 && ::lstat(damaged.c_str(), &st) == 0)
      if (auto r = platform::rename_noreplace(damaged, working); !r)
        return failed(extracting(std::move(r.error()).context("reopening {}", damaged)));
  }

  // 5.
  WorkingRequest request;
  request.verify = read_back || session.put_back;
  request.prefix_crc = resume_crc;
  request.has_crc = direct.crc32.has_value();
  request.crc = direct.crc32.value_or(0);
  request.stop = run.stop.get();
  request.written = written_before;
  request.size = entry.size;
  // A resume point can belong to this unit with zero bytes written, so the byte count alone does
  // not tell a resumed entry from a fresh one.
  request.resuming = written_before != 0 || resumed_here(session, unit);
  request.put_back = session.put_back;
  request.destination = destination;
  auto opened = open_working_file(output, working, request);
  if (!opened) {
    if (is_interrupted(opened.error())) return paused();
    return failed(extracting(std::move(opened.error())));
  }
  platform::Fd fd = std::move(*opened);

  // 6.
  progress = LargeEntryProgress{written_before, written_before, 0, 0, 1, resume_crc};
  // Two checksums run side by side. `file_crc` covers the file from its first byte, seeded with
  // the journal's value on a resume, and is compared with the archive's CRC at the end;
  // `range_crc` restarts from zero at each commit and serves the read-back.
  uint32_t file_crc = resume_crc;

  // The work sits in a lambda so that each failure inside it leaves through one place below, which
  // closes the file, decides whether the working file stays and tells a pause from a failure.
  auto body = [&]() -> Result<std::optional<ReadBackRecord>> {
    // 7. The deflate history is the file's own tail.
    std::vector<uint8_t> window;
    if (direct.deflate && written_before) {
      // Deflate may copy from up to 32 KiB back, so decoding cannot go on without those bytes.
      // With only 10000 bytes written, the window is those 10000, read from offset 0.
      size_t len = static_cast<size_t>(std::min<uint64_t>(written_before, DEFLATE_WINDOW));
      window.resize(len);
      if (::lseek(fd.get(), static_cast<off_t>(written_before - len), SEEK_SET) < 0) return fail(Error::last_os_error());
      size_t got = 0;
      while (got < len) {
        ssize_t n = ::read(fd.get(), window.data() + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::last_os_error());
        if (n == 0) return fail(Error::io(IoKind::UnexpectedEof, "failed to fill whole buffer"));
        got += static_cast<size_t>(n);
      }
      // write_all is given no offset, so the descriptor has to stand exactly at the end of the
      // bytes already written.
      if (::lseek(fd.get(), static_cast<off_t>(written_before), SEEK_SET) < 0) return fail(Error::last_os_error());
    }
    // 8.
    auto decoder = TRY(resumable::seek_to_point(raw::storage_read_at(*session.storage, nullptr), direct.start,
                                                direct.len,
                                                direct.deflate ? resumable::Method::Deflate : resumable::Method::Stored,
                                                bit, window));
    // 10.
    const storage::HolePunchProbe& probe = session.punch_probe->get(*session.storage, session.handed_folder);
    // Goes false for good once a punch reports that it freed nothing. `cap` reads it at each call,
    // so from then on the whole remainder of the entry must fit in the free space.
    bool freeing = probe.frees_space && !run.journal.keep;
    const std::string label = quoted_path(entry.path);
    auto cap = [&]() -> std::optional<uint64_t> {
      if (!freeing) return std::nullopt;
      return add_sat(probe.release_unit, probe.release_unit);
    };
    TRY(check_space_for_part(run, destination, label, entry.size - written, cap(), 0));

    const uint8_t check = session.reader->entry_check(unit);
    std::vector<uint8_t> buffer(LARGE_CHUNK, 0);
    uint64_t since_commit = 0;
    for (;;) {
      if (stop_set(run)) return fail(Error::io(IoKind::Interrupted, "interrupted"));
      auto got = resumable::read(*decoder, buffer);
      if (!got) {
        Error e = std::move(got.error());
        if (!direct.deflate) e = std::move(e).context("reading the archive");
        return fail(classify_entry_error(std::move(e), check, entry.size - written, true));
      }
      size_t n = *got;
      if (n == 0) break;
      uint64_t room = entry.size - written;
      // Bytes beyond the recorded size never reach the file. With size 100, 90 written and 16
      // decoded, 10 are written and the entry then fails as larger than recorded, because 16
      // exceeds the room of 10.
      size_t to_write = static_cast<size_t>(std::min<uint64_t>(n, room));
      if (to_write) {
        std::span<const uint8_t> piece(buffer.data(), to_write);
        TRY(platform::write_all(fd.get(), piece));
        file_crc = crc32_update(file_crc, piece);
        progress.range_crc = crc32_update(progress.range_crc, piece);
        progress.range_bytes += to_write;
        written += to_write;
        progress.written = written;
        if (run.bytes_sink) run.bytes_sink->report(to_write);
      }
      if (n > room) return fail(Error::wrap(DamagedData{Fault::Decode}, Error("it is larger than the archive records")));
      since_commit += to_write;
      // The last piece makes no commit here, since the finished entry is committed with its unit
      // by commit_batch. `since_commit` keeps growing while no restart point is found, so each
      // further piece tries again.
      if (since_commit < RESTART_INTERVAL || written == entry.size) continue;

      // 11.7. A restart point, when decoding can start again here.
      std::optional<uint64_t> restart;
      if (!direct.deflate) {
        // Stored data can be taken up at any byte, so the point is simply where reading stands.
        restart = decoder->consumed() * 8;
      } else if (decoder->stop_flags().at_boundary && !decoder->member_ended) {
        // Deflate can restart only between blocks, and not after the final one. The inflater may
        // have taken in bits it has not used yet, so these are subtracted: 1000 bytes consumed
        // with 5 bits unused gives 8000 - 5 = 7995.
        restart = decoder->consumed() * 8 - decoder->inflater.unused_bits_total();
      }
      if (!restart) {
        // Without a restart point nothing can be released, so the file grows while the archive
        // keeps its size. That is tolerated until free space falls to LOW_SPACE; stopping there
        // leaves the last commit as the place to go on from.
        uint64_t free = TRY(free_space(destination));
        uint64_t available = free > run.reserve ? free - run.reserve : 0;
        if (available <= LOW_SPACE) {
          uint64_t more = entry.size - written;
          return fail(Error::of(NoRoom{
              text::format("not enough disk space to continue: the compressed data of this entry has no resume point "
                           "in the last {}, so its archive space cannot be released yet. {} more is required (the "
                           "remainder of this file). Progress is saved; free up space and resume the extraction.",
                           format_size(since_commit), format_size(more)),
              more}));
        }
        continue;
      }

      // 11.8. The commit: flush, read back, save, and only then punch.
      const uint64_t b = *restart;
      // `progress` moves on to the next range before the commit runs, so the closed range is held
      // here for its read-back record. At the first commit of a fresh entry `old_start` is 0 and
      // no prefix CRC is given.
      const uint64_t old_start = progress.range_start;
      const uint32_t old_range_crc = progress.range_crc;
      const uint32_t old_crc = progress.crc;
      progress.range_start = written;
      progress.range_bytes = 0;
      progress.range_crc = 0;
      progress.crc = file_crc;
      auto commit = [&]() -> Result<void> {
        if (read_failure_count(*session.storage) != faults_before) return fail(read_fault_error(label, true));
        // The order matters in a crash. The file and its folders reach the disk before the journal
        // claims them, and the journal is saved before the archive is punched; punching first
        // could leave a journal whose restart point needs bytes that are gone.
        TRYC(fsync_retry(fd.get()), "flushing the extracted file to disk");
        TRY(sync_up_to(working.parent_path(), destination));
        if (read_back) {
          ReadBackRecord record;
          record.path = entry.path;
          if (old_start != 0) record.prefix_crc = old_crc;
          record.start = old_start;
          record.end = written;
          record.crc = old_range_crc;
          record.name_kind = NameKind::Working;
          ReadBackContext context{destination, run.stop.get(), !run.journal.resume.has_value()};
          std::vector<uint8_t> scratch(READ_BACK_BUFFER);
          TRY(check_read_back(record, context, scratch));
        }
        stream::Resume point{unit.start, written, b, file_crc, std::nullopt};
        std::optional<stream::Resume> before = run.journal.resume;
        run.journal.resume = point;
        // A failure here comes before the save, so the journal in memory goes back to the point
        // that is still the saved one.
        if (auto r = refresh_held_identity(run); !r) {
          run.journal.resume = before;
          return r;
        }
        if (auto r = journal::save(run.journal, run.paths); !r) {
          // The former point returns only when the error carries Unchanged. After other failures
          // the new one stays in memory, and the clean-up below then keeps the working file,
          // because a resume point exists.
          if (holds<Unchanged>(r.error())) run.journal.resume = before;
          return r;
        }
        session.resume = point;
        if (freeing) {
          // The division rounds down so that the byte holding the restart bit stays: bit 7995
          // gives 999, and byte 999 holds bits 7992 to 7999, where decoding would start again.
          bool punched = TRYC(storage::punch_hole(*session.storage, direct.start, b / 8), "freeing extracted archive bytes");
          if (!punched) freeing = false;
        }
        // The room for the next part is checked after the save, so running short here costs none
        // of the progress just committed.
        return check_space_for_part(run, destination, label, entry.size - written, cap(), 0);
      };
      TRY(commit());
      since_commit = 0;
    }

    // 12.
    if (written != entry.size)
      return fail(Error::wrap(DamagedData{Fault::Decode}, Error("it is smaller than the archive records")));
    if (direct.crc32 && *direct.crc32 != file_crc) return fail(crc_mismatch_error());
    if (read_failure_count(*session.storage) != faults_before) return fail(read_fault_error(label, true));
    // 13.
    std::optional<uint32_t> deferred;
    // Set after the last write, which would otherwise move the modification time again, and before
    // the flush, so that the flush covers it too.
    TRY(set_time_and_mode(fd.get(), entry, read_back, deferred));
    TRYC(fsync_retry(fd.get()), "flushing the extracted file to disk");
    fd.reset();
    TRY(rename_into_place(working, output, may_replace_existing(run.journal), session.put_back));
    if (!read_back) return std::optional<ReadBackRecord>();
    ReadBackRecord r = large_entry_read_back_record(progress, entry);
    r.deferred_mode = deferred;
    return std::optional<ReadBackRecord>(std::move(r));
  };

  auto result = body();
  fd.reset();
  if (!result) {
    Error err = std::move(result.error());
    // After a second reading that fails to decode, the working file must survive, because
    // confirm_large_entry_damage may set it aside as the damaged copy. Otherwise it is removed
    // only if this call started at byte 0 and no resume point depends on it.
    bool keep_for_damage = second_reading && find_decode_failure(err);
    if (written_before == 0 && !run.journal.resume && !keep_for_damage) ::unlink(working.c_str());
    // An interruption counts as a pause only if no decode failure lies in the same error; damage
    // is reported even then.
    if (is_interrupted(err) && !find_decode_failure(err)) return paused();
    return failed(extracting(std::move(err)));
  }
  DecodeResult out;
  if (*result) out.output.read_back.push_back(std::move(**result));
  out.output.made.push_back(output);
  return out;
}

// ============================================================ failures

uint64_t read_failure_count(const storage::ArchiveStorage& s) { return s.stats ? s.stats->read_faults.load() : 0; }

Error reread_mismatch_error() {
  return Error(
      "the archive's compressed data did not decode to the bytes it decoded to when the archive was opened, so one of "
      "the two readings of the archive returned wrong bytes. Nothing decoded since progress was last saved was "
      "committed, and nothing more was cut. Run the same command again; if this keeps happening, the drive, its "
      "connection or the computer's memory is unreliable");
}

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
  // A single failed decode does not prove damage, as a bad read looks the same. The entry is
  // decoded again, and only a repeat of the same fault, at the same byte, with the same output
  // counts as damage to be set aside and passed over.
  Session& session = run.session;
  const Unit& unit = session.units[index];
  const UnitEntry& entry = unit.entries.front();
  const std::string label = quoted_path(entry.path);
  storage::ReadStats* stats = session.storage->stats.get();
  const std::optional<Fault> fault1 = find_decode_failure(first);

  if (read_failure_count(*session.storage) != failures_before) return failed(archive_read_during_decode_error(first));
  const uint8_t check = session.reader->entry_check(unit);
  if (check == NEVER_DAMAGE || !session.skip_damaged) return failed(std::move(first));

  // Copied now because the second reading overwrites `progress`.
  const uint64_t written1 = progress.written;
  const uint32_t crc1 = progress.range_crc;
  const uint64_t cache0 = stats ? stats->unconfirmed_reads.load() : 0;
  if (stats) {
    // The request is in force only during the second reading and is withdrawn right after it, so a
    // return added between the two would leave it raised.
    stats->drop_requests.fetch_add(1);
    stats->drop_generation.fetch_add(1);
  }
  DecodeResult second = extract_large_entry(run, index, direct, destination, progress, true);
  if (stats) stats->drop_requests.fetch_sub(1);

  // A second reading that succeeds or pauses replaces the first failure altogether.
  if (second.kind != DecodeResult::Kind::Failed) return second;
  std::optional<Fault> fault2 = find_decode_failure(*second.error);
  if (!fault2) return second;

  // The second reading starts from the last point the first one committed, so when both stop at
  // the same byte their range CRCs cover the same bytes. The same byte count with a different CRC
  // means the readings disagreed, which is reported as unstable and not as damage.
  const bool same = fault2 == fault1 && progress.written == written1 && progress.range_crc == crc1;
  const bool reads_failed = read_failure_count(*session.storage) != failures_before;
  const bool cache_missed = stats && stats->unconfirmed_reads.load() != cache0;
  const fs::path output = destination / entry.path;
  const fs::path working = side_path(output, PART_SUFFIX);
  if (!same || reads_failed || cache_missed) {
    // With a resume point the working file holds the bytes a later run continues from, so it
    // stays.
    if (!run.journal.resume) ::unlink(working.c_str());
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
  // When nothing was saved there is no damaged copy, so neither a read-back nor a made path is
  // recorded for it.
  if (!run.journal.keep && !no_read_back() && *saved > 0)
    out.output.read_back.push_back(read_back_record_of_damaged(progress, entry.path));
  if (*saved > 0) out.output.made.push_back(side_path(output, DAMAGED_SUFFIX));
  return out;
}

Error classify_unit_error(const ExtractionRun& run, size_t index, Error err) {
  const uint8_t check = run.session.reader->entry_check(run.session.units[index]);
  bool damage = false;
  // Walks from the outermost error down its causes, since context may have been wrapped around the
  // one that tells of damage. An I/O error counts only if the unit's check allows a verdict of
  // damage at all. The error is kept either way; a run with skip_damaged merely gains the
  // explanation.
  for (const Error* e = &err; e && !damage; e = e->cause()) {
    const Payload& p = e->payload();
    if (std::holds_alternative<WrongChecksum>(p) || std::holds_alternative<ReadChanged>(p) ||
        std::holds_alternative<WrongLength>(p) || std::holds_alternative<DamagedData>(p))
      damage = true;
    else if (check != NEVER_DAMAGE && e->own_kind() != IoKind::None && classify_io_error(*e, check))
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
  // Releasing archive bytes helps the output only when both lie on the same device. A kept archive
  // or a narrowed selection releases nothing here.
  if (run.journal.keep || run.session.storage->selected) return false;
  return storage::same_device_as(*run.session.storage, output);
}

Result<RoadChoice> choose_road(ExtractionRun& run, size_t index, bool frees, const fs::path& output) {
  Session& session = run.session;
  const Unit& unit = session.units[index];
  const bool resumed = resumed_here(session, unit);
  // A lambda, so that free space is measured only when the conditions tested before it have not
  // already settled the road.
  auto needs_more = [&]() -> Result<bool> {
    uint64_t free = TRY(free_space(output));
    uint64_t available = free > run.reserve ? free - run.reserve : 0;
    return unit_needs(unit, block_size_at(output)).need_u > available;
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
    // A partly extracted unit must continue on a road that can resume. Here that means one
    // unencrypted file with directly readable data; otherwise the run fails instead of starting
    // over, as the archive may no longer hold the unit's first bytes.
    bool single = unit.entries.size() == 1 && unit.entries[0].kind == EntryKind::File && !unit.encrypted;
    std::optional<DirectRange> d = single ? direct_data_for_unit(session, index, frees) : std::nullopt;
    if (!d)
      return fail("the journal records '{}' as partially extracted, but it cannot be resumed",
                  display_text::escape_controls(unit.entries.empty() ? std::string() : unit.entries[0].path));
    choice.road = Road::LargeEntry;
    choice.direct = d;
    return choice;
  }
  if (auto d = direct_data_for_unit(session, index, frees)) {
    // A fresh entry takes this road only when the unit would not fit in the free space. Otherwise
    // the default RoadChoice is returned.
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
  const std::string label = batch_label(std::span<const Unit>(&session.units[i], 1));
  const uint64_t failures0 = read_failure_count(*session.storage);
  LargeEntryProgress progress;
  DecodeResult r = extract_large_entry(run, i, direct, output, progress, false);
  if (r.kind == DecodeResult::Kind::Failed && find_decode_failure(*r.error))
    r = confirm_large_entry_damage(run, i, direct, output, progress, std::move(*r.error), failures0);
  if (r.kind == DecodeResult::Kind::Paused) return RunOutcome{Paused{}};
  if (r.kind == DecodeResult::Kind::Failed) return RunOutcome{Failed{disk_full_error(std::move(*r.error), fs::path(label))}};
  // commit_batch has three outcomes: an error fails the run, false pauses it, and true lets the
  // caller go on, which an empty RoadResult stands for.
  CommitResult committed = commit_batch(run, i, i + 1, std::move(r.output), false, output);
  if (!committed) return RunOutcome{Failed{std::move(committed.error().error)}};
  if (!*committed) return RunOutcome{Paused{}};
  return std::nullopt;
}

uint32_t writer_threads(const WritersSetting& setting) { return std::min(setting.threads(), MAX_WRITERS); }

namespace {

size_t large_files(const Unit& u) {
  size_t n = 0;
  for (const UnitEntry& e : u.entries)
    if (e.kind == EntryKind::File && e.size >= LARGE_FILE) ++n;
  return n;
}

}  // namespace

bool batch_uses_writers(std::span<const Unit> units, uint32_t count, bool sequential_only) {
  if (count < 2) return false;
  size_t total = 0, holding = 0;
  bool two_in_one = false;
  for (const Unit& u : units) {
    size_t n = large_files(u);
    total += n;
    if (n) ++holding;
    if (n >= 2) two_in_one = true;
  }
  if (sequential_only) return total >= 2;
  // Writers are used if fewer units than threads hold large files and one unit holds two or more.
  // With 4 threads, three such units of which one has two large files give true; four such units
  // give false.
  return holding < count && two_in_one;
}

DecodeResult merge_writer_results(DecodeResult decoded, std::optional<Error> w, bool abnormal) {
  if (decoded.kind == DecodeResult::Kind::Failed) {
    // The decoder's error normally wins. It gives way to the writers' error only when
    // is_earlier_failure says so of it, as the decoder may have stopped merely because a writer
    // had.
    if (w && is_earlier_failure(*decoded.error)) decoded.error = std::move(w);
    return decoded;
  }
  if (w) {
    DecodeResult out{DecodeResult::Kind::Failed, {}, std::move(w)};
    // The paths already made are carried into the failed result, so they are not forgotten. A
    // pause also becomes a failure here if a writer failed.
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
  // Reads the block through once with a cursor of its own, so a bad link target is refused before
  // the first file is written. True means the end was reached, false that a stop was asked for.
  auto cursor = TRY(s.open_cursor(at));
  if (stop_set(run)) return false;
  for (;;) {
    stream::CursorEvent ev = TRY(cursor->next(STREAM_ITEM_LIMIT));
    if (auto* h = std::get_if<stream::HeaderEvent>(&ev)) {
      if (h->entry.kind == EntryKind::Link) {
        auto checked = check_link_target(h->entry.link_target ? std::optional<std::string_view>(*h->entry.link_target)
                                                              : std::nullopt);
        if (!checked)
          return fail(std::move(checked.error()).context("extracting '{}'", display_text::escape_controls(h->entry.path)));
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
  const Unit& unit = session.units[i];
  const std::string label = batch_label(std::span<const Unit>(&unit, 1));
  const stream::Resume* at = resumed_here(session, unit) ? &*session.resume : nullptr;
  std::optional<stream::Resume> at_copy;
  if (at) at_copy = *at;
  const uint64_t faults_before = read_failure_count(*session.storage);

  if (!s.is_tar()) {
    auto walked = walk_block_links(s, at_copy ? &*at_copy : nullptr, run);
    if (!walked) return RunOutcome{Failed{wrap_disk_full(run, i, label, std::move(walked.error()))}};
    if (!*walked) return RunOutcome{Paused{}};
  }
  // A new cursor from the same point, since the one used for the link check has been read to its
  // end.
  auto cursor = s.open_cursor(at_copy ? &*at_copy : nullptr);
  if (!cursor) return RunOutcome{Failed{std::move(cursor.error())}};

  // The real sink goes with the unit; the run holds one that hears nothing.
  std::unique_ptr<ProgressSink> lent = std::move(run.bytes_sink);
  // Progress is reported through `sink` alone while the unit runs, and whatever reports to the
  // run's own sink meanwhile goes unheard. The real one must be handed back before the function
  // returns, so no return may come between here and that step.
  run.bytes_sink = std::make_unique<NullSink>();
  NullSink none;
  ProgressSink& sink = lent ? *lent : static_cast<ProgressSink&>(none);

  const uint32_t n = writer_threads(session.writers);
  DecodeResult r;
  // Threads help only when there are two of them and two large files to share out; otherwise the
  // unit is written without a pool.
  if (n >= 2 && large_files(unit) >= 2) {
    writers::Scope scope;
    if (auto started = scope.start(n, &sink); !started) {
      r = failed(std::move(started.error()));
    } else {
      DecodeResult decoded =
          extract_stream(run, i, std::move(*cursor), frees, output, &scope.pool(), sink, faults_before);
      // The writers are joined before first_failure is asked, because one still at work could yet
      // fail.
      bool abnormal = scope.close_and_join();
      r = merge_writer_results(std::move(decoded), scope.first_failure(), abnormal);
    }
  } else {
    r = extract_stream(run, i, std::move(*cursor), frees, output, nullptr, sink, faults_before);
  }
  run.bytes_sink = std::move(lent);

  if (r.kind == DecodeResult::Kind::Paused) return RunOutcome{Paused{}};
  if (r.kind == DecodeResult::Kind::Failed) return RunOutcome{Failed{wrap_disk_full(run, i, label, std::move(*r.error))}};
  CommitResult committed = commit_batch(run, i, i + 1, std::move(r.output), true, output);
  if (!committed) return RunOutcome{Failed{std::move(committed.error().error)}};
  if (!*committed) return RunOutcome{Paused{}};
  return std::nullopt;
}

}  // namespace engine
