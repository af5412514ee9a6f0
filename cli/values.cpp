/*
 * Turns option values as typed into typed results, or into the sentence that refuses them. Sizes,
 * durations and digests are trimmed of Unicode white space first, while writer counts and levels
 * must match as they stand. Numbers are scanned for allowed characters before std::from_chars
 * converts them, and the range is tested afterwards. One constant table serves the encoding
 * lookups and the list of names in their refusal; nothing is changed between calls, so the parsers
 * can run in any order.
 */
#include "cli/values.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/base/text.hpp"

namespace kestrune::cli {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white space that ends s (UTF-8), in bytes.
size_t trailing_space(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Steps back over at most three continuation bytes to find where the last character starts.
    // For U+3000, stored as E3 80 80, start ends three bytes before end.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, n] = text::decode_utf8(s, start);
    // If the decoded length does not reach exactly to end, the bytes are not one whole character,
    // and they stay as part of the text.
    if (n != end - start || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.size() - end;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for an empty string as well, so parse_sha256 tests the length first.
bool all_hex(std::string_view s) {
  for (char c : s)
    if (hex_value(c) < 0) return false;
  return true;
}

struct EncodingName {
  NameEncoding encoding;
  std::string_view name;
  std::string_view display;
  std::array<std::string_view, 6> aliases;  // normalised; empty slots unused
};

// Aliases must be lower case without spaces, hyphens or underscores, because
// name_encoding_from_name compares them with input reduced to that form; an alias written "euc-kr"
// could not match.
constexpr std::array<EncodingName, 8> ENCODINGS{{
    {NameEncoding::Cp437, "cp437", "CP437", {"437", "cp437", "ibm437"}},
    {NameEncoding::Cp932, "cp932", "CP932 (Shift-JIS)", {"932", "cp932", "sjis", "shiftjis", "mskanji", "windows31j"}},
    {NameEncoding::Gbk, "gbk", "GBK", {"gbk", "936", "cp936", "gb2312", "gb18030"}},
    {NameEncoding::Big5, "big5", "Big5", {"big5", "950", "cp950"}},
    {NameEncoding::EucKr, "euc-kr", "EUC-KR", {"euckr", "949", "cp949", "uhc"}},
    {NameEncoding::Cp866, "cp866", "CP866", {"866", "cp866", "ibm866"}},
    {NameEncoding::Cp1251, "cp1251", "CP1251", {"1251", "cp1251", "windows1251"}},
    {NameEncoding::Utf8, "utf-8", "UTF-8", {"utf8"}},
}};

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [cp, n] = text::decode_utf8(s, start);
    // A length of zero would leave start where it is and loop forever, so it ends the trim.
    if (n == 0 || !is_unicode_space(cp)) break;
    start += n;
  }
  s.remove_prefix(start);
  s.remove_suffix(trailing_space(s));
  return s;
}

// Splits the text into a decimal number and a unit and multiplies them as doubles: "1.5 GiB" gives
// 1.5 * 1073741824 = 1610612736. A fraction of a byte is cut off, and whole numbers above 2^53 may
// lose their lowest digits.
Parsed<uint64_t> parse_size(std::string_view raw) {
  std::string_view t = trim_unicode_space(raw);
  size_t n = 0;
  while (n < t.size() && (is_digit(t[n]) || t[n] == '.')) ++n;
  std::string_view number = t.substr(0, n);
  size_t points = 0, digits = 0;
  for (char c : number) (c == '.' ? points : digits)++;
  // Refuses text without a digit, such as "." or "MB", and a number with two points, such as
  // "1.2.3".
  if (digits == 0 || points > 1)
    return std::unexpected(text::format("'{}' is not a valid size, such as 500MB or 2GB", t));
  // from_chars takes neither a leading nor a trailing point; pad with zeros.
  std::string padded(number);
  if (padded.front() == '.') padded.insert(padded.begin(), '0');
  if (padded.back() == '.') padded.push_back('0');
  double value = 0;
  auto [end, ec] = std::from_chars(padded.data(), padded.data() + padded.size(), value);
  if (ec != std::errc() || end != padded.data() + padded.size())
    return std::unexpected(text::format("'{}' is not a valid size, such as 500MB or 2GB", t));

  static constexpr std::pair<std::string_view, uint64_t> UNITS[] = {
      {"", 1},
      {"B", 1},
      {"K", 1000},
      {"KB", 1000},
      {"M", 1000000},
      {"MB", 1000000},
      {"G", 1000000000},
      {"GB", 1000000000},
      {"T", 1000000000000},
      {"TB", 1000000000000},
      {"KIB", uint64_t{1} << 10},
      {"MIB", uint64_t{1} << 20},
      {"GIB", uint64_t{1} << 30},
      {"TIB", uint64_t{1} << 40},
  };
  std::string unit = ascii_upper(trim_unicode_space(t.substr(n)));
  const uint64_t* factor = nullptr;
  for (const auto& [name, f] : UNITS)
    if (name == unit) factor = &f;
  if (!factor)
    return std::unexpected(text::format("unknown unit in '{}'. Use B, KB, MB, GB, TB, KiB, MiB, GiB or TiB", t));
  double bytes = value * static_cast<double>(*factor);
  // The bound is 2^64, since converting a double that large to uint64_t is undefined. 16777216TiB
  // is 2^24 * 2^40 and is refused. The negated comparison would also catch a NaN.
  if (!(bytes < 18446744073709551616.0)) return std::unexpected(text::format("'{}' is too large a size", t));
  return static_cast<uint64_t>(bytes);
}

Parsed<std::chrono::seconds> parse_duration(std::string_view raw) {
  std::string_view t = trim_unicode_space(raw);
  auto invalid = [&] {
    return std::unexpected(text::format("'{}' is not a valid time, such as 30m, 2h or 90 (seconds)", t));
  };
  size_t n = 0;
  while (n < t.size() && is_digit(t[n])) ++n;
  // Only whole numbers are taken: "1.5h" yields the digit 1 and then the unit ".5h", which is
  // refused below.
  if (n == 0) return invalid();
  uint64_t number = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + n, number);
  if (ec != std::errc() || end != t.data() + n) return invalid();

  std::string unit = ascii_lower(trim_unicode_space(t.substr(n)));
  uint64_t per = 0;
  if (unit.empty() || unit == "s") per = 1;
  else if (unit == "m") per = 60;
  else if (unit == "h") per = 3600;
  else if (unit == "d") per = 86400;
  else return invalid();
  uint64_t seconds = 0;
  // The overflow test stands first, so a wrapped product is not taken for a valid time. "365d"
  // gives 31536000 and passes; "366d" gives 31622400 and is refused.
  if (__builtin_mul_overflow(number, per, &seconds) || seconds == 0 || seconds > 31536000)
    return std::unexpected(text::format("'{}' must be between 1 second and 365 days", t));
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// Returns an empty view for a value without a row in ENCODINGS, so a new encoding needs its row
// there too.
std::string_view name_encoding_name(NameEncoding e) {
  for (const auto& n : ENCODINGS)
    if (n.encoding == e) return n.name;
  return {};
}

std::string_view name_encoding_display(NameEncoding e) {
  for (const auto& n : ENCODINGS)
    if (n.encoding == e) return n.display;
  return {};
}

// Drops separators and lowers ASCII letters before the lookup, so "Shift_JIS" becomes "shiftjis"
// and finds Cp932.
Parsed<NameEncoding> name_encoding_from_name(std::string_view raw) {
  std::string normal;
  for (char c : raw) {
    if (c == ' ' || c == '-' || c == '_') continue;
    normal.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // Input made only of separators, such as "-", is reduced to nothing and must not match the
  // unused alias slots, which are empty too.
  if (!normal.empty())
    for (const auto& n : ENCODINGS)
      for (std::string_view alias : n.aliases)
        if (!alias.empty() && alias == normal) return n.encoding;
  std::string names;
  for (const auto& n : ENCODINGS) {
    if (!names.empty()) names += ", ";
    names += n.name;
  }
  return std::unexpected(text::format("unknown name encoding '{}'. Use one of {}", raw, names));
}

Parsed<WritersSetting> parse_writers(std::string_view raw) {
  if (raw == "auto") return WritersSetting{WritersAuto{}};
  // Exact spellings only: "01" and "+1" miss this line and are then refused as numbers below 2.
  if (raw == "off" || raw == "0" || raw == "1") return WritersSetting{WritersOff{}};
  auto refuse = [] {
    return std::unexpected(text::format("expected auto, off or a number from 2 to {}", MAX_WRITERS));
  };
  std::string_view digits = raw;
  // from_chars takes no plus sign, so one is dropped here; "+4" gives 4, while "++4" fails the
  // digit test.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return refuse();
  for (char c : digits)
    if (!is_digit(c)) return refuse();
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 2 || n > MAX_WRITERS) return refuse();
  return WritersSetting{static_cast<uint32_t>(n)};
}

Parsed<sha::Digest> parse_sha256(std::string_view raw) {
  std::string_view t = trim_unicode_space(raw);
  if (t.size() == 64 && all_hex(t)) {
    sha::Digest d{};
    // Two digits make one byte, the high one first: "a1" gives 10 * 16 + 1 = 161. The length test
    // above keeps both indexes inside the text.
    for (size_t i = 0; i < d.size(); ++i)
      d[i] = static_cast<uint8_t>(hex_value(t[2 * i]) * 16 + hex_value(t[2 * i + 1]));
    return d;
  }
  std::string_view tail;
  // A text as long as a SHA-512 gets a hint on where that digest belongs; other wrong input leaves
  // the tail empty.
  if (t.size() == 128 && all_hex(t))
    tail =
        ". It is a SHA-512, which is checked when saved next to the archive as ARCHIVE.sha512 (the archive's name "
        "followed by .sha512)";
  return std::unexpected(text::format("a {} is {} hexadecimal digits, and \"{}\" is not{}", "SHA-256", 64, t, tail));
}

Parsed<uint32_t> parse_level(std::string_view raw) {
  std::string_view digits = raw;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool number = !digits.empty();
  for (char c : digits)
    if (!is_digit(c)) number = false;
  if (!number) return std::unexpected(text::format("'{}' is not a whole number", raw));
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // On overflow from_chars leaves n at 0, so the refusal quotes the typed digits instead of n.
  // Leading zeros are harmless: "007" gives 7.
  if (ec != std::errc() || n < 1 || n > 9)
    return std::unexpected(
        text::format("{} is not in 1..=9", ec == std::errc() ? std::to_string(n) : std::string(digits)));
  return static_cast<uint32_t>(n);
}

}  // namespace kestrune::cli
