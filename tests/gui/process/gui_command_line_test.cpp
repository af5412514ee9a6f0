// kestrune-gui's command line: its usage errors and the Request it makes.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "gui/process/command_line.hpp"
#include "support/support.hpp"

using namespace kestrune::gui;
using namespace kestrune::gui::command_line;

namespace {

TEST(CommandLine, UsageErrors) {
  // --keep-archive needs an extract option and clashes with --test and --pack; only one action
  // and, without an action, only one archive may be named. In {"--extract-here", "--keep-archive"}
  // the second word is an option and does not count as the missing path. "--register-shell=yes"
  // fails because that option takes no value.
  const std::vector<std::vector<std::string>> rows{
      {"--keep-archive"},
      {"--keep-archive", "--test", "a.zip"},
      {"--keep-archive", "--pack", "dir"},
      {"--keep-archive", "a.zip"},
      {"a.zip", "b.zip"},
      {"--extract-here", "a", "--test", "b"},
      {"--register-shell", "--unregister-shell"},
      {"a.zip", "--register-shell"},
      {"--extract-here", "a", "--extract-to", "b"},
      {"--extract-here"},
      {"--extract-here", "--keep-archive"},
      {"--bogus"},
      {"-x"},
      {"--register-shell=yes"},
  };
  for (const auto& args : rows) {
    auto parsed = parse_command_line(args);
    const auto* exit = std::get_if<CommandExit>(&parsed);
    ASSERT_TRUE(exit) << testing::PrintToString(args);
    EXPECT_EQ(exit->status, 2) << testing::PrintToString(args);
    // The message goes to the error text alone, so output piped to another program stays empty.
    EXPECT_TRUE(exit->out.empty());
    EXPECT_TRUE(exit->err.starts_with("error: ")) << exit->err;
  }
}

TEST(CommandLine, HelpAndVersion) {
  for (const std::string arg : {"-h", "--help", "-V", "--version"}) {
    // "--bogus" alone is a usage error, as the rows above show. Here the option before it already
    // settles the outcome, so the status is 0.
    auto parsed = parse_command_line({arg, "--bogus"});
    const auto* exit = std::get_if<CommandExit>(&parsed);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0);
    EXPECT_TRUE(exit->err.empty());
  }
  EXPECT_EQ(std::get<CommandExit>(parse_command_line({"-V"})).out, "kestrune-gui 0.2.0\n");
  const std::string help = std::get<CommandExit>(parse_command_line({"--help"})).out;
  EXPECT_NE(help.find("Extract large archives in place, removing the archive progressively."), std::string::npos);
  // The line break and the ten spaces pin the layout too: the description stands indented below
  // its option.
  EXPECT_NE(help.find("--keep-archive\n          With an extract option: keep the archive, removing nothing"),
            std::string::npos);
}

// What a command line asks for: the kind, and for a task its action word and paths.
std::string described(const Request& r) {
  // One line of text per request lets the table below compare different kinds with a single
  // string. Paths are joined with plain spaces, so a space inside a name looks like a separator in
  // the result.
  if (auto* t = std::get_if<Task>(&r)) {
    std::string out = "task " + action_word(*t);
    for (auto& p : t->paths) out += " " + p.native();
    return out;
  }
  if (auto* o = std::get_if<OpenArchive>(&r)) return "open" + (o->path ? " " + o->path->native() : "");
  if (auto* p = std::get_if<PackFolders>(&r)) {
    std::string out = "pack";
    for (auto& f : p->paths) out += " " + f.native();
    return out;
  }
  if (std::holds_alternative<RegisterShell>(r)) return "register";
  // Reached when none of the other kinds matched, so a kind added to Request would be reported as
  // this one until it gets its own branch.
  return "unregister";
}

TEST(CommandLine, Requests) {
  testing_support::TempDir dir;
  // One --pack row names a folder that exists and another one that does not; both must come out
  // alike.
  fs::create_directories(dir / "folder");
  const std::string folder = (dir / "folder").native();
  struct Row {
    std::vector<std::string> args;
    std::string request;
  };
  // The option may be repeated, joined with "=" or followed by several paths, and --keep-archive
  // may stand before or after it. After "--" a word with dashes is a path. For --pack a trailing
  // double quote becomes a slash, while "plain" is left as it is.
  const std::vector<Row> rows{
      {{}, "open"},
      {{"a.7z"}, "open a.7z"},
      {{"--", "--odd name"}, "open --odd name"},
      {{"--extract-here", "a.zip", "--extract-here", "b.zip"}, "task here a.zip b.zip"},
      {{"--extract-here", "a.zip", "b.zip"}, "task here a.zip b.zip"},
      {{"--extract-here=a.zip", "b.zip"}, "task here a.zip b.zip"},
      {{"--extract-to", "a.zip", "--keep-archive"}, "task to-keep a.zip"},
      {{"--keep-archive", "--extract-here", "a.zip"}, "task here-keep a.zip"},
      {{"--extract-files", "a.zip"}, "task files a.zip"},
      {{"--keep-archive", "--extract-files", "a.zip"}, "task files-keep a.zip"},
      {{"--test", "a.zip", "b.rar"}, "task test a.zip b.rar"},
      {{"--pack", folder + "\"", "/no/such\"", "plain"}, "pack " + folder + "/ /no/such/ plain"},
      {{"--register-shell"}, "register"},
      {{"--unregister-shell"}, "unregister"},
  };
  for (const auto& r : rows) {
    auto parsed = parse_command_line(r.args);
    auto* args = std::get_if<Args>(&parsed);
    // The streamed part runs only when the assertion fails, so CommandExit is read just when there
    // are no Args.
    ASSERT_TRUE(args) << testing::PrintToString(r.args) << std::get<CommandExit>(parsed).err;
    EXPECT_EQ(described(request_from_args(*args)), r.request) << testing::PrintToString(r.args);
  }
}

}  // namespace
