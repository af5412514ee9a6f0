// The Deflate64 decoder: plain deflate streams from zlib (every block type,
// read in pieces of every size), Deflate64 streams written by 7-Zip, and
// damaged or cut streams.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>

#include "core/archive/archive_errors.hpp"
#include "core/archive/codec/deflate64.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using namespace testing_support;

// Text-like data with repeats near and far, runs and random stretches.
std::string sample(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  const char* words[] = {"archive ", "entry ", "folder ", "deflate ", "window ", "block ", "\n"};
  while (out.size() < size) {
    switch (rng() % 4) {
      case 0:
        out += words[rng() % 7];
        break;
      case 1:
        out.append(rng() % 600, static_cast<char>('a' + rng() % 3));
        break;
      case 2:
        for (int i = 0; i < 200; ++i) out.push_back(static_cast<char>(rng()));
        break;
      default:
        if (out.size() > 1000) out += out.substr(rng() % (out.size() - 500), 300);
    }
  }
  out.resize(size);
  return out;
}

// Decodes through the pull interface, asking for `piece` bytes at a time
// and feeding the input `feed` bytes at a time.
Result<std::string> decode_in_pieces(const std::string& in, size_t piece, size_t feed, bool enhanced) {
  size_t pos = 0;
  deflate64::Decoder d(
      [&](std::span<uint8_t> buf) -> Result<size_t> {
        size_t n = std::min({buf.size(), feed, in.size() - pos});
        std::memcpy(buf.data(), in.data() + pos, n);
        pos += n;
        return n;
      },
      enhanced);
  std::string out;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    size_t n = TRY(d.read(buf));
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  EXPECT_TRUE(d.finished());
  return out;
}

TEST(Deflate64, DecodesPlainDeflateOfEveryBlockType) {
  std::string data = sample(300000, 7);
  struct Case {
    const char* what;
    int level;
    int strategy;
  } cases[] = {{"stored blocks", 0, Z_DEFAULT_STRATEGY},
               {"fixed Huffman codes", 6, Z_FIXED},
               {"dynamic Huffman codes", 9, Z_DEFAULT_STRATEGY},
               {"runs only", 6, Z_RLE},
               {"literals only", 6, Z_HUFFMAN_ONLY}};
  for (const auto& c : cases) {
    std::string packed = zlib_deflated(data, c.level, -15, c.strategy);
    auto whole = deflate64::decode_all(packed, false);
    ASSERT_TRUE(whole) << c.what << ": " << display(whole.error());
    EXPECT_EQ(*whole, data) << c.what;
    for (auto [piece, feed] : {std::pair<size_t, size_t>{1, 7}, {333, 1}, {65536, 100000}}) {
      auto r = decode_in_pieces(packed, piece, feed, false);
      ASSERT_TRUE(r) << c.what << ": " << display(r.error());
      EXPECT_EQ(*r, data) << c.what << " in pieces of " << piece;
    }
  }
}

TEST(Deflate64, EmptyAndTinyStreams) {
  for (std::string data : {std::string(), std::string("x"), std::string(70000, 'z')}) {
    auto r = deflate64::decode_all(zlib_deflated(data, 9), false);
    ASSERT_TRUE(r) << display(r.error());
    EXPECT_EQ(*r, data);
  }
}

TEST(Deflate64, DecodesWhat7ZipWrites) {
  NEED_TOOLS("7zz", "python3");
  TempDir dir;
  // Repeats 40000 to 60000 bytes back and runs far longer than 258 bytes:
  // only Deflate64 can express them as single matches.
  std::mt19937 rng(11);
  std::string block;
  for (int i = 0; i < 45000; ++i) block.push_back(static_cast<char>(rng()));
  std::string data = block + sample(15000, 3) + block + std::string(50000, 'q') + block + sample(80000, 5);
  write_file(dir / "data.bin", data);
  auto made = run("cd " + sh_quote(dir.path().string()) + " && 7zz a -tzip -mm=Deflate64 -mx=9 d.zip data.bin");
  ASSERT_EQ(made.status, 0) << made.output;
  auto where =
      run("python3 -c \"import zipfile,struct,sys; i=zipfile.ZipFile(sys.argv[1]).infolist()[0]; "
          "f=open(sys.argv[1],'rb'); f.seek(i.header_offset); h=f.read(30); "
          "n,x=struct.unpack('<HH',h[26:30]); print(i.compress_type, i.header_offset+30+n+x, i.compress_size)\" " +
          sh_quote((dir / "d.zip").string()));
  ASSERT_EQ(where.status, 0) << where.output;
  int method = 0;
  size_t start = 0, size = 0;
  ASSERT_EQ(std::sscanf(where.output.c_str(), "%d %zu %zu", &method, &start, &size), 3);
  ASSERT_EQ(method, 9);
  std::string packed = read_file(dir / "d.zip").substr(start, size);
  auto r = decode_in_pieces(packed, 4096, 1000, true);
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(*r, data);
  // Plain deflate cannot read it: the stream uses what only Deflate64 has.
  auto plain = deflate64::decode_all(packed, false);
  EXPECT_TRUE(!plain || *plain != data);
}

TEST(Deflate64, DamagedAndCutStreams) {
  std::string data = sample(100000, 9);
  std::string packed = zlib_deflated(data, 9);
  // Cut: the end of the input comes inside the stream.
  auto cut = deflate64::decode_all(packed.substr(0, packed.size() / 2), false);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(holds<DamagedData>(cut.error()));
  EXPECT_EQ(io_kind(cut.error()), IoKind::UnexpectedEof);
  // A block of type 3 does not exist.
  auto bad_type = deflate64::decode_all(std::string(1, '\x07'), true);
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(find<DamagedData>(bad_type.error())->fault, Fault::Decode);
  EXPECT_NE(display(bad_type.error()).find("invalid type"), std::string::npos);
  // A stored block whose length check fails.
  auto bad_len = deflate64::decode_all(std::string("\x01\x05\x00\x00\x00", 5), true);
  ASSERT_FALSE(bad_len);
  EXPECT_TRUE(holds<DamagedData>(bad_len.error()));
  // A fixed block whose first symbol copies from one byte back: before the start.
  auto too_far = deflate64::decode_all(std::string("\x03\x02\x00\x00", 4), true);
  ASSERT_FALSE(too_far);
  EXPECT_NE(display(too_far.error()).find("refers back before its start"), std::string::npos);
}

}  // namespace
