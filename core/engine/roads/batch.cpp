// The batch road's decoding: a batch of units into files on the shared
// work-stealing pool.
#include "core/engine/roads/batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/archive/reader.hpp"
#include "core/base/arith.hpp"
#include "core/base/display_text.hpp"
#include "core/base/parallel.hpp"
#include "core/base/thresholds.hpp"
#include "core/engine/commit.hpp"
#include "core/engine/damage.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/finish.hpp"
#include "core/engine/links.hpp"
#include "core/engine/open.hpp"
#include "core/engine/plan.hpp"
#include "core/engine/replace.hpp"
#include "core/engine/resume.hpp"
#include "core/engine/roads/entry.hpp"
#include "core/engine/writers.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal.hpp"

namespace kestrune::inline engine {

namespace {

constexpr size_t SINK_BUFFER = 1310720;  // one 1 MiB request plus the 256 KiB write threshold
constexpr size_t READ_REQUEST = 1048576;
constexpr size_t WRITE_THRESHOLD = 262144;
constexpr size_t SMALL_REQUEST = 1024;
constexpr size_t LINK_TARGET_MAX = 65536;

Error interrupted() { return Error::io(IoKind::Interrupted, "interrupted"); }

bool stop_set(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

// What ends a decoding early: the run's stop flag and, for a batch decoded
// ahead, the run's thread no longer wanting it.
struct StopFlags {
  const std::atomic<bool>* stop = nullptr;
  const std::atomic<bool>* halt = nullptr;
};

bool stop_set(const StopFlags& f) { return stop_set(f.stop) || stop_set(f.halt); }

// ------------------------------------------------------------ unit decoding

struct FailureRecord {
  uint64_t entry = 0;
  uint64_t bytes = 0;
  uint32_t crc = 0;
  Fault fault = Fault::Decode;
  bool operator==(const FailureRecord&) const = default;
};

// What decoding a run's units reads: shared by every job, read only.
struct DecodeContext {
  ExtractionRun* run = nullptr;
  fs::path destination;
  bool read_back = false;
  bool skip_damaged = false;
  bool put_back = false;
  bool replace = false;  // a replace policy moved the files in the way aside
  StopFlags stop;
  ProgressSink* progress = nullptr;
  const Selection* selection = nullptr;
  storage::ReadStats* stats = nullptr;
  writers::Pool* writers = nullptr;  // the batch's writer threads, when it has them
};

// A file handed to a writer thread, not yet known to be in place.
struct Handed {
  std::shared_ptr<writers::Signal> done;
  std::string path;
  fs::path final_path;
  std::optional<ReadBackRecord> record;          // its path is `path`'s, set as it is kept
  std::shared_ptr<const platform::FileId> made;  // set by the writer as it creates the file
};

// One decoding job's sink: its buffer, and what the current unit handed over.
// The buffer is left unfilled: a job of small files touches only its first
// bytes, and zeroing it cost more than their data.
struct UnitSink {
  const DecodeContext* ctx = nullptr;
  std::unique_ptr<uint8_t[]> bytes = std::make_unique_for_overwrite<uint8_t[]>(SINK_BUFFER);
  std::span<uint8_t> buffer{bytes.get(), SINK_BUFFER};
  std::vector<journal::Link> links;
  ReadBackList read_back;
  MadeList made;
  std::vector<Handed> handed;
  std::vector<FailureRecord> failures;
  uint64_t read_failures_at_start = 0;
  uint64_t entries_seen = 0;
  bool trust_tail = false;
  EntryCheck entry_check = EntryCheck::NeverDamage;
  const Unit* unit = nullptr;  // the unit being decoded (selection-mapped)
  FolderCache folder;
};

struct CopyProgress {
  uint64_t written = 0;
  uint32_t crc = 0;
  bool keep_crc = false;
  bool reader_crc = false;  // the data's reader keeps the CRC of what it gave
};

Result<size_t> read_retrying(stream::ByteReader& reader, std::span<uint8_t> buf) {
  for (;;) {
    auto r = reader.read(buf);
    if (r || !storage::is_interrupted(r.error())) return r;
  }
}

uint64_t read_faults(const DecodeContext& c) { return c.stats ? c.stats->read_faults.load() : 0; }

// The damage bookkeeping of a failed read: the error to pass on, Skipped,
// or none (a checksum fault: the unit goes on with its next entry).
struct DamageNote {
  const UnitEntry* entry = nullptr;
  uint64_t index = 0;
  uint64_t bytes = 0;
  uint32_t crc = 0;
  const fs::path* working = nullptr;  // a regular file being written
  const fs::path* final_path = nullptr;
  bool link = false;  // a link whose target could not be read
};

struct Settled {
  std::optional<Error> error;  // none: the failure was set aside
  uint64_t saved = 0;
  bool set_aside = false;
  bool attempted = false;  // a set-aside was tried: its working file stays where it failed
};

Settled record_damage(UnitSink& sink, Error err, const DamageNote& note) {
  const DecodeContext& c = *sink.ctx;
  std::optional<Fault> fault = find_decode_failure(err);
  if (fault && read_faults(c) != sink.read_failures_at_start) return {archive_read_during_decode_error(err)};
  if (!c.skip_damaged || sink.entry_check == EntryCheck::NeverDamage || !fault) return {std::move(err)};
  Settled out;
  if (note.working) {
    auto saved = set_aside_damaged_entry(c.run->session, *note.entry, *note.working, *note.final_path, *fault, 0);
    if (!saved) return {std::move(saved.error()), 0, false, true};
    out.saved = *saved;
    out.set_aside = true;
  } else if (note.link) {
    record_damaged_entry(c.run->session, *note.entry, 0,
                         *fault == Fault::Decode ? journal::DamageReason::Decode : journal::DamageReason::Checksum, 0);
  }
  sink.failures.push_back(FailureRecord{note.index, note.bytes, note.crc, *fault});
  if (*fault != Fault::Checksum) out.error = Error::of(Skipped{});
  return out;
}

// The copy loop: the entry's data to `write`, checked against its recorded size.
template <class Write>
Result<void> check_written_size(UnitSink& sink, uint64_t expected, stream::ByteReader& reader, CopyProgress& progress,
                                Write&& write) {
  const DecodeContext& c = *sink.ctx;
  std::span<uint8_t> buf(sink.buffer);
  if (stop_set(c.stop)) return fail(interrupted());
  for (;;) {
    size_t held = 0;
    bool ended = false;
    std::optional<Error> read_error;
    size_t target = c.skip_damaged ? READ_REQUEST : WRITE_THRESHOLD;
    while (held < target) {
      size_t want =
          c.skip_damaged ? std::min(SMALL_REQUEST, READ_REQUEST - held) : std::min(READ_REQUEST, buf.size() - held);
      auto r = read_retrying(reader, buf.subspan(held, want));
      if (!r) {
        read_error = std::move(r.error());
        break;
      }
      if (*r == 0) {
        ended = true;
        break;
      }
      held += *r;
    }
    uint64_t room = expected - progress.written;
    size_t now = static_cast<size_t>(std::min<uint64_t>(held, room));
    if (now) {
      TRY(write(buf.first(now)));
      progress.written += now;
      if (progress.keep_crc && !progress.reader_crc) progress.crc = crc32_update(progress.crc, buf.first(now));
    }
    if (held > room) return fail(data_damage_error(sink.entry_check, "it is larger than the archive records"));
    if (read_error)
      return fail(
          classify_entry_error(std::move(*read_error), sink.entry_check, expected - progress.written, sink.trust_tail));
    if (ended) {
      if (progress.written == expected) {
        // Everything read was written, so the reader's CRC is the file's.
        if (progress.reader_crc) progress.crc = reader.crc_so_far().value_or(0);
        return {};
      }
      return fail(data_damage_error(sink.entry_check, "it is smaller than the archive records"));
    }
    if (stop_set(c.stop)) return fail(interrupted());
  }
}

Result<void> write_fd(int fd, std::span<const uint8_t> bytes, ProgressSink* progress) {
  TRY(platform::write_all(fd, bytes));
  if (progress) progress->report(bytes.size());
  return {};
}

Result<void> write_entry(UnitSink& sink, uint64_t index, const UnitEntry& entry, stream::ByteReader& data);

// A large file written by a writer thread: this thread only copies its data
// over, and the batch's writers are joined before anything is committed.
Result<void> hand_over_file(UnitSink& sink, const UnitEntry& entry, stream::ByteReader& data) {
  const DecodeContext& c = *sink.ctx;
  const fs::path final_path = c.destination / entry.path;
  const fs::path working = side_path(final_path, PART_SUFFIX);
  UnitEntry given = entry;
  std::optional<uint32_t> deferred;
  // MODES_AFTER_READ_BACK (commit.cpp)
  if (c.read_back && entry.mode && !(*entry.mode & 0400)) {
    deferred = *entry.mode & 0777;
    given.mode = *deferred | 0400;
  }
  writers::HandOver ho{std::move(given), working, final_path, c.destination, c.put_back, c.replace, false, false};
  writers::Handle h = TRY(writers::hand_over(*c.writers, std::move(ho)));
  CopyProgress progress;
  progress.keep_crc = c.read_back;
  progress.reader_crc = progress.keep_crc && data.crc_so_far() == uint32_t{0};
  auto copied = check_written_size(sink, entry.size, data, progress, [&](std::span<const uint8_t> b) {
    return writers::send_chunk(h, std::vector<uint8_t>(b.begin(), b.end()));
  });
  if (!copied) {
    // Abandoned, the writer removes the working file it made, and nothing
    // that was there before it.
    h.data->close_sender();
    h.completion->recv();
    return copied;
  }
  Handed handed{TRY(writers::finish_file(h)), entry.path, final_path, std::nullopt, h.made};
  if (c.read_back)
    handed.record = ReadBackRecord{{}, std::nullopt, 0, entry.size, progress.crc, NameKind::Final, deferred};
  sink.handed.push_back(std::move(handed));
  return {};
}

// A handed-over file counts as made once its writer is done with it and
// recorded no failure: a rename that failed leaves what was in the way,
// which is not the run's to remove.
void settle_handed(UnitSink& sink) {
  for (Handed& f : sink.handed) {
    f.done->recv();
    if (writers::has_failure(*sink.ctx->writers->results, f.path)) continue;
    sink.made.push_back(f.final_path.native(), *f.made);
    if (f.record) {
      f.record->path = f.path;
      sink.read_back.push_back(*f.record);
    }
  }
  sink.handed.clear();
}

// Keeps a file's read-back record. Its path is viewed where a unit table
// holds it, which lives as long as the run: a block of a million tiny files
// then holds no second copy of its paths.
void keep_read_back(UnitSink& sink, uint64_t index, ReadBackRecord record) {
  const Unit* unit = sink.unit;
  if (unit && unit->table && index < unit->entry_count()) {
    const std::string_view held = unit->view(index).path;
    if (held == record.path) {
      record.path = held;
      sink.read_back.push_back_shared(record);
      return;
    }
  }
  sink.read_back.push_back(record);
}

Result<void> write_regular_file(UnitSink& sink, uint64_t index, const UnitEntry& entry, stream::ByteReader& data) {
  const DecodeContext& c = *sink.ctx;
  // A damaged entry is set aside from its working file here, so that road keeps its files.
  if (c.writers && entry.size >= thresholds().large_file && !c.skip_damaged) return hand_over_file(sink, entry, data);
  WorkingFile wf = TRY(create_working_file(c.destination, entry.path, sink.folder));
  CopyProgress progress;
  progress.keep_crc = c.read_back || c.skip_damaged;
  // A damaged entry's saved part needs the CRC of exactly what was written.
  progress.reader_crc = progress.keep_crc && !c.skip_damaged && data.crc_so_far() == uint32_t{0};

  std::optional<uint32_t> deferred;
  auto finish = [&]() -> Result<void> {
    TRY(check_written_size(sink, entry.size, data, progress,
                           [&](std::span<const uint8_t> b) { return write_fd(wf.fd.get(), b, c.progress); }));
    if (entry.mtime) {
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = static_cast<time_t>(entry.mtime->sec);
      times[1].tv_nsec = static_cast<long>(entry.mtime->nsec);
      if (::futimens(wf.fd.get(), times) != 0)
        return fail(Error::last_os_error().context("setting the time of {}", wf.working));
    }
    if (entry.mode) {
      uint32_t bits = *entry.mode & 0777;
      // MODES_AFTER_READ_BACK (commit.cpp)
      if (c.read_back && !(bits & 0400)) {
        deferred = bits;
        bits |= 0400;
      }
      if (::fchmod(wf.fd.get(), bits) != 0)
        return fail(Error::last_os_error().context("setting the permissions of {}", wf.working));
    }
    return {};
  }();
  // What a removal of the batch's files later checks it is removing.
  const platform::FileId made = platform::file_id(wf.fd.get()).value_or(platform::FileId{});
  wf.fd.reset();

  if (!finish) {
    Error err = std::move(finish.error());
    if (is_interrupted(err) || is_disk_full(err) || !find_decode_failure(err)) {
      remove_working_file(wf);
      return fail(std::move(err));
    }
    DamageNote note{&entry, index, progress.written, progress.crc, &wf.working, &wf.final_path, false};
    Settled s = record_damage(sink, std::move(err), note);
    if (s.set_aside && s.saved > 0) sink.made.push_back(side_path(wf.final_path, DAMAGED_SUFFIX).native(), made);
    if (s.set_aside && s.saved > 0 && c.read_back)
      keep_read_back(
          sink, index,
          ReadBackRecord{entry.path, std::nullopt, 0, progress.written, progress.crc, NameKind::Damaged, std::nullopt});
    if (!s.set_aside && !s.attempted) remove_working_file(wf);
    if (s.error) return fail(std::move(*s.error));
    return {};
  }

  if (auto r = rename_into_place(wf, c.replace, c.put_back); !r) {
    remove_working_file(wf);
    return r;
  }
  sink.made.push_back(wf.final_path.native(), made);
  if (c.read_back)
    keep_read_back(sink, index,
                   ReadBackRecord{entry.path, std::nullopt, 0, entry.size, progress.crc, NameKind::Final, deferred});
  return {};
}

Result<void> write_entry(UnitSink& sink, uint64_t index, const UnitEntry& entry, stream::ByteReader& data) {
  const DecodeContext& c = *sink.ctx;
  switch (entry.kind) {
    case EntryKind::Folder:
      return create_folder_beneath(c.destination, entry.path);
    case EntryKind::HardLink:
      sink.links.push_back(hard_link_of(entry));
      return {};
    case EntryKind::Link: {
      std::string target;
      std::vector<uint8_t> piece(SMALL_REQUEST);
      for (;;) {
        auto r = read_retrying(data, piece);
        if (!r) {
          Error err = classify_entry_error(std::move(r.error()), sink.entry_check, entry.size, sink.trust_tail);
          DamageNote note{&entry, index, 0, 0, nullptr, nullptr, true};
          Settled s = record_damage(sink, std::move(err), note);
          if (s.error) return fail(std::move(*s.error));
          return {};
        }
        if (*r == 0) break;
        target.append(reinterpret_cast<const char*>(piece.data()), *r);
        if (target.size() > LINK_TARGET_MAX) break;
      }
      if (entry.link_target) target = *entry.link_target;
      std::string checked = TRY(check_link_target(target));
      sink.links.push_back(journal::Link{fs::path(entry.path), fs::path(checked), false});
      return {};
    }
    case EntryKind::File:
      return write_regular_file(sink, index, entry, data);
  }
  return {};
}

// Reads an entry that is not selected past, keeping what damage needs.
Result<void> read_past(UnitSink& sink, uint64_t index, const UnitEntry& entry, stream::ByteReader& data) {
  const DecodeContext& c = *sink.ctx;
  uint64_t count = 0;
  uint32_t crc = 0;
  std::span<uint8_t> buf(sink.buffer);
  for (;;) {
    if (stop_set(c.stop)) return fail(interrupted());
    size_t want = c.skip_damaged ? SMALL_REQUEST : READ_REQUEST;
    auto r = read_retrying(data, buf.first(want));
    if (!r) {
      uint64_t remaining = entry.size > count ? entry.size - count : 0;
      Error err = classify_entry_error(std::move(r.error()), sink.entry_check, remaining, sink.trust_tail);
      DamageNote note{&entry, index, entry.kind == EntryKind::File ? count : 0, crc, nullptr, nullptr, false};
      Settled s = record_damage(sink, std::move(err), note);
      if (s.error)
        return fail(std::move(*s.error).context("reading past '{}'", display_text::escape_controls(entry.path)));
      return {};
    }
    if (*r == 0) return {};
    count += *r;
    if (c.skip_damaged) crc = crc32_update(crc, buf.first(*r));
  }
}

// The entry as the run writes it: the reader's header with the unit's own
// (renamed) path.
UnitEntry entry_for(const UnitSink& sink, uint64_t index, const UnitEntry& header) {
  UnitEntry e = header;
  if (sink.unit && index < sink.unit->entry_count()) {
    const EntryView mine = sink.unit->view(index);
    e.path = mine.path;
    if (e.kind == EntryKind::HardLink) e.hard_link_target = mine.hard_link_target;
  } else if (auto r = renamed_entry(sink.ctx->run->session.renames, header)) {
    e = std::move(*r);
  }
  return e;
}

Result<void> unit_sink_entry(UnitSink& sink, const UnitEntry& header, stream::ByteReader& data) {
  uint64_t index = sink.entries_seen++;
  UnitEntry entry = entry_for(sink, index, header);
  if (sink.ctx->selection && !selected(*sink.ctx->selection, entry.path)) return read_past(sink, index, entry, data);
  auto r = write_entry(sink, index, entry, data);
  if (!r) return fail(std::move(r.error()).context("extracting '{}'", display_text::escape_controls(entry.path)));
  return {};
}

// The second reading: the same bytes read again, nothing written.
struct VerifySink {
  std::vector<uint8_t> buffer = std::vector<uint8_t>(READ_REQUEST);
  std::vector<FailureRecord> failures;
  StopFlags stop;
  uint64_t entries_seen = 0;
  bool trust_tail = false;
  EntryCheck entry_check = EntryCheck::NeverDamage;
};

Result<void> verify_sink_entry(VerifySink& v, const UnitEntry& entry, stream::ByteReader& data) {
  uint64_t index = v.entries_seen++;
  uint64_t count = 0;
  uint32_t crc = 0;
  auto record = [&](Error err) -> Result<void> {
    std::optional<Fault> fault = find_decode_failure(err);
    if (!fault) return fail(std::move(err));
    v.failures.push_back(FailureRecord{index, entry.kind == EntryKind::File ? count : 0,
                                       entry.kind == EntryKind::File ? crc : 0, *fault});
    if (*fault == Fault::Checksum) return {};
    return fail(Error::of(Skipped{}));
  };
  for (;;) {
    if (stop_set(v.stop)) return fail(interrupted());
    auto r = read_retrying(data, std::span<uint8_t>(v.buffer).first(SMALL_REQUEST));
    if (!r) {
      uint64_t remaining = entry.size > count ? entry.size - count : 0;
      return record(classify_entry_error(std::move(r.error()), v.entry_check, remaining, v.trust_tail));
    }
    if (*r == 0) break;
    size_t take = *r;
    if (entry.kind == EntryKind::File && count + take > entry.size) {
      size_t fits = static_cast<size_t>(entry.size - count);
      crc = crc32_update(crc, std::span<uint8_t>(v.buffer).first(fits));
      count += fits;
      return record(data_damage_error(v.entry_check, "it is larger than the archive records"));
    }
    count += take;
    crc = crc32_update(crc, std::span<uint8_t>(v.buffer).first(take));
  }
  if (entry.kind == EntryKind::File && count < entry.size)
    return record(data_damage_error(v.entry_check, "it is shorter than the archive records"));
  return {};
}

std::string unit_label(const Unit& u) {
  if (u.entry_count() == 1) return text::format("'{}'", display_text::escape_controls(u.view(0).path));
  return text::format("a block of {} entries", u.entry_count());
}

// The entries of a unit past the damage that stopped its decoding: what
// needs no data is made, the others are recorded as damaged with it.
Result<void> write_entries_after_damage(const DecodeContext& c, const Unit& unit, UnitSink& sink) {
  for (uint64_t i = sink.entries_seen; i < unit.entry_count(); ++i) {
    const UnitEntry e = unit.entry(i);
    if (c.selection && !selected(*c.selection, e.path)) continue;
    if (e.kind == EntryKind::Folder || (e.kind == EntryKind::File && e.size == 0)) {
      stream::MemoryReader none;
      if (auto r = write_entry(sink, i, e, none); !r)
        return fail(std::move(r.error()).context("extracting '{}'", display_text::escape_controls(e.path)));
    } else {
      record_damaged_entry(c.run->session, e, 0, journal::DamageReason::AfterDamage, 0);
    }
  }
  return {};
}

// Decodes one unit; with --skip-damaged a failure is damage only when a
// second reading repeats it exactly.
Result<void> decode_unit(const DecodeContext& c, stream::DecodePass& pass, const Unit& listed, UnitSink& sink) {
  Session& session = c.run->session;
  const Unit* unit = &listed;
  if (c.selection) {
    auto it = c.selection->whole_units.find(listed.start);
    if (it != c.selection->whole_units.end()) unit = &it->second;
  }
  sink.unit = unit;
  sink.entry_check = session.reader->entry_check(*unit);
  sink.trust_tail = false;
  sink.entries_seen = 0;
  sink.failures.clear();
  sink.read_failures_at_start = read_faults(c);
  // A solid block of a million files reads each back: room for all of its
  // records at once, rather than twice as many on the way by doubling.
  const size_t n = unit->entry_count();
  if (c.read_back) sink.read_back.reserve(n);

  bool stopped_at_damage = false;
  auto first = pass.run(*unit, [&](const UnitEntry& e, stream::ByteReader& r) { return unit_sink_entry(sink, e, r); });
  if (!first) {
    if (!is_skipped_damage(first.error())) {
      withdraw_damaged_entries(session, *unit, c.destination);
      return first;
    }
    stopped_at_damage = true;
  }
  if (sink.failures.empty()) return {};

  std::string label = unit_label(*unit);
  storage::ReadStats* stats = c.stats;
  uint64_t misses = stats ? stats->unconfirmed_reads.load() : 0;
  if (stats) {
    stats->drop_requests.fetch_add(1);
    stats->drop_generation.fetch_add(1);
  }
  VerifySink verify;
  verify.stop = c.stop;
  verify.entry_check = sink.entry_check;
  verify.trust_tail = false;
  auto second =
      pass.run(*unit, [&](const UnitEntry& e, stream::ByteReader& r) { return verify_sink_entry(verify, e, r); });
  if (stats) stats->drop_requests.fetch_sub(1);
  uint64_t misses_after = stats ? stats->unconfirmed_reads.load() : 0;

  auto withdraw = [&] { withdraw_damaged_entries(session, *unit, c.destination); };
  if (!second && !is_skipped_damage(second.error())) {
    withdraw();
    return second;
  }
  if (read_faults(c) != sink.read_failures_at_start) {
    withdraw();
    return fail(archive_read_during_decode_error(Error(text::format("{} failed to decode", label))));
  }
  if (verify.failures != sink.failures) {
    withdraw();
    return fail(unstable_decode_error(label, verify.failures.empty()));
  }
  if (misses_after != misses) {
    withdraw();
    return fail(
        "{} failed to decode twice in the same way, but the second time the archive could not be read past the "
        "system's cache, which may still hold the wrong bytes of a bad read, so this is not taken for damage and "
        "nothing was saved as damaged. Nothing was cut. This happens on a network share and on FUSE or overlay file "
        "systems, Android's shared storage among them: copy the archive to a local drive and run the command there",
        label);
  }

  if (stopped_at_damage) return write_entries_after_damage(c, *unit, sink);
  return {};
}

// Sinks handed from job to job: setting up a sink's large buffer for every
// unit cost more than decoding a small file.
class SinkPool {
 public:
  explicit SinkPool(const DecodeContext* ctx) : ctx_(ctx) {}

  std::unique_ptr<UnitSink> take() {
    {
      std::lock_guard g(lock_);
      if (!free_.empty()) {
        std::unique_ptr<UnitSink> s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<UnitSink>();
    s->ctx = ctx_;
    return s;
  }

  void give(std::unique_ptr<UnitSink> s) {
    s->links.clear();
    s->read_back.clear();
    s->made.clear();
    s->failures.clear();
    std::lock_guard g(lock_);
    free_.push_back(std::move(s));
  }

 private:
  const DecodeContext* ctx_;
  std::mutex lock_;
  std::vector<std::unique_ptr<UnitSink>> free_;
};

struct Slot {
  std::vector<journal::Link> links;
  ReadBackList read_back;
  MadeList made;
  std::optional<Error> error;
};

DecodeContext decode_context(ExtractionRun& run, const fs::path& destination, writers::Pool* writers,
                             const std::atomic<bool>* halt) {
  Session& session = run.session;
  DecodeContext c;
  c.run = &run;
  c.destination = destination;
  c.read_back = !run.journal.keep && !no_read_back();
  c.skip_damaged = session.skip_damaged;
  c.put_back = session.put_back;
  c.replace = may_replace_existing(run.journal);
  c.stop = {run.stop.get(), halt};
  c.progress = run.bytes_sink.get();
  c.selection = session.only ? &*session.only : nullptr;
  c.stats = session.storage->stats.get();
  c.writers = writers;
  return c;
}

// A reader that reads its archive only from start to end decodes the units
// one after another, in one pass, on this thread.
DecodeResult decode_in_order(const DecodeContext& c, size_t start, size_t end) {
  Session& session = c.run->session;
  DecodeResult out;
  auto pass = session.reader->start_pass(1);
  if (!pass) return {DecodeResult::Kind::Failed, {}, opening_archive_error(pass.error())};
  UnitSink sink;
  sink.ctx = &c;
  for (size_t k = end; k-- > start;) {
    auto r = decode_unit(c, **pass, session.units.lent(k), sink);
    settle_handed(sink);
    if (!r) {
      out.output.made = std::move(sink.made);
      if (is_interrupted(r.error())) {
        out.kind = DecodeResult::Kind::Paused;
        return out;
      }
      out.kind = DecodeResult::Kind::Failed;
      out.error = std::move(r.error());
      return out;
    }
  }
  out.output.links = std::move(sink.links);
  out.output.read_back = std::move(sink.read_back);
  out.output.made = std::move(sink.made);
  return out;
}

// Moves `from` onto the end of `to` and frees it: a solid block's slot
// holds a record for each of its files, which must not be held twice.
template <class T>
void append_freeing(std::vector<T>& to, std::vector<T>& from) {
  if (to.empty()) {
    to = std::move(from);
  } else {
    for (T& v : from) to.push_back(std::move(v));
  }
  std::vector<T>().swap(from);
}

void append_freeing(MadeList& to, MadeList& from) { to.append(std::move(from)); }
void append_freeing(ReadBackList& to, ReadBackList& from) { to.append(std::move(from)); }

// The units' outputs in the batch's order. The first failure is kept, unless
// it only stands for one a writer thread met and a later unit failed on its
// own; a stop shows only when nothing failed.
DecodeResult gather_slots(std::vector<Slot>& slots) {
  DecodeResult out;
  bool paused = false;
  std::optional<Error> kept;
  for (Slot& s : slots) {
    append_freeing(out.output.links, s.links);
    append_freeing(out.output.read_back, s.read_back);
    append_freeing(out.output.made, s.made);
    if (!s.error) continue;
    if (is_interrupted(*s.error)) {
      paused = true;
      continue;
    }
    if (!kept || (is_earlier_failure(*kept) && !is_earlier_failure(*s.error))) kept = std::move(s.error);
  }
  if (kept) {
    out.kind = DecodeResult::Kind::Failed;
    out.error = std::move(kept);
  } else if (paused) {
    out.kind = DecodeResult::Kind::Paused;
  }
  return out;
}

}  // namespace

namespace {

// Past this much data a run of one folder is split, so large files still
// spread over the threads.
constexpr uint64_t RUN_BYTES = uint64_t{8} << 20;

// The batch's units cut into runs of one folder each, as offsets from `start`
// with `end - start` last. A file system locks a folder for every name made
// in it, so threads that share a folder mostly wait on each other.
std::vector<size_t> folder_runs(const UnitTable& units, size_t start, size_t end) {
  std::vector<size_t> cuts{0};
  std::string_view folder;
  uint64_t bytes = 0;
  for (size_t k = start; k < end; ++k) {
    const size_t count = units.entry_count(k);
    std::string_view path = count == 0 ? std::string_view() : units.entry(k, 0).path;
    size_t slash = path.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (k > start && (parent != folder || bytes >= RUN_BYTES)) {
      cuts.push_back(k - start);
      bytes = 0;
    }
    folder = parent;
    for (size_t e = 0; e < count; ++e) bytes = add_sat(bytes, units.entry(k, e).size);
  }
  cuts.push_back(end - start);
  return cuts;
}

}  // namespace

DecodeResult decode_units_parallel(ExtractionRun& run, size_t start, size_t end, const fs::path& destination,
                                   writers::Pool* writers, const std::atomic<bool>* halt) {
  Session& session = run.session;
  const DecodeContext c = decode_context(run, destination, writers, halt);
  if (session.reader->sequential_only()) return decode_in_order(c, start, end);

  const size_t count = end - start;
  uint32_t threads = static_cast<uint32_t>(std::max<size_t>(1, usable_cores() / count));
  if (c.skip_damaged) threads = 1;

  std::vector<Slot> slots(count);
  SinkPool sinks(&c);
  const std::vector<size_t> runs = folder_runs(session.units, start, end);
  try {
    parallel_ranges(0, runs.size() - 1, 1, [&](const IndexRange& range) {
      const size_t first = runs[range.begin()], last = runs[range.end()];
      auto pass = session.reader->start_pass(threads);
      if (!pass) {
        for (size_t k = first; k != last; ++k) slots[k].error = opening_archive_error(pass.error());
        return;
      }
      std::unique_ptr<UnitSink> held = sinks.take();
      UnitSink& sink = *held;
      for (size_t k = first; k != last; ++k) {
        auto r = decode_unit(c, **pass, session.units.lent(start + k), sink);
        settle_handed(sink);
        slots[k].links = std::move(sink.links);
        slots[k].read_back = std::move(sink.read_back);
        slots[k].made = std::move(sink.made);
        sink.links.clear();
        sink.read_back.clear();
        sink.made.clear();
        if (!r) slots[k].error = std::move(r.error());
      }
      sinks.give(std::move(held));
    });
  } catch (...) {
    return {DecodeResult::Kind::Failed, {}, caught_exception(BATCH_NOT_DECODED)};
  }
  return gather_slots(slots);
}

// ============================================================ the run
}  // namespace kestrune::inline engine
