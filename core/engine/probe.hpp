// The password probe: the password proven on the smallest encrypted unit
// before a run changes anything, decoding only as much as needed and writing
// nothing.
//
// `engine::probe_password` decodes at most 64 MiB of the smallest encrypted
// unit and reports `WrongPassword` only for decoding or check failures; a unit
// refused as `Unsupported`, or damaged by records that disagree
// (`RecordsDisagree`), says nothing about the password and the next smallest
// is tried (none left: nothing to prove).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/errors.hpp"
#include "core/engine/extraction_run.hpp"

namespace kestrune::inline engine {

inline constexpr uint64_t PROBE_LIMIT = 67108864;  // decoded at most, 64 MiB
inline constexpr size_t PROBE_BUFFER = 1048576;

// The encrypted unit with the fewest bytes, units holding bytes first; the
// first of equals. None when none is encrypted.
std::optional<size_t> smallest_encrypted_unit(const UnitTable& units);
// Proves the password on that unit, decoding only as much as needed and
// writing nothing; a unit the reader refuses as Unsupported before decoding,
// or whose records disagree, is passed over for the next smallest. None: proven, or nothing to prove.
// PasswordNeeded passes through; a decoding or password-check failure is
// WrongPassword; a failure to read the archive is returned as itself.
std::optional<Error> probe_password(Session& session);

}  // namespace kestrune::inline engine
