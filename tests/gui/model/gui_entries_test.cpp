// The rows of the entries list: what each visible row shows, and the kinds
// that open directly in their default application.
#include <gtest/gtest.h>

#include "gui/model/entries.hpp"

using namespace kestrune::gui;

namespace {

// docs/ (expanded) holding readme.md and sub/ (collapsed), a link, a photo;
// the nodes as a model builds them, parents before children.
EntriesModel small_tree() {
  EntriesModel m;
  m.nodes.resize(7);
  // Sizes are filled in by hand the way a folder sums its contents: docs is 999 + 100 = 1099, and
  // the root is 1099 + 12 + 1000 = 2111, so the link's 12 bytes count too.
  m.nodes[0] = {"", {1, 4, 5}, 2111, true};
  m.nodes[1] = {"docs", {2, 3}, 1099, true, false, true};
  // Parent and children have to mirror each other. They are set separately here, so a node added
  // to this tree needs both its index in the parent's list and its own parent.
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
  // Pairs of node index and depth. The root is left out, and so is node 6, because its folder sub
  // is collapsed.
  m.rows = {{1, 0}, {2, 1}, {3, 1}, {4, 0}, {5, 0}};
  return m;
}

TEST(EntryRowData, EachVisibleRow) {
  const EntriesModel m = small_tree();
  ASSERT_EQ(entries::row_count(m), 5u);
  // Sizes turn from bytes to KB at 1000: 999 stays "999 B", 1000 becomes "1.0 KB" and 1099 rounds
  // to "1.1 KB". A link shows the word "link" instead of its 12 bytes. The first flag follows the
  // extension, so latest, which has none, gets false. The last flag repeats the seventh value
  // given to Photo.JPG's node.
  const EntryRowData want[] = {
      {"docs", "docs", "1.1 KB", 0, false, true, true, false, false},
      {"readme.md", "docs/readme.md", "999 B", 1, true, false, false, false, false},
      {"sub", "docs/sub", "100 B", 1, false, true, false, false, false},
      {"latest", "latest", "link", 0, false, false, false, true, false},
      {"Photo.JPG", "Photo.JPG", "1.0 KB", 0, true, false, false, false, true},
  };
  for (size_t row = 0; row < std::size(want); ++row) {
    const auto got = entry_row_data(m, row);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(got) << "row " << row;
    EXPECT_EQ(*got, want[row]) << "row " << row << ": " << got->name << " " << got->path << " " << got->size_text;
  }
  EXPECT_EQ(entry_row_data(m, 5), std::nullopt);
  // The largest index catches a bounds check that adds one to the row, which would wrap round to 0
  // and pass.
  EXPECT_EQ(entry_row_data(m, SIZE_MAX), std::nullopt);
}

TEST(EntryRowData, PathsAndTheEmptyModel) {
  const EntriesModel m = small_tree();
  // Node 6 has no visible row, yet it has a path: paths are worked out from the nodes alone. The
  // root's path is empty, so "docs" gets no leading slash.
  EXPECT_EQ(entries::full_path(m.nodes, 6), "docs/sub/deep.txt");
  EXPECT_EQ(entries::full_path(m.nodes, 0), "");
  EntriesModel empty;
  // An empty model still has its root node, but the root is not a row, so even row 0 is out of
  // range.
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
  // The text after the last dot decides, whatever its case, so x.tar.gz is judged by gz and
  // a.jpg.exe by exe. Something must stand before that dot: ".md" is a bare name, while "..md" has
  // a dot in front and counts. The extension has to match whole, so "txt " with a space, "mdx" and
  // "mpeg4" fail.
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

using Kind = ListedEntry::Kind;

// The default size of 1 makes a folder's total equal to its number of files, unless a test gives
// sizes of its own.
ListedEntry file(std::string path, uint64_t size = 1) { return {std::move(path), size, Kind::File, {}}; }
// Size 0, so whatever size a folder shows in these tests comes from its contents.
ListedEntry folder(std::string path) { return {std::move(path), 0, Kind::Folder, {}}; }

// Each visible row as its path, indented two spaces per level.
std::vector<std::string> shown_rows(const EntriesModel& m) {
  std::vector<std::string> out;
  // Follows the rows and not the tree, so a wrong order, a wrong depth or a row left over from a
  // closed folder shows up in the comparison.
  for (const VisibleRow& r : m.rows)
    out.push_back(std::string(2 * static_cast<size_t>(r.depth), ' ') + entries::full_path(m.nodes, r.node));
  return out;
}

std::vector<std::string> names_of(const EntriesModel& m, const std::vector<size_t>& nodes) {
  std::vector<std::string> out;
  for (size_t n : nodes) out.push_back(m.nodes[n].name);
  return out;
}

TEST(EntriesBuild, SiblingsInNaturalOrder) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> order;
  };
  // Runs of digits compare as numbers, so file2 precedes file10; when the numbers are equal, fewer
  // leading zeros go first. Letters compare without case, and upper case goes first on a tie: A,
  // a, B, b. Ärger leads its list because "Ärger/x" makes it a folder, and folders stand before
  // files.
  const std::vector<Case> cases = {
      {{"file10", "file2", "file1"}, {"file1", "file2", "file10"}},
      {{"01", "1", "001"}, {"1", "01", "001"}},
      {{"b", "a", "A", "B"}, {"A", "a", "B", "b"}},
      {{"x10y2", "x10y10", "x9"}, {"x9", "x10y2", "x10y10"}},
      {{"zeta", "Ärger/x", "alpha"}, {"Ärger", "alpha", "zeta"}},
  };
  for (const Case& c : cases) {
    std::vector<ListedEntry> listed;
    for (const auto& n : c.given) listed.push_back(file(n));
    const EntriesModel m = entries::build(listed);
    // Node 0 is the root, so its children are the top level. Ärger/x adds only Ärger there.
    EXPECT_EQ(names_of(m, m.nodes[0].children), c.order) << c.given[0];
  }
}

TEST(EntriesBuild, PathsThatNameTheSameNodes) {
  struct Case {
    std::vector<ListedEntry> given;
    std::vector<std::string> rows;
    uint64_t folder_size;
  };
  // Empty and "." parts drop out and a backslash separates like a slash, so "." and "/" add no
  // node and "a/" is the folder that a/b already made. ".." is kept as an ordinary name and does
  // not climb: a/../c puts a folder ".." inside a, which then totals 5 + 2 = 7. The contents of a
  // are visible because a single top-level folder starts open, while the inner ".." stays closed
  // and hides c.
  const std::vector<Case> cases = {
      {{file("a/b", 5)}, {"a", "  a/b"}, 5},
      {{file("a//b", 5)}, {"a", "  a/b"}, 5},
      {{file("./a/b", 5)}, {"a", "  a/b"}, 5},
      {{file("a\\b", 5)}, {"a", "  a/b"}, 5},
      {{file("a/b", 5), file("."), file("/"), folder("a/")}, {"a", "  a/b"}, 5},
      {{folder("a/"), file("a/b", 5), file("a/../c", 2)}, {"a", "  a/..", "  a/b"}, 7},
  };
  for (const Case& c : cases) {
    const EntriesModel m = entries::build(c.given);
    EXPECT_EQ(shown_rows(m), c.rows) << c.given[0].path;
    // Guards the next line, which reads the first child, and shows that the odd spellings left no
    // second top-level node.
    ASSERT_EQ(m.nodes[0].children.size(), 1u) << c.given[0].path;
    EXPECT_EQ(m.nodes[m.nodes[0].children[0]].size, c.folder_size) << c.given[0].path;
  }
  // Two top-level folders start collapsed; a link's size counts, a file is never merged.
  const EntriesModel two = entries::build({file("a/x"), file("b/y"), {"b/l", 7, Kind::SymbolicLink, "y"}, file("b/y")});
  EXPECT_EQ(shown_rows(two), (std::vector<std::string>{"a", "b"}));
  // 1 + 1 + 7 + 1 = 10. The second b/y is counted again, and b alone comes to 1 + 7 + 1 = 9.
  EXPECT_EQ(two.nodes[0].size, 10u);
  EXPECT_EQ(entry_row_data(two, 1)->size_text, "9 B");
}

// docs/ with readme.txt and guide/intro.md, src/ with main.cpp and docs.cpp.
EntriesModel project() {
  // Folders sort before files, so the rows start as docs, src, notes.txt. The tests below rely on
  // this when they address rows 0, 1 and 2 by number.
  return entries::build({file("docs/readme.txt"), file("docs/guide/intro.md"), file("src/main.cpp"),
                         file("src/docs.cpp"), file("notes.txt")});
}

TEST(EntriesFilter, MatchesOnThePathAndBringsTheExpansionBack) {
  struct Case {
    std::string filter;
    std::vector<std::string> rows;
  };
  // The filter is trimmed, lower-cased and looked for in the whole path, so it may span a slash.
  // The folders above a match are shown and opened, but a folder that matches by itself stays
  // closed: "docs" does not list readme.txt, although its path contains the word. With "o",
  // intro.md has its own o, so docs and guide open, and readme.txt appears through the o in docs;
  // src/main.cpp has none and stays out.
  const std::vector<Case> cases = {
      {"docs/read", {"docs", "  docs/readme.txt"}},
      {"  READ ", {"docs", "  docs/readme.txt"}},
      {"docs", {"docs", "src", "  src/docs.cpp"}},
      {"s/g", {"docs", "  docs/guide"}},
      {"o",
       {"docs", "  docs/guide", "    docs/guide/intro.md", "  docs/readme.txt", "src", "  src/docs.cpp", "notes.txt"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    EntriesModel m = project();
    // Opening src gives the model an expansion that differs from the starting one; otherwise a
    // filter that simply closed everything afterwards would pass. toggle does not update the rows,
    // hence the rebuild.
    ASSERT_TRUE(entries::toggle(m, 1, entries::ToggleMode::Expand));  // src
    entries::rebuild_rows(m);
    const std::vector<std::string> before = shown_rows(m);
    EXPECT_TRUE(entries::apply_filter(m, c.filter)) << c.filter;
    EXPECT_EQ(shown_rows(m), c.rows) << c.filter;
    // Folders toggled while filtering do not stay so.
    if (!m.rows.empty()) (void)entries::toggle(m, 0, entries::ToggleMode::Flip);
    // A blank filter equals no filter. This call returns true because it ends the active one, and
    // the empty string after it returns false because nothing changes any more.
    EXPECT_TRUE(entries::apply_filter(m, " \t")) << c.filter;
    EXPECT_EQ(shown_rows(m), before) << c.filter;
    EXPECT_FALSE(entries::apply_filter(m, "")) << c.filter;
  }
}

TEST(EntriesFilter, LowerCaseBeyondAscii) {
  EntriesModel m = entries::build({file("ÄRGER/Öl.txt"), file("ärger/x"), file("Straße")});
  ASSERT_TRUE(entries::apply_filter(m, "ÖL"));
  // ÄRGER and ärger differ in case and so are two folders. Only the first holds a match here,
  // while "äRGER" below finds both.
  EXPECT_EQ(shown_rows(m), (std::vector<std::string>{"ÄRGER", "  ÄRGER/Öl.txt"}));
  ASSERT_TRUE(entries::apply_filter(m, "STRASSE"));  // lower case, not case folding
  EXPECT_EQ(shown_rows(m), std::vector<std::string>{});
  ASSERT_TRUE(entries::apply_filter(m, "äRGER"));
  EXPECT_EQ(shown_rows(m), (std::vector<std::string>{"ÄRGER", "ärger"}));
}

TEST(EntriesToggle, OneBlockAfterTheRow) {
  EntriesModel m = project();
  ASSERT_EQ(shown_rows(m), (std::vector<std::string>{"docs", "src", "notes.txt"}));
  EXPECT_FALSE(entries::toggle(m, 2, entries::ToggleMode::Flip));  // a file
  EXPECT_FALSE(entries::toggle(m, 3, entries::ToggleMode::Flip));  // past the end
  EXPECT_FALSE(entries::toggle(m, 0, entries::ToggleMode::Collapse));
  // Row 0 is docs, and guide is its first child because folders sort before files.
  m.nodes[m.nodes[m.rows[0].node].children[0]].expanded = true;  // docs/guide, open inside closed docs
  // The result holds the rows to put under row 0, including those of guide, which was already
  // marked open. m.rows itself is left to the caller.
  auto opened = entries::toggle(m, 0, entries::ToggleMode::Expand);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->expand);
  std::vector<std::string> paths;
  for (const VisibleRow& r : opened->shown)
    paths.push_back(entries::full_path(m.nodes, r.node) + ":" + std::to_string(r.depth));
  EXPECT_EQ(paths, (std::vector<std::string>{"docs/guide:1", "docs/guide/intro.md:2", "docs/readme.txt:1"}));
  // Does the caller's part, so that the rows agree with the open folder before it is closed again.
  // Closing then reports the three rows to take away from below row 0.
  m.rows.insert(m.rows.begin() + 1, opened->shown.begin(), opened->shown.end());
  auto closed = entries::toggle(m, 0, entries::ToggleMode::Flip);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->expand);
  EXPECT_EQ(closed->hidden, 3u);
}

TEST(EntriesSelection, TopMostWholeEntries) {
  struct Case {
    std::string name;
    std::string filter;
    // As the cases show, mode 1 toggles a row and makes it the anchor, mode 2 selects from the
    // anchor to the row, or the row alone without an anchor, and mode 3 clears.
    std::vector<std::pair<size_t, int>> clicks;  // row, mode
    std::vector<std::string> paths;
  };
  // A selected folder stands for its contents, so it is given as one path. With the filter ".txt",
  // docs has intro.md hidden and may not be given whole: only docs/readme.txt is. With a filter
  // and no selection, what matches is taken: docs whole, since every path below it contains the
  // word, but just one file of src.
  const std::vector<Case> cases = {
      {"nothing", "", {}, {}},
      {"a folder", "", {{0, 1}}, {"docs"}},
      {"a folder and its file", "", {{0, 1}, {0, 0}}, {"docs"}},
      {"a range without an anchor", "", {{1, 2}}, {"src"}},
      {"a range", "", {{0, 1}, {2, 2}}, {"docs", "src", "notes.txt"}},
      {"toggled off", "", {{0, 1}, {0, 1}}, {}},
      {"cleared", "", {{0, 1}, {0, 3}}, {}},
      {"a partly shown folder", ".txt", {{0, 1}}, {"docs/readme.txt"}},
      {"filter, no selection", "docs", {}, {"docs", "src/docs.cpp"}},
  };
  for (const Case& c : cases) {
    EntriesModel m = project();
    if (!c.filter.empty()) {
      ASSERT_TRUE(entries::apply_filter(m, c.filter));
    }
    for (auto [row, mode] : c.clicks) (void)entries::selection_range(m, row, mode);
    EXPECT_EQ(entries::selected_paths(m), c.paths) << c.name;
  }
}

TEST(EntriesSelection, ChangedRows) {
  EntriesModel m = project();
  // Mode 0 marks nothing, but it leaves the anchor at row 0, which the range on the next line
  // starts from.
  EXPECT_EQ(entries::selection_range(m, 0, 0), std::vector<size_t>{});
  EXPECT_EQ(entries::selection_range(m, 2, 2), (std::vector<size_t>{0, 1, 2}));
  // The anchor is still row 0, so the range shrinks from 0..2 to 0..1 and row 2 is the one that
  // changed.
  EXPECT_EQ(entries::selection_range(m, 1, 2), (std::vector<size_t>{2}));
  EXPECT_EQ(entries::selection_range(m, 9, 1), std::vector<size_t>{});
  // Row 9 does not exist, which stops a toggle but not a clear, since clearing does not depend on
  // the row.
  EXPECT_EQ(entries::selection_range(m, 9, 3), (std::vector<size_t>{0, 1}));
}

}  // namespace
