/*
 * Presents Qt Quick items that declare a minimum and a maximum value to assistive tools as
 * progress bars. Loading the library installs a factory in QAccessible; for an item it accepts,
 * the factory makes an adapter that keeps no copies and reads the item's properties at each query.
 * For other objects it answers nullptr, which leaves them to the other factories.
 */
#include "gui/qt/range_accessible.hpp"

#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleValueInterface>
#include <QQuickItem>
#include <QQuickWindow>

namespace kestrune::gui::inline qt {

namespace {

class RangeAccessible : public QAccessibleObject, public QAccessibleValueInterface {
 public:
  explicit RangeAccessible(QQuickItem* item) : QAccessibleObject(item) {}

  QQuickItem* item() const { return static_cast<QQuickItem*>(object()); }

  QWindow* window() const override { return item()->window(); }
  // The nearest enclosing item an assistive tool knows, else the window.
  QAccessibleInterface* parent() const override {
    // The walk stops at the window's content item, so an item with no accessible ancestor below it
    // reports the window itself as its parent.
    for (QQuickItem* up = item()->parentItem(); up; up = up->parentItem()) {
      if (item()->window() && up == item()->window()->contentItem()) break;
      if (QAccessibleInterface* face = QAccessible::queryAccessibleInterface(up)) return face;
    }
    return item()->window() ? QAccessible::queryAccessibleInterface(item()->window()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  // The name and description the item's Accessible attached object gives it.
  QString text(QAccessible::Text t) const override {
    const char* key = t == QAccessible::Name ? "name" : t == QAccessible::Description ? "description" : nullptr;
    if (key == nullptr) return {};
    // The attached object is a child of the item and its class is private to Qt Quick, so it is
    // found by class name. An item without one has an empty name and description.
    for (QObject* child : item()->children())
      if (child->inherits("QQuickAccessibleAttached")) return child->property(key).toString();
    return {};
  }
  QAccessible::Role role() const override { return QAccessible::ProgressBar; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.invisible = !item()->isVisible();
    s.offscreen = !item()->window();
    return s;
  }
  QRect rect() const override {
    const QRectF local(0, 0, item()->width(), item()->height());
    const QRectF scene = item()->mapRectToScene(local);
    if (!item()->window()) return scene.toAlignedRect();
    // Screen coordinates need a window; an item without one answers its scene rectangle.
    return QRectF(item()->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size()).toAlignedRect();
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    // The cast matters: the value interface is a second base, so its address differs from that of
    // the object, and a void pointer could not be adjusted later.
    return type == QAccessible::ValueInterface ? static_cast<QAccessibleValueInterface*>(this) : nullptr;
  }

  // An indicator without a `value` turns without an end: it has no value.
  QVariant currentValue() const override { return item()->property("value"); }
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return item()->property("maximumValue"); }
  QVariant minimumValue() const override { return item()->property("minimumValue"); }
  QVariant minimumStepSize() const override { return {}; }
};

QAccessibleInterface* range_factory(const QString&, QObject* object) {
  auto* item = qobject_cast<QQuickItem*>(object);
  // An undeclared property reads as an invalid QVariant, while a declared one holding 0 is valid,
  // so a range of 0 to 1 passes.
  if (!item || !item->property("minimumValue").isValid() || !item->property("maximumValue").isValid()) return nullptr;
  return new RangeAccessible(item);
}

}  // namespace

void install_range_accessible() {
  static const bool installed = [] {
    QAccessible::installFactory(&range_factory);
    return true;
  }();
  (void)installed;
}

}  // namespace kestrune::gui::inline qt

namespace {
// Kestrune.Ui's library installs it when it is loaded, before any window asks.
void install_on_load() { kestrune::gui::install_range_accessible(); }
Q_CONSTRUCTOR_FUNCTION(install_on_load)
}  // namespace
