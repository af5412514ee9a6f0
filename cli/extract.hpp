// `kestrune extract` with archive paths: one archive from its path to an
// extracted folder (fresh, resumed, or only the clean-up left), the wait for
// free space around it, several archives in turn with the table of where a
// stop left them, and the archives found among the extracted files
// (--nested). Every change is made by the session layer and the engine; this
// module decides the order, asks, and reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/parsed.hpp"
#include "cli/status.hpp"
#include "core/base/errors.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

// How one archive's extraction ended.
struct ExtractOutcome {
  // A known exit status; `started`: the archive carries progress.
  struct Status {
    bool started = false;
    ExitStatus status = ExitStatus::Ok;
  };
  // The disk is too full to go on; a wait may follow.
  struct OutOfSpace {
    std::optional<uint64_t> more;
    fs::path destination;
    ExitStatus status = ExitStatus::Failure;  // when nobody waits
    bool nothing_saved = false;               // the journal holds nothing committed
  };
  // Anything else; reported through report_error.
  struct Failed {
    Error error;
  };
  struct Done {
    fs::path archive;  // the path its run record is kept under
    fs::path destination;
    std::vector<fs::path> written;  // absolute paths of what the run wrote
    uint64_t archive_size = 0;      // 0 when the archive was kept
    bool damaged = false;
  };
  std::variant<Status, OutOfSpace, Failed, Done> v;
};

// What every archive of the command is extracted with besides its path.
struct ExtractRequest {
  Extract options;
  std::vector<fs::path> parts;  // the other volumes named with --parts
  bool selection = false;       // --only or --exclude given (the archive is then kept)
  bool several = false;         // two or more archives, or a nested one
  // A nested archive's: its run record stays once it completed, until the
  // outer archive's record notes it extracted.
  bool keep_record = false;
};

ExtractOutcome extract_one(const fs::path& archive, const std::optional<fs::path>& output, Secret secret,
                           const ExtractRequest& request);
// extract_one, waiting for space and trying again with --wait-for-space;
// never returns OutOfSpace.
ExtractOutcome extract_with_space_wait(const fs::path& archive, const std::optional<fs::path>& output,
                                       const Secret& secret, const ExtractRequest& request);

// The ARCHIVE arguments without repeats of one archive and without side files
// whose archive is named too, in the order typed.
Result<std::vector<fs::path>> archives_to_extract(const std::vector<fs::path>& given);
// The path by which two arguments are the same archive.
Result<fs::path> archive_identity(const fs::path& given);
// The absolute path of each argument that resolves, in order.
std::vector<fs::path> resolved_archive_paths(const std::vector<fs::path>& archives);

// Every archive of the command in turn, then the nested ones; the exit status.
Result<ExitStatus> extract_many(Extract options, std::vector<fs::path> parts);

// The extract road of the dispatch: the password source, --parts, then
// extract_many.
Result<ExitStatus> run_extract_archives(Extract options);

// The rows of a stop table: "  {name}  ({status})".
struct StopRow {
  std::string name;
  std::string status;
};
std::vector<StopRow> stop_rows(const std::vector<std::string>& names, size_t stopped, ExitStatus status, bool progress);

}  // namespace kestrune::cli
