// The gzip reader over tars and single files made by tar and gzip: listing,
// the decoding pass, restart points reopened by a new reader, and damage.
#include "core/archive/filter/gzip.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "support/support.hpp"

using namespace kestrune;

using namespace testing_support;

namespace {

// Builds words of two to seven letters from a to p, with a newline after about one word in nine
// and a space after the others. The same seed gives the same bytes, so a test can compare against
// its own copy. The loop may overshoot by part of a word, and the resize cuts the text to exactly
// `size`.
std::string sample_text(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    size_t len = 2 + rng() % 6;
    for (size_t i = 0; i < len; ++i) out += static_cast<char>('a' + rng() % 16);
    out += (rng() % 9 == 0) ? '\n' : ' ';
  }
  out.resize(size);
  return out;
}

// A failed open is recorded as a test failure and comes back as a null pointer, since ASSERT
// macros cannot be used in a function that returns a value.
storage::StoragePtr open_storage(const std::filesystem::path& p) {
  auto s = storage::open(p, false);
  EXPECT_TRUE(s) << display(s.error());
  return s ? *s : nullptr;
}

// What one decoding pass handed over, keyed by entry path. `written` is the count the entry
// carried when it was handed over, so it is non-zero for a file picked up partway; `order` keeps
// the sequence, which the maps lose.
struct Passed {
  std::map<std::string, std::string> data;
  std::map<std::string, uint64_t> written;
  std::vector<std::string> order;
};

// Runs a unit through a new pass and reads each entry until a read returns 0. An error from
// starting the pass, running it or reading ends the function through TRY, so a caller gets either
// the complete record or the error.
Result<Passed> run_pass(const archive::ArchiveReader& reader, const archive::Unit& unit) {
  Passed out;
  auto pass = TRY(reader.start_pass(1));
  TRY(pass->run(unit, [&](const archive::UnitEntry& e, storage::Reader& r) -> Result<void> {
    out.order.push_back(e.path);
    out.written[e.path] = e.written;
    std::vector<uint8_t> buf(70000);
    for (;;) {
      size_t n = TRY(r.read(buf));
      if (n == 0) break;
      // Reached for non-empty reads, so an entry without bytes gets no key here. Looking it up
      // later with `[]` yields an empty string, which is what the comparisons expect for an empty
      // file.
      out.data[e.path].append(reinterpret_cast<char*>(buf.data()), n);
    }
    return {};
  }));
  return out;
}

// The point as the journal stores and reads it back.
stream::Resume through_journal(const stream::Resume& r) {
  std::string text;
  EXPECT_TRUE(stream::write_resume(text, r));
  auto back = json::decode_record(text, stream::parse_resume);
  EXPECT_TRUE(back.has_value()) << text.substr(0, 200);
  // If the text does not parse back, the failure is already recorded and the original point is
  // returned so the caller can go on.
  return back ? *back : r;
}

// A restart point together with the byte position the cursor reported at that moment, so the two
// can be compared after the cursor has moved on.
struct Taken {
  stream::Resume resume;
  uint64_t byte = 0;
};

// Every restart point a cursor from the start reports.
std::vector<Taken> restart_points(const stream::ResumableStream& s) {
  std::vector<Taken> out;
  auto c = s.open_cursor(nullptr);
  EXPECT_TRUE(c);
  if (!c) return out;
  for (;;) {
    auto ev = (*c)->next(1 << 20);
    EXPECT_TRUE(ev) << display(ev.error());
    if (!ev || std::holds_alternative<stream::EndEvent>(*ev)) break;
    if (!std::holds_alternative<stream::RestartPointEvent>(*ev)) continue;
    // The point and the byte position are read before the next call to `next`, because both
    // describe where the cursor stands now.
    auto r = (*c)->resume_point();
    EXPECT_TRUE(r) << display(r.error());
    auto b = (*c)->byte_position();
    EXPECT_TRUE(b.has_value());
    if (r && b) out.push_back({through_journal(*r), *b});
  }
  return out;
}

}  // namespace

TEST(Targz, ListsAndExtractsATarOfTwoMembers) {
  TempDir dir;
  ASSERT_EQ(run("mkdir -p " + sh_quote((dir / "t/sub").string())).status, 0);
  // One file long enough to span the cut between the two members, one tiny file and one empty
  // file. The cut at 300032 is 586 blocks of 512 bytes, and `tail -c +300033` counts from 1, so
  // the second member starts with the very next byte.
  std::map<std::string, std::string> files = {
      {"t/big.txt", sample_text(900000, 1)}, {"t/sub/small.txt", "small\n"}, {"t/empty", ""}};
  for (auto& [p, d] : files) write_file(dir / p, d);
  // Two members, cut at a block boundary inside big.txt, as parallel compressors write.
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && ln -s sub/small.txt t/link && tar cf t.tar t && " +
                "head -c 300032 t.tar | gzip -n > a.gz && tail -c +300033 t.tar | gzip -n > b.gz && " +
                "cat a.gz b.gz > t.tar.gz")
                .status,
            0);
  auto s = open_storage(dir / "t.tar.gz");
  ASSERT_TRUE(s);
  auto opened = gzip::open_reader(s, nullptr, false);
  ASSERT_TRUE(opened) << display(opened.error());
  EXPECT_EQ(archive::kind_name(opened->kind), "tar.gz");
  // The data must reach the end of the second member. A reader that stopped after the first would
  // report a smaller end.
  EXPECT_EQ(opened->data_end, std::filesystem::file_size(dir / "t.tar.gz"));
  EXPECT_EQ(opened->reader->as_stream(), opened->reader.get());
  EXPECT_EQ(opened->reader->unit_of(archive::Unit{}), opened->reader.get());
  EXPECT_EQ(opened->reader->no_release_reason(), std::nullopt);
  std::map<std::string, uint64_t> sizes;
  for (const archive::EntryView e : opened->units.entries()) sizes[std::string(e.path)] = e.size;
  EXPECT_EQ(sizes["t/big.txt"], 900000u);
  EXPECT_EQ(sizes["t/empty"], 0u);
  ASSERT_TRUE(sizes.count("t/link"));

  auto passed = run_pass(*opened->reader, opened->units.unit(0));
  ASSERT_TRUE(passed) << display(passed.error());
  for (auto& [p, d] : files) EXPECT_EQ(passed->data[p], d) << p;
  // A symbolic link arrives as an entry whose data is its target path.
  EXPECT_EQ(passed->data["t/link"], "sub/small.txt");
  const auto& summary = opened->reader->stream_summary();
  EXPECT_FALSE(summary.content.single);
  // Sizes are counted in whole 4096-byte units: 900000 leaves 2976 over, so 1120 are added to give
  // 901120, and the 6 bytes of small.txt count as 4096. The total is 905216; the empty file, the
  // link and the folders add nothing.
  EXPECT_EQ(summary.data_total, 900000u + (4096 - 900000 % 4096) + 4096);
}

TEST(Targz, ReopeningAtRestartPointsGivesTheRestOfTheTar) {
  TempDir dir;
  ASSERT_EQ(run("mkdir -p " + sh_quote((dir / "t").string())).status, 0);
  std::string one = sample_text(600000, 2), two = sample_text(400000, 3);
  write_file(dir / "t/one", one);
  write_file(dir / "t/two", two);
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && tar czf t.tar.gz t").status, 0);
  auto s = open_storage(dir / "t.tar.gz");
  auto opened = gzip::open_reader(s, nullptr, false);
  ASSERT_TRUE(opened) << display(opened.error());
  std::vector<Taken> points = restart_points(*opened->reader);
  ASSERT_GE(points.size(), 4u);
  size_t inside = 0;
  for (const Taken& t : points) {
    const stream::StreamPoint& sp = *t.resume.stream;
    SCOPED_TRACE(text::format("point at bit {}", t.resume.bit));
    EXPECT_EQ(sp.kind, stream::StreamKind::Gzip);
    // Deflate blocks can begin in the middle of a byte, so the point is kept in bits and the byte
    // position is rounded down: bit 1003 would lie in byte 125.
    EXPECT_EQ(t.byte, t.resume.bit / 8);
    // Deflate looks back at most 32768 bytes, so a larger window would hold data that the decoder
    // cannot refer to.
    EXPECT_LE(sp.window.size(), 32768u);
    // Storage and reader are both opened anew, so whatever the second pass needs has to come from
    // the point itself.
    auto again = gzip::open_reader(open_storage(dir / "t.tar.gz"), &t.resume, false);
    ASSERT_TRUE(again) << display(again.error());
    auto passed = run_pass(*again->reader, again->units.unit(0));
    ASSERT_TRUE(passed) << display(passed.error());
    // Points between files or in padding give null here. For those the test asks just that the
    // reopened pass succeeds.
    if (const auto* f = sp.at.get<stream::TarAt::File>()) {
      ++inside;
      const std::string& whole = f->path == "t/one" ? one : two;
      std::string path = text::to_text(f->path);
      EXPECT_EQ(passed->order.front(), path);
      EXPECT_EQ(passed->written[path], t.resume.written);
      // The bytes before the point are not delivered again: with `written` at 250000, the pass
      // gives the file from offset 250000 on.
      EXPECT_EQ(passed->data[path], whole.substr(t.resume.written));
      if (path == "t/one") {
        EXPECT_EQ(passed->data["t/two"], two);
      }
    }
  }
  // Keeps the checks above from passing emptily when no point falls inside a file.
  EXPECT_GE(inside, 2u);
}

TEST(Targz, SingleFilesResumeLikeGzipFromThere) {
  TempDir dir;
  std::string a = sample_text(300000, 4), b = sample_text(200000, 5);
  write_file(dir / "a", a);
  write_file(dir / "b", b);
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && gzip -n a b && cat a.gz b.gz > data.gz").status, 0);
  // The reference is gzip's own output, which for joined members is the data of both in sequence,
  // 500000 bytes here.
  std::string full = run("gzip -dc " + sh_quote((dir / "data.gz").string())).output;
  // The length of a.gz is also the offset in data.gz at which the second member begins.
  uint64_t first_member = std::filesystem::file_size(dir / "a.gz");
  auto opened = gzip::open_reader_explained(open_storage(dir / "data.gz"), nullptr);
  ASSERT_TRUE(opened) << display(opened.error());
  EXPECT_EQ(archive::kind_name(opened->kind), "gz");
  ASSERT_EQ(opened->units.unit(0).entries.size(), 1u);
  EXPECT_EQ(opened->units.unit(0).entries[0].path, "data");
  // The size has to cover both members. The length in the last gzip trailer describes its own
  // member, 200000 bytes, and would be too small.
  EXPECT_EQ(opened->units.unit(0).entries[0].size, full.size());

  std::vector<Taken> points = restart_points(*opened->reader);
  bool member_start = false, mid = false;
  for (const Taken& t : points) {
    const stream::StreamPoint& sp = *t.resume.stream;
    // Looks for the point exactly where b.gz starts, in bits. The other flag looks for a point
    // within a member, so both kinds of restart are known to have been tried.
    if (sp.member_start && t.resume.bit == 8 * first_member) member_start = true;
    if (!sp.member_start) mid = true;
    // A single file has no tar header before its data, so the position in the decoded stream
    // equals the bytes written.
    EXPECT_EQ(sp.tar_pos, t.resume.written);
    auto again = gzip::open_reader_explained(open_storage(dir / "data.gz"), &t.resume);
    ASSERT_TRUE(again) << display(again.error());
    auto passed = run_pass(*again->reader, again->units.unit(0));
    ASSERT_TRUE(passed) << display(passed.error());
    EXPECT_EQ(passed->data["data"], full.substr(t.resume.written)) << t.resume.bit;
  }
  EXPECT_TRUE(member_start);
  EXPECT_TRUE(mid);

  // Asked before its size is established, a single file has no point.
  gzip::GzipReader early(open_storage(dir / "data.gz"), nullptr, std::nullopt,
                         raw::StreamContent{true, "data", std::nullopt});
  auto c = early.open_cursor(nullptr);
  ASSERT_TRUE(c);
  for (;;) {
    auto ev = (*c)->next(1 << 20);
    ASSERT_TRUE(ev);
    if (std::holds_alternative<stream::RestartPointEvent>(*ev)) break;
    // Reaching the end without a restart point fails the test here, which also keeps the loop from
    // running on.
    ASSERT_FALSE(std::holds_alternative<stream::EndEvent>(*ev));
  }
  auto r = (*c)->resume_point();
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "the compressed file's size is not known yet");
}

TEST(Targz, DamageIsReportedWithAdviceAndNothingIsBuilt) {
  TempDir dir;
  ASSERT_EQ(run("mkdir -p " + sh_quote((dir / "t").string())).status, 0);
  write_file(dir / "t/f", sample_text(400000, 6));
  write_file(dir / "notes", sample_text(400000, 7));
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && tar czf x.tar.gz t && gzip -n notes").status, 0);
  for (const char* name : {"x.tar.gz", "notes.gz"}) {
    std::string bytes = read_file(dir / name);
    // Flipping one bit with XOR is sure to change the byte and leaves the file length alone, so
    // this is damage in the middle and not a cut.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    write_file(dir / name, bytes);
  }
  auto tar = gzip::open_reader(open_storage(dir / "x.tar.gz"), nullptr, false);
  // The damage is halfway into the file and yet opening already fails, so a caller gets no reader
  // from which it could start extracting.
  ASSERT_FALSE(tar);
  EXPECT_TRUE(holds<Damaged>(tar.error()));
  std::string shown = display(tar.error());
  // `rfind` with position 0 can match at the start alone, which makes this a test of the prefix.
  EXPECT_EQ(shown.rfind("checking x.tar.gz (nothing was changed): ", 0), 0u) << shown;
  EXPECT_NE(shown.find("`gzip -dc ARCHIVE | tar -x` recovers the files before the damage"), std::string::npos) << shown;

  auto single = gzip::open_reader_explained(open_storage(dir / "notes.gz"), nullptr);
  ASSERT_FALSE(single);
  EXPECT_TRUE(holds<Damaged>(single.error()));
  std::string s2 = display(single.error());
  EXPECT_EQ(s2.rfind("checking notes.gz (nothing was changed): ", 0), 0u) << s2;
  EXPECT_NE(s2.find("`gzip -dc ARCHIVE > NAME` recovers the data before the damage"), std::string::npos) << s2;
  EXPECT_EQ(s2.find("tar -x"), std::string::npos) << s2;

  // A cut single file: the ends-early text in its single-file form.
  std::string whole = read_file(dir / "notes.gz");
  // Four bytes are less than the 10-byte fixed gzip header, so the input ends before any
  // compressed data.
  write_file(dir / "cut.gz", whole.substr(0, 4));
  auto cut = gzip::open_reader_explained(open_storage(dir / "cut.gz"), nullptr);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(holds<CutShort>(cut.error()));
  EXPECT_EQ(display(cut.error()),
            "checking cut.gz (nothing was changed): the compressed data ends early. To get the files, copy or download "
            "the archive again. From a copy Kestrune has not extracted from, `gzip -dc ARCHIVE > NAME` recovers the "
            "data before the damage");
}

TEST(Targz, JournalPointsThatDoNotFit) {
  TempDir dir;
  write_file(dir / "f", "content");
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && tar czf f.tar.gz f").status, 0);
  stream::Resume xz;
  xz.stream = stream::StreamPoint{};
  xz.stream->kind = stream::StreamKind::Xz;
  // A point without a stream part. It is passed by address, so it differs from the null pointer
  // other tests use to open from the start.
  stream::Resume none;
  stream::Resume past;
  // One byte past the end of the file, expressed in bits.
  past.bit = 8 * (std::filesystem::file_size(dir / "f.tar.gz") + 1);
  past.stream = stream::StreamPoint{};
  past.stream->member_start = true;
  // The cases hold pointers to the points above, which therefore have to outlive the table.
  struct Case {
    const stream::Resume* at;
    const char* error;
  } cases[] = {
      {&xz, "the journal's resume point belongs to an xz block of a tar, not this archive's"},
      {&none, "the journal's resume point does not belong to a compressed tar"},
      {&past, "the journal's resume point lies outside the compressed data"},
  };
  for (const Case& c : cases) {
    auto r = gzip::open_reader(open_storage(dir / "f.tar.gz"), c.at, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), std::string("checking f.tar.gz (nothing was changed): ") + c.error);
  }
}

TEST(Targz, ProbesAndEmptyFiles) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "nothing", "");
  // The header of a gzip file takes 10 bytes, so keeping 6 cuts inside it.
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && gzip -n nothing && head -c 6 nothing.gz > cut.gz").status,
            0);
  auto none = gzip::probe(*open_storage(dir / "empty"));
  ASSERT_TRUE(none);
  // A file of no bytes is a successful probe with an empty result, unlike the cut header below,
  // which is an error.
  EXPECT_TRUE(none->empty());
  auto cut = gzip::probe(*open_storage(dir / "cut.gz"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(holds<CutShort>(cut.error()));
  // A single file of no bytes lists one entry of size 0.
  auto opened = gzip::open_reader(open_storage(dir / "nothing.gz"), nullptr, true);
  ASSERT_TRUE(opened) << display(opened.error());
  ASSERT_EQ(opened->units.unit(0).entries.size(), 1u);
  EXPECT_EQ(opened->units.unit(0).entries[0].path, "nothing");
  EXPECT_EQ(opened->units.unit(0).entries[0].size, 0u);
}
