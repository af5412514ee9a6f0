// The right-click menu switch's queue: changes run one at a time in the order
// asked for, and waiting leaves the files of the last request on disk.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui/process/menu_queue.hpp"
#include "support/gui_env.hpp"
#include "support/support.hpp"

using namespace kestrune;
using namespace kestrune::gui;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.push_back(e.path());
  return out;
}

TEST(MenuQueue, OnThenOffAtOnceLeavesNoMenuFile) {
  TempDir home;
  ScopedEnv env;
  // These settings lead the menu folders into the temporary home and clear the variables that
  // Flatpak, Snap and AppImage set for their programs, so the outcome does not depend on how the
  // tests are started.
  env.set("HOME", home.path().native())
      .set("XDG_DATA_HOME", std::nullopt)
      .set("XDG_CONFIG_HOME", std::nullopt)
      .set("XDG_CONFIG_DIRS", (home / "none").native())
      .set("FLATPAK_ID", std::nullopt)
      .set("SNAP", std::nullopt)
      .set("APPIMAGE", std::nullopt);
  std::vector<std::string> outcomes;
  std::mutex lock;
  const auto heard = [&](bool on, Result<std::vector<std::string>> lines) {
    // The callback may run on another thread than the test, so the list is guarded while it is
    // written. The reads below come after wait() or the queue's end.
    std::lock_guard g(lock);
    outcomes.push_back(std::string(on ? "on" : "off") + (lines ? "" : ": " + display(lines.error())));
  };
  {
    menu_queue::ContextMenuQueue queue;
    queue.request(true, heard);
    queue.request(false, heard);
    queue.wait();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"on", "off"}));
    EXPECT_EQ(files_under(home.path()), std::vector<fs::path>{});
    // There is no wait() here on purpose: the end of the block destroys the queue, and the third
    // outcome shows that the request still ran. The list and the mutex are declared outside the
    // block, so they outlive it.
    queue.request(true, heard);
  }
  // Going away finishes what was asked for.
  EXPECT_EQ(outcomes.size(), 3u);
  EXPECT_FALSE(files_under(home.path()).empty());
}

TEST(MenuQueue, ChangesRunOneAtATimeInRequestOrder) {
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  std::vector<bool> order;
  // The queue takes the work as a function, so this test watches the order of the calls without
  // touching menu files.
  menu_queue::ContextMenuQueue queue([&](bool on) -> Result<std::vector<std::string>> {
    // fetch_add returns the value before the addition, so anything but 0 means another change was
    // still running.
    if (running.fetch_add(1) != 0) overlap.fetch_add(1);
    std::this_thread::yield();
    order.push_back(on);
    running.fetch_sub(1);
    return std::vector<std::string>{};
  });
  std::vector<bool> asked;
  for (int i = 0; i < 40; ++i) {
    // The pattern is off, on, on, repeated. Two equal requests in a row must both run, so merging
    // them would make the lists differ.
    asked.push_back(i % 3 != 0);
    queue.request(asked.back());
  }
  queue.wait();
  EXPECT_EQ(order, asked);
  EXPECT_EQ(overlap.load(), 0);
}

}  // namespace
