/*
 * Draws one progress line on a descriptor and redraws it in place. Copies of a ProgressBar share
 * one State: inc(), set_position() and set_message() store their value there and then call draw(),
 * and a ticker thread calls the same draw() in between. draw() gets its text from line(), which
 * reads the counters and works out rate and estimate, and cuts it to the terminal's width. The
 * draw lock is taken before the message and base locks, so an update lets go of its own lock
 * before it draws. The sinks turn engine callbacks into bar updates, while the Reading thread
 * polls shared counters and runs a bar of its own.
 */
#include "cli/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "cli/output.hpp"
#include "core/fs/files.hpp"

namespace kestrune::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto MIN_REDRAW = std::chrono::milliseconds(50);  // 20 redraws a second at most
constexpr auto STEADY_TICK = std::chrono::milliseconds(200);
constexpr size_t BAR_CELLS = 32;
constexpr size_t FALLBACK_WIDTH = 80;

// Steady time as a plain integer, so the time of the last draw fits an atomic and a change of the
// wall clock does not disturb the redraw limit.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Asked again at each draw that has no fixed width, so a resized window counts from the next
// redraw on. A terminal that reports 0 columns is treated like a failed call.
size_t terminal_width(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return FALLBACK_WIDTH;
}

}  // namespace

DrawTarget DrawTarget::standard_error() {
  DrawTarget t;
  t.terminal = ::isatty(STDERR_FILENO) == 1;
  // A bar that is not on a terminal draws nothing.
  t.fd = t.terminal ? STDERR_FILENO : -1;
  return t;
}

// Layout, target and prefix are set before the ticker starts and not changed after, so they are
// read without a lock. The counters are atomics; the message, the rate's base and the flags are
// each under their own mutex.
struct ProgressBar::State {
  BarLayout layout = BarLayout::Bytes;
  DrawTarget target;
  std::string prefix;
  std::atomic<bool> has_length{false};
  std::atomic<uint64_t> length{0};
  std::atomic<uint64_t> position{0};

  mutable std::mutex msg_lock;
  std::string msg;

  // The rate is measured from the last explicit position, so a resumed run
  // does not count what an earlier run wrote.
  mutable std::mutex base_lock;
  Clock::time_point base_time = Clock::now();
  uint64_t base_pos = 0;

  std::atomic<int64_t> last_draw{0};
  std::mutex draw_lock;
  bool drawn = false;     // under draw_lock
  bool finished = false;  // under draw_lock

  std::mutex tick_lock;
  std::condition_variable tick_wake;
  bool tick_stop = false;  // under tick_lock
  std::thread ticker;

  bool visible() const { return target.fd >= 0; }

  ~State() { stop_tick(); }

  // The thread holds a bare `this`, not a shared pointer: a shared one would keep the State alive,
  // and the destructor that stops the thread would not run. The bare pointer is enough because
  // ~State joins the thread before the members go.
  void start_tick() {
    if (!visible()) return;
    try {
      ticker = std::thread([this] {
        std::unique_lock lk(tick_lock);
        // The flag is tested again after each draw with the lock held: a stop set while the thread
        // was drawing finds no one waiting, so its notify alone would be lost.
        while (!tick_stop) {
          tick_wake.wait_for(lk, STEADY_TICK);
          if (tick_stop) break;
          lk.unlock();
          draw(true);
          lk.lock();
        }
      });
    } catch (const std::system_error&) {
      // Without a tick the bar still moves with every update.
    }
  }

  // May run twice, as from clear() and then the destructor: after the first join the thread is no
  // longer joinable. The inner scope frees tick_lock before the join, since the ticker needs that
  // lock to leave its wait.
  void stop_tick() {
    {
      std::lock_guard lk(tick_lock);
      tick_stop = true;
    }
    tick_wake.notify_all();
    if (ticker.joinable() && ticker.get_id() != std::this_thread::get_id()) ticker.join();
  }

  std::string line() const;

  // Draws unless drawn within the last 50 ms (a tick always may) or another
  // thread is drawing: updates never wait for the terminal.
  void draw(bool tick) {
    if (!visible()) return;
    const int64_t now = now_ns();
    const int64_t last = last_draw.load();
    if (!tick && now - last < std::chrono::duration_cast<std::chrono::nanoseconds>(MIN_REDRAW).count()) return;
    std::unique_lock lk(draw_lock, std::try_to_lock);
    // `finished` is read with the lock held, so a draw that raced with clear() cannot paint the
    // line again after it was wiped.
    if (!lk.owns_lock() || finished) return;
    // Stored before the write, so the 50 ms run from the start of this draw, not from when the
    // terminal took the line.
    last_draw = now;
    // On 80 columns the text is cut to 79. The erase sequence at its end removes the tail of a
    // longer line drawn before.
    const size_t width = target.width ? *target.width : terminal_width(target.fd);
    // One column is kept free so the cursor never wraps to a new line.
    std::string out = "\r" + cut_to_width(line(), width > 1 ? width - 1 : width) + "\x1b[K";
    // A line the terminal did not take is drawn again on the next tick.
    best_effort(platform::write_all(target.fd, out));
    drawn = true;
  }

  void clear() {
    stop_tick();
    // A plain lock, not the try of draw(): it waits for a draw in progress, so the wipe comes
    // after the last line written.
    std::lock_guard lk(draw_lock);
    if (finished) return;
    finished = true;
    // Best effort too: the program ends or writes over the line next.
    if (visible() && drawn) best_effort(platform::write_all(target.fd, "\r\x1b[K"));
  }
};

std::string binary_bytes(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double x = static_cast<double>(n) / 1024.0;
  size_t unit = 0;
  // 3407872 bytes start as 3328 KiB and are divided once more to give 3.25 MiB.
  while (x >= 1024.0 && unit + 1 < std::size(UNITS)) {
    x /= 1024.0;
    ++unit;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f %s", x, UNITS[unit]);
  return buf;
}

// A negative time counts as 0. What is below the smaller unit shown is dropped, not rounded: 3779
// seconds give "1h 02m", with 59 seconds left out.
std::string eta_text(std::chrono::seconds s) {
  const long long t = s.count() < 0 ? 0 : s.count();
  char buf[48];
  if (t < 60) std::snprintf(buf, sizeof buf, "%llds", t);
  else if (t < 3600) std::snprintf(buf, sizeof buf, "%lldm %02llds", t / 60, t % 60);
  else std::snprintf(buf, sizeof buf, "%lldh %02lldm", t / 3600, (t % 3600) / 60);
  return buf;
}

std::string bar_cells(uint64_t pos, uint64_t len, size_t cells) {
  // An unknown or zero length is drawn as a full bar, which also keeps it out of the division
  // below.
  if (len == 0 || pos >= len) return std::string(cells, '=');
  // Multiplied before dividing, and in 128 bits, since pos * 32 no longer fits 64 bits from 2^59
  // on. Position 50 of 100 in 32 cells gives 16 filled cells, the arrow and 15 spaces. Because pos
  // is below len here, at most 31 of the 32 are filled and the arrow has its cell.
  const size_t filled = static_cast<size_t>(static_cast<unsigned __int128>(pos) * cells / len);
  std::string s(filled, '=');
  s += '>';
  s.append(cells - filled - 1, ' ');
  return s;
}

std::string cut_to_width(const std::string& line, size_t width) {
  size_t cols = 0;
  size_t i = 0;
  while (i < line.size()) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    // An escape sequence is passed over whole, up to its final byte between 0x40 and 0x7e. One
    // that is not finished runs to the end of the line.
    if (c == 0x1b && i + 1 < line.size() && line[i + 1] == '[') {
      size_t j = i + 2;
      while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7e)) ++j;
      i = j < line.size() ? j + 1 : j;
      continue;
    }
    // Bytes of the form 10xxxxxx continue a UTF-8 character and take no column. The cut is made
    // where the next character starts, so none is split: at width 2, a one-byte letter, a two-byte
    // letter and a third letter are cut after 3 bytes.
    if ((c & 0xC0) != 0x80) {
      if (cols == width) return line.substr(0, i);
      ++cols;
    }
    ++i;
  }
  return line;
}

std::string ProgressBar::State::line() const {
  const uint64_t pos = position.load();
  const uint64_t len = has_length ? length.load() : 0;
  double rate = 0;
  {
    std::lock_guard lk(base_lock);
    const double secs = std::chrono::duration<double>(Clock::now() - base_time).count();
    // A position at or below the base gives rate 0, and the test keeps the unsigned difference
    // from wrapping. With base 600 and position 800 after 10 seconds the rate is 20 bytes a
    // second, so a length of 1000 leaves 10 seconds.
    if (secs > 0 && pos > base_pos) rate = static_cast<double>(pos - base_pos) / secs;
  }
  const std::string rate_text = binary_bytes(static_cast<uint64_t>(rate)) + "/s";
  switch (layout) {
    case BarLayout::Bytes: {
      std::string eta = "?";
      // Tested first, since len - pos would wrap for a position past the length. With no progress
      // since the base the rate is 0 and the estimate stays "?".
      if (pos >= len) eta = eta_text(std::chrono::seconds(0));
      else if (rate > 0)
        eta = eta_text(std::chrono::seconds(static_cast<long long>(static_cast<double>(len - pos) / rate)));
      std::string m;
      {
        std::lock_guard lk(msg_lock);
        m = msg;
      }
      return prefix + " [" + bar_cells(pos, len, BAR_CELLS) + "] " + binary_bytes(pos) + "/" + binary_bytes(len) +
             "  " + rate_text + "  eta " + eta + "  " + m;
    }
    case BarLayout::Reading: {
      // Rounded down, so a length above 0 reaches 100% only when all of it is read: 999 of 1000
      // shows 99%.
      const uint64_t pct =
          len == 0 ? 100 : static_cast<uint64_t>(static_cast<unsigned __int128>(std::min(pos, len)) * 100 / len);
      return prefix + " [" + bar_cells(pos, len, BAR_CELLS) + "] " + binary_bytes(pos) + "/" + binary_bytes(len) +
             "  " + std::to_string(pct) + "%";
    }
    case BarLayout::Spinner:
      return prefix + " " + binary_bytes(pos) + "  " + rate_text;
  }
  return prefix;
}

ProgressBar::ProgressBar(BarLayout layout, std::optional<uint64_t> length, std::string prefix, DrawTarget target)
    : state_(std::make_shared<State>()) {
  state_->layout = layout;
  state_->target = target;
  state_->prefix = std::move(prefix);
  if (length) {
    state_->has_length = true;
    state_->length = *length;
  }
  // Comes last, because the ticker may read the fields above as soon as it runs. A hidden target
  // starts no thread, yet its counters still work.
  state_->start_tick();
}

ProgressBar ProgressBar::hidden() { return ProgressBar(BarLayout::Bytes, std::nullopt, "", DrawTarget::hidden()); }

void ProgressBar::inc(uint64_t n) {
  // The base is left alone, unlike in set_position(), so the bytes added here are what the rate
  // counts.
  state_->position.fetch_add(n);
  state_->draw(false);
}

void ProgressBar::set_position(uint64_t pos) {
  state_->position = pos;
  {
    // The lock is freed before draw(), because line() takes it again on this same thread and a
    // std::mutex is not recursive.
    std::lock_guard lk(state_->base_lock);
    state_->base_time = Clock::now();
    state_->base_pos = pos;
  }
  state_->draw(false);
}

void ProgressBar::set_length(uint64_t len) {
  // The length goes in before the flag, so a thread that sees the flag set does not read the
  // initial 0. Nothing is drawn here; the next update or tick shows the change.
  state_->length = len;
  state_->has_length = true;
}

void ProgressBar::set_message(std::string msg) {
  {
    std::lock_guard lk(state_->msg_lock);
    state_->msg = std::move(msg);
  }
  state_->draw(false);
}

uint64_t ProgressBar::position() const { return state_->position.load(); }
std::optional<uint64_t> ProgressBar::length() const {
  if (!state_->has_length) return std::nullopt;
  return state_->length.load();
}
std::string ProgressBar::message() const {
  std::lock_guard lk(state_->msg_lock);
  return state_->msg;
}
bool ProgressBar::is_hidden() const { return !state_->visible(); }
void ProgressBar::finish_and_clear() { state_->clear(); }
std::string ProgressBar::render() const { return state_->line(); }

ProgressBar byte_progress_bar(uint64_t total, std::string prefix) {
  if (QUIET) return ProgressBar::hidden();
  return ProgressBar(BarLayout::Bytes, total, std::move(prefix), DrawTarget::standard_error());
}

ProgressBar spinner(std::string prefix) {
  if (QUIET) return ProgressBar::hidden();
  return ProgressBar(BarLayout::Spinner, std::nullopt, std::move(prefix), DrawTarget::standard_error());
}

std::string archive_message(uint64_t length) { return "archive: " + platform::format_size(length); }

namespace {

// The three counting calls all add, so each value is a step and not a running total. The bar is a
// copy that shares the caller's State, so the sink keeps that State alive as long as it lives.
class AddingSink final : public session::ProgressSink {
 public:
  explicit AddingSink(ProgressBar bar) : bar_(std::move(bar)) {}
  void finish(uint64_t v) override { bar_.inc(v); }
  void update(uint64_t v) override { bar_.inc(v); }
  void report(uint64_t v) override { bar_.inc(v); }
  void warn(const Error& e) override { err() << "kestrune: " + display(e) + "\n"; }

 private:
  ProgressBar bar_;
};

// Here a value is the archive's whole length, so each one replaces the message and the bar's
// position is not touched.
class ArchiveLengthSink final : public session::ProgressSink {
 public:
  explicit ArchiveLengthSink(ProgressBar bar) : bar_(std::move(bar)) {}
  void finish(uint64_t v) override { report(v); }
  void update(uint64_t v) override { report(v); }
  void report(uint64_t v) override { bar_.set_message(archive_message(v)); }

 private:
  ProgressBar bar_;
};

}  // namespace

std::unique_ptr<session::ProgressSink> adding_sink(ProgressBar bar) {
  return std::make_unique<AddingSink>(std::move(bar));
}
std::unique_ptr<session::ProgressSink> archive_length_sink(ProgressBar bar) {
  return std::make_unique<ArchiveLengthSink>(std::move(bar));
}

// ---- the "Reading" thread

namespace {

constexpr auto POLL = std::chrono::milliseconds(50);
constexpr auto READING_DELAY = std::chrono::milliseconds(500);

void reading_loop(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ReadProgress> progress, DrawTarget target,
                  std::chrono::milliseconds delay, ReadingClock clock) {
  const auto start = clock.now();
  std::optional<ProgressBar> bar;
  // The flag is looked at once per 50 ms sleep, so a join can wait about that long. A step that
  // ends within the delay shows no bar: at 500 ms, the first can appear at about the tenth poll.
  while (!stop->load()) {
    clock.sleep(POLL);
    const uint64_t total = progress->total.load();
    const uint64_t done = progress->bytes_read.load();
    // The counters are loaded one after the other, so the bytes read may already be ahead of this
    // total; the lower value is shown.
    const uint64_t pos = std::min(done, total);
    if (bar) {
      bar->set_length(total);
      bar->set_position(pos);
    } else if (done < total && clock.now() - start >= delay) {
      bar.emplace(BarLayout::Reading, total, "Reading", target);
      bar->set_position(pos);
    }
  }
  if (bar) bar->finish_and_clear();
}

}  // namespace

ProgressThread::~ProgressThread() { join_progress_thread(*this); }

ReadingClock ReadingClock::process() {
  // sleep_for continues after an interrupted sleep for the time left.
  return {[] { return Clock::now(); }, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

ProgressThread spawn_progress_thread_on(std::shared_ptr<ReadProgress> progress, DrawTarget target,
                                        std::chrono::milliseconds delay, ReadingClock clock) {
  ProgressThread h;
  h.stop = std::make_shared<std::atomic<bool>>(false);
  h.progress = progress;
  try {
    h.thread.emplace(reading_loop, h.stop, progress, target, delay, std::move(clock));
  } catch (const std::system_error&) {
    // No thread, no display; the step itself goes on.
  }
  return h;
}

ProgressThread spawn_progress_thread(std::shared_ptr<ReadProgress> progress) {
  // The handle still gets its flag and counters, so a caller treats it the same with or without a
  // thread.
  if (QUIET || ::isatty(STDERR_FILENO) != 1) {
    ProgressThread h;
    h.stop = std::make_shared<std::atomic<bool>>(false);
    h.progress = std::move(progress);
    return h;
  }
  return spawn_progress_thread_on(std::move(progress), DrawTarget::standard_error(), READING_DELAY);
}

// The flag must be set before the join, or the loop would not end. A moved-from handle has an
// empty flag pointer and a thread that is not joinable, so it passes through here unharmed, as
// does one already joined.
void join_progress_thread(ProgressThread& handle) {
  if (handle.stop) handle.stop->store(true);
  if (handle.thread && handle.thread->joinable()) handle.thread->join();
  handle.thread.reset();
}

}  // namespace kestrune::cli
