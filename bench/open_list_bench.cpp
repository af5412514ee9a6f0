// Opening a zip for the main window beside `unzip -Z1` listing it, then the
// name filter over its tree. Makes a zip of N empty files in a few hundred
// folders (python3's zipfile) unless a zip is given. Run by hand:
//
//   build/bench/open_list_bench [ENTRIES | ZIP]     (default 1000000)
//
// "open ms" is the whole open worker: reading the index, proving no
// password, building and sorting the tree. "unzip ms" is `unzip -Z1 | wc -l`,
// the listing alone. Each filter line is one apply_filter, then clearing it.
//
// Never a test: the numbers depend on the machine.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "gui/model/entries.hpp"
#include "gui/model/open_worker.hpp"

namespace fs = std::filesystem;
using namespace kestrune;
using namespace kestrune::gui;

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

bool make_zip(const fs::path& zip, long entries) {
  const std::string command =
      "python3 -c \"import sys, zipfile\n"
      "n = int(sys.argv[2])\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for i in range(n):\n"
      "        z.writestr('top/dir%03d/sub%d/file%d.txt' % (i % 500, i % 7, i), b'')\" '" +
      zip.string() + "' " + std::to_string(entries);
  return std::system(command.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string given = argc > 1 ? argv[1] : "1000000";
  fs::path zip = given;
  fs::path made;
  if (!fs::exists(zip)) {
    const long entries = std::strtol(given.c_str(), nullptr, 10);
    made = fs::temp_directory_path() / ("open_list_bench_" + std::to_string(entries) + ".zip");
    zip = made;
    const auto t = std::chrono::steady_clock::now();
    if (!make_zip(zip, entries)) {
      std::fprintf(stderr, "could not make %s\n", zip.c_str());
      return 1;
    }
    std::printf("made %s (%ld entries) in %.0f ms\n", zip.c_str(), entries, ms_since(t));
  }

  std::optional<std::string> password;
  auto t = std::chrono::steady_clock::now();
  auto opened = work::open_and_list(zip, password, std::nullopt, std::make_shared<storage::ReadStats>(), nullptr);
  const double open_ms = ms_since(t);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", display(opened.error()).c_str());
    return 1;
  }
  std::printf("open ms %.0f  nodes %zu\n", open_ms, opened->entries.nodes.size());

  t = std::chrono::steady_clock::now();
  const std::string unzip = "unzip -Z1 '" + zip.string() + "' | wc -l";
  if (FILE* p = ::popen(unzip.c_str(), "r")) {
    char line[64] = {};
    if (!std::fgets(line, sizeof line, p)) line[0] = '\0';
    const int status = ::pclose(p);
    std::printf("unzip ms %.0f  lines %s", ms_since(t), WIFEXITED(status) && line[0] ? line : "(unzip failed)\n");
  }

  EntriesModel& m = opened->entries;
  for (const char* filter : {"file1", "dir042/sub3", "txt", "no such name"}) {
    t = std::chrono::steady_clock::now();
    best_effort(entries::apply_filter(m, filter));  // the rows are counted below
    const double filter_ms = ms_since(t);
    const size_t rows = m.rows.size();
    t = std::chrono::steady_clock::now();
    best_effort(entries::apply_filter(m, ""));
    std::printf("filter \"%s\" ms %.0f  rows %zu  clear ms %.0f\n", filter, filter_ms, rows, ms_since(t));
  }
  if (!made.empty()) fs::remove(made);
  return 0;
}
