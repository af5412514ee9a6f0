// Where a password comes from: --password, the first line of
// --password-file or of standard input, KESTRUNE_PASSWORD, or the hidden
// prompt on the terminal device. A password lives in memory only and is
// never printed, logged or stored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/output.hpp"
#include "cli/parsed.hpp"
#include "core/base/errors.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

// The most read of a password file's first line.
inline constexpr size_t MAX_PASSWORD_FILE_LINE = 65536;

// Fills `secret.password` from the first source that applies; none stays
// none. `stdin_fd` is read one byte at a time so the rest is left unread.
Result<void> read_password(Secret& secret, const EnvLookup& env, int stdin_fd);
Result<void> read_password(Secret& secret);

// The first line of a private regular file, line ending removed.
Result<std::string> read_password_source(const fs::path& path);

// Writes "Password: " to /dev/tty and reads one line there with echo off.
// The terminal is put back as it was on every way out, a signal included.
Result<std::string> prompt_password();
// The same on a terminal already open (tests use a pseudo-terminal).
Result<std::string> prompt_password_on(int tty_fd);

// Puts back the terminal settings a prompt changed, if one is under way.
// Async-signal-safe: the Ctrl+C handler calls it before it exits.
void restore_prompt_terminal();

}  // namespace kestrune::cli
