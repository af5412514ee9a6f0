#include "core/archive/entry_path.hpp"

#include "core/base/text.hpp"

namespace kestrune::inline archive {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> entry_relative_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(name.size());
  bool first = true;
  size_t i = 0;
  while (i <= name.size()) {
    // A plain loop: find_first_of calls memchr once per byte here.
    size_t j = i;
    while (j < name.size() && name[j] != '/' && name[j] != '\\') ++j;
    std::string_view piece = name.substr(i, j - i);
    i = j + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return std::nullopt;
    // A drive name would make the path absolute on systems that read it so.
    if (first && piece.size() == 2 && is_ascii_letter(piece[0]) && piece[1] == ':') return std::nullopt;
    if (!first) out += '/';
    out.append(piece);
    first = false;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// Whether the name's ".." pieces, followed as a path's are, stay inside the
// folder it starts in, and a ".." piece is there at all.
bool dot_dots_stay_inside(std::string_view name) {
  uint64_t depth = 0;
  bool seen = false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = i;
    while (j < name.size() && name[j] != '/' && name[j] != '\\') ++j;
    const std::string_view piece = name.substr(i, j - i);
    i = j + 1;
    if (piece == "..") {
      if (depth == 0) return false;
      --depth;
      seen = true;
    } else if (!piece.empty() && piece != ".") {
      if (depth == 0 && piece.size() == 2 && is_ascii_letter(piece[0]) && piece[1] == ':') return false;
      ++depth;
    }
  }
  return seen;
}

}  // namespace

std::string refused_name_text(std::string_view name, std::string_view shown) {
  if (name.empty()) return "an entry has an empty name; extraction refused";
  if (name.find('\0') != std::string_view::npos)
    return text::format("'{}' holds a NUL byte, which no file name can hold; extraction refused", shown);
  if (name.find_first_not_of("/\\.") == std::string_view::npos && name.find("..") == std::string_view::npos)
    return text::format("'{}' names no file, only the destination folder itself; extraction refused", shown);
  // Such a name would land inside, yet no ".." is followed.
  if (dot_dots_stay_inside(name)) return text::format("'{}' has a \"..\" piece in its name; extraction refused", shown);
  return text::format("'{}' would be written outside the destination folder; extraction refused", shown);
}

Result<std::string> check_link_target(std::optional<std::string_view> target) {
  std::string_view t = target.value_or(std::string_view());
  if (t.empty()) return fail("the link has an empty target");
  if (t.find('\0') != std::string_view::npos) return fail("the link target contains a NUL byte");
  if (t.size() > MAX_LINK_TARGET)
    return fail("the link target is {} bytes long, and links on this system take at most {}", t.size(),
                MAX_LINK_TARGET);
  return std::string(t);
}

}  // namespace kestrune::inline archive
