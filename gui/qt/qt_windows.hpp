// The windows of kestrune-gui on Qt Quick: the window system, the icon, the
// first-frame check, the main window and the task window.
#pragma once

#include "gui/process/windows.hpp"
#include "gui/qt/qt_backend.hpp"

namespace kestrune::gui::inline qt {

class QtWindows final : public Windows {
 public:
  // `argc`/`argv` are the process's own; they outlive the window system.
  QtWindows(int& argc, char** argv);
  Result<void> start() override;
  Result<void> run_main_window(std::optional<std::filesystem::path> path, bool pick_folder) override;
  Result<void> run_task_window(Task task, std::shared_ptr<handover::QueueOwner> owner) override;
  Result<void> show_handover_failure(const std::vector<std::filesystem::path>& paths) override;

 private:
  int& argc_;
  char** argv_;
  std::shared_ptr<qt::DropHandlers> drops_ = std::make_shared<qt::DropHandlers>();
};

}  // namespace kestrune::gui::inline qt
