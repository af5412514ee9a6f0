// Start-up and dispatch of kestrune: from the process arguments to the exit
// status (cli/status.hpp names them).
#pragma once

#include <cstdint>

#include "cli/parsed.hpp"
#include "cli/status.hpp"
#include "core/base/errors.hpp"

namespace kestrune::cli {

// The process entry: parses, builds the records, runs, and gives the status.
int main(int argc, char** argv);

// Dispatches the subcommand to its road; a status, or the error to report.
Result<ExitStatus> run(CliCommand command);

// Deflate at the level given (6 when none), or store.
struct PackMethod {
  bool store = false;
  uint32_t level = 6;
  bool operator==(const PackMethod&) const = default;
};
PackMethod pack_method(const Pack& p);

}  // namespace kestrune::cli
