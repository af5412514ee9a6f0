// What the modules of the session layer share among themselves and the
// front ends never call: the journal's refusals on open, the parts road, the
// pieces of the destination scan and of the start. Included after
// session.hpp, whose types these take.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/io/bound_volume.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/kind.hpp"
#include "core/archive/name_encoding.hpp"
#include "core/archive/reader.hpp"
#include "core/base/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/plan.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal.hpp"

namespace kestrune::inline session {

namespace fs = std::filesystem;

struct GivenParts;
struct ScanResult;
struct ReplacePolicy;

// The first recorded volume of a journal; empty when it records none.
fs::path first_recorded_volume(const journal::Journal& j);

Result<void> check_volumes_present(const journal::Journal& j);
Result<void> check_resume_selection(const journal::Journal& j, const std::vector<std::string>& selection);
Result<void> check_name_encoding(const engine::Session& archive, archive::NameEncoding requested);
Result<void> check_output_folder_present(const journal::Journal& j);
// A resumed extraction goes on only into the folder it wrote: one that is a
// link now, or that lacks what the journal records as extracted (looked for
// in a sample of the committed entries), is refused.
Result<void> check_output_not_a_link(const journal::Journal& j, const fs::path& archive);
Result<void> check_committed_entries_present(const engine::Session& archive, const journal::Journal& j);
// An extraction another program leaves the archive to, or a pack's restore
// under way (with `refuse_shared`), goes on only there.
Result<void> refuse_run_of_another(const journal::Journal& j, const fs::path& archive, bool refuse_shared);
// The archive's length when the run began: its parts' lengths added up.
uint64_t recorded_length(const journal::Journal& j);
// Whether the archive still has every volume at its length when the run
// began, asked of the files: a run stopped before its first cut left it
// whole, whatever its journal committed. Not after a restart point inside an
// entry, which may have released bytes of it, nor for an archive handed over.
bool archive_left_whole(const journal::Journal& j);
// This user's journal without its run record, of a run that left the
// archive whole: restore may undo it.
bool unrecorded_run_left_whole(const journal::Journal& j, const journal::Paths& paths);
// Progress files next to an archive are used only when this computer holds
// the record of starting that extraction.
Result<void> check_recorded_run(const journal::Journal& j, const fs::path& archive,
                                const std::optional<fs::path>& destination);

// The volume list of a set named part by part: the first part, then volume
// 2, 3, ... as given or found beside the first part or a given part, and a
// split ZIP's .zip last. Refuses a part that belongs to no place in the set.
struct PartsList {
  std::vector<fs::path> volumes;
  // The file name of the volume after the last one found, for the advice
  // when the data ends early; none for a split ZIP.
  std::optional<std::string> next_name;
};
Result<PartsList> build_parts_list(const fs::path& first, const std::vector<fs::path>& given);

// How an opening holds the archive: an extraction that keeps it only reads it.
storage::Access extraction_access(bool for_extraction, bool keep);

// The parts road of open: the volumes opened, identified and read.
Result<engine::Session> open_given_parts(const fs::path& archive, const journal::Paths& paths, const GivenParts& given,
                                         bool for_extraction, std::optional<std::string> password,
                                         std::optional<archive::NameEncoding> name_encoding,
                                         std::shared_ptr<storage::ReadStats> archive_state);

// The binding of volume `index` of the storage ("identifying {}" on failure).
Result<VolumeBinding> bind_next_volume(const storage::ArchiveStorage& s, size_t index);

fs::path default_destination_name(const fs::path& first_volume, archive::Kind kind);
std::optional<std::string> folded_folder_of(const fs::path& path);
Result<ScanResult> scan_destination(engine::Session& archive, const fs::path& destination, bool include_resumed_entry,
                                    const archive::ArchiveReader* reader);
// Its refusals alone, changing nothing: what a resume checks before the cut
// a crash left undone is made.
Result<void> refuse_in_the_way(engine::Session& archive, const journal::Journal& journal);
// What check_destination removes anyway, removed before the space plan: the
// working files of entries the journal commits nothing of, and the final
// files the stopped run moved into place. Their room is free again before the
// free space is read and the hole-punching probe asks for its own. Nothing is
// removed while a file in the way awaits a refusal.
Result<void> remove_uncommitted(engine::Session& archive, const journal::Journal& journal);
bool remove_if_unchanged(const fs::path& destination, const fs::path& rel, const platform::FileState& identity);
std::set<std::string> file_entry_paths(const engine::Session& archive);

// The spelling check of the scan: every component of every path below the
// destination must be in its folder's listing, names compared in NFC.
Result<void> check_spellings(const fs::path& destination, const std::vector<fs::path>& paths);
// The NFC form of a name (invalid UTF-8 replaced first).
std::string nfc(std::string_view name);
// available - balance (+ extra), never below 0 and never above the largest value.
uint64_t after_balance(uint64_t available, engine::Int128 balance, uint64_t extra);
journal::Replace replace_record(const std::vector<fs::path>& existing, const ReplacePolicy& policy);

// The comparison key of a path: its parent's canonical form (none when the
// parent does not exist) and its case-folded name.
struct PathKey {
  std::optional<std::string> parent;
  std::string name;
  bool same_file(const PathKey& o) const { return parent && o.parent && *parent == *o.parent && name == o.name; }
};
PathKey path_key(const fs::path& path);

}  // namespace kestrune::inline session

namespace kestrune::inline session::restore {

// Undoes a restore that stopped while writing the archive's index: cuts the
// archive back to the committed length, writes the saved bytes back and
// saves the journal without its undo list.
Result<void> undo_interrupted(journal::Journal& j, const journal::Paths& paths);
// Makes again, empty, the entries without data that a restore stopped after
// its index took them back from the destination: once undone, the archive no
// longer lists them, and the extraction counts them as made. Never fails;
// what cannot be made (an encrypted 7z header) stays as it is.
void remake_taken_back(const journal::Journal& j, const journal::Paths& paths, const storage::ArchiveStorage& s);

}  // namespace kestrune::inline session::restore
