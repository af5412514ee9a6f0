// A pack that removes its sources, from a checked plan to a named archive:
// batches sized to the free space, each written, flushed, read back and
// committed to the journal before any of its files is removed; the index;
// and the end of the run, which names the archive and removes the emptied
// folders. The same call starts, resumes and ends a pack.
//
// The order of each batch is the promise every removal rests on:
//   (1) the batch's bytes are written to the partial archive;
//   (2) the archive is cut to its new length and flushed to disk;
//   (3) every new entry is read back and compared with its file;
//   (4) the journal, saved to disk, records the batch;
//   (5) only then is each file removed, and only while it is still the very
//       file that was compared.
// A stop or a failure before (4) drops the batch and removes nothing of it.
//
// `pack::run` takes the `CheckedPack`, starts a new pack (the record, the
// locked partial archive, the first journal), resumes one
// (`check_archive_against_journal`, then `check_archive_holds_journal` for the
// last committed batch, which flushes the archive and the journal before it
// removes anything) or only ends one already `done`. `remove_batches` sizes
// each batch to the free space (at most `batch_units` items) and keeps the
// order above (the read-back is `verify_entry`); a dropped batch is cut back by
// `drop_batch`, unless a failed commit may have recorded it; `explain_stop`
// says what survived and makes a full disk a `NoSpace`. `end_run` names the
// archive, removes the emptied folders, lists what appeared and gives the
// `RemovalSummary`; the folders are removed and listed beneath the packed
// folder opened without following a link and checked against the journal's
// `source_id` (`open_packed_folder`), so a folder moved away or a link put in
// its place is left alone (`folder_replaced`, status 1).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/errors.hpp"
#include "core/fs/platform.hpp"
#include "core/pack/partial_archive.hpp"
#include "core/pack/removal_check.hpp"
#include "core/pack/removal_commit.hpp"

namespace kestrune::pack {

// What a written batch is going through before the next one starts.
enum class SettleStep : uint8_t { Checking, Removing };

struct RemovalProgress {
  writer::Progress bytes = writer::no_progress;               // each piece of a file written
  std::function<void(uint64_t)> committed = [](uint64_t) {};  // the archive's length after each batch
  // A written batch read back against its files, then its files removed:
  // `done` of the batch's `count` entries, from 0, in each step.
  std::function<void(SettleStep, size_t done, size_t count)> settling = [](SettleStep, size_t, size_t) {};
};

// Packs the items batch by batch, removing each committed file.
Result<void> remove_batches(PackRun& run, const std::vector<ScannedItem>& items, const RemovalProgress& progress);

// Cuts away what an unfinished batch wrote; silent, and nothing at all
// while the run keeps its batch.
void drop_batch(PackRun& run);

bool is_stopped(const Error& err);
// The error with a sentence saying what survived; a full disk as NoSpace.
Error explain_stop(Error err);

struct RemovalSummary {
  fs::path archive;
  std::vector<journal::Kept> kept;
  std::vector<std::pair<std::string, std::string>> not_packed;
  std::vector<std::string> appeared;  // at most APPEARED_SHOWN
  uint64_t final_len = 0;
  uint64_t files = 0, folders = 0, links = 0;
  uint64_t appeared_count = 0;
  uint64_t free_before = 0, free_after = 0;
  bool folder_removed = false;
  // The folder's path names another folder or a link now, so nothing below
  // it was removed or listed.
  bool folder_replaced = false;
};
inline constexpr size_t APPEARED_SHOWN = 100;

// Names the archive, removes the emptied folders, lists what is left and
// discards the journal. `partial` is the locked partial archive, if open.
Result<RemovalSummary> end_run(const PackPaths& paths, const journal::Journal& j, platform::Fd partial,
                               std::vector<std::pair<std::string, std::string>> not_packed, uint64_t free_before);

// Appends the names below the open `folder` of everything that is not a
// folder; no link is followed.
void list_remaining(platform::Fd folder, const std::string& prefix, std::vector<std::string>& out);

struct RunStopped {};
using RemovalOutcome = std::variant<RemovalSummary, RunStopped>;

Result<RemovalOutcome> run(CheckedPack checked, const std::atomic<bool>& stop, const RemovalProgress& progress);

}  // namespace kestrune::pack
