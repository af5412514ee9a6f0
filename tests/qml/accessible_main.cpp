// What an assistive tool and the keyboard see of the shared components,
// through QAccessible in this process: the settings button is a Button named
// "Settings" that Return and Space fire once while other keys reach its host;
// a tab button is a selectable list item whose only action clicks it; a
// path box's one text is its path; the disk panel's texts, amounts and notes
// are texts named by what they show, beside a progress indicator of range 0..1;
// an entry row is a checkable, expandable list item whose actions call the
// list's expand callback; a run's progress bar reads 0..100 with the run's
// title and amount; the support line's links are buttons whose action is
// their click; the About window closes on Escape from any focus and its link
// is a button; the replace prompt (the main window's and the task window's)
// shows its three texts and four buttons, and its box and buttons answer
// through their actions.
#include <QAccessible>
#include <QColor>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <functional>
#include <memory>

#include "gui/qt/main_window.hpp"
#include "gui/qt/tree_row_item.hpp"
#include "tests/qml/fixture_records.hpp"
#include "tests/qml/fixture_rows.hpp"

namespace {

// One component of Kestrune.Ui inside a host item that records the keys
// that reach it, shown in a window.
struct Hosted {
  // Members are destroyed in reverse order: first the window, then the host with the component in
  // it, and last the engine that made them.
  QQmlEngine engine;
  std::unique_ptr<QObject> host;
  // Not owned: the component belongs to the host and is gone with it.
  QQuickItem* item = nullptr;
  QQuickWindow window;

  bool build(const QByteArray& component) {
    // Switched on by hand, since Qt otherwise waits for an assistive tool to ask for it.
    QAccessible::setActive(true);
    engine.addImportPath(QStringLiteral(KESTRUNE_QML_DIR));
    // Has to come before the component is created, because its text imports Kestrune.Fixtures.
    kestrune::gui::Fixture::register_type();
    // The texts a window gives its components, in English.
    engine.rootContext()->setContextProperty(QStringLiteral("english_texts"), kestrune::gui::plain_texts());
    QQmlComponent c(&engine);
    // The component's text becomes the value of `probe`, so it must be one QML object. A key that
    // the component does not accept goes on to the host, which notes it in `passed`.
    c.setData(
        "import QtQuick\nimport Kestrune.Ui\nimport Kestrune.Fixtures\n"
        "Item { width: 240; height: 64; property var passed: []\n"
        "  Keys.onPressed: (event) => { passed.push(event.key); event.accepted = true }\n"
        "  property Item probe: " +
            component + " }",
        QUrl());
    host.reset(c.create());
    // A mistake in the QML text gives no object. The errors are printed, and the false result
    // fails the test's QVERIFY.
    if (!host) {
      qWarning("%s", qPrintable(c.errorString()));
      return false;
    }
    item = host->property("probe").value<QQuickItem*>();
    auto* root = qobject_cast<QQuickItem*>(host.get());
    // An item held in a property has no visual parent and would not be drawn. The host likewise
    // needs the window's content item as its parent; neither call hands over ownership.
    item->setParentItem(root);
    root->setParentItem(window.contentItem());
    window.resize(240, 64);
    window.show();
    return QTest::qWaitForWindowExposed(&window);
  }
  // Null when the item has no accessible interface, so tests check it before use.
  QAccessibleInterface* face() const { return QAccessible::queryAccessibleInterface(item); }
  // What an assistive tool reaches from the window, whatever the component's own role.
  QAccessibleInterface* window_face() { return QAccessible::queryAccessibleInterface(&window); }
  // Reads the counter that the test declares in its component text; a component without one reads
  // as 0.
  int clicks() const { return item->property("clicks").toInt(); }
  QVariantList passed() const { return host->property("passed").toList(); }
};

// The (role, name) of every shown element under `face`, depth first.
void shown_elements(QAccessibleInterface* face, QList<std::pair<QAccessible::Role, QString>>& out) {
  for (int i = 0; i < face->childCount(); ++i) {
    QAccessibleInterface* child = face->child(i);
    // An invisible child is passed over together with all that is below it, so a hidden part can't
    // add its texts to the list.
    if (!child || child->state().invisible) continue;
    out.push_back({child->role(), child->text(QAccessible::Name)});
    shown_elements(child, out);
  }
}

QAccessibleInterface* first_with_role(QAccessibleInterface* face, QAccessible::Role role) {
  for (int i = 0; i < face->childCount(); ++i) {
    QAccessibleInterface* child = face->child(i);
    if (!child || child->state().invisible) continue;
    // A child is tested before its own children, so the match is the first in reading order. The
    // starting element itself is not tested, and null means there was none.
    if (child->role() == role) return child;
    if (QAccessibleInterface* found = first_with_role(child, role)) return found;
  }
  return nullptr;
}

QStringList texts_of(const QList<std::pair<QAccessible::Role, QString>>& elements) {
  QStringList out;
  // Keeps the order of the walk, so the lists that tests compare with also fix the reading order.
  for (const auto& [role, name] : elements)
    if (role == QAccessible::StaticText) out << name;
  return out;
}

QAccessibleInterface* first_named(QAccessibleInterface* face, QAccessible::Role role, const QString& name) {
  for (int i = 0; i < face->childCount(); ++i) {
    QAccessibleInterface* child = face->child(i);
    if (!child || child->state().invisible) continue;
    // Role and name must both match: a button and the text inside it may bear the same name.
    if (child->role() == role && child->text(QAccessible::Name) == name) return child;
    if (QAccessibleInterface* found = first_named(child, role, name)) return found;
  }
  return nullptr;
}

// The About window on its own, counting what it raises.
struct About {
  // Declared before the window so that it is destroyed after it.
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;

  bool build() {
    QAccessible::setActive(true);
    engine.addImportPath(QStringLiteral(KESTRUNE_QML_DIR));
    // The texts a window gives its components, in English.
    engine.rootContext()->setContextProperty(QStringLiteral("english_texts"), kestrune::gui::plain_texts());
    QQmlComponent c(&engine);
    // The component is a window itself and needs no host item. It counts its own signals in
    // `closes` and `opens`, which the methods below read.
    c.setData("import QtQuick\nimport Kestrune.Ui\n"
              "AboutWindow { version: \"1.4.0\"; texts: english_texts; property int closes: 0; property int opens: 0\n"
              "  onClose: closes += 1; onOpen_project_page: opens += 1 }",
              QUrl());
    // The cast gives null when the creation failed, so the check below covers that case as well.
    window.reset(qobject_cast<QQuickWindow*>(c.create()));
    if (!window) {
      qWarning("%s", qPrintable(c.errorString()));
      return false;
    }
    window->show();
    // Key presses and focus need an active window, so build waits for activation and not merely
    // for the window to be exposed.
    window->requestActivate();
    return QTest::qWaitForWindowActive(window.get());
  }
  // The window exposes its parts as properties; a name it does not have gives null.
  QQuickItem* part(const char* name) const { return window->property(name).value<QQuickItem*>(); }
  int closes() const { return window->property("closes").toInt(); }
  int opens() const { return window->property("opens").toInt(); }
  // The underline item exists all the time and is shown through its color: an alpha of 0 means
  // hidden.
  bool underlined() const { return part("underline")->property("color").value<QColor>().alpha() > 0; }
};

// The replace prompt over a stand-in of its window's interface, recording its answer.
QByteArray replace_prompt(const char* repeat) {
  // `repeat` goes into a QML string as it is, so it must not contain quotes or backslashes. An
  // empty one leaves the check box out.
  return QByteArray(
             "ReplacePrompt { width: 480; height: 270; property var answers: []\n"
             "  onAnswered: (c, same) => answers = [c, same]\n"
             "  texts: ({ replace_or_skip: \"Replace or skip files\", cancel: \"Cancel\","
             " keep_both: \"Keep both\", skip: \"Skip\", replace: \"Replace\" })\n"
             "  existing_text: \"'a.txt' already exists in /out.\"\n"
             "  explanation: \"Skip keeps it.\"\n"
             "  repeat_text: \"") +
         repeat + "\" }";
}

}  // namespace

// Qt Test runs each private slot as a test of its own, and a slot ending in _data supplies the
// rows for the slot it is named after. Each test builds its own component, so no state passes
// between them.
class SharedComponentsAccessible : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void settings_button_role_name_and_press() {
    Hosted h;
    QVERIFY(h.build("SettingsButton { width: 32; height: 32; accessible_name: english_texts.settings_button;"
                    " property int clicks: 0; onClicked: clicks += 1 }"));
    QAccessibleInterface* face = h.face();
    QVERIFY(face);
    QCOMPARE(face->role(), QAccessible::Button);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Settings"));
    QVERIFY(face->state().focusable);
    QAccessibleActionInterface* actions = face->actionInterface();
    QVERIFY(actions);
    // The action must be listed as well as work, since a tool offers its user the listed actions.
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actions->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(h.clicks(), 1);
  }

  // A key either clicks the button or reaches the host. The last two columns state both, so a key
  // that did both, or neither, would fail.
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
    QVERIFY(h.build("SettingsButton { width: 32; height: 32; accessible_name: english_texts.settings_button;"
                    " property int clicks: 0; onClicked: clicks += 1 }"));
    // Keys sent to the window go to the item with the active focus; without this the button would
    // not receive them.
    h.item->forceActiveFocus();
    QVERIFY(h.item->hasActiveFocus());
    QVERIFY(h.face()->state().focused);
    QTest::keyClick(&h.window, Qt::Key(key));
    QCOMPARE(h.clicks(), clicks);
    // Compares the whole list, so a key that reached the host twice would fail too.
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
    // Changed on the item and read through the same interface, which shows that the state is read
    // afresh and not kept from the first query.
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
    // Compares the whole list, so an additional action would fail here.
    QCOMPARE(actions->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
    actions->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(h.clicks(), 1);
    // An action that is not on the list must do nothing, so the count stays at 1.
    actions->doAction(QAccessibleActionInterface::showMenuAction());
    QCOMPARE(h.clicks(), 1);
  }

  void disk_meter_calculating_is_a_text_beside_a_progress_indicator() {
    Hosted h;
    // No plan is given, which is the state before the first one has been worked out.
    QVERIFY(h.build("DiskMeter { width: 260; texts: english_texts }"));
    QList<std::pair<QAccessible::Role, QString>> shown;
    shown_elements(h.window_face(), shown);
    // The ellipsis is outside ASCII, hence fromUtf8.
    QCOMPARE(texts_of(shown), (QStringList{"Disk space", QString::fromUtf8("Calculating…")}));
    QAccessibleInterface* busy = first_with_role(h.window_face(), QAccessible::ProgressBar);
    QVERIFY(busy);
    QAccessibleValueInterface* range = busy->valueInterface();
    QVERIFY(range);
    QCOMPARE(range->minimumValue().toDouble(), 0.0);
    QCOMPARE(range->maximumValue().toDouble(), 1.0);
    // A range without a current value is how a tool learns that the progress is indeterminate.
    QVERIFY(range->currentValue().toString().isEmpty());
  }

  void disk_meter_plan_texts_are_named_by_what_they_show() {
    Hosted h;
    QVERIFY(
        h.build("DiskMeter { width: 260; texts: english_texts; plan: Fixture.plan({ known: true, fits: false, "
                "available_text: \"3.0 GB\","
                " in_place_text: \"2.5 GB\", standard_text: \"-\", reserve_text: \"2.0 GB\","
                " missing_text: \"1.5 GB\", other_drive: true }) }"));
    QList<std::pair<QAccessible::Role, QString>> shown;
    shown_elements(h.window_face(), shown);
    // An exact list: each label is followed at once by its amount, so a tool reading in order says
    // them together. A plan that does not fit shows "Not enough" in place of the amount left.
    QCOMPARE(texts_of(shown),
             (QStringList{"Disk space", "Insufficient disk space. 1.5 GB more is required.", "Available", "3.0 GB",
                          "Required, archive removed", "2.5 GB", "Required, archive kept", "-", "Reserved", "2.0 GB",
                          "Available after extraction", "Not enough",
                          "The destination is on another drive, so removing the archive does not free space there."}));
    // Once the plan is known, the busy indicator must be gone for a tool too.
    QVERIFY(!first_with_role(h.window_face(), QAccessible::ProgressBar));
    // A note's name follows its text.
    h.item->setProperty(
        "plan", kestrune::gui::fixture_for(*h.item, "plan",
                                           QVariantMap{{"known", true}, {"fits", true}, {"only_text", "9.0 GB"}}));
    shown.clear();
    shown_elements(h.window_face(), shown);
    // This plan gives only some of its texts, so the check looks for the two lines of interest
    // instead of the whole list.
    QVERIFY(texts_of(shown).contains("Removing the archive during extraction requires only 9.0 GB."));
    QVERIFY(texts_of(shown).contains("Sufficient disk space"));
  }

  void space_status_detail_line_is_named_by_its_text() {
    Hosted h;
    QVERIFY(
        h.build("SpaceStatus { width: 240; status: Fixture.status({ bytes_text: \"1.2 GB of 3.0 GB\","
                " rate_text: \"80.0 MB/s, 22 seconds remaining\" }) }"));
    QList<std::pair<QAccessible::Role, QString>> shown;
    shown_elements(h.window_face(), shown);
    QCOMPARE(texts_of(shown), (QStringList{"1.2 GB of 3.0 GB", "80.0 MB/s, 22 seconds remaining"}));
    h.item->setProperty("status",
                        kestrune::gui::fixture_for(*h.item, "status",
                                                   QVariantMap{{"bytes_text", "1.2 GB of 3.0 GB"},
                                                               {"archive_left_text", "Archive remaining: 2.0 GB"}}));
    shown.clear();
    shown_elements(h.window_face(), shown);
    // The new status has no rate text, yet its line is still there with an empty name. That is why
    // the list has three entries.
    QCOMPARE(texts_of(shown), (QStringList{"1.2 GB of 3.0 GB", "", "Archive remaining: 2.0 GB"}));
  }

  // The bar of a run's progress: a progress bar from 0 to 100, named by the
  // run's title and described by the amount done.
  void run_progress_bar_reads_0_to_100() {
    Hosted h;
    QVERIFY(
        h.build("RunProgress { width: 240; status: Fixture.status({ fraction: 0.25, title: \"Extracting photos.zip\","
                " bytes_text: \"1.0 GB of 4.0 GB\" }) }"));
    QAccessibleInterface* bar = first_with_role(h.window_face(), QAccessible::ProgressBar);
    QVERIFY(bar);
    QCOMPARE(bar->text(QAccessible::Name), QStringLiteral("Extracting photos.zip"));
    QCOMPARE(bar->text(QAccessible::Description), QStringLiteral("1.0 GB of 4.0 GB"));
    QAccessibleValueInterface* range = bar->valueInterface();
    QVERIFY(range);
    QCOMPARE(range->minimumValue().toDouble(), 0.0);
    QCOMPARE(range->maximumValue().toDouble(), 100.0);
    // The status carries a fraction from 0 to 1 and the bar reports percent: 0.25 becomes 25.
    QCOMPARE(range->currentValue().toDouble(), 25.0);
    h.item->setProperty("status",
                        kestrune::gui::fixture_for(*h.item, "status",
                                                   QVariantMap{{"fraction", 1.0}, {"title", "Extracting photos.zip"}}));
    // The interface obtained earlier is used again, so this also shows that the value follows the
    // new status.
    QCOMPARE(range->currentValue().toDouble(), 100.0);
  }

  // The support line's links: buttons named by their texts that take no
  // focus; their default action is their click, raised once.
  void support_links_are_buttons_whose_action_clicks() {
    Hosted h;
    QVERIFY(
        h.build("ResultSummary { width: 400; texts: english_texts; property int supports: 0; property int hides: 0;"
                " onSupport: supports += 1; onHide_support: hides += 1;"
                " status: Fixture.status({ state: 6, message: \"Done.\", saved_size: \"12.4 GB\" }) }"));
    // The sentence is made from saved_size, so the amount in it has to be the 12.4 GB given above.
    QVERIFY(first_named(h.window_face(), QAccessible::StaticText, QStringLiteral("Kestrune saved you 12.4 GB.")));
    // Each link is paired with the counter that its own signal raises.
    for (const auto& [name, counter] : {std::pair{"Support Kestrune", "supports"}, std::pair{"Hide", "hides"}}) {
      QAccessibleInterface* link = first_named(h.window_face(), QAccessible::Button, QString::fromUtf8(name));
      QVERIFY2(link, name);
      QVERIFY(!link->state().focusable);
      QAccessibleActionInterface* actions = link->actionInterface();
      QVERIFY(actions);
      actions->doAction(QAccessibleActionInterface::pressAction());
      // The second pass looks only at `hides`, so it would not notice "Hide" raising the other
      // signal as well.
      QCOMPARE(h.item->property(counter).toInt(), 1);
    }
    // Had "Hide" raised the support signal too, the sum would be 3.
    QCOMPARE(h.item->property("supports").toInt() + h.item->property("hides").toInt(), 2);
  }

  void about_window_is_420_wide_and_never_under_380() {
    About a;
    QVERIFY(a.build());
    QCOMPARE(a.window->width(), 420);
    QCOMPARE(a.window->minimumWidth(), 380);
    // Its height is the content's at its width: narrower, the text wraps more.
    const int wide = a.window->minimumHeight();
    // A height above 0 shows that the content has been laid out; otherwise the comparison below
    // would hold for nothing.
    QVERIFY(wide > 0);
    a.window->setWidth(380);
    // The new width reaches the text and then the height only in later rounds of the event loop,
    // so the check is repeated until it holds.
    QTRY_VERIFY(a.window->minimumHeight() >= wide);
    QCOMPARE(a.window->title(), QStringLiteral("About Kestrune"));
  }

  // Escape closes from the window, from the link and from "Close"; the
  // link opens the page with Return and Space only; its underline shows
  // only while it has the focus.
  void about_window_keys() {
    About a;
    QVERIFY(a.build());
    // The focus starts on the window's own scope and not on a control, so Escape works before Tab
    // has been pressed.
    QVERIFY(a.part("key_scope")->hasActiveFocus());
    QVERIFY(!a.underlined());
    QTest::keyClick(a.window.get(), Qt::Key_Escape);
    QCOMPARE(a.closes(), 1);

    // Tab goes from the scope to the link and, further down, from the link to "Close".
    QTest::keyClick(a.window.get(), Qt::Key_Tab);
    QVERIFY(a.part("link")->hasActiveFocus());
    QVERIFY(a.underlined());
    // Pressed while the link has the focus, so it shows that not just any key opens the page.
    QTest::keyClick(a.window.get(), Qt::Key_A);
    QCOMPARE(a.opens(), 0);
    QTest::keyClick(a.window.get(), Qt::Key_Return);
    QCOMPARE(a.opens(), 1);
    QTest::keyClick(a.window.get(), Qt::Key_Space);
    QCOMPARE(a.opens(), 2);
    QTest::keyClick(a.window.get(), Qt::Key_Escape);
    QCOMPARE(a.closes(), 2);
    // Escape on the link closes the window without also opening the page.
    QCOMPARE(a.opens(), 2);

    QTest::keyClick(a.window.get(), Qt::Key_Tab);
    QVERIFY(a.part("close_button")->hasActiveFocus());
    // The underline has to go when the focus moves on, not only come when it arrives.
    QVERIFY(!a.underlined());
    QTest::keyClick(a.window.get(), Qt::Key_Escape);
    QCOMPARE(a.closes(), 3);
    QCOMPARE(a.opens(), 2);
  }

  void about_window_link_is_a_button_named_by_the_address() {
    About a;
    QVERIFY(a.build());
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(a.window.get());
    const QString address = a.window->property("project_address").toString();
    // The address is shown without its scheme. The check for an empty one keeps the search below
    // from matching a nameless button.
    QVERIFY(!address.isEmpty() && !address.contains("://"));
    QAccessibleInterface* link = first_named(root, QAccessible::Button, address);
    QVERIFY(link);
    link->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(a.opens(), 1);
    QAccessibleInterface* close = first_named(root, QAccessible::Button, QStringLiteral("Close"));
    QVERIFY(close);
    close->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(a.closes(), 1);
    QList<std::pair<QAccessible::Role, QString>> shown;
    shown_elements(root, shown);
    // Only the first two texts are compared, since the rest of the window's wording is not the
    // subject here. The version comes from the property set in build.
    QCOMPARE(texts_of(shown).mid(0, 2), (QStringList{"Kestrune", "Version 1.4.0"}));
  }

  // A click on the link row, also past the end of its text, opens the page
  // and gives the link the focus.
  void about_window_link_row_click() {
    About a;
    QVERIFY(a.build());
    QQuickItem* link = a.part("link");
    // A point 4 pixels from the right edge and halfway down, which is beyond a text shorter than
    // the row. It is converted to the scene because mouseClick takes window coordinates.
    const QPointF past_text = link->mapToScene(QPointF(link->width() - 4, link->height() / 2));
    QTest::mouseClick(a.window.get(), Qt::LeftButton, {}, past_text.toPoint());
    QCOMPARE(a.opens(), 1);
    QVERIFY(link->hasActiveFocus());
    // The underline follows the focus however it came, by a click as well as by Tab.
    QVERIFY(a.underlined());
  }

  // An overflowing path box: the path is a text named by the whole path; the
  // "…" in front of it is drawing only.
  void path_box_names_its_path_and_hides_its_marker() {
    Hosted h;
    const QString path = QStringLiteral("/home/ana/Downloads/photos of the summer/archive.zip");
    QVERIFY(h.build("PathBox { width: 120; path: \"" + path.toUtf8() + "\" }"));
    // Without an overflow there would be no marker to hide, and the test would pass without
    // showing anything.
    QVERIFY(h.item->property("overflowing").toBool());
    QStringList texts;
    // Unlike shown_elements, this walk also enters invisible elements, so a marker that was merely
    // flagged invisible would still be found. A std::function is used because the lambda has to
    // call itself.
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* face) {
      if (face == nullptr) return;
      if (face->role() == QAccessible::StaticText) texts << face->text(QAccessible::Name);
      for (int i = 0; i < face->childCount(); ++i) walk(face->child(i));
    };
    walk(QAccessible::queryAccessibleInterface(&h.window));
    // Compares the whole list: the path appears once and uncut, and no other text is beside it.
    QCOMPARE(texts, QStringList{path});
  }

  // Row 1 is a marked, expanded folder under another; the host records the
  // list's expand calls and answers them.
  void entry_row_is_an_expandable_checkable_list_item() {
    // Has to come before build, which creates the component whose rows use this type.
    qmlRegisterType<kestrune::gui::FixtureRows>("Kestrune.Fixtures", 1, 0, "FixtureRows");
    Hosted h;
    // The callback notes the row and the second argument and returns true, but leaves the rows as
    // they are. The folder therefore still counts as expanded after the first call.
    QVERIFY(
        h.build("EntriesList { width: 240; height: 300; property var calls: []\n"
                "  folder_text: english_texts.kind_folder; file_text: english_texts.kind_file\n"
                "  on_set_folder_expanded: (row, how) => { calls.push([row, how]); return true }\n"
                "  rows: Qt.createQmlObject('import Kestrune.Fixtures; FixtureRows { tree: ["
                "{ name: \"top\", depth: 0, folder: true, expanded: true },"
                "{ name: \"inner\", depth: 1, folder: true, expanded: true, selected: true },"
                "{ name: \"note.txt\", depth: 2, size: 3 }] }', this) }"));
    // build makes the window 64 high; the list needs its full 300 so that its rows are within the
    // visible part.
    h.window.resize(240, 300);
    // The row instance that shows `label`, found in the item tree.
    std::function<kestrune::gui::TreeRowItem*(QQuickItem*)> find = [&](QQuickItem* at) -> kestrune::gui::TreeRowItem* {
      // The label is the path from the top, so "top/inner" can't be confused with the short name
      // drawn in the row.
      if (auto* r = qobject_cast<kestrune::gui::TreeRowItem*>(at); r && r->label() == QStringLiteral("top/inner"))
        return r;
      for (QQuickItem* c : at->childItems())
        if (auto* r = find(c)) return r;
      return nullptr;
    };
    kestrune::gui::TreeRowItem* inner = nullptr;
    // The list makes its row items in later rounds of the event loop, so the search is repeated
    // until one is found.
    QTRY_VERIFY((inner = find(h.item)) != nullptr);

    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(inner);
    QVERIFY(face);
    QCOMPARE(face->role(), QAccessible::ListItem);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("top/inner"));
    QCOMPARE(face->text(QAccessible::Description), QStringLiteral("Folder"));
    const QAccessible::State state = face->state();
    // The mark set by `selected: true` in the rows is reported as checked. Selected, in the tool's
    // sense, is the list's current row, which this one is not yet.
    QVERIFY(state.checkable && state.checked);
    QVERIFY(state.expandable && state.expanded && !state.collapsed);
    QVERIFY(state.selectable && !state.selected);
    QVERIFY(face->parent());
    QCOMPARE(face->parent()->role(), QAccessible::List);
    // The link must hold both ways: the list has to know the row that names it as its parent.
    QVERIFY(face->parent()->indexOfChild(face) >= 0);
    QStringList texts;
    for (int i = 0; i < face->childCount(); ++i) texts << face->child(i)->text(QAccessible::Name);
    // The children carry the short name and the size. No size was given for the folder, so it
    // reads "0 B".
    QCOMPARE(texts, (QStringList{QStringLiteral("inner"), QStringLiteral("0 B")}));

    QAccessibleActionInterface* actions = face->actionInterface();
    QVERIFY(actions);
    QCOMPARE(actions->actionNames(), (QStringList{QAccessibleActionInterface::pressAction(),
                                                  kestrune::gui::TreeRowItem::expand_action_name()}));
    actions->doAction(kestrune::gui::TreeRowItem::expand_action_name());
    // One call, for row 1 with 1 as its second argument. The press action further down passes 0
    // for the same row.
    QCOMPARE(h.item->property("calls").toList(), (QVariantList{QVariantList{1, 1}}));
    // Acting on a row also makes it the current one and gives the list the focus, so a keyboard
    // user goes on from there.
    QCOMPARE(h.item->property("current_row").toInt(), 1);
    QVERIFY(h.item->property("has_focus").toBool());
    QVERIFY(face->state().selected);
    actions->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(h.item->property("calls").toList(), (QVariantList{QVariantList{1, 1}, QVariantList{1, 0}}));
  }

  // The pack page: its texts are texts named by what they show, its buttons
  // buttons named by their text, and a hidden part is not there at all.
  void replace_prompt_shows_its_texts_and_four_buttons() {
    Hosted h;
    QVERIFY(h.build(replace_prompt("")));
    QList<std::pair<QAccessible::Role, QString>> shown;
    shown_elements(h.window_face(), shown);
    using R = QAccessible::Role;
    // Roles and names in reading order. With an empty repeat text there is no check box in the
    // list, and any other element would fail the comparison.
    const QList<std::pair<QAccessible::Role, QString>> expected{
        {R::StaticText, "Replace or skip files"}, {R::StaticText, "'a.txt' already exists in /out."},
        {R::StaticText, "Skip keeps it."}, {R::Button, "Cancel"}, {R::Button, "Keep both"}, {R::Button, "Skip"},
        {R::Button, "Replace"}};
    QCOMPARE(shown, expected);
  }

  // With further conflicts the box is there; ticked through its action, Skip's action answers for the rest.
  void replace_prompt_answers_through_its_actions() {
    Hosted h;
    QVERIFY(h.build(replace_prompt("Do the same for the next file")));
    QAccessibleInterface* box = first_with_role(h.window_face(), QAccessible::CheckBox);
    // Both are tested before use, since a missing box or one without actions would otherwise crash
    // the run instead of failing the test.
    QVERIFY(box && box->actionInterface());
    QCOMPARE(box->text(QAccessible::Name), QStringLiteral("Do the same for the next file"));
    box->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    // The tick has to arrive before Skip is pressed, because the answer carries the box's state at
    // that moment.
    QTRY_VERIFY(box->state().checked);
    QAccessibleInterface* skip = first_named(h.window_face(), QAccessible::Button, "Skip");
    QVERIFY(skip && skip->actionInterface());
    // value(0) gives an empty text when there are no actions, so that case fails the comparison
    // and does not stop the program.
    QCOMPARE(skip->actionInterface()->actionNames().value(0), QAccessibleActionInterface::pressAction());
    skip->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // The 1 is the answer given by Skip, and true is the ticked box. The prompt only records it
    // here.
    QCOMPARE(h.item->property("answers").toList(), (QVariantList{1, true}));
  }

  void pack_view_texts_and_buttons_are_named_by_what_they_show() {
    Hosted h;
    QVERIFY(
        h.build("PackView { width: 980; height: 600; texts: ({ disk_space: \"Disk space\","
                " amount_available: \"Available\", required_files_kept: \"Required, files kept\","
                " required_files_removed: \"Required, files removed\", amount_reserved: \"Reserved\","
                " sufficient_disk_space: \"Sufficient disk space\", pack_back: \"Back\", pack_start: \"Pack\", "
                "pack_browse: \"Browse\","
                " pack_save_as: \"Save as\", folder_left_as_is: \"The folder is left exactly as it is.\" });"
                " pack_display: Fixture.pack({ state: 1, folder_name: \"Photos\", size_line: \"3.1 GB in 2 files\","
                " archive_path: \"/tmp/Photos.zip\", available_text: \"10.0 GB\", required_kept_text: \"3.1 GB\","
                " required_removed_text: \"0.2 GB\", reserved_text: \"2.0 GB\","
                " keep_plan: { known: true, fits: true }, remove_plan: { known: true, fits: true } }) }"));
    QList<std::pair<QAccessible::Role, QString>> shown;
    shown_elements(h.window_face(), shown);
    const QStringList texts = texts_of(shown);
    // Each text is looked for separately and in no fixed order; the message of QVERIFY2 names the
    // one that is missing.
    for (const char* expected : {"Photos", "3.1 GB in 2 files", "Save as", "/tmp/Photos.zip",
                                 "The folder is left exactly as it is.", "Disk space", "Sufficient disk space",
                                 "Available", "10.0 GB", "Required, files kept", "3.1 GB", "Required, files removed",
                                 "0.2 GB", "Reserved", "2.0 GB"})
      QVERIFY2(texts.contains(expected), expected);
    QStringList buttons;
    for (const auto& [role, name] : shown)
      if (role == QAccessible::Button) buttons << name;
    // The buttons, unlike the texts, are compared as a whole list, so an additional one or another
    // order would fail.
    QCOMPARE(buttons, (QStringList{"Browse", "Back", "Pack"}));
    QVERIFY(first_with_role(h.window_face(), QAccessible::CheckBox));

    // The amount for keeping the files is still given, so its line disappears because of
    // pack_interrupted and not for want of a text.
    h.item->setProperty("pack_display",
                        kestrune::gui::fixture_for(
                            *h.item, "pack_display",
                            QVariantMap{{"state", 1}, {"pack_interrupted", true}, {"required_kept_text", "3.1 GB"}}));
    shown.clear();
    shown_elements(h.window_face(), shown);
    // Looks for the label, which would be listed if the line were only empty and not hidden.
    QVERIFY(!texts_of(shown).contains("Required, files kept"));
  }
};

// Supplies main with an application object. The include after it brings in the meta-object code
// that a Q_OBJECT class defined in a .cpp file needs.
QTEST_MAIN(SharedComponentsAccessible)
#include "accessible_main.moc"
