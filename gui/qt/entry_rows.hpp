// EntryRows: the visible rows of an open archive's entries as a Qt list
// model, one row per visible row and one role per field of EntryRowData
// (name, path, size_text, depth, viewable, is_folder, expanded, is_link,
// selected). It owns its EntriesModel; whoever changes the model through
// `entries()` tells the list which rows changed, came or went.
#pragma once

#include <QAbstractListModel>
#include <QVariantMap>

#include <cstddef>

#include "gui/model/entries.hpp"

namespace kestrune::gui::inline qt {

class EntryRows : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role : int {
    name = Qt::UserRole + 1,
    path,
    size_text,
    depth,
    viewable,
    is_folder,
    expanded,
    is_link,
    selected,
  };

  explicit EntryRows(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Every field of one row by its role name; an empty map past the end.
  Q_INVOKABLE QVariantMap row(int row) const;

  const EntriesModel& entries() const { return model_; }
  EntriesModel& entries() { return model_; }
  // Replaces the whole model.
  void reset(EntriesModel model);
  // The name filter; one reset when it changed anything. Gives how many
  // entries an action on the selection would take.
  size_t set_filter(std::string_view text);
  // Expands or collapses a folder row: one block of rows comes or goes
  // after it, then the row itself changes.
  void toggle(size_t row, entries::ToggleMode mode);
  // A selection click (modes of entries::selection_range); each changed row is told.
  void select(size_t row, int mode);
  // The rows [first, last] now show other records.
  void rows_changed(size_t first, size_t last);
  // Puts `rows` before visible row `at`, or takes `count` rows away from it.
  void insert_rows(size_t at, const std::vector<VisibleRow>& rows);
  void remove_rows(size_t at, size_t count);

 private:
  EntriesModel model_;
};

}  // namespace kestrune::gui::inline qt
