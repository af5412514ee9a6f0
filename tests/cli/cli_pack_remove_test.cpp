// A new pack that removes its sources: the folder's name typed back.
#include <gtest/gtest.h>

#include "cli/confirm.hpp"
#include "cli/output.hpp"
#include "cli/pack_remove.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace cli;

// A new pack that removes its sources goes ahead only when the folder's name
// is typed back exactly; line ends go, nothing else does. (The process
// takes one Ctrl+C handler, so one row goes ahead.)
TEST(PackRemoveSources, TheFolderNameTypedBackIsTheOnlyYes) {
  struct Row {
    std::string typed;
    bool goes_ahead;
  };
  for (const Row& row :
       std::vector<Row>{{"site ", false}, {"Site", false}, {"", false}, {" site", false}, {"site\r\n", true}}) {
    SCOPED_TRACE(row.typed);
    testing_support::TempDir dir;
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    const fs::path site = dir / "site";
    fs::create_directories(site);
    testing_support::write_file(site / "a.txt", "alpha");
    Pack p;
    p.folder = site;
    p.remove_sources = true;
    std::string shown;
    Writer w = Writer::into(&shown, false);
    Asker asker;
    asker.stdin_is_terminal = true;
    asker.read_line = [&]() -> Result<std::string> { return row.typed; };
    asker.out = &w;
    auto r = pack_remove_sources(p, pack::Method{true, 6}, asker);
    const std::string canonical = fs::canonical(dir.path()).string();
    EXPECT_EQ(shown, "\nThis is not a backup. Each file is permanently removed from " + canonical +
                         "/site as it is packed, not moved to the trash, and " + canonical +
                         "/site.zip becomes the only copy.\nTo go ahead, type the folder's name (site): ");
    if (row.goes_ahead) {
      ASSERT_TRUE(r) << display(r.error());
      EXPECT_EQ(*r, ExitStatus::Ok);
      EXPECT_FALSE(fs::exists(site));
      EXPECT_TRUE(fs::exists(dir / "site.zip"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(display(r.error()), "that is not the folder's name, so the pack was cancelled. Nothing was modified");
      EXPECT_EQ(testing_support::read_file(site / "a.txt"), "alpha");
      EXPECT_FALSE(fs::exists(dir / "site.zip"));
      EXPECT_FALSE(fs::exists(dir / "state"));
    }
  }
}
