// The session layer's part of an extraction, for the road tests: start a run
// (first journal saved), or reopen it from its journal and clear what an
// uncommitted part left, then run the engine. The test binaries double as a
// driver: with KESTRUNE_ROAD_DRIVE set they run one extraction and exit, so
// strace can aim at them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <variant>

#include "core/archive/io/storage.hpp"
#include "core/archive/open.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/finish.hpp"
#include "core/engine/open.hpp"
#include "core/engine/run.hpp"
#include "core/fs/files.hpp"
#include "core/records/folders.hpp"
#include "core/records/journal.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace road_driver {

namespace fs = std::filesystem;

struct Options {
  uint64_t stop_after_bytes = 0;             // the stop flag is set once this much was written
  uint32_t writers = 0;                      // 0: auto
  std::function<void(uint64_t)> on_bytes;    // each report of bytes written
  std::function<void(uint64_t)> on_archive;  // each report of the archive's length
};

struct Counters {
  uint64_t archive_bytes_read = 0;
};

class Sink final : public engine::ProgressSink {
 public:
  Sink(std::shared_ptr<std::atomic<bool>> stop, uint64_t after, std::function<void(uint64_t)> hook)
      : stop_(std::move(stop)), after_(after), hook_(std::move(hook)) {}
  void finish(uint64_t v) override { report(v); }
  void update(uint64_t v) override { report(v); }
  void report(uint64_t v) override {
    uint64_t total = sum_.fetch_add(v) + v;
    if (after_ && total >= after_) stop_->store(true);
    if (hook_) hook_(v);
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  uint64_t after_;
  std::function<void(uint64_t)> hook_;
  std::atomic<uint64_t> sum_{0};
};

inline engine::ExtractionRun make_run(engine::Session session, journal::Journal j, const journal::Paths& paths,
                                      const Options& o) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (o.writers) session.writers = engine::WritersSetting{engine::WritersSetting::Mode::Count, o.writers};
  engine::ExtractionRun run;
  run.session = std::move(session);
  run.journal = std::move(j);
  run.paths = paths;
  run.bytes_sink = std::make_unique<Sink>(stop, o.stop_after_bytes, o.on_bytes);
  run.archive_sink = std::make_unique<Sink>(stop, 0, o.on_archive);
  run.stop = stop;
  return run;
}

inline Result<engine::ExtractionRun> start_run(const fs::path& archive, const fs::path& output, const Options& o) {
  engine::Session session = TRY(engine::open_for_extraction(archive, true, std::nullopt, std::nullopt, nullptr));
  journal::Paths paths = journal::paths_for_archive(archive);
  journal::StartOptions start;
  start.output = output;
  start.kind = session.kind;
  start.tail_start = session.data_end;
  for (const archive::Unit& u : session.units.units())
    for (const archive::UnitEntry& e : u.entries) start.total_size += e.size;
  start.folders = folders::new_folder_records(session.units, output);
  journal::Journal j = TRY(journal::begin(paths, *session.storage, start));
  return make_run(std::move(session), std::move(j), paths, o);
}

// The entry a restart point lies inside: its files are the only ones kept.
inline std::string resumed_path(const journal::Journal& j, const engine::Session& s) {
  if (!j.resume) return {};
  if (j.resume->stream) {
    if (const auto* f = j.resume->stream->at.get<stream::TarAt::File>()) return f->path.native();
    return {};
  }
  for (const archive::Unit& u : s.units.units())
    if (u.start == j.resume->unit && !u.entries.empty()) return u.entries.front().path;
  return {};
}

// An extraction reopened from its journal, over what is left of the archive.
struct Reopened {
  journal::Journal journal;
  journal::Paths paths;
  engine::Session session;
};

// The reopened extraction, or its journal alone when it is done.
inline Result<std::variant<Reopened, journal::Journal>> reopen(const fs::path& archive) {
  journal::Paths paths = journal::paths_for_archive(archive);
  journal::Checked checked = TRY(journal::check_version(paths));
  journal::Journal j = std::move(checked.journal);
  if (j.done) return j;
  storage::StoragePtr storage = TRY(journal::open_existing(j, nullptr, true));
  archive::OpenRequest request;
  request.kind = j.format;
  request.saved_tail = checked.tail;
  request.resume = j.resume ? &*j.resume : nullptr;
  archive::OpenedArchive opened = TRY(archive::open(storage, request, std::nullopt, std::nullopt));
  engine::Session session = TRY(engine::check_layout(storage, std::move(opened), j.committed_len, std::nullopt));
  return Reopened{std::move(j), std::move(paths), std::move(session)};
}

inline Result<std::variant<engine::ExtractionRun, journal::Journal>> resume_run(const fs::path& archive,
                                                                                const Options& o, Counters* counters) {
  auto reopened = TRY(reopen(archive));
  if (auto* done = std::get_if<journal::Journal>(&reopened)) return std::move(*done);
  auto& [j, paths, session] = std::get<Reopened>(reopened);
  session.resume = j.resume;
  const std::string keep = resumed_path(j, session);
  for (const archive::Unit& u : session.units.units())
    for (const archive::UnitEntry& e : u.entries) {
      if (e.kind != archive::EntryKind::File || (!keep.empty() && e.path == keep)) continue;
      fs::path full = j.output / e.path;
      for (const fs::path& p : {full, platform::side_path(full, ".kestrune-part")}) {
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(p.c_str());
      }
    }
  if (counters) counters->archive_bytes_read = 0;
  return make_run(std::move(session), std::move(j), paths, o);
}

inline std::string describe(const engine::RunOutcome& outcome) {
  if (std::holds_alternative<engine::Paused>(outcome)) return "paused";
  if (const auto* f = std::get_if<engine::Failed>(&outcome)) return "failed: " + display(f->error);
  return "completed";
}

// The same command run again: starts, or resumes from the journal. The
// archive bytes the whole call read go to `counters`.
inline std::string go(const fs::path& archive, const fs::path& output, const Options& o, Counters* counters = nullptr) {
  journal::Paths paths = journal::paths_for_archive(archive);
  std::shared_ptr<storage::ReadStats> stats;
  auto outcome = [&]() -> std::string {
    if (!journal::exists(paths)) {
      auto run = start_run(archive, output, o);
      if (!run) return "start failed: " + display(run.error());
      stats = run->session.storage->stats;
      return describe(engine::run(std::move(*run)));
    }
    auto resumed = resume_run(archive, o, counters);
    if (!resumed) return "resume failed: " + display(resumed.error());
    if (auto* j = std::get_if<journal::Journal>(&*resumed)) {
      auto done = engine::finish(std::move(*j), paths);
      if (!done) return "failed: " + display(done.error());
      return "completed";
    }
    auto& run = std::get<engine::ExtractionRun>(*resumed);
    stats = run.session.storage->stats;
    return describe(engine::run(std::move(run)));
  }();
  if (counters && stats) counters->archive_bytes_read = stats->bytes_read.load();
  return outcome;
}

// A drive that returns wrong bytes once: the `nth` read that holds archive
// offset `at` while the object lives comes back with the four bytes from
// there inverted.
class OneWrongRead {
 public:
  OneWrongRead(uint64_t at, int nth) {
    at_ = at;
    nth_ = nth;
    seen_ = 0;
    storage::set_read_hook(&hook);
  }
  ~OneWrongRead() { storage::set_read_hook(nullptr); }
  static int seen() { return seen_.load(); }

 private:
  static void hook(uint64_t offset, std::span<uint8_t> bytes) {
    const uint64_t at = at_.load();
    if (at < offset || at - offset >= bytes.size() || seen_.fetch_add(1) + 1 != nth_.load()) return;
    for (size_t k = static_cast<size_t>(at - offset); k < bytes.size() && k < at - offset + 4; ++k) bytes[k] ^= 0xff;
  }
  static inline std::atomic<uint64_t> at_{0};
  static inline std::atomic<int> nth_{0};
  static inline std::atomic<int> seen_{0};
};

inline std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// A shell command that runs this binary as the driver.
inline std::string drive_cmd(const fs::path& archive, const fs::path& output, const fs::path& state,
                             uint64_t stop_after = 0) {
  using testing_support::sh_quote;
  return "env KESTRUNE_ROAD_DRIVE=1 KESTRUNE_ROAD_ARCHIVE=" + sh_quote(archive.string()) +
         " KESTRUNE_ROAD_OUTPUT=" + sh_quote(output.string()) + " XDG_STATE_HOME=" + sh_quote(state.string()) +
         " KESTRUNE_ROAD_STOP_AFTER=" + std::to_string(stop_after) + " " + sh_quote(self_exe());
}

inline int driver_main() {
  const char* mode = std::getenv("KESTRUNE_ROAD_DRIVE");
  if (!mode) return 0;
  Options o;
  if (const char* s = std::getenv("KESTRUNE_ROAD_STOP_AFTER")) o.stop_after_bytes = std::strtoull(s, nullptr, 10);
  std::string text = go(std::getenv("KESTRUNE_ROAD_ARCHIVE"), std::getenv("KESTRUNE_ROAD_OUTPUT"), o);
  std::puts(text.c_str());
  std::fflush(stdout);
  std::_Exit(text == "completed" ? 0 : text == "paused" ? 130 : 1);
}

}  // namespace road_driver
