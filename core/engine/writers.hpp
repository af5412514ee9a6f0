// Writer threads: large files handed off the decoding thread, so a slow
// destination does not stall a decoder that can only run on one thread.
//
// The decoder hands a file over on a rendezvous job channel (it waits until a
// writer is free to take it), then streams its data on a small bounded
// channel of the file's own. Writers record only failures, in one list behind
// a mutex; the decoder sees them at its next hand-over, at the end of a file,
// or when it asks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline engine::writers {

namespace fs = std::filesystem;

inline constexpr size_t DATA_CAPACITY = 4;

// A channel between threads. Capacity 0 is a rendezvous: a send returns
// once a receiver has taken the value. Either side may close it.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  // False when the receiving side is gone (the value is dropped).
  bool send(T value) {
    std::unique_lock g(lock_);
    ++waiting_senders_;
    changed_.wait(g, [&] { return receiver_closed_ || queue_.size() < std::max<size_t>(capacity_, 1); });
    if (receiver_closed_) {
      --waiting_senders_;
      return false;
    }
    uint64_t mine = ++pushed_;
    queue_.push_back(std::move(value));
    changed_.notify_all();
    if (capacity_ == 0) {
      changed_.wait(g, [&] { return receiver_closed_ || popped_ >= mine; });
      if (popped_ < mine) {
        // Never taken: withdraw it.
        --waiting_senders_;
        return false;
      }
    }
    --waiting_senders_;
    return true;
  }

  // The next value; none once the sending side closed and nothing is left,
  // or when the receiving side itself was closed.
#pragma GCC diagnostic push
  // GCC 12 takes the variant moved out of the deque for uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::optional<T> recv() {
    std::unique_lock g(lock_);
    changed_.wait(g, [&] { return !queue_.empty() || sender_closed_ || receiver_closed_; });
    if (queue_.empty() || receiver_closed_) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    ++popped_;
    changed_.notify_all();
    return v;
  }
#pragma GCC diagnostic pop

  void close_sender() {
    std::lock_guard g(lock_);
    sender_closed_ = true;
    changed_.notify_all();
  }
  void close_receiver() {
    std::lock_guard g(lock_);
    receiver_closed_ = true;
    queue_.clear();
    changed_.notify_all();
  }
  // Senders blocked in `send` right now.
  size_t waiting_senders() const {
    std::lock_guard g(lock_);
    return waiting_senders_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<T> queue_;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  size_t waiting_senders_ = 0;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// What the decoder sends on a file's data channel.
struct DataMsg {
  std::vector<uint8_t> bytes;
};
struct FinishMsg {};
struct ReleaseMsg {};
// A request to flush the file now. One dropped unanswered (the writer ended
// on a failure with it still queued) closes its reply, so the decoder waiting
// there takes the writer's failure instead of waiting for ever.
struct SyncMsg {
  std::shared_ptr<Channel<std::optional<Error>>> reply;

  explicit SyncMsg(std::shared_ptr<Channel<std::optional<Error>>> r) : reply(std::move(r)) {}
  SyncMsg(SyncMsg&& other) noexcept : reply(std::move(other.reply)) {}
  SyncMsg& operator=(SyncMsg&& other) noexcept {
    if (this != &other) {
      close();
      reply = std::move(other.reply);
    }
    return *this;
  }
  ~SyncMsg() { close(); }

 private:
  void close() {
    if (reply) reply->close_sender();
  }
};
using Message = std::variant<DataMsg, FinishMsg, ReleaseMsg, SyncMsg>;

// A channel that only ever closes: the writer's answer that it is done.
using Signal = Channel<int>;

struct WriterResults {
  std::mutex lock;
  std::vector<std::pair<std::string, std::optional<Error>>> failures;  // path, error
  IoKind kind = IoKind::None;                                          // of the first failure that had an I/O kind
};

struct FileJob {
  archive::UnitEntry entry;
  fs::path working;
  fs::path final_path;
  fs::path destination;
  bool no_replace = false;    // a pack's restore: an occupied final name is InTheWay
  bool replace = false;       // a replace policy moved the file in the way aside
  bool other_device = false;  // carried; the writer treats both cases alike
  bool keep_on_failure = false;
  std::shared_ptr<std::atomic<uint64_t>> in_flight;
  std::shared_ptr<Channel<Message>> data;
  std::shared_ptr<Signal> release;
  std::shared_ptr<Signal> completion;
  std::shared_ptr<platform::FileId> made;  // the working file's, once created
};

using JobChannel = Channel<FileJob>;

// What the decoding side holds of one writer group.
struct Pool {
  std::shared_ptr<JobChannel> jobs = std::make_shared<JobChannel>(0);
  std::shared_ptr<WriterResults> results = std::make_shared<WriterResults>();
  std::shared_ptr<std::atomic<uint64_t>> in_flight = std::make_shared<std::atomic<uint64_t>>(0);
};

// Closes a file's data channel when the decoder drops the file's handle
// without finishing it: the writer then abandons the file.
struct DataCloser {
  std::shared_ptr<Channel<Message>> data;
  ~DataCloser() {
    if (data) data->close_sender();
  }
};

// The decoder's handle on one handed-over file.
struct Handle {
  std::shared_ptr<DataCloser> closer;
  std::shared_ptr<Channel<Message>> data;
  std::shared_ptr<Signal> release;
  std::shared_ptr<Signal> completion;
  std::string path;
  std::shared_ptr<WriterResults> results;
  std::shared_ptr<std::atomic<uint64_t>> in_flight;
  // The file's device and inode, set by the writer as it creates it and read
  // once the completion is signalled.
  std::shared_ptr<platform::FileId> made;
  bool failed = false;
};

struct HandOver {
  archive::UnitEntry entry;
  fs::path working;
  fs::path final_path;
  fs::path destination;
  bool no_replace = false;
  bool replace = false;
  bool other_device = false;
  bool keep_on_failure = false;
};

Result<Handle> hand_over(Pool& pool, HandOver file);
Result<void> send_chunk(Handle& h, std::vector<uint8_t> bytes);
// Sends Finish and lets go of the data side; the completion signal closes
// when the writer is done with the file.
Result<std::shared_ptr<Signal>> finish_file(Handle& h);
// Asks the writer to flush the file now; its answer, or the failure that
// ended the writer's work on the file before it answered.
Result<void> sync_file(Handle& h);
// Stops the writer on this file and waits until it has closed it. None:
// the working file is the caller's to settle; an error: the writer's own.
std::optional<Error> release_file(Handle& h);
std::optional<Error> take_result(WriterResults& results, std::string_view path);
std::optional<Error> next_result(WriterResults& results);
// Whether a failure of the file at `path` is recorded and not yet taken.
bool has_failure(WriterResults& results, std::string_view path);
void record_failure(WriterResults& results, std::string path, Error err);

// The body of one writer thread; returns when the job channel is closed and empty.
void writer_thread(std::shared_ptr<JobChannel> jobs, std::shared_ptr<WriterResults> results,
                   engine::ProgressSink* progress);

Error no_writer_left_error();
Error writer_stopped_error();

// N writer threads for one batch or one streamed unit.
class Scope {
 public:
  Scope() = default;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();
  // Starts `count` threads; a refusal of the system is returned after the
  // threads already started were joined.
  Result<void> start(uint32_t count, engine::ProgressSink* progress);
  Pool& pool() { return pool_; }
  // Closes the job channel and joins every thread. True when one ended abnormally.
  bool close_and_join();
  // The first recorded failure that names a path, under "extracting '{}'".
  std::optional<Error> first_failure();

 private:
  Pool pool_;
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<bool>> abnormal_ = std::make_shared<std::atomic<bool>>(false);
  bool joined_ = true;
};

}  // namespace kestrune::inline engine::writers
