// The wait for free space, on a clock that moves only when the wait sleeps, and
// its texts.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>

#include "cli/output.hpp"
#include "cli/wait.hpp"

using namespace kestrune;

using namespace cli;

namespace {

// A clock that moves only when the wait sleeps, and a free space that follows a script.
struct FakeWait {
  // Starts at the clock's zero point, so t minus a default time_point is the whole time slept.
  std::chrono::steady_clock::time_point t{};
  std::deque<uint64_t> free;  // one value per reading; the last one repeats
  int readings = 0;
  int sleeps = 0;
  std::vector<uint64_t> reports;

  WaitHooks hooks() {
    WaitHooks h;
    // The script needs at least one value before the wait starts, because front() on an empty
    // deque is undefined. The last value is never popped, so a wait may read more often than the
    // script is long.
    h.free_space = [this](const fs::path&) -> Result<uint64_t> {
      ++readings;
      uint64_t v = free.front();
      if (free.size() > 1) free.pop_front();
      return v;
    };
    h.now = [this] { return t; };
    h.sleep = [this](std::chrono::milliseconds d) {
      ++sleeps;
      t += d;
    };
    return h;
  }
  std::function<void(uint64_t)> report() {
    return [this](uint64_t missing) { reports.push_back(missing); };
  }
};

}  // namespace

// The first reading sets the target to 1000 + 500 = 1500. It lacks 500, the reading at 5 s lacks
// 300, and 1600 at 10 s meets it, which ends the wait without another report.
TEST(Wait, EnoughSpaceAfterAPeriod) {
  FakeWait f;
  f.free = {1000, 1200, 1600};
  auto r = wait_for_space(
      "/dest", 500, std::nullopt, [] { return false; }, f.report(), f.hooks());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WaitOutcome::Enough);
  EXPECT_EQ(f.readings, 3);
  EXPECT_EQ(f.reports, (std::vector<uint64_t>{500, 300}));
  EXPECT_EQ(f.sleeps, 100);  // two periods of 5 s in steps of 100 ms
}

// The first reading only fixes the target and never ends the wait, so even a need of 0 is reported
// once and costs a full period.
TEST(Wait, SpaceAlreadyThereStillWaitsOnePeriod) {
  FakeWait f;
  f.free = {5000};
  auto r = wait_for_space(
      "/dest", 0, std::nullopt, [] { return false; }, f.report(), f.hooks());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WaitOutcome::Enough);
  EXPECT_EQ(f.reports, std::vector<uint64_t>{0});
  EXPECT_EQ(f.t - std::chrono::steady_clock::time_point{}, std::chrono::seconds(5));
}

// Without a known need the target is the first reading plus UNKNOWN_NEED. The second reading is
// one byte short and the third equals the target, so reaching it exactly is enough.
TEST(Wait, UnknownNeedAsksFor64MiB) {
  FakeWait f;
  f.free = {10, 10 + UNKNOWN_NEED - 1, 10 + UNKNOWN_NEED};
  auto r = wait_for_space(
      "/dest", std::nullopt, std::nullopt, [] { return false; }, f.report(), f.hooks());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WaitOutcome::Enough);
  EXPECT_EQ(f.reports, (std::vector<uint64_t>{UNKNOWN_NEED, 1}));
}

// The question is asked before each sleep. The seventh asking says yes after six sleeps, 600 ms
// into the first period, so no second reading takes place.
TEST(Wait, CancelIsSeenWithinAStep) {
  FakeWait f;
  f.free = {0};
  int asked = 0;
  auto r = wait_for_space(
      "/dest", 100, std::nullopt, [&] { return ++asked == 7; }, f.report(), f.hooks());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WaitOutcome::Cancelled);
  EXPECT_EQ(f.sleeps, 6);
  EXPECT_EQ(f.readings, 1);
}

// The limit is compared only at a reading, and those come at 5, 10 and 15 s, so a limit of 12 s
// ends at 15. A limit of zero still allows one period and a second reading.
TEST(Wait, GivesUpAtTheFirstReadingPastTheLimit) {
  FakeWait f;
  f.free = {0};
  auto r = wait_for_space(
      "/dest", 100, std::chrono::seconds(12), [] { return false; }, f.report(), f.hooks());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WaitOutcome::GaveUp);
  EXPECT_EQ(f.t - std::chrono::steady_clock::time_point{}, std::chrono::seconds(15));
  FakeWait zero;
  zero.free = {0};
  auto z = wait_for_space(
      "/dest", 100, std::chrono::seconds(0), [] { return false; }, zero.report(), zero.hooks());
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, WaitOutcome::GaveUp);
  EXPECT_EQ(zero.readings, 2);
}

// UINT64_MAX - 5 + 100 would wrap round to 94 and count as reached at once. Held at UINT64_MAX,
// the target lacks 5 and then 1. The second shortfall is not reported, because 5 s have passed and
// a limit that is just reached counts as over.
TEST(Wait, TargetSaturates) {
  FakeWait f;
  f.free = {UINT64_MAX - 5, UINT64_MAX - 1};
  auto r = wait_for_space(
      "/dest", 100, std::chrono::seconds(5), [] { return false; }, f.report(), f.hooks());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WaitOutcome::GaveUp);
  EXPECT_EQ(f.reports, std::vector<uint64_t>{5});
}

TEST(Wait, FreeSpaceErrorsAreReturned) {
  WaitHooks h = FakeWait{}.hooks();
  h.free_space = [](const fs::path&) -> Result<uint64_t> { return fail("statvfs failed"); };
  auto r = wait_for_space(
      "/dest", 1, std::nullopt, [] { return false; }, [](uint64_t) {}, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "statvfs failed");
}

// Seconds are used below 120, minutes below 7200, and hours with minutes from there on. What is
// left over is cut off, not rounded: 150 s is 2 min, and 7261 s loses its last second.
TEST(Wait, LimitTexts) {
  struct Row {
    int64_t s;
    const char* text;
  };
  for (const Row& r : {Row{3600, "60 min"}, Row{7200, "2 h 0 min"}, Row{90, "90 s"}, Row{150, "2 min"},
                       Row{120, "2 min"}, Row{119, "119 s"}, Row{7261, "2 h 1 min"}, Row{0, "0 s"}})
    EXPECT_EQ(wait_text(std::chrono::seconds(r.s)), r.text) << r.s;
}

TEST(Wait, WaitingLineOncePerWait) {
  std::string buf;
  Writer w = Writer::into(&buf, false);
  WaitingLine line{1500000000, std::chrono::seconds(3600)};
  line.show(w);
  line.show(w);
  EXPECT_EQ(buf,
            "Waiting for 1.5 GB more free space on the destination (Ctrl+C to stop; the run can be resumed). Giving up "
            "in 60 min.\n");
  EXPECT_EQ((WaitingLine{999, std::chrono::seconds(90)}.text()),
            "Waiting for 999 B more free space on the destination (Ctrl+C to stop; the run can be resumed). Giving up "
            "in 90 s.\n");
  // 999950 B is 999.95 KB, which would round to 1000.0 KB at one decimal, so the text has to move
  // up to the next unit.
  EXPECT_NE((WaitingLine{999950, std::chrono::seconds(90)}.text()).find(" 1.0 MB more"), std::string::npos);
  EXPECT_EQ((WaitingLine{std::nullopt, std::chrono::seconds(150)}.text()),
            "Waiting for more free space on the destination (Ctrl+C to stop; the run can be resumed). Giving up in 2 "
            "min.\n");
}
