// How a 7z archive recognises itself: its signature at the start of a file,
// and a whole signature header inside another file (a self-extractor's).
// Detection asks each format in its own order; this only answers for 7z.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrune::inline archive::sevenz {

// Whether the head begins with the 7z signature.
bool bid(std::span<const uint8_t> head);
// A signature header at `at` whose start header's CRC matches and whose next
// header lies inside a file of `length` bytes.
bool signature_header_at(std::span<const uint8_t> bytes, size_t at, uint64_t length);

}  // namespace kestrune::inline archive::sevenz
