#include "gui/process/registration.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include "core/base/text.hpp"
#include "core/fs/platform.hpp"
#include "gui/process/environment.hpp"
#include "gui/process/shell_menus.hpp"

extern char** environ;

namespace kestrune::gui::inline process {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool starts_with_components(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

namespace registration {

bool open_with_launcher(const std::string& address) {
  pid_t pid = 0;
  const char* argv[] = {"xdg-open", address.c_str(), nullptr};
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  if (platform::retry_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Result<std::vector<std::string>> register_context_menu() {
  constexpr std::string_view REFUSAL =
      "the {} version of Kestrune can't add to the file manager's right-click menu; right-click an archive and choose "
      "Open with, then Kestrune";
  if (environment::is_set("FLATPAK_ID")) return fail(REFUSAL, "Flatpak");
  if (environment::is_set("SNAP")) return fail(REFUSAL, "snap");
  const shell::MenuFolders folders = TRY(shell::menu_folders());
  fs::path program;
  if (auto appimage = settings::appimage_path()) program = *appimage;
  else program = TRYC(environment::own_executable(), "finding kestrune-gui itself");
  return shell::install_menus(folders, program.native());
}

Result<std::vector<std::string>> unregister_context_menu() {
  const shell::MenuFolders folders = TRY(shell::menu_folders());
  return shell::remove_menus(folders);
}

Result<std::vector<std::string>> set_context_menu(bool on) {
  if (!on) return unregister_context_menu();
  std::vector<std::string> lines = TRY(register_context_menu());
  std::erase_if(lines, [](const std::string& l) { return l.find(": skipped, ") == std::string::npos; });
  return lines;
}

bool read_menu_state() {
  auto folders = shell::menu_folders();
  if (!folders) return false;
  if (shell::menus_installed(*folders)) return true;
  if (shell::menus_outdated(*folders)) return register_context_menu().has_value();
  return false;
}

}  // namespace registration

namespace settings {

std::optional<fs::path> appimage_path() {
  auto exe = environment::own_executable();
  if (!exe) return std::nullopt;
  const auto own = canonical_of(*exe);
  if (!own) return std::nullopt;
  const auto appimage_var = environment::get("APPIMAGE");
  if (!appimage_var || appimage_var->empty()) return std::nullopt;
  const auto appimage = canonical_of(*appimage_var);
  if (!appimage) return std::nullopt;
  std::optional<fs::path> appdir;
  if (auto dir = environment::get("APPDIR"); dir && !dir->empty()) appdir = canonical_of(*dir);
  if (*own == *appimage || (appdir && starts_with_components(*own, *appdir))) return appimage;
  return std::nullopt;
}

std::string update_address() {
  const std::string page = KESTRUNE_RELEASE_PAGE;
  if (appimage_path()) return page + "/download/Kestrune-x86_64.AppImage";
  return page;
}

void check_for_updates(const std::function<bool(const std::string&)>& open) {
  const std::string address = update_address();
  best_effort(open ? open(address)
                   : registration::open_with_launcher(address));  // nothing is shown when no browser opens
}

}  // namespace settings

}  // namespace kestrune::gui::inline process
