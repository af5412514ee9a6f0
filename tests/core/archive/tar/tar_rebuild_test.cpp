/*
 * Checks the tar index that kept_links_index builds for hard links against the tar program itself.
 * For each pair of link and target, a small tar is made, cut back to its last data block and
 * joined with the index; tar must then list the link with its full names and extract it as the
 * same file as its target. A second test covers names for which no index may be made at all.
 */
#include "core/archive/tar/rebuild.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

using testing_support::read_file;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;
namespace tar = kestrune::archive::tar;

std::string as_text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The tar index of kept hard links, appended to a tar whose end marker was
// cut off, is read by tar as link entries with their full names.
TEST(TarIndex, KeptHardLinksAreLinkEntriesThatTarReads) {
  // With no links the index is just the end marker, two zero blocks of 512 bytes.
  EXPECT_EQ(as_text(*tar::kept_links_index({})), std::string(1024, '\0'));
  // A missing tar is a failure on the build server but a skip elsewhere. GTEST_SKIP leaves the
  // test at once, so the rows below never run without the program.
  if (const std::string missing = testing_support::missing_tools({"tar"}); !missing.empty()) {
    if (testing_support::in_ci()) ADD_FAILURE() << missing;
    GTEST_SKIP() << missing;
  }
  // 70 + 1 + 60 = 131 characters, more than the 100 bytes of a header's name or link field.
  const std::string long_dir = std::string(70, 'd') + "/" + std::string(60, 'e');
  struct Row {
    std::string path, target;
  };
  const std::vector<Row> rows{
      {"link", "file.bin"},
      {long_dir + "/link", "file.bin"},                // name over 100 bytes
      {"short", long_dir + "/target.bin"},             // target over 100 bytes
      {long_dir + "/both", long_dir + "/target.bin"},  // both
      {std::string(99, 'n'), "file.bin"},              // the longest name the header holds itself
  };
  for (const Row& row : rows) {
    TempDir dir;
    const fs::path target_dir = dir / "src" / fs::path(row.target).parent_path();
    fs::create_directories(target_dir);
    write_file(dir / "src" / row.target, "data of the target");
    ASSERT_EQ(run("cd " + sh_quote((dir / "src").native()) + " && tar cf ../t.tar " + sh_quote(row.target)).status, 0);
    // Without its two zero blocks, as an extraction leaves a tar it cut.
    std::string tar = read_file(dir / "t.tar");
    // Finds the last byte that is not zero and keeps its whole block. For file.bin, the 18 bytes
    // of data end at offset 529, and (529 / 512 + 1) * 512 = 1024 keeps the header and one data
    // block. This works because the data does not end in zeros.
    const size_t end = tar.find_last_not_of('\0');
    tar.resize((end / 512 + 1) * 512);
    auto index = tar::kept_links_index({{row.path, row.target}});
    ASSERT_TRUE(index) << display(index.error());
    write_file(dir / "r.tar", tar + as_text(*index));
    const auto listed = run("tar -tvf " + sh_quote((dir / "r.tar").native()));
    ASSERT_EQ(listed.status, 0) << listed.output;
    // The leading space and the line end pin both names completely, so a name cut at 100 bytes
    // would not match.
    EXPECT_NE(listed.output.find(" " + row.path + " link to " + row.target + "\n"), std::string::npos)
        << row.path << "\n"
        << listed.output;
    fs::create_directories(dir / "out");
    ASSERT_EQ(run("tar -xf " + sh_quote((dir / "r.tar").native()) + " -C " + sh_quote((dir / "out").native())).status,
              0);
    struct stat a, b;
    ASSERT_EQ(::stat((dir / "out" / row.path).c_str(), &a), 0) << row.path;
    ASSERT_EQ(::stat((dir / "out" / row.target).c_str(), &b), 0);
    // Equal inode numbers show that tar made a second name for the target, not a copy of it.
    EXPECT_EQ(a.st_ino, b.st_ino) << row.path;
  }
}

TEST(TarIndex, NamesATarHeaderCannotHoldAreRefused) {
  // The length given with the third name keeps its NUL inside the string. Without it the name
  // would end at "a" and be accepted.
  for (const auto& [path, target] :
       std::vector<std::pair<std::string, std::string>>{{"", "t"}, {"p", ""}, {std::string("a\0b", 3), "t"}}) {
    auto index = tar::kept_links_index({{path, target}});
    ASSERT_FALSE(index);
    EXPECT_TRUE(display(index.error()).starts_with("writing the tar entry for '")) << display(index.error());
  }
}

}  // namespace
