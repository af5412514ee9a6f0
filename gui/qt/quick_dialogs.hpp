// The main window's dialogs as Qt Quick's FileDialog and FolderDialog,
// which are the desktop's own where the platform theme offers them, and the
// desktop's launcher. Each dialog is made for one question over the window
// and destroyed once answered.
//
// The program's are `QuickDialogs` (`gui/qt/quick_dialogs.*`): Qt Quick's
// FileDialog and FolderDialog (`qml6-module-qtquick-dialogs`), the desktop's
// own where the platform theme has one, else Qt's inside the window: over the
// program's window that has the focus (the settings window's Browse…), else the
// main window. The folder dialog is `FolderChooser` (`FolderPickWindow` has it
// too): Open answers the folder shown unless the person chose one of its rows
// (Qt's own highlights the first subfolder of each folder it shows, and offers
// only a listed subfolder, so a folder without subfolders could not be chosen
// otherwise). Qt 6.4's path bar keeps its plain white ground in dark.
// `on_open_changed` hears whether any of its dialogs is open, from the first
// made to the last destroyed.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

#include "gui/qt/main_app.hpp"
#include "gui/qt/settings_app.hpp"

class QQmlEngine;
class QQuickWindow;
class QWindow;

namespace kestrune::gui::inline qt {

// Calls its function once, when a dialog's accepted() or rejected() reaches fire().
class DialogRelay final : public QObject {
  Q_OBJECT
 public:
  DialogRelay(QObject* parent, std::function<void()> fire) : QObject(parent), fire_(std::move(fire)) {}
 public Q_SLOTS:
  void fire();

 private:
  std::function<void()> fire_;
};

class QuickDialogs final : public Dialogs {
 public:
  QuickDialogs(QQmlEngine& engine, QQuickWindow& parent) : engine_(engine), parent_(parent) {}
  void pick_file(const std::string& title, const std::vector<FileFilter>& filters, const std::optional<fs::path>& start,
                 const std::string& proposed, Answer answer) override;
  void pick_folder(const std::string& title, const std::optional<fs::path>& start, Answer answer) override;
  void save_file(const std::string& title, const std::vector<FileFilter>& filters, const std::optional<fs::path>& start,
                 const std::string& proposed, Answer answer) override;
  bool launch(const fs::path& path) override;
  void launch_then(const fs::path& path, std::function<void(bool)> done) override;
  // The windows of the same engine, so that they share its style global.
  Result<std::unique_ptr<ControlledWindow>> make_window(const char* type, QObject* ui) override;
  QObject* main_style() override;
  // Told true when the first dialog opens and false when the last one is gone.
  void on_open_changed(std::function<void(bool)> told) { open_->told = std::move(told); }
  ~QuickDialogs() override { open_->told = nullptr; }

 private:
  void ask_file(const char* mode, const std::string& title, const std::vector<FileFilter>& filters,
                const std::optional<fs::path>& start, const std::string& proposed, Answer answer);
  // The dialog made, or none (the question then counts as cancelled).
  QObject* ask(const char* source, QVariantMap properties, const char* chosen, Answer answer);
  void take_name_field(QObject* dialog);
  // The window's colours on the parts of Qt's dialog that do not take them.
  void dress(QQuickWindow* window);
  // The window a question goes over: the program's window in use, else the main window.
  QWindow* asking_window() const;

  QQmlEngine& engine_;
  QQuickWindow& parent_;
  std::vector<QPointer<QQuickWindow>> made_;
  // Shared with the dialogs, which may outlive this.
  struct OpenCount {
    int count = 0;
    std::function<void(bool)> told;
  };
  std::shared_ptr<OpenCount> open_ = std::make_shared<OpenCount>();
};

}  // namespace kestrune::gui::inline qt
