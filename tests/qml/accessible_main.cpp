// What an assistive tool sees of the settings button, through QAccessible in
// this process: a Button named "Settings" whose press action fires it once.
#include <QAccessible>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

class SettingsButtonAccessible : public QObject {
  Q_OBJECT
 private slots:
  void role_name_and_press() {
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral(KESTRUNE_QML_DIR));
    QQmlComponent component(&engine);
    component.setData("import Kestrune.Ui\nSettingsButton { width: 32; height: 32; property int clicks: 0;"
                      " onClicked: clicks += 1 }",
                      QUrl());
    std::unique_ptr<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));
    auto* item = qobject_cast<QQuickItem*>(object.get());
    QQuickWindow window;
    item->setParentItem(window.contentItem());
    window.resize(64, 64);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QAccessible::setActive(true);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item);
    QVERIFY(face);
    QCOMPARE(face->role(), QAccessible::Button);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Settings"));
    QAccessibleActionInterface* actions = face->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actions->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(item->property("clicks").toInt(), 1);
  }
};

QTEST_MAIN(SettingsButtonAccessible)
#include "accessible_main.moc"
