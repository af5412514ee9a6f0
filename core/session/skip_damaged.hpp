// Going past damaged entries: the checks that a damaged entry can be saved
// safely beside the others, and the switch of a started run to it.
#pragma once

#include <filesystem>

#include "core/base/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/records/journal_paths.hpp"
#include "core/records/journal_record.hpp"

namespace kestrune::inline session {

namespace fs = std::filesystem;

// Refuses an extraction in which a damaged entry could not be saved safely.
Result<void> check_damaged_saving(const engine::Session& archive, const fs::path& destination, bool replaces);
// False when the run's journal cannot go past damaged entries, whatever the archive holds.
bool skip_damaged_possible(const journal::Journal& journal);
// Records going past damaged entries in the journal and switches the session to it.
Result<void> enable_skip_damaged(engine::Session& archive, journal::Journal& journal, const journal::Paths& paths);

}  // namespace kestrune::inline session
