// Resumable deflate decoding over gzip files made by gzip and tar.
#include "core/archive/codec/resumable.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "core/archive/archive_errors.hpp"
#include "support/streams.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace testing_support;

namespace {

// Pairs a restart point with the amount of output that came before it, so a test can reopen at the
// point and compare the result with the tail of the full output from `decoded` on.
struct Taken {
  resumable::DeflatePoint point;
  uint64_t decoded = 0;  // decoded bytes before the point
};

// Decodes everything in reads of `step` bytes; collects every restart point.
std::string decode_all(const std::string& gz, size_t step, std::vector<Taken>* points = nullptr,
                       resumable::DeflatePoint from = {}) {
  // A default-constructed point opens the file at its first member, so full decodes and resumed
  // ones take the same path.
  auto d = resumable::open_member_at(over(gz), gz.size(), from);
  EXPECT_TRUE(d) << display(d.error());
  if (!d) return {};
  std::string out;
  std::vector<uint8_t> buf(step);
  for (;;) {
    // The capture comes before the read, so out.size() is exactly the output before the point. The
    // first try is made before any output and the last one just before the read that returns 0.
    if (points) {
      auto p = resumable::capture_point(**d);
      EXPECT_TRUE(p);
      // A successful capture may still hold an empty optional, which means there is no restart
      // point at this position; such positions are skipped.
      if (p && *p) points->push_back({**p, out.size()});
    }
    auto n = resumable::decode(**d, buf);
    EXPECT_TRUE(n) << display(n.error());
    // Zero bytes mean the end of the data. On an error the partial output is returned, so the
    // caller's comparison fails as well.
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  return out;
}

// Gives the first error, whether opening or decoding reports it. Data that decodes to its end
// gives the text "no error", so a comparison with an expected sentence fails with a readable
// message.
Error decode_error(const std::string& gz, const resumable::DeflatePoint& from = {}) {
  auto d = resumable::open_member_at(over(gz), gz.size(), from);
  if (!d) return d.error();
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = resumable::decode(**d, buf);
    if (!n) return n.error();
    if (*n == 0) return Error("no error");
  }
}

// With -n gzip stores neither name nor time, which keeps the header at its plain 10 bytes; tests
// that cut the member at offset 10 depend on that. gzip replaces the input file by NAME.gz, which
// is what gets read back.
std::string gzip_of(const TempDir& dir, const std::string& name, const std::string& data,
                    const std::string& flags = "-n") {
  write_file(dir / name, data);
  EXPECT_EQ(run("gzip -f " + flags + " " + sh_quote((dir / name).string())).status, 0);
  return read_file(dir / (name + ".gz"));
}

}  // namespace

TEST(Resumable, TwoMembersDecodeToBothWithAMemberStartBetween) {
  TempDir dir;
  std::string a = sample_text(200000, 1, 16), b = sample_text(150000, 2, 16);
  std::string ga = gzip_of(dir, "a", a), gb = gzip_of(dir, "b", b);
  // Gzip members written one after the other form a valid gzip file, and gzip -dc decodes it to
  // the joined contents.
  std::string both = ga + gb;
  write_file(dir / "both.gz", both);
  std::vector<Taken> points;
  std::string out = decode_all(both, 65536, &points);
  EXPECT_EQ(out, run("gzip -dc " + sh_quote((dir / "both.gz").string())).output);
  bool found = false;
  // The second member begins at byte ga.size(), so its bit position is 8 times that. It can't
  // refer back to output of the member before it, hence the empty window.
  for (const Taken& t : points)
    if (t.point.member_start && t.point.bit == 8 * ga.size()) {
      found = true;
      EXPECT_TRUE(t.point.window.empty());
      EXPECT_EQ(t.decoded, a.size());
    }
  EXPECT_TRUE(found);
}

TEST(Resumable, ReopeningAtEveryKindOfPointGivesTheSameBytesAsGzip) {
  TempDir dir;
  ASSERT_EQ(run("mkdir -p " + sh_quote((dir / "t").string())).status, 0);
  write_file(dir / "t" / "one.txt", sample_text(700000, 3, 16));
  write_file(dir / "t" / "two.txt", sample_text(300000, 4, 16));
  // The result has two members of different content, a compressed tar and then a single compressed
  // file, so restarts are tried in both and across the border between them.
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && tar czf a.tar.gz t && gzip -nc t/one.txt > m.gz && " +
                "cat a.tar.gz m.gz > all.gz")
                .status,
            0);
  std::string gz = read_file(dir / "all.gz");
  std::string full = run("gzip -dc " + sh_quote((dir / "all.gz").string())).output;
  std::vector<Taken> points;
  ASSERT_EQ(decode_all(gz, 100000, &points), full);

  // The counts make sure that the sample below is drawn from points of each kind; with member
  // starts alone, restoring a window or a bit offset would go untested.
  size_t mid = 0, unaligned = 0, starts = 0;
  for (const Taken& t : points) {
    if (t.point.member_start) ++starts;
    else {
      ++mid;
      // Deflate blocks end at any bit, so a point inside a member may lie within a byte.
      if (t.point.bit % 8) ++unaligned;
      // Deflate refers back at most 32768 bytes. A point 10000 bytes into a member needs a window
      // of 10000 bytes, one 500000 bytes in needs 32768. The length counts from the start of the
      // member, not of the file.
      EXPECT_EQ(t.point.window.size(), std::min<uint64_t>(t.point.member_length, 32768));
    }
  }
  EXPECT_GE(starts, 2u);
  EXPECT_GE(mid, 4u);
  EXPECT_GE(unaligned, 1u);
  // Reopen at a sample of the points: the rest is what gzip -dc gives from there,
  // and every trailer check passes on the way.
  for (size_t i = 0; i < points.size(); i += std::max<size_t>(1, points.size() / 12)) {
    // With 60 points the step is 60 / 12 = 5; with fewer than 12 the division gives 0 and max
    // raises it to 1, so the loop still advances.
    const Taken& t = points[i];
    SCOPED_TRACE(text::format("point {} at bit {}", i, t.point.bit));
    // The read size differs from the 100000 of the first pass, so the reopened decoder can't
    // depend on reads ending at the same places.
    EXPECT_EQ(decode_all(gz, 77777, nullptr, t.point), full.substr(t.decoded));
  }
}

TEST(Resumable, TrailerLengthIsComparedModulo32Bits) {
  TempDir dir;
  std::string data = sample_text(400000, 5, 16);
  std::string gz = gzip_of(dir, "x", data);
  std::vector<Taken> points;
  ASSERT_EQ(decode_all(gz, 65536, &points), data);
  for (const Taken& t : points) {
    if (t.point.member_start) continue;
    resumable::DeflatePoint p = t.point;
    // The gzip trailer keeps the length modulo 2^32, so adding 2^32 leaves the compared 32 bits as
    // they were. This stands in for a member of over 4 GiB without making one.
    p.member_length += uint64_t{1} << 32;
    EXPECT_EQ(decode_all(gz, 65536, nullptr, p), data.substr(t.decoded));
    // A wrong CRC or length before the point shows at the trailer.
    resumable::DeflatePoint bad_crc = t.point, bad_len = t.point;
    // The running CRC and length are carried on from the point. The bytes after it still decode
    // correctly, so the wrong start values come to light when the trailer is compared.
    bad_crc.member_crc ^= 1;
    bad_len.member_length += 1;
    EXPECT_EQ(display(decode_error(gz, bad_crc)), std::string("the decompressed data is damaged (CRC mismatch). To get "
                                                              "the files, ") +
                                                      resumable::GZIP_ADVICE);
    EXPECT_EQ(display(decode_error(gz, bad_len)), std::string("the decompressed data is damaged (length mismatch). To "
                                                              "get the files, ") +
                                                      resumable::GZIP_ADVICE);
    // One point inside the member is enough; the failure below is reached when there was none.
    return;
  }
  FAIL() << "no point inside the member";
}

TEST(Resumable, FramingOfMembers) {
  TempDir dir;
  std::string data = sample_text(5000, 6, 16);
  std::string gz = gzip_of(dir, "f", data);
  std::string body = gz.substr(10);  // deflate data and trailer after a plain 10-byte header
  // Three bytes of magic and method, the flag byte and six zero bytes make the 10-byte header that
  // `body` had before it was cut off.
  auto header = [](uint8_t flg) { return std::string("\x1f\x8b\x08", 3) + char(flg) + std::string(6, '\0'); };
  const std::string follows = std::string(". To get the files, ") + resumable::GZIP_ADVICE;

  // Zero padding after the last member is accepted; data after it is not,
  // and is told as bytes that are no compressed data, not as damage.
  EXPECT_EQ(decode_all(gz + std::string(512, '\0'), 4096), data);
  auto trailing = [](size_t count, size_t at, const char* bytes) {
    return text::format(
        "{} {} not compressed data {} the stream at byte {}. From a copy Kestrune has not extracted "
        "from, `gzip -dc ARCHIVE | tar -x` recovers the files, leaving those bytes out",
        count, bytes, count == 1 ? "follows" : "follow", at);
  };
  // The count starts where the compressed data ends and includes the padding: 512 zeros and one
  // "x" make 513 bytes, reported at gz.size().
  const Error padded = decode_error(gz + std::string(512, '\0') + "x");
  EXPECT_EQ(display(padded), trailing(513, gz.size(), "bytes which are"));
  EXPECT_TRUE(holds<Unsupported>(padded));
  EXPECT_FALSE(holds<DamagedData>(padded));
  EXPECT_FALSE(holds<Damaged>(padded));
  EXPECT_EQ(display(decode_error(gz + "PK")), trailing(2, gz.size(), "bytes which are"));
  EXPECT_EQ(display(decode_error(gz + "P")), trailing(1, gz.size(), "byte which is"));
  // Undefined flags.
  EXPECT_EQ(display(decode_error(header(0x20) + body)),
            "the gzip member at byte 0 uses header flags that are not defined");
  // A name of 65536 bytes is taken; one more byte without its end is refused.
  EXPECT_EQ(decode_all(header(0x08) + std::string(65536, 'n') + '\0' + body, 4096), data);
  EXPECT_EQ(display(decode_error(header(0x08) + std::string(65537, 'n') + '\0' + body)),
            "the gzip member at byte 0 has a file name or comment longer than 64 KB, which is not supported");
  // Extra field, comment and a header CRC.
  std::string h = header(0x02 | 0x04 | 0x10) + std::string("\x03\x00xyz", 5) + "comment" + '\0';
  // The header CRC is the low 16 bits of the CRC-32 over the header bytes before it, stored low
  // byte first.
  uint32_t hcrc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(h.data()), h.size()));
  std::string good = h + char(hcrc & 0xFF) + char((hcrc >> 8) & 0xFF) + body;
  EXPECT_EQ(decode_all(good, 4096), data);
  std::string bad = h + char((hcrc & 0xFF) ^ 1) + char((hcrc >> 8) & 0xFF) + body;
  EXPECT_EQ(display(decode_error(bad)), "the gzip member at byte 0 has a damaged header (CRC mismatch)" + follows);
}

TEST(Resumable, CutAndDamagedData) {
  TempDir dir;
  std::string data = sample_text(300000, 7, 16);
  std::string gz = gzip_of(dir, "c", data);

  // Five bytes end inside the 10-byte header. The text is the same as for the cuts below, so the
  // typed lookups are what tells this case from a cut in the deflate data.
  Error in_header = decode_error(gz.substr(0, 5));
  ASSERT_NE(find<CutShort>(in_header), nullptr);
  EXPECT_EQ(display(in_header), resumable::GZIP_ENDS_EARLY);
  EXPECT_EQ(find<DamagedData>(in_header), nullptr);

  Error in_data = decode_error(gz.substr(0, gz.size() / 2));
  ASSERT_NE(find<DamagedData>(in_data), nullptr);
  EXPECT_EQ(find<DamagedData>(in_data)->fault, Fault::Decode);
  ASSERT_NE(find<CutShort>(in_data), nullptr);
  EXPECT_EQ(display(in_data), resumable::GZIP_ENDS_EARLY);

  // Of the 8 trailer bytes 5 remain: the deflate data is whole, but its length can't be compared.
  Error in_trailer = decode_error(gz.substr(0, gz.size() - 3));
  ASSERT_NE(find<CutShort>(in_trailer), nullptr);
  EXPECT_EQ(display(in_trailer), resumable::GZIP_ENDS_EARLY);

  // A flipped byte in the deflate data: damage, with the gzip advice.
  std::string flipped = gz;
  flipped[gz.size() / 3] = static_cast<char>(flipped[gz.size() / 3] ^ 0x55);
  // The decoder or the trailer's CRC may be what notices the flipped byte, so the checks cover
  // just the parts of the message expected either way.
  std::string shown = display(decode_error(flipped));
  EXPECT_NE(shown.find("damaged"), std::string::npos) << shown;
  EXPECT_NE(shown.find("`gzip -dc ARCHIVE | tar -x` recovers the files before the damage"), std::string::npos) << shown;
}

TEST(Resumable, PointsOutsideTheDataAreRefused) {
  TempDir dir;
  std::string gz = gzip_of(dir, "o", sample_text(1000, 8, 16));
  resumable::DeflatePoint past;
  past.bit = 8 * (gz.size() + 1);
  auto r = resumable::open_member_at(over(gz), gz.size(), past);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "the journal's resume point lies outside the compressed data");
  resumable::DeflatePoint unaligned;
  // Bit 12 lies in the middle of byte 1, while a gzip member starts on a whole byte.
  unaligned.bit = 12;
  EXPECT_FALSE(resumable::open_member_at(over(gz), gz.size(), unaligned));

  resumable::DeflatePoint at_end;
  // A point exactly at the end is accepted, unlike the one a byte further. It decodes to nothing
  // and yields no new point, which is an empty optional and not an error.
  at_end.bit = 8 * gz.size();
  auto e = resumable::open_member_at(over(gz), gz.size(), at_end);
  ASSERT_TRUE(e) << display(e.error());
  std::vector<uint8_t> buf(16);
  auto n = resumable::decode(**e, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  auto p = resumable::capture_point(**e);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->has_value());
}

TEST(Resumable, DirectDataRestartsAtABoundaryWithTheWrittenHistory) {
  TempDir dir;
  std::string data = sample_text(500000, 9, 16);
  std::string gz = gzip_of(dir, "d", data);
  // Raw deflate data of the member, placed at an offset in a larger "archive".
  std::string raw = gz.substr(10, gz.size() - 18);
  std::string archive = std::string(100, 'z') + raw + std::string(50, 'q');
  uint64_t start = 100, length = raw.size();

  // The resume position counts bits from the start of the archive, not of the member's data, so
  // the beginning is bit 800 here. No history is needed there.
  auto d = resumable::seek_to_point(over(archive), start, length, resumable::Method::Deflate, 8 * start, {});
  ASSERT_TRUE(d) << display(d.error());
  std::string out;
  std::vector<uint8_t> buf(40000);
  std::vector<std::pair<uint64_t, uint64_t>> bounds;  // bit, decoded
  for (;;) {
    auto n = resumable::read(**d, buf);
    ASSERT_TRUE(n) << display(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
    const resumable::StopFlags& f = (*d)->stop_flags();
    // A restart needs a block boundary with another block to come. Bits of the last consumed byte
    // that were not used belong to that next block: 1000 bytes consumed with 3 bits unused give
    // bit 7997.
    if (f.at_boundary && !f.last_block && !(*d)->member_ended)
      bounds.push_back({8 * (*d)->consumed() - f.unused_bits, out.size()});
  }
  ASSERT_EQ(out, data);
  ASSERT_GE(bounds.size(), 3u);
  auto [bit, decoded] = bounds[bounds.size() / 2];
  // Hands over up to 40000 bytes of output, more than the 32768 deflate can reach back, so a
  // longer history must be accepted too. With less output than that, min takes what there is.
  std::string history = out.substr(decoded - std::min<uint64_t>(decoded, 40000), std::min<uint64_t>(decoded, 40000));
  auto again = resumable::seek_to_point(
      over(archive), start, length, resumable::Method::Deflate, bit,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(history.data()), history.size()));
  ASSERT_TRUE(again) << display(again.error());
  std::string rest;
  for (;;) {
    auto n = resumable::read(**again, buf);
    ASSERT_TRUE(n) << display(n.error());
    if (*n == 0) break;
    rest.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  EXPECT_EQ(rest, data.substr(decoded));

  // Cut direct data ends early, without the gzip advice.
  auto cut = resumable::seek_to_point(over(archive), start, length / 2, resumable::Method::Deflate, 8 * start, {});
  ASSERT_TRUE(cut);
  // Starting from 1 lets the loop run its first read. A clean end would leave 0, which is still a
  // value, and the check below would fail.
  Result<size_t> n = size_t{1};
  while (n && *n) n = resumable::read(**cut, buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(display(n.error()), "its compressed data ends early");
  EXPECT_NE(find<DamagedData>(n.error()), nullptr);
}

TEST(Resumable, StoredDirectData) {
  // "header" takes 6 bytes and "PAYLOAD-BYTES" 13, so the stored data covers bytes 6 to 18.
  std::string archive = "headerPAYLOAD-BYTES-trailer";
  // Stored data can be resumed at whole bytes; bit 51 is the fourth bit of byte 6.
  auto inside = resumable::seek_to_point(over(archive), 6, 13, resumable::Method::Stored, 8 * 6 + 3, {});
  ASSERT_FALSE(inside);
  EXPECT_EQ(display(inside.error()), "the journal's resume point lies inside a byte of stored data");
  auto outside = resumable::seek_to_point(over(archive), 6, 13, resumable::Method::Stored, 8 * 20, {});
  ASSERT_FALSE(outside);
  EXPECT_EQ(display(outside.error()), "the journal's resume point lies outside the file's data");
  // Byte 8 is two bytes into the data, so "PA" is skipped and 11 bytes remain. The buffer has room
  // for 64, yet the read must stop before "-trailer".
  auto d = resumable::seek_to_point(over(archive), 6, 13, resumable::Method::Stored, 8 * 8, {});
  ASSERT_TRUE(d);
  std::vector<uint8_t> buf(64);
  auto n = resumable::read(**d, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "YLOAD-BYTES");
  EXPECT_EQ(*resumable::read(**d, buf), 0u);
}
