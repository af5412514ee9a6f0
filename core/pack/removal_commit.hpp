// The commit of a batch of a pack that removes its sources: the journal
// records appended, the guarded removal of a source file, and the flush that
// puts the removals on disk.
//
// `commit_batch` appends a batch's framed records to the journal (cut first to
// its known valid length, so a torn record goes) and saves it whole when that
// length is unknown; `remove_source` removes a name through folders opened
// without following links (the packed folder too), and only while the file is
// still the one of the stamp taken when it was packed (device, inode, size,
// modification and change times): it first moves the name to
// `.kestrune-removing-<n>` (`taken_name`, n the entry's place in the journal)
// in the same folder with `RENAME_NOREPLACE`, looks at what it took (all but
// the change time, which the rename moves), and removes that or puts it back
// without replacing anything (beside the name with a number when the name was
// taken again). A resume's scan passes over such names and
// `check_archive_holds_journal` settles them (`settle_taken`) before any other
// removal; `pack --finish`, which removes nothing, gives them their names back
// (`return_taken`); `sync_source` flushes the folder's file system.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/errors.hpp"
#include "core/fs/platform.hpp"
#include "core/pack/folder_scan.hpp"
#include "core/pack/journal_records.hpp"
#include "core/pack/pack_paths.hpp"

namespace kestrune::pack {

struct Removed {};
struct AlreadyGone {};
struct KeptInFolder {
  std::string why;
  bool same = false;
};
using RemoveOutcome = std::variant<Removed, AlreadyGone, KeptInFolder>;

// Removes the file at `name` below `folder` only while it is still the file
// of `stamp` (device, inode, size, modification and change times), never
// through a link on the way, the packed folder itself included. The name is
// first moved to its `taken_name`, so that a file saved over it meanwhile is
// what gets checked, and put back when it is not the packed file.
RemoveOutcome remove_source(const fs::path& folder, std::string_view name, const ItemStamp& stamp, size_t entry);

// Settles what a crash left under the taken name of `entry` (named `name`):
// removed when it is the packed file, else put back under its name, or
// beside it with a number when that name is taken again. None when nothing
// is there.
std::optional<RemoveOutcome> settle_taken(const fs::path& folder, std::string_view name, const ItemStamp& stamp,
                                          size_t entry);

// Gives what a crash left under the taken name of `entry` (named `name`)
// its name back, or a numbered name beside it when that name is taken
// again; nothing is removed.
void return_taken(const fs::path& folder, std::string_view name, size_t entry);

// The folder holding `name` below the open folder `root` and the name's last
// component, each folder on the way opened without following a link; the
// errno of the walk.
std::expected<std::pair<platform::Fd, std::string>, int> open_holder_at(platform::Fd root, std::string_view name);

// The packed folder opened without following a link, while it is still the
// folder `id` names; none when it was moved, replaced or is a link now.
std::optional<platform::Fd> open_packed_folder(const fs::path& folder, const journal::FolderId& id);

// Flushes the folder's whole file system, so that the removals are on disk.
Result<void> sync_source(const fs::path& folder);

// The identity a journal entry records for its source.
kestrune::journal::Identity identity_from_stamp(const ItemStamp& s);

}  // namespace kestrune::pack
