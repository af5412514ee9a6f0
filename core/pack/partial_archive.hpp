// The partial archive `<archive>.kestrune-packing` of a pack that removes its
// sources: checked against its journal, cut back to what the journal
// committed, completed into a normal ZIP of exactly that, and given its name.
// `finish` does this on request and removes nothing from the folder.
//
// `PackRun` is one run's context (journal, writer, paths, stop flag, reserve).
// `check_archive_against_journal` opens `<archive>.kestrune-packing`, locks it
// (`lock_archive`, `flock` without waiting), checks under the lock that the
// journal is still the one read (`check_journal_unchanged`: the same committed
// length, entries and state) and cuts it back to the journal's committed length
// (`cut_to_length`, which also gives back blocks allocated past the end), but
// first `find_files_past_journal` walks the local headers past that length and
// refuses when one names a file no longer in the folder: then the journal is
// older than the archive, and the cut would lose the only copy.
// `complete_archive` opens the writer at the committed length with
// `entries_for_writer` (the journal's entries as the writer made them), and
// `write_index` writes the folder entries and the index, cuts, flushes, reads
// it back and saves the journal `done` with `final_len`; the entries it is
// given as `left_out` stay out of the index and the journal (a put-back leaves
// out what needs no putting back). `find_damaged_entries` decodes every
// committed entry against its recorded checksum: a resume refuses over damage
// before it removes anything more or names the archive (`refuse_damaged`, from
// `check_archive_holds_journal`, which finishes the removal of the last
// committed batch, and before the end of a journal already `done`), and
// `finish` completes the archive anyway and then fails naming the damaged file,
// status 4. A partial archive without its journal is opened by `extract
// --salvage`, and every refusal that finds one says so (`lost_journal_advice`).
// `give_archive_name` renames without replacing and recognises a rename made
// before; `discard` and `discard_journal` remove a pack that committed nothing,
// and the journal with this computer's record. `finish` (`pack --finish`)
// chains them; each step leaves a state the same command takes up again.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/fs/platform.hpp"
#include "core/pack/journal_records.hpp"
#include "core/pack/pack_journal.hpp"
#include "core/pack/pack_paths.hpp"
#include "core/pack/plain_pack.hpp"
#include "core/pack/writer.hpp"

namespace kestrune::pack {

// One run of a pack with removal, shared by the batch loop, the index
// writer and the completion of a partial archive.
struct PackRun {
  journal::Journal journal;  // in memory; what is on disk is the last save or commit
  writer::PackWriter writer;
  std::vector<std::pair<std::string, std::string>> not_packed;  // name, reason
  Method method;
  PackPaths paths;
  const std::atomic<bool>* stop = nullptr;
  uint64_t keep_free = 0;
  uint64_t overhead = 0;
  // A journal commit failed: a failed run does not cut the archive back.
  bool keep_batch = false;
  // The journal in memory holds changes that no whole save has written yet.
  bool unsaved = false;
};

// Appends the entries from `first_entry` and the kept records from
// `first_kept` to the journal file, or saves it whole when its valid length
// is not known.
Result<void> commit_batch(PackRun& run, size_t first_entry, size_t first_kept);

// An exclusive lock on the open file, not waiting; held until it is closed.
Result<void> lock_archive(int fd, const fs::path& path);
// Whether `path` still names the open file `fd` (not a link to it): a lock
// taken on a file another run has since removed guards nothing.
Result<bool> names_open_file(int fd, const fs::path& path);

// Truncates the file to `length` and gives back blocks allocated past it.
Result<void> cut_to_length(int fd, const fs::path& path, uint64_t length);

// The index entries of what the journal says is written, as the writer
// would have made them.
std::vector<writer::CentralEntry> entries_for_writer(const std::vector<journal::Entry>& entries);

// The partial archive open for reading and writing, locked, and cut back to
// the journal's committed length once nothing past it is the only copy.
Result<platform::Fd> check_archive_against_journal(const PackPaths& paths, const journal::Journal& j);

// Under the partial archive's lock: the journal on disk is still the one
// `j` was read from (the same committed length and entries, and the same
// state), so no other run has written it since.
Result<void> check_journal_unchanged(const PackPaths& paths, const journal::Journal& j);

// Refuses when an entry written past the committed length names a file that
// is no longer in the folder: cutting it away would lose that file.
Result<void> find_files_past_journal(int fd, const PackPaths& paths, const journal::Journal& j, uint64_t length);

// Writes the folder entries and the index after the committed entries and
// records the final length in the journal; the journal as it is then. The
// entries named in `left_out` stay out of the index and the journal (a
// put-back leaves out what needs no putting back).
Result<journal::Journal> complete_archive(const PackPaths& paths, journal::Journal j,
                                          const std::set<std::string>& left_out, uint64_t keep_free,
                                          const std::atomic<bool>& stop, std::string_view label);

// A committed entry whose data no longer reads back, and why.
struct DamagedEntry {
  std::string name;
  std::string why;
};
// Every committed entry of `j` whose header or data in the open partial
// archive no longer reads back as the journal records it.
std::vector<DamagedEntry> find_damaged_entries(int fd, const journal::Journal& j);
// The refusal of a run that would go on over damaged committed data.
Error damaged_refusal(const PackPaths& paths, const std::vector<DamagedEntry>& damaged, std::string_view ending);
// A resume's check of what earlier runs committed, in the open partial
// archive: refused, before anything more is removed, when any of it no
// longer reads back.
Result<void> refuse_damaged(int fd, const PackPaths& paths, const journal::Journal& j);

// Renames the finished partial archive to the archive's name, never over a file.
Result<void> give_archive_name(const PackPaths& paths, uint64_t final_length);

// A pack that committed nothing: its partial archive and journal removed.
Result<void> discard(const PackPaths& paths, const journal::Journal& j);

// The journal and this computer's record of the pack removed.
Result<void> discard_journal(const PackPaths& paths);

// The folder entries and the index written, the file cut, flushed and read
// back, then the journal saved as done with its final length.
Result<void> write_index(PackRun& run, std::string_view label);

// Finishes the removal of the last committed batch, which a crash may have
// interrupted: every file the journal names that is still in the folder is
// read back against the archive and removed, or kept with its reason.
Result<void> check_archive_holds_journal(PackRun& run);

// The paths of the archive named by the user and its journal, read and
// checked; refused when there is none, as there is nothing `nothing_to` then.
Result<std::pair<PackPaths, journal::Loaded>> journal_of(const fs::path& archive, std::string_view nothing_to);
// The journal beside the archive, read as every pack command reads it; none
// when there is none or it cannot be read.
std::optional<journal::Journal> journal_beside(const PackPaths& paths);
// A pack stopped before its first journal save leaves its partial archive
// empty and no journal (perhaps the journal's temporary file): nothing was
// packed, so nothing was removed. Such a pack's files and record are
// cleared, the temporary file only when it is the pack's own (empty, or it
// reads as a pack journal); the answer is the folder it was packing from (its
// record's, else `into`, else the archive's folder) and the warning naming a
// temporary file left, or none when it is not such a pack.
struct UnsavedStart {
  fs::path folder;
  std::optional<std::string> warning;
};
Result<std::optional<UnsavedStart>> discard_unsaved_start(const PackPaths& paths, const std::optional<fs::path>& into);

struct FinishOutcome {
  fs::path archive;
  fs::path folder;
  uint64_t archive_size = 0;
  uint64_t packed = 0;  // 0 with archive_size 0: nothing was packed, the pack was discarded
  std::optional<std::string> warning;
};

// Makes the partial archive a normal ZIP of what is packed so far; removes
// nothing more from the folder. `archive` may name the archive, its partial
// archive or its journal; `into` is where the folder is now, when it moved.
Result<FinishOutcome> finish(const fs::path& archive, const std::optional<fs::path>& into,
                             const std::atomic<bool>& stop);

}  // namespace kestrune::pack
