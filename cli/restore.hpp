// The driver of `kestrune restore`: the restore called without a password
// first, then with one only when it asks, and its outcome told in detail.
#pragma once

#include "cli/parsed.hpp"
#include "cli/status.hpp"
#include "core/base/errors.hpp"

namespace kestrune::cli {

Result<ExitStatus> run_restore(Restore r);

}  // namespace kestrune::cli
