// The files of one extraction and their lifecycle: beginning it (pointer
// journal, tail, folders file, first journal), saving the journal after each
// commit, checking a journal found beside an archive, and reopening the
// archive it describes. The record itself is in journal_record.hpp; the held
// identity of an archive handed over open is in journal_held.hpp.
//
// `journal::Paths` names the side files. `journal::begin` refuses any choices
// the reading rules would refuse, then writes the files in a fixed order, each
// through the atomic save (split-ZIP pointer journal, tail, folders file,
// journal last, so the journal's presence alone means an extraction is in
// progress). `journal::save` rewrites it atomically after every commit in the
// lowest format that holds it, with a last member `whole_crc`
// (`journal::file_text`: the CRC-32 of the text before it, no member of the
// record), and numbered `journal::WHOLE_CRC_FORMATS` (100) above its format, so
// that the number says the sum must be there (`journal::own_format`).
//
// `journal::check_version` reads the format number first, then the record, its
// sum (required from 102 to 116; a journal numbered 2 to 16 was written before
// it existed and reads as it did, a sum it has still compared), its rules, its
// ties to the archive and the run record, and the tail, and refuses without
// changing anything. A journal it cannot read is refused with what that means
// (`journal::unreadable_journal_error`: the tail is the only index of what is
// left), and a cut archive beside a tail without a journal says so too
// (`journal::lost_journal_error`, from `engine::open_for_extraction`).
//
// A journal whose recorded volumes are all gone and whose run record vouches
// for it, found beside an archive of the same names elsewhere, is taken as
// moved (a folder moved or a drive mounted elsewhere): its parts, and its
// destination when that lay in the archive's folder, are rewritten in memory,
// its run record is copied under the new name, and the resume's listing marks
// and content samples decide; a journal that does not belong is refused, never
// with advice to delete its side files. `journal::open_existing` rebuilds the
// storage from the recorded volumes or the handed-over descriptors
// (`journal::Handover`), checked against the held identity.
//
// `journal::discard` gives an extraction up (the journal first, so a stop
// leaves side files that the next begin replaces); `journal::remove_finished`
// ends a finished one (side files first, then the journal, so a stop leaves a
// finished journal without its tail), and `journal::forget_finished` removes
// the run record once the front end has told the user the extraction is
// complete: a stop before that leaves the record alone, by which the next run
// says so (a run into another folder, which may have started as that one
// finished, says instead that another run extracted the archive, and where).
//
// The journal's optional `listing` (absent in journals of earlier versions,
// which keep the checks they had) is the sum of a mark per unit still to
// extract (`engine::unit_marks`: its start, what the reader lists of its
// entries, and archive bytes no road frees while it is extracted, such as the
// header before an entry's data); each commit subtracts its batch's marks. What
// a start records of the archive (the marks, the run record's content samples,
// the held identity's binding and samples, the saved tail) is what two reads in
// a row agree on, and a resume reads a sample or a sum that differs once more
// before it refuses: one wrong read must not lock out the resume and the
// restore.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/archive/io/bound_volume.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/name_encoding.hpp"
#include "core/base/errors.hpp"
#include "core/records/folders.hpp"
#include "core/records/journal_paths.hpp"
#include "core/records/journal_record.hpp"

namespace kestrune::inline records::journal {

namespace fs = std::filesystem;

// The format number of the split-ZIP pointer journal.
inline constexpr uint32_t POINTER_FORMAT = 1000;
// The largest tail file a start writes is far below this.
inline constexpr uint64_t MAX_TAIL = 1'000'000'000;

Paths paths_for_archive(const fs::path& archive);
// Whether the journal path can be looked up (following a final link).
bool exists(const Paths& p);
// Removes every file of the extraction; a second call finishes what a failed one left.
Result<void> discard(const Paths& p);
// Removes the files of an extraction whose every entry is extracted: the side
// files, then the journal, each removal flushed. The run record stays: until
// the front end has told the user the extraction is complete, it is what
// tells the next run so (forget_finished removes it). A stop anywhere leaves
// a finished journal without its tail, or the record alone, and the next run
// completes the removal.
Result<void> remove_finished(const Paths& p);
// Removes the run record of a finished extraction; never fails.
void forget_finished(const Paths& p);
// A missing file counts as removed; other failures carry "removing {}".
Result<void> remove_if_present(const fs::path& path);
// Removes the temporary files that a save stopped midway leaves beside the
// journal and its side files ("<file>.tmp"), of those only what the saves
// write: a tail's is known by the archive's bytes from `tail_start` on when
// the archive is given, else only an empty one goes.
Result<void> remove_save_leftovers(const Paths& p, const storage::ArchiveStorage* s = nullptr, uint64_t tail_start = 0);
// Removes the folders file when it is one a save wrote; whether none is left.
Result<bool> remove_folders_file(const Paths& p);
// Whether `bytes` are the archive's from `from` on: all of them with
// `whole`, else the first of them, as a save of the tail stopped midway
// leaves.
bool holds_archive_end(const storage::ArchiveStorage& s, uint64_t from, std::string_view bytes, bool whole);
// Clears the side files' names for a start whose tail begins at
// `tail_start`: what an earlier start wrote there goes; a file that may be a
// user's stops the start, named, before anything is written.
Result<void> clear_side_files(const Paths& p, const storage::ArchiveStorage& s, uint64_t tail_start);
// Removes `alternate` only when it is a pointer journal.
Result<void> remove_alternate(const Paths& p);
// Refuses to begin when `alternate` holds something other than a pointer journal.
Result<void> check_alternate(const Paths& p);
bool is_pointer_journal(const fs::path& path);
// Whether `journal` is the journal named after `archive`.
bool is_archive_journal(const Paths& p);
// The display text of the first recorded part.
std::string first_part_name(const Journal& j);
// {"split_zip":"<archive>","version":1000}; fails on a path that is not UTF-8.
Result<std::string> pointer_journal_text(const fs::path& archive);

// ---- beginning and saving

// What the session layer hands to `begin`.
struct StartOptions {
  fs::path output;
  std::vector<fs::path> case_folders;
  std::vector<folders::Folder> folders;  // folders to make, written to the folders file
  std::vector<std::pair<fs::path, std::string>> renamed;
  std::vector<fs::path> made;
  std::optional<Replace> replace;
  std::optional<std::vector<fs::path>> only;
  archive::Kind kind = archive::Kind::Zip;
  uint64_t tail_start = 0;
  uint64_t total_size = 0;
  bool keep = false;
  bool case_beyond_ascii = false;
  bool shared = false;
  bool leave_archive = false;
  std::optional<archive::NameEncoding> names;  // cp437 is recorded as none
  std::optional<uint64_t> listing;             // the sum of the units' marks
};

inline constexpr std::string_view LEAVE_ONLY_WHOLE =
    "only a whole archive in one file, extracted in place, can be left for the caller to delete. Nothing was "
    "modified";
inline constexpr std::string_view SELECTED_NAMES_NOT_UTF8 =
    "this ZIP's names are not UTF-8, and an archive whose parts are in several folders is only extracted with "
    "names that are. Put every part next to the first one and try again. Nothing was modified";
inline constexpr std::string_view SELECTED_CANNOT_START =
    "Kestrune cannot start an extraction with these selected volumes. Nothing was modified";
inline constexpr std::string_view CHOICES_CANNOT_START =
    "Kestrune cannot start an extraction with these choices together. Nothing was modified";

// Writes the side files and the first journal; returns the journal.
Result<Journal> begin(const Paths& p, const storage::ArchiveStorage& s, const StartOptions& o);
// Writes the whole journal atomically, in the format `saved_format` chooses.
Result<void> save(const Journal& j, const Paths& p);
// The lowest format (3 to 11, or 14) that holds what the journal records.
uint32_t min_format_version(const Journal& j);

// ---- checking an existing journal

struct Checked {
  Journal journal;
  std::shared_ptr<const storage::SavedTail> tail;
};

// Reads and checks the journal, its tail and its ties to the archive. A
// finished journal whose tail is gone (`remove_finished` had begun) has no tail.
Result<Checked> check_version(const Paths& p);
Result<void> check_consistency(Journal& j, const Paths& p);
// Formats 12 and 13: fills the reopen list from the run record.
Result<void> check_saved_locations(Journal& j, const fs::path& archive);
bool check_output_record(const Journal& j, const fs::path& archive);
Result<void> check_folders_file(const Journal& j, const Paths& p);
// True for an empty list, or when any path is not a plain-name path.
bool has_unsafe_path(std::span<const fs::path> paths);
// Not empty, and every component a plain name (no root, ".", "..").
bool is_plain_name_path(const fs::path& path);

Error damaged_error(const fs::path& journal);
// A journal that cannot be read, with what that means for the archive: its
// tail, when there is one, is the only index of what is left of it. When the
// output folder it names holds the holding folder, that is named as the
// user's own files.
Error unreadable_journal_error(const Error& err, const Paths& p, const std::optional<fs::path>& output = {});
// An archive that cannot be opened beside a tail and no journal: the same, for
// a journal that is gone.
Error lost_journal_error(const Error& err, const Paths& p);
// `files`: "{} and {}" or "{}, {} and {}" of the journal's own files.
Error does_not_belong_error(const fs::path& journal, const fs::path& archive, std::string_view files);
// "{cause and its causes}. Put it back, or run `kestrune restore` to give the archive back."
Error put_back_error(const Error& cause);

// ---- reopening the archive of a journal

struct Handover;  // journal_held.hpp

// "the progress of {} changed while it was being opened, ..."
Error changed_while_opening_error(const Journal& j);
// The same; the cause is dropped.
Error changed_while_opening_error(const Journal& j, const Error& cause);

// The storage the journal describes: its recorded volumes (or reopen list),
// or, with `handed` holding a held identity, the descriptors handed over.
// `handed` is null when the archive was not handed over this time.
Result<storage::StoragePtr> open_existing(const Journal& j, const Handover* handed, bool writable);
// Format 13: the bindings the run record keeps for the selected volumes.
Result<std::optional<std::vector<VolumeBinding>>> check_selected_volumes(const Journal& j);

}  // namespace kestrune::inline records::journal
