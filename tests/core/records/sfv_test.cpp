/*
 * Checks SFV checksum handling, from its text helpers up to whole volume sets on disk. The SfvText
 * tests pass byte strings and names straight to the decoding, line parsing, name matching and
 * candidate listing functions. The SfvVerify tests write small volumes and SFV files into a
 * temporary folder, open the volumes as one storage and run verify_volumes on it. The checksums
 * they list are computed at run time, so the expected messages are built from the same values.
 * What outlives a call sits in the storage: its verified mark and its byte counters.
 */
#include "core/records/sfv.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "support/support.hpp"

using namespace kestrune;

using testing_support::TempDir;
using testing_support::write_file;

namespace {

uint32_t crc_of(const std::string& s) {
  return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Keeps leading zeros, so 1 becomes "00000001"; the buffer holds eight digits and the terminator.
std::string hex(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

storage::StoragePtr open_set(const std::vector<std::filesystem::path>& paths) {
  auto s = storage::open_volume_list(paths, false);
  EXPECT_TRUE(s) << (s ? "" : display(s.error()));
  return *s;
}

// A success becomes plain text too, so a comparison with an expected message fails readably
// instead of asking a successful result for its error.
std::string error_of(const Result<sfv::Outcome>& r) { return r ? std::string("(no error)") : display(r.error()); }

const std::string ADVICE(sfv::ADVICE);

}  // namespace

// The leading bytes choose the decoding: FF FE is little-endian UTF-16, FE FF big-endian, anything
// else UTF-8. What cannot be decoded becomes U+FFFD, which is EF BF BD in UTF-8.
TEST(SfvText, DecodesUtf16AndUtf8) {
  struct Case {
    // Inputs with zero bytes are built with an explicit length, since a bare literal would end at
    // the first zero. Some literals are split after an escape because a following "a" would be
    // read as another hex digit.
    std::string bytes;
    std::string text;
  } cases[] = {
      {std::string("\xFF\xFE"
                   "a\0b\0",
                   6),
       "ab"},
      {std::string("\xFE\xFF\0a\0b", 6), "ab"},
      {std::string("\xFF\xFE"
                   "a\0b",
                   5),
       "a\xEF\xBF\xBD"},  // odd byte left over
      {std::string("\xFF\xFE\x00\xD8"
                   "a\0",
                   6),
       "\xEF\xBF\xBD"
       "a"},                                                             // unpaired high surrogate
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},  // a pair
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                                // the UTF-8 mark stays
      {"a\xFFz", "a\xEF\xBF\xBDz"},
  };
  for (const Case& c : cases) EXPECT_EQ(sfv::decode_text(c.bytes), c.text);
}

// A line counts only with a name, white space and exactly eight hex digits in either case; seven
// or nine digits drop it. The UTF-8 mark that decode_text leaves in place is removed here, even on
// a later line.
TEST(SfvText, LineGrammar) {
  const std::string text =
      "; comment line\r\n"
      "\xEF\xBB\xBFgame.part1.rar 0123abcd\r\n"
      "\"C:\\downloads\\game.part2.rar\"\tDEADBEEF\n"
      "no-crc-here\n"
      "short.rar 1234567\n"
      "long.rar 123456789\n"
      "notes.txt zzzzzzzz\n"
      "dir/sub/game.part3.rar   00000001   \n"
      "\"\" 00000002\n"
      "trailing/ 00000003\n"
      "\n";
  // Folders are cut at either kind of slash, so "C:\downloads\game.part2.rar" leaves
  // game.part2.rar. Lines whose name is then empty, such as "trailing/", are dropped.
  const std::vector<sfv::SfvEntry> want{
      {"game.part1.rar", 0x0123abcd}, {"game.part2.rar", 0xdeadbeef}, {"game.part3.rar", 0x00000001}};
  EXPECT_EQ(sfv::parse_lines(text), want);
}

// The first name sets the scheme, and case is ignored. Numbers may grow wider but not gain
// padding: after .001 both .002 and .1000 belong, .0002 and .02 do not. The relation is not
// symmetric: game.z01 accepts game.zip, but archive.zip does not accept archive.z01.
TEST(SfvText, SameSetNames) {
  struct Case {
    const char* first;
    const char* entry;
    bool same;
  } cases[] = {
      {"game.part1.rar", "GAME.PART2.RAR", true},
      {"game.part1.rar", "game.part10.rar", true},
      {"game.part1.rar", "other.part2.rar", false},
      {"game.part1.rar", "game.r00", false},
      {"game.rar", "game.r00", true},
      {"game.rar", "game.s12", true},
      {"game.rar", "game.q00", false},
      {"game.rar", "other.r00", false},
      {"backup.tar.001", "backup.tar.002", true},
      {"backup.tar.001", "backup.tar.1000", true},
      {"backup.tar.001", "backup.tar.0002", false},
      {"backup.tar.001", "backup.tar.02", false},
      {"game.z01", "game.zip", true},
      {"game.z01", "game.z02", true},
      {"game.z01", "game.z00", false},
      {"game.z01", "game.z100", true},
      {"game.z01", "game.z0100", false},
      {"archive.zip", "archive.zip", true},
      {"archive.zip", "archive.z01", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sfv::names_volume_of_set(c.first, c.entry), c.same) << c.first << " / " << c.entry;
}

TEST(SfvText, CandidatesInOrder) {
  // Two of the naming rules give the same path here, and the repeat stays in the list. The
  // comparison covers the order as well, which decides which file is tried first.
  const std::vector<std::filesystem::path> want{"/d/game.part1.rar.sfv", "/d/game.part1.sfv", "/d/game.part1.sfv",
                                                "/d/game.sfv"};
  EXPECT_EQ(sfv::candidate_files("/d/game.part1.rar"), want);
}

TEST(SfvVerify, MatchingSetIsVerifiedOnce) {
  TempDir dir;
  const std::string a(300000, 'a'), b = "second volume";
  write_file(dir / "game.7z.001", a);
  write_file(dir / "game.7z.002", b);
  // The second volume is listed in capitals while the file on disk is in small letters, so
  // verification has to match names without case.
  write_file(dir / "game.sfv",
             "; made by a test\ngame.7z.001 " + hex(crc_of(a)) + "\nGAME.7Z.002 " + hex(crc_of(b)) + "\n");
  auto s = open_set({dir / "game.7z.001", dir / "game.7z.002"});
  auto r = sfv::verify_volumes(*s, [] { return false; });
  ASSERT_TRUE(r) << error_of(r);
  ASSERT_TRUE(std::holds_alternative<sfv::Verified>(*r));
  EXPECT_EQ(std::get<sfv::Verified>(*r).sfv_file, dir / "game.sfv");
  EXPECT_TRUE(s->sfv_verified.load());
  // Both counters cover the whole set: the total to read and the bytes read each come to the sum
  // of the two volume sizes.
  EXPECT_EQ(s->stats->total.load(), a.size() + b.size());
  EXPECT_EQ(s->stats->bytes_read.load(), a.size() + b.size());
  // A second call reads nothing.
  auto again = sfv::verify_volumes(*s, [] { return true; });
  // The cancel test of this call answers true, yet the call succeeds: a storage already marked as
  // verified returns before cancellation matters.
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<sfv::NothingApplied>(*again));
  EXPECT_EQ(s->stats->bytes_read.load(), a.size() + b.size());
}

// Three refusals: a wrong checksum, an opened volume with no line, and a listed volume that is not
// there. Flipping one bit with ^ 1 guarantees a listed value that differs. The message about a
// missing volume is the one that ends without the advice.
TEST(SfvVerify, Refusals) {
  const std::string a = "first", b = "second";
  struct Case {
    std::string sfv;
    std::string message;
  } cases[] = {
      {"game.7z.001 " + hex(crc_of(a)) + "\ngame.7z.002 " + hex(crc_of(b) ^ 1) + "\n",
       "game.7z.002 does not match its CRC-32 in game.7z.sfv (expected " + hex(crc_of(b) ^ 1) + ", computed " +
           hex(crc_of(b)) + "). Nothing was modified. " + ADVICE},
      {"game.7z.001 " + hex(crc_of(a)) + "\n",
       "game.7z.002 has no checksum in game.7z.sfv. Nothing was modified. " + ADVICE},
      {"game.7z.001 " + hex(crc_of(a)) + "\ngame.7z.002 " + hex(crc_of(b)) + "\ngame.7z.003 00000000\n",
       "game.7z.003 listed in game.7z.sfv is missing. Nothing was modified"},
  };
  for (const Case& c : cases) {
    // A new folder and storage for each case keep the SFV file and the verified mark of one case
    // out of the next.
    TempDir dir;
    write_file(dir / "game.7z.001", a);
    write_file(dir / "game.7z.002", b);
    write_file(dir / "game.7z.sfv", c.sfv);
    auto s = open_set({dir / "game.7z.001", dir / "game.7z.002"});
    auto r = sfv::verify_volumes(*s, [] { return false; });
    EXPECT_EQ(error_of(r), c.message);
    EXPECT_FALSE(s->sfv_verified.load());
  }
}

TEST(SfvVerify, OneByteLongerShowsBothCrcsWithLeadingZeros) {
  TempDir dir;
  // Find a content whose listed CRC has a leading zero digit.
  std::string listed = "x";
  while (hex(crc_of(listed))[0] != '0') listed += "x";
  // The file holds one byte more than the content whose checksum is listed, so the check has to
  // fail.
  write_file(dir / "data.bin", listed + "!");
  write_file(dir / "data.bin.sfv", "data.bin " + hex(crc_of(listed)) + "\n");
  auto s = open_set({dir / "data.bin"});
  auto r = sfv::verify_volumes(*s, [] { return false; });
  EXPECT_EQ(error_of(r), "data.bin does not match its CRC-32 in data.bin.sfv (expected " + hex(crc_of(listed)) +
                             ", computed " + hex(crc_of(listed + "!")) + "). Nothing was modified. " + ADVICE);
}

// Entries are judged in the order listed. With part2 first, it is reported as missing itself; with
// part3 first, part3 is reported as coming after the missing part2.
TEST(SfvVerify, GapInTheSetNamesTheMissingVolume) {
  const std::string p1 = "one", p3 = "three";
  struct Case {
    std::string sfv;
    std::string message;
  } cases[] = {
      {"game.part2.rar 00000000\ngame.part3.rar " + hex(crc_of(p3)) + "\n",
       "game.part2.rar listed in game.sfv is missing. Nothing was modified"},
      {"game.part3.rar " + hex(crc_of(p3)) + "\ngame.part2.rar 00000000\n",
       "game.part3.rar listed in game.sfv comes after game.part2.rar, which is missing. Nothing was modified"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "game.part1.rar", p1);
    write_file(dir / "game.part3.rar", p3);
    write_file(dir / "game.sfv", "game.part1.rar " + hex(crc_of(p1)) + "\n" + c.sfv);
    // Only part1 is opened although part3 is on disk, as the gap at part2 ends the set.
    auto s = open_set({dir / "game.part1.rar"});
    EXPECT_EQ(error_of(sfv::verify_volumes(*s, [] { return false; })), c.message);
  }
}

TEST(SfvVerify, CandidatesThatDoNotApplyArePassedOver) {
  TempDir dir;
  const std::string a = "content";
  write_file(dir / "archive.zip", a);
  // The first candidate lists nothing of ours; the next is UTF-16 and applies.
  write_file(dir / "archive.zip.sfv", "; only comments\nother.zip 12345678\n");
  std::string line = "archive.zip " + hex(crc_of(a)) + "\r\n";
  std::string utf16("\xFF\xFE", 2);
  // Adding a zero byte after each character gives little-endian UTF-16, which holds only because
  // the line is ASCII.
  for (char c : line) {
    utf16 += c;
    utf16 += '\0';
  }
  write_file(dir / "archive.sfv", utf16);
  auto s = open_set({dir / "archive.zip"});
  auto r = sfv::verify_volumes(*s, [] { return false; });
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(std::get<sfv::Verified>(*r).sfv_file, dir / "archive.sfv");
}

TEST(SfvVerify, NothingAppliesWithoutAFileOrWhenHandedOver) {
  TempDir dir;
  write_file(dir / "game.7z.001", "abc");
  auto s = open_set({dir / "game.7z.001"});
  auto r = sfv::verify_volumes(*s, [] { return false; });
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<sfv::NothingApplied>(*r));

  // The listed checksum is wrong for "abc", so using this file would give a mismatch error.
  // NothingApplied therefore shows that handed_over stops the check before any comparison.
  write_file(dir / "game.7z.001.sfv", "game.7z.001 00000000\n");
  s->handed_over = true;
  r = sfv::verify_volumes(*s, [] { return false; });
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<sfv::NothingApplied>(*r));
  EXPECT_FALSE(s->sfv_verified.load());
}

TEST(SfvVerify, CancelLeavesTheStorageUnmarked) {
  TempDir dir;
  const std::string a(400000, 'q');
  write_file(dir / "big.7z.001", a);
  write_file(dir / "big.7z.001.sfv", "big.7z.001 " + hex(crc_of(a)) + "\n");
  auto s = open_set({dir / "big.7z.001"});
  int asked = 0;
  // The first question is answered with no and the second with yes, so the cancellation arrives
  // after the work has begun. The volume must be long enough for a second question to be asked.
  auto r = sfv::verify_volumes(*s, [&] { return ++asked > 1; });
  EXPECT_EQ(error_of(r), "SFV verification cancelled. Nothing was modified");
  EXPECT_FALSE(s->sfv_verified.load());
  // A cancelled check leaves the storage usable: the same object can be verified from the start.
  auto again = sfv::verify_volumes(*s, [] { return false; });
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_TRUE(std::holds_alternative<sfv::Verified>(*again));
}
