// The right-click menus' shared vocabulary, their folders, the texts of the
// menu files of KDE, Nemo, GNOME Files and Caja/PCManFM-Qt, and the two
// writers of menu files. Plain functions without state.
//
// With `shell_menus` and `thunar`: the menu vocabulary and XDG folders, the
// file texts (KDE and Nemo `Exec` lines quoted and escaped by the Desktop Entry
// rules: the path in double quotes, `%` doubled, then the string escapes;
// Caja/PCManFM-Qt and Thunar single-quoted), the two writers (menu files in
// place; `uca.xml` through `name.PID-N.kestrune-tmp`, following a link, keeping
// its mode), and the whole install, removal and installed/outdated checks.
// Thunar's `uca.xml` is edited with a scanner of the subset of XML it uses,
// never a parser: anything outside the subset leaves the file untouched with
// "... is not a Thunar actions file Kestrune can edit". Only blocks whose
// `unique-id` begins with `kestrune-` are taken out; a file the program created
// (marker `kestrune/thunar-uca-created`, the FNV-1a hash of the text it started
// from) is deleted only when what is left is byte for byte that text or the
// first system `uca.xml`, so a comment or attribute the user added is never
// lost.
#pragma once

#include <array>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.hpp"

namespace kestrune::gui::inline process::shell {

namespace fs = std::filesystem;

struct MenuAction {
  std::string_view id;
  std::string_view label;
  std::string_view args;
};

// The folder action first, then the five archive actions; every menu file,
// action list and removal list follows this order.
inline constexpr std::array<MenuAction, 6> MENU_ACTIONS{{
    {"pack", "Pack with Kestrune", "--pack"},
    {"extract-files", "Extract files\u2026", "--extract-files"},
    {"extract-here", "Extract here", "--extract-here"},
    {"extract-here-keep", "Extract here (keep archive)", "--keep-archive --extract-here"},
    {"extract-to", "Extract to a new folder", "--extract-to"},
    {"test", "Test archive", "--test"},
}};
inline const MenuAction& FOLDER_ACTION = MENU_ACTIONS[0];

inline constexpr std::array<std::string_view, 16> ARCHIVE_EXTENSIONS{
    "zip", "7z", "tar", "tgz", "gz", "tbz2", "tbz", "bz2", "txz", "xz", "zst", "tzst", "001", "z01", "rar", "r00"};

inline constexpr std::string_view ARCHIVE_MIME_TYPES =
    "application/zip;application/x-zip-compressed;application/x-7z-compressed;application/x-tar;"
    "application/x-compressed-tar;application/x-bzip2-compressed-tar;application/x-bzip-compressed-tar;"
    "application/x-xz-compressed-tar;application/zstd;application/x-zstd-compressed-tar;application/vnd.rar;"
    "application/x-rar;application/x-rar-compressed;";

inline constexpr std::string_view MENU_HEADER = "Added by Kestrune; `kestrune-gui --unregister-shell` removes it.";

struct MenuFolders {
  fs::path data_home;
  fs::path config_home;
  std::vector<fs::path> config_dirs;  // never empty
};

// The user's XDG folders, from the environment (raw bytes) and the user database.
Result<MenuFolders> menu_folders();
// Removes one file; its absence is success.
Result<void> remove_if_present(const fs::path& path);

// Each character of the table replaced by its text, in one pass.
struct Escape {
  char c;
  std::string_view as;
};
std::string escaped(std::string_view text, std::initializer_list<Escape> table);

// ---- Quoted forms of the program path.
// The single-quoted shell form: 'it'\''s'.
std::string shell_quote(std::string_view program);
// The value of a Desktop Entry Exec key running the program with `args` on
// the selection: quoted as one argument, field-code percent signs doubled,
// then escaped as a string value.
std::string desktop_exec(std::string_view program, std::string_view args);
// The Exec value of a Caja/PCManFM-Qt action.
std::string file_manager_exec(std::string_view program, std::string_view args);
// The command of a Thunar action, before XML escaping.
std::string thunar_command(std::string_view program, std::string_view args);

// ---- Paths and texts of the menu files.
fs::path kde_service_menu_path(const fs::path& data_home);
fs::path kde_folder_menu_path(const fs::path& data_home);
fs::path nautilus_scripts_folder(const fs::path& data_home);
fs::path nemo_actions_folder(const fs::path& data_home);
fs::path file_manager_actions_folder(const fs::path& data_home);
fs::path nautilus_script_path(const fs::path& data_home, std::string_view label);
fs::path nautilus_folder_script_path(const fs::path& data_home);
fs::path nemo_action_path(const fs::path& data_home, std::string_view id);
fs::path file_manager_action_path(const fs::path& data_home, std::string_view id);

std::string kde_service_menu_text(std::string_view program);
std::string kde_folder_menu_text(std::string_view program);
std::string nemo_action_text(std::string_view program, const MenuAction& action);
std::string nautilus_script_text(std::string_view program, const MenuAction& action);
std::string file_manager_action_text(std::string_view program, const MenuAction& action);

// ---- The writers.
// Writes in place (parents created), then sets 0755 or 0644.
Result<void> write_menu_file(const fs::path& path, std::string_view text, bool executable);
// Replaces the file (or the file a link names) through a temporary beside it,
// keeping its permission bits.
Result<void> write_atomically(const fs::path& path, std::string_view text);

}  // namespace kestrune::gui::inline process::shell
