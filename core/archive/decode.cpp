/*
 * Serves bytes held in memory in pieces; the view shrinks with each read until it answers 0.
 */
#include "core/archive/decode.hpp"

#include <algorithm>
#include <cstring>

namespace kestrune::inline archive::stream {

Result<size_t> MemoryReader::read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), bytes_.size());
  if (n) std::memcpy(buf.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

}  // namespace kestrune::inline archive::stream
