// A named item found in a window's item tree, for the QML module's items and
// the program's dialogs alike. In the header: the two are built into
// different libraries.
#pragma once

#include <QQuickItem>
#include <QString>

namespace kestrune::gui::inline qt {

// The item named `name` at `item` or below it, searched depth first; none
// when there is no such item (or no `item`).
inline QQuickItem* find_named(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = find_named(child, name)) return found;
  return nullptr;
}

}  // namespace kestrune::gui::inline qt
