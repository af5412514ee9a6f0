// The format table: a row per kind with the name the journal stores, the
// traits detection and opening read, and bids whose best confidence names
// the kind a head is taken for where two formats could claim it; and the
// fixtures of tests/fixtures detected as the kind they are.
#include "core/archive/formats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/detect.hpp"
#include "core/archive/io/storage.hpp"

using namespace kestrune;

namespace {

using archive::Kind;
namespace fs = std::filesystem;

TEST(Formats, ARowPerKindWithItsStoredNameAndTraits) {
  struct Row {
    Kind kind;
    std::string_view name;
    bool stream, single, filter, bids;
  };
  const Row rows[] = {
      {Kind::SevenZ, "7z", false, false, false, true},
      {Kind::Zip, "zip", false, false, false, true},
      {Kind::SplitZip, "split-zip", false, false, false, false},
      {Kind::Rar, "rar", false, false, false, true},
      {Kind::Tar, "tar", true, false, false, true},
      {Kind::TarGz, "tar.gz", true, false, true, true},
      {Kind::TarXz, "tar.xz", true, false, true, true},
      {Kind::TarBz2, "tar.bz2", true, false, true, true},
      {Kind::TarZst, "tar.zst", true, false, true, true},
      {Kind::Gz, "gz", true, true, false, false},
      {Kind::Xz, "xz", true, true, false, false},
      {Kind::Bz2, "bz2", true, true, false, false},
      {Kind::Zst, "zst", true, true, false, false},
  };
  ASSERT_EQ(archive::formats().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const archive::Format& f = archive::formats()[i];
    EXPECT_EQ(f.kind, r.kind) << r.name;
    EXPECT_EQ(&archive::format_of(r.kind), &f) << r.name;
    EXPECT_EQ(archive::kind_name(r.kind), r.name);
    EXPECT_EQ(archive::kind_from_name(r.name), r.kind) << r.name;
    EXPECT_EQ(archive::is_stream_kind(r.kind), r.stream) << r.name;
    EXPECT_EQ(archive::is_single_compressed(r.kind), r.single) << r.name;
    EXPECT_EQ(f.traits.filter.has_value(), r.filter) << r.name;
    EXPECT_EQ(f.bid != nullptr, r.bids) << r.name;
    EXPECT_NE(f.open, nullptr) << r.name;
  }
  // A compressed tar's filter names its single compressed file.
  EXPECT_EQ(archive::format_of(Kind::TarGz).traits.filter->single, Kind::Gz);
  EXPECT_EQ(archive::format_of(Kind::TarXz).traits.filter->single, Kind::Xz);
  EXPECT_EQ(archive::format_of(Kind::TarBz2).traits.filter->single, Kind::Bz2);
  EXPECT_EQ(archive::format_of(Kind::TarZst).traits.filter->single, Kind::Zst);
}

// A head of 512 bytes: `start` at 0, "ustar" at 257 when asked, and a tar
// header checksum that adds up when asked.
std::vector<uint8_t> head(std::string_view start, bool ustar, bool checksum = false) {
  std::vector<uint8_t> h(512, 0);
  for (size_t i = 0; i < start.size(); ++i) h[i] = static_cast<uint8_t>(start[i]);
  if (ustar)
    for (size_t i = 0; i < 5; ++i) h[257 + i] = static_cast<uint8_t>("ustar"[i]);
  if (checksum) {
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (uint8_t c : h) sum += c;
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum);
    std::copy(field, field + 7, h.begin() + 148);
  }
  return h;
}

TEST(Formats, TheBestBidNamesTheKind) {
  const std::string_view SEVEN_Z("7z\xbc\xaf\x27\x1c", 6), GZIP("\x1f\x8b", 2),
      XZ("\xfd"
         "7zXZ\0",
         6),
      BZIP2("BZh9"), ZSTD("\x28\xb5\x2f\xfd", 4), SKIPPABLE("\x5a\x2a\x4d\x18", 4), RAR("Rar!\x1a\x07\x01\x00", 8),
      ZIP("PK\x03\x04"), ZIP_EMPTY("PK\x05\x06");
  struct Case {
    std::string_view start;
    bool ustar;
    std::optional<Kind> kind;
    bool checksum = false;
  };
  const Case cases[] = {
      {SEVEN_Z, false, Kind::SevenZ},
      // 7z's signature is taken before a ustar header...
      {SEVEN_Z, true, Kind::SevenZ},
      // ... and a ustar header before any magic at the start.
      {"", true, Kind::Tar},
      {GZIP, true, Kind::Tar},
      {XZ, true, Kind::Tar},
      {BZIP2, true, Kind::Tar},
      {ZSTD, true, Kind::Tar},
      {RAR, true, Kind::Tar},
      // A ZIP's first local header whose long name or extra field puts
      // "ustar" at 257 is a ZIP; a tar header only when its checksum adds up.
      {ZIP, true, Kind::Zip},
      {ZIP, true, Kind::Tar, true},
      {"", true, Kind::Tar, true},
      // A filter's bid names its compressed tar; the look at the decoded
      // bytes may make it the single file.
      {GZIP, false, Kind::TarGz},
      {XZ, false, Kind::TarXz},
      {BZIP2, false, Kind::TarBz2},
      {ZSTD, false, Kind::TarZst},
      {SKIPPABLE, false, Kind::TarZst},
      {RAR, false, Kind::Rar},
      {ZIP, false, Kind::Zip},
      {ZIP_EMPTY, false, Kind::Zip},
      {"RE~^", false, std::nullopt},
      {"MZ", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> h = head(c.start, c.ustar, c.checksum);
    const archive::Format* best = archive::best_bid(h);
    std::optional<Kind> got = best ? std::optional<Kind>(best->kind) : std::nullopt;
    EXPECT_EQ(got, c.kind) << c.start.size() << " bytes at the start, ustar " << c.ustar << ", checksum "
                           << c.checksum;
  }
  // A head too short for any magic has no bid.
  EXPECT_EQ(archive::best_bid(std::vector<uint8_t>{0x1f}), nullptr);
}

fs::path fixture(std::string_view name) {
  const char* source = std::getenv("KESTRUNE_SOURCE_DIR");
  EXPECT_NE(source, nullptr) << "KESTRUNE_SOURCE_DIR names the source folder";
  return fs::path(source ? source : ".") / "tests/fixtures" / name;
}

TEST(Formats, FixturesAreDetectedAsWhatTheyAre) {
  for (std::string_view name : {"rar4/plain.rar", "rar4/enc.rar", "rar4/solid.rar", "rar4/vol.part1.rar"}) {
    const fs::path path = fixture(name);
    auto opened = storage::open_volume_list({path}, false);
    ASSERT_TRUE(opened) << name << ": " << display(opened.error());
    auto kind = archive::detect(**opened);
    ASSERT_TRUE(kind) << name << ": " << display(kind.error());
    EXPECT_EQ(*kind, Kind::Rar) << name;
    EXPECT_EQ(archive::sniff_format(path), Kind::Rar) << name;
  }
}

}  // namespace
