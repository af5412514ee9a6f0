/*
 * Words the waiting line and prints it at most once per WaitingLine, with the time limit in units
 * that suit its length.
 */
#include "cli/wait.hpp"

#include "core/fs/files.hpp"

namespace kestrune::cli {

std::string wait_text(std::chrono::seconds limit) {
  const uint64_t s = static_cast<uint64_t>(limit.count());
  if (s < 120) return text::format("{} s", s);
  // Divisions cut rather than round: 119 stays "119 s", 179 gives "2 min" and 7260 gives "2 h 1
  // min".
  if (s < 7200) return text::format("{} min", s / 60);
  return text::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

std::string WaitingLine::text() const {
  if (more)
    return text::format(
        "Waiting for {} more free space on the destination (Ctrl+C to stop; the run can be resumed). Giving up in "
        "{}.\n",
        platform::format_size(*more), wait_text(limit));
  return text::format(
      "Waiting for more free space on the destination (Ctrl+C to stop; the run can be resumed). Giving up in {}.\n",
      wait_text(limit));
}

void WaitingLine::show(Writer& w) {
  if (printed) return;
  printed = true;
  w << text();
}

}  // namespace kestrune::cli
