// The sponsor page both programs point to: the Chinese page for a "zh"
// locale, the English one otherwise, tagged with the program that sent the user.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::inline session {

inline constexpr std::string_view SUPPORT_PAGE_EN = "https://kestrune.org/support";
inline constexpr std::string_view SUPPORT_PAGE_ZH = "https://kestrune.org/zh/support";

// The page for a locale ("zh..." takes the Chinese one) with "?utm_source=" and `source`.
std::string support_page(std::string_view locale, std::string_view source);

}  // namespace kestrune::inline session
