// Progress displays on standard error: the byte bar of long runs, the
// spinner, and the delayed "Reading" bar drawn by a thread of its own while a
// step reads a whole archive. Our own small renderer: one line redrawn in
// place, at most 20 times a second, a steady tick every 200 ms so rate and
// estimate keep moving, cut to the terminal's width, and nothing at all when
// standard error is not a terminal or --quiet is given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/session/facts.hpp"
#include "core/session/session.hpp"

namespace kestrune::cli {

// How a bar's line is laid out.
enum class BarLayout : uint8_t {
  Bytes,    // "{prefix} [{bar:32}] {binary_bytes}/{binary_total_bytes}  {binary_bytes_per_sec}  eta {eta}  {msg}"
  Reading,  // "{prefix} [{bar:32}] {binary_bytes}/{binary_total_bytes}  {percent}%"
  Spinner,  // "{prefix} {binary_bytes}  {binary_bytes_per_sec}"
};

// Where a bar draws: a descriptor, or nothing.
struct DrawTarget {
  int fd = -1;  // -1: hidden
  bool terminal = false;
  // The width to cut lines to; none asks the terminal at each draw.
  std::optional<size_t> width;
  static DrawTarget hidden() { return {}; }
  static DrawTarget standard_error();
};

// A handle of one display; copies drive the same display and may be used
// from several threads at once. Updates never block on drawing.
class ProgressBar {
 public:
  ProgressBar(BarLayout layout, std::optional<uint64_t> length, std::string prefix, DrawTarget target);
  static ProgressBar hidden();

  void inc(uint64_t n);
  void set_position(uint64_t pos);
  void set_length(uint64_t len);
  void set_message(std::string msg);
  uint64_t position() const;
  std::optional<uint64_t> length() const;
  std::string message() const;
  bool is_hidden() const;
  // Stops the tick and wipes the line: nothing of the bar stays on screen.
  void finish_and_clear();

  // The line as it would be drawn now, uncut (for tests).
  std::string render() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Layout pieces, shared with the tests.
std::string binary_bytes(uint64_t n);          // "512 B", "1.50 KiB", "3.25 MiB"
std::string eta_text(std::chrono::seconds s);  // "7s", "2m 05s", "1h 02m"
std::string bar_cells(uint64_t pos, uint64_t len, size_t cells);
// The longest prefix of `line` that fits `width` terminal columns, escape
// sequences taking none; characters are counted one column each.
std::string cut_to_width(const std::string& line, size_t width);

// The bar of a long run: hidden under --quiet.
ProgressBar byte_progress_bar(uint64_t total, std::string prefix);
// The spinner of putting packed files back: hidden under --quiet.
ProgressBar spinner(std::string prefix);

// The engine's sinks around a bar: one adds what it is given (and shows the
// run's warnings on standard error), one shows the archive's length as
// "archive: {size}".
std::unique_ptr<session::ProgressSink> adding_sink(ProgressBar bar);
std::unique_ptr<session::ProgressSink> archive_length_sink(ProgressBar bar);
// "archive: " and the size text.
std::string archive_message(uint64_t length);

// The counters a whole-archive step updates: bytes_read of total.
using ReadProgress = storage::ReadStats;

struct ProgressThread {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<ReadProgress> progress;
  std::optional<std::thread> thread;
  ProgressThread() = default;
  ProgressThread(ProgressThread&&) = default;
  ProgressThread& operator=(ProgressThread&&) = default;
  // A handle that is dropped unjoined is joined here.
  ~ProgressThread();
};

// The clock and the sleep of the "Reading" thread, as a wait for space has
// them; tests drive both.
struct ReadingClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // steady_clock, and a sleep that goes on after a signal for the time left.
  static ReadingClock process();
};

// Starts the "Reading" thread only when standard error is a terminal and
// --quiet is off; otherwise a handle without a thread.
ProgressThread spawn_progress_thread(std::shared_ptr<ReadProgress> progress);
// The same with the target, the delay and the clock given (tests).
ProgressThread spawn_progress_thread_on(std::shared_ptr<ReadProgress> progress, DrawTarget target,
                                        std::chrono::milliseconds delay, ReadingClock clock = ReadingClock::process());
// Stops the thread and waits for it; a handle without a thread does nothing.
void join_progress_thread(ProgressThread& handle);

}  // namespace kestrune::cli
