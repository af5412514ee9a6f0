// Entry names and paths made printable for messages: text that is not UTF-8 is
// repaired (U+FFFD) and control characters are shown as escapes.
//
// The namespace is `display_text`, not `display`: `display(err)` (the text of
// an error chain, core/base/errors.hpp) already holds that name in the base namespace.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::inline base::display_text {

// What an escaping writes beyond the controls.
struct Escapes {
  // Invalid UTF-8 becomes U+FFFD first; without it the bytes are read as
  // they come (a text already known to be valid).
  bool repair = true;
  bool backslash = false;    // a backslash is written as two
  bool quote = false;        // a double quote is written as \"
  bool nul_as_zero = false;  // NUL is written as \0, not \u{0}
};

// The bytes read as UTF-8 (each invalid sequence becomes U+FFFD); every
// character below 0x20 or from 0x7F to 0x9F is written as \t, \n, \r or
// \u{hex} (lowercase, no leading zeros); everything else, the backslash
// included, is copied.
std::string escape_controls(std::string_view bytes);
// The same escaping with what `how` adds.
std::string escape_controls(std::string_view bytes, const Escapes& how);
// The same escaping of a text the caller gives away.
std::string escape_controls_owned(std::string text);
// The same escaping of a path's bytes.
std::string escape_controls_lossy(const std::filesystem::path& path);

}  // namespace kestrune::inline base::display_text
