// A pack that removes its sources, stopped where a run can stop: the
// partial archive holds the committed files (and perhaps a batch written
// past them that never committed), the journal names the committed ones,
// this computer's state folder records the pack, and the committed files
// are gone from the folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/pack/journal_records.hpp"
#include "core/pack/pack_paths.hpp"

namespace testing_support {

struct StoppedPack {
  kestrune::pack::PackPaths paths;
  kestrune::pack::journal::Journal journal;
  std::vector<std::string> committed;  // removed from the folder
  std::vector<std::string> past;       // written past the committed length, still in the folder
};

// The folder's files in name order: the first `committed` are packed and
// removed, the next `past` only written.
StoppedPack make_stopped_pack(const std::filesystem::path& folder, const std::filesystem::path& archive,
                              size_t committed, size_t past, bool deflate, bool remove_committed = true);

}  // namespace testing_support
