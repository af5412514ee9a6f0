// The checks before a run: count texts, notes on existing files, and the
// checksum reports with the sums file beside the archive.
#include <gtest/gtest.h>

#include "cli/checks.hpp"
#include "cli/cli_helpers.hpp"
#include "cli/output.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace cli;
using testing_support::error_of;
using testing_support::make_zip;
using testing_support::QuietAs;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;

// Zero takes the plural like two; one alone is singular, in the noun and, for the last text, in
// the verb too ("exists").
TEST(CliCommandsTexts, CountTexts) {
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
  // The number runs through the whole sentence: "copy" and "it" for one file become "copies" and
  // "them" for three.
  EXPECT_EQ(keep_both_note(3),
            "3 existing files will be kept, and the archive's copies added beside them under a new name such as name "
            "(2).ext");
}

TEST(CliCommandsTexts, ExistingFileNotes) {
  QuietAs loud(false);
  std::string out;
  // False gives plain text; the writer made with true further down puts the note in dim escape
  // codes.
  Writer w = Writer::into(&out, false);
  note_existing_files_check(ExistingPolicy::KeepBoth, 1, w);
  note_existing_files_check(ExistingPolicy::None, 2, w);
  note_existing_files_check(ExistingPolicy::Replace, 0, w);  // nothing for none in the way
  // The extract wording for the same policy: replaced files are deleted when the extraction
  // completes. Four calls so far, but three lines, as the count of 0 writes nothing.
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
  // Declared after `loud`, so it is undone first and each restores what it found. Under it neither
  // note writes anything, whatever its count.
  QuietAs quiet(true);
  std::string none;
  Writer q = Writer::into(&none, false);
  note_existing_files_check(ExistingPolicy::None, 2, q);
  note_damaged_so_far(3, q);
  EXPECT_EQ(none, "");
}

TEST(CliCommandsChecks, ChecksumReports) {
  QuietAs loud(false);
  std::string out, err;
  Writer o = Writer::into(&out, false), e = Writer::into(&err, false);
  // A pass returns no exit status, so the run goes on. The algorithm's name opens the sentence;
  // without one, the next call's line starts with "Checksum".
  EXPECT_EQ(report_checksum(ChecksumPassed{"SHA-256", "the archive is ab."}, o, e), std::nullopt);
  EXPECT_EQ(report_checksum(ChecksumPassed{std::nullopt, "2 of 3 volumes checked against S."}, o, e), std::nullopt);
  EXPECT_EQ(report_checksum(NothingChecked{}, o, e), std::nullopt);
  // A mismatch is the one outcome here that gives an exit status, and the one that goes to the
  // error writer.
  EXPECT_EQ(report_checksum(Error("mismatch"), o, e), std::optional<ExitStatus>(ExitStatus::Damaged));
  EXPECT_EQ(out, "SHA-256 matches: the archive is ab.\nChecksum matches: 2 of 3 volumes checked against S.\n");
  EXPECT_EQ(err, "error: mismatch\n");
}

TEST(CliCommandsChecks, SumsFileBesideTheArchive) {
  NEED_TOOLS("zip");
  QuietAs loud(false);
  TempDir dir;
  ASSERT_TRUE(make_zip(dir, "t.zip", ""));
  // Run inside the folder, so the sums file lists the bare name "t.zip" rather than a full path.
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
  // Flipping one bit in the middle keeps the size the same, so the digest is what tells the two
  // archives apart.
  bytes[bytes.size() / 2] ^= 1;
  write_file(dir / "t.zip", bytes);
  // Opened afresh, and the sums entry is looked up from this storage, so the check runs against
  // the changed bytes.
  auto flipped = storage::open(dir / "t.zip", false);
  ASSERT_TRUE(flipped);
  auto bad = check_sums_file(**flipped, *sha256::find_sums_entry(**flipped), o);
  ASSERT_TRUE(std::holds_alternative<Error>(bad));
  const std::string text = error_of(std::get<Error>(bad));
  // The digests that follow differ from one made archive to the next, so the start and the end of
  // the sentence are compared and the middle is left out.
  EXPECT_EQ(text.rfind("the archive's SHA-256 does not match: a partial or different download? Expected ", 0), 0u)
      << text;
  EXPECT_TRUE(
      text.ends_with(". Nothing was modified. If SHA256SUMS is not for this archive, --no-checksum-file skips it"))
      << text;
  // The last argument, false, drops the advice about --no-checksum-file, for a command without
  // that option; the sentence then ends at "Nothing was modified".
  auto plain = check_sums_file(**flipped, *sha256::find_sums_entry(**flipped), o, false);
  EXPECT_TRUE(error_of(std::get<Error>(plain)).ends_with(". Nothing was modified"));
}
