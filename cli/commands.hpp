// The drivers of test, check and list: commands that read archives and
// change nothing. Each goes through every archive even when one fails,
// reports that archive's error where it occurs, and returns the status of
// the first archive that failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "cli/parsed.hpp"
#include "cli/status.hpp"
#include "core/base/errors.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

Result<ExitStatus> run_test(Test t);
Result<ExitStatus> run_check(Check c);
Result<ExitStatus> run_list(List l);

inline constexpr std::string_view NOT_TESTABLE =
    "this archive is partially extracted and cannot be tested. Run extract to resume it, or restore to undo it";

}  // namespace kestrune::cli
