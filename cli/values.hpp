// Value parsers of the command line: each takes an option's value as typed
// and returns the typed value or the sentence that refuses it. The parser
// quotes that sentence in its usage error, so the words are behaviour.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/sha.hpp"

namespace kestrune::cli {

template <class T>
using Parsed = std::expected<T, std::string>;

// Bytes from a person's size text: 500MB, 2GB, 1.5 GiB, 512.
Parsed<uint64_t> parse_size(std::string_view raw);
// Whole seconds (1 to 365 days) from a time text: 30m, 2h, 90.
Parsed<std::chrono::seconds> parse_duration(std::string_view raw);

// How ZIP entry names not marked as UTF-8 are read. The order is the order of
// the names in the refusal message.
enum class NameEncoding { Cp437, Cp932, Gbk, Big5, EucKr, Cp866, Cp1251, Utf8 };
// The option's spelling of each encoding ("cp437", ..., "utf-8").
std::string_view name_encoding_name(NameEncoding e);
// The name shown in reports ("CP437", "CP932 (Shift-JIS)", ...).
std::string_view name_encoding_display(NameEncoding e);
// Accepts the usual aliases: spaces, "-" and "_" are ignored, ASCII case too.
Parsed<NameEncoding> name_encoding_from_name(std::string_view raw);

// Writer threads for large files handed over by one decoder.
struct WritersAuto {
  bool operator==(const WritersAuto&) const = default;
};
struct WritersOff {
  bool operator==(const WritersOff&) const = default;
};
using WritersSetting = std::variant<WritersAuto, WritersOff, uint32_t>;
inline constexpr uint32_t MAX_WRITERS = 16;
Parsed<WritersSetting> parse_writers(std::string_view raw);

// The 32 bytes of a SHA-256 given as 64 hexadecimal digits.
Parsed<sha::Digest> parse_sha256(std::string_view raw);

// A deflate level from 1 to 9, written in decimal (never octal).
Parsed<uint32_t> parse_level(std::string_view raw);

// Unicode white space trimmed from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace kestrune::cli
