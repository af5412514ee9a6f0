// The error model: every failure is a value with a chain of causes.
//
// An Error is one link: its own text (may be empty for links that only mark a
// type, such as Damaged, whose text is that of the error it wraps), an optional
// errno with the I/O kind derived from it, an optional typed payload that
// callers search for, and the cause it wraps. Links are immutable and shared.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/text.hpp"

// ---- The error types that callers find by type in a chain. ----
// Each lives in the namespace of the module that raises it. Types that wrap an
// error show no text of their own: the wrapped error is the link's cause and
// shows its text.

namespace kestrune::inline platform {
// An atomic save failed; the file at `path` still holds what it held before.
// `left_behind` tells of its temporary file when that could not be removed
// either ("could not remove ...: why"); the next save removes it.
struct Unchanged {
  std::filesystem::path path;
  std::optional<std::string> left_behind;
};
}  // namespace kestrune::inline platform

namespace kestrune::inline archive {
// Damage found by a reader, the layout checks or the pack's read-back (wraps).
struct Damaged {};
struct CutShort {
  std::string text;
};
struct Cut {
  std::string text;
};
enum class Fault { Checksum, UnitChecksum, Decode };
struct DamagedData {
  Fault fault;
};  // wraps
struct NameRefused {
  std::optional<std::string> value;
};  // wraps
struct UnitDamaged {
  std::string text;
};
struct Unsupported {};  // wraps
struct Changed {
  std::string text;
};
struct PasswordNeeded {};
struct WrongPassword {};
struct BadData {};
struct ReadChanged {};
struct WrongLength {
  std::string text;
};
struct WrongChecksum {};
struct HeaderTooLarge {
  std::string after;
};
struct EndsEarly {
  std::string text;
};
}  // namespace kestrune::inline archive

namespace kestrune::inline archive::storage {
struct MovedVolume {
  std::filesystem::path expected;
};
struct MissingVolume {
  std::filesystem::path expected;
  std::optional<std::string> why;
};
struct StrayVolume {
  std::filesystem::path path;
  std::filesystem::path first;
  bool data_after_end = false;
};
struct NoUnnamedFiles {
  std::filesystem::path path;
};
// The next part of a numbered set, found neither beside the first part nor
// beside a part given; wraps the error it explains.
struct PartNotFound {
  std::filesystem::path next;
};
}  // namespace kestrune::inline archive::storage

namespace kestrune::inline archive::sevenz {
// The kinds of 7z header failure the reader explains to a user.
enum class HeaderFault : uint8_t {
  NotSevenZ,       // no 7z signature
  Version,         // a format version this build does not read (first.second)
  HeaderChecksum,  // the start header's or the next header's CRC differs
  CutOff,          // the next header lies past the archive's end
  Inconsistent,    // counts or indexes that do not fit together
  ExternalHeader,  // the header is stored in another file
  TooManyEntries,  // first entries, more than the second allowed
  TooManyBytes,    // first bytes, more than the second allowed
  MemoryLimit,     // first KiB of memory to decode, more than the second allowed
  Unsupported,     // a coder this build does not decode; `text` names it
  NeedsPassword,   // an encrypted header or block and no password
  Damaged,         // anything else
};
// A 7z header that could not be read; `text` says what was wrong.
struct HeaderError {
  HeaderFault fault = HeaderFault::Damaged;
  uint64_t first = 0;
  uint64_t second = 0;
  std::string text;
};
}  // namespace kestrune::inline archive::sevenz
namespace kestrune::inline archive::rar {
struct Unsupported {
  std::string text;
};
// A volume that belongs to another set; `volume` is its index in the set.
struct Mismatch {
  size_t volume = 0;
  std::string detail;
};
}  // namespace kestrune::inline archive::rar

namespace kestrune::inline engine {
// The engine ran out of space; `more` is the bytes still needed when known.
struct NoRoom {
  std::string message;
  std::optional<uint64_t> more;
};
struct Skipped {};
struct InTheWay {
  std::filesystem::path path;
};
struct Earlier {};
struct ProbeDone {};
// A context phrase of fixed text (no values composed into it); the engine's
// full-disk tests tell it from contexts such as "writing {}".
struct FixedContext {
  std::string text;
};
}  // namespace kestrune::inline engine

namespace kestrune::inline engine::stdin_extract {
struct NoSpace {
  std::string text;
};
struct Damaged {};  // wraps
}  // namespace kestrune::inline engine::stdin_extract

namespace kestrune::inline session {
struct AllExtracted {
  std::string text;
};
}  // namespace kestrune::inline session

namespace kestrune::pack {
struct NoSpace {};  // wraps
struct Stopped {};
struct SourceRead {};  // wraps
}  // namespace kestrune::pack

namespace kestrune::inline base {

using Payload =
    std::variant<std::monostate, Unchanged, NoRoom, Skipped, Damaged, InTheWay, Earlier, CutShort, Cut, ProbeDone,
                 DamagedData, storage::MovedVolume, storage::MissingVolume, storage::StrayVolume,
                 storage::NoUnnamedFiles, NameRefused, UnitDamaged, Unsupported, Changed, AllExtracted, PasswordNeeded,
                 WrongPassword, BadData, ReadChanged, WrongLength, WrongChecksum, HeaderTooLarge, EndsEarly,
                 stdin_extract::NoSpace, stdin_extract::Damaged, pack::NoSpace, pack::Stopped, pack::SourceRead,
                 rar::Unsupported, FixedContext, sevenz::HeaderError, rar::Mismatch, storage::PartNotFound>;

// The text a payload shows as its link; empty for the types that wrap an error.
std::string payload_text(const Payload& p);
// The diagnostic form (type name and fields); never shown to a user or stored.
std::string payload_debug(const Payload& p);

// I/O kinds that messages depend on, derived from errno where there is one.
enum class IoKind {
  None,
  NotFound,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  Interrupted,
  Unsupported,
  PermissionDenied,
  StorageFull,
  Other,
};
IoKind io_kind_of_errno(int e);

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The system error `e` with its own text.
  static Error from_errno(int e);
  // errno as it stands now.
  static Error last_os_error();
  // An I/O error of a kind, with a text and no errno.
  static Error io(IoKind kind, std::string message);
  // A link of a typed error; `text` replaces the type's own text when given.
  static Error of(Payload p);
  // A typed link wrapping `cause`.
  static Error wrap(Payload p, Error cause);
  // "out of memory" with ENOMEM; made without allocating, so that it can be
  // made when nothing else can.
  static Error out_of_memory() noexcept;

  // A new link with a context phrase, this error as its cause.
  template <class... A>
  Error context(std::string_view pattern, const A&... args) const& {
    return with_cause(text::format(pattern, args...), *this);
  }
  template <class... A>
  Error context(std::string_view pattern, const A&... args) && {
    return with_cause(text::format(pattern, args...), std::move(*this));
  }

  const std::string& message() const { return message_; }
  std::optional<int> os_errno() const { return errno_; }
  IoKind own_kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  const Error* cause() const { return cause_.get(); }

  Error& set_payload(Payload p) {
    payload_ = std::move(p);
    return *this;
  }

 private:
  static Error with_cause(std::string message, Error cause);

  std::string message_;
  std::optional<int> errno_;
  IoKind kind_ = IoKind::None;
  Payload payload_;
  std::shared_ptr<const Error> cause_;
};

// std::expected with [[nodiscard]]: a result nobody looks at is a failure
// nobody sees. It adds nothing else, so it converts both ways with
// std::expected<T, Error> and std::unexpected<Error>.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// Called in a catch block: the exception being handled as an Error under
// `context`. Running out of memory gives out_of_memory(), a standard exception
// its what(), anything else a fixed text. Exceptions stop here, at the call
// into code that throws, so that none crosses a module.
Error caught_exception(std::string_view context) noexcept;

// Leaves a result (or a flag) unlooked at on purpose: the outcome of a
// clean-up whose failure was told already or changes nothing the caller
// does. Every call says why beside it.
template <class T>
void best_effort(const T&) {}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... A>
std::unexpected<Error> fail(std::string_view pattern, const A&... args) {
  return std::unexpected<Error>(Error(text::format(pattern, args...)));
}

// The first link of the chain that holds a T, or null.
template <class T>
const T* find(const Error& err) {
  for (const Error* e = &err; e; e = e->cause())
    if (const T* t = std::get_if<T>(&e->payload())) return t;
  return nullptr;
}
template <class T>
bool holds(const Error& err) {
  return find<T>(err) != nullptr;
}

// The first I/O kind met down the chain (None when no link has one).
IoKind io_kind(const Error& err);
// The first errno met down the chain.
std::optional<int> os_errno(const Error& err);

// Every link's text, outermost first; links without text are left out.
std::vector<std::string> chain(const Error& err);
// The whole chain as one line: "context: cause: cause".
std::string display(const Error& err);
// The diagnostic form of the chain: every link with its payload's fields.
std::string debug(const Error& err);

// Adds a context phrase to the error of a failed result.
template <class T, class... A>
Result<T> context(Result<T> r, std::string_view pattern, const A&... args) {
  if (!r) return fail(std::move(r.error()).context(pattern, args...));
  return r;
}

}  // namespace kestrune::inline base

// Unwraps a Result or returns its error from the enclosing function.
#define TRY(expr)                                                                   \
  ({                                                                                \
    auto&& kestrune_try_r = (expr);                                                 \
    if (!kestrune_try_r) return std::unexpected(std::move(kestrune_try_r).error()); \
    *std::move(kestrune_try_r);                                                     \
  })

// The same, with a context phrase added to the error.
#define TRYC(expr, ...)                                                                                  \
  ({                                                                                                     \
    auto&& kestrune_try_r = (expr);                                                                      \
    if (!kestrune_try_r) return std::unexpected(std::move(kestrune_try_r).error().context(__VA_ARGS__)); \
    *std::move(kestrune_try_r);                                                                          \
  })
