// Salvage of a ZIP whose end is missing (a download that stopped early): its
// local headers are read forward from the front, and every entry whose data
// is all there and matches its CRC-32 is written into a destination folder.
//
// The archive is only read. Nothing in the destination is replaced: files
// are written under a working name made exclusively beneath folders opened
// without following links, and renamed into place without replacing. What
// could not be salvaged is listed (`LostEntry`) and written to a report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/unit.hpp"
#include "core/archive/zip/salvage_walk.hpp"
#include "core/archive/zip/zip.hpp"
#include "core/base/errors.hpp"
#include "core/engine/commit.hpp"

namespace kestrune::inline session::salvage {

namespace fs = std::filesystem;

// The ZIP walk's own records and reads (zip/salvage_walk).
using zip::walk::BLOCK;
using zip::walk::Descriptor;
using zip::walk::descriptor_length;
using zip::walk::DESCRIPTOR_SEARCH_LIMIT;
using zip::walk::DESCRIPTOR_WINDOW;
using zip::walk::EntryHeader;
using zip::walk::find_index;
using zip::walk::find_next_header;
using zip::walk::find_start;
using zip::walk::HEADER_WINDOW;
using zip::walk::Next;
using zip::walk::read_at;
using zip::walk::read_header;
using zip::walk::Source;

// A path component of this many bytes or more is refused.
inline constexpr size_t MAX_COMPONENT = 256;

enum class LossKind : uint8_t {
  EndsInside,
  CrcMismatch,
  DoesNotDecode,
  Encrypted,  // and no password was given
  WrongPassword,
  EncryptionUnsupported,
  MacMismatch,
  NoEnd,  // no size, no descriptor found, and a stream that does not mark its end
  UnsupportedMethod,
  NameRefused,
  PathTaken,
  LeftoverPart,
  LinkRefused,
  BytesSkipped,
  SharedEntry,  // a second index record for a local entry salvaged under another name
  RecordCut,    // salvaged, but its index record is past the archive's end
};

enum class NameRefusal : uint8_t { Outside, ComponentTooLong, PathTooLong, LinkOnTheWay };

inline constexpr std::string_view NO_NAME_YET = "(entry without a name yet)";
inline constexpr std::string_view DAMAGED_BYTES = "(damaged bytes)";

// One entry, or one stretch of bytes, that was not salvaged.
struct LostEntry {
  std::string name;
  LossKind reason = LossKind::EndsInside;
  uint16_t method = 0;                         // UnsupportedMethod
  NameRefusal refusal = NameRefusal::Outside;  // NameRefused
  std::string detail;                          // LeftoverPart: the path; LinkRefused: the refusal;
                                               // SharedEntry: the name it was salvaged under
  uint64_t skipped = 0;                        // BytesSkipped
  uint64_t offset = 0;                         // the header, or the first skipped byte
  bool operator==(const LostEntry&) const = default;
};

// A file this run wrote, as the index pass needs it.
struct SalvagedFile {
  std::string name;
  fs::path path;
  uint64_t header_offset = 0;
  uint32_t crc = 0;
  uint64_t size = 0;
  platform::FileState state;  // as renamed into place: a later entry of its name replaces only this
};

struct SalvageOutcome {
  fs::path destination;
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t folders = 0;        // folder entries this run made
  uint64_t links = 0;          // symbolic links made from the index
  uint64_t already_there = 0;  // files an earlier salvage wrote, same size and CRC-32
  std::vector<LostEntry> lost;
  // Files salvaged whose record the archive's end cut off the index, so what
  // only that record holds (a symbolic link's kind, the permissions) was not
  // applied: a link is left a file holding its target, modes are the default.
  std::vector<LostEntry> without_record;
  uint64_t data_end = 0;  // where the walk stopped for lack of data: the archive's length
  bool reached_index = false;
  bool from_index = false;  // the entries were read as the intact index lists them
  std::optional<fs::path> report;
  std::vector<SalvagedFile> salvaged;
  // Files an earlier salvage wrote, found here: the index pass finishes
  // them as it does the files this run wrote.
  std::vector<SalvagedFile> found;
};

// What one salvage keeps between entries.
struct WalkState {
  fs::path destination;
  uint64_t reserve = 0;
  std::optional<std::string> password;  // for encrypted entries
  engine::FolderCache folders;
  // The loss of an entry whose path held another file, by that path: a later
  // entry of the name that is that file (an archive appended to, salvaged
  // again) withdraws it, the earlier copy being no longer the archive's file.
  std::map<fs::path, size_t> taken;
  std::vector<size_t> withdrawn;  // indices into the outcome's losses
};

// Refuses, writes, compares or makes one entry, and tells the walk where the
// next header is; losses go into `outcome`.
Result<Next> write_entry(const Source& source, const EntryHeader& header, WalkState& state, SalvageOutcome& outcome);

// Whether a regular file of `size` bytes with that CRC-32 is at `path`.
Result<bool> same_as_earlier(const fs::path& path, uint64_t size, uint32_t crc);
// Removes the working file, then the folders above it up to `highest`
// (deepest first), stopping at the first that cannot be removed.
void discard_part_file(const fs::path& working, const std::optional<fs::path>& highest);
void record_loss(SalvageOutcome& outcome, LostEntry loss);

// The walk from `start` into `destination`, which exists, and the pass over
// the index when the walk reached one. No report is written.
Result<SalvageOutcome> walk(const Source& source, uint64_t start, const fs::path& destination, uint64_t reserve,
                            const std::optional<std::string>& password = std::nullopt);

// The salvage read as the archive's index lists it, when the index is
// intact: it leads to readable local headers, and no entry's data overlaps
// another's or the index. Of entries of one name, only the last written is
// read (an archive appended to keeps the earlier copy). None when the index
// is not intact; the walk then reads the archive from the front.
Result<std::optional<SalvageOutcome>> read_by_index(const Source& source, const fs::path& destination, uint64_t reserve,
                                                    const std::optional<std::string>& password = std::nullopt);
inline constexpr std::string_view INDEX_USED =
    "The archive's index (central directory) is intact, so the entries were read as it lists them.";

// "{name} (at byte {offset}): {reason}".
std::string loss_reason(const LostEntry& loss);
// The heading of the files salvaged without their index record.
std::string without_record_heading(size_t count);
// Whether the salvage left out or lost something: its status is then 6 and it
// writes a report.
bool incomplete(const SalvageOutcome& outcome);
// The report's text for an archive of that display name.
std::string write_report(std::string_view archive_name, const SalvageOutcome& outcome);

// The whole salvage of the archive at `archive` into `destination` (or the
// default folder next to it), keeping `reserve` bytes free; encrypted
// entries are decrypted with `password` when one is given.
Result<SalvageOutcome> salvage_zip(const fs::path& archive, const std::optional<fs::path>& destination,
                                   uint64_t reserve, const std::optional<std::string>& password = std::nullopt);

}  // namespace kestrune::inline session::salvage
