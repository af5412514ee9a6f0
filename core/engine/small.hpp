// Small operations the front ends and the engine share: the writers
// setting read from its text, ZIP times, and the clean-up of a failed atomic
// save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/base/errors.hpp"
#include "core/engine/extraction.hpp"

namespace kestrune::inline engine {

namespace fs = std::filesystem;

// "auto"; "off", "0" or "1"; 2 to 16 with an optional leading "+".
Result<WritersSetting> parse_writers(std::string_view text);

// A ZIP date and time as seconds since 1970 in local time.
std::optional<int64_t> dos_time_to_unix(uint16_t date, uint16_t time);
// The failed write of an atomic save: "<path>.tmp" removed when present (a
// failure to remove it only written to standard error), the error returned
// with the caller's context.
Error atomic_save_cleanup(const fs::path& target, Error write_error, std::string_view context);

}  // namespace engine
