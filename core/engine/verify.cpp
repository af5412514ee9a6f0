// Two read-only decodings of an opened archive: verify first (every unit
// decoded, what fails collected before anything changes) and the comparison
// of entries with the files already at their destination paths.
#include "core/engine/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "core/base/display_text.hpp"
#include "core/base/parallel.hpp"
#include "core/base/text.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/open.hpp"
#include "core/engine/resume.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline engine {

namespace {

constexpr size_t VERIFY_BUFFER = 1048576;
constexpr size_t COMPARE_BUFFER = 1048576;
// A link target longer than this many bytes compares as different.
constexpr size_t MAX_LINK_DATA = 65536;

// Repeats a read that a signal interrupted, so callers see only data, the end (0) or a lasting
// error.
Result<size_t> read_retrying(stream::ByteReader& data, std::span<uint8_t> buf) {
  for (;;) {
    auto r = data.read(buf);
    if (r || !storage::is_interrupted(r.error())) return r;
  }
}

// The state of one verifying job.
// Its buffer is left unfilled: a sink of small entries touches only its
// first bytes.
struct VerifySink {
  std::unique_ptr<uint8_t[]> bytes = std::make_unique_for_overwrite<uint8_t[]>(VERIFY_BUFFER);
  std::span<uint8_t> buffer{bytes.get(), VERIFY_BUFFER};
  std::vector<std::string> failures;  // texts of the damaged entries passed over
  ProgressSink* progress = nullptr;
  // When false, the first failing entry ends its unit with its own error; when true, decode
  // failures are gathered in `failures` instead.
  bool keep_failures = false;  // --skip-damaged
  // Entries begun in the current unit, the failing one included, so it is also the index of the
  // first entry not reached.
  uint64_t entries_seen = 0;
  bool trust_tail = false;
  EntryCheck entry_check = EntryCheck::NeverDamage;
  const std::atomic<bool>* stop = nullptr;
};

// A null flag means the caller cannot stop the work. Relaxed order is enough because no other data
// is read on the strength of the flag.
bool stop_asked(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

// Reads one entry through; a damaged one is recorded and passed over when
// the sink keeps failures (a Checksum fault lets the unit go on).
Result<void> verify_sink_entry(VerifySink& v, const UnitEntry& entry, stream::ByteReader& data) {
  v.entries_seen++;
  const std::string shown = display_text::escape_controls(entry.path);
  uint64_t count = 0;
  // Turns a failure into what the pass is to do next: success goes on with the next entry, an
  // error ends the unit.
  auto record = [&](Error err) -> Result<void> {
    Error named = std::move(err).context("'{}'", shown);
    const std::optional<Fault> fault = find_decode_failure(named);
    // An error that is no decode failure, such as a failed system read, is passed up even when
    // failures are kept, so it can't be listed as skipped damage.
    if (!fault || !v.keep_failures) return fail(std::move(named));
    v.failures.push_back(display(named));
    if (*fault == Fault::Checksum) return {};
    // The text is already in `failures`; this marker ends the unit and lets verify_unit tell it
    // from an error still to be recorded.
    return fail(Error::of(Skipped{}));
  };
  for (;;) {
    // Never recorded as damage: decode_all tells the stop once the unit returns.
    if (stop_asked(v.stop)) return fail(Error::of(pack::Stopped{}));
    auto r = read_retrying(data, v.buffer);
    if (!r) {
      // The bytes the entry still owed, held at 0 because the subtraction would wrap when more
      // arrived than its size says. Size 100 with 40 read leaves 60.
      const uint64_t remaining = entry.size > count ? entry.size - count : 0;
      return record(classify_entry_error(std::move(r.error()), v.entry_check, remaining, v.trust_tail));
    }
    if (*r == 0) break;
    if (v.progress) v.progress->report(*r);
    // Checked before the chunk is counted, so an overlong entry stops at the chunk that crosses
    // its size: size 10, 8 read, 4 more makes 12. Other kinds are not held to their recorded size.
    if (entry.kind == EntryKind::File && count + *r > entry.size)
      return record(data_damage_error(v.entry_check, "it is larger than the archive records"));
    count += *r;
  }
  if (entry.kind == EntryKind::File && count < entry.size)
    return record(data_damage_error(v.entry_check, "it is shorter than the archive records"));
  return {};
}

// Decodes one unit and turns every outcome into a list, empty when the unit is sound. The sink is
// used again for each unit, so all its per-unit state is reset here while its buffer is kept.
std::vector<VerifyFailure> verify_unit(const Session& session, stream::DecodePass& pass, size_t listed,
                                       VerifySink& sink) {
  const Unit unit = unit_to_decode(session, listed);
  sink.entry_check = session.reader->entry_check(unit);
  sink.trust_tail = false;
  sink.entries_seen = 0;
  sink.failures.clear();
  auto ran = pass.run(unit, [&](const UnitEntry& e, stream::ByteReader& r) { return verify_sink_entry(sink, e, r); });
  std::vector<VerifyFailure> out;
  // Texts in the sink were recorded as passed over, hence skippable.
  for (std::string& text : sink.failures) out.push_back(VerifyFailure{std::move(text), true});
  if (!ran) {
    const Error& err = ran.error();
    if (is_skipped_damage(err)) {
      uint64_t after = 0;
      // Counts the entries lost with the failed one, leaving out those without data. If the fourth
      // of ten entries fails, entries_seen is 4 and indexes 4 to 9 are looked at; with two of them
      // empty, the text says 4.
      for (size_t i = sink.entries_seen; i < unit.entries.size(); ++i)
        if (unit.entries[i].size > 0) ++after;
      if (!out.empty() && after != 0)
        out.back().text += text::format(" (the {} {} after it in its block cannot be decoded either)", after,
                                        after == 1 ? "entry" : "entries");
    } else {
      // An error that ended the unit unrecorded. It counts as skippable only if it is a decode
      // failure and the entry check can show damage at all; a system failure is kept whole so that
      // callers can return it as it was.
      out.push_back(VerifyFailure{display(err),
                                  find_decode_failure(err).has_value() && sink.entry_check != EntryCheck::NeverDamage,
                                  holds<Unsupported>(err),
                                  is_system_failure(err) ? std::optional<Error>(err) : std::nullopt});
    }
  }
  return out;
}

// States the full number of failures but lists only the first VERIFY_LISTED, so a badly damaged
// archive doesn't give an endless message.
Error damaged_list_error(const std::vector<VerifyFailure>& failures) {
  std::string msg = text::format("{} damaged:", static_cast<uint64_t>(failures.size()));
  for (size_t i = 0; i < failures.size() && i < VERIFY_LISTED; ++i) msg += "\n  " + failures[i].text;
  return Error::wrap(Damaged{}, Error(std::move(msg)));
}

// A failure keeps only its text and a flag, so the Unsupported type is put back here for callers
// that look for it.
Error unsupported_error(const VerifyFailure& failure) { return Error::wrap(Unsupported{}, Error(failure.text)); }

// A read the system failed leaves the verdict open, so it is told before
// any damage, and never as damage.
const Error* first_unreadable(const std::vector<VerifyFailure>& failures) {
  for (const VerifyFailure& f : failures)
    if (f.unreadable) return &*f.unreadable;
  return nullptr;
}

}  // namespace

// Damage is part of the successful result; the Result itself fails only when a pass can't start or
// a stop was asked for.
Result<std::vector<VerifyFailure>> decode_all(Session& session, ProgressSink& progress, bool skip_damaged,
                                              const std::atomic<bool>* stop) {
  const archive::ArchiveReader& reader = *session.reader;
  const size_t n = session.units.size();
  std::vector<VerifyFailure> out;
  if (n == 0) return out;
  // What a stopped unit left in its failures is not the archive's.
  const auto stopped = []() -> Result<std::vector<VerifyFailure>> { return fail(Error::of(pack::Stopped{})); };

  if (reader.sequential_only()) {
    // One pass serves all units, since this reader can only go forward; that is why the loop below
    // must run in archive order.
    auto pass = TRY(reader.start_pass(1));
    VerifySink sink;
    sink.progress = &progress;
    sink.keep_failures = skip_damaged;
    sink.stop = stop;
    // Archive order: the session lists its units from the archive's end.
    for (size_t k = n; k-- > 0;) {
      std::vector<VerifyFailure> found = verify_unit(session, *pass, k, sink);
      // Tested before the unit's findings are taken over, because a stop shows up among them as a
      // failure.
      if (stop_asked(stop)) return stopped();
      for (VerifyFailure& f : found) out.push_back(std::move(f));
    }
    return out;
  }

  uint32_t threads = 1;
  if (!skip_damaged) {
    // Shares the processors out among units: 16 cores and 3 units give each pass 5 threads, while
    // 40 units would give 0 and are raised to 1. With skip_damaged each pass keeps to one.
    threads = static_cast<uint32_t>(std::max<size_t>(1, usable_cores() / n));
  }
  // Only the units that failed keep a slot: a list of a slot per unit is
  // as long as the archive.
  std::mutex lock;
  // Keyed by unit index, so the order of the result doesn't depend on which thread ends first.
  // Both maps are touched only under `lock` while ranges run.
  std::map<size_t, std::vector<VerifyFailure>> slots;
  std::map<size_t, Error> start_errors;
  parallel_ranges(0, n, 1, [&](const IndexRange& range) {
    auto pass = reader.start_pass(threads);
    if (!pass) {
      std::lock_guard g(lock);
      // The range ends without decoding its units; the error is returned once all ranges are done,
      // so nothing passes as verified.
      start_errors.emplace(range.begin(), std::move(pass.error()));
      return;
    }
    // Each range has its own pass and sink, so buffers and counters are not shared. The progress
    // sink is shared, and its report is called from several threads at once.
    VerifySink sink;
    sink.progress = &progress;
    sink.keep_failures = skip_damaged;
    sink.stop = stop;
    for (size_t k = range.begin(); k != range.end() && !stop_asked(stop); ++k) {
      std::vector<VerifyFailure> found = verify_unit(session, **pass, k, sink);
      if (found.empty()) continue;
      std::lock_guard g(lock);
      slots.emplace(k, std::move(found));
    }
  });
  // The error of the lowest range wins, whichever thread met it first.
  if (!start_errors.empty()) return fail(std::move(start_errors.begin()->second));
  if (stop_asked(stop)) return stopped();
  for (auto& [k, slot] : slots)
    for (VerifyFailure& f : slot) out.push_back(std::move(f));
  return out;
}

// No value means every unit decoded. Otherwise the order is: a stop or a pass that couldn't start,
// a failed system read, damage, and last an unsupported method.
std::optional<Error> verify_first_damage(Session& session, ProgressSink& progress, const std::atomic<bool>* stop) {
  auto failures = decode_all(session, progress, false, stop);
  if (!failures) return std::move(failures.error());
  if (failures->empty()) return std::nullopt;
  if (const Error* unreadable = first_unreadable(*failures)) return *unreadable;
  std::vector<VerifyFailure> damaged;
  for (const VerifyFailure& f : *failures)
    if (!f.unsupported) damaged.push_back(f);
  // The list was not empty, so if nothing remains every failure is an unsupported one and front()
  // exists.
  if (damaged.empty()) return unsupported_error(failures->front());
  return damaged_list_error(damaged);
}

// Returns the texts of damage that an extraction can pass over. An unreadable or unsupported unit
// fails the whole call.
Result<std::vector<std::string>> verify_summary(Session& session, ProgressSink& progress) {
  std::vector<VerifyFailure> failures = TRY(decode_all(session, progress, true));
  if (const Error* unreadable = first_unreadable(failures)) return fail(*unreadable);
  for (const VerifyFailure& f : failures)
    if (f.unsupported) return fail(unsupported_error(f));
  std::vector<std::string> texts;
  for (VerifyFailure& f : failures) {
    // One failure that can't be passed over is enough to refuse, and the error then lists all
    // failures, the skippable ones included.
    if (!f.skippable) return fail(damaged_list_error(failures));
    texts.push_back(f.text);
  }
  return texts;
}

// ============================================================ comparison

namespace {

// What fstat tells of a file before and after it is compared. A write, or even a change of mode or
// of link count, moves the change time and makes the two differ.
struct Identity {
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
  struct timespec ctime;
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

Identity identity_of(const struct stat& st) {
  return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Up to buf.size() bytes of the entry; fewer only at its end.
Result<size_t> fill(stream::ByteReader& data, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    const size_t n = TRY(read_retrying(data, buf.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Up to n bytes of the file; -1 on a failed read.
ssize_t read_file_full(int fd, uint8_t* buf, size_t n) {
  // read may return less than asked, so it is repeated until n bytes or the end of the file; a
  // count below n therefore means the file ended.
  size_t got = 0;
  while (got < n) {
    ssize_t r = platform::retry_eintr([&] { return ::read(fd, buf + got, n - got); });
    if (r < 0) {
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Reads what is left of the entry and drops it. An error in that remainder still reaches the
// caller, even when the entry is already known to differ.
Result<void> drain(stream::ByteReader& data, std::span<uint8_t> buf) {
  for (;;)
    if (TRY(read_retrying(data, buf)) == 0) return {};
}

// Holds two buffers that are reused for every entry, so one Comparer serves one entry at a time.
struct Comparer {
  std::vector<uint8_t> archive_bytes = std::vector<uint8_t>(COMPARE_BUFFER);
  std::vector<uint8_t> file_bytes = std::vector<uint8_t>(COMPARE_BUFFER);
  bool zeros_match = false;

  // With zeros_match, a zero byte in the file matches any archive byte: archive 41 42 matches file
  // 41 00 but not 41 43. The rule goes one way only; a zero in the archive needs a zero in the
  // file.
  bool same_bytes(size_t n) const {
    if (!zeros_match) return std::memcmp(archive_bytes.data(), file_bytes.data(), n) == 0;
    for (size_t i = 0; i < n; ++i)
      if (file_bytes[i] != 0 && file_bytes[i] != archive_bytes[i]) return false;
    return true;
  }

  // Whether the regular file at `path` holds exactly the entry's data; the
  // data is read to its end either way.
  Result<bool> compare_file(const fs::path& path, stream::ByteReader& data) {
    // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
    // waiting on a FIFO before fstat can turn it down.
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // A missing file, or one that can't be opened, is an answer of "not the same", not an error.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      TRY(drain(data, archive_bytes));
      return false;
    }
    const Identity before = identity_of(st);
    platform::Fd again(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    bool same = again.valid();
    while (same) {
      const size_t n = TRY(fill(data, archive_bytes));
      if (n == 0) {
        uint8_t extra;
        // The entry has ended, so the file must end here too; one more byte in it means it is
        // longer.
        same = read_file_full(fd.get(), &extra, 1) == 0;
        break;
      }
      const ssize_t m = read_file_full(fd.get(), file_bytes.data(), n);
      // A failed read gives -1 and a shorter file gives less than n, so both count as different
      // before any bytes are compared.
      same = m == static_cast<ssize_t>(n) && same_bytes(n);
    }
    if (!same) {
      TRY(drain(data, archive_bytes));
      return false;
    }
    struct stat now;
    // Equal bytes count only if the file didn't change while it was read; otherwise the parts
    // compared may never have stood together.
    return ::fstat(again.get(), &now) == 0 && identity_of(now) == before;
  }

  Result<bool> compare_link(const fs::path& path, stream::ByteReader& data) {
    // One byte over the limit is asked for, so a target of exactly 65536 bytes can be told from a
    // longer one. A smaller count means the entry was read to its end.
    const size_t n = TRY(fill(data, std::span<uint8_t>(archive_bytes).first(MAX_LINK_DATA + 1)));
    if (n > MAX_LINK_DATA) {
      TRY(drain(data, archive_bytes));
      return false;
    }
    std::string target(MAX_LINK_DATA + 1, '\0');
    const ssize_t len = ::readlink(path.c_str(), target.data(), target.size());
    // readlink adds no terminating zero and cuts a long target without an error, so its returned
    // length is what must match n. A path that is no link fails here as -1.
    if (len < 0 || static_cast<size_t>(len) != n) return false;
    target.resize(static_cast<size_t>(len));
    return std::memcmp(target.data(), archive_bytes.data(), n) == 0;
  }
};

}  // namespace

// Returns the normalised archive paths, from before any rename, whose files or links match. A path
// the archive doesn't hold is simply left out of the result.
Result<std::set<std::string>> compare_with_archive(Session& session, const fs::path& destination,
                                                   const std::set<std::string>& paths, bool zeros_match) {
  std::set<std::string> wanted;
  for (const std::string& p : paths) wanted.insert(normal_path(p));
  std::set<std::string> identical;
  Comparer c;
  c.zeros_match = zeros_match;
  auto pass = session.reader->start_pass(1);
  if (!pass) return fail(opening_archive_error(pass.error()));

  // A pass ends once every path asked for is compared: in one stream that
  // is often long before its end.
  std::set<std::string> pending = wanted;
  // From the last index down, which is archive order, as one pass serves all units.
  for (size_t k = session.units.size(); k-- > 0 && !pending.empty();) {
    bool any = false;
    if (const Unit* whole = whole_unit(session, k)) {
      for (const UnitEntry& e : whole->entries) any = any || wanted.count(normal_path(e.path));
    } else {
      for (const EntryView e : session.units.entries(k, k + 1)) any = any || wanted.count(normal_path(e.path));
    }
    // Units that hold no wanted path are not decoded.
    if (!any) continue;
    const Unit unit = unit_to_decode(session, k);
    auto ran = (*pass)->run(unit, [&](const UnitEntry& header, stream::ByteReader& data) -> Result<void> {
      // Ends the unit early once nothing is left to compare; the check after the run takes this
      // marker as success.
      if (pending.empty()) return fail(Error::of(ProbeDone{}));
      const std::string key = normal_path(header.path);
      // The entry is looked up under its archive name but compared at its renamed place, so key
      // and file path can differ.
      const std::optional<UnitEntry> renamed = renamed_entry(session.renames, header);
      const UnitEntry& entry = renamed ? *renamed : header;
      auto compared = [&]() -> Result<bool> {
        // Folders and other kinds are never reported as identical, yet their data is still read
        // through so that the pass can go on to the next entry.
        if (!wanted.count(key) || (entry.kind != EntryKind::File && entry.kind != EntryKind::Link)) {
          TRY(drain(data, c.archive_bytes));
          return false;
        }
        const fs::path at = destination / entry.path;
        if (entry.kind == EntryKind::Link) return c.compare_link(at, data);
        return c.compare_file(at, data);
      }();
      if (!compared)
        return fail(std::move(compared.error())
                        .context("reading '{}' from the archive", display_text::escape_controls(header.path)));
      if (*compared) identical.insert(key);
      // Done whatever the answer was: pending tracks paths already looked at, not those that
      // matched.
      pending.erase(key);
      return {};
    });
    if (!ran && !is_probe_done(ran.error())) return fail(std::move(ran.error()));
  }
  return identical;
}

}  // namespace kestrune::inline engine
