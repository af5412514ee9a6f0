// `kestrune extract -`: a tar or compressed tar read from standard input and
// written entry by entry as it arrives. No journal, no space plan and no
// resume: a second run of the same stream keeps every file already there.
#pragma once

#include <optional>
#include <string>

#include "cli/parsed.hpp"
#include "cli/status.hpp"
#include "core/base/errors.hpp"

namespace kestrune::cli {

// The option this road cannot honour, by its name in the refusal ("other
// archives", "--only", "a password", ...); none when every option fits.
std::optional<std::string> refused_stdin_option(const Extract& e);

// "`extract -` reads one tar from standard input and cannot be combined with {}. ..."
std::string stdin_refusal(const std::string& option);

// Runs the road on `input`; a refused option is a usage error printed here.
Result<ExitStatus> extract_from_stdin(const Extract& e, int input, bool input_is_terminal);

}  // namespace kestrune::cli
