// Fixtures shared by the compressed-stream suites.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/archive/codec/ahead.hpp"
#include "core/archive/codec/codecs.hpp"
#include "core/archive/codec/resumable.hpp"

using namespace kestrune;

namespace testing_support {

// A decoder's whole output from the start of `input`, stepped until the
// stream ends, the input ends (finished false) or more than `max_output`
// bytes would come (an error).
struct Decoded {
  std::string data;
  size_t consumed = 0;    // input bytes the stream took
  bool finished = false;  // the end of the stream was reached
};
inline Result<Decoded> decode_buffer(codecs::Decoder& decoder, std::string_view input, size_t max_output = SIZE_MAX) {
  Decoded r;
  std::vector<uint8_t> buf(65536);
  const auto* in = reinterpret_cast<const uint8_t*>(input.data());
  for (;;) {
    codecs::Step s = TRY(decoder.step(std::span<const uint8_t>(in + r.consumed, input.size() - r.consumed), buf));
    r.consumed += s.consumed;
    if (s.produced > max_output - r.data.size()) return fail("the decoded data is larger than {} bytes", max_output);
    r.data.append(reinterpret_cast<const char*>(buf.data()), s.produced);
    if (s.finished) {
      r.finished = true;
      return r;
    }
    if (!s.consumed && !s.produced) return r;
  }
}

// A positioned reader over bytes held by the caller.
inline resumable::ReadAt over(const std::string& bytes) {
  return [&bytes](uint64_t off, std::span<uint8_t> buf) -> Result<size_t> {
    if (off >= bytes.size()) return size_t{0};
    size_t n = std::min<size_t>(buf.size(), bytes.size() - off);
    std::memcpy(buf.data(), bytes.data() + off, n);
    return n;
  };
}

// Text of short random words over the first `letters` letters: many
// compressed blocks, matches reaching back far.
inline std::string sample_text(size_t size, unsigned seed, unsigned letters = 20) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    size_t len = 2 + rng() % 6;
    for (size_t i = 0; i < len; ++i) out += static_cast<char>('a' + rng() % letters);
    out += (rng() % 9 == 0) ? '\n' : ' ';
  }
  out.resize(size);
  return out;
}

// Bytes no model can predict.
inline std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A source that gives `bytes` at most `chunk` at a time, as a pipe does.
inline codecs::Source pipe_of(const std::string& bytes, size_t chunk) {
  return [&bytes, at = size_t{0}, chunk](std::span<uint8_t> buf) mutable -> Result<size_t> {
    size_t n = std::min({buf.size(), chunk, bytes.size() - at});
    std::memcpy(buf.data(), bytes.data() + at, n);
    at += n;
    return n;
  };
}

// What a walker of a pipe handed on, the error that stopped it, and what it decoded ahead.
struct Piped {
  std::string out;
  std::optional<Error> error;
  ahead::Stats stats;
};

template <class Walker>
Piped drain(Walker& w) {
  Piped p;
  std::vector<uint8_t> buf(100000);
  for (;;) {
    auto n = w.read(buf);
    if (!n) {
      p.error = n.error();
      break;
    }
    if (*n == 0) break;
    p.out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  p.stats = w.ahead_stats();
  return p;
}

}  // namespace testing_support
