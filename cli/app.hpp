// Start-up, dispatch and error reporting of kestrune: from the process
// arguments to the exit status.
//
// Exit statuses: 0 success; 1 failure (saved progress stays saved); 2 invalid
// command line; 3 not enough free space; 4 the archive is damaged; 5 password
// protected and no correct password; 6 completed past damaged or lost
// entries; 130 paused or stopped with Ctrl+C.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "cli/output.hpp"
#include "cli/records.hpp"
#include "core/base/errors.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

// Set once from --quiet before any other thread starts; read everywhere after.
extern bool QUIET;

// The process entry: parses, builds the records, runs, and gives the status.
int main(int argc, char** argv);

// Dispatches the subcommand to its road; a status, or the error to report.
Result<uint8_t> run(CliCommand command);

// Prints "error: " and the error's long form on standard error, then the
// password advice where it applies; 5 for a wrong or missing password, 4 for
// damage, 1 otherwise.
uint8_t report_error(const Error& err);
// The same on `w`, with the terminal question answered by the caller.
uint8_t report_error(const Error& err, Writer& w, bool stdin_is_terminal);
// "kestrune: could not remove ...", the line shown before an error whose
// failed save left its temporary file behind; empty for any other error.
std::string left_behind_line(const Error& err);

// Deflate at the level given (6 when none), or store.
struct PackMethod {
  bool store = false;
  uint32_t level = 6;
  bool operator==(const PackMethod&) const = default;
};
PackMethod pack_method(const Pack& p);

// A path as report text, undecodable bytes replaced, backslashes as slashes.
std::string slash_path_text(const fs::path& p);
// The name reports give an archive: its first volume's path as text.
std::string archive_path_text(const fs::path& p);

}  // namespace cli
