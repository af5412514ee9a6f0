#include "core/base/display_text.hpp"

#include <cstdio>

#include "core/base/text.hpp"

namespace kestrune::inline base::display_text {

namespace {

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Escapes the controls of a text read as UTF-8 without checking it.
std::string escape_read(std::string_view s, const Escapes& how) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0xC0 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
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
