#include "cli/reports.hpp"

#include <sys/stat.h>

#include <set>

#include "cli/checks.hpp"
#include "cli/open_archive.hpp"
#include "core/base/display.hpp"
#include "core/engine/damage.hpp"
#include "core/engine/extraction.hpp"
#include "core/engine/resume.hpp"
#include "core/fs/files.hpp"
#include "core/session/session.hpp"

namespace kestrune::cli {

void report_damaged_entries(const engine::Completed& summary, bool kept, Writer& e) {
  const uint64_t k = summary.damaged.size();
  uint64_t saved = 0;
  for (const auto& d : summary.damaged)
    if (d.saved > 0) ++saved;
  const bool one = k == 1;
  e << e.styled(text::format("{} damaged in the archive and {} not extracted whole:",
                             one ? std::string("1 entry is") : text::format("{} entries are", k), one ? "was" : "were"),
                Style::BoldRed) +
           "\n";
  print_damage_reasons(summary.damaged, e);
  std::string closing;
  if (kept)
    closing = text::format("The archive was kept and still holds {} as {} {}.", one ? "it" : "them",
                           one ? "it" : "they", one ? "is" : "are");
  else if (one && saved == 1)
    closing = "Its data was removed from the archive with the rest, so the .damaged file is all that is left of it.";
  else if (one) closing = "Its data was removed from the archive with the rest, and nothing of it was saved.";
  else if (saved == 0)
    closing = "Their data was removed from the archive with the rest, and nothing of them was saved.";
  else if (saved == k)
    closing =
        "Their data was removed from the archive with the rest, so the .damaged files are all that is left of "
        "them.";
  else
    closing = text::format(
        "Their data was removed from the archive with the rest, so the .damaged files are all that is left of them, "
        "and nothing is left of the {} with nothing saved.",
        k - saved);
  e << closing + "\n";
  if (summary.report_path) e << text::format("This list is saved in {}.\n", shown_path(*summary.report_path));
}

void list_renamed_copies(const std::vector<std::pair<std::string, std::string>>& renames, const fs::path& destination,
                         Writer& w) {
  if (QUIET) return;
  for (size_t i = 0; i < renames.size() && i < 10; ++i)
    w << text::format("The archive's copy of {} was saved as {}.\n", shown_path(destination / renames[i].first),
                      shown_path(destination / renames[i].second));
  if (renames.size() > 10) w << text::format("and {} more\n", static_cast<uint64_t>(renames.size() - 10));
}

void advise_decode_failure(const DecodeFailure& f, Writer& e) {
  if (f.partly_extracted)
    e << "The data of this entry did not decode. Progress is saved. Part of the entry is already extracted, so the "
         "same command decodes it again only from its last resume point: if it stops at this entry again, its data "
         "from that point on does not decode a second time either, and these are the ways on.\n";
  else if (f.solid)
    e << "The data of this entry, or of one after it in the same solid block, did not decode. Progress is saved. Run "
         "the same command again: if it stops in this block again, data in the block is damaged in the archive, and "
         "these are the ways on.\n";
  else
    e << "The data of this entry did not decode. Progress is saved. Run the same command again: if it stops at this "
         "entry again, the entry is damaged in the archive, and these are the ways on.\n";
  if (f.kept) {
    e << "  To go on without it, run the command again with --skip-damaged: what decodes of a damaged entry is saved "
         "as NAME.damaged. The archive is kept, so nothing is removed from it.\n";
    e << text::format(
        "  To stop instead, run `kestrune restore {}`, which discards the progress and leaves the archive as it is.\n",
        f.archive_as_given);
    return;
  }
  e << "  To go on without it, run the command again with --skip-damaged: what decodes of a damaged entry is saved as "
       "NAME.damaged, and its data is then removed from the archive like every other entry's, so no other program can "
       "try to read it again.\n";
  if (f.partly_extracted)
    e << text::format(
        "  `kestrune restore` cannot give the archive back at this point: part of this entry is already extracted and "
        "its archive data released, which restore refuses. To stop instead, leave everything as it is: the files "
        "extracted so far stay in {}, with what was extracted of this entry in NAME.kestrune-part, and the entries "
        "not yet extracted stay in what is left of the archive.\n",
        shown_path(f.destination));
  else
    e << text::format(
        "  To stop instead, run `kestrune restore {}`: the entries not yet extracted, this one included, become a "
        "standard archive again that other programs can open.\n",
        f.archive_as_given);
  e << "  With --keep-archive from the start, an extraction never removes anything from the archive.\n";
}

bool entry_partly_extracted(const fs::path& archive_as_given) {
  auto resolved = session::resolve_archive_path(archive_as_given);
  if (!resolved) return false;
  auto checked = journal::check_version(resolved->paths);
  return checked && checked->journal.resume.has_value();
}

namespace {

std::string folded(std::string_view path) { return platform::fold_case(text::lossy_utf8(path)); }

// The path and every folder above it, up to the first one collected already.
void collect_with_parents(std::set<std::string>& into, std::string_view path) {
  std::string p(path);
  while (!p.empty()) {
    if (!into.insert(folded(p)).second) return;
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return;
    p.resize(slash);
  }
}

bool exists_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

Result<void> check_damaged_saving(const engine::Session& archive, const fs::path& destination, bool replaces) {
  if (auto reason = engine::skip_damaged_refusal(archive))
    return fail("damaged entries cannot be saved in this extraction: {}. Nothing was modified", *reason);
  if (replaces)
    return fail(
        "damaged entries cannot be saved in an extraction that replaces existing files: a replaced file would be "
        "deleted with only a damaged one in its place. Extract to an empty folder instead. Nothing was modified");
  std::set<std::string> names;
  for (const archive::EntryView e : archive.units.entries()) collect_with_parents(names, e.path);
  const std::string report(engine::REPORT_NAME);
  if (names.count(folded(report)))
    return fail(
        "the archive holds '{}', which is the name of the list an extraction that goes past damaged entries leaves "
        "in the output folder, so damaged entries cannot be saved in this extraction. Nothing was modified",
        report);
  std::error_code ec;
  const bool destination_exists = fs::exists(destination, ec);
  for (const archive::EntryView e : archive.units.entries()) {
    if (e.kind != archive::EntryKind::File) continue;
    const fs::path damaged = platform::side_path(fs::path(e.path), engine::DAMAGED_SUFFIX);
    if (names.count(folded(damaged.native())))
      return fail(
          "the archive holds '{}' as well as '{}', which is the name the second would be saved under if it were "
          "damaged, so damaged entries cannot be saved in this extraction. Nothing was modified",
          display_text::escape_controls(damaged.native()), display_text::escape_controls(e.path));
    if (destination_exists && exists_nofollow(destination / damaged))
      return fail(
          "{} already exists, and '{}' would be saved under that name if it were damaged. Kestrune does not replace "
          "a file it did not create. Move it or choose another destination. Nothing was modified",
          display_text::escape_controls_lossy(destination / damaged), display_text::escape_controls(e.path));
  }
  return {};
}

Result<void> enable_skip_damaged(engine::Session& archive, journal::Journal& journal, const journal::Paths& paths) {
  if (journal.skip_damaged) {
    archive.skip_damaged = true;
    return {};
  }
  TRY(check_damaged_saving(archive, journal.output, journal.replace.has_value()));
  if (journal.version == 12 || journal.version == 13)
    return fail(
        "saving damaged entries is not available for an archive whose parts are in several folders. Nothing "
        "was modified");
  if (journal.shared) return fail("damaged entries cannot be saved in a pack's restore. Nothing was modified");
  journal::Journal changed = journal;
  changed.skip_damaged = true;
  changed.version = changed.names ? 14 : 10;
  TRY(journal::save(changed, paths));
  journal = std::move(changed);
  archive.skip_damaged = true;
  return {};
}

}  // namespace kestrune::cli
