// Opening an archive with its password dialogue, and a folder refused.
#include <gtest/gtest.h>

#include "cli/cli_helpers.hpp"
#include "cli/open_archive.hpp"
#include "cli/output.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace cli;
using testing_support::error_of;
using testing_support::make_zip;
using testing_support::QuietAs;
using testing_support::TempDir;

namespace {

// The hooks of one dialogue.
struct Dialogue {
  std::vector<std::string> answers;
  size_t asked = 0;
  std::string shown;
  Writer w = Writer::into(&shown, false);
  OpenHooks hooks(bool terminal) {
    OpenHooks h;
    h.stdin_is_terminal = terminal;
    h.err = &w;
    h.prompt = [this]() -> Result<std::string> {
      if (asked >= answers.size()) return fail("no terminal");
      return answers[asked++];
    };
    return h;
  }
};

Secret fresh_secret() {
  Secret s;
  s.typed_password = std::make_shared<std::optional<std::string>>();
  return s;
}

}  // namespace

TEST(CliCommandsOpen, PasswordDialogue) {
  NEED_TOOLS("zip");
  QuietAs loud(false);
  TempDir dir;
  ASSERT_TRUE(make_zip(dir, "e.zip", "secret"));
  ASSERT_TRUE(make_zip(dir, "plain.zip", ""));
  ASSERT_TRUE(make_zip(dir, "other.zip", "other"));

  // Unencrypted: no prompt even on a terminal.
  {
    Dialogue d;
    auto r = open_archive(dir / "plain.zip", std::nullopt, std::nullopt, false, fresh_secret(), {}, d.hooks(true));
    ASSERT_TRUE(r) << error_of(r.error());
    EXPECT_EQ(d.asked, 0u);
    EXPECT_EQ(d.shown, "");
  }
  // No password, not a terminal: PasswordNeeded at once, nothing printed.
  {
    Dialogue d;
    auto r = open_archive(dir / "e.zip", std::nullopt, std::nullopt, false, fresh_secret(), {}, d.hooks(false));
    ASSERT_FALSE(r);
    EXPECT_TRUE(holds<PasswordNeeded>(r.error()));
    EXPECT_EQ(d.asked, 0u);
    EXPECT_EQ(d.shown, "");
  }
  // A wrong --password on a terminal: "Incorrect password." then at most
  // three prompts, the last failure without the line.
  {
    Dialogue d;
    d.answers = {"a", "b", "c", "d"};
    Secret s = fresh_secret();
    s.password = "x";
    auto r = open_archive(dir / "e.zip", std::nullopt, std::nullopt, false, s, {}, d.hooks(true));
    ASSERT_FALSE(r);
    EXPECT_TRUE(holds<WrongPassword>(r.error()));
    EXPECT_EQ(d.asked, 3u);
    EXPECT_EQ(d.shown, "Incorrect password.\nIncorrect password.\nIncorrect password.\n");
    EXPECT_FALSE(*s.typed_password);
  }
  // No password: the first prompt comes without a message; three wrong
  // answers show the line twice.
  {
    Dialogue d;
    d.answers = {"a", "b", "c"};
    auto r = open_archive(dir / "e.zip", std::nullopt, std::nullopt, false, fresh_secret(), {}, d.hooks(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(d.asked, 3u);
    EXPECT_EQ(d.shown, "Incorrect password.\nIncorrect password.\n");
  }
  // With --password-stdin a wrong password never prompts.
  {
    Dialogue d;
    d.answers = {"secret"};
    Secret s = fresh_secret();
    s.password = "x";
    s.password_stdin = true;
    auto r = open_archive(dir / "e.zip", std::nullopt, std::nullopt, false, s, {}, d.hooks(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(d.asked, 0u);
  }
  // A prompt that cannot be shown ends with the attempt's own error.
  {
    Dialogue d;
    auto r = open_archive(dir / "e.zip", std::nullopt, std::nullopt, false, fresh_secret(), {}, d.hooks(true));
    ASSERT_FALSE(r);
    EXPECT_TRUE(holds<PasswordNeeded>(r.error()));
    EXPECT_EQ(d.shown, "");
  }
  // A password typed for one archive is tried first on the next.
  {
    Secret s = fresh_secret();
    Dialogue first;
    first.answers = {"secret"};
    ASSERT_TRUE(open_archive(dir / "e.zip", std::nullopt, std::nullopt, false, s, {}, first.hooks(true)));
    EXPECT_EQ(first.asked, 1u);
    EXPECT_EQ(*s.typed_password, std::optional<std::string>("secret"));
    Dialogue same;
    ASSERT_TRUE(open_archive(dir / "e.zip", std::nullopt, std::nullopt, false, s, {}, same.hooks(true)));
    EXPECT_EQ(same.asked, 0u);
    EXPECT_EQ(same.shown, "");
    Dialogue other;
    other.answers = {"other"};
    ASSERT_TRUE(open_archive(dir / "other.zip", std::nullopt, std::nullopt, false, s, {}, other.hooks(true)));
    EXPECT_EQ(other.asked, 1u);
    EXPECT_EQ(other.shown, "The password typed for an earlier archive does not open this one.\n");
    EXPECT_EQ(*s.typed_password, std::optional<std::string>("other"));
  }
}

TEST(CliCommandsOpen, FolderIsRefusedWithPackAdvice) {
  TempDir dir;
  fs::create_directory(dir / "d");
  Dialogue d;
  auto r = open_archive(dir / "d", std::nullopt, std::nullopt, false, fresh_secret(), {}, d.hooks(true));
  ASSERT_FALSE(r);
  const std::string p = (dir / "d").string();
  EXPECT_EQ(error_of(r.error()),
            p + " is a folder, not an archive. To pack it into a ZIP, run `kestrune pack " + p + "`");
}
