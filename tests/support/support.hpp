// Helpers shared by the test suites: scratch folders, files, outside tools.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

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
// `in` compressed by zlib: raw deflate with window bits -15, a gzip member
// with 31; `strategy` is zlib's (0 is its default).
std::string zlib_deflated(const std::string& in, int level = 6, int window_bits = -15, int strategy = 0);
// What this process has read so far, all threads together (rchar), where the
// kernel counts it: the proof that a file was read once and not twice.
std::optional<uint64_t> bytes_read_so_far();
// Whether a program is on PATH.
bool have_tool(const std::string& name);

// A test that cannot run without an outside tool: in CI (CI set), where
// scripts/setup installs every tool of tests/support/tools, a missing one is a
// failure; on a developer's machine it is a skip.
bool in_ci();
// Empty when every tool named is on PATH; else a line for each missing one
// with the package to install.
std::string missing_tools(std::initializer_list<std::string_view> tools);
// For one row of a table: whether the tool is there. A missing one fails the
// test in CI and lets the other rows run.
bool tool_ready(std::string_view tool);

// The threads of this process named `name` (as decode-ahead workers are).
int threads_named(std::string_view name);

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

// The first statement of a test that runs outside tools.
#define NEED_TOOLS(...)                                                                                    \
  do {                                                                                                     \
    if (const std::string missing_ = ::testing_support::missing_tools({__VA_ARGS__}); !missing_.empty()) { \
      if (::testing_support::in_ci()) GTEST_FAIL() << missing_;                                            \
      GTEST_SKIP() << missing_;                                                                            \
    }                                                                                                      \
  } while (false)
