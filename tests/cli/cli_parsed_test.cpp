// From argv to records: what each option of the line fills in, aliases, paths
// that are not text, and tables the records cannot be built from.
#include <gtest/gtest.h>

#include "cli/app.hpp"
#include "cli/cli_helpers.hpp"
#include "cli/parsed.hpp"

using namespace kestrune;

using namespace cli;
using testing_support::join;
using testing_support::line;
using testing_support::record;

// Turns argument lists into typed records and compares the fields, through `record<T>` for one
// subcommand's record and `line` for the whole result or its error text. The tests go from single
// options to defaults, aliases and paths that are not UTF-8. The last one skips the parser and
// hands build_cli tables filled in by hand, to reach errors about a missing subcommand or value.
TEST(Records, WaitForSpaceTakesItsValueOnlyAfterEquals) {
  // Without the equals sign, 30m is a second archive and the option falls back to one hour, 3600
  // seconds. With it, 30m is 30 * 60 = 1800 seconds.
  Extract e = record<Extract>({"x", "a.zip", "--wait-for-space", "30m"});
  ASSERT_EQ(e.target.archives.size(), 2u);
  EXPECT_EQ(e.target.archives[0], "a.zip");
  EXPECT_EQ(e.target.archives[1], "30m");
  EXPECT_EQ(e.wait_for_space, std::chrono::seconds(3600));
  EXPECT_EQ(record<Extract>({"extract", "a.zip", "--wait-for-space=30m"}).wait_for_space, std::chrono::seconds(1800));
  EXPECT_EQ(record<Extract>({"extract", "a.zip", "--wait-for-space"}).wait_for_space, std::chrono::seconds(3600));
  // Not given at all leaves the field empty, which is how the record tells "do not wait" from
  // "wait the usual hour".
  EXPECT_FALSE(record<Extract>({"extract", "a.zip"}).wait_for_space);
}

TEST(Records, BracketsAndCommasStayAsTyped) {
  // One argument must stay one value. Splitting at the comma would turn the archive [a,b] into two
  // names, and such names are legal on disk.
  Extract e = record<Extract>({"extract", "[a,b]", "--only", "[x]", "--exclude", "a,b"});
  ASSERT_EQ(e.target.archives.size(), 1u);
  EXPECT_EQ(e.target.archives[0], "[a,b]");
  ASSERT_EQ(e.only.size(), 1u);
  EXPECT_EQ(e.only[0], "[x]");
  ASSERT_EQ(e.exclude.size(), 1u);
  EXPECT_EQ(e.exclude[0], "a,b");
}

TEST(Records, OnlyTakesOneValuePerOccurrence) {
  // If --only took every word after it, b would become a second path to extract and no archive
  // would be left.
  Extract e = record<Extract>({"extract", "--only", "a", "b"});
  ASSERT_EQ(e.only.size(), 1u);
  EXPECT_EQ(e.only[0], "a");
  ASSERT_EQ(e.target.archives.size(), 1u);
  EXPECT_EQ(e.target.archives[0], "b");

  // Giving the option again adds to the list in the order typed; it neither replaces the first
  // value nor counts as a repeated option.
  Extract twice = record<Extract>({"x", "a.zip", "--only", "docs", "--only", "bin/tool.exe"});
  ASSERT_EQ(twice.only.size(), 2u);
  EXPECT_EQ(twice.only[0], "docs");
  EXPECT_EQ(twice.only[1], "bin/tool.exe");
}

TEST(Records, ExtractDefaults) {
  Extract e = record<Extract>({"extract", "a.zip"});
  ASSERT_EQ(e.target.archives.size(), 1u);
  EXPECT_FALSE(e.target.output);
  EXPECT_FALSE(e.target.parts || e.keep.keep_archive || e.replace.replace || e.replace.skip_existing ||
               e.replace.keep_both || e.verify_first || e.no_checksum_file || e.yes || e.nested || e.skip_damaged ||
               e.salvage || e.target.secret.password_stdin);
  // The reserve is never empty: with no --keep-free it is 2 GB counted in thousands, 2000000000
  // bytes.
  EXPECT_EQ(e.space.keep_free, 2000000000u);
  EXPECT_FALSE(e.writers);
  EXPECT_FALSE(e.sha256);
  EXPECT_FALSE(e.target.secret.name_encoding);
  EXPECT_TRUE(e.only.empty());
  EXPECT_TRUE(e.exclude.empty());
  // Two levels are checked here: the cell for a typed password exists from the start, and what it
  // holds is still empty. The assertion comes first because the next line dereferences the cell.
  ASSERT_TRUE(e.target.secret.typed_password);
  EXPECT_FALSE(*e.target.secret.typed_password);
}

TEST(Records, ExtractFilledFromEveryOption) {
  // 64 hexadecimal digits make 32 bytes, and each pair "aa" becomes the byte 0xaa.
  std::string hex(64, 'a');
  Extract e = record<Extract>({"x",
                               "a.zip",
                               "b.7z",
                               "-o",
                               "out",
                               "--parts",
                               "-p",
                               "pw",
                               "--name-encoding",
                               "sjis",
                               "--keep-archive",
                               "--skip-existing",
                               "--verify-first",
                               "--sha256",
                               hex,
                               "--no-checksum-file",
                               "--keep-free=500MB",
                               "-y",
                               "--exclude",
                               "e",
                               "--writers",
                               "04"});
  ASSERT_EQ(e.target.archives.size(), 2u);
  EXPECT_EQ(e.target.archives[1], "b.7z");
  EXPECT_EQ(e.target.output, fs::path("out"));
  EXPECT_TRUE(e.target.parts);
  EXPECT_EQ(e.target.secret.password, "pw");
  // sjis is another spelling of cp932, so both end in the same enum value.
  EXPECT_EQ(e.target.secret.name_encoding, NameEncoding::Cp932);
  EXPECT_TRUE(e.keep.keep_archive);
  EXPECT_TRUE(e.replace.skip_existing);
  EXPECT_TRUE(e.verify_first);
  ASSERT_TRUE(e.sha256);
  EXPECT_EQ((*e.sha256)[0], 0xaa);
  EXPECT_TRUE(e.no_checksum_file);
  // MB is a decimal unit: 500 * 1000000, not 500 * 1048576.
  EXPECT_EQ(e.space.keep_free, 500000000u);
  EXPECT_TRUE(e.yes);
  // A leading zero is accepted and the text is read as decimal, so "04" means four writers.
  EXPECT_EQ(e.writers, WritersSetting{4u});
  EXPECT_EQ(e.exclude.size(), 1u);
}

TEST(Records, SharedCellIsSharedByCopies) {
  List l = record<List>({"l", "a.zip", "--password", "x"});
  EXPECT_EQ(l.secret.password, "x");
  // Copying the record copies the handle to the cell, not the cell, so a password typed while
  // working on one copy is seen through the other.
  List copy = l;
  *copy.secret.typed_password = "typed";
  EXPECT_EQ(*l.secret.typed_password, "typed");
}

// Restore keeps the password and its stdin flag directly in the record, where List and Extract
// reach them through `secret`.
TEST(Records, RestoreHasItsOwnPasswordFields) {
  Restore r = record<Restore>({"restore", "game.zip", "-o", "Games", "--password", "s"});
  EXPECT_EQ(r.archive, "game.zip");
  EXPECT_EQ(r.output, fs::path("Games"));
  EXPECT_EQ(r.password, "s");
  EXPECT_FALSE(r.password_stdin);
}

TEST(Records, PackLevelAndReserve) {
  Pack p = record<Pack>({"pack", "site"});
  EXPECT_EQ(p.folder, "site");
  EXPECT_FALSE(p.level);
  EXPECT_EQ(p.keep_free, 2000000000u);
  // The level stays empty in the record when it is not given; pack_method is what fills in 6.
  EXPECT_EQ(pack_method(p), (PackMethod{false, 6}));
  Pack nine = record<Pack>({"pack", "site", "--keep-source", "--level", "9", "-o", "s.zip"});
  EXPECT_EQ(nine.level, 9u);
  EXPECT_TRUE(nine.keep_source);
  EXPECT_EQ(nine.output, fs::path("s.zip"));
  EXPECT_EQ(pack_method(nine), (PackMethod{false, 9}));
  // Storing is a flag of the method, separate from its level.
  EXPECT_TRUE(pack_method(record<Pack>({"pack", "site", "--store", "--keep-source"})).store);
  Pack restore = record<Pack>({"pack", "site.zip", "--restore", "--into", "site", "--keep-free", "1GB"});
  EXPECT_TRUE(restore.restore);
  EXPECT_EQ(restore.into, fs::path("site"));
  EXPECT_EQ(restore.keep_free, 1000000000u);
}

TEST(Records, QuietBeforeOrAfterTheSubcommand) {
  // The flag belongs to the whole line and not to a subcommand's record, so its place does not
  // matter. In -qy two short flags share one dash.
  for (auto args : std::vector<std::vector<std::string>>{{"--quiet", "check", "a.zip"},
                                                         {"check", "a.zip", "--quiet"},
                                                         {"-q", "extract", "a.zip"},
                                                         {"extract", "a.zip", "-q"},
                                                         {"extract", "-qy", "a.zip"}}) {
    auto cli = line(args);
    ASSERT_TRUE(cli) << join(args) << ": " << cli.error();
    EXPECT_TRUE(cli->quiet) << join(args);
  }
  EXPECT_FALSE(line({"check", "a.zip"})->quiet);
}

TEST(Records, AliasesNameTheirSubcommands) {
  EXPECT_TRUE(std::holds_alternative<Check>(line({"c", "game.zip", "--keep-archive"})->command));
  EXPECT_TRUE(std::holds_alternative<List>(line({"l", "game.zip"})->command));
  // The qualifier is needed: a test body is a member of a class derived from testing::Test, so a
  // bare Test would name that base class.
  EXPECT_TRUE(std::holds_alternative<cli::Test>(line({"t", "game.zip"})->command));
  EXPECT_TRUE(std::holds_alternative<Man>(line({"man"})->command));
  EXPECT_EQ(record<Completions>({"completions", "powershell"}).shell, Shell::PowerShell);
  EXPECT_EQ(record<Completions>({"completions", "zsh"}).shell, Shell::Zsh);
  // Only the listed aliases count. A shortened name such as ex is refused even though it could
  // mean nothing but extract.
  for (std::string no_alias : {"r", "p", "m", "ex"}) EXPECT_FALSE(line({no_alias, "a"})) << no_alias;
}

TEST(Records, PathsNeedNotBeText) {
  // A lone 0xe9 byte is not valid UTF-8, yet a file may be called that, so the path must come
  // through byte for byte.
  std::string raw = "caf\xe9.zip";
  Extract e = record<Extract>({"extract", raw, "-o", "d\xff"});
  EXPECT_EQ(e.target.archives[0].native(), raw);
  EXPECT_EQ(e.target.output->native(), "d\xff");
  // A password is text, so the same kind of byte that a path may hold is a usage error here.
  auto bad = line({"extract", "a.zip", "--password", "p\xff"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid UTF-8 was detected in one or more arguments");
}

TEST(Records, EverythingAfterDoubleDashIsAnArchive) {
  // After the double dash nothing is an option any more: --yes names an archive, and the yes flag
  // stays off.
  Extract e = record<Extract>({"extract", "--", "--yes", "-"});
  ASSERT_EQ(e.target.archives.size(), 2u);
  EXPECT_EQ(e.target.archives[0], "--yes");
  EXPECT_EQ(e.target.archives[1], "-");
  EXPECT_FALSE(e.yes);
}

TEST(Records, BuildingFromAnIncompleteTableIsAUsageError) {
  EXPECT_EQ(build_cli(ParsedLine{}).error(), "a subcommand is required but one was not provided");
  ParsedLine odd;
  odd.subcommand = "frobnicate";
  EXPECT_EQ(build_cli(odd).error(), "the subcommand 'frobnicate' wasn't recognized");
  // Parsing `pack site` yields a reserve of 2000000000, but this table was filled by hand and has
  // none. The builder reports the missing value instead of making one up.
  ParsedLine no_reserve;
  no_reserve.subcommand = "pack";
  no_reserve.sub.values["folder"] = {"site"};
  EXPECT_EQ(build_cli(no_reserve).error(), "the following required argument was not provided: keep_free");
}
