/*
 * Shows the entries model to Qt as a flat list with one role per field, fetching each row's data
 * when it is asked for. Every change to the rows runs between Qt's begin and end calls, so views
 * stay in step: a new model or filter resets the list, opening or closing a folder inserts or
 * removes rows, and a selection only signals the rows concerned.
 */
#include "gui/qt/entry_rows.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kestrune::gui::inline qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QVariant field(const EntryRowData& d, int role) {
  switch (role) {
    case EntryRows::name:
      return q(d.name);
    case EntryRows::path:
      return q(d.path);
    case EntryRows::size_text:
      return q(d.size_text);
    case EntryRows::depth:
      return d.depth;
    case EntryRows::viewable:
      return d.viewable;
    case EntryRows::is_folder:
      return d.is_folder;
    case EntryRows::expanded:
      return d.expanded;
    case EntryRows::is_link:
      return d.is_link;
    case EntryRows::selected:
      return d.selected;
    default:
      return {};
  }
}

}  // namespace

int EntryRows::rowCount(const QModelIndex& parent) const {
  // Rows have no children here; a folder's depth is just a role.
  return parent.isValid() ? 0 : static_cast<int>(entries::row_count(model_));
}

QVariant EntryRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0) return {};
  const std::optional<EntryRowData> d = entry_row_data(model_, static_cast<size_t>(index.row()));
  return d ? field(*d, role) : QVariant();
}

QHash<int, QByteArray> EntryRows::roleNames() const {
  return {{name, "name"},         {path, "path"},         {size_text, "size_text"},
          {depth, "depth"},       {viewable, "viewable"}, {is_folder, "is_folder"},
          {expanded, "expanded"}, {is_link, "is_link"},   {selected, "selected"}};
}

QVariantMap EntryRows::row(int row) const {
  QVariantMap out;
  // Turned away before the cast to size_t, which would make a negative row a huge index.
  if (row < 0) return out;
  const std::optional<EntryRowData> d = entry_row_data(model_, static_cast<size_t>(row));
  if (!d) return out;
  const QHash<int, QByteArray> roles = roleNames();
  for (auto it = roles.begin(); it != roles.end(); ++it)
    out.insert(QString::fromLatin1(it.value()), field(*d, it.key()));
  return out;
}

void EntryRows::reset(EntriesModel model) {
  beginResetModel();
  model_ = std::move(model);
  endResetModel();
}

size_t EntryRows::set_filter(std::string_view text) {
  // A reset makes views drop what they know of the rows, so it is kept for a filter that changes
  // something. The selected count is returned either way.
  if (entries::filter_changes(model_, text)) {
    beginResetModel();
    entries::apply_filter(model_, text);
    endResetModel();
  }
  return entries::selected(model_).size();
}

void EntryRows::toggle(size_t row, entries::ToggleMode mode) {
  std::optional<entries::Toggle> t = entries::toggle(model_, row, mode);
  if (!t) return;
  // The rows concerned start right below the toggled one. That row is signalled afterwards, and
  // its index still holds because only rows below it moved.
  if (t->expand) insert_rows(row + 1, t->shown);
  else remove_rows(row + 1, t->hidden);
  rows_changed(row, row);
}

void EntryRows::select(size_t row, int mode) {
  for (size_t changed : entries::selection_range(model_, row, mode)) rows_changed(changed, changed);
}

void EntryRows::rows_changed(size_t first, size_t last) {
  if (first > last || last >= model_.rows.size()) return;
  Q_EMIT dataChanged(index(static_cast<int>(first)), index(static_cast<int>(last)));
}

void EntryRows::insert_rows(size_t at, const std::vector<VisibleRow>& rows) {
  if (rows.empty() || at > model_.rows.size()) return;
  // Announced before the vector changes, with the last index included: 2 rows put in at 3 are
  // announced as 3 to 4.
  beginInsertRows({}, static_cast<int>(at), static_cast<int>(at + rows.size() - 1));
  model_.rows.insert(model_.rows.begin() + static_cast<std::ptrdiff_t>(at), rows.begin(), rows.end());
  endInsertRows();
}

void EntryRows::remove_rows(size_t at, size_t count) {
  if (count == 0 || at >= model_.rows.size()) return;
  // Cut to the rows there are: 5 from row 4 of 6 become 2, announced as 4 to 5.
  count = std::min(count, model_.rows.size() - at);
  beginRemoveRows({}, static_cast<int>(at), static_cast<int>(at + count - 1));
  const auto first = model_.rows.begin() + static_cast<std::ptrdiff_t>(at);
  model_.rows.erase(first, first + static_cast<std::ptrdiff_t>(count));
  endRemoveRows();
}

}  // namespace kestrune::gui::inline qt
