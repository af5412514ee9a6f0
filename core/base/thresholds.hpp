// The sizes at which an extraction commits, splits its batches and chooses its
// roads. Runs use the defaults; tests lower them through one variable so that
// a few megabytes cross what would otherwise take gigabytes, in the test
// process and in the programs it starts alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::inline base {

struct Thresholds {
  // Written between the restart points the roads that release archive bytes
  // commit (256 MiB); a stream's listing marks the same points.
  uint64_t restart_interval = 268435456;
  // A large file, for the writers rules: a File entry of at least this size.
  uint64_t large_file = 1048576;
  // A unit that needs this much (512 MiB) may take a road that releases its
  // archive bytes while it is extracted instead of the batch road.
  uint64_t progressive = 536870912;
  // A batch of the batch road: at most this many units, within a byte budget
  // of at least `batch_floor` (2 GiB).
  uint64_t batch_units = 512;
  uint64_t batch_floor = 2147483648;
  // Decoded ahead of the commits: fewer batches than this, needing fewer
  // bytes than `ahead_bytes` (64 MiB).
  uint64_t ahead_batches = 64;
  uint64_t ahead_bytes = 67108864;
  bool operator==(const Thresholds&) const = default;
};

// "restart_interval=1048576,batch_units=8": the fields named, lowered.
inline constexpr const char* THRESHOLDS_VARIABLE = "KESTRUNE_TEST_THRESHOLDS";

// The thresholds in force: THRESHOLDS_VARIABLE read once, else the defaults.
const Thresholds& thresholds();

// The defaults with the fields the text names set. Nothing when a field is
// unknown or named twice, or a value is not a whole number from 1 up to its
// default.
std::optional<Thresholds> parse_thresholds(std::string_view text);
// The text that parse_thresholds reads back: the fields that differ from the
// defaults.
std::string thresholds_text(const Thresholds& t);

// Reads THRESHOLDS_VARIABLE again, for a test that changed it in its own
// process. Only while no extraction runs.
void reload_thresholds();

}  // namespace kestrune::inline base
