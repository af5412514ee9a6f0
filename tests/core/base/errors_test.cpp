/*
 * Checks how a failure travels as a value: fail, Error::of or Error::from_errno makes it, context
 * and wrap put layers round it, TRY and TRYC pass it up, and display, debug, find and io_kind read
 * it at the top. A payload is matched by its C++ type, so phrases added above do not hide it. One
 * test runs the c++ compiler on small sources and needs KESTRUNE_SOURCE_DIR set. The last tests
 * cover the UTF-8 repair and formatting helpers in text.
 */
#include "core/base/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "core/archive/archive_errors.hpp"
#include "core/archive/io/storage_errors.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/roads/pipe.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("{} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  // TRYC leaves doubled at once when the call fails, with the phrase put before the error, so -1
  // ends as "reading count.txt: -1 is not positive". Otherwise it yields the int, and 4 gives 8.
  int x = TRYC(parse_positive(v), "reading {}", "count.txt");
  return 2 * x;
}

Result<void> nothing_or(bool ok) {
  if (!ok) return fail(Error::from_errno(ENOENT));
  return {};
}

Result<void> passes_void(bool ok) {
  TRY(nothing_or(ok));
  return {};
}

// Two error types of one shape, declared outside every module.
struct LocalA {
  int n = 0;
};
struct LocalB {
  int n = 0;
};
// These overloads are declared after the header, so its templates can reach them only through
// argument-dependent lookup: they must stay in the same namespace as their types.
std::string error_text(const LocalA& a) { return "a " + std::to_string(a.n); }
std::string error_debug(const LocalA& a) { return "LocalA(" + std::to_string(a.n) + ")"; }
// The empty text keeps LocalB out of what display prints, while debug still names it.
std::string error_text(const LocalB&) { return {}; }
std::string error_debug(const LocalB&) { return "LocalB"; }

}  // namespace

TEST(Errors, PayloadsOfAnyTypeKeepTheirTypeTextAndDebugForm) {
  Error e = Error::wrap(LocalB{5}, Error::of(LocalA{7}).context("inner")).context("outer");
  EXPECT_EQ(display(e), "outer: inner: a 7");
  EXPECT_EQ(debug(e), "\"outer\" <- LocalB <- \"inner\" <- LocalA(7)");
  ASSERT_NE(find<LocalA>(e), nullptr);
  EXPECT_EQ(find<LocalA>(e)->n, 7);
  EXPECT_EQ(find<LocalB>(e)->n, 5);
  // Both structs hold a single int, here of the same value as above, so only the type can tell
  // them apart.
  EXPECT_FALSE(holds<LocalA>(Error::of(LocalB{7})));
  EXPECT_FALSE(holds<LocalA>(Error("plain")));
  EXPECT_TRUE(Error("plain").payload().empty());
  // Replacing a copy's payload leaves the original as it was.
  Error top = Error::of(LocalB{2});
  Error copy = top;
  EXPECT_FALSE(copy.set_payload(LocalA{1}).payload().holds<LocalB>());
  EXPECT_EQ(find<LocalB>(top)->n, 2);
  EXPECT_EQ(find<LocalA>(copy)->n, 1);
}

TEST(Errors, ContextPhrasesPrintOutermostFirst) {
  Error e = Error::of(PasswordNeeded{}).context("opening {}", std::filesystem::path("a.zip"));
  EXPECT_EQ(display(e), "opening a.zip: this archive is password protected");
  EXPECT_TRUE(holds<PasswordNeeded>(e));
}

TEST(Errors, WrappingTypesShowTheWrappedTextOnce) {
  Error inner = Error("bad header").context("reading entry {}", "x");
  Error e = Error::wrap(Damaged{}, inner);
  EXPECT_EQ(display(e), "reading entry x: bad header");
  // Damaged adds no part of its own to the text: two remain, the entry phrase and "bad header",
  // yet its type can still be found.
  EXPECT_EQ(chain(e).size(), 2u);
  EXPECT_TRUE(holds<Damaged>(e));
}

TEST(Errors, TypesSharingANameAreDistinct) {
  Error e = Error::of(roads::pipe::NoSpace{"the disk is full"}).context("extracting");
  // pack has a NoSpace too, and there is a Damaged outside roads::pipe, so matching by bare name
  // would mix them up.
  EXPECT_FALSE(holds<pack::NoSpace>(e));
  EXPECT_TRUE(holds<roads::pipe::NoSpace>(e));
  EXPECT_FALSE(holds<roads::pipe::Damaged>(Error::wrap(Damaged{}, Error("x"))));
}

TEST(Errors, FindReturnsFieldsFromDeepInTheChain) {
  Error e = Error::of(NoRoom{"not enough space", 1234}).context("batch {}", 3).context("extracting");
  const NoRoom* n = find<NoRoom>(e);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->more, 1234u);
  EXPECT_EQ(display(e), "extracting: batch 3: not enough space");
}

TEST(Errors, ErrnoGivesKindAndSystemText) {
  struct Row {
    int e;
    IoKind kind;
  };
  // ENOSPC and EDQUOT share one kind, so the errno is kept beside it for callers that must tell
  // them apart. EIO lands in Other. The context added on top must hide neither the kind nor the
  // number.
  for (Row r :
       {Row{ENOENT, IoKind::NotFound}, Row{EEXIST, IoKind::AlreadyExists}, Row{EAGAIN, IoKind::WouldBlock},
        Row{EINVAL, IoKind::InvalidInput}, Row{EINTR, IoKind::Interrupted}, Row{EOPNOTSUPP, IoKind::Unsupported},
        Row{ENOSPC, IoKind::StorageFull}, Row{EDQUOT, IoKind::StorageFull}, Row{EIO, IoKind::Other}}) {
    Error e = Error::from_errno(r.e).context("writing {}", "f");
    EXPECT_EQ(io_kind(e), r.kind) << r.e;
    EXPECT_EQ(os_errno(e), r.e);
  }
  EXPECT_EQ(display(Error::from_errno(ENOENT).context("opening {}", "x")), "opening x: No such file or directory");
  // Our own words where the system's are not known, its kind kept.
  const Error own = Error::from_errno(EIO, "it failed for a moment").context("opening {}", "x");
  EXPECT_EQ(display(own), "opening x: it failed for a moment");
  EXPECT_EQ(os_errno(own), EIO);
  EXPECT_EQ(io_kind(own), IoKind::Other);
}

TEST(Errors, TryPropagatesAndAddsContext) {
  EXPECT_EQ(*doubled(4), 8);
  auto r = doubled(-1);
  // Stops the test before error() is read, which is undefined on a result that holds a value.
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "reading count.txt: -1 is not positive");
  EXPECT_TRUE(passes_void(true));
  auto v = passes_void(false);
  ASSERT_FALSE(v);
  EXPECT_EQ(io_kind(v.error()), IoKind::NotFound);
}

TEST(Errors, FixedTexts) {
  struct Row {
    Payload p;
    const char* text;
  };
  Row rows[] = {
      {Skipped{}, "a damaged entry was saved as far as it decoded"},
      {Earlier{}, "an earlier file of this batch could not be written"},
      {ProbeDone{}, "read enough to prove the password"},
      {pack::Stopped{}, "stopped"},
      {BadData{}, "the data is damaged or fails its checksum (UnRAR error 12)"},
      {storage::MissingVolume{"a.7z.002", std::nullopt},
       "a.7z.002 is missing. Put every volume in one folder and try again. Nothing was modified"},
      {storage::StrayVolume{"x.tar.003", "x.tar.001", true},
       "x.tar.003 is named as a part of x.tar.001, but it holds data after the tar's end, so it belongs to something "
       "else. Move it away and try again. Nothing was modified"},
  };
  for (const Row& r : rows) EXPECT_EQ(display(Error::of(r.p)), r.text);
}

TEST(Errors, DebugFormNamesTheTypeAndFields) {
  Error e = Error::of(NoRoom{"full", 7});
  EXPECT_EQ(debug(e), "NoRoom { message: \"full\", more: Some(7) }");
  EXPECT_EQ(display(e), "full");
}

// Result stays what std::expected<T, Error> is to its callers, both ways.
static_assert(std::is_convertible_v<std::unexpected<Error>, Result<int>>);
static_assert(std::is_convertible_v<std::expected<int, Error>, Result<int>>);
static_assert(std::is_convertible_v<Result<int>, std::expected<int, Error>>);
// For void, std::expected is a separate specialisation without a value, so the int checks prove
// nothing about it.
static_assert(std::is_convertible_v<std::expected<void, Error>, Result<void>>);
static_assert(std::is_convertible_v<Result<int>&, const std::expected<int, Error>&>);

// A call that drops a Result is refused by the compiler; the same call whose
// result is looked at, or given to best_effort, is not.
TEST(Errors, AResultNobodyLooksAtDoesNotCompile) {
  NEED_TOOLS("c++");
  const char* source = std::getenv("KESTRUNE_SOURCE_DIR");
  // getenv returns null when the variable is unset, and a string must not be built from null, so
  // the test stops before compile uses it.
  ASSERT_NE(source, nullptr) << "KESTRUNE_SOURCE_DIR names the source folder";
  testing_support::TempDir dir;
  auto compile = [&](const std::string& body) {
    testing_support::write_file(dir / "t.cpp",
                                "#include \"core/base/errors.hpp\"\nusing namespace kestrune;\n"
                                "Result<int> f();\nResult<void> g();\nvoid h() {\n" +
                                    body + "}\n");
    // f and g are only declared, which is enough because -fsyntax-only never links.
    // -Werror=unused-result turns the warning into a failing exit status, and 2>&1 brings the
    // diagnostics into the output searched below.
    return testing_support::run("c++ -std=gnu++23 -fsyntax-only -Werror=unused-result -I" +
                                testing_support::sh_quote(source) + " " +
                                testing_support::sh_quote((dir / "t.cpp").string()) + " 2>&1");
  };
  struct Row {
    const char* body;
    bool compiles;
  };
  const Row rows[] = {
      {"f();\n", false},
      {"g();\n", false},
      {"if (!f()) return;\nauto r = g();\nif (!r) return;\n", true},
      {"best_effort(f());\nbest_effort(g());\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    testing_support::Ran r = compile(row.body);
    EXPECT_EQ(r.status == 0, row.compiles) << r.output;
    if (!row.compiles) {
      // A missing header would fail the compile as well, so the output must name nodiscard to
      // prove the reason.
      EXPECT_NE(r.output.find("nodiscard"), std::string::npos) << r.output;
    }
  }
}

// The one place an exception turns into an Error: each kind keeps what it
// says under the caller's context.
TEST(Errors, CaughtExceptionsBecomeErrors) {
  struct Row {
    const char* what;
    void (*raise)();
    std::string shown;
    std::optional<int> os_errno;
  };
  // bad_alloc is the one row that carries an errno, ENOMEM. The last row throws an int, which has
  // no what() to quote, so a fixed phrase takes its place.
  const Row rows[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "decoding: out of memory", ENOMEM},
      {"a standard exception", [] { throw std::runtime_error("the pool broke"); }, "decoding: the pool broke",
       std::nullopt},
      {"anything else", [] { throw 42; }, "decoding: an exception of an unknown type", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Error e;
    try {
      row.raise();
    } catch (...) {
      // No exception is passed in, so the call has to come from inside the handler, while the
      // thrown one is still current.
      e = caught_exception("decoding");
    }
    EXPECT_EQ(display(e), row.shown);
    EXPECT_EQ(os_errno(e), row.os_errno);
  }
  EXPECT_EQ(display(Error::out_of_memory()), "out of memory");
  EXPECT_EQ(io_kind(Error::out_of_memory()), IoKind::Other);
}

TEST(Text, LossyUtf8AndFormat) {
  EXPECT_EQ(text::lossy_utf8("a\xff"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(text::lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // one mark for a truncated sequence
  EXPECT_EQ(text::lossy_utf8("\xC3\xA9"), "\xC3\xA9");
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  // The path goes in without the quotes that operator<< would put round it.
  EXPECT_EQ(text::format("{} of {} at {}", 3, std::string("x"), std::filesystem::path("/p")), "3 of x at /p");
}

// Each mark is 3 bytes. F0 9F 98 is a valid start cut short, so it gets one mark and the size is
// 3. In F4 90 80 80 z the 90 is past what may follow F4, so the four bytes get a mark each: 4 * 3
// + 1 = 13.
TEST(Text, LossySizeIsTheSizeOfTheLossyText) {
  // Sizes as Python's decode(errors='replace') gives them: one mark per maximal invalid sequence.
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xff"
       "b",
       5},
      {"\xE2\x82", 3},
      {"\xC3\xA9", 2},
      {"\xED\xA0\x80", 9},
      {"\xF0\x9F\x98\x80", 4},
      {"\xF0\x9F\x98", 3},
      {"\x80\x80", 6},
      {"x\xC3", 4},
      {"\xE0\x80\xAF", 9},
      {"\xF4\x90\x80\x80z", 13},
  };
  for (const auto& [bytes, size] : cases) {
    // Holding both functions to one number keeps the size in step with the text it predicts.
    EXPECT_EQ(text::lossy_utf8_size(bytes), size) << testing::PrintToString(bytes);
    EXPECT_EQ(text::lossy_utf8(bytes).size(), size) << testing::PrintToString(bytes);
  }
}
