// The stream road, which compressed tars and single compressed files take,
// and a 7z LZMA2 block too large for the disk beside the archive: decoded
// from its cursor, a restart point committed every 256 MiB written, and the
// archive bytes behind it released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/archive/decode.hpp"
#include "core/engine/commit.hpp"
#include "core/engine/extraction_run.hpp"

namespace kestrune::inline engine::writers {
struct Pool;
}  // namespace kestrune::inline engine::writers

namespace kestrune::inline engine {

namespace fs = std::filesystem;

inline constexpr size_t STREAM_ITEM_LIMIT = 1048576;
inline constexpr uint64_t SPACE_CHECK_SPACING = 1048576;

// One streamed unit from its cursor; what was written since the last
// restart point comes back for the caller's commit. `faults_before`: the
// storage's failed reads before the cursor was opened.
DecodeResult extract_stream(ExtractionRun& run, size_t index, std::unique_ptr<stream::StreamCursor> cursor,
                            bool may_free, const fs::path& destination, writers::Pool* writers, ProgressSink& bytes,
                            uint64_t faults_before);
Error cannot_pad_error(std::string_view path);

}  // namespace kestrune::inline engine
