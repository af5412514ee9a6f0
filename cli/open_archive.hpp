// The one road by which a command opens an archive: the path the user gave
// becomes an opened Session with its Paths. The password source handed to
// `session::open_and_prove` is the given password, then the one typed for an earlier
// archive of the command, then up to three prompts (`TerminalQuery`: the
// prompt and its messages); the session proves an encrypted archive's
// password before this returns, so no caller starts work with a wrong one.
// An `--only`/`--exclude` matcher goes into the same open.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/output.hpp"
#include "cli/parsed.hpp"
#include "core/base/errors.hpp"
#include "core/session/session.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

// The session holds the password that opened it, for a caller that opens it again.
struct ProvenSession {
  session::Session session;
  journal::Paths paths;
};

// What the road asks of the outside world; tests replace it.
struct OpenHooks {
  std::function<Result<std::string>()> prompt;
  bool stdin_is_terminal = false;
  Writer* err = nullptr;
  static OpenHooks process();
};

Result<ProvenSession> open_archive(const fs::path& archive, const std::optional<fs::path>& destination,
                                   const std::optional<std::vector<std::string>>& selection, bool writable,
                                   const Secret& secret, const session::GivenParts& given,
                                   session::EntryMatcher* matcher = nullptr);
Result<ProvenSession> open_archive(const fs::path& archive, const std::optional<fs::path>& destination,
                                   const std::optional<std::vector<std::string>>& selection, bool writable,
                                   const Secret& secret, const session::GivenParts& given, const OpenHooks& hooks,
                                   session::EntryMatcher* matcher = nullptr);

// The engine's spelling of the option's encoding.
archive::NameEncoding core_encoding(NameEncoding e);
std::optional<archive::NameEncoding> core_encoding(const std::optional<NameEncoding>& e);

// A path as a terminal may show it: undecodable bytes replaced, control
// characters escaped.
std::string shown_path(const fs::path& p);

}  // namespace kestrune::cli
