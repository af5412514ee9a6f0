#include "gui/process/menus.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/base/text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "gui/process/environment.hpp"

namespace kestrune::gui::inline process::shell {

namespace {

const char* const NO_HOME = "no home folder to install the menu into";

std::optional<fs::path> xdg_folder(const char* name) {
  auto value = environment::get(name);
  if (value && !value->empty() && (*value)[0] == '/') return fs::path(*value);
  return std::nullopt;
}

std::string replace_all(std::string_view text, char from, std::string_view to) { return escaped(text, {{from, to}}); }

std::string comment_line() { return "# " + std::string(MENU_HEADER) + "\n"; }

std::string archive_extensions(std::string_view prefix, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < ARCHIVE_EXTENSIONS.size(); ++i) {
    if (i) out.append(separator);
    out.append(prefix);
    out.append(ARCHIVE_EXTENSIONS[i]);
  }
  return out;
}

bool is_folder_action(const MenuAction& action) { return action.id == FOLDER_ACTION.id; }

std::string_view icon_of(const MenuAction& action) {
  return is_folder_action(action) ? "package-x-generic" : "archive-extract";
}

// The escapes of a Desktop Entry string value.
std::string string_value_escaped(std::string_view text) {
  return escaped(text, {{'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}});
}

std::atomic<uint64_t> temp_counter{0};

Error os_error_here() { return Error::last_os_error(); }

}  // namespace

std::string escaped(std::string_view text, std::initializer_list<Escape> table) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const Escape* hit = nullptr;
    for (const Escape& e : table)
      if (e.c == c) hit = &e;
    if (hit) out.append(hit->as);
    else out.push_back(c);
  }
  return out;
}

Result<MenuFolders> menu_folders() {
  const std::optional<fs::path> home = environment::home_folder();
  MenuFolders folders;
  if (auto data = xdg_folder("XDG_DATA_HOME")) folders.data_home = *data;
  else if (home) folders.data_home = *home / ".local/share";
  else return fail(Error(NO_HOME));
  if (auto config = xdg_folder("XDG_CONFIG_HOME")) folders.config_home = *config;
  else if (home) folders.config_home = *home / ".config";
  else return fail(Error(NO_HOME));
  if (auto dirs = environment::get("XDG_CONFIG_DIRS")) {
    std::string_view rest = *dirs;
    while (true) {
      const size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty() && entry[0] == '/') folders.config_dirs.emplace_back(std::string(entry));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (folders.config_dirs.empty()) folders.config_dirs.emplace_back("/etc/xdg");
  return folders;
}

Result<void> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(os_error_here().context("removing {}", path));
}

std::string shell_quote(std::string_view program) {
  return "'" + replace_all(text::lossy_utf8(program), '\'', "'\\''") + "'";
}

std::string desktop_exec(std::string_view program, std::string_view args) {
  std::string quoted = "\"";
  for (char c : text::lossy_utf8(program)) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // A single percent sign would start a field code.
  quoted = replace_all(quoted, '%', "%%");
  return string_value_escaped(quoted + " " + std::string(args) + " %F");
}

std::string thunar_command(std::string_view program, std::string_view args) {
  return replace_all(shell_quote(program), '%', "%%") + " " + std::string(args) + " %F";
}

std::string file_manager_exec(std::string_view program, std::string_view args) {
  return escaped(thunar_command(program, args), {{'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}});
}

fs::path kde_service_menu_path(const fs::path& data_home) { return data_home / "kio/servicemenus/kestrune.desktop"; }
fs::path kde_folder_menu_path(const fs::path& data_home) {
  return data_home / "kio/servicemenus/kestrune-pack.desktop";
}
fs::path nautilus_scripts_folder(const fs::path& data_home) { return data_home / "nautilus/scripts"; }
fs::path nemo_actions_folder(const fs::path& data_home) { return data_home / "nemo/actions"; }
fs::path file_manager_actions_folder(const fs::path& data_home) { return data_home / "file-manager/actions"; }
fs::path nautilus_script_path(const fs::path& data_home, std::string_view label) {
  return nautilus_scripts_folder(data_home) / ("Kestrune - " + std::string(label));
}
fs::path nautilus_folder_script_path(const fs::path& data_home) {
  return nautilus_scripts_folder(data_home) / std::string(FOLDER_ACTION.label);
}
fs::path nemo_action_path(const fs::path& data_home, std::string_view id) {
  return nemo_actions_folder(data_home) / ("kestrune-" + std::string(id) + ".nemo_action");
}
fs::path file_manager_action_path(const fs::path& data_home, std::string_view id) {
  return file_manager_actions_folder(data_home) / ("kestrune-" + std::string(id) + ".desktop");
}

std::string kde_service_menu_text(std::string_view program) {
  std::string ids;
  for (const auto& action : MENU_ACTIONS)
    if (!is_folder_action(action)) ids += std::string(action.id) + ";";
  std::string out = comment_line() + "[Desktop Entry]\nType=Service\nMimeType=" + std::string(ARCHIVE_MIME_TYPES) +
                    "\nActions=" + ids + "\nX-KDE-Submenu=Kestrune\nIcon=archive-extract\n";
  for (const auto& action : MENU_ACTIONS) {
    if (is_folder_action(action)) continue;
    out += text::format("\n[Desktop Action {}]\nName={}\nIcon=archive-extract\nExec={}\n", action.id, action.label,
                        desktop_exec(program, action.args));
  }
  return out;
}

std::string kde_folder_menu_text(std::string_view program) {
  const MenuAction& a = FOLDER_ACTION;
  return comment_line() +
         text::format(
             "[Desktop Entry]\nType=Service\nMimeType=inode/directory;\nActions={};\n\n[Desktop Action {}]\n"
             "Name={}\nIcon=package-x-generic\nExec={}\n",
             a.id, a.id, a.label, desktop_exec(program, a.args));
}

std::string nemo_action_text(std::string_view program, const MenuAction& action) {
  const bool folder = is_folder_action(action);
  std::string name(action.label);
  if (!folder) name += " with Kestrune";
  return comment_line() +
         text::format("[Nemo Action]\nName={}\nIcon-Name={}\nExec={}\nSelection=notnone\n", name, icon_of(action),
                      desktop_exec(program, action.args)) +
         (folder ? std::string("Extensions=dir;\n") : "Extensions=" + archive_extensions("", ";") + ";\n");
}

std::string nautilus_script_text(std::string_view program, const MenuAction& action) {
  return "#!/bin/sh\n" + comment_line() +
         "[ -n \"$NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\" ] || exit 0\nIFS='\n'\nset -f\n" +
         text::format("exec {} {} $NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\n", shell_quote(program), action.args);
}

std::string file_manager_action_text(std::string_view program, const MenuAction& action) {
  const bool folder = is_folder_action(action);
  std::string name(action.label);
  if (!folder) name += " with Kestrune";
  return comment_line() +
         text::format(
             "[Desktop Entry]\nType=Action\nName={}\nIcon={}\nProfiles=main;\n\n[X-Action-Profile main]\nExec={}\n"
             "SelectionCount=>0\n",
             name, icon_of(action), file_manager_exec(program, action.args)) +
         (folder ? std::string("MimeTypes=inode/directory;\n")
                 : "Basenames=" + archive_extensions("*.", ";") + ";\nMatchcase=false\n");
}

Result<void> write_menu_file(const fs::path& path, std::string_view text, bool executable) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // The error alone ("Not a directory") would not say where.
    if (ec) return fail(Error::from_errno(ec.value()).context("making the folder {}", path.parent_path()));
  }
  {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return fail(os_error_here().context("writing {}", path));
    if (auto w = write_all(fd.get(), text); !w) return fail(std::move(w.error()).context("writing {}", path));
  }
  if (platform::retry_eintr([&] { return ::chmod(path.c_str(), executable ? 0755 : 0644); }) != 0)
    return fail(os_error_here().context("making {} {}", path, executable ? "runnable" : "readable"));
  return {};
}

Result<void> write_atomically(const fs::path& path, std::string_view text) {
  fs::path target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    target = fs::canonical(path, ec);
    if (ec) return fail(Error::from_errno(ec.value()).context("following {}", path));
  }
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(Error::from_errno(ec.value()));
  }
  const fs::path temp = target.parent_path() /
                        text::format("{}.{}-{}.kestrune-tmp", target.filename(), ::getpid(), temp_counter.fetch_add(1));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  auto fail_temp = [&](Error e) -> Result<void> {
    fd.reset();
    best_effort(::unlink(temp.c_str()));  // the error below says what went wrong
    return fail(std::move(e).context("writing {}", temp));
  };
  if (!fd.valid()) return fail_temp(os_error_here());
  if (auto w = write_all(fd.get(), text); !w) return fail_temp(w.error());
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    if (platform::retry_eintr([&] { return ::fchmod(fd.get(), existing.st_mode & 07777); }) != 0)
      return fail_temp(os_error_here());
  }
  if (platform::retry_eintr([&] { return ::fsync(fd.get()); }) != 0) return fail_temp(os_error_here());
  if (::close(fd.release()) != 0) return fail_temp(os_error_here());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error_here().context("writing {}", target));
  return {};
}

}  // namespace kestrune::gui::inline process::shell
