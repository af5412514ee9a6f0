/*
 * Ends a source-removing pack early in one of two ways: by closing the archive with what it holds,
 * or by putting its files back in the folder. Each function asks for confirmation unless --yes was
 * given, calls the engine, and words the outcome. Both share the message for a pack in which
 * nothing had been packed yet. Warnings reach standard error even under QUIET, which silences only
 * the success reports.
 */
#include "cli/pack_undo.hpp"

#include <atomic>

#include "cli/confirm.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "cli/stop.hpp"
#include "core/fs/files.hpp"
#include "core/pack/partial_archive.hpp"
#include "core/pack/put_back.hpp"
#include "core/session/queries.hpp"

namespace kestrune::cli {

namespace {

using platform::to_string;

std::string entries_text(uint64_t n) { return n == 1 ? "1 file or link" : std::to_string(n) + " files and links"; }
std::string files_text(uint64_t n) { return n == 1 ? "1 file" : std::to_string(n) + " files"; }

// The warning comes before the QUIET test so that it is shown in either case.
void discarded(const fs::path& folder, const std::optional<std::string>& warning) {
  if (warning) err() << "warning: " << *warning << "\n";
  if (QUIET) return;
  Writer& o = out();
  o << o.styled("Pack discarded.", Style::BoldGreen)
    << text::format(" Nothing had been packed, and {} was not changed.\n", to_string(folder));
}

}  // namespace

Result<ExitStatus> pack_finish_report(const Pack& p) {
  if (!p.yes) TRY(confirm_pack_finish(p.folder, Asker::process()));
  const pack::FinishOutcome done = TRY(pack::finish(p.folder, p.into, STOP_REQUESTED));
  // With nothing packed there is no archive to describe, so the report says that the pack was
  // discarded. This still counts as success.
  if (done.packed == 0) {
    discarded(done.folder, done.warning);
    return ExitStatus::Ok;
  }
  if (!QUIET) {
    Writer& o = out();
    o << o.styled("Finished", Style::BoldGreen)
      << text::format(" {} as it was: a normal ZIP of the {} packed so far ({}). Nothing more was removed.\n",
                      to_string(done.archive), entries_text(done.packed), platform::format_size(done.archive_size));
    o << text::format(
        "{} was not touched: what was not packed yet is still there, and so is any file of the last batch that had "
        "not been removed, which is then in both places.\n",
        to_string(done.folder));
  }
  return ExitStatus::Ok;
}

Result<ExitStatus> pack_restore_report(const Pack& p) {
  if (!p.yes) TRY(confirm_pack_restore(p.folder, Asker::process()));
  TRYC(install_ctrl_c_handler(std::string(PACK_RESTORE_STOP_MESSAGE)), "installing Ctrl+C handler");
  ProgressBar bar = QUIET ? ProgressBar::hidden() : spinner("Putting files back");
  // A maker instead of finished sinks: each call builds a fresh pair for the same bar. It captures
  // bar by reference, so bar must stay alive for as long as restore may call it.
  const pack::SinkMaker sinks = [&] { return pack::RestoreSinks{adding_sink(bar), archive_length_sink(bar)}; };
  auto outcome = pack::restore(p.folder, p.into, p.keep_free, stop_flag(), sinks);
  bar.finish_and_clear();
  if (!outcome) {
    // Two error types can report a lack of space, and both must be tested to give the NoSpace
    // status; any other error goes to the caller.
    if (holds<pack::NoSpace>(outcome.error()) || holds<NoRoom>(outcome.error())) {
      err() << err().styled("error:", Style::BoldRed) << " " << display(outcome.error()) << "\n";
      return ExitStatus::NoSpace;
    }
    return fail(std::move(outcome.error()));
  }
  // Only Done leaves the switch and reaches the reports below; a pause and an empty pack return
  // from inside it.
  switch (outcome->kind) {
    case pack::PackRestoreOutcome::Kind::Paused:
      err() << "Paused. Run the same command to go on putting the files back.\n";
      return ExitStatus::Interrupted;
    case pack::PackRestoreOutcome::Kind::NothingPacked:
      discarded(outcome->folder, outcome->warning);
      return ExitStatus::Ok;
    case pack::PackRestoreOutcome::Kind::Done:
      break;
  }
  // An empty pack has its warning printed by discarded, so this line serves a completed restore
  // and no warning appears twice.
  if (outcome->warning) err() << "warning: " << *outcome->warning << "\n";
  if (outcome->entries > 0 && !QUIET) {
    Writer& o = out();
    o << o.styled("Files put back:", Style::BoldGreen)
      << text::format(" the {} that were packed are in {} again, and the archive was removed.\n",
                      entries_text(outcome->entries), to_string(outcome->folder));
    // A file of the folder is not overwritten on a name clash. Each pair holds the folder's own
    // name first and the name given to the archive's copy second.
    if (!outcome->renames.empty()) {
      o << text::format(
          "{} had changed in the folder after being packed, or was put there since. The folder's own is under its "
          "name, untouched, and the archive's copy is next to it with a number added.\n",
          files_text(outcome->renames.size()));
      for (const auto& [kept, copy] : outcome->renames)
        o << text::format("  {} (the folder's), {} (the archive's)\n", kept, copy);
    }
  }
  // Checked last, so the files that did come back are reported first. Any damaged file changes the
  // status from Ok to CompletedWithDamage, and the list is printed even under QUIET because the
  // user has to deal with those files.
  if (!outcome->damaged.empty()) {
    err() << text::format(
        "warning: {} no longer {} back from the archive as when packed, and could not be put back whole. What "
        "could be read of {} is at its path with \".damaged\" added:\n",
        files_text(outcome->damaged.size()), outcome->damaged.size() == 1 ? "reads" : "read",
        outcome->damaged.size() == 1 ? "it" : "each");
    for (const std::string& name : outcome->damaged) err() << text::format("  {}.damaged\n", name);
    return ExitStatus::CompletedWithDamage;
  }
  return ExitStatus::Ok;
}

}  // namespace kestrune::cli
