/*
 * Turns bytes into hexadecimal text and back, two characters per byte with the high half first;
 * decoding stops at the first pair that holds a bad digit.
 */
#include "core/base/hex.hpp"

namespace kestrune::inline base::hex {

namespace {

int digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = DIGITS[bytes[i] & 0xF];
  }
  return out;
}

std::expected<std::vector<uint8_t>, std::string_view> decode(std::string_view text) {
  // The length is checked before the digits, so "xyz" fails with ODD_LENGTH. Empty text gives an
  // empty vector.
  if (text.size() % 2) return std::unexpected(ODD_LENGTH);
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit(static_cast<unsigned char>(text[2 * i]));
    int lo = digit(static_cast<unsigned char>(text[2 * i + 1]));
    // digit gives -1 for a bad character, which must be caught before the shift. "3f" gives 3 and
    // 15, joined as 0x3F.
    if (hi < 0 || lo < 0) return std::unexpected(BAD_DIGIT);
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace kestrune::inline base::hex
