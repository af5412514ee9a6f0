// The main window's controller under QCoreApplication for the desktop
// program's tests: a MainWindow object without QML, dialogs that wait for the
// test's answer, a launcher and a browser that only record, and windows made
// of plain QML objects that carry what the controllers set on them.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/qt/main_app.hpp"
#include "gui/qt/settings_app.hpp"
#include "support/support.hpp"

namespace testing_support {

namespace fs = std::filesystem;
using kestrune::Result;
using kestrune::gui::ControlledWindow;
using kestrune::gui::Dialogs;
using kestrune::gui::MainApp;
using kestrune::gui::MainWindow;

inline QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "test_gui";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = new QCoreApplication(argc, argv);
  return *instance;
}

// Runs the loop until `done` holds; the deadline only stops a test that hangs.
inline bool settle(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// A made window: its root and its style are QML objects with the members the
// real ones have, so whatever the controller sets can be read back.
struct HarnessWindow final : ControlledWindow {
  std::string type;
  std::unique_ptr<QObject> root_object;
  std::unique_ptr<QObject> style_object;
  bool visible = false;
  int shows = 0;
  QObject& root() override { return *root_object; }
  QObject* style() override { return style_object.get(); }
  void show() override {
    visible = true;
    ++shows;
  }
  void hide() override { visible = false; }
  bool shown() const override { return visible; }
  int scheme() const { return style_object->property("color_scheme").toInt(); }
};

// Every dialog waits here until the test answers it.
struct ScriptedDialogs final : Dialogs {
  struct Asked {
    std::string title;
    std::string proposed;
    Answer answer;
    std::optional<fs::path> start;
    std::vector<FileFilter> filters;
  };
  std::deque<Asked> asked;
  std::vector<fs::path> launched;
  std::vector<std::string> addresses;
  std::vector<HarnessWindow*> made;
  // The desktop has no launcher nor browser: launch and open_address refuse.
  bool refuse_opening = false;
  // Made on first use, once the application exists.
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QObject> main_style_object;

  // -1 until a scheme is set: a window whose scheme nobody set still says so.
  static constexpr const char* STYLE =
      "import QtQml\nQtObject { property int color_scheme: -1; property string font_family; "
      "property int small_font_bonus; property bool right_to_left; property int language; property bool language_applied }\n";
  static constexpr const char* ABOUT =
      "import QtQml\nQtObject { property string version; property var texts; signal close(); "
      "signal open_project_page() }\n";

  std::unique_ptr<QObject> object(const char* source) {
    app();
    if (!engine) engine = std::make_unique<QQmlEngine>();
    QQmlComponent component(engine.get());
    component.setData(source, QUrl());
    return std::unique_ptr<QObject>(component.create());
  }
  void pick_file(const std::string& title, const std::vector<FileFilter>& filters, const std::optional<fs::path>& start,
                 const std::string& proposed, Answer answer) override {
    asked.push_back({title, proposed, std::move(answer), start, filters});
  }
  void save_file(const std::string& title, const std::vector<FileFilter>& filters, const std::optional<fs::path>& start,
                 const std::string& proposed, Answer answer) override {
    asked.push_back({title, proposed, std::move(answer), start, filters});
  }
  void pick_folder(const std::string& title, const std::optional<fs::path>& start, Answer answer) override {
    asked.push_back({title, "", std::move(answer), start, {}});
  }
  bool launch(const fs::path& p) override {
    launched.push_back(p);
    return !refuse_opening;
  }
  bool open_address(const std::string& address) override {
    addresses.push_back(address);
    return !refuse_opening;
  }
  Result<std::unique_ptr<ControlledWindow>> make_window(const char* type, QObject*) override {
    auto w = std::make_unique<HarnessWindow>();
    w->type = type;
    w->root_object = std::string(type) == "AboutWindow" ? object(ABOUT) : std::make_unique<QObject>();
    w->style_object = object(STYLE);
    made.push_back(w.get());
    return std::unique_ptr<ControlledWindow>(std::move(w));
  }
  QObject* main_style() override {
    if (!main_style_object) main_style_object = object(STYLE);
    return main_style_object.get();
  }
  HarnessWindow* window(const std::string& type) const {
    for (HarnessWindow* w : made)
      if (w->type == type) return w;
    return nullptr;
  }
  void answer(std::optional<fs::path> p) {
    Asked a = std::move(asked.front());
    asked.pop_front();
    a.answer(std::move(p));
  }
};

struct Harness {
  TempDir dir;
  MainWindow ui;
  ScriptedDialogs dialogs;
  std::unique_ptr<MainApp> main;
  explicit Harness(kestrune::gui::settings::Settings chosen = {}) {
    app();
    main = std::make_unique<MainApp>(ui, dialogs, chosen, dir / "settings.json");
  }
  std::string text(const char* property) const { return ui.property(property).toString().toStdString(); }
  int view() const { return ui.property("view_state").toInt(); }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (int r = 0; r < main->entry_rows().rowCount(); ++r)
      out.push_back(main->entry_rows().row(r).value("path").toString().toStdString());
    return out;
  }
};

// Runs a shell command in `dir`; a failure fails the test.
inline void sh(const fs::path& dir, const std::string& command) {
  const auto ran = run("cd " + sh_quote(dir) + " && " + command);
  ASSERT_EQ(ran.status, 0) << ran.output;
}

}  // namespace testing_support
