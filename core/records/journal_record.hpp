// The extraction journal's record: `Journal` and its nested `Link`,
// `Replace`, `Saved`, `DamagedEntry`, its stored JSON form and its reading,
// the bytes a save writes (own format in declared order, or formats 15 and 16
// with every object's keys sorted), the file `Identity` record, the
// damaged-entry report line and the renamed-folders rewriting. The files the
// record is kept in and their lifecycle are in journal.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/archive/kind.hpp"
#include "core/archive/name_encoding.hpp"
#include "core/archive/stream.hpp"
#include "core/base/errors.hpp"
#include "core/base/json.hpp"

namespace kestrune::inline records::journal {

namespace fs = std::filesystem;

// The folder in the destination that holds the files a run moved out of its
// way, until it ends.
inline constexpr std::string_view HOLDING_FOLDER = ".kestrune-replaced";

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
  // A hard link's own header: what a tar index rebuilt around it writes again.
  std::optional<int64_t> mtime;  // seconds since 1970
  std::optional<uint32_t> mode;
  bool operator==(const Link&) const = default;
};

// The replace policy's state.
struct Replace {
  bool moved = false;          // what stood in the way is in the holding folder
  std::vector<fs::path> keep;  // paths whose files the policy keeps
  std::vector<fs::path> both;  // paths for which both files are kept
  // Paths in the way whose files were chosen one by one to be replaced,
  // beside `keep` or `both`, so that a resumed move aside does not take them
  // for files that appeared since; cleared once `moved`. Empty in older
  // journals, whose move aside takes every unlisted file for one.
  std::vector<fs::path> replacing;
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
  uint64_t saved = 0;  // bytes saved under the name plus ".damaged"
  DamageReason why = DamageReason::Checksum;
  uint64_t reread_from = 0;  // where the second decoding started; 0 for the whole entry
  bool operator==(const DamagedEntry&) const = default;
};

// The extraction journal: 28 stored members in declared order (the order of
// the keys and of the array form), and a few members that are never stored.
// The number beside each stored member is its place in the array form.
struct Journal {
  uint32_t version = 3;                              // 1  format number
  std::optional<archive::Kind> format;               // 2  archive kind, stored by its name ("zip", "split-zip", ...)
  std::string unknown_format;                        // 2  with no kind: the name as read, written back as it was
  std::vector<std::pair<fs::path, uint64_t>> parts;  // 3  volumes and their lengths at the start
  uint64_t tail_start = 0;                           // 4
  uint32_t tail_crc = 0;                             // 5
  fs::path output;                                   // 6
  uint64_t total_size = 0;                           // 7
  uint64_t committed_len = 0;                        // 8
  std::vector<Link> links;                           // 9
  std::optional<stream::Resume> resume;              // 10 null when no entry is partly extracted
  bool done = false;                                 // 11
  std::optional<std::vector<std::pair<uint64_t, json::Bytes>>> restoring;  // 12
  bool keep = false;                                                       // 13
  std::optional<Replace> replace;                                          // 14
  std::vector<fs::path> case_folders;                                      // 15
  bool case_beyond_ascii = false;                                          // 16
  std::optional<Saved> folders;                                            // 17
  bool folders_left = false;                                               // 18
  std::optional<std::vector<fs::path>> only;                               // 19 present and empty: no entry selected
  bool shared = false;                                                     // 20
  bool skip_damaged = false;                                               // 21
  std::vector<DamagedEntry> damaged;                                       // 22
  std::optional<archive::NameEncoding> names;                              // 23 never cp437
  bool leave_archive = false;                                              // 24
  bool emptied = false;                                                    // 25
  std::vector<std::pair<fs::path, std::string>> renamed;                   // 26 folder, new name
  std::vector<fs::path> made;                                              // 27
  std::optional<uint64_t> listing;  // 28 the sum of the marks of the units left; none in older journals

  // ---- never stored (a reader leaves them so)
  bool has_held = false;         // the extraction's Paths has a held-identity record
  std::vector<fs::path> reopen;  // volume paths to reopen; empty: those of `parts`

  // Equal when the 28 stored members are.
  bool same_record(const Journal& o) const;
  bool operator==(const Journal& o) const { return same_record(o); }
};

// The journal in its record form: compact JSON, members in declared order,
// those written only when set left out; what the archive's names give
// (links, damaged entries, replace lists, case folders, renamed and made
// folders) is written as names (`json::write_name`), whatever their bytes.
// Fails only on a volume, output or selected path that is not UTF-8 ("path
// contains invalid UTF-8 characters"), returning no text.
Result<std::string> serialize(const Journal& j);

// The journal's archive kind as it is stored: the kind's name, or the
// unknown name it was read with.
std::string_view format_name(const Journal& j);
// The journal's archive kind, or the refusal of the unknown name it was read with.
Result<archive::Kind> recorded_kind(const Journal& j);

// The format number a save writes: 16 when `leave_archive`; else 15 when the
// restart point lies in a 7z block and the own format is neither 12 nor 13;
// else the journal's own format (which is not changed).
uint32_t saved_format(const Journal& j);
// The bytes a save writes: `serialize` for the own format; for 15 and 16 the
// same members as a tree, `version` set to the number, every object's keys in
// ascending byte order.
Result<std::string> saved_text(const Journal& j);
// What a save writes to the file: `saved_text` with the member "whole_crc"
// added last, the CRC-32 of that text (last in either order of keys), and the
// number `saved_format` + WHOLE_CRC_FORMATS as `version`. The member is no
// member of the record: a reader skips it as an unknown key, and
// `check_version` compares it.
Result<std::string> file_text(const Journal& j);
// A file numbered WHOLE_CRC_FORMATS + N holds a journal of format N that must
// end in a "whole_crc" that holds; a file numbered N itself was written
// before the member existed, and is read as it was then (a sum it has is
// still compared). The number tells the two apart, so that no edit of the
// member alone makes a journal of this kind read as an older one.
inline constexpr uint32_t WHOLE_CRC_FORMATS = 100;
// The format a file's `version` number stands for: itself, or N for
// WHOLE_CRC_FORMATS + N when N is a format (2 to 16).
uint32_t own_format(uint32_t file_number);
// Whether a file with that number must carry a "whole_crc" that holds.
bool needs_whole_crc(uint32_t file_number);
// The number of a "whole_crc" member that ends the file's text, if one does.
std::optional<uint32_t> stated_whole_crc(std::string_view file);
// Whether the file's text ends in the member "whole_crc" holding `crc`, and
// the text without it has that CRC-32: any other change of the file fails.
bool whole_crc_holds(std::string_view file, uint32_t crc);
// The journal as a value tree (the same members as `serialize`).
Result<json::Value> to_value(const Journal& j);

// ---- reading (the rules of the record reader)
json::Decoded<Journal> parse(json::Reader& r);
json::Decoded<Link> parse_link(json::Reader& r);
json::Decoded<Replace> parse_replace(json::Reader& r);
json::Decoded<Saved> parse_saved(json::Reader& r);
json::Decoded<DamagedEntry> parse_damaged_entry(json::Reader& r);
json::Status write_damaged(std::string& out, const DamagedEntry& e);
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

}  // namespace kestrune::inline records::journal
