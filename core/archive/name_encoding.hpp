// The legacy encodings of ZIP entry names that are not marked as UTF-8, as the
// readers choose them and the extraction journal stores them (`names`).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/json.hpp"

namespace kestrune::inline archive {

// Declared order; stored by name.
enum class NameEncoding : uint8_t { Cp437, Cp932, Gbk, Big5, EucKr, Cp866, Cp1251, Utf8 };

// "cp437", "cp932", "gbk", "big5", "euc-kr", "cp866", "cp1251", "utf-8".
std::string_view encoding_name(NameEncoding e);
// The encoding whose name equals `name` byte for byte (no aliases).
std::optional<NameEncoding> encoding_from_name(std::string_view name);
// A name in a JSON string; an unknown name fails listing the eight.
json::Decoded<NameEncoding> parse_name_encoding(json::Reader& r);

}  // namespace kestrune::inline archive
