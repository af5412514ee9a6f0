/*
 * Builds a tree of archive entries as one flat table of nodes addressed by index, and derives from
 * it the visible rows, the filter, the selection and the paths to act on. A parent's index is
 * smaller than its children's, so single passes over the table, forward or backward, can stand in
 * for recursion. Expansion and selection flags live in the nodes, and the rows are computed from
 * them and the filter. Building and filtering refresh the rows themselves; toggling changes only
 * the folder's flag, so the caller must apply the returned change to the rows before using another
 * row number.
 */
#include "gui/model/entries.hpp"

#include "core/base/arith.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

namespace kestrune::gui::inline model {

namespace entries {

// Collects indexes from the node upward, then joins the names in reverse. Node 0 and an index past
// the table both give an empty path, because the loop body never runs.
std::string full_path(const std::vector<Entry>& nodes, size_t node) {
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

namespace {

using FolderKey = std::pair<size_t, std::string>;
// Folders of the same name under different parents are distinct keys, so the parent's index is
// mixed into the hash; pair equality settles collisions.
struct FolderKeyHash {
  size_t operator()(const FolderKey& k) const { return std::hash<std::string>{}(k.second) * 31 + k.first; }
};

std::string lower(std::string_view text) {
  // Most names are ASCII, whose lower case needs no ICU.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // The root locale keeps the result the same whatever the user's language is; Turkish rules, for
  // instance, would turn "I" into a dotless letter and break matching.
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Returns a view into the caller's bytes, so the text must outlive it. The scan steps by whole
// code points over UTF-16, whose indexes are not UTF-8 offsets. For an ideographic space, "a" and
// a plain space (5 bytes), the head is 3 bytes and the tail 1, leaving the single byte at offset
// 3.
std::string_view trim_unicode(std::string_view text) {
  const icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t first = 0;
  int32_t end = s.length();
  while (first < end && u_isUWhiteSpace(s.char32At(first))) first = s.moveIndex32(first, 1);
  while (end > first && u_isUWhiteSpace(s.char32At(s.moveIndex32(end, -1)))) end = s.moveIndex32(end, -1);
  // Back to byte offsets: the UTF-8 lengths of what was cut.
  std::string head, tail;
  s.tempSubString(0, first).toUTF8String(head);
  s.tempSubString(end).toUTF8String(tail);
  // The sizes are unsigned: a cut longer than the text would make the subtraction below wrap
  // around.
  if (head.size() + tail.size() > text.size()) return {};
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

// The filter bytes are indexed by node, not by row, so they must be as long as the node table.
bool shown(const EntriesModel& m, size_t node) { return !m.filter_matches || (*m.filter_matches)[node] == 1; }

// Depth first below `top`, children in their sorted order, without
// recursion: `visit(child, depth, parent's data)` gives the data of the
// child's level when the walk goes into it, none when it does not.
template <class Data, class Visit>
void depth_first(const EntriesModel& m, size_t top, Data top_data, Visit visit) {
  struct Level {
    size_t node;
    Data data;
    size_t next = 0;
  };
  std::vector<Level> stack{{top, std::move(top_data)}};
  while (!stack.empty()) {
    Level& at = stack.back();
    const std::vector<size_t>& children = m.nodes[at.node].children;
    if (at.next == children.size()) {
      stack.pop_back();
      continue;
    }
    // The position advances before the visit, so when this level is on top again it continues with
    // the next sibling.
    const size_t child = children[at.next++];
    const Data parent = at.data;  // a copy: the push below may move the stack
    // The stack holds only `top` at first, so its direct children get depth 0, their children 1,
    // and so on.
    std::optional<Data> inner = visit(child, static_cast<int32_t>(stack.size()) - 1, parent);
    if (inner) stack.push_back({child, std::move(*inner)});
  }
}

// The rows of the subtree below `top`, at `depth` and deeper; only into
// expanded folders and shown nodes.
std::vector<VisibleRow> rows_below(const EntriesModel& m, size_t top, int32_t depth) {
  std::vector<VisibleRow> rows;
  // The int carries nothing; returning a value only tells the walk to go into the child. The flag
  // of `top` itself is not looked at, only those of the folders below it.
  depth_first(m, top, 0, [&](size_t child, int32_t level, int) -> std::optional<int> {
    if (!shown(m, child)) return std::nullopt;
    rows.push_back({child, depth + level});
    if (m.nodes[child].is_dir && m.nodes[child].expanded) return 0;
    return std::nullopt;
  });
  return rows;
}

}  // namespace

EntriesModel build(const std::vector<ListedEntry>& listed) {
  EntriesModel m;
  m.nodes.push_back(Entry{.is_dir = true});
  std::unordered_map<FolderKey, size_t, FolderKeyHash> folders;
  std::vector<std::string_view> parts;
  std::vector<size_t> passed;
  for (const ListedEntry& e : listed) {
    parts.clear();
    std::string_view rest = e.path;
    // For "a//./b" the cuts give "a", "", "." and "b", of which "a" and "b" are kept. The parts
    // are views into the listed path, copied only when a node is made.
    while (true) {
      const size_t cut = rest.find_first_of("/\\");
      const std::string_view part = rest.substr(0, cut);
      if (!part.empty() && part != ".") parts.push_back(part);
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    // A path such as "/" or "." leaves no parts; going on would write the entry's size and link
    // flag into the root.
    if (parts.empty()) continue;
    const bool folder = e.kind == ListedEntry::Kind::Folder;
    passed.assign(1, 0);
    size_t at = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      const bool is_dir = folder || i + 1 < parts.size();
      const size_t made = m.nodes.size();
      if (is_dir) {
        // The map is given the index `made` before that node exists, so the node has to be
        // appended right below with nothing added in between. Files skip the map: a file and a
        // folder of the same name stay two nodes.
        auto [found, fresh] = folders.try_emplace(FolderKey{at, std::string(parts[i])}, made);
        if (!fresh) {
          at = found->second;
          passed.push_back(at);
          continue;
        }
      }
      m.nodes.push_back(Entry{.name = std::string(parts[i]), .is_dir = is_dir, .parent = at});
      m.nodes[at].children.push_back(made);
      at = made;
      if (is_dir) passed.push_back(at);
    }
    if (!folder) {
      m.nodes[at].size = e.size;
      m.nodes[at].is_link = e.kind != ListedEntry::Kind::File;
      // `passed` holds the root and each folder on the way, but not the file itself. After "a/b"
      // of size 5 and "a/c" of size 7, both "a" and the root hold 12. The sum saturates instead of
      // wrapping.
      for (size_t p : passed) m.nodes[p].size = add_sat(m.nodes[p].size, e.size);
    }
  }
  // Only the child lists are reordered. The nodes keep their indexes, so parents still come before
  // their children in the table. Entries that compare equal keep their listed order.
  for (Entry& n : m.nodes)
    std::stable_sort(n.children.begin(), n.children.end(),
                     [&](size_t a, size_t b) { return entry_natural_order(m.nodes, a, b); });
  if (m.nodes[0].children.size() == 1 && m.nodes[m.nodes[0].children[0]].is_dir)
    m.nodes[m.nodes[0].children[0]].expanded = true;
  rebuild_rows(m);
  return m;
}

void rebuild_rows(EntriesModel& model) { model.rows = rows_below(model, 0, 0); }

bool filter_changes(const EntriesModel& model, std::string_view text) {
  return model.filter_matches || !trim_unicode(text).empty();
}

bool apply_filter(EntriesModel& m, std::string_view text) {
  const std::string wanted = lower(trim_unicode(text));
  if (wanted.empty()) {
    if (!m.filter_matches) return false;
    // Folders opened or closed while the filter was on lose that state here, since the flags from
    // before filtering overwrite them.
    for (size_t n = 0; n < m.nodes.size() && n < m.saved_expansion.size(); ++n)
      m.nodes[n].expanded = m.saved_expansion[n] != 0;
    m.filter_matches.reset();
    rebuild_rows(m);
    return true;
  }
  // Saved only when no filter is active yet. Typing a second filter over the first must not
  // replace the user's own expansion with the one the filter made.
  if (!m.filter_matches) {
    m.saved_expansion.resize(m.nodes.size());
    for (size_t n = 0; n < m.nodes.size(); ++n) m.saved_expansion[n] = m.nodes[n].expanded ? 1 : 0;
  }
  std::vector<uint8_t> matches(m.nodes.size(), 0);
  std::vector<uint8_t> open(m.nodes.size(), 0);
  matches[0] = 1;
  struct Above {
    size_t path_length = 0;   // of the lower-case path down to this node
    bool path_holds = false;  // that path holds the text
    bool beneath = false;     // this node or one above it matched
  };
  std::string path;
  depth_first(m, 0, Above{}, [&](size_t child, int32_t depth, const Above& parent) -> std::optional<Above> {
    // One buffer serves the whole walk: cutting it back to the parent's length removes what an
    // earlier sibling and its descendants appended.
    path.resize(parent.path_length);
    if (depth > 0) path += '/';
    const std::string name = lower(m.nodes[child].name);
    path += name;
    const bool path_holds = path.find(wanted) != std::string::npos;
    // A node counts as new when its own name holds the text or when the path first holds it here.
    // For "a/b", the node "a/bc" is new because "a" alone did not hold it; its child "d" is not
    // new and is shown only through `beneath`, so "bc" stays closed.
    const bool newly = name.find(wanted) != std::string::npos || (path_holds && !parent.path_holds);
    if (newly || parent.beneath) matches[child] = 1;
    // Opens the folders above a new match. Stopping at an open one is enough, because whoever
    // opened it also opened everything above it.
    if (newly)
      for (size_t p = m.nodes[child].parent; p != 0 && !open[p]; p = m.nodes[p].parent) {
        matches[p] = 1;
        open[p] = 1;
      }
    if (m.nodes[child].children.empty()) return std::nullopt;
    return Above{path.size(), path_holds, newly || parent.beneath};
  });
  for (size_t n = 0; n < m.nodes.size(); ++n) m.nodes[n].expanded = open[n] != 0;
  m.filter_matches = std::move(matches);
  rebuild_rows(m);
  return true;
}

std::optional<Toggle> toggle(EntriesModel& m, size_t row, ToggleMode mode) {
  if (row >= m.rows.size()) return std::nullopt;
  // A reference into the node table, so setting the flag below changes the model itself, before
  // the rows are computed.
  Entry& folder = m.nodes[m.rows[row].node];
  if (!folder.is_dir) return std::nullopt;
  const bool expand = mode == ToggleMode::Flip ? !folder.expanded : mode == ToggleMode::Expand;
  if (expand == folder.expanded) return std::nullopt;
  folder.expanded = expand;
  Toggle t;
  t.expand = expand;
  const int32_t depth = m.rows[row].depth;
  if (expand) {
    // Folders further down keep their own flags, so those left open before a collapse come back
    // open.
    t.shown = rows_below(m, m.rows[row].node, depth + 1);
  } else {
    while (row + 1 + t.hidden < m.rows.size() && m.rows[row + 1 + t.hidden].depth > depth) ++t.hidden;
  }
  return t;
}

// Starts from "nothing to toggle, focus stays"; each branch changes at most one of the two. An
// open folder with no shown child keeps the focus, since the row after it would not be its child.
ArrowKey arrow_key(const EntriesModel& m, size_t row, bool inward) {
  ArrowKey a{std::nullopt, row};
  if (row >= m.rows.size()) return a;
  const VisibleRow& at = m.rows[row];
  const Entry& e = m.nodes[at.node];
  if (inward) {
    if (!e.is_dir) return a;
    if (!e.expanded) a.toggle = ToggleMode::Expand;
    // An open folder's first shown child is the row after it.
    else if (std::any_of(e.children.begin(), e.children.end(), [&](size_t c) { return shown(m, c); }))
      a.focus = row + 1;
    return a;
  }
  if (e.is_dir && e.expanded) {
    a.toggle = ToggleMode::Collapse;
    return a;
  }
  if (at.depth == 0) return a;
  // A parent's row lies above its children's, so the search goes upward from the row before this
  // one.
  for (size_t r = row; r-- > 0;)
    if (m.rows[r].node == e.parent) {
      a.focus = r;
      break;
    }
  return a;
}

std::vector<size_t> selection_range(EntriesModel& m, size_t row, int mode) {
  const bool has_row = row < m.rows.size();
  // The state before the change, compared at the end so that only rows that really differ are
  // reported. With rows 2 to 4 selected and the anchor at row 2, extending to row 3 returns just
  // row 4.
  std::vector<uint8_t> before(m.rows.size());
  for (size_t r = 0; r < m.rows.size(); ++r) before[r] = m.nodes[m.rows[r].node].selected ? 1 : 0;
  const auto clear = [&] {
    for (Entry& n : m.nodes) n.selected = false;
  };
  if (mode == 0 || mode == 1 || mode == 2) {
    if (!has_row) return {};
    const size_t node = m.rows[row].node;
    if (mode == 0) {
      // The anchor is a node, not a row number, so it still means the same entry after rows are
      // inserted or removed.
      m.anchor = node;
    } else if (mode == 1) {
      m.nodes[node].selected = !m.nodes[node].selected;
      m.anchor = node;
    } else {
      // With no anchor, or one whose row is not visible now, the range is the given row alone. The
      // anchor is left unchanged, so a later range starts from the same place.
      size_t from = row;
      if (m.anchor)
        for (size_t r = 0; r < m.rows.size(); ++r)
          if (m.rows[r].node == *m.anchor) from = r;
      // Clears nodes without a visible row too; those do not appear in the returned list.
      clear();
      for (size_t r = std::min(from, row); r <= std::max(from, row); ++r) m.nodes[m.rows[r].node].selected = true;
    }
  } else if (has_row || mode == 3) {
    clear();
  }
  std::vector<size_t> changed;
  for (size_t r = 0; r < m.rows.size(); ++r)
    if ((m.nodes[m.rows[r].node].selected ? 1 : 0) != before[r]) changed.push_back(r);
  return changed;
}

namespace {

// `complete` means that nothing in the subtree is hidden; `effective` means shown and selected,
// directly or through a parent. If folder "f" is selected but the filter hides one of its two
// files, "f" is not complete, so the result names the other file instead of the folder. The
// backward pass must finish before the last loop reads `complete`.
std::vector<size_t> top_most(const EntriesModel& m, bool every_shown) {
  const size_t count = m.nodes.size();
  std::vector<uint8_t> complete(count), effective(count, 0);
  for (size_t n = 0; n < count; ++n) complete[n] = shown(m, n) ? 1 : 0;
  // Children before parents: every index is larger than its parent's.
  for (size_t n = count; n-- > 1;)
    if (!complete[n]) complete[m.nodes[n].parent] = 0;
  for (size_t n = 1; n < count; ++n)
    effective[n] = shown(m, n) && (every_shown || m.nodes[n].selected || effective[m.nodes[n].parent]) ? 1 : 0;
  std::vector<size_t> out;
  for (size_t n = 1; n < count; ++n) {
    const size_t p = m.nodes[n].parent;
    if (effective[n] && complete[n] && !(p != 0 && effective[p] && complete[p])) out.push_back(n);
  }
  return out;
}

}  // namespace

std::vector<size_t> selected(const EntriesModel& model) {
  std::vector<size_t> out = top_most(model, false);
  // Selected nodes that the filter hides are never effective, so they alone also lead to this
  // second attempt.
  if (out.empty() && model.filter_matches) out = top_most(model, true);
  return out;
}

bool takes_shown_rows(const EntriesModel& model) { return model.filter_matches && top_most(model, false).empty(); }

std::vector<std::string> selected_paths(const EntriesModel& model) {
  std::vector<std::string> paths;
  for (size_t n : selected(model)) paths.push_back(full_path(model.nodes, n));
  return paths;
}

}  // namespace entries

// The node index is checked as well as the row, so a row pointing outside the table gives none
// instead of reading past its end.
std::optional<EntryRowData> entry_row_data(const EntriesModel& model, size_t row) {
  if (row >= model.rows.size() || model.rows[row].node >= model.nodes.size()) return std::nullopt;
  const VisibleRow& visible = model.rows[row];
  const Entry& e = model.nodes[visible.node];
  EntryRowData data;
  data.name = e.name;
  data.path = entries::full_path(model.nodes, visible.node);
  data.size_text = e.is_link ? std::string("link") : size_text(e.size);
  data.depth = visible.depth;
  // A link is never viewable, whatever its extension.
  data.viewable = !e.is_dir && !e.is_link && main_window::is_viewable_kind(e.name);
  data.is_folder = e.is_dir;
  data.expanded = e.expanded;
  data.is_link = e.is_link;
  data.selected = e.selected;
  return data;
}

namespace main_window {

// "docs/Report.PDF" becomes "Report.PDF", then "pdf", and is found. ".txt" fails because its only
// dot comes first, and "a.tar.gz" is judged by "gz" alone, which is not listed.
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
  std::string extension(name.substr(dot + 1));
  // Also rejects a name ending in a dot, whose extension is empty. A listed extension longer than
  // four characters would never match unless this limit grew with it.
  if (extension.size() < 2 || extension.size() > 4) return false;
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(KINDS.begin(), KINDS.end(), extension) != KINDS.end();
}

}  // namespace main_window

}  // namespace kestrune::gui::inline model
