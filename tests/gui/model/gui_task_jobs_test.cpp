// The jobs a right-click request becomes: one per distinct archive, the
// destination of each action under the settings, and the fields every job
// takes from the settings and the request.
#include <gtest/gtest.h>

#include <unistd.h>

#include "gui/model/task_jobs.hpp"
#include "support/support.hpp"

using namespace kestrune::gui;
using namespace testing_support;

namespace {

// The test's own folder is the current one, so relative paths name its files.
struct Folder {
  TempDir dir;
  // Initialised before the constructor body runs, so it holds the working directory from before
  // the switch.
  fs::path before = fs::current_path();
  Folder() { fs::current_path(dir.path()); }
  // The destructor body runs before the members are destroyed, so the process has left the folder
  // by the time dir goes away.
  ~Folder() { fs::current_path(before); }
  fs::path operator/(const fs::path& rel) const { return dir / rel; }
};

// Copies the resolved requests into plain paths so a case can compare the whole list at once, with
// order and spelling both counting.
std::vector<fs::path> kept(const std::vector<fs::path>& paths, const std::vector<fs::path>& known) {
  std::vector<fs::path> out;
  for (const fs::path& p : task_jobs::resolve_request_paths(paths, known)) out.push_back(p);
  return out;
}

TEST(TaskJobs, OneJobPerArchiveNamedByItsFirstPath) {
  Folder f;
  // One byte per file is enough because the cases differ only in names and paths, not in archive
  // contents.
  for (const char* name : {"set.7z.001", "set.7z.002", "a.zip", "b.zip"}) write_file(f / name, "x");
  struct Case {
    const char* what;
    std::vector<fs::path> paths, known, want;
  } cases[] = {
      {"two volumes of one set", {f / "set.7z.002", f / "set.7z.001"}, {}, {f / "set.7z.002"}},
      {"a relative and an absolute path", {"a.zip", f / "a.zip", "b.zip"}, {}, {"a.zip", "b.zip"}},
      {"an archive already queued or running", {"b.zip", "a.zip"}, {f / "a.zip"}, {"b.zip"}},
      {"a volume of a set already running", {f / "set.7z.002"}, {f / "set.7z.001"}, {}},
  };
  // Paths compare as spelled: asking for set.7z.002 and then set.7z.001 must give set.7z.002, and
  // "a.zip" followed by its absolute form must stay "a.zip". A known path blocks a request even
  // when the spelling or the volume differs.
  for (const auto& c : cases) EXPECT_EQ(kept(c.paths, c.known), c.want) << c.what;
}

TEST(TaskJobs, EachActionsDestination) {
  Folder f;
  // The -k keeps f after gzip has written f.gz; without it tar would have nothing to pack. A
  // failure stops the test here, since the cases below need both archives.
  ASSERT_EQ(run("cd " + sh_quote(f.dir.path()) + " && echo x > f && gzip -k f && tar czf t.tar.gz f").status, 0);
  fs::create_directories(f / "default");
  settings::Settings next_to;
  settings::Settings in_default;
  in_default.destination = settings::DestinationMode::folder;
  in_default.destination_folder = f / "default";
  // Copied from in_default, so the mode is still folder and only the path differs. That path is
  // never created, which is why its case expects f / "t" instead of a folder under it.
  settings::Settings gone = in_default;
  gone.destination_folder = f / "gone";
  struct Case {
    const char* what;
    TaskAction action;
    fs::path archive;
    const settings::Settings* chosen;
    std::optional<fs::path> want;
  } cases[] = {
      {"here", ExtractHere{}, f / "t.tar.gz", &in_default, f.dir.path()},
      {"here, no folder in the path", ExtractHere{}, "t.tar.gz", &next_to, "."},
      {"to: a compressed tar", ExtractTo{}, f / "t.tar.gz", &next_to, f / "t"},
      {"to: one compressed file", ExtractTo{}, f / "f.gz", &next_to, f.dir.path()},
      {"to: the default folder", ExtractTo{}, f / "t.tar.gz", &in_default, f / "default" / "t"},
      {"to: one compressed file into the default folder", ExtractTo{}, f / "f.gz", &in_default, f / "default"},
      {"to: the default folder is gone", ExtractTo{}, f / "t.tar.gz", &gone, f / "t"},
      {"files: the picked folder", ExtractFiles{f / "picked"}, f / "t.tar.gz", &in_default, f / "picked"},
      {"test", process::Test{}, f / "t.tar.gz", &in_default, std::nullopt},
  };
  // The tar loses both extensions and gets its own folder t, while f.gz goes straight into the
  // target folder. An empty optional means the action writes nowhere.
  for (const auto& c : cases) EXPECT_EQ(task_jobs::destination_for(c.action, c.archive, *c.chosen), c.want) << c.what;
}

TEST(TaskJobs, JobsTakeTheSettingsAndTheRequest) {
  Folder f;
  write_file(f / "a.zip", "x");
  settings::Settings chosen;
  chosen.keep_free = 12345;
  chosen.verify_first = true;
  chosen.existing_files = settings::ExistingFiles::skip;
  struct Case {
    TaskAction action;
    Job::Kind kind;
    bool here;
  } cases[] = {
      {ExtractHere{}, Job::Kind::ExtractDerived, true},
      {ExtractTo{}, Job::Kind::ExtractDerived, false},
      {ExtractFiles{f / "picked"}, Job::Kind::ExtractChosen, false},
  };
  for (const auto& c : cases) {
    const auto [progress, job] = task_jobs::job_for_archive(c.action, "a.zip", true, chosen);
    // Two cases share ExtractDerived, so the kind alone would not identify a failure; the last
    // digit is 1 only for the extract-here case.
    SCOPED_TRACE(static_cast<int>(c.kind) * 10 + c.here);
    EXPECT_EQ(job.kind, c.kind);
    EXPECT_EQ(job.archive, fs::path("a.zip"));  // as the request spells it
    // The job was built from the relative "a.zip" but must match the destination of the absolute
    // path. For ExtractHere that means the folder itself, not the "." a bare name gives.
    EXPECT_EQ(job.destination, task_jobs::destination_for(c.action, f / "a.zip", chosen));
    EXPECT_EQ(job.extract_here, c.here);
    EXPECT_TRUE(job.keep_archive);
    EXPECT_TRUE(progress.keep_archive);
    EXPECT_EQ(job.reserve, 12345u);
    EXPECT_TRUE(job.verify_first);
    EXPECT_EQ(job.existing, ExistingFiles::skip);
    EXPECT_EQ(progress.archive_name, "a.zip");
    EXPECT_EQ(progress.destination, job.destination);
  }
  const auto [progress, job] = task_jobs::job_for_archive(process::Test{}, "a.zip", true, chosen);
  EXPECT_EQ(job.kind, Job::Kind::Test);
  EXPECT_TRUE(progress.test);
  EXPECT_FALSE(job.destination);

  // Keep comes from the request or the setting.
  chosen.keep_archive = true;
  const task_jobs::TaskContext context{chosen, ExtractHere{}, true};
  // Calling front() relies on the request producing an entry, so a.zip must exist in the current
  // folder and not be filtered out.
  EXPECT_TRUE(task_jobs::add_requests(context, {"a.zip"}, {}).front().second.keep_archive);
}

TEST(TaskJobs, AnArchiveFoundInsideAsksAboutExistingFiles) {
  Folder f;
  write_file(f / "inner.zip", "x");
  auto written = std::make_shared<std::set<fs::path>>();
  const auto [progress, job] = task_jobs::inside_job(f / "inner.zip", written, false, 777, true);
  EXPECT_EQ(job.kind, Job::Kind::ExtractDerived);
  EXPECT_EQ(job.destination, f / "inner");
  EXPECT_EQ(job.existing, ExistingFiles::ask);
  EXPECT_FALSE(job.extract_here);
  EXPECT_EQ(job.reserve, 777u);
  // Comparing shared pointers checks identity: the job must hold this very set, and an equal but
  // separate empty set would fail.
  EXPECT_EQ(job.written_files, written);
  EXPECT_EQ(progress.archive_name, "inner.zip");
}

}  // namespace
