/*
 * Gives each row an accessibility interface of its own and announces its state changes.
 * Constructing the first row installs a factory that answers for rows and declines other objects.
 * The interface keeps no copy of the row's state but reads it on each query, so the setters store
 * a value before they announce it. Actions requested by assistive tools come back as the row's
 * signals.
 */
#include "gui/qt/tree_row_item.hpp"

#include <QAccessible>
#include <QAccessibleObject>
#include <QPointer>
#include <QQuickWindow>

namespace kestrune::gui::inline qt {

namespace {

// The accessible items under `item`, looking through the items that are not
// accessible (Qt Quick reports those as Client), as Qt Quick does.
void accessible_children(QQuickItem* item, QList<QAccessibleInterface*>& out) {
  for (QQuickItem* child : item->childItems()) {
    if (!child->isVisible()) continue;
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(child);
    // The search stops at the first accessible item on each branch: for a plain item holding a
    // button, the button is listed, and what lies inside it is left to the button's own interface.
    if (face != nullptr && face->role() != QAccessible::Client) out.push_back(face);
    else accessible_children(child, out);
  }
}

class TreeRowAccessible : public QAccessibleObject, public QAccessibleActionInterface {
 public:
  explicit TreeRowAccessible(TreeRowItem* row) : QAccessibleObject(row) {}

  // The cast holds because the factory builds this class for a TreeRowItem only. object() turns
  // null once the row is destroyed, so the methods below need a living row.
  TreeRowItem* row() const { return static_cast<TreeRowItem*>(object()); }

  void* interface_cast(QAccessible::InterfaceType type) override {
    // The cast comes before the conversion to void* because the action interface is the second
    // base, whose address can differ from that of the whole object.
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QWindow* window() const override { return row()->window(); }
  QAccessible::Role role() const override { return QAccessible::ListItem; }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return row()->label();
    if (t == QAccessible::Description) return row()->description();
    return {};
  }
  QAccessible::State state() const override {
    QAccessible::State s;
    const TreeRowItem* r = row();
    s.invisible = !r->isVisible();
    s.checkable = true;
    s.checked = r->checked();
    s.expandable = r->expandable();
    // A row that is not expandable reports neither expanded nor collapsed, even if its expanded
    // flag is still true.
    s.expanded = r->expandable() && r->expanded();
    s.collapsed = r->expandable() && !r->expanded();
    s.selectable = true;
    s.selected = r->current();
    return s;
  }
  QRect rect() const override {
    const TreeRowItem* r = row();
    if (r->window() == nullptr) return {};
    const QRectF scene = r->mapRectToScene(QRectF(0, 0, r->width(), r->height()));
    return QRect(r->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
  }
  // The nearest ancestor that assistive tools see, else the window.
  QAccessibleInterface* parent() const override {
    for (QQuickItem* p = row()->parentItem(); p != nullptr; p = p->parentItem()) {
      QAccessibleInterface* face = QAccessible::queryAccessibleInterface(p);
      if (face != nullptr && face->role() != QAccessible::Client) return face;
    }
    return row()->window() ? QAccessible::queryAccessibleInterface(row()->window()) : nullptr;
  }
  int childCount() const override { return static_cast<int>(children().size()); }
  QAccessibleInterface* child(int index) const override {
    // The list is built anew for each call, so an index is good only while the row's visible items
    // stay the same.
    const QList<QAccessibleInterface*> all = children();
    return index >= 0 && index < all.size() ? all[index] : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return static_cast<int>(children().indexOf(const_cast<QAccessibleInterface*>(child)));
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    // Takes screen coordinates, as rect() returns them; where children overlap, the first in child
    // order wins.
    for (QAccessibleInterface* c : children())
      if (c->rect().contains(x, y)) return c;
    return nullptr;
  }

  QStringList actionNames() const override {
    return {QAccessibleActionInterface::pressAction(), TreeRowItem::expand_action_name()};
  }
  void doAction(const QString& name) override {
    if (name == QAccessibleActionInterface::pressAction()) Q_EMIT row()->default_action();
    if (name == TreeRowItem::expand_action_name()) Q_EMIT row()->expand_action();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QList<QAccessibleInterface*> children() const {
    QList<QAccessibleInterface*> out;
    accessible_children(row(), out);
    return out;
  }
};

QAccessibleInterface* tree_row_factory(const QString&, QObject* object) {
  // Returning null lets Qt go on to the next factory; a returned interface is owned by Qt's
  // accessibility cache.
  if (auto* row = qobject_cast<TreeRowItem*>(object)) return new TreeRowAccessible(row);
  return nullptr;
}

}  // namespace

TreeRowItem::TreeRowItem(QQuickItem* parent) : QQuickItem(parent) {
  // Factories installed later are asked first, so this one comes before
  // Qt Quick's, which Qt Quick installed when it was loaded.
  static const bool installed = (QAccessible::installFactory(&tree_row_factory), true);
  (void)installed;
}

QString TreeRowItem::expand_action_name() { return QStringLiteral("Expand"); }

// Must be given one of the four bool fields, since the address tells which state changed. False
// means the value was equal, and the setter then emits nothing.
bool TreeRowItem::assign(bool& member, bool value) {
  if (member == value) return false;
  member = value;
  if (QAccessible::isActive()) {
    QAccessible::State changed;
    changed.checked = &member == &checked_;
    // These flags mark what changed, not the new values. Expandable counts too because state()
    // derives both from it: turning it on while expanded is false switches collapsed from false to
    // true.
    changed.expanded = changed.collapsed = &member == &expanded_ || &member == &expandable_;
    changed.selected = &member == &current_;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
  }
  return true;
}

void TreeRowItem::set_checked(bool v) {
  if (assign(checked_, v)) Q_EMIT checked_changed();
}
void TreeRowItem::set_expandable(bool v) {
  if (assign(expandable_, v)) Q_EMIT expandable_changed();
}
void TreeRowItem::set_expanded(bool v) {
  if (assign(expanded_, v)) Q_EMIT expanded_changed();
}
void TreeRowItem::set_current(bool v) {
  if (assign(current_, v)) Q_EMIT current_changed();
}

}  // namespace kestrune::gui::inline qt
