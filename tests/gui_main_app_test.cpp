// The main window's controller on a MainWindow object under QCoreApplication,
// its dialogs answered by the test: the reserve field, the road of a split
// set with a part moved away, two opens in a row, and job starts refused
// while a run is busy.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <vector>

#include "gui/qt/main_app.hpp"
#include "gui/state/texts.hpp"
#include "gui_app_harness.hpp"
#include "gui_fixtures.hpp"
#include "support/support.hpp"

using namespace kestrune;
using namespace kestrune::gui;
using testing_support::Harness;
using testing_support::settle;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// A runner without progress counts as state 0, so waits can poll this before a run has begun.
uint8_t run_state(MainApp& m) { return m.runner().progress() ? m.runner().progress()->lines.state : 0; }

void sh(const fs::path& dir, const std::string& command) {
  // The && keeps the command from running elsewhere when cd fails. The assertion below returns
  // from this helper only; the calling test carries on with a fatal failure recorded.
  const auto ran = testing_support::run("cd " + testing_support::sh_quote(dir) + " && " + command);
  ASSERT_EQ(ran.status, 0) << ran.output;
}

TEST(MainApp, ReserveFieldTable) {
  struct Case {
    const char* typed;
    std::optional<uint64_t> bytes;  // none: refused
  };
  // The field counts in units of 1,000,000,000 bytes and takes a comma or a point: "1,5" gives
  // 1,500,000,000 and "1.001" gives 1,001,000,000. Spaces around the number are ignored and an
  // empty field means 0. "1000000" is a number too, but is refused as too large.
  const std::vector<Case> cases = {
      {"1,5", 1'500'000'000}, {" 2 ", 2'000'000'000}, {"", 0},         {"1.001", 1'001'000'000},
      {"abc", std::nullopt},  {"-1", std::nullopt},   {"1000000", std::nullopt},
  };
  for (const Case& c : cases) {
    Harness h;
    // A starting value that no row of the table produces, so a refused text that changed the
    // reserve, even to 0, would show.
    h.main->set_reserve(700'000'000);
    // The first save must be on disk before the edit, or the last check of the loop could read a
    // file that does not hold either value yet.
    ASSERT_TRUE(settle([&] { return settings::parse(h.dir / "settings.json").keep_free == 700'000'000; })) << c.typed;
    Q_EMIT h.ui.reserve_text_edited(QString::fromUtf8(c.typed));
    EXPECT_EQ(h.ui.property("reserve_valid").toBool(), c.bytes.has_value()) << c.typed;
    // A refused text leaves the earlier 700,000,000 in force in the controller, in its settings
    // and in the file; only reserve_valid tells of the refusal.
    const uint64_t expected = c.bytes.value_or(700'000'000);
    EXPECT_EQ(h.main->reserve(), expected) << c.typed;
    EXPECT_EQ(h.main->settings().keep_free, expected) << c.typed;
    EXPECT_TRUE(settle([&] { return settings::parse(h.dir / "settings.json").keep_free == expected; })) << c.typed;
  }
}

TEST(MainApp, ABurstOfPlanRequestsCostsTwoPlansAndTheNewestShows) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  sh(h.dir.path(), "echo a > a.txt && zip -q a.zip a.txt");
  h.main->open_archive(h.dir / "a.zip");
  ASSERT_TRUE(settle([&] { return h.ui.property("plan_display").toMap().value("known").toBool(); }));
  // Counted once the first plan is shown, so the plan made by opening the archive is not charged
  // to the burst.
  const uint64_t before = h.main->plans_made();
  {
    // The plan thread waits on the session while the edits come in.
    std::lock_guard busy(h.main->held_session()->lock);
    // The signals are raised on this thread one after another, and the lock is released at the end
    // of the block. Waiting for the plan inside the block would hang, since the plan needs the
    // same lock.
    for (int gb = 1; gb <= 50; ++gb) Q_EMIT h.ui.reserve_text_edited(QString::number(gb));
  }
  ASSERT_TRUE(settle([&] {
    return h.ui.property("plan_display").toMap().value("reserve_text").toString() == "50.0 GB";
  }));
  // More rounds of the loop after the newest value shows, so that a surplus plan or an older
  // result arriving late would be seen by the two checks below.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // Fifty edits may cost one plan taken up early in the burst and one for the final value, 50. A
  // plan for each edit would make the difference 50.
  EXPECT_LE(h.main->plans_made() - before, 2u);
  EXPECT_EQ(h.ui.property("plan_display").toMap().value("reserve_text").toString().toStdString(), "50.0 GB");
}

TEST(MainApp, OpenArchiveDialogOpensWhatItAnswers) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  sh(h.dir.path(), "echo a > a.txt && zip -q a.zip a.txt");
  Q_EMIT h.ui.open_archive();
  ASSERT_EQ(h.dialogs.asked.size(), 1u);
  EXPECT_EQ(h.dialogs.asked.front().title, "Open archive");
  // No path stands for a cancelled dialog: the view stays at 0 and the next request asks again.
  h.dialogs.answer(std::nullopt);
  EXPECT_EQ(h.view(), 0);
  Q_EMIT h.ui.open_archive();
  h.dialogs.answer(h.dir / "a.zip");
  // The view is 1 while an archive is being opened, 2 once its entries are shown and 3 when the
  // open failed. The error text is printed in case the wait ends without reaching 2.
  ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
  EXPECT_EQ(h.rows(), std::vector<std::string>{"a.txt"});
}

TEST(MainApp, TheMessageLineShowsEachMessageItsWholeTime) {
  Harness h;
  // The time is set anew before each message, so the first is due to go at once while the second
  // may stay for an hour.
  h.main->message_shown_for = std::chrono::milliseconds(0);
  h.main->show_message("first", "why", true);
  h.main->message_shown_for = std::chrono::hours(1);
  h.main->show_message("second", "", false);
  // The first message's time has passed; the second's has not.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // The end of the first message's time must not clear the second, which has taken its place on
  // the line.
  EXPECT_EQ(h.text("message_text"), "second");
  h.main->message_shown_for = std::chrono::milliseconds(0);
  h.main->show_message("third", "detail", true);
  ASSERT_TRUE(settle([&] { return h.text("message_text").empty(); }));
  EXPECT_EQ(h.text("message_detail"), "");
  // Only the two texts are emptied when the time is up; the alert flag keeps the value of the last
  // message.
  EXPECT_TRUE(h.ui.property("message_alert").toBool());
}

// big.bin (2.5 MB of noise, stored) in t.zip.001 to .003 with .002 moved to away/.
void make_split_set(const fs::path& dir) {
  // Noise stored without compression keeps the size predictable: 2,500,000 bytes plus the zip's
  // own records, cut at 1,048,576, give two full parts and a third of a little over 400,000 bytes.
  // x.zip holds one line of text and serves as the wrong file.
  sh(dir,
     "head -c 2500000 /dev/urandom > big.bin && zip -q -0 t.zip big.bin && split -b 1M -a 3 --numeric-suffixes=1 "
     "t.zip t.zip. && rm t.zip big.bin && mkdir away && mv t.zip.002 away/ && echo x > x.zip");
}

TEST(MainApp, AMissingPartIsAskedForAndAWrongFileRefused) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  make_split_set(h.dir.path());
  h.main->open_archive(h.dir / "t.zip.001");
  ASSERT_TRUE(settle([&] { return !h.dialogs.asked.empty(); }));
  EXPECT_EQ(h.dialogs.asked.front().title, "Select part t.zip.002");
  EXPECT_EQ(h.dialogs.asked.front().proposed, "t.zip.002");
  EXPECT_EQ(h.text("opening_progress"), "Select part t.zip.002");
  EXPECT_EQ(h.view(), 1);
  h.dialogs.answer(h.dir / "x.zip");
  // Checked without waiting: the refusal happens inside the answer itself, before a loop round is
  // needed.
  EXPECT_EQ(h.view(), 3);
  EXPECT_EQ(h.text("open_error"), "The file x.zip is not part t.zip.002. Reopen the archive and select that part.");

  // The refused part ended that open, so the set is opened again from its first part and the
  // question comes anew.
  h.main->open_archive(h.dir / "t.zip.001");
  ASSERT_TRUE(settle([&] { return !h.dialogs.asked.empty(); }));
  h.dialogs.answer(h.dir / "away/t.zip.002");
  // Waits for the view to leave 1 rather than to reach 2, so a failed open ends the wait at once
  // and the next line prints its error.
  ASSERT_TRUE(settle([&] { return h.view() != 1; })) << h.text("open_error");
  EXPECT_EQ(h.view(), 2) << h.text("open_error");
  EXPECT_EQ(h.rows(), std::vector<std::string>{"big.bin"});
  EXPECT_TRUE(h.ui.property("opened_from_parts").toBool());
  // The set has three parts; the one named is not counted among the "more".
  EXPECT_EQ(h.text("archive_name"), "t.zip.001 (+2 more parts)");
  // The plan of the shown archive arrives on its own.
  EXPECT_TRUE(settle([&] { return h.ui.property("plan_display").toMap().value("known").toBool(); }));
}

TEST(MainApp, OnlyTheNewestOfTwoOpensShows) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  sh(h.dir.path(), "echo a > first.txt && zip -q first.zip first.txt && echo b > second.txt && zip -q second.zip second.txt");
  std::promise<void> release;
  std::shared_future<void> slow = release.get_future().share();
  // The real worker is copied before it is replaced, because the wrapper calls it and open_worker
  // itself then holds the wrapper.
  auto body = h.main->open_worker;
  h.main->open_worker = [body, slow](OpenRequest& r, const std::shared_ptr<storage::ReadStats>& p) {
    // Only the first archive waits, so the second open overtakes it however fast the machine is.
    if (r.path.filename() == "first.zip") slow.wait();
    return body(r, p);
  };
  h.main->open_archive(h.dir / "first.zip");
  h.main->open_archive(h.dir / "second.zip");
  // Reached while the first open is still held, which shows that a new open does not queue behind
  // an older one.
  ASSERT_TRUE(settle([&] { return h.view() == 2; }));
  release.set_value();
  // The first open's result still arrives, and changes nothing.
  QCoreApplication::processEvents();
  ASSERT_TRUE(settle([&] { return h.main->entry_rows().rowCount() == 1; }));
  // Gives the late result rounds of the loop to arrive in; if it were taken, the name and the rows
  // below would be those of first.zip.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(h.text("archive_name"), "second.zip");
  EXPECT_EQ(h.rows(), std::vector<std::string>{"second.txt"});
}

TEST(MainApp, NamesReadAgainInAnotherEncodingOrKeptWhenRefused) {
  if (!testing_support::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  Harness h;
  // Ба and Бб differ in cp866; read as UTF-8 their bytes are no text and both names come out the same.
  ASSERT_TRUE(testing_support::make_cp866_zip(h.dir / "ru.zip", {"Привет.txt", "Да/Мир.txt", "Ба", "Бб"}));
  h.main->open_archive(h.dir / "ru.zip");
  ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
  // The reader takes these names for cp866 by itself; read as cp437 first, they are not Cyrillic.
  const std::vector<std::string> cyrillic{"Да", "Ба", "Бб", "Привет.txt"};
  // The rows are those of the archive's top level, the folder before the files: "Да/Мир.txt" shows
  // only as "Да".
  ASSERT_EQ(h.rows(), cyrillic);
  EXPECT_EQ(h.ui.property("encoding_index").toInt(), 5);
  Q_EMIT h.ui.change_encoding(0);  // cp437
  // The names are read again in the background, so the test waits for the rows to differ before it
  // looks at the index.
  ASSERT_TRUE(settle([&] { return h.rows() != cyrillic; }));
  EXPECT_EQ(h.ui.property("encoding_index").toInt(), 0);
  Q_EMIT h.ui.change_encoding(5);  // cp866
  ASSERT_TRUE(settle([&] { return h.rows() == cyrillic; }));
  EXPECT_EQ(h.ui.property("encoding_index").toInt(), 5);
  Q_EMIT h.ui.change_encoding(7);  // utf-8, which these bytes are not
  // A refused encoding leaves the rows alone, so the message is the only change to wait for. The
  // index must be back at 5, in step with the names still shown.
  ASSERT_TRUE(settle([&] { return !h.text("message_text").empty(); }));
  EXPECT_EQ(h.text("message_text"), "The file names can't be read in that encoding, so they are still shown as before.");
  EXPECT_FALSE(h.text("message_detail").empty());
  EXPECT_TRUE(h.ui.property("message_alert").toBool());
  EXPECT_EQ(h.ui.property("encoding_index").toInt(), 5);
  EXPECT_EQ(h.rows(), cyrillic);
}

TEST(MainApp, ExtractSelectedTakesTheChosenFolderAndKeepsTheArchive) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  // Zipped from inside p, so the names begin with docs/ and src/ and those two are the top rows.
  sh(h.dir.path(), "mkdir -p p/docs p/src && echo d > p/docs/readme.txt && echo s > p/src/main.c && "
                   "(cd p && zip -q -r ../two.zip docs src) && rm -r p && mkdir out");
  h.main->open_archive(h.dir / "two.zip");
  ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
  ASSERT_EQ(h.rows(), (std::vector<std::string>{"docs", "src"}));
  Q_EMIT h.ui.extract_selected();  // nothing selected: no dialog
  EXPECT_TRUE(h.dialogs.asked.empty());
  Q_EMIT h.ui.select_row(0, 1);
  EXPECT_EQ(h.ui.property("selected_count").toInt(), 1);
  Q_EMIT h.ui.extract_selected();
  ASSERT_EQ(h.dialogs.asked.size(), 1u);
  EXPECT_EQ(h.dialogs.asked.front().title, "Select destination folder");
  h.dialogs.answer(h.dir / "out");
  // Either end state stops the wait, so a failed run is reported with its message on the next line
  // instead of running into the time limit.
  ASSERT_TRUE(settle([&] { return run_state(*h.main) == STATE_FINISHED || run_state(*h.main) == STATE_FAILED; }));
  EXPECT_EQ(run_state(*h.main), STATE_FINISHED) << h.ui.property("status_lines").toMap().value("message").toString().toStdString();
  // The selected folder keeps its place in the archive below the destination, so the file is at
  // out/docs/readme.txt, while src, which was not selected, is absent.
  EXPECT_EQ(testing_support::read_file(h.dir / "out/docs/readme.txt"), "d\n");
  EXPECT_FALSE(fs::exists(h.dir / "out/src"));
  EXPECT_TRUE(fs::exists(h.dir / "two.zip"));
}

// A run held at its start: the worker tells the window it started, then
// waits for the test before the engine reads its first unit.
struct HeldRun {
  std::promise<void> go;
  // Initialized from `go`, so it has to be declared after it.
  std::shared_future<void> gate = go.get_future().share();
  explicit HeldRun(Runner& runner) {
    // The gate is captured by value, so the sink stays valid when the runner still holds it after
    // this object is gone. The sink has to be set before the run starts, or the Started event
    // passes it by.
    runner.event_sink = [gate = gate](WorkerEvent e) {
      // Tested before the event is moved into post_event, after which its contents can't be relied
      // on.
      const bool started = std::holds_alternative<event::Started>(e);
      Runner::post_event(std::move(e));
      if (started) gate.wait();
    };
  }
  ~HeldRun() {
    // Opens the gate when a test returns early, so the worker is not left waiting. Tests declare
    // this after the harness, so it is destroyed first. When the test has already opened the gate,
    // the second set_value throws and the exception is dropped.
    try {
      go.set_value();
    } catch (const std::future_error&) {
    }
  }
};

// Three files in one.zip, opened on the archive page.
void open_three(Harness& h) {
  sh(h.dir.path(), "mkdir one && for n in 1 2 3; do head -c 100000 /dev/urandom > one/$n.bin; done && "
                   "zip -q -r -0 one.zip one && rm -r one");
  h.main->open_archive(h.dir / "one.zip");
  ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
}

// one.zip opened and its extraction started, held by `HeldRun` once running.
void start_held_extraction(Harness& h) {
  open_three(h);
  Q_EMIT h.ui.extract();
  ASSERT_TRUE(settle([&] { return run_state(*h.main) == STATE_RUNNING; }));
}

TEST(MainApp, StartsWhileARunIsBusyStartNothingAndAPauseStillStopsIt) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  HeldRun held(h.main->runner());
  start_held_extraction(h);
  // A failed assertion in the helper returns only from the helper, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  Q_EMIT h.ui.pause_run();
  // The worker is waiting at the gate and can't act on the request yet, so the state stays at
  // pausing until `go` is set.
  EXPECT_EQ(run_state(*h.main), STATE_PAUSING);
  // Either start would reset the job's shared state and lose the pause.
  Q_EMIT h.ui.extract();
  Q_EMIT h.ui.test_archive();
  // The refused test start has not replaced the job: the last one is still the extraction.
  EXPECT_TRUE(h.main->runner().last_job()->is_extract());
  held.go.set_value();
  ASSERT_TRUE(settle([&] { return !h.main->runner().is_busy(); }));
  EXPECT_EQ(run_state(*h.main), STATE_PAUSED);
  // A paused run leaves this file beside the archive.
  EXPECT_TRUE(fs::exists(h.dir / "one.zip.kestrune"));
}

TEST(MainApp, QuitDuringARunPausesItAndEndsTheLoop) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  HeldRun held(h.main->runner());
  start_held_extraction(h);
  if (HasFatalFailure()) return;
  Q_EMIT h.ui.quit();
  // Opened only after the quit, so the request to pause is in place before the engine reads
  // anything.
  held.go.set_value();
  // Only a hung test meets the guard.
  QTimer guard;
  guard.setSingleShot(true);
  // Exit code 99 makes the comparison with 0 below fail, so a hang ends as a failed test.
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(60'000);
  // The loop starts after the quit was asked for, so it has to end by itself once the run has
  // paused, and with code 0.
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(run_state(*h.main), STATE_PAUSED);
  EXPECT_TRUE(fs::exists(h.dir / "one.zip.kestrune"));
}

}  // namespace
