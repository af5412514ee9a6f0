#include "core/archive/zip/zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "core/archive/codec/codecs.hpp"
#include "core/archive/codec/deflate64.hpp"
#include "core/archive/entry_path.hpp"
#include "core/archive/io/volumes.hpp"
#include "core/archive/name_encoding.hpp"
#include "core/archive/names.hpp"
#include "core/archive/zip/crypto.hpp"
#include "core/archive/zip/write.hpp"
#include "core/base/crc32.hpp"
#include "core/base/display_text.hpp"
#include "core/base/endian.hpp"

namespace kestrune::inline archive::zip {

namespace {

Error damaged(std::string text) { return Error::wrap(Damaged{}, Error(std::move(text))); }
std::unexpected<Error> split_damaged(std::string_view text) { return fail(split_index_damaged_error(text)); }

// An entry name for a message: lossily decoded, control characters and the
// backslash escaped.
std::string shown(std::string_view name) { return display_text::escape_controls(name, {.backslash = true}); }

// One block of an extra field: header id, data size, data.
struct Block {
  uint16_t id;
  size_t start;  // of the data, inside the extra field
  size_t size;
};

// The blocks of an extra field; `complete` false when the last one runs past its end.
std::vector<Block> extra_blocks(std::span<const uint8_t> extra, bool* complete = nullptr) {
  std::vector<Block> out;
  size_t p = 0;
  bool ok = true;
  while (p < extra.size()) {
    if (extra.size() - p < 4) {
      ok = false;
      break;
    }
    uint16_t id = le16(extra.data() + p);
    size_t size = le16(extra.data() + p + 2);
    if (extra.size() - p - 4 < size) {
      ok = false;
      break;
    }
    out.push_back({id, p + 4, size});
    p += 4 + size;
  }
  if (complete) *complete = ok;
  return out;
}

// The values of the ZIP64 block for the saturated fields, in their order.
struct Zip64Values {
  std::optional<uint64_t> uncompressed, compressed, offset;
  std::optional<uint32_t> disk;
};
// Reads what is needed; false when a needed value is missing or the field is malformed.
bool zip64_values(std::span<const uint8_t> extra, bool need_u, bool need_c, bool need_o, bool need_d, Zip64Values& v) {
  if (!need_u && !need_c && !need_o && !need_d) return true;
  bool complete = true;
  auto blocks = extra_blocks(extra, &complete);
  auto it = std::find_if(blocks.begin(), blocks.end(), [](const Block& b) { return b.id == 0x0001; });
  if (it == blocks.end()) return false;
  const uint8_t* d = extra.data() + it->start;
  size_t left = it->size, at = 0;
  auto take64 = [&](std::optional<uint64_t>& out) {
    if (left - at < 8) return false;
    out = le64(d + at);
    at += 8;
    return true;
  };
  if (need_u && !take64(v.uncompressed)) return false;
  if (need_c && !take64(v.compressed)) return false;
  if (need_o && !take64(v.offset)) return false;
  if (need_d) {
    if (left - at < 4) return false;
    v.disk = le32(d + at);
  }
  return true;
}

bool within_part(const storage::VolumeTable& parts, uint64_t disk, uint64_t offset) {
  if (disk >= parts.size()) return false;
  bool last = disk + 1 == parts.size();
  return last ? offset < parts[disk].length : offset <= parts[disk].length;
}

constexpr std::string_view DAMAGED_SAVED_INDEX =
    "the saved ZIP index is damaged. Run extract to complete the extraction";

}  // namespace

// ---- Reading ----

ReadAt storage_read_at(const storage::ArchiveStorage& s, std::shared_ptr<const storage::SavedTail> tail) {
  uint64_t tail_start = tail ? tail->start : UINT64_MAX;
  auto r = std::make_shared<storage::StorageReader>(storage::new_reader(s, std::move(tail)));
  return [r, tail_start](uint64_t offset, std::span<uint8_t> out) -> Result<void> {
    // A read that begins before the tail stops at its start, so that every
    // byte after it comes from the tail.
    while (!out.empty()) {
      size_t n = out.size();
      if (offset < tail_start && tail_start - offset < n) n = static_cast<size_t>(tail_start - offset);
      r->seek(offset);
      auto res = storage::read_exact(*r, out.first(n));
      if (!res) return fail(std::move(res.error()).context("reading the ZIP archive"));
      offset += n;
      out = out.subspan(n);
    }
    return {};
  };
}

ReadAt saved_read_at(std::shared_ptr<const std::vector<uint8_t>> bytes, uint64_t start) {
  return [bytes, start](uint64_t offset, std::span<uint8_t> out) -> Result<void> {
    if (offset < start || offset - start > bytes->size() || bytes->size() - (offset - start) < out.size())
      return split_damaged("the saved index does not hold it");
    if (!out.empty()) std::memcpy(out.data(), bytes->data() + (offset - start), out.size());
    return {};
  };
}

Result<std::vector<uint8_t>> read_bytes(const ReadAt& read, uint64_t offset, uint64_t len) {
  std::vector<uint8_t> out(len);
  TRY(read(offset, out));
  return out;
}

// ---- End records ----

EndRecord parse_end_record(std::span<const uint8_t> bytes, size_t pos) {
  const uint8_t* p = bytes.data() + pos;
  EndRecord r;
  r.disk = le16(p + 4);
  r.directory_disk = le16(p + 6);
  r.entries_on_disk = le16(p + 8);
  r.total_entries = le16(p + 10);
  r.directory_size = le32(p + 12);
  r.directory_offset = le32(p + 16);
  r.comment_length = le16(p + 20);
  return r;
}

std::vector<size_t> find_end_records(std::span<const uint8_t> bytes) {
  std::vector<size_t> out;
  if (bytes.size() < 22) return out;
  for (size_t e = bytes.size(); e >= 22; --e) {
    size_t p = e - 22;
    if (le32(bytes.data() + p) == SIG_END && e + le16(bytes.data() + p + 20) <= bytes.size()) out.push_back(p);
  }
  return out;
}

namespace {

Zip64EndRecord parse_zip64_end(const uint8_t* p, uint64_t offset) {
  Zip64EndRecord z;
  z.offset = offset;
  z.record_size = le64(p + 4);
  z.disk = le32(p + 16);
  z.directory_disk = le32(p + 20);
  z.entries_on_disk = le64(p + 24);
  z.total_entries = le64(p + 32);
  z.directory_size = le64(p + 40);
  z.directory_offset = le64(p + 48);
  return z;
}

}  // namespace

std::optional<Zip64EndRecord> find_zip64_end_record(std::span<const uint8_t> bytes, uint64_t start, size_t locator_pos,
                                                    const ReadAt& read) {
  if (locator_pos >= 56) {
    for (size_t q = locator_pos - 56 + 1; q-- > 0;) {
      if (le32(bytes.data() + q) == SIG_ZIP64_END && le64(bytes.data() + q + 4) == locator_pos - q - 12)
        return parse_zip64_end(bytes.data() + q, start + q);
    }
  }
  if (locator_pos + 20 > bytes.size()) return std::nullopt;
  uint64_t offset = le64(bytes.data() + locator_pos + 8);
  uint64_t locator_abs = start + locator_pos;
  if (offset >= UINT64_MAX - 56 || offset + 56 > locator_abs) return std::nullopt;
  std::array<uint8_t, 56> rec{};
  if (!read(offset, rec)) return std::nullopt;
  if (le32(rec.data()) != SIG_ZIP64_END || offset + 12 + le64(rec.data() + 4) != locator_abs) return std::nullopt;
  return parse_zip64_end(rec.data(), offset);
}

Error split_index_damaged_error(std::string_view text) {
  return Error::wrap(Damaged{},
                     Error(text::format("the index of this split ZIP is damaged: {}. Nothing was modified", text)));
}

Result<void> check_part_number(const storage::VolumeTable& parts, uint64_t disk) {
  size_t n = parts.size();
  if (n == 0) return fail("this split ZIP has no parts");
  if (disk == n - 1) return {};
  const auto& first = parts.front().path;
  if (disk > n - 1) {
    auto name = storage::split_zip_part_name(first, n - 1);
    std::filesystem::path missing = name ? *name : first;
    std::string why = text::format(
        "{} is missing: this split ZIP has {} parts. Put the missing parts next to {} and try again. Nothing was "
        "modified",
        missing, disk + 1, first);
    return fail(Error::of(storage::MissingVolume{missing, why}));
  }
  return fail(
      "{} does not belong to this split ZIP, whose index says it has {} {}. Move it away and try again. "
      "Nothing was modified",
      parts[disk].path, disk + 1, disk == 0 ? "part" : "parts");
}

namespace {

Result<SplitIndex> try_split_candidate(const ReadAt& read, uint64_t lowest, const storage::VolumeTable& parts,
                                       std::span<const uint8_t> bytes, uint64_t base, size_t pos) {
  EndRecord rec = parse_end_record(bytes, pos);
  if (rec.disk != 0xffff) TRY(check_part_number(parts, rec.disk));
  uint64_t disk = rec.disk, dir_disk = rec.directory_disk, on_disk = rec.entries_on_disk, total = rec.total_entries;
  uint64_t dir_size = rec.directory_size, dir_offset = rec.directory_offset;
  uint64_t records_begin = base + pos;
  SplitIndex index;
  if (pos >= 20 && le32(bytes.data() + pos - 20) == SIG_ZIP64_LOCATOR) {
    const uint8_t* loc = bytes.data() + pos - 20;
    uint32_t loc_disk = le32(loc + 4);
    uint64_t loc_offset = le64(loc + 8);
    uint32_t total_disks = le32(loc + 16);
    uint64_t locator_abs = base + pos - 20;
    if (loc_disk >= parts.size()) TRY(check_part_number(parts, loc_disk));
    if (!within_part(parts, loc_disk, loc_offset)) return split_damaged("the ZIP64 end record is outside the set");
    uint64_t abs = parts[loc_disk].start + loc_offset;
    if (abs < lowest || abs > UINT64_MAX - 57 || abs + 56 > locator_abs)
      return split_damaged("the ZIP64 end record overlaps its locator");
    auto z64 = TRY(read_bytes(read, abs, 56));
    if (le32(z64.data()) != SIG_ZIP64_END || abs + 12 + le64(z64.data() + 4) != locator_abs)
      return split_damaged("there is no ZIP64 end record where its locator points");
    Zip64EndRecord z = parse_zip64_end(z64.data(), abs);
    bool agree = (rec.disk == 0xffff || rec.disk == z.disk) &&
                 (rec.directory_disk == 0xffff || rec.directory_disk == z.directory_disk) &&
                 (rec.entries_on_disk == 0xffff || rec.entries_on_disk == z.entries_on_disk) &&
                 (rec.total_entries == 0xffff || rec.total_entries == z.total_entries) &&
                 (rec.directory_size == 0xffffffff || rec.directory_size == z.directory_size) &&
                 (rec.directory_offset == 0xffffffff || rec.directory_offset == z.directory_offset);
    if (!agree) return split_damaged("the end record and the ZIP64 end record disagree");
    if (total_disks >= 2 && total_disks != uint64_t{z.disk} + 1)
      return split_damaged("the ZIP64 locator counts another number of parts");
    disk = z.disk;
    dir_disk = z.directory_disk;
    on_disk = z.entries_on_disk;
    total = z.total_entries;
    dir_size = z.directory_size;
    dir_offset = z.directory_offset;
    records_begin = abs;
    index.zip64 = true;
  }
  TRY(check_part_number(parts, disk));
  if (total < on_disk) return split_damaged("the last part holds more entries than the whole archive");
  if (!within_part(parts, dir_disk, dir_offset)) return split_damaged("the central directory is outside the set");
  uint64_t dir_abs = parts[dir_disk].start + dir_offset;
  if (dir_abs < lowest || dir_abs > records_begin || records_begin - dir_abs != dir_size)
    return split_damaged("the central directory does not end where the end records begin");
  if (dir_size > MAX_INDEX_IN_MEMORY)
    return fail("the index of this split ZIP is larger than Kestrune keeps in memory. Nothing was modified");
  index.central_directory = TRY(read_bytes(read, dir_abs, dir_size));
  index.directory_offset = dir_abs;
  const auto& cd = index.central_directory;
  size_t p = 0;
  while (p < cd.size()) {
    if (cd.size() - p < 46 || le32(cd.data() + p) != SIG_CENTRAL)
      return split_damaged("a record is not where the previous one ends");
    const uint8_t* r = cd.data() + p;
    size_t nlen = le16(r + 28), xlen = le16(r + 30), clen = le16(r + 32);
    if (46 + nlen + xlen + clen > cd.size() - p) return split_damaged("a record runs past the central directory");
    if (le16(r + 8) & FLAG_ENCRYPTED_DIRECTORY)
      return fail(
          "this split ZIP's central directory is encrypted, which Kestrune does not read. Nothing was modified");
    uint64_t e_disk = le16(r + 34), e_offset = le32(r + 42);
    bool nu = le32(r + 24) == 0xffffffff, nc = le32(r + 20) == 0xffffffff, no = e_offset == 0xffffffff,
         nd = e_disk == 0xffff;
    Zip64Values v;
    if (!zip64_values(std::span<const uint8_t>(r + 46 + nlen, xlen), nu, nc, no, nd, v))
      return split_damaged("a record's ZIP64 field is missing");
    if (v.offset) e_offset = *v.offset;
    if (v.disk) e_disk = *v.disk;
    if (!within_part(parts, e_disk, e_offset)) return split_damaged("an entry is recorded past the end of its part");
    index.entries.push_back({parts[e_disk].start + e_offset, p, p + 46 + nlen + xlen + clen});
    p += 46 + nlen + xlen + clen;
  }
  if (index.entries.size() != total)
    return split_damaged("the central directory holds another number of entries than the end record says");
  index.comment.assign(bytes.begin() + pos + 22, bytes.begin() + pos + 22 + rec.comment_length);
  return index;
}

}  // namespace

Result<SplitIndex> read_end_records(const ReadAt& read, uint64_t lowest, const storage::VolumeTable& parts) {
  if (parts.empty()) return split_damaged("the last part has no end record");
  uint64_t end = parts.back().start + parts.back().length;
  uint64_t n = std::min(end > lowest ? end - lowest : 0, END_SEARCH);
  uint64_t base = end - n;
  auto bytes = TRY(read_bytes(read, base, n));
  auto candidates = find_end_records(bytes);
  if (candidates.empty()) return split_damaged("the last part has no end record");
  if (candidates.size() > 8)
    return split_damaged(text::format(
        "the last part ends in more than {} end records, so the real one cannot be told from a forged one", 8));
  std::vector<SplitIndex> found;
  std::optional<Error> only_error;
  for (size_t pos : candidates) {
    auto r = try_split_candidate(read, lowest, parts, bytes, base, pos);
    if (r) found.push_back(std::move(*r));
    else if (candidates.size() == 1) only_error = std::move(r.error());
  }
  if (found.size() == 1) return std::move(found.front());
  if (found.empty()) {
    if (only_error) return fail(std::move(*only_error));
    return split_damaged("no end record at the end of the last part holds together");
  }
  return split_damaged(
      "the last part ends in more than one readable index, so the real one cannot be told from a "
      "forged one");
}

Result<void> check_split_entries(const ReadAt& read, const SplitIndex& index) {
  const auto& cd = index.central_directory;
  for (const auto& e : index.entries) {
    const uint8_t* r = cd.data() + e.record_start;
    size_t nlen = le16(r + 28), xlen = le16(r + 30);
    std::string_view name(reinterpret_cast<const char*>(r + 46), nlen);
    auto refuse = [&]() {
      return fail(
          "'{}' is not where the index of this split ZIP says, or differs from it, so a part is damaged, in "
          "the wrong place or from another copy of the archive. Nothing was modified",
          shown(name));
    };
    auto local = read_bytes(read, e.header_offset, 30 + nlen);
    if (!local) return refuse();
    const uint8_t* l = local->data();
    uint16_t lflags = le16(l + 6);
    if (le32(l) != SIG_LOCAL || le16(l + 8) != le16(r + 10) || (lflags & 1) != (le16(r + 8) & 1) ||
        std::memcmp(l + 30, r + 46, nlen) != 0)
      return refuse();
    uint32_t crc = le32(l + 14);
    if (lflags & FLAG_DESCRIPTOR) {
      uint64_t csize = le32(r + 20);
      if (csize == 0xffffffff) {
        Zip64Values v;
        if (!zip64_values(std::span<const uint8_t>(r + 46 + nlen, xlen), le32(r + 24) == 0xffffffff, true, false, false,
                          v))
          return refuse();
        csize = *v.compressed;
      }
      uint64_t at = e.header_offset + 30 + nlen + le16(l + 28);
      if (UINT64_MAX - at < csize) return refuse();
      auto desc = read_bytes(read, at + csize, 8);
      if (!desc) {
        if (io_kind(desc.error()) == IoKind::UnexpectedEof) return refuse();
        return fail(std::move(desc.error()));
      }
      crc = le32(desc->data()) == SIG_DESCRIPTOR ? le32(desc->data() + 4) : le32(desc->data());
    }
    if (crc != le32(r + 16)) return refuse();
  }
  return {};
}

Result<std::vector<uint8_t>> load_saved_index(std::span<const uint8_t> saved, uint64_t saved_start, size_t end_pos,
                                              uint64_t live_length) {
  auto bad = [] { return fail(std::string(DAMAGED_SAVED_INDEX)); };
  if (end_pos > saved.size() || saved.size() - end_pos < 22 || le32(saved.data() + end_pos) != SIG_END) return bad();
  EndRecord rec = parse_end_record(saved, end_pos);
  if (saved.size() - end_pos - 22 < rec.comment_length) return bad();
  uint64_t dir_size = rec.directory_size, dir_offset = rec.directory_offset, total = rec.total_entries;
  size_t records_begin = end_pos;
  bool zip64 = false;
  if (end_pos >= 20 && le32(saved.data() + end_pos - 20) == SIG_ZIP64_LOCATOR) {
    size_t locator = end_pos - 20;
    bool found = false;
    if (end_pos >= 76) {
      for (size_t q = end_pos - 76 + 1; q-- > 0;) {
        if (le32(saved.data() + q) == SIG_ZIP64_END && le64(saved.data() + q + 4) == locator - q - 12) {
          Zip64EndRecord z = parse_zip64_end(saved.data() + q, saved_start + q);
          dir_size = z.directory_size;
          dir_offset = z.directory_offset;
          total = z.total_entries;
          records_begin = q;
          found = true;
          break;
        }
      }
    }
    if (!found) return bad();
    zip64 = true;
  }
  if (dir_size > records_begin) return bad();
  size_t dir_pos = records_begin - dir_size;
  uint64_t dir_abs = saved_start + dir_pos;
  if (dir_abs < dir_offset) return bad();
  uint64_t shift = dir_abs - dir_offset;
  if (live_length < shift) return bad();
  std::vector<uint8_t> out;
  uint64_t copied = 0, walked = 0;
  size_t p = dir_pos;
  while (p < records_begin) {
    if (records_begin - p < 46 || le32(saved.data() + p) != SIG_CENTRAL) return bad();
    const uint8_t* r = saved.data() + p;
    size_t nlen = le16(r + 28), xlen = le16(r + 30), clen = le16(r + 32);
    size_t len = 46 + nlen + xlen + clen;
    if (len > records_begin - p) return bad();
    uint64_t offset = le32(r + 42);
    if (offset == 0xffffffff) {
      Zip64Values v;
      if (!zip64_values(std::span<const uint8_t>(r + 46 + nlen, xlen), le32(r + 24) == 0xffffffff,
                        le32(r + 20) == 0xffffffff, true, false, v))
        return bad();
      offset = *v.offset;
    }
    if (offset < UINT64_MAX - shift && offset + shift < live_length) {
      out.insert(out.end(), r, r + len);
      ++copied;
    }
    ++walked;
    p += len;
  }
  if (p != records_begin || walked != total) return bad();
  uint64_t size = out.size();
  write_end_records(out, zip64, 0, copied, size, live_length - shift, saved.subspan(end_pos + 22, rec.comment_length));
  return out;
}

// ---- The index read into entries ----

namespace {

// The name of the first Unicode path field (version 1, a CRC-32, the name in
// UTF-8) whose CRC-32 is the stored name's. Another CRC-32 means the field
// belongs to an earlier name: a tool renamed the entry and left it behind.
std::optional<std::string_view> unicode_path(std::string_view stored, std::span<const uint8_t> extra,
                                             const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    const uint8_t* d = extra.data() + b.start;
    if (b.id != EXTRA_UNICODE_PATH || b.size < 6 || d[0] != 1) continue;
    const auto crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(stored.data()), static_cast<uInt>(stored.size())));
    if (le32(d + 1) != crc) continue;
    std::string_view name(reinterpret_cast<const char*>(d + 5), b.size - 5);
    if (text::is_valid_utf8(name)) return name;
  }
  return std::nullopt;
}

// The time of the first extended timestamp that carries one, or of the first
// NTFS field whose modification time is not 0.
std::optional<archive::Time> extra_time(std::span<const uint8_t> extra, const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    const uint8_t* d = extra.data() + b.start;
    if (b.id == 0x5455 && b.size >= 5 && (d[0] & 1)) return archive::Time{static_cast<int64_t>(le32(d + 1)), 0};
    if (b.id == 0x000a && b.size >= 4) {
      size_t p = 4;
      while (b.size - p >= 4) {
        uint16_t tag = le16(d + p);
        size_t size = le16(d + p + 2);
        if (b.size - p - 4 < size) break;
        if (tag == 1 && size >= 24) {
          uint64_t t = le64(d + p + 4);
          if (t) {
            int64_t sec = static_cast<int64_t>(t / 10'000'000) - 11'644'473'600LL;
            return archive::Time{sec, static_cast<uint32_t>((t % 10'000'000) * 100)};
          }
          break;
        }
        p += 4 + size;
      }
    }
  }
  return std::nullopt;
}

// The WinZip AES field and the time of the extra fields, central or local.
// The AES field names the method under the encryption only where the entry's
// own method says AES; on another entry it would replace a true method.
void apply_aes_and_time(Entry& e, std::span<const uint8_t> extra, const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    if (e.method == METHOD_AES && b.id == 0x9901 && b.size >= 7) {
      const uint8_t* d = extra.data() + b.start;
      e.set_aes(AesInfo{static_cast<AesVersion>(le16(d)), static_cast<zip::crypto::AesStrength>(d[4]), le16(d + 5)});
      break;
    }
  }
  if (auto t = extra_time(extra, blocks)) {
    e.has_extra_time = true;
    e.extra_time_sec = t->sec;
    e.extra_time_nsec = t->nsec;
  }
}

// One central directory record at `p` of `cd` (bounds already checked) into a
// fresh entry `e`, its name into `names`; header offsets are moved by
// `shift`, the bytes in front of the ZIP.
Result<void> parse_entry(Entry& e, NameArena& names, const uint8_t* r, uint64_t shift) {
  e.version_made_by = le16(r + 4);
  e.flags = le16(r + 8);
  e.method = le16(r + 10);
  e.dos_time = le16(r + 12);
  e.dos_date = le16(r + 14);
  e.crc32 = le32(r + 16);
  e.compressed_size = le32(r + 20);
  e.uncompressed_size = le32(r + 24);
  size_t nlen = le16(r + 28), xlen = le16(r + 30);
  e.disk = le16(r + 34);
  e.external_attributes = le32(r + 38);
  uint64_t offset = le32(r + 42);
  const std::string_view stored(reinterpret_cast<const char*>(r + 46), nlen);
  std::span<const uint8_t> extra(r + 46 + nlen, xlen);
  const std::vector<Block> blocks = extra_blocks(extra);
  bool nu = e.uncompressed_size == 0xffffffff, nc = e.compressed_size == 0xffffffff, no = offset == 0xffffffff,
       nd = e.disk == 0xffff;
  Zip64Values v;
  if (!zip64_values(extra, nu, nc, no, false, v))
    return fail("the ZIP64 field of '{}' is missing or too short", shown(stored));
  if (v.uncompressed) e.uncompressed_size = *v.uncompressed;
  if (v.compressed) e.compressed_size = *v.compressed;
  if (v.offset) offset = *v.offset;
  if (nd) {
    Zip64Values d;
    if (zip64_values(extra, nu, nc, no, true, d) && d.disk) e.disk = *d.disk;
    else e.disk_unreadable = true;
  }
  if (UINT64_MAX - offset < shift) return fail("the local header offset of '{}' overflows 64 bits", shown(stored));
  e.header_offset = offset + shift;
  apply_aes_and_time(e, extra, blocks);
  e.set_raw_name(names.add(unicode_path(stored, extra, blocks).value_or(stored)));
  return {};
}

// The saturated sizes of a local header from its ZIP64 field, which should
// hold both; writers that give only the saturated one put it first.
void local_zip64_sizes(std::span<const uint8_t> extra, const std::vector<Block>& blocks, uint64_t& uncompressed,
                       uint64_t& compressed) {
  for (const Block& b : blocks) {
    if (b.id != 0x0001) continue;
    const uint8_t* d = extra.data() + b.start;
    bool used_u = false;
    if (uncompressed == 0xffffffff && b.size >= 8) {
      uncompressed = le64(d);
      used_u = true;
    }
    if (compressed == 0xffffffff) {
      const size_t at = used_u || b.size >= 16 ? 8 : 0;
      if (b.size >= at + 8) compressed = le64(d + at);
    }
    break;
  }
}

// The local sizes against the central record's: the sizes that differ, or
// Unread when none does; a saturated size whose ZIP64 value was not read is
// not compared.
LocalCheck compare_sizes(const Entry& e, uint64_t compressed, uint64_t uncompressed) {
  LocalCheck differ = LocalCheck::Unread;
  if (compressed != 0xffffffff && compressed != e.compressed_size) differ = differ | LocalCheck::CompressedSize;
  if (uncompressed != 0xffffffff && uncompressed != e.uncompressed_size)
    differ = differ | LocalCheck::UncompressedSize;
  return differ;
}

// A data descriptor as its bytes read: the CRC-32 after the optional
// signature, then the two sizes, 4 bytes each, or 8 after a ZIP64 entry.
struct DescriptorReading {
  uint64_t compressed = 0, uncompressed = 0;
  bool sizes_read = false;
};

// The reading of a descriptor whose CRC-32 is the entry's: the form whose
// sizes agree, else the 4-byte form unless the central sizes need 8 bytes.
// None when no reading finds the CRC. The signature is optional, so a first
// word equal to it may be the CRC itself.
std::optional<DescriptorReading> read_descriptor(const Entry& e, std::span<const uint8_t> d) {
  std::optional<DescriptorReading> first;
  for (size_t at : {size_t{4}, size_t{0}}) {
    if (at == 4 && (d.size() < 8 || le32(d.data()) != SIG_DESCRIPTOR)) continue;
    if (d.size() < at + 4 || le32(d.data() + at) != e.crc32) continue;
    const uint8_t* p = d.data() + at + 4;
    const size_t left = d.size() - at - 4;
    std::optional<DescriptorReading> narrow, wide;
    if (left >= 8) narrow = DescriptorReading{le32(p), le32(p + 4), true};
    if (left >= 16) wide = DescriptorReading{le64(p), le64(p + 8), true};
    for (const auto& r : {narrow, wide})
      if (r && r->compressed == e.compressed_size && r->uncompressed == e.uncompressed_size) return r;
    const bool needs_wide = e.compressed_size >= 0xffffffff || e.uncompressed_size >= 0xffffffff;
    const std::optional<DescriptorReading> likely = needs_wide && wide ? wide : narrow ? narrow : wide;
    if (!likely) return DescriptorReading{};
    if (!first) first = likely;
  }
  return first;
}

LocalCheck compare_descriptor(const Entry& e, std::span<const uint8_t> d) {
  // Some writers set bit 3 and write no descriptor: the next record then
  // follows the data.
  if (le32(d.data()) == SIG_LOCAL || le32(d.data()) == SIG_CENTRAL) return LocalCheck::Agrees;
  const std::optional<DescriptorReading> r = read_descriptor(e, d);
  if (!r) return LocalCheck::DescriptorCrc;
  if (r->sizes_read && (r->compressed != e.compressed_size || r->uncompressed != e.uncompressed_size))
    return LocalCheck::DescriptorSize;
  return LocalCheck::Agrees;
}

// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string_view>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

LocalCheck compare_local_header(const Entry& e, std::span<const uint8_t> fixed, std::span<const uint8_t> extra,
                                std::optional<std::span<const uint8_t>> descriptor) {
  const uint8_t* l = fixed.data();
  const uint16_t flags = le16(l + 6);
  if (le16(l + 8) != e.method) return LocalCheck::Method;
  if ((flags & FLAG_ENCRYPTED) != (e.flags & FLAG_ENCRYPTED)) return LocalCheck::Encryption;
  // Under an encrypted central directory the local CRC and sizes are masked;
  // the local bit alone does not say so, as it can be set on any header.
  if ((flags & FLAG_ENCRYPTED_DIRECTORY) && (e.flags & FLAG_ENCRYPTED_DIRECTORY)) return LocalCheck::Agrees;
  if (flags & FLAG_DESCRIPTOR) {
    if (!descriptor || descriptor->size() < 8) return LocalCheck::Agrees;
    return compare_descriptor(e, *descriptor);
  }
  const LocalCheck crc = le32(l + 14) != e.crc32 ? LocalCheck::Crc : LocalCheck::Unread;
  const uint64_t compressed = le32(l + 18), uncompressed = le32(l + 22);
  LocalCheck sizes = compare_sizes(e, compressed, uncompressed);
  if (compressed == 0xffffffff || uncompressed == 0xffffffff) {
    // A local ZIP64 field should hold both sizes, yet some writers give only
    // the saturated ones, as a central record does, and still declare room
    // for both: the sizes agree when either reading does.
    uint64_t both_c = compressed, both_u = uncompressed;
    local_zip64_sizes(extra, extra_blocks(extra), both_u, both_c);
    sizes = compare_sizes(e, both_c, both_u);
    Zip64Values v;
    (void)zip64_values(extra, uncompressed == 0xffffffff, compressed == 0xffffffff, false, false, v);
    if (compare_sizes(e, v.compressed.value_or(compressed), v.uncompressed.value_or(uncompressed)) ==
        LocalCheck::Unread)
      sizes = LocalCheck::Unread;
  }
  const LocalCheck differ = crc | sizes;
  return differ == LocalCheck::Unread ? LocalCheck::Agrees : differ;
}

std::optional<Error> local_header_damage(const Entry& e, LocalCheck check, std::span<const uint8_t> descriptor) {
  auto damage = [](Fault fault, std::string text) {
    return std::optional<Error>(Error::wrap(DamagedData{fault}, Error::wrap(RecordsDisagree{}, Error(std::move(text)))));
  };
  if (!disagrees(check)) return std::nullopt;
  if (names_field(check, LocalCheck::Method))
    return damage(Fault::Decode, "its local header names another compression method than the central directory");
  if (names_field(check, LocalCheck::Encryption))
    return damage(Fault::Decode, "its local header and the central directory disagree on whether it is encrypted");
  if (names_field(check, LocalCheck::DescriptorCrc))
    return damage(Fault::Checksum, "its data descriptor records another CRC-32 than the central directory");
  if (names_field(check, LocalCheck::DescriptorSize)) {
    const std::optional<DescriptorReading> r = read_descriptor(e, descriptor);
    if (!r || !r->sizes_read)
      return damage(Fault::Decode, "its data descriptor records other sizes than the central directory");
    const bool compressed = r->compressed != e.compressed_size, uncompressed = r->uncompressed != e.uncompressed_size;
    if (compressed && uncompressed)
      return damage(Fault::Decode,
                    text::format("its data descriptor records another compressed and uncompressed size ({} and {} "
                                 "bytes) than the central directory ({} and {} bytes)",
                                 r->compressed, r->uncompressed, e.compressed_size, e.uncompressed_size));
    return damage(Fault::Decode, text::format("its data descriptor records another {} size ({} bytes) than the "
                                              "central directory ({} bytes)",
                                              compressed ? "compressed" : "uncompressed",
                                              compressed ? r->compressed : r->uncompressed,
                                              compressed ? e.compressed_size : e.uncompressed_size));
  }
  std::vector<std::string_view> fields;
  if (names_field(check, LocalCheck::Crc)) fields.push_back("CRC-32");
  if (names_field(check, LocalCheck::CompressedSize)) fields.push_back("compressed size");
  if (names_field(check, LocalCheck::UncompressedSize)) fields.push_back("uncompressed size");
  return damage(names_field(check, LocalCheck::Crc) ? Fault::Checksum : Fault::Decode,
                text::format("its local header records another {} than the central directory", listed(fields)));
}

std::pair<uint16_t, uint16_t> local_name_extra_lengths(std::span<const uint8_t> fixed) {
  return {le16(fixed.data() + 26), le16(fixed.data() + 28)};
}

Entry parse_local_header(std::span<const uint8_t> bytes, uint64_t header_offset, NameArena& names) {
  const uint8_t* l = bytes.data();
  Entry e;
  e.flags = le16(l + 6);
  e.method = le16(l + 8);
  e.dos_time = le16(l + 10);
  e.dos_date = le16(l + 12);
  e.crc32 = le32(l + 14);
  e.compressed_size = le32(l + 18);
  e.uncompressed_size = le32(l + 22);
  const size_t nlen = le16(l + 26), xlen = le16(l + 28);
  const std::string_view stored(reinterpret_cast<const char*>(l + LOCAL_HEADER), nlen);
  std::span<const uint8_t> extra(l + LOCAL_HEADER + nlen, xlen);
  const std::vector<Block> blocks = extra_blocks(extra);
  local_zip64_sizes(extra, blocks, e.uncompressed_size, e.compressed_size);
  apply_aes_and_time(e, extra, blocks);
  e.header_offset = header_offset;
  e.set_raw_name(names.add(unicode_path(stored, extra, blocks).value_or(stored)));
  e.set_data_start(header_offset + LOCAL_HEADER + nlen + xlen);
  return e;
}

std::optional<std::pair<Entry, size_t>> parse_central_record(std::span<const uint8_t> bytes, NameArena& names) {
  if (bytes.size() < 46 || le32(bytes.data()) != SIG_CENTRAL) return std::nullopt;
  const size_t len = 46 + size_t{le16(bytes.data() + 28)} + le16(bytes.data() + 30) + le16(bytes.data() + 32);
  if (bytes.size() < len) return std::nullopt;
  Entry e;
  if (!parse_entry(e, names, bytes.data(), 0)) return std::nullopt;
  return std::pair<Entry, size_t>(e, len);
}

namespace {

struct EndChoice {
  uint64_t records_start;
  uint64_t directory_size, directory_offset, total;
  bool zip64;
};

Result<Archive> archive_from(const ReadAt& read, std::span<const uint8_t> tail, uint64_t base, size_t pos,
                             IndexMode mode) {
  EndRecord rec = parse_end_record(tail, pos);
  EndChoice c{base + pos, rec.directory_size, rec.directory_offset, rec.total_entries, false};
  bool several_disks =
      (rec.disk != 0 && rec.disk != 0xffff) || (rec.directory_disk != 0 && rec.directory_disk != 0xffff);
  if (pos >= 20 && le32(tail.data() + pos - 20) == SIG_ZIP64_LOCATOR) {
    auto z = find_zip64_end_record(tail, base, pos - 20, read);
    if (z) {
      c = {z->offset, z->directory_size, z->directory_offset, z->total_entries, true};
      several_disks = z->disk != 0 || z->directory_disk != 0;
    } else if (mode == IndexMode::Strict) {
      return fail("the ZIP64 end record that the locator announces is missing");
    }
  }
  if (several_disks) return fail("the index says the archive spans several disks");
  if (c.directory_size > c.records_start) return fail("the central directory would begin before the file does");
  uint64_t dir_start = c.records_start - c.directory_size;
  if (c.directory_offset > dir_start) return fail("the central directory is not where the end record says");
  if (c.directory_size > MAX_INDEX_IN_MEMORY)
    return fail("the central directory is larger than Kestrune keeps in memory");
  Archive a;
  a.prefix = dir_start - c.directory_offset;
  a.directory_start = dir_start;
  a.directory_size = c.directory_size;
  a.end_records_start = c.records_start;
  a.end_record = base + pos;
  a.zip64 = c.zip64;
  a.comment.assign(tail.begin() + pos + 22, tail.begin() + pos + 22 + rec.comment_length);
  auto cd = TRY(read_bytes(read, dir_start, c.directory_size));
  // No more entries than records of the smallest size fit in the directory.
  a.entries.reserve(static_cast<size_t>(std::min<uint64_t>(c.total, cd.size() / 46)));
  size_t p = 0;
  while (p < cd.size()) {
    if (cd.size() - p < 46 || le32(cd.data() + p) != SIG_CENTRAL)
      return fail("a central directory record is not where the previous one ends");
    const uint8_t* r = cd.data() + p;
    size_t len = 46 + size_t{le16(r + 28)} + le16(r + 30) + le16(r + 32);
    if (len > cd.size() - p) return fail("a central directory record runs past the directory");
    if (le16(r + 8) & FLAG_ENCRYPTED_DIRECTORY)
      return fail("the central directory is encrypted, which Kestrune does not read");
    // Filled in place: an entry is large to move.
    TRY(parse_entry(a.entries.emplace_back(), *a.names, r, a.prefix));
    p += len;
  }
  // Writers without ZIP64 that wrap the 16-bit count are accepted.
  uint64_t n = a.entries.size();
  if (c.zip64 ? n != c.total : (n & 0xffff) != c.total)
    return fail("the central directory holds {} entries, but the end record says {}", n, c.total);
  return a;
}

}  // namespace

Result<Archive> read_archive(const ReadAt& read, uint64_t length, IndexMode mode) {
  if (length < 22) return fail("the file is too short to hold a ZIP index");
  uint64_t n = std::min(length, END_SEARCH);
  uint64_t base = length - n;
  auto tail = TRY(read_bytes(read, base, n));
  auto candidates = find_end_records(tail);
  if (candidates.empty()) return fail("there is no end of central directory record");
  // The record nearest the end that leads to a readable directory wins; an
  // empty directory only when no record leads to entries (an empty end
  // record is easily met inside a comment).
  std::optional<Error> first;
  std::optional<Archive> empty;
  for (size_t pos : candidates) {
    auto a = archive_from(read, tail, base, pos, mode);
    if (a && !a->entries.empty()) return a;
    if (a && !empty) empty = std::move(*a);
    if (!a && !first) first = std::move(a.error());
  }
  if (empty) return std::move(*empty);
  return fail(std::move(*first));
}

namespace {

struct LocalRead {
  uint64_t data_start = 0;
  LocalCheck check = LocalCheck::Unread;
};

// Where a streamed entry's data descriptor begins, when its first 8 bytes
// lie before `limit` (the central directory's start).
std::optional<uint64_t> descriptor_at(const Entry& e, uint64_t data_start, uint64_t limit) {
  if (UINT64_MAX - data_start < e.compressed_size) return std::nullopt;
  const uint64_t at = data_start + e.compressed_size;
  if (at > limit || limit - at < 8) return std::nullopt;
  return at;
}

// The bytes of a streamed entry's data descriptor that compare_local_header
// reads, none where no descriptor lies before `limit`: the first 8, then, when
// they hold the entry's CRC-32, the 4-byte sizes, and the 8-byte ones only
// where the entry needs them or the first reading is the start of them. A
// read never goes past the descriptor itself, whose next bytes may be
// released already.
Result<std::vector<uint8_t>> read_descriptor_bytes(const Entry& e, const ReadAt& read, uint64_t data_start,
                                                   uint64_t limit) {
  const std::optional<uint64_t> at = descriptor_at(e, data_start, limit);
  if (!at) return std::vector<uint8_t>();
  auto get = [&](size_t n) -> Result<std::vector<uint8_t>> {
    auto bytes = read_bytes(read, *at, n);
    if (!bytes)
      return fail(std::move(bytes.error()).context("reading the data descriptor of '{}'", shown(e.raw_name())));
    return bytes;
  };
  std::vector<uint8_t> d = TRY(get(8));
  size_t crc_at = 0;
  if (le32(d.data()) == SIG_DESCRIPTOR && le32(d.data() + 4) == e.crc32) crc_at = 4;
  else if (le32(d.data()) != e.crc32) return d;
  if (limit - *at < crc_at + 12) return d;
  d = TRY(get(crc_at + 12));
  const uint64_t c = le32(d.data() + crc_at + 4), u = le32(d.data() + crc_at + 8);
  if (c == e.compressed_size && u == e.uncompressed_size) return d;
  const bool wide = e.compressed_size >= 0xffffffff || e.uncompressed_size >= 0xffffffff ||
                    (c == (e.compressed_size & 0xffffffff) && u == e.compressed_size >> 32);
  if (!wide || limit - *at < crc_at + 20) return d;
  return get(crc_at + 20);
}

// Whether the local header's sizes are compared through its ZIP64 field.
bool needs_local_zip64(std::span<const uint8_t> fixed) {
  const uint16_t flags = le16(fixed.data() + 6);
  if (flags & (FLAG_DESCRIPTOR | FLAG_ENCRYPTED_DIRECTORY)) return false;
  return le32(fixed.data() + 18) == 0xffffffff || le32(fixed.data() + 22) == 0xffffffff;
}

// The local extra field of the entry's header, read alone.
Result<std::vector<uint8_t>> read_local_extra(const Entry& e, const ReadAt& read, std::span<const uint8_t> fixed) {
  auto extra = read_bytes(read, e.header_offset + LOCAL_HEADER + le16(fixed.data() + 26), le16(fixed.data() + 28));
  if (!extra) return fail(std::move(extra.error()).context("reading the local header of '{}'", shown(e.raw_name())));
  return extra;
}

// The entry's data start and how its local header compares with it, from
// the header's fixed bytes where the data start is not known yet; with
// `descriptor_limit`, the descriptor of a streamed entry is read as well.
Result<LocalRead> read_local(const Entry& e, const ReadAt& read, std::optional<uint64_t> descriptor_limit) {
  if (auto known = e.data_start()) return LocalRead{*known, e.local_check};
  std::array<uint8_t, LOCAL_HEADER> local{};
  if (auto r = read(e.header_offset, local); !r)
    return fail(std::move(r.error()).context("reading the local header of '{}'", shown(e.raw_name())));
  if (le32(local.data()) != SIG_LOCAL)
    return fail("'{}' has no local header where the index says", shown(e.raw_name()));
  uint64_t len = 30 + uint64_t{le16(local.data() + 26)} + le16(local.data() + 28);
  if (UINT64_MAX - e.header_offset < len) return fail("the local header of '{}' ends past 2^64", shown(e.raw_name()));
  LocalRead out{e.header_offset + len, LocalCheck::Unread};
  if (!descriptor_limit) return out;
  std::vector<uint8_t> descriptor;
  std::optional<std::span<const uint8_t>> seen;
  if (le16(local.data() + 6) & FLAG_DESCRIPTOR) {
    descriptor = TRY(read_descriptor_bytes(e, read, out.data_start, *descriptor_limit));
    if (!descriptor.empty()) seen = descriptor;
  }
  std::vector<uint8_t> extra;
  if (needs_local_zip64(local)) extra = TRY(read_local_extra(e, read, local));
  out.check = compare_local_header(e, local, extra, seen);
  return out;
}

}  // namespace

Result<uint64_t> data_start_of(const Entry& e, const ReadAt& read) {
  return TRY(read_local(e, read, std::nullopt)).data_start;
}

namespace {

// The data starts of the entries, as data_start_of finds them, from local
// headers read a window at a time instead of one read each. Only headers that
// lie wholly before the central directory are looked at; an entry whose
// header is not there, or whose window cannot be read, is left to
// data_start_of, which reports it.
void read_data_starts_ahead(Archive& archive, const ReadAt& read) {
  constexpr uint64_t WINDOW = 256 * 1024;
  std::vector<uint8_t> window;
  uint64_t window_start = 0;
  for (auto& e : archive.entries) {
    if (e.data_start()) continue;
    const uint64_t at = e.header_offset;
    if (at > archive.directory_start || archive.directory_start - at < 30) continue;
    if (window.empty() || at < window_start || at - window_start > window.size() - 30) {
      window.resize(static_cast<size_t>(std::min(WINDOW, archive.directory_start - at)));
      window_start = at;
      if (!read(at, window)) {
        window.clear();
        continue;
      }
    }
    const size_t in_window = static_cast<size_t>(at - window_start);
    const uint8_t* local = window.data() + in_window;
    if (le32(local) != SIG_LOCAL) continue;
    const uint64_t len = 30 + uint64_t{le16(local + 26)} + le16(local + 28);
    if (UINT64_MAX - at < len) continue;
    // The extra field is compared where the window holds it, and so is the
    // descriptor of a small streamed entry; a larger one's is read alone.
    std::span<const uint8_t> extra;
    std::vector<uint8_t> extra_read;
    if (window.size() - in_window >= len) {
      extra = std::span<const uint8_t>(local + 30 + le16(local + 26), le16(local + 28));
    } else if (needs_local_zip64(std::span<const uint8_t>(local, 30))) {
      auto got = read_local_extra(e, read, std::span<const uint8_t>(local, 30));
      if (!got) continue;
      extra_read = std::move(*got);
      extra = extra_read;
    }
    std::vector<uint8_t> descriptor;
    std::optional<std::span<const uint8_t>> seen;
    if (le16(local + 6) & FLAG_DESCRIPTOR) {
      // The window serves what it holds.
      const ReadAt from_window = [&](uint64_t offset, std::span<uint8_t> out) -> Result<void> {
        if (offset < window_start || offset - window_start > window.size() ||
            window.size() - (offset - window_start) < out.size())
          return read(offset, out);
        std::copy_n(window.begin() + static_cast<ptrdiff_t>(offset - window_start), out.size(), out.begin());
        return {};
      };
      auto got = read_descriptor_bytes(e, from_window, at + len, archive.directory_start);
      if (!got) continue;
      descriptor = std::move(*got);
      if (!descriptor.empty()) seen = descriptor;
    }
    e.local_check = compare_local_header(e, std::span<const uint8_t>(local, 30), extra, seen);
    e.set_data_start(at + len);
  }
}

}  // namespace

Result<DirectoryCheck> read_central_directory(Archive& archive, const ReadAt& read) {
  DirectoryCheck out;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(archive.entries.size());
  for (auto& e : archive.entries) {
    const LocalRead local = TRY(read_local(e, read, archive.directory_start));
    const uint64_t start = local.data_start;
    e.set_data_start(start);
    e.local_check = local.check;
    if (UINT64_MAX - start < e.compressed_size) return fail("the data of '{}' ends past 2^64", shown(e.raw_name()));
    uint64_t end = start + e.compressed_size;
    ranges.emplace_back(e.header_offset, end);
    out.data_end = std::max(out.data_end, end);
  }
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].second > archive.directory_start || (i > 0 && ranges[i].first < ranges[i - 1].second))
      return fail("entries in this archive overlap, which in-place extraction cannot handle safely");
  }
  for (const auto& e : archive.entries) {
    uint64_t disk = e.disk_unreadable ? 0xffff : e.disk;
    if (disk != 0)
      return fail(
          "'{}' is recorded on part {} of a split ZIP, but this archive is one file. Put every part of the "
          "split ZIP next to it and open its .z01 part. Nothing was modified",
          shown(e.raw_name()), disk + 1);
  }
  // The first entry whose name an earlier one has: names sorted, equal ones
  // by position, so the second of each run is that name's first repeat.
  std::vector<std::pair<std::string_view, size_t>> by_name;
  by_name.reserve(archive.entries.size());
  for (size_t i = 0; i < archive.entries.size(); ++i) by_name.emplace_back(archive.entries[i].raw_name(), i);
  std::sort(by_name.begin(), by_name.end());
  std::optional<size_t> first_repeat;
  for (size_t k = 1; k < by_name.size(); ++k)
    if (by_name[k].first == by_name[k - 1].first && (!first_repeat || by_name[k].second < *first_repeat))
      first_repeat = by_name[k].second;
  if (first_repeat)
    out.duplicate = text::format(
        "'{}' appears more than once in the archive, so which copy is the file depends on the tool that reads it; "
        "Kestrune does not extract it",
        shown(archive.entries[*first_repeat].raw_name()));
  return out;
}

namespace {

Error checksum_error() { return Error::wrap(DamagedData{Fault::Checksum}, Error::of(WrongChecksum{})); }

class EntryReader final : public stream::ByteReader {
 public:
  EntryReader(ReadAt read, uint64_t start, uint64_t end, uint64_t size, uint32_t crc, bool check_crc)
      : read_(std::move(read)), pos_(start), end_(end), size_(size), expected_(crc), check_crc_(check_crc) {}

  std::optional<zip::crypto::ZipCrypto> zip_crypto;
  std::optional<zip::crypto::AesDecryptor> aes;
  uint64_t mac_at = 0;
  std::unique_ptr<codecs::Reader> decoder;  // none: stored
  // A local header that disagrees with the central record: the data is
  // decoded by the central record all the same, so that what decodes of it
  // can be kept, and the entry then fails as damaged.
  std::optional<Error> disagreement;
  // Where only a descriptor's sizes disagree, the data decides: decoding to
  // the central size and CRC-32, and ending there, it is whole.
  bool data_decides = false;

  // The raw (decrypted) bytes of the entry's data, in order.
  Result<size_t> raw(std::span<uint8_t> buf) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end_ - pos_));
    if (!n) return 0;
    TRY(read_(pos_, buf.first(n)));
    pos_ += n;
    if (zip_crypto) zip_crypto->decrypt(buf.first(n));
    if (aes) TRY(aes->decrypt(buf.first(n)));
    return n;
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (done_ || buf.empty()) return 0;
    uint64_t left = size_ - produced_;
    if (!left) {
      TRY(finish());
      return 0;
    }
    auto want = buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), left)));
    Result<size_t> got = decoder ? decoder->read(want) : raw(want);
    // Data that does not decode by the central record, or ends before its
    // size, may be whole by the local header's: the disagreement says what
    // is wrong. A read the system failed is no such sign.
    if (disagreement && (got ? *got == 0 : find<DamagedData>(got.error()) && !os_errno(got.error()))) {
      done_ = true;
      return fail(*disagreement);
    }
    size_t n = TRY(std::move(got));
    if (!n)
      return fail(
          Error::wrap(DamagedData{Fault::Decode},
                      Error::io(IoKind::UnexpectedEof,
                                text::format("the entry's data ends after {} of its {} bytes", produced_, size_))));
    crc_ = crc32_update(crc_, std::span<const uint8_t>(want.data(), n));
    produced_ += n;
    return n;
  }

  std::optional<uint32_t> crc_so_far() const override { return crc_; }

 private:
  Result<void> finish() {
    done_ = true;
    bool whole_by_data = false;
    if (data_decides && check_crc_ && crc_ == expected_) whole_by_data = TRY(ends_here());
    if (aes) {
      // The code covers every encrypted byte, also those the decoder did not need.
      std::vector<uint8_t> scratch(65536);
      while (pos_ < end_) TRY(raw(scratch));
      std::array<uint8_t, zip::crypto::AES_MAC_LENGTH> mac{};
      TRY(read_(mac_at, mac));
      if (!aes->authentic(mac))
        return fail(Error::wrap(DamagedData{Fault::Checksum},
                                Error("its data does not match its authentication code (HMAC mismatch)")));
    }
    // Data that fails the central CRC may be whole by its local header's:
    // the disagreement says what is wrong.
    if (disagreement && !whole_by_data) return fail(*disagreement);
    if (check_crc_ && crc_ != expected_) return fail(checksum_error());
    return {};
  }

  // Whether the data holds nothing past the size decoded: a decoder at its
  // end, or stored bytes all read. Data that would decode to more, or that
  // fails to end, is not whole by the central record.
  Result<bool> ends_here() {
    if (!decoder) return pos_ == end_;
    std::array<uint8_t, 1> more{};
    auto n = decoder->read(more);
    if (n) return *n == 0;
    // A read the system failed says nothing of the data.
    if (os_errno(n.error())) return fail(std::move(n.error()));
    return false;
  }

  ReadAt read_;
  uint64_t pos_, end_;
  uint64_t size_;
  uint32_t expected_;
  bool check_crc_;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool done_ = false;
};

std::string_view method_name(uint16_t m) {
  switch (m) {
    case 1:
      return "Shrink";
    case 2:
    case 3:
    case 4:
    case 5:
      return "Reduce";
    case 6:
      return "Implode";
    case 10:
      return "PKWARE Imploding";
    case 18:
      return "IBM TERSE";
    case 19:
      return "IBM LZ77";
    case 96:
      return "JPEG";
    case 97:
      return "WavPack";
    case 98:
      return "PPMd";
    default:
      return "an unknown method";
  }
}

Error unsupported(std::string text) { return Error::wrap(Unsupported{}, Error(std::move(text))); }

Error unsupported_method(const Entry& e) {
  const uint16_t m = e.data_method();
  return unsupported(text::format("'{}' is compressed with {} (method {}), which this build does not decode",
                                  shown(e.raw_name()), method_name(m), m));
}

// Why the entry cannot be decoded with any password: an encryption or a
// compression method this build does not read, or a missing AES field.
std::optional<Error> undecodable(const Entry& e) {
  const std::optional<AesInfo> aes = e.aes();
  const std::optional<Undecodable> why = why_undecodable(e.flags, e.method, aes);
  if (!why) return std::nullopt;
  switch (*why) {
    case Undecodable::StrongEncryption:
      return unsupported(
          text::format("'{}' uses PKWARE strong encryption, which Kestrune does not decrypt", shown(e.raw_name())));
    case Undecodable::MissingAesField:
      return damaged("the entry's AES field is missing");
    case Undecodable::UnknownAesStrength:
      return unsupported(text::format("'{}' uses an unknown AES strength ({})", shown(e.raw_name()),
                                      int{static_cast<uint8_t>(aes->strength)}));
    case Undecodable::Method:
      return unsupported_method(e);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> first_refused_entry(const Archive& archive) {
  for (const Entry& e : archive.entries) {
    if (!why_undecodable(e.flags, e.method, e.aes())) continue;
    // A missing AES field is damage, found when the entry is decoded.
    auto refused = undecodable(e);
    if (refused && holds<Unsupported>(*refused)) return display(*refused);
  }
  return std::nullopt;
}

bool decodes_method(uint16_t m) {
  switch (m) {
    case METHOD_STORED:
    case METHOD_DEFLATE:
    case METHOD_DEFLATE64:
    case METHOD_BZIP2:
    case METHOD_LZMA:
    case METHOD_ZSTD:
    case METHOD_XZ:
      return true;
    default:
      return false;
  }
}

std::optional<Undecodable> why_undecodable(uint16_t flags, uint16_t method, const std::optional<AesInfo>& aes) {
  const bool encrypted = flags & FLAG_ENCRYPTED;
  if (encrypted && (flags & FLAG_STRONG_ENCRYPTION)) return Undecodable::StrongEncryption;
  if (method == METHOD_AES && !aes) return Undecodable::MissingAesField;
  if (encrypted && aes && !zip::crypto::aes_salt_length(aes->strength)) return Undecodable::UnknownAesStrength;
  if (!decodes_method(aes ? aes->method : method)) return Undecodable::Method;
  return std::nullopt;
}

bool crypto_check_fits(uint8_t check, uint32_t crc, uint16_t flags, uint16_t dos_time) {
  // With a data descriptor the writer may not have known the CRC: the check
  // byte is then the high byte of the DOS time.
  return check == static_cast<uint8_t>(crc >> 24) ||
         ((flags & FLAG_DESCRIPTOR) && check == static_cast<uint8_t>(dos_time >> 8));
}

namespace {

// Whether the ZipCrypto check byte was made from the CRC or the time that
// the entry's local header records.
Result<bool> crypto_check_fits_local(const Entry& e, const ReadAt& read, uint8_t check) {
  std::array<uint8_t, LOCAL_HEADER> local{};
  if (auto r = read(e.header_offset, local); !r)
    return fail(std::move(r.error()).context("reading the local header of '{}'", shown(e.raw_name())));
  return crypto_check_fits(check, le32(local.data() + 14), le16(local.data() + 6), le16(local.data() + 10));
}

}  // namespace

Result<std::unique_ptr<codecs::Reader>> method_reader(uint16_t method, codecs::Source source) {
  switch (method) {
    case METHOD_DEFLATE:
      return codecs::decoding_reader(TRY(codecs::raw_inflate()), std::move(source));
    case METHOD_DEFLATE64:
      return codecs::deflate64_reader(std::move(source));
    case METHOD_BZIP2:
      return codecs::decoding_reader(TRY(codecs::bzip2()), std::move(source));
    case METHOD_LZMA:
      return codecs::decoding_reader(TRY(codecs::zip_lzma()), std::move(source), true);
    case METHOD_ZSTD:
      return codecs::decoding_reader(TRY(codecs::zstd()), std::move(source));
    case METHOD_XZ:
      return codecs::decoding_reader(TRY(codecs::xz()), std::move(source));
    default:
      return fail(unsupported(text::format("compression method {} is not one this build decodes", method)));
  }
}

Result<std::unique_ptr<stream::ByteReader>> open_entry(const Entry& e, ReadAt read,
                                                       const std::optional<std::string>& password,
                                                       std::optional<uint64_t> descriptor_limit) {
  const LocalRead local = TRY(read_local(e, read, descriptor_limit));
  const uint64_t start = local.data_start;
  if (UINT64_MAX - start < e.compressed_size) return fail("the data of '{}' ends past 2^64", shown(e.raw_name()));
  uint64_t end = start + e.compressed_size;
  const uint16_t method = e.data_method();
  const std::optional<AesInfo> aes = e.aes();
  // AE-2 leaves the CRC out because the authentication code stands for it,
  // which only decryption checks.
  const bool check_crc = !(e.encrypted() && aes && aes->version == AesVersion::Ae2);
  // What no password can decode is refused before one is asked for or tried,
  // so that it is never taken for a wrong password.
  if (auto refused = undecodable(e)) return fail(std::move(*refused));
  auto reader = std::make_unique<EntryReader>(read, start, end, e.uncompressed_size, e.crc32, check_crc);
  if (e.encrypted()) {
    if (!password) return fail(Error::of(PasswordNeeded{}));
    if (aes) {
      const size_t salt_len = zip::crypto::aes_salt_length(aes->strength);
      uint64_t overhead = salt_len + zip::crypto::AES_VERIFIER_LENGTH + zip::crypto::AES_MAC_LENGTH;
      if (e.compressed_size < overhead) return fail(Error::wrap(Damaged{}, Error("the entry's AES data is too short")));
      auto head = TRY(read_bytes(read, start, salt_len + zip::crypto::AES_VERIFIER_LENGTH));
      auto salt = std::span<const uint8_t>(head).first(salt_len);
      auto verifier = std::span<const uint8_t>(head).subspan(salt_len);
      reader = std::make_unique<EntryReader>(read, start + salt_len + 2, end - zip::crypto::AES_MAC_LENGTH,
                                             e.uncompressed_size, e.crc32, check_crc);
      reader->aes.emplace(TRY(zip::crypto::AesDecryptor::open(*password, aes->strength, salt, verifier)));
      reader->mac_at = end - zip::crypto::AES_MAC_LENGTH;
    } else {
      if (e.compressed_size < 12) return fail(Error::wrap(Damaged{}, Error("the entry's encrypted data is too short")));
      std::array<uint8_t, 12> header{};
      TRY(read(start, header));
      zip::crypto::ZipCrypto zc(*password);
      zc.decrypt(header);
      if (!crypto_check_fits(header[11], e.crc32, e.flags, e.dos_time)) {
        // A local header that disagrees with the central record on its CRC
        // or sizes may be the one the check byte was made from: the entry is
        // damaged then, and decodes by that password. A check byte that fits
        // neither record is a wrong password. Where the records disagree on
        // the method or on the encryption itself, the check byte says
        // nothing, and the disagreement is what is known to be wrong.
        if (!disagrees(local.check)) return fail(Error::of(WrongPassword{}));
        if (!TRY(crypto_check_fits_local(e, read, header[11]))) {
          if (names_field(local.check, LocalCheck::Method | LocalCheck::Encryption))
            return fail(*local_header_damage(e, local.check));
          return fail(Error::of(WrongPassword{}));
        }
      }
      reader = std::make_unique<EntryReader>(read, start + 12, end, e.uncompressed_size, e.crc32, check_crc);
      reader->zip_crypto.emplace(zc);
    }
  }
  if (disagrees(local.check)) {
    std::vector<uint8_t> descriptor;
    if (names_field(local.check, LocalCheck::DescriptorSize) && descriptor_limit)
      descriptor = TRY(read_descriptor_bytes(e, read, start, *descriptor_limit));
    reader->disagreement = local_header_damage(e, local.check, descriptor);
    reader->data_decides = local.check == LocalCheck::DescriptorSize;
  }
  EntryReader* raw = reader.get();
  codecs::Source source = [raw](std::span<uint8_t> buf) { return raw->raw(buf); };
  if (method != METHOD_STORED) reader->decoder = TRY(method_reader(method, source));
  return std::unique_ptr<stream::ByteReader>(std::move(reader));
}

namespace {

// The answers for the DOS times met last. mktime looks at the time zone
// file every time it is called, and the entries of an archive share few
// times: without this, a million entries cost a million system calls.
class DosTimes {
 public:
  std::optional<archive::Time> of(uint16_t dos_date, uint16_t dos_time) {
    const uint32_t key = uint32_t{dos_date} << 16 | dos_time;
    Slot& s = slots_[(key * 2654435761u) >> 24];
    if (!s.used || s.key != key) s = Slot{key, true, archive::from_dos_time(dos_date, dos_time)};
    return s.value;
  }

 private:
  struct Slot {
    uint32_t key = 0;
    bool used = false;
    std::optional<archive::Time> value;
  };
  std::array<Slot, 256> slots_{};
};

std::optional<archive::Time> modification_time(const Entry& e, DosTimes& times) {
  if (e.has_extra_time) return archive::Time{e.extra_time_sec, e.extra_time_nsec};
  return times.of(e.dos_date, e.dos_time);
}

}  // namespace

std::optional<archive::Time> modification_time(const Entry& e) {
  if (e.has_extra_time) return archive::Time{e.extra_time_sec, e.extra_time_nsec};
  return archive::from_dos_time(e.dos_date, e.dos_time);
}

// ---- The reader ----

std::optional<std::string> entry_path(std::string_view name) {
  auto path = archive::entry_relative_path(name);
  if (!path) return std::nullopt;
  size_t i = 0;
  while (i <= path->size()) {
    size_t j = path->find('/', i);
    if (j == std::string::npos) j = path->size();
    if (text::lossy_utf8_size(std::string_view(*path).substr(i, j - i)) >= 256) return std::nullopt;
    i = j + 1;
  }
  return path;
}

bool absolute_name(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  size_t first_end = name.find_first_of("/\\");
  std::string_view first = name.substr(0, first_end);
  bool letter = !first.empty() && ((first[0] | 0x20) >= 'a' && (first[0] | 0x20) <= 'z');
  return first.size() >= 2 && letter && first[1] == ':';
}

std::optional<std::string> entry_path_strict(std::string_view name) {
  if (absolute_name(name)) return std::nullopt;
  return entry_path(name);
}

namespace {

bool is_stored_or_deflate(const Entry& e) { return e.method == METHOD_STORED || e.method == METHOD_DEFLATE; }

class ZipPass final : public stream::DecodePass {
 public:
  ZipPass(std::optional<std::string> password, ReadAt read, std::shared_ptr<const Archive> archive)
      : password_(std::move(password)), read_(std::move(read)), archive_(std::move(archive)) {}

  Result<void> run(const archive::Unit& unit, const stream::EntryConsumer& consume) override {
    if (unit.index >= archive_->entries.size() || unit.entry_count() == 0)
      return fail("the ZIP archive has no entry {}", unit.index);
    const Entry& e = archive_->entries[unit.index];
    const archive::UnitEntry record = unit.entry(0);
    if (record.kind == archive::EntryKind::Folder) {
      stream::MemoryReader none;
      return consume(record, none);
    }
    bool encrypted = e.encrypted() || unit.encrypted;
    auto reader = TRY(open_entry(e, read_, encrypted ? password_ : std::nullopt, archive_->directory_start));
    if (record.kind == archive::EntryKind::Link) {
      // A link's target is its data; the record carries it as well.
      std::string target;
      std::vector<uint8_t> buf(65536);
      for (;;) {
        size_t n = TRY(reader->read(buf));
        if (!n) break;
        target.append(reinterpret_cast<const char*>(buf.data()), n);
      }
      archive::UnitEntry with_target = record;
      with_target.link_target = target;
      stream::MemoryReader bytes(target);
      return consume(with_target, bytes);
    }
    return consume(record, *reader);
  }

 private:
  std::optional<std::string> password_;
  ReadAt read_;
  std::shared_ptr<const Archive> archive_;
};

class ZipReader final : public archive::ArchiveReader {
 public:
  storage::StoragePtr storage;
  std::shared_ptr<const storage::SavedTail> tail;
  std::shared_ptr<const Archive> archive;
  std::optional<std::string> password;
  std::optional<archive::NameEncoding> encoding;
  std::optional<std::string> release_note;
  std::optional<std::string> refusal;
  std::vector<std::string> repaired;

  Result<std::unique_ptr<stream::DecodePass>> start_pass(uint32_t) const override {
    return std::unique_ptr<stream::DecodePass>(
        std::make_unique<ZipPass>(password, storage_read_at(*storage, tail), archive));
  }

  Result<std::optional<archive::DirectData>> direct_data(const archive::Unit& unit) const override {
    if (unit.index >= archive->entries.size()) return fail("the ZIP archive has no entry {}", unit.index);
    const Entry& e = archive->entries[unit.index];
    if (unit.encrypted || e.encrypted() || !is_stored_or_deflate(e)) return std::optional<archive::DirectData>();
    const LocalRead local = TRY(read_local(e, storage_read_at(*storage, tail), archive->directory_start));
    // Damage is raised by the pass, which decodes by the central record.
    if (disagrees(local.check)) return std::optional<archive::DirectData>();
    const uint64_t start = local.data_start;
    return std::optional<archive::DirectData>(
        archive::Checked{e.crc32, start, e.compressed_size,
                         e.method == METHOD_STORED ? archive::DataMethod::Stored : archive::DataMethod::Deflate});
  }

  std::optional<std::string> no_release_reason() const override { return release_note; }
  std::optional<std::string> in_place_refusal() const override { return refusal; }
  std::optional<archive::NameEncoding> name_encoding() const override { return encoding; }
  std::vector<std::string> repaired_names() const override { return repaired; }

  archive::EntryCheck entry_check(const archive::Unit& unit) const override {
    if (unit.index >= archive->entries.size()) return archive::EntryCheck::NeverDamage;
    const Entry& e = archive->entries[unit.index];
    return !unit.encrypted && !e.encrypted() && is_stored_or_deflate(e) ? archive::EntryCheck::EarlyEndIsDamage
                                                                        : archive::EntryCheck::NeverDamage;
  }

  // One password, nothing to choose: the pass decodes with it.
  void password_probe(const archive::Unit&, uint64_t) const override {}
};

constexpr uint32_t DOS_FOLDER = 0x10;
constexpr uint32_t UNIX_TYPE = 0170000;
constexpr uint32_t UNIX_FOLDER = 0040000;

bool unix_attributes(const Entry& e) { return e.system() == 3 || e.external_attributes > 0xffff; }

constexpr uint32_t UNIX_HOST = 3;

// Whether the upper half is a mode to make the entry with. Writers on other
// hosts may fill in the file type alone: such a half gives the default mode,
// as unzip and 7-Zip give it; a Unix host's mode of 0000 stays 0000.
bool unix_mode_given(const Entry& e) {
  return unix_attributes(e) && (e.system() == UNIX_HOST || ((e.external_attributes >> 16) & 0777) != 0);
}

// A Unix host's mode tells a folder by its type; the DOS folder bit such a
// host may leave beside it says nothing of its own (unzip, 7-Zip and bsdtar
// make a file of a name without "/" whose mode is 0).
bool marked_folder(const Entry& e) {
  const bool unix_type = e.system() != 0 && unix_attributes(e);
  if (unix_type && ((e.external_attributes >> 16) & UNIX_TYPE) == UNIX_FOLDER) return true;
  return e.system() != UNIX_HOST && (e.external_attributes & DOS_FOLDER);
}

// The hosts whose attributes are DOS attributes: FAT, OS/2 HPFS, NTFS (10
// in the format's table, 11 as Info-ZIP numbers it) and VFAT.
bool dos_host(uint8_t system) { return system == 0 || system == 6 || system == 10 || system == 11 || system == 14; }

// None where the archive stores no Unix mode: the entry then gets 0666 or
// 0777 less the umask, as unzip gives it.
std::optional<uint32_t> mode_of(const Entry& e, bool folder) {
  uint32_t a = e.external_attributes;
  if (a == 0) return std::nullopt;
  // A DOS host other than FAT that leaves a Unix mode above the attributes
  // is read by that mode, as before.
  if (dos_host(e.system()) && (e.system() == 0 || !unix_mode_given(e))) return archive::windows_mode(a, folder);
  if (unix_mode_given(e)) {
    // setuid and setgid never come back; a folder keeps its sticky bit. A
    // mode of 0 is one its writer never filled in.
    const uint32_t mode = a >> 16;
    if (mode == 0) return std::nullopt;
    return mode & ((mode & UNIX_TYPE) == UNIX_FOLDER ? 0171777 : 0170777);
  }
  return std::nullopt;
}

bool ends_with(std::string_view s, char c) { return !s.empty() && s.back() == c; }

Error name_refusal(std::optional<archive::NameEncoding> enc, std::string text) {
  std::optional<std::string> value;
  if (enc) value = std::string(archive::encoding_name(*enc));
  return Error::wrap(NameRefused{value}, Error(std::move(text)));
}

}  // namespace

namespace {

// Whether an entry is a folder: by its name, or for a name read in a legacy
// encoding by its stored bytes and its attributes.
Result<bool> folder_entry(const Entry& e, const std::string& name, bool collected, bool decoder,
                          const std::optional<archive::NameEncoding>& encoding) {
  bool marked = marked_folder(e);
  uint64_t size = e.uncompressed_size;
  bool folder;
  if (!collected) {
    folder = ends_with(name, '/') || ends_with(name, '\\');
  } else if (ends_with(e.raw_name(), '/')) {
    folder = true;
  } else if (ends_with(e.raw_name(), '\\')) {
    if (marked && decoder && size != 0 && !ends_with(name, '\\'))
      return fail(name_refusal(
          encoding, text::format("'{}' is marked as a folder but holds {} bytes, and read this way its name does not "
                                 "end like a folder's. Read the names in another encoding with --name-encoding. The "
                                 "archive was not modified",
                                 shown(name), size)));
    if (marked) folder = true;
    else if (size != 0) folder = false;
    else folder = !decoder || ends_with(name, '\\');
  } else {
    folder = false;
  }
  // Some writers mark a folder by its attributes alone, without a slash at
  // the end of its name. One that holds data stays a file: none of its
  // bytes may be lost.
  if (!folder && marked && size == 0) folder = true;
  return folder;
}

// Why a name that gives no path to write is refused.
Error path_refusal(const std::optional<archive::NameEncoding>& encoding, const std::string& name) {
  bool too_long = false;
  if (auto rel = archive::entry_relative_path(name)) {
    size_t p = 0;
    while (p <= rel->size()) {
      size_t q = rel->find('/', p);
      if (q == std::string::npos) q = rel->size();
      if (q - p > 255) too_long = true;
      p = q + 1;
    }
  }
  if (too_long)
    return name_refusal(encoding, text::format("'{}' cannot be created at this location: {}. The archive was "
                                               "not modified",
                                               shown(name), "the name is longer than this file system allows"));
  return name_refusal(encoding, archive::refused_name_text(name, shown(name)));
}

}  // namespace

Result<ReaderParts> open_reader(archive::Kind kind, storage::StoragePtr storage,
                                std::shared_ptr<const storage::SavedTail> tail, std::shared_ptr<const Archive> archive,
                                std::optional<std::string> password, std::optional<std::string> release_note,
                                std::optional<std::string> refusal, std::optional<archive::NameEncoding> requested) {
  (void)kind;
  const auto& entries = archive->entries;
  std::vector<bool> collected(entries.size());
  std::vector<std::string> legacy;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    collected[i] = !(e.flags & FLAG_UTF8) && !text::is_valid_utf8(e.raw_name());
    if (collected[i]) legacy.emplace_back(e.raw_name());
  }
  std::optional<archive::NameEncoding> encoding;
  if (!legacy.empty()) encoding = requested ? *requested : names::score_encoding(legacy);
  bool decoder = encoding && *encoding != archive::NameEncoding::Cp437;

  ReaderParts out;
  out.units.reserve(entries.size(), entries.size());
  const std::shared_ptr<const NameArena> names = archive->names;
  DosTimes dos_times;
  std::vector<std::string> repaired;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    bool legacy_name = collected[i] && decoder;
    const std::string name = legacy_name             ? names::decode_name(*encoding, e.raw_name()).text
                             : (e.flags & FLAG_UTF8) ? text::lossy_utf8(e.raw_name())
                                                     : names::decode_default(e.raw_name());
    if ((e.flags & FLAG_UTF8) && !text::is_valid_utf8(e.raw_name())) repaired.push_back(shown(name));
    uint64_t size = e.uncompressed_size;
    const bool folder = TRY(folder_entry(e, name, collected[i], decoder, encoding));
    auto path = legacy_name ? entry_path(name) : entry_path_strict(name);
    if ((!path || path->empty()) && !folder) return fail(path_refusal(encoding, name));
    archive::EntryView rec;
    if (path) rec.path = *path;
    rec.mode = mode_of(e, folder);
    if (folder) rec.kind = archive::EntryKind::Folder;
    else if (rec.mode && (*rec.mode & 0120000) == 0120000) rec.kind = archive::EntryKind::Link;
    else rec.kind = archive::EntryKind::File;
    rec.mtime = modification_time(e, dos_times);
    rec.size = size;
    out.units.add_unit(e.header_offset, i, e.encrypted());
    // Most paths are the stored name itself: the table then shares its bytes.
    if (!rec.path.empty() && rec.path == e.raw_name()) {
      rec.path = e.raw_name();
      out.units.add_entry(rec, names);
    } else {
      out.units.add_entry(rec);
    }
  }
  auto reader = std::make_unique<ZipReader>();
  reader->storage = std::move(storage);
  reader->tail = std::move(tail);
  reader->archive = std::move(archive);
  reader->password = std::move(password);
  reader->encoding = encoding;
  reader->release_note = std::move(release_note);
  reader->refusal = std::move(refusal);
  reader->repaired = std::move(repaired);
  out.reader = std::move(reader);
  return out;
}

// ---- Opening a one-file ZIP ----

namespace {

struct Candidate {
  uint64_t directory_start;
  uint64_t record;  // absolute position of the end record
  uint64_t end;     // past its comment
};

// Where each end record's central directory would begin, from its own fields.
std::optional<uint64_t> directory_start_of(std::span<const uint8_t> bytes, uint64_t base, size_t pos,
                                           const ReadAt& read) {
  EndRecord rec = parse_end_record(bytes, pos);
  if (pos >= 20 && le32(bytes.data() + pos - 20) == SIG_ZIP64_LOCATOR) {
    auto z = find_zip64_end_record(bytes, base, pos - 20, read);
    if (!z || z->directory_size > z->offset) return std::nullopt;
    return z->offset - z->directory_size;
  }
  uint64_t abs = base + pos;
  if (rec.directory_size > abs) return std::nullopt;
  return abs - rec.directory_size;
}

Result<std::optional<std::string>> several_indexes(const storage::ArchiveStorage& s, const Archive& archive,
                                                   std::span<const uint8_t> tail, uint64_t base,
                                                   const std::vector<size_t>& ends, const ReadAt& read) {
  uint64_t length = s.length();
  struct Start {
    size_t pos;
    uint64_t dir;
  };
  std::vector<Start> starts;
  for (size_t pos : ends) {
    auto d = directory_start_of(tail, base, pos, read);
    if (!d || length - *d > MAX_INDEX_IN_MEMORY) continue;
    starts.push_back({pos, *d});
  }
  if (starts.empty()) return std::optional<std::string>();
  uint64_t from = base;
  for (const auto& st : starts) from = std::min(from, st.dir);
  auto buf = TRY(read_bytes(read, from, length - from));
  // An end record whose comment the file cuts is read as if the comment
  // were there.
  uint64_t end = length;
  for (const auto& st : starts) end = std::max(end, base + st.pos + 22 + parse_end_record(tail, st.pos).comment_length);
  buf.resize(static_cast<size_t>(end - from));
  std::vector<Candidate> readable;
  for (const auto& st : starts) {
    size_t in_buf = static_cast<size_t>(base + st.pos - from);
    if (!load_saved_index(buf, from, in_buf, length)) continue;
    uint64_t record = base + st.pos;
    readable.push_back({st.dir, record, record + 22 + parse_end_record(tail, st.pos).comment_length});
  }
  if (readable.size() < 2) return std::optional<std::string>();
  auto real = std::find_if(readable.begin(), readable.end(),
                           [&](const Candidate& c) { return c.directory_start == archive.directory_start; });
  if (real == readable.end()) return std::optional<std::string>(std::string(MORE_THAN_ONE_INDEX));
  for (const auto& other : readable) {
    if (&other == &*real) continue;
    if (real->record >= other.record + 22 && real->record < other.end)
      return std::optional<std::string>(std::string(MORE_THAN_ONE_INDEX));
  }
  std::vector<std::pair<uint64_t, uint64_t>> data;
  for (const auto& e : archive.entries) {
    uint64_t start = TRY(data_start_of(e, read));
    if (UINT64_MAX - start < e.compressed_size) return fail("the data of '{}' ends past 2^64", shown(e.raw_name()));
    data.emplace_back(start, start + e.compressed_size);
  }
  size_t remaining = 0;
  for (const auto& c : readable) {
    if (&c == &*real) {
      ++remaining;
      continue;
    }
    // A ZIP stored as an entry of this one carries its own index.
    bool inside = std::any_of(data.begin(), data.end(), [&](const auto& d) {
      return d.second <= archive.directory_start && c.directory_start >= d.first && c.end <= d.second;
    });
    if (!inside) ++remaining;
  }
  if (remaining >= 2) return std::optional<std::string>(std::string(MORE_THAN_ONE_INDEX));
  return std::optional<std::string>();
}

// An index that PKWARE strong encryption hides: the central directory
// encrypted (bit 13 of the first local header, whose values it masks, or a
// ZIP64 end record of version 6.2 with the encryption's fields after its
// own), or signed (the archive extra data record where the directory
// begins). None when nothing says so.
std::optional<std::string> strong_index(const ReadAt& read, uint64_t length, std::span<const uint8_t> end_bytes,
                                        uint64_t base, const std::vector<size_t>& ends) {
  constexpr uint32_t SIG_ARCHIVE_EXTRA_DATA = 0x08064b50;
  // The ZIP64 end record's fixed part and the fields that version 2 adds
  // (method, both sizes, algorithm, bit length, flags, hash id and length).
  constexpr uint64_t ZIP64_END_FIXED = 44, ZIP64_END_V2 = 28;
  constexpr uint8_t VERSION_CENTRAL_ENCRYPTION = 62;
  const std::string encrypted =
      "this ZIP archive's index is encrypted with PKWARE strong encryption, which Kestrune does not decrypt. "
      "Nothing was modified";
  std::array<uint8_t, LOCAL_HEADER> first{};
  if (length >= LOCAL_HEADER && read(0, first) && le32(first.data()) == SIG_LOCAL &&
      (le16(first.data() + 6) & FLAG_ENCRYPTED_DIRECTORY))
    return encrypted;
  for (size_t pos : ends) {
    EndRecord rec = parse_end_record(end_bytes, pos);
    uint64_t dir_offset = rec.directory_offset;
    if (pos >= 20 && le32(end_bytes.data() + pos - 20) == SIG_ZIP64_LOCATOR) {
      if (auto z = find_zip64_end_record(end_bytes, base, pos - 20, read)) {
        std::array<uint8_t, 16> head{};
        if (z->record_size >= ZIP64_END_FIXED + ZIP64_END_V2 && read(z->offset, head) &&
            head[14] >= VERSION_CENTRAL_ENCRYPTION)
          return encrypted;
        dir_offset = z->directory_offset;
      }
    }
    std::array<uint8_t, 4> sig{};
    if (dir_offset <= length - 4 && read(dir_offset, sig) && le32(sig.data()) == SIG_ARCHIVE_EXTRA_DATA)
      return std::string(
          "this ZIP archive's index is signed with PKWARE strong encryption, which Kestrune does not read. Nothing "
          "was modified");
  }
  return std::nullopt;
}

std::filesystem::path with_z01(const std::filesystem::path& p) {
  std::filesystem::path out = p;
  out.replace_extension("z01");
  return out;
}

}  // namespace

namespace {

// The end records found in the archive's last bytes.
struct EndSearch {
  std::vector<uint8_t> end_bytes;
  std::vector<size_t> ends;  // into end_bytes
  uint64_t base = 0;         // where end_bytes begin
  // The end record nearest the end when its comment runs past the file, as
  // in a file cut inside its comment: no index to read, but one the other
  // readers take, so it makes the one read doubtful.
  std::optional<size_t> cut;
};

std::optional<size_t> cut_end_record(std::span<const uint8_t> bytes) {
  for (size_t e = bytes.size(); e >= 22; --e) {
    const size_t p = e - 22;
    if (le32(bytes.data() + p) != SIG_END) continue;
    if (e + le16(bytes.data() + p + 20) > bytes.size()) return p;
    break;
  }
  return std::nullopt;
}

// The end records of a first opening; the last part of a split ZIP opened
// alone is refused by them.
Result<EndSearch> search_end(const ReadAt& read, uint64_t length, const fs::path& first) {
  EndSearch out;
  std::vector<uint8_t>& end_bytes = out.end_bytes;
  std::vector<size_t>& ends = out.ends;
  uint64_t& base = out.base;
  uint64_t n = std::min(length, END_SEARCH);
  base = length - n;
  end_bytes = TRY(read_bytes(read, base, n));
  ends = find_end_records(end_bytes);
  out.cut = cut_end_record(end_bytes);
  if (!ends.empty()) {
    size_t pos = ends.front();
    EndRecord rec = parse_end_record(end_bytes, pos);
    uint64_t disk = rec.disk, dir_disk = rec.directory_disk;
    bool several = false;
    if (pos >= 20 && le32(end_bytes.data() + pos - 20) == SIG_ZIP64_LOCATOR) {
      several = le32(end_bytes.data() + pos - 20 + 16) >= 2;
      if (disk == 0xffff || dir_disk == 0xffff) {
        if (auto z = find_zip64_end_record(end_bytes, base, pos - 20, read)) {
          if (disk == 0xffff) disk = z->disk;
          if (dir_disk == 0xffff) dir_disk = z->directory_disk;
        }
      }
    }
    if (disk != 0 || dir_disk != 0 || several)
      return fail(
          "{} is the last part of a split ZIP: its index points into the other parts, such as {}, which are "
          "not next to it. Put every part in the same folder and open it again. Nothing was modified",
          first, with_z01(first));
  }
  return out;
}

// The index, strictly read or else leniently; an archive with neither is
// refused as strong encryption, a cut download or no ZIP.
Result<Archive> read_index(const ReadAt& read, uint64_t index_length, uint64_t length, bool first_open,
                           const EndSearch& found) {
  const std::vector<uint8_t>& end_bytes = found.end_bytes;
  const std::vector<size_t>& ends = found.ends;
  const uint64_t base = found.base;
  auto strict = read_archive(read, index_length, IndexMode::Strict);
  if (!strict) {
    auto lenient = read_archive(read, index_length, IndexMode::Lenient);
    if (!lenient) {
      if (first_open)
        if (auto why = strong_index(read, length, end_bytes, base, ends))
          return fail(Error::wrap(Unsupported{}, Error(std::move(*why))));
      std::array<uint8_t, 8> head{};
      bool cut_short = false;
      if (length >= 8 && read(0, head)) {
        auto sig = [&](size_t at, uint32_t v) { return le32(head.data() + at) == v; };
        cut_short = sig(0, SIG_LOCAL) || ((sig(0, SIG_DESCRIPTOR) || sig(0, 0x30304b50)) && sig(4, SIG_LOCAL));
      }
      if (cut_short)
        return fail(Error::wrap(
            Damaged{}, Error::of(CutShort{"this ZIP archive has no index Kestrune can read: it may be cut short, "
                                          "like a download that stopped early. `kestrune extract --salvage` "
                                          "recovers the entries that are complete without modifying it"})));
      return fail(std::move(strict.error()).context("this is not a ZIP archive Kestrune can read"));
    }
    strict = std::move(lenient);
  }
  return std::move(*strict);
}

// Why an opened archive must be kept whole: an empty index in front of data,
// or more than one index.
Result<std::optional<std::string>> keep_reason(const storage::ArchiveStorage& s, const Archive& archive,
                                               const EndSearch& found, const ReadAt& read) {
  const std::vector<uint8_t>& end_bytes = found.end_bytes;
  const std::vector<size_t>& ends = found.ends;
  const uint64_t base = found.base;
  std::optional<std::string> keep;
  if (archive.entries.empty() && !ends.empty()) {
    uint64_t nearest = base + ends.front();
    size_t pos = ends.front();
    if (pos >= 20 && le32(end_bytes.data() + pos - 20) == SIG_ZIP64_LOCATOR)
      if (auto z = find_zip64_end_record(end_bytes, base, pos - 20, read)) nearest = z->offset;
    if (nearest != 0 || archive.directory_start > archive.prefix)
      keep =
          "this ZIP's index names no entries, yet the file holds data before it, so extracting it in place would "
          "only delete it. Nothing was modified";
  }
  if (!keep) {
    std::vector<size_t> candidates = ends;
    if (found.cut) candidates.insert(candidates.begin(), *found.cut);
    if (candidates.size() >= 9) keep = std::string(MORE_THAN_ONE_INDEX);
    else if (candidates.size() >= 2) keep = TRY(several_indexes(s, archive, end_bytes, base, candidates, read));
  }
  return keep;
}

}  // namespace

Result<Opened> open_zip(storage::StoragePtr storage, std::shared_ptr<const storage::SavedTail> tail,
                        std::optional<std::string> password, std::optional<archive::NameEncoding> encoding) {
  const storage::ArchiveStorage& s = *storage;
  uint64_t length = s.length();
  const auto& first = storage::first_volume(s);
  ReadAt read = storage_read_at(s, tail);
  const EndSearch found = tail ? EndSearch{} : TRY(search_end(read, length, first));
  const std::vector<uint8_t>& end_bytes = found.end_bytes;
  const std::vector<size_t>& ends = found.ends;
  const uint64_t base = found.base;
  uint64_t index_length = tail ? tail->start + tail->bytes.size() : length;
  auto archive = std::make_shared<Archive>(TRY(read_index(read, index_length, length, !tail, found)));
  Opened out;
  out.kind = archive::Kind::Zip;
  if (tail) {
    auto parts = TRY(open_reader(archive::Kind::Zip, storage, tail, archive, std::move(password), std::nullopt,
                                 std::nullopt, encoding));
    out.units = std::move(parts.units);
    out.reader = std::move(parts.reader);
    out.data_end = tail->start;
    return out;
  }
  if (s.volumes && s.volumes->size() > 1) {
    for (size_t pos : ends) {
      auto d = directory_start_of(end_bytes, base, pos, read);
      if (d && *d == archive->directory_start) {
        TRY(storage::volume_past_end(s, base + pos + 22 + parse_end_record(end_bytes, pos).comment_length));
        break;
      }
    }
  }
  // End records masked by an encrypted index may read as an empty one.
  if (archive->entries.empty())
    if (auto why = strong_index(read, length, end_bytes, base, ends))
      return fail(Error::wrap(Unsupported{}, Error(std::move(*why))));
  // One file holds every header: they are read ahead a window at a time.
  if (s.volumes && s.volumes->size() == 1) read_data_starts_ahead(*archive, read);
  DirectoryCheck check = TRY(read_central_directory(*archive, read));
  std::optional<std::string> keep = TRY(keep_reason(s, *archive, found, read));
  out.data_end = check.data_end;
  // An entry in a method or an encryption this build does not read refuses
  // the whole extraction before anything is written, as a repeated name does.
  std::optional<std::string> refusal = std::move(check.duplicate);
  if (!refusal) refusal = first_refused_entry(*archive);
  auto parts = TRY(open_reader(archive::Kind::Zip, storage, nullptr, archive, std::move(password), std::move(keep),
                               std::move(refusal), encoding));
  out.units = std::move(parts.units);
  out.reader = std::move(parts.reader);
  return out;
}

}  // namespace kestrune::inline archive::zip

// ---- Opening a split ZIP ----

namespace kestrune::inline archive {

namespace {

// One central directory record of the set, rewritten for one address space.
Result<void> rewrite_record(std::vector<uint8_t>& out, std::span<const uint8_t> r, uint64_t header_offset) {
  size_t nlen = le16(r.data() + 28), xlen = le16(r.data() + 30), clen = le16(r.data() + 32);
  auto extra = r.subspan(46 + nlen, xlen);
  uint64_t usize = le32(r.data() + 24), csize = le32(r.data() + 20);
  bool nu = usize == 0xffffffff, nc = csize == 0xffffffff, no = le32(r.data() + 42) == 0xffffffff,
       nd = le16(r.data() + 34) == 0xffff;
  if (nu || nc || no || nd) {
    // The field must hold every value the record announces, in its order.
    auto blocks = zip::extra_blocks(extra);
    auto it = std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.id == 0x0001; });
    size_t need = (nu ? 8 : 0) + (nc ? 8 : 0) + (no ? 8 : 0) + (nd ? 4 : 0);
    if (it == blocks.end() || it->size < need) return zip::split_damaged("a record's ZIP64 field is missing");
    const uint8_t* d = extra.data() + it->start;
    size_t at = 0;
    if (nu) usize = le64(d + at), at += 8;
    if (nc) csize = le64(d + at), at += 8;
  }
  bool big_u = usize >= 0xffffffff, big_c = csize >= 0xffffffff, big_o = header_offset >= 0xffffffff;
  std::vector<uint8_t> new_extra;
  if (big_u || big_c || big_o) {
    zip::put16(new_extra, 0x0001);
    zip::put16(new_extra, (big_u ? 8 : 0) + (big_c ? 8 : 0) + (big_o ? 8 : 0));
    if (big_u) zip::put64(new_extra, usize);
    if (big_c) zip::put64(new_extra, csize);
    if (big_o) zip::put64(new_extra, header_offset);
  }
  bool complete = true;
  auto blocks = zip::extra_blocks(extra, &complete);
  size_t parsed = 0;
  for (const auto& b : blocks) {
    parsed = b.start + b.size;
    if (b.id == 0x0001) continue;
    new_extra.insert(new_extra.end(), extra.begin() + b.start - 4, extra.begin() + b.start + b.size);
  }
  // Bytes that form no whole block are kept as they were.
  if (!complete) new_extra.insert(new_extra.end(), extra.begin() + parsed, extra.end());
  if (new_extra.size() >= 65536) return zip::split_damaged("a record's extra fields are too long");
  size_t at = out.size();
  out.insert(out.end(), r.begin(), r.begin() + 46);
  uint8_t* h = out.data() + at;
  set32(h + 20, big_c ? 0xffffffff : csize);
  set32(h + 24, big_u ? 0xffffffff : usize);
  set16(h + 30, new_extra.size());
  set16(h + 34, 0);
  set32(h + 42, big_o ? 0xffffffff : header_offset);
  out.insert(out.end(), r.begin() + 46, r.begin() + 46 + nlen);
  out.insert(out.end(), new_extra.begin(), new_extra.end());
  out.insert(out.end(), r.begin() + 46 + nlen + xlen, r.begin() + 46 + nlen + xlen + clen);
  return {};
}

// Over the storage as storage_read_at, a part at a time: a failure of the
// system names the part it met. Such a failure says nothing of the index.
zip::ReadAt split_read_at(const storage::ArchiveStorage& s, const storage::VolumeTable& parts,
                          std::shared_ptr<const storage::SavedTail> tail = nullptr) {
  return [read = zip::storage_read_at(s, std::move(tail)), &parts](uint64_t offset,
                                                                   std::span<uint8_t> out) -> Result<void> {
    while (!out.empty()) {
      size_t i = 0;
      while (i + 1 < parts.size() && parts[i + 1].start <= offset) ++i;
      size_t n = out.size();
      if (i + 1 < parts.size() && parts[i + 1].start - offset < n) n = static_cast<size_t>(parts[i + 1].start - offset);
      auto r = read(offset, out.first(n));
      if (!r) {
        if (parts.empty() || !os_errno(r.error())) return r;
        return fail(std::move(r.error()).context("reading {}", parts[i].path));
      }
      offset += n;
      out = out.subspan(n);
    }
    return {};
  };
}

}  // namespace

Result<zip::Opened> open_split_zip(storage::StoragePtr storage, std::shared_ptr<const storage::SavedTail> tail,
                                   std::optional<std::string> password, std::optional<NameEncoding> encoding) {
  const storage::ArchiveStorage& s = *storage;
  static const storage::VolumeTable no_volumes;
  const storage::VolumeTable& parts = s.volumes ? *s.volumes : no_volumes;
  for (const auto& v : parts)
    if (v.length == 0)
      return fail(zip::damaged(
          text::format("{} is empty, so this split ZIP is damaged or incomplete. Nothing was modified", v.path)));
  zip::SplitIndex index;
  if (!tail) {
    zip::ReadAt read = split_read_at(s, parts);
    std::array<uint8_t, 4> head{};
    TRY(read(0, head));
    uint32_t sig = le32(head.data());
    if (sig != zip::SIG_LOCAL && sig != zip::SIG_DESCRIPTOR && sig != 0x30304b50)
      return fail(zip::damaged(text::format(
          "{} does not start like the first part of a split ZIP. Nothing was modified", storage::first_volume(s))));
    index = TRY(zip::read_end_records(read, 0, parts));
  } else {
    auto bytes = std::make_shared<const std::vector<uint8_t>>(tail->bytes);
    index = TRY(zip::read_end_records(zip::saved_read_at(bytes, tail->start), tail->start, parts));
  }
  if (index.entries.empty())
    return fail(Error::wrap(Unsupported{}, Error("this split ZIP's index names no entries, so extracting it in place "
                                                 "would only delete it. Nothing was modified")));
  std::vector<uint8_t> rewritten;
  rewritten.reserve(index.central_directory.size() + 1024);
  for (const auto& e : index.entries)
    TRY(rewrite_record(
        rewritten,
        std::span<const uint8_t>(index.central_directory).subspan(e.record_start, e.record_end - e.record_start),
        e.header_offset));
  uint64_t dir_size = rewritten.size();
  uint64_t S = index.directory_offset;
  zip::write_end_records(rewritten, false, 0, index.entries.size(), dir_size, S, {});
  auto served = std::make_shared<storage::SavedTail>();
  if (tail) {
    if (S < tail->start || tail->bytes.size() < S - tail->start)
      return zip::split_damaged("the saved index starts inside the central directory");
    served->start = tail->start;
    served->bytes.assign(tail->bytes.begin(), tail->bytes.begin() + static_cast<ptrdiff_t>(S - tail->start));
    served->bytes.insert(served->bytes.end(), rewritten.begin(), rewritten.end());
  } else {
    served->start = S;
    served->bytes = std::move(rewritten);
  }
  std::shared_ptr<const storage::SavedTail> served_tail = served;
  zip::ReadAt read = split_read_at(s, parts, served_tail);
  auto lib = zip::read_archive(read, served->start + served->bytes.size(), zip::IndexMode::Strict);
  if (!lib) {
    if (os_errno(lib.error())) return fail(std::move(lib.error()));
    return zip::split_damaged(display(lib.error()));
  }
  auto archive = std::make_shared<zip::Archive>(std::move(*lib));
  std::optional<std::string> refusal;
  uint64_t data_end = tail ? tail->start : 0;
  if (!tail) {
    zip::DirectoryCheck check = TRY(zip::read_central_directory(*archive, read));
    if (S < check.data_end) return zip::split_damaged("an entry's data runs into the central directory");
    TRY(zip::check_split_entries(zip::storage_read_at(s), index));
    refusal = std::move(check.duplicate);
    if (!refusal) refusal = zip::first_refused_entry(*archive);
    data_end = check.data_end;
  }
  bool same = archive->entries.size() == index.entries.size() && archive->directory_start == S;
  for (size_t i = 0; same && i < index.entries.size(); ++i)
    same = archive->entries[i].header_offset == index.entries[i].header_offset;
  if (!same) return zip::split_damaged("the zip library reads it differently");
  auto parts_out = TRY(zip::open_reader(archive::Kind::SplitZip, storage, served_tail, archive, std::move(password),
                                        std::nullopt, std::move(refusal), encoding));
  zip::Opened out;
  out.units = std::move(parts_out.units);
  out.reader = std::move(parts_out.reader);
  out.data_end = data_end;
  out.kind = archive::Kind::SplitZip;
  return out;
}

}  // namespace kestrune::inline archive
