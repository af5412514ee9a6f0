// What an assistive tool and the keyboard see of the shared components,
// through QAccessible in this process: the settings button is a Button named
// "Settings" that Return and Space fire once while other keys reach its host;
// a tab button is a selectable list item whose only action clicks it; a
// path box's one text is its path; the disk panel's texts, amounts and notes
// are texts named by what they show, beside a progress indicator of range 0..1.
#include <QAccessible>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// One component of Kestrune.Ui inside a host item that records the keys
// that reach it, shown in a window.
struct Hosted {
  QQmlEngine engine;
  std::unique_ptr<QObject> host;
  QQuickItem* item = nullptr;
  QQuickWindow window;

  bool build(const QByteArray& component) {
    QAccessible::setActive(true);
    engine.addImportPath(QStringLiteral(KESTRUNE_QML_DIR));
    QQmlComponent c(&engine);
    c.setData("import QtQuick\nimport Kestrune.Ui\n"
              "Item { width: 240; height: 64; property var passed: []\n"
              "  Keys.onPressed: (event) => { passed.push(event.key); event.accepted = true }\n"
              "  property Item probe: " +
                  component + " }",
              QUrl());
    host.reset(c.create());
    if (!host) {
      qWarning("%s", qPrintable(c.errorString()));
      return false;
    }
    item = host->property("probe").value<QQuickItem*>();
    auto* root = qobject_cast<QQuickItem*>(host.get());
    item->setParentItem(root);
    root->setParentItem(window.contentItem());
    window.resize(240, 64);
    window.show();
    return QTest::qWaitForWindowExposed(&window);
  }
  QAccessibleInterface* face() const { return QAccessible::queryAccessibleInterface(item); }
  // What an assistive tool reaches from the window, whatever the component's own role.
  QAccessibleInterface* window_face() { return QAccessible::queryAccessibleInterface(&window); }
  int clicks() const { return item->property("clicks").toInt(); }
  QVariantList passed() const { return host->property("passed").toList(); }
};

// The (role, name) of every shown element under `face`, depth first.
void shown_elements(QAccessibleInterface* face, QList<std::pair<QAccessible::Role, QString>>& out) {
  for (int i = 0; i < face->childCount(); ++i) {
    QAccessibleInterface* child = face->child(i);
    if (!child || child->state().invisible) continue;
    out.push_back({child->role(), child->text(QAccessible::Name)});
    shown_elements(child, out);
  }
}

QAccessibleInterface* first_with_role(QAccessibleInterface* face, QAccessible::Role role) {
  for (int i = 0; i < face->childCount(); ++i) {
    QAccessibleInterface* child = face->child(i);
    if (!child || child->state().invisible) continue;
    if (child->role() == role) return child;
    if (QAccessibleInterface* found = first_with_role(child, role)) return found;
  }
  return nullptr;
}

QStringList texts_of(const QList<std::pair<QAccessible::Role, QString>>& elements) {
  QStringList out;
  for (const auto& [role, name] : elements)
    if (role == QAccessible::StaticText) out << name;
  return out;
}

}  // namespace

class SharedComponentsAccessible : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void settings_button_role_name_and_press() {
    Hosted h;
    QVERIFY(h.build("SettingsButton { width: 32; height: 32; property int clicks: 0; onClicked: clicks += 1 }"));
    QAccessibleInterface* face = h.face();
    QVERIFY(face);
    QCOMPARE(face->role(), QAccessible::Button);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Settings"));
    QVERIFY(face->state().focusable);
    QAccessibleActionInterface* actions = face->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actions->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(h.clicks(), 1);
  }

  void settings_button_keys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("clicks");
    QTest::addColumn<bool>("reaches_host");
    QTest::newRow("Return") << int(Qt::Key_Return) << 1 << false;
    QTest::newRow("Space") << int(Qt::Key_Space) << 1 << false;
    QTest::newRow("Escape") << int(Qt::Key_Escape) << 0 << true;
    QTest::newRow("a letter") << int(Qt::Key_A) << 0 << true;
  }
  void settings_button_keys() {
    QFETCH(int, key);
    QFETCH(int, clicks);
    QFETCH(bool, reaches_host);
    Hosted h;
    QVERIFY(h.build("SettingsButton { width: 32; height: 32; property int clicks: 0; onClicked: clicks += 1 }"));
    h.item->forceActiveFocus();
    QVERIFY(h.item->hasActiveFocus());
    QVERIFY(h.face()->state().focused);
    QTest::keyClick(&h.window, Qt::Key(key));
    QCOMPARE(h.clicks(), clicks);
    QCOMPARE(h.passed(), reaches_host ? QVariantList{key} : QVariantList{});
  }

  void tab_button_is_a_selectable_list_item() {
    Hosted h;
    QVERIFY(h.build("TabButton { width: 176; height: 32; text: \"Extraction\"; property int clicks: 0;"
                    " onClicked: clicks += 1 }"));
    QAccessibleInterface* face = h.face();
    QVERIFY(face);
    QCOMPARE(face->role(), QAccessible::ListItem);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Extraction"));
    QVERIFY(face->state().selectable);
    QVERIFY(!face->state().selected);
    h.item->setProperty("selected", true);
    QVERIFY(face->state().selected);

    // The title inside reports the same text.
    QAccessibleInterface* title = nullptr;
    for (int i = 0; i < face->childCount(); ++i)
      if (face->child(i)->role() == QAccessible::StaticText) title = face->child(i);
    QVERIFY(title);
    QCOMPARE(title->text(QAccessible::Name), QStringLiteral("Extraction"));

    QAccessibleActionInterface* actions = face->actionInterface();
    QVERIFY(actions);
    QCOMPARE(actions->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
    actions->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(h.clicks(), 1);
    actions->doAction(QAccessibleActionInterface::showMenuAction());
    QCOMPARE(h.clicks(), 1);
  }

  void disk_meter_calculating_is_a_text_beside_a_progress_indicator() {
    Hosted h;
    QVERIFY(h.build("DiskMeter { width: 260 }"));
    QList<std::pair<QAccessible::Role, QString>> shown;
    shown_elements(h.window_face(), shown);
    QCOMPARE(texts_of(shown), (QStringList{"Disk space", QString::fromUtf8("Calculating…")}));
    QAccessibleInterface* busy = first_with_role(h.window_face(), QAccessible::ProgressBar);
    QVERIFY(busy);
    QAccessibleValueInterface* range = busy->valueInterface();
    QVERIFY(range);
    QCOMPARE(range->minimumValue().toDouble(), 0.0);
    QCOMPARE(range->maximumValue().toDouble(), 1.0);
    QVERIFY(range->currentValue().toString().isEmpty());
  }

  void disk_meter_plan_texts_are_named_by_what_they_show() {
    Hosted h;
    QVERIFY(h.build("DiskMeter { width: 260; plan: ({ known: true, fits: false, available_text: \"3.0 GB\","
                    " in_place_text: \"2.5 GB\", standard_text: \"-\", reserve_text: \"2.0 GB\","
                    " missing_text: \"1.5 GB\", other_drive: true }) }"));
    QList<std::pair<QAccessible::Role, QString>> shown;
    shown_elements(h.window_face(), shown);
    QCOMPARE(texts_of(shown),
             (QStringList{"Disk space", "Insufficient disk space. 1.5 GB more is required.", "Available", "3.0 GB",
                          "Required, archive removed", "2.5 GB", "Required, archive kept", "-", "Reserved", "2.0 GB",
                          "Available after extraction", "Not enough",
                          "The destination is on another drive, so removing the archive does not free space there."}));
    QVERIFY(!first_with_role(h.window_face(), QAccessible::ProgressBar));
    // A note's name follows its text.
    h.item->setProperty("plan", QVariantMap{{"known", true}, {"fits", true}, {"only_text", "9.0 GB"}});
    shown.clear();
    shown_elements(h.window_face(), shown);
    QVERIFY(texts_of(shown).contains("Removing the archive during extraction requires only 9.0 GB."));
    QVERIFY(texts_of(shown).contains("Sufficient disk space"));
  }

  void space_status_detail_line_is_named_by_its_text() {
    Hosted h;
    QVERIFY(h.build("SpaceStatus { width: 240; status: ({ bytes_text: \"1.2 GB of 3.0 GB\","
                    " rate_text: \"80.0 MB/s, 22 seconds remaining\" }) }"));
    QList<std::pair<QAccessible::Role, QString>> shown;
    shown_elements(h.window_face(), shown);
    QCOMPARE(texts_of(shown), (QStringList{"1.2 GB of 3.0 GB", "80.0 MB/s, 22 seconds remaining"}));
    h.item->setProperty("status", QVariantMap{{"bytes_text", "1.2 GB of 3.0 GB"}, {"archive_left_text", "Archive remaining: 2.0 GB"}});
    shown.clear();
    shown_elements(h.window_face(), shown);
    QCOMPARE(texts_of(shown), (QStringList{"1.2 GB of 3.0 GB", "", "Archive remaining: 2.0 GB"}));
  }

  // An overflowing path box: the path is a text named by the whole path; the
  // "…" in front of it is drawing only.
  void path_box_names_its_path_and_hides_its_marker() {
    Hosted h;
    const QString path = QStringLiteral("/home/ana/Downloads/photos of the summer/archive.zip");
    QVERIFY(h.build("PathBox { width: 120; path: \"" + path.toUtf8() + "\" }"));
    QVERIFY(h.item->property("overflowing").toBool());
    QStringList texts;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* face) {
      if (face == nullptr) return;
      if (face->role() == QAccessible::StaticText) texts << face->text(QAccessible::Name);
      for (int i = 0; i < face->childCount(); ++i) walk(face->child(i));
    };
    walk(QAccessible::queryAccessibleInterface(&h.window));
    QCOMPARE(texts, QStringList{path});
  }
};

QTEST_MAIN(SharedComponentsAccessible)
#include "accessible_main.moc"
