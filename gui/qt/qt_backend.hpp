// The Qt window system of kestrune-gui: its start (icon, drop hook, fatal
// messages turned into an error line), the first-frame check of each window
// and the restart with the software renderer when nothing was drawn.
//
// `gui/qt/` (Qt 6.4 Gui, Quick and DBus from Debian) implement `gui::Windows`;
// `main.cpp` uses `QtWindows`. `qt::start` makes the `QGuiApplication`, sets
// the built-in icon (`gui/qml/icon.png`, a Qt resource) and the desktop file
// name, and installs an application event filter (`DropHook`) that passes file
// drags and drops, except those from our own drag-out folders, to
// `qt::DropHandlers`: it answers every drag it takes as a copy, never a move
// (a source told "moved" deletes its file), and declines a drag or a drop
// while `takes_drops` says the window would not act on it (a run waits at a
// question), consuming only such a drop. Qt Quick marks a drag that no
// item takes as declined (the XDND source then hears "not accepted" and a file
// manager never sends the drop), so `MainWindow.qml` holds a `DropArea` over
// the whole window that takes a drag exactly while `drop_hover` is set, which
// the hook has done before the window sees the event. A message handler turns
// Qt's fatal messages (no display, no platform plugin) into "kestrune-gui:
// starting the window system: ..." and status 1 instead of an abort.
// `qt::arm_first_frame_check` watches a window's first frame
// (`frameSwapped`/`sceneGraphInitialized`, queued to the UI thread) and runs
// its first-render action once; with `QT_QUICK_BACKEND` absent a 4-second
// single-shot timer that finds nothing drawn restarts the program with
// `QT_QUICK_BACKEND=software` and ends with 0. `sceneGraphError` is always
// connected, so Qt never aborts on a missing OpenGL: with the variable set
// (also empty) the failure is printed as the fatal
// messages are, with status 1; with it absent
// the timer restarts. The restart passes the task window's current request
// (`task_arguments`: its paths including those taken from the hand-over queue)
// and first lets go of the queue lock, so the new process can own the action.
// Qt cannot refuse a rendering notifier, so no road handles a refused one. The
// main window opens for a
// start without arguments, with archives (the first one opened) and with
// `--pack` folders (the first one's pack view). `main` chooses Fusion, the
// controls' style every window is drawn for, through `QQuickStyle` before any
// window is made, so `QT_QUICK_CONTROLS_STYLE` changes nothing (a style not
// installed would stop the start, an installed one would draw over the
// colours). Tests that start windows run with `QT_QPA_PLATFORM=offscreen
// QT_QUICK_BACKEND=software`; `tests/e2e/gui/gui_window.sh` runs the window-system
// failures and the restart under `xvfb-run` with `QT_XCB_GL_INTEGRATION=none`.
#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/errors.hpp"

class QGuiApplication;
class QQuickWindow;

namespace kestrune::gui::inline qt {

// Filled by the main window; reached by the drag-and-drop events of every window.
struct DropHandlers {
  std::function<void(const std::filesystem::path&)> on_file_dropped;
  std::function<void(bool)> on_drop_hover;
  // Whether a drop would be acted on now; none: always.
  std::function<bool()> takes_drops;
};

// Forwards file drags to the handlers as copies; consumes only a drop it declines.
class DropHook final : public QObject {
 public:
  explicit DropHook(std::shared_ptr<DropHandlers> handlers) : handlers_(std::move(handlers)) {}
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::shared_ptr<DropHandlers> handlers_;
};

// Return and Enter press the push button that has the keyboard focus, as
// Space does: the key a person presses on the button the focus shows. A
// button whose `destructive` property is true (it removes data or cuts an
// archive) takes the key and does nothing: Space and a click press it.
class ReturnPressesButton final : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// Takes the window frame's close request (the close button, Alt+F4) before
// Qt Quick does: a window that lets it through stops drawing even when its
// QML answer keeps it open. `stays` answers it; true keeps the window shown.
class CloseGuard final : public QObject {
 public:
  explicit CloseGuard(std::function<bool()> stays) : stays_(std::move(stays)) {}
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<bool()> stays_;
};

// The variable that picks Qt Quick's renderer, and the value of the software one.
inline constexpr const char* BACKEND_VARIABLE = "QT_QUICK_BACKEND";
inline constexpr const char* SOFTWARE_BACKEND = "software";
inline constexpr int FIRST_FRAME_WAIT_MS = 4000;

// Starts the window system once per process: the application object over
// `argc`/`argv` (which must outlive it), the icon, the desktop identifier and
// the drop hook. A Qt fatal message (no display, no platform plugin, no
// graphics context) prints "kestrune-gui: starting the window system: ..."
// and ends the process with status 1 instead of aborting.
Result<void> start(int& argc, char** argv, std::shared_ptr<DropHandlers> handlers);

// The arguments a restart passes on (without the program name). The task
// window updates them as it takes requests, so none is lost.
using RestartArguments = std::shared_ptr<std::vector<std::string>>;

// Watches the window's first frame: `first_render` runs once on the UI
// thread after the first frame. When Qt's renderer variable is absent and
// nothing was drawn after four seconds, `before_restart` runs (the task
// window lets go of its queue) and the program starts again with the
// software renderer. When the variable is set, a graphics failure is
// reported as "kestrune-gui: starting the window system: ..." with status 1.
void arm_first_frame_check(QQuickWindow& window, std::function<void()> first_render, RestartArguments arguments,
                           std::function<void()> before_restart);

// Prints the notice, starts this executable again with the renderer
// variable set to the software one, and ends; never returns.
[[noreturn]] void restart_with_software_renderer(const std::vector<std::string>& arguments);

}  // namespace kestrune::gui::inline qt
