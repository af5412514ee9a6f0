/*
 * Limits a note to once per interval through a marker file that holds the time of the last one as
 * a decimal number. A yes is given only after the new time is written, so asking uses up the
 * interval.
 */
#include "core/session/support.hpp"

#include <cctype>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "core/fs/files.hpp"
#include "core/records/state.hpp"

namespace kestrune::inline session {

// " +1700\n" gives 1700, while "12x", "-5" and a number too large for 64 bits give none, which the
// caller treats as never shown.
std::optional<uint64_t> parse_support_marker(std::string_view t) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

bool support_due_at(uint64_t saved, const std::optional<fs::path>& state_folder, uint64_t now,
                    const SupportUnrecorded& unrecorded) {
  if (saved < SUPPORT_MIN_SAVED || !state_folder) return false;
  const fs::path marker = *state_folder / std::string(SUPPORT_MARKER);
  std::optional<uint64_t> shown;
  {
    std::ifstream in(marker, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      shown = parse_support_marker(ss.str());
    }
  }
  // The first test keeps the subtraction from wrapping when the marker lies ahead of the clock. A
  // marker of 1000000 holds the note back until 3592000.
  if (shown && (now < *shown || now - *shown < static_cast<uint64_t>(SUPPORT_INTERVAL))) return false;
  std::error_code ec;
  fs::create_directories(*state_folder, ec);
  // The note shows only once its time is recorded, so never on every run.
  auto recorded = platform::write_file_atomically(marker, std::to_string(now));
  if (!recorded && unrecorded) unrecorded(recorded.error());
  return recorded.has_value();
}

bool support_due(uint64_t saved, const SupportUnrecorded& unrecorded) {
  const std::time_t t = std::time(nullptr);
  // A failed clock returns -1; cast directly, it would become a huge time and, once recorded, hold
  // back later notes.
  return support_due_at(saved, state::state_folder(), t > 0 ? static_cast<uint64_t>(t) : 0, unrecorded);
}

}  // namespace kestrune::inline session
