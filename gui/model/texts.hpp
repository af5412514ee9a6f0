// The translated texts of the desktop program and the formatters that fill
// them. Each text has eight language slots (see LANGUAGE_CODES); a slot of a
// counted text holds that language's plural forms. The tables are built from
// gui/translations/*.txt; a missing slot falls back to English.
//
// With `gui/translations/`: every text the program shows with values has eight
// language slots, in the order en, ar, es, hi, ru, sv, tr, zh_CN. The wording
// lives in one file per language (`translations/<code>.txt`: `@key`, or `@key
// plural` and one line per form); `make_tables.py` turns them at build time
// into `text_keys.hpp` (`texts::Key`, in `en.txt`'s order) and
// `text_tables.cpp` (`texts::TEXT_ROWS`). A key missing from a language leaves
// its slot empty and shows English; a key English lacks stops the build; the
// key walk in `tests/gui/model/gui_texts_test.cpp` fails on a missing slot, a wrong
// number of plural forms or placeholders that differ from English. The plural
// rules are ours (`texts::plural_form`, in `plural.cpp` with the filler, which
// the QML module builds too), not the toolkit's. "{}" takes the next argument,
// "{N}" argument N; in Arabic each value filled in stands in an isolate (U+2068
// ... U+2069), so that a kind, a size and a count written left to right do not
// run together and move the words around them. Every formatter takes an
// optional language index (default: the current one), so the job state writes
// its English base texts with the same formatters the status lines translate
// with.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <text_keys.hpp>

#include "gui/model/plural.hpp"

namespace kestrune::gui::inline model::texts {

inline constexpr int LANGUAGE_COUNT = 8;
inline constexpr int ENGLISH = 0;
// The slot order of every text and of the plural rules.
inline constexpr std::array<std::string_view, LANGUAGE_COUNT> LANGUAGE_CODES = {"en", "ar", "es", "hi",
                                                                                "ru", "sv", "tr", "zh_CN"};
// Each language by its own name, for the language list.
inline constexpr std::array<std::string_view, LANGUAGE_COUNT> LANGUAGE_NAMES = {
    "English", "العربية", "Español", "हिन्दी", "Русский", "Svenska", "Türkçe", "简体中文"};

struct TextRow {
  std::string_view key;
  bool plural = false;
  std::array<std::span<const std::string_view>, LANGUAGE_COUNT> slots;
};
extern const TextRow TEXT_ROWS[KEY_COUNT];

// The index of the language the lookups use (0 English). Set by
// i18n::select_language; any index outside 0..7 reads as English.
int language_index();
void set_language_index(int index);

// One row's text in a language: English (with English's plural rule) when
// that slot is empty, the first form when the rule's form is past the list.
std::string lookup_row(const TextRow& row, int language, std::span<const std::string> args);
std::string counted_row(const TextRow& row, int language, std::span<const std::string> args, int32_t count);

// A plain text in a language, or in the current one; English when the slot is empty.
std::string lookup_in(int language, Key key, std::span<const std::string> args = {});
std::string lookup(Key key, std::span<const std::string> args = {});
// A counted text: the form the count chooses.
std::string counted_in(int language, Key key, std::span<const std::string> args, int32_t count);
std::string counted(Key key, std::span<const std::string> args, int32_t count);
// The English source text (the first form of a counted one), as base texts keep it.
std::string_view english(Key key);
// An engine sentence in a language: the translation of the plain text whose
// English is exactly that sentence, or of one of the engine's sentences with
// values (a refused name, a damaged entry) whose words around the values are
// the same, its values filled in; else the engine's own words.
std::string engine_sentence(std::string_view sentence, int language = language_index());

// A count for a counted text: capped at the largest 32-bit signed value.
int32_t capped_count(uint64_t n);
// Decimal digits with "," between groups of three: 1234567 is "1,234,567".
std::string group_thousands(uint64_t n);

// The formatters, in the current language unless one is given. Integers named index, total, done or percent are shown as
// plain digits; a count chooses the form, its count text is what is shown.
std::string archive_of(uint64_t index, uint64_t total, int language = language_index());
std::string files_changed_after_pack(std::string_view count_text, int32_t count, int language = language_index());
std::string files_still_in_folder(std::string_view count_text, int32_t count, int language = language_index());
std::string files_skipped(std::string_view count_text, int32_t count, int language = language_index());
std::string files_kept_both(std::string_view count_text, int32_t count, int language = language_index());
std::string none_extracted_all_skipped(std::string_view count_text, int32_t count, int language = language_index());
std::string archives_completed(int32_t count, int language = language_index());
std::string rate_and_remaining(std::string_view rate, std::string_view remaining, int language = language_index());
std::string size_in_files(std::string_view size, std::string_view count_text, int32_t count, int language = language_index());
std::string not_started(std::string_view names, int language = language_index());
std::string required_available(std::string_view required, std::string_view available, int language = language_index());
std::string hours(int32_t count, std::string_view count_text, int language = language_index());
std::string entries_count(std::string_view count_text, int32_t count, int language = language_index());
std::string part_still_missing(std::string_view part, int language = language_index());
std::string archives_completed_of(uint64_t done, int32_t total, int language = language_index());
std::string select_part(std::string_view part, int language = language_index());
std::string archive_kind(std::string_view kind, int language = language_index());
// The archive summary's parts joined by " · "; in Arabic each part stands in
// an isolate, as filled values do, so that a bare size keeps its order.
std::string summary_line(std::span<const std::string> parts, int language = language_index());
// kind 0 nothing decoded, 1 after damage, 2 checksum, 3 stopped decoding, other: not clean to the end.
std::string damaged_entry_outcome(std::string_view name, int kind, std::string_view saved, std::string_view total,
                                  std::string_view saved_as, int language = language_index());
std::string extract_archives_inside(int32_t count, std::string_view count_text, int language = language_index());
std::string the_entries(int32_t count, std::string_view count_text, int language = language_index());
std::string x_of_y(std::string_view part, std::string_view whole, int language = language_index());
std::string run_title(int state, bool is_test, bool is_restore, std::string_view name, int language = language_index());
std::string minutes(int32_t count, std::string_view count_text, int language = language_index());
std::string seconds(int32_t count, std::string_view count_text, int language = language_index());
std::string damaged_not_extracted(int32_t count, std::string_view count_text, int language = language_index());
std::string not_completed(std::string_view names, int language = language_index());
std::string not_completed_open(std::string_view names, int language = language_index());
// The tests of a batch that failed: a test resumes nothing, so it says no more.
std::string not_passed(std::string_view names, int language = language_index());
std::string archive_x_of_y_more(uint64_t index, uint64_t total, int32_t waiting, int language = language_index());
std::string replaced_file_remains_gone(int32_t count, std::string_view count_text, std::string_view folder, int language = language_index());
std::string more_space_required(std::string_view size, int language = language_index());
std::string reserve_counted(std::string_view size, int language = language_index());
std::string waiting_for_space(std::string_view size, int language = language_index());
std::string part_needed(std::string_view part, int language = language_index());
std::string progress_discarded(bool discarded, bool nothing_extracted, std::string_view remaining,
                               std::string_view folder, int language = language_index());
std::string not_that_part(std::string_view file, std::string_view part, int language = language_index());
std::string not_that_part_again(std::string_view file, std::string_view part, int language = language_index());
std::string picked_part_may_be_wrong(std::string_view path, int language = language_index());
std::string choose_part_again(std::string_view part, int language = language_index());
std::string reading_archive(uint32_t percent, int language = language_index());
std::string files_left_as_is(int32_t count, std::string_view count_text, std::string_view names, int language = language_index());
std::string items_selected(std::string_view count_text, int32_t count, int language = language_index());
std::string items_shown(std::string_view count_text, int32_t count, int language = language_index());
std::string already_exists_in(std::string_view name, std::string_view folder, int language = language_index());
std::string destination(std::string_view path, int language = language_index());
// The line under an ended test's title: which archive it was.
std::string tested_archive(std::string_view name, int language = language_index());
std::string tested_archives(std::string_view names, int language = language_index());
// An archive of a batch and its own outcome: "{}: {}".
std::string archive_outcome(std::string_view names, std::string_view outcome, int language = language_index());
std::string test_passed(int32_t count, std::string_view count_text, int language = language_index());
std::string turn_off_remove(std::string_view reason, int language = language_index());
std::string pack_name_taken(std::string_view path, int language = language_index());
std::string size_in_remaining(std::string_view size, std::string_view entries, int language = language_index());
std::string same_for_next(int32_t count, std::string_view count_text, int language = language_index());
std::string files_not_checked(int32_t count, std::string_view count_text, std::string_view names, int language = language_index());
std::string archive_remaining(std::string_view size, int language = language_index());
std::string list_saved_in(std::string_view path, int language = language_index());
std::string replaced_file_remains_kept(bool only_kept, int32_t count, std::string_view count_text,
                                       std::string_view folder, int language = language_index());
std::string default_folder_unavailable(std::string_view folder, int language = language_index());
std::string extract_and_remove_inside(int32_t count, std::string_view count_text, int language = language_index());
std::string uncompressed_size(std::string_view size, int language = language_index());
std::string not_handed_over(std::string_view paths, int language = language_index());
std::string default_folder_unavailable_settings(std::string_view folder, int language = language_index());
std::string pair(std::string_view first, std::string_view second, int language = language_index());

// The settings window's language list: "Use the system language", then the
// eight languages; `selected` is the entry of the code (0 for none or an unknown one).
struct LanguageChoices {
  std::vector<std::string> names;
  int selected = 0;
};
LanguageChoices language_choices(const std::optional<std::string>& code);

}  // namespace kestrune::gui::inline model::texts
