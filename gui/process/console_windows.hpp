// The windows of a build without the window system: no window opens. The
// task window's stand-in lists on standard output each archive it was given
// ("here: /path", the action word first), those its queue hands it included,
// until its standard input ends, and then says that nothing was done.
#pragma once

#include "gui/process/windows.hpp"

namespace kestrune::gui::inline process {

// "WORD: PATH" on standard output for each path, flushed.
void console_list(const std::string& word, const std::vector<std::filesystem::path>& paths);

class ConsoleWindows final : public Windows {
 public:
  Result<void> start() override;
  Result<void> run_main_window(std::optional<std::filesystem::path> path, bool pick_folder) override;
  Result<void> run_task_window(Task task, std::shared_ptr<gather::QueueOwner> owner) override;
  Result<void> show_handover_failure(const std::vector<std::filesystem::path>& paths) override;
};

}  // namespace kestrune::gui::inline process
