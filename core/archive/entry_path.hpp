// The one rule that turns a name stored in an archive into a path inside the
// destination folder. Every reader passes entry names and hard-link targets
// through it before anything touches the disk; symbolic-link targets are
// checked by the engine instead.
//
// Every archive name passes through `archive::entry_relative_path` before it
// touches the disk; a name it gives no path for is refused in the words of
// `archive::refused_name_text` (an empty name, a NUL byte and a name of only
// separators and dots are called so, not an escape from the destination).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/errors.hpp"

namespace kestrune::inline archive {

// The relative path ("a/b/c", components joined with "/") for an entry name,
// or none when the name could reach outside the destination: a NUL byte, a
// ".." piece, a drive name ("C:") as the first piece, or nothing left.
// "/" and "\" both separate; empty and "." pieces are dropped. Reads nothing.
std::optional<std::string> entry_relative_path(std::string_view name);

// The refusal of an entry whose name gives no path, `shown` being the name as
// the caller's messages show it: an empty name, a NUL byte, a name of
// nothing but separators and dots, and a name whose ".." pieces stay inside
// the destination ("a/../b") are said as such; any other name would be
// written outside the destination folder.
std::string refused_name_text(std::string_view name, std::string_view shown);

// The longest symbolic-link target this system makes.
inline constexpr size_t MAX_LINK_TARGET = 4095;
// The target as a symbolic link can be made with it: not empty, no NUL byte,
// at most MAX_LINK_TARGET bytes. Any other bytes are taken as they are, as
// a link on disk holds them.
Result<std::string> check_link_target(std::optional<std::string_view> target);

}  // namespace kestrune::inline archive
