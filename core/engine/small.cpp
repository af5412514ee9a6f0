// Small operations the neighbouring layers share so that every caller shows
// the same words: the writers setting, ZIP times, an atomic save's clean-up.
#include "core/engine/small.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/engine/extraction.hpp"

namespace kestrune::inline engine {

// Everything outside the accepted forms ends at the one error below, the empty string included. A
// leading "+" is dropped only for the number, so "+4" gives Count 4, while "+0" and "+1" are
// refused although "0" and "1" mean off.
Result<WritersSetting> parse_writers(std::string_view text) {
  if (text == "auto") return WritersSetting{};
  if (text == "off" || text == "0" || text == "1") return WritersSetting{WritersSetting::Mode::Off, 0};
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // At most nine digits keeps the sum below within 32 bits; leading zeros count, so "004" still
  // gives 4.
  bool numeric = !digits.empty() && digits.size() <= 9 &&
                 std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    uint32_t n = 0;
    for (char c : digits) n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n >= 2 && n <= MAX_WRITERS) return WritersSetting{WritersSetting::Mode::Count, n};
  }
  return fail("expected auto, off or a number from 2 to {}", MAX_WRITERS);
}

// Bit fields: date 0x5921 gives year 44 (2024), month 9, day 1. Only month and day are checked;
// mktime carries an hour or second past its range into the next unit.
std::optional<int64_t> dos_time_to_unix(uint16_t date, uint16_t time) {
  int month = (date >> 5) & 0x0f;
  int day = date & 0x1f;
  if (month < 1 || month > 12 || day == 0) return std::nullopt;
  std::tm tm{};
  tm.tm_year = 1980 + (date >> 9) - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3f;
  tm.tm_sec = 2 * (time & 0x1f);
  // Leaves it to mktime to decide whether daylight saving time held on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

Error atomic_save_cleanup(const fs::path& target, Error write_error, std::string_view context) {
  fs::path tmp(target.native() + ".tmp");
  struct stat st;
  // lstat and unlink act on the name itself, so a link there is removed and its target left alone.
  if (::lstat(tmp.c_str(), &st) == 0 && ::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    Error why = Error::last_os_error();
    std::fprintf(stderr, "%s", text::format("kestrune: could not remove {}: {}\n", tmp, display(why)).c_str());
  }
  return std::move(write_error).context(context);
}

}  // namespace engine
