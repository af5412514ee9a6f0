// Installing, removing and recognising the right-click menus of every file
// manager at once. No state of its own: it all lives in the menu files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.hpp"
#include "gui/process/menus.hpp"

namespace kestrune::gui::inline process::shell {

// Five report lines: Dolphin, GNOME Files, Nemo, Caja and PCManFM-Qt, Thunar.
// A Thunar failure is a "Thunar: skipped, ..." line, not an error.
Result<std::vector<std::string>> install_menus(const MenuFolders& folders, std::string_view program);
// No line, or the one Thunar line.
Result<std::vector<std::string>> remove_menus(const MenuFolders& folders);
// The current set is installed.
bool menus_installed(const MenuFolders& folders);
// Some menu of the program is installed, but not the current set.
bool menus_outdated(const MenuFolders& folders);

}  // namespace kestrune::gui::inline process::shell
