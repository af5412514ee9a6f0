/*
 * Decodes raw deflate, plain or enhanced, as a state machine that can stop at any output byte and
 * go on in the next call. Input passes from the source through a byte buffer into a 64-bit bit
 * buffer, which yields plain fields or symbols looked up in Huffman tables. Block headers set the
 * mode and the tables; the read loop then produces literals and copies, and writes each output
 * byte to a circular window that later copies read.
 */
#include "core/archive/codec/deflate64.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "core/archive/archive_errors.hpp"

namespace kestrune::inline archive::deflate64 {

namespace {

constexpr size_t WINDOW = 65536;
constexpr size_t WINDOW_MASK = WINDOW - 1;
constexpr size_t INPUT_BUFFER = 65536;
constexpr int TABLE_BITS = 15;  // the longest code; one lookup decodes a symbol
constexpr size_t TABLE_SIZE = size_t{1} << TABLE_BITS;

// The index is the symbol less 257, and the extra bits are added to the base: symbol 265 is index
// 8, so length 11 or 12.
constexpr std::array<uint16_t, 28> LENGTH_BASE = {3,  4,  5,  6,  7,  8,  9,  10, 11, 13,  15,  17,  19,  23,
                                                  27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
constexpr std::array<uint8_t, 28> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                                  2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
// Symbols 30 and 31 are taken only in the enhanced format. Symbol 31 with its 14 extra bits
// reaches 49153 + 16383 = 65536, exactly the window.
constexpr std::array<uint32_t, 32> DIST_BASE = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                                49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                                2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<uint8_t, 32> DIST_EXTRA = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// A block header sends the lengths of the code-length code in this order and may stop early; with
// the smallest count, 4, only 16, 17, 18 and 0 get one.
constexpr std::array<uint8_t, 19> CODE_LENGTH_ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

// Entry: symbol << 4 | code length; 0 marks a bit pattern that is no code.
using Table = std::vector<uint16_t>;

Error damaged(std::string text) { return Error::wrap(DamagedData{Fault::Decode}, Error(std::move(text))); }
Error ends_early() {
  return Error::wrap(DamagedData{Fault::Decode},
                     Error::io(IoKind::UnexpectedEof, "the compressed data ends before its last block"));
}

// Huffman codes are packed highest bit first, but the bit buffer gives its lowest bit first, so a
// code is mirrored to index a table: 110 becomes 011.
uint32_t reverse_bits(uint32_t code, int len) {
  uint32_t r = 0;
  for (int i = 0; i < len; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// Canonical Huffman code from code lengths; incomplete codes are allowed (a
// pattern outside them fails when met), over-subscribed ones are not.
Result<void> build_table(const uint8_t* lengths, size_t n, Table& table) {
  std::array<uint32_t, 16> count{};
  for (size_t i = 0; i < n; ++i) count[lengths[i]]++;
  count[0] = 0;
  // The codes still free at each length; below zero there are too many. Three codes of length 1
  // give 2 - 3 = -1.
  int left = 1;
  for (int len = 1; len <= 15; ++len) {
    left <<= 1;
    left -= static_cast<int>(count[len]);
    if (left < 0) return fail(damaged("a Huffman code of the compressed data is over-subscribed"));
  }
  // The first code of each length follows from the counts of the shorter ones: lengths 2, 1, 3, 3
  // give first codes 0, 10 and 110, so the symbols get 10, 0, 110 and 111.
  std::array<uint32_t, 16> next{};
  uint32_t code = 0;
  for (int len = 1; len <= 15; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  table.assign(TABLE_SIZE, 0);
  for (size_t sym = 0; sym < n; ++sym) {
    int len = lengths[sym];
    if (!len) continue;
    uint32_t rev = reverse_bits(next[len]++, len);
    uint16_t entry = static_cast<uint16_t>(sym << 4 | static_cast<uint32_t>(len));
    // The bits above the code belong to what follows it, so every index with these low bits gets
    // the entry: 110 mirrored is 3 and fills 3, 11, 19 and on.
    for (uint32_t i = rev; i < TABLE_SIZE; i += uint32_t{1} << len) table[i] = entry;
  }
  return {};
}

}  // namespace

struct Decoder::State {
  enum class Mode { Header, Stored, Huffman, Done };

  Source source;
  bool enhanced;
  std::vector<uint8_t> input = std::vector<uint8_t>(INPUT_BUFFER);
  size_t in_pos = 0, in_len = 0;
  bool source_ended = false;
  uint64_t bitbuf = 0;
  int bitcnt = 0;

  std::vector<uint8_t> window = std::vector<uint8_t>(WINDOW);
  size_t wpos = 0;
  uint64_t total_out = 0;

  Mode mode = Mode::Header;
  bool final_block = false;
  uint32_t stored_left = 0;
  Table litlen, dist;
  uint32_t copy_len = 0, copy_dist = 0;

  Result<bool> refill() {
    if (source_ended) return false;
    size_t got = TRY(source(std::span<uint8_t>(input.data(), input.size())));
    in_pos = 0;
    in_len = got;
    if (!got) source_ended = true;
    return got != 0;
  }

  // Input that ends is no error here, since the last symbols may need fewer bits than this asks
  // for; the callers judge whether enough came.
  Result<void> fill() {
    while (bitcnt <= 56) {
      if (in_pos == in_len) {
        if (!TRY(refill())) break;
      }
      bitbuf |= uint64_t{input[in_pos++]} << bitcnt;
      bitcnt += 8;
    }
    return {};
  }

  Result<void> need(int n) {
    if (bitcnt >= n) return {};
    TRY(fill());
    if (bitcnt < n) return fail(ends_early());
    return {};
  }

  uint32_t take(int n) {
    uint32_t v = static_cast<uint32_t>(bitbuf & ((uint64_t{1} << n) - 1));
    bitbuf >>= n;
    bitcnt -= n;
    return v;
  }

  Result<uint32_t> bits(int n) {
    if (n == 0) return 0u;
    TRY(need(n));
    return take(n);
  }

  Result<uint32_t> decode(const Table& table) {
    if (bitcnt < TABLE_BITS) TRY(fill());
    // Near the end of the input fewer than 15 real bits may be left and the missing ones read as
    // 0, so the length found must still be compared with bitcnt.
    uint16_t entry = table[bitbuf & (TABLE_SIZE - 1)];
    if (!entry) {
      if (bitcnt < TABLE_BITS && source_ended) return fail(ends_early());
      return fail(damaged("the compressed data holds an invalid Huffman code"));
    }
    int len = entry & 15;
    if (len > bitcnt) return fail(ends_early());
    take(len);
    return uint32_t{entry} >> 4;
  }

  void put(uint8_t b, uint8_t* out) {
    *out = b;
    window[wpos] = b;
    wpos = (wpos + 1) & WINDOW_MASK;
    ++total_out;
  }

  Result<void> fixed_tables() {
    std::array<uint8_t, 288> l{};
    for (int i = 0; i < 144; ++i) l[i] = 8;
    for (int i = 144; i < 256; ++i) l[i] = 9;
    for (int i = 256; i < 280; ++i) l[i] = 7;
    for (int i = 280; i < 288; ++i) l[i] = 8;
    TRY(build_table(l.data(), l.size(), litlen));
    std::array<uint8_t, 32> d{};
    d.fill(5);
    TRY(build_table(d.data(), d.size(), dist));
    return {};
  }

  Result<void> dynamic_tables() {
    uint32_t hlit = TRY(bits(5)) + 257;
    uint32_t hdist = TRY(bits(5)) + 1;
    uint32_t hclen = TRY(bits(4)) + 4;
    if (hlit > 286 || (!enhanced && hdist > 30))
      return fail(damaged("a block header of the compressed data counts too many codes"));
    std::array<uint8_t, 19> cl{};
    for (uint32_t i = 0; i < hclen; ++i) cl[CODE_LENGTH_ORDER[i]] = static_cast<uint8_t>(TRY(bits(3)));
    Table cltable;
    TRY(build_table(cl.data(), cl.size(), cltable));
    std::array<uint8_t, 286 + 32> lengths{};
    uint32_t n = 0;
    while (n < hlit + hdist) {
      uint32_t sym = TRY(decode(cltable));
      if (sym < 16) {
        lengths[n++] = static_cast<uint8_t>(sym);
        continue;
      }
      uint32_t repeat;
      uint8_t value = 0;
      if (sym == 16) {
        if (n == 0) return fail(damaged("a block header of the compressed data repeats a length before the first"));
        value = lengths[n - 1];
        repeat = 3 + TRY(bits(2));
      } else if (sym == 17) {
        repeat = 3 + TRY(bits(3));
      } else {
        repeat = 11 + TRY(bits(7));
      }
      // Literal and distance lengths form one sequence, so a repeat may cross from one to the
      // other. This bound also keeps n inside the array of 286 + 32 places.
      if (n + repeat > hlit + hdist) return fail(damaged("a block header of the compressed data has too many lengths"));
      while (repeat--) lengths[n++] = value;
    }
    // Distance lengths that are all 0 do pass: a block of literals alone needs no distance code,
    // and a copy in it fails at the lookup.
    if (lengths[256] == 0) return fail(damaged("a block of the compressed data has no end code"));
    TRY(build_table(lengths.data(), hlit, litlen));
    TRY(build_table(lengths.data() + hlit, hdist, dist));
    return {};
  }

  Result<void> header() {
    uint32_t h = TRY(bits(3));
    final_block = h & 1;
    switch (h >> 1) {
      case 0: {
        // Stored data starts at a byte boundary. The bit buffer is filled by whole bytes, so the
        // remainder is the current byte's rest: 61 bits drop 5 and leave 56.
        take(bitcnt % 8);
        uint32_t len = TRY(bits(16));
        uint32_t nlen = TRY(bits(16));
        if ((len ^ 0xffff) != nlen) return fail(damaged("a stored block of the compressed data has a bad length"));
        stored_left = len;
        mode = Mode::Stored;
        return {};
      }
      case 1:
        TRY(fixed_tables());
        mode = Mode::Huffman;
        return {};
      case 2:
        TRY(dynamic_tables());
        mode = Mode::Huffman;
        return {};
      default:
        return fail(damaged("the compressed data holds a block of an invalid type"));
    }
  }

  // Returns as soon as out is full, even inside a copy. The last block's end code may then be met
  // only in the next call, so finished can be false after the last byte. An empty out gives 0
  // without meaning the end.
  Result<size_t> read(std::span<uint8_t> out) {
    size_t produced = 0;
    uint8_t* o = out.data();
    while (produced < out.size()) {
      if (copy_len) {
        size_t n = std::min<size_t>(copy_len, out.size() - produced);
        // Goes byte by byte because a copy may overlap its own output: distance 1 and length 5
        // repeat the last byte five times. At distance 65536 the slot is read just before it is
        // overwritten.
        for (size_t i = 0; i < n; ++i) put(window[(wpos - copy_dist) & WINDOW_MASK], o + produced + i);
        produced += n;
        copy_len -= static_cast<uint32_t>(n);
        continue;
      }
      switch (mode) {
        case Mode::Done:
          return produced;
        case Mode::Header:
          // Back here after a block: the end of the last block ends the stream.
          if (final_block) {
            mode = Mode::Done;
            // Drops the padding bits of the last byte, so that only whole bytes remain for
            // unused_input to count.
            take(bitcnt % 8);
            continue;
          }
          TRY(header());
          continue;
        case Mode::Stored: {
          if (!stored_left) {
            mode = Mode::Header;
            continue;
          }
          // Whole bytes still in the bit buffer come first, then the input buffer.
          while (stored_left && bitcnt >= 8 && produced < out.size()) {
            put(static_cast<uint8_t>(take(8)), o + produced++);
            --stored_left;
          }
          while (stored_left && produced < out.size()) {
            // The bit buffer is empty here, since the loop above stops earlier only when the block
            // or out is done; otherwise bytes would come out of order.
            if (in_pos == in_len && !TRY(refill())) return fail(ends_early());
            size_t n = std::min({size_t{stored_left}, out.size() - produced, in_len - in_pos});
            for (size_t i = 0; i < n; ++i) put(input[in_pos + i], o + produced + i);
            in_pos += n;
            produced += n;
            stored_left -= static_cast<uint32_t>(n);
          }
          continue;
        }
        case Mode::Huffman: {
          uint32_t sym = TRY(decode(litlen));
          if (sym < 256) {
            put(static_cast<uint8_t>(sym), o + produced++);
            continue;
          }
          if (sym == 256) {
            mode = Mode::Header;
            continue;
          }
          sym -= 257;
          uint32_t len;
          if (sym < 28) {
            len = LENGTH_BASE[sym] + TRY(bits(LENGTH_EXTRA[sym]));
          } else if (sym == 28) {
            len = enhanced ? 3 + TRY(bits(16)) : 258;
          } else {
            return fail(damaged("the compressed data holds an invalid length code"));
          }
          uint32_t dsym = TRY(decode(dist));
          if (dsym >= 32 || (!enhanced && dsym >= 30))
            return fail(damaged("the compressed data holds an invalid distance code"));
          uint32_t d = DIST_BASE[dsym] + TRY(bits(DIST_EXTRA[dsym]));
          // A distance beyond the output so far would read window bytes that were never written.
          if (d > total_out || d > WINDOW) return fail(damaged("the compressed data refers back before its start"));
          copy_len = len;
          copy_dist = d;
          continue;
        }
      }
    }
    return produced;
  }
};

Decoder::Decoder(Source source, bool enhanced) : s_(std::make_unique<State>()) {
  s_->source = std::move(source);
  s_->enhanced = enhanced;
}
Decoder::~Decoder() = default;

Result<size_t> Decoder::read(std::span<uint8_t> out) { return s_->read(out); }
bool Decoder::finished() const { return s_->mode == State::Mode::Done && s_->copy_len == 0; }
// 24 bits in the bit buffer and 10 bytes in the input buffer make 13. Before the end, this
// includes read-ahead the stream may still use.
size_t Decoder::unused_input() const { return static_cast<size_t>(s_->bitcnt / 8) + (s_->in_len - s_->in_pos); }

Result<std::string> decode_all(std::string_view compressed, bool enhanced) {
  size_t pos = 0;
  Decoder d(
      [&](std::span<uint8_t> buf) -> Result<size_t> {
        size_t n = std::min(buf.size(), compressed.size() - pos);
        std::memcpy(buf.data(), compressed.data() + pos, n);
        pos += n;
        return n;
      },
      enhanced);
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    size_t n = TRY(d.read(buf));
    // The buffer is not empty, so 0 means the stream's end; input after that is ignored without an
    // error.
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  return out;
}

}  // namespace kestrune::inline archive::deflate64
