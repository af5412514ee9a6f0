// Runs the QML test cases of tests/qml over the Kestrune.Ui module. The main
// window's cases play its controller through Kestrune.Main's MainWindowInterface,
// the settings window's through Kestrune.Settings' SettingsWindowInterface;
// `test_language.use(index)` switches the text tables' language, as the
// program does when it applies one; the entries list's cases get their rows
// from its FixtureRows.
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include "gui/qt/main_window.hpp"
#include "gui/qt/settings_window.hpp"
#include "gui/qt/task_window.hpp"
#include "gui/state/texts.hpp"
#include "tests/qml/fixture_rows.hpp"

namespace {

class TestLanguage : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void use(int index) { kestrune::gui::texts::set_language_index(index); }
};

class Setup : public QObject {
  Q_OBJECT
 public Q_SLOTS:
  void qmlEngineAvailable(QQmlEngine* engine) {
    kestrune::gui::register_main_window_type();
    kestrune::gui::register_task_window_type();
    qmlRegisterType<kestrune::gui::FixtureRows>("Kestrune.Main", 1, 0, "FixtureRows");
    kestrune::gui::register_settings_window_type();
    auto* language = new TestLanguage;
    language->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("test_language"), language);
  }
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(kestrune_ui, Setup)
#include "quick_main.moc"
