// What an assistive tool sees of the settings window, through QAccessible in
// this process: the tabs are list items of which only the current one is
// selected, the switches are checkable and named by their labels, the combo
// boxes by their sections' titles, the reserve field by "Reserved space",
// and the folder row's box by "Default destination" beside "Browse…".
#include <QAccessible>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>

#include <functional>
#include <memory>

#include "gui/qt/settings_window.hpp"

using kestrune::gui::SettingsWindow;

namespace {

struct Element {
  QAccessible::Role role;
  QString name;
  QString description;
  QAccessible::State state;
};

// Every shown element under `face`, depth first.
void shown(QAccessibleInterface* face, QList<Element>& out) {
  for (int i = 0; i < face->childCount(); ++i) {
    QAccessibleInterface* child = face->child(i);
    if (!child || child->state().invisible) continue;
    out.push_back(
        {child->role(), child->text(QAccessible::Name), child->text(QAccessible::Description), child->state()});
    shown(child, out);
  }
}

struct Opened {
  QQmlEngine engine;
  SettingsWindow ui;
  QQuickWindow* window = nullptr;

  bool open() {
    QAccessible::setActive(true);
    ui.set_integration_available(true);
    auto made = kestrune::gui::build_settings_window(engine, ui, QStringLiteral(KESTRUNE_QML_DIR));
    if (!made) {
      qWarning("%s", kestrune::display(made.error()).c_str());
      return false;
    }
    window = *made;
    window->show();
    return QTest::qWaitForWindowExposed(window);
  }
  ~Opened() { delete window; }
  QList<Element> elements() {
    QCoreApplication::processEvents();
    // The offscreen platform never reports a screen reader, so controls made
    // since the last call (a new page) hear of one only from this.
    QAccessible::setActive(true);
    QList<Element> out;
    shown(QAccessible::queryAccessibleInterface(window), out);
    return out;
  }
  QList<Element> of_role(QAccessible::Role role) {
    QList<Element> out;
    for (const Element& e : elements())
      if (e.role == role) out.push_back(e);
    return out;
  }
  QStringList names_of(QAccessible::Role role) {
    QStringList out;
    for (const Element& e : of_role(role)) out << e.name;
    return out;
  }
};

}  // namespace

class SettingsAccessible : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void only_the_current_tab_is_selected() {
    Opened o;
    QVERIFY(o.open());
    for (const auto& [tab, title] : {std::pair{1, "Extraction"}, {3, "Advanced"}, {0, "General"}}) {
      o.ui.set_current_tab(tab);
      QStringList names, selected;
      for (const Element& e : o.of_role(QAccessible::ListItem)) {
        QVERIFY2(e.state.selectable, qPrintable(e.name));
        names << e.name;
        if (e.state.selected) selected << e.name;
      }
      QCOMPARE(names, (QStringList{"General", "Extraction", "Integration", "Advanced"}));
      QCOMPARE(selected, QStringList{title});
    }
  }

  void switches_are_checkable_and_named_by_their_labels_data() {
    QTest::addColumn<int>("tab");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("General") << 0
                             << QStringList{"Close the progress window when extraction completes",
                                            "Ask for support after a large extraction"};
    QTest::newRow("Extraction") << 1
                                << QStringList{"Remove the archive during extraction",
                                               "Verify archive before extracting"};
    QTest::newRow("Integration") << 2 << QStringList{"Show in the file manager's context menu"};
  }
  void switches_are_checkable_and_named_by_their_labels() {
    QFETCH(int, tab);
    QFETCH(QStringList, names);
    Opened o;
    QVERIFY(o.open());
    o.ui.set_current_tab(tab);
    o.ui.set_support_line(false);
    o.ui.set_verify_first(true);
    QStringList seen;
    for (const Element& e : o.of_role(QAccessible::CheckBox)) {
      QVERIFY2(e.state.checkable, qPrintable(e.name));
      seen << e.name;
      const bool expected = e.name.startsWith("Close") || e.name.startsWith("Remove") || e.name.startsWith("Verify");
      QCOMPARE(bool(e.state.checked), expected);
    }
    QCOMPARE(seen, names);
  }

  void combo_boxes_carry_their_sections_titles() {
    Opened o;
    QVERIFY(o.open());
    QCOMPARE(o.names_of(QAccessible::ComboBox), (QStringList{"Language", "Appearance", "After extracting"}));
    o.ui.set_current_tab(1);
    QCOMPARE(o.names_of(QAccessible::ComboBox), (QStringList{"Default destination", "When a file already exists"}));
  }

  void the_reserve_field_and_its_unit() {
    Opened o;
    QVERIFY(o.open());
    o.ui.set_current_tab(1);
    // The combo boxes' texts are editable texts too.
    QVERIFY(o.names_of(QAccessible::EditableText).contains("Reserved space"));
    QVERIFY(o.names_of(QAccessible::StaticText).contains("GB"));
    o.ui.set_reserve_valid(false);
    QVERIFY(o.names_of(QAccessible::StaticText).contains("GB. Enter a number, such as 2 or 0.5."));
  }

  void the_folder_row_only_with_a_folder_destination() {
    Opened o;
    QVERIFY(o.open());
    o.ui.set_current_tab(1);
    const auto boxes = [&o] {
      QStringList out;
      // The group's title has the same name and nothing to describe.
      for (const Element& e : o.of_role(QAccessible::StaticText))
        if (e.name == "Default destination" && !e.description.isEmpty()) out << e.description;
      return out;
    };
    QCOMPARE(boxes(), QStringList{});
    QVERIFY(!o.names_of(QAccessible::Button).contains("Browse…"));
    o.ui.set_destination_index(1);
    QCOMPARE(boxes(), QStringList{"No folder chosen"});
    QVERIFY2(o.names_of(QAccessible::Button).contains("Browse…"),
             qPrintable(o.names_of(QAccessible::Button).join(",")));
    o.ui.set_destination_folder("/media/backup");
    QCOMPARE(boxes(), QStringList{"/media/backup"});
  }
};

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  SettingsAccessible test;
  return QTest::qExec(&test, argc, argv);
}
#include "settings_accessible_main.moc"
