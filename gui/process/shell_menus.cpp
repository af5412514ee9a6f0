/*
 * Applies one set of menus to several file managers, building paths and texts from the shared
 * action tables. install_menus and remove_menus go through matching paths, so a menu file added to
 * one needs its counterpart in the other. menus_installed and menus_outdated judge by which files
 * and Thunar entries exist, without comparing the program they start.
 */
#include "gui/process/shell_menus.hpp"

#include <sys/stat.h>

#include "core/base/text.hpp"
#include "gui/process/thunar.hpp"

namespace kestrune::gui::inline process::shell {

namespace {

bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_archive_action(const MenuAction& a) { return a.id != FOLDER_ACTION.id; }

std::string skipped(const Error& e) { return "Thunar: skipped, " + display(e); }

// Every file-manager action, archive actions in table order and then the folder action.
std::vector<const MenuAction*> archive_then_folder() {
  std::vector<const MenuAction*> out;
  for (const auto& a : MENU_ACTIONS)
    if (is_archive_action(a)) out.push_back(&a);
  out.push_back(&FOLDER_ACTION);
  return out;
}

bool thunar_has_pack(const fs::path& config_home) {
  const auto own = read_own_thunar_actions(config_home);
  // The "<" that closes the XML text ends the match at the full id, so a longer id beginning with
  // the same word isn't taken for it.
  return own && own->find("kestrune-" + std::string(FOLDER_ACTION.id) + "<") != std::string::npos;
}

}  // namespace

Result<std::vector<std::string>> install_menus(const MenuFolders& folders, std::string_view program) {
  const fs::path& data = folders.data_home;
  TRY(write_menu_file(kde_service_menu_path(data), kde_service_menu_text(program), true));
  TRY(write_menu_file(kde_folder_menu_path(data), kde_folder_menu_text(program), true));
  // The first failed write returns at once and leaves the files already written in place; a
  // repeated install goes through the whole set again.
  for (const MenuAction* a : archive_then_folder()) {
    const fs::path script =
        is_archive_action(*a) ? nautilus_script_path(data, a->label) : nautilus_folder_script_path(data);
    TRY(write_menu_file(script, nautilus_script_text(program, *a), true));
    TRY(write_menu_file(nemo_action_path(data, a->id), nemo_action_text(program, *a), false));
    TRY(write_menu_file(file_manager_action_path(data, a->id), file_manager_action_text(program, *a), false));
  }
  std::vector<std::string> lines{
      text::format("Dolphin: {}", kde_service_menu_path(data)),
      text::format("GNOME Files: {}", nautilus_scripts_folder(data)),
      text::format("Nemo: {}", nemo_actions_folder(data)),
      text::format("Caja and PCManFM-Qt: {}", file_manager_actions_folder(data)),
  };
  // Thunar comes last and its failure only becomes a line, as the other menus are in place by
  // then.
  if (auto thunar = update_thunar_actions(folders, program); thunar)
    lines.push_back(text::format("Thunar: {} (run `thunar -q` so a running Thunar reads it)",
                                 thunar_file_path(folders.config_home)));
  else lines.push_back(skipped(thunar.error()));
  return lines;
}

Result<std::vector<std::string>> remove_menus(const MenuFolders& folders) {
  const fs::path& data = folders.data_home;
  std::vector<fs::path> paths{kde_service_menu_path(data), kde_folder_menu_path(data),
                              nautilus_folder_script_path(data), nemo_action_path(data, FOLDER_ACTION.id)};
  for (const auto& a : MENU_ACTIONS) {
    if (!is_archive_action(a)) continue;
    paths.push_back(nautilus_script_path(data, a.label));
    paths.push_back(nemo_action_path(data, a.id));
  }
  for (const MenuAction* a : archive_then_folder()) paths.push_back(file_manager_action_path(data, a->id));
  // A failure here returns before the Thunar entries are touched.
  for (const auto& path : paths) TRY(remove_if_present(path));
  std::vector<std::string> lines;
  if (auto thunar = remove_thunar_actions(folders); !thunar) lines.push_back(skipped(thunar.error()));
  return lines;
}

bool menus_installed(const MenuFolders& folders) {
  const fs::path& data = folders.data_home;
  const bool kde = file_exists(kde_service_menu_path(data));
  // Without the KDE service menu the Thunar folder action alone decides. With it, every file
  // manager action must be there, and also either the KDE folder menu or the Thunar folder action.
  if (!kde) return thunar_has_pack(folders.config_home);
  bool all_file_manager = true;
  for (const MenuAction* a : archive_then_folder()) {
    if (!file_exists(file_manager_action_path(data, a->id))) {
      all_file_manager = false;
      break;
    }
  }
  return all_file_manager && (file_exists(kde_folder_menu_path(data)) || thunar_has_pack(folders.config_home));
}

bool menus_outdated(const MenuFolders& folders) {
  const fs::path& data = folders.data_home;
  // With none of these traces the menus count as absent, not outdated. If an update adds an action
  // to the table while the KDE menu is present, its file manager file is missing, menus_installed
  // gives false and this gives true.
  if (file_exists(kde_service_menu_path(data)) || file_exists(file_manager_action_path(data, MENU_ACTIONS[1].id)) ||
      read_own_thunar_actions(folders.config_home))
    return !menus_installed(folders);
  return false;
}

}  // namespace kestrune::gui::inline process::shell
