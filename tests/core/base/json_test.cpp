// The JSON codec of stored records: the writer's text forms, the sorted form,
// and the reader's rules and exact error texts.
#include "core/base/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/support.hpp"

using namespace kestrune;

namespace {

using json::Decoded;
using json::Presence;
using testing_support::run;
using testing_support::sh_quote;

// The position suffix is the implementer's: only its shape is checked.
void expect_error(const json::DecodeError& e, const std::string& message) {
  // The text before the position suffix must match exactly. The tests that call this fix the line
  // number themselves where it matters.
  EXPECT_EQ(e.message, message);
  EXPECT_GE(e.line, 1u);
  // The dot of this pattern does not match a line feed, so the helper suits messages that hold
  // none; message_of uses a wider pattern.
  EXPECT_TRUE(std::regex_match(e.text(), std::regex(".* at line [0-9]+ column [0-9]+$"))) << e.text();
  EXPECT_EQ(e.text().substr(0, message.size()), message);
}

// A small record with every presence and the common kinds:
// name (text, R), size (u32, R), tags (list of text, D), note (text, N), when (i64, DN).
struct Probe {
  std::string name;
  // The fields with a zero or empty start value are what a caller sees when the input leaves out a
  // member that may be absent.
  uint32_t size = 0;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::optional<int64_t> when;
};

// The order here is a contract. An entry's index is the number parse_probe receives, and it is
// also the place of the field in the array form, so moving an entry means renumbering the switch
// and rewriting the array inputs below.
constexpr json::FieldSpec PROBE_FIELDS[] = {
    {"name", Presence::Required}, {"size", Presence::Required},          {"tags", Presence::Defaulted},
    {"note", Presence::Nullable}, {"when", Presence::DefaultedNullable},
};
// The name goes word for word into error texts such as "invalid length 1, expected struct Probe
// with 5 elements", where the 5 is the length of PROBE_FIELDS.
constexpr json::RecordShape PROBE_SHAPE{"struct Probe", PROBE_FIELDS};

// The record reader walks the members and calls back with the index of the field whose value comes
// next; the callback must consume exactly that value. Duplicates, unknown keys and missing fields
// are dealt with by the record reader, so none of that appears here.
Decoded<Probe> parse_probe(json::Reader& r) {
  Probe p;
  // The return type is spelled out because a bare `return {}` gives the compiler nothing to deduce
  // it from.
  TRY(r.record(PROBE_SHAPE, [&](size_t i) -> Decoded<void> {
    switch (i) {
      case 0:
        p.name = TRY(r.text());
        break;
      case 1:
        p.size = TRY(r.u32());
        break;
      case 2:
        // The inner callback reads one element and the list reader handles the brackets and commas
        // around it.
        p.tags = TRY(r.list([&] { return r.text(); }));
        break;
      case 3:
        // A null does not get this far: the record reader takes it for a nullable field and leaves
        // the optional empty. Otherwise `"note":null` would have to come back as some string.
        p.note = TRY(r.text());
        break;
      case 4:
        p.when = TRY(r.i64());
        break;
    }
    // An empty Decoded<void> means success, and the record reader goes on to the next member.
    return {};
  }));
  return p;
}

// A record whose defaulted field stands before a required one: a (D), b (R).
constexpr json::FieldSpec GAP_FIELDS[] = {{"a", Presence::Defaulted}, {"b", Presence::Required}};
// With "b" required in second place, an empty array cannot be filled by defaults alone, which is
// what the "invalid length 1" check in DefaultsAndNulls relies on.
constexpr json::RecordShape GAP_SHAPE{"struct Gap", GAP_FIELDS};
Decoded<std::pair<uint64_t, uint64_t>> parse_gap(json::Reader& r) {
  // The braces zero both numbers, so a left-out "a" reads as 0 and not as an indeterminate value.
  std::pair<uint64_t, uint64_t> v{};
  TRY(r.record(GAP_SHAPE, [&](size_t i) -> Decoded<void> {
    (i == 0 ? v.first : v.second) = TRY(r.u64());
    return {};
  }));
  return v;
}

// Enumerations: one of three unit variants; a two-variant data enumeration.
constexpr json::VariantSpec COLOURS[] = {
    {"red", json::VariantKind::Unit}, {"green", json::VariantKind::Unit}, {"blue", json::VariantKind::Unit}};
// Shapes of three, two and one variants are needed because the unknown-variant error words its
// list differently for each: "one of" with commas, "`dot` or `box`", and a single name.
constexpr json::EnumShape COLOUR_SHAPE{COLOURS};
// A unit variant stands alone as a string, while a newtype variant carries a value and needs the
// object form, as in `{"box":5}`.
constexpr json::VariantSpec SHAPES[] = {{"dot", json::VariantKind::Unit}, {"box", json::VariantKind::Newtype}};
constexpr json::EnumShape SHAPE_SHAPE{SHAPES};
constexpr json::VariantSpec ONE[] = {{"only", json::VariantKind::Unit}};
constexpr json::EnumShape ONE_SHAPE{ONE};

// Runs a decoder over a whole input and gives back the bare error message, without its position.
// Success yields "(decoded)", a text that no expected message equals, so an input accepted by
// mistake shows up as a plain mismatch.
std::string message_of(std::string_view input, auto decode) {
  auto v = json::decode_record(input, decode);
  if (v) return "(decoded)";
  // The alternation with a line feed lets the pattern span messages that contain one, which a lone
  // dot would not match.
  EXPECT_TRUE(std::regex_match(v.error().text(), std::regex("(.|\n)* at line [0-9]+ column [0-9]+$")));
  return v.error().message;
}

// These wrappers turn reader methods into callables that take the reader, the form decode_record
// expects. They hold no state, so one object can serve many rows of the error table.
auto probe = [](json::Reader& r) { return parse_probe(r); };
auto u64 = [](json::Reader& r) { return r.u64(); };
auto u32 = [](json::Reader& r) { return r.u32(); };
auto u8 = [](json::Reader& r) { return r.u8(); };
auto i64 = [](json::Reader& r) { return r.i64(); };
auto boolean = [](json::Reader& r) { return r.boolean(); };
auto text_kind = [](json::Reader& r) { return r.text(); };
auto path_kind = [](json::Reader& r) { return r.path(); };
auto digest = [](json::Reader& r) { return r.digest(); };
auto bytes = [](json::Reader& r) { return r.bytes(); };
auto two = [](json::Reader& r) { return r.two_u64(); };
auto time_pair = [](json::Reader& r) { return r.time(); };
auto any = [](json::Reader& r) { return r.value(); };
// The result is the index of the variant in the shape, so "green" gives 1.
auto colour = [](json::Reader& r) { return r.unit_enumeration(COLOUR_SHAPE); };
auto one = [](json::Reader& r) { return r.unit_enumeration(ONE_SHAPE); };
// The callback reads the number that "box" carries. It is not run for "dot": `{"dot":1}` is
// refused with "expected unit", although reading a u64 would have accepted the 1.
auto shape = [](json::Reader& r) {
  return r.enumeration(SHAPE_SHAPE, [&](size_t) -> Decoded<void> {
    TRY(r.u64());
    return {};
  });
};
auto gap = [](json::Reader& r) { return parse_gap(r); };

// Builds balanced empty arrays, so nested(2) is `[[]]` and the argument equals the depth, the
// outermost array included.
std::string nested(size_t arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); }

// ---------------------------------------------------------------- writing

TEST(JsonWriter, EscapesTheBytesThePartNames) {
  std::string out;
  // Quote, backslash and line feed have short escapes, while the byte 0x01 has none and takes the
  // four-digit form.
  json::write_escaped_str(out, std::string("a\\\"\n\x01", 5));
  EXPECT_EQ(out, R"("a\\\"\n\u0001")");

  out.clear();
  // DEL, the slash and the two bytes of a non-ASCII letter need no escape in JSON and must pass
  // through unchanged.
  json::write_escaped_str(out, "\x7f/\xc3\xa9");
  EXPECT_EQ(out, "\"\x7f/\xc3\xa9\"");

  out.clear();
  json::write_escaped_str(out, std::string("\b\t\f\r\x1f\0", 6));
  EXPECT_EQ(out, R"("\b\t\f\r\u001f\u0000")");
}

TEST(JsonWriter, NumbersBytesAndDigests) {
  std::string out;
  json::write_u64(out, 0);
  out += ' ';
  json::write_u64(out, UINT64_MAX);
  out += ' ';
  json::write_i64(out, -1);
  out += ' ';
  // The smallest value has no positive counterpart in 64 bits, so a writer that negated it before
  // printing would overflow.
  json::write_i64(out, INT64_MIN);
  EXPECT_EQ(out, "0 18446744073709551615 -1 -9223372036854775808");

  out.clear();
  json::write_bytes(out, {});
  EXPECT_EQ(out, "[]");
  out.clear();
  json::write_digest(out, json::Digest{});
  // The text starts with one zero and the loop adds 31 more, which makes the 32 elements of a
  // digest.
  std::string zeros = "[0";
  for (int i = 1; i < 32; ++i) zeros += ",0";
  EXPECT_EQ(out, zeros + "]");
  out.clear();
  json::write_time_pair(out, {-5, 999999999});
  EXPECT_EQ(out, "[-5,999999999]");
}

TEST(JsonWriter, MembersAreCompactWithCommasBetween) {
  std::string out;
  // Constructing the object already writes the opening brace, and end_object writes the closing
  // one. The field calls between them must be made in the order the text should have.
  json::Object o(out);
  json::field_u64(o, "a", 1);
  json::field_bool(o, "b", false);
  json::field_str(o, "c", "x\"y");
  // An empty optional is written as null and not left out, so the member keeps its place.
  json::field_opt_u32(o, "d", std::nullopt);
  // This call takes no key: it writes the fixed key "mtime" itself.
  json::field_opt_time(o, -7);
  // Writing paths can fail, unlike the other field calls here, so the result has to be looked at.
  ASSERT_TRUE(json::field_path_list(o, "e", std::vector<std::filesystem::path>{"p", "q/r"}));
  json::field_opt_sample(o, "f", std::nullopt);
  json::end_object(o);
  EXPECT_EQ(out, R"({"a":1,"b":false,"c":"x\"y","d":null,"mtime":-7,"e":["p","q/r"],"f":null})");

  // With no members there must be no stray comma or space between the braces.
  std::string empty;
  json::Object e(empty);
  json::end_object(e);
  EXPECT_EQ(empty, "{}");
}

TEST(JsonWriter, APathThatIsNotUtf8FailsAndWritesNothing) {
  // The buffer starts with a bracket so that the check below can tell "nothing appended" from
  // "buffer cleared".
  std::string out = "[";
  auto r = json::write_path(out, std::filesystem::path("a\xff"));
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "path contains invalid UTF-8 characters");
  EXPECT_EQ(out, "[");

  std::string obj;
  json::Object o(obj);
  ASSERT_FALSE(json::field_path(o, "p", std::filesystem::path("\xff")));
  // The key is held back too. A key written before the path was checked would leave `{"p":`
  // behind, which no later member could follow.
  EXPECT_EQ(obj, "{");
  // One bad path fails the whole array, even after a good one. Here 0xC3 promises a continuation
  // byte and an opening parenthesis follows.
  ASSERT_FALSE(json::value_array(std::vector<std::filesystem::path>{"ok", "\xc3("}));
}

// A name is a string when it is UTF-8 and the byte string of its bytes when
// it is not; either reads back as the same bytes.
TEST(JsonWriter, NamesOfAnyBytesReadBackAsTheSameBytes) {
  struct Row {
    std::string name;
    std::string written;
  };
  const std::vector<Row> rows = {
      {"plain", R"("plain")"},
      {"\u0424\u043e\u0442\u043e 2024/\u5199\u771f \U0001f4f7",
       "\"\u0424\u043e\u0442\u043e 2024/\u5199\u771f \U0001f4f7\""},
      {"caf\xe9", "[99,97,102,233]"},
      {"\x01\x02\x03\x04\x80\x81", "[1,2,3,4,128,129]"},
      // An unpaired surrogate written as UTF-8 would write it: not UTF-8.
      {"a\xed\xa0\x80", "[97,237,160,128]"},
      {"", R"("")"},
  };
  // Both directions are checked for a row, since the reader has to tell the two forms apart by the
  // kind of value it meets: a string or an array of byte numbers.
  for (const Row& row : rows) {
    std::string out;
    json::write_name(out, row.name);
    EXPECT_EQ(out, row.written);
    auto back = json::decode_record(out, [](json::Reader& r) { return r.name(); });
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, row.name);
  }
  // An element must fit in a byte, and 256 is the first number that does not.
  auto refused = json::decode_record("[1,256]", [](json::Reader& r) { return r.name(); });
  EXPECT_FALSE(refused);
  auto number = json::decode_record("7", [](json::Reader& r) { return r.name(); });
  ASSERT_FALSE(number);
  // The name reader shares the "path string" wording with the path reader.
  EXPECT_EQ(number.error().message, "invalid type: integer `7`, expected path string");
}

TEST(JsonWriter, SortedFormOrdersEveryObjectsKeysByBytes) {
  auto tree = json::parse_value(R"({"version":3,"format":"zip","z":{"b":1,"a":[{"y":0,"x":1}]},"B":null,"_":true})");
  ASSERT_TRUE(tree) << tree.error().text();
  std::string out;
  json::write_sorted(out, *tree);
  // By byte value "B" (0x42) comes before "_" (0x5F), which comes before the lower-case letters.
  // Keys are sorted at every depth, also in objects inside arrays, while array elements keep their
  // order.
  EXPECT_EQ(out, R"({"B":null,"_":true,"format":"zip","version":3,"z":{"a":[{"x":1,"y":0}],"b":1}})");
  // Written after the sorted form on purpose: the tree must still hold its members in the order
  // read, so sorting may not rearrange it.
  std::string as_read;
  json::write_value(as_read, *tree);
  EXPECT_EQ(as_read, R"({"version":3,"format":"zip","z":{"b":1,"a":[{"y":0,"x":1}]},"B":null,"_":true})");
}

TEST(JsonWriter, EveryTextIsValidJsonForPython) {
  testing_support::TempDir dir;
  std::string all;
  // One line is produced per byte value, and Python reads each back as a JSON text of its own.
  // This depends on line feeds being escaped, since a raw one would split a line and change the
  // count.
  for (int c = 0; c < 256; ++c) {
    std::string s(1, static_cast<char>(c));
    // A single byte from 0x80 up is not valid UTF-8, so these rounds use characters of two, three
    // and four bytes instead.
    if (c >= 0x80) s = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // é € 😀
    std::string out;
    // The angle brackets let the script check that both ends of the text survived.
    json::write_escaped_str(out, "<" + s + ">");
    all += out + "\n";
  }
  testing_support::write_file(dir / "lines", all);
  auto ran = run("python3 -c " +
                 sh_quote("import json,sys\n"
                          "n=0\n"
                          "for line in open(sys.argv[1],encoding='utf-8'):\n"
                          "  v=json.loads(line)\n"
                          "  assert v[0]=='<' and v[-1]=='>', v\n"
                          "  n+=1\n"
                          "print(n)\n") +
                 " " + sh_quote((dir / "lines").string()));
  EXPECT_EQ(ran.status, 0) << ran.output;
  // The count proves that the script saw all 256 lines, as an empty file would also end with
  // status 0.
  EXPECT_EQ(ran.output, "256\n");
}

// ---------------------------------------------------------------- reading

TEST(JsonReader, ObjectAndArrayFormsReadTheSame) {
  // The members stand in another order than the declared one, so fields must be found by key here
  // and by position in the array below.
  auto a = json::decode_record(R"({"size":7,"name":"n","tags":["x"],"note":null,"when":-3})", probe);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->size, 7u);
  EXPECT_EQ(a->tags, std::vector<std::string>{"x"});
  EXPECT_FALSE(a->note);
  EXPECT_EQ(a->when, -3);

  // The spaces around and inside the array must not matter.
  auto b = json::decode_record(R"( ["n", 7, ["x"], null, -3] )", probe);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->name, a->name);
  EXPECT_EQ(b->tags, a->tags);
  EXPECT_EQ(b->when, a->when);

  // Defaulted and nullable-and-defaulted fields may be left off the end; a
  // nullable field keeps its place.
  auto c = json::decode_record(R"(["n",7,[],"hi"])", probe);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->note, "hi");
  EXPECT_FALSE(c->when);
  // With three elements the fourth field, "note", is missing. It may be null but has no default in
  // the array form, so the array is too short.
  EXPECT_EQ(message_of(R"(["n",7,[]])", probe), "invalid length 3, expected struct Probe with 5 elements");
}

TEST(JsonReader, UnknownKeysAreSkippedAndCaseMatters) {
  // "Name" counts as an unknown key and does not clash with "name". Its value and the nested
  // object under "x" are passed over.
  auto a = json::decode_record(R"({"Name":"N","name":"n","x":{"y":[1,2,{"z":null}]},"size":1})", probe);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(message_of(R"({"NAME":"n","size":1})", probe), "missing field `name`");
  // A skipped value must still be well-formed.
  EXPECT_EQ(message_of(R"({"x":[1,},"name":"n","size":1})", probe), "expected value");
}

TEST(JsonReader, DefaultsAndNulls) {
  // In the object form a nullable field may be absent as well; "note" then reads as empty,
  // although the array form insists on its place.
  auto a = json::decode_record(R"({"name":"n","size":1})", probe);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->tags.empty());
  EXPECT_FALSE(a->note);
  // A default covers an absent member, not a null one: the list reader gets the null and refuses
  // it.
  EXPECT_EQ(message_of(R"({"name":"n","size":1,"tags":null})", probe), "invalid type: null, expected a sequence");
  EXPECT_EQ(message_of(R"({"name":"n","size":null})", probe), "invalid type: null, expected u32");
  // A value that starts with "n" has to spell out null in full, and a wrong letter is reported as
  // a bad word rather than as a wrong type.
  EXPECT_EQ(message_of(R"({"name":"n","size":1,"note":nul})", probe), "expected ident");
  EXPECT_EQ(message_of("nulL", boolean), "expected ident");
  EXPECT_EQ(message_of("null", boolean), "invalid type: null, expected a boolean");
  // The position named is that of the first field that may not be left out.
  EXPECT_EQ(message_of("[]", gap), "invalid length 1, expected struct Gap with 2 elements");
}

TEST(JsonReader, Enumerations) {
  EXPECT_EQ(json::decode_record(R"("green")", colour).value(), 1u);
  // A unit variant may also be written as an object whose value is null.
  EXPECT_EQ(json::decode_record(R"({"blue":null})", colour).value(), 2u);
  EXPECT_EQ(json::decode_record(R"({"box":5})", shape).value(), 1u);
  EXPECT_EQ(message_of(R"("Red")", colour), "unknown variant `Red`, expected one of `red`, `green`, `blue`");
  EXPECT_EQ(message_of(R"("x")", shape), "unknown variant `x`, expected `dot` or `box`");
  EXPECT_EQ(message_of(R"("x")", one), "unknown variant `x`, expected `only`");
  EXPECT_EQ(message_of(R"("box")", shape), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(message_of(R"({"dot":1})", shape), "invalid type: integer `1`, expected unit");
  // The object form holds exactly one variant, so a second member is refused even though both
  // names are known.
  EXPECT_EQ(message_of(R"({"box":5,"dot":null})", shape), "expected value");
  EXPECT_EQ(message_of(R"({})", shape), "expected value");
  EXPECT_EQ(message_of(R"({1:2})", shape), "key must be a string");
  EXPECT_EQ(message_of("7", shape), "expected value");
  EXPECT_EQ(message_of("[]", colour), "expected value");
}

struct Case {
  const char* what;
  std::string input;
  // Type erasure lets rows with decoders of different result types share one table, since each is
  // reduced to a function from input to message.
  std::function<std::string(std::string_view)> decode;
  std::string message;
};

// Wraps a decoder by value in message_of, so the row keeps its own copy of it.
template <class F>
std::function<std::string(std::string_view)> with(F f) {
  return [f](std::string_view in) { return message_of(in, f); };
}

TEST(JsonReader, ErrorTable) {
  // The list is left open so that rows can finish it differently: d31 with a bracket has 31
  // elements, d32 with ",3]" has 33.
  std::string d31 = "[";
  for (int i = 0; i < 31; ++i) d31 += (i ? ",1" : "1");
  std::string d32 = d31 + ",2";
  // Two patterns recur. A sequence that is too short reports its length, while one that is too
  // long reports "trailing characters", because reading stops after the last element expected.
  // Integers outside 64 bits turn into floating point numbers, so 18446744073709551616, one above
  // the largest u64, gives a type error and not a range error. A number too large even for that is
  // "number out of range", while one too small becomes 0.0.
  const std::vector<Case> cases = {
      // The checks the issue names.
      {"empty input", "", with(probe), "EOF while parsing a value"},
      {"whitespace only", " \t\r\n", with(probe), "EOF while parsing a value"},
      {"a duplicate member", R"({"name":"a","size":1,"name":"a"})", with(probe), "duplicate field `name`"},
      {"an array record of the wrong length", R"(["n"])", with(probe),
       "invalid length 1, expected struct Probe with 5 elements"},
      {"an out-of-range integer", "4294967296", with(u32), "invalid value: integer `4294967296`, expected u32"},
      {"128 nested arrays", nested(128), with(any), "recursion limit exceeded"},
      {"128 nested arrays in a skipped member", R"({"x":)" + nested(128) + "}", with(probe),
       "recursion limit exceeded"},
      // Record mapping.
      {"missing field", R"({"name":"n"})", with(probe), "missing field `size`"},
      {"first missing in declared order", R"({"note":"x"})", with(probe), "missing field `name`"},
      {"array too long", R"(["n",1,[],null,2,3])", with(probe), "trailing characters"},
      {"trailing comma in record array", R"(["n",1,[],null,2,])", with(probe), "trailing comma"},
      {"record given a string", R"("n")", with(probe), R"(invalid type: string "n", expected struct Probe)"},
      {"record given a number", "1.5", with(probe), "invalid type: floating point `1.5`, expected struct Probe"},
      {"record given true", "true", with(probe), "invalid type: boolean `true`, expected struct Probe"},
      {"negative u64", "-1", with(u64), "invalid value: integer `-1`, expected u64"},
      {"u8 of 256", "256", with(u8), "invalid value: integer `256`, expected u8"},
      {"float for integer", "1.0", with(u64), "invalid type: floating point `1.0`, expected u64"},
      {"exponent for integer", "1e3", with(u32), "invalid type: floating point `1000.0`, expected u32"},
      {"beyond 64 bits", "18446744073709551616", with(u64),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"i64 too large", "9223372036854775808", with(i64), "invalid value: integer `9223372036854775808`, expected i64"},
      {"string for number", R"("5")", with(u64), R"(invalid type: string "5", expected u64)"},
      {"number for string", "5", with(text_kind), "invalid type: integer `5`, expected a string"},
      {"array for path", "[]", with(path_kind), "invalid type: sequence, expected path string"},
      {"object for list", "{}", with(bytes), "invalid type: map, expected a sequence"},
      {"digest as hex", R"("00ff")", with(digest), R"(invalid type: string "00ff", expected an array of length 32)"},
      {"digest of 31", d31 + "]", with(digest), "invalid length 31, expected an array of length 32"},
      {"digest of 33", d32 + ",3]", with(digest), "trailing characters"},
      {"digest element 256", "[256" + std::string(",0") + "]", with(digest),
       "invalid value: integer `256`, expected u8"},
      {"pair of one", "[5]", with(time_pair), "invalid length 1, expected a tuple of size 2"},
      {"pair of three", "[5,1,2]", with(time_pair), "trailing characters"},
      {"two u64 of one", "[5]", with(two), "invalid length 1, expected an array of length 2"},
      // Syntax.
      {"second value", R"({"name":"n","size":1} 5)", with(probe), "trailing characters"},
      {"unclosed list", "[1,2", with(bytes), "EOF while parsing a list"},
      {"unclosed object", R"({"name":"n")", with(probe), "EOF while parsing an object"},
      {"unclosed string", R"("abc)", with(text_kind), "EOF while parsing a string"},
      {"missing colon", R"({"name" "n"})", with(probe), "expected `:`"},
      {"list without comma", "[1 2]", with(bytes), "expected `,` or `]`"},
      {"object without comma", R"({"name":"n" "size":1})", with(probe), "expected `,` or `}`"},
      {"key not a string", R"({name:"n"})", with(probe), "key must be a string"},
      {"trailing comma in object", R"({"name":"n",})", with(probe), "trailing comma"},
      {"trailing comma in list", "[1,]", with(bytes), "trailing comma"},
      {"bad escape", R"("\x")", with(text_kind), "invalid escape"},
      {"bad hex escape", R"("\u12g4")", with(text_kind), "invalid escape"},
      {"short hex escape", R"("\u12)", with(text_kind), "EOF while parsing a string"},
      {"lone trailing surrogate", R"("\udc00")", with(text_kind), "lone leading surrogate in hex escape"},
      {"leading surrogate then letter", R"("\ud800x")", with(text_kind), "unexpected end of hex escape"},
      {"leading surrogate then other escape", R"("\ud800\n")", with(text_kind), "unexpected end of hex escape"},
      {"two leading surrogates", R"("\ud800\ud800")", with(text_kind), "lone leading surrogate in hex escape"},
      {"raw control character", "\"a\x01\"", with(text_kind),
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"bytes not UTF-8", "\"a\xff\"", with(text_kind), "invalid unicode code point"},
      {"leading zero", "01", with(u64), "invalid number"},
      {"lone minus", "-x", with(i64), "invalid number"},
      {"minus at end", "-", with(i64), "EOF while parsing a value"},
      {"point without digits", "1.x", with(u64), "invalid number"},
      {"point at end", "1.", with(u64), "EOF while parsing a value"},
      {"exponent without digits", "1ex", with(u64), "invalid number"},
      {"huge exponent", "1e400", with(u64), "number out of range"},
      {"huge integer", "1" + std::string(400, '0'), with(u64), "number out of range"},
      {"tiny float", "1e-400", with(u64), "invalid type: floating point `0.0`, expected u64"},
      {"float text 1e20", "1e20", with(u64), "invalid type: floating point `1e20`, expected u64"},
      {"float text 0.001", "0.001", with(u64), "invalid type: floating point `0.001`, expected u64"},
      {"float text 1.25e-7", "-1.25e-7", with(u64), "invalid type: floating point `-1.25e-7`, expected u64"},
      {"float text 1234.5", "12.345e2", with(i64), "invalid type: floating point `1234.5`, expected i64"},
      {"misspelt true", "tru", with(boolean), "EOF while parsing a value"},
      {"misspelt false", "fals3", with(boolean), "expected ident"},
      {"not a value", "@", with(any), "expected value"},
      {"not a value in list", "[@]", with(bytes), "expected value"},
      {"comma first in list", "[,1]", with(bytes), "expected value"},
  };
  // The loop shares one source line among all rows, so the name and input are printed to tell
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.input), c.message) << c.what << ": " << c.input;
}

TEST(JsonReader, NestingLimitCountsTheOutermost) {
  // The deepest nesting accepted is 127 and the next level fails.
  EXPECT_TRUE(json::parse_value(nested(127)));
  auto e = json::parse_value(nested(128));
  ASSERT_FALSE(e);
  expect_error(e.error(), "recursion limit exceeded");
  // The record's own object counts as one level, so 126 arrays in a skipped member reach 127 and
  // still pass. Skipping a value must obey the same limit as reading it.
  EXPECT_TRUE(json::decode_record(R"({"x":)" + nested(126) + R"(,"name":"n","size":1})", probe));
}

TEST(JsonReader, EmptyInputPosition) {
  auto e = json::decode_record("", probe);
  ASSERT_FALSE(e);
  // With nothing read the column is 0, while the line already starts at 1.
  EXPECT_EQ(e.error().text(), "EOF while parsing a value at line 1 column 0");
  // The repeated key stands on the third line. Its value has the wrong type as well, but the
  // duplicate is reported first, so the key is checked before the value is read.
  auto f = json::decode_record("{\n\"name\":\"n\",\n\"name\":1}", probe);
  ASSERT_FALSE(f);
  expect_error(f.error(), "duplicate field `name`");
  EXPECT_EQ(f.error().line, 3u);
  // The converted error keeps the position suffix in its message.
  EXPECT_EQ(json::to_error(f.error()).message(), f.error().text());
}

TEST(JsonReader, StringsAndEscapes) {
  // The last two escapes form one surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which
  // is four bytes in UTF-8. Decoding the halves separately would give ill-formed text.
  auto s = json::decode_record(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", text_kind);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  // The ends of both 64-bit ranges must read exactly; a detour through floating point would round
  // them.
  EXPECT_EQ(json::decode_record("-9223372036854775808", i64).value(), INT64_MIN);
  EXPECT_EQ(json::decode_record("18446744073709551615", u64).value(), UINT64_MAX);
  EXPECT_EQ(json::decode_record("[-5,7]", time_pair).value(), (json::Time{-5, 7}));
  auto p = json::decode_record(R"("dir/na\u006de")", path_kind);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->native(), "dir/name");
  // A string with invalid bytes in a description: shown with escapes.
  EXPECT_EQ(message_of(R"("a\"b\n")", u64), R"(invalid type: string "a\"b\n", expected u64)");
}

TEST(JsonReader, ValueTreeRoundTripsAnyRecordText) {
  // The text is already compact, since the writer adds no spaces and could not reproduce them. It
  // covers signs, empty containers, a fraction and a control character that is decoded and escaped
  // again.
  std::string text = R"({"a":[1,-2,true,false,null,"x\u0001"],"b":{"c":{}},"d":[],"e":1.5})";
  auto v = json::parse_value(text);
  ASSERT_TRUE(v) << v.error().text();
  std::string out;
  json::write_value(out, *v);
  EXPECT_EQ(out, R"({"a":[1,-2,true,false,null,"x\u0001"],"b":{"c":{}},"d":[],"e":1.5})");
}

}  // namespace
