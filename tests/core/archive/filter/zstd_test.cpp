// Threads: zstd frames are decoded ahead; the TSan build runs this suite.
// The zstd frame scan, the frame walker and the no-release reasons, over
// files made by zstd and pzstd.
#include "core/archive/filter/zstd.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "support/streams.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace testing_support;

namespace {

// A place where a walk could be resumed: `index` is the place in the archive of the frame that
// comes next, and `decoded` is the count of bytes handed out before it.
struct Point {
  size_t index = 0;
  uint64_t decoded = 0;
};

// How a walk is made and what decoding ahead did in it.
struct Ahead {
  // False walks the frames without workers, as a null `Ahead*` does, but the stats are still
  // filled in.
  bool on = false;
  ahead::Limits limits;
  ahead::Stats stats;
  int most_threads = 0;  // the most workers seen at once
};

// Drains a FrameWalker and returns what it delivered, which after a failure is the part before it.
// A caller that expects a failure must pass `error`; without it the failure is reported against
// the test. `before` is the number of frames that lie ahead of `frames[0]` in the archive, 0 for a
// walk from the start.
std::string walk_all(const resumable::ReadAt& source, const std::vector<zstd::ZstdFrame>& frames, uint64_t before,
                     std::vector<Point>* points = nullptr, Error* error = nullptr, size_t step = 1 << 20,
                     Ahead* ahead = nullptr) {
  zstd::FrameWalker w(source, frames, before, ahead && ahead->on, ahead ? ahead->limits : ahead::Limits{});
  std::string out;
  std::vector<uint8_t> buf(step);
  for (;;) {
    auto n = w.walk_frames(buf);
    // Sampled after each call while the walker is alive, so a short peak between two calls can be
    // missed. That suits the tests, which check only that the number stays under a limit.
    if (ahead) ahead->most_threads = std::max(ahead->most_threads, threads_named(zstd::WORKER_NAME));
    if (!n) {
      if (error) *error = n.error();
      else ADD_FAILURE() << display(n.error());
      break;
    }
    // Zero bytes is the end of the last frame, not an empty frame on the way.
    if (*n == 0) break;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
    // Taken after the append, so `out.size()` includes the bytes of this call. The totals match
    // frame sizes only because a call stops at a frame's end: with 65536 byte steps a 300000 byte
    // frame ends on a short fifth call.
    if (points && w.at_restart_point()) points->push_back({w.index(), out.size()});
  }
  // Must be read here, before the walker is destroyed on return.
  if (ahead) ahead->stats = w.ahead_stats();
  return out;
}

std::string walk_all(const std::string& zst, const std::vector<zstd::ZstdFrame>& frames, uint64_t before,
                     std::vector<Point>* points = nullptr, Error* error = nullptr, size_t step = 1 << 20,
                     Ahead* ahead = nullptr) {
  return walk_all(over(zst), frames, before, points, error, step, ahead);
}

// The default start scans from the first byte. A resume passes {true, bit offset, frames before
// it}, and the frames returned are then only those from that offset on.
Result<std::vector<zstd::ZstdFrame>> scan(const std::string& zst, zstd::ScanStart start = {}) {
  return zstd::scan_frames(over(zst), zst.size(), start);
}

// From standard input the size is unknown: no content size, a window descriptor.
std::string zstd_of(const TempDir& dir, const std::string& data, const std::string& flags, bool from_stdin = false) {
  // Each call overwrites `in` and `out.zst`, so only the returned string keeps an earlier result.
  write_file(dir / "in", data);
  Ran r = run("zstd -q -f " + flags + " -c " + (from_stdin ? "< " : "") + sh_quote((dir / "in").string()) + " > " +
              sh_quote((dir / "out.zst").string()));
  EXPECT_EQ(r.status, 0) << r.output;
  return read_file(dir / "out.zst");
}

// The ending of the errors that call an archive damaged or truncated. Errors about a resume point
// and about an archive with no frame at all do not carry it.
const std::string ADVICE = std::string(". To get the files, ") + zstd::ADVICE;

// `data` cut into pieces compressed one by one, as a pipe gives them to
// zstd (no content size in their headers), then `tail` compressed from a
// file (with one).
std::string frames_of(const TempDir& dir, const std::string& data, size_t piece, const std::string& tail) {
  // `split --filter` runs one zstd per piece, in order and on the same output, so every piece
  // becomes a frame of its own. The tail adds one more: 5000000 bytes in pieces of 400000 give 13
  // frames, 14 with the tail.
  write_file(dir / "pieces", data);
  write_file(dir / "tail", tail);
  Ran r = run("cd " + sh_quote(dir.path().string()) + " && split -b " + std::to_string(piece) +
              " --filter='zstd -q -3 -c' pieces > frames.zst && zstd -q -3 -c tail >> frames.zst");
  EXPECT_EQ(r.status, 0) << r.output;
  return read_file(dir / "frames.zst");
}

// Lets gtest compare whole vectors of points.
bool operator==(const Point& a, const Point& b) { return a.index == b.index && a.decoded == b.decoded; }

}  // namespace

TEST(Tarzst, FramesAreRestartPointsAndResumeLikeZstd) {
  TempDir dir;
  std::string a = sample_text(300000, 1), b = sample_text(200000, 2), c = sample_text(100000, 3);
  // The three frames differ on purpose: with a checksum, without one, and at another level.
  std::string za = zstd_of(dir, a, "-3"), zb = zstd_of(dir, b, "-3 --no-check"), zc = zstd_of(dir, c, "-19");
  // A skippable frame between the second and the third.
  std::string skip("\x50\x2a\x4d\x18\x05\0\0\0hello", 13);
  // The skippable frame is 13 bytes: 4 of magic, 4 of little-endian length (5) and the 5 of
  // "hello". It decodes to nothing, so the output must be just a + b + c.
  std::string all = za + zb + skip + zc;
  write_file(dir / "all.zst", all);
  std::string full = run("zstd -dc " + sh_quote((dir / "all.zst").string())).output;
  ASSERT_EQ(full, a + b + c);

  auto frames = scan(all);
  ASSERT_TRUE(frames) << display(frames.error());
  // The skippable frame is not listed, but its bytes count: the third frame starts after it, while
  // the second ends where it begins.
  ASSERT_EQ(frames->size(), 3u);
  EXPECT_EQ((*frames)[0].start, 0u);
  EXPECT_EQ((*frames)[1].start, za.size());
  EXPECT_EQ((*frames)[2].start, za.size() + zb.size() + skip.size());
  EXPECT_EQ((*frames)[2].end, all.size());
  EXPECT_TRUE((*frames)[0].has_checksum);
  EXPECT_FALSE((*frames)[1].has_checksum);
  // zstd read a named file here, so it could write the size in the header.
  EXPECT_TRUE((*frames)[0].size_known);
  EXPECT_EQ((*frames)[0].content_size, a.size());

  std::vector<Point> points;
  ASSERT_EQ(walk_all(all, *frames, 0, &points, nullptr, 65536), full);
  std::vector<std::pair<size_t, uint64_t>> seen;
  for (const Point& p : points) seen.push_back({p.index, p.decoded});
  // Two points for three frames: {1, 300000} and {2, 500000}. The end of the last frame is no
  // restart point, as nothing follows it.
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, uint64_t>>{{1, a.size()}, {2, a.size() + b.size()}}));

  // Resuming at each frame: the scan from there, the rest of the bytes.
  for (const Point& p : points) {
    // A resume offset is in bits, so a frame's byte offset is multiplied by 8. For the third frame
    // this is the frame's own start, past the skippable one.
    uint64_t at = (*frames)[p.index].start;
    auto rest = scan(all, {true, 8 * at, p.index});
    ASSERT_TRUE(rest) << display(rest.error());
    // Resuming at index 1 leaves two frames, at index 2 one.
    EXPECT_EQ(rest->size(), frames->size() - p.index);
    EXPECT_EQ(walk_all(all, *rest, p.index), full.substr(p.decoded));
  }
}

TEST(Tarzst, NoReleaseReasons) {
  TempDir dir;
  std::string data = sample_text(3000000, 4);
  // zstd's threads still write one frame.
  std::string one = zstd_of(dir, data, "-1 -T0 -B1MiB");
  auto single = scan(one);
  ASSERT_TRUE(single) << display(single.error());
  EXPECT_EQ(single->size(), 1u);
  // The third argument is the noun put in the message; "file" is used further down for a single
  // compressed file.
  EXPECT_EQ(zstd::no_release_reason(*single, 0, "tar", false),
            "the archive's whole tar is inside one zstd frame, so nothing of the archive can be freed as it is "
            "extracted");
  // The same frame gives no reason once the last argument is true.
  EXPECT_EQ(zstd::no_release_reason(*single, 0, "tar", true), std::nullopt);
  // After a resume point, the frames before count.
  EXPECT_EQ(zstd::no_release_reason(*single, 3, "tar", false), std::nullopt);

  // Several frames: pieces compressed one by one, and pzstd's output.
  write_file(dir / "big", data);
  // 3000000 bytes in pieces of 700000 are four full ones and one of 200000, hence five frames. The
  // shell expands `part.*` in sorted order, which is the order split named them in, so the frames
  // decode back to the input.
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) +
                " && split -b 700000 big part. && for p in part.*; do zstd -q -c $p; done > several.zst")
                .status,
            0);
  auto several = scan(read_file(dir / "several.zst"));
  ASSERT_TRUE(several) << display(several.error());
  EXPECT_EQ(several->size(), 5u);
  EXPECT_EQ(zstd::no_release_reason(*several, 0, "tar", false), std::nullopt);
  EXPECT_EQ(walk_all(read_file(dir / "several.zst"), *several, 0), data);
  // pzstd is not installed everywhere; without it this part is passed over and the rest still
  // runs.
  if (tool_ready("pzstd")) {
    ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && pzstd -q -p 4 -1 big -o p.zst").status, 0);
    std::string p = read_file(dir / "p.zst");
    auto pf = scan(p);
    ASSERT_TRUE(pf) << display(pf.error());
    EXPECT_GE(pf->size(), 2u);  // with skippable frames before each
    EXPECT_EQ(zstd::no_release_reason(*pf, 0, "tar", false), std::nullopt);
    EXPECT_EQ(walk_all(p, *pf, 0), data);
  }

  // A single frame without a checksum has two reasons against freeing, and one message must give
  // both.
  std::string unchecked = zstd_of(dir, "a file", "--no-check");
  auto u = scan(unchecked);
  ASSERT_TRUE(u);
  EXPECT_EQ(zstd::no_release_reason(*u, 0, "file", false),
            "the archive's whole file is inside one zstd frame and its frames carry no checksum, so nothing of it can "
            "be freed as it is extracted");
  // Five checked frames and one unchecked: a single frame without a checksum is enough to rule out
  // freeing for the whole archive.
  std::vector<zstd::ZstdFrame> mixed = *several;
  mixed.push_back((*u)[0]);
  EXPECT_EQ(zstd::no_release_reason(mixed, 0, "tar", false),
            "the archive's zstd frames do not all carry a checksum, so damage inside them could not be detected before "
            "the bytes behind are freed");
}

TEST(Tarzst, RefusedFrames) {
  TempDir dir;
  // A window beyond 1 GiB.
  write_file(dir / "in", sample_text(200000, 5));
  // The input goes through standard input because zstd shrinks the window to fit a size it knows.
  // Unknown, the header keeps the full 2^31 bytes, shown as 2.1 GB, against the limit of 2^30,
  // shown as 1.1 GB.
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && zstd -q --long=31 -c < in > long.zst").status, 0);
  auto longer = scan(read_file(dir / "long.zst"));
  ASSERT_FALSE(longer);
  EXPECT_NE(find<Unsupported>(longer.error()), nullptr);
  EXPECT_EQ(display(longer.error()),
            "a frame of the archive needs a 2.1 GB window, beyond the 1.1 GB limit, so it cannot be decoded here. "
            "Recompress it without --long, or extract it with another program");
  // The smallest power of two that holds the size: 2^30 fits exactly, 1000 rounds up to 1024 =
  // 2^10, and 2097153 is one more than 2^21, so it needs 22.
  EXPECT_EQ(zstd::window_log_for(1073741824), 30);
  EXPECT_EQ(zstd::window_log_for(1000), 10);
  EXPECT_EQ(zstd::window_log_for(2097153), 22);

  // A frame that names a dictionary (ID 7, one byte after the window descriptor).
  std::string plain = zstd_of(dir, sample_text(5000, 6), "-3", true);
  // Byte 4 is the frame header descriptor, after the magic. Its low two bits give the length of
  // the dictionary ID, and 0x20 marks a single segment, which has no window descriptor. Both must
  // be clear for the edits below to hit the right bytes.
  ASSERT_EQ(plain[4] & 0x23, 0);  // no dictionary, not single-segment
  // Setting the low bits to 1 declares a one-byte ID. The window descriptor stays at byte 5, the 7
  // goes in after it, and all that follows moves up by one.
  std::string dict = plain.substr(0, 4) + char(plain[4] | 1) + plain[5] + '\x07' + plain.substr(6);
  auto d = scan(dict);
  ASSERT_FALSE(d);
  EXPECT_NE(find<Unsupported>(d.error()), nullptr);
  EXPECT_EQ(display(d.error()),
            "a frame of the archive needs the zstd dictionary 7, and dictionaries are not supported");

  const std::string ctx = "reading the zstd stream's structure: ";
  std::string reserved_bit = plain;
  // Bit 0x08 of the descriptor must be zero in a valid header.
  reserved_bit[4] = static_cast<char>(reserved_bit[4] | 0x08);
  std::string reserved_type = plain;
  // The descriptor's top two bits give the length of the content size field: 0 means none here, as
  // the frame is not single-segment, and 1, 2 and 3 mean 2, 4 and 8 bytes.
  uint64_t fcs = (plain[4] & 0xC0) == 0 ? 0 : 1u << ((static_cast<uint8_t>(plain[4]) >> 6));
  // 4 bytes of magic, the descriptor and the window descriptor make 6; the first block header
  // starts after the size field.
  size_t block = 6 + fcs;
  // The block type is in bits 1 and 2 of the block header's first byte. Setting both gives type 3,
  // which the format reserves.
  reserved_type[block] = static_cast<char>(reserved_type[block] | 0x06);
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty", "", ctx + "the archive holds no zstd frame"},
      {"not a frame", "hello world",
       ctx + "the bytes at offset 0 are not a zstd frame header; the archive is damaged" + ADVICE},
      {"garbage after", plain + "junk",
       ctx + text::format("the bytes at offset {} are not a zstd frame header; the archive is damaged", plain.size()) +
           ADVICE},
      {"short tail", plain + "ab", ctx + "the archive ends 2 bytes into a zstd frame header; it is truncated" + ADVICE},
      {"magic only", plain.substr(0, 4), ctx + "the archive ends inside a zstd frame header; it is truncated" + ADVICE},
      {"reserved bit", reserved_bit, ctx + "a zstd frame header sets a reserved bit; the archive is damaged" + ADVICE},
      {"reserved block type", reserved_type,
       ctx + "a zstd frame uses a reserved block type; the archive is damaged" + ADVICE},
      {"cut checksum", plain.substr(0, plain.size() - 2),
       ctx + "the archive ends before a zstd frame's checksum; it is truncated" + ADVICE},
      {"skippable past the end", std::string("\x5f\x2a\x4d\x18\xff\0\0\0", 8) + "abc",
       ctx + "a skippable zstd frame says it holds 255 bytes, more than the archive has; it is truncated" + ADVICE},
  };
  // Each input must fail in the scan itself, before anything is decoded, and none as Unsupported:
  // that kind is kept for sound frames this program cannot decode.
  for (const Case& c : cases) {
    auto r = scan(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(display(r.error()), c.error) << c.what;
    EXPECT_EQ(find<Unsupported>(r.error()), nullptr) << c.what;
  }
}

TEST(Tarzst, ResumeScansAndDamagedFrames) {
  TempDir dir;
  std::string a = sample_text(100000, 7), b = sample_text(100000, 8);
  std::string za = zstd_of(dir, a, "-3"), zb = zstd_of(dir, b, "-3");
  std::string skip("\x50\x2a\x4d\x18\x01\0\0\0x", 9);
  std::string all = za + skip + zb;
  const std::string ctx = "reading the zstd stream's structure: ";
  struct Case {
    // In bits. The cases are half a byte past a boundary, one byte past the end, byte 10 inside
    // the first frame, the skippable frame's start, and the exact end. The skippable frame is
    // refused although it is a real boundary, since a resume point must name a frame that holds
    // data.
    uint64_t bit;
    std::string error;
  } cases[] = {
      {8 * za.size() + 4, ctx + "the journal's resume point is not on a zstd frame boundary; the archive will not be "
                                "modified"},
      {8 * (all.size() + 1), ctx + "the journal's resume point is past the end of the archive"},
      {8 * 10, ctx + "the journal's resume point does not name a zstd frame header; the archive will not be modified"},
      {8 * za.size(), ctx + "the journal's resume point does not name a zstd frame header; the archive will not be "
                            "modified"},
      {8 * all.size(),
       ctx + "the archive holds no zstd frame from the journal's resume point; it will not be modified"},
  };
  for (const Case& c : cases) {
    auto r = scan(all, {true, c.bit, 1});
    ASSERT_FALSE(r) << c.bit;
    EXPECT_EQ(display(r.error()), c.error);
  }

  // A content checksum that does not match: the error names the frame,
  // counted from the archive's first frame, and no point follows it.
  std::string bad = all;
  // The archive's last byte belongs to the second frame's checksum. The scan reads only the
  // structure, so it still succeeds and the damage shows first in the walk.
  bad[bad.size() - 1] = static_cast<char>(bad[bad.size() - 1] ^ 0x40);
  auto frames = scan(bad);
  ASSERT_TRUE(frames);
  std::vector<Point> points;
  Error e("none");
  std::string got = walk_all(bad, *frames, 0, &points, &e, 65536);
  EXPECT_NE(display(e).find("zstd frame 2"), std::string::npos) << display(e);
  EXPECT_NE(display(e).find("the archive is damaged"), std::string::npos) << display(e);
  // Only the point after the first frame. A point after the damaged one would let its bytes be
  // given up unverified.
  EXPECT_EQ(points.size(), 1u);
  // The failing call delivers nothing, so the output stays short of the full size.
  EXPECT_LT(got.size(), a.size() + b.size());
  // After a resume the frame keeps its number in the archive.
  auto rest = scan(bad, {true, 8 * (za.size() + skip.size()), 1});
  ASSERT_TRUE(rest) << display(rest.error());
  Error e2("none");
  // The damaged frame is first in `rest`, and it is the 1 passed as `before` that makes the
  // message say frame 2.
  walk_all(bad, *rest, 1, nullptr, &e2);
  EXPECT_NE(display(e2).find("zstd frame 2"), std::string::npos) << display(e2);
}

TEST(Tarzst, DecodingAheadDeliversTheSameBytesAndPoints) {
  TempDir dir;
  std::string data = sample_text(5000000, 11), tail = sample_text(300000, 12);
  std::string zst = frames_of(dir, data, 400000, tail);
  auto frames = scan(zst);
  ASSERT_TRUE(frames) << display(frames.error());
  ASSERT_EQ(frames->size(), 14u);
  EXPECT_FALSE((*frames)[0].size_known);
  EXPECT_TRUE(frames->back().size_known);
  // What a frame without a declared size may decode to, from its blocks.
  EXPECT_GE((*frames)[0].decoded_bound, 400000u);
  EXPECT_LE((*frames)[0].decoded_bound, 400000u + 131072u);
  std::vector<Point> inline_points, ahead_points;
  // The walk without workers is the reference. A step of 300000 is smaller than a full piece, so
  // such a frame is handed out over more than one call.
  std::string alone = walk_all(zst, *frames, 0, &inline_points, nullptr, 300000);
  ASSERT_EQ(alone, data + tail);
  Ahead a{true};
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of text.
  EXPECT_TRUE(walk_all(zst, *frames, 0, &ahead_points, nullptr, 300000, &a) == alone);
  EXPECT_EQ(ahead_points, inline_points);
  // Every frame must go through the workers, the last included; if the walk decoded one itself,
  // `taken` would fall short.
  EXPECT_EQ(a.stats.scheduled, frames->size());
  EXPECT_EQ(a.stats.taken, frames->size());
  // The 14 frames are enough to fill the queue to its limit.
  EXPECT_EQ(a.stats.most_queued, ahead::MAX_QUEUED);
  EXPECT_GE(a.stats.workers, 1u);
  EXPECT_LE(a.stats.workers, ahead::MAX_WORKERS);
  EXPECT_LE(a.most_threads, static_cast<int>(ahead::MAX_WORKERS));
  EXPECT_LE(a.stats.most_memory, ahead::MEMORY);
  // walk_all has destroyed its walker by now, so no worker may be left.
  EXPECT_EQ(threads_named(zstd::WORKER_NAME), 0);

  // A budget of two and a half frames: two in flight at a time. (The empty
  // frame at the end is decoded by the walk.)
  std::string even = frames_of(dir, data.substr(0, 4000000), 400000, "");
  auto pieces = scan(even);
  ASSERT_TRUE(pieces) << display(pieces.error());
  uint64_t most = 0;
  for (const zstd::ZstdFrame& f : *pieces) most = std::max(most, zstd::memory_estimate(f));
  Ahead tight{true};
  // Two of the largest frames take 2 of the 2.5 shares, and a third would go over, so the queue
  // must peak at exactly two.
  tight.limits.memory = most * 5 / 2;
  EXPECT_TRUE(walk_all(even, *pieces, 0, nullptr, nullptr, 300000, &tight) == data.substr(0, 4000000));
  EXPECT_EQ(tight.stats.most_queued, 2u);
  EXPECT_LE(tight.stats.most_memory, tight.limits.memory);
  // Ten of the 11 frames, as the empty one is not handed to a worker.
  EXPECT_EQ(tight.stats.taken, pieces->size() - 1);
}

TEST(Tarzst, DamageFailsAtTheSamePointDecodedAheadOrNot) {
  TempDir dir;
  std::string zst = frames_of(dir, sample_text(2000000, 13), 300000, sample_text(1000, 14));
  auto frames = scan(zst);
  ASSERT_TRUE(frames) << display(frames.error());
  ASSERT_GE(frames->size(), 5u);
  // Index 2 here is "zstd frame 3" in messages, which count from one.
  const zstd::ZstdFrame& third = (*frames)[2];
  std::string bad_sum = zst, bad_data = zst;
  // One copy has a wrong checksum over good data, the other has damage inside the compressed data.
  // Both are walked with the frames scanned from the undamaged archive, so the layout is the same
  // in every walk.
  bad_sum[third.end - 1] = static_cast<char>(bad_sum[third.end - 1] ^ 0x40);
  bad_data[third.start + 100] = static_cast<char>(bad_data[third.start + 100] ^ 0x55);
  for (const std::string* bad : {&bad_sum, &bad_data}) {
    Error alone("none"), ahead("none");
    std::vector<Point> alone_points, ahead_points;
    std::string a = walk_all(*bad, *frames, 0, &alone_points, &alone, 65536);
    Ahead on{true};
    std::string b = walk_all(*bad, *frames, 0, &ahead_points, &ahead, 65536, &on);
    EXPECT_NE(display(alone).find("zstd frame 3"), std::string::npos) << display(alone);
    EXPECT_EQ(display(ahead), display(alone));
    EXPECT_EQ(ahead_points, alone_points);
    // The points after frames 1 and 2 remain; the failing frame adds none.
    EXPECT_EQ(alone_points.size(), 2u);
    // The bytes handed out before the error must match too, not only the error and the points.
    EXPECT_TRUE(a == b);
  }
}

// A drive that returns wrong bytes once: the first read that holds the
// offset comes back with that byte inverted.
resumable::ReadAt wrong_once(const std::string& bytes, uint64_t at, std::shared_ptr<int> seen) {
  // `bytes` is captured by reference and must outlive the reader. The counter is shared, so copies
  // of the reader still spoil only one read between them.
  return [&bytes, at, seen](uint64_t off, std::span<uint8_t> buf) -> Result<size_t> {
    size_t n = TRY(over(bytes)(off, buf));
    // The count goes up only for reads that hold the offset, because `++*seen` comes last in the
    // condition. The check against `n` uses the bytes really returned, so a short read cannot be
    // indexed past its end.
    if (at >= off && at - off < n && ++*seen == 1) buf[at - off] ^= 0xff;
    return n;
  };
}

TEST(Tarzst, AFrameThatFailedAheadButDecodesWhenReadAgainStopsTheWalk) {
  TempDir dir;
  std::string zst = frames_of(dir, sample_text(1500000, 15), 300000, "end");
  auto frames = scan(zst);
  ASSERT_TRUE(frames) << display(frames.error());
  // 200 bytes into the second of six frames, so the first must decode and yield a point whatever
  // happens to this one.
  const uint64_t at = (*frames)[1].start + 200;
  // Read once, by the walk itself: the frame is damaged.
  Error alone("none");
  walk_all(wrong_once(zst, at, std::make_shared<int>(0)), *frames, 0, nullptr, &alone, 65536);
  EXPECT_NE(display(alone).find("zstd frame 2"), std::string::npos) << display(alone);
  EXPECT_NE(display(alone).find("the archive is damaged"), std::string::npos) << display(alone);
  // Read ahead, then again by the walk: the two readings disagree.
  Error ahead("none");
  Ahead on{true};
  std::vector<Point> points;
  // A fresh counter, so the wrong byte comes up once more. This time the reading ahead gets it,
  // and the walk's own second reading gets the right one.
  std::string got = walk_all(wrong_once(zst, at, std::make_shared<int>(0)), *frames, 0, &points, &ahead, 65536, &on);
  EXPECT_EQ(display(ahead),
            "the archive's zstd frame 2 failed its check as it was decoded ahead and passed it when it was read a "
            "second time, so one of the two readings returned wrong bytes. Run the same command again; if this keeps "
            "happening, the drive, its connection or the computer's memory is unreliable");
  EXPECT_EQ(points.size(), 1u);  // none after the second frame
}

TEST(Tarzst, DroppingTheWalkerEndsItsWorkers) {
  TempDir dir;
  std::string zst = frames_of(dir, sample_text(4000000, 16), 200000, "end");
  auto frames = scan(zst);
  ASSERT_TRUE(frames) << display(frames.error());
  {
    zstd::FrameWalker w(over(zst), *frames, 0, true);
    std::vector<uint8_t> buf(4096);
    // One call of 4096 bytes starts the workers and leaves nearly all of the 21 frames
    // undelivered, so the walker is dropped in the middle of its work.
    ASSERT_TRUE(w.walk_frames(buf));
    EXPECT_GT(w.ahead_stats().workers, 0u);
    EXPECT_GT(threads_named(zstd::WORKER_NAME), 0);
  }
  // The destructor must wait for its threads, as they are counted right after it returns.
  EXPECT_EQ(threads_named(zstd::WORKER_NAME), 0);
}

// ---- the reader ----

namespace {

// A failed open is recorded against the test and gives a null pointer; it does not stop the test.
storage::StoragePtr open_storage(const std::filesystem::path& p) {
  auto s = storage::open(p, false);
  EXPECT_TRUE(s) << display(s.error());
  return s ? *s : nullptr;
}

// Runs one pass over the unit and returns each entry's bytes by path. An error from the pass or
// from a read is returned, not reported, so the caller must check it.
Result<std::map<std::string, std::string>> pass_data(const archive::ArchiveReader& reader, const archive::Unit& unit) {
  std::map<std::string, std::string> out;
  auto pass = TRY(reader.start_pass(1));
  TRY(pass->run(unit, [&](const archive::UnitEntry& e, storage::Reader& r) -> Result<void> {
    std::vector<uint8_t> buf(65536);
    // Makes the key before anything is read, so an entry without data still appears in the map.
    out[e.path];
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

TEST(Tarzst, ReaderOfSeveralFramesReleasesAndResumesAtFrames) {
  TempDir dir;
  ASSERT_EQ(run("mkdir -p " + sh_quote((dir / "t").string())).status, 0);
  std::string big = sample_text(1500000, 9);
  write_file(dir / "t/big", big);
  // A tar cut into pieces compressed one by one: one frame each.
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) +
                " && tar cf t.tar t && split -b 400000 t.tar p. && for p in p.*; do zstd -q -c $p; done > t.tar.zst" +
                " && zstd -q -T0 -B1MiB -c t.tar > one.tar.zst")
                .status,
            0);
  auto opened = zstd::open_reader(open_storage(dir / "t.tar.zst"), nullptr, false);
  ASSERT_TRUE(opened) << display(opened.error());
  EXPECT_EQ(archive::kind_name(opened->kind), "tar.zst");
  EXPECT_EQ(opened->reader->no_release_reason(), std::nullopt);
  auto data = pass_data(*opened->reader, opened->units.unit(0));
  ASSERT_TRUE(data) << display(data.error());
  EXPECT_EQ((*data)["t/big"], big);

  auto one = zstd::open_reader(open_storage(dir / "one.tar.zst"), nullptr, false);
  ASSERT_TRUE(one) << display(one.error());
  EXPECT_EQ(one->reader->no_release_reason(),
            "the archive's whole tar is inside one zstd frame, so nothing of the archive can be freed as it is "
            "extracted");
  // An opener that stops at a keep reason gets the frame layout's, with nothing listed; frames that can be cut
  // off one by one are listed as ever.
  for (const char* name : {"one.tar.zst", "t.tar.zst"}) {
    auto s = open_storage(dir / name);
    // Set before the reader is opened, since it changes what opening does.
    s->stop_at_keep_reason = true;
    auto stopped = zstd::open_reader(s, nullptr, false);
    ASSERT_TRUE(stopped) << display(stopped.error());
    const bool one_frame = std::string(name) == "one.tar.zst";
    EXPECT_EQ(stopped->reader->no_release_reason(), one_frame ? one->reader->no_release_reason() : std::nullopt);
    EXPECT_EQ(stopped->units.unit(0).entries.empty(), one_frame) << name;
  }

  auto cursor = opened->reader->open_cursor(nullptr);
  ASSERT_TRUE(cursor);
  std::vector<stream::Resume> points;
  for (;;) {
    auto ev = (*cursor)->next(1 << 20);
    ASSERT_TRUE(ev) << display(ev.error());
    if (std::holds_alternative<stream::EndEvent>(*ev)) break;
    // Data and other events are passed over; a resume point is asked for only where the cursor
    // reports a restart point.
    if (!std::holds_alternative<stream::RestartPointEvent>(*ev)) continue;
    auto r = (*cursor)->resume_point();
    ASSERT_TRUE(r) << display(r.error());
    // The cursor's position is in bytes and the journal's in bits. At a restart point both must
    // name the same place.
    EXPECT_EQ(8 * *(*cursor)->byte_position(), r->bit);
    points.push_back(*r);
  }
  // One point between each pair of neighbouring frames, none after the last.
  ASSERT_EQ(points.size(), opened->reader->frames().size() - 1);
  for (const stream::Resume& p : points) {
    SCOPED_TRACE(text::format("frame {}", p.stream->block));
    EXPECT_EQ(p.stream->kind, stream::StreamKind::Zstd);
    auto again = zstd::open_reader(open_storage(dir / "t.tar.zst"), &p, false);
    ASSERT_TRUE(again) << display(again.error());
    // The stored `block` is the number of frames before the point, and the reopened reader must
    // count on from there.
    EXPECT_EQ(again->reader->frames_before(), p.stream->block);
    auto rest = pass_data(*again->reader, again->units.unit(0));
    ASSERT_TRUE(rest) << display(rest.error());
    // Only a point inside a file can be checked this way: `written` bytes of it are already out,
    // so the pass must give exactly the rest.
    if (p.stream->at.is<stream::TarAt::File>()) {
      EXPECT_EQ((*rest)["t/big"], big.substr(p.written));
    }
  }
  stream::Resume off = points[0];
  // Eight bits are one whole byte, so the offset is still byte-aligned and the refusal comes from
  // the header check, not the boundary check.
  off.bit += 8;
  auto bad = zstd::open_reader(open_storage(dir / "t.tar.zst"), &off, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(display(bad.error()),
            "checking t.tar.zst (nothing was changed): reading the zstd stream's structure: the journal's resume point "
            "does not name a zstd frame header; the archive will not be modified");
}

TEST(Tarzst, ReaderRefusalsAndSingleFiles) {
  TempDir dir;
  write_file(dir / "in", sample_text(200000, 10));
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && zstd -q --long=31 -c < in > long.tar.zst && " +
                "zstd -q -c in > report.ZST")
                .status,
            0);
  auto longer = zstd::open_reader(open_storage(dir / "long.tar.zst"), nullptr, false);
  ASSERT_FALSE(longer);
  // The kind matters as much as the text: the archive is intact but cannot be decoded here, so it
  // must not be taken for a damaged one.
  EXPECT_TRUE(holds<Unsupported>(longer.error()));
  EXPECT_FALSE(holds<Damaged>(longer.error()));
  EXPECT_EQ(display(longer.error()),
            "checking long.tar.zst (nothing was changed): a frame of the archive needs a 2.1 GB window, beyond the 1.1 "
            "GB limit, so it cannot be decoded here. Recompress it without --long, or extract it with another program");

  auto single = zstd::open_reader_explained(open_storage(dir / "report.ZST"), nullptr);
  ASSERT_TRUE(single) << display(single.error());
  EXPECT_EQ(archive::kind_name(single->kind), "zst");
  ASSERT_EQ(single->units.unit(0).entries.size(), 1u);
  // The entry's name is the archive's name without its extension, which is recognised in capitals
  // too.
  EXPECT_EQ(single->units.unit(0).entries[0].path, "report");
  EXPECT_EQ(single->reader->stream_summary().content.size, 200000u);
  EXPECT_EQ(single->reader->no_release_reason(),
            "the archive's whole file is inside one zstd frame, so nothing of the archive can be freed as it is "
            "extracted");
  auto data = pass_data(*single->reader, single->units.unit(0));
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["report"], read_file(dir / "in"));

  std::string cut = read_file(dir / "report.ZST");
  // Half of a one-frame archive ends inside that frame, so it must be refused as damaged, with the
  // advice on how to save what comes before the cut.
  write_file(dir / "cut.zst", cut.substr(0, cut.size() / 2));
  auto c = zstd::open_reader_explained(open_storage(dir / "cut.zst"), nullptr);
  ASSERT_FALSE(c);
  EXPECT_TRUE(holds<Damaged>(c.error()));
  EXPECT_NE(display(c.error()).find("`zstd -dc ARCHIVE > NAME` recovers the data before the damage"), std::string::npos)
      << display(c.error());
}
