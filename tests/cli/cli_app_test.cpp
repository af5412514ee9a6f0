// The dispatch of the subcommands: the drivers refuse what they cannot do.
#include <gtest/gtest.h>

#include "cli/app.hpp"
#include "cli/cli_helpers.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace cli;
using testing_support::line;

TEST(Report, DriversRefuseWhatTheyCannotDo) {
  {
    testing_support::TempDir dir;
    const fs::path site = dir / "site";
    // With --remove-sources given, the run gets past the choice of source handling and fails at
    // the folder, which the test does not create.
    auto r = run(line({"pack", site.string(), "--remove-sources"})->command);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), "cannot open the folder " + site.string() + ": No such file or directory");
  }
  // The test makes no a.zip, yet the expected error is about the two options, not about a file
  // that cannot be opened.
  auto salvage = run(line({"x", "a.zip", "--salvage", "--parts"})->command);
  ASSERT_FALSE(salvage);
  EXPECT_EQ(display(salvage.error()),
            "--salvage reads one cut-off ZIP and cannot be combined with --parts. Nothing was modified");
  auto pack = run(line({"pack", "my site"})->command);
  ASSERT_FALSE(pack);
  // Compared by its beginning, so the advice on --remove-sources may change its wording without
  // breaking this.
  EXPECT_TRUE(display(pack.error())
                  .starts_with("pack needs --keep-source or --remove-sources. --keep-source writes a "
                               "normal archive and leaves the folder as it is: `kestrune pack my "
                               "site --keep-source`. --remove-sources"));
}
