// The pieces of `kestrune extract` that stand apart from a run: wildcard
// selection, the wait for free space, the confirmation prompts, the support
// note's decision, the reports after a run, the damaged-saving gate, the
// archive list of several arguments and the stop table.
#include <gtest/gtest.h>

#include <deque>

#include "cli/app.hpp"
#include "cli/confirm.hpp"
#include "cli/extract.hpp"
#include "cli/reports.hpp"
#include "cli/select.hpp"
#include "cli/support.hpp"
#include "cli/wait.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace cli;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Splits an entry path the way the matcher expects it, so the tables below can hold paths as plain
// text.
std::vector<std::string> segs(std::string_view p) { return select::path_segments(p); }

// Compiles a pattern that a test takes to be valid. ASSERT_TRUE cannot be used here, as it returns
// without a value, so a refusal is recorded by EXPECT_TRUE and an empty pattern is handed back
// instead of reading a result that is not there.
select::Pattern pat(const std::string& text) {
  auto p = select::compile(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? *p : select::Pattern{};
}

std::vector<select::Pattern> pats(std::initializer_list<std::string> texts) {
  std::vector<select::Pattern> out;
  for (const auto& t : texts) out.push_back(pat(t));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- selection

TEST(Select, NameMatching) {
  struct Row {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Row rows[] = {
      {"*", "", true},           {"*", "anything", true},
      {"?", "", false},          {"?", "a", true},
      {"?", "ab", false},        {"a*c", "abc", true},
      {"a*c", "ac", true},       {"a*c", "acb", false},
      {"*.txt", "a.txt", true},  {"*.txt", "a.txt.gz", false},
      {"*a*a*", "banana", true}, {"*x", "banana", false},
      {"[ab]", "a", false},      {"[ab]", "[ab]", true},
      {"Docs", "docs", false},   {"?é", "aé", true},
      {"??", "é", false},        {"*?", "é", true},
      {"a\\b", "a\\b", true},    {"**", "x", true},
  };
  for (const Row& r : rows) EXPECT_EQ(select::name_matches(r.pattern, r.name), r.match) << r.pattern << " ~ " << r.name;
}

TEST(Select, PatternsAgainstEntryPaths) {
  struct Row {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Row rows[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "docs/b.txt", false},
      {"*.txt", "x.txt/inner", true},  // a top-level folder whose name ends in .txt
      {"**/*.txt", "a.txt", true},
      {"**/*.txt", "docs/deep/b.txt", true},
      {"**/*.txt", "docs/b.md", false},
      {"docs/**", "docs", true},
      {"docs/**", "docs/b.txt", true},
      {"docs/**", "other/docs/b.txt", false},
      {"docs", "docs/readme.txt", true},
      {"Docs", "docs/readme.txt", false},
      {"**", "anything/at/all", true},
      {"src/*/main.c", "src/a/main.c", true},
      {"src/*/main.c", "src/main.c", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(select::matches_entry(pat(r.pattern).segments, segs(r.path)), r.match) << r.pattern << " ~ " << r.path;
  // An entry path without segments is matched by nothing, not even **, although the plain matcher
  // just below accepts an empty pattern for an empty path.
  EXPECT_FALSE(select::matches_entry(pat("**").segments, {}));
  EXPECT_TRUE(select::matches({}, {}));
  EXPECT_FALSE(select::matches({}, segs("a")));
}

// Segments that are empty or a single dot are dropped, so four spellings compile to the same
// pattern. An absolute path and one with .. are refused, since neither names a place inside the
// archive.
TEST(Select, CompileNormalisesAndRefuses) {
  for (const char* same : {"docs", "./docs", "docs/", "docs//"})
    EXPECT_EQ(pat(same).segments, std::vector<std::string>{"docs"}) << same;
  // The text stays as it was typed, apart from the normalised segments, so a message can quote the
  // user's own spelling.
  EXPECT_EQ(pat("./docs").text, "./docs");
  auto abs = select::compile("/docs");
  ASSERT_FALSE(abs);
  EXPECT_EQ(display(abs.error()),
            "'/docs' is not a path inside the archive. Give it as the archive lists it, such as docs/readme.txt. "
            "Nothing was modified");
  EXPECT_FALSE(select::compile("docs/../x"));
  // A lone dot loses its only segment and would leave a pattern that names nothing, so it has a
  // refusal of its own.
  auto empty = select::compile(".");
  ASSERT_FALSE(empty);
  EXPECT_EQ(display(empty.error()),
            "'.' names no entry. Give a path as the archive lists it, such as docs/readme.txt. Nothing was modified");
}

// Exact paths can be used as they are, without comparing them to the entry list. A wildcard needs
// that list, and so does an exclusion even without a wildcard, because what remains after it can
// only be found by going through the entries.
TEST(Select, OnlyExactPathsNeedNoMatching) {
  EXPECT_FALSE(select::needs_matching({"docs", "bin/tool.exe"}, {}));
  EXPECT_FALSE(select::needs_matching({}, {}));
  EXPECT_TRUE(select::needs_matching({"docs/*"}, {}));
  EXPECT_TRUE(select::needs_matching({"a?"}, {}));
  EXPECT_TRUE(select::needs_matching({}, {"docs"}));
}

TEST(Select, ChoiceIsReducedToWholeFolders) {
  // docs and docs/sub have folder entries of their own and src has none, so the rows cover both
  // ways a folder can become whole.
  const std::vector<std::string> entries = {"a.txt",    "docs",           "docs/b.txt", "docs/c.md",
                                            "docs/sub", "docs/sub/d.txt", "src/e.txt",  "src/f.c"};
  struct Row {
    std::vector<std::string> only;
    std::vector<std::string> exclude;
    std::vector<std::string> want;
  };
  // A folder stands for its contents only when everything listed at and below it is chosen.
  // Excluding docs leaves both files of src, which become src. Excluding docs/c.md breaks up docs,
  // but docs/sub stays whole, so the result is docs/b.txt, docs/sub and src besides a.txt.
  const Row rows[] = {
      {{"*.txt"}, {}, {"a.txt"}},
      // The folder entry docs/sub is no .txt, so its one file is listed alone.
      {{"**/*.txt"}, {}, {"a.txt", "docs/b.txt", "docs/sub/d.txt", "src/e.txt"}},
      {{"**/*.txt"}, {"docs/**"}, {"a.txt", "src/e.txt"}},
      {{}, {"docs"}, {"a.txt", "src"}},
      // The folder entry docs itself is not below docs.
      {{"docs/*"}, {}, {"docs/b.txt", "docs/c.md", "docs/sub"}},
      {{"docs", "src/*.c"}, {}, {"docs", "src/f.c"}},
      {{}, {"docs/c.md"}, {"a.txt", "docs/b.txt", "docs/sub", "src"}},
  };
  for (const Row& r : rows) {
    std::vector<select::Pattern> only, exclude;
    for (const auto& t : r.only) only.push_back(pat(t));
    for (const auto& t : r.exclude) exclude.push_back(pat(t));
    auto c = select::choose("t.zip", entries, only, exclude);
    ASSERT_TRUE(c) << display(c.error());
    // The label guards against rows that have only exclusions, where only[0] does not exist.
    EXPECT_EQ(c->paths, r.want) << (r.only.empty() ? std::string() : r.only[0]);
  }
}

TEST(Select, EntriesWithoutAFolderEntryReduceToTheFolder) {
  auto c = select::choose("t.zip", {"docs/a", "docs/b", "x"}, pats({"docs/*"}), {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->paths, std::vector<std::string>{"docs"});
}

TEST(Select, RefusalsAndNotes) {
  const std::vector<std::string> entries = {"a.txt", "docs/b.txt"};
  // An inclusion that matches nothing is an error, unlike an exclusion that matches nothing, which
  // is only noted at the end of this test.
  auto none = select::choose("t.zip", entries, pats({"*.pdf"}), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(display(none.error()),
            "'*.pdf' matches no entry in t.zip. Run `kestrune list` on it to see its paths. Nothing was modified");
  // A pattern with a backslash and no slash looks like a path written the Windows way, so the
  // refusal adds a sentence about separators.
  auto hint = select::choose("t.zip", entries, pats({"docs\\*.pdf"}), {});
  ASSERT_FALSE(hint);
  EXPECT_EQ(display(hint.error()),
            "'docs\\*.pdf' matches no entry in t.zip. Paths use / between folders, as `kestrune list` shows them. Run "
            "`kestrune list` on it to see its paths. Nothing was modified");
  // This one already has a slash, so the backslash may be part of a name and the extra sentence is
  // left out.
  auto mixed = select::choose("t.zip", entries, pats({"a/docs\\*.pdf"}), {});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(display(mixed.error()).find("Paths use /"), std::string::npos);
  // A single * is enough to exclude everything, since it matches the folder docs and with it
  // docs/b.txt. The first argument is only the archive's name for the message, so it can carry the
  // count of parts.
  for (const char* all : {"*", "**"}) {
    auto ex = select::choose("game.7z.001 (+2 more parts)", entries, {}, pats({all}));
    ASSERT_FALSE(ex);
    EXPECT_EQ(display(ex.error()),
              "every entry of game.7z.001 (+2 more parts) is excluded, so there is nothing to extract. Nothing was "
              "modified");
  }
  // Exclusions that match nothing are returned beside the choice so that they can be reported, and
  // they do not stop it.
  auto noted = select::choose("t.zip", entries, {}, pats({"nothing*", "docs"}));
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->unmatched_excludes, std::vector<std::string>{"nothing*"});
  EXPECT_EQ(noted->paths, std::vector<std::string>{"a.txt"});
}

// A run that was already begun has a fixed selection, and patterns given on resuming may only
// agree with it. No recorded list means that every entry was selected, so any narrowing is
// refused.
TEST(Select, ResumedSelectionMustAgree) {
  const std::vector<std::string> entries = {"docs/a", "docs/b"};
  auto every = select::check_resumed(std::nullopt, entries, pats({"docs/*"}), {});
  ASSERT_FALSE(every);
  EXPECT_EQ(display(every.error()),
            "this archive is partially extracted with every entry selected. Resume it without choosing entries, or run "
            "restore first. Nothing was modified");
  const std::optional<std::vector<fs::path>> recorded = std::vector<fs::path>{"docs"};
  EXPECT_TRUE(select::check_resumed(recorded, entries, pats({"docs/*"}), {}));
  // With no entries at all the pattern can match only the recorded path itself, and that is
  // enough.
  EXPECT_TRUE(select::check_resumed(recorded, {}, pats({"docs"}), {}));  // matches the recorded path
  auto other = select::check_resumed(recorded, entries, pats({"src/*"}), {});
  ASSERT_FALSE(other);
  EXPECT_EQ(display(other.error()),
            "this archive is partially extracted with other entries selected, and 'src/*' matches none of them. Resume "
            "it without choosing entries to finish those, or run restore first. Nothing was modified");
  // docs was recorded as a whole and docs/a lies below it, so the exclusion would take away
  // something the earlier run had promised.
  auto excl = select::check_resumed(recorded, entries, {}, pats({"docs/a"}));
  ASSERT_FALSE(excl);
  EXPECT_EQ(display(excl.error()),
            "this archive is partially extracted with entries selected that 'docs/a' excludes. Resume it without "
            "choosing entries to finish those, or run restore first. Nothing was modified");
  // Nothing recorded lies under src, so this exclusion changes nothing and is allowed.
  EXPECT_TRUE(select::check_resumed(recorded, entries, {}, pats({"src"})));
}

// ---------------------------------------------------------------- waiting for space

namespace {

// A clock that moves only when the wait sleeps, and a free space that follows a script.
struct FakeWait {
  // Only the sleep hook moves this, so no test depends on real time or takes as long as the wait
  // it describes.
  std::chrono::steady_clock::time_point t{};
  std::deque<uint64_t> free;  // one value per reading; the last one repeats
  int readings = 0;
  int sleeps = 0;
  std::vector<uint64_t> reports;

  // The three lambdas work on this object itself, so after the wait a test reads the counters, the
  // clock and the rest of the script directly from it.
  WaitHooks hooks() {
    WaitHooks h;
    h.free_space = [this](const fs::path&) -> Result<uint64_t> {
      ++readings;
      uint64_t v = free.front();
      if (free.size() > 1) free.pop_front();
      return v;
    };
    h.now = [this] { return t; };
    h.sleep = [this](std::chrono::milliseconds d) {
      ++sleeps;
      t += d;
    };
    return h;
  }
  // Collects the shortfalls in the order in which they are reported, one for each reading that is
  // followed by more waiting.
  std::function<void(uint64_t)> report() {
    return [this](uint64_t missing) { reports.push_back(missing); };
  }
};

}  // namespace

TEST(Wait, EnoughSpaceAfterAPeriod) {
  FakeWait f;
  f.free = {1000, 1200, 1600};
  // The target is set once, at the first reading. Were it worked out anew from 1200, the second
  // report would be 500 again instead of 300.
  auto r = wait_for_space(
      "/dest", 500, std::nullopt, [] { return false; }, f.report(), f.hooks());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WaitOutcome::Enough);
  EXPECT_EQ(f.readings, 3);
  EXPECT_EQ(f.reports, (std::vector<uint64_t>{500, 300}));
  EXPECT_EQ(f.sleeps, 100);  // two periods of 5 s in steps of 100 ms
}

TEST(Wait, SpaceAlreadyThereStillWaitsOnePeriod) {
  FakeWait f;
  f.free = {5000};
  auto r = wait_for_space(
      "/dest", 0, std::nullopt, [] { return false; }, f.report(), f.hooks());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WaitOutcome::Enough);
  // The shortfall of 0 is still passed on, so the receiver has to cope with it.
  EXPECT_EQ(f.reports, std::vector<uint64_t>{0});
  EXPECT_EQ(f.t - std::chrono::steady_clock::time_point{}, std::chrono::seconds(5));
}

TEST(Wait, UnknownNeedAsksFor64MiB) {
  FakeWait f;
  // The script starts at 10 and not at 0 to show that the need is added to what was free at first,
  // not compared with the free space alone.
  f.free = {10, 10 + UNKNOWN_NEED - 1, 10 + UNKNOWN_NEED};
  auto r = wait_for_space(
      "/dest", std::nullopt, std::nullopt, [] { return false; }, f.report(), f.hooks());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WaitOutcome::Enough);
  EXPECT_EQ(f.reports, (std::vector<uint64_t>{UNKNOWN_NEED, 1}));
}

TEST(Wait, CancelIsSeenWithinAStep) {
  FakeWait f;
  f.free = {0};
  int asked = 0;
  auto r = wait_for_space(
      "/dest", 100, std::nullopt, [&] { return ++asked == 7; }, f.report(), f.hooks());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WaitOutcome::Cancelled);
  EXPECT_EQ(f.sleeps, 6);
  EXPECT_EQ(f.readings, 1);
}

// Time over the limit is noticed at the next reading and not in between, so the wait can last up
// to one period longer than asked: 15 s for a limit of 12.
TEST(Wait, GivesUpAtTheFirstReadingPastTheLimit) {
  FakeWait f;
  f.free = {0};
  auto r = wait_for_space(
      "/dest", 100, std::chrono::seconds(12), [] { return false; }, f.report(), f.hooks());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WaitOutcome::GaveUp);
  EXPECT_EQ(f.t - std::chrono::steady_clock::time_point{}, std::chrono::seconds(15));
  FakeWait zero;
  zero.free = {0};
  auto z = wait_for_space(
      "/dest", 100, std::chrono::seconds(0), [] { return false; }, zero.report(), zero.hooks());
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, WaitOutcome::GaveUp);
  EXPECT_EQ(zero.readings, 2);
}

// First reading and need add up to more than 64 bits can hold. The target stays at the maximum,
// which is why the first shortfall is 5 and not 100.
TEST(Wait, TargetSaturates) {
  FakeWait f;
  f.free = {UINT64_MAX - 5, UINT64_MAX - 1};
  auto r = wait_for_space(
      "/dest", 100, std::chrono::seconds(5), [] { return false; }, f.report(), f.hooks());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WaitOutcome::GaveUp);
  EXPECT_EQ(f.reports, std::vector<uint64_t>{5});
}

TEST(Wait, FreeSpaceErrorsAreReturned) {
  WaitHooks h = FakeWait{}.hooks();
  h.free_space = [](const fs::path&) -> Result<uint64_t> { return fail("statvfs failed"); };
  auto r = wait_for_space(
      "/dest", 1, std::nullopt, [] { return false; }, [](uint64_t) {}, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "statvfs failed");
}

// The rows sit on both sides of each change of unit: 119 s and 120 s for minutes, 3600 s and 7200
// s for hours. One hour is therefore still written as 60 min.
TEST(Wait, LimitTexts) {
  struct Row {
    int64_t s;
    const char* text;
  };
  for (const Row& r : {Row{3600, "60 min"}, Row{7200, "2 h 0 min"}, Row{90, "90 s"}, Row{150, "2 min"},
                       Row{120, "2 min"}, Row{119, "119 s"}, Row{7261, "2 h 1 min"}, Row{0, "0 s"}})
    EXPECT_EQ(wait_text(std::chrono::seconds(r.s)), r.text) << r.s;
}

TEST(Wait, WaitingLineOncePerWait) {
  std::string buf;
  Writer w = Writer::into(&buf, false);
  // The line remembers that it was shown, so the second call below adds nothing to the buffer.
  WaitingLine line{1500000000, std::chrono::seconds(3600)};
  line.show(w);
  line.show(w);
  EXPECT_EQ(buf,
            "Waiting for 1.5 GB more free space on the destination (Ctrl+C to stop; the run can be resumed). Giving up "
            "in 60 min.\n");
  EXPECT_EQ((WaitingLine{999, std::chrono::seconds(90)}.text()),
            "Waiting for 999 B more free space on the destination (Ctrl+C to stop; the run can be resumed). Giving up "
            "in 90 s.\n");
  EXPECT_NE((WaitingLine{999950, std::chrono::seconds(90)}.text()).find(" 1.0 MB more"), std::string::npos);
  // Without a known amount the figure is left out of the sentence altogether, and the limit is
  // still given.
  EXPECT_EQ((WaitingLine{std::nullopt, std::chrono::seconds(150)}.text()),
            "Waiting for more free space on the destination (Ctrl+C to stop; the run can be resumed). Giving up in 2 "
            "min.\n");
}

// ---------------------------------------------------------------- confirmation

namespace {

// Stands in for a terminal: the question goes into shown, and answer is returned for each line
// that is read. shown is declared before w, so that the string exists when the writer is pointed
// at it.
struct FakeAsker {
  std::string shown;
  Writer w = Writer::into(&shown, false);
  std::string answer;
  // The result points back into this object for its output and its answer, so it must not be used
  // after the FakeAsker is gone.
  Asker asker(bool terminal) {
    Asker a;
    a.stdin_is_terminal = terminal;
    a.read_line = [this]() -> Result<std::string> { return answer; };
    a.out = &w;
    return a;
  }
};

}  // namespace

// Blanks around the answer are dropped, the tab and the carriage return included. After that only
// y, Y and yes agree; Yes and YES do not, and everything else counts as a refusal.
TEST(Confirm, Answers) {
  for (const char* yes : {"y", "Y", "yes", "  y ", "\tyes\r"}) EXPECT_TRUE(answer_confirms(yes)) << yes;
  for (const char* no : {"", "n", "Yes", "YES", "ye", "yess", "y y", "no"}) EXPECT_FALSE(answer_confirms(no)) << no;
}

TEST(Confirm, ExtractQuestionAndCancel) {
  FakeAsker f;
  f.answer = " y ";
  EXPECT_TRUE(confirm_extract("t.zip", "/d/t", PromptKind::Plain, f.asker(true)));
  EXPECT_EQ(f.shown, "\nExtract to /d/t and remove t.zip during extraction? [y/N] ");
  FakeAsker g;
  // Yes with a capital is not one of the accepted answers, so it cancels, and the error states
  // that the archive is untouched.
  g.answer = "Yes";
  auto r = confirm_extract("t.zip", "/d/t", PromptKind::Plain, g.asker(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "extraction cancelled. The archive was not modified");
}

// The warnings about lost data have to be read before the question, so the test pins the start of
// the text, the sentence on solid blocks and the very end.
TEST(Confirm, SkipDamagedSentencesComeFirst) {
  FakeAsker f;
  f.answer = "yes";
  EXPECT_TRUE(confirm_extract("a.7z", "/d/a", PromptKind::SkipDamagedSolid, f.asker(true)));
  // rfind with position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(f.shown.rfind("\nWith --skip-damaged, what decodes", 0), 0u);
  EXPECT_NE(f.shown.find("\nThis archive has solid blocks."), std::string::npos);
  // 58 is the length of the expected question with its leading line break and trailing space, so
  // nothing may follow it.
  EXPECT_EQ(f.shown.substr(f.shown.size() - 58), "\nExtract to /d/a and remove a.7z during extraction? [y/N] ");
}

// With nobody there to answer, the functions refuse at once and name the options that would
// replace the answer. The more a prompt kind puts at risk, the more the refusal spells out.
TEST(Confirm, RefusalsOutsideATerminal) {
  struct Row {
    PromptKind kind;
    const char* text;
  };
  const Row rows[] = {
      {PromptKind::Plain,
       "Kestrune removes the archive during extraction; pass --yes to confirm, or --keep-archive to keep it"},
      {PromptKind::SkipDamaged,
       "Kestrune removes the archive during extraction, and with --skip-damaged the data of damaged entries with it "
       "once what decodes of them is saved; pass --yes to confirm, or --keep-archive to keep it"},
      {PromptKind::SkipDamagedSolid,
       "Kestrune removes the archive during extraction, and with --skip-damaged the data of damaged entries with it "
       "once what decodes of them is saved. In a solid block the files after data that cannot be decoded are lost "
       "with nothing saved; pass --yes to confirm, or --keep-archive to keep it"},
  };
  for (const Row& r : rows) {
    FakeAsker f;
    auto e = confirm_extract("t.zip", "/d", r.kind, f.asker(false));
    ASSERT_FALSE(e);
    EXPECT_EQ(display(e.error()), r.text);
    // A question that cannot be answered must not be printed either.
    EXPECT_TRUE(f.shown.empty());
  }
  FakeAsker f;
  // true adds the part about solid blocks. This refusal offers --yes alone, without
  // --keep-archive, and says that the extraction was not continued.
  auto sd = confirm_skip_damaged(true, f.asker(false));
  ASSERT_FALSE(sd);
  EXPECT_EQ(
      display(sd.error()),
      "--skip-damaged removes the data of damaged entries from the archive after saving what decodes of them, and "
      "in a solid block the files after data that cannot be decoded are lost with nothing saved; pass --yes to "
      "confirm. The extraction was not continued");
  auto nested = confirm_nested(2, f.asker(false));
  ASSERT_FALSE(nested);
  EXPECT_EQ(display(nested.error()),
            "Kestrune removes each nested archive during extraction; pass --yes to confirm, or --keep-archive to keep "
            "them");
}

TEST(Confirm, SkipDamagedAndNestedQuestions) {
  FakeAsker f;
  f.answer = "n";
  // This question belongs to an extraction that has already begun, so declining speaks of saved
  // progress and does not claim that the archive is unmodified.
  auto r = confirm_skip_damaged(false, f.asker(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "the extraction was not continued. Progress is saved as it was");
  EXPECT_EQ(f.shown,
            "\nContinue, saving what decodes of damaged entries as NAME.damaged and removing their data from the "
            "archive, so no other program can try them again? [y/N] ");
  // One archive is asked about without a number, several with their count. The second asker also
  // shows that YES is not taken as consent here.
  FakeAsker one, two;
  one.answer = "y";
  EXPECT_TRUE(confirm_nested(1, one.asker(true)));
  EXPECT_EQ(one.shown, "\nExtract the archive inside and remove them during extraction? [y/N] ");
  two.answer = "YES";
  auto n = confirm_nested(3, two.asker(true));
  ASSERT_FALSE(n);
  EXPECT_EQ(display(n.error()), "extraction cancelled. Nothing was modified");
  EXPECT_EQ(two.shown, "\nExtract 3 archives inside and remove them during extraction? [y/N] ");
}

// ---------------------------------------------------------------- support note

TEST(Support, MarkerIsReadLeniently) {
  // The marker holds a time in seconds as decimal text. Blanks around it and a plus sign are
  // accepted; words, a negative number and one too large for 64 bits give no value instead of an
  // error, so a spoilt marker cannot get in the way of a run.
  EXPECT_EQ(parse_support_marker("1700000000"), 1700000000u);
  EXPECT_EQ(parse_support_marker("  +42\n"), 42u);
  EXPECT_FALSE(parse_support_marker("soon"));
  EXPECT_FALSE(parse_support_marker(""));
  EXPECT_FALSE(parse_support_marker("-5"));
  EXPECT_FALSE(parse_support_marker("99999999999999999999999"));
}

// Asking has a side effect: a call that answers yes also records the time, so the order of the
// calls below matters.
TEST(Support, DueOncePerThirtyDays) {
  TempDir dir;
  const fs::path state = dir / "state";
  const uint64_t now = 1700000000;
  // Below the threshold the answer is no and no marker is written, so a small run does not use up
  // the thirty days.
  EXPECT_FALSE(support_due_at(4999999999ull, state, now));
  EXPECT_FALSE(fs::exists(state / "support-shown"));
  // Without a folder to keep the marker in, the note could come back after every run, so it is not
  // due at all.
  EXPECT_FALSE(support_due_at(SUPPORT_MIN_SAVED, std::nullopt, now));
  // The state folder does not exist before this call, which has to create it to leave the marker
  // that is read next.
  EXPECT_TRUE(support_due_at(SUPPORT_MIN_SAVED, state, now));
  EXPECT_EQ(testing_support::read_file(state / "support-shown"), "1700000000");
  // Thirty days are 30 * 86400 = 2592000 s. One second less is too early, and exactly that many is
  // enough.
  EXPECT_FALSE(support_due_at(SUPPORT_MIN_SAVED, state, now + 2591999));
  EXPECT_TRUE(support_due_at(SUPPORT_MIN_SAVED, state, now + 2592000));
  write_file(state / "support-shown", std::to_string(now + 1000000000));
  EXPECT_FALSE(support_due_at(SUPPORT_MIN_SAVED, state, now));  // a time in the future keeps it away
  // A marker that cannot be read counts as if the note had never been shown.
  write_file(state / "support-shown", "garbage");
  EXPECT_TRUE(support_due_at(SUPPORT_MIN_SAVED, state, now));
}

TEST(Support, PageAndEnvironment) {
  // Only the first two letters of the locale decide, in either case, so both Chinese locales lead
  // to the same page. A lone z is too short to count, and everything else gets the English page.
  EXPECT_EQ(support_page("zh_CN.UTF-8", "cli"), std::string(SUPPORT_PAGE_ZH) + "?utm_source=cli");
  EXPECT_EQ(support_page("ZH_TW", "cli"), std::string(SUPPORT_PAGE_ZH) + "?utm_source=cli");
  for (const char* en : {"z", "C", "", "en_US.UTF-8"})
    EXPECT_EQ(support_page(en, "cli"), std::string(SUPPORT_PAGE_EN) + "?utm_source=cli") << en;
  using Env = std::map<std::string, std::string>;
  // Builds an environment lookup from a map. The inner lambda keeps its own copy, because the map
  // in each call below is a temporary that ends before a stored lookup would.
  auto lookup = [](const Env& env) -> EnvLookup {
    return [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_TRUE(support_allowed(lookup({})));
  // A variable that is set to 0 or to nothing counts as not set, so neither of these switches the
  // note off.
  EXPECT_TRUE(support_allowed(lookup({{"CI", "0"}, {"KESTRUNE_NO_SUPPORT", ""}})));
  EXPECT_FALSE(support_allowed(lookup({{"CI", "true"}})));
  EXPECT_FALSE(support_allowed(lookup({{"KESTRUNE_NO_SUPPORT", "1"}})));
  // LC_ALL goes before LANG, but only when it has a value. Set to C it wins, even though LANG
  // names a real language.
  EXPECT_EQ(support_locale(lookup({{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", ""}})), "zh_CN.UTF-8");
  EXPECT_EQ(support_locale(lookup({{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "C"}})), "C");
  EXPECT_EQ(support_line(5000000000ull, "P"), "Kestrune saved you 5.0 GB. Support it: P");
}

// ---------------------------------------------------------------- reports

namespace {

// Only the path and the saved bytes vary between tests; the size is fixed at 100, so a saved value
// of 0 stands for an entry of which nothing could be kept.
journal::DamagedEntry damaged(const char* path, uint64_t saved) {
  journal::DamagedEntry d;
  d.path = path;
  d.size = 100;
  d.saved = saved;
  return d;
}

// Returns what follows the header and the k lines of the list. For three entries it steps over
// four line breaks and so lands on the closing sentence.
std::string lines_after_list(const std::string& report, size_t k) {
  size_t pos = 0;
  for (size_t i = 0; i < k + 1; ++i) pos = report.find('\n', pos) + 1;
  return report.substr(pos);
}

}  // namespace

TEST(Reports, DamagedEntries) {
  struct Row {
    std::vector<uint64_t> saved;
    bool kept;
    const char* header;
    const char* closing;
  };
  // The closing sentence depends on three things: whether the archive was kept, whether there is
  // one entry or several, and how many have nothing saved. In the first row 5 and 7 leave .damaged
  // files and the 0 does not, hence the 1 with nothing saved. A kept archive needs none of this,
  // since it still holds the data.
  const Row rows[] = {
      {{5, 0, 7},
       false,
       "3 entries are damaged in the archive and were not extracted whole:\n",
       "Their data was removed from the archive with the rest, so the .damaged files are all that is left of them, "
       "and nothing is left of the 1 with nothing saved.\n"},
      {{0},
       true,
       "1 entry is damaged in the archive and was not extracted whole:\n",
       "The archive was kept and still holds it as it is.\n"},
      {{0, 0},
       true,
       "2 entries are damaged in the archive and were not extracted whole:\n",
       "The archive was kept and still holds them as they are.\n"},
      {{9},
       false,
       "1 entry is damaged in the archive and was not extracted whole:\n",
       "Its data was removed from the archive with the rest, so the .damaged file is all that is left of it.\n"},
      {{0},
       false,
       "1 entry is damaged in the archive and was not extracted whole:\n",
       "Its data was removed from the archive with the rest, and nothing of it was saved.\n"},
      {{0, 0},
       false,
       "2 entries are damaged in the archive and were not extracted whole:\n",
       "Their data was removed from the archive with the rest, and nothing of them was saved.\n"},
      {{1, 2},
       false,
       "2 entries are damaged in the archive and were not extracted whole:\n",
       "Their data was removed from the archive with the rest, so the .damaged files are all that is left of them.\n"},
  };
  for (const Row& r : rows) {
    engine::Completed c;
    for (size_t i = 0; i < r.saved.size(); ++i) c.damaged.push_back(damaged("e", r.saved[i]));
    std::string buf;
    Writer w = Writer::into(&buf, false);
    report_damaged_entries(c, r.kept, w);
    EXPECT_EQ(buf.rfind(r.header, 0), 0u) << buf;
    EXPECT_EQ(lines_after_list(buf, r.saved.size()), r.closing);
  }
  // The sentence about the saved list appears only when the run has recorded a path for it, so it
  // is tested apart from the table.
  engine::Completed with_file;
  with_file.damaged.push_back(damaged("x", 0));
  with_file.report_path = "/d/kestrune-damaged-entries.txt";
  std::string buf;
  Writer w = Writer::into(&buf, false);
  report_damaged_entries(with_file, true, w);
  EXPECT_NE(buf.find("\nThis list is saved in /d/kestrune-damaged-entries.txt.\n"), std::string::npos);
}

TEST(Reports, RenamedCopiesShowTenThenACount) {
  std::vector<std::pair<std::string, std::string>> renames;
  for (int i = 0; i < 12; ++i)
    renames.emplace_back("f" + std::to_string(i) + ".txt", "f" + std::to_string(i) + " (2).txt");
  std::string buf;
  Writer w = Writer::into(&buf, false);
  list_renamed_copies(renames, "/d", w);
  // Ten copies and the line with the rest make 11 line breaks. The copies shown are f0 to f9, so
  // f10 is the first that must not appear.
  EXPECT_EQ(std::count(buf.begin(), buf.end(), '\n'), 11);
  EXPECT_EQ(buf.rfind("The archive's copy of /d/f0.txt was saved as /d/f0 (2).txt.\n", 0), 0u);
  EXPECT_NE(buf.find("\nand 2 more\n"), std::string::npos);
  EXPECT_EQ(buf.find("f10"), std::string::npos);
  buf.clear();
  // QUIET is a global, so it has to be set back right after the call, or it would silence the
  // tests that run later in the same process.
  QUIET = true;
  list_renamed_copies(renames, "/d", w);
  QUIET = false;
  EXPECT_TRUE(buf.empty());
}

TEST(Reports, DecodeAdvice) {
  auto advice = [](DecodeFailure f) {
    std::string buf;
    Writer w = Writer::into(&buf, false);
    advise_decode_failure(f, w);
    return buf;
  };
  // Only the fourth field is set, which gives the text for an entry that is already partly
  // written. The archive cannot be restored from there, so the advice says so instead of offering
  // the command.
  const std::string partly = advice({"./a.zip", "/d/a", false, true, false});
  EXPECT_EQ(partly.rfind("The data of this entry did not decode. Progress is saved. Part of the entry is already", 0),
            0u);
  EXPECT_NE(partly.find("`kestrune restore` cannot give the archive back at this point"), std::string::npos);
  EXPECT_NE(partly.find("stay in /d/a, with what"), std::string::npos);
  EXPECT_EQ(std::count(partly.begin(), partly.end(), '\n'), 4);
  // With the third and fifth fields set, the text allows for a later entry of the same solid block
  // as the cause, and restoring merely discards the progress, because the archive is still
  // complete.
  const std::string kept = advice({"./a.zip", "/d/a", true, false, true});
  EXPECT_EQ(kept.rfind("The data of this entry, or of one after it in the same solid block, did not decode.", 0), 0u);
  EXPECT_NE(kept.find("  To stop instead, run `kestrune restore ./a.zip`, which discards the progress and leaves the "
                      "archive as it is.\n"),
            std::string::npos);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 3);
  // With no field set the archive is being used up, so restore is offered for the entries not yet
  // extracted, and --keep-archive is mentioned as the choice for another time.
  const std::string plain = advice({"a.zip", "/d/a", false, false, false});
  EXPECT_NE(plain.find("  To stop instead, run `kestrune restore a.zip`: the entries not yet extracted"),
            std::string::npos);
  EXPECT_NE(plain.find("  With --keep-archive from the start"), std::string::npos);
}

// ---------------------------------------------------------------- saving damaged entries

namespace {

// Builds a session with one unit for each entry. Only path and kind are filled in, and all else
// keeps its default, so the check under test can depend on nothing more.
engine::Session session_of(std::initializer_list<std::pair<const char*, archive::EntryKind>> entries) {
  engine::Session s;
  for (const auto& [path, kind] : entries) {
    archive::Unit u;
    archive::UnitEntry e;
    e.path = path;
    e.kind = kind;
    u.entries.push_back(e);
    s.units.push_back(u);
  }
  return s;
}

}  // namespace

TEST(DamagedSaving, Refusals) {
  TempDir dir;
  using K = archive::EntryKind;
  // The list of damaged entries is written at the top of the output folder, so an entry of the
  // same name inside docs is not in its way.
  EXPECT_TRUE(check_damaged_saving(session_of({{"a.txt", K::File}, {"docs/kestrune-damaged-entries.txt", K::File}}),
                                   dir.path(), false));
  // The last argument marks an extraction that replaces files. It is refused as such, whatever the
  // entries are called.
  auto replaces = check_damaged_saving(session_of({{"a.txt", K::File}}), dir.path(), true);
  ASSERT_FALSE(replaces);
  EXPECT_EQ(display(replaces.error()).rfind("damaged entries cannot be saved in an extraction that replaces", 0), 0u);
  // The name is compared without regard to case, since on some file systems both spellings would
  // be the same file. The message gives the list's own spelling.
  auto report = check_damaged_saving(session_of({{"KESTRUNE-DAMAGED-ENTRIES.TXT", K::File}}), dir.path(), false);
  ASSERT_FALSE(report);
  EXPECT_EQ(display(report.error()),
            "the archive holds 'kestrune-damaged-entries.txt', which is the name of the list an extraction that goes "
            "past damaged entries leaves in the output folder, so damaged entries cannot be saved in this extraction. "
            "Nothing was modified");
  // If a.txt turned out damaged, its saved part would take the name of another entry, so the clash
  // is refused before the extraction and not when the damage is met.
  auto twin = check_damaged_saving(session_of({{"a.txt", K::File}, {"a.txt.damaged", K::File}}), dir.path(), false);
  ASSERT_FALSE(twin);
  EXPECT_EQ(
      display(twin.error()),
      "the archive holds 'a.txt.damaged' as well as 'a.txt', which is the name the second would be saved under if "
      "it were damaged, so damaged entries cannot be saved in this extraction. Nothing was modified");
  // A link's name plus ".damaged" is no concern: links are never saved damaged.
  EXPECT_TRUE(check_damaged_saving(session_of({{"l", K::Link}, {"l.damaged", K::File}}), dir.path(), false));
  // This clash is with a file on disk and not with an entry: it was there before the run, and
  // saving the damaged part would overwrite it.
  write_file(dir / "b.bin.damaged", "x");
  auto there = check_damaged_saving(session_of({{"b.bin", K::File}}), dir.path(), false);
  ASSERT_FALSE(there);
  EXPECT_EQ(display(there.error()),
            (dir / "b.bin.damaged").string() +
                " already exists, and 'b.bin' would be saved under that name if it were damaged. Kestrune does not "
                "replace a file it did not create. Move it or choose another destination. Nothing was modified");
  // The same entry passes when the output folder does not exist yet, as there is nothing in it to
  // clash with.
  EXPECT_TRUE(check_damaged_saving(session_of({{"b.bin", K::File}}), dir / "not-yet", false));
}

// ---------------------------------------------------------------- several archives

TEST(Several, ArchiveListDropsRepeatsAndNamedSideFiles) {
  TempDir dir;
  write_file(dir / "a.zip", "PK");
  write_file(dir / "b.zip", "PK");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "a.zip", dir / "sub" / "link.zip");
  const fs::path a = dir / "a.zip", b = dir / "b.zip";
  // Six arguments come down to two archives. The path through sub/.. and the symbolic link both
  // lead to a.zip, and the two side files belong to archives that are named themselves. What stays
  // keeps its order and the spelling given first.
  auto list = archives_to_extract({a, b, dir / "sub" / ".." / "a.zip", dir / "sub" / "link.zip",
                                   fs::path(a.string() + ".kestrune"), fs::path(b.string() + ".kestrune-tail")});
  ASSERT_TRUE(list) << display(list.error());
  EXPECT_EQ(*list, (std::vector<fs::path>{a, b}));
  // A side file is dropped only when its archive is in the list too. Given alone it is passed on
  // unchanged.
  auto alone = archives_to_extract({fs::path(a.string() + ".kestrune")});
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, std::vector<fs::path>{fs::path(a.string() + ".kestrune")});
  // A pack's partial archive is refused while its pack journal is there to
  // finish it; without the journal, salvage opens it.
  write_file(dir / "c.zip.kestrune-pack", "{}");
  // The partial archive itself is never created here, so the pack journal written just before is
  // what brings the refusal.
  auto packing = archives_to_extract({dir / "c.zip.kestrune-packing"});
  EXPECT_FALSE(packing);
}

TEST(Several, StopRows) {
  const std::vector<std::string> names = {"a.zip", "b.zip", "c.zip"};
  // The index names the archive at which the run stopped. Those before it were extracted, those
  // after it were not started, and only its own row depends on the exit status and on whether
  // progress was saved.
  auto rows = stop_rows(names, 1, ExitStatus::Interrupted, true);
  // Stops the test before the rows are indexed if one is missing.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status, "extracted");
  EXPECT_EQ(rows[1].status, "paused, progress saved");
  EXPECT_EQ(rows[2].status, "not started");
  // Without saved progress the row must not promise any, and with it a failure is still told apart
  // from an interruption, which reads as paused.
  EXPECT_EQ(stop_rows(names, 1, ExitStatus::NoSpace, false)[1].status, "not extracted");
  EXPECT_EQ(stop_rows(names, 0, ExitStatus::Failure, true)[0].status, "not extracted, progress saved");
}
