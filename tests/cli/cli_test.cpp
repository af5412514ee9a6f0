// The command line from argv to records: value parsers, the parser's usage
// errors, the records, the help texts, the colour rule and error reporting.
#include <gtest/gtest.h>

#include <map>

#include "cli/app.hpp"
#include "cli/completions.hpp"
#include "cli/confirm.hpp"
#include "cli/definition.hpp"
#include "cli/help.hpp"
#include "cli/pack_remove.hpp"
#include "cli/parser.hpp"
#include "cli/records.hpp"
#include "cli/status.hpp"
#include "cli/stdin.hpp"
#include "cli/values.hpp"
#include "core/archive/archive_errors.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace cli;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Parses and builds the records; the usage message when the line is refused.
std::expected<Cli, std::string> line(const std::vector<std::string>& args) {
  // The line goes through the two stages the program uses: parse() checks it against the
  // definition, then build_cli() turns the parsed table into typed records. Either stage can
  // refuse, and both refusals reach the caller as a plain string.
  Command def = cli_command();
  auto parsed = parse(def, args);
  if (!parsed) {
    // parse() also reports --help and --version through its error side, so a stop that is not a
    // usage error becomes a fixed placeholder text. A test that passes such a line by mistake then
    // fails with a readable reason.
    if (parsed.error().kind != ParseExit::Usage) return std::unexpected("(stopped for help or version)");
    return std::unexpected(parsed.error().message);
  }
  return build_cli(std::move(*parsed));
}

// Gives the test the record of the subcommand it expects. The checks are EXPECT, not ASSERT,
// because an ASSERT macro can only return from a void function and this one returns T. After a
// failure it hands back an empty T, so T must be default-constructible, and the test goes on to
// report further mismatches.
template <class T>
T record(const std::vector<std::string>& args) {
  auto cli = line(args);
  EXPECT_TRUE(cli) << (cli ? "" : cli.error());
  if (!cli) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(cli->command));
  // The failed expectation above does not stop the function, so the same test is repeated here.
  // Without it std::get would throw std::bad_variant_access when the line built another
  // subcommand's record.
  if (!std::holds_alternative<T>(cli->command)) return T{};
  return std::get<T>(cli->command);
}

// Joins the arguments with single spaces for failure messages: {"x", "a.zip"} becomes "x a.zip".
// The separator depends on whether the text so far is empty, so an empty first argument leaves no
// trace. The result is for reading and is not quoted for a shell.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

// The text checked is what render_help returns; buf just gives the Writer somewhere to point.
// Colour is off so that the expected strings need no escape codes. The path starts with the
// program's own name, as in {"kestrune", "extract"}.
std::string long_help(const std::vector<std::string>& path) {
  std::string buf;
  Writer plain = Writer::into(&buf, false);
  return render_help(cli_command(), path, true, plain);
}

// Differs from long_help in the third argument alone, which selects the short form.
std::string short_help(const std::vector<std::string>& path) {
  std::string buf;
  Writer plain = Writer::into(&buf, false);
  return render_help(cli_command(), path, false, plain);
}

}  // namespace

// ---- Value parsers ----

TEST(Values, SizesAccepted) {
  struct Row {
    std::string in;
    uint64_t bytes;
  };
  // Units without "i" are decimal and those with it binary, in any letter case: 1.5 GiB is 1.5 *
  // 1073741824 = 1610612736, while "4 G" is 4000000000. Fractions of a byte are dropped, so 0.1
  // gives 0. The 1.001KB row expects 1000, so a parser that rounds or computes in exact decimals,
  // giving 1001, fails it. The last row has a no-break space in front and an ideographic space
  // behind, which must be trimmed like ASCII blanks.
  for (const Row& r :
       {Row{"2GB", 2000000000}, Row{"1.5 GiB", 1610612736}, Row{"  3 mb  ", 3000000}, Row{"1K", 1000},
        Row{"10kib", 10240}, Row{"512", 512}, Row{"512B", 512}, Row{"0", 0}, Row{"0.1", 0}, Row{"5.", 5},
        Row{".5k", 500}, Row{"1.001KB", 1000}, Row{"2tib", 2199023255552}, Row{"\u00a04 G\u3000", 4000000000}}) {
    auto v = parse_size(r.in);
    // ASSERT stops the test before *v is read from a failed parse. The streamed v.error() is
    // evaluated only when the assertion fails, which is when there is an error to read.
    ASSERT_TRUE(v) << r.in << ": " << v.error();
    EXPECT_EQ(*v, r.bytes) << r.in;
  }
}

TEST(Values, SizesRefusedWithTheirSentence) {
  struct Row {
    std::string in;
    std::string message;
  };
  // Three different refusals are told apart. Text with no leading number, a sign or a second point
  // is not a size; a number followed by unknown letters is a unit error, so "1e9" is read as 1
  // with the unit "e9". 20000000TB is 2 * 10^19 bytes, above the 64-bit limit of about 1.8 *
  // 10^19. The largest uint64_t value is refused as well, so the accepted range ends below it. The
  // messages quote the trimmed text: " . " appears as '.'.
  for (const Row& r : {
           Row{"", "'' is not a valid size, such as 500MB or 2GB"},
           Row{" . ", "'.' is not a valid size, such as 500MB or 2GB"},
           Row{"1.2.3", "'1.2.3' is not a valid size, such as 500MB or 2GB"},
           Row{"GB", "'GB' is not a valid size, such as 500MB or 2GB"},
           Row{"abc", "'abc' is not a valid size, such as 500MB or 2GB"},
           Row{"1e9", "unknown unit in '1e9'. Use B, KB, MB, GB, TB, KiB, MiB, GiB or TiB"},
           Row{"5 XB", "unknown unit in '5 XB'. Use B, KB, MB, GB, TB, KiB, MiB, GiB or TiB"},
           Row{"1 Ki", "unknown unit in '1 Ki'. Use B, KB, MB, GB, TB, KiB, MiB, GiB or TiB"},
           Row{"3PB", "unknown unit in '3PB'. Use B, KB, MB, GB, TB, KiB, MiB, GiB or TiB"},
           Row{"-5GB", "'-5GB' is not a valid size, such as 500MB or 2GB"},
           Row{"20000000TB", "'20000000TB' is too large a size"},
           Row{"18446744073709551615", "'18446744073709551615' is too large a size"},
       }) {
    auto v = parse_size(r.in);
    ASSERT_FALSE(v) << r.in;
    EXPECT_EQ(v.error(), r.message);
  }
}

TEST(Values, DurationsAccepted) {
  struct Row {
    std::string in;
    long seconds;
  };
  // A bare number means seconds, and units ignore case. The upper limit is inclusive: 365d and
  // 8760h both come to 31536000 seconds and are accepted, while 366d is refused in the next test.
  for (const Row& r : {Row{"90", 90}, Row{"30m", 1800}, Row{"2 H", 7200}, Row{"365d", 31536000}, Row{"8760h", 31536000},
                       Row{" 5s ", 5}, Row{"1D", 86400}}) {
    auto v = parse_duration(r.in);
    ASSERT_TRUE(v) << r.in << ": " << v.error();
    EXPECT_EQ(v->count(), r.seconds) << r.in;
  }
}

TEST(Values, DurationsRefusedWithTheirSentence) {
  // The two sentences separate a well-formed time outside the limits from text that is not a time
  // at all. Each row picks the one it expects and passes the text to be quoted.
  auto range = [](std::string t) { return "'" + t + "' must be between 1 second and 365 days"; };
  auto invalid = [](std::string t) { return "'" + t + "' is not a valid time, such as 30m, 2h or 90 (seconds)"; };
  struct Row {
    std::string in;
    std::string message;
  };
  // The long numbers mark where one sentence gives way to the other. 10^19 still fits in 64
  // unsigned bits, so it is read and found out of range; 99999999999999999999 does not fit and
  // counts as invalid. 9999999999999999d fits as a number but overflows once multiplied by 86400,
  // and must still be reported as out of range, not wrapped to some accepted value. Fractions,
  // signs and longer unit words such as "min" are invalid.
  for (const Row& r : {Row{"0", range("0")}, Row{"0s", range("0s")}, Row{"366d", range("366d")},
                       Row{"10000000000000000000", range("10000000000000000000")},
                       Row{"9999999999999999d", range("9999999999999999d")}, Row{"1.5h", invalid("1.5h")},
                       Row{"h", invalid("h")}, Row{"-5m", invalid("-5m")}, Row{"+5m", invalid("+5m")},
                       Row{"1w", invalid("1w")}, Row{"30min", invalid("30min")}, Row{"", invalid("")},
                       Row{"99999999999999999999", invalid("99999999999999999999")}}) {
    auto v = parse_duration(r.in);
    ASSERT_FALSE(v) << r.in;
    EXPECT_EQ(v.error(), r.message);
  }
}

TEST(Values, NameEncodingAliases) {
  struct Row {
    std::string in;
    NameEncoding e;
  };
  // Case, spaces, hyphens and underscores do not matter in these names, and several names share
  // one value: windows-31j maps to Cp932, GB-18030 to Gbk and uhc to EucKr.
  for (const Row& r :
       {Row{"Shift_JIS", NameEncoding::Cp932}, Row{"windows-31j", NameEncoding::Cp932},
        Row{"Windows 1251", NameEncoding::Cp1251}, Row{"IBM437", NameEncoding::Cp437},
        Row{"GB-18030", NameEncoding::Gbk}, Row{"big5", NameEncoding::Big5}, Row{"EUC_KR", NameEncoding::EucKr},
        Row{"uhc", NameEncoding::EucKr}, Row{"cp866", NameEncoding::Cp866}, Row{"UTF-8", NameEncoding::Utf8}}) {
    auto v = name_encoding_from_name(r.in);
    ASSERT_TRUE(v) << r.in;
    EXPECT_EQ(*v, r.e) << r.in;
  }
  // An encoding has two spellings: the display form may carry a second name in brackets, while the
  // plain name is the lower-case word that the option's error message lists.
  EXPECT_EQ(name_encoding_display(NameEncoding::Cp932), "CP932 (Shift-JIS)");
  EXPECT_EQ(name_encoding_name(NameEncoding::EucKr), "euc-kr");
  // Ignoring separators must not turn into ignoring leftovers: "cp 9 3 2 x" closes up to cp932x,
  // which is no known name. The message quotes the text as typed, spaces included.
  for (std::string bad : {"latin1", "", "utf16", "cp 9 3 2 x"}) {
    auto v = name_encoding_from_name(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error(),
              "unknown name encoding '" + bad + "'. Use one of cp437, cp932, gbk, big5, euc-kr, cp866, cp1251, utf-8");
  }
}

TEST(Values, WriterSettings) {
  EXPECT_EQ(*parse_writers("auto"), WritersSetting{WritersAuto{}});
  // "0" and "1" mean off as exact words, not as numbers: the refused list below holds "00" and
  // "+1", which have the same numeric values.
  for (std::string off : {"off", "0", "1"}) EXPECT_EQ(*parse_writers(off), WritersSetting{WritersOff{}}) << off;
  struct Row {
    std::string in;
    uint32_t n;
  };
  // Numbers may carry a plus sign and leading zeros and are read as decimal, so "04" is 4 and
  // "0000016" is 16, the top of the range.
  for (const Row& r : {Row{"2", 2}, Row{"04", 4}, Row{"+16", 16}, Row{"0000016", 16}})
    EXPECT_EQ(*parse_writers(r.in), WritersSetting{r.n}) << r.in;
  // Unlike sizes and durations, this parser neither trims blanks nor ignores case, so " 4", "4 ",
  // "Off" and "AUTO" are refused. A number too long for the integer type gets the same sentence as
  // other bad input, so callers see a single error text here.
  for (std::string bad :
       {"17", "AUTO", "", "Off", " 4", "4 ", "-2", "+", "00", "+1", "1.0", "99999999999999999999999"}) {
    auto v = parse_writers(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error(), "expected auto, off or a number from 2 to 16");
  }
}

TEST(Values, Sha256Digests) {
  // The digest mixes upper and lower case on purpose, and the trailing newline stands for text
  // read from a file or pasted. Two digits make one byte, so byte 15 comes from the upper-case FF
  // in the middle and byte 31 from the lower-case ff at the end.
  std::string hex = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  auto d = parse_sha256(hex + "\n");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[0], 0x00);
  EXPECT_EQ((*d)[1], 0x11);
  EXPECT_EQ((*d)[15], 0xFF);
  EXPECT_EQ((*d)[31], 0xFF);
  EXPECT_EQ(parse_sha256(hex.substr(1)).error(),
            "a SHA-256 is 64 hexadecimal digits, and \"" + hex.substr(1) + "\" is not");
  // 128 hexadecimal digits are the length of a SHA-512, so this refusal adds where such a digest
  // can be used. The quoted text has lost its surrounding blanks, which shows that trimming comes
  // before the length check.
  EXPECT_EQ(parse_sha256(" " + hex + hex + " ").error(),
            "a SHA-256 is 64 hexadecimal digits, and \"" + hex + hex +
                "\" is not. It is a SHA-512, which is checked when saved next to the archive as ARCHIVE.sha512 (the "
                "archive's name followed by .sha512)");
  // The right length with one wrong character at the very end: all 64 characters have to be
  // checked, and the plain sentence is used.
  std::string not_hex = hex.substr(0, 63) + "g";
  EXPECT_EQ(parse_sha256(not_hex).error(), "a SHA-256 is 64 hexadecimal digits, and \"" + not_hex + "\" is not");
}

TEST(Values, LevelsAreDecimal) {
  EXPECT_EQ(*parse_level("9"), 9u);
  EXPECT_EQ(*parse_level("1"), 1u);
  EXPECT_EQ(*parse_level("09"), 9u);
  // "011" is the telling row: read as octal it would be 9 and pass, but read as decimal it is 11
  // and out of range. "0x5" guards against hexadecimal in the same way.
  for (std::string bad : {"011", "0", "10", "fast", "", "-1", "0x5"}) EXPECT_FALSE(parse_level(bad)) << bad;
  // The message shows the number as parsed, 11, not the text as typed, 011. The parser's usage
  // error puts the typed form in front of it.
  EXPECT_EQ(parse_level("011").error(), "11 is not in 1..=9");
}

// ---- From argv to records ----

TEST(Records, WaitForSpaceTakesItsValueOnlyAfterEquals) {
  // The value is optional, so a separate word after the option cannot belong to it: "30m" becomes
  // the second archive and the wait takes its default of 3600 seconds. Taking the next word
  // instead would swallow an archive name in a line such as `--wait-for-space a.zip`.
  Extract e = record<Extract>({"x", "a.zip", "--wait-for-space", "30m"});
  ASSERT_EQ(e.target.archives.size(), 2u);
  EXPECT_EQ(e.target.archives[0], "a.zip");
  EXPECT_EQ(e.target.archives[1], "30m");
  EXPECT_EQ(e.wait_for_space, std::chrono::seconds(3600));
  EXPECT_EQ(record<Extract>({"extract", "a.zip", "--wait-for-space=30m"}).wait_for_space, std::chrono::seconds(1800));
  EXPECT_EQ(record<Extract>({"extract", "a.zip", "--wait-for-space"}).wait_for_space, std::chrono::seconds(3600));
  // Without the option the field stays empty, which keeps "do not wait" distinct from the one-hour
  // default of the bare option.
  EXPECT_FALSE(record<Extract>({"extract", "a.zip"}).wait_for_space);
}

TEST(Records, BracketsAndCommasStayAsTyped) {
  // Archive names and patterns may contain these characters, so no value is split at commas or
  // unwrapped from brackets: "a,b" is one exclusion, not two.
  Extract e = record<Extract>({"extract", "[a,b]", "--only", "[x]", "--exclude", "a,b"});
  ASSERT_EQ(e.target.archives.size(), 1u);
  EXPECT_EQ(e.target.archives[0], "[a,b]");
  ASSERT_EQ(e.only.size(), 1u);
  EXPECT_EQ(e.only[0], "[x]");
  ASSERT_EQ(e.exclude.size(), 1u);
  EXPECT_EQ(e.exclude[0], "a,b");
}

TEST(Records, OnlyTakesOneValuePerOccurrence) {
  // One --only takes exactly one word, so "b" is left over as the archive. Several paths need the
  // option repeated, and the values keep their order on the line.
  Extract e = record<Extract>({"extract", "--only", "a", "b"});
  ASSERT_EQ(e.only.size(), 1u);
  EXPECT_EQ(e.only[0], "a");
  ASSERT_EQ(e.target.archives.size(), 1u);
  EXPECT_EQ(e.target.archives[0], "b");

  Extract twice = record<Extract>({"x", "a.zip", "--only", "docs", "--only", "bin/tool.exe"});
  ASSERT_EQ(twice.only.size(), 2u);
  EXPECT_EQ(twice.only[0], "docs");
  EXPECT_EQ(twice.only[1], "bin/tool.exe");
}

TEST(Records, ExtractDefaults) {
  // Pins what a record holds when nothing but the archive is given. The optional fields must be
  // empty, not filled with a default, so that later code can tell "not given" from a chosen value;
  // keep_free is the exception, with its 2GB already converted to bytes.
  Extract e = record<Extract>({"extract", "a.zip"});
  ASSERT_EQ(e.target.archives.size(), 1u);
  EXPECT_FALSE(e.target.output);
  // All the switches are folded into one condition, so a failure here says that some switch is on
  // but not which one. A new switch has to be added to the list by hand.
  EXPECT_FALSE(e.target.parts || e.keep.keep_archive || e.replace.replace || e.replace.skip_existing ||
               e.replace.keep_both || e.verify_first || e.no_checksum_file || e.yes || e.nested || e.skip_damaged ||
               e.salvage || e.target.secret.password_stdin);
  EXPECT_EQ(e.space.keep_free, 2000000000u);
  EXPECT_FALSE(e.writers);
  EXPECT_FALSE(e.sha256);
  EXPECT_FALSE(e.target.secret.name_encoding);
  EXPECT_TRUE(e.only.empty());
  EXPECT_TRUE(e.exclude.empty());
  // Two levels are checked: the shared cell must exist from the start, and it must hold no
  // password yet. The first check is an ASSERT because the second dereferences the cell.
  ASSERT_TRUE(e.target.secret.typed_password);
  EXPECT_FALSE(*e.target.secret.typed_password);
}

TEST(Records, ExtractFilledFromEveryOption) {
  std::string hex(64, 'a');
  // One line with as many options as the parser allows together; --replace, --nested and --salvage
  // are left out because each conflicts with an option used here. It mixes the forms of a value,
  // "--keep-free=500MB" next to "--writers 04", and each option's value must land in its own field
  // after conversion: "sjis" becomes Cp932 and 64 times 'a' becomes bytes of 0xaa.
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
  EXPECT_EQ(e.target.secret.name_encoding, NameEncoding::Cp932);
  EXPECT_TRUE(e.keep.keep_archive);
  EXPECT_TRUE(e.replace.skip_existing);
  EXPECT_TRUE(e.verify_first);
  ASSERT_TRUE(e.sha256);
  EXPECT_EQ((*e.sha256)[0], 0xaa);
  EXPECT_TRUE(e.no_checksum_file);
  EXPECT_EQ(e.space.keep_free, 500000000u);
  EXPECT_TRUE(e.yes);
  EXPECT_EQ(e.writers, WritersSetting{4u});
  EXPECT_EQ(e.exclude.size(), 1u);
}

TEST(Records, SharedCellIsSharedByCopies) {
  // typed_password points to a cell that copies of a record share. Writing through the copy must
  // show in the original, so a password entered once is seen by whichever copy is asked next.
  // Changing the field to a plain value, or copying deeply, would break this.
  List l = record<List>({"l", "a.zip", "--password", "x"});
  EXPECT_EQ(l.secret.password, "x");
  List copy = l;
  *copy.secret.typed_password = "typed";
  EXPECT_EQ(*l.secret.typed_password, "typed");
}

TEST(Records, RestoreHasItsOwnPasswordFields) {
  // Restore keeps its password fields directly in the record instead of in the nested secret that
  // Extract and List use, so code written for that nested part does not apply to it. Its command
  // also refuses --name-encoding.
  Restore r = record<Restore>({"restore", "game.zip", "-o", "Games", "--password", "s"});
  EXPECT_EQ(r.archive, "game.zip");
  EXPECT_EQ(r.output, fs::path("Games"));
  EXPECT_EQ(r.password, "s");
  EXPECT_FALSE(r.password_stdin);
}

TEST(Records, PackLevelAndReserve) {
  Pack p = record<Pack>({"pack", "site"});
  EXPECT_EQ(p.folder, "site");
  // The record leaves level empty when it is not given, and pack_method() fills in 6. That keeps
  // the default in one function, and the record still shows whether the user chose a level.
  EXPECT_FALSE(p.level);
  EXPECT_EQ(p.keep_free, 2000000000u);
  EXPECT_EQ(pack_method(p), (PackMethod{false, 6}));
  Pack nine = record<Pack>({"pack", "site", "--keep-source", "--level", "9", "-o", "s.zip"});
  EXPECT_EQ(nine.level, 9u);
  EXPECT_TRUE(nine.keep_source);
  EXPECT_EQ(nine.output, fs::path("s.zip"));
  EXPECT_EQ(pack_method(nine), (PackMethod{false, 9}));
  EXPECT_TRUE(pack_method(record<Pack>({"pack", "site", "--store", "--keep-source"})).store);
  // The same subcommand also undoes a pack: with --restore the positional argument names the ZIP,
  // and --into gives the folder. --into is accepted only together with --restore or --finish.
  Pack restore = record<Pack>({"pack", "site.zip", "--restore", "--into", "site", "--keep-free", "1GB"});
  EXPECT_TRUE(restore.restore);
  EXPECT_EQ(restore.into, fs::path("site"));
  EXPECT_EQ(restore.keep_free, 1000000000u);
}

TEST(Records, QuietBeforeOrAfterTheSubcommand) {
  // --quiet belongs to the whole program, so it must reach Cli::quiet from either side of the
  // subcommand, from the short form, and from a bundle such as "-qy", where two one-letter
  // switches share a dash.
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
  // The qualifier is needed: TEST defines a class derived from testing::Test, so a bare Test
  // inside the body would name that base class instead of the record.
  EXPECT_TRUE(std::holds_alternative<cli::Test>(line({"t", "game.zip"})->command));
  EXPECT_TRUE(std::holds_alternative<Man>(line({"man"})->command));
  EXPECT_EQ(record<Completions>({"completions", "powershell"}).shell, Shell::PowerShell);
  EXPECT_EQ(record<Completions>({"completions", "zsh"}).shell, Shell::Zsh);
  // These letters are not aliases, and unique beginnings of a name are not completed either: "ex"
  // is refused although only extract starts with it.
  for (std::string no_alias : {"r", "p", "m", "ex"}) EXPECT_FALSE(line({no_alias, "a"})) << no_alias;
}

TEST(Records, PathsNeedNotBeText) {
  // The byte 0xE9 followed by a dot is not valid UTF-8, but it is a legal file name on POSIX
  // systems. The comparison uses native(), which gives the stored bytes, so any conversion on the
  // way from argv would show up here.
  std::string raw = "caf\xe9.zip";
  Extract e = record<Extract>({"extract", raw, "-o", "d\xff"});
  EXPECT_EQ(e.target.archives[0].native(), raw);
  EXPECT_EQ(e.target.output->native(), "d\xff");
  // A password, unlike a path, must be text, so a stray 0xFF byte refuses the whole line.
  auto bad = line({"extract", "a.zip", "--password", "p\xff"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid UTF-8 was detected in one or more arguments");
}

TEST(Records, EverythingAfterDoubleDashIsAnArchive) {
  // After "--" nothing is read as an option, so "--yes" is a file name and the yes switch stays
  // off. A lone "-" is an ordinary archive argument at this level; its meaning as standard input
  // is decided later.
  Extract e = record<Extract>({"extract", "--", "--yes", "-"});
  ASSERT_EQ(e.target.archives.size(), 2u);
  EXPECT_EQ(e.target.archives[0], "--yes");
  EXPECT_EQ(e.target.archives[1], "-");
  EXPECT_FALSE(e.yes);
}

TEST(Records, BuildingFromAnIncompleteTableIsAUsageError) {
  // These tables are made by hand and bypass parse(), which would have caught each problem first.
  // build_cli() must answer with an error of its own instead of assuming that its input is
  // complete.
  EXPECT_EQ(build_cli(ParsedLine{}).error(), "a subcommand is required but one was not provided");
  ParsedLine odd;
  odd.subcommand = "frobnicate";
  EXPECT_EQ(build_cli(odd).error(), "the subcommand 'frobnicate' wasn't recognized");
  // parse() puts the default of --keep-free into the table, so a table without it cannot come from
  // a real pack line. The error names the argument by its internal id, keep_free, not by its
  // spelling as an option.
  ParsedLine no_reserve;
  no_reserve.subcommand = "pack";
  no_reserve.sub.values["folder"] = {"site"};
  EXPECT_EQ(build_cli(no_reserve).error(), "the following required argument was not provided: keep_free");
}

// ---- Usage errors ----

TEST(Parser, UsageErrors) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message is a fragment that must occur somewhere in the error, so a short one such as
  // "cannot be used with" does not pin which pair is named. Some rows also fix which complaint
  // wins: --keep-source with --keep-hard-links reports the conflict, although the --remove-sources
  // that --keep-hard-links needs is missing too. "--help=yes" is a usage error and shows no help.
  const std::vector<Row> rows = {
      {{"-q"}, "'kestrune' requires a subcommand but one was not provided"},
      {{"frob"}, "unrecognized subcommand 'frob'"},
      {{"extract"}, "the following required arguments were not provided:\n  <ARCHIVE>..."},
      {{"extract", "a.zip", "--bogus"}, "unexpected argument '--bogus' found"},
      {{"extract", "a.zip", "-Z"}, "unexpected argument '-Z' found"},
      {{"extract", "a.zip", "--keep-free", "5XB"},
       "invalid value '5XB' for '--keep-free <SIZE>': unknown unit in '5XB'. Use B, KB, MB, GB, TB, KiB, MiB, GiB or "
       "TiB"},
      {{"extract", "a.zip", "--keep-free"}, "a value is required for '--keep-free <SIZE>' but none was supplied"},
      {{"extract", "a.zip", "--writers", "17"},
       "invalid value '17' for '--writers <N>': expected auto, off or a number from 2 to 16"},
      {{"extract", "a.zip", "--writers", "AUTO"}, "expected auto, off or a number from 2 to 16"},
      {{"extract", "a.zip", "--writers="}, "expected auto, off or a number from 2 to 16"},
      {{"extract", "a.zip", "--wait-for-space=0"}, "'0' must be between 1 second and 365 days"},
      {{"extract", "a.zip", "--wait-for-space="}, "is not a valid time"},
      {{"extract", "a.zip", "--name-encoding", "latin1"}, "unknown name encoding 'latin1'. Use one of cp437"},
      {{"extract", "a.zip", "--sha256", std::string(63, 'a')}, "a SHA-256 is 64 hexadecimal digits"},
      {{"extract", "a.zip", "--yes=false"}, "unexpected value 'false' for '--yes' found; no more were expected"},
      {{"extract", "a.zip", "--output", "a", "-o", "b"}, "the argument '--output <DIR>' cannot be used multiple times"},
      {{"extract", "a.zip", "--only"}, "a value is required for '--only <PATH>' but none was supplied"},
      {{"extract", "a.zip", "--password", "p", "--password-file", "f"},
       "the argument '--password <PASSWORD>' cannot be used with '--password-file <PATH>'"},
      {{"extract", "a.zip", "--password-file", "f", "--password-stdin"}, "cannot be used with '--password-stdin'"},
      {{"extract", "a.zip", "--replace", "--keep-both"}, "the argument '--replace' cannot be used with '--keep-both'"},
      {{"extract", "a.zip", "--skip-existing", "--replace"}, "cannot be used with"},
      {{"extract", "a.zip", "--skip-damaged", "--keep-both"}, "cannot be used with"},
      {{"extract", "a.zip", "--only", "x", "--nested"}, "cannot be used with"},
      {{"extract", "a.zip", "--exclude", "x", "--nested"}, "cannot be used with"},
      {{"extract", "a.zip", "--salvage", "--only", "x"}, "cannot be used with"},
      {{"extract", "a.zip", "--salvage", "--wait-for-space"}, "cannot be used with"},
      {{"extract", "a.zip", "--salvage", "--verify-first"},
       "the argument '--salvage' cannot be used with '--verify-first'"},
      {{"extract", "a.zip", "--salvage", "--name-encoding", "gbk"}, "cannot be used with"},
      {{"check", "game.zip", "--replace", "--skip-existing"}, "cannot be used with"},
      {{"list", "a", "-o", "o"}, "unexpected argument '-o' found"},
      {{"test", "game.zip", "--json"}, "unexpected argument '--json' found"},
      {{"restore", "a", "b"}, "unexpected argument 'b' found"},
      {{"restore", "game.zip", "--name-encoding", "cp932"}, "unexpected argument '--name-encoding' found"},
      {{"restore", "game.zip", "--password", "p", "--password-stdin"}, "cannot be used with"},
      {{"restore"}, "<ARCHIVE>"},
      {{"pack", "s", "--store", "--level", "9"}, "the argument '--store' cannot be used with '--level <N>'"},
      {{"pack", "s", "--level", "011"}, "invalid value '011' for '--level <N>': 11 is not in 1..=9"},
      {{"pack", "s", "--level", "0"}, "is not in 1..=9"},
      {{"pack", "s", "--level", "10"}, "is not in 1..=9"},
      {{"pack", "s", "--level", "fast"}, "invalid value 'fast' for '--level <N>'"},
      {{"pack", "site", "--keep-source", "--remove-sources"}, "cannot be used with"},
      {{"pack", "site", "--keep-source", "--keep-hard-links"}, "cannot be used with"},
      {{"pack", "site", "--keep-hard-links"},
       "the following required arguments were not provided:\n  --remove-sources"},
      {{"pack", "site.zip", "--restore", "--finish"}, "the argument '--restore' cannot be used with '--finish'"},
      {{"pack", "site.zip", "--restore", "-o", "x.zip"}, "cannot be used with"},
      {{"pack", "site.zip", "--finish", "--check"}, "cannot be used with"},
      {{"pack", "site", "--keep-source", "--into", "site"},
       "the following required arguments were not provided:\n  <--restore|--finish>"},
      {{"completions", "Zsh"},
       "invalid value 'Zsh' for '<SHELL>'\n  [possible values: bash, elvish, fish, powershell, zsh]"},
      {{"completions"}, "the following required arguments were not provided:\n  <SHELL>"},
      {{"man", "extra"}, "unexpected argument 'extra' found"},
      {{"help", "frob"}, "unrecognized subcommand 'frob'"},
      {{"--help=yes"}, "unexpected value 'yes' for '--help' found"},
  };
  // parse() is called directly instead of through line(), because the kind of stop matters: a row
  // that ended in help or version must fail here and not pass as a refusal.
  for (const Row& r : rows) {
    Command def = cli_command();
    auto parsed = parse(def, r.args);
    ASSERT_FALSE(parsed) << join(r.args);
    EXPECT_EQ(parsed.error().kind, ParseExit::Usage) << join(r.args);
    EXPECT_NE(parsed.error().message.find(r.message), std::string::npos)
        << join(r.args) << "\n got: " << parsed.error().message;
  }
}

TEST(Parser, CombinationsTheDefinitionAccepts) {
  // The counterpart of the refusals above: tightening a conflict or a requirement too far breaks a
  // row here. It also covers values joined to a short option ("-ofolder"), an empty password after
  // "=", and a bare "pack site", which the parser accepts and the pack driver later refuses with a
  // longer explanation.
  for (auto args : std::vector<std::vector<std::string>>{
           {"check", "game.zip", "--replace"},
           {"check", "game.zip", "-o", "out", "--parts", "--json", "--keep-archive"},
           {"list", "game.zip", "--json", "--password-stdin"},
           {"extract", "a.zip", "--salvage", "-o", "out", "--keep-archive", "--parts", "--yes", "--writers", "off"},
           {"extract", "a.zip", "--skip-damaged", "--keep-archive", "--only", "x", "--exclude", "y"},
           {"extract", "a.zip", "-ofolder", "-pPASS"},
           {"extract", "a.zip", "--password=", "--keep-free", " 1 GiB "},
           {"pack", "site", "--keep-source", "--level", "9"},
           {"pack", "site", "--remove-sources", "--keep-hard-links", "--drop-metadata", "--allow-sparse"},
           {"pack", "site.zip", "--restore", "--into", "site"},
           {"pack", "site.zip", "--finish", "--into", "site"},
           {"pack", "site", "--keep-source", "-y"},
           {"pack", "site"},
           {"completions", "zsh"},
           {"man"},
       }) {
    auto cli = line(args);
    EXPECT_TRUE(cli) << join(args) << ": " << (cli ? "" : cli.error());
  }
}

TEST(Parser, HelpAndVersionStops) {
  struct Row {
    std::vector<std::string> args;
    ParseExit::Kind kind;
    std::vector<std::string> path;
  };
  // An empty command line is a stop of its own kind, separate from --help, while "-q" alone is a
  // usage error. The path holds full names even when an alias was typed, so "x -V" reports extract
  // and "help l" reports list. "pack -h" shows that help wins over the missing folder argument.
  for (const Row& r : std::vector<Row>{
           {{}, ParseExit::EmptyHelp, {"kestrune"}},
           {{"--help"}, ParseExit::LongHelp, {"kestrune"}},
           {{"-h"}, ParseExit::ShortHelp, {"kestrune"}},
           {{"--version"}, ParseExit::Version, {"kestrune"}},
           {{"extract", "--version"}, ParseExit::Version, {"kestrune", "extract"}},
           {{"x", "-V"}, ParseExit::Version, {"kestrune", "extract"}},
           {{"x", "a.zip", "--help"}, ParseExit::LongHelp, {"kestrune", "extract"}},
           {{"pack", "-h"}, ParseExit::ShortHelp, {"kestrune", "pack"}},
           {{"help"}, ParseExit::LongHelp, {"kestrune"}},
           {{"help", "l"}, ParseExit::LongHelp, {"kestrune", "list"}},
       }) {
    auto parsed = parse(cli_command(), r.args);
    ASSERT_FALSE(parsed) << join(r.args);
    EXPECT_EQ(parsed.error().kind, r.kind) << join(r.args);
    EXPECT_EQ(parsed.error().path, r.path) << join(r.args);
  }
}

// ---- The definition and its help ----

TEST(Definition, EveryReferenceNamesAnArgumentOfItsCommand) {
  // Arguments refer to one another by string id, which the compiler cannot check. This test walks
  // the whole definition, so a misspelt or renamed id fails here.
  Command def = cli_command();
  ASSERT_EQ(def.subcommands.size(), 8u);
  std::vector<std::string> names;
  for (const Command& c : def.subcommands) names.push_back(c.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"extract", "check", "list", "test", "restore", "pack", "completions", "man"}));
  for (const Command& c : def.subcommands) {
    // Orders must rise strictly within a command. Starting from -1 lets the first option have
    // order 0, and two options with the same order fail because their places in the help would
    // then be undecided.
    int last = -1;
    for (const Arg* a : c.options_in_order()) {
      EXPECT_GT(a->display_order, last) << c.name << " " << a->id;
      last = a->display_order;
      EXPECT_FALSE(a->help.empty()) << c.name << " " << a->id;
      // An option's long name is its id with underscores turned into hyphens: keep_free must be
      // spelled keep-free. An option that breaks the pattern, or has no long name, fails.
      std::string kebab = a->id;
      std::replace(kebab.begin(), kebab.end(), '_', '-');
      EXPECT_EQ(a->long_name, kebab) << c.name;
    }
    for (const Arg& a : c.args) {
      // A conflict must name a single argument, but a need may also name a group, which is
      // satisfied by one of its members. --into uses this: it needs <--restore|--finish>.
      for (const std::string& id : a.conflicts) EXPECT_TRUE(c.find_arg(id)) << c.name << " " << a.id << " " << id;
      for (const std::string& id : a.needs)
        EXPECT_TRUE(c.find_arg(id) || c.find_group(id)) << c.name << " " << a.id << " " << id;
    }
    for (const Group& g : c.groups)
      for (const std::string& id : g.members) EXPECT_TRUE(c.find_arg(id)) << c.name << " " << g.id << " " << id;
  }
  const Command* pack = def.find_subcommand("pack");
  // Adding or removing an argument changes these counts on purpose, so the edit has to be repeated
  // here. For pack, the group's member list is kept apart from the arguments, and the equal
  // numbers show that neither was forgotten.
  ASSERT_EQ(pack->find_group("Pack")->members.size(), 15u);
  EXPECT_EQ(pack->args.size(), 15u);
  EXPECT_EQ(def.find_subcommand("extract")->args.size(), 23u);
  EXPECT_EQ(def.find_subcommand("check")->args.size(), 13u);
}

TEST(Definition, ExamplesLayout) {
  // Two spaces and the command within 38 characters: the description follows
  // at column 39; longer ones put it on the next line.
  std::string fits(36, 'a'), too_long(37, 'b');
  // With two leading spaces, 36 letters end at 38 and one blank brings the description to 39. With
  // 37 letters there is no room for that blank, so the description moves to the next line behind
  // 39 spaces, as the second line of any description does. A command without a description stands
  // alone, and the block ends without a newline.
  EXPECT_EQ(examples_block({{fits, {"one", "two"}}, {too_long, {"three"}}, {"bare", {}}}),
            "Examples:\n  " + fits + " one\n" + std::string(39, ' ') + "two\n  " + too_long + "\n" +
                std::string(39, ' ') + "three\n  bare");
}

TEST(Help, ExtractLongHelpEndsWithItsExamples) {
  std::string help = long_help({"kestrune", "extract"});
  const std::string block =
      "\n\nExamples:\n"
      "  kestrune extract game.zip            Extract to ./game, removing game.zip during extraction\n"
      "  kestrune extract game.zip -o Games --keep-archive\n"
      "                                       Extract into Games and keep game.zip unchanged\n"
      "  kestrune extract game.zip --yes --wait-for-space=30m\n"
      "                                       Do not ask, and if the disk fills, wait up to 30\n"
      "                                       minutes for space before giving up\n";
  // The sizes are unsigned, so if the help were shorter than the block the subtraction below would
  // wrap and substr would throw. Stopping here gives a plain failure instead.
  ASSERT_GE(help.size(), block.size());
  EXPECT_EQ(help.substr(help.size() - block.size()), block);
  // The long form opens with the first sentence including its full stop; the short form in the
  // next test has the same words without it.
  EXPECT_TRUE(help.starts_with("Extract an archive, removing it progressively.\n\nPrints the space plan"));
}

TEST(Help, ShortHelpShowsTheAboutAndNoExamples) {
  std::string help = short_help({"kestrune", "extract"});
  EXPECT_TRUE(
      help.starts_with("Extract an archive, removing it progressively\n\nUsage: kestrune extract [OPTIONS] "
                       "<ARCHIVE>...\n"));
  EXPECT_EQ(help.find("Examples:"), std::string::npos);
  EXPECT_EQ(help.find("Prints the space plan"), std::string::npos);
  EXPECT_NE(help.find("[default: 2GB]"), std::string::npos);
  EXPECT_NE(help.find("--wait-for-space[=<DURATION>]"), std::string::npos);
  // Options in their display order: the shared sets first, then extract's own.
  size_t keep_both = help.find("--keep-both"), verify = help.find("--verify-first"), sha = help.find("--sha256 <HEX>");
  size_t writers = help.find("--writers <N>"), quiet = help.find("--quiet");
  EXPECT_LT(keep_both, verify);
  EXPECT_LT(verify, sha);
  EXPECT_LT(sha, writers);
  EXPECT_LT(writers, quiet);
}

TEST(Help, ListAndTestLongHelpUseTheAbout) {
  // These commands open the long help with the same words, without a full stop, that serve as
  // their one-line summary, whereas extract has a longer text of its own.
  std::string list = long_help({"kestrune", "list"});
  EXPECT_TRUE(list.starts_with("List the entries of an archive\n\n"));
  EXPECT_TRUE(
      list.ends_with("  kestrune list old.zip --name-encoding cp932\n"
                     "                                       Read names not marked as UTF-8 as Shift-JIS\n"));
  EXPECT_TRUE(long_help({"kestrune", "test"}).starts_with("Verify every entry of an archive without writing files\n"));
}

// restore takes the password for a 7z with encrypted headers as for a RAR.
TEST(Help, RestorePasswordIsForRarAnd7zWithEncryptedNames) {
  // The help is wrapped to the width: its words, one space between them.
  std::string words;
  // Runs of blanks and line breaks shrink to one space, and those at the very start are dropped:
  // "a\n    b" becomes "a b". The sentences can then be found wherever the wrapping happens to
  // split them, so a change of width or indent does not break this test.
  for (char c : long_help({"kestrune", "restore"})) {
    const bool space = c == ' ' || c == '\n';
    if (!space) words += c;
    else if (!words.empty() && words.back() != ' ') words += ' ';
  }
  for (std::string_view sentence : {"Password of a RAR or 7z archive with encrypted file names.",
                                    "A RAR or 7z archive with encrypted headers needs its password"})
    EXPECT_NE(words.find(sentence), std::string::npos) << sentence << "\n" << words;
}

TEST(Help, ProgramHelpListsCommandsAndTheExitStatuses) {
  std::string help = long_help({"kestrune"});
  EXPECT_NE(help.find("  extract      Extract an archive, removing it progressively [aliases: x]\n"),
            std::string::npos);
  EXPECT_NE(help.find("  restore      Restore a partially extracted archive to a standard archive\n"),
            std::string::npos);
  EXPECT_NE(help.find("  kestrune x game.7z.001 -o D:\\Games   Extract a split archive from any of its parts\n"),
            std::string::npos);
  // An example without a description is followed directly by the next command, with no blank or
  // padding left at the end of its line.
  EXPECT_NE(help.find("  kestrune extract big.zip --verify-first --keep-free 10GB\n  kestrune extract old.zip"),
            std::string::npos);
  EXPECT_NE(help.find("\nExit status:\n  0    success\n  1    failure (progress, if any, is saved)"),
            std::string::npos);
  EXPECT_NE(help.find("\n  130  paused with Ctrl+C; run the same command to resume\nWith several archives, the "
                      "status is that of the first archive that did not succeed.\n\nEncrypted archives"),
            std::string::npos);
  EXPECT_TRUE(help.ends_with("so resuming an interrupted extraction prompts again.\n"));
  // The setup commands must come out unwrapped, each shell on one line, even where that line is
  // longer than the help's usual width. Wrapping them would break a command that is meant to be
  // copied.
  std::string completions = long_help({"kestrune", "completions"});
  EXPECT_NE(completions.find("Print a shell completion script.\n\nbash:        kestrune completions bash > "
                             "~/.local/share/bash-completion/completions/kestrune\nzsh:         kestrune completions "
                             "zsh > \"${fpath[1]}/_kestrune\"\n"),
            std::string::npos);
  EXPECT_NE(completions.find("[possible values: bash, elvish, fish, powershell, zsh]"), std::string::npos);
}

TEST(Help, UsageErrorsNameTheUsageAndHelp) {
  std::string buf;
  Writer plain = Writer::into(&buf, false);
  // The function adds the "error:" label, the usage line of the command that the path names, and
  // the pointer to --help. The message passed in is the bare text that parse() reports.
  std::string text = render_usage_error(cli_command(), {"kestrune", "pack"}, "boom", plain);
  EXPECT_EQ(text, "error: boom\n\nUsage: kestrune pack [OPTIONS] <FOLDER>\n\nFor more information, try '--help'.\n");
  // Only the label is coloured: bold and red are switched on before "error:" and reset right after
  // it, so the message itself stays plain.
  Writer coloured = Writer::into(&buf, true);
  EXPECT_TRUE(render_usage_error(cli_command(), {"kestrune"}, "boom", coloured)
                  .starts_with("\x1b[1m\x1b[31merror:\x1b[0m boom"));
}

// ---- Colour, errors, paths ----

TEST(Output, ColourRule) {
  struct Row {
    std::map<std::string, std::string> env;
    bool terminal;
    bool colour;
  };
  // The rows fix an order of precedence. A non-empty NO_COLOR turns colour off even against
  // CLICOLOR_FORCE; a non-empty CLICOLOR_FORCE turns it on even without a terminal or with
  // CLICOLOR=0. After that a terminal is required. There CLICOLOR=0 means off and CLICOLOR=1 means
  // on, even for a dumb terminal; otherwise TERM decides, and an unset TERM gives no colour unless
  // CI is present.
  for (const Row& r : std::vector<Row>{
           {{}, false, false},
           {{}, true, false},
           {{{"TERM", "xterm"}}, true, true},
           {{{"TERM", "dumb"}}, true, false},
           {{{"TERM", "xterm"}}, false, false},
           {{{"CLICOLOR_FORCE", "1"}}, false, true},
           {{{"CLICOLOR_FORCE", ""}}, false, false},
           {{{"NO_COLOR", "1"}, {"TERM", "xterm"}}, true, false},
           {{{"NO_COLOR", ""}, {"TERM", "xterm"}}, true, true},
           {{{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, false, false},
           {{{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}}, false, true},
           {{{"CLICOLOR", "0"}, {"TERM", "xterm"}}, true, false},
           {{{"CLICOLOR", "1"}, {"TERM", "dumb"}}, true, true},
           {{{"CLICOLOR", "1"}}, false, false},
           {{{"CI", ""}}, true, true},
           {{{"CI", "true"}}, false, false},
       }) {
    // The lookup reads the row's map and not the process environment, so the result does not
    // depend on where the tests run. It keeps "not set" apart from "set but empty", and the rule
    // needs both: an empty NO_COLOR has no effect, while an empty CI still counts as present.
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = r.env.find(name);
      if (it == r.env.end()) return std::nullopt;
      return it->second;
    };
    std::string shown;
    for (const auto& [k, v] : r.env) shown += k + "=" + v + " ";
    EXPECT_EQ(takes_colour(r.terminal, env), r.colour) << shown << "terminal=" << r.terminal;
  }
}

TEST(Report, StatusesAndTexts) {
  struct Row {
    Error error;
    bool terminal;
    ExitStatus status;
    std::string text;
  };
  // The exit status comes from the typed error at the root and survives the added context, which
  // only puts "opening a.zip: " in front of the text. Damaged wrapping another error gives the
  // status while the inner error gives the words. The hint about password options appears for
  // PasswordNeeded when there is no terminal, since on a terminal the password can be asked for.
  const std::vector<Row> rows = {
      {Error::of(WrongPassword{}).context("opening {}", "a.zip"), false, ExitStatus::NoPassword,
       "error: opening a.zip: incorrect password. The password given does not open this archive. Check it and run "
       "again.\n"},
      {Error::of(PasswordNeeded{}).context("opening {}", "a.7z"), false, ExitStatus::NoPassword,
       "error: opening a.7z: this archive is password protected\nPass --password, --password-file or "
       "--password-stdin, or set KESTRUNE_PASSWORD when not running in a terminal.\n"},
      {Error::of(PasswordNeeded{}).context("opening {}", "a.7z"), true, ExitStatus::NoPassword,
       "error: opening a.7z: this archive is password protected\n"},
      {Error::wrap(Damaged{}, Error("bad block")).context("testing {}", "a.7z"), false, ExitStatus::Damaged,
       "error: testing a.7z: bad block\n"},
      {Error::from_errno(ENOENT).context("opening {}", "none.zip"), false, ExitStatus::Failure,
       "error: opening none.zip: No such file or directory\n"},
  };
  for (const Row& r : rows) {
    std::string buf;
    Writer w = Writer::into(&buf, false);
    // report_error() does two jobs, writing the text and returning the status for the process to
    // exit with, so both are compared.
    EXPECT_EQ(report_error(r.error, w, r.terminal), r.status);
    EXPECT_EQ(buf, r.text);
  }
  std::string buf;
  Writer w = Writer::into(&buf, true);
  report_error(Error("x"), w, false);
  EXPECT_EQ(buf, "\x1b[1m\x1b[31merror:\x1b[0m x\n");
}

TEST(Report, DriversRefuseWhatTheyCannotDo) {
  {
    testing_support::TempDir dir;
    // The path is never created. The refusal must come from opening the folder, before any
    // question is put to the user, or the test would wait for an answer.
    const fs::path site = dir / "site";
    auto r = run(line({"pack", site.string(), "--remove-sources"})->command);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), "cannot open the folder " + site.string() + ": No such file or directory");
  }
  // The parser accepts this pair, so the check sits in the driver. It comes before the archive is
  // opened: a.zip need not exist for this message to appear.
  auto salvage = run(line({"x", "a.zip", "--salvage", "--parts"})->command);
  ASSERT_FALSE(salvage);
  EXPECT_EQ(display(salvage.error()),
            "--salvage reads one cut-off ZIP and cannot be combined with --parts. Nothing was modified");
  auto pack = run(line({"pack", "my site"})->command);
  ASSERT_FALSE(pack);
  EXPECT_TRUE(display(pack.error())
                  .starts_with("pack needs --keep-source or --remove-sources. --keep-source writes a "
                               "normal archive and leaves the folder as it is: `kestrune pack my "
                               "site --keep-source`. --remove-sources"));
}

// A new pack that removes its sources goes ahead only when the folder's name
// is typed back exactly; line ends go, nothing else does. (The process
// takes one Ctrl+C handler, so one row goes ahead.)
TEST(PackRemoveSources, TheFolderNameTypedBackIsTheOnlyYes) {
  struct Row {
    std::string typed;
    bool goes_ahead;
  };
  // A trailing blank, a leading blank, another letter case and an empty answer each count as a no.
  // The row with "\r\n" is the one that removes files, and it stands last.
  for (const Row& row :
       std::vector<Row>{{"site ", false}, {"Site", false}, {"", false}, {" site", false}, {"site\r\n", true}}) {
    SCOPED_TRACE(row.typed);
    // A new directory for each row keeps the rows apart. The state directory is redirected into it
    // as well, so the test leaves the user's own state alone and can check below whether anything
    // was written there.
    testing_support::TempDir dir;
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    const fs::path site = dir / "site";
    fs::create_directories(site);
    testing_support::write_file(site / "a.txt", "alpha");
    Pack p;
    p.folder = site;
    p.remove_sources = true;
    std::string shown;
    Writer w = Writer::into(&shown, false);
    // The asker replaces the terminal: it claims that standard input is one, answers with the
    // row's text, and writes the prompt into a string. It holds pointers and references to locals
    // of this iteration, so it must not outlive them.
    Asker asker;
    asker.stdin_is_terminal = true;
    asker.read_line = [&]() -> Result<std::string> { return row.typed; };
    asker.out = &w;
    auto r = pack_remove_sources(p, pack::Method{true, 6}, asker);
    // The prompt shows resolved paths, and the temporary directory may lie behind a symbolic link,
    // so the expected text is resolved too. It starts from the parent because the site folder is
    // already gone after a successful pack, and fs::canonical fails on a missing path.
    const std::string canonical = fs::canonical(dir.path()).string();
    // The warning is the same whatever the answer is, and it names both the folder that goes and
    // the ZIP that remains. The prompt ends without a newline, leaving the cursor behind it.
    EXPECT_EQ(shown, "\nThis is not a backup. Each file is permanently removed from " + canonical +
                         "/site as it is packed, not moved to the trash, and " + canonical +
                         "/site.zip becomes the only copy.\nTo go ahead, type the folder's name (site): ");
    if (row.goes_ahead) {
      ASSERT_TRUE(r) << display(r.error());
      EXPECT_EQ(*r, ExitStatus::Ok);
      EXPECT_FALSE(fs::exists(site));
      EXPECT_TRUE(fs::exists(dir / "site.zip"));
    } else {
      // A refusal must leave no trace: the source file keeps its content, and neither the ZIP nor
      // the state directory exists. This holds only as long as nothing is created before the
      // answer has been checked.
      ASSERT_FALSE(r);
      EXPECT_EQ(display(r.error()), "that is not the folder's name, so the pack was cancelled. Nothing was modified");
      EXPECT_EQ(testing_support::read_file(site / "a.txt"), "alpha");
      EXPECT_FALSE(fs::exists(dir / "site.zip"));
      EXPECT_FALSE(fs::exists(dir / "state"));
    }
  }
}

TEST(Completions, CommandNameFromArgumentZero) {
  struct Row {
    std::string argv0;
    std::string name;
  };
  // The last component of argv[0] counts, and it must be exactly "ks" to be used; anything else
  // gives the full name. So "/opt/ks/kestrune" is not taken for ks because of its directory, "KS"
  // and "ks " do not match, and an empty string or "/" falls back as well.
  for (const Row& r : {Row{"ks", "ks"}, Row{"/usr/local/bin/ks", "ks"}, Row{"./ks", "ks"}, Row{"KS", "kestrune"},
                       Row{"kss", "kestrune"}, Row{"ks ", "kestrune"}, Row{"kestrune", "kestrune"},
                       Row{"/opt/ks/kestrune", "kestrune"}, Row{"", "kestrune"}, Row{"/", "kestrune"}})
    EXPECT_EQ(completion_command_name(r.argv0), r.name) << r.argv0;
}

TEST(Completions, ScriptsCarryTheDefinition) {
  Command def = cli_command();
  for (Shell s : {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell, Shell::Zsh}) {
    std::string script = completion_script(s, def, "ks");
    // A sample of subcommands and long options, enough to show that each shell's script is
    // generated from the definition and not from a list of its own.
    for (std::string word : {"extract", "restore", "completions", "keep-free", "wait-for-space", "name-encoding"})
      EXPECT_NE(script.find(word), std::string::npos) << shell_name(s) << " " << word;
    // The script was requested for "ks", so the full name must not appear as a command word. The
    // blank in the search limits it to the name followed by a space.
    EXPECT_EQ(script.find("kestrune "), std::string::npos) << shell_name(s);
  }
}

namespace {

// `extract -` names the first option it cannot honour, in its fixed order;
// the options it can honour are accepted.
TEST(StdinRoad, RefusedOptionsInTheirOrder) {
  // An empty optional means that the line can be read from standard input. Rows with two
  // unsupported options fix the order: --keep-archive is named before --only, --only before
  // --exclude, and a password before --name-encoding. The password options share the wording "a
  // password", and "-" next to another archive is reported as "other archives" even when it does
  // not come first.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> refused;
  } cases[] = {
      {{"extract", "-"}, std::nullopt},
      {{"extract", "-", "--skip-existing", "--keep-free", "1MB", "-o", "x"}, std::nullopt},
      {{"extract", "a.zip", "-"}, "other archives"},
      {{"extract", "-", "--keep-archive", "--only", "x"}, "--keep-archive"},
      {{"extract", "-", "--replace"}, "--replace"},
      {{"extract", "-", "--keep-both"}, "--keep-both"},
      {{"extract", "-", "--verify-first"}, "--verify-first"},
      {{"extract", "-", "--nested"}, "--nested"},
      {{"extract", "-", "--only", "x", "--exclude", "y"}, "--only"},
      {{"extract", "-", "--exclude", "y"}, "--exclude"},
      {{"extract", "-", "--skip-damaged"}, "--skip-damaged"},
      {{"extract", "-", "--writers", "auto"}, "--writers"},
      {{"extract", "-", "--password", "p", "--name-encoding", "cp437"}, "a password"},
      {{"extract", "-", "--password-stdin"}, "a password"},
      {{"extract", "-", "--name-encoding", "cp437"}, "--name-encoding"},
  };
  // Each line goes through the real parser first, so a row may only combine options that the
  // definition allows together. The refusal is worked out from the finished record, not from the
  // raw arguments.
  for (const Case& c : cases) {
    auto e = record<Extract>(c.args);
    EXPECT_EQ(refused_stdin_option(e), c.refused) << c.args.back();
  }
  // The name returned by refused_stdin_option() goes into this sentence unchanged, which is why
  // some of those names are phrases such as "a password" instead of option spellings.
  EXPECT_EQ(stdin_refusal("--only"),
            "`extract -` reads one tar from standard input and cannot be combined with --only. Save the archive to a "
            "file to use it");
}

}  // namespace
