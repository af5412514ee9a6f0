// Salvage of a ZIP whose end is missing (a download that stopped early): its
// local headers are read forward from the front, and every entry whose data
// is all there and matches its CRC-32 is written into a destination folder.
//
// The archive is only read. Nothing in the destination is replaced: files
// are written under a working name made exclusively beneath folders opened
// without following links, and renamed into place without replacing. What
// could not be salvaged is listed (`LostEntry`) and written to a report.
//
// Driven by `cli/salvage.*`. A ZIP whose index is intact (`zip::read_archive`
// strict, `zip::read_central_directory`: local headers where it says, no
// overlaps) is read as the index lists it (`salvage::read_by_index`,
// `SalvageOutcome::from_index`, which the command line names): sizes and CRC-32
// from the index, entries in the order of their headers, and of entries of one
// name only the last written. A ZIP without a readable index is read from the
// front. The walk's reading of the ZIP (the search for headers and the index,
// local headers, data descriptors, each entry's data through its cipher and
// decoder into a sink, the intact index and the central records the index pass
// reads) is `zip::walk` (`core/archive/zip/salvage_walk.*`): `walk::forward`
// goes from header to header, `walk::classify` decides from a header whether a
// descriptor follows, where the data ends and whether its method and cipher can
// be read, `walk::read_data` reads it and `walk::judge` checks it and says
// where the walk goes on. Salvage keeps the door: `write_entry` classifies,
// plans the output path, writes and settles, and salvage keeps what it writes,
// refuses and reports. The walk reads every local header through the ZIP
// reader's own parser (`zip::parse_local_header`: ZIP64 sizes, Unicode path
// field, extended timestamp; DOS times through
// `archive::from_checked_dos_time`, which refuses dates off the calendar) and
// decodes every method the ZIP reader decodes through the reader's own decoder
// table (`zip::method_reader`, also behind `zip::open_entry`;
// `zip::why_undecodable` refuses the same entries), checking the CRC-32 of the
// header or of the data descriptor. Encrypted entries are decrypted with the
// password given (ZipCrypto, its check byte through `zip::crypto_check_fits`;
// WinZip AES, its authentication code checked over exactly the data, in a
// second pass when its end was found by decoding); without one they are lost.
// An entry whose header leaves its sizes to a descriptor ends where its stream
// ends (`codecs::Reader::finished` and `unused_input` tell where); a stream
// that does not mark its end (encrypted stored data, LZMA without its end
// marker) ends at the first descriptor signature whose compressed size is its
// distance from the data start, else it is lost and the walk searches on. Names
// pass `archive::entry_relative_path` and the reader's refusal of absolute
// names (`zip::absolute_name`); the output path and the folders on the way are
// looked at without following links (a link there loses the entry), and a file
// is written as the engine writes one, `engine::create_working_file` beneath
// folders opened without following links, then `platform::rename_noreplace_at`,
// never over anything; a later entry of a name replaces only the file this run
// put there (its `FileState` unchanged), and withdraws the taken-path loss of
// an earlier copy once it is found already there. The free space is watched as
// each file is written (asked again at least every MiB and whenever the bytes
// since the last answer could reach the reserve), so data longer than its
// header says stops with the keep-free sentence naming the entry. A stored
// entry of unknown size ends at the first descriptor whose CRC-32 and sizes
// agree with the bytes before it (when the 4-byte and 8-byte forms both agree,
// the one followed by a known signature), searched one window (1 MiB and 24
// bytes) at a time with a running CRC, at most 4 GiB of data; the searches for
// a header or the index read windows of 1 MiB and 30 bytes. The archive is
// opened `Access::Look` and only read. Losses are `salvage::LostEntry` records
// in the order met; the report goes through `engine::replace_own_report`,
// which finds an identical earlier report and writes no second one. When the
// walk reaches the index, its records turn salvaged files into the symbolic
// links they were (`engine::make_symlink_at`, after an identity-checked
// removal) and set Unix permissions; the files a stopped earlier run left in
// place (`SalvageOutcome::found`, same size and CRC-32) take part in that pass
// too, a link already made with the entry's content counts as there, and a
// working file that holds the start of the entry's data is removed
// (identity-checked) and the entry written anew, while one holding anything
// else is named and left. With flag 3 set, a header size with no descriptor
// standing after it (streaming writers that leave the encryption header out) is
// read as an unknown size. An index with two records for one local header is
// not read as it lists them; the walk lists the name no header gives
// (`LossKind::SharedEntry`). An entry whose header says its data runs past the
// archive's end gets no working file, so a second run over the same cut archive
// writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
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
using zip::walk::Fault;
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

// Why an entry is lost: a fault of reading its data, as the walk names it, or
// one of salvage's own.
enum class LossKind : uint8_t {
  NameRefused,
  PathTaken,
  LeftoverPart,
  LinkRefused,
  BytesSkipped,
  SharedEntry,  // a second index record for a local entry salvaged under another name
  RecordCut,    // salvaged, but its index record is past the archive's end
};
using LossReason = std::variant<Fault, LossKind>;

enum class NameRefusal : uint8_t { Outside, ComponentTooLong, PathTooLong, LinkOnTheWay };

inline constexpr std::string_view NO_NAME_YET = "(entry without a name yet)";
inline constexpr std::string_view DAMAGED_BYTES = "(damaged bytes)";

// One entry, or one stretch of bytes, that was not salvaged.
struct LostEntry {
  std::string name;
  LossReason reason = Fault::EndsInside;
  uint16_t method = 0;                         // Fault::UnsupportedMethod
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
