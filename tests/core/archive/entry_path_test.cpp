#include "core/archive/entry_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

using namespace kestrune;

namespace {

using archive::entry_relative_path;

struct Case {
  std::string name;
  std::optional<std::string> path;
};

TEST(EntryRelativePath, TableOfNames) {
  const Case cases[] = {
      {"a", "a"},
      {"a/b/c.txt", "a/b/c.txt"},
      {"./a//b/", "a/b"},
      {"a/./b/.", "a/b"},
      {"a\\b", "a/b"},
      {"a\\\\b\\c/", "a/b/c"},
      {"/etc/passwd", "etc/passwd"},
      {"//x///y", "x/y"},
      {"a/C:/b", "a/C:/b"},
      {"C:x", "C:x"},    // not two bytes: an ordinary name
      {"1:/x", "1:/x"},  // not a letter
      {"...", "..."},    // three dots are a name
      {"..a/b..", "..a/b.."},
      {"../x", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/b/..", std::nullopt},
      {"a\\..\\b", std::nullopt},
      {"C:/x", std::nullopt},
      {"c:\\x", std::nullopt},
      {"/C:/x", std::nullopt},  // the first kept piece
      {"./C:", std::nullopt},
      {"", std::nullopt},
      {"/./", std::nullopt},
      {".", std::nullopt},
      {"//", std::nullopt},
      {"\\.\\", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(entry_relative_path(c.name), c.path) << "name: " << c.name;
}

TEST(EntryRelativePath, NulByteAnywhereGivesNone) {
  using namespace std::string_literals;
  EXPECT_EQ(entry_relative_path("a\0b"s), std::nullopt);
  EXPECT_EQ(entry_relative_path("ab\0"s), std::nullopt);
  EXPECT_EQ(entry_relative_path("\0"s), std::nullopt);
}

TEST(EntryRelativePath, BytesThatAreNotUtf8AreKept) {
  EXPECT_EQ(entry_relative_path("d\xff/\xe9t\xe9"), std::optional<std::string>("d\xff/\xe9t\xe9"));
}

// Why a name gives no path, in the words of the refusal: an empty name, a
// NUL byte and ".." pieces that stay inside are no escape from the
// destination and are not called one.
TEST(RefusedNameText, SaysWhatIsWrongWithTheName) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"", "an entry has an empty name; extraction refused"},
      {"a\0b"s, "'shown' holds a NUL byte, which no file name can hold; extraction refused"},
      {"\0"s, "'shown' holds a NUL byte, which no file name can hold; extraction refused"},
      {"/./", "'shown' names no file, only the destination folder itself; extraction refused"},
      {"\\", "'shown' names no file, only the destination folder itself; extraction refused"},
      {"../x", "'shown' would be written outside the destination folder; extraction refused"},
      {"..", "'shown' would be written outside the destination folder; extraction refused"},
      {"C:/x", "'shown' would be written outside the destination folder; extraction refused"},
      {"a/../../b", "'shown' would be written outside the destination folder; extraction refused"},
      {"a/../C:/x", "'shown' would be written outside the destination folder; extraction refused"},
      // Followed, these ".." pieces stay inside; they are refused all the same.
      {"a/b/../../Temp/evil.txt", "'shown' has a \"..\" piece in its name; extraction refused"},
      {"a\\..\\b", "'shown' has a \"..\" piece in its name; extraction refused"},
      {"a/..", "'shown' has a \"..\" piece in its name; extraction refused"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(archive::refused_name_text(name, "shown"), text) << name;
}

}  // namespace
