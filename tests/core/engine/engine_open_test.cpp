// Opening archives for extraction: the layout checks, the entry-list checks
// and case index, name collisions and entry selection. Real ZIPs and tars are
// made with python3's zipfile and tarfile and with zip(1).
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/archive/open.hpp"
#include "core/base/sha.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/open.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

namespace fs = std::filesystem;
using archive::EntryKind;
using archive::Unit;
using archive::UnitEntry;
using testing_support::read_file;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;

// ---- Fixtures ----

// Runs a python3 program that writes an archive; its standard output is returned.
std::string python(const TempDir& dir, const std::string& program) {
  // Each call overwrites make.py in the given folder, so a test can run several programs one after
  // another.
  fs::path script = dir / "make.py";
  write_file(script, program);
  // The program runs inside the temporary folder, so a bare name such as t.zip in it lands beside
  // the script and goes away with the folder.
  auto r = run("cd " + sh_quote(dir.path().string()) + " && python3 " + sh_quote(script.string()));
  // A gtest ASSERT needs a function that returns void, so a failed program is recorded here and
  // the test goes on with whatever output there was.
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

// Compared before and after a refusal to show that no byte of the archive changed.
std::string sha(const fs::path& p) { return sha::to_hex(sha::digest(read_file(p))); }

// Stands in for a reader where a test looks at entry lists and layout alone. A test that tried to
// decode would get the error from start_pass.
class FakeReader final : public archive::ArchiveReader {
 public:
  // Set by opened() after construction and handed out by name_encoding(), from where a refusal can
  // carry it.
  std::optional<archive::NameEncoding> encoding;
  Result<std::unique_ptr<stream::DecodePass>> start_pass(uint32_t) const override { return fail("no pass here"); }
  std::optional<archive::NameEncoding> name_encoding() const override { return encoding; }
};

// A storage of volumes with the given lengths; nothing is read from it.
storage::StoragePtr table_storage(std::vector<uint64_t> lengths) {
  // The volumes lie end to end, each starting where the one before it stops: lengths of 100 and 50
  // give starts of 0 and 100.
  storage::VolumeTable t;
  uint64_t at = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    t.push_back({fs::path("vol" + std::to_string(i)), at, lengths[i]});
    at += lengths[i];
  }
  return storage::assemble(std::move(t), storage::HeldFile(), false);
}

// The defaults make an empty file, so a test spells out just what matters to it. The target has a
// meaning for hard links alone.
UnitEntry entry(std::string path, EntryKind kind = EntryKind::File, uint64_t size = 0, std::string target = "") {
  UnitEntry e;
  e.path = std::move(path);
  e.kind = kind;
  e.size = size;
  e.hard_link_target = std::move(target);
  return e;
}

Unit unit(uint64_t start, std::vector<UnitEntry> entries) {
  Unit u;
  u.start = start;
  u.entries = std::move(entries);
  return u;
}

// Builds by hand what opening an archive would give, so a test can set offsets and sizes that
// would be hard to get from a real archive.
archive::OpenedArchive opened(std::vector<Unit> units, uint64_t data_end,
                              std::optional<archive::NameEncoding> enc = std::nullopt) {
  archive::OpenedArchive o;
  o.units = std::move(units);
  // Kept as its own type until the encoding is set, because the ArchiveReader pointer it is stored
  // in does not give access to that field.
  auto r = std::make_shared<FakeReader>();
  r->encoding = enc;
  o.reader = r;
  o.kind = archive::Kind::Zip;
  o.data_end = data_end;
  return o;
}

// Runs check_layout on one volume of the given length. Without cut_at the cut point is the whole
// length, which means nothing has been cut off yet.
Result<engine::Session> layout(std::vector<Unit> units, uint64_t length, uint64_t data_end,
                               std::optional<uint64_t> cut_at = std::nullopt,
                               std::optional<archive::NameEncoding> enc = std::nullopt) {
  return engine::check_layout(table_storage({length}), opened(std::move(units), data_end, enc), cut_at.value_or(length),
                              std::nullopt);
}

// Turns success into the word "opened", so that a table can compare accepted and refused rows
// through one string.
std::string refusal(const Result<engine::Session>& r) { return r ? std::string("opened") : display(r.error()); }

// ---- Real archives ----

TEST(EngineOpen, ZipRefusalsLeaveTheArchiveAlone) {
  struct Row {
    std::string what;
    // Written without indentation. The loop below indents each line to place it inside the with
    // block.
    std::string body;  // python: lines writing into ZipFile z
    std::string expected;
  };
  // The names are written in upper and lower case and the message gives the ending in lower case,
  // so the endings must be matched without regard to case.
  const std::vector<Row> rows = {
      {"file and file below it", "z.writestr('a', 'x')\nz.writestr('a/b', 'y')\n",
       "'a' is a file, but 'a/b' requires a folder at that location; extraction refused"},
      {"working-file name", "z.writestr('docs/notes.KESTRUNE-PART', 'x')\n",
       "'docs/notes.KESTRUNE-PART' uses a name ending in .kestrune-part, which Kestrune gives a file while it writes "
       "it, so extraction is refused. Extract this archive with another program. Nothing was modified"},
      {"progress-file name", "z.writestr('x/archive.zip.kestrune-tail', 'x')\n",
       "'x/archive.zip.kestrune-tail' uses a name ending in .kestrune-tail, which Kestrune gives the progress files "
       "of an extraction, so extraction is refused. Extract this archive with another program. Nothing was modified"},
      {"a name twice", "z.writestr('dup.txt', 'one')\nz.writestr('dup.txt', 'two')\n",
       "'dup.txt' appears more than once in the archive; extraction refused"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    // Python's zipfile warns when a name is written twice, which one row does on purpose. The
    // filter keeps that warning out of the output.
    python(
        dir,
        "import zipfile, warnings\nwarnings.simplefilter('ignore')\n"
        "with zipfile.ZipFile('t.zip', 'w') as z:\n" +
            [&] {
              // Four spaces go before each line, so the two writestr calls of a row become the
              // body of the with statement.
              std::string indented;
              std::istringstream lines(r.body);
              for (std::string line; std::getline(lines, line);) indented += "    " + line + "\n";
              return indented;
            }());
    fs::path zip = dir / "t.zip";
    // Taken before the archive is opened, so that the digest after the refusal also covers
    // anything opening might have written.
    std::string before = sha(zip);
    auto s = engine::open_for_extraction(zip, true, std::nullopt, std::nullopt, nullptr);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(display(s.error()), r.expected);
    EXPECT_TRUE(holds<NameRefused>(s.error()));
    EXPECT_EQ(sha(zip), before);
  }
}

TEST(EngineOpen, ZipUnitsInExtractionOrderAtTheirLocalHeaders) {
  // The archive is made with zip and its offsets are read with python3, so the expected values do
  // not come from the code under test.
  NEED_TOOLS("zip");
  TempDir dir;
  write_file(dir / "one.txt", std::string(3000, '1'));
  write_file(dir / "two.txt", "second file");
  write_file(dir / "three.bin", std::string(70000, 'x'));
  auto r = run("cd " + sh_quote(dir.path().string()) + " && zip -q -r t.zip one.txt two.txt three.bin");
  ASSERT_EQ(r.status, 0) << r.output;
  std::string offsets = python(dir,
                               "import zipfile\nfor i in zipfile.ZipFile('t.zip').infolist():\n"
                               "    print(i.filename, i.header_offset)\n");
  std::map<std::string, uint64_t> expected;
  std::istringstream in(offsets);
  // Reads name and offset in pairs split at white space, which works because none of the three
  // names holds a space.
  for (std::string name; in >> name;) in >> expected[name];
  // Three names must have been read before any are looked up, or a script that printed nothing
  // would show up later as a missing key.
  ASSERT_EQ(expected.size(), 3u);

  auto s = engine::open_for_extraction(dir / "t.zip", false, std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(s.has_value()) << display(s.error());
  ASSERT_EQ(s->units.size(), 3u);
  // Units are held from the highest offset down. The comparison is strict, since two units may not
  // share a start.
  for (size_t i = 1; i < s->units.size(); ++i) EXPECT_GT(s->units[i - 1].start, s->units[i].start);
  for (const Unit& u : s->units.units()) {
    ASSERT_EQ(u.entries.size(), 1u);
    EXPECT_EQ(u.start, expected.at(u.entries[0].path)) << u.entries[0].path;
  }
  // The file zipped last lies furthest into the archive, so it is the first to be extracted.
  EXPECT_EQ(s->units.front().entries[0].path, "three.bin");
  // On a fresh archive both values are the file's size. They part once a cut point below the end
  // is given, as in LayoutOrderCutAndEncoding.
  EXPECT_EQ(s->cut_point, fs::file_size(dir / "t.zip"));
  EXPECT_EQ(s->opened_length, fs::file_size(dir / "t.zip"));
  EXPECT_TRUE(s->case_index.folders.empty());
  // No selection exists until select_entries makes one, and an empty value stands for the whole
  // archive.
  EXPECT_FALSE(s->only);
}

TEST(EngineOpen, CountersAreResetAndShared) {
  TempDir dir;
  python(dir,
         "import tarfile, io\nwith tarfile.open('t.tar', 'w') as t:\n"
         "    d = b'hello'\n    i = tarfile.TarInfo('a.txt'); i.size = len(d); t.addfile(i, io.BytesIO(d))\n");
  auto counters = std::make_shared<storage::ReadStats>();
  // A leftover from an earlier use. Opening has to clear it, or the progress of the new run would
  // start from the old count.
  counters->bytes_read = 12345;
  auto s = engine::open_for_extraction(dir / "t.tar", false, std::nullopt, std::nullopt, counters);
  ASSERT_TRUE(s.has_value()) << display(s.error());
  // Compares the pointers and not the numbers: the storage must count into the caller's own object
  // for the caller to see progress.
  EXPECT_EQ(s->storage->stats, counters);
  EXPECT_EQ(counters->total.load(), fs::file_size(dir / "t.tar"));
  // The count is not expected to be zero, because opening reads part of the archive itself. It
  // must be below the old value, which it could not be if reading had added to it.
  EXPECT_LT(counters->bytes_read.load(), 12345u);
  EXPECT_EQ(archive::kind_name(s->kind), "tar");
}

TEST(EngineOpen, DataAfterTheLastEntry) {
  TempDir dir;
  python(dir,
         "import tarfile, io\nwith tarfile.open('t.tar', 'w') as t:\n"
         "    d = b'hello'\n    i = tarfile.TarInfo('a.txt'); i.size = len(d); t.addfile(i, io.BytesIO(d))\n");
  fs::path tar = dir / "t.tar";
  // The archive is first opened one layer down to learn where its entries end, because the limit
  // is counted from there and not from the file's size.
  auto st = storage::open(tar, false);
  ASSERT_TRUE(st.has_value());
  auto o = archive::open(*st, archive::OpenRequest{}, std::nullopt, std::nullopt);
  ASSERT_TRUE(o.has_value()) << display(o.error());
  const uint64_t data_end = o->data_end;
  // The storage and the reader are both let go before the file changes size, so nothing from this
  // first opening is in use when the file is opened again.
  st->reset();
  o->reader.reset();

  // The file is grown with zeros to exactly the limit, which is still accepted. One byte more,
  // below, is refused.
  fs::resize_file(tar, data_end + engine::MAX_TAIL);
  auto ok = engine::open_for_extraction(tar, false, std::nullopt, std::nullopt, nullptr);
  EXPECT_TRUE(ok.has_value()) << display(ok.error());
  // Overwriting the result destroys the session it held, so the first opening is over before the
  // file is resized and opened a second time.
  ok = Result<engine::Session>(std::unexpected(Error("released")));

  fs::resize_file(tar, data_end + engine::MAX_TAIL + 1);
  auto refused = engine::open_for_extraction(tar, false, std::nullopt, std::nullopt, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(display(refused.error()),
            "this archive holds more than 1.0 GB after its last entry, which Kestrune would have to keep in memory for "
            "the whole extraction. The archive was not modified");
}

// ---- Layout ----

TEST(EngineOpen, LayoutRefusals) {
  const std::string past_end =
      "this archive records data past the end of the file, so it is damaged or incomplete. Nothing was modified";
  const std::string sizes =
      "the file sizes recorded in this archive add up to more than any disk can hold, so the archive is damaged. "
      "Nothing was modified";
  // Two entries of this size add up to exactly the limit of 2^62, which is accepted. Adding one
  // byte to either of them is refused.
  const uint64_t half = engine::MAX_TOTAL_SIZE / 2;
  struct Row {
    std::string what;
    std::vector<Unit> units;
    uint64_t data_end;
    std::string expected;
    // Whether the refusal must carry the Damaged type. Data past the end and impossible sizes do.
    // Names that clash or are too long do not, since such an archive can be intact.
    bool damaged;
  };
  // The volume is 1000 bytes long, so a unit starting at 1000 is already outside it, as is a data
  // end of 1001. UINT64_MAX plus 2 would wrap to 1, so the sum has to be checked for overflow and
  // not just compared with the limit. Name length is counted for each part of a path, so "d/" adds
  // nothing to the 255. The 100 stray bytes are too long because each one becomes a three-byte
  // replacement character, 300 bytes in all.
  const std::vector<Row> rows = {
      {"unit at the end", {unit(0, {entry("a")}), unit(1000, {entry("b")})}, 900, past_end, true},
      {"data end beyond", {unit(0, {entry("a")})}, 1001, past_end, true},
      {"two units at one offset",
       {unit(0, {entry("a")}), unit(0, {entry("b")})},
       900,
       "two parts of this archive start at the same offset, so extracting it in place could destroy data before it "
       "is extracted; extraction refused",
       false},
      {"sizes exactly 2^62",
       {unit(0, {entry("a", EntryKind::File, half)}), unit(10, {entry("b", EntryKind::File, half)})},
       900,
       "opened",
       false},
      {"sizes 2^62 + 1",
       {unit(0, {entry("a", EntryKind::File, half)}), unit(10, {entry("b", EntryKind::File, half + 1)})},
       900,
       sizes,
       true},
      {"sizes overflowing",
       {unit(0, {entry("a", EntryKind::File, UINT64_MAX)}), unit(10, {entry("b", EntryKind::File, 2)})},
       900,
       sizes,
       true},
      {"name of 255 bytes", {unit(0, {entry("d/" + std::string(255, 'n'))})}, 900, "opened", false},
      {"name of 256 bytes",
       {unit(0, {entry("d/" + std::string(256, 'n'))})},
       900,
       "'d/" + std::string(256, 'n') +
           "' cannot be created at this location: the name is longer than this file system allows. The archive was "
           "not modified",
       false},
      {"100 lone continuation bytes",
       {unit(0, {entry(std::string(100, '\x80'))})},
       900,
       "'" + text::lossy_utf8(std::string(100, '\x80')) +
           "' cannot be created at this location: the name is longer than this file system allows. The archive was "
           "not modified",
       false},
      {"same file twice by a doubled slash",
       {unit(0, {entry("a/b")}), unit(10, {entry("a//b")})},
       900,
       "'a/b' appears more than once in the archive; extraction refused",
       false},
      {"a folder twice",
       {unit(0, {entry("a", EntryKind::Folder)}), unit(10, {entry("a/", EntryKind::Folder)})},
       900,
       "opened",
       false},
      {"a control character in a twice-seen name",
       {unit(0, {entry("x\ty")}), unit(10, {entry("x\ty")})},
       900,
       "'x\\ty' appears more than once in the archive; extraction refused",
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto s = layout(r.units, 1000, r.data_end);
    EXPECT_EQ(refusal(s), r.expected);
    // Rows that open have no error to look into, so the type is checked for refusals alone.
    if (!s) {
      EXPECT_EQ(holds<Damaged>(s.error()), r.damaged);
    }
  }
}

TEST(EngineOpen, LayoutOrderCutAndEncoding) {
  // Descending by start, the reader's order kept among equal starts is moot:
  // equal starts refuse, so only the order of distinct starts shows.
  auto s = layout({unit(10, {entry("a")}), unit(500, {entry("b")}), unit(200, {entry("c")})}, 1000, 900);
  // Stops here on a refusal, because the lines below read the session.
  ASSERT_TRUE(s.has_value());
  std::vector<uint64_t> starts;
  for (const Unit& u : s->units.units()) starts.push_back(u.start);
  EXPECT_EQ(starts, (std::vector<uint64_t>{500, 200, 10}));
  EXPECT_EQ(s->data_end, 900u);
  EXPECT_EQ(s->cut_point, 1000u);

  // With the cut at 200, the units at 500 and 200 count as done and are left out, and the one at
  // 10 remains. A unit that starts exactly at the cut is dropped, so the comparison is strict.
  auto cut = layout({unit(10, {entry("a")}), unit(500, {entry("b")}), unit(200, {entry("c")})}, 1000, 900, 200);
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->units.size(), 1u);
  EXPECT_EQ(cut->units[0].start, 10u);
  EXPECT_EQ(cut->cut_point, 200u);

  // The same name twice is refused, and the refusal also carries the encoding the names were read
  // with, so a caller can tell that another encoding might keep them apart.
  auto named =
      layout({unit(0, {entry("a")}), unit(10, {entry("a")})}, 1000, 900, std::nullopt, archive::NameEncoding::Cp437);
  ASSERT_FALSE(named.has_value());
  const NameRefused* n = find<NameRefused>(named.error());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->value, std::optional<std::string>("cp437"));
}

TEST(EngineOpen, RenamedFolders) {
  // Maps a folder as the archive names it to the name it was given on disk.
  journal::RenamedFolders renames{{fs::path("docs"), "docs (2)"}};
  archive::UnitEntry link = entry("docs/b", EntryKind::HardLink, 0, "docs/a");
  // A hard link needs both its path and its target renamed. With just the path changed it would
  // point to docs/a, which no longer exists under that name.
  auto r = engine::renamed_entry(renames, link);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "docs (2)/b");
  EXPECT_EQ(r->hard_link_target, "docs (2)/a");
  // An empty result means that the entry keeps its names, whether no rename applies to it or there
  // are no renames at all.
  EXPECT_FALSE(engine::renamed_entry(renames, entry("other/a")));
  EXPECT_FALSE(engine::renamed_entry(std::nullopt, link));

  // The same renames must reach the units of a session, since extraction takes its paths from
  // there.
  auto s = engine::check_layout(table_storage({1000}), opened({unit(0, {entry("docs/x")})}, 900), 1000, renames);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->units[0].entries[0].path, "docs (2)/x");
}

// ---- Entry list checks ----

std::string check(std::vector<Unit> units) {
  // The text "ok" stands for an accepted list, so accepted and refused rows can share one
  // comparison.
  auto r = engine::check_entries(units);
  return r ? std::string("ok") : display(r.error());
}

TEST(EngineOpen, EntryListRefusals) {
  struct Row {
    std::string what;
    std::vector<Unit> units;
    std::string expected;
  };
  // A reserved ending counts in any part of a path, so the folder a.Kestrune-Pipe is enough.
  // Lowering follows Unicode, where the Kelvin sign U+212A becomes a plain k. Endings of working
  // files are looked for through the whole list first: y.kestrune-packing is named although
  // x.kestrune comes before it. Paths are compared with doubled slashes removed, so a link to d//f
  // finds d/f. A folder known just from a file below it becomes explicit when its own entry
  // follows.
  const std::vector<Row> rows = {
      {"folder ending in .kestrune-pipe",
       {unit(0, {entry("a.Kestrune-Pipe/b/c.txt")})},
       "'a.Kestrune-Pipe/b/c.txt' uses a name ending in .kestrune-pipe, which Kestrune gives a file while it writes "
       "it, so extraction is refused. Extract this archive with another program. Nothing was modified"},
      {"working files checked before progress files",
       {unit(0, {entry("x.kestrune")}), unit(1, {entry("y.kestrune-packing")})},
       "'y.kestrune-packing' uses a name ending in .kestrune-packing, which Kestrune gives a file while it writes it, "
       "so extraction is refused. Extract this archive with another program. Nothing was modified"},
      {"pack part",
       {unit(0, {entry("p.kestrune-pack-part")})},
       "'p.kestrune-pack-part' uses a name ending in .kestrune-pack-part, which Kestrune gives a file while it writes "
       "it, so extraction is refused. Extract this archive with another program. Nothing was modified"},
      {"journal name",
       {unit(0, {entry("game.zip.KESTRUNE")})},
       "'game.zip.KESTRUNE' uses a name ending in .kestrune, which Kestrune gives the progress files of an "
       "extraction, so extraction is refused. Extract this archive with another program. Nothing was modified"},
      {"Kelvin sign lowers to k",
       {unit(0, {entry("f.\u212Aestrune-folders")})},
       "'f.\u212Aestrune-folders' uses a name ending in .kestrune-folders, which Kestrune gives the progress files "
       "of an extraction, so extraction is refused. Extract this archive with another program. Nothing was modified"},
      {"holding folder name is allowed", {unit(0, {entry(".kestrune-replaced/a")})}, "ok"},
      {"file below a file",
       {unit(0, {entry("a")}), unit(1, {entry("a/b/c")})},
       "'a' is a file, but 'a/b/c' requires a folder at that location; extraction refused"},
      {"link below which a file lies",
       {unit(0, {entry("x/l", EntryKind::Link)}), unit(1, {entry("x/l/f")})},
       "'x/l' is a symbolic link, but 'x/l/f' requires a folder at that location; extraction refused"},
      {"file and folder entry",
       {unit(0, {entry("d", EntryKind::Folder)}), unit(1, {entry("d")})},
       "'d' is both a file and a folder in the archive; extraction refused"},
      {"folder entry after a file below it is still explicit",
       {unit(0, {entry("d/f")}), unit(1, {entry("d", EntryKind::Folder)}),
        unit(2, {entry("d", EntryKind::HardLink, 0, "d/f")})},
       "'d' is both a hard link and a folder in the archive; extraction refused"},
      {"hard link to a link",
       {unit(0, {entry("l", EntryKind::Link)}), unit(1, {entry("h", EntryKind::HardLink, 0, "l")})},
       "hard link 'h' points to 'l', which is not a file in the archive; extraction refused"},
      {"hard link to a folder",
       {unit(0, {entry("d/f")}), unit(1, {entry("h", EntryKind::HardLink, 0, "d")})},
       "hard link 'h' points to 'd', which is not a file in the archive; extraction refused"},
      {"hard link to a file", {unit(0, {entry("d/f")}), unit(1, {entry("h", EntryKind::HardLink, 0, "d//f")})}, "ok"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(check(r.units), r.expected);
  }
  // The middle part of the path matches, and the answer is the lower-case ending rather than the
  // name as it was written.
  EXPECT_EQ(engine::find_working_file_name("A/B.KESTRUNE-PART/c"), std::optional<std::string>(".kestrune-part"));
  // The ending of the holding folder is not reserved, in line with the row above that allows it.
  EXPECT_EQ(engine::find_working_file_name("a/b.kestrune-replaced"), std::nullopt);
}

TEST(EngineOpen, CaseIndex) {
  using Pair = std::pair<std::string, std::string>;
  // A refused list fails the test and gives back an empty index, so the expectations after it
  // still have something to read.
  auto index = [](std::vector<Unit> units) {
    auto r = engine::check_entries(units);
    EXPECT_TRUE(r.has_value());
    return r ? *r : engine::CaseIndex{};
  };
  // Two files in one folder.
  auto one = index({unit(0, {entry("docs/Read.txt"), entry("docs/read.TXT"), entry("docs/other")})});
  // Checked before at(), which would throw if the folder were absent.
  ASSERT_EQ(one.folders.size(), 1u);
  // The key is the folder, and the pair holds the two full paths in the order the archive gave
  // them. The third file clashes with nothing and leaves no trace.
  EXPECT_EQ(one.folders.at("docs"), (Pair{"docs/Read.txt", "docs/read.TXT"}));
  EXPECT_FALSE(one.beyond_ascii);
  EXPECT_TRUE(one.recorded.empty());
  // Folders that differ in case, files that differ otherwise: nothing.
  EXPECT_TRUE(index({unit(0, {entry("Docs/a.txt"), entry("docs/b.txt")})}).folders.empty());
  // Files that differ only in case in such folders: one pair under the output folder.
  auto top = index({unit(0, {entry("Docs/a.txt"), entry("docs/A.txt")})});
  // The paths part at their first folder, Docs against docs, so the clash is noted for the place
  // that holds both, the output folder, whose key is the empty string.
  ASSERT_EQ(top.folders.size(), 1u);
  EXPECT_EQ(top.folders.begin()->first, "");
  // A file against a folder whose name folds alike.
  auto mixed = index({unit(0, {entry("x/Data"), entry("x/data/f")})});
  ASSERT_EQ(mixed.folders.size(), 1u);
  // The second name is the folder x/data, which has no entry of its own and is known through
  // x/data/f. The pair names the folder and not the file in it.
  EXPECT_EQ(mixed.folders.at("x"), (Pair{"x/Data", "x/data"}));
  // Accents encoded two ways, beyond ASCII.
  auto accents = index({unit(0, {entry("caf\u00e9"), entry("cafe\u0301")})});
  // The two names are U+00E9 and a plain e followed by U+0301. They differ as bytes but are one
  // name to a file system that normalizes names.
  ASSERT_EQ(accents.folders.size(), 1u);
  ASSERT_TRUE(accents.beyond_ascii);
  // The list gives the output folder as an empty string, which is not the same as an empty list.
  // The last line of this test shows the empty list for names that do not clash.
  EXPECT_EQ(engine::case_folder_list(accents), std::vector<std::string>{""});
  EXPECT_TRUE(engine::case_folder_list(one).size() == 1 && engine::case_folder_list(one)[0] == "docs");
  EXPECT_TRUE(engine::case_folder_list(index({unit(0, {entry("a"), entry("b")})})).empty());
}

TEST(EngineOpen, LinkTargets) {
  struct Row {
    // Empty when the archive gave no target at all, which must be refused in the same words as a
    // target of no characters.
    std::optional<std::string> target;
    std::string expected;
  };
  // The length 3 is needed in the NUL row, since a plain string literal would end at the NUL and
  // leave just "a". The limit lies between 4095 and 4096 bytes, because Linux counts the closing
  // NUL in its path limit of 4096.
  const std::vector<Row> rows = {
      {std::string("../x"), "../x"},
      {std::nullopt, "the link has an empty target"},
      {std::string(""), "the link has an empty target"},
      // Bytes that are not UTF-8 (Latin-1, as older systems wrote names) are a target as they stand.
      {std::string("caf\xe9"), std::string("caf\xe9")},
      {std::string("a\0b", 3), "the link target contains a NUL byte"},
      {std::string(4095, 'a'), std::string(4095, 'a')},
      {std::string(4096, 'a'), "the link target is 4096 bytes long, and links on this system take at most 4095"},
  };
  for (const Row& r : rows) {
    // The view points into the row's own string, which outlives the call. The conditional keeps a
    // missing target apart from an empty one up to the function under test.
    auto got = engine::check_link_target(r.target ? std::optional<std::string_view>(*r.target) : std::nullopt);
    EXPECT_EQ(got ? *got : display(got.error()), r.expected);
  }
}

TEST(EngineOpen, ParentChain) {
  TempDir dir;
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / "a");
  // Gives the link nearest the output folder, as a path relative to it. Writing through that link
  // would put files into elsewhere, outside the output folder.
  EXPECT_EQ(engine::check_parent_chain(dir.path(), "a/b/c"), std::optional<std::string>("a"));
  // A parent that does not exist yet is no obstacle, because it will be made as a real folder.
  EXPECT_EQ(engine::check_parent_chain(dir.path(), "new/b/c"), std::nullopt);
  fs::create_directories(dir / "real/sub");
  fs::create_symlink(dir / "elsewhere", dir / "real/sub/l");
  // Real folders on the way are passed, and the link is found at any depth.
  EXPECT_EQ(engine::check_parent_chain(dir.path(), "real/sub/l/f"), std::optional<std::string>("real/sub/l"));
  // The last component itself is not a parent.
  EXPECT_EQ(engine::check_parent_chain(dir.path(), "a"), std::nullopt);
}

// ---- Name collisions ----

struct ProbeGuard {
  // The probe that was in place before, returned by set_fs_probe and put back by the destructor.
  // That also covers a test left early by an ASSERT.
  platform::FsProbe old;
  // Answers for the file system in place of the real one: an ext file system on which folders
  // either fold case or do not. The tests then give the same result wherever the temporary folder
  // lies.
  explicit ProbeGuard(bool folds)
      : old(platform::set_fs_probe([folds] {
          platform::FsProbe p;
          p.type_of = [](int) { return std::optional(std::pair<int64_t, uint64_t>(platform::fstype::EXT, 4096)); };
          p.casefold_flag = [folds](int) { return std::optional(folds); };
          return p;
        }())) {}
  // The probe is shared by the whole program, so leaving it in place would change the answers that
  // later tests get.
  ~ProbeGuard() { platform::set_fs_probe(std::move(old)); }
};

// Puts all entries in one unit, since the clashes under test depend on the names and not on how
// they are spread over units.
engine::CaseIndex index_of(std::vector<UnitEntry> entries) {
  auto r = engine::check_entries({unit(0, std::move(entries))});
  EXPECT_TRUE(r.has_value());
  return r ? *r : engine::CaseIndex{};
}

TEST(EngineOpen, NameCollisions) {
  TempDir dir;
  fs::path out = dir / "out";
  fs::create_directories(out);
  // The messages give the absolute path, so the expected text is built from the same form.
  const std::string abs = platform::absolute_path(out).string();
  struct Row {
    std::string what;
    std::vector<UnitEntry> entries;
    // The words that tell the user how the two names differ. They depend on whether case, the
    // encoding of accents or both set the names apart.
    std::string relation;
  };
  const std::vector<Row> rows = {
      {"one name encoded two ways",
       {entry("caf\u00e9"), entry("cafe\u0301")},
       "are one name with its accented letters encoded two ways"},
      {"case and encoding",
       {entry("CAF\u00c9"), entry("cafe\u0301")},
       "differ in case and in how their accented letters are encoded"},
      {"ASCII case", {entry("Readme"), entry("README")}, "differ only in case"},
  };
  {
    // On a folder that folds names each row must be refused, because the second file would replace
    // the first.
    ProbeGuard folding(true);
    for (const Row& r : rows) {
      SCOPED_TRACE(r.what);
      engine::CaseIndex idx = index_of(r.entries);
      auto got = engine::check_name_collisions(idx, out);
      ASSERT_FALSE(got.has_value());
      // The two names come from the index itself, so the expected message follows the pair the
      // index holds. The structured binding refers into idx, which lives to the end of the loop
      // body.
      const auto& [a, b] = idx.folders.begin()->second;
      EXPECT_EQ(display(got.error()), "'" + a + "' and '" + b + "' " + r.relation + ", and " + abs +
                                          " is not known to keep such names apart; extraction refused. Extract to a "
                                          "folder on a case-sensitive filesystem, or with another program");
    }
    // A folder not made yet is judged by its nearest existing parent.
    engine::CaseIndex deep = index_of({entry("new/sub/A"), entry("new/sub/a")});
    // Neither new nor new/sub exists, so the message must name the output folder, the first one
    // above them that does.
    auto got = engine::check_name_collisions(deep, out);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(display(got.error()).find(", and " + abs + " is not known"), std::string::npos);
    EXPECT_TRUE(engine::check_name_collisions(index_of({entry("a"), entry("b")}), out).has_value());

    // Asked with a list of folders noted earlier rather than with an index, as for an extraction
    // that is being continued. The advice differs accordingly: move the output folder back,
    // instead of extracting somewhere else.
    auto recorded = engine::case_sensitivity_of_folders(out, {"x"});
    ASSERT_FALSE(recorded.has_value());
    EXPECT_EQ(display(recorded.error()),
              "this extraction has names that differ only in case, and " + abs +
                  " is not known to keep such names apart, so going on here could lose files. Move the output folder "
                  "back to a case-sensitive filesystem and run the command again");
    // With no folders to look after, a file system that folds names is no reason to refuse.
    EXPECT_TRUE(engine::case_sensitivity_of_folders(out, {}).has_value());
  }
  {
    // The same rows pass once the folder keeps names apart, including the two spellings of one
    // accented name.
    ProbeGuard keeping(false);
    for (const Row& r : rows) EXPECT_TRUE(engine::check_name_collisions(index_of(r.entries), out).has_value());
    EXPECT_TRUE(engine::case_sensitivity_of_folders(out, {"x", ""}).has_value());
  }
}

TEST(EngineOpen, TooManyCaseFolders) {
  TempDir dir;
  // Names are kept apart here, so the number of folders is the one reason left for a refusal.
  ProbeGuard keeping(false);
  // Each round adds one folder with A and a in it, so n rounds give exactly n clashing folders.
  auto many = [](size_t n) {
    std::vector<UnitEntry> entries;
    for (size_t i = 0; i < n; ++i) {
      entries.push_back(entry("d" + std::to_string(i) + "/A"));
      entries.push_back(entry("d" + std::to_string(i) + "/a"));
    }
    return index_of(std::move(entries));
  };
  engine::CaseIndex thousand = many(1000);
  EXPECT_EQ(thousand.folders.size(), 1000u);
  EXPECT_TRUE(engine::check_name_collisions(thousand, dir.path()).has_value());
  // One folder over the limit: 1000 are accepted and 1001 are refused, with the number in the
  // message.
  auto refused = engine::check_name_collisions(many(1001), dir.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(display(refused.error()),
            "this archive has names that differ only in case in 1001 folders, more than Kestrune can keep track of; "
            "extraction refused. Extract this archive with another program");
}

TEST(EngineOpen, SameNameFolded) {
  TempDir dir;
  // Names that are equal byte for byte match with no probe set by the test.
  EXPECT_TRUE(engine::same_name_folded(dir / "Name.txt", "Name.txt"));
  // A parent reference is not the name of a file, so it does not match even itself.
  EXPECT_FALSE(engine::same_name_folded(dir / "..", ".."));
  // Neither byte is valid UTF-8, and a conversion that replaces such bytes would make both the
  // same character. They have to stay different names.
  EXPECT_FALSE(engine::same_name_folded(dir / "\xff", "\xfe"));
  EXPECT_FALSE(engine::same_name_folded(dir / "abc", "abd"));
  {
    // Names that differ in case are the same file just where the folder folds case, so the one
    // comparison gives opposite answers under the two guards.
    ProbeGuard folding(true);
    EXPECT_TRUE(engine::same_name_folded(dir / "Name.txt", "name.TXT"));
  }
  {
    ProbeGuard keeping(false);
    EXPECT_FALSE(engine::same_name_folded(dir / "Name.txt", "name.TXT"));
  }
}

// ---- Selection ----

engine::Session session_of(std::vector<Unit> units) {
  // Fills in the units and nothing else, which is what the selection tests below work on.
  engine::Session s;
  s.units = std::move(units);
  return s;
}

// Flattens the units in the order they are held, so a test checks the choice and the order in one
// comparison.
std::vector<std::string> paths_of(const engine::Session& s) {
  std::vector<std::string> out;
  for (const Unit& u : s.units.units())
    for (const UnitEntry& e : u.entries) out.push_back(e.path);
  return out;
}

std::vector<Unit> sample() {
  // Starts run from high to low, the order check_layout leaves them in. docsx/other is there to
  // catch a match by bare prefix, and src/link points to a file in another unit.
  return {unit(900, {entry("docs", EntryKind::Folder)}),
          unit(800, {entry("docs/readme.txt")}),
          unit(700, {entry("docs/deep/notes.md")}),
          unit(600, {entry("docsx/other")}),
          unit(500, {entry("src/main.c"), entry("src/link", EntryKind::HardLink, 0, "lib/util.c")}),
          unit(400, {entry("lib/util.c")})};
}

TEST(EngineOpen, SelectionForms) {
  const std::vector<std::string> docs = {"docs", "docs/readme.txt", "docs/deep/notes.md"};
  // Four ways to write one folder. Dots, doubled slashes and a slash at the end must all be
  // removed before comparing.
  for (std::string form : {"docs", "./docs//", "docs/", "docs/./"}) {
    SCOPED_TRACE(form);
    engine::Session s = session_of(sample());
    ASSERT_TRUE(engine::select_entries(s, {form}).has_value());
    // Everything below docs is chosen at any depth, but docsx/other is not, so a match has to end
    // at a slash or at the end of the path.
    EXPECT_EQ(paths_of(s), docs);
    ASSERT_TRUE(s.only);
    EXPECT_EQ(s.only->paths, std::vector<std::string>{"docs"});
    // Each chosen unit was taken with all its entries, so there is no narrowed unit whose full
    // list would have to be kept.
    EXPECT_TRUE(s.only->whole_units.empty());
  }
  engine::Session twice = session_of(sample());
  ASSERT_TRUE(engine::select_entries(twice, {"docs/", "docs", "./docs/readme.txt"}).has_value());
  // The two spellings of docs become one. The file below it stays in the list even though docs
  // already covers it: equal paths are merged, not paths that lie inside one another.
  EXPECT_EQ(twice.only->paths, (std::vector<std::string>{"docs", "docs/readme.txt"}));
  // A second choice would work on units that are already narrowed, so it is refused instead of
  // being combined with the first.
  auto again = engine::select_entries(twice, {"docs"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(display(again.error()), "the entries to extract were already chosen");
}

TEST(EngineOpen, SelectionRefusals) {
  // This text and the two after it begin with the closing quote, so a row puts the path in front
  // of them.
  const std::string not_inside =
      "' is not a path inside the archive. Give it as the archive lists it, such as docs/readme.txt. Nothing was "
      "modified";
  const std::string names_none =
      "' names no entry. Give a path as the archive lists it, such as docs/readme.txt. Nothing was modified";
  const std::string missing =
      "' is not in the archive. Run `kestrune list` on it to see its paths, and give one as listed. Nothing was "
      "modified";
  struct Row {
    std::vector<std::string> paths;
    std::string expected;
  };
  // Paths that lead outside are shown as they were typed, while './doc/' is reported in its
  // cleaned form, 'doc'. That row also shows that the first letters of docs do not match it. In
  // the row with two paths the first exists and the second does not, and the whole request fails.
  const std::vector<Row> rows = {
      {{"../x"}, "'../x" + not_inside},
      {{"docs/../x"}, "'docs/../x" + not_inside},
      {{"/etc/passwd"}, "'/etc/passwd" + not_inside},
      {{"./."}, "'./." + names_none},
      {{""}, "'" + names_none},
      {{"./doc/"}, "'doc" + missing},
      {{"docs", "nothing/here"}, "'nothing/here" + missing},
      {{}, "no entries were selected. Nothing was modified"},
  };
  for (const Row& r : rows) {
    engine::Session s = session_of(sample());
    auto got = engine::select_entries(s, r.paths);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(display(got.error()), r.expected);
    EXPECT_FALSE(s.only);
    // A refusal must leave the session as it was. Had the units been narrowed before the last path
    // was checked, the row with docs and nothing/here would show fewer of them.
    EXPECT_EQ(s.units.size(), sample().size());
  }
  EXPECT_EQ(*engine::find_entry("./a//b/"), "a/b");
}

TEST(EngineOpen, SelectionNarrowsUnitsAndPullsInHardLinkTargets) {
  engine::Session s = session_of(sample());
  // The unit at 500 also holds src/main.c, which is not chosen and drops out. The link's target
  // lies in the unit at 400 and has to come along, or the link would have no file to point to.
  ASSERT_TRUE(engine::select_entries(s, {"src/link"}).has_value());
  EXPECT_EQ(paths_of(s), (std::vector<std::string>{"src/link", "lib/util.c"}));
  EXPECT_EQ(s.only->paths, (std::vector<std::string>{"src/link", "lib/util.c"}));
  // The unit at 500 lost an entry, so its full list of two is kept under its start. The unit at
  // 400 is taken whole and needs no such record.
  ASSERT_EQ(s.only->whole_units.size(), 1u);
  EXPECT_EQ(s.only->whole_units.at(500).entries.size(), 2u);

  // Two chosen links to one target add it once; a target chosen already adds nothing.
  std::vector<Unit> block = {unit(50, {}), unit(10, {entry("t")})};
  // Ten links in one unit share a target that lies in another, so choosing several of them asks
  // for that target more than once.
  for (int i = 0; i < 10; ++i) block[0].entries.push_back(entry("b/" + std::to_string(i), EntryKind::HardLink, 0, "t"));
  engine::Session b = session_of(block);
  ASSERT_TRUE(engine::select_entries(b, {"b/1", "b/2"}).has_value());
  // The added target comes after the paths the user gave.
  EXPECT_EQ(b.only->paths, (std::vector<std::string>{"b/1", "b/2", "t"}));
  EXPECT_EQ(b.only->whole_units.at(50).entries.size(), 10u);
  // The session's unit is down to the two chosen links, while the record kept for start 50 still
  // holds all ten.
  EXPECT_EQ(b.units[0].entries.size(), 2u);
  engine::Session c = session_of(block);
  ASSERT_TRUE(engine::select_entries(c, {"t", "b/3"}).has_value());
  // The target was chosen by name before the link asked for it, so it keeps its place at the front
  // and is not repeated.
  EXPECT_EQ(c.only->paths, (std::vector<std::string>{"t", "b/3"}));
}

}  // namespace
