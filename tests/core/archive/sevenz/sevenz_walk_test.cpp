// Threads: a block's walk is read from the run's threads; the TSan build runs this suite.
// The walk of one solid LZMA2 block: its space figures, the chunk tracker,
// and the cursor over a block 7-Zip wrote with several threads (so that its
// LZMA2 data resets the dictionary every few MiB): restart points, resuming
// at each, bytes that read differently on a second walk, and resume points
// that do not fit.
#include "core/archive/sevenz/walk.hpp"

#include "core/archive/open.hpp"
#include "core/archive/sevenz/sevenz.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/crc32.hpp"
#include "core/base/thresholds.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using testing_support::run;
using testing_support::ScopedThresholds;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

archive::UnitEntry entry(archive::EntryKind kind, uint64_t size, std::string path = "f") {
  archive::UnitEntry e;
  e.kind = kind;
  e.size = size;
  e.path = std::move(path);
  return e;
}
// For tests that work on sizes alone: no data is decoded there, so the CRC of 0 is never compared
// with anything.
sevenz::BlockFile file_of(archive::EntryKind kind, uint64_t size) { return {entry(kind, size), true, 0}; }

constexpr auto F = archive::EntryKind::File;
constexpr auto D = archive::EntryKind::Folder;
constexpr auto L = archive::EntryKind::Link;

// Each case gives a starting point (b packed bytes, a unpacked bytes), the restart points as
// packed and unpacked offsets, and the block's files in order. Files count in whole 4096-byte
// steps once complete, so 5000 bytes become 8192. The peak is the largest excess of bytes written
// over packed bytes released, taken at restart points only, which is why a block without one has a
// peak of 0.
TEST(SevenZipWalk, SpaceFigures) {
  struct Case {
    const char* what;
    uint64_t b, a;
    std::vector<lzma2::RestartPoint> points;
    std::vector<sevenz::BlockFile> files;
    sevenz::SpaceFigures want;
  };
  // The second case worked through: at the point 1000000 bytes are written and 300000 packed bytes
  // released, so the peak is 700000. The whole file rounds up to 489 * 4096 = 2002944, which
  // leaves 1002944 for the stretch after the point, more than the 1000000 before it. In the fourth
  // case the first file is complete at the point, so 8192 - 100 = 8092.
  const std::vector<Case> cases = {
      {"one small file, no restart point", 0, 0, {}, {file_of(F, 5000)}, {0, 8192, 0, 8192}},
      {"a restart point inside the first file counts its bytes unrounded",
       0,
       0,
       {{300000, 1000000}},
       {file_of(F, 2000000)},
       {700000, 2002944, 0, 1002944}},
      {"folders and links go to the separate sum",
       0,
       0,
       {},
       {file_of(D, 0), file_of(L, 10), file_of(F, 4096)},
       {0, 4096, 4096, 4096}},
      {"a restart point between files counts the earlier files rounded",
       0,
       0,
       {{100, 5000}},
       {file_of(F, 5000), file_of(F, 3000)},
       {8092, 12288, 0, 8192}},
      {"released bytes beyond the written amount give no peak",
       0,
       0,
       {{9000, 5000}},
       {file_of(F, 5000), file_of(F, 3000)},
       {0, 12288, 0, 8192}},
      {"from a point inside a file: earlier files passed over, the file's share less what lies before",
       1000,
       6000,
       {{1000, 6000}, {1500, 7000}},
       {file_of(F, 5000), file_of(F, 3000)},
       // The second file starts at 5000: its share is 4096 - 1000; at 7000, 1000 of it is written.
       {500, 3096, 0, 2096}},
  };
  // The last case starts at its own first point, which must not count again. At the next one, 7000
  // - 6000 = 1000 bytes are written and 1500 - 1000 = 500 released, so the peak is 500; the
  // stretch left is 3096 - 1000 = 2096.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sevenz::SpaceFigures got = sevenz::space_figures(c.b, c.a, c.points, c.files);
    EXPECT_EQ(static_cast<int64_t>(got.peak), static_cast<int64_t>(c.want.peak));
    EXPECT_EQ(got.written, c.want.written);
    EXPECT_EQ(got.separate, c.want.separate);
    EXPECT_EQ(got.largest_stretch, c.want.largest_stretch);
    // No restart interval passes in these: all that is written is held.
    EXPECT_EQ(static_cast<int64_t>(got.commit_peak), static_cast<int64_t>(got.written));
  }
}

// At the first point the finished 5000-byte file counts as 8192, which reaches the interval, so a
// commit releases 100 packed bytes. At the second point only 1000 more are written, so nothing is
// committed and its 200 must not be used. The end then holds 12288 - 100.
TEST(SevenZipWalk, CommitPeak) {
  // A commit at the first point past each 8192 written cuts the packed bytes
  // before it; a point that commits nothing releases nothing.
  ::setenv(THRESHOLDS_VARIABLE, "restart_interval=8192", 1);
  // The thresholds are read from the environment on reload, so setting the variable alone would
  // change nothing. The second reload, after the variable is gone, puts the defaults back for the
  // tests that follow in this process.
  reload_thresholds();
  sevenz::SpaceFigures got = sevenz::space_figures(0, 0, std::vector<lzma2::RestartPoint>{{100, 5000}, {200, 6000}},
                                                   std::vector<sevenz::BlockFile>{file_of(F, 5000), file_of(F, 3000)});
  ::unsetenv(THRESHOLDS_VARIABLE);
  reload_thresholds();
  EXPECT_EQ(static_cast<int64_t>(got.commit_peak), 12288 - 100);
}

// Even properties give a power of two and odd ones three times a power of two: 16 is 2 << 19 = 1
// MiB, 17 is 3 << 19. 40 is the special case of 4 GiB less one byte, and 41 is the first value
// with no meaning. The 16 is also the property used for the block fixture below.
TEST(SevenZipWalk, DictionarySizes) {
  const std::vector<std::pair<uint8_t, std::optional<uint32_t>>> cases = {
      {0, 4096}, {1, 6144}, {16, 1u << 20}, {17, 3u << 19}, {39, 3u << 30}, {40, 0xFFFFFFFFu}, {41, std::nullopt}};
  for (auto [prop, want] : cases) EXPECT_EQ(sevenz::dictionary_size(prop), want) << int(prop);
}

// Two bytes, high one first, as LZMA2 chunk headers store sizes. Higher bits are dropped, so a
// caller with a larger size must put them elsewhere. Headers hold the size less one: 300 is passed
// as 299 and becomes 01 2B.
std::string be16(uint64_t v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

// Builds a chunk sequence by hand and notes, for each header, the position of its first byte and
// what the tracker should then report: the header's offset from the base, the unpacked bytes
// before it, and the control byte. The end marker is expected to be reported the same way.
TEST(SevenZipWalk, ChunkTrackerFollowsEveryControlKind) {
  struct Chunk {
    uint8_t control;
    uint64_t unpacked, packed;  // packed = unpacked for the stored kinds
  };
  // Output sizes above 65536 need the control byte's low bits.
  const std::vector<Chunk> chunks = {{0x01, 10, 10},       {0x02, 5, 5},     {0xE0, 0x1F0000, 9},
                                     {0x80, 300, 7},       {0xA0, 70000, 4}, {0xC0, 1, 3},
                                     {0x02, 65536, 65536}, {0xE0, 2, 2},     {0x01, 1, 1}};
  std::string bytes;
  struct Expect {
    size_t at;
    sevenz::ChunkTracker::Chunk chunk;
  };
  std::vector<Expect> want;
  const uint64_t base = 1000;
  uint64_t unpacked = 0;
  for (const Chunk& c : chunks) {
    // For LZMA chunks bits 16 to 20 of the size less one live in the control byte. 70000 - 1 =
    // 0x1116F gives 0xA0 | 1 = 0xA1 here and 11 6F in the next two bytes. Stored chunks hold at
    // most 65536 bytes, so their control byte is left as it is.
    const uint8_t control =
        c.control >= 0x80 ? static_cast<uint8_t>(c.control | (((c.unpacked - 1) >> 16) & 0x1F)) : c.control;
    // Noted before the header is appended, so that bytes.size() is still the offset of its first
    // byte and unpacked still excludes this chunk.
    want.push_back({bytes.size(), {base + bytes.size(), unpacked, control}});
    bytes += static_cast<char>(control);
    bytes += be16((c.unpacked - 1) & 0xFFFF);
    // Only LZMA chunks carry a packed size; a stored chunk's data is as long as its output. The
    // property byte below follows only for 0xC0 and above, the kinds that set new properties. A
    // tracker that got either rule wrong would be off by one or two bytes from there on.
    if (c.control >= 0x80) bytes += be16(c.packed - 1);
    if (c.control >= 0xC0) bytes += static_cast<char>(0x5D);
    // Data bytes that look like controls must not be taken for headers.
    bytes += std::string(c.packed, '\x00');
    unpacked += c.unpacked;
  }
  // The end marker's own entry: its unpacked offset is the total of the block.
  want.push_back({bytes.size(), {base + bytes.size(), unpacked, 0x00}});
  bytes += '\0';
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());

  // Fed in pieces of every size, each piece ending at the latest at a header's first byte.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, bytes.size()}) {
    SCOPED_TRACE(piece);
    sevenz::ChunkTracker t(base, 0);
    // Before the first byte is fed there is no chunk to report.
    EXPECT_FALSE(t.current());
    size_t fed = 0;
    for (const Expect& w : want) {
      // Feeding stops right after the header's first byte, because current() must name the new
      // chunk from that byte on, before its sizes are known. The length is cut to w.at + 1 - fed
      // so that a piece never runs into the header that follows and hides this state.
      while (fed <= w.at) {
        size_t n = std::min(piece, w.at + 1 - fed);
        t.feed(std::span(data + fed, n));
        fed += n;
      }
      ASSERT_TRUE(t.current());
      EXPECT_EQ(*t.current(), w.chunk);
    }
    EXPECT_TRUE(t.ended());
    EXPECT_FALSE(t.broken());
  }
  // In one piece: where the end marker stands, and what decodes before it.
  sevenz::ChunkTracker whole(base, 0);
  whole.feed(std::span(data, bytes.size()));
  // After a single feed over all chunks, current() is the last thing met, the end marker, and
  // next_start() is the byte behind it.
  EXPECT_EQ(*whole.current(), want.back().chunk);
  EXPECT_EQ(whole.next_start(), base + bytes.size());
  EXPECT_EQ(whole.next_unpacked(), unpacked);
  // A control byte of no chunk kind.
  sevenz::ChunkTracker t(0, 0);
  // A complete stored chunk of one byte comes first, so the tracker has to find the next header
  // correctly before it can meet the bad control byte 0x03.
  const uint8_t bad[] = {0x01, 0x00, 0x00, 'x', 0x03, 0, 0};
  t.feed(bad);
  EXPECT_TRUE(t.broken());
}

// ---- A real block

struct Listed {
  std::string path;
  uint64_t size = 0;
  uint32_t crc = 0;
};

// What the tests know of the archive without the code under test: names, sizes, CRCs and packed
// size come from 7-Zip's own listing, and contents from the source files on disk.
struct Fixture {
  fs::path archive;
  std::vector<Listed> files;
  std::map<std::string, std::string> contents;
  uint64_t packed = 0;
  uint64_t unpacked = 0;
};

// Many small files and one large incompressible one in one solid block of
// LZMA2 with a 1 MiB dictionary, written by four threads.
const Fixture& block_fixture(const TempDir& dir) {
  static std::optional<Fixture> made;
  if (made) return *made;
  Fixture f;
  fs::path src = dir / "src";
  fs::create_directories(src / "small");
  // A fixed seed gives the same bytes on every run. They do not compress, so 7-Zip stores them as
  // plain chunks, which lets a later test change one byte without upsetting the decoder.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 120; ++i) {
    std::string text;
    for (int k = 0; k < 200 + i * 7; ++k) text += "line " + std::to_string(i * 1000 + k) + " of some small file\n";
    std::string name = "small/f" + std::to_string(1000 + i) + ".txt";
    write_file(src / name, text);
  }
  std::string big(14u << 20, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  // The large file comes after the small ones in the archive; tests rely on this when they take
  // files.back() as the large file.
  write_file(src / "zbig.bin", big);
  f.archive = dir / "block.7z";
  auto made_it = run("cd " + sh_quote(src.string()) + " && 7zz a -m0=LZMA2:d=1m -mmt=4 " +
                     sh_quote(f.archive.string()) + " small zbig.bin");
  EXPECT_EQ(made_it.status, 0) << made_it.output;
  auto listing = run("7zz l -slt " + sh_quote(f.archive.string()));
  EXPECT_EQ(listing.status, 0) << listing.output;
  // The listing describes the archive itself, with its own Path line, before the dashed line.
  // Skipping that part keeps the archive from being taken for a member.
  std::istringstream in(listing.output.substr(listing.output.find("----------")));
  std::string line;
  std::optional<Listed> cur;
  bool folder = false;
  // An entry is kept only when the next one starts or the listing ends, since the line that marks
  // it as a folder comes after its path. Folders have no data in the block and are dropped.
  auto flush = [&] {
    if (cur && !folder) f.files.push_back(*cur);
    cur.reset();
    folder = false;
  };
  while (std::getline(in, line)) {
    if (line.starts_with("Path = ")) {
      flush();
      cur = Listed{line.substr(7)};
    } else if (cur && line.starts_with("Size = ")) {
      cur->size = std::stoull(line.substr(7));
    } else if (cur && line.starts_with("CRC = ") && line.size() > 6) {
      cur->crc = static_cast<uint32_t>(std::stoul(line.substr(6), nullptr, 16));
    } else if (cur && line.starts_with("Packed Size = ") && line.size() > 14) {
      // 7-Zip gives the packed size of a solid block on one of its files and leaves it empty on
      // the others. The length check skips the empty ones, which stoull would throw on, and the
      // sum is the size of the block.
      f.packed += std::stoull(line.substr(14));
    } else if (cur && line.starts_with("Folder = +")) {
      folder = true;
    }
  }
  flush();
  for (const Listed& l : f.files) {
    f.unpacked += l.size;
    f.contents[l.path] = testing_support::read_file(src / l.path);
  }
  made = std::move(f);
  return *made;
}

// Describes the fixture's block without going through the 7z header reader. The archive path is
// separate from the fixture so that a changed copy can be read with the original's sizes and CRCs.
sevenz::BlockSource source_of(const Fixture& f, const fs::path& archive, std::optional<stream::Resume> resume = {}) {
  auto s = storage::open(archive, false);
  EXPECT_TRUE(s) << display(s.error());
  sevenz::BlockSource src;
  src.storage = *s;
  // The packed data starts right after the 32-byte signature header; 16 is the dictionary property
  // for 1 MiB, matching d=1m in the command that made the archive.
  src.data = {32, f.packed, f.unpacked, 16};
  for (const Listed& l : f.files) src.files.push_back({entry(F, l.size, l.path), true, l.crc});
  src.resume = std::move(resume);
  return src;
}

// With the default thresholds the fixture's block is too small to get a stream. A progressive
// threshold of 1 MiB puts it above the limit.
Thresholds lowered() {
  Thresholds t;
  t.progressive = 1048576;
  return t;
}

// What a walk met: each file's bytes, and where it stood at each restart point.
struct Walk {
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<stream::Resume> points;
  std::vector<uint64_t> bytes_at;
  std::vector<size_t> files_at;   // files met before each point
  std::vector<size_t> offset_at;  // bytes of the last file met before each point
  std::vector<uint64_t> written;  // each header's bytes written before the walk
  size_t ends = 0;                // file ends told, each right after the file's data
};

// Runs a cursor to its end from the start (at is null) or from a resume point. Any error in
// opening or reading is returned in place of the walk. Data is appended to the file of the latest
// header, so a header must come before its data, also when resuming inside a file.
Result<Walk> walk(const stream::ResumableStream& s, const stream::Resume* at, size_t limit = 100000) {
  Walk w;
  auto cursor = TRY(s.open_cursor(at));
  for (;;) {
    stream::CursorEvent ev = TRY(cursor->next(limit));
    if (auto* h = std::get_if<stream::HeaderEvent>(&ev)) {
      w.files.emplace_back(h->entry.path, "");
      w.written.push_back(h->written);
    } else if (auto* d = std::get_if<stream::DataEvent>(&ev)) {
      EXPECT_LE(d->bytes.size(), limit);
      w.files.back().second.append(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size());
    } else if (std::holds_alternative<stream::EntryEndEvent>(ev)) {
      // Equal counts here mean that the file just ended is the one last begun, so no file may
      // start before the previous one has ended.
      EXPECT_EQ(++w.ends, w.files.size());
    } else if (std::holds_alternative<stream::RestartPointEvent>(ev)) {
      // Taken at once, while the cursor still stands at the point. The files and bytes collected
      // so far are then exactly what precedes it.
      w.points.push_back(TRY(cursor->resume_point()));
      EXPECT_TRUE(cursor->byte_position());
      w.bytes_at.push_back(cursor->byte_position().value_or(0));
      w.files_at.push_back(w.files.size());
      w.offset_at.push_back(w.files.empty() ? 0 : w.files.back().second.size());
    } else if (std::holds_alternative<stream::EndEvent>(ev)) {
      EXPECT_EQ(w.ends, w.files.size());
      return w;
    }
  }
}

// The fixture's block as a stream, walked once from its start.
std::pair<std::shared_ptr<const stream::ResumableStream>, std::optional<Walk>> opened_and_walked(const Fixture& f) {
  auto s = sevenz::open_block_stream(source_of(f, f.archive));
  EXPECT_TRUE(s);
  if (!s) return {};
  auto w = walk(*s, nullptr);
  EXPECT_TRUE(w) << display(w.error());
  if (!w) return {s, std::nullopt};
  return {s, std::move(*w)};
}

class SevenZipBlock : public ::testing::Test {
 protected:
  // Without 7zz there is no fixture to test. That fails the test in CI, where the tool must be
  // there, and skips it elsewhere.
  void SetUp() override {
    if (const std::string missing = testing_support::missing_tools({"7zz"}); !missing.empty()) {
      if (testing_support::in_ci()) GTEST_FAIL() << missing;
      GTEST_SKIP() << missing;
    }
  }
  static TempDir& dir() {
    // One directory for all tests of the class: the fixture inside it is made once and used by
    // each of them.
    static TempDir d;
    return d;
  }
};

TEST_F(SevenZipBlock, SmallBlocksGetNoStreamUnlessResumedThere) {
  const Fixture& f = block_fixture(dir());
  // The same source is refused and then accepted, so only the threshold makes the difference.
  EXPECT_FALSE(sevenz::open_block_stream(source_of(f, f.archive)));
  ScopedThresholds scope(lowered());
  EXPECT_TRUE(sevenz::open_block_stream(source_of(f, f.archive)));
  // A file without a CRC: no stream, however large.
  sevenz::BlockSource src = source_of(f, f.archive);
  src.files.back().has_crc = false;
  EXPECT_FALSE(sevenz::open_block_stream(std::move(src)));
}

TEST_F(SevenZipBlock, WalksEveryFileAndResumesAtEachRestartPoint) {
  const Fixture& f = block_fixture(dir());
  ScopedThresholds scope(lowered());
  auto [s, whole] = opened_and_walked(f);
  ASSERT_TRUE(s && whole);
  ASSERT_EQ(whole->files.size(), f.files.size());
  // Compared inside EXPECT_TRUE so that a mismatch prints the path and not megabytes of data.
  for (const auto& [path, bytes] : whole->files) EXPECT_TRUE(bytes == f.contents.at(path)) << path;
  // Four threads over 15 MiB: a dictionary reset every few MiB.
  ASSERT_GE(whole->points.size(), 2u);
  const auto& summary = dynamic_cast<const sevenz::BlockSummary&>(s->summary());
  // The points found by scanning chunk headers when the stream was opened must be the ones the
  // decoding walk stops at, one for one; the loop below pairs them by index.
  EXPECT_EQ(whole->points.size(), summary.restart_points.size());

  for (size_t k = 0; k < whole->points.size(); ++k) {
    SCOPED_TRACE(k);
    const stream::Resume& p = whole->points[k];
    // Resume positions are counted in bits. tar_pos holds the decoded offset, here within the
    // block, though no tar is involved.
    EXPECT_EQ(p.bit / 8, whole->bytes_at[k]);
    EXPECT_EQ(p.stream->tar_pos, summary.restart_points[k].unpacked);
    // A later run reopens the block at the point read back from the journal.
    sevenz::BlockSource src = source_of(f, f.archive, p);
    auto resumed_stream = sevenz::open_block_stream(std::move(src));
    ASSERT_TRUE(resumed_stream);
    // Both streams must resume alike: one has already walked the whole block, the other was opened
    // for this point and has read nothing before it.
    for (const stream::ResumableStream* from : {s.get(), resumed_stream.get()}) {
      auto rest = walk(*from, &p, 65536);
      ASSERT_TRUE(rest) << display(rest.error());
      // The files from the point on, the first one from where the point stands.
      std::vector<std::pair<std::string, std::string>> want(
          whole->files.begin() + whole->files_at[k] - (p.written ? 1 : 0), whole->files.end());
      // When bytes of a file are already written, the step back by one above includes that file,
      // and the bytes met before the point are cut from its front. With nothing written the point
      // lies between files and the list starts at the next one.
      if (p.written) want.front().second.erase(0, whole->offset_at[k]);
      ASSERT_EQ(rest->files.size(), want.size());
      EXPECT_TRUE(rest->files == want);
      // The resumed file's header says how much of it is already out.
      EXPECT_EQ(rest->written.front(), p.written);
      // The point resumed at is not told again: of three points, resuming at the first leaves two.
      EXPECT_EQ(rest->points.size(), whole->points.size() - k - 1);
    }
  }
}

TEST_F(SevenZipBlock, PackedBytesThatReadDifferentlyOnTheSecondWalkAreReadChanged) {
  const Fixture& f = block_fixture(dir());
  ScopedThresholds scope(lowered());
  const fs::path copy = dir() / "patched.7z";
  fs::copy_file(f.archive, copy, fs::copy_options::overwrite_existing);
  auto scanned = sevenz::open_block_stream(source_of(f, copy));
  ASSERT_TRUE(scanned);
  // A restart point inside the large file with another after it: the large
  // file's chunks are stored, so a changed byte decodes without complaint.
  const auto& summary = dynamic_cast<const sevenz::BlockSummary&>(scanned->summary());
  // The large file is last, so its start in the decoded block is the total less its size.
  const uint64_t big_start = f.unpacked - f.files.back().size;
  std::optional<uint64_t> at;
  // The last point is left out of the search because a changed data byte is noticed at the next
  // restart point, which has to exist.
  for (size_t k = 0; k + 1 < summary.restart_points.size(); ++k)
    if (summary.restart_points[k].unpacked > big_start) {
      // The point's packed offset counts from the start of the packed data, hence the 32. A stored
      // chunk's header has three bytes, so 100 bytes on is well inside its data, and going back
      // 100 gives the control byte.
      at = 32 + summary.restart_points[k].packed + 100;
      break;
    }
  ASSERT_TRUE(at);
  ASSERT_EQ(testing_support::read_file(f.archive)[*at - 100], '\x01') << "the large file's chunks are not stored";
  struct Case {
    const char* what;
    uint64_t offset;
    uint8_t value;  // xor'ed in
  };
  // A byte of data after a restart point changes the CRC checked at the next;
  // a restart chunk that no longer resets the dictionary is caught at itself.
  const Case cases[] = {{"a data byte", *at, 0x40}, {"the restart chunk's control byte", *at - 100, 0x03}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an unchanged copy, since the case before has altered it.
    fs::copy_file(f.archive, copy, fs::copy_options::overwrite_existing);
    auto s = sevenz::open_block_stream(source_of(f, copy));
    ASSERT_TRUE(s);
    // This walk records what the block read like; the one after the change is held against it.
    auto first = walk(*s, nullptr);
    ASSERT_TRUE(first) << display(first.error());
    int fd = ::open(copy.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(c.offset)), 1);
    byte ^= c.value;
    // Written into the existing file, which the stream already has open, so the second walk sees
    // the new byte.
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(c.offset)), 1);
    ::close(fd);
    auto second = walk(*s, nullptr);
    ASSERT_FALSE(second);
    EXPECT_TRUE(find<ReadChanged>(second.error())) << display(second.error());
  }
  // A stream that never walked the block whole has nothing to compare with:
  // only the file's CRC finds a changed data byte.
  fs::copy_file(f.archive, copy, fs::copy_options::overwrite_existing);
  int fd = ::open(copy.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(*at)), 1);
  byte ^= 0x40;
  ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(*at)), 1);
  ::close(fd);
  auto fresh = sevenz::open_block_stream(source_of(f, copy));
  ASSERT_TRUE(fresh);
  auto third = walk(*fresh, nullptr);
  ASSERT_FALSE(third);
  EXPECT_TRUE(find<WrongChecksum>(third.error())) << display(third.error());
}

TEST_F(SevenZipBlock, ResumePointsThatDoNotFitAreRefused) {
  const Fixture& f = block_fixture(dir());
  ScopedThresholds scope(lowered());
  auto [s, whole] = opened_and_walked(f);
  ASSERT_TRUE(s && whole);
  // A point inside a file, whose fields can each be made not to fit.
  std::optional<stream::Resume> in_file;
  // Keeps the last point inside a file. There written is not 0, so the cases can alter the path,
  // the size and the bytes written.
  for (const stream::Resume& p : whole->points)
    if (p.written) in_file = p;
  ASSERT_TRUE(in_file);

  const std::string no_block = "the journal's resume point does not belong to a 7z block";
  const std::string mismatch = "the journal's resume point does not match the 7z block";
  struct Case {
    const char* what;
    std::function<void(stream::Resume&)> change;
    std::string want;
  };
  // A point of the wrong kind gets one message; a point of the right kind whose position or file
  // disagrees with the block gets the other. Setting bit to 8 means byte 1, which lies before the
  // packed data at 32.
  const std::vector<Case> cases = {
      {"another kind of stream point", [](stream::Resume& r) { r.stream->kind = stream::StreamKind::Xz; }, no_block},
      {"no stream point", [](stream::Resume& r) { r.stream.reset(); }, no_block},
      {"a bit that is no whole byte", [](stream::Resume& r) { r.bit += 3; }, mismatch},
      {"a byte that is no restart point", [](stream::Resume& r) { r.bit += 8; }, mismatch},
      {"a byte before the block", [](stream::Resume& r) { r.bit = 8; }, mismatch},
      {"another decoded offset", [](stream::Resume& r) { r.stream->tar_pos += 1; }, mismatch},
      {"another file's path", [](stream::Resume& r) { r.stream->at.get<stream::TarAt::File>()->path = "other"; },
       mismatch},
      {"another size", [](stream::Resume& r) { r.stream->at.get<stream::TarAt::File>()->size += 1; }, mismatch},
      {"written bytes that do not reach the point", [](stream::Resume& r) { r.written -= 1; }, mismatch},
      {"a boundary inside a file", [](stream::Resume& r) { r.stream->at = stream::TarAt::Boundary{}; }, mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stream::Resume r = *in_file;
    c.change(r);
    // The refusal has to come on opening the cursor, before any file is reported or written on the
    // strength of a wrong point.
    auto opened = s->open_cursor(&r);
    ASSERT_FALSE(opened);
    EXPECT_EQ(display(opened.error()), c.want);
  }
  // Untouched, the same point opens.
  EXPECT_TRUE(s->open_cursor(&*in_file));
}

TEST_F(SevenZipBlock, FileSizesThatDoNotAddUpOrOverlap) {
  const Fixture& f = block_fixture(dir());
  ScopedThresholds scope(lowered());
  sevenz::BlockSource src = source_of(f, f.archive);
  // The sizes now add up to one byte less than the block decodes to. The stream still opens; the
  // sum is checked when a cursor is asked for.
  src.files.back().size -= 1;
  auto short_list = sevenz::open_block_stream(std::move(src));
  ASSERT_TRUE(short_list);
  auto opened = short_list->open_cursor(nullptr);
  ASSERT_FALSE(opened);
  EXPECT_EQ(display(opened.error()), "this 7z archive's header is inconsistent");

  // The sizes add up, but one file claims a byte of the next: its CRC fails.
  src = source_of(f, f.archive);
  // The total stays the same, so the check on the sum passes and only decoding shows the shift.
  // The error must name the first file, whose CRC is the first to be compared.
  src.files[0].size += 1;
  src.files[1].size -= 1;
  auto shifted = sevenz::open_block_stream(std::move(src));
  ASSERT_TRUE(shifted);
  auto w = walk(*shifted, nullptr);
  ASSERT_FALSE(w);
  EXPECT_TRUE(find<WrongChecksum>(w.error()));
  EXPECT_EQ(display(w.error()).rfind("checking '" + f.files[0].path + "'", 0), 0u) << display(w.error());
}

// Replaces the first bytes of the block's file list with one link and looks at the first event
// only. At 65536 bytes the whole target arrives in the link's header event; one byte more is
// refused.
TEST_F(SevenZipBlock, ALinkTargetOfAtMost65536BytesIsReadWhole) {
  const Fixture& f = block_fixture(dir());
  ScopedThresholds scope(lowered());
  for (uint64_t size : {uint64_t{65536}, uint64_t{65537}}) {
    SCOPED_TRACE(size);
    // The block's first bytes taken as a link's target; the sizes still add up.
    sevenz::BlockSource src = source_of(f, f.archive);
    uint64_t taken = 0;
    size_t k = 0;
    while (taken + src.files[k].size <= size) taken += src.files[k++].size;
    // Whole files are used up first, then the next one gives the rest. With sizes 10, 20, 30 and a
    // target of 45, two files are taken (30) and the third keeps 15. The erase leaves entry 0,
    // which becomes the link, and the list 45, 15 still adds up to 60. The shortened file's CRC no
    // longer fits, but the test never reads that far.
    src.files[k].size -= size - taken;
    src.files.erase(src.files.begin() + 1, src.files.begin() + static_cast<ptrdiff_t>(k));
    std::string joined;
    for (const Listed& l : f.files) {
      joined += f.contents.at(l.path);
      if (joined.size() >= size) break;
    }
    joined.resize(size);
    src.files[0] = sevenz::BlockFile(entry(L, size, "link"), src.files[0].has_crc, 0);
    // The target's real CRC.
    src.files[0].crc = crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()));
    auto s = sevenz::open_block_stream(std::move(src));
    ASSERT_TRUE(s);
    auto cursor = s->open_cursor(nullptr);
    ASSERT_TRUE(cursor) << display(cursor.error());
    // The limit of 4096 is far below the target's size, so the target must not be split the way
    // file data is.
    auto ev = (*cursor)->next(4096);
    if (size > sevenz::LINK_TARGET_MAX) {
      ASSERT_FALSE(ev);
      EXPECT_EQ(display(ev.error()), "the link 'link' has a target of 65537 bytes, which is too long");
      continue;
    }
    ASSERT_TRUE(ev) << display(ev.error());
    auto* h = std::get_if<stream::HeaderEvent>(&*ev);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->entry.link_target);
    EXPECT_TRUE(*h->entry.link_target == joined);
  }
}

// The header 7-Zip wrote for the fixture, as the reader would have read it.
sevenz::Header header_of(const Fixture& f) {
  sevenz::Header h;
  h.streams.pack_sizes = {f.packed};
  sevenz::Folder folder;
  // 0x21 is the 7z method id of LZMA2. The coder has one input and one output and carries the
  // dictionary property as its single property byte; its input is the only packed stream.
  folder.coders = {sevenz::Coder{{0x21}, 1, 1, {16}}};
  folder.packed = {0};
  folder.unpack_sizes = {f.unpacked};
  h.streams.folders = {folder};
  h.folder_files.emplace_back();
  for (const Listed& l : f.files) {
    sevenz::File file;
    file.name = l.path;
    file.size = l.size;
    file.set_crc(l.crc);
    file.set_folder(0);
    // The index is taken before the file is added, so it is the place the file is about to get.
    h.folder_files[0].push_back(static_cast<uint32_t>(h.files.size()));
    h.files.push_back(file);
  }
  return h;
}

// Checks a journal's point before any block stream exists, from the header, the unit table and a
// look at the archive's bytes. A point that fits removes the files already finished from its unit;
// one that does not must leave the table as it was.
TEST_F(SevenZipBlock, TheJournalsPointIsCheckedAgainstTheArchiveAndTrimsItsUnit) {
  const Fixture& f = block_fixture(dir());
  ScopedThresholds scope(lowered());
  const sevenz::Header h = header_of(f);
  auto blocks = sevenz::check_header(h);
  ASSERT_TRUE(blocks) << display(blocks.error());
  ASSERT_EQ(blocks->starts, std::vector<uint64_t>{32});
  auto lzma2 = sevenz::lzma2_data(h, 0);
  ASSERT_TRUE(std::holds_alternative<sevenz::Lzma2Data>(lzma2));
  EXPECT_EQ(std::get<sevenz::Lzma2Data>(lzma2), (sevenz::Lzma2Data{32, f.packed, f.unpacked, 16}));
  auto files = sevenz::block_files(h, 0);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), f.files.size());

  archive::UnitTable units;
  // A block's unit starts at the offset of its packed data. The point carries the same number as
  // its unit, which is how the two are matched.
  units.add_unit(32, 0, false);
  for (const sevenz::BlockFile& b : *files) units.add_entry(b.entry());
  auto [s, whole] = opened_and_walked(f);
  ASSERT_TRUE(s && whole);
  std::optional<size_t> k;
  for (size_t i = 0; i < whole->points.size() && !k; ++i)
    if (whole->points[i].written) k = i;
  ASSERT_TRUE(k);
  stream::Resume in_file = whole->points[*k];
  in_file.unit = 32;
  // files_at counts the file the point lies in, so less one is that file's index: the files before
  // it are done, and it becomes the first entry of the trimmed unit.
  const size_t resumed = whole->files_at[*k] - 1;

  // A byte inside the packed data that starts no dictionary reset.
  std::string bytes = testing_support::read_file(f.archive);
  // Looks for a byte that cannot be the control byte of a dictionary reset, which is 0x01 or at
  // least 0xE0. A byte that happened to have such a value would look like a valid start and the
  // case would not be refused.
  uint64_t plain = in_file.bit / 8 + 10;
  while (static_cast<uint8_t>(bytes[plain]) == 0x01 || static_cast<uint8_t>(bytes[plain]) >= 0xE0) ++plain;

  auto storage = storage::open(f.archive, false);
  ASSERT_TRUE(storage);
  const std::string no_block = "the journal's resume point does not belong to a 7z block";
  const std::string no_archive = "the journal's resume point does not match the 7z archive";
  const std::string no_match = "the journal's resume point does not match the 7z block";
  struct Case {
    const char* what;
    std::function<void(stream::Resume&)> change;
    std::string want;  // empty: it fits
    size_t first = 0;  // the first file the trimmed unit still lists
  };
  const std::vector<Case> cases = {
      {"the point as the walk made it", [](stream::Resume&) {}, "", resumed},
      {"between files, at a file's start",
       [&](stream::Resume& r) {
         r.written = 0;
         r.crc = 0;
         r.stream->at = stream::TarAt::Boundary{};
         // The end of the first two files, so the unit must start at the third, index 2. The
         // packed position is left where it was and the point is still accepted here; whether it
         // agrees with the decoded offset is checked when a cursor is opened.
         r.stream->tar_pos = f.files[0].size + f.files[1].size;
       },
       "", 2},
      {"another kind", [](stream::Resume& r) { r.stream->kind = stream::StreamKind::Gzip; }, no_block},
      {"another unit", [](stream::Resume& r) { r.unit = 33; }, no_archive},
      {"a bit inside a byte", [](stream::Resume& r) { r.bit += 1; }, no_archive},
      {"a byte that starts no dictionary reset", [&](stream::Resume& r) { r.bit = plain * 8; }, no_archive},
      {"a byte past the block", [&](stream::Resume& r) { r.bit = (32 + f.packed) * 8; }, no_archive},
      {"another path", [](stream::Resume& r) { r.stream->at.get<stream::TarAt::File>()->path = "x"; }, no_match},
      {"written bytes that do not reach the point", [](stream::Resume& r) { r.written += 1; }, no_match},
      {"a boundary with bytes written", [](stream::Resume& r) { r.stream->at = stream::TarAt::Boundary{}; }, no_match},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stream::Resume r = in_file;
    c.change(r);
    // A fresh copy for each case, since a point that fits changes the table.
    archive::UnitTable table = units;
    auto checked = sevenz::check_journal_point(table, h, **storage, nullptr, r);
    if (!c.want.empty()) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(display(checked.error()), c.want);
      EXPECT_TRUE(table == units);
      continue;
    }
    ASSERT_TRUE(checked) << display(checked.error());
    ASSERT_EQ(table.size(), 1u);
    ASSERT_EQ(table.entry_count(0), f.files.size() - c.first);
    EXPECT_EQ(table.entry(0, 0).path, f.files[c.first].path);
  }
}

TEST_F(SevenZipBlock, TheReaderOffersEachLargeLzma2BlockOnceAndReportsItsRestartPoints) {
  const Fixture& f = block_fixture(dir());
  ScopedThresholds scope(lowered());
  auto storage = storage::open(f.archive, false);
  ASSERT_TRUE(storage);
  auto opened = archive::open(*storage, archive::OpenRequest{}, std::nullopt, std::nullopt);
  ASSERT_TRUE(opened) << display(opened.error());
  // The block, then the folder that lies in no block.
  ASSERT_EQ(opened->units.size(), 2u);
  EXPECT_FALSE(opened->reader->unit_of(opened->units.unit(1)));
  archive::Unit shell;  // as the engine hands a unit of many entries over
  // Only the start and the index are filled in, so the reader must find the block from these and
  // not from the entries.
  shell.start = opened->units.start(0);
  shell.index = opened->units.index(0);
  const stream::ResumableStream* s = opened->reader->unit_of(shell);
  ASSERT_TRUE(s);
  // The same pointer again: the reader keeps the stream, with what it has learned, and does not
  // open a second one.
  EXPECT_EQ(opened->reader->unit_of(shell), s);
  EXPECT_FALSE(s->is_tar());
  const auto& summary = dynamic_cast<const sevenz::BlockSummary&>(s->summary());

  // The hook is asked whether to stop; this one never does, so the scan runs to the end.
  archive::ChunkBudget budget{[] { return false; }, lzma2::CHUNK_BUDGET};
  auto report = opened->reader->scan_restart_points(shell, budget);
  const auto* r = dynamic_cast<const archive::LzmaRestartReport*>(report.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, archive::LzmaRestartReport::Outcome::Complete);
  EXPECT_EQ(r->method, "LZMA2");
  EXPECT_EQ(r->restart_points, summary.restart_points.size());
  EXPECT_EQ(r->packed_size, f.packed);
  EXPECT_EQ(r->uncompressed_size, f.unpacked);
  // The expected gap is the longest decoded stretch without a restart point, counting the one from
  // the last point to the end of the block. Points at 4 and 10 in a block of 12 leave 4, 6 and 2,
  // so 6.
  uint64_t gap = 0, last = 0;
  for (const lzma2::RestartPoint& p : summary.restart_points) {
    gap = std::max(gap, p.unpacked - last);
    last = p.unpacked;
  }
  EXPECT_EQ(r->largest_gap, std::max(gap, f.unpacked - last));

  // A hook that stops at once: the walk stopped early.
  archive::ChunkBudget stopping{[] { return true; }, lzma2::CHUNK_BUDGET};
  report = opened->reader->scan_restart_points(shell, stopping);
  r = dynamic_cast<const archive::LzmaRestartReport*>(report.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, archive::LzmaRestartReport::Outcome::Stopped);
}

// The report must still name the coders and the size when there is nothing to search, and such a
// block must get no stream.
TEST_F(SevenZipBlock, BlocksWithoutPlainLzma2DataAreNotSearched) {
  struct Case {
    const char* options;
    uint8_t reason;
    const char* method;  // as 7-Zip names the block's coders
  };
  // The reason is given as the number of the enum value and compared as an int. BCJ before LZMA2
  // shows that LZMA2 alone is not enough: its output must be the files' bytes directly.
  const Case cases[] = {
      {"-m0=LZMA", 0, "LZMA"},
      {"-m0=BCJ -m1=LZMA2", 1, "BCJ LZMA2"},
      {"-m0=BZip2", 4, "BZip2"},
      {"-m0=LZMA2 -mhe=on -pPW", 3, "LZMA2 7zAES"},
  };
  fs::path src = dir() / "methods";
  fs::create_directories(src);
  write_file(src / "a.txt", std::string(3 << 20, 'a'));
  write_file(src / "b.txt", std::string(1 << 20, 'b'));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const fs::path a = dir() / ("m" + std::to_string(n++) + ".7z");
    auto made =
        run("cd " + sh_quote(src.string()) + " && 7zz a " + c.options + " " + sh_quote(a.string()) + " a.txt b.txt");
    ASSERT_EQ(made.status, 0) << made.output;
    auto storage = storage::open(a, false);
    ASSERT_TRUE(storage);
    // The encrypted case also hides its header, so the archive cannot even be listed without the
    // password. The other cases get it too and have no use for it.
    auto opened = archive::open(*storage, archive::OpenRequest{}, std::string("PW"), std::nullopt);
    ASSERT_TRUE(opened) << display(opened.error());
    archive::ChunkBudget budget{[] { return false; }, lzma2::CHUNK_BUDGET};
    auto report = opened->reader->scan_restart_points(opened->units.unit(0), budget);
    const auto* r = dynamic_cast<const archive::LzmaRestartReport*>(report.get());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, archive::LzmaRestartReport::Outcome::NotSearched);
    EXPECT_EQ(int(r->reason), int(c.reason));
    EXPECT_EQ(r->method, c.method);
    // 3 MiB and 1 MiB together, so both files lie in one block.
    EXPECT_EQ(r->uncompressed_size, uint64_t{4} << 20);
    // The block of 4 MiB is above the lowered threshold of 1 MiB, so the missing stream is due to
    // its method and not to its size.
    ScopedThresholds scope(lowered());
    EXPECT_FALSE(opened->reader->unit_of(opened->units.unit(0)));
  }
}

}  // namespace
