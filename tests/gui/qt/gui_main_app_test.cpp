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
#include <map>
#include <string>
#include <vector>

#include "core/records/journal.hpp"
#include "core/session/support.hpp"
#include "gui/model/i18n.hpp"
#include "gui/model/texts.hpp"
#include "gui/qt/main_app.hpp"
#include "gui/qt/settings_window.hpp"
#include "support/gui_app_harness.hpp"
#include "support/gui_env.hpp"
#include "support/gui_fixtures.hpp"
#include "support/support.hpp"

using namespace kestrune;
using namespace kestrune::gui;
using kestrune::session::SUPPORT_MIN_SAVED;
using testing_support::app;
using testing_support::Harness;
using testing_support::ScriptedDialogs;
using testing_support::settle;
using testing_support::sh;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Drives a MainApp through its window's signals and reads the outcome back from window properties,
// the runner's progress, the settings file and the files on disk. Opens, plans and runs finish
// outside the emitting call, so the tests wait with settle() for a condition before they check,
// and answer scripted dialogs in between. Tests that must act in the middle of a run install a
// HeldRun before emitting extract, act while the worker is blocked, then release it. run_state()
// gives 0 until the runner has progress, so it can be polled before a run exists.
uint8_t run_state(MainApp& m) { return m.runner().progress() ? m.runner().progress()->lines.state : 0; }

// Each case starts with a new harness holding a reserve of 700 MB. A refused text then shows as
// that old value surviving in the controller, its settings and the file, while an accepted one
// replaces it in all three.
TEST(MainApp, ReserveFieldTable) {
  struct Case {
    const char* typed;
    std::optional<uint64_t> bytes;  // none: refused
  };
  // The field is read in decimal gigabytes, with a comma or a point: "1,5" gives 1.5 * 10^9 bytes
  // and "1.001" gives 1'001'000'000. Blanks around the number are ignored and an empty field means
  // 0, which is accepted. A negative number, a word and 1000000 GB are refused.
  const std::vector<Case> cases = {
      {"1,5", 1'500'000'000}, {" 2 ", 2'000'000'000},    {"", 0}, {"1.001", 1'001'000'000}, {"abc", std::nullopt},
      {"-1", std::nullopt},   {"1000000", std::nullopt},
  };
  for (const Case& c : cases) {
    Harness h;
    h.main->set_reserve(700'000'000);
    // The starting value must have reached the file before the edit. Otherwise a late write of it
    // could be mistaken for the result of the edit, or the file could still lack it when a refused
    // text is checked.
    ASSERT_TRUE(settle([&] { return settings::parse(h.dir / "settings.json").keep_free == 700'000'000; })) << c.typed;
    Q_EMIT h.ui.reserve_text_edited(QString::fromUtf8(c.typed));
    EXPECT_EQ(h.ui.reserve_valid(), c.bytes.has_value()) << c.typed;
    const uint64_t expected = c.bytes.value_or(700'000'000);
    EXPECT_EQ(h.main->reserve(), expected) << c.typed;
    EXPECT_EQ(h.main->settings().keep_free, expected) << c.typed;
    // The file is written some time after the edit, so an accepted value is waited for. After a
    // refused text the file already holds the expected 700 MB and the wait ends at once.
    EXPECT_TRUE(settle([&] { return settings::parse(h.dir / "settings.json").keep_free == expected; })) << c.typed;
  }
}

// Holds the session's lock while 50 edits come in, so that planning can't keep up with them. One
// plan may already have been taken up with an early value, and one more covers the newest, which
// gives the bound of two.
TEST(MainApp, ABurstOfPlanRequestsCostsTwoPlansAndTheNewestShows) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  sh(h.dir.path(), "echo a > a.txt && zip -q a.zip a.txt");
  h.main->open_archive(h.dir / "a.zip");
  // The open makes a plan of its own. It must be shown before the count is taken, or it would be
  // counted with those of the burst.
  ASSERT_TRUE(settle([&] { return h.ui.plan_display().known; }));
  const uint64_t before = h.main->plans_made();
  {
    // The plan thread waits on the session while the edits come in.
    std::lock_guard busy(h.main->held_session()->lock);
    for (int gb = 1; gb <= 50; ++gb) Q_EMIT h.ui.reserve_text_edited(QString::number(gb));
  }
  ASSERT_TRUE(settle([&] { return h.ui.plan_display().reserve_text == "50.0 GB"; }));
  // The newest text may show before a surplus plan has come in. These extra rounds of the event
  // loop give such a plan the chance to raise the count or overwrite the text before both are
  // checked.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_LE(h.main->plans_made() - before, 2u);
  EXPECT_EQ(h.ui.plan_display().reserve_text.toStdString(), "50.0 GB");
}

TEST(MainApp, OpenArchiveDialogOpensWhatItAnswers) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  sh(h.dir.path(), "echo a > a.txt && zip -q a.zip a.txt");
  Q_EMIT h.ui.open_archive();
  ASSERT_EQ(h.dialogs.asked.size(), 1u);
  EXPECT_EQ(h.dialogs.asked.front().title, "Open archive");
  // A dismissed dialog answers with nothing. The window must stay on the view it had before, and
  // the action must work again afterwards.
  h.dialogs.answer(std::nullopt);
  EXPECT_EQ(h.view(), 0);
  Q_EMIT h.ui.open_archive();
  h.dialogs.answer(h.dir / "a.zip");
  // In these tests view 1 is an open still going, 2 the archive shown and 3 a failed open. The
  // error text is added to the failure output, as it tells why view 2 was never reached.
  ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
  EXPECT_EQ(h.rows(), std::vector<std::string>{"a.txt"});
}

// Each message needs a timeout of its own. If the first message's timer were left running when the
// second replaces it, it would clear the second too early.
TEST(MainApp, TheMessageLineShowsEachMessageItsWholeTime) {
  Harness h;
  h.main->message_shown_for = std::chrono::milliseconds(0);
  h.main->show_message("first", "why", true);
  // An hour can't pass within the test, so if the line is found empty below, the first message's
  // timer must have cleared it.
  h.main->message_shown_for = std::chrono::hours(1);
  h.main->show_message("second", "", false);
  // The first message's time has passed; the second's has not.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(h.text("message_text"), "second");
  h.main->message_shown_for = std::chrono::milliseconds(0);
  h.main->show_message("third", "detail", true);
  ASSERT_TRUE(settle([&] { return h.text("message_text").empty(); }));
  EXPECT_EQ(h.text("message_detail"), "");
  // Running out of time empties the text and the detail but leaves the alert flag as the last
  // message set it.
  EXPECT_TRUE(h.ui.message_alert());
}

// big.bin (2.5 MB of noise, stored) in t.zip.001 to .003 with .002 moved to away/.
void make_split_set(const fs::path& dir) {
  // The archive is stored without compression, so its size is known: 2,500,000 bytes and the zip
  // headers, cut at 1,048,576 bytes, give two full parts and a third of about 400 KB. x.zip is a
  // line of text and serves as the wrong file.
  sh(dir,
     "head -c 2500000 /dev/urandom > big.bin && zip -q -0 t.zip big.bin && split -b 1M -a 3 --numeric-suffixes=1 "
     "t.zip t.zip. && rm t.zip big.bin && mkdir away && mv t.zip.002 away/ && echo x > x.zip");
}

// Opening the first part finds .002 absent and stops at a question, with the view still on the
// opening page. Each answer is checked against the part that was asked for, and the open goes on
// once the right file is given, wherever that file lies.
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
  // Another file: said in the message line, and the part asked for again, the open still going.
  h.dialogs.answer(h.dir / "x.zip");
  // There is no settle() between the answer and these checks, so the refusal, its message and the
  // new question must all come about within the answer itself.
  EXPECT_EQ(h.view(), 1);
  EXPECT_EQ(h.text("message_text"), "The file x.zip is not part t.zip.002. Select that part. If the file is that part renamed, name it t.zip.002 again first.");
  EXPECT_TRUE(h.ui.message_alert());
  // The answer used up the first question, so the one found here is new.
  ASSERT_EQ(h.dialogs.asked.size(), 1u);
  EXPECT_EQ(h.dialogs.asked.front().title, "Select part t.zip.002");
  EXPECT_EQ(h.text("opening_progress"), "Select part t.zip.002");
  h.dialogs.answer(h.dir / "away/t.zip.002");
  ASSERT_TRUE(settle([&] { return h.view() != 1; })) << h.text("open_error");
  EXPECT_EQ(h.view(), 2) << h.text("open_error");
  EXPECT_EQ(h.rows(), std::vector<std::string>{"big.bin"});
  EXPECT_TRUE(h.ui.opened_from_parts());
  // The set has three parts, and the name is that of the opened one, which leaves two more.
  EXPECT_EQ(h.text("archive_name"), "t.zip.001 (+2 more parts)");
  // The plan of the shown archive arrives on its own.
  EXPECT_TRUE(settle([&] { return h.ui.plan_display().known; }));
}

// The first open is held back until the second is on screen, so the results arrive in the opposite
// order to the requests. The late result must be dropped, not shown over the newer archive.
TEST(MainApp, OnlyTheNewestOfTwoOpensShows) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  sh(h.dir.path(),
     "echo a > first.txt && zip -q first.zip first.txt && echo b > second.txt && zip -q second.zip second.txt");
  // Declared after the harness and so destroyed before it. If an assertion returns early, the
  // abandoned promise still wakes the waiting worker, because wait() returns on a broken promise
  // without throwing, and the harness is not torn down around a blocked worker.
  std::promise<void> release;
  std::shared_future<void> slow = release.get_future().share();
  // The wrapper keeps a copy of the real worker and calls it in the end, so both archives are
  // truly opened and first.zip is just delayed.
  auto body = h.main->open_worker;
  h.main->open_worker = [body, slow](model::OpenRequest& r, const std::shared_ptr<storage::ReadStats>& p) {
    if (r.path.filename() == "first.zip") slow.wait();
    return body(r, p);
  };
  h.main->open_archive(h.dir / "first.zip");
  h.main->open_archive(h.dir / "second.zip");
  ASSERT_TRUE(settle([&] { return h.view() == 2; }));
  release.set_value();
  // The first open's result still arrives, and changes nothing.
  QCoreApplication::processEvents();
  ASSERT_TRUE(settle([&] { return h.main->entry_rows().rowCount() == 1; }));
  // A result that is wrongly accepted would show up some moments after the release, so the loop is
  // given up to 20 rounds before the name and rows are checked. A row count alone would not tell
  // the archives apart, as both hold one file.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(h.text("archive_name"), "second.zip");
  EXPECT_EQ(h.rows(), std::vector<std::string>{"second.txt"});
}

// Switches the encoding of an open archive there and back, then to one that can't work. A
// successful change replaces the rows and the index; a refused one must leave both as they were
// and tell the user.
TEST(MainApp, NamesReadAgainInAnotherEncodingOrKeptWhenRefused) {
  if (!testing_support::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  Harness h;
  // Ба and Бб differ in cp866; read as UTF-8 their bytes are no text and both names come out the same.
  ASSERT_TRUE(testing_support::make_cp866_zip(h.dir / "ru.zip", {"Привет.txt", "Да/Мир.txt", "Ба", "Бб"}));
  h.main->open_archive(h.dir / "ru.zip");
  ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
  // The reader takes these names for cp866 by itself; read as cp437 first, they are not Cyrillic.
  const std::vector<std::string> cyrillic{"Да", "Ба", "Бб", "Привет.txt"};
  ASSERT_EQ(h.rows(), cyrillic);
  EXPECT_EQ(h.ui.encoding_index(), 5);
  Q_EMIT h.ui.change_encoding(0);  // cp437
  ASSERT_TRUE(settle([&] { return h.rows() != cyrillic; }));
  EXPECT_EQ(h.ui.encoding_index(), 0);
  Q_EMIT h.ui.change_encoding(5);  // cp866
  ASSERT_TRUE(settle([&] { return h.rows() == cyrillic; }));
  EXPECT_EQ(h.ui.encoding_index(), 5);
  Q_EMIT h.ui.change_encoding(7);  // utf-8, which these bytes are not
  ASSERT_TRUE(settle([&] { return !h.text("message_text").empty(); }));
  EXPECT_EQ(h.text("message_text"),
            "The file names can't be read in that encoding, so they are still shown as before.");
  EXPECT_FALSE(h.text("message_detail").empty());
  EXPECT_TRUE(h.ui.message_alert());
  // The list was asked to go to 7, so finding 5 shows that the index was put back to the encoding
  // the names are really shown in.
  EXPECT_EQ(h.ui.encoding_index(), 5);
  EXPECT_EQ(h.rows(), cyrillic);
}

TEST(MainApp, ExtractSelectedTakesTheChosenFolderAndKeepsTheArchive) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  // The source tree is deleted after zipping, so a file found under out can have come from the
  // archive alone.
  sh(h.dir.path(),
     "mkdir -p p/docs p/src && echo d > p/docs/readme.txt && echo s > p/src/main.c && "
     "(cd p && zip -q -r ../two.zip docs src) && rm -r p && mkdir out");
  h.main->open_archive(h.dir / "two.zip");
  ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
  ASSERT_EQ(h.rows(), (std::vector<std::string>{"docs", "src"}));
  Q_EMIT h.ui.extract_selected();  // nothing selected: no dialog
  EXPECT_TRUE(h.dialogs.asked.empty());
  // Row 0 is docs, as the rows checked above show.
  Q_EMIT h.ui.select_row(0, 1);
  EXPECT_EQ(h.ui.selected_count(), 1);
  Q_EMIT h.ui.extract_selected();
  ASSERT_EQ(h.dialogs.asked.size(), 1u);
  EXPECT_EQ(h.dialogs.asked.front().title, "Select destination folder");
  h.dialogs.answer(h.dir / "out");
  // Waiting for either end state lets a failed run stop the wait at once and print its message,
  // instead of running into the timeout.
  ASSERT_TRUE(settle([&] { return run_state(*h.main) == STATE_FINISHED || run_state(*h.main) == STATE_FAILED; }));
  EXPECT_EQ(run_state(*h.main), STATE_FINISHED) << h.ui.status_lines().message.toStdString();
  EXPECT_EQ(testing_support::read_file(h.dir / "out/docs/readme.txt"), "d\n");
  EXPECT_FALSE(fs::exists(h.dir / "out/src"));
  // src was not extracted and its source is gone, so the archive holds the last copy of it and
  // must not be removed after a partial extraction.
  EXPECT_TRUE(fs::exists(h.dir / "two.zip"));
}

// Checks both ways into a run while a temporary copy is being prepared: the Extract button, and
// the answer to a folder dialog opened before the copy began. The second matters because a check
// made just when the dialog opens would miss it.
TEST(MainApp, ExtractionsWaitForAnEntrysTemporaryCopyAndSaySo) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  sh(h.dir.path(),
     "mkdir -p p/docs && echo d > p/docs/readme.txt && (cd p && zip -q -r ../one.zip docs) && "
     "rm -r p && mkdir out");
  h.main->open_archive(h.dir / "one.zip");
  ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
  Q_EMIT h.ui.select_row(0, 1);
  // The folder dialog of Extract selected… was open when the copy began.
  Q_EMIT h.ui.extract_selected();
  ASSERT_EQ(h.dialogs.asked.size(), 1u);
  // The flag is set by hand in place of a real copy, so the state lasts as long as the test needs
  // it.
  h.ui.set_preparing_copy(true);
  for (const char* start : {"Extract", "Extract selected…"}) {
    // The line is emptied on each pass, or the second start would pass on the message left by the
    // first.
    h.ui.set_message_text(QString());
    if (std::string(start) == "Extract") Q_EMIT h.ui.extract();
    else h.dialogs.answer(h.dir / "out");
    QCoreApplication::processEvents();
    // State 0 means that no run was ever made, which is stronger than a run that started and
    // failed.
    EXPECT_EQ(run_state(*h.main), 0) << start;
    EXPECT_EQ(h.text("message_text"), "Preparing a temporary copy…") << start;
    EXPECT_FALSE(h.ui.message_alert()) << start;
  }
  EXPECT_TRUE(fs::is_empty(h.dir / "out"));
}

// A run held at its start: the worker tells the window it started, then
// waits for the test before the engine reads its first unit.
struct HeldRun {
  // Must come before the gate, because members are initialized in order of declaration and the
  // gate is made from this promise.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  explicit HeldRun(Runner& runner) {
    // Has to be in place before the run starts. The sink stays in the runner after this object is
    // gone, so it captures a copy of the shared future, not a reference to the member. Once the
    // gate is open, later runs pass through it without waiting.
    runner.event_sink = [gate = gate](WorkerEvent e) {
      // Looked up before the event is moved away on the next line; afterwards its content could no
      // longer be relied on.
      const bool started = std::holds_alternative<event::Started>(e);
      // Posting comes before waiting. The other way round, the window would never learn of the
      // start, and a test waiting for STATE_RUNNING before it releases the gate would wait in
      // vain.
      Runner::post_event(std::move(e));
      if (started) gate.wait();
    };
  }
  // Opens the gate when a test returns early, so the worker is not left blocked while the harness
  // is destroyed; for that the object has to be declared after the harness. If the test has
  // already opened it, set_value() throws future_error, which is expected here and dropped.
  ~HeldRun() {
    try {
      go.set_value();
    } catch (const std::future_error&) {
    }
  }
};

// Three files in one.zip, opened on the archive page.
void open_three(Harness& h) {
  // Random bytes stored as they are give three entries of 100,000 bytes each, so there is work
  // left for the engine when the gate opens.
  sh(h.dir.path(),
     "mkdir one && for n in 1 2 3; do head -c 100000 /dev/urandom > one/$n.bin; done && "
     "zip -q -r -0 one.zip one && rm -r one");
  h.main->open_archive(h.dir / "one.zip");
  ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
}

// one.zip opened and its extraction started, held by `HeldRun` once running.
void start_held_extraction(Harness& h) {
  open_three(h);
  Q_EMIT h.ui.extract();
  // Returns with the worker waiting at the gate. From here the caller can emit signals in a fixed
  // order before the run gets any further.
  ASSERT_TRUE(settle([&] { return run_state(*h.main) == STATE_RUNNING; }));
}

// While the worker is held, a pause is requested and then two more starts are tried. The run must
// end as paused: finishing would mean that a start had wiped the request.
TEST(MainApp, StartsWhileARunIsBusyStartNothingAndAPauseStillStopsIt) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  HeldRun held(h.main->runner());
  start_held_extraction(h);
  // A failed ASSERT in a helper returns from that helper and not from the test, so the test has to
  // stop itself here.
  if (HasFatalFailure()) return;
  Q_EMIT h.ui.pause_run();
  EXPECT_EQ(run_state(*h.main), STATE_PAUSING);
  // Either start would reset the job's shared state and lose the pause.
  Q_EMIT h.ui.extract();
  Q_EMIT h.ui.test_archive();
  // The busy job must still be the extraction. A test job here would mean that the refused start
  // had replaced the record of what is running.
  EXPECT_TRUE(h.main->runner().last_job()->is_extract());
  held.go.set_value();
  ASSERT_TRUE(settle([&] { return !h.main->runner().is_busy(); }));
  EXPECT_EQ(run_state(*h.main), STATE_PAUSED);
  // A paused run leaves its journal beside the archive, which is what a later open resumes from.
  EXPECT_TRUE(fs::exists(h.dir / "one.zip.kestrune"));
}

TEST(MainApp, QuitDuringARunPausesItAndEndsTheLoop) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  HeldRun held(h.main->runner());
  start_held_extraction(h);
  if (HasFatalFailure()) return;
  // Emitted before the loop runs, when QCoreApplication::quit() would have no effect. The request
  // therefore has to be remembered until the paused run ends inside exec().
  Q_EMIT h.ui.quit();
  held.go.set_value();
  // Only a hung test meets the guard.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(60'000);
  // 0 is the code of a normal quit and 99 that of the guard, so the code alone tells whether the
  // end of the run ended the loop.
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(run_state(*h.main), STATE_PAUSED);
  EXPECT_TRUE(fs::exists(h.dir / "one.zip.kestrune"));
}

// Runs the loop until it ends, or until `done` holds (the loop is then ended
// with 7, which no quit of the program gives).
int exec_until(const std::function<bool()>& done) {
  // The condition is polled on the loop's own thread every 10 ms. The result is 7 when it came
  // true, 99 when a minute went by, and 0 when the program quit by itself first, so callers can
  // tell a program that stays from one that leaves.
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (done()) QCoreApplication::exit(7);
  });
  watch.start(10);
  // Only a hung test meets the guard.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(60'000);
  return QCoreApplication::exec();
}

// Compare the quit with no jobs waiting, which ends the loop. Here a second archive is queued, so
// the quit pauses the running job, keeps the queue and leaves the program open.
TEST(MainApp, QuitDuringARunWithJobsQueuedPausesItAndTheProgramStays) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Thresholds one_unit;
  one_unit.batch_units = 1;
  // Made before the harness, so it is undone after it and the small batches apply for the whole
  // life of the window.
  testing_support::ScopedThresholds batches(one_unit);
  Harness h;
  // The outer archive stores two inner ones, and the loose copies are deleted. The inner archives
  // can then be found just in the output of the first extraction.
  sh(h.dir.path(),
     "mkdir in && for n in 1 2 3; do head -c 100000 /dev/urandom > in/$n.bin; done && "
     "(cd in && zip -q -0 ../first.zip *.bin && zip -q -0 ../second.zip *.bin) && rm -r in && "
     "zip -q -0 outer.zip first.zip second.zip && rm first.zip second.zip");
  h.main->open_archive(h.dir / "outer.zip");
  ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
  Q_EMIT h.ui.extract();
  // Progress is asked for as well, because a runner that never started anything is not busy
  // either.
  ASSERT_TRUE(settle([&] { return h.main->runner().progress() && !h.main->runner().is_busy(); }));
  ASSERT_EQ(run_state(*h.main), STATE_FINISHED);
  ASSERT_EQ(h.main->runner().progress()->nested_archives.size(), 2u);

  // Installed after the outer extraction has finished, so the run that gets held is that of the
  // first inner archive.
  HeldRun held(h.main->runner());
  Q_EMIT h.ui.start_run();  // the first inner archive starts, the second waits
  ASSERT_TRUE(settle([&] { return run_state(*h.main) == STATE_RUNNING; }));
  ASSERT_EQ(h.main->runner().queued(), 1u);
  Q_EMIT h.ui.quit();
  held.go.set_value();
  // The condition holds once the paused run is over. Getting 7 and not 0 shows that the loop was
  // still going at that point.
  EXPECT_EQ(exec_until([&] { return !h.main->runner().is_busy(); }), 7);
  EXPECT_EQ(run_state(*h.main), STATE_PAUSED);
  EXPECT_EQ(h.main->runner().queued(), 1u);
  // The program stays for good: a later end of a run does not end it.
  EXPECT_FALSE(h.main->runner().quit_when_stopped);
}

// Three files of noise, stored, in t.zip.001 to .003 with .002 moved to
// away/, opened by picking that part; its extraction, kept, paused after its
// first unit.
void pause_picked_run(Harness& h) {
  // Parts are 512,000 bytes and the files 400,000 each, so 2.bin crosses from part 1 into part 2
  // and 3.bin from part 2 into part 3. Extraction goes from the archive's end, so after the first
  // unit 2.bin is still to do and needs part 2. The folder src stays for comparing the results.
  sh(h.dir.path(),
     "mkdir src && for n in 1 2 3; do head -c 400000 /dev/urandom > src/$n.bin; done && "
     "(cd src && zip -q -0 ../t.zip 1.bin 2.bin 3.bin) && split -b 500K -a 3 --numeric-suffixes=1 "
     "t.zip t.zip. && rm t.zip && mkdir away && mv t.zip.002 away/");
  h.main->open_archive(h.dir / "t.zip.001");
  ASSERT_TRUE(settle([&] { return !h.dialogs.asked.empty(); }));
  h.dialogs.answer(h.dir / "away/t.zip.002");
  ASSERT_TRUE(settle([&] { return h.view() != 1; })) << h.text("open_error");
  ASSERT_EQ(h.view(), 2) << h.text("open_error");
  // With removal on, the run would be free to take the archive away as it goes; the callers need
  // the parts to remain.
  h.ui.set_remove_archive(false);
  // Lives until the end of this helper. Its sink stays in the runner with an open gate, so the
  // resumed run later is not held.
  HeldRun held(h.main->runner());
  Q_EMIT h.ui.extract();
  ASSERT_TRUE(settle([&] { return run_state(*h.main) == STATE_RUNNING; }));
  Q_EMIT h.ui.pause_run();
  held.go.set_value();
  ASSERT_TRUE(settle([&] { return !h.main->runner().is_busy(); }));
  ASSERT_EQ(run_state(*h.main), STATE_PAUSED);
}

// The journal of a paused run records where its parts were. The test first shows that the recorded
// place wins while the file is there, then moves the file, answers the question with its new place
// and checks that the session and the resumed run both use it.
TEST(MainApp, APickedPartMovedAgainIsReboundToTheResumedRun) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  testing_support::ScopedEnv env;
  // Keeps the state files of this test inside its own folder, away from those of the user running
  // it.
  env.set("XDG_STATE_HOME", (h.dir / "state").string());
  Thresholds one_unit;
  // Needed by pause_picked_run(), which counts on the pause coming after one unit, with files left
  // for the resume.
  one_unit.batch_units = 1;
  testing_support::ScopedThresholds batches(one_unit);
  pause_picked_run(h);
  if (HasFatalFailure()) return;
  const auto journal = journal::check_version(journal::paths_for_archive(h.dir / "t.zip.001"));
  ASSERT_TRUE(journal) << display(journal.error());
  ASSERT_EQ(journal->journal.version, 12u);
  // Noted before the archive is opened again, to check that the resumed run goes on in the same
  // folder.
  const fs::path out = h.text("destination_path");
  // Copies the paths, so the result can be compared after the session's lock is released. Gives an
  // empty list when the session, its storage or its volumes are absent, which then fails the
  // comparison instead of crashing.
  const auto volumes_of = [](const engine::Session* a) {
    std::vector<fs::path> paths;
    if (a && a->storage && a->storage->volumes)
      for (const storage::VolumeRow& v : *a->storage->volumes) paths.push_back(v.path);
    return paths;
  };

  // A copy picked while the recorded part is still in its place is not used.
  sh(h.dir.path(), "mkdir copy && cp away/t.zip.002 copy/");
  {
    // Asks for an open with the copy named as the picked part, calling the worker's function
    // directly. No dialog or window is involved, and the session is dropped at the end of the
    // block before the files are moved.
    model::OpenRequest copy{h.dir / "t.zip.001", {h.dir / "copy/t.zip.002"}, std::nullopt, std::nullopt};
    auto kept = work::open_archive_session(copy, std::make_shared<storage::ReadStats>(), nullptr);
    ASSERT_TRUE(kept) << display(kept.error());
    ASSERT_TRUE(kept->session);
    // The middle path is the one in away/, not the one in copy/ that was handed in.
    EXPECT_EQ(volumes_of(kept->session->archive()),
              (std::vector<fs::path>{h.dir / "t.zip.001", h.dir / "away/t.zip.002", h.dir / "t.zip.003"}));
  }

  // The drive with the picked part comes back under another name.
  fs::create_directory(h.dir / "usb");
  fs::rename(h.dir / "away/t.zip.002", h.dir / "usb/t.zip.002");
  h.main->open_archive(h.dir / "t.zip.001");
  // Ends on a question or on the end of the open, so a failure to ask is reported at once with its
  // error text.
  ASSERT_TRUE(settle([&] { return !h.dialogs.asked.empty() || h.view() != 1; })) << h.text("open_error");
  ASSERT_EQ(h.dialogs.asked.size(), 1u) << h.text("open_error");
  EXPECT_EQ(h.dialogs.asked.front().title, "Select part t.zip.002");
  h.dialogs.answer(h.dir / "usb/t.zip.002");
  // A second question would mean that the moved part was refused. The wait accepts it so that the
  // view check below fails straight away.
  ASSERT_TRUE(settle([&] { return h.view() != 1 || !h.dialogs.asked.empty(); })) << h.text("open_error");
  ASSERT_EQ(h.view(), 2) << h.text("open_error");
  EXPECT_EQ(h.ui.archive_state(), ArchiveState::PartlyExtracted);
  EXPECT_EQ(h.text("destination_path"), out.string());
  {
    // The session is shared with the plan thread, so it is read under its lock. The block ends
    // before Extract is emitted, as a run that needs the session could not get on while this
    // thread held the lock.
    std::lock_guard hold(h.main->held_session()->lock);
    ASSERT_TRUE(h.main->held_session()->session);
    EXPECT_EQ(volumes_of(h.main->held_session()->session->archive()),
              (std::vector<fs::path>{h.dir / "t.zip.001", h.dir / "usb/t.zip.002", h.dir / "t.zip.003"}));
  }

  // The resumed run reads the part where it now is.
  Q_EMIT h.ui.extract();
  ASSERT_TRUE(settle([&] { return run_state(*h.main) == STATE_FINISHED || run_state(*h.main) == STATE_FAILED; }));
  ASSERT_EQ(run_state(*h.main), STATE_FINISHED) << h.ui.status_lines().message.toStdString();
  // Covers the file written before the pause as well as those written after it, so a resume that
  // damaged earlier output would be caught too.
  for (const char* name : {"1.bin", "2.bin", "3.bin"})
    EXPECT_EQ(testing_support::read_file(out / name), testing_support::read_file(h.dir / "src" / name)) << name;
  // The journal is gone once the run has finished, so the next open does not offer to resume it.
  EXPECT_FALSE(fs::exists(h.dir / "t.zip.001.kestrune"));
  EXPECT_TRUE(fs::exists(h.dir / "usb/t.zip.002"));
}

// Extract with the default destination folder set in the settings: a folder
// that is not there (or is a file) is not extracted into; the folder dialog
// asks for another, which becomes the default, and Extract then starts.
TEST(MainApp, AMissingDefaultFolderIsAskedForBeforeExtracting) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  struct Case {
    const char* name;
    const char* default_folder;  // below the test's folder
    // A folder picked by hand takes the place of the default, so the missing default must not
    // matter in that case.
    bool browsed;                // a folder picked with Browse… first
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a folder on a removed drive", "gone/drive", false, true},
      {"a file in its place", "a file", false, true},
      {"a folder that is there", "there", false, false},
      {"a folder picked with Browse", "gone/drive", true, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    sh(dir.path(), "mkdir there picked && echo x > 'a file' && echo a > a.txt && zip -q a.zip a.txt");
    settings::Settings chosen;
    chosen.destination = settings::DestinationMode::folder;
    chosen.destination_folder = dir / c.default_folder;
    // Built by hand because the settings need the path of the folder before the controller exists,
    // while a Harness brings its own folder. The window and the dialogs are declared before the
    // controller that uses them, so they are destroyed after it.
    MainWindow ui;
    ScriptedDialogs dialogs;
    app();
    MainApp main(ui, dialogs, chosen, dir / "settings.json");
    main.open_archive(dir / "a.zip");
    ASSERT_TRUE(settle([&] { return ui.view_state() == ViewState::Archive; })) << c.name;
    if (c.browsed) {
      Q_EMIT ui.browse_destination();
      ASSERT_EQ(dialogs.asked.size(), 1u) << c.name;
      dialogs.answer(dir / "picked");
    }
    Q_EMIT ui.extract();
    if (!c.refused) {
      EXPECT_TRUE(dialogs.asked.empty()) << c.name;
      EXPECT_EQ(ui.message_text().toStdString(), "") << c.name;
      ASSERT_TRUE(settle([&] { return !main.runner().is_busy(); })) << c.name;
      EXPECT_EQ(run_state(main), STATE_FINISHED) << c.name;
      continue;
    }
    EXPECT_EQ(ui.message_text().toStdString(), "The default destination folder " + (dir / c.default_folder).string() +
                                                   " is not available. Connect its drive or choose another folder.")
        << c.name;
    EXPECT_TRUE(ui.message_alert()) << c.name;
    // No progress at all means the refusal came before a run was created, so nothing was written
    // to the missing place.
    EXPECT_FALSE(main.runner().progress()) << c.name;
    ASSERT_EQ(dialogs.asked.size(), 1u) << c.name;
    EXPECT_EQ(dialogs.asked.front().title, "Select destination folder") << c.name;
    // A second Extract while the dialog is open opens no second one.
    Q_EMIT ui.extract();
    EXPECT_EQ(dialogs.asked.size(), 1u) << c.name;
    dialogs.answer(dir / "there");
    // The answer changes the stored default itself, not just the destination of this archive, and
    // the mode remains that of a fixed folder.
    EXPECT_EQ(main.settings().destination_folder, dir / "there") << c.name;
    EXPECT_EQ(main.settings().destination, settings::DestinationMode::folder) << c.name;
    EXPECT_TRUE(settle([&] { return settings::parse(dir / "settings.json").destination_folder == dir / "there"; }))
        << c.name;
    // The archive gets a folder of its own below the default one: a.zip goes to there/a.
    EXPECT_EQ(ui.destination_path().toStdString(), (dir / "there/a").string()) << c.name;
    Q_EMIT ui.extract();
    ASSERT_TRUE(settle([&] { return main.runner().progress() && !main.runner().is_busy(); })) << c.name;
    EXPECT_EQ(run_state(main), STATE_FINISHED) << c.name;
    EXPECT_EQ(testing_support::read_file(dir / "there/a/a.txt"), "a\n") << c.name;
  }
}

// Left and Right on the entry rows, one key after another from the rows as
// the archive opens; each gives the row that gets the focus and the rows
// shown after it. In a right-to-left language the two keys change places.
TEST(MainApp, ArrowKeysOpenAndCloseFoldersAndMoveToParentsAndChildren) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  // With no rows there is nothing to move to, so the row comes back unchanged.
  EXPECT_EQ(h.ui.arrow_on_row(0, true), 0);  // no archive shown
  sh(h.dir.path(),
     "mkdir -p p/docs/guide p/empty p/src && echo a > p/docs/guide/a.txt && echo r > p/docs/readme.txt && "
     "echo m > p/src/main.c && echo t > p/top.txt && (cd p && zip -q -r ../tree.zip docs empty src top.txt)");
  h.main->open_archive(h.dir / "tree.zip");
  ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
  using Rows = std::vector<std::string>;
  const Rows closed = {"docs", "empty", "src", "top.txt"};
  const Rows docs_open = {"docs", "docs/guide", "docs/readme.txt", "empty", "src", "top.txt"};
  const Rows guide_open = {"docs", "docs/guide", "docs/guide/a.txt", "docs/readme.txt", "empty", "src", "top.txt"};
  ASSERT_EQ(h.rows(), closed);
  struct Key {
    const char* what;
    bool right_to_left;
    int row;
    bool right;
    int focus;
    Rows rows;
  };
  // The order matters, as each key starts from the rows left by the one before. For example, with
  // guide open, row 3 is docs/readme.txt; Left has to skip its sibling's child at row 2 and the
  // sibling at row 1 to reach docs at row 0. Where a key has nothing to do, the row given is
  // returned, even one out of range.
  const std::vector<Key> keys = {
      {"Right on a closed folder opens it", false, 0, true, 0, docs_open},
      {"Right on an open folder moves to its first child", false, 0, true, 1, docs_open},
      {"Right on a closed subfolder opens it", false, 1, true, 1, guide_open},
      {"Left on a file moves to its folder", false, 2, false, 1, guide_open},
      {"Left past an open sibling reaches the parent", false, 3, false, 0, guide_open},
      {"Right on a file", false, 3, true, 3, guide_open},
      {"Left on an open subfolder closes it", false, 1, false, 1, docs_open},
      {"Left on a closed subfolder moves to its parent", false, 1, false, 0, docs_open},
      {"Right on an empty folder opens it", false, 3, true, 3, docs_open},
      {"Right on an open folder without children", false, 3, true, 3, docs_open},
      {"Left on a top-level file", false, 5, false, 5, docs_open},
      {"Left on a closed top-level folder", false, 4, false, 4, docs_open},
      {"a row past the end", false, 9, true, 9, docs_open},
      {"a row before the first", false, -1, false, -1, docs_open},
      {"Left on an open folder closes it", false, 0, false, 0, closed},
      {"right to left: Left opens", true, 0, false, 0, docs_open},
      {"right to left: Left moves to the first child", true, 0, false, 1, docs_open},
      {"right to left: Right moves to the parent", true, 1, true, 0, docs_open},
      {"right to left: Right closes", true, 0, true, 0, closed},
  };
  for (const Key& k : keys) {
    // The reading direction follows the selected language, Arabic being written right to left. The
    // choice outlives this test, so it is set back after the loop; the checks inside are EXPECTs,
    // which let the loop reach that point.
    i18n::select_language(k.right_to_left ? "ar" : "en");
    EXPECT_EQ(h.ui.arrow_on_row(k.row, k.right), k.focus) << k.what;
    EXPECT_EQ(h.rows(), k.rows) << k.what;
  }
  i18n::select_language("en");

  // Under a filter the open folder's first child is the first one shown.
  Q_EMIT h.ui.filter_changed("read");
  // docs was closed by the last key, yet the filter shows the match inside it. The subfolder guide
  // is hidden, so the first child is row 1, the readme.
  ASSERT_EQ(h.rows(), (Rows{"docs", "docs/readme.txt"}));
  EXPECT_EQ(h.ui.arrow_on_row(0, true), 1);
  EXPECT_EQ(h.ui.arrow_on_row(1, false), 0);
}

// True for the states in which a run has stopped, whether or not it succeeded. Waiting on this and
// checking the exact state afterwards makes an unexpected end fail fast.
bool run_ended(MainApp& m) {
  const uint8_t state = run_state(m);
  return state == STATE_FINISHED || state == STATE_FAILED || state == STATE_PAUSED || state == STATE_NO_SPACE;
}

TEST(MainApp, ThePasswordQuestionOpensOverTheMainViewAndAWrongAnswerAsksAgain) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  Harness h;
  sh(h.dir.path(), "echo secret data > s.txt && zip -q -P right enc.zip s.txt && rm s.txt");
  h.main->open_archive(h.dir / "enc.zip");
  ASSERT_TRUE(settle([&] { return h.ui.password_prompt_open() || h.view() == 3; })) << h.text("open_error");
  // The question is asked in the middle of the open, so the view is still the opening page beneath
  // it.
  ASSERT_EQ(h.view(), 1) << h.text("open_error");
  EXPECT_EQ(h.text("password_archive_name"), "enc.zip");
  EXPECT_FALSE(h.ui.password_incorrect());
  Q_EMIT h.ui.password_entered("wrong");
  // The prompt closes as soon as an answer is given, before the password has been tried. The next
  // wait can therefore not be satisfied by the old prompt.
  EXPECT_FALSE(h.ui.password_prompt_open());
  ASSERT_TRUE(settle([&] { return h.ui.password_prompt_open() || h.view() != 1; }));
  // The same prompt is used for the first question and the repeat; this flag is what sets them
  // apart.
  EXPECT_TRUE(h.ui.password_incorrect());
  Q_EMIT h.ui.password_entered("right");
  ASSERT_TRUE(settle([&] { return h.view() != 1; }));
  ASSERT_EQ(h.view(), 2) << h.text("open_error");
  EXPECT_EQ(h.rows(), std::vector<std::string>{"s.txt"});
  Q_EMIT h.ui.extract();
  ASSERT_TRUE(settle([&] { return run_ended(*h.main); }));
  EXPECT_EQ(run_state(*h.main), STATE_FINISHED) << h.ui.status_lines().message.toStdString();
  EXPECT_EQ(testing_support::read_file(h.dir / "enc/s.txt"), "secret data\n");
  // Cancelled, the question leaves the failed-open notice.
  Harness again;
  sh(again.dir.path(), "echo x > s.txt && zip -q -P right enc.zip s.txt && rm s.txt");
  again.main->open_archive(again.dir / "enc.zip");
  ASSERT_TRUE(settle([&] { return again.ui.password_prompt_open() || again.view() == 3; }));
  Q_EMIT again.ui.password_cancelled();
  ASSERT_TRUE(settle([&] { return again.view() == 3; }));
  EXPECT_FALSE(again.ui.password_prompt_open());
}

// Extract with "Ask" into the folder that holds both of the archive's files,
// the archive kept by the setting; each answer gives the tree it names (the
// last entry is asked about first: extraction runs from the archive's end).
TEST(MainApp, TheReplaceQuestionOpensOverTheMainViewAndEachAnswerGivesItsTree) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  struct Answer {
    const char* file;  // the file the question names; nullptr: cancel
    int choice;
    bool same_for_rest;
  };
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    std::map<std::string, std::string> tree;  // dest's files after the run
    uint8_t state;
  };
  const std::vector<Case> cases = {
      {"replace all", {{"b.txt", 0, true}}, {{"a.txt", "new a\n"}, {"b.txt", "new b\n"}}, STATE_FINISHED},
      {"skip one, replace one",
       {{"b.txt", 1, false}, {"a.txt", 0, false}},
       {{"a.txt", "new a\n"}, {"b.txt", "old b\n"}},
       STATE_FINISHED},
      {"skip all", {{"b.txt", 1, true}}, {{"a.txt", "old a\n"}, {"b.txt", "old b\n"}}, STATE_FINISHED},
      {"keep both for all",
       {{"b.txt", 2, true}},
       {{"a.txt", "old a\n"}, {"a (2).txt", "new a\n"}, {"b.txt", "old b\n"}, {"b (2).txt", "new b\n"}},
       STATE_FINISHED},
      {"cancel", {{nullptr, 0, false}}, {{"a.txt", "old a\n"}, {"b.txt", "old b\n"}}, STATE_FAILED},
  };
  for (const Case& c : cases) {
    settings::Settings kept;
    kept.keep_archive = true;
    Harness h(kept);
    EXPECT_FALSE(h.ui.remove_archive()) << c.what;
    sh(h.dir.path(),
       "mkdir -p two && echo 'new a' > two/a.txt && echo 'new b' > two/b.txt && "
       "(cd two && zip -q ../two.zip a.txt b.txt) && echo 'old a' > two/a.txt && echo 'old b' > two/b.txt");
    h.main->open_archive(h.dir / "two.zip");
    ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
    // The default destination is the folder that already holds the old files, so both entries
    // collide without a folder being chosen.
    ASSERT_EQ(h.text("destination_path"), (h.dir / "two").string());
    Q_EMIT h.ui.extract();
    for (const Answer& a : c.answers) {
      // Also ends when the run does, so a question that never comes fails on the next line instead
      // of waiting for the timeout.
      ASSERT_TRUE(settle([&] { return h.ui.replace_prompt_open() || run_ended(*h.main); })) << c.what;
      ASSERT_TRUE(h.ui.replace_prompt_open()) << c.what;
      if (a.file) {
        EXPECT_NE(h.text("replace_existing_text").find(a.file), std::string::npos) << c.what;
        Q_EMIT h.ui.replace_answered(a.choice, a.same_for_rest);
      } else {
        Q_EMIT h.ui.replace_cancelled();
      }
      EXPECT_FALSE(h.ui.replace_prompt_open()) << c.what;
    }
    ASSERT_TRUE(settle([&] { return run_ended(*h.main); })) << c.what;
    EXPECT_EQ(run_state(*h.main), c.state) << c.what;
    std::map<std::string, std::string> tree;
    // Reads the whole folder, so a leftover working file would break the comparison just as a
    // wrong content would.
    for (const auto& f : fs::directory_iterator(h.dir / "two"))
      tree[f.path().filename().string()] = testing_support::read_file(f.path());
    EXPECT_EQ(tree, c.tree) << c.what;
    EXPECT_TRUE(fs::exists(h.dir / "two.zip")) << c.what;
    // A failed run stays on its page: File ▸ Open… waits for Back.
    EXPECT_EQ(h.ui.idle(), c.state == STATE_FINISHED) << c.what;
  }
}

TEST(MainApp, TheFilterIsTheWindowsFilterTextAndNamesReadAgainKeepIt) {
  if (!testing_support::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  Harness h;
  ASSERT_TRUE(testing_support::make_cp866_zip(h.dir / "ru.zip", {"Привет.txt", "Ба"}));
  h.main->open_archive(h.dir / "ru.zip");
  ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
  Q_EMIT h.ui.filter_changed("zzz");
  EXPECT_EQ(h.text("filter_text"), "zzz");
  EXPECT_TRUE(h.rows().empty());
  Q_EMIT h.ui.change_encoding(0);  // cp437
  // The filter leaves the rows empty before and after the change, so they can't show when it is
  // done. The new index together with a row model in place does.
  ASSERT_TRUE(
      settle([&] { return h.ui.encoding_index() == 0 && h.ui.property("entry_rows").value<QAbstractItemModel*>(); }));
  ASSERT_TRUE(settle([&] { return h.ui.plan_display().known; }));
  EXPECT_EQ(h.text("filter_text"), "zzz");
  EXPECT_TRUE(h.rows().empty());
  EXPECT_TRUE(h.ui.filter_active());
  // Another archive starts unfiltered.
  sh(h.dir.path(), "echo a > a.txt && zip -q a.zip a.txt");
  h.main->open_archive(h.dir / "a.zip");
  ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
  // The filter belongs to the archive shown: reading names again keeps it, while opening another
  // one clears it.
  EXPECT_EQ(h.text("filter_text"), "");
  EXPECT_EQ(h.rows(), std::vector<std::string>{"a.txt"});
}

// The end of a run in the main window: the folder opened once when the
// setting asks for it, the desktop asked for attention, and the support line
// offered only while the General page's switch is on.
TEST(MainApp, TheEndOfARunOpensTheFolderAsksForAttentionAndReadsTheSupportSwitch) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir state;
  testing_support::ScopedEnv env;
  // The note of when the support line was last shown is kept under this folder, so an empty one
  // makes the test independent of earlier runs.
  env.set("XDG_STATE_HOME", state.path().string());
  settings::Settings chosen;
  chosen.after_extracting = settings::AfterExtracting::open_folder;
  Harness h(chosen);
  int attention = 0;
  // Replaces the call to the desktop with a counter, so asking twice for one run would be noticed.
  h.main->request_attention = [&] { ++attention; };
  sh(h.dir.path(), "echo a > a.txt && zip -q a.zip a.txt && rm a.txt");
  h.main->open_archive(h.dir / "a.zip");
  ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
  Q_EMIT h.ui.extract();
  ASSERT_TRUE(settle([&] { return run_ended(*h.main); }));
  ASSERT_EQ(run_state(*h.main), STATE_FINISHED);
  // Opened once by the setting, with no signal from the test. The list grows to two when the
  // folder is asked for by hand below.
  EXPECT_EQ(h.dialogs.launched, std::vector<fs::path>{h.dir / "a"});
  EXPECT_EQ(attention, 1);
  Q_EMIT h.ui.open_result_folder();
  EXPECT_EQ(h.dialogs.launched.size(), 2u);
  EXPECT_EQ(h.text("message_text"), "");
  // With no file manager nor browser, "Open folder" and "Check for updates" say so.
  h.dialogs.refuse_opening = true;
  Q_EMIT h.ui.open_result_folder();
  EXPECT_EQ(h.text("message_text"), "Could not open the folder: no file manager answered.");
  Q_EMIT h.ui.check_for_updates();
  EXPECT_EQ(h.text("message_text"), "Could not open the web page: no web browser answered.");
  EXPECT_TRUE(h.ui.message_alert());

  Runner& runner = h.main->runner();
  // The hook is called directly with amounts on both sides of the limit, so no run that saves that
  // much is needed. The limit itself counts as enough.
  ASSERT_TRUE(runner.on_finished);
  EXPECT_FALSE(runner.on_finished(SUPPORT_MIN_SAVED - 1));
  EXPECT_TRUE(runner.on_finished(SUPPORT_MIN_SAVED));
  // Offering the line leaves this file behind, and while it is fresh the next offer is held back.
  EXPECT_TRUE(fs::exists(state / "kestrune" / "support-shown"));
  EXPECT_FALSE(runner.on_finished(SUPPORT_MIN_SAVED));  // once in 30 days
  // With the note gone, the waiting time no longer stands in the way, so the refusal below can be
  // put down to the switch.
  fs::remove(state / "kestrune" / "support-shown");
  Q_EMIT h.ui.open_settings();
  SettingsWindow* w = h.main->windows().settings_ui();
  ASSERT_TRUE(w);
  // The window's property is set first and the signal sent after it, as a click would do; the
  // controller's settings must then follow.
  w->set_support_line(false);
  Q_EMIT w->support_line_toggled();
  EXPECT_FALSE(h.main->settings().support_line);
  EXPECT_FALSE(runner.on_finished(SUPPORT_MIN_SAVED));
  // A line that is not offered must not leave the note either, or turning the switch on again
  // would start with a waiting time.
  EXPECT_FALSE(fs::exists(state / "kestrune" / "support-shown"));
}

}  // namespace
