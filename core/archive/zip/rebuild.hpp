// The index restore writes over what is left of a ZIP: the saved index's
// records of the entries below the committed length, then fresh end records.
#pragma once

#include <cstdint>

#include "core/archive/io/storage.hpp"
#include "core/archive/rebuild.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::zip {

// A one-file ZIP: its one readable index in the saved tail, cut to the
// committed length.
Result<NewLayout> rebuild_layout(const storage::SavedTail& tail, uint64_t committed_len);

// A split set: the index at the committed length of its last kept part, or
// as a new last part when the cut fell on a part's start.
Result<NewLayout> split_rebuild_layout(const storage::ArchiveStorage& s, const storage::SavedTail& tail,
                                       uint64_t committed_len);

}  // namespace kestrune::inline archive::zip
