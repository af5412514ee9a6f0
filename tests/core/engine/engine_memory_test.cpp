// What a decoded batch holds per file, counted by this program's own
// operator new: one solid block of a million tiny files is one batch, so
// each file's records must stay small.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/engine/commit.hpp"
#include "core/engine/extraction.hpp"
#include "core/engine/roads/batch.hpp"
#include "support/fake_reader.hpp"
#include "support/allocations.hpp"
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

// The files a batch made are the bytes of their paths, and the list gives
// them back in order, also after lists are joined.
TEST(EngineMemory, TheFilesABatchMadeCostTheirPathsOnly) {
  const size_t before = testing_support::allocated();
  engine::BatchOutput out;
  for (size_t i = 0; i < N; ++i) out.made.push_back(path_of(i));
  const size_t held = testing_support::allocated() - before;
  EXPECT_LE(held, N * (PATH + 1) + (size_t{1} << 17)) << held << " bytes for " << N << " paths";

  engine::BatchOutput more;
  more.made.push_back(path_of(N));
  more.made.push_back(std::string(100000, 'y'));  // longer than a block
  more.made.push_back("");
  more.made.push_back(path_of(N + 1));
  for (const std::string_view p : more.made) out.made.push_back(std::string(p));
  ASSERT_EQ(out.made.size(), N + 4);
  size_t i = 0;
  for (const std::string_view p : out.made) {
    const std::string want = i < N + 1    ? path_of(i)
                             : i == N + 1 ? std::string(100000, 'y')
                             : i == N + 2 ? ""
                                          : path_of(N + 1);
    ASSERT_EQ(p, want) << i;
    ASSERT_EQ(p.data()[p.size()], '\0') << i;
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
  // A read-back record and its path, the path made, and the decoding's own
  // buffers spread over the files.
  EXPECT_LE(most / FILES, sizeof(engine::ReadBackRecord) + 178) << most << " bytes at most";
}

}  // namespace
