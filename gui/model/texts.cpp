/*
 * Builds the window's sentences from a table of texts, with one row per key and one slot per
 * language. The sentence functions pass their values through plain or count_form to lookup_row or
 * counted_row, which choose the text, fall back to slot 0 when the language has none, and fill in
 * the values. engine_sentence works the other way round: it recognises an English sentence from
 * the engine, takes the values out of it and writes it again in the asked language. The only state
 * that changes is the current language index, which the lookups without a language argument read.
 */
#include "gui/model/texts.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <initializer_list>

namespace kestrune::gui::inline model::texts {

namespace {

// Relaxed order is enough because the index stands alone: no other data is published along with
// it, and a reader needs only a whole value, old or new.
std::atomic<int> current_language{0};

// The key's number is the row's position, so TEXT_ROWS must stay in the order of the Key enum; a
// row moved alone would give its neighbours' texts to the wrong keys.
const TextRow& row(Key key) { return TEXT_ROWS[static_cast<int>(key)]; }

std::string digits(uint64_t n) { return std::to_string(n); }

// The lookups take a span of std::string, so the views are copied into strings that live until the
// call returns.
std::string plain(int language, Key key, std::initializer_list<std::string_view> args) {
  const std::vector<std::string> held(args.begin(), args.end());
  return lookup_in(language, key, held);
}

// `count` only picks the plural form. A number that is to be seen in the sentence must also be
// among `args`, already written out.
std::string count_form(int language, Key key, int32_t count, std::initializer_list<std::string_view> args) {
  const std::vector<std::string> held(args.begin(), args.end());
  return counted_in(language, key, held, count);
}

}  // namespace

int language_index() { return current_language.load(std::memory_order_relaxed); }
// The index is stored without a range check. The lookups check it themselves and use slot 0 for
// one outside the table.
void set_language_index(int index) { current_language.store(index, std::memory_order_relaxed); }

namespace {

// In a right-to-left text each inserted value stands in an isolate (U+2068
// ... U+2069): a size, a count or a name written left to right would
// otherwise join the neighbouring value's run, and the bidirectional
// algorithm would move the words around it.
std::string fill_for(int language, std::string_view text, std::span<const std::string> args) {
  // The range test must come before the index into LANGUAGE_CODES. Without values there is nothing
  // to isolate, and the text goes straight to fill.
  if (language < 0 || language >= LANGUAGE_COUNT || LANGUAGE_CODES[static_cast<size_t>(language)] != "ar" ||
      args.empty())
    return fill(text, args);
  std::vector<std::string> isolated;
  isolated.reserve(args.size());
  for (const std::string& a : args) isolated.push_back("\u2068" + a + "\u2069");
  return fill(text, isolated);
}

}  // namespace

// An index out of range and a language with an empty slot both end at slot 0, and a row with no
// text there gives an empty string. `language` is still passed on unchanged, so an Arabic window
// that shows the fallback text isolates its values all the same.
std::string lookup_row(const TextRow& r, int language, std::span<const std::string> args) {
  std::span<const std::string_view> slot;
  if (language >= 0 && language < LANGUAGE_COUNT) slot = r.slots[static_cast<size_t>(language)];
  if (slot.empty()) slot = r.slots[0];
  if (slot.empty()) return {};
  return fill_for(language, slot[0], args);
}

std::string lookup_in(int language, Key key, std::span<const std::string> args) {
  return lookup_row(row(key), language, args);
}

std::string lookup(Key key, std::span<const std::string> args) { return lookup_in(language_index(), key, args); }

// The forms and the plural rule must come from the same language. When the text falls back to slot
// 0 the rule stays 0 too; applying another language's rule to those forms could pick one that does
// not fit the count.
std::string counted_row(const TextRow& r, int language, std::span<const std::string> args, int32_t count) {
  std::span<const std::string_view> forms;
  int rule = 0;  // English's one/other rule when the language has no forms
  if (language >= 0 && language < LANGUAGE_COUNT && !r.slots[static_cast<size_t>(language)].empty()) {
    forms = r.slots[static_cast<size_t>(language)];
    rule = language;
  } else {
    forms = r.slots[0];
  }
  if (forms.empty()) return {};
  size_t form = static_cast<size_t>(plural_form(rule, count));
  // A language may have fewer forms than its rule can ask for. With two forms, a rule that answers
  // 3 would read past the end, so the first form is used.
  if (form >= forms.size()) form = 0;
  return fill_for(language, forms[form], args);
}

std::string counted_in(int language, Key key, std::span<const std::string> args, int32_t count) {
  return counted_row(row(key), language, args, count);
}

std::string counted(Key key, std::span<const std::string> args, int32_t count) {
  return counted_in(language_index(), key, args, count);
}

// Gives the first form of slot 0, with its "{}" places still unfilled, as the pattern that
// values_in matches against.
std::string_view english(Key key) {
  const auto slot = row(key).slots[0];
  return slot.empty() ? std::string_view{} : slot[0];
}

namespace {

// The engine's sentences that carry a value (a name, a decoder's own words):
// only these are matched around their places, as any text with "{}" in it
// would match far too much.
constexpr Key SENTENCES_WITH_VALUES[] = {Key::refused_outside_destination, Key::refused_dot_dot_piece,
                                         Key::extracting_data_damaged, Key::extracting_compressed_damaged,
                                         Key::extracting_checksum_mismatch};

// The values of a sentence written from a pattern whose places are all "{}",
// or nothing when the words around them differ. Each place takes at least one
// character, up to the first of the words that follow it (the last up to the end).
std::optional<std::vector<std::string>> values_in(std::string_view sentence, std::string_view pattern) {
  // For example, "'a.bin': bad at 7." against "'{}': bad at {}." first matches the opening quote,
  // then takes a.bin up to "': bad at ", then 7 up to the closing full stop, and returns both in
  // that order.
  std::vector<std::string> values;
  size_t hole = pattern.find("{}");
  // With no place in the pattern, `hole` is npos and the whole pattern is compared as a prefix;
  // the loop is then skipped and the list of values is empty.
  if (!sentence.starts_with(pattern.substr(0, hole))) return std::nullopt;
  size_t at = hole;
  while (hole != std::string_view::npos) {
    const size_t after = hole + 2;
    const size_t next = pattern.find("{}", after);
    // After the last place `next` is npos, which substr takes as "up to the end", so the words are
    // all that is left of the pattern.
    const std::string_view words = pattern.substr(after, next == std::string_view::npos ? next : next - after);
    size_t end = 0;
    if (next == std::string_view::npos) {
      // The size test keeps at least one character for the value and stops the closing words from
      // overlapping text already used. For example, at = 5 with 3 closing words' characters needs
      // a sentence of 9 or more.
      if (sentence.size() < at + 1 + words.size() || !sentence.ends_with(words)) return std::nullopt;
      end = sentence.size() - words.size();
    } else {
      // Two places with no words between them cannot be told apart, so such a pattern does not
      // match. The search starts at `at` + 1 to leave the value its one character.
      end = words.empty() ? std::string_view::npos : sentence.find(words, at + 1);
      if (end == std::string_view::npos) return std::nullopt;
    }
    values.emplace_back(sentence.substr(at, end - at));
    // The next value begins just after the words that closed this one.
    at = end + words.size();
    hole = next;
  }
  return values;
}

}  // namespace

// A damaged entry of a test's list, as the engine names it ("'d2.bin': its
// data does not match…"): only these are matched around their places.
constexpr Key DAMAGED_ENTRIES[] = {Key::entry_data_damaged, Key::entry_compressed_damaged,
                                   Key::entry_checksum_mismatch};

// A test's damage, as the engine tells it: "The archive is damaged: N
// damaged:", then one damaged entry a line, indented; the head and every
// entry the tables have are translated, and the others kept as they are.
std::optional<std::string> damaged_list_sentence(std::string_view sentence, int language) {
  constexpr std::string_view HEAD = "The archive is damaged: ", COUNTED = " damaged:", INDENT = "  ";
  const std::string_view head = sentence.substr(0, sentence.find('\n'));
  // The size test demands at least one character between the two fixed parts; it also keeps the
  // subtraction for `number` from wrapping below zero.
  if (!head.starts_with(HEAD) || !head.ends_with(COUNTED) || head.size() <= HEAD.size() + COUNTED.size())
    return std::nullopt;
  const std::string_view number = head.substr(HEAD.size(), head.size() - HEAD.size() - COUNTED.size());
  uint64_t n = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), n);
  // The whole piece must be digits: "12x" stops early and is refused, as is "1,234", and so is a
  // number too large for 64 bits. The sentence is then left to the other matches.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  // The capped count selects the plural form, while the reader sees the full number with its
  // separators.
  std::string out = count_form(language, Key::archive_damaged_entries, capped_count(n), {group_thousands(n)});
  // `at` stands on the line break before each entry, so the entry starts at `at` + 1. The last
  // line has no break after it, and min turns npos into the sentence's end. A head with no lines
  // below it skips the loop.
  for (size_t at = head.size(); at < sentence.size();) {
    const size_t next = std::min(sentence.find('\n', at + 1), sentence.size());
    std::string_view line = sentence.substr(at + 1, next - at - 1);
    while (line.starts_with(' ')) line.remove_prefix(1);
    // Only the last line ends the sentence with its full stop; each of the table's entries has its own.
    const std::string whole = line.ends_with('.') ? std::string(line) : std::string(line) + ".";
    // The line starts out as the engine wrote it, without the full stop added to `whole`, and is
    // replaced only when a pattern matches.
    std::string told(line);
    for (const Key key : DAMAGED_ENTRIES)
      if (auto values = values_in(whole, english(key))) {
        told = lookup_in(language, key, *values);
        break;
      }
    // The leading spaces were stripped for matching, so the indent is put back here for translated
    // and kept lines alike.
    out += "\n" + std::string(INDENT) + told;
    at = next;
  }
  return out;
}

// Goes from the strictest match to the loosest: the damage list, a whole sentence equal to a table
// text, then the few patterns with values. A sentence that none of them knows comes back
// unchanged, so an engine message is never lost.
std::string engine_sentence(std::string_view sentence, int language) {
  // A text with a place for a value is not the same sentence.
  if (sentence.find("{}") != std::string_view::npos) return std::string(sentence);
  if (auto listed = damaged_list_sentence(sentence, language)) return *listed;
  // Plural rows are left out because their slot holds several forms and not one sentence. The
  // match must be exact, so a row found here needs no values.
  for (const TextRow& r : TEXT_ROWS)
    if (!r.plural && !r.slots[ENGLISH].empty() && r.slots[ENGLISH][0] == sentence) return lookup_row(r, language, {});
  for (const Key key : SENTENCES_WITH_VALUES)
    if (auto values = values_in(sentence, english(key))) return lookup_in(language, key, *values);
  return std::string(sentence);
}

// Plural forms are chosen by a 32-bit count, so a larger number is held at the maximum: 3000000000
// becomes 2147483647. The result is for choosing a form, not for display.
int32_t capped_count(uint64_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n); }

std::string group_thousands(uint64_t n) {
  const std::string plain_digits = std::to_string(n);
  std::string out;
  out.reserve(plain_digits.size() + plain_digits.size() / 3);
  for (size_t i = 0; i < plain_digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three. For 1234567 that is before
    // index 1, with six left, and index 4, with three left, giving 1,234,567; the test on i keeps
    // 123 from starting with a comma.
    if (i > 0 && (plain_digits.size() - i) % 3 == 0) out += ',';
    out += plain_digits[i];
  }
  return out;
}

std::string archive_of(uint64_t index, uint64_t total, int language) { return plain(language, Key::archive_of, {digits(index), digits(total)}); }
// Here and in the functions like it, `count` selects the plural form and `count_text` is what is
// shown. Both must describe the same number, as capped_count and group_thousands do for one total.
std::string files_changed_after_pack(std::string_view count_text, int32_t count, int language) {
  return count_form(language, Key::files_changed_after_pack, count, {count_text});
}
std::string files_still_in_folder(std::string_view count_text, int32_t count, int language) {
  return count_form(language, Key::files_still_in_folder, count, {count_text});
}
std::string files_skipped(std::string_view count_text, int32_t count, int language) {
  return count_form(language, Key::files_skipped, count, {count_text});
}
std::string files_kept_both(std::string_view count_text, int32_t count, int language) {
  return count_form(language, Key::files_kept_both, count, {count_text});
}
std::string none_extracted_all_skipped(std::string_view count_text, int32_t count, int language) {
  return count_form(language, Key::none_extracted_all_skipped, count, {count_text});
}
// The shown number is made from the count itself, and a negative count is shown as 0: cast to
// unsigned it would otherwise become a huge number. The plural form still sees the count as
// passed.
std::string archives_completed(int32_t count, int language) {
  return count_form(language, Key::archives_completed, count, {digits(static_cast<uint64_t>(count < 0 ? 0 : count))});
}
std::string rate_and_remaining(std::string_view rate, std::string_view remaining, int language) {
  return plain(language, Key::rate_and_remaining, {rate, remaining});
}
std::string size_in_files(std::string_view size, std::string_view count_text, int32_t count, int language) {
  return count_form(language, Key::size_in_files, count, {size, count_text});
}
std::string not_started(std::string_view names, int language) { return plain(language, Key::not_started, {names}); }
std::string required_available(std::string_view required, std::string_view available, int language) {
  return plain(language, Key::required_available, {required, available});
}
// Mind the order: the number comes before its text here, while files_skipped and its neighbours
// take the text first.
std::string hours(int32_t count, std::string_view count_text, int language) { return count_form(language, Key::hours, count, {count_text}); }
std::string entries_count(std::string_view count_text, int32_t count, int language) {
  return count_form(language, Key::entries_count, count, {count_text});
}
std::string part_still_missing(std::string_view part, int language) { return plain(language, Key::part_still_missing, {part}); }
// The plural form follows the total, not the number done: 1 of 3 uses the form for 3.
std::string archives_completed_of(uint64_t done, int32_t total, int language) {
  return count_form(language, Key::archives_completed_of, total, {digits(done), digits(static_cast<uint64_t>(total < 0 ? 0 : total))});
}
std::string select_part(std::string_view part, int language) { return plain(language, Key::select_part, {part}); }
std::string archive_kind(std::string_view kind, int language) { return plain(language, Key::archive_kind, {kind}); }

std::string summary_line(std::span<const std::string> parts, int language) {
  // The same isolation as in fill_for, done here because the parts are joined directly and do not
  // pass through a text's places. The separators stay outside the isolates, so the parts keep the
  // order of the line.
  const bool isolate = language >= 0 && language < LANGUAGE_COUNT && LANGUAGE_CODES[static_cast<size_t>(language)] == "ar";
  std::string line;
  for (const std::string& p : parts) {
    // The separator is written before a part and only once the line has text, so none stands at
    // the start or the end.
    if (!line.empty()) line += " · ";
    line += isolate ? "\u2068" + p + "\u2069" : p;
  }
  return line;
}

std::string damaged_entry_outcome(std::string_view name, int kind, std::string_view saved, std::string_view total,
                                  std::string_view saved_as, int language) {
  // The kind decides which values are used: 0 and 1 take the name alone, 3 is the only one that
  // tells the total, and any kind not listed is told as unclean with the same values as 2.
  switch (kind) {
    case 0: return plain(language, Key::damaged_nothing_decoded, {name});
    case 1: return plain(language, Key::damaged_after_damage, {name});
    case 2: return plain(language, Key::damaged_checksum, {name, saved, saved_as});
    case 3: return plain(language, Key::damaged_stopped, {name, saved, total, saved_as});
    default: return plain(language, Key::damaged_unclean, {name, saved, saved_as});
  }
}

std::string extract_archives_inside(int32_t count, std::string_view count_text, int language) {
  return count_form(language, Key::extract_archives_inside, count, {count_text});
}
std::string the_entries(int32_t count, std::string_view count_text, int language) {
  return count_form(language, Key::the_entries, count, {count_text});
}
std::string x_of_y(std::string_view part, std::string_view whole, int language) { return plain(language, Key::x_of_y, {part, whole}); }

// The state numbers are the RunState codes written out: 5 paused, 6 finished, 7 failed, 8 no
// space. A change to that enum must be made here as well.
std::string run_title(int state, bool is_test, bool is_restore, std::string_view name, int language) {
  // Restore is asked first, so it wins if both flags are set. Restores and tests have titles of
  // their own only for the end states; a paused test, state 5, still reads as testing.
  if (is_restore) {
    if (state == 6) return plain(language, Key::restore_complete, {});
    if (state == 7) return plain(language, Key::restore_failed, {});
    return plain(language, Key::restoring, {name});
  }
  if (is_test) {
    if (state == 6) return plain(language, Key::test_complete, {});
    if (state == 7) return plain(language, Key::test_failed, {});
    return plain(language, Key::testing, {name});
  }
  switch (state) {
    case 5: return plain(language, Key::extraction_paused, {});
    case 6: return plain(language, Key::extraction_complete, {});
    case 7: return plain(language, Key::extraction_failed, {});
    case 8: return plain(language, Key::insufficient_disk_space, {});
    // Checking, verifying, running, pausing and waiting for space all share the title with the
    // archive's name.
    default: return plain(language, Key::extracting, {name});
  }
}

std::string minutes(int32_t count, std::string_view count_text, int language) { return count_form(language, Key::minutes, count, {count_text}); }
std::string seconds(int32_t count, std::string_view count_text, int language) { return count_form(language, Key::seconds, count, {count_text}); }
std::string damaged_not_extracted(int32_t count, std::string_view count_text, int language) {
  return count_form(language, Key::damaged_not_extracted, count, {count_text});
}
std::string not_completed(std::string_view names, int language) { return plain(language, Key::not_completed, {names}); }
std::string not_completed_open(std::string_view names, int language) {
  return plain(language, Key::not_completed_open, {names});
}
std::string not_passed(std::string_view names, int language) { return plain(language, Key::not_passed, {names}); }
// The plural form follows the archives still waiting, not the position or the total. A negative
// `waiting` is shown as 0.
std::string archive_x_of_y_more(uint64_t index, uint64_t total, int32_t waiting, int language) {
  return count_form(language, Key::archive_x_of_y_more, waiting,
                    {digits(index), digits(total), digits(static_cast<uint64_t>(waiting < 0 ? 0 : waiting))});
}
std::string replaced_file_remains_gone(int32_t count, std::string_view count_text, std::string_view folder, int language) {
  return count_form(language, Key::replaced_file_remains_gone, count, {count_text, folder});
}
std::string more_space_required(std::string_view size, int language) { return plain(language, Key::more_space_required, {size}); }
std::string reserve_counted(std::string_view size, int language) {
  return plain(language, Key::reserve_counted, {size});
}
std::string waiting_for_space(std::string_view size, int language) { return plain(language, Key::waiting_for_space, {size}); }
std::string part_needed(std::string_view part, int language) { return plain(language, Key::part_needed, {part}); }

// The order of the tests matters: when nothing was extracted that is told first, whatever
// `discarded` says. `remaining` is used only in the last case, so the caller may leave it empty in
// the others.
std::string progress_discarded(bool discarded, bool nothing_extracted, std::string_view remaining,
                               std::string_view folder, int language) {
  if (nothing_extracted) return plain(language, Key::discarded_nothing_extracted, {});
  if (discarded) return plain(language, Key::discarded_files_remain, {folder});
  return plain(language, Key::archive_restored, {remaining, folder});
}

std::string not_that_part(std::string_view file, std::string_view part, int language) { return plain(language, Key::not_that_part, {file, part}); }
std::string not_that_part_again(std::string_view file, std::string_view part, int language) {
  return plain(language, Key::not_that_part_again, {file, part});
}
std::string picked_part_may_be_wrong(std::string_view path, int language) {
  return plain(language, Key::picked_part_may_be_wrong, {path});
}
std::string choose_part_again(std::string_view part, int language) {
  return plain(language, Key::choose_part_again, {part});
}
std::string reading_archive(uint32_t percent, int language) { return plain(language, Key::reading_archive, {digits(percent)}); }
// `names` arrives as one finished string; joining or shortening a list of names is the caller's
// task.
std::string files_left_as_is(int32_t count, std::string_view count_text, std::string_view names, int language) {
  return count_form(language, Key::files_left_as_is, count, {count_text, names});
}
std::string items_selected(std::string_view count_text, int32_t count, int language) {
  return count_form(language, Key::items_selected, count, {count_text});
}
std::string items_shown(std::string_view count_text, int32_t count, int language) {
  return count_form(language, Key::items_shown, count, {count_text});
}
std::string already_exists_in(std::string_view name, std::string_view folder, int language) {
  return plain(language, Key::already_exists_in, {name, folder});
}
std::string destination(std::string_view path, int language) { return plain(language, Key::destination, {path}); }
std::string tested_archive(std::string_view name, int language) { return plain(language, Key::tested_archive, {name}); }
std::string tested_archives(std::string_view names, int language) {
  return plain(language, Key::tested_archives, {names});
}
std::string archive_outcome(std::string_view names, std::string_view outcome, int language) {
  return plain(language, Key::archive_outcome, {names, outcome});
}
std::string test_passed(int32_t count, std::string_view count_text, int language) {
  return count_form(language, Key::test_passed, count, {count_text});
}
std::string turn_off_remove(std::string_view reason, int language) { return plain(language, Key::turn_off_remove, {reason}); }
std::string pack_name_taken(std::string_view path, int language) {
  return plain(language, Key::pack_name_taken, {path});
}
std::string size_in_remaining(std::string_view size, std::string_view entries, int language) {
  return plain(language, Key::size_in_remaining, {size, entries});
}
// A count of 0 gives an empty string, so the caller can tell that there is nothing to offer; no
// plural form is looked up for it.
std::string same_for_next(int32_t count, std::string_view count_text, int language) {
  if (count == 0) return {};
  return count_form(language, Key::same_for_next, count, {count_text});
}
std::string files_not_checked(int32_t count, std::string_view count_text, std::string_view names, int language) {
  return count_form(language, Key::files_not_checked, count, {count_text, names});
}
std::string archive_remaining(std::string_view size, int language) { return plain(language, Key::archive_remaining, {size}); }
std::string list_saved_in(std::string_view path, int language) { return plain(language, Key::list_saved_in, {path}); }
// `only_kept` changes the sentence, not its values: both texts receive the count and then the
// folder, so their places must agree.
std::string replaced_file_remains_kept(bool only_kept, int32_t count, std::string_view count_text,
                                       std::string_view folder, int language) {
  return count_form(language, only_kept ? Key::replaced_file_remains_kept : Key::replaced_file_remains_kept_or_gone, count,
                    {count_text, folder});
}
std::string default_folder_unavailable(std::string_view folder, int language) {
  return plain(language, Key::default_folder_unavailable, {folder});
}
std::string extract_and_remove_inside(int32_t count, std::string_view count_text, int language) {
  return count_form(language, Key::extract_and_remove_inside, count, {count_text});
}
std::string uncompressed_size(std::string_view size, int language) { return plain(language, Key::uncompressed_size, {size}); }
std::string not_handed_over(std::string_view paths, int language) { return plain(language, Key::not_handed_over, {paths}); }
std::string default_folder_unavailable_settings(std::string_view folder, int language) {
  return plain(language, Key::default_folder_unavailable_settings, {folder});
}
std::string pair(std::string_view first, std::string_view second, int language) { return plain(language, Key::pair, {first, second}); }

// The first entry is the system's language, written in the current one; the languages follow under
// the names in LANGUAGE_NAMES. That table and LANGUAGE_CODES must keep the same order, because the
// selection is found in one and shown from the other.
LanguageChoices language_choices(const std::optional<std::string>& code) {
  LanguageChoices choices;
  choices.names.push_back(lookup(Key::use_system_language));
  for (const std::string_view name : LANGUAGE_NAMES) choices.names.emplace_back(name);
  // The system entry shifts each language by one, so a code found at index 2 selects entry 3.
  // Without a code, or with one the table lacks, `selected` keeps the default of LanguageChoices.
  if (code)
    for (size_t i = 0; i < LANGUAGE_CODES.size(); ++i)
      if (*code == LANGUAGE_CODES[i]) choices.selected = static_cast<int>(i) + 1;
  return choices;
}

}  // namespace kestrune::gui::inline model::texts
