// The process's locale, set once at start by each front end.
#pragma once

namespace kestrune::inline base::locale {

// Before any thread: the character set (LC_CTYPE) from the environment, as
// the libraries that convert names (UnRAR) expect, or C.UTF-8 when the
// environment's is not UTF-8, since every name Kestrune handles is taken as
// UTF-8; every other category stays "C", so numbers, dates and messages
// never change with the user's locale.
void set_program_locale();

}  // namespace kestrune::inline base::locale
