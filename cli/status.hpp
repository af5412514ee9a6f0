// The exit statuses of kestrune and the one report that turns an error into
// its status. Every road of the program ends in one of these; only `main`
// (and the second Ctrl+C, which ends the process from its own thread) turns
// one into the process's integer.
#pragma once

#include <cstdint>

#include "cli/output.hpp"
#include "core/base/errors.hpp"

namespace kestrune::cli {

enum class ExitStatus : uint8_t {
  Ok = 0,
  // Anything else that went wrong; progress already saved stays saved.
  Failure = 1,
  // The command line did not parse or does not fit the definition.
  Usage = 2,
  // The free space does not hold what the run needs, found before this run
  // changed anything; a resumed extraction keeps its saved progress.
  NoSpace = 3,
  // The archive is damaged, found by check, test or the checks before an
  // extraction starts; nothing was removed.
  Damaged = 4,
  // The archive is password protected and no correct password was given.
  NoPassword = 5,
  // The extraction completed, but went past damaged or lost entries.
  CompletedWithDamage = 6,
  // Paused or stopped with Ctrl+C.
  Interrupted = 130,
};

// The integer the process exits with.
constexpr int exit_code(ExitStatus s) { return static_cast<int>(s); }

// With several archives the command's status is that of the first one that
// did not succeed: `next` replaces `first` only while `first` is Ok.
constexpr void keep_first(ExitStatus& first, ExitStatus next) {
  if (first == ExitStatus::Ok) first = next;
}

// "kestrune: could not remove ...", the line shown before an error whose
// failed save left its temporary file behind; empty for any other error.
std::string left_behind_line(const Error& err);

// "error: " and the error's long form, styled for `w`, and a line end; the
// left-behind line before it where there is one.
std::string error_line(const Error& err, const Writer& w);

// Prints "error: " and the error's long form on standard error, then the
// password advice where it applies; NoPassword for a wrong or missing
// password, Damaged for damage (session::is_damage), Failure otherwise.
ExitStatus report_error(const Error& err);
// The same on `w`, with the terminal question answered by the caller.
ExitStatus report_error(const Error& err, Writer& w, bool stdin_is_terminal);

}  // namespace kestrune::cli
