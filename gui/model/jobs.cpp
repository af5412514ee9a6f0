/*
 * Runs one job for the window, an extraction, a test or a restore, and tells it what happens
 * through posted events and shared counters. run_job picks the route. An extraction is a loop of
 * attempts: each opens the archive, lets the engine put its questions to WindowAnswers and its
 * progress to RunFollowed, and comes back as an ExtractOutcome that says whether to end, report a
 * failure or wait for space and try again. Tests and restores make a single pass. The stop flag in
 * the counters is shared with the running work, and a stopped extraction or test is reported as
 * paused where the code can tell it from a failure.
 */
#include "gui/model/jobs.hpp"

#include <algorithm>
#include <set>

#include "core/base/text.hpp"
#include "core/records/sfv.hpp"
#include "core/session/extraction.hpp"
#include "core/session/queries.hpp"
#include "core/session/restore.hpp"
#include "core/session/skip_damaged.hpp"
#include "gui/model/display.hpp"
#include "gui/model/engine_checks.hpp"

namespace kestrune::gui::inline model {

// Whether a destination was given decides the kind, and open_for_extraction goes by that kind:
// ExtractNoFolder gets the default folder.
Job Job::extract(fs::path archive, std::optional<fs::path> destination) {
  Job j;
  j.kind = destination ? Kind::ExtractChosen : Kind::ExtractNoFolder;
  j.destination = std::move(destination);
  j.archive = std::move(archive);
  return j;
}

Job Job::test(fs::path archive, std::optional<std::string> password) {
  Job j;
  j.kind = Kind::Test;
  j.archive = std::move(archive);
  j.password = std::move(password);
  return j;
}

Job Job::test_volumes(fs::path archive, std::vector<fs::path> volumes, std::optional<std::string> password) {
  // Starts as a plain test and then changes the kind, which makes run_test hand over the picked
  // volumes instead of looking for them from the archive's path.
  Job j = test(std::move(archive), std::move(password));
  j.kind = Kind::TestVolumes;
  j.volumes = std::move(volumes);
  return j;
}

Job Job::restore(fs::path archive, std::optional<std::string> password) {
  Job j = test(std::move(archive), std::move(password));
  j.kind = Kind::Restore;
  return j;
}

namespace work {

std::optional<std::string> PasswordPrompt::ask(const session::PasswordAsked& asked) {
  if (!ask_) return std::nullopt;
  std::optional<std::string> answer = ask_(name_, asked.incorrect);
  // A dismissed question leaves the slot as it was. An answer is kept there, so open_proving can
  // see afterwards that the password changed.
  if (answer) slot_ = answer;
  return answer;
}

session::PasswordSource PasswordPrompt::source() {
  session::PasswordSource s(slot_);
  // The source points back at this prompt, so the prompt must outlive each opening that uses the
  // source.
  s.query = this;
  return s;
}

namespace {

constexpr std::string_view NOT_TESTABLE =
    "this archive is partially extracted and cannot be tested. Resume or restore it first";
constexpr std::string_view RESTORE_SKIPPING =
    "this extraction was continued from the command line with --skip-damaged, which goes past damaged entries and "
    "lists them when it ends. Stop it there, with `kestrune restore` and the same archive, or complete it with "
    "`kestrune extract`. Nothing was changed here";

uint64_t total_size(const engine::Session& a) {
  uint64_t sum = 0;
  for (const archive::EntryView e : a.units.entries()) sum = add_sat(sum, e.size);
  return sum;
}

JobCounters& counters(const WorkerLinks& links) { return *links.shared.counters; }

std::function<bool()> stop_check(const WorkerLinks& links) {
  // The capture copies the shared pointer, not the reference to links, so the callable keeps the
  // counters alive by itself.
  return [c = links.shared.counters] { return stop_requested(*c); };
}

// The files a completed run wrote (absolute) and the archives among them.
struct WrittenFiles {
  std::vector<fs::path> files;
  std::vector<fs::path> archives;
};

WrittenFiles written_files(std::vector<fs::path> files) {
  WrittenFiles w;
  w.files = std::move(files);
  const std::set<fs::path> all(w.files.begin(), w.files.end());
  for (const fs::path& p : w.files) {
    // Several parts of one volume set can lead to the same first path, which is then listed once,
    // at the place where it was first met.
    auto first = session::find_volume_set(p, all);
    if (first && std::find(w.archives.begin(), w.archives.end(), *first) == w.archives.end())
      w.archives.push_back(*first);
  }
  return w;
}

event::Completed completed_event(const fs::path& destination, const session::Completed& done, bool kept, bool selection,
                                 uint64_t saved, const WrittenFiles& written) {
  event::Completed c;
  c.destination = destination;
  c.damaged = done.damaged;
  c.warning = done.warning;
  c.damaged_list_file = done.report_path;
  // The set sits behind a shared pointer, so copies of the event share it instead of copying each
  // path.
  c.run_files = std::make_shared<std::set<fs::path>>(written.files.begin(), written.files.end());
  c.nested_archives = written.archives;
  c.saved_bytes = saved;
  c.keep_archive = kept;
  c.selection_only = selection;
  return c;
}

using Ready = session::extraction::Ready;

// The run on the job's counters and stop flag, and how it ended, told to the
// window; or the end of an extraction that only had its clean-up left.
class RunFollowed final : public session::extraction::Progress {
 public:
  RunFollowed(const WorkerLinks& links, const EventSink& forward) : links_(links), forward_(forward) {}

  void starting(const Ready& ready) override {
    JobCounters& c = counters(links_);
    const uint64_t total = ready.journal.total_size;
    const uint64_t remaining = session::remaining_bytes(ready.archive);
    kept_ = ready.journal.keep;
    selection_ = ready.journal.only.has_value();
    c.bytes_total.store(total, std::memory_order_relaxed);
    // On a resume the bar starts where the last run stopped: a total of 100 with 30 remaining
    // gives 70. More remaining than the total gives 0, since the unsigned subtraction would wrap.
    c.bytes_done.store(remaining > total ? 0 : total - remaining, std::memory_order_relaxed);
    // The archive's length is followed only when the run consumes the archive; a kept one leaves
    // the counter alone.
    if (!kept_) c.archive_length.store(ready.journal.committed_len, std::memory_order_relaxed);
    total_ = total;
    paths_ = ready.paths;
    // Taken now because settle_done needs the spans as they were at the start, to work out what a
    // stopped run has left.
    units_ = session::extraction::unit_spans(ready.archive);
    volumes_.clear();
    if (ready.archive.storage && ready.archive.storage->volumes)
      for (const storage::VolumeRow& v : *ready.archive.storage->volumes) volumes_.push_back(v.path);
    forward_(event::Started{ready.destination, kept_});
    destination_ = ready.destination;
    kept_names_ = ready.kept;
    // A run that starts with nothing committed and whose policy keeps every file in the way writes none.
    writes_nothing_ = remaining >= total && session::extraction::files_to_write(ready) == 0;
  }
  std::shared_ptr<const std::atomic<bool>> stop() override {
    // This pointer shares ownership of the whole counters object but points at its stop flag, so
    // the flag stays valid for as long as the engine holds it.
    return std::shared_ptr<const std::atomic<bool>>(links_.shared.counters, &links_.shared.counters->stop);
  }
  // The work:: prefix is needed: inside the class the plain name would find this method and not
  // the free function.
  std::unique_ptr<session::ProgressSink> bytes_sink() override { return work::bytes_sink(links_.shared.counters); }
  std::unique_ptr<session::ProgressSink> archive_sink() override { return archive_length_sink(links_.shared.counters); }
  // Turns the end of the run into the attempt's result. The counters are settled before an event
  // goes out, so a window that reads them on that event finds the final figures. A failure is only
  // stored here, because run_extract builds the report once the attempt is over.
  void ended(const session::RunOutcome& outcome, const session::extraction::RunEnd& end) override {
    if (!std::holds_alternative<session::Completed>(outcome)) {
      settle_done();
      settle_length();
    }
    if (const auto* paused = std::get_if<session::Paused>(&outcome)) {
      forward_(event::Paused{*paused});
      result_ = AttemptDone{};
      return;
    }
    if (const auto* f = std::get_if<session::Failed>(&outcome)) {
      // A full disk is not yet a failure: NeedSpace makes run_extract wait for room in this
      // destination and then try again.
      if (const NoRoom* room = find<NoRoom>(f->error)) result_ = NeedSpace{room->more, destination_};
      else result_ = AttemptFailed{f->error, f->nothing_saved};
      return;
    }
    const auto& done = std::get<session::Completed>(outcome);
    counters(links_).archive_length.store(0, std::memory_order_relaxed);
    event::Completed c =
        completed_event(destination_, done, kept_, selection_, end.archive_length, written_files(end.written));
    // The files left in the way are those skipped and those kept beside a renamed copy.
    c.kept_both = done.renames.size();
    // With 5 names kept and 2 of them renamed, 3 were skipped. The comparison keeps the unsigned
    // difference from wrapping when there are more renames than kept names.
    c.skipped = kept_names_.size() > c.kept_both ? kept_names_.size() - c.kept_both : 0;
    // All four conditions are needed: one renamed copy means something was written, and without a
    // skipped file there is nothing in the way to explain an empty result.
    c.nothing_extracted = writes_nothing_ && c.kept_both == 0 && c.skipped > 0 && !selection_;
    forward_(std::move(c));
    result_ = AttemptDone{};
  }
  void finished(const session::extraction::Finished& f) override {
    // No run took place here, so there are no saved bytes and no written files to report, and
    // result_ keeps its initial AttemptDone.
    forward_(completed_event(f.destination, f.done, f.kept, f.selection, 0, {}));
  }
  // Moves the result out, so it is to be called once, after the engine has returned.
  ExtractOutcome result() { return std::move(result_); }

 private:
  // A run that stopped shows the bytes its journal keeps: the units cut
  // off (or committed, where the archive is kept) and a restart point's
  // part of its entry; working files left for a resume count for nothing.
  void settle_done() {
    const std::optional<uint64_t> left = session::extraction::stopped_run(paths_).left(units_);
    // Without a figure from the stopped run the counter keeps its last value. Otherwise a total of
    // 100 with 40 left shows 60.
    if (!left) return;
    counters(links_).bytes_done.store(*left > total_ ? 0 : total_ - *left, std::memory_order_relaxed);
  }
  // A run that stopped shows what is left of the archive on disk: a cut the
  // counter was not told of is counted too (bytes punched out but not cut
  // stay out of it).
  void settle_length() {
    if (kept_ || volumes_.empty()) return;
    uint64_t on_disk = 0;
    for (const fs::path& v : volumes_) {
      std::error_code error;
      const uint64_t size = fs::file_size(v, error);
      // On an error file_size returns the largest value, which would swamp the sum, so a volume
      // that cannot be measured, such as one already removed, adds nothing.
      if (!error) on_disk = add_sat(on_disk, size);
    }
    std::atomic<uint64_t>& length = counters(links_).archive_length;
    // The counter may only go down here: 80 with 50 on disk becomes 50, while 30 with 50 on disk
    // stays 30, because punched-out bytes still count in a file's size.
    length.store(std::min(length.load(std::memory_order_relaxed), on_disk), std::memory_order_relaxed);
  }

  const WorkerLinks& links_;
  const EventSink& forward_;
  bool kept_ = false;
  bool selection_ = false;
  fs::path destination_;
  std::vector<fs::path> kept_names_;
  bool writes_nothing_ = false;
  std::vector<fs::path> volumes_;
  std::vector<session::extraction::UnitSpan> units_;  // as the run began
  uint64_t total_ = 0;
  journal::Paths paths_;
  ExtractOutcome result_ = AttemptDone{};
};

ExtractOutcome not_fitting(const session::SpacePlan& plan, bool retry, const fs::path& destination,
                           const EventSink& forward) {
  // The first attempt shows the plan and ends the job; a retry already waited once, so it goes
  // back to waiting. With 700 required, a reserve of 100 and 650 available, 150 is missing. A
  // shortfall of 0 makes wait_out report no figure.
  if (retry) {
    const uint64_t need = add_sat(plan.required, plan.reserve);
    return NeedSpace{need > plan.available ? need - plan.available : 0, destination};
  }
  forward(event::NotEnoughSpace{plan});
  return AttemptDone{};
}

// The window's answers: the setting for files in the way or its question,
// the plan shown and the checks of the whole archive. Nothing is asked before
// a start or a resume: the window asked at the job. A check that stops the
// attempt keeps its outcome here and declines.
class WindowAnswers final : public session::extraction::Answers {
 public:
  WindowAnswers(const Job& job, const journal::Paths& paths, bool retry, const WorkerLinks& links,
                const EventSink& forward)
      : job_(job), paths_(paths), retry_(retry), links_(links), forward_(forward) {}

  // Extract here: entries under one top folder go straight beside the archive.
  Result<fs::path> fresh(const engine::Session& a, fs::path destination) override {
    // Unless extract_here is set, the proposed folder has a parent and entry_components yields a
    // result, the proposed folder stands unchanged.
    if (job_.extract_here && destination.has_parent_path() && engine_checks::entry_components(a))
      return engine_checks::precheck_names(a, paths_, destination.parent_path());
    return destination;
  }

  Error cut_refused(const std::string& reason) override {
    // The engine gets the full sentence as an error, while the bare reason is kept aside so that
    // extract_attempt can attach it to the failure for the window.
    keep_reason_ = reason;
    return Error(text::format(
        "{}. Turn off \"Remove the archive during extraction\" to extract it and keep the archive", reason));
  }

  Result<session::extraction::ReplaceAnswer> replace(const std::vector<fs::path>& existing, const fs::path& destination,
                                                     bool cut) override {
    // The policy's first list holds the files to skip and its second those to keep beside a new
    // copy; files in neither list are replaced. That is why the empty policy replaces everything
    // and the other two settings put all existing files in one list.
    if (existing.empty()) return session::extraction::NothingInTheWay{};
    switch (job_.existing) {
      case ExistingFiles::replace:
        return session::ReplacePolicy{};
      case ExistingFiles::skip:
        return session::ReplacePolicy{existing, {}};
      case ExistingFiles::keep_both:
        return session::ReplacePolicy{{}, existing};
      case ExistingFiles::ask: {
        // A missing callback is treated like a dismissed question, so nothing is replaced without
        // an answer.
        std::optional<ReplaceDecision> decision =
            links_.ask_replace ? links_.ask_replace(existing, destination, cut) : std::nullopt;
        if (!decision) {
          forward_(event::Failed{"", false, true, false, false});
          // The event above is the whole report: declined_ still holds AttemptDone, so run_extract
          // returns without posting a second one.
          return session::extraction::Declined{};
        }
        return session::ReplacePolicy{std::move(decision->skip), std::move(decision->keep_both)};
      }
    }
    return session::extraction::NothingInTheWay{};
  }

  // Files that appeared since the question would be replaced unasked.
  Result<bool> confirm_start(const engine::Session& a, const fs::path& destination,
                             const session::extraction::InTheWay& way) override {
    // Looks at the destination again just before the start. If a and b were agreed on and now a
    // and c are there, c stops the attempt; a file that has gone since does no harm.
    const std::vector<fs::path> now = TRY(session::find_existing_files(a, destination));
    for (const fs::path& p : now)
      if (std::none_of(way.existing.begin(), way.existing.end(), [&](const fs::path& e) { return e == p; })) {
        forward_(event::Failed{"", false, false, true, false});
        return false;
      }
    return true;
  }

  Result<bool> planned(const engine::Session&, const session::SpacePlan& plan, const fs::path& destination,
                       const session::extraction::InTheWay&) override {
    return shown(plan, destination);
  }

  // The volumes' .sfv, then every entry decoded when asked; nothing of a
  // fresh extraction is saved before its run.
  Result<bool> check_archive(engine::Session& a) override {
    // Sent when the user stops during the checks. The run has not begun, so there is no saved
    // progress and the work has to be done again.
    const event::Paused nothing_saved{{.saved = false, .redo = true}};
    if (auto sfv = sfv::verify_volumes(*a.storage, stop_check(links_)); !sfv) {
      // A stop makes the check return an error as well, so the flag is asked first; otherwise a
      // pause would be shown as a damaged volume.
      if (stop_requested(counters(links_))) {
        forward_(nothing_saved);
        return decline(AttemptDone{});
      }
      return fail(std::move(sfv.error()));
    }
    if (job_.verify_first) {
      const auto v = verify_before_extract(a, links_, forward_);
      // An error counts as damage only when no stop was asked for.
      if (!v && !stop_requested(counters(links_)))
        return fail(std::move(v.error()).context("the archive is damaged; no files were extracted"));
      // This is asked even after a successful check, so that a stop that came in at its very end
      // still keeps the extraction from starting.
      if (stop_requested(counters(links_))) {
        forward_(nothing_saved);
        return decline(AttemptDone{});
      }
    }
    return true;
  }

  Result<bool> resume_planned(const engine::Session&, const session::SpacePlan& plan,
                              const journal::Journal& j) override {
    // A resume goes by the folder in the journal, whatever destination the job names.
    return shown(plan, j.output);
  }

  Result<void> confirm_skip_damaged(const engine::Session&, const journal::Journal&) override { return {}; }

  ExtractOutcome declined() { return std::move(declined_); }
  // Why only a kept archive can be extracted, when that refused the start.
  const std::optional<std::string>& keep_reason() const { return keep_reason_; }

 private:
  // Keeps the outcome for extract_attempt and returns false, so a check can store and refuse in
  // one return statement.
  bool decline(ExtractOutcome o) {
    declined_ = std::move(o);
    return false;
  }
  bool shown(const session::SpacePlan& plan, const fs::path& destination) {
    if (!plan.fits) return decline(not_fitting(plan, retry_, destination, forward_));
    forward_(event::Plan{plan});
    return true;
  }

  const Job& job_;
  // Refers to the paths held by extract_attempt, which must outlive this object, as must the job,
  // the links and the event sink.
  const journal::Paths& paths_;
  const bool retry_;
  const WorkerLinks& links_;
  const EventSink& forward_;
  std::optional<std::string> keep_reason_;
  ExtractOutcome declined_ = AttemptDone{};
};

// The written-files check of an archive found inside an earlier output: it
// must still be one of the files the window's runs wrote.
Result<void> check_still_written(const Job& job) {
  // Each way this check can fail gives the same message, worded for a user who sees the archive
  // only as part of an earlier output.
  const auto refuse = [&] {
    return fail(
        "'{}' is no longer an archive that can be extracted inside, so it may have been replaced. Extract it from "
        "its folder instead. Nothing was modified",
        text::to_text(job.archive));
  };
  auto resolved = session::resolve_archive_path(job.archive);
  if (!resolved) return refuse();
  // With a stopped run in progress the volumes are not compared with the written list; it is
  // enough that the input can still be classified.
  if (session::extraction::stopped_run(resolved->paths).in_progress) {
    if (!session::classify_input(resolved->archive)) return refuse();
    return {};
  }
  // Dereferences job.written_files, so the caller must have checked that it is set, as
  // extract_attempt does.
  if (engine_checks::record_strings(resolved->paths) ||
      !session::volume_set_was_written(resolved->archive, *job.written_files))
    return refuse();
  return {};
}

Result<session::Session> open_for_extraction(const session::Resolved& resolved, const Job& job, bool has_journal,
                                             PasswordPrompt& pw, const WorkerLinks& links, const EventSink& forward) {
  // The default folder holds unless the job names its own and is not an extract-here job; a chosen
  // folder goes through no_link.
  session::DestinationChoice destination = session::DestinationChoice::default_folder();
  if (!job.extract_here && job.kind != Job::Kind::ExtractNoFolder && job.destination)
    destination = session::DestinationChoice::no_link(*job.destination);
  // Picked volumes matter only for a fresh start. Once a journal exists the archive is opened
  // through the normal route, even if the job lists volumes.
  if (job.volumes.empty() || has_journal)
    return open_with_password(resolved, destination, job, true, pw, links, forward);
  const auto mode = job.keeps_archive() ? engine_checks::RunMode::Keep : engine_checks::RunMode::Cut;
  return open_proving(
      [&](session::PasswordSource password) {
        engine_checks::OpenOptions o;
        o.destination = destination;
        o.selection = job.selection;
        o.password = std::move(password);
        o.name_encoding = job.name_encoding;
        o.archive_state = links.shared.reading;
        return engine_checks::check_selection(resolved.paths, job.volumes, mode, std::move(o));
      },
      pw, links, forward);
}

Result<ExtractOutcome> extract_attempt(const Job& job, bool retry, PasswordPrompt& pw, const WorkerLinks& links,
                                       const EventSink& forward) {
  // The order matters: an archive from an earlier output is checked before anything else looks at
  // it, and the stopped run is read before opening, because both the refusals below and the way of
  // opening depend on it.
  if (job.written_files) TRY(check_still_written(job));
  forward(event::CheckingSpace{});
  const session::Resolved resolved = TRY(session::resolve_archive_path(job.archive));
  const journal::Paths& paths = resolved.paths;
  session::extraction::StoppedRun stopped = session::extraction::stopped_run(paths);
  const bool has_journal = stopped.in_progress;
  // A job that keeps the archive may meet a stopped run that cannot go on that way. Refusing here
  // comes before the opening, so the user is not asked for a password in vain.
  if (job.keeps_archive() && has_journal) {
    if (stopped.unreadable) return fail(std::move(*stopped.unreadable));
    if (stopped.keeping_refused) return fail(std::move(*stopped.keeping_refused));
  }
  session::Session s = TRY(open_for_extraction(resolved, job, has_journal, pw, links, forward));

  session::extraction::Choices choices;
  choices.keep_archive = job.keeps_archive();
  choices.skip_damaged = job.skip_damaged;
  choices.reserve = job.reserve;
  choices.damaged_check = session::extraction::DamagedCheck::after_plan;
  // An archive found among earlier output is not searched again: one level deep.
  choices.written =
      job.written_files ? session::extraction::WrittenList::none : session::extraction::WrittenList::without_damaged;
  WindowAnswers answers(job, paths, retry, links, forward);
  RunFollowed followed(links, forward);
  auto reached = session::extraction::extract(std::move(s), paths, choices, answers, followed);
  if (!reached) {
    // With a reason stored by cut_refused the failure carries it along, so the window can tell
    // this case from other errors.
    if (answers.keep_reason())
      return ExtractOutcome{AttemptFailed{.error = std::move(reached.error()), .keep_reason = answers.keep_reason()}};
    return fail(std::move(reached.error()));
  }
  // When a question or check stopped the attempt, the outcome is the one WindowAnswers kept; in
  // the other cases RunFollowed has it.
  if (*reached == session::extraction::Reached::declined) return answers.declined();
  return followed.result();
}

// The free-space wait of an extraction: none when enough is free again.
std::optional<Result<void>> wait_out(const NeedSpace& need, const WorkerLinks& links) {
  auto waited = session::wait_for_space(
      need.folder, need.bytes, std::nullopt, stop_check(links),
      // A need the engine did not know (a full disk with room free, as a quota
      // or an injected fault gives) has no figure to show: the wait's own
      // allowance is no amount the user must free.
      [&](uint64_t missing) { report_waiting(links.post, need.bytes ? std::optional(missing) : std::nullopt); },
      links.wait);
  // The result has three states: none means try again, an error is to be reported, and an engaged
  // empty result means that the job has ended and its event is already posted.
  if (!waited) return Result<void>(fail(std::move(waited.error())));
  if (*waited == session::WaitOutcome::Enough) return std::nullopt;
  links.post(event::Paused{});
  return Result<void>{};
}

// Each pass is one complete attempt with its own prompt, event list and opening of the archive.
// Only the job's password and the retry flag carry over to the next.
void run_extract(Job& job, const std::string& name, const WorkerLinks& links) {
  bool retry = false;
  for (;;) {
    std::optional<std::string> accepted;
    // An event that leaves the job idle waits until the attempt has let go of
    // the archive: an action the window takes on it at once would find it in use.
    std::vector<WorkerEvent> ending;
    const EventSink forward = [&](WorkerEvent e) {
      if (std::holds_alternative<event::NotEnoughSpace>(e) || std::holds_alternative<event::Paused>(e) ||
          std::holds_alternative<event::Completed>(e))
        ending.push_back(std::move(e));
      else store_error(accepted, links.post, std::move(e));
    };
    // The prompt works on a copy, so an answer that turns out wrong does not get into the job;
    // job.password changes only through accepted.
    std::optional<std::string> typed = job.password;
    PasswordPrompt pw(typed, links.ask_password, name);
    ExtractOutcome outcome = extract(job, retry, pw, links, forward);
    for (WorkerEvent& e : ending) links.post(std::move(e));
    // A password typed once serves every later attempt of the job.
    if (accepted) job.password = std::move(accepted);
    if (std::holds_alternative<AttemptDone>(outcome)) return;
    if (auto* f = std::get_if<AttemptFailed>(&outcome)) {
      event::Failed report = failure_report(job, f->error, f->nothing_saved);
      report.keep_reason = std::move(f->keep_reason);
      links.post(std::move(report));
      return;
    }
    auto waited = wait_out(std::get<NeedSpace>(outcome), links);
    if (waited) {
      if (!*waited) links.post(failure_report(job, waited->error()));
      return;
    }
    // From now on a plan that does not fit leads back to the wait instead of ending the job with
    // NotEnoughSpace.
    retry = true;
  }
}

Result<event::TestPassed> test_opened(session::Session s, const WorkerLinks& links, bool& paused) {
  auto* fresh = s.as_new();
  // A session that is not a new one belongs to an extraction already begun, so it is refused
  // before any counter is touched.
  if (!fresh) return fail(Error(std::string(NOT_TESTABLE)));
  engine::Session& a = fresh->archive;
  if (auto sfv = sfv::verify_volumes(*a.storage, stop_check(links)); !sfv) {
    // A stopped check also comes back as an error; paused tells run_job which of the two it was.
    // It has a meaning only when this function fails.
    paused = stop_requested(counters(links));
    return fail(std::move(sfv.error()));
  }
  if (auto v = verify_before_extract(a, links, links.post); !v) {
    paused = stop_requested(counters(links));
    return fail(std::move(v.error()).context("the archive is damaged"));
  }
  return event::TestPassed{session::entry_count(a)};
}

Result<event::TestPassed> run_test(Job& job, const std::string& name, const WorkerLinks& links, bool& paused) {
  links.post(event::CheckingSpace{});
  const session::Resolved resolved = TRY(session::resolve_archive_path(job.archive));
  std::optional<std::string> typed = job.password;
  PasswordPrompt pw(typed, links.ask_password, name);
  session::Session s;
  if (job.kind == Job::Kind::TestVolumes) {
    // Refused before opening, so no password is asked for. A plain test finds the same state only
    // after opening, in test_opened.
    if (session::extraction::stopped_run(resolved.paths).in_progress) return fail(Error(std::string(NOT_TESTABLE)));
    s = TRY(open_proving(
        [&](session::PasswordSource password) {
          return session::open_and_prove({.archive = resolved.archive,
                                .paths = resolved.paths,
                                .password = std::move(password),
                                .name_encoding = job.name_encoding,
                                .given_parts = session::GivenParts{job.volumes, true},
                                .archive_state = links.shared.reading});
        },
        pw, links, links.post));
  } else {
    s = TRY(open_with_password(resolved, session::DestinationChoice::default_folder(), job, false, pw, links,
                               links.post));
  }
  // A failed opening has already returned through TRY, so the job's password is replaced only once
  // the archive has opened.
  job.password = std::move(typed);
  return test_opened(std::move(s), links, paused);
}

Result<RestoreOutcome> run_restore(Job& job, const std::string& name, const WorkerLinks& links) {
  links.post(event::CheckingSpace{});
  // Only a run that skips damaged entries is refused here. A path that does not resolve is passed
  // on, and restore_archive reports it.
  if (auto resolved = session::resolve_archive_path(job.archive);
      resolved && session::extraction::stopped_run(resolved->paths).skips_damaged)
    return fail(Error(std::string(RESTORE_SKIPPING)));
  std::optional<std::string> typed = job.password;
  PasswordPrompt prompt(typed, links.ask_password, name);
  const session::restore::Restored r = TRY(session::restore::restore_archive(job.archive, std::nullopt, prompt.source()));
  // Reached only after a successful restore. A password the job already had is not announced
  // again.
  if (typed && typed != job.password) {
    links.post(event::RequestPath{*typed});
    job.password = std::move(typed);
  }
  RestoreOutcome o;
  o.folder = r.output;
  o.left_as_is = r.destination.differing;
  o.not_checked = r.destination.uncompared;
  o.entries_left = r.entries;
  o.replaced_left = r.put_back.remaining;
  o.discarded = r.discarded;
  o.nothing_extracted = r.untouched;
  return o;
}

}  // namespace

Result<session::Session> open_proving(const ProvenOpener& open, PasswordPrompt& password, const WorkerLinks& links,
                                      const EventSink& forward) {
  // Copied before the opening because the prompt may replace the slot's value while it runs; the
  // comparison below needs the value from before.
  const std::optional<std::string> given = password.slot();
  session::Session opened = TRY(open(password.source()));
  // The figures for reading the archive belong to the opening alone, so they are cleared before
  // the next phase shows its own. A failed opening returns earlier and leaves them.
  links.shared.reading->bytes_read.store(0, std::memory_order_relaxed);
  links.shared.reading->total.store(0, std::memory_order_relaxed);
  // Passed on only when the opening succeeded with a password other than the given one, so a
  // password that was known beforehand causes no event.
  if (password.slot() && password.slot() != given) forward(event::RequestPath{*password.slot()});
  return opened;
}

Result<session::Session> open_with_password(const session::Resolved& resolved,
                                            const session::DestinationChoice& destination, const Job& job,
                                            bool for_extraction, PasswordPrompt& password, const WorkerLinks& links,
                                            const EventSink& forward) {
  return open_proving(
      [&](session::PasswordSource pw) {
        return session::open_and_prove({.archive = resolved.archive,
                              .paths = resolved.paths,
                              .destination = destination,
                              .selection = job.selection,
                              .for_extraction = for_extraction,
                              .password = std::move(pw),
                              .name_encoding = job.name_encoding,
                              .archive_state = links.shared.reading});
      },
      password, links, forward);
}

Result<void> verify_before_extract(engine::Session& archive, const WorkerLinks& links, const EventSink& forward) {
  JobCounters& c = counters(links);
  // The counters are set before the event, so a window that reacts to it reads this pass's total
  // and not an earlier one. An extraction that follows sets them anew in RunFollowed::starting.
  c.bytes_total.store(total_size(archive), std::memory_order_relaxed);
  c.bytes_done.store(0, std::memory_order_relaxed);
  forward(event::VerifyingFirst{});
  auto sink = bytes_sink(links.shared.counters);
  // The scan writes to the sink and watches the stop flag while it runs; both outlive it, as the
  // sink is local and the counters are shared.
  return engine_checks::scan_parallel(archive, *sink, &c.stop);
}

ExtractOutcome extract(const Job& job, bool retry, PasswordPrompt& password, const WorkerLinks& links,
                       const EventSink& forward) {
  auto outcome = extract_attempt(job, retry, password, links, forward);
  // Errors that left the attempt early become an outcome too, so run_extract has only the kinds of
  // ExtractOutcome to tell apart.
  if (!outcome) return AttemptFailed{std::move(outcome.error())};
  return std::move(*outcome);
}

std::optional<fs::path> part_in_doubt(const fs::path& archive, const std::vector<fs::path>& picked, const Error& error,
                                      FailedAt at) {
  // During a run only clear signs of damage throw doubt on a part. At other times it is the
  // reverse: any error does, except those with a cause of their own, such as a password, a refused
  // name, a system error, a missing volume or a full disk.
  const bool doubted = at == FailedAt::run
                           ? find<DamagedData>(error) || session::is_damage(error) || archive::is_unexpected_eof(error)
                           : !session::is_password_failure(error, session::PasswordErrors::anywhere) &&
                                 !find<NameRefused>(error) && !os_errno(error) &&
                                 !find<storage::MissingVolume>(error) && !find<storage::MovedVolume>(error) &&
                                 !find<storage::PartNotFound>(error) && !find<NoRoom>(error);
  if (!doubted) return std::nullopt;
  const fs::path home = session::first_volume_path_of(archive).parent_path().lexically_normal();
  // Searches from the last picked part backwards for one outside the first volume's folder: with
  // the archive in /a and parts in /a, /b and /c, the one in /c is returned. Parts that all lie
  // beside the archive give none. Folders are compared as text, so links are not resolved.
  for (auto p = picked.rbegin(); p != picked.rend(); ++p)
    if (p->parent_path().lexically_normal() != home) return *p;
  return std::nullopt;
}

event::Failed failure_report(const Job& job, const Error& error, bool nothing_saved) {
  event::Failed f;
  // Going past damaged entries is offered only where the run's journal can take it.
  bool can_skip_damaged = false;
  // Only an extraction has a journal to consult; for other jobs the two flags about saved progress
  // are not raised here.
  if (job.is_extract())
    if (auto resolved = session::resolve_archive_path(job.archive)) {
      const session::extraction::StoppedRun stopped = session::extraction::stopped_run(resolved->paths);
      f.progress_saved = stopped.in_progress;
      can_skip_damaged = stopped.skip_damaged_possible;
      // A failure before the run (its journal refused as it reopened) tells nothing of what was committed: the
      // journal does.
      if (!nothing_saved) nothing_saved = stopped.nothing_committed;
    }
  // Without a run in progress there is nothing to resume, so the flag is cleared even if the
  // caller passed true.
  f.nothing_saved = f.progress_saved && nothing_saved;
  if (session::is_password_failure(error, session::PasswordErrors::anywhere)) {
    // The user dismissed the password question: a cancel, not an error to show.
    f.cancelled = true;
  } else {
    f.message = texts::as_sentence(display(error));
  }
  // Offered only if the journal allows it, there is progress to go on from, the job does not skip
  // already and the error really is damaged data.
  f.damaged_stop = can_skip_damaged && f.progress_saved && !job.skip_damaged && find<DamagedData>(error) != nullptr;
  if (!f.cancelled) f.picked_part = part_in_doubt(job.archive, job.volumes, error, FailedAt::run);
  if (const auto* other = find<session::UnrecordedRun>(error)) {
    f.unrecorded_run = true;
    f.destination = other->output;
  }
  return f;
}

void run_job(Job& job, const std::string& archive_name, const WorkerLinks& links) {
  if (job.is_extract()) return run_extract(job, archive_name, links);
  if (job.kind == Job::Kind::Restore) {
    auto restored = run_restore(job, archive_name, links);
    if (restored) links.post(event::Restored{std::move(*restored)});
    else links.post(failure_report(job, restored.error()));
    return;
  }
  // Set by run_test when it fails because of a stop. It is looked at before the failure report, so
  // a stopped test ends as paused and not as a damaged archive.
  bool paused = false;
  auto tested = run_test(job, archive_name, links, paused);
  if (tested) links.post(*tested);
  else if (paused) links.post(event::Paused{});
  else links.post(failure_report(job, tested.error()));
}

// Takes its arguments by value, so they last as long as the run, and a password stored in the job
// does not reach the caller's copy.
void job_worker(Job job, std::string archive_name, WorkerLinks links) { run_job(job, archive_name, links); }

}  // namespace work

}  // namespace kestrune::gui::inline model
