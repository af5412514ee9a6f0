// What check and list print about an archive: the space plan, the note on
// restart points in large solid blocks, the entry table, and the field
// writers of the JSON documents of both commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/output.hpp"
#include "cli/parsed.hpp"
#include "cli/status.hpp"
#include "core/base/errors.hpp"
#include "core/session/session.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

using Json = nlohmann::ordered_json;

// A path as report text, undecodable bytes replaced, backslashes as slashes.
std::string slash_path_text(const fs::path& p);
// The name reports give an archive: its first volume's path as text.
std::string archive_path_text(const fs::path& p);

// "  {label}" padded to 31 columns, then the value.
std::string labelled_line(std::string_view label, std::string_view value);

// ---- the archive's texts

// The end of the last volume as the volume table records it.
uint64_t recorded_size(const engine::Session& a);
// "{size} {what}", or "{current} {what} ({size} originally)" when resuming
// and the archive has been shortened already.
std::string archive_text(const engine::Session& a, std::string_view what, bool resuming);

// ---- the space plan

struct PlanVerdict {
  bool fits = false;
  uint64_t shortfall = 0;
};

// Plans through the session layer and prints the plan on `w`; on an error
// nothing has been printed.
Result<PlanVerdict> print_space_plan(engine::Session& a, const fs::path& destination, const journal::Journal* journal,
                                     uint64_t reserve, bool keep_archive, Writer& w);
// The lines of a computed plan (the printing half).
PlanVerdict write_space_plan(const engine::Session& a, const session::SpacePlan& plan, const journal::Journal* journal,
                             Writer& w);

// ---- restart points in large solid blocks

// The size from which a solid block may be walked as a stream (512 MiB unless
// a test lowers it), and so is searched for restart points.
uint64_t large_solid_block();

struct RestartResult {
  enum class Status : uint8_t { Searched = 0, TimeLimit = 1, NotSearched = 2 };
  enum class Reason : uint8_t {
    Lzma = 0,
    Filter = 1,
    Bcj2 = 2,
    Encrypted = 3,
    OtherMethod = 4,
    InvalidChunks = 5,
    ReadError = 6,
    TooManyChunks = 7,
  };
  std::string method;
  Status status = Status::Searched;
  Reason reason = Reason::Lzma;  // NotSearched only
  uint64_t restart_points = 0;
  uint64_t largest_gap = 0;  // Searched: the largest output distance between restart points
  uint64_t searched = 0;     // TimeLimit: the output searched so far
  uint64_t packed_size = 0;
  uint64_t uncompressed_size = 0;
  // Whether the block may take the stream road on this destination, and why
  // not: a block that cannot is extracted whole whatever its restart points.
  enum class Whole : uint8_t { No, OtherDrive, NoRelease, NoStream };
  Whole whole = Whole::No;
};

// The search of every unit of at least `min_size` bytes, from the last unit
// of the archive to the first; none when the search could not be made. With a
// destination, each block says whether it may be walked as a stream there.
std::optional<std::vector<RestartResult>> analyse_restart_points(engine::Session& a, uint64_t min_size,
                                                                 const std::function<bool()>& stop,
                                                                 const fs::path* destination = nullptr);
// The whole note (without "  note: "), or none for an empty list.
std::optional<std::string> restart_note(const std::vector<RestartResult>& blocks);
// Searches for one second and prints the dimmed note; nothing with --quiet
// or when the archive is kept.
void print_restart_points(engine::Session& a, const fs::path& destination, bool keep_archive, Writer& w);

// ---- the listing

// A name as the table shows it: undecodable bytes replaced, control
// characters escaped.
std::string listed_name(std::string_view name);
// The table and notes of one opened archive.
void write_listing(const session::Session& s, Writer& w);
// Every archive in turn; the status of the first that failed.
ExitStatus print_listing(const std::vector<fs::path>& archives, const Secret& secret);

// ---- JSON fields

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z", none outside the years 0 to 9999.
std::optional<std::string> modified_at_text(const archive::Time& t);
// A path text for JSON: undecodable bytes replaced, backslashes as slashes.
std::string json_path_text(std::string_view bytes);

// The common header of an archive object; `s` null for a failed archive.
Json archive_header(const std::string& archive_path, const session::Session* s);
// Writes the entries array of an archive object as compact JSON text, in
// pieces of about 64 KiB.
void write_entries_json(const engine::Session& a, Writer& w);
Json space_plan_json(const session::SpacePlan& plan);
Json solid_blocks_json(const std::vector<RestartResult>& blocks);
Json damaged_rows(const std::vector<journal::DamagedEntry>& damaged);

// The list --json document; the status of the first archive that failed.
Result<ExitStatus> report_json(const std::vector<fs::path>& archives, const Secret& secret);
// Writes a document compactly, followed by a line feed.
void write_json(const Json& doc, Writer& w);

}  // namespace kestrune::cli
