// PPMd variant H as 7z stores it (method 03 04 01): the model with 7z's
// range coder, no library on this system decodes it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/archive/codec/codecs.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::ppmd7 {

// The coder's five property bytes: the model order (2 to 64), then the
// model's memory size (32-bit little-endian).
struct Props {
  uint32_t order = 0;
  uint32_t memory = 0;
};
// Properties that are not five bytes, or an order or size out of range, are
// damaged data; a memory size above `memory_limit` is refused before any
// allocation by the caller's check (this only reads them).
Result<Props> parse_props(std::span<const uint8_t> props);

// Decodes exactly `size` bytes from `source`; the model's memory is taken as
// it is used, so a large declared size costs only what the data fills.
std::unique_ptr<codecs::Reader> reader(const Props& props, codecs::Source source, uint64_t size);

}  // namespace kestrune::inline archive::ppmd7
