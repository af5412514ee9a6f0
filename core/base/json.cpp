/*
 * Writes JSON straight into a string and reads it back with a cursor that goes once over the
 * input. On the writing side Object places the commas and colons, and the write_ and field_
 * functions append the values. On the reading side the Reader methods share the cursor i_ and the
 * depth count: each one skips white space, takes its value and leaves the cursor behind it, or
 * returns an error with its position. Records and enumerations call back into the caller's code,
 * which reads one value per call. Value holds any document as a tree, for both directions.
 */
#include "core/base/json.hpp"

#include <locale.h>
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/base/display_text.hpp"

namespace kestrune::inline base::json {

// ===================================================================== writing

Error invalid_path_error() { return Error(std::string(INVALID_PATH)); }

// Opens the brace at once; end_object must close it after the last member.
Object::Object(std::string& out) : out_(out) { out_.push_back('{'); }

// The comma goes before each member but the first, so none is left over at the end. The caller
// must write exactly one value after each key. Repeated keys are not noticed.
void Object::key(std::string_view key) {
  if (has_members_) out_.push_back(',');
  has_members_ = true;
  write_escaped_str(out_, key);
  out_.push_back(':');
}

void end_object(Object& o) { o.out().push_back('}'); }

namespace {

// The escape of a byte, or null when it is copied unchanged.
const char* escape_of(unsigned char c) {
  static const char* const CONTROL[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  if (c < 0x20) return CONTROL[c];
  if (c == '"') return "\\\"";
  if (c == '\\') return "\\\\";
  // Bytes from 0x80 up are copied, which keeps UTF-8 sequences whole. 0x7F and the slash are
  // copied too.
  return nullptr;
}

}  // namespace

// Copies the stretches between escapes in one piece each: for a"b it appends a, then \", then b.
// The bytes are not checked as UTF-8 here; write_path and write_name do that before they call.
void write_escaped_str(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* e = escape_of(static_cast<unsigned char>(s[i]));
    if (!e) continue;
    out.append(s.substr(run, i - run));
    out.append(e);
    run = i + 1;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void write_u64(std::string& out, uint64_t v) {
  // The longest value, 18446744073709551615, has exactly 20 digits, so to_chars cannot run out of
  // room.
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 19 digits and the sign.
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

void write_null(std::string& out) { out.append("null"); }

// The check comes before the first append, so a refused path leaves `out` as it was.
Status write_path(std::string& out, const fs::path& p) {
  const std::string& bytes = p.native();
  if (!text::is_valid_utf8(bytes)) return fail(invalid_path_error());
  write_escaped_str(out, bytes);
  return {};
}

// Reader::time reads this form back: the first number may be negative, the second may not, as in
// [-1,500].
void write_time_pair(std::string& out, Time t) {
  out.push_back('[');
  write_i64(out, t.seconds);
  out.push_back(',');
  write_u64(out, t.nanos);
  out.push_back(']');
}

void write_digest(std::string& out, const Digest& d) { write_bytes(out, d); }

// The bytes 01 FF become [1,255], and no bytes become []. Reader::bytes reads any length,
// Reader::digest only the length of a Digest.
void write_bytes(std::string& out, std::span<const uint8_t> bytes) {
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    write_u64(out, bytes[i]);
  }
  out.push_back(']');
}

// When a path is refused, the bracket and the paths before it stay in `out`, so the caller has to
// drop the text.
Status write_path_list(std::string& out, std::span<const fs::path> paths) {
  out.push_back('[');
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out.push_back(',');
    TRY(write_path(out, paths[i]));
  }
  out.push_back(']');
  return {};
}

// A name that is not UTF-8 is kept exactly as an array of its byte values: 66 FF becomes
// [102,255]. Reader::name takes both forms and tells them apart by the first character.
void write_name(std::string& out, std::string_view name) {
  if (text::is_valid_utf8(name)) {
    write_escaped_str(out, name);
    return;
  }
  write_bytes(out, std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

void write_name_list(std::string& out, std::span<const fs::path> names) {
  out.push_back('[');
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back(',');
    write_name(out, names[i].native());
  }
  out.push_back(']');
}

// Gives one inner array per pair, such as [["a",3],["b",4]]. As with write_path_list, a refused
// path leaves a partial text behind.
Status write_path_len_pairs(std::string& out, std::span<const std::pair<fs::path, uint64_t>> pairs) {
  out.push_back('[');
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    TRY(write_path(out, pairs[i].first));
    out.push_back(',');
    write_u64(out, pairs[i].second);
    out.push_back(']');
  }
  out.push_back(']');
  return {};
}

void field_u64(Object& o, std::string_view key, uint64_t v) {
  o.key(key);
  write_u64(o.out(), v);
}

void field_u32(Object& o, std::string_view key, uint32_t v) {
  o.key(key);
  write_u64(o.out(), v);
}

void field_i64(Object& o, std::string_view key, int64_t v) {
  o.key(key);
  write_i64(o.out(), v);
}

void field_bool(Object& o, std::string_view key, bool v) {
  o.key(key);
  write_bool(o.out(), v);
}

void field_str(Object& o, std::string_view key, std::string_view text) {
  o.key(key);
  write_escaped_str(o.out(), text);
}

Status field_path(Object& o, std::string_view key, const fs::path& p) {
  // Checked before the key is written, so that nothing of the member is left behind.
  if (!text::is_valid_utf8(p.native())) return fail(invalid_path_error());
  o.key(key);
  return write_path(o.out(), p);
}

// An absent value is written as null; the key is there in either case.
void field_opt_u32(Object& o, std::string_view key, std::optional<uint32_t> v) {
  o.key(key);
  if (v) write_u64(o.out(), *v);
  else write_null(o.out());
}

void field_opt_i64(Object& o, std::string_view key, std::optional<int64_t> v) {
  o.key(key);
  if (v) write_i64(o.out(), *v);
  else write_null(o.out());
}

void field_opt_time(Object& o, std::optional<int64_t> mtime) { field_opt_i64(o, "mtime", mtime); }

Status field_path_list(Object& o, std::string_view key, std::span<const fs::path> paths) {
  o.key(key);
  return write_path_list(o.out(), paths);
}

void field_name(Object& o, std::string_view key, std::string_view name) {
  o.key(key);
  write_name(o.out(), name);
}

void field_name_list(Object& o, std::string_view key, std::span<const fs::path> names) {
  o.key(key);
  write_name_list(o.out(), names);
}

void write_sample(std::string& out, const Sample& sample) {
  Object s(out);
  field_u64(s, "at", sample.at);
  field_u64(s, "len", sample.len);
  s.key("sha256");
  // `s` writes into this same string, so the digest lands right after the key written above.
  write_digest(out, sample.sha256);
  end_object(s);
}

void field_opt_sample(Object& o, std::string_view key, const std::optional<Sample>& sample) {
  o.key(key);
  if (!sample) {
    write_null(o.out());
    return;
  }
  write_sample(o.out(), *sample);
}

// ---- value tree

Value Value::of_bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::of_unsigned(uint64_t n) {
  Value v;
  v.kind = Kind::Unsigned;
  v.unsigned_value = n;
  return v;
}

Value Value::of_string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.string = std::move(s);
  return v;
}

// A linear search that gives the first match. Reader::any keeps repeated keys as separate members,
// so a later one is not found here. The pointer is good until `members` changes.
Value* Value::find(std::string_view key) {
  for (auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

// The cast is sound because the other overload changes nothing.
const Value* Value::find(std::string_view key) const { return const_cast<Value*>(this)->find(key); }

Result<Value> value_array(std::span<const fs::path> paths) {
  Value v;
  v.kind = Value::Kind::Array;
  for (const auto& p : paths) {
    if (!text::is_valid_utf8(p.native())) return fail(invalid_path_error());
    v.array.push_back(Value::of_string(p.native()));
  }
  return v;
}

namespace {

// The shortest digits that read back to the same number, laid out as the
// usual shortest-float printers do: "1.0", "1.5", "1000.0", "0.001", "1e20",
// "1.8446744073709552e19".
std::string float_text(double d) {
  // JSON has no form for these. A tree built by the reader does not hold them, since number()
  // refuses infinite results.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // to_chars without a precision gives the shortest digits that read back the same. 1234.5 gives
  // "1.2345e+03", from which the steps below take the digits "12345", e10 = 3 and kk = 4.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  size_t e = s.find('e');
  int e10 = std::atoi(s.c_str() + e + 1);
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits.push_back(s[i]);
  int len = static_cast<int>(digits.size());
  int kk = e10 + 1;  // where the decimal point stands after the digits' start
  std::string out;
  // Zero is told apart first; its sign is kept, so negative zero prints as "-0.0".
  if (digits == "0") {
    out = "0.0";
  } else if (kk >= len && kk <= 16) {
    // A whole number, filled up with zeros: 1000 has the digits "1" and kk = 4, so three zeros and
    // ".0" follow. The ".0" keeps it a float when it is read again.
    out = digits + std::string(static_cast<size_t>(kk - len), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: "12345" with kk = 4 gives "1234.5".
    out = digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.001 has kk = -2, so two zeros come between the point and the digit. The smallest power of
    // ten written this way is 0.00001 (kk = -4); the next one is "1e-6".
    out = "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
  } else if (len == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    // One digit stands before the point, so the exponent is kk - 1, which is e10 again. From 1e16
    // (kk = 17) upwards numbers take an exponent.
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

// Recurses once per level of the tree and passes `sorted` down, so objects inside arrays and other
// objects are ordered too.
void write_tree(std::string& out, const Value& v, bool sorted) {
  switch (v.kind) {
    case Value::Kind::Null:
      write_null(out);
      break;
    case Value::Kind::Bool:
      write_bool(out, v.boolean);
      break;
    case Value::Kind::Unsigned:
      write_u64(out, v.unsigned_value);
      break;
    case Value::Kind::Signed:
      write_i64(out, v.signed_value);
      break;
    case Value::Kind::Float:
      out.append(float_text(v.float_value));
      break;
    case Value::Kind::String:
      write_escaped_str(out, v.string);
      break;
    case Value::Kind::Array:
      out.push_back('[');
      for (size_t i = 0; i < v.array.size(); ++i) {
        if (i) out.push_back(',');
        write_tree(out, v.array[i], sorted);
      }
      out.push_back(']');
      break;
    case Value::Kind::Object: {
      // Pointers are sorted instead of members: the tree is const, and no subtree is copied. The
      // sort is stable, so members with equal keys keep their order and the output is the same on
      // each run.
      std::vector<const std::pair<std::string, Value>*> order;
      order.reserve(v.members.size());
      for (const auto& m : v.members) order.push_back(&m);
      // std::string compares as unsigned bytes: ascending byte order.
      if (sorted) std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
      Object o(out);
      for (const auto* m : order) {
        o.key(m->first);
        write_tree(out, m->second, sorted);
      }
      end_object(o);
      break;
    }
  }
}

}  // namespace

void write_value(std::string& out, const Value& v) { write_tree(out, v, false); }
void write_sorted(std::string& out, const Value& v) { write_tree(out, v, true); }

// ===================================================================== reading

std::string DecodeError::text() const { return text::format("{} at line {} column {}", message, line, column); }

Error to_error(const DecodeError& e) { return Error(e.text()); }

namespace {

constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives -1 for a character that is no hex digit; hex4 relies on that to refuse it.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number of bytes follows from the size of `cp`: U+00E9 gives C3 A9, and U+20AC gives E2 82
// AC. Surrogates must not come here, as they would make invalid UTF-8; Reader::escape filters them
// out first.
void push_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A string as the errors show it: in double quotes, with escapes.
std::string quote_text(std::string_view s) {
  // No repair is needed, because string_body has already refused text that is not valid UTF-8.
  return "\"" +
         display_text::escape_controls(s, {.repair = false, .backslash = true, .quote = true, .nul_as_zero = true}) +
         "\"";
}

// Gives `a`, or `a` or `b`, or one of `a`, `b`, `c`, to end the message about an unknown variant.
std::string one_of(std::span<const VariantSpec> v) {
  auto tick = [](std::string_view n) { return text::format("`{}`", n); };
  if (v.size() == 1) return tick(v[0].name);
  if (v.size() == 2) return tick(v[0].name) + " or " + tick(v[1].name);
  std::string out = "one of ";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += tick(v[i].name);
  }
  return out;
}

// strtod follows the locale of the program, where the decimal point may be a comma; number() needs
// a dot at all times. The locale is made on first use and kept until the program ends.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// The two properties are independent. A defaulted field may be missing at the end of the array
// form; a nullable one accepts null, and its callback is then not run.
bool is_defaulted(Presence p) { return p == Presence::Defaulted || p == Presence::DefaultedNullable; }
bool is_nullable(Presence p) { return p == Presence::Nullable || p == Presence::DefaultedNullable; }

std::string array_form(const RecordShape& shape) {
  size_t n = shape.fields.size();
  return text::format("{} with {} {}", shape.expected, n, n == 1 ? "element" : "elements");
}

}  // namespace

// `kind` says which one of u, i and f counts. I64 comes only from literals with a minus sign, so a
// positive number is U64 even when it would fit an int64_t.
struct Reader::Number {
  enum Kind { U64, I64, F64 } kind = U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string describe() const {
    switch (kind) {
      case U64:
        return text::format("integer `{}`", u);
      case I64:
        return text::format("integer `{}`", i);
      case F64:
        return text::format("floating point `{}`", float_text(f));
    }
    return {};
  }
};

DecodeError Reader::error_at(std::string message, size_t index) const {
  index = std::min(index, s_.size());
  std::string_view before = s_.substr(0, index);
  size_t nl = before.rfind('\n');
  size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
  return DecodeError{std::move(message), line, index - start_of_line};
}

// For a fault in something already taken: the column is that of the last byte read.
DecodeError Reader::error(std::string message) const { return error_at(std::move(message), i_); }

// For a fault in the next byte, still unread: one further than error(), so a bad first byte of the
// text is reported at column 1. Which of the two is called decides the position the user sees.
DecodeError Reader::peek_error(std::string message) const { return error_at(std::move(message), i_ + 1); }

DecodeError Reader::invalid_length(size_t n, std::string_view expected) const {
  return error(text::format("invalid length {}, expected {}", n, expected));
}

int Reader::peek_ws() {
  while (i_ < s_.size() && is_ws(static_cast<unsigned char>(s_[i_]))) ++i_;
  // The byte is widened as unsigned, so 0xFF gives 255 and is not mistaken for the -1 that marks
  // the end.
  return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
}

// Bounds the recursion, so that deeply nested input gives an error before the stack runs out. Call
// it while the cursor is still on the bracket, which is where the error then points. On success
// end_seq, end_map or enumeration_impl gives the level back with leave(); after an error nothing
// does, and the reader is not meant to go on.
Decoded<void> Reader::enter() {
  if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

// The caller has taken the first letter and passes the rest. What follows the word is not looked
// at: for nullx the x is left to the next method.
Decoded<void> Reader::ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ >= s_.size()) return std::unexpected(error(std::string(EOF_VALUE)));
    char c = s_[i_++];
    if (c != want) return std::unexpected(error("expected ident"));
  }
  return {};
}

Decoded<uint16_t> Reader::hex4() {
  // The cursor never passes the end, so the subtraction cannot wrap.
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return std::unexpected(error(std::string(EOF_STRING)));
  }
  uint16_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int d = hex_digit(static_cast<unsigned char>(s_[i_ + k]));
    // A bad digit does not stop the loop: the whole group is taken first, so the error stands
    // behind all four characters.
    if (d < 0) ok = false;
    v = static_cast<uint16_t>((v << 4) | (d < 0 ? 0 : d));
  }
  i_ += 4;
  if (!ok) return std::unexpected(error("invalid escape"));
  return v;
}

// The backslash is already taken. The resolved character is appended to `out`, the buffer
// string_body is building.
Decoded<void> Reader::escape(std::string& out) {
  if (i_ >= s_.size()) return std::unexpected(error(std::string(EOF_STRING)));
  char c = s_[i_++];
  switch (c) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error("invalid escape"));
  }
  uint16_t n = TRY(hex4());
  if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return {};
  }
  // A leading surrogate: a trailing one must follow as another \u escape.
  for (char want : {'\\', 'u'}) {
    if (i_ >= s_.size()) return std::unexpected(error(std::string(EOF_STRING)));
    if (s_[i_] != want) {
      ++i_;
      return std::unexpected(error("unexpected end of hex escape"));
    }
    ++i_;
  }
  uint16_t n2 = TRY(hex4());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  uint32_t cp = ((static_cast<uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  push_utf8(out, cp);
  return {};
}

// After the opening quote: the string's bytes with escapes resolved.
Decoded<std::string> Reader::string_body() {
  std::string out;
  // `run` marks the start of the bytes not copied yet. Plain stretches are appended in one piece
  // at an escape or at the closing quote, so it must be set again after each escape.
  size_t run = i_;
  for (;;) {
    if (i_ >= s_.size()) return std::unexpected(error(std::string(EOF_STRING)));
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      out.append(s_.substr(run, i_ - run));
      ++i_;
      // Checked once on the finished text. Only bytes copied from the input can fail here, since
      // escape() appends whole characters. The error stands behind the closing quote.
      if (!text::is_valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
      return out;
    }
    if (c == '\\') {
      out.append(s_.substr(run, i_ - run));
      ++i_;
      TRY(escape(out));
      run = i_;
      continue;
    }
    // A raw newline or tab inside a string is refused; it has to be written as an escape.
    if (c < 0x20) {
      ++i_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    ++i_;
  }
}

// A number; the sign, when negative, is already taken.
Decoded<Reader::Number> Reader::number(bool positive) {
  // For a negative number this steps back to the minus sign, so that the literal given to strtod_l
  // below includes it.
  size_t start = positive ? i_ : i_ - 1;
  if (i_ >= s_.size()) return std::unexpected(error(std::string(EOF_VALUE)));
  char first = s_[i_++];
  uint64_t sig = 0;
  bool overflow = false;
  auto peek = [&]() -> int { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; };
  auto digit = [](int c) { return c >= '0' && c <= '9'; };
  if (first == '0') {
    // A leading zero must stand alone: 01 is refused, while 0, 0.5 and 0e1 go on.
    if (digit(peek())) return std::unexpected(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<uint64_t>(first - '0');
    while (digit(peek())) {
      uint64_t d = static_cast<uint64_t>(s_[i_] - '0');
      // Tests before multiplying, as the product could wrap. With sig = 1844674407370955161 the
      // digit 5 still fits and gives the largest uint64_t, but 6 does not. After an overflow the
      // remaining digits are still stepped over, and the value comes from the literal as a double.
      if (!overflow && (sig > (UINT64_MAX - d) / 10)) overflow = true;
      else if (!overflow) sig = sig * 10 + d;
      ++i_;
    }
  } else {
    return std::unexpected(error("invalid number"));
  }
  bool is_float = overflow;
  if (peek() == '.') {
    ++i_;
    if (!digit(peek())) {
      if (peek() < 0) return std::unexpected(peek_error(std::string(EOF_VALUE)));
      return std::unexpected(peek_error("invalid number"));
    }
    while (digit(peek())) ++i_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    // An exponent needs at least one digit after its optional sign, so both 1e and 1e+ fail.
    if (i_ >= s_.size()) return std::unexpected(error(std::string(EOF_VALUE)));
    char c = s_[i_++];
    if (!digit(c)) return std::unexpected(error("invalid number"));
    while (digit(peek())) ++i_;
    is_float = true;
  }
  Number n;
  if (!is_float) {
    if (positive) {
      n.kind = Number::U64;
      n.u = sig;
      return n;
    }
    // The negative range reaches one further than the positive: 9223372036854775808 is allowed
    // here, but it does not fit an int64_t before negation and so gets INT64_MIN directly.
    if (sig <= static_cast<uint64_t>(INT64_MAX) + 1) {
      n.kind = Number::I64;
      n.i = sig == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(sig);
      return n;
    }
    // Beyond the 64-bit range: a floating-point number.
  }
  // strtod_l needs a terminating NUL, which a view into the middle of the input does not have.
  std::string literal(s_.substr(start, i_ - start));
  double d = strtod_l(literal.c_str(), nullptr, c_locale());
  // 1e400 is refused here. A number too small for a double is not an error and becomes zero or the
  // nearest tiny value.
  if (std::isinf(d)) return std::unexpected(error("number out of range"));
  n.kind = Number::F64;
  n.f = d;
  return n;
}

// Reads the value that stands in the wrong place in order to name it, as in: invalid type: integer
// `5`, expected a string. When that value is itself malformed, its own syntax error is returned
// instead. Arrays and objects are named without being read. The cursor may have moved, so the
// caller must return this error and not try another type.
DecodeError Reader::invalid_type_here(std::string_view expected) {
  int c = peek_ws();
  std::string found;
  switch (c) {
    case -1:
      return peek_error(std::string(EOF_VALUE));
    case 'n':
      ++i_;
      if (auto r = ident("ull"); !r) return r.error();
      found = "null";
      break;
    case 't':
      ++i_;
      if (auto r = ident("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (auto r = ident("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    case '-': {
      ++i_;
      auto n = number(false);
      if (!n) return n.error();
      found = n->describe();
      break;
    }
    case '"': {
      ++i_;
      auto s = string_body();
      if (!s) return s.error();
      found = "string " + quote_text(*s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c >= '0' && c <= '9') {
        auto n = number(true);
        if (!n) return n.error();
        found = n->describe();
        break;
      }
      return peek_error("expected value");
  }
  return error(text::format("invalid type: {}, expected {}", found, expected));
}

// On false only white space was taken, and the value can still be read as something else. A value
// that starts with n must be null, since no other JSON value does.
Decoded<bool> Reader::take_null() {
  if (peek_ws() != 'n') return false;
  ++i_;
  TRY(ident("ull"));
  return true;
}

Decoded<bool> Reader::boolean() {
  int c = peek_ws();
  if (c == 't') {
    ++i_;
    TRY(ident("rue"));
    return true;
  }
  if (c == 'f') {
    ++i_;
    TRY(ident("alse"));
    return false;
  }
  return std::unexpected(invalid_type_here("a boolean"));
}

// Any integer is parsed at full width first and then compared with `max`: 300 as u8 is an invalid
// value, not a wrapped 44. Anything parsed as a float is an invalid type, even 1.0, and so is
// 18446744073709551616, which overflowed into a double.
template <class T>
Decoded<T> Reader::unsigned_kind(uint64_t max, std::string_view name) {
  int c = peek_ws();
  Number n;
  if (c == '-') {
    ++i_;
    n = TRY(number(false));
  } else if (c >= '0' && c <= '9') {
    n = TRY(number(true));
  } else {
    return std::unexpected(invalid_type_here(name));
  }
  switch (n.kind) {
    case Number::U64:
      if (n.u > max) break;
      return static_cast<T>(n.u);
    case Number::I64:
      if (n.i == 0) return T(0);  // "-0"
      break;
    case Number::F64:
      return std::unexpected(error(text::format("invalid type: {}, expected {}", n.describe(), name)));
  }
  return std::unexpected(error(text::format("invalid value: {}, expected {}", n.describe(), name)));
}

Decoded<uint8_t> Reader::u8() { return unsigned_kind<uint8_t>(UINT8_MAX, "u8"); }
Decoded<uint16_t> Reader::u16() { return unsigned_kind<uint16_t>(UINT16_MAX, "u16"); }
Decoded<uint32_t> Reader::u32() { return unsigned_kind<uint32_t>(UINT32_MAX, "u32"); }
Decoded<uint64_t> Reader::u64() { return unsigned_kind<uint64_t>(UINT64_MAX, "u64"); }
Decoded<size_t> Reader::usize() { return unsigned_kind<size_t>(SIZE_MAX, "usize"); }

Decoded<int64_t> Reader::i64() {
  int c = peek_ws();
  Number n;
  if (c == '-') {
    ++i_;
    n = TRY(number(false));
  } else if (c >= '0' && c <= '9') {
    n = TRY(number(true));
  } else {
    return std::unexpected(invalid_type_here("i64"));
  }
  switch (n.kind) {
    case Number::U64:
      // Positive literals arrive unsigned, so 9223372036854775808 must be stopped before the cast.
      if (n.u > static_cast<uint64_t>(INT64_MAX))
        return std::unexpected(error(text::format("invalid value: {}, expected i64", n.describe())));
      return static_cast<int64_t>(n.u);
    case Number::I64:
      return n.i;
    case Number::F64:
      break;
  }
  return std::unexpected(error(text::format("invalid type: {}, expected i64", n.describe())));
}

Decoded<std::string> Reader::text() {
  if (peek_ws() != '"') return std::unexpected(invalid_type_here("a string"));
  ++i_;
  return string_body();
}

Decoded<fs::path> Reader::path() {
  if (peek_ws() != '"') return std::unexpected(invalid_type_here("path string"));
  ++i_;
  return fs::path(TRY(string_body()));
}

// Reads what write_name wrote. The array form may hold any byte values, so the result need not be
// valid UTF-8.
Decoded<std::string> Reader::name() {
  const int c = peek_ws();
  if (c == '"') {
    ++i_;
    return string_body();
  }
  if (c != '[') return std::unexpected(invalid_type_here("path string"));
  const Bytes b = TRY(bytes());
  return std::string(b.begin(), b.end());
}

// Pairs with end_seq, which takes the closing bracket and gives the depth level back.
Decoded<void> Reader::begin_seq(std::string_view expected) {
  if (peek_ws() != '[') return std::unexpected(invalid_type_here(expected));
  TRY(enter());
  ++i_;
  return {};
}

// Returns true with the cursor at the next element, and false at the closing bracket, which is
// left for end_seq. The caller starts `first` as true and keeps it for the whole array. The calls
// must alternate with reading one element, or the commas do not match.
Decoded<bool> Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error(std::string(EOF_LIST)));
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
    if (c == ']') return std::unexpected(peek_error("trailing comma"));
    if (c == -1) return std::unexpected(peek_error(std::string(EOF_VALUE)));
    return true;
  }
  if (!first) return std::unexpected(peek_error("expected `,` or `]`"));
  first = false;
  return true;
}

// Also ends arrays of fixed length. When [1,2,3] is read as two numbers, the comma is taken here
// and the 3 is reported as trailing characters.
Decoded<void> Reader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    ++i_;
    leave();
    return {};
  }
  if (c == -1) return std::unexpected(peek_error(std::string(EOF_LIST)));
  if (c == ',') {
    ++i_;
    if (peek_ws() == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

Decoded<Digest> Reader::digest() {
  static constexpr std::string_view EXPECTED = "an array of length 32";
  TRY(begin_seq(EXPECTED));
  Digest d{};
  bool first = true;
  for (size_t k = 0; k < d.size(); ++k) {
    // Too few numbers are reported with the count that was there: an array of three gives invalid
    // length 3. Too many are left to end_seq.
    if (!TRY(next_element(first))) return std::unexpected(invalid_length(k, EXPECTED));
    d[k] = TRY(u8());
  }
  TRY(end_seq());
  return d;
}

Decoded<std::array<uint64_t, 2>> Reader::two_u64() {
  static constexpr std::string_view EXPECTED = "an array of length 2";
  TRY(begin_seq(EXPECTED));
  std::array<uint64_t, 2> v{};
  bool first = true;
  for (size_t k = 0; k < v.size(); ++k) {
    if (!TRY(next_element(first))) return std::unexpected(invalid_length(k, EXPECTED));
    v[k] = TRY(u64());
  }
  TRY(end_seq());
  return v;
}

Decoded<Bytes> Reader::bytes() {
  return list([this] { return u8(); });
}

Decoded<Time> Reader::time() {
  auto p = TRY(pair([this] { return i64(); }, [this] { return u32(); }));
  return Time{p.first, p.second};
}

// Gives the key with the cursor behind its closing quote, or nothing at the closing brace, which
// is left for end_map. The caller must then call colon() and read one value before asking again.
Decoded<std::optional<std::string>> Reader::next_key(bool& first) {
  int c = peek_ws();
  if (c == '}') return std::optional<std::string>();
  if (c == -1) return std::unexpected(peek_error(std::string(EOF_OBJECT)));
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (c == '"') {
    ++i_;
    return std::optional<std::string>(TRY(string_body()));
  }
  if (c == '}') return std::unexpected(peek_error("trailing comma"));
  if (c == -1) return std::unexpected(peek_error(std::string(EOF_VALUE)));
  return std::unexpected(peek_error("key must be a string"));
}

// A colon has to follow each key that next_key returns.
Decoded<void> Reader::colon() {
  int c = peek_ws();
  if (c == ':') {
    ++i_;
    return {};
  }
  if (c == -1) return std::unexpected(peek_error(std::string(EOF_OBJECT)));
  return std::unexpected(peek_error("expected `:`"));
}

Decoded<void> Reader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    ++i_;
    leave();
    return {};
  }
  if (c == -1) return std::unexpected(peek_error(std::string(EOF_OBJECT)));
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("trailing characters"));
}

// Takes a record as an array, with the fields in the order of `shape`, or as an object, with the
// keys in any order. fn(ctx, k) must read exactly one value, that of field k. For a null in a
// nullable field it is not called, so the target keeps the value the caller gave it.
Decoded<void> Reader::record_impl(const RecordShape& shape, FieldFn fn, void* ctx) {
  int c = peek_ws();
  const auto& fields = shape.fields;
  if (c == '[') {
    TRY(enter());
    ++i_;
    bool first = true;
    for (size_t k = 0; k < fields.size(); ++k) {
      // The closing bracket stays unread, so once the array has ended each remaining field comes
      // here in turn and must be defaulted. A field that is only nullable may be missing from an
      // object but not from an array.
      if (!TRY(next_element(first))) {
        if (is_defaulted(fields[k].presence)) continue;
        return std::unexpected(invalid_length(k, array_form(shape)));
      }
      if (is_nullable(fields[k].presence) && TRY(take_null())) continue;
      TRY(fn(ctx, k));
    }
    return end_seq();
  }
  if (c == '{') {
    TRY(enter());
    ++i_;
    std::vector<bool> seen(fields.size(), false);
    bool first = true;
    for (;;) {
      auto key = TRY(next_key(first));
      if (!key) break;
      size_t k = 0;
      while (k < fields.size() && fields[k].key != *key) ++k;
      // Only known keys are tracked; an unknown key may be repeated. For a known key, the second
      // appearance is an error and does not overwrite the first value.
      if (k < fields.size() && seen[k]) return std::unexpected(error(text::format("duplicate field `{}`", *key)));
      TRY(colon());
      if (k == fields.size()) {
        // Keys that are not in the shape are ignored, but their values are still parsed in full,
        // so broken JSON inside them fails.
        TRY(skip());
        continue;
      }
      seen[k] = true;
      if (is_nullable(fields[k].presence) && TRY(take_null())) continue;
      TRY(fn(ctx, k));
    }
    // Goes in the order of the shape, so of several missing fields the first declared one is
    // named.
    for (size_t k = 0; k < fields.size(); ++k)
      if (fields[k].presence == Presence::Required && !seen[k])
        return std::unexpected(error(text::format("missing field `{}`", fields[k].key)));
    return end_map();
  }
  return std::unexpected(invalid_type_here(shape.expected));
}

// Takes a plain string for a variant without data, or an object with one member, {"name": value}.
// Returns the index of the variant in `shape`; `fn` runs only for variants that carry data, and
// must read that value.
Decoded<size_t> Reader::enumeration_impl(const EnumShape& shape, FieldFn fn, void* ctx) {
  auto find = [&](const std::string& name) -> Decoded<size_t> {
    for (size_t k = 0; k < shape.variants.size(); ++k)
      if (shape.variants[k].name == name) return k;
    return std::unexpected(error(text::format("unknown variant `{}`, expected {}", name, one_of(shape.variants))));
  };
  int c = peek_ws();
  if (c == '"') {
    ++i_;
    std::string name = TRY(string_body());
    size_t k = TRY(find(name));
    switch (shape.variants[k].kind) {
      case VariantKind::Unit:
        return k;
      case VariantKind::Struct:
        return std::unexpected(error("invalid type: unit variant, expected struct variant"));
      case VariantKind::Newtype:
        return std::unexpected(error("invalid type: unit variant, expected newtype variant"));
    }
    return k;
  }
  if (c == '{') {
    TRY(enter());
    ++i_;
    int d = peek_ws();
    if (d == -1) return std::unexpected(peek_error(std::string(EOF_VALUE)));
    if (d == '}') return std::unexpected(peek_error("expected value"));
    if (d != '"') return std::unexpected(peek_error("key must be a string"));
    ++i_;
    std::string name = TRY(string_body());
    size_t k = TRY(find(name));
    TRY(colon());
    // A variant without data may also be written as an object, but its value must then be null.
    if (shape.variants[k].kind == VariantKind::Unit) {
      if (!TRY(take_null())) return std::unexpected(invalid_type_here("unit"));
    } else {
      TRY(fn(ctx, k));
    }
    // Exactly one member is allowed, so a comma here is an error too.
    int e = peek_ws();
    if (e == '}') {
      ++i_;
      leave();
      return k;
    }
    if (e == -1) return std::unexpected(error(std::string(EOF_OBJECT)));
    return std::unexpected(error("expected value"));
  }
  if (c == -1) return std::unexpected(peek_error(std::string(EOF_VALUE)));
  return std::unexpected(peek_error("expected value"));
}

Decoded<size_t> Reader::unit_enumeration(const EnumShape& shape) {
  // The callback reads nothing, which suits only a shape whose variants all carry no data.
  return enumeration(shape, [](size_t) -> Decoded<void> { return {}; });
}

// Reads any value into `out`, or only checks it when `out` is null. `out` must be a fresh Value:
// null sets just the kind, and arrays and objects append to what is there. The recursion is
// bounded by enter().
Decoded<void> Reader::any(Value* out) {
  int c = peek_ws();
  switch (c) {
    case -1:
      return std::unexpected(peek_error(std::string(EOF_VALUE)));
    case 'n':
      ++i_;
      TRY(ident("ull"));
      if (out) out->kind = Value::Kind::Null;
      return {};
    case 't':
    case 'f':
      ++i_;
      TRY(ident(c == 't' ? "rue" : "alse"));
      if (out) *out = Value::of_bool(c == 't');
      return {};
    case '"': {
      ++i_;
      std::string s = TRY(string_body());
      if (out) *out = Value::of_string(std::move(s));
      return {};
    }
    case '[': {
      TRY(enter());
      ++i_;
      if (out) out->kind = Value::Kind::Array;
      bool first = true;
      while (TRY(next_element(first))) {
        Value* elem = nullptr;
        // The pointer is used only until the next element is appended, since growing the vector
        // may move its elements.
        if (out) elem = &out->array.emplace_back();
        TRY(any(elem));
      }
      return end_seq();
    }
    case '{': {
      TRY(enter());
      ++i_;
      if (out) out->kind = Value::Kind::Object;
      bool first = true;
      for (;;) {
        auto key = TRY(next_key(first));
        if (!key) break;
        TRY(colon());
        Value* member = nullptr;
        // Members are kept in the order of the input, repeated keys included, so write_value gives
        // them back in that order.
        if (out) member = &out->members.emplace_back(std::move(*key), Value()).second;
        TRY(any(member));
      }
      return end_map();
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    bool positive = c != '-';
    if (!positive) ++i_;
    Number n = TRY(number(positive));
    if (out) {
      switch (n.kind) {
        case Number::U64:
          *out = Value::of_unsigned(n.u);
          break;
        case Number::I64:
          // -0 is stored as an unsigned zero and is written back as 0.
          if (n.i == 0) {
            *out = Value::of_unsigned(0);
          } else {
            out->kind = Value::Kind::Signed;
            out->signed_value = n.i;
          }
          break;
        case Number::F64:
          out->kind = Value::Kind::Float;
          out->float_value = n.f;
          break;
      }
    }
    return {};
  }
  return std::unexpected(peek_error("expected value"));
}

// Checks the syntax of one value of any kind and moves past it without storing it.
Decoded<void> Reader::skip() { return any(nullptr); }

Decoded<Value> Reader::value() {
  Value v;
  TRY(any(&v));
  return v;
}

// Only white space may follow the last value; anything else is an error.
Decoded<void> Reader::end() {
  if (peek_ws() != -1) return std::unexpected(peek_error("trailing characters"));
  return {};
}

Decoded<Value> parse_value(std::string_view bytes) {
  return decode_record(bytes, [](Reader& r) { return r.value(); });
}

// Reads one sample at the cursor and leaves what follows, so it can serve as the reader of a field
// in a larger record.
Decoded<Sample> parse_sample(Reader& r) {
  // The position in this list is the index the switch below receives, and it is also the order of
  // the array form. A field that is added or moved here must change there too.
  static constexpr FieldSpec FIELDS[] = {
      {"at", Presence::Required}, {"len", Presence::Required}, {"sha256", Presence::Required}};
  static constexpr RecordShape SHAPE{"struct Sample", FIELDS};
  Sample s;
  TRY(r.record(SHAPE, [&](size_t i) -> Decoded<void> {
    switch (i) {
      case 0:
        s.at = TRY(r.u64());
        break;
      case 1:
        s.len = TRY(r.u64());
        break;
      case 2:
        s.sha256 = TRY(r.digest());
        break;
    }
    return {};
  }));
  return s;
}

}  // namespace kestrune::inline base::json
