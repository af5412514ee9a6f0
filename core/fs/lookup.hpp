// A look at a path that follows no link: what is there, without opening it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "core/fs/platform.hpp"

namespace kestrune::inline platform {

// What lstat says of `path`: none when nothing is there or it cannot be looked
// at. Beneath a held output folder, looked at in its folder as walked down
// from it, so a folder on the way swapped for a link shows nothing.
inline std::optional<struct stat> lstat_of(const std::filesystem::path& path) {
  if (held_output_folder_of(path)) {
    auto found = lstat_beneath(path);
    if (!found) return std::nullopt;
    return *found;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace kestrune::inline platform
