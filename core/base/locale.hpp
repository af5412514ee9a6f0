// The process's locale, set once at start by each front end.
//
// Both programs call `locale::set_program_locale()` first (the desktop program
// again once Qt has set every category from the environment): only LC_CTYPE
// follows the environment (C.UTF-8 when it is not UTF-8), so UnRAR converts RAR
// 2.x/3.x names as UTF-8 while numbers in messages and JSON stay in the C locale.
// It also pins the time zone (`locale::pin_time_zone`): with TZ unset it sets TZ
// to `:/etc/localtime`, the same zone, so the C library reads that file once
// instead of checking it at every local-time conversion (UnRAR makes one per
// header).
#pragma once

namespace kestrune::inline base::locale {

// Before any thread: the character set (LC_CTYPE) from the environment, as
// the libraries that convert names (UnRAR) expect, or C.UTF-8 when the
// environment's is not UTF-8, since every name Kestrune handles is taken as
// UTF-8; every other category stays "C", so numbers, dates and messages
// never change with the user's locale. It also pins the time zone.
void set_program_locale();

// Before any thread: with TZ unset, sets it to the system's zone file, which
// the C library then reads once. Unset, every local-time conversion checks
// that file again (UnRAR converts the time of each header it reads).
void pin_time_zone();

}  // namespace kestrune::inline base::locale
