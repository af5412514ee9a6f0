// The commit of a batch of a pack that removes its sources: the journal
// records appended, the guarded removal of a source file, and the flush that
// puts the removals on disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/pack/folder_scan.hpp"
#include "core/pack/journal_records.hpp"
#include "core/pack/pack_paths.hpp"
#include "core/pack/partial_archive.hpp"

namespace kestrune::pack {

// Appends the entries from `first_entry` and the kept records from
// `first_kept` to the journal file, or saves it whole when its valid length
// is not known.
Result<void> commit_batch(PackRun& run, size_t first_entry, size_t first_kept);

struct Removed {};
struct AlreadyGone {};
struct KeptInFolder {
  std::string why;
  bool same = false;
};
using RemoveOutcome = std::variant<Removed, AlreadyGone, KeptInFolder>;

// Removes the file at `name` below `folder` only while it is still the file
// of `stamp` (device, inode, size, modification and change times), never
// through a link on the way.
RemoveOutcome remove_source(const fs::path& folder, std::string_view name, const ItemStamp& stamp);

// Flushes the folder's whole file system, so that the removals are on disk.
Result<void> sync_source(const fs::path& folder);

// The identity a journal entry records for its source.
kestrune::journal::Identity identity_from_stamp(const ItemStamp& s);

}  // namespace kestrune::pack
