// The runner: the UI-thread object through which a window runs its jobs one
// at a time, each on a detached worker thread. It keeps the job's
// ProgressState, applies the worker's posted events, polls the job's
// counters every 100 ms while a job runs, hands the state to the window after
// every change, runs a batch from its queue and tells the window's hooks
// when a job or the batch ends. QtCore only.
//
// A UI-thread `QObject`, one per window, made current for its thread
// (`Runner::set_current`); one job at a time on a detached `std::thread`
// (`start_worker`, replaceable in tests), a 100 ms `QTimer` poll while a job
// runs, the queue of the batch and its `BatchProgress` (`Single`, `Current`,
// `AllDone`, `SomeDone`, `Running` are none, Position, AllCompleted,
// SomeCompleted and NotStarted), the hooks `on_idle`, `on_finished`,
// `on_all_completed`, and `continue_after_failure` for the task window.
// `show_saved` on the `ProgressState` is the support line.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QTimer>

#include "gui/model/jobs.hpp"
#include "gui/model/progress.hpp"
#include "gui/model/questions.hpp"

namespace kestrune::gui::inline model {

namespace fs = std::filesystem;

// A job of the batch that has ended and was followed by another.
struct ResultEntry {
  fs::path archive;
  std::string name;
  bool completed = false;
  std::shared_ptr<const ProgressState> state;  // as it ended, for the batch's outcome
};

using QueuedJob = std::pair<ProgressState, Job>;

class Runner : public QObject {
 public:
  using ViewUpdater = std::function<void(const ProgressState&)>;
  // Starts a job's worker; the default runs work::job_worker on a detached thread.
  using WorkerStart = std::function<void(Job, std::string, WorkerLinks)>;

  explicit Runner(ViewUpdater view_updater);

  // The UI thread's current runner, which posted events reach.
  static void set_current(std::shared_ptr<Runner> runner);
  static std::shared_ptr<Runner> current();
  // Worker side: posts the event to the current runner of the UI thread;
  // dropped once the event loop has ended.
  static void post_event(WorkerEvent event);

  void start_job(ProgressState progress, Job job);
  // Begins a batch: the first pair starts, the rest replace the queue.
  void enqueue_jobs(std::vector<QueuedJob> jobs);
  // Lengthens the batch without starting anything.
  void append_jobs(std::vector<QueuedJob> jobs);
  // The archives queued, then the running one.
  std::vector<fs::path> active_paths() const;
  void clear_queue();
  // Lets go of the last job and its state, as when another archive is shown; never while busy.
  void forget_run();

  // Follow-up starts of the last job; each does nothing unless it applies.
  void resume();
  void continue_past_damaged();
  void extract_with_reduced_reserve();
  void start_restore();
  void request_pause();
  void hide_support();
  // A cancel while a test of a batch runs after another archive ended: the
  // test stops without a verdict, those not started are cancelled with it,
  // and the batch ends on its summary rather than the window. False, and
  // nothing done, for any other job.
  bool cancel_tests();

  bool is_busy() const;
  std::optional<std::string> current_password() const;
  void refresh_view();
  // One poll of the running job's counters, then a refresh.
  void poll();
  void on_worker_event(WorkerEvent event);
  BatchProgress batch_summary() const;

  const std::optional<ProgressState>& progress() const { return progress_; }
  const std::optional<Job>& last_job() const { return last_job_; }
  bool timer_active() const { return poll_timer_.isActive(); }
  size_t queued() const { return job_queue_.size(); }

  std::function<void()> on_all_completed;
  std::function<void()> on_idle;
  // Told the bytes an extraction saved; true shows the support line.
  std::function<bool(uint64_t)> on_finished;
  bool quit_when_stopped = false;
  bool continue_after_failure = false;  // the task window goes on after a failed job

  // What every worker is handed; tests replace the questions and the wait.
  AskPassword ask_password = password::ask_and_wait;
  AskReplace ask_replace = gui_replace::ask_and_wait;
  session::WaitHooks wait_hooks = session::WaitHooks::process();
  WorkerStart start_worker;
  // Where workers post their events; post_event unless a test listens in.
  EventSink event_sink = &Runner::post_event;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  void start_last();
  ResultEntry ended_entry() const;
  // The job that ended goes into the batch's results, as it ended.
  void keep_ended();

  JobShared job_shared_;
  ViewUpdater view_updater_;
  std::optional<ProgressState> progress_;
  std::optional<Job> last_job_;
  QTimer poll_timer_;
  std::deque<QueuedJob> job_queue_;
  std::vector<ResultEntry> results_;
  bool cancelling_ = false;
};

}  // namespace kestrune::gui::inline model
