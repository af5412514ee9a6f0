/*
 * Turns bytes into UTF-8 text whose C0, DEL and C1 controls show as visible escapes. Invalid input
 * goes through `lossy_utf8` first, because the escaping loop takes each sequence's length from its
 * lead byte alone.
 */
#include "core/base/display.hpp"

#include <cstdio>

#include "core/base/text.hpp"

namespace kestrune::inline base::display_text {

namespace {

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Escapes the controls of valid UTF-8 text.
std::string escape_valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_control(cp)) {
      out.append(s.substr(i, n));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out += buf;
    }
    i += n;
  }
  return out;
}

bool needs_escape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // In valid UTF-8, U+0080 to U+009F are C2 followed by 80 to 9F, so the upper bound suffices.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

std::string escape_controls(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return escape_valid(bytes);
  return escape_valid(text::lossy_utf8(bytes));
}

std::string escape_controls_owned(std::string s) {
  // Valid text without controls is handed back without building a second string.
  if (text::is_valid_utf8(s) && !needs_escape(s)) return s;
  return escape_controls(s);
}

std::string escape_controls_lossy(const std::filesystem::path& path) { return escape_controls(path.native()); }

}  // namespace kestrune::inline base::display_text
