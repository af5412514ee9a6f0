/*
 * Serialises ZIP records into byte vectors from CentralEntry values. The times and the name length
 * are worked out first, then the local header is built, then the central record, and the end
 * records go behind the finished directory. If the data comes after the local header,
 * local_header_completion gives the bytes to overwrite, so its offsets must follow the layout
 * local_header writes. Values too big for their fields are saturated, and the real ones go into
 * ZIP64 structures.
 */
#include "core/archive/zip/write.hpp"

#include <algorithm>
#include <ctime>

#include "core/archive/zip/format.hpp"

namespace kestrune::inline archive::zip {

namespace {

constexpr uint16_t EXTRA_ZIP64 = 0x0001;
constexpr uint16_t EXTRA_NTFS = 0x000A;
constexpr uint16_t EXTRA_UNIX_TIME = 0x5455;
constexpr uint64_t NTFS_EPOCH_SHIFT = 11644473600;  // seconds from 1601 to 1970

// The highest requirement wins, so ZIP64 is tested first: a deflated ZIP64 entry gets 45, a stored
// "a/" 20 and a stored "a/b" 10.
uint16_t version_needed(bool zip64, std::string_view name, uint16_t method) {
  if (zip64) return 45;
  if (method == METHOD_DEFLATE || name.ends_with('/')) return 20;
  return 10;
}

void write_time_field(std::vector<uint8_t>& o, const CentralEntry& c) {
  if (c.unix_time) {
    put16(o, EXTRA_UNIX_TIME);
    // One flag byte plus a 4-byte time; flag bit 0 says that the modification time is present.
    put16(o, 5);
    o.push_back(1);
    put32(o, *c.unix_time);
  } else if (c.ntfs_time) {
    put16(o, EXTRA_NTFS);
    // 4 reserved bytes, a 2-byte tag, a 2-byte size and three 8-byte times: 4 + 2 + 2 + 24 = 32.
    // The one known time fills all three slots.
    put16(o, 32);
    put32(o, 0);
    put16(o, 1);
    put16(o, 24);
    for (int i = 0; i < 3; ++i) put64(o, *c.ntfs_time);
  }
}

}  // namespace

Result<uint16_t> name_length(std::string_view name) {
  // Without this check the cast would wrap, and a name of 65536 bytes would be recorded as length
  // 0.
  if (name.size() >= 65536) return fail(Error::io(IoKind::Other, "a name is longer than ZIP allows"));
  return static_cast<uint16_t>(name.size());
}

void set_times(CentralEntry& c, std::optional<archive::Time> t) {
  if (!t) return;
  const int64_t s = t->sec;
  // Stopping at 2^31 keeps the value the same for readers that take the field as signed.
  if (s >= 0 && s < (int64_t{1} << 31)) {
    c.unix_time = static_cast<uint32_t>(s);
    return;
  }
  // The product can exceed 64 bits, so it is computed in 128 and range-checked before narrowing.
  // One second before 1970 gives 11644473599 * 10'000'000 ticks.
  const __int128 ticks = (static_cast<__int128>(s) + NTFS_EPOCH_SHIFT) * 10'000'000;
  if (ticks >= 0 && ticks <= static_cast<__int128>(UINT64_MAX)) c.ntfs_time = static_cast<uint64_t>(ticks);
}

std::pair<uint16_t, uint16_t> dos_date_time(std::optional<archive::Time> t) {
  constexpr std::pair<uint16_t, uint16_t> EARLIEST{0, 0x0021};
  if (!t) return EARLIEST;
  const time_t s = static_cast<time_t>(t->sec);
  struct tm tm {};
  if (!::localtime_r(&s, &tm)) return EARLIEST;
  const int64_t year = int64_t{tm.tm_year} + 1900;
  if (year < 1980) return EARLIEST;
  if (year > 2107) return {0xBF7D, 0xFF9F};
  // A leap second of 60 would be stored as 30 two-second units, past the field's last valid value
  // of 29.
  const int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  const auto time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | sec >> 1);
  const auto date = static_cast<uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  return {time, date};
}

Result<std::vector<uint8_t>> local_header(const CentralEntry& c) {
  const uint16_t len = TRY(name_length(c.name));
  std::vector<uint8_t> extra;
  // The flag is taken as given and the sizes are not checked, so it must be set before the header
  // is built if either size may pass MAX_32.
  if (c.zip64) {
    put16(extra, EXTRA_ZIP64);
    put16(extra, 16);
    put64(extra, c.size);
    put64(extra, c.compressed);
  }
  // Must stay behind the ZIP64 field: local_header_completion expects that field first in the
  // extra data.
  write_time_field(extra, c);
  std::vector<uint8_t> h;
  h.reserve(30 + len + extra.size());
  put32(h, SIG_LOCAL);
  put16(h, version_needed(c.zip64, c.name, c.method));
  put16(h, FLAG_UTF8);
  put16(h, c.method);
  put16(h, c.dos_time);
  put16(h, c.dos_date);
  put32(h, c.crc);
  put32(h, c.zip64 ? 0xFFFFFFFF : c.compressed);
  put32(h, c.zip64 ? 0xFFFFFFFF : c.size);
  put16(h, len);
  put16(h, extra.size());
  h.insert(h.end(), c.name.begin(), c.name.end());
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

std::vector<HeaderPatch> local_header_completion(const CentralEntry& c) {
  std::vector<HeaderPatch> out(1);
  // Signature 4, then version, flags, method, time and date at 2 each: the CRC-32 begins at 14.
  out[0].offset = 14;
  put32(out[0].bytes, c.crc);
  put32(out[0].bytes, c.zip64 ? 0xFFFFFFFF : c.compressed);
  put32(out[0].bytes, c.zip64 ? 0xFFFFFFFF : c.size);
  if (c.zip64) {
    HeaderPatch& sizes = out.emplace_back();
    // For a 5-byte name this is 30 + 5 + 4 = 39, where the uncompressed size begins.
    sizes.offset = LOCAL_HEADER + c.name.size() + 4;  // past the field's tag and length
    put64(sizes.bytes, c.size);
    put64(sizes.bytes, c.compressed);
  }
  return out;
}

void put_central(std::vector<uint8_t>& out, const CentralEntry& e, bool force_zip64, uint16_t len) {
  // Both sizes move to ZIP64 together even if one would fit. This is decided afresh from the final
  // values, so the central record can need ZIP64 where the local header had none.
  const bool sizes64 = e.zip64 || e.size > MAX_32 || e.compressed > MAX_32;
  const bool offset64 = force_zip64 || e.offset > MAX_32;
  std::vector<uint8_t> extra;
  if (sizes64 || offset64) {
    put16(extra, EXTRA_ZIP64);
    // 16 for the sizes, 8 for the offset, 24 for both. Readers take the values by position, so the
    // order below is fixed.
    put16(extra, (sizes64 ? 16 : 0) + (offset64 ? 8 : 0));
    if (sizes64) {
      put64(extra, e.size);
      put64(extra, e.compressed);
    }
    if (offset64) put64(extra, e.offset);
  }
  write_time_field(extra, e);
  put32(out, SIG_CENTRAL);
  put16(out, MADE_BY);
  put16(out, version_needed(sizes64 || offset64, e.name, e.method));
  put16(out, FLAG_UTF8);
  put16(out, e.method);
  put16(out, e.dos_time);
  put16(out, e.dos_date);
  put32(out, e.crc);
  put32(out, sizes64 ? 0xFFFFFFFF : e.compressed);
  put32(out, sizes64 ? 0xFFFFFFFF : e.size);
  put16(out, len);
  put16(out, extra.size());
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put32(out, e.external);
  put32(out, offset64 ? 0xFFFFFFFF : e.offset);
  out.insert(out.end(), e.name.begin(), e.name.end());
  out.insert(out.end(), extra.begin(), extra.end());
}

void write_end_records(std::vector<uint8_t>& out, bool force_zip64, uint64_t disk, uint64_t entries,
                       uint64_t directory_size, uint64_t directory_offset, std::span<const uint8_t> comment,
                       uint16_t made_by) {
  // The limits sit one below the all-ones values, which are reserved as markers: 65535 entries
  // already need ZIP64.
  bool zip64 =
      force_zip64 || disk > 0xfffe || entries > 0xfffe || directory_size > 0xfffffffe || directory_offset > 0xfffffffe;
  if (zip64) {
    put32(out, SIG_ZIP64_END);
    // Counts the bytes after this size field: 56 in the whole record less the 12 of signature and
    // size.
    put64(out, 44);
    put16(out, made_by);
    put16(out, 45);
    put32(out, disk);
    put32(out, disk);
    put64(out, entries);
    put64(out, entries);
    put64(out, directory_size);
    put64(out, directory_offset);
    put32(out, SIG_ZIP64_LOCATOR);
    put32(out, disk);
    // The ZIP64 end record's own offset, which holds only if `out` is placed so that this record
    // directly follows the directory.
    put64(out, directory_offset + directory_size);
    put32(out, disk + 1);
  }
  put32(out, SIG_END);
  // Saturates values that don't fit; when ZIP64 is merely forced, small values still appear here
  // unchanged.
  put16(out, std::min<uint64_t>(disk, 0xffff));
  put16(out, std::min<uint64_t>(disk, 0xffff));
  put16(out, std::min<uint64_t>(entries, 0xffff));
  put16(out, std::min<uint64_t>(entries, 0xffff));
  put32(out, std::min<uint64_t>(directory_size, 0xffffffff));
  put32(out, std::min<uint64_t>(directory_offset, 0xffffffff));
  // A comment beyond 65535 bytes is cut, keeping the recorded length equal to the bytes appended.
  size_t clen = std::min<size_t>(comment.size(), 0xffff);
  put16(out, clen);
  out.insert(out.end(), comment.begin(), comment.begin() + clen);
}

}  // namespace kestrune::inline archive::zip
