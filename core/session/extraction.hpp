// One extraction as both programs drive it: `extract` takes an opened
// Session down its road (the fresh start, the resume, the run, or the end of
// one whose every entry is out: the finished journal, or only its run
// record). The front end keeps its own checks and its texts, asked as
// Answers at fixed points of the road, and follows the run through Progress,
// so the refusals, the cut a stop left, the space plan and the sequence of
// changes to the journal and the run record are written once.
//
// The order of the `Answers` is below, with `Choices` for where the programs
// differ (`DamagedCheck`, `WrittenList`); `stopped_run` reads once what a
// front end asks of a journal before it opens. The steps of the road are in
// core/session/extraction_internal.hpp. A question declines with
// `std::nullopt` or false after the front end said so itself, or refuses
// with an error.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/base/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/records/journal.hpp"
#include "core/session/session.hpp"

namespace kestrune::inline session::extraction {

namespace fs = std::filesystem;

// The files already at the entries' paths and what becomes of them. With no
// policy the start records none.
struct InTheWay {
  std::vector<fs::path> existing;  // relative to the destination
  std::optional<ReplacePolicy> policy;
};

// What the front end answers about the files in the way: it declined (and
// has told the user), there is nothing to decide (the start records no
// policy), or the policy.
struct Declined {};
struct NothingInTheWay {};
using ReplaceAnswer = std::variant<Declined, NothingInTheWay, ReplacePolicy>;

// A started or resumed extraction, ready for its run.
struct Ready {
  engine::Session archive;
  journal::Journal journal;
  journal::Paths paths;
  fs::path destination;
  std::vector<fs::path> kept;  // files in the way that the policy leaves there
};

// How many file entries of the run's units it writes: those the policy
// keeps in the way are not written.
uint64_t files_to_write(const Ready& ready);

// Which file entries a completed run lists among the files it wrote (those
// the policy kept in the way are never listed, the archive's renamed copies
// always): none, all, or all but those set aside as damaged.
enum class WrittenList : uint8_t { none, all, without_damaged };

// What the end of a run tells beside its outcome, read before the session
// moved into the run.
struct RunEnd {
  uint64_t archive_length = 0;    // the archive's bytes the run frees; 0 when it is kept
  std::vector<fs::path> written;  // absolute, of a completed run; see WrittenList
};

// An extraction whose every unit is committed, as its end was told: by its
// finished journal, or by its run record alone once the journal is gone.
struct Finished {
  fs::path destination;
  bool kept = false;
  bool selection = false;
  engine::Completed done;
  // The run went past damaged entries: those `done` lists, or, from a record
  // written before it kept them, ones that are not listed.
  bool damaged = false;
};

// How the front end follows the run: the engine's stop flag and sinks, what
// it reads before the run starts, and how the run ended.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void starting(const Ready& ready) = 0;
  virtual std::shared_ptr<const std::atomic<bool>> stop() = 0;
  virtual std::unique_ptr<engine::ProgressSink> bytes_sink() = 0;
  virtual std::unique_ptr<engine::ProgressSink> archive_sink() = 0;
  // Set while a batch is being committed (none: not followed).
  virtual std::shared_ptr<std::atomic<bool>> committing() { return nullptr; }
  // The run record of a completed run goes only once this has returned.
  virtual void ended(const engine::RunOutcome& outcome, const RunEnd& end) = 0;
  // Only the clean-up of a finished run was left (its journal's, or only its
  // run record, which told where the entries went and how it ended), and it
  // is done.
  virtual void finished(const Finished&) {}
};

// ---- the whole road

// Each unit's start in the archive and the bytes of its entries, as a run
// begins.
struct UnitSpan {
  uint64_t start = 0;
  uint64_t bytes = 0;
};
std::vector<UnitSpan> unit_spans(const engine::Session& archive);

// What a front end asks of a stopped run before it opens the archive, read
// once from the journal beside it. A journal that is there but cannot be
// read is its own answer (`unreadable`), and then every question about its
// content answers none or false.
struct StoppedRun {
  bool in_progress = false;         // a journal is beside the archive
  std::optional<Error> unreadable;  // ...and why it cannot be read
  // Why it refuses --keep-archive (`keep_refusal`).
  std::optional<Error> keeping_refused;
  bool entry_partly_extracted = false;  // a resume goes on from a restart point inside an entry
  bool skips_damaged = false;           // it goes past damaged entries
  bool skip_damaged_possible = false;   // it may be made to
  bool nothing_committed = false;       // a stop before its first unit was done
  // The journal of a resumed run whose volumes the user may pick elsewhere
  // (a version that records them, neither finished nor restoring).
  std::optional<journal::Checked> to_rebind;
  // What it still leaves to extract of `units` (as the run began): the units
  // at or past the committed length, less a restart point's part of its
  // entry; none when the journal cannot be read.
  std::optional<uint64_t> left(const std::vector<UnitSpan>& units) const;

 private:
  friend StoppedRun stopped_run(const journal::Paths& paths);
  uint64_t committed_len_ = 0;
  uint64_t resume_written_ = 0;
};
StoppedRun stopped_run(const journal::Paths& paths);

// Where the check that a damaged entry can be saved stands: before the space
// plan of a fresh start and before a resume changes anything, or after a
// fresh start's plan only (a resume then checks as the journal takes it).
enum class DamagedCheck : uint8_t { before_plan, after_plan };

struct Choices {
  bool keep_archive = false;
  bool skip_damaged = false;
  uint64_t reserve = 0;  // free space the plan and the run leave untouched
  DamagedCheck damaged_check = DamagedCheck::before_plan;
  WrittenList written = WrittenList::none;
  std::optional<engine::WritersSetting> writers;  // none: as opened
  // The archives among the files the run writes are extracted after it: a
  // fresh start notes in the run record which of them may be archives
  // (core/session/nested.hpp).
  bool nested = false;
  // A completed run's record stays for the front end's step after the run,
  // which forgets it (`forget_completed_run`) once that step is done.
  bool keep_record = false;
};

// The front end's checks, each asked at its point of the road. Any of them
// may refuse with an error; false is a decline the front end has told the
// user about, and ends the road before its next change.
class Answers {
 public:
  virtual ~Answers() = default;
  // What becomes of `existing` (possibly none); `cut` when the archive is
  // removed as it is extracted. `Declined` is a decline already told.
  virtual Result<ReplaceAnswer> replace(const std::vector<fs::path>& existing, const fs::path& destination,
                                        bool cut) = 0;
  // The last word before the first change of a fresh start.
  virtual Result<bool> confirm_start(const engine::Session& archive, const fs::path& destination,
                                     const InTheWay& in_the_way) = 0;
  // Going past damaged entries asked for on a resume whose journal does not
  // hold it yet.
  virtual Result<void> confirm_skip_damaged(const engine::Session& archive, const journal::Journal& journal) = 0;
  // A fresh start: where its entries go, before anything is checked there.
  virtual Result<fs::path> fresh(const engine::Session&, fs::path destination) { return destination; }
  // The archive can only be extracted while it is kept, for `reason`, and
  // this run would cut it: the error the start ends with.
  virtual Error cut_refused(const std::string& reason) = 0;
  // The fresh start's plan, once the files in the way are answered.
  virtual Result<bool> planned(const engine::Session&, const SpacePlan&, const fs::path& /*destination*/,
                               const InTheWay&) {
    return true;
  }
  // The checks of the whole archive, the last before the start's question.
  virtual Result<bool> check_archive(engine::Session&) { return true; }
  // A resume: first, before its journal's choices are checked...
  virtual Result<void> resuming(const engine::Session&, const journal::Journal&) { return {}; }
  // ...then once they passed, before anything is changed.
  virtual Result<void> resume_checks(const engine::Session&, const journal::Journal&) { return {}; }
  // The resume's plan, once the cut a stop left undone is made.
  virtual Result<bool> resume_planned(const engine::Session&, const SpacePlan&, const journal::Journal&) {
    return true;
  }
  // Only the clean-up of a finished journal is left, before it is done.
  virtual Result<void> finishing() { return {}; }
};

// How the road ended: an answer declined, or its end was told through Progress.
enum class Reached : uint8_t { declined, told };

// The one road of an opened archive, from its form to its outcome. A fresh
// start asks, in order: fresh, cut_refused (when the archive must be kept and
// would be cut), replace, the damaged check where `choices` puts it,
// planned, check_archive, confirm_start. A resume: resuming, the refusal to
// keep an archive cut in place, resume_checks, the damaged check (before the
// plan only), the cut and punch a stop left (settle_before_plan),
// resume_planned, confirm_skip_damaged. A finished journal: finishing.
Result<Reached> extract(Session session, const journal::Paths& paths, const Choices& choices, Answers& answers,
                        Progress& progress);

}  // namespace kestrune::inline session::extraction
