// The jobs a window runs on a worker thread: extract, test, test of chosen
// volumes and restore of one archive. The worker drives the engine through
// the session layer as the command line does, reports every state change as
// a WorkerEvent through its sink, adds progress to the job's JobCounters,
// and asks the user only through the two questions it is given. It never
// touches a window.
//
// `Job` (kinds 0-2 extract with the destination's form, 3 test, 4 test of
// chosen volumes, 5 restore; `volumes` are the volumes after the first, as
// `check_selection` takes them) and `work::run_job`, which drives the session
// layer as `kestrune extract`, `test` and `restore` do; an extraction goes
// through `session::extraction::extract` as the command line's does (the fresh,
// resumed, all-extracted and finished-record roads), with the window's answers
// (`WindowAnswers`: the extract-here destination, the plan shown, the .sfv and
// verify-first checks; the damaged-entry check after the plan, damaged entries
// left out of the written files) and a run follower on the job's counters
// (`RunFollowed`). The worker's links (`WorkerLinks`) are the job's `JobShared`
// (its `JobCounters` and the session's `ReadStats`), the event sink, the two
// questions and the wait's hooks. Built names: the event `RequestPath` carries
// the password accepted, `CheckingSpace`, `Plan`, `NotEnoughSpace`,
// `VerifyingFirst`, `TestPassed`, `Restored` and `Failed` (its `damaged_stop`
// is the damage-found flag) are Checking, PlanFits, PlanShort, Verifying,
// TestDone, RestoreDone and Ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/errors.hpp"
#include "core/session/session.hpp"
#include "core/session/wait.hpp"
#include "gui/model/progress.hpp"
#include "gui/model/questions.hpp"
#include "gui/process/settings.hpp"

namespace kestrune::gui::inline model {

namespace fs = std::filesystem;

// What becomes of files already in the destination: the setting's choice.
using ExistingFiles = settings::ExistingFiles;

struct Job {
  // The kind word; the three extraction words are also the destination's form:
  // none given (extract here), a folder derived for the archive, one the user picked.
  enum class Kind : uint8_t {
    ExtractNoFolder = 0,
    ExtractDerived = 1,
    ExtractChosen = 2,
    Test = 3,
    TestVolumes = 4,
    Restore = 5
  };
  Kind kind = Kind::ExtractDerived;
  std::optional<fs::path> destination;  // absent for ExtractNoFolder
  fs::path archive;
  std::vector<fs::path> volumes;  // picked one by one; empty when found by name
  std::optional<std::string> password;
  std::optional<std::vector<std::string>> selection;
  uint64_t reserve = 0;
  // The files earlier runs of the window wrote, on a job that extracts an
  // archive found among them.
  RunFiles written_files;
  bool verify_first = false;
  bool keep_archive = false;
  bool extract_here = false;
  bool skip_damaged = false;  // continue past damaged entries
  ExistingFiles existing = ExistingFiles::ask;
  std::optional<archive::NameEncoding> name_encoding;

  bool is_extract() const { return kind <= Kind::ExtractChosen; }
  // A selection always keeps the archive.
  bool keeps_archive() const { return keep_archive || selection.has_value(); }

  static Job extract(fs::path archive, std::optional<fs::path> destination);
  static Job test(fs::path archive, std::optional<std::string> password = std::nullopt);
  static Job test_volumes(fs::path archive, std::vector<fs::path> volumes,
                          std::optional<std::string> password = std::nullopt);
  static Job restore(fs::path archive, std::optional<std::string> password = std::nullopt);
};

// What the worker shares with the UI besides its events: the counters the
// 100 ms poll reads, and the reading record the session fills while it
// opens the archive (the poll copies its two counters).
struct JobShared {
  std::shared_ptr<JobCounters> counters = std::make_shared<JobCounters>();
  std::shared_ptr<storage::ReadStats> reading = std::make_shared<storage::ReadStats>();
};

// Everything a job's worker is handed besides the job.
struct WorkerLinks {
  JobShared shared;
  EventSink post;
  AskPassword ask_password;
  AskReplace ask_replace;
  // The free-space wait's clock and free-space query; the real ones unless a test sets them.
  session::WaitHooks wait = session::WaitHooks::process();
};

namespace work {

// The result of one extraction attempt.
struct NeedSpace {
  std::optional<uint64_t> bytes;
  fs::path folder;
};
struct AttemptDone {};
struct AttemptFailed {
  Error error;
  bool nothing_saved = false;
  // Why only a kept archive can be extracted: every retry fails the same way.
  std::optional<std::string> keep_reason;
};
using ExtractOutcome = std::variant<NeedSpace, AttemptDone, AttemptFailed>;

// The window's side of the password: the question asked of the UI from the
// worker, which blocks until it is answered. Each answer is left in `slot`,
// so a password typed once serves the later openings of the job.
class PasswordPrompt final : public session::PasswordQuery {
 public:
  PasswordPrompt(std::optional<std::string>& slot, AskPassword ask, std::string archive_name)
      : slot_(slot), ask_(std::move(ask)), name_(std::move(archive_name)) {}
  std::optional<std::string> ask(const session::PasswordAsked& asked) override;
  // The source of one opening: the password in the slot, then the question, with no limit.
  session::PasswordSource source();
  std::optional<std::string>& slot() { return slot_; }

 private:
  std::optional<std::string>& slot_;
  AskPassword ask_;
  std::string name_;
};

using ProvenOpener = std::function<Result<session::Session>(session::PasswordSource)>;

// The body of every job thread: runs the job, then lets go of it.
void job_worker(Job job, std::string archive_name, WorkerLinks links);
// Runs the job to its end; every outcome reaches the UI as events.
void run_job(Job& job, const std::string& archive_name, const WorkerLinks& links);
// One attempt at an extraction. `retry` is set after a completed wait for space.
ExtractOutcome extract(const Job& job, bool retry, PasswordPrompt& password, const WorkerLinks& links,
                       const EventSink& forward);
// Opens with `open`, which proves the password of the prompt's source and
// asks while it is wrong or missing. Posts the password accepted when it is
// not the one given.
Result<session::Session> open_proving(const ProvenOpener& open, PasswordPrompt& password, const WorkerLinks& links,
                                      const EventSink& forward);
// Opens the archive through `session::open` with the prompt's source; posts
// RequestPath (the password accepted) when the password that worked is not
// the one given.
Result<session::Session> open_with_password(const session::Resolved& resolved,
                                            const session::DestinationChoice& destination, const Job& job,
                                            bool for_extraction, PasswordPrompt& password, const WorkerLinks& links,
                                            const EventSink& forward);
// The verify-first pass: every entry decoded and checked, its bytes counted.
Result<void> verify_before_extract(engine::Session& archive, const WorkerLinks& links, const EventSink& forward);
// The event that ends a job that failed with `error`.
event::Failed failure_report(const Job& job, const Error& error, bool nothing_saved = false);

// Where a failure came with parts picked one by one.
enum class FailedAt : uint8_t { opening, run };
// The part picked from another folder than the first part's that a failure
// may come of, as a wrong file under the part's name: at a run, damaged or
// cut data; at an opening, anything but a password, the names, the system
// or a part still missing. Of several, the one picked last; none otherwise.
std::optional<fs::path> part_in_doubt(const fs::path& archive, const std::vector<fs::path>& picked, const Error& error,
                                      FailedAt at);

}  // namespace work

}  // namespace kestrune::gui::inline model
