/*
 * Decodes raw entry names through ICU and guesses the encoding of a set of names from how many of
 * their non-ASCII characters fall in a candidate's common ranges. score_encoding drops a candidate
 * that refuses any name, ranks the rest by ratio and settles on CP437 unless one stands clear of
 * the others or close double-byte rivals read as Korean. Converters are cached per thread and
 * carry state from call to call, so icu_decode resets one before each name.
 */
#include "core/archive/names.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

namespace kestrune::inline archive::names {

namespace {

// ICU converters that decode as the web's decoders of these names do.
const char* converter_of(NameEncoding e) {
  switch (e) {
    case NameEncoding::Cp437:
      return "ibm-437_P100-1995";
    case NameEncoding::Cp932:
      return "windows-31j";
    case NameEncoding::Gbk:
      return "gb18030";
    case NameEncoding::Big5:
      return "windows-950-2000";
    case NameEncoding::EucKr:
      return "windows-949";
    case NameEncoding::Cp866:
      return "ibm-866_P100-1995";
    case NameEncoding::Cp1251:
      return "windows-1251";
    case NameEncoding::Utf8:
      // decode_name reads UTF-8 without a converter, so this value does not come here through it.
      return nullptr;
  }
  return nullptr;
}

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// One converter per encoding and thread: opening is not free, and a
// converter must not be shared between threads.
UConverter* converter(NameEncoding e) {
  thread_local std::map<NameEncoding, std::unique_ptr<UConverter, ConverterClose>> cache;
  auto it = cache.find(e);
  if (it != cache.end()) return it->second.get();
  UErrorCode st = U_ZERO_ERROR;
  UConverter* c = ucnv_open(converter_of(e), &st);
  // A failed open is not cached, so the next call tries again. icu_decode then marks the name
  // malformed, which takes the encoding out of the scoring.
  if (U_FAILURE(st)) return nullptr;
  // ICU's default callback substitutes bad bytes silently; stopping instead makes ucnv_toUnicode
  // report them, and icu_decode's malformed flag depends on that.
  ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
  cache.emplace(e, std::unique_ptr<UConverter, ConverterClose>(c));
  return c;
}

std::string to_utf8(const std::u16string& s) {
  // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair four for its two units,
  // so a single call has room enough.
  std::string out(s.size() * 3 + 4, '\0');
  int32_t len = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, s.data(), static_cast<int32_t>(s.size()),
                     0xFFFD, nullptr, &st);
  out.resize(U_SUCCESS(st) ? static_cast<size_t>(len) : 0);
  return out;
}

DecodedName icu_decode(NameEncoding e, std::string_view raw) {
  DecodedName r;
  UConverter* cv = converter(e);
  if (!cv) {
    r.text = text::lossy_utf8(raw);
    r.malformed = true;
    return r;
  }
  // The cached converter may still hold a partial sequence or an error state from the previous
  // name.
  ucnv_resetToUnicode(cv);
  std::u16string out;
  const char* src = raw.data();
  const char* end = raw.data() + raw.size();
  std::array<UChar, 512> buf;
  // Each pass yields up to 512 units. A full buffer is no error: the converter keeps its pending
  // output, so the loop goes on without a reset, even when `src` has already reached the end.
  for (;;) {
    UChar* target = buf.data();
    UErrorCode st = U_ZERO_ERROR;
    ucnv_toUnicode(cv, &target, buf.data() + buf.size(), &src, end, nullptr, true, &st);
    // Appended before the status is looked at, so the text decoded ahead of a bad sequence is
    // kept.
    out.append(buf.data(), static_cast<size_t>(target - buf.data()));
    if (st == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(st)) {
      // The refused bytes are behind `src` now; one replacement stands for them.
      r.malformed = true;
      out.push_back(u'\uFFFD');
      ucnv_resetToUnicode(cv);
      // After a bad sequence in the middle the rest is still decoded; one cut off by the end of
      // the name leaves nothing, and the loop ends.
      if (src < end) continue;
    }
    break;
  }
  r.text = to_utf8(out);
  return r;
}

bool in(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }
// Setting bit 0x20 folds capitals onto small letters; bytes from 0x80 up stay above 'z' and fail.
bool is_ascii_letter(uint8_t b) { return (b | 0x20) >= 'a' && (b | 0x20) <= 'z'; }
bool is_ascii_digit(uint8_t b) { return b >= '0' && b <= '9'; }

// How the double-byte encodings score a pair; GBK, Big5 and EUC-KR share the walk.
using PairPoints = uint32_t (*)(uint8_t first, uint8_t second);

uint32_t gbk_pair(uint8_t a, uint8_t b) {
  // Both bytes must lie in the common area: B0 A1 gives 2, while 81 40 gives 0 but is still
  // counted by the caller and so lowers the ratio.
  return in(b, 0xA1, 0xFE) && (in(a, 0xA1, 0xA3) || in(a, 0xB0, 0xF7)) ? 2 : 0;
}
uint32_t big5_pair(uint8_t a, uint8_t b) {
  uint32_t w = uint32_t{a} << 8 | b;
  // The pair is compared as one big-endian number: A4 40 becomes 0xA440 and earns 2, C9 40 becomes
  // 0xC940 and earns 1.
  if (in(w, 0xA140, 0xA3BF) || in(w, 0xA440, 0xC67E)) return 2;
  if (in(w, 0xC940, 0xF9D5)) return 1;
  return 0;
}
uint32_t euckr_pair(uint8_t a, uint8_t b) {
  if (!in(b, 0xA1, 0xFE)) return 0;
  // Lead bytes 0xB0 to 0xC8 hold the Hangul syllables, worth 2; those from 0xCA hold the rarer
  // Hanja, worth 1.
  if (in(a, 0xA1, 0xA3) || in(a, 0xB0, 0xC8)) return 2;
  if (in(a, 0xCA, 0xFD)) return 1;
  return 0;
}

void score_double_byte(std::string_view name, PairPoints pair, Score& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  size_t n = name.size();
  for (size_t i = 0; i < n;) {
    uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    ++s.count;
    // A byte that cannot start a pair, or has no partner left, counts as a character without
    // points.
    if (b == 0x80 || b == 0xFF || i + 1 >= n) {
      ++i;
    } else if (is_ascii_digit(p[i + 1])) {
      // A digit in second place marks a four-byte GB18030 sequence: one character, no points. The
      // step may pass the end of the name, which the loop condition catches.
      i += 4;
    } else {
      s.points += pair(b, p[i + 1]);
      i += 2;
    }
  }
}

void score_shift_jis(std::string_view name, Score& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  size_t n = name.size();
  for (size_t i = 0; i < n;) {
    uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    ++s.count;
    bool lead = in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC);
    if (lead && i + 1 < n) {
      uint32_t w = uint32_t{b} << 8 | p[i + 1];
      // The common ranges earn 2 and the rarer ones 1. The bytes 82 A0 B1 make a pair worth 2 and
      // a single worth 1, so 3 points over 2 characters, a ratio of 0.75.
      if (in(w, 0x8140, 0x82FF) || in(w, 0x8340, 0x8396) || in(w, 0x889F, 0x9872)) s.points += 2;
      else if (in(w, 0x8740, 0x879F) || in(w, 0x989F, 0xEAFF) || in(w, 0xED40, 0xEEFF) || in(w, 0xFA40, 0xFCFF))
        s.points += 1;
      i += 2;
    } else {
      // Half-width katakana are single bytes; they earn less than a common pair because many other
      // encodings use these values too.
      if (in(b, 0xA1, 0xDF)) s.points += 1;
      ++i;
    }
  }
}

bool is_cp866_letter(uint8_t b) { return in(b, 0x80, 0xAF) || in(b, 0xE0, 0xEF) || b == 0xF0 || b == 0xF1; }
bool is_cp866_small(uint8_t b) { return in(b, 0xA0, 0xAF) || in(b, 0xE0, 0xEF) || b == 0xF1; }
bool is_cp866_capital(uint8_t b) { return in(b, 0x80, 0x9F) || b == 0xF0; }
// ASCII around a Cyrillic letter that betrays another code page.
bool is_latin_neighbour(uint8_t b) {
  return is_ascii_letter(b) || b == 0x40 || in(b, 0x5B, 0x5E) || b == 0x60 || in(b, 0x7B, 0x7E);
}

void score_cp866(std::string_view name, Score& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  size_t n = name.size();
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    if (b < 0x80) continue;
    ++s.count;
    if (!is_cp866_letter(b)) continue;
    bool prev = i > 0, next = i + 1 < n;
    // The letter was counted above, so skipping its points pulls the ratio down: Cyrillic touching
    // Latin letters speaks against CP866.
    if ((prev && is_latin_neighbour(p[i - 1])) || (next && is_latin_neighbour(p[i + 1]))) continue;
    // A capital right after a small letter is unlikely in a real word. A0 80 earns 2 points over 2
    // characters, a ratio of 0.5, which passes() refuses.
    if (is_cp866_capital(b) && prev && is_cp866_small(p[i - 1])) continue;
    s.points += 2;
  }
}

// How much the names look like Western words in CP437: its accented letters
// inside words that are mostly ASCII.
double cp437_threshold(const std::vector<std::string>& names) {
  uint32_t points = 0, count = 0;
  for (const auto& name : names) {
    const auto* p = reinterpret_cast<const uint8_t*>(name.data());
    size_t n = name.size();
    size_t i = 0;
    while (i < n) {
      // Bytes from 0x80 up belong to words, so an accented letter does not split one.
      auto separator = [](uint8_t b) { return b < 0x80 && !is_ascii_letter(b) && !is_ascii_digit(b); };
      if (separator(p[i])) {
        ++i;
        continue;
      }
      size_t start = i, high = 0;
      while (i < n && !separator(p[i])) high += p[i++] >= 0x80;
      size_t len = i - start;
      for (size_t k = start; k < i; ++k) {
        uint8_t b = p[k];
        if (b < 0x80) continue;
        ++count;
        // At least half of the word must be ASCII for its accented letters to earn points; 0xE1 is
        // CP437's sharp s.
        if (len >= 2 * high && (in(b, 0x80, 0x9A) || in(b, 0xA0, 0xA5) || b == 0xE1)) points += 2;
      }
    }
  }
  // The result runs from 0.25 to 1.25. The word 63 61 66 82, "café" in CP437, has one high byte
  // that earns 2 points, giving 1.25; no candidate's ratio exceeds 1, so CP437 stands.
  return count ? 0.25 + static_cast<double>(points) / (2.0 * count) : 0.25;
}

// Frequent Hangul syllables: a name whose syllables are mostly among them reads as Korean.
constexpr std::string_view FREQUENT_SYLLABLES =
    "가각간갈감강개거건검게겨견결경계고곡공과관광교구국군권규그근글금기김까나날남내너넷년노놀누는니다단달담당대더데도독"
    "동"
    "되된두드들등디라락란람랑래램러런레려력련렬령로록료루류르를름리린림립마만말맞매머메면명모목무문물미민바박반발방배백"
    "버번"
    "법벤변별보복본부분불브비빌사산상새생서석선설성세소속송수술스습승시식신실심아안암압애야약양어언업에여역연열영예오온"
    "완외"
    "요용우운울원월위유육으은을음의이인일임입있자작잘장재저적전절점정제조종좌주준중즈증지직진질집차참창책처천철첨청체초"
    "촬최"
    "추축출치카캐컴케코크키타탕태터테토통트티파판팀페편평포표품프피필하학한할함합항해행향허현형호화확환활회획효후휴";

// A single character is too little evidence, however well it scores. The fixed 0.75 rules until
// more than half of the high bytes look like CP437 letters; above that the threshold takes over.
bool passes(const Score& s, double threshold) { return s.count >= 2 && s.ratio() >= 0.75 && s.ratio() >= threshold; }

}  // namespace

DecodedName decode_name(NameEncoding e, std::string_view raw) {
  if (e == NameEncoding::Utf8) return {text::lossy_utf8(raw), !text::is_valid_utf8(raw)};
  return icu_decode(e, raw);
}

std::string decode_default(std::string_view raw) {
  if (text::is_valid_utf8(raw)) return std::string(raw);
  return icu_decode(NameEncoding::Cp437, raw).text;
}

std::optional<Score> score_names_as(NameEncoding e, const std::vector<std::string>& names) {
  // All names are decoded before any is scored, since a single refused name rules the encoding out
  // for the whole set.
  for (const auto& n : names)
    if (decode_name(e, n).malformed) return std::nullopt;
  Score s;
  s.encoding = e;
  for (const auto& n : names) {
    switch (e) {
      case NameEncoding::Cp932:
        score_shift_jis(n, s);
        break;
      case NameEncoding::Gbk:
        score_double_byte(n, gbk_pair, s);
        break;
      case NameEncoding::Big5:
        score_double_byte(n, big5_pair, s);
        break;
      case NameEncoding::EucKr:
        score_double_byte(n, euckr_pair, s);
        break;
      case NameEncoding::Cp866:
        score_cp866(n, s);
        break;
      default:
        break;  // never candidates: no points
    }
  }
  return s;
}

bool looks_korean(const std::vector<std::string>& names) {
  uint32_t total = 0, frequent = 0;
  for (const auto& name : names) {
    DecodedName d = decode_name(NameEncoding::EucKr, name);
    if (d.malformed) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(d.text.data());
    size_t n = d.text.size();
    for (size_t i = 0; i < n;) {
      size_t len = p[i] < 0x80 ? 1 : p[i] >= 0xF0 ? 4 : p[i] >= 0xE0 ? 3 : p[i] >= 0xC0 ? 2 : 1;
      if (len == 3 && i + 3 <= n) {
        // Joins the payload bits of a three-byte sequence: EA B0 80 gives 0xA000 + 0xC00 + 0 =
        // 0xAC00, the first Hangul syllable.
        uint32_t cp = (uint32_t{p[i]} & 0x0F) << 12 | (uint32_t{p[i + 1]} & 0x3F) << 6 | (p[i + 2] & 0x3F);
        if (cp >= 0xAC00 && cp <= 0xD7A3) {
          ++total;
          // A UTF-8 lead byte never equals a continuation byte, so a three-byte match in the list
          // is always one whole syllable.
          if (FREQUENT_SYLLABLES.find(d.text.substr(i, 3)) != std::string_view::npos) ++frequent;
        }
      }
      i += len;
    }
  }
  // Needs three syllables or more, at least half of them frequent: 2 of 3 is enough, 1 of 3 is
  // not.
  return total > 2 && frequent * 2 >= total;
}

NameEncoding score_encoding(const std::vector<std::string>& names) {
  double threshold = cp437_threshold(names);
  std::vector<Score> list;
  for (auto e : {NameEncoding::Cp932, NameEncoding::Gbk, NameEncoding::Big5, NameEncoding::EucKr, NameEncoding::Cp866})
    if (auto s = score_names_as(e, names)) list.push_back(*s);
  // Happens when each candidate refused at least one name.
  if (list.empty()) return NameEncoding::Cp437;
  std::stable_sort(list.begin(), list.end(), [](const Score& a, const Score& b) { return a.ratio() > b.ratio(); });
  const Score& best = list.front();
  // Names in plain ASCII end here: they decode everywhere but have a count of 0.
  if (!passes(best, threshold)) return NameEncoding::Cp437;
  // The best is itself among the contenders. A best of 0.95 is contested by 0.85 but not by 0.75.
  std::vector<Score> contenders;
  for (const auto& s : list)
    if (s.ratio() > best.ratio() - 0.15) contenders.push_back(s);
  if (contenders.size() == 1) return contenders.front().encoding;
  // With a Cp932 or Cp866 contender the choice is too open, and the result is CP437.
  bool all_cjk = std::all_of(contenders.begin(), contenders.end(), [](const Score& s) {
    return s.encoding == NameEncoding::Gbk || s.encoding == NameEncoding::Big5 || s.encoding == NameEncoding::EucKr;
  });
  auto korean = std::find_if(contenders.begin(), contenders.end(),
                             [](const Score& s) { return s.encoding == NameEncoding::EucKr; });
  // EucKr may be here without being the best, so it has to pass on its own score too. A tie
  // between Gbk and Big5 alone falls through to CP437.
  if (korean != contenders.end() && all_cjk && passes(*korean, threshold))
    return looks_korean(names) ? NameEncoding::EucKr : NameEncoding::Cp437;
  return NameEncoding::Cp437;
}

}  // namespace kestrune::inline archive::names
