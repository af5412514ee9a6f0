// The shell completion scripts and the command name they complete.
#include <gtest/gtest.h>

#include "cli/completions.hpp"
#include "cli/definition.hpp"
#include "cli/parsed.hpp"

using namespace kestrune;

using namespace cli;

// Checks that a completion script completes ks when the last component of argument zero is exactly
// ks, and kestrune in the other rows, and that the script for each shell carries words of the
// command definition.
TEST(Completions, CommandNameFromArgumentZero) {
  struct Row {
    std::string argv0;
    std::string name;
  };
  for (const Row& r : {Row{"ks", "ks"}, Row{"/usr/local/bin/ks", "ks"}, Row{"./ks", "ks"}, Row{"KS", "kestrune"},
                       Row{"kss", "kestrune"}, Row{"ks ", "kestrune"}, Row{"kestrune", "kestrune"},
                       Row{"/opt/ks/kestrune", "kestrune"}, Row{"", "kestrune"}, Row{"/", "kestrune"}})
    EXPECT_EQ(completion_command_name(r.argv0), r.name) << r.argv0;
}

TEST(Completions, ScriptsCarryTheDefinition) {
  Command def = cli_command();
  for (Shell s : {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell, Shell::Zsh}) {
    std::string script = completion_script(s, def, "ks");
    for (std::string word : {"extract", "restore", "completions", "keep-free", "wait-for-space", "name-encoding"})
      EXPECT_NE(script.find(word), std::string::npos) << shell_name(s) << " " << word;
    // The script is made for ks, so kestrune followed by a space would be a command line that kept
    // the full name.
    EXPECT_EQ(script.find("kestrune "), std::string::npos) << shell_name(s);
  }
}
