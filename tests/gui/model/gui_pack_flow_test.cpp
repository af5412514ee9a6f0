// The main window's pack flow under a QCoreApplication, without a window:
// real folders packed by the workers, their results taken on the event loop,
// checked from outside with unzip and a SHA-256 manifest of the folder.

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "gui/model/pack_flow.hpp"
#include "gui/model/texts.hpp"
#include "support/gui_pack_fixtures.hpp"
#include "support/streams.hpp"
#include "support/support.hpp"

using namespace kestrune::gui;
using namespace testing_support;

namespace {

// Checks how a pack flow moves from step to step, both with real workers on temporary folders and
// with its fields set by hand. The folder tests hold a PackFlow in a Rig: a call starts work and
// sets a busy step, the worker's answer comes back through a callback on the event loop, and the
// callback hands it to the flow, which settles the next step. Their order is therefore a reading,
// a wait for Ready, then a pack or put-back and another wait. The tests without a folder replace
// the launcher where a reading would start, so they need no worker and no loop. Shell commands run
// through a helper that fails the test with the command's output.
void sh(const std::string& command) {
  Ran r = run(command);
  ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
}

// One pack flow driven as the controller drives it: readings and results
// taken on the event loop, the state after each recorded.
struct Rig {
  PackFlow flow;
  std::vector<PackStep> steps;
  // Empty until a first result has been taken; afterwards it holds what the latest one asked of
  // the controller.
  std::optional<pack_flow::AfterResult> after;
  std::vector<std::string> messages;
  int results = 0;

  // With a reserve of 0 only the pack's own need has to fit on the test disk. Tests about the
  // reserve set another value afterwards.
  explicit Rig(const fs::path& folder) {
    flow.folder = folder;
    flow.reserve = 0;
  }

  // The callback captures this, so the Rig has to outlive each reading it starts. A reading that
  // take_reading refuses as outdated adds no step to the record.
  pack_flow::DeliverReading reader() {
    return [this](PackReading r, uint64_t g) {
      if (pack_flow::take_reading(flow, std::move(r), g)) steps.push_back(flow.step);
    };
  }
  // The step recorded here is Reading: the answer arrives only when the loop runs, and reader()
  // then records Ready.
  void read() {
    pack_flow::read_state(flow, reader());
    steps.push_back(flow.step);
  }
  // The step is recorded only when the result asks for a refresh, and before any new reading,
  // because read() overwrites it with Reading. A result that asks only for a new reading thus
  // leaves no step of its own in the record.
  pack_flow::DeliverResult taker() {
    return [this](PackResult r) {
      after = pack_flow::take_result(flow, std::move(r));
      ++results;
      if (after->error_message) messages.push_back(*after->error_message);
      if (after->refresh) steps.push_back(flow.step);
      if (after->read_again) read();
    };
  }
  // Records a step only if the pack really started, so a refused start leaves the record as it
  // was.
  bool start(PackMode mode) {
    const bool started = pack_flow::start_pack(flow, mode, false, taker());
    if (started) steps.push_back(flow.step);
    return started;
  }
  bool put_back() {
    const bool started = pack_flow::put_files_back(flow, false, taker());
    if (started) steps.push_back(flow.step);
    return started;
  }
  // Runs the loop until `done` holds (two minutes at most).
  template <class F>
  void wait(F done) {
    // The condition is polled between rounds of events because some of what it looks at, such as a
    // removed file or a worker's counter, posts no event to this loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    // A failed assertion returns only from wait(), so the test goes on after a timeout and its
    // later checks may fail too.
    ASSERT_TRUE(done()) << "the worker did not report";
  }
  void wait_ready() {
    wait([this] { return flow.step == PackStep::Ready; });
  }
  // Results are counted over the whole life of the Rig, so a put-back that follows a pack waits
  // for n = 2. The busy check also keeps the wait going while a later job runs.
  void wait_result(int n = 1) {
    wait([this, n] { return results >= n && !pack_busy(flow.step); });
  }
};

using S = PackStep;

// The member dir has to stay above d, whose initializer uses it. The folder d is only named here;
// each test creates it. Pointing XDG_STATE_HOME into the temporary folder keeps state files out of
// the user's own state directory.
class PackFlowTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path d = dir / "d";
  void SetUp() override { ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1); }
};

TEST_F(PackFlowTest, KeepModePacksAndLeavesTheFolderAsItWas) {
  NEED_TOOLS("unzip", "sha256sum");
  make_folder(d);
  const std::string before = manifest(d);
  // An archive chosen for an earlier folder is forgotten.
  Rig rig(dir / "earlier");
  // Opening d has to drop this choice; otherwise the archive checked below would be earlier.zip
  // instead of d.zip.
  rig.flow.output = dir / "earlier.zip";
  pack_flow::open_folder(rig.flow, d, rig.reader());
  // open_folder starts its reading without going through read(), so the Reading step is recorded
  // by hand.
  rig.steps.push_back(rig.flow.step);
  rig.wait_ready();
  ASSERT_TRUE(rig.flow.info) << rig.flow.error;
  EXPECT_EQ(rig.flow.info->archive, dir / "d.zip");
  EXPECT_EQ(pack_flow::pack_button(rig.flow, false), pack_flow::PackButton::StartKeeping);
  ASSERT_TRUE(rig.start(PackMode::Keep));
  rig.wait_result();
  // Compares the whole record, so a step that is skipped, repeated or out of order fails as well
  // as a wrong last one.
  EXPECT_EQ(rig.steps, (std::vector<S>{S::Reading, S::Ready, S::Packing, S::Packed})) << rig.flow.error;
  sh("unzip -tq " + sh_quote((dir / "d.zip").string()));
  EXPECT_EQ(manifest(d), before);
  EXPECT_EQ(zip_names(dir / "d.zip"), file_names(d));
  const PackDisplay shown = *pack_flow::display(rig.flow);
  EXPECT_EQ(shown.state, 6);
  EXPECT_EQ(shown.files_left_count, 0);
  EXPECT_FLOAT_EQ(shown.progress, 1.0f);
}

TEST_F(PackFlowTest, RemovalStartsOnlyOnTheExactNameAndEmptiesTheFolder) {
  NEED_TOOLS("unzip");
  make_folder(d);
  // Taken before the pack, because afterwards the folder has no files left to compare the archive
  // with.
  const std::string files = file_names(d);
  Rig rig(d);
  rig.read();
  rig.wait_ready();
  ASSERT_TRUE(rig.flow.info && rig.flow.info->removal_possible) << rig.flow.error;
  // A folder that can be emptied is not one whose pack was interrupted.
  EXPECT_FALSE(pack_flow::display(rig.flow)->pack_interrupted);
  EXPECT_EQ(pack_flow::pack_button(rig.flow, true), pack_flow::PackButton::AskConfirmation);
  // The name has to match to the letter: other case, a space on either side, nothing at all and a
  // trailing slash are all refused.
  for (const char* typed : {"D", "d ", " d", "", "d/"})
    EXPECT_FALSE(pack_flow::confirms_name(rig.flow, typed)) << typed;
  ASSERT_TRUE(pack_flow::confirms_name(rig.flow, "d"));
  ASSERT_TRUE(rig.start(PackMode::Remove));
  rig.wait_result();
  EXPECT_EQ(rig.flow.step, S::Packed) << rig.flow.error;
  EXPECT_EQ(rig.flow.files_left, 0u);
  EXPECT_EQ(zip_names(dir / "d.zip"), files);
  // Either outcome is accepted: the emptied folder may stay or be gone, as long as no file is left
  // in it.
  EXPECT_TRUE(!fs::exists(d) || file_names(d).empty());
  // The journal beside the archive lasts only as long as the pack is unfinished.
  EXPECT_FALSE(fs::exists(dir / "d.zip.kestrune-pack"));
}

TEST_F(PackFlowTest, APausedRemovalIsShownAsInterruptedAndPutBackWhole) {
  NEED_TOOLS("sha256sum");
  // Small batches make the first commit come early, with files still to pack, so the pause finds
  // the removal half done.
  ScopedThresholds lowered(one_file_batches());
  make_folder(d, 6, 600'000);
  const std::string before = manifest(d);
  Rig rig(d);
  rig.read();
  rig.wait_ready();
  ASSERT_TRUE(rig.flow.info) << rig.flow.error;
  EXPECT_FALSE(rig.flow.info->interrupted_pack);

  // Pause once the first batch is committed and its file removed.
  GoneWatch first_batch(d / "f0");
  ASSERT_TRUE(rig.start(PackMode::Remove));
  // A result also ends this wait, so a pack that fails early shows at once instead of after the
  // full two minutes.
  rig.wait([&] { return first_batch.gone() || rig.results > 0; });
  pack_flow::pause(rig.flow);
  first_batch.join();
  // Nothing runs the event loop between pause() and this check, so the worker's result cannot have
  // been taken yet and the step is still Pausing.
  EXPECT_EQ(rig.flow.step, S::Pausing);
  rig.wait_result();
  ASSERT_EQ(rig.flow.step, S::Paused) << rig.flow.error;
  EXPECT_TRUE(fs::exists(dir / "d.zip.kestrune-pack"));
  EXPECT_TRUE(pack_flow::display(rig.flow)->journal_exists);
  EXPECT_FALSE(pack_flow::display(rig.flow)->nothing_packed);
  // Shows that files really left the folder; without it the put-back check further down could pass
  // with nothing to put back.
  EXPECT_NE(manifest(d), before);
  // The figures count whole committed files only (f0 has 600,000 bytes, f1 one more).
  const uint64_t shown = rig.flow.shared->done.load();
  // The sums follow from files that each grow by one byte: 600,000 + 600,001 = 1,200,001, and
  // 600,002 more makes 1,800,003. Up to three files may be committed before the pause takes hold,
  // and a value in between would mean a part-written batch was counted.
  EXPECT_TRUE(shown == 600'000 || shown == 1'200'001 || shown == 1'800'003) << shown;

  // back() only names the action. The caller has to start the new reading itself, as the next line
  // does.
  ASSERT_EQ(pack_flow::back(rig.flow), pack_flow::BackAction::ReadAgain);
  rig.read();
  rig.wait_ready();
  ASSERT_TRUE(rig.flow.info) << rig.flow.error;
  EXPECT_TRUE(pack_flow::display(rig.flow)->pack_interrupted);
  EXPECT_FALSE(pack_flow::display(rig.flow)->nothing_packed);
  // The header read now tells only the files still in the folder.
  EXPECT_LT(rig.flow.info->file_count, 6u);

  ASSERT_TRUE(rig.put_back());
  EXPECT_EQ(rig.flow.step, S::PuttingBack);
  // The pause was the first result, so the put-back's is the second.
  rig.wait_result(2);
  EXPECT_EQ(rig.flow.step, S::PutBack) << rig.flow.error;
  EXPECT_EQ(manifest(d), before);
  EXPECT_FALSE(fs::exists(dir / "d.zip"));
  EXPECT_FALSE(fs::exists(dir / "d.zip.kestrune-pack"));
  EXPECT_EQ(rig.flow.shared->total.load(), 0u);
  // Every file back, the header tells them as a new look at the folder does.
  Rig fresh(d);
  fresh.read();
  fresh.wait_ready();
  ASSERT_TRUE(fresh.flow.info) << fresh.flow.error;
  EXPECT_EQ(rig.flow.info->file_count, 6u);
  EXPECT_EQ(pack_flow::display(rig.flow)->size_line, pack_flow::display(fresh.flow)->size_line);
  EXPECT_FALSE(pack_flow::display(rig.flow)->pack_interrupted);
}

// A pause in the first batch drops it: the view says nothing was removed and
// counts nothing as packed, then and once the state is read again.
TEST_F(PackFlowTest, APauseInTheFirstBatchShowsNothingPackedOrRemoved) {
  NEED_TOOLS("sha256sum");
  // The batch thresholds are left alone here, unlike in the test before, so the first bytes
  // written are far from the end of a batch.
  make_folder(d, 6, 600'000);
  const std::string before = manifest(d);
  Rig rig(d);
  rig.read();
  rig.wait_ready();
  ASSERT_TRUE(rig.flow.info) << rig.flow.error;
  ASSERT_TRUE(rig.start(PackMode::Remove));
  // Waits until bytes have been written, so that the pause drops a batch already begun and not a
  // pack that has done nothing.
  rig.wait([&] { return rig.flow.shared->done.load() > 0 || rig.results > 0; });
  pack_flow::pause(rig.flow);
  rig.wait_result();
  ASSERT_EQ(rig.flow.step, S::Paused) << rig.flow.error;
  const PackDisplay paused = *pack_flow::display(rig.flow);
  EXPECT_TRUE(paused.nothing_packed);
  // The written bytes had moved the count above zero, so a bar at 0 shows that the dropped batch
  // was taken out of it.
  EXPECT_EQ(paused.progress, 0.0f) << paused.progress_text;
  EXPECT_EQ(manifest(d), before);

  ASSERT_EQ(pack_flow::back(rig.flow), pack_flow::BackAction::ReadAgain);
  rig.read();
  rig.wait_ready();
  ASSERT_TRUE(rig.flow.info) << rig.flow.error;
  const PackDisplay again = *pack_flow::display(rig.flow);
  EXPECT_TRUE(again.pack_interrupted);
  EXPECT_TRUE(again.nothing_packed);
}

TEST_F(PackFlowTest, QuitPausesARemovalAndItsJournalIsNoInterruptedPackOfAnotherFolder) {
  const fs::path other = dir / "other";
  make_folder(other, 2);
  make_folder(d, 2);
  // other's removal pack into d.zip, stopped before its first batch.
  Rig first(other);
  // This is the name d's own pack would take by default, so other's journal ends up exactly where
  // a reading of d looks for one.
  first.flow.output = dir / "d.zip";
  first.read();
  first.wait_ready();
  ASSERT_TRUE(first.flow.info) << first.flow.error;
  // The held launcher keeps the worker back until go(), so the quit below is certain to come
  // before the first batch, however fast the machine is.
  Held held;
  first.flow.launch = held.launch();
  // With no pack running there is nothing to wait for, and the answer is false.
  EXPECT_FALSE(pack_flow::quit_during_pack(first.flow));
  ASSERT_TRUE(first.start(PackMode::Remove));
  // Quit while it runs: it pauses and the loop is to end, its journal kept.
  ASSERT_TRUE(pack_flow::quit_during_pack(first.flow));
  held.go();
  first.wait_result();
  ASSERT_EQ(first.flow.step, S::Paused) << first.flow.error;
  // The quit is remembered through the pause and comes back with the result, which tells the
  // controller that the loop can now end.
  EXPECT_TRUE(first.after->quit);
  ASSERT_TRUE(fs::exists(dir / "d.zip.kestrune-pack"));

  // The record's flag follows the check's outcome for that very folder,
  // whether or not its reading succeeds.
  const struct Case {
    fs::path folder;
    std::optional<fs::path> output;
    bool interrupted;
  } cases[] = {{other, dir / "d.zip", true}, {d, std::nullopt, false}};
  for (const Case& c : cases) {
    Rig rig(c.folder);
    rig.flow.output = c.output;
    rig.read();
    rig.wait_ready();
    EXPECT_EQ(pack_flow::display(rig.flow)->pack_interrupted, c.interrupted) << c.folder << " " << rig.flow.error;
    // A failed reading leaves info empty, and the journal flag is then not judged. If the reading
    // succeeds, the journal has to be reported for d as well, though it belongs to other's pack.
    EXPECT_TRUE(pack_flow::display(rig.flow)->journal_exists || !rig.flow.info) << c.folder;
  }
}

TEST_F(PackFlowTest, ContinuingWithNothingToContinueReadsTheStateAgainSilently) {
  make_folder(d, 2);
  Rig rig(d);
  rig.read();
  rig.wait_ready();
  ASSERT_TRUE(rig.start(PackMode::Continue));
  // The step alone would not do: Ready has to be the one reached after the result was taken and
  // the state read again.
  rig.wait([&] { return rig.results == 1 && rig.flow.step == S::Ready; });
  // Reading follows Packing directly, so the result asked for no refresh and the view never showed
  // an outcome for this pack.
  EXPECT_EQ(rig.steps, (std::vector<S>{S::Reading, S::Ready, S::Packing, S::Reading, S::Ready}));
  EXPECT_TRUE(rig.messages.empty());
  EXPECT_FALSE(fs::exists(dir / "d.zip"));
  EXPECT_FALSE(fs::exists(dir / "d.zip.kestrune-pack"));
}

TEST_F(PackFlowTest, AFolderReplacedAfterItsPlanIsNotPacked) {
  for (const PackMode mode : {PackMode::Keep, PackMode::Remove}) {
    make_folder(d, 2);
    Rig rig(d);
    rig.read();
    rig.wait_ready();
    ASSERT_TRUE(rig.flow.info) << rig.flow.error;
    // The path stays the same but now leads to a new, empty folder, so comparing paths alone would
    // not notice the change.
    sh("cd " + sh_quote(dir.path().string()) + " && mv d d0 && mkdir d");
    // The start is still accepted; the change comes out only with the result.
    ASSERT_TRUE(rig.start(mode));
    rig.wait([&] { return rig.results == 1 && rig.flow.step == S::Ready; });
    EXPECT_EQ(rig.messages, std::vector<std::string>{"The folder changed after its plan was shown, so nothing was "
                                                     "packed. Look at the plan again before packing."});
    EXPECT_EQ(rig.steps.back(), S::Ready);
    EXPECT_TRUE(fs::is_empty(d));
    // The prefix covers the archive, its journal and any other file named after it.
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with("d.zip")) << e.path();
    // Both folders are cleared so that the second mode starts from the same state and mv finds d0
    // free.
    fs::remove_all(d);
    fs::remove_all(dir / "d0");
  }
}

// The reserve grew after the plan was shown: nothing is written and the
// state read for the new reserve is shown, with no error sentence.
TEST_F(PackFlowTest, TooLittleRoomAtTheStartShowsTheStateReadAgain) {
  for (const PackMode mode : {PackMode::Keep, PackMode::Remove}) {
    make_folder(d, 2);
    const std::string before = manifest(d);
    Rig rig(d);
    rig.read();
    rig.wait_ready();
    ASSERT_TRUE(rig.flow.info) << rig.flow.error;
    // Set directly on the flow instead of through reserve_changed, which would read the state
    // again and replace the plan on show. At 2^62 bytes, about 4.6 × 10^18, no ordinary disk has
    // room for it.
    rig.flow.reserve = uint64_t{1} << 62;
    ASSERT_TRUE(rig.start(mode));
    rig.wait_result();
    EXPECT_EQ(rig.flow.step, S::Failed) << static_cast<int>(mode);
    EXPECT_EQ(rig.flow.error, "");
    ASSERT_TRUE(rig.flow.info);
    // The info now carries the new reserve, so it comes from a reading made after the start and
    // not from the plan shown before.
    EXPECT_EQ(rig.flow.info->reserve, uint64_t{1} << 62);
    EXPECT_EQ(pack_flow::display(rig.flow)->failure_text, "");
    EXPECT_EQ(manifest(d), before);
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with("d.zip")) << e.path();
    fs::remove_all(d);
  }
}

// The default archive's name is a file of the user's own: the view says so
// in its own words and keeps "Save as"; another name is then planned, and
// the user's file stays as it was.
TEST_F(PackFlowTest, ATakenNameIsSaidAndAnotherNameCanBeChosen) {
  make_folder(d, 2);
  const fs::path taken = dir / "d.zip";
  // printf adds no newline, so the file holds exactly the four letters compared at the end.
  sh("printf mine > '" + taken.string() + "'");
  Rig rig(d);
  rig.read();
  rig.wait_ready();
  // A taken name is no failed reading: the info is there, with its own flag, and the flow's error
  // is not what tells the user.
  ASSERT_TRUE(rig.flow.info) << rig.flow.error;
  EXPECT_TRUE(rig.flow.info->name_taken);
  EXPECT_EQ(rig.flow.info->archive, taken);
  const PackDisplay shown = *pack_flow::display(rig.flow);
  EXPECT_TRUE(shown.name_taken);
  EXPECT_EQ(shown.plan_error, texts::pack_name_taken(taken.string()));
  EXPECT_EQ(shown.plan_error,
            taken.string() + " already exists, and a pack never replaces a file. Choose another name for the archive.");
  EXPECT_EQ(shown.size_line, "");
  EXPECT_EQ(pack_flow::pack_button(rig.flow, false), pack_flow::PackButton::Nothing);
  // The answer has no extension, so other.zip is planned. choose_output starts the reading itself,
  // so only the wait is left to do.
  ASSERT_TRUE(pack_flow::choose_output(rig.flow, dir / "other", rig.reader()));
  rig.wait_ready();
  ASSERT_TRUE(rig.flow.info) << rig.flow.error;
  EXPECT_FALSE(rig.flow.info->name_taken);
  EXPECT_EQ(rig.flow.info->archive, dir / "other.zip");
  EXPECT_EQ(pack_flow::display(rig.flow)->plan_error, "");
  EXPECT_EQ(pack_flow::pack_button(rig.flow, false), pack_flow::PackButton::StartKeeping);
  EXPECT_EQ(read_file(taken), "mine");
}

TEST_F(PackFlowTest, PuttingBackAPackThatIsNotThereSaysSoAndReadsTheStateAgain) {
  make_folder(d, 2);
  const std::string before = manifest(d);
  Rig rig(d);
  rig.read();
  rig.wait_ready();
  ASSERT_TRUE(rig.flow.info) << rig.flow.error;
  ASSERT_TRUE(rig.put_back());
  rig.wait([&] { return rig.results == 1 && rig.flow.step == S::Ready; });
  EXPECT_EQ(rig.messages, std::vector<std::string>{"That pack is no longer there, so nothing was put back."});
  EXPECT_EQ(manifest(d), before);
}

TEST_F(PackFlowTest, BackLeavesOrReadsAgainByState) {
  using A = pack_flow::BackAction;
  // The folder has to exist on disk, because after a failure back() depends on it: with the folder
  // there it reads again, with the folder gone it leaves.
  fs::create_directories(d);
  const struct {
    PackStep step;
    bool folder_there;
    A action;
  } cases[] = {
      {S::Packing, true, A::Nothing},  {S::Pausing, true, A::Nothing},     {S::PuttingBack, true, A::Nothing},
      {S::Paused, true, A::ReadAgain}, {S::Cancelled, true, A::ReadAgain}, {S::Failed, true, A::ReadAgain},
      {S::Failed, false, A::Leave},    {S::Reading, true, A::Leave},       {S::Ready, true, A::Leave},
      {S::Packed, true, A::Leave},     {S::PutBack, true, A::Leave},
  };
  for (const auto& c : cases) {
    PackFlow flow;
    flow.folder = c.folder_there ? d : dir / "gone";
    flow.info = FolderPackState{};
    flow.step = c.step;
    flow.generation = 5;
    EXPECT_EQ(pack_flow::back(flow), c.action) << static_cast<int>(c.step);
    const bool left = c.action == A::Leave;
    EXPECT_EQ(flow.folder.has_value(), !left);
    EXPECT_EQ(flow.info.has_value(), !left);
    // Leaving raises the generation from 5 to 6, so a reading still under way for the folder left
    // behind is dropped when it arrives.
    EXPECT_EQ(flow.generation, left ? 6u : 5u);
    EXPECT_EQ(flow.step, c.step);
  }
}

// The return value tells whether the step changed, not whether the worker was told to stop: for a
// pack that keeps its files, stop is set while the step stays Packing and the answer is false. A
// second pause, or one during a put-back, sets nothing.
TEST(PackFlow, PauseStopsARunningPackAndPassesThroughPausingOnlyForARemoval) {
  const struct {
    PackStep step;
    bool removes;
    bool stop;
    PackStep after;
  } cases[] = {{S::Packing, true, true, S::Pausing},
               {S::Packing, false, true, S::Packing},
               {S::Pausing, true, false, S::Pausing},
               {S::PuttingBack, true, false, S::PuttingBack},
               {S::Ready, false, false, S::Ready}};
  for (const auto& c : cases) {
    PackFlow flow;
    flow.step = c.step;
    flow.removes_files = c.removes;
    EXPECT_EQ(pack_flow::pause(flow), c.after != c.step);
    EXPECT_EQ(flow.shared->stop.load(), c.stop) << static_cast<int>(c.step);
    EXPECT_EQ(flow.step, c.after);
  }
}

// A removing pack of three batches of two 1,000-byte files, paused after the
// second: its bar, looked at through each batch's writing, reading back,
// removal and commit, never goes back, and the pause shows what was kept.
TEST(PackFlow, ARemovingPacksBarOnlyGrowsThroughItsBatchesToThePause) {
  PackFlow flow;
  flow.folder = "/x/d";
  flow.removes_files = true;
  flow.step = S::Packing;
  PackShared& s = *flow.shared;
  s.total = 6000;
  // done grows as bytes are written, kept only when a batch is committed. settled runs through
  // both halves of the settling: with 2 files, 0 and 1 belong to the reading back and 2 and 3 to
  // the removal, so 2 reads "Removing ... 0 of 2" and 3 reads "1 of 2". It keeps its old value of
  // 3 after a commit, so it may count only while settling is true.
  const struct Moment {
    uint64_t done, kept;
    bool settling;
    uint64_t settled;  // of the batch's 2 × 2 steps
    S step;
    const char* figures;  // "" where no figures are checked
  } run[] = {
      {500, 0, false, 0, S::Packing, "500 B of 6.0 KB"},
      {2000, 0, false, 0, S::Packing, ""},
      {2000, 0, true, 0, S::Packing, "Reading the batch back against its files: 0 of 2"},
      {2000, 0, true, 1, S::Packing, ""},
      {2000, 0, true, 2, S::Packing, "Removing the packed files from the folder: 0 of 2"},
      {2000, 0, true, 3, S::Packing, ""},
      {2000, 2000, false, 3, S::Packing, ""},
      {3000, 2000, false, 3, S::Packing, ""},
      {4000, 2000, true, 1, S::Packing, ""},
      {4000, 2000, true, 3, S::Pausing, "Removing the packed files from the folder: 1 of 2"},
      {4000, 4000, false, 3, S::Pausing, ""},
      {4000, 4000, false, 3, S::Paused, "4.0 KB of 6.0 KB"},
  };
  float shown = 0.0f;
  for (const Moment& m : run) {
    s.done = m.done;
    s.kept = m.kept;
    s.batch = 2;
    s.settled = m.settled;
    s.settling = m.settling;
    flow.step = m.step;
    const PackDisplay d = *pack_flow::display(flow);
    EXPECT_GE(d.progress, shown) << m.done << " " << m.kept << " " << m.settled << ": " << d.progress_text;
    // The bar may stand still but must not look full while a batch is still to come.
    EXPECT_LT(d.progress, 1.0f) << d.progress_text;
    if (*m.figures) {
      EXPECT_EQ(d.progress_text, m.figures);
    }
    shown = d.progress;
  }
  // Two of the three batches were kept, so the pause stands at 4000 of 6000, about 0.67.
  EXPECT_FLOAT_EQ(shown, 4000.0f / 6000.0f);
}

TEST(PackFlow, SaveAsNames) {
  // An ending of .zip in any letter case is kept as typed, and any other answer gets .zip added.
  // In /x/.zip the dot starts the file name, so that is no extension and it becomes .zip.zip; an
  // ending inside a directory name does not count either.
  const struct {
    const char* answer;
    const char* path;
  } cases[] = {{"/x/out", "/x/out.zip"}, {"/x/out.tar", "/x/out.tar.zip"}, {"/x/OUT.ZIP", "/x/OUT.ZIP"},
               {"/x/a.Zip", "/x/a.Zip"}, {"/x/.zip", "/x/.zip.zip"},       {"/x/a.zip.d/b", "/x/a.zip.d/b.zip"}};
  for (const auto& c : cases) EXPECT_EQ(pack_flow::zip_named(c.answer), fs::path(c.path)) << c.answer;

  // An answer counts only while the state is known and no pack runs.
  for (const PackStep step : {S::Reading, S::Ready, S::Packing, S::Pausing, S::PuttingBack, S::Packed}) {
    PackFlow flow;
    flow.folder = "/x/d";
    flow.step = step;
    int reads = 0;
    // Counts the reading without running it, so the step stays Reading and no disk is touched.
    flow.launch = [&](std::function<void()>) { ++reads; };
    const bool taken = pack_flow::choose_output(flow, "/x/out", [](PackReading, uint64_t) {});
    EXPECT_EQ(taken, step == S::Ready) << static_cast<int>(step);
    EXPECT_EQ(flow.output, taken ? std::optional<fs::path>("/x/out.zip") : std::nullopt);
    EXPECT_EQ(reads, taken ? 1 : 0);
    EXPECT_EQ(flow.step, taken ? S::Reading : step);
  }
}

TEST(PackFlow, ThePackButtonNeedsTheNeedAndTheReserveToFit) {
  using B = pack_flow::PackButton;
  // A Need holds either a number of bytes or a sentence saying why that mode is impossible. The
  // reserve of 24 below makes 1000 bytes fit exactly into 1024 and miss by one in 1023. In the
  // last row UINT64_MAX + 24 would wrap round to 23 and seem to fit, so the sum must not be
  // allowed to overflow. The mount point row shows that a small need for keeping does not allow a
  // removal.
  const struct {
    Need keep, removal;
    uint64_t available;
    bool remove;
    PackStep step;
    B button;
  } cases[] = {
      {uint64_t{1000}, std::string(), 1024, false, S::Ready, B::StartKeeping},
      {uint64_t{1000}, std::string(), 1023, false, S::Ready, B::Nothing},
      {std::string(), uint64_t{1000}, 1024, true, S::Ready, B::AskConfirmation},
      {std::string(), uint64_t{1000}, 1023, true, S::Ready, B::Nothing},
      {uint64_t{10}, std::string("The folder is a mount point."), 1024, true, S::Ready, B::Nothing},
      {uint64_t{1000}, std::string(), 1024, false, S::Packed, B::Nothing},
      {uint64_t{UINT64_MAX}, std::string(), UINT64_MAX - 1, false, S::Ready, B::Nothing},
  };
  for (const auto& c : cases) {
    PackFlow flow;
    flow.folder = "/x/d";
    flow.step = c.step;
    FolderPackState info;
    info.keep_need = c.keep;
    info.removal_need = c.removal;
    info.available = c.available;
    info.reserve = 24;
    flow.info = info;
    EXPECT_EQ(pack_flow::pack_button(flow, c.remove), c.button) << c.available << " " << c.remove;
  }
}

TEST(PackFlow, TheRecordShowsEachErrorInItsStateAndCapsTheProgress) {
  PackFlow flow;
  // With the trailing slash the path's own filename() is empty, yet the shown name has to be d.
  flow.folder = "/x/d/";
  flow.step = S::Ready;
  flow.error = "Cannot open the folder /x/d.";
  PackDisplay shown = *pack_flow::display(flow);
  EXPECT_EQ(shown.folder_name, "d");
  EXPECT_EQ(shown.plan_error, flow.error);
  EXPECT_EQ(shown.failure_text, "");

  FolderPackState info;
  info.archive = "/x/d.zip";
  info.keep_need = uint64_t{999};
  info.removal_need = std::string("Kestrune removes no files there.");
  // In KB with one decimal this would round to 1000.0, so the text has to move up to 1.0 MB.
  info.available = 999'950;
  info.file_count = 1234;
  info.total_size = 1000;
  info.interrupted_pack = true;
  flow.info = info;
  flow.step = S::Failed;
  flow.shared->total = 1000;
  // More done than the total: both the figures and the bar are held at the total, 1.0 KB of 1.0 KB
  // and 1.0.
  flow.shared->done = 1500;
  shown = *pack_flow::display(flow);
  EXPECT_EQ(shown.plan_error, "");
  // The same error moves with the step: beside the plan in Ready, as the failure in Failed, and
  // never in both places at once.
  EXPECT_EQ(shown.failure_text, flow.error);
  EXPECT_EQ(shown.archive_name, "d.zip");
  EXPECT_EQ(shown.required_kept_text, "999 B");
  EXPECT_EQ(shown.required_removed_text, "-");
  EXPECT_EQ(shown.available_text, "1.0 MB");
  EXPECT_EQ(shown.size_line, "1.0 KB in 1,234 files");
  EXPECT_EQ(shown.progress_text, "1.0 KB of 1.0 KB");
  EXPECT_FLOAT_EQ(shown.progress, 1.0f);
  EXPECT_TRUE(shown.pack_interrupted);
  EXPECT_FALSE(shown.put_back_interrupted);

  // While a put-back is pending the size line stays empty, though the file count and total are
  // still set.
  flow.info->restore_pending = true;
  shown = *pack_flow::display(flow);
  EXPECT_EQ(shown.size_line, "");
  EXPECT_TRUE(shown.put_back_interrupted);

  // Without a folder there is no record at all, so callers have to check the result before using
  // it.
  flow.folder.reset();
  EXPECT_FALSE(pack_flow::display(flow));
}

// "Reserved space" lowered in the settings reaches a shown plan: the state
// is read again with it before a pack, never under a pack or its result.
TEST(PackFlow, ANewReserveReadsTheStateAgainOnlyBeforeAPack) {
  const struct {
    PackStep step;
    bool folder;
    uint64_t reserve;
    bool reads;
  } cases[] = {
      {S::Ready, true, 0, true},        {S::Reading, true, 0, true},   {S::Ready, true, 7, false},
      {S::Ready, false, 0, false},      {S::Packing, true, 0, false},  {S::Pausing, true, 0, false},
      {S::Paused, true, 0, false},      {S::Cancelled, true, 0, false}, {S::Packed, true, 0, false},
      {S::Failed, true, 0, false},      {S::PuttingBack, true, 0, false}, {S::PutBack, true, 0, false},
  };
  for (const auto& c : cases) {
    PackFlow flow;
    if (c.folder) flow.folder = "/x/d";
    flow.step = c.step;
    flow.reserve = 7;
    flow.info = FolderPackState{};
    // Drops the job, so a reading that starts shows only in the step, the generation and the
    // cleared info.
    flow.launch = [](std::function<void()>) {};
    const uint64_t generation = flow.generation;
    EXPECT_EQ(pack_flow::reserve_changed(flow, c.reserve, [](PackReading, uint64_t) {}), c.reads)
        << static_cast<int>(c.step);
    // The new reserve is stored even where no reading starts, so a later reading or pack uses it.
    EXPECT_EQ(flow.reserve, c.reserve);
    EXPECT_EQ(flow.generation, c.reads ? generation + 1 : generation) << static_cast<int>(c.step);
    EXPECT_EQ(flow.step, c.reads ? S::Reading : c.step);
    EXPECT_EQ(flow.info.has_value(), !c.reads);
  }
}

// The state read again carries the new reserve: a plan refused for the
// reserve alone fits once it is lowered.
TEST_F(PackFlowTest, ALoweredReserveLetsThePlanFit) {
  make_folder(d, 2);
  Rig rig(d);
  rig.flow.reserve = uint64_t{1} << 62;
  rig.read();
  rig.wait_ready();
  ASSERT_TRUE(rig.flow.info) << rig.flow.error;
  EXPECT_EQ(pack_flow::pack_button(rig.flow, true), pack_flow::PackButton::Nothing);
  // Unlike a reserve set on the flow by hand, this call starts the reading itself, and the old
  // plan is gone until the answer arrives.
  EXPECT_TRUE(pack_flow::reserve_changed(rig.flow, 0, rig.reader()));
  rig.wait_ready();
  ASSERT_TRUE(rig.flow.info) << rig.flow.error;
  EXPECT_EQ(rig.flow.info->reserve, 0u);
  EXPECT_EQ(pack_flow::pack_button(rig.flow, true), pack_flow::PackButton::AskConfirmation);
  EXPECT_EQ(pack_flow::display(rig.flow)->reserved_text, "0 B");
}

TEST(PackFlow, AReadingOfAnEarlierGenerationIsDropped) {
  PackFlow flow;
  flow.folder = "/x/d";
  // No job ever runs, so the answers below are handed in by hand, in an order of the test's
  // choosing.
  flow.launch = [](std::function<void()>) {};
  pack_flow::read_state(flow, [](PackReading, uint64_t) {});
  const uint64_t first = flow.generation;
  pack_flow::read_state(flow, [](PackReading, uint64_t) {});
  // The second read_state raised the generation, so the first answer is refused and the flow goes
  // on waiting in Reading.
  EXPECT_FALSE(pack_flow::take_reading(flow, FolderPackState{}, first));
  EXPECT_EQ(flow.step, S::Reading);
  // An error is an answer too: it ends the reading in Ready, with the sentence kept in error.
  EXPECT_TRUE(pack_flow::take_reading(flow, std::string("Gone."), flow.generation));
  EXPECT_EQ(flow.step, S::Ready);
  EXPECT_EQ(flow.error, "Gone.");
  EXPECT_EQ(pack_flow::back(flow), pack_flow::BackAction::Leave);
  // back() raised the generation when it left, so even the one accepted just above is now out of
  // date.
  EXPECT_FALSE(pack_flow::take_reading(flow, FolderPackState{}, flow.generation - 1));
}

}  // namespace

// The tests need their own main because the event loop requires an application object. It is
// created before the tests run and outlives them, and it keeps references to argc and argv, which
// therefore have to stay valid throughout.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
