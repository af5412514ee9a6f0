// The one UTF-8 decoder: every well-formed form at its edges, and each kind of
// ill-formed sequence, which it refuses whole rather than decoding a number
// that no valid text holds.
#include "core/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace kestrune;

namespace {

struct Case {
  std::string bytes;
  char32_t value;  // meaningful when length > 0
  size_t length;   // 0: no valid sequence starts there
};

std::string hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  return out;
}

TEST(DecodeUtf8, ValidAndInvalidSequences) {
  const Case cases[] = {
      // Well formed, at the edges of each length and around the surrogates.
      {"\x41", 0x41, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC3\xA9tail", 0xE9, 2},
      // A continuation byte with no lead, and bytes that never lead.
      {"\x80", 0, 0},
      {"\xBF", 0, 0},
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xF8\x88\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      // Overlong forms, among them a space and a NUL in two bytes.
      {"\xC0\x80", 0, 0},
      {"\xC0\xA0", 0, 0},
      {"\xC1\xBF", 0, 0},
      {"\xE0\x80\x80", 0, 0},
      {"\xE0\x9F\xBF", 0, 0},
      {"\xF0\x80\x80\x80", 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0},
      // Surrogates and numbers above 0x10FFFF.
      {"\xED\xA0\x80", 0, 0},
      {"\xED\xBF\xBF", 0, 0},
      {"\xF4\x90\x80\x80", 0, 0},
      // Cut short, or a continuation byte missing inside.
      {"\xC2", 0, 0},
      {"\xE0\xA0", 0, 0},
      {"\xF0\x90\x80", 0, 0},
      {"\xC2\x41", 0, 0},
      {"\xE2\x28\xA1", 0, 0},
      {"\xF0\x90\x28\x80", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    const text::CodePoint got = text::decode_utf8(c.bytes, 0);
    EXPECT_EQ(got.length, c.length);
    if (c.length) {
      EXPECT_EQ(static_cast<uint32_t>(got.value), static_cast<uint32_t>(c.value));
    }
    // What it accepts is exactly what the repair keeps.
    EXPECT_EQ(c.length != 0, text::is_valid_utf8(c.bytes.substr(0, c.length ? c.length : c.bytes.size())));
  }
}

TEST(DecodeUtf8, StartsWhereItIsToldAndStopsAtTheEnd) {
  const std::string s = "a\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(text::decode_utf8(s, 1).value, U'\u20AC');
  EXPECT_EQ(text::decode_utf8(s, 1).length, 3u);
  EXPECT_EQ(text::decode_utf8(s, 4).value, U'\U0001F600');
  EXPECT_EQ(text::decode_utf8(s, 2).length, 0u);
  EXPECT_EQ(text::decode_utf8(s, s.size()).length, 0u);
  EXPECT_EQ(text::decode_utf8(std::string_view(s).substr(0, 7), 4).length, 0u);
}

}  // namespace
