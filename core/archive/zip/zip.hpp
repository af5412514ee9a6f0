// ZIP archives: the index at the end (end records, ZIP64, split sets), the
// central directory read into entries, entry data decoded (stored, deflate,
// Deflate64, bzip2, LZMA, zstd, xz; ZipCrypto and WinZip AES), and the
// ArchiveReader of one-file ZIPs ("zip") and native split sets ("split-zip").
//
// All offsets are absolute archive offsets as the storage numbers them across
// volumes. Nothing here writes to the archive; rebuilt indexes live in memory.
//
// Our own container code. The index layer finds end records in the last 65,577
// bytes, ZIP64 locators and records, prefix data; the directory becomes one
// 88-byte `zip::Entry` a record, its name in the archive's `NameArena`, which
// the unit table shares; `read_central_directory` refuses overlaps and entries
// on other parts, and compares every local header with its central record
// (`zip::LocalCheck`, kept in the entry; a streamed entry through its
// descriptor's CRC-32 and sizes), from the headers' read-ahead windows. `zip::open_entry` decrypts
// (ZipCrypto, WinZip AES on OpenSSL) and decodes through the shared codec
// wrappers (zlib, libbz2, liblzma, libzstd, our Deflate64); a CRC or HMAC
// mismatch is reported at the entry's end, and so is a local header that
// disagrees in method, encryption, CRC or a size (`DamagedData` over
// `RecordsDisagree`, named before a CRC mismatch it may explain; names and
// times may differ), which also keeps the entry off the direct roads. A local
// ZIP64 field is read both as holding the two sizes and as a central one is
// read (the saturated ones alone); either reading may agree. Where a local
// header disagrees on its CRC or sizes, a ZipCrypto check byte that fits
// either record's CRC is that damage, not a wrong password, and decodes by
// the central record; one that fits neither is a wrong password. A
// disagreement also explains data that does not decode by the central record.
// A descriptor whose CRC-32 agrees and whose sizes do not is outvoted by the
// data: decoding to the central size and CRC-32, and ending there, the entry
// is whole.
// An entry in a method or an encryption refused on purpose is the reader's
// `in_place_refusal`, so no extraction starts; an index that PKWARE strong
// encryption encrypts or signs is `Unsupported` at opening.
// `archive::open_split_zip` rewrites a split set's directory in memory into one
// index with absolute offsets, served as the reader's saved tail. A Unicode
// path field (0x7075) whose CRC-32 is the stored name's replaces the name
// first; names neither flagged nor valid UTF-8 are decoded with the chosen or
// scored legacy encoding through ICU converters. An entry whose attributes mark
// a folder is one without a trailing slash too, when it holds no data. An
// encryption or method the reader does not decode (PKWARE strong encryption,
// PPMd and the other old methods, also under AES) is refused as `Unsupported`
// before a password is asked for or tried.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/codec/codecs.hpp"
#include "core/archive/decode.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/kind.hpp"
#include "core/archive/reader.hpp"
#include "core/archive/unit.hpp"
#include "core/archive/zip/crypto.hpp"
#include "core/archive/zip/format.hpp"
#include "core/base/endian.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::zip {

// Room for the largest end record (22 bytes and a 65535-byte comment) and a
// ZIP64 locator in front of it.
inline constexpr uint64_t END_SEARCH = 65577;
inline constexpr uint64_t MAX_INDEX_IN_MEMORY = 1'000'000'000;

// Fills `out` with the bytes at an absolute offset, all of them or an error.
using ReadAt = std::function<Result<void>(uint64_t offset, std::span<uint8_t> out)>;

// Over a new storage reader (with the saved tail, if any); errors carry
// "reading the ZIP archive".
ReadAt storage_read_at(const storage::ArchiveStorage& s, std::shared_ptr<const storage::SavedTail> tail = nullptr);
// Over saved index bytes that begin at `start`: a range outside them is
// "the saved index does not hold it", as a damaged split index.
ReadAt saved_read_at(std::shared_ptr<const std::vector<uint8_t>> bytes, uint64_t start);
Result<std::vector<uint8_t>> read_bytes(const ReadAt& read, uint64_t offset, uint64_t len);

// ---- End records ----

struct EndRecord {
  uint16_t disk = 0, directory_disk = 0, entries_on_disk = 0, total_entries = 0;
  uint32_t directory_size = 0, directory_offset = 0;
  uint16_t comment_length = 0;
};
// The fields of the end record at `pos` (22 bytes must be there).
EndRecord parse_end_record(std::span<const uint8_t> bytes, size_t pos);

struct Zip64EndRecord {
  uint64_t offset = 0;       // absolute position of its signature
  uint64_t record_size = 0;  // the size field: the bytes after it
  uint32_t disk = 0, directory_disk = 0;
  uint64_t entries_on_disk = 0, total_entries = 0, directory_size = 0, directory_offset = 0;
};

// Offsets, inside `bytes`, of every complete end record, from the end backwards.
std::vector<size_t> find_end_records(std::span<const uint8_t> bytes);
// The ZIP64 end record ending exactly at the locator at `locator_pos` of
// `bytes` (which begin at absolute `start`): found inside the bytes, or read
// where the locator points; none otherwise.
std::optional<Zip64EndRecord> find_zip64_end_record(std::span<const uint8_t> bytes, uint64_t start, size_t locator_pos,
                                                    const ReadAt& read);

struct SplitEntry {
  uint64_t header_offset = 0;               // absolute
  size_t record_start = 0, record_end = 0;  // inside central_directory
};
struct SplitIndex {
  std::vector<uint8_t> central_directory;
  std::vector<SplitEntry> entries;
  std::vector<uint8_t> comment;
  uint64_t directory_offset = 0;  // absolute
  bool zip64 = false;
};

// "the index of this split ZIP is damaged: {}. Nothing was modified" (Damaged).
Error split_index_damaged_error(std::string_view text);
// The end records and central directory of a split set whose parts are `parts`.
Result<SplitIndex> read_end_records(const ReadAt& read, uint64_t lowest, const storage::VolumeTable& parts);
// Nothing when `disk` names the last part; else the missing-part or foreign-part error.
Result<void> check_part_number(const storage::VolumeTable& parts, uint64_t disk);
// Every local header of a split set against its index.
Result<void> check_split_entries(const ReadAt& read, const SplitIndex& index);
// The index of what is left of a one-file ZIP, from its saved index: the
// records whose local header lies below `live_length`, then fresh end records.
Result<std::vector<uint8_t>> load_saved_index(std::span<const uint8_t> saved, uint64_t saved_start, size_t end_pos,
                                              uint64_t live_length);

inline constexpr std::string_view MORE_THAN_ONE_INDEX =
    "this ZIP ends in more than one readable index, so the real one cannot be told from one in its comment. Nothing "
    "was modified";

// ---- The index read into entries ----

// An extra field that carries the entry's name in UTF-8.
inline constexpr uint16_t EXTRA_UNICODE_PATH = 0x7075;

// The two versions of the WinZip AES field, by their stored numbers: AE-2
// entries carry no CRC to check.
enum class AesVersion : uint16_t { Ae1 = 1, Ae2 = 2 };

struct AesInfo {
  AesVersion version = AesVersion::Ae1;
  zip::crypto::AesStrength strength = zip::crypto::AesStrength::Aes128;
  uint16_t method = 0;  // the compression method under the encryption
};

// What a local header (or the data descriptor of a streamed entry) says
// against its central record: that it agrees, or the fields that differ, a
// bit each. Names and times may differ: the central record holds for them.
enum class LocalCheck : uint8_t {
  Unread = 0,  // the header was not compared (read without an index, or not yet)
  Agrees = 1,
  Method = 2,
  Encryption = 4,
  Crc = 8,
  CompressedSize = 16,
  UncompressedSize = 32,
  DescriptorCrc = 64,
  DescriptorSize = 128,  // the descriptor's CRC-32 agrees, a size does not
};
constexpr LocalCheck operator|(LocalCheck a, LocalCheck b) {
  return static_cast<LocalCheck>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
// Whether the check names the field, or any of the fields.
constexpr bool names_field(LocalCheck check, LocalCheck fields) {
  return static_cast<uint8_t>(check) & static_cast<uint8_t>(fields);
}
// Whether the header was compared and differs.
constexpr bool disagrees(LocalCheck check) { return check != LocalCheck::Unread && check != LocalCheck::Agrees; }

// One central directory record, as much of it as is read later: a fixed-size
// record, its name a view into the archive's names. An archive of a million
// entries keeps a million of these for the whole extraction.
struct Entry {
  uint64_t compressed_size = 0, uncompressed_size = 0;
  uint64_t header_offset = 0;  // absolute, data before the ZIP counted
  // The first extended timestamp or NTFS time of its extra fields.
  int64_t extra_time_sec = 0;
  uint32_t extra_time_nsec = 0;
  uint32_t crc32 = 0;
  uint32_t external_attributes = 0;
  uint32_t disk = 0;
  uint16_t version_made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0, dos_date = 0;
  bool disk_unreadable = false;  // 0xffff without a readable ZIP64 value
  bool has_extra_time = false;
  LocalCheck local_check = LocalCheck::Unread;

  // The name's bytes as stored, or the UTF-8 name of a Unicode path field
  // that vouches for them, which replaces them.
  std::string_view raw_name() const { return std::string_view(name_, name_len_); }
  void set_raw_name(std::string_view name) {
    name_ = name.data();
    name_len_ = static_cast<uint16_t>(name.size());
  }
  uint8_t system() const { return static_cast<uint8_t>(version_made_by >> 8); }
  bool encrypted() const { return flags & FLAG_ENCRYPTED; }
  std::optional<AesInfo> aes() const {
    if (!has_aes_) return std::nullopt;
    return AesInfo{static_cast<AesVersion>(aes_version_), static_cast<zip::crypto::AesStrength>(aes_strength_),
                   aes_method_};
  }
  void set_aes(const AesInfo& info) {
    aes_version_ = static_cast<uint16_t>(info.version);
    aes_strength_ = static_cast<uint8_t>(info.strength);
    aes_method_ = info.method;
    has_aes_ = true;
  }
  // The method of the data once decrypted.
  uint16_t data_method() const { return has_aes_ ? aes_method_ : method; }
  // Where its data begins, once the local header was read.
  std::optional<uint64_t> data_start() const {
    return data_start_ ? std::optional<uint64_t>(data_start_ - 1) : std::nullopt;
  }
  void set_data_start(uint64_t at) { data_start_ = at + 1; }

 private:
  uint64_t data_start_ = 0;     // plus one, 0 while unknown: a data start is never 2^64 - 1
  const char* name_ = nullptr;  // a view into the archive's names; names are below 64 KiB
  uint16_t name_len_ = 0;
  uint16_t aes_version_ = 0;
  uint16_t aes_method_ = 0;
  uint8_t aes_strength_ = 0;
  bool has_aes_ = false;
};

struct Archive {
  std::vector<Entry> entries;
  std::shared_ptr<NameArena> names = std::make_shared<NameArena>();  // what the entries' names view
  uint64_t directory_start = 0;                                      // absolute
  uint64_t directory_size = 0;
  uint64_t prefix = 0;             // bytes in front of the ZIP data (a self-extracting stub)
  uint64_t end_records_start = 0;  // the ZIP64 end record, or the end record
  uint64_t end_record = 0;         // the end record itself
  bool zip64 = false;
  std::vector<uint8_t> comment;
};

enum class IndexMode {
  Strict,   // a ZIP64 end record that the locator announces must be found
  Lenient,  // without it, the 32-bit end record serves
};

// The index of a one-file ZIP of `length` bytes: from the end record nearest
// the end that leads to a readable directory, preferring one with entries.
Result<Archive> read_archive(const ReadAt& read, uint64_t length, IndexMode mode);
// Where an entry's data begins, from its local header when not yet known.
Result<uint64_t> data_start_of(const Entry& e, const ReadAt& read);

// The local header's fixed bytes (LOCAL_HEADER of them, and its extra field
// when `extra` is not empty) against the central record `e`; `descriptor`
// holds the first bytes of the data descriptor when the local header sets
// bit 3, at least 8 (none: not read, the CRC is then not compared; its sizes
// are compared when they are there).
LocalCheck compare_local_header(const Entry& e, std::span<const uint8_t> fixed, std::span<const uint8_t> extra,
                                std::optional<std::span<const uint8_t>> descriptor);
// The damage that a disagreeing local header is: DamagedData over
// RecordsDisagree, its text naming the fields; a descriptor's sizes are
// named from `descriptor`, its bytes. None when the header agrees or was
// not compared.
std::optional<Error> local_header_damage(const Entry& e, LocalCheck check, std::span<const uint8_t> descriptor = {});

struct DirectoryCheck {
  uint64_t data_end = 0;                 // the greatest end of entry data
  std::optional<std::string> duplicate;  // the first name seen twice, as a refusal text
};
// Checks a one-file ZIP's directory against the storage: no overlapping
// entries, disk 0 everywhere; fills every data start and compares every
// local header with its central record.
Result<DirectoryCheck> read_central_directory(Archive& archive, const ReadAt& read);

// Whether this build decodes a compression method.
bool decodes_method(uint16_t method);
// Why no password can decode an entry of these flags, method and AES field.
enum class Undecodable : uint8_t { StrongEncryption, MissingAesField, UnknownAesStrength, Method };
std::optional<Undecodable> why_undecodable(uint16_t flags, uint16_t method, const std::optional<AesInfo>& aes);
// Why the first entry that no password can decode on purpose (its method,
// an AES strength or PKWARE strong encryption) is refused, as the decoder
// would say it; none when there is none.
std::optional<std::string> first_refused_entry(const Archive& archive);
// Whether the last byte of a decrypted ZipCrypto header fits the entry.
bool crypto_check_fits(uint8_t check, uint32_t crc, uint16_t flags, uint16_t dos_time);
// The decoder of a method's data (not stored) over its source, as every ZIP
// reader decodes it. LZMA ends where its end marker or its source ends.
Result<std::unique_ptr<codecs::Reader>> method_reader(uint16_t method, codecs::Source source);

// A reader of the entry's decoded bytes that fails at the end when they do
// not match the CRC-32 (or the AES authentication code), or when its local
// header disagrees with its central record. An encrypted entry without a
// password is PasswordNeeded; a password that its header check refuses is
// WrongPassword. Where the local header is read here, a streamed entry's
// descriptor is compared when it lies before `descriptor_limit`.
Result<std::unique_ptr<stream::ByteReader>> open_entry(const Entry& e, ReadAt read,
                                                       const std::optional<std::string>& password,
                                                       std::optional<uint64_t> descriptor_limit = std::nullopt);

// The entry's modification time: extended timestamp, NTFS time, or the DOS
// time read as local time.
std::optional<archive::Time> modification_time(const Entry& e);

// ---- Local headers read without the index ----

// The name and extra-field lengths of the local header at the start of
// `fixed` (its LOCAL_HEADER bytes).
std::pair<uint16_t, uint16_t> local_name_extra_lengths(std::span<const uint8_t> fixed);
// The entry a local header describes, read forward without its central
// record: `bytes` hold the header, its name and its extra field; a ZIP64
// field fills saturated sizes, a Unicode path field that vouches for the
// stored name replaces it, an extended timestamp gives the time. The name
// views `names`; the data start is set.
Entry parse_local_header(std::span<const uint8_t> bytes, uint64_t header_offset, NameArena& names);
// One central directory record at the start of `bytes`: the entry (its name
// in `names`, offsets unshifted) and the record's whole length; none when the
// bytes do not hold a whole record with its ZIP64 values.
std::optional<std::pair<Entry, size_t>> parse_central_record(std::span<const uint8_t> bytes, NameArena& names);

// ---- The reader ----

// A name to a safe relative path whose every part is shorter than 256 bytes.
std::optional<std::string> entry_path(std::string_view name);
// The same, refusing absolute names and drive letters outright.
std::optional<std::string> entry_path_strict(std::string_view name);
// Whether a name starts at the root or with a drive letter ("C:").
bool absolute_name(std::string_view name);

struct ReaderParts {
  archive::UnitTable units;
  std::unique_ptr<archive::ArchiveReader> reader;
};

// Units and entry records for the archive's entries, and the reader over
// them. `tail` serves reads at and after its start (a saved or rewritten index).
Result<ReaderParts> open_reader(archive::Kind kind, storage::StoragePtr storage,
                                std::shared_ptr<const storage::SavedTail> tail, std::shared_ptr<const Archive> archive,
                                std::optional<std::string> password, std::optional<std::string> release_note,
                                std::optional<std::string> refusal, std::optional<archive::NameEncoding> requested);

struct Opened {
  archive::UnitTable units;
  std::unique_ptr<archive::ArchiveReader> reader;
  uint64_t data_end = 0;
  archive::Kind kind = archive::Kind::Zip;
};

// Opens a one-file ZIP (kind "zip"): refuses the last part of a split set
// opened alone, reads and checks the index, decides the keep reason. A last
// end record whose comment the file cuts is never the index read, yet counts
// among the readable indexes that make the one read doubtful.
Result<Opened> open_zip(storage::StoragePtr storage, std::shared_ptr<const storage::SavedTail> tail,
                        std::optional<std::string> password, std::optional<archive::NameEncoding> encoding);

}  // namespace kestrune::inline archive::zip

namespace kestrune::inline archive {

// Opens a native split set (kind "split-zip") by rewriting its index, in
// memory, into the index of one file with absolute offsets.
Result<zip::Opened> open_split_zip(storage::StoragePtr storage, std::shared_ptr<const storage::SavedTail> tail,
                                   std::optional<std::string> password, std::optional<NameEncoding> encoding);

}  // namespace kestrune::inline archive
