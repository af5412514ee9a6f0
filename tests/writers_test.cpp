// The writer threads and their hand-over channels.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/engine_run.hpp"
#include "core/engine_files.hpp"
#include "core/writers.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Adds up the value of every call, whichever of the three it comes through, so the total is right
// only if each call reports new bytes. The sum is atomic because several writers share one sink.
class CountSink final : public engine::ProgressSink {
 public:
  void finish(uint64_t v) override { report(v); }
  void update(uint64_t v) override { report(v); }
  void report(uint64_t v) override { sum += v; }
  std::atomic<uint64_t> sum{0};
};

// Describes a file for hand_over() without touching the disk. The data goes to a working path
// beside the final one, so "a" is written as "a.kestrune-part" first.
writers::HandOver file(const fs::path& dest, const std::string& rel, uint64_t size) {
  writers::HandOver h;
  h.entry.path = rel;
  h.entry.size = size;
  h.entry.mode = 0640;
  h.final_path = dest / rel;
  h.working = engine::side_path(h.final_path, ".kestrune-part");
  h.destination = dest;
  return h;
}

// Waits (without a clock) until the channel has a blocked sender.
bool wait_for_sender(const writers::JobChannel& c) {
  // The loop is bounded so that a sender that never blocks fails the test instead of hanging it.
  for (int i = 0; i < 20000000; ++i) {
    if (c.waiting_senders() > 0) return true;
    std::this_thread::yield();
  }
  return false;
}

// Five files for three writers, so writers must be used again. Each file lies in a folder that
// does not exist beforehand, and its three chunks of 1,000,000 bytes make up the 3,000,000
// announced; five of them give the sink's 15,000,000.
TEST(Writers, FilesAreWrittenMovedIntoPlaceAndCounted) {
  TempDir dir;
  CountSink sink;
  writers::Scope scope;
  ASSERT_TRUE(scope.start(3, &sink));
  std::vector<std::shared_ptr<writers::Signal>> done;
  for (int k = 0; k < 5; ++k) {
    auto h = writers::hand_over(scope.pool(), file(dir.path(), "d" + std::to_string(k) + "/f", 3000000));
    ASSERT_TRUE(h) << display(h.error());
    for (int c = 0; c < 3; ++c) ASSERT_TRUE(writers::send_chunk(*h, std::vector<uint8_t>(1000000, uint8_t('a' + k))));
    auto d = writers::finish_file(*h);
    ASSERT_TRUE(d);
    done.push_back(*d);
  }
  for (auto& d : done) EXPECT_FALSE(d->recv());  // closed: the writer is done
  EXPECT_FALSE(scope.close_and_join());
  EXPECT_FALSE(writers::next_result(*scope.pool().results));
  EXPECT_EQ(sink.sum.load(), 15000000u);
  EXPECT_EQ(scope.pool().in_flight->load(), 0u);
  for (int k = 0; k < 5; ++k) {
    fs::path p = dir / ("d" + std::to_string(k) + "/f");
    EXPECT_EQ(read_file(p), std::string(3000000, char('a' + k)));
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  // The output includes standard error, so a find that fails breaks this check as well as a
  // working file left behind.
  EXPECT_EQ(run("find " + sh_quote(dir.path().string()) + " -name '*.kestrune-part'").output, "");
}

// Files a and b stay open and hold both writers, so the third hand-over has to block until one of
// them is finished. The third thread notes the value of the flag at the moment its hand-over
// returns: 1 means it waited, 0 that it got through early.
TEST(Writers, TheThirdHandOverWaitsForAFreeWriter) {
  TempDir dir;
  writers::Scope scope;
  ASSERT_TRUE(scope.start(2, nullptr));
  auto a = writers::hand_over(scope.pool(), file(dir.path(), "a", 1));
  auto b = writers::hand_over(scope.pool(), file(dir.path(), "b", 1));
  ASSERT_TRUE(a && b);
  std::atomic<int> finished_before_return{-1};
  std::atomic<int> finished{0};
  std::thread third([&] {
    auto c = writers::hand_over(scope.pool(), file(dir.path(), "c", 0));
    finished_before_return = finished.load();
    if (c) writers::finish_file(*c);
  });
  // Without this wait the flag could be set before the third thread has even tried, and a 1 would
  // prove nothing.
  ASSERT_TRUE(wait_for_sender(*scope.pool().jobs));
  // Must come before finish_file(), which frees a writer: the other way round, the third thread
  // could return and still read 0.
  finished = 1;
  auto done = writers::finish_file(*a);
  ASSERT_TRUE(done);
  third.join();
  EXPECT_EQ(finished_before_return.load(), 1);
  writers::finish_file(*b);
  // Nobody waits for c's completion, so only the join makes sure that it is in place before the
  // check.
  scope.close_and_join();
  EXPECT_TRUE(fs::exists(dir / "c"));
}

TEST(Writers, AFailureRefusesTheNextHandOverWithItsKind) {
  TempDir dir;
  writers::Scope scope;
  ASSERT_TRUE(scope.start(2, nullptr));
  // Someone else's working file: the writer refuses to create it.
  write_file(dir / "taken.kestrune-part", "theirs");
  // The hand-over itself succeeds, because the working file is created later, on the writer's
  // thread.
  auto h = writers::hand_over(scope.pool(), file(dir.path(), "taken", 10));
  ASSERT_TRUE(h);
  // Waits until the writer is done with the file, so that its failure is on record before the next
  // hand-over.
  h->completion->recv();
  auto refused = writers::hand_over(scope.pool(), file(dir.path(), "next", 10));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(engine::is_earlier_failure(refused.error()));
  EXPECT_EQ(read_file(dir / "taken.kestrune-part"), "theirs");
  // Another path: only Earlier, with the first failure's kind.
  auto other = writers::take_result(*scope.pool().results, "nobody");
  ASSERT_TRUE(other);
  EXPECT_TRUE(holds<Earlier>(*other));
  // Asking for another path did not use up the recorded failure: it still comes out here, once,
  // and then the list is empty.
  auto first = writers::next_result(*scope.pool().results);
  ASSERT_TRUE(first);
  EXPECT_EQ(display(*first).rfind("extracting 'taken': ", 0), 0u) << display(*first);
  EXPECT_FALSE(writers::next_result(*scope.pool().results));
  scope.close_and_join();
}

TEST(Writers, ResultsComeOldestFirstAndAFullDiskStaysVisible) {
  writers::WriterResults results;
  writers::record_failure(results, "one", Error("first"));
  // An error without a system error code leaves the kind unset, though the failure itself is kept.
  EXPECT_EQ(results.code, writers::NO_KIND);
  auto e = writers::take_result(results, "elsewhere");
  ASSERT_TRUE(e);
  EXPECT_EQ(display(*e), "an earlier file of this batch could not be written");
  EXPECT_EQ(io_kind(*e), IoKind::None);
  writers::record_failure(results, "two", Error::from_errno(ENOSPC));
  writers::record_failure(results, "three", Error::from_errno(EIO));
  // The EIO recorded after ENOSPC does not replace the kind.
  EXPECT_EQ(results.code, static_cast<uint8_t>(IoKind::StorageFull));
  writers::WriterResults full;
  writers::record_failure(full, "big", Error::from_errno(ENOSPC));
  writers::record_failure(full, "later", Error::from_errno(EIO));
  EXPECT_TRUE(engine::is_disk_full(writers::kind_to_error(full.code)));
  // Oldest first, even though take_result() was called in between. Only the start is compared, as
  // the system's own error text follows for the last two.
  const char* order[] = {"extracting 'one': first", "extracting 'two': ", "extracting 'three': "};
  for (const char* want : order) {
    auto got = writers::next_result(results);
    ASSERT_TRUE(got);
    EXPECT_EQ(display(*got).rfind(want, 0), 0u) << display(*got);
  }
  EXPECT_FALSE(writers::next_result(results));
}

TEST(Writers, AnAbandonedFileLeavesNothingAndSyncAnswers) {
  TempDir dir;
  writers::Scope scope;
  ASSERT_TRUE(scope.start(2, nullptr));
  auto h = writers::hand_over(scope.pool(), file(dir.path(), "gone", 100));
  ASSERT_TRUE(h);
  ASSERT_TRUE(writers::send_chunk(*h, std::vector<uint8_t>(10, 1)));
  EXPECT_TRUE(writers::sync_file(*h));
  // sync_file() answers only after the chunks sent before it are written, so the size can be
  // checked while the file is still open.
  EXPECT_EQ(fs::file_size(dir / "gone.kestrune-part"), 10u);
  // Closing the channel without finish_file() abandons the file: the writer deletes the working
  // file and moves nothing into place.
  h->data->close_sender();
  // The deletion happens on the writer's thread, so the checks below must wait for it.
  h->completion->recv();
  EXPECT_FALSE(fs::exists(dir / "gone.kestrune-part"));
  EXPECT_FALSE(fs::exists(dir / "gone"));
  // A released file stays for the decoder to settle.
  auto r = writers::hand_over(scope.pool(), file(dir.path(), "kept", 100));
  ASSERT_TRUE(r);
  ASSERT_TRUE(writers::send_chunk(*r, std::vector<uint8_t>(7, 2)));
  EXPECT_FALSE(writers::release_file(*r));
  // No wait on the completion is needed here: the 7 bytes are there once release_file() returns,
  // still under the working name.
  EXPECT_EQ(fs::file_size(dir / "kept.kestrune-part"), 7u);
  scope.close_and_join();
  // After the join a hand-over must fail at once with its own message, not block on a channel that
  // no writer reads.
  auto late = writers::hand_over(scope.pool(), file(dir.path(), "late", 1));
  ASSERT_FALSE(late);
  EXPECT_EQ(display(late.error()), "no thread is left to write the extracted files");
}

}  // namespace
