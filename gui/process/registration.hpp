// Whether the program may add its right-click menus at all, which executable
// they start, and what the callers get back; the running AppImage, which also
// decides the page "Check for updates" opens.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/errors.hpp"

namespace kestrune::gui::inline process {

namespace registration {
// Starts the desktop launcher (xdg-open) on the address or path; true when it ran and succeeded.
bool open_with_launcher(const std::string& address);
// Refused inside Flatpak or Snap; otherwise the five report lines.
Result<std::vector<std::string>> register_context_menu();
Result<std::vector<std::string>> unregister_context_menu();
// The settings switch: on success of an install only the skipped lines stay.
Result<std::vector<std::string>> set_context_menu(bool on);
// Whether the menus are in place now; a partial set is written again first
// (an update left it so). Anything unreadable counts as not installed.
bool read_menu_state();
}  // namespace registration

namespace settings {
// The canonical path of the AppImage this process runs from, or nothing.
std::optional<std::filesystem::path> appimage_path();
// The address "Check for updates" opens.
std::string update_address();
// Opens it with `open` (the desktop launcher when none is given); a failure shows nothing.
void check_for_updates(const std::function<bool(const std::string&)>& open = {});
}  // namespace settings

}  // namespace kestrune::gui::inline process
