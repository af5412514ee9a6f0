// RAR block headers, walked by our own code before UnRAR lists a set: every
// volume's signature, each header's size and CRC, encrypted headers with the
// password, the quick open record against the headers it copies, and where
// each file header and its data lie in the set.
//
// The records here (RarHeaders, RarEntry, RawBlock, HeaderBlock) are what both
// the RAR 5 walk (rar5.cpp) and the RAR 4 walk return; `parse_headers`
// dispatches on the signature. The module also holds the small services the
// RAR reader and restore call: the volume identity check, the volume-name
// map for UnRAR's requests, the foreign-volume message and UnRAR's error texts.
//
// Our own walk of every volume's block headers before UnRAR lists a set.
// `rar::parse_headers` is called per volume in order with one
// `rar::RarHeaders`; it checks the signature, each header's size (at most 2
// MiB) and CRC, the volume's own number and that its header encryption is the
// first volume's (`rar::Mismatch`, in the error payloads), proves the password
// by the check value or the first decrypted header (keys cached per salt and
// KDF count for the set), compares a quick open record's copies with the
// headers they copy when the whole volume is present, and records each file
// header as a `rar::RarEntry` with its header and data positions in the set.
// The walk reads each volume in spans of 16 KiB ahead (`rar::ReadAhead`), so
// the headers of small files come from one read; a span that fails to read is
// dropped and the header read alone, and the check after UnRAR's bad data walks
// reading the headers' own bytes only, so that a failed read of other data
// never counts against the batch. `RarHeaders`, `RarEntry` and `RawBlock` are
// shared by the RAR 4 walk. Names chosen: the host flag of an entry is
// `unix_host` (`unix` is a predefined macro in GNU mode);
// `rar::read_stored_checked` takes a `rar::StoredData` view (parts, name, CRC)
// of the reader's file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/archive/rar/crypt.hpp"
#include "core/archive/rar/rar_errors.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::rar {

namespace fs = std::filesystem;

inline constexpr std::array<uint8_t, 8> RAR5_SIGNATURE = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
inline constexpr std::array<uint8_t, 7> RAR4_SIGNATURE = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};

inline constexpr uint64_t MAX_HEADER_SIZE = 0x200000;
// The quick open data is read whole, so it has a bound of its own.
inline constexpr uint64_t MAX_QUICK_OPEN_DATA = 256ull << 20;

// A header that is not a file header, kept for restore and the reader.
struct RawBlock {
  uint64_t position = 0;  // in the set: the header's CRC, or its IV or salt when encrypted
  // RAR 5: the decrypted header from its size field to its end, CRC excluded;
  // RAR 4: the decrypted block header from HEAD_CRC to HEAD_SIZE.
  std::vector<uint8_t> bytes;
  bool operator==(const RawBlock&) const = default;
};

// One file header of either format.
struct RarEntry {
  std::string name;
  // RAR 4: the name's bytes when it has no Unicode form and is no UTF-8, so
  // that they are in the code page of the system that wrote them.
  std::optional<std::string> legacy_name;
  std::vector<uint8_t> header;  // RAR 4 only: the decrypted block header
  uint64_t link_kind = 0;       // RAR 5 redirection type; 0 without one
  std::optional<std::vector<uint8_t>> link_target;
  std::optional<uint32_t> crc;
  bool unix_host = false;  // `unix` is a predefined macro in GNU mode
  uint32_t attributes = 0;
  std::optional<uint32_t> mtime;  // Unix seconds
  uint32_t mtime_nsec = 0;        // from the file time record
  size_t volume = 0;
  uint64_t header_pos = 0;  // in the set
  uint64_t data_pos = 0;    // in the set
  uint64_t packed_size = 0;
  uint64_t unpacked_size = 0;
  uint64_t dictionary = 0;  // bytes; 0 for RAR 4 and folders
  std::optional<PasswordCheck> password_check;
  bool rar5 = false;
  bool directory = false;
  bool split_before = false;
  bool split_after = false;
  bool encrypted = false;
  bool unix_symlink = false;
  bool solid = false;
  bool stored = false;
  bool known_version = false;
  bool cut_short = false;      // its data runs past the end of the set's whole last volume
  uint8_t format_version = 0;  // RAR 5's compression version: 0, or 1 for RAR 7's
  bool operator==(const RarEntry&) const = default;
};

// The state of one walk over the volumes of a set, filled volume by volume.
struct RarHeaders {
  std::vector<RarEntry> entries;
  std::vector<RawBlock> blocks;  // every header but the file headers
  bool solid = false;
  bool more_volumes = false;          // the last walked volume's end header says another follows
  std::optional<size_t> end_missing;  // the volume whose end came without an end of archive header
  bool rar4 = false;
  bool password_proven = false;
  std::optional<bool> encrypted_headers;  // decided by the first volume
  crypt::Rar5KeyCache rar5_keys;
  crypt::Rar4KeyCache rar4_keys;
};

// Bytes of a volume read ahead of the walk: the headers of small files lie
// close together, so one read of the volume serves many of them.
struct ReadAhead {
  static constexpr uint64_t SPAN = 16384;
  uint64_t offset = 0;  // the volume offset of bytes[0]
  std::vector<uint8_t> bytes;
};

// One volume as the walk reads it: a reader over the set, the volume's first
// byte in the set and how much of it the storage still holds; with `ahead`,
// short reads are served from bytes read ahead.
struct Volume {
  storage::StorageReader& reader;
  uint64_t start = 0;
  uint64_t readable = 0;
  ReadAhead* ahead = nullptr;
};

// A RAR 5 header read by `read_header_block`.
struct HeaderBlock {
  std::vector<uint8_t> bytes;  // from the size field to the header's end, decrypted
  size_t fields = 0;           // where the header type begins in `bytes`
  uint64_t next = 0;           // volume offset after the header (after its padding when encrypted)
};

struct BlockStart {
  uint32_t crc = 0;
  uint64_t size = 0;  // header bytes after the size field
  size_t prefix = 0;  // the CRC and the size field
};

struct EncryptionParams {
  uint64_t flags = 0;
  uint8_t kdf_count = 0;
  std::array<uint8_t, 16> salt{};
  size_t length = 0;  // bytes the fields took
};

struct FileEncryption {
  EncryptionParams params;
  std::array<uint8_t, 16> iv{};
};

// Walks one volume (`index`, from `start`, full length `length`, of which
// `readable` bytes are still held) and adds what it finds to `state`.
// Volumes are walked in order 0, 1, 2 ...; the first error ends the walk.
// Without `read_ahead`, only the bytes of the headers themselves are read.
Result<void> parse_headers(storage::StorageReader& reader, size_t index, uint64_t start, uint64_t length,
                           uint64_t readable, const std::optional<std::string>& password, RarHeaders& state,
                           bool read_ahead = true);

// The first volume decides whether the set's headers are encrypted; a later
// one that differs is a Mismatch. Defined in rar4.cpp: inlined into the RAR 5
// walk, it makes GCC 12 warn falsely there.
Result<void> decide_header_encryption(RarHeaders& state, size_t index, bool encrypted);

// The RAR 4 walk of a volume whose signature `parse_headers` has read (rar4.cpp).
Result<void> walk_rar4(const Volume& v, size_t index, uint64_t length, const std::optional<std::string>& password,
                       RarHeaders& state);

// The end of a volume's readable bytes reached without an end of archive
// header: quiet when the end was cut off the set; a whole volume whose last
// file goes on in the next volume (as RAR 2.0 writes a set) says that more
// volumes follow; another whole volume that had its main header is recorded
// in `end_missing`; else Cut.
Result<void> volume_end(const Volume& v, uint64_t length, size_t index, bool main_seen, RarHeaders& state);
// A file header whose data runs past the volume's end: in a whole volume
// after its main header, the file is recorded as cut short and the volume
// ends there as without its end of archive header; else Cut.
Result<void> file_past_end(const Volume& v, uint64_t length, size_t index, bool main_seen, RarEntry e,
                           RarHeaders& state);

// The RAR 5 header at `offset` of the volume, decrypted with `key` when given.
Result<HeaderBlock> read_header_block(const Volume& v, uint64_t offset, const std::array<uint8_t, 32>* key);
// Exactly `length` bytes at `offset`; Cut when they pass the readable end.
Result<std::vector<uint8_t>> read_at(const Volume& v, uint64_t offset, uint64_t length);
// The same read, nothing when it fails for any reason.
std::optional<std::vector<uint8_t>> read_bytes_at(const Volume& v, uint64_t offset, uint64_t length);
Result<BlockStart> parse_block_start(std::span<const uint8_t> bytes);
// The vint at `cursor`, which moves past it; it may not run past `bytes`.
Result<uint64_t> next_vint(std::span<const uint8_t> bytes, size_t& cursor);
Result<EncryptionParams> read_encryption_params(std::span<const uint8_t> record);
// The password check at `index` of the record when `flags` say there is one
// and its own checksum holds; nothing otherwise.
Result<std::optional<PasswordCheck>> read_password_check(std::span<const uint8_t> record, size_t index, uint64_t flags,
                                                         uint8_t kdf_count, const std::array<uint8_t, 16>& salt);
// The first file encryption record of an extra area, with its IV.
Result<std::optional<FileEncryption>> find_file_encryption(std::span<const uint8_t> extra);
// A file or service header's entry from its type-specific fields and its
// extra area; the caller fills in the positions and the packed size.
Result<RarEntry> parse_file_header(size_t volume, uint64_t header_flags, std::span<const uint8_t> fields,
                                   std::span<const uint8_t> extra);
bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b);

// ---- Services of the RAR reader and restore ----

// A file whose data is stored, as the RAR reader keeps it: where each part's
// data lies in the set, its name and CRC-32.
struct StoredData {
  std::span<const std::pair<uint64_t, uint64_t>> parts;  // (position, length), at least one
  std::string_view name;
  std::optional<uint32_t> crc;
};
// The first part's bytes when the file's CRC-32 is theirs; nothing when it
// has none or another (a link whose target is its data is then left alone).
Result<std::optional<std::vector<uint8_t>>> read_stored_checked(storage::StorageReader& reader, const StoredData& file);

// The device and inode of each volume path (none where the query failed),
// after proving that the first volume's path still names the open file.
Result<std::vector<std::optional<storage::DevIno>>> check_volumes_unchanged(const storage::ArchiveStorage& s);

// What UnRAR is given for a volume it asks for by its file name: the path,
// and the path as code points.
struct WideVolume {
  fs::path path;
  std::vector<uint32_t> wide;
};
Result<std::map<std::string, WideVolume>> volume_name_map(const std::vector<fs::path>& paths);

std::string foreign_volume_message(const fs::path& path, const Mismatch& mismatch, bool can_run_again);
// A Damaged error: the foreign-volume message for a Mismatch, else `err`.
Error foreign_volume_error(const std::vector<fs::path>& paths, const Error& err, bool can_run_again);

// UnRAR's error `code` as an error; `password_possible` when a wrong
// password can explain a data error.
Error unrar_error_text(int code, bool password_possible);

struct DescribedError {
  std::string text;
  bool bad_data = false;
};
DescribedError describe_error(const Error& err);

Error quick_open_unreadable_error(const Error& cause);
Error unsupported_encryption_error();
Error decoder_crashed_error(const Error& cause);

}  // namespace kestrune::inline archive::rar
