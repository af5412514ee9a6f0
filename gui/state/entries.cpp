/*
 * Builds the finished record of one visible row from the entries model. The row names a node; the
 * node gives the name, size and flags, and its chain of parents gives the path. Whether a row can
 * be opened directly is decided by the name's extension, and folders and links are ruled out
 * before the name is looked at. The model is read and not changed, so the functions keep no state
 * between calls.
 */
#include "gui/state/entries.hpp"

#include <algorithm>
#include <array>

namespace kestrune::gui::inline model {

namespace entries {

std::string full_path(const std::vector<Entry>& nodes, size_t node) {
  // Gathered from the node upwards, then read backwards, so the names join from the top down. An
  // index past the table gives the empty text, as the root does.
  std::vector<size_t> chain;
  // Every node's index is larger than its parent's, so the walk ends at the root.
  for (size_t at = node; at != 0 && at < nodes.size(); at = nodes[at].parent) chain.push_back(at);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += nodes[*it].name;
  }
  return path;
}

size_t row_count(const EntriesModel& model) { return model.rows.size(); }

}  // namespace entries

std::optional<EntryRowData> entry_row_data(const EntriesModel& model, size_t row) {
  // The rows and the nodes are separate vectors, so both indexes are checked before either is
  // used.
  if (row >= model.rows.size() || model.rows[row].node >= model.nodes.size()) return std::nullopt;
  const VisibleRow& visible = model.rows[row];
  const Entry& e = model.nodes[visible.node];
  EntryRowData data;
  data.name = e.name;
  data.path = entries::full_path(model.nodes, visible.node);
  data.size_text = e.is_link ? std::string("link") : size_text(e.size);
  data.depth = visible.depth;
  data.viewable = !e.is_dir && !e.is_link && main_window::is_viewable_kind(e.name);
  data.is_folder = e.is_dir;
  data.expanded = e.expanded;
  data.is_link = e.is_link;
  data.selected = e.selected;
  return data;
}

namespace main_window {

bool is_viewable_kind(std::string_view name) {
  static constexpr std::array<std::string_view, 36> KINDS = {
      "md",   "txt",  "log",  "csv",  "pdf",  "odt",  "ods",  "odp",  "jpg",  "png",  "gif",  "bmp",
      "tif",  "mp3",  "wav",  "m4a",  "aac",  "ogg",  "mp4",  "mkv",  "mov",  "avi",  "mpg",  "docx",
      "xlsx", "pptx", "epub", "jpeg", "webp", "avif", "tiff", "heic", "flac", "opus", "webm", "mpeg"};
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  const size_t dot = name.rfind('.');
  // A name whose only dot is its first character has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  // A copy, since the letters are lowered in place: "Photo.JPG" gives "jpg".
  std::string extension(name.substr(dot + 1));
  // Every listed kind has two to four characters, so other lengths cannot match.
  if (extension.size() < 2 || extension.size() > 4) return false;
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(KINDS.begin(), KINDS.end(), extension) != KINDS.end();
}

}  // namespace main_window

}  // namespace kestrune::gui::inline model
