// The read-only decodings: verify first (every unit decoded, nothing
// written) and the comparison of files already in the destination with the
// archive's data.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/errors.hpp"
#include "core/engine/extraction_run.hpp"

namespace kestrune::inline engine {

namespace fs = std::filesystem;

struct VerifyFailure {
  std::string text;
  bool skippable = false;    // a damaged entry that --skip-damaged passes over
  bool unsupported = false;  // not damage: in a method or encryption this build does not decode
  // Not damage either: the system failed a read (is_system_failure), and
  // this is its error, kept whole so that its errno stays visible.
  std::optional<Error> unreadable;
  bool operator==(const VerifyFailure& o) const {
    return text == o.text && skippable == o.skippable && unsupported == o.unsupported &&
           unreadable.has_value() == o.unreadable.has_value();
  }
};
inline constexpr size_t VERIFY_LISTED = 10;

// Decodes every unit; what failed, in the order of the session's units.
// Once `stop` is set it ends between two reads with a `Stopped` error, the
// decoding left unfinished.
Result<std::vector<VerifyFailure>> decode_all(Session& session, ProgressSink& progress, bool skip_damaged,
                                              const std::atomic<bool>* stop = nullptr);
// The first read the system failed, if any; else "{} damaged:" with the
// first damaged entries; without damage, the first entry this build cannot
// decode (Unsupported); none when everything decodes. Stopped (`stop` set):
// the `Stopped` error, whatever was found before.
std::optional<Error> verify_first_damage(Session& session, ProgressSink& progress,
                                         const std::atomic<bool>* stop = nullptr);
// The texts of the damaged entries --skip-damaged passes over; an error when
// some failure cannot be passed over: a read the system failed first, then
// an entry this build cannot decode (Unsupported), else the damage.
Result<std::vector<std::string>> verify_summary(Session& session, ProgressSink& progress);

// The entries of `paths` whose file at the destination holds exactly the
// archive's data (`zeros_match`: a zero byte in the file matches any byte).
Result<std::set<std::string>> compare_with_archive(Session& session, const fs::path& destination,
                                                   const std::set<std::string>& paths, bool zeros_match);

}  // namespace kestrune::inline engine
