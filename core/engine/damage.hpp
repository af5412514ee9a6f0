// Damaged entries: what decoded of one set aside under ".damaged" and
// recorded (or withdrawn when a retry writes it whole), and the report of
// them that a finished run leaves in the destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/records/journal_record.hpp"

namespace kestrune::inline engine {

namespace fs = std::filesystem;

inline constexpr std::string_view DAMAGED_SUFFIX = ".damaged";
inline constexpr std::string_view REPORT_NAME = "kestrune-damaged-entries.txt";

Result<uint64_t> set_aside_damaged_entry(Session& session, const UnitEntry& entry, const fs::path& working,
                                         const fs::path& final_path, Fault fault, uint64_t reread_from);
void record_damaged_entry(Session& session, const UnitEntry& entry, uint64_t saved, journal::DamageReason why,
                          uint64_t reread_from);
void withdraw_damaged_entries(Session& session, const Unit& unit, const fs::path& destination);
// "{} already exists, and Kestrune does not replace a file it did not
// create. ..." for an existing file, else "creating {}" over the error.
Error wrap_create_error(const fs::path& path, Error io);
Error wrap_save_error(const fs::path& path, Error io);
// Absent when nothing is damaged, else the report's path.
Result<std::optional<fs::path>> compose_damaged_report(const journal::Journal& journal, const fs::path& destination);
// The report of damaged entries and salvage's report of what it could not
// restore, written under REPORT_WORKING_SUFFIX in the output folder the run
// holds, flushed and renamed into place, so a stop leaves no empty or
// partial report under a report's name. A report
// whose first line is the text's (an earlier run's of the same archive) is
// replaced, one that holds the text already is left alone; other files keep
// their names and the next free number is taken.
Result<fs::path> replace_own_report(std::string_view text, const fs::path& destination);
inline constexpr std::string_view REPORT_WORKING_SUFFIX = ".kestrune-part";
std::optional<fs::path> save_damaged_report(const journal::Journal& journal, const fs::path& destination);
Completed run_summary(const journal::Journal& journal, std::optional<std::string> warning, const fs::path& destination,
                      std::vector<std::pair<std::string, std::string>> renames);

}  // namespace kestrune::inline engine
