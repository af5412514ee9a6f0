#include "gui/process/menu_queue.hpp"

#include "gui/process/registration.hpp"

namespace kestrune::gui::inline process::menu_queue {

ContextMenuQueue::ContextMenuQueue(Change change)
    : change_(change ? std::move(change) : Change(registration::set_context_menu)) {}

ContextMenuQueue::~ContextMenuQueue() {
  {
    std::lock_guard guard(lock_);
    ending_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ContextMenuQueue::request(bool on, Done done) {
  {
    std::lock_guard guard(lock_);
    queue_.emplace_back(on, std::move(done));
    if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
  }
  wake_.notify_all();
}

void ContextMenuQueue::wait() {
  std::unique_lock guard(lock_);
  idle_.wait(guard, [this] { return queue_.empty() && !running_; });
}

void ContextMenuQueue::work() {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return;  // ending, nothing left
    auto [on, done] = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    guard.unlock();
    Result<std::vector<std::string>> lines = change_(on);
    if (done) done(on, std::move(lines));
    guard.lock();
    running_ = false;
    idle_.notify_all();
  }
}

}  // namespace kestrune::gui::inline process::menu_queue
