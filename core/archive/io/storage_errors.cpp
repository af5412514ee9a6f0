/*
 * Builds the two texts of each volume error: `error_text` gives a sentence for the user that names
 * the file and says how to go on, `error_debug` a struct-like dump with quoted fields. The
 * functions only read the error passed in, and overloading on its type picks the right pair.
 */
#include "core/archive/io/storage_errors.hpp"

namespace kestrune::inline archive::storage {

std::string error_text(const MovedVolume& m) {
  return text::format(
      "{} is missing and still holds remaining archive data. Reconnect the drive or return the original volume to "
      "continue",
      m.expected);
}
std::string error_debug(const MovedVolume& m) {
  return "storage::MovedVolume { expected: " + debug_quoted(m.expected) + " }";
}
std::string error_text(const MissingVolume& m) {
  // A given `why` replaces the whole sentence, so it must name the file itself, as the split ZIP
  // case of open_archive_path does.
  if (m.why) return *m.why;
  return text::format("{} is missing. Put every volume in one folder and try again. Nothing was modified", m.expected);
}
std::string error_debug(const MissingVolume& m) {
  return "storage::MissingVolume { expected: " + debug_quoted(m.expected) +
         ", why: " + (m.why ? "Some(" + debug_quoted(*m.why) + ")" : std::string("None")) + " }";
}
std::string error_text(const StrayVolume& s) {
  return text::format(
      "{} is named as a part of {}, but {}, so it belongs to something else. Move it away and try again. Nothing was "
      "modified",
      s.path, s.first, s.data_after_end ? "it holds data after the tar's end" : "the archive ends before it");
}
std::string error_debug(const StrayVolume& s) {
  return "storage::StrayVolume { path: " + debug_quoted(s.path) + ", first: " + debug_quoted(s.first) +
         ", data_after_end: " + (s.data_after_end ? "true" : "false") + " }";
}
std::string error_text(const PartNotFound& p) {
  // Shows the file name alone, since the part was sought in several folders; the debug form keeps
  // the full path.
  return text::format(
      "{} was not found next to the first part or next to a part given. If the archive has more parts, give the path "
      "of the next one too. Nothing was modified",
      text::to_text(p.next.filename()));
}
std::string error_debug(const PartNotFound& p) {
  return "storage::PartNotFound { next: " + debug_quoted(p.next) + " }";
}

}  // namespace kestrune::inline archive::storage
