/*
 * Builds tar archives block by block, or with tar and Python, and checks how they are read. The
 * helpers at the top turn a Hdr into a 512-byte block with a valid checksum and put pax records
 * and padded data around it. Those bytes go either straight to tar::parse_header, which yields an
 * entry and the state that follows it, or through a file to walk_tar_headers, which yields units,
 * a table of data offsets and the end of the data. Later tests pass that table to PlainTarReader
 * and read each unit's data back. Refusals are compared by their full text.
 */
#include "core/archive/tar/tar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/support.hpp"

using namespace kestrune;

namespace {

using testing_support::have_tool;
using testing_support::read_file;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;
using archive::EntryKind;

// ---- Hand-made tar blocks ----

std::string octal(uint64_t v, size_t width) {
  // Fills width - 1 digits from the right and ends with a NUL, so octal(0644, 8) is "0000644" and
  // a NUL. Digits that do not fit are dropped from the left.
  std::string s(width - 1, '0');
  for (size_t i = s.size(); i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
  return s + '\0';
}

// The defaults describe an ordinary ustar file with mode 0644 and an empty body, so a test names
// only what differs. Designated initializers must follow the order of declaration, so moving a
// field breaks the tests that set it.
struct Hdr {
  std::string name;
  char flag = '0';
  uint64_t size = 0;
  std::string link;
  std::string prefix;
  // Chooses between the ustar magic, which comes with a prefix field, and the GNU magic, for which
  // block leaves prefix out. It has no effect when v7 is set.
  bool posix = true;
  bool v7 = false;  // an old writer's block: no magic at all
  std::string mode = octal(0644, 8);
  std::string mtime = octal(1600000000, 12);
  std::string size_field;  // replaces the octal size when set
};

// Overwrites as many bytes as it inserts, at most max, so the block keeps its 512 bytes and the
// later fields stay in place. A shorter value leaves the zeros behind it, and a value that fills
// its field has no NUL at its end.
void put(std::string& b, size_t at, std::string_view v, size_t max) {
  b.replace(at, std::min(v.size(), max), v.substr(0, max));
}

std::string block(const Hdr& h) {
  std::string b(512, '\0');
  put(b, 0, h.name, 100);
  put(b, 100, h.mode, 8);
  put(b, 108, octal(0, 8), 8);
  put(b, 116, octal(0, 8), 8);
  put(b, 124, h.size_field.empty() ? octal(h.size, 12) : h.size_field, 12);
  put(b, 136, h.mtime, 12);
  // The checksum is defined with its own field counted as eight spaces, so they must be in place
  // before the sum is taken and are replaced by the result afterwards.
  put(b, 148, "        ", 8);
  b[156] = h.flag;
  put(b, 157, h.link, 100);
  if (h.posix && !h.v7) {
    put(b, 257,
        std::string_view("ustar\0"
                         "00",
                         8),
        8);
    put(b, 345, h.prefix, 155);
  } else if (!h.v7) {
    put(b, 257, std::string_view("ustar  \0", 8), 8);
  }
  // Bytes are added as unsigned values. The largest possible sum, 512 * 255 = 130560, fits the six
  // octal digits that octal(sum, 7) writes before its NUL; a space fills the eighth byte.
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  std::string ck = octal(sum, 7) + " ";
  put(b, 148, ck, 8);
  return b;
}

std::string pad(std::string data) {
  // Rounds up to whole blocks: 5 bytes become 512, 512 stay 512, and empty data gets no block.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

std::string pax_record(const std::string& key, const std::string& value) {
  // A pax record begins with its own length, which includes the digits of that length, so the
  // number is searched for upwards. For mtime=5 the body has 9 bytes: 10 fails, since two digits
  // make 11, and 11 fits, giving "11 mtime=5". For size=3 the body has 8 bytes and the first try,
  // 9, is right.
  std::string body = " " + key + "=" + value + "\n";
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

std::string pax(const std::vector<std::pair<std::string, std::string>>& records, char flag = 'x') {
  // Puts all records into one extended header. They come as a list rather than a map, so a test
  // can repeat a key and fix the order. The flag selects a header for the next entry, 'x' or 'X',
  // or a global one, 'g'.
  std::string data;
  for (const auto& [k, v] : records) data += pax_record(k, v);
  return block({.name = "PaxHeaders/x", .flag = flag, .size = data.size()}) + pad(data);
}

std::string member(const std::string& name, const std::string& content) {
  return block({.name = name, .size = content.size()}) + pad(content);
}

// The end marker of a tar, two zero blocks.
const std::string END(1024, '\0');

// ---- Running the walk and the pass ----

Result<archive::TarLayout> walk_file(const fs::path& p, std::shared_ptr<const storage::SavedTail> tail = nullptr) {
  auto s = TRY(storage::open(p, false));
  return archive::walk_tar_headers(s, tail);
}

Result<archive::TarLayout> walk_bytes(const TempDir& dir, const std::string& bytes) {
  // Each call replaces t.tar in the folder. Tests that open a reader afterwards use that same
  // file, so the reader must come before another call with the same folder.
  write_file(dir / "t.tar", bytes);
  return walk_file(dir / "t.tar");
}

std::string read_all(storage::Reader& r, size_t piece = 4096) {
  // Reads in pieces until a read gives 0 bytes. An error also ends the loop, so a failed read
  // shows up as text that is too short when the caller compares it.
  std::string out;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    auto n = r.read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  return out;
}

std::string python(const TempDir& dir, const std::string& script) {
  // Runs the script inside the test's folder, so relative names in it land there. The script file
  // stays behind, which is why a later listing of the folder contains it.
  write_file(dir / "script.py", script);
  auto r = run("cd " + sh_quote(dir.path().string()) + " && python3 script.py");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

Result<std::optional<archive::UnitEntry>> parse(const std::string& blocks, tar::State* state_out = nullptr) {
  // The blocks must hold any extended records first and then the entry's own header. 4096 is where
  // the entry's data is taken to begin, and comes back as data_start. The state is copied out
  // before the result is looked at, so state_out is filled after an error too.
  tar::State state;
  auto r = tar::parse_header(4096, state, blocks);
  if (state_out) *state_out = state;
  return r;
}

// ---- tar::parse_header ----

TEST(TarHeaders, PaxTimesTheLastUsableRecordWins) {
  using Recs = std::vector<std::pair<std::string, std::string>>;
  // Times outside the range of the seconds field are held at its ends, so the limits appear as
  // expected values below.
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  // Each case pairs mtime records with the seconds expected. Fractions are rounded down, not
  // towards zero: 1700000000.9 gives 1700000000 and -1.5 gives -2. A value that is no finite
  // number is passed over, so an earlier usable record stands, or else the header's 1600000000.
  // Plain digits beyond the range go to the nearest limit, while 1e999 counts as unusable.
  const std::pair<Recs, int64_t> cases[] = {
      {{}, 1600000000},
      {{{"mtime", "1700000000.9"}}, 1700000000},
      {{{"mtime", "not a number"}, {"mtime", "1700000000.9"}}, 1700000000},
      {{{"mtime", "5"}, {"mtime", "1700000000.9"}}, 1700000000},
      {{{"mtime", "1700000000.9"}, {"mtime", "x1"}}, 1700000000},
      {{{"mtime", "-1.5"}}, -2},
      {{{"mtime", "-2"}}, -2},
      {{{"mtime", "-0.0"}}, 0},
      {{{"mtime", "1700000000.99999999999999999999"}}, 1700000000},
      {{{"mtime", "1.5e3"}}, 1500},
      {{{"mtime", "99999999999999999999999999"}}, MAX},
      {{{"mtime", "-99999999999999999999999999.5"}}, MIN},
      {{{"mtime", "inf"}}, 1600000000},
      {{{"mtime", "nan"}}, 1600000000},
      {{{"mtime", ""}}, 1600000000},
      {{{"mtime", "1e999"}}, 1600000000},
      {{{"mtime", "\xff"}}, 1600000000},
  };
  for (const auto& [recs, want] : cases) {
    std::string blocks = (recs.empty() ? "" : pax(recs)) + block({.name = "f", .size = 3});
    auto e = parse(blocks);
    ASSERT_TRUE(e && *e) << (e ? "no entry" : display(e.error()));
    ASSERT_TRUE((*e)->mtime);
    EXPECT_EQ((*e)->mtime->sec, want) << (recs.empty() ? "" : recs.back().second);
    // The fraction of a second is dropped, not kept in nsec.
    EXPECT_EQ((*e)->mtime->nsec, 0u);
  }
}

TEST(TarHeaders, KindsPathsAndSkipState) {
  struct Case {
    Hdr h;
    std::optional<EntryKind> kind;  // none: no entry
    std::string path;
    std::string hard_target;
    std::optional<std::string> link_target;
  };
  // The name can outweigh the type: a plain file block named "dir/" is a folder, and "./" names
  // the destination itself, so it gives no entry. Paths and hard link targets are brought to a
  // clean relative form, "./a//b" becoming "a/b". A symbolic link's target is kept exactly as
  // stored, even when it leads upwards.
  const Case cases[] = {
      {{.name = "a/b.txt", .size = 3}, EntryKind::File, "a/b.txt", "", std::nullopt},
      {{.name = "nul", .flag = '\0'}, EntryKind::File, "nul", "", std::nullopt},
      {{.name = "contig", .flag = '7'}, EntryKind::File, "contig", "", std::nullopt},
      {{.name = "dir/", .flag = '0'}, EntryKind::Folder, "dir", "", std::nullopt},
      {{.name = "d", .flag = '5'}, EntryKind::Folder, "d", "", std::nullopt},
      {{.name = "dump", .flag = 'D'}, EntryKind::Folder, "dump", "", std::nullopt},
      {{.name = "./", .flag = '5'}, std::nullopt, "", "", std::nullopt},
      {{.name = "s", .flag = '2', .link = "../../etc/passwd"}, EntryKind::Link, "s", "", "../../etc/passwd"},
      {{.name = "h", .flag = '1', .link = "./a//b"}, EntryKind::HardLink, "h", "a/b", std::nullopt},
      {{.name = "n.txt", .prefix = "deep/prefix"}, EntryKind::File, "deep/prefix/n.txt", "", std::nullopt},
      // The GNU form has no prefix field: those bytes mean something else there.
      {{.name = "g.txt", .prefix = "ignored", .posix = false}, EntryKind::File, "g.txt", "", std::nullopt},
      {{.name = "/abs/x"}, EntryKind::File, "abs/x", "", std::nullopt},
  };
  for (const Case& c : cases) {
    tar::State state;
    auto e = parse(block(c.h), &state);
    ASSERT_TRUE(e) << c.h.name << ": " << display(e.error());
    if (!c.kind) {
      EXPECT_FALSE(*e) << c.h.name;
      // With no entry and no data there is nothing left to pass over, but the state is still Skip,
      // so the walk has a position to go on from.
      EXPECT_EQ(state, tar::State{tar::Skip{0}});
      continue;
    }
    ASSERT_TRUE(*e) << c.h.name;
    EXPECT_EQ((*e)->kind, *c.kind) << c.h.name;
    EXPECT_EQ((*e)->path, c.path);
    EXPECT_EQ((*e)->hard_link_target, c.hard_target);
    EXPECT_EQ((*e)->link_target, c.link_target) << c.h.name;
    EXPECT_EQ((*e)->mode, 0644u);
    EXPECT_EQ((*e)->written, 0u);
  }
}

TEST(TarHeaders, StateAfterTheHeader) {
  tar::State state;
  auto e = parse(block({.name = "f", .size = 700}), &state);
  ASSERT_TRUE(e && *e);
  // A regular file leaves the state InFile, holding a copy of the entry and the count of data
  // still to come.
  ASSERT_TRUE(std::holds_alternative<tar::InFile>(state));
  const auto& f = std::get<tar::InFile>(state);
  EXPECT_EQ(f.entry, **e);
  EXPECT_EQ(f.data_start, 4096u);
  EXPECT_EQ(f.left, 700u);
  // 700 bytes take two blocks of 512, and 1024 - 700 = 324 bytes of padding follow the data.
  EXPECT_EQ(f.padding, 324u);

  // Data of an entry that is not a regular file is passed over whole.
  ASSERT_TRUE(parse(block({.name = "s", .flag = '2', .size = 5, .link = "t"}), &state));
  // The link's 5 bytes take one whole block, so 512 bytes are skipped, padding included.
  EXPECT_EQ(state, tar::State{tar::Skip{512}});
  // A global header stands by itself: with nothing behind it, it is no error and gives no entry,
  // only its one block of records to pass over. An 'x' header in the same place would be refused
  // as incomplete.
  auto g = parse(pax({{"comment", "hello"}}, 'g'), &state);
  ASSERT_TRUE(g);
  EXPECT_FALSE(*g);
  EXPECT_EQ(state, tar::State{tar::Skip{512}});
}

TEST(TarHeaders, FoldersAndHardLinksCarryNoData) {
  // Old writers put the folder's or the linked file's size in the size field
  // and no data after the block. A file block named as a folder and a GNU
  // dump folder do have data, and it is passed over.
  struct Case {
    std::string what;
    std::string blocks;
    uint64_t size;  // the entry's
    uint64_t skip;  // bytes passed over after the header
  };
  // For flags '5' and '1' the size is set to 0 wherever it came from, header or pax record,
  // because believing it would swallow the entries behind. The file block named as a folder and
  // the dump folder keep their sizes 1 and 3, and each skips one block of 512.
  const Case cases[] = {
      {"old folder", block({.name = "a/", .flag = '5', .size = 1, .v7 = true}), 0, 0},
      {"ustar folder", block({.name = "a", .flag = '5', .size = 4096}), 0, 0},
      {"old hard link", block({.name = "h", .flag = '1', .size = 3000, .link = "f", .v7 = true}), 0, 0},
      {"hard link with a pax size", pax({{"size", "3000"}}) + block({.name = "h", .flag = '1', .link = "f"}), 0, 0},
      {"file block named as a folder", block({.name = "a/", .size = 1, .v7 = true}), 1, 512},
      {"GNU dump folder", block({.name = "d", .flag = 'D', .size = 3, .posix = false}), 3, 512},
  };
  for (const Case& c : cases) {
    tar::State state;
    auto e = parse(c.blocks, &state);
    ASSERT_TRUE(e && *e) << c.what << ": " << (e ? "no entry" : display(e.error()));
    EXPECT_EQ((*e)->size, c.size) << c.what;
    EXPECT_EQ(state, tar::State{tar::Skip{c.skip}}) << c.what;
  }
}

TEST(TarHeaders, LongNamesLinksAndPaxPathsReplaceTheFields) {
  // Both names exceed the 100 bytes of the header fields, so they can come only from the extra
  // records.
  std::string long_name(300, 'n');
  std::string long_link = std::string(150, 'l') + "/target";
  // GNU tar stores a long name as an entry of type 'L' and a long link target as one of type 'K',
  // each ending in a NUL that the size counts. The names must come back without that NUL, and the
  // short fields of the last block must not be used.
  std::string gnu = block({.name = "././@LongLink", .flag = 'L', .size = long_name.size() + 1, .posix = false}) +
                    pad(long_name + '\0') +
                    block({.name = "././@LongLink", .flag = 'K', .size = long_link.size() + 1, .posix = false}) +
                    pad(long_link + '\0') + block({.name = "short", .flag = '1', .link = "short-link", .posix = false});
  auto e = parse(gnu);
  ASSERT_TRUE(e && *e) << (e ? "" : display(e.error()));
  EXPECT_EQ((*e)->path, long_name);
  EXPECT_EQ((*e)->hard_link_target, long_link);

  // The pax form of the same. The link target keeps its leading slash, since a symbolic link's
  // target is not cleaned.
  std::string p = pax({{"path", "pax/" + long_name}, {"linkpath", "/x/" + long_link}}) +
                  block({.name = "short", .flag = '2', .link = "short-link"});
  e = parse(p);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->path, "pax/" + long_name);
  EXPECT_EQ((*e)->link_target, "/x/" + long_link);
}

// Solaris tar's extended header, type 'X', holds the same records as pax's
// 'x': GNU tar, bsdtar, Python and 7-Zip read it so, on the header and the
// walk alike.
TEST(TarHeaders, SolarisExtendedHeaderIsReadAsPax) {
  // At 132 bytes the name does not fit the header's field, so a reader that passed over the record
  // would show "short" instead.
  const std::string name = "solaris/" + std::string(120, 'n') + ".txt";
  for (char flag : {'x', 'X'}) {
    SCOPED_TRACE(flag);
    const std::string blocks =
        pax({{"path", name}, {"mtime", "1700000123.5"}, {"size", "3"}}, flag) + block({.name = "short", .size = 0});
    auto e = parse(blocks);
    ASSERT_TRUE(e && *e) << (e ? "" : display(e.error()));
    EXPECT_EQ((*e)->path, name);
    EXPECT_EQ((*e)->size, 3u);
    ASSERT_TRUE((*e)->mtime);
    EXPECT_EQ((*e)->mtime->sec, 1700000123);
    TempDir dir;
    // The header says size 0 and the record says 3. If the walk believed the header, it would take
    // the block with "abc" for the next header, so finding "next" as the second unit shows that
    // the record was used.
    auto layout = walk_bytes(dir, blocks + pad("abc") + member("next", "z") + END);
    ASSERT_TRUE(layout) << display(layout.error());
    ASSERT_EQ(layout->units.size(), 2u);
    EXPECT_EQ(layout->units.entry(0, 0).path, name);
    EXPECT_EQ(layout->units.entry(1, 0).path, "next");
  }
}

TEST(TarHeaders, PaxSizeFramesTheEntry) {
  tar::State state;
  // The record replaces the header's 5 and goes beyond 32 bits. 10000000000 is a multiple of 512,
  // so the one byte more leaves 511 bytes of padding.
  auto e = parse(pax({{"size", "10000000001"}}) + block({.name = "big", .size = 5}), &state);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->size, 10000000001u);
  ASSERT_TRUE(std::holds_alternative<tar::InFile>(state));
  EXPECT_EQ(std::get<tar::InFile>(state).left, 10000000001u);
  EXPECT_EQ(std::get<tar::InFile>(state).padding, 511u);
  // A size field that is no number does not matter when pax gives the size.
  e = parse(pax({{"size", "7"}}) + block({.name = "f", .size_field = std::string("zz\0", 3)}));
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->size, 7u);
}

TEST(TarHeaders, Base256Numbers) {
  std::string size(12, '\0'), mtime(12, '\0');
  // A set top bit in the first byte marks a binary number, most significant byte first: 0x02 and
  // 0x58 make 2 * 256 + 88 = 600. Twelve bytes of 0xff are -1 in two's complement, which a time
  // may be.
  size[0] = static_cast<char>(0x80);
  size[10] = 0x02, size[11] = 0x58;           // 600
  mtime.assign(12, static_cast<char>(0xff));  // -1
  auto e = parse(block({.name = "f", .mtime = mtime, .size_field = size}));
  ASSERT_TRUE(e && *e) << (e ? "" : display(e.error()));
  EXPECT_EQ((*e)->size, 600u);
  EXPECT_EQ((*e)->mtime->sec, -1);
}

TEST(TarHeaders, ModeAndTimeThatDoNotParseAreAbsent) {
  // Mode and time may be missing from an entry, so fields that cannot be read leave them empty and
  // the entry is kept. An unreadable size is refused instead, since the next header could not be
  // found without it.
  auto e = parse(block({.name = "f", .mode = "xyz", .mtime = "9 o'clock"}));
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->mode, std::nullopt);
  EXPECT_EQ((*e)->mtime, std::nullopt);
}

TEST(TarHeaders, FieldsWithNoDigitsBeforeANulReadAsZero) {
  // As tar reads them: a field left unfilled, or cleared by a writer whose
  // value did not fit (GNU tar with a time beyond the field).
  const std::string fields[] = {
      std::string(12, '\0'),
      std::string(4, '\0') + "1234567\0" + std::string(1, '\0'),
      std::string(11, ' ') + std::string(1, '\0'),
  };
  for (const std::string& f : fields) {
    // Guards the lengths above: joined to a std::string, a literal ends at its first NUL, so the
    // second field is 4 + 7 + 1 = 12 bytes. Its digits stand behind NULs and must not be read.
    ASSERT_EQ(f.size(), 12u);
    tar::State state;
    auto e = parse(block({.name = "f", .mode = f.substr(0, 8), .mtime = f, .size_field = f}), &state);
    ASSERT_TRUE(e && *e) << (e ? "no entry" : display(e.error()));
    EXPECT_EQ((*e)->size, 0u);
    // Zero, not absent: an unfilled field counts as the number 0, unlike a field with text that is
    // no number.
    EXPECT_EQ((*e)->mode, 0u);
    EXPECT_EQ((*e)->mtime, (archive::Time{0, 0}));
    // An empty regular file still gets InFile, with nothing left and no padding, so it is handed
    // on like other files.
    EXPECT_EQ(state, (tar::State{tar::InFile{**e, 4096, 0, 0}}));
  }
}

TEST(TarHeaders, Refusals) {
  const std::string CREATE = ", which Kestrune cannot create. The archive was not modified; GNU tar can extract it";
  const std::string SPARSE = ", which Kestrune cannot extract. The archive was not modified; GNU tar can extract it";
  // The name is changed after block has computed the sum, so the checksum no longer matches.
  std::string bad_sum = block({.name = "f"});
  bad_sum[0] = 'g';
  // The name of an entry is checked for every type, links included, and so is a hard link's
  // target; "a/../../b" climbs out although it begins inside. Messages show control characters as
  // escapes and bytes that are not UTF-8 as the replacement character. The last size is the
  // largest 64-bit number, which cannot be rounded up to whole blocks.
  const std::pair<std::string, std::string> cases[] = {
      {block({.name = "../x"}), "'../x' would be written outside the destination folder; extraction refused"},
      {block({.name = "C:/x"}), "'C:/x' would be written outside the destination folder; extraction refused"},
      {block({.name = "a/../../b", .flag = '2', .link = "t"}),
       "'a/../../b' would be written outside the destination folder; extraction refused"},
      {block({.name = "h", .flag = '1', .link = "../x"}),
       "hard link 'h' points outside the destination folder; extraction refused"},
      {block({.name = "dev", .flag = '3'}), "'dev' is a character device" + CREATE},
      {block({.name = "blk", .flag = '4'}), "'blk' is a block device" + CREATE},
      {block({.name = "fifo", .flag = '6'}), "'fifo' is a named pipe (FIFO)" + CREATE},
      {block({.name = "vol", .flag = 'V'}), "'vol' is a volume label" + CREATE},
      {block({.name = "cont", .flag = 'M'}), "'cont' is the continuation of a file from the previous volume" + CREATE},
      {block({.name = "odd", .flag = 'Z'}), "'odd' is an entry of unknown type 'Z'" + CREATE},
      {block({.name = "one", .flag = 1}), "'one' is an entry of unknown type 1" + CREATE},
      {block({.name = "ctl\x01\n", .flag = '3'}), "'ctl\\u{1}\\n' is a character device" + CREATE},
      {block({.name = "bad\xff", .flag = '6'}), "'bad\xef\xbf\xbd' is a named pipe (FIFO)" + CREATE},
      {block({.name = "sp", .flag = 'S', .prefix = "pre"}), "'pre/sp' is a sparse file, which is not supported"},
      {block({.name = "gsp", .flag = 'S', .prefix = "ignored", .posix = false}),
       "'gsp' is a sparse file, which is not supported"},
      {pax({{"GNU.sparse.size", "100"}}) + block({.name = "p"}), "'p' is a sparse file" + SPARSE},
      {pax({{"GNU.sparse.name", "real"}}) + block({.name = "./GNUSparseFile.1/real"}),
       "'real' is a sparse file" + SPARSE},
      {bad_sum, "reading the tar headers: archive header checksum mismatch"},
      {block({.name = "f", .size_field = "12x"}),
       "reading the tar headers: numeric field was not a number: 12x when getting the size"},
      {block({.name = "PaxHeaders/x", .flag = 'x', .size = 9}) + pad("9 foo=1\n") + block({.name = "f"}),
       "reading the tar headers: malformed pax extension"},
      {pax({{"size", "-5"}}) + block({.name = "f"}), "reading the tar headers: malformed pax extension"},
      {pax({{"path", "p"}}), "reading the tar headers: an entry is incomplete"},
      {pax({{"size", "18446744073709551615"}}) + block({.name = "f"}),
       "reading the tar headers: an entry size is invalid"},
  };
  for (const auto& [blocks, want] : cases) {
    tar::State state = tar::Skip{77};
    auto e = parse(blocks, &state);
    ASSERT_FALSE(e) << want;
    EXPECT_EQ(display(e.error()), want);
  }
}

TEST(TarHeaders, ASparseFlagCountsOnlyInABlockWhoseChecksumAddsUp) {
  // Foreign bytes with 'S' at the type flag's place: the head of a ZIP whose
  // first stored file's data covers the checksum field and the flag.
  std::string zip_head(512, '\0');
  // The fixed bytes are written after the loop, because the loop fills everything from offset 71
  // on, including the checksum field and the type flag.
  put(zip_head, 0, std::string_view("PK\x03\x04\n\0", 6), 6);
  for (size_t i = 71; i < 512; ++i) zip_head[i] = static_cast<char>(i * 37 + 11);
  put(zip_head, 148, "\xeb\xfa\xa2\xe9\xbb\x9d\x23\xdf", 8);
  zip_head[156] = 'S';
  // Replaces just the checksum of a well-formed sparse header, so the field's content alone
  // decides the outcome: all NULs, all spaces and a binary zero must each count as a mismatch.
  auto sparse_with_sum = [](std::string_view field) {
    std::string b = block({.name = "sp", .flag = 'S'});
    put(b, 148, field, 8);
    return b;
  };
  // Changing 's' to 't' raises the sum of the block by one and leaves the stored checksum as it
  // was.
  std::string one_byte_off = block({.name = "sp", .flag = 'S'});
  one_byte_off[0] = 't';
  // An old writer's signed sum: the name's high bytes count as negative.
  std::string signed_sum = block({.name = "sp\xe9", .flag = 'S'});
  // Adds the bytes as signed values, with the checksum field counted as spaces. The byte 0xe9
  // counts as -23 instead of 233, so this sum is 256 lower than the one block stored.
  int sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<signed char>(signed_sum[i]);
  put(signed_sum, 148, octal(static_cast<uint64_t>(sum), 7) + " ", 8);

  const std::string MISMATCH = "reading the tar headers: archive header checksum mismatch";
  // A bad sum must be reported as a mismatch even when the flag says sparse, also behind a pax
  // record. The signed sum is accepted, so that block gets as far as the refusal for a sparse
  // file.
  const std::pair<std::string, std::string> cases[] = {
      {zip_head, MISMATCH},
      {one_byte_off, MISMATCH},
      {sparse_with_sum(std::string(8, '\0')), MISMATCH},
      {sparse_with_sum(std::string(8, ' ')), MISMATCH},
      {sparse_with_sum(std::string_view("\x80\0\0\0\0\0\0\0", 8)), MISMATCH},
      {pax({{"path", "p"}}) + one_byte_off, MISMATCH},
      {signed_sum, "'sp\xef\xbf\xbd' is a sparse file, which is not supported"},
  };
  for (const auto& [blocks, want] : cases) {
    auto e = parse(blocks);
    ASSERT_FALSE(e) << want;
    EXPECT_EQ(display(e.error()), want);
  }
}

TEST(TarHeaders, DescribeEntryType) {
  // An unknown flag is shown as a character if it is visible ASCII, from '!' to '~', and as a
  // number otherwise: a space is 32 and the byte after '~' is 127.
  const std::pair<uint8_t, std::string> cases[] = {
      {'3', "a character device"},
      {'4', "a block device"},
      {'6', "a named pipe (FIFO)"},
      {'x', "a pax extended header with no entry after it"},
      {'X', "a pax extended header with no entry after it"},
      {'L', "a long-name record with no entry after it"},
      {'K', "a long-name record with no entry after it"},
      {'M', "the continuation of a file from the previous volume"},
      {'V', "a volume label"},
      {'Z', "an entry of unknown type 'Z'"},
      {'!', "an entry of unknown type '!'"},
      {'~', "an entry of unknown type '~'"},
      {1, "an entry of unknown type 1"},
      {' ', "an entry of unknown type 32"},
      {127, "an entry of unknown type 127"},
      {200, "an entry of unknown type 200"},
  };
  // The cast makes a failure print the flag's number; a uint8_t would be printed as a character.
  for (const auto& [flag, words] : cases) EXPECT_EQ(tar::describe_entry_type(flag), words) << int(flag);
}

TEST(TarHeaders, CheckResumeFile) {
  using stream::TarAt;
  // Makes a saved position inside a file. Mode and time are fixed, so the good case can check that
  // both are carried over into the entry.
  auto file_at = [](std::string path, uint64_t size, uint64_t data_start) {
    return TarAt(TarAt::File{path, size, 0600, -3, data_start});
  };
  // The arguments after the point are tar_pos and the bytes already written. Positions outside a
  // file translate directly into the matching state.
  EXPECT_EQ(*tar::check_resume_file(TarAt(TarAt::Boundary{}), 0, 0), tar::State{tar::Boundary{}});
  EXPECT_EQ(*tar::check_resume_file(TarAt(TarAt::Skip{300}), 0, 0), tar::State{tar::Skip{300}});
  EXPECT_EQ(*tar::check_resume_file(TarAt(TarAt::End{}), 0, 0), tar::State{tar::End{}});

  // 400 of the file's 1000 bytes are written and the tar position is 400 past the start of its
  // data, so the two agree. That leaves 600 bytes to read and, as 1000 is padded to 1024, 24 bytes
  // of padding.
  auto ok = tar::check_resume_file(file_at("a/b", 1000, 1536), 1536 + 400, 400);
  ASSERT_TRUE(ok) << display(ok.error());
  ASSERT_TRUE(std::holds_alternative<tar::InFile>(*ok));
  const auto& f = std::get<tar::InFile>(*ok);
  EXPECT_EQ(f.entry.path, "a/b");
  EXPECT_EQ(f.entry.kind, EntryKind::File);
  EXPECT_EQ(f.entry.mode, 0600u);
  EXPECT_EQ(f.entry.mtime, (archive::Time{-3, 0}));
  EXPECT_EQ(f.entry.size, 1000u);
  EXPECT_EQ(f.data_start, 1536u);
  EXPECT_EQ(f.left, 600u);
  EXPECT_EQ(f.padding, 24u);

  const std::string INCONSISTENT = "the journal's resume point is inconsistent; the archive will not be modified";
  // Each row has one thing wrong. In the first, position and written agree at 200 and only the
  // size of 100 is exceeded; in the last two the numbers are right and only the path is refused.
  // "./a" would have been stored as "a", so the journal could not have held it.
  const std::tuple<TarAt, uint64_t, uint64_t> bad[] = {
      {file_at("a", 100, 512), 512 + 200, 200},  // written beyond the size
      {file_at("a", 1000, 512), 512 + 10, 20},   // tar_pos - data_start differs from written
      {file_at("a", 1000, 512), 100, 0},         // before the data
      {file_at("../a", 1000, 512), 512, 0},      // not a safe path
      {file_at("./a", 1000, 512), 512, 0},       // not in its safe form
  };
  for (const auto& [at, pos, written] : bad) {
    auto r = tar::check_resume_file(at, pos, written);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), INCONSISTENT);
  }
  // Rounding this size up to a multiple of 512 does not fit in 64 bits, so it is refused before
  // any padding is computed.
  auto huge = tar::check_resume_file(file_at("a", UINT64_MAX, 0), 0, 0);
  ASSERT_FALSE(huge);
  EXPECT_EQ(display(huge.error()),
            "the journal's resume point names a file too large to pad; the archive will not be modified");
}

// ---- The header walk over real archives ----

TEST(TarWalk, GnuLongNamesAndLinkTargetsAndPaxTime) {
  // A missing tar fails this test instead of skipping it.
  ASSERT_TRUE(have_tool("tar"));
  TempDir dir;
  std::string d1(150, 'd'), d2(140, 'e');
  std::string name = d1 + "/" + d2 + "/" + "file.txt";  // 300 bytes
  ASSERT_EQ(name.size(), 300u);
  std::string target = std::string(120, 't') + "/" + std::string(60, 'u');
  // The order of names given to tar fixes the units: the file comes first, so its second name,
  // hard, is stored as a link to it. The time ends in .9 so that the pax archive carries a
  // fraction, which the walk must round down as parse_header does.
  auto r = run("cd " + sh_quote(dir.path().string()) + " && mkdir -p src/" + d1 + "/" + d2 +
               " && cd src && printf hello > " + name + " && ln -s " + target + " sym && ln " + name +
               " hard && touch -d @1700000000.9 " + name + " && tar --format=gnu -cf ../gnu.tar " + name +
               " sym hard && tar --format=pax -cf ../pax.tar " + name);
  ASSERT_EQ(r.status, 0) << r.output;

  auto gnu = walk_file(dir / "gnu.tar");
  ASSERT_TRUE(gnu) << display(gnu.error());
  ASSERT_EQ(gnu->units.size(), 3u);
  const auto file = gnu->units[0].entries[0];
  EXPECT_EQ(file.path, name);
  EXPECT_EQ(file.kind, EntryKind::File);
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(file.mtime, (archive::Time{1700000000, 0}));
  const auto sym = gnu->units[1].entries[0];
  EXPECT_EQ(sym.kind, EntryKind::Link);
  EXPECT_EQ(sym.link_target, target);
  // The reader hands the stored target over as the link's data.
  {
    auto storage = *storage::open(dir / "gnu.tar", false);
    // The reader gets its offsets from the walk's table, so storage and table must belong to the
    // same archive.
    tar::PlainTarReader reader(storage, gnu->table);
    auto pass = *reader.start_pass(1);
    std::string served;
    ASSERT_TRUE(pass->run(gnu->units[1], [&](const archive::UnitEntry&, storage::Reader& r) -> Result<void> {
      served = read_all(r);
      return {};
    }));
    EXPECT_EQ(served, target);
  }
  const auto hard = gnu->units[2].entries[0];
  EXPECT_EQ(hard.kind, EntryKind::HardLink);
  EXPECT_EQ(hard.hard_link_target, name);
  EXPECT_EQ(hard.size, 5u);  // the size of the file it links to

  auto p = walk_file(dir / "pax.tar");
  ASSERT_TRUE(p) << display(p.error());
  ASSERT_EQ(p->units.size(), 1u);
  EXPECT_EQ(p->units[0].entries[0].path, name);
  EXPECT_EQ(p->units[0].entries[0].mtime, (archive::Time{1700000000, 0}));
  // The unit begins at the pax header that carries its long name, not at the entry's own block, so
  // the records belong to the unit.
  EXPECT_EQ(p->units[0].start, 0u);
}

TEST(TarWalk, PaxSizeRecordFramesTheArchive) {
  TempDir dir;
  std::string big(1000, 'A');
  // The ustar size field says 5: a reader that trusted it would take the
  // entry's data for the next header.
  std::string bytes =
      pax({{"size", "1000"}}) + block({.name = "big.bin", .size = 5}) + pad(big) + member("after.txt", "xyz") + END;
  // If the size of 5 were believed, one block of data would be skipped and the next block of 'A'
  // bytes read as a header.
  auto layout = walk_bytes(dir, bytes);
  ASSERT_TRUE(layout) << display(layout.error());
  ASSERT_EQ(layout->units.size(), 2u);
  EXPECT_EQ(layout->units[0].entries[0].size, 1000u);
  // The pax header and its data, then the entry's own block.
  EXPECT_EQ(layout->table[0], (tar::TableRecord{1536, 1000}));
  // The entry's 1000 bytes are padded to 1024, so the next unit starts at 1536 + 1024 = 2560.
  EXPECT_EQ(layout->units[1].start, 1536u + 1024u);
  EXPECT_EQ(layout->units[1].entries[0].path, "after.txt");
  // The second member takes a header and one data block, 1024 bytes. The end marker behind it is
  // not part of the data.
  EXPECT_EQ(layout->data_end, 2560u + 1024u);

  auto storage = *storage::open(dir / "t.tar", false);
  tar::PlainTarReader reader(storage, layout->table);
  auto pass = *reader.start_pass(1);
  std::vector<std::string> got;
  for (const auto& u : layout->units.units())
    ASSERT_TRUE(pass->run(u, [&](const archive::UnitEntry&, storage::Reader& r) -> Result<void> {
      got.push_back(read_all(r));
      return {};
    }));
  EXPECT_EQ(got, (std::vector<std::string>{big, "xyz"}));
}

TEST(TarWalk, RepeatedPaxTimesReadTheSameOnTheFileRoad) {
  TempDir dir;
  // The blocks given to parse_header are also the start of the file that is walked, so both ways
  // of reading see the same records. The last usable time wins on both.
  std::string blocks = pax({{"mtime", "5"}, {"mtime", "1700000000.9"}}) + block({.name = "f", .size = 1});
  auto layout = walk_bytes(dir, blocks + pad("z") + END);
  ASSERT_TRUE(layout) << display(layout.error());
  auto direct = parse(blocks);
  ASSERT_TRUE(direct && *direct);
  EXPECT_EQ(layout->units.at(0).entries.at(0).mtime, (archive::Time{1700000000, 0}));
  EXPECT_EQ(layout->units.at(0).entries.at(0).mtime, (*direct)->mtime);
}

// Archives built block by block that peers read alike: the walk lists what
// `tar -tv` lists, with link targets.
TEST(TarWalk, ReadsWhatTarReads) {
  ASSERT_TRUE(have_tool("tar"));
  TempDir dir;
  const std::string big(3000, 'f');
  // Used below in front of a second pax header. The later header replaces the earlier one as a
  // whole and is not merged with it: after one that sets only linkpath, the path is that of the
  // entry's block, not "first".
  const std::string first_pax = pax({{"path", "first"}, {"linkpath", "lfirst"}});
  const std::string sym = block({.name = "hdrname", .flag = '2', .link = "hdrlink"});
  struct Case {
    std::string what;
    std::string bytes;
    std::vector<std::string> listed;
  };
  // The listed names serve twice, once for the walk and once for the tar program. The old hard
  // links state their file's size of 3000 with no data behind them, so a reader that skipped that
  // much would lose the entry after them or run past the end.
  const Case cases[] = {
      {"old folder of size 1",
       block({.name = "a/", .flag = '5', .size = 1, .v7 = true}) + block({.name = "b/", .flag = '5', .v7 = true}) +
           member("b/f", "xyz") + END,
       {"a/", "b/", "b/f"}},
      {"old hard link with its file's size",
       member("f", big) + block({.name = "l", .flag = '1', .size = 3000, .link = "f", .v7 = true}) +
           member("g", "xyz") + END,
       {"f", "l link to f", "g"}},
      {"hard link with its file's size, last, no end blocks",
       member("f", big) + block({.name = "l", .flag = '1', .size = 3000, .link = "f"}),
       {"f", "l link to f"}},
      {"stacked pax headers", first_pax + pax({{"linkpath", "lsecond"}}) + sym + END, {"hdrname -> lsecond"}},
      {"stacked pax headers, the path in the last",
       first_pax + pax({{"path", "second"}}) + sym + END,
       {"second -> hdrlink"}},
      {"pax size with leading zeros",
       pax({{"size", "000000000000000000000999"}}) + block({.name = "f", .size = 5}) + pad(std::string(999, 'z')) +
           member("g", "xyz") + END,
       {"f", "g"}},
      {"size field of NULs",
       block({.name = "f", .size_field = std::string(12, '\0')}) + member("g", "xyz") + END,
       {"f", "g"}},
      {"size field that begins with NULs",
       block({.name = "f", .size_field = std::string(8, '\0') + "003" + std::string(1, '\0')}) + member("g", "xyz") +
           END,
       {"f", "g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto layout = walk_bytes(dir, c.bytes);
    if (!layout) {
      // Records the failure and goes on, so one unreadable archive does not hide the results of
      // the others.
      ADD_FAILURE() << display(layout.error());
      continue;
    }
    std::vector<std::string> listed;
    for (const archive::Unit& u : layout->units.units()) {
      const archive::UnitEntry& e = u.entries.at(0);
      // Rebuilds the line in the form of tar's listing: a slash after folders, an arrow before a
      // symbolic link's target and "link to" before a hard link's.
      std::string line = e.path;
      if (e.kind == EntryKind::Folder) line += "/";
      if (e.kind == EntryKind::Link) line += " -> " + *e.link_target;
      if (e.kind == EntryKind::HardLink) line += " link to " + e.hard_link_target;
      listed.push_back(line);
    }
    EXPECT_EQ(listed, c.listed);
    // The data ends where the end marker begins, or at the end of the file for the case that has
    // no marker.
    EXPECT_EQ(layout->data_end, c.bytes.size() - (c.bytes.ends_with(END) ? END.size() : 0));

    // GNU tar's listing, the name and what follows it after five columns.
    auto tar = run("tar -tvf " + sh_quote((dir / "t.tar").string()) + " 2>/dev/null");
    EXPECT_EQ(tar.status, 0);
    std::vector<std::string> by_tar;
    std::istringstream lines(tar.output);
    for (std::string line; std::getline(lines, line);) {
      size_t at = 0;
      // Each step goes to the next space and then over the run of spaces, so columns of varying
      // width do not matter. The five passed are mode, owner, size, date and time.
      for (int column = 0; column < 5; ++column) at = line.find_first_not_of(' ', line.find(' ', at));
      by_tar.push_back(line.substr(at));
    }
    EXPECT_EQ(by_tar, c.listed);
  }
}

TEST(TarWalk, PythonTableOfRefusalsChangesNothing) {
  TempDir dir;
  // Every archive begins with a good entry, so the walk has already accepted something when it
  // meets the one to refuse, and still fails as a whole. In the raw string the drive name keeps
  // its two backslashes, which Python reads as one.
  python(dir, R"(
import tarfile, io
def one(name, **kw):
    with tarfile.open(name + '.tar', 'w', format=tarfile.GNU_FORMAT) as t:
        t.addfile(tarfile.TarInfo('ok.txt'), io.BytesIO(b''))
        ti = tarfile.TarInfo(kw.pop('n'))
        for k, v in kw.items(): setattr(ti, k, v)
        t.addfile(ti)
one('dotdot', n='../x')
one('drive', n='C:\\x')
one('hard', n='h', type=tarfile.LNKTYPE, linkname='../x')
one('fifo', n='pipe', type=tarfile.FIFOTYPE)
one('chr', n='tty0', type=tarfile.CHRTYPE, devmajor=4, devminor=0)
one('unknown', n='odd', type=b'Z')
)");
  const std::string CREATE = ", which Kestrune cannot create. The archive was not modified; GNU tar can extract it";
  const std::pair<std::string, std::string> cases[] = {
      {"dotdot", "'../x' would be written outside the destination folder; extraction refused"},
      {"drive", "'C:\\x' would be written outside the destination folder; extraction refused"},
      {"hard", "hard link 'h' points outside the destination folder; extraction refused"},
      {"fifo", "'pipe' is a named pipe (FIFO)" + CREATE},
      {"chr", "'tty0' is a character device" + CREATE},
      {"unknown", "'odd' is an entry of unknown type 'Z'" + CREATE},
  };
  for (const auto& [name, want] : cases) {
    fs::path p = dir / (name + ".tar");
    // The bytes are compared before and after the walk, because the messages promise that the
    // archive was not modified.
    std::string before = read_file(p);
    auto r = walk_file(p);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(display(r.error()), want);
    EXPECT_EQ(read_file(p), before) << name;
  }
  // An absolute name is read below the destination, as GNU tar does.
  python(dir, R"(
import tarfile, io
with tarfile.open('abs.tar', 'w', format=tarfile.USTAR_FORMAT) as t:
    t.addfile(tarfile.TarInfo('/etc/abs'), io.BytesIO(b''))
)");
  auto abs = walk_file(dir / "abs.tar");
  ASSERT_TRUE(abs) << display(abs.error());
  EXPECT_EQ(abs->units.at(0).entries.at(0).path, "etc/abs");
  // The folder must hold nothing except the archives and the helper's script, so the walk has left
  // no file behind. A directory is listed in no fixed order, hence the sort.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"abs.tar", "chr.tar", "dotdot.tar", "drive.tar", "fifo.tar", "hard.tar",
                                            "script.py", "unknown.tar"}));
}

TEST(TarWalk, SparseMembersAreRefused) {
  TempDir dir;
  // Four bytes of data inside a file of 1 MiB that is otherwise a hole make tar -S store it as
  // sparse. The GNU format marks it with type 'S', while the pax format uses GNU.sparse records,
  // so the two refusals come from different checks and have different wording.
  auto r = run("cd " + sh_quote(dir.path().string()) +
               " && truncate -s 1M sparse && printf data | dd of=sparse bs=1 seek=500000 conv=notrunc 2>/dev/null"
               " && tar -S --format=gnu -cf gnu.tar sparse && tar -S --format=pax -cf pax.tar sparse");
  ASSERT_EQ(r.status, 0) << r.output;
  auto g = walk_file(dir / "gnu.tar");
  ASSERT_FALSE(g);
  EXPECT_EQ(display(g.error()), "'sparse' is a sparse file, which is not supported");
  auto p = walk_file(dir / "pax.tar");
  ASSERT_FALSE(p);
  EXPECT_EQ(display(p.error()),
            "'sparse' is a sparse file, which Kestrune cannot extract. The archive was not modified; GNU tar can "
            "extract it");
}

TEST(TarWalk, UnitsAndOffsetsMatchPython) {
  TempDir dir;
  std::string long_dir(120, 'L');
  auto r =
      run("cd " + sh_quote(dir.path().string()) + " && mkdir -p src/sub/" + long_dir +
          " && cd src && head -c 70000 /dev/urandom > sub/big && printf '' > empty && printf abc > sub/" + long_dir +
          "/small && ln -s sub/big link && ln sub/big hard"
          " && tar --format=gnu -cf ../a.tar sub empty link hard && tar --format=pax -cf ../p.tar sub empty link hard");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* name : {"a.tar", "p.tar"}) {
    // Python's tarfile serves as an independent reading. Its offset is where a member's first
    // header block begins, extended records included, and offset_data is where its data begins.
    std::string listing = python(dir, std::string(R"(
import tarfile
with tarfile.open(')") + name + R"(') as t:
    for m in t.getmembers():
        print(m.offset, m.offset_data, m.size, m.name.rstrip('/'))
)");
    auto layout = walk_file(dir / name);
    ASSERT_TRUE(layout) << display(layout.error());
    // Each line has three numbers and then the path, which is taken to the end of the line after
    // the space is skipped.
    std::istringstream in(listing);
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t, std::string>> want;
    uint64_t off, data, size;
    std::string path;
    while (in >> off >> data >> size && std::getline(in >> std::ws, path)) want.emplace_back(off, data, size, path);
    ASSERT_EQ(layout->units.size(), want.size()) << listing;
    // The engine extracts from the end of the archive: units in descending order of their start.
    std::vector<archive::Unit> order = layout->units.units();
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.start > b.start; });
    for (size_t k = 0; k < order.size(); ++k) {
      // The list from Python runs forwards and the units now run backwards, so the entry for k is
      // counted from the end. A unit's index keeps its place in the archive, whatever order the
      // units are visited in.
      const auto& [w_off, w_data, w_size, w_path] = want[want.size() - 1 - k];
      const archive::Unit& u = order[k];
      EXPECT_EQ(u.start, w_off) << w_path;
      EXPECT_EQ(layout->table[u.index].data_start, w_data) << w_path;
      // The table holds the bytes stored behind the header. For the hard link this differs from
      // the size in its entry, which is the 70000 bytes of the file it links to, as checked
      // further down.
      EXPECT_EQ(layout->table[u.index].size, w_size) << w_path;
      EXPECT_EQ(u.entries.at(0).path, w_path);
      EXPECT_EQ(u.index, want.size() - 1 - k);
      EXPECT_FALSE(u.encrypted);
    }
    const std::vector<archive::Unit> all = layout->units.units();
    // Returns a reference into all, which therefore has to stay in scope. A name that is not found
    // is reported and the first entry is returned, since the lambda must return some entry.
    auto find = [&](const std::string& p) -> const archive::UnitEntry& {
      for (const auto& u : all)
        if (u.entries[0].path == p) return u.entries[0];
      ADD_FAILURE() << p;
      return all[0].entries[0];
    };
    EXPECT_EQ(find("hard").kind, EntryKind::HardLink);
    EXPECT_EQ(find("hard").size, 70000u);
    EXPECT_EQ(find("sub").kind, EntryKind::Folder);
    EXPECT_EQ(find("link").link_target, "sub/big");
    const auto& [l_off, l_data, l_size, l_path] = want.back();
    // The end of the data is the end of the last entry with its padding, and not the size of the
    // file, which tar fills up with zeros.
    EXPECT_EQ(layout->data_end, l_data + (l_size + 511) / 512 * 512);
  }
}

TEST(TarWalk, EndsAndLimits) {
  TempDir dir;
  std::string two = member("a", "1") + member("b", "22");
  struct Case {
    std::string what, bytes;
    size_t units;
    uint64_t data_end;
  };
  // The walk stops at the first zero block, whether a second one follows or not, and does not look
  // at an entry behind the marker. Reaching the end of the file between entries is a normal end
  // too. In the last case the global header with its 1 MiB of records counts towards the data.
  const Case cases[] = {
      {"empty file", "", 0, 0},
      {"no end blocks", two, 2, two.size()},
      {"one end block", two + std::string(512, '\0'), 2, two.size()},
      {"end blocks and more", two + END + member("c", "333"), 2, two.size()},
      {"global pax of 1 MiB", pax({{"c", std::string(1048576 - 11, 'g')}}, 'g') + two + END, 2,
       512 + 1048576 + two.size()},
  };
  for (const Case& c : cases) {
    auto layout = walk_bytes(dir, c.bytes);
    ASSERT_TRUE(layout) << c.what << ": " << display(layout.error());
    EXPECT_EQ(layout->units.size(), c.units) << c.what;
    EXPECT_EQ(layout->data_end, c.data_end) << c.what;
  }
  // Confirms the 11 used above: the record's length takes 7 digits, " c=" takes 3 and the line end
  // 1, so a value of 1048576 - 11 bytes makes a record of exactly 1 MiB.
  ASSERT_EQ(pax({{"c", std::string(1048576 - 11, 'g')}}, 'g').size(), 512u + 1048576u);

  // Records of exactly 1 MiB with their 512-byte rounding, then one block more.
  std::string records;
  while (records.size() + 512 + 512 <= 1048576)
    records += block({.name = "././@LongLink", .flag = 'L', .size = 3, .posix = false}) + pad("ab");
  ASSERT_EQ(records.size(), 1048576u);
  // Each record names the entry "ab" and the last one applies, so "f" does not appear. All 1024
  // records belong to the one unit, which therefore starts at 0, and its data begins after them
  // and its own block.
  auto at_limit = walk_bytes(dir, records + member("f", "x") + END);
  ASSERT_TRUE(at_limit) << display(at_limit.error());
  EXPECT_EQ(at_limit->units.at(0).entries.at(0).path, "ab");
  EXPECT_EQ(at_limit->units.at(0).start, 0u);
  EXPECT_EQ(at_limit->table.at(0).data_start, 1048576u + 512u);
  auto over = walk_bytes(dir, records + block({.name = "././@LongLink", .flag = 'L', .size = 3, .posix = false}) +
                                  pad("ab") + member("f", "x") + END);
  ASSERT_FALSE(over);
  EXPECT_TRUE(holds<HeaderTooLarge>(over.error()));
  EXPECT_EQ(display(over.error()), "reading the tar headers: an entry's header records exceed 1 MiB");

  const std::string FIRST_OPEN =
      "reading the tar headers: the archive ends inside an entry's header, so it is incomplete. The archive was not "
      "changed; download or create it again";
  // A file that stops inside a header, or after a record whose entry has not come yet, is
  // incomplete. The same record followed by an end marker is complete but wrong, so it has its own
  // message. The global record is one byte over its limit.
  const std::pair<std::string, std::string> failures[] = {
      {two + block({.name = "c", .size = 1}).substr(0, 300), FIRST_OPEN},
      {two + pax({{"path", std::string(600, 'p')}}).substr(0, 900), FIRST_OPEN},
      {two + pax({{"path", "p"}}), FIRST_OPEN},
      {two + pax({{"path", "p"}}) + END, "reading the tar headers: a long-name or pax record has no entry after it"},
      {pax({{"c", std::string(1048577 - 11, 'g')}}, 'g') + two + END,
       "reading the tar headers: a global pax record exceeds 1 MiB"},
  };
  for (const auto& [bytes, want] : failures) {
    auto r = walk_bytes(dir, bytes);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(display(r.error()), want);
    // Only the incomplete archives carry the type Damaged; the other refusals must not be mistaken
    // for a broken download.
    EXPECT_EQ(holds<Damaged>(r.error()), want == FIRST_OPEN) << want;
  }
}

TEST(TarWalk, ResumedWalkUsesTheSavedTail) {
  TempDir dir;
  std::string front = member("a", "1") + member("b", "22");
  std::string tail = member("c", "333") + END;
  write_file(dir / "t.tar", front + tail);
  auto saved = std::make_shared<storage::SavedTail>();
  // The saved bytes stand for the archive from this offset on. The third entry is found in them,
  // while data_end stays at the offset where they begin.
  saved->start = front.size();
  saved->bytes.assign(tail.begin(), tail.end());
  auto layout = walk_file(dir / "t.tar", saved);
  ASSERT_TRUE(layout) << display(layout.error());
  EXPECT_EQ(layout->units.size(), 3u);
  EXPECT_EQ(layout->data_end, front.size());

  // A tail that ends inside a header: the wording of a resumed run.
  saved->bytes.resize(100);
  auto cut = walk_file(dir / "t.tar", saved);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(holds<Damaged>(cut.error()));
  EXPECT_EQ(display(cut.error()),
            "reading the tar headers: the archive ends inside an entry's header, so it is incomplete. This run cut "
            "nothing more from it; download or create it again");
}

TEST(TarWalk, LaterVolumesMayHoldOnlyZerosAfterTheEnd) {
  TempDir dir;
  // Ends without an end marker, so the walk goes on into the second volume to look for one.
  std::string first = member("a", "hello") + member("b", "world");
  struct Case {
    std::string what, second;
    std::optional<std::string> reason;
  };
  // The limit is 1 MiB and the two blocks of an end marker: 1048576 + 1024 = 1049600. One zero
  // more, or another byte among the zeros, makes the second file a stray one, and the reason tells
  // the two apart.
  const Case cases[] = {
      {"zeros up to the limit", std::string(1049600, '\0'), std::nullopt},
      {"one byte more", std::string(1049601, '\0'), "the archive ends before it"},
      {"a byte that is not zero", std::string(2000, '\0') + "x", "it holds data after the tar's end"},
  };
  for (const Case& c : cases) {
    write_file(dir / "s.tar.001", first);
    write_file(dir / "s.tar.002", c.second);
    auto r = walk_file(dir / "s.tar.001");
    if (!c.reason) {
      ASSERT_TRUE(r) << c.what << ": " << display(r.error());
      EXPECT_EQ(r->units.size(), 2u);
      EXPECT_EQ(r->data_end, first.size());
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(holds<storage::StrayVolume>(r.error()));
    EXPECT_EQ(display(r.error()), (dir / "s.tar.002").string() + " is named as a part of " +
                                      (dir / "s.tar.001").string() + ", but " + *c.reason +
                                      ", so it belongs to something else. Move it away and try again. Nothing was "
                                      "modified");
  }
}

// ---- The plain tar reader ----

TEST(PlainTarReader, HandsEachEntryFromItsOwnOffset) {
  TempDir dir;
  std::string content(5000, '\0');
  // The letters repeat every 26 bytes, so data taken from a slightly wrong offset does not match.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::string bytes = member("big", content) + member("zero", "") + block({.name = "sym", .flag = '2', .link = "big"}) +
                      block({.name = "dir", .flag = '5'}) + block({.name = "hard", .flag = '1', .link = "big"}) +
                      member("last", "tail") + END;
  auto layout = walk_bytes(dir, bytes);
  ASSERT_TRUE(layout) << display(layout.error());
  ASSERT_EQ(layout->units.size(), 6u);
  auto storage = *storage::open(dir / "t.tar", false);
  tar::PlainTarReader reader(storage, layout->table);

  using archive::DirectData;
  using archive::Plain;
  // A plain file's data can be taken straight from the storage by offset and length. The 5000
  // bytes are padded to 5120, so the data of the second entry lies at 512 + 5120 + 512. An empty
  // file still has such a place, with length 0, but links and folders have none.
  EXPECT_EQ(*reader.direct_data(layout->units[0]), DirectData(Plain{512, 5000}));
  EXPECT_EQ(*reader.direct_data(layout->units[1]), DirectData(Plain{512 + 5120 + 512, 0}));
  for (size_t i : {2, 3, 4}) EXPECT_EQ(*reader.direct_data(layout->units[i]), std::nullopt) << i;
  EXPECT_EQ(reader.as_stream(), nullptr);
  EXPECT_EQ(reader.unit_of(layout->units[0]), nullptr);
  EXPECT_FALSE(reader.sequential_only());
  EXPECT_EQ(reader.entry_check(layout->units[0]), archive::EntryCheck::NeverDamage);

  auto pass = reader.start_pass(1);
  ASSERT_TRUE(pass);
  EXPECT_EQ((*pass)->parallel_coder(layout->units[0]), nullptr);
  std::vector<std::string> got;
  // Taken from the end, as the engine does; the first consumer reads only part.
  for (size_t k = layout->units.size(); k-- > 0;) {
    const archive::Unit& u = layout->units[k];
    auto r = (*pass)->run(u, [&](const archive::UnitEntry& e, storage::Reader& data) -> Result<void> {
      EXPECT_EQ(e, u.entries[0]);
      // Leaves two of the four bytes unread. The units after it must still come out right, so the
      // pass may not depend on where the previous consumer stopped.
      if (e.path == "last") {
        std::vector<uint8_t> two(2);
        auto n = data.read(two);
        got.push_back(std::string(reinterpret_cast<char*>(two.data()), n ? *n : 0));
      } else {
        // Pieces of 777 bytes do not divide 5000, so the last read is a short one and must end
        // exactly at the entry's end.
        got.push_back(read_all(data, 777));
      }
      return {};
    });
    ASSERT_TRUE(r) << display(r.error());
  }
  // The results run backwards through the archive: last, hard, dir, sym, zero, big. The symbolic
  // link hands over its stored target, "big", while the hard link and the folder give no data.
  EXPECT_EQ(got, (std::vector<std::string>{"ta", "", "", "big", "", content}));

  // The consumer's error is the pass's result.
  auto failed = (*pass)->run(
      layout->units[0], [](const archive::UnitEntry&, storage::Reader&) -> Result<void> { return fail("no room"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(display(failed.error()), "no room");
}

// Supplies just start_pass, so the other calls in the test below reach the defaults of
// ArchiveReader. The test does not start a pass, so the failure is not seen.
struct MinimalReader final : archive::ArchiveReader {
  Result<std::unique_ptr<stream::DecodePass>> start_pass(uint32_t) const override { return fail("unused"); }
};

TEST(ArchiveReaderDefaults, AReaderThatOverridesOnlyStartPass) {
  MinimalReader r;
  archive::Unit u;
  // The unit has no entries, and its index belongs to no table, so the defaults must answer
  // without looking anything up by it.
  u.index = 99;
  // The callback answers false each time and the count is the number of chunks allowed. The
  // default scan finds no restart points and must leave that count as it is, which is checked
  // after the call.
  archive::ChunkBudget budget{[] { return false; }, 4194304};
  EXPECT_EQ(*r.direct_data(u), std::nullopt);
  EXPECT_EQ(r.as_stream(), nullptr);
  EXPECT_EQ(r.unit_of(u), nullptr);
  EXPECT_FALSE(r.sequential_only());
  EXPECT_EQ(r.no_release_reason(), std::nullopt);
  EXPECT_EQ(r.in_place_refusal(), std::nullopt);
  EXPECT_EQ(r.name_encoding(), std::nullopt);
  EXPECT_EQ(r.scan_restart_points(u, budget), nullptr);
  EXPECT_EQ(budget.chunks_left, 4194304u);
  EXPECT_EQ(r.entry_check(u), archive::EntryCheck::NeverDamage);
  EXPECT_EQ(r.damage_caveat(), std::nullopt);
  EXPECT_EQ(r.password_check_kind(), archive::PasswordCheck::None);
  r.password_probe(u, 67108864);
  EXPECT_TRUE(r.verify_password_records());
}

}  // namespace
