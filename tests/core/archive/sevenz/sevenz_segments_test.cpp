// Threads: segments of a block are decoded on threads of their own; the TSan build runs this suite.
// The LZMA2 data of a block 7-Zip wrote with eight threads (a dictionary
// reset every few MiB), read segment by segment with and without workers
// decoding ahead: the same bytes and the same packed checks either way, more
// than one thread at work, and a damaged segment that a worker met told in
// the reader's own words.
#include "core/archive/sevenz/segments.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/archive/open.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using testing_support::read_file;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

struct Fixture {
  fs::path archive;
  std::string content;  // the one file's bytes: the whole block
  sevenz::Lzma2Data data;
  std::vector<lzma2::RestartPoint> points;
};

// Text that compresses, so that the chunks are LZMA and a damaged byte
// breaks the decoding instead of only changing one output byte.
std::string text_of(size_t size) {
  std::mt19937_64 rng(11);
  static const char* words[] = {"archive", "block", "chunk", "restart", "point", "segment", "decoder", "worker"};
  std::string out;
  while (out.size() < size) {
    out += words[rng() % 8];
    out += rng() % 9 == 0 ? '\n' : ' ';
    out += std::to_string(rng() % 100000);
  }
  out.resize(size);
  return out;
}

const Fixture& fixture(const TempDir& dir) {
  static std::optional<Fixture> made;
  if (made) return *made;
  Fixture f;
  fs::create_directories(dir / "src");
  f.content = text_of(40u << 20);
  write_file(dir / "src" / "text.txt", f.content);
  f.archive = dir / "eight.7z";
  auto r = run("cd " + sh_quote((dir / "src").string()) + " && 7zz a -m0=LZMA2:d=1m -mmt=8 " +
               sh_quote(f.archive.string()) + " text.txt");
  EXPECT_EQ(r.status, 0) << r.output;
  auto listing = run("7zz l -slt " + sh_quote(f.archive.string()) + " | sed -n 's/^Packed Size = //p'");
  EXPECT_EQ(listing.status, 0) << listing.output;
  f.data = {32, std::stoull(listing.output), f.content.size(), 16};
  auto s = storage::open(f.archive, false);
  EXPECT_TRUE(s);
  storage::StorageReader reader = storage::new_reader(**s);
  archive::ChunkBudget budget{[] { return false; }, lzma2::CHUNK_BUDGET};
  auto scan = lzma2::scan_chunks(reader, f.data.start, f.data.packed, f.data.unpacked, budget);
  const auto* walk = std::get_if<lzma2::ChunkWalk>(&scan);
  EXPECT_TRUE(walk && walk->complete);
  if (walk) f.points = walk->restart_points;
  made = std::move(f);
  return *made;
}

struct Read {
  std::string bytes;
  std::vector<uint32_t> checks;  // each closed segment's packed CRC-32
  std::optional<std::string> error;
  ahead::Stats stats;
};

Read read_all(const Fixture& f, const fs::path& archive, unsigned workers) {
  Read out;
  auto s = storage::open(archive, false);
  EXPECT_TRUE(s);
  sevenz::SegmentPlan plan;
  plan.storage = *s;
  plan.data = f.data;
  plan.dictionary = 1u << 20;
  plan.points = std::make_shared<const std::vector<lzma2::RestartPoint>>(f.points);
  plan.limits.workers = workers;
  sevenz::SegmentReader reader(std::move(plan), 0, f.data.start, 0);
  auto step = [&]() -> Result<bool> {
    auto bytes = TRY(reader.take(300000));
    if (!bytes.empty()) {
      out.bytes.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return true;
    }
    const lzma2::RestartPoint* p = reader.next_point();
    if (!p) return false;
    EXPECT_EQ(reader.unpacked(), p->unpacked);
    out.checks.push_back(TRY(reader.close_segment()));
    sevenz::NextChunk next = TRY(reader.open_next_segment());
    EXPECT_TRUE(next.any && next.at_point && sevenz::resets_dictionary(next.control));
    return true;
  };
  auto opened = reader.open(std::nullopt);
  if (!opened) {
    out.error = display(opened.error());
    return out;
  }
  for (;;) {
    auto more = step();
    if (!more) {
      out.error = display(more.error());
      break;
    }
    if (!*more) break;
  }
  out.stats = reader.stats();
  return out;
}

class SevenZipSegments : public ::testing::Test {
 protected:
  void SetUp() override { NEED_TOOLS("7zz"); }
  static TempDir& dir() {
    static TempDir d;
    return d;
  }
};

TEST_F(SevenZipSegments, WorkersGiveTheBytesAndChecksOfOneThread) {
  const Fixture& f = fixture(dir());
  ASSERT_GE(f.points.size(), 4u);
  const Read alone = read_all(f, f.archive, 0);
  ASSERT_FALSE(alone.error) << *alone.error;
  EXPECT_TRUE(alone.bytes == f.content);
  EXPECT_EQ(alone.checks.size(), f.points.size());
  EXPECT_EQ(alone.stats.workers, 0u);

  const unsigned cores = usable_cores();
  for (unsigned workers : {1u, 8u}) {
    SCOPED_TRACE(workers);
    const Read ahead = read_all(f, f.archive, workers);
    ASSERT_FALSE(ahead.error) << *ahead.error;
    EXPECT_TRUE(ahead.bytes == f.content);
    EXPECT_EQ(ahead.checks, alone.checks);
    if (cores > 1) {
      EXPECT_EQ(ahead.stats.workers, std::min(workers, cores - 1));
      // The first segment is decoded by the reader's own thread.
      EXPECT_EQ(ahead.stats.taken, f.points.size());
      EXPECT_LE(ahead.stats.most_memory, ahead::MEMORY);
    }
  }
}

TEST_F(SevenZipSegments, ADamagedSegmentIsToldAsOneThreadTellsIt) {
  const Fixture& f = fixture(dir());
  ASSERT_GE(f.points.size(), 4u);
  // A byte in the middle of the third segment's packed data.
  const uint64_t from = f.data.start + f.points[1].packed, to = f.data.start + f.points[2].packed;
  std::string bytes = read_file(f.archive);
  bytes[(from + to) / 2] = static_cast<char>(bytes[(from + to) / 2] ^ 0x5A);
  const fs::path damaged = dir() / "damaged.7z";
  write_file(damaged, bytes);

  const Read alone = read_all(f, damaged, 0);
  ASSERT_TRUE(alone.error);
  EXPECT_NE(alone.error->find("decoding a 7z block"), std::string::npos) << *alone.error;
  const Read ahead = read_all(f, damaged, 8);
  ASSERT_TRUE(ahead.error);
  EXPECT_EQ(*ahead.error, *alone.error);
  // What came before the damaged segment came whole, and its bytes as before.
  ASSERT_GE(ahead.bytes.size(), f.points[1].unpacked);
  EXPECT_TRUE(ahead.bytes.compare(0, f.points[1].unpacked, f.content, 0, f.points[1].unpacked) == 0);
  EXPECT_EQ(ahead.checks, std::vector<uint32_t>(alone.checks.begin(), alone.checks.begin() + 2));
  if (usable_cores() > 1) {
    EXPECT_GE(ahead.stats.scheduled, 2u);
  }
}

}  // namespace
