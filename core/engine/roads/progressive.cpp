// What the large-entry road and the stream road share: room for the next
// part, and the storage's count of failed reads.
#include "core/engine/roads/progressive.hpp"

#include <algorithm>
#include <cstdint>

#include "core/base/arith.hpp"
#include "core/base/text.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/fs/files.hpp"

namespace kestrune::inline engine {

namespace {

// Shared ending of the two mismatch errors below, so that both tell the user the same about saved
// progress and the next run.
constexpr std::string_view TWO_READINGS =
    "so one of the two readings of the archive returned wrong bytes. Nothing decoded since progress was last saved "
    "was committed, and nothing more was cut. Run the same command again; if this keeps happening, the drive, its "
    "connection or the computer's memory is unreliable";

}  // namespace

Result<void> check_space_for_part(ExtractionRun& run, const fs::path& destination, std::string_view label,
                                  uint64_t size, std::optional<uint64_t> cap, uint64_t extra) {
  // The caller's extra counts as free space and the reserve comes off afterwards, held at zero: 10
  // free and 5 extra with a reserve of 12 leave 3, with a reserve of 20 none.
  uint64_t free = TRY(free_space(destination));
  uint64_t sum = add_sat(free, extra);
  uint64_t available = sum > run.reserve ? sum - run.reserve : 0;
  // At least 1, since the rounding below divides by it.
  uint64_t block = std::max<uint64_t>(block_size_at(destination), 1);
  // Rounds up to whole blocks: 5000 bytes in blocks of 4096 need 8192. A product that would pass
  // the 64-bit range becomes UINT64_MAX, so a huge size asks for too much room and cannot wrap
  // round to a small one.
  uint64_t needed =
      size % block == 0 ? size : (size / block + 1 > UINT64_MAX / block ? UINT64_MAX : (size / block + 1) * block);
  // Without a cap the whole rounded size must fit now.
  if (cap) needed = std::min(needed, add_sat(*cap, part_margin()));
  if (needed <= available) return {};
  uint64_t more = needed - available;
  std::string message = text::format(
      "not enough disk space to continue: the next part of {} requires {} and {} is available ({} reserved).\n{} more "
      "is required. Progress is saved; free up space and resume the extraction.",
      label, format_size(needed), format_size(available), format_size(run.reserve), format_size(more));
  return fail(Error::of(NoRoom{message, more}));
}

// A storage without statistics counts as having had no failures.
uint64_t read_failure_count(const storage::ArchiveStorage& s) { return s.stats ? s.stats->read_faults.load() : 0; }

Error reread_mismatch_error() {
  return Error(text::format(
      "the archive's compressed data did not decode to the bytes it decoded to when the archive was opened, {}",
      TWO_READINGS));
}

Error second_reading_mismatch_error() {
  return Error(text::format(
      "the archive's data since progress was last saved gave other bytes when it was read a second time, {}",
      TWO_READINGS));
}

}  // namespace kestrune::inline engine
