// Threads: bzip2 blocks are decoded ahead; the TSan build runs this suite.
// The bzip2 block walker and reader over files made by bzip2 and lbzip2.
#include "core/archive/filter/bzip2.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "support/streams.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace testing_support;

namespace {

struct Point {
  bzip2::WalkStart start;
  uint64_t decoded = 0;
};

// How a walk is made and what decoding ahead did in it.
struct Ahead {
  bool on = false;
  ahead::Limits limits = bzip2::AHEAD_LIMITS;
  ahead::Stats stats;
  int most_threads = 0;  // the most workers seen at once
};

// Walks everything; collects the restart point after every read.
std::string walk_all(const resumable::ReadAt& source, uint64_t size, std::vector<Point>* points,
                     bzip2::WalkStart from = {}, Error* error = nullptr, Ahead* ahead = nullptr) {
  bzip2::BlockWalker w(source, size, from, ahead && ahead->on, ahead ? ahead->limits : bzip2::AHEAD_LIMITS);
  std::string out;
  std::vector<uint8_t> buf(1 << 20);
  if (points) points->push_back({from, 0});
  for (;;) {
    auto n = w.walk_stream(buf);
    if (ahead) ahead->most_threads = std::max(ahead->most_threads, threads_named(bzip2::WORKER_NAME));
    if (!n) {
      if (error) *error = n.error();
      else ADD_FAILURE() << display(n.error());
      if (ahead) ahead->stats = w.ahead_stats();
      return out;
    }
    if (*n == 0) break;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
    if (points && w.at_restart_point())
      points->push_back({{w.block_start(), w.level(), w.combined_crc(), w.at_stream_start()}, out.size()});
  }
  EXPECT_TRUE(w.finished());
  EXPECT_FALSE(w.at_restart_point());
  if (ahead) ahead->stats = w.ahead_stats();
  return out;
}

std::string walk_all(const std::string& bz, std::vector<Point>* points, bzip2::WalkStart from = {},
                     Error* error = nullptr, Ahead* ahead = nullptr) {
  return walk_all(over(bz), bz.size(), points, from, error, ahead);
}

bool operator==(const Point& a, const Point& b) {
  return a.start.bit == b.start.bit && a.start.level == b.start.level && a.start.combined_crc == b.start.combined_crc &&
         a.start.at_stream_start == b.start.at_stream_start && a.decoded == b.decoded;
}

// A drive that returns wrong bytes once: the first read that holds the
// offset comes back with that byte inverted.
resumable::ReadAt wrong_once(const std::string& bytes, uint64_t at) {
  auto seen = std::make_shared<int>(0);
  return [&bytes, at, seen](uint64_t off, std::span<uint8_t> buf) -> Result<size_t> {
    size_t n = TRY(over(bytes)(off, buf));
    if (at >= off && at - off < n && ++*seen == 1) buf[at - off] ^= 0xff;
    return n;
  };
}

Error walk_error(const std::string& bz) {
  Error e("no error");
  walk_all(bz, nullptr, {}, &e);
  return e;
}

// The bit offsets of the block magics bzip2recover finds.
std::vector<uint64_t> recovered_block_starts(const TempDir& dir, const std::string& file) {
  Ran r = run("cd " + sh_quote(dir.path().string()) + " && cp " + sh_quote(file) + " rec.bz2 && bzip2recover rec.bz2");
  std::vector<uint64_t> starts;
  std::regex line("block [0-9]+ runs from ([0-9]+) to");
  for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), line); it != std::sregex_iterator(); ++it)
    starts.push_back(std::stoull((*it)[1]) - 48);
  run("rm -f " + sh_quote((dir / "rec").string()) + "*.bz2 " + sh_quote((dir / "rec.bz2").string()));
  return starts;
}

// The data compressed by bzip2 with `flags`, from dir/data.txt.
std::string bzip2_of(const TempDir& dir, const std::string& data, const std::string& flags) {
  write_file(dir / "data.txt", data);
  Ran r = run("cd " + sh_quote(dir.path().string()) + " && bzip2 " + flags + " -c data.txt > out.bz2");
  EXPECT_EQ(r.status, 0) << r.output;
  return read_file(dir / "out.bz2");
}

const std::string CUT_TEXT =
    std::string("the bzip2 data ends early or is damaged (no CRC-checked boundary). To get the files, ") +
    bzip2::ADVICE;

}  // namespace

TEST(Tarbz2, EveryBlockBoundaryIsARestartPointAndResumesLikeBzip2) {
  TempDir dir;
  write_file(dir / "data.txt", sample_text(460000, 1));
  // bzip2's blocks end at any bit; lbzip2 happens to end its blocks on bytes.
  struct Tool {
    const char* name;
    std::string command;
    bool unaligned;
  } tools[] = {
      {"bzip2", "bzip2 -1 -c data.txt > out.bz2", true},
      {"lbzip2", "lbzip2 -1 -n 3 -c data.txt > out.bz2", false},
  };
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.name);
    NEED_TOOLS(t.name);
    ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && " + t.command).status, 0);
    std::string bz = read_file(dir / "out.bz2");
    std::string full = run("bzip2 -dc " + sh_quote((dir / "out.bz2").string())).output;
    std::vector<Point> points;
    ASSERT_EQ(walk_all(bz, &points), full);

    // The points inside the stream are exactly the block starts after the first.
    std::vector<uint64_t> starts = recovered_block_starts(dir, (dir / "out.bz2").string());
    ASSERT_GE(starts.size(), 4u);
    std::vector<uint64_t> mid;
    for (const Point& p : points)
      if (!p.start.at_stream_start) mid.push_back(p.start.bit);
    EXPECT_EQ(mid, std::vector<uint64_t>(starts.begin() + 1, starts.end()));
    // The first point is the fresh walker's; the last is the end of the stream.
    EXPECT_EQ(points.front().start.bit, 0u);
    EXPECT_EQ(points.front().start.level, 9);
    EXPECT_TRUE(points.back().start.at_stream_start);
    EXPECT_EQ(points.back().start.bit, 8 * bz.size());
    EXPECT_EQ(points.back().start.combined_crc, 0u);

    size_t unaligned = 0;
    for (const Point& p : points) {
      if (p.start.bit % 8) ++unaligned;
      SCOPED_TRACE(text::format("resuming at bit {}", p.start.bit));
      EXPECT_EQ(walk_all(bz, nullptr, p.start), full.substr(p.decoded));
    }
    if (t.unaligned) {
      EXPECT_GE(unaligned, 1u);
    }
  }
}

TEST(Tarbz2, SeveralStreamsAndWhatMayFollowThem) {
  TempDir dir;
  write_file(dir / "a", sample_text(150000, 2));
  write_file(dir / "b", sample_text(120000, 3));
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && bzip2 -1 -k a b").status, 0);
  std::string a = read_file(dir / "a.bz2"), b = read_file(dir / "b.bz2");
  std::string both = a + b;
  std::vector<Point> points;
  EXPECT_EQ(walk_all(both, &points), read_file(dir / "a") + read_file(dir / "b"));
  bool between = false;
  for (const Point& p : points)
    if (p.start.at_stream_start && p.start.bit == 8 * a.size()) between = true;
  EXPECT_TRUE(between);

  EXPECT_EQ(walk_all(a + std::string(300, '\0'), nullptr), read_file(dir / "a"));
  const Error trailing = walk_error(a + std::string(3, '\0') + b);
  EXPECT_EQ(display(trailing),
            text::format("{} bytes which are not compressed data follow the stream at byte {}. From a copy Kestrune "
                         "has not extracted from, `bzip2 -dc ARCHIVE | tar -x` recovers the files, leaving those bytes "
                         "out",
                         3 + b.size(), a.size()));
  EXPECT_TRUE(holds<Unsupported>(trailing));
  EXPECT_FALSE(holds<Damaged>(trailing));
  // An empty stream: its header, the end magic and a combined CRC of 0.
  std::string empty("BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0", 14);
  EXPECT_EQ(walk_all(empty, nullptr), "");
}

TEST(Tarbz2, WalkerErrors) {
  TempDir dir;
  write_file(dir / "c", sample_text(250000, 4));
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && bzip2 -1 -k c").status, 0);
  std::string bz = read_file(dir / "c.bz2");
  const std::string no_stream = std::string(
                                    "the file does not start with a bzip2 stream; the archive is damaged. To "
                                    "get the files, ") +
                                bzip2::ADVICE;
  EXPECT_EQ(display(walk_error("")), no_stream);
  EXPECT_EQ(display(walk_error("PK\x03\x04")), no_stream);
  EXPECT_EQ(display(walk_error("BZh0" + bz.substr(4))),
            std::string("the bzip2 stream at byte 0 has an invalid level; the archive is damaged. To get the files, ") +
                bzip2::ADVICE);
  Error cut = walk_error(bz.substr(0, bz.size() * 2 / 3));
  EXPECT_EQ(display(cut), CUT_TEXT);
  EXPECT_NE(find<CutShort>(cut), nullptr);
  EXPECT_EQ(display(walk_error(bz.substr(0, bz.size() - 2))), CUT_TEXT);
  // A wrong combined CRC in the stream's end.
  std::string bad_crc = bz;
  bad_crc[bz.size() - 2] = static_cast<char>(bad_crc[bz.size() - 2] ^ 0x10);
  EXPECT_EQ(display(walk_error(bad_crc)),
            std::string("the bzip2 stream is damaged (combined CRC mismatch); the archive is damaged. To get the "
                        "files, ") +
                bzip2::ADVICE);
  // A broken first block magic.
  std::string bad_magic = bz;
  bad_magic[5] = static_cast<char>(bad_magic[5] ^ 1);
  EXPECT_EQ(display(walk_error(bad_magic)),
            std::string("the bzip2 block at bit 32 has a damaged header; the archive is damaged. To get the files, ") +
                bzip2::ADVICE);
}

TEST(Tarbz2, DecodingAheadDeliversTheSameBytesAndRestartPoints) {
  TempDir dir;
  write_file(dir / "data.txt", sample_text(1500000, 7));
  // Blocks ending at any bit, on bytes, and a stream for each piece: the
  // tool, its command.
  const std::pair<const char*, std::string> made_by[] = {
      {"bzip2", "bzip2 -1 -c data.txt > out.bz2"},
      {"lbzip2", "lbzip2 -1 -n 3 -c data.txt > out.bz2"},
      {"bzip2", "split -b 150000 --filter='bzip2 -2' data.txt > out.bz2"},
  };
  for (const auto& [tool, command] : made_by) {
    SCOPED_TRACE(command);
    NEED_TOOLS(tool);
    ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && " + command).status, 0);
    std::string bz = read_file(dir / "out.bz2");
    std::vector<Point> alone_points, ahead_points;
    std::string alone = walk_all(bz, &alone_points);
    ASSERT_EQ(alone, read_file(dir / "data.txt"));
    Ahead a{true};
    EXPECT_TRUE(walk_all(bz, &ahead_points, {}, nullptr, &a) == alone);
    EXPECT_EQ(ahead_points, alone_points);
    // Every block came from a job: one point after each, but the last.
    EXPECT_EQ(a.stats.taken, alone_points.size() - 1);
    EXPECT_EQ(a.stats.scheduled, a.stats.taken);
    EXPECT_EQ(a.stats.most_queued, std::min(a.stats.taken, uint64_t{bzip2::AHEAD_LIMITS.queued}));
    EXPECT_GE(a.stats.workers, 1u);
    EXPECT_LE(a.stats.workers, ahead::MAX_WORKERS);
    EXPECT_LE(a.most_threads, static_cast<int>(ahead::MAX_WORKERS));
    EXPECT_LE(a.stats.most_memory, ahead::MEMORY);
    EXPECT_EQ(threads_named(bzip2::WORKER_NAME), 0);
    // From a restart point too.
    const Point& mid = alone_points[alone_points.size() / 2];
    Ahead from{true};
    EXPECT_TRUE(walk_all(bz, nullptr, mid.start, nullptr, &from) == alone.substr(mid.decoded));
  }
}

TEST(Tarbz2, TheBudgetBoundsWhatIsDecodedAhead) {
  TempDir dir;
  std::string bz = bzip2_of(dir, sample_text(4000000, 8), "-9");
  std::vector<Point> points;
  std::string alone = walk_all(bz, &points);
  ASSERT_EQ(alone, read_file(dir / "data.txt"));
  // Room for one job beside the walk's share: a job of a block of this text
  // reserves about 2.8 MB while it is decoded and 0.9 MB once done, so not
  // two at once. The block just delivered gives its room back before the
  // next job is queued: every block still comes from a job.
  Ahead one{true};
  one.limits.workers = 1;
  one.limits.memory = bzip2::walk_share(1) + 3400000;
  EXPECT_TRUE(walk_all(bz, nullptr, {}, nullptr, &one) == alone);
  EXPECT_EQ(one.stats.most_queued, 1u);
  EXPECT_EQ(one.stats.taken, points.size() - 1);
  EXPECT_EQ(one.stats.scheduled, one.stats.taken);
  // The walk's own share and the workers' decoders, and room for two
  // blocks of 900 kB being decoded besides.
  Ahead a{true};
  a.limits.memory = 112 << 20;
  EXPECT_TRUE(walk_all(bz, nullptr, {}, nullptr, &a) == alone);
  EXPECT_GE(a.stats.scheduled, 1u);
  EXPECT_LE(a.stats.most_memory, a.limits.memory);
  // No room beside what the walk and the workers hold: nothing is decoded
  // ahead.
  Ahead none{true};
  none.limits.memory = 32 << 20;
  EXPECT_TRUE(walk_all(bz, nullptr, {}, nullptr, &none) == alone);
  EXPECT_EQ(none.stats.scheduled, 0u);
  EXPECT_EQ(none.stats.workers, 0u);
}

// A block that decodes to far more than a block's first share (a run of
// zeros): its job takes more of the budget as it grows, or gives up when
// there is no room, and the walk decodes the block itself.
TEST(Tarbz2, ABlockThatOutgrowsItsShareIsDecodedByTheWalkWhenTheBudgetIsFull) {
  TempDir dir;
  std::string data = sample_text(1000000, 12) + std::string(40 << 20, '\0') + sample_text(1000000, 13);
  std::string bz = bzip2_of(dir, data, "-9");
  Ahead room{true};
  room.limits.queued = 2;
  EXPECT_TRUE(walk_all(bz, nullptr, {}, nullptr, &room) == data);
  EXPECT_EQ(room.stats.taken, room.stats.scheduled);
  EXPECT_GT(room.stats.most_memory, 40u << 20);
  // One job at a time: a job beside the one that outgrows its room would
  // find the budget full whenever its own block grew while that one held its
  // most, and give up too.
  Ahead tight = room;
  tight.limits.memory = 112 << 20;
  tight.limits.queued = 1;
  EXPECT_TRUE(walk_all(bz, nullptr, {}, nullptr, &tight) == data);
  EXPECT_EQ(tight.stats.taken, tight.stats.scheduled - 1);
  EXPECT_LE(tight.stats.most_memory, tight.limits.memory);
}

TEST(Tarbz2, DamageFailsAtTheSamePointDecodedAheadOrNot) {
  TempDir dir;
  std::string bz = bzip2_of(dir, sample_text(1500000, 9), "-1");
  std::vector<uint64_t> starts = recovered_block_starts(dir, (dir / "out.bz2").string());
  ASSERT_GE(starts.size(), 6u);
  const uint64_t third = starts[2];
  // The third block's stored CRC, and a byte of its body.
  std::string bad_crc = bz, bad_body = bz;
  bad_crc[(third + 56) / 8] = static_cast<char>(bad_crc[(third + 56) / 8] ^ 0x01);
  bad_body[(third + 8000) / 8] = static_cast<char>(bad_body[(third + 8000) / 8] ^ 0x20);
  for (const std::string* bad : {&bad_crc, &bad_body}) {
    Error alone("none"), ahead("none");
    std::vector<Point> alone_points, ahead_points;
    std::string a = walk_all(*bad, &alone_points, {}, &alone);
    Ahead on{true};
    std::string b = walk_all(*bad, &ahead_points, {}, &ahead, &on);
    EXPECT_NE(display(alone), "none");
    EXPECT_EQ(display(ahead), display(alone));
    EXPECT_EQ(ahead_points, alone_points);
    EXPECT_EQ(alone_points.back().start.bit, third);
    EXPECT_TRUE(a == b);
  }
}

TEST(Tarbz2, ABlockThatFailedAheadButProvesWhenReadAgainStopsTheWalk) {
  TempDir dir;
  std::string bz = bzip2_of(dir, sample_text(1500000, 10), "-1");
  std::vector<uint64_t> starts = recovered_block_starts(dir, (dir / "out.bz2").string());
  // A block well past the stream's header, which the walk reads itself.
  size_t k = 0;
  while (k + 1 < starts.size() && starts[k] < 8 * 300000) ++k;
  ASSERT_LT(k + 1, starts.size());
  const uint64_t at = (starts[k] + 4000) / 8;
  // Read once, by the walk itself: the block has no CRC-checked boundary.
  Error alone("none");
  walk_all(wrong_once(bz, at), bz.size(), nullptr, {}, &alone);
  EXPECT_NE(display(alone).find("no CRC-checked boundary"), std::string::npos) << display(alone);
  // Read ahead, then again by the walk: the two readings disagree.
  Error ahead("none");
  Ahead on{true};
  std::vector<Point> points;
  walk_all(wrong_once(bz, at), bz.size(), &points, {}, &ahead, &on);
  EXPECT_EQ(display(ahead),
            text::format("the bzip2 block at bit {} failed its check as it was decoded ahead and passed it when it "
                         "was read a second time, so one of the two readings returned wrong bytes. Run the same "
                         "command again; if this keeps happening, the drive, its connection or the computer's "
                         "memory is unreliable",
                         starts[k]));
  EXPECT_EQ(points.back().start.bit, starts[k]);
}

TEST(Tarbz2, DroppingTheWalkerEndsItsWorkers) {
  TempDir dir;
  std::string bz = bzip2_of(dir, sample_text(3000000, 11), "-1");
  {
    bzip2::BlockWalker w(over(bz), bz.size(), {}, true);
    std::vector<uint8_t> buf(4096);
    ASSERT_TRUE(w.walk_stream(buf));
    EXPECT_GT(w.ahead_stats().workers, 0u);
    EXPECT_GT(threads_named(bzip2::WORKER_NAME), 0);
  }
  EXPECT_EQ(threads_named(bzip2::WORKER_NAME), 0);
}

// ---- the reader ----

namespace {

storage::StoragePtr open_storage(const std::filesystem::path& p) {
  auto s = storage::open(p, false);
  EXPECT_TRUE(s) << display(s.error());
  return s ? *s : nullptr;
}

Result<std::map<std::string, std::string>> pass_data(const archive::ArchiveReader& reader, const archive::Unit& unit,
                                                     std::map<std::string, uint64_t>* written = nullptr) {
  std::map<std::string, std::string> out;
  auto pass = TRY(reader.start_pass(1));
  TRY(pass->run(unit, [&](const archive::UnitEntry& e, storage::Reader& r) -> Result<void> {
    if (written) (*written)[e.path] = e.written;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      size_t n = TRY(r.read(buf));
      if (n == 0) break;
      out[e.path].append(reinterpret_cast<char*>(buf.data()), n);
    }
    return {};
  }));
  return out;
}

}  // namespace

TEST(Tarbz2, ReaderResumesInsideAnEntryAtAnUnalignedBoundary) {
  TempDir dir;
  ASSERT_EQ(run("mkdir -p " + sh_quote((dir / "t").string())).status, 0);
  std::string big = sample_text(500000, 5);
  write_file(dir / "t/big", big);
  write_file(dir / "t/after", "after\n");
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && tar cf - t/big t/after | bzip2 -1 > t.tar.bz2").status, 0);
  auto opened = bzip2::open_reader(open_storage(dir / "t.tar.bz2"), nullptr, false);
  ASSERT_TRUE(opened) << display(opened.error());
  EXPECT_EQ(archive::kind_name(opened->kind), "tar.bz2");
  EXPECT_EQ(opened->reader->no_release_reason(), std::nullopt);
  auto all = pass_data(*opened->reader, opened->units.unit(0));
  ASSERT_TRUE(all) << display(all.error());
  EXPECT_EQ((*all)["t/big"], big);
  EXPECT_EQ((*all)["t/after"], "after\n");

  auto cursor = opened->reader->open_cursor(nullptr);
  ASSERT_TRUE(cursor);
  std::optional<stream::Resume> chosen;
  for (;;) {
    auto ev = (*cursor)->next(1 << 20);
    ASSERT_TRUE(ev) << display(ev.error());
    ASSERT_FALSE(std::holds_alternative<stream::EndEvent>(*ev));
    if (!std::holds_alternative<stream::RestartPointEvent>(*ev)) continue;
    auto r = (*cursor)->resume_point();
    ASSERT_TRUE(r) << display(r.error());
    EXPECT_EQ((*cursor)->byte_position(), r->bit / 8);
    if (r->bit % 8 && r->stream->at.is<stream::TarAt::File>()) {
      chosen = *r;
      break;
    }
  }
  ASSERT_TRUE(chosen) << "no unaligned point inside an entry";
  EXPECT_EQ(chosen->stream->kind, stream::StreamKind::Bzip2);
  EXPECT_EQ(chosen->stream->level, 1);
  EXPECT_FALSE(chosen->stream->member_start);
  auto again = bzip2::open_reader(open_storage(dir / "t.tar.bz2"), &*chosen, false);
  ASSERT_TRUE(again) << display(again.error());
  std::map<std::string, uint64_t> written;
  auto rest = pass_data(*again->reader, again->units.unit(0), &written);
  ASSERT_TRUE(rest) << display(rest.error());
  EXPECT_EQ(written["t/big"], chosen->written);
  EXPECT_EQ((*rest)["t/big"], big.substr(chosen->written));
  EXPECT_EQ((*rest)["t/after"], "after\n");

  // Journal points that do not fit.
  auto refused = [&](stream::Resume r) {
    auto o = bzip2::open_reader(open_storage(dir / "t.tar.bz2"), &r, false);
    return o ? std::string("opened") : display(o.error());
  };
  const std::string ctx = "checking t.tar.bz2 (nothing was changed): ";
  stream::Resume no_crc = *chosen;
  no_crc.stream->combined_crc.reset();
  EXPECT_EQ(refused(no_crc),
            ctx + "the journal lacks the bzip2 combined CRC; restore the original journal before resuming");
  stream::Resume no_level = *chosen;
  no_level.stream->level.reset();
  EXPECT_EQ(refused(no_level), ctx + "the journal lacks the bzip2 level; restore the original journal before resuming");
  stream::Resume level0 = *chosen;
  level0.stream->level = 0;
  EXPECT_EQ(refused(level0), ctx +
                                 "the journal's bzip2 resume point is inconsistent; the archive was not changed. "
                                 "Restore the original journal before resuming");
  stream::Resume zstd = *chosen;
  zstd.stream->kind = stream::StreamKind::Zstd;
  EXPECT_EQ(refused(zstd), ctx + "the journal's resume point belongs to a zstd frame of a tar, not this archive's");
  stream::Resume claims = *chosen;
  claims.stream->at = stream::TarAt::Boundary{};
  EXPECT_EQ(refused(claims), ctx +
                                 "the journal's resume point claims a file is open where none is; the archive will "
                                 "not be modified");
}

TEST(Tarbz2, CutAndSingleFiles) {
  TempDir dir;
  write_file(dir / "log.txt", sample_text(300000, 6));
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) +
                " && bzip2 -1 -k log.txt && head -c 20000 log.txt.bz2 > "
                "cut.bz2")
                .status,
            0);
  auto single = bzip2::open_reader_explained(open_storage(dir / "log.txt.bz2"), nullptr);
  ASSERT_TRUE(single) << display(single.error());
  EXPECT_EQ(archive::kind_name(single->kind), "bz2");
  ASSERT_EQ(single->units.unit(0).entries.size(), 1u);
  EXPECT_EQ(single->units.unit(0).entries[0].path, "log.txt");
  auto data = pass_data(*single->reader, single->units.unit(0));
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["log.txt"], read_file(dir / "log.txt"));

  auto tar = bzip2::open_reader(open_storage(dir / "cut.bz2"), nullptr, false);
  ASSERT_FALSE(tar);
  EXPECT_TRUE(holds<Damaged>(tar.error()));
  EXPECT_EQ(display(tar.error()), "checking cut.bz2 (nothing was changed): " + CUT_TEXT);
  auto file = bzip2::open_reader_explained(open_storage(dir / "cut.bz2"), nullptr);
  ASSERT_FALSE(file);
  EXPECT_TRUE(holds<Damaged>(file.error()));
  EXPECT_TRUE(holds<CutShort>(file.error()));
  EXPECT_EQ(display(file.error()),
            "checking cut.bz2 (nothing was changed): the bzip2 data ends early or is damaged (no CRC-checked "
            "boundary). To get the files, copy or download the archive again. From a copy Kestrune has not extracted "
            "from, `bzip2 -dc ARCHIVE > NAME` recovers the data before the damage");
  auto probed = bzip2::probe(*open_storage(dir / "log.txt.bz2"));
  ASSERT_TRUE(probed);
  EXPECT_EQ(std::string(probed->begin(), probed->end()), read_file(dir / "log.txt").substr(0, 512));
}

namespace {

// The streams fed to a pipe walker `chunk` bytes at a time.
Piped pipe_walk(const std::string& bz, size_t chunk, ahead::Limits limits = bzip2::PipeWalker::pipe_limits()) {
  bzip2::PipeWalker w(pipe_of(bz, chunk), "tar.bz2", limits);
  return drain(w);
}

}  // namespace

TEST(Tarbz2, APipeDecodesItsBlocksAheadToTheBytesOfOneDecoder) {
  TempDir dir;
  const std::string text = sample_text(1500000, 21);
  std::string bz = bzip2_of(dir, text, "-1");
  std::string empty("BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0", 14);
  std::string small = bzip2_of(dir, sample_text(5000, 22), "-9");
  std::string zeros = std::string(30 << 20, '\0') + sample_text(200000, 23);
  std::string run = bzip2_of(dir, zeros, "-9");
  ahead::Limits tight = bzip2::PipeWalker::pipe_limits();
  tight.memory = 112 << 20;
  struct Case {
    std::string bz, want;
    size_t chunk;
    ahead::Limits limits;
  };
  const ahead::Limits normal = bzip2::PipeWalker::pipe_limits();
  for (const Case& c : std::vector<Case>{{bz, text, 1000, normal},
                                         {bz, text, 1 << 20, normal},
                                         {bz + empty + small, text + sample_text(5000, 22), 4099, normal},
                                         {run, zeros, 65536, normal},
                                         {run, zeros, 65536, tight}}) {
    Piped p = pipe_walk(c.bz, c.chunk, c.limits);
    EXPECT_FALSE(p.error) << display(*p.error);
    EXPECT_TRUE(p.out == c.want) << p.out.size() << " of " << c.want.size();
    EXPECT_LE(p.stats.most_memory, c.limits.memory);
  }
  Piped p = pipe_walk(bz, 65536);
  if (usable_cores() > 1) {
    EXPECT_GT(p.stats.workers, 1u);
  }
  EXPECT_GT(p.stats.taken, 10u);
}

// Damage reads as the one-stream decoder's, and no byte of a damaged block is
// handed on: what comes out ends where the block begins.
TEST(Tarbz2, APipeStopsBeforeADamagedBlockWithTheDecodersWords) {
  TempDir dir;
  const std::string text = sample_text(1500000, 9);
  std::string bz = bzip2_of(dir, text, "-1");
  std::vector<uint64_t> starts = recovered_block_starts(dir, (dir / "out.bz2").string());
  ASSERT_GE(starts.size(), 6u);
  const uint64_t third = starts[2];
  std::vector<Point> points;
  walk_all(bz, &points);
  uint64_t before_third = 0;
  for (const Point& pt : points)
    if (pt.start.bit == third) before_third = pt.decoded;
  ASSERT_GT(before_third, 0u);
  // The last block: the search for its end runs into the end of the input.
  uint64_t before_last = 0;
  for (const Point& pt : points)
    if (pt.start.bit == starts.back()) before_last = pt.decoded;
  ASSERT_GT(before_last, before_third);
  std::string bad_last = bz;
  const size_t in_last = (starts.back() / 8 + 12 + bz.size() - 12) / 2;
  bad_last[in_last] = static_cast<char>(bad_last[in_last] ^ 0x20);
  std::string bad_body = bz, bad_crc = bz, bad_combined = bz, bad_magic = bz;
  bad_body[(third + 8000) / 8] = static_cast<char>(bad_body[(third + 8000) / 8] ^ 0x20);
  bad_crc[(third + 56) / 8] = static_cast<char>(bad_crc[(third + 56) / 8] ^ 0x01);
  bad_combined[bz.size() - 2] = static_cast<char>(bad_combined[bz.size() - 2] ^ 0x10);
  bad_magic[5] = static_cast<char>(bad_magic[5] ^ 1);
  const std::string damaged = display(codecs::damaged(codecs::BZIP2_DAMAGED));
  const std::string cut = display(codecs::ends_early("tar.bz2"));
  struct Case {
    std::string bz, error;
    uint64_t delivered;
  };
  for (const Case& c : std::vector<Case>{
           {bad_body, damaged, before_third},
           {bad_last, damaged, before_last},
           {bad_crc, damaged, before_third},
           {bad_combined, damaged, text.size()},
           {bad_magic, damaged, 0},
           {bz + "X", display(codecs::trailing_data(1, bz.size(), "bzip2")), text.size()},
           {bz + std::string(3, '\0') + "X", display(codecs::trailing_data(4, bz.size(), "bzip2")), text.size()},
           {bz + "BZ", cut, text.size()},
           {bz.substr(0, third / 8 + 2000), cut, before_third},
           {"BZh9", cut, 0}}) {
    Piped p = pipe_walk(c.bz, 4099);
    ASSERT_TRUE(p.error);
    EXPECT_EQ(display(*p.error), c.error);
    EXPECT_EQ(p.out.size(), c.delivered);
    EXPECT_TRUE(p.out == text.substr(0, p.out.size()));
  }
  // Zero padding after the last stream is its end, as in a file; data after
  // it is no damage.
  Piped padded = pipe_walk(bz + std::string(3, '\0'), 4099);
  EXPECT_FALSE(padded.error) << display(*padded.error);
  EXPECT_TRUE(padded.out == text);
  Piped trailing = pipe_walk(bz + "PK\x03\x04", 4099);
  ASSERT_TRUE(trailing.error);
  EXPECT_TRUE(holds<Unsupported>(*trailing.error));
  EXPECT_FALSE(holds<DamagedData>(*trailing.error));
}
