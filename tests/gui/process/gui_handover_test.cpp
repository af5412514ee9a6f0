// Threads: the hand-over queue is served by a thread of its own; the TSan build runs this suite.
// The hand-over queue between processes of one action: one owner, the others
// hand their paths over through job files and end.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui/process/handover.hpp"
#include "gui/process/settings.hpp"
#include "support/gui_env.hpp"
#include "support/support.hpp"

using namespace kestrune::gui;
using namespace kestrune::gui::handover;
using testing_support::TempDir;

namespace {

std::vector<fs::path> files_in(const fs::path& folder, std::string_view extension) {
  std::vector<fs::path> out;
  // The extension is compared with its dot, as in ".job". The folder must exist, since the
  // iterator throws otherwise.
  for (auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == extension) out.push_back(e.path());
  return out;
}

// Waits until the writer's job file is in the folder (the writer writes it
// at once; the bound only keeps a broken build from hanging).
void wait_for_job(const fs::path& queue) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (files_in(queue, ".job").empty()) {
    // A failed ASSERT leaves this helper but not the test that called it, which then goes on
    // without a job file.
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no job file appeared";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::shared_ptr<QueueOwner> owner_of(const QueueOutcome& o) {
  const auto* owner = std::get_if<outcome::Owner>(&o);
  // The copied pointer keeps the owner alive after the outcome it came from, often a temporary, is
  // gone. Another outcome gives null, which the tests assert on.
  return owner ? owner->owner : nullptr;
}

void set_age(const fs::path& p, std::chrono::system_clock::time_point now, std::chrono::seconds age) {
  const auto t = now - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  // Access and modification time get the same value, split into whole seconds and the nanoseconds
  // left over, so an age can be set exactly on the 60 second border.
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(HandOver, ASecondRequestJoinsTheOwner) {
  TempDir dir;
  const fs::path queue = dir / "cfg/queue";
  auto owner = owner_of(write_request(queue, "here", {"/x/a.zip"}, WAIT_LIMIT));
  ASSERT_TRUE(owner);
  // The first request becomes the owner at once and leaves no job file, because its caller still
  // has the paths.
  EXPECT_FALSE(owner->own_job);
  // A writer that is not the owner waits until its job is taken or the limit runs out, so it needs
  // a thread of its own while this one plays the owner.
  auto second = std::async(std::launch::async, [&] {
    return write_request(queue, "here", {"/x/b.zip", "c d.zip"}, WAIT_LIMIT);
  });
  // Taking before the job is there would find an empty queue and leave the writer waiting until
  // its limit.
  wait_for_job(queue);
  EXPECT_TRUE(files_in(queue, ".tmp").empty());
  // A relative path is made absolute against the writer's folder.
  EXPECT_EQ(take_queued_requests(*owner), (std::vector<fs::path>{"/x/b.zip", fs::current_path() / "c d.zip"}));
  EXPECT_TRUE(std::holds_alternative<outcome::HandedOver>(second.get()));
  // A job is handed out once; a second look at the queue finds nothing.
  EXPECT_TRUE(take_queued_requests(*owner).empty());
}

TEST(HandOver, ActionsWithAndWithoutKeepNeverMeet) {
  TempDir dir;
  auto here = owner_of(write_request(dir / "q", "here", {"/a.zip"}, WAIT_LIMIT));
  ASSERT_TRUE(here);
  // "here" is the beginning of "here-keep" and both use the same folder, so matching by the bare
  // beginning of a name would mix them up. Both owners are held at the same time here.
  auto keep = owner_of(write_request(dir / "q", "here-keep", {"/b.zip"}, WAIT_LIMIT));
  ASSERT_TRUE(keep);
  EXPECT_TRUE(take_queued_requests(*here).empty());
  EXPECT_TRUE(take_queued_requests(*keep).empty());
}

TEST(HandOver, AWriterBecomesOwnerWhenTheOwnerEndsFirst) {
  TempDir dir;
  auto owner = owner_of(write_request(dir / "q", "to", {"/a.zip"}, WAIT_LIMIT));
  ASSERT_TRUE(owner);
  auto second = std::async(std::launch::async, [&] { return write_request(dir / "q", "to", {"/b.zip"}, WAIT_LIMIT); });
  wait_for_job(dir / "q");
  // This drops the last reference and with it the ownership. The waiting writer then gets the
  // queue, and its own job file has to go, or its paths would be taken a second time.
  owner.reset();  // the window closed before it took the job
  auto next = owner_of(second.get());
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->own_job);
  EXPECT_TRUE(files_in(dir / "q", ".job").empty());
}

TEST(HandOver, AWriterTakesItsJobBackAfterTheLimit) {
  TempDir dir;
  auto owner = owner_of(write_request(dir / "q", "test", {"/a.zip"}, WAIT_LIMIT));
  ASSERT_TRUE(owner);
  // With a limit of zero nobody can take the job in time. The writer removes it before reporting
  // NotQueued, so the owner does not run paths the writer still has to deal with itself.
  EXPECT_TRUE(std::holds_alternative<outcome::NotQueued>(
      write_request(dir / "q", "test", {"/b.zip"}, std::chrono::nanoseconds(0))));
  EXPECT_TRUE(files_in(dir / "q", ".job").empty());
  EXPECT_TRUE(take_queued_requests(*owner).empty());
}

TEST(HandOver, PathsThatCannotBeQueued) {
  TempDir dir;
  auto owner = owner_of(write_request(dir / "q", "here", {"/a.zip"}, WAIT_LIMIT));
  ASSERT_TRUE(owner);
  // A job file holds one path per line, so a line feed or carriage return inside a path would
  // split it; an empty path and one that is not valid UTF-8 are refused as well. The first row
  // shows that one bad path turns down the whole request, "/ok.zip" included.
  const std::vector<std::vector<fs::path>> rows{
      {"/ok.zip", ""}, {"/line\nfeed.zip"}, {"/carriage\rreturn.zip"}, {fs::path("/bad\xff.zip")}};
  for (const auto& paths : rows)
    EXPECT_TRUE(std::holds_alternative<outcome::NotQueued>(write_request(dir / "q", "here", paths, WAIT_LIMIT)))
        << paths.back();
  EXPECT_TRUE(files_in(dir / "q", ".job").empty());
  EXPECT_TRUE(files_in(dir / "q", ".tmp").empty());
}

TEST(TakeQueued, AgesLinesAndOwnJob) {
  TempDir dir;
  const fs::path q = dir / "q";
  auto owner = owner_of(write_request(q, "here", {"/a.zip"}, WAIT_LIMIT));
  ASSERT_TRUE(owner);
  // The same moment is used to set the ages and to judge them, so the rows at exactly 60 seconds
  // do not depend on how long the test takes.
  const auto now = std::chrono::system_clock::now();
  struct File {
    std::string name, content;
    std::chrono::seconds age;
    bool stays;
  };
  // For this owner's action, a file of exactly 60 seconds still counts as fresh and one of 61 does
  // not: an old .tmp is deleted, and an old .job is deleted without its path being taken. Files of
  // "here-keep" and "to" stay at whatever age. Line ends may be CR LF, the last one may be
  // missing, empty lines are skipped, and a time in the future is accepted.
  const std::vector<File> files{
      {"here.1.tmp", "", std::chrono::seconds(59), true},
      {"here.2.tmp", "", std::chrono::seconds(60), true},
      {"here.3.tmp", "", std::chrono::seconds(61), false},
      {"here-keep.4.tmp", "", std::chrono::seconds(61), true},
      {"to.5.tmp", "", std::chrono::seconds(300), true},
      {"here.6.job", "/old.zip\n", std::chrono::seconds(61), false},
      {"here.7.job", "/sixty.zip\n", std::chrono::seconds(60), false},
      {"here.8.job", "/crlf.zip\r\n\r\n/last.zip", std::chrono::seconds(0), false},
      {"here.9.job", "\n\n/empty-lines.zip\n\n", std::chrono::seconds(-5), false},
      {"here-keep.a.job", "/other.zip\n", std::chrono::seconds(0), true},
  };
  for (const auto& f : files) {
    testing_support::write_file(q / f.name, f.content);
    // The age is set after writing, because writing the content sets the file's time anew.
    set_age(q / f.name, now, f.age);
  }
  testing_support::write_file(q / "here.0.job", "/mine.zip\n");
  // The owner already has the paths of its own job, so "/mine.zip" must not show up in the result;
  // the file is just removed and the field cleared.
  owner->own_job = q / "here.0.job";
  EXPECT_EQ(take_queued_requests(*owner, now),
            (std::vector<fs::path>{"/sixty.zip", "/crlf.zip", "/last.zip", "/empty-lines.zip"}));
  for (const auto& f : files) EXPECT_EQ(fs::exists(q / f.name), f.stays) << f.name;
  EXPECT_FALSE(fs::exists(q / "here.0.job"));
  EXPECT_FALSE(owner->own_job);
}

TEST(HandOverRequest, OwnerTakesWaitingJobsAndExtractFilesLetsGo) {
  TempDir dir;
  testing_support::ScopedEnv env;
  // The queue folder lies under the configuration folder, so this keeps the test away from the
  // user's real queue.
  env.set("XDG_CONFIG_HOME", (dir / "cfg").native());
  const fs::path q = dir / "cfg/kestrune/queue";
  fs::create_directories(q);
  // The name starts with the action word of ExtractFiles, which is how the job is matched to the
  // task below.
  testing_support::write_file(q / "files.000000000000000000000001-0-1.job", "/waiting.zip\n");
  HandOver first = hand_over(Task{{"/a.zip"}, ExtractFiles{}, false});
  auto* run = std::get_if<hand::Run>(&first);
  ASSERT_TRUE(run);
  // The task's own path comes first, then those that were already waiting.
  EXPECT_EQ(run->task.paths, (std::vector<fs::path>{"/a.zip", "/waiting.zip"}));
  EXPECT_FALSE(run->owner);
  // The lock went with it: the next choice owns the queue itself.
  HandOver second = hand_over(Task{{"/b.zip"}, ExtractFiles{}, false});
  // Were the first run still holding the queue, this request would have to hand its path over
  // instead of running.
  ASSERT_TRUE(std::holds_alternative<hand::Run>(second));
  HandOver kept = hand_over(Task{{"/c.zip"}, ExtractHere{}, true});
  // Extracting here keeps the owner, so jobs that arrive later can still be taken. The task's flag
  // is set, hence the "-keep" in the action.
  ASSERT_TRUE(std::get<hand::Run>(kept).owner);
  EXPECT_EQ(std::get<hand::Run>(kept).owner->action, "here-keep");
}

TEST(TempPaths, OwnDragFolders) {
  struct Row {
    std::string path;
    bool own;
  };
  // A single folder name in the path decides: after any leading dots it must begin with
  // "kestrune-drag-". The bare prefix is enough, "kestrune-dra" is too short, and a part that is
  // not valid UTF-8 does not stop the search.
  const std::vector<Row> rows{
      {"/tmp/kestrune-drag-1234/a.txt", true},
      {"/home/u/.kestrune-drag-out/a", true},
      {"/home/u/..kestrune-drag-x", true},
      {"/tmp/kestrune-preview-1/a", false},
      {"/tmp/kestrune-dra/a", false},
      {"/tmp/\xff/kestrune-drag-1", true},
      {"kestrune-drag-", true},
  };
  for (const auto& r : rows) EXPECT_EQ(is_own_temp_path(r.path), r.own) << r.path;
  // The process id keeps the folders of two running processes apart.
  EXPECT_EQ(drag_folder_name().filename().native(), "kestrune-drag-" + std::to_string(::getpid()));
}

}  // namespace
