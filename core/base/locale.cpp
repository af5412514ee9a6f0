/*
 * Resets every category to "C" first, since the LC_CTYPE calls after it must override that and
 * nl_langinfo reads their result.
 */
#include "core/base/locale.hpp"

#include <langinfo.h>

#include <clocale>
#include <string_view>

namespace kestrune::inline base::locale {

void set_program_locale() {
  std::setlocale(LC_ALL, "C");
  if (!std::setlocale(LC_CTYPE, "") || std::string_view(nl_langinfo(CODESET)) != "UTF-8")
    std::setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace kestrune::inline base::locale
