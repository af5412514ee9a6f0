/*
 * Gives the tests scratch folders, whole-file reads and writes, shell commands, zlib data and
 * checks for outside tools. TempDir's clean-up and have_tool() both go through run(), with
 * sh_quote() keeping names intact on the command line. missing_tools() only gathers text for its
 * caller, while tool_ready() itself records a failure or prints the skip. ScopedThresholds changes
 * the environment of the whole process, so nested scopes must end in the reverse order of their
 * start.
 */
#include "support/support.hpp"

#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/base/errors.hpp"

using namespace kestrune;

namespace testing_support {

TempDir::TempDir() {
  // mkdtemp writes the final name over the X's in place, so it needs a writable buffer.
  std::string tmpl = (fs::temp_directory_path() / "kestrune-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind.
  run("chmod -R u+rwx " + sh_quote(path_.string()) + " 2>/dev/null");
  fs::remove_all(path_, ec);
}

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

Ran run(const std::string& command) {
  Ran r;
  // popen starts sh, so the command is quoted once more to reach bash as one argument; the
  // redirection outside the quotes covers all of bash's errors.
  std::string full = "bash -c " + sh_quote(command) + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  // Status stays -1 when popen fails; a shell ended by signal 9 gives 137.
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
  return r;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// A file that cannot be opened reads as an empty string, with no error.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string zlib_deflated(const std::string& in, int level, int window_bits, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 9, strategy), Z_OK);
  // Room for the whole result, since a single Z_FINISH call must reach the end of the stream.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::optional<uint64_t> bytes_read_so_far() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return std::nullopt;
}

bool have_tool(const std::string& name) { return run("command -v " + sh_quote(name) + " >/dev/null").status == 0; }

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && *ci;
}

namespace {

// The package that brings a tool, from the list scripts/setup installs.
std::string package_of(std::string_view tool) {
  std::ifstream list(KESTRUNE_TOOLS_LIST);
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream words(line);
    std::string name, package;
    // Lines with fewer than two words are passed over, and the first match wins.
    if (words >> name >> package && name == tool) return package;
  }
  return {};
}

std::string missing_line(std::string_view tool) {
  const std::string package = package_of(tool);
  if (package.empty()) return std::string(tool) + " is missing, and tests/support/tools names no package for it\n";
  return std::string(tool) + " is missing: install the Debian package " + package + " (scripts/setup does)\n";
}

}  // namespace

std::string missing_tools(std::initializer_list<std::string_view> tools) {
  std::string out;
  for (std::string_view tool : tools)
    if (!have_tool(std::string(tool))) out += missing_line(tool);
  return out;
}

bool tool_ready(std::string_view tool) {
  if (have_tool(std::string(tool))) return true;
  if (in_ci()) ADD_FAILURE() << missing_line(tool);
  else std::fprintf(stderr, "skipped: %s", missing_line(tool).c_str());
  return false;
}

// The kernel ends comm with a newline and cuts names to 15 bytes, so a longer name never matches.
int threads_named(std::string_view name) {
  int n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task"))
    if (read_file(t.path() / "comm") == std::string(name) + "\n") ++n;
  return n;
}

ScopedThresholds::ScopedThresholds(const Thresholds& lowered) {
  if (const char* v = std::getenv(THRESHOLDS_VARIABLE)) before_ = v;
  ::setenv(THRESHOLDS_VARIABLE, thresholds_text(lowered).c_str(), 1);
  reload_thresholds();
  // A value the variable refuses would leave the defaults, and the test
  // would cross nothing.
  if (thresholds() != lowered) {
    // The destructor does not run when a constructor throws, so the old value must be put back
    // here.
    restore();
    throw std::logic_error("thresholds can only be lowered");
  }
}

ScopedThresholds::~ScopedThresholds() { restore(); }

void ScopedThresholds::restore() {
  if (before_) ::setenv(THRESHOLDS_VARIABLE, before_->c_str(), 1);
  else ::unsetenv(THRESHOLDS_VARIABLE);
  reload_thresholds();
}

}  // namespace testing_support
