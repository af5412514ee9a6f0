// A look at a path that follows no link: what is there, without opening it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace kestrune::inline platform {

// What lstat says of `path`: none when nothing is there or it cannot be looked at.
inline std::optional<struct stat> lstat_of(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace kestrune::inline platform
