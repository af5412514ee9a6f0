/*
 * Turns the paths of a request into queued jobs, each a pair of a starting progress state and the
 * job itself. The path list is first cut down to one path per archive, then each path is given a
 * destination by the action; an action without a destination yields a test instead of an
 * extraction. An archive found inside another takes the same extraction builder, but its options
 * come from the caller and not from the settings. The functions keep no state between calls.
 */
#include "gui/model/task_jobs.hpp"

#include <set>
#include <utility>

#include "core/base/text.hpp"
#include "core/session/queries.hpp"
#include "core/session/session.hpp"

namespace kestrune::gui::inline model::task_jobs {

namespace {

// The archive a path names: its set's first volume made absolute, else the
// path made absolute, else the path itself.
fs::path archive_key(const fs::path& path) {
  if (auto resolved = session::resolve_archive_path(path)) return resolved->archive;
  if (auto absolute = session::make_absolute(path)) return *absolute;
  return path;
}

// Unlike archive_key, this leaves an unresolved path as given: the result supplies names and
// folders and is not compared with other paths.
fs::path resolved_or_given(const fs::path& path) {
  auto resolved = session::resolve_archive_path(path);
  return resolved ? resolved->archive : path;
}

std::string name_of(const fs::path& archive) {
  return archive.has_filename() ? text::to_text(archive.filename()) : std::string();
}

// A bare name such as "a.zip" has an empty parent path, so "." stands in for the current folder.
fs::path folder_holding(const fs::path& archive) {
  fs::path folder = archive.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// The folder an extraction is proposed to go to, and whether the archive is
// one compressed file (which goes into that folder itself).
std::pair<fs::path, bool> proposed_destination(const fs::path& archive) {
  const auto kind = session::sniff_format(archive);
  const bool single = kind && session::is_single_compressed(*kind);
  // A format that is not recognised counts as not single, so the archive gets a folder from
  // folder_name_for.
  return {single ? folder_holding(archive) : session::folder_name_for(archive), single};
}

// `path` as the request spells it; `name` the archive's as the view shows it.
QueuedJob extraction(const fs::path& path, std::string name, Job::Kind kind, fs::path destination, bool keep) {
  Job job = Job::extract(path, destination);
  job.kind = kind;
  job.keep_archive = keep;
  ProgressState progress = work::new_extract_progress(std::move(name), destination, keep);
  progress.from_menu = true;
  return {std::move(progress), std::move(job)};
}

}  // namespace

std::vector<std::reference_wrapper<const fs::path>> resolve_request_paths(const std::vector<fs::path>& paths,
                                                                          const std::vector<fs::path>& known) {
  // Seeding the set with the known archives lets one insert test drop both those and repeats
  // within `paths`; the first spelling of an archive is the one kept.
  std::set<fs::path> seen;
  for (const auto& k : known) seen.insert(archive_key(k));
  // The references point into `paths`, so the caller must keep that vector alive and unchanged
  // while it uses the result.
  std::vector<std::reference_wrapper<const fs::path>> kept;
  for (const auto& p : paths)
    if (seen.insert(archive_key(p)).second) kept.emplace_back(p);
  return kept;
}

std::optional<fs::path> destination_for(const TaskAction& action, const fs::path& archive,
                                        const settings::Settings& settings) {
  if (std::holds_alternative<ExtractHere>(action)) return folder_holding(archive);
  if (std::holds_alternative<ExtractTo>(action)) {
    auto [proposed, single] = proposed_destination(archive);
    return settings::default_destination(settings, proposed, single);
  }
  if (const auto* files = std::get_if<ExtractFiles>(&action)) return files->folder;
  return std::nullopt;
}

QueuedJob job_for_archive(const TaskAction& action, const fs::path& path, bool keep, const settings::Settings& settings) {
  const fs::path archive = resolved_or_given(path);
  auto destination = destination_for(action, archive, settings);
  // No destination means a test; `keep` and the extraction settings play no part in it.
  if (!destination) return {work::new_test_progress(name_of(archive)), Job::test(path)};
  // Only a folder named in the request counts as chosen; ExtractHere and ExtractTo both give a
  // derived one.
  const auto kind = std::holds_alternative<ExtractFiles>(action) ? Job::Kind::ExtractChosen : Job::Kind::ExtractDerived;
  auto queued = extraction(path, name_of(archive), kind, *destination, keep);
  Job& job = queued.second;
  job.reserve = settings.keep_free;
  job.verify_first = settings.verify_first;
  job.extract_here = std::holds_alternative<ExtractHere>(action);
  job.existing = settings.existing_files;
  return queued;
}

std::vector<QueuedJob> add_requests(const TaskContext& context, const std::vector<fs::path>& paths,
                                    const std::vector<fs::path>& known) {
  std::vector<QueuedJob> jobs;
  for (const fs::path& p : resolve_request_paths(paths, known))
    jobs.push_back(job_for_archive(context.action, p, context.keep, context.settings));
  return jobs;
}

QueuedJob inside_job(const fs::path& path, RunFiles written_files, bool keep, uint64_t reserve, bool verify_first) {
  const fs::path archive = resolved_or_given(path);
  // `existing` and `extract_here` are not set on this path, so they stay as Job::extract leaves
  // them.
  auto queued = extraction(path, name_of(archive), Job::Kind::ExtractDerived, proposed_destination(archive).first, keep);
  Job& job = queued.second;
  job.reserve = reserve;
  job.written_files = std::move(written_files);
  job.verify_first = verify_first;
  return queued;
}

}  // namespace kestrune::gui::inline model::task_jobs
