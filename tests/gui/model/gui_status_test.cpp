// A job's state driven by scripted worker events and polls, and the status
// lines the window shows for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/archive/archive_errors.hpp"
#include "core/archive/io/storage_errors.hpp"
#include "gui/model/jobs.hpp"
#include "gui/model/progress.hpp"
#include "gui/model/texts.hpp"
#include "gui/model/work.hpp"
#include "support/support.hpp"

using namespace kestrune;
using namespace kestrune::gui;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The polls below are dated by hand as offsets from this value, the clock's epoch, so rates and
// time windows come out the same on every run and no test has to sleep.
const Clock::time_point T0{};

// The language index is set through a free function, so it outlives the test that sets it.
// Resetting it in TearDown also covers a test that leaves early on a failed ASSERT; without it a
// later test expecting English text would depend on the order of the tests.
class Status : public ::testing::Test {
 protected:
  void TearDown() override { texts::set_language_index(texts::ENGLISH); }
};

// Fills the three counters that the bar, the rate and the archive line use. The read counters keep
// their defaults, so a poll built here says nothing about reading the archive;
// ReadingTheArchiveWhileChecking fills those by hand.
CounterValues bytes(uint64_t done, uint64_t total, uint64_t archive = 0) {
  CounterValues c;
  c.bytes_done = done;
  c.bytes_total = total;
  c.archive_length = archive;
  return c;
}

// Takes the state through the same two steps as a real job, creation and then Started, rather than
// setting the fields directly. `keep` goes to both steps, so the state and the event agree on
// whether the archive stays afterwards; several messages and offers depend on it.
ProgressState running(bool keep = false) {
  ProgressState s = work::new_extract_progress("a.zip", fs::path("/out/a"), keep);
  work::apply_event(s, event::Started{"/out/a", keep});
  return s;
}

// Covers the state before any worker event. With no destination yet the detail line is empty, not
// a label with nothing after it; the last check shows that a destination known from the start is
// named at once.
TEST_F(Status, FreshExtraction) {
  const ProgressState s = work::new_extract_progress("a.zip", std::nullopt, false);
  EXPECT_EQ(s.lines.state, STATE_CHECKING);
  EXPECT_EQ(s.lines.checking_text, "Checking disk space…");
  EXPECT_EQ(s.lines.title, "Extracting a.zip");
  const StatusLines l = work::status_lines(s);
  EXPECT_EQ(l.title, "Extracting a.zip");
  EXPECT_EQ(l.detail, "");
  EXPECT_FALSE(l.is_test);
  EXPECT_EQ(work::status_lines(work::new_extract_progress("a.zip", fs::path("/d"), true)).detail, "Destination: /d");
}

// A test run is titled as a test from its first refresh to its end, never "Extracting".
TEST_F(Status, TestJobIsTitledAsATest) {
  // The title and the detail are checked after each step because Started carries a folder and a
  // keep flag for a test too, and neither may turn the lines into those of an extraction.
  ProgressState s = work::new_test_progress("a.zip");
  EXPECT_TRUE(s.lines.is_test);
  EXPECT_EQ(work::status_lines(s).title, "Testing a.zip");
  EXPECT_EQ(work::status_lines(s).detail, "Verifying every entry. No files are written.");
  work::apply_event(s, event::Started{"/out/a", true});
  EXPECT_EQ(work::status_lines(s).title, "Testing a.zip");
  // The count has four digits so that the check also covers the grouping: 1234 must read "1,234".
  work::apply_event(s, event::TestPassed{1234});
  const StatusLines done = work::status_lines(s);
  EXPECT_EQ(done.title, "Test complete");
  EXPECT_EQ(done.message, "Test passed: 1,234 entries verified.");
  EXPECT_TRUE(done.is_test);
  // The flags after the text are, in order: progress is saved, the user cancelled, files appeared
  // in the destination, and the run stopped at damaged data. A sixth, left out here, says that
  // nothing was committed before the stop.
  work::apply_event(s, event::Failed{"bad data", false, false, false, false});
  EXPECT_EQ(work::status_lines(s).title, "Test failed");
  EXPECT_FALSE(s.lines.can_retry);
  texts::set_language_index(4);
  // CheckingSpace begins a new attempt, so the heading leaves "Test failed" and names the job
  // again. The language was switched first, which shows that the title is built anew in the
  // current language.
  work::apply_event(s, event::CheckingSpace{});
  EXPECT_EQ(work::status_lines(s).title, "Проверка a.zip");
}

// A restore keeps its own title through a pause, where an extraction turns to "Extraction paused".
// After a failure it makes no offer to restore, even with the saved flag set, since restoring is
// what just failed.
TEST_F(Status, RestoreTitles) {
  ProgressState s = work::new_restore_progress("a.zip");
  EXPECT_EQ(s.lines.title, "Restoring a.zip");
  work::apply_event(s, event::Paused{});
  EXPECT_EQ(work::status_lines(s).title, "Restoring a.zip");
  work::apply_event(s, event::Failed{"disk gone", true, false, false, false});
  EXPECT_EQ(s.lines.title, "Restore failed");
  EXPECT_EQ(work::status_lines(s).title, "Restore failed");
  EXPECT_FALSE(s.lines.offer_restore);
}

// Follows the numbers from two polls into the rate, the time left and the three text lines, and
// then into another language.
TEST_F(Status, RateAndTimeLeftFromPolls) {
  ProgressState s = running();
  // One sample spans no time, so there is no rate to show yet. The archive length of 900 bytes is
  // replaced by the next poll's 800.
  work::refresh_rates(s, T0, bytes(0, 35'000'000, 900));
  EXPECT_EQ(s.lines.rate_text, "");  // under a second of samples
  // Over 2 seconds 10,000,000 bytes were written, which gives 5,000,000 a second. The 25,000,000
  // still to write then take 5 seconds. Sizes are decimal: 10,000,000 bytes read as "10.0 MB".
  work::refresh_rates(s, T0 + seconds(2), bytes(10'000'000, 35'000'000, 800));
  ASSERT_TRUE(s.rate);
  EXPECT_EQ(s.rate->bytes_per_second, 5'000'000u);
  EXPECT_EQ(s.rate->seconds_left, 5u);
  const StatusLines l = work::status_lines(s);
  EXPECT_EQ(l.rate_text, "5.0 MB/s, 5 seconds remaining");
  EXPECT_EQ(l.bytes_text, "10.0 MB of 35.0 MB");
  EXPECT_EQ(l.archive_left_text, "Archive remaining: 800 B");
  EXPECT_FLOAT_EQ(l.fraction, 10.0f / 35.0f);
  // No poll follows the switch, so the Swedish line has to come from the numbers kept in `s.rate`,
  // not from the English text stored at the last refresh.
  texts::set_language_index(5);
  EXPECT_EQ(work::status_lines(s).rate_text, "5.0 MB/s, 5 sekunder kvar");
}

// The counters of a run whose batch was dropped and done again (its bytes
// taken back, then written once more) or counted twice: the bar and its
// "X of Y" never pass the total and never go back while the run goes on;
// a pause then shows what it kept, less than was shown.
TEST_F(Status, RunningCountStaysWithinItsTotalAndNeverGoesBack) {
  // One row is one poll. `counted` may fall or pass the total; `shown` is the larger of what was
  // shown before and the counter capped at the total. For example, 1,000,000 after 31,000,000
  // still shows 31,000,000, and 102,000,000 of 60,000,000 shows 60,000,000.
  struct Poll {
    uint64_t counted;  // the counter as the poll reads it
    uint64_t shown;    // what the window then shows
    const char* text;
  };
  const Poll polls[] = {
      {0, 0, "0 B of 60.0 MB"},
      {31'000'000, 31'000'000, "31.0 MB of 60.0 MB"},
      {1'000'000, 31'000'000, "31.0 MB of 60.0 MB"},   // the batch's files went again
      {20'000'000, 31'000'000, "31.0 MB of 60.0 MB"},  // and are written once more
      {45'000'000, 45'000'000, "45.0 MB of 60.0 MB"},
      {102'000'000, 60'000'000, "60.0 MB of 60.0 MB"},  // counted twice: never past the total
      {58'000'000, 60'000'000, "60.0 MB of 60.0 MB"},
  };
  ProgressState s = running();
  Clock::time_point at = T0;
  for (const Poll& p : polls) {
    // The time moves on by 100 ms with each poll and `at` carries over to the polls after the
    // loop, so the samples stay in time order through the pause and the resume.
    work::refresh_rates(s, at += milliseconds(100), bytes(p.counted, 60'000'000, 10'000'000));
    // An ASSERT, since the next line reads through the optional and must not run when it is empty.
    ASSERT_TRUE(s.bytes);
    EXPECT_EQ(s.bytes->done, p.shown) << p.text;
    EXPECT_EQ(s.lines.bytes_text, p.text);
    EXPECT_LE(s.lines.fraction, 1.0f);
  }
  // Pausing, the batch in flight goes: what the pause keeps is shown.
  s.lines.state = STATE_PAUSING;
  // The window stood at 60,000,000 and the counter is now 40,000,000. With the state at pausing,
  // the lower figure has to get through to the paused lines; the floor that holds while running
  // would leave the bar at 100 percent for work that was dropped.
  work::refresh_rates(s, at += milliseconds(100), bytes(40'000'000, 60'000'000, 20'000'000));
  // The inner braces are the engine's own pause result, which the event wraps: `saved` says that
  // something was committed, `redo` that the part in flight will be extracted again.
  work::apply_event(s, event::Paused{{.saved = true, .redo = true}});
  EXPECT_EQ(s.lines.bytes_text, "40.0 MB of 60.0 MB");
  EXPECT_EQ(s.lines.archive_left_text, "Archive remaining: 20.0 MB");
  EXPECT_FLOAT_EQ(s.lines.fraction, 40.0f / 60.0f);
  // The resume starts from there.
  work::apply_event(s, event::CheckingSpace{});
  work::apply_event(s, event::Started{"/out/a", false});
  // A floor left over from the first run would show 60,000,000 here. CheckingSpace clears the
  // shown bytes, so the first poll after a resume counts from what was really kept.
  work::refresh_rates(s, at += milliseconds(100), bytes(40'000'000, 60'000'000, 20'000'000));
  EXPECT_EQ(s.lines.bytes_text, "40.0 MB of 60.0 MB");
}

// Two polls five seconds apart with the same count give a speed of zero. No rate is stored then,
// as a time left cannot be worked out from it, and the line says what the run is waiting for
// instead.
TEST_F(Status, StalledDiskReadsWaitingForDisk) {
  ProgressState s = running();
  work::refresh_rates(s, T0, bytes(1000, 5000));
  work::refresh_rates(s, T0 + seconds(5), bytes(1000, 5000));
  EXPECT_FALSE(s.rate);
  EXPECT_EQ(s.lines.rate_text, "Waiting for disk");
  texts::set_language_index(2);
  // The waiting sentence has no rate behind it and must still follow the language, so it is
  // translated apart from the speed line.
  EXPECT_EQ(work::status_lines(s).rate_text, "Esperando al disco");
}

// Samples are trimmed by age, not by number, which keeps the list short on a long run and lets the
// rate follow recent speed rather than the average since the start.
TEST_F(Status, OldSamplesLeaveTheWindow) {
  ProgressState s = running();
  // There are 101 polls, at 0.0 to 10.0 seconds, each 1000 bytes further than the last. The count
  // ends at 100,000, well under the total, so the cap at the total plays no part.
  for (int i = 0; i <= 100; ++i) work::refresh_rates(s, T0 + milliseconds(100 * i), bytes(1000 * i, 1'000'000));
  // Ten seconds of polls keep five seconds of samples and one more.
  EXPECT_EQ(s.samples.size(), 51u);
  // A sample exactly five seconds old is still kept. Those from 5.0 to 10.0 seconds remain, both
  // ends included, which makes 51.
  EXPECT_EQ(s.samples.front().first, T0 + seconds(5));
  // From the oldest sample kept to the newest, 50,000 bytes in 5 seconds are 10,000 a second.
  EXPECT_EQ(s.rate->bytes_per_second, 10'000u);
}

// Each boundary is tested on both sides. Under 5 seconds no number is given, and under a minute
// the seconds are exact. From there minutes round up, so 61 seconds are "2 minutes" and 3599 are
// "60 minutes". From 3600 on, hours and minutes are shown: 7260 is 2 hours and 1 minute.
TEST_F(Status, TimeLeftForms) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "less than 5 seconds"}, {4, "less than 5 seconds"}, {5, "5 seconds"},          {47, "47 seconds"},
      {59, "59 seconds"},         {60, "1 minute"},           {61, "2 minutes"},         {3599, "60 minutes"},
      {3600, "1 hour 0 minutes"}, {3660, "1 hour 1 minute"},  {7260, "2 hours 1 minute"}};
  for (const auto& [t, phrase] : cases) {
    ProgressState s = running();
    // The rate is set directly, as polls could not easily give these exact times. The 1000 bytes a
    // second give the fixed "1.0 KB/s" in front of each phrase.
    s.rate = Rate{1000, t};
    // A marker that must not reach the window: the expected line is made from `s.rate`, so a
    // status line that passed on the stored text would fail here.
    s.lines.rate_text = "(base)";
    EXPECT_EQ(work::status_lines(s).rate_text, "1.0 KB/s, " + phrase + " remaining") << t;
    // The phrase function is also called on its own, so a failure tells whether the wording or the
    // line around it is wrong.
    EXPECT_EQ(work::english_time_left(t), phrase) << t;
  }
}

// The rate number survives the pause while the line that shows it goes blank, since a speed or a
// time left would be untrue while nothing runs. A paused extraction also offers to restore the
// archive.
TEST_F(Status, PausedKeepsTheRateButNotItsLine) {
  ProgressState s = running();
  work::refresh_rates(s, T0, bytes(0, 100'000'000));
  work::refresh_rates(s, T0 + seconds(2), bytes(10'000'000, 100'000'000));
  work::apply_event(s, event::Paused{});
  EXPECT_TRUE(s.rate);
  const StatusLines l = work::status_lines(s);
  EXPECT_EQ(l.rate_text, "");
  EXPECT_EQ(l.message, "Progress is saved. The extraction can be resumed now or later.");
  EXPECT_EQ(l.title, "Extraction paused");
  EXPECT_TRUE(l.offer_restore);
}

// "Progress is saved" only over progress the pause kept.
TEST_F(Status, PausedSaysWhatThePauseKept) {
  // The two flags are independent, and each pairing here has its own sentence. When only `redo` is
  // set nothing was committed, so the message must not claim that progress is saved.
  const struct Case {
    engine::Paused kept;
    std::string message;
  } cases[] = {
      {{.saved = true, .redo = false}, "Progress is saved. The extraction can be resumed now or later."},
      {{.saved = false, .redo = true}, "Nothing was committed before the pause, so resuming extracts this part again."},
      {{.saved = true, .redo = true},
       "What was committed before the pause is kept; the part being extracted when it came is extracted again on "
       "resume."},
  };
  for (const Case& c : cases) {
    ProgressState s = running();
    work::apply_event(s, event::Paused{c.kept});
    // The sentence is checked twice: as stored when the event was applied, and as built for the
    // window.
    EXPECT_EQ(s.lines.message, c.message);
    EXPECT_EQ(work::status_lines(s).message, c.message);
    // A later refresh keeps the sentence.
    work::refresh_rates(s, T0, bytes(0, 100));
    // A poll can still arrive after the pause. It may update the counters but must not put another
    // message in place of the one that says what was kept.
    EXPECT_EQ(work::status_lines(s).message, c.message);
  }
}

// Runs the same event through the mixes of saved, cancelled, kept and test, since these together
// decide the message, the title and the buttons.
TEST_F(Status, CancelWithSavedProgress) {
  ProgressState s = running();
  // Both the saved and the cancelled flag are set. The engine's word "interrupted" appears nowhere
  // in the result: a cancel has its own sentence and leaves the failure detail empty.
  work::apply_event(s, event::Failed{"interrupted", true, true, false, false});
  StatusLines l = work::status_lines(s);
  EXPECT_EQ(l.message,
            "Extraction cancelled. The archive was not modified. Progress is saved; the extraction can be resumed.");
  EXPECT_EQ(l.failure_detail, "");
  // The user's cancel is no failure: titled as what it is, shown without alarm.
  EXPECT_EQ(l.title, "Extraction cancelled");
  EXPECT_TRUE(l.cancelled);
  EXPECT_TRUE(l.offer_restore);
  EXPECT_TRUE(l.can_retry);

  // A real failure with progress saved. The stored message is the engine's text and the saved
  // sentence joined by a space; the window gets them apart, the engine's text as the detail and
  // the saved sentence as the message.
  ProgressState t = running();
  work::apply_event(t, event::Failed{"the disk is full", true, false, false, false});
  EXPECT_EQ(t.lines.message, "the disk is full Progress is saved; the extraction can be resumed.");
  l = work::status_lines(t);
  EXPECT_EQ(l.message, "Progress is saved; the extraction can be resumed.");
  EXPECT_EQ(l.failure_detail, "the disk is full");
  EXPECT_EQ(l.title, "Extraction failed");
  EXPECT_FALSE(l.cancelled);

  // With nothing saved there is no second sentence, so the engine's text is the message itself and
  // there is nothing to restore from.
  ProgressState u = running();
  work::apply_event(u, event::Failed{"the archive is damaged", false, false, false, false});
  l = work::status_lines(u);
  EXPECT_EQ(l.message, "the archive is damaged");
  EXPECT_FALSE(l.offer_restore);

  // A run that keeps its archive leaves it whole, so even with progress saved there is nothing to
  // restore and no offer is made.
  ProgressState kept = running(true);
  work::apply_event(kept, event::Failed{"x", true, false, false, false});
  EXPECT_FALSE(kept.lines.offer_restore);

  // A cancelled test takes the same path and differs in its first words, "Test cancelled".
  ProgressState test = work::new_test_progress("a.zip");
  work::apply_event(test, event::Failed{"stop", true, true, false, false});
  EXPECT_EQ(work::status_lines(test).message,
            "Test cancelled. The archive was not modified. Progress is saved; the extraction can be resumed.");
}

// An engine sentence the tables translate shows in the window's language,
// alone or as the detail of a failure whose progress is saved; one they
// don't have keeps the engine's words.
TEST_F(Status, EngineSentencesTheTablesHaveAreTranslated) {
  // `language` is an index into the text tables: in these rows 0 is English, 1 Arabic, 4 Russian
  // and 7 Chinese. `saved` decides which field the sentence lands in, so it also decides which one
  // is compared below.
  struct Case {
    int language;
    std::string engine;
    bool saved;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {1, "This archive is password protected.", false, "هذا الأرشيف محمي بكلمة مرور."},
      {7, "This archive is password protected.", true, "此压缩包受密码保护。"},
      {4, "Incorrect password.", false, "Неверный пароль."},
      {1, "The archive is damaged.", false, "The archive is damaged."},
      {7, "Extracting 'one.txt': the deflate data is damaged (invalid bit length repeat).", true,
       "解压 'one.txt' 时：deflate 数据已损坏（invalid bit length repeat）。"},
      {1, "Extracting 'd2.bin': its data does not match its checksum (CRC mismatch).", true,
       "عند استخراج '\u2068d2.bin\u2069': بياناته لا تطابق مجموعها الاختباري (عدم تطابق CRC)."},
      {1, "'../外.txt' would be written outside the destination folder; extraction refused.", false,
       "سيُكتب '\u2068../外.txt\u2069' خارج مجلد الوجهة؛ رُفض الاستخراج."},
      {7, "'a/../b.txt' has a \"..\" piece in its name; extraction refused.", false,
       "'a/../b.txt' 的名称中含有 \"..\" 部分；已拒绝解压。"},
      {4, "Extracting 'a': its compressed data is damaged (invalid code).", true,
       "При извлечении 'a': его сжатые данные повреждены (invalid code)."},
      // The words around the name must all be the engine's.
      {7, "'a' would be written outside the destination folder.", false,
       "'a' would be written outside the destination folder."},
      {7, "'' has a \"..\" piece in its name; extraction refused.", false,
       "'' has a \"..\" piece in its name; extraction refused."},
      {0, "This archive is password protected.", false, "This archive is password protected."},
      // A test's list of damaged entries: its head and each entry the tables have, one a line.
      {7, "The archive is damaged: 1 damaged:\n  'd2.bin': its data does not match its checksum (CRC mismatch).", false,
       "归档已损坏：1 个条目已损坏：\n  'd2.bin'：其数据与校验和不符（CRC 不匹配）。"},
      {1,
       "The archive is damaged: 3 damaged:\n  'a': the LZMA2 data is damaged (bad)\n  'b': something else\n  'c': its "
       "compressed data is damaged (x).",
       false,
       "الأرشيف تالف: \u20683\u2069 عناصر تالفة:\n  '\u2068a\u2069': بيانات \u2068LZMA2\u2069 تالفة "
       "(\u2068bad\u2069).\n"
       "  'b': something else\n  '\u2068c\u2069': بياناته المضغوطة تالفة (\u2068x\u2069)."},
      {0, "The archive is damaged: 2 damaged:\n  'a': its data does not match its checksum (CRC mismatch)\n  'b': x.",
       false,
       "The archive is damaged: 2 entries are damaged:\n  'a': its data does not match its checksum (CRC mismatch).\n  "
       "'b': x."},
  };
  for (const Case& c : cases) {
    ProgressState s = running();
    // The event is applied while the language is still English and the switch comes after it. The
    // translation therefore has to happen when the lines are built, from the engine's sentence
    // kept in the state.
    work::apply_event(s, event::Failed{c.engine, c.saved, false, false, false});
    texts::set_language_index(c.language);
    const StatusLines l = work::status_lines(s);
    // With progress saved the message is the saved sentence and the engine's words move to the
    // detail; otherwise they are the message.
    EXPECT_EQ(c.saved ? l.failure_detail : l.message, c.shown) << c.language << " " << c.engine;
    // Back to English inside the loop, so that the next row again applies its event in English;
    // TearDown would come only after the last row.
    texts::set_language_index(texts::ENGLISH);
  }
}

TEST_F(Status, FilesAppearedAndDamagedStop) {
  ProgressState s = running();
  // The fourth flag alone is set. The engine's text "x" is replaced as a whole by the sentence
  // about files that appeared.
  work::apply_event(s, event::Failed{"x", false, false, true, false});
  EXPECT_EQ(work::status_lines(s).message,
            "Files appeared in the destination after Kestrune checked it. Nothing was modified. Try again.");
  // Going on past a damaged entry costs more when the archive is being removed: what cannot be
  // extracted is then gone for good. So the confirmation and the ending of the note both turn on
  // `keep`.
  for (const bool keep : {false, true}) {
    ProgressState d = running(keep);
    work::apply_event(d, event::Failed{"bad", true, false, false, true});
    const StatusLines l = work::status_lines(d);
    EXPECT_TRUE(l.damaged_stop);
    EXPECT_EQ(l.confirm_removal, !keep);
    EXPECT_TRUE(
        l.damaged_note.ends_with(keep ? "The archive is kept, so nothing is lost." : "are lost with nothing saved."))
        << l.damaged_note;
  }
}

// A stop at a damaged entry before anything was committed says so, not that
// progress is saved, and keeps the way on past the entry.
TEST_F(Status, DamagedStopBeforeAnyCommit) {
  // The engine reports both cases as saved, and the sixth flag tells them apart. Only the sentence
  // changes with it: the stop at damaged data, the restore offer and the warning note are the same
  // either way.
  for (const bool nothing_saved : {true, false}) {
    ProgressState d = running();
    work::apply_event(d, event::Failed{"bad", true, false, false, true, nothing_saved});
    const std::string sentence = nothing_saved ? "Nothing was committed before the stop, so the archive is as it was."
                                               : "Progress is saved; the extraction can be resumed.";
    // The stored message joins the engine's text and the sentence, while the window's lines below
    // hold them apart.
    EXPECT_EQ(d.lines.message, "bad " + sentence);
    const StatusLines l = work::status_lines(d);
    EXPECT_EQ(l.message, sentence);
    EXPECT_EQ(l.failure_detail, "bad");
    EXPECT_TRUE(l.damaged_stop);
    EXPECT_TRUE(l.offer_restore);
    EXPECT_TRUE(l.damaged_note.ends_with("are lost with nothing saved.")) << l.damaged_note;
  }
  // The sentence for nothing committed is followed into Swedish, again by a switch made after the
  // event.
  ProgressState d = running();
  work::apply_event(d, event::Failed{"bad", true, false, false, true, true});
  texts::set_language_index(5);
  EXPECT_EQ(work::status_lines(d).message, "Inget sparades före stoppet, så arkivet är som det var.");
}

// A failure with a part picked from another folder than the first part's:
// damaged data at a run, anything but a password, the system or a part still
// missing at an opening, says that part (the one picked last) may not be the
// right one and offers to choose it again, in the window's language; not
// where another user's progress would refuse the restore before it, and not
// after the next event.
TEST_F(Status, APartPickedElsewhereIsDoubted) {
  // Only the folders matter to the rule: the first part is in /set and the other two lie in
  // folders below it. Their Cyrillic names show that a path reaches the window's text unharmed.
  const fs::path first = "/set/t.7z.001", away = "/set/другая папка/t.7z.003", later = "/set/чужая/t.7z.005";
  // The damage is known by the type wrapped into the error, with the readable text beside it. The
  // structure error on the next line has text and no type, so the two can be told apart without
  // reading their words.
  const Error damaged = Error::wrap(archive::DamagedData{archive::Fault::Decode}, Error("the LZMA2 data is damaged"));
  const Error structure("'b.txt' has no local header where the index says");
  // `picked` lists the parts the user chose, in order, and `at` says whether the archive was being
  // opened or already running. An empty `doubted` means that no part is blamed.
  struct Case {
    const char* name;
    std::vector<fs::path> picked;
    Error error;
    work::FailedAt at;
    std::optional<fs::path> doubted;
  };
  // The same structure error appears twice with different answers: at an opening it casts doubt on
  // the part, at a run it does not. The password, the system error and the missing part are
  // failures that a wrong part would not explain, so they blame none even at an opening.
  const std::vector<Case> cases = {
      {"damage at a run", {away}, damaged, work::FailedAt::run, away},
      {"the one picked last", {away, later}, damaged, work::FailedAt::run, later},
      {"picked beside the first", {"/set/t.7z.003"}, damaged, work::FailedAt::run, std::nullopt},
      {"nothing picked", {}, damaged, work::FailedAt::run, std::nullopt},
      {"a refusal at a run", {away}, structure, work::FailedAt::run, std::nullopt},
      {"a structure at an opening", {away}, structure, work::FailedAt::opening, away},
      {"a password", {away}, Error::of(archive::PasswordNeeded{}), work::FailedAt::opening, std::nullopt},
      {"the system",
       {away},
       Error::from_errno(EACCES).context("opening {}", away),
       work::FailedAt::opening,
       std::nullopt},
      {"a part still missing",
       {away},
       Error::of(storage::MissingVolume{"/set/t.7z.004", std::nullopt}),
       work::FailedAt::opening,
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(work::part_in_doubt(first, c.picked, c.error, c.at), c.doubted) << c.name;

  // From here on the doubt is followed through a job, its report and the window's lines. The parts
  // the user picked are in `job.volumes`.
  Job job = Job::extract(first, fs::path("/out/t"));
  job.volumes = {away};
  for (const bool other_user : {false, true}) {
    // No stage is passed here. The damaged data gives a picked part while the structure error at
    // the end of the test gives none, which is the rule for a run.
    event::Failed failed = work::failure_report(job, damaged);
    ASSERT_EQ(failed.picked_part, away);
    // Set by hand to stand for progress that belongs to another user. The note about the part
    // stays, since it is still true, but the button to choose again goes, as the next attempt
    // would be refused before it reached the part.
    failed.unrecorded_run = other_user;
    ProgressState s = running();
    work::apply_event(s, failed);
    StatusLines l = work::status_lines(s);
    EXPECT_EQ(l.part_note,
              "The part picked from another folder, /set/другая папка/t.7z.003, may not be the right one.");
    EXPECT_EQ(l.choose_part, other_user ? "" : "Choose t.7z.003 again…");
    texts::set_language_index(4);  // ru
    EXPECT_EQ(work::status_lines(s).part_note,
              "Часть, выбранная в другой папке (/set/другая папка/t.7z.003), может оказаться не той.");
    texts::set_language_index(texts::ENGLISH);
    // A new attempt may well use the right part, so neither the doubt nor its button may outlive
    // the failure.
    work::apply_event(s, event::CheckingSpace{});
    l = work::status_lines(s);
    EXPECT_EQ(l.part_note, "");
    EXPECT_EQ(l.choose_part, "");
  }
  // Guards against blaming a picked part for every failure of a job that has one.
  EXPECT_FALSE(work::failure_report(job, structure).picked_part);
}

// Progress files of another user's run (or another state folder's): saved,
// but neither resuming nor restoring can use them here, so the stop offers
// neither, nor a Retry that would be refused the same way. The same refusal
// without its type is an ordinary failure with its progress saved.
TEST_F(Status, AnotherUsersProgressOffersNoWayThatIsRefused) {
  // Real files are needed, since `failure_report` is given only the job and the error and still
  // has to say whether progress is saved. Here a file named like the archive with .kestrune added
  // lies beside it.
  testing_support::TempDir dir;
  testing_support::write_file(dir / "a.zip", "PK");
  testing_support::write_file(dir / "a.zip.kestrune", "{}");
  Job job;
  job.archive = dir / "a.zip";
  const std::string refusal = "a.zip has progress files next to it, but Kestrune on this computer has no record";
  // Both rounds use the same words. What differs is the typed payload, so the behaviour has to
  // hang on the type and not on the text of the refusal.
  for (const bool typed : {true, false}) {
    Error error(refusal);
    // The payload carries the folder of the run that was refused, which the header shows below in
    // place of /out/a.
    if (typed) error.set_payload(session::UnrecordedRun{dir / "на выход"});
    const event::Failed failed = work::failure_report(job, error);
    // An ASSERT, as the messages checked below hold only for a failure that counts its progress as
    // saved.
    ASSERT_TRUE(failed.progress_saved);
    ProgressState s = running();
    work::apply_event(s, failed);
    const StatusLines l = work::status_lines(s);
    // The header names the refused extraction's own folder, not the one the run proposed.
    EXPECT_EQ(l.detail, "Destination: " + (typed ? (dir / "на выход").string() : std::string("/out/a")));
    EXPECT_EQ(l.message, typed ? "Progress is saved, but only the user who started the extraction can resume it or "
                                 "restore the archive."
                               : "Progress is saved; the extraction can be resumed.");
    // The expected detail is built with the text helpers because the refusal has no full stop of
    // its own; written out here, it would repeat what those helpers decide.
    EXPECT_EQ(l.failure_detail, texts::engine_sentence(texts::as_sentence(refusal)));
    EXPECT_EQ(l.can_retry, !typed);
    EXPECT_EQ(l.offer_restore, !typed);
    // The untyped refusal has the ordinary sentence, whose translations are checked elsewhere, so
    // only the typed one goes on to Chinese.
    if (!typed) continue;
    texts::set_language_index(7);  // zh_CN
    EXPECT_EQ(work::status_lines(s).message, "进度已保存，但只有开始此次解压的用户才能继续解压或恢复压缩包。");
    texts::set_language_index(texts::ENGLISH);
  }
}

// The reserve is space kept free on top of what the extraction needs. When the files would fit but
// the reserve would not, the user can be offered a smaller one.
TEST_F(Status, NotEnoughSpaceOffersASmallerReserve) {
  struct Case {
    uint64_t available, required;
    bool test;
    std::optional<uint64_t> reserve;
    std::string reserve_size;
  };
  // The plan asks for 15 GB and a reserve of 1 GB. With 15.25 GB free, 250 MB are left over and
  // 200 MB are offered; with 15.05 GB free, the offer is a reserve of 0. With 14 GB free the files
  // themselves don't fit, so there is no offer, and a test gets none either.
  const std::vector<Case> cases = {
      {15'250'000'000, 15'000'000'000, false, 200'000'000, "200.0 MB"},
      {15'050'000'000, 15'000'000'000, false, 0, ""},
      {14'000'000'000, 15'000'000'000, false, std::nullopt, ""},
      {15'250'000'000, 15'000'000'000, true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ProgressState s = c.test ? work::new_test_progress("a.zip") : work::new_extract_progress("a.zip", {}, false);
    session::SpacePlan plan;
    plan.available = c.available;
    plan.required = c.required;
    plan.reserve = 1'000'000'000;
    work::apply_event(s, event::NotEnoughSpace{plan});
    EXPECT_EQ(s.lines.state, STATE_NO_SPACE);
    EXPECT_TRUE(s.lines.can_retry);
    // An empty value and 0 mean different things: empty is no offer, 0 is an offer to run without
    // a reserve. The choice therefore follows `has_value()` and not the number, and the size text
    // is empty in both cases.
    EXPECT_EQ(s.reduced_reserve, c.reserve) << c.available;
    EXPECT_EQ(s.lines.reserve_choice, c.reserve.has_value());
    EXPECT_EQ(s.lines.reserve_size, c.reserve_size);
    const StatusLines l = work::status_lines(s);
    EXPECT_EQ(l.reserve_size, c.reserve_size);
    // A test has its own headings, so this title is checked for extractions alone.
    if (!c.test) {
      EXPECT_EQ(l.title, "Insufficient disk space");
    }
    // The shortfall counts the reserve, and says so.
    EXPECT_EQ(l.message, "Insufficient disk space. " + s.plan_display.missing_text +
                             " more is required. That includes the 1.0 GB kept free as reserved space.");
  }
  // Without a reserve there is nothing to add.
  ProgressState s = work::new_extract_progress("a.zip", {}, false);
  // The reserve keeps its default here. The shortfall is 2.2 GB less 1.0 GB, which is 1.2 GB, and
  // the second sentence about reserved space falls away.
  session::SpacePlan plan;
  plan.available = 1'000'000'000;
  plan.required = 2'200'000'000;
  work::apply_event(s, event::NotEnoughSpace{plan});
  EXPECT_EQ(work::status_lines(s).message, "Insufficient disk space. 1.2 GB more is required.");
}

// Follows the space line from the plan to a wait. A plan that fits does not start the run by
// itself: the state stays at checking until Started arrives.
TEST_F(Status, PlanShowsRequiredAndAvailable) {
  ProgressState s = work::new_extract_progress("a.zip", {}, false);
  session::SpacePlan plan;
  plan.available = 5'000'000'000;
  plan.required = 1'200'000;
  plan.fits = true;
  work::apply_event(s, event::Plan{plan});
  EXPECT_EQ(s.lines.state, STATE_CHECKING);
  EXPECT_EQ(work::status_lines(s).space_text, "Required: 1.2 MB. Available: 5.0 GB.");
  // Once the run waits for space, the figures from the plan are out of date. The space line is
  // emptied and the message names what is still to be freed.
  work::apply_event(s, event::WaitingForSpace{3'000'000});
  EXPECT_EQ(work::status_lines(s).space_text, "");
  EXPECT_EQ(work::status_lines(s).message, "Waiting for free space: free 3.0 MB more to continue. Progress is saved.");
  // A need nobody knows names no amount, in English as in Arabic.
  work::apply_event(s, event::WaitingForSpace{std::nullopt});
  EXPECT_EQ(s.lines.message, "Waiting for free space: free up space on the disk to continue. Progress is saved.");
  // The Arabic sentence must also be the one without an amount, so the missing number has to be
  // kept in the state and not just left out of the English text.
  texts::set_language_index(1);
  EXPECT_EQ(work::status_lines(s).message, "في انتظار مساحة فارغة: حرّر مساحة على القرص للمتابعة. التقدم محفوظ.");
}

// The worker can report a lack of space after the user has asked for a pause. Taking that event
// would overwrite the pausing state, and the window would ask for free space though the run is
// about to stop.
TEST_F(Status, WaitingForSpaceWhilePausingIsDropped) {
  ProgressState s = running();
  s.lines.state = STATE_PAUSING;  // the runner's pause request
  work::apply_event(s, event::WaitingForSpace{5});
  EXPECT_EQ(s.lines.state, STATE_PAUSING);
  EXPECT_EQ(work::status_lines(s).message, "Pausing after the current batch…");
}

// The percentage appears only once reading has gone on for half a second, so a quick read doesn't
// flash a number. The same counters are polled at 0, 400 and 500 ms, and only the last poll shows
// 40%.
TEST_F(Status, ReadingTheArchiveWhileChecking) {
  ProgressState s = work::new_extract_progress("a.zip", {}, false);
  CounterValues c;
  c.read_done = 40;
  c.read_total = 100;
  work::refresh_rates(s, T0, c);
  EXPECT_FALSE(s.read_percent);
  work::refresh_rates(s, T0 + milliseconds(400), c);
  EXPECT_FALSE(s.read_percent);
  EXPECT_EQ(work::status_lines(s).checking_text, "Checking disk space…");
  work::refresh_rates(s, T0 + milliseconds(500), c);
  EXPECT_EQ(s.read_percent, 40u);
  EXPECT_EQ(work::status_lines(s).checking_text, "Reading archive… 40%");
  c.read_done = 999;
  c.read_total = 1000;
  // 999 of 1000 is 99.9 percent and is rounded down to 99, so the line doesn't claim to be done
  // while something is left to read.
  work::refresh_rates(s, T0 + seconds(1), c);
  EXPECT_EQ(s.read_percent, 99u);
  c.read_done = 1000;
  // With everything read the percentage is dropped, not shown as 100, because the checking goes on
  // after the reading.
  work::refresh_rates(s, T0 + seconds(2), c);
  EXPECT_FALSE(s.read_percent);
}

// `size` is the entry's full length and `saved` how much of it was written out. The two and the
// reason together choose the sentence, so a test can get each wording by changing the numbers.
journal::DamagedEntry damaged(std::string path, uint64_t size, uint64_t saved, journal::DamageReason why) {
  journal::DamagedEntry d;
  d.path = std::move(path);
  d.size = size;
  d.saved = saved;
  d.why = why;
  return d;
}

TEST_F(Status, CompletedWithDamagedEntries) {
  using R = journal::DamageReason;
  ProgressState s = running();
  event::Completed done;
  done.destination = "/out/a";
  // Each entry stands for one wording. a.bin has all 4096 bytes saved and still failed to decode
  // cleanly; b.bin stopped at 2000 of 8000; c.bin saved nothing, which outweighs its reason. For
  // d.bin the checksum puts the saved part in doubt, and e.bin counts as lost even though `saved`
  // is 3000.
  done.damaged = {damaged("a.bin", 4096, 4096, R::Decode), damaged("b.bin", 8000, 2000, R::Decode),
                  damaged("c.bin", 5000, 0, R::Checksum), damaged("d.bin", 5000, 3000, R::Checksum),
                  damaged("e.bin", 5000, 3000, R::AfterDamage)};
  done.damaged_list_file = "/out/a.damaged.txt";
  done.warning = "a warning";
  // The event is moved into the state, so `done` is not read again after this; the checks go
  // through the lines.
  work::apply_event(s, std::move(done));
  const StatusLines l = work::status_lines(s);
  EXPECT_EQ(l.message, "Extraction complete except for the damaged entries.");
  EXPECT_EQ(l.damaged_count, "5 entries are damaged in the archive and were not extracted whole.");
  EXPECT_EQ(l.damaged_lines,
            "a.bin: 4.1 KB saved as a.bin.damaged, but its data did not decode cleanly to the end.\n"
            "b.bin: 2.0 KB of 8.0 KB saved as b.bin.damaged, where its data stopped decoding.\n"
            "c.bin: nothing could be decoded, so nothing was saved.\n"
            "d.bin: 3.0 KB saved as d.bin.damaged, but its data does not match its checksum, so part of it is wrong.\n"
            "e.bin: lost with nothing saved, since it follows a damaged entry in the same solid block.");
  EXPECT_EQ(l.damaged_list, "This list is saved in /out/a.damaged.txt.");
  EXPECT_EQ(l.warning_text, "a warning");
  EXPECT_TRUE(l.can_open_folder);
  // The heading is that of a completed run. The exception is told in the message and in the list,
  // not in the title.
  EXPECT_EQ(l.title, "Extraction complete");
}

// Files in the way that the run skipped or kept both ways are counted after the sentence.
TEST_F(Status, CompletedCountsTheFilesInTheWay) {
  // The counts are added as separate sentences, and each has a singular and a plural form. The
  // rows cover none, one of each and more than one of each.
  struct Case {
    uint64_t skipped, kept_both;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, 0, "All entries were extracted. The archive was removed."},
      {1, 0,
       "All entries were extracted. The archive was removed. 1 file already in the folder was skipped: the "
       "archive's copy was not extracted."},
      {0, 3,
       "All entries were extracted. The archive was removed. 3 files were kept both ways: the archive's copies have "
       "numbered names beside them."},
      {2, 1,
       "All entries were extracted. The archive was removed. 2 files already in the folder were skipped: the "
       "archive's copies were not extracted. 1 file was kept both ways: the archive's copy has a numbered name "
       "beside it."},
  };
  for (const Case& c : cases) {
    ProgressState s = running(false);
    event::Completed done;
    done.destination = "/out/a";
    done.skipped = c.skipped;
    done.kept_both = c.kept_both;
    work::apply_event(s, std::move(done));
    EXPECT_EQ(work::status_lines(s).message, c.message);
    // A new attempt forgets them.
    work::apply_event(s, event::CheckingSpace{});
    // The sum of the two unsigned counts is zero when both were cleared, so one check covers them.
    EXPECT_EQ(s.skipped + s.kept_both, 0u);
  }
}

// A run whose every file was in the way and skipped wrote nothing: it says
// so, and what became of the archive, not that every entry was extracted.
TEST_F(Status, CompletedWithEveryFileSkipped) {
  // The flag `nothing_extracted` chooses the sentence, not the count:
  // CompletedCountsTheFilesInTheWay also has skipped files and still says that all entries were
  // extracted.
  struct Case {
    bool keep;
    uint64_t skipped;
    int language;
    std::string message;
  };
  const std::vector<Case> cases = {
      {false, 52, 0,
       "No file was extracted: all 52 files were already in the folder and were skipped. The archive was removed."},
      {true, 1, 0, "No file was extracted: 1 file was already in the folder and was skipped. The archive was kept."},
      {false, 3, 7, "没有解压任何文件：全部 3 个文件已在文件夹中，均已跳过。归档已删除。"},
  };
  for (const Case& c : cases) {
    // Set before the events here, unlike in the tests that switch afterwards, so the row's
    // language holds for the whole run.
    texts::set_language_index(c.language);
    ProgressState s = running(c.keep);
    event::Completed done;
    done.destination = "/out/a";
    // The event repeats whether the archive was kept, and it has to match the value given to
    // `running`, as the last sentence reports what became of the archive.
    done.keep_archive = c.keep;
    done.skipped = c.skipped;
    done.nothing_extracted = true;
    work::apply_event(s, std::move(done));
    EXPECT_EQ(work::status_lines(s).message, c.message);
    work::apply_event(s, event::CheckingSpace{});
    // Left set, the flag would make the next attempt report that no file was extracted even after
    // it wrote some.
    EXPECT_FALSE(s.nothing_extracted);
  }
  texts::set_language_index(0);
}

TEST_F(Status, CompletedMessagesAndArchivesInside) {
  ProgressState s = running(true);
  event::Completed done;
  done.destination = "/out/a";
  done.keep_archive = true;
  // There are 1234 names, so the button has to group the digits, and in Russian it also has to
  // choose the plural form that goes with a number ending in 4.
  for (int i = 0; i < 1234; ++i) done.nested_archives.push_back("n" + std::to_string(i) + ".zip");
  done.only_new_files_checked = true;
  work::apply_event(s, std::move(done));
  StatusLines l = work::status_lines(s);
  EXPECT_EQ(l.inside_button, "Extract 1,234 archives inside");
  EXPECT_EQ(
      l.message,
      "All entries were extracted. The archive was kept. Only the files this run wrote were checked for archives.");
  texts::set_language_index(4);
  EXPECT_EQ(work::status_lines(s).inside_button, "Извлечь 1,234 вложенных архива");
  texts::set_language_index(0);

  // This run was started to remove its archive, so the button for the archives inside offers to
  // remove them too. The first run kept its archive and its button says only "Extract".
  ProgressState r = running(false);
  event::Completed removed;
  removed.nested_archives = {"x.zip"};
  // Extracting a selection leaves other entries behind, so the message says that the archive was
  // kept although the run was started with `keep` false.
  removed.selection_only = true;
  removed.saved_bytes = 3'000'000;
  work::apply_event(r, std::move(removed));
  l = work::status_lines(r);
  EXPECT_EQ(l.inside_button, "Extract and remove 1 archive inside");
  EXPECT_EQ(l.message, "The selected entries were extracted. The archive was kept.");
  // The saved size is known but stays hidden until `show_saved` is set on the state; the event
  // alone does not show it.
  EXPECT_EQ(l.saved_size, "");
  r.show_saved = true;
  EXPECT_EQ(work::status_lines(r).saved_size, "3.0 MB");
}

// One state takes three outcomes in turn, so each must replace the sentences of the one before and
// not add to them.
TEST_F(Status, RestoreOutcomeSentences) {
  ProgressState s = work::new_restore_progress("a.zip");
  RestoreOutcome o;
  o.folder = "/out/a";
  o.entries_left = 1;
  // Seven names are given and five are listed, followed by "..."; the fourth dot in the expected
  // text is the full stop. The names are relative to the folder and are shown joined to it.
  for (int i = 1; i <= 7; ++i) o.left_as_is.push_back("f" + std::to_string(i));
  o.replaced_left = 2;
  work::apply_event(s, event::Restored{o});
  const std::string want =
      "Archive restored. It contains the 1 entry not yet extracted. Extracted files remain in /out/a. 7 files that "
      "changed after the run were left as they are: /out/a/f1, /out/a/f2, /out/a/f3, /out/a/f4, /out/a/f5, .... 2 "
      "replaced files remain in /out/a/.kestrune-replaced, since the files at their paths were left as they are or "
      "are no longer in the archive.";
  EXPECT_EQ(s.lines.message, want);
  EXPECT_EQ(work::status_lines(s).message, want);
  EXPECT_EQ(work::status_lines(s).title, "Restore complete");

  // No files were left as they are here, so the reason given for the replaced file names just the
  // one cause that remains. One file also takes the singular, where the first outcome had two.
  RestoreOutcome gone;
  gone.folder = "/o";
  gone.entries_left = 3;
  gone.replaced_left = 1;
  work::apply_event(s, event::Restored{gone});
  EXPECT_EQ(work::status_lines(s).message,
            "Archive restored. It contains the 3 entries not yet extracted. Extracted files remain in /o. 1 replaced "
            "file remains in /o/.kestrune-replaced, since the file extracted at its path is no longer in the archive.");

  // A discarded run never changed the archive, so the sentence says that nothing was modified in
  // place of counting entries. A file that could not be compared is named with a reason of its
  // own, apart from those that changed.
  RestoreOutcome discarded;
  discarded.folder = "/o";
  discarded.discarded = true;
  discarded.not_checked = {"x"};
  work::apply_event(s, event::Restored{discarded});
  EXPECT_EQ(work::status_lines(s).message,
            "Extraction progress discarded. The archive was not modified. Extracted files remain in /o. 1 file could "
            "not be checked against the archive, so it was left as it is: /o/x.");
}

TEST_F(Status, BatchLines) {
  ProgressState s = running();
  // `text` is the line that counts the archives and `list` the one that names them. The last two
  // fields change only how the list is worded.
  struct Case {
    BatchProgress batch;
    std::string text, list;
    bool test = false;
    bool from_menu = false;
  };
  // A batch that ended early holds the names, how many completed and how many there were. One
  // still running holds the waiting names, its position, the total and how many have not started;
  // the names may be empty while that count is 2, and then no list is shown.
  const std::vector<Case> cases = {
      {batch::Single{}, "", ""},
      {batch::Current{2, 5}, "Archive 2 of 5", ""},
      {batch::AllDone{1}, "1 archive completed.", ""},
      {batch::AllDone{4}, "All 4 archives completed.", ""},
      {batch::SomeDone{{"a.zip", "b.rar"}, 3, 5}, "3 of 5 archives completed.",
       "Not completed: a.zip, b.rar. Choosing the same menu entry for one again resumes it or shows why it stopped.",
       false, true},
      // The main window's archives found inside come from no menu entry.
      {batch::SomeDone{{"a.zip", "b.rar"}, 3, 5}, "3 of 5 archives completed.",
       "Not completed: a.zip, b.rar. Opening one of them again in this window resumes it or shows why it stopped."},
      // A test resumes nothing.
      {batch::SomeDone{{"a.zip"}, 1, 2}, "1 of 2 archives completed.", "Did not pass the test: a.zip.", true},
      {batch::Running{{}, 1, 3, 2}, "Archive 1 of 3. 2 more archives have not started.", ""},
      {batch::Running{{"c.7z"}, 1, 3, 1}, "Archive 1 of 3. 1 more archive has not started.", "Not started: c.7z."},
  };
  for (const Case& c : cases) {
    // The same state serves every row, so the batch and both flags are set each time; a flag left
    // from the row before would change the wording.
    s.batch = c.batch;
    s.test = c.test;
    s.from_menu = c.from_menu;
    const StatusLines l = work::status_lines(s);
    EXPECT_EQ(l.batch_text, c.text);
    EXPECT_EQ(l.batch_list, c.list);
  }
}

// An archive of a batch as it ended: "ok" passed or extracted, "bad" failed,
// "stop" cancelled by the user; a test verifies `count` entries, an
// extraction skips `count` files in the way.
std::shared_ptr<const ProgressState> ended(const std::string& name, const std::string& how, bool test, uint64_t count) {
  ProgressState s = test ? work::new_test_progress(name) : work::new_extract_progress(name, fs::path("/out"), false);
  // The run is started first, so each ending is applied to a running job, as it would be in the
  // window.
  work::apply_event(s, event::Started{"/out", false});
  if (how == "ok" && test) work::apply_event(s, event::TestPassed{count});
  if (how == "ok" && !test) {
    event::Completed done;
    done.destination = "/out";
    done.skipped = count;
    work::apply_event(s, std::move(done));
  }
  // Only the text is given, so the flags for saved progress and for a cancel keep their defaults.
  // The archive's name is part of the text, which lets the batch test see whose message it is
  // reading.
  if (how == "bad") work::apply_event(s, event::Failed{"The archive is damaged: " + name + " lost a byte."});
  if (how == "stop") work::apply_event(s, event::Failed{"stopped", false, true});
  // Handed out as shared and const because a batch holds its earlier archives in that form; a test
  // that wants to change one copies it first.
  return std::make_shared<const ProgressState>(std::move(s));
}

// A batch that ended is told over every archive, not as its last one ended.
TEST_F(Status, EndedBatchTellsEveryArchive) {
  // `hows` gives the ending of each archive in the order of the names, using the words that
  // `ended` takes. `failed` is true when at least one archive failed; a cancel alone does not make
  // it so.
  struct Case {
    const char* what;
    bool test;
    std::vector<std::string> hows;  // the archives a.zip, b.zip, c.7z in order
    std::string title, window_title, message;
    bool failed;
    // The line of those that ended as they should when some did not, and the batch's list of the others.
    std::string passed, list;
  };
  // The archives count 1, 2 and 3 in order, so a sum shows which were added: 6 is all of them, 4
  // is a.zip and c.7z, 3 is a.zip and b.zip or c.7z alone. Where one was cancelled and one failed,
  // the failure decides the title. One archive left over takes the singular, "The archive was
  // removed".
  const std::vector<Case> cases = {
      {"tests that passed",
       true,
       {"ok", "ok", "ok"},
       "Test complete",
       "Test complete - a.zip, b.zip, c.7z",
       "Test passed: 6 entries verified.",
       false,
       "",
       ""},
      {"a damaged archive before the last",
       true,
       {"ok", "bad", "ok"},
       "Test failed",
       "Test failed - a.zip, b.zip, c.7z",
       "b.zip: The archive is damaged: b.zip lost a byte.",
       true,
       "a.zip, c.7z: Test passed: 4 entries verified.",
       "Did not pass the test: b.zip."},
      {"the last one damaged",
       true,
       {"ok", "ok", "bad"},
       "Test failed",
       "Test failed - a.zip, b.zip, c.7z",
       "c.7z: The archive is damaged: c.7z lost a byte.",
       true,
       "a.zip, b.zip: Test passed: 3 entries verified.",
       "Did not pass the test: c.7z."},
      {"a test cancelled and one damaged",
       true,
       {"stop", "bad", "ok"},
       "Test failed",
       "Test failed - a.zip, b.zip, c.7z",
       "a.zip: Test cancelled. The archive was not modified.\nb.zip: The archive is damaged: b.zip lost a byte.",
       true,
       "c.7z: Test passed: 3 entries verified.",
       "Did not pass the test: b.zip. Test cancelled: a.zip."},
      {"extractions that completed",
       false,
       {"ok", "ok", "ok"},
       "Extraction complete",
       "Extraction complete - a.zip, b.zip, c.7z",
       "All entries were extracted. The archives were removed. 6 files already in the folder were skipped: the "
       "archive's copies were not extracted.",
       false,
       "",
       ""},
      {"one extraction cancelled",
       false,
       {"ok", "stop", "ok"},
       "Extraction cancelled",
       "Extraction cancelled - a.zip, b.zip, c.7z",
       "b.zip: Extraction cancelled. The archive was not modified.",
       false,
       "a.zip, c.7z: All entries were extracted. The archives were removed. 4 files already in the folder were "
       "skipped: the archive's copies were not extracted.",
       "Not completed: b.zip. Opening one of them again in this window resumes it or shows why it stopped."},
      {"one extraction left",
       false,
       {"bad", "bad", "ok"},
       "Extraction failed",
       "Extraction failed - a.zip, b.zip, c.7z",
       "a.zip: The archive is damaged: a.zip lost a byte.\nb.zip: The archive is damaged: b.zip lost a byte.",
       true,
       "c.7z: All entries were extracted. The archive was removed. 3 files already in the folder were skipped: the "
       "archive's copies were not extracted.",
       "Not completed: a.zip, b.zip. Opening one of them again in this window resumes it or shows why it stopped."},
  };
  const std::vector<std::string> names = {"a.zip", "b.zip", "c.7z"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::shared_ptr<const ProgressState>> jobs;
    std::vector<std::string> not_completed;
    for (size_t i = 0; i < names.size(); ++i) {
      // `i + 1` gives each archive a different count, so leaving one out of the sum or adding one
      // twice would show in the message in most rows.
      jobs.push_back(ended(names[i], c.hows[i], c.test, i + 1));
      if (c.hows[i] != "ok") not_completed.push_back(names[i]);
    }
    // The window's state is that of the last archive, with the earlier ones in `batch_before`. The
    // last is left out of that list, as it would otherwise be told twice.
    ProgressState s = *jobs.back();
    s.batch_before.assign(jobs.begin(), jobs.end() - 1);
    if (not_completed.empty()) s.batch = batch::AllDone{names.size()};
    else s.batch = batch::SomeDone{not_completed, names.size() - not_completed.size(), names.size()};
    const StatusLines l = work::status_lines(s);
    EXPECT_EQ(l.title, c.title);
    EXPECT_EQ(l.window_title, c.window_title);
    EXPECT_EQ(l.message, c.message);
    EXPECT_EQ(l.batch_failed, c.failed);
    EXPECT_EQ(l.batch_passed, c.passed);
    EXPECT_EQ(l.batch_list, c.list);
    // The archive alone, as the window showed it before the batch was told.
    s.batch = batch::Single{};
    // Both the batch and the list of earlier archives are cleared. The title then names c.7z
    // alone, so finding a.zip in it would mean that the batch was still being told.
    s.batch_before.clear();
    EXPECT_EQ(work::status_lines(s).window_title.find("a.zip"), std::string::npos);
  }
}

// An ended batch's line under the title names where every archive went: the
// one folder they share, or each folder once, not the last archive's alone.
TEST_F(Status, EndedBatchNamesEveryDestination) {
  // In the second row the first and third folders are the same. Each is named once, in the order
  // in which it first came up, and the label turns to the plural.
  struct Case {
    std::vector<std::string> folders;  // of a.zip, b.zip, c.7z
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{"/out", "/out", "/out"}, "Destination: /out"},
      {{"/one", "/два", "/one"}, "Destinations: /one, /два"},
  };
  const std::vector<std::string> names = {"a.zip", "b.zip", "c.7z"};
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<const ProgressState>> jobs;
    for (size_t i = 0; i < names.size(); ++i) {
      // `ended` gives each archive the folder /out, so the state is copied out of its shared
      // pointer, given its own folder and wrapped again.
      ProgressState job = *ended(names[i], "ok", false, 1);
      job.destination = fs::path(c.folders[i]);
      jobs.push_back(std::make_shared<const ProgressState>(std::move(job)));
    }
    ProgressState s = *jobs.back();
    s.batch_before.assign(jobs.begin(), jobs.end() - 1);
    s.batch = batch::AllDone{3};
    EXPECT_EQ(work::status_lines(s).detail, c.detail);
  }
}

// A batch stopped at a failure with more queued names the one that failed, then those not started.
TEST_F(Status, StoppedBatchNamesTheFailedArchive) {
  // The batch has three archives: in3.zip completed, in2.zip is the one shown and failed, and
  // in1.zip still waits. This makes it the second of three with one not started.
  ProgressState s = *ended("in2.zip", "bad", false, 0);
  s.batch_before = {ended("in3.zip", "ok", false, 0)};
  s.batch = batch::Running{{"in1.zip"}, 2, 3, 1};
  EXPECT_EQ(work::status_lines(s).batch_list,
            "Not completed: in2.zip. Opening one of them again in this window resumes it or shows why it stopped. Not "
            "started: in1.zip.");
  // Paused, it has not failed: the queue line names only what waits.
  s = *ended("in2.zip", "ok", false, 0);
  // Paused replaces the completed state. The batch is then set again because `s` was assigned anew
  // on the line before, which dropped it along with the earlier archives.
  work::apply_event(s, event::Paused{});
  s.batch = batch::Running{{"in1.zip"}, 2, 3, 1};
  EXPECT_EQ(work::status_lines(s).batch_list, "Not started: in1.zip.");
}

// The window's title of a user's cancel is the heading's, not a failure's.
TEST_F(Status, CancelIsTitledAsACancel) {
  // A single archive with no batch: the window title is the heading, a dash and the archive's
  // name.
  const ProgressState s = *ended("aes.zip", "stop", false, 0);
  const StatusLines l = work::status_lines(s);
  EXPECT_EQ(l.title, "Extraction cancelled");
  EXPECT_EQ(l.window_title, "Extraction cancelled - aes.zip");
}

// The first attempt is left with as much as possible behind it: a byte count, a rate, saved
// progress, a cancel and files that appeared. Anything not cleared would show up in the second
// attempt's lines.
TEST_F(Status, CheckingSpaceStartsTheRunAfresh) {
  ProgressState s = running();
  work::refresh_rates(s, T0, bytes(0, 100));
  work::refresh_rates(s, T0 + seconds(2), bytes(50, 100));
  work::apply_event(s, event::Failed{"x", true, true, true, false});
  work::apply_event(s, event::CheckingSpace{});
  EXPECT_EQ(s.lines.state, STATE_CHECKING);
  EXPECT_FALSE(s.bytes || s.rate || s.saved_failure || s.archive_left);
  EXPECT_FALSE(s.cancelled || s.files_appeared);
  const StatusLines l = work::status_lines(s);
  EXPECT_EQ(l.bytes_text, "");
  EXPECT_EQ(l.message, "");
  EXPECT_EQ(l.title, "Extracting a.zip");
  // Exactly zero, not merely small: with no byte count the bar has nothing to divide and stands at
  // its start.
  EXPECT_EQ(l.fraction, 0.0f);
}

TEST(Sinks, BytesAddAndLengthStores) {
  auto job = std::make_shared<JobCounters>();
  {
    // Each sink holds a share of the job's counters, so the counters live as long as a sink may
    // still write to them. That makes three owners inside the block and one after it.
    auto written = work::bytes_sink(job);
    auto length = work::archive_length_sink(job);
    // The byte sink adds whatever it is given by any of the three calls: 10 + 5 + 1 = 16. The
    // length sink stores instead, so 1000 and 700 are overwritten and 400 remains, as a shrinking
    // archive needs.
    written->update(10);
    written->report(5);
    written->finish(1);
    length->update(1000);
    length->report(700);
    length->finish(400);
    EXPECT_EQ(job.use_count(), 3);
  }
  EXPECT_EQ(job.use_count(), 1);
  EXPECT_EQ(job->bytes_done.load(), 16u);
  EXPECT_EQ(job->archive_length.load(), 400u);
  // Adds to the same counter as the sink, and the snapshot then reads 16 + 4 = 20.
  work::add_count(job->bytes_done, 4);
  EXPECT_EQ(read_counters(*job).bytes_done, 20u);
  EXPECT_FALSE(work::stop_requested(*job));
  // The request to stop is a flag among the shared counters, so whoever holds them can set it and
  // the worker sees it the next time it asks.
  job->stop = true;
  EXPECT_TRUE(work::stop_requested(*job));
}

// `store_error` posts each event it is given and, for a request for a path, also remembers that
// path in the slot. The path is still there after an event of another kind.
TEST(Sinks, StoreErrorKeepsTheLastRequestPath) {
  std::vector<WorkerEvent> posted;
  // Collects the events in the order they are posted, by reference to the list above, so they can
  // be looked at after the calls.
  const EventSink sink = [&](WorkerEvent e) { posted.push_back(std::move(e)); };
  std::optional<std::string> slot;
  work::store_error(slot, sink, event::RequestPath{"/a/part2"});
  // A pause carries no path. It must be posted like the rest but may not empty the slot.
  work::store_error(slot, sink, event::Paused{});
  work::report_waiting(sink, 77);
  EXPECT_EQ(slot, "/a/part2");
  // Two events from `store_error` and one from `report_waiting`. An ASSERT, since the lines after
  // it read by index.
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(std::get<event::RequestPath>(posted[0]).path, "/a/part2");
  EXPECT_EQ(std::get<event::WaitingForSpace>(posted[2]).bytes, 77u);
}

}  // namespace
