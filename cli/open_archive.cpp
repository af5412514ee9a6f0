#include "cli/open_archive.hpp"

#include <unistd.h>

#include "cli/checks.hpp"
#include "cli/password.hpp"
#include "cli/progress.hpp"
#include "core/base/display_text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/session/facts.hpp"
#include "core/session/password.hpp"

namespace kestrune::cli {

archive::NameEncoding core_encoding(NameEncoding e) {
  switch (e) {
    case NameEncoding::Cp437:
      return archive::NameEncoding::Cp437;
    case NameEncoding::Cp932:
      return archive::NameEncoding::Cp932;
    case NameEncoding::Gbk:
      return archive::NameEncoding::Gbk;
    case NameEncoding::Big5:
      return archive::NameEncoding::Big5;
    case NameEncoding::EucKr:
      return archive::NameEncoding::EucKr;
    case NameEncoding::Cp866:
      return archive::NameEncoding::Cp866;
    case NameEncoding::Cp1251:
      return archive::NameEncoding::Cp1251;
    case NameEncoding::Utf8:
      return archive::NameEncoding::Utf8;
  }
  return archive::NameEncoding::Cp437;
}

std::optional<archive::NameEncoding> core_encoding(const std::optional<NameEncoding>& e) {
  if (!e) return std::nullopt;
  return core_encoding(*e);
}

std::string shown_path(const fs::path& p) { return display_text::escape_controls_lossy(p); }

OpenHooks OpenHooks::process() {
  OpenHooks h;
  h.prompt = [] { return prompt_password(); };
  h.stdin_is_terminal = ::isatty(STDIN_FILENO) == 1;
  h.err = &cli::err();
  return h;
}

Result<ProvenSession> open_archive(const fs::path& archive, const std::optional<fs::path>& destination,
                                   const std::optional<std::vector<std::string>>& selection, bool writable,
                                   const Secret& secret, const session::GivenParts& given,
                                   session::EntryMatcher* matcher) {
  return open_archive(archive, destination, selection, writable, secret, given, OpenHooks::process(), matcher);
}

namespace {

// The notice before a password is proven by decoding a large unit.
void note_slow_probe(const engine::Session& a, Writer& w) {
  if (QUIET) return;
  const std::optional<session::SlowProbe> slow = session::slow_probe(a);
  if (!slow) return;
  w << text::format(
      "Checking the password by decoding '{}' ({}). This archive has no password check value, so this may take a "
      "while.\n",
      display_text::escape_controls(slow->entry), platform::format_size(slow->size));
}

Error missing_with_parts(const storage::MissingVolume& m) {
  const std::string_view name = platform::file_name_of(m.expected.native());
  const fs::path as_name(name);
  const bool plain = !name.empty() && name != "." && name != ".." && as_name.filename() == as_name;
  const std::string shown = plain ? text::lossy_utf8(name) : text::to_text(m.expected);
  return Error(text::format(
      "{} is missing: no part of that name is among the parts given, next to the first part or next to a part "
      "given. Give its path too. Nothing was modified",
      shown));
}

// The terminal's side of the password: the prompt and its messages, after
// the "Reading" line has gone.
class TerminalQuery final : public session::PasswordQuery {
 public:
  TerminalQuery(const OpenHooks& hooks, Writer& w, ProgressThread& thread, const Secret& secret)
      : hooks_(hooks), w_(w), thread_(thread), secret_(secret) {}

  std::optional<std::string> ask(const session::PasswordAsked&) override {
    auto answer = hooks_.prompt();
    if (!answer) return std::nullopt;
    return std::move(*answer);
  }
  void proving(const engine::Session& a) override {
    join_progress_thread(thread_);
    note_slow_probe(a, w_);
  }
  void refused(const session::PasswordRefused& r) override {
    join_progress_thread(thread_);
    // Why the last password did not open it: always for the earlier
    // archive's, for one given or typed only when a prompt may follow.
    if (r.remembered) w_ << "The password typed for an earlier archive does not open this one.\n";
    else if (r.incorrect && r.asking) w_ << w_.styled("Incorrect password.", Style::BoldRed) + "\n";
  }
  // A typed password that opened this archive is offered to the next one.
  void accepted(const std::string& password) override {
    if (secret_.typed_password) *secret_.typed_password = password;
  }

 private:
  const OpenHooks& hooks_;
  Writer& w_;
  ProgressThread& thread_;
  const Secret& secret_;
};

}  // namespace

Result<ProvenSession> open_archive(const fs::path& path, const std::optional<fs::path>& destination,
                                   const std::optional<std::vector<std::string>>& selection, bool writable,
                                   const Secret& secret, const session::GivenParts& given, const OpenHooks& hooks,
                                   session::EntryMatcher* matcher) {
  Writer& w = hooks.err ? *hooks.err : cli::err();
  // A folder is not an archive, and the advice names the same path.
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    const std::string shown = shown_path(path);
    return fail("{} is a folder, not an archive. To pack it into a ZIP, run `kestrune pack {}`", shown, shown);
  }
  session::Resolved resolved = TRY(session::resolve_archive_path(path));
  // The delayed "Reading" line covers the opening and the password probe.
  auto progress = std::make_shared<ReadProgress>();
  ProgressThread thread = spawn_progress_thread(progress);
  TerminalQuery query(hooks, w, thread, secret);
  // The password typed for an earlier archive of the command is tried once,
  // before any prompt; at most three prompts, which need a terminal and no
  // --password-stdin.
  const bool may_prompt = !secret.password_stdin && hooks.stdin_is_terminal && hooks.prompt;
  session::PasswordSource source;
  source.given = secret.password;
  if (secret.typed_password) source.remembered = *secret.typed_password;
  source.query = &query;
  source.most_asks = may_prompt ? 3u : 0u;
  source.errors = session::PasswordErrors::outermost;
  auto opened = session::open_and_prove(
      {.archive = resolved.archive,
       .paths = resolved.paths,
       .destination =
           destination ? session::DestinationChoice::no_link(*destination) : session::DestinationChoice::default_folder(),
       .selection = selection,
       .for_extraction = writable,
       .password = std::move(source),
       .name_encoding = core_encoding(secret.name_encoding),
       .given_parts = given,
       .archive_state = progress,
       .matcher = matcher});
  join_progress_thread(thread);
  if (!opened) {
    Error failure = std::move(opened.error());
    if (session::is_password_failure(failure, session::PasswordErrors::outermost)) return fail(std::move(failure));
    if (!given.paths.empty())
      if (const storage::MissingVolume* m = find<storage::MissingVolume>(failure)) return fail(missing_with_parts(*m));
    if (given.paths.empty())
      if (auto missing = session::missing_later_piece(failure, resolved.archive, resolved.paths))
        return fail(std::move(*missing));
    return fail(std::move(failure));
  }
  return ProvenSession{std::move(*opened), std::move(resolved.paths)};
}

}  // namespace kestrune::cli
