#include "gui/process/command_line.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/base/text.hpp"

namespace kestrune::gui::inline process::command_line {

namespace {

enum class Id { ExtractHere, ExtractTo, ExtractFiles, Test, Pack, KeepArchive, RegisterShell, UnregisterShell };

struct Option {
  Id id;
  std::string_view name;
  std::string_view value_name;  // empty for a flag
  std::string_view help;
};

constexpr std::array<Option, 8> OPTIONS{{
    {Id::ExtractHere, "--extract-here", "EXTRACT_HERE", "Extract into the folder each archive is in"},
    {Id::ExtractTo, "--extract-to", "EXTRACT_TO", "Extract into a new folder named after each archive"},
    {Id::ExtractFiles, "--extract-files", "EXTRACT_FILES", "Ask for a folder, then extract every archive into it"},
    {Id::Test, "--test", "TEST", "Check every file for damage, without writing anything"},
    {Id::Pack, "--pack", "FOLDER",
     "Open the pack screen for each folder, keeping the folder unless removing its files is chosen and confirmed "
     "there"},
    {Id::KeepArchive, "--keep-archive", "", "With an extract option: keep the archive, removing nothing"},
    {Id::RegisterShell, "--register-shell", "", "Add Kestrune to the file manager's right-click menu, then exit"},
    {Id::UnregisterShell, "--unregister-shell", "",
     "Remove Kestrune from the file manager's right-click menu, then exit"},
}};

constexpr std::string_view ARCHIVE_HELP = "The archive to open, or any part of a split archive";
constexpr std::string_view USAGE = "Usage: kestrune-gui [OPTIONS] [ARCHIVE]";

const Option* find_option(std::string_view name) {
  for (const auto& o : OPTIONS)
    if (o.name == name) return &o;
  return nullptr;
}

std::string shown(const Option& o) {
  return o.value_name.empty() ? std::string(o.name) : text::format("{} <{}>...", o.name, o.value_name);
}

CommandExit usage_error(std::string message) {
  return {2, "", text::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, USAGE)};
}

std::optional<std::vector<fs::path>>* list_of(Args& a, Id id) {
  switch (id) {
    case Id::ExtractHere:
      return &a.extract_here;
    case Id::ExtractTo:
      return &a.extract_to;
    case Id::ExtractFiles:
      return &a.extract_files;
    case Id::Test:
      return &a.test;
    case Id::Pack:
      return &a.pack;
    default:
      return nullptr;
  }
}

bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

}  // namespace

std::string help_text() {
  std::string out = text::format(
      "Extract large archives in place, removing the archive progressively.\n\n{}\n\nArguments:\n  [ARCHIVE]  {}\n\n"
      "Options:\n",
      USAGE, ARCHIVE_HELP);
  for (const auto& o : OPTIONS) out += text::format("      {}\n          {}\n", shown(o), o.help);
  out += "  -h, --help\n          Print help\n  -V, --version\n          Print version\n";
  return out;
}

std::variant<Args, CommandExit> parse_command_line(const std::vector<std::string>& args) {
  Args a;
  std::vector<const Option*> given;  // in order, once each
  bool positional_only = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!positional_only && arg == "--") {
      positional_only = true;
      continue;
    }
    if (positional_only || !looks_like_option(arg)) {
      if (a.archive) return usage_error(text::format("unexpected argument '{}' found", arg));
      a.archive = fs::path(arg);
      continue;
    }
    if (arg == "-h" || arg == "--help") return CommandExit{0, help_text(), ""};
    if (arg == "-V" || arg == "--version") return CommandExit{0, "kestrune-gui 0.2.0\n", ""};
    const size_t eq = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(0, eq);
    const Option* o = arg.starts_with("--") ? find_option(name) : nullptr;
    if (!o) return usage_error(text::format("unexpected argument '{}' found", arg));
    if (std::find(given.begin(), given.end(), o) == given.end()) given.push_back(o);
    auto* list = list_of(a, o->id);
    if (!list) {
      if (eq != std::string::npos)
        return usage_error(
            text::format("unexpected value '{}' for '{}' found; no more were expected", arg.substr(eq + 1), o->name));
      if (o->id == Id::KeepArchive) a.keep_archive = true;
      if (o->id == Id::RegisterShell) a.register_shell = true;
      if (o->id == Id::UnregisterShell) a.unregister_shell = true;
      continue;
    }
    std::vector<fs::path> values;
    if (eq != std::string::npos) values.emplace_back(arg.substr(eq + 1));
    while (i + 1 < args.size() && !looks_like_option(args[i + 1])) values.emplace_back(args[++i]);
    if (values.empty())
      return usage_error(text::format("a value is required for '{}' but none was supplied", shown(*o)));
    if (!*list) *list = std::vector<fs::path>();
    for (auto& v : values) (*list)->push_back(std::move(v));
  }
  // At most one of the things to do.
  std::vector<std::string> what;
  if (a.archive) what.push_back("[ARCHIVE]");
  for (const Option* o : given)
    if (o->id != Id::KeepArchive) what.push_back(shown(*o));
  if (what.size() > 1) return usage_error(text::format("the argument '{}' cannot be used with '{}'", what[0], what[1]));
  if (a.keep_archive && !a.extract_here && !a.extract_to && !a.extract_files)
    return usage_error(
        "the following required arguments were not provided:\n  <--extract-here <EXTRACT_HERE>...|--extract-to "
        "<EXTRACT_TO>...|--extract-files <EXTRACT_FILES>...>");
  return a;
}

Request request_from_args(Args a) {
  if (a.register_shell) return RegisterShell{};
  if (a.unregister_shell) return UnregisterShell{};
  if (a.extract_here) return Task{std::move(*a.extract_here), ExtractHere{}, a.keep_archive};
  if (a.extract_to) return Task{std::move(*a.extract_to), ExtractTo{}, a.keep_archive};
  if (a.extract_files) return Task{std::move(*a.extract_files), ExtractFiles{}, a.keep_archive};
  if (a.test) return Task{std::move(*a.test), Test{}, a.keep_archive};
  if (a.pack) {
    for (fs::path& p : *a.pack) {
      std::error_code ec;
      std::string bytes = p.native();
      if (!fs::is_directory(p, ec) && text::is_valid_utf8(bytes) && bytes.ends_with('"')) {
        bytes.back() = '/';
        p = fs::path(bytes);
      }
    }
    return PackFolders{std::move(*a.pack)};
  }
  return OpenArchive{std::move(a.archive)};
}

}  // namespace kestrune::gui::inline process::command_line
