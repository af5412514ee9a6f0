// Entry names that carry neither a UTF-8 flag nor valid UTF-8, as ZIP and
// RAR 4 store them: the legacy encodings they may be read in, the decoders
// (ICU's converters), and the scoring that picks an encoding when the user
// did not choose one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/name_encoding.hpp"

namespace kestrune::inline archive::names {

struct DecodedName {
  std::string text;        // UTF-8; malformed sequences became U+FFFD
  bool malformed = false;  // the input held a sequence the decoder refuses
};

// Through the encoding's decoder: cp437 the IBM PC code page, cp932 as
// Shift_JIS, gbk as GBK (with its four-byte sequences), big5 as Big5, euc-kr
// as EUC-KR, cp866 as IBM866, cp1251 as windows-1251, utf-8 as UTF-8.
DecodedName decode_name(NameEncoding e, std::string_view raw);
// The default reading of a name without a chosen encoding: UTF-8 when it is
// valid, otherwise CP437.
std::string decode_default(std::string_view raw);

struct Score {
  NameEncoding encoding = NameEncoding::Cp437;
  uint32_t points = 0;
  uint32_t count = 0;
  // points / (2 x count), 0 without characters.
  double ratio() const { return count ? static_cast<double>(points) / (2.0 * count) : 0.0; }
};

// None when a name does not decode cleanly in the encoding; else its points.
std::optional<Score> score_names_as(NameEncoding e, const std::vector<std::string>& names);
// Whether the names, read as EUC-KR, are mostly frequent Hangul syllables.
bool looks_korean(const std::vector<std::string>& names);
// The encoding the raw names most likely use; Cp437 when nothing convinces.
NameEncoding score_encoding(const std::vector<std::string>& names);

}  // namespace kestrune::inline archive::names
