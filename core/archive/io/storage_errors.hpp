// The errors of finding and checking an archive's volumes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/errors.hpp"

namespace kestrune::inline archive::storage {

struct MovedVolume {
  std::filesystem::path expected;
};
struct MissingVolume {
  std::filesystem::path expected;
  std::optional<std::string> why;
};
struct StrayVolume {
  std::filesystem::path path;
  std::filesystem::path first;
  bool data_after_end = false;
};
// The next part of a numbered set, found neither beside the first part nor
// beside a part given; wraps the error it explains.
struct PartNotFound {
  std::filesystem::path next;
};

std::string error_text(const MovedVolume&);
std::string error_debug(const MovedVolume&);
std::string error_text(const MissingVolume&);
std::string error_debug(const MissingVolume&);
std::string error_text(const StrayVolume&);
std::string error_debug(const StrayVolume&);
std::string error_text(const PartNotFound&);
std::string error_debug(const PartNotFound&);

}  // namespace kestrune::inline archive::storage
