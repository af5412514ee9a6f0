// Runs the QML test cases of tests/qml over the Kestrune.Ui module.
#include <QtQuickTest/quicktest.h>

QUICK_TEST_MAIN(kestrune_ui)
