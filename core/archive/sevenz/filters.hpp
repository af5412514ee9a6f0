// The two 7z filters no library on this system decodes: BCJ2, whose four
// input streams (main, call, jump, and a range-coded choice per branch)
// rebuild x86 code, and RISC-V, which liblzma gained after Debian 12's
// version.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/archive/codec/codecs.hpp"

namespace kestrune::inline archive::sevenz {

// BCJ2 over its inputs in the coder's order: main stream, call stream, jump
// stream, range coder stream. `size` is its declared output; damaged input
// is a codecs::damaged error.
std::unique_ptr<codecs::Reader> bcj2_reader(std::array<codecs::Source, 4> inputs, uint64_t size);

// The RISC-V filter's decoder over one input; `start` is the offset the
// encoder counted from (0 unless the coder's properties say otherwise).
std::unique_ptr<codecs::Reader> riscv_reader(codecs::Source input, uint32_t start = 0);

}  // namespace kestrune::inline archive::sevenz
