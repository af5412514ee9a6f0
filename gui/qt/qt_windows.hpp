// The windows of kestrune-gui on Qt Quick: the window system, the icon, the
// first-frame check, the main window and the task window.
//
// `QtWindows::run_main_window` loads the settings, selects the language and,
// before building the window, calls `ui_globals::apply_style`: the one way the
// language (font, small-font bonus, reading side, applied; the application's
// layout direction with it) and the appearance's colour scheme (light 2, dark
// 1; system leaves 0) reach the engine's `UiStyle`.
//
// The window's toolkit palette is bound to `UiStyle`, and the menu bar and the
// context-menu box mirror with it. It connects the drop hook's hover to
// `drop_hover`, a dropped path to `MainApp::open_archive` (an archive opens, a
// folder shows its pack view) while `MainApp::opens_now` (else the drop is
// declined), and Quit to closing the window. Kestrune.Ui is
// found in `build/qml` beside the build's program, else in `lib/kestrune/qml`
// under the install prefix.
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
