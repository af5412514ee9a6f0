// The runner, the worker questions and the job bodies, driven under a
// QCoreApplication without a display: real archives made by zip and
// truncate, a recording view updater and scripted answers.
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "core/base/text.hpp"
#include "core/records/state.hpp"
#include "gui/model/open_worker.hpp"
#include "gui/model/runner.hpp"
#include "gui/model/status_lines.hpp"
#include "gui/model/texts.hpp"
#include "gui/model/ui_post.hpp"
#include "gui/model/work.hpp"
#include "support/gui_env.hpp"
#include "support/support.hpp"

using namespace kestrune::gui;
using namespace testing_support;

namespace {

// Event indices as the worker posts them.
constexpr size_t CHECKING = 0, ACCEPTED = 1, PLAN_FITS = 2, PLAN_SHORT = 3, VERIFYING = 4, STARTED = 5, PAUSED = 6,
                 WAITING = 7, COMPLETED = 8;

// A runner made current, with what its workers post and what its view saw.
struct Rig {
  std::shared_ptr<Runner> runner;
  std::mutex lock;
  std::vector<size_t> events;
  std::vector<uint8_t> states;  // the run state at every view update
  int all_completed = 0;

  explicit Rig(bool task_window = false) {
    runner = std::make_shared<Runner>([this](const ProgressState& s) { states.push_back(s.lines.state); });
    runner->continue_after_failure = task_window;
    runner->event_sink = [this](WorkerEvent e) {
      {
        std::lock_guard hold(lock);
        events.push_back(e.index());
      }
      Runner::post_event(std::move(e));
    };
    runner->on_all_completed = [this] { ++all_completed; };
    runner->ask_password = [](const std::string&, bool) { return std::optional<std::string>(); };
    Runner::set_current(runner);
  }
  ~Rig() { Runner::set_current(nullptr); }

  std::vector<size_t> posted() {
    std::lock_guard hold(lock);
    return events;
  }
  size_t count(size_t index) {
    const auto e = posted();
    return static_cast<size_t>(std::count(e.begin(), e.end(), index));
  }
  // Runs the loop until the runner is idle again (a minute at most).
  void wait_idle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (runner->is_busy() && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    QCoreApplication::processEvents();
    ASSERT_FALSE(runner->is_busy()) << "the job did not end";
  }
  uint8_t state() const { return runner->progress()->lines.state; }
};

void sh(const std::string& command) {
  Ran r = run(command);
  ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
}

// d/ with `files` files of `size` bytes each, zipped into `name` beside it.
fs::path make_zip(const fs::path& dir, const std::string& name, int files, size_t size,
                  const std::string& zip_options = "") {
  const fs::path src = dir / "d";
  fs::create_directories(src / "sub");
  for (int i = 0; i < files; ++i)
    write_file(src / (i % 2 ? "sub" : "") / ("f" + std::to_string(i) + ".txt"),
               std::string(size, static_cast<char>('a' + i % 26)));
  sh("cd " + sh_quote(dir.string()) + " && zip -qr " + zip_options + " " + sh_quote(name) + " d");
  fs::remove_all(src);
  return dir / name;
}

std::set<std::string> zip_list(const fs::path& zip) {
  Ran r = run("unzip -Z1 " + sh_quote(zip.string()));
  EXPECT_EQ(r.status, 0) << r.output;
  std::set<std::string> names;
  size_t start = 0;
  while (start < r.output.size()) {
    size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    std::string line = r.output.substr(start, end - start);
    if (!line.empty() && line.back() == '/') line.pop_back();
    if (!line.empty()) names.insert(line);
    start = end + 1;
  }
  return names;
}

// Every path below `root`, relative, without the archives and their side files.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    if (rel.find(".zip") != std::string::npos) continue;
    names.insert(rel);
  }
  return names;
}

QueuedJob extract_here(const fs::path& archive) {
  Job job = Job::extract(archive, std::nullopt);
  job.extract_here = true;
  return {work::new_extract_progress(archive.filename().string(), std::nullopt, false), job};
}

// Sets the stop flag once the run has written its first bytes, so the
// engine stops at the next batch boundary.
Runner::WorkerStart stop_after_first_batch() {
  return [](Job job, std::string name, WorkerLinks links) {
    auto counters = links.shared.counters;
    std::thread([job = std::move(job), name = std::move(name), links = std::move(links)]() mutable {
      work::job_worker(std::move(job), std::move(name), std::move(links));
    }).detach();
    std::thread([counters] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (counters->bytes_done.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      counters->stop = true;
    }).detach();
  };
}

ScopedThresholds small_batches() {
  Thresholds t;
  t.batch_units = 4;
  return ScopedThresholds(t);
}

TEST(GuiRunner, ExtractHereCompletesInOrderAndLeavesTheRunnerIdle) {
  TempDir dir;
  const fs::path zip = make_zip(dir.path(), "t.zip", 6, 3000);
  const std::set<std::string> listed = zip_list(zip);
  Rig rig;
  rig.runner->enqueue_jobs({extract_here(zip)});
  EXPECT_TRUE(rig.runner->timer_active());
  rig.wait_idle();
  EXPECT_EQ(rig.posted(), (std::vector<size_t>{CHECKING, PLAN_FITS, STARTED, COMPLETED}));
  EXPECT_EQ(tree(dir.path()), listed);
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_EQ(rig.state(), STATE_FINISHED);
  EXPECT_FALSE(rig.runner->timer_active());
  EXPECT_EQ(rig.all_completed, 1);
}

TEST(GuiRunner, StoppedAfterABatchPausesAndResumeCompletes) {
  TempDir dir;
  ScopedThresholds lowered = small_batches();
  reload_thresholds();
  const fs::path zip = make_zip(dir.path(), "t.zip", 40, 20000);
  const std::set<std::string> listed = zip_list(zip);
  Rig rig;
  rig.runner->start_worker = stop_after_first_batch();
  rig.runner->enqueue_jobs({extract_here(zip)});
  rig.wait_idle();
  EXPECT_EQ(rig.state(), STATE_PAUSED);
  EXPECT_EQ(rig.posted().back(), PAUSED);
  EXPECT_TRUE(fs::exists(dir / "t.zip.kestrune"));
  EXPECT_EQ(rig.all_completed, 0);

  rig.runner->start_worker = [](Job job, std::string name, WorkerLinks links) {
    std::thread(work::job_worker, std::move(job), std::move(name), std::move(links)).detach();
  };
  rig.runner->resume();
  rig.wait_idle();
  EXPECT_EQ(rig.state(), STATE_FINISHED);
  EXPECT_EQ(tree(dir.path()), listed);
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_FALSE(fs::exists(dir / "t.zip.kestrune"));
  EXPECT_EQ(rig.all_completed, 1);
  reload_thresholds();
}

// The stop comes while the one batch decodes: nothing is committed, and the
// window says so instead of "Progress is saved".
TEST(GuiRunner, APauseBeforeTheFirstCommitSaysNothingWasCommitted) {
  TempDir dir;
  const fs::path zip = make_zip(dir.path(), "t.zip", 40, 200000);
  const uint64_t length = fs::file_size(zip);
  Rig rig;
  rig.runner->start_worker = stop_after_first_batch();
  rig.runner->enqueue_jobs({extract_here(zip)});
  rig.wait_idle();
  ASSERT_EQ(rig.state(), STATE_PAUSED);
  EXPECT_EQ(fs::file_size(zip), length);
  EXPECT_EQ(work::status_lines(*rig.runner->progress()).message,
            "Nothing was committed before the pause, so resuming extracts this part again.");
}

// Paused while the archive is verified before anything is extracted.
TEST(GuiRunner, APauseWhileVerifyingFirstSaysNothingWasCommitted) {
  TempDir dir;
  const fs::path zip = make_zip(dir.path(), "t.zip", 4, 2000);
  Rig rig;
  rig.runner->start_worker = [](Job job, std::string name, WorkerLinks links) {
    links.shared.counters->stop = true;
    std::thread(work::job_worker, std::move(job), std::move(name), std::move(links)).detach();
  };
  QueuedJob queued = extract_here(zip);
  queued.second.verify_first = true;
  rig.runner->enqueue_jobs({queued});
  rig.wait_idle();
  ASSERT_EQ(rig.state(), STATE_PAUSED) << rig.runner->progress()->lines.message;
  EXPECT_EQ(work::status_lines(*rig.runner->progress()).message,
            "Nothing was committed before the pause, so resuming extracts this part again.");
}

TEST(GuiRunner, TypedPasswordIsAcceptedOnceAndRestoreDoesNotAskAgain) {
  TempDir dir;
  ScopedThresholds lowered = small_batches();
  reload_thresholds();
  const fs::path zip = make_zip(dir.path(), "t.zip", 40, 20000, "-P s");
  Rig rig;
  std::vector<bool> asked;  // the incorrect flag of each question
  rig.runner->ask_password = [&asked](const std::string&, bool incorrect) {
    asked.push_back(incorrect);
    return std::optional<std::string>(asked.size() == 1 ? "wrong" : "s");
  };
  rig.runner->start_worker = stop_after_first_batch();
  rig.runner->enqueue_jobs({extract_here(zip)});
  rig.wait_idle();
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
  EXPECT_EQ(rig.count(ACCEPTED), 1u);
  ASSERT_EQ(rig.state(), STATE_PAUSED);
  EXPECT_EQ(rig.runner->current_password(), "s");

  rig.runner->start_worker = [](Job job, std::string name, WorkerLinks links) {
    std::thread(work::job_worker, std::move(job), std::move(name), std::move(links)).detach();
  };
  rig.runner->start_restore();
  EXPECT_EQ(rig.runner->last_job()->password, "s");
  rig.wait_idle();
  EXPECT_EQ(rig.state(), STATE_FINISHED) << rig.runner->progress()->lines.message;
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "t.zip.kestrune"));
  reload_thresholds();
}

TEST(GuiRunner, DismissedPasswordQuestionCancelsWithoutWriting) {
  TempDir dir;
  const fs::path zip = make_zip(dir.path(), "t.zip", 4, 1000, "-P s");
  Rig rig;  // its password question answers none
  rig.runner->enqueue_jobs({extract_here(zip)});
  rig.wait_idle();
  const ProgressState& s = *rig.runner->progress();
  EXPECT_EQ(s.lines.state, STATE_FAILED);
  EXPECT_TRUE(s.cancelled);
  EXPECT_EQ(s.lines.message, "");
  EXPECT_EQ(tree(dir.path()), std::set<std::string>());
  EXPECT_FALSE(fs::exists(dir / "t.zip.kestrune"));
  EXPECT_TRUE(fs::exists(zip));
}

// A window whose replace prompt answers from a script, one answer per question.
struct ScriptedPrompts : QuestionPrompts {
  struct Answer {
    int choice = 0;
    bool every = false;
    bool cancel = false;
  };
  std::vector<Answer> script;
  std::weak_ptr<WindowQuestions> questions;
  int shown = 0;
  std::vector<std::string> repeat_texts;
  void show_password(const std::string&, bool) override {}
  void close_password() override {}
  void show_replace(const std::string&, const std::string& repeat, bool) override {
    repeat_texts.push_back(repeat);
    const Answer a = script.at(static_cast<size_t>(shown++));
    // The answer comes later, from the loop, as a click would.
    QTimer::singleShot(0, [q = questions, a] {
      if (auto w = q.lock()) {
        if (a.cancel) w->replace_cancelled();
        else w->replace_answered(a.choice, a.every);
      }
    });
  }
  void close_replace() override {}
};

TEST(GuiRunner, ReplaceQuestionsFollowTheAnswers) {
  using A = ScriptedPrompts::Answer;
  struct Case {
    const char* what;
    std::vector<A> script;
    int questions;
    bool completes;
  };
  const A replace{0}, skip_rest{1, true}, cancel{0, false, true}, unknown{7};
  const std::vector<Case> cases = {
      {"skip ticked at the third", {replace, replace, skip_rest}, 3, true},
      {"cancel at the fifth", {replace, replace, replace, replace, cancel}, 5, false},
      {"a choice no button gives", {replace, unknown}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path zip = make_zip(dir.path(), "t.zip", 12, 500);
    // Ten of the twelve files already stand there, each with other bytes.
    std::vector<fs::path> existing;
    for (int i = 0; i < 10; ++i) {
      const fs::path p = dir / "d" / (i % 2 ? "sub" : "") / ("f" + std::to_string(i) + ".txt");
      fs::create_directories(p.parent_path());
      write_file(p, "old " + std::to_string(i));
      existing.push_back(p);
    }
    auto prompts = std::make_shared<ScriptedPrompts>();
    prompts->script = c.script;
    auto questions = std::make_shared<WindowQuestions>(prompts);
    prompts->questions = questions;
    questions->install();
    Rig rig;
    rig.runner->ask_replace = gui_replace::ask_and_wait;
    rig.runner->enqueue_jobs({extract_here(zip)});
    rig.wait_idle();
    EXPECT_EQ(prompts->shown, c.questions);
    EXPECT_EQ(prompts->repeat_texts.front(), "Do the same for the next 9 files");
    // The files are asked about in the order the session lists them; each
    // holds its old bytes or the archive's.
    int untouched = 0, replaced = 0;
    for (int i = 0; i < 10; ++i) {
      const std::string now = read_file(existing[static_cast<size_t>(i)]);
      untouched += now == "old " + std::to_string(i);
      replaced += now == std::string(500, static_cast<char>('a' + i));
    }
    if (c.completes) {
      EXPECT_EQ(rig.state(), STATE_FINISHED);
      EXPECT_EQ(untouched, 8);
      EXPECT_EQ(replaced, 2);
      EXPECT_TRUE(fs::exists(dir / "d" / "f10.txt"));
    } else {
      const ProgressState& s = *rig.runner->progress();
      EXPECT_EQ(s.lines.state, STATE_FAILED);
      EXPECT_TRUE(s.cancelled);
      EXPECT_EQ(untouched, 10);
      EXPECT_FALSE(fs::exists(dir / "d" / "f10.txt"));
      EXPECT_FALSE(fs::exists(dir / "t.zip.kestrune"));
      EXPECT_TRUE(fs::exists(zip));
    }
    gui_replace::set_handler(nullptr);
  }
}

TEST(GuiRunner, BatchWithADamagedArchiveStopsOrGoesOnByWindow) {
  struct Case {
    const char* what;
    bool task_window;
    int copies_of_third;
    BatchProgress summary;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"main window", false, 1, batch::Running{{"c.zip"}, 2, 3, 1}, "Archive 2 of 3. 1 more archive has not started."},
      {"task window", true, 1, batch::SomeDone{{"b.zip"}, 2, 3}, "2 of 3 archives completed."},
      {"a path queued twice", false, 2, batch::Running{{"c.zip", "c.zip"}, 2, 3, 2},
       "Archive 2 of 3. 2 more archives have not started."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<QueuedJob> jobs;
    for (const char* name : {"a", "b", "c"}) {
      fs::create_directories(dir / name);
      const fs::path zip = make_zip(dir / name, std::string(name) + ".zip", 3, 400);
      jobs.push_back(extract_here(zip));
    }
    sh("truncate -s -200 " + sh_quote((dir / "b" / "b.zip").string()));
    if (c.copies_of_third == 2) jobs.push_back(jobs.back());
    Rig rig(c.task_window);
    rig.runner->enqueue_jobs(jobs);
    rig.wait_idle();
    EXPECT_TRUE(rig.runner->progress()->batch == c.summary);
    EXPECT_EQ(work::status_lines(*rig.runner->progress()).batch_text, c.text);
    EXPECT_EQ(fs::exists(dir / "c" / "c.zip"), !c.task_window);
    EXPECT_EQ(rig.all_completed, 0);
  }
}

// The record of an in-place run that went past a damaged entry, left when the
// run was stopped after its journal went: the window's end is that run's,
// with its damaged entry and report, and the archive removed, not kept.
TEST(GuiRunner, AFinishedRecordIsToldAsItsRunEnded) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_STATE_HOME", (dir / "state").native());
  const fs::path zip = make_zip(dir.path(), "Données 写真.zip", 2, 400);
  const fs::path out = dir / "Фото 2024";
  fs::create_directories(out / "d");
  write_file(out / "d" / "f0.txt", std::string(400, 'a'));
  const fs::path report = out / "kestrune-damaged-entries.txt";
  write_file(report, "d/sub/f1.txt\n");
  ASSERT_TRUE(state::save_output_record(zip, out, std::nullopt, std::nullopt, {}, {}, false, state::Asked{true}));
  journal::DamagedEntry damaged{"d/sub/f1.txt", 400, 0, journal::DamageReason::Checksum, 0};
  ASSERT_TRUE(state::note_finished_run(zip, {damaged}, report));
  fs::remove(zip);
  Rig rig;
  rig.runner->enqueue_jobs({{work::new_extract_progress(zip.filename().string(), out, false), Job::extract(zip, out)}});
  rig.wait_idle();
  EXPECT_EQ(rig.count(COMPLETED), 1u);
  const ProgressState& p = *rig.runner->progress();
  ASSERT_EQ(p.damaged.size(), 1u);
  EXPECT_EQ(p.damaged.front(), damaged);
  EXPECT_EQ(p.damaged_list_file, report);
  EXPECT_FALSE(p.keep_archive);
  EXPECT_EQ(work::status_lines(p).message, texts::lookup(texts::Key::complete_except_damaged));
  EXPECT_FALSE(state::read_output_record(zip));
}

TEST(GuiRunner, TestJobsPassRefuseOrFindDamage) {
  struct Case {
    const char* what;
    std::string damage;  // shell run in the folder before the test
    bool partly_extracted;
    uint8_t state;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"a sound archive", "", false, STATE_FINISHED, "Test passed: "},
      {"a byte of a file changed", "printf 'Z' | dd of=t.zip bs=1 seek=3000 conv=notrunc status=none", false,
       STATE_FAILED, "The archive is damaged: "},
      {"partly extracted", "", true, STATE_FAILED,
       "This archive is partially extracted and cannot be tested. Resume or restore it first."},
  };
  ScopedThresholds lowered = small_batches();
  reload_thresholds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path zip = make_zip(dir.path(), "t.zip", 40, 20000, "-0");
    if (!c.damage.empty()) sh("cd " + sh_quote(dir.path().string()) + " && " + c.damage);
    Rig rig;
    if (c.partly_extracted) {
      rig.runner->start_worker = stop_after_first_batch();
      rig.runner->enqueue_jobs({extract_here(zip)});
      rig.wait_idle();
      ASSERT_EQ(rig.state(), STATE_PAUSED);
      rig.runner->start_worker = [](Job job, std::string name, WorkerLinks links) {
        std::thread(work::job_worker, std::move(job), std::move(name), std::move(links)).detach();
      };
    }
    rig.runner->start_job(work::new_test_progress("t.zip"), Job::test(zip));
    rig.wait_idle();
    const ProgressState& p = *rig.runner->progress();
    EXPECT_EQ(p.lines.state, c.state);
    EXPECT_EQ(p.lines.message.rfind(c.message_start, 0), 0u) << p.lines.message;
    if (c.state == STATE_FINISHED) {
      EXPECT_EQ(p.verified, zip_list(zip).size());
    }
    EXPECT_EQ(rig.count(VERIFYING), c.partly_extracted ? 0u : 1u);
  }
  reload_thresholds();
}

// A task window's test batch cancelled while its second archive is tested,
// after the first failed: the second stops without a verdict, the third never
// starts, and the batch ends on a summary that tells the failure and the
// two cancelled. Cancel does nothing for the first test, nor for an extraction.
TEST(GuiRunner, CancelledTestBatchEndsOnItsSummary) {
  TempDir dir;
  const fs::path bad = make_zip(dir.path(), "bad.zip", 4, 20000, "-0");
  sh("cd " + sh_quote(dir.path().string()) + " && printf 'Z' | dd of=bad.zip bs=1 seek=3000 conv=notrunc status=none");
  fs::create_directories(dir.path() / "second");
  fs::create_directories(dir.path() / "third");
  const fs::path second = make_zip(dir.path() / "second", "tested.zip", 4, 20000, "-0");
  const fs::path third = make_zip(dir.path() / "third", "waiting.zip", 4, 20000, "-0");
  Rig rig(true);
  int started = 0;
  std::optional<std::tuple<Job, std::string, WorkerLinks>> held;
  rig.runner->start_worker = [&](Job job, std::string name, WorkerLinks links) {
    // The second test is held until the cancel, so that it comes while that test runs.
    if (++started == 2) {
      held.emplace(std::move(job), std::move(name), std::move(links));
      return;
    }
    std::thread(work::job_worker, std::move(job), std::move(name), std::move(links)).detach();
  };
  std::vector<QueuedJob> batch;
  for (const fs::path& zip : {bad, second, third})
    batch.emplace_back(work::new_test_progress(zip.filename().string()), Job::test(zip));
  rig.runner->enqueue_jobs(batch);
  EXPECT_FALSE(rig.runner->cancel_tests()) << "the first test of the batch is cancelled";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!held && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  ASSERT_TRUE(held) << "the second test never started";
  ASSERT_TRUE(rig.runner->cancel_tests());
  std::thread(work::job_worker, std::move(std::get<0>(*held)), std::move(std::get<1>(*held)),
              std::move(std::get<2>(*held)))
      .detach();
  rig.wait_idle();
  EXPECT_EQ(started, 2) << "a test not started was run after the cancel";
  EXPECT_EQ(rig.runner->queued(), 0u);
  const ProgressState& p = *rig.runner->progress();
  ASSERT_EQ(p.lines.state, STATE_FAILED);
  EXPECT_TRUE(p.cancelled);
  const StatusLines lines = work::status_lines(p);
  EXPECT_EQ(lines.batch_list, "Did not pass the test: bad.zip. Test cancelled: tested.zip, waiting.zip.");
  EXPECT_EQ(lines.title, "Test cancelled");
  EXPECT_NE(lines.message.find("bad.zip: The archive is damaged: "), std::string::npos) << lines.message;

  // An extraction after another of its batch is the window's to pause: the runner leaves it.
  Rig extraction(true);
  int runs = 0;
  extraction.runner->start_worker = [&](Job job, std::string name, WorkerLinks links) {
    if (++runs == 1) std::thread(work::job_worker, std::move(job), std::move(name), std::move(links)).detach();
  };
  extraction.runner->enqueue_jobs({extract_here(bad), extract_here(second)});
  while (runs < 2 && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  ASSERT_EQ(runs, 2) << "the second extraction never started";
  EXPECT_FALSE(extraction.runner->cancel_tests());
  EXPECT_FALSE(extraction.runner->progress()->cancelled);
}

// The page of a stopped run tells whose it is: opened with the state folder
// that started it, the run is this user's own; with another, its record is
// not here and only its starter can resume it or restore the archive.
TEST(GuiRunner, AStoppedRunOpensAsAnothersUnderAnotherStateFolder) {
  ScopedThresholds lowered = small_batches();
  reload_thresholds();
  TempDir dir;
  const fs::path zip = make_zip(dir.path(), "t.zip", 40, 20000, "-0");
  const uintmax_t whole = fs::file_size(zip);
  const char* was = std::getenv("XDG_STATE_HOME");
  const std::optional<std::string> kept = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("XDG_STATE_HOME", (dir.path() / "own").c_str(), 1);
  {
    // Stopped once part of the archive is cut: a run that left the archive whole is this user's to undo.
    Rig rig;
    rig.runner->start_worker = [whole](Job job, std::string name, WorkerLinks links) {
      auto counters = links.shared.counters;
      std::thread(work::job_worker, std::move(job), std::move(name), std::move(links)).detach();
      std::thread([counters, whole] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto cut = [&] {
          const uint64_t length = counters->archive_length.load();
          return length != 0 && length < whole;
        };
        while (!cut() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        counters->stop = true;
      }).detach();
    };
    rig.runner->enqueue_jobs({extract_here(zip)});
    rig.wait_idle();
    ASSERT_EQ(rig.state(), STATE_PAUSED);
    ASSERT_LT(fs::file_size(zip), whole) << "nothing of the archive was cut";
  }
  for (const auto& [folder, others] : {std::pair{"own", false}, std::pair{"another", true}}) {
    SCOPED_TRACE(folder);
    ::setenv("XDG_STATE_HOME", (dir.path() / folder).c_str(), 1);
    OpenRequest request{zip, {}, std::nullopt, std::nullopt};
    auto opened = work::open_archive_session(request, std::make_shared<storage::ReadStats>(), nullptr);
    ASSERT_TRUE(opened) << display(opened.error());
    EXPECT_EQ(opened->state, ArchiveState::PartlyExtracted);
    EXPECT_EQ(opened->others_run, others);
  }
  if (kept) ::setenv("XDG_STATE_HOME", kept->c_str(), 1);
  else ::unsetenv("XDG_STATE_HOME");
  reload_thresholds();
}

// No worker runs: the events are fed as a worker would post them.
TEST(GuiRunner, BatchSummaryAndPauseFollowTheEvents) {
  Rig rig;
  int started = 0;
  rig.runner->start_worker = [&started](Job, std::string, WorkerLinks) { ++started; };
  rig.runner->enqueue_jobs({});
  EXPECT_FALSE(rig.runner->progress().has_value());
  EXPECT_EQ(started, 0);

  const QueuedJob a = extract_here("/nowhere/a.zip"), b = extract_here("/nowhere/b.zip");
  rig.runner->enqueue_jobs({a});
  EXPECT_TRUE(rig.runner->progress()->batch == BatchProgress(batch::Single{}));
  rig.runner->append_jobs({b});
  EXPECT_EQ(started, 1);  // appending starts nothing
  EXPECT_TRUE(rig.runner->progress()->batch == BatchProgress(batch::Current{1, 2}));

  // A pause asked for while checking changes nothing; while waiting for
  // space it wins over a later report of the wait.
  rig.runner->request_pause();
  EXPECT_EQ(rig.state(), STATE_CHECKING);
  rig.runner->on_worker_event(event::WaitingForSpace{1000});
  EXPECT_EQ(rig.state(), STATE_WAITING_SPACE);
  rig.runner->request_pause();
  EXPECT_EQ(rig.state(), STATE_PAUSING);
  rig.runner->on_worker_event(event::WaitingForSpace{500});
  EXPECT_EQ(rig.state(), STATE_PAUSING);
  rig.runner->on_worker_event(event::Paused{});
  EXPECT_EQ(rig.state(), STATE_PAUSED);
  EXPECT_FALSE(rig.runner->timer_active());
  // Main window: a paused job holds the rest of the batch back.
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(rig.runner->progress()->batch == BatchProgress(batch::Running{{"b.zip"}, 1, 2, 1}));
  EXPECT_EQ(rig.runner->active_paths(), (std::vector<fs::path>{"/nowhere/b.zip"}));

  rig.runner->resume();
  EXPECT_EQ(started, 2);
  rig.runner->on_worker_event(event::Completed{});
  EXPECT_EQ(started, 3);  // the next one of the batch
  EXPECT_TRUE(rig.runner->progress()->batch == BatchProgress(batch::Current{2, 2}));
  rig.runner->on_worker_event(event::Completed{});
  EXPECT_TRUE(rig.runner->progress()->batch == BatchProgress(batch::AllDone{2}));
  EXPECT_EQ(rig.all_completed, 1);
}

TEST(GuiRunner, NewerQuestionAnswersTheOlderWithNone) {
  struct Prompts : QuestionPrompts {
    std::vector<std::pair<std::string, bool>> shown;
    void show_password(const std::string& name, bool incorrect) override { shown.emplace_back(name, incorrect); }
    void close_password() override {}
    void show_replace(const std::string&, const std::string&, bool) override {}
    void close_replace() override {}
  };
  auto prompts = std::make_shared<Prompts>();
  auto questions = std::make_shared<WindowQuestions>(prompts);
  PasswordQuestion first, second;
  first.archive_name = "a.zip";
  second.archive_name = "b.zip";
  second.incorrect = true;
  auto first_answer = first.answer.get_future();
  auto second_answer = second.answer.get_future();
  questions->show_password(std::move(first));
  questions->show_password(std::move(second));
  EXPECT_EQ(first_answer.get(), std::nullopt);
  EXPECT_EQ(prompts->shown.back(), (std::pair<std::string, bool>{"b.zip", true}));
  // An empty password typed and confirmed is a password.
  questions->password_entered("");
  EXPECT_EQ(second_answer.get(), std::optional<std::string>(""));
  EXPECT_FALSE(questions->password_pending());
  questions->password_entered("late");  // nothing pending: dropped
}

// Runs the named test again in a child process whose temporary folder is a
// small tmpfs of its own; true in that child. A machine without mount
// namespaces skips.
bool in_small_tmpfs(const std::string& test, const std::string& size) {
  if (std::getenv("KESTRUNE_ON_TMPFS")) return true;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string folder = "/tmp/kestrune-gui-runner-" + std::to_string(::getpid());
  Ran r = run("unshare -m sh -c 'mkdir -p " + folder + " && mount -t tmpfs -o size=" + size + " tmpfs " + folder +
              " && KESTRUNE_ON_TMPFS=1 TMPDIR=" + folder + " " + sh_quote(self) + " --gtest_filter=GuiRunner." + test +
              "'; s=$?; rmdir " + folder + "; exit $s");
  if (r.status != 0 && r.output.find("[  PASSED  ]") == std::string::npos &&
      r.output.find("[  FAILED  ]") == std::string::npos) {
    if (in_ci()) ADD_FAILURE() << "no tmpfs: " << r.output;
    else [&] { GTEST_SKIP() << "no tmpfs here: " << r.output; }();
    return false;
  }
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  return false;
}

// Only on a small tmpfs is the free space known to stay put between the plans.
TEST(GuiRunner, ReserveAboveFreeSpaceIsShortAndTheReducedReserveCompletes) {
  if (!in_small_tmpfs("ReserveAboveFreeSpaceIsShortAndTheReducedReserveCompletes", "64m")) return;
  TempDir dir;
  const fs::path zip = make_zip(dir.path(), "t.zip", 4, 3000);
  const std::set<std::string> listed = zip_list(zip);
  Rig rig;
  // The worker lingers after its report: the reduced start must still find the archive free.
  rig.runner->event_sink = [sink = rig.runner->event_sink](WorkerEvent e) {
    const bool short_plan = std::holds_alternative<event::NotEnoughSpace>(e);
    sink(std::move(e));
    if (short_plan) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  QueuedJob job = extract_here(zip);
  job.second.reserve = 1'000'000'000'000;
  rig.runner->enqueue_jobs({job});
  rig.wait_idle();
  EXPECT_EQ(rig.posted(), (std::vector<size_t>{CHECKING, PLAN_SHORT}));
  EXPECT_EQ(rig.state(), STATE_NO_SPACE);
  ASSERT_TRUE(rig.runner->progress()->reduced_reserve.has_value());
  rig.runner->extract_with_reduced_reserve();
  EXPECT_EQ(rig.runner->last_job()->reserve, 0u);
  rig.wait_idle();
  EXPECT_EQ(rig.state(), STATE_FINISHED) << rig.runner->progress()->lines.message;
  EXPECT_EQ(tree(dir.path()), listed);
  EXPECT_EQ(rig.count(WAITING), 0u);
}

// The disk fills up once the run has started: the job waits for space, a
// pause ends the wait with the progress saved, and a resume completes.
TEST(GuiRunner, FullDiskDuringTheRunWaitsUntilPaused) {
  if (!in_small_tmpfs("FullDiskDuringTheRunWaitsUntilPaused", "24m")) return;
  TempDir dir;
  // Random bytes, so that the archive is as large as its files.
  sh("mkdir -p " + sh_quote((dir / "d").string()) + " && cd " + sh_quote(dir.path().string()) +
     " && for i in 1 2 3 4 5 6; do head -c 1000000 /dev/urandom > d/f$i.bin; done && zip -q0r t.zip d && rm -r d");
  const fs::path zip = dir / "t.zip";
  const std::set<std::string> listed = zip_list(zip);
  const fs::path filler = dir / "filler";
  Rig rig;
  rig.runner->wait_hooks.check_every = std::chrono::milliseconds(20);
  rig.runner->wait_hooks.cancel_every = std::chrono::milliseconds(5);
  const EventSink recording = rig.runner->event_sink;
  // On the worker, before the engine runs: nothing is left free.
  rig.runner->event_sink = [&](WorkerEvent e) {
    if (std::holds_alternative<event::Started>(e))
      sh("cat /dev/zero > " + sh_quote(filler.string()) + " 2>/dev/null; true");
    const bool waiting = std::holds_alternative<event::WaitingForSpace>(e);
    recording(std::move(e));
    // The pause button, pressed on the UI thread once the wait shows.
    if (waiting) best_effort(ui_post::post([r = rig.runner] { r->request_pause(); }));
  };
  rig.runner->enqueue_jobs({extract_here(zip)});
  rig.wait_idle();
  const auto posted = rig.posted();
  EXPECT_GE(rig.count(WAITING), 1u);
  EXPECT_EQ(posted.back(), PAUSED);
  EXPECT_EQ(rig.state(), STATE_PAUSED);
  EXPECT_TRUE(fs::exists(dir / "t.zip.kestrune"));

  fs::remove(filler);
  rig.runner->event_sink = recording;
  rig.runner->resume();
  rig.wait_idle();
  EXPECT_EQ(rig.state(), STATE_FINISHED) << rig.runner->progress()->lines.message;
  EXPECT_EQ(tree(dir.path()), listed);
  EXPECT_FALSE(fs::exists(zip));
}

// The disk fills up once the run has started and is freed while the job
// waits: the run goes on from what was saved, and every byte of the archive
// is counted once, the count never past the total.
TEST(GuiRunner, SpaceFreedDuringTheWaitCountsEachByteOnce) {
  if (!in_small_tmpfs("SpaceFreedDuringTheWaitCountsEachByteOnce", "24m")) return;
  TempDir dir;
  sh("mkdir -p " + sh_quote((dir / "d").string()) + " && cd " + sh_quote(dir.path().string()) +
     " && for i in 1 2 3 4 5 6; do head -c 1000000 /dev/urandom > d/f$i.bin; done && zip -q0r t.zip d && rm -r d");
  const fs::path zip = dir / "t.zip";
  const std::set<std::string> listed = zip_list(zip);
  const fs::path filler = dir / "filler";
  Rig rig;
  rig.runner->wait_hooks.check_every = std::chrono::milliseconds(20);
  rig.runner->wait_hooks.cancel_every = std::chrono::milliseconds(5);
  const EventSink recording = rig.runner->event_sink;
  std::atomic<bool> filled{false};
  rig.runner->event_sink = [&](WorkerEvent e) {
    if (std::holds_alternative<event::Started>(e) && !filled.exchange(true))
      sh("cat /dev/zero > " + sh_quote(filler.string()) + " 2>/dev/null; true");
    if (std::holds_alternative<event::WaitingForSpace>(e)) fs::remove(filler);
    recording(std::move(e));
  };
  uint64_t most = 0, total = 0;
  rig.runner->enqueue_jobs({extract_here(zip)});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (rig.runner->is_busy() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (rig.runner->is_busy()) rig.runner->poll();
    if (const auto& p = rig.runner->progress(); p && p->bytes) {
      most = std::max(most, p->bytes->done);
      total = std::max(total, p->bytes->total);
    }
  }
  rig.wait_idle();
  EXPECT_GE(rig.count(WAITING), 1u);
  EXPECT_EQ(rig.state(), STATE_FINISHED) << rig.runner->progress()->lines.message;
  EXPECT_EQ(tree(dir.path()), listed);
  EXPECT_EQ(total, 6'000'000u);
  EXPECT_LE(most, total);
}

// A run of the command line killed at its working file's first flush, before
// its first restart point, leaves a working file that holds nothing committed. On a disk
// with 1.5 MB beside the archive the desktop job's resume removes it before
// its plan and its hole-punching probe, as the command line's does, and fits.
TEST(GuiRunner, AResumeAfterAKillBeforeTheFirstRestartPointFitsTheTightDisk) {
  if (!in_small_tmpfs("AResumeAfterAKillBeforeTheFirstRestartPointFitsTheTightDisk", "4710400")) return;
  if (run("command -v strace").status != 0) GTEST_SKIP() << "no strace";
  TempDir dir;
  const std::string at = sh_quote(dir.path().string());
  const std::string make =
      "import random, zipfile\n"
      "r = random.Random(5)\n"
      "with zipfile.ZipFile('big.zip', 'w', zipfile.ZIP_STORED) as z:\n"
      "    for i in range(2): z.writestr('b%d.bin' % i, r.randbytes(1600000))\n";
  sh("cd " + at + " && python3 -c " + sh_quote(make));
  const fs::path cli = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kestrune";
  const std::string lowered = "KESTRUNE_TEST_THRESHOLDS=restart_interval=262144,progressive=1048576 ";
  Ran killed = run("cd " + at + " && " + lowered + "strace -f -qq -o /dev/null -P " +
                   sh_quote((dir / "big/b1.bin.kestrune-part").string()) +
                   " -e trace=fsync -e inject=fsync:signal=KILL:when=1 " + sh_quote(cli.string()) +
                   " extract big.zip -y --keep-free 0");
  ASSERT_NE(killed.status, 0) << killed.output;
  ASSERT_TRUE(fs::exists(dir / "big.zip.kestrune")) << killed.output;
  ASSERT_TRUE(fs::exists(dir / "big/b1.bin.kestrune-part")) << killed.output;

  Thresholds t;
  t.restart_interval = 262144;
  t.progressive = 1048576;
  ScopedThresholds scoped(t);
  reload_thresholds();
  Rig rig;
  QueuedJob job = extract_here(dir / "big.zip");
  job.second.reserve = 0;
  rig.runner->enqueue_jobs({job});
  rig.wait_idle();
  EXPECT_EQ(rig.state(), STATE_FINISHED) << rig.runner->progress()->lines.message;
  EXPECT_EQ(rig.count(PLAN_SHORT), 0u);
  const std::string same =
      "import random, sys\n"
      "r = random.Random(5)\n"
      "sys.exit(0 if all(open('big/b%d.bin' % i, 'rb').read() == r.randbytes(1600000) for i in range(2)) else 1)\n";
  EXPECT_EQ(run("cd " + at + " && python3 -c " + sh_quote(same)).status, 0);
  EXPECT_FALSE(fs::exists(dir / "big.zip"));
}

TEST(GuiRunner, QuestionsWithoutAWindowAreNoneOrCancelled) {
  // No handler on this thread: the posted question is dropped, and so is its promise.
  std::optional<std::string> password = std::string("x");
  std::optional<ReplaceDecision> decision = ReplaceDecision{};
  std::atomic<bool> answered{false};
  std::thread asking([&] {
    password = password::ask_and_wait("a.zip", false);
    decision = gui_replace::ask_and_wait({"a"}, "/tmp", true);
    answered = true;
  });
  while (!answered) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  asking.join();
  EXPECT_EQ(password, std::nullopt);
  EXPECT_EQ(decision.has_value(), false);
}

// The child process below: an event posted before the loop runs arrives,
// and quitting the loop while a job verifies ends the program cleanly.
TEST(GuiRunner, EarlyEventArrivesAndQuittingWhileVerifyingExitsCleanly) {
  TempDir dir;
  const fs::path zip = make_zip(dir.path(), "t.zip", 30, 2'000'000);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  Ran r = run(sh_quote(self) + " --quit-while-verifying " + sh_quote(zip.string()));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("early event arrived"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("quit while verifying"), std::string::npos) << r.output;
}

int quit_while_verifying(int argc, char** argv, const char* archive) {
  QCoreApplication app(argc, argv);
  // Posted from a worker before exec() runs: must wait for the loop, not vanish.
  std::thread([] { best_effort(ui_post::post([] { std::printf("early event arrived\n"); })); }).join();
  auto runner = std::make_shared<Runner>([](const ProgressState& s) {
    if (s.lines.state == STATE_VERIFYING) {
      std::printf("quit while verifying\n");
      QCoreApplication::quit();
    }
  });
  Runner::set_current(runner);
  Job job = Job::extract(archive, std::nullopt);
  job.verify_first = true;
  job.keep_archive = true;
  runner->start_job(work::new_extract_progress("t.zip", std::nullopt, true), job);
  const int status = app.exec();
  // What the program's end does: no static destructor runs under the worker.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--quit-while-verifying")
    return quit_while_verifying(argc, argv, argv[2]);
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
