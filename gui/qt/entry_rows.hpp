// EntryRows: the visible rows of an open archive's entries as a Qt list
// model, one row per visible row and one role per field of EntryRowData
// (name, path, size_text, depth, viewable, is_folder, expanded, is_link,
// selected). It owns its EntriesModel; whoever changes the model through
// `entries()` tells the list which rows changed, came or went.
//
// The entries list: `EntriesList` (header on a `FlexLine`: "Name", the name
// filter of at least 160 px that grows, "Size" 90 px; a `Separator`; the list
// area, at least 50 px; a zero-height `FocusScope` that takes the keys) and
// `EntryRow`, the `ListView` delegate (`reuseItems`, so only rows near the view
// have instances; every row 26 px at `index × 26`). Inputs: `rows` (a list
// model with `EntryRowData`'s fields as roles and an invokable `row(i)`, as
// `EntryRows` has), `empty_text`, `drag_row`, `drag_flag`, `can_drag`,
// `can_open`, the texts (empty by default; the keys `column_name`,
// `column_size`, `filter_by_name`, `kind_folder`, `kind_link`, `kind_file`,
// `link_size`) and the two callbacks that answer, `on_arrow_on_row(row, right)`
// (its answer becomes `current_row`) and `on_set_folder_expanded(row, how)`
// (answer unused), which the host installs; the others leave as signals
// `select_row(row, mode)`, `drag_entry(row)`, `filter_changed(text)`,
// `open_entry(row)`. Its state: `current_row` (0 at the start, not clamped),
// `select_mode`, `dragging`, `filter_text` (the field's text, for the host's
// two-way link), `has_focus`; `scroll_offset` is `-contentY` of the view. Keys
// compare key codes and never modifiers; Return goes on to the host unless the
// current row is a viewable file while `can_open`. A filter edit sets the row
// and the scroll to 0 before `filter_changed`. The row's cells are computed
// directly (name width = row width − paddings − 144, at least the smaller of
// the name and "…"), not through a `FlexLine`, so a delegate lays out nothing.
// Qt's `MouseArea` gives no `clicked` for the second press of a double-click,
// so the row runs its click first in `onDoubleClicked`; its `preventStealing`
// keeps the view from flicking under a drag. `UiStyle` has
// `selection_background` and `accent_text` (the text and marks on it).
//
// `EntryRows` (in `kestrune_gui_qt`) is the rows model over an owned
// `EntriesModel`, built with `entry_row_data` (`reset`, `rows_changed`,
// `insert_rows`, `remove_rows`, and over them `set_filter` with one reset,
// `toggle` with one block inserted or removed and its row changed, `select`
// with each changed row told); `MainWindow::entry_rows` carries it to the
// window. The QML tests get rows from `tests/qml/fixture_rows.hpp`
// (`FixtureRows` in `Kestrune.Fixtures`: a tree written as its visible rows
// with depths). `bench/entries_list_bench.cpp`
// (`build/bench/entries_list_bench`, by hand) measures the list over 10^5 and
// 10^6 rows.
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
