/*
 * Turns one 7z folder, a graph of coders joined by bind pairs, into a single reader of its
 * unpacked bytes. decode_block hands the folder to Tree, which first checks the numbering of all
 * streams and then recurses from the one unbound output down to the pack streams, so a read on the
 * result pulls data up through the chain. The reader of each step of that recursion is wrapped in
 * Bounded, which holds it to its declared size. Branch and delta filters mostly run inside
 * liblzma, joined with an LZMA coder directly below them or fed through stored LZMA2 chunks. Pack
 * sources are moved out as they are used, so a set of them serves one build.
 */
#include "core/archive/sevenz/coders.hpp"

#include <brotli/decode.h>
#include <lz4frame.h>
#include <lzma.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "core/archive/archive_errors.hpp"
#include "core/archive/codec/ppmd7.hpp"
#include "core/archive/sevenz/filters.hpp"
#include "core/base/endian.hpp"
#include "core/base/sha.hpp"

namespace kestrune::inline archive::sevenz {

namespace {

enum class Method {
  Copy,
  Delta,
  Arm64,
  Riscv,
  Lzma2,
  Lzma,
  Bzip2,
  Deflate,
  Deflate64,
  Ppmd,
  Bcj,
  Ppc,
  Ia64,
  Arm,
  Armt,
  Sparc,
  Bcj2,
  Aes,
  Zstd,
  Brotli,
  Lz4,
  Lz5,
  Lizard,
  Swap2,
  Swap4,
};

// The id array is filled up with zeros, so size tells how many of its bytes count: {0x03} with
// size 1 is Delta, while {0x03, 0x01, 0x01} with size 3 is LZMA.
struct MethodInfo {
  std::array<uint8_t, 4> id;
  uint8_t size;
  Method method;
  std::string_view name;
  // False for a method that can be named in a message but that Tree::output refuses as
  // unsupported.
  bool decoded;
};

constexpr MethodInfo METHODS[] = {
    {{0x00}, 1, Method::Copy, "Copy", true},
    {{0x03}, 1, Method::Delta, "Delta", true},
    {{0x0A}, 1, Method::Arm64, "ARM64", true},
    {{0x0B}, 1, Method::Riscv, "RISCV", true},
    {{0x21}, 1, Method::Lzma2, "LZMA2", true},
    {{0x03, 0x01, 0x01}, 3, Method::Lzma, "LZMA", true},
    {{0x04, 0x02, 0x02}, 3, Method::Bzip2, "BZip2", true},
    {{0x04, 0x01, 0x08}, 3, Method::Deflate, "Deflate", true},
    {{0x04, 0x01, 0x09}, 3, Method::Deflate64, "Deflate64", false},
    {{0x03, 0x04, 0x01}, 3, Method::Ppmd, "PPMD", true},
    {{0x03, 0x03, 0x01, 0x03}, 4, Method::Bcj, "BCJ", true},
    {{0x03, 0x03, 0x02, 0x05}, 4, Method::Ppc, "PPC", true},
    {{0x03, 0x03, 0x04, 0x01}, 4, Method::Ia64, "IA64", true},
    {{0x03, 0x03, 0x05, 0x01}, 4, Method::Arm, "ARM", true},
    {{0x03, 0x03, 0x07, 0x01}, 4, Method::Armt, "ARMT", true},
    {{0x03, 0x03, 0x08, 0x05}, 4, Method::Sparc, "SPARC", true},
    {{0x03, 0x03, 0x01, 0x1B}, 4, Method::Bcj2, "BCJ2", true},
    {{0x06, 0xF1, 0x07, 0x01}, 4, Method::Aes, "7zAES", true},
    {{0x04, 0xF7, 0x11, 0x01}, 4, Method::Zstd, "ZSTD", true},
    {{0x04, 0xF7, 0x11, 0x02}, 4, Method::Brotli, "BROTLI", true},
    {{0x04, 0xF7, 0x11, 0x04}, 4, Method::Lz4, "LZ4", true},
    {{0x04, 0xF7, 0x11, 0x05}, 4, Method::Lz5, "LZ5", false},
    {{0x04, 0xF7, 0x11, 0x06}, 4, Method::Lizard, "LIZARD", false},
    {{0x02, 0x03, 0x02}, 3, Method::Swap2, "Swap2", false},
    {{0x02, 0x03, 0x04}, 3, Method::Swap4, "Swap4", false},
};

// Compares the length before the bytes, so a short id does not match a longer one with the same
// start. Returns null for an unknown or empty id.
const MethodInfo* find_method(std::span<const uint8_t> id) {
  for (const MethodInfo& m : METHODS)
    if (id.size() == m.size && std::equal(id.begin(), id.end(), m.id.begin())) return &m;
  return nullptr;
}

bool is(std::span<const uint8_t> id, Method method) {
  const MethodInfo* m = find_method(id);
  return m && m->method == method;
}

// A coder tree deeper or wider than any 7-Zip writes is a forged header.
constexpr size_t MAX_CODERS = 64;
// Limits a block's inputs and outputs separately, which keeps the tables in Tree small whatever
// counts a header claims.
constexpr size_t MAX_STREAMS = 64;

// The two numbers go with faults that have figures, such as the KiB needed and allowed in
// memory_limit; they stay 0 otherwise.
Error header_error(HeaderFault fault, std::string text, uint64_t first = 0, uint64_t second = 0) {
  return Error::of(HeaderError{fault, first, second, std::move(text)});
}

Error inconsistent(std::string text) { return header_error(HeaderFault::Inconsistent, std::move(text)); }

// Two digits for each byte with spaces between, so the three bytes of LZMA's id give "03 01 01".
std::string id_text(std::span<const uint8_t> id) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : id) {
    if (!s.empty()) s += ' ';
    s += HEX[b >> 4];
    s += HEX[b & 15];
  }
  return s;
}

std::string method_text(std::span<const uint8_t> id) {
  if (auto name = method_name(id)) return std::string(*name);
  return text::format("method {}", id_text(id));
}

Error unsupported(std::span<const uint8_t> id) { return header_error(HeaderFault::Unsupported, method_text(id)); }

// Rounds the need up and the limit down, so that a need one byte over still reads as larger: 1025
// bytes against 1024 gives 2 KiB against 1 KiB.
Error memory_limit(std::string_view what, uint64_t needed, uint64_t allowed) {
  uint64_t need_kib = (needed + 1023) / 1024, allowed_kib = allowed / 1024;
  return header_error(
      HeaderFault::MemoryLimit,
      text::format("decoding {} needs {} KiB of memory, more than the {} KiB allowed", what, need_kib, allowed_kib),
      need_kib, allowed_kib);
}

// A lambda that captures a unique_ptr cannot be copied. The shared_ptr makes it copyable and keeps
// the reader alive as long as any copy of the source.
codecs::Source source_of(std::unique_ptr<codecs::Reader> reader) {
  std::shared_ptr<codecs::Reader> r = std::move(reader);
  return [r](std::span<uint8_t> out) { return r->read(out); };
}

// ---- Output bounds ----

// A coder's output held to its declared size. `exact_end`: a byte beyond it
// is an error (every coder but AES, whose last block is padding).
class Bounded final : public codecs::Reader {
 public:
  Bounded(std::unique_ptr<codecs::Reader> inner, uint64_t size, bool exact_end)
      : inner_(std::move(inner)), left_(size), exact_end_(exact_end) {}
  // The check for surplus data runs on a read made after the last declared byte, so a caller that
  // stops at exactly the declared size does not trigger it.
  Result<size_t> read(std::span<uint8_t> out) override {
    // An empty request must leave here: the inner reader would return 0 for it, which below counts
    // as an early end.
    if (out.empty()) return 0;
    if (left_ == 0) {
      if (!exact_end_ || checked_end_) return 0;
      // One byte is enough to tell whether the inner reader has more. checked_end_ then spares
      // later reads at the end from asking again.
      uint8_t probe = 0;
      size_t n = TRY(inner_->read(std::span<uint8_t>(&probe, 1)));
      if (n) return fail(Error::io(IoKind::InvalidData, "decoded data exceeds declared size"));
      checked_end_ = true;
      return 0;
    }
    // Asks for no more than is left, so surplus stays in the inner reader: with 10 bytes left and
    // room for 64, it asks for 10. This is also how the padding after AES data is dropped.
    size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), left_));
    size_t n = TRY(inner_->read(out.first(want)));
    if (!n) return fail(Error::io(IoKind::UnexpectedEof, "decoded data shorter than declared size"));
    left_ -= n;
    return n;
  }

 private:
  std::unique_ptr<codecs::Reader> inner_;
  uint64_t left_;
  bool exact_end_;
  bool checked_end_ = false;
};

// Passes a source through unchanged, as the Copy method and as the way to hand a source to code
// that wants a Reader.
class Copy final : public codecs::Reader {
 public:
  explicit Copy(codecs::Source src) : src_(std::move(src)) {}
  Result<size_t> read(std::span<uint8_t> out) override { return src_(out); }

 private:
  codecs::Source src_;
};

// ---- Streams of several frames ----

// Streams back to back until the input ends; an end inside one is an error.
class Frames final : public codecs::Decoder {
 public:
  using Make = std::function<Result<std::unique_ptr<codecs::Decoder>>()>;
  Frames(Make make, std::string what) : make_(std::move(make)), what_(std::move(what)) {}
  // Empty input between two streams is a regular end and returns before a decoder is made for it.
  // Inside a stream it is passed on, because the decoder may still hold output.
  Result<codecs::Step> step(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    if (in.empty() && !inside_) return codecs::Step{0, 0, false};
    // Each stream gets a fresh decoder, made when its first bytes arrive.
    if (!current_) current_ = TRY(make_());
    codecs::Step s = TRY(current_->step(in, out));
    inside_ = !s.finished;
    if (s.finished) current_.reset();
    // With no input left and nothing produced, the open stream cannot go on, so it was cut short.
    if (in.empty() && inside_ && !s.produced) return fail(codecs::ends_early(what_));
    // The end of one stream is not the end of the data, so it is hidden from the caller and the
    // next bytes start another stream.
    s.finished = false;
    return s;
  }

 private:
  Make make_;
  std::string what_;
  std::unique_ptr<codecs::Decoder> current_;
  bool inside_ = false;
};

class Lz4 final : public codecs::Decoder {
 public:
  ~Lz4() override {
    if (d_) LZ4F_freeDecompressionContext(d_);
  }
  Result<void> init() {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&d_, LZ4F_VERSION))) return fail("starting the LZ4 decoder");
    return {};
  }
  Result<codecs::Step> step(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    size_t out_size = out.size(), in_size = in.size();
    // Both sizes go in as the room available and come back as the bytes consumed and produced. A
    // result of 0 means that the frame is complete.
    size_t rc = LZ4F_decompress(d_, out.data(), &out_size, in.data(), &in_size, nullptr);
    if (LZ4F_isError(rc))
      return fail(codecs::damaged(text::format("the LZ4 data is damaged ({})", LZ4F_getErrorName(rc))));
    return codecs::Step{in_size, out_size, rc == 0};
  }

 private:
  LZ4F_dctx* d_ = nullptr;
};

class Brotli final : public codecs::Decoder {
 public:
  ~Brotli() override {
    if (d_) BrotliDecoderDestroyInstance(d_);
  }
  Result<void> init() {
    d_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!d_) return fail("starting the Brotli decoder");
    return {};
  }
  Result<codecs::Step> step(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    if (done_) return codecs::Step{0, 0, true};
    // 7-Zip ZS writes each Brotli stream behind a skippable frame (magic
    // 0x184D2A50, then its content's length) that holds the stream's sizes;
    // the frame is passed over, and a stream without one is read as it is.
    if (!started_) {
      // Compares only the bytes at hand, so a short first piece that may still become the magic is
      // not taken for Brotli data.
      const bool framed =
          in.empty() || std::memcmp(in.data(), FRAME_MAGIC.data(), std::min(in.size(), FRAME_MAGIC.size())) == 0;
      // The frame's length field ends at byte 8. Until that many bytes are there, the step
      // consumes nothing and started_ stays false, so the test is repeated on the next call.
      if (framed && in.size() < 8) return codecs::Step{0, 0, false};
      started_ = true;
      // Counts the 8 header bytes too: a content length of 8 makes 16 bytes to skip.
      if (framed) skip_ = 8 + uint64_t{le32(in.data() + 4)};
    }
    // The frame can be longer than one input, so the rest is carried over in skip_ and Brotli sees
    // its first byte in a later step.
    if (skip_) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, in.size()));
      skip_ -= n;
      return codecs::Step{n, 0, false};
    }
    // Brotli counts these down as it works, so the bytes used are the full sizes less what
    // remains.
    size_t avail_in = in.size(), avail_out = out.size();
    const uint8_t* next_in = in.data();
    uint8_t* next_out = out.data();
    BrotliDecoderResult rc = BrotliDecoderDecompressStream(d_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    if (rc == BROTLI_DECODER_RESULT_ERROR)
      return fail(codecs::damaged(
          text::format("the Brotli data is damaged ({})", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(d_)))));
    done_ = rc == BROTLI_DECODER_RESULT_SUCCESS;
    return codecs::Step{in.size() - avail_in, out.size() - avail_out, done_};
  }

 private:
  static constexpr std::array<uint8_t, 4> FRAME_MAGIC = {0x50, 0x2A, 0x4D, 0x18};
  BrotliDecoderState* d_ = nullptr;
  bool started_ = false;
  uint64_t skip_ = 0;
  bool done_ = false;
};

// Starting a decoder can fail and a constructor cannot return a Result, hence the separate init.
// If it fails, the object is destroyed here, and its destructor skips a handle that is still null.
template <class D>
Result<std::unique_ptr<codecs::Decoder>> make_decoder() {
  auto d = std::make_unique<D>();
  TRY(d->init());
  return std::unique_ptr<codecs::Decoder>(std::move(d));
}

// ---- liblzma chains ----

class LzmaChain final : public codecs::Decoder {
 public:
  explicit LzmaChain(std::string_view what) : what_(what) {}
  ~LzmaChain() override { lzma_end(&s_); }
  // Lets lzma_reader start the stream with its filter chain, which must happen before the first
  // step.
  lzma_stream* stream() { return &s_; }
  Result<codecs::Step> step(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    if (done_) return codecs::Step{0, 0, true};
    s_.next_in = in.data();
    s_.avail_in = in.size();
    s_.next_out = out.data();
    s_.avail_out = out.size();
    lzma_ret rc = lzma_code(&s_, LZMA_RUN);
    // LZMA_BUF_ERROR means only that the call could make no progress, so it is not treated as
    // damage. The step then reports zero bytes, and the caller decides whether the input has
    // ended.
    codecs::Step st{in.size() - s_.avail_in, out.size() - s_.avail_out, false};
    if (rc == LZMA_STREAM_END) {
      done_ = true;
      st.finished = true;
    } else if (rc == LZMA_MEM_ERROR) {
      return fail(Error::out_of_memory());
    } else if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
      return fail(
          codecs::damaged(text::format("the {} data is damaged (liblzma error {})", what_, static_cast<int>(rc))));
    }
    return st;
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  // Not a copy: the text must outlive the decoder, as the literals from lzma_reader do.
  std::string_view what_;
  bool done_ = false;
};

// LZMA2 uncompressed chunks around a reader's bytes, so that a liblzma
// filter can run over a coder liblzma does not decode.
class StoredChunks {
 public:
  // The buffer holds one chunk: its three header bytes, then the data, read straight into place
  // behind them.
  explicit StoredChunks(std::unique_ptr<codecs::Reader> inner) : inner_(std::move(inner)), buf_(3 + CHUNK) {}
  Result<size_t> read(std::span<uint8_t> out) {
    if (pos_ == len_) {
      if (ended_) return 0;
      size_t n = 0;
      // Gathers short reads into a full chunk, because the size has to be known before the header
      // in front of the data can be written.
      while (n < CHUNK) {
        size_t got = TRY(inner_->read(std::span<uint8_t>(buf_.data() + 3 + n, CHUNK - n)));
        if (!got) break;
        n += got;
      }
      if (n) {
        // Control byte 0x01 resets the dictionary, which LZMA2 requires of the first chunk; 0x02
        // goes on without a reset. The size follows as n - 1 with the high byte first, so a full
        // chunk of 65536 bytes is stored as FF FF.
        buf_[0] = first_ ? 0x01 : 0x02;
        buf_[1] = static_cast<uint8_t>((n - 1) >> 8);
        buf_[2] = static_cast<uint8_t>((n - 1) & 0xFF);
        first_ = false;
        pos_ = 0;
        len_ = 3 + n;
      } else {
        // A zero control byte ends LZMA2 data. Empty input therefore gives this one byte and no
        // chunk.
        buf_[0] = 0x00;
        pos_ = 0;
        len_ = 1;
        ended_ = true;
      }
    }
    size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // The most that an uncompressed LZMA2 chunk can hold, given its 16-bit size field.
  static constexpr size_t CHUNK = 65536;
  std::unique_ptr<codecs::Reader> inner_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
  bool first_ = true, ended_ = false;
};

// The filters liblzma runs in front of the LZMA stage, their options kept
// alive beside them.
struct FrontFilters {
  // These entries point at the options owned by the two vectors below. Each options object has its
  // own allocation, so the pointers survive when a vector grows or the struct is moved.
  std::vector<lzma_filter> filters;
  std::vector<std::unique_ptr<lzma_options_bcj>> bcj;
  std::vector<std::unique_ptr<lzma_options_delta>> delta;
};

// Filters are appended in the order of the calls, and lzma_reader adds the LZMA stage after them,
// as liblzma wants it last in the chain.
Result<void> add_filter(FrontFilters& front, const Coder& c, Method m) {
  if (m == Method::Delta) {
    if (c.props.size() != 1) return fail(inconsistent("the Delta properties are not one byte"));
    auto o = std::make_unique<lzma_options_delta>();
    o->type = LZMA_DELTA_TYPE_BYTE;
    // The property is the distance less one: 0 means 1 byte back and 255 means 256.
    o->dist = uint32_t{c.props[0]} + 1;
    front.filters.push_back({LZMA_FILTER_DELTA, o.get()});
    front.delta.push_back(std::move(o));
    return {};
  }
  lzma_vli id = 0;
  switch (m) {
    case Method::Bcj:
      id = LZMA_FILTER_X86;
      break;
    case Method::Ppc:
      id = LZMA_FILTER_POWERPC;
      break;
    case Method::Ia64:
      id = LZMA_FILTER_IA64;
      break;
    case Method::Arm:
      id = LZMA_FILTER_ARM;
      break;
    case Method::Armt:
      id = LZMA_FILTER_ARMTHUMB;
      break;
    case Method::Sparc:
      id = LZMA_FILTER_SPARC;
      break;
    case Method::Arm64:
      id = LZMA_FILTER_ARM64;
      break;
    default:
      return fail(unsupported(c.id));
  }
  // A branch filter's properties are either absent, for a start offset of 0, or a four-byte
  // little-endian offset.
  if (!c.props.empty() && c.props.size() != 4)
    return fail(inconsistent(text::format("the {} properties are not four bytes", method_text(c.id))));
  auto o = std::make_unique<lzma_options_bcj>();
  o->start_offset = c.props.empty() ? 0 : le32(c.props.data());
  front.filters.push_back({id, o.get()});
  front.bcj.push_back(std::move(o));
  return {};
}

// An LZMA or LZMA2 decoder (with `front` filters before it) over `input`;
// its dictionary is never larger than the `size` bytes it will produce.
Result<std::unique_ptr<codecs::Reader>> lzma_reader(FrontFilters front, Method m, std::span<const uint8_t> props,
                                                    uint64_t size, codecs::Source input, const BlockOptions& options) {
  // The last filter in the chain points at this local, so it has to stay in scope until
  // lzma_raw_decoder has returned.
  lzma_options_lzma o{};
  uint64_t dict = 0;
  if (m == Method::Lzma) {
    if (props.size() != 5) return fail(inconsistent("the LZMA properties are not five bytes"));
    // lc/lp/pb from liblzma's own parse; the dictionary is ours to bound.
    lzma_filter parsed{LZMA_FILTER_LZMA1, nullptr};
    if (lzma_properties_decode(&parsed, nullptr, props.data(), props.size()) != LZMA_OK)
      return fail(codecs::damaged("the LZMA properties are invalid"));
    // liblzma allocated the parsed options. With no allocator passed they come from malloc, so
    // they are copied and then released with free.
    o = *static_cast<const lzma_options_lzma*>(parsed.options);
    std::free(parsed.options);
    dict = le32(props.data() + 1);
  } else {
    if (props.size() != 1 || props[0] > 40) return fail(inconsistent("the LZMA2 dictionary property is invalid"));
    // The property's low bit picks 2 or 3 and the rest is a shift: 0 gives 2 << 11 = 4 KiB, 1
    // gives 3 << 11 = 6 KiB and 24 gives 2 << 23 = 16 MiB. For 40 the formula would give 4 GiB,
    // which does not fit 32 bits, so that value is set apart.
    dict = props[0] == 40 ? 0xFFFFFFFFu : (uint64_t{2} | (props[0] & 1)) << (props[0] / 2 + 11);
  }
  // No match can reach back before the start of the output, so a 64 MiB dictionary for a block of
  // 1 MiB is cut to 1 MiB. The lower bound is the smallest that liblzma provides for.
  o.dict_size = static_cast<uint32_t>(std::max<uint64_t>(std::min(dict, size), LZMA_DICT_SIZE_MIN));
  if (m == Method::Lzma) {
    // A raw LZMA stream does not record its length, so liblzma is told where the output ends. An
    // end marker is accepted as well.
    o.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    o.ext_size_low = static_cast<uint32_t>(size);
    o.ext_size_high = static_cast<uint32_t>(size >> 32);
  }
  front.filters.push_back({m == Method::Lzma ? LZMA_FILTER_LZMA1EXT : LZMA_FILTER_LZMA2, &o});
  // liblzma finds the end of the array by this entry.
  front.filters.push_back({LZMA_VLI_UNKNOWN, nullptr});
  // The need is computed before the decoder is started, so a block over the limit fails before
  // that memory is allocated. UINT64_MAX is liblzma's answer for a chain it does not support.
  uint64_t need = lzma_raw_decoder_memusage(front.filters.data());
  if (need == UINT64_MAX) return fail(codecs::damaged("the LZMA properties are not supported"));
  if (need > options.memory_limit || o.dict_size > codecs::MAX_DICTIONARY)
    return fail(memory_limit(m == Method::Lzma ? "LZMA" : "LZMA2", need, options.memory_limit));
  auto d = std::make_unique<LzmaChain>(m == Method::Lzma ? "LZMA" : "LZMA2");
  lzma_ret rc = lzma_raw_decoder(d->stream(), front.filters.data());
  if (rc == LZMA_MEM_ERROR) return fail(Error::out_of_memory());
  if (rc != LZMA_OK)
    return fail(
        codecs::damaged(text::format("the LZMA properties are not supported (error {})", static_cast<int>(rc))));
  return codecs::decoding_reader(std::move(d), std::move(input));
}

// ---- AES ----

// Past this, deriving the key takes longer than anyone waits.
constexpr uint32_t MAX_CYCLES_POWER = 24;

}  // namespace

// Runs one SHA-256 over 2^power rounds of salt, UTF-16LE password and round number, so a power of
// 19 means 524288 rounds. Power 0x3F skips the hash and takes salt and password themselves as the
// key, cut or filled with zeros to 32 bytes. The loop sets no limit on power, so the caller has
// to, as Aes::init does.
std::array<uint8_t, 32> aes_key(std::span<const uint8_t> salt, uint32_t power, std::string_view password) {
  std::vector<uint8_t> pw = utf16le(password);
  std::array<uint8_t, 32> key{};
  if (power == 0x3F) {
    std::vector<uint8_t> both(salt.begin(), salt.end());
    both.insert(both.end(), pw.begin(), pw.end());
    std::memcpy(key.data(), both.data(), std::min(both.size(), key.size()));
    OPENSSL_cleanse(both.data(), both.size());
  } else {
    sha::Hasher h;
    std::array<uint8_t, 8> counter{};
    for (uint64_t round = 0; round < (uint64_t{1} << power); ++round) {
      h.update(salt.data(), salt.size());
      h.update(pw.data(), pw.size());
      // The round number is hashed as eight little-endian bytes: round 258 is 02 01 and six zeros.
      for (size_t k = 0; k < 8; ++k) counter[k] = static_cast<uint8_t>(round >> (8 * k));
      h.update(counter.data(), counter.size());
    }
    key = h.finish();
  }
  // Wipes this copy of the password before its memory is released. The returned key is the
  // caller's to wipe.
  OPENSSL_cleanse(pw.data(), pw.size());
  return key;
}

namespace {

// Decrypts AES-256 in CBC mode. init must succeed before the first read, since it sets both the
// cipher context and the source.
class Aes final : public codecs::Reader {
 public:
  ~Aes() override {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
  }
  Result<void> init(std::span<const uint8_t> props, const std::string& password, codecs::Source src) {
    src_ = std::move(src);
    if (props.empty()) return fail(inconsistent("the 7zAES properties are empty"));
    // The low six bits are the power. Bits 7 and 6 each add one to the salt and IV sizes, whose
    // other part is in the two halves of the second byte. For example, 0x53 0x07 gives power 19,
    // no salt and an IV of 1 + 7 = 8 bytes, so the properties must be 10 bytes long.
    uint32_t power = props[0] & 0x3F;
    size_t salt_size = 0, iv_size = 0;
    if (props[0] & 0xC0) {
      if (props.size() < 2) return fail(inconsistent("the 7zAES properties are cut short"));
      salt_size = ((props[0] >> 7) & 1) + (props[1] >> 4);
      iv_size = ((props[0] >> 6) & 1) + (props[1] & 0x0F);
      if (props.size() != 2 + salt_size + iv_size)
        return fail(inconsistent("the 7zAES properties do not fit together"));
    }
    // Without the two size bits both sizes are 0 and there may be no second byte; the offset 1
    // then keeps the empty span within the properties.
    auto salt = props.subspan(props.size() > 1 ? 2 : 1, salt_size);
    // A shorter IV is filled up with zeros. Its size is at most 1 + 15 = 16, so the copy below
    // fits.
    std::array<uint8_t, 16> iv{};
    if (iv_size) std::memcpy(iv.data(), props.data() + 2 + salt_size, iv_size);
    // 0x3F is exempt because aes_key does no rounds for it.
    if (power != 0x3F && power > MAX_CYCLES_POWER)
      return fail(header_error(HeaderFault::Unsupported, text::format("7zAES with 2^{} key derivation rounds", power)));
    std::array<uint8_t, 32> key = aes_key(salt, power, password);
    ctx_ = EVP_CIPHER_CTX_new();
    bool ok = ctx_ && EVP_DecryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
    // The context holds its own key schedule by now, so the key is wiped before the result is
    // tested, on success and failure alike.
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) return fail("starting the AES decoder");
    return {};
  }
  Result<size_t> read(std::span<uint8_t> out) override {
    // OpenSSL holds back an incomplete block, so a short input may decrypt to nothing yet. The
    // loop then reads on, because returning 0 would tell the caller that the data has ended.
    for (;;) {
      if (pos_ < plain_.size()) {
        size_t n = std::min(out.size(), plain_.size() - pos_);
        std::memcpy(out.data(), plain_.data() + pos_, n);
        pos_ += n;
        return n;
      }
      if (ended_) return 0;
      std::array<uint8_t, 65536> in;
      size_t got = TRY(src_(in));
      if (!got) {
        ended_ = true;
        int tail = 0;
        std::array<uint8_t, 32> rest;
        // With padding off, this call fails if a partial block is left over and otherwise yields
        // no bytes. The next turn of the loop then returns 0.
        if (EVP_DecryptFinal_ex(ctx_, rest.data(), &tail) != 1)
          return fail(codecs::damaged("the encrypted data is not a whole number of AES blocks"));
        continue;
      }
      // An update can return up to one block more than it was given, from bytes held back earlier,
      // hence the extra 16.
      plain_.resize(got + 16);
      int n = 0;
      if (EVP_DecryptUpdate(ctx_, plain_.data(), &n, in.data(), static_cast<int>(got)) != 1)
        return fail("decrypting the AES data");
      plain_.resize(static_cast<size_t>(n));
      pos_ = 0;
    }
  }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  codecs::Source src_;
  std::vector<uint8_t> plain_;
  size_t pos_ = 0;
  bool ended_ = false;
};

// ---- The tree ----

class Tree {
 public:
  // Keeps references, so the folder, the sources and the options must outlive the call to build.
  // build appends to the tables and empties the sources, so it runs once for each Tree.
  Tree(const Folder& f, std::vector<codecs::Source>& packed, const BlockOptions& options)
      : f_(f), packed_(packed), options_(options) {}

  // Checks all counts and stream numbers before it recurses, so that output and input can index
  // the tables directly. Streams are numbered through the block in coder order: coders with 4, 1
  // and 1 inputs have their first inputs at 0, 4 and 5.
  Result<std::unique_ptr<codecs::Reader>> build() {
    if (f_.coders.empty() || f_.coders.size() > MAX_CODERS)
      return fail(inconsistent("the block has no coders or too many"));
    uint64_t ins = 0, outs = 0;
    for (const Coder& c : f_.coders) {
      first_in_.push_back(ins);
      first_out_.push_back(outs);
      // Every coder 7-Zip writes has one output; none reads nothing.
      if (c.outputs > 1) return fail(unsupported(c.id));
      if (c.outputs == 0 || c.inputs == 0) return fail(inconsistent("a coder has no input or no output"));
      ins += c.inputs;
      outs += c.outputs;
      // Tested within the loop, so the sums cannot grow far enough to overflow.
      if (ins > MAX_STREAMS || outs > MAX_STREAMS)
        return fail(inconsistent("the block's coders have too many streams"));
    }
    if (f_.unpack_sizes.size() != outs) return fail(inconsistent("the block's sizes do not match its coders' outputs"));
    if (f_.packed.size() != packed_.size()) return fail(inconsistent("the block's pack streams do not match"));
    // The largest value marks an input as not yet fed. Both tables use it to catch a stream that
    // is claimed twice.
    in_packed_.assign(ins, SIZE_MAX);
    in_bound_.assign(ins, UINT64_MAX);
    std::vector<bool> out_bound(outs, false);
    for (size_t i = 0; i < f_.packed.size(); ++i) {
      uint64_t in = f_.packed[i];
      if (in >= ins || in_packed_[in] != SIZE_MAX)
        return fail(inconsistent("a pack stream feeds no coder input or a taken one"));
      in_packed_[in] = i;
    }
    for (const BindPair& b : f_.binds) {
      if (b.in >= ins || b.out >= outs) return fail(inconsistent("a bind pair names a stream the block does not have"));
      // An input takes either a pack stream or a bound output, not both, and an output feeds at
      // most one input.
      if (in_packed_[b.in] != SIZE_MAX || in_bound_[b.in] != UINT64_MAX || out_bound[b.out])
        return fail(inconsistent("a bind pair names a stream used twice"));
      in_bound_[b.in] = b.out;
      out_bound[b.out] = true;
    }
    // The one output that no bind pair consumes is the block's unpacked data.
    std::optional<uint64_t> main;
    for (uint64_t o = 0; o < outs; ++o)
      if (!out_bound[o]) {
        if (main) return fail(inconsistent("the block has more than one unbound output"));
        main = o;
      }
    if (!main) return fail(inconsistent("the block has no unbound output"));
    out_used_.assign(outs, false);
    auto reader = TRY(output(*main, 0));
    // Coders bound in a ring apart from the main output pass the checks above. They show up here,
    // as the recursion never reached them.
    for (bool used : out_used_)
      if (!used) return fail(inconsistent("a coder of the block feeds nothing the block decodes"));
    return reader;
  }

 private:
  // The coder whose output is `out`; every coder here has one output.
  Result<size_t> coder_of(uint64_t out) {
    for (size_t c = 0; c < f_.coders.size(); ++c)
      if (out >= first_out_[c] && out < first_out_[c] + f_.coders[c].outputs) {
        if (f_.coders[c].outputs != 1) return fail(unsupported(f_.coders[c].id));
        return c;
      }
    return fail(inconsistent("no coder has this output"));
  }

  // Moving the pack source out works because a pack stream feeds one input and a coder is built
  // once. A bound input is built recursively instead, as the reader of the coder below.
  Result<codecs::Source> input(size_t coder, uint32_t k, size_t depth) {
    uint64_t in = first_in_[coder] + k;
    if (in_packed_[in] != SIZE_MAX) return std::move(packed_[in_packed_[in]]);
    if (in_bound_[in] == UINT64_MAX) return fail(inconsistent("a coder input is fed by nothing"));
    return source_of(TRY(output(in_bound_[in], depth + 1)));
  }

  // The LZMA or LZMA2 coder feeding this filter's one input, if any.
  std::optional<size_t> lzma_below(size_t coder) {
    // Only looks: it marks nothing as used, so a caller that joins the two coders has to do that
    // itself. An input fed by a pack stream gives nothing.
    uint64_t in = first_in_[coder];
    if (in_bound_[in] == UINT64_MAX) return std::nullopt;
    auto c = coder_of(in_bound_[in]);
    if (!c) return std::nullopt;
    const auto& id = f_.coders[*c].id;
    if (!is_lzma(id) && !is_lzma2(id)) return std::nullopt;
    return *c;
  }

  Result<std::unique_ptr<codecs::Reader>> output(uint64_t out, size_t depth) {
    if (depth >= MAX_CODERS) return fail(inconsistent("the block's coders are bound too deep"));
    // The mark is set before descending, so bindings that lead back to a coder under construction
    // end in an error instead of endless recursion.
    if (out_used_[out]) return fail(inconsistent("a coder output is used twice"));
    out_used_[out] = true;
    size_t ci = TRY(coder_of(out));
    const Coder& c = f_.coders[ci];
    uint64_t size = f_.unpack_sizes[out];
    const MethodInfo* m = find_method(c.id);
    if (!m || !m->decoded) return fail(unsupported(c.id));
    // BCJ2 is the one method here that merges several streams, so its coder has four branches
    // below it.
    uint32_t want_inputs = m->method == Method::Bcj2 ? 4 : 1;
    if (c.inputs != want_inputs)
      return fail(inconsistent(text::format("the {} coder has {} inputs", m->name, c.inputs)));
    std::unique_ptr<codecs::Reader> r;
    bool exact_end = true;
    switch (m->method) {
      case Method::Copy:
        r = std::make_unique<Copy>(TRY(input(ci, 0, depth)));
        break;
      case Method::Lzma:
      case Method::Lzma2:
        r = TRY(lzma_reader({}, m->method, c.props, size, TRY(input(ci, 0, depth)), options_));
        break;
      case Method::Bzip2:
        r = codecs::decoding_reader(std::make_unique<Frames>(codecs::bzip2, "bzip2"), TRY(input(ci, 0, depth)), true);
        break;
      case Method::Deflate:
        r = codecs::decoding_reader(TRY(codecs::raw_inflate()), TRY(input(ci, 0, depth)));
        break;
      case Method::Zstd:
        r = codecs::decoding_reader(std::make_unique<Frames>([] { return codecs::zstd(); }, "zstd"),
                                    TRY(input(ci, 0, depth)), true);
        break;
      case Method::Lz4:
        r = codecs::decoding_reader(std::make_unique<Frames>(make_decoder<Lz4>, "LZ4"), TRY(input(ci, 0, depth)), true);
        break;
      case Method::Brotli:
        r = codecs::decoding_reader(std::make_unique<Frames>(make_decoder<Brotli>, "Brotli"), TRY(input(ci, 0, depth)),
                                    true);
        break;
      case Method::Ppmd: {
        ppmd7::Props p = TRY(ppmd7::parse_props(c.props));
        // The memory size comes from the archive, so it is held to the limit before the reader is
        // made.
        if (p.memory > options_.memory_limit) return fail(memory_limit("PPMd", p.memory, options_.memory_limit));
        r = ppmd7::reader(p, TRY(input(ci, 0, depth)), size);
        break;
      }
      case Method::Aes: {
        // A missing password has its own error, so the caller can tell it from damage. An empty
        // password does not count as missing.
        if (!options_.password) return fail(Error::of(PasswordNeeded{}));
        auto aes = std::make_unique<Aes>();
        // Nothing here can tell a wrong password, as decryption works with any key. It shows only
        // as wrong bytes for the coder above or for a later check.
        TRY(aes->init(c.props, *options_.password, TRY(input(ci, 0, depth))));
        r = std::move(aes);
        // Decryption yields whole 16-byte blocks: 20 declared bytes come out as 32, and the last
        // 12 are not an error.
        exact_end = false;
        break;
      }
      case Method::Riscv: {
        if (!c.props.empty() && c.props.size() != 4)
          return fail(inconsistent("the RISCV properties are not four bytes"));
        r = riscv_reader(TRY(input(ci, 0, depth)), c.props.empty() ? 0 : le32(c.props.data()));
        break;
      }
      case Method::Bcj2: {
        std::array<codecs::Source, 4> ins;
        for (uint32_t k = 0; k < 4; ++k) ins[k] = TRY(input(ci, k, depth));
        r = bcj2_reader(std::move(ins), size);
        break;
      }
      default: {
        FrontFilters front;
        TRY(add_filter(front, c, m->method));
        // A filter directly above LZMA or LZMA2 shares one liblzma chain with it. The lower coder
        // then does not pass through output, so the steps output would take for it are done here.
        if (auto lz = lzma_below(ci)) {
          // One liblzma chain: the LZMA stage's output never leaves it.
          uint64_t lz_out = in_bound_[first_in_[ci]];
          // Without this mark, build would report the joined coder as one that feeds nothing.
          out_used_[lz_out] = true;
          const Coder& l = f_.coders[*lz];
          if (l.inputs != 1) return fail(inconsistent("the LZMA coder has more than one input"));
          // The size given is the LZMA coder's own declared output, which bounds its dictionary
          // and, for LZMA, sets its end.
          r = TRY(lzma_reader(std::move(front), find_method(l.id)->method, l.props, f_.unpack_sizes[lz_out],
                              TRY(input(*lz, 0, depth + 1)), options_));
        } else {
          // Here the input is a pack stream or another kind of coder, and liblzma needs an LZMA
          // stage last in a chain. The bytes are therefore wrapped as uncompressed LZMA2 for it to
          // unwrap again.
          auto chunks = std::make_shared<StoredChunks>(source_of_input(TRY(input(ci, 0, depth))));
          codecs::Source wrapped = [chunks](std::span<uint8_t> o) { return chunks->read(o); };
          // Stored chunks contain no matches, so the smallest dictionary, property 0 for 4 KiB,
          // will do.
          uint8_t any_dict = 0;
          r = TRY(lzma_reader(std::move(front), Method::Lzma2, std::span<const uint8_t>(&any_dict, 1), size,
                              std::move(wrapped), options_));
        }
        break;
      }
    }
    // The size is that of the output asked for, so for a joined pair it is the filter's and not
    // the LZMA coder's.
    return std::unique_ptr<codecs::Reader>(std::make_unique<Bounded>(std::move(r), size, exact_end));
  }

  static std::unique_ptr<codecs::Reader> source_of_input(codecs::Source s) {
    return std::make_unique<Copy>(std::move(s));
  }

  const Folder& f_;
  std::vector<codecs::Source>& packed_;
  const BlockOptions& options_;
  // The block-wide number of each coder's first input and first output, indexed by coder.
  std::vector<uint64_t> first_in_, first_out_;
  // For each input, the index of its pack stream, or SIZE_MAX if it has none.
  std::vector<size_t> in_packed_;
  // For each input, the output bound to it, or UINT64_MAX if there is none.
  std::vector<uint64_t> in_bound_;
  std::vector<bool> out_used_;
};

}  // namespace

std::optional<std::string_view> method_name(std::span<const uint8_t> id) {
  if (const MethodInfo* m = find_method(id)) return m->name;
  return std::nullopt;
}

// Narrower than having a name: Deflate64 is named but not decoded. A true answer covers the method
// only, as properties and input counts are checked when the block is built.
bool decodes(std::span<const uint8_t> id) {
  const MethodInfo* m = find_method(id);
  return m && m->decoded;
}

bool is_aes(std::span<const uint8_t> id) { return is(id, Method::Aes); }
bool is_lzma2(std::span<const uint8_t> id) { return is(id, Method::Lzma2); }
bool is_lzma(std::span<const uint8_t> id) { return is(id, Method::Lzma); }
bool is_bcj2(std::span<const uint8_t> id) { return is(id, Method::Bcj2); }
bool is_bzip2(std::span<const uint8_t> id) { return is(id, Method::Bzip2); }

bool is_zs(std::span<const uint8_t> id) {
  return is(id, Method::Zstd) || is(id, Method::Brotli) || is(id, Method::Lz4);
}

// Filters with one input that leave the length of the data unchanged. BCJ2 is left out because it
// merges four streams.
bool is_simple_filter(std::span<const uint8_t> id) {
  const MethodInfo* m = find_method(id);
  if (!m) return false;
  switch (m->method) {
    case Method::Delta:
    case Method::Arm64:
    case Method::Riscv:
    case Method::Bcj:
    case Method::Ppc:
    case Method::Ia64:
    case Method::Arm:
    case Method::Armt:
    case Method::Sparc:
      return true;
    default:
      return false;
  }
}

// Gives other code the same strict bound: a read fails if the data ends early, or if more follows
// when the caller reads on past the size.
std::unique_ptr<codecs::Reader> bounded(std::unique_ptr<codecs::Reader> inner, uint64_t size) {
  return std::make_unique<Bounded>(std::move(inner), size, true);
}

// Takes the sources by value because Tree moves them into the readers. The Tree itself is gone on
// return, which is fine as the readers own what they read from.
Result<std::unique_ptr<codecs::Reader>> decode_block(const Folder& folder, std::vector<codecs::Source> packed,
                                                     const BlockOptions& options) {
  Tree tree(folder, packed, options);
  return tree.build();
}

}  // namespace kestrune::inline archive::sevenz
