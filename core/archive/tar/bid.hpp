// How a tar recognises itself from the first bytes of a file: a ustar
// header. Detection asks each format's bid; this only answers for tar.
#pragma once

#include <cstdint>
#include <span>

namespace kestrune::inline archive::tar {
// "ustar" at 257: a POSIX or GNU tar header; under a ZIP local header's
// signature only when the block's checksum adds up.
bool bid(std::span<const uint8_t> head);
}  // namespace kestrune::inline archive::tar
