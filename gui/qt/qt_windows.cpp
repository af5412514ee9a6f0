/*
 * Runs the program's windows on Qt Quick, from the start of the window system to the end of the
 * main window's event loop. Opening the main window first settles language and style, then builds
 * the window, then ties it to the application logic, and blocks until the loop ends. The drop
 * handlers are one shared struct: the application-wide event filter reads it, and the main window
 * fills it for as long as it runs. The task window and the hand-over failure are passed on with
 * the same QML folder.
 */
#include "gui/qt/qt_windows.hpp"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

#include "core/base/text.hpp"
#include "gui/model/i18n.hpp"
#include "gui/model/texts.hpp"
#include "gui/process/environment.hpp"
#include "gui/process/registration.hpp"
#include "gui/process/settings.hpp"
#include "gui/qt/desktop_portal.hpp"
#include "gui/qt/main_app.hpp"
#include "gui/qt/main_window.hpp"
#include "gui/qt/qt_backend.hpp"
#include "gui/qt/quick_dialogs.hpp"
#include "gui/qt/settings_app.hpp"
#include "gui/qt/task_window.hpp"
#include "gui/qt/ui_globals.hpp"

namespace kestrune::gui::inline qt {

QtWindows::QtWindows(int& argc, char** argv) : argc_(argc), argv_(argv) {}

// The handlers are still empty here; the event filter shares the struct, so those set later take
// effect without a new start.
Result<void> QtWindows::start() { return qt::start(argc_, argv_, drops_); }

namespace {

// Kestrune.Ui from the program's folder: build/qml beside the build's
// program, else the module installed under the same prefix.
QString qml_folder() {
  auto program = environment::own_executable();
  if (!program) return {};
  const QDir folder = QFileInfo(QString::fromStdString(program->string())).dir();
  const QString built = QDir::cleanPath(folder.filePath("../qml"));
  // Tests for the module's qmldir, not just the folder: a program in build/gui looks in build/qml,
  // and without that file the install path is used.
  if (QFileInfo::exists(built + "/Kestrune/Ui/qmldir")) return built;
  return QDir::cleanPath(folder.filePath(QStringLiteral("../" KESTRUNE_QML_INSTALL_DIR)));
}

}  // namespace

Result<void> QtWindows::run_main_window(std::optional<std::filesystem::path> path, bool pick_folder) {
  const settings::Settings chosen = settings::load();
  // Must precede retranslate and the label lookup below, which read texts in the selected
  // language.
  i18n::select_language(chosen.language);
  MainWindow ui;
  ui.retranslate();
  ui.set_rar_supported(true);
  ui.set_context_menu_option(true);
  ui.set_context_menu_label(QString::fromStdString(texts::lookup(texts::Key::context_menu_label)));

  // Declared before the window, so it is destroyed after it.
  QQmlEngine engine;
  engine.addImportPath(qml_folder());
  // Before the window is built, so that it is laid out in the language's direction from the start.
  TRYC(ui_globals::apply_style(engine, chosen.appearance), "starting the main window");
  std::unique_ptr<QQuickWindow> window(TRY(build_main_window(engine, ui, qml_folder())));
  // The desktop's scheme (what "system" follows) and accent, now and as they change.
  QObject* style = TRY(ui_globals::style_of(engine));
  portal::DesktopWatch desktop([style](const ui_globals::Desktop& reported) {
    if (auto given = ui_globals::set_desktop(*style, reported); !given)
      std::fprintf(stderr, "kestrune-gui: %s\n", display(given.error()).c_str());
  });
  // Every early return lies above this line, so the handlers set from here on are always cleared
  // at the end.
  connect_drop_hover(*drops_, ui);
  start_menu_check(ui, registration::read_menu_state);
  QuickDialogs dialogs(engine, *window);
  dialogs.on_open_changed([&ui](bool open) { ui.set_dialog_open(open); });
  std::optional<std::filesystem::path> settings_path;
  if (auto folder = settings::config_folder()) settings_path = *folder / "settings.json";
  ui.set_reserve_text(reserve_text_of(chosen.keep_free));
  MainApp main(ui, dialogs, chosen, settings_path);
  // Does nothing once the window is gone or while it is active; 0 keeps the alert up until the
  // window is activated.
  main.request_attention = [shown = QPointer<QQuickWindow>(window.get())] {
    if (shown && !shown->isActive()) shown->alert(0);
  };
  MainApp::sweep_temp_folders();
  drops_->on_file_dropped = [app = QPointer<MainApp>(&main)](const std::filesystem::path& dropped) {
    if (app) app->open_archive(dropped);
  };
  // Answers no once the application object is gone, whereas an empty handler would count as yes.
  drops_->takes_drops = [app = QPointer<MainApp>(&main)] { return app && app->opens_now(); };
  CloseGuard guard([&main] { return main.close_requested(); });
  window->installEventFilter(&guard);
  if (path) main.open_archive(*path);
  // Asked once the loop runs, over the shown window.
  if (pick_folder) QTimer::singleShot(0, &main, [&main] { main.choose_folder_to_pack(); });
  qt::arm_first_frame_check(
      *window, [] {}, std::make_shared<std::vector<std::string>>(), nullptr);
  window->show();
  QGuiApplication::exec();
  // The shared handlers outlive this function's locals, so a later drag must find none that refer
  // to them.
  drops_->on_drop_hover = nullptr;
  drops_->on_file_dropped = nullptr;
  drops_->takes_drops = nullptr;
  return {};
}

Result<void> QtWindows::show_handover_failure(const std::vector<std::filesystem::path>& paths) {
  return task_window::show_handover_failure(paths, qml_folder());
}

Result<void> QtWindows::run_task_window(Task task, std::shared_ptr<handover::QueueOwner> owner) {
  return task_window::run(std::move(task), std::move(owner), qml_folder());
}

}  // namespace kestrune::gui::inline qt
