/*
 * Turns the bytes of a 7z header into `Header` or `EncodedHeader` records and writes such records
 * back as bytes. `parse_signature` finds where the next header lies; `parse_header` then walks it
 * with one `Cursor`, reading the streams first because the files' count and placement rest on
 * them, and `place_files` joins the two at the end. Counts and sizes are tested against the bytes
 * left and the `Limits` before they size memory. `HeaderWriter` works from a header already read:
 * blocks and empty files are pushed, then `encode` emits the properties in the order the reader
 * expects.
 */
#include "core/archive/sevenz/header.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "core/base/crc32.hpp"
#include "core/base/endian.hpp"
#include "core/base/text.hpp"

namespace kestrune::inline archive::sevenz {

namespace {

// Property ids of the header.
enum : uint64_t {
  // Ends every property list, nested ones included, so each reading loop stops at its own K_END
  // and leaves the enclosing list to its caller.
  K_END = 0x00,
  K_HEADER = 0x01,
  K_ARCHIVE_PROPERTIES = 0x02,
  K_ADDITIONAL_STREAMS_INFO = 0x03,
  K_MAIN_STREAMS_INFO = 0x04,
  K_FILES_INFO = 0x05,
  K_PACK_INFO = 0x06,
  K_UNPACK_INFO = 0x07,
  K_SUBSTREAMS_INFO = 0x08,
  K_SIZE = 0x09,
  K_CRC = 0x0A,
  K_FOLDER = 0x0B,
  K_CODERS_UNPACK_SIZE = 0x0C,
  K_NUM_UNPACK_STREAM = 0x0D,
  K_EMPTY_STREAM = 0x0E,
  K_EMPTY_FILE = 0x0F,
  K_ANTI = 0x10,
  K_NAME = 0x11,
  K_CTIME = 0x12,
  K_ATIME = 0x13,
  K_MTIME = 0x14,
  K_WIN_ATTRIBUTES = 0x15,
  // Stands where K_HEADER otherwise would: what follows is only the stream information of a block
  // that holds the real header.
  K_ENCODED_HEADER = 0x17,
};

// Bounds of a block's coder graph; real writers stay far below them.
constexpr uint64_t MAX_CODERS = 64;
// Applies to the inputs and to the outputs of one coder. With MAX_CODERS it holds a block to 64 *
// 64 = 4096 of each, which bounds the bit vectors and tables `read_folder` builds.
constexpr uint64_t MAX_CODER_STREAMS = 64;

// `first` and `second` carry the figures behind the text, such as the count found and the limit it
// passed, or the two parts of a version. They stay 0 where the fault has no figures.
std::unexpected<Error> header_fail(HeaderFault f, std::string text, uint64_t first = 0, uint64_t second = 0) {
  return fail(Error::of(HeaderError{f, first, second, std::move(text)}));
}
std::unexpected<Error> damaged(std::string text) { return header_fail(HeaderFault::Damaged, std::move(text)); }
// For values that read well but contradict each other or the archive's length; `damaged` is for
// bytes that do not follow the format.
std::unexpected<Error> inconsistent(std::string text) {
  return header_fail(HeaderFault::Inconsistent, std::move(text));
}

// Reads the header's bytes front to back; every read past their end fails.
// The most files, blocks or streams read: the limit's, and never more than
// the files' records can index in 32 bits.
uint64_t max_entries(const Limits& limits) {
  return std::min<uint64_t>(limits.max_entries, std::numeric_limits<uint32_t>::max());
}

// A position in bytes it does not own: the spans `take` gives out point into the caller's buffer
// and live only as long as that does. `pos_` never passes the end, so `left()` cannot wrap below
// zero.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint64_t left() const { return bytes_.size() - pos_; }

  Result<std::span<const uint8_t>> take(uint64_t n) {
    // Comparing with what is left, not adding n to the position, keeps a huge n from overflowing.
    // It also makes the casts to size_t below lossless, since n is then no larger than the buffer.
    if (n > left()) return damaged("the header ends early");
    auto out = bytes_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }
  Result<uint8_t> byte() {
    auto b = TRY(take(1));
    return b[0];
  }
  Result<uint32_t> u32() {
    auto b = TRY(take(4));
    return le32(b.data());
  }
  Result<uint64_t> u64() {
    auto b = TRY(take(8));
    return le64(b.data());
  }
  // The variable-length number: the first byte's leading one bits count the
  // bytes that follow (little-endian); its remaining bits are the top ones.
  Result<uint64_t> number() {
    const uint8_t first = TRY(byte());
    uint64_t value = 0;
    uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i) {
      // The first clear bit ends the count. For 0x81 0x02, the top bit is set, so 0x02 is read as
      // the low byte; the next bit is clear, so the remaining bits, 1, go in at bit 8, giving
      // 0x0102 = 258.
      if ((first & mask) == 0) return value | uint64_t{static_cast<uint8_t>(first & (mask - 1))} << (8 * i);
      value |= uint64_t{TRY(byte())} << (8 * i);
      mask >>= 1;
    }
    // Reached only with a first byte of 0xFF: all eight following bytes were read and the first
    // one adds nothing to the value.
    return value;
  }
  // A count of things each of which takes at least `bits_each` bits of what
  // is left (beyond `free` of them, which cost nothing here), so that a forged
  // count fails before it sizes anything.
  Result<uint64_t> count(std::string_view what, uint64_t bits_each, const Limits& limits, uint64_t free = 0) {
    const uint64_t n = TRY(number());
    const uint64_t bits =
        left() > std::numeric_limits<uint64_t>::max() / 8 ? std::numeric_limits<uint64_t>::max() : left() * 8;
    // Dividing the bits left, instead of multiplying the count, cannot overflow. With 10 bytes
    // left and 32 bits each, 80 / 32 allows 2 entries and a count of 3 fails. The test on `free`
    // comes first so that the subtraction does not wrap.
    if (n > free && n - free > bits / bits_each)
      return damaged(text::format("{} {} where {} bytes are left", n, what, left()));
    const uint64_t most = max_entries(limits);
    if (n > most) return header_fail(HeaderFault::TooManyEntries, text::format("{} {}", n, what), n, most);
    return n;
  }
  Result<void> expect(uint64_t id, std::string_view where) {
    const uint64_t got = TRY(number());
    if (got != id) return damaged(text::format("property {} where {} should start", got, where));
    return {};
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// A bit vector of n bits, the first in the top bit of the first byte.
Result<std::vector<bool>> read_bits(Cursor& c, uint64_t n) {
  // The bytes are taken before the vector is sized, so a count the header cannot back fails
  // without allocating. Rounding up by the remainder avoids the overflow that n + 7 could have; 10
  // bits take 2 bytes, and the 6 spare bits are ignored.
  auto bytes = TRY(c.take(n / 8 + (n % 8 != 0)));
  std::vector<bool> bits(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) bits[i] = (bytes[i / 8] >> (7 - i % 8)) & 1;
  return bits;
}

// An "all defined" byte, and the bit vector when it is 0.
Result<std::vector<bool>> read_defined(Cursor& c, uint64_t n) {
  // This path costs one byte whatever n is, so nothing here ties n to the bytes left: callers must
  // pass a count that has already been bounded.
  if (TRY(c.byte()) != 0) return std::vector<bool>(static_cast<size_t>(n), true);
  return read_bits(c, n);
}

uint64_t count_set(const std::vector<bool>& bits) { return static_cast<uint64_t>(std::ranges::count(bits, true)); }

Result<std::vector<std::optional<uint32_t>>> read_digests(Cursor& c, uint64_t n) {
  const auto defined = TRY(read_defined(c, n));
  // Checked before the result is sized, as an "all defined" byte alone would otherwise allow a
  // large vector with no CRCs behind it. Only defined entries take 4 bytes each; the others stay
  // empty.
  if (count_set(defined) > c.left() / 4) return damaged("the header ends inside its CRCs");
  std::vector<std::optional<uint32_t>> out(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i)
    if (defined[i]) out[i] = TRY(c.u32());
  return out;
}

Result<void> no_external(Cursor& c) {
  // The byte sits between a property's preamble and its values. Any value but 0 refers to data in
  // another stream, which this reader refuses, so all later reads can go on from the same cursor.
  if (TRY(c.byte()) != 0)
    return header_fail(HeaderFault::ExternalHeader, "a header property is stored in another stream");
  return {};
}

Result<void> read_pack_info(Cursor& c, Streams& s, const Limits& limits) {
  s.pack_pos = TRY(c.number());
  const uint64_t n = TRY(c.count("pack streams", 8, limits));
  bool sizes = false;
  for (;;) {
    const uint64_t id = TRY(c.number());
    if (id == K_END) break;
    // The sizes are accepted once and must come before any CRCs; a second K_SIZE falls through to
    // the error, so `pack_sizes` holds exactly n entries when the loop ends well.
    if (id == K_SIZE && !sizes) {
      s.pack_sizes.reserve(static_cast<size_t>(n));
      for (uint64_t i = 0; i < n; ++i) s.pack_sizes.push_back(TRY(c.number()));
      sizes = true;
    } else if (id == K_CRC && sizes) {
      TRY(read_digests(c, n));  // the block CRCs and the files' cover the same data
    } else {
      return damaged(text::format("property {} in the pack streams' information", id));
    }
  }
  if (!sizes && n != 0) return damaged("pack streams without their sizes");
  // The packed data must lie inside the archive: 32 + pos + sizes <= length.
  uint64_t end = SIGNATURE_HEADER_SIZE;
  // Each addition is checked, since a wrapped sum would look small and pass the comparison with
  // the archive's length. The start position is counted from the end of the signature header.
  if (__builtin_add_overflow(end, s.pack_pos, &end)) return inconsistent("the packed data starts past any archive");
  for (uint64_t size : s.pack_sizes)
    if (__builtin_add_overflow(end, size, &end)) return inconsistent("the packed streams' sizes overflow");
  if (end > limits.archive_length)
    return inconsistent(
        text::format("the packed streams end at {}, past the archive's {} bytes", end, limits.archive_length));
  return {};
}

// A block's coders and bindings; the checks make its coders one tree whose
// root output is the only unbound one and whose leaves are the pack streams.
Result<Folder> read_folder(Cursor& c, const Limits& limits) {
  Folder f;
  const uint64_t coders = TRY(c.count("coders", 8, limits));
  if (coders == 0 || coders > MAX_CODERS) return damaged(text::format("a block of {} coders", coders));
  // Streams are numbered across the whole block, and these running sums map a coder to its range.
  // Coders with 4, 1, 1 and 1 inputs start at inputs 0, 4, 5 and 6.
  std::vector<uint64_t> first_in, first_out;  // per coder: its first input, output
  uint64_t inputs = 0, outputs = 0;
  for (uint64_t i = 0; i < coders; ++i) {
    const uint8_t flags = TRY(c.byte());
    if (flags & 0xC0) return damaged(text::format("a coder with the reserved flags {}", flags & 0xC0));
    const uint8_t id_size = flags & 0x0F;
    Coder coder;
    auto id = TRY(c.take(id_size));
    coder.id.assign(id.begin(), id.end());
    // 7-Zip reads an id of up to 8 bytes as a big-endian number, so leading
    // zero bytes say nothing and an empty id is 0, its Copy method.
    if (id_size <= 8) {
      const auto first = std::ranges::find_if(coder.id, [](uint8_t b) { return b != 0; });
      coder.id.erase(coder.id.begin(), first);
      if (coder.id.empty()) coder.id.push_back(0);
    }
    // The flag marks a coder that states its own stream counts. Zero of either is refused, which
    // keeps the starts in `first_in` and `first_out` strictly rising, as `coder_of` below needs.
    if (flags & 0x10) {
      const uint64_t ins = TRY(c.number());
      const uint64_t outs = TRY(c.number());
      if (ins == 0 || outs == 0 || ins > MAX_CODER_STREAMS || outs > MAX_CODER_STREAMS)
        return damaged(text::format("a coder of {} inputs and {} outputs", ins, outs));
      coder.inputs = static_cast<uint32_t>(ins);
      coder.outputs = static_cast<uint32_t>(outs);
    }
    if (flags & 0x20) {
      const uint64_t size = TRY(c.number());
      auto props = TRY(c.take(size));
      coder.props.assign(props.begin(), props.end());
    }
    first_in.push_back(inputs);
    first_out.push_back(outputs);
    inputs += coder.inputs;
    outputs += coder.outputs;
    f.coders.push_back(std::move(coder));
  }
  // The number of bind pairs is not stored: every output but the root's is bound, so it follows
  // from the outputs. A four-input coder fed by three plain ones has 7 inputs and 4 outputs, hence
  // 3 binds and 7 - 3 = 4 packed streams.
  const uint64_t binds = outputs - 1;
  // Guarantees at least one packed stream and keeps `inputs - binds` below from wrapping.
  if (inputs < binds + 1) return inconsistent(text::format("a block of {} inputs for {} outputs", inputs, outputs));
  std::vector<bool> in_bound(inputs), out_bound(outputs);
  for (uint64_t i = 0; i < binds; ++i) {
    BindPair b{TRY(c.number()), TRY(c.number())};
    // The range tests stand before the lookups they protect. Refusing a stream bound twice also
    // means that exactly one output is left unbound and `inputs - binds` inputs are free after the
    // loop.
    if (b.in >= inputs || b.out >= outputs || in_bound[b.in] || out_bound[b.out])
      return inconsistent(
          text::format("a bind pair {} to {} in a block of {} inputs and {} outputs", b.in, b.out, inputs, outputs));
    in_bound[b.in] = out_bound[b.out] = true;
    f.binds.push_back(b);
  }
  const uint64_t packed = inputs - binds;
  if (packed == 1) {
    // With one packed stream the header does not name its input, because only one input is still
    // unbound; the search therefore always finds it. `put_folder` leaves it out under the same
    // condition.
    f.packed.push_back(static_cast<uint64_t>(std::ranges::find(in_bound, false) - in_bound.begin()));
  } else {
    for (uint64_t i = 0; i < packed; ++i) {
      const uint64_t in = TRY(c.number());
      if (in >= inputs || in_bound[in])
        return inconsistent(text::format("packed stream {} fed to input {} of {}", i, in, inputs));
      // Marked as used, so a second packed stream cannot feed the same input.
      in_bound[in] = true;
      f.packed.push_back(in);
    }
  }

  // Walk down from the root: a coder met again on the way down is a cycle,
  // and a coder never met hangs outside the tree.
  constexpr uint64_t NONE = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> fed_by(inputs, NONE);  // per input, the output bound to it
  for (const BindPair& b : f.binds) fed_by[b.in] = b.out;
  auto coder_of = [](const std::vector<uint64_t>& firsts, uint64_t index) {
    // Finds the last coder whose first stream is at or below the index. With starts 0, 4, 5 and 6,
    // input 3 belongs to coder 0 and input 5 to coder 2.
    return static_cast<size_t>(std::ranges::upper_bound(firsts, index) - firsts.begin() - 1);
  };
  enum : uint8_t { UNSEEN, ON_PATH, DONE };
  std::vector<uint8_t> state(coders, UNSEEN);
  // The lambda takes itself as an argument in order to recurse. Depth is at most MAX_CODERS, as a
  // coder is entered only while UNSEEN. Inputs fed by a packed stream are leaves and are skipped.
  auto visit = [&](auto& self, size_t coder) -> bool {
    state[coder] = ON_PATH;
    for (uint64_t in = first_in[coder]; in < first_in[coder] + f.coders[coder].inputs; ++in) {
      if (fed_by[in] == NONE) continue;
      const size_t next = coder_of(first_out, fed_by[in]);
      if (state[next] == ON_PATH) return false;
      if (state[next] == UNSEEN && !self(self, next)) return false;
    }
    state[coder] = DONE;
    return true;
  };
  // Always found, since one output fewer than there are was bound, each only once. The count of
  // DONE coders then catches those the walk from the root never reached, such as a separate ring
  // of coders.
  const auto root = static_cast<uint64_t>(std::ranges::find(out_bound, false) - out_bound.begin());
  if (!visit(visit, coder_of(first_out, root)) || std::ranges::count(state, DONE) != std::ssize(state))
    return inconsistent("a block whose coders do not form one tree");
  return f;
}

Result<void> read_unpack_info(Cursor& c, Streams& s, const Limits& limits) {
  TRY(c.expect(K_FOLDER, "the blocks"));
  // A block takes at least its coder count, a coder's flags and id, and a size.
  const uint64_t n = TRY(c.count("blocks", 32, limits));
  TRY(no_external(c));
  // All blocks come first and all their sizes after them in one run, so the sizes cannot be read
  // until every block's number of outputs is known.
  for (uint64_t i = 0; i < n; ++i) s.folders.push_back(TRY(read_folder(c, limits)));
  TRY(c.expect(K_CODERS_UNPACK_SIZE, "the coders' sizes"));
  for (Folder& f : s.folders) {
    uint64_t outputs = 0;
    for (const Coder& coder : f.coders) outputs += coder.outputs;
    f.unpack_sizes.reserve(outputs);
    // One size per output, in the order the outputs are numbered, including those of inner coders.
    // `unpack_size` later picks the root's from this list.
    for (uint64_t i = 0; i < outputs; ++i) f.unpack_sizes.push_back(TRY(c.number()));
  }
  for (;;) {
    const uint64_t id = TRY(c.number());
    if (id == K_END) break;
    if (id != K_CRC) return damaged(text::format("property {} in the blocks' information", id));
    auto crcs = TRY(read_digests(c, n));
    // `read_digests` returned exactly n entries, one per block; a block without a CRC gets an
    // empty one.
    for (uint64_t i = 0; i < n; ++i) s.folders[i].crc = crcs[i];
  }
  uint64_t first = 0;
  // Pack streams are handed out in block order. If the first block takes 4 and the second 1, they
  // start at 0 and 4. Together with `packed.size()` this gives a block's slice of `pack_sizes`.
  for (Folder& f : s.folders) {
    f.first_pack_stream = first;
    first += f.packed.size();
  }
  // Pack streams that no block takes are the opening's to refuse, in words
  // of their own.
  if (first > s.pack_sizes.size())
    return inconsistent(text::format("the blocks take {} pack streams of {}", first, s.pack_sizes.size()));
  return {};
}

Result<void> read_substreams(Cursor& c, Streams& s, const Limits& limits) {
  uint64_t id = TRY(c.number());
  if (id == K_NUM_UNPACK_STREAM) {
    uint64_t total = 0;
    for (Folder& f : s.folders) {
      // Each substream past a block's first costs a size of at least a byte.
      const uint64_t n = TRY(c.count("files in a block", 8, limits, 1));
      total += n;
      // Tested after each block, so the total stays near the limit and cannot overflow, however
      // many blocks follow. `count` alone bounds only a single block's files.
      if (total > max_entries(limits))
        return header_fail(HeaderFault::TooManyEntries, text::format("{} files in blocks", total), total,
                           max_entries(limits));
      f.substreams = n;
    }
    id = TRY(c.number());
  }
  // K_SIZE is needed only if some block holds more than one file. The id has been read already, so
  // the sizes follow directly at the cursor.
  const bool sizes = id == K_SIZE;
  for (const Folder& f : s.folders) {
    if (f.substreams == 0) continue;
    if (f.substreams > 1 && !sizes) return damaged("a block of several files without their sizes");
    uint64_t sum = 0;
    // Starts at 1 because the last file's size is not stored: it is what remains of the block. In
    // a block of 100 bytes with stored sizes 30 and 50, the last file gets 20. A single file reads
    // nothing and gets the whole block.
    for (uint64_t i = 1; i < f.substreams; ++i) {
      const uint64_t size = TRY(c.number());
      if (__builtin_add_overflow(sum, size, &sum)) return inconsistent("a block's file sizes overflow");
      s.sub_sizes.push_back(size);
    }
    // Also keeps the subtraction that yields the last file's size from wrapping.
    if (sum > f.unpack_size())
      return inconsistent(text::format("a block's files take {} bytes of its {}", sum, f.unpack_size()));
    s.sub_sizes.push_back(f.unpack_size() - sum);
  }
  if (sizes) id = TRY(c.number());

  // Counts the files whose CRC must be listed here. A file alone in a block that has a CRC is
  // covered by it and is left out of the list, so with one such block and another of 3 files the
  // list has 3 entries, not 4.
  uint64_t unknown = 0;
  for (const Folder& f : s.folders)
    if (!(f.substreams == 1 && f.crc)) unknown += f.substreams;
  std::vector<std::optional<uint32_t>> crcs;
  if (id == K_CRC) {
    crcs = TRY(read_digests(c, unknown));
    id = TRY(c.number());
  }
  if (id != K_END) return damaged(text::format("property {} in the files' stream information", id));
  // Walks the listed CRCs by the same rule that counted them; changing one test without the other
  // would shift CRCs onto the wrong files. With no list at all, the files concerned get no CRC.
  // `sub_crcs` ends up parallel to `sub_sizes`.
  size_t next = 0;
  for (const Folder& f : s.folders) {
    if (f.substreams == 1 && f.crc) {
      s.sub_crcs.push_back(f.crc);
      continue;
    }
    for (uint64_t i = 0; i < f.substreams; ++i, ++next) s.sub_crcs.push_back(crcs.empty() ? std::nullopt : crcs[next]);
  }
  return {};
}

// The sections are optional but their order is fixed: each test looks at the one id read ahead,
// and an id out of place reaches the K_END test and fails there.
Result<Streams> read_streams(Cursor& c, const Limits& limits) {
  Streams s;
  uint64_t id = TRY(c.number());
  if (id == K_PACK_INFO) {
    TRY(read_pack_info(c, s, limits));
    id = TRY(c.number());
  }
  if (id == K_UNPACK_INFO) {
    TRY(read_unpack_info(c, s, limits));
    id = TRY(c.number());
  } else if (!s.pack_sizes.empty()) {
    return inconsistent("pack streams without blocks");
  }
  if (id == K_SUBSTREAMS_INFO) {
    TRY(read_substreams(c, s, limits));
    id = TRY(c.number());
  } else {
    // Without this section each block counts as one stream: its whole output, under the block's
    // own CRC.
    for (const Folder& f : s.folders) {
      s.sub_sizes.push_back(f.unpack_size());
      s.sub_crcs.push_back(f.crc);
    }
  }
  if (id != K_END) return damaged(text::format("property {} in the streams' information", id));
  // A sum that overflows is held at the largest 64-bit value, since a wrapped one could fall back
  // under the limit. Later additions overflow again or add 0, so it stays there.
  uint64_t bytes = 0;
  for (uint64_t size : s.sub_sizes)
    if (__builtin_add_overflow(bytes, size, &bytes)) bytes = std::numeric_limits<uint64_t>::max();
  if (bytes > limits.max_bytes)
    return header_fail(HeaderFault::TooManyBytes, text::format("{} bytes", bytes), bytes, limits.max_bytes);
  return s;
}

// The files' properties as read, before they are laid over the streams.
struct FileProperties {
  uint64_t count = 0;
  // Unset when the header has no such property, which means that every file has data. It must be
  // known before the two vectors below, whose length is the number of its set bits.
  std::optional<std::vector<bool>> empty_stream;
  std::vector<bool> empty_file, anti;  // over the files without a stream
  // Names, modification times and attributes go straight into the files'
  // records: a million files would hold them twice on the way otherwise.
  std::vector<std::optional<uint64_t>> ctimes, atimes;
};

// UTF-16LE names, each ended by a NUL unit, one per file, filling the
// property; their UTF-8 bytes are stored in `arena`.
Result<void> read_names(std::span<const uint8_t> bytes, std::vector<File>& files, NameArena& arena) {
  size_t named = 0;
  size_t start = 0;
  // Steps by whole units, so two zero bytes that straddle units do not end a name: in 41 00 00 01
  // the zeros belong to U+0041 and U+0100. An odd last byte is never reached and makes the final
  // size test fail.
  for (size_t at = 0; at + 1 < bytes.size(); at += 2) {
    if (bytes[at] != 0 || bytes[at + 1] != 0) continue;
    if (named == files.size()) return damaged("more names than files");
    auto unit_bytes = bytes.subspan(start, at - start);
    // An unpaired surrogate is kept, so that the name stays apart from every
    // other and a header written again holds it as it was.
    files[named++].name = arena.add(
        text::utf16_to_utf8(std::string_view(reinterpret_cast<const char*>(unit_bytes.data()), unit_bytes.size()),
                            false, text::Unpaired::Keep));
    start = at + 2;
  }
  // Both tests are needed: the first catches too few names, the second a last name without its
  // terminator or stray bytes after it.
  if (named != files.size() || start != bytes.size())
    return damaged(text::format("{} names for {} files", named, files.size()));
  return {};
}

// The values of a file property some files may lack, each handed to `set`
// with its file's index.
template <class T, class Set>
Result<void> read_values_into(Cursor& c, uint64_t n, Set set) {
  // The flags, the external byte and then the values: a file not flagged takes no bytes and `set`
  // is not called for it, so its record keeps what it had.
  const auto defined = TRY(read_defined(c, n));
  TRY(no_external(c));
  if (count_set(defined) > c.left() / sizeof(T)) return damaged("a file property ends early");
  for (uint64_t i = 0; i < n; ++i) {
    if (!defined[i]) continue;
    if constexpr (sizeof(T) == 8) set(i, TRY(c.u64()));
    else set(i, TRY(c.u32()));
  }
  return {};
}

template <class T>
Result<std::vector<std::optional<T>>> read_values(Cursor& c, uint64_t n) {
  const auto defined = TRY(read_defined(c, n));
  TRY(no_external(c));
  // Made before the vector is sized, so that values the header cannot contain fail without
  // allocating for them.
  if (count_set(defined) > c.left() / sizeof(T)) return damaged("a file property ends early");
  std::vector<std::optional<T>> out(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    if (!defined[i]) continue;
    if constexpr (sizeof(T) == 8) out[i] = TRY(c.u64());
    else out[i] = TRY(c.u32());
  }
  return out;
}

Result<FileProperties> read_file_properties(Cursor& c, uint64_t substreams, const Limits& limits,
                                            std::vector<File>& files, NameArena& arena) {
  FileProperties p;
  // A file takes a substream, or else a bit of the empty-stream vector.
  p.count = TRY(c.count("files", 1, limits, substreams));
  // The records must exist before the loop, because names, times and attributes are written into
  // them by index in whatever order the properties come.
  files.resize(static_cast<size_t>(p.count));
  uint64_t empties = 0;
  std::vector<uint64_t> seen;
  for (;;) {
    const uint64_t id = TRY(c.number());
    if (id == K_END) break;
    const uint64_t size = TRY(c.number());
    // The property gets a cursor of its own while the outer one has already moved past it. An
    // unknown property is thus skipped whole, and reading a known one can neither run into the
    // next nor leave the outer cursor inside it.
    Cursor prop(TRY(c.take(size)));
    const bool known = id == K_EMPTY_STREAM || id == K_EMPTY_FILE || id == K_ANTI || id == K_NAME || id == K_MTIME ||
                       id == K_CTIME || id == K_ATIME || id == K_WIN_ATTRIBUTES;
    if (known) {
      // Only known properties must be unique; unknown ones, padding among them, may repeat. The
      // list therefore never exceeds the eight known ids and a linear search is enough.
      if (std::ranges::find(seen, id) != seen.end()) return damaged(text::format("file property {} twice", id));
      seen.push_back(id);
    }
    switch (id) {
      case K_EMPTY_STREAM:
        if (!p.empty_file.empty() || !p.anti.empty()) return damaged("the empty streams after what depends on them");
        p.empty_stream = TRY(read_bits(prop, p.count));
        // The length of the empty-file and anti vectors, which hold one bit per file without a
        // stream and not one per file.
        empties = count_set(*p.empty_stream);
        break;
      case K_EMPTY_FILE:
      case K_ANTI:
        if (!p.empty_stream) return damaged(text::format("file property {} before the empty streams", id));
        (id == K_EMPTY_FILE ? p.empty_file : p.anti) = TRY(read_bits(prop, empties));
        break;
      case K_NAME: {
        TRY(no_external(prop));
        TRY(read_names(TRY(prop.take(prop.left())), files, arena));
        break;
      }
      case K_MTIME:
        TRY(read_values_into<uint64_t>(prop, p.count, [&](uint64_t i, uint64_t v) { files[i].set_mtime(v); }));
        break;
      case K_CTIME:
        p.ctimes = TRY(read_values<uint64_t>(prop, p.count));
        break;
      case K_ATIME:
        p.atimes = TRY(read_values<uint64_t>(prop, p.count));
        break;
      case K_WIN_ATTRIBUTES:
        TRY(read_values_into<uint32_t>(prop, p.count, [&](uint64_t i, uint32_t v) { files[i].set_attributes(v); }));
        break;
      default:  // comments, padding
        break;
    }
  }
  return p;
}

// Lays the files over the streams: the files with data take the blocks'
// substreams in order, blocks without any being passed over.
Result<void> place_files(Header& h, FileProperties& p) {
  const Streams& s = h.streams;
  const uint64_t empties = p.empty_stream ? count_set(*p.empty_stream) : 0;
  // The subtraction cannot wrap, as the vector has one bit per file. Passing this test also keeps
  // the walk below inside `sub_sizes` and the blocks. Streams left over without a file are not an
  // error here.
  if (p.count - empties > s.sub_sizes.size())
    return inconsistent(text::format("{} files with data for {} streams", p.count - empties, s.sub_sizes.size()));
  h.files.resize(static_cast<size_t>(p.count));  // none when the header lists no files
  h.folder_files.assign(s.folders.size(), {});
  // Four positions move at different rates: `folder` and `in_folder` name the place within the
  // blocks, `sub` counts files with data over all blocks, and `empty` counts files without,
  // indexing the two shorter vectors.
  size_t folder = 0, in_folder = 0, sub = 0, empty = 0;
  for (size_t i = 0; i < h.files.size(); ++i) {
    File& f = h.files[i];
    f.has_stream = !(p.empty_stream && (*p.empty_stream)[i]);
    if (!f.has_stream) {
      // Without an empty-file vector every file without a stream is a directory; with one, only
      // those whose bit is clear.
      f.is_dir = p.empty_file.empty() || !p.empty_file[empty];
      f.is_anti = !p.anti.empty() && p.anti[empty];
      ++empty;
      continue;
    }
    // A loop and not a single step, because several blocks in a row may hold no files. With 2, 0
    // and 1 substreams, the third file with data passes over block 1 and lands in block 2.
    while (in_folder == s.folders[folder].substreams) {
      ++folder;
      in_folder = 0;
    }
    f.size = s.sub_sizes[sub];
    f.set_crc(s.sub_crcs[sub]);
    // The counts' limits keep both indexes within 32 bits.
    f.set_folder(static_cast<uint32_t>(folder));
    h.folder_files[folder].push_back(static_cast<uint32_t>(i));
    ++in_folder;
    ++sub;
  }
  h.ctimes = std::move(p.ctimes);
  h.atimes = std::move(p.atimes);
  // Each file now holds its own size and CRC.
  std::vector<uint64_t>().swap(h.streams.sub_sizes);
  std::vector<std::optional<uint32_t>>().swap(h.streams.sub_crcs);
  return {};
}

}  // namespace

// Does not rely on the checks of `read_folder`: binds out of range are ignored, and if every
// output is bound the result is the number of outputs, one past the last. `unpack_size` turns an
// index without a size into 0.
uint64_t Folder::main_output() const {
  uint64_t outputs = 0;
  for (const Coder& c : coders) outputs += c.outputs;
  std::vector<bool> bound(outputs);
  for (const BindPair& b : binds)
    if (b.out < outputs) bound[b.out] = true;
  return static_cast<uint64_t>(std::ranges::find(bound, false) - bound.begin());
}

uint64_t Folder::unpack_size() const {
  const uint64_t out = main_output();
  return out < unpack_sizes.size() ? unpack_sizes[out] : 0;
}

Result<SignatureHeader> parse_signature(std::span<const uint8_t> bytes, uint64_t archive_length) {
  // The signature is tested before the length, so a short file that begins like a 7z archive is
  // reported as cut off and any other as not 7z.
  if (bytes.size() < SIGNATURE.size() || !std::ranges::equal(bytes.first(SIGNATURE.size()), SIGNATURE))
    return header_fail(HeaderFault::NotSevenZ, "no 7z signature");
  if (bytes.size() < SIGNATURE_HEADER_SIZE) return header_fail(HeaderFault::CutOff, "the signature header is cut off");
  SignatureHeader h;
  h.major = bytes[6];
  h.minor = bytes[7];
  if (h.major != 0)
    return header_fail(HeaderFault::Version, text::format("format version {}.{}", h.major, h.minor), h.major, h.minor);
  h.start_crc = le32(&bytes[8]);
  // Bytes 12 to 31: offset, size and CRC of the next header. The CRC at byte 8 covers just these
  // 20 bytes, and is checked before any of them is used.
  const auto rest = bytes.subspan(12, 20);
  if (crc32_update(0, rest) != h.start_crc)
    return header_fail(HeaderFault::HeaderChecksum, "the start header's CRC does not match");
  h.next_offset = le64(&rest[0]);
  h.next_size = le64(&rest[8]);
  h.next_crc = le32(&rest[16]);
  h.blank = std::ranges::all_of(rest, [](uint8_t b) { return b == 0; });
  // The offset counts from the end of the signature header. Offset 100 and size 50 need an archive
  // of at least 32 + 100 + 50 = 182 bytes; both additions are checked so that a wrapped end cannot
  // pass.
  uint64_t end = SIGNATURE_HEADER_SIZE;
  if (__builtin_add_overflow(end, h.next_offset, &end) || __builtin_add_overflow(end, h.next_size, &end) ||
      end > archive_length)
    return header_fail(HeaderFault::CutOff, "next header offset out of range");
  return h;
}

Result<std::variant<Header, EncodedHeader>> parse_header(std::span<const uint8_t> bytes, const Limits& limits) {
  Cursor c(bytes);
  const uint64_t kind = TRY(c.number());
  if (kind == K_ENCODED_HEADER) {
    EncodedHeader e{TRY(read_streams(c, limits))};
    if (e.streams.folders.empty()) return inconsistent("an encoded header without a block");
    return e;
  }
  if (kind != K_HEADER) return damaged(text::format("property {} where the header was expected", kind));
  Header h;
  uint64_t id = TRY(c.number());
  // Each of these properties is an id, a size and that many bytes, none of which are used; they
  // are stepped over up to the list's own K_END.
  if (id == K_ARCHIVE_PROPERTIES) {
    while (TRY(c.number()) != K_END) TRY(c.take(TRY(c.number())));
    id = TRY(c.number());
  }
  if (id == K_ADDITIONAL_STREAMS_INFO) {
    TRY(read_streams(c, limits));  // only external properties would refer to them, and those are refused
    id = TRY(c.number());
  }
  if (id == K_MAIN_STREAMS_INFO) {
    h.streams = TRY(read_streams(c, limits));
    id = TRY(c.number());
  }
  FileProperties props;
  if (id == K_FILES_INFO) {
    // Needs the streams read before it: the number of substreams tells how many files are already
    // accounted for. When the section is absent, `props` stays at a count of 0.
    props = TRY(read_file_properties(c, h.streams.sub_sizes.size(), limits, h.files, *h.names));
    id = TRY(c.number());
  }
  if (id != K_END) return damaged(text::format("property {} in the header", id));
  // Runs even without a files section, since it also sizes `folder_files` to one list per block
  // and releases the substream vectors.
  TRY(place_files(h, props));
  return h;
}

const HeaderError* header_error(const Error& e) { return find<HeaderError>(e); }

// ---- Writing ----

namespace {

// Writes the shortest form that `Cursor::number` reads back. With n following bytes the first has
// 7 - n free bits: 127 fits in one byte, while 258 needs n = 1 and gives 0x81 0x02.
void put_number(std::vector<uint8_t>& out, uint64_t v) {
  // As many following bytes as the value needs; the first byte's free bits
  // take its top part.
  int n = 0;
  while (n < 8 && (v >> (8 * n)) >= (uint64_t{1} << (7 - n))) ++n;
  // The shift leaves n one bits at the top of the low byte: 0xFF00 >> 1 is 0x7F80, whose low byte
  // is 0x80.
  const auto ones = static_cast<uint8_t>(0xFF00u >> n);
  // Eight following bytes are handled apart, because shifting a 64-bit value by 64 is undefined in
  // C++; the first byte then holds only length bits.
  out.push_back(n == 8 ? uint8_t{0xFF} : static_cast<uint8_t>(ones | (v >> (8 * n))));
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A bit vector, the first bit in the top bit of the first byte.
void put_bits(std::vector<uint8_t>& out, const std::vector<bool>& bits) {
  std::vector<uint8_t> bytes((bits.size() + 7) / 8);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A file property that is a bit vector alone: id, size, the bits.
void put_bit_property(std::vector<uint8_t>& out, uint64_t id, const std::vector<bool>& bits) {
  // The body is built apart since its size is written in front of it, in a number whose own length
  // depends on that size.
  std::vector<uint8_t> body;
  put_bits(body, bits);
  put_number(out, id);
  put_number(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// The "all defined" byte, and the bit vector when some are not.
void put_defined(std::vector<uint8_t>& out, const std::vector<bool>& defined) {
  // An empty vector also counts as all defined and is written as the single byte 1.
  if (std::ranges::all_of(defined, [](bool b) { return b; })) {
    out.push_back(1);
    return;
  }
  out.push_back(0);
  put_bits(out, defined);
}

void put_digests(std::vector<uint8_t>& out, const std::vector<std::optional<uint32_t>>& crcs) {
  std::vector<bool> defined;
  for (const auto& c : crcs) defined.push_back(c.has_value());
  put_defined(out, defined);
  for (const auto& c : crcs)
    if (c) put_le(out, *c, 4);
}

// A file property of values some files may lack: id, size, then its body.
template <class T>
void put_values(std::vector<uint8_t>& out, uint64_t id, const std::vector<std::optional<T>>& values) {
  // If no file has the value, the property is left out altogether; the reader then leaves it unset
  // for each file.
  if (std::ranges::none_of(values, [](const auto& v) { return v.has_value(); })) return;
  std::vector<uint8_t> body;
  std::vector<bool> defined;
  for (const auto& v : values) defined.push_back(v.has_value());
  put_defined(body, defined);
  body.push_back(0);  // not external
  for (const auto& v : values)
    if (v) put_le(body, *v, sizeof(T));
  put_number(out, id);
  put_number(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

void put_folder(std::vector<uint8_t>& out, const Folder& f) {
  put_number(out, f.coders.size());
  for (const Coder& c : f.coders) {
    const bool complex = c.inputs != 1 || c.outputs != 1;
    // The low four bits hold the id's length, so an id may have at most 15 bytes, as `read_folder`
    // ensures for those it reads; a longer one would spill into the flags. A three-byte id with
    // properties and one stream each way gives 0x23.
    out.push_back(static_cast<uint8_t>(c.id.size() | (complex ? 0x10 : 0) | (c.props.empty() ? 0 : 0x20)));
    out.insert(out.end(), c.id.begin(), c.id.end());
    if (complex) {
      put_number(out, c.inputs);
      put_number(out, c.outputs);
    }
    if (!c.props.empty()) {
      put_number(out, c.props.size());
      out.insert(out.end(), c.props.begin(), c.props.end());
    }
  }
  // The number of pairs is not written, as the reader derives it from the outputs. `binds` must
  // therefore hold exactly one pair fewer than the block has outputs.
  for (const BindPair& b : f.binds) {
    put_number(out, b.in);
    put_number(out, b.out);
  }
  if (f.packed.size() > 1)
    for (uint64_t in : f.packed) put_number(out, in);
}

// Where the pack streams lie and the blocks that decode them.
void put_pack_and_unpack(std::vector<uint8_t>& out, uint64_t pack_pos, const std::vector<uint64_t>& pack_sizes,
                         const std::vector<const Folder*>& folders) {
  // `pack_sizes` must list the blocks' pack streams in the order of `folders`, because the reader
  // assigns them by counting. Nothing in the output says which block a stream belongs to.
  put_number(out, K_PACK_INFO);
  put_number(out, pack_pos);
  put_number(out, pack_sizes.size());
  put_number(out, K_SIZE);
  for (uint64_t size : pack_sizes) put_number(out, size);
  put_number(out, K_END);

  put_number(out, K_UNPACK_INFO);
  put_number(out, K_FOLDER);
  put_number(out, folders.size());
  out.push_back(0);  // not external
  for (const Folder* f : folders) put_folder(out, *f);
  put_number(out, K_CODERS_UNPACK_SIZE);
  for (const Folder* f : folders)
    for (uint64_t size : f->unpack_sizes) put_number(out, size);
  std::vector<std::optional<uint32_t>> crcs;
  for (const Folder* f : folders) crcs.push_back(f->crc);
  // The whole property is dropped when no block has a CRC; otherwise blocks without one are marked
  // in the digests' bit vector.
  if (std::ranges::any_of(crcs, [](const auto& c) { return c.has_value(); })) {
    put_number(out, K_CRC);
    put_digests(out, crcs);
  }
  put_number(out, K_END);
}

}  // namespace

std::vector<uint8_t> encoded_header(const Folder& folder, uint64_t pack_pos, uint64_t pack_size) {
  std::vector<uint8_t> out;
  put_number(out, K_ENCODED_HEADER);
  // One size is passed, so the block must read a single pack stream. No files' section follows:
  // the reader then takes the block's output as one stream, checked by the block's own CRC.
  put_pack_and_unpack(out, pack_pos, {pack_size}, {&folder});
  put_number(out, K_END);
  return out;
}

std::vector<uint8_t> utf16le(std::string_view s) {
  std::vector<uint8_t> out;
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t i = 0; i < s.size();) {
    const text::CodePoint c = text::decode_utf8(s, i);
    if (!c.length) {
      // Undoes what `read_names` does with an unpaired surrogate: its three bytes become the one
      // unit again, so the name survives a round trip. Any other undecodable byte becomes U+FFFD,
      // and decoding resumes at the next byte.
      if (const auto kept = text::kept_surrogate(s, i)) {
        unit(*kept);
        i += 3;
        continue;
      }
      unit(0xFFFD);
      ++i;
      continue;
    }
    const uint32_t cp = c.value;
    if (cp >= 0x10000) {
      // Splits a code point above U+FFFF into a surrogate pair. U+1F600 less 0x10000 is 0xF600;
      // its upper bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
    i += c.length;
  }
  return out;
}

// Queues a block to be carried over with its packed bytes unchanged. Everything is checked before
// `packed_` and `blocks_` change, so a refused block leaves the writer as it was. The packed data
// must follow the signature header in the order of these calls, since `encode` writes position 0
// and sizes in that order.
Result<void> HeaderWriter::push_raw_block(uint64_t block) {
  const Streams& s = from_.streams;
  if (block >= s.folders.size()) return fail("push_raw_block: no block {}", block);
  const Folder& f = s.folders[block];
  if (block >= from_.folder_files.size() || f.first_pack_stream > s.pack_sizes.size() ||
      f.packed.size() > s.pack_sizes.size() - f.first_pack_stream)
    return fail("push_raw_block: block {} is missing from the stream map", block);
  const std::vector<uint32_t>& files = from_.folder_files[block];
  // Fails for a block with streams that no file took, which `place_files` lets through: their
  // sizes and names could not be written from the files.
  if (files.size() != f.substreams)
    return fail("push_raw_block: block {} has {} entries for {} sub-streams", block, files.size(), f.substreams);
  uint64_t outputs = 0;
  for (const Coder& c : f.coders) outputs += c.outputs;
  if (f.unpack_sizes.size() != outputs) return fail("push_raw_block: block {} is truncated", block);
  uint64_t sum = 0;
  for (uint64_t i : files) {
    if (i >= from_.files.size()) return fail("push_raw_block: block {} is truncated", block);
    if (!from_.files[i].crc()) return fail("push_raw_block: block {} has an entry without a CRC", block);
    sum += from_.files[i].size;
  }
  // `encode` writes all sizes but the last, so the reader will work that one out from the block's
  // size; it comes out right only if the files fill the block exactly.
  if (sum != f.unpack_size()) return fail("push_raw_block: block {} is truncated", block);
  // Summed in a local copy, with room kept for the 32 bytes of the signature header, so that the
  // end of the packed data still fits in 64 bits.
  uint64_t packed = packed_;
  for (size_t k = 0; k < f.packed.size(); ++k)
    if (__builtin_add_overflow(packed, s.pack_sizes[f.first_pack_stream + k], &packed) ||
        packed > std::numeric_limits<uint64_t>::max() - SIGNATURE_HEADER_SIZE)
      return fail("push_raw_block: block {} lies past the end of any file", block);
  packed_ = packed;
  blocks_.push_back(block);
  return {};
}

Result<void> HeaderWriter::push_empty(uint64_t file) {
  if (file >= from_.files.size()) return fail("push_empty: no file {}", file);
  const File& f = from_.files[file];
  const auto folder = f.folder();
  // Sees only the blocks pushed before this call, so a block has to be pushed before its
  // zero-length files are offered here. A zero-length file of a block not pushed is accepted and
  // written without a stream.
  const bool in_pushed = folder && std::ranges::find(blocks_, uint64_t{*folder}) != blocks_.end();
  if (f.is_anti || f.size != 0 || in_pushed) return fail("push_empty: file {} holds data", file);
  // Pushing the same file again succeeds and changes nothing.
  if (std::ranges::find(empties_, file) == empties_.end()) empties_.push_back(file);
  return {};
}

std::vector<uint8_t> HeaderWriter::encode() const {
  const Streams& s = from_.streams;
  std::vector<uint8_t> out;
  put_number(out, K_HEADER);
  std::vector<uint64_t> files;
  if (!blocks_.empty()) {
    put_number(out, K_MAIN_STREAMS_INFO);

    std::vector<uint64_t> pack_sizes;
    std::vector<const Folder*> folders;
    for (uint64_t b : blocks_) {
      folders.push_back(&s.folders[b]);
      for (size_t k = 0; k < s.folders[b].packed.size(); ++k)
        pack_sizes.push_back(s.pack_sizes[s.folders[b].first_pack_stream + k]);
    }
    put_pack_and_unpack(out, 0, pack_sizes, folders);  // right after the signature header

    // Every file's size but each block's last, and the CRCs the blocks' own
    // do not give.
    put_number(out, K_SUBSTREAMS_INFO);
    put_number(out, K_NUM_UNPACK_STREAM);
    for (uint64_t b : blocks_) put_number(out, s.folders[b].substreams);
    if (std::ranges::any_of(blocks_, [&](uint64_t b) { return s.folders[b].substreams > 1; })) {
      put_number(out, K_SIZE);
      for (uint64_t b : blocks_) {
        const auto& in = from_.folder_files[b];
        // The test is written as k + 1 < size because size - 1 would wrap for a block without
        // files.
        for (size_t k = 0; k + 1 < in.size(); ++k) put_number(out, from_.files[in[k]].size);
      }
    }
    std::vector<std::optional<uint32_t>> file_crcs;
    for (uint64_t b : blocks_) {
      const Folder& f = s.folders[b];
      // Must match the rule by which `read_substreams` expects CRCs: a file alone in a block with
      // a CRC is not listed again.
      if (f.substreams == 1 && f.crc) continue;
      for (uint64_t i : from_.folder_files[b]) file_crcs.push_back(from_.files[i].crc());
    }
    if (!file_crcs.empty()) {
      put_number(out, K_CRC);
      put_digests(out, file_crcs);
    }
    put_number(out, K_END);
    // The first end closes the files' stream information, this one the main streams.
    put_number(out, K_END);
  }
  // The files with data in block order, each file without data where the
  // read header listed it among them.
  std::vector<uint64_t> empties = empties_;
  // Sorted for the merge below and for the binary searches that later tell files with and without
  // data apart.
  std::ranges::sort(empties);
  auto next_empty = empties.begin();
  for (uint64_t b : blocks_)
    for (uint64_t i : from_.folder_files[b]) {
      // Files with data must keep block order, as the reader hands out streams by counting. With
      // empties 1 and 5 and blocks holding files 0, 2 and 6, the order becomes 0, 1, 2, 5, 6; what
      // remains after the last block is appended.
      for (; next_empty != empties.end() && *next_empty < i; ++next_empty) files.push_back(*next_empty);
      files.push_back(i);
    }
  files.insert(files.end(), next_empty, empties.end());
  if (!files.empty()) {
    put_number(out, K_FILES_INFO);
    put_number(out, files.size());
    if (!empties.empty()) {
      std::vector<bool> no_stream, empty_file;
      for (uint64_t i : files) {
        const bool empty = std::ranges::binary_search(empties, i);
        no_stream.push_back(empty);
        // Grows only for files without a stream, as the reader indexes it by their running number.
        // No anti vector is written, since `push_empty` refuses such files.
        if (empty) empty_file.push_back(!from_.files[i].is_dir);
      }
      put_bit_property(out, K_EMPTY_STREAM, no_stream);
      if (std::ranges::any_of(empty_file, [](bool b) { return b; })) put_bit_property(out, K_EMPTY_FILE, empty_file);
    }
    std::vector<uint8_t> names{0};  // not external
    for (uint64_t i : files) {
      const auto name = utf16le(from_.files[i].name);
      names.insert(names.end(), name.begin(), name.end());
      names.push_back(0);
      names.push_back(0);
    }
    put_number(out, K_NAME);
    put_number(out, names.size());
    out.insert(out.end(), names.begin(), names.end());
    std::vector<std::optional<uint64_t>> ctimes, atimes, mtimes;
    std::vector<std::optional<uint32_t>> attributes;
    for (uint64_t i : files) {
      // These vectors are empty when the read header had no such times, so the index is tested
      // before the lookup.
      ctimes.push_back(i < from_.ctimes.size() ? from_.ctimes[i] : std::nullopt);
      atimes.push_back(i < from_.atimes.size() ? from_.atimes[i] : std::nullopt);
      mtimes.push_back(from_.files[i].mtime());
      attributes.push_back(from_.files[i].attributes());
    }
    put_values(out, K_CTIME, ctimes);
    put_values(out, K_ATIME, atimes);
    put_values(out, K_MTIME, mtimes);
    put_values(out, K_WIN_ATTRIBUTES, attributes);
    put_number(out, K_END);
  }
  put_number(out, K_END);
  return out;
}

// Makes the 32 bytes in front of the packed data; `next` must be the exact bytes of the header
// that will stand `next_offset` bytes after them. The inner CRC, over `next`, is part of the 20
// bytes the outer one covers, so it has to be computed first.
std::array<uint8_t, SIGNATURE_HEADER_SIZE> signature_header(uint64_t next_offset, std::span<const uint8_t> next) {
  std::vector<uint8_t> start;
  put_le(start, next_offset, 8);
  put_le(start, next.size(), 8);
  put_le(start, crc32_update(0, next), 4);
  std::array<uint8_t, SIGNATURE_HEADER_SIZE> out{};
  std::ranges::copy(SIGNATURE, out.begin());
  out[6] = 0;
  // Major version 0, the only one `parse_signature` accepts, and minor version 4.
  out[7] = 4;
  const uint32_t crc = crc32_update(0, start);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
  std::ranges::copy(start, out.begin() + 12);
  return out;
}

}  // namespace kestrune::inline archive::sevenz

namespace kestrune::inline archive::sevenz {

std::string error_text(const HeaderError& h) { return h.text; }
std::string error_debug(const HeaderError& h) {
  return "HeaderError(" + std::to_string(static_cast<int>(h.fault)) + ", " + std::to_string(h.first) + ", " +
         std::to_string(h.second) + ", " + debug_quoted(h.text) + ")";
}

}  // namespace kestrune::inline archive::sevenz
