/*
 * Clears the way for putting a pack's archive back into a folder in use. Existing files are
 * compared with the archive and sorted into those to keep and those merely to move; the journal is
 * saved with both lists, and then everything in them is moved aside. Refusals come before the
 * first change to journal or folder.
 */
#include "core/session/pack_restore_destination.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "core/base/display_text.hpp"
#include "core/engine/replace.hpp"
#include "core/engine/verify.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/session/session.hpp"

namespace kestrune::inline session {

namespace {

using display_text::escape_controls;

bool same_path(const fs::path& a, const fs::path& b) {
  // Compares component by component, so `a//b` equals `a/b`, while `a/` has an extra empty
  // component and differs from `a`.
  return std::ranges::equal(a, b, [](const fs::path& x, const fs::path& y) { return x.native() == y.native(); });
}

void take_out(std::vector<fs::path>& list, const fs::path& p) {
  std::erase_if(list, [&](const fs::path& q) { return same_path(q, p); });
}

void add_once(std::vector<fs::path>& list, const fs::path& p) {
  if (std::ranges::none_of(list, [&](const fs::path& q) { return same_path(q, p); })) list.push_back(p);
}

}  // namespace

Result<void> check_pack_restore_destination(engine::Session& archive, journal::Journal& journal,
                                            const journal::Paths& paths) {
  const fs::path destination = journal.output;
  TRY(refuse_paths_through_links(archive.units, destination));
  for (size_t u = 0; u < archive.units.size(); ++u) {
    for (size_t k = 0; k < archive.units.entry_count(u); ++k) {
      const archive::EntryView e = archive.units.entry(u, k);
      if (e.kind == archive::EntryKind::Folder) continue;
      const fs::path full = destination / std::string(e.path);
      // Uses `lstat`, so a symbolic link to a folder is not taken for a folder here.
      struct stat st {};
      if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail(
            "{} is a folder, and the archive's file '{}' goes back at that path. A folder is never moved or written "
            "over, so nothing more was put back. Move or rename that folder, then run the same command again",
            escape_controls(full.native()), escape_controls(e.path));
    }
  }

  std::vector<fs::path> existing = replace::list_existing(archive.units, destination);
  std::vector<fs::path> to_move;
  std::vector<fs::path> to_keep;
  // The first entry of the unit being resumed is not compared. A file at its path stays in place,
  // unless a `.kestrune-part` file lies beside it; then the file is moved aside.
  if (archive.resume && archive.resume->unit < archive.units.size() &&
      archive.units.entry_count(archive.resume->unit)) {
    const fs::path resumed(std::string(archive.units.entry(archive.resume->unit, 0).path));
    const auto before = existing.size();
    take_out(existing, resumed);
    struct stat st {};
    if (existing.size() != before &&
        ::lstat(platform::side_path(destination / resumed, ".kestrune-part").c_str(), &st) == 0)
      to_move.push_back(resumed);
  }

  if (!existing.empty() || !to_move.empty()) {
    std::set<std::string> asked;
    for (const fs::path& p : existing) asked.insert(p.native());
    const std::set<std::string> matched = TRY(engine::compare_with_archive(archive, destination, asked, false));
    for (const fs::path& p : existing) {
      if (!matched.contains(p.native())) {
        to_move.push_back(p);
        continue;
      }
      struct stat st {};
      // A matching path that has vanished or is a symbolic link joins neither list and is left
      // alone.
      if (::lstat((destination / p).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      to_keep.push_back(p);
    }
  }
  if (to_keep.empty() && to_move.empty()) return {};

  std::vector<fs::path> aside = to_keep;
  aside.insert(aside.end(), to_move.begin(), to_move.end());
  // Must be read before `replace` is filled in below, or the check would take every run for one
  // with earlier decisions.
  const bool recorded = journal.replace.has_value();
  TRY(replace::check_replaceable(archive.units, destination, aside, recorded));
  if (!journal.replace) journal.replace = journal::Replace{true, {}, {}};
  // A path stands in one list at a time. A file kept by an earlier run and edited since no longer
  // matches, so it leaves `keep` and enters `both`.
  for (const fs::path& p : to_keep) {
    take_out(journal.replace->both, p);
    add_once(journal.replace->keep, p);
  }
  for (const fs::path& p : to_move) {
    take_out(journal.replace->keep, p);
    add_once(journal.replace->both, p);
  }
  // If saving fails, the function returns with no file moved.
  TRY(journal::save(journal, paths));
  return replace::move_aside(destination, aside);
}

}  // namespace kestrune::inline session
