// The folder a pack's archive goes back into is in use: files may have been
// added, changed or left behind since the pack removed them. Before the
// engine runs, what already holds the archive's content is removed, and
// everything else in the way is moved aside, each decision recorded in the
// extraction journal first, so that nothing of the folder's own is written over.
#pragma once

#include "core/base/errors.hpp"
#include "core/engine/extraction.hpp"
#include "core/records/journal.hpp"

namespace kestrune::inline session {

// `remove_identical`: files equal to the archive's entry are removed rather
// than kept aside (off for a pack put back into another folder).
Result<void> check_pack_restore_destination(engine::Session& archive, journal::Journal& journal,
                                            const journal::Paths& paths, bool remove_identical);

}  // namespace kestrune::inline session
