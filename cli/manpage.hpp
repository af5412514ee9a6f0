// The manual page in roff, generated from the command definition.
#pragma once

#include <string>

#include "cli/definition.hpp"

namespace kestrune::cli {

// Section 1, titled with the program's name, an empty date and a source line
// of the name and version; every subcommand with its options follows.
std::string man_page(const Command& program);

}  // namespace kestrune::cli
