// Undoing a pack that removes its sources: the partial archive completed
// into a normal ZIP of what was packed, then extracted in place back into
// the folder the files came from, the archive shrinking as they return.
// Every step is taken up again by the same command after a stop.
//
// `pack::restore` checks that the destination is still the packed folder (not a
// link, nor under one; a folder gone before the pack ended is refused, and
// `--into` takes the same folder, by its file number, moved elsewhere). Under
// the partial archive's lock it checks everything that could refuse before it
// marks the journal `restoring` (which a running pack holds): files past the
// journal, damaged committed entries, and the entries whose file is still in
// the folder as packed (a file a stopped removal left under its taken name is
// renamed back first). Those are left out of the archive it completes and
// names, so such files are never touched; of a damaged entry, what can be read
// is saved at its path with ".damaged" added (`save_readable`) before the
// archive is cut away, and the put-back ends with status 6. An index written
// before (a journal `done` whose partial archive is not yet named) is written
// again without them, the journal saved as not done first so that a stop in
// between only cuts the old index away. It extracts it in place through the
// session layer into the folder, which is in use
// (`session::start_extraction_in_use_folder`). Before the engine runs,
// `session::check_pack_restore_destination`
// (`core/session/pack_restore_destination.*`) moves every file in the way into
// `.kestrune-replaced`, recorded in the extraction journal's `Replace` first,
// never removing one; at the end the engine renames the folder's own file back
// under its name, over the archive's copy when they hold the same, else with
// the archive's copy next to it with a number added. An `InTheWay` (something
// appeared while it ran) opens the session again, at most 16 more times. The
// journal's `extracted` flag, then the folders' modes and times, then the
// removal of the journal end it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/pack/journal_records.hpp"
#include "core/pack/pack_paths.hpp"
#include "core/records/folders.hpp"
#include "core/session/session.hpp"

namespace kestrune::pack {

// The bytes sink and the archive-length sink of one extraction attempt.
struct RestoreSinks {
  std::unique_ptr<engine::ProgressSink> bytes;
  std::unique_ptr<engine::ProgressSink> archive;
};
using SinkMaker = std::function<RestoreSinks()>;

struct PackRestoreOutcome {
  enum class Kind { Done, Paused, NothingPacked };
  Kind kind = Kind::Done;
  fs::path folder;
  std::optional<std::string> warning;
  uint64_t entries = 0;  // what the journal recorded
  // Files that stood at a packed path and were kept, with the name the
  // archive's copy was given beside each.
  std::vector<std::pair<std::string, std::string>> renames;
  // Files whose packed data no longer read back: what could be read of each
  // is beside its path with ".damaged" added.
  std::vector<std::string> damaged;
};

// `archive` may name the archive, its partial archive or its journal; `into`
// is where the files go for a pack this computer has no record of.
Result<PackRestoreOutcome> restore(const fs::path& archive, const std::optional<fs::path>& into, uint64_t keep_free,
                                   std::shared_ptr<const std::atomic<bool>> stop, const SinkMaker& sinks);

// None when the plan fits, else the refusal naming the complete archive.
std::optional<Error> restore_space_refusal(const fs::path& archive, const session::SpacePlan& plan);
// Entries whose file is not in the folder (a failed lookup counts as there).
uint64_t count_missing_files(const std::vector<journal::Entry>& entries, const fs::path& folder);
// The journal's folders, then the folder itself (empty name) as `own` has it.
std::vector<folders::Folder> folder_metadata_list(const std::vector<journal::Folder>& list,
                                                  const std::optional<journal::Own>& own);
bool same_source(const fs::path& into, const fs::path& source);

}  // namespace kestrune::pack
