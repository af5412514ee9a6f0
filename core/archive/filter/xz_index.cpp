/*
 * Turns the tail of an xz file into a table of streams and blocks without decoding any data. Scan
 * walks from the file's end towards its start, because the footer gives the size of the index and
 * the index gives the sizes from which each block's position is worked out. scan_structure hands
 * over to scan, which runs that walk, adds context to its errors, then refuses layouts that are
 * well formed but not supported. With a resume point, the stream header and block headers that
 * start before its byte are not read, and their sizes come from the index alone.
 */
#include "core/archive/filter/xz_index.hpp"
#include "core/archive/archive_errors.hpp"
#include "core/base/endian.hpp"

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace kestrune::inline archive::xz_index {

namespace {

constexpr uint8_t STREAM_MAGIC[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr size_t HEADER_SIZE = 12;
constexpr size_t FOOTER_SIZE = 12;
constexpr uint64_t SMALLEST_STREAM = 32;  // header, an empty index, footer

Error bad(std::string_view text) { return Error::io(IoKind::InvalidData, std::string(text)); }
// Unlike bad, this attaches an EndsEarly payload, which structure_error looks for when it decides
// whether to add the advice.
Error ends_early(std::string_view text) { return into_io_error(IoKind::UnexpectedEof, text); }

uint32_t crc32_of(const uint8_t* p, size_t n) { return lzma_crc32(p, n, 0); }

// Rounds up to a multiple of 4, so 53 becomes 56 and 56 stays. Returns false and leaves out
// untouched when adding 3 would wrap.
bool round_up_4(uint64_t v, uint64_t& out) {
  if (v > UINT64_MAX - 3) return false;
  out = (v + 3) & ~uint64_t{3};
  return true;
}

// BCJ start offsets must be a multiple of the architecture's instruction size.
uint32_t bcj_alignment(uint64_t id) {
  switch (id) {
    case 0x05:
      return 4;  // PowerPC
    case 0x06:
      return 16;  // IA-64
    case 0x07:
      return 4;  // ARM
    case 0x08:
      return 2;  // ARM-Thumb
    case 0x09:
      return 4;  // SPARC
    case 0x0A:
      return 4;  // ARM64
    case 0x0B:
      return 2;  // RISC-V
    default:
      return 1;  // x86
  }
}

// One backward pass over the file. Each stream's start becomes the limit for the search for the
// stream before it, so streams are found last to first.
class Scan {
 public:
  Scan(storage::StorageReader reader, uint64_t resume_byte)
      : r_(std::move(reader)), resume_byte_(resume_byte), length_(r_.end()) {}

  Result<std::vector<XzStream>> run() {
    // Zero padding may follow the last stream, so the footer is looked for at the last non-zero
    // byte and not at the file's end.
    uint64_t end = TRY(padding_before(length_));
    std::vector<XzStream> streams;
    for (;;) {
      XzStream st = TRY(read_stream(end));
      uint64_t start = st.start;
      streams.push_back(std::move(st));
      if (start == 0) break;
      // Resuming needs the stream to start at byte 0. The header of such a stream lies before the
      // resume byte and is skipped, so nothing could vouch for further streams in front of it.
      if (resume_byte_ != 0) return fail(bad("a resume point names a stream that is not the file's only one"));
      uint64_t before = TRY(padding_before(start));
      // Nothing but zeros comes before this stream. Padding may follow a stream but not open the
      // file, so this is an error and not the end of the walk.
      if (before == 0) return fail(bad("the file starts in the middle of a stream"));
      end = before;
    }
    // Found last to first; callers get them in file order.
    std::reverse(streams.begin(), streams.end());
    return streams;
  }

 private:
  Result<void> read_at(uint64_t offset, std::span<uint8_t> buf) {
    r_.seek(offset);
    return storage::reader_read_exact(r_, buf);
  }

  // The position after the last non-zero byte before `from`; the zero run
  // between must be whole 4-byte units of stream padding.
  Result<uint64_t> padding_before(uint64_t from) {
    // Steps back one byte at a time. The search cannot eat into a complete stream, since its
    // footer ends in the non-zero byte 'Z'. With from at 1000 and bytes 996 to 999 zero, pos stops
    // at 996 and the run of 4 is accepted; a run of 3 is refused.
    uint64_t pos = from;
    while (pos > 0) {
      uint8_t b = 0;
      if (!read_at(pos - 1, std::span<uint8_t>(&b, 1)) || b != 0) break;
      --pos;
    }
    if ((from - pos) % 4 != 0) return fail(ends_early("the file ends in a partial run of stream padding"));
    return pos;
  }

  // Reads the stream that ends at end: footer, index, block positions, stream header, then block
  // headers. Each size is checked before it is used for an offset or an allocation, and the order
  // matters because every step takes its position from the one before.
  Result<XzStream> read_stream(uint64_t end) {
    // Also keeps the subtraction of the footer size from wrapping below zero.
    if (end < SMALLEST_STREAM || end > length_) return fail(ends_early("the file ends before a whole stream"));
    std::array<uint8_t, FOOTER_SIZE> footer{};
    TRY(read_at(end - FOOTER_SIZE, footer));
    if (footer[10] != 'Y' || footer[11] != 'Z') return fail(ends_early("missing the footer magic bytes"));
    // The CRC covers the six bytes after it: the backward size and the two flag bytes. It is
    // checked before either is used.
    if (crc32_of(footer.data() + 4, 6) != le32(footer.data()))
      return fail(bad("the stream footer CRC32 does not match"));
    uint32_t backward = le32(footer.data() + 4);
    // Bounds the allocation of body below, whose size comes straight from the file.
    if (backward > MAX_BACKWARD_SIZE)
      return fail(Error::io(IoKind::Unsupported, "the index is larger than 64 MiB, which this build does not read"));
    // The field stores the index size in 4-byte units less one, and the index's own CRC takes 4
    // bytes, so field times 4 is the index without its CRC. A field of 1 means a 4-byte body and
    // an 8-byte index, which starts 20 bytes before end.
    uint64_t body_size = uint64_t{backward} * 4;
    if (end - FOOTER_SIZE < body_size + 4) return fail(bad("the footer's backward size reaches past the file"));
    uint64_t index_start = end - FOOTER_SIZE - (body_size + 4);
    XzCheck check = check_of(footer[9] & 0x0F);

    std::vector<uint8_t> body(body_size);
    TRY(read_at(index_start, body));
    ByteCursor c{body.data(), body.size(), 0};
    // A backward size of 0 gives an empty body, so this must come before body[0] is read.
    if (c.len == 0) return fail(bad("a truncated block header"));
    if (body[0] != 0x00) return fail(bad("the index does not start with its indicator"));
    c.pos = 1;
    uint64_t count = TRY(read_multibyte(c));
    // A record is two integers of at least one byte each, so a body of 4 * backward bytes cannot
    // hold more than 2 * backward records.
    if (count > 2 * uint64_t{backward}) return fail(bad("the index claims more records than the file can hold"));
    std::vector<XzBlock> blocks;
    // The count is still unproven here, so the reservation is capped and the vector grows as
    // records are really read.
    blocks.reserve(static_cast<size_t>(std::min<uint64_t>(count, 1024)));
    for (uint64_t i = 0; i < count; ++i) {
      XzBlock b;
      b.unpadded = TRY(read_multibyte(c));
      b.uncompressed = TRY(read_multibyte(c));
      blocks.push_back(std::move(b));
    }
    if (std::any_of(body.begin() + static_cast<ptrdiff_t>(c.pos), body.end(), [](uint8_t v) { return v != 0; }))
      return fail(bad("the index padding is not null"));
    std::array<uint8_t, 4> stored{};
    TRY(read_at(end - 16, stored));
    if (crc32_of(body.data(), body.size()) != le32(stored.data())) return fail(bad("the index CRC32 does not match"));

    uint64_t p = index_start;
    // The last block ends where the index starts, so positions are found by subtracting backwards.
    // The unpadded size leaves out the padding between data and check: with unpadded 61 and an
    // 8-byte check, 53 rounds up to 56 and the block takes 64 bytes on disk.
    for (size_t i = blocks.size(); i-- > 0;) {
      XzBlock& b = blocks[i];
      if (b.unpadded < check.size) return fail(bad("an index record is smaller than the check"));
      uint64_t on_disk = 0;
      if (!round_up_4(b.unpadded - check.size, on_disk) || on_disk > UINT64_MAX - check.size)
        return fail(bad("an index record overflows"));
      on_disk += check.size;
      if (p < on_disk) return fail(bad("the index records do not fit the space of the stream"));
      p -= on_disk;
      b.start = p;
    }
    if (p < HEADER_SIZE) return fail(bad("the index records reach past the start of the stream"));
    uint64_t start = p - HEADER_SIZE;

    // False when resuming inside this stream; its header then goes unread and the check kind rests
    // on the footer flags alone. Without a resume point resume_byte_ is 0 and the header is
    // checked.
    if (start >= resume_byte_) {
      std::array<uint8_t, HEADER_SIZE> header{};
      TRY(read_at(start, header));
      if (std::memcmp(header.data(), STREAM_MAGIC, sizeof STREAM_MAGIC) != 0)
        return fail(bad("missing the stream magic bytes"));
      if (header[6] != 0 || header[7] >= 16) return fail(bad("bad stream flags"));
      if (crc32_of(header.data() + 6, 2) != le32(header.data() + 8))
        return fail(bad("the stream header CRC32 does not match"));
      if (header[6] != footer[8] || header[7] != footer[9]) return fail(bad("the footer flags differ from the header"));
    }

    XzStream st;
    st.start = start;
    st.index_start = index_start;
    st.end = end;
    st.check = check;
    for (XzBlock& b : blocks) {
      // A block before the resume byte keeps its index sizes, so totals and block numbers stay
      // right. Its header is not read, header_read and filters are not filled in, and both offsets
      // simply point at its start.
      if (b.start < resume_byte_) {
        b.data_start = b.start;
        b.check_at = b.start;
      } else {
        TRY(read_block_header(b, check.size));
      }
      // Unsigned addition wraps, so a sum smaller than one of its parts means overflow.
      if (st.uncompressed + b.uncompressed < st.uncompressed) return fail(bad("the total uncompressed size overflows"));
      st.uncompressed += b.uncompressed;
    }
    st.blocks = std::move(blocks);
    return st;
  }

  // Parses one block header and checks it against the index record already stored in b. The fields
  // set at the end are written after every check has passed, so b.start, b.unpadded and
  // b.uncompressed must be filled in before the call.
  Result<void> read_block_header(XzBlock& b, uint8_t check_size) {
    uint8_t size_byte = 0;
    TRY(read_at(b.start, std::span<uint8_t>(&size_byte, 1)));
    if (size_byte == 0) return fail(bad("a block header size is out of range"));
    // The size byte counts 4-byte units less one, so 2 means a 12-byte header. Zero is refused
    // above because that value marks an index, not a block.
    uint64_t h = (uint64_t{size_byte} + 1) * 4;
    // Using >= leaves at least one byte of compressed data and keeps the subtraction for
    // compressed from wrapping.
    if (check_size + h >= b.unpadded) return fail(bad("a block header does not fit its index record"));
    std::vector<uint8_t> hdr(h);
    TRY(read_at(b.start, hdr));
    if (crc32_of(hdr.data(), h - 4) != le32(hdr.data() + h - 4))
      return fail(bad("the block header CRC32 does not match"));
    uint8_t flags = hdr[1];
    if (flags & 0x3C) return fail(bad("reserved bits are set in a block header"));
    unsigned filter_count = (flags & 3) + 1;
    uint64_t compressed = b.unpadded - check_size - h;
    // The cursor starts after the size and flags bytes and stops before the CRC, so no field can
    // be read out of the checksum.
    ByteCursor c{hdr.data(), static_cast<size_t>(h - 4), 2};
    if (flags & 0x40) {
      uint64_t v = TRY(read_multibyte(c));
      if (v != compressed) return fail(bad("a block header's compressed size lies against the index"));
    }
    if (flags & 0x80) {
      uint64_t v = TRY(read_multibyte(c));
      if (v != b.uncompressed) return fail(bad("a block header's uncompressed size lies against the index"));
    }
    std::vector<XzFilter> filters;
    for (unsigned i = 0; i < filter_count; ++i) {
      XzFilter f;
      f.id = TRY(read_multibyte(c));
      uint64_t props_size = TRY(read_multibyte(c));
      if (f.id > 0x3FFFFFFFFFFFFFFFull || props_size > 64) return fail(bad("an out of range filter entry"));
      // Must come before props is used and the cursor moved; c.pos never passes c.len, so the
      // difference cannot wrap.
      if (props_size > c.len - c.pos) return fail(bad("a truncated block header"));
      const uint8_t* props = c.data + c.pos;
      c.pos += static_cast<size_t>(props_size);
      if (f.id == FILTER_LZMA2) {
        if (props_size != 1 || props[0] > 63) return fail(bad("bad LZMA2 properties"));
        uint8_t d = props[0];
        if (d > 40) return fail(bad("an LZMA2 dictionary beyond the format"));
        f.kind = FilterKind::Lzma2;
        // Even d gives 2 and odd d gives 3 times a power of two: 22 is 2 << 22, or 8 MiB, and 23
        // is 3 << 22, or 12 MiB. 40 would need 2 << 31, which does not fit 32 bits, so it stands
        // for 4 GiB less one byte.
        f.value = d == 40 ? 0xFFFFFFFFu : (2u + (d & 1u)) << (d / 2 + 11);
      } else if (f.id == FILTER_DELTA) {
        if (props_size != 1) return fail(bad("bad delta properties"));
        f.kind = FilterKind::Delta;
        // Stored less one, so the byte 0 means a distance of 1 and 255 means 256.
        f.value = uint32_t{props[0]} + 1;
      } else if (f.id >= FILTER_BCJ_FIRST && f.id <= FILTER_BCJ_LAST) {
        if (props_size != 0 && props_size != 4) return fail(bad("bad BCJ properties size"));
        f.kind = FilterKind::Bcj;
        f.value = props_size == 4 ? le32(props) : 0;
        if (f.value % bcj_alignment(f.id) != 0) return fail(bad("a BCJ start offset is misaligned"));
      } else {
        // An unknown filter is no error here, so that scan can refuse it with its id in the
        // message.
        f.kind = FilterKind::Other;
      }
      filters.push_back(f);
    }
    if (std::any_of(c.data + c.pos, c.data + c.len, [](uint8_t v) { return v != 0; }))
      return fail(bad("a block header's padding is not null"));
    // Delta and BCJ only transform bytes and cannot mark where the data ends, so another filter
    // has to close the chain. filters is never empty, as filter_count is at least 1.
    if (filters.back().kind == FilterKind::Delta || filters.back().kind == FilterKind::Bcj)
      return fail(bad("the block's last filter cannot be last"));
    for (size_t i = 0; i + 1 < filters.size(); ++i)
      if (filters[i].kind == FilterKind::Lzma2) return fail(bad("LZMA2 must be the block's last filter"));

    b.header_read = true;
    b.header_size = h;
    b.data_start = b.start + h;
    b.compressed = compressed;
    uint64_t padded = 0;
    round_up_4(compressed, padded);  // compressed < unpadded, which fitted in the stream
    b.check_at = b.data_start + padded;
    b.filters = std::move(filters);
    return {};
  }

  // Must stay declared before length_, whose initialiser calls r_.end(); members are initialised
  // in declaration order.
  storage::StorageReader r_;
  uint64_t resume_byte_;
  uint64_t length_;
};

// The scan's errors as callers see them: the advice added to the ones that
// mean the file stops early, the context added to all.
Error structure_error(Error e) {
  // The longer text needs a new error, so the payload is attached again with that text; otherwise
  // callers searching for EndsEarly would no longer find it.
  if (const EndsEarly* early = find<EndsEarly>(e)) {
    std::string text = early->text + ". To get the files, " + ADVICE;
    e = Error::io(IoKind::InvalidData, text).set_payload(EndsEarly{text});
  }
  return std::move(e).context(CONTEXT);
}

std::string hex_id(uint64_t id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(id));
  return buf;
}

// Carries an Unsupported marker and does not pass through structure_error, so refusals get neither
// the advice nor the context of a damaged file.
Error refusal(std::string text) { return Error::wrap(Unsupported{}, Error(std::move(text))); }

Result<XzStructure> scan(const storage::ArchiveStorage& s, storage::StoragePtr owned, const stream::Resume* at,
                         std::shared_ptr<const storage::SavedTail> tail) {
  // The resume point counts bits, the scan bytes; no point gives 0, which makes the scan read
  // every header.
  uint64_t resume_byte = at ? at->bit / 8 : 0;
  Scan walk(storage::new_reader(s, tail), resume_byte);
  auto streams = walk.run();
  if (!streams) return fail(structure_error(std::move(streams.error())));
  XzStructure out;
  for (const XzStream& st : *streams) {
    if (out.total_uncompressed + st.uncompressed < out.total_uncompressed)
      return fail(structure_error(bad("the total uncompressed size overflows")));
    out.total_uncompressed += st.uncompressed;
  }
  // Refusals come after the whole walk, so a damaged file is reported as damaged even if its
  // layout would be refused as well.
  if (streams->size() > 1)
    return fail(refusal(text::format(
        "the archive holds {} xz streams one after another, which is not supported. Extract them as separate archives",
        streams->size())));
  for (const XzStream& st : *streams) {
    if (st.check.kind == CheckKind::Other)
      return fail(refusal("the archive checks its xz blocks with a check of an unknown kind, which is not supported"));
    for (const XzBlock& b : st.blocks)
      for (const XzFilter& f : b.filters) {
        if (f.kind == FilterKind::Other)
          return fail(refusal(
              text::format("a block of the archive uses the xz filter {}, which is not supported", hex_id(f.id))));
        // By the dictionary formula, a property of 36 gives exactly 1 GiB and 37 gives 1.5 GiB.
        if (f.kind == FilterKind::Lzma2 && f.value > MAX_DICTIONARY)
          return fail(refusal("a block of the archive names an LZMA2 dictionary beyond 1 GiB, which is not supported"));
      }
  }
  if (at) out.resume = *at;
  out.streams = std::move(*streams);
  out.storage = std::move(owned);
  out.tail = std::move(tail);
  return out;
}

}  // namespace

// Unknown kinds still get the size the format reserves for their id. The scan needs it to place
// the blocks before scan can refuse the kind.
XzCheck check_of(uint8_t id) {
  id &= 0x0F;
  switch (id) {
    case 0:
      return {CheckKind::None, id, 0};
    case 1:
      return {CheckKind::Crc32, id, 4};
    case 4:
      return {CheckKind::Crc64, id, 8};
    case 10:
      return {CheckKind::Sha256, id, 32};
    case 2:
    case 3:
      return {CheckKind::Other, id, 4};
    case 5:
    case 6:
      return {CheckKind::Other, id, 8};
    case 7:
    case 8:
    case 9:
      return {CheckKind::Other, id, 16};
    case 11:
    case 12:
      return {CheckKind::Other, id, 32};
    default:
      return {CheckKind::Other, id, 64};
  }
}

std::string_view check_name(CheckKind kind) {
  switch (kind) {
    case CheckKind::None:
      return "none";
    case CheckKind::Crc32:
      return "CRC-32";
    case CheckKind::Crc64:
      return "CRC-64";
    case CheckKind::Sha256:
      return "SHA-256";
    case CheckKind::Other:
      break;
  }
  return "other";
}

// Reads 7 bits a byte, lowest first, with the high bit set while more follow: 0x90 0x03 is 16 + (3
// << 7) = 400. A zero byte after the first is refused, as it would give one number several
// encodings. Nine bytes is the limit, which keeps values within 63 bits. On failure the cursor may
// already have moved.
Result<uint64_t> read_multibyte(ByteCursor& c) {
  uint64_t value = 0;
  for (unsigned i = 0;; ++i) {
    if (c.pos >= c.len) return fail(bad("a truncated block header"));
    uint8_t b = c.data[c.pos++];
    if (i > 0 && b == 0x00) return fail(bad("a multibyte integer continued into a zero byte"));
    value |= uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return value;
    if (i == 8) return fail(bad("a multibyte integer overflows 63 bits"));
  }
}

Error into_io_error(IoKind kind, std::string_view text) {
  return Error::io(kind, std::string(text)).set_payload(EndsEarly{std::string(text)});
}

Result<XzStructure> scan_structure(storage::StoragePtr s, const stream::Resume* at,
                                   std::shared_ptr<const storage::SavedTail> tail) {
  // The reference is taken before s is moved into the owned argument. Moving the pointer leaves
  // the storage object where it is, so ref stays valid.
  const storage::ArchiveStorage& ref = *s;
  return scan(ref, std::move(s), at, std::move(tail));
}

Result<XzStructure> scan_structure(const storage::ArchiveStorage& s, const stream::Resume* at,
                                   std::shared_ptr<const storage::SavedTail> tail) {
  // No owner is stored in the result here, so the caller has to keep the storage alive for as long
  // as it is read.
  return scan(s, nullptr, at, std::move(tail));
}

}  // namespace kestrune::inline archive::xz_index

namespace kestrune::inline archive {

std::string error_text(const EndsEarly& e) { return e.text; }
std::string error_debug(const EndsEarly& e) { return "EndsEarly(" + debug_quoted(e.text) + ")"; }

}  // namespace kestrune::inline archive
