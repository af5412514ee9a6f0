// Threads: xz blocks are decoded ahead; the TSan build runs this suite.
// The xz container scan: padding, footer, index, stream header and block
// headers, over files made by xz and files built byte by byte.
#include "core/archive/filter/xz_index.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "core/archive/archive_errors.hpp"
#include "support/support.hpp"
#include "support/xz_fixture.hpp"

using namespace kestrune;

using namespace testing_support;
using namespace xzfix;
using namespace std::string_literals;

namespace {

// The tail that messages about a file ending early carry. Other faults are compared as whole
// strings without it, so the tests also pin which faults give the advice.
const std::string ADVICE = std::string(". To get the files, ") + xz_index::ADVICE;

// Writes the bytes to a file of their own and scans that. A failed open comes back as the same
// kind of result as a failed scan. A null at asks for a scan of the whole file, otherwise the scan
// starts from the resume point.
Result<xz_index::XzStructure> scan_bytes(const TempDir& dir, const std::string& bytes,
                                         const stream::Resume* at = nullptr) {
  // The counter lives across calls, so two scans in one test do not write over each other's file.
  static int n = 0;
  fs::path p = dir / ("f" + std::to_string(n++) + ".xz");
  write_file(p, bytes);
  auto s = storage::open(p, false);
  if (!s) return fail(s.error());
  return xz_index::scan_structure(*s, at);
}

// Compresses data with the xz tool. The flags go to the shell unquoted so that one string can hold
// several of them. Each call overwrites in and out.xz, so out.xz holds the newest result only, and
// a test that runs xz on it must do so before the next call.
std::string xz_of(const TempDir& dir, const std::string& data, const std::string& flags) {
  write_file(dir / "in", data);
  Ran r =
      run("xz -q -c " + flags + " " + sh_quote((dir / "in").string()) + " > " + sh_quote((dir / "out.xz").string()));
  EXPECT_EQ(r.status, 0) << r.output;
  return read_file(dir / "out.xz");
}

// A scan that succeeds gives a fixed text, so a test expecting a message fails with a readable
// comparison instead of reading an error that is not there.
std::string message_of(const Result<xz_index::XzStructure>& r) {
  return r ? std::string("(scanned)") : display(r.error());
}

// A one-block file made by xz without threads: its header stores no sizes,
// so the LZMA2 properties byte sits at header byte 4.
struct Plain {
  std::string bytes;
  // The stream header takes 12 bytes: 6 of magic, 2 of flags and 4 of CRC32.
  size_t block = 12;  // the block header's offset
};

// 1000 bytes: the index records leave two bytes of index padding.
Plain plain_file(const TempDir& dir) { return {xz_of(dir, sample(1000, 1), "--check=crc64")}; }

// The first byte of a block header stores its size in units of four, less one, so a byte of 2
// means 12 bytes. The cast keeps a byte above 127 from turning negative where char is signed.
size_t header_size(const std::string& f, size_t at) { return (static_cast<uint8_t>(f[at]) + 1) * 4; }

}  // namespace

TEST(XzStructure, ReadsTheBlocksXzWrites) {
  TempDir dir;
  std::string data = sample(5 << 20, 7);
  std::string f = xz_of(dir, data, "-T2 --block-size=1MiB --check=crc64");
  auto st = scan_bytes(dir, f);
  ASSERT_TRUE(st) << display(st.error());
  ASSERT_EQ(st->streams.size(), 1u);
  const xz_index::XzStream& s = st->streams[0];
  EXPECT_EQ(s.start, 0u);
  EXPECT_EQ(s.end, f.size());
  EXPECT_EQ(s.check.kind, xz_index::CheckKind::Crc64);
  EXPECT_EQ(st->total_uncompressed, data.size());

  // xz's own listing of the blocks: offsets, sizes and header sizes.
  Ran list = run("xz --robot -lvv " + sh_quote((dir / "out.xz").string()));
  // The listing reads the out.xz that xz_of left behind, which holds the same bytes as f.
  ASSERT_EQ(list.status, 0) << list.output;
  std::istringstream lines(list.output);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("block\t", 0) != 0) continue;
    // The tab-separated columns, counted from 0: 4 is the block's offset, 6 its total size, 7 the
    // uncompressed size, 11 the header size and 13 the size of the compressed data alone. Inside
    // the loop this f hides the file's bytes.
    std::vector<std::string> f;
    std::istringstream cols(line);
    for (std::string c; std::getline(cols, c, '\t');) f.push_back(c);
    ASSERT_LT(i, s.blocks.size());
    const xz_index::XzBlock& b = s.blocks[i];
    EXPECT_EQ(b.start, std::stoull(f[4]));
    EXPECT_EQ(b.uncompressed, std::stoull(f[7]));
    EXPECT_EQ(b.header_size, std::stoull(f[11]));
    EXPECT_EQ(b.compressed, std::stoull(f[13]));
    EXPECT_TRUE(b.header_read);
    EXPECT_EQ(b.data_start, b.start + b.header_size);
    // The total size also counts the padding that brings the data to a multiple of four, so
    // check_at must lie after that padding and not right after the data. The 8 is the size of a
    // CRC64.
    EXPECT_EQ(b.check_at + 8, b.start + std::stoull(f[6]));  // total size holds the check
    ASSERT_EQ(b.filters.size(), 1u);
    EXPECT_EQ(b.filters[0].kind, xz_index::FilterKind::Lzma2);
    ++i;
  }
  // 5 MiB in blocks of 1 MiB gives five. Without this count the loop would pass even if no line of
  // the listing matched.
  EXPECT_EQ(i, 5u);
  EXPECT_EQ(s.blocks.size(), 5u);
}

TEST(XzStructure, PaddingAfterTheStream) {
  TempDir dir;
  std::string f = plain_file(dir).bytes;
  for (size_t pad : {0u, 4u, 8u}) EXPECT_TRUE(scan_bytes(dir, f + std::string(pad, '\0'))) << pad;
  // Padding comes in groups of four zero bytes. The 5 shows that the remainder counts and not the
  // length: one whole group, then one byte left over.
  for (size_t pad : {1u, 2u, 3u, 5u}) {
    auto r = scan_bytes(dir, f + std::string(pad, '\0'));
    ASSERT_FALSE(r) << pad;
    EXPECT_EQ(display(r.error()),
              "reading the xz stream's structure: the file ends in a partial run of stream padding" + ADVICE);
    // The error holds EndsEarly although its io kind is InvalidData, so callers cannot tell a
    // short file by the kind alone.
    EXPECT_TRUE(holds<EndsEarly>(r.error()));
    EXPECT_EQ(io_kind(r.error()), IoKind::InvalidData);
  }
}

TEST(XzStructure, SeveralStreamsAreRefused) {
  TempDir dir;
  std::string a = xz_of(dir, "first", "");
  std::string b = xz_of(dir, "second", "--check=crc32");
  for (const std::string& joined : {a + b, a + std::string(8, '\0') + b, a + b + b}) {
    auto r = scan_bytes(dir, joined);
    ASSERT_FALSE(r);
    // Only a + b + b is longer than both streams and the eight bytes of padding, because a
    // stream's header alone is already 12 bytes.
    size_t n = joined.size() > a.size() + b.size() + 8 ? 3 : 2;
    EXPECT_EQ(display(r.error()), text::format("the archive holds {} xz streams one after another, which is not "
                                               "supported. Extract them as separate archives",
                                               n));
    EXPECT_TRUE(holds<Unsupported>(r.error()));
  }
  // The rule of four holds between streams too, and the partial padding is reported before the
  // refusal of several streams.
  auto odd = scan_bytes(dir, a + std::string(3, '\0') + b);
  ASSERT_FALSE(odd);
  EXPECT_EQ(display(odd.error()),
            "reading the xz stream's structure: the file ends in a partial run of stream padding" + ADVICE);
}

TEST(XzStructure, ACutFileEndsEarly) {
  TempDir dir;
  std::string f = xz_of(dir, sample(300000, 3), "-T2 --block-size=100KiB");
  // The smallest stream is 32 bytes: a 12-byte header, an 8-byte index and a 12-byte footer. So 31
  // is one byte short of any stream, half the size cuts away the index and footer, size - 13 takes
  // the footer and the last index byte, and size - 1 takes only the last byte of the footer magic.
  for (size_t keep : {size_t{0}, size_t{10}, size_t{31}, f.size() / 2, f.size() - 13, f.size() - 1}) {
    auto r = scan_bytes(dir, f.substr(0, keep));
    ASSERT_FALSE(r) << keep;
    const EndsEarly* e = find<EndsEarly>(r.error());
    ASSERT_NE(e, nullptr) << keep << ": " << display(r.error());
    std::string msg = display(r.error());
    EXPECT_EQ(msg.rfind("reading the xz stream's structure: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(ADVICE), std::string::npos) << msg;
  }
  EXPECT_EQ(message_of(scan_bytes(dir, f.substr(0, f.size() - 1))),
            "reading the xz stream's structure: missing the footer magic bytes" + ADVICE);
  EXPECT_EQ(message_of(scan_bytes(dir, "")),
            "reading the xz stream's structure: the file ends before a whole stream" + ADVICE);
}

TEST(XzStructure, CheckKinds) {
  TempDir dir;
  struct Case {
    std::string flag;
    xz_index::CheckKind kind;
    uint8_t size;
  } cases[] = {{"none", xz_index::CheckKind::None, 0},
               {"crc32", xz_index::CheckKind::Crc32, 4},
               {"crc64", xz_index::CheckKind::Crc64, 8},
               {"sha256", xz_index::CheckKind::Sha256, 32}};
  for (const Case& c : cases) {
    auto st = scan_bytes(dir, xz_of(dir, "some bytes", "--check=" + c.flag));
    ASSERT_TRUE(st) << c.flag << ": " << display(st.error());
    EXPECT_EQ(st->streams[0].check.kind, c.kind);
    EXPECT_EQ(st->streams[0].check.size, c.size);
  }
  // ID 2 has the size of a CRC-32: the structure holds, the kind is refused.
  std::string f = xz_of(dir, "some bytes", "--check=crc32");
  // The check ID stands in the second flags byte of the header and again in the footer. Both
  // copies change and both CRCs are computed anew, or the scan would stop at a CRC or at differing
  // flags before it looks at the kind.
  f[7] = 2;
  fix_crc(f, 6, 2, 8);
  // The footer's last 12 bytes are the CRC32 at size - 12, the backward size at size - 8, the
  // flags at size - 4 and the magic at size - 2. Its CRC covers the six bytes of backward size and
  // flags.
  f[f.size() - 3] = 2;
  fix_crc(f, f.size() - 8, 6, f.size() - 12);
  EXPECT_EQ(message_of(scan_bytes(dir, f)),
            "the archive checks its xz blocks with a check of an unknown kind, which is not supported");
}

TEST(XzStructure, AnEmptyStreamHasNoBlocks) {
  TempDir dir;
  auto st = scan_bytes(dir, xz_of(dir, "", ""));
  ASSERT_TRUE(st) << display(st.error());
  EXPECT_TRUE(st->streams[0].blocks.empty());
  EXPECT_EQ(st->total_uncompressed, 0u);
}

// Each case breaks one rule in a valid file. Where the changed bytes lie under a CRC32, the patch
// computes it again so that the scan gets past the checksum to the rule under test; the cases
// about a CRC flip a bit and leave it.
TEST(XzStructure, FooterIndexAndHeaderFaults) {
  TempDir dir;
  const std::string f = plain_file(dir).bytes;
  size_t n = f.size();
  // The footer stores the index size as a count of four-byte units less one. Here the index is 12
  // bytes, stored as 2, so the lowest byte of the field is enough.
  size_t index_size = (static_cast<size_t>(static_cast<uint8_t>(f[n - 8])) + 1) * 4;
  size_t index = n - 12 - index_size;
  // The index CRC32 is the last four bytes of the index, right before the footer, so it sits at n
  // - 16 and covers the rest of the index.
  auto fix_index = [&](std::string& g) { fix_crc(g, index, index_size - 4, n - 16); };
  auto fix_footer = [&](std::string& g) { fix_crc(g, n - 8, 6, n - 12); };
  struct Case {
    std::string name;
    std::function<void(std::string&)> patch;
    std::string text;
  } cases[] = {
      {"footer crc", [&](std::string& g) { g[n - 12] ^= 1; }, "the stream footer CRC32 does not match"},
      {"backward size past the file",
       [&](std::string& g) {
         // Stands for (0x10000 + 1) * 4 = 262148 bytes, far more than this file holds but still
         // below the 64 MiB limit, which has a message of its own.
         g.replace(n - 8, 4, le(0x10000, 4));
         fix_footer(g);
       },
       "the footer's backward size reaches past the file"},
      {"index indicator",
       [&](std::string& g) {
         g[index] = 1;
         fix_index(g);
       },
       "the index does not start with its indicator"},
      {"record count",
       [&](std::string& g) {
         // 0x7F is the largest count that fits one byte, so the records after it keep their
         // places.
         g[index + 1] = 0x7F;
         fix_index(g);
       },
       "the index claims more records than the file can hold"},
      {"index padding",
       [&](std::string& g) {
         // The last byte before the index CRC32, which is padding only because the records of a
         // 1000-byte input leave two bytes over.
         g[index + index_size - 5] = 1;
         fix_index(g);
       },
       "the index padding is not null"},
      {"index crc", [&](std::string& g) { g[n - 16] ^= 1; }, "the index CRC32 does not match"},
      {"stream magic", [&](std::string& g) { g[1] = 'x'; }, "missing the stream magic bytes"},
      {"stream flags",
       [&](std::string& g) {
         g[6] = 1;
         fix_crc(g, 6, 2, 8);
       },
       "bad stream flags"},
      {"stream header crc", [&](std::string& g) { g[8] ^= 1; }, "the stream header CRC32 does not match"},
      {"flags differ",
       [&](std::string& g) {
         // The header now names CRC32 while the footer still names CRC64, and both CRCs match
         // their bytes.
         g[7] = 1;
         fix_crc(g, 6, 2, 8);
       },
       "the footer flags differ from the header"},
      {"block header crc", [&](std::string& g) { g[12 + 4] ^= 1; }, "the block header CRC32 does not match"},
      {"dictionary beyond the format",
       [&](std::string& g) {
         // The dictionary codes end at 40. With 41 the top two bits are still clear, so the fault
         // is the range; the 64 in the next case sets one of those reserved bits and gets the
         // other message.
         g[12 + 4] = 41;
         fix_crc(g, 12, header_size(g, 12) - 4, 12 + header_size(g, 12) - 4);
       },
       "an LZMA2 dictionary beyond the format"},
      {"lzma2 properties",
       [&](std::string& g) {
         g[12 + 4] = 64;
         fix_crc(g, 12, header_size(g, 12) - 4, 12 + header_size(g, 12) - 4);
       },
       "bad LZMA2 properties"},
  };
  for (const Case& c : cases) {
    std::string g = f;
    c.patch(g);
    auto r = scan_bytes(dir, g);
    ASSERT_FALSE(r) << c.name;
    // The whole text is compared, so these faults must not carry the advice about a file that ends
    // early.
    EXPECT_EQ(display(r.error()), "reading the xz stream's structure: " + c.text) << c.name;
  }
}

TEST(XzStructure, DictionaryLimit) {
  TempDir dir;
  std::string f = plain_file(dir).bytes;
  size_t h = header_size(f, 12);
  // Code d means (2 | (d & 1)) << (d / 2 + 11) bytes. So 0 gives 2 << 11 = 4096, 17 gives 3 << 19,
  // 36 gives 2 << 29 = 1 GiB and 37 gives 3 << 29, the first size over the limit.
  auto with_dict = [&](uint8_t d) {
    std::string g = f;
    g[12 + 4] = static_cast<char>(d);
    fix_crc(g, 12, h - 4, 12 + h - 4);
    return scan_bytes(dir, g);
  };
  auto at_limit = with_dict(36);
  ASSERT_TRUE(at_limit) << display(at_limit.error());
  EXPECT_EQ(at_limit->streams[0].blocks[0].filters[0].value, 1u << 30);
  // 40 is valid in the format, so it is refused as not supported, without the prefix of a
  // structure fault.
  EXPECT_EQ(message_of(with_dict(40)),
            "a block of the archive names an LZMA2 dictionary beyond 1 GiB, which is not supported");
  EXPECT_EQ(message_of(with_dict(37)),
            "a block of the archive names an LZMA2 dictionary beyond 1 GiB, which is not supported");
  auto small = with_dict(0);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->streams[0].blocks[0].filters[0].value, 4096u);
  auto odd = with_dict(17);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->streams[0].blocks[0].filters[0].value, 3u << 19);
}

TEST(XzStructure, BlockHeaders) {
  TempDir dir;
  std::string plain = sample(3000, 5);
  std::string data = lzma2_raw(plain);
  // Puts a header of the given fields before data that is plain LZMA2. The filters named there are
  // not applied to the data, which is enough because the scan reads headers and sizes and does not
  // decode.
  auto with = [&](HeaderFields h) {
    Block b = lzma2_block(plain, 4, data);
    b.header = block_header(h);
    return scan_bytes(dir, xz_stream({b}, 4));
  };
  uint64_t unc = plain.size();
  uint64_t comp = data.size();
  // The fields stand in the order filters, compressed size, uncompressed size, flag bits, padding,
  // filter count. A start offset must be a multiple of the filter's alignment: 4 for ARM (0x07),
  // so 8 passes and 2 fails, but 16 for IA-64 (0x06), so there 8 fails.
  struct Case {
    std::string name;
    HeaderFields fields;
    std::string text;  // empty: accepted
  } cases[] = {
      {"sizes stored", {{lzma2_filter()}, comp, unc}, ""},
      {"x86 then lzma2", {{filter(0x04, ""), lzma2_filter()}}, ""},
      {"arm with start offset", {{filter(0x07, le(8, 4)), lzma2_filter()}}, ""},
      {"delta then lzma2", {{filter(0x03, "\x03"), lzma2_filter()}}, ""},
      {"compressed size lies", {{lzma2_filter()}, comp + 1}, "a block header's compressed size lies against the index"},
      {"uncompressed size lies",
       {{lzma2_filter()}, std::nullopt, unc - 1},
       "a block header's uncompressed size lies against the index"},
      {"reserved bits",
       {{lzma2_filter()}, std::nullopt, std::nullopt, 0x04},
       "reserved bits are set in a block header"},
      {"lzma2 then delta", {{lzma2_filter(), filter(0x03, "\x01")}}, "the block's last filter cannot be last"},
      {"lzma2 then lzma2", {{lzma2_filter(), lzma2_filter()}}, "LZMA2 must be the block's last filter"},
      {"bcj alone", {{filter(0x04, "")}}, "the block's last filter cannot be last"},
      {"delta properties", {{filter(0x03, "\x01\x02"), lzma2_filter()}}, "bad delta properties"},
      {"bcj properties", {{filter(0x04, "\x01\x02"), lzma2_filter()}}, "bad BCJ properties size"},
      {"misaligned arm", {{filter(0x07, le(2, 4)), lzma2_filter()}}, "a BCJ start offset is misaligned"},
      {"misaligned ia-64", {{filter(0x06, le(8, 4)), lzma2_filter()}}, "a BCJ start offset is misaligned"},
      {"properties too long", {{filter(0x30, std::string(65, 'p')), lzma2_filter()}}, "an out of range filter entry"},
      {"padding", {{lzma2_filter()}, std::nullopt, std::nullopt, 0, "\x01"}, "a block header's padding is not null"},
      {"filter count past the header",
       {{lzma2_filter()}, std::nullopt, std::nullopt, 0, "", 3},
       "a truncated block header"},
  };
  for (const Case& c : cases) {
    auto r = with(c.fields);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << display(r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(display(r.error()), "reading the xz stream's structure: " + c.text) << c.name;
    }
  }
  // An unknown filter is structurally fine and then refused by its ID.
  auto other = with({{filter(0x30, "ab"), lzma2_filter()}});
  ASSERT_FALSE(other);
  EXPECT_EQ(display(other.error()), "a block of the archive uses the xz filter 0x30, which is not supported");
  auto parsed = with({{filter(0x07, le(8, 4)), lzma2_filter()}});
  ASSERT_TRUE(parsed);
  const auto& fl = parsed->streams[0].blocks[0].filters;
  ASSERT_EQ(fl.size(), 2u);
  // The meaning of value depends on the kind: the start offset for a BCJ filter, the dictionary
  // size in bytes for LZMA2.
  EXPECT_EQ(fl[0], (xz_index::XzFilter{xz_index::FilterKind::Bcj, 8, 0x07}));
  EXPECT_EQ(fl[1].kind, xz_index::FilterKind::Lzma2);
  EXPECT_EQ(fl[1].value, 1u << 20);
}

TEST(XzStructure, IndexRecordsAgainstTheStream) {
  TempDir dir;
  std::string plain = sample(2000, 9);
  struct Case {
    std::string name;
    // The size written into the index record in place of the true one: header, data and check,
    // without the block padding. 5 is less than the 8 bytes of a CRC64, 12 + 8 leaves nothing
    // between header and check, and 1 << 20 is more than the whole file.
    uint64_t unpadded;
    bool no_data;
    std::string text;
  } cases[] = {
      {"smaller than the check", 5, false, "an index record is smaller than the check"},
      {"no room for data", 12 + 8, true, "a block header does not fit its index record"},
      {"past the stream start", 1 << 20, false, "the index records do not fit the space of the stream"},
  };
  for (const Case& c : cases) {
    Block b = lzma2_block(plain, 4);
    // With the data gone the block really has the size its record claims, so the scan gets as far
    // as comparing the header with the record.
    if (c.no_data) b.data.clear();
    b.unpadded = c.unpadded;
    auto r = scan_bytes(dir, xz_stream({b}, 4));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(display(r.error()), "reading the xz stream's structure: " + c.text) << c.name;
  }
  // A block that would leave less than a stream header before it.
  Block b = lzma2_block(plain, 4);
  std::string s = xz_stream({b}, 4);
  // Takes 8 of the 12 header bytes, so four are left before the block.
  std::string bare = s.substr(8);
  auto r = scan_bytes(dir, bare);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()),
            "reading the xz stream's structure: the index records reach past the start of the stream");
  // Zero bytes before the first stream found.
  auto lead = scan_bytes(dir, std::string(8, '\0') + s);
  ASSERT_FALSE(lead);
  EXPECT_EQ(display(lead.error()), "reading the xz stream's structure: the file starts in the middle of a stream");
}

TEST(XzStructure, IndexSizeLimit) {
  TempDir dir;
  std::string plain = sample(1000, 2);
  Block b = lzma2_block(plain, 1);
  std::string s = xz_stream({b}, 1);
  // The same stream with its index grown to exactly 64 MiB of body.
  size_t old_index = (static_cast<size_t>(static_cast<uint8_t>(s[s.size() - 8])) + 1) * 4;
  std::string head = s.substr(0, s.size() - 12 - old_index);
  std::string body = std::string(1, '\0') + multibyte(1) + multibyte(b.header.size() + b.data.size() + b.check.size()) +
                     multibyte(plain.size());
  // With the CRC32 this makes 0xFFFFFF * 4 + 4 = 67108864 bytes, exactly 64 MiB. All that follows
  // the single record is zeros, which the scan takes as index padding.
  body.resize(size_t{0xFFFFFF} * 4, '\0');
  std::string big = head + body + le(crc32(body), 4) + stream_footer(body.size() + 4, 1);
  auto st = scan_bytes(dir, big);
  ASSERT_TRUE(st) << display(st.error());
  EXPECT_EQ(st->streams[0].blocks.size(), 1u);

  std::string over = s;
  // One unit more, 64 MiB and 4 bytes. The file itself is small, so this message also shows that
  // the limit is tested before the size is held against the file.
  over.replace(over.size() - 8, 4, le(0x1000000, 4));
  fix_crc(over, over.size() - 8, 6, over.size() - 12);
  auto r = scan_bytes(dir, over);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()),
            "reading the xz stream's structure: the index is larger than 64 MiB, which this build does not read");
  EXPECT_EQ(io_kind(r.error()), IoKind::Unsupported);
}

TEST(XzStructure, AResumeScanReadsNothingBelowThePoint) {
  TempDir dir;
  std::string f = xz_of(dir, sample(6 << 20, 4), "-T2 --block-size=1MiB");
  auto full = scan_bytes(dir, f);
  ASSERT_TRUE(full);
  const auto& blocks = full->streams[0].blocks;
  size_t k = 0;
  while (k < blocks.size() && blocks[k].start < (2u << 20)) ++k;
  // If the sample compressed to less than 2 MiB, no block would start past the point and blocks[k]
  // would be out of range.
  ASSERT_LT(k, blocks.size());
  // Everything below the point is gone (zeros, as punched holes read).
  std::string holed = f;
  // The stream header is zeroed as well, so a scan that succeeds did not need it either.
  std::fill(holed.begin(), holed.begin() + static_cast<ptrdiff_t>(blocks[k].start), '\0');
  stream::Resume at;
  // The point counts bits, so a block at byte 2097152 has bit 16777216.
  at.bit = 8 * blocks[k].start;
  auto st = scan_bytes(dir, holed, &at);
  ASSERT_TRUE(st) << display(st.error());
  ASSERT_TRUE(st->resume);
  EXPECT_EQ(st->resume->bit, at.bit);
  const auto& got = st->streams[0].blocks;
  ASSERT_EQ(got.size(), blocks.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].start, blocks[i].start);
    // Blocks below the point are known from the index alone. They keep their start, while the
    // fields that come from a block header stay at defaults: both offsets at the start, no
    // compressed size and no filters.
    EXPECT_EQ(got[i].header_read, i >= k) << i;
    if (i < k) {
      EXPECT_EQ(got[i].data_start, got[i].start);
      EXPECT_EQ(got[i].check_at, got[i].start);
      EXPECT_EQ(got[i].compressed, 0u);
      EXPECT_TRUE(got[i].filters.empty());
    } else {
      EXPECT_EQ(got[i], blocks[i]);
    }
  }
  // Without the point the zeroed header is read and refused.
  EXPECT_FALSE(scan_bytes(dir, holed));
}

// Seven bits a byte, lowest first, with the top bit set on all but the last. So 80 01 is 0 + (1 <<
// 7) = 128, and ff ff 03 is 127 + (127 << 7) + (3 << 14) = 65535. Nine bytes give the full 63 bits
// and a tenth is refused.
TEST(XzStructure, Multibyte) {
  struct Case {
    // The s suffix keeps zero bytes; a plain literal would end at the first one and turn the first
    // case into an empty string.
    std::string bytes;
    std::optional<uint64_t> value;
    std::string text;
    size_t pos;
  } cases[] = {
      {"\x00"s, 0, "", 1},
      {"\x7f"s, 127, "", 1},
      {"\x80\x01"s, 128, "", 2},
      {"\xff\xff\x03"s, 65535, "", 3},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\x7f"s, 0x7FFFFFFFFFFFFFFFull, "", 9},
      {""s, std::nullopt, "a truncated block header", 0},
      {"\x80"s, std::nullopt, "a truncated block header", 0},
      {"\x80\x00"s, std::nullopt, "a multibyte integer continued into a zero byte", 0},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, std::nullopt, "a multibyte integer overflows 63 bits", 0},
  };
  for (const Case& c : cases) {
    const std::string& b = c.bytes;
    xz_index::ByteCursor cur{reinterpret_cast<const uint8_t*>(b.data()), b.size(), 0};
    auto r = xz_index::read_multibyte(cur);
    if (c.value) {
      ASSERT_TRUE(r) << display(r.error());
      EXPECT_EQ(*r, *c.value);
      // The cursor must stop right after the integer, since the next field is read from there. It
      // is checked for accepted input only.
      EXPECT_EQ(cur.pos, c.pos);
    } else {
      ASSERT_FALSE(r);
      // The reader's own text has no prefix, unlike the messages that come out of a whole scan.
      EXPECT_EQ(display(r.error()), c.text);
      EXPECT_EQ(io_kind(r.error()), IoKind::InvalidData);
    }
  }
  // An UnexpectedEof keeps its kind and also gains an EndsEarly holding the bare text, without the
  // advice.
  Error e = xz_index::into_io_error(IoKind::UnexpectedEof, "the file ends before a whole stream");
  EXPECT_EQ(io_kind(e), IoKind::UnexpectedEof);
  ASSERT_NE(find<EndsEarly>(e), nullptr);
  EXPECT_EQ(find<EndsEarly>(e)->text, "the file ends before a whole stream");
}
