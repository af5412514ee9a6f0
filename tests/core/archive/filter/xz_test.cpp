// Threads: xz blocks are decoded ahead; the TSan build runs this suite.
// The xz reader: the block walk with and without decoding ahead, its restart
// points and their journal checks, over tars and files compressed by xz.
#include "core/archive/filter/xz.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <thread>

#include "core/archive/codec/ahead.hpp"
#include "core/archive/io/adapters.hpp"

#include "core/base/thresholds.hpp"
#include "support/support.hpp"
#include "support/xz_fixture.hpp"

using namespace kestrune;

using namespace testing_support;
using namespace xzfix;

namespace {

// The thread count is read from outside the reader, by thread name, so the tests can check that
// workers run during a walk and that none is left after it.
int worker_threads() { return threads_named(xz::WORKER_NAME); }

// zlib starts from 0 here and takes the length as a 32-bit uInt, so the input must stay below 4
// GiB; the largest text the tests pass is 3 MiB.
uint32_t crc_of(std::string_view s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// A tree of files spread over several 1 MiB blocks, its tar and its .tar.xz.
struct TarFixture {
  TempDir dir;
  fs::path archive;
  std::map<std::string, std::string> files;  // relative path -> content

  // The contents add up to 5345738 bytes, more than five blocks of 1048576, so with the default
  // flags the tar spreads over six blocks and files cross block boundaries.
  explicit TarFixture(const std::string& xz_flags = "-T4 --block-size=1MiB", const std::string& name = "t.tar.xz") {
    fs::path src = dir / "src";
    fs::create_directories(src / "dir" / "sub");
    // Each larger file has its own seed, so content that ends up under the wrong name shows.
    // 1500000 and 700000 are no multiples of 512, so tar pads them, and the empty and the ten-byte
    // file cover entries with little or no data.
    files = {{"dir/a.bin", sample(3 << 20, 11)},
             {"dir/b.txt", sample(1500000, 12)},
             {"c", sample(700000, 13)},
             {"empty", ""},
             {"dir/sub/small", "ten bytes!"}};
    for (const auto& [rel, content] : files) write_file(src / rel, content);
    // The link text is stored as given, relative to the tree, so it compares equal wherever the
    // tree is extracted.
    fs::create_symlink("dir/b.txt", src / "link");
    // The tar command names `c` before `hard`, so `c` is stored with its data and `hard` as a link
    // to it. The other order would swap the two roles.
    fs::create_hard_link(src / "c", src / "hard");
    archive = dir / name;
    // The plain tar stays beside the archive, so a test can compare a walk's bytes with it. Flags
    // go in unquoted because they hold several words.
    Ran r = run("tar -cf " + sh_quote((dir / "t.tar").string()) + " -C " + sh_quote(src.string()) +
                " dir c empty link hard && xz -q -c " + xz_flags + " " + sh_quote((dir / "t.tar").string()) + " > " +
                sh_quote(archive.string()));
    // A constructor cannot use ASSERT, which returns from the function, so a failed command is
    // recorded and the test goes on.
    EXPECT_EQ(r.status, 0) << r.output;
  }
};

// A failed open is recorded as a test failure and gives null.
storage::StoragePtr open_storage(const fs::path& p) {
  auto s = storage::open(p, false);
  // The streamed message is evaluated only when the check fails, so error() is not asked of a
  // result that holds a value.
  EXPECT_TRUE(s) << display(s.error());
  return s ? *s : nullptr;
}

// Writes what the pass hands over into `out`, as an extraction would.
stream::EntryConsumer writer(const fs::path& out, std::map<std::string, std::string>* got = nullptr,
                             int* most_workers = nullptr) {
  // The lambda copies the path and the two pointers, not what they point to, so the map and the
  // counter must outlive the pass that calls it.
  return [=](const archive::UnitEntry& e, stream::ByteReader& r) -> Result<void> {
    fs::path p = out / e.path;
    // Sampled once per entry while the pass is still running; the highest count seen is kept,
    // since the number of workers can change between entries.
    if (most_workers) *most_workers = std::max(*most_workers, worker_threads());
    switch (e.kind) {
      case archive::EntryKind::Folder:
        fs::create_directories(p);
        break;
      case archive::EntryKind::Link: {
        // A link's target arrives as the entry's data, not as a field of the entry. TRY hands a
        // read error back to the pass.
        const std::vector<uint8_t> bytes = TRY(storage::read_to_end(r));
        const std::string target(bytes.begin(), bytes.end());
        fs::create_directories(p.parent_path());
        fs::create_symlink(target, p);
        break;
      }
      case archive::EntryKind::HardLink:
        fs::create_directories(p.parent_path());
        // The target must already exist in `out`, so this relies on the pass delivering a file
        // before the hard links that name it.
        fs::create_hard_link(out / e.hard_link_target, p);
        break;
      case archive::EntryKind::File: {
        auto bytes = TRY(storage::read_to_end(r));
        std::string s(bytes.begin(), bytes.end());
        // A resumed pass can begin inside a file whose folder entry lies before the point, so the
        // folder may not have been made yet.
        fs::create_directories(p.parent_path());
        write_file(p, s);
        // Only regular files are recorded; folders and both kinds of link stay out of the map.
        // After a resume the text is just the part read in this run.
        if (got) (*got)[e.path] = s;
        break;
      }
    }
    return {};
  };
}

// Every byte a cursor yields, with the restart points met on the way.
struct Walked {
  std::string bytes;
  std::vector<stream::Resume> points;
  // Taken at the same event as the point of the same index. If resume_point fails, a position is
  // added without a point, but the test has then already been marked as failed.
  std::vector<std::optional<uint64_t>> positions;
  // Set when the walk stopped early; `bytes` then holds what was delivered before the error.
  std::optional<Error> error;
};

// Runs the cursor to its end or first error. Content from successive data events is joined without
// marking where one file ends and the next starts.
Walked walk_cursor(stream::StreamCursor& c) {
  Walked w;
  for (;;) {
    auto ev = c.next(1 << 20);
    if (!ev) {
      w.error = ev.error();
      return w;
    }
    if (auto* d = std::get_if<stream::DataEvent>(&*ev))
      w.bytes.append(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size());
    // The point has to be asked for at this event, before the next call to next(), because it
    // describes where the cursor stands now. After the end of the stream there is none to give.
    if (std::holds_alternative<stream::RestartPointEvent>(*ev)) {
      auto rp = c.resume_point();
      EXPECT_TRUE(rp) << display(rp.error());
      if (rp) w.points.push_back(*rp);
      w.positions.push_back(c.byte_position());
    }
    if (std::holds_alternative<stream::EndEvent>(*ev)) return w;
  }
}

// The uncompressed bytes a raw walk delivers, read `step` bytes at a time.
Walked walk_raw(xz::XzBlockWalk& walk, size_t step = 65536) {
  // The walk is taken by reference, so the caller can still read its ahead_stats afterwards.
  Walked w;
  std::vector<uint8_t> buf(step);
  for (;;) {
    auto n = walk.walk_blocks(buf);
    if (!n) {
      w.error = n.error();
      return w;
    }
    // A count of 0 is the end of the walk, so an empty block in the middle must not show up as a
    // read of zero bytes, or the blocks behind it would be lost.
    if (*n == 0) return w;
    w.bytes.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

// Walks the first stream only. `first` is the index of the block to begin with, counted from 0.
xz::XzBlockWalk walk_of(const xz_index::XzStructure& st, bool ahead, size_t first = 0) {
  const xz_index::XzStream& s = st.streams[0];
  return xz::XzBlockWalk({st.storage.get(), st.storage, st.tail}, s.blocks, s.check, first, ahead);
}

// The uncompressed offset at which block k starts, k counted from 0: with blocks of 1 MiB, k = 2
// gives 2097152. k equal to the number of blocks gives the total size; a larger k would read past
// the vector.
uint64_t boundary(const std::vector<xz_index::XzBlock>& blocks, size_t k) {
  uint64_t sum = 0;
  for (size_t i = 0; i < k; ++i) sum += blocks[i].uncompressed;
  return sum;
}

// Returns the compressed bytes so that a test can patch them. The input goes through one fixed
// name, plain.in, which each call overwrites.
std::string xz_file(const TempDir& dir, const std::string& name, const std::string& data, const std::string& flags) {
  write_file(dir / "plain.in", data);
  Ran r =
      run("xz -q -c " + flags + " " + sh_quote((dir / "plain.in").string()) + " > " + sh_quote((dir / name).string()));
  EXPECT_EQ(r.status, 0) << r.output;
  return read_file(dir / name);
}

// The data in blocks of 1 MiB with dictionaries of 8 MiB, scanned.
Result<xz_index::XzStructure> blocks_of(const TempDir& dir, const std::string& data) {
  // The declared dictionary is eight times the block, so a memory estimate that took it at face
  // value would be far larger than one that caps it at the block's size.
  xz_file(dir, "blocks.xz", data, "-T2 --block-size=1MiB --lzma2=preset=1,dict=8MiB");
  // The structure carries its own storage handle, which walk_of takes from it, so the handle
  // opened here need not be kept by the caller.
  return xz_index::scan_structure(open_storage(dir / "blocks.xz"), nullptr);
}

}  // namespace

// Compares a complete pass with what the system's tar makes of the same archive, and watches the
// worker threads on the way.
TEST(XzReader, ExtractsWhatTarExtracts) {
  TarFixture fx;
  auto s = open_storage(fx.archive);
  // The null pointer means no resume point, and false asks for a tar instead of a single
  // compressed file.
  auto opened = xz::open_reader(s, nullptr, false);
  ASSERT_TRUE(opened) << display(opened.error());
  EXPECT_EQ(archive::kind_name(opened->kind), "tar.xz");
  // The archive is one stream with nothing behind it, so its data ends where the file does.
  EXPECT_EQ(opened->data_end, fs::file_size(fx.archive));
  const auto& blocks = opened->reader->structure().streams[0].blocks;
  EXPECT_GE(blocks.size(), 5u);
  // No reason means that the archive's bytes can be freed while it is extracted: it has several
  // blocks and they carry checks.
  EXPECT_EQ(opened->reader->no_release_reason(), std::nullopt);

  fs::path out = fx.dir / "out";
  fs::create_directories(out);
  int most_workers = 0;
  auto pass = opened->reader->start_pass(1);
  ASSERT_TRUE(pass);
  auto ran = (*pass)->run(opened->units.unit(0), writer(out, nullptr, &most_workers));
  ASSERT_TRUE(ran) << display(ran.error());
  EXPECT_GE(most_workers, 2);
  EXPECT_LE(most_workers, int(xz::MAX_WORKERS));
  // The pass object is still alive here, so the workers have to end with the run and not only when
  // the pass is destroyed.
  EXPECT_EQ(worker_threads(), 0);

  fs::create_directories(fx.dir / "ref");
  Ran ref = run("tar -xJf " + sh_quote(fx.archive.string()) + " -C " + sh_quote((fx.dir / "ref").string()));
  ASSERT_EQ(ref.status, 0) << ref.output;
  // Without --no-dereference diff would follow the symbolic link and compare the file behind it
  // instead of the link itself.
  Ran diff = run("diff -r --no-dereference " + sh_quote(out.string()) + " " + sh_quote((fx.dir / "ref").string()));
  EXPECT_EQ(diff.status, 0) << diff.output;
  EXPECT_TRUE(fs::is_symlink(out / "link"));
  // diff compares contents, so a hard link written as a separate copy would pass it; the count of
  // 2, for `c` and `hard`, would not.
  EXPECT_EQ(fs::hard_link_count(out / "c"), 2u);

  std::vector<std::string> listed;
  for (const archive::EntryView e : opened->units.entries()) listed.push_back(std::string(e.path));
  // Two folders, five files, one symbolic link and one hard link make nine entries.
  EXPECT_EQ(listed.size(), 9u);
}

TEST(XzReader, RestartPointsStartTheNextBlock) {
  TarFixture fx;
  auto opened = xz::open_reader(open_storage(fx.archive), nullptr, false);
  ASSERT_TRUE(opened) << display(opened.error());
  const auto& blocks = opened->reader->structure().streams[0].blocks;
  auto cursor = xz::open_at(*opened->reader, nullptr);
  ASSERT_TRUE(cursor) << display(cursor.error());
  Walked w = walk_cursor(**cursor);
  ASSERT_FALSE(w.error) << display(*w.error);
  // The cursor yields file contents without tar headers or padding, and the links add nothing, so
  // the sizes of the five files are the whole sum.
  size_t data = 0;
  for (const auto& [_, c] : fx.files) data += c.size();
  EXPECT_EQ(w.bytes.size(), data);
  // Six blocks have five boundaries between them, and at least four must give a point, so one
  // boundary may go without.
  ASSERT_GE(w.points.size(), blocks.size() - 2);
  for (size_t i = 0; i < w.points.size(); ++i) {
    const stream::Resume& r = w.points[i];
    ASSERT_TRUE(r.stream);
    // The block to decode next, counted from 0. Block 0 never appears, because a start from there
    // is no resume.
    size_t k = r.stream->block;
    ASSERT_GE(k, 1u);
    ASSERT_LT(k, blocks.size());
    EXPECT_EQ(r.stream->kind, stream::StreamKind::Xz);
    // The point gives the position in the compressed file in bits, so a block at byte 1000 has bit
    // 8000.
    EXPECT_EQ(r.bit, 8 * blocks[k].start);
    EXPECT_EQ(w.positions[i], blocks[k].start);
    // tar_pos is the matching place in the uncompressed tar: the total size of the blocks before
    // k.
    EXPECT_EQ(r.stream->tar_pos, boundary(blocks, k));
    EXPECT_EQ(r.crc, 0u);
    // An xz block starts with a fresh dictionary, so no earlier output has to be kept in the point
    // to decode it.
    EXPECT_TRUE(r.stream->window.empty());
    if (i > 0) {
      // Strictly rising, so a block reported twice fails as well.
      EXPECT_GT(k, w.points[i - 1].stream->block);
    }
  }
  xz::AheadStats stats = (*cursor)->walker().ahead_stats();
  EXPECT_GE(stats.workers, 1u);
  EXPECT_LE(stats.workers, xz::MAX_WORKERS);
  EXPECT_LE(stats.most_queued, xz::MAX_QUEUED);
  EXPECT_EQ(stats.taken, blocks.size());
  // At the end no block follows, so there is neither a position to free up to nor a point to
  // resume from; the point is an error and not an empty value.
  EXPECT_EQ((*cursor)->byte_position(), std::nullopt);
  auto past = (*cursor)->resume_point();
  ASSERT_FALSE(past);
  EXPECT_EQ(display(past.error()), "the stream has no block a resume point could follow");
}

TEST(XzReader, ResumingInsideAFileKeepsItsCrc) {
  TarFixture fx;
  auto s = open_storage(fx.archive);
  auto opened = xz::open_reader(s, nullptr, false);
  ASSERT_TRUE(opened) << display(opened.error());
  auto cursor = xz::open_at(*opened->reader, nullptr);
  ASSERT_TRUE(cursor);
  Walked w = walk_cursor(**cursor);
  ASSERT_FALSE(w.error);
  // Points into w.points, so it stays valid only while that vector is not changed.
  const stream::Resume* inside = nullptr;
  for (const stream::Resume& r : w.points)
    if (r.stream->at.is<stream::TarAt::File>() && r.written > 0) {
      // A point with `written` above 0 lies behind the first content byte, so the file is really
      // cut in two. Which file it is depends on the order in which tar read the folder, so the
      // path comes from the point.
      inside = &r;
      break;
    }
  ASSERT_NE(inside, nullptr);
  const auto* at = inside->stream->at.get<stream::TarAt::File>();
  std::string path = at->path.string();
  const std::string& original = fx.files.at(path);
  // If a file's data starts at tar offset 1536 and the block begins at 1048576, then 1047040 bytes
  // of it have been written.
  EXPECT_EQ(inside->written, inside->stream->tar_pos - at->data_start);
  EXPECT_EQ(at->size, original.size());

  // A new run opened at the point, as a resumed extraction opens it.
  auto resumed = xz::open_reader(s, inside, false);
  ASSERT_TRUE(resumed) << display(resumed.error());
  ASSERT_FALSE(resumed->units.unit(0).entries.empty());
  // The file open at the point comes first, with its earlier progress, so that the extraction
  // appends to it instead of starting it again.
  EXPECT_EQ(resumed->units.unit(0).entries[0].path, path);
  EXPECT_EQ(resumed->units.unit(0).entries[0].written, inside->written);
  fs::path out = fx.dir / "resumed";
  std::map<std::string, std::string> got;
  auto pass = resumed->reader->start_pass(1);
  ASSERT_TRUE(pass);
  auto ran = (*pass)->run(resumed->units.unit(0), writer(out, &got));
  ASSERT_TRUE(ran) << display(ran.error());
  // The resumed run yields only the rest of the file, so the part written earlier is put in front
  // before the CRC is compared.
  std::string joined = original.substr(0, inside->written) + got.at(path);
  EXPECT_EQ(joined.size(), original.size());
  EXPECT_EQ(crc_of(joined), crc_of(original));
  // Goes over what was delivered and not over the fixture's files, since files finished before the
  // point are rightly absent. Those that follow must be whole.
  for (const auto& [rel, content] : got)
    if (rel != path) {
      // Comparing inside EXPECT_TRUE keeps megabytes of content out of a failure message, which
      // EXPECT_EQ would print.
      EXPECT_TRUE(content == fx.files.at(rel)) << rel;
    }

  // Its own restart points name the same blocks as the first walk's.
  auto again = xz::open_at(*resumed->reader, inside);
  ASSERT_TRUE(again);
  Walked w2 = walk_cursor(**again);
  ASSERT_FALSE(w2.error);
  std::vector<stream::Resume> later;
  // The point that was resumed from is left out too: the new walk begins there and reports only
  // boundaries it reaches later.
  for (const stream::Resume& r : w.points)
    if (r.stream->block > inside->stream->block) later.push_back(r);
  EXPECT_EQ(w2.points, later);
}

TEST(XzReader, JournalPointsThatDoNotFit) {
  TarFixture fx("-T2 --block-size=2MiB");
  auto s = open_storage(fx.archive);
  auto opened = xz::open_reader(s, nullptr, false);
  ASSERT_TRUE(opened) << display(opened.error());
  const auto& blocks = opened->reader->structure().streams[0].blocks;
  // Three blocks have the indexes 0 to 2, so the case with index 3 is the first one outside. The
  // message counts from 1 and calls it block 4.
  ASSERT_EQ(blocks.size(), 3u);
  auto cursor = xz::open_at(*opened->reader, nullptr);
  Walked w = walk_cursor(**cursor);
  ASSERT_FALSE(w.points.empty());
  // A copy taken from a real walk, so each case below differs from a valid point only by its own
  // change. Its block is 1 or 2, and the case with another block's start picks the other one.
  const stream::Resume good = w.points[0];

  struct Case {
    std::string name;
    std::function<void(stream::Resume&)> change;
    // The part both openers share: open_reader puts the archive's name and a note that nothing was
    // changed in front, open_at gives it bare.
    std::string text;
  } cases[] = {
      {"no stream point", [](stream::Resume& r) { r.stream.reset(); },
       "the journal's resume point does not belong to a compressed tar"},
      {"a gzip point", [](stream::Resume& r) { r.stream->kind = stream::StreamKind::Gzip; },
       "the journal's resume point belongs to a gzip member of a tar, not this archive's"},
      {"a zstd point", [](stream::Resume& r) { r.stream->kind = stream::StreamKind::Zstd; },
       "the journal's resume point belongs to a zstd frame of a tar, not this archive's"},
      {"block past the stream", [](stream::Resume& r) { r.stream->block = 3; },
       "the journal's resume point names block 4, which the archive's xz stream does not hold"},
      {"bit off the block", [](stream::Resume& r) { r.bit += 8; },
       "the journal's resume point is inconsistent; the archive will not be modified"},
      {"bit inside a byte", [](stream::Resume& r) { r.bit += 1; },
       "the journal's resume point is inconsistent; the archive will not be modified"},
      {"another block's start", [&](stream::Resume& r) { r.stream->block = r.stream->block == 1 ? 2 : 1; },
       "the journal's resume point is inconsistent; the archive will not be modified"},
      {"a file claimed at a boundary",
       [](stream::Resume& r) {
         // A boundary means that no file is open, which contradicts any count of bytes already
         // written to one.
         r.stream->at = stream::TarAt::Boundary{};
         r.written = 5;
       },
       "the journal's resume point claims a file is open where none is; the archive will not be modified"},
  };
  for (const Case& c : cases) {
    // A fresh copy each time, so the changes do not add up.
    stream::Resume r = good;
    c.change(r);
    auto got = xz::open_reader(s, &r, false);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(display(got.error()), "checking t.tar.xz (nothing was changed): " + c.text) << c.name;
    // Here the journal is at fault and not the archive, so the error must not carry the mark of a
    // damaged archive.
    EXPECT_FALSE(holds<Damaged>(got.error())) << c.name;
    auto cur = xz::open_at(*opened->reader, &r);
    ASSERT_FALSE(cur) << c.name;
    EXPECT_EQ(display(cur.error()), c.text) << c.name;
  }
  // The unchanged point is accepted, which shows that the refusals above come from the changes.
  EXPECT_TRUE(xz::open_reader(s, &good, false));
}

TEST(XzReader, APatchedCheckIsDamage) {
  TarFixture fx;
  auto s = open_storage(fx.archive);
  auto st = xz_index::scan_structure(s, nullptr);
  ASSERT_TRUE(st);
  const auto blocks = st->streams[0].blocks;
  // Block index 2 is the one patched, and at least one more must follow it, so that the failure is
  // not also the end of the stream.
  ASSERT_GE(blocks.size(), 4u);
  std::string bytes = read_file(fx.archive);
  // Flips one bit inside the stored 8-byte CRC-64. The block's data is untouched and decodes
  // normally, so only the comparison of the check can find the fault.
  bytes[blocks[2].check_at + 3] ^= 0x10;
  fs::path bad = fx.dir / "bad.tar.xz";
  write_file(bad, bytes);
  auto bs = open_storage(bad);
  const std::string text = "the archive's block 3 fails its CRC-64 check; it is damaged";

  // Listing the tar reads through its blocks, so the fault is met on opening, before anything is
  // extracted.
  auto opened = xz::open_reader(bs, nullptr, false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(display(opened.error()), "checking bad.tar.xz (nothing was changed): " + text);
  EXPECT_TRUE(holds<Damaged>(opened.error()));

  auto bst = xz_index::scan_structure(bs, nullptr);
  ASSERT_TRUE(bst);
  // Both modes must stop at the same byte with the same error; decoding ahead may find the fault
  // earlier but must not report it earlier.
  for (bool ahead : {false, true}) {
    xz::XzBlockWalk walk = walk_of(*bst, ahead);
    Walked w = walk_raw(walk, 65536);
    ASSERT_TRUE(w.error) << ahead;
    EXPECT_EQ(display(*w.error), text);
    const DamagedData* d = find<DamagedData>(*w.error);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->fault, Fault::Checksum);
    // Everything but the block's last read was handed on.
    uint64_t end = boundary(blocks, 3);
    // The size of the read that reaches the block's end. A block of 1048576 bytes leaves no
    // remainder against 65536, so it is a full 65536, and 3145728 - 65536 = 3080192 bytes are
    // handed on.
    uint64_t last = blocks[2].uncompressed % 65536 ? blocks[2].uncompressed % 65536 : 65536;
    EXPECT_EQ(w.bytes.size(), end - last) << ahead;
    EXPECT_TRUE(w.bytes == read_file(fx.dir / "t.tar").substr(0, end - last));
  }
}

TEST(XzWalk, DecodingAheadDeliversTheSameBytes) {
  TempDir dir;
  std::string data = sample(20 << 20, 21);
  auto st = blocks_of(dir, data);
  ASSERT_TRUE(st) << display(st.error());
  // 20 MiB in blocks of 1 MiB gives exactly 20, the number the scheduled and taken counts are held
  // against.
  ASSERT_EQ(st->streams[0].blocks.size(), 20u);
  for (bool ahead : {false, true}) {
    xz::XzBlockWalk walk = walk_of(*st, ahead);
    int most = 0;
    std::string out;
    // 300000 does not divide 1048576 (three reads leave 148576), so reads do not line up with the
    // blocks' ends.
    std::vector<uint8_t> buf(300000);
    for (;;) {
      auto n = walk.walk_blocks(buf);
      ASSERT_TRUE(n) << display(n.error());
      if (*n == 0) break;
      out.append(reinterpret_cast<char*>(buf.data()), *n);
      most = std::max(most, worker_threads());
    }
    EXPECT_TRUE(out == data) << ahead;
    xz::AheadStats stats = walk.ahead_stats();
    if (ahead) {
      // The queue must fill up to its limit but not pass it, which takes a file with at least
      // MAX_QUEUED blocks.
      EXPECT_EQ(stats.most_queued, xz::MAX_QUEUED);
      // With a single usable core one worker is enough; otherwise at least two must have run.
      EXPECT_GE(stats.workers, std::min(2u, usable_cores()));
      EXPECT_LE(stats.workers, xz::MAX_WORKERS);
      EXPECT_LE(most, int(xz::MAX_WORKERS));
      // Each block is decoded once and used once: none is dropped, and none is queued a second
      // time.
      EXPECT_EQ(stats.scheduled, 20u);
      EXPECT_EQ(stats.taken, 20u);
    } else {
      EXPECT_EQ(stats.workers, 0u);
      // Without decoding ahead the work is done on the calling thread, so no worker may appear at
      // all.
      EXPECT_EQ(most, 0);
    }
  }
  // Both walks have gone out of scope by now, and their threads must be gone with them.
  EXPECT_EQ(worker_threads(), 0);
}

// The budget holds every block in flight with its dictionary and buffers:
// with room for three and a half, three are decoded ahead at a time.
TEST(XzWalk, TheBudgetBoundsEverythingInFlight) {
  TempDir dir;
  std::string data = sample(8 << 20, 23);
  auto st = blocks_of(dir, data);
  ASSERT_TRUE(st) << display(st.error());
  const xz_index::XzStream& xs = st->streams[0];
  ASSERT_EQ(xs.blocks.size(), 8u);
  uint64_t most = 0;
  for (const xz_index::XzBlock& b : xs.blocks) most = std::max(most, xz::memory_estimate(b));
  // The block, its dictionary (no larger than the block) and its input buffer.
  EXPECT_GE(most, (2u << 20) + xs.blocks[0].compressed);
  ahead::Limits limits;
  // Multiplied before dividing, since 7 / 2 alone would be 3 in whole numbers. Three of the
  // largest blocks need 3 * most and fit; a fourth of about that size would need 4 * most.
  limits.memory = most * 7 / 2;
  xz::XzBlockWalk walk({st->storage.get(), st->storage, st->tail}, xs.blocks, xs.check, 0, true, limits);
  Walked w = walk_raw(walk, 300000);
  ASSERT_FALSE(w.error) << display(*w.error);
  EXPECT_TRUE(w.bytes == data);
  xz::AheadStats stats = walk.ahead_stats();
  // Exactly three: fewer would leave room unused, more would break the budget.
  EXPECT_EQ(stats.most_queued, 3u);
  EXPECT_LE(stats.workers, 3u);
  EXPECT_LE(stats.most_memory, limits.memory);
  EXPECT_EQ(stats.taken, 8u);
}

// Destroying a walk with most of its blocks unread must stop and join its workers, without waiting
// for the caller to read on.
TEST(XzWalk, DroppingTheWalkEndsItsWorkers) {
  TempDir dir;
  xz_file(dir, "big.xz", sample(12 << 20, 22), "-T2 --block-size=1MiB");
  auto s = open_storage(dir / "big.xz");
  auto st = xz_index::scan_structure(s, nullptr);
  ASSERT_TRUE(st);
  {
    xz::XzBlockWalk walk = walk_of(*st, true);
    std::vector<uint8_t> buf(4096);
    // One read of 4096 bytes is enough to start the workers and leaves nearly all of the 12 MiB
    // undelivered.
    ASSERT_TRUE(walk.walk_blocks(buf));
    EXPECT_GT(walk.ahead_stats().workers, 0u);
    EXPECT_GT(worker_threads(), 0);
  }
  EXPECT_EQ(worker_threads(), 0);
}

TEST(XzWalk, ShortDataAndEmptyBlocks) {
  TempDir dir;
  std::string a = sample(200000, 31), b = sample(150000, 32);
  struct Case {
    std::string name;
    std::vector<Block> blocks;
    std::string bytes;  // what the walk delivers
    std::string text;   // its error, if any
  };
  Block short_block = lzma2_block(a, 4);
  // The sizes now claim 100 bytes more than the data holds; the data itself decodes without an
  // error.
  short_block.uncompressed += 100;
  Block empty = lzma2_block("", 4);
  Block cut = lzma2_block(a, 4);
  // Every data byte of the block is still there, so the loss shows only when the decoder looks for
  // the end.
  cut.data.pop_back();  // no end marker
  Block longer = lzma2_block(a, 4);
  longer.uncompressed -= 1;
  // The check is made to match the shortened text, so the surplus byte is what must be noticed and
  // not a wrong checksum.
  longer.check = check_of(4, a.substr(0, a.size() - 1));
  Case cases[] = {
      {"decodes short",
       {short_block},
       a,
       "the archive's block 1 decodes 100 bytes short of what its container says; it is damaged"},
      {"an empty block between", {lzma2_block(a, 4), empty, lzma2_block(b, 4)}, a + b, ""},
      {"no end marker",
       {lzma2_block(b, 4), cut},
       b + a,
       "decoding the archive's block 2: its compressed data ends before its end marker"},
      {"more than the index says",
       {longer},
       a.substr(0, a.size() - 1),
       "decoding the archive's block 1: it decodes to more bytes than its container says"},
  };
  for (const Case& c : cases) {
    write_file(dir / "built.xz", xz_stream(c.blocks, 4));
    auto s = open_storage(dir / "built.xz");
    auto st = xz_index::scan_structure(s, nullptr);
    // The scan accepts all four streams, because it looks at the structure and these faults lie
    // inside the blocks' data.
    ASSERT_TRUE(st) << c.name << ": " << display(st.error());
    // The two modes may hand on different amounts before an error, but the error's text has to be
    // the same.
    for (bool ahead : {false, true}) {
      xz::XzBlockWalk walk = walk_of(*st, ahead);
      Walked w = walk_raw(walk, 1 << 20);
      if (c.text.empty()) {
        EXPECT_FALSE(w.error) << c.name << ": " << display(*w.error);
      } else {
        ASSERT_TRUE(w.error) << c.name;
        EXPECT_EQ(display(*w.error), c.text) << c.name << " ahead " << ahead;
        EXPECT_NE(find<DamagedData>(*w.error), nullptr);
      }
      // What was handed on is always the start of what the blocks hold.
      EXPECT_TRUE(c.bytes.compare(0, w.bytes.size(), w.bytes) == 0) << c.name;
      // After an error fewer bytes than `c.bytes` may have been delivered, so only a stream
      // without a fault is compared in full.
      if (c.text.empty()) {
        EXPECT_TRUE(w.bytes == c.bytes) << c.name;
      }
      if (ahead && c.name == "an empty block between") {
        // The empty block has nothing to decode and never reaches the workers: of three blocks,
        // two are scheduled and two taken.
        EXPECT_EQ(walk.ahead_stats().scheduled, 2u);
        EXPECT_EQ(walk.ahead_stats().taken, 2u);
      }
    }
  }
}

TEST(XzWalk, PaddingThatIsNotZeroIsDamage) {
  TempDir dir;
  // Compressed data whose size is no multiple of 4, so that padding follows it.
  std::string a;
  // `a` starts empty, so the loop runs at least once, then tries one seed after another until
  // padding is needed. The seeds begin at 50, so `a` never shares the seed 49 of `b`.
  for (unsigned seed = 50; a.empty() || lzma2_raw(a).size() % 4 == 0; ++seed) a = sample(100000, seed);
  const std::string b = sample(50000, 49);
  // The xz check ids for none, CRC-32, CRC-64 and SHA-256. With id 0 no checksum is read after the
  // padding, and bad padding must still be found.
  for (uint8_t check_id : {0, 1, 4, 10}) {
    SCOPED_TRACE(int(check_id));
    std::string bytes = xz_stream({lzma2_block(a, check_id), lzma2_block(b, check_id)}, check_id);
    write_file(dir / "good.xz", bytes);
    auto st = xz_index::scan_structure(open_storage(dir / "good.xz"), nullptr);
    ASSERT_TRUE(st) << display(st.error());
    const xz_index::XzBlock& first = st->streams[0].blocks[0];
    // A gap between the end of the compressed data and the check proves that there is at least one
    // padding byte to patch.
    ASSERT_LT(first.data_start + first.compressed, first.check_at);
    // The unpatched file is walked first, so a later failure can only come from the changed byte.
    xz::XzBlockWalk good_walk = walk_of(*st, false);
    Walked good = walk_raw(good_walk, 1 << 20);
    ASSERT_FALSE(good.error) << display(*good.error);
    EXPECT_TRUE(good.bytes == a + b);

    // No check covers the padding: only the byte differs.
    bytes[first.check_at - 1] = 1;
    // The byte just before the check is the last of the padding, so a reader that looked only at
    // the first padding byte could miss it.
    write_file(dir / "bad.xz", bytes);
    auto bst = xz_index::scan_structure(open_storage(dir / "bad.xz"), nullptr);
    ASSERT_TRUE(bst) << display(bst.error());
    for (bool ahead : {false, true}) {
      xz::XzBlockWalk walk = walk_of(*bst, ahead);
      Walked w = walk_raw(walk, 1 << 20);
      ASSERT_TRUE(w.error) << ahead;
      EXPECT_EQ(display(*w.error), "the archive's block 1 is padded with bytes that are not zero; it is damaged");
      const DamagedData* d = find<DamagedData>(*w.error);
      ASSERT_NE(d, nullptr);
      // Reported as a decoding fault, not a checksum one, since the stored check still matches the
      // data.
      EXPECT_EQ(d->fault, Fault::Decode);
      // The buffer could take the whole block of 100000 bytes at once, yet its end must be held
      // back until the padding has been looked at.
      EXPECT_LT(w.bytes.size(), a.size());
      EXPECT_TRUE(a.compare(0, w.bytes.size(), w.bytes) == 0);
    }
  }
}

TEST(XzWalk, ChecksAndFilters) {
  TempDir dir;
  std::string data = sample(400000, 41);
  // The last index is 29999 * 7 = 209993, inside the 400000 bytes. Without such opcodes the x86
  // filter would have little to convert, and a wrong conversion could go unseen.
  for (int i = 0; i < 30000; ++i) data[i * 7] = static_cast<char>(0xE8);  // call opcodes for the x86 filter
  const char* flags[] = {"--check=none",
                         "--check=crc32",
                         "--check=sha256",
                         "--x86 --lzma2",
                         "--x86=start=16 --lzma2",
                         "--delta=dist=4 --lzma2",
                         "--arm64 --lzma2",
                         "--armthumb --lzma2",
                         "--powerpc --lzma2",
                         "--sparc --lzma2",
                         "--ia64 --lzma2",
                         "--arm --lzma2",
                         "-T2 --block-size=100KiB --check=sha256"};
  for (const char* f : flags) {
    xz_file(dir, "f.xz", data, f);
    auto s = open_storage(dir / "f.xz");
    auto st = xz_index::scan_structure(s, nullptr);
    ASSERT_TRUE(st) << f << ": " << display(st.error());
    for (bool ahead : {false, true}) {
      xz::XzBlockWalk walk = walk_of(*st, ahead);
      // 400000 bytes in a single block take at least four reads, so a filter's position and any
      // bytes it holds back must carry over from one read to the next.
      Walked w = walk_raw(walk, 100000);
      ASSERT_FALSE(w.error) << f << ": " << display(*w.error);
      EXPECT_TRUE(w.bytes == data) << f;
    }
  }
  // A stored SHA-256 that does not match.
  std::string bytes = xz_file(dir, "f.xz", data, "--check=sha256");
  auto st = xz_index::scan_structure(open_storage(dir / "f.xz"), nullptr);
  // A SHA-256 is 32 bytes long and offset 31 is its last, so a comparison that stopped early would
  // miss the change.
  bytes[st->streams[0].blocks[0].check_at + 31] ^= 1;
  write_file(dir / "bad.xz", bytes);
  auto bst = xz_index::scan_structure(open_storage(dir / "bad.xz"), nullptr);
  xz::XzBlockWalk walk = walk_of(*bst, false);
  Walked w = walk_raw(walk);
  ASSERT_TRUE(w.error);
  EXPECT_EQ(display(*w.error), "the archive's block 1 fails its SHA-256 check; it is damaged");
}

TEST(XzReader, SingleFiles) {
  TempDir dir;
  std::string data = sample(3 << 20, 51);
  xz_file(dir, "Notes.TXT.xz", data, "-T2 --block-size=1MiB");
  auto s = open_storage(dir / "Notes.TXT.xz");
  auto opened = xz::open_reader(s, nullptr, true);
  ASSERT_TRUE(opened) << display(opened.error());
  EXPECT_EQ(archive::kind_name(opened->kind), "xz");
  ASSERT_EQ(opened->units.unit(0).entries.size(), 1u);
  // The entry takes the archive's name without .xz and keeps its upper and lower case.
  EXPECT_EQ(opened->units.unit(0).entries[0].path, "Notes.TXT");
  EXPECT_EQ(opened->units.unit(0).entries[0].size, data.size());
  const auto& content = opened->reader->stream_summary().content;
  EXPECT_TRUE(content.single);
  EXPECT_EQ(content.size, data.size());
  // Rounds up to whole units of 4096: one byte would count as 4096, and 3145728 is a multiple
  // already and stays as it is.
  EXPECT_EQ(opened->reader->stream_summary().data_total, (data.size() + 4095) / 4096 * 4096);
  EXPECT_GT(opened->reader->stream_summary().widest_gap, 0u);
  EXPECT_LE(opened->reader->stream_summary().widest_gap, 1u << 20);
  // No commit within 3 MiB at the default interval: all that is written is held.
  EXPECT_EQ(opened->reader->stream_summary().commit_peak,
            static_cast<int64_t>(opened->reader->stream_summary().data_total));
  {
    // A commit after each 1 MiB block: before each, the data since the
    // previous commit's block start is held.
    ::setenv(THRESHOLDS_VARIABLE, "restart_interval=1048576", 1);
    // Changing the variable has no effect until the thresholds are loaded again, so this has to
    // come before the archive is opened.
    reload_thresholds();
    auto again = xz::open_reader(open_storage(dir / "Notes.TXT.xz"), nullptr, true);
    ::unsetenv(THRESHOLDS_VARIABLE);
    // The defaults are back before the first ASSERT below. A failing ASSERT leaves the test at
    // once and would otherwise carry the short interval into later tests.
    reload_thresholds();
    ASSERT_TRUE(again) << display(again.error());
    auto st = xz_index::scan_structure(open_storage(dir / "Notes.TXT.xz"), nullptr);
    ASSERT_TRUE(st);
    const auto& blocks = st->streams[0].blocks;
    ASSERT_EQ(blocks.size(), 3u);
    const int64_t mib = 1 << 20;
    // If the blocks started at 600000 and 1200000, the three values would be 1048576, 1497152 and
    // 1945728, and the last would be the peak. What is held grows as long as a block compresses to
    // less than its content.
    const int64_t want = std::max(
        {mib, 2 * mib - static_cast<int64_t>(blocks[1].start), 3 * mib - static_cast<int64_t>(blocks[2].start)});
    EXPECT_EQ(again->reader->stream_summary().commit_peak, want);
  }

  auto cursor = xz::open_at(*opened->reader, nullptr);
  ASSERT_TRUE(cursor);
  Walked w = walk_cursor(**cursor);
  ASSERT_FALSE(w.error) << display(*w.error);
  EXPECT_TRUE(w.bytes == data);
  // Three blocks have two boundaries between them, and each gives a point.
  ASSERT_EQ(w.points.size(), 2u);
  const stream::Resume point = w.points[1];
  EXPECT_EQ(point.stream->block, 2u);
  EXPECT_EQ(point.written, 2u << 20);
  // A single file has no tar headers, so the position in the stream and the bytes written are the
  // same number.
  EXPECT_EQ(point.stream->tar_pos, 2u << 20);

  auto resumed = xz::open_reader(s, &point, true);
  ASSERT_TRUE(resumed) << display(resumed.error());
  EXPECT_EQ(resumed->units.unit(0).entries[0].written, 2u << 20);
  std::map<std::string, std::string> got;
  auto pass = resumed->reader->start_pass(1);
  ASSERT_TRUE((*pass)->run(resumed->units.unit(0), writer(dir / "out", &got)));
  // Only the last of the three blocks is decoded, so the consumer gets the final 1 MiB.
  EXPECT_TRUE(got.at("Notes.TXT") == data.substr(2 << 20));

  stream::Resume off = point;
  // Both counts are lowered together and still agree with each other, so only a comparison with
  // the block's real start can refuse the point.
  off.written -= 1;
  off.stream->tar_pos -= 1;
  auto refused = xz::open_reader(s, &off, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error()),
            "checking Notes.TXT.xz (nothing was changed): the journal's resume point is inconsistent; the archive will "
            "not be modified");
}

TEST(XzReader, NoReleaseReasons) {
  TempDir dir;
  fs::create_directories(dir / "only" / "folders");
  write_file(dir / "only" / "empty", "");
  // Its tar has 307200 bytes after tar's rounding to 10240, so blocks of 64 KiB give five and
  // blocks of 32 KiB give ten.
  write_file(dir / "data", sample(300000, 61));
  // Works inside the folder, so the tar holds relative names. The parts of the command are put in
  // unquoted and must stay plain words.
  auto make = [&](const std::string& name, const std::string& what, const std::string& flags) {
    Ran r =
        run("cd " + sh_quote(dir.path().string()) + " && tar -cf - " + what + " | xz -q -c " + flags + " > " + name);
    EXPECT_EQ(r.status, 0) << r.output;
    return dir / name;
  };
  const std::string one_block =
      "the archive's whole tar is inside one xz block, so nothing of the archive can be freed as it is extracted";
  // `unlisted`: the reason when the opener stops at one the layout gives;
  // with nothing decoded, a tar of folders is not known to hold no data.
  struct Case {
    fs::path archive;
    bool single;
    // What a normal opening gives, with the tar decoded and listed; nullopt means that bytes can
    // be freed on the way.
    std::optional<std::string> reason;
    std::optional<std::string> unlisted;
  } cases[] = {
      {make("one.tar.xz", "data", "--check=crc64"), false, one_block, one_block},
      {make("folders.tar.xz", "only", "--check=crc64"), false, std::nullopt, one_block},
      {make("many.tar.xz", "data", "-T2 --block-size=64KiB --check=crc32"), false, std::nullopt, std::nullopt},
      {make("unchecked.tar.xz", "data", "--check=none"), false,
       "the archive's whole tar is inside one xz block and its blocks carry no check, so nothing of it can be freed "
       "as it is extracted",
       "the archive's whole tar is inside one xz block and its blocks carry no check, so nothing of it can be freed "
       "as it is extracted"},
      {make("ten.tar.xz", "data", "-T2 --block-size=32KiB --check=none"), false,
       "the archive's xz blocks carry no check, so damage inside them could not be detected before the bytes behind "
       "are freed",
       "the archive's xz blocks carry no check, so damage inside them could not be detected before the bytes behind "
       "are freed"},
      {make("one.xz", "data", "--check=crc64"), true,
       "the archive's whole file is inside one xz block, so nothing of the archive can be freed as it is extracted",
       "the archive's whole file is inside one xz block, so nothing of the archive can be freed as it is extracted"},
  };
  for (const Case& c : cases) {
    auto opened = xz::open_reader(open_storage(c.archive), nullptr, c.single);
    ASSERT_TRUE(opened) << c.archive << ": " << display(opened.error());
    EXPECT_EQ(opened->reader->no_release_reason(), c.reason) << c.archive;
    // A reason against freeing bytes does not stop the listing in a normal opening.
    EXPECT_FALSE(opened->units.unit(0).entries.empty()) << c.archive;
    // The flag is set on the storage object before opening, so a new one is opened instead of
    // reusing that of the first run.
    auto s = open_storage(c.archive);
    s->stop_at_keep_reason = true;
    auto stopped = xz::open_reader(s, nullptr, c.single);
    ASSERT_TRUE(stopped) << c.archive << ": " << display(stopped.error());
    EXPECT_EQ(stopped->reader->no_release_reason(), c.unlisted) << c.archive;
    // A tar is listed only when the layout leaves it extractable in place.
    if (!c.single) {
      // When the layout already gives a reason, the opener stops before decoding and the list
      // stays empty. The tar in many blocks gives none and is listed even with the flag set.
      EXPECT_EQ(stopped->units.unit(0).entries.empty(), c.unlisted.has_value()) << c.archive;
    }
  }
}

TEST(XzReader, ProbeDecodesTheHeadOnly) {
  TempDir dir;
  std::string data = sample(2 << 20, 71);
  xz_file(dir, "p.xz", data, "-T2 --block-size=512KiB");
  auto s = open_storage(dir / "p.xz");
  auto head = xz::probe(*s);
  ASSERT_TRUE(head) << display(head.error());
  // The head is 512 bytes, the size of one tar header block, though the first xz block holds 512
  // KiB.
  EXPECT_EQ(std::string(head->begin(), head->end()), data.substr(0, 512));
  EXPECT_EQ(worker_threads(), 0);
  xz_file(dir, "tiny.xz", "abc", "");
  auto tiny = xz::probe(*open_storage(dir / "tiny.xz"));
  ASSERT_TRUE(tiny);
  // A stream shorter than the head is no error; the probe returns the bytes there are.
  EXPECT_EQ(tiny->size(), 3u);
  write_file(dir / "junk.xz", "not an xz file at all, just text");
  auto junk = xz::probe(*open_storage(dir / "junk.xz"));
  ASSERT_FALSE(junk);
  // The text has a wrong start as well as a wrong end; the message names the footer because the
  // structure is read from the end of the file.
  EXPECT_EQ(display(junk.error()),
            "reading the xz stream's structure: missing the footer magic bytes. To get the "
            "files, " +
                std::string(xz_index::ADVICE));
}

// The archive may change between two runs, so the block header at the point must be checked again
// before the resume goes on.
TEST(XzReader, APatchedByteAtARestartPointIsRefusedOnResume) {
  TarFixture fx;
  auto s = open_storage(fx.archive);
  auto opened = xz::open_reader(s, nullptr, false);
  ASSERT_TRUE(opened);
  auto cursor = xz::open_at(*opened->reader, nullptr);
  Walked w = walk_cursor(**cursor);
  ASSERT_FALSE(w.points.empty());
  const stream::Resume point = w.points[0];
  std::string bytes = read_file(fx.archive);
  struct Case {
    // The block header begins with its size byte, where a stored n means (n + 1) * 4 bytes. 0x00
    // is no block size, and 0xFF means 1024 bytes, so the CRC32 is looked for in the wrong place.
    // Offset 2 leaves the size right and changes a byte the CRC32 covers.
    size_t offset;  // from the restart block's start
    uint8_t byte;
    std::string text;
  } cases[] = {{0, 0x00, "a block header size is out of range"},
               {0, 0xFF, "the block header CRC32 does not match"},
               {2, 0xFF, "the block header CRC32 does not match"}};
  for (const Case& c : cases) {
    std::string g = bytes;
    // `bit` counts bits from the start of the file, so dividing by 8 gives the block's byte
    // offset.
    g[point.bit / 8 + c.offset] = static_cast<char>(c.byte);
    fs::path p = fx.dir / "patched.tar.xz";
    write_file(p, g);
    auto again = xz::open_reader(open_storage(p), &point, false);
    ASSERT_FALSE(again) << c.offset;
    EXPECT_EQ(display(again.error()),
              "checking patched.tar.xz (nothing was changed): reading the xz stream's structure: " + c.text)
        << c.offset;
    // Unlike a journal point that does not fit, this is a fault of the archive and is marked as
    // damage.
    EXPECT_TRUE(holds<Damaged>(again.error()));
  }
}
