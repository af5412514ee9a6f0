// The extraction journal `<archive>.kestrune` and the records kept with it.
//
// This header holds the record (`Journal` and its nested `Link`, `Replace`,
// `Saved`, `DamagedEntry`), its stored JSON form and its reading, the bytes a
// save writes (own format in declared order, or formats 15 and 16 with every
// object's keys sorted), the file `Identity` record, the damaged-entry report
// line and the renamed-folders rewriting. The journal's files and lifecycle
// (paths, begin, save, check, open) are declared further down by their module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/archive/name_encoding.hpp"
#include "core/records/json.hpp"
#include "core/archive/stream.hpp"

namespace kestrune::inline records::journal {

namespace fs = std::filesystem;

// ============================================================ the record

// Why an entry was set aside as damaged; stored by name.
enum class DamageReason : uint8_t { Checksum, Decode, AfterDamage };
// "checksum", "decode", "after_damage".
std::string_view damage_reason_name(DamageReason r);

// A link to make once every entry is extracted.
struct Link {
  fs::path path;    // where, relative to the output folder
  fs::path target;  // symbolic: the target text; hard: the linked file, relative to the output folder
  bool hard = false;
  bool operator==(const Link&) const = default;
};

// The replace policy's state.
struct Replace {
  bool moved = false;           // what stood in the way is in the holding folder
  std::vector<fs::path> keep;   // paths whose files the policy keeps
  std::vector<fs::path> both;   // paths for which both files are kept
  bool operator==(const Replace&) const = default;
};

// The summary of the folders side file.
struct Saved {
  uint64_t count = 0;  // folder records in the file
  uint32_t crc = 0;    // CRC-32 of its bytes
  bool operator==(const Saved&) const = default;
};

// An entry set aside as damaged.
struct DamagedEntry {
  fs::path path;
  uint64_t size = 0;
  uint64_t saved = 0;        // bytes saved under the name plus ".damaged"
  DamageReason why = DamageReason::Checksum;
  uint64_t reread_from = 0;  // where the second decoding started; 0 for the whole entry
  bool operator==(const DamagedEntry&) const = default;
};

// The extraction journal: 27 stored members in declared order (the order of
// the keys and of the array form), and a few members that are never stored.
struct Journal {
  uint32_t version = 3;                               // 1  format number
  std::string format;                                 // 2  archive kind ("zip", "split-zip", "rar", ...)
  std::vector<std::pair<fs::path, uint64_t>> parts;   // 3  volumes and their lengths at the start
  uint64_t tail_start = 0;                            // 4
  uint32_t tail_crc = 0;                              // 5
  fs::path output;                                    // 6
  uint64_t total_size = 0;                            // 7
  uint64_t committed_len = 0;                         // 8
  std::vector<Link> links;                            // 9
  std::optional<stream::Resume> resume;               // 10 null when no entry is partly extracted
  bool done = false;                                  // 11
  std::optional<std::vector<std::pair<uint64_t, json::Bytes>>> restoring;  // 12
  bool keep = false;                                  // 13
  std::optional<Replace> replace;                     // 14
  std::vector<fs::path> case_folders;                 // 15
  bool case_beyond_ascii = false;                     // 16
  std::optional<Saved> folders;                       // 17
  bool folders_left = false;                          // 18
  std::optional<std::vector<fs::path>> only;          // 19 present and empty: no entry selected
  bool shared = false;                                // 20
  bool skip_damaged = false;                          // 21
  std::vector<DamagedEntry> damaged;                  // 22
  std::optional<archive::NameEncoding> names;         // 23 never cp437
  bool leave_archive = false;                         // 24
  bool emptied = false;                               // 25
  std::vector<std::pair<fs::path, std::string>> renamed;  // 26 folder, new name
  std::vector<fs::path> made;                         // 27

  // ---- never stored (a reader leaves them so)
  bool has_held = false;          // the extraction's Paths has a held-identity record
  std::vector<fs::path> reopen;   // volume paths to reopen; empty: those of `parts`

  // Equal when the 27 stored members are.
  bool same_record(const Journal& o) const;
  bool operator==(const Journal& o) const { return same_record(o); }
};

// The journal in its record form: compact JSON, members in declared order,
// those written only when set left out; fails only on a path that is not
// UTF-8 ("path contains invalid UTF-8 characters"), returning no text.
Result<std::string> serialize(const Journal& j);

// The format number a save writes: 16 when `leave_archive`; else 15 when the
// restart point lies in a 7z block and the own format is neither 12 nor 13;
// else the journal's own format (which is not changed).
uint32_t saved_format(const Journal& j);
// The bytes a save writes: `serialize` for the own format; for 15 and 16 the
// same members as a tree, `version` set to the number, every object's keys in
// ascending byte order.
Result<std::string> saved_text(const Journal& j);
// The journal as a value tree (the same members as `serialize`).
Result<json::Value> to_value(const Journal& j);

// ---- reading (the rules of the record reader)
json::Decoded<Journal> parse(json::Reader& r);
json::Decoded<Link> parse_link(json::Reader& r);
json::Decoded<Replace> parse_replace(json::Reader& r);
json::Decoded<Saved> parse_saved(json::Reader& r);
json::Decoded<DamagedEntry> parse_damaged_entry(json::Reader& r);
json::Decoded<DamageReason> parse_damage_reason(json::Reader& r);
// The whole content of a journal file.
json::Decoded<Journal> decode(std::string_view bytes);

// ============================================================ Identity

// The status identity of a file, from one status query of an open file.
struct Identity {
  uint64_t size = 0;
  json::Time mtime;
  json::Time ctime;
  uint64_t file = 0;    // file number
  uint64_t volume = 0;  // device number
  bool operator==(const Identity&) const = default;
};
// {"size":…,"mtime":[s,ns],"ctime":[s,ns],"file":…,"volume":…}
void write_identity(std::string& out, const Identity& id);
json::Decoded<Identity> parse_identity(json::Reader& r);

// ============================================================ display

// One line of the damaged-entries report.
std::string damaged_entry_line(const DamagedEntry& e);

// Folders renamed when the extraction started: path (relative to the output
// folder, compared component by component) to its new name.
using RenamedFolders = std::map<fs::path, std::string>;

// The path with every renamed folder among its leading components replaced by
// its new name; none when nothing changes (the caller keeps its own path).
std::optional<fs::path> rewrite_renamed(const RenamedFolders& m, const fs::path& p);
// The same rewriting, always returning a new path.
fs::path rewrite_renamed_owned(const RenamedFolders& m, const fs::path& p);
// The map as the journal stores it (`renamed`), in key order.
std::vector<std::pair<fs::path, std::string>> renamed_list(const RenamedFolders& m);

}  // namespace journal

// ============================================================ files and lifecycle
//
// The files of one extraction (`Paths`), beginning it (pointer journal, tail,
// folders file, first journal), saving the journal after each commit,
// checking a journal found beside an archive, and reopening the archive it
// describes. Implemented in journal.cpp; the held identity of an archive
// handed over open is in held.hpp.

#include <memory>
#include <span>

#include "core/archive/bound_volume.hpp"
#include "core/archive/storage.hpp"
#include "core/records/folders.hpp"

namespace kestrune::inline records::journal {

// The format number of the split-ZIP pointer journal.
inline constexpr uint32_t POINTER_FORMAT = 1000;
// The largest tail file a start writes is far below this.
inline constexpr uint64_t MAX_TAIL = 1'000'000'000;

// The paths of one extraction's files.
struct Paths {
  fs::path archive;  // the first volume (the .z01 part of a split ZIP opened from its first part)
  fs::path journal;  // archive + ".kestrune"
  fs::path tail;     // archive + ".kestrune-tail"
  fs::path folders;  // archive + ".kestrune-folders"
  std::optional<fs::path> alternate;  // the pointer journal beside a split ZIP's last part
  std::optional<fs::path> held;       // the held-identity record of an archive handed over open
  bool operator==(const Paths&) const = default;
};

Paths paths_for_archive(const fs::path& archive);
// Whether the journal path can be looked up (following a final link).
bool exists(const Paths& p);
// Removes every file of the extraction; a second call finishes what a failed one left.
Result<void> discard(const Paths& p);
// Removes the files of an extraction whose every entry is extracted: the side
// files, then the journal, then the run record, each removal flushed. A stop
// anywhere leaves a finished journal without its tail, or the record alone,
// and the next run completes the removal.
Result<void> remove_finished(const Paths& p);
// A missing file counts as removed; other failures carry "removing {}".
Result<void> remove_if_present(const fs::path& path);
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
  std::string kind;  // "zip", "split-zip", "rar", "7z", ...
  uint64_t tail_start = 0;
  uint64_t total_size = 0;
  bool keep = false;
  bool case_beyond_ascii = false;
  bool shared = false;
  bool leave_archive = false;
  std::optional<archive::NameEncoding> names;  // cp437 is recorded as none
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
// `files`: "{} and {}" or "{}, {} and {}" of the journal's own files.
Error does_not_belong_error(const fs::path& journal, const fs::path& archive, std::string_view files);
Error not_the_begun_file_error(std::string_view name, std::string_view reason);
// "{cause and its causes}. Put it back, or run `kestrune restore` to give the archive back."
Error put_back_error(const Error& cause);

// ---- reopening the archive of a journal

struct Handover;  // held.hpp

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

}  // namespace journal
