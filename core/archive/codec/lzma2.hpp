// The chunk headers of one LZMA2 stream stored as a contiguous run of archive
// bytes, walked without decoding: the sequence must be well formed and add
// up to the size its container declares, and every chunk that resets the
// dictionary (other than the first) is a place where decoding can start
// again from nothing.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/archive/reader.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::lzma2 {

inline constexpr size_t WINDOW = 262144;
inline constexpr size_t MAX_RESTART_POINTS = 1048576;
// What the 7z reader and the restart-point analysis lend the scan.
inline constexpr uint64_t CHUNK_BUDGET = 4194304;

struct RestartPoint {
  uint64_t packed = 0;    // the chunk's offset from the stream's first byte
  uint64_t unpacked = 0;  // uncompressed bytes before the chunk
  bool operator==(const RestartPoint&) const = default;
};

// The headers read: complete when the end marker closed a stream of exactly
// the declared size; not complete when the stop hook ended the walk.
struct ChunkWalk {
  std::vector<RestartPoint> restart_points;
  uint64_t chunk_count = 0;  // chunk headers read, the end marker left out
  uint64_t packed = 0;
  uint64_t declared = 0;
  uint64_t decoded = 0;  // uncompressed bytes of the chunks read
  bool complete = false;
  bool operator==(const ChunkWalk&) const = default;
};
// The data is no LZMA2 stream of that size; the caller puts its subject first.
struct ChunkRefused {
  std::string text;
  bool operator==(const ChunkRefused&) const = default;
};
// The chunk budget or the restart list ran out.
struct ChunkGivenUp {
  bool operator==(const ChunkGivenUp&) const = default;
};
// The storage failed to read.
struct ChunkReadFailed {
  Error error;
};

using ChunkScan = std::variant<ChunkWalk, ChunkRefused, ChunkGivenUp, ChunkReadFailed>;

// Walks the `packed` bytes at archive offset `base`; `budget.chunks_left` is
// spent as chunk headers are read.
ChunkScan scan_chunks(storage::StorageReader& reader, uint64_t base, uint64_t packed, uint64_t declared,
                      archive::ChunkBudget& budget);

}  // namespace kestrune::inline archive::lzma2
