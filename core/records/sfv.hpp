// The SFV check of a volume set: a text file beside the first volume that
// lists each volume with its CRC-32. Before anything is cut off a set, every
// volume the file lists must be present and match, and every volume must be
// listed. Where no SFV file applies to the set, nothing happens. Reads only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline records::sfv {

namespace fs = std::filesystem;

// One usable line: the last path component it names, as written, and its CRC.
struct SfvEntry {
  std::string name;
  uint32_t crc = 0;
  bool operator==(const SfvEntry&) const = default;
};

// The usable lines of an SFV text, in file order; malformed lines are skipped.
std::vector<SfvEntry> parse_lines(std::string_view text);

// Equal lengths, and equal bytes with A-Z taken as a-z.
bool ascii_equal_folded(std::string_view a, std::string_view b);

// Whether the entry name belongs to the set whose first volume is named
// `first` (both file names, as written).
bool names_volume_of_set(std::string_view first, std::string_view entry);

// The candidate SFV files beside the first volume, in the order they are tried.
std::vector<fs::path> candidate_files(const fs::path& first_volume);

// Placed after the "has no checksum" and the mismatch sentences.
inline constexpr std::string_view ADVICE =
    "Download that volume again, or, if the .sfv file belongs to another copy of the archive, move it out of the "
    "folder and run again";

struct NothingApplied {
  bool operator==(const NothingApplied&) const = default;
};
struct Verified {
  fs::path sfv_file;
  bool operator==(const Verified&) const = default;
};
using Outcome = std::variant<NothingApplied, Verified>;

// Compares every volume of the storage with the SFV file that applies to it.
// `cancel` is asked before every block read. Sets the storage's bytes-read
// counter to 0 and its total to the volumes' sum before reading, and adds
// every block read. A success marks the storage verified, and later calls
// return NothingApplied at once; so does a storage handed over open.
Result<Outcome> verify_volumes(storage::ArchiveStorage& s, const std::function<bool()>& cancel);

}  // namespace kestrune::inline records::sfv

namespace kestrune::inline records::sfv {

// The text of a checksum file: UTF-16 after a byte-order mark (big- or
// little-endian), otherwise UTF-8 with each invalid sequence replaced by
// U+FFFD; a UTF-8 byte-order mark stays in the text.
std::string decode_text(std::string_view bytes);

}  // namespace kestrune::inline records::sfv
