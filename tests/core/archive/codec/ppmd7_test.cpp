// The PPMd decoder over streams 7-Zip writes: one file in a 7z archive with
// one PPMd block and a plain header, whose packed stream is the bytes from 32
// up to the next header's offset.
#include "core/archive/codec/ppmd7.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/archive/archive_errors.hpp"
#include "support/streams.hpp"
#include "support/support.hpp"

using namespace testing_support;

namespace {

struct Packed {
  std::string stream;
  ppmd7::Props props;
};

std::vector<uint8_t> props_bytes(uint32_t order, uint32_t memory) {
  std::vector<uint8_t> p{static_cast<uint8_t>(order)};
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(memory >> (8 * i)));
  return p;
}

// `memory` in bytes, a whole number of KiB. 7-Zip lowers the memory for a
// small file, so the properties are taken from the header: the coder's
// record is its flags (0x23: a 3-byte id with properties), 03 04 01 and 5.
Packed pack(const TempDir& dir, const std::string& data, uint32_t order, uint32_t memory) {
  write_file(dir / "data.bin", data);
  fs::remove(dir / "a.7z");
  Ran made = run("cd " + sh_quote(dir.path().string()) + " && 7zz a -t7z -m0=PPMd:o=" + std::to_string(order) +
                 ":mem=" + std::to_string(memory / 1024) + "k -mhc=off -ms=on a.7z data.bin");
  EXPECT_EQ(made.status, 0) << made.output;
  std::string archive = read_file(dir / "a.7z");
  EXPECT_GE(archive.size(), 32u);
  uint64_t next_header = 0;
  std::memcpy(&next_header, archive.data() + 12, 8);
  EXPECT_LE(32 + next_header, archive.size());
  std::string header = archive.substr(32 + next_header);
  size_t coder = header.find(std::string("\x23\x03\x04\x01\x05", 5));
  EXPECT_NE(coder, std::string::npos) << "no PPMd coder in the header";
  std::string props_field = coder == std::string::npos ? std::string(5, '\0') : header.substr(coder + 5, 5);
  auto props = ppmd7::parse_props(std::span(reinterpret_cast<const uint8_t*>(props_field.data()), props_field.size()));
  EXPECT_TRUE(props) << display(props.error());
  EXPECT_EQ(props->order, order);
  EXPECT_LE(props->memory, memory);
  return {archive.substr(32, next_header), props.value_or(ppmd7::Props{})};
}

// Feeds the stream `feed` bytes at a time and asks for `piece` bytes a time.
Result<std::string> decode(const std::string& stream, const ppmd7::Props& props, uint64_t size, size_t feed = 777,
                           size_t piece = 65536) {
  size_t pos = 0;
  codecs::Source source = [&stream, &pos, feed](std::span<uint8_t> buf) -> Result<size_t> {
    size_t n = std::min({buf.size(), feed, stream.size() - pos});
    std::memcpy(buf.data(), stream.data() + pos, n);
    pos += n;
    return n;
  };
  auto r = ppmd7::reader(props, source, size);
  std::string out;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    size_t got = TRY(r->read(buf));
    if (got == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), got);
  }
  return out;
}

std::string words(size_t size, unsigned seed) {
  static const char* const VOCAB[] = {"the",     "archive", "of",    "extraction", "in",      "place", "data",
                                      "journal", "commit",  "block", "model",      "context", "and",   "symbol",
                                      "escape",  "order",   "frees", "unit",       "memory",  "again"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) {
    s += VOCAB[rng() % std::size(VOCAB)];
    s += (rng() % 11 == 0) ? ".\n" : " ";
    if (rng() % 97 == 0) s += std::to_string(rng());
  }
  s.resize(size);
  return s;
}

// Long runs of one byte with a few others between them.
std::string runs(size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += std::string(20000 + 3000 * (i % 5), 'a' + i % 3) + "xyz"[i % 3];
  s.resize(size);
  return s;
}

// Text, random bytes, runs and binary records after each other: the small
// model fills and starts again many times.
std::string mixed(size_t size) {
  std::string s;
  std::mt19937 rng(5);
  for (unsigned i = 0; s.size() < size; ++i) {
    switch (i % 4) {
      case 0:
        s += words(300000, i);
        break;
      case 1:
        s += random_bytes(100000, i);
        break;
      case 2:
        s += runs(60000);
        break;
      default:
        for (int k = 0; k < 20000; ++k) {
          uint32_t v = k * 2654435761u ^ (rng() & 0xF);
          s.append(reinterpret_cast<const char*>(&v), 4);
        }
    }
  }
  s.resize(size);
  return s;
}

struct Kind {
  const char* name;
  std::string data;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"text", words(400000, 1)},     {"random", random_bytes(200000, 2)}, {"runs", runs(300000)},
      {"one byte", std::string("Q")}, {"mixed", mixed(3 << 20)},
  };
  return k;
}

class Ppmd7Orders : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Ppmd7Orders, DecodesWhat7ZipWrites) {
  NEED_TOOLS("7zz");
  const uint32_t order = GetParam();
  TempDir dir;
  // The least memory 7-Zip writes (64 KiB): the model starts again every few KiB.
  for (uint32_t memory : {64u << 10, 1u << 20, 16u << 20}) {
    for (const Kind& k : kinds()) {
      SCOPED_TRACE(std::string(k.name) + ", order " + std::to_string(order) + ", memory " + std::to_string(memory));
      Packed p = pack(dir, k.data, order, memory);
      auto r = decode(p.stream, p.props, k.data.size());
      ASSERT_TRUE(r) << display(r.error());
      ASSERT_EQ(r->size(), k.data.size());
      EXPECT_TRUE(*r == k.data) << "first difference at "
                                << std::mismatch(r->begin(), r->end(), k.data.begin()).first - r->begin();
    }
  }
}

// 7-Zip writes orders up to 32 (the format allows 64).
INSTANTIATE_TEST_SUITE_P(Orders, Ppmd7Orders, ::testing::Values(2u, 6u, 16u, 32u));

TEST(Ppmd7, PiecesOfAnySizeGiveTheSameBytes) {
  NEED_TOOLS("7zz");
  TempDir dir;
  std::string data = words(200000, 3) + random_bytes(5000, 4);
  Packed p = pack(dir, data, 8, 1 << 20);
  for (auto [feed, piece] : {std::pair<size_t, size_t>{1, 1}, {3, 7}, {65536, 4096}, {100000, 1 << 20}}) {
    auto r = decode(p.stream, p.props, data.size(), feed, piece);
    ASSERT_TRUE(r) << display(r.error()) << " feed " << feed << " piece " << piece;
    EXPECT_TRUE(*r == data) << "feed " << feed << " piece " << piece;
  }
}

TEST(Ppmd7, ALargeDeclaredMemoryCostsOnlyWhatIsUsed) {
  NEED_TOOLS("7zz");
  TempDir dir;
  std::string data = words(300000, 6);
  Packed p = pack(dir, data, 6, 1 << 20);
  // The model never fills 1 MiB here, so a larger area decodes the same.
  auto big = ppmd7::parse_props(props_bytes(6, 0xFFFFFFFFu - 36));
  ASSERT_TRUE(big) << display(big.error());
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto r = decode(p.stream, *big, data.size());
  getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_TRUE(*r == data);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB of resident memory";
}

TEST(Ppmd7, NothingToDecodeReadsNothing) {
  bool asked = false;
  codecs::Source source = [&asked](std::span<uint8_t>) -> Result<size_t> {
    asked = true;
    return size_t{0};
  };
  auto r = ppmd7::reader(ppmd7::Props{6, 1 << 20}, source, 0);
  std::vector<uint8_t> buf(16);
  auto got = r->read(buf);
  ASSERT_TRUE(got) << display(got.error());
  EXPECT_EQ(*got, 0u);
  EXPECT_FALSE(asked);
}

TEST(Ppmd7, CutStreamsEndEarly) {
  NEED_TOOLS("7zz");
  TempDir dir;
  std::string data = words(100000, 7);
  Packed p = pack(dir, data, 6, 1 << 20);
  for (size_t keep : {size_t{0}, size_t{3}, p.stream.size() / 2, p.stream.size() - 1}) {
    auto r = decode(p.stream.substr(0, keep), p.props, data.size());
    ASSERT_FALSE(r) << "kept " << keep;
    EXPECT_TRUE(holds<DamagedData>(r.error())) << display(r.error());
    if (keep <= p.stream.size() / 2) {
      EXPECT_EQ(io_kind(r.error()), IoKind::UnexpectedEof) << display(r.error());
    }
  }
}

TEST(Ppmd7, DamagedStreamsFailAsDamagedData) {
  NEED_TOOLS("7zz");
  TempDir dir;
  std::string data = words(150000, 8) + random_bytes(20000, 9) + runs(50000);
  Packed p = pack(dir, data, 16, 1 << 20);
  // The range coder's first byte is always 0.
  {
    std::string bad = p.stream;
    bad[0] = 1;
    auto r = decode(bad, p.props, data.size());
    ASSERT_FALSE(r);
    EXPECT_TRUE(holds<DamagedData>(r.error())) << display(r.error());
  }
  std::mt19937 rng(10);
  // The last bytes, then bytes anywhere.
  std::vector<size_t> places;
  for (size_t back = 1; back <= 4; ++back) places.push_back(p.stream.size() - back);
  for (int i = 0; i < 60; ++i) places.push_back(1 + rng() % (p.stream.size() - 1));
  for (size_t at : places) {
    std::string bad = p.stream;
    bad[at] = static_cast<char>(bad[at] ^ (1 + rng() % 255));
    auto r = decode(bad, p.props, data.size());
    // A changed byte changes the code: the symbols differ or the end does not
    // come out even.
    if (r) {
      EXPECT_NE(*r, data) << "byte " << at;
    } else {
      EXPECT_TRUE(holds<DamagedData>(r.error())) << display(r.error());
    }
  }
}

TEST(Ppmd7, PropertiesOutOfRangeAreDamaged) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
  };
  const Case cases[] = {
      {props_bytes(2, 1 << 11), true},
      {props_bytes(64, 0xFFFFFFFFu - 36), true},
      {props_bytes(1, 1 << 20), false},
      {props_bytes(65, 1 << 20), false},
      {props_bytes(6, (1 << 11) - 1), false},
      {props_bytes(6, 0xFFFFFFFFu - 35), false},
      {{6, 0, 0, 16}, false},
      {{6, 0, 0, 16, 0, 0}, false},
  };
  for (const Case& c : cases) {
    auto r = ppmd7::parse_props(c.bytes);
    EXPECT_EQ(r.has_value(), c.ok) << "order " << int(c.bytes[0]) << ", " << c.bytes.size() << " bytes";
    if (r) {
      EXPECT_EQ(r->order, c.bytes[0]);
    } else {
      EXPECT_TRUE(holds<DamagedData>(r.error())) << display(r.error());
    }
  }
}

}  // namespace
