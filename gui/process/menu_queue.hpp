// The right-click menu switch's changes, run one at a time in the order they
// were asked for on a thread of their own: two changes at once would leave
// half of each other's menu files.
//
// `menu_queue::ContextMenuQueue` takes the settings switch's `set_context_menu`
// calls; `wait` returns once every change asked for has run (Quit calls it), so
// the files on disk are those of the last request.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"

namespace kestrune::gui::inline process::menu_queue {

class ContextMenuQueue {
 public:
  using Change = std::function<Result<std::vector<std::string>>(bool on)>;
  // Hears each change's outcome on the queue's thread.
  using Done = std::function<void(bool on, Result<std::vector<std::string>> lines)>;

  // `change` is `set_context_menu` unless a test gives another.
  explicit ContextMenuQueue(Change change = {});
  ContextMenuQueue(const ContextMenuQueue&) = delete;
  ContextMenuQueue& operator=(const ContextMenuQueue&) = delete;
  // Finishes every change asked for.
  ~ContextMenuQueue();

  void request(bool on, Done done = {});
  // Returns once every change asked for so far has run, so the files on disk
  // are those of the last request (Quit calls it).
  void wait();

 private:
  void work();

  Change change_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::pair<bool, Done>> queue_;
  bool running_ = false;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace kestrune::gui::inline process::menu_queue
