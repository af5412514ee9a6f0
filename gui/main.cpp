#include <string>
#include <vector>

#include "gui/process/app.hpp"
#include "gui/qt/qt_windows.hpp"
#include "gui/process/settings.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kestrune::gui::QtWindows windows(argc, argv);
  const int status = kestrune::gui::gui_main::run(args, windows);
  // Saves queued just before the end still reach the file.
  kestrune::gui::settings::finish_saves();
  return status;
}
