// The BCJ2 and RISC-V decoders over what 7-Zip's encoders write: archives
// made at test time with copy coders behind the filter, so that the pack
// streams are the filter's own output, decoded in pieces of every small
// size; and damaged or cut inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/archive/archive_errors.hpp"
#include "core/archive/sevenz/filters.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using namespace testing_support;
using namespace archive::sevenz;

// A source over a string that hands out at most `feed` bytes per call.
codecs::Source string_source(std::string data, size_t feed = SIZE_MAX) {
  auto held = std::make_shared<std::string>(std::move(data));
  auto pos = std::make_shared<size_t>(0);
  return [held, pos, feed](std::span<uint8_t> buf) -> Result<size_t> {
    size_t n = std::min({buf.size(), feed, held->size() - *pos});
    std::memcpy(buf.data(), held->data() + *pos, n);
    *pos += n;
    return n;
  };
}

// Everything the reader gives, asking for `piece` bytes at a time.
Result<std::string> read_all(codecs::Reader& r, size_t piece = 65536) {
  std::string out;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    size_t n = TRY(r.read(buf));
    if (!n) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

uint64_t u64le(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s.at(at + i));
  return v;
}

// A one-file archive made by 7zz with `switches`, whole.
std::string seven_zip(const TempDir& dir, const std::string& data, const std::string& switches) {
  std::filesystem::remove(dir / "a.7z");
  write_file(dir / "data.bin", data);
  auto made = run("cd " + sh_quote(dir.path().string()) + " && 7zz a " + switches + " a.7z data.bin");
  EXPECT_EQ(made.status, 0) << made.output;
  return read_file(dir / "a.7z");
}

void put32le(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// ---- RISC-V ----

// Instructions of the kinds the filter rewrites, mixed with ones it must
// leave alone and with 16-bit instructions that shift the alignment: JAL
// with every rd, AUIPC followed by an instruction that reads its rd (a pair)
// or another one, AUIPC x0 and x2 in the shapes of converted pairs, random
// words, and stretches of random bytes.
std::string riscv_like(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  auto reg = [&] { return rng() % 32; };
  auto i_type = [&](uint32_t rs1) {
    static constexpr uint32_t OPS[] = {0x67, 0x03, 0x13, 0x23, 0x07};  // JALR, load, ADDI, store, FP load
    return OPS[rng() % 5] | reg() << 7 | (rng() % 8) << 12 | rs1 << 15 | (rng() & 0xFFF) << 20;
  };
  while (out.size() < size) {
    switch (rng() % 10) {
      case 0:
      case 1: {
        uint32_t rd = rng() % 3 ? (rng() % 2 ? 1 : 5) : reg();
        put32le(out, 0x6F | rd << 7 | (rng() & 0xFFFFF) << 12);
        break;
      }
      case 2:
      case 3: {
        uint32_t rd = rng() % 4 ? 1 + rng() % 31 : (rng() % 2) * 2;
        put32le(out, 0x17 | rd << 7 | (rng() & 0xFFFFF) << 12);
        put32le(out, i_type(rng() % 4 ? rd : reg()));
        break;
      }
      case 4: {
        // AUIPC x2 or x0 whose upper bits look like a 32-bit instruction
        // tail, with every register in the place of a pair's rs1.
        uint32_t rd = rng() % 2 ? 2 : 0;
        put32le(out, 0x17 | rd << 7 | 3 << 12 | (rng() & 0x1FFF) << 14 | reg() << 27);
        put32le(out, static_cast<uint32_t>(rng()));
        break;
      }
      case 5:
        for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(rng() % 2 ? rng() : (rng() & 0xFC)));
        break;
      case 6:
        put32le(out, static_cast<uint32_t>(rng()) | 3);
        break;
      case 7: {
        // A byte that shifts what follows off the 2-byte grid.
        out.push_back(static_cast<char>(rng() % 2 ? 0xEF : 0x17));
        break;
      }
      case 8:
        for (int i = 0, n = static_cast<int>(rng() % 64); i < n; ++i) out.push_back(static_cast<char>(rng()));
        break;
      default:
        put32le(out, 0x17 | (rng() % 2 ? 2u : 0u) << 7 | (rng() & 0xFFFFF) << 12);
    }
  }
  out.resize(size);
  return out;
}

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// The filter's output in an archive of one block with a plain header: the
// pack stream runs from the end of the signature header to the header.
std::string riscv_packed(const TempDir& dir, const std::string& data, uint32_t start) {
  std::string method = start ? "RISCV:" + std::to_string(start) : "RISCV";
  std::string a = seven_zip(dir, data, "-m0=" + method + " -m1=Copy -mhc=off");
  if (a.size() < 32) return {};
  return a.substr(32, u64le(a, 12));
}

TEST(SevenzFilters, RiscvDecodesWhat7ZipWrites) {
  NEED_TOOLS("7zz");
  TempDir dir;
  struct Case {
    const char* what;
    std::string data;
    uint32_t start;
  } cases[] = {
      {"code", riscv_like(300000, 1), 0},
      {"code from an odd byte", "\x01" + riscv_like(200001, 2), 0},
      {"code with a start offset", riscv_like(100000, 3), 4096},
      {"code with a start offset near the top", riscv_like(100000, 4), 0xFFFFF000},
      {"code with a start offset off the page", riscv_like(50000, 5), 2},
      {"random data", random_bytes(200000, 6), 0},
      {"a few bytes", riscv_like(7, 7), 0},
      {"eight bytes", std::string("\x17\x01\x00\x00\x67\x80\x00\x00", 8), 0},
      {"nine bytes", std::string("\xEF\x00\x00\x00\x00\x00\x00\x00\x00", 9), 0},
      {"a JAL in the last four bytes", std::string("\x13\x00\x00\x00\xEF\x00\x10\x00", 8), 0},
      {"a pair that ends with the data", std::string("\x13\x00\x97\x02\x01\x00\xE7\x80\x42\x01", 10), 0},
      {"a pair cut by the end", std::string("\x13\x00\x13\x00\x97\x02\x01\x00\xE7\x80\x42", 11), 0},
      {"empty", std::string(), 0},
  };
  for (const auto& c : cases) {
    std::string packed = riscv_packed(dir, c.data, c.start);
    ASSERT_EQ(packed.size(), c.data.size()) << c.what;
    if (c.data.size() > 1000) {
      EXPECT_NE(packed, c.data) << c.what << ": the filter changed nothing";
    }
    auto r = riscv_reader(string_source(packed), c.start);
    auto got = read_all(*r);
    ASSERT_TRUE(got) << c.what << ": " << display(got.error());
    EXPECT_TRUE(*got == c.data) << c.what << ": first difference at "
                                << std::distance(
                                       got->begin(),
                                       std::mismatch(got->begin(), got->end(), c.data.begin(), c.data.end()).first);
  }
}

TEST(SevenzFilters, RiscvInPiecesOfEverySmallSize) {
  NEED_TOOLS("7zz");
  TempDir dir;
  std::string data = riscv_like(20000, 8);
  std::string packed = riscv_packed(dir, data, 0);
  ASSERT_EQ(packed.size(), data.size());
  for (size_t piece = 1; piece <= 17; ++piece) {
    for (size_t feed : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{4096}}) {
      auto r = riscv_reader(string_source(packed, feed));
      auto got = read_all(*r, piece);
      ASSERT_TRUE(got) << display(got.error());
      ASSERT_TRUE(*got == data) << "reads of " << piece << " bytes, input in pieces of " << feed;
    }
  }
}

// ---- BCJ2 ----

// 7z's NUMBER: the first byte's leading 1-bits count the bytes that follow
// (little-endian, low bits first); its remaining bits are the top ones.
uint64_t number(const std::string& s, size_t& at) {
  uint8_t first = static_cast<uint8_t>(s.at(at++));
  int extra = 0;
  while (extra < 8 && (first & (0x80 >> extra))) ++extra;
  uint64_t v = 0;
  for (int i = 0; i < extra; ++i) v |= uint64_t{static_cast<uint8_t>(s.at(at++))} << (8 * i);
  if (extra < 7) v |= uint64_t{first & (0x7Fu >> extra)} << (8 * extra);
  return v;
}

// BCJ2's four inputs (main, call, jump, range coder) in an archive made with
// `BCJ2_SWITCHES`. The plain header starts with its pack streams' sizes; the
// header's bind pairs tie BCJ2's main input to the first pack stream (through
// a copy coder), its range coder input to the second (directly), the call
// input to the third and the jump input to the fourth.
std::array<std::string, 4> bcj2_streams(const std::string& a) {
  std::array<std::string, 4> in;
  size_t at = 32 + u64le(a, 12);
  if (a.substr(at, 3) != "\x01\x04\x06") {
    ADD_FAILURE() << "the header does not start with the pack streams' sizes";
    return in;
  }
  at += 3;
  uint64_t pos = 32 + number(a, at);
  EXPECT_EQ(number(a, at), 4u);
  EXPECT_EQ(a.at(at++), '\x09');
  std::array<std::string, 4> packed;
  for (auto& p : packed) {
    uint64_t size = number(a, at);
    p = a.substr(pos, size);
    pos += size;
  }
  return {packed[0], packed[2], packed[3], packed[1]};
}

const char* const BCJ2_SWITCHES = "-m0=BCJ2 -m1=Copy -m2=Copy -m3=Copy -mb0s0:1 -mb0s1:2 -mb0s2:3 -mhc=off";

std::unique_ptr<codecs::Reader> bcj2_over(const std::array<std::string, 4>& in, uint64_t size, size_t feed = SIZE_MAX) {
  return bcj2_reader(
      {string_source(in[0], feed), string_source(in[1], feed), string_source(in[2], feed), string_source(in[3], feed)},
      size);
}

// x86 code as far as BCJ2 sees it: calls, jumps and conditional jumps to a
// set of targets (which the encoder converts), branch opcodes with
// implausible offsets (which it leaves), runs of opcodes, and random bytes.
std::string x86_like(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> targets;
  for (int i = 0; i < 300; ++i) targets.push_back(static_cast<uint32_t>(rng() % (size + 1)));
  std::string out;
  auto rel32 = [&](bool plausible) {
    uint32_t rel = plausible ? targets[rng() % targets.size()] - static_cast<uint32_t>(out.size() + 4)
                             : static_cast<uint32_t>(rng());
    put32le(out, rel);
  };
  while (out.size() < size) {
    switch (rng() % 8) {
      case 0:
      case 1:
        out.push_back('\xE8');
        rel32(rng() % 8);
        break;
      case 2:
        out.push_back('\xE9');
        rel32(rng() % 8);
        break;
      case 3:
        out.push_back('\x0F');
        out.push_back(static_cast<char>(0x80 + rng() % 16));
        rel32(rng() % 8);
        break;
      case 4:
        for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) out.push_back("\xE8\xE9\x0F\x80\x8F"[rng() % 5]);
        break;
      default:
        for (int i = 0, n = static_cast<int>(rng() % 40); i < n; ++i) out.push_back(static_cast<char>(rng()));
    }
  }
  out.resize(size);
  return out;
}

TEST(SevenzFilters, Bcj2DecodesWhat7ZipWrites) {
  NEED_TOOLS("7zz");
  TempDir dir;
  std::string ls = read_file("/bin/ls");
  struct Case {
    const char* what;
    std::string data;
    bool calls = false;  // the encoder moves many calls out of the main stream
  } cases[] = {
      {"x86-like code", x86_like(500000, 1), true},
      {"a program", ls, true},
      {"a program between code and random data", x86_like(70000, 2) + ls + random_bytes(50000, 3), true},
      {"random data", random_bytes(200000, 4)},
      {"a call at the end", x86_like(3000, 5) + "\xE8"},
      {"a call cut by the end", x86_like(3000, 6) + "\xE8\x10\x00"},
      {"a conditional jump's first byte at the end", x86_like(3000, 7) + "\x0F"},
      {"one byte", "\xE8"},
  };
  for (const auto& c : cases) {
    auto in = bcj2_streams(seven_zip(dir, c.data, BCJ2_SWITCHES));
    auto got = read_all(*bcj2_over(in, c.data.size()));
    ASSERT_TRUE(got) << c.what << ": " << display(got.error());
    EXPECT_TRUE(*got == c.data) << c.what;
    if (c.calls) {
      EXPECT_GT(in[1].size(), 400u) << c.what << ": hardly a call was converted";
    }
  }
}

TEST(SevenzFilters, Bcj2InPiecesOfEverySmallSize) {
  NEED_TOOLS("7zz");
  TempDir dir;
  std::string data = x86_like(30000, 8);
  auto in = bcj2_streams(seven_zip(dir, data, BCJ2_SWITCHES));
  ASSERT_GT(in[2].size(), 0u);
  for (size_t piece = 1; piece <= 9; ++piece) {
    for (size_t feed : {size_t{1}, size_t{3}, size_t{4096}}) {
      auto got = read_all(*bcj2_over(in, data.size(), feed), piece);
      ASSERT_TRUE(got) << display(got.error());
      ASSERT_TRUE(*got == data) << "reads of " << piece << " bytes, input in pieces of " << feed;
    }
  }
}

TEST(SevenzFilters, Bcj2CutLongAndDamagedStreams) {
  NEED_TOOLS("7zz");
  TempDir dir;
  std::string data = x86_like(100000, 9);
  auto in = bcj2_streams(seven_zip(dir, data, BCJ2_SWITCHES));
  ASSERT_GT(in[3].size(), 100u);
  const char* names[] = {"main", "call", "jump", "range coder"};
  for (int s = 0; s < 4; ++s) {
    // Every byte of the first three is needed; the range coder's last bytes may not be.
    for (size_t keep : {size_t{0}, in[s].size() / 2, s < 3 ? in[s].size() - 1 : in[s].size() / 2}) {
      auto cut = in;
      cut[s].resize(keep);
      auto got = read_all(*bcj2_over(cut, data.size()));
      ASSERT_FALSE(got) << names[s] << " cut to " << keep << " bytes";
      EXPECT_TRUE(holds<DamagedData>(got.error())) << display(got.error());
    }
    if (s < 3) {
      auto longer = in;
      longer[s] += "x";
      auto got = read_all(*bcj2_over(longer, data.size()));
      ASSERT_FALSE(got) << names[s] << " one byte longer";
      EXPECT_TRUE(holds<DamagedData>(got.error())) << display(got.error());
    }
  }
  // A stream too short for the size asked for ends early.
  auto shorter = read_all(*bcj2_over(in, data.size() + 1));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(io_kind(shorter.error()), IoKind::UnexpectedEof);
  // A changed byte of the range coder's data changes every later decision:
  // the decoder fails or decodes something else, and stays in bounds.
  std::mt19937 rng(10);
  for (size_t at = 0; at < in[3].size() / 2; at += 1 + at / 4) {
    auto bad = in;
    bad[3][at] = static_cast<char>(bad[3][at] ^ (1 + rng() % 255));
    auto got = read_all(*bcj2_over(bad, data.size()));
    EXPECT_TRUE(!got || *got != data) << "range coder byte " << at << " changed";
    if (!got) {
      EXPECT_TRUE(holds<DamagedData>(got.error())) << display(got.error());
    }
  }
}

}  // namespace
