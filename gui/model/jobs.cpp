#include "gui/model/jobs.hpp"

#include <algorithm>
#include <set>

#include "core/archive/detect.hpp"
#include "core/base/text.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/finish.hpp"
#include "core/engine/open.hpp"
#include "core/engine/plan.hpp"
#include "core/engine/probe.hpp"
#include "core/engine/resume.hpp"
#include "core/records/journal.hpp"
#include "core/records/sfv.hpp"
#include "core/session/extraction.hpp"
#include "core/session/restore.hpp"
#include "core/session/skip_damaged.hpp"
#include "gui/model/display.hpp"
#include "gui/model/engine_checks.hpp"

namespace kestrune::gui::inline model {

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

namespace {

bool is_password_error(const Error& e) { return find<WrongPassword>(e) || find<PasswordNeeded>(e); }

bool any_encrypted(const engine::Session& a) {
  for (size_t i = 0; i < a.units.size(); ++i)
    if (a.units.encrypted(i)) return true;
  return false;
}

// Asks for a password after `failure` while the answer is a password error;
// `previous_wrong` carries the flag of the earlier try. False when the user
// gave none.
bool ask_again(const Error& failure, bool& previous_wrong, PasswordState& pw, const std::string& name) {
  const bool wrong = find<WrongPassword>(failure) != nullptr;
  const bool incorrect = wrong || previous_wrong;
  if (!pw.ask) return false;
  std::optional<std::string> answer = pw.ask(name, incorrect);
  if (!answer) return false;
  previous_wrong = incorrect;
  pw.password = std::move(answer);
  return true;
}

}  // namespace

Result<session::Session> prove_password(const std::function<Result<session::Session>(std::optional<std::string>)>& open,
                                        PasswordState& pw, const std::string& name) {
  bool previous_wrong = false;
  for (;;) {
    Error failure;
    auto opened = open(pw.password);
    if (opened) {
      engine::Session* a = opened->archive();
      std::optional<Error> wrong = a && any_encrypted(*a) ? engine::probe_password(*a) : std::nullopt;
      if (!wrong) return opened;
      failure = std::move(*wrong);
    } else {
      failure = std::move(opened.error());
    }
    if (!is_password_error(failure) || !ask_again(failure, previous_wrong, pw, name)) return fail(std::move(failure));
  }
}

namespace {

using session::CANNOT_KEEP;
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

uint64_t entry_count(const engine::Session& a) {
  uint64_t n = 0;
  for (size_t i = 0; i < a.units.size(); ++i) n += a.units.entry_count(i);
  return n;
}

JobCounters& counters(const WorkerLinks& links) { return *links.shared.counters; }

std::function<bool()> stop_check(const WorkerLinks& links) {
  return [c = links.shared.counters] { return stop_requested(*c); };
}

// The files a completed run wrote (absolute), without those the policy left in
// the way and those set aside as damaged, and the archives among them.
struct WrittenFiles {
  std::vector<fs::path> files;
  std::vector<fs::path> archives;
};

WrittenFiles written_files(const std::vector<std::string>& searched, const fs::path& destination,
                           const std::vector<fs::path>& kept, const engine::Completed& done) {
  std::set<std::string> left;
  for (const fs::path& k : kept) left.insert(engine::normal_path(k.native()));
  for (const journal::DamagedEntry& d : done.damaged) left.insert(engine::normal_path(d.path.native()));
  WrittenFiles w;
  for (const std::string& name : searched) {
    if (left.count(engine::normal_path(name))) continue;
    if (auto p = session::make_absolute(destination / fs::path(name))) w.files.push_back(std::move(*p));
  }
  for (const auto& renamed : done.renames)
    if (auto p = session::make_absolute(destination / fs::path(renamed.second))) w.files.push_back(std::move(*p));
  const std::set<fs::path> all(w.files.begin(), w.files.end());
  for (const fs::path& p : w.files) {
    auto first = session::find_volume_set(p, all);
    if (first && std::find(w.archives.begin(), w.archives.end(), *first) == w.archives.end())
      w.archives.push_back(*first);
  }
  return w;
}

event::Completed completed_event(const fs::path& destination, const engine::Completed& done, bool kept, bool selection,
                                 uint64_t saved, const WrittenFiles& written) {
  event::Completed c;
  c.destination = destination;
  c.damaged = done.damaged;
  c.warning = done.warning;
  c.damaged_list_file = done.report_path;
  c.run_files = std::make_shared<std::set<fs::path>>(written.files.begin(), written.files.end());
  c.nested_archives = written.archives;
  c.saved_bytes = saved;
  c.keep_archive = kept;
  c.selection_only = selection;
  return c;
}

// The archive's bytes a cut run frees: its volumes' whole length.
uint64_t archive_size(const engine::Session& a) {
  if (!a.storage || !a.storage->volumes || a.storage->volumes->empty()) return 0;
  const storage::VolumeRow& last = a.storage->volumes->back();
  return last.start + last.length;
}

using Ready = session::extraction::Ready;

// The run on the job's counters and stop flag, and how it ended, told to the window.
class RunFollowed final : public session::extraction::Progress {
 public:
  RunFollowed(const Job& job, const WorkerLinks& links, const EventSink& forward)
      : job_(job), links_(links), forward_(forward) {}

  void starting(const Ready& ready) override {
    JobCounters& c = counters(links_);
    if (!job_.written_files)
      for (const archive::EntryView e : ready.archive.units.entries())
        if (e.kind == archive::EntryKind::File) searched_.emplace_back(e.path);
    const uint64_t total = ready.journal.total_size;
    const uint64_t remaining = engine::remaining_bytes(ready.archive);
    kept_ = ready.journal.keep;
    selection_ = ready.journal.only.has_value();
    saved_ = kept_ ? 0 : archive_size(ready.archive);
    c.bytes_total.store(total, std::memory_order_relaxed);
    c.bytes_done.store(remaining > total ? 0 : total - remaining, std::memory_order_relaxed);
    if (!kept_) c.archive_length.store(ready.journal.committed_len, std::memory_order_relaxed);
    forward_(event::Started{ready.destination, kept_});
    destination_ = ready.destination;
    kept_names_ = ready.kept;
  }
  std::shared_ptr<const std::atomic<bool>> stop() override {
    return std::shared_ptr<const std::atomic<bool>>(links_.shared.counters, &links_.shared.counters->stop);
  }
  std::unique_ptr<engine::ProgressSink> bytes_sink() override { return work::bytes_sink(links_.shared.counters); }
  std::unique_ptr<engine::ProgressSink> archive_sink() override { return archive_length_sink(links_.shared.counters); }
  void ended(const engine::RunOutcome& outcome) override {
    if (const auto* paused = std::get_if<engine::Paused>(&outcome)) {
      forward_(event::Paused{*paused});
      result_ = AttemptDone{};
      return;
    }
    if (const auto* f = std::get_if<engine::Failed>(&outcome)) {
      if (const NoRoom* room = find<NoRoom>(f->error)) result_ = NeedSpace{room->more, destination_};
      else result_ = AttemptFailed{f->error, f->nothing_saved};
      return;
    }
    const auto& done = std::get<engine::Completed>(outcome);
    counters(links_).archive_length.store(0, std::memory_order_relaxed);
    event::Completed c = completed_event(destination_, done, kept_, selection_, saved_,
                                         written_files(searched_, destination_, kept_names_, done));
    // The files left in the way are those skipped and those kept beside a renamed copy.
    c.kept_both = done.renames.size();
    c.skipped = kept_names_.size() > c.kept_both ? kept_names_.size() - c.kept_both : 0;
    forward_(std::move(c));
    result_ = AttemptDone{};
  }
  ExtractOutcome result() { return std::move(result_); }

 private:
  const Job& job_;
  const WorkerLinks& links_;
  const EventSink& forward_;
  std::vector<std::string> searched_;
  bool kept_ = false;
  bool selection_ = false;
  uint64_t saved_ = 0;
  fs::path destination_;
  std::vector<fs::path> kept_names_;
  ExtractOutcome result_ = AttemptDone{};
};

ExtractOutcome run_ready(Ready ready, const Job& job, const WorkerLinks& links, const EventSink& forward) {
  RunFollowed followed(job, links, forward);
  session::extraction::run(std::move(ready), job.reserve, followed);
  return followed.result();
}

// The window's answers: the setting for files in the way or its question.
// Nothing is asked before a start or a resume: the window asked at the job.
class WindowAnswers final : public session::extraction::Questions {
 public:
  WindowAnswers(const Job& job, const WorkerLinks& links, const EventSink& forward)
      : job_(job), links_(links), forward_(forward) {}

  Result<session::extraction::ReplaceAnswer> replace(const std::vector<fs::path>& existing, const fs::path& destination,
                                                     bool cut) override {
    if (existing.empty()) return session::extraction::NothingInTheWay{};
    switch (job_.existing) {
      case ExistingFiles::replace:
        return session::ReplacePolicy{};
      case ExistingFiles::skip:
        return session::ReplacePolicy{existing, {}};
      case ExistingFiles::keep_both:
        return session::ReplacePolicy{{}, existing};
      case ExistingFiles::ask: {
        std::optional<ReplaceDecision> decision =
            links_.ask_replace ? links_.ask_replace(existing, destination, cut) : std::nullopt;
        if (!decision) {
          forward_(event::Failed{"", false, true, false, false});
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
    const std::vector<fs::path> now = TRY(session::find_existing_files(a, destination));
    for (const fs::path& p : now)
      if (std::none_of(way.existing.begin(), way.existing.end(), [&](const fs::path& e) { return e == p; })) {
        forward_(event::Failed{"", false, false, true, false});
        return false;
      }
    return true;
  }

  Result<void> confirm_skip_damaged(const engine::Session&, const journal::Journal&) override { return {}; }

 private:
  const Job& job_;
  const WorkerLinks& links_;
  const EventSink& forward_;
};

// The written-files check of an archive found inside an earlier output: it
// must still be one of the files the window's runs wrote.
Result<void> check_still_written(const Job& job) {
  const auto refuse = [&] {
    return fail(
        "'{}' is no longer an archive that can be extracted inside, so it may have been replaced. Extract it from "
        "its folder instead. Nothing was modified",
        text::to_text(job.archive));
  };
  auto resolved = session::resolve_archive_path(job.archive);
  if (!resolved) return refuse();
  if (journal::exists(resolved->paths)) {
    if (!archive::classify_input(resolved->archive)) return refuse();
    return {};
  }
  if (engine_checks::record_strings(resolved->paths) ||
      !session::volume_set_was_written(resolved->archive, *job.written_files))
    return refuse();
  return {};
}

Result<session::Session> open_for_extraction(const session::Resolved& resolved, const Job& job, bool has_journal,
                                             PasswordState& pw, const std::string& name, const WorkerLinks& links,
                                             const EventSink& forward) {
  session::DestinationChoice destination = session::DestinationChoice::default_folder();
  if (!job.extract_here && job.kind != Job::Kind::ExtractNoFolder && job.destination)
    destination = session::DestinationChoice::no_link(*job.destination);
  if (job.volumes.empty() || has_journal)
    return open_with_password(resolved, destination, job, true, pw, name, links, forward);
  const auto mode = job.keeps_archive() ? engine_checks::RunMode::Keep : engine_checks::RunMode::Cut;
  return open_proving(
      [&](std::optional<std::string> password) {
        engine_checks::OpenOptions o;
        o.destination = destination;
        o.selection = job.selection;
        o.password = std::move(password);
        o.name_encoding = job.name_encoding;
        o.archive_state = links.shared.reading;
        return engine_checks::check_selection(resolved.paths, job.volumes, mode, std::move(o));
      },
      pw, name, links, forward);
}

ExtractOutcome not_fitting(const session::SpacePlan& plan, bool retry, const fs::path& destination,
                           const EventSink& forward) {
  if (retry) {
    const uint64_t need = add_sat(plan.required, plan.reserve);
    return NeedSpace{need > plan.available ? need - plan.available : 0, destination};
  }
  forward(event::NotEnoughSpace{plan});
  return AttemptDone{};
}

// A new extraction: every check before its first change, then the start.
Result<std::variant<Ready, ExtractOutcome>> fresh_road(session::Session::New& fresh, const journal::Paths& paths,
                                                       const Job& job, bool retry, const WorkerLinks& links,
                                                       const EventSink& forward) {
  engine::Session& a = fresh.archive;
  fs::path destination = fresh.destination;
  // Extract here: entries under one top folder go straight beside the archive.
  if (job.extract_here && destination.has_parent_path() && engine_checks::entry_components(a))
    destination = TRY(engine_checks::precheck_names(a, paths, destination.parent_path()));
  const bool keep = job.keeps_archive();
  if (!keep)
    if (auto reason = engine::keep_reason(a))
      return ExtractOutcome{AttemptFailed{
          .error = Error(text::format(
              "{}. Turn off \"Remove the archive during extraction\" to extract it and keep the archive", *reason)),
          .keep_reason = *reason}};

  WindowAnswers answers(job, links, forward);
  auto way = TRY(session::extraction::files_in_the_way(a, destination, !keep, answers));
  if (!way) return ExtractOutcome{AttemptDone{}};

  const session::SpacePlan plan = TRY(session::plan_space(a, destination, false, job.reserve, keep));
  if (!plan.fits) return not_fitting(plan, retry, destination, forward);
  forward(event::Plan{plan});
  if (job.skip_damaged) TRY(session::check_damaged_saving(a, destination, way->policy && !way->existing.empty()));

  // Nothing of a fresh extraction is saved before its run.
  const event::Paused nothing_saved{{.saved = false, .redo = true}};
  if (auto sfv = sfv::verify_volumes(*a.storage, stop_check(links)); !sfv) {
    if (stop_requested(counters(links))) {
      forward(nothing_saved);
      return ExtractOutcome{AttemptDone{}};
    }
    return fail(std::move(sfv.error()));
  }
  if (job.verify_first) {
    if (auto v = verify_before_extract(a, links, forward); !v)
      return fail(std::move(v.error()).context("the archive is damaged; no files were extracted"));
    if (stop_requested(counters(links))) {
      forward(nothing_saved);
      return ExtractOutcome{AttemptDone{}};
    }
  }
  auto ready = TRY(
      session::extraction::start(std::move(a), paths, destination, std::move(*way), {keep, job.skip_damaged}, answers));
  if (!ready) return ExtractOutcome{AttemptDone{}};
  return std::move(*ready);
}

Result<std::variant<Ready, ExtractOutcome>> resumed_road(session::Session::Resumed& resumed,
                                                         const journal::Paths& paths, const Job& job, bool retry,
                                                         const WorkerLinks& links, const EventSink& forward) {
  engine::Session& a = resumed.archive;
  journal::Journal& j = resumed.journal;
  if (job.keeps_archive() && !j.keep) return fail(Error(std::string(CANNOT_KEEP)));
  const bool kept = job.keeps_archive() || j.keep;
  // As the command line: what the resume changes anyway, before the space it frees is planned.
  TRY(session::extraction::settle_before_plan(a, j));
  const session::SpacePlan plan = TRY(session::plan_space(a, j.output, true, job.reserve, kept));
  if (!plan.fits) return not_fitting(plan, retry, j.output, forward);
  forward(event::Plan{plan});
  WindowAnswers answers(job, links, forward);
  return TRY(session::extraction::resume(std::move(a), std::move(j), paths, job.skip_damaged, answers));
}

Result<ExtractOutcome> extract_attempt(const Job& job, bool retry, PasswordState& pw, const std::string& name,
                                       const WorkerLinks& links, const EventSink& forward) {
  if (job.written_files) TRY(check_still_written(job));
  forward(event::CheckingSpace{});
  const session::Resolved resolved = TRY(session::resolve_archive_path(job.archive));
  const journal::Paths& paths = resolved.paths;
  const bool has_journal = journal::exists(paths);
  if (job.keeps_archive() && has_journal) {
    const journal::Checked checked = TRY(journal::check_version(paths));
    if (!checked.journal.keep) return fail(Error(std::string(CANNOT_KEEP)));
  }
  session::Session s = TRY(open_for_extraction(resolved, job, has_journal, pw, name, links, forward));

  if (auto* all = std::get_if<session::Session::AllExtracted>(&s.form)) {
    TRY(session::extraction::finish(std::move(all->journal), paths, [&](const session::extraction::Finished& f) {
      forward(completed_event(f.destination, f.done, f.kept, f.selection, 0, {}));
    }));
    return AttemptDone{};
  }
  if (auto* finished = std::get_if<session::Session::Finished>(&s.form)) {
    TRY(session::extraction::finish_record(
        paths, [&] { forward(completed_event(finished->output, engine::Completed{}, true, false, 0, {})); }));
    return AttemptDone{};
  }
  auto road = std::holds_alternative<session::Session::New>(s.form)
                  ? fresh_road(std::get<session::Session::New>(s.form), paths, job, retry, links, forward)
                  : resumed_road(std::get<session::Session::Resumed>(s.form), paths, job, retry, links, forward);
  if (!road) return fail(std::move(road.error()));
  if (auto* ended = std::get_if<ExtractOutcome>(&*road)) return std::move(*ended);
  return run_ready(std::move(std::get<Ready>(*road)), job, links, forward);
}

// The free-space wait of an extraction: none when enough is free again.
std::optional<Result<void>> wait_out(const NeedSpace& need, const WorkerLinks& links) {
  auto waited = session::wait_for_space(
      need.folder, need.bytes, std::nullopt, stop_check(links),
      [&](uint64_t missing) { report_waiting(links.post, missing); }, links.wait);
  if (!waited) return Result<void>(fail(std::move(waited.error())));
  if (*waited == session::WaitOutcome::Enough) return std::nullopt;
  links.post(event::Paused{});
  return Result<void>{};
}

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
    PasswordState pw{job.password, links.ask_password};
    ExtractOutcome outcome = extract(job, retry, pw, name, links, forward);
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
    retry = true;
  }
}

Result<event::TestPassed> test_opened(session::Session s, const WorkerLinks& links, bool& paused) {
  auto* fresh = std::get_if<session::Session::New>(&s.form);
  if (!fresh) return fail(Error(std::string(NOT_TESTABLE)));
  engine::Session& a = fresh->archive;
  if (auto sfv = sfv::verify_volumes(*a.storage, stop_check(links)); !sfv) {
    paused = stop_requested(counters(links));
    return fail(std::move(sfv.error()));
  }
  if (auto v = verify_before_extract(a, links, links.post); !v)
    return fail(std::move(v.error()).context("the archive is damaged"));
  return event::TestPassed{entry_count(a)};
}

Result<event::TestPassed> run_test(Job& job, const std::string& name, const WorkerLinks& links, bool& paused) {
  links.post(event::CheckingSpace{});
  const session::Resolved resolved = TRY(session::resolve_archive_path(job.archive));
  PasswordState pw{job.password, links.ask_password};
  session::Session s;
  if (job.kind == Job::Kind::TestVolumes) {
    if (journal::exists(resolved.paths)) return fail(Error(std::string(NOT_TESTABLE)));
    s = TRY(open_proving(
        [&](std::optional<std::string> password) {
          return session::open({.archive = resolved.archive,
                                .paths = resolved.paths,
                                .password = std::move(password),
                                .name_encoding = job.name_encoding,
                                .given_parts = session::GivenParts{job.volumes, true},
                                .archive_state = links.shared.reading});
        },
        pw, name, links, links.post));
  } else {
    s = TRY(open_with_password(resolved, session::DestinationChoice::default_folder(), job, false, pw, name, links,
                               links.post));
  }
  job.password = pw.password;
  return test_opened(std::move(s), links, paused);
}

Result<RestoreOutcome> run_restore(Job& job, const std::string& name, const WorkerLinks& links) {
  links.post(event::CheckingSpace{});
  if (auto resolved = session::resolve_archive_path(job.archive); resolved && journal::exists(resolved->paths))
    if (auto checked = journal::check_version(resolved->paths); checked && checked->journal.skip_damaged)
      return fail(Error(std::string(RESTORE_SKIPPING)));
  PasswordState pw{job.password, links.ask_password};
  bool previous_wrong = false;
  for (;;) {
    using session::restore::PasswordState;
    const auto state = pw.password ? PasswordState::given(*pw.password) : PasswordState::can_ask();
    auto restored = session::restore::restore_archive(job.archive, std::nullopt, state);
    if (restored) {
      if (pw.password && pw.password != job.password) {
        links.post(event::RequestPath{*pw.password});
        job.password = pw.password;
      }
      const session::restore::Restored& r = *restored;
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
    if (!is_password_error(restored.error()) || !ask_again(restored.error(), previous_wrong, pw, name))
      return fail(std::move(restored.error()));
  }
}

}  // namespace

Result<session::Session> open_proving(const std::function<Result<session::Session>(std::optional<std::string>)>& open,
                                      PasswordState& pw, const std::string& name, const WorkerLinks& links,
                                      const EventSink& forward) {
  const std::optional<std::string> given = pw.password;
  session::Session opened = TRY(prove_password(open, pw, name));
  links.shared.reading->bytes_read.store(0, std::memory_order_relaxed);
  links.shared.reading->total.store(0, std::memory_order_relaxed);
  if (pw.password && pw.password != given) forward(event::RequestPath{*pw.password});
  return opened;
}

Result<session::Session> open_with_password(const session::Resolved& resolved,
                                            const session::DestinationChoice& destination, const Job& job,
                                            bool for_extraction, PasswordState& password,
                                            const std::string& archive_name, const WorkerLinks& links,
                                            const EventSink& forward) {
  return open_proving(
      [&](std::optional<std::string> pw) {
        return session::open({.archive = resolved.archive,
                              .paths = resolved.paths,
                              .destination = destination,
                              .selection = job.selection,
                              .for_extraction = for_extraction,
                              .password = std::move(pw),
                              .name_encoding = job.name_encoding,
                              .archive_state = links.shared.reading});
      },
      password, archive_name, links, forward);
}

Result<void> verify_before_extract(engine::Session& archive, const WorkerLinks& links, const EventSink& forward) {
  JobCounters& c = counters(links);
  c.bytes_total.store(total_size(archive), std::memory_order_relaxed);
  c.bytes_done.store(0, std::memory_order_relaxed);
  forward(event::VerifyingFirst{});
  auto sink = bytes_sink(links.shared.counters);
  return engine_checks::scan_parallel(archive, *sink);
}

ExtractOutcome extract(const Job& job, bool retry, PasswordState& password, const std::string& archive_name,
                       const WorkerLinks& links, const EventSink& forward) {
  auto outcome = extract_attempt(job, retry, password, archive_name, links, forward);
  if (!outcome) return AttemptFailed{std::move(outcome.error())};
  return std::move(*outcome);
}

event::Failed failure_report(const Job& job, const Error& error, bool nothing_saved) {
  event::Failed f;
  if (job.is_extract())
    if (auto resolved = session::resolve_archive_path(job.archive)) f.progress_saved = journal::exists(resolved->paths);
  f.nothing_saved = f.progress_saved && nothing_saved;
  if (is_password_error(error)) {
    // The user dismissed the password question: a cancel, not an error to show.
    f.cancelled = true;
  } else {
    f.message = texts::as_sentence(display(error));
  }
  f.damaged_stop = job.is_extract() && f.progress_saved && !job.skip_damaged && find<DamagedData>(error) != nullptr;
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
  bool paused = false;
  auto tested = run_test(job, archive_name, links, paused);
  if (tested) links.post(*tested);
  else if (paused) links.post(event::Paused{});
  else links.post(failure_report(job, tested.error()));
}

void job_worker(Job job, std::string archive_name, WorkerLinks links) { run_job(job, archive_name, links); }

}  // namespace work

}  // namespace kestrune::gui::inline model
