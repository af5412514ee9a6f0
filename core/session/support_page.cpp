/*
 * Picks the page by the first two letters of the locale, in either case: "ZH_tw" takes the Chinese
 * page, "z" or an empty locale the English one.
 */
#include "core/session/support_page.hpp"

#include <cctype>

#include "core/base/text.hpp"

namespace kestrune::inline session {

std::string support_page(std::string_view locale, std::string_view source) {
  const bool zh = locale.size() >= 2 && std::tolower(static_cast<unsigned char>(locale[0])) == 'z' &&
                  std::tolower(static_cast<unsigned char>(locale[1])) == 'h';
  return text::format("{}?utm_source={}", zh ? SUPPORT_PAGE_ZH : SUPPORT_PAGE_EN, source);
}

}  // namespace kestrune::inline session
