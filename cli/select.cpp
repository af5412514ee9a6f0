/*
 * Turns the --only and --exclude options into a selection of archive entries. select_entries
 * either passes exact paths through or compiles the patterns into a PatternMatcher, whose choose
 * serves a fresh extraction and whose agree serves a resumed one. Both split the archive's entry
 * paths into segments and match them with the same recursive matcher, so a pattern means the same
 * in either case. A fresh choice is then reduced to the shortest paths that cover exactly the
 * chosen entries.
 */
#include "cli/select.hpp"

#include <set>
#include <unordered_map>

#include "core/session/facts.hpp"
#include "core/session/queries.hpp"

namespace kestrune::cli::select {

namespace {

// Valid UTF-8 (the callers repair it first) as code points.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  // The byte count is an upper limit, since a code point takes at least one byte.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const text::CodePoint c = text::decode_utf8(s, i);
    // A length of zero marks a byte that does not decode. It becomes U+FFFD and counts as one
    // byte, so the loop always moves forward.
    out.push_back(c.length ? c.value : U'\uFFFD');
    i += c.length ? c.length : 1;
  }
  return out;
}

// Matches without recursion by remembering only the latest `*`. Earlier ones need no second try,
// because the latest can take up whatever they would have. For `*ab` against "aab", the star first
// takes nothing, "a" matches and `b` fails on the second "a"; the star then takes one character
// and "ab" matches the rest.
bool points_match(const std::u32string& p, const std::u32string& n) {
  size_t pi = 0, ni = 0;
  std::optional<std::pair<size_t, size_t>> star;  // pattern position after it, name position then
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      star = {pi + 1, ni};
      ++pi;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (star) {
      // Back to just after the star, which now takes one character more than at the last try.
      pi = star->first;
      ni = ++star->second;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // The name is used up here, so whatever is left of the pattern after its trailing stars has
  // nothing to match.
  return pi == p.size();
}

// The pattern from `pi` against the path's segments [si, end).
bool matches_from(const std::vector<std::string>& p, size_t pi, const std::vector<std::string>& s, size_t si,
                  size_t end) {
  if (pi == p.size()) return si == end;
  if (p[pi] == "**") {
    for (size_t drop = si; drop <= end; ++drop)
      if (matches_from(p, pi + 1, s, drop, end)) return true;
    return false;
  }
  if (si == end) return false;
  if (!name_matches(p[pi], s[si])) return false;
  return matches_from(p, pi + 1, s, si + 1, end);
}

std::string joined(const std::vector<std::string>& segments, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += segments[i];
  }
  return out;
}

// False for an empty list, so a caller for whom no patterns means every entry has to test for that
// itself.
bool any_matches(const std::vector<Pattern>& patterns, const std::vector<std::string>& path) {
  for (const Pattern& p : patterns)
    if (matches_entry(p.segments, path)) return true;
  return false;
}

bool has_wildcard(const fs::path& p) { return p.native().find_first_of("*?") != std::string::npos; }

}  // namespace

// The bound includes the path's size, so the last part is taken without a slash after it. "a//b/"
// gives "a" and "b", and "/" gives no segments at all. Each part is repaired to valid UTF-8, which
// name_matches relies on.
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(text::lossy_utf8(path.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

// Segments come from the path form that find_entry returns, while the text keeps the user's own
// spelling so that messages quote what was typed.
Result<Pattern> compile(const fs::path& given) {
  std::string normal = TRY(session::find_entry(given.native()));
  return Pattern{text::lossy_utf8(given.native()), path_segments(normal)};
}

bool name_matches(std::string_view pattern, std::string_view name) {
  return points_match(code_points(pattern), code_points(name));
}

bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  return matches_from(pattern, 0, path, 0, path.size());
}

bool matches_entry(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  for (size_t n = 1; n <= path.size(); ++n)
    if (matches_from(pattern, 0, path, 0, n)) return true;
  return false;
}

// An exclude needs matching even when it is an exact path, because what remains can only be named
// by knowing the other entries.
bool needs_matching(const std::vector<fs::path>& only, const std::vector<fs::path>& exclude) {
  if (!exclude.empty()) return true;
  for (const fs::path& p : only)
    if (has_wildcard(p)) return true;
  return false;
}

Result<Chosen> choose(std::string_view display_name, const std::vector<std::string>& entry_paths,
                      const std::vector<Pattern>& only, const std::vector<Pattern>& exclude) {
  std::vector<std::vector<std::string>> entries;
  entries.reserve(entry_paths.size());
  for (const std::string& e : entry_paths) entries.push_back(path_segments(e));

  // An --only pattern without a match refuses the whole run, while an --exclude without one is
  // merely noted in the result.
  for (const Pattern& p : only) {
    bool hit = false;
    for (const auto& e : entries)
      if (!e.empty() && matches_entry(p.segments, e)) {
        hit = true;
        break;
      }
    if (!hit) {
      // A backslash with no slash, as in `docs\a.txt`, suggests a path typed with the wrong
      // separator. It is still matched as a single segment; only the message changes.
      const bool hint = p.text.find('\\') != std::string::npos && p.text.find('/') == std::string::npos;
      return fail("'{}' matches no entry in {}.{} Run `kestrune list` on it to see its paths. Nothing was modified",
                  p.text, display_name, hint ? " Paths use / between folders, as `kestrune list` shows them." : "");
    }
  }
  Chosen out;
  for (const Pattern& p : exclude) {
    bool hit = false;
    for (const auto& e : entries)
      if (!e.empty() && matches_entry(p.segments, e)) {
        hit = true;
        break;
      }
    if (!hit) out.unmatched_excludes.push_back(p.text);
  }

  std::vector<bool> selected(entries.size());
  // For each leading path, how many entries lie at or below it and how many of those are chosen.
  // Equal numbers mean that the path can stand for all of them.
  struct Counts {
    uint64_t all = 0;
    uint64_t chosen = 0;
  };
  std::unordered_map<std::string, Counts> counts;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // A path without segments names nothing, and its flag stays false from the vector's initial
    // value.
    if (e.empty()) continue;
    selected[i] = (only.empty() || any_matches(only, e)) && !any_matches(exclude, e);
    for (size_t n = 1; n <= e.size(); ++n) {
      Counts& c = counts[joined(e, n)];
      ++c.all;
      if (selected[i]) ++c.chosen;
    }
  }
  std::set<std::string, session::ComponentLess> result;
  // This needs the finished counts, hence a second pass. With "a/x", "a/y" and "b" and `a/y`
  // excluded, "a" counts 2 with 1 chosen, so "a/x" is named instead; "b" counts 1 and 1 and is
  // named whole. A folder's own entry adds nothing when something inside it is excluded, since
  // naming the folder would take that in again.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!selected[i]) continue;
    const auto& e = entries[i];
    for (size_t n = 1; n <= e.size(); ++n) {
      std::string key = joined(e, n);
      const Counts& c = counts[key];
      if (c.all == c.chosen) {
        result.insert(std::move(key));
        break;
      }
    }
  }
  if (result.empty())
    return fail("every entry of {} is excluded, so there is nothing to extract. Nothing was modified", display_name);
  // The set has already merged equal paths and put them in component order.
  out.paths.assign(result.begin(), result.end());
  return out;
}

// Only agrees or refuses; the recorded selection is never narrowed or widened here. No recorded
// list means that every entry was selected, which no pattern may then change.
Result<void> check_resumed(const std::optional<std::vector<fs::path>>& recorded,
                           const std::vector<std::string>& entry_paths, const std::vector<Pattern>& only,
                           const std::vector<Pattern>& exclude) {
  if (!recorded)
    return fail(
        "this archive is partially extracted with every entry selected. Resume it without choosing entries, or run "
        "restore first. Nothing was modified");
  std::vector<std::vector<std::string>> entries, chosen;
  for (const std::string& e : entry_paths) entries.push_back(path_segments(e));
  for (const fs::path& p : *recorded) chosen.push_back(path_segments(p.native()));
  auto hits = [](const Pattern& p, const std::vector<std::vector<std::string>>& list) {
    for (const auto& e : list)
      if (!e.empty() && matches_entry(p.segments, e)) return true;
    return false;
  };
  for (const Pattern& p : only)
    if (!hits(p, entries) && !hits(p, chosen))
      return fail(
          "this archive is partially extracted with other entries selected, and '{}' matches none of them. Resume it "
          "without choosing entries to finish those, or run restore first. Nothing was modified",
          p.text);
  // An exclude that matches no entry asks for no change and passes.
  for (const Pattern& p : exclude)
    if (hits(p, entries))
      return fail(
          "this archive is partially extracted with entries selected that '{}' excludes. Resume it without choosing "
          "entries to finish those, or run restore first. Nothing was modified",
          p.text);
  return {};
}

// The writer is held by reference and must outlive the matcher.
PatternMatcher::PatternMatcher(std::vector<Pattern> only, std::vector<Pattern> exclude, Writer& w)
    : only_(std::move(only)), exclude_(std::move(exclude)), w_(w) {}

namespace {

std::vector<std::string> entry_paths_of(const engine::Session& a) {
  std::vector<std::string> paths;
  for (const archive::EntryView e : a.units.entries()) paths.emplace_back(e.path);
  return paths;
}

}  // namespace

Result<std::vector<std::string>> PatternMatcher::choose(const engine::Session& archive) {
  // A fresh start takes the entries the patterns pick.
  const std::string name = session::display_name(archive);
  // Qualified, because the member of the same name hides the free function.
  Chosen chosen = TRY(select::choose(name, entry_paths_of(archive), only_, exclude_));
  if (!QUIET)
    for (const std::string& text : chosen.unmatched_excludes)
      w_ << text::format("'{}' excludes nothing in {}.\n", text, name);
  // The move is spelled out because a member of a local object is not moved from implicitly on
  // return.
  return std::move(chosen.paths);
}

Result<void> PatternMatcher::agree(const journal::Journal& journal, const engine::Session& archive) {
  return check_resumed(journal.only, entry_paths_of(archive), only_, exclude_);
}

Result<Selection> select_entries(const std::vector<fs::path>& only, const std::vector<fs::path>& exclude, Writer& w) {
  Selection out;
  // Exact paths are the session layer's to resolve.
  if (!needs_matching(only, exclude)) {
    if (only.empty()) return out;
    std::vector<std::string> paths;
    for (const fs::path& p : only) paths.push_back(p.native());
    out.paths = std::move(paths);
    return out;
  }
  // Every refusal of a pattern comes before the archive is opened.
  std::vector<Pattern> only_patterns, exclude_patterns;
  for (const fs::path& p : only) only_patterns.push_back(TRY(compile(p)));
  for (const fs::path& p : exclude) exclude_patterns.push_back(TRY(compile(p)));
  out.matcher.emplace(std::move(only_patterns), std::move(exclude_patterns), w);
  return out;
}

}  // namespace kestrune::cli::select
