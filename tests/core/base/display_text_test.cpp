// Display escaping, damaged-entry report lines and the renamed-folders rewriting.
#include "core/base/display_text.hpp"

#include <gtest/gtest.h>

#include "core/records/journal.hpp"

using namespace kestrune;

namespace {

namespace fs = std::filesystem;
using journal::DamagedEntry;
using journal::DamageReason;

TEST(Display, EscapeControls) {
  struct Row {
    std::string in, out;
  };
  // The length given in the NUL row keeps the zero byte in the string. The row with FF and then 1B
  // shows that an invalid byte does not swallow the control after it.
  const std::vector<Row> rows = {
      {"plain name.txt", "plain name.txt"},
      {"esc\x1b[0m", "esc\\u{1b}[0m"},
      {"c1\xc2\x85", "c1\\u{85}"},
      {"tab\there", "tab\\there"},
      {"line\nfeed\rret", "line\\nfeed\\rret"},
      {"back\\slash", "back\\slash"},
      {std::string("nul\0", 4), "nul\\u{0}"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 end\xc2\x9f", "c1 end\\u{9f}"},
      {"nbsp\xc2\xa0 ok", "nbsp\xc2\xa0 ok"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"bad\xff\x1b", "bad\xef\xbf\xbd\\u{1b}"},
      {"\xe6\x95\xb0\xe6\x8d\xae", "\xe6\x95\xb0\xe6\x8d\xae"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(display_text::escape_controls(r.in), r.out) << r.in;
    EXPECT_EQ(display_text::escape_controls_owned(r.in), r.out) << r.in;
    EXPECT_EQ(display_text::escape_controls_lossy(fs::path(r.in)), r.out) << r.in;
  }
}

// The three escapings the program shows: names in messages, ZIP entry names
// (the backslash doubled), and strings quoted in the journal reader's errors
// (quote, backslash and NUL escaped, the bytes taken as they come).
TEST(Display, EscapeForms) {
  using namespace std::string_literals;
  struct Row {
    std::string in, message, zip_name, quoted;
  };
  // The s suffix keeps embedded NUL bytes. A literal is split after a hex escape where the next
  // letter is a hex digit too: unsplit, the d and e of del would run on into \x1b.
  const std::vector<Row> rows = {
      {"plain"s, "plain"s, "plain"s, "\"plain\""s},
      {"nul\x00"
       "end"s,
       "nul\\u{0}end"s, "nul\\u{0}end"s, "\"nul\\0end\""s},
      {"\x00"s, "\\u{0}"s, "\\u{0}"s, "\"\\0\""s},
      {"tab\x09nl\x0a"
       "cr\x0d"s,
       "tab\\tnl\\ncr\\r"s, "tab\\tnl\\ncr\\r"s, "\"tab\\tnl\\ncr\\r\""s},
      {"esc\x1b"
       "del\x7f"
       "bell\x07"s,
       "esc\\u{1b}del\\u{7f}bell\\u{7}"s, "esc\\u{1b}del\\u{7f}bell\\u{7}"s, "\"esc\\u{1b}del\\u{7f}bell\\u{7}\""s},
      {"c1\xc2\x80mid\xc2\x85"
       "end\xc2\x9f"s,
       "c1\\u{80}mid\\u{85}end\\u{9f}"s, "c1\\u{80}mid\\u{85}end\\u{9f}"s, "\"c1\\u{80}mid\\u{85}end\\u{9f}\""s},
      {"nbsp\xc2\xa0"s, "nbsp\xc2\xa0"s, "nbsp\xc2\xa0"s, "\"nbsp\xc2\xa0\""s},
      {"back\\slash"s, "back\\slash"s, "back\\\\slash"s, "\"back\\\\slash\""s},
      {"quote\"d"s, "quote\"d"s, "quote\"d"s, "\"quote\\\"d\""s},
      {"bad\xff"s, "bad\xef\xbf\xbd"s, "bad\xef\xbf\xbd"s, "\"bad\\u{7}\""s},
      {"lone\x80"
       "cont"s,
       "lone\xef\xbf\xbd"
       "cont"s,
       "lone\xef\xbf\xbd"
       "cont"s,
       "\"lone\\u{80}cont\""s},
      {"trunc\xe6\x95"s, "trunc\xef\xbf\xbd"s, "trunc\xef\xbf\xbd"s, "\"trunc\xe6\x95\""s},
      {"\xf0\x9f\x98\x80"
       "emoji"s,
       "\xf0\x9f\x98\x80"
       "emoji"s,
       "\xf0\x9f\x98\x80"
       "emoji"s,
       "\"\xf0\x9f\x98\x80"
       "emoji\""s},
      {"over\xc0\xaf"s, "over\xef\xbf\xbd\xef\xbf\xbd"s, "over\xef\xbf\xbd\xef\xbf\xbd"s, "\"over\xc0\xaf\""s},
      {"sur\xed\xa0\x80"s, "sur\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"s, "sur\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"s,
       "\"sur\xed\xa0\x80\""s},
      {"mix\\\"\x1b\xc2\x9b\xff"s, "mix\\\"\\u{1b}\\u{9b}\xef\xbf\xbd"s, "mix\\\\\"\\u{1b}\\u{9b}\xef\xbf\xbd"s,
       "\"mix\\\\\\\"\\u{1b}\\u{9b}\\u{7}\""s},
      {"\xe6\x95\xb0\xe6\x8d\xae"s, "\xe6\x95\xb0\xe6\x8d\xae"s, "\xe6\x95\xb0\xe6\x8d\xae"s,
       "\"\xe6\x95\xb0\xe6\x8d\xae\""s},
      {"end\xf0\x9f\x98"s, "end\xef\xbf\xbd"s, "end\xef\xbf\xbd"s, "\"end\xf0\x9f\x98\""s},
  };
  const display_text::Escapes zip{.backslash = true};
  const display_text::Escapes json{.repair = false, .backslash = true, .quote = true, .nul_as_zero = true};
  for (const auto& r : rows) {
    EXPECT_EQ(display_text::escape_controls(r.in), r.message) << r.in;
    EXPECT_EQ(display_text::escape_controls(r.in, {}), r.message) << r.in;
    EXPECT_EQ(display_text::escape_controls(r.in, zip), r.zip_name) << r.in;
    // The function escapes what lies between the quotes but does not add them.
    EXPECT_EQ("\"" + display_text::escape_controls(r.in, json) + "\"", r.quoted) << r.in;
  }
}

// Each kind of invalid UTF-8 as both modes show it: repaired, one U+FFFD per
// maximal invalid sequence; read as it comes, each lead byte takes the length
// it announces (past the end, or over the bytes after it) and the number its
// bits make decides whether the bytes are copied or escaped.
TEST(Display, InvalidUtf8InBothModes) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    std::string in, repaired, as_read;
  };
  const std::string R = "\xef\xbf\xbd";
  // In the as-read column C1 BF gives 1 << 6 | 3F, which is 7F and so escaped; C2 before 01 gives
  // 2 << 6 | 1, which is 81. C3 before Q gives D1, no control, so both bytes are copied. F8 takes
  // four bytes, which leaves the last 80 to stand alone. Repaired, F0 9F before x is a valid start
  // cut short and gets one mark, while F0 80 can start nothing, so each byte gets its own.
  const std::vector<Row> rows = {
      {"overlong of two", "a\xc1\xbfz"s, "a" + R + R + "z", "a\\u{7f}z"s},
      {"overlong NUL", "a\xc0\x80z"s, "a" + R + R + "z", "a\\u{0}z"s},
      {"overlong of three", "a\xe0\x80\xafz"s, "a" + R + R + R + "z", "a\xe0\x80\xafz"s},
      {"overlong of four", "a\xf0\x80\x80\xafz"s, "a" + R + R + R + R + "z", "a\xf0\x80\x80\xafz"s},
      {"high surrogate", "a\xed\xa0\x80z"s, "a" + R + R + R + "z", "a\xed\xa0\x80z"s},
      {"low surrogate", "a\xed\xbf\xbfz"s, "a" + R + R + R + "z", "a\xed\xbf\xbfz"s},
      {"above 0x10FFFF", "a\xf4\x90\x80\x80z"s, "a" + R + R + R + R + "z", "a\xf4\x90\x80\x80z"s},
      {"lead 0xF5", "a\xf5\x80\x80\x80z"s, "a" + R + R + R + R + "z", "a\xf5\x80\x80\x80z"s},
      {"lead 0xFF", "a\xffz"s, "a" + R + "z", "a\xffz"s},
      {"lead 0xF8 of five", "a\xf8\x88\x80\x80\x80z"s, "a" + R + R + R + R + R + "z", "a\xf8\x88\x80\x80\\u{80}z"s},
      {"two cut at the end", "a\xc3"s, "a" + R, "a\\u{3}"s},
      {"three cut at the end", "a\xe6\x95"s, "a" + R, "a\xe6\x95"s},
      {"four cut at the end", "a\xf0\x9f\x98"s, "a" + R, "a\xf0\x9f\x98"s},
      {"lone continuation", "a\x80z"s, "a" + R + "z", "a\\u{80}z"s},
      {"two continuations", "a\xbf\x80z"s, "a" + R + R + "z", "a\xbf\\u{80}z"s},
      {"lead of two before ASCII", "a\xc3Q\x01"s, "a" + R + "Q\\u{1}", "a\xc3Q\\u{1}"s},
      {"lead of two before a control", "a\xc2\x01z"s, "a" + R + "\\u{1}z", "a\\u{81}z"s},
      {"lead of three before ASCII", "a\xe0QRST"s, "a" + R + "QRST", "a\xe0QRST"s},
      {"four cut before ASCII", "a\xf0\x9fxyz"s, "a" + R + "xyz", "a\xf0\x9fxyz"s},
  };

  const display_text::Escapes as_read{.repair = false};
  const display_text::Escapes quoted{.repair = false, .backslash = true, .quote = true, .nul_as_zero = true};
  for (const auto& r : rows) {
    EXPECT_EQ(display_text::escape_controls(r.in), r.repaired) << r.name;
    EXPECT_EQ(display_text::escape_controls_owned(r.in), r.repaired) << r.name;
    EXPECT_EQ(display_text::escape_controls(r.in, as_read), r.as_read) << r.name;
    // The quoted form differs only where it writes NUL as \0.
    std::string q = r.as_read;
    if (auto at = q.find("\\u{0}"); at != std::string::npos) q.replace(at, 5, "\\0");
    EXPECT_EQ(display_text::escape_controls(r.in, quoted), q) << r.name;
  }
}

// The numbers in each entry are its size, the bytes saved and, last, the offset where the second
// decoding began. That offset adds its clause to the line when it is not zero, as 4096 and 2 do
// below.
TEST(Display, DamagedEntryLines) {
  // All 100 bytes came out, yet the reason is still Decode, so the line speaks of a fault
  // somewhere instead of a point that decoding could not pass.
  EXPECT_EQ(journal::damaged_entry_line({"n", 100, 100, DamageReason::Decode, 0}),
            "n: all 100 bytes saved as n.damaged (its data did not decode without a fault to the end)");
  EXPECT_EQ(journal::damaged_entry_line({"n", 100, 40, DamageReason::Decode, 0}),
            "n: 40 of 100 bytes saved as n.damaged (its data could not be decoded past that point)");
  EXPECT_EQ(journal::damaged_entry_line({"dir/n.bin", 100, 0, DamageReason::Checksum, 4096}),
            "dir/n.bin: nothing saved of 100 bytes (the data does not match its checksum, so part of it is "
            "wrong; only what follows byte 4096 of it was decoded a second time, since the archive data before "
            "that was already released)");
  EXPECT_EQ(journal::damaged_entry_line({"s", 7, 0, DamageReason::AfterDamage, 0}),
            "s: nothing saved of 7 bytes (it follows a damaged entry in the same solid block)");
  // The bytes saved equal the size here too, both 0, but the wording for nothing saved wins over
  // the one for all saved.
  EXPECT_EQ(journal::damaged_entry_line({"z", 0, 0, DamageReason::Decode, 0}),
            "z: nothing saved of 0 bytes (its data could not be decoded past that point)");
  // The name is repaired in both places it is printed, before the colon and before .damaged.
  EXPECT_EQ(journal::damaged_entry_line({"bad\xff", 9, 3, DamageReason::Checksum, 2}),
            "bad\xef\xbf\xbd: 3 of 9 bytes saved as bad\xef\xbf\xbd.damaged (the data does not match its checksum, "
            "so part of it is wrong; only what follows byte 2 of it was decoded a second time, since the archive "
            "data before that was already released)");
}

// Each key is a folder's path under its old names, and each value replaces only the last
// component. For a/b/c, a gives a (2), then a/b, still looked up by its old path, gives b (2), and
// c has no entry and stays.
TEST(Display, RewriteRenamed) {
  journal::RenamedFolders m{{"a", "a (2)"}, {"a/b", "b (2)"}};
  EXPECT_EQ(journal::rewrite_renamed(m, "a/b/c"), fs::path("a (2)/b (2)/c"));
  EXPECT_EQ(journal::rewrite_renamed(m, "x/y"), std::nullopt);
  EXPECT_EQ(journal::rewrite_renamed(m, "a"), fs::path("a (2)"));
  // The dot and the trailing slash drop out of the lookup and of the result.
  EXPECT_EQ(journal::rewrite_renamed(m, "a/./b/"), fs::path("a (2)/b (2)"));
  EXPECT_EQ(journal::rewrite_renamed({}, "a/b"), std::nullopt);
  EXPECT_EQ(journal::rewrite_renamed_owned(m, "a/b/c"), fs::path("a (2)/b (2)/c"));
  // The owned form hands back the path itself where the other returns nullopt.
  EXPECT_EQ(journal::rewrite_renamed_owned(m, "x/y"), fs::path("x/y"));

  // Components, not text prefixes, are compared.
  journal::RenamedFolders ab{{"a/b", "B"}};
  EXPECT_EQ(journal::rewrite_renamed(ab, "a/bc/d"), std::nullopt);
  EXPECT_EQ(journal::rewrite_renamed_owned(ab, "a/bc/d"), fs::path("a/bc/d"));
  // a has no entry of its own and keeps its name; only b under it changes, and the doubled slash
  // counts as one.
  EXPECT_EQ(journal::rewrite_renamed(ab, "a//b/d"), fs::path("a/B/d"));

  // Vectors compare in order, so the list must give a before the a/b inside it.
  EXPECT_EQ(journal::renamed_list(m),
            (std::vector<std::pair<fs::path, std::string>>{{"a", "a (2)"}, {"a/b", "b (2)"}}));
}

}  // namespace
