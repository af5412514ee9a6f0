// The support note: one dimmed line after a command that saved a lot of space
// by extracting in place. Shown only to a person at a terminal, at most once
// in 30 days, never under --quiet, in CI or when turned off; the time it was
// last shown is kept in "support-shown" in the state folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/output.hpp"
#include "core/session/support_page.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

inline constexpr uint64_t SUPPORT_MIN_SAVED = 5000000000ull;
inline constexpr int64_t SUPPORT_INTERVAL = 2592000;  // 30 days in seconds
inline constexpr std::string_view SUPPORT_MARKER = "support-shown";
using session::SUPPORT_PAGE_EN;
using session::SUPPORT_PAGE_ZH;

// The marker's time, read leniently; none when it holds no number.
std::optional<uint64_t> parse_support_marker(std::string_view text);

// Whether the note is due for `saved` bytes at `now`; when it is, the time is
// recorded in `state_folder` first, and a marker that cannot be written keeps
// the note away.
bool support_due_at(uint64_t saved, const std::optional<fs::path>& state_folder, uint64_t now);
// The same with the state folder and the clock of the process.
bool support_due(uint64_t saved);

using session::support_page;

// Whether the environment lets the note through: CI and KESTRUNE_NO_SUPPORT
// unset, empty or "0".
bool support_allowed(const EnvLookup& env);
// The first of LC_ALL, LC_MESSAGES and LANG that is set, valid and not empty.
std::string support_locale(const EnvLookup& env);

// "Kestrune saved you {}. Support it: {}" with its line break.
std::string support_line(uint64_t saved, std::string_view page);

// The whole decision and the line on standard error; never fails.
void support_note(uint64_t saved);

}  // namespace kestrune::cli
