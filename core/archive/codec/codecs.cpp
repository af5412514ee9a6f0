/*
 * Wraps zlib, bzip2, liblzma and zstd as step-by-step decoders, and turns such a decoder into a
 * reader that pulls its own input. A step works on the input and output space it is given and
 * reports the bytes consumed, the bytes produced and whether the stream has finished. The reader
 * keeps input the decoder has not taken between steps, fetches more when a step makes no progress,
 * and decides what the end of the source means. Errors carry their cause: damaged data,
 * unsupported data, or no tag when the library itself failed.
 */
#include "core/archive/codec/codecs.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/archive/archive_errors.hpp"
#include "core/archive/codec/deflate64.hpp"
#include "core/fs/files.hpp"

namespace kestrune::inline archive::codecs {

Error damaged(std::string text) { return Error::wrap(DamagedData{Fault::Decode}, Error(std::move(text))); }

// Tagged as damage like the other decode errors, but the inner error is an UnexpectedEof, so
// truncation can be told from corrupt bytes.
Error ends_early(std::string_view what) {
  return Error::wrap(DamagedData{Fault::Decode},
                     Error::io(IoKind::UnexpectedEof, text::format("the {} data ends early", what)));
}

// Tagged Unsupported rather than damaged: the stream before these bytes decoded. A count of 1
// reads "1 byte which is not compressed data follows", 5 reads "5 bytes which are not compressed
// data follow".
Error trailing_data(uint64_t count, uint64_t at, std::string_view tool) {
  return Error::wrap(
      Unsupported{},
      Error(text::format("{} {} not compressed data {} the stream at byte {}. From a copy "
                         "Kestrune has not extracted from, `{} -dc ARCHIVE | tar -x` "
                         "recovers the files, leaving those bytes out",
                         count == 1 ? "1 byte" : std::to_string(count) + " bytes",
                         count == 1 ? "which is" : "which are", count == 1 ? "follows" : "follow", at, tool)));
}

namespace {

// One deflate or gzip stream. init must succeed before the first step; ready_ records that, so the
// destructor ends only a stream zlib has set up.
class Inflate final : public Decoder {
 public:
  ~Inflate() override {
    if (ready_) inflateEnd(&z_);
  }
  // -15: raw deflate; 31: one gzip member, its CRC-32 and length checked.
  Result<void> init(int window_bits = -15) {
    // inflateInit2 reads the allocator fields and next_in; null ones select zlib's own malloc and
    // free.
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, window_bits) != Z_OK) return fail("starting the deflate decoder");
    ready_ = true;
    return {};
  }
  Result<Step> step(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    if (done_) return Step{0, 0, true};
    z_.next_in = const_cast<Bytef*>(in.data());
    // zlib counts in 32 bits. A span of exactly 4 GiB would become 0 in a bare cast; clamped, the
    // step takes part of it and reports how much.
    z_.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT32_MAX));
    uInt in0 = z_.avail_in, out0 = z_.avail_out;
    int rc = inflate(&z_, Z_NO_FLUSH);
    // zlib counts the avail fields down, so 100 bytes given and 40 left means 60 consumed.
    Step s{in0 - z_.avail_in, out0 - z_.avail_out, false};
    if (rc == Z_STREAM_END) {
      done_ = true;
      s.finished = true;
    } else if (rc == Z_BUF_ERROR) {
      // No progress possible with what was given; the caller brings more.
    } else if (rc != Z_OK) {
      // zlib leaves msg null for some codes, hence the fallback text.
      return fail(damaged(text::format("the deflate data is damaged ({})", z_.msg ? z_.msg : "invalid data")));
    }
    return s;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
  bool done_ = false;
};

class Bzip2 final : public Decoder {
 public:
  ~Bzip2() override {
    if (ready_) BZ2_bzDecompressEnd(&b_);
  }
  Result<void> init() {
    std::memset(&b_, 0, sizeof b_);
    if (BZ2_bzDecompressInit(&b_, 0, 0) != BZ_OK) return fail("starting the bzip2 decoder");
    ready_ = true;
    return {};
  }
  Result<Step> step(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    // BZ2_bzDecompress called again after its stream end answers with a sequence error, which
    // would be reported below as damage.
    if (done_) return Step{0, 0, true};
    b_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    b_.avail_in = static_cast<unsigned>(std::min<size_t>(in.size(), UINT32_MAX));
    b_.next_out = reinterpret_cast<char*>(out.data());
    b_.avail_out = static_cast<unsigned>(std::min<size_t>(out.size(), UINT32_MAX));
    unsigned in0 = b_.avail_in, out0 = b_.avail_out;
    // Unlike zlib, bzip2 answers BZ_OK when it merely lacks input or output space, so no separate
    // case is needed for a step without progress.
    int rc = BZ2_bzDecompress(&b_);
    Step s{in0 - b_.avail_in, out0 - b_.avail_out, false};
    if (rc == BZ_STREAM_END) {
      done_ = true;
      s.finished = true;
    } else if (rc == BZ_DATA_ERROR || rc == BZ_DATA_ERROR_MAGIC) {
      return fail(damaged(BZIP2_DAMAGED));
    } else if (rc == BZ_MEM_ERROR) {
      // Not tagged as damage, since running out of memory says nothing about the data.
      return fail("the bzip2 decoder ran out of memory");
    } else if (rc != BZ_OK) {
      return fail(damaged(text::format("the bzip2 data cannot be decoded (error {})", rc)));
    }
    return s;
  }

 private:
  bz_stream b_{};
  bool ready_ = false;
  bool done_ = false;
};

std::string lzma_text(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "memory limit reached";
    case LZMA_FORMAT_ERROR:
      return "not in the expected format";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_DATA_ERROR:
      return "the data is corrupt";
    case LZMA_BUF_ERROR:
      return "the data ends early";
    case LZMA_UNSUPPORTED_CHECK:
      return "unsupported integrity check";
    default:
      return text::format("error {}", static_cast<int>(rc));
  }
}

// The limit is spelled out in the text, so a change to MAX_DICTIONARY or XZ_DECODER_MEMORY has to
// be carried over here.
Error dictionary_refusal(std::string_view what) {
  return Error::wrap(Unsupported{},
                     Error(text::format("the {} data names a dictionary beyond 1 GiB, which is not supported", what)));
}

// What liblzma may use beside the dictionary itself.
constexpr uint64_t DECODER_MEMORY = XZ_DECODER_MEMORY;

// Holds the liblzma stream but does not start it: xz() and lzma1() do that through stream() before
// the first step. LZMA_STREAM_INIT makes lzma_end valid even when starting failed, so no ready
// flag is needed.
class Lzma final : public Decoder {
 public:
  explicit Lzma(std::string what) : what_(std::move(what)) {}
  ~Lzma() override { lzma_end(&s_); }
  lzma_stream* stream() { return &s_; }
  Result<Step> step(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    if (done_) return Step{0, 0, true};
    s_.next_in = in.data();
    s_.avail_in = in.size();
    s_.next_out = out.data();
    s_.avail_out = out.size();
    // With LZMA_RUN liblzma is not told that the input has ended. Truncated data therefore shows
    // as steps without progress (LZMA_OK, then LZMA_BUF_ERROR), and the caller judges them.
    lzma_ret rc = lzma_code(&s_, LZMA_RUN);
    Step st{in.size() - s_.avail_in, out.size() - s_.avail_out, false};
    if (rc == LZMA_STREAM_END) {
      done_ = true;
      st.finished = true;
    } else if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
      return fail(failure(what_, rc));
    }
    return st;
  }

  // Sorts liblzma's codes by cause: over the memory limit is unsupported, bad data is damage, and
  // the rest, such as a failed allocation, stays untagged.
  static Error failure(std::string_view what, lzma_ret rc) {
    if (rc == LZMA_MEMLIMIT_ERROR) return dictionary_refusal(what);
    if (rc == LZMA_DATA_ERROR || rc == LZMA_FORMAT_ERROR || rc == LZMA_OPTIONS_ERROR)
      return damaged(text::format("the {} data is damaged ({})", what, lzma_text(rc)));
    return Error(text::format("the {} decoder failed ({})", what, lzma_text(rc)));
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  std::string what_;
  bool done_ = false;
};

// Has no done flag as the others do: a step after a finished frame starts on the next frame.
class Zstd final : public Decoder {
 public:
  ~Zstd() override {
    if (d_) ZSTD_freeDCtx(d_);
  }
  Result<void> init(std::optional<int> window_log_max) {
    d_ = ZSTD_createDCtx();
    if (!d_) return fail("starting the zstd decoder");
    // Kept for the error text alone; the library gets a limit only when the caller gave one. A log
    // of 27 is reported as 1 << 27 bytes, 128 MiB.
    window_log_max_ = window_log_max.value_or(DEFAULT_WINDOW_LOG);
    if (window_log_max) {
      size_t rc = ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, *window_log_max);
      if (ZSTD_isError(rc)) return fail("starting the zstd decoder: {}", ZSTD_getErrorName(rc));
    }
    return {};
  }
  Result<Step> step(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
    // Tested before the general error below, which would call a sound frame with a large window
    // damaged.
    if (ZSTD_isError(rc) && ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge)
      return fail(Error::wrap(
          Unsupported{},
          Error(text::format("a zstd frame needs a window beyond the {} limit, so it cannot be decoded here. "
                             "Recompress it without --long, or extract it with another program",
                             platform::format_size(uint64_t{1} << window_log_max_)))));
    if (ZSTD_isError(rc)) return fail(damaged(text::format("the zstd data is damaged ({})", ZSTD_getErrorName(rc))));
    // zstd answers 0 once the frame is decoded and flushed.
    return Step{ib.pos, ob.pos, rc == 0};
  }

 private:
  // The library's own limit when none is set (ZSTD_WINDOWLOG_LIMIT_DEFAULT): 128 MiB.
  static constexpr int DEFAULT_WINDOW_LOG = 27;
  ZSTD_DCtx* d_ = nullptr;
  int window_log_max_ = DEFAULT_WINDOW_LOG;
};

// Gathers the 9 bytes in front of a zip entry's LZMA data, then hands everything after them to an
// inner raw LZMA decoder.
class ZipLzma final : public Decoder {
 public:
  Result<Step> step(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    size_t used = 0;
    // The header may arrive split over several steps, say 3 bytes and then 6, so it collects in
    // header_. Creating inner_ at the ninth byte ends the loop before any compressed data is
    // taken.
    while (!inner_ && used < in.size()) {
      header_.push_back(in[used++]);
      if (header_.size() == 4) {
        // Little-endian length of the properties: bytes 05 00 give 5. The two bytes before it are
        // not examined.
        size_t props = header_[2] | size_t{header_[3]} << 8;
        if (props != 5) return fail(damaged(text::format("the LZMA properties are {} bytes long instead of 5", props)));
      }
      if (header_.size() == 9) inner_ = TRY(lzma1(std::span<const uint8_t>(header_.data() + 4, 5)));
    }
    if (!inner_) return Step{used, 0, false};
    Step s = TRY(inner_->step(in.subspan(used), out));
    // The header bytes count as consumed too: 9 of them and 100 taken by the inner decoder make
    // 109. Otherwise the caller would offer them again.
    s.consumed += used;
    return s;
  }

 private:
  std::vector<uint8_t> header_;
  std::unique_ptr<Decoder> inner_;
};

class DecodingReader final : public Reader {
 public:
  DecodingReader(std::unique_ptr<Decoder> d, Source src, bool open_ended)
      : d_(std::move(d)), src_(std::move(src)), open_ended_(open_ended), buf_(65536) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    // An empty `out` also gives 0, so a caller tells the end of the stream by finished(), not by 0
    // alone.
    if (finished_ || out.empty()) return 0;
    bool want_more = false;
    for (;;) {
      if ((pos_ == len_ || want_more) && !ended_) {
        // Keep what the decoder has not taken yet in front of the new input.
        std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
        // A full buffer of which the decoder took nothing must grow: the source would otherwise
        // get an empty span, and its 0 would pass for the end of the input.
        if (len_ == buf_.size()) buf_.resize(buf_.size() * 2);
        size_t got = TRY(src_(std::span<uint8_t>(buf_.data() + len_, buf_.size() - len_)));
        len_ += got;
        if (!got) ended_ = true;
      }
      // Runs even with no input left, because the decoder may still hold output that did not fit
      // in the previous read.
      Step s = TRY(d_->step(std::span<const uint8_t>(buf_.data() + pos_, len_ - pos_), out));
      pos_ += s.consumed;
      if (s.finished) finished_ = true;
      if (s.produced || finished_) return s.produced;
      // Nothing was produced if this is reached, so consuming nothing means the decoder is stuck
      // until it sees more input behind what it has.
      want_more = !s.consumed;
      if (ended_ && want_more) {
        // An open-ended stream may stop without an end mark; finished() then stays false and the
        // caller has to know whether it got everything.
        if (open_ended_) return 0;
        return fail(ends_early("compressed"));
      }
    }
  }
  bool finished() const override { return finished_; }
  // Bytes fetched from the source beyond the stream's end: with 65536 buffered and the end at
  // 60000, 5536. What follows the stream starts that far before the source's position.
  size_t unused_input() const override { return len_ - pos_; }

 private:
  std::unique_ptr<Decoder> d_;
  Source src_;
  bool open_ended_;
  std::vector<uint8_t> buf_;
  // buf_[pos_, len_) is the input fetched but not yet taken by the decoder.
  size_t pos_ = 0, len_ = 0;
  bool ended_ = false;
  bool finished_ = false;
};

// deflate64::Decoder pulls from the source itself, so it is adapted straight to Reader without
// DecodingReader's buffer.
class Deflate64Reader final : public Reader {
 public:
  explicit Deflate64Reader(Source src) : d_(std::move(src), true) {}
  Result<size_t> read(std::span<uint8_t> out) override { return d_.read(out); }
  bool finished() const override { return d_.finished(); }
  size_t unused_input() const override { return d_.unused_input(); }

 private:
  deflate64::Decoder d_;
};

}  // namespace

Result<std::unique_ptr<Decoder>> raw_inflate() {
  auto d = std::make_unique<Inflate>();
  TRY(d->init());
  return std::unique_ptr<Decoder>(std::move(d));
}

Result<std::unique_ptr<Decoder>> gzip_member() {
  auto d = std::make_unique<Inflate>();
  // 31 is a 15-bit window plus 16, zlib's switch for the gzip wrapper. A following member needs a
  // new decoder.
  TRY(d->init(31));
  return std::unique_ptr<Decoder>(std::move(d));
}

Result<std::unique_ptr<Decoder>> bzip2() {
  auto d = std::make_unique<Bzip2>();
  TRY(d->init());
  return std::unique_ptr<Decoder>(std::move(d));
}

Error xz_failure(int rc) { return Lzma::failure("xz", static_cast<lzma_ret>(rc)); }

Result<std::unique_ptr<Decoder>> xz() {
  auto d = std::make_unique<Lzma>("xz");
  // Without the concatenated flag the decoder finishes after one xz stream. Exceeding the memory
  // limit shows up in a later step, as the dictionary refusal.
  lzma_ret rc = lzma_stream_decoder(d->stream(), DECODER_MEMORY, 0);
  if (rc != LZMA_OK) return fail("starting the xz decoder ({})", lzma_text(rc));
  return std::unique_ptr<Decoder>(std::move(d));
}

Result<std::unique_ptr<Decoder>> zstd(std::optional<int> window_log_max) {
  auto d = std::make_unique<Zstd>();
  TRY(d->init(window_log_max));
  return std::unique_ptr<Decoder>(std::move(d));
}

Result<std::unique_ptr<Decoder>> lzma1(std::span<const uint8_t> props) {
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  // Allocates the options with malloc, as no allocator is passed; each path after success has to
  // free them.
  lzma_ret rc = lzma_properties_decode(&filters[0], nullptr, props.data(), props.size());
  if (rc != LZMA_OK) return fail(damaged(text::format("the LZMA properties are invalid ({})", lzma_text(rc))));
  // Checked before the decoder starts, because lzma_raw_decoder takes no memory limit and would
  // allocate whatever dictionary the properties name.
  if (static_cast<const lzma_options_lzma*>(filters[0].options)->dict_size > MAX_DICTIONARY) {
    std::free(filters[0].options);
    return fail(dictionary_refusal("LZMA"));
  }
  auto d = std::make_unique<Lzma>("LZMA");
  rc = lzma_raw_decoder(d->stream(), filters);
  // The options are needed only while the decoder is set up; freeing them before rc is tested
  // covers both outcomes.
  std::free(filters[0].options);
  if (rc != LZMA_OK) return fail(damaged(text::format("the LZMA properties are not supported ({})", lzma_text(rc))));
  return std::unique_ptr<Decoder>(std::move(d));
}

// Nothing can fail here yet: bad properties are reported by the step that completes the header.
Result<std::unique_ptr<Decoder>> zip_lzma() { return std::unique_ptr<Decoder>(std::make_unique<ZipLzma>()); }

std::unique_ptr<Reader> decoding_reader(std::unique_ptr<Decoder> decoder, Source source, bool open_ended) {
  return std::make_unique<DecodingReader>(std::move(decoder), std::move(source), open_ended);
}

std::unique_ptr<Reader> deflate64_reader(Source source) { return std::make_unique<Deflate64Reader>(std::move(source)); }

}  // namespace kestrune::inline archive::codecs
