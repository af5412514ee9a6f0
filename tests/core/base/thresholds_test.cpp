// The test-only thresholds: the variable may only lower them, a text that asks
// for anything else leaves every default, and the scoped setter reaches the
// processes a test starts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base/thresholds.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using namespace testing_support;

// Parsing gives either a complete set of thresholds or nothing, so one refused item discards the
// good ones before it.
TEST(Thresholds, OnlyLoweringIsAccepted) {
  Thresholds lowered;
  lowered.restart_interval = 1048576;
  lowered.batch_units = 8;
  Thresholds ahead;
  ahead.ahead_batches = 1;
  ahead.ahead_bytes = 1;
  struct Case {
    const char* text;
    std::optional<Thresholds> parsed;
  };
  // Items may come in either order, but a repeated name, a trailing comma and a value of zero are
  // refused.
  const Case cases[] = {
      {"", Thresholds{}},
      {"restart_interval=1048576,batch_units=8", lowered},
      {"batch_units=8,restart_interval=1048576", lowered},
      {"ahead_batches=1,ahead_bytes=1", ahead},
      {"restart_interval=268435456", Thresholds{}},  // the default itself
      {"restart_interval=268435457", std::nullopt},  // raised
      {"batch_floor=4294967296", std::nullopt},
      {"batch_units=0", std::nullopt},
      {"batch_units=-1", std::nullopt},
      {"batch_units=8x", std::nullopt},
      {"batch_units=", std::nullopt},
      {"batch_units", std::nullopt},
      {"batch_units=8,batch_units=4", std::nullopt},
      {"read_back=0", std::nullopt},
      {"restart_interval=1048576,read_back=0", std::nullopt},
      {"restart_interval=1048576,", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_thresholds(c.text), c.parsed);
  }
  // Defaults are left out of the text, so an unchanged set is written as an empty one.
  EXPECT_EQ(thresholds_text(Thresholds{}), "");
  EXPECT_EQ(parse_thresholds(thresholds_text(lowered)), lowered);
}

TEST(Thresholds, TheVariableIsReadAndARefusedOneLeavesTheDefaults) {
  // The test needs an environment without the variable, as a value set outside would change the
  // defaults compared below.
  ASSERT_EQ(std::getenv(THRESHOLDS_VARIABLE), nullptr);
  EXPECT_EQ(thresholds(), Thresholds{});
  // The second text begins with a valid item, which must not take effect either.
  for (const char* text : {"batch_units=600", "batch_units=8,restart_interval=0"}) {
    ::setenv(THRESHOLDS_VARIABLE, text, 1);
    reload_thresholds();
    EXPECT_EQ(thresholds(), Thresholds{}) << text;
  }
  ::unsetenv(THRESHOLDS_VARIABLE);
  // Back to the defaults before the scoped part starts.
  reload_thresholds();

  Thresholds lowered;
  lowered.large_file = 4096;
  {
    ScopedThresholds scope(lowered);
    EXPECT_EQ(thresholds(), lowered);
    // A program the test starts reads the same.
    EXPECT_EQ(run("printenv " + std::string(THRESHOLDS_VARIABLE)).output, "large_file=4096\n");
  }
  // Leaving the block undoes both effects: the values in this process and the variable itself,
  // which is removed again.
  EXPECT_EQ(thresholds(), Thresholds{});
  EXPECT_EQ(std::getenv(THRESHOLDS_VARIABLE), nullptr);
  Thresholds raised;
  // The setter obeys the same rule as the variable and refuses a raised value by throwing from its
  // constructor.
  raised.batch_units = 513;
  EXPECT_THROW(ScopedThresholds{raised}, std::logic_error);
}

}  // namespace
