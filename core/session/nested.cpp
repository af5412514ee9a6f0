/*
 * Finds the archives among a run's output and tracks their extraction through the run's record. A
 * list of found archives already in the record wins over a new scan; otherwise the scan merges
 * this run's files with those noted at its start, and its result is saved before it is returned.
 * Later notes extend that saved step.
 */
#include "core/session/nested.hpp"

#include <algorithm>
#include <set>

#include "core/archive/detect.hpp"
#include "core/archive/io/volumes.hpp"
#include "core/records/journal.hpp"
#include "core/records/state.hpp"
#include "core/session/session.hpp"

namespace kestrune::inline session {

namespace {

// A name that an archive, or a volume of a set, may have: every file the
// nested scan takes, or counts as a part of a set it takes, has one.
bool may_be_archive(const fs::path& p) {
  return archive::format_from_extension(p) || storage::parse_split_zip_name(p) || storage::parse_numbered_name(p) ||
         storage::parse_volume_name(p);
}

bool listed(const std::vector<fs::path>& list, const fs::path& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace

std::vector<fs::path> nested_files(const std::vector<fs::path>& written) {
  std::vector<fs::path> files;
  for (const fs::path& p : written)
    if (may_be_archive(p)) files.push_back(p);
  return files;
}

Result<NestedArchives> nested_archives(const fs::path& archive, const std::vector<fs::path>& written) {
  const auto record = state::read_output_record(archive);
  if (record && !record->second.nested.found.empty())
    return NestedArchives{record->second.nested.found, record->second.nested.done};
  std::vector<fs::path> files = written;
  if (record) files.insert(files.end(), record->second.nested.files.begin(), record->second.nested.files.end());
  // The whole list must be known before the first lookup, since a set counts only if its other
  // volumes were written too.
  const std::set<fs::path> all(files.begin(), files.end());
  NestedArchives step;
  for (const fs::path& p : files) {
    auto set = find_volume_set(p, all);
    // Volumes of one set resolve to the same first path: `a.7z.001` and `a.7z.002` give one entry.
    if (set && !listed(step.found, *set)) step.found.push_back(std::move(*set));
  }
  if (record && !step.found.empty()) TRY(state::note_nested_step(archive, state::NestedStep{{}, step.found, {}}));
  return step;
}

Result<void> note_nested_done(const fs::path& archive, const fs::path& inner) {
  const auto record = state::read_output_record(archive);
  // Noting the same archive twice, or without a record, succeeds and writes nothing.
  if (!record || listed(record->second.nested.done, inner)) return {};
  state::NestedStep step = record->second.nested;
  step.done.push_back(inner);
  return state::note_nested_step(archive, step);
}

void forget_completed_run(const fs::path& archive) { journal::forget_finished(journal::paths_for_archive(archive)); }

}  // namespace kestrune::inline session
