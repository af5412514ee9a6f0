// The error model: every failure is a value with a chain of causes.
//
// Every failure is a `Result<T>`, a `[[nodiscard]]` type derived from
// `std::expected<T, Error>` that adds nothing else. An `Error` is one immutable,
// shared link: its text, an optional `errno` with the `IoKind` derived from it,
// an optional typed payload (one value of any error type that callers look for:
// `Unchanged`, `NoRoom`, `Damaged`, `PasswordNeeded`, `MissingVolume`, ...; held
// type-erased behind a per-type id, so the base layer names none of them) and a
// shared cause.
//
// Each layer adds one context phrase with the path (`err.context("reading {}",
// path)`); `find<T>(err)` searches the chain by type, `display(err)` joins the
// link texts with ": ", `chain(err)` lists them. Types that wrap an error
// (`Damaged`, `DamagedData`, `Unsupported`, `NameRefused`, the pack's `NoSpace`)
// carry no text of their own, so the wrapped text is printed once. Types that
// share a name live in their own namespaces (`roads::pipe::NoSpace`,
// `pack::NoSpace`, `rar::Unsupported`) and are not found for each other.
// `TRY(expr)` and `TRYC(expr, "context {}", arg)` unwrap or return.
//
// A clean-up whose outcome is left unlooked at on purpose goes through
// `best_effort(...)` with its reason beside it. An exception is caught where a
// library throws and becomes an `Error` through `caught_exception(context)` (out
// of memory as ENOMEM); none crosses a module. Nothing in `core/` prints: a
// failure the engine goes on past is told through the run's bytes sink
// (`ProgressSink::warn`), and an atomic save that could not remove its temporary
// file says so in its `Unchanged` (`left_behind`); the command line prints both
// as "kestrune: ...".
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/base/text.hpp"

namespace kestrune::inline base {

// ---- Typed payloads ----
// A module declares its own error types beside its code, each with two
// functions in the type's namespace, found by argument-dependent lookup:
//   std::string error_text(const T&);   // the link's text; empty for types
//                                       // that wrap an error (the cause shows it)
//   std::string error_debug(const T&);  // type name and fields, for debug()
// This layer knows none of them: a payload holds one behind a per-type id.

template <class T>
concept ErrorPayload = std::is_class_v<T> && std::is_copy_constructible_v<T> && requires(const T& t) {
  { error_text(t) } -> std::convertible_to<std::string>;
  { error_debug(t) } -> std::convertible_to<std::string>;
};

namespace payload_detail {
// Its address is the type's id, one per type across the program.
template <class T>
inline constexpr char tag = 0;

class Base {
 public:
  explicit Base(const void* id) : id_(id) {}
  virtual ~Base() = default;
  virtual std::string text() const = 0;
  virtual std::string debug() const = 0;
  const void* id() const { return id_; }

 private:
  const void* id_;
};

template <class T>
class Of final : public Base {
 public:
  explicit Of(T v) : Base(&tag<T>), value(std::move(v)) {}
  std::string text() const override { return error_text(value); }
  std::string debug() const override { return error_debug(value); }
  T value;
};
}  // namespace payload_detail

// One link's typed error, or none. Immutable once made, so copies share it.
class Payload {
 public:
  Payload() = default;
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Payload> && ErrorPayload<std::remove_cvref_t<T>>) Payload(T&& value)
      : held_(std::make_shared<const payload_detail::Of<std::remove_cvref_t<T>>>(std::forward<T>(value))) {}

  bool empty() const { return !held_; }
  // The value when it is a T, else null.
  template <class T>
  const T* get() const {
    if (!held_ || held_->id() != &payload_detail::tag<T>) return nullptr;
    return &static_cast<const payload_detail::Of<T>&>(*held_).value;
  }
  template <class T>
  bool holds() const {
    return get<T>() != nullptr;
  }
  std::string text() const { return held_ ? held_->text() : std::string(); }
  std::string debug() const { return held_ ? held_->debug() : std::string(); }

 private:
  std::shared_ptr<const payload_detail::Base> held_;
};

// The text a payload shows as its link; empty for the types that wrap an error.
std::string payload_text(const Payload& p);
// The diagnostic form (type name and fields); never shown to a user or stored.
std::string payload_debug(const Payload& p);

// The quoted form debug forms give a text or a path in.
std::string debug_quoted(const std::string& s);
std::string debug_quoted(const std::filesystem::path& p);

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
  // A failure of the system told in our words where its own are not known;
  // `e` is the nearest errno, for the callers that tell such failures apart.
  static Error from_errno(int e, std::string message);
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
    if (const T* t = e->payload().template get<T>()) return t;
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
