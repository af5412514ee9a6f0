// The support note: one dimmed line after a command that saved a lot of space
// by extracting in place. Shown only to a person at a terminal, at most once
// in 30 days, never under --quiet, in CI or when turned off; the time it was
// last shown is kept in "support-shown" in the state folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/output.hpp"
#include "core/session/support.hpp"
#include "core/session/support_page.hpp"

namespace kestrune::cli {

using session::parse_support_marker;
using session::support_due_at;
using session::SUPPORT_INTERVAL;
using session::SUPPORT_MARKER;
using session::SUPPORT_MIN_SAVED;
using session::SUPPORT_PAGE_EN;
using session::SUPPORT_PAGE_ZH;

// Whether the note is due after `saved` bytes (the decision both programs
// share); a marker that cannot be written is told on standard error.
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
