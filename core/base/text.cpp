/*
 * Checks, decodes, repairs and writes UTF-8 by hand, and compares or fills in plain text. Strict
 * decoding, validation and both lossy functions rely on valid_sequence to say what is well formed;
 * where it answers 0, the lossy ones ask invalid_span how far to skip, so the text and its
 * predicted size agree. UTF-16 conversion writes its code points through append_utf8. No state is
 * kept between calls.
 */
#include "core/base/text.hpp"

namespace kestrune::inline base::text {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
size_t valid_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 match no branch: they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // After E0, a second byte below A0 would be overlong; after ED, one above 9F would encode a
    // surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // F0 needs at least 90 to reach 0x10000, and F4 at most 8F to stay within 0x10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + 1 >= s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

// How many bytes of an invalid sequence at s[i] one U+FFFD stands for: the
// longest prefix of a well-formed sequence, at least one byte.
size_t invalid_span(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
  if (n == 1) return 1;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  size_t k = 1;
  // The second byte has the narrowed range of valid_sequence, so E2 82 41 gives 2 and leaves the
  // 41 to be read as "A", while ED A0 80 gives 1 and its other two bytes are then judged alone.
  if (i + k < s.size() && b(i + k) >= lo && b(i + k) <= hi) {
    ++k;
    while (k < n && i + k < s.size() && (b(i + k) & 0xC0) == 0x80) ++k;
  }
  return k;
}

// The number the `n` bytes at s[i] make, fewer at the end of `s`: the lead
// byte's low bits, then six of each byte after it.
char32_t bits_of(std::string_view s, size_t i, size_t n) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The mask drops the length marker: 1F, 0F or 07 for 2, 3 or 4 bytes. E2 82 AC starts as 2,
  // becomes 0x82, then 0x20AC.
  char32_t c = n == 1 ? b(0) : b(0) & (0x3F >> (n - 1));
  for (size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (b(k) & 0x3F);
  return c;
}

}  // namespace

CodePoint decode_utf8(std::string_view s, size_t i) {
  if (i >= s.size()) return {};
  const size_t n = valid_sequence(s, i);
  // Length 0 means no progress, so a loop that adds the length must handle this case itself.
  if (n == 0) return {};
  return {bits_of(s, i, n), n};
}

CodePoint read_utf8(std::string_view s, size_t i) {
  if (i >= s.size()) return {};
  const unsigned char c = static_cast<unsigned char>(s[i]);
  const size_t n = c < 0xC0 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  return {bits_of(s, i, n), n};
}

bool is_names_only(std::string_view path, bool parent_ok) {
  if (path.empty()) return false;
  size_t i = 0;
  // The bound includes path.size() so that a final "/" yields one more, empty component: for "a/"
  // the second round starts at 2 and fails, while for "a" i is already 2, past the size of 1.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view c = path.substr(i, j - i);
    if (c.empty() || c == "." || (c == ".." && !parent_ok)) return false;
    i = j + 1;
  }
  return true;
}

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool iends_with_ascii(std::string_view s, std::string_view lower_suffix) {
  // Without this test the subtraction below would wrap around.
  if (s.size() < lower_suffix.size()) return false;
  const std::string_view tail = s.substr(s.size() - lower_suffix.size());
  for (size_t i = 0; i < lower_suffix.size(); ++i)
    if (ascii_lower(tail[i]) != lower_suffix[i]) return false;
  return true;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = valid_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Valid runs are copied whole.
    size_t end = i;
    while (end < s.size()) {
      const size_t n = valid_sequence(s, end);
      if (n == 0) break;
      end += n;
    }
    out.append(s.substr(i, end - i));
    i = end;
    // Here s[i] starts no valid sequence, and invalid_span is at least 1, so the loop always
    // advances.
    if (i < s.size()) {
      out.append("\xEF\xBF\xBD");
      i += invalid_span(s, i);
    }
  }
  return out;
}

size_t lossy_utf8_size(std::string_view s) {
  size_t size = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++size;
      ++i;
      continue;
    }
    const size_t n = valid_sequence(s, i);
    if (n) {
      size += n;
      i += n;
    } else {
      // U+FFFD takes three bytes in UTF-8, however many bytes it replaces.
      size += 3;
      i += invalid_span(s, i);
    }
  }
  return size;
}

namespace {

constexpr uint32_t REPLACEMENT = 0xFFFD;

}  // namespace

void append_utf8(std::string& out, uint32_t c) {
  // Done before the length is chosen, so the last branch never sees a number that needs more than
  // four bytes.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = REPLACEMENT;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<uint16_t> kept_surrogate(std::string_view bytes, size_t i) {
  // Written without i + 3, which could overflow; the size test comes first so that the subtraction
  // cannot wrap.
  if (bytes.size() < 3 || i > bytes.size() - 3) return std::nullopt;
  const auto a = static_cast<uint8_t>(bytes[i]), b = static_cast<uint8_t>(bytes[i + 1]),
             c = static_cast<uint8_t>(bytes[i + 2]);
  if (a != 0xED || (b & 0xE0) != 0xA0 || (c & 0xC0) != 0x80) return std::nullopt;
  // ED A0 80 gives 0xD000 + 0x800 = 0xD800, and ED BF BF gives 0xDFFF.
  return static_cast<uint16_t>(0xD000 | (b & 0x3F) << 6 | (c & 0x3F));
}

std::string utf16_to_utf8(std::string_view bytes, bool big_endian, Unpaired unpaired) {
  std::string out;
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) -> uint32_t {
    const auto a = static_cast<uint8_t>(bytes[2 * i]);
    const auto b = static_cast<uint8_t>(bytes[2 * i + 1]);
    return big_endian ? (uint32_t{a} << 8 | b) : (uint32_t{b} << 8 | a);
  };
  auto lone = [&](uint32_t u) {
    if (unpaired == Unpaired::Replace) {
      append_utf8(out, REPLACEMENT);
      return;
    }
    // Written by hand because append_utf8 would turn the surrogate into U+FFFD. The first byte is
    // constant, as every surrogate has D as its top four bits.
    out += static_cast<char>(0xED);
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  };
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units) {
        const uint32_t low = unit(i + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra step then passes over
          // the low half.
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      lone(u);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      lone(u);
    } else {
      append_utf8(out, u);
    }
  }
  if (bytes.size() % 2 != 0) append_utf8(out, REPLACEMENT);
  return out;
}

namespace detail {
void format_step(std::string& out, std::string_view& pattern, const std::string& arg) {
  size_t at = pattern.find("{}");
  if (at == std::string_view::npos) return;  // more arguments than holes: the rest are dropped
  out.append(pattern.substr(0, at));
  out.append(arg);
  // Only the rest of the pattern is searched next, so a "{}" inside an argument's text is never
  // filled.
  pattern.remove_prefix(at + 2);
}
}  // namespace detail

}  // namespace kestrune::inline base::text
