// Restart points as the journal stores them: Resume, StreamPoint, TarAt and
// StreamKind, written and read back.
#include "core/archive/stream.hpp"

#include <gtest/gtest.h>

#include "core/base/hex.hpp"

using namespace kestrune;

namespace {

using stream::Resume;
using stream::StreamKind;
using stream::StreamPoint;
using stream::TarAt;

// Writes the record with write_resume and returns the text. EXPECT is used since ASSERT needs a
// void function, so a failed write is reported and the text built so far still goes back to the
// caller.
std::string resume_text(const Resume& r) {
  std::string out;
  auto s = stream::write_resume(out, r);
  EXPECT_TRUE(s);
  return out;
}

std::string point_text(const StreamPoint& p) {
  std::string out;
  EXPECT_TRUE(stream::write_stream_point(out, p));
  return out;
}

json::Decoded<Resume> read_resume(std::string_view text) { return json::decode_record(text, stream::parse_resume); }
// decode_record drives the given parser over one complete text, and the result holds either the
// value or an error. read_resume and read_at do the same with their own parsers.
json::Decoded<StreamPoint> read_point(std::string_view text) {
  return json::decode_record(text, stream::parse_stream_point);
}
json::Decoded<TarAt> read_at(std::string_view text) { return json::decode_record(text, stream::parse_tar_at); }

// Gives the error's message without its position. A text that decodes by mistake yields
// "(decoded)", so a test expecting a refusal fails with a readable difference instead of asking a
// successful result for its error.
std::string message(const auto& decoded) { return decoded ? std::string("(decoded)") : decoded.error().message; }

// A point inside a file's data, with kind left at its default. tar_pos and the file agree: data
// starts at 1024 and 512 bytes have passed, which gives 1536. The mode 0644 is octal, so the JSON
// shows 420.
StreamPoint gzip_point() {
  StreamPoint p;
  p.member_crc = 0xdeadbeef;
  p.member_len = 70000;
  p.window = {0x00, 0xab};
  p.tar_pos = 1536;
  p.at = TarAt::File{"docs/a.txt", 4000, 0644, 1700000000, 1024};
  return p;
}

// The key order is part of the stored form, so the text is compared whole. The kind key is left
// out for gzip, and reading a text without it must give Gzip again. The CRC is written in decimal:
// 0xdeadbeef is 3735928559.
TEST(StreamRecords, GzipPointHasNoKindAndItsKeysInOrder) {
  EXPECT_EQ(point_text(gzip_point()),
            R"({"member_start":false,"member_crc":3735928559,"member_len":70000,"window":"00ab","tar_pos":1536,)"
            R"("at":{"file":{"path":"docs/a.txt","size":4000,"mode":420,"mtime":1700000000,"data_start":1024}}})");
  auto back = read_point(point_text(gzip_point()));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, gzip_point());
  EXPECT_EQ(back->kind, StreamKind::Gzip);
}

// The other kinds write kind as the first key and add their own keys between window and tar_pos:
// block for xz, level and combined_crc for bzip2. Zstd adds none. Positions without fields are
// plain strings such as "boundary", while skip is an object.
TEST(StreamRecords, XzBzip2ZstdAnd7zPoints) {
  StreamPoint xz;
  xz.kind = StreamKind::Xz;
  xz.block = 3;
  xz.tar_pos = 512;
  xz.at = TarAt::Boundary{};
  EXPECT_EQ(point_text(xz), R"({"kind":"xz","member_start":false,"member_crc":0,"member_len":0,"window":"","block":3,)"
                            R"("tar_pos":512,"at":"boundary"})");
  StreamPoint bz;
  bz.kind = StreamKind::Bzip2;
  bz.member_start = true;
  bz.level = 9;
  // Zero is set on purpose: a combined CRC that is present and zero must be written and read back
  // as such, not taken for an absent one.
  bz.combined_crc = 0;
  bz.tar_pos = 0;
  bz.at = TarAt::Skip{12};
  EXPECT_EQ(point_text(bz),
            R"({"kind":"bzip2","member_start":true,"member_crc":0,"member_len":0,"window":"","level":9,)"
            R"("combined_crc":0,"tar_pos":0,"at":{"skip":{"left":12}}})");
  StreamPoint zst;
  zst.kind = StreamKind::Zstd;
  zst.at = TarAt::End{};
  EXPECT_EQ(point_text(zst), R"({"kind":"zstd","member_start":false,"member_crc":0,"member_len":0,"window":"",)"
                             R"("tar_pos":0,"at":"end"})");
  StreamPoint sz;
  sz.kind = StreamKind::SevenZ;
  EXPECT_NE(point_text(sz).find(R"("kind":"7z")"), std::string::npos);
  for (const auto& p : {xz, bz, zst, sz}) {
    auto back = read_point(point_text(p));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, p);
  }
}

TEST(StreamRecords, ResumeWithAndWithoutAStream) {
  // The bit position is that of bit 3 in byte 4096: 8 * 4096 + 3 = 32771. The last value leaves
  // the record without a stream, so no stream key is written.
  Resume direct{4, 100, 8 * 4096 + 3, 0x12345678, std::nullopt};
  EXPECT_EQ(resume_text(direct), R"({"unit":4,"written":100,"bit":32771,"crc":305419896})");
  // Four spellings of one record: the stream key missing, the key as null, and the array form with
  // the trailing element left out or null. All of them must decode to the same value.
  for (const char* same : {R"({"unit":4,"written":100,"bit":32771,"crc":305419896})",
                           R"({"unit":4,"written":100,"bit":32771,"crc":305419896,"stream":null})",
                           R"([4,100,32771,305419896])", R"([4,100,32771,305419896,null])"}) {
    auto r = read_resume(same);
    ASSERT_TRUE(r) << same << ": " << r.error().text();
    EXPECT_EQ(*r, direct) << same;
  }
  Resume streamed{0, 476, 1234567, 0, gzip_point()};
  auto back = read_resume(resume_text(streamed));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, streamed);
  // An open tar file's CRC is written last, and only when there is one:
  // a journal of an earlier build reads back without it.
  Resume with_crc = streamed;
  with_crc.file_crc = 0xcafef00d;
  // The text ends with the two braces that close the file position and the point, then file_crc:
  // 0xcafef00d is 3405705229 in decimal.
  const std::string text = resume_text(with_crc);
  EXPECT_TRUE(text.ends_with(R"(}},"file_crc":3405705229})")) << text;
  back = read_resume(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, with_crc);
  EXPECT_EQ(resume_text(streamed).find("file_crc"), std::string::npos);
  // Trailing optional elements may be missing from an array, but the fourth, crc, may not. The
  // message counts all six fields, the optional stream and file_crc included. In the object form
  // the missing key is named instead.
  EXPECT_EQ(message(read_resume("[4,100,32771]")), "invalid length 3, expected struct Resume with 6 elements");
  EXPECT_EQ(message(read_resume(R"({"unit":1,"written":0,"bit":0})")), "missing field `crc`");
}

TEST(StreamRecords, WindowsAsHexadecimalText) {
  StreamPoint p = gzip_point();
  p.window.assign(stream::MAX_WINDOW, 0x5a);
  std::string text = point_text(p);
  // The searched text, from the opening quote of the key to the opening quote of the value, is 10
  // characters long, so at is the first hex digit. The distance to the closing quote is then the
  // digit count, two for each byte of the window.
  size_t at = text.find(R"("window":")") + 10;
  EXPECT_EQ(text.find('"', at) - at, 65536u);
  EXPECT_EQ(read_point(text).value(), p);

  // Puts a window text into the smallest point that can be read: tar_pos and at are required, and
  // the rest falls back to defaults. An error therefore comes from the window alone.
  auto window = [](const std::string& w) { return read_point(R"({"window":")" + w + R"(","tar_pos":0,"at":"end"})"); };
  EXPECT_TRUE(window("")->window.empty());
  // Reading takes both cases of hex digits, although writing uses lower case. An odd count and a
  // foreign character have separate messages below.
  EXPECT_EQ(window("0aFF")->window, (std::vector<uint8_t>{0x0a, 0xff}));
  EXPECT_EQ(message(window("abc")), "odd-length hex string");
  EXPECT_EQ(message(window("0g")), "a hex string holds 0-9 and a-f");
  // message leaves the place out, so the full text is looked at here: it adds the line and column
  // of the error.
  auto bad = window("0g");
  EXPECT_NE(bad.error().text().find(" at line 1 column "), std::string::npos);
  EXPECT_EQ(hex::encode(std::vector<uint8_t>{0x00, 0xab}), "00ab");
}

TEST(StreamRecords, DefaultsOfAPoint) {
  // Only tar_pos and at have no default. Comparing with a StreamPoint that has nothing but tar_pos
  // set shows the defaults of the reader and of the struct to be the same.
  auto p = read_point(R"({"tar_pos":7,"at":"boundary"})");
  ASSERT_TRUE(p) << p.error().text();
  StreamPoint want;
  want.tar_pos = 7;
  EXPECT_EQ(*p, want);
  EXPECT_EQ(message(read_point(R"({"kind":"xz"})")), "missing field `tar_pos`");
  EXPECT_EQ(message(read_point(R"({"at":"end"})")), "missing field `tar_pos`");
  // The array form needs all ten places, in the order kind, member_start, member_crc, member_len,
  // window, block, level, combined_crc, tar_pos, at. Nine elements leave at without a value, so
  // the length is refused.
  EXPECT_EQ(message(read_point(R"(["gzip",false,0,0,"",0,null,null,7])")),
            "invalid length 9, expected struct StreamPoint with 10 elements");
  // A null in level's place reads as absent, while the 5 after it lands in combined_crc, so a null
  // still takes up its position.
  auto all = read_point(R"(["bzip2",true,0,0,"",0,null,5,7,"end"])");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->kind, StreamKind::Bzip2);
  EXPECT_EQ(all->combined_crc, 5u);
  EXPECT_FALSE(all->level);
  EXPECT_EQ(message(read_point(R"({"kind":"lz4","tar_pos":0,"at":"end"})")),
            "unknown variant `lz4`, expected one of `gzip`, `xz`, `bzip2`, `zstd`, `7z`");
  // A null is not the same as a missing key: kind and block have defaults when left out, yet
  // refuse null. Numbers are checked against the width of their field, so 256 does not fit the u8
  // level and -1 does not fit a u32.
  EXPECT_EQ(message(read_point(R"({"kind":null,"tar_pos":0,"at":"end"})")), "expected value");
  EXPECT_EQ(message(read_point(R"({"level":256,"tar_pos":0,"at":"end"})")),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(message(read_point(R"({"member_crc":-1,"tar_pos":0,"at":"end"})")),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(message(read_point(R"({"block":null,"tar_pos":0,"at":"end"})")), "invalid type: null, expected u64");
  EXPECT_EQ(message(read_resume(R"({"unit":1.5,"written":0,"bit":0,"crc":0})")),
            "invalid type: floating point `1.5`, expected u64");
}

TEST(StreamRecords, TarAtForms) {
  // The variants without fields read as a bare name or as an object whose value is null. Variants
  // with fields need the object form, whose value may be an object or an array of the fields in
  // order.
  EXPECT_EQ(read_at(R"("boundary")").value(), TarAt(TarAt::Boundary{}));
  EXPECT_EQ(read_at(R"({"boundary":null})").value(), TarAt(TarAt::Boundary{}));
  EXPECT_EQ(read_at(R"({"end":null})").value(), TarAt(TarAt::End{}));
  EXPECT_EQ(read_at(R"({"skip":[9]})").value(), TarAt(TarAt::Skip{9}));
  EXPECT_EQ(message(read_at(R"("file")")), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(message(read_at(R"("skip")")), "invalid type: unit variant, expected struct variant");
  // An object names exactly one variant. The file part here is complete, so what is refused is the
  // second key after it.
  EXPECT_EQ(message(read_at(R"({"file":{"path":"a","size":1,"data_start":0},"skip":{"left":1}})")), "expected value");
  EXPECT_EQ(message(read_at(R"("middle")")),
            "unknown variant `middle`, expected one of `boundary`, `file`, `skip`, `end`");
  EXPECT_EQ(message(read_at(R"({"skip":{}})")), "missing field `left`");
  EXPECT_EQ(message(read_at(R"({"skip":[]})")), "invalid length 0, expected struct variant TarAt::Skip with 1 element");
  EXPECT_EQ(message(read_at(R"({"file":"x"})")), R"(invalid type: string "x", expected struct variant TarAt::File)");
  EXPECT_EQ(message(read_at(R"({"file":{"size":1}})")), "missing field `path`");
  EXPECT_EQ(message(read_at(R"({"file":{"path":"a","size":1}})")), "missing field `data_start`");
  // mode and mtime keep their places in the array form.
  EXPECT_EQ(message(read_at(R"({"file":["a",1,null,0]})")),
            "invalid length 4, expected struct variant TarAt::File with 5 elements");
  EXPECT_EQ(message(read_at(R"({"boundary":0})")), "invalid type: integer `0`, expected unit");

  // A file position with no mode or time: both keys written as null; both forms read the same.
  TarAt f = TarAt::File{"x", 5, std::nullopt, std::nullopt, 3};
  std::string out;
  ASSERT_TRUE(stream::write_tar_at(out, f));
  EXPECT_EQ(out, R"({"file":{"path":"x","size":5,"mode":null,"mtime":null,"data_start":3}})");
  EXPECT_EQ(read_at(out).value(), f);
  EXPECT_EQ(read_at(R"({"file":{"path":"x","size":5,"data_start":3}})").value(), f);
  EXPECT_EQ(read_at(R"({"file":["x",5,null,null,3]})").value(), f);

  // A time before 1970.
  TarAt old = TarAt::File{"old", 0, 0600, -315619200, 0};
  out.clear();
  ASSERT_TRUE(stream::write_tar_at(out, old));
  EXPECT_NE(out.find(R"("mtime":-315619200)"), std::string::npos);
  EXPECT_EQ(read_at(out).value(), old);
}

// The file in progress is recorded whatever the bytes of its name.
TEST(StreamRecords, AFilePathThatIsNotUtf8IsSavedAsItsBytes) {
  std::string out;
  // The byte 0xff cannot occur in UTF-8, so the name cannot be a JSON string. It is written as an
  // array of its bytes, 97 for 'a' and 255, and the reader accepts both forms for path.
  const TarAt at = TarAt::File{"a\xff", 1, std::nullopt, std::nullopt, 0};
  ASSERT_TRUE(stream::write_tar_at(out, at));
  EXPECT_EQ(out, R"({"file":{"path":[97,255],"size":1,"mode":null,"mtime":null,"data_start":0}})");
  EXPECT_EQ(read_at(out).value(), at);
}

TEST(StreamRecords, KindNames) {
  EXPECT_EQ(stream::kind_name(StreamKind::Gzip), "gzip");
  EXPECT_EQ(stream::kind_name(StreamKind::SevenZ), "7z");
  // The parser takes the kind as a JSON string by itself, with the same names that kind_name
  // gives.
  EXPECT_EQ(json::decode_record(R"("7z")", stream::parse_stream_kind).value(), StreamKind::SevenZ);
}

}  // namespace
