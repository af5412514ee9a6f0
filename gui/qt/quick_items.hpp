// A named item found in a window's item tree, for the QML module's items and
// the program's dialogs alike. In the header: the two are built into
// different libraries.
#pragma once

#include <QQuickItem>
#include <QString>

namespace kestrune::gui::inline qt {

// The first item at `item` or below it, searched depth first, that `match`
// takes; none when there is no such item (or no `item`).
template <class Match>
QQuickItem* find_item(QQuickItem* item, const Match& match) {
  if (!item) return nullptr;
  if (match(item)) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = find_item(child, match)) return found;
  return nullptr;
}

// By its name.
inline QQuickItem* find_named(QQuickItem* item, const QString& name) {
  return find_item(item, [&](QQuickItem* i) { return i->objectName() == name; });
}

// By its C++ class's name.
inline QQuickItem* find_kind(QQuickItem* item, const char* class_name) {
  return find_item(item, [&](QQuickItem* i) { return i->inherits(class_name); });
}

}  // namespace kestrune::gui::inline qt
