// Fixtures shared by the compressed-stream suites.
#pragma once

#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <string>

#include "core/archive/resumable.hpp"

using namespace kestrune;

namespace testing_support {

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

}  // namespace testing_support
