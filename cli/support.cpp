/*
 * Prints the dimmed support line when nothing forbids it: the terminal, quiet and environment
 * tests run first, and the shared due test comes last.
 */
#include "cli/support.hpp"

#include <unistd.h>

#include "cli/status.hpp"
#include "core/fs/files.hpp"

namespace kestrune::cli {

bool support_due(uint64_t saved) {
  return session::support_due(saved, [](const Error& e) { err() << left_behind_line(e); });
}

bool support_allowed(const EnvLookup& env) {
  for (const char* name : {"CI", "KESTRUNE_NO_SUPPORT"}) {
    auto v = env(name);
    // An empty value or exactly "0" counts as unset; CI=false still holds the note back.
    if (v && !v->empty() && *v != "0") return false;
  }
  return true;
}

std::string support_locale(const EnvLookup& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env(name);
    if (v && !v->empty() && text::is_valid_utf8(*v)) return *v;
  }
  return {};
}

std::string support_line(uint64_t saved, std::string_view page) {
  return text::format("Kestrune saved you {}. Support it: {}", platform::format_size(saved), page);
}

void support_note(uint64_t saved) {
  if (::isatty(STDERR_FILENO) != 1 || QUIET) return;
  const EnvLookup env = process_env();
  if (!support_allowed(env)) return;
  // Asked last because it may write the marker: a run that shows nothing must not use up the
  // interval.
  if (!support_due(saved)) return;
  Writer& w = err();
  w << w.styled(support_line(saved, support_page(support_locale(env), "cli")), Style::Dim) + "\n";
}

}  // namespace kestrune::cli
