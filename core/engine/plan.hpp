// The rows of the space plan: what each unit needs on the destination, the
// peak and net change a run makes, the largest file, and which units can be
// extracted while their archive bytes are released (a stream, or one entry
// stored or deflated in place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/archive/decode.hpp"
#include "core/engine/extraction_run.hpp"

namespace kestrune::inline engine {

namespace fs = std::filesystem;

inline constexpr uint64_t ENTRY_ALLOWANCE = 1024;
inline constexpr uint64_t STREAM_ROUNDING = 4096;

using Int128 = __int128;

struct PlanTotals {
  uint64_t peak = 0;
  Int128 net = 0;
  bool archive_on_destination = false;  // volume_space_on_destination only
  bool operator==(const PlanTotals&) const = default;
};

struct LargestFile {
  uint64_t size = 0;
  uint64_t volumes = 1;
  bool only_file = false;
  bool operator==(const LargestFile&) const = default;
};

// What a stream says of the space it takes when extracted.
struct StreamFigures {
  Int128 peak_excess = 0;
  uint64_t file_bytes = 0;
  uint64_t other_bytes = 0;
  uint64_t restart_gap = 0;
  // The most written over released at the last commit, when the stream's
  // listing followed the run's commits.
  std::optional<Int128> commit_peak;
};
// None when the stream's summary carries no space figures.
std::optional<StreamFigures> stream_figures(const stream::ResumableStream& s);
// The decoded bytes the stream's listing found between the restart points a
// run commits at; empty when it kept none.
std::span<const stream::DecodedSpan> listed_spans(const stream::ResumableStream& s);

// Where a unit's single entry lies unchanged or deflated in the archive.
struct DirectRange {
  uint64_t start = 0;
  uint64_t len = 0;
  bool deflate = false;
  std::optional<uint32_t> crc32;
  bool operator==(const DirectRange&) const = default;
};

// Per-unit sums; additions saturate.
struct UnitNeeds {
  uint64_t need_u = 0;     // sizes rounded up to u, plus the allowance, for non-folders
  uint64_t need_4096 = 0;  // the same rounded to 4096, no allowance
  uint64_t bytes = 0;      // plain sizes
};
UnitNeeds unit_needs(const Unit& unit, uint64_t u);
UnitNeeds unit_needs(const UnitTable& units, size_t i, uint64_t u);

PlanTotals space_plan_rows(Session& session, bool in_place, bool frees_here, uint64_t u);
PlanTotals volume_space_on_destination(Session& session, const fs::path& destination, bool in_place);
std::optional<LargestFile> find_largest_unit(Session& session, uint64_t available, bool frees_here);
bool has_unstreamable_block(Session& session, uint64_t limit, bool frees_here);
uint64_t remaining_bytes(const Session& session);
// For units [from, to): how many folders each is the first to need.
std::vector<uint64_t> new_folders_per_unit(const UnitTable& units, size_t from = 0, size_t to = SIZE_MAX);
const stream::ResumableStream* stream_for_unit(Session& session, size_t unit, bool frees_here);
std::optional<DirectRange> direct_data_for_unit(Session& session, size_t unit, bool frees_here);

}  // namespace kestrune::inline engine
