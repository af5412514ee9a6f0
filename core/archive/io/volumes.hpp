// Volume naming and split sets: how a volume is recognised from its file name,
// how the other volumes of its set are named, how the first volume is found
// from any member, and how the volume files of a set are listed.
//
// Three schemes: RAR-style (NAME.part1.rar ..., NAME.000.rar, NAME.001.rar
// ... or NAME.rar, NAME.r00 ... NAME.z99), split ZIP (NAME.z01, NAME.z02, ..., last NAME.zip) and numbered
// (NAME.EXT.001, NAME.EXT.002, ...). The naming operations are functions of
// the path text plus the existence checks named below; they never fail. A
// path "exists" when its metadata can be read following links (a dangling
// link does not exist); a probe that fails for any reason counts as absent.
//
// Names are read from the final component of a path; a path without one (".",
// "..", a trailing "/") or whose final component is not valid UTF-8 is no
// volume name in any scheme. A stem is a path in the same folder: the given
// path with its file name replaced by the stem text, in the name's own case.
//
// Every rule that turns a file name into its place in a set lives here
// (namespace `storage`). `NAME.000.rar`, `NAME.001.rar` ... are counted from
// 000 as unrar counts them, and are a set only with volume 0 and 1 present.
// Existence checks settle ambiguous names. `first_volume_path_of` maps any
// member to the first volume; `open_archive_path(path, require_last)` is the
// one place a volume list is built, and refuses a later volume or a gap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/archive/io/storage_errors.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::storage {

namespace fs = std::filesystem;

// ---- RAR-style names ----

enum class RarStyle {
  Part,    // NAME.part1.rar, NAME.part2.rar, ...
  Old,     // NAME.rar, NAME.r00 ... NAME.r99, NAME.s00 ... NAME.z99
  Dotted,  // NAME.000.rar, NAME.001.rar, ...: at least three digits, from 0
};

struct RarVolumeName {
  RarStyle style = RarStyle::Old;
  fs::path stem;       // the name before ".partN" (Part), ".NNN" (Dotted) or the last "." (Old)
  uint64_t width = 0;  // Part and Dotted: the number of digits of N as written
  uint64_t index = 0;  // zero-based position of the volume in its set
  bool upper = false;  // suffixes generated for this set are upper case
  bool operator==(const RarVolumeName&) const = default;
};

// The RAR-style name of the path, if any. No file-system access.
std::optional<RarVolumeName> parse_volume_name(const fs::path& path);
// parse_volume_name, except that an Old name with an index above 0 counts only
// when stem + ".rar" exists and, above index 800 (.z00 to .z99), when the
// volume 800 (.y99) exists too: the parts of a split ZIP are no RAR volumes.
// A Dotted name counts above index 0 only when its volume 0 exists (a lone
// NAME.2024.rar is one archive); NAME.000.rar is an Old name when NAME.001.rar
// is absent and NAME.000.r00 exists.
std::optional<RarVolumeName> detect_volume_scheme(const fs::path& path);
// The path of volume i of the set (Old: none above 900; Part: none for the
// largest 64-bit index).
std::optional<fs::path> format_volume_number(const RarVolumeName& name, uint64_t i);
// Whether volume i of the set exists (false when it has no name).
bool volume_exists(const RarVolumeName& name, uint64_t i);

// ---- Numbered names ----

struct NumberedName {
  fs::path stem;        // the name up to its last "." (NAME.EXT)
  uint64_t width = 0;   // the number of digits after the last "."
  uint64_t number = 0;  // their value; 1 for the first volume
  bool operator==(const NumberedName&) const = default;
};

// NAME.EXT.NNN with at least three digits and an inner extension.
std::optional<NumberedName> parse_numbered_name(const fs::path& path);
// stem + "." + n, zero-padded on the left to `width` (more digits in full).
fs::path format_volume_number_width(const fs::path& stem, uint64_t width, uint64_t n);

// ---- Split ZIP names ----

enum class SplitZipKind {
  Last,  // NAME.zip
  Part,  // NAME.zNN
};

struct SplitZipName {
  SplitZipKind kind = SplitZipKind::Last;
  uint64_t index = 0;  // Part only: NN - 1
  fs::path stem;       // the name up to its last "."
  bool upper = false;  // the extension holds no ASCII lowercase letter
  bool operator==(const SplitZipName&) const = default;
};

// NAME.zip (Last) or NAME.zNN (Part; .z100 accepted, .z001 and .z00 not).
std::optional<SplitZipName> parse_split_zip_name(const fs::path& path);
// A Part as parsed; a Last only when stem + ".z01" (set's case) or that path
// followed by ".kestrune" exists. A plain NAME.zip is no split part.
std::optional<SplitZipName> detect_split_zip_last_part(const fs::path& path);
// stem + suffix, the suffix upper-cased when `upper` is set.
fs::path build_volume_name(const SplitZipName& name, std::string_view suffix);
// Defined only for the first part (NAME.z01) of a split ZIP that is no
// RAR-style volume: stem + ".zip", and stem + ".z" + (i + 1) with at least two
// digits, in the set's case.
std::optional<fs::path> split_zip_last_name(const fs::path& path);
std::optional<fs::path> split_zip_part_name(const fs::path& path, uint64_t i);
// Volume i of `count`: from the first part of a split ZIP (count >= 2) the
// last volume is NAME.zip and the others NAME.zNN; otherwise
// numbered_volume_name.
std::optional<fs::path> split_zip_volume_name(const fs::path& path, uint64_t i, uint64_t count);
// True exactly for the first part of a split ZIP (NAME.z01, no RAR volume).
bool is_split_zip_part(const fs::path& path);

// ---- Sets ----

// Volume i of the set the path belongs to: i = 0 is the path itself; then the
// RAR-style name, else the numbered name number i + 1; else none.
std::optional<fs::path> numbered_volume_name(const fs::path& path, uint64_t i);

struct RarFirst {
  RarVolumeName name;  // index 0
  bool operator==(const RarFirst&) const = default;
};
struct NumberedFirst {
  fs::path stem;
  uint64_t width = 0;
  bool operator==(const NumberedFirst&) const = default;
};
struct SplitZipFirst {
  SplitZipName name;  // kind Part, index 0
  bool operator==(const SplitZipFirst&) const = default;
};
struct NotFirst {
  bool operator==(const NotFirst&) const = default;
};
using SplitSetKind = std::variant<NotFirst, RarFirst, NumberedFirst, SplitZipFirst>;

// Whether the path is the first volume of a set, and of which kind.
SplitSetKind split_set_kind(const fs::path& path);

// The path of the first volume of the set the path belongs to, or the path
// itself (a lone NAME.rar, a plain file).
fs::path first_volume_path_of(const fs::path& path);

// The volume paths, in order, of the set that starts at `path`. Fails with
// "{} is not the first volume. Open {} instead" (RAR-style), "{} is not the
// first part of a split ZIP. Open {} instead", "{} is not the first part. Open
// {} instead" (numbered), or a MissingVolume: the absent NAME.zip of a split
// ZIP when `require_last` (every caller but the salvage of a cut-off ZIP
// passes true), or a gap in a numbered set followed by a volume within the
// next four numbers. The errors carry no context phrase.
Result<std::vector<fs::path>> open_archive_path(const fs::path& path, bool require_last);

// The first volume of the set that starts at `first` that is there but
// cannot be opened for reading: "opening {}" with the system's error. For
// readers that open the volumes themselves and keep that error to
// themselves (UnRAR).
std::optional<Error> first_unopenable_volume(const fs::path& first);

// The file to use for the volume whose file name is that of `path`: the
// candidate of that name (taken out of `candidates`), else the first folder
// that holds a file of that name; nothing when there is none. Fails with "{}
// and {} are both named as one volume of this archive. Move one of them away.
// Nothing was modified" when two of them are different files.
Result<std::optional<fs::path>> pick_volume_path(const fs::path& path, std::map<std::string, fs::path>& candidates,
                                                 const std::vector<fs::path>& folders);

}  // namespace kestrune::inline archive::storage
