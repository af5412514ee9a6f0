// Thunar's custom actions: the program's blocks in the user's shared
// Thunar/uca.xml, put in and taken out with a small scanner of the XML subset
// that file uses. Anything outside that subset is refused and left as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.hpp"
#include "gui/process/menus.hpp"

namespace kestrune::gui::inline process::shell {

struct ActionSpan {
  size_t start = 0;  // the "<" of its start tag
  size_t end = 0;    // just past the ">" of its closing (or empty-element) tag
  bool own = false;  // its unique-id begins with "kestrune-"
  bool operator==(const ActionSpan&) const = default;
};

struct ThunarScan {
  std::vector<ActionSpan> actions;  // the root's direct action children, in file order
  size_t root_start = 0;
  size_t root_open_end = 0;
  size_t root_end = 0;  // the "<" of the root's closing tag; root_open_end when self-closing
  bool root_self_closing = false;
};

// What is used when neither the user nor the system has a uca.xml.
inline constexpr std::string_view THUNAR_SKELETON =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n</actions>\n";

std::optional<ThunarScan> scan_thunar_actions(std::string_view text);
std::string strip_thunar_actions(std::string_view text, const std::vector<ActionSpan>& actions);
bool references_valid(std::string_view text);
// From a "<": the tag's length up to and including its ">".
std::optional<size_t> tag_length(std::string_view from_lt);
std::string xml_escape(std::string_view text);
std::vector<std::string> thunar_patterns();
// The six blocks, archive actions first, the folder action last.
std::string thunar_blocks(std::string_view program);
// 64-bit FNV-1a as 16 lower-case hexadecimal digits and a line feed.
std::string marker_text(std::string_view base);

fs::path thunar_file_path(const fs::path& config_home);
fs::path thunar_marker_path(const fs::path& config_home);
Error not_editable_error(const fs::path& path);
// The file's text; nothing when it does not exist.
Result<std::optional<std::string>> read_thunar_file(const fs::path& path);
// Whether what is left of a file the program created may go: it is, byte for
// byte, the text it was made from or the system's own file.
bool thunar_file_unchanged(std::string_view stripped, const std::vector<fs::path>& config_dirs,
                           std::string_view marker);

Result<void> update_thunar_actions(const MenuFolders& folders, std::string_view program);
Result<void> remove_thunar_actions(const MenuFolders& folders);
// The user's uca.xml when it is editable and holds an action of the program.
std::optional<std::string> read_own_thunar_actions(const fs::path& config_home);

}  // namespace kestrune::gui::inline process::shell
