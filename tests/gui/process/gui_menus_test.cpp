// The file-manager menus: the quoted forms of the program path in every
// format, the folders, and installing, removing and recognising the set.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/model/display.hpp"
#include "gui/process/menus.hpp"
#include "gui/process/shell_menus.hpp"
#include "gui/process/thunar.hpp"
#include "support/gui_env.hpp"
#include "support/support.hpp"

using namespace kestrune::gui::shell;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// Writes a file, making its folders.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  testing_support::write_file(p, bytes);
}

// The string escapes of a key-file value: backslash and a letter of
// `letters` stands for the character at the same place in `meanings`.
std::optional<std::string> unescaped(std::string_view value, std::string_view letters, std::string_view meanings) {
  std::string s;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      s.push_back(value[i]);
      continue;
    }
    // A backslash at the very end has nothing to escape, so the value is broken. So is one before
    // a letter that is not in the list.
    if (++i == value.size()) return std::nullopt;
    const size_t k = letters.find(value[i]);
    if (k == std::string_view::npos) return std::nullopt;
    // With "sntr\\" as the letters, "\\s" finds place 0 and gives the character at place 0 of the
    // meanings, a space.
    s.push_back(meanings[k]);
  }
  return s;
}

// An argument with each doubled percent sign as one; nothing for a lone one
// (a field code inside an argument). "%F" alone stands as itself.
std::optional<std::string> percents_undone(const std::string& arg) {
  // This is the field code the file manager replaces with the selected files, so it has to survive
  // as an argument of its own.
  if (arg == "%F") return arg;
  std::string plain;
  for (size_t k = 0; k < arg.size(); ++k) {
    if (arg[k] == '%') {
      // "100%%" gives "100%", while "/opt/%F/x" gives nothing: inside an argument that would be a
      // field code and no part of a path.
      if (k + 1 == arg.size() || arg[k + 1] != '%') return std::nullopt;
      ++k;
    }
    plain.push_back(arg[k]);
  }
  return plain;
}

// Reads a Desktop Entry Exec value by the rules' own order: the string
// escapes, then the quoting of arguments, then the field codes. Nothing when
// the value breaks a rule; a field code stands as itself ("%F").
std::optional<std::vector<std::string>> read_desktop_exec(std::string_view value) {
  // The order matters: one backslash in a path is written as four in the file. This step turns
  // them into two, and the quoting below turns the two into one.
  const auto unescaped_value = unescaped(value, "sntr\\", " \n\t\r\\");
  if (!unescaped_value) return std::nullopt;
  const std::string& s = *unescaped_value;
  std::vector<std::string> args;
  // Characters that are allowed only inside double quotes. Finding one outside means the writer
  // forgot to quote the argument.
  const std::string_view reserved_outside = " \t\n\"'\\><~|&;$*?#()`";
  // The header does not advance i, because each branch below leaves it just past what it has read.
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (s[i] == '"') {
      for (++i;; ++i) {
        // The text ended before the closing quote.
        if (i == s.size()) return std::nullopt;
        const char c = s[i];
        if (c == '"') {
          ++i;
          break;
        }
        // Inside double quotes these two need a backslash in front, or a shell-like reader would
        // expand them.
        if (c == '`' || c == '$') return std::nullopt;
        if (c == '\\') {
          if (++i == s.size()) return std::nullopt;
          // Only these four characters may follow a backslash within quotes; any other pair breaks
          // the format.
          if (std::string_view("\"`$\\").find(s[i]) == std::string_view::npos) return std::nullopt;
        }
        arg.push_back(s[i]);
      }
      // A closing quote has to end the argument, so text stuck to it is refused.
      if (i < s.size() && s[i] != ' ') return std::nullopt;
    } else {
      for (; i < s.size() && s[i] != ' '; ++i) {
        if (reserved_outside.find(s[i]) != std::string_view::npos) return std::nullopt;
        arg.push_back(s[i]);
      }
    }
    // Percent signs come last, once the argument is complete, so that "%F" is recognised by the
    // whole argument.
    auto plain = percents_undone(arg);
    if (!plain) return std::nullopt;
    args.push_back(*plain);
  }
  return args;
}

// Reads a Caja/PCManFM-Qt Exec value: the string escapes, then a shell's
// single quoting, then the doubled percent signs.
std::optional<std::vector<std::string>> read_file_manager_exec(std::string_view value) {
  // This format knows fewer escapes than the desktop entry: backslash, line feed and carriage
  // return. A "\\t" or "\\s" is refused here.
  const auto unescaped_value = unescaped(value, "\\nr", "\\\n\r");
  if (!unescaped_value) return std::nullopt;
  const std::string& s = *unescaped_value;
  std::vector<std::string> args;
  std::string arg;
  // Tells an empty quoted argument, '', from the gap between two spaces; both leave arg empty.
  bool in_arg = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\'') {
      const size_t close = s.find('\'', i + 1);
      if (close == std::string::npos) return std::nullopt;
      // Everything up to the next single quote is literal, and the argument goes on after it. So
      // 'it'\''s' is read as "it", an escaped quote and "s", joined into "it's".
      arg += s.substr(i + 1, close - i - 1);
      i = close;
      in_arg = true;
    } else if (c == '\\' && i + 1 < s.size()) {
      arg.push_back(s[++i]);
      in_arg = true;
    } else if (c == ' ') {
      if (in_arg) args.push_back(arg);
      arg.clear();
      in_arg = false;
    } else {
      arg.push_back(c);
      in_arg = true;
    }
  }
  // The last argument has no space after it to push it.
  if (in_arg) args.push_back(arg);
  for (auto& a : args) {
    auto plain = percents_undone(a);
    if (!plain) return std::nullopt;
    a = *plain;
  }
  return args;
}

// The value of the first line beginning with `key`.
std::string value_of(const std::string& text, std::string_view key) {
  // The line feed in front ties the key to the start of a line, so "Exec=" is not found inside a
  // longer key such as "TryExec=". A key on the very first line is therefore not found. The marker
  // for a missing key makes a failed comparison name it.
  size_t at = text.find("\n" + std::string(key));
  if (at == std::string::npos) return "<missing " + std::string(key) + ">";
  at += 1 + key.size();
  // Without a closing line feed the length comes out larger than the rest, and substr stops at the
  // end of the text.
  return text.substr(at, text.find('\n', at) - at);
}

std::vector<std::string> split_words(std::string_view args) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < args.size()) {
    size_t end = args.find(' ', start);
    if (end == std::string_view::npos) end = args.size();
    out.emplace_back(args.substr(start, end - start));
    // Words are separated by one space; two in a row would give an empty word.
    start = end + 1;
  }
  return out;
}

// Each path holds something that at least one layer gives a meaning: a space, a percent sign, "%F"
// itself, a backslash, either kind of quote, a variable, a command substitution, a line feed or a
// tab.
const std::vector<std::string> AWKWARD_PROGRAMS{
    "/usr/bin/kestrune-gui",        "/opt/my apps/kestrune-gui",     "/opt/100%/kestrune-gui",
    "/opt/%F/kestrune-gui",         "/opt/back\\slash/kestrune-gui", "/opt/\"quoted\"/kestrune-gui",
    "/opt/it's/kestrune-gui",       "/opt/$HOME/kestrune-gui",       "/opt/`date`/kestrune-gui",
    "/opt/line\nfeed/kestrune-gui", "/opt/tab\there/kestrune-gui",
};

// Carries one program path; each TEST_P below runs once for each entry of AWKWARD_PROGRAMS.
class AwkwardProgram : public ::testing::TestWithParam<std::string> {};

// Every desktop-entry Exec line the program writes reads back, by the
// rules, as the program path itself, the action's options and the files.
TEST_P(AwkwardProgram, DesktopEntryExecLinesReadBackAsTheProgram) {
  const std::string& program = GetParam();
  std::vector<std::pair<std::string, std::string>> lines;  // (file text, args)
  const std::string kde = kde_service_menu_text(program);
  // The Dolphin menu has an Exec line for each of its actions, so all of them are collected. The 6
  // is the length of the line feed and "Exec=", and the search goes on one character further to
  // find the next.
  for (size_t at = kde.find("\nExec="); at != std::string::npos; at = kde.find("\nExec=", at + 1))
    lines.emplace_back(kde.substr(at + 6, kde.find('\n', at + 1) - at - 6), "");
  // One line for each of the five names in the menu's "Actions=" key. The number also keeps the
  // loop below from passing on an empty list.
  ASSERT_EQ(lines.size(), 5u);
  lines.emplace_back(value_of(kde_folder_menu_text(program), "Exec="), "");
  for (const auto& a : MENU_ACTIONS) lines.emplace_back(value_of(nemo_action_text(program, a), "Exec="), "");
  for (const auto& [line, unused] : lines) {
    auto argv = read_desktop_exec(line);
    ASSERT_TRUE(argv) << "not a valid Exec value: " << line;
    // The least a line can hold is the program, one option and the files.
    ASSERT_GE(argv->size(), 3u) << line;
    EXPECT_EQ(argv->front(), program) << line;
    EXPECT_EQ(argv->back(), "%F") << line;
  }
  // The options of each action follow the program, in the action's order.
  for (const auto& a : MENU_ACTIONS) {
    auto argv = read_desktop_exec(value_of(nemo_action_text(program, a), "Exec="));
    ASSERT_TRUE(argv);
    std::vector<std::string> expected{program};
    for (auto& w : split_words(a.args)) expected.push_back(w);
    // The files come last as a separate argument. Inside quotes with other text "%F" would not be
    // replaced.
    expected.push_back("%F");
    EXPECT_EQ(*argv, expected) << a.id;
  }
}

TEST_P(AwkwardProgram, FileManagerActionsReadBackAsTheProgram) {
  const std::string& program = GetParam();
  for (const auto& a : MENU_ACTIONS) {
    const std::string line = value_of(file_manager_action_text(program, a), "Exec=");
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto argv = read_file_manager_exec(line);
    ASSERT_TRUE(argv) << line;
    std::vector<std::string> expected{program};
    // The action's options are split into words here, since each has to arrive as an argument of
    // its own and not as one quoted string.
    for (auto& w : split_words(a.args)) expected.push_back(w);
    expected.push_back("%F");
    EXPECT_EQ(*argv, expected) << line;
  }
}

// The Nautilus script runs the program itself, at its awkward path, with
// each selected path whole (no splitting at spaces, no wildcards).
TEST_P(AwkwardProgram, NautilusScriptRunsTheProgram) {
  const std::string& program = GetParam();
  TempDir dir;
  // relative_path drops the leading slash. Joining an absolute path would replace the temporary
  // folder instead of adding to it.
  const fs::path folder = dir.path() / fs::path(program).parent_path().relative_path();
  fs::create_directories(folder);
  const fs::path exe = folder / "kestrune-gui";
  const fs::path record = dir / "args";
  // The program at the awkward path is a small script that writes each argument it gets on a line
  // of its own, so the record shows where one argument ends and the next begins.
  put(exe, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
               testing_support::sh_quote(record.native()) + "\n");
  ::chmod(exe.c_str(), 0755);
  const fs::path script = dir / "script";
  put(script, nautilus_script_text(exe.native(), MENU_ACTIONS[3]));
  auto ran = testing_support::run("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS=$'/a b.zip\\n/c*.zip\\n' sh " +
                                  testing_support::sh_quote(script.native()));
  ASSERT_EQ(ran.status, 0) << ran.output;
  // The options arrive as two arguments and "/a b.zip" as one, and "/c*.zip" keeps its star. A
  // record at all proves that the script found the program at its awkward path.
  EXPECT_EQ(testing_support::read_file(record), "--keep-archive\n--extract-here\n/a b.zip\n/c*.zip\n");
  // Without a selection it starts nothing.
  fs::remove(record);
  ran = testing_support::run("sh " + testing_support::sh_quote(script.native()));
  EXPECT_EQ(ran.status, 0);
  EXPECT_FALSE(fs::exists(record));
}

INSTANTIATE_TEST_SUITE_P(Paths, AwkwardProgram, ::testing::ValuesIn(AWKWARD_PROGRAMS));

TEST(MenuTexts, QuotedFormsOfThePath) {
  struct Row {
    std::string program, sq, thunar;
  };
  // A single quote in the path is written by closing the quotes, adding an escaped quote and
  // opening them again. The percent sign is doubled for Thunar alone, since a shell gives it no
  // meaning. The byte FF is no valid UTF-8 and becomes the replacement character, EF BF BD.
  const std::vector<Row> rows{
      {"/a b/k", "'/a b/k'", "'/a b/k' --test %F"},
      {"/it's/k", "'/it'\\''s/k'", "'/it'\\''s/k' --test %F"},
      {"/100%/k", "'/100%/k'", "'/100%%/k' --test %F"},
      {"/bad\xff/k", "'/bad\xEF\xBF\xBD/k'", "'/bad\xEF\xBF\xBD/k' --test %F"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(shell_quote(r.program), r.sq) << r.program;
    EXPECT_EQ(thunar_command(r.program, "--test"), r.thunar) << r.program;
  }
}

TEST(MenuTexts, SelectionLines) {
  const std::string nemo = nemo_action_text("/k", MENU_ACTIONS[2]);
  EXPECT_EQ(value_of(nemo, "Name="), "Extract here with Kestrune");
  EXPECT_EQ(value_of(nemo, "Extensions="), "zip;7z;tar;tgz;gz;tbz2;tbz;bz2;txz;xz;zst;tzst;001;z01;rar;r00;");
  const std::string nemo_pack = nemo_action_text("/k", FOLDER_ACTION);
  EXPECT_EQ(value_of(nemo_pack, "Name="), "Pack with Kestrune");
  // The folder action is offered on folders alone, so its list holds "dir" and no archive endings.
  EXPECT_EQ(value_of(nemo_pack, "Extensions="), "dir;");
  const std::string fm = file_manager_action_text("/k", MENU_ACTIONS[5]);
  EXPECT_EQ(value_of(fm, "Basenames="),
            "*.zip;*.7z;*.tar;*.tgz;*.gz;*.tbz2;*.tbz;*.bz2;*.txz;*.xz;*.zst;*.tzst;*.001;*.z01;*.rar;*.r00;");
  // The patterns are in lower case, so a name like A.ZIP matches only because case is ignored.
  EXPECT_EQ(value_of(fm, "Matchcase="), "false");
  EXPECT_EQ(value_of(file_manager_action_text("/k", FOLDER_ACTION), "MimeTypes="), "inode/directory;");
  const std::string kde = kde_service_menu_text("/k");
  EXPECT_TRUE(kde.starts_with("# Added by Kestrune; `kestrune-gui --unregister-shell` removes it.\n[Desktop Entry]\n"));
  EXPECT_EQ(value_of(kde, "Actions="), "extract-files;extract-here;extract-here-keep;extract-to;test;");
  // Every line ends with a line feed and none ends with a space.
  for (const std::string& t : {kde, nemo, fm, kde_folder_menu_text("/k"), nautilus_script_text("/k", FOLDER_ACTION)}) {
    EXPECT_TRUE(t.ends_with('\n'));
    EXPECT_EQ(t.find(" \n"), std::string::npos);
  }
}

TEST(MenuFoldersTest, FromTheEnvironment) {
  struct Row {
    std::optional<std::string> home, data, config, dirs;
    std::optional<std::string> data_home, config_home;  // nothing: the error
    std::vector<std::string> config_dirs;
  };
  // An empty or relative value counts as not set: "relative/d" gives the folder below HOME. Lists
  // are filtered entry by entry, so ":rel::/sys/xdg" leaves "/sys/xdg", and "rel" leaves nothing
  // and gives the default. An empty HOME does no harm when both other folders are given.
  const std::vector<Row> rows{
      {"/h", std::nullopt, std::nullopt, std::nullopt, "/h/.local/share", "/h/.config", {"/etc/xdg"}},
      {"/h", "relative/d", "", "", "/h/.local/share", "/h/.config", {"/etc/xdg"}},
      {"/h", "", "/c", ":rel::/sys/xdg", "/h/.local/share", "/c", {"/sys/xdg"}},
      {"", "/d", "/c", "/a:/b", "/d", "/c", {"/a", "/b"}},
      {"/h", "/d", std::nullopt, "rel", "/d", "/h/.config", {"/etc/xdg"}},
  };
  for (const auto& r : rows) {
    // Made anew for each row, so the variables of one row do not reach the next.
    ScopedEnv env;
    env.set("HOME", r.home)
        .set("XDG_DATA_HOME", r.data)
        .set("XDG_CONFIG_HOME", r.config)
        .set("XDG_CONFIG_DIRS", r.dirs);
    auto found = menu_folders();
    ASSERT_TRUE(found) << display(found.error());
    EXPECT_EQ(found->data_home, *r.data_home);
    EXPECT_EQ(found->config_home, *r.config_home);
    std::vector<std::string> dirs;
    for (auto& d : found->config_dirs) dirs.push_back(d.native());
    EXPECT_EQ(dirs, r.config_dirs);
  }
}

TEST(Writers, AtomicWriteFollowsALinkAndKeepsTheMode) {
  TempDir dir;
  put(dir / "real.xml", "old");
  ::chmod((dir / "real.xml").c_str(), 0600);
  fs::create_symlink("real.xml", dir / "link.xml");
  // Renaming a new file onto the link itself would replace the link and leave real.xml with the
  // old text, so the write has to go to the link's target.
  ASSERT_TRUE(write_atomically(dir / "link.xml", "new"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.xml"));
  EXPECT_EQ(testing_support::read_file(dir / "real.xml"), "new");
  // The new text arrives in a new file, which would have default permissions unless the old mode
  // was carried over. 0600 shows that a private file does not become readable to others.
  EXPECT_EQ(fs::status(dir / "real.xml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A rename that fails leaves the target and the temporary.
  fs::create_directories(dir / "busy.xml/inside");
  auto failed = write_atomically(dir / "busy.xml", "x");
  ASSERT_FALSE(failed);
  // rfind with position 0 tests the beginning alone; the rest of the message comes from the system
  // and may differ.
  EXPECT_EQ(display(failed.error()).rfind("writing " + (dir / "busy.xml").native() + ": ", 0), 0u)
      << display(failed.error());
  EXPECT_TRUE(fs::exists(dir / ("busy.xml." + std::to_string(::getpid()) + "-1.kestrune-tmp")));
}

TEST(Writers, MenuFileThatCannotBeOpened) {
  TempDir dir;
  // A folder stands where the file should go, so opening it for writing fails.
  fs::create_directories(dir / "a/menu");
  auto written = write_menu_file(dir / "a/menu", "y", false);
  ASSERT_FALSE(written);
  EXPECT_EQ(display(written.error()).rfind("writing " + (dir / "a/menu").native(), 0), 0u);
  // The last argument asks for an executable file, as the mode 0755 below shows, and the missing
  // folders are made on the way.
  ASSERT_TRUE(write_menu_file(dir / "new/deep/menu", "y", true));
  EXPECT_EQ(fs::status(dir / "new/deep/menu").permissions() & fs::perms::all, fs::perms(0755));
}

// A file where a folder of the path should be: the error names the folder.
TEST(Writers, MenuFileUnderAFileNamesTheFolder) {
  TempDir dir;
  std::ofstream(dir / "share") << "x";
  // "share" is a file, so the failing step is making the folder and not writing the menu; the
  // message has to name that step.
  auto written = write_menu_file(dir / "share/kio/servicemenus/menu", "y", false);
  ASSERT_FALSE(written);
  EXPECT_EQ(kestrune::gui::texts::as_sentence(display(written.error())),
            "Making the folder " + (dir / "share/kio/servicemenus").native() + ": Not a directory.")
      << display(written.error());
}

// The data, configuration and system folders all lie in the temporary folder, so no test touches
// the user's own menus.
MenuFolders folders_in(const TempDir& dir) { return {dir / "data", dir / "config", {dir / "sys"}}; }

std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> out;
  // The iterator throws on a missing root, and after a removal or before a first install the
  // folder may not be there.
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.push_back(e.path());
  // A directory is listed in no fixed order; sorting makes two lists comparable and lets the
  // second install be matched file by file.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ShellMenus, InstallTwiceThenRemove) {
  TempDir dir;
  const MenuFolders f = folders_in(dir);
  auto lines = install_menus(f, "/usr/bin/kestrune-gui");
  ASSERT_TRUE(lines) << display(lines.error());
  const std::vector<std::string> expected{
      "Dolphin: " + (dir / "data/kio/servicemenus/kestrune.desktop").native(),
      "GNOME Files: " + (dir / "data/nautilus/scripts").native(), "Nemo: " + (dir / "data/nemo/actions").native(),
      "Caja and PCManFM-Qt: " + (dir / "data/file-manager/actions").native(),
      "Thunar: " + (dir / "config/Thunar/uca.xml").native() + " (run `thunar -q` so a running Thunar reads it)"};
  EXPECT_EQ(*lines, expected);
  const auto files = files_below(dir / "data");
  // This counts the files below data only. Thunar's single file lies below config and is compared
  // apart.
  EXPECT_EQ(files.size(), 20u);
  std::vector<std::string> first;
  for (auto& p : files) first.push_back(testing_support::read_file(p));
  const std::string thunar = testing_support::read_file(dir / "config/Thunar/uca.xml");
  EXPECT_TRUE(menus_installed(f));
  EXPECT_FALSE(menus_outdated(f));

  // A second install has to replace and not add: for Thunar, which keeps its actions in one shared
  // file, adding would leave each action there twice.
  ASSERT_TRUE(install_menus(f, "/usr/bin/kestrune-gui"));
  std::vector<std::string> second;
  for (auto& p : files_below(dir / "data")) second.push_back(testing_support::read_file(p));
  EXPECT_EQ(first, second);
  EXPECT_EQ(testing_support::read_file(dir / "config/Thunar/uca.xml"), thunar);

  auto removed = remove_menus(f);
  ASSERT_TRUE(removed) << display(removed.error());
  // An empty list means there was nothing to report to the user, not that nothing was removed; the
  // checks below look at the folders themselves.
  EXPECT_TRUE(removed->empty());
  EXPECT_TRUE(files_below(dir / "data").empty());
  // The Thunar file held nothing but Kestrune's actions, so it is deleted and not left behind
  // empty.
  EXPECT_TRUE(files_below(dir / "config").empty());
  EXPECT_FALSE(menus_installed(f));
  EXPECT_FALSE(menus_outdated(f));
  // Nothing installed: removing again says nothing.
  removed = remove_menus(f);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());
}

TEST(ShellMenus, StopsAtTheFirstFolderItCannotWrite) {
  TempDir dir;
  const MenuFolders f = folders_in(dir);
  // A file takes the place of Nemo's folder, so making that folder fails in the middle of the
  // install.
  put(dir / "data/nemo/actions", "a file where the folder goes");
  auto lines = install_menus(f, "/k");
  ASSERT_FALSE(lines);
  const auto files = files_below(dir / "data");
  // What was written before the failure stays. There is just one Nautilus script, because each
  // action goes to the file managers in turn before the next action starts, and the first action
  // already fails at Nemo. "kestrune-pack" sorts before "kestrune.desktop" since "-" comes before
  // ".".
  const std::vector<fs::path> expected{
      dir / "data/kio/servicemenus/kestrune-pack.desktop", dir / "data/kio/servicemenus/kestrune.desktop",
      dir / "data/nautilus/scripts/Kestrune - Extract files\u2026", dir / "data/nemo/actions"};
  EXPECT_EQ(files, expected);
  // Thunar's turn comes after the other folders, so its file is not reached.
  EXPECT_FALSE(fs::exists(dir / "config/Thunar/uca.xml"));
}

TEST(ShellMenus, ThunarFileItCannotEditIsSkipped) {
  TempDir dir;
  const MenuFolders f = folders_in(dir);
  // XML itself does not define &nbsp;, so a strict reader cannot take this file, and writing it
  // back could lose what the user has in it.
  const std::string mine = "<actions>&nbsp;</actions>\n";
  put(dir / "config/Thunar/uca.xml", mine);
  auto lines = install_menus(f, "/k");
  // A Thunar file that cannot be edited does not fail the install: the other menus are in place,
  // and the last line tells the user what was left out.
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 5u);
  EXPECT_EQ(lines->back(), "Thunar: skipped, " + (dir / "config/Thunar/uca.xml").native() +
                               " is not a Thunar actions file Kestrune can edit; it was left as it is. Fix it or "
                               "move it away, then try again");
  EXPECT_EQ(testing_support::read_file(dir / "config/Thunar/uca.xml"), mine);
}

TEST(ShellMenus, InstalledAndOutdatedSets) {
  struct Row {
    std::string name;
    std::vector<std::string> removed;  // files taken away after a full install (below data/, or "thunar")
    bool installed, outdated;
  };
  // A set with a gap is outdated and not installed. A missing Dolphin folder menu is made up for
  // by the pack action in Thunar, so taking away both leaves a gap. Without the first files of
  // Dolphin and Caja, a complete Thunar set counts as installed. Stray Nemo actions are no set at
  // all, so both answers are false and the user sees menus that are simply off.
  const std::vector<Row> rows{
      {"complete", {}, true, false},
      {"no folder menu, no Thunar", {"kio/servicemenus/kestrune-pack.desktop", "thunar"}, false, true},
      {"no folder menu, Thunar has pack", {"kio/servicemenus/kestrune-pack.desktop"}, true, false},
      {"a Caja action missing", {"file-manager/actions/kestrune-test.desktop"}, false, true},
      {"only Thunar",
       {"kio/servicemenus/kestrune.desktop", "kio/servicemenus/kestrune-pack.desktop",
        "file-manager/actions/kestrune-extract-files.desktop"},
       true,
       false},
      {"nothing but a Nemo action",
       {"kio/servicemenus/kestrune.desktop", "kio/servicemenus/kestrune-pack.desktop",
        "file-manager/actions/kestrune-extract-files.desktop", "thunar"},
       false,
       false},
  };
  for (const auto& r : rows) {
    TempDir dir;
    const MenuFolders f = folders_in(dir);
    ASSERT_TRUE(install_menus(f, "/k"));
    for (const auto& rel : r.removed) {
      // The word stands for the actions inside uca.xml, which are taken out by the program's own
      // removal and not by deleting a path below data.
      if (rel == "thunar") ASSERT_TRUE(remove_thunar_actions(f));
      else fs::remove(dir / "data" / rel);
    }
    EXPECT_EQ(menus_installed(f), r.installed) << r.name;
    EXPECT_EQ(menus_outdated(f), r.outdated) << r.name;
  }
}

TEST(ShellMenus, ThunarFileThatIsNotUtf8HoldsNoActions) {
  TempDir dir;
  // The action comes before the bad byte and could be read, yet the file as a whole counts as
  // holding none. The same text without the byte, below, shows that the byte alone makes the
  // difference.
  put(dir / "config/Thunar/uca.xml", "<actions><action><unique-id>kestrune-pack</unique-id>\xff</action></actions>");
  EXPECT_FALSE(read_own_thunar_actions(dir / "config"));
  put(dir / "config/Thunar/uca.xml", "<actions><action><unique-id>kestrune-pack</unique-id></action></actions>");
  EXPECT_TRUE(read_own_thunar_actions(dir / "config"));
}

}  // namespace
