// A cursor that decodes on a thread of its own, ahead of its caller: the
// caller writes files while the next bytes are being decoded, as a
// decompressor piped into tar would. What the caller sees is what the inner
// cursor gives, event for event, with each restart point's answers taken
// at that point.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/archive/decode.hpp"

namespace kestrune::inline archive::stream {

// What is held between the two threads, at most: decoded bytes, and each
// event's own record and names.
inline constexpr size_t AHEAD_BUDGET = size_t{16} << 20;

struct AheadStats {
  size_t most_held = 0;  // the largest count of decoded bytes held at once
  // The times the worker stopped for its budget; read while it runs.
  std::atomic<size_t> held_up{0};
};

// `piece` bounds each data piece the inner cursor is asked for; `stats`, when
// given, must outlive the cursor.
std::unique_ptr<StreamCursor> decode_ahead_of(std::unique_ptr<StreamCursor> inner, size_t piece,
                                              size_t budget = AHEAD_BUDGET, AheadStats* stats = nullptr);

}  // namespace kestrune::inline archive::stream
