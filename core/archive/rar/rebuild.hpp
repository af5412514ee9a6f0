// The end restore writes over what is left of a RAR set: an end-of-archive
// header (encrypted as the archive's headers are) at the committed length,
// and the main header's locator cleared, since what it points at went with
// the cut.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/archive/io/storage.hpp"
#include "core/archive/rebuild.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::rar {

// An end-of-archive header closes the archive at the committed length.
// `password`: needed when the archive encrypts its headers.
Result<NewLayout> rebuild_layout(const storage::ArchiveStorage& s, uint64_t committed_len,
                                 const std::optional<std::string>& password);

// Clears the flags of every locator record in a RAR 5 main header (`h` from
// its size field, its type at `fields`): the records they point at, a
// quick-open record and a recovery record near the archive's old end, went
// with the cut. Whether anything changed; the length stays the same.
Result<bool> clear_rar5_locator(std::span<uint8_t> h, size_t fields);

}  // namespace kestrune::inline archive::rar
