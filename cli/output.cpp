/*
 * Carries the program's text to its two standard streams. Each stream is one Writer built on first
 * use, when the environment and a terminal test settle its colour. Text then passes through write,
 * which remembers a failure instead of reporting it, so a command asks failure() at the point
 * where lost output matters.
 */
#include "cli/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/fs/files.hpp"

namespace kestrune::cli {

bool QUIET = false;

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// The order of the tests is the rule: with NO_COLOR=1 and CLICOLOR_FORCE=1 both set the answer is
// no. Those two count only when non-empty, while CLICOLOR refuses colour only as exactly "0".
bool takes_colour(bool is_terminal, const EnvLookup& env) {
  auto set_nonempty = [&](const char* name) {
    auto v = env(name);
    return v && !v->empty();
  };
  auto clicolor = env("CLICOLOR");
  if (set_nonempty("NO_COLOR")) return false;
  if (set_nonempty("CLICOLOR_FORCE")) return true;
  if (clicolor && *clicolor == "0") return false;
  if (!is_terminal) return false;
  auto term = env("TERM");
  if (term && *term != "dumb") return true;
  // Reached on a terminal whose TERM is unset or "dumb": any CLICOLOR but "0", or a CI variable
  // that is set even to nothing, still turns colour on.
  if (clicolor) return true;
  return env("CI").has_value();
}

Writer::Writer(int fd, std::string name, bool colour) : fd_(fd), name_(std::move(name)), colour_(colour) {}

Writer Writer::into(std::string* buffer, bool colour) {
  // The descriptor -1 is never written to, because write returns as soon as it has appended to the
  // buffer.
  Writer w(-1, "the buffer", colour);
  w.buffer_ = buffer;
  return w;
}

void Writer::write(std::string_view s) {
  if (buffer_) {
    buffer_->append(s);
    return;
  }
  if (pipe_closed_ || failure_) return;
  if (auto r = platform::write_all(fd_, s); !r) {
    // EPIPE is kept out of failure_, so a reader that quits early does not make
    // refuse_failed_output end the command.
    if (os_errno(r.error()) == EPIPE) pipe_closed_ = true;
    else failure_ = std::move(r.error()).context("writing {}", name_);
  }
}

std::string Writer::styled(std::string_view text, Style style) const {
  if (!colour_) return std::string(text);
  const char* start = "";
  switch (style) {
    case Style::Bold:
      start = "\x1b[1m";
      break;
    case Style::BoldRed:
      start = "\x1b[1m\x1b[31m";
      break;
    case Style::BoldGreen:
      start = "\x1b[1m\x1b[32m";
      break;
    case Style::Dim:
      start = "\x1b[2m";
      break;
    case Style::Underline:
      start = "\x1b[4m";
      break;
    case Style::BoldUnderline:
      start = "\x1b[1m\x1b[4m";
      break;
  }
  return std::string(start) + std::string(text) + "\x1b[0m";
}

void fill_closed_standard_descriptors() {
  // Going upwards matters: with 0 and 2 closed, the first open yields 0 and the second yields 2.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is this one, since those below are open.
    const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

Writer& out() {
  static Writer w(STDOUT_FILENO, "standard output", takes_colour(isatty(STDOUT_FILENO) == 1, process_env()));
  return w;
}

Writer& err() {
  static Writer w(STDERR_FILENO, "standard error", takes_colour(isatty(STDERR_FILENO) == 1, process_env()));
  return w;
}

}  // namespace kestrune::cli
