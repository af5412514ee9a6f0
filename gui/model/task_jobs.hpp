// The jobs a right-click request becomes: one per distinct archive, with the
// destination each action gives it under the settings, and the job of an
// archive found inside an extracted one. Plain values, no toolkit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "gui/model/jobs.hpp"
#include "gui/model/progress.hpp"
#include "gui/model/runner.hpp"
#include "gui/process/request.hpp"
#include "gui/process/settings.hpp"

namespace kestrune::gui::inline model::task_jobs {

namespace fs = std::filesystem;

// What every request of one task window is turned into jobs with.
struct TaskContext {
  settings::Settings settings;
  TaskAction action;
  bool keep = false;  // the request's --keep-archive or the keep_archive setting
};

// The paths that name distinct archives (a volume counts as its set's first
// one, a relative path as its absolute one), as the request writes them, in
// order; those that name an archive of `known` are dropped too.
std::vector<std::reference_wrapper<const fs::path>> resolve_request_paths(const std::vector<fs::path>& paths,
                                                                          const std::vector<fs::path>& known);

// Where the action puts an archive's files; none for a test.
std::optional<fs::path> destination_for(const TaskAction& action, const fs::path& archive,
                                        const settings::Settings& settings);

// One archive of a request, with the state its view starts from.
QueuedJob job_for_archive(const TaskAction& action, const fs::path& path, bool keep, const settings::Settings& settings);

// One job per distinct archive of `paths` that `known` does not hold yet.
std::vector<QueuedJob> add_requests(const TaskContext& context, const std::vector<fs::path>& paths,
                                    const std::vector<fs::path>& known);

// An archive found inside an extracted one, into the folder named after it
// next to it (or beside it for a single compressed file); the existing-files
// question is asked.
QueuedJob inside_job(const fs::path& path, RunFiles written_files, bool keep, uint64_t reserve, bool verify_first);

}  // namespace kestrune::gui::inline model::task_jobs
