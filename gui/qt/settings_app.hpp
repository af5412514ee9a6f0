// The settings window's controller and the About window: both windows are
// made once, on first use, and kept. Every change in the settings window
// takes effect at once: the main controller's settings change, the change is
// handed to the settings writer with the value before it, and what follows
// from it (language, colours, the extract panel, the destination shown, the
// plan) follows. The right-click menu switch changes the menu files through
// one queue, one change at a time.
//
// `AboutWindow` (an `ApplicationWindow`: `version`, `texts`, `project_address`,
// signals `close`, which shadows the window's own for QML so the controller
// decides, and `open_project_page`): 420 px wide, never under 380, as high as
// its content; a focus scope over the whole window takes Escape from any focus;
// the link, a focus scope that is a button named by the address, opens on
// click, Return, Enter, Space and its press action, underlined only while
// focused. The toolkit's About block and the licence line are left out: Qt
// Quick has no such block, and no licence text is given. Its icon is
// Kestrune.Ui's own copy of `icon.png`. Help ▸ About (`show_about`) opens it:
// `SettingsApp` makes it once and shows it again.
//
// `SettingsApp`, owned by `MainApp` (its side in `gui/qt/main_app_windows.cpp`,
// declared in one marked block of `main_app.hpp`), makes the settings and About
// windows once through `Dialogs::make_window` (`ControlledWindow`: root, style
// global, show, hide; `QuickDialogs` builds them in the main window's engine)
// and keeps them. Each change edits `MainApp`'s settings and is handed to
// `save_in_background` with the value before it; language and appearance reach
// every made window's style (appearance 0, 1, 2 is scheme 0, 2, 1). The reserve
// is `MainApp`'s (`set_reserve`); the two fields mirror each other, but only a
// reserve that was taken (refused text stays in its field). The menu switch of
// both windows goes through one `ContextMenuQueue`; Quit sets
// `MainApp::closing` and waits for the queue before the loop ends. Web pages
// open through `Dialogs::open_address`; the sponsor page is
// `session::support_page` (`core/session/support_page.*`, shared with the
// command line). `MainApp::open_entry` runs `open_entry::open_preview` on a
// detached thread and hands the copy to `Dialogs::launch` on the UI thread; the
// start-up sweep (`MainApp::sweep_temp_folders`) runs once per process
// (`tests/e2e/gui/gui_sweep.sh`). The default-folder dialog is `MainApp`'s
// (`choose_default_folder`), titled for the settings window once that exists,
// and its answer refreshes the settings window. Tests:
// `tests/gui/qt/gui_settings_app_test.cpp` over the shared harness
// `tests/support/gui_app_harness.hpp` (windows of plain QML objects, a
// recording launcher and browser). Built names: `browse_default_folder` is
// `browse_destination`, `verify_toggled` is `verify_first_toggled`, `reset_all`
// is `reset_settings`, `context_menu_on` is `context_menu_enabled`,
// `context_menu_note(_is_error)` is `context_menu_message` /
// `context_menu_error`, `settings_file_text` is `settings_path`,
// `destination_folder_text` is `destination_folder`.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/errors.hpp"
#include "gui/process/menu_queue.hpp"
#include "gui/process/settings.hpp"
#include "gui/qt/settings_window.hpp"

namespace kestrune::gui::inline qt {

class MainApp;
class MainWindow;

// A window the controllers made: its root object (the About window's
// version and signals live there), its style global, and showing it.
class ControlledWindow {
 public:
  virtual ~ControlledWindow() = default;
  virtual QObject& root() = 0;
  // The style global that takes the language and the colour scheme; null: none.
  virtual QObject* style() = 0;
  // Shows the window, or brings it to the front when it is shown.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool shown() const = 0;
};

// Calls its function each time a window's signal reaches fire().
class SignalRelay final : public QObject {
  Q_OBJECT
 public:
  SignalRelay(QObject* parent, std::function<void()> fire) : QObject(parent), fire_(std::move(fire)) {}
 public Q_SLOTS:
  void fire() {
    if (fire_) fire_();
  }

 private:
  std::function<void()> fire_;
};

// The reserve in gigabytes as the fields show it: "2", "0.5", "1.25", never an exponent.
QString reserve_text_of(uint64_t bytes);

class SettingsApp : public QObject {
 public:
  // `main` owns this controller and outlives it.
  explicit SettingsApp(MainApp& main);
  ~SettingsApp() override;

  void open_settings();
  void show_about();
  void open_support_page();
  void open_project_page();
  void set_language(const std::string& code);  // empty: the system's language
  void set_appearance(settings::Appearance appearance);
  void set_keep_archive(bool keep);
  void set_verify_first(bool verify);
  void reset_settings();
  void start_context_menu_change(bool on, bool from_settings);
  // Returns once every menu change asked for has run (Quit).
  void finish_menu_changes() { queue_->wait(); }

  // The settings window, when made, shows the current settings.
  void settings_to_window_now() { settings_to_window(main_settings()); }
  // The main window's reserve field changed: the settings window follows.
  void reserve_shown(const QString& text, bool valid);

  // Null until the window was first opened.
  SettingsWindow* settings_ui() { return settings_ui_.get(); }
  ControlledWindow* settings_window() { return settings_window_.get(); }
  ControlledWindow* about_window() { return about_window_.get(); }

 private:
  void connect_settings_window();
  void fill_settings_window(const settings::Settings& s);
  void settings_to_window(const settings::Settings& s);
  void destination_chosen(int index);
  const settings::Settings& main_settings() const;
  void show_context_menu_result(bool on, bool from_settings, const Result<std::vector<std::string>>& outcome);
  void show_settings_file();
  // Hands the change from `before` to the writer; nothing is saved without a settings path.
  void save(const settings::Settings& before);
  // Every made window's style, each once.
  std::vector<QObject*> styles();

  MainApp& main_;
  std::unique_ptr<SettingsWindow> settings_ui_;
  std::unique_ptr<ControlledWindow> settings_window_;
  std::unique_ptr<ControlledWindow> about_window_;
  // Shared with the queue's thread, which posts its outcomes back while this controller lives.
  std::unique_ptr<menu_queue::ContextMenuQueue> queue_;
};

}  // namespace kestrune::gui::inline qt
