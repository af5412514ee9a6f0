#include "core/base/locale.hpp"

#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::inline base::locale {

void set_program_locale() {
  std::setlocale(LC_ALL, "C");
  if (!std::setlocale(LC_CTYPE, "") || std::string_view(nl_langinfo(CODESET)) != "UTF-8")
    std::setlocale(LC_CTYPE, "C.UTF-8");
  pin_time_zone();
}

void pin_time_zone() {
  // The zone the C library falls back to when TZ is unset; without that
  // file it uses UTC either way.
  constexpr const char* SYSTEM_ZONE = "/etc/localtime";
  if (std::getenv("TZ")) return;
  std::error_code ec;
  if (!std::filesystem::exists(SYSTEM_ZONE, ec)) return;
  ::setenv("TZ", (std::string(":") + SYSTEM_ZONE).c_str(), 0);
  ::tzset();
}

}  // namespace kestrune::inline base::locale
