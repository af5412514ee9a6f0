// The parser's usage errors, the combinations the definition accepts, and the
// stops for help and version.
#include <gtest/gtest.h>

#include "cli/cli_helpers.hpp"
#include "cli/definition.hpp"
#include "cli/parser.hpp"

using namespace kestrune;

using namespace cli;
using testing_support::join;
using testing_support::line;

// Runs argument lists against the command definition and sorts the outcomes in three: usage errors
// with their wording, lines that must be accepted, and stops for help or version. parse reports
// the first and the last kind both through its error side, told apart by ParseExit's kind. The
// accepted lines go through `line` instead, so they must also build into records.
TEST(Parser, UsageErrors) {
  struct Row {
    std::vector<std::string> args;
    // Searched for inside the real message, so a row may give the full sentence or only the part
    // that matters, such as "is not in 1..=9".
    std::string message;
  };
  // Several rows sit right at a limit: 17 writers where 16 is the most, 63 digits where a SHA-256
  // has 64, and levels 0 and 10 around the range 1 to 9. Level 011 shows that numbers are read as
  // decimal: it is reported as 11 and refused, while an octal reading would give 9 and pass. Long
  // and short spellings are one option, so --output a -o b counts as given twice.
  const std::vector<Row> rows = {
      {{"-q"}, "'kestrune' requires a subcommand but one was not provided"},
      {{"frob"}, "unrecognized subcommand 'frob'"},
      {{"extract"}, "the following required arguments were not provided:\n  <ARCHIVE>..."},
      {{"extract", "a.zip", "--bogus"}, "unexpected argument '--bogus' found"},
      {{"extract", "a.zip", "-Z"}, "unexpected argument '-Z' found"},
      {{"extract", "a.zip", "--keep-free", "5XB"},
       "invalid value '5XB' for '--keep-free <SIZE>': unknown unit in '5XB'. Use B, KB, MB, GB, TB, KiB, MiB, GiB or "
       "TiB"},
      {{"extract", "a.zip", "--keep-free"}, "a value is required for '--keep-free <SIZE>' but none was supplied"},
      {{"extract", "a.zip", "--writers", "17"},
       "invalid value '17' for '--writers <N>': expected auto, off or a number from 2 to 16"},
      {{"extract", "a.zip", "--writers", "AUTO"}, "expected auto, off or a number from 2 to 16"},
      {{"extract", "a.zip", "--writers="}, "expected auto, off or a number from 2 to 16"},
      {{"extract", "a.zip", "--wait-for-space=0"}, "'0' must be between 1 second and 365 days"},
      {{"extract", "a.zip", "--wait-for-space="}, "is not a valid time"},
      {{"extract", "a.zip", "--name-encoding", "latin1"}, "unknown name encoding 'latin1'. Use one of cp437"},
      {{"extract", "a.zip", "--sha256", std::string(63, 'a')}, "a SHA-256 is 64 hexadecimal digits"},
      {{"extract", "a.zip", "--yes=false"}, "unexpected value 'false' for '--yes' found; no more were expected"},
      {{"extract", "a.zip", "--output", "a", "-o", "b"}, "the argument '--output <DIR>' cannot be used multiple times"},
      {{"extract", "a.zip", "--only"}, "a value is required for '--only <PATH>' but none was supplied"},
      {{"extract", "a.zip", "--password", "p", "--password-file", "f"},
       "the argument '--password <PASSWORD>' cannot be used with '--password-file <PATH>'"},
      {{"extract", "a.zip", "--password-file", "f", "--password-stdin"}, "cannot be used with '--password-stdin'"},
      {{"extract", "a.zip", "--replace", "--keep-both"}, "the argument '--replace' cannot be used with '--keep-both'"},
      {{"extract", "a.zip", "--skip-existing", "--replace"}, "cannot be used with"},
      {{"extract", "a.zip", "--skip-damaged", "--keep-both"}, "cannot be used with"},
      {{"extract", "a.zip", "--only", "x", "--nested"}, "cannot be used with"},
      {{"extract", "a.zip", "--exclude", "x", "--nested"}, "cannot be used with"},
      {{"extract", "a.zip", "--salvage", "--only", "x"}, "cannot be used with"},
      {{"extract", "a.zip", "--salvage", "--wait-for-space"}, "cannot be used with"},
      {{"extract", "a.zip", "--salvage", "--verify-first"},
       "the argument '--salvage' cannot be used with '--verify-first'"},
      {{"extract", "a.zip", "--salvage", "--name-encoding", "gbk"}, "cannot be used with"},
      {{"check", "game.zip", "--replace", "--skip-existing"}, "cannot be used with"},
      {{"list", "a", "-o", "o"}, "unexpected argument '-o' found"},
      {{"test", "game.zip", "--json"}, "unexpected argument '--json' found"},
      {{"restore", "a", "b"}, "unexpected argument 'b' found"},
      {{"restore", "game.zip", "--name-encoding", "cp932"}, "unexpected argument '--name-encoding' found"},
      {{"restore", "game.zip", "--password", "p", "--password-stdin"}, "cannot be used with"},
      {{"restore"}, "<ARCHIVE>"},
      {{"pack", "s", "--store", "--level", "9"}, "the argument '--store' cannot be used with '--level <N>'"},
      {{"pack", "s", "--level", "011"}, "invalid value '011' for '--level <N>': 11 is not in 1..=9"},
      {{"pack", "s", "--level", "0"}, "is not in 1..=9"},
      {{"pack", "s", "--level", "10"}, "is not in 1..=9"},
      {{"pack", "s", "--level", "fast"}, "invalid value 'fast' for '--level <N>'"},
      {{"pack", "site", "--keep-source", "--remove-sources"}, "cannot be used with"},
      {{"pack", "site", "--keep-source", "--keep-hard-links"}, "cannot be used with"},
      {{"pack", "site", "--keep-hard-links"},
       "the following required arguments were not provided:\n  --remove-sources"},
      {{"pack", "site.zip", "--restore", "--finish"}, "the argument '--restore' cannot be used with '--finish'"},
      {{"pack", "site.zip", "--restore", "-o", "x.zip"}, "cannot be used with"},
      {{"pack", "site.zip", "--finish", "--check"}, "cannot be used with"},
      {{"pack", "site", "--keep-source", "--into", "site"},
       "the following required arguments were not provided:\n  <--restore|--finish>"},
      {{"completions", "Zsh"},
       "invalid value 'Zsh' for '<SHELL>'\n  [possible values: bash, elvish, fish, powershell, zsh]"},
      {{"completions"}, "the following required arguments were not provided:\n  <SHELL>"},
      {{"man", "extra"}, "unexpected argument 'extra' found"},
      {{"help", "frob"}, "unrecognized subcommand 'frob'"},
      {{"--help=yes"}, "unexpected value 'yes' for '--help' found"},
  };
  for (const Row& r : rows) {
    // The definition is built anew for every row, so no row can lean on state left by an earlier
    // one.
    Command def = cli_command();
    auto parsed = parse(def, r.args);
    // An accepted line has no error to look at, so this ends the test at once; the two checks
    // below let the remaining rows run when they fail.
    ASSERT_FALSE(parsed) << join(r.args);
    // The kind matters as well as the text, because a request for help also comes back as a failed
    // parse.
    EXPECT_EQ(parsed.error().kind, ParseExit::Usage) << join(r.args);
    EXPECT_NE(parsed.error().message.find(r.message), std::string::npos)
        << join(r.args) << "\n got: " << parsed.error().message;
  }
}

// The counterpart of the conflict rows: it keeps a rule from growing too wide. For example
// --skip-damaged may not go with --keep-both, but it must still go with --only, --exclude and
// --keep-archive.
TEST(Parser, CombinationsTheDefinitionAccepts) {
  // Some rows are about spelling: a value may be glued to its short option (-ofolder, -pPASS),
  // --password= gives an empty password and not a missing value, and a size may have blanks around
  // and inside it. `pack site` alone is accepted too, so the parser does not insist on a choice
  // between keeping and removing the sources. --into passes here because --restore or --finish
  // stands beside it.
  for (auto args : std::vector<std::vector<std::string>>{
           {"check", "game.zip", "--replace"},
           {"check", "game.zip", "-o", "out", "--parts", "--json", "--keep-archive"},
           {"list", "game.zip", "--json", "--password-stdin"},
           {"extract", "a.zip", "--salvage", "-o", "out", "--keep-archive", "--parts", "--yes", "--writers", "off"},
           {"extract", "a.zip", "--skip-damaged", "--keep-archive", "--only", "x", "--exclude", "y"},
           {"extract", "a.zip", "-ofolder", "-pPASS"},
           {"extract", "a.zip", "--password=", "--keep-free", " 1 GiB "},
           {"pack", "site", "--keep-source", "--level", "9"},
           {"pack", "site", "--remove-sources", "--keep-hard-links", "--drop-metadata", "--allow-sparse"},
           {"pack", "site.zip", "--restore", "--into", "site"},
           {"pack", "site.zip", "--finish", "--into", "site"},
           {"pack", "site", "--keep-source", "-y"},
           {"pack", "site"},
           {"completions", "zsh"},
           {"man"},
       }) {
    // Unlike the other two tests this calls `line`, so a row that parses but cannot be turned into
    // a record fails as well.
    auto cli = line(args);
    EXPECT_TRUE(cli) << join(args) << ": " << (cli ? "" : cli.error());
  }
}

// Help and version end the parse early and are returned to the caller as a kind and a path, which
// say what to show and for which command.
TEST(Parser, HelpAndVersionStops) {
  struct Row {
    std::vector<std::string> args;
    ParseExit::Kind kind;
    // The command the stop belongs to, from the program's name down, in full names even when the
    // line used an alias: x gives extract, and l gives list.
    std::vector<std::string> path;
  };
  // A stop wins over missing arguments: `extract` alone is a usage error for want of an archive,
  // but `extract --version` is a Version stop. An empty line has a kind of its own, EmptyHelp,
  // whereas -q without a subcommand is a usage error. -h and --help differ too, one asking for the
  // short text and the other for the long; the help subcommand gives the long one.
  for (const Row& r : std::vector<Row>{
           {{}, ParseExit::EmptyHelp, {"kestrune"}},
           {{"--help"}, ParseExit::LongHelp, {"kestrune"}},
           {{"-h"}, ParseExit::ShortHelp, {"kestrune"}},
           {{"--version"}, ParseExit::Version, {"kestrune"}},
           {{"extract", "--version"}, ParseExit::Version, {"kestrune", "extract"}},
           {{"x", "-V"}, ParseExit::Version, {"kestrune", "extract"}},
           {{"x", "a.zip", "--help"}, ParseExit::LongHelp, {"kestrune", "extract"}},
           {{"pack", "-h"}, ParseExit::ShortHelp, {"kestrune", "pack"}},
           {{"help"}, ParseExit::LongHelp, {"kestrune"}},
           {{"help", "l"}, ParseExit::LongHelp, {"kestrune", "list"}},
       }) {
    auto parsed = parse(cli_command(), r.args);
    ASSERT_FALSE(parsed) << join(r.args);
    EXPECT_EQ(parsed.error().kind, r.kind) << join(r.args);
    // Comparing the whole path also catches a stop that is credited to the program when it was
    // asked of a subcommand.
    EXPECT_EQ(parsed.error().path, r.path) << join(r.args);
  }
}
