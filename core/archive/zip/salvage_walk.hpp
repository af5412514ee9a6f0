// The forward walk over a ZIP whose end is missing: local headers read from
// the front, the search for the next header or the index, data descriptors
// found by their signature, and each entry's data read through its cipher and
// decoder into a sink. Reads only; what becomes of the bytes is the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/archive/unit.hpp"
#include "core/archive/zip/crypto.hpp"
#include "core/archive/zip/zip.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::zip::walk {

// The read block of the entry data and the window of the searches: a
// signature that straddles two windows is still found whole in one.
inline constexpr uint64_t BLOCK = 1048576;
inline constexpr uint64_t HEADER_WINDOW = BLOCK + zip::LOCAL_HEADER;
inline constexpr uint64_t DESCRIPTOR_WINDOW = BLOCK + 24;
// How far the data of a stored entry of unknown size is searched for its
// data descriptor: no 4-byte size can count further.
inline constexpr uint64_t DESCRIPTOR_SEARCH_LIMIT = uint64_t{1} << 32;

// The archive as the walk reads it.
struct Source {
  zip::ReadAt read;  // all of a range or an error
  uint64_t length = 0;
};

// Up to `count` bytes at `offset`: fewer at the archive's end, none past it;
// a read error is "reading the archive".
Result<std::vector<uint8_t>> read_at(const Source& source, uint64_t offset, uint64_t count);

// The first plausible local header at or after `from`.
Result<std::optional<uint64_t>> find_next_header(const Source& source, uint64_t from);
// The first central directory header, end record or ZIP64 end record at or after `from`.
Result<std::optional<uint64_t>> find_index(const Source& source, uint64_t from);

// A data descriptor at `at`: its length and the CRC-32 it gives; none when
// the archive ends inside it.
struct Descriptor {
  uint64_t length = 0;
  uint32_t crc = 0;
};
Result<std::optional<Descriptor>> descriptor_length(const Source& source, uint64_t at);

// A local header as the walk hands it over.
struct EntryHeader {
  uint64_t offset = 0;
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;  // the ZipCrypto check of an entry with a descriptor
  std::optional<zip::AesInfo> aes;
  std::optional<archive::Time> mtime;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t data_start = 0;
  // Sizes and CRC-32 from the archive's index, which leaves no data
  // descriptor to find.
  bool indexed = false;
  // The local header's CRC-32 where the index records another for the same
  // data: the ZipCrypto check byte may have been made from it.
  std::optional<uint32_t> local_crc;
};
// The header at `offset` whose bytes (fixed part, name, extra field) are `bytes`.
EntryHeader read_header(std::span<const uint8_t> bytes, uint64_t offset);

// Where the walk begins: at 0 when a local header is there, else at the
// first plausible one (past a self-extracting stub); none without any.
Result<std::optional<uint64_t>> find_start(const Source& source);

// Whether a data descriptor that gives the header's compressed size stands
// right after the data the header sizes; an archive that ends before a
// whole descriptor could stand there leaves the header's size as it is.
Result<bool> descriptor_at_size(const Source& source, const EntryHeader& h, uint64_t data_end);

// Whether a signature begins the index: a central directory header, an end
// record or a ZIP64 end record.
bool index_signature(uint32_t sig);

// The name of a header as the walk reports it: UTF-8 when flagged, else the default code page.
std::string decoded_name(std::string_view raw, uint16_t flags);

// How an entry's data read through.
struct Data {
  enum class Outcome : uint8_t { Good, EndsInside, DoesNotDecode, NoDescriptor, MacMismatch } outcome = Outcome::Good;
  uint64_t end = 0;  // archive offset after the data (before a descriptor)
  uint64_t size = 0;
  uint32_t crc = 0;
  std::optional<Descriptor> descriptor;  // found by the search of stored data
};

using Sink = std::function<Result<void>(std::span<const uint8_t>)>;

// Stored data whose size the header gives.
Result<Data> read_stored(const Source& source, const EntryHeader& h, const Sink& sink);

// Why a cipher could not be opened.
enum class CipherLoss : uint8_t { EndsInside, WrongPassword };

// The cipher of an encrypted entry, opened with the password: the bytes it
// puts in front of the data (the ZipCrypto header, or the AES salt and
// verifier) and after it (the AES authentication code).
struct Cipher {
  uint64_t head = 0;
  uint64_t tail = 0;
  std::optional<zip::crypto::ZipCrypto> zip_crypto;
  std::optional<zip::crypto::AesDecryptor> aes;
  // What a second AES pass needs, when the data's end was found by decoding.
  std::string password;
  std::vector<uint8_t> aes_head;
  std::optional<CipherLoss> lost;  // the cipher could not be opened

  Result<void> decrypt(std::span<uint8_t> bytes) {
    if (zip_crypto) zip_crypto->decrypt(bytes);
    if (aes) TRY(aes->decrypt(bytes));
    return {};
  }
};

Result<Cipher> open_cipher(const Source& source, const EntryHeader& h, const std::string& password);

// Compressed or encrypted data, decoded (through the decoder every ZIP
// reader uses) to the end of its stream, within the compressed size when the
// header gives one.
Result<Data> read_coded(const Source& source, const EntryHeader& h, uint16_t method, bool size_known, Cipher& cipher,
                        const Sink& sink);

// Stored data of unknown size: it ends at the first descriptor signature whose
// CRC-32 and sizes are those of the bytes before it. The search reads one
// window at a time, keeps only a running CRC, and gives up past
// DESCRIPTOR_SEARCH_LIMIT bytes of data.
Result<Data> read_stored_to_descriptor(const Source& source, const EntryHeader& h, const Sink& sink);

// The sizes of data whose stream does not mark its end, from the first data
// descriptor signature after it whose compressed size is its distance from
// the data start (4-byte or 8-byte sizes); none within the search's bound.
struct Sizes {
  uint64_t compressed = 0, uncompressed = 0;
};
Result<std::optional<Sizes>> sizes_from_descriptor(const Source& source, uint64_t start);

// ---- One entry, from its header to where the walk goes on ----

// Where the walk goes on after an entry.
struct Next {
  enum class Kind : uint8_t { At, Search, Stop } kind = Kind::Stop;
  uint64_t offset = 0;
};

// What keeps an entry's data from being salvaged, as the format tells it.
enum class Fault : uint8_t {
  EndsInside,
  CrcMismatch,
  DoesNotDecode,
  Encrypted,  // and no password was given
  WrongPassword,
  EncryptionUnsupported,
  MacMismatch,
  NoEnd,  // no size, no descriptor found, and a stream that does not mark its end
  UnsupportedMethod,
};

// An entry whose data is to be read: its header with the sizes the walk
// settled on, how its data ends, and its cipher opened with the password.
struct Reading {
  EntryHeader header;
  bool descriptor = false;  // a data descriptor follows the data
  bool size_known = false;  // the compressed size is the header's
  bool encrypted = false;
  uint16_t method = 0;           // of the data: under AES, the one its extra field gives
  std::optional<Cipher> cipher;  // of an encrypted entry
  // Past the data whose size the header gives.
  uint64_t data_end() const;
};

// An entry refused before its data is read, and where the walk goes on.
struct Refusal {
  Fault fault = Fault::DoesNotDecode;
  uint16_t method = 0;  // UnsupportedMethod
  Next next;
};

// What the header decides, with the cipher's header when the entry is
// encrypted: whether a descriptor follows, where the data ends, whether its
// method and cipher can be read. Reads only.
Result<std::variant<Reading, Refusal>> classify(const Source& source, const EntryHeader& h,
                                                const std::optional<std::string>& password);

// The entry's data through its cipher and decoder into `sink`.
Result<Data> read_data(const Source& source, Reading& entry, const Sink& sink);

// What the data read shows, against the CRC-32 of its header or descriptor:
// the fault that loses the entry, if any, and where the walk goes on.
struct Verdict {
  std::optional<Fault> fault;
  Next next;
};
Result<Verdict> judge(const Source& source, const Reading& entry, const Data& data);

// ---- The archive, entry by entry ----

// What the forward walk meets, in archive order.
struct Visitor {
  std::function<void(uint64_t from, uint64_t to)> skipped;  // bytes that are not an entry header
  // A local header the archive's end cuts off; its name when that is whole.
  std::function<void(std::optional<std::string> name, uint64_t at)> cut_header;
  std::function<Result<Next>(const EntryHeader&)> entry;
};
// The walk from `start` over local headers, to the archive's end or its
// index: where the index begins, when the walk reached one.
Result<std::optional<uint64_t>> forward(const Source& source, uint64_t start, const Visitor& visit);

// The archive's index as a salvage reads it, when it is intact: it leads to
// readable local headers, and no two records name one local entry. `order`
// holds the entries to read, by header offset, and of entries of one name
// only the last written (an archive appended to keeps the earlier copy).
struct IntactIndex {
  zip::Archive archive;
  std::vector<size_t> order;  // into archive.entries
};
Result<std::optional<IntactIndex>> read_intact_index(const Source& source);
// The header of an entry of the index, read with its local header's lengths
// and given the sizes and CRC-32 of its record; where the local header
// records others whose data ends exactly at the next header or at the index,
// the local header's.
Result<EntryHeader> indexed_header(const Source& source, const zip::Entry& e);

// A central directory record as the index pass needs it.
struct IndexRecord {
  uint64_t header_offset = 0;
  std::string name;
  uint32_t crc = 0;
  uint32_t unix_mode = 0;  // none (0) unless a Unix host wrote it
};
// The central directory from `at`, record by record: whether something other
// than an end record ended it (the archive's end, a record cut short).
Result<bool> read_index_records(const Source& source, uint64_t at,
                                const std::function<Result<void>(const IndexRecord&)>& each);

}  // namespace kestrune::inline archive::zip::walk
