// The process entry of kestrune-gui: one Request, then exactly one road.
#pragma once

#include <string>
#include <vector>

#include "gui/process/windows.hpp"

namespace kestrune::gui::inline process::app {

// Runs the arguments after the program name; returns the exit status
// (0 done, 1 error, 2 usage error).
int run(const std::vector<std::string>& args, Windows& windows);

}  // namespace kestrune::gui::inline process::app
