// Wildcard selection of entries: name and path matching, compiling patterns,
// the choice reduced to whole folders, refusals and a resumed selection.
#include <gtest/gtest.h>

#include "cli/select.hpp"

using namespace kestrune;

using namespace cli;

namespace {

std::vector<std::string> segs(std::string_view p) { return select::path_segments(p); }

// A pattern that does not compile is reported with EXPECT, since ASSERT cannot be used in a
// function that returns a value. The empty pattern returned then lets the test run on.
select::Pattern pat(const std::string& text) {
  auto p = select::compile(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? *p : select::Pattern{};
}

std::vector<select::Pattern> pats(std::initializer_list<std::string> texts) {
  std::vector<select::Pattern> out;
  for (const auto& t : texts) out.push_back(pat(t));
  return out;
}

}  // namespace

// A pattern has to cover the whole name, which is why "a*c" does not match "acb".
TEST(Select, NameMatching) {
  struct Row {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Row rows[] = {
      {"*", "", true},           {"*", "anything", true},
      {"?", "", false},          {"?", "a", true},
      {"?", "ab", false},        {"a*c", "abc", true},
      {"a*c", "ac", true},       {"a*c", "acb", false},
      {"*.txt", "a.txt", true},  {"*.txt", "a.txt.gz", false},
      {"*a*a*", "banana", true}, {"*x", "banana", false},
      {"[ab]", "a", false},      {"[ab]", "[ab]", true},
      {"Docs", "docs", false},   {"?é", "aé", true},
      {"??", "é", false},        {"*?", "é", true},
      {"a\\b", "a\\b", true},    {"**", "x", true},
  };
  for (const Row& r : rows) EXPECT_EQ(select::name_matches(r.pattern, r.name), r.match) << r.pattern << " ~ " << r.name;
}

// An entry matches when the pattern fits its path or a folder above it, so "docs" takes in
// docs/readme.txt.
TEST(Select, PatternsAgainstEntryPaths) {
  struct Row {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Row rows[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "docs/b.txt", false},
      {"*.txt", "x.txt/inner", true},  // a top-level folder whose name ends in .txt
      {"**/*.txt", "a.txt", true},
      {"**/*.txt", "docs/deep/b.txt", true},
      {"**/*.txt", "docs/b.md", false},
      {"docs/**", "docs", true},
      {"docs/**", "docs/b.txt", true},
      {"docs/**", "other/docs/b.txt", false},
      {"docs", "docs/readme.txt", true},
      {"Docs", "docs/readme.txt", false},
      {"**", "anything/at/all", true},
      {"src/*/main.c", "src/a/main.c", true},
      {"src/*/main.c", "src/main.c", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(select::matches_entry(pat(r.pattern).segments, segs(r.path)), r.match) << r.pattern << " ~ " << r.path;
  // An empty path is no entry, even for `**`. The plain `matches` below does let an empty pattern
  // fit an empty path, and nothing else.
  EXPECT_FALSE(select::matches_entry(pat("**").segments, {}));
  EXPECT_TRUE(select::matches({}, {}));
  EXPECT_FALSE(select::matches({}, segs("a")));
}

TEST(Select, CompileNormalisesAndRefuses) {
  // A leading "./" and any slashes at the end are dropped, so all four spellings compile to the
  // single segment "docs".
  for (const char* same : {"docs", "./docs", "docs/", "docs//"})
    EXPECT_EQ(pat(same).segments, std::vector<std::string>{"docs"}) << same;
  // The text keeps the spelling that was typed, while only the segments are normalised.
  EXPECT_EQ(pat("./docs").text, "./docs");
  auto abs = select::compile("/docs");
  ASSERT_FALSE(abs);
  EXPECT_EQ(display(abs.error()),
            "'/docs' is not a path inside the archive. Give it as the archive lists it, such as docs/readme.txt. "
            "Nothing was modified");
  // A ".." is refused even in the middle of a path; it is not resolved to "x".
  EXPECT_FALSE(select::compile("docs/../x"));
  // "." has no segments left once it is normalised, so it gets a message of its own.
  auto empty = select::compile(".");
  ASSERT_FALSE(empty);
  EXPECT_EQ(display(empty.error()),
            "'.' names no entry. Give a path as the archive lists it, such as docs/readme.txt. Nothing was modified");
}

// Plain paths to extract can be used as they are. A wildcard needs the list of entries, and so
// does any exclusion, even one that is a plain path like "docs".
TEST(Select, OnlyExactPathsNeedNoMatching) {
  EXPECT_FALSE(select::needs_matching({"docs", "bin/tool.exe"}, {}));
  EXPECT_FALSE(select::needs_matching({}, {}));
  EXPECT_TRUE(select::needs_matching({"docs/*"}, {}));
  EXPECT_TRUE(select::needs_matching({"a?"}, {}));
  EXPECT_TRUE(select::needs_matching({}, {"docs"}));
}

// A folder stands for everything below it only when all of that was chosen; otherwise the chosen
// parts are listed one by one.
TEST(Select, ChoiceIsReducedToWholeFolders) {
  // docs and docs/sub have folder entries of their own, while src exists only through the files in
  // it.
  const std::vector<std::string> entries = {"a.txt",    "docs",           "docs/b.txt", "docs/c.md",
                                            "docs/sub", "docs/sub/d.txt", "src/e.txt",  "src/f.c"};
  struct Row {
    std::vector<std::string> only;
    std::vector<std::string> exclude;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {{"*.txt"}, {}, {"a.txt"}},
      // The folder entry docs/sub is no .txt, so its one file is listed alone.
      {{"**/*.txt"}, {}, {"a.txt", "docs/b.txt", "docs/sub/d.txt", "src/e.txt"}},
      {{"**/*.txt"}, {"docs/**"}, {"a.txt", "src/e.txt"}},
      {{}, {"docs"}, {"a.txt", "src"}},
      // The folder entry docs itself is not below docs.
      {{"docs/*"}, {}, {"docs/b.txt", "docs/c.md", "docs/sub"}},
      {{"docs", "src/*.c"}, {}, {"docs", "src/f.c"}},
      {{}, {"docs/c.md"}, {"a.txt", "docs/b.txt", "docs/sub", "src"}},
  };
  for (const Row& r : rows) {
    std::vector<select::Pattern> only, exclude;
    for (const auto& t : r.only) only.push_back(pat(t));
    for (const auto& t : r.exclude) exclude.push_back(pat(t));
    auto c = select::choose("t.zip", entries, only, exclude);
    ASSERT_TRUE(c) << display(c.error());
    // The order counts as well: the paths come out in the order of the entries.
    EXPECT_EQ(c->paths, r.want) << (r.only.empty() ? std::string() : r.only[0]);
  }
}

// No entry is named docs here, so choosing both files below it is enough to give the folder.
TEST(Select, EntriesWithoutAFolderEntryReduceToTheFolder) {
  auto c = select::choose("t.zip", {"docs/a", "docs/b", "x"}, pats({"docs/*"}), {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->paths, std::vector<std::string>{"docs"});
}

TEST(Select, RefusalsAndNotes) {
  const std::vector<std::string> entries = {"a.txt", "docs/b.txt"};
  auto none = select::choose("t.zip", entries, pats({"*.pdf"}), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(display(none.error()),
            "'*.pdf' matches no entry in t.zip. Run `kestrune list` on it to see its paths. Nothing was modified");
  // The hint about / appears for a pattern that has a backslash and no slash. The `mixed` pattern
  // below has both and gets the plain message.
  auto hint = select::choose("t.zip", entries, pats({"docs\\*.pdf"}), {});
  ASSERT_FALSE(hint);
  EXPECT_EQ(display(hint.error()),
            "'docs\\*.pdf' matches no entry in t.zip. Paths use / between folders, as `kestrune list` shows them. Run "
            "`kestrune list` on it to see its paths. Nothing was modified");
  auto mixed = select::choose("t.zip", entries, pats({"a/docs\\*.pdf"}), {});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(display(mixed.error()).find("Paths use /"), std::string::npos);
  // The archive's label goes into the message as it was passed, with its count of parts.
  for (const char* all : {"*", "**"}) {
    auto ex = select::choose("game.7z.001 (+2 more parts)", entries, {}, pats({all}));
    ASSERT_FALSE(ex);
    EXPECT_EQ(display(ex.error()),
              "every entry of game.7z.001 (+2 more parts) is excluded, so there is nothing to extract. Nothing was "
              "modified");
  }
  // An exclusion that matches nothing is no error; it is handed back in `unmatched_excludes` while
  // the other one still applies.
  auto noted = select::choose("t.zip", entries, {}, pats({"nothing*", "docs"}));
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->unmatched_excludes, std::vector<std::string>{"nothing*"});
  EXPECT_EQ(noted->paths, std::vector<std::string>{"a.txt"});
}

// A recorded selection of nullopt means that every entry was selected, so naming some of them on
// resuming is refused.
TEST(Select, ResumedSelectionMustAgree) {
  const std::vector<std::string> entries = {"docs/a", "docs/b"};
  auto every = select::check_resumed(std::nullopt, entries, pats({"docs/*"}), {});
  ASSERT_FALSE(every);
  EXPECT_EQ(display(every.error()),
            "this archive is partially extracted with every entry selected. Resume it without choosing entries, or run "
            "restore first. Nothing was modified");
  const std::optional<std::vector<fs::path>> recorded = std::vector<fs::path>{"docs"};
  EXPECT_TRUE(select::check_resumed(recorded, entries, pats({"docs/*"}), {}));
  // With no entries given, the pattern can only be checked against the recorded paths, and "docs"
  // is one of them.
  EXPECT_TRUE(select::check_resumed(recorded, {}, pats({"docs"}), {}));  // matches the recorded path
  auto other = select::check_resumed(recorded, entries, pats({"src/*"}), {});
  ASSERT_FALSE(other);
  EXPECT_EQ(display(other.error()),
            "this archive is partially extracted with other entries selected, and 'src/*' matches none of them. Resume "
            "it without choosing entries to finish those, or run restore first. Nothing was modified");
  // An exclusion is refused as soon as it touches part of the recorded selection: docs/a lies
  // below docs. Excluding src, as at the end, touches nothing and passes.
  auto excl = select::check_resumed(recorded, entries, {}, pats({"docs/a"}));
  ASSERT_FALSE(excl);
  EXPECT_EQ(display(excl.error()),
            "this archive is partially extracted with entries selected that 'docs/a' excludes. Resume it without "
            "choosing entries to finish those, or run restore first. Nothing was modified");
  EXPECT_TRUE(select::check_resumed(recorded, entries, {}, pats({"src"})));
}
