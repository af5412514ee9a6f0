// Entry selection with wildcards for `extract --only` and `--exclude`.
//
// Exact paths go to the session layer unchanged. As soon as a pattern holds
// a wildcard or an --exclude is given, the open of the extraction hands the
// archive's index to the matcher here, every entry is matched, and the result
// is reduced so that a folder whose entries are all chosen is named once as
// the folder.
//
// Wildcards work within one path segment: `*` any run of characters, `?` one
// character; a whole segment `**` spans any number of segments. A pattern
// matches an entry when it matches a leading part of the entry's path, so a
// folder pattern takes everything inside it. No escapes; case matters.
//
// The namespace is cli::select: a top-level `select` would clash with the
// POSIX function of that name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.hpp"
#include "cli/parsed.hpp"
#include "core/base/errors.hpp"
#include "core/session/session.hpp"

namespace kestrune::cli::select {

namespace fs = std::filesystem;

struct Pattern {
  std::string text;                   // as given, for messages
  std::vector<std::string> segments;  // the archive's path form split at "/"
};

// The pattern in the archive's path form, or the refusal of a path that
// cannot be inside an archive.
Result<Pattern> compile(const fs::path& given);

// A path split at "/", empty components dropped.
std::vector<std::string> path_segments(std::string_view path);

// One segment against one name: `*` and `?` over code points.
bool name_matches(std::string_view pattern, std::string_view name);
// The whole pattern against the whole path.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path);
// The pattern against some leading part of the path (never an empty path).
bool matches_entry(const std::vector<std::string>& pattern, const std::vector<std::string>& path);

// Whether the options need the archive opened here at all.
bool needs_matching(const std::vector<fs::path>& only, const std::vector<fs::path>& exclude);

// What matching a fresh archive's entries gave.
struct Chosen {
  std::vector<std::string> paths;               // reduced, in component order
  std::vector<std::string> unmatched_excludes;  // pattern texts, in the order given
};
// `only` empty means every entry is a candidate.
Result<Chosen> choose(std::string_view display_name, const std::vector<std::string>& entry_paths,
                      const std::vector<Pattern>& only, const std::vector<Pattern>& exclude);

// The patterns against an interrupted extraction's recorded selection.
Result<void> check_resumed(const std::optional<std::vector<fs::path>>& recorded,
                           const std::vector<std::string>& entry_paths, const std::vector<Pattern>& only,
                           const std::vector<Pattern>& exclude);

// The patterns matched against the archive's own listing inside the one
// open of the extraction, once its password is proven.
class PatternMatcher final : public session::EntryMatcher {
 public:
  PatternMatcher(std::vector<Pattern> only, std::vector<Pattern> exclude, Writer& w);
  Result<std::vector<std::string>> choose(const engine::Session& archive) override;
  Result<void> agree(const journal::Journal& journal, const engine::Session& archive) override;

 private:
  std::vector<Pattern> only_;
  std::vector<Pattern> exclude_;
  Writer& w_;
};

// The selection for one archive: exact paths to hand to the session layer,
// the patterns' matcher, or neither (every entry, or what a resumed run
// recorded). Notes on excludes that match nothing go to `w` (not under
// --quiet).
struct Selection {
  std::optional<std::vector<std::string>> paths;
  std::optional<PatternMatcher> matcher;
};
Result<Selection> select_entries(const std::vector<fs::path>& only, const std::vector<fs::path>& exclude, Writer& w);

}  // namespace kestrune::cli::select
