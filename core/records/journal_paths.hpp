// The files of one extraction, named after its archive (paths_for_archive in
// journal.hpp names them). Both the journal's lifecycle and the held identity
// of an archive handed over open write to them.
#pragma once

#include <filesystem>
#include <optional>

namespace kestrune::inline records::journal {

namespace fs = std::filesystem;

// The paths of one extraction's files.
struct Paths {
  fs::path archive;                   // the first volume (the .z01 part of a split ZIP opened from its first part)
  fs::path journal;                   // archive + ".kestrune"
  fs::path tail;                      // archive + ".kestrune-tail"
  fs::path folders;                   // archive + ".kestrune-folders"
  std::optional<fs::path> alternate;  // the pointer journal beside a split ZIP's last part
  std::optional<fs::path> held;       // the held-identity record of an archive handed over open
  bool operator==(const Paths&) const = default;
};

}  // namespace kestrune::inline records::journal
