// Display texts of the desktop program: size texts, the space plan as the
// disk meter shows it, typed gigabytes, engine messages as sentences, the
// natural order of entry names and the path checks of the extraction driver.
// Windows never compute with sizes: everything they show comes from here.
//
// `size_text` is `platform::format_size`; `work::plan_size_texts` maps the
// session's `SpacePlan`: `in_place_allowed` is `other_mode_possible` without an
// `in_place_refusal`, `same_drive` is `on_destination_drive`, `one_solid_block`
// is `solid_block_too_large`, `cannot_release_space` is `stream_kept_whole`,
// the big file is `largest_unit`. An `in_place_refusal` (the archive must be
// kept) makes `in_place_text` "-" and shows `standard_text` whichever mode was
// chosen. `natural_less` orders names (folders first, digit runs as numbers,
// other runs by ICU's full lower case per character).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/session.hpp"

namespace kestrune::gui::inline model {

namespace fs = std::filesystem;

// The size text: "999 B", "1.0 KB", ... "18446744.1 TB"; the same in every language.
std::string size_text(uint64_t bytes);

// A space plan as display values; all texts empty and all flags false until a plan is known.
struct SpacePlanDisplay {
  std::string after_text;
  std::string available_text;
  std::string in_place_text;
  std::string reserve_text;
  std::string after_any_text;
  std::string required_text;
  std::string standard_text;
  std::string big_file_text;
  std::string only_text;
  std::string reason_text;
  std::string missing_text;
  float fill = 0.0f;
  int32_t big_file_parts = 0;
  bool fits = false;
  bool keeps_archive = false;
  bool whole_archive = false;
  bool could_keep = false;
  bool cannot_release = false;
  bool other_drive = false;
  bool solid_block = false;
  bool known = false;
  bool refused = false;       // the run as chosen is refused: `reason_text` says which choice lets it through
  bool nothing_left = false;  // every entry is extracted: `reason_text` says so and there is nothing to plan
  bool reserve_only = false;  // short only of the reserve: the need alone fits in the space available
  bool operator==(const SpacePlanDisplay&) const = default;
};

// The pack page's display values, replaced whole on every change: finished
// texts, the two plans, the counts behind two sentences and the pack's state
// (0 reading the folder, 1 ready, 2 packing, 3 pausing, 4 paused with its
// progress saved, 5 stopped with nothing kept, 6 packed, 7 failed, 8 putting
// the files back, 9 put back).
struct PackDisplay {
  std::string progress_text;
  std::string archive_path;
  std::string archive_name;
  std::string changed_files_text;
  std::string plan_error;
  std::string size_line;
  std::string folder_name;
  std::string available_text;
  std::string required_kept_text;
  std::string files_left_text;
  std::string failure_text;
  std::string required_removed_text;
  std::string reserved_text;
  // A pack that removes files: what a pause costs now, what it waits for,
  // what it kept and dropped, or that it came after the last removal.
  std::string pause_text;
  SpacePlanDisplay keep_plan;
  SpacePlanDisplay remove_plan;
  int32_t changed_files_count = 0;
  float progress = 0.0f;
  int32_t files_left_count = 0;
  uint8_t state = 0;
  bool put_back_interrupted = false;
  bool journal_exists = false;
  bool pack_interrupted = false;
  bool folder_removed = false;  // the packed folder itself is gone
  // The paused or interrupted pack removed nothing: no file is in its archive
  // (once put back: the files put back had never left the folder).
  bool nothing_packed = false;
  // `plan_error` says that the archive's name is taken: "Save as" stays, to choose another.
  bool name_taken = false;
  bool operator==(const PackDisplay&) const = default;
};

// A need that the engine's plan did not compute: a byte count, or the reason none can be given.
using Need = std::variant<uint64_t, std::string>;

namespace work {

SpacePlanDisplay plan_size_texts(const session::SpacePlan& plan);
SpacePlanDisplay size_texts(uint64_t available, uint64_t reserve, const Need& need);

// The archives among the files a run wrote, in input order: each path not
// excluded, joined to the folder and resolved to its volume set, not the
// path to skip and not seen before (`seen` gathers what is kept).
std::vector<fs::path> found_archives(const std::vector<fs::path>& paths, const std::vector<fs::path>& excluded,
                                     const std::set<fs::path>& excluded_set, const fs::path& folder,
                                     const std::function<std::optional<fs::path>(const fs::path&)>& resolver,
                                     const std::optional<fs::path>& skip, std::set<fs::path>& seen);
// Whether some path equals none in the list (compared component by component).
bool any_new_path(const std::vector<fs::path>& paths, const std::vector<fs::path>& list);

}  // namespace work

namespace texts {

// A typed number of gigabytes ("1,5" or "1.5") as exact bytes, empty as 0;
// none when it is not plain decimal digits with one optional point or comma
// (no sign but "+", no exponent) or is a million gigabytes or more.
std::optional<uint64_t> comma_to_point(std::string_view typed);
// An engine message as a sentence: trailing white space dropped, the first
// character upper-cased (not where the first word is a file's name, with a
// dot or a slash inside it: "c.zip is empty"), a full stop after a letter,
// digit or ")".
std::string as_sentence(std::string_view message);
// The message with its first letter in upper case (not a file's name, as
// above), nothing else changed.
std::string first_upper(std::string_view message);

}  // namespace texts

// One entry of the entries list as the row builder and the sort read it.
struct Entry {
  std::string name;
  std::vector<size_t> children;
  uint64_t size = 0;
  bool is_dir = false;
  bool is_link = false;
  bool expanded = false;
  bool selected = false;
  size_t parent = 0;  // the root is its own parent
};

// Folders before files, then names with digit runs compared as numbers and
// other runs compared in lower case; leading zeros and then bytes break ties.
bool natural_less(std::string_view a, bool a_is_dir, std::string_view b, bool b_is_dir);
bool entry_natural_order(const std::vector<Entry>& entries, size_t a, size_t b);

// The temporary copy that opening an entry in its default application makes had no room.
struct NoSpace {
  fs::path folder;
  uint64_t needed = 0;
  uint64_t free = 0;
  uint64_t keep_free = 0;
};
std::string no_space_message(const NoSpace& e);

}  // namespace kestrune::gui::inline model
