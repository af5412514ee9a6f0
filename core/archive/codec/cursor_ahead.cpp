#include "core/archive/codec/cursor_ahead.hpp"

#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestrune::inline archive::stream {

namespace {

constexpr char THREAD_NAME[] = "stream ahead";
// Events (or 4 KiB of data) queued before a waiting caller is woken.
constexpr size_t WAKE_AFTER = 64;

// One event of the inner cursor, with what belongs to it: a data piece's own
// copy of its bytes, a restart point's answers, and the decoded span the
// inner cursor counted up to it.
struct Item {
  CursorEvent event;
  std::vector<uint8_t> bytes;
  std::optional<Result<Resume>> resume;
  std::optional<uint64_t> position;
  std::optional<DecodedSpan> span;
  std::optional<Error> error;  // the walk ends here
  size_t weight = 0;           // what it counts against the budget
};

// An event costs its record and its names as well as its data: a stream of
// tiny files is mostly headers, and counting only their bytes let the worker
// queue the whole stream.
size_t weight_of(const Item& item) {
  size_t w = sizeof(Item) + item.bytes.size();
  if (const auto* h = std::get_if<HeaderEvent>(&item.event))
    w += h->entry.path.size() + h->entry.hard_link_target.size() +
         (h->entry.link_target ? h->entry.link_target->size() : 0);
  return w;
}

class AheadCursor final : public StreamCursor {
 public:
  AheadCursor(std::unique_ptr<StreamCursor> inner, size_t piece, size_t budget, AheadStats* stats)
      : inner_(std::move(inner)), piece_(std::max<size_t>(piece, 1)), budget_(std::max(budget, piece_)), stats_(stats) {
    worker_ = std::thread([this] { produce(); });
  }

  ~AheadCursor() override {
    {
      std::lock_guard g(lock_);
      quit_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  Result<CursorEvent> next(size_t limit) override {
    if (limit == 0) limit = SIZE_MAX;
    if (current_ && std::holds_alternative<DataEvent>(current_->event) && offset_ < current_->bytes.size())
      return data_piece(limit);
    if (current_ && current_->error) return fail(*current_->error);
    if (current_ && std::holds_alternative<EndEvent>(current_->event)) return current_->event;
    give_back();

    std::unique_lock g(lock_);
    if (queue_.empty()) {
      caller_waits_ = true;
      changed_.wait(g, [&] { return !queue_.empty(); });
      caller_waits_ = false;
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
    held_ -= current_->bytes.size();
    weight_ -= current_->weight;
    // The worker, held up by the budget, goes on once half of it is free:
    // one wake-up for many pieces.
    bool wake = worker_waits_ && weight_ <= budget_ / 2;
    g.unlock();
    if (wake) changed_.notify_all();

    count_span(current_->span);
    if (current_->error) return fail(*current_->error);
    if (std::holds_alternative<DataEvent>(current_->event)) {
      offset_ = 0;
      return data_piece(limit);
    }
    return current_->event;
  }

  Result<Resume> resume_point() override {
    if (!current_ || !current_->resume) return fail("the compressed stream cannot be resumed here");
    return *current_->resume;
  }

  std::optional<uint64_t> byte_position() const override { return current_ ? current_->position : std::nullopt; }

  std::optional<DecodedSpan> take_decoded_span() override {
    if (!spans_counted_) return std::nullopt;
    DecodedSpan out = taken_;
    taken_ = {};
    return out;
  }

 private:
  Result<CursorEvent> data_piece(size_t limit) {
    size_t n = std::min(limit, current_->bytes.size() - offset_);
    std::span<const uint8_t> bytes(current_->bytes.data() + offset_, n);
    offset_ += n;
    return CursorEvent{DataEvent{bytes}};
  }

  void count_span(const std::optional<DecodedSpan>& s) {
    if (!s) {
      spans_counted_ = false;
      return;
    }
    taken_.crc = static_cast<uint32_t>(::crc32_combine64(taken_.crc, s->crc, static_cast<z_off64_t>(s->bytes)));
    taken_.bytes += s->bytes;
  }

  // The buffer of the piece just handed on goes back to the worker.
  void give_back() {
    if (!current_ || current_->bytes.capacity() == 0) return;
    std::vector<uint8_t> spare = std::move(current_->bytes);
    spare.clear();
    std::lock_guard g(lock_);
    if (spares_.size() < 4) spares_.push_back(std::move(spare));
  }

  // The worker: the inner cursor belongs to this thread alone from here on.
  void produce() {
    pthread_setname_np(pthread_self(), THREAD_NAME);
    for (;;) {
      std::vector<uint8_t> buffer;
      {
        std::unique_lock g(lock_);
        if (weight_ >= budget_) {
          // Whatever is queued is the caller's now, announced or not.
          if (caller_waits_) changed_.notify_all();
          unannounced_ = 0;
          worker_waits_ = true;
          if (stats_) stats_->held_up.fetch_add(1, std::memory_order_relaxed);
          changed_.wait(g, [&] { return quit_ || weight_ <= budget_ / 2; });
          worker_waits_ = false;
        }
        if (quit_) return;
        if (!spares_.empty()) {
          buffer = std::move(spares_.back());
          spares_.pop_back();
        }
      }
      Item item = take_one(std::move(buffer));
      item.weight = weight_of(item);
      bool last = item.error || std::holds_alternative<EndEvent>(item.event);
      bool wake = false;
      {
        std::lock_guard g(lock_);
        held_ += item.bytes.size();
        weight_ += item.weight;
        if (stats_) stats_->most_held = std::max(stats_->most_held, held_);
        unannounced_ += 1 + item.bytes.size() / 4096;
        queue_.push_back(std::move(item));
        // A waiting caller is woken for a handful of events, not for each.
        wake = caller_waits_ && (last || unannounced_ >= WAKE_AFTER);
        if (wake) unannounced_ = 0;
      }
      if (wake) changed_.notify_all();
      if (last) return;
    }
  }

  Item take_one(std::vector<uint8_t> buffer) noexcept {
    Item item;
    try {
      auto ev = inner_->next(piece_);
      if (!ev) {
        item.error = std::move(ev.error());
        return item;
      }
      item.event = std::move(*ev);
      if (auto* d = std::get_if<DataEvent>(&item.event)) {
        buffer.assign(d->bytes.begin(), d->bytes.end());
        item.bytes = std::move(buffer);
        item.event = DataEvent{};
      } else if (std::holds_alternative<RestartPointEvent>(item.event)) {
        item.resume = inner_->resume_point();
        item.position = inner_->byte_position();
      }
      item.span = inner_->take_decoded_span();
    } catch (...) {
      item.error = caught_exception("decoding the archive");
    }
    return item;
  }

  std::unique_ptr<StreamCursor> inner_;
  const size_t piece_;
  const size_t budget_;
  AheadStats* stats_;

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  std::vector<std::vector<uint8_t>> spares_;
  size_t held_ = 0;    // decoded bytes queued
  size_t weight_ = 0;  // what is queued, as the budget counts it
  bool quit_ = false;
  bool caller_waits_ = false;
  bool worker_waits_ = false;
  size_t unannounced_ = 0;  // events queued since the caller was last woken, a 4 KiB piece counting one

  // The caller's side.
  std::optional<Item> current_;
  size_t offset_ = 0;
  DecodedSpan taken_;
  bool spans_counted_ = true;

  std::thread worker_;  // last: it starts once everything above is made
};

}  // namespace

std::unique_ptr<StreamCursor> decode_ahead_of(std::unique_ptr<StreamCursor> inner, size_t piece, size_t budget,
                                              AheadStats* stats) {
  return std::make_unique<AheadCursor>(std::move(inner), piece, budget, stats);
}

}  // namespace kestrune::inline archive::stream
