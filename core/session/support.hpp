// Whether the support note is due after a run that saved a lot of space by
// extracting in place: at most once in 30 days per user, whichever program
// shows it, the time it was last shown kept in "support-shown" in the state
// folder. Both programs ask here; each adds its own conditions first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/base/errors.hpp"

namespace kestrune::inline session {

namespace fs = std::filesystem;

inline constexpr uint64_t SUPPORT_MIN_SAVED = 5000000000ull;
inline constexpr int64_t SUPPORT_INTERVAL = 2592000;  // 30 days in seconds
inline constexpr std::string_view SUPPORT_MARKER = "support-shown";

// The marker's time, read leniently; none when it holds no number.
std::optional<uint64_t> parse_support_marker(std::string_view text);

// Told why the marker could not be written (the note then stays away).
using SupportUnrecorded = std::function<void(const Error&)>;

// Whether the note is due for `saved` bytes at `now`; when it is, the time is
// recorded in `state_folder` first, and a marker that cannot be written keeps
// the note away.
bool support_due_at(uint64_t saved, const std::optional<fs::path>& state_folder, uint64_t now,
                    const SupportUnrecorded& unrecorded = {});
// The same with the state folder and the clock of the process.
bool support_due(uint64_t saved, const SupportUnrecorded& unrecorded = {});

}  // namespace kestrune::inline session
