// The confirmation prompts: answers, questions and refusals outside a terminal.
#include <gtest/gtest.h>

#include "cli/confirm.hpp"
#include "cli/output.hpp"

using namespace kestrune;

using namespace cli;

namespace {

// Drives the confirmation prompts with a scripted answer and compares the question shown, the
// outcome and the error text. FakeAsker supplies the answer through a callback and collects the
// question in shown through its writer. The Asker it hands out holds a pointer to w and a callback
// that captures this, so the FakeAsker must outlive it and stay in place. With terminal true the
// tests check questions and cancellations; with false they check the refusals.
struct FakeAsker {
  std::string shown;
  Writer w = Writer::into(&shown, false);
  std::string answer;
  Asker asker(bool terminal) {
    Asker a;
    a.stdin_is_terminal = terminal;
    a.read_line = [this]() -> Result<std::string> { return answer; };
    a.out = &w;
    return a;
  }
};

}  // namespace

TEST(Confirm, Answers) {
  // Spaces, a tab and a carriage return around the answer are ignored, but letter case counts: Y
  // confirms while Yes and YES do not. An empty answer means no, as the capital N in [y/N] tells
  // the user.
  for (const char* yes : {"y", "Y", "yes", "  y ", "\tyes\r"}) EXPECT_TRUE(answer_confirms(yes)) << yes;
  for (const char* no : {"", "n", "Yes", "YES", "ye", "yess", "y y", "no"}) EXPECT_FALSE(answer_confirms(no)) << no;
}

TEST(Confirm, ExtractQuestionAndCancel) {
  FakeAsker f;
  f.answer = " y ";
  EXPECT_TRUE(confirm_extract("t.zip", "/d/t", PromptKind::Plain, f.asker(true)));
  EXPECT_EQ(f.shown, "\nExtract to /d/t and remove t.zip during extraction? [y/N] ");
  FakeAsker g;
  g.answer = "Yes";
  auto r = confirm_extract("t.zip", "/d/t", PromptKind::Plain, g.asker(true));
  // A declined question comes back as an error whose text tells the user what state the archive is
  // in, not as a successful result holding false.
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "extraction cancelled. The archive was not modified");
}

TEST(Confirm, SkipDamagedSentencesComeFirst) {
  FakeAsker f;
  f.answer = "yes";
  EXPECT_TRUE(confirm_extract("a.7z", "/d/a", PromptKind::SkipDamagedSolid, f.asker(true)));
  // rfind with position 0 can match only at the start, so this is a test of the prefix.
  EXPECT_EQ(f.shown.rfind("\nWith --skip-damaged, what decodes", 0), 0u);
  EXPECT_NE(f.shown.find("\nThis archive has solid blocks."), std::string::npos);
  // 58 is the length of the expected question, counting its leading newline and trailing space.
  // Changing the path or archive name here means counting again.
  EXPECT_EQ(f.shown.substr(f.shown.size() - 58), "\nExtract to /d/a and remove a.7z during extraction? [y/N] ");
}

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
    // Outside a terminal no question is written; the error alone carries the refusal and names the
    // options that avoid it.
    EXPECT_TRUE(f.shown.empty());
  }
  FakeAsker f;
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
  auto r = confirm_skip_damaged(false, f.asker(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "the extraction was not continued. Progress is saved as it was");
  EXPECT_EQ(f.shown,
            "\nContinue, saving what decodes of damaged entries as NAME.damaged and removing their data from the "
            "archive, so no other program can try them again? [y/N] ");
  // One archive is worded without a number and three with it. Each asker needs its own FakeAsker,
  // because shown accumulates what is written.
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
