// The choice of the built-in language from the setting and the system
// locales, and the reading direction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "gui/model/i18n.hpp"
#include "gui/model/texts.hpp"

using namespace kestrune::gui;

namespace {

i18n::Environment env_of(std::map<std::string, std::string> values) {
  // The function owns the map, so it can outlive the call. A name that is not in the map gives no
  // value, which is different from a variable set to the empty string.
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// An empty chosen stands for the built-in English texts.
struct Case {
  std::optional<std::string> setting;
  std::map<std::string, std::string> env;
  std::string chosen;
};

TEST(ChooseLanguage, SettingThenLocales) {
  // LC_MESSAGES goes before LANG, so its C ends the search. In LANGUAGE an unknown fr is passed
  // over for sv, but zh_TW stops the list and does not fall through to zh. For Chinese the script
  // outweighs the region: Hant-CN gives English, Hans-HK gives zh_CN. A setting must be spelled
  // exactly: "EN" and "zh-CN" are ignored and the locale decides. An empty LANGUAGE counts as
  // unset.
  const std::vector<Case> cases = {
      {std::nullopt, {{"LC_MESSAGES", "C"}, {"LANG", "ru_RU.UTF-8"}}, ""},
      {std::nullopt, {{"LANGUAGE", "fr:sv"}}, "sv"},
      {std::nullopt, {{"LANG", "zh_TW.UTF-8"}}, ""},
      {std::nullopt, {{"LANGUAGE", "zh_TW:zh"}}, ""},
      {std::nullopt, {{"LANGUAGE", "zh:zh_TW"}}, "zh_CN"},
      {std::nullopt, {{"LANG", "zh-Hant-CN"}}, ""},
      {std::nullopt, {{"LANG", "zh-Hans-HK"}}, "zh_CN"},
      {std::nullopt, {{"LANG", "zh_SG.UTF-8"}}, "zh_CN"},
      {"en", {{"LANG", "de_DE.UTF-8"}}, ""},
      {"EN", {{"LANG", "ru_RU.UTF-8"}}, "ru"},
      {"zh-CN", {{"LANG", "tr_TR.UTF-8"}}, "tr"},
      {"ar", {{"LANG", "ru_RU.UTF-8"}}, "ar"},
      {"zh_CN", {}, "zh_CN"},
      {std::nullopt, {{"LANGUAGE", ""}, {"LC_ALL", "hi_IN"}}, "hi"},
      {std::nullopt, {{"LANGUAGE", "pt_BR:es_MX@euro"}}, "es"},
      {std::nullopt, {{"LANGUAGE", ":fr"}, {"LANG", "POSIX"}}, ""},
      {std::nullopt, {{"LANG", "de_DE"}}, ""},
      {std::nullopt, {}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(i18n::choose_language(c.setting, true, env_of(c.env)), c.chosen)
        << (c.setting ? *c.setting : "(none)") << " " << (c.env.empty() ? "" : c.env.begin()->second);
}

TEST(ChooseLanguage, LocalesAreNotAskedBeforeTheWindowSystemStarts) {
  // With false as the second argument the locale is ignored and the built-in texts stay, while a
  // setting still takes effect.
  EXPECT_EQ(i18n::choose_language(std::nullopt, false, env_of({{"LANG", "ru_RU.UTF-8"}})), "");
  EXPECT_EQ(i18n::choose_language("sv", false, env_of({{"LANG", "ru_RU.UTF-8"}})), "sv");
}

TEST(SelectLanguage, SetsTheTextsAndTheCode) {
  // The choice is state shared by the whole process: each select_language replaces the one before,
  // and the calls after it read the result.
  i18n::select_language("ru");
  EXPECT_EQ(i18n::current_language(), "ru");
  EXPECT_EQ(texts::language_index(), 4);
  EXPECT_EQ(texts::archive_of(1, 2), "Архив 1 из 2");
  EXPECT_FALSE(i18n::apply_language().right_to_left);
  EXPECT_EQ(i18n::apply_language().language, 4);
  i18n::select_language("ar");
  EXPECT_TRUE(i18n::apply_language().right_to_left);
  EXPECT_EQ(i18n::apply_language().small_font_bonus, 0.0);
  EXPECT_EQ(i18n::apply_language().language, 1);
  i18n::select_language("hi");
  EXPECT_EQ(i18n::apply_language().small_font_bonus, 1.0);
  // English is stored as the empty code with index 0. Coming after Hindi, this also shows that the
  // font bonus goes back to 0.
  i18n::select_language("en");
  EXPECT_EQ(i18n::current_language(), "");
  EXPECT_EQ(texts::language_index(), 0);
  EXPECT_EQ(i18n::apply_language().small_font_bonus, 0.0);
  EXPECT_EQ(i18n::apply_language().language, 0);
  EXPECT_TRUE(i18n::apply_language().language_applied);
}

TEST(RightToLeft, Tags) {
  // Only the language part, up to the first separator, is compared, whole and without case. So
  // "arab" is not ar, "ck" is not ckb, "_ar" has an empty language, and "ar@latin" still counts
  // despite its modifier.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ar_EG.UTF-8", true}, {"AR", true}, {"ckb-IQ", true}, {"ar@latin", true}, {"he", true},  {"fa_IR", true},
      {"_ar", false},        {"", false},  {"arab", false},  {"en_US", false},   {"ck", false}, {"zh_CN", false}};
  for (const auto& [tag, rtl] : cases) EXPECT_EQ(i18n::is_right_to_left(tag), rtl) << tag;
}

}  // namespace
