// The folder a pack's archive goes back into is in use: files may have been
// added, changed or left behind since the pack removed them. Before the
// engine runs, everything in the way is moved aside (a file that holds the
// archive's content goes back over the archive's copy, by a rename that
// keeps it as it was), each decision recorded in the extraction journal
// first, so that nothing of the folder's own is deleted or written over.
#pragma once

#include "core/base/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/records/journal.hpp"

namespace kestrune::inline session {

Result<void> check_pack_restore_destination(engine::Session& archive, journal::Journal& journal,
                                            const journal::Paths& paths);

}  // namespace kestrune::inline session
