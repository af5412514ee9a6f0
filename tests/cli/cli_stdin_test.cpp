// `extract -`: the options it refuses, in their order, and the sentence.
#include <gtest/gtest.h>

#include "cli/cli_helpers.hpp"
#include "cli/parsed.hpp"
#include "cli/stdin.hpp"

using namespace kestrune;

using namespace cli;
using testing_support::record;

namespace {

// `extract -` names the first option it cannot honour, in its fixed order;
// the options it can honour are accepted.
TEST(StdinRoad, RefusedOptionsInTheirOrder) {
  // `refused` is the name expected in the refusal, or nullopt when the options are accepted. Rows
  // with two refused options pin the order: --keep-archive comes before --only, --only before
  // --exclude, and a password before --name-encoding.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> refused;
  } cases[] = {
      {{"extract", "-"}, std::nullopt},
      {{"extract", "-", "--skip-existing", "--keep-free", "1MB", "-o", "x"}, std::nullopt},
      {{"extract", "a.zip", "-"}, "other archives"},
      {{"extract", "-", "--keep-archive", "--only", "x"}, "--keep-archive"},
      {{"extract", "-", "--replace"}, "--replace"},
      {{"extract", "-", "--keep-both"}, "--keep-both"},
      {{"extract", "-", "--verify-first"}, "--verify-first"},
      {{"extract", "-", "--nested"}, "--nested"},
      {{"extract", "-", "--only", "x", "--exclude", "y"}, "--only"},
      {{"extract", "-", "--exclude", "y"}, "--exclude"},
      {{"extract", "-", "--skip-damaged"}, "--skip-damaged"},
      {{"extract", "-", "--writers", "auto"}, "--writers"},
      {{"extract", "-", "--password", "p", "--name-encoding", "cp437"}, "a password"},
      {{"extract", "-", "--password-stdin"}, "a password"},
      {{"extract", "-", "--name-encoding", "cp437"}, "--name-encoding"},
  };
  for (const Case& c : cases) {
    // The arguments go through the real command line parsing, so each row is written as a user
    // would type it. Both ways of giving a password are reported under the same words, and the
    // password itself is not repeated.
    auto e = record<Extract>(c.args);
    EXPECT_EQ(refused_stdin_option(e), c.refused) << c.args.back();
  }
  // The option's name is placed in the sentence unchanged, so "a password" and "other archives"
  // have to read well there too.
  EXPECT_EQ(stdin_refusal("--only"),
            "`extract -` reads one tar from standard input and cannot be combined with --only. Save the archive to a "
            "file to use it");
}

}  // namespace
