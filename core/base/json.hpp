// The JSON form of every stored record: the compact writer routines, the value
// tree of the sorted form, and the strict reader with record mapping.
//
// Writing: a record is written into one byte buffer by the routines below, keys
// in the order its owner declares; the only error is a path that is not UTF-8.
// Where a record is first built as a tree (`Value`), it can be written with the
// keys of every object in ascending byte order: journal formats 15 and 16 and
// the split-ZIP pointer journal are written so.
//
// Reading: a `Reader` walks the bytes of one file (or line) and decodes values
// of the stored kinds; records and enumerations are decoded through `record`
// and `enumeration`, which apply the one set of rules every record follows
// (object or array form; required, defaulted and nullable members; unknown
// keys skipped; a repeated key refused; at most 127 arrays and objects open).
// The first problem ends decoding with a `DecodeError` ("message at line L
// column C"), whose texts are part of the behaviour.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"

namespace kestrune::inline base::json {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;

// A time as stored: [seconds, nanoseconds].
struct Time {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  bool operator==(const Time&) const = default;
};

// A sample of bytes of an archive (the held identity's `near` and `above`,
// the run record's `samples`).
struct Sample {
  uint64_t at = 0;
  uint64_t len = 0;
  Digest sha256{};
  bool operator==(const Sample&) const = default;
};

// ===================================================================== writing

inline constexpr std::string_view INVALID_PATH = "path contains invalid UTF-8 characters";
// The one error of writing: "path contains invalid UTF-8 characters".
Error invalid_path_error();

using Status = Result<void>;

// An object being written: "{" is written when it is made; each member writer
// puts a comma before every member but the first.
class Object {
 public:
  explicit Object(std::string& out);
  // Writes the comma when needed, the key and the colon; the caller writes the value.
  void key(std::string_view key);
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool has_members_ = false;
};
// The "}" that closes an object.
void end_object(Object& o);

// A JSON string of the bytes, with the escapes of stored records.
void write_escaped_str(std::string& out, std::string_view s);
void write_u64(std::string& out, uint64_t v);
void write_i64(std::string& out, int64_t v);
void write_bool(std::string& out, bool v);
void write_null(std::string& out);
// A path as a JSON string; fails on bytes that are not UTF-8 and writes nothing then.
Status write_path(std::string& out, const fs::path& p);
void write_time_pair(std::string& out, Time t);
// 32 numbers 0 to 255, never hexadecimal text.
void write_digest(std::string& out, const Digest& d);
// A byte string: an array of numbers 0 to 255.
void write_bytes(std::string& out, std::span<const uint8_t> bytes);
Status write_path_list(std::string& out, std::span<const fs::path> paths);
// A name taken from an archive (an entry's path, a link's target): a JSON
// string when its bytes are UTF-8, else the byte string of its bytes, so that
// any name is recorded and reads back byte for byte (`Reader::name`). A
// record written before names could be bytes holds only strings.
void write_name(std::string& out, std::string_view name);
void write_name_list(std::string& out, std::span<const fs::path> names);
Status write_path_len_pairs(std::string& out, std::span<const std::pair<fs::path, uint64_t>> pairs);

// Member writers: one whole member each.
void field_u64(Object& o, std::string_view key, uint64_t v);
void field_u32(Object& o, std::string_view key, uint32_t v);
void field_i64(Object& o, std::string_view key, int64_t v);
void field_bool(Object& o, std::string_view key, bool v);
// A text member (always valid: texts are written byte for byte).
void field_str(Object& o, std::string_view key, std::string_view text);
// A path member; fails on a path that is not UTF-8.
Status field_path(Object& o, std::string_view key, const fs::path& p);
// A number or null.
void field_opt_u32(Object& o, std::string_view key, std::optional<uint32_t> v);
void field_opt_i64(Object& o, std::string_view key, std::optional<int64_t> v);
// The member `mtime` with a signed number or null.
void field_opt_time(Object& o, std::optional<int64_t> mtime);
Status field_path_list(Object& o, std::string_view key, std::span<const fs::path> paths);
// Name members: never fail.
void field_name(Object& o, std::string_view key, std::string_view name);
void field_name_list(Object& o, std::string_view key, std::span<const fs::path> names);
// The object {"at","len","sha256"}.
void write_sample(std::string& out, const Sample& sample);
// null, or the object {"at","len","sha256"}.
void field_opt_sample(Object& o, std::string_view key, const std::optional<Sample>& sample);

// ---- The value tree of the sorted form.

struct Value {
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;  // negative integers only
  double float_value = 0;
  std::string string;  // bytes, valid UTF-8
  std::vector<Value> array;
  std::vector<std::pair<std::string, Value>> members;  // in the order read or built

  static Value null() { return {}; }
  static Value of_bool(bool b);
  static Value of_unsigned(uint64_t v);
  static Value of_string(std::string s);

  // The member with this key, or null when there is none.
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  bool operator==(const Value&) const = default;
};

// An array value of path strings; fails like the path writer.
Result<Value> value_array(std::span<const fs::path> paths);
// Writes a tree with the members of every object in the order they stand.
void write_value(std::string& out, const Value& v);
// Writes a tree with the members of every object in ascending byte order of their keys.
void write_sorted(std::string& out, const Value& v);

// ===================================================================== reading

// The reader's error: a message and where reading stopped (line from 1).
struct DecodeError {
  std::string message;
  size_t line = 0;
  size_t column = 0;
  // The message followed by " at line {} column {}".
  std::string text() const;
  bool operator==(const DecodeError&) const = default;
};
// An Error holding the decode error's text, for callers that add context.
Error to_error(const DecodeError& e);

template <class T>
using Decoded = std::expected<T, DecodeError>;

// How a record's member may be left out.
enum class Presence : uint8_t {
  Required,           // must be present, in both forms
  Defaulted,          // may be absent; takes its default; refuses null
  Nullable,           // null means none; may be absent from the object form, keeps its place in the array form
  DefaultedNullable,  // both: may be absent anywhere, null means none
};

struct FieldSpec {
  std::string_view key;
  Presence presence;
};

// A record type as the reader sees it: the text that names it ("struct Journal",
// "struct variant TarAt::File") and its fields in declared order. The array
// form's text is the same followed by " with {} elements" (" element" for one).
struct RecordShape {
  std::string_view expected;
  std::span<const FieldSpec> fields;
};

// An enumeration variant: without data (stored as its name), carrying a record
// (`{"name": record}`), or wrapping one value (`{"name": value}`).
enum class VariantKind : uint8_t { Unit, Struct, Newtype };
struct VariantSpec {
  std::string_view name;
  VariantKind kind;
};
struct EnumShape {
  std::span<const VariantSpec> variants;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : s_(bytes) {}

  // ---- values of the stored kinds
  Decoded<bool> boolean();
  Decoded<uint8_t> u8();
  Decoded<uint16_t> u16();
  Decoded<uint32_t> u32();
  Decoded<uint64_t> u64();
  Decoded<size_t> usize();
  Decoded<int64_t> i64();
  Decoded<std::string> text();
  Decoded<fs::path> path();
  // A name as `write_name` writes it: a string, or a byte string.
  Decoded<std::string> name();
  Decoded<Digest> digest();
  Decoded<Bytes> bytes();
  Decoded<std::array<uint64_t, 2>> two_u64();
  Decoded<Time> time();

  // A list: a JSON array of any length, each element read by `elem`.
  template <class F>
  auto list(F&& elem) -> Decoded<std::vector<typename std::invoke_result_t<F&>::value_type>>;
  // A pair: exactly two elements.
  template <class FA, class FB>
  auto pair(FA&& first, FB&& second) -> Decoded<
      std::pair<typename std::invoke_result_t<FA&>::value_type, typename std::invoke_result_t<FB&>::value_type>>;
  // null as none, or a value read by `f`.
  template <class F>
  auto nullable(F&& f) -> Decoded<std::optional<typename std::invoke_result_t<F&>::value_type>>;

  // A record in object or array form. `read_field(i)` decodes the value of
  // field i at the reader's position; it is not called for a nullable field
  // given null, nor for absent fields, which keep the values the caller gave
  // them beforehand (their defaults).
  template <class F>
  Decoded<void> record(const RecordShape& shape, F&& read_field);
  // An enumeration; returns the variant's index. `read_data(i)` decodes the
  // data of a variant that has any, at the reader's position.
  template <class F>
  Decoded<size_t> enumeration(const EnumShape& shape, F&& read_data);
  // An enumeration of variants without data only.
  Decoded<size_t> unit_enumeration(const EnumShape& shape);

  // Any well-formed value, dropped.
  Decoded<void> skip();
  // Any well-formed value, as a tree.
  Decoded<Value> value();
  // Whitespace, then the end of the bytes ("trailing characters" otherwise).
  Decoded<void> end();

  // An error with the reader's current position (for checks made by callers
  // on a value just read, such as the hexadecimal text of a window).
  DecodeError error(std::string message) const;

  // ---- building blocks of the templates above
  using FieldFn = Decoded<void> (*)(void*, size_t);
  Decoded<void> record_impl(const RecordShape& shape, FieldFn fn, void* ctx);
  Decoded<size_t> enumeration_impl(const EnumShape& shape, FieldFn fn, void* ctx);
  // Opens an array where `expected` is wanted (invalid type otherwise).
  Decoded<void> begin_seq(std::string_view expected);
  // Whether another element follows (consumes the comma).
  Decoded<bool> next_element(bool& first);
  // Closes an array after its last wanted element.
  Decoded<void> end_seq();
  // Consumes a null when one stands here.
  Decoded<bool> take_null();
  DecodeError invalid_length(size_t n, std::string_view expected) const;

 private:
  struct Number;
  DecodeError error_at(std::string message, size_t index) const;
  DecodeError peek_error(std::string message) const;
  // Skips whitespace and returns the next byte without taking it; -1 at the end.
  int peek_ws();
  Decoded<void> enter();
  void leave() { ++remaining_depth_; }
  Decoded<void> ident(std::string_view rest);
  Decoded<std::string> string_body();
  Decoded<void> escape(std::string& out);
  Decoded<uint16_t> hex4();
  Decoded<Number> number(bool positive);
  // The invalid-type error for what stands here, where `expected` was wanted.
  DecodeError invalid_type_here(std::string_view expected);
  template <class T>
  Decoded<T> unsigned_kind(uint64_t max, std::string_view name);
  Decoded<std::optional<std::string>> next_key(bool& first);
  Decoded<void> colon();
  Decoded<void> end_map();
  Decoded<void> any(Value* out);

  std::string_view s_;
  size_t i_ = 0;
  int remaining_depth_ = 128;
};

// Decodes the whole bytes as one record with `decode` (a function taking the
// Reader): whitespace, one value, whitespace, and nothing else.
template <class F>
auto decode_record(std::string_view bytes, F&& decode) -> std::invoke_result_t<F&, Reader&> {
  Reader r(bytes);
  auto v = decode(r);
  if (!v) return v;
  if (auto e = r.end(); !e) return std::unexpected(std::move(e).error());
  return v;
}

// Any JSON text as a tree (the same rules of syntax and nesting).
Decoded<Value> parse_value(std::string_view bytes);

// The object {"at","len","sha256"}, every key required.
Decoded<Sample> parse_sample(Reader& r);

// ---- template definitions

template <class F>
auto Reader::list(F&& elem) -> Decoded<std::vector<typename std::invoke_result_t<F&>::value_type>> {
  std::vector<typename std::invoke_result_t<F&>::value_type> out;
  TRY(begin_seq("a sequence"));
  bool first = true;
  for (;;) {
    bool more = TRY(next_element(first));
    if (!more) break;
    out.push_back(TRY(elem()));
  }
  TRY(end_seq());
  return out;
}

template <class FA, class FB>
auto Reader::pair(FA&& first_fn, FB&& second_fn) -> Decoded<
    std::pair<typename std::invoke_result_t<FA&>::value_type, typename std::invoke_result_t<FB&>::value_type>> {
  static constexpr std::string_view EXPECTED = "a tuple of size 2";
  TRY(begin_seq(EXPECTED));
  bool first = true;
  if (!TRY(next_element(first))) return std::unexpected(invalid_length(0, EXPECTED));
  auto a = TRY(first_fn());
  if (!TRY(next_element(first))) return std::unexpected(invalid_length(1, EXPECTED));
  auto b = TRY(second_fn());
  TRY(end_seq());
  return std::pair{std::move(a), std::move(b)};
}

template <class F>
auto Reader::nullable(F&& f) -> Decoded<std::optional<typename std::invoke_result_t<F&>::value_type>> {
  using T = typename std::invoke_result_t<F&>::value_type;
  if (TRY(take_null())) return std::optional<T>();
  return std::optional<T>(TRY(f()));
}

template <class F>
Decoded<void> Reader::record(const RecordShape& shape, F&& read_field) {
  using Fn = std::remove_reference_t<F>;
  return record_impl(
      shape, [](void* ctx, size_t i) -> Decoded<void> { return (*static_cast<Fn*>(ctx))(i); },
      const_cast<void*>(static_cast<const void*>(&read_field)));
}

template <class F>
Decoded<size_t> Reader::enumeration(const EnumShape& shape, F&& read_data) {
  using Fn = std::remove_reference_t<F>;
  return enumeration_impl(
      shape, [](void* ctx, size_t i) -> Decoded<void> { return (*static_cast<Fn*>(ctx))(i); },
      const_cast<void*>(static_cast<const void*>(&read_data)));
}

}  // namespace kestrune::inline base::json
