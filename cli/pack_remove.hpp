// `kestrune pack --remove-sources`: the plan shown, the space compared, the
// folder's name typed to confirm a new pack, the run under a byte bar, and
// what stayed in the folder listed, with a status that is 0 only when the
// whole folder went into the archive.
#pragma once

#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "cli/confirm.hpp"
#include "cli/parsed.hpp"
#include "cli/status.hpp"
#include "core/base/errors.hpp"
#include "core/pack/plain_pack.hpp"

namespace kestrune::cli {

Result<ExitStatus> pack_remove_sources(const Pack& p, pack::Method method, const Asker& asker);

// A phrase after a count, with its verbs agreeing: after "1 file", and after
// any other count.
struct Agreeing {
  std::string_view one;
  std::string_view many;
};

// The warning block of files that stayed in the folder: "warning: {n} files
// {what}:", the first ten with their reasons, and a count of the rest.
void warn_file_list(const Agreeing& what, const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace kestrune::cli
