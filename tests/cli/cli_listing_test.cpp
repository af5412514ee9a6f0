// The listing's and the space plan's layout pieces: labelled lines, listed
// names, times, restart-point notes, JSON fields and report paths.
#include <gtest/gtest.h>

#include "cli/listing.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace cli;
using testing_support::TempDir;
using testing_support::write_file;

// Pins the text of the listing and the space plan, and the JSON of the reports, down to spacing,
// field order and null values. The tests mostly build small records by hand, pass them to one
// formatting function and compare the whole result. The restart note tests use a lambda to fill
// blocks and a table to pair them with the expected wording. The path test also creates files in a
// temporary directory, for the parts of a split archive.
TEST(CliCommandsTexts, LabelledLinesStartValuesInColumn32) {
  EXPECT_EQ(labelled_line("available", "1.0 MB"), "  available                    1.0 MB\n");
  // Column 32 counted from 1 is index 31 for find. This label has 25 characters after the
  // two-space indent, which leaves four spaces before the value.
  EXPECT_EQ(labelled_line("standard extraction needs", "2 B").find("2 B"), 31u);
}

TEST(CliCommandsTexts, ListedNamesEscapeControls) {
  EXPECT_EQ(listed_name("a\nb\tc\r"), "a\\nb\\tc\\r");
  // A control character without a short escape is written as its hexadecimal code in braces. A
  // byte that is not valid UTF-8 becomes U+FFFD, the bytes ef bf bd, while the valid two-byte
  // letter below passes unchanged.
  EXPECT_EQ(listed_name("esc\x1b[31m"), "esc\\u{1b}[31m");
  EXPECT_EQ(listed_name("bad\xff"), "bad\xef\xbf\xbd");
  EXPECT_EQ(listed_name("caf\xc3\xa9"), "caf\xc3\xa9");
  // A path for JSON gets forward slashes instead of the escapes of a listed name, but invalid
  // bytes are replaced in the same way.
  EXPECT_EQ(json_path_text("a\\b\xff"), "a/b\xef\xbf\xbd");
}

TEST(CliCommandsTexts, ModifiedAt) {
  // The fraction loses its trailing zeros, so 500000000 nanoseconds print as .5 and zero prints no
  // fraction at all. text is empty for a time outside the years 0 to 9999, which four digits
  // cannot hold.
  struct Case {
    int64_t sec;
    uint32_t nsec;
    std::optional<std::string> text;
  } cases[] = {
      {1704164645, 0, "2024-01-02T03:04:05Z"},
      {1704164645, 500000000, "2024-01-02T03:04:05.5Z"},
      {1704164645, 123456789, "2024-01-02T03:04:05.123456789Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
      {253402300800, 0, std::nullopt},  // year 10000
      {-62167219201, 0, std::nullopt},  // before year 0
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
  };
  // The row at -1 needs rounding down to the previous day: it is second 86399 of 1969-12-31, not a
  // negative time on 1970-01-01.
  for (const auto& c : cases) EXPECT_EQ(modified_at_text({c.sec, c.nsec}), c.text) << c.sec;
}

TEST(CliCommandsRestart, Notes) {
  using S = RestartResult::Status;
  using R = RestartResult::Reason;
  const std::string tail =
      ". An LZMA2 block with restart points is extracted as a stream when it does not fit whole, freeing its space as "
      "it goes; any other solid block is released only after it is fully extracted.";
  // method is PPMD in every block, yet the finding for a searched block without points speaks of
  // LZMA2. In this table the method name is printed only for the reason OtherMethod.
  auto block = [](S s, R r, uint64_t points, uint64_t gap, uint64_t searched) {
    RestartResult b;
    b.method = "PPMD";
    b.status = s;
    b.reason = r;
    b.restart_points = points;
    b.largest_gap = gap;
    b.searched = searched;
    // Sizes are shown in decimal units: 2000000000 bytes print as 2.0 GB and 4000000 as 4.0 MB.
    b.uncompressed_size = 2000000000;
    return b;
  };
  // A single block gets a sentence of its own, and several get a count. For one block at the time
  // limit, 3 points after 7000000 bytes read as "at least 3", while no points and nothing searched
  // read as not searched.
  struct Case {
    std::vector<RestartResult> blocks;
    std::string finding;
  } cases[] = {
      {{block(S::NotSearched, R::Bcj2, 0, 0, 0)},
       "one solid block holds 2.0 GB and was not searched for restart points: it uses BCJ2"},
      {{block(S::NotSearched, R::OtherMethod, 0, 0, 0)},
       "one solid block holds 2.0 GB and was not searched for restart points: it uses PPMD"},
      {{block(S::Searched, R::Lzma, 0, 0, 0)},
       "one solid block holds 2.0 GB and has no restart points: its LZMA2 data was written in one piece"},
      {{block(S::Searched, R::Lzma, 1, 4000000, 0)},
       "one solid block holds 2.0 GB and has 1 restart point, at most 4.0 MB of output apart"},
      {{block(S::TimeLimit, R::Lzma, 3, 0, 7000000)},
       "one solid block holds 2.0 GB and has at least 3 restart points: the search stopped at its time limit, 7.0 MB "
       "of output into the block"},
      {{block(S::TimeLimit, R::Lzma, 0, 0, 0)},
       "one solid block holds 2.0 GB and was not searched for restart points: the search had reached its time limit"},
      {{block(S::Searched, R::Lzma, 2, 5000000, 0), block(S::TimeLimit, R::Lzma, 1, 0, 10),
        block(S::NotSearched, R::Encrypted, 0, 0, 0)},
       "restart points were found in 2 of 3 large solid blocks; the search stopped at its time limit before the end "
       "of 1 block"},
      {{block(S::Searched, R::Lzma, 2, 5000000, 0), block(S::Searched, R::Lzma, 4, 9000000, 0)},
       "restart points were found in 2 of 2 large solid blocks, at most 9.0 MB of output apart"},
      {{block(S::NotSearched, R::Lzma, 0, 0, 0), block(S::Searched, R::Lzma, 0, 0, 0)},
       "restart points were found in 0 of 2 large solid blocks"},
  };
  // In the rows with several blocks, a block counts as found when it has points, even if its
  // search was cut short: points of 2, 1 and 0 give 2 of 3. The spacing shown is the largest, so
  // gaps of 5000000 and 9000000 give 9.0 MB, but it is left out when a search stopped early.
  for (const auto& c : cases) EXPECT_EQ(restart_note(c.blocks), c.finding + tail);
  // Without large solid blocks there is no note at all, rather than one that counts 0 of 0.
  EXPECT_EQ(restart_note({}), std::nullopt);
}

// A block with restart points that cannot take the stream road on the
// destination is extracted whole, and the note says that rather than the
// stream sentence; one that can, or one without restart points, keeps it.
TEST(CliCommandsRestart, NoteFollowsTheRoad) {
  using S = RestartResult::Status;
  using W = RestartResult::Whole;
  // The same sentences as tail in the test above, so a change of wording has to be made in both
  // places.
  const std::string stream =
      ". An LZMA2 block with restart points is extracted as a stream when it does not fit whole, freeing its space as "
      "it goes; any other solid block is released only after it is fully extracted.";
  auto block = [](S s, uint64_t points, W whole) {
    RestartResult b;
    b.method = "LZMA2";
    b.status = s;
    b.restart_points = points;
    b.largest_gap = 4000000;
    b.uncompressed_size = 600000000;
    b.whole = whole;
    return b;
  };
  const std::string one = "one solid block holds 600.0 MB and has 3 restart points, at most 4.0 MB of output apart";
  const std::string two = "restart points were found in 2 of 2 large solid blocks, at most 4.0 MB of output apart";
  // The sentence about whole extraction replaces the stream sentence when the blocks with restart
  // points all go whole. One block marked No is enough to keep the stream sentence, as in the row
  // that pairs it with NoStream. NoStream alone names no cause, so its sentence ends without a
  // colon.
  struct Case {
    std::vector<RestartResult> blocks;
    std::string note;
  } cases[] = {
      {{block(S::Searched, 3, W::No)}, one + stream},
      {{block(S::Searched, 3, W::OtherDrive)},
       one + ". Here it is extracted whole and released only after it is fully extracted: the destination is on "
             "another drive."},
      {{block(S::Searched, 3, W::NoRelease)},
       one + ". Here it is extracted whole and released only after it is fully extracted: this drive cannot release "
             "space inside a file."},
      {{block(S::Searched, 3, W::NoStream)},
       one + ". Here it is extracted whole and released only after it is fully extracted."},
      {{block(S::Searched, 3, W::OtherDrive), block(S::Searched, 2, W::OtherDrive)},
       two + ". Here they are extracted whole and released only after they are fully extracted: the destination is on "
             "another drive."},
      {{block(S::Searched, 3, W::NoStream), block(S::Searched, 2, W::No)}, two + stream},
      {{block(S::Searched, 0, W::OtherDrive)},
       "one solid block holds 600.0 MB and has no restart points: its LZMA2 data was written in one piece" + stream},
  };
  for (const auto& c : cases) EXPECT_EQ(restart_note(c.blocks), c.note);
}

TEST(CliCommandsRestart, SolidBlockRows) {
  RestartResult a;
  a.method = "LZMA2";
  a.status = RestartResult::Status::Searched;
  a.restart_points = 0;
  a.uncompressed_size = 600;
  a.packed_size = 100;
  // Copies the sizes and method already set on a, so these must be filled in before this line.
  RestartResult b = a;
  b.status = RestartResult::Status::TimeLimit;
  b.restart_points = 2;
  b.searched = 50;
  // This copy keeps the 0 restart points of a, yet its row prints null: a block that was not
  // searched has no count, whereas the 0 of a is a result.
  RestartResult c = a;
  c.status = RestartResult::Status::NotSearched;
  c.reason = RestartResult::Reason::InvalidChunks;
  // searched is not set on a, but its row reports 600, the full size, because the search was
  // completed. b stopped early and reports its own 50, and having points, it gives no reason for
  // lacking them.
  EXPECT_EQ(solid_blocks_json({a, b, c}).dump(),
            "[{\"packed_size_bytes\":100,\"uncompressed_size_bytes\":600,\"method\":\"LZMA2\",\"restart_points\":0,"
            "\"restart_points_complete\":true,\"searched_uncompressed_size_bytes\":600,\"max_restart_spacing_bytes\":"
            "null,\"no_restart_points_reason\":\"no_dictionary_resets\"},"
            "{\"packed_size_bytes\":100,\"uncompressed_size_bytes\":600,\"method\":\"LZMA2\",\"restart_points\":2,"
            "\"restart_points_complete\":false,\"searched_uncompressed_size_bytes\":50,\"max_restart_spacing_bytes\":"
            "null,\"no_restart_points_reason\":null},"
            "{\"packed_size_bytes\":100,\"uncompressed_size_bytes\":600,\"method\":\"LZMA2\",\"restart_points\":null,"
            "\"restart_points_complete\":null,\"searched_uncompressed_size_bytes\":null,\"max_restart_spacing_bytes\":"
            "null,\"no_restart_points_reason\":\"invalid_chunks\"}]");
}

TEST(CliCommandsJson, SpacePlanAndDamagedRows) {
  session::SpacePlan plan;
  plan.required = 10;
  plan.available = 20;
  plan.reserve = 3;
  plan.fits = true;
  EXPECT_EQ(space_plan_json(plan).dump(),
            "{\"needed_bytes\":10,\"available_bytes\":20,\"reserved_bytes\":3,\"fits_in_place\":true,"
            "\"fits_with_archive_kept\":null,\"in_place_refusal_reason\":null}");
  // fits is set by hand here, and keep_archive decides which field carries it: fits_in_place when
  // false, fits_with_archive_kept when true. The other field is null.
  plan.keep_archive = true;
  plan.fits = false;
  plan.in_place_refusal = "why";
  EXPECT_EQ(space_plan_json(plan).dump(),
            "{\"needed_bytes\":10,\"available_bytes\":20,\"reserved_bytes\":3,\"fits_in_place\":null,"
            "\"fits_with_archive_kept\":false,\"in_place_refusal_reason\":\"why\"}");
  journal::DamagedEntry saved{"dir\\a.bin", 100, 40, journal::DamageReason::Decode, 7};
  journal::DamagedEntry lost{"b.bin", 5, 0, journal::DamageReason::AfterDamage, 0};
  // saved_path is the entry's path with .damaged added, and it is given only when something was
  // saved: 40 bytes give a path, 0 bytes give null.
  EXPECT_EQ(damaged_rows({saved, lost}).dump(),
            "[{\"path\":\"dir/a.bin\",\"size_bytes\":100,\"saved_bytes\":40,\"saved_path\":\"dir/a.bin.damaged\","
            "\"reason\":\"decode\",\"reread_from_byte\":7},"
            "{\"path\":\"b.bin\",\"size_bytes\":5,\"saved_bytes\":0,\"saved_path\":null,\"reason\":\"after_damage\","
            "\"reread_from_byte\":0}]");
  // With no details to report, the keys stay in place with null values, so the shape of the object
  // does not change.
  EXPECT_EQ(archive_header("x.zip", nullptr).dump(),
            "{\"archive_path\":\"x.zip\",\"state\":null,\"format\":null,\"archive_size_bytes\":null,\"entry_count\":"
            "null,\"remaining_uncompressed_size_bytes\":null}");
}

TEST(Paths, ReportTexts) {
  EXPECT_EQ(slash_path_text("docs\\a\\b.txt"), "docs/a/b.txt");
  EXPECT_EQ(slash_path_text("bad\xff"), "bad\xef\xbf\xbd");
  TempDir dir;
  for (std::string part : {"game.7z.001", "game.7z.002", "game.7z.003"}) write_file(dir / part, "x");
  // A later part of a split archive is reported under the name of the first, so 003 gives 001. A
  // name that is not a part comes back unchanged, even though plain.zip does not exist here.
  EXPECT_EQ(archive_path_text(dir / "game.7z.003"), (dir / "game.7z.001").string());
  EXPECT_EQ(archive_path_text(dir / "plain.zip"), (dir / "plain.zip").string());
}
