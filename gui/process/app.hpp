// The process entry of kestrune-gui: one Request, then exactly one road.
//
// `app::run`: the command line (`gui/process/command_line.*`, our own parser,
// statuses 0/1/2) gives one `Request` (`gui/process/request.hpp`) and exactly
// one road: registration (`gui/process/registration.*`: refused when
// `FLATPAK_ID` or `SNAP` is set; the menus start the running AppImage's path or
// `/proc/self/exe`), hand-over, extra `--pack` processes (`posix_spawn`, not
// waited for), then a window.
#pragma once

#include <string>
#include <vector>

#include "gui/process/windows.hpp"

namespace kestrune::gui::inline process::app {

// Runs the arguments after the program name; returns the exit status
// (0 done, 1 error, 2 usage error).
int run(const std::vector<std::string>& args, Windows& windows);

}  // namespace kestrune::gui::inline process::app
