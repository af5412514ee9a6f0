// kestrune-gui's command line: the arguments, their rules, and the one
// Request they make. Our own small parser, like kestrune's: the rules between
// arguments (one of a group, --keep-archive only with an extract option) are
// easier to state here than to bend a library to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gui/process/request.hpp"

namespace kestrune::gui::inline process::command_line {

namespace fs = std::filesystem;

struct Args {
  std::optional<fs::path> archive;
  std::optional<std::vector<fs::path>> extract_here;
  std::optional<std::vector<fs::path>> extract_to;
  std::optional<std::vector<fs::path>> extract_files;
  std::optional<std::vector<fs::path>> test;
  std::optional<std::vector<fs::path>> pack;
  bool keep_archive = false;
  bool register_shell = false;
  bool unregister_shell = false;
};

// Parsing ended without arguments to act on: help, version (status 0) or a
// usage error (status 2), with what goes to each stream.
struct CommandExit {
  int status = 0;
  std::string out;
  std::string err;
};

// The arguments after the program name.
std::variant<Args, CommandExit> parse_command_line(const std::vector<std::string>& args);
Request request_from_args(Args args);
std::string help_text();

}  // namespace kestrune::gui::inline process::command_line
