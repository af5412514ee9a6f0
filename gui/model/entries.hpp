// The rows of the entries list as the list reads them: the model's node
// table (node 0 the root, never shown), its visible rows in display order,
// and the finished record of one row. Windows show these texts as they are.
//
// `EntriesModel` is the node table (`Entry`, node 0 the root, a node's `parent`
// before it) and the visible rows; `entry_row_data` gives the `EntryRowData` of
// a row, none past the end. The row's fields are spelled as the list's rows
// read them (`depth`, `is_folder`), not `level`/`is_dir`.
// `main_window::is_viewable_kind` (the 36 extensions) lives here until the main
// window's controller does. `entries::build` makes the tree on the open worker
// from `ListedEntry`s (paths split at "/" and "\\", empty and "." parts
// dropped, folders found through a (parent, name) hash map, files never merged,
// children sorted once); the model also holds the selection anchor, the
// filter's shown bytes and the expansion saved when filtering began.
// `apply_filter` (ICU lower case, a substring of the whole path), `toggle`
// (gives the block of rows to insert or the count to take away; the caller
// changes the rows), `selection_range` and `selected`/`selected_paths` (the
// top-most wholly selected nodes, one pass from the end of the table) never
// recurse: one explicit-stack `depth_first` walk serves the rows and the
// filter. `arrow_key` says what Left or Right does on a row (the folder to open
// or close, the row that takes the focus: the first shown child, the parent's
// row); it is given the key toward the children, so the caller mirrors it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/model/display.hpp"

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
  std::optional<size_t> anchor;  // the node of the last single-row selection
  // One byte per node, 1 when shown under the filter; absent without a filter.
  std::optional<std::vector<uint8_t>> filter_matches;
  // The expansion from just before a filter was first applied.
  std::vector<uint8_t> saved_expansion;
};

// One entry as the archive lists it, for building the tree.
struct ListedEntry {
  enum class Kind : uint8_t { File, Folder, HardLink, SymbolicLink };
  std::string path;
  uint64_t size = 0;
  Kind kind = Kind::File;
  std::string target;  // of a symbolic link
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

// The tree of the listed entries: paths split at "/" and "\\", empty and "."
// components dropped, folders merged, files never; children in natural
// order; a lone top-level folder starts expanded.
EntriesModel build(const std::vector<ListedEntry>& listed);
// The visible rows from the tree, its expansion and the filter.
void rebuild_rows(EntriesModel& model);
// Narrows the tree to the entries whose path holds `text` (trimmed, lower
// case), keeping their folders open; empty drops the filter and brings the
// expansion from before it back. True when anything changed.
bool apply_filter(EntriesModel& model, std::string_view text);
// Whether apply_filter would change anything.
bool filter_changes(const EntriesModel& model, std::string_view text);

// What expanding or collapsing a row does to the rows after it.
struct Toggle {
  bool expand = false;
  std::vector<VisibleRow> shown;  // put after the row when expanding
  size_t hidden = 0;              // taken after the row when collapsing
};
enum class ToggleMode : uint8_t { Collapse = 0, Expand = 1, Flip = 2 };
// None when the row is past the end, not a folder, or already so; the
// folder's flag is set, the rows are left for the caller to change.
std::optional<Toggle> toggle(EntriesModel& model, size_t row, ToggleMode mode);
// What Left or Right does on a row, `inward` being the key toward a
// folder's children: the folder to open or close, and the row that then
// has the focus. Nothing for a row past the end.
struct ArrowKey {
  std::optional<ToggleMode> toggle;
  size_t focus = 0;
};
ArrowKey arrow_key(const EntriesModel& model, size_t row, bool inward);
// Selection: 0 sets the anchor, 1 flips one row, 2 selects from the anchor
// to the row, 3 (or any other mode) clears. The rows whose selection changed,
// ascending.
std::vector<size_t> selection_range(EntriesModel& model, size_t row, int mode);
// The top-most wholly selected entries (under a filter: of what is shown;
// with a filter and no selection, the top-most wholly shown ones).
std::vector<size_t> selected(const EntriesModel& model);
std::vector<std::string> selected_paths(const EntriesModel& model);
// Whether `selected` gives the entries the filter shows because none of
// them is selected (selected rows the filter hides take no part).
bool takes_shown_rows(const EntriesModel& model);

}  // namespace entries

// The record of a visible row; none at or past the end.
std::optional<EntryRowData> entry_row_data(const EntriesModel& model, size_t row);

namespace main_window {

// Whether an entry of this name (or path) opens directly in its default
// application, by the extension of its last component.
bool is_viewable_kind(std::string_view name);

}  // namespace main_window

}  // namespace kestrune::gui::inline model
