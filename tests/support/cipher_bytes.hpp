// Byte helpers shared by the cipher suites (AES, RAR's passwords and keys).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/hex.hpp"

namespace testing_support {

// Bytes as lower-case hexadecimal.
inline std::string to_hex(std::span<const uint8_t> b) { return kestrune::hex::encode(b); }

// The bytes of a hexadecimal string; a malformed one fails the test.
inline std::vector<uint8_t> unhex(std::string_view h) {
  auto v = kestrune::hex::decode(h);
  EXPECT_TRUE(v) << h;
  return v ? *v : std::vector<uint8_t>{};
}

// A command's output without its trailing newlines and spaces.
inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// `n` bytes of a seeded generator: keys, IVs and data that repeat run to run.
inline std::vector<uint8_t> seeded_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

}  // namespace testing_support
