// Hexadecimal text of byte strings (the one byte field stored as text: the
// decompression window of a restart point).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::inline base::hex {

inline constexpr std::string_view ODD_LENGTH = "odd-length hex string";
inline constexpr std::string_view BAD_DIGIT = "a hex string holds 0-9 and a-f";

// Two lowercase digits per byte, in order.
std::string encode(std::span<const uint8_t> bytes);
// Two characters per byte, high digit first; 0-9, a-f and A-F. Fails with
// ODD_LENGTH or BAD_DIGIT. No length limit.
std::expected<std::vector<uint8_t>, std::string_view> decode(std::string_view text);

}  // namespace kestrune::inline base::hex
