// The help texts: long and short help, the program's help with its exit
// statuses, and the usage errors.
#include <gtest/gtest.h>

#include "cli/definition.hpp"
#include "cli/help.hpp"
#include "cli/output.hpp"

using namespace kestrune;

using namespace cli;

namespace {

// Renders help and usage errors from the real command definition and compares them with fixed
// text. The path of names selects whose help is rendered, and kestrune alone gives the program's
// own. long_help and short_help differ in the flag they pass to render_help, and both use a plain
// writer so that the expected strings need no colour codes. The checks read the returned text, not
// the buffer behind the writer.
std::string long_help(const std::vector<std::string>& path) {
  std::string buf;
  Writer plain = Writer::into(&buf, false);
  return render_help(cli_command(), path, true, plain);
}

// Passes false where long_help passes true, which gives the brief opening line and leaves out the
// examples.
std::string short_help(const std::vector<std::string>& path) {
  std::string buf;
  Writer plain = Writer::into(&buf, false);
  return render_help(cli_command(), path, false, plain);
}

}  // namespace

TEST(Help, ExtractLongHelpEndsWithItsExamples) {
  std::string help = long_help({"kestrune", "extract"});
  const std::string block =
      "\n\nExamples:\n"
      "  kestrune extract game.zip            Extract to ./game, removing game.zip during extraction\n"
      "  kestrune extract game.zip -o Games --keep-archive\n"
      "                                       Extract into Games and keep game.zip unchanged\n"
      "  kestrune extract game.zip --yes --wait-for-space=30m\n"
      "                                       Do not ask, and if the disk fills, wait up to 30\n"
      "                                       minutes for space before giving up\n";
  // Stops the test when the help is shorter than the block; otherwise the unsigned subtraction
  // below would wrap to a huge position and substr would throw.
  ASSERT_GE(help.size(), block.size());
  EXPECT_EQ(help.substr(help.size() - block.size()), block);
  EXPECT_TRUE(help.starts_with("Extract an archive, removing it progressively.\n\nPrints the space plan"));
}

TEST(Help, ShortHelpShowsTheAboutAndNoExamples) {
  // The short help opens with the same sentence as the long one but without its full stop, and
  // goes straight on to the usage line.
  std::string help = short_help({"kestrune", "extract"});
  EXPECT_TRUE(
      help.starts_with("Extract an archive, removing it progressively\n\nUsage: kestrune extract [OPTIONS] "
                       "<ARCHIVE>...\n"));
  EXPECT_EQ(help.find("Examples:"), std::string::npos);
  EXPECT_EQ(help.find("Prints the space plan"), std::string::npos);
  EXPECT_NE(help.find("[default: 2GB]"), std::string::npos);
  // The brackets enclose both the equals sign and the value, because the option can also be given
  // without a duration.
  EXPECT_NE(help.find("--wait-for-space[=<DURATION>]"), std::string::npos);
  // Options in their display order: the shared sets first, then extract's own.
  size_t keep_both = help.find("--keep-both"), verify = help.find("--verify-first"), sha = help.find("--sha256 <HEX>");
  // find returns the first occurrence, so searching for --writers with its <N> skips a bare
  // mention of the option earlier in the text.
  size_t writers = help.find("--writers <N>"), quiet = help.find("--quiet");
  EXPECT_LT(keep_both, verify);
  EXPECT_LT(verify, sha);
  EXPECT_LT(sha, writers);
  EXPECT_LT(writers, quiet);
}

TEST(Help, ListAndTestLongHelpUseTheAbout) {
  std::string list = long_help({"kestrune", "list"});
  // There is no full stop here, unlike in the long help of extract, which opens with a longer text
  // of its own.
  EXPECT_TRUE(list.starts_with("List the entries of an archive\n\n"));
  EXPECT_TRUE(
      list.ends_with("  kestrune list old.zip --name-encoding cp932\n"
                     "                                       Read names not marked as UTF-8 as Shift-JIS\n"));
  EXPECT_TRUE(long_help({"kestrune", "test"}).starts_with("Verify every entry of an archive without writing files\n"));
}

// restore takes the password for a 7z with encrypted headers as for a RAR.
TEST(Help, RestorePasswordIsForRarAnd7zWithEncryptedNames) {
  // The help is wrapped to the width: its words, one space between them.
  std::string words;
  // Turns each run of spaces and newlines into one space, so a sentence is found wherever the
  // wrapping breaks it: "RAR", a newline, an indent and "or" become "RAR or". The empty() test
  // drops leading blanks and keeps back() from being called on an empty string.
  for (char c : long_help({"kestrune", "restore"})) {
    const bool space = c == ' ' || c == '\n';
    if (!space) words += c;
    else if (!words.empty() && words.back() != ' ') words += ' ';
  }
  for (std::string_view sentence : {"Password of a RAR or 7z archive with encrypted file names.",
                                    "A RAR or 7z archive with encrypted headers needs its password"})
    EXPECT_NE(words.find(sentence), std::string::npos) << sentence << "\n" << words;
}

TEST(Help, ProgramHelpListsCommandsAndTheExitStatuses) {
  std::string help = long_help({"kestrune"});
  // The description column is set by the longest name: completions has 11 letters and two spaces
  // after it, so extract with 7 letters is followed by six spaces.
  EXPECT_NE(help.find("  extract      Extract an archive, removing it progressively [aliases: x]\n"),
            std::string::npos);
  EXPECT_NE(help.find("  restore      Restore a partially extracted archive to a standard archive\n"),
            std::string::npos);
  EXPECT_NE(help.find("  kestrune x game.7z.001 -o D:\\Games   Extract a split archive from any of its parts\n"),
            std::string::npos);
  // The first of these examples has no description, so the next command follows on the very next
  // line.
  EXPECT_NE(help.find("  kestrune extract big.zip --verify-first --keep-free 10GB\n  kestrune extract old.zip"),
            std::string::npos);
  EXPECT_NE(help.find("\nExit status:\n  0    success\n  1    failure (progress, if any, is saved)"),
            std::string::npos);
  EXPECT_NE(help.find("\n  130  paused with Ctrl+C; run the same command to resume\nWith several archives, the "
                      "status is that of the first archive that did not succeed.\n\nEncrypted archives"),
            std::string::npos);
  EXPECT_TRUE(help.ends_with("so resuming an interrupted extraction prompts again.\n"));
  std::string completions = long_help({"kestrune", "completions"});
  EXPECT_NE(completions.find("Print a shell completion script.\n\nbash:        kestrune completions bash > "
                             "~/.local/share/bash-completion/completions/kestrune\nzsh:         kestrune completions "
                             "zsh > \"${fpath[1]}/_kestrune\"\n"),
            std::string::npos);
  EXPECT_NE(completions.find("[possible values: bash, elvish, fish, powershell, zsh]"), std::string::npos);
}

TEST(Help, UsageErrorsNameTheUsageAndHelp) {
  std::string buf;
  Writer plain = Writer::into(&buf, false);
  // The path selects the usage line, so an error inside pack shows the arguments of pack.
  std::string text = render_usage_error(cli_command(), {"kestrune", "pack"}, "boom", plain);
  EXPECT_EQ(text, "error: boom\n\nUsage: kestrune pack [OPTIONS] <FOLDER>\n\nFor more information, try '--help'.\n");
  Writer coloured = Writer::into(&buf, true);
  // Bold and red are two separate sequences ended by one reset, which comes before the message, so
  // only the word error: is coloured.
  EXPECT_TRUE(render_usage_error(cli_command(), {"kestrune"}, "boom", coloured)
                  .starts_with("\x1b[1m\x1b[31merror:\x1b[0m boom"));
}
