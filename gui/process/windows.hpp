// The roads of kestrune-gui that need a window. The process entry calls them
// through this interface; the Qt front end implements it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/errors.hpp"
#include "gui/process/handover.hpp"
#include "gui/process/request.hpp"

namespace kestrune::gui::inline process {

class Windows {
 public:
  virtual ~Windows() = default;
  // Starts the window system and sets the desktop application identifier.
  virtual Result<void> start() = 0;
  // The main window: empty, with an archive (or a folder to pack), or asking
  // for a folder to pack at once. Returns when it is closed.
  virtual Result<void> run_main_window(std::optional<std::filesystem::path> path, bool pick_folder) = 0;
  // The task window of a right-click task; `owner`, when given, is the
  // action's queue, taken every quarter second and released on return.
  virtual Result<void> run_task_window(Task task, std::shared_ptr<handover::QueueOwner> owner) = 0;
  // Tells that these paths may not have reached the window already open.
  virtual Result<void> show_handover_failure(const std::vector<std::filesystem::path>& paths) = 0;
};

}  // namespace kestrune::gui::inline process
