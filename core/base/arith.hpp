// Sums and products of sizes that must not wrap: a forged or huge count stays huge.
#pragma once

#include <cstdint>

namespace kestrune::inline base {

inline uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t mul_sat(uint64_t a, uint64_t b) { return a && b > UINT64_MAX / a ? UINT64_MAX : a * b; }
// Whole 4096-byte blocks: what a file of n bytes takes on the disk at most.
inline uint64_t round_up_4096(uint64_t n) { return n > UINT64_MAX - 4095 ? UINT64_MAX : (n + 4095) & ~uint64_t{4095}; }

}  // namespace kestrune::inline base
