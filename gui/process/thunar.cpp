/*
 * Edits Thunar's uca.xml as text: the program's action blocks are cut out or put in by byte
 * position, so the rest is carried over, not regenerated. A forward scanner accepts the file and
 * yields offsets, which hold only for the exact text scanned. An update therefore scans, strips,
 * scans again and inserts before it writes; a removal scans and strips. A marker file with a hash
 * of the starting text records that the user's file was created here, and later helps decide
 * whether it is deleted or written back stripped.
 */
#include "gui/process/thunar.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/base/text.hpp"
#include "core/fs/files.hpp"

namespace kestrune::gui::inline process::shell {

namespace {

// The length of the Unicode White_Space character at `i`, or 0.
size_t white_at(std::string_view t, size_t i) {
  // Past the end this gives 0, which matches none of the values below, so a sequence cut off by
  // the end of the text is not white.
  const auto b = [&](size_t k) { return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0u; };
  const unsigned c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

bool all_white(std::string_view t) {
  for (size_t i = 0; i < t.size();) {
    const size_t n = white_at(t, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string_view trim_start(std::string_view t) {
  size_t i = 0;
  while (size_t n = white_at(t, i)) i += n;
  return t.substr(i);
}

// Trailing white space: walk forward, remembering where the last non-white
// character ended.
std::string_view trim_end(std::string_view t) {
  size_t keep = 0;
  for (size_t i = 0; i < t.size();) {
    if (size_t n = white_at(t, i)) {
      i += n;
    } else {
      // The first byte and its continuation bytes (10xxxxxx) are passed together, so `keep` falls
      // on a character boundary: for "ab " it stays at 2.
      ++i;
      while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
      keep = i;
    }
  }
  return t.substr(0, keep);
}

std::string_view trim(std::string_view t) { return trim_end(trim_start(t)); }

std::string_view first_word(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i)
    if (white_at(t, i)) return t.substr(0, i);
  return t;
}

bool valid_reference(std::string_view name) {
  if (name == "lt" || name == "gt" || name == "amp" || name == "quot" || name == "apos") return true;
  // The size check makes sure digits[0] exists; "#x" passes it and is caught by the empty check
  // once the "x" is dropped.
  if (name.size() < 2 || name[0] != '#') return false;
  std::string_view digits = name.substr(1);
  bool hex = false;
  if (digits[0] == 'x') {
    hex = true;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    const bool dec = c >= '0' && c <= '9';
    if (!(dec || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))))) return false;
  }
  return true;
}

// The result outlives the run: it is stored in the marker file and compared later, so other
// constants would make existing markers stop matching.
uint64_t fnv1a(std::string_view t) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : t) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

struct Open {
  std::string_view name;
  size_t lt;
  size_t gt;  // just past its ">"
};

}  // namespace

std::optional<size_t> tag_length(std::string_view s) {
  char quote = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    } else if (c == '<') {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Each ampersand must meet its semicolon before the next ampersand. A bare one in front of a
// proper reference is thus refused and cannot borrow that reference's semicolon.
bool references_valid(std::string_view t) {
  for (size_t amp = t.find('&'); amp != std::string_view::npos; amp = t.find('&', amp + 1)) {
    const size_t semi = t.find(';', amp + 1);
    const size_t next = t.find('&', amp + 1);
    if (semi == std::string_view::npos || (next != std::string_view::npos && next < semi)) return false;
    if (!valid_reference(t.substr(amp + 1, semi - amp - 1))) return false;
  }
  return true;
}

// One pass from "<" to "<", with the open elements on a stack: empty means outside the root, one
// entry means directly inside it, where actions are collected. The first piece that does not fit
// refuses the whole text, so no caller edits by the offsets of a half-understood file. An empty
// text is refused too, as it has no root.
std::optional<ThunarScan> scan_thunar_actions(std::string_view t) {
  enum class Root { NotSeen, Open, Closed } root = Root::NotSeen;
  ThunarScan scan;
  std::vector<Open> stack;
  // Belongs to the action now open: cleared at its start tag, set when its unique-id closes,
  // stored when the action closes. With several unique-ids the last one decides.
  bool own = false;
  size_t pos = 0;
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  while (true) {
    const size_t lt = t.find('<', pos);
    std::string_view chars = t.substr(pos, lt == std::string_view::npos ? std::string_view::npos : lt - pos);
    if (stack.empty()) {
      if (pos == 0 && chars.starts_with(BOM)) chars.remove_prefix(BOM.size());
      if (!all_white(chars)) return std::nullopt;
    }
    if (!references_valid(chars)) return std::nullopt;
    if (lt == std::string_view::npos) {
      if (!stack.empty() || root != Root::Closed) return std::nullopt;
      return scan;
    }
    const std::string_view rest = t.substr(lt);
    size_t next = 0;
    if (rest.starts_with("<?")) {
      next = t.find("?>", lt + 2);
      if (next == std::string_view::npos) return std::nullopt;
      pos = next + 2;
      continue;
    }
    if (rest.starts_with("<!--")) {
      next = t.find("-->", lt);
      if (next == std::string_view::npos) return std::nullopt;
      pos = next + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      next = t.find("]]>", lt);
      if (stack.empty() || next == std::string_view::npos) return std::nullopt;
      pos = next + 3;
      continue;
    }
    if (rest.starts_with("<!DOCTYPE")) {
      if (root != Root::NotSeen) return std::nullopt;
      size_t gt = t.find('>', lt);
      const size_t bracket = t.find('[', lt);
      // With a "[" before the first ">", that ">" may end a declaration inside the brackets, so
      // the search starts again after the "]".
      if (gt != std::string_view::npos && bracket != std::string_view::npos && bracket < gt) {
        const size_t close = t.find(']', bracket);
        gt = close == std::string_view::npos ? close : t.find('>', close);
      }
      if (gt == std::string_view::npos) return std::nullopt;
      pos = gt + 1;
      continue;
    }
    const auto len = tag_length(rest);
    if (!len) return std::nullopt;
    std::string_view content = t.substr(lt + 1, *len - 2);
    if (!references_valid(content)) return std::nullopt;
    pos = lt + *len;
    if (content.starts_with('/')) {
      if (stack.empty()) return std::nullopt;
      const Open top = stack.back();
      if (trim_end(content.substr(1)) != top.name) return std::nullopt;
      const size_t depth = stack.size();
      // The depth still counts the element being closed: root, action and unique-id make 3. A
      // unique-id nested deeper, or outside an action, does not mark anything as own.
      if (depth == 3 && top.name == "unique-id" && stack[1].name == "action")
        own = trim(t.substr(top.gt, lt - top.gt)).starts_with("kestrune-");
      else if (depth == 2 && top.name == "action") scan.actions.push_back({top.lt, pos, own});
      else if (depth == 1) {
        root = Root::Closed;
        scan.root_end = lt;
      }
      stack.pop_back();
      continue;
    }
    const bool empty = content.ends_with('/');
    while (content.ends_with('/')) content.remove_suffix(1);
    const std::string_view name = first_word(content);
    if (name.empty()) return std::nullopt;
    if (stack.empty()) {
      if (root != Root::NotSeen || name != "actions") return std::nullopt;
      scan.root_start = lt;
      scan.root_open_end = pos;
      if (empty) {
        scan.root_self_closing = true;
        scan.root_end = pos;
        root = Root::Closed;
      } else {
        root = Root::Open;
        stack.push_back({name, lt, pos});
      }
    } else if (stack.size() == 1 && name == "action") {
      if (empty) {
        scan.actions.push_back({lt, pos, false});
      } else {
        own = false;
        stack.push_back({name, lt, pos});
      }
    } else if (!empty) {
      stack.push_back({name, lt, pos});
    }
  }
}

std::string strip_thunar_actions(std::string_view t, const std::vector<ActionSpan>& actions) {
  std::string out;
  out.reserve(t.size());
  size_t copied = 0;
  for (const ActionSpan& span : actions) {
    if (!span.own) continue;
    const size_t lf = span.start == 0 ? std::string_view::npos : t.rfind('\n', span.start - 1);
    size_t line_start = lf == std::string_view::npos ? 0 : lf + 1;
    // When two own actions share a line, the second one's line start lies before text already
    // handled. Without this step `from` could fall below `copied` and the unsigned difference
    // would wrap.
    line_start = std::max(line_start, copied);
    size_t from = span.start;
    size_t to = span.end;
    // An action with only white space before it on its line takes that indentation and one
    // following line feed along, so no blank line stays behind. After other text on the line, only
    // the span itself is cut.
    if (all_white(t.substr(line_start, span.start - line_start))) {
      from = line_start;
      if (to < t.size() && t[to] == '\n') ++to;
    }
    out.append(t.substr(copied, from - copied));
    copied = to;
  }
  out.append(t.substr(copied));
  return out;
}

std::string xml_escape(std::string_view t) {
  return escaped(t, {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}});
}

std::vector<std::string> thunar_patterns() {
  std::vector<std::string> out;
  for (std::string_view ext : ARCHIVE_EXTENSIONS) {
    out.push_back("*." + std::string(ext));
    std::string upper(ext);
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper != ext) out.push_back("*." + upper);
  }
  return out;
}

std::string thunar_blocks(std::string_view program) {
  std::string patterns;
  for (const auto& p : thunar_patterns()) patterns += (patterns.empty() ? "" : ";") + p;
  std::string out;
  const auto block = [&](const MenuAction& a, std::string_view icon, std::string_view submenu,
                         std::string_view description, std::string_view pats, std::string_view selects) {
    // The "kestrune-" before the id is how the scanner recognises these blocks and what the
    // removal searches for, so all three must agree. Submenu, description and patterns go in
    // unescaped; the caller escapes what needs it.
    out += text::format(
        "  <action>\n    <icon>{}</icon>\n    <name>{}</name>\n    <submenu>{}</submenu>\n"
        "    <unique-id>kestrune-{}</unique-id>\n    <command>{}</command>\n    <description>{}</description>\n"
        "    <patterns>{}</patterns>\n    <{}/>\n  </action>\n",
        icon, xml_escape(a.label), submenu, a.id, xml_escape(thunar_command(program, a.args)), description, pats,
        selects);
  };
  for (const auto& a : MENU_ACTIONS)
    if (a.id != FOLDER_ACTION.id)
      block(a, "archive-extract", "Kestrune", xml_escape(std::string(a.label) + " with Kestrune"), patterns,
            "other-files");
  block(FOLDER_ACTION, "package-x-generic", "", "Pack the folder into an archive with Kestrune", "*", "directories");
  return out;
}

std::string marker_text(std::string_view base) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  const uint64_t h = fnv1a(base);
  std::string out(16, '0');
  // Filled from the right, lowest four bits last, so leading zeros stay: a hash of 0x1f gives
  // fourteen zeros and "1f".
  for (int i = 0; i < 16; ++i) out[15 - i] = DIGITS[(h >> (4 * i)) & 0xF];
  return out + "\n";
}

fs::path thunar_file_path(const fs::path& config_home) { return config_home / "Thunar/uca.xml"; }
fs::path thunar_marker_path(const fs::path& config_home) { return config_home / "kestrune/thunar-uca-created"; }

Error not_editable_error(const fs::path& path) {
  return Error(text::format(
      "{} is not a Thunar actions file Kestrune can edit; it was left as it is. Fix it or move it away, then try again",
      path));
}

Result<std::optional<std::string>> read_thunar_file(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    if (io_kind(bytes.error()) == IoKind::NotFound) return std::optional<std::string>();
    return fail(Error(bytes.error()).context("reading {}", path));
  }
  if (!text::is_valid_utf8(*bytes)) return fail(not_editable_error(path));
  return std::optional<std::string>(std::move(*bytes));
}

// The marker still matches when the system's file has changed since the user's was made from it.
// Otherwise the first folder that yields a file decides alone, in the order an update looks for
// its base; a file that cannot be read is passed over.
bool thunar_file_unchanged(std::string_view stripped, const std::vector<fs::path>& config_dirs,
                           std::string_view marker) {
  if (marker_text(stripped) == marker) return true;
  for (const fs::path& dir : config_dirs) {
    auto system = read_thunar_file(thunar_file_path(dir));
    if (system && *system) return **system == stripped;
  }
  return false;
}

// The base is the user's file, else the first one found in the configuration folders, else the
// skeleton. A read error on the way ends the update before anything is written.
Result<void> update_thunar_actions(const MenuFolders& folders, std::string_view program) {
  const fs::path user = thunar_file_path(folders.config_home);
  std::optional<std::string> base = TRY(read_thunar_file(user));
  const bool existed = base.has_value();
  for (size_t i = 0; !base && i < folders.config_dirs.size(); ++i)
    base = TRY(read_thunar_file(thunar_file_path(folders.config_dirs[i])));
  if (!base) base = std::string(THUNAR_SKELETON);
  const auto first = scan_thunar_actions(*base);
  if (!first) return fail(not_editable_error(user));
  bool had_own = false;
  for (const auto& span : first->actions) had_own = had_own || span.own;
  std::string stripped = strip_thunar_actions(*base, first->actions);
  // Stripping shifts the offsets, so the insert position has to come from a scan of the stripped
  // text.
  const auto second = scan_thunar_actions(stripped);
  if (!second) return fail(not_editable_error(user));
  const std::string blocks = thunar_blocks(program);
  std::string result;
  // A self-closing root has no inside to insert into. Its tag loses the ">", the slashes and the
  // white space before them, keeps its attributes, and is reopened around the blocks.
  if (second->root_self_closing) {
    std::string_view tag =
        std::string_view(stripped).substr(second->root_start, second->root_open_end - second->root_start);
    tag.remove_suffix(1);
    while (tag.ends_with('/')) tag.remove_suffix(1);
    tag = trim_end(tag);
    result = stripped.substr(0, second->root_start) + std::string(tag) + ">\n" + blocks + "</actions>" +
             stripped.substr(second->root_open_end);
  } else {
    result = stripped;
    result.insert(second->root_end, blocks);
  }
  TRY(write_atomically(user, result));
  const fs::path marker = thunar_marker_path(folders.config_home);
  // A file created here gets the hash of its base as it was before stripping. One that existed
  // without own actions is the user's: an old marker must go, or a later removal could take the
  // file for a created one and delete it. One that already held own actions keeps whatever marker
  // it has.
  if (!existed) return write_menu_file(marker, marker_text(*base), false);
  if (!had_own) return remove_if_present(marker);
  return {};
}

Result<void> remove_thunar_actions(const MenuFolders& folders) {
  const fs::path user = thunar_file_path(folders.config_home);
  const fs::path marker = thunar_marker_path(folders.config_home);
  const std::optional<std::string> current = TRY(read_thunar_file(user));
  // This plain search comes before the scan, so a file without a trace of the program is no error
  // even if the scanner would refuse it.
  if (!current || current->find("kestrune-") == std::string::npos) return remove_if_present(marker);
  const auto scan = scan_thunar_actions(*current);
  if (!scan) return fail(not_editable_error(user));
  bool any_own = false;
  for (const auto& span : scan->actions) any_own = any_own || span.own;
  if (!any_own) return remove_if_present(marker);
  const std::string stripped = strip_thunar_actions(*current, scan->actions);
  auto marker_bytes = read_whole_file(marker);
  // Deleting needs both a readable marker and a match of the stripped text. In every other case
  // the file stays, without the program's blocks, and so do the user's own changes.
  if (marker_bytes && text::is_valid_utf8(*marker_bytes) &&
      thunar_file_unchanged(stripped, folders.config_dirs, *marker_bytes)) {
    if (::unlink(user.c_str()) != 0) return fail(Error::last_os_error().context("removing {}", user));
  } else {
    TRY(write_atomically(user, stripped));
  }
  // The marker goes last: if the unlink or the write fails, it is still there for the next
  // attempt.
  return remove_if_present(marker);
}

// A failed read or scan also gives nothing, so callers cannot tell it from a file without own
// actions. The text returned is the whole file, not just the blocks.
std::optional<std::string> read_own_thunar_actions(const fs::path& config_home) {
  auto read = read_thunar_file(thunar_file_path(config_home));
  if (!read || !*read) return std::nullopt;
  const auto scan = scan_thunar_actions(**read);
  if (!scan) return std::nullopt;
  for (const auto& span : scan->actions)
    if (span.own) return std::move(**read);
  return std::nullopt;
}

}  // namespace kestrune::gui::inline process::shell
