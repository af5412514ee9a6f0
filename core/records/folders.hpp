// The folders an extraction creates, finished last: they are made with
// default permissions, every file is extracted, and only then do they get the
// permissions and times the archive records. The list is kept in the side
// file `<archive>.kestrune-folders`, guarded by the count and CRC-32 the
// journal records, so that a resumed run can finish them after the archive's
// own folder entries are cut off.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline records::folders {

namespace fs = std::filesystem;

// The bits a folder gets back: its permissions and the sticky bit, which
// keeps a shared folder's files to their owners; setuid and setgid are not
// set again.
inline constexpr uint32_t FOLDER_MODE_BITS = 01777;

struct Folder {
  std::string path;              // relative to the destination, normal components joined with "/"
  std::optional<uint32_t> mode;  // only FOLDER_MODE_BITS are applied
  std::optional<archive::Time> mtime;
  bool operator==(const Folder&) const = default;
};

// The entry's Folder when it is a folder below the destination with a mode or a time.
std::optional<Folder> from_entry(const archive::EntryView& entry);
std::optional<Folder> from_entry(const archive::UnitEntry& entry);

// The folders this extraction will create, with what to give them: units in
// order of their archive offset, entries in order; a folder that is already
// in the destination is left out; a later entry of one path replaces the
// earlier record in its place.
std::vector<Folder> new_folder_records(const archive::UnitTable& units, const fs::path& destination);

// The side file's bytes: one compact JSON array, each folder's path a name
// (`json::write_name`).
Result<std::string> encode(const std::vector<Folder>& list);

// Reads the side file back, checked against the journal's count and CRC-32.
Result<std::vector<Folder>> read_file(const fs::path& path, uint64_t count, uint32_t crc);

// "{} does not match its journal".
Error mismatch_error(const fs::path& path);

// destination + path when it and every ancestor are there and none is a
// link; none when one of them is gone; "{} is a link" for a link.
Result<std::optional<fs::path>> resolve_under(const fs::path& destination, const std::string& path);

// Gives the folders their recorded permissions and times, deepest first, and
// answers the paths whose metadata the system refused (sorted); any other
// failure stops the work.
Result<std::vector<std::string>> apply_metadata(const std::vector<Folder>& list, const fs::path& destination);

// The warning for refused folders; none for an empty list.
std::optional<std::string> describe_failed(const std::vector<std::string>& refused, const fs::path& destination);

// Every folder the units' entries need (ancestors, and folder entries
// themselves), each once, deepest first.
std::vector<std::string> needed_folders(const archive::UnitTable& units);

// The top folder of each folder tree the extraction will create, shallowest
// first; a single empty path when the destination itself is new.
std::vector<std::string> new_roots(const archive::UnitTable& units, const fs::path& destination);

}  // namespace kestrune::inline records::folders
