#include <string>
#include <vector>

#include "core/base/locale.hpp"
#include "gui/app.hpp"
#include "gui/qt_windows.hpp"
#include "gui/settings.hpp"

int main(int argc, char** argv) {
  kestrune::locale::set_program_locale();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kestrune::gui::QtWindows windows(argc, argv);
  const int status = kestrune::gui::gui_main::run(args, windows);
  // Saves queued just before the end still reach the file.
  kestrune::gui::settings::finish_saves();
  return status;
}
