// The batch road of an in-place extraction and the run that drives every
// road: units taken from the archive's end towards its start, in batches
// decoded in parallel into working files, each batch committed (commit.hpp)
// before the next cut; a unit that must free its archive bytes while it is
// extracted goes down one of the roads in roads/entry.hpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>

#include "core/engine/commit.hpp"
#include "core/engine/extraction.hpp"

namespace kestrune::inline engine::writers {
struct Pool;
}  // namespace kestrune::inline engine::writers

namespace kestrune::inline engine {

namespace fs = std::filesystem;

// Decodes units [start, end) of the run into working files moved into place.
// With `writers`, files of the large-file size or more go to its threads, which the
// caller joins before the batch is committed. A set `halt` ends the decoding
// as the run's stop flag does.
DecodeResult decode_units_parallel(ExtractionRun& run, size_t start, size_t end, const fs::path& destination,
                                   writers::Pool* writers = nullptr, const std::atomic<bool>* halt = nullptr);

RunOutcome run(ExtractionRun run);

}  // namespace kestrune::inline engine
