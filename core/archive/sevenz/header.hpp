// The 7z archive's own records: the 32-byte signature header and the header
// it points to (streams, blocks with their coders, files), read from bytes
// already in memory. Decoding an encoded (packed or encrypted) header is the
// reader's: parse_header answers where its packed bytes lie, and the reader
// parses what they decode to.
//
// Every count and size read is checked against what the bytes and the
// archive's length can hold before it sizes anything, so a forged header
// fails cleanly instead of allocating.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::sevenz {

inline constexpr std::array<uint8_t, 6> SIGNATURE = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr uint64_t SIGNATURE_HEADER_SIZE = 32;

// The kinds of 7z header failure the reader explains to a user.
enum class HeaderFault : uint8_t {
  NotSevenZ,       // no 7z signature
  Version,         // a format version this build does not read (first.second)
  HeaderChecksum,  // the start header's or the next header's CRC differs
  CutOff,          // the next header lies past the archive's end
  Inconsistent,    // counts or indexes that do not fit together
  ExternalHeader,  // the header is stored in another file
  TooManyEntries,  // first entries, more than the second allowed
  TooManyBytes,    // first bytes, more than the second allowed
  MemoryLimit,     // first KiB of memory to decode, more than the second allowed
  Unsupported,     // a coder this build does not decode; `text` names it
  NeedsPassword,   // an encrypted header or block and no password
  Damaged,         // anything else
};
// A 7z header that could not be read; `text` says what was wrong. Parse
// failures carry one in their first link.
struct HeaderError {
  HeaderFault fault = HeaderFault::Damaged;
  uint64_t first = 0;
  uint64_t second = 0;
  std::string text;
};
std::string error_text(const HeaderError&);
std::string error_debug(const HeaderError&);

struct SignatureHeader {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t start_crc = 0;
  uint64_t next_offset = 0;  // from the end of the signature header
  uint64_t next_size = 0;
  uint32_t next_crc = 0;
  // The 20 bytes after the start CRC are all zero and their CRC matches: an
  // empty archive, or one whose writer was interrupted.
  bool blank = false;
};

struct Coder {
  std::vector<uint8_t> id;  // 1 to 15 bytes; one of 8 or fewer without leading zero bytes
  uint32_t inputs = 1;
  uint32_t outputs = 1;
  std::vector<uint8_t> props;
  bool operator==(const Coder&) const = default;
};

// Coder input `in` (numbered over all coders' inputs in order) takes coder
// output `out` (numbered likewise).
struct BindPair {
  uint64_t in = 0;
  uint64_t out = 0;
  bool operator==(const BindPair&) const = default;
};

// A block (7z calls it a folder): coders bound into a tree whose one unbound
// output is the block's data.
struct Folder {
  std::vector<Coder> coders;
  std::vector<BindPair> binds;
  std::vector<uint64_t> packed;        // the coder inputs fed by pack streams, in pack-stream order
  std::vector<uint64_t> unpack_sizes;  // one per coder output
  std::optional<uint32_t> crc;         // of the block's data
  uint64_t first_pack_stream = 0;      // index of its first pack stream
  uint64_t substreams = 1;             // files with data in it
  // The unbound output, and its size: the block's data.
  uint64_t main_output() const;
  uint64_t unpack_size() const;
  bool operator==(const Folder&) const = default;
};

// Where packed streams lie and which blocks decode them.
struct Streams {
  uint64_t pack_pos = 0;  // from the end of the signature header
  std::vector<uint64_t> pack_sizes;
  std::vector<Folder> folders;
  // Per file with data, in order over the blocks: its size and CRC. A
  // parsed Header hands them to its files and keeps none.
  std::vector<uint64_t> sub_sizes;
  std::vector<std::optional<uint32_t>> sub_crcs;
};

// A file's record, kept small: a block of a million tiny files holds one
// each for as long as the archive is open. The values a file may lack share
// one byte of flags, and a file's place in its block is the sum of the sizes
// before it in `Header::folder_files`, so it is not kept.
class File {
 public:
  // As stored (UTF-16LE turned into UTF-8; an unpaired surrogate kept as
  // its three bytes, `text::Unpaired::Keep`):
  // a view of the header's `names`, or of bytes that outlive the header.
  std::string_view name;
  uint64_t size = 0;
  bool has_stream = true;
  bool is_dir = false;
  bool is_anti = false;  // a deletion record

  std::optional<uint32_t> attributes() const { return get(ATTRIBUTES, attributes_); }
  std::optional<uint64_t> mtime() const { return get(MTIME, mtime_); }  // 100-ns units since 1601, as stored
  std::optional<uint32_t> crc() const { return get(CRC, crc_); }
  // The block it lies in; none for a file without data.
  std::optional<uint32_t> folder() const { return get(FOLDER, folder_); }
  void set_attributes(std::optional<uint32_t> v) { put(ATTRIBUTES, attributes_, v); }
  void set_mtime(std::optional<uint64_t> v) { put(MTIME, mtime_, v); }
  void set_crc(std::optional<uint32_t> v) { put(CRC, crc_, v); }
  void set_folder(std::optional<uint32_t> v) { put(FOLDER, folder_, v); }

 private:
  enum : uint8_t { ATTRIBUTES = 1, MTIME = 2, CRC = 4, FOLDER = 8 };
  template <class T>
  std::optional<T> get(uint8_t flag, T v) const {
    return (present_ & flag) ? std::optional<T>(v) : std::nullopt;
  }
  template <class T>
  void put(uint8_t flag, T& to, std::optional<T> v) {
    to = v.value_or(T{});
    present_ = static_cast<uint8_t>(v ? present_ | flag : present_ & ~flag);
  }
  uint8_t present_ = 0;  // which of the optional values are set
  uint32_t attributes_ = 0;
  uint64_t mtime_ = 0;
  uint32_t crc_ = 0;
  uint32_t folder_ = 0;
};
static_assert(sizeof(File) <= 48, "a million files must not cost more than 48 MB of records");

struct Header {
  Streams streams;
  std::vector<File> files;
  // The files of each block, in order (indexes into `files`, which the
  // limits keep within 32 bits).
  std::vector<std::vector<uint32_t>> folder_files;
  // Creation and last-access times (100-ns units since 1601), one per file,
  // or empty when no file has one: few archives store them.
  std::vector<std::optional<uint64_t>> ctimes, atimes;
  // The bytes of the files' names, shared by copies of the header.
  std::shared_ptr<NameArena> names = std::make_shared<NameArena>();
};

// A header stored packed: decode block 0 of these streams (its pack streams
// at 32 + pack_pos), and parse the result again.
struct EncodedHeader {
  Streams streams;
};

struct Limits {
  uint64_t archive_length = 0;  // no offset or size may reach past it
  // Of files, blocks or streams; at most 2^32 - 1 are read, as the files'
  // records keep their blocks' and their own indexes in 32 bits.
  uint64_t max_entries = 10'000'000;
  uint64_t max_bytes = uint64_t{1} << 50;  // sum of the files' sizes
};

// The 32 bytes at offset 0. A signature that is not 7z is NotSevenZ; a major
// version other than 0 is Version; a start CRC that does not match is
// HeaderChecksum. A next header that lies past the archive's end is CutOff.
Result<SignatureHeader> parse_signature(std::span<const uint8_t> bytes, uint64_t archive_length);
// The next header's bytes (its CRC already checked by the caller).
Result<std::variant<Header, EncodedHeader>> parse_header(std::span<const uint8_t> bytes, const Limits& limits);

// The HeaderError a parse failure carries, if any.
const HeaderError* header_error(const Error& e);

// UTF-8 as UTF-16LE; a surrogate kept by `text::Unpaired::Keep` is that unit
// again, and any other byte that starts no valid sequence is U+FFFD.
std::vector<uint8_t> utf16le(std::string_view s);

// A new plain header over blocks taken as they stand from a read header:
// their coders, pack streams, sizes and CRCs, and the files whose data they
// hold with their names, attributes and times, together with the files
// without data pushed on their own. The blocks' packed data stays where it
// lies: the new archive's pack streams start right after the signature
// header, in the order the blocks were pushed. Files keep the order of the
// read header's list.
class HeaderWriter {
 public:
  explicit HeaderWriter(const Header& from) : from_(from) {}
  Result<void> push_raw_block(uint64_t block);
  // A folder or file of the read header that holds no data (one of a block
  // with no packed data counts as an empty file).
  Result<void> push_empty(uint64_t file);
  // The packed bytes of the blocks pushed so far.
  uint64_t packed_size() const { return packed_; }
  std::vector<uint8_t> encode() const;

 private:
  const Header& from_;
  std::vector<uint64_t> blocks_;   // into from_.streams.folders
  std::vector<uint64_t> empties_;  // into from_.files
  uint64_t packed_ = 0;
};

// A header that points at the real one: a block of one pack stream of
// `pack_size` bytes at `pack_pos` after the signature header, which decodes
// to it.
std::vector<uint8_t> encoded_header(const Folder& folder, uint64_t pack_pos, uint64_t pack_size);

// The 32-byte signature header for a next header of these bytes at
// `next_offset` after it.
std::array<uint8_t, SIGNATURE_HEADER_SIZE> signature_header(uint64_t next_offset, std::span<const uint8_t> next);

}  // namespace kestrune::inline archive::sevenz
