// The main window's space plan on one thread of its own: a request waiting
// replaces the one before, so a burst of edits costs one plan, not one
// thread each. It plans from the session the open left, held under its
// mutex until a run takes the archive, and hands each result to the window
// through the delivery it was made with. Touches no window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/session/session.hpp"
#include "gui/model/display.hpp"

namespace kestrune::gui::inline model {

namespace fs = std::filesystem;

// The session of the shown archive, held for the plan worker until a run takes it.
struct HeldSession {
  std::mutex lock;
  std::optional<session::Session> session;
};

class PlanWorker {
 public:
  struct Request {
    fs::path destination;
    std::shared_ptr<HeldSession> slot;
    uint64_t reserve = 0;
    uint64_t generation = 0;
    bool keep = false;
    bool resuming = false;
    // The entries an extraction of the selection takes: planned alone, with `keep`.
    std::optional<std::vector<std::string>> selection;
  };
  struct Outcome {
    std::optional<std::string> keep_reason;
    SpacePlanDisplay display;
    uint64_t generation = 0;
  };
  // Called on the plan thread with each plan made from a session.
  using Deliver = std::function<void(Outcome)>;

  explicit PlanWorker(Deliver deliver) : deliver_(std::move(deliver)) {}

  void request(Request r);
  void stop();
  // How many plans were computed.
  uint64_t made() const { return state_->made.load(); }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    std::optional<Request> pending;
    bool stopping = false;
    std::atomic<uint64_t> made{0};
  };

  static void run(const std::shared_ptr<State>& state, const Deliver& deliver);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  Deliver deliver_;
  bool started_ = false;
};

namespace work {

// The plan of one request from the session it holds; none when it holds none.
std::optional<PlanWorker::Outcome> plan_of(const PlanWorker::Request& r);

}  // namespace work

}  // namespace kestrune::gui::inline model
