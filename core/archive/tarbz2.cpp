/*
 * Reads bzip2 archives block by block so that a run can stop and later continue at a block
 * boundary. The walker reads the archive through a sliding window, finds where each compressed
 * block ends by searching for the next 48-bit magic, and accepts a boundary only when the bits
 * before it decode as a complete one-block stream. Decoded bytes then pass through a byte source
 * into a cursor, which treats them as a tar or as a single file. A resume point records the
 * block's start bit, level and combined CRC, and opening a cursor with it rebuilds the walker from
 * those values.
 */
#include "core/archive/tarbz2.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/archive/codecs.hpp"

namespace kestrune::inline archive::tarbz2 {

namespace {

constexpr uint64_t MASK48 = (uint64_t{1} << 48) - 1;

// Also the answer when no boundary is found before the data runs out, since a cut and damage look
// the same there.
Error early_end() {
  return Error::of(CutShort{with_advice("the bzip2 data ends early or is damaged (no CRC-checked boundary)")});
}

// For each byte value: which alignments (bits 0-7: block magic, 8-15: end
// magic) put that value in the second byte a magic covers.
const std::array<uint16_t, 256>& second_byte_table() {
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned s = 0; s < 8; ++s) {
      // A magic starting s bits into a byte puts its first 8 - s bits there, so the next byte
      // holds the 8 bits found after shifting right by 32 + s. That second byte is whole at every
      // alignment, which is why it is the one looked up.
      t[(BLOCK_MAGIC >> (32 + s)) & 0xFF] |= static_cast<uint16_t>(1u << s);
      t[(END_MAGIC >> (32 + s)) & 0xFF] |= static_cast<uint16_t>(1u << (8 + s));
    }
    return t;
  }();
  return table;
}

// Writes the low n bits of v at bit `pos` (most significant first) into a zeroed buffer.
void put_bits(std::string& out, uint64_t pos, uint64_t v, unsigned n) {
  // Bits are only ORed in, so a bit already set at the target would survive and spoil the value.
  for (unsigned k = 0; k < n; ++k) {
    if ((v >> (n - 1 - k)) & 1) {
      uint64_t p = pos + k;
      out[p / 8] = static_cast<char>(static_cast<uint8_t>(out[p / 8]) | (0x80u >> (p % 8)));
    }
  }
}

}  // namespace

std::string with_advice(const std::string& what) { return what + ". To get the files, " + ADVICE; }

BlockWalker::BlockWalker(resumable::ReadAt source, uint64_t data_end, WalkStart start)
    : source_(std::move(source)),
      data_end_(data_end),
      window_offset_(start.bit / 8),
      bit_pos_(start.bit),
      block_start_(start.bit),
      combined_crc_(start.combined_crc),
      level_(start.level),
      at_stream_start_(start.at_stream_start) {}

// Appends to the window until it covers `byte`, which must not lie before the window's start
// because cut bytes are not read again. Short reads are continued; a read that brings nothing
// before the data end is an error.
Result<void> BlockWalker::fill_window(uint64_t byte) {
  while (byte >= window_offset_ + window_.size()) {
    uint64_t wend = window_offset_ + window_.size();
    if (wend >= data_end_) return fail(early_end());
    size_t want = static_cast<size_t>(std::min<uint64_t>(data_end_ - wend, READ_SIZE));
    size_t old = window_.size();
    window_.resize(old + want);
    size_t got = 0;
    while (got < want) {
      auto n = source_(wend + got, std::span<uint8_t>(window_.data() + old + got, want - got));
      if (!n) {
        // Keep just the bytes really read, so the window's size still matches its place in the
        // archive.
        window_.resize(old + got);
        return fail(std::move(n.error()).context("reading the bzip2 archive; check that all volumes are available"));
      }
      if (*n == 0) break;
      got += *n;
    }
    window_.resize(old + got);
    if (got == 0)
      return fail(Error::io(IoKind::UnexpectedEof, "failed to fill whole buffer")
                      .context("reading the bzip2 archive; check that all volumes are available"));
  }
  return {};
}

Result<bool> BlockWalker::have_byte(uint64_t byte) {
  if (byte >= data_end_) return false;
  TRY(fill_window(byte));
  return true;
}

// Drops window bytes before the current bit's byte. That byte stays even when partly used, since a
// block may start inside it. This must not run between reading a block's magic and proving its
// end, because `prove` copies the block from the window starting at `block_start_`.
void BlockWalker::cut_window() {
  uint64_t first = bit_pos_ / 8;
  if (first <= window_offset_) return;
  uint64_t drop = std::min<uint64_t>(first - window_offset_, window_.size());
  window_.erase(window_.begin(), window_.begin() + static_cast<ptrdiff_t>(drop));
  window_offset_ += drop;
  // The position may lie beyond everything that was loaded; the next fill then starts there
  // instead of reading the gap.
  if (window_.empty()) window_offset_ = first;
}

Result<uint64_t> BlockWalker::read_bits(unsigned n) {
  // Checked before any bit is taken, so running out of data leaves the position where it was.
  if (bit_pos_ + n > data_end_ * 8) return fail(early_end());
  uint64_t v = 0;
  for (unsigned left = n; left > 0;) {
    uint64_t byte = bit_pos_ / 8;
    TRY(fill_window(byte));
    unsigned in_byte = 8 - static_cast<unsigned>(bit_pos_ % 8);
    unsigned take = std::min(in_byte, left);
    uint8_t b = window_[byte - window_offset_];
    // With 5 bits of a byte used and n = 8, the first turn takes the low 3 bits and the second the
    // high 5 bits of the next byte.
    uint64_t bits = (b >> (in_byte - take)) & ((1u << take) - 1);
    v = (v << take) | bits;
    bit_pos_ += take;
    left -= take;
  }
  return v;
}

// Peeks at 48 bits without moving the position. Seven bytes are 56 bits, enough for the worst case
// of 7 + 48 = 55; the shift drops the 8 to 1 surplus bits at the end. Bytes past the window count
// as zero.
uint64_t BlockWalker::bits_at(uint64_t bit) const {
  uint64_t idx = bit / 8 - window_offset_;
  uint64_t v = 0;
  for (unsigned k = 0; k < 7; ++k) {
    uint64_t j = idx + k;
    v = (v << 8) | (j < window_.size() ? window_[j] : 0);
  }
  return (v >> (8 - bit % 8)) & MASK48;
}

// Runs at a byte boundary where a stream may begin. It either reads the stream header, or sets
// `finished_` when the data ends or just zero bytes remain. An archive that is empty or begins
// with a zero byte is refused, since no stream came before.
Result<void> BlockWalker::start_stream() {
  if (bit_pos_ == data_end_ * 8) {
    if (bit_pos_ == 0) return fail(with_advice("the file does not start with a bzip2 stream; the archive is damaged"));
    finished_ = true;
    return {};
  }
  cut_window();
  uint64_t at = bit_pos_ / 8;
  auto no_stream_or_trailing = [&] {
    if (at == 0) return Error(with_advice("the file does not start with a bzip2 stream; the archive is damaged"));
    return Error(with_advice(
        text::format("unexpected data follows the compressed data at byte {}; the archive is damaged", at)));
  };
  uint64_t b = TRY(read_bits(8));
  if (b == 0) {
    if (at == 0) return fail(no_stream_or_trailing());
    // Zero padding after the last stream is accepted.
    for (uint64_t pos = bit_pos_ / 8; pos < data_end_;) {
      TRY(fill_window(pos));
      uint64_t wend = window_offset_ + window_.size();
      for (; pos < wend; ++pos)
        if (window_[pos - window_offset_] != 0) return fail(no_stream_or_trailing());
      // Moving the position along lets the window be cut, so long padding is not held in memory.
      bit_pos_ = pos * 8;
      cut_window();
    }
    bit_pos_ = data_end_ * 8;
    // A restart point taken from here on lies at the data end, where a resumed walker finishes at
    // once.
    block_start_ = bit_pos_;
    finished_ = true;
    return {};
  }
  if (b == 0x42) {
    uint64_t zh = TRY(read_bits(16));
    if (zh == 0x5A68) {
      uint64_t digit = TRY(read_bits(8));
      if (digit < '1' || digit > '9')
        return fail(
            with_advice(text::format("the bzip2 stream at byte {} has an invalid level; the archive is damaged", at)));
      level_ = static_cast<uint8_t>(digit - '0');
      // The combined CRC covers one stream, so concatenated streams each start again from 0.
      combined_crc_ = 0;
      at_stream_start_ = false;
      block_start_ = bit_pos_;
      return {};
    }
  }
  return fail(no_stream_or_trailing());
}

// Runs just after the end magic. It checks the stored CRC against the one built from the proven
// blocks, then moves to the next byte boundary, where another stream may start.
Result<void> BlockWalker::finish_stream() {
  uint64_t stored = TRY(read_bits(32));
  if (stored != combined_crc_)
    return fail(with_advice("the bzip2 stream is damaged (combined CRC mismatch); the archive is damaged"));
  // Three bits into a byte leave 5 to pass over; at a byte boundary the outer remainder turns 8
  // into 0.
  unsigned pad = static_cast<unsigned>((8 - bit_pos_ % 8) % 8);
  if (pad) {
    uint64_t bits = TRY(read_bits(pad));
    if (bits != 0) return fail(with_advice("the bzip2 stream has nonzero padding; the archive is damaged"));
  }
  block_start_ = bit_pos_;
  at_stream_start_ = true;
  // `open_at` refuses a resume point at a stream start whose combined CRC is not 0.
  combined_crc_ = 0;
  return {};
}

// Tests whether the block ends at bit `candidate` by building a stream of that block alone and
// decoding it. The block's bits are shifted to a byte boundary behind a 4-byte header, then closed
// with an end magic and a CRC. On success `decoded_` holds the block's data, ready to deliver;
// otherwise it is left as it was. The window must still reach back to `block_start_`.
bool BlockWalker::prove(uint64_t candidate, uint32_t block_crc) {
  uint64_t b = candidate - block_start_;
  // For b = 1003 the block and the 80 closing bits take 1083 bits, or 136 bytes, so the buffer is
  // 140 bytes.
  std::string built(4 + (b + 80 + 7) / 8, '\0');
  built[0] = 'B';
  built[1] = 'Z';
  built[2] = 'h';
  built[3] = static_cast<char>('0' + level_);
  uint64_t src = block_start_ / 8 - window_offset_;
  unsigned shift = static_cast<unsigned>(block_start_ % 8);
  uint64_t whole = (b + 7) / 8;
  for (uint64_t j = 0; j < whole; ++j) {
    uint8_t hi = window_[src + j];
    uint8_t lo = src + j + 1 < window_.size() ? window_[src + j + 1] : 0;
    uint8_t v = shift ? static_cast<uint8_t>((hi << shift) | (lo >> (8 - shift))) : hi;
    built[4 + j] = static_cast<char>(v);
  }
  // Clears the bits copied from beyond the candidate, because `put_bits` cannot clear them. With b
  // = 1003 the last copied byte keeps its top 3 bits.
  if (b % 8) {
    uint8_t keep = static_cast<uint8_t>(0xFF << (8 - b % 8));
    built[4 + whole - 1] = static_cast<char>(static_cast<uint8_t>(built[4 + whole - 1]) & keep);
  }
  put_bits(built, 32 + b, END_MAGIC, 48);
  // In a stream of one block the combined CRC equals the block CRC: rotating 0 gives 0, and XOR
  // adds the block's value.
  put_bits(built, 32 + b + 48, block_crc, 32);

  auto decoder = codecs::bzip2();
  if (!decoder) return false;
  auto out = codecs::decode_buffer(**decoder, built, static_cast<size_t>(level_) * 5200000);
  // Demanding that every byte is consumed rejects a decode that stops before the chosen boundary.
  if (!out || !out->finished || out->consumed != built.size()) return false;
  decoded_ = std::move(out->data);
  read_pos_ = 0;
  return true;
}

// Searches for the next block or end magic after the current block and lets `prove` decide, since
// compressed data can contain the same 48 bits by chance. On success the walker stands at the next
// block, or past the stream's trailer if this was its last block.
Result<void> BlockWalker::find_block_end(uint32_t block_crc) {
  const auto& table = second_byte_table();
  uint64_t start = block_start_;
  // At level 9 the search covers at most 3,665,536 bytes from the block's first byte.
  uint64_t limit_byte = start / 8 + static_cast<uint64_t>(level_) * 400000 + 65536;
  uint64_t bound_byte = std::min(limit_byte, data_end_);
  uint64_t bound = bound_byte * 8;  // a magic must end at or before this bit
  // Skips the block's own 48-bit magic and 32-bit CRC, so its own signature is not taken for the
  // next one.
  uint64_t first = start + 80;
  int candidates = 0;
  for (uint64_t i = first / 8;; ++i) {
    if (8 * i + 48 > bound) break;
    // Loads every byte the candidate may touch. At the very end byte i + 6 may not exist, and then
    // only alignment 0 still fits.
    uint64_t need = std::min(i + 6, data_end_ - 1);
    if (need >= window_offset_ + window_.size()) TRY(fill_window(need));
    uint16_t mask = table[window_[i + 1 - window_offset_]];
    if (!mask) continue;
    for (unsigned s = 0; s < 8; ++s) {
      bool block = mask & (1u << s), end = mask & (1u << (8 + s));
      if (!block && !end) continue;
      uint64_t p = 8 * i + s;
      // The first byte searched may begin before `first`, so early alignments in it are dropped
      // here.
      if (p < first || p + 48 > bound) continue;
      uint64_t v = bits_at(p);
      bool is_end = v == END_MAGIC;
      if (v != BLOCK_MAGIC && !is_end) continue;
      // Each candidate costs a full trial decode, so the cap bounds the work spent on one block.
      if (++candidates > MAX_CANDIDATES)
        return fail(with_advice(
            text::format("the bzip2 block at bit {} holds more than {} false block signatures; the archive is damaged",
                         start, MAX_CANDIDATES)));
      if (!prove(p, block_crc)) continue;
      // The bzip2 rule: rotate the running value left by one bit, then XOR the block's CRC. Order
      // matters, so this happens once per proven block, in sequence.
      combined_crc_ = ((combined_crc_ << 1) | (combined_crc_ >> 31)) ^ block_crc;
      // The next block's magic is left unread, so the walker stands on a boundary from which it
      // can be restarted.
      bit_pos_ = block_start_ = p;
      if (is_end) {
        TRY(read_bits(48));
        TRY(finish_stream());
      }
      return {};
    }
  }
  decoded_.clear();
  read_pos_ = 0;
  // Tells a search stopped by the size limit from one that reached the end of the archive.
  if (limit_byte < data_end_)
    return fail(with_advice(
        "the bzip2 block is damaged, or larger than any bzip2 compressor writes (no CRC-checked boundary). If it is "
        "not damaged, recompress it with bzip2"));
  return fail(early_end());
}

// Hands out decoded bytes, decoding one more block when none are left. A block reaches the caller
// only after its CRC has been proven. For a nonempty buffer, 0 means the end of all streams; a
// block that decodes to nothing just moves the loop on.
Result<size_t> BlockWalker::walk_stream(std::span<uint8_t> buf) {
  for (;;) {
    if (holds_undelivered()) {
      size_t n = std::min(buf.size(), decoded_.size() - read_pos_);
      std::memcpy(buf.data(), decoded_.data() + read_pos_, n);
      read_pos_ += n;
      if (read_pos_ == decoded_.size()) {
        decoded_.clear();
        read_pos_ = 0;
      }
      return n;
    }
    if (finished_ || buf.empty()) return size_t{0};
    if (at_stream_start_) {
      TRY(start_stream());
      continue;
    }
    cut_window();
    uint64_t magic = TRY(read_bits(48));
    if (magic == END_MAGIC) {
      TRY(finish_stream());
      continue;
    }
    if (magic != BLOCK_MAGIC)
      return fail(with_advice(
          text::format("the bzip2 block at bit {} has a damaged header; the archive is damaged", block_start_)));
    uint32_t crc = static_cast<uint32_t>(TRY(read_bits(32)));
    TRY(find_block_end(crc));
  }
}

}  // namespace kestrune::inline archive::tarbz2

// ---- the reader ----

namespace kestrune::inline archive::tarbz2 {

namespace {

// Owns the walker on the heap, so the reference a cursor keeps stays valid when this source is
// moved into the cursor's core.
class WalkerSource final : public raw::ByteSource {
 public:
  explicit WalkerSource(std::unique_ptr<BlockWalker> w) : w_(std::move(w)) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return w_->walk_stream(buf); }
  bool at_restart_point() const override { return w_->at_restart_point(); }
  BlockWalker& walker() { return *w_; }

 private:
  std::unique_ptr<BlockWalker> w_;
};

}  // namespace

Result<std::unique_ptr<stream::DecodePass>> Bzip2Reader::start_pass(uint32_t) const {
  return std::unique_ptr<stream::DecodePass>(std::make_unique<raw::StreamPass<Bzip2Reader>>(*this));
}

Result<std::unique_ptr<stream::StreamCursor>> Bzip2Reader::open_cursor(const stream::Resume* at) const {
  auto c = TRY(open_at(*this, at));
  return std::unique_ptr<stream::StreamCursor>(std::move(c));
}

// Opens a cursor at the start, or at a journal's resume point after checking that its fields agree
// with each other and with the archive's length.
Result<std::unique_ptr<Bzip2Cursor>> open_at(const Bzip2Reader& reader, const stream::Resume* at) {
  const storage::ArchiveStorage& s = *reader.archive_storage();
  uint64_t end = raw::data_end(s, reader.tail());
  WalkStart start;
  if (at) {
    if (!at->stream) return fail(raw::NOT_A_STREAM_POINT);
    const stream::StreamPoint& sp = *at->stream;
    if (sp.kind != stream::StreamKind::Bzip2) return fail(raw::other_kind_refusal(sp.kind));
    // Bytes already written make sense only while a file is open at that point.
    if (!sp.at.is<stream::TarAt::File>() && at->written != 0)
      return fail("the journal's resume point claims a file is open where none is; the archive will not be modified");
    if (!sp.combined_crc)
      return fail("the journal lacks the bzip2 combined CRC; restore the original journal before resuming");
    if (!sp.level) return fail("the journal lacks the bzip2 level; restore the original journal before resuming");
    // A bit position at the data end is allowed, as a finished archive leaves it there. A stream
    // start must lie on a byte boundary with a combined CRC of 0, as `finish_stream` leaves it.
    if (at->bit / 8 > end || *sp.level < 1 || *sp.level > 9 ||
        (sp.member_start && (at->bit % 8 != 0 || *sp.combined_crc != 0)))
      return fail(
          "the journal's bzip2 resume point is inconsistent; the archive was not changed. Restore the original "
          "journal before resuming");
    start = WalkStart{at->bit, *sp.level, *sp.combined_crc, sp.member_start};
  }
  auto walker = std::make_unique<BlockWalker>(raw::storage_read_at(s, reader.tail()), end, start);
  // Taken before the pointer is moved away; the cursor needs the walker itself to make resume
  // points.
  BlockWalker& w = *walker;
  auto source = std::make_unique<WalkerSource>(std::move(walker));
  const raw::StreamContent& content = reader.stream_summary().content;
  if (content.single)
    return std::make_unique<Bzip2Cursor>(
        raw::CursorCore::single(std::move(source), content.name, content.size, at ? at->written : 0), w);
  if (!at) return std::make_unique<Bzip2Cursor>(raw::CursorCore::tar(std::move(source)), w);
  auto core = TRY(raw::CursorCore::tar_at(std::move(source), at->stream->at, at->stream->tar_pos, at->written));
  return std::make_unique<Bzip2Cursor>(std::move(core), w);
}

// Records what `open_at` needs to rebuild this state. Refused while the walker is not at a restart
// point, because the journal can name a block's start but no place inside its decoded data.
Result<stream::Resume> check_resume_point(const BlockWalker& walker, const raw::CursorPosition& pos) {
  if (!walker.at_restart_point()) return fail("the bzip2 stream cannot be resumed here");
  stream::Resume r;
  r.written = pos.written;
  r.bit = walker.block_start();
  stream::StreamPoint sp;
  sp.kind = stream::StreamKind::Bzip2;
  sp.member_start = walker.at_stream_start();
  sp.level = walker.level();
  sp.combined_crc = walker.combined_crc();
  sp.tar_pos = pos.tar_pos;
  sp.at = pos.at;
  r.stream = std::move(sp);
  return r;
}

Result<stream::Resume> Bzip2Cursor::resume_point() {
  raw::CursorPosition pos = TRY(core_.position());
  return check_resume_point(walker_, pos);
}

std::optional<uint64_t> Bzip2Cursor::byte_position() const {
  if (!walker_.at_restart_point()) return std::nullopt;
  // Rounds down, so the byte shared by two blocks counts as still needed: a block starting at bit
  // 1003 gives byte 125.
  return walker_.block_start() / 8;
}

// Decodes the first 512 bytes, the size of one tar block, or fewer when the content is shorter.
// Damage in the blocks needed for them is returned as an error.
Result<std::vector<uint8_t>> probe(const storage::ArchiveStorage& s) {
  BlockWalker w(raw::storage_read_at(s, nullptr), raw::data_end(s, nullptr));
  std::vector<uint8_t> out(512);
  size_t filled = 0;
  while (filled < out.size()) {
    size_t n = TRY(w.walk_stream(std::span<uint8_t>(out.data() + filled, out.size() - filled)));
    if (n == 0) break;
    filled += n;
  }
  out.resize(filled);
  return out;
}

Result<raw::Opened<Bzip2Reader>> open_reader(storage::StoragePtr s, const stream::Resume* at, bool single,
                                             std::shared_ptr<const storage::SavedTail> tail) {
  std::string name = raw::archive_name(*s);
  // The steps run inside one lambda so that a failure in any of them gets the same wrapping and
  // the archive's name below.
  auto built = [&]() -> Result<raw::Opened<Bzip2Reader>> {
    uint64_t end = raw::data_end(*s, tail);
    raw::start_reading(*s, end, at);
    raw::StreamContent content;
    if (single) content = TRY(raw::single_content(*s, at, SUFFIXES));
    auto reader =
        std::make_shared<Bzip2Reader>(s, tail, at ? std::optional<stream::Resume>(*at) : std::nullopt, content);
    auto listing = TRY(reader->take_listing(at, single));
    return raw::Opened<Bzip2Reader>{reader, raw::unit_of_listing(listing), single ? "bz2" : "tar.bz2", end};
  }();
  if (!built) return fail(raw::as_damage(std::move(built.error())).context("checking {} (nothing was changed)", name));
  return built;
}

// Opens the archive as a single compressed file, not as a tar, and passes the outcome through the
// single-file advice.
Result<raw::Opened<Bzip2Reader>> open_reader_explained(storage::StoragePtr s, const stream::Resume* at,
                                                       std::shared_ptr<const storage::SavedTail> tail) {
  return raw::with_single_file_advice(open_reader(std::move(s), at, true, std::move(tail)));
}

}  // namespace kestrune::inline archive::tarbz2
