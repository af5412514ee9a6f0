// The support note's decision: its marker, once per thirty days, the page and
// the environment.
#include <gtest/gtest.h>

#include <map>

#include "cli/output.hpp"
#include "cli/support.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace cli;
using testing_support::TempDir;
using testing_support::write_file;

// Spaces in front, a plus sign and a newline at the end are accepted. A negative number, or one
// too large for 64 bits, gives no time at all.
TEST(Support, MarkerIsReadLeniently) {
  EXPECT_EQ(parse_support_marker("1700000000"), 1700000000u);
  EXPECT_EQ(parse_support_marker("  +42\n"), 42u);
  EXPECT_FALSE(parse_support_marker("soon"));
  EXPECT_FALSE(parse_support_marker(""));
  EXPECT_FALSE(parse_support_marker("-5"));
  EXPECT_FALSE(parse_support_marker("99999999999999999999999"));
}

// The calls build on each other, since a call that answers yes also writes its time to the marker.
TEST(Support, DueOncePerThirtyDays) {
  TempDir dir;
  const fs::path state = dir / "state";
  const uint64_t now = 1700000000;
  // Too small a saving answers no and leaves no marker behind, so it does not start the thirty
  // days.
  EXPECT_FALSE(support_due_at(4999999999ull, state, now));
  EXPECT_FALSE(fs::exists(state / "support-shown"));
  EXPECT_FALSE(support_due_at(SUPPORT_MIN_SAVED, std::nullopt, now));
  EXPECT_TRUE(support_due_at(SUPPORT_MIN_SAVED, state, now));
  EXPECT_EQ(testing_support::read_file(state / "support-shown"), "1700000000");
  // Thirty days are 30 * 86400 = 2592000 seconds, and this is one second short. The refusal must
  // not move the marker, or the next call would be refused too.
  EXPECT_FALSE(support_due_at(SUPPORT_MIN_SAVED, state, now + 2591999));
  EXPECT_TRUE(support_due_at(SUPPORT_MIN_SAVED, state, now + 2592000));
  write_file(state / "support-shown", std::to_string(now + 1000000000));
  EXPECT_FALSE(support_due_at(SUPPORT_MIN_SAVED, state, now));  // a time in the future keeps it away
  // A marker that cannot be read counts as none.
  write_file(state / "support-shown", "garbage");
  EXPECT_TRUE(support_due_at(SUPPORT_MIN_SAVED, state, now));
}

TEST(Support, PageAndEnvironment) {
  // Only the start of the locale decides, in either case; a lone "z" is not enough.
  EXPECT_EQ(support_page("zh_CN.UTF-8", "cli"), std::string(SUPPORT_PAGE_ZH) + "?utm_source=cli");
  EXPECT_EQ(support_page("ZH_TW", "cli"), std::string(SUPPORT_PAGE_ZH) + "?utm_source=cli");
  for (const char* en : {"z", "C", "", "en_US.UTF-8"})
    EXPECT_EQ(support_page(en, "cli"), std::string(SUPPORT_PAGE_EN) + "?utm_source=cli") << en;
  using Env = std::map<std::string, std::string>;
  // The returned function keeps its own copy of the map, because the maps passed below are
  // temporaries.
  auto lookup = [](const Env& env) -> EnvLookup {
    return [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_TRUE(support_allowed(lookup({})));
  // "0" and an empty value count as not set.
  EXPECT_TRUE(support_allowed(lookup({{"CI", "0"}, {"KESTRUNE_NO_SUPPORT", ""}})));
  EXPECT_FALSE(support_allowed(lookup({{"CI", "true"}})));
  EXPECT_FALSE(support_allowed(lookup({{"KESTRUNE_NO_SUPPORT", "1"}})));
  // LC_ALL goes before LANG unless it is empty, so a value of "C" wins.
  EXPECT_EQ(support_locale(lookup({{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", ""}})), "zh_CN.UTF-8");
  EXPECT_EQ(support_locale(lookup({{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "C"}})), "C");
  // Sizes here are decimal: 5000000000 bytes are 5.0 GB.
  EXPECT_EQ(support_line(5000000000ull, "P"), "Kestrune saved you 5.0 GB. Support it: P");
}
