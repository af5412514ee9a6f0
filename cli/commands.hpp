// The drivers of test, check and list: commands that read archives and
// change nothing. Each goes through every archive even when one fails,
// reports that archive's error where it occurs, and returns the first
// non-zero status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "cli/records.hpp"
#include "core/base/errors.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

Result<uint8_t> run_test(Test t);
Result<uint8_t> run_check(Check c);
Result<uint8_t> run_list(List l);

inline constexpr std::string_view NOT_TESTABLE =
    "this archive is partially extracted and cannot be tested. Run extract to resume it, or restore to undo it";
inline constexpr std::string_view CANNOT_KEEP =
    "this archive is partially extracted in place, so part of it is already removed and it cannot be kept. Resume "
    "without --keep-archive, or run restore first";

}  // namespace cli
