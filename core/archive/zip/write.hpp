// The ZIP records a writer builds: local headers, central directory records
// and end records, with their ZIP64 forms where a size, an offset or a count
// needs them. The pack writer and restore's rebuilt indexes write through here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/archive/unit.hpp"
#include "core/archive/zip/format.hpp"
#include "core/base/endian.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::zip {

// Little-endian fields appended to a record being built.
using base::put16;
using base::put32;
using base::put64;

inline constexpr uint16_t MADE_BY = 0x033F;  // Unix, format version 6.3
// The largest size the 32-bit fields hold; 0xFFFFFFFF says "see ZIP64".
inline constexpr uint64_t MAX_32 = 0xFFFFFFFE;

// An entry as its local header and central record say it.
struct CentralEntry {
  std::string name;
  uint16_t dos_time = 0, dos_date = 0;
  std::optional<uint32_t> unix_time;  // the extended timestamp
  std::optional<uint64_t> ntfs_time;  // 100 ns units since 1601; only without unix_time
  uint64_t compressed = 0, size = 0;
  uint64_t offset = 0;  // of the local header
  uint32_t crc = 0;
  uint32_t external = 0;
  uint16_t method = METHOD_STORED;
  bool zip64 = false;  // its local header carries a ZIP64 field
};

// The name's length as its 16-bit field holds it.
Result<uint16_t> name_length(std::string_view name);
// The entry's time fields: an extended timestamp while the time fits its
// 32 bits from 1970, else the NTFS time where that fits, else none.
void set_times(CentralEntry& c, std::optional<archive::Time> t);
// The DOS time and date of a modification time in the local time zone,
// clamped to 1980-01-01 00:00:00 and 2107-12-31 23:59:58.
std::pair<uint16_t, uint16_t> dos_date_time(std::optional<archive::Time> t);
// The local header with the entry's CRC-32 and sizes as they stand in `c`
// (zeros while the data is still to come); the data begins right after it.
Result<std::vector<uint8_t>> local_header(const CentralEntry& c);
// Bytes of a written local header that its entry's data completes, at
// `offset` from the header's start.
struct HeaderPatch {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
};
// The CRC-32 and sizes as they stand in `c`, and the ZIP64 field's sizes
// when the header has that field.
std::vector<HeaderPatch> local_header_completion(const CentralEntry& c);
// Appends the entry's central directory record; `len` is its name's length.
void put_central(std::vector<uint8_t>& out, const CentralEntry& e, bool force_zip64, uint16_t len);
// Appends end records (ZIP64 ones when needed or forced) behind a directory;
// `made_by` is the ZIP64 end record's "version made by".
void write_end_records(std::vector<uint8_t>& out, bool force_zip64, uint64_t disk, uint64_t entries,
                       uint64_t directory_size, uint64_t directory_offset, std::span<const uint8_t> comment,
                       uint16_t made_by = 45);

}  // namespace kestrune::inline archive::zip
