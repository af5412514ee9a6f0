// Where the password of an opening comes from: the one given, then one
// remembered from earlier (tried once), then the front end's question, asked
// again while the answer is wrong, up to a limit. `session::open_and_prove` proves each
// on the smallest encrypted unit (`engine::probe_password`) and opens again
// after a wrong or missing one, so the front ends keep only their prompts.
// A password lives in memory only; nothing here prints or stores one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/errors.hpp"

namespace kestrune::engine {
struct Session;
}

namespace kestrune::inline session {

// What the question is told: the last password was wrong, not missing.
struct PasswordAsked {
  bool incorrect = false;
};

// Why the last password tried did not open the archive, told before the next one.
struct PasswordRefused {
  bool incorrect = false;   // wrong, not missing
  bool remembered = false;  // it was the remembered one
  bool asking = false;      // the question may still be asked
};

// The front end's side: its question and what it is told on the way.
class PasswordQuery {
 public:
  virtual ~PasswordQuery() = default;
  // Another password, or none when the user gives none.
  virtual std::optional<std::string> ask(const PasswordAsked& asked) = 0;
  // Before a password is proven on an archive with encrypted units.
  virtual void proving(const engine::Session&) {}
  virtual void refused(const PasswordRefused&) {}
  // The remembered password or an answer opened the archive.
  virtual void accepted(const std::string&) {}
};

// Which failures are a password's: the command line looks at the outermost
// link only, the window anywhere in the chain.
enum class PasswordErrors : uint8_t { outermost, anywhere };

struct PasswordSource {
  std::optional<std::string> given;
  std::optional<std::string> remembered;
  PasswordQuery* query = nullptr;
  // How many times the question may be asked; none is no limit.
  std::optional<unsigned> most_asks;
  PasswordErrors errors = PasswordErrors::anywhere;

  PasswordSource() = default;
  // A password given, and nobody to ask.
  PasswordSource(std::optional<std::string> password) : given(std::move(password)) {}  // NOLINT(google-explicit-constructor)
};

// A wrong or missing password under the rule given.
bool is_password_failure(const Error& e, PasswordErrors rule);

}  // namespace kestrune::inline session
