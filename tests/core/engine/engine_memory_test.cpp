// What a decoded batch holds per file, counted by this program's own
// operator new: one solid block of a million tiny files is one batch, so
// each file's records must stay small.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/engine/commit.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/roads/batch.hpp"
#include "core/fs/platform.hpp"
#include "support/allocations.hpp"
#include "support/fake_reader.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

constexpr size_t N = 50000;
constexpr size_t PATH = 40;

std::string path_of(size_t i) {
  std::string p = "/home/someone/out/f" + std::to_string(10000 + i / 1000) + "/t" + std::to_string(1000000 + i);
  p.resize(PATH, 'x');
  return p;
}

// The files a batch made are the bytes of their paths and of the device and
// inode each was made with, and the list gives them back in order, also
// after lists are joined.
TEST(EngineMemory, TheFilesABatchMadeCostTheirPathsAndIdentitiesOnly) {
  auto id_of = [](size_t i) { return platform::FileId{i % 3, 7 * i + 1}; };
  const size_t before = testing_support::allocated();
  engine::BatchOutput out;
  for (size_t i = 0; i < N; ++i) out.made.push_back(path_of(i), id_of(i));
  const size_t held = testing_support::allocated() - before;
  EXPECT_LE(held, N * (PATH + 1 + sizeof(platform::FileId)) + (size_t{1} << 17))
      << held << " bytes for " << N << " paths";

  engine::BatchOutput more;
  more.made.push_back(path_of(N), id_of(N));
  more.made.push_back(std::string(100000, 'y'), id_of(N + 1));  // longer than a block
  more.made.push_back("", id_of(N + 2));
  more.made.push_back(path_of(N + 1), id_of(N + 3));
  out.made.append(std::move(more.made));
  ASSERT_TRUE(more.made.empty());
  ASSERT_EQ(out.made.size(), N + 4);
  size_t i = 0;
  for (const std::string_view p : out.made) {
    const std::string want = i < N + 1    ? path_of(i)
                             : i == N + 1 ? std::string(100000, 'y')
                             : i == N + 2 ? ""
                                          : path_of(N + 1);
    ASSERT_EQ(p, want) << i;
    ASSERT_EQ(p.data()[p.size()], '\0') << i;
    ASSERT_EQ(out.made.id_of(p), id_of(i)) << i;
    ++i;
  }
  EXPECT_EQ(i, N + 4);
}

// Each unit of a ZIP or a tar is decoded into lists of its own, which the
// batch then joins: a list of one path costs little more than the path, and
// the joined list holds the bytes of its paths.
TEST(EngineMemory, ListsOfOnePathEachJoinIntoTheirBytes) {
  constexpr size_t UNITS = 5000;
  const size_t before = testing_support::allocated();
  std::vector<engine::PathList> units(UNITS);
  for (size_t i = 0; i < UNITS; ++i) units[i].push_back(path_of(i));
  const size_t apart = testing_support::allocated() - before;
  EXPECT_LE(apart / UNITS, sizeof(engine::PathList) + 300) << apart << " bytes for " << UNITS << " lists";
  engine::PathList joined;
  for (engine::PathList& u : units) joined.append(std::move(u));
  std::vector<engine::PathList>().swap(units);
  const size_t held = testing_support::allocated() - before;
  EXPECT_LE(held, UNITS * (PATH + 1) + (size_t{1} << 17)) << held << " bytes for " << UNITS << " paths joined";
  ASSERT_EQ(joined.size(), UNITS);
  size_t i = 0;
  for (const std::string_view p : joined) ASSERT_EQ(p, path_of(i++));
}

engine::ReadBackRecord record_number(size_t i, const std::string& path) {
  engine::ReadBackRecord r;
  r.path = path;
  r.start = i % 3 == 0 ? i : 0;
  if (i % 3 == 0) r.prefix_crc = static_cast<uint32_t>(i * 7);
  r.end = r.start + i + 1;
  r.crc = static_cast<uint32_t>(i * 2654435761u);
  r.name_kind = static_cast<engine::NameKind>(i % 3);
  if (i % 5 == 0) r.deferred_mode = static_cast<uint32_t>(i % 0777);
  return r;
}

void expect_same(const engine::ReadBackRecord& got, size_t i, const std::string& path) {
  const engine::ReadBackRecord want = record_number(i, path);
  EXPECT_EQ(got.path, want.path) << i;
  EXPECT_EQ(got.prefix_crc, want.prefix_crc) << i;
  EXPECT_EQ(got.start, want.start) << i;
  EXPECT_EQ(got.end, want.end) << i;
  EXPECT_EQ(got.crc, want.crc) << i;
  EXPECT_EQ(got.name_kind, want.name_kind) << i;
  EXPECT_EQ(got.deferred_mode, want.deferred_mode) << i;
}

// Read-back records are held packed, each with its path's bytes: a list
// reserved for a block of tiny files costs little more than that, and lists
// of one record each (a ZIP's units) join into the same, in order.
TEST(EngineMemory, AReadBackRecordCostsItsFieldsAndItsPath) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < N; ++i) paths.push_back(path_of(i).substr(18));
  paths[7] = "";
  paths[9] = std::string(100000, 'z');  // longer than a block's room for paths
  size_t bytes = 0;
  for (const std::string& p : paths) bytes += p.size();

  size_t before = testing_support::allocated();
  engine::ReadBackList reserved;
  reserved.reserve(N);
  for (size_t i = 0; i < N; ++i) reserved.push_back(record_number(i, paths[i]));
  size_t held = testing_support::allocated() - before;
  EXPECT_LE(held, N * 48 + bytes + N * 8 + (size_t{1} << 17)) << held << " bytes for " << N << " records";

  engine::ReadBackList grown;
  std::vector<engine::ReadBackList> units(N);
  for (size_t i = 0; i < N; ++i) units[i].push_back(record_number(i, paths[i]));
  for (engine::ReadBackList& u : units) grown.append(std::move(u));
  std::vector<engine::ReadBackList>().swap(units);
  engine::ReadBackList joined;
  joined.append(std::move(reserved));
  joined.append(std::move(grown));
  EXPECT_TRUE(reserved.empty());
  EXPECT_TRUE(grown.empty());
  ASSERT_EQ(joined.size(), 2 * N);
  size_t i = 0;
  for (const engine::ReadBackRecord r : joined) {
    expect_same(r, i % N, paths[i % N]);
    if (testing::Test::HasFailure()) break;
    ++i;
  }
  EXPECT_EQ(i, 2 * N);
}

// A solid block of tiny files is one unit whose files are all read back
// before the commit: the batch holds a record for each, made room for at
// once rather than grown by doubling, which held twice as many on the way.
TEST(EngineMemory, ABlockOfTinyFilesHoldsOneReadBackRecordEach) {
  if (storage::no_read_back()) GTEST_SKIP() << "the read-back is switched off";
  constexpr size_t FILES = 20000;
  TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directories(out);
  write_file(dir / "a.bin", "archive");
  auto s = storage::open(dir / "a.bin", false);
  ASSERT_TRUE(s);
  auto reader = std::make_shared<fake::Reader>();
  std::vector<archive::UnitEntry> entries;
  for (size_t i = 0; i < FILES; ++i)
    entries.push_back(fake::entry("d" + std::to_string(100 + i / 1000) + "/file-" + std::to_string(100000 + i), 0));
  engine::ExtractionRun run;
  run.session = fake::session(reader, {fake::unit(0, std::move(entries))});
  run.session.storage = *s;
  run.stop = std::make_shared<std::atomic<bool>>(false);

  const size_t before = testing_support::allocated();
  testing_support::reset_allocated_peak();
  engine::DecodeResult r = engine::decode_units_parallel(run, 0, 1, out, nullptr);
  const size_t most = testing_support::allocated_peak() - before;
  ASSERT_EQ(r.kind, engine::DecodeResult::Kind::Done) << (r.error ? display(*r.error) : "");
  ASSERT_EQ(r.output.read_back.size(), FILES);
  ASSERT_EQ(r.output.made.size(), FILES);
  // A read-back record, the path made with the device and inode it was made
  // with, and the decoding's own buffers spread over the files: 170 bytes
  // here, where a record of its own with a string for its path made it 226.
  // The record views the table's path.
  EXPECT_LE(most / FILES, 186u) << most / FILES << " bytes a file";
}

}  // namespace
