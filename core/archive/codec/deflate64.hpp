// Deflate64 ("enhanced deflate", ZIP method 9): deflate with a 64 KiB
// window, length code 285 taking 16 extra bits (lengths 3 to 65538) and the
// distance codes 30 and 31 (up to 65536 back). zlib has no decoder for it,
// so this is ours. The same decoder reads plain raw deflate when asked, which
// lets the tests compare it with zlib.
//
// The decoder pulls its input from a source and hands out decoded bytes as
// they are asked for; it never holds more than its window and one input
// buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base/errors.hpp"

namespace kestrune::inline archive::deflate64 {

// Fills the span with input bytes and answers how many; 0 means the input ended.
using Source = std::function<Result<size_t>(std::span<uint8_t>)>;

class Decoder {
 public:
  // `enhanced` false decodes plain deflate (32 KiB window, length 258 for code 285).
  explicit Decoder(Source source, bool enhanced = true);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes up to out.size() bytes; 0 once the last block has ended. Damaged
  // data gives a DamagedData (Decode) error; input that ends inside the stream
  // an unexpected-end-of-file error inside it.
  Result<size_t> read(std::span<uint8_t> out);
  bool finished() const;
  // Input bytes taken from the source and not used by the stream (after its end).
  size_t unused_input() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The whole stream in memory decoded at once (tests and small entries).
Result<std::string> decode_all(std::string_view compressed, bool enhanced = true);

}  // namespace kestrune::inline archive::deflate64
