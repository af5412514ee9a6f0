// Runs the QML test cases of tests/qml over the Kestrune.Ui module. The main
// window's cases play its controller through Kestrune.Main's MainWindowInterface;
// the entries list's cases get their rows from its FixtureRows.
#include <QtQuickTest/quicktest.h>

#include "gui/qt/main_window.hpp"
#include "tests/qml/fixture_rows.hpp"

namespace {
void register_types() {
  kestrune::gui::register_main_window_type();
  qmlRegisterType<kestrune::gui::FixtureRows>("Kestrune.Main", 1, 0, "FixtureRows");
}
}  // namespace
Q_CONSTRUCTOR_FUNCTION(register_types)

QUICK_TEST_MAIN(kestrune_ui)
