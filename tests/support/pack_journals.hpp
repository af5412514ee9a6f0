// The journal a pack that removes its sources saves when it starts, for the
// suites that read pack journals.
#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "core/pack/pack_journal.hpp"

namespace testing_support {

// A fresh pack of `folder` (resolved, existing) into `archive`, by deflate at level 6.
inline kestrune::pack::journal::Journal started_pack_journal(const std::filesystem::path& folder,
                                                             const std::filesystem::path& archive) {
  using namespace kestrune;
  const struct stat self = *pack::metadata(folder);
  pack::journal::Journal j;
  j.kind = "kestrune-pack";
  j.version = 2;
  j.id = pack::new_pack_id();
  j.source = folder;
  j.source_id = {static_cast<uint64_t>(self.st_ino), static_cast<uint64_t>(self.st_dev)};
  j.archive = archive;
  j.method = "deflate";
  j.level = 6;
  return j;
}

}  // namespace testing_support
