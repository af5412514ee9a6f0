// Where a pack may read and write: the folders pack does not take whole, the
// archive's final path from the argument, and the side names of a pack.
// Nothing here changes the file system.
//
// `refuse_location` refuses a root, a mount point, a system folder, the home
// folder or a folder holding one; `check_archive_path` turns the argument into
// the archive's path (a folder gets the packed folder's name plus `.zip`) and
// refuses other names than `*.zip`, a missing folder and an archive inside the
// folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/base/errors.hpp"

namespace kestrune::pack {

namespace fs = std::filesystem;

struct PackPaths {
  fs::path source;
  fs::path archive;
  fs::path partial;  // <archive>.kestrune-packing, a pack that removes its sources
  fs::path journal;  // <archive>.kestrune-pack
};

PackPaths paths_for(const fs::path& source, const fs::path& archive);

// Refuses a root, a mount point, a system folder, the home folder, or a
// folder holding one of them. `folder` is the caller's resolved path.
Result<void> refuse_location(const fs::path& folder, uint64_t device);
// Refuses the same with `home` for the home folder (nothing: none known).
Result<void> refuse_location_with_home(const fs::path& folder, uint64_t device, const std::optional<fs::path>& home);

// The archive's path from the argument, for packing the resolved `folder`.
Result<fs::path> check_archive_path(const fs::path& argument, const fs::path& folder);

// The paths of the archive named by its own name, its partial archive's or its
// journal's, in its folder's canonical form; the source is left empty.
Result<PackPaths> resolve_archive_path(const fs::path& given);

Error folder_missing_error(const fs::path& folder);

// Whether anything is at `path`, a link not followed.
Result<bool> path_exists(const fs::path& path);

// Appended to a refusal that finds the partial archive without its journal:
// where the files it removed may be, and the command that gets them out.
std::string lost_journal_advice(const PackPaths& paths);

}  // namespace kestrune::pack
