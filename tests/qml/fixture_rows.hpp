// FixtureRows: an EntryRows over a small tree that a QML test writes as its
// visible rows in order, each {name, depth, folder, link, size, expanded,
// selected} (missing fields false or 0); a row's parent is the nearest row
// above it one level up. Registered in Kestrune.Fixtures for the QML tests.
#pragma once

#include <QVariantList>

#include <vector>

#include "gui/qt/entry_rows.hpp"

namespace kestrune::gui::inline qt {

class FixtureRows : public EntryRows {
  Q_OBJECT
  Q_PROPERTY(QVariantList tree READ tree WRITE set_tree NOTIFY tree_changed)
 public:
  using EntryRows::EntryRows;
  QVariantList tree() const { return tree_; }
  void set_tree(const QVariantList& tree) {
    tree_ = tree;
    EntriesModel model;
    model.nodes.emplace_back();
    std::vector<size_t> parents{0};  // by depth
    for (const QVariant& v : tree) {
      const QVariantMap m = v.toMap();
      const int depth = m.value(QStringLiteral("depth")).toInt();
      Entry e;
      e.name = m.value(QStringLiteral("name")).toString().toStdString();
      e.is_dir = m.value(QStringLiteral("folder")).toBool();
      e.is_link = m.value(QStringLiteral("link")).toBool();
      e.size = m.value(QStringLiteral("size")).toULongLong();
      e.expanded = m.value(QStringLiteral("expanded")).toBool();
      e.selected = m.value(QStringLiteral("selected")).toBool();
      parents.resize(static_cast<size_t>(depth) + 1);
      e.parent = parents[static_cast<size_t>(depth)];
      const size_t node = model.nodes.size();
      model.nodes[e.parent].children.push_back(node);
      model.nodes.push_back(std::move(e));
      model.rows.push_back({node, depth});
      parents.push_back(node);
    }
    reset(std::move(model));
    Q_EMIT tree_changed();
  }
  // Marks or unmarks one row, as the controller's selection does.
  Q_INVOKABLE void set_selected(int row, bool on) {
    if (row < 0 || static_cast<size_t>(row) >= entries().rows.size()) return;
    entries().nodes[entries().rows[static_cast<size_t>(row)].node].selected = on;
    rows_changed(static_cast<size_t>(row), static_cast<size_t>(row));
  }
 Q_SIGNALS:
  void tree_changed();

 private:
  QVariantList tree_;
};

}  // namespace kestrune::gui::inline qt
