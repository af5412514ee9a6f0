// Folders to pack and their checks from outside (sha256sum, unzip, find),
// shared by the pack flow's suites.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/base/thresholds.hpp"
#include "gui/model/pack_flow.hpp"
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

// One file a batch, so that a removing pack can be paused after its first.
inline kestrune::Thresholds one_file_batches() {
  kestrune::Thresholds t;
  t.batch_units = 1;
  return t;
}

// Notes when a file is gone (two minutes at most): a removing pack's first
// batch is committed once its file is removed.
class GoneWatch {
 public:
  explicit GoneWatch(std::filesystem::path path)
      : thread_([this, path = std::move(path)] {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
          while (std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          gone_ = true;
        }) {}
  ~GoneWatch() { join(); }
  GoneWatch(const GoneWatch&) = delete;
  GoneWatch& operator=(const GoneWatch&) = delete;
  bool gone() const { return gone_.load(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> gone_{false};
  std::thread thread_;
};

// A pack flow's worker that runs only when the test lets it.
struct Held {
  std::function<void()> body;
  kestrune::gui::PackLaunch launch() {
    return [this](std::function<void()> b) { body = std::move(b); };
  }
  void go() { kestrune::gui::detached(std::move(body)); }
};

}  // namespace testing_support
