// Small text helpers shared by every layer: message formatting with "{}" holes
// and the display form of byte strings that may not be UTF-8.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrune::inline base::text {

// Bytes that are not valid UTF-8 become U+FFFD, one per maximal invalid sequence.
std::string lossy_utf8(std::string_view bytes);
// The size of lossy_utf8(bytes), without making it.
size_t lossy_utf8_size(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The code point of the well-formed UTF-8 sequence at bytes[i] and its length;
// length 0 where none starts there: a stray or missing continuation byte, an
// overlong form, a surrogate or a number above 0x10FFFF.
struct CodePoint {
  char32_t value = 0;
  size_t length = 0;
};
CodePoint decode_utf8(std::string_view bytes, size_t i);
// The code point at bytes[i] read by its first byte alone, the bytes after it
// unchecked: the length that byte announces (1 below 0xC0, 4 from 0xF0 up),
// which may pass the end of `bytes`, whose missing bytes add nothing. For a
// text known to be valid, or one shown as it comes.
CodePoint read_utf8(std::string_view bytes, size_t i);
// UTF-16 code units as UTF-8: an unpaired surrogate, and an odd byte at the
// end, each become U+FFFD; with `Unpaired::Keep` such a surrogate becomes
// instead the three bytes UTF-8 would give it were it a character (ED A0 80
// to ED BF BF): not UTF-8, yet they keep the name apart from every other and
// read back to the same unit (`kept_surrogate`), as 7-Zip writes such names
// on this system.
enum class Unpaired : uint8_t { Replace, Keep };
std::string utf16_to_utf8(std::string_view bytes, bool big_endian, Unpaired unpaired = Unpaired::Replace);
// The surrogate kept so at bytes[i], or none.
std::optional<uint16_t> kept_surrogate(std::string_view bytes, size_t i);
// Appends a code point as UTF-8; a surrogate or a number above 0x10FFFF
// becomes U+FFFD.
void append_utf8(std::string& out, uint32_t c);
// A relative path of names only: not empty, no empty or "." component (so no
// separator at either end or doubled), and no ".." unless `parent_ok`.
bool is_names_only(std::string_view path, bool parent_ok = false);

// ASCII case only: other bytes stay as they are.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowered(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// `s` ends with `lower_suffix`, itself in lower case, ignoring ASCII case.
bool iends_with_ascii(std::string_view s, std::string_view lower_suffix);

inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string to_text(char c) { return std::string(1, c); }
inline std::string to_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }
inline std::string to_text(bool b) { return b ? "true" : "false"; }
template <class T>
requires std::is_integral_v<T> std::string to_text(T v) { return std::to_string(v); }

namespace detail {
void format_step(std::string& out, std::string_view& pattern, const std::string& arg);
}

// Replaces each "{}" of the pattern, in order, by the text of the next argument.
template <class... A>
std::string format(std::string_view pattern, const A&... args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  (detail::format_step(out, pattern, to_text(args)), ...);
  out.append(pattern);
  return out;
}

// "1 file", "0 files", "2 files": the singular only for exactly one.
inline std::string counted(uint64_t n, std::string_view one, std::string_view many) {
  return n == 1 ? "1 " + std::string(one) : std::to_string(n) + " " + std::string(many);
}

}  // namespace kestrune::inline base::text
