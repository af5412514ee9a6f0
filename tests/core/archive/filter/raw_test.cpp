// The compressed-tar cursor, single files, output names, the listing pass
// and the single-file damage advice, over decoded bytes held in memory.
#include "core/archive/filter/raw.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "core/base/thresholds.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace testing_support;

namespace {

// Decoded bytes in pieces that end at the given restart offsets.
class MemorySource final : public raw::ByteSource {
 public:
  // `points` are offsets in the decoded bytes, and `piece` caps a single read so that tests can
  // force small steps. A piece of 0 would make the first read look like the end of the data.
  MemorySource(std::string bytes, std::set<uint64_t> points, size_t piece = 1 << 20)
      : bytes_(std::move(bytes)), points_(std::move(points)), piece_(piece) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    // At the end of the bytes the third term is 0, and so is the result, which is how the end of
    // the source is reported.
    size_t n = std::min({buf.size(), piece_, bytes_.size() - pos_});
    // `upper_bound` finds the first point strictly after the position. With a point equal to the
    // position the read would shrink to 0 and look like the end. With a point at 1512, a large
    // read from 0 stops at 1512 and the following one goes past it.
    auto next = points_.upper_bound(pos_);
    if (next != points_.end()) n = std::min<size_t>(n, *next - pos_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // True while the position stands exactly on a point, so it has to be asked after the read that
  // ended there and before the next one.
  bool at_restart_point() const override { return points_.count(pos_) > 0; }
  uint64_t pos() const { return pos_; }

 private:
  std::string bytes_;
  std::set<uint64_t> points_;
  size_t piece_;
  uint64_t pos_ = 0;
};

// A cursor over a memory source; the byte position is the source position.
class MemoryCursor final : public stream::StreamCursor {
 public:
  // `src` must be the source that `core` owns. Moving the core moves its pointer and not the
  // source itself, so the reference stays good for as long as this cursor lives.
  MemoryCursor(raw::CursorCore core, MemorySource& src) : core_(std::move(core)), src_(src) {}
  Result<stream::CursorEvent> next(size_t limit) override { return core_.next(limit); }
  // Fills in the tar side of a point from the core's position. The compressed side keeps its
  // defaults, as there is no compressed data here, and a core that cannot describe its position
  // passes its error on.
  Result<stream::Resume> resume_point() override {
    auto p = TRY(core_.position());
    stream::Resume r;
    r.written = p.written;
    r.stream = stream::StreamPoint{};
    r.stream->tar_pos = p.tar_pos;
    r.stream->at = p.at;
    return r;
  }
  std::optional<uint64_t> byte_position() const override { return src_.pos(); }

 private:
  raw::CursorCore core_;
  MemorySource& src_;
};

// Writes `width - 1` octal digits and a NUL, filling from the right: octal(0644, 8) gives 0000644
// and the NUL. The loop stops once the value is used up, leaving the leading zeros; a value too
// big for the field would lose its high digits.
std::string octal(uint64_t v, size_t width) {
  std::string s(width - 1, '0');
  for (size_t i = width - 1; i-- > 0 && v; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
  return s + '\0';
}

// One ustar header block.
std::string header(const std::string& name, uint64_t size, char type = '0', const std::string& link = "") {
  std::string h(512, '\0');
  // Names and link targets are cut at the 100 bytes their fields hold. Shorter ones end in the
  // NULs the block was filled with.
  std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(&h[100], octal(0644, 8).data(), 8);
  std::memcpy(&h[108], octal(0, 8).data(), 8);
  std::memcpy(&h[116], octal(0, 8).data(), 8);
  std::memcpy(&h[124], octal(size, 12).data(), 12);
  // The modification time is the same for every header built here; the restart-point test expects
  // this value back.
  std::memcpy(&h[136], octal(1700000000, 12).data(), 12);
  h[156] = type;
  std::memcpy(&h[157], link.data(), std::min<size_t>(link.size(), 100));
  // The literal is in two parts because `\000` written in one would be read as a single octal
  // escape, and the version digits after the NUL would be lost.
  std::memcpy(&h[257],
              "ustar\0"
              "00",
              8);
  // The ustar checksum is taken with its own field counted as eight spaces, so the field is
  // blanked before the sum and filled in last.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits and a NUL go in, and the eighth byte stays a space. Six digits are enough: 512
  // bytes of 255 add up to 130560, which is 377000 in octal.
  std::string chk = octal(sum, 7);
  std::memcpy(&h[148], chk.data(), 7);
  return h;
}

// The outer remainder keeps data that already ends on a block boundary from gaining an extra
// block: 5 bytes get 507 zeros, 512 get none.
std::string padded(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }
std::string file(const std::string& name, const std::string& data) { return header(name, data.size()) + padded(data); }
// The usual end of a tar, two blocks of zeros.
const std::string END(1024, '\0');

struct Walk {
  std::vector<std::string> events;  // "H name", "D n", "E", "R", "."
  std::map<std::string, std::string> data;
  std::optional<Error> error;
};

// Drives a cursor to its end or first error. What was collected up to an error is returned with
// it, and data is filed under the path of the latest header, so the core has to report the header
// first.
Walk walk(raw::CursorCore core, size_t limit = 0) {
  Walk w;
  std::string current;
  // The bound turns a cursor that does not end into a test failure instead of a hang.
  for (int guard = 0; guard < 100000; ++guard) {
    auto ev = core.next(limit);
    if (!ev) {
      w.error = ev.error();
      return w;
    }
    if (auto* h = std::get_if<stream::HeaderEvent>(&*ev)) {
      current = h->entry.path;
      w.events.push_back("H " + current);
    } else if (auto* d = std::get_if<stream::DataEvent>(&*ev)) {
      w.data[current].append(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size());
      w.events.push_back("D " + std::to_string(d->bytes.size()));
    } else if (std::holds_alternative<stream::EntryEndEvent>(*ev)) {
      w.events.push_back("E");
    } else if (std::holds_alternative<stream::RestartPointEvent>(*ev)) {
      w.events.push_back("R");
    } else {
      w.events.push_back(".");
      return w;
    }
  }
  ADD_FAILURE() << "the walk did not end";
  return w;
}

// The source is handed over to the core and no reference is kept, so tests that need the source's
// position build a MemoryCursor instead.
raw::CursorCore tar_over(std::string bytes, std::set<uint64_t> points = {}, size_t piece = 1 << 20) {
  return raw::CursorCore::tar(std::make_unique<MemorySource>(std::move(bytes), std::move(points), piece));
}

const char* ENDS_EARLY =
    "the tar archive inside the compressed stream ends early, so the archive is incomplete; download or create it "
    "again";

}  // namespace

TEST(Raw, TarEndsAndTrailingData) {
  // a takes 1024 bytes, a header and one data block; b takes 1536, a header and 700 bytes padded
  // to 1024. So 300 bytes of b end inside its header and 600 end 88 bytes into its data. The
  // offset expected for trailing data is 1024 + 512 = 1536, just after the first zero block, not
  // that of the x.
  std::string a = file("a.txt", "hello"), b = file("b.txt", std::string(700, 'b'));
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // empty: ends cleanly
  } cases[] = {
      {"two zero blocks", a + b + END, ""},
      {"one zero block then the end", a + b + std::string(512, '\0'), ""},
      {"no end marker at an entry boundary", a + b, ""},
      {"a part of a zero block", a + std::string(100, '\0'), ""},
      {"inside a header", a + b.substr(0, 300), ENDS_EARLY},
      {"inside an entry's data", a + b.substr(0, 600), ENDS_EARLY},
      {"data after the end", a + END + std::string(10, '\0') + "x",
       text::format("data follows the end of the tar archive inside the compressed stream, at offset {}; extraction "
                    "refused",
                    a.size() + 512)},
      {"a long-name record with no entry", header("././@LongLink", 20, 'L') + padded("a-very-long-name.txt") + END,
       "reading the tar headers: a long-name or pax record has no entry after it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Walk w = walk(tar_over(c.bytes));
    if (c.error.empty()) {
      ASSERT_FALSE(w.error) << display(*w.error);
      EXPECT_EQ(w.data["a.txt"], "hello");
      // A clean end must be reported as an event of its own, after the entries.
      EXPECT_EQ(w.events.back(), ".");
    } else {
      ASSERT_TRUE(w.error);
      EXPECT_EQ(display(*w.error), c.error);
    }
  }
}

TEST(Raw, HeaderRecordsUpToOneMebibyte) {
  // A pax header of 65536 bytes in all: one record line filling 127 blocks.
  std::string line = "65024 comment=" + std::string(65009, 'c') + "\n";
  // A pax record states its own full length: 14 bytes of prefix, 65009 letters and the newline
  // make 65024. That is 127 blocks exactly, so no padding follows, and with its header one record
  // set takes 65536 bytes.
  ASSERT_EQ(line.size(), 65024u);
  std::string pax = header("././@PaxHeader", line.size(), 'x') + line;
  std::string records;
  for (int i = 0; i < 16; ++i) records += pax;
  ASSERT_EQ(records.size(), 1048576u);
  // Exactly 1 MiB of records before the entry's header is taken.
  Walk w = walk(tar_over(records + file("f.txt", "data") + END, {}, 4096));
  ASSERT_FALSE(w.error) << display(*w.error);
  EXPECT_EQ(w.data["f.txt"], "data");
  // One record block more is refused.
  std::string more = records + header("././@PaxHeader", 0, 'x') + file("f.txt", "data") + END;
  // The added pax header has no data and so costs 512 bytes, the smallest step over the limit that
  // whole blocks allow.
  Walk big = walk(tar_over(more, {}, 4096));
  ASSERT_TRUE(big.error);
  EXPECT_NE(find<HeaderTooLarge>(*big.error), nullptr);
  EXPECT_EQ(display(*big.error), "reading the tar headers: an entry's header records exceed 1 MiB");
}

TEST(Raw, RestartPointsOnlyWhereTheTarLayerCanBeDescribed) {
  std::string a = file("a.txt", std::string(3000, 'a'));
  std::string b = file("b.txt", std::string(1000, 'b'));
  std::string bytes = a + b + END;
  // Points: inside a's data, halfway into b's header, inside b's padding.
  uint64_t in_data = 512 + 1000, in_header = a.size() + 256, in_padding = a.size() + 512 + 1000 + 5;
  auto src = std::make_unique<MemorySource>(bytes, std::set<uint64_t>{in_data, in_header, in_padding});
  // The reference is taken before the pointer is moved into the core on the next line.
  MemorySource& s = *src;
  MemoryCursor cursor(raw::CursorCore::tar(std::move(src)), s);
  std::vector<stream::Resume> points;
  std::vector<uint64_t> positions;
  for (;;) {
    auto ev = cursor.next(0);
    ASSERT_TRUE(ev) << display(ev.error());
    if (std::holds_alternative<stream::EndEvent>(*ev)) break;
    if (std::holds_alternative<stream::RestartPointEvent>(*ev)) {
      // Position and point are read before `next` moves the cursor past them.
      points.push_back(*cursor.resume_point());
      positions.push_back(*cursor.byte_position());
    }
  }
  // The point inside the header is not reported.
  ASSERT_EQ(positions, (std::vector<uint64_t>{in_data, in_padding}));
  const auto* f = points[0].stream->at.get<stream::TarAt::File>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->path, "a.txt");
  EXPECT_EQ(f->size, 3000u);
  EXPECT_EQ(f->data_start, 512u);
  EXPECT_EQ(f->mtime, 1700000000);
  EXPECT_EQ(points[0].written, 1000u);
  EXPECT_EQ(points[0].stream->tar_pos, in_data);
  ASSERT_TRUE(points[1].stream->at.is<stream::TarAt::Skip>());
  // 1000 bytes need 24 of padding to fill two blocks, and 5 of them lie before the point, so 19
  // are left to skip.
  EXPECT_EQ(points[1].stream->at.get<stream::TarAt::Skip>()->left, 24u - 5);
  // b's data was complete by then, so no file is partly written and the count is 0.
  EXPECT_EQ(points[1].written, 0u);

  // Reopening the tar layer at the first point gives the rest of a, then b.
  auto rest = raw::CursorCore::tar_at(std::make_unique<MemorySource>(bytes.substr(in_data), std::set<uint64_t>{}),
                                      points[0].stream->at, points[0].stream->tar_pos, points[0].written);
  ASSERT_TRUE(rest) << display(rest.error());
  Walk w = walk(std::move(*rest));
  ASSERT_FALSE(w.error) << display(*w.error);
  // The reopened bytes start in the middle of a's data and hold no header for it. The header event
  // is rebuilt from the point, so a consumer sees the same order of events as from the start.
  EXPECT_EQ(w.events.front(), "H a.txt");
  // 1000 of the 3000 bytes came before the point.
  EXPECT_EQ(w.data["a.txt"], std::string(2000, 'a'));
  EXPECT_EQ(w.data["b.txt"], std::string(1000, 'b'));
}

TEST(Raw, SingleFileSizes) {
  // With a size, the decoded bytes are checked against it. Without one, the file ends where its
  // source ends.
  auto single = [](std::string bytes, std::optional<uint64_t> size) {
    return raw::CursorCore::single(std::make_unique<MemorySource>(std::move(bytes), std::set<uint64_t>{}), "data", size,
                                   0);
  };
  Walk known = walk(single("12345", 5), 2);
  ASSERT_FALSE(known.error);
  // The limit of 2 splits the 5 bytes into 2, 2 and 1, and the entry is closed before the end of
  // the stream is reported.
  EXPECT_EQ(known.events, (std::vector<std::string>{"H data", "D 2", "D 2", "D 1", "E", "."}));
  Walk unknown = walk(single("12345", std::nullopt));
  ASSERT_FALSE(unknown.error);
  EXPECT_EQ(unknown.data["data"], "12345");
  Walk more = walk(single("123456", 5));
  ASSERT_TRUE(more.error);
  EXPECT_EQ(display(*more.error), "the compressed stream holds more than the 5 bytes its file has; it is damaged");
  Walk fewer = walk(single("1234", 5));
  ASSERT_TRUE(fewer.error);
  EXPECT_EQ(display(*fewer.error), "the compressed stream ends 1 bytes before the end of its file; it is damaged");

  auto not_yet = single("abc", std::nullopt);
  // A point records the size of its file, so a single file of unknown size cannot give its
  // position yet.
  ASSERT_FALSE(not_yet.position());
  EXPECT_EQ(display(not_yet.position().error()), "the compressed file's size is not known yet");
}

TEST(Raw, ConsumerThatStopsEarlyIsDrained) {
  // A stream of two files through the decoding pass: the consumer reads 10
  // bytes of the first; the second still arrives whole.
  std::string bytes = file("a.txt", std::string(9000, 'a')) + file("b.txt", "bee") + END;
  // A minimal stream for the pass. The summary keeps its defaults, and the resume argument is
  // ignored because the pass below starts from the beginning.
  struct Stream final : stream::ResumableStream {
    std::string bytes;
    raw::StreamSummary s;
    const stream::StreamSummary& summary() const override { return s; }
    Result<std::unique_ptr<stream::StreamCursor>> open_cursor(const stream::Resume*) const override {
      // Pieces of 1000 bytes spread the first file over several reads of the source, so much of it
      // is still undecoded when the consumer stops.
      auto src = std::make_unique<MemorySource>(bytes, std::set<uint64_t>{}, 1000);
      // Holds the core, and through it the source, so the cursor does not depend on the call that
      // opened it. The source has no restart points, hence neither a resume point nor a byte
      // position.
      struct Owning final : stream::StreamCursor {
        raw::CursorCore core;
        Owning(raw::CursorCore c) : core(std::move(c)) {}
        Result<stream::CursorEvent> next(size_t l) override { return core.next(l); }
        Result<stream::Resume> resume_point() override { return fail("none"); }
        std::optional<uint64_t> byte_position() const override { return std::nullopt; }
      };
      return std::unique_ptr<stream::StreamCursor>(std::make_unique<Owning>(raw::CursorCore::tar(std::move(src))));
    }
    bool is_tar() const override { return true; }
  } s;
  s.bytes = bytes;
  std::map<std::string, std::string> got;
  auto r = raw::run_stream_pass(s, nullptr, [&](const archive::UnitEntry& e, storage::Reader& reader) -> Result<void> {
    // One read per entry. The buffer of 10 leaves 8990 bytes of a.txt behind, which the pass has
    // to discard before the next header; the buffer of 100 has room for all 3 bytes of b.txt.
    std::vector<uint8_t> buf(e.path == "a.txt" ? 10 : 100);
    size_t n = TRY(reader.read(buf));
    got[e.path] = std::string(reinterpret_cast<char*>(buf.data()), n);
    return {};
  });
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(got["a.txt"], std::string(10, 'a'));
  EXPECT_EQ(got["b.txt"], "bee");
}

TEST(Raw, OutputNames) {
  // The cases together fix the naming rules: folders are dropped, suffixes match in either case,
  // and a trailing volume number of three or more digits goes before the suffix is tried. `.out`
  // is added when no suffix matches, or when removing it would leave nothing or a lone dot.
  struct Case {
    const char* path;
    std::vector<std::string> suffixes;
    const char* name;
  } cases[] = {
      {"/x/backup.tar.GZ", {".gz"}, "backup.tar"},
      {"data.gz.001", {".gz"}, "data"},
      {"notes", {".gz"}, "notes.out"},
      {"..gz", {".gz"}, "..gz.out"},
      {"dir/report.ZSTD", {".zst", ".zstd"}, "report"},
      {"a.zst", {".zst", ".zstd"}, "a"},
      {"log.bz2.12", {".bz2"}, "log.bz2.12.out"},  // two digits are no volume number
      {".gz", {".gz"}, ".gz.out"},
      {"x.tar.xz.0001", {".xz"}, "x.tar"},
  };
  for (const Case& c : cases) EXPECT_EQ(raw::output_name(c.path, c.suffixes), c.name) << c.path;
}

TEST(Raw, SingleFileResumePoints) {
  // Builds a point inside a file, with the fields the check compares left open so that one can be
  // put wrong at a time.
  auto point = [](std::string path, uint64_t size, uint64_t data_start, uint64_t tar_pos) {
    stream::StreamPoint p;
    p.tar_pos = tar_pos;
    stream::TarAt::File f;
    f.path = path;
    f.size = size;
    f.data_start = data_start;
    p.at = f;
    return p;
  };
  // The valid case: 100 bytes written, data starting at 0 and a stream position of 100 agree, and
  // the file is longer than that.
  auto ok = raw::check_resume_point(100, point("data", 500, 0, 100));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (raw::StreamContent{true, "data", 500}));
  const std::string refused = "the journal's resume point is inconsistent; the archive will not be modified";
  // In turn: data that does not start at 0, a size below the 100 bytes already written, a stream
  // position that differs from them, and two names with a folder part.
  for (auto p : {point("data", 500, 1, 100), point("data", 50, 0, 100), point("data", 500, 0, 99),
                 point("dir/data", 500, 0, 100), point("../data", 500, 0, 100)}) {
    auto r = raw::check_resume_point(100, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), refused);
  }
  // This point names no file, so there is nothing from which to restore the single file's name and
  // size.
  stream::StreamPoint boundary;
  boundary.tar_pos = 0;
  EXPECT_FALSE(raw::check_resume_point(0, boundary));
}

TEST(Raw, ListingFigures) {
  auto list = [](std::string bytes, std::set<uint64_t> points) {
    auto src = std::make_unique<MemorySource>(bytes, points);
    // The cursor takes over the source, so a plain pointer is kept for the byte position.
    MemorySource* s = src.get();
    auto cursor = std::make_shared<std::unique_ptr<raw::ByteSource>>(std::move(src));
    return archive::list_stream_entries(
        nullptr,
        [&, s](const stream::Resume*) -> Result<std::unique_ptr<stream::StreamCursor>> {
          return std::unique_ptr<stream::StreamCursor>(
              std::make_unique<MemoryCursor>(raw::CursorCore::tar(std::move(*cursor)), *s));
        },
        nullptr);
  };
  std::string three = file("one", "1") + file("four", std::string(4096, '4')) + file("more", std::string(4097, 'm'));
  auto l = list(three + END, {});
  ASSERT_TRUE(l) << display(l.error());
  // Rounded up to 4096 each, the files count 4096, 4096 and 8192, which makes 16384. With no
  // restart point the widest gap is that whole amount.
  EXPECT_EQ(l->data_total, 16384u);
  EXPECT_EQ(l->widest_gap, 16384u);
  EXPECT_EQ(l->peak, 0);
  ASSERT_EQ(l->table.entry_count(0), 3u);
  EXPECT_EQ(l->table.entry(0, 2).size, 4097u);

  std::string links = file("big", std::string(5000, 'x')) + header("hard", 0, '1', "big") +
                      header("stray", 0, '1', "missing") + header("folder/", 0, '5') + END;
  auto h = list(links, {});
  ASSERT_TRUE(h) << display(h.error());
  // The hard link counts as a copy of its 5000-byte target, rounded up to 8192, and is listed with
  // the target's size. A link whose target is not in the tar has size 0 and adds nothing.
  EXPECT_EQ(h->link_copies, 8192u);
  EXPECT_EQ(h->table.entry(0, 1).size, 5000u);
  EXPECT_EQ(h->table.entry(0, 2).size, 0u);
  EXPECT_EQ(h->table.entry(0, 3).size, 0u);

  // A restart point after the first file: the archive bytes before it could be freed.
  uint64_t after_one = 1024;
  auto p = list(three + END, {after_one});
  ASSERT_TRUE(p) << display(p.error());
  // The first file's 4096 bytes come before the point, which leaves 16384 - 4096 = 12288 after it.
  EXPECT_EQ(p->widest_gap, 12288u);
  // At the point 4096 bytes are written and 1024 archive bytes lie before it, so the files take
  // 3072 more than could be freed.
  EXPECT_EQ(p->peak, 4096 - 1024);

  // A run commits at the first point past each restart interval and cuts
  // the archive there: before a commit it holds all written since the cut
  // before, which a point it passes over does not lower.
  ::setenv(THRESHOLDS_VARIABLE, "restart_interval=12288", 1);
  // The changed variable takes effect through this reload.
  reload_thresholds();
  std::string spaced =
      file("a", std::string(8192, 'a')) + file("b", std::string(8192, 'b')) + file("c", std::string(20480, 'c')) + END;
  auto c = list(spaced, {8704, 17408});
  ::unsetenv(THRESHOLDS_VARIABLE);
  // The default is restored before the assertions, so a failure that leaves the test early does
  // not pass the setting on to later tests.
  reload_thresholds();
  ASSERT_TRUE(c) << display(c.error());
  // At both points less is written than archive bytes lie before it: 8192 against 8704, and 16384
  // against 17408.
  EXPECT_EQ(c->peak, 0);
  // Commit at 17408 after 16384 written; then the last 20480 over that cut.
  ASSERT_TRUE(c->commit_peak);
  // The first point comes before the interval of 12288 is reached and is passed over. The second
  // commits, and the 36864 bytes written by the end less the 17408 cut give 19456, more than the
  // 16384 held before the commit.
  EXPECT_EQ(*c->commit_peak, 36864 - 17408);
  // Without a commit, all that is written is held.
  ASSERT_TRUE(p->commit_peak);
  EXPECT_EQ(*p->commit_peak, 16384);

  std::string folders = header("a/", 0, '5') + header("a/b/", 0, '5') + END;
  auto f = list(folders, {});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data_total, 0u);
  for (const archive::EntryView e : f->table.entries()) EXPECT_EQ(e.size, 0u);
}

TEST(Raw, DamageAdviceForSingleFiles) {
  std::string tar_text =
      "the compressed data ends early. To get the files, copy or download the archive again. From a copy Kestrune "
      "has not extracted from, `gzip -dc ARCHIVE | tar -x` recovers the files before the damage";
  std::string file_text =
      "checking x.gz (nothing was changed): the compressed data ends early. To get the files, copy or download the "
      "archive again. From a copy Kestrune has not extracted from, `gzip -dc ARCHIVE > NAME` recovers the data "
      "before the damage";
  // Two typed errors, one inside the other, under a line of context. The rewrite has to change the
  // advice and keep this structure.
  Error cut =
      Error::wrap(Damaged{}, Error::of(CutShort{tar_text})).context("checking {} (nothing was changed)", "x.gz");
  Error rewritten = archive::damage_advice(cut);
  EXPECT_EQ(display(rewritten), file_text);
  // Callers tell failures apart by type, so both types must still be found after the text has
  // changed.
  EXPECT_TRUE(holds<Damaged>(rewritten));
  EXPECT_TRUE(holds<CutShort>(rewritten));
  EXPECT_TRUE(archive::is_unexpected_eof(rewritten));

  Error plain = Error(
      "its compressed data is damaged (invalid block type). To get the files, copy or download the "
      "archive again. From a copy Kestrune has not extracted from, `xz -dc ARCHIVE | tar -x` recovers "
      "the files before the damage");
  // This error is text alone. The advice is rewritten all the same, with its xz command kept, and
  // no type is added that was not there.
  Error p2 = archive::damage_advice(plain);
  EXPECT_FALSE(holds<CutShort>(p2));
  EXPECT_FALSE(holds<Damaged>(p2));
  EXPECT_NE(display(p2).find("`xz -dc ARCHIVE > NAME` recovers the data before the damage"), std::string::npos);

  Error other = Error("nothing to rewrite").context("checking");
  // An error without recovery advice comes back with its text and context unchanged.
  EXPECT_EQ(display(archive::damage_advice(other)), "checking: nothing to rewrite");
}
