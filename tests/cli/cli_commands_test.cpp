// The reading commands' building blocks: count texts, the space plan's and
// the listing's layout pieces, restart-point notes, JSON fields, progress
// displays, the stop flag and Ctrl+C, password sources and the hidden
// prompt, and opening an archive with its password dialogue.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/app.hpp"
#include "cli/checks.hpp"
#include "cli/listing.hpp"
#include "cli/open_archive.hpp"
#include "cli/password.hpp"
#include "cli/progress.hpp"
#include "cli/stop.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace cli;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

namespace fs = std::filesystem;

// Renders the error as display does, so the tests compare the whole message and not just its type.
std::string error_of(const Error& e) { return display(e); }

// Everything readable on a descriptor within a short while.
std::string drain(int fd, std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
  std::string out;
  // The loop runs for the full wait even once data has arrived or the writer has closed, since an
  // end of file and an empty pipe both lead to the short sleep. Callers whose writer is finished
  // therefore pass 50 ms instead of the default 300.
  const auto until = std::chrono::steady_clock::now() + wait;
  // Without this a read on an empty descriptor whose writer is still open would block past the
  // deadline. The flag stays set on the descriptor after the call.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (std::chrono::steady_clock::now() < until) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

// Owns both ends of a pipe and closes what is still open when it goes; -1 marks an end that is no
// longer held.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // A reader sees the end of the data once no write end is open in any process, so tests close
  // theirs before reading to the end or handing the read end to code that waits for it.
  void close_write() {
    ::close(w);
    // Keeps the destructor from closing the same number again, which could by then belong to
    // another descriptor.
    w = -1;
  }
};

// Restores QUIET whatever a test set it to.
struct QuietAs {
  // Initialised before the constructor's body changes QUIET, so it holds the earlier value. Two of
  // these in one scope unwind in reverse order: the inner one puts back the outer one's setting,
  // and the outer one the original.
  bool saved = QUIET;
  explicit QuietAs(bool on) { QUIET = on; }
  ~QuietAs() { QUIET = saved; }
};

}  // namespace

// ---- count texts

TEST(CliCommandsTexts, CountTexts) {
  // One row per count: 0 and 2 take the plural, 1 the singular. The verb follows as well, "1 file
  // already exists" against "0 files already exist".
  struct Case {
    uint64_t n;
    const char *entries, *existing, *exist;
  } cases[] = {
      {0, "0 entries", "0 existing files", "0 files already exist"},
      {1, "1 entry", "1 existing file", "1 file already exists"},
      {2, "2 entries", "2 existing files", "2 files already exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entries_text(c.n), c.entries);
    EXPECT_EQ(existing_files_text(c.n), c.existing);
    EXPECT_EQ(files_already_exist(c.n), c.exist);
  }
  EXPECT_EQ(
      keep_both_note(1),
      "1 existing file will be kept, and the archive's copy added beside it under a new name such as name (2).ext");
  // Three files change more than the noun: the archive's "copies" are added beside "them", where
  // one file has "copy" and "it". The example name stays singular in both.
  EXPECT_EQ(keep_both_note(3),
            "3 existing files will be kept, and the archive's copies added beside them under a new name such as name "
            "(2).ext");
}

TEST(CliCommandsTexts, ExistingFileNotes) {
  QuietAs loud(false);
  std::string out;
  // With false the note arrives as plain text. With true, as for `d` below, the escape codes open
  // after the two spaces of indentation and close before the line break, so the indentation itself
  // is not dimmed.
  Writer w = Writer::into(&out, false);
  note_existing_files_check(ExistingPolicy::KeepBoth, 1, w);
  note_existing_files_check(ExistingPolicy::None, 2, w);
  note_existing_files_check(ExistingPolicy::Replace, 0, w);  // nothing for none in the way
  // The same policy reads differently at extraction, where it says when the replaced files are
  // deleted. The count of 0 above left no line, so four calls give three.
  note_existing_files_extract(ExistingPolicy::Replace, 2, w);
  EXPECT_EQ(out,
            "  note: 1 existing file will be kept, and the archive's copy added beside it under a new name such as "
            "name (2).ext\n"
            "  note: 2 files already exist in the destination; extract with --replace to replace existing files\n"
            "  note: 2 existing files will be replaced, and deleted when the extraction completes\n");
  std::string dim;
  Writer d = Writer::into(&dim, true);
  note_damaged_so_far(1, d);
  EXPECT_EQ(dim,
            "  \x1b[2mnote: 1 entry so far damaged and not extracted whole (--skip-damaged); extract lists them when "
            "it completes\x1b[0m\n");
  // Shadows the setting of `loud` for the rest of the test. Both kinds of note must stay silent,
  // although the counts 2 and 3 would each print a line otherwise.
  QuietAs quiet(true);
  std::string none;
  Writer q = Writer::into(&none, false);
  note_existing_files_check(ExistingPolicy::None, 2, q);
  note_damaged_so_far(3, q);
  EXPECT_EQ(none, "");
}

TEST(CliCommandsTexts, LabelledLinesStartValuesInColumn32) {
  // Two spaces, the 9 letters of "available" and 20 spaces of padding make 31 characters, so the
  // value starts in column 32 counted from one.
  EXPECT_EQ(labelled_line("available", "1.0 MB"), "  available                    1.0 MB\n");
  // The 25 characters of this label leave four spaces of padding, and find counts from zero, so
  // column 32 is index 31.
  EXPECT_EQ(labelled_line("standard extraction needs", "2 B").find("2 B"), 31u);
}

TEST(CliCommandsTexts, ListedNamesEscapeControls) {
  // Line breaks and tabs are spelled out as two visible characters, so a name cannot split its row
  // in the listing.
  EXPECT_EQ(listed_name("a\nb\tc\r"), "a\\nb\\tc\\r");
  // The escape character becomes visible text, so a name cannot colour the terminal or move its
  // cursor; the rest of the sequence is ordinary characters and stays.
  EXPECT_EQ(listed_name("esc\x1b[31m"), "esc\\u{1b}[31m");
  // A byte that is not valid UTF-8 turns into U+FFFD (ef bf bd), while the valid two-byte
  // character in the next case passes unchanged.
  EXPECT_EQ(listed_name("bad\xff"), "bad\xef\xbf\xbd");
  EXPECT_EQ(listed_name("caf\xc3\xa9"), "caf\xc3\xa9");
  // The JSON form of a path also turns backslashes into slashes, besides replacing the invalid
  // byte.
  EXPECT_EQ(json_path_text("a\\b\xff"), "a/b\xef\xbf\xbd");
}

TEST(CliCommandsTexts, ModifiedAt) {
  // Trailing zeros of the fraction are dropped: 500000000 ns reads ".5", 123456789 keeps all nine
  // digits and 0 leaves no point at all. The second before 1970 checks that negative times round
  // down to the day before. The last rows stand on both sides of the range that four year digits
  // can write, 0000 to 9999.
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
  // The seconds are added to a failure's output, since the loop runs all rows through one line.
  for (const auto& c : cases) EXPECT_EQ(modified_at_text({c.sec, c.nsec}), c.text) << c.sec;
}

// ---- restart points

TEST(CliCommandsRestart, Notes) {
  using S = RestartResult::Status;
  using R = RestartResult::Reason;
  // These blocks leave `whole` as it is made, so each finding is followed by the stream sentence.
  // The other values of `whole` are covered by NoteFollowsTheRoad.
  const std::string tail =
      ". An LZMA2 block with restart points is extracted as a stream when it does not fit whole, freeing its space as "
      "it goes; any other solid block is released only after it is fully extracted.";
  // The method is PPMD in every block, but it shows in the note just for OtherMethod; with the
  // Lzma reason the note speaks of LZMA2 whatever the name says. The size of 2000000000 reads "2.0
  // GB", as these texts count in powers of ten.
  auto block = [](S s, R r, uint64_t points, uint64_t gap, uint64_t searched) {
    RestartResult b;
    b.method = "PPMD";
    b.status = s;
    b.reason = r;
    b.restart_points = points;
    b.largest_gap = gap;
    b.searched = searched;
    b.uncompressed_size = 2000000000;
    return b;
  };
  // One block gets a sentence about itself, several get a count of those with points. A search
  // that hit its limit says "at least 3" and how far it came (7000000 is 7.0 MB), or counts as not
  // searched when it neither found nor covered anything. With several blocks the gap is the
  // largest, 9.0 MB out of 5.0 and 9.0, and is left out when a search stopped early.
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
  for (const auto& c : cases) EXPECT_EQ(restart_note(c.blocks), c.finding + tail);
  // With no solid blocks there is nothing to say, so there is no note rather than an empty one.
  EXPECT_EQ(restart_note({}), std::nullopt);
}

// A block with restart points that cannot take the stream road on the
// destination is extracted whole, and the note says that rather than the
// stream sentence; one that can, or one without restart points, keeps it.
TEST(CliCommandsRestart, NoteFollowsTheRoad) {
  using S = RestartResult::Status;
  using W = RestartResult::Whole;
  const std::string stream =
      ". An LZMA2 block with restart points is extracted as a stream when it does not fit whole, freeing its space as "
      "it goes; any other solid block is released only after it is fully extracted.";
  // Here the status, the points and `whole` vary. The gap of 4000000 and the size of 600000000 are
  // fixed and give the "4.0 MB" and "600.0 MB" of the expected texts.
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
  // The closing sentence changes when every block that has points must be extracted whole. One
  // block that can still be streamed brings the stream sentence back for the pair, and a block
  // with 0 points keeps it even on another drive. NoStream gives no cause, so its sentence ends
  // without a colon and reason.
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
  // Searched to the end with no points found. The row reports the whole 600 bytes as searched
  // although `searched` is not set, and gives "no_dictionary_resets" as the reason.
  RestartResult a;
  a.method = "LZMA2";
  a.status = RestartResult::Status::Searched;
  a.restart_points = 0;
  a.uncompressed_size = 600;
  a.packed_size = 100;
  // Copies `a`, so just the fields set below differ. A search cut short reports its own 50 bytes,
  // is marked incomplete and gives no spacing, since a larger gap could lie in the part it did not
  // reach.
  RestartResult b = a;
  b.status = RestartResult::Status::TimeLimit;
  b.restart_points = 2;
  b.searched = 50;
  // Carries over the 0 points of `a`, yet the row says null: 0 means searched and none found, null
  // means that no search took place. The reason is then the block's own.
  RestartResult c = a;
  c.status = RestartResult::Status::NotSearched;
  c.reason = RestartResult::Reason::InvalidChunks;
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
  // `keep_archive` decides which of the two fit fields carries the answer, and the other is null.
  // Here it is not set, so `fits` lands in "fits_in_place".
  session::SpacePlan plan;
  plan.required = 10;
  plan.available = 20;
  plan.reserve = 3;
  plan.fits = true;
  EXPECT_EQ(space_plan_json(plan).dump(),
            "{\"needed_bytes\":10,\"available_bytes\":20,\"reserved_bytes\":3,\"fits_in_place\":true,"
            "\"fits_with_archive_kept\":null,\"in_place_refusal_reason\":null}");
  // The same plan with the archive kept: the answer moves to "fits_with_archive_kept" and
  // "fits_in_place" becomes null. The refusal text is passed on as it stands.
  plan.keep_archive = true;
  plan.fits = false;
  plan.in_place_refusal = "why";
  EXPECT_EQ(space_plan_json(plan).dump(),
            "{\"needed_bytes\":10,\"available_bytes\":20,\"reserved_bytes\":3,\"fits_in_place\":null,"
            "\"fits_with_archive_kept\":false,\"in_place_refusal_reason\":\"why\"}");
  // 40 of the 100 bytes were saved, so this row names a file with ".damaged" added; the second
  // entry saved 0 bytes and its saved_path is null. Backslashes in the stored path come out as
  // slashes.
  journal::DamagedEntry saved{"dir\\a.bin", 100, 40, journal::DamageReason::Decode, 7};
  journal::DamagedEntry lost{"b.bin", 5, 0, journal::DamageReason::AfterDamage, 0};
  EXPECT_EQ(damaged_rows({saved, lost}).dump(),
            "[{\"path\":\"dir/a.bin\",\"size_bytes\":100,\"saved_bytes\":40,\"saved_path\":\"dir/a.bin.damaged\","
            "\"reason\":\"decode\",\"reread_from_byte\":7},"
            "{\"path\":\"b.bin\",\"size_bytes\":5,\"saved_bytes\":0,\"saved_path\":null,\"reason\":\"after_damage\","
            "\"reread_from_byte\":0}]");
  // Without an archive the row keeps all its keys and fills all but the path with null, so a
  // reader of the JSON finds the same fields after a failed opening.
  EXPECT_EQ(archive_header("x.zip", nullptr).dump(),
            "{\"archive_path\":\"x.zip\",\"state\":null,\"format\":null,\"archive_size_bytes\":null,\"entry_count\":"
            "null,\"remaining_uncompressed_size_bytes\":null}");
}

TEST(Paths, ReportTexts) {
  EXPECT_EQ(slash_path_text("docs\\a\\b.txt"), "docs/a/b.txt");
  EXPECT_EQ(slash_path_text("bad\xff"), "bad\xef\xbf\xbd");
  TempDir dir;
  // Three volumes on disk, so that a path to any of them can be reported as the first: game.7z.003
  // reads game.7z.001. A name that is not a volume comes back unchanged, even though plain.zip
  // does not exist.
  for (std::string part : {"game.7z.001", "game.7z.002", "game.7z.003"}) write_file(dir / part, "x");
  EXPECT_EQ(archive_path_text(dir / "game.7z.003"), (dir / "game.7z.001").string());
  EXPECT_EQ(archive_path_text(dir / "plain.zip"), (dir / "plain.zip").string());
}

// ---- progress displays

TEST(CliCommandsProgress, LayoutPieces) {
  // The bars count in powers of 1024, unlike the notes: 1536 / 1024 gives "1.50 KiB", while 1023
  // is still written in whole bytes with no decimals.
  EXPECT_EQ(binary_bytes(0), "0 B");
  EXPECT_EQ(binary_bytes(1023), "1023 B");
  EXPECT_EQ(binary_bytes(1536), "1.50 KiB");
  EXPECT_EQ(binary_bytes(3ull << 30), "3.00 GiB");
  EXPECT_EQ(bar_cells(0, 100, 32), ">" + std::string(31, ' '));
  // Half of 32 cells are filled, the head takes the next one and 15 stay blank, so the width is 32
  // at every position. A full bar has no head.
  EXPECT_EQ(bar_cells(50, 100, 32), std::string(16, '=') + ">" + std::string(15, ' '));
  EXPECT_EQ(bar_cells(100, 100, 32), std::string(32, '='));
  // A total of 0 draws a full bar instead of dividing by it.
  EXPECT_EQ(bar_cells(5, 0, 4), "====");
  EXPECT_EQ(eta_text(std::chrono::seconds(7)), "7s");
  // At most two units are shown, the smaller one padded to two digits. From an hour on the seconds
  // are dropped: 3720 s is 62 minutes, "1h 02m".
  EXPECT_EQ(eta_text(std::chrono::seconds(125)), "2m 05s");
  EXPECT_EQ(eta_text(std::chrono::seconds(3720)), "1h 02m");
  EXPECT_EQ(cut_to_width("abcdef", 4), "abcd");
  EXPECT_EQ(cut_to_width("ab", 4), "ab");
  // Escape sequences take no columns: a, b and c fill the width of 3, and both codes are kept, so
  // the style that was opened is also closed.
  EXPECT_EQ(cut_to_width("\x1b[1mab\x1b[0mcd", 3), "\x1b[1mab\x1b[0mc");
  // Width counts characters, not bytes: each two-byte letter is one column and is not cut in half.
  EXPECT_EQ(cut_to_width("\xc3\xa9\xc3\xa9x", 2), "\xc3\xa9\xc3\xa9");
}

TEST(CliCommandsProgress, BarsAndSinks) {
  ProgressBar bar(BarLayout::Bytes, 2048, "Extracting", DrawTarget::hidden());
  bar.set_position(1024);
  // The two sinks act on the same bar in different ways. This one adds to the position, 1024 + 512
  // = 1536, while the other replaces the message with the archive's length and leaves the position
  // alone.
  auto add = adding_sink(bar);
  auto len = archive_length_sink(bar);
  add->report(512);
  len->report(1234567);
  EXPECT_EQ(bar.position(), 1536u);
  EXPECT_EQ(bar.message(), "archive: 1.2 MB");
  const std::string line = bar.render();
  // 1536 of 2048 is three quarters, so 24 of the 32 cells are filled, then the head and 7 blanks.
  // The rate and the remaining time depend on the clock, so the test checks the text before and
  // after them.
  EXPECT_EQ(line.rfind("Extracting [" + std::string(24, '=') + ">" + std::string(7, ' ') + "] 1.50 KiB/2.00 KiB  ", 0),
            0u)
      << line;
  EXPECT_NE(line.find("/s  eta "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("  archive: 1.2 MB")) << line;
  // With no total there is nothing to take a share of: the line shows the label and the bytes so
  // far, without brackets.
  ProgressBar spin(BarLayout::Spinner, std::nullopt, "Putting files back", DrawTarget::hidden());
  spin.inc(2048);
  EXPECT_EQ(spin.render().rfind("Putting files back 2.00 KiB  ", 0), 0u);
  {
    // Quiet mode is read when the display is made, so both kinds come back hidden.
    QuietAs quiet(true);
    EXPECT_TRUE(byte_progress_bar(100, "Verifying").is_hidden());
    EXPECT_TRUE(spinner("x").is_hidden());
  }
}

TEST(CliCommandsProgress, DrawsCappedAndClears) {
  Pipe p;
  // The pipe stands in for a terminal 60 columns wide, so the drawn bytes can be read back and
  // measured.
  DrawTarget t{p.w, true, 60};
  ProgressBar bar(BarLayout::Bytes, 1000, "Packing", t);
  for (int i = 0; i < 200; ++i) bar.inc(1);  // within 50 ms: at most a draw or two
  bar.finish_and_clear();
  p.close_write();
  // Read after the bar has been cleared and the write end closed, so the text holds everything
  // that was drawn.
  const std::string out = drain(p.r);
  size_t draws = 0;
  // The label appears once in each draw, so counting it counts the draws. The 200 steps must share
  // a few of them, and the upper limit of 3 leaves room for a slow machine.
  for (size_t at = out.find("Packing"); at != std::string::npos; at = out.find("Packing", at + 1)) ++draws;
  EXPECT_GE(draws, 1u);
  EXPECT_LE(draws, 3u);
  EXPECT_TRUE(out.ends_with("\r\x1b[K")) << out;
  // Every drawn line fits the width less one column.
  for (size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) {
    // A drawn line runs from a carriage return to the code that clears the rest of the row. What
    // lies between may be 59 characters at most, since filling the last of 60 columns could wrap
    // the line.
    size_t end = out.find("\x1b[K", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - at - 1, 59u);
  }
}

// The "Reading" thread's clock: each of its sleeps moves it on, and once it
// reaches `end` the step is over: the sleep holds the thread until the test
// has asked it to stop, as a step that ends while the thread sleeps does.
class StepClock {
 public:
  explicit StepClock(std::chrono::milliseconds end) : end_(end) {}
  // Both functions refer to this object, so it must outlive the thread that uses them; end_step
  // joins that thread before the test's block ends.
  ReadingClock clock() {
    return {[this] {
              std::lock_guard g(lock_);
              return now_;
            },
            [this](std::chrono::milliseconds d) {
              // A unique_lock, because the wait below has to give the lock up: end_step needs it
              // to see the end and to set the release.
              std::unique_lock g(lock_);
              now_ += d;
              // Time starts at the clock's zero, so this difference is the sum of all sleeps so
              // far. Until it reaches `end_` the call returns at once, and the tests spend no real
              // time waiting.
              if (now_ - std::chrono::steady_clock::time_point{} < end_) return;
              ended_ = true;
              changed_.notify_all();
              changed_.wait(g, [this] { return released_; });
            }};
  }
  // Waits for the end of the step, then stops the thread and joins it.
  void end_step(ProgressThread& h) {
    {
      std::unique_lock g(lock_);
      // Returns once the thread has slept its way to the end, so whatever it was due to draw
      // before then is already written.
      changed_.wait(g, [this] { return ended_; });
    }
    // Set before the release: a thread woken first could find no stop request and go round once
    // more, perhaps drawing a line the test does not expect.
    h.stop->store(true);
    {
      std::lock_guard g(lock_);
      released_ = true;
    }
    changed_.notify_all();
    // After the join nothing more is written to the pipe, so the caller can read the complete
    // output.
    join_progress_thread(h);
  }

 private:
  std::chrono::milliseconds end_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point now_{};
  bool ended_ = false, released_ = false;
};

TEST(CliCommandsProgress, ReadingThreadWaitsBeforeDrawing) {
  using std::chrono::milliseconds;
  // A step that ends before the delay draws nothing.
  {
    Pipe p;
    auto progress = std::make_shared<ReadProgress>();
    progress->total = 100;
    // The step is over at 100 ms of the thread's clock, well short of the 400 ms delay, so not
    // even the code that clears a line may appear in the pipe.
    StepClock step(milliseconds(100));
    ProgressThread h = spawn_progress_thread_on(progress, DrawTarget{p.w, true, 80}, milliseconds(400), step.clock());
    ASSERT_TRUE(h.thread);
    step.end_step(h);
    EXPECT_EQ(drain(p.r, milliseconds(50)), "");
  }
  // A longer one shows "Reading" with its percentage, then clears it.
  {
    Pipe p;
    auto progress = std::make_shared<ReadProgress>();
    progress->total = 1000;
    progress->bytes_read = 250;
    // The sleeps add up to 400 ms, past the delay of 100, so the bar is drawn before the step
    // ends.
    StepClock step(milliseconds(400));
    ProgressThread h = spawn_progress_thread_on(progress, DrawTarget{p.w, true, 120}, milliseconds(100), step.clock());
    ASSERT_TRUE(h.thread);
    step.end_step(h);
    const std::string out = drain(p.r, milliseconds(50));
    // A quarter of 32 cells is 8, then the head and 23 blanks. The total stays "1000 B" because it
    // is below 1024.
    EXPECT_NE(out.find("Reading [" + std::string(8, '=') + ">" + std::string(23, ' ') + "] 250 B/1000 B  25%"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("\r\x1b[K"));
  }
  // A total of 0 never shows a bar.
  {
    Pipe p;
    auto progress = std::make_shared<ReadProgress>();
    // `total` is left at 0 and the delay is 0 as well, so the missing total is the one thing that
    // can keep the bar from being drawn.
    StepClock step(milliseconds(200));
    ProgressThread h = spawn_progress_thread_on(progress, DrawTarget{p.w, true, 80}, milliseconds(0), step.clock());
    ASSERT_TRUE(h.thread);
    step.end_step(h);
    EXPECT_EQ(drain(p.r, milliseconds(50)), "");
  }
}

// ---- stop flag and Ctrl+C

TEST(CliCommandsStop, FirstPressWarnsSecondExits) {
  Pipe p;
  // The handler and the stop flag belong to the whole process, and the second press ends it, so
  // the test runs them in a child. The child's exit codes 10 to 14 tell which step went wrong.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(p.w, STDERR_FILENO);
    if (!install_ctrl_c_handler(std::string(EXTRACT_STOP_MESSAGE))) ::_exit(10);
    if (install_ctrl_c_handler("again")) ::_exit(11);  // a second installation is refused
    ::kill(::getpid(), SIGINT);
    // Polls for up to two seconds instead of expecting the flag at once. The second press must
    // come after the first was taken, since two pending signals of one kind merge into one.
    for (int i = 0; i < 200 && !stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!stop_requested()) ::_exit(12);
    if (*stop_flag() != true) ::_exit(13);
    ::kill(::getpid(), SIGINT);
    // The exit is expected during this sleep; reaching the line after it means that the second
    // press was ignored.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ::_exit(14);  // the second press never got here
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 130 is 128 plus the number of SIGINT, the status shells use for a program ended by Ctrl+C. The
  // child leaves through an exit, not through the signal itself.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  p.close_write();
  // Compared whole, so the message must appear exactly once: the second press adds no text.
  EXPECT_EQ(drain(p.r, std::chrono::milliseconds(50)), EXTRACT_STOP_MESSAGE);
}

// The first press says the batch in flight is dropped unless the engine is
// committing it.
TEST(CliCommandsStop, FirstPressSaysWhatBecomesOfTheBatch) {
  for (const bool committing : {false, true}) {
    Pipe p;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(p.w, STDERR_FILENO);
      // Set in the child before the press, as the handler picks its message by the flag's value
      // when the signal arrives.
      committing_flag()->store(committing);
      if (!install_ctrl_c_handler(std::string(EXTRACT_STOP_MESSAGE), std::string(EXTRACT_DROP_MESSAGE))) ::_exit(10);
      ::kill(::getpid(), SIGINT);
      for (int i = 0; i < 200 && !stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Leaves time for a message that is written after the flag is set; leaving at once could cut
      // it off.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::_exit(stop_requested() ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    p.close_write();
    // While a commit is under way the batch is kept, so the plain stop message applies; otherwise
    // the message says that it is dropped.
    EXPECT_EQ(drain(p.r, std::chrono::milliseconds(50)), committing ? EXTRACT_STOP_MESSAGE : EXTRACT_DROP_MESSAGE);
  }
}

TEST(CliCommandsStop, Deadline) {
  const auto now = std::chrono::steady_clock::now();
  // A deadline equal to the moment already counts as passed, so the test needs no sleep.
  EXPECT_TRUE(DeadlinePassed(now)());
  EXPECT_FALSE(DeadlinePassed(now + std::chrono::hours(1))());
}

// ---- password sources

TEST(CliCommandsPassword, Sources) {
  // The rows fix the order of the sources: the option before the environment, and standard input
  // before it too. An empty option is a real, empty password, while an empty variable counts as
  // none. Standard input loses its line break but keeps its blanks; the variable keeps even a
  // trailing line break.
  struct Case {
    const char* name;
    std::optional<std::string> option;
    bool from_stdin;
    std::string stdin_text;
    std::optional<std::string> env;
    std::optional<std::string> password;  // none: expect no password
    std::string error;                    // empty: success
  } cases[] = {
      {"empty option is a password", std::string(""), false, "", std::string("env"), std::string(""), ""},
      {"option wins over env", std::string(" a b "), false, "", std::string("env"), std::string(" a b "), ""},
      {"env used", {}, false, "", std::string("from env\n"), std::string("from env\n"), ""},
      {"empty env is none", {}, false, "", std::string(""), std::nullopt, ""},
      {"unset env is none", {}, false, "", std::nullopt, std::nullopt, ""},
      {"env not utf-8", {}, false, "", std::string("\xff"), std::nullopt, "KESTRUNE_PASSWORD is not valid UTF-8"},
      {"stdin crlf", {}, true, "secret\r\nrest\n", std::string("env"), std::string("secret"), ""},
      {"stdin blanks kept", {}, true, "  \n", {}, std::string("  "), ""},
      {"stdin without line break", {}, true, "tail", {}, std::string("tail"), ""},
      {"stdin empty", {}, true, "", {}, std::nullopt, "--password-stdin found no password on standard input"},
      {"stdin empty line", {}, true, "\r\n", {}, std::nullopt, "--password-stdin found no password on standard input"},
      {"stdin not utf-8",
       {},
       true,
       "\xfe\n",
       {},
       std::nullopt,
       "cannot read the password from standard input: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    Pipe in;
    // Each text is short enough for the pipe's buffer, so it can be written in full before anyone
    // reads.
    ASSERT_EQ(::write(in.w, c.stdin_text.data(), c.stdin_text.size()), static_cast<ssize_t>(c.stdin_text.size()));
    // Without this the rows that have no line break, "tail" and the empty text, would leave the
    // reader waiting for more input.
    in.close_write();
    Secret s;
    s.password = c.option;
    s.password_stdin = c.from_stdin;
    // The lookup is passed in, so a variable set in the tester's own environment cannot change a
    // result.
    auto env = [&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "KESTRUNE_PASSWORD") return c.env;
      return std::nullopt;
    };
    auto r = read_password(s, env, in.r);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : error_of(r.error()));
      // Success without a password is a valid outcome, so the optional itself is compared, not
      // just its text.
      EXPECT_EQ(s.password, c.password) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(error_of(r.error()), c.error) << c.name;
    }
  }
  // Only the first line is taken from standard input.
  Pipe in;
  ASSERT_EQ(::write(in.w, "one\ntwo\n", 8), 8);
  in.close_write();
  Secret s;
  s.password_stdin = true;
  ASSERT_TRUE(read_password(
      s, [](const char*) { return std::optional<std::string>(); }, in.r));
  char rest[8] = {};
  // Of the 8 bytes the first line takes 4, and the other 4 must still be in the pipe: the password
  // is read without taking input that belongs to whatever reads next.
  EXPECT_EQ(::read(in.r, rest, sizeof rest), 4);
  EXPECT_EQ(std::string(rest, 4), "two\n");
}

TEST(CliCommandsPassword, PasswordFile) {
  TempDir dir;
  const fs::path f = dir / "pw";
  const std::string shown = f.string();
  // The mode test looks at reading by others: 0640, open to the group, is accepted, while 0644 and
  // 0604 are refused. A first line of 65535 characters is still a password and one more is too
  // long. Later lines are ignored, so an empty first line is an error even when text follows it.
  struct Case {
    std::string content;
    mode_t mode;
    std::string result;  // the password, or the error
    bool ok;
  } cases[] = {
      {"secret\r\nsecond\n", 0640, "secret", true},
      {"whole file", 0600, "whole file", true},
      {"secret\n", 0644,
       "'" + shown +
           "' can be read by every user of this computer, so it does not keep a password "
           "secret. Run `chmod 600 '" +
           shown + "'` and try again",
       false},
      {"secret\n", 0604,
       "'" + shown +
           "' can be read by every user of this computer, so it does not keep a password "
           "secret. Run `chmod 600 '" +
           shown + "'` and try again",
       false},
      {"\nsecret\n", 0600, "the first line of '" + shown + "' is empty", false},
      {std::string(65536, 'x'), 0600, "the first line of '" + shown + "' is too long to be a password", false},
      {std::string(65535, 'x'), 0600, std::string(65535, 'x'), true},
      {"\xc3(\n", 0600, "cannot read '" + shown + "' as text: stream did not contain valid UTF-8", false},
  };
  for (const Case& c : cases) {
    write_file(f, c.content);
    // Sets the exact mode after the file is written, since the mode at creation also depends on
    // the process's umask.
    ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
    auto r = read_password_source(f);
    if (c.ok) {
      ASSERT_TRUE(r) << error_of(r.error());
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(error_of(r.error()), c.result);
    }
  }
  auto missing = read_password_source(dir / "none");
  ASSERT_FALSE(missing);
  // The text after the colon is the system's reason, so just the beginning is compared.
  EXPECT_EQ(error_of(missing.error()).rfind("cannot open '" + (dir / "none").string() + "': ", 0), 0u);
  auto folder = read_password_source(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(error_of(folder.error()), "'" + dir.path().string() + "' is not a file");
}

// ---- the hidden prompt

namespace {

// A pseudo-terminal: the prompt runs on the slave side as it would on a real terminal, and the
// test types and reads the screen on the master side. Both ends are closed when it goes.
struct Pty {
  int master = -1, slave = -1;
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  // Reads the ECHO bit of the terminal's current settings, which show the change whichever thread
  // or process made it.
  bool echoes() const {
    struct termios t {};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits until the prompt hides the typing; the bound only ends a wait that
  // would never end.
  bool wait_hidden() const {
    for (int i = 0; i < 3000 && echoes(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !echoes();
  }
};

}  // namespace

TEST(CliCommandsPrompt, HidesTheLineAndRestoresEcho) {
  Pty pty;
  ASSERT_TRUE(pty.echoes());
  std::thread typist([&] {
    // Typing waits for the hidden state, because the terminal itself would echo earlier characters
    // and the check for the password on the screen would fail.
    ASSERT_TRUE(pty.wait_hidden());
    ASSERT_EQ(::write(pty.master, "s3cret\r", 7), 7);
  });
  auto r = prompt_password_on(pty.slave);
  // Joined before the first check that can leave the test, as destroying a thread that is still
  // joinable ends the whole program.
  typist.join();
  ASSERT_TRUE(r) << error_of(r.error());
  EXPECT_EQ(*r, "s3cret");
  EXPECT_TRUE(pty.echoes());
  // What the master side can read is what a user would have seen: it must start with the prompt
  // and must not contain the typed text.
  const std::string shown = drain(pty.master, std::chrono::milliseconds(100));
  EXPECT_EQ(shown.rfind("Password: ", 0), 0u) << shown;
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;

  // An empty line is an empty password.
  std::thread enter([&] {
    // Waiting for hidden typing works a second time because the first prompt turned the echo back
    // on; otherwise this would return before the second prompt had begun.
    ASSERT_TRUE(pty.wait_hidden());
    ASSERT_EQ(::write(pty.master, "\n", 1), 1);
  });
  r = prompt_password_on(pty.slave);
  enter.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST(CliCommandsPrompt, EchoComesBackOnFailureAndSignals) {
  // End of input (Ctrl+D) is a failure, and the terminal echoes again.
  {
    Pty pty;
    std::thread typist([&] {
      ASSERT_TRUE(pty.wait_hidden());
      // The byte that Ctrl+D sends. On an empty line it means end of input, which must differ from
      // the empty password that Enter alone gives.
      ASSERT_EQ(::write(pty.master, "\x04", 1), 1);
    });
    auto r = prompt_password_on(pty.slave);
    typist.join();
    EXPECT_FALSE(r);
    EXPECT_TRUE(pty.echoes());
  }
  // A signal whose default ends the process, mid-prompt, with and without
  // the Ctrl+C handler: the process ends and the terminal echoes.
  for (bool handler : {false, true}) {
    Pty pty;
    Pipe err;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(err.w, STDERR_FILENO);
      if (handler && !install_ctrl_c_handler("\nstop\n")) ::_exit(10);
      (void)prompt_password_on(pty.slave);
      ::_exit(11);
    }
    err.close_write();
    // The settings belong to the terminal, which the parent shares, so it can see when the child's
    // prompt is up and send the signal in the middle of it.
    ASSERT_TRUE(pty.wait_hidden());
    const int sig = handler ? SIGINT : SIGTERM;
    ::kill(pid, sig);
    if (handler) {
      // The second press only once the first is answered: two pending at
      // once would be one.
      std::string said;
      // Non-blocking, so the loop below keeps its bound of 10000 tries even if the child says
      // nothing.
      fcntl(err.r, F_SETFL, fcntl(err.r, F_GETFL) | O_NONBLOCK);
      for (int i = 0; i < 10000 && said.find("stop") == std::string::npos; ++i) {
        char buf[64];
        ssize_t n = ::read(err.r, buf, sizeof buf);
        if (n > 0) said.append(buf, static_cast<size_t>(n));
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(said, "\nstop\n") << "the first press was not answered";
      ::kill(pid, SIGINT);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // With the handler the second press ends the child through an exit with 130. Without it the
    // child must still be reported as killed by SIGTERM, so restoring the echo may not swallow the
    // signal.
    if (handler) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 130);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }
    // The parent keeps its own slave end open, so the terminal and its settings outlive the child
    // and can be checked here.
    EXPECT_TRUE(pty.echoes()) << "handler " << handler;
  }
}

// ---- opening an archive

namespace {

// An encrypted ZIP made with the zip tool, and the hooks of one dialogue.
struct Dialogue {
  // Handed out in order, one per prompt; `asked` counts those used.
  std::vector<std::string> answers;
  size_t asked = 0;
  std::string shown;
  // Holds the address of `shown`, which is declared before it and so exists by then. The prompt
  // hook refers to this object too, so a Dialogue has to stay where it was made while its hooks
  // are in use.
  Writer w = Writer::into(&shown, false);
  OpenHooks hooks(bool terminal) {
    OpenHooks h;
    h.stdin_is_terminal = terminal;
    h.err = &w;
    h.prompt = [this]() -> Result<std::string> {
      // Running out of answers acts as a prompt that cannot be shown. It is not counted in
      // `asked`.
      if (asked >= answers.size()) return fail("no terminal");
      return answers[asked++];
    };
    return h;
  }
};

// Gives the secret a shared, still empty slot for a typed password. Copies of the secret point to
// the same slot, so a password typed at one opening is there for the next.
Secret fresh_secret() {
  Secret s;
  s.typed_password = std::make_shared<std::optional<std::string>>();
  return s;
}

bool make_zip(const TempDir& dir, const std::string& name, const std::string& password) {
  write_file(dir / "f.txt", "content of f\n");
  // An empty password leaves out -P and makes a plain archive. Running in the folder stores the
  // entry as "f.txt", and the same file is written again for each archive.
  auto r = run("cd " + sh_quote(dir.path().string()) + " && zip -q " +
               (password.empty() ? std::string() : "-P " + sh_quote(password) + " ") + sh_quote(name) + " f.txt");
  return r.status == 0;
}

}  // namespace

TEST(CliCommandsOpen, PasswordDialogue) {
  NEED_TOOLS("zip");
  QuietAs loud(false);
  TempDir dir;
  ASSERT_TRUE(make_zip(dir, "e.zip", "secret"));
  ASSERT_TRUE(make_zip(dir, "plain.zip", ""));
  ASSERT_TRUE(make_zip(dir, "other.zip", "other"));

  // Unencrypted: no prompt even on a terminal.
  {
    Dialogue d;
    auto r = open_archive(dir / "plain.zip", std::nullopt, std::nullopt, false, fresh_secret(), {}, d.hooks(true));
    ASSERT_TRUE(r) << error_of(r.error());
    EXPECT_EQ(d.asked, 0u);
    EXPECT_EQ(d.shown, "");
  }
  // No password, not a terminal: PasswordNeeded at once, nothing printed.
  {
    Dialogue d;
    auto r = open_archive(dir / "e.zip", std::nullopt, std::nullopt, false, fresh_secret(), {}, d.hooks(false));
    ASSERT_FALSE(r);
    EXPECT_TRUE(holds<PasswordNeeded>(r.error()));
    EXPECT_EQ(d.asked, 0u);
    EXPECT_EQ(d.shown, "");
  }
  // A wrong --password on a terminal: "Incorrect password." then at most
  // three prompts, the last failure without the line.
  {
    Dialogue d;
    // Four answers for three prompts, so a count of 3 shows the limit at work and not a lack of
    // answers.
    d.answers = {"a", "b", "c", "d"};
    Secret s = fresh_secret();
    s.password = "x";
    auto r = open_archive(dir / "e.zip", std::nullopt, std::nullopt, false, s, {}, d.hooks(true));
    ASSERT_FALSE(r);
    EXPECT_TRUE(holds<WrongPassword>(r.error()));
    EXPECT_EQ(d.asked, 3u);
    // One line for the wrong option and one after each of the first two answers. The third wrong
    // answer is reported through the returned error instead.
    EXPECT_EQ(d.shown, "Incorrect password.\nIncorrect password.\nIncorrect password.\n");
    // Wrong answers are not remembered, so the slot for the next archive stays empty.
    EXPECT_FALSE(*s.typed_password);
  }
  // No password: the first prompt comes without a message; three wrong
  // answers show the line twice.
  {
    Dialogue d;
    d.answers = {"a", "b", "c"};
    auto r = open_archive(dir / "e.zip", std::nullopt, std::nullopt, false, fresh_secret(), {}, d.hooks(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(d.asked, 3u);
    // Nothing was tried before the first prompt, so three wrong answers give two lines, one fewer
    // than with a wrong option.
    EXPECT_EQ(d.shown, "Incorrect password.\nIncorrect password.\n");
  }
  // With --password-stdin a wrong password never prompts.
  {
    Dialogue d;
    // The right answer is ready, so a prompt would have opened the archive; the failure and the
    // count of 0 together show that none was made.
    d.answers = {"secret"};
    Secret s = fresh_secret();
    s.password = "x";
    s.password_stdin = true;
    auto r = open_archive(dir / "e.zip", std::nullopt, std::nullopt, false, s, {}, d.hooks(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(d.asked, 0u);
  }
  // A prompt that cannot be shown ends with the attempt's own error.
  {
    Dialogue d;
    auto r = open_archive(dir / "e.zip", std::nullopt, std::nullopt, false, fresh_secret(), {}, d.hooks(true));
    ASSERT_FALSE(r);
    // The error of the opening is kept; the hook's own "no terminal" does not replace it.
    EXPECT_TRUE(holds<PasswordNeeded>(r.error()));
    EXPECT_EQ(d.shown, "");
  }
  // A password typed for one archive is tried first on the next.
  {
    // One secret for all three openings below, each with its own Dialogue, so the counts and lines
    // of one do not mix with those of another.
    Secret s = fresh_secret();
    Dialogue first;
    first.answers = {"secret"};
    ASSERT_TRUE(open_archive(dir / "e.zip", std::nullopt, std::nullopt, false, s, {}, first.hooks(true)));
    EXPECT_EQ(first.asked, 1u);
    EXPECT_EQ(*s.typed_password, std::optional<std::string>("secret"));
    Dialogue same;
    ASSERT_TRUE(open_archive(dir / "e.zip", std::nullopt, std::nullopt, false, s, {}, same.hooks(true)));
    EXPECT_EQ(same.asked, 0u);
    EXPECT_EQ(same.shown, "");
    Dialogue other;
    other.answers = {"other"};
    ASSERT_TRUE(open_archive(dir / "other.zip", std::nullopt, std::nullopt, false, s, {}, other.hooks(true)));
    EXPECT_EQ(other.asked, 1u);
    // The remembered password is tried first and fails. The line says where it came from, since a
    // plain "Incorrect password." would puzzle a user who has typed nothing for this archive.
    EXPECT_EQ(other.shown, "The password typed for an earlier archive does not open this one.\n");
    // The newer password replaces the older one: the slot holds a single password, the last that
    // opened an archive.
    EXPECT_EQ(*s.typed_password, std::optional<std::string>("other"));
  }
}

TEST(CliCommandsOpen, FolderIsRefusedWithPackAdvice) {
  TempDir dir;
  fs::create_directory(dir / "d");
  Dialogue d;
  // The hooks offer a terminal, but a folder is refused with advice before a password could
  // matter. The message names the path twice, the second time inside a command that can be run as
  // it is.
  auto r = open_archive(dir / "d", std::nullopt, std::nullopt, false, fresh_secret(), {}, d.hooks(true));
  ASSERT_FALSE(r);
  const std::string p = (dir / "d").string();
  EXPECT_EQ(error_of(r.error()),
            p + " is a folder, not an archive. To pack it into a ZIP, run `kestrune pack " + p + "`");
}

// ---- checksum reports

TEST(CliCommandsChecks, ChecksumReports) {
  QuietAs loud(false);
  std::string out, err;
  Writer o = Writer::into(&out, false), e = Writer::into(&err, false);
  // The first field is optional: "SHA-256" opens the line with its name, and the next call,
  // without one, falls back to "Checksum". Neither gives an exit status, so the caller carries on.
  EXPECT_EQ(report_checksum(ChecksumPassed{"SHA-256", "the archive is ab."}, o, e), std::nullopt);
  EXPECT_EQ(report_checksum(ChecksumPassed{std::nullopt, "2 of 3 volumes checked against S."}, o, e), std::nullopt);
  EXPECT_EQ(report_checksum(NothingChecked{}, o, e), std::nullopt);
  // The failure returns the status to exit with and writes to the error stream, so standard output
  // holds just the two lines of the passes.
  EXPECT_EQ(report_checksum(Error("mismatch"), o, e), std::optional<ExitStatus>(ExitStatus::Damaged));
  EXPECT_EQ(out, "SHA-256 matches: the archive is ab.\nChecksum matches: 2 of 3 volumes checked against S.\n");
  EXPECT_EQ(err, "error: mismatch\n");
}

TEST(CliCommandsChecks, SumsFileBesideTheArchive) {
  NEED_TOOLS("zip");
  QuietAs loud(false);
  TempDir dir;
  ASSERT_TRUE(make_zip(dir, "t.zip", ""));
  // Started in the archive's folder so that the sums file names it as "t.zip", the form in which
  // it is then found beside the archive.
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && sha256sum t.zip > SHA256SUMS").status, 0);
  auto s = storage::open(dir / "t.zip", false);
  ASSERT_TRUE(s);
  auto entry = sha256::find_sums_entry(**s);
  ASSERT_TRUE(entry);
  std::string out;
  Writer o = Writer::into(&out, false);
  auto ok = check_sums_file(**s, *entry, o);
  ASSERT_TRUE(std::holds_alternative<ChecksumPassed>(ok));
  EXPECT_EQ(out, "Found SHA256SUMS: checking the archive against it (--no-checksum-file skips this).\n");
  EXPECT_EQ(std::get<ChecksumPassed>(ok).algorithm, std::optional<std::string>("SHA-256"));

  // One flipped byte: the sentence, then the advice of a command that can skip it.
  std::string bytes = testing_support::read_file(dir / "t.zip");
  // One changed bit at the middle leaves the length alone, so a check of the size could not notice
  // it.
  bytes[bytes.size() / 2] ^= 1;
  write_file(dir / "t.zip", bytes);
  auto flipped = storage::open(dir / "t.zip", false);
  ASSERT_TRUE(flipped);
  // The entry is looked up again through the new storage; the sums file still holds the digest of
  // the unchanged archive.
  auto bad = check_sums_file(**flipped, *sha256::find_sums_entry(**flipped), o);
  ASSERT_TRUE(std::holds_alternative<Error>(bad));
  const std::string text = error_of(std::get<Error>(bad));
  // The expected and the actual digest come next and depend on the archive made in this run, so
  // the sentence is checked at its two ends.
  EXPECT_EQ(text.rfind("the archive's SHA-256 does not match: a partial or different download? Expected ", 0), 0u)
      << text;
  EXPECT_TRUE(
      text.ends_with(". Nothing was modified. If SHA256SUMS is not for this archive, --no-checksum-file skips it"))
      << text;
  // False leaves the option's advice out, and the message then stops at "Nothing was modified".
  auto plain = check_sums_file(**flipped, *sha256::find_sums_entry(**flipped), o, false);
  EXPECT_TRUE(error_of(std::get<Error>(plain)).ends_with(". Nothing was modified"));
}
