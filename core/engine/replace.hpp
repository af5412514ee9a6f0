// The replace, skip-existing and keep-both policies. Whatever stands in the
// way of an entry is moved into the holding folder ".kestrune-replaced"
// inside the destination before anything is extracted; the entries are then
// written as if the destination were empty. Only at the end does the policy
// matter: kept files go back over the archive's copy, keep-both files go back
// while the archive's copy takes a numbered name, and what is left in the
// holding folder (the replaced files) goes with it.
//
// Every step can be repeated after an interruption: a held file that was put
// back is no longer held and is skipped, and a holding folder that is gone
// already is fine. Removal walks the holding folder with descriptors and never
// follows a symbolic link.
//
// At the start, a file that appeared in the way since the policy was recorded
// is first added to `keep` or `both` as the policy settled the others,
// `replace::record_in_the_way`, and the journal saved; the files a start chose
// to replace beside kept ones, the journal's optional `Replace::replacing`
// (saved by `journal::begin`, cleared when `moved` is saved; absent in older
// journals, which take every unlisted file for one that appeared), are not
// taken for such files, so a choice made file by file, as the desktop program's
// question gives it, holds after a stop. At completion `replace::put_back`
// settles skip-existing and keep-both (`name (2).ext`). A finished file may be
// renamed over an existing one only when the journal's `Replace` says the files
// in the way were moved (`engine::may_replace_existing`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/records/journal_record.hpp"

namespace kestrune::inline engine::replace {

namespace fs = std::filesystem;

using journal::HOLDING_FOLDER;
// The longest path a held file may get.
inline constexpr size_t MAX_HELD_PATH = 4081;
// Renames lost to other files before a pack restore gives up on a numbered name.
inline constexpr int NUMBERED_NAME_ATTEMPTS = 16;

// The holding folder of a destination.
fs::path holding_folder(const fs::path& destination);

// Relative paths (as the archive records them) of everything but a folder
// that stands at the path of a file or link entry, in unit and entry order.
// A destination that cannot be looked up has nothing in the way.
std::vector<fs::path> list_existing(const archive::UnitTable& units, const fs::path& destination);

// Refuses a policy that could not be carried out safely. `replace_recorded`:
// the journal records a Replace already (a pack restore being resumed), so a
// holding folder that exists is its own.
Result<void> check_replaceable(const archive::UnitTable& units, const fs::path& destination,
                               const std::vector<fs::path>& in_the_way, bool replace_recorded);

// Adds to the record the files in the way it does not name yet, as the
// policy recorded at the start settled the files in the way then: kept
// (skip-existing records the files it keeps), kept beside the archive's copy
// (keep-both), or replaced (replace records none). Whether it added any.
bool record_in_the_way(journal::Replace& recorded, const std::vector<fs::path>& in_the_way);

// The first step of a run whose journal records a Replace not yet moved:
// moves the files in the way into the holding folder, flushes, then records
// `moved` and saves the journal. A file that appeared in the way since the
// start is recorded as the policy says and the journal saved before it
// moves. Sets the session's `moved_aside`.
Result<void> move_aside_at_start(engine::ExtractionRun& run);

// Moves the given files into the holding folder without replacing anything
// (pack restore). The caller records them in the journal first.
Result<void> move_aside(const fs::path& destination, const std::vector<fs::path>& paths);

// Deletes the holding folder and everything in it; a link of that name is
// removed itself. A holding folder that does not exist is fine.
Result<void> remove_holding_folder(const fs::path& destination);
// Removes the holding folder when only empty folders are left in it.
Result<void> remove_emptied_holding_folder(const fs::path& destination);
// Removes every empty folder below `folder`, and `folder` itself when it ends
// up empty; true when it was removed. Links are never followed.
Result<bool> remove_empty_folders(const fs::path& folder);

// ---- putting held files back

// The names of each folder listed once, for the spelling lookups of one operation.
class NameCache {
 public:
  struct Folder {
    std::set<std::string> names;
    // Folded name to the one name that folds to it; none when two do.
    std::map<std::string, std::optional<std::string>> folded;
  };
  const Folder& folder(const fs::path& dir);

 private:
  std::map<std::string, Folder, engine::ComponentLess> folders_;
};

// The last component of `path` as it is spelled in its folder.
std::string name_on_disk(NameCache& cache, const fs::path& path);
// destination / rel, its last component spelled as on disk.
fs::path existing_path(const fs::path& destination, const fs::path& rel);

// Where the number of a keep-both name goes: "game.7z.001" gives the stem
// "game" and the extension text ".7z.001".
struct SplitName {
  std::string_view stem;
  std::string extension;
};
SplitName split_name(std::string_view name);
// "name (N).ext" for the file name `name`.
std::string numbered_name(std::string_view name, uint64_t n);

// Keep-both renames: the entry's path and the new path of the archive's copy,
// both relative to the destination.
using Renames = std::vector<std::pair<std::string, std::string>>;

// Settles `keep` and `both` of the journal's Replace at the end of an
// extraction. `shared`: a pack restore, where held files are the user's own
// and the archive's copy is kept beside them only when it differs.
Result<Renames> put_back(const fs::path& destination, const journal::Replace& record, bool shared);

// Appends every item below `folder` that is not a folder, relative to `root`.
Result<void> list_files_under(const fs::path& root, const fs::path& folder, std::vector<fs::path>& list);

}  // namespace kestrune::inline engine::replace
