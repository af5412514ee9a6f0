// The rows of the entries list as the list reads them: the model's node
// table (node 0 the root, never shown), its visible rows in display order,
// and the finished record of one row. Windows show these texts as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gui/state/display.hpp"

namespace kestrune::gui::inline model {

// One visible row: a node and its depth (0 for the root's children).
struct VisibleRow {
  size_t node = 0;
  int32_t depth = 0;
  bool operator==(const VisibleRow&) const = default;
};

struct EntriesModel {
  std::vector<Entry> nodes;
  std::vector<VisibleRow> rows;
};

// What the list gets for one row.
struct EntryRowData {
  std::string name;
  std::string path;       // inside the archive
  std::string size_text;  // "link" for a link
  int32_t depth = 0;
  bool viewable = false;
  bool is_folder = false;
  bool expanded = false;
  bool is_link = false;
  bool selected = false;
  bool operator==(const EntryRowData&) const = default;
};

namespace entries {

// The names from the root's child down to the node joined with "/"; the
// root gives the empty text.
std::string full_path(const std::vector<Entry>& nodes, size_t node);
size_t row_count(const EntriesModel& model);

}  // namespace entries

// The record of a visible row; none at or past the end.
std::optional<EntryRowData> entry_row_data(const EntriesModel& model, size_t row);

namespace main_window {

// Whether an entry of this name (or path) opens directly in its default
// application, by the extension of its last component.
bool is_viewable_kind(std::string_view name);

}  // namespace main_window

}  // namespace kestrune::gui::inline model
