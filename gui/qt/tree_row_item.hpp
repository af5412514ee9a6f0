// TreeRowItem: the accessible element of one row of a tree shown as a list
// (the entries list's rows). Qt Quick's Accessible attached type has no
// expandable or expanded state and no expand action, so this item answers
// assistive tools itself: a list item named by `label`, described by
// `description`, checkable, expandable, and selected while `current`, with
// the actions Press (`default_action`) and Expand (`expand_action`). Its
// accessible children are the accessible items inside it. It draws nothing.
//
// In the module: its own `QAccessibleInterface` (a factory installed after
// Qt Quick's, so asked first); its parent is the nearest accessible ancestor.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QQuickItem>
#include <QString>

namespace kestrune::gui::inline qt {

class TreeRowItem : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString label MEMBER label_ NOTIFY label_changed)
  Q_PROPERTY(QString description MEMBER description_ NOTIFY description_changed)
  Q_PROPERTY(bool checked READ checked WRITE set_checked NOTIFY checked_changed)
  Q_PROPERTY(bool expandable READ expandable WRITE set_expandable NOTIFY expandable_changed)
  Q_PROPERTY(bool expanded READ expanded WRITE set_expanded NOTIFY expanded_changed)
  Q_PROPERTY(bool current READ current WRITE set_current NOTIFY current_changed)

 public:
  explicit TreeRowItem(QQuickItem* parent = nullptr);

  // The name of the expand action (Qt names no such action).
  static QString expand_action_name();

  QString label() const { return label_; }
  QString description() const { return description_; }
  bool checked() const { return checked_; }
  bool expandable() const { return expandable_; }
  bool expanded() const { return expanded_; }
  bool current() const { return current_; }
  void set_checked(bool v);
  void set_expandable(bool v);
  void set_expanded(bool v);
  void set_current(bool v);

 Q_SIGNALS:
  void label_changed();
  void description_changed();
  void checked_changed();
  void expandable_changed();
  void expanded_changed();
  void current_changed();
  void default_action();
  void expand_action();

 private:
  bool assign(bool& member, bool value);

  QString label_;
  QString description_;
  bool checked_ = false;
  bool expandable_ = false;
  bool expanded_ = false;
  bool current_ = false;
};

}  // namespace kestrune::gui::inline qt
