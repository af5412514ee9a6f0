// Folders to pack and their checks from outside (sha256sum, unzip, find),
// shared by the pack flow's suites.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "gui/state/pack_flow.hpp"
#include "support/streams.hpp"
#include "support/support.hpp"

namespace testing_support {

// Each file under the folder with its SHA-256, in path order.
inline std::string manifest(const std::filesystem::path& folder) {
  Ran r = run("cd " + sh_quote(folder.string()) + " && find . -type f -print0 | sort -z | xargs -0r sha256sum");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

// A folder with files in two folders, their bytes not compressible.
inline void make_folder(const std::filesystem::path& d, int files = 4, size_t size = 40'000) {
  std::filesystem::create_directories(d / "sub");
  for (int i = 0; i < files; ++i)
    write_file(d / (i % 2 ? "sub" : "") / ("f" + std::to_string(i)), random_bytes(size + i, static_cast<unsigned>(i)));
}

// The files a zip holds, one a line in sorted order, as file_names lists a folder's.
inline std::string zip_names(const std::filesystem::path& zip) {
  Ran r = run("unzip -Z1 " + sh_quote(zip.string()) + " | grep -v '/$' | sort");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

inline std::string file_names(const std::filesystem::path& folder) {
  return run("cd " + sh_quote(folder.string()) + " && find . -type f | sed 's#^\\./##' | sort").output;
}

// A pack flow's worker that runs only when the test lets it.
struct Held {
  std::function<void()> body;
  kestrune::gui::PackLaunch launch() {
    return [this](std::function<void()> b) { body = std::move(b); };
  }
  void go() { kestrune::gui::detached(std::move(body)); }
};

}  // namespace testing_support
