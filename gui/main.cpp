#include <unistd.h>

#include <QQuickStyle>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/base/locale.hpp"
#include "gui/process/app.hpp"
#include "gui/process/settings.hpp"
#include "gui/qt/qt_windows.hpp"

int main(int argc, char** argv) {
  kestrune::locale::set_program_locale();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The windows' colours and sizes are made for Fusion: a style named by
  // QT_QUICK_CONTROLS_STYLE would draw over them, or stop the start when it
  // is not installed.
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  // Never destroyed: a detached job worker may still be running when the
  // loop ends, and no static or window destructor may run under it.
  auto* windows = new kestrune::gui::QtWindows(argc, argv);
  const int status = kestrune::gui::app::run(args, *windows);
  // Saves queued just before the end still reach the file.
  kestrune::gui::settings::finish_saves();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}
