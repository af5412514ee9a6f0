// The LZMA2 chunk scan over chunk sequences built by hand and over the LZMA2
// data inside one-block xz files.
#include "core/archive/codec/lzma2.hpp"

#include <gtest/gtest.h>

#include "core/archive/filter/xz_index.hpp"
#include "support/support.hpp"
#include "support/xz_fixture.hpp"

using namespace kestrune;

using namespace testing_support;
using namespace xzfix;

namespace {

// Big-endian, and only the low 16 bits survive. The chunk builders pass sizes minus one, so a size
// of 65536 becomes FF FF, while a size of 0 would wrap round to the same bytes.
std::string be16(uint64_t v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

// An LZMA chunk header (control 0x80 and up) with `packed` filler bytes.
std::string lzma_chunk(uint8_t control, uint64_t unpacked, uint64_t packed, int props = 0x5D) {
  // The size minus one is split: bits 16 to 20 go into the low five bits of the control byte, the
  // rest into the next two bytes. For control 0xE0 and 70000 bytes, 69999 is 0x1116F, which gives
  // E1 11 6F.
  std::string out(1, static_cast<char>(control | (((unpacked - 1) >> 16) & 0x1F)));
  out += be16((unpacked - 1) & 0xFFFF) + be16(packed - 1);
  // Only controls from 0xC0 up carry a properties byte, so the header is 6 bytes long there and 5
  // bytes below that.
  if (control >= 0xC0) out += static_cast<char>(props);
  // The filler is not real LZMA data. The tests can use it because the scan goes by the headers
  // and steps over the data.
  return out + std::string(packed, 'x');
}
// Three header bytes, then the data as it is. `size` must be 1 to 65536, as the header holds it
// minus one in 16 bits.
std::string stored_chunk(uint8_t control, uint64_t size) {
  return std::string(1, static_cast<char>(control)) + be16(size - 1) + std::string(size, 's');
}
const std::string END(1, '\0');

// Keeps what is left of the budget next to the result, because the budget itself is a local of
// scan_of.
struct Scanned {
  lzma2::ChunkScan scan;
  uint64_t chunks_left = 0;
};

// Puts the stream after a few bytes of something else, so that `base` counts.
Scanned scan_of(const TempDir& dir, const std::string& lzma2, uint64_t declared,
                uint64_t chunks_left = lzma2::CHUNK_BUDGET, std::function<bool()> stop = nullptr,
                std::optional<uint64_t> packed = std::nullopt) {
  // Gives each call a file of its own, so a test can scan many streams in one directory.
  static int n = 0;
  fs::path p = dir / ("s" + std::to_string(n++));
  write_file(p, "lead" + lzma2 + "trail");
  auto s = storage::open(p, false);
  EXPECT_TRUE(s) << display(s.error());
  storage::StorageReader r = storage::new_reader(**s);
  archive::ChunkBudget budget{std::move(stop), chunks_left};
  // The 4 is the length of "lead". `packed` replaces the true stream length when a test wants the
  // scan to be told a wrong one.
  lzma2::ChunkScan scan = lzma2::scan_chunks(r, 4, packed.value_or(lzma2.size()), declared, budget);
  return {std::move(scan), budget.chunks_left};
}

// The fallback text equals no expected refusal, so comparing against it fails and the message
// shows why.
std::string refusal_of(const lzma2::ChunkScan& s) {
  if (auto* r = std::get_if<lzma2::ChunkRefused>(&s)) return r->text;
  return "(no refusal)";
}

// Decodes raw LZMA2 data from a restart point with a fresh decoder.
std::string decode_from(std::string_view packed) {
  lzma_options_lzma opts;
  lzma_lzma_preset(&opts, 6);
  // Must reach as far back as any match can. The data decoded here is at most 905000 bytes in
  // total, below 1 MiB, so no distance can exceed it.
  opts.dict_size = 1 << 20;
  // Raw LZMA2 has no container header to name its filters, so the chain is given by hand. The
  // LZMA_VLI_UNKNOWN entry ends it.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) return "(no decoder)";
  std::string out;
  std::vector<uint8_t> buf(1 << 16);
  strm.next_in = reinterpret_cast<const uint8_t*>(packed.data());
  strm.avail_in = packed.size();
  lzma_ret ret;
  do {
    strm.next_out = buf.data();
    strm.avail_out = buf.size();
    // All the input is there from the start, hence LZMA_FINISH. Cut input ends the loop too, since
    // liblzma reports an error once it can make no more progress.
    ret = lzma_code(&strm, LZMA_FINISH);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - strm.avail_out);
  } while (ret == LZMA_OK);
  lzma_end(&strm);
  return ret == LZMA_STREAM_END ? out : "(decoding failed)";
}

}  // namespace

TEST(ChunkScan, OneChunk) {
  TempDir dir;
  Scanned s = scan_of(dir, lzma_chunk(0xE0, 1000, 10) + END, 1000, 10);
  auto* w = std::get_if<lzma2::ChunkWalk>(&s.scan);
  ASSERT_NE(w, nullptr) << refusal_of(s.scan);
  EXPECT_TRUE(w->complete);
  // The dictionary reset that opens the stream is not listed; restart points are later places
  // only.
  EXPECT_TRUE(w->restart_points.empty());
  EXPECT_EQ(w->chunk_count, 1u);
  EXPECT_EQ(w->decoded, 1000u);
  EXPECT_EQ(w->declared, 1000u);
  // 6 header bytes, 10 data bytes and the end marker.
  EXPECT_EQ(w->packed, 17u);
  EXPECT_EQ(s.chunks_left, 8u);  // the chunk and the end marker
}

// Of the chunks that may follow the first, only those that reset the dictionary, 0x01 and 0xE0 up,
// become restart points.
TEST(ChunkScan, SecondChunks) {
  TempDir dir;
  std::string first = lzma_chunk(0xE0, 1000, 10);
  struct Case {
    std::string second;
    bool restart;
  } cases[] = {
      {stored_chunk(0x01, 50), true},     {lzma_chunk(0xE0, 70000, 20), true}, {stored_chunk(0x02, 50), false},
      {lzma_chunk(0x80, 300, 20), false}, {lzma_chunk(0xA0, 300, 20), false},  {lzma_chunk(0xC0, 300, 20), false},
  };
  for (const Case& c : cases) {
    // Reads the decoded size back out of the chunk's own header. A stored chunk is its data plus 3
    // bytes; E1 11 6F gives 65536 + 4352 + 111 + 1 = 70000.
    uint64_t second_unpacked = c.second[0] == 0x01 || c.second[0] == 0x02
                                   ? c.second.size() - 3
                                   : ((static_cast<uint64_t>(static_cast<uint8_t>(c.second[0])) & 0x1F) << 16) +
                                         (static_cast<uint8_t>(c.second[1]) << 8) + static_cast<uint8_t>(c.second[2]) +
                                         1;
    Scanned s = scan_of(dir, first + c.second + END, 1000 + second_unpacked);
    auto* w = std::get_if<lzma2::ChunkWalk>(&s.scan);
    ASSERT_NE(w, nullptr) << std::hex << int(uint8_t(c.second[0])) << ": " << refusal_of(s.scan);
    EXPECT_TRUE(w->complete);
    EXPECT_EQ(w->chunk_count, 2u);
    // Offsets count from the start of the LZMA2 data, not of the file: the first chunk takes 6 +
    // 10 = 16 packed bytes, and the four lead bytes are left out.
    if (c.restart) EXPECT_EQ(w->restart_points, (std::vector<lzma2::RestartPoint>{{first.size(), 1000}}));
    else EXPECT_TRUE(w->restart_points.empty());
  }
}

TEST(ChunkScan, Refusals) {
  TempDir dir;
  std::string ok = lzma_chunk(0xE0, 1000, 10);
  // Properties are (pb * 5 + lp) * 9 + lc, so 4 + 9 means lc 4 and lp 1, whose sum exceeds the 4
  // that LZMA2 allows. 0xE1 is 225, one past the largest value.
  struct Case {
    std::string name;
    std::string bytes;
    uint64_t declared;
    std::string text;
  } cases[] = {
      {"stored without reset", stored_chunk(0x02, 10) + END, 10, "it does not start with a dictionary reset"},
      {"lzma without reset", lzma_chunk(0x80, 10, 5) + END, 10, "it does not start with a dictionary reset"},
      {"props without reset", lzma_chunk(0xC0, 10, 5) + END, 10, "it does not start with a dictionary reset"},
      {"state reset without properties", stored_chunk(0x01, 10) + lzma_chunk(0xA0, 10, 5) + END, 20,
       "a chunk after a dictionary reset has no properties"},
      {"properties above 224", lzma_chunk(0xE0, 10, 5, 0xE1) + END, 10, "a chunk has properties LZMA does not allow"},
      {"lc 4 and lp 1", lzma_chunk(0xE0, 10, 5, 4 + 9) + END, 10, "a chunk has properties LZMA does not allow"},
      {"reserved control", ok + std::string(1, '\x05') + END, 1000, "a chunk has a reserved control byte"},
      {"bytes after the end", ok + END + "z", 1000, "it goes on after its end marker"},
      {"less than declared", ok + END, 1001, "it decodes to less than the block declares"},
      {"more than declared", ok + END, 999, "it decodes to more than the block declares"},
      {"chunk reaches the end", ok, 1000, "a chunk runs past its end"},
      {"header cut", ok + std::string(1, '\xE0'), 1000, "a chunk runs past its end"},
      {"no end marker", "", 0, "it has no end marker"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of(scan_of(dir, c.bytes, c.declared).scan), c.text) << c.name;
  // Properties with lc 3, lp 0, pb 2 are LZMA's usual ones.
  EXPECT_TRUE(std::holds_alternative<lzma2::ChunkWalk>(scan_of(dir, lzma_chunk(0xE0, 10, 5, 0x5D) + END, 10).scan));
  // A packed size beyond the stream takes in the bytes after it.
  std::string whole = ok + END;
  // The stream is 17 bytes but declared as 20, so "tra" from the trailing bytes counts as data
  // after the end marker.
  EXPECT_EQ(refusal_of(scan_of(dir, whole, 1000, lzma2::CHUNK_BUDGET, nullptr, whole.size() + 3).scan),
            "it goes on after its end marker");
  // The file stops inside the first chunk's data.
  std::string cut = lzma_chunk(0xE0, 1000, 60000).substr(0, 100);
  // 60007 is the length the uncut stream would have, so the chunk fits the declared size and only
  // the file, 109 bytes long, is too short.
  EXPECT_EQ(refusal_of(scan_of(dir, cut, 1000, lzma2::CHUNK_BUDGET, nullptr, 60006 + 1).scan),
            "the archive ends before it does");
}

// Two chunks and the end marker need three units of budget. Running out gives ChunkGivenUp,
// whereas a stop gives a walk marked incomplete.
TEST(ChunkScan, BudgetAndStop) {
  TempDir dir;
  std::string two = lzma_chunk(0xE0, 1000, 10) + stored_chunk(0x01, 20) + END;
  Scanned one_left = scan_of(dir, two, 1020, 1);
  EXPECT_TRUE(std::holds_alternative<lzma2::ChunkGivenUp>(one_left.scan));
  EXPECT_EQ(one_left.chunks_left, 0u);
  EXPECT_TRUE(std::holds_alternative<lzma2::ChunkGivenUp>(scan_of(dir, two, 1020, 0).scan));

  // The budget of 100 is ample, so the stop alone ends this scan, before the first chunk is
  // counted.
  Scanned stopped = scan_of(dir, two, 1020, 100, [] { return true; });
  auto* w = std::get_if<lzma2::ChunkWalk>(&stopped.scan);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->complete);
  EXPECT_EQ(w->chunk_count, 0u);
  EXPECT_TRUE(w->restart_points.empty());
}

// The LZMA2 data of a one-block xz file: xz itself resets the dictionary
// only at the block's start; data encoded in parts resets it at each part.
TEST(ChunkScan, InsideAOneBlockXzFile) {
  TempDir dir;
  std::vector<std::string> parts = {sample(300000, 1), sample(200000, 2), sample(5000, 3), sample(400000, 4)};
  std::string plain;
  for (const std::string& p : parts) plain += p;

  struct File {
    std::string name;
    std::string bytes;
    size_t restarts;
  };
  write_file(dir / "plain", plain);
  ASSERT_EQ(
      run("xz -q -k -c " + sh_quote((dir / "plain").string()) + " > " + sh_quote((dir / "by-xz.xz").string())).status,
      0);
  // Four parts give three restart points, as the first part begins where the block does.
  File files[] = {
      {"by-xz.xz", read_file(dir / "by-xz.xz"), 0},
      {"parts.xz", xz_stream({lzma2_block(plain, 4, lzma2_with_resets(parts))}, 4), parts.size() - 1},
  };
  for (const File& f : files) {
    // Leaves parts.xz in the directory, which the patching below opens again.
    write_file(dir / f.name, f.bytes);
    // xz itself takes the file as valid.
    EXPECT_EQ(run("xz -t " + sh_quote((dir / f.name).string())).status, 0) << f.name;
    auto s = storage::open(dir / f.name, false);
    ASSERT_TRUE(s);
    auto st = xz_index::scan_structure(*s, nullptr);
    ASSERT_TRUE(st) << display(st.error());
    ASSERT_EQ(st->streams[0].blocks.size(), 1u);
    const xz_index::XzBlock& b = st->streams[0].blocks[0];
    storage::StorageReader r = storage::new_reader(**s);
    archive::ChunkBudget budget{nullptr, lzma2::CHUNK_BUDGET};
    lzma2::ChunkScan scan = lzma2::scan_chunks(r, b.data_start, b.compressed, b.uncompressed, budget);
    auto* w = std::get_if<lzma2::ChunkWalk>(&scan);
    ASSERT_NE(w, nullptr) << f.name << ": " << refusal_of(scan);
    EXPECT_TRUE(w->complete) << f.name;
    EXPECT_EQ(w->decoded, plain.size());
    // Only a lower bound: an LZMA2 chunk holds at most 64 KiB of packed data, so one part may take
    // several chunks.
    EXPECT_GE(w->chunk_count, parts.size());
    ASSERT_EQ(w->restart_points.size(), f.restarts) << f.name;
    // Sums the parts before each point: 300000, 500000, then 505000.
    uint64_t at = 0;
    for (size_t i = 0; i < w->restart_points.size(); ++i) {
      at += parts[i].size();
      const lzma2::RestartPoint& p = w->restart_points[i];
      EXPECT_EQ(p.unpacked, at);
      // Decoding starts again there from nothing.
      std::string_view from = std::string_view(f.bytes).substr(b.data_start + p.packed, b.compressed - p.packed);
      // The slice runs to the end of the block data and so includes the end marker, without which
      // the decoder would not report the end of the stream. A match reaching back before the point
      // would fail, as the fresh decoder has no history.
      EXPECT_TRUE(decode_from(from) == plain.substr(p.unpacked)) << f.name << " point " << i;
    }
  }

  // A restart point whose byte reads differently is no longer one.
  std::string patched = files[1].bytes;
  auto s = storage::open(dir / "parts.xz", false);
  auto st = xz_index::scan_structure(*s, nullptr);
  const xz_index::XzBlock& b = st->streams[0].blocks[0];
  storage::StorageReader r = storage::new_reader(**s);
  archive::ChunkBudget budget{nullptr, lzma2::CHUNK_BUDGET};
  auto first = std::get<lzma2::ChunkWalk>(lzma2::scan_chunks(r, b.data_start, b.compressed, b.uncompressed, budget));
  // The recorded offset is relative to the block data, so data_start turns it into a position in
  // the file.
  size_t at = b.data_start + first.restart_points[0].packed;
  // The patches below rely on an LZMA chunk with a dictionary reset here; a stored chunk has
  // another header layout.
  ASSERT_EQ(static_cast<uint8_t>(patched[at]) & 0xE0, 0xE0);
  // 0xC0 keeps the properties but drops the dictionary reset, so one of the three points goes and
  // two remain. With a text set, `restarts` is not looked at.
  struct Patch {
    uint8_t byte;
    size_t restarts;
    std::string text;
  } patches[] = {{0xC0, parts.size() - 2, ""}, {0x03, 0, "a chunk has a reserved control byte"}};
  for (const Patch& p : patches) {
    std::string g = patched;
    // Keeps the five size bits, so 0xE1 becomes 0xC1 and the chunk still declares the same decoded
    // size.
    g[at] = static_cast<char>(static_cast<uint8_t>(p.byte | (static_cast<uint8_t>(g[at]) & 0x1F)));
    // The kept size bits could turn 0x03 into another value, so this byte is set whole.
    if (p.byte == 0x03) g[at] = 0x03;
    write_file(dir / "patched.xz", g);
    auto ps = storage::open(dir / "patched.xz", false);
    storage::StorageReader pr = storage::new_reader(**ps);
    archive::ChunkBudget pb{nullptr, lzma2::CHUNK_BUDGET};
    // The offsets of the unpatched block still hold, because changing one byte in place moves
    // nothing.
    lzma2::ChunkScan scan = lzma2::scan_chunks(pr, b.data_start, b.compressed, b.uncompressed, pb);
    if (p.text.empty()) {
      auto* w = std::get_if<lzma2::ChunkWalk>(&scan);
      ASSERT_NE(w, nullptr) << refusal_of(scan);
      EXPECT_EQ(w->restart_points.size(), p.restarts);
      // The count alone would not show which point went; the first one must be the missing one.
      EXPECT_NE(w->restart_points.front(), first.restart_points.front());
    } else {
      EXPECT_EQ(refusal_of(scan), p.text);
    }
  }
}
