// `kestrune extract --salvage`: each archive of the command read from the
// front by the engine's salvage, and what it wrote and lost reported.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/output.hpp"
#include "cli/status.hpp"
#include "core/base/errors.hpp"
#include "core/session/salvage.hpp"

namespace kestrune::cli {

// The lines of one archive's outcome on the two streams, and its status.
ExitStatus print_salvage(const salvage::SalvageOutcome& outcome, Writer& out, Writer& err);

// Every archive in turn, into `output` (or each one's default folder); the
// first archive that was not salvaged whole gives the status.
Result<ExitStatus> report_salvage(const std::vector<std::filesystem::path>& archives,
                                  const std::optional<std::filesystem::path>& output, uint64_t keep_free,
                                  const std::optional<std::string>& password);

}  // namespace kestrune::cli
