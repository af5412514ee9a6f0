// What one start of kestrune-gui is asked to do.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrune::gui::inline process {

namespace fs = std::filesystem;

struct ExtractHere {};
struct ExtractTo {};
// The folder is asked for by the task window; never given on the command line.
struct ExtractFiles {
  std::optional<fs::path> folder;
};
struct Test {};
using TaskAction = std::variant<ExtractHere, ExtractTo, ExtractFiles, Test>;

struct OpenArchive {
  std::optional<fs::path> path;
};
// A right-click task, run in the task window.
struct Task {
  std::vector<fs::path> paths;
  TaskAction action;
  bool keep_archive = false;
};
struct PackFolders {
  std::vector<fs::path> paths;
};
struct RegisterShell {};
struct UnregisterShell {};
using Request = std::variant<OpenArchive, Task, PackFolders, RegisterShell, UnregisterShell>;

// The word naming the task's action in the hand-over queue: "here", "to",
// "files" or "test", with "-keep" when the archive is kept.
std::string action_word(const Task& task);

}  // namespace kestrune::gui::inline process
