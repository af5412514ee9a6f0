/*
 * Takes an opened archive to its end along the road its session's form calls for: a fresh start, a
 * resume, or the clean-up of an extraction whose entries are already out. The fresh and resumed
 * roads go through their checks and questions and hand back a Ready, whose parts `run` moves into
 * the engine. An empty optional means a decline, while errors travel up through TRY, so callers
 * can tell the two apart. The clean-up roads need no run and report through the same Progress.
 * Separately, `stopped_run` condenses a journal into answers, and its `left` combines them with
 * `unit_spans`.
 */
#include "core/session/extraction.hpp"

#include <set>
#include <utility>

#include "core/base/arith.hpp"
#include "core/engine/finish.hpp"
#include "core/engine/open.hpp"
#include "core/engine/resume.hpp"
#include "core/engine/run.hpp"
#include "core/fs/files.hpp"
#include "core/session/extraction_internal.hpp"
#include "core/session/nested.hpp"
#include "core/session/session_internal.hpp"
#include "core/session/skip_damaged.hpp"

namespace kestrune::inline session::extraction {

namespace {

// The files the journal's policy holds in the way.
std::vector<fs::path> held_names(const journal::Journal& j) {
  // Joins the same two lists, keep and both, that `start` takes from a fresh policy, so
  // Ready::kept has one meaning on either road. Without a policy the result is empty.
  std::vector<fs::path> names;
  if (j.replace) {
    names.insert(names.end(), j.replace->keep.begin(), j.replace->keep.end());
    names.insert(names.end(), j.replace->both.begin(), j.replace->both.end());
  }
  return names;
}

std::vector<std::string> file_entries(const engine::Session& a) {
  // The paths are copied into strings, so the list stays usable after the session has been moved
  // away.
  std::vector<std::string> files;
  for (const archive::EntryView e : a.units.entries())
    if (e.kind == archive::EntryKind::File) files.emplace_back(e.path);
  return files;
}

// The absolute paths of the files a completed run wrote: not those the
// policy kept in the way (nor, when asked, those set aside as damaged), and
// the archive's copies under the names they were given.
std::vector<fs::path> written_files(const std::vector<std::string>& files, const fs::path& destination,
                                    const std::vector<fs::path>& kept, const engine::Completed& done,
                                    WrittenList list) {
  // Both sides of the comparison go through normal_path, so a name the policy holds and an entry's
  // name match even when they are spelled differently.
  std::set<std::string> left;
  for (const fs::path& k : kept) left.insert(engine::normal_path(k.native()));
  if (list == WrittenList::without_damaged)
    for (const journal::DamagedEntry& d : done.damaged) left.insert(engine::normal_path(d.path.native()));
  std::vector<fs::path> written;
  for (const std::string& name : files) {
    if (left.count(engine::normal_path(name))) continue;
    if (auto p = make_absolute(destination / fs::path(name))) written.push_back(std::move(*p));
  }
  // Renamed copies are added without consulting `left`. If a.txt is in the policy's both list and
  // its copy was named b.txt, the loop above drops a.txt and this one adds b.txt.
  for (const auto& renamed : done.renames)
    if (auto p = make_absolute(destination / fs::path(renamed.second))) written.push_back(std::move(*p));
  return written;
}

}  // namespace

uint64_t files_to_write(const Ready& ready) {
  std::set<std::string> left;
  for (const fs::path& k : ready.kept) left.insert(engine::normal_path(k.native()));
  // Counts entries, not distinct paths: two file entries with the same path add two.
  uint64_t n = 0;
  for (const std::string& name : file_entries(ready.archive))
    if (!left.count(engine::normal_path(name))) ++n;
  return n;
}

Result<std::optional<InTheWay>> files_in_the_way(const engine::Session& archive, const fs::path& destination, bool cut,
                                                 Answers& answers) {
  InTheWay way;
  way.existing = TRY(find_existing_files(archive, destination));
  ReplaceAnswer answer = TRY(answers.replace(way.existing, destination, cut));
  // Only Declined gives the empty optional. NothingInTheWay falls through and returns an InTheWay
  // whose policy is unset, which callers must not take for a decline.
  if (std::holds_alternative<Declined>(answer)) return std::optional<InTheWay>();
  if (auto* policy = std::get_if<ReplacePolicy>(&answer)) way.policy = std::move(*policy);
  return std::optional<InTheWay>(std::move(way));
}

Result<std::optional<Ready>> start(engine::Session archive, const journal::Paths& paths, fs::path destination,
                                   InTheWay in_the_way, const StartChoices& choices, Answers& answers) {
  if (!TRY(answers.confirm_start(archive, destination, in_the_way))) return std::optional<Ready>();
  std::vector<fs::path> kept;
  if (in_the_way.policy) {
    // Copied here because the policy itself is moved into the request below.
    kept = in_the_way.policy->keep;
    kept.insert(kept.end(), in_the_way.policy->both.begin(), in_the_way.policy->both.end());
  }
  StartRequest request;
  request.keep_archive = choices.keep_archive;
  request.replace = std::move(in_the_way.policy);
  // Must come before the archive and destination are moved into start_extraction. No run has
  // happened yet, so an empty Completed is passed and the names of renamed copies are not among
  // the candidates.
  if (choices.nested)
    request.nested_files = nested_files(written_files(file_entries(archive), destination, kept, {}, WrittenList::all));
  // From here on only `started` holds the session and destination; the parameters have been moved
  // from.
  Started started = TRY(start_extraction(std::move(archive), paths, std::move(destination), request));
  if (choices.skip_damaged)
    if (auto r = enable_skip_damaged(started.archive, started.journal, started.paths); !r) {
      TRY(journal::discard(started.paths));
      return fail(std::move(r.error()));
    }
  return std::optional<Ready>(Ready{std::move(started.archive), std::move(started.journal), started.paths,
                                    std::move(started.destination), std::move(kept)});
}

Result<void> settle_before_plan(engine::Session& archive, const journal::Journal& journal) {
  // Comes before free space is measured, so that room the cut gives back counts towards the
  // threshold.
  TRY(engine::complete_pending_cut(archive));
  // What the stopped run left uncommitted goes before the plan only where the
  // disk is too tight for the hole-punching probe's file beside it; elsewhere
  // the resume's destination check removes it, after every refusal (an
  // unwritable output among them), so a refused resume changes nothing.
  constexpr uint64_t ROOM_FOR_PROBE = uint64_t{2} << 20;
  // Room of exactly 2 << 20 = 2097152 bytes is enough to return early. When the free space cannot
  // be determined, the code takes the tight-disk path and removes the uncommitted output.
  auto room = platform::free_space(journal.output);
  if (room && *room >= ROOM_FOR_PROBE) return {};
  return remove_uncommitted(archive, journal);
}

Result<Ready> resume(engine::Session archive, journal::Journal journal, const journal::Paths& paths, bool skip_damaged,
                     Answers& answers) {
  if (skip_damaged) {
    // The question is asked only when the journal does not hold the choice yet, but
    // enable_skip_damaged is called either way.
    if (!journal.skip_damaged) TRY(answers.confirm_skip_damaged(archive, journal));
    TRY(enable_skip_damaged(archive, journal, paths));
  }
  TRY(check_destination(archive, journal, paths));
  // Read after the destination check, which may hold more files for the policy.
  std::vector<fs::path> kept = held_names(journal);
  // Copied, like `kept` above, before the journal is moved into the Ready.
  fs::path destination = journal.output;
  return Ready{std::move(archive), std::move(journal), paths, std::move(destination), std::move(kept)};
}

void run(Ready ready, uint64_t reserve, Progress& progress, WrittenList written, bool keep_record) {
  progress.starting(ready);
  // Everything needed after the engine call is copied or read out before `ready` is emptied into
  // the ExtractionRun: the paths for forgetting the record, the archive's length, the entry names,
  // the destination and the kept files.
  const journal::Paths paths = ready.paths;
  RunEnd end;
  if (!ready.journal.keep) end.archive_length = ready.archive.archive_length();
  std::vector<std::string> files;
  if (written != WrittenList::none) files = file_entries(ready.archive);
  const fs::path destination = ready.destination;
  const std::vector<fs::path> kept = ready.kept;
  engine::ExtractionRun r;
  r.session = std::move(ready.archive);
  r.journal = std::move(ready.journal);
  r.paths = std::move(ready.paths);
  r.stop = progress.stop();
  r.committing = progress.committing();
  r.bytes_sink = progress.bytes_sink();
  r.archive_sink = progress.archive_sink();
  r.reserve = reserve;
  // Read from r.journal, since ready.journal has already been moved from.
  const bool kept_archive = r.journal.keep;
  // Plans the space again as a resume would (the `true` matches the call in `resumed_road`) and
  // returns how many bytes are short. A plan that fails counts as 0. The captures are copies, so
  // the callback does not depend on this function's locals.
  r.resume_shortfall = [destination, reserve, kept_archive](engine::Session& rerun) -> uint64_t {
    auto plan = plan_space(rerun, destination, true, reserve, kept_archive);
    return plan ? shortfall(*plan) : 0;
  };
  const engine::RunOutcome outcome = engine::run(std::move(r));
  // Other outcomes leave the list empty. With WrittenList::none `files` is empty, yet a completed
  // run still lists its renamed copies.
  if (const auto* done = std::get_if<engine::Completed>(&outcome))
    end.written = written_files(files, destination, kept, *done, written);
  progress.ended(outcome, end);
  // A run that ended in another way keeps its record, whatever keep_record says.
  if (std::holds_alternative<engine::Completed>(outcome) && !keep_record) journal::forget_finished(paths);
}

Result<void> finish(journal::Journal journal, const journal::Paths& paths,
                    const std::function<void(const Finished&)>& tell, bool keep_record) {
  Finished f;
  // These fields are read before engine::finish takes the journal. If that call fails, the error
  // returns before anything is told and the record is not forgotten.
  f.destination = journal.output;
  f.kept = journal.keep;
  f.selection = journal.only.has_value();
  f.done = TRY(engine::finish(std::move(journal), paths));
  f.damaged = !f.done.damaged.empty();
  tell(f);
  if (!keep_record) journal::forget_finished(paths);
  return {};
}

Result<void> finish_record(Session::Finished record, const std::function<void(const Finished&)>& tell,
                           bool keep_record) {
  const journal::Paths paths = journal::paths_for_archive(record.archive);
  // The removal has to succeed before the end is told; on an error the record stays, so the
  // clean-up can be tried again.
  TRY(journal::remove_finished(paths));
  Finished f;
  f.destination = std::move(record.output);
  f.kept = record.kept;
  f.selection = record.selection;
  f.done.damaged = std::move(record.damaged_entries);
  f.done.report_path = std::move(record.report);
  // Taken from the record's own flag, not from whether the list is empty as in `finish`, because a
  // record may say damaged without listing the entries.
  f.damaged = record.damaged;
  tell(f);
  if (!keep_record) journal::forget_finished(paths);
  return {};
}

StoppedRun stopped_run(const journal::Paths& paths) {
  StoppedRun run;
  run.in_progress = journal::exists(paths);
  if (!run.in_progress) return run;
  auto checked = journal::check_version(paths);
  if (!checked) {
    // in_progress stays true here, so a caller sees a journal that exists but cannot be read, and
    // `left` answers none.
    run.unreadable = std::move(checked.error());
    return run;
  }
  const journal::Journal& j = checked->journal;
  run.keeping_refused = keep_refusal(j);
  run.entry_partly_extracted = j.resume.has_value();
  run.skips_damaged = j.skip_damaged;
  run.skip_damaged_possible = skip_damaged_possible(j);
  run.nothing_committed = !engine::holds_committed_work(j);
  run.committed_len_ = j.committed_len;
  run.resume_written_ = j.resume ? j.resume->written : 0;
  // Must stay the last use of the journal: `j` refers into `checked`, and this move empties what
  // it refers to.
  if ((j.version == 12 || j.version == 13) && !j.done && !j.restoring) run.to_rebind = std::move(*checked);
  return run;
}

std::vector<UnitSpan> unit_spans(const engine::Session& archive) {
  std::vector<UnitSpan> spans;
  spans.reserve(archive.units.size());
  for (size_t i = 0; i < archive.units.size(); ++i) {
    uint64_t bytes = 0;
    // add_sat stops at the maximum instead of wrapping. A unit starting at 100 with entries of 30
    // and 20 bytes gives {100, 50}.
    for (size_t k = 0; k < archive.units.entry_count(i); ++k) bytes = add_sat(bytes, archive.units.entry(i, k).size);
    spans.push_back({archive.units.start(i), bytes});
  }
  return spans;
}

std::optional<uint64_t> StoppedRun::left(const std::vector<UnitSpan>& units) const {
  if (!in_progress || unreadable) return std::nullopt;
  // A unit is still to do when it starts below the committed length. With units at 0, 100 and 200
  // holding 10, 20 and 30 bytes, a committed length of 200 and 5 bytes written at the restart
  // point, the first two count: 30 - 5 = 25.
  uint64_t left = 0;
  for (const UnitSpan& u : units)
    if (u.start < committed_len_) left = add_sat(left, u.bytes);
  // The comparison keeps the unsigned subtraction from wrapping; a restart point at or beyond the
  // sum gives 0.
  return left > resume_written_ ? left - resume_written_ : 0;
}

namespace {

// Every refusal before the first change: paths the journal cannot hold, the
// keep reason, the files in the way, the space plan and the front end's
// checks, then the start.
Result<std::optional<Ready>> fresh_road(Session::New& fresh, const journal::Paths& paths, const Choices& choices,
                                        Answers& answers) {
  engine::Session& a = fresh.archive;
  // The answer may replace the session's destination, so every later step uses this value.
  const fs::path destination = TRY(answers.fresh(a, std::move(fresh.destination)));
  if (a.storage) TRY(refuse_unrecordable_extraction(*a.storage, paths, destination));
  const bool keep = choices.keep_archive;
  // A reason to keep the archive matters only when this run would cut it.
  if (!keep)
    if (auto reason = engine::keep_reason(a)) return fail(answers.cut_refused(*reason));
  auto way = TRY(files_in_the_way(a, destination, !keep, answers));
  if (!way) return std::optional<Ready>();
  // Going past damaged entries must still find room for what it saves.
  const bool replaces = way->policy && !way->existing.empty();
  if (choices.skip_damaged && choices.damaged_check == DamagedCheck::before_plan)
    TRY(check_damaged_saving(a, destination, replaces));
  const SpacePlan plan = TRY(plan_space(a, destination, false, choices.reserve, keep));
  if (!TRY(answers.planned(a, plan, destination, *way))) return std::optional<Ready>();
  // In this position the front end has seen the plan first, and a decline there ends the road
  // without this check being made.
  if (choices.skip_damaged && choices.damaged_check == DamagedCheck::after_plan)
    TRY(check_damaged_saving(a, destination, replaces));
  if (!TRY(answers.check_archive(a))) return std::optional<Ready>();
  return start(std::move(a), paths, destination, std::move(*way), {keep, choices.skip_damaged, choices.nested},
               answers);
}

// The journal's choices win; the checks of a fresh start that still mean
// something once the archive is cut come before anything changes.
Result<std::optional<Ready>> resumed_road(Session::Resumed& resumed, const journal::Paths& paths,
                                          const Choices& choices, Answers& answers) {
  engine::Session& a = resumed.archive;
  journal::Journal& j = resumed.journal;
  TRY(answers.resuming(a, j));
  if (choices.keep_archive)
    if (auto refused = keep_refusal(j)) return fail(std::move(*refused));
  // Either side is enough: a journal that keeps its archive is planned as kept even when this call
  // did not ask for it.
  const bool kept = choices.keep_archive || j.keep;
  TRY(answers.resume_checks(a, j));
  if (choices.skip_damaged && choices.damaged_check == DamagedCheck::before_plan && !j.skip_damaged)
    TRY(check_damaged_saving(a, j.output, j.replace.has_value()));
  // A cut the journal committed that a crash left undone, and what the
  // stopped run left uncommitted, now that nothing refuses the resume, and
  // before the space they free is planned.
  TRY(settle_before_plan(a, j));
  const SpacePlan plan = TRY(plan_space(a, j.output, true, choices.reserve, kept));
  // A decline here comes after settle_before_plan, so what that step completed or removed stays
  // done.
  if (!TRY(answers.resume_planned(a, plan, j))) return std::optional<Ready>();
  return std::optional<Ready>(TRY(resume(std::move(a), std::move(j), paths, choices.skip_damaged, answers)));
}

}  // namespace

Result<Reached> extract(Session session, const journal::Paths& paths, const Choices& choices, Answers& answers,
                        Progress& progress) {
  if (auto* all = std::get_if<Session::AllExtracted>(&session.form)) {
    TRY(answers.finishing());
    TRY(finish(
        std::move(all->journal), paths, [&](const Finished& f) { progress.finished(f); }, choices.keep_record));
    return Reached::told;
  }
  if (auto* record = std::get_if<Session::Finished>(&session.form)) {
    TRY(finish_record(
        std::move(*record), [&](const Finished& f) { progress.finished(f); }, choices.keep_record));
    return Reached::told;
  }
  // Only the new and resumed forms get this far. std::get throws on any other, so a further form
  // would need its own branch above.
  std::optional<Ready> ready;
  if (auto* fresh = std::get_if<Session::New>(&session.form)) ready = TRY(fresh_road(*fresh, paths, choices, answers));
  else ready = TRY(resumed_road(std::get<Session::Resumed>(session.form), paths, choices, answers));
  if (!ready) return Reached::declined;
  // Set after either road and before the run, so the override applies to fresh starts and resumes
  // alike.
  if (choices.writers) ready->archive.writers = *choices.writers;
  run(std::move(*ready), choices.reserve, progress, choices.written, choices.keep_record);
  // Returned however the run ended, since `run` gives no result; the outcome itself goes to
  // Progress::ended.
  return Reached::told;
}

}  // namespace kestrune::inline session::extraction
