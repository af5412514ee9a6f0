// Which built-in language the desktop program shows, chosen from the setting
// or the system's preferred locales, and the style values that follow from it.
//
// `choose_language` is the pure choice (the setting's exact code, else after
// the window system started `LANGUAGE`, `LC_ALL`, `LC_MESSAGES`, `LANG`);
// `select_language` sets the index the texts use and keeps the code under a
// lock; `apply_language` gives the style values (right to left, the Hindi font
// bonus) for a window to set.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::gui::inline model::i18n {

// Whether the window system has started; before that the system locales are not asked.
bool started();

// A variable's value, or none when unset; select_language reads the process environment.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The built-in code chosen for a setting ("" for English), without changing anything.
std::string choose_language(const std::optional<std::string>& code, bool started, const Environment& env);

// Chooses the language, makes the texts use it and keeps its code.
void select_language(const std::optional<std::string>& code);
// The current code: empty for English.
std::string current_language();

bool is_right_to_left(std::string_view tag);

// What a window's style takes from the current language.
struct StyleValues {
  std::string font_family;  // empty: the toolkit's default font
  double small_font_bonus = 0.0;
  bool language_applied = true;
  bool right_to_left = false;
  int language = 0;  // the slot in the text tables, for the plural rule
};
StyleValues apply_language();

}  // namespace kestrune::gui::inline model::i18n
