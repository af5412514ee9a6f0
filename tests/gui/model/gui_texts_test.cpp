// The translated texts: the plural rules, the formatters' choice of language
// and form, placeholders, and a walk over every key of every language.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gui/model/texts.hpp"

using namespace kestrune::gui;
using texts::Key;

namespace {

// These numbers index a text row's slots, texts::LANGUAGE_CODES and the forms_of table further
// down, all by position. A language added in the middle shifts each later number, so the constants
// and forms_of have to move together.
constexpr int EN = 0, AR = 1, ES = 2, HI = 3, RU = 4, SV = 5, TR = 6, ZH = 7;

// Sets the language for one test and puts English back after it.
class Language : public ::testing::Test {
 protected:
  // The language index outlives a single test, so a test that left Russian set would change the
  // texts the next one reads. GoogleTest runs TearDown after a failed ASSERT too, so the reset
  // does not depend on the test passing.
  void TearDown() override { texts::set_language_index(EN); }
  static void use(int language) { texts::set_language_index(language); }
};

// The form depends on the last digit, with the teens as exceptions: 21 ends in 1 and takes form 0,
// but 11 and 111 take form 2; 22 and 104 take form 1, but 12, 14 and 112 take form 2. A negative
// count falls into form 2.
TEST(PluralRules, RussianCounts) {
  const std::vector<std::pair<int32_t, int>> cases = {{1, 0},  {21, 0},  {101, 0}, {2, 1},   {3, 1},    {4, 1},
                                                      {22, 1}, {104, 1}, {0, 2},   {5, 2},   {11, 2},   {12, 2},
                                                      {14, 2}, {25, 2},  {111, 2}, {112, 2}, {1000, 2}, {-1, 2}};
  for (const auto& [count, form] : cases) EXPECT_EQ(texts::plural_form(RU, count), form) << count;
}

TEST(PluralRules, ArabicZeroTo103) {
  // Running to 103 crosses the point where the rule starts again with the last two digits: 100 to
  // 102 are "other", while 103 has the remainder 3 and is few, like 3 itself.
  for (int32_t n = 0; n <= 103; ++n) {
    int expected;
    if (n <= 2) expected = n;         // zero, one, two
    else if (n <= 10) expected = 3;   // few
    else if (n <= 99) expected = 4;   // many
    else if (n <= 102) expected = 5;  // other: 100, 101, 102
    else expected = 3;                // 103 is few again
    EXPECT_EQ(texts::plural_form(AR, n), expected) << n;
  }
  // A negative count matches none of the small forms and lands on form 4, the one 11 to 99 take.
  EXPECT_EQ(texts::plural_form(AR, -1), 4);
}

TEST(PluralRules, OneOtherAndChinese) {
  // Five languages share one rule here: exactly 1 takes form 0 and the other counts tried take
  // form 1. 21 is in the list because Russian treats it like 1 and these languages do not.
  for (const int language : {EN, ES, HI, SV, TR}) {
    EXPECT_EQ(texts::plural_form(language, 1), 0) << language;
    for (const int32_t n : {0, 2, -1, 5, 21}) EXPECT_EQ(texts::plural_form(language, n), 1) << language << " " << n;
  }
  // Chinese rows hold a single form, so a result other than 0 would point past the list.
  for (const int32_t n : {0, 1, 2, 5, 11, 101}) EXPECT_EQ(texts::plural_form(ZH, n), 0) << n;
}

TEST_F(Language, RussianHoursTakeOneFewMany) {
  use(RU);
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {1, "1 час"}, {2, "2 часа"}, {5, "5 часов"}, {11, "11 часов"}, {21, "21 час"}, {22, "22 часа"}, {25, "25 часов"}};
  // The count goes in twice: the number picks the form and the string is what the text shows.
  for (const auto& [n, text] : cases) EXPECT_EQ(texts::hours(n, std::to_string(n)), text) << n;
}

TEST_F(Language, ArabicZeroFormCarriesTheCount) {
  use(AR);
  // The marks are written as escapes because U+2068 and U+2069 are invisible in an editor. Zero
  // has a form of its own that still shows the number, whereas the forms for 1 and 2 spell the
  // count in words and leave the argument out.
  EXPECT_EQ(texts::hours(0, "0"), "\u20680\u2069 ساعة");
  EXPECT_EQ(texts::hours(1, "1"), "ساعة واحدة");
  EXPECT_EQ(texts::hours(2, "2"), "ساعتان");
  EXPECT_EQ(texts::hours(7, "7"), "\u20687\u2069 ساعات");
}

// Each value filled into an Arabic text stands in an isolate: the summary's
// "zip", its size and its count no longer run together out of order.
TEST_F(Language, ArabicIsolatesEachInsertedValue) {
  const std::string open = "\u2068", close = "\u2069";
  use(AR);
  // The test searches for the marked value instead of comparing the whole text, so the translation
  // around it may be reworded without breaking this check.
  EXPECT_EQ(texts::archive_kind("zip").find(open + "zip" + close) != std::string::npos, true)
      << texts::archive_kind("zip");
  EXPECT_EQ(texts::archive_of(2, 7).find(open + "2" + close) != std::string::npos, true);
  // The summary's bare size too, part by part.
  const std::vector<std::string> parts = {"zip", "216.3 KB", "59"};
  // The separators stay outside the isolates; only the three parts are wrapped, each in its own
  // pair.
  EXPECT_EQ(texts::summary_line(parts),
            open + "zip" + close + " · " + open + "216.3 KB" + close + " · " + open + "59" + close);
  // The same values in English come out bare, which shows that the marks depend on the language
  // and not on the value.
  use(EN);
  EXPECT_EQ(texts::hours(7, "7"), "7 hours");
  EXPECT_EQ(texts::archive_kind("zip").find(open), std::string::npos);
  EXPECT_EQ(texts::summary_line(parts), "zip · 216.3 KB · 59");
}

TEST_F(Language, TurkishOneAndTwoTakeDifferentForms) {
  use(TR);
  // Turkish keeps a noun in the singular after a number, so its two forms are easily taken for
  // one. The sentence below needs both: the form for 2 adds "tümü", the one for 1 does not.
  EXPECT_NE(texts::plural_form(TR, 1), texts::plural_form(TR, 2));
  const std::string one = texts::archives_completed(1);
  const std::string two = texts::archives_completed(2);
  EXPECT_EQ(one, "1 arşiv tamamlandı.");
  EXPECT_EQ(two, "2 arşivin tümü tamamlandı.");
}

TEST_F(Language, ChineseHasOneFormForEveryCount) {
  use(ZH);
  // Zero and one are included because other languages here give them forms of their own.
  for (const int32_t n : {0, 1, 2, 3, 11, 100})
    EXPECT_EQ(texts::minutes(n, std::to_string(n)), std::to_string(n) + " 分钟");
}

TEST_F(Language, IndexPastTheLanguagesGivesEnglish) {
  // 8 is the first index past ZH = 7, and -1 would reach in front of the table if it were used as
  // it is. The three texts checked cover a counted text, a plain one with two numbers and a title
  // chosen by state.
  for (const int index : {8, 9, 100, -1}) {
    use(index);
    EXPECT_EQ(texts::hours(2, "2"), "2 hours") << index;
    EXPECT_EQ(texts::archive_of(1, 3), "Archive 1 of 3") << index;
    EXPECT_EQ(texts::run_title(6, true, false, "a.zip"), "Test complete") << index;
  }
}

TEST_F(Language, EnglishFormsAndPlaceholders) {
  // No use(EN) is needed as long as English is the language in force at the start and each
  // Language test puts it back.
  EXPECT_EQ(texts::archives_completed(1), "1 archive completed.");
  EXPECT_EQ(texts::archives_completed(3), "All 3 archives completed.");
  // A form may name a later argument and skip the count text.
  EXPECT_EQ(texts::replaced_file_remains_gone(1, "1", "/d/.kestrune-replaced"),
            "1 replaced file remains in /d/.kestrune-replaced, since the file extracted at its path is no longer in "
            "the archive.");
  EXPECT_EQ(texts::files_left_as_is(2, "2", "/d/a, /d/b"),
            "2 files that changed after the run were left as they are: /d/a, /d/b.");
  // Three numbers go in, but the last one alone picks the form: with 2 and 5 unchanged, 3 gives
  // "archives have" and 1 gives "archive has".
  EXPECT_EQ(texts::archive_x_of_y_more(2, 5, 3), "Archive 2 of 5. 3 more archives have not started.");
  EXPECT_EQ(texts::archive_x_of_y_more(2, 5, 1), "Archive 2 of 5. 1 more archive has not started.");
}

TEST_F(Language, HindiReordersItsArguments) {
  use(HI);
  // The caller passes the number and then the total, as in English. The Hindi text puts the total
  // first, so the order belongs to the translation and callers need not know of it.
  EXPECT_EQ(texts::archive_of(2, 7), "7 में से आर्काइव 2");
}

TEST(Fill, Placeholders) {
  const std::vector<std::string> args = {"a", "b", "c"};
  // A numbered placeholder does not move the counter of the bare ones: "{1} {} {}" takes argument
  // 1, then 0, then 1, giving "b a b". What cannot be filled stays as written: an index past the
  // arguments, a name that is no number, an unclosed brace, or a fourth "{}" with three arguments.
  const std::vector<std::pair<std::string, std::string>> cases = {{"{} {} {}", "a b c"},
                                                                  {"{2} {0}", "c a"},
                                                                  {"{1} {} {}", "b a b"},
                                                                  {"{} {5}", "a {5}"},
                                                                  {"{x} {", "{x} {"},
                                                                  {"{}{}{}{}", "abc{}"},
                                                                  {"", ""}};
  for (const auto& [text, want] : cases) EXPECT_EQ(texts::fill(text, args), want) << text;
}

TEST_F(Language, RunTitleByFlagsThenState) {
  struct Case {
    int state;
    bool test, restore;
    std::string title;
  };
  // Restore is looked at before test, so state 8 with both flags gives "Restoring n". States 5 and
  // 8 have titles of their own just for a plain extraction; with a flag set they read as still
  // running. The name "n" appears in the running titles and not in the final ones.
  const std::vector<Case> cases = {{6, false, true, "Restore complete"},
                                   {7, false, true, "Restore failed"},
                                   {5, false, true, "Restoring n"},
                                   {8, true, true, "Restoring n"},
                                   {6, true, false, "Test complete"},
                                   {7, true, false, "Test failed"},
                                   {5, true, false, "Testing n"},
                                   {5, false, false, "Extraction paused"},
                                   {6, false, false, "Extraction complete"},
                                   {7, false, false, "Extraction failed"},
                                   {8, false, false, "Insufficient disk space"},
                                   {3, false, false, "Extracting n"}};
  for (const Case& c : cases) EXPECT_EQ(texts::run_title(c.state, c.test, c.restore, "n"), c.title) << c.state;
}

TEST_F(Language, SameForNextIsEmptyForZeroInEveryLanguage) {
  for (int language = 0; language < texts::LANGUAGE_COUNT; ++language) {
    use(language);
    // The empty result is wanted here, so it must not be taken for a gap to be filled from
    // English. The count 3 below shows that the key does have a text in each language.
    EXPECT_EQ(texts::same_for_next(0, "0"), "") << language;
    EXPECT_FALSE(texts::same_for_next(3, "3").empty()) << language;
  }
}

TEST_F(Language, LanguageChoices) {
  // Entry 0 is the system language, so a selection is the language index plus one: "ru" has index
  // 4 and selects 5. Codes must match exactly; "EN", "zh-CN" and "zh_TW" select entry 0, just like
  // no code at all.
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 0}, {"en", 1},    {"ar", 2},    {"es", 3}, {"hi", 4}, {"ru", 5},   {"sv", 6},
      {"tr", 7},         {"zh_CN", 8}, {"zh_TW", 0}, {"EN", 0}, {"pt", 0}, {"zh-CN", 0}};
  for (const auto& [code, selected] : cases) EXPECT_EQ(texts::language_choices(code).selected, selected);
  const auto choices = texts::language_choices(std::nullopt);
  const std::vector<std::string> names = {
      "Use the system language", "English", "العربية", "Español", "हिन्दी", "Русский", "Svenska", "Türkçe", "简体中文"};
  EXPECT_EQ(choices.names, names);
  // The first entry follows the language in force, unlike the language names, which are written in
  // their own languages so that a reader finds theirs under a foreign setting.
  use(SV);
  EXPECT_EQ(texts::language_choices(std::nullopt).names[0], "Använd systemets språk");
}

TEST(GroupThousands, Table) {
  // Groups are counted from the right, so 100000 starts with a full group and gets no leading
  // comma. The last row is the largest 64-bit value, whose 20 digits leave a leading group of two.
  const std::vector<std::pair<uint64_t, std::string>> cases = {{0, "0"},
                                                               {999, "999"},
                                                               {1000, "1,000"},
                                                               {1234567, "1,234,567"},
                                                               {100000, "100,000"},
                                                               {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(texts::group_thousands(n), text);
  // The plural rules take a 32-bit count. Cut down to 32 bits, 5,000,000,000 would turn into
  // 705,032,704; capping it keeps it a large count instead.
  EXPECT_EQ(texts::capped_count(5'000'000'000ull), 2147483647);
}

// The argument indices a text refers to: "{}" takes the next, "{N}" argument N.
std::multiset<int> placeholders(std::string_view text, bool* stray) {
  // A multiset keeps repeats, so a text that names an argument twice differs from one that names
  // it once.
  std::multiset<int> used;
  int next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The scan jumps over each closed placeholder, so a closing brace met here has no opening one.
    // The flag is only ever set, never cleared, so callers have to start it at false.
    if (text[i] == '}') *stray = true;
    if (text[i] != '{') continue;
    const size_t close = text.find('}', i);
    if (close == std::string_view::npos) {
      *stray = true;
      break;
    }
    const std::string_view inside = text.substr(i + 1, close - i - 1);
    // Only bare placeholders advance the counter, the same way fill counts them: "{1} {} {}"
    // yields 1, 0 and 1.
    if (inside.empty()) used.insert(next++);
    else if (inside.find_first_not_of("0123456789") == std::string_view::npos)
      used.insert(std::stoi(std::string(inside)));
    else *stray = true;
    i = close;
  }
  return used;
}

std::set<int> as_set(const std::multiset<int>& m) { return {m.begin(), m.end()}; }

TEST(TextTables, EveryKeyInEveryLanguageWithTheSamePlaceholders) {
  // The number of forms each language's plural rule can return, in the order of the constants: 6
  // for Arabic, 3 for Russian, 1 for Chinese.
  const std::array<size_t, texts::LANGUAGE_COUNT> forms_of = {2, 6, 2, 2, 3, 2, 2, 1};
  for (const texts::TextRow& row : texts::TEXT_ROWS) {
    // This ends the test if it fails, because slots[EN][0] is read further down.
    ASSERT_FALSE(row.slots[EN].empty()) << row.key;
    bool stray = false;
    // The union over the English forms, since a single form may leave an argument out, as a "one"
    // form can with the count.
    std::set<int> english;
    for (const std::string_view form : row.slots[EN]) {
      const auto used = as_set(placeholders(form, &stray));
      english.insert(used.begin(), used.end());
    }
    ASSERT_FALSE(stray) << row.key << " in en";
    const std::multiset<int> english_plain = placeholders(row.slots[EN][0], &stray);
    for (int language = 0; language < texts::LANGUAGE_COUNT; ++language) {
      const auto slot = row.slots[static_cast<size_t>(language)];
      const std::string_view code = texts::LANGUAGE_CODES[static_cast<size_t>(language)];
      ASSERT_FALSE(slot.empty()) << row.key << " is missing in " << code;
      // A list shorter than the rule's range would send some counts to form 0, as the Fallback
      // test shows, so a counted row needs exactly the language's number of forms.
      EXPECT_EQ(slot.size(), row.plural ? forms_of[static_cast<size_t>(language)] : 1u) << row.key << " in " << code;
      std::set<int> all;
      for (const std::string_view form : slot) {
        EXPECT_FALSE(form.empty()) << row.key << " in " << code;
        bool form_stray = false;
        const auto used = placeholders(form, &form_stray);
        EXPECT_FALSE(form_stray) << row.key << " in " << code << ": " << form;
        // A form may drop an argument but not name one that English lacks, since fill would leave
        // such a placeholder in the text the user sees.
        for (const int i : used)
          EXPECT_TRUE(english.contains(i)) << row.key << " in " << code << " names {" << i << "}";
        // A text with one form has no other form to make up for a dropped argument, so here even
        // the number of repeats must match English.
        if (!row.plural) {
          EXPECT_EQ(used, english_plain) << row.key << " in " << code << ": " << form;
        }
        all.insert(used.begin(), used.end());
      }
      // Across all its forms a language must still use each argument that English uses, even if no
      // single form does.
      EXPECT_EQ(all, english) << row.key << " in " << code;
    }
  }
}

}  // namespace

namespace {

// Rows with gaps, as a language file that lacks a key or forms leaves them.
TEST(Fallback, EmptySlotsAndShortFormLists) {
  const std::string_view en_plain[] = {"Hello {}"};
  const std::string_view ar_plain[] = {"مرحبا {}"};
  texts::TextRow plain;
  plain.slots[EN] = en_plain;
  plain.slots[AR] = ar_plain;
  const std::vector<std::string> args = {"x"};
  EXPECT_EQ(texts::lookup_row(plain, SV, args), "Hello x");  // Swedish slot empty
  // Arabic's values stand in isolates.
  const std::string x = "\u2068x\u2069";
  EXPECT_EQ(texts::lookup_row(plain, AR, args), "مرحبا " + x);
  // An index past the last language is treated like an empty slot.
  EXPECT_EQ(texts::lookup_row(plain, 8, args), "Hello x");
  EXPECT_EQ(texts::lookup_row(texts::TextRow{}, AR, args), "");

  const std::string_view en_forms[] = {"one {}", "other {}"};
  const std::string_view ar_short[] = {"ar0 {}", "ar1 {}", "ar2 {}"};
  texts::TextRow counted;
  counted.plural = true;
  counted.slots[EN] = en_forms;
  counted.slots[AR] = ar_short;
  // Russian has no forms: English's forms by English's rule, never Russian's (5 would be form 2).
  EXPECT_EQ(texts::counted_row(counted, RU, args, 5), "other x");
  EXPECT_EQ(texts::counted_row(counted, RU, args, 1), "one x");
  // This count tells the two rules apart: English puts 21 in form 1, while Russian's rule would
  // pick form 0 and give "one x".
  EXPECT_EQ(texts::counted_row(counted, RU, args, 21), "other x");
  // Arabic's own list: 2 is form 2; 11 would be form 4, past the list, so form 0.
  EXPECT_EQ(texts::counted_row(counted, AR, args, 2), "ar2 " + x);
  EXPECT_EQ(texts::counted_row(counted, AR, args, 11), "ar0 " + x);
  // With English empty too there is nothing left to fall back on, and the result is an empty text.
  EXPECT_EQ(texts::counted_row(texts::TextRow{}, AR, args, 1), "");
}

}  // namespace
