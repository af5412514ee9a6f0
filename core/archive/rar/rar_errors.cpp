/*
 * Gives the RAR errors two texts: the stored message unchanged, and a debug form that quotes it.
 */
#include "core/archive/rar/rar_errors.hpp"

namespace kestrune::inline archive::rar {

std::string error_text(const Unsupported& u) { return u.text; }
std::string error_debug(const Unsupported& u) { return "Unsupported(" + debug_quoted(u.text) + ")"; }
// The volume index is left out here; the debug form carries it.
std::string error_text(const Mismatch& m) { return m.detail; }
std::string error_debug(const Mismatch& m) {
  return "Mismatch(" + std::to_string(m.volume) + ", " + debug_quoted(m.detail) + ")";
}

}  // namespace kestrune::inline archive::rar
