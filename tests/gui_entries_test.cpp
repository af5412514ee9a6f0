// The rows of the entries list: what each visible row shows, and the kinds
// that open directly in their default application.
#include <gtest/gtest.h>

#include "gui/state/entries.hpp"

using namespace kestrune::gui;

namespace {

// docs/ (expanded) holding readme.md and sub/ (collapsed), a link, a photo;
// the nodes as a model builds them, parents before children.
EntriesModel small_tree() {
  // Sizes add up from the children: docs is 999 + 100 = 1099, and the root is 1099 + 12 + 1000 =
  // 2111.
  EntriesModel m;
  m.nodes.resize(7);
  m.nodes[0] = {"", {1, 4, 5}, 2111, true};
  m.nodes[1] = {"docs", {2, 3}, 1099, true, false, true};
  m.nodes[1].parent = 0;
  m.nodes[2] = {"readme.md", {}, 999};
  m.nodes[2].parent = 1;
  m.nodes[3] = {"sub", {6}, 100, true};
  m.nodes[3].parent = 1;
  m.nodes[4] = {"latest", {}, 12, false, true};
  m.nodes[4].parent = 0;
  m.nodes[5] = {"Photo.JPG", {}, 1000, false, false, false, true};
  m.nodes[5].parent = 0;
  m.nodes[6] = {"deep.txt", {}, 100};
  m.nodes[6].parent = 3;
  // Each row pairs a node index with its depth, so {2, 1} is readme.md one level down. Node 6 has
  // no row because its folder is collapsed, and the root has none either.
  m.rows = {{1, 0}, {2, 1}, {3, 1}, {4, 0}, {5, 0}};
  return m;
}

TEST(EntryRowData, EachVisibleRow) {
  const EntriesModel m = small_tree();
  ASSERT_EQ(entries::row_count(m), 5u);
  // Sizes use steps of 1000: 999 stays "999 B", 1000 becomes "1.0 KB" and 1099 rounds to "1.1 KB".
  // A link shows "link" instead of its 12 bytes.
  const EntryRowData want[] = {
      {"docs", "docs", "1.1 KB", 0, false, true, true, false, false},
      {"readme.md", "docs/readme.md", "999 B", 1, true, false, false, false, false},
      {"sub", "docs/sub", "100 B", 1, false, true, false, false, false},
      {"latest", "latest", "link", 0, false, false, false, true, false},
      {"Photo.JPG", "Photo.JPG", "1.0 KB", 0, true, false, false, false, true},
  };
  for (size_t row = 0; row < std::size(want); ++row) {
    const auto got = entry_row_data(m, row);
    ASSERT_TRUE(got) << "row " << row;
    EXPECT_EQ(*got, want[row]) << "row " << row << ": " << got->name << " " << got->path << " " << got->size_text;
  }
  // Row 5 is one past the last. SIZE_MAX would wrap to 0 if a bounds check added one to it.
  EXPECT_EQ(entry_row_data(m, 5), std::nullopt);
  EXPECT_EQ(entry_row_data(m, SIZE_MAX), std::nullopt);
}

TEST(EntryRowData, PathsAndTheEmptyModel) {
  const EntriesModel m = small_tree();
  // The path follows the parents 6, 3, 1, 0, so a node without a visible row has one too. The
  // root's empty name adds no leading slash.
  EXPECT_EQ(entries::full_path(m.nodes, 6), "docs/sub/deep.txt");
  EXPECT_EQ(entries::full_path(m.nodes, 0), "");
  EntriesModel empty;
  empty.nodes.resize(1);
  EXPECT_EQ(entries::row_count(empty), 0u);
  EXPECT_EQ(entry_row_data(empty, 0), std::nullopt);
}

TEST(IsViewableKind, ByTheLastExtension) {
  for (const char* ext :
       {"md",   "txt",  "log",  "csv",  "pdf",  "odt",  "ods",  "odp",  "jpg",  "png",  "gif",  "bmp",
        "tif",  "mp3",  "wav",  "m4a",  "aac",  "ogg",  "mp4",  "mkv",  "mov",  "avi",  "mpg",  "docx",
        "xlsx", "pptx", "epub", "jpeg", "webp", "avif", "tiff", "heic", "flac", "opus", "webm", "mpeg"})
    EXPECT_TRUE(main_window::is_viewable_kind(std::string("name.") + ext)) << ext;
  // Case is ignored and only the part after the last dot counts, so "a.jpg.exe" fails. A name that
  // is just a dot and an extension, such as ".md", has no extension, but in "..md" the last dot is
  // not the first character. Longer endings such as "mdx" and a trailing space do not match.
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {"REPORT.PDF", true},   {"a.Jpeg", true}, {"dir/clip.webm", true}, {"x.tar.gz", false},
      {"notes", false},       {".md", false},   {"a.", false},           {"a.jpg.exe", false},
      {"..", false},          {"", false},      {"a.txt ", false},       {"a.mdx", false},
      {"video.mpeg4", false}, {"..md", true},   {"a.t", false},          {"setup.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(main_window::is_viewable_kind(c.name), c.want) << '"' << c.name << '"';
}

}  // namespace
