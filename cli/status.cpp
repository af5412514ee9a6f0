/*
 * Words errors for the terminal and picks the exit status that belongs to them. The report_error
 * overloads share one path, in which the password cases are settled before the test for damage.
 */
#include "cli/status.hpp"

#include <unistd.h>

#include "core/fs/files.hpp"
#include "core/session/queries.hpp"

namespace kestrune::cli {

std::string left_behind_line(const Error& error) {
  const Unchanged* u = find<Unchanged>(error);
  return u && u->left_behind ? "kestrune: " + *u->left_behind + "\n" : std::string();
}

std::string error_line(const Error& error, const Writer& w) {
  return left_behind_line(error) + w.styled("error:", Style::BoldRed) + " " + display(error) + "\n";
}

// A wrong password builds its own line, since error_line would end it before the advice that
// continues the sentence. With a terminal on standard input, a missing password gets no advice
// about options.
ExitStatus report_error(const Error& error, Writer& w, bool stdin_is_terminal) {
  if (holds<WrongPassword>(error)) {
    w << left_behind_line(error) + w.styled("error:", Style::BoldRed) + " " + display(error) +
             ". The password given does not open this archive. Check it and run again.\n";
    return ExitStatus::NoPassword;
  }
  w << error_line(error, w);
  if (holds<PasswordNeeded>(error)) {
    if (!stdin_is_terminal)
      w << "Pass --password, --password-file or --password-stdin, or set KESTRUNE_PASSWORD when not running in a "
           "terminal.\n";
    return ExitStatus::NoPassword;
  }
  return session::is_damage(error) ? ExitStatus::Damaged : ExitStatus::Failure;
}

// isatty gives 1 only for a terminal, so a failed query counts as none.
ExitStatus report_error(const Error& error) { return report_error(error, err(), isatty(STDIN_FILENO) == 1); }

}  // namespace kestrune::cli
