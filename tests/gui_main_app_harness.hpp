// The main window's controller on a MainWindow object under QCoreApplication,
// its dialogs answered by the test; shared by the controller's suites.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/qt/main_app.hpp"
#include "support/support.hpp"

namespace main_app_harness {

namespace fs = std::filesystem;
using kestrune::gui::Dialogs;
using kestrune::gui::MainApp;
using kestrune::gui::MainWindow;

// The application object is built on the first call and is not deleted, so it outlives every
// harness in the process. argc and argv are static because Qt keeps referring to them for as long
// as the object lives.
inline QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "test_gui_main_app";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = new QCoreApplication(argc, argv);
  return *instance;
}

// Runs the loop until `done` holds; the deadline only stops a test that hangs.
inline bool settle(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tested before events run, so a call whose condition already holds returns
  // true without delivering anything.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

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
  void pick_file(const std::string& title, const std::vector<FileFilter>& filters, const std::optional<fs::path>& start,
                 const std::string& proposed, Answer answer) override {
    // The callback is stored and the call returns at once, so the controller goes on as it would
    // with a dialog still open.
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
    return true;
  }
  void answer(std::optional<fs::path> p) {
    // The entry leaves the queue before its callback runs, so a dialog opened from inside the
    // callback is then at the front. The queue must not be empty here.
    Asked a = std::move(asked.front());
    asked.pop_front();
    a.answer(std::move(p));
  }
};

struct Harness {
  testing_support::TempDir dir;
  MainWindow ui;
  ScriptedDialogs dialogs;
  // Declared last so that it is destroyed first, while the window, the dialogs and the folder it
  // was built with still exist.
  std::unique_ptr<MainApp> main;
  Harness() {
    app();
    main = std::make_unique<MainApp>(ui, dialogs, kestrune::gui::settings::Settings{}, dir / "settings.json");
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
  // The && keeps the command from running in the wrong folder when cd fails. ASSERT_EQ leaves only
  // this function, so a caller that must stop as well has to check HasFatalFailure.
  const auto ran = testing_support::run("cd " + testing_support::sh_quote(dir) + " && " + command);
  ASSERT_EQ(ran.status, 0) << ran.output;
}

}  // namespace main_app_harness
