#include "core/session/extraction.hpp"

#include <utility>

#include "core/engine/finish.hpp"
#include "core/engine/resume.hpp"
#include "core/engine/run.hpp"
#include "core/fs/files.hpp"
#include "core/session/skip_damaged.hpp"

namespace kestrune::inline session::extraction {

namespace {

// The files the journal's policy holds in the way.
std::vector<fs::path> held_names(const journal::Journal& j) {
  std::vector<fs::path> names;
  if (j.replace) {
    names.insert(names.end(), j.replace->keep.begin(), j.replace->keep.end());
    names.insert(names.end(), j.replace->both.begin(), j.replace->both.end());
  }
  return names;
}

}  // namespace

Result<std::optional<InTheWay>> files_in_the_way(const engine::Session& archive, const fs::path& destination, bool cut,
                                                 Questions& questions) {
  InTheWay way;
  way.existing = TRY(find_existing_files(archive, destination));
  ReplaceAnswer answer = TRY(questions.replace(way.existing, destination, cut));
  if (std::holds_alternative<Declined>(answer)) return std::optional<InTheWay>();
  if (auto* policy = std::get_if<ReplacePolicy>(&answer)) way.policy = std::move(*policy);
  return std::optional<InTheWay>(std::move(way));
}

Result<std::optional<Ready>> start(engine::Session archive, const journal::Paths& paths, fs::path destination,
                                   InTheWay in_the_way, const StartChoices& choices, Questions& questions) {
  if (!TRY(questions.confirm_start(archive, destination, in_the_way))) return std::optional<Ready>();
  StartRequest request;
  request.keep_archive = choices.keep_archive;
  request.replace = in_the_way.policy;
  Started started = TRY(start_extraction(std::move(archive), paths, std::move(destination), request));
  if (choices.skip_damaged)
    if (auto r = enable_skip_damaged(started.archive, started.journal, started.paths); !r) {
      TRY(journal::discard(started.paths));
      return fail(std::move(r.error()));
    }
  std::vector<fs::path> kept;
  if (in_the_way.policy) {
    kept = std::move(in_the_way.policy->keep);
    kept.insert(kept.end(), in_the_way.policy->both.begin(), in_the_way.policy->both.end());
  }
  return std::optional<Ready>(Ready{std::move(started.archive), std::move(started.journal), started.paths,
                                    std::move(started.destination), std::move(kept)});
}

Result<void> settle_before_plan(engine::Session& archive, const journal::Journal& journal) {
  TRY(engine::complete_pending_cut(archive));
  // What the stopped run left uncommitted goes before the plan only where the
  // disk is too tight for the hole-punching probe's file beside it; elsewhere
  // the resume's destination check removes it, after every refusal (an
  // unwritable output among them), so a refused resume changes nothing.
  constexpr uint64_t ROOM_FOR_PROBE = uint64_t{2} << 20;
  auto room = platform::free_space(journal.output);
  if (room && *room >= ROOM_FOR_PROBE) return {};
  return remove_uncommitted(archive, journal);
}

Result<Ready> resume(engine::Session archive, journal::Journal journal, const journal::Paths& paths, bool skip_damaged,
                     Questions& questions) {
  if (skip_damaged) {
    if (!journal.skip_damaged) TRY(questions.confirm_skip_damaged(archive, journal));
    TRY(enable_skip_damaged(archive, journal, paths));
  }
  TRY(check_destination(archive, journal, paths));
  // Read after the destination check, which may hold more files for the policy.
  std::vector<fs::path> kept = held_names(journal);
  fs::path destination = journal.output;
  return Ready{std::move(archive), std::move(journal), paths, std::move(destination), std::move(kept)};
}

void run(Ready ready, uint64_t reserve, Progress& progress) {
  progress.starting(ready);
  const journal::Paths paths = ready.paths;
  engine::ExtractionRun r;
  r.session = std::move(ready.archive);
  r.journal = std::move(ready.journal);
  r.paths = std::move(ready.paths);
  r.stop = progress.stop();
  r.committing = progress.committing();
  r.bytes_sink = progress.bytes_sink();
  r.archive_sink = progress.archive_sink();
  r.reserve = reserve;
  const engine::RunOutcome outcome = engine::run(std::move(r));
  progress.ended(outcome);
  if (std::holds_alternative<engine::Completed>(outcome)) journal::forget_finished(paths);
}

Result<void> finish(journal::Journal journal, const journal::Paths& paths,
                    const std::function<void(const Finished&)>& tell) {
  Finished f;
  f.destination = journal.output;
  f.kept = journal.keep;
  f.selection = journal.only.has_value();
  f.done = TRY(engine::finish(std::move(journal), paths));
  tell(f);
  journal::forget_finished(paths);
  return {};
}

Result<void> finish_record(const journal::Paths& paths, const std::function<void()>& tell) {
  TRY(journal::remove_finished(paths));
  tell();
  journal::forget_finished(paths);
  return {};
}

}  // namespace kestrune::inline session::extraction
