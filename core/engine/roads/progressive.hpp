// What the two roads that release a unit's archive bytes while it is
// extracted (roads/entry.hpp, roads/stream.hpp) share: room for the next part, and the
// storage's count of failed reads that tells a second reading from the first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/archive/io/storage.hpp"
#include "core/base/errors.hpp"
#include "core/base/thresholds.hpp"
#include "core/engine/extraction_run.hpp"

namespace kestrune::inline engine {

namespace fs = std::filesystem;

// Room for the part written between two restart points and the chunk that
// may run past the second (257 MiB).
inline uint64_t part_margin() { return thresholds().restart_interval + 1048576; }
inline constexpr uint64_t LOW_SPACE = 2097151;

// Room for the next part of a progressive extraction: `size` rounded up to
// the destination's block, capped at cap + part_margin() when freeing keeps
// pace.
Result<void> check_space_for_part(ExtractionRun& run, const fs::path& destination, std::string_view label,
                                  uint64_t size, std::optional<uint64_t> cap, uint64_t extra);

// The reads the storage had to answer with zeros so far.
uint64_t read_failure_count(const storage::ArchiveStorage& storage);
// A stream decoded since the last restart point to other bytes than its
// listing did from the same point.
Error reread_mismatch_error();
// A large entry's data since the last restart point read a second time,
// past the system's cache, as other bytes than the first time.
Error second_reading_mismatch_error();

}  // namespace kestrune::inline engine
