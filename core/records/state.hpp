// The per-user state folder and its two record families: the run record of
// an extraction (`Record`, in "outputs") and the pack record of a pack that
// removes its sources (`PackRecord`, in "outputs/packs"). A record's file name
// is the CRC-32 of a form of the archive's path, eight lower-case hexadecimal
// digits and ".json", so a record is found from the archive path alone; every
// read checks that the record found belongs to that archive before using it.
//
// The folder is `$XDG_STATE_HOME/kestrune`, else `$HOME/.local/state/kestrune`:
// run records in `outputs/<crc32>.json`, pack records in `outputs/packs/`. A run
// record also keeps `samples` of the archive's content, taken when the
// extraction starts, by which a resume tells the archive it left from other
// bytes put in its place.
//
// Nothing is cached: every call asks the environment and the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/archive/io/bound_volume.hpp"
#include "core/base/errors.hpp"
#include "core/base/json.hpp"
#include "core/records/journal_record.hpp"

namespace kestrune::inline records::state {

namespace fs = std::filesystem;

using Parts = std::vector<std::pair<fs::path, uint64_t>>;

// ---- The folder

// The process-wide state folder when one was fixed; else "kestrune" inside an
// absolute XDG_STATE_HOME; else "kestrune" inside HOME/.local/state when HOME
// is absolute; else none. Relative values are ignored. Not created here.
std::optional<fs::path> state_folder();
// Fixes the process-wide state folder; only the first call counts (false
// for a later one).
bool fix_state_folder(const fs::path& folder);

// ---- Record keys and names

uint32_t crc_key_as_given(const fs::path& archive);
uint32_t crc_key_case_folded(const fs::path& archive);
uint32_t crc_key_canonical(const fs::path& archive);
// Canonical, then case-folded, then as given; each only once.
std::vector<uint32_t> candidate_keys(const fs::path& archive);
// "0000001a.json"
std::string record_file_name(uint32_t key);

// <state>/outputs/<key>.json, or none without a state folder.
std::optional<fs::path> output_record_path(uint32_t key);
// <state>/outputs/packs/<canonical key>.json, or none without a state folder.
std::optional<fs::path> pack_record_path(const fs::path& archive);

// ---- Records

// The archives among a run's files that the same command extracts once the
// run completed (--nested): the files it writes whose names may be an
// archive's or a volume's, noted as it starts; once they were looked at, the
// archives found among them (the files then dropped), and those of them
// extracted so far. Each list is stored only when it has paths.
struct NestedStep {
  std::vector<fs::path> files;
  std::vector<fs::path> found;
  std::vector<fs::path> done;
  bool operator==(const NestedStep&) const = default;
};

struct Record {
  fs::path archive;
  fs::path output;
  std::optional<json::Bytes> key;  // canonical form of the archive path
  std::optional<Parts> rar_parts;
  std::optional<std::vector<VolumeBinding>> rar_bindings;
  std::vector<json::Digest> kept_rar_samples;
  // Where volumes of a run with picked volumes now lie (volume index, path);
  // only the desktop program records them.
  std::vector<std::pair<uint64_t, fs::path>> rar_replacements;
  // Spans of the archive as the extraction found it, by which a resume tells
  // the archive it left from other bytes put in its place. None in records
  // written before they were taken.
  std::vector<json::Sample> samples;
  // The run keeps its archive; false in records written before it was kept.
  bool kept = false;
  // Set as a run that keeps its archive or went past damaged entries ends,
  // before its journal goes, so that a stop between the two is still told
  // as that run's end: the run finished, whether it went past damaged
  // entries, and where their list was saved.
  bool finished = false;
  bool damaged = false;
  std::optional<fs::path> damaged_report;
  NestedStep nested;  // empty in records of runs without it
  // What the run was asked to extract, so that its end answers only the same
  // request: every entry (`whole`), or the entries chosen (`selected`, as the
  // archive lists them). Neither in records written before it was kept.
  bool whole = false;
  std::optional<std::vector<fs::path>> selected;
  // The damaged entries a finished run went past, as its journal told them.
  std::vector<journal::DamagedEntry> damaged_entries;
  bool operator==(const Record&) const = default;
};

// What a run is asked to extract, as its record keeps it.
struct Asked {
  bool known = false;                             // false for a record written before it was kept
  std::optional<std::vector<fs::path>> selected;  // none: every entry
};
Asked asked_of(const Record& r);

struct PackRecord {
  fs::path archive;
  fs::path source;
  std::string id;
  bool operator==(const PackRecord&) const = default;
};

inline constexpr std::string_view NO_PROFILE_FOR_EXTRACTION =
    "Kestrune cannot find your profile folder to record this extraction in, which it needs to resume it. Nothing "
    "was modified";
inline constexpr std::string_view NO_PROFILE_FOR_PACK =
    "Kestrune cannot find your profile folder to record this pack in, which it needs to resume it. Nothing was "
    "modified";

// The stored forms (compact JSON; members in declared order, the optional
// ones only when present; `rar_replacements`, `samples` and `damaged_entries`
// only when there are some, `kept`, `finished`, `damaged` and `whole` only
// when set).
Result<std::string> serialize_record(const Record& r);
Result<std::string> serialize_pack_record(const PackRecord& r);
json::Decoded<Record> decode_record(std::string_view bytes);
// The reader the pack engine uses for its records.
json::Decoded<PackRecord> decode_pack_record(std::string_view bytes);

// ---- Run records

Result<void> save_output_record(const fs::path& archive, const fs::path& output, const std::optional<Parts>& parts,
                                const std::optional<std::vector<VolumeBinding>>& bindings,
                                const std::vector<json::Digest>& samples, const std::vector<json::Sample>& content = {},
                                bool kept = false, const Asked& asked = {});
// Marks the archive's record as that of a finished run, which went past the
// `damaged` entries, their list saved at `report` when it could be; an
// archive without a record is left so.
Result<void> note_finished_run(const fs::path& archive, const std::vector<journal::DamagedEntry>& damaged,
                               const std::optional<fs::path>& report);
// Puts `step` in place of the archive's record's nested step; an archive
// without a record is left so.
Result<void> note_nested_step(const fs::path& archive, const NestedStep& step);
// The record in that file when it reads, parses and belongs to the archive.
std::optional<Record> parse_record(const fs::path& record_path, const fs::path& archive);
// The first record of the archive under its candidate keys, with its path.
std::optional<std::pair<fs::path, Record>> read_output_record(const fs::path& archive);
// The archive's record when it holds `key`, names the output folder and
// records exactly these parts.
std::optional<std::pair<fs::path, Record>> find_output_record(const fs::path& archive, const fs::path& output,
                                                              const Parts& parts);
// That record's bindings when there is one per part.
std::optional<std::vector<VolumeBinding>> find_recorded_bindings(const fs::path& archive, const fs::path& output,
                                                                 const Parts& parts);
bool same_location(const fs::path& a, const fs::path& b);
// Removes every record of the archive under any of its keys, flushed; never fails.
void remove_output_record(const fs::path& archive);

// ---- Pack records

Result<void> save_pack_record(const fs::path& archive, const fs::path& source, std::string_view id);
// Removes this computer's pack record of the archive; a failure changes nothing the caller does.
void remove_pack_record(const fs::path& archive);
// The recorded identifier when the archive's pack record names both paths.
std::optional<std::string> adopt_pack_record(const fs::path& archive, const fs::path& source);
// The archives of every pack record whose source is the folder, in listing order.
std::vector<fs::path> list_records(const fs::path& folder);
// One entry of the pack-record folder: its archive when its source is the folder.
std::optional<fs::path> scan_records(const fs::path& entry, const fs::path& folder);
// This computer's pack record of the archive, when it reads and names it.
std::optional<PackRecord> read_pack_record(const fs::path& archive);

}  // namespace kestrune::inline records::state
