// Threads: streams and frames of a pipe are decoded on worker threads; the TSan build runs this suite.
// The xz streams and zstd frames of a pipe decoded on workers, against one decoder after another.
#include "core/archive/filter/pipe_blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <type_traits>

#include "support/streams.hpp"
#include "support/support.hpp"

using namespace kestrune;
using namespace testing_support;

namespace {

// The streams fed to a pipe walker `chunk` bytes at a time.
template <class Walker = pipe_blocks::XzWalker>
Piped pipe_walk(const std::string& bytes, size_t chunk = 65536) {
  Walker w(pipe_of(bytes, chunk), std::is_same_v<Walker, pipe_blocks::XzWalker> ? "tar.xz" : "tar.zst");
  return drain(w);
}

// The data compressed by xz with `flags`.
std::string xz_of(const TempDir& dir, const std::string& data, const std::string& flags) {
  write_file(dir / "data.txt", data);
  Ran r = run("cd " + sh_quote(dir.path().string()) + " && xz " + flags + " -c data.txt > out.xz");
  EXPECT_EQ(r.status, 0) << r.output;
  return read_file(dir / "out.xz");
}

// The output of one-stream decoders, one after the other, over the whole
// input, and the error that stopped them.
Piped one_decoder(const std::string& xz, bool zstd = false) {
  Piped p;
  size_t pos = 0;
  while (pos < xz.size()) {
    // xz stream padding: zero bytes in fours.
    size_t zeros = 0;
    while (!zstd && pos < xz.size() && xz[pos] == 0) ++pos, ++zeros;
    if (zeros % 4 != 0) {
      p.error = codecs::damaged("the xz stream padding is not a multiple of 4 bytes");
      return p;
    }
    if (pos == xz.size()) break;
    auto d = zstd ? codecs::zstd() : codecs::xz();
    if (!d) {
      p.error = d.error();
      return p;
    }
    // Small steps: the decoder's output before its error is then nearly all it decoded.
    std::vector<uint8_t> out(4096);
    for (;;) {
      auto s = (*d)->step(std::span(reinterpret_cast<const uint8_t*>(xz.data()) + pos, xz.size() - pos), out);
      if (!s) {
        p.error = s.error();
        return p;
      }
      pos += s->consumed;
      p.out.append(reinterpret_cast<char*>(out.data()), s->produced);
      if (s->finished) break;
      if (!s->consumed && !s->produced) {
        p.error = codecs::ends_early(zstd ? "tar.zst" : "tar.xz");
        return p;
      }
    }
  }
  return p;
}

}  // namespace

TEST(XzPipe, BlocksDecodedAheadGiveTheBytesOfOneDecoder) {
  TempDir dir;
  const std::string text = sample_text(2000000, 5);
  std::string many = xz_of(dir, text, "-T4 --block-size=300KiB -3");
  std::string one = xz_of(dir, text, "-T1 -3");
  std::string other = xz_of(dir, sample_text(70000, 6), "-T1 -1 --check=sha256");
  std::string none = xz_of(dir, sample_text(90000, 7), "-T2 --block-size=40KiB -1 --check=none");
  struct Case {
    std::string xz, want;
  };
  for (const Case& c : std::vector<Case>{
           {many, text},
           {one, text},
           {many + std::string(8, '\0') + other + none, text + sample_text(70000, 6) + sample_text(90000, 7)}}) {
    for (size_t chunk : {size_t{999}, size_t{1} << 20}) {
      Piped p = pipe_walk(c.xz, chunk);
      EXPECT_FALSE(p.error) << display(*p.error);
      EXPECT_TRUE(p.out == c.want) << p.out.size() << " of " << c.want.size();
    }
  }
  Piped p = pipe_walk(many);
  EXPECT_GT(p.stats.taken, 4u);
  if (usable_cores() > 1) {
    EXPECT_GT(p.stats.workers, 1u);
  }
}

// Damage reads as the one-stream decoder's, and a damaged block decoded ahead
// is not handed on at all: what comes out is what comes before it.
TEST(XzPipe, DamageFailsInTheWordsOfOneDecoder) {
  TempDir dir;
  const std::string text = sample_text(3000000, 8);
  std::string xz = xz_of(dir, text, "-T4 --block-size=300KiB -3");
  const size_t block = 300 << 10;
  std::string body = xz, index = xz, footer = xz, header = xz;
  body[xz.size() / 2] = static_cast<char>(body[xz.size() / 2] ^ 0x08);
  index[xz.size() - 20] = static_cast<char>(index[xz.size() - 20] ^ 0x01);
  footer[xz.size() - 3] = static_cast<char>(footer[xz.size() - 3] ^ 0x01);
  header[7] = static_cast<char>(header[7] ^ 0x01);
  for (const std::string& bad : {body, index, footer, header, xz + std::string(3, '\0'), xz + "X",
                                 xz + "\xFD"
                                      "7z",
                                 xz.substr(0, xz.size() / 3), xz.substr(0, xz.size() - 1)}) {
    Piped serial = one_decoder(bad);
    ASSERT_TRUE(serial.error) << bad.size() << " of " << xz.size();
    Piped p = pipe_walk(bad, 4099);
    ASSERT_TRUE(p.error);
    EXPECT_EQ(display(*p.error), display(*serial.error));
    EXPECT_LE(p.out.size(), serial.out.size() + 4096);
    EXPECT_TRUE(p.out.size() % block == 0 || p.out.size() == text.size()) << p.out.size();
    EXPECT_TRUE(p.out == text.substr(0, p.out.size()));
  }
}

// The same for zstd frames: several frames (one without its decoded size, a
// skippable one) give what one decoder after another gives, and damage in a
// frame stops before it with that decoder's words.
TEST(ZstdPipe, FramesDecodedAheadGiveTheBytesAndErrorsOfOneDecoder) {
  TempDir dir;
  std::string text, zst;
  std::vector<size_t> frame_ends;
  for (unsigned k = 0; k < 12; ++k) {
    std::string part = sample_text(250000 + 1000 * k, 30 + k);
    write_file(dir / "part", part);
    std::string flags = k == 5 ? "--no-content-size" : "-3";
    ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && zstd -q -f " + flags + " part -o part.zst").status, 0);
    zst += read_file(dir / "part.zst");
    text += part;
    frame_ends.push_back(text.size());
    if (k == 7) zst += std::string("\x50\x2A\x4D\x18\x03\0\0\0abc", 11);
  }
  for (size_t chunk : {size_t{999}, size_t{1} << 20}) {
    Piped p = pipe_walk<pipe_blocks::ZstdWalker>(zst, chunk);
    EXPECT_FALSE(p.error) << display(*p.error);
    EXPECT_TRUE(p.out == text) << p.out.size() << " of " << text.size();
    EXPECT_GT(p.stats.taken, 5u);
  }
  std::string body = zst;
  body[zst.size() / 2] = static_cast<char>(body[zst.size() / 2] ^ 0x10);
  for (const std::string& bad :
       {body, zst + "X", zst + std::string(4, '\0'), zst.substr(0, zst.size() / 3), zst.substr(0, zst.size() - 2)}) {
    Piped serial = one_decoder(bad, true);
    ASSERT_TRUE(serial.error);
    Piped p = pipe_walk<pipe_blocks::ZstdWalker>(bad, 4099);
    ASSERT_TRUE(p.error);
    EXPECT_EQ(display(*p.error), display(*serial.error));
    EXPECT_LE(p.out.size(), serial.out.size() + 4096);
    EXPECT_TRUE(p.out == text.substr(0, p.out.size()));
    // A frame decoded ahead is handed on whole or not at all; the frame
    // without its size is decoded as it arrives.
    bool at_end = std::find(frame_ends.begin(), frame_ends.end(), p.out.size()) != frame_ends.end();
    EXPECT_TRUE(p.out.empty() || at_end || (p.out.size() > frame_ends[4] && p.out.size() < frame_ends[5]))
        << p.out.size();
  }
}
