// The main window's pack handlers on a MainWindow object under
// QCoreApplication, its dialogs answered by the test: real folders packed,
// paused, put back and refused, each step raised as the pack view raises it
// and checked in the record the view shows and from outside.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>

#include "gui/qt/main_app.hpp"
#include "support/gui_app_harness.hpp"
#include "support/gui_pack_fixtures.hpp"
#include "support/support.hpp"

using namespace kestrune;
using namespace kestrune::gui;
using namespace testing_support;

namespace {

// Drives the pack handlers by raising the window's signals and reads the outcome from the window's
// record, the scripted dialogs and the disk. As the tests use the state numbers, 0 then 1 show
// while a folder's plan is read and ready, 2 while packing, 3 then 4 on a pause, 6 after a
// finished pack, and 8 then 9 while files are put back. Slow steps are waited for with settle, so
// a state must be checked straight after its signal if it may pass quickly.
class MainAppPack : public ::testing::Test {
 protected:
  Harness h;
  fs::path d = h.dir / "d";
  std::vector<int> states;  // each state the record showed, repeats dropped

  void SetUp() override {
    ::setenv("XDG_STATE_HOME", (h.dir / "state").c_str(), 1);
    // With no reserve only the pack's own need has to fit the free space.
    h.main->set_reserve(0);
    QObject::connect(&h.ui, &MainWindow::pack_state_changed, &h.ui, [this] {
      // The signal may come several times in one state, so only neighbouring repeats are dropped.
      // A state that returns later is recorded again, as in 2, 0, 1.
      if (states.empty() || states.back() != state()) states.push_back(state());
    });
  }
  PackRecord record() const { return h.ui.pack_state(); }
  static std::string text(const QString& field) { return field.toStdString(); }
  int state() const { return record().state; }
  // Qt gives an invalid value for an unknown property, which reads as false, so a misspelt name
  // would make an expected false pass.
  bool flag(const char* property) const { return h.ui.property(property).toBool(); }

  // "Pack a folder…" answered with the folder, and its state read.
  void choose(const fs::path& folder) {
    Q_EMIT h.ui.pack_folder();
    // Checked before the question is used. An answered question leaves the list, so one entry
    // means no other dialog is open.
    ASSERT_EQ(h.dialogs.asked.size(), 1u);
    EXPECT_EQ(h.dialogs.asked.front().title, "Select a folder to pack");
    h.dialogs.answer(folder);
    EXPECT_EQ(h.view(), 4);
    ASSERT_TRUE(settle([&] { return state() == 1; }));
    ASSERT_TRUE(h.main->pack_fields().info) << text(record().plan_error);
  }
  // "Remove files…" ticked, the pack button, and the folder's name typed.
  void start_removal() {
    h.ui.set_pack_remove_files(true);
    Q_EMIT h.ui.remove_files_toggled();
    Q_EMIT h.ui.pack();
    // With removal ticked the pack button only opens the prompt; packing starts once the name is
    // confirmed.
    ASSERT_TRUE(flag("pack_confirm_open"));
    Q_EMIT h.ui.confirm_pack_and_remove("d");
    ASSERT_EQ(state(), 2);
  }
  // Looks for the prefix and not just the archive, so a leftover d.zip.kestrune-pack is found as
  // well.
  bool nothing_written() const {
    for (const auto& e : fs::directory_iterator(h.dir.path()))
      if (e.path().filename().string().starts_with("d.zip")) return false;
    return true;
  }
};

TEST_F(MainAppPack, KeepModePacksAndLeavesTheFolderAsItWas) {
  NEED_TOOLS("unzip", "sha256sum");
  make_folder(d);
  const std::string before = manifest(d);
  choose(d);
  EXPECT_EQ(text(record().folder_name), "d");
  Q_EMIT h.ui.pack();
  // Checked before the event loop runs again, so packing must be under way by the time the signal
  // returns.
  EXPECT_TRUE(h.main->pack_timer_active());
  EXPECT_FALSE(flag("idle"));
  ASSERT_TRUE(settle([&] { return state() != 2; }));
  // The whole path is compared, so an extra or skipped state fails even when the end is right.
  EXPECT_EQ(states, (std::vector<int>{0, 1, 2, 6})) << text(record().failure_text);
  EXPECT_FALSE(h.main->pack_timer_active());
  EXPECT_TRUE(flag("idle"));
  // A separate program checks the archive, so a fault shared by the packer and its own reader
  // would still show.
  sh(h.dir.path(), "unzip -tq d.zip");
  EXPECT_EQ(manifest(d), before);
  EXPECT_EQ(zip_names(h.dir / "d.zip"), file_names(d));
  // "Open folder" shows where the archive went.
  Q_EMIT h.ui.open_folder();
  ASSERT_EQ(h.dialogs.launched.size(), 1u);
  EXPECT_TRUE(fs::equivalent(h.dialogs.launched.back(), h.dir.path()));
}

TEST_F(MainAppPack, RemovalStartsOnlyOnTheExactNameAndEmptiesTheFolder) {
  NEED_TOOLS("unzip");
  make_folder(d);
  // Listed before the pack, because afterwards the folder no longer has the files to compare with
  // the archive.
  const std::string files = file_names(d);
  choose(d);
  h.ui.set_pack_remove_files(true);
  Q_EMIT h.ui.remove_files_toggled();
  Q_EMIT h.ui.pack();
  ASSERT_TRUE(flag("pack_confirm_open"));
  // Near misses: another case, a space after, a space before, and nothing. The name is neither
  // trimmed nor matched without regard to case, and a wrong one leaves the prompt open for another
  // try.
  for (const char* typed : {"D", "d ", " d", ""}) {
    Q_EMIT h.ui.confirm_pack_and_remove(typed);
    EXPECT_TRUE(flag("pack_confirm_open")) << '"' << typed << '"';
    EXPECT_EQ(state(), 1) << '"' << typed << '"';
  }
  EXPECT_TRUE(nothing_written());
  Q_EMIT h.ui.cancel_pack_confirm();
  EXPECT_FALSE(flag("pack_confirm_open"));
  Q_EMIT h.ui.confirm_pack_and_remove("d");  // the prompt is closed
  EXPECT_EQ(state(), 1);
  Q_EMIT h.ui.pack();
  Q_EMIT h.ui.confirm_pack_and_remove("d");
  EXPECT_FALSE(flag("pack_confirm_open"));
  ASSERT_TRUE(settle([&] { return state() > 2; }));
  EXPECT_EQ(state(), 6) << text(record().failure_text);
  EXPECT_EQ(zip_names(h.dir / "d.zip"), files);
  // Either result is accepted: the folder itself gone, or still there with no files in it.
  EXPECT_TRUE(!fs::exists(d) || file_names(d).empty());
  EXPECT_EQ(record().files_left_count, 0);
  EXPECT_EQ(text(record().files_left_text), "0 files are still in the folder.");
  // The box shows what the finished pack did.
  EXPECT_TRUE(flag("pack_remove_files"));
}

TEST_F(MainAppPack, APausedRemovalIsReadAgainOnBackAndPutBackWhole) {
  NEED_TOOLS("sha256sum");
  // Kept alive until the test ends, so the small batches also apply while the files are put back.
  // They let the first file go while others are still waiting, which leaves time to pause.
  ScopedThresholds lowered(one_file_batches());
  make_folder(d, 6, 600'000);
  const std::string before = manifest(d);
  choose(d);
  EXPECT_FALSE(record().pack_interrupted);

  // Pause once the first batch is committed and its file removed.
  GoneWatch first_batch(d / "f0");
  start_removal();
  // A fatal assertion in a helper returns only from that helper, so the test has to stop itself.
  if (HasFatalFailure()) return;
  // Also ends when the pack leaves state 2 early, so a failure shows in the checks below and not
  // as a long wait.
  settle([&] { return first_batch.gone() || state() != 2; });
  Q_EMIT h.ui.pack_pause();
  first_batch.join();
  // The pause is only a request at first; the state reaches 4 once the work has really stopped.
  EXPECT_EQ(state(), 3);
  ASSERT_TRUE(settle([&] { return state() != 3; }));
  ASSERT_EQ(state(), 4) << text(record().failure_text);
  EXPECT_TRUE(fs::exists(h.dir / "d.zip.kestrune-pack"));
  EXPECT_TRUE(record().journal_exists);

  // Cleared so that the list below holds only what going back causes.
  states.clear();
  Q_EMIT h.ui.pack_back();
  ASSERT_TRUE(settle([&] { return state() == 1; }));
  EXPECT_EQ(states, (std::vector<int>{0, 1}));
  EXPECT_EQ(h.view(), 4);
  // It was false when the folder was first chosen; the new reading now finds the pack that was
  // left unfinished.
  EXPECT_TRUE(record().pack_interrupted);

  Q_EMIT h.ui.put_files_back();
  EXPECT_EQ(state(), 8);
  // Unlike packing, putting files back does not run the pack timer.
  EXPECT_FALSE(h.main->pack_timer_active());
  ASSERT_TRUE(settle([&] { return state() != 8; }));
  EXPECT_EQ(state(), 9) << text(record().failure_text);
  EXPECT_EQ(manifest(d), before);
  EXPECT_FALSE(fs::exists(h.dir / "d.zip"));
  EXPECT_FALSE(fs::exists(h.dir / "d.zip.kestrune-pack"));
  // The files are back in their folder, which "Open folder" now shows.
  Q_EMIT h.ui.open_folder();
  ASSERT_EQ(h.dialogs.launched.size(), 1u);
  EXPECT_TRUE(fs::equivalent(h.dialogs.launched.back(), d));
}

TEST_F(MainAppPack, SaveAsNamesTheArchiveAndDialogsAnsweredWhileAPackRunsChangeNothing) {
  make_folder(d, 2);
  choose(d);
  const struct {
    const char* answer;
    // The suffix is added unless the name already ends in it, in any case, so out.tar becomes
    // out.tar.zip and OUT.ZIP stays. A name that is nothing but .zip has no extension in the sense
    // of std::filesystem and becomes .zip.zip.
    const char* archive;
  } cases[] = {{"out", "out.zip"}, {"out.tar", "out.tar.zip"}, {"OUT.ZIP", "OUT.ZIP"}, {".zip", ".zip.zip"}};
  for (const auto& c : cases) {
    // Read anew each time, since the dialog proposes the current name: the second round proposes
    // out.zip from the first.
    const std::string shown = text(record().archive_name);
    Q_EMIT h.ui.choose_pack_destination();
    ASSERT_EQ(h.dialogs.asked.size(), 1u);
    const ScriptedDialogs::Asked& asked = h.dialogs.asked.front();
    EXPECT_EQ(asked.title, "Save the archive as");
    EXPECT_EQ(asked.proposed, shown);
    EXPECT_EQ(asked.start, std::optional<fs::path>(h.dir.path()));
    ASSERT_EQ(asked.filters.size(), 1u);
    EXPECT_EQ(asked.filters[0].patterns, std::vector<std::string>{"*.zip"});
    h.dialogs.answer(h.dir / c.answer);
    EXPECT_EQ(state(), 0) << c.answer;
    ASSERT_TRUE(settle([&] { return state() == 1; }));
    EXPECT_EQ(text(record().archive_path), (h.dir / c.archive).string()) << c.answer;
  }

  Held held;
  // Set before the pack starts, so its work waits for go and the state stays 2 while the dialogs
  // are answered.
  h.main->pack_fields().launch = held.launch();
  fs::create_directory(h.dir / "e");
  Q_EMIT h.ui.pack_folder();  // asked before the pack starts
  Q_EMIT h.ui.pack();
  ASSERT_EQ(state(), 2);
  Q_EMIT h.ui.choose_pack_destination();
  ASSERT_EQ(h.dialogs.asked.size(), 2u);
  // The dialogs are answered in the order they were asked: e goes to the folder question from
  // before the pack, late to the destination question raised during it. Neither may change the
  // running pack.
  h.dialogs.answer(h.dir / "e");
  h.dialogs.answer(h.dir / "late");
  EXPECT_EQ(state(), 2);
  EXPECT_EQ(text(record().folder_name), "d");
  EXPECT_EQ(h.main->pack_fields().output, std::optional<fs::path>(h.dir / ".zip.zip"));
  held.go();
  ASSERT_TRUE(settle([&] { return state() != 2; }));
  EXPECT_EQ(state(), 6) << text(record().failure_text);
  EXPECT_TRUE(fs::exists(h.dir / ".zip.zip"));
  EXPECT_FALSE(fs::exists(h.dir / "late.zip"));
}

// The pack button against a state set here: the need and the reserve must fit the free space.
TEST_F(MainAppPack, ThePackButtonStartsOnlyWhenTheNeedAndTheReserveFit) {
  const struct {
    bool remove;
    uint64_t short_by;
    int state;
    bool prompt;
  } cases[] = {{false, 0, 2, false}, {false, 1, 1, false}, {true, 0, 1, true}, {true, 1, 1, false}};
  // A need of 1,000,000 and a reserve of 2,000 take 1,002,000 bytes. Having exactly that much is
  // enough, while 1,001,999 is refused. In removal mode enough space opens the prompt and the
  // state stays 1.
  for (const auto& c : cases) {
    int launched = 0;
    PackFlow& flow = h.main->pack_fields();
    flow = PackFlow{};
    flow.folder = d;
    flow.step = PackStep::Ready;
    // Counts the start but never runs the work, so nothing is packed and the folder need not
    // exist.
    flow.launch = [&launched](std::function<void()>) { ++launched; };
    FolderPackState info;
    info.archive = h.dir / "d.zip";
    (c.remove ? info.removal_need : info.keep_need) = uint64_t{1'000'000};
    info.available = 1'000'000 + 2'000 - c.short_by;
    info.reserve = 2'000;
    flow.info = info;
    // Closed by hand, because the case before may have left the prompt open.
    h.ui.set_pack_confirm_open(false);
    h.ui.set_pack_remove_files(c.remove);
    Q_EMIT h.ui.pack();
    EXPECT_EQ(static_cast<int>(flow.step), c.state) << c.remove << " " << c.short_by;
    EXPECT_EQ(launched, c.state == 2 ? 1 : 0) << c.remove << " " << c.short_by;
    EXPECT_EQ(flag("pack_confirm_open"), c.prompt) << c.remove << " " << c.short_by;
  }
}

TEST_F(MainAppPack, ContinuingWithNothingToContinueReadsTheStateAgainSilently) {
  make_folder(d, 2);
  choose(d);
  states.clear();
  Q_EMIT h.ui.continue_packing();
  // State 1 was already showing before the signal, so the wait also asks for three recorded
  // states.
  ASSERT_TRUE(settle([&] { return states.size() >= 3 && state() == 1; }));
  EXPECT_EQ(states, (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(h.text("message_text"), "");
  EXPECT_TRUE(nothing_written());
}

TEST_F(MainAppPack, AFolderReplacedAfterItsPlanIsNotPackedAndSaysSo) {
  make_folder(d, 2);
  choose(d);
  // The path stays the same but now leads to a different, empty folder, which only a check of the
  // folder itself can notice.
  sh(h.dir.path(), "mv d d0 && mkdir d");
  states.clear();
  Q_EMIT h.ui.pack();
  ASSERT_TRUE(settle([&] { return !h.text("message_text").empty() && state() == 1; }));
  EXPECT_EQ(
      h.text("message_text"),
      "The folder changed after its plan was shown, so nothing was packed. Look at the plan again before packing.");
  EXPECT_TRUE(flag("message_alert"));
  EXPECT_EQ(states, (std::vector<int>{2, 0, 1}));
  EXPECT_TRUE(fs::is_empty(d));
  EXPECT_TRUE(nothing_written());
}

TEST_F(MainAppPack, QuitDuringARemovalPausesItAndEndsTheLoop) {
  make_folder(d, 2);
  choose(d);
  Held held;
  h.main->pack_fields().launch = held.launch();
  start_removal();
  if (HasFatalFailure()) return;
  // Raised while the work is still held, so the request to quit reaches a running removal. Letting
  // it go afterwards gives it the chance to stop at a pause.
  Q_EMIT h.ui.quit();
  held.go();
  // Only a hung test meets the guard.
  QTimer guard;
  guard.setSingleShot(true);
  // Turns a hang into a failure, as exec then returns 99 and not 0.
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(60'000);
  // Leaving the loop has no effect before exec runs, so the application's own exit has to come
  // from something handled inside it.
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(state(), 4) << text(record().failure_text);
  // The file kept beside the folder shows that the removal was paused, not finished or undone.
  EXPECT_TRUE(fs::exists(h.dir / "d.zip.kestrune-pack"));
}

}  // namespace
