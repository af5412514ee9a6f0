// The tar end restore writes: GNU headers for the hard links that stay in the
// archive, then the end-of-archive marker.
#pragma once

#include <cstdint>
#include <vector>

#include "core/archive/rebuild.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::tar {

// The tar entries of kept hard links, then the end-of-archive marker.
Result<std::vector<uint8_t>> kept_links_index(const std::vector<KeptLink>& kept_links);

// That index, written at the committed length.
Result<NewLayout> rebuild_layout(const std::vector<KeptLink>& kept_links);

}  // namespace kestrune::inline archive::tar
