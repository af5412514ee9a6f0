// Volume naming and split sets: the name rules as tables, the existence rules
// on files made in a scratch folder, and whole sets made by zip -s, split and
// rar a -v.

#include "core/archive/io/volumes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "support/support.hpp"

using namespace kestrune;

namespace {

namespace fs = std::filesystem;
using namespace storage;
using testing_support::read_file;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;

// The largest number a volume name can carry here. A part number is written one above its index,
// so part18446744073709551615 has index U64_MAX - 1, and index U64_MAX has no part name.
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

// One byte is enough, since the expectations built on these files concern names and presence, not
// content.
void touch(const fs::path& p) { write_file(p, "x"); }

// The prefix is matched as plain text at the start of the file name, with no wildcards.
std::vector<fs::path> sorted_glob(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().native().starts_with(prefix)) out.push_back(e.path());
  // Directory iteration has no defined order. Sorting as text gives volume order for numbers
  // padded to one width, and puts set.z01 before set.zip because '0' sorts before 'i'.
  std::sort(out.begin(), out.end());
  return out;
}

// The whole chain of a failed open as a user reads it.
std::string open_error(const fs::path& p, bool require_last = true) {
  // The flag is passed through because a split ZIP opens without its last part when it is false.
  auto r = open_archive_path(p, require_last);
  // An unexpected success becomes a text no message equals, so the caller's comparison fails and
  // error() is never read from a result that holds a value.
  if (r) return "(opened)";
  return display(r.error());
}

// ---- RAR-style names: pure rules ----

struct RarCase {
  // One row of the parse table. When `some` is false the name must be refused, and the fields
  // after it are fillers that the loop does not compare.
  const char* path;
  bool some;
  RarStyle style;
  const char* stem;
  // Count of digits in the number as written, leading zeros included: part003 gives 3. Old-style
  // names have 0.
  uint64_t width;
  // Position in the set, counted from 0. part12 gives 11 because parts start at 1, while .0010
  // gives 10 because dotted numbers start at 0.
  uint64_t index;
  // True only when the letters of the volume suffix are all capitals. The stem does not count:
  // game.PART1.RAR is upper, Game.Part2.Rar is not.
  bool upper;
};

// The paths need not exist, as parsing looks at the text alone. Old-style indexes run through the
// letters r to z, a hundred each, after the .rar at 0: s00 is 1 * 100 + 0 + 1 = 101, y99 is 7 *
// 100 + 99 + 1 = 800 and z99 is 8 * 100 + 99 + 1 = 900.
TEST(VolumeNames, ParseVolumeNameTable) {
  // A part number of zero or one beyond 64 bits refuses the whole name, whereas a suffix that is
  // not purely digits, as in part1x, falls back to an old-style name with that text in its stem. A
  // dotted number needs three digits, so game.01.rar is old style too. The last row is a name that
  // is not valid UTF-8; its literal is cut in two because the hex escape would otherwise swallow
  // the following 'a'.
  const RarCase cases[] = {
      {"game.part01.rar", true, RarStyle::Part, "game", 2, 0, false},
      {"game.part1.rar", true, RarStyle::Part, "game", 1, 0, false},
      {"game.part12.rar", true, RarStyle::Part, "game", 2, 11, false},
      {"dir/my.game.part003.rar", true, RarStyle::Part, "dir/my.game", 3, 2, false},
      {"game.PART1.RAR", true, RarStyle::Part, "game", 1, 0, true},
      {"Game.Part2.Rar", true, RarStyle::Part, "Game", 1, 1, false},
      {"game.part0.rar", false, {}, "", 0, 0, false},
      {"game.part000.rar", false, {}, "", 0, 0, false},
      {"game.part18446744073709551616.rar", false, {}, "", 0, 0, false},
      {"game.part18446744073709551615.rar", true, RarStyle::Part, "game", 20, U64_MAX - 1, false},
      {"game.party.rar", true, RarStyle::Old, "game.party", 0, 0, false},
      {"game.part.rar", true, RarStyle::Old, "game.part", 0, 0, false},
      {"game.part1x.rar", true, RarStyle::Old, "game.part1x", 0, 0, false},
      {"game.rar", true, RarStyle::Old, "game", 0, 0, false},
      {"game.000.rar", true, RarStyle::Dotted, "game", 3, 0, false},
      {"my.game.002.rar", true, RarStyle::Dotted, "my.game", 3, 2, false},
      {"GAME.0010.RAR", true, RarStyle::Dotted, "GAME", 4, 10, true},
      {"game.01.rar", true, RarStyle::Old, "game.01", 0, 0, false},
      {"game.1x2.rar", true, RarStyle::Old, "game.1x2", 0, 0, false},
      {"game000.rar", true, RarStyle::Old, "game000", 0, 0, false},
      {"GAME.RAR", true, RarStyle::Old, "GAME", 0, 0, true},
      {"game.RaR", true, RarStyle::Old, "game", 0, 0, false},
      {"game.r00", true, RarStyle::Old, "game", 0, 1, false},
      {"game.r05", true, RarStyle::Old, "game", 0, 6, false},
      {"game.r99", true, RarStyle::Old, "game", 0, 100, false},
      {"game.s00", true, RarStyle::Old, "game", 0, 101, false},
      {"game.y99", true, RarStyle::Old, "game", 0, 800, false},
      {"game.z05", true, RarStyle::Old, "game", 0, 806, false},
      {"game.z99", true, RarStyle::Old, "game", 0, 900, false},
      {"GAME.R00", true, RarStyle::Old, "GAME", 0, 1, true},
      {"game.R0a", false, {}, "", 0, 0, false},
      {"game.q00", false, {}, "", 0, 0, false},
      {"game.zip", false, {}, "", 0, 0, false},
      {"game.rar5", false, {}, "", 0, 0, false},
      {"game.ra", false, {}, "", 0, 0, false},
      {"game", false, {}, "", 0, 0, false},
      {"dir/..", false, {}, "", 0, 0, false},
      {"dir/", false, {}, "", 0, 0, false},
      {"g\xff"
       "ame.part1.rar",
       false,
       {},
       "",
       0,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto n = parse_volume_name(c.path);
    // This must be an ASSERT: a mismatch ends the test before the lines below dereference an empty
    // optional.
    ASSERT_EQ(n.has_value(), c.some);
    if (!c.some) continue;
    EXPECT_EQ(n->style, c.style);
    EXPECT_EQ(n->stem, fs::path(c.stem));
    EXPECT_EQ(n->width, c.width);
    EXPECT_EQ(n->index, c.index);
    EXPECT_EQ(n->upper, c.upper);
  }
}

// The parsed name supplies stem, style, width and case, and the index alone chooses the volume, so
// game.r05 with index 0 gives game.rar. The width is a minimum: index 99 on part01 becomes
// part100. Mixed case is not kept, so Game.Part1.Rar goes on as Game.part2.rar.
TEST(VolumeNames, FormatVolumeNumberTable) {
  struct Case {
    const char* path;
    uint64_t i;
    const char* want;  // null: no name
  };
  // The two null rows are the ends of the styles: index U64_MAX would need a part number one past
  // 64 bits, and old-style names stop at z99, index 900.
  const Case cases[] = {
      {"game.part01.rar", 0, "game.part01.rar"},
      {"game.part01.rar", 10, "game.part11.rar"},
      {"game.part01.rar", 99, "game.part100.rar"},
      {"game.PART1.RAR", 1, "game.PART2.RAR"},
      {"game.PART01.RAR", 1, "game.PART02.RAR"},
      {"Game.Part1.Rar", 1, "Game.part2.rar"},
      {"dir/game.part1.rar", 4, "dir/game.part5.rar"},
      {"game.part1.rar", U64_MAX - 1, "game.part18446744073709551615.rar"},
      {"game.part1.rar", U64_MAX, nullptr},
      {"game.rar", 0, "game.rar"},
      {"game.000.rar", 1, "game.001.rar"},
      {"game.000.rar", 1000, "game.1000.rar"},
      {"GAME.000.RAR", 2, "GAME.002.RAR"},
      {"game.rar", 1, "game.r00"},
      {"game.rar", 6, "game.r05"},
      {"game.rar", 100, "game.r99"},
      {"game.rar", 101, "game.s00"},
      {"game.rar", 900, "game.z99"},
      {"game.rar", 901, nullptr},
      {"GAME.RAR", 0, "GAME.RAR"},
      {"GAME.RAR", 1, "GAME.R00"},
      {"game.r05", 0, "game.rar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " #" + std::to_string(c.i));
    auto n = parse_volume_name(c.path);
    ASSERT_TRUE(n);
    auto p = format_volume_number(*n, c.i);
    // Checks both directions, a name where one is wanted and none where `want` is null, so the
    // dereference below is reached only with a value.
    ASSERT_EQ(p.has_value(), c.want != nullptr);
    if (c.want) {
      EXPECT_EQ(*p, fs::path(c.want));
    }
  }
}

// ---- Numbered and split ZIP names: pure rules ----

TEST(VolumeNames, ParseNumberedNameTable) {
  // Unlike the RAR table, `number` is the number as written and not an index from 0: movie.mkv.001
  // gives 1.
  struct Case {
    const char* path;
    bool some;
    const char* stem;
    uint64_t width;
    uint64_t number;
  };
  // A name counts as numbered when it ends in at least three digits and what precedes them has an
  // extension of its own. That is why backup.tar.001 passes while backup.001 and backup.tar.01 do
  // not. Number 0 parses here, and refusing it as a first volume is left to the opening rules.
  const Case cases[] = {
      {"backup.tar.001", true, "backup.tar", 3, 1},
      {"movie.mkv.002", true, "movie.mkv", 3, 2},
      {"movie.mkv.0001", true, "movie.mkv", 4, 1},
      {"movie.mkv.000", true, "movie.mkv", 3, 0},
      {"dir/.hidden.1000", true, "dir/.hidden", 4, 1000},
      {"a.b.18446744073709551615", true, "a.b", 20, U64_MAX},
      {"a.b.18446744073709551616", false, "", 0, 0},
      {"backup.001", false, "", 0, 0},
      {"backup.tar.01", false, "", 0, 0},
      {"backup.tar.00a", false, "", 0, 0},
      {"backup.tar", false, "", 0, 0},
      {"backup", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto n = parse_numbered_name(c.path);
    ASSERT_EQ(n.has_value(), c.some);
    if (!c.some) continue;
    EXPECT_EQ(n->stem, fs::path(c.stem));
    EXPECT_EQ(n->width, c.width);
    EXPECT_EQ(n->number, c.number);
  }
  // Width pads with zeros but never cuts: 12 at width 4 is 0012, 1234 at width 3 stays 1234, and
  // width 0 means no padding.
  EXPECT_EQ(format_volume_number_width("dir/movie.mkv", 3, 1), fs::path("dir/movie.mkv.001"));
  EXPECT_EQ(format_volume_number_width("movie.mkv", 4, 12), fs::path("movie.mkv.0012"));
  EXPECT_EQ(format_volume_number_width("movie.mkv", 3, 1234), fs::path("movie.mkv.1234"));
  EXPECT_EQ(format_volume_number_width("movie.mkv", 0, 7), fs::path("movie.mkv.7"));
}

// Parts are written from 1 and indexed from 0, so z05 is index 4. The number has at least two
// digits, and a leading zero only to fill those two: z01 and z100 are accepted, z1 and z001 are
// not.
TEST(VolumeNames, ParseSplitZipNameTable) {
  struct Case {
    const char* path;
    bool some;
    SplitZipKind kind;
    // Compared for parts only. The 0 in the rows of kind Last is a filler, because the position of
    // NAME.zip depends on how many parts there are.
    uint64_t index;
    const char* stem;
    bool upper;
  };
  const Case cases[] = {
      {"data.zip", true, SplitZipKind::Last, 0, "data", false},
      {"DATA.ZIP", true, SplitZipKind::Last, 0, "DATA", true},
      {"data.Zip", true, SplitZipKind::Last, 0, "data", false},
      {"data.z01", true, SplitZipKind::Part, 0, "data", false},
      {"DATA.Z01", true, SplitZipKind::Part, 0, "DATA", true},
      {"dir/data.z05", true, SplitZipKind::Part, 4, "dir/data", false},
      {"data.z99", true, SplitZipKind::Part, 98, "data", false},
      {"data.z100", true, SplitZipKind::Part, 99, "data", false},
      {"data.z001", false, {}, 0, "", false},
      {"data.z00", false, {}, 0, "", false},
      {"data.z0", false, {}, 0, "", false},
      {"data.z1", false, {}, 0, "", false},
      {"data.z", false, {}, 0, "", false},
      {"data.z1a", false, {}, 0, "", false},
      {"data.z18446744073709551616", false, {}, 0, "", false},
      {".zip", false, {}, 0, "", false},
      {"data.", false, {}, 0, "", false},
      {"data", false, {}, 0, "", false},
      {"data.rar", false, {}, 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto n = parse_split_zip_name(c.path);
    // Ends the test on a mismatch, which keeps the dereferences below valid.
    ASSERT_EQ(n.has_value(), c.some);
    if (!c.some) continue;
    EXPECT_EQ(n->kind, c.kind);
    if (c.kind == SplitZipKind::Part) {
      EXPECT_EQ(n->index, c.index);
    }
    EXPECT_EQ(n->stem, fs::path(c.stem));
    EXPECT_EQ(n->upper, c.upper);
  }
  auto upper = parse_split_zip_name("DATA.Z01");
  // A name parsed as upper case turns the given suffix into capitals. One that is not leaves the
  // suffix as passed, which is why .Zip keeps its capital Z two lines on.
  EXPECT_EQ(build_volume_name(*upper, ".z02"), fs::path("DATA.Z02"));
  auto lower = parse_split_zip_name("data.z01");
  EXPECT_EQ(build_volume_name(*lower, ".Zip"), fs::path("data.Zip"));
}

// ---- Rules that look at the folder ----

TEST(VolumeSets, LoneRarAndOldStyleSet) {
  // The set grows in two steps, first game.rar alone and then with .r00 and .r01, so that the same
  // calls are seen with and without followers.
  TempDir d;
  touch(d / "game.rar");
  EXPECT_EQ(first_volume_path_of(d / "game.rar"), d / "game.rar");
  EXPECT_EQ(*open_archive_path(d / "game.rar", true), std::vector<fs::path>{d / "game.rar"});
  // A .rar with no followers is already classed as a first volume; the kind does not promise that
  // more volumes exist.
  EXPECT_TRUE(std::holds_alternative<RarFirst>(split_set_kind(d / "game.rar")));
  // Without game.rar beside it, game.r05 is no RAR volume.
  EXPECT_FALSE(detect_volume_scheme(d / "other.r05"));

  touch(d / "game.r00");
  touch(d / "game.r01");
  // game.r05 was not created. The first volume is found from the name asked about plus the
  // game.rar on disk, so a path to an absent volume still leads to it.
  EXPECT_EQ(first_volume_path_of(d / "game.r05"), d / "game.rar");
  EXPECT_EQ(first_volume_path_of(d / "game.r00"), d / "game.rar");
  EXPECT_EQ(*open_archive_path(d / "game.rar", true),
            (std::vector<fs::path>{d / "game.rar", d / "game.r00", d / "game.r01"}));
  EXPECT_EQ(open_error(d / "game.r01"),
            text::format("{} is not the first volume. Open {} instead", d / "game.r01", d / "game.rar"));
  EXPECT_TRUE(std::holds_alternative<NotFirst>(split_set_kind(d / "game.r00")));
  // Index 2 is game.r01, which exists, and index 3 is game.r02, which does not. Index 901 has no
  // old-style name at all and must give false too, not a failure.
  EXPECT_TRUE(volume_exists(*parse_volume_name(d / "game.rar"), 2));
  EXPECT_FALSE(volume_exists(*parse_volume_name(d / "game.rar"), 3));
  EXPECT_FALSE(volume_exists(*parse_volume_name(d / "game.rar"), 901));
  // Index 2 of this set happens to be the path given. Index 0 also returns the path given, not
  // game.rar: the function does not look for the first volume.
  EXPECT_EQ(numbered_volume_name(d / "game.r01", 2), d / "game.r01");
  EXPECT_EQ(numbered_volume_name(d / "game.r01", 0), d / "game.r01");
}

TEST(VolumeSets, DottedNumbersFromZero) {
  TempDir d;
  // Alone, such a name is one archive, whatever its number.
  touch(d / "photos.2024.rar");
  // By its text this name is a dotted volume with number 2024. It is the folder, with no neighbour
  // of that series, that turns it into a plain archive.
  EXPECT_FALSE(detect_volume_scheme(d / "photos.2024.rar"));
  EXPECT_EQ(*open_archive_path(d / "photos.2024.rar", true), std::vector<fs::path>{d / "photos.2024.rar"});
  touch(d / "lone.000.rar");
  EXPECT_EQ(first_volume_path_of(d / "lone.000.rar"), d / "lone.000.rar");
  EXPECT_EQ(*open_archive_path(d / "lone.000.rar", true), std::vector<fs::path>{d / "lone.000.rar"});

  // With neighbours present the same shape of name becomes a set, listed from 000 upwards.
  for (const char* n : {"x.000.rar", "x.001.rar", "x.002.rar"}) touch(d / n);
  const std::vector<fs::path> set{d / "x.000.rar", d / "x.001.rar", d / "x.002.rar"};
  EXPECT_EQ(*open_archive_path(d / "x.000.rar", true), set);
  EXPECT_EQ(first_volume_path_of(d / "x.002.rar"), d / "x.000.rar");
  EXPECT_EQ(open_error(d / "x.001.rar"),
            text::format("{} is not the first volume. Open {} instead", d / "x.001.rar", d / "x.000.rar"));
  EXPECT_TRUE(std::holds_alternative<RarFirst>(split_set_kind(d / "x.000.rar")));
  // x.003.rar does not exist. The function only builds the next name, and finding out whether it
  // is there is up to the caller.
  EXPECT_EQ(numbered_volume_name(d / "x.000.rar", 3), d / "x.003.rar");

  // An old-style set whose name ends in digits keeps its naming.
  touch(d / "old.000.rar");
  // old.000.rar fits both the dotted and the old style. The .r00 beside it decides for old style,
  // so the list continues with .r00 and not with old.001.rar.
  touch(d / "old.000.r00");
  EXPECT_EQ(*open_archive_path(d / "old.000.rar", true), (std::vector<fs::path>{d / "old.000.rar", d / "old.000.r00"}));
}

// The full range of the old style: one .rar plus nine letters of a hundred volumes each, 1 + 9 *
// 100 = 901. Listing has to stop there, as index 901 has no name.
TEST(VolumeSets, OldStyleSetOfNineHundredAndOneVolumes) {
  TempDir d;
  touch(d / "big.rar");
  auto name = *parse_volume_name(d / "big.rar");
  for (uint64_t i = 1; i <= 900; ++i) touch(*format_volume_number(name, i));
  auto list = *open_archive_path(d / "big.rar", true);
  ASSERT_EQ(list.size(), 901u);
  // The list is in volume order, not text order: big.rar comes first although big.r00 sorts before
  // it. Index 101 is the step from r99 to s00.
  EXPECT_EQ(list[101], d / "big.s00");
  EXPECT_EQ(list.back(), d / "big.z99");
  EXPECT_EQ(first_volume_path_of(d / "big.z99"), d / "big.rar");
}

// A .zNN name can be read two ways. As RAR, z05 is index 806 and follows y99, index 800; as a
// split ZIP it is index 4. The presence of game.y99 settles it.
TEST(VolumeSets, ZPartsAreRarOnlyWithY99) {
  TempDir d;
  touch(d / "game.rar");
  touch(d / "game.z01");
  touch(d / "game.z05");
  touch(d / "game.z80");
  // A game.rar beside them but no game.y99: split-ZIP parts.
  EXPECT_FALSE(detect_volume_scheme(d / "game.z05"));
  EXPECT_FALSE(detect_volume_scheme(d / "game.z80"));
  EXPECT_EQ(parse_split_zip_name(d / "game.z05")->index, 4u);
  EXPECT_EQ(parse_split_zip_name(d / "game.z80")->index, 79u);
  // Despite its name the check holds only for the first part: .z01 passes and .z05 does not,
  // though both belong to the set.
  EXPECT_TRUE(is_split_zip_part(d / "game.z01"));
  EXPECT_FALSE(is_split_zip_part(d / "game.z05"));
  EXPECT_EQ(first_volume_path_of(d / "game.z05"), d / "game.z01");
  EXPECT_TRUE(std::holds_alternative<SplitZipFirst>(split_set_kind(d / "game.z01")));

  // One added file flips the reading of each .zNN name here. The volumes between game.rar and
  // game.y99 are absent, so detection does not require an unbroken run.
  touch(d / "game.y99");
  auto n = detect_volume_scheme(d / "game.z05");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->index, 806u);
  EXPECT_FALSE(is_split_zip_part(d / "game.z01"));
  EXPECT_FALSE(split_zip_last_name(d / "game.z01"));
  // The same path was SplitZipFirst before game.y99 appeared. Now it is a late RAR volume and can
  // no longer start a set.
  EXPECT_TRUE(std::holds_alternative<NotFirst>(split_set_kind(d / "game.z01")));
}

TEST(VolumeSets, SplitZipLastPart) {
  TempDir d;
  touch(d / "data.zip");
  // A .zip with nothing beside it is an ordinary archive. It counts as a last part only once there
  // is a sign of a .z01.
  EXPECT_FALSE(detect_split_zip_last_part(d / "data.zip"));
  EXPECT_EQ(*open_archive_path(d / "data.zip", true), std::vector<fs::path>{d / "data.zip"});
  EXPECT_EQ(first_volume_path_of(d / "data.zip"), d / "data.zip");

  // Shared by two cases, the journal alone and the real first part, which must give the same
  // message.
  const std::string not_first =
      text::format("{} is not the first part of a split ZIP. Open {} instead", d / "data.zip", d / "data.z01");
  // Beside the journal that an extraction from the consumed first part leaves.
  touch(d / "data.z01.kestrune");
  // data.z01 itself is absent here, and the journal beside it is enough. Otherwise data.zip would
  // open as a complete archive although its first part has already been consumed.
  EXPECT_EQ(detect_split_zip_last_part(d / "data.zip")->kind, SplitZipKind::Last);
  EXPECT_EQ(open_error(d / "data.zip"), not_first);
  EXPECT_EQ(first_volume_path_of(d / "data.zip"), d / "data.z01");
  // The journal has to go, or the steps below would pass because of it and show nothing about
  // data.z01 itself.
  fs::remove(d / "data.z01.kestrune");

  touch(d / "data.z01");
  EXPECT_EQ(open_error(d / "data.zip"), not_first);
  EXPECT_EQ(first_volume_path_of(d / "data.zip"), d / "data.z01");
  // A dangling link does not exist.
  fs::remove(d / "data.z01");
  // The part was removed first because a link cannot be created over an existing name. The
  // directory now has an entry data.z01, but its target is missing, so data.zip is a lone archive
  // again.
  fs::create_symlink(d / "nowhere", d / "data.z01");
  EXPECT_FALSE(detect_split_zip_last_part(d / "data.zip"));
}

TEST(VolumeSets, UpperCaseSplitZip) {
  TempDir d;
  touch(d / "DATA.Z01");
  touch(d / "DATA.Z02");
  touch(d / "DATA.ZIP");
  // The last argument is the number of volumes. With 3, indexes 0 and 1 are .Z01 and .Z02, and
  // index 2, the last, is .ZIP. The capitals carry over to each built name, which matters where
  // file names are case sensitive.
  EXPECT_EQ(split_zip_volume_name(d / "DATA.Z01", 1, 3), d / "DATA.Z02");
  EXPECT_EQ(split_zip_volume_name(d / "DATA.Z01", 2, 3), d / "DATA.ZIP");
  EXPECT_EQ(split_zip_volume_name(d / "DATA.Z01", 0, 3), d / "DATA.Z01");
  EXPECT_EQ(split_zip_last_name(d / "DATA.Z01"), d / "DATA.ZIP");
  EXPECT_EQ(split_zip_part_name(d / "DATA.Z01", 1), d / "DATA.Z02");
  // This function has no volume count and so yields .zNN names only. Index 99 is part 100, which
  // grows to three digits.
  EXPECT_EQ(split_zip_part_name(d / "DATA.Z01", 99), d / "DATA.Z100");
  // The last part is named only when asked from the first one; .Z02 gets no answer even though
  // DATA.ZIP exists.
  EXPECT_FALSE(split_zip_last_name(d / "DATA.Z02"));
  EXPECT_EQ(first_volume_path_of(d / "DATA.ZIP"), d / "DATA.Z01");
  EXPECT_EQ(*open_archive_path(d / "DATA.Z01", true),
            (std::vector<fs::path>{d / "DATA.Z01", d / "DATA.Z02", d / "DATA.ZIP"}));
  // With fewer than two volumes, the numbered rule: no name for a NAME.zNN.
  EXPECT_FALSE(split_zip_volume_name(d / "DATA.Z01", 1, 1));
  // A name that is not a split ZIP takes the numbered rule as well: index 2 is number 3, at the
  // width of the name given.
  EXPECT_EQ(split_zip_volume_name(d / "movie.mkv.001", 2, 3), d / "movie.mkv.003");
}

TEST(VolumeSets, SplitZipWithoutItsLastPart) {
  TempDir d;
  touch(d / "data.z01");
  touch(d / "data.z02");
  touch(d / "data.z03");
  auto r = open_archive_path(d / "data.z01", true);
  ASSERT_FALSE(r);
  // Looks for the typed error, so the missing path can be checked apart from the wording.
  const storage::MissingVolume* m = find<storage::MissingVolume>(r.error());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->expected, d / "data.zip");
  EXPECT_EQ(display(r.error()),
            text::format("{} is missing. It is the last part of this split ZIP and holds its index, so put it next "
                         "to {} and try again. Nothing was modified",
                         d / "data.zip", d / "data.z01"));
  // One link only: the message stands alone, with no outer context wrapped around it.
  EXPECT_EQ(chain(r.error()).size(), 1u);
  // The salvage of a cut-off ZIP lists the parts it has.
  EXPECT_EQ(*open_archive_path(d / "data.z01", false),
            (std::vector<fs::path>{d / "data.z01", d / "data.z02", d / "data.z03"}));
  // Dropping the demand for the last part does not relax the other rule: the set must still be
  // opened by its first part.
  EXPECT_EQ(open_error(d / "data.z02", false),
            text::format("{} is not the first part of a split ZIP. Open {} instead", d / "data.z02", d / "data.z01"));
}

// Volumes 1 to 3 exist and 4 does not. That is either the end of the set or a hole, and a few
// later numbers are looked at to tell which.
TEST(VolumeSets, NumberedGaps) {
  struct Case {
    std::vector<int> beyond;  // numbers present after the gap at 4
    bool missing;
  };
  // A file at 5, 6, 7 or 8 proves a hole at 4. With 9 as the nearest the search has already given
  // up, so the set ends at 3 and the later files are ignored.
  const Case cases[] = {
      {{}, false}, {{5}, true}, {{6}, true}, {{7}, true}, {{8}, true}, {{9}, false}, {{9, 10}, false},
  };
  for (const auto& c : cases) {
    TempDir d;
    // The fixed "00" gives three digits only because these numbers have one digit each. The
    // numbers beyond the gap reach 10 and go through the formatter.
    for (int n : {1, 2, 3}) touch(d / ("movie.mkv.00" + std::to_string(n)));
    std::string trace;
    for (int n : c.beyond) {
      touch(format_volume_number_width(d / "movie.mkv", 3, n));
      trace += " " + std::to_string(n);
    }
    // Placed after the loop because the trace takes its text at this point; earlier it would miss
    // the numbers.
    SCOPED_TRACE("beyond:" + trace);
    auto r = open_archive_path(d / "movie.mkv.001", true);
    if (c.missing) {
      ASSERT_FALSE(r);
      const storage::MissingVolume* m = find<storage::MissingVolume>(r.error());
      ASSERT_TRUE(m);
      // The error names the first absent volume, 004, whichever later file revealed the hole.
      EXPECT_EQ(m->expected, d / "movie.mkv.004");
      // No underlying cause is attached when the file is simply not there.
      EXPECT_FALSE(m->why);
      EXPECT_EQ(display(r.error()),
                text::format("{} is missing. Put every volume in one folder and try again. Nothing was modified",
                             d / "movie.mkv.004"));
      EXPECT_EQ(chain(r.error()).size(), 1u);
    } else {
      ASSERT_TRUE(r) << display(r.error());
      EXPECT_EQ(*r, (std::vector<fs::path>{d / "movie.mkv.001", d / "movie.mkv.002", d / "movie.mkv.003"}));
    }
  }
}

TEST(VolumeSets, NumberedFirstVolume) {
  TempDir d;
  touch(d / "movie.mkv.001");
  touch(d / "movie.mkv.002");
  EXPECT_EQ(open_error(d / "movie.mkv.002"),
            text::format("{} is not the first part. Open {} instead", d / "movie.mkv.002", d / "movie.mkv.001"));
  // Number 0 parses as a numbered name, but these sets start at 1, so it is sent to .001 like any
  // later part.
  EXPECT_EQ(open_error(d / "movie.mkv.000"),
            text::format("{} is not the first part. Open {} instead", d / "movie.mkv.000", d / "movie.mkv.001"));
  EXPECT_EQ(first_volume_path_of(d / "movie.mkv.002"), d / "movie.mkv.001");
  // The first volume's name takes the width of the name given.
  EXPECT_EQ(first_volume_path_of(d / "movie.mkv.0001"), d / "movie.mkv.0001");
  EXPECT_EQ(first_volume_path_of(d / "movie.mkv.0002"), d / "movie.mkv.0001");
  // The index counts from 0 and the number from 1, so index 1 is .002 even when asked from .003.
  // Index 999 is number 1000, which outgrows the width of 3.
  EXPECT_EQ(numbered_volume_name(d / "movie.mkv.003", 1), d / "movie.mkv.002");
  EXPECT_EQ(numbered_volume_name(d / "movie.mkv.001", 999), d / "movie.mkv.1000");
  auto kind = split_set_kind(d / "movie.mkv.001");
  ASSERT_TRUE(std::holds_alternative<NumberedFirst>(kind));
  EXPECT_EQ(std::get<NumberedFirst>(kind).stem, d / "movie.mkv");
  EXPECT_EQ(std::get<NumberedFirst>(kind).width, 3u);
  EXPECT_TRUE(std::holds_alternative<NotFirst>(split_set_kind(d / "movie.mkv.002")));

  // No inner extension, or two digits: not numbered, a one-file archive.
  touch(d / "backup.001");
  touch(d / "backup.002");
  touch(d / "backup.tar.01");
  touch(d / "backup.tar.02");
  EXPECT_EQ(*open_archive_path(d / "backup.001", true), std::vector<fs::path>{d / "backup.001"});
  EXPECT_EQ(*open_archive_path(d / "backup.tar.01", true), std::vector<fs::path>{d / "backup.tar.01"});
  EXPECT_EQ(first_volume_path_of(d / "backup.002"), d / "backup.002");
  EXPECT_FALSE(numbered_volume_name(d / "backup.001", 1));
  // NotFirst also covers a name that starts no set at all. This same file opens above as a single
  // archive, so the kind alone does not mean that it is refused.
  EXPECT_TRUE(std::holds_alternative<NotFirst>(split_set_kind(d / "backup.001")));
  // plain.bin was not created. A name outside the volume schemes comes back as a list of one,
  // without a check that the file exists.
  EXPECT_EQ(*open_archive_path(d / "plain.bin", true), std::vector<fs::path>{d / "plain.bin"});
}

// The picked path of a call that must succeed.
std::optional<fs::path> picked(const fs::path& vol, std::map<std::string, fs::path>& candidates,
                               const std::vector<fs::path>& folders) {
  // The call may take an entry out of `candidates`, so the map is passed by reference and the
  // caller sees the change.
  auto r = pick_volume_path(vol, candidates, folders);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(r) << display(r.error());
  // An empty optional is a valid answer meaning that nothing was found. A failure therefore
  // returns a marker path, which cannot be mistaken for it.
  return r ? *r : std::optional<fs::path>(fs::path("(failed)"));
}

// Two folders hold different files of one name, and a third is a link to the first. Sources are
// the candidate map, keyed by file name, and the folders in the order given.
TEST(VolumeSets, PickVolumePath) {
  TempDir d;
  fs::create_directories(d / "a");
  fs::create_directories(d / "b");
  touch(d / "a/set.part2.rar");
  touch(d / "b/set.part2.rar");
  // A folder reached through a link: the same file by canonical path.
  fs::create_directory_symlink(d / "a", d / "c");
  // Folder x does not exist; only the file name of this path is matched.
  const fs::path vol = d / "x/set.part2.rar";

  // Nothing given, nothing found.
  std::map<std::string, fs::path> none;
  // Finding nothing is no error, and neither is a folder that does not exist.
  EXPECT_EQ(picked(vol, none, {d / "x"}), std::nullopt);

  // A folder only.
  std::map<std::string, fs::path> empty;
  EXPECT_EQ(picked(vol, empty, {d / "x", d / "a"}), d / "a/set.part2.rar");

  // A candidate is taken out of the map and wins; the same file in a folder is fine.
  std::map<std::string, fs::path> given{{"set.part2.rar", d / "a/set.part2.rar"}, {"set.part3.rar", d / "p3"}};
  // Three routes, the candidate, the link c and folder a, end at one file, so there is no
  // conflict. The result keeps the candidate's spelling and not the path through c.
  EXPECT_EQ(picked(vol, given, {d / "c", d / "a"}), d / "a/set.part2.rar");
  // Only the entry that was used is removed. The one for part3 must stay for a later call.
  EXPECT_EQ(given.size(), 1u);
  EXPECT_EQ(given.count("set.part3.rar"), 1u);
  // The candidate is used even when no folder holds that name.
  std::map<std::string, fs::path> lone{{"set.part2.rar", d / "elsewhere.rar"}};
  // elsewhere.rar was not created and has another name. The map key ties it to the volume, and its
  // presence is not checked here.
  EXPECT_EQ(picked(vol, lone, {d / "x"}), d / "elsewhere.rar");

  // Two different files of that name.
  const char* both =
      "{} and {} are both named as one volume of this archive. Move one of them away. Nothing was modified";
  std::map<std::string, fs::path> given2{{"set.part2.rar", d / "a/set.part2.rar"}};
  // Folder c leads to the candidate's own file and is passed over. Folder b holds a different one,
  // so the message names the candidate first and then b.
  auto r = pick_volume_path(vol, given2, {d / "c", d / "b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), text::format(both, d / "a/set.part2.rar", d / "b/set.part2.rar"));
  std::map<std::string, fs::path> empty2;
  // With no candidate the two folders conflict with each other, and their order in the list is the
  // order in the message.
  auto r2 = pick_volume_path(vol, empty2, {d / "b", d / "a"});
  ASSERT_FALSE(r2);
  EXPECT_EQ(display(r2.error()), text::format(both, d / "b/set.part2.rar", d / "a/set.part2.rar"));
}

// ---- Sets made by the standard tools ----

// Writes `kib` KiB of random bytes.
void random_file(const fs::path& p, int kib) {
  // Random bytes hardly compress, so an archive of them stays large enough to be cut into several
  // volumes.
  auto r = run("head -c " + std::to_string(kib * 1024) + " /dev/urandom > " + sh_quote(p.string()));
  // A failed ASSERT leaves this helper only; the calling test carries on.
  ASSERT_EQ(r.status, 0) << r.output;
}

TEST(VolumeTools, ZipSplitSet) {
  NEED_TOOLS("zip");
  TempDir d;
  random_file(d / "payload", 300);
  // 300 KiB in pieces of 64 KiB makes four full parts and a remainder, which becomes set.zip.
  auto r = run("cd " + sh_quote(d.path().string()) + " && zip -q -s 64k set.zip payload");
  ASSERT_EQ(r.status, 0) << r.output;
  fs::remove(d / "payload");
  auto members = sorted_glob(d.path(), "set.");
  // set.z01 ... set.z04, set.zip
  ASSERT_GE(members.size(), 4u);
  // The expected volume order: the numbered parts as sorted, then set.zip explicitly at the end.
  std::vector<fs::path> want;
  for (const auto& m : members)
    if (m.extension() != ".zip") want.push_back(m);
  want.push_back(d / "set.zip");
  EXPECT_EQ(want.front(), d / "set.z01");

  for (const auto& m : members) {
    SCOPED_TRACE(m.string());
    EXPECT_EQ(first_volume_path_of(m), d / "set.z01");
    // There is no set.y99 in the folder, so the .zNN names must not be taken for RAR volumes.
    EXPECT_FALSE(detect_volume_scheme(m));
    if (m != d / "set.z01") {
      EXPECT_EQ(open_error(m),
                text::format("{} is not the first part of a split ZIP. Open {} instead", m, d / "set.z01"));
    }
  }
  EXPECT_EQ(*open_archive_path(d / "set.z01", true), want);
  EXPECT_TRUE(std::holds_alternative<SplitZipFirst>(split_set_kind(d / "set.z01")));
  // The real count is passed, so the last index has to give set.zip and the ones before it .zNN
  // names.
  for (uint64_t i = 0; i < want.size(); ++i) EXPECT_EQ(split_zip_volume_name(d / "set.z01", i, want.size()), want[i]);

  // The NAME.zip opened by mistake names the .z01.
  EXPECT_EQ(open_error(d / "set.zip"),
            text::format("{} is not the first part of a split ZIP. Open {} instead", d / "set.zip", d / "set.z01"));

  // Without its last part: refused, except for salvage.
  fs::rename(d / "set.zip", d / "moved.zip");
  auto missing = open_archive_path(d / "set.z01", true);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(find<storage::MissingVolume>(missing.error()));
  EXPECT_EQ(find<storage::MissingVolume>(missing.error())->expected, d / "set.zip");
  auto salvage = *open_archive_path(d / "set.z01", false);
  // Everything but the final element, which was set.zip.
  EXPECT_EQ(salvage, std::vector<fs::path>(want.begin(), want.end() - 1));
}

TEST(VolumeTools, NumberedSplitSet) {
  TempDir d;
  random_file(d / "disk.img", 300);
  // The suffix options match the numbered rule: three digits, starting at 1. By default split
  // would number from 0, and the first piece would not be a first volume.
  auto r =
      run("cd " + sh_quote(d.path().string()) + " && split -d -a 3 --numeric-suffixes=1 -b 30000 disk.img disk.img.");
  ASSERT_EQ(r.status, 0) << r.output;
  fs::remove(d / "disk.img");
  auto members = sorted_glob(d.path(), "disk.img.");
  ASSERT_EQ(members.size(), 11u);  // 307200 bytes in pieces of 30000
  EXPECT_EQ(members.front(), d / "disk.img.001");
  EXPECT_EQ(members.back(), d / "disk.img.011");

  for (const auto& m : members) {
    SCOPED_TRACE(m.string());
    EXPECT_EQ(first_volume_path_of(m), d / "disk.img.001");
    if (m != members.front()) {
      EXPECT_EQ(open_error(m), text::format("{} is not the first part. Open {} instead", m, d / "disk.img.001"));
    }
  }
  EXPECT_EQ(*open_archive_path(d / "disk.img.001", true), members);
  // Volume 0 is the path itself; volume i is number i + 1 whatever the path's own number.
  EXPECT_EQ(numbered_volume_name(members[5], 0), members[5]);
  for (uint64_t i = 1; i < members.size(); ++i) EXPECT_EQ(numbered_volume_name(members[5], i), members[i]);

  // A removed middle volume.
  fs::remove(d / "disk.img.006");
  auto gap = open_archive_path(d / "disk.img.001", true);
  ASSERT_FALSE(gap);
  ASSERT_TRUE(find<storage::MissingVolume>(gap.error()));
  EXPECT_EQ(display(gap.error()),
            text::format("{} is missing. Put every volume in one folder and try again. Nothing was modified",
                         d / "disk.img.006"));
}

// The tool picks the digit count from the number of volumes, so both widths are tried. Padding to
// one width makes the sorted file list equal to the volume order.
TEST(VolumeTools, RarPartSets) {
  NEED_TOOLS("rar");
  struct Case {
    int kib;
    const char* volume;
    const char* first;
  };
  // Five volumes are named part1..part5; eleven or more part01..part11.
  const Case cases[] = {{90, "20k", "set.part1.rar"}, {200, "10k", "set.part01.rar"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    TempDir d;
    random_file(d / "payload", c.kib);
    // -m0 stores without compression, so the number of volumes follows from the payload size.
    auto r = run("cd " + sh_quote(d.path().string()) + " && rar a -idq -m0 -v" + c.volume + " set.rar payload");
    ASSERT_EQ(r.status, 0) << r.output;
    fs::remove(d / "payload");
    auto members = sorted_glob(d.path(), "set.");
    ASSERT_GE(members.size(), 3u);
    ASSERT_EQ(members.front(), d / c.first);

    for (const auto& m : members) {
      SCOPED_TRACE(m.string());
      auto n = detect_volume_scheme(m);
      ASSERT_TRUE(n);
      EXPECT_EQ(n->style, RarStyle::Part);
      EXPECT_EQ(first_volume_path_of(m), d / c.first);
      if (m != members.front()) {
        EXPECT_EQ(open_error(m), text::format("{} is not the first volume. Open {} instead", m, d / c.first));
      }
    }
    EXPECT_EQ(*open_archive_path(d / c.first, true), members);
    EXPECT_TRUE(std::holds_alternative<RarFirst>(split_set_kind(d / c.first)));
    // Starts at 1 because index 0 returns the path given, here the last volume. From there the
    // earlier names must come out with the same width.
    for (uint64_t i = 1; i < members.size(); ++i) EXPECT_EQ(numbered_volume_name(members.back(), i), members[i]);
  }
}

// This rar (7.x) writes only RAR5, which knows no old-style names, so the old
// naming is exercised on the same volume files renamed: the rules read names.
TEST(VolumeTools, RarOldStyleNames) {
  NEED_TOOLS("rar");
  TempDir d;
  random_file(d / "payload", 90);
  auto r = run("cd " + sh_quote(d.path().string()) + " && rar a -idq -m0 -v20k set.rar payload");
  ASSERT_EQ(r.status, 0) << r.output;
  auto parts = sorted_glob(d.path(), "set.part");
  // Must hold before the renaming loop, which uses each index of `parts` on the five names in
  // `old`.
  ASSERT_EQ(parts.size(), 5u);
  std::vector<fs::path> old{d / "set.rar", d / "set.r00", d / "set.r01", d / "set.r02", d / "set.r03"};
  // Sorted order is part order here, so part1 becomes set.rar, part2 becomes set.r00 and part5
  // becomes set.r03.
  for (size_t i = 0; i < parts.size(); ++i) fs::rename(parts[i], old[i]);
  for (const auto& m : old) {
    SCOPED_TRACE(m.string());
    EXPECT_EQ(first_volume_path_of(m), d / "set.rar");
  }
  EXPECT_EQ(*open_archive_path(d / "set.rar", true), old);
  EXPECT_EQ(open_error(d / "set.r02"),
            text::format("{} is not the first volume. Open {} instead", d / "set.r02", d / "set.rar"));
}

}  // namespace
