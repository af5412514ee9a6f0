// Little-endian fields of the formats we read and write, byte by byte, so
// that neither the host's order nor alignment matters.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrune::inline base {

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; }

// The low bytes of `v`, written over p[0..n).
inline void set16(uint8_t* p, uint64_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void set32(uint8_t* p, uint64_t v) {
  set16(p, v & 0xffff);
  set16(p + 2, (v >> 16) & 0xffff);
}

// The low bytes of `v`, appended.
inline void put16(std::vector<uint8_t>& o, uint64_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(std::vector<uint8_t>& o, uint64_t v) {
  put16(o, v & 0xffff);
  put16(o, (v >> 16) & 0xffff);
}
inline void put64(std::vector<uint8_t>& o, uint64_t v) {
  put32(o, v & 0xffffffff);
  put32(o, v >> 32);
}

}  // namespace kestrune::inline base
