/*
 * Runs extractions of small zip archives in temporary folders, first through the single steps
 * (files in the way, start, resume, run), then through the whole road of extract. A Fixture makes
 * the archive and a state folder of its own, scripted answer objects reply to the questions and
 * log them, and followers log how the run ended. Each test compares that log with what is on disk:
 * archive, journal, run record and output files. A pause is made by setting the follower's halt
 * flag before the run begins, so it depends on no timing, and the journal it leaves is what the
 * resume tests open again. The state folder is set through the process environment, so the newest
 * Fixture decides it for all code that reads the variable.
 */
#include "core/session/extraction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/records/state.hpp"
#include "core/session/extraction_internal.hpp"
#include "support/support.hpp"

using namespace kestrune;

using testing_support::read_file;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;

namespace fs = std::filesystem;
namespace ex = session::extraction;

namespace {

// Paths are spliced into shell command lines below, so each one is quoted first.
std::string q(const fs::path& p) { return sh_quote(p.string()); }
// Takes a Result of any type, so that success and failure can be compared with one EXPECT_EQ. A
// declined question is also a success and reads "(no error)"; callers look at the value inside to
// tell it from a start.
std::string error_text(const auto& r) { return r ? std::string("(no error)") : display(r.error()); }

// game.zip with a.txt and b.txt beside a fresh state folder; `out` is its destination.
struct Fixture {
  TempDir dir;
  // The archive has the folder "w" to itself, so anything an extraction puts next to it shows up
  // in beside().
  fs::path archive = dir / "w" / "game.zip";
  fs::path out = dir / "w" / "game";
  // The archive as zip wrote it, kept to prove later that it was not touched, or to know its full
  // length.
  std::string bytes;

  Fixture() {
    fs::create_directories(dir / "state");
    // The final 1 overwrites the value left by the fixture before, so each case starts with an
    // empty state folder. It has to be set before the archive is resolved or opened.
    setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "w");
    write_file(dir / "src" / "a.txt", "alpha\n");
    write_file(dir / "src" / "b.txt", std::string(20000, 'b'));
    // zip runs from inside the source folder so that the entries are named plain a.txt and b.txt.
    // The check is an EXPECT because GoogleTest's fatal ASSERT macros cannot be used in a
    // constructor.
    EXPECT_EQ(run("cd " + q(dir / "src") + " && zip -qX " + q(archive) + " a.txt b.txt").status, 0);
    bytes = read_file(archive);
  }

  session::Resolved resolved() const { return *session::resolve_archive_path(archive); }
  // Opens the archive anew on each call. The form of the session follows what is on disk: New
  // before an extraction was started, Resumed once start has left a journal.
  Result<session::Session> open() const {
    const session::Resolved r = resolved();
    return session::open({.archive = r.archive,
                          .paths = r.paths,
                          .for_extraction = true,
                          .archive_state = std::make_shared<storage::ReadStats>()});
  }
  // Sorted because a directory iterator gives its entries in no fixed order.
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(archive.parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Answers as given, noting each question and whether a journal existed when it came.
struct Answers final : ex::Answers {
  // Must be set before the first question, since each note looks here for the journal.
  journal::Paths paths;
  ex::ReplaceAnswer replace_with = ex::NothingInTheWay{};
  bool start = true;
  bool refuse_skip = false;
  std::vector<std::string> asked;

  // The suffix dates a question against the journal: a plain "start" was asked before the journal
  // existed, while "skip (journal)" was asked when it was already on disk.
  void note(const std::string& what) { asked.push_back(what + (journal::exists(paths) ? " (journal)" : "")); }
  Result<ex::ReplaceAnswer> replace(const std::vector<fs::path>& existing, const fs::path&, bool) override {
    note("replace " + std::to_string(existing.size()));
    // With a policy set, the existing files become the ones to keep. This writes to the member
    // itself, so the list stays in replace_with after the call. Without a policy the reply is
    // NothingInTheWay, whatever was found.
    if (auto* policy = std::get_if<session::ReplacePolicy>(&replace_with); policy && !existing.empty())
      policy->keep = existing;
    return replace_with;
  }
  Result<bool> confirm_start(const engine::Session&, const fs::path&, const ex::InTheWay&) override {
    note("start");
    return start;
  }
  Result<void> confirm_skip_damaged(const engine::Session&, const journal::Journal& j) override {
    // The wording shows whether the journal already held the choice when the question came, so a
    // flag saved too early changes the logged text.
    note(j.skip_damaged ? "skip, held already" : "skip");
    if (refuse_skip) return fail("declined");
    return {};
  }
  // Not asked: these steps are taken one by one, without the road's keep check.
  Error cut_refused(const std::string& reason) override { return Error(reason); }
};

// A run has to be handed sinks, but these tests look at no progress numbers, so each report is
// dropped.
class Counter final : public engine::ProgressSink {
 public:
  void finish(uint64_t) override {}
  void update(uint64_t) override {}
  void report(uint64_t) override {}
};

// A run follower that notes, when the run ends, whether the run record is still there.
struct Follower final : ex::Progress {
  fs::path archive;
  // Shared with the run through stop(). Storing true before the run starts makes it end as paused.
  std::shared_ptr<std::atomic<bool>> halt = std::make_shared<std::atomic<bool>>(false);
  std::vector<fs::path> kept_at_start;
  std::string ended_as;
  // Filled in from disk inside ended(), the one moment that shows whether the record outlives the
  // telling; a look after the run would come too late.
  bool record_when_told = false;

  void starting(const ex::Ready& ready) override { kept_at_start = ready.kept; }
  std::shared_ptr<const std::atomic<bool>> stop() override { return halt; }
  std::unique_ptr<engine::ProgressSink> bytes_sink() override { return std::make_unique<Counter>(); }
  std::unique_ptr<engine::ProgressSink> archive_sink() override { return std::make_unique<Counter>(); }
  void ended(const engine::RunOutcome& o, const ex::RunEnd&) override {
    // Completed and Paused are tested first, and whatever remains is taken as Failed, whose error
    // text goes into the string so that a failing comparison shows the reason.
    ended_as = std::holds_alternative<engine::Completed>(o) ? "completed"
               : std::holds_alternative<engine::Paused>(o)  ? "paused"
                                                            : "failed: " + display(std::get<engine::Failed>(o).error);
    record_when_told = state::read_output_record(archive).has_value();
  }
};

// A fresh start as the front ends drive it: files in the way, then the start.
Result<std::optional<ex::Ready>> start_fresh(Fixture& f, Answers& answers, ex::StartChoices choices) {
  // Returns one of three things: an error, a success holding nothing when a question was declined,
  // or a Ready to run.
  auto s = f.open();
  if (!s) return fail(std::move(s.error()));
  // std::get throws if the session is a Resumed one, so this helper is only for an archive with no
  // extraction under way.
  auto& fresh = std::get<session::Session::New>(s->form);
  auto way = TRY(ex::files_in_the_way(fresh.archive, fresh.destination, !choices.keep_archive, answers));
  // An empty answer is a decline at the files in the way; it is passed on as success with no
  // Ready, and start is not reached.
  if (!way) return std::optional<ex::Ready>();
  // Only the archive and the answer about existing files are moved out; the destination is a
  // separate member of the session and is still valid here.
  return ex::start(std::move(fresh.archive), f.resolved().paths, fresh.destination, std::move(*way), choices, answers);
}

}  // namespace

// The last question comes before the first change, and a start refused after
// its journal was written leaves nothing behind.
TEST(ExtractionStart, ADeclineOrARefusalLeavesNothing) {
  NEED_TOOLS("zip");
  struct Case {
    const char* name;
    bool start;
    bool in_the_way;  // a.txt is in the destination already, and skipped
    bool skip_damaged;
    // The first case expects "(no error)" because saying no is not a failure. The second says yes
    // to the start and is refused after it.
    std::string error;
  } cases[] = {
      {"declined at the question", false, false, false, "(no error)"},
      {"skip-damaged refused by the journal's replace policy", true, true, true,
       "damaged entries cannot be saved in an extraction that replaces existing files: a replaced file would be "
       "deleted with only a damaged one in its place. Extract to an empty folder instead. Nothing was modified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.in_the_way) {
      fs::create_directories(f.out);
      write_file(f.out / "a.txt", "mine\n");
    }
    Answers answers;
    answers.paths = f.resolved().paths;
    // An empty policy is enough: replace() fills its keep list with the a.txt written above.
    if (c.in_the_way) answers.replace_with = session::ReplacePolicy{};
    answers.start = c.start;
    auto ready = start_fresh(f, answers, {.keep_archive = false, .skip_damaged = c.skip_damaged});
    EXPECT_EQ(error_text(ready), c.error);
    if (ready) {
      EXPECT_FALSE(ready->has_value());
    }
    // Neither entry carries " (journal)", which proves that both questions came before the journal
    // was written, also in the case that is refused later.
    EXPECT_EQ(answers.asked, (std::vector<std::string>{c.in_the_way ? "replace 1" : "replace 0", "start"}));
    // A forgotten journal or other side file would appear here as an extra name. The folder "game"
    // is expected only where the test made it itself.
    const std::vector<std::string> left =
        c.in_the_way ? std::vector<std::string>{"game", "game.zip"} : std::vector<std::string>{"game.zip"};
    EXPECT_EQ(f.beside(), left);
    EXPECT_FALSE(state::read_output_record(f.archive));
    if (c.in_the_way) {
      EXPECT_EQ(read_file(f.out / "a.txt"), "mine\n");
    }
    EXPECT_EQ(read_file(f.archive), f.bytes);
  }
}

// Only once the front end was told that the run completed does its run
// record go; a paused run keeps it with the journal.
TEST(ExtractionRun, TheRunRecordGoesOnlyAfterTheEndIsTold) {
  NEED_TOOLS("zip");
  for (const bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "paused" : "completed");
    Fixture f;
    Answers answers;
    answers.paths = f.resolved().paths;
    auto ready = start_fresh(f, answers, {});
    // Two checks are needed: the Result must hold a value, and the optional inside must not be the
    // empty one of a decline.
    ASSERT_TRUE(ready && *ready) << error_text(ready);
    // The record is there from the start on, before any run, so its absence at the end means that
    // the run removed it.
    ASSERT_TRUE(state::read_output_record(f.archive));
    Follower follower;
    follower.archive = f.archive;
    // Set before the run, so the paused case cannot race with a small archive that is extracted
    // quickly.
    follower.halt->store(pause);
    ex::run(std::move(**ready), 0, follower);
    EXPECT_EQ(follower.ended_as, pause ? "paused" : "completed");
    // Holds in both cases: even a completed run still has its record while ended() is being
    // called.
    EXPECT_TRUE(follower.record_when_told);
    // After the run the two cases part: the record remains exactly when the run was paused.
    EXPECT_EQ(state::read_output_record(f.archive).has_value(), pause);
    EXPECT_EQ(journal::exists(answers.paths), pause);
    if (!pause) {
      EXPECT_EQ(read_file(f.out / "a.txt"), "alpha\n");
    }
  }
}

// A resume goes on with what the journal saved: its destination, the files
// its policy holds, and going past damaged entries once it was asked for.
TEST(ExtractionResume, GoesOnWithTheSavedState) {
  NEED_TOOLS("zip");
  Fixture f;
  fs::create_directories(f.out);
  write_file(f.out / "a.txt", "mine\n");
  Answers answers;
  answers.paths = f.resolved().paths;
  answers.replace_with = session::ReplacePolicy{};  // skip what is in the way
  auto started = start_fresh(f, answers, {});
  ASSERT_TRUE(started && *started) << error_text(started);
  // Kept files are named relative to the destination, so this is "a.txt" and not a full path.
  EXPECT_EQ((*started)->kept, std::vector<fs::path>{"a.txt"});
  // Destroys the Ready, and the opened archive in it, before the archive is opened again. The
  // journal written by start stays on disk, which is why open() gives the Resumed form next.
  started->reset();

  auto s = f.open();
  ASSERT_TRUE(s && std::holds_alternative<session::Session::Resumed>(s->form)) << error_text(s);
  auto& resumed = std::get<session::Session::Resumed>(s->form);
  // Drops the questions of the fresh start, so that the log holds only what the resume asks.
  answers.asked.clear();
  auto ready = ex::resume(std::move(resumed.archive), std::move(resumed.journal), answers.paths, false, answers);
  ASSERT_TRUE(ready) << error_text(ready);
  // The files in the way were settled at the start and skip-damaged is passed as false, so nothing
  // is left to ask.
  EXPECT_TRUE(answers.asked.empty());
  EXPECT_EQ(ready->destination, f.out);
  EXPECT_EQ(ready->kept, std::vector<fs::path>{"a.txt"});
  // The journal handed to the run must equal the one on disk; otherwise the run would go on from a
  // state that was never saved.
  EXPECT_EQ(ready->journal, journal::check_version(answers.paths)->journal);
  Follower follower;
  follower.archive = f.archive;
  ex::run(std::move(*ready), 0, follower);
  EXPECT_EQ(follower.ended_as, "completed");
  EXPECT_EQ(follower.kept_at_start, std::vector<fs::path>{"a.txt"});
  // a.txt keeps the text it had before the first start, so the policy held across the stop, while
  // b.txt below is written in full.
  EXPECT_EQ(read_file(f.out / "a.txt"), "mine\n");
  EXPECT_EQ(read_file(f.out / "b.txt"), std::string(20000, 'b'));
}

// Going past damaged entries asked for on a resume is asked about first; a
// refusal leaves the journal as it was, an answer saves it there.
TEST(ExtractionResume, SkipDamagedIsAskedBeforeTheJournalTakesIt) {
  NEED_TOOLS("zip");
  for (const bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "answered");
    Fixture f;
    Answers answers;
    answers.paths = f.resolved().paths;
    auto started = start_fresh(f, answers, {});
    ASSERT_TRUE(started && *started) << error_text(started);
    started->reset();
    auto s = f.open();
    ASSERT_TRUE(s && std::holds_alternative<session::Session::Resumed>(s->form)) << error_text(s);
    auto& resumed = std::get<session::Session::Resumed>(s->form);
    answers.asked.clear();
    answers.refuse_skip = refuse;
    // The true asks to go past damaged entries, which the journal from the plain start does not
    // hold yet.
    auto ready = ex::resume(std::move(resumed.archive), std::move(resumed.journal), answers.paths, true, answers);
    EXPECT_EQ(error_text(ready), refuse ? "declined" : "(no error)");
    // Expected for the refusal and the answer alike. "held already" would appear here if the
    // journal took the flag before asking.
    EXPECT_EQ(answers.asked, std::vector<std::string>{"skip (journal)"});
    // Read back from disk rather than from the returned value, so a refusal that had still saved
    // the flag would be caught.
    EXPECT_EQ(journal::check_version(answers.paths)->journal.skip_damaged, !refuse);
    if (ready) {
      // Both copies must agree: the journal's flag is the saved choice, and the opened archive
      // carries its own.
      EXPECT_TRUE(ready->journal.skip_damaged && ready->archive.skip_damaged);
    }
  }
}

namespace {

// The road's answers, each noted as it is asked; `decline_at` declines there.
struct RoadAnswers final : ex::Answers {
  std::vector<std::string> asked;
  // Compared with the whole logged text, so "planned" does not decline at "planned, no room". Left
  // empty it declines nowhere, as no step logs an empty text.
  std::string decline_at;
  // Left unset, replace() answers NothingInTheWay.
  std::optional<session::ReplacePolicy> policy;

  // Logs first, then answers, so the step that declines is itself the last entry of the log. Only
  // the methods that return this value can decline; the others just log.
  bool go(const std::string& what) {
    asked.push_back(what);
    return what != decline_at;
  }
  Result<fs::path> fresh(const engine::Session&, fs::path destination) override {
    go("fresh");
    return destination;
  }
  Error cut_refused(const std::string& reason) override { return Error("refused: " + reason); }
  Result<ex::ReplaceAnswer> replace(const std::vector<fs::path>& existing, const fs::path&, bool) override {
    go("replace " + std::to_string(existing.size()));
    if (!policy) return ex::NothingInTheWay{};
    // Works on a copy, so the scripted policy stays as the test set it.
    session::ReplacePolicy p = *policy;
    p.keep = existing;
    return p;
  }
  Result<bool> planned(const engine::Session&, const session::SpacePlan& plan, const fs::path&,
                       const ex::InTheWay&) override {
    return go(plan.fits ? "planned" : "planned, no room");
  }
  Result<bool> check_archive(engine::Session&) override { return go("check"); }
  Result<bool> confirm_start(const engine::Session&, const fs::path&, const ex::InTheWay&) override {
    return go("start");
  }
  Result<void> resuming(const engine::Session&, const journal::Journal&) override {
    go("resuming");
    return {};
  }
  Result<void> resume_checks(const engine::Session&, const journal::Journal&) override {
    go("resume checks");
    return {};
  }
  Result<bool> resume_planned(const engine::Session&, const session::SpacePlan&, const journal::Journal&) override {
    return go("resume planned");
  }
  Result<void> confirm_skip_damaged(const engine::Session&, const journal::Journal&) override {
    go("skip");
    return {};
  }
  Result<void> finishing() override {
    go("finishing");
    return {};
  }
};

struct RoadFollower final : ex::Progress {
  std::shared_ptr<std::atomic<bool>> halt = std::make_shared<std::atomic<bool>>(false);
  // Points at the log of the RoadAnswers, so questions and run events land in one list in the
  // order they happened. It must be set before the run, as the callbacks use it without a check.
  std::vector<std::string>* asked = nullptr;
  ex::RunEnd end;

  void starting(const ex::Ready&) override { asked->push_back("run"); }
  std::shared_ptr<const std::atomic<bool>> stop() override { return halt; }
  std::unique_ptr<engine::ProgressSink> bytes_sink() override { return std::make_unique<Counter>(); }
  std::unique_ptr<engine::ProgressSink> archive_sink() override { return std::make_unique<Counter>(); }
  void ended(const engine::RunOutcome& o, const ex::RunEnd& e) override {
    asked->push_back(std::holds_alternative<engine::Completed>(o) ? "completed"
                     : std::holds_alternative<engine::Paused>(o)  ? "paused"
                                                                  : "failed");
    end = e;
  }
  // None of the logs expected below contains "finished", so a call where it does not belong fails
  // those comparisons.
  void finished(const ex::Finished&) override { asked->push_back("finished"); }
};

// What one trip left behind, copied out so that it outlives the session and the follower.
// `reached` is empty when the trip ended in an error, which keeps a refusal apart from a decline.
struct Road {
  std::string error = "(no error)";
  std::optional<ex::Reached> reached;
  std::vector<std::string> asked;
  ex::RunEnd end;
};

Road take_road(Fixture& f, RoadAnswers& answers, const ex::Choices& choices, bool pause = false) {
  // The log is copied from `answers`, which is not cleared here, so each trip needs a new
  // RoadAnswers; a reused one would still carry the questions of the trip before.
  Road road;
  auto s = f.open();
  if (!s) {
    road.error = display(s.error());
    return road;
  }
  RoadFollower follower;
  follower.asked = &answers.asked;
  // With `pause` the run stops as paused and leaves its journal, which makes the next trip with
  // the same fixture a resume.
  follower.halt->store(pause);
  auto reached = ex::extract(std::move(*s), f.resolved().paths, choices, answers, follower);
  road.error = error_text(reached);
  if (reached) road.reached = *reached;
  road.asked = answers.asked;
  road.end = follower.end;
  return road;
}

}  // namespace

// Each form of an opened archive takes its own road, asking the front end's
// checks in the road's order; a decline or a refusal before the start leaves
// the archive and its side files as they were.
TEST(ExtractionRoad, EachFormAsksInItsOrder) {
  NEED_TOOLS("zip");
  const std::string replaced =
      "damaged entries cannot be saved in an extraction that replaces existing files: a replaced file would be "
      "deleted with only a damaged one in its place. Extract to an empty folder instead. Nothing was modified";
  struct Case {
    const char* name;
    bool in_the_way;
    ex::Choices choices;
    std::string decline_at;
    std::string error;
    // The whole log in order. The two damaged-check cases fail with the same text and differ only
    // here: after_plan lets "planned" be asked before the refusal.
    std::vector<std::string> asked;
  } cases[] = {
      {"fresh, to the end",
       false,
       {},
       "",
       "(no error)",
       {"fresh", "replace 0", "planned", "check", "start", "run", "completed"}},
      {"declined at the plan", false, {}, "planned", "(no error)", {"fresh", "replace 0", "planned"}},
      {"declined at the checks", false, {}, "check", "(no error)", {"fresh", "replace 0", "planned", "check"}},
      {"damaged check before the plan", true, {.skip_damaged = true}, "", replaced, {"fresh", "replace 1"}},
      {"damaged check after the plan",
       true,
       {.skip_damaged = true, .damaged_check = ex::DamagedCheck::after_plan},
       "",
       replaced,
       {"fresh", "replace 1", "planned"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.in_the_way) {
      fs::create_directories(f.out);
      write_file(f.out / "a.txt", "mine\n");
    }
    RoadAnswers answers;
    answers.decline_at = c.decline_at;
    // Set in each case, also with nothing in the way; then the keep list is empty and the log says
    // "replace 0".
    answers.policy = session::ReplacePolicy{};
    const Road road = take_road(f, answers, c.choices);
    EXPECT_EQ(road.error, c.error);
    EXPECT_EQ(road.asked, c.asked);
    // The last expected entry tells a full run from the trips that stop early, which go on to the
    // checks that nothing changed.
    if (c.asked.back() == "completed") {
      EXPECT_EQ(road.reached, ex::Reached::told);
      EXPECT_EQ(read_file(f.out / "b.txt"), std::string(20000, 'b'));
      EXPECT_EQ(road.end.archive_length, f.bytes.size());  // what the cut run freed
      continue;
    }
    // A decline reports where the road ended, while a refused trip has no value here and was
    // already checked by its error text.
    if (road.reached) {
      EXPECT_EQ(*road.reached, ex::Reached::declined);
    }
    EXPECT_EQ(read_file(f.archive), f.bytes);
    EXPECT_FALSE(journal::exists(f.resolved().paths));
    EXPECT_FALSE(state::read_output_record(f.archive));
  }
}

// A resume asks its own checks around the plan, and keeping an archive that
// is cut in place is refused before anything changes.
TEST(ExtractionRoad, AResumeTakesItsRoad) {
  NEED_TOOLS("zip");
  {
    Fixture f;
    RoadAnswers first;
    // The pause leaves the journal that the next two trips on this fixture start from.
    const Road stopped = take_road(f, first, {}, true);
    ASSERT_EQ(stopped.asked.back(), "paused") << stopped.error;
    // Kept as text, so that the refused trip is held to leaving the journal the same byte for
    // byte.
    const std::string journal_text = read_file(f.resolved().paths.journal);
    RoadAnswers keep;
    const Road refused = take_road(f, keep, {.keep_archive = true});
    // Paused before its first commit: nothing of the archive is removed yet.
    EXPECT_EQ(refused.error, std::string(session::CANNOT_KEEP_UNTOUCHED));
    // The refusal comes right after "resuming", before the resume checks or the plan are asked.
    EXPECT_EQ(refused.asked, std::vector<std::string>{"resuming"});
    EXPECT_EQ(read_file(f.resolved().paths.journal), journal_text);
    RoadAnswers again;
    const Road resumed = take_road(f, again, {.skip_damaged = true});
    EXPECT_EQ(resumed.error, "(no error)");
    // The question about damaged entries comes after the plan and before the run, so saying no to
    // the plan would leave it unasked.
    EXPECT_EQ(resumed.asked,
              (std::vector<std::string>{"resuming", "resume checks", "resume planned", "skip", "run", "completed"}));
    EXPECT_EQ(read_file(f.out / "a.txt"), "alpha\n");
    // Without keep_archive a completed run leaves no archive behind, unlike the refused trip,
    // which left all in place for this one.
    EXPECT_FALSE(fs::exists(f.archive));
  }
}

// The files a completed run lists as written: never those kept in the way,
// and the entries set aside as damaged only where the front end asks so.
TEST(ExtractionRoad, TheWrittenListAsAsked) {
  NEED_TOOLS("zip");
  struct Case {
    ex::WrittenList list;
    bool damaged;  // b.txt's stored bytes spoiled: its check fails and it is set aside
    // In alphabetical order, since it is compared with a sorted list. With `all`, b.txt is listed
    // even though it was set aside; a.txt is missing from the last case because it was kept, not
    // written.
    std::vector<std::string> written;
  } cases[] = {
      {ex::WrittenList::none, true, {}},
      {ex::WrittenList::all, true, {"a.txt", "b.txt", "c.txt"}},
      {ex::WrittenList::without_damaged, true, {"a.txt", "c.txt"}},
      {ex::WrittenList::all, false, {"b.txt", "c.txt"}},  // a.txt in the way, and skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.list));
    Fixture f;
    write_file(f.dir / "src" / "c.txt", "gamma\n");
    // zip adds to an archive that already exists, so the fixture's own is removed to get one made
    // only with the options below.
    fs::remove(f.archive);
    // The 0 stores entries without compression, so the run of b's stands in the archive as it is
    // and can be found and spoiled.
    ASSERT_EQ(run("cd " + q(f.dir / "src") + " && zip -qX0 " + q(f.archive) + " a.txt b.txt c.txt").status, 0);
    RoadAnswers answers;
    // The damaged cases set no policy and put no file in the way, because skipping damaged entries
    // is refused together with a replace policy.
    if (c.damaged) {
      std::string bytes = read_file(f.archive);
      const size_t at = bytes.find(std::string(100, 'b'));
      ASSERT_NE(at, std::string::npos);
      // The match is 100 bytes long, so offset 50 lies well inside b.txt's data. One changed byte
      // breaks its checksum but no length or header, and the other two entries stay readable.
      bytes[at + 50] = 'x';
      write_file(f.archive, bytes);
    } else {
      fs::create_directories(f.out);
      write_file(f.out / "a.txt", "mine\n");
      answers.policy = session::ReplacePolicy{};
    }
    const Road road = take_road(f, answers, {.keep_archive = true, .skip_damaged = c.damaged, .written = c.list});
    ASSERT_EQ(road.error, "(no error)");
    ASSERT_EQ(road.asked.back(), "completed");
    std::vector<fs::path> expected;
    // The run reports absolute paths, so the expected names are made absolute in the same way.
    for (const std::string& name : c.written) expected.push_back(*session::make_absolute(f.out / name));
    std::vector<fs::path> written = road.end.written;
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, expected);
    EXPECT_EQ(road.end.archive_length, 0u);  // kept
  }
}

// What a front end asks of a stopped run is read once: nothing without a
// journal; a run paused before its first commit answers from its journal;
// a journal that cannot be read says why, and no question about its content
// answers as if it had been read.
TEST(ExtractionRoad, TheStoppedRunIsReadOnceAndAnUnreadableJournalIsItsOwnAnswer) {
  NEED_TOOLS("zip");
  Fixture f;
  const journal::Paths paths = f.resolved().paths;
  // Only the second number of each span is a size: 6 for a.txt and 20000 for b.txt, which gives
  // the 20006 expected below. The 0 and the 100 do not enter that sum.
  const std::vector<ex::UnitSpan> units{{0, 6}, {100, 20000}};
  ex::StoppedRun none = ex::stopped_run(paths);
  EXPECT_FALSE(none.in_progress);
  EXPECT_FALSE(none.unreadable);
  EXPECT_FALSE(none.keeping_refused);
  // No value, rather than 0, as 0 would read as a run with nothing left to do.
  EXPECT_EQ(none.left(units), std::nullopt);

  RoadAnswers answers;
  const Road road = take_road(f, answers, {}, true);
  ASSERT_EQ(road.asked.back(), "paused") << road.error;
  ex::StoppedRun paused = ex::stopped_run(paths);
  EXPECT_TRUE(paused.in_progress);
  EXPECT_FALSE(paused.unreadable);
  EXPECT_TRUE(paused.nothing_committed);
  // An ASSERT, because the next line dereferences it.
  ASSERT_TRUE(paused.keeping_refused);
  EXPECT_EQ(display(*paused.keeping_refused), session::CANNOT_KEEP_UNTOUCHED);
  EXPECT_EQ(paused.left(units), std::optional<uint64_t>(20006));  // nothing committed: every unit is left

  // Broken off in the middle, so it does not parse as JSON. The file still exists, which is why
  // the run counts as in progress although nothing can be read from it.
  write_file(paths.journal, "{\"version\": 14, not a journal");
  ex::StoppedRun unreadable = ex::stopped_run(paths);
  EXPECT_TRUE(unreadable.in_progress);
  ASSERT_TRUE(unreadable.unreadable);
  EXPECT_NE(display(*unreadable.unreadable), "");
  EXPECT_FALSE(unreadable.keeping_refused);
  // This was true a moment ago for the same archive. False here only means that the journal gave
  // no answer, not that something was committed.
  EXPECT_FALSE(unreadable.nothing_committed);
  EXPECT_FALSE(unreadable.skip_damaged_possible);
  EXPECT_FALSE(unreadable.to_rebind);
  // The same units gave 20006 while the journal was readable; now there is no number at all, so a
  // front end cannot show a total that nothing supports.
  EXPECT_EQ(unreadable.left(units), std::nullopt);
}
