/*
 * Chooses a built-in language from an explicit code or from locale variables, and records the
 * choice twice: as a slot index in the texts and as a code string under a mutex. The locale route
 * turns the variables into a ranked list, splits each entry into lower-case subtags and takes the
 * first language that settles the matter. English is the empty code and slot 0. Until
 * select_language has run, current_language gives the empty code.
 */
#include "gui/model/i18n.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "gui/model/texts.hpp"

namespace kestrune::gui::inline model::i18n {

namespace {

std::atomic<bool> window_system_started{false};
std::mutex code_lock;
std::string code_in_use;  // guarded by code_lock

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The user's preferred locales in order, each cut at "." or "@" and with "-" for "_".
std::vector<std::string> preferred_locales(const Environment& env) {
  std::vector<std::string> raw;
  if (const auto language = env("LANGUAGE")) {
    size_t start = 0;
    // The bound is <= so that the text after the last colon is taken too: "de:fr" gives "de", then
    // "fr". An empty value gives one empty string, which is dropped below.
    while (start <= language->size()) {
      const size_t end = std::min(language->find(':', start), language->size());
      raw.push_back(language->substr(start, end - start));
      start = end + 1;
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const auto value = env(name)) raw.push_back(*value);
  std::vector<std::string> out;
  for (std::string value : raw) {
    if (value.empty()) continue;
    value = value.substr(0, value.find_first_of(".@"));
    for (char& c : value)
      if (c == '_') c = '-';
    bool seen = false;
    for (const std::string& o : out) seen = seen || o == value;
    if (!seen) out.push_back(std::move(value));
  }
  return out;
}

std::vector<std::string> subtags_of(std::string_view locale) {
  std::string s = lower_ascii(locale);
  for (char& c : s)
    if (c == '_') c = '-';
  s = s.substr(0, s.find_first_of("@."));
  std::vector<std::string> tags;
  size_t start = 0;
  // This loop adds at least one tag, an empty one for an empty locale, so from_locales can call
  // front() on the result.
  while (start <= s.size()) {
    const size_t end = std::min(s.find('-', start), s.size());
    tags.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return tags;
}

// The first locale that decides wins: English, C or POSIX ends the search at once, so a LANGUAGE
// of "en:de" never gets to "de", while a language with no built-in code moves on to the next
// locale.
std::string from_locales(const Environment& env) {
  bool traditional_before = false;
  for (const std::string& locale : preferred_locales(env)) {
    const std::vector<std::string> tags = subtags_of(locale);
    const std::string& first = tags.front();
    if (first == "c" || first == "posix" || first == "en") return "";
    if (first == "zh") {
      std::optional<bool> traditional;
      // A script tag outranks a region, hence the separate passes: "zh-Hans-HK" is settled as
      // simplified by the second and its "hk" is not looked at.
      for (size_t i = 1; i < tags.size() && !traditional; ++i)
        if (tags[i] == "hant") traditional = true;
      for (size_t i = 1; i < tags.size() && !traditional; ++i)
        if (tags[i] == "hans") traditional = false;
      for (size_t i = 1; i < tags.size() && !traditional; ++i)
        if (tags[i] == "tw" || tags[i] == "hk" || tags[i] == "mo") traditional = true;
      if (!traditional) traditional = tags.size() == 1 ? traditional_before : false;
      if (!*traditional) return "zh_CN";
      // Traditional Chinese is not built in; a later bare "zh" follows this choice.
      traditional_before = true;
      continue;
    }
    // Only the language part is compared, so a locale with another region still gets the first
    // built-in code of its language.
    for (size_t i = 1; i < texts::LANGUAGE_CODES.size(); ++i) {
      const std::string_view code = texts::LANGUAGE_CODES[i];
      if (!first.empty() && first == code.substr(0, code.find('_'))) return std::string(code);
    }
  }
  return "";
}

}  // namespace

bool started() { return window_system_started.load(); }

std::string choose_language(const std::optional<std::string>& code, bool started, const Environment& env) {
  if (code)
    for (const std::string_view built_in : texts::LANGUAGE_CODES)
      if (*code == built_in) return built_in == "en" ? "" : *code;
  // A code that is not built in is no error: it ends up here just as no code does.
  if (!started) return "";
  return from_locales(env);
}

void select_language(const std::optional<std::string>& code) {
  const std::string chosen = choose_language(code, started(), [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
  int index = 0;
  for (size_t i = 1; i < texts::LANGUAGE_CODES.size(); ++i)
    if (chosen == texts::LANGUAGE_CODES[i]) index = static_cast<int>(i);
  texts::set_language_index(index);
  const std::lock_guard hold(code_lock);
  code_in_use = chosen;
}

std::string current_language() {
  const std::lock_guard hold(code_lock);
  return code_in_use;
}

bool is_right_to_left(std::string_view tag) {
  // Only the part before the first separator counts, so "ar-EG" and "ar_EG.UTF-8" both compare as
  // "ar".
  const std::string primary = lower_ascii(tag.substr(0, tag.find_first_of("-_.@")));
  if (primary.empty()) return false;
  for (const std::string_view rtl : {"ar", "fa", "he", "ur", "ps", "sd", "ug", "yi", "dv", "ckb"})
    if (primary == rtl) return true;
  return false;
}

StyleValues apply_language() {
  const std::string code = current_language();
  StyleValues v;
  v.small_font_bonus = code == "hi" ? 1.0 : 0.0;
  v.right_to_left = is_right_to_left(code);
  v.language = texts::language_index();
  return v;
}

}  // namespace kestrune::gui::inline model::i18n
