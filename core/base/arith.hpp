// Sums and products of sizes that must not wrap: a forged or huge count stays huge.
#pragma once

#include <cstdint>

namespace kestrune::inline base {

inline uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t mul_sat(uint64_t a, uint64_t b) { return a && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

}  // namespace kestrune::inline base
