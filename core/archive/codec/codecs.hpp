// Decoders of the compression methods the readers share, over their
// libraries: raw deflate (zlib), bzip2 (libbz2), xz and raw LZMA1 (liblzma),
// zstd (libzstd); Deflate64 is our own decoder (deflate64.hpp).
//
// Two shapes: a push `Decoder` that turns input spans into output spans and
// never reads by itself (for readers that manage their own buffers), and a
// pull `Reader` that asks a source for input as output is asked of it (for
// entry data that is read as a byte stream). Failures of the data are
// DamagedData errors with the fault Decode; input that ends inside a stream is
// an unexpected-end-of-file error inside one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/errors.hpp"

namespace kestrune::inline archive::codecs {

struct Step {
  size_t consumed = 0;    // input bytes used
  size_t produced = 0;    // output bytes written
  bool finished = false;  // the stream's end was decoded; no further output follows
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes from `in` into `out` as far as both allow. Called again with the
  // input that was not consumed, plus more.
  virtual Result<Step> step(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
};

// The largest LZMA or LZMA2 dictionary decoded: a larger one is refused as
// unsupported instead of allocated, whatever the archive claims.
inline constexpr uint64_t MAX_DICTIONARY = 0x40000000;  // the largest accepted, 1 GiB

// Raw deflate (no zlib or gzip wrapper).
Result<std::unique_ptr<Decoder>> raw_inflate();
// One gzip member: its header, deflate data, CRC-32 and length.
Result<std::unique_ptr<Decoder>> gzip_member();
// One bzip2 stream ("BZh" header to end-of-stream marker), CRCs checked.
Result<std::unique_ptr<Decoder>> bzip2();
inline constexpr const char* BZIP2_DAMAGED = "the bzip2 data is damaged (a block or its checksum is wrong)";
// One xz stream, its checks verified by the library; a stream that needs more
// memory than a MAX_DICTIONARY dictionary is Unsupported.
Result<std::unique_ptr<Decoder>> xz();
// One zstd frame (finished at its end; a new step goes on with the next
// frame); `window_log_max` limits the window (none: the library's default),
// and a frame whose window is beyond it is Unsupported.
Result<std::unique_ptr<Decoder>> zstd(std::optional<int> window_log_max = std::nullopt);
// Raw LZMA1 with its five property bytes (lc/lp/pb, dictionary size); a
// dictionary beyond MAX_DICTIONARY is Unsupported.
Result<std::unique_ptr<Decoder>> lzma1(std::span<const uint8_t> props);
// LZMA as ZIP stores it: a 2-byte encoder version, a 2-byte property size (5)
// and the properties come first in the input, then raw LZMA1 data.
Result<std::unique_ptr<Decoder>> zip_lzma();

// The error the xz decoder gives for a liblzma return code `rc` (an lzma_ret).
Error xz_failure(int rc);
// The memory the xz decoder allows a block's filters (lzma_raw_decoder_memusage).
inline constexpr uint64_t XZ_DECODER_MEMORY = MAX_DICTIONARY + (64ull << 20);

// The error for damaged data of a codec: DamagedData (Decode) around `text`.
Error damaged(std::string text);
// The error for input that ends inside a stream.
Error ends_early(std::string_view what);
// `count` bytes that are no compressed data after the last whole stream,
// from byte `at` of the input on: nothing is damaged, but Kestrune does not
// read an archive with bytes it cannot account for (Unsupported). `tool` is
// the command that decompresses it, such as gzip.
Error trailing_data(uint64_t count, uint64_t at, std::string_view tool);

// ---- Pull shape ----

// Fills the span with input and answers how many bytes; 0 means the input ended.
using Source = std::function<Result<size_t>(std::span<uint8_t>)>;

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to out.size() decoded bytes; 0 at the end of the stream.
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
  // Whether the stream's own end was decoded (not merely its input's).
  virtual bool finished() const { return false; }
  // Input taken from the source that the stream did not use: what lies after its end.
  virtual size_t unused_input() const { return 0; }
};

// A reader that feeds `decoder` from `source`. The input ending before the
// decoder finishes is an error, unless `open_ended` (a stream without an end
// marker, whose length the caller knows): then it is the end.
std::unique_ptr<Reader> decoding_reader(std::unique_ptr<Decoder> decoder, Source source, bool open_ended = false);
// Deflate64 over a source.
std::unique_ptr<Reader> deflate64_reader(Source source);

}  // namespace kestrune::inline archive::codecs
