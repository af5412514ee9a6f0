/*
 * Runs queued jobs one at a time, each on a worker thread, and keeps the state the view shows.
 * Starting a job resets the shared counters, hands the worker its links and starts a timer that
 * polls those counters. Worker events come back through the UI thread's queue to the current
 * runner, which applies them and, once the job is no longer busy, starts the next one or goes
 * idle. Progress, queue and results belong to the UI thread; the worker shares only the counters
 * and the reading totals. The last job is kept after it ends, so that resume and restore can start
 * from it.
 */
#include "gui/model/runner.hpp"

#include <QCoreApplication>
#include <thread>

#include "gui/model/texts.hpp"
#include "gui/model/ui_post.hpp"

namespace kestrune::gui::inline model {

namespace {

// Posted events and timer ticks look the runner up here when they run, so they hold no pointer to
// one that has been replaced.
thread_local std::shared_ptr<Runner> CURRENT;

// Nothing joins the thread, so it owns its job, name and links; the shared pointers in the links
// keep the counters alive for it.
void detached_worker(Job job, std::string name, WorkerLinks links) {
  std::thread([job = std::move(job), name = std::move(name), links = std::move(links)]() mutable {
    work::job_worker(std::move(job), std::move(name), std::move(links));
  }).detach();
}

}  // namespace

Runner::Runner(ViewUpdater view_updater) : view_updater_(std::move(view_updater)) {
  start_worker = detached_worker;
  ui_post::watch_application();
  poll_timer_.setInterval(100);
  QObject::connect(&poll_timer_, &QTimer::timeout, this, [] {
    if (auto r = Runner::current()) r->poll();
  });
}

void Runner::set_current(std::shared_ptr<Runner> runner) { CURRENT = std::move(runner); }

std::shared_ptr<Runner> Runner::current() { return CURRENT; }

void Runner::post_event(WorkerEvent event) {
  best_effort(ui_post::post([e = std::move(event)]() mutable {
    if (auto r = Runner::current()) r->on_worker_event(std::move(e));
  }));  // an event with no loop left to take it has nobody to tell
}

void Runner::start_job(ProgressState progress, Job job) {
  progress_ = std::move(progress);
  last_job_ = std::move(job);
  start_last();
}

// Needs last_job_ to be set. The worker gets a copy, so a later resume still has the job with any
// password or option changed since.
void Runner::start_last() {
  Job job = *last_job_;
  JobCounters& c = *job_shared_.counters;
  c.bytes_done = 0;
  c.bytes_total = 0;
  c.archive_length = 0;
  c.read_done = 0;
  c.read_total = 0;
  // A stop left from the last pause would end the resumed run at once.
  c.stop = false;
  job_shared_.reading->bytes_read = 0;
  job_shared_.reading->total = 0;
  if (progress_) {
    work::apply_event(*progress_, event::CheckingSpace{});
    refresh_view();
  }
  std::string name = progress_ ? progress_->archive_name : std::string();
  WorkerLinks links{job_shared_, event_sink, ask_password, ask_replace, wait_hooks};
  try {
    start_worker(std::move(job), std::move(name), std::move(links));
  } catch (const std::exception& e) {
    // No thread, no run: the job ends at once with the reason.
    on_worker_event(event::Failed{texts::as_sentence(std::string("could not start the job: ") + e.what())});
    return;
  }
  poll_timer_.start();
}

// Begins a new batch: the old queue and results are dropped, and the first job starts immediately.
// append_jobs adds to the batch in progress instead.
void Runner::enqueue_jobs(std::vector<QueuedJob> jobs) {
  if (jobs.empty()) return;
  QueuedJob first = std::move(jobs.front());
  job_queue_.clear();
  for (size_t i = 1; i < jobs.size(); ++i) job_queue_.push_back(std::move(jobs[i]));
  results_.clear();
  start_job(std::move(first.first), std::move(first.second));
}

void Runner::append_jobs(std::vector<QueuedJob> jobs) {
  for (QueuedJob& j : jobs) job_queue_.push_back(std::move(j));
  refresh_view();
}

std::vector<fs::path> Runner::active_paths() const {
  std::vector<fs::path> paths;
  for (const QueuedJob& q : job_queue_) paths.push_back(q.second.archive);
  // The last job counts only while it runs; an ended one no longer occupies its archive.
  if (last_job_ && is_busy()) paths.push_back(last_job_->archive);
  return paths;
}

void Runner::clear_queue() {
  job_queue_.clear();
  results_.clear();
}

void Runner::forget_run() {
  if (is_busy()) return;
  progress_.reset();
  last_job_.reset();
}

bool Runner::is_busy() const { return progress_ && model::is_busy(progress_->lines.state); }

void Runner::resume() {
  if (is_busy() || !last_job_) return;
  start_last();
}

void Runner::continue_past_damaged() {
  if (!progress_ || is_busy() || !progress_->lines.damaged_stop || !last_job_ || !last_job_->is_extract()) return;
  // Changed in the kept job, so later resumes of this run skip damaged entries too.
  last_job_->skip_damaged = true;
  start_last();
}

void Runner::extract_with_reduced_reserve() {
  if (!progress_ || is_busy() || !progress_->reduced_reserve || !last_job_ || !last_job_->is_extract()) return;
  last_job_->reserve = *progress_->reduced_reserve;
  start_last();
}

void Runner::start_restore() {
  if (is_busy() || !last_job_) return;
  // Name, archive and password are read out first, because start_job replaces both the progress
  // and the job they come from.
  const fs::path archive = last_job_->archive;
  const std::string name = progress_ ? progress_->archive_name : std::string();
  clear_queue();
  start_job(work::new_restore_progress(name), Job::restore(archive, current_password()));
}

void Runner::request_pause() {
  bool changed = false;
  if (progress_ && (progress_->lines.state == STATE_RUNNING || progress_->lines.state == STATE_WAITING_SPACE)) {
    progress_->lines.state = STATE_PAUSING;
    progress_->lines.message = std::string(texts::english(texts::Key::pausing));
    progress_->lines.title = work::base_title(*progress_);
    changed = true;
  }
  refresh_view();
  // Set after the view shows the pausing state. A job in any other state, such as one still
  // checking, gets no stop from here.
  if (changed) job_shared_.counters->stop = true;
}

bool Runner::cancel_tests() {
  // Applies only once an earlier test of the batch has ended, so that there are results to show.
  if (!progress_ || !progress_->test || !is_busy() || results_.empty()) return false;
  cancelling_ = true;
  request_pause();
  // Also while it still opens the archive: the decoding stops at its first read.
  job_shared_.counters->stop = true;
  return true;
}

void Runner::hide_support() {
  if (!progress_) return;
  progress_->show_saved = false;
  refresh_view();
}

std::optional<std::string> Runner::current_password() const {
  if (!last_job_) return std::nullopt;
  return last_job_->password;
}

// Places the current job among the ended and waiting ones. With one result, a running job and two
// queued jobs, one of them for the running archive, n is 2, waiting is 1 and the answer is 2 of 3.
BatchProgress Runner::batch_summary() const {
  std::vector<ResultEntry> done = results_;
  done.push_back(ended_entry());
  // A queued archive already done or queued before counts once in the total.
  std::vector<fs::path> counted;
  for (const ResultEntry& d : done) counted.push_back(d.archive);
  uint64_t waiting = 0;
  for (const QueuedJob& q : job_queue_) {
    if (std::find(counted.begin(), counted.end(), q.second.archive) != counted.end()) continue;
    counted.push_back(q.second.archive);
    ++waiting;
  }
  const uint64_t n = done.size();
  const uint64_t total = n + waiting;
  if (total < 2) return batch::Single{};
  const uint8_t state = progress_ ? progress_->lines.state : 0;
  if (model::is_busy(state)) return batch::Current{n, total};
  if (!job_queue_.empty()) {
    batch::Running r;
    for (const QueuedJob& q : job_queue_) r.not_started.push_back(q.first.archive_name);
    r.index = n;
    r.count = total;
    r.more = job_queue_.size();
    return r;
  }
  // A paused last job is not an outcome yet, so it still reads as current.
  if (state == STATE_PAUSED) return batch::Current{n, total};
  std::vector<std::string> not_completed;
  for (const ResultEntry& d : done)
    if (!d.completed) not_completed.push_back(d.name);
  if (not_completed.empty()) return batch::AllDone{n};
  const uint64_t failed = not_completed.size();
  return batch::SomeDone{std::move(not_completed), n - failed, n};
}

ResultEntry Runner::ended_entry() const {
  ResultEntry e;
  e.name = progress_ ? progress_->archive_name : std::string();
  e.archive = last_job_ ? last_job_->archive : fs::path(e.name);
  e.completed = progress_ && progress_->lines.state == STATE_FINISHED;
  return e;
}

void Runner::refresh_view() {
  if (!progress_) return;
  progress_->batch = batch_summary();
  progress_->batch_before.clear();
  for (const ResultEntry& r : results_)
    if (r.state) progress_->batch_before.push_back(r.state);
  if (view_updater_) view_updater_(*progress_);
}

void Runner::poll() {
  if (!progress_) return;
  CounterValues values = read_counters(*job_shared_.counters);
  // The reading totals live in their own shared object, so they replace what read_counters
  // returned for them.
  values.read_done = job_shared_.reading->bytes_read.load(std::memory_order_relaxed);
  values.read_total = job_shared_.reading->total.load(std::memory_order_relaxed);
  work::refresh_rates(*progress_, now(), values);
  refresh_view();
}

// Needs progress_ to be set. Must run before the next job overwrites progress_ and last_job_.
void Runner::keep_ended() {
  ResultEntry ended = ended_entry();
  // What its outcome's sentence reads; the files it wrote go with the job.
  auto kept = std::make_shared<ProgressState>(*progress_);
  kept->run_files.reset();
  kept->samples.clear();
  // Without this each snapshot would hold all those before it, in a growing chain.
  kept->batch_before.clear();
  kept->batch = batch::Single{};
  ended.state = std::move(kept);
  results_.push_back(std::move(ended));
}

void Runner::on_worker_event(WorkerEvent event) {
  // Resume, Restore and a reopening use the password the user typed.
  if (const auto* accepted = std::get_if<event::RequestPath>(&event))
    if (last_job_) last_job_->password = accepted->path;
  // The cancelled test stopped before its verdict.
  if (cancelling_ && std::holds_alternative<event::Paused>(event)) event = event::Failed{.cancelled = true};
  // Takes in the counters' last values before the event changes the state; the timer may not have
  // fired since the worker's final write.
  poll();
  bool finished_extraction = false;
  if (progress_) {
    work::apply_event(*progress_, std::move(event));
    refresh_view();
    if (model::is_busy(progress_->lines.state)) return;
    // Those not started end cancelled, each in its turn, as if it had run.
    if (std::exchange(cancelling_, false)) {
      while (!job_queue_.empty()) {
        keep_ended();
        progress_ = std::move(job_queue_.front().first);
        last_job_ = std::move(job_queue_.front().second);
        job_queue_.pop_front();
        work::apply_event(*progress_, event::Failed{.cancelled = true});
      }
      refresh_view();
    }
    const uint8_t state = progress_->lines.state;
    // A pause holds the queue in either mode. Without continue_after_failure, a failure holds it
    // too, and the view lists the waiting archives as not started.
    const bool goes_on =
        !job_queue_.empty() && (continue_after_failure ? state != STATE_PAUSED : state == STATE_FINISHED);
    if (goes_on) {
      QueuedJob next = std::move(job_queue_.front());
      job_queue_.pop_front();
      keep_ended();
      start_job(std::move(next.first), std::move(next.second));
      return;
    }
    finished_extraction = !progress_->test && !progress_->restore && state == STATE_FINISHED;
  }
  poll_timer_.stop();
  if (quit_when_stopped) {
    // With jobs still waiting, as after a pause, the program stays open and forgets the wish to
    // quit.
    if (job_queue_.empty()) QCoreApplication::quit();
    else quit_when_stopped = false;
    return;
  }
  if (on_idle) on_idle();
  if (!finished_extraction) return;
  // The callback decides from the bytes saved whether the view shows its saved notice.
  if (on_finished && on_finished(progress_->saved_bytes)) {
    progress_->show_saved = true;
    refresh_view();
  }
  // One failed or cancelled archive earlier in the batch is enough to withhold the final callback.
  bool all = progress_->lines.state == STATE_FINISHED;
  for (const ResultEntry& r : results_) all = all && r.completed;
  if (all && on_all_completed) on_all_completed();
}

}  // namespace kestrune::gui::inline model
