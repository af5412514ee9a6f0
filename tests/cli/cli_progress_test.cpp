// The progress displays: layout pieces, bars and their sinks, capped drawing,
// and the "Reading" thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "cli/cli_helpers.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"

using namespace kestrune;

using namespace cli;
using testing_support::drain;
using testing_support::Pipe;
using testing_support::QuietAs;

TEST(CliCommandsProgress, LayoutPieces) {
  EXPECT_EQ(binary_bytes(0), "0 B");
  EXPECT_EQ(binary_bytes(1023), "1023 B");
  EXPECT_EQ(binary_bytes(1536), "1.50 KiB");
  EXPECT_EQ(binary_bytes(3ull << 30), "3.00 GiB");
  EXPECT_EQ(bar_cells(0, 100, 32), ">" + std::string(31, ' '));
  EXPECT_EQ(bar_cells(50, 100, 32), std::string(16, '=') + ">" + std::string(15, ' '));
  EXPECT_EQ(bar_cells(100, 100, 32), std::string(32, '='));
  EXPECT_EQ(bar_cells(5, 0, 4), "====");
  EXPECT_EQ(eta_text(std::chrono::seconds(7)), "7s");
  EXPECT_EQ(eta_text(std::chrono::seconds(125)), "2m 05s");
  EXPECT_EQ(eta_text(std::chrono::seconds(3720)), "1h 02m");
  EXPECT_EQ(cut_to_width("abcdef", 4), "abcd");
  EXPECT_EQ(cut_to_width("ab", 4), "ab");
  EXPECT_EQ(cut_to_width("\x1b[1mab\x1b[0mcd", 3), "\x1b[1mab\x1b[0mc");
  EXPECT_EQ(cut_to_width("\xc3\xa9\xc3\xa9x", 2), "\xc3\xa9\xc3\xa9");
}

TEST(CliCommandsProgress, BarsAndSinks) {
  ProgressBar bar(BarLayout::Bytes, 2048, "Extracting", DrawTarget::hidden());
  bar.set_position(1024);
  auto add = adding_sink(bar);
  auto len = archive_length_sink(bar);
  add->report(512);
  len->report(1234567);
  EXPECT_EQ(bar.position(), 1536u);
  EXPECT_EQ(bar.message(), "archive: 1.2 MB");
  const std::string line = bar.render();
  EXPECT_EQ(line.rfind("Extracting [" + std::string(24, '=') + ">" + std::string(7, ' ') + "] 1.50 KiB/2.00 KiB  ", 0),
            0u)
      << line;
  EXPECT_NE(line.find("/s  eta "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("  archive: 1.2 MB")) << line;
  ProgressBar spin(BarLayout::Spinner, std::nullopt, "Putting files back", DrawTarget::hidden());
  spin.inc(2048);
  EXPECT_EQ(spin.render().rfind("Putting files back 2.00 KiB  ", 0), 0u);
  {
    QuietAs quiet(true);
    EXPECT_TRUE(byte_progress_bar(100, "Verifying").is_hidden());
    EXPECT_TRUE(spinner("x").is_hidden());
  }
}

TEST(CliCommandsProgress, DrawsCappedAndClears) {
  Pipe p;
  DrawTarget t{p.w, true, 60};
  ProgressBar bar(BarLayout::Bytes, 1000, "Packing", t);
  for (int i = 0; i < 200; ++i) bar.inc(1);  // within 50 ms: at most a draw or two
  bar.finish_and_clear();
  p.close_write();
  const std::string out = drain(p.r);
  size_t draws = 0;
  for (size_t at = out.find("Packing"); at != std::string::npos; at = out.find("Packing", at + 1)) ++draws;
  EXPECT_GE(draws, 1u);
  EXPECT_LE(draws, 3u);
  EXPECT_TRUE(out.ends_with("\r\x1b[K")) << out;
  // Every drawn line fits the width less one column.
  for (size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) {
    size_t end = out.find("\x1b[K", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - at - 1, 59u);
  }
}

// The "Reading" thread's clock: each of its sleeps moves it on, and once it
// reaches `end` the step is over: the sleep holds the thread until the test
// has asked it to stop, as a step that ends while the thread sleeps does.
class StepClock {
 public:
  explicit StepClock(std::chrono::milliseconds end) : end_(end) {}
  ReadingClock clock() {
    return {[this] {
              std::lock_guard g(lock_);
              return now_;
            },
            [this](std::chrono::milliseconds d) {
              std::unique_lock g(lock_);
              now_ += d;
              if (now_ - std::chrono::steady_clock::time_point{} < end_) return;
              ended_ = true;
              changed_.notify_all();
              changed_.wait(g, [this] { return released_; });
            }};
  }
  // Waits for the end of the step, then stops the thread and joins it.
  void end_step(ProgressThread& h) {
    {
      std::unique_lock g(lock_);
      changed_.wait(g, [this] { return ended_; });
    }
    h.stop->store(true);
    {
      std::lock_guard g(lock_);
      released_ = true;
    }
    changed_.notify_all();
    join_progress_thread(h);
  }

 private:
  std::chrono::milliseconds end_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point now_{};
  bool ended_ = false, released_ = false;
};

TEST(CliCommandsProgress, ReadingThreadWaitsBeforeDrawing) {
  using std::chrono::milliseconds;
  // A step that ends before the delay draws nothing.
  {
    Pipe p;
    auto progress = std::make_shared<ReadProgress>();
    progress->total = 100;
    StepClock step(milliseconds(100));
    ProgressThread h = spawn_progress_thread_on(progress, DrawTarget{p.w, true, 80}, milliseconds(400), step.clock());
    ASSERT_TRUE(h.thread);
    step.end_step(h);
    EXPECT_EQ(drain(p.r, milliseconds(50)), "");
  }
  // A longer one shows "Reading" with its percentage, then clears it.
  {
    Pipe p;
    auto progress = std::make_shared<ReadProgress>();
    progress->total = 1000;
    progress->bytes_read = 250;
    StepClock step(milliseconds(400));
    ProgressThread h = spawn_progress_thread_on(progress, DrawTarget{p.w, true, 120}, milliseconds(100), step.clock());
    ASSERT_TRUE(h.thread);
    step.end_step(h);
    const std::string out = drain(p.r, milliseconds(50));
    EXPECT_NE(out.find("Reading [" + std::string(8, '=') + ">" + std::string(23, ' ') + "] 250 B/1000 B  25%"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("\r\x1b[K"));
  }
  // A total of 0 never shows a bar.
  {
    Pipe p;
    auto progress = std::make_shared<ReadProgress>();
    StepClock step(milliseconds(200));
    ProgressThread h = spawn_progress_thread_on(progress, DrawTarget{p.w, true, 80}, milliseconds(0), step.clock());
    ASSERT_TRUE(h.thread);
    step.end_step(h);
    EXPECT_EQ(drain(p.r, milliseconds(50)), "");
  }
}
