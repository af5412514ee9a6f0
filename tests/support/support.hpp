// Helpers shared by the test suites: scratch folders, files, outside tools.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/errors.hpp"
#include "core/base/thresholds.hpp"

using namespace kestrune;

namespace testing_support {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

struct Ran {
  int status = -1;     // exit status, or 128 + signal
  std::string output;  // standard output and standard error together
};

// Runs a shell command line (bash -c) and collects what it printed.
Ran run(const std::string& command);
// Single-quotes a string for a shell command line.
std::string sh_quote(const std::string& s);

void write_file(const fs::path& p, const std::string& bytes);
std::string read_file(const fs::path& p);
// Whether a program is on PATH.
bool have_tool(const std::string& name);

// Lowers the thresholds for one scope, in this process and in the programs it
// starts, which inherit the variable; the old ones come back at its end.
class ScopedThresholds {
 public:
  explicit ScopedThresholds(const Thresholds& lowered);
  ~ScopedThresholds();
  ScopedThresholds(const ScopedThresholds&) = delete;
  ScopedThresholds& operator=(const ScopedThresholds&) = delete;

 private:
  void restore();
  std::optional<std::string> before_;
};

}  // namespace testing_support
