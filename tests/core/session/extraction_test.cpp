#include "core/session/extraction.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/records/state.hpp"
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

std::string q(const fs::path& p) { return sh_quote(p.string()); }
std::string error_text(const auto& r) { return r ? std::string("(no error)") : display(r.error()); }

// game.zip with a.txt and b.txt beside a fresh state folder; `out` is its destination.
struct Fixture {
  TempDir dir;
  fs::path archive = dir / "w" / "game.zip";
  fs::path out = dir / "w" / "game";
  std::string bytes;

  Fixture() {
    fs::create_directories(dir / "state");
    setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "w");
    write_file(dir / "src" / "a.txt", "alpha\n");
    write_file(dir / "src" / "b.txt", std::string(20000, 'b'));
    EXPECT_EQ(run("cd " + q(dir / "src") + " && zip -qX " + q(archive) + " a.txt b.txt").status, 0);
    bytes = read_file(archive);
  }

  session::Resolved resolved() const { return *session::resolve_archive_path(archive); }
  Result<session::Session> open() const {
    const session::Resolved r = resolved();
    return session::open({.archive = r.archive,
                          .paths = r.paths,
                          .for_extraction = true,
                          .archive_state = std::make_shared<storage::ReadStats>()});
  }
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(archive.parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Answers as given, noting each question and whether a journal existed when it came.
struct Answers final : ex::Questions {
  journal::Paths paths;
  ex::ReplaceAnswer replace_with = ex::NothingInTheWay{};
  bool start = true;
  bool refuse_skip = false;
  std::vector<std::string> asked;

  void note(const std::string& what) { asked.push_back(what + (journal::exists(paths) ? " (journal)" : "")); }
  Result<ex::ReplaceAnswer> replace(const std::vector<fs::path>& existing, const fs::path&, bool) override {
    note("replace " + std::to_string(existing.size()));
    if (auto* policy = std::get_if<session::ReplacePolicy>(&replace_with); policy && !existing.empty())
      policy->keep = existing;
    return replace_with;
  }
  Result<bool> confirm_start(const engine::Session&, const fs::path&, const ex::InTheWay&) override {
    note("start");
    return start;
  }
  Result<void> confirm_skip_damaged(const engine::Session&, const journal::Journal& j) override {
    note(j.skip_damaged ? "skip, held already" : "skip");
    if (refuse_skip) return fail("declined");
    return {};
  }
};

class Counter final : public engine::ProgressSink {
 public:
  void finish(uint64_t) override {}
  void update(uint64_t) override {}
  void report(uint64_t) override {}
};

// A run follower that notes, when the run ends, whether the run record is still there.
struct Follower final : ex::Progress {
  fs::path archive;
  std::shared_ptr<std::atomic<bool>> halt = std::make_shared<std::atomic<bool>>(false);
  std::vector<fs::path> kept_at_start;
  std::string ended_as;
  bool record_when_told = false;

  void starting(const ex::Ready& ready) override { kept_at_start = ready.kept; }
  std::shared_ptr<const std::atomic<bool>> stop() override { return halt; }
  std::unique_ptr<engine::ProgressSink> bytes_sink() override { return std::make_unique<Counter>(); }
  std::unique_ptr<engine::ProgressSink> archive_sink() override { return std::make_unique<Counter>(); }
  void ended(const engine::RunOutcome& o) override {
    ended_as = std::holds_alternative<engine::Completed>(o) ? "completed"
               : std::holds_alternative<engine::Paused>(o)  ? "paused"
                                                            : "failed: " + display(std::get<engine::Failed>(o).error);
    record_when_told = state::read_output_record(archive).has_value();
  }
};

// A fresh start as the front ends drive it: files in the way, then the start.
Result<std::optional<ex::Ready>> start_fresh(Fixture& f, Answers& answers, ex::StartChoices choices) {
  auto s = f.open();
  if (!s) return fail(std::move(s.error()));
  auto& fresh = std::get<session::Session::New>(s->form);
  auto way = TRY(ex::files_in_the_way(fresh.archive, fresh.destination, !choices.keep_archive, answers));
  if (!way) return std::optional<ex::Ready>();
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
    if (c.in_the_way) answers.replace_with = session::ReplacePolicy{};
    answers.start = c.start;
    auto ready = start_fresh(f, answers, {.keep_archive = false, .skip_damaged = c.skip_damaged});
    EXPECT_EQ(error_text(ready), c.error);
    if (ready) {
      EXPECT_FALSE(ready->has_value());
    }
    EXPECT_EQ(answers.asked, (std::vector<std::string>{c.in_the_way ? "replace 1" : "replace 0", "start"}));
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
    ASSERT_TRUE(ready && *ready) << error_text(ready);
    ASSERT_TRUE(state::read_output_record(f.archive));
    Follower follower;
    follower.archive = f.archive;
    follower.halt->store(pause);
    ex::run(std::move(**ready), 0, follower);
    EXPECT_EQ(follower.ended_as, pause ? "paused" : "completed");
    EXPECT_TRUE(follower.record_when_told);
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
  EXPECT_EQ((*started)->kept, std::vector<fs::path>{"a.txt"});
  started->reset();

  auto s = f.open();
  ASSERT_TRUE(s && s->is_resumed()) << error_text(s);
  auto& resumed = std::get<session::Session::Resumed>(s->form);
  answers.asked.clear();
  auto ready = ex::resume(std::move(resumed.archive), std::move(resumed.journal), answers.paths, false, answers);
  ASSERT_TRUE(ready) << error_text(ready);
  EXPECT_TRUE(answers.asked.empty());
  EXPECT_EQ(ready->destination, f.out);
  EXPECT_EQ(ready->kept, std::vector<fs::path>{"a.txt"});
  EXPECT_EQ(ready->journal, journal::check_version(answers.paths)->journal);
  Follower follower;
  follower.archive = f.archive;
  ex::run(std::move(*ready), 0, follower);
  EXPECT_EQ(follower.ended_as, "completed");
  EXPECT_EQ(follower.kept_at_start, std::vector<fs::path>{"a.txt"});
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
    ASSERT_TRUE(s && s->is_resumed()) << error_text(s);
    auto& resumed = std::get<session::Session::Resumed>(s->form);
    answers.asked.clear();
    answers.refuse_skip = refuse;
    auto ready = ex::resume(std::move(resumed.archive), std::move(resumed.journal), answers.paths, true, answers);
    EXPECT_EQ(error_text(ready), refuse ? "declined" : "(no error)");
    EXPECT_EQ(answers.asked, std::vector<std::string>{"skip (journal)"});
    EXPECT_EQ(journal::check_version(answers.paths)->journal.skip_damaged, !refuse);
    if (ready) {
      EXPECT_TRUE(ready->journal.skip_damaged && ready->archive.skip_damaged);
    }
  }
}
