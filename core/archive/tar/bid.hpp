// How the stream formats recognise themselves from the first bytes of a
// file: a ustar tar, and the gzip, xz, bzip2 and zstd magic numbers (whether
// such a stream holds a tar is told from its first decoded bytes, by
// detection). Detection asks each format in its own order; these only answer
// for their own.
#pragma once

#include <cstdint>
#include <span>

namespace kestrune::inline archive::tar {
// "ustar" at 257: a POSIX or GNU tar header.
bool bid(std::span<const uint8_t> head);
}  // namespace kestrune::inline archive::tar

namespace kestrune::inline archive::gzip {
bool bid(std::span<const uint8_t> head);
}  // namespace kestrune::inline archive::gzip

namespace kestrune::inline archive::xz {
bool bid(std::span<const uint8_t> head);
}  // namespace kestrune::inline archive::xz

namespace kestrune::inline archive::bzip2 {
bool bid(std::span<const uint8_t> head);
}  // namespace kestrune::inline archive::bzip2

namespace kestrune::inline archive::zstd {
// A frame, or a skippable frame (which a stream may begin with).
bool bid(std::span<const uint8_t> head);
}  // namespace kestrune::inline archive::zstd
