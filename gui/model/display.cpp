/*
 * Turns byte counts, space plans, typed sizes and engine messages into finished texts and flags,
 * and orders entry names. A computed plan and a bare need go through the same helpers for the
 * meter's fill and the missing amount, with sums that saturate, so a huge need can't wrap round
 * and seem small. Messages are edited as ICU strings by code point, while names are compared run
 * by run on their bytes. Nothing is remembered between calls; found_archives adds to a set that
 * its caller owns, so several calls can share it.
 */
#include "gui/model/display.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/base/text.hpp"
#include "core/fs/files.hpp"

namespace kestrune::gui::inline model {

std::string size_text(uint64_t bytes) { return platform::format_size(bytes); }

namespace {

// The result stays between 0 and 1: 30 of 40 gives 0.75, and 50 of 40 gives 1. No available space
// counts as full, which also avoids a division by zero.
float fill_of(uint64_t used, uint64_t available) {
  if (available == 0) return 1.0f;
  const double f = static_cast<double>(used) / static_cast<double>(available);
  return f >= 1.0 ? 1.0f : static_cast<float>(f);
}

// With a need of 90, a reserve of 20 and 100 available, 110 is wanted and 10 is missing. The
// comparison comes before the subtraction because an unsigned difference below zero would wrap to
// a huge number.
uint64_t missing(uint64_t need, uint64_t reserve, uint64_t available) {
  const uint64_t want = add_sat(need, reserve);
  return want > available ? want - available : 0;
}

}  // namespace

namespace work {

// A "-" marks a figure that does not apply to this plan, while the texts set under an `if` stay
// empty when their case does not arise.
SpacePlanDisplay plan_size_texts(const session::SpacePlan& plan) {
  // Removing the archive is allowed when the other mode is open and the format does not refuse it.
  const bool in_place_allowed = plan.other_mode_possible && !plan.in_place_refusal;
  const std::optional<session::LargestUnit>& big = plan.largest_unit;
  SpacePlanDisplay d;
  d.after_text = plan.fits ? size_text(plan.available_after) : "-";
  d.available_text = size_text(plan.available);
  // An archive that must be kept has no removed-archive need, whichever mode was chosen, and its kept need is shown.
  const bool refused = plan.in_place_refusal.has_value();
  d.in_place_text = refused || (plan.keep_archive && !plan.other_mode_possible) ? "-" : size_text(plan.in_place_need);
  d.reserve_text = size_text(plan.reserve);
  d.after_any_text = size_text(plan.available_after);
  d.required_text = size_text(plan.required);
  // The "-" is left for one case: a run that removes the archive, has no refusal and can't change
  // to the other mode.
  d.standard_text = plan.keep_archive || in_place_allowed || refused ? size_text(plan.standard_need) : "-";
  if (big && !plan.fits) d.big_file_text = size_text(big->size);
  // Set when keeping the archive does not fit but removing it would; `could_keep` below is the
  // opposite case, a removing run that fits where keeping would fit too.
  if (in_place_allowed && plan.keep_archive && !plan.fits &&
      session::fits_within(plan.available, plan.in_place_need, plan.reserve))
    d.only_text = size_text(plan.in_place_need);
  if (!plan.fits) d.missing_text = size_text(missing(plan.required, plan.reserve, plan.available));
  // With 95 required, a reserve of 10 and 100 available, a plan that does not fit lacks 5, all of
  // it reserve, so this is true. With 105 required it is false.
  d.reserve_only = !plan.fits && plan.required <= plan.available;
  // The reserve counts as used, so the meter is full as soon as need and reserve together reach
  // the available space.
  d.fill = fill_of(add_sat(plan.required, plan.reserve), plan.available);
  // Limited before the cast, since a larger count would not fit in an int32_t.
  d.big_file_parts = big ? static_cast<int32_t>(std::min<uint64_t>(big->parts, INT32_MAX)) : 0;
  d.fits = plan.fits;
  d.keeps_archive = plan.keep_archive;
  d.whole_archive = big && big->whole_archive;
  d.could_keep = in_place_allowed && !plan.keep_archive && plan.fits &&
                 session::fits_within(plan.available, plan.standard_need, plan.reserve);
  d.cannot_release = plan.stream_kept_whole;
  d.other_drive = !plan.keep_archive && !plan.on_destination_drive;
  d.solid_block = !plan.fits && plan.solid_block_too_large;
  d.known = true;
  return d;
}

SpacePlanDisplay size_texts(uint64_t available, uint64_t reserve, const Need& need) {
  SpacePlanDisplay d;
  d.available_text = size_text(available);
  d.reserve_text = size_text(reserve);
  d.known = true;
  if (const uint64_t* bytes = std::get_if<uint64_t>(&need)) {
    d.required_text = size_text(*bytes);
    d.fits = session::fits_within(available, *bytes, reserve);
    if (!d.fits) d.missing_text = size_text(missing(*bytes, reserve, available));
    d.reserve_only = !d.fits && *bytes <= available;
    d.fill = fill_of(add_sat(*bytes, reserve), available);
  } else {
    // get_if found no byte count, so the need holds the reason. `fits` stays false, the required
    // and missing texts stay empty, and the meter is drawn full.
    d.reason_text = std::get<std::string>(need);
    d.fill = 1.0f;
  }
  return d;
}

std::vector<fs::path> found_archives(const std::vector<fs::path>& paths, const std::vector<fs::path>& excluded,
                                     const std::set<fs::path>& excluded_set, const fs::path& folder,
                                     const std::function<std::optional<fs::path>(const fs::path&)>& resolver,
                                     const std::optional<fs::path>& skip, std::set<fs::path>& seen) {
  std::vector<fs::path> kept;
  for (const fs::path& path : paths) {
    // Exclusions are compared with the path as the run gave it, before it is joined to the folder;
    // `skip` and `seen` are compared with what the resolver returned.
    if (excluded_set.contains(path) || std::find(excluded.begin(), excluded.end(), path) != excluded.end()) continue;
    std::optional<fs::path> found = resolver(folder / path);
    if (!found || (skip && *found == *skip)) continue;
    // Several volumes of one set may resolve to the same path, and only the first is kept. insert
    // takes a copy, so moving the path afterwards leaves `seen` whole.
    if (seen.insert(*found).second) kept.push_back(std::move(*found));
  }
  return kept;
}

// No paths at all gives false; an empty list makes any path new.
bool any_new_path(const std::vector<fs::path>& paths, const std::vector<fs::path>& list) {
  for (const fs::path& p : paths)
    if (std::find(list.begin(), list.end(), p) == list.end()) return true;
  return false;
}

}  // namespace work

namespace texts {

// For "1,5" `whole` is 1, the 5 is multiplied by 100,000,000, and the result is 1,500,000,000
// bytes.
std::optional<uint64_t> comma_to_point(std::string_view typed) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!typed.empty() && space(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && space(typed.back())) typed.remove_suffix(1);
  if (typed.empty()) return 0;
  if (typed.front() == '+') typed.remove_prefix(1);
  // Read from the digits themselves: through a double "1.001" would lose its last byte.
  constexpr uint64_t GIGABYTE = 1'000'000'000;
  uint64_t whole = 0;
  uint64_t fraction = 0;
  uint64_t scale = GIGABYTE;
  bool point = false;
  bool digits = false;
  for (char c : typed) {
    if (c == '.' || c == ',') {
      if (point) return std::nullopt;
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      const auto d = static_cast<uint64_t>(c - '0');
      if (!point) {
        whole = whole * 10 + d;
        // Tested after each digit, so `whole` never passes 9,999,999 and no length of input can
        // overflow it or the product at the end. Leading zeros do no harm.
        if (whole >= 1'000'000) return std::nullopt;
      } else if (scale > 1) {
        scale /= 10;
        fraction += d * scale;  // digits past the ninth are below a byte: dropped
      }
    } else {
      return std::nullopt;
    }
  }
  // Refuses "+", "." and "," alone, while ".5" and "5." pass.
  if (!digits) return std::nullopt;
  return whole * GIGABYTE + fraction;
}

namespace {

// A message that starts with a file's name ("c.zip is empty…") keeps it as
// written: a first word with a dot or a slash inside it is a name, not a word.
bool starts_with_name(const icu::UnicodeString& s) {
  int32_t end = 0;
  while (end < s.length() && !u_isUWhiteSpace(s.char32At(end))) end += U16_LENGTH(s.char32At(end));
  // A word's own stop, colon or comma at its end is no part of a name.
  while (end > 0 && (s[end - 1] == u'.' || s[end - 1] == u':' || s[end - 1] == u',')) --end;
  // After the trimming, "Done." has no dot left and is a word, while "c.zip" and ".profile" still
  // have one and are names.
  for (int32_t i = 0; i < end; ++i)
    if (s[i] == u'.' || s[i] == u'/') return true;
  return false;
}

// Works on a whole code point, and the replacement may be longer than what it replaces: "ß"
// becomes "SS". The root locale keeps "i" to "I" on a Turkish system too.
void upper_first(icu::UnicodeString& s) {
  if (s.isEmpty() || starts_with_name(s)) return;
  const UChar32 first = s.char32At(0);
  icu::UnicodeString head(first);
  head.toUpper(icu::Locale::getRoot());
  s.replace(0, U16_LENGTH(first), head);
}

}  // namespace

std::string first_upper(std::string_view message) {
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(message.data(), static_cast<int32_t>(message.size())));
  upper_first(s);
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string as_sentence(std::string_view message) {
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(message.data(), static_cast<int32_t>(message.size())));
  int32_t end = s.length();
  while (end > 0) {
    // char32At returns the whole character even from its second half, so `end` moves back by one
    // or two units and never splits a pair.
    const UChar32 c = s.char32At(end - 1);
    if (!u_isUWhiteSpace(c)) break;
    end -= U16_LENGTH(c);
  }
  s.truncate(end);
  // A blank message stays empty, and the read of the last character below needs at least one.
  if (s.isEmpty()) return {};
  upper_first(s);
  const UChar32 last = s.char32At(s.length() - 1);
  // "disk full" becomes "Disk full.", while a message that ends in "?", "…" or its own stop gets
  // nothing added.
  if (last == ')' || u_hasBinaryProperty(last, UCHAR_ALPHABETIC) ||
      u_getIntPropertyValue(last, UCHAR_NUMERIC_TYPE) != U_NT_NONE)
    s.append(UChar32('.'));
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace texts

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The next run of `name` from `pos`: the longest stretch of ASCII digits or of other bytes.
std::string_view next_run(std::string_view name, size_t& pos) {
  const size_t start = pos;
  // `pos` must lie inside the name, as this reads a byte before any bounds check. Each call moves
  // on by at least one byte, which is what ends the loop in natural_less.
  const bool digits = is_digit(name[pos]);
  while (pos < name.size() && is_digit(name[pos]) == digits) ++pos;
  return name.substr(start, pos - start);
}

// The run's characters, each mapped to its full lower case, as code points.
std::u32string lowered(std::string_view run) {
  std::u32string out;
  bool ascii = true;
  for (const char c : run) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    for (const char c : run) out += static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  }
  const icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(run.data(), static_cast<int32_t>(run.size())));
  // Each character is lowered alone, so its neighbours have no effect: a capital sigma becomes the
  // same letter at the end of a word as elsewhere. One character may give several, as "İ" gives
  // "i" and a combining dot, hence the inner loop.
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    icu::UnicodeString one(c);
    one.toLower(icu::Locale::getRoot());
    for (int32_t j = 0; j < one.length();) {
      const UChar32 l = one.char32At(j);
      j += U16_LENGTH(l);
      out += static_cast<char32_t>(l);
    }
  }
  return out;
}

// -1, 0 or 1 for two digit runs read as numbers.
int compare_numbers(std::string_view a, std::string_view b) {
  // No number is built, so runs of any length compare without overflow: "007" and "12" become "7"
  // and "12", and the shorter is smaller. A run of zeros becomes empty, which makes "0" and "00"
  // equal.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

// "file2" comes before "file10": the runs "file" are equal, then 2 is less than 10. Equal names
// give false both ways, as a sort's comparison must.
bool natural_less(std::string_view a, bool a_is_dir, std::string_view b, bool b_is_dir) {
  if (a_is_dir != b_is_dir) return a_is_dir;
  size_t pa = 0, pb = 0;
  int zeros = 0;  // the first tie in leading zeros: -1 when a's writing is shorter
  while (true) {
    const bool a_left = pa < a.size(), b_left = pb < b.size();
    if (!a_left || !b_left) {
      // The name that ends first comes first, so "a" is less than "a1".
      if (a_left != b_left) return b_left;
      break;
    }
    const std::string_view ra = next_run(a, pa), rb = next_run(b, pb);
    if (ra == rb) continue;
    if (is_digit(ra.front()) && is_digit(rb.front())) {
      const int c = compare_numbers(ra, rb);
      if (c != 0) return c < 0;
      // Only remembered, because a later difference outranks it: "a01a" comes before "a1b", though
      // "a1" alone comes before "a01".
      if (zeros == 0 && ra.size() != rb.size()) zeros = ra.size() < rb.size() ? -1 : 1;
      continue;
    }
    const std::u32string la = lowered(ra), lb = lowered(rb);
    if (la != lb) return la < lb;
  }
  if (zeros != 0) return zeros < 0;
  // Reached by names that differ at most in case; byte order puts "A" before "a" and keeps the
  // order total.
  return a < b;
}

bool entry_natural_order(const std::vector<Entry>& entries, size_t a, size_t b) {
  return natural_less(entries[a].name, entries[a].is_dir, entries[b].name, entries[b].is_dir);
}

std::string no_space_message(const NoSpace& e) {
  std::string out = "the temporary copy needs " + size_text(e.needed) + " free on the drive of " +
                    text::to_text(e.folder) + ", which has " + size_text(e.free);
  if (e.keep_free != 0) out += " with " + size_text(e.keep_free) + " kept free";
  const uint64_t want = add_sat(e.needed, e.keep_free);
  // With 500 needed, 100 kept free and 450 free, this says 150. If the space would now suffice it
  // says 0 and does not wrap.
  out += ", so " + size_text(want > e.free ? want - e.free : 0) +
         " more is required. Extract selected… writes straight to the destination without a temporary copy";
  return out;
}

}  // namespace kestrune::gui::inline model
