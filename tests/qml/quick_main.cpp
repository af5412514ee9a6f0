// Runs the QML test cases of tests/qml over the Kestrune.Ui module. The
// windows' cases play their controllers through Kestrune.Windows' interfaces;
// `test_language.use(index)` switches the text tables' language, as the
// program does when it applies one, and `test_language.texts()` gives their
// texts as a host passes them; the entries list's cases get their rows
// from Kestrune.Fixtures' FixtureRows, and the records they pass from its
// Fixture.
#include <QtQuickTest/quicktest.h>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>

#include "gui/model/texts.hpp"
#include "gui/qt/main_window.hpp"
#include "gui/qt/settings_window.hpp"
#include "gui/qt/task_window.hpp"
#include "gui/qt/ui_globals.hpp"
#include "tests/qml/fixture_records.hpp"
#include "tests/qml/fixture_rows.hpp"

namespace {

class TestLanguage : public QObject {
  Q_OBJECT
 public:
  // As the program applies a language: the tables' and the style's.
  Q_INVOKABLE void use(int index) {
    kestrune::gui::texts::set_language_index(index);
    if (auto* engine = qobject_cast<QQmlEngine*>(parent()))
      if (auto style = kestrune::gui::ui_globals::style_of(*engine)) (*style)->setProperty("language", index);
  }
  // Every text of the tables in the language in use by key, a counted one
  // as its forms: what a host gives a component as its `texts`.
  Q_INVOKABLE QVariantMap texts() const {
    namespace texts = kestrune::gui::texts;
    QVariantMap all;
    for (const texts::TextRow& row : texts::TEXT_ROWS) {
      auto slot = row.slots[static_cast<size_t>(texts::language_index())];
      if (slot.empty()) slot = row.slots[0];
      QStringList forms;
      for (const std::string_view form : slot)
        forms << QString::fromUtf8(form.data(), static_cast<qsizetype>(form.size()));
      const QString key = QString::fromUtf8(row.key.data(), static_cast<qsizetype>(row.key.size()));
      all.insert(key, row.plural ? QVariant(forms) : QVariant(forms.value(0)));
    }
    return all;
  }
};

class Setup : public QObject {
  Q_OBJECT
 public Q_SLOTS:
  void qmlEngineAvailable(QQmlEngine* engine) {
    kestrune::gui::Fixture::register_type();
    qmlRegisterType<kestrune::gui::FixtureRows>("Kestrune.Fixtures", 1, 0, "FixtureRows");
    auto* language = new TestLanguage;
    language->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("test_language"), language);
  }
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(kestrune_ui, Setup)
#include "quick_main.moc"
