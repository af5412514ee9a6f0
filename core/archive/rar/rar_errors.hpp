// The RAR reader's own error types.
#pragma once

#include <cstddef>
#include <string>

#include "core/base/errors.hpp"

namespace kestrune::inline archive::rar {

struct Unsupported {
  std::string text;
};
// A volume that belongs to another set; `volume` is its index in the set.
struct Mismatch {
  size_t volume = 0;
  std::string detail;
};

std::string error_text(const Unsupported&);
std::string error_debug(const Unsupported&);
std::string error_text(const Mismatch&);
std::string error_debug(const Mismatch&);

}  // namespace kestrune::inline archive::rar
