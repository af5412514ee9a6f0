// How a RAR archive recognises itself: its marker at the start of a file, a
// marker followed by a main header that checks out inside another file (a
// self-extractor's), and the head of RAR 1.4, which has a block format of
// its own. Detection asks each format in its own order; this only answers
// for RAR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrune::inline archive::rar {

// Whether the head begins with the marker of RAR 1.5 to 4 or of RAR 5.
bool bid(std::span<const uint8_t> head);
// Whether the head begins like a RAR 1.4 archive.
bool old_format_head(std::span<const uint8_t> head);
// A marker at `at` followed by a main archive header that checks out.
bool marker_at(std::span<const uint8_t> bytes, size_t at);

}  // namespace kestrune::inline archive::rar
