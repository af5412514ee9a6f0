// `kestrune extract` with several arguments: the archive list and the stop table.
#include <gtest/gtest.h>

#include "cli/extract.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace cli;
using testing_support::TempDir;
using testing_support::write_file;

TEST(Several, ArchiveListDropsRepeatsAndNamedSideFiles) {
  TempDir dir;
  write_file(dir / "a.zip", "PK");
  write_file(dir / "b.zip", "PK");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "a.zip", dir / "sub" / "link.zip");
  const fs::path a = dir / "a.zip", b = dir / "b.zip";
  auto list = archives_to_extract({a, b, dir / "sub" / ".." / "a.zip", dir / "sub" / "link.zip",
                                   fs::path(a.string() + ".kestrune"), fs::path(b.string() + ".kestrune-tail")});
  ASSERT_TRUE(list) << display(list.error());
  EXPECT_EQ(*list, (std::vector<fs::path>{a, b}));
  auto alone = archives_to_extract({fs::path(a.string() + ".kestrune")});
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, std::vector<fs::path>{fs::path(a.string() + ".kestrune")});
  // A pack's partial archive is refused while its pack journal is there to
  // finish it; without the journal, salvage opens it.
  write_file(dir / "c.zip.kestrune-pack", "{}");
  auto packing = archives_to_extract({dir / "c.zip.kestrune-packing"});
  EXPECT_FALSE(packing);
}

TEST(Several, StopRows) {
  const std::vector<std::string> names = {"a.zip", "b.zip", "c.zip"};
  auto rows = stop_rows(names, 1, ExitStatus::Interrupted, true);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status, "extracted");
  EXPECT_EQ(rows[1].status, "paused, progress saved");
  EXPECT_EQ(rows[2].status, "not started");
  EXPECT_EQ(stop_rows(names, 1, ExitStatus::NoSpace, false)[1].status, "not extracted");
  EXPECT_EQ(stop_rows(names, 0, ExitStatus::Failure, true)[0].status, "not extracted, progress saved");
}
