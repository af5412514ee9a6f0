// Deflate64 and plain deflate from untrusted bytes through our own decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/archive/codec/deflate64.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool enhanced = data[0] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)deflate64::decode_all(rest, enhanced);
  return 0;
}
