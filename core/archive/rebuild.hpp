// What restore writes to make the remains of a partly extracted archive a
// standard archive again, as every format's rebuild returns it: the new index,
// the bytes to patch before it, and the entries without data it lists.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/archive/unit.hpp"

namespace kestrune::inline archive {

// Bytes to write at an archive offset before the index.
struct RestoreWrite {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
};

// One entry of a listing: path, kind with a link's target, size.
struct Listed {
  std::string path;
  archive::EntryKind kind = archive::EntryKind::File;
  std::string target;
  uint64_t size = 0;
  auto operator<=>(const Listed&) const = default;
};
using Listing = std::vector<Listed>;

struct NewLayout {
  std::vector<uint8_t> index;
  std::vector<RestoreWrite> writes;
  bool new_volume = false;  // the index is the whole content of a new last part (split ZIP)
  // Entries without data that the index lists besides the remains' (a 7z's
  // empty files and folders): the extraction made them first, and restore
  // takes their copies back out of the destination.
  Listing without_data;
};

// A hard link that stays in the archive: its path and its target's.
struct KeptLink {
  std::string path;
  std::string target;
  // From the link's own header, written again when known.
  std::optional<int64_t> mtime;
  std::optional<uint32_t> mode;
};

}  // namespace kestrune::inline archive
