/*
 * Passes the newest request through a mutex-guarded slot to one worker loop, which plans it and
 * delivers the outcome. The loop sleeps until a request or a stop arrives. Each outcome carries
 * its request's generation, so a receiver can tell a late one.
 */
#include "gui/model/plan_worker.hpp"

#include <thread>

#include "core/session/facts.hpp"
#include "gui/model/pack_flow.hpp"

namespace kestrune::gui::inline model {

void PlanWorker::request(Request r) {
  std::lock_guard hold(state_->lock);
  state_->pending = std::move(r);
  state_->wake.notify_one();
  if (started_) return;
  started_ = true;
  // Detached: it may sit in a long plan when the window closes; the state it shares outlives both.
  std::thread([state = state_, deliver = deliver_] { run(state, deliver); }).detach();
}

// Does not wait for the thread: a plan already under way still finishes and is delivered.
void PlanWorker::stop() {
  std::lock_guard hold(state_->lock);
  state_->stopping = true;
  state_->pending.reset();
  state_->wake.notify_one();
}

void PlanWorker::run(const std::shared_ptr<State>& state, const Deliver& deliver) {
  for (;;) {
    Request r;
    {
      std::unique_lock hold(state->lock);
      state->wake.wait(hold, [&] { return state->stopping || state->pending; });
      if (state->stopping) return;
      // Taken under the lock but planned outside it, so `request` need not wait for a long plan;
      // of three made meanwhile, only the last is planned.
      r = std::move(*state->pending);
      state->pending.reset();
    }
    std::optional<Outcome> outcome = work::plan_of(r);
    state->made.fetch_add(1);
    if (outcome) deliver(std::move(*outcome));
  }
}

namespace work {

std::optional<PlanWorker::Outcome> plan_of(const PlanWorker::Request& r) {
  // Held for the whole plan because `a` points into the session.
  std::lock_guard hold(r.slot->lock);
  if (!r.slot->session) return std::nullopt;
  engine::Session* a = r.slot->session->archive();
  if (!a) return std::nullopt;
  PlanWorker::Outcome o;
  o.generation = r.generation;
  auto planned = r.selection ? session::plan_selection(*a, *r.selection, r.destination, r.reserve)
                             : session::plan_space(*a, r.destination, r.resuming, r.reserve, r.keep);
  if (!planned) {
    // A failed plan is still an outcome, its error shown as the reason.
    o.display.known = true;
    o.display.reason_text = work::error_sentence(planned.error());
    return o;
  }
  o.display = work::plan_size_texts(*planned);
  if (!r.keep)
    if (std::optional<std::string> reason = session::keep_reason(*a)) {
      o.display.reason_text = *reason;
      o.keep_reason = std::move(reason);
    }
  return o;
}

}  // namespace work

}  // namespace kestrune::gui::inline model
