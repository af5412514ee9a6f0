#include "gui/process/console_windows.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/base/text.hpp"

namespace kestrune::gui::inline process {

void console_list(const std::string& word, const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) std::printf("%s: %s\n", word.c_str(), text::to_text(p).c_str());
  std::fflush(stdout);
}

namespace {

// Waits up to the owner's poll interval for standard input; false once it has ended.
bool input_open() {
  struct pollfd in {
    0, POLLIN, 0
  };
  const int ready = ::poll(&in, 1, static_cast<int>(gather::OWNER_POLL.count()));
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char buffer[256];
  const ssize_t n = ::read(0, buffer, sizeof buffer);
  return n > 0 || (n < 0 && errno == EINTR);
}

}  // namespace

Result<void> ConsoleWindows::start() { return {}; }

Result<void> ConsoleWindows::run_main_window(std::optional<std::filesystem::path>, bool) {
  return fail(Error("the main window is not built yet"));
}

Result<void> ConsoleWindows::run_task_window(Task task, std::shared_ptr<gather::QueueOwner> owner) {
  const std::string word = action_word(task);
  console_list(word, task.paths);
  while (input_open())
    if (owner) console_list(word, gather::take_queued_requests(*owner));
  return fail(Error("the task window is not built yet; nothing was extracted or tested"));
}

Result<void> ConsoleWindows::show_handover_failure(const std::vector<std::filesystem::path>& paths) {
  std::string names;
  for (const auto& p : paths) {
    if (!names.empty()) names += ", ";
    names += text::to_text(p.has_filename() ? p.filename() : p);
  }
  std::fprintf(stderr,
               "kestrune-gui: %s could not be handed to the Kestrune window that is already open, so it may not be "
               "added there. If it isn't, choose the same menu entry again once that window is done.\n",
               names.c_str());
  return {};
}

}  // namespace kestrune::gui::inline process
