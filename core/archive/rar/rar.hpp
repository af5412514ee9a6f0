// The RAR reader: our own header walk (rar5.hpp, rar4.hpp) says where every
// file header and its data lie in the set; UnRAR lists the set at opening,
// and must see exactly the files the walk saw; each file becomes a unit (a
// solid archive is one unit). Decoding runs UnRAR on the pass's one decoding
// thread and carries its blocks to the engine over a channel of four
// messages; a small file is decoded whole on the engine's thread first.
//
// `rar::open_reader` walks the volumes the storage still holds with the header
// walk, joins each file's parts across volumes (`rar::join_parts`), refuses
// links it cannot make, RAR 7 files an older UnRAR cannot decode and
// dictionaries above 4 GB, refuses names that would leave the destination, then
// has UnRAR list the set and requires it to report exactly the walk's files,
// names, flags, sizes, CRCs and links. A RAR 5 file is a link by its
// redirection record whatever its host's mode bits (`rar::is_link`): Unix and
// relative Windows symbolic links are made; hard links, file references,
// junctions and Windows links to absolute paths are refused by name at opening;
// a RAR 4 link is one by its Unix mode bits. A RAR 5 file's version record
// makes its name `name;N`, as UnRAR reports it and RAR 3 stored it. A RAR 4
// name with no Unicode form that is no UTF-8 is in the writer's code page: such
// names are decoded as the ZIP reader decodes its legacy names
// (`rar::decode_legacy_names`: `--name-encoding` or the journal's choice, else
// `names::score_encoding`, CP437 by default), the reader answers `name_encoding`
// with it, and UnRAR's name for it, whose unconvertible bytes UnRAR maps to
// U+E080-U+E0FF behind a U+FFFE mark, is read back to those bytes and decoded
// the same way before the names are compared. Numbered pieces of one RAR file
// (`NAME.rar.001`, ... whose second piece does not start with a RAR signature)
// are refused in plain words: UnRAR reads only whole files, by name. On a
// resumed open a header below the readable end that no longer reads is a change
// of the archive ("has grown or changed since extraction started"), not damage:
// every header read at the start, and the extraction cuts only where a header
// begins. Each file is a unit (a solid archive is one unit, which
// `no_release_reason` keeps out of in-place extraction); a stored file whole in
// one volume is handed to the engine's direct road. The pass keeps one UnRAR
// archive open while the engine moves forward and runs UnRAR on one decoding
// thread of its own (a `base::Worker`), started at the pass's first file and
// handed one file at a time (not a thread per file; a file of up to 256 KiB is
// decoded whole on the engine's thread into a channel that holds it, then
// read): UnRAR walks to the file and tests it, its blocks reach the engine over
// the channel, and bad data counts as the file's own only while the file's
// volumes are the ones opened, still read whole by their paths (with seek and
// read, as UnRAR reads, since UnRAR tells a failed read as bad data) and,
// walked again over the readable length recorded at opening
// (`RarReader::length`) as far as the set is still held (an extraction in place
// cuts it behind the files it extracted), hold the same header blocks and the
// same records of the file; it then reaches the engine as damage
// (`DamagedData`), as a ZIP's CRC mismatch does, and a consumer that sets the
// file aside goes on to the next. Where that check failed by a system error, the
// error stays the cause of its message, so the command line tells a failed
// read, never damage. UnRAR keeps to itself why it could not open a volume (its
// error 15): each volume of the set is then opened again
// (`storage::first_unopenable_volume`), and the one that fails is named with
// the system's error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/archive/rar/rar5.hpp"
#include "core/archive/rar/unrar.hpp"
#include "core/archive/reader.hpp"
#include "core/archive/unit.hpp"
#include "core/archive/name_encoding.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::rar {

// One file of the archive with all its parts, from the RarEntry records of
// its volumes.
struct RarFile {
  std::vector<std::pair<uint64_t, uint64_t>> parts;  // (position, length) of each data area, in volume order
  std::string name;
  // A RAR 4 name in a code page: its bytes, and the encoding `name` was
  // decoded with.
  std::optional<std::string> legacy_name;
  std::optional<NameEncoding> name_encoding;
  uint64_t link_kind = 0;
  std::optional<std::vector<uint8_t>> link_target;
  std::optional<uint32_t> crc;
  std::optional<uint32_t> mode;
  std::optional<archive::Time> mtime;
  size_t first_volume = 0;
  size_t last_volume = 0;
  uint64_t header_pos = 0;
  uint64_t unpacked_size = 0;
  uint64_t dictionary = 0;
  std::optional<PasswordCheck> password_check;
  bool rar5 = false;
  bool directory = false;
  bool encrypted = false;
  bool unix_symlink = false;
  bool solid = false;
  bool stored = false;
  bool known_version = false;
  bool cut_short = false;  // its data runs past the end of the set
  uint8_t format_version = 0;
  bool every_part_has_crc = true;
};

// RAR 5's redirection types.
inline constexpr uint64_t LINK_UNIX = 1, LINK_WINDOWS = 2, LINK_JUNCTION = 3, LINK_HARD = 4, LINK_FILE_COPY = 5;

// Whether the file is a link of any kind: by RAR 5's redirection record, or
// by Unix mode bits.
bool is_link(const RarFile& f);
// Whether the file has bytes that only its password decrypts: an encrypted
// file of 0 bytes with no more packed data than its padding, or folder, is
// made without it.
bool needs_password(const RarFile& f);

// What a file's link is: its target, its own data as the target, or no link
// this reader supports.
struct DataTarget {};
struct NoLink {};
using LinkTarget = std::variant<std::vector<uint8_t>, DataTarget, NoLink>;
LinkTarget link_target(const RarFile& f);

Result<archive::UnitEntry> entry_path(const RarFile& f);
// Whether UnRAR's name is the file's. UnRAR hands a name it could not
// convert with the bytes it could not convert mapped to U+E080 to U+E0FF,
// behind a U+FFFE mark: those bytes are read as the file's name was.
bool same_entry_name(const RarFile& f, std::string_view reported);
// The names in a code page decoded: in `requested`, or in the encoding the
// names score best in; none when there are no such names.
std::optional<NameEncoding> decode_legacy_names(std::vector<RarFile>& files, std::optional<NameEncoding> requested);
std::string unify_separators(std::string_view text);
// The per-volume records joined into whole files.
Result<std::vector<RarFile>> join_parts(const std::vector<RarEntry>& entries, bool resuming);
// `unrar_interface` is the UnRAR library's interface version: below 9 it
// cannot decode RAR 7's files.
Result<void> check_supported(const std::vector<RarFile>& files, bool resuming, int unrar_interface);

class RarReader final : public ArchiveReader {
 public:
  Result<std::unique_ptr<stream::DecodePass>> start_pass(uint32_t threads) const override;
  Result<std::optional<DirectData>> direct_data(const archive::Unit& unit) const override;
  bool sequential_only() const override { return true; }
  std::optional<std::string> no_release_reason() const override;
  EntryCheck entry_check(const archive::Unit& unit) const override;
  std::optional<std::string_view> damage_caveat() const override;
  std::optional<NameEncoding> name_encoding() const override { return encoding; }
  archive::PasswordCheck password_check_kind() const override;
  Result<void> verify_password_records() const override;

  std::vector<RarFile> files;
  RarHeaders headers;
  std::vector<std::optional<storage::DevIno>> identities;
  std::optional<std::string> password;
  storage::StoragePtr storage;
  std::shared_ptr<const VolumeMap> volume_map;
  uint64_t length = 0;  // the storage's length when the headers were walked
  bool solid = false;
  bool rar4 = false;
  std::optional<NameEncoding> encoding;  // of the names in a code page, when there are any
};

// Whether the header UnRAR reported is the file's, by the flags, CRC and
// sizes (links are compared apart).
bool header_agrees(const RarFile& f, const UnrarHeader& h);

struct OpenedRar {
  archive::UnitTable units;
  std::shared_ptr<RarReader> reader;
  uint64_t length = 0;
};
// `resuming`: an extraction in place of the set is under way, so its earlier
// volumes or bytes may be gone.
// `encoding`: the one to read names in a code page with, when the user or the
// journal chose it.
Result<OpenedRar> open_reader(storage::StoragePtr storage, bool resuming, std::optional<std::string> password,
                              std::optional<NameEncoding> encoding = std::nullopt);

// Lists the set in UnRAR and requires it to report exactly these files.
Result<void> list_entries(const fs::path& first_volume, const std::vector<RarFile>& files,
                          const std::optional<std::string>& password, std::shared_ptr<const VolumeMap> map);

}  // namespace kestrune::inline archive::rar
