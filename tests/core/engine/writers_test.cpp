// Threads: the writer threads and their channels; the TSan build runs this suite.
// The writer threads and their hand-over channels.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "core/archive/io/storage.hpp"
#include "core/engine/commit.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/roads/batch.hpp"
#include "core/engine/roads/entry.hpp"
#include "core/engine/run.hpp"
#include "core/engine/writers.hpp"
#include "core/fs/files.hpp"
#include "support/fake_reader.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Every call lands in one total, so the tests see the byte count whichever of the three a writer
// uses. The total is atomic because several writer threads may report into the same sink at once.
class CountSink final : public engine::ProgressSink {
 public:
  void finish(uint64_t v) override { report(v); }
  void update(uint64_t v) override { report(v); }
  void report(uint64_t v) override { sum += v; }
  std::atomic<uint64_t> sum{0};
};

// Fills in by hand what a decoder would: the working file sits beside the final path with a suffix
// added, so "d0/f" is written as "d0/f.kestrune-part". The size is only the declared one; the
// bytes follow as chunks, or not at all in the tests about failures.
writers::HandOver file(const fs::path& dest, const std::string& rel, uint64_t size) {
  writers::HandOver h;
  h.entry.path = rel;
  h.entry.size = size;
  h.entry.mode = 0640;
  h.final_path = dest / rel;
  h.working = platform::side_path(h.final_path, ".kestrune-part");
  h.destination = dest;
  return h;
}

// Waits (without a clock) until the condition holds; false if it never does.
template <class F>
bool wait_until(F holds) {
  // The bound is a number of turns, not a time. A condition that never comes true ends in false,
  // and the test fails instead of hanging.
  for (int i = 0; i < 20000000; ++i) {
    if (holds()) return true;
    std::this_thread::yield();
  }
  return false;
}

// Waits until the channel has a blocked sender.
bool wait_for_sender(const writers::JobChannel& c) {
  return wait_until([&] { return c.waiting_senders() > 0; });
}

// Five files go through three writers, so at least two of them need a writer that has already
// finished another file.
TEST(Writers, FilesAreWrittenMovedIntoPlaceAndCounted) {
  TempDir dir;
  CountSink sink;
  writers::Scope scope;
  ASSERT_TRUE(scope.start(3, &sink));
  // The completions are collected and awaited only after the last hand-over, so files can overlap
  // on different writers.
  std::vector<std::shared_ptr<writers::Signal>> done;
  for (int k = 0; k < 5; ++k) {
    // Nothing in the test creates the folders d0 to d4; making them is left to the code under
    // test.
    auto h = writers::hand_over(scope.pool(), file(dir.path(), "d" + std::to_string(k) + "/f", 3000000));
    ASSERT_TRUE(h) << display(h.error());
    // Three chunks of 1,000,000 bytes make up the declared 3,000,000. Each file has its own
    // letter, so a chunk that strayed into another file would show in the content check below.
    for (int c = 0; c < 3; ++c) ASSERT_TRUE(writers::send_chunk(*h, std::vector<uint8_t>(1000000, uint8_t('a' + k))));
    auto d = writers::finish_file(*h);
    ASSERT_TRUE(d);
    done.push_back(*d);
  }
  for (auto& d : done) EXPECT_FALSE(d->recv());  // closed: the writer is done
  // The answer says whether a writer ended abnormally, so false is the good outcome.
  EXPECT_FALSE(scope.close_and_join());
  EXPECT_FALSE(writers::next_result(*scope.pool().results));
  // 5 files of 3,000,000 bytes each. A byte reported twice, or a chunk not reported, changes this
  // sum.
  EXPECT_EQ(sink.sum.load(), 15000000u);
  // The count of bytes under way is shared by the whole pool and must come back to zero once each
  // file is settled.
  EXPECT_EQ(scope.pool().in_flight->load(), 0u);
  for (int k = 0; k < 5; ++k) {
    fs::path p = dir / ("d" + std::to_string(k) + "/f");
    EXPECT_EQ(read_file(p), std::string(3000000, char('a' + k)));
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  EXPECT_EQ(run("find " + sh_quote(dir.path().string()) + " -name '*.kestrune-part'").output, "");
}

// Files a and b each hold one of the two writers because neither has been finished, so the third
// hand-over has nobody to take it.
TEST(Writers, TheThirdHandOverWaitsForAFreeWriter) {
  TempDir dir;
  writers::Scope scope;
  ASSERT_TRUE(scope.start(2, nullptr));
  auto a = writers::hand_over(scope.pool(), file(dir.path(), "a", 1));
  auto b = writers::hand_over(scope.pool(), file(dir.path(), "b", 1));
  ASSERT_TRUE(a && b);
  // Starts at -1 so that a call that never returned can be told from one that returned too early,
  // which would store 0.
  std::atomic<int> finished_before_return{-1};
  std::atomic<int> finished{0};
  // The third hand-over blocks, so it needs a thread of its own; the test's thread must stay free
  // to finish file a, which is what lets it through.
  std::thread third([&] {
    auto c = writers::hand_over(scope.pool(), file(dir.path(), "c", 0));
    finished_before_return = finished.load();
    if (c) {
      EXPECT_TRUE(writers::finish_file(*c));
    }
  });
  // The flag below may be raised only once the sender is seen blocked. Raised earlier, it would
  // read 1 even if the hand-over had not waited.
  ASSERT_TRUE(wait_for_sender(*scope.pool().jobs));
  // Set before finish_file, not after: finishing a frees its writer, and the third call may return
  // before the next statement here runs.
  finished = 1;
  auto done = writers::finish_file(*a);
  ASSERT_TRUE(done);
  third.join();
  EXPECT_EQ(finished_before_return.load(), 1);
  EXPECT_TRUE(writers::finish_file(*b));
  scope.close_and_join();
  // File c has size 0 and got no chunk, yet it must still appear under its final name.
  EXPECT_TRUE(fs::exists(dir / "c"));
}

TEST(Writers, AFailureRefusesTheNextHandOverWithItsKind) {
  TempDir dir;
  writers::Scope scope;
  ASSERT_TRUE(scope.start(2, nullptr));
  // Someone else's working file: the writer refuses to create it.
  write_file(dir / "taken.kestrune-part", "theirs");
  // file() derives the working path "taken.kestrune-part", which is the very file written just
  // above.
  auto h = writers::hand_over(scope.pool(), file(dir.path(), "taken", 10));
  ASSERT_TRUE(h);
  // Waits until the writer is done with the file, so that its failure is on record before the next
  // hand-over looks. Without this the next one could still be accepted.
  h->completion->recv();
  auto refused = writers::hand_over(scope.pool(), file(dir.path(), "next", 10));
  ASSERT_FALSE(refused);
  // The refusal only says that something failed earlier; the failure itself stays in the results
  // and is fetched below.
  EXPECT_TRUE(engine::is_earlier_failure(refused.error()));
  EXPECT_EQ(read_file(dir / "taken.kestrune-part"), "theirs");
  // Another path: only Earlier, with the first failure's kind.
  auto other = writers::take_result(*scope.pool().results, "nobody");
  ASSERT_TRUE(other);
  EXPECT_TRUE(holds<Earlier>(*other));
  // Asking for the path "nobody" took nothing out, so the recorded failure is still there, named
  // after its own file.
  auto first = writers::next_result(*scope.pool().results);
  ASSERT_TRUE(first);
  // rfind with position 0 looks at the start of the text only, so a result of 0 means "begins
  // with". The system's words after the prefix are left open.
  EXPECT_EQ(display(*first).rfind("extracting 'taken': ", 0), 0u) << display(*first);
  // There was one entry in all: the refused hand-over added no failure of its own.
  EXPECT_FALSE(writers::next_result(*scope.pool().results));
  scope.close_and_join();
}

// Works on the results alone, without threads, so the order of the failures is fixed by the test.
TEST(Writers, ResultsComeOldestFirstAndAFullDiskStaysVisible) {
  writers::WriterResults results;
  writers::record_failure(results, "one", Error("first"));
  // A plain text error has no kind to offer, so the shared kind stays None and a later failure can
  // still set it.
  EXPECT_EQ(results.kind, IoKind::None);
  auto e = writers::take_result(results, "elsewhere");
  ASSERT_TRUE(e);
  EXPECT_EQ(display(*e), "an earlier file of this batch could not be written");
  EXPECT_EQ(io_kind(*e), IoKind::None);
  writers::record_failure(results, "two", Error::from_errno(ENOSPC));
  writers::record_failure(results, "three", Error::from_errno(EIO));
  // The kinds arrive as None, StorageFull and then that of EIO. The full disk is kept: the plain
  // error before it does not block it, and the one after it does not replace it.
  EXPECT_EQ(results.kind, IoKind::StorageFull);
  // The same rule with the full disk as the very first failure.
  writers::WriterResults full;
  writers::record_failure(full, "big", Error::from_errno(ENOSPC));
  writers::record_failure(full, "later", Error::from_errno(EIO));
  // Only the kind is stored, so an error built back from it must still be recognised as a full
  // disk.
  EXPECT_TRUE(engine::is_disk_full(writers::kind_to_error(full.kind)));
  // The take_result call above, for a path without a failure, removed none of these, so all three
  // come out in the order they were recorded.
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
  // 10 of the declared 100 bytes, so the file is incomplete when it is given up.
  ASSERT_TRUE(writers::send_chunk(*h, std::vector<uint8_t>(10, 1)));
  // The answer comes from the writer after it has dealt with the chunk queued before it. That
  // makes the size check below independent of timing.
  EXPECT_TRUE(writers::sync_file(*h));
  EXPECT_EQ(fs::file_size(dir / "gone.kestrune-part"), 10u);
  // Closing the data channel without finish_file is what abandons the file. The completion must be
  // awaited before looking, as the writer does the removal on its own thread.
  h->data->close_sender();
  h->completion->recv();
  EXPECT_FALSE(fs::exists(dir / "gone.kestrune-part"));
  EXPECT_FALSE(fs::exists(dir / "gone"));
  // A released file stays for the decoder to settle.
  auto r = writers::hand_over(scope.pool(), file(dir.path(), "kept", 100));
  ASSERT_TRUE(r);
  ASSERT_TRUE(writers::send_chunk(*r, std::vector<uint8_t>(7, 2)));
  // An empty answer means success here. The writer lets go of the file but neither removes nor
  // renames it, so its 7 bytes stay under the working name.
  EXPECT_FALSE(writers::release_file(*r));
  EXPECT_EQ(fs::file_size(dir / "kept.kestrune-part"), 7u);
  scope.close_and_join();
  // After the join nobody is left to receive a job; the hand-over must answer with an error
  // instead of blocking.
  auto late = writers::hand_over(scope.pool(), file(dir.path(), "late", 1));
  ASSERT_FALSE(late);
  EXPECT_EQ(display(late.error()), "no thread is left to write the extracted files");
}

// A writer that ends on a failure while a flush request waits in its queue
// answers that request: the decoder waiting for the answer takes the
// writer's failure instead of waiting for ever. The requests are queued
// before the writer takes the file, so the order does not depend on timing.
TEST(Writers, AWriterThatFailsAnswersTheFlushQueuedBehindIt) {
  TempDir dir;
  // Someone else's working file: the writer cannot create its own.
  write_file(dir / "taken.kestrune-part", "theirs");
  // A bare pool without a Scope: the test starts the writer itself, later, so that it can fill the
  // data channel beforehand.
  writers::Pool pool;
  writers::HandOver given = file(dir.path(), "taken", 10);
  writers::FileJob job;
  job.entry = given.entry;
  job.working = given.working;
  job.final_path = given.final_path;
  job.destination = given.destination;
  job.in_flight = pool.in_flight;
  // The capacity has to be at least 2. Both messages below are sent before any writer runs, and a
  // smaller channel would block this thread for good.
  job.data = std::make_shared<writers::Channel<writers::Message>>(writers::DATA_CAPACITY);
  job.release = std::make_shared<writers::Signal>(1);
  job.completion = std::make_shared<writers::Signal>(1);
  auto reply = std::make_shared<writers::Channel<std::optional<Error>>>(1);
  // This test does not go through hand_over, so the file's 10 declared bytes are added to the
  // shared count by hand; the writer sees the same counter through the job.
  pool.in_flight->fetch_add(10);
  ASSERT_TRUE(job.data->send(writers::Message{writers::DataMsg{std::vector<uint8_t>(10, 1)}}));
  ASSERT_TRUE(job.data->send(writers::Message{writers::SyncMsg{reply}}));
  // Kept apart because the job is moved into the channel below and cannot be asked afterwards.
  auto completion = job.completion;
  std::thread writer(writers::writer_thread, pool.jobs, pool.results, nullptr);
  ASSERT_TRUE(pool.jobs->send(std::move(job)));
  EXPECT_FALSE(completion->recv());  // the writer is done with the file

  std::atomic<bool> answered{false};
  // Two layers: the outer one is empty if the channel was closed without an answer, the inner one
  // is empty if the flush went well. Only an error inside both counts against the check below.
  std::optional<std::optional<Error>> answer;
  // If the request were never answered, recv would block for ever, so it runs on a thread the test
  // can watch and release.
  std::thread asker([&] {
    answer = reply->recv();
    answered = true;
  });
  const bool in_time = wait_until([&] { return answered.load(); });
  if (!in_time) reply->close_sender();  // lets the asker go
  // The join also orders the asker's write to the answer, which is not atomic, before the read
  // below.
  asker.join();
  EXPECT_TRUE(in_time) << "the flush request queued behind the failure was never answered";
  // Closed unanswered: the decoder takes the recorded failure, whole.
  EXPECT_FALSE(answer && *answer) << display(**answer);
  auto failure = writers::take_result(*pool.results, "taken");
  ASSERT_TRUE(failure);
  EXPECT_NE(display(*failure).find((dir / "taken.kestrune-part").string()), std::string::npos) << display(*failure);
  EXPECT_EQ(read_file(dir / "taken.kestrune-part"), "theirs");
  // The writer waits for its next job until this channel is closed; joining it first would never
  // return.
  pool.jobs->close_sender();
  writer.join();
}

// Counts the bytes reported by the thread that made it apart from the rest,
// and keeps the warnings.
class ThreadSink final : public engine::ProgressSink {
 public:
  void finish(uint64_t v) override { report(v); }
  void update(uint64_t v) override { report(v); }
  // The thread id picks the counter, and the addition is made on the atomic it picked. Writer
  // threads share the second counter.
  void report(uint64_t v) override { (std::this_thread::get_id() == mine_ ? here : elsewhere) += v; }
  // The list has no lock, so warnings must come from one thread at a time.
  void warn(const Error& e) override { warnings.push_back(display(e)); }
  std::atomic<uint64_t> here{0}, elsewhere{0};
  std::vector<std::string> warnings;

 private:
  // Taken when the sink is built, so the sink has to be made on the thread that will decode.
  std::thread::id mine_ = std::this_thread::get_id();
};

// A block of several large files decoded on one thread, as a solid archive
// is: the batch road's writer threads write its large files.
struct BatchFixture {
  // The archive file must exist before it is opened as storage. Its content does not matter to the
  // entries, which come from the fake reader's scripts.
  explicit BatchFixture(const fs::path& dir) : out(dir / "out") {
    fs::create_directories(out);
    write_file(dir / "a.bin", "archive");
    // A constructor cannot use the ASSERT macros, since they return. A failed open is therefore
    // noted here, and the assignment further down is guarded.
    auto s = storage::open(dir / "a.bin", false);
    EXPECT_TRUE(s);
    reader = std::make_shared<fake::Reader>();
    reader->sequential = true;
    // The two large files have 3 and 2 MiB, 5,242,880 bytes together, and the small one has 4
    // bytes. The declared entry sizes below must match these scripts.
    reader->scripts["d/big1"].length = 3 << 20;
    reader->scripts["d/big1"].fill = 'a';
    reader->scripts["d/big2"].length = 2 << 20;
    reader->scripts["d/big2"].fill = 'b';
    reader->scripts["d/small"].content = "tiny";
    std::vector<archive::UnitEntry> entries = {fake::entry("d/big1", 3 << 20), fake::entry("d/big2", 2 << 20),
                                               fake::entry("d/small", 4)};
    entries[0].mode = 0640;
    // 0200 gives the owner no read permission, so a file with this final mode could not be opened
    // again for the read-back by an ordinary user.
    entries[1].mode = 0200;
    run.session = fake::session(reader, {fake::unit(0, entries)});
    if (s) run.session.storage = *s;
    run.stop = std::make_shared<std::atomic<bool>>(false);
    run.bytes_sink = std::make_unique<ThreadSink>();
  }
  // The order matters: decode, then join the writers, then merge. Only after the join is it
  // settled whether a writer failed, so a decode that looked good can still turn into a failure.
  engine::DecodeResult decode(uint32_t writers) {
    writers::Scope scope;
    EXPECT_TRUE(scope.start(writers, run.bytes_sink.get()));
    engine::DecodeResult r = engine::decode_units_parallel(run, 0, 1, out, &scope.pool());
    bool abnormal = scope.close_and_join();
    return engine::merge_writer_results(std::move(r), scope.first_failure(), abnormal);
  }
  ThreadSink& sink() { return static_cast<ThreadSink&>(*run.bytes_sink); }
  fs::path out;
  std::shared_ptr<fake::Reader> reader;
  engine::ExtractionRun run;
};

// A file that cannot be examined gives 0, which differs from the modes the tests expect, so a
// missing file fails the comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(Writers, TheBatchRoadHandsItsLargeFilesToTheWriters) {
  if (storage::no_read_back()) GTEST_SKIP() << "the read-back is switched off";
  TempDir dir;
  BatchFixture f(dir.path());
  engine::DecodeResult r = f.decode(2);
  ASSERT_EQ(r.kind, engine::DecodeResult::Kind::Done) << (r.error ? display(*r.error) : "");
  EXPECT_EQ(f.sink().elsewhere.load(), 5u << 20) << "the large files were written by the writer threads";
  EXPECT_EQ(f.sink().here.load(), 4u) << "the small one by the decoding thread";
  EXPECT_EQ(read_file(f.out / "d/big1"), std::string(3 << 20, 'a'));
  EXPECT_EQ(read_file(f.out / "d/big2"), std::string(2 << 20, 'b'));
  EXPECT_EQ(read_file(f.out / "d/small"), "tiny");
  EXPECT_EQ(mode_of(f.out / "d/big1"), 0640u);
  // The entry asks for 0200; the owner's read bit is added, 0200 | 0400 = 0600, and the wanted
  // mode waits in the record's deferred_mode.
  EXPECT_EQ(mode_of(f.out / "d/big2"), 0600u) << "readable until it is read back";
  std::vector<std::string> made(r.output.made.begin(), r.output.made.end());
  // Sorted because the order in which several threads finish their files is not fixed.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{f.out / "d/big1", f.out / "d/big2", f.out / "d/small"}));
  std::map<std::string, engine::ReadBackRecord> records;
  for (const engine::ReadBackRecord rec : r.output.read_back) records[std::string(rec.path)] = rec;
  ASSERT_EQ(records.size(), 3u);
  const std::string b(2 << 20, 'b');
  // The record covers the whole file: it ends at 2,097,152, and the checksum is that of all the
  // expected bytes.
  EXPECT_EQ(records["d/big2"].end, 2u << 20);
  EXPECT_EQ(records["d/big2"].crc,
            crc32_update(0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size())));
  EXPECT_EQ(records["d/big2"].deferred_mode, 0200u);
  // 0640 already lets the owner read, so there is nothing to put off.
  EXPECT_EQ(records["d/big1"].deferred_mode, std::nullopt);
  EXPECT_EQ(run("find " + sh_quote(f.out.string()) + " -name '*.kestrune-part'").output, "");
}

// A writer that cannot create or place a file fails the batch, and what was
// in its way is neither listed as the run's own nor removed.
// A solid block of a million entries must not be copied to be decoded: the
// decoder reads them from the run's table, on either way of decoding.
TEST(Writers, ABlockReachesItsDecoderWithoutACopyOfItsEntries) {
  for (bool sequential : {true, false}) {
    SCOPED_TRACE(sequential);
    TempDir dir;
    BatchFixture f(dir.path());
    f.reader->sequential = sequential;
    engine::DecodeResult r = engine::decode_units_parallel(f.run, 0, 1, f.out, nullptr);
    ASSERT_EQ(r.kind, engine::DecodeResult::Kind::Done) << (r.error ? display(*r.error) : "");
    // The braces make a list with one element, 3: the decoder was called for one unit and saw its
    // three entries.
    EXPECT_EQ(f.reader->unit_entries, std::vector<size_t>{3});
    // The unit itself carried none of them, which is how a copy would show.
    EXPECT_EQ(f.reader->own_entries, std::vector<size_t>{0});
    EXPECT_EQ(read_file(f.out / "d/big2"), std::string(2 << 20, 'b'));
    EXPECT_EQ(read_file(f.out / "d/small"), "tiny");
    EXPECT_EQ(r.output.made.size(), 3u);
  }
}

TEST(Writers, WhatIsInAWritersWayStays) {
  struct Row {
    const char* what;
    const char* in_the_way;
    bool restore;
  };
  // Each row blocks a different step: the first occupies the final name of big2 while restoring,
  // the second the working name of big1.
  const Row rows[] = {
      {"a file where a restore puts one", "d/big2", true},
      {"another working file", "d/big1.kestrune-part", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    BatchFixture f(dir.path());
    f.run.session.put_back = row.restore;
    fs::create_directories(f.out / "d");
    write_file(f.out / row.in_the_way, "not the run's");
    engine::DecodeResult r = f.decode(2);
    ASSERT_EQ(r.kind, engine::DecodeResult::Kind::Failed);
    // The list of files made is what the removal below is given. An obstacle listed there would be
    // deleted as if the batch had written it.
    EXPECT_EQ(std::count(r.output.made.begin(), r.output.made.end(), (f.out / row.in_the_way).native()), 0);
    EXPECT_TRUE(engine::remove_working_files(f.run, 0, 1, f.out, r.output.made));
    EXPECT_EQ(read_file(f.out / row.in_the_way), "not the run's");
    // Lists every regular file still under the output folder, so leftovers are caught under their
    // final and their working names alike.
    EXPECT_EQ(run("cd " + sh_quote(f.out.string()) + " && find . -type f | sort").output,
              std::string("./") + row.in_the_way + "\n")
        << "the rest the batch wrote is gone";
    EXPECT_TRUE(f.sink().warnings.empty());
  }
}

// A file of the batch that cannot be removed stays, is told through the
// run's sink as it happens, and makes the removal answer false.
TEST(Writers, AFileThatCannotBeRemovedIsToldThroughTheSink) {
  NEED_TOOLS("chattr");
  TempDir dir;
  BatchFixture f(dir.path());
  engine::DecodeResult r = f.decode(2);
  ASSERT_EQ(r.kind, engine::DecodeResult::Kind::Done);
  const fs::path folder = f.out / "d";
  // An immutable folder lets no entry be removed from it, not even by root, so each removal in it
  // fails with EPERM.
  if (run("chattr +i " + sh_quote(folder.string()) + " 2>&1").status != 0)
    GTEST_SKIP() << "this file system or user may not make a folder immutable";
  const bool removed = engine::remove_working_files(f.run, 0, 1, f.out, r.output.made);
  // Lifted before any check, so that the temporary folder can be cleaned up even when an
  // expectation fails.
  run("chattr -i " + sh_quote(folder.string()));
  EXPECT_FALSE(removed);
  std::vector<std::string> expected;
  for (const char* name : {"big1", "big2", "small"})
    expected.push_back("could not remove " + (folder / name).string() + ": Operation not permitted");
  // The warnings come in the order of the removals, which follows no fixed order of names.
  std::sort(f.sink().warnings.begin(), f.sink().warnings.end());
  EXPECT_EQ(f.sink().warnings, expected);
  EXPECT_TRUE(fs::exists(folder / "big1"));
}

}  // namespace
