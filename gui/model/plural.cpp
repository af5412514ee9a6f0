/*
 * Picks a plural form index from a count by each language's remainder rule, and fills brace
 * placeholders in one pass over the text, so braces inside an inserted argument are not read as
 * placeholders.
 */
#include "gui/model/plural.hpp"

#include <optional>

namespace kestrune::gui::inline model::texts {

namespace {

int64_t positive_mod(int64_t n, int64_t m) {
  const int64_t r = n % m;
  // C++ gives the remainder the sign of n: -3 % 10 is -3, which becomes 7 here.
  return r < 0 ? r + m : r;
}

}  // namespace

int plural_form(int language, int32_t count) {
  const int64_t n = count;
  switch (language) {
    case 1: {  // Arabic
      if (n == 0) return 0;
      if (n == 1) return 1;
      if (n == 2) return 2;
      const int64_t r = positive_mod(n, 100);
      if (r >= 3 && r <= 10) return 3;
      if (r >= 11) return 4;
      // Remainders 0 to 2 outside the exact counts above: 102 gives 5, while 103 gives 3 and 111
      // gives 4.
      return 5;
    }
    case 4: {  // Russian
      const int64_t a = positive_mod(n, 10);
      const int64_t b = positive_mod(n, 100);
      if (a == 1 && b != 11) return 0;
      // 22 gives form 1, but 12 to 14 fall through to form 2.
      if (a >= 2 && a <= 4 && (b < 10 || b > 19)) return 1;
      return 2;
    }
    case 7:  // Simplified Chinese
      return 0;
    default:  // one/other
      return n == 1 ? 0 : 1;
  }
}

std::string fill(std::string_view text, std::span<const std::string> args) {
  std::string out;
  out.reserve(text.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      const size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        const std::string_view inside = text.substr(i + 1, close - i - 1);
        std::optional<size_t> index;
        if (inside.empty()) {
          index = next++;
        } else if (inside.size() <= 2 && inside.find_first_not_of("0123456789") == std::string_view::npos) {
          // At most two digits get here, so stoul can neither throw nor overflow. An explicit
          // index leaves next unchanged.
          index = static_cast<size_t>(std::stoul(std::string(inside)));
        }
        if (index) {
          if (*index < args.size()) out += args[*index];
          else out.append(text.substr(i, close - i + 1));
          i = close + 1;
          continue;
        }
      }
    }
    // Only the one character is copied, so "{a{}" still fills its inner "{}".
    out += text[i++];
  }
  return out;
}

}  // namespace kestrune::gui::inline model::texts
