// One extraction as both programs drive it: the fresh start, the resume, the
// run, and the end of one whose every entry is out (the finished journal, or
// only its run record). The front end keeps its own checks, their order and
// its texts; what it answers comes through Questions and how it follows the
// run through Progress, as callbacks, so the sequence of changes to the
// journal and the run record is written once.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/base/errors.hpp"
#include "core/engine/extraction.hpp"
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

// What the front end answers. Each answer may refuse with an error, which
// ends the extraction before anything changed; `Declined` or false is a
// decline the front end has already told the user about.
class Questions {
 public:
  virtual ~Questions() = default;
  // What becomes of `existing` (possibly none); `cut` when the archive is
  // removed as it is extracted.
  virtual Result<ReplaceAnswer> replace(const std::vector<fs::path>& existing, const fs::path& destination,
                                        bool cut) = 0;
  // The last word before the first change of a fresh start.
  virtual Result<bool> confirm_start(const engine::Session& archive, const fs::path& destination,
                                     const InTheWay& in_the_way) = 0;
  // Going past damaged entries asked for on a resume whose journal does not
  // hold it yet.
  virtual Result<void> confirm_skip_damaged(const engine::Session& archive, const journal::Journal& journal) = 0;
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
  virtual void ended(const engine::RunOutcome& outcome) = 0;
};

// The files in the way of a fresh start and the answer about them; none when
// the front end declined.
Result<std::optional<InTheWay>> files_in_the_way(const engine::Session& archive, const fs::path& destination, bool cut,
                                                 Questions& questions);

struct StartChoices {
  bool keep_archive = false;
  bool skip_damaged = false;
};

// After the last question, writes the run record and the first journal with
// the policy for the files in the way. A journal that cannot take going past
// damaged entries is discarded again, so the refusal leaves nothing behind.
// None when the front end declined at the last question.
Result<std::optional<Ready>> start(engine::Session archive, const journal::Paths& paths, fs::path destination,
                                   InTheWay in_the_way, const StartChoices& choices, Questions& questions);

// What a resume changes before its space plan, once the front end's own
// refusals have passed: the cut and the punch the journal committed that a
// stop left undone, then, on a disk too tight for the hole-punching probe,
// what the stopped run left uncommitted in the destination. The plan and the
// probe then see the room those free, in both programs alike.
Result<void> settle_before_plan(engine::Session& archive, const journal::Journal& journal);

// The journal's choices win: going past damaged entries is switched on when
// asked (a first time only after the question), the destination is checked
// against the journal, and the files its policy holds are not the run's own.
Result<Ready> resume(engine::Session archive, journal::Journal journal, const journal::Paths& paths, bool skip_damaged,
                     Questions& questions);

// Runs a started or resumed extraction; only once the front end was told
// that it completed does the run record go.
void run(Ready ready, uint64_t reserve, Progress& progress);

// An extraction whose every unit is committed, as its end was told.
struct Finished {
  fs::path destination;
  bool kept = false;
  bool selection = false;
  engine::Completed done;
};

// Only the clean-up was left: it is done, told, and then the run record goes.
Result<void> finish(journal::Journal journal, const journal::Paths& paths,
                    const std::function<void(const Finished&)>& tell);
// Only the run record of a finished extraction was left; the removal is
// completed, told, and then the record goes.
Result<void> finish_record(const journal::Paths& paths, const std::function<void()>& tell);

}  // namespace kestrune::inline session::extraction
