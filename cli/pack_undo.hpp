// `kestrune pack --finish` and `pack --restore`: the two ways to end a pack
// that removes its sources for good, keeping the archive as it stands or
// putting its files back into the folder.
#pragma once

#include "cli/parsed.hpp"
#include "cli/status.hpp"
#include "core/base/errors.hpp"

namespace kestrune::cli {

Result<ExitStatus> pack_finish_report(const Pack& p);
Result<ExitStatus> pack_restore_report(const Pack& p);

}  // namespace kestrune::cli
