// The end of an extraction: the links made, folder metadata applied, the
// replace policy settled, the damaged-entries report written, and the archive
// and the journal's files removed once nothing is left to cut.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/records/journal_paths.hpp"
#include "core/records/journal_record.hpp"

namespace kestrune::inline engine {

namespace fs = std::filesystem;

Result<std::vector<std::pair<std::string, std::string>>> complete_extraction(journal::Journal& journal,
                                                                             const journal::Paths& paths,
                                                                             const fs::path& destination);
Result<std::optional<std::string>> apply_folder_metadata(const journal::Journal& journal, const fs::path& folders_file,
                                                         const fs::path& destination);
Error links_left_error(const Error& err);
// Sets `emptied` and saves the journal.
Result<void> mark_emptied(journal::Journal& journal, const journal::Paths& paths);
// Completes an extraction whose every unit is committed.
Result<Completed> finish(journal::Journal journal, const journal::Paths& paths);
Result<Completed> empty_archive(journal::Journal journal, const journal::Paths& paths);
Error archive_still_in_use_error();

// The end-of-run steps after the last commit, with the storage the run holds.
RunOutcome end_of_run(ExtractionRun& run, const fs::path& output);

}  // namespace kestrune::inline engine
