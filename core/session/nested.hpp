// The step after a run asked to extract the archives among its files
// (--nested), kept in the run's record so that a stop anywhere in it loses
// nothing: the start notes which of the files the run writes may be
// archives (`nested_files`), the front end takes the archives found among
// them once the run completed (`nested_archives`, recorded before the first
// is extracted, since a stopped one is no longer found: its journal lies
// beside it), notes each one it extracted (`note_nested_done`), and forgets
// the record once every one is (`forget_completed_run`), which the run
// leaves for it (`extraction::Choices::keep_record`).
#pragma once

#include <filesystem>
#include <vector>

#include "core/base/errors.hpp"

namespace kestrune::inline session {

namespace fs = std::filesystem;

// Of the absolute paths a run writes, those the nested step could take or
// count as a volume of a set it takes, by their names alone (the files are
// not written yet).
std::vector<fs::path> nested_files(const std::vector<fs::path>& written);

struct NestedArchives {
  std::vector<fs::path> found;  // absolute, in the order found
  std::vector<fs::path> done;   // those of them extracted
};

// Each `archive` below is the path the run record is kept under
// (`journal::Paths::archive`, or `Session::Finished::archive`).

// The archives of the nested step after `archive`'s completed run: those its
// record keeps; else those found now among the files its start noted and
// `written` (what this run wrote), recorded before any is extracted.
Result<NestedArchives> nested_archives(const fs::path& archive, const std::vector<fs::path>& written);
// Notes in `archive`'s record that its nested archive `inner` is extracted.
Result<void> note_nested_done(const fs::path& archive, const fs::path& inner);
// Removes the record of `archive`'s completed run, which the run left for
// the step after it; a run still under way keeps it. Never fails.
void forget_completed_run(const fs::path& archive);

}  // namespace kestrune::inline session
