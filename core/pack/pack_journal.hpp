// The pack journal `<archive>.kestrune-pack`: one JSON header line, rewritten
// whole and atomically, then framed records (length, CRC-32, JSON payload)
// appended after each batch. Everything that removes a file, resumes,
// finishes or undoes a pack trusts this file, so reading checks it whole.
//
// The header line holds the records of `journal_records.*` (members left out
// when unset) and is saved through `write_file_atomically`; a frame's length is
// a u32. `check_version` reads it whole: kind and version first, the records up
// to the last good one (a torn tail is what an interrupted append leaves, not a
// fault), then `check`'s consistency rules; `recorded_here` says whether this
// computer's pack record (`state::pack_record_path`) names the same archive,
// folder and id. In memory `journal_len` is the valid length of the file (none:
// the next commit saves it whole).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"
#include "core/pack/journal_records.hpp"
#include "core/pack/pack_paths.hpp"

namespace kestrune::pack {

namespace journal {

inline constexpr std::string_view KIND = "kestrune-pack";
inline constexpr uint32_t VERSION = 2;

// The header line (newline included) of the journal as it would be saved.
Result<std::string> header_line(const Journal& j);

// Writes the whole journal atomically; `journal_len` is the header line's
// length afterwards, none when the save failed.
Result<void> save(Journal& j, const fs::path& path);

// Flushes the journal file and the folder holding its name: a run that was
// killed may have written it without either reaching the disk.
Result<void> flush(const fs::path& path);

// Appends one framed record to `buffer`.
Result<void> write_record(std::string& buffer, const Record& record);

// Reads the framed records from `start`, folding them into `j`; the end of
// the last good record, or the phrase of a fault. A torn tail ends reading.
std::expected<uint64_t, std::string> load(Journal& j, std::string_view bytes, uint64_t start);

// The first inconsistency of the journal, as a phrase.
std::optional<std::string> check(const Journal& j);

// The header object; nothing but whitespace may follow it.
json::Decoded<Journal> parse_header_line(std::string_view bytes);

// An entry or folder name as the journal may hold it.
bool valid_name(std::string_view name);

Error fault_error(const fs::path& journal_path, std::string_view fault);

struct Loaded {
  Journal journal;
  // This computer's state folder records starting this very pack.
  bool recorded_here = false;
};

// Whether the bytes begin with a pack journal's header line that this
// version reads.
bool reads_as_journal(std::string_view bytes);

// The journal beside the archive, read and checked; none when there is none.
Result<std::optional<Loaded>> check_version(const PackPaths& paths);

}  // namespace journal

Error journal_unreadable_error(const fs::path& journal_path);

// 32 lower-case hexadecimal digits.
std::string new_pack_id();
uint64_t random_u64();

// Whole seconds since 1970, rounded towards the past; none when unknown.
std::optional<int64_t> unix_seconds(const std::optional<archive::Time>& t);

// The finished archive's length the journal records.
Result<uint64_t> final_length(const journal::Journal& j);

// The path's metadata, a final link not followed.
Result<struct stat> metadata(const fs::path& path);

}  // namespace kestrune::pack
