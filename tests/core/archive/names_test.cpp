// Legacy ZIP name encodings: decoding through the converters and the scoring
// that picks one. Byte strings are the names encoded with Python's codecs
// (for example 'テスト.txt'.encode('cp932')).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/archive/names.hpp"

using namespace kestrune;

namespace {

using archive::NameEncoding;

std::string hex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<std::string> hexes(std::initializer_list<std::string_view> list) {
  std::vector<std::string> out;
  for (auto h : list) out.push_back(hex(h));
  return out;
}

TEST(ZipNames, DecodesEachLegacyEncoding) {
  struct Case {
    NameEncoding enc;
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {NameEncoding::Cp932, "8365835883672e747874", "テスト.txt"},
      {NameEncoding::Cp932, "b6c0b6c52e747874", "ｶﾀｶﾅ.txt"},
      {NameEncoding::Gbk, "d6d0cec4cec4bcfe2e747874", "中文文件.txt"},
      {NameEncoding::Big5, "a4a4a4e5", "中文"},
      {NameEncoding::EucKr, "c7d1b1b9beee2f", "한국어/"},
      {NameEncoding::Cp866, "8fe0a8a2a5e22e747874", "Привет.txt"},
      {NameEncoding::Cp1251, "cff0e8e2e5f2", "Привет"},
      {NameEncoding::Cp437, "528273756d82", "Résumé"},
      {NameEncoding::Utf8, "d0bfd180d0b8", "при"},
  };
  for (const auto& c : cases) {
    auto d = names::decode_name(c.enc, hex(c.bytes));
    EXPECT_EQ(d.text, c.text) << c.bytes;
    EXPECT_FALSE(d.malformed) << c.bytes;
  }
}

TEST(ZipNames, MalformedSequencesBecomeReplacementCharacters) {
  // E2 2E: a Shift_JIS lead byte followed by a byte that cannot trail it.
  auto sjis = names::decode_name(NameEncoding::Cp932, hex("41e22e42"));
  EXPECT_TRUE(sjis.malformed);
  EXPECT_NE(sjis.text.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(sjis.text.front(), 'A');
  EXPECT_EQ(sjis.text.back(), 'B');
  auto utf8 = names::decode_name(NameEncoding::Utf8,
                                 "a\xff"
                                 "b");
  EXPECT_TRUE(utf8.malformed);
  EXPECT_EQ(utf8.text,
            "a\xEF\xBF\xBD"
            "b");
  // A lead byte at the very end.
  EXPECT_TRUE(names::decode_name(NameEncoding::Gbk, hex("41d6")).malformed);
}

TEST(ZipNames, DefaultDecodingIsUtf8ElseCp437) {
  EXPECT_EQ(names::decode_default("caf\xC3\xA9"), "café");
  EXPECT_EQ(names::decode_default("caf\x82"), "café");
  EXPECT_EQ(names::decode_default("plain"), "plain");
}

TEST(ZipNames, ScoringPicksTheEncodingOfTheNames) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    NameEncoding expected;
  } cases[] = {
      {"Japanese", hexes({"8365835883672e747874", "93fa967b8cea83748348838b835f2f", "8e9197bf2f95f18d908f912e646f63"}),
       NameEncoding::Cp932},
      {"Russian in IBM866",
       hexes({"8fe0a8a2a5e22e747874", "84aeaae3aca5ade2eb2f", "84aeaae3aca5ade2eb2faee2e7f1e22e646f63"}),
       NameEncoding::Cp866},
      {"Chinese in GBK", hexes({"d6d0cec4cec4bcfe2e747874", "d7cac1cf2fb1a8b8e62e646f63"}), NameEncoding::Gbk},
      {"Korean reads as GBK too, but its syllables are frequent ones",
       hexes({"c7d1b1b9beee2f", "b9aebcad2fbab8b0edbcad2e747874", "bbe7c1f82e6a7067"}), NameEncoding::EucKr},
      {"Western accents inside ASCII words", hexes({"528273756d822e747874", "636166822f6d656e752e747874"}),
       NameEncoding::Cp437},
      {"a single double-byte character", hexes({"93fa2e747874"}), NameEncoding::Cp437},
  };
  for (const auto& c : cases) EXPECT_EQ(names::score_encoding(c.names), c.expected) << c.what;
}

TEST(ZipNames, ScoresFollowTheRulesOfEachEncoding) {
  // テスト: three kana pairs of two points each.
  auto sjis = names::score_names_as(NameEncoding::Cp932, hexes({"8365835883672e747874"}));
  ASSERT_TRUE(sjis);
  EXPECT_EQ(sjis->points, 6u);
  EXPECT_EQ(sjis->count, 3u);
  EXPECT_DOUBLE_EQ(sjis->ratio(), 1.0);
  // Half-width katakana count one point each.
  auto kana = names::score_names_as(NameEncoding::Cp932, hexes({"b6c0b6c5"}));
  ASSERT_TRUE(kana);
  EXPECT_EQ(kana->points, 4u);
  EXPECT_EQ(kana->count, 4u);
  // A Cyrillic letter next to a Latin letter earns nothing.
  auto mixed = names::score_names_as(NameEncoding::Cp866, {std::string("a\xA0") + "\xA0"});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->count, 2u);
  EXPECT_EQ(mixed->points, 2u);
  // A capital directly after a small letter earns nothing either.
  auto caps = names::score_names_as(NameEncoding::Cp866, {std::string("\xA0\x80")});
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->points, 2u);
  // A name that is malformed in Shift_JIS removes it from the candidates.
  EXPECT_FALSE(names::score_names_as(NameEncoding::Cp932, hexes({"8365835883672e747874", "e22e"})));
  EXPECT_EQ(names::Score{}.ratio(), 0.0);
}

TEST(ZipNames, KoreanTest) {
  EXPECT_TRUE(names::looks_korean(hexes({"c7d1b1b9beee2f", "b9aebcad2fbab8b0edbcad2e747874"})));
  // Two syllables are not enough.
  EXPECT_FALSE(names::looks_korean(hexes({"c7d1b1b9"})));
  // Rare syllables: 뷁, 꿿, 쀍 in EUC-KR's extended (UHC) form.
  ASSERT_EQ(names::decode_name(NameEncoding::EucKr, hex("94ee857897cd")).text, "뷁꿿쀍");
  EXPECT_FALSE(names::looks_korean(hexes({"94ee", "8578", "97cd"})));
  // Half of them frequent is enough: 한 and 국 against 뷁 and 꿿.
  EXPECT_TRUE(names::looks_korean(hexes({"c7d1b1b9", "94ee8578"})));
}

}  // namespace
