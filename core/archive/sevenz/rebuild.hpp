// The header restore writes over what is left of a 7z: a new header over the
// blocks that stay, sealed as the old one was, and the signature header that
// points at it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/archive/io/storage.hpp"
#include "core/archive/rebuild.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::sevenz {

// A new header over the blocks that lie wholly before the committed length,
// whose packed data stays where it is, and the signature header that points
// at it. The files without data that the old list holds before the last
// kept file go back in with it: extraction made them first, though they
// take no room in the part of the archive that stays.
Result<NewLayout> rebuild_layout(const storage::ArchiveStorage& s,
                                 const std::shared_ptr<const storage::SavedTail>& tail, uint64_t committed_len,
                                 const std::optional<std::string>& password);

}  // namespace kestrune::inline archive::sevenz
