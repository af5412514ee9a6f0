// The batch road, which ZIP, 7z, RAR and plain tar archives take for every
// unit that fits on disk beside the archive: units decoded in parallel into
// working files, each batch committed by the run (run.hpp) before the next
// cut.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/engine/commit.hpp"
#include "core/engine/extraction_run.hpp"

namespace kestrune::inline engine::writers {
struct Pool;
}  // namespace kestrune::inline engine::writers

namespace kestrune::inline engine {

namespace fs = std::filesystem;

// The message of a batch whose decoding threw.
inline constexpr std::string_view BATCH_NOT_DECODED = "the batch could not be decoded";

// Decodes units [start, end) of the run into working files moved into place.
// With `writers`, files of the large-file size or more go to its threads, which the
// caller joins before the batch is committed. A set `halt` ends the decoding
// as the run's stop flag does.
DecodeResult decode_units_parallel(ExtractionRun& run, size_t start, size_t end, const fs::path& destination,
                                   writers::Pool* writers = nullptr, const std::atomic<bool>* halt = nullptr);

}  // namespace kestrune::inline engine
