// The context of one run of a pack that removes its sources, and what the
// run, the finish and the restore share on it: the index written and read
// back, the journal's commits, and the guarded removal of a source file.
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
#include "core/pack/plain_pack.hpp"
#include "core/pack/writer.hpp"

namespace kestrune::pack {

struct PackRun {
  // In memory; what is on disk is the last save or commit.
  journal::Journal journal;
  writer::PackWriter writer;
  // Items this run did not pack, with the reason; they stay in the folder.
  std::vector<std::pair<std::string, std::string>> not_packed;
  Method method;
  PackPaths paths;
  const std::atomic<bool>* stop = nullptr;
  uint64_t keep_free = 0;
  uint64_t overhead = 0;  // room kept for the index and the journal
  // A journal commit failed, so the file may hold the batch: a failed run
  // must not cut the partial archive back.
  bool keep_batch = false;
  // The journal in memory differs from the last whole save.
  bool unsaved = false;
};

// The journal saved whole; clears `unsaved`.
Result<void> save_journal(PackRun& run);

// The folder entries and the index at the committed length, the file cut
// and flushed, read back, and the journal saved `done` with its length.
// `label` names the caller and changes nothing written.
Result<void> write_index(PackRun& run, std::string_view label);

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

// On a resume: the committed entries whose files are still in the folder
// are read back and, when still the very files packed, removed; the
// journal's kept list is rebuilt from what stays.
Result<void> check_archive_holds_journal(PackRun& run);

// The stamp a journal entry recorded for its source, and back.
ItemStamp stamp_from_identity(const kestrune::journal::Identity& id);
kestrune::journal::Identity identity_from_stamp(const ItemStamp& s);

}  // namespace kestrune::pack
