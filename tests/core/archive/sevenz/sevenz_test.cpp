// Threads: 7z block streams are shared by the run's threads; the TSan build runs this suite.
#include "core/archive/sevenz/sevenz.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <string>
#include <vector>

#include "core/archive/open.hpp"
#include "core/base/crc32.hpp"
#include "core/base/parallel.hpp"
#include "support/affinity.hpp"
#include "support/archives.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using testing_support::decode_all;
using testing_support::open_path;
using testing_support::read_file;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// Runs a shell command and hands back its output. A non-zero status is recorded with the command
// and its output, but the test goes on, because a function that returns a value can use EXPECT and
// not ASSERT.
std::string sh(const std::string& cmd) {
  auto r = run(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
  return r.output;
}

// Builds one of each kind of entry: files with data at three depths, an empty folder, a file of
// zero bytes and a symbolic link. The bytes of three.bin are random on every run, so tests compare
// against the file on disk and not against a constant.
void make_tree(const fs::path& d) {
  fs::create_directories(d / "sub" / "deeper");
  fs::create_directories(d / "empty");
  write_file(d / "one.txt", "the first file\n");
  write_file(d / "sub" / "two.txt", std::string(5000, 'x'));
  write_file(d / "sub" / "deeper" / "three.bin", sh("head -c 70000 /dev/urandom"));
  write_file(d / "zero", "");
  fs::create_symlink("one.txt", d / "link");
}

TEST(SevenZ, UnitsFollowTheBlocksAndTheFilesInNoBlockComeLast) {
  NEED_TOOLS("7zz");
  TempDir dir;
  make_tree(dir / "d");
  struct Case {
    std::string options;
    size_t blocks;
  };
  // Five files with data: one solid block, or one block each.
  for (const Case& c : {Case{"-ms=on", 1}, Case{"-ms=off", 4}}) {
    SCOPED_TRACE(c.options);
    // The name carries the block count, so each case gets its own archive; "7zz a" on an existing
    // archive would add to it. It also lies outside d, so it cannot pack itself.
    fs::path a = dir / ("t" + std::to_string(c.blocks) + ".7z");
    sh("cd " + sh_quote((dir / "d").string()) + " && 7zz a -snl " + c.options + " " + sh_quote(a.string()) +
       " . >/dev/null");
    auto opened = open_path(a);
    ASSERT_TRUE(opened) << display(opened.error());
    EXPECT_EQ(archive::kind_name(opened->kind), "7z");
    // One unit for each block, and one more for the entries that have no data.
    ASSERT_EQ(opened->units.size(), c.blocks + 1);
    uint64_t last_start = 0;
    for (size_t i = 0; i < c.blocks; ++i) {
      EXPECT_EQ(opened->units.index(i), i);
      // The signature header takes 32 bytes, so no block may start before that. Each later block
      // must start strictly after the one before it, which proves that units come in file order.
      EXPECT_GE(opened->units.start(i), i ? last_start + 1 : 32u);
      last_start = opened->units.start(i);
    }
    // The loose unit: the empty file and the folders, starting at the data end.
    const archive::Unit loose = opened->units.back();
    EXPECT_EQ(loose.index, sevenz::NO_BLOCK);
    EXPECT_EQ(loose.start, opened->data_end);
    std::map<std::string, archive::EntryKind> kinds;
    for (const archive::Unit& u : opened->units.units())
      for (const archive::UnitEntry& e : u.entries) kinds[e.path] = e.kind;
    EXPECT_EQ(kinds["empty"], archive::EntryKind::Folder);
    EXPECT_EQ(kinds["sub/deeper"], archive::EntryKind::Folder);
    EXPECT_EQ(kinds["link"], archive::EntryKind::Link);
    EXPECT_EQ(kinds["zero"], archive::EntryKind::File);

    auto files = decode_all(*opened);
    ASSERT_TRUE(files) << display(files.error());
    EXPECT_EQ((*files)["one.txt"], read_file(dir / "d" / "one.txt"));
    EXPECT_EQ((*files)["sub/deeper/three.bin"], read_file(dir / "d" / "sub" / "deeper" / "three.bin"));
    // With -snl the archive stores the link itself, so decoding it yields the target's path and
    // not the contents of one.txt.
    EXPECT_EQ((*files)["link"], "one.txt");
    EXPECT_EQ((*files)["zero"], "");
  }
}

TEST(SevenZ, EntryRecordsCarryModesAndTimes) {
  sevenz::File f;
  f.name = "dir/x.sh";
  // The Unix mode sits in the upper 16 bits, with 0x8000 set beside it; the low bits are Windows
  // attributes. Here the record must give back 0100755 unchanged.
  f.set_attributes(0x8000 | (0100755u << 16) | 0x20);
  // A 7z time counts 100-nanosecond ticks since 1601, and 11,644,473,600 seconds lie between 1601
  // and 1970. The odd 1,234,567 ticks become 123,456,700 nanoseconds in the record.
  f.set_mtime((uint64_t{1'600'000'000} + 11'644'473'600) * 10'000'000 + 1234567);
  f.size = 9;
  auto e = sevenz::entry_record(f);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, archive::EntryKind::File);
  EXPECT_EQ(e->mode, 0100755u);
  EXPECT_EQ(e->mtime, (archive::Time{1'600'000'000, 123'456'700}));
  EXPECT_EQ(e->size, 9u);

  f.set_attributes(0x20);  // no Unix bits: no mode
  f.set_mtime(0);          // a zero time is no time
  e = sevenz::entry_record(f);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->mode);
  EXPECT_FALSE(e->mtime);

  // Windows attributes alone: read-only takes the write bits away.
  f.set_attributes(0x21);
  e = sevenz::entry_record(f);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mode, 0100444u);
  f.is_dir = true;
  // 0x11 is the folder bit with read-only. The folder loses its write bits but keeps the execute
  // bits, 0555, without which nobody could enter it; the file above ends at 0444.
  f.set_attributes(0x11);
  e = sevenz::entry_record(f);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mode, 040555u);
  f.is_dir = false;

  // A path that climbs out of its folder must give no record at all, not a shortened path.
  f.name = "../escape";
  EXPECT_FALSE(sevenz::entry_record(f));
}

TEST(SevenZ, CheckCodesFollowTheCoders) {
  NEED_TOOLS("7zz");
  TempDir dir;
  write_file(dir / "f.txt", std::string(100000, 'q'));
  struct Case {
    std::string options;
    archive::EntryCheck check;
  };
  // The cases differ only in how the block is coded, so the check code must come from the block's
  // coders. -pkey sets the password "key" and encrypts the data.
  for (const Case& c :
       {Case{"-m0=LZMA2", archive::EntryCheck::EarlyEndIsDamage},
        Case{"-m0=BZip2", archive::EntryCheck::EarlyEndNotDamage},
        Case{"-m0=Copy", archive::EntryCheck::EarlyEndIsDamage}, Case{"-pkey", archive::EntryCheck::NeverDamage}}) {
    SCOPED_TRACE(c.options);
    fs::path a = dir / "c.7z";
    // Without this, "7zz a" would update the archive left by the previous case, and the unit under
    // test could come from the wrong coder.
    fs::remove(a);
    sh("cd " + sh_quote(dir.path().string()) + " && 7zz a " + c.options + " c.7z f.txt >/dev/null");
    auto opened = open_path(a, c.options == "-pkey" ? std::optional<std::string>("key") : std::nullopt);
    ASSERT_TRUE(opened) << display(opened.error());
    EXPECT_EQ(opened->reader->entry_check(opened->units.front()), c.check);
    EXPECT_EQ(opened->units.front().encrypted, c.options == "-pkey");
  }
}

TEST(SevenZ, ThreadBudget) {
  const unsigned hw = usable_cores();
  struct Case {
    uint32_t requested;
    uint64_t unit_bytes, packed, blocks;
    uint32_t want;
  };
  // The fields are the threads asked for, the unit's unpacked bytes, its packed bytes, and the
  // number of blocks. A request of 0 or 1 comes back as it is, even for 1 TiB. For 4 threads, 150
  // + 50 = 200 MiB is over the limit and gives 1. With UINT64_MAX a plain sum with the packed size
  // would wrap to 0 and look tiny, yet the answer must still be 1.
  const Case cases[] = {
      {0, 1, 1, 1, 0},
      {1, 1ull << 40, 1, 1, 1},
      {4, 1 << 20, 1 << 19, 1, 4},
      // Beyond 192 MiB of data at once: one thread.
      {4, 150ull << 20, 50ull << 20, 1, 1},
      {4, UINT64_MAX, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(sevenz::thread_budget(c.requested, c.unit_bytes, c.packed, c.blocks), c.want);
  }
  // Several blocks side by side share the budget.
  if (hw >= 8) {
    // Eight units of 60 MiB at once make 480 MiB, over the 192 MiB limit, so each falls back to
    // one thread. With fewer processors fewer blocks run together, hence the guard.
    EXPECT_EQ(sevenz::thread_budget(2, 60ull << 20, 0, 8), 1u);
  }
}

TEST(SevenZ, ThreadBudgetCountsOnlyTheProcessorsAllowed) {
  if (usable_cores() < 8) GTEST_SKIP() << "fewer than 8 processors allowed";
  // Eight blocks side by side on many processors exceed the budget; on one,
  // they are decoded one after another and each unit keeps its threads.
  EXPECT_EQ(sevenz::thread_budget(2, 60ull << 20, 0, 8), 1u);
  // The same call as above must now answer 2, because only one 60 MiB unit is held at a time. The
  // processors therefore have to be counted at each call and not remembered from the first.
  testing_support::Narrowed one(1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(sevenz::thread_budget(2, 60ull << 20, 0, 8), 2u);
}

TEST(SevenZ, ToolsAndPhrases) {
  // The phrase ends in a comma because it is put before "can extract it" in a sentence. A missing
  // method and the bracketed "[x]" both get this general wording.
  EXPECT_EQ(sevenz::tool_for_method(std::nullopt), "7-Zip, or the program that created it,");
  EXPECT_EQ(sevenz::tool_for_method("[x]"), "7-Zip, or the program that created it,");
  for (std::string_view zs : {"LZ4", "LZS", "ZSTD", "BROTLI", "LIZARD"})
    EXPECT_EQ(sevenz::tool_for_method(zs), "7-Zip ZS");
  EXPECT_EQ(sevenz::tool_for_method("Deflate64"), "7-Zip");

  // The numbers after the fault change meaning with it: major and minor version, KiB needed and
  // KiB allowed, or entries listed and entries allowed. Swapping a pair would still compile and
  // print a false limit.
  struct Case {
    sevenz::HeaderError h;
    std::string want;
  };
  const Case cases[] = {
      {{sevenz::HeaderFault::NotSevenZ}, "not a 7z archive"},
      {{sevenz::HeaderFault::Version, 1, 4}, "it uses 7z format version 1.4, which this build does not read"},
      // No key decrypted it: a wrong password is WrongPassword before this.
      {{sevenz::HeaderFault::HeaderChecksum}, "its header is damaged"},
      {{sevenz::HeaderFault::CutOff}, "cut off"},
      {{sevenz::HeaderFault::ExternalHeader}, "its header is stored apart from it, which this build does not read"},
      {{sevenz::HeaderFault::MemoryLimit, 4194304, 1048576},
       "it needs 4194304 KiB of memory to decode, more than the 1048576 KiB allowed"},
      {{sevenz::HeaderFault::TooManyEntries, 20, 10}, "it lists 20 entries, more than the 10 allowed"},
      {{sevenz::HeaderFault::Unsupported, 0, 0, "ZSTD"},
       "it uses compression method ZSTD, which this build does not decode; 7-Zip ZS can extract it"},
      {{sevenz::HeaderFault::Damaged}, "its header is damaged"},
  };
  for (const Case& c : cases) EXPECT_EQ(sevenz::explain_error(Error::of(c.h)), c.want);
  // A read that meets the end of the file too early is told in the same words as the CutOff fault.
  EXPECT_EQ(sevenz::explain_error(Error::io(IoKind::UnexpectedEof, "short")), "cut off");
}

// What 7zz lists for a file the header leaves unnamed, by the archive's name.
TEST(SevenZ, UnnamedFilesTakeTheArchivesName) {
  // Folders and the last extension go, and a volume number goes together with the .7z before it,
  // so every volume gives the same name. Where nothing can be removed, or nothing would be left, a
  // "~" is added, which keeps the result different from the archive's own name.
  const std::pair<const char*, const char*> cases[] = {
      {"/in/some/dir/backup.7z", "backup"},
      {"UPPER.7Z", "UPPER"},
      {"x.tar.7z", "x.tar"},
      {"a.b.c", "a.b"},
      {"noext", "noext~"},
      {".7z", ".7z~"},
      {"set.7z.001", "set"},
      {"set.7z.002", "set"},
  };
  for (const auto& [archive, name] : cases) EXPECT_EQ(sevenz::default_name(archive), name) << archive;
}

TEST(SevenZ, RefusalsBeforeAnythingIsCut) {
  NEED_TOOLS("7zz");
  TempDir dir;
  write_file(dir / "f.txt", std::string(20000, 'a') + "tail");
  // -mhc=off leaves the header of plain.7z uncompressed at the end of the file, where the cases
  // below cut and flip it. -mhe=on encrypts the header too, so even listing enc.7z needs the
  // password.
  sh("cd " + sh_quote(dir.path().string()) + " && 7zz a -mhc=off plain.7z f.txt >/dev/null && 7zz a -pk -mhe=on " +
     "enc.7z f.txt >/dev/null && 7zz a -m0=Deflate64 d64.7z f.txt >/dev/null");
  const std::string plain = read_file(dir / "plain.7z");

  // No password for an encrypted header; a wrong one.
  auto none = open_path(dir / "enc.7z");
  ASSERT_FALSE(none);
  EXPECT_TRUE(holds<PasswordNeeded>(none.error())) << display(none.error());
  auto wrong = open_path(dir / "enc.7z", "nope");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(holds<WrongPassword>(wrong.error())) << display(wrong.error());
  EXPECT_TRUE(open_path(dir / "enc.7z", "k"));

  auto d64 = open_path(dir / "d64.7z");
  ASSERT_FALSE(d64);
  EXPECT_TRUE(holds<Unsupported>(d64.error()));
  EXPECT_EQ(display(d64.error()),
            "this 7z archive uses the Deflate64 compression method, which this build does not decode. Nothing was "
            "modified; 7-Zip can extract it");

  // Cut short anywhere after the signature header: damaged, the cut wording.
  write_file(dir / "cut.7z", plain.substr(0, plain.size() - 10));
  auto cut = open_path(dir / "cut.7z");
  ASSERT_FALSE(cut);
  // The error holds both kinds at once, so a caller that asks only for Damaged still recognises a
  // cut archive.
  EXPECT_TRUE(holds<Damaged>(cut.error()) && holds<CutShort>(cut.error())) << display(cut.error());

  // A flipped byte in the header: its CRC no longer matches. Damage, and
  // no word of a password, given or not, for an archive without encryption.
  std::string flipped = plain;
  // The fifth byte from the end lies in the header. The length stays the same, so this is told as
  // damage and not as a cut.
  flipped[flipped.size() - 5] ^= 0x40;
  write_file(dir / "flipped.7z", flipped);
  for (const char* password : {"", "guess"}) {
    auto bad = open_path(dir / "flipped.7z", password);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(holds<Damaged>(bad.error())) << password;
    EXPECT_EQ(display(bad.error()), "this 7z archive cannot be read: its header is damaged. Nothing was modified");
  }

  // A version this build does not read.
  std::string v = plain;
  // Byte 6, after the six signature bytes, is the major version; the minor one stays 4, hence
  // "1.4". The checksum in the signature header covers only its last 20 bytes, so it still
  // matches.
  v[6] = 1;
  write_file(dir / "v.7z", v);
  auto version = open_path(dir / "v.7z");
  ASSERT_FALSE(version);
  EXPECT_EQ(display(version.error()),
            "this 7z archive cannot be read: it uses 7z format version 1.4, which this build does not read. Nothing "
            "was modified");
}

TEST(SevenZ, AnEmptyArchiveOpensWithNoUnits) {
  TempDir dir;
  // Six signature bytes, version 0.4, a four-byte CRC and 20 zero bytes make the 32 of a signature
  // header. Zero offset and size mean that no header follows, which is a valid empty archive. The
  // string is built from a list because it contains a zero byte.
  std::string head = {'7', 'z', '\xBC', '\xAF', '\x27', '\x1C', 0, 4};
  const std::string zeros(20, '\0');
  uint32_t crc = crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(zeros.data()), zeros.size()));
  for (int i = 0; i < 4; ++i) head += static_cast<char>(crc >> (8 * i));
  write_file(dir / "e.7z", head + zeros);
  auto opened = open_path(dir / "e.7z");
  ASSERT_TRUE(opened) << display(opened.error());
  EXPECT_TRUE(opened->units.empty());
  EXPECT_EQ(opened->data_end, 32u);
}

// A flipped byte in a file's packed data: the file's CRC catches it.
TEST(SevenZ, DamagedDataFailsItsCheck) {
  NEED_TOOLS("7zz");
  TempDir dir;
  write_file(dir / "f.txt", sh("head -c 50000 /dev/urandom"));
  sh("cd " + sh_quote(dir.path().string()) + " && 7zz a -m0=Copy -mhc=off c.7z f.txt >/dev/null");
  std::string bytes = read_file(dir / "c.7z");
  // Packed data starts at 32, so this is byte 1000 of f.txt. The Copy coder passes any byte
  // through, so only the CRC can notice; the header is intact and opening still succeeds.
  bytes[32 + 1000] ^= 1;
  write_file(dir / "c.7z", bytes);
  auto opened = open_path(dir / "c.7z");
  ASSERT_TRUE(opened) << display(opened.error());
  auto files = decode_all(*opened);
  ASSERT_FALSE(files);
  EXPECT_TRUE(holds<WrongChecksum>(files.error())) << display(files.error());
}

}  // namespace

namespace {

// A unit that lost a file from the middle of its block must not hand the
// next file's bytes on under the lost file's neighbour's name.
TEST(SevenZ, AUnitMissingAMiddleFileFailsInsteadOfMisaligning) {
  NEED_TOOLS("7zz");
  TempDir dir;
  // The three sizes differ, so a count of bytes alone tells which file's data was handed over.
  write_file(dir / "a", std::string(1000, 'a'));
  write_file(dir / "b", std::string(2000, 'b'));
  write_file(dir / "c", std::string(3000, 'c'));
  sh("cd " + sh_quote(dir.path().string()) + " && 7zz a -ms=on s.7z a b c >/dev/null");
  auto opened = open_path(dir / "s.7z");
  ASSERT_TRUE(opened) << display(opened.error());
  archive::Unit unit = opened->units.front();
  ASSERT_EQ(unit.entries.size(), 3u);
  // The list now says a, c while the block still holds a, b, c. After a the stream stands at 1000,
  // but c starts at 3000; reading on would give c the 2000 bytes of b and 1000 of its own.
  unit.entries.erase(unit.entries.begin() + 1);
  auto pass = opened->reader->start_pass(1);
  ASSERT_TRUE(pass);
  std::map<std::string, uint64_t> handed;
  auto ran = (*pass)->run(unit, [&](const archive::UnitEntry& e, storage::Reader& r) -> Result<void> {
    uint8_t buf[4096];
    for (;;) {
      size_t n = TRY(r.read(buf));
      if (n == 0) break;
      handed[e.path] += n;
    }
    return {};
  });
  EXPECT_FALSE(ran);
  // Failing is not enough: whatever was handed out before the failure must have its file's full
  // size. A path enters the map only once a read has returned bytes.
  for (const auto& [path, n] : handed) EXPECT_EQ(n, read_file(dir / path).size()) << path;
}

}  // namespace
