// The entry road, which a single large entry takes when it does not fit on
// disk beside the archive: a stored or deflated ZIP entry, a plain tar entry,
// a stored RAR entry. It releases the entry's archive bytes while it is
// extracted, as the stream road (roads/stream.hpp) does: a restart point
// every 256 MiB written (flush, read back, save the journal, and only then
// punch the archive bytes behind the point; the archive keeps its length).
// Also the driver's side: which road a unit takes, and running it to its
// commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/archive/decode.hpp"
#include "core/base/errors.hpp"
#include "core/engine/commit.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/plan.hpp"

namespace kestrune::inline engine {

namespace fs = std::filesystem;

inline constexpr size_t DEFLATE_WINDOW = 32768;

// ============================================================ large entries

struct LargeEntryProgress {
  uint64_t range_start = 0;  // where the bytes not yet read back begin
  uint64_t written = 0;
  uint64_t range_bytes = 0;
  uint32_t range_crc = 0;  // of [range_start, written)
  uint8_t range_check = 0;
  uint32_t crc = 0;  // of [0, range_start) as of the last restart point
};

// One large entry decoded straight from the archive with restart points.
DecodeResult extract_large_entry(ExtractionRun& run, size_t index, const DirectRange& direct,
                                 const fs::path& destination, LargeEntryProgress& progress, bool second_reading);
// The record views the entry's path.
ReadBackRecord large_entry_read_back_record(const LargeEntryProgress& progress, const UnitEntry& entry);
Error journal_overrun_error(std::string_view path);
Error crc_mismatch_error();

// ============================================================ failures of these roads

// The record views `path`.
ReadBackRecord read_back_record_of_damaged(const LargeEntryProgress& progress, const std::string& path);
// The confirming second reading of a large entry that failed with damage.
DecodeResult confirm_large_entry_damage(ExtractionRun& run, size_t index, const DirectRange& direct,
                                        const fs::path& destination, LargeEntryProgress& progress, Error first,
                                        uint64_t failures_before);
// A streamed unit's failure, with the --skip-damaged note over damage.
Error classify_unit_error(const ExtractionRun& run, size_t index, Error err);
// classify_unit_error, then a full disk becomes NoRoom.
Error wrap_disk_full(const ExtractionRun& run, size_t index, std::string_view label, Error err);

// ============================================================ the driver's side

enum class Road { Batch, LargeEntry, Stream };
struct RoadChoice {
  Road road = Road::Batch;
  std::optional<DirectRange> direct;
  const stream::ResumableStream* stream = nullptr;
};
Result<RoadChoice> choose_road(ExtractionRun& run, size_t index, bool frees_here, const fs::path& output);

// A road's end: committed (go on with the next unit) or the run's outcome.
using RoadResult = std::optional<RunOutcome>;
RoadResult run_large_entry_road(ExtractionRun& run, size_t index, const DirectRange& direct, const fs::path& output);
RoadResult run_stream_road(ExtractionRun& run, size_t index, const stream::ResumableStream& stream, bool frees_here,
                           const fs::path& output);

// Writer threads allowed by the setting (0 for auto and off).
uint32_t writer_threads(const WritersSetting& setting);
// Whether a batch of units uses writer threads.
bool batch_uses_writers(const UnitTable& units, size_t start, size_t end, uint32_t count, bool sequential_only);

// The merge of a writer scope's results into the decoding's result.
DecodeResult merge_writer_results(DecodeResult decoded, std::optional<Error> writer_failure, bool abnormal);

// The archive's bytes are released behind restart points, as the run decides.
bool frees_here(ExtractionRun& run, const fs::path& output);

}  // namespace kestrune::inline engine
