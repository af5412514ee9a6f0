// The container structure of an xz file (stream header, blocks, index,
// stream footer, stream padding), read from the end backwards without
// decoding anything. The block table it yields is what the xz reader decodes
// block by block, restarts at block boundaries and frees behind; everything
// it cannot handle is refused here, before anything changes.
//
// When the scan is made for a resume point, the bytes below the point may be
// holes already: the scan never reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/codec/codecs.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/stream.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive {
// The xz stream stops early: the scan adds its advice to these.
struct EndsEarly {
  std::string text;
};
std::string error_text(const EndsEarly&);
std::string error_debug(const EndsEarly&);
}  // namespace kestrune::inline archive

namespace kestrune::inline archive::xz_index {

inline constexpr const char* ADVICE =
    "copy or download the archive again. From a copy Kestrune has not extracted from, `xz -dc ARCHIVE | tar -x` "
    "recovers the files before the damage";
inline constexpr const char* CONTEXT = "reading the xz stream's structure";

inline constexpr uint32_t MAX_BACKWARD_SIZE = 0xFFFFFF;  // an index of 64 MiB
inline constexpr uint64_t MAX_DICTIONARY = codecs::MAX_DICTIONARY;

enum class CheckKind : uint8_t { None, Crc32, Crc64, Sha256, Other };

struct XzCheck {
  CheckKind kind = CheckKind::None;
  uint8_t id = 0;    // the raw check ID of the stream flags, 0 to 15
  uint8_t size = 0;  // bytes of each block's check
  bool operator==(const XzCheck&) const = default;
};

// The kind and size of a check ID (the low 4 bits of the stream flags).
XzCheck check_of(uint8_t id);
// "CRC-32", "CRC-64", "SHA-256"; "none" and "other" for the rest.
std::string_view check_name(CheckKind kind);

enum class FilterKind : uint8_t { Lzma2, Delta, Bcj, Other };

inline constexpr uint64_t FILTER_LZMA2 = 0x21;
inline constexpr uint64_t FILTER_DELTA = 0x03;
inline constexpr uint64_t FILTER_BCJ_FIRST = 0x04;  // x86
inline constexpr uint64_t FILTER_BCJ_LAST = 0x0B;   // RISC-V

struct XzFilter {
  FilterKind kind = FilterKind::Other;
  uint32_t value = 0;  // LZMA2: dictionary bytes; delta: distance; BCJ: start offset
  uint64_t id = 0;     // as stored
  bool operator==(const XzFilter&) const = default;
};

// One index record, with what its header said when it was read.
struct XzBlock {
  uint64_t start = 0;        // the block header's offset
  uint64_t header_size = 0;  // 0 when the header was not read
  uint64_t data_start = 0;   // start + header_size
  uint64_t compressed = 0;   // 0 when the header was not read
  uint64_t uncompressed = 0;
  uint64_t check_at = 0;  // start when the header was not read
  uint64_t unpadded = 0;
  bool header_read = false;
  std::vector<XzFilter> filters;  // header (encoding) order
  bool operator==(const XzBlock&) const = default;
};

struct XzStream {
  std::vector<XzBlock> blocks;
  uint64_t start = 0;        // the stream header's offset
  uint64_t index_start = 0;  // the index indicator's offset
  uint64_t end = 0;          // just past the stream footer
  uint64_t uncompressed = 0;
  XzCheck check;
  bool operator==(const XzStream&) const = default;
};

struct XzStructure {
  std::optional<stream::Resume> resume;  // the point the scan was made for
  std::vector<XzStream> streams;         // exactly one after a successful scan
  uint64_t total_uncompressed = 0;
  storage::StoragePtr storage;
  std::shared_ptr<const storage::SavedTail> tail;
};

// A cursor over a header or index body.
struct ByteCursor {
  const uint8_t* data = nullptr;
  size_t len = 0;
  size_t pos = 0;
};

// One variable-length integer (7 bits a byte, low group first, at most 9
// bytes and 63 bits); the position advances past it.
Result<uint64_t> read_multibyte(ByteCursor& c);

// An I/O error of `kind` whose payload is EndsEarly with the text.
Error into_io_error(IoKind kind, std::string_view text);

// The structure of the archive, scanned for an optional resume point. Errors
// of the structure carry the context CONTEXT; the refusals of what is well
// formed but not handled (several streams, an unknown check, an unknown
// filter, a dictionary beyond 1 GiB) are Unsupported and carry no context.
Result<XzStructure> scan_structure(storage::StoragePtr s, const stream::Resume* at,
                                   std::shared_ptr<const storage::SavedTail> tail = nullptr);
// The same over a borrowed storage (detection); `storage` stays null.
Result<XzStructure> scan_structure(const storage::ArchiveStorage& s, const stream::Resume* at,
                                   std::shared_ptr<const storage::SavedTail> tail = nullptr);

}  // namespace kestrune::inline archive::xz_index
