// The value parsers of the options: sizes, durations, name encodings, writer
// counts, SHA-256 digests and compression levels.
#include <gtest/gtest.h>

#include "cli/values.hpp"

using namespace kestrune;

using namespace cli;

// Case does not matter, and blanks around the number and unit are ignored, the no-break and
// ideographic spaces included. KB, MB, GB and a bare K count in powers of 1000, KiB, GiB and TiB
// in powers of 1024, so 1.5 GiB is 1.5 * 1073741824 = 1610612736. A part of a byte is dropped, so
// 0.1 gives 0.
TEST(Values, SizesAccepted) {
  struct Row {
    std::string in;
    uint64_t bytes;
  };
  for (const Row& r :
       {Row{"2GB", 2000000000}, Row{"1.5 GiB", 1610612736}, Row{"  3 mb  ", 3000000}, Row{"1K", 1000},
        Row{"10kib", 10240}, Row{"512", 512}, Row{"512B", 512}, Row{"0", 0}, Row{"0.1", 0}, Row{"5.", 5},
        Row{".5k", 500}, Row{"1.001KB", 1000}, Row{"2tib", 2199023255552}, Row{"\u00a04 G\u3000", 4000000000}}) {
    auto v = parse_size(r.in);
    // This has to stop the test before *v is read, since a refused size holds no value. The
    // streamed v.error() is evaluated only when the assertion fails.
    ASSERT_TRUE(v) << r.in << ": " << v.error();
    EXPECT_EQ(*v, r.bytes) << r.in;
  }
}

// Three sentences divide the refusals: no readable number, a number with an unknown unit, and a
// result that is too large. 1e9 belongs to the second, as 1 followed by the unit e9. The quoted
// text is trimmed, so ' . ' comes back as '.'. 20000000TB is 2 * 10^19, above the 64-bit maximum
// of about 1.8 * 10^19, and that maximum itself is refused too.
TEST(Values, SizesRefusedWithTheirSentence) {
  struct Row {
    std::string in;
    std::string message;
  };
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

// A number without a unit is in seconds. The upper bound is inclusive: 365d and 8760h both come to
// 365 * 86400 = 31536000 and pass.
TEST(Values, DurationsAccepted) {
  struct Row {
    std::string in;
    long seconds;
  };
  for (const Row& r : {Row{"90", 90}, Row{"30m", 1800}, Row{"2 H", 7200}, Row{"365d", 31536000}, Row{"8760h", 31536000},
                       Row{" 5s ", 5}, Row{"1D", 86400}}) {
    auto v = parse_duration(r.in);
    ASSERT_TRUE(v) << r.in << ": " << v.error();
    EXPECT_EQ(v->count(), r.seconds) << r.in;
  }
}

// A well-formed time outside the bounds gets the range sentence, anything else the invalid one.
// 10^19 still fits 64 unsigned bits and is out of range, while the twenty nines do not fit and are
// invalid. 9999999999999999d fits as a number but not once multiplied by 86400, and must still be
// reported as out of range instead of wrapping.
TEST(Values, DurationsRefusedWithTheirSentence) {
  auto range = [](std::string t) { return "'" + t + "' must be between 1 second and 365 days"; };
  auto invalid = [](std::string t) { return "'" + t + "' is not a valid time, such as 30m, 2h or 90 (seconds)"; };
  struct Row {
    std::string in;
    std::string message;
  };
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

// Case, hyphens, underscores and spaces do not distinguish names, and several names can lead to
// one encoding, as EUC_KR and uhc do.
TEST(Values, NameEncodingAliases) {
  struct Row {
    std::string in;
    NameEncoding e;
  };
  for (const Row& r :
       {Row{"Shift_JIS", NameEncoding::Cp932}, Row{"windows-31j", NameEncoding::Cp932},
        Row{"Windows 1251", NameEncoding::Cp1251}, Row{"IBM437", NameEncoding::Cp437},
        Row{"GB-18030", NameEncoding::Gbk}, Row{"big5", NameEncoding::Big5}, Row{"EUC_KR", NameEncoding::EucKr},
        Row{"uhc", NameEncoding::EucKr}, Row{"cp866", NameEncoding::Cp866}, Row{"UTF-8", NameEncoding::Utf8}}) {
    auto v = name_encoding_from_name(r.in);
    ASSERT_TRUE(v) << r.in;
    EXPECT_EQ(*v, r.e) << r.in;
  }
  // The display text is for reading; the plain name is the spelling that the refusal below lists.
  EXPECT_EQ(name_encoding_display(NameEncoding::Cp932), "CP932 (Shift-JIS)");
  EXPECT_EQ(name_encoding_name(NameEncoding::EucKr), "euc-kr");
  for (std::string bad : {"latin1", "", "utf16", "cp 9 3 2 x"}) {
    auto v = name_encoding_from_name(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error(),
              "unknown name encoding '" + bad + "'. Use one of cp437, cp932, gbk, big5, euc-kr, cp866, cp1251, utf-8");
  }
}

TEST(Values, WriterSettings) {
  EXPECT_EQ(*parse_writers("auto"), WritersSetting{WritersAuto{}});
  // Only the exact texts 0 and 1 mean off: 00 and +1 are refused below, although as numbers they
  // would be the same.
  for (std::string off : {"off", "0", "1"}) EXPECT_EQ(*parse_writers(off), WritersSetting{WritersOff{}}) << off;
  struct Row {
    std::string in;
    uint32_t n;
  };
  for (const Row& r : {Row{"2", 2}, Row{"04", 4}, Row{"+16", 16}, Row{"0000016", 16}})
    EXPECT_EQ(*parse_writers(r.in), WritersSetting{r.n}) << r.in;
  // Unlike sizes and durations, this setting is neither trimmed nor matched without regard to
  // case. A number too long for any integer gets the same sentence as 17.
  for (std::string bad :
       {"17", "AUTO", "", "Off", " 4", "4 ", "-2", "+", "00", "+1", "1.0", "99999999999999999999999"}) {
    auto v = parse_writers(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error(), "expected auto, off or a number from 2 to 16");
  }
}

TEST(Values, Sha256Digests) {
  // Both halves spell the same sixteen bytes, the first with capital letters and the second with
  // small ones, so bytes 15 and 31 both being 0xFF shows that either case is read.
  std::string hex = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  auto d = parse_sha256(hex + "\n");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[0], 0x00);
  EXPECT_EQ((*d)[1], 0x11);
  EXPECT_EQ((*d)[15], 0xFF);
  EXPECT_EQ((*d)[31], 0xFF);
  EXPECT_EQ(parse_sha256(hex.substr(1)).error(),
            "a SHA-256 is 64 hexadecimal digits, and \"" + hex.substr(1) + "\" is not");
  // 128 digits are the length of a SHA-512, which earns the extra hint. The spaces around them are
  // gone from the quoted text.
  EXPECT_EQ(parse_sha256(" " + hex + hex + " ").error(),
            "a SHA-256 is 64 hexadecimal digits, and \"" + hex + hex +
                "\" is not. It is a SHA-512, which is checked when saved next to the archive as ARCHIVE.sha512 (the "
                "archive's name followed by .sha512)");
  // The length is right here, so only the check of the digits themselves can refuse it.
  std::string not_hex = hex.substr(0, 63) + "g";
  EXPECT_EQ(parse_sha256(not_hex).error(), "a SHA-256 is 64 hexadecimal digits, and \"" + not_hex + "\" is not");
}

// A leading zero does not mean octal: 011 read as octal would be 9 and pass, but it is read as 11
// and refused, and the message shows the number without its zero.
TEST(Values, LevelsAreDecimal) {
  EXPECT_EQ(*parse_level("9"), 9u);
  EXPECT_EQ(*parse_level("1"), 1u);
  EXPECT_EQ(*parse_level("09"), 9u);
  for (std::string bad : {"011", "0", "10", "fast", "", "-1", "0x5"}) EXPECT_FALSE(parse_level(bad)) << bad;
  EXPECT_EQ(parse_level("011").error(), "11 is not in 1..=9");
}
