/*
 * Turns worker events and shared counters into the status lines a progress view shows. apply_event
 * moves the state on with each event; between events refresh_rates takes a time and a counter
 * snapshot and works out fraction, speed and time left. Both write the same ProgressState, and
 * events clear the samples and byte count that refresh_rates builds up, so one phase does not
 * distort the next. Workers feed the counters through the sinks at the end, using relaxed atomics.
 * The status lines are written in English, with many of the raw values stored beside them.
 */
#include "gui/model/progress.hpp"

#include <algorithm>

#include "core/base/text.hpp"
#include "gui/model/texts.hpp"

namespace kestrune::gui::inline model {

using texts::ENGLISH;
using texts::Key;

// Each counter is loaded on its own, so the five values need not belong to the same moment. Users
// must tolerate, for instance, a done count above its total.
CounterValues read_counters(const JobCounters& c) {
  return {c.bytes_done.load(std::memory_order_relaxed), c.bytes_total.load(std::memory_order_relaxed),
          c.archive_length.load(std::memory_order_relaxed), c.read_done.load(std::memory_order_relaxed),
          c.read_total.load(std::memory_order_relaxed)};
}

namespace work {

namespace {

std::string base(Key key) { return std::string(texts::english(key)); }

std::string digits(uint64_t n) { return std::to_string(n); }

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The speed over the samples, when the span is at least a second: bytes per second (fraction kept).
std::optional<double> speed_over(const std::deque<std::pair<Clock::time_point, uint64_t>>& samples,
                                 Clock::time_point now, uint64_t done) {
  if (samples.empty()) return std::nullopt;
  const double span = seconds_between(samples.front().first, now);
  if (span < 1.0) return std::nullopt;
  // A count that fell since the first sample gives 0 instead of wrapping. 100 MB ten seconds ago
  // and 150 MB now give 5 MB per second.
  const uint64_t gained = done > samples.front().second ? done - samples.front().second : 0;
  return static_cast<double>(gained) / span;
}

uint64_t saturating_whole(double x) {
  // Written as a negation so that NaN also gives 0.
  if (!(x >= 0)) return 0;
  // As a double this constant rounds to 2^64, the first value that no longer fits. Converting it
  // or anything larger would be undefined.
  if (x >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

// Reads the state, the saved-progress flags and the kind of job, so it has to run after an event
// has set them.
void offer_restore(ProgressState& s) {
  StatusLines& l = s.lines;
  if (s.restore || s.test || s.keep_archive) l.offer_restore = false;
  else if (l.state == STATE_PAUSED) l.offer_restore = true;
  else if (l.state == STATE_FAILED) l.offer_restore = s.progress_saved && !s.unrecorded_run;
  else l.offer_restore = false;
}

void on_plan(ProgressState& s, const session::SpacePlan& plan) {
  s.plan_display = plan_size_texts(plan);
  s.plan_texts = PlanTexts{s.plan_display.required_text, s.plan_display.available_text};
}

void on_not_enough(ProgressState& s, const session::SpacePlan& plan) {
  s.plan_display = plan_size_texts(plan);
  s.plan_texts.reset();
  s.lines.state = STATE_NO_SPACE;
  s.lines.can_retry = true;
  // No reserve can help when even the bare requirement does not fit, and a test gets no such
  // choice. This also keeps the subtraction below from wrapping.
  if (s.test || plan.available < plan.required) return;
  // The largest reserve, in steps of 100 MB, that would still let the run fit.
  constexpr uint64_t STEP = 100'000'000;
  // With 1250 MB available and 1000 MB required, the spare 250 MB rounds down to 200 MB. A spare
  // below 100 MB gives 0, which is still offered, with an empty size text.
  const uint64_t reserve = (plan.available - plan.required) / STEP * STEP;
  s.reduced_reserve = reserve;
  s.lines.reserve_choice = true;
  s.lines.reserve_size = reserve == 0 ? "" : size_text(reserve);
}

void on_completed(ProgressState& s, event::Completed& e) {
  StatusLines& l = s.lines;
  s.keep_archive = e.keep_archive;
  // Combined with the earlier value, so a job already known to be a selection stays one even if
  // the event does not say so.
  s.selection_only = s.selection_only || e.selection_only;
  s.saved_bytes = e.saved_bytes;
  s.nested_archives = std::move(e.nested_archives);
  s.damaged = std::move(e.damaged);
  s.warning = std::move(e.warning);
  s.damaged_list_file = std::move(e.damaged_list_file);
  s.only_new_files_checked = e.only_new_files_checked;
  s.skipped = e.skipped;
  s.kept_both = e.kept_both;
  s.nothing_extracted = e.nothing_extracted;
  // An event without a file set gets an empty one, so the pointer is never null and an earlier
  // run's files do not linger.
  s.run_files = e.run_files ? std::move(e.run_files) : std::make_shared<std::set<fs::path>>();
  s.show_saved = false;
  l.state = STATE_FINISHED;
  l.fraction = 1.0f;
  l.rate_text.clear();
  l.archive_left_text.clear();
  l.message = s.selection_only ? base(Key::selected_extracted_kept)
              : s.keep_archive ? base(Key::all_extracted_kept)
                               : base(Key::all_extracted_removed);
  l.can_open_folder = true;
  set_destination(s, e.destination);
}

// Clears what an earlier attempt left, since a retry goes through the same record. What describes
// the job itself stays: its name, kind, destination and whether the archive is kept. Any new
// per-run result needs a reset here, or it shows up in the next attempt.
void on_checking(ProgressState& s) {
  StatusLines& l = s.lines;
  l.state = STATE_CHECKING;
  l.checking_text = base(Key::checking_disk_space);
  // Emptied so that refresh_rates starts its half-second wait before showing a percentage anew.
  s.started_at.reset();
  s.bytes.reset();
  s.archive_left.reset();
  s.read_percent.reset();
  s.verified.reset();
  s.rate.reset();
  s.restore_outcome.reset();
  s.saved_failure.reset();
  s.warning.reset();
  s.plan_texts.reset();
  s.damaged_list_file.reset();
  s.nested_archives.clear();
  s.damaged.clear();
  s.only_new_files_checked = false;
  s.cancelled = false;
  s.files_appeared = false;
  s.keep_reason.reset();
  s.skipped = s.kept_both = 0;
  s.nothing_extracted = false;
  s.run_files = std::make_shared<std::set<fs::path>>();
  l.fraction = 0.0f;
  l.bytes_text.clear();
  l.archive_left_text.clear();
  l.rate_text.clear();
}

}  // namespace

ProgressState new_progress(bool test, std::string archive_name) {
  ProgressState s;
  s.archive_name = std::move(archive_name);
  s.test = test;
  s.run_files = std::make_shared<std::set<fs::path>>();
  s.lines.state = STATE_CHECKING;
  s.lines.checking_text = base(Key::checking_disk_space);
  // The view and the translated title read the job's kind from the record itself.
  s.lines.is_test = test;
  // Computed last, because the title is built from the name, kind and state set above.
  s.lines.title = base_title(s);
  return s;
}

ProgressState new_extract_progress(std::string archive_name, const std::optional<fs::path>& destination, bool keep) {
  ProgressState s = new_progress(false, std::move(archive_name));
  s.keep_archive = keep;
  if (destination) set_destination(s, *destination);
  return s;
}

ProgressState new_test_progress(std::string archive_name) {
  ProgressState s = new_progress(true, std::move(archive_name));
  s.lines.detail = base(Key::verifying_every_entry);
  return s;
}

ProgressState new_restore_progress(std::string archive_name) {
  ProgressState s = new_progress(false, std::move(archive_name));
  s.restore = true;
  s.lines.detail = base(Key::converting_back);
  // new_progress made the title before the restore flag was set, so it is built again.
  s.lines.title = base_title(s);
  return s;
}

// Replaces whatever detail line was there, including the fixed sentences of a test or a restore.
void set_destination(ProgressState& state, const fs::path& path) {
  state.destination = path;
  state.lines.detail = texts::destination(text::to_text(path), ENGLISH);
}

// Depends on the current state, so it must be called again after each state change.
std::string base_title(const ProgressState& state) {
  return texts::run_title(state.lines.state, state.test, state.restore, state.archive_name, ENGLISH);
}

Key saved_failure_key(const ProgressState& state) {
  // Progress belonging to another user takes precedence, even when nothing was saved before the
  // stop.
  if (state.unrecorded_run) return Key::progress_saved_other_user;
  return state.nothing_saved ? Key::nothing_saved_before_stop : Key::progress_saved_resumable;
}

Key paused_sentence(const session::Paused& kept) {
  // Without redo the saved flag is not looked at; with it, the flag tells a partly repeated run
  // from one that committed nothing.
  if (!kept.redo) return Key::paused_progress_saved;
  return kept.saved ? Key::paused_part_redone : Key::paused_nothing_committed;
}

void apply_event(ProgressState& s, WorkerEvent ev) {
  StatusLines& l = s.lines;
  // A pause request wins over a late report from the wait for space.
  if (std::holds_alternative<event::WaitingForSpace>(ev) && (l.state == STATE_PAUSING || l.state == STATE_PAUSED))
    return;
  // These belong to a single event. They are wiped for every event that gets here, even one that
  // sets none of them, such as a plan, so a branch must set again whatever it wants shown.
  l.message.clear();
  l.reserve_size.clear();
  l.can_open_folder = false;
  l.can_retry = false;
  l.damaged_stop = false;
  l.reserve_choice = false;
  s.reduced_reserve.reset();
  s.picked_part.reset();

  if (std::holds_alternative<event::CheckingSpace>(ev)) {
    on_checking(s);
  } else if (std::holds_alternative<event::RequestPath>(ev)) {
    // The runner keeps the path; the state has nothing to change.
  } else if (auto* plan = std::get_if<event::Plan>(&ev)) {
    on_plan(s, plan->plan);
  } else if (auto* short_plan = std::get_if<event::NotEnoughSpace>(&ev)) {
    on_not_enough(s, short_plan->plan);
  } else if (std::holds_alternative<event::VerifyingFirst>(ev)) {
    l.state = STATE_VERIFYING;
    if (!s.test) l.message = base(Key::verifying_before_extracting);
    // Samples from another phase would mix two unrelated counts into one speed.
    s.samples.clear();
  } else if (auto* started = std::get_if<event::Started>(&ev)) {
    l.state = STATE_RUNNING;
    s.keep_archive = started->keep_archive;
    s.samples.clear();
    // refresh_rates does not let a running count fall below this value, so a figure left over from
    // verifying would hold the new count up.
    s.bytes.reset();
    set_destination(s, started->destination);
  } else if (auto* paused = std::get_if<event::Paused>(&ev)) {
    l.state = STATE_PAUSED;
    l.rate_text.clear();
    s.paused = paused->kept;
    l.message = base(paused_sentence(s.paused));
  } else if (auto* waiting = std::get_if<event::WaitingForSpace>(&ev)) {
    l.state = STATE_WAITING_SPACE;
    l.rate_text.clear();
    // Otherwise the idle time spent waiting would drag down the speed shown after the run goes on.
    s.samples.clear();
    s.space_needed = waiting->bytes;
    s.plan_texts.reset();
    l.message = waiting->bytes ? texts::waiting_for_space(size_text(*waiting->bytes), ENGLISH)
                               : base(Key::waiting_for_any_space);
  } else if (auto* completed = std::get_if<event::Completed>(&ev)) {
    on_completed(s, *completed);
  } else if (auto* passed = std::get_if<event::TestPassed>(&ev)) {
    s.verified = passed->verified;
    l.state = STATE_FINISHED;
    l.fraction = 1.0f;
    l.rate_text.clear();
    l.message = texts::test_passed(texts::capped_count(passed->verified), digits(passed->verified), ENGLISH);
  } else if (auto* restored = std::get_if<event::Restored>(&ev)) {
    // The sentence must be built first, as the next line moves the outcome away.
    l.message = restore_sentence(restored->outcome, ENGLISH);
    s.restore_outcome = std::move(restored->outcome);
    l.state = STATE_FINISHED;
    l.fraction = 0.0f;
    l.bytes_text.clear();
    l.rate_text.clear();
    l.archive_left_text.clear();
    s.plan_texts.reset();
  } else if (auto* failed = std::get_if<event::Failed>(&ev)) {
    s.cancelled = failed->cancelled;
    s.files_appeared = failed->files_appeared;
    l.damaged_stop = failed->damaged_stop;
    // Keeps the bare message, without the sentence about saved progress that is added to the
    // visible one.
    if (failed->progress_saved) s.saved_failure = failed->message;
    else s.saved_failure.reset();
    // This flag and the next must be stored before the message is built, because saved_failure_key
    // reads both.
    s.nothing_saved = failed->nothing_saved;
    s.unrecorded_run = failed->unrecorded_run;
    // The header names the folder the refused extraction goes to, not the one proposed.
    if (failed->destination) set_destination(s, *failed->destination);
    l.state = STATE_FAILED;
    l.rate_text.clear();
    l.message =
        failed->progress_saved ? texts::pair(failed->message, base(saved_failure_key(s)), ENGLISH) : failed->message;
    // A refusal to cut an archive that must be kept, or of another user's
    // progress, fails the same way each time.
    l.can_retry = !s.test && !failed->keep_reason && !failed->unrecorded_run;
    s.keep_reason = failed->keep_reason;
    s.progress_saved = failed->progress_saved;
    s.picked_part = failed->picked_part;
  }
  // The title and the restore offer come last, since they read the state and flags the branches
  // have just set.
  l.title = base_title(s);
  offer_restore(s);
}

std::string time_left(uint64_t t, int language) {
  if (t < 5) return texts::lookup_in(language, Key::less_than_5_seconds);
  if (t < 60) return texts::seconds(static_cast<int32_t>(t), digits(t), language);
  if (t < 3600) {
    // Minutes round up below an hour: 61 seconds show as 2 minutes and 3599 as 60.
    const uint64_t m = (t + 59) / 60;
    return texts::minutes(static_cast<int32_t>(m), digits(m), language);
  }
  const uint64_t h = t / 3600;
  // From an hour on the leftover seconds are dropped: 3700 seconds show as 1 hour and 1 minute,
  // 7259 as 2 hours and 0 minutes.
  const uint64_t m = (t - 3600 * h) / 60;
  return texts::pair(texts::hours(texts::capped_count(h), digits(h), language),
                     texts::minutes(static_cast<int32_t>(m), digits(m), language), language);
}

std::string english_time_left(uint64_t seconds_left) { return time_left(seconds_left, ENGLISH); }

// Expects times that do not run backwards. States other than checking, verifying, running and
// pausing return early and keep the texts their event set.
void refresh_rates(ProgressState& s, Clock::time_point now, const CounterValues& c) {
  StatusLines& l = s.lines;
  if (l.state == STATE_CHECKING) {
    // The clock starts with the first refresh after checking began, not with the event itself.
    if (!s.started_at) s.started_at = now;
    // An unknown total counts as fully read, which avoids dividing by zero and shows the plain
    // checking text.
    const double share = c.read_total == 0 ? 1.0
                                           : std::min(1.0, static_cast<double>(c.read_done) /
                                                               static_cast<double>(c.read_total));
    // A short read is not worth a percentage that flashes past.
    if (c.read_total != 0 && share < 1.0 && seconds_between(*s.started_at, now) >= 0.5) {
      s.read_percent = static_cast<uint32_t>(share * 100.0);
      l.checking_text = texts::reading_archive(*s.read_percent, ENGLISH);
    } else {
      s.read_percent.reset();
      l.checking_text = base(Key::checking_disk_space);
    }
    return;
  }
  if (l.state != STATE_VERIFYING && l.state != STATE_RUNNING && l.state != STATE_PAUSING) return;
  // An unknown total becomes 1, so the fraction below has a valid divisor.
  const uint64_t total = c.bytes_total == 0 ? 1 : c.bytes_total;
  // A running count only grows and stays within its total, whatever a
  // batch done again added; a pause shows what is kept, which may be less.
  uint64_t done = std::min(c.bytes_done, total);
  // If 600 bytes were shown and a repeated batch takes the counter back to 550, a running job
  // stays at 600, while a pausing one drops to 550.
  if (l.state == STATE_RUNNING && s.bytes) done = std::max(done, std::min(s.bytes->done, total));
  while (s.samples.size() > 1 && now - s.samples.front().first > s.sample_window) s.samples.pop_front();
  // Added after the trimming, which leaves at least one older sample if there was one, so a long
  // gap between refreshes still gives a speed.
  s.samples.emplace_back(now, done);
  const std::optional<double> speed = speed_over(s.samples, now, done);
  // Below one byte per second the time left would be meaningless, and a speed of 0 would be a
  // division by zero.
  if (speed && *speed >= 1.0) {
    const uint64_t per_second = saturating_whole(*speed);
    const uint64_t left = total > done ? total - done : 0;
    // 300 MB left at 5 MB per second gives 60 seconds; fractions of a second are dropped.
    s.rate = Rate{per_second, saturating_whole(static_cast<double>(left) / *speed)};
    l.rate_text = texts::rate_and_remaining(size_text(per_second), time_left(s.rate->seconds_left, ENGLISH), ENGLISH);
  } else {
    s.rate.reset();
    // No speed means less than a second has been measured and the line stays empty; a speed under
    // one byte per second shows as waiting for the disk.
    l.rate_text = speed ? base(Key::waiting_for_disk) : "";
  }
  s.bytes = ByteProgress{done, total};
  l.fraction = static_cast<float>(std::min(1.0, static_cast<double>(done) / static_cast<double>(total)));
  l.bytes_text = texts::x_of_y(size_text(done), size_text(total), ENGLISH);
  // The archive's remaining length is left out for tests, for archives that are kept and while
  // verifying.
  if (!s.test && !s.keep_archive && l.state != STATE_VERIFYING) {
    s.archive_left = c.archive_length;
    l.archive_left_text = texts::archive_remaining(size_text(c.archive_length), ENGLISH);
  }
}

// Seven names give the first five as full paths, then ", ...". An empty list gives an empty
// string.
std::string path_list(const fs::path& folder, const std::vector<fs::path>& names) {
  std::string out;
  const size_t shown = std::min<size_t>(names.size(), 5);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += text::to_text(folder / names[i]);
  }
  if (names.size() > 5) out += ", ...";
  return out;
}

// Starts with the main outcome and appends a sentence for each group that is not empty, in a fixed
// order, joined by the language's own pair pattern.
std::string restore_sentence(const RestoreOutcome& o, int language) {
  const fs::path& f = o.folder;
  const std::string folder = text::to_text(f);
  std::string s = texts::progress_discarded(
      o.discarded, o.nothing_extracted,
      texts::the_entries(texts::capped_count(o.entries_left), texts::group_thousands(o.entries_left), language), folder,
      language);
  const uint64_t n = o.left_as_is.size(), m = o.not_checked.size(), r = o.replaced_left;
  if (n > 0)
    s = texts::pair(s,
                    texts::files_left_as_is(texts::capped_count(n), texts::group_thousands(n),
                                            path_list(f, o.left_as_is), language),
                    language);
  if (m > 0)
    s = texts::pair(s,
                    texts::files_not_checked(texts::capped_count(m), texts::group_thousands(m),
                                             path_list(f, o.not_checked), language),
                    language);
  // The wording depends on the rest of the outcome: the "kept" form is used when files were left
  // or not checked, or progress was discarded, and the "gone" form otherwise.
  if (r > 0) {
    const std::string held = text::to_text(f / ".kestrune-replaced");
    const std::string remains =
        n > 0 || m > 0 || o.discarded
            ? texts::replaced_file_remains_kept(o.discarded, texts::capped_count(r), texts::group_thousands(r), held,
                                                language)
            : texts::replaced_file_remains_gone(texts::capped_count(r), texts::group_thousands(r), held, language);
    s = texts::pair(s, remains, language);
  }
  return s;
}

void store_error(std::optional<std::string>& slot, const EventSink& sink, WorkerEvent event) {
  // The path is copied out before the event is moved into the sink below. Other events leave the
  // slot as it was.
  if (const auto* request = std::get_if<event::RequestPath>(&event)) slot = request->path;
  sink(std::move(event));
}

void report_waiting(const EventSink& sink, std::optional<uint64_t> bytes) { sink(event::WaitingForSpace{bytes}); }

void add_count(std::atomic<uint64_t>& counter, uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }

// Subtracts but stops at 0: taking 8 from 5 leaves 0, where a plain fetch_sub would wrap to a huge
// count.
void take_count(std::atomic<uint64_t>& counter, uint64_t n) {
  uint64_t was = counter.load(std::memory_order_relaxed);
  // A failed exchange reloads `was`, so the subtraction is worked out again from the current
  // value.
  while (!counter.compare_exchange_weak(was, was > n ? was - n : 0, std::memory_order_relaxed)) {
  }
}

// A relaxed load is enough for a flag that is polled, but it orders no other memory: data written
// before the flag was set must not be relied on after seeing it.
bool stop_requested(const JobCounters& job) { return job.stop.load(std::memory_order_relaxed); }

namespace {

// Each call carries an amount to add, unlike the length sink below, where it carries the current
// value.
class BytesSink final : public session::ProgressSink {
 public:
  explicit BytesSink(std::shared_ptr<JobCounters> job) : job_(std::move(job)) {}
  void finish(uint64_t n) override { add_count(job_->bytes_done, n); }
  void update(uint64_t n) override { add_count(job_->bytes_done, n); }
  void report(uint64_t n) override { add_count(job_->bytes_done, n); }
  // Takes back bytes counted before, which is how the shared count can fall during a run.
  void withdraw(uint64_t n) override { take_count(job_->bytes_done, n); }

 private:
  // Shared ownership keeps the counters alive for as long as the sink exists.
  std::shared_ptr<JobCounters> job_;
};

// Overwrites the stored length, so the latest call wins. withdraw is not overridden here, so the
// base class decides what it does.
class LengthSink final : public session::ProgressSink {
 public:
  explicit LengthSink(std::shared_ptr<JobCounters> job) : job_(std::move(job)) {}
  void finish(uint64_t n) override { job_->archive_length.store(n, std::memory_order_relaxed); }
  void update(uint64_t n) override { job_->archive_length.store(n, std::memory_order_relaxed); }
  void report(uint64_t n) override { job_->archive_length.store(n, std::memory_order_relaxed); }

 private:
  std::shared_ptr<JobCounters> job_;
};

}  // namespace

std::unique_ptr<session::ProgressSink> bytes_sink(std::shared_ptr<JobCounters> job) {
  return std::make_unique<BytesSink>(std::move(job));
}
std::unique_ptr<session::ProgressSink> archive_length_sink(std::shared_ptr<JobCounters> job) {
  return std::make_unique<LengthSink>(std::move(job));
}

}  // namespace work

}  // namespace kestrune::gui::inline model
