/*
 * Packs a folder while its files are removed from it, so the checks all come before the run. The
 * folder is checked first, and the resulting CheckedPack feeds the plan, the warnings, the space
 * test and the confirmation, and is then handed over to pack::run. A journal in it marks a pack
 * being resumed, which changes the wording and skips the question. The run ends in an error, a
 * pause or a summary, and the summary decides the exit status from what did not go cleanly from
 * folder to archive.
 */
#include "cli/pack_remove.hpp"

#include <cstdint>
#include <limits>

#include "cli/output.hpp"
#include "cli/pack.hpp"
#include "cli/progress.hpp"
#include "cli/stop.hpp"
#include "core/base/arith.hpp"
#include "core/base/text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/pack/removal_check.hpp"
#include "core/pack/removal_run.hpp"
#include "core/session/queries.hpp"

namespace kestrune::cli {

namespace {

using platform::format_size;
using text::to_text;

constexpr std::string_view NOT_KEPT =
    "creation times, access times, the fraction of a second of each modification time, links' own times and "
    "permissions, and owners and groups";

void note(Writer& o, std::string_view text) { o << "  " << o.styled(text::format("note: {}", text), Style::Dim) << "\n"; }

void show_plan(const pack::CheckedPack& c) {
  Writer& o = out();
  o << o.styled(to_text(c.paths.source), Style::Bold)
    << text::format("  {} in {}, {}, {}\n", format_size(c.file_bytes), count_words(c.files, "file"),
                    count_words(c.folder_count, "folder"), count_words(c.links, "link"));
  // A journal means that an earlier run of this pack got under way, so the plan says how many
  // entries are already in the archive.
  if (c.journal)
    o << text::format("  resuming: {} already in the archive, the rest listed above\n",
                      c.packed_count == 1 ? std::string("1 entry") : text::format("{} entries", c.packed_count));
  o << plan_row("archive", to_text(c.paths.archive));
  o << plan_row("method", c.method.deflate ? text::format("deflate, level {}", c.method.level) : std::string("stored"));
  o << plan_row("available", format_size(c.available));
  o << plan_row("keeping the folder needs", text::format("{} at most", format_size(c.archive_at_most)));
  // The two figures are shown apart but count together: pack_remove_sources compares their sum
  // with the available space.
  o << plan_row("required", o.styled(format_size(c.first_room), Style::Bold) + " " +
                                o.styled(text::format("(+{} reserved)", format_size(c.keep_free)), Style::Dim));
  note(o, text::format("each file is removed from the folder once it is safely in the archive; space is required for "
                       "the largest file ({}), and for the index and the journal ({})",
                       format_size(c.largest_item), format_size(c.overhead)));
  for (const std::string& n : c.notes) note(o, n);
  note(o, text::format("not kept for any file: {}. The folder's own permissions and time come back with `pack "
                       "--restore`, not with a later extraction",
                       NOT_KEPT));
}

// Called without regard to QUIET, since what is listed here cannot be recovered after the pack.
void show_dropped(const std::vector<std::pair<std::string, uint64_t>>& dropped) {
  if (dropped.empty()) return;
  Writer& e = err();
  e << e.styled("warning:", Style::BoldRed)
    << " --drop-metadata packs these without what a ZIP does not hold, which is then gone for good:\n";
  for (const auto& [kind, n] : dropped)
    e << text::format("  {}: {}\n", n == 1 ? std::string("1 item") : text::format("{} items", n), kind);
}

// The folder's last name typed back, byte for byte, is the only yes.
Result<void> confirm_by_name(const pack::CheckedPack& c, const Asker& asker) {
  // Without a terminal there is nobody to ask, so piped input is never taken as the answer; --yes
  // is the way to confirm from a script.
  if (!asker.stdin_is_terminal)
    return fail(
        "pack --remove-sources removes the folder's files as they go into the archive; pass --yes to confirm, or "
        "--keep-source to keep them");
  // The typed line is compared with this same converted text that the prompt shows, so the user
  // can copy what is on screen.
  const std::string name = to_text(c.paths.source.filename());
  Writer& o = *asker.out;
  o << "\n"
    << o.styled("This is not a backup.", Style::Bold)
    << text::format(" Each file is permanently removed from {} as it is packed, not moved to the trash, and {} "
                    "becomes the only copy.\n",
                    to_text(c.paths.source), to_text(c.paths.archive))
    << "To go ahead, type the folder's name (" << o.styled(name, Style::Bold) << "): ";
  // If the question could not be written, an answer must not be awaited or accepted.
  if (o.failure()) return fail(*o.failure());
  // Only line endings are stripped. "photos\r\n" matches the folder photos, but "photos " with a
  // trailing space does not.
  std::string typed = TRY(asker.read_line());
  while (!typed.empty() && (typed.back() == '\n' || typed.back() == '\r')) typed.pop_back();
  // A path ending in a slash, or the root, has an empty filename. Without the first test, pressing
  // Enter alone would then confirm the removal.
  if (name.empty() || typed != name)
    return fail("that is not the folder's name, so the pack was cancelled. Nothing was modified");
  return {};
}

ExitStatus show_summary(const pack::RemovalSummary& s) {
  Writer& o = out();
  if (!QUIET)
    o << o.styled("Packed", Style::BoldGreen)
      << text::format(" {} into {} ({}). Free space went from {} to {}.\n",
                      packed_counts_text(s.files, s.folders, s.links), to_text(s.archive), format_size(s.final_len),
                      format_size(s.free_before), format_size(s.free_after));
  // Rebuilt as name and reason pairs because warn_file_list takes that shape, which not_packed
  // already has.
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& k : s.kept) kept.emplace_back(k.name, k.why);
  warn_file_list({"is in the archive and was also left in the folder", "are in the archive and were also left in the folder"},
                 kept);
  warn_file_list({"was not packed and is still in the folder", "were not packed and are still in the folder"},
                 s.not_packed);
  // The wording and the remainder use appeared_count, while the loop is also bounded by the names
  // actually present in the list. A count of 25 shows at most ten names and then "and 15 more".
  if (s.appeared_count != 0) {
    Writer& e = err();
    e << e.styled("warning:", Style::BoldRed)
      << text::format(" {} in the folder now that appeared while it was packed, and not in the archive:\n",
                      s.appeared_count == 1 ? std::string("1 item is") : text::format("{} items are", s.appeared_count));
    for (size_t i = 0; i < s.appeared.size() && i < 10; ++i) e << "  " << s.appeared[i] << "\n";
    if (s.appeared_count > 10) e << text::format("  and {} more\n", s.appeared_count - 10);
  }
  // Takes the place of the closing line about the folder being removed or kept, since the path no
  // longer leads to the folder that was packed. It is a warning, so QUIET does not hide it.
  if (s.folder_replaced) {
    Writer& e = err();
    e << e.styled("warning:", Style::BoldRed)
      << " the folder's path names another folder or a link now, so nothing there was removed; the folders this pack "
         "emptied are still wherever the folder went.\n";
  } else if (!QUIET) {
    o << (s.folder_removed ? "The folder was left empty and was removed.\n"
                           : "The folder still holds what is listed above, so it was kept.\n");
  }
  // Anything kept, not packed, newly appeared or replaced makes the status Failure, even though
  // the archive itself was completed. A script can thus tell that the folder and the archive need
  // a look.
  return kept.empty() && s.not_packed.empty() && s.appeared_count == 0 && !s.folder_replaced ? ExitStatus::Ok
                                                                                               : ExitStatus::Failure;
}

}  // namespace

void warn_file_list(const Agreeing& what, const std::vector<std::pair<std::string, std::string>>& files) {
  if (files.empty()) return;
  Writer& e = err();
  // Picks both the count and the phrase, so the verb agrees: one file gives "1 file was not
  // packed", three give "3 files were not packed".
  const bool one = files.size() == 1;
  e << e.styled("warning:", Style::BoldRed)
    << text::format(" {} {}:\n", one ? std::string("1 file") : text::format("{} files", files.size()),
                    one ? what.one : what.many);
  for (size_t i = 0; i < files.size() && i < 10; ++i) e << text::format("  {}: {}\n", files[i].first, files[i].second);
  if (files.size() > 10) e << text::format("  and {} more\n", files.size() - 10);
}

Result<ExitStatus> pack_remove_sources(const Pack& p, pack::Method method, const Asker& asker) {
  const fs::path archive = p.output ? *p.output : default_pack_archive(p.folder);
  pack::RemovalOptions options{method, p.keep_free, p.keep_hard_links, p.drop_metadata, p.allow_sparse};
  pack::CheckedPack c = TRY(pack::check(p.folder, archive, options));
  if (!QUIET) show_plan(c);
  show_dropped(c.dropped);
  print_outside_links(c.outside_links);

  // The sum must not wrap: a huge keep_free would otherwise turn into a small need and pass the
  // test. With first_room 300, keep_free 100 and 350 available, the need is 400 and the shortfall
  // 50.
  const uint64_t need = add_sat(c.first_room, c.keep_free);
  // Subtracts only when the need is larger, because the values are unsigned and a negative
  // difference would become enormous.
  const uint64_t shortfall = need > c.available ? need - c.available : 0;
  Writer& o = out();
  if (p.check) {
    if (shortfall) {
      o << o.styled("Not enough free space:", Style::BoldRed)
        << text::format(" {} more is required. Nothing was modified.\n", format_size(shortfall));
      return ExitStatus::NoSpace;
    }
    if (!QUIET) o << "Nothing was modified.\n";
    return ExitStatus::Ok;
  }
  // Unlike pack_keep, which only warns, this refuses to start. The need here is the room to begin
  // plus the reserve, not a bound for the whole archive.
  if (shortfall) {
    o << o.styled("Not enough free space:", Style::BoldRed)
      << text::format(" {} more is required. {}\n", format_size(shortfall),
                      c.journal ? "What is packed so far is kept; free up space and run the same command again."
                                : "Nothing was modified.");
    return ExitStatus::NoSpace;
  }
  TRY(refuse_failed_output());
  // Asked after the space test and the output test, so nobody confirms a pack that is then
  // refused. A resumed pack is not asked about again.
  if (!c.journal && !p.yes) TRY(confirm_by_name(c, asker));

  TRYC(install_ctrl_c_handler(std::string(PACK_REMOVE_STOP_MESSAGE)), "installing Ctrl+C handler");
  ProgressBar bar = byte_progress_bar(c.file_bytes, "Packing");
  // The first callback adds to the byte count, while the second replaces the message with the
  // archive's current length.
  pack::RemovalProgress progress{[bar](uint64_t n) mutable { bar.inc(n); },
                                 [bar](uint64_t len) mutable {
                                   bar.set_message(text::format("archive: {}", format_size(len)));
                                 }};
  // Gives c away, so everything needed from it, such as the journal test and the bar's total, is
  // read above. Code after this line must use the outcome.
  auto outcome = pack::run(std::move(c), STOP_REQUESTED, progress);
  bar.finish_and_clear();
  if (!outcome) {
    const Error& e = outcome.error();
    if (holds<pack::NoSpace>(e)) {
      err() << err().styled("error:", Style::BoldRed) << " " << display(e) << "\n";
      return ExitStatus::NoSpace;
    }
    return fail(e);
  }
  // A stop arrives here as a value of the outcome, not as an error as in pack_keep, because the
  // pack can be continued.
  if (std::holds_alternative<pack::RunStopped>(*outcome)) {
    err() << "Pack paused. Run the same command to go on.\n";
    return ExitStatus::Interrupted;
  }
  return show_summary(std::get<pack::RemovalSummary>(*outcome));
}

}  // namespace kestrune::cli
