// Shell completion scripts, generated from the command definition: every
// subcommand, alias, option, value name and help text comes from the table.
#pragma once

#include <string>
#include <string_view>

#include "cli/definition.hpp"
#include "cli/parsed.hpp"

namespace kestrune::cli {

// The script that completes `name` (the command as the user types it).
std::string completion_script(Shell shell, const Command& program, std::string_view name);

// The command name for a script: "ks" when the program was started as ks,
// "kestrune" in every other case.
std::string completion_command_name(std::string_view argv0);

}  // namespace kestrune::cli
