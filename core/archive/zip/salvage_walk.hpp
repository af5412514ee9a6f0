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

}  // namespace kestrune::inline archive::zip::walk
