// The help texts, usage lines, usage errors and the version line, rendered
// from the command definition.
#pragma once

#include <string>
#include <vector>

#include "cli/definition.hpp"
#include "cli/output.hpp"

namespace kestrune::cli {

// The command named by `path` (the program's name, then subcommand names).
const Command& command_at(const Command& program, const std::vector<std::string>& path);

// "kestrune extract [OPTIONS] <ARCHIVE>...".
std::string usage_line(const Command& program, const std::vector<std::string>& path);

// The short help (-h) or the long help (--help), styled for `w`.
std::string render_help(const Command& program, const std::vector<std::string>& path, bool long_help, const Writer& w);

// "error: ", the message, the usage line and a pointer to --help.
std::string render_usage_error(const Command& program, const std::vector<std::string>& path, const std::string& message,
                               const Writer& w);

std::string version_text(const Command& program);

// Breaks lines longer than `width` at spaces; every new line gets `indent`.
std::string wrap(const std::string& text, size_t width, size_t indent);

}  // namespace kestrune::cli
