// engine::run: the unit loop of an in-place extraction, and the decoding of a
// batch of units into files on the shared work-stealing pool.
#include "core/engine/run.hpp"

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
#include "core/base/display.hpp"
#include "core/base/parallel.hpp"
#include "core/base/thresholds.hpp"
#include "core/engine/commit.hpp"
#include "core/engine/damage.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction.hpp"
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
constexpr std::string_view BATCH_NOT_DECODED = "the batch could not be decoded";

uint64_t mul_sat(uint64_t a, uint64_t b) { return a && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

Error interrupted() { return Error::io(IoKind::Interrupted, "interrupted"); }

bool stop_set(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

// What ends a decoding early: the run's stop flag and, for a batch decoded
// ahead, the run's thread no longer wanting it.
struct StopFlags {
  const std::atomic<bool>* stop = nullptr;
  const std::atomic<bool>* halt = nullptr;
};

bool stop_set(const StopFlags& f) { return stop_set(f.stop) || stop_set(f.halt); }

// The total size of the destination's file system over 16, kept within 1 MiB and 64 MiB.
uint64_t batch_margin(const fs::path& output) {
  struct statvfs v;
  fs::path at = absolute_path(output);
  if (::statvfs(at.c_str(), &v) != 0) return 1048576;
  uint64_t unit = v.f_frsize ? v.f_frsize : v.f_bsize;
  uint64_t total = mul_sat(v.f_blocks, unit);
  return std::clamp<uint64_t>(total / 16, 1048576, 67108864);
}

Result<uint64_t> available_space(const fs::path& output, uint64_t reserve) {
  uint64_t free = TRY(free_space(output));
  return free > reserve ? free - reserve : 0;
}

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
  std::optional<ReadBackRecord> record;
};

// One decoding job's sink: its buffer, and what the current unit handed over.
// The buffer is left unfilled: a job of small files touches only its first
// bytes, and zeroing it cost more than their data.
struct UnitSink {
  const DecodeContext* ctx = nullptr;
  std::unique_ptr<uint8_t[]> bytes = std::make_unique_for_overwrite<uint8_t[]>(SINK_BUFFER);
  std::span<uint8_t> buffer{bytes.get(), SINK_BUFFER};
  std::vector<journal::Link> links;
  std::vector<ReadBackRecord> read_back;
  std::vector<fs::path> made;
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

bool selected(const Selection& sel, std::string_view path) {
  std::string p = normal_path(path);
  for (const std::string& s : sel.paths) {
    std::string n = normal_path(s);
    if (n.empty() || p == n || (p.size() > n.size() && p.compare(0, n.size(), n) == 0 && p[n.size()] == '/'))
      return true;
  }
  return false;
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
  Handed handed{TRY(writers::finish_file(h)), entry.path, final_path, std::nullopt};
  if (c.read_back)
    handed.record = ReadBackRecord{entry.path, std::nullopt, 0, entry.size, progress.crc, NameKind::Final, deferred};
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
    sink.made.push_back(std::move(f.final_path));
    if (f.record) sink.read_back.push_back(std::move(*f.record));
  }
  sink.handed.clear();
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
  wf.fd.reset();

  if (!finish) {
    Error err = std::move(finish.error());
    if (is_interrupted(err) || is_disk_full(err) || !find_decode_failure(err)) {
      remove_working_file(wf);
      return fail(std::move(err));
    }
    DamageNote note{&entry, index, progress.written, progress.crc, &wf.working, &wf.final_path, false};
    Settled s = record_damage(sink, std::move(err), note);
    if (s.set_aside && s.saved > 0) sink.made.push_back(side_path(wf.final_path, DAMAGED_SUFFIX));
    if (s.set_aside && s.saved > 0 && c.read_back)
      sink.read_back.push_back(
          ReadBackRecord{entry.path, std::nullopt, 0, progress.written, progress.crc, NameKind::Damaged, std::nullopt});
    if (!s.set_aside && !s.attempted) remove_working_file(wf);
    if (s.error) return fail(std::move(*s.error));
    return {};
  }

  if (auto r = rename_into_place(wf, c.replace, c.put_back); !r) {
    remove_working_file(wf);
    return r;
  }
  sink.made.push_back(wf.final_path);
  if (c.read_back)
    sink.read_back.push_back(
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
  if (sink.unit && index < sink.unit->entries.size()) {
    const UnitEntry& mine = sink.unit->entries[index];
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
  if (u.entries.size() == 1) return text::format("'{}'", display_text::escape_controls(u.entries[0].path));
  return text::format("a block of {} entries", u.entries.size());
}

// The entries of a unit past the damage that stopped its decoding: what
// needs no data is made, the others are recorded as damaged with it.
Result<void> write_entries_after_damage(const DecodeContext& c, const Unit& unit, UnitSink& sink) {
  for (uint64_t i = sink.entries_seen; i < unit.entries.size(); ++i) {
    const UnitEntry& e = unit.entries[i];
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

  bool stopped_at_damage = false;
  auto first = pass.run(*unit, [&](const UnitEntry& e, stream::ByteReader& r) { return unit_sink_entry(sink, e, r); });
  if (!first) {
    if (!is_skipped_damage(first.error())) {
      withdraw_damaged_entries(session, unit->entries, c.destination);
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

  auto withdraw = [&] { withdraw_damaged_entries(session, unit->entries, c.destination); };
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
  std::vector<ReadBackRecord> read_back;
  std::vector<fs::path> made;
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
    auto r = decode_unit(c, **pass, session.units.unit(k), sink);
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

// The units' outputs in the batch's order. The first failure is kept, unless
// it only stands for one a writer thread met and a later unit failed on its
// own; a stop shows only when nothing failed.
DecodeResult gather_slots(std::vector<Slot>& slots) {
  DecodeResult out;
  bool paused = false;
  std::optional<Error> kept;
  for (Slot& s : slots) {
    for (journal::Link& l : s.links) out.output.links.push_back(std::move(l));
    for (ReadBackRecord& r : s.read_back) out.output.read_back.push_back(std::move(r));
    for (fs::path& p : s.made) out.output.made.push_back(std::move(p));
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
        auto r = decode_unit(c, **pass, session.units.unit(start + k), sink);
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

namespace {

Error mismatched_volumes() { return Error("The selected volumes do not match this extraction. Nothing was modified"); }

bool same_bindings(const std::vector<VolumeBinding>& a, const std::vector<VolumeBinding>& b) { return a == b; }

// A batch of the batch road: its units and its name in messages.
struct PlannedBatch {
  size_t start = 0;
  size_t end = 0;
  std::string label;
  uint64_t faults_before = 0;  // the storage's failed reads before it was decoded
  uint64_t faults_after = 0;   // and once it was
  uint64_t need = 0;           // what its units take on disk
};

// A batch decoded ahead of its commit.
struct DecodedBatch {
  PlannedBatch plan;
  DecodeResult result;
};

// Batches decoded ahead, in order, by the thread that decodes them while the
// run's thread commits the ones before.
struct AheadQueue {
  // How far ahead (thresholds' ahead_batches and ahead_bytes): batches, and
  // the bytes they need on disk, which stay taken until their commits cut the
  // archive.
  std::mutex lock;
  std::condition_variable changed;
  std::deque<DecodedBatch> ready;
  uint64_t ready_bytes = 0;
  bool finished = false;  // the decoding thread made its last batch
  bool halt = false;      // the run's thread wants no more batches
  // Set with `halt`: the batch being decoded stops where it is.
  std::atomic<bool> abort{false};
  // Why the decoding thread stopped before it was asked to, when something
  // threw there; the run ends with it once the batches made before are done.
  std::optional<Error> failure;
};

// The volumes the journal was started on: a run goes on with those only.
Result<void> check_volumes(ExtractionRun& run) {
  Session& session = run.session;
  journal::Journal& j = run.journal;
  bool selected_format = j.version == 12 || j.version == 13;
  if (selected_format != session.storage->selected) return fail(mismatched_volumes());
  if (j.keep) return {};
  std::optional<std::vector<VolumeBinding>> recorded = TRY(journal::check_selected_volumes(j));
  const auto& mine = session.storage->bindings;
  if (!recorded) {
    if (session.storage->selected && mine && !mine->empty()) return fail(mismatched_volumes());
  } else if (!mine || !same_bindings(*recorded, *mine)) {
    return fail(mismatched_volumes());
  }
  return {};
}

// What comes before the first unit: the refusals that leave everything as it
// was, the output folder, and the replace policy's move of the files in the way.
Result<void> prepare_run(ExtractionRun& run) {
  Session& session = run.session;
  journal::Journal& j = run.journal;
  TRY(check_volumes(run));
  {
    std::error_code ec;
    fs::create_directories(j.output, ec);
    if (ec) return fail(Error::from_errno(ec.value()).context("creating output folder {}", j.output));
  }
  // What is not selected stays in the archive, so nothing of it may be cut.
  if (session.only && !j.keep)
    return fail(
        Error("only some entries are selected, which are extracted only while the archive is kept. Nothing "
              "was modified"));
  // Kept archives refuse every change from here on.
  if (j.keep) session.storage->keep = true;
  TRY(complete_pending_cut(session));
  if (j.replace && !j.replace->moved) TRY(replace::move_aside_at_start(run));
  return {};
}

// The run's units, from the archive's end towards its start. A unit of a
// large entry or a stream goes by its own road; the others go in batches,
// each planned within the room left, decoded, then committed. While one batch
// is committed, a thread of its own decodes the next ones when nothing the
// commits change can change them: the flushes then overlap the decoding
// instead of stalling it, and each flush finds part of the next batches'
// data already written. The batches are still committed one at a time, in
// order, each with its own flush, read-back, save and cut.
class UnitLoop {
 public:
  explicit UnitLoop(ExtractionRun& run);
  UnitLoop(const UnitLoop&) = delete;
  UnitLoop& operator=(const UnitLoop&) = delete;
  // However the run ends, the batches decoded ahead and not committed leave
  // nothing behind that a run one batch at a time would not have left. The
  // run ends either way: a file that stays was told through the sink, and the
  // next run meets it with whatever else earlier attempts left.
  ~UnitLoop() { best_effort(drop_ahead()); }

  // Every unit, then the end of the run.
  RunOutcome drive();

 private:
  // What a step leaves to the loop: the run's end, the loop's next round with
  // nothing to commit, or (neither) the step after it.
  struct Step {
    std::optional<RunOutcome> end;
    bool again = false;
  };
  static Step ends(RunOutcome outcome) { return Step{std::move(outcome), false}; }
  static Step again() { return Step{std::nullopt, true}; }

  // What a decoding's result means for the loop.
  struct Verdict {
    std::optional<RunOutcome> outcome;  // the run ends
    bool retry = false;                 // the same units again, one per batch
  };

  // Planning a batch.
  Result<uint64_t> room_for_first_unit() const;
  uint64_t units_cap(size_t at) const;
  PlannedBatch plan_batch(size_t at, uint64_t available) const;

  // Decoding.
  uint64_t read_faults_now() const;
  DecodeResult decode_planned(PlannedBatch& plan, const std::atomic<bool>* halt);
  Verdict settle_decode(const PlannedBatch& plan, DecodeResult& decoded);
  std::optional<Step> take_own_road(const RoadChoice& road);
  Step decode_here(std::optional<DecodedBatch>& current);

  // Decoding ahead.
  std::optional<PlannedBatch> may_overlap(size_t at);
  bool wait_for_room();
  DecodedBatch decode_caught(PlannedBatch plan);
  void decode_ahead(size_t from);
  void start_ahead(size_t from);
  std::deque<DecodedBatch> stop_ahead();
  std::optional<DecodedBatch> next_ahead();
  bool drop_ahead();
  Step settle_ahead(DecodedBatch& current);

  // Committing, and retrying one unit per batch.
  Step commit(DecodedBatch& current);
  bool retry_single(const PlannedBatch& plan, const std::vector<fs::path>& made, const Error& err);
  Step redo_here(Error if_left);
  Step one_unit_per_batch(Error if_left);

  ExtractionRun& run_;
  Session& session_;
  const fs::path output_;
  const bool frees_;
  const uint64_t block_;
  const size_t count_;
  const bool overlap_;
  const bool forward_only_;
  bool single_unit_batches_ = false;
  size_t at_ = 0;  // the next unit to extract once the batches decoded ahead are committed
  AheadQueue ahead_;
  std::thread decoder_;
};

UnitLoop::UnitLoop(ExtractionRun& run)
    : run_(run),
      session_(run.session),
      output_(run.journal.output),
      frees_(frees_here(run, output_)),
      block_(block_size_at(output_)),
      count_(session_.units.size()),
      overlap_(!session_.reader->sequential_only() && !session_.skip_damaged && !session_.put_back),
      forward_only_(session_.reader->sequential_only()) {}

RunOutcome UnitLoop::drive() {
  for (;;) {
    std::optional<DecodedBatch> current = next_ahead();
    Step step;
    if (current) {
      step = settle_ahead(*current);
    } else {
      // The decoding thread has stopped and all it made was taken.
      if (ahead_.failure) return Failed{std::move(*ahead_.failure)};
      if (at_ >= count_) break;
      step = decode_here(current);
    }
    if (!step.end && !step.again) step = commit(*current);
    if (step.end) return std::move(*step.end);
  }
  return end_of_run(run_, output_);
}

// ------------------------------------------------------------ planning a batch

// The room the next batch may take, which the first unit must fit.
Result<uint64_t> UnitLoop::room_for_first_unit() const {
  const uint64_t avail = TRY(available_space(output_, run_.reserve));
  const uint64_t need_first = unit_needs(session_.units, at_, block_).need_u;
  if (need_first <= avail) return avail;
  uint64_t more = need_first - avail;
  std::string label = batch_label(session_.units, at_, at_ + 1);
  std::string message = text::format(
      "not enough disk space to continue: {} requires {} and {} is available ({} reserved).\n{} more is "
      "required. Progress is saved; free up space and resume the extraction.",
      label, format_size(need_first), format_size(avail), format_size(run_.reserve), format_size(more));
  return fail(Error::of(NoRoom{message, more}));
}

// How many units the batch from unit `at` may take. A forward-only reader's
// pass walks every header before the batch's first unit again, so there the
// cap grows by whole multiples with what lies before the batch, to about half
// of it: a run's walks then stay within about twice its units, instead of
// its units times its batches.
uint64_t UnitLoop::units_cap(size_t at) const {
  constexpr uint64_t WALK_SHARE = 2;
  const uint64_t cap = thresholds().batch_units;
  if (!forward_only_) return cap;
  const uint64_t before = count_ - std::min(at, count_);
  return mul_sat(cap, std::max<uint64_t>(1, before / (WALK_SHARE * Thresholds{}.batch_units)));
}

// The units of the batch road's next batch, from unit `at`, within the byte
// budget that `available` leaves.
PlannedBatch UnitLoop::plan_batch(size_t at, uint64_t available) const {
  PlannedBatch plan;
  plan.start = at;
  const uint64_t need_first = unit_needs(session_.units, at, block_).need_u;
  const uint64_t margin = batch_margin(output_);
  const uint64_t budget = std::min(std::max(need_first, thresholds().batch_floor),
                                   std::max(need_first, available > margin ? available - margin : 0));
  size_t window_end = static_cast<size_t>(std::min<uint64_t>(at + units_cap(at), count_));
  std::vector<uint64_t> folders = new_folders_per_unit(session_.units, at, window_end);
  plan.end = at + 1;
  uint64_t total = need_first;
  for (size_t k = at + 1; k < window_end && !single_unit_batches_; ++k) {
    if (session_.resume && session_.resume->unit == session_.units.start(k)) break;
    uint64_t cost = add_sat(unit_needs(session_.units, k, block_).need_u,
                            mul_sat(block_, k - at < folders.size() ? folders[k - at] : 0));
    if (add_sat(total, cost) > budget) break;
    total = add_sat(total, cost);
    plan.end = k + 1;
  }
  plan.need = total;
  plan.label = batch_label(session_.units, at, plan.end);
  return plan;
}

// ------------------------------------------------------------ decoding

uint64_t UnitLoop::read_faults_now() const {
  return session_.storage->stats ? session_.storage->stats->read_faults.load() : 0;
}

// Decodes a planned batch, inside a writer scope when its large files call
// for writer threads.
DecodeResult UnitLoop::decode_planned(PlannedBatch& plan, const std::atomic<bool>* halt) {
  plan.faults_before = read_faults_now();
  const uint32_t writer_count = writer_threads(session_.writers);
  DecodeResult out;
  if (batch_uses_writers(session_.units, plan.start, plan.end, writer_count, session_.reader->sequential_only())) {
    writers::Scope scope;
    if (auto started = scope.start(writer_count, run_.bytes_sink.get()); !started) {
      out = DecodeResult{DecodeResult::Kind::Failed, {}, std::move(started.error())};
    } else {
      DecodeResult inner = decode_units_parallel(run_, plan.start, plan.end, output_, &scope.pool(), halt);
      bool abnormal = scope.close_and_join();
      out = merge_writer_results(std::move(inner), scope.first_failure(), abnormal);
    }
  } else {
    out = decode_units_parallel(run_, plan.start, plan.end, output_, nullptr, halt);
  }
  plan.faults_after = read_faults_now();
  return out;
}

UnitLoop::Verdict UnitLoop::settle_decode(const PlannedBatch& plan, DecodeResult& decoded) {
  if (decoded.kind == DecodeResult::Kind::Paused) return {Paused{.redo = true}};
  // NO_ZEROS_COMMITTED (commit.cpp): what the batch wrote holds those
  // zeros, so none of it may stay under an entry's name.
  if (decoded.kind == DecodeResult::Kind::Done && plan.faults_after != plan.faults_before) {
    best_effort(remove_working_files(run_, plan.start, plan.end, output_, decoded.output.made));
    return {Failed{read_fault_error(plan.label, false)}};
  }
  if (decoded.kind == DecodeResult::Kind::Failed) {
    // On a retry the error stays with the result, for a later failure to report.
    if (retry_single(plan, decoded.output.made, *decoded.error)) return {std::nullopt, true};
    // REMOVE_ONLY_UNSAVED (commit.cpp): the batch was never saved, so its
    // files would stand under their names with nothing to say they are done.
    if (!session_.put_back) best_effort(remove_working_files(run_, plan.start, plan.end, output_, decoded.output.made));
    return {Failed{disk_full_error(std::move(*decoded.error), fs::path(plan.label))}};
  }
  return {};
}

// Large entries and streams release their bytes as they go: roads of their
// own (core/engine/roads.cpp), one unit each. None when the unit takes the
// batch road.
std::optional<UnitLoop::Step> UnitLoop::take_own_road(const RoadChoice& road) {
  RoadResult ended;
  if (road.road == Road::LargeEntry) {
    ended = run_large_entry_road(run_, at_, *road.direct, output_);
  } else if (road.road == Road::Stream) {
    ended = run_stream_road(run_, at_, *road.stream, frees_, output_);
  } else {
    return std::nullopt;
  }
  if (ended) return ends(std::move(*ended));
  ++at_;
  return again();
}

// Once the batches decoded ahead are committed: the next unit by its own
// road, or the next batch planned and decoded on the run's thread, which
// then starts the decoding of the batches after it.
UnitLoop::Step UnitLoop::decode_here(std::optional<DecodedBatch>& current) {
  if (stop_set(run_.stop.get())) return ends(Paused{});
  auto road = choose_road(run_, at_, frees_, output_);
  if (!road) return ends(Failed{std::move(road.error())});
  if (std::optional<Step> taken = take_own_road(*road)) return std::move(*taken);

  auto avail = room_for_first_unit();
  if (!avail) return ends(Failed{std::move(avail.error())});
  DecodedBatch d{plan_batch(at_, *avail), {}};
  d.result = decode_planned(d.plan, nullptr);
  Verdict verdict = settle_decode(d.plan, d.result);
  if (verdict.outcome) return ends(std::move(*verdict.outcome));
  if (verdict.retry) {
    single_unit_batches_ = true;
    return again();
  }
  current = std::move(d);
  if (!single_unit_batches_) start_ahead(current->plan.end);
  return {};
}

// ------------------------------------------------------------ decoding ahead

// The batch from unit `at`, when it may be decoded before the commits still
// to come.
std::optional<PlannedBatch> UnitLoop::may_overlap(size_t at) {
  if (!overlap_ || at >= count_ || session_.resume || stop_set(run_.stop.get())) return std::nullopt;
  auto road = choose_road(run_, at, frees_, output_);
  if (!road || road->road != Road::Batch) return std::nullopt;
  // Room is counted before the cuts of the commits still to come: a batch
  // that might need that room waits for them.
  auto avail = available_space(output_, run_.reserve);
  if (!avail) return std::nullopt;
  const uint64_t margin = batch_margin(output_);
  if (add_sat(unit_needs(session_.units, at, block_).need_u, margin) > *avail) return std::nullopt;
  return plan_batch(at, *avail);
}

// Waits until the queue takes one more batch; false once the run's thread
// wants no more.
bool UnitLoop::wait_for_room() {
  std::unique_lock g(ahead_.lock);
  ahead_.changed.wait(g, [&] {
    return ahead_.halt || ahead_.ready.empty() ||
           (ahead_.ready.size() < thresholds().ahead_batches && ahead_.ready_bytes < thresholds().ahead_bytes);
  });
  return !ahead_.halt;
}

// A batch decoded on the decoding thread: what it throws is its failure.
DecodedBatch UnitLoop::decode_caught(PlannedBatch plan) {
  DecodedBatch d{std::move(plan), {}};
  try {
    d.result = decode_planned(d.plan, &ahead_.abort);
  } catch (...) {
    d.result = DecodeResult{DecodeResult::Kind::Failed, {}, caught_exception(BATCH_NOT_DECODED)};
  }
  return d;
}

// The decoding thread: batches from unit `from` on, each queued for its
// commit, until one does not decode cleanly or may not be decoded ahead.
void UnitLoop::decode_ahead(size_t from) {
  size_t at = from;
  try {
    while (wait_for_room()) {
      // Nothing may escape this thread: a batch that throws while it is
      // planned ends the decoding ahead, one that throws while decoding
      // fails.
      std::optional<PlannedBatch> plan;
      try {
        plan = may_overlap(at);
      } catch (...) {
        Error why = caught_exception("planning the next batch");
        std::lock_guard g(ahead_.lock);
        ahead_.failure = std::move(why);
        break;
      }
      if (!plan) break;
      DecodedBatch d = decode_caught(std::move(*plan));
      const bool more = d.result.kind == DecodeResult::Kind::Done && d.plan.faults_after == d.plan.faults_before;
      at = d.plan.end;
      {
        std::lock_guard g(ahead_.lock);
        ahead_.ready_bytes = add_sat(ahead_.ready_bytes, d.plan.need);
        ahead_.ready.push_back(std::move(d));
      }
      ahead_.changed.notify_all();
      if (!more) break;
    }
  } catch (...) {
    // Out of memory queueing a batch: what it wrote is as uncommitted as a
    // stopped batch's, but no list of it is left to remove it by, so the
    // run ends with the failure instead of writing those units again.
    Error why = caught_exception("queueing a decoded batch");
    std::lock_guard g(ahead_.lock);
    if (!ahead_.failure) ahead_.failure = std::move(why);
  }
  std::lock_guard g(ahead_.lock);
  ahead_.finished = true;
  ahead_.changed.notify_all();
}

void UnitLoop::start_ahead(size_t from) {
  if (!overlap_ || from >= count_) return;
  ahead_.ready.clear();
  ahead_.ready_bytes = 0;
  ahead_.finished = false;
  ahead_.halt = false;
  ahead_.abort = false;
  ahead_.failure.reset();
  try {
    decoder_ = std::thread(&UnitLoop::decode_ahead, this, from);
  } catch (const std::system_error&) {
    ahead_.finished = true;  // the run goes on one batch at a time
  }
}

// Stops the decoding thread and hands back what it decoded but was not
// committed; its files are as uncommitted as those of any stopped batch.
std::deque<DecodedBatch> UnitLoop::stop_ahead() {
  {
    std::lock_guard g(ahead_.lock);
    ahead_.halt = true;
    ahead_.abort = true;
  }
  ahead_.changed.notify_all();
  if (decoder_.joinable()) decoder_.join();
  std::deque<DecodedBatch> left = std::move(ahead_.ready);
  ahead_.ready.clear();
  ahead_.ready_bytes = 0;
  ahead_.finished = true;
  return left;
}

// The next batch the decoding thread made, waiting for it; none when it
// has stopped and everything it made was taken.
std::optional<DecodedBatch> UnitLoop::next_ahead() {
  if (!decoder_.joinable()) return std::nullopt;
  std::optional<DecodedBatch> d;
  {
    std::unique_lock g(ahead_.lock);
    ahead_.changed.wait(g, [&] { return !ahead_.ready.empty() || ahead_.finished; });
    if (!ahead_.ready.empty()) {
      d = std::move(ahead_.ready.front());
      ahead_.ready.pop_front();
      ahead_.ready_bytes -= std::min(ahead_.ready_bytes, d->plan.need);
    }
  }
  ahead_.changed.notify_all();
  if (!d) decoder_.join();
  return d;
}

// Removes what the batches decoded ahead wrote; false when something of
// it could not be removed.
bool UnitLoop::drop_ahead() {
  bool all = true;
  for (DecodedBatch& d : stop_ahead())
    all = remove_working_files(run_, d.plan.start, d.plan.end, output_, d.result.output.made) && all;
  return all;
}

// A batch the decoding thread made, before its commit.
UnitLoop::Step UnitLoop::settle_ahead(DecodedBatch& current) {
  const PlannedBatch& plan = current.plan;
  // Decoded ahead, past the batch the stop came in, so it is not committed:
  // a pause keeps the batch in flight, not the ones after it. It pauses
  // either way: a file that stays was told through the sink, and the next
  // run meets it with whatever else earlier attempts left.
  if (stop_set(run_.stop.get())) {
    best_effort(remove_working_files(run_, plan.start, plan.end, output_, current.result.output.made));
    return ends(Paused{.redo = true});
  }
  DecodeResult& result = current.result;
  // Its room was counted before the cuts still to come: a full disk is
  // tried again by the run's own thread, with the room they left.
  if (result.kind == DecodeResult::Kind::Failed && is_disk_full(*result.error) && !session_.put_back &&
      remove_working_files(run_, plan.start, plan.end, output_, result.output.made))
    return redo_here(disk_full_error(std::move(*result.error), fs::path(plan.label)));
  Verdict verdict = settle_decode(plan, result);
  if (verdict.outcome) return ends(std::move(*verdict.outcome));
  if (verdict.retry) return one_unit_per_batch(disk_full_error(std::move(*result.error), fs::path(plan.label)));
  return {};
}

// ------------------------------------------------------------ committing and retrying

// The commit of a decoded batch, with later batches decoding beside it.
UnitLoop::Step UnitLoop::commit(DecodedBatch& current) {
  const PlannedBatch& plan = current.plan;
  const std::vector<fs::path> made = current.result.output.made;
  CommitResult committed = commit_batch(run_, plan.start, plan.end, std::move(current.result.output), false, output_);
  if (!committed) {
    CommitFailure& f = committed.error();
    // REMOVE_ONLY_UNSAVED (commit.cpp): the batches decoded after this one
    // were not saved either, and go as well.
    if (f.before_save && retry_single(plan, made, f.error)) {
      at_ = plan.start;
      return one_unit_per_batch(std::move(f.error));
    }
    return ends(Failed{std::move(f.error)});
  }
  at_ = plan.end;
  return {};
}

// A batch whose files fill the disk is done again one unit at a time, once
// what it wrote is gone.
bool UnitLoop::retry_single(const PlannedBatch& plan, const std::vector<fs::path>& made, const Error& err) {
  return plan.end - plan.start >= 2 && !session_.put_back && is_disk_full(err) &&
         remove_working_files(run_, plan.start, plan.end, output_, made);
}

// The batches decoded ahead go, and the loop goes on from the unit it is at
// on the run's thread; `if_left` ends the run when something of theirs stays.
UnitLoop::Step UnitLoop::redo_here(Error if_left) {
  if (!drop_ahead()) return ends(Failed{std::move(if_left)});
  return again();
}

// The same, and from now on one unit per batch.
UnitLoop::Step UnitLoop::one_unit_per_batch(Error if_left) {
  Step step = redo_here(std::move(if_left));
  if (step.again) single_unit_batches_ = true;
  return step;
}

// Where the saved journal stands: every commit and restart point moves it.
struct SavedMark {
  uint64_t committed_len = 0;
  std::optional<stream::Resume> resume;
  bool done = false;
  static SavedMark of(const journal::Journal& j) { return {j.committed_len, j.resume, j.done}; }
  bool operator==(const SavedMark&) const = default;
};

}  // namespace

RunOutcome run(ExtractionRun r) {
  if (auto prepared = prepare_run(r); !prepared) return Failed{std::move(prepared.error())};
  const SavedMark before = SavedMark::of(r.journal);
  RunOutcome outcome = UnitLoop(r).drive();
  if (auto* paused = std::get_if<Paused>(&outcome)) paused->saved = SavedMark::of(r.journal) != before;
  return outcome;
}

}  // namespace kestrune::inline engine
