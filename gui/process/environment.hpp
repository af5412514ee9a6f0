// What the desktop program reads of its process: environment variables as
// raw bytes, the home folder and the path of its own executable.
//
// Environment variables as raw bytes, the home folder (HOME, else the user
// database), `/proc/self/exe`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/errors.hpp"

namespace kestrune::gui::inline process::environment {

// The variable's bytes, or nothing when it is unset.
std::optional<std::string> get(const char* name);
// Set and not empty.
bool is_set(const char* name);
// HOME when set and not empty, else the user database's entry.
std::optional<std::filesystem::path> home_folder();
// The target of /proc/self/exe.
Result<std::filesystem::path> own_executable();

}  // namespace kestrune::gui::inline process::environment
