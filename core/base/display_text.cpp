/*
 * Makes bytes printable in two steps: a repair to valid UTF-8 when it is asked for and needed,
 * then one walk over the characters that swaps controls for escapes. escape_controls_owned first
 * looks whether there is anything to do, and if not it hands the same string back without building
 * a new one.
 */
#include "core/base/display_text.hpp"

#include <cstdio>

#include "core/base/text.hpp"

namespace kestrune::inline base::display_text {

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Escapes the controls of a text read as UTF-8 without checking it.
std::string escape_read(std::string_view s, const Escapes& how) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto [cp, n] = text::read_utf8(s, i);
    if (cp == '\\' && how.backslash) {
      out += "\\\\";
    } else if (cp == '"' && how.quote) {
      out += "\\\"";
    } else if (cp == 0 && how.nul_as_zero) {
      out += "\\0";
    } else if (!is_control(cp)) {
      out.append(s.substr(i, n));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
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
    // U+0080 to U+009F are the byte pairs C2 80 to C2 9F, so C2 85 needs an escape and C2 A0 does
    // not. The caller has checked the text as UTF-8, so no second byte is below 0x80.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

std::string escape_controls(std::string_view bytes) { return escape_controls(bytes, Escapes{}); }

std::string escape_controls(std::string_view bytes, const Escapes& how) {
  if (!how.repair || text::is_valid_utf8(bytes)) return escape_read(bytes, how);
  return escape_read(text::lossy_utf8(bytes), how);
}

std::string escape_controls_owned(std::string s) {
  if (text::is_valid_utf8(s) && !needs_escape(s)) return s;
  return escape_controls(s);
}

std::string escape_controls_lossy(const std::filesystem::path& path) { return escape_controls(path.native()); }

}  // namespace kestrune::inline base::display_text
