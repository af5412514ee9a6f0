/*
 * Decodes gzip members and bare deflate or stored data from any saved point, and tells where
 * decoding could start again. Bytes flow from the source through Input's buffer into zlib, which
 * is told to stop at each block boundary; the flags and bit counts of its last stop decide whether
 * a restart point exists there. The gzip road wraps this in a loop of header, data and trailer,
 * steered by in_member, while the direct road has no framing and ends with its data. An inflater
 * must be initialised before it is primed, given history or stepped, and the opening functions
 * keep that order.
 */
#include "core/archive/codec/resumable.hpp"
#include "core/archive/archive_errors.hpp"
#include "core/archive/codec/codecs.hpp"
#include "core/base/crc32.hpp"
#include "core/base/endian.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace kestrune::inline archive::resumable {

namespace {

const std::string GZIP_DAMAGE_SUFFIX = std::string(". To get the files, ") + GZIP_ADVICE;

Error ends_early_error(const std::string& text) {
  // The outer error classes this as damaged data, and the inner one keeps the fact that the data
  // was cut short.
  return Error::wrap(DamagedData{Fault::Decode}, Error::of(CutShort{text}));
}

Error eof_error() { return Error::io(IoKind::UnexpectedEof, "failed to fill whole buffer"); }

}  // namespace

// ---- Input ----

Input::Input(ReadAt source, uint64_t end, uint64_t start)
    : source_(std::move(source)), end_(end), buf_(INPUT_SIZE), buf_start_(start) {}

Result<bool> Input::ensure() {
  if (idx_ < len_) return true;
  // All held bytes are used here, so moving the buffer's start past them leaves consumed()
  // unchanged.
  uint64_t next = buf_start_ + len_;
  buf_start_ = next;
  len_ = idx_ = 0;
  if (next >= end_) return false;
  size_t want = static_cast<size_t>(std::min<uint64_t>(INPUT_SIZE, end_ - next));
  while (len_ < want) {
    size_t got =
        TRYC(source_(buf_start_ + len_, std::span<uint8_t>(buf_.data() + len_, want - len_)), "reading the archive");
    // A source that stops before end_ still has its last bytes served. Only a refill that brings
    // nothing at all is an error, since end_ promised more.
    if (got == 0) break;
    len_ += got;
  }
  if (len_ == 0) return fail(eof_error().context("reading the archive"));
  return true;
}

Result<std::optional<uint8_t>> Input::byte() {
  if (!TRY(ensure())) return std::optional<uint8_t>();
  return std::optional<uint8_t>(buf_[idx_++]);
}

// The count must not exceed consumed(). Within the buffer only the index moves back.
void Input::give_back(uint64_t count) {
  if (count <= idx_) {
    idx_ -= static_cast<size_t>(count);
    return;
  }
  // The bytes are no longer held: read them again from the archive.
  uint64_t pos = consumed() - count;
  // With a buffer starting at 1048576, an index of 3 and a count of 8, decoding goes on from
  // 1048571. The emptied buffer makes the next ensure() read from there.
  buf_start_ = pos;
  len_ = idx_ = 0;
}

// ---- Inflater ----

struct Inflater::State {
  z_stream s{};
  // Set once zlib has allocated its state; the destructor frees that state only then, and a second
  // init does nothing.
  bool live = false;
};

Inflater::Inflater() : z_(std::make_unique<State>()) {}

Inflater::~Inflater() {
  if (z_->live) inflateEnd(&z_->s);
}

Result<void> Inflater::init() {
  if (z_->live) return {};
  // The negative value selects raw deflate with a 32 KiB window, so zlib expects no header or
  // checksum of its own.
  int rc = inflateInit2(&z_->s, -15);
  if (rc != Z_OK) return fail("starting the deflate decoder failed ({})", rc);
  z_->live = true;
  return {};
}

Result<void> Inflater::prime(int bits, int value) {
  int rc = inflatePrime(&z_->s, bits, value);
  if (rc != Z_OK) return fail("resuming the deflate decoder failed ({})", rc);
  return {};
}

Result<void> Inflater::set_dictionary(std::span<const uint8_t> history) {
  // Deflate cannot refer back further than 32 KiB, so only the newest part of a longer history
  // counts.
  if (history.size() > WINDOW_SIZE) history = history.subspan(history.size() - WINDOW_SIZE);
  int rc = inflateSetDictionary(&z_->s, history.data(), static_cast<uInt>(history.size()));
  if (rc != Z_OK) return fail("resuming the deflate decoder failed ({})", rc);
  return {};
}

// Makes the same zlib state ready for another member. Were ended_ left set, step would answer 0
// for that member at once.
Result<void> Inflater::reset() {
  int rc = inflateReset(&z_->s);
  if (rc != Z_OK) return fail("its compressed data is damaged ({})", rc);
  ended_ = false;
  flags_ = {};
  unused_bits_total_ = 0;
  return {};
}

Result<std::vector<uint8_t>> Inflater::window() const {
  std::vector<uint8_t> w(WINDOW_SIZE);
  uInt len = 0;
  if (!z_->live || inflateGetDictionary(&z_->s, w.data(), &len) != Z_OK)
    return fail("reading the deflate window failed ({})", -2);
  // Early in a member there is less than 32 KiB of output, and the window shrinks to what exists.
  w.resize(len);
  return w;
}

Result<size_t> Inflater::step(Input& in, std::span<uint8_t> out, const std::string& ends_early,
                              const std::string& damage_suffix) {
  if (ended_ || out.empty()) return size_t{0};
  z_stream& s = z_->s;
  // zlib counts the room in 32 bits, so a larger buffer is filled over several calls.
  size_t want = std::min<size_t>(out.size(), 0xFFFFFFFFu);
  auto run = [&](uint8_t* dst, size_t room, bool& input_left) -> Result<std::pair<int, size_t>> {
    input_left = TRY(in.ensure());
    s.next_in = in.data();
    s.avail_in = static_cast<uInt>(in.available());
    s.next_out = dst;
    s.avail_out = static_cast<uInt>(room);
    // Z_BLOCK makes zlib return at block boundaries, the places where decoding can restart with
    // only a bit position and the window.
    int rc = inflate(&s, Z_BLOCK);
    in.advance(in.available() - s.avail_in);
    size_t produced = room - s.avail_out;
    // zlib packs its stop into one number: 131 is 128 + 3, a block boundary with 3 bits taken but
    // unused, and not in the last block. Both values must be refreshed on every run, as the
    // restart position is worked out from them.
    unused_bits_total_ = static_cast<uint64_t>(s.data_type & 63);
    flags_.unused_bits = static_cast<uint8_t>(unused_bits_total_ & 7);
    flags_.last_block = (s.data_type & 64) != 0;
    flags_.at_boundary = (s.data_type & 128) != 0;
    return std::pair<int, size_t>{rc, produced};
  };
  auto damaged = [&](int rc) -> Error {
    std::string msg = s.msg ? s.msg : "unknown error";
    Error e(text::format("its compressed data is damaged ({}){}", msg, damage_suffix));
    // Other codes, such as a lack of memory, say nothing about the data and stay plain errors.
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return Error::wrap(DamagedData{Fault::Decode}, e);
    return e;
  };
  // Counts runs in a row that neither take input nor produce output. The third one fails, so the
  // loop cannot spin forever.
  int stalls = 0;
  for (;;) {
    bool input_left = false;
    uint64_t before = in.consumed();
    auto [rc, produced] = TRY(run(out.data(), want, input_left));
    if (rc == Z_STREAM_END) {
      ended_ = true;
      return produced;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(damaged(rc));
    if (produced > 0) {
      // zlib stopped after the last block but has not yet reported the end of the stream. One more
      // run must report it without producing a byte, so that ended() is already true when the
      // caller gets the final bytes.
      if (flags_.at_boundary && flags_.last_block) {
        uint8_t one = 0;
        bool left = false;
        auto [rc2, extra] = TRY(run(&one, 1, left));
        if (rc2 != Z_STREAM_END || extra != 0) {
          if (rc2 == Z_DATA_ERROR) return fail(damaged(rc2));
          return fail(Error(
              text::format("its compressed data is damaged ({}){}", s.msg ? s.msg : "unknown error", damage_suffix)));
        }
        ended_ = true;
      }
      return produced;
    }
    // Nothing produced: a boundary with no output yet, or input needed.
    if (!input_left && s.avail_in == 0) return fail(ends_early_error(ends_early));
    // Guard against a decoder that makes no progress at all.
    if (in.consumed() != before) stalls = 0;
    else if (++stalls > 2) return fail(damaged(rc));
  }
}

// ---- opening at a point ----

Result<void> open_inflater_at(Inflater& inflater, Input& input, uint64_t bit, std::span<const uint8_t> history) {
  // The input must stand at byte bit / 8. For bit 8005 the shift is 5: the low 5 bits of byte 1000
  // belong to what came before, and the upper 3 are primed as the first bits to decode.
  unsigned shift = static_cast<unsigned>(bit % 8);
  int kept = 0;
  if (shift != 0) {
    auto b = TRY(input.byte());
    if (!b) return fail(eof_error().context("reading the archive"));
    kept = *b >> shift;
  }
  TRY(inflater.init());
  if (shift != 0) TRY(inflater.prime(static_cast<int>(8 - shift), kept));
  if (!history.empty()) TRY(inflater.set_dictionary(history));
  return {};
}

Result<std::unique_ptr<GzipDecoder>> open_member_at(ReadAt source, uint64_t end, const DeflatePoint& point) {
  // A member header begins on a whole byte, so a member start inside one cannot be right.
  if (point.bit / 8 > end || (point.member_start && point.bit % 8 != 0))
    return fail("the journal's resume point lies outside the compressed data");
  auto d = std::make_unique<GzipDecoder>(std::move(source), end, point.bit / 8);
  std::span<const uint8_t> history;
  if (!point.member_start) history = point.window;
  // A member start has no history and no spare bits, so this only initialises the inflater for the
  // data after the header.
  TRY(open_inflater_at(d->inflater, d->input, point.bit, history));
  d->member_crc = point.member_crc;
  d->member_length = point.member_length;
  // Decides whether decode first parses a header or goes straight on with the deflate data.
  d->in_member = !point.member_start;
  return d;
}

// ---- gzip framing ----

namespace {

Error cut(const GzipDecoder& d) { return Error::of(CutShort{d.ends_early}); }

// Reads one byte of a header or trailer; the data ending there is cut short.
Result<uint8_t> framing_byte(GzipDecoder& d, uint32_t* crc) {
  auto b = TRY(d.input.byte());
  if (!b) return fail(cut(d));
  // The caller passes null for bytes that the header's checksum does not cover: the stored
  // checksum itself and the trailer.
  if (crc) {
    uint8_t v = *b;
    *crc = static_cast<uint32_t>(crc32(*crc, &v, 1));
  }
  return *b;
}

// Parses a member header. False at the end of the data (zero padding included).
Result<bool> read_header(GzipDecoder& d) {
  uint64_t p = d.input.consumed();
  auto first = TRY(d.input.byte());
  if (!first) return false;
  auto follows = [&] { return codecs::trailing_data(d.input.end() - p, p, "gzip"); };
  // Zeros are padding only if they run to the end of the data. Any other byte after them is
  // reported as trailing data, even if it begins another member.
  if (*first == 0) {
    for (;;) {
      auto b = TRY(d.input.byte());
      if (!b) return false;
      if (*b != 0) return fail(follows());
    }
  }
  uint32_t hcrc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  uint8_t f = *first;
  hcrc = static_cast<uint32_t>(crc32(hcrc, &f, 1));
  if (*first != 0x1F) return fail(follows());
  uint8_t id2 = TRY(framing_byte(d, &hcrc));
  if (id2 != 0x8B) return fail(follows());
  uint8_t cm = TRY(framing_byte(d, &hcrc));
  if (cm != 8) return fail(follows());
  uint8_t flg = TRY(framing_byte(d, &hcrc));
  if (flg > 31) return fail("the gzip member at byte {} uses header flags that are not defined", p);
  for (int i = 0; i < 6; ++i) TRY(framing_byte(d, &hcrc));  // MTIME, XFL, OS
  // The length of the extra field is little-endian: the bytes 4 and 1 give 4 + 256 = 260 bytes to
  // skip. They are still read one by one because the header checksum covers them.
  if (flg & 4) {
    uint32_t lo = TRY(framing_byte(d, &hcrc));
    uint32_t hi = TRY(framing_byte(d, &hcrc));
    uint32_t xlen = lo | (hi << 8);
    for (uint32_t i = 0; i < xlen; ++i) TRY(framing_byte(d, &hcrc));
  }
  // The name (8) comes before the comment (16), and each runs to its zero byte. The limit keeps
  // damaged data from being read as an endless name.
  for (int bit : {8, 16}) {
    if (!(flg & bit)) continue;
    size_t n = 0;
    for (;;) {
      uint8_t b = TRY(framing_byte(d, &hcrc));
      if (b == 0) break;
      if (++n > 65536)
        return fail("the gzip member at byte {} has a file name or comment longer than 64 KB, which is not supported",
                    p);
    }
  }
  // The header stores only the low 16 bits of the CRC-32 over the bytes before this field.
  if (flg & 2) {
    uint32_t lo = TRY(framing_byte(d, nullptr));
    uint32_t hi = TRY(framing_byte(d, nullptr));
    if ((lo | (hi << 8)) != (hcrc & 0xFFFF))
      return fail("the gzip member at byte {} has a damaged header (CRC mismatch){}", p, GZIP_DAMAGE_SUFFIX);
  }
  d.in_member = true;
  d.member_crc = 0;
  d.member_length = 0;
  return true;
}

Result<void> read_trailer(GzipDecoder& d) {
  // The inflater may have drawn trailer bytes into its bit buffer: 16 unused bits mean 2 bytes to
  // give back. Without this the trailer would be read from the wrong place.
  d.input.give_back(d.inflater.unused_whole_bytes());
  uint8_t t[8];
  for (uint8_t& b : t) b = TRY(framing_byte(d, nullptr));
  uint32_t crc = le32(t);
  uint32_t isize = le32(t + 4);
  if (crc != d.member_crc) return fail("the decompressed data is damaged (CRC mismatch){}", GZIP_DAMAGE_SUFFIX);
  // gzip stores the length modulo 2^32, so a member of 5368709120 bytes is compared as 1073741824.
  if (isize != static_cast<uint32_t>(d.member_length))
    return fail("the decompressed data is damaged (length mismatch){}", GZIP_DAMAGE_SUFFIX);
  // This clears the count of unused bits, so it must come after the bytes were given back.
  TRY(d.inflater.reset());
  d.member_ended = false;
  d.in_member = false;
  return {};
}

}  // namespace

Result<size_t> decode(GzipDecoder& d, std::span<uint8_t> buf) {
  if (buf.empty() || d.finished) return size_t{0};
  for (;;) {
    if (!d.in_member) {
      if (!TRY(read_header(d))) {
        d.finished = true;
        return size_t{0};
      }
    }
    size_t n = TRY(d.inflater.step(d.input, buf, d.ends_early, GZIP_DAMAGE_SUFFIX));
    d.member_crc = crc32_update(d.member_crc, std::span<const uint8_t>(buf.data(), n));
    d.member_length += n;
    if (d.inflater.ended()) {
      d.member_ended = true;
      // The trailer is checked before the member's last piece is handed out, so a mismatch fails
      // this call instead of a later one.
      TRY(read_trailer(d));
      if (n > 0) return n;
      // An empty member yields no bytes. Returning 0 for it would look like the end of all data,
      // so the next header is tried.
      continue;
    }
    if (n > 0) return n;
  }
}

Result<std::optional<DeflatePoint>> capture_point(const GzipDecoder& d) {
  if (d.finished) return std::optional<DeflatePoint>();
  // Between members the next header is the restart point, and it needs neither window nor
  // checksum.
  if (!d.in_member) {
    DeflatePoint p;
    p.bit = 8 * d.input.consumed();
    return std::optional<DeflatePoint>(std::move(p));
  }
  const StopFlags& f = d.inflater.flags();
  if (d.member_ended || !f.at_boundary || f.last_block) return std::optional<DeflatePoint>();
  DeflatePoint p;
  p.member_start = false;
  // With 1001 bytes consumed and 3 bits unused, the point is 8008 - 3 = bit 8005.
  p.bit = 8 * d.input.consumed() - d.inflater.unused_bits_total();
  p.member_crc = d.member_crc;
  p.member_length = d.member_length;
  p.window = TRY(d.inflater.window());
  return std::optional<DeflatePoint>(std::move(p));
}

// Follows the same conditions as capture_point but skips the copy of the window, so it is cheap to
// ask often. The two must change together.
std::optional<uint64_t> byte_position(const GzipDecoder& d) {
  if (d.finished) return std::nullopt;
  if (!d.in_member) return d.input.consumed();
  const StopFlags& f = d.inflater.flags();
  if (d.member_ended || !f.at_boundary || f.last_block) return std::nullopt;
  uint64_t bit = 8 * d.input.consumed() - d.inflater.unused_bits_total();
  return bit / 8;
}

// ---- direct data ----

Result<std::unique_ptr<DirectDecoder>> seek_to_point(ReadAt source, uint64_t start, uint64_t length, Method method,
                                                     uint64_t bit, std::span<const uint8_t> history) {
  uint64_t byte = bit / 8;
  // A point exactly at the end of the data is accepted.
  if (byte < start || byte > start + length) return fail("the journal's resume point lies outside the file's data");
  if (method == Method::Stored && bit % 8 != 0)
    return fail("the journal's resume point lies inside a byte of stored data");
  // The input ends where the entry's data ends, so decoding cannot run into whatever follows in
  // the archive.
  auto d = std::make_unique<DirectDecoder>(std::move(source), start + length, byte, method);
  if (method == Method::Deflate) TRY(open_inflater_at(d->inflater, d->input, bit, history));
  return d;
}

Result<size_t> read(DirectDecoder& d, std::span<uint8_t> buf) {
  if (buf.empty() || d.member_ended) return size_t{0};
  if (d.method == Method::Stored) {
    // Stored data has no end mark of its own, so the end shows only on the read after the last
    // byte. Deflate data can set member_ended together with its last bytes.
    if (!TRY(d.input.ensure())) {
      d.member_ended = true;
      return size_t{0};
    }
    size_t n = std::min(buf.size(), d.input.available());
    std::memcpy(buf.data(), d.input.data(), n);
    d.input.advance(n);
    return n;
  }
  static const std::string no_suffix;
  size_t n = TRY(d.inflater.step(d.input, buf, DIRECT_ENDS_EARLY, no_suffix));
  if (d.inflater.ended()) d.member_ended = true;
  return n;
}

}  // namespace kestrune::inline archive::resumable
