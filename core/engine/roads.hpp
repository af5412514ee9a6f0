// The two roads that release a unit's archive bytes while it is extracted:
// a single large stored or deflated entry, and a compressed stream (a
// compressed tar or a single compressed file). Both commit a restart point
// every 256 MiB written: flush, read back, save the journal, and only then
// punch the archive bytes behind the point (the archive keeps its length).
//
// Also the working files these roads write over a long time, reopened and
// checked when a run resumes inside an entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/engine.hpp"
#include "core/engine/run.hpp"
#include "core/base/errors.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline engine::writers {
struct Pool;
}

namespace kestrune::inline engine {

namespace fs = std::filesystem;

inline constexpr uint64_t LOW_SPACE = 2097151;
inline constexpr size_t LARGE_CHUNK = 1048576;
inline constexpr size_t STREAM_ITEM_LIMIT = 1048576;
inline constexpr uint64_t SPACE_CHECK_SPACING = 1048576;
inline constexpr size_t DEFLATE_WINDOW = 32768;

// ============================================================ working files

struct WorkingRequest {
  bool verify = false;      // check the bytes already written against prefix_crc
  uint32_t prefix_crc = 0;  // of the first `written` bytes
  bool has_crc = false;     // the archive's CRC-32 of the whole entry
  uint32_t crc = 0;
  const std::atomic<bool>* stop = nullptr;
  uint64_t written = 0;
  uint64_t size = 0;
  bool resuming = false;
  bool put_back = false;
  // Where new working files are created beneath, without following links.
  fs::path destination;
  // The folder the last new working file went into, kept open by the caller
  // so that the next one in the same folder skips the walk down to it.
  FolderCache* folders = nullptr;
};

// A descriptor positioned at `written`: a new working file, the working
// file a stopped run left (checked and cut back), or the finished file taken
// back to the working name.
Result<platform::Fd> open_working_file(const fs::path& final_path, const fs::path& working,
                                       const WorkingRequest& request);
Result<void> verify_written_prefix(const fs::path& path, int fd, uint32_t prefix_crc, const WorkingRequest& request,
                                   bool at_working);
Result<uint32_t> prefix_crc(int fd, uint64_t count, std::span<uint8_t> buffer, const std::atomic<bool>* stop);
Error restore_mode_after_failure(const fs::path& path, bool changed, uint32_t mode, Error err);
Error restore_target_changed_error(const fs::path& path, std::string_view reason);

// ============================================================ large entries

struct LargeEntryProgress {
  uint64_t range_start = 0;  // where the bytes not yet read back begin
  uint64_t written = 0;
  uint64_t range_bytes = 0;
  uint32_t range_crc = 0;  // of [range_start, written)
  uint8_t range_check = 0;
  uint32_t crc = 0;  // of [0, range_start) as of the last restart point
};

// Room for the next part of a progressive extraction: `size` rounded up to
// the destination's block, capped at cap + 257 MiB when freeing keeps pace.
Result<void> check_space_for_part(ExtractionRun& run, const fs::path& destination, std::string_view label,
                                  uint64_t size, std::optional<uint64_t> cap, uint64_t extra);
// One large entry decoded straight from the archive with restart points.
DecodeResult extract_large_entry(ExtractionRun& run, size_t index, const DirectRange& direct,
                                 const fs::path& destination, LargeEntryProgress& progress, bool second_reading);
ReadBackRecord large_entry_read_back_record(const LargeEntryProgress& progress, const UnitEntry& entry);
Error journal_overrun_error(std::string_view path);
Error crc_mismatch_error();

// ============================================================ failures of these roads

uint64_t read_failure_count(const storage::ArchiveStorage& storage);
// A stream decoded since the last restart point to other bytes than its
// listing did from the same point.
Error reread_mismatch_error();
ReadBackRecord read_back_record_of_damaged(const LargeEntryProgress& progress, const std::string& path);
// The confirming second reading of a large entry that failed with damage.
DecodeResult confirm_large_entry_damage(ExtractionRun& run, size_t index, const DirectRange& direct,
                                        const fs::path& destination, LargeEntryProgress& progress, Error first,
                                        uint64_t failures_before);
// A streamed unit's failure, with the --skip-damaged note over damage.
Error classify_unit_error(const ExtractionRun& run, size_t index, Error err);
// classify_unit_error, then a full disk becomes NoRoom.
Error wrap_disk_full(const ExtractionRun& run, size_t index, std::string_view label, Error err);

// ============================================================ streams

// One streamed unit from its cursor; what was written since the last
// restart point comes back for the caller's commit. `faults_before`: the
// storage's failed reads before the cursor was opened.
DecodeResult extract_stream(ExtractionRun& run, size_t index, std::unique_ptr<stream::StreamCursor> cursor,
                            bool may_free, const fs::path& destination, writers::Pool* writers, ProgressSink& bytes,
                            uint64_t faults_before);
Error cannot_pad_error(std::string_view path);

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
bool batch_uses_writers(std::span<const Unit> units, uint32_t count, bool sequential_only);

// The merge of a writer scope's results into the decoding's result.
DecodeResult merge_writer_results(DecodeResult decoded, std::optional<Error> writer_failure, bool abnormal);

// The archive's bytes are released behind restart points, as the run decides.
bool frees_here(ExtractionRun& run, const fs::path& output);

}  // namespace engine
