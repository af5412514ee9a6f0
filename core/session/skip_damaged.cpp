/*
 * Decides whether damaged entries can be saved under side names next to the other files, and turns
 * this on for a run. The check gathers the folded path of each entry and its folders, then looks
 * there for the report's name and for each file's side name, which must also be free on disk.
 * Turning it on runs that check and the journal's own conditions first, then saves the journal,
 * and only then changes the journal and session in memory.
 */
#include "core/session/skip_damaged.hpp"

#include <sys/stat.h>

#include <set>

#include "core/base/display_text.hpp"
#include "core/engine/damage.hpp"
#include "core/engine/resume.hpp"
#include "core/fs/files.hpp"
#include "core/records/journal.hpp"

namespace kestrune::inline session {

namespace {

std::string folded(std::string_view path) { return platform::fold_case(text::lossy_utf8(path)); }

// The path and every folder above it, up to the first one collected already.
void collect_with_parents(std::set<std::string>& into, std::string_view path) {
  // For "a/b/c" this adds "a/b/c", "a/b" and "a"; a later "a/b/d" adds itself and stops at "a/b".
  // Stopping there is right because a path in the set has already had its parents added.
  std::string p(path);
  while (!p.empty()) {
    if (!into.insert(folded(p)).second) return;
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return;
    p.resize(slash);
  }
}

// With lstat a dangling symbolic link counts as existing too, so its name is treated as taken.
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
  // The set must be complete before the side names are tested, since an entry may clash with one
  // listed after it. Folding makes names that differ only in case clash as well.
  std::set<std::string> names;
  for (const archive::EntryView e : archive.units.entries()) collect_with_parents(names, e.path);
  const std::string report(engine::REPORT_NAME);
  if (names.count(folded(report)))
    return fail(
        "the archive holds '{}', which is the name of the list an extraction that goes past damaged entries leaves "
        "in the output folder, so damaged entries cannot be saved in this extraction. Nothing was modified",
        report);
  std::error_code ec;
  // A destination that does not exist yet can hold no file in the way, so the test on disk is left
  // out for it.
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

namespace {
Result<void> journal_allows_skip_damaged(const journal::Journal& journal) {
  if (journal.skip_damaged) return {};
  if (journal.version == 12 || journal.version == 13)
    return fail(
        "saving damaged entries is not available for an archive whose parts are in several folders. Nothing "
        "was modified");
  if (journal.shared) return fail("damaged entries cannot be saved in a pack's restore. Nothing was modified");
  return {};
}
}  // namespace

bool skip_damaged_possible(const journal::Journal& journal) { return journal_allows_skip_damaged(journal).has_value(); }

Result<void> enable_skip_damaged(engine::Session& archive, journal::Journal& journal, const journal::Paths& paths) {
  // The journal already records the choice, so nothing is checked or written again; only the
  // session's flag has to follow it.
  if (journal.skip_damaged) {
    archive.skip_damaged = true;
    return {};
  }
  TRY(check_damaged_saving(archive, journal.output, journal.replace.has_value()));
  TRY(journal_allows_skip_damaged(journal));
  // The change is made on a copy, so a failed save leaves the caller's journal and session as they
  // were.
  journal::Journal changed = journal;
  changed.skip_damaged = true;
  // The version depends on whether the journal has names: 14 with them, 10 without. Versions 12
  // and 13 never get overwritten here, because they were refused above.
  changed.version = changed.names ? 14 : 10;
  TRY(journal::save(changed, paths));
  journal = std::move(changed);
  archive.skip_damaged = true;
  return {};
}

}  // namespace kestrune::inline session
