#include "cli/open_archive.hpp"

#include <unistd.h>

#include "cli/checks.hpp"
#include "cli/password.hpp"
#include "cli/progress.hpp"
#include "core/base/display_text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/session/facts.hpp"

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
                                   const Secret& secret, const session::GivenParts& given) {
  return open_archive(archive, destination, selection, writable, secret, given, OpenHooks::process());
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

}  // namespace

Result<ProvenSession> open_archive(const fs::path& path, const std::optional<fs::path>& destination,
                                   const std::optional<std::vector<std::string>>& selection, bool writable,
                                   const Secret& secret, const session::GivenParts& given, const OpenHooks& hooks) {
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
  // The password typed for an earlier archive of the command is tried once,
  // before any prompt; prompts need a terminal and no --password-stdin.
  const std::optional<std::string> earlier = secret.typed_password ? *secret.typed_password : std::nullopt;
  bool earlier_untried = earlier.has_value();
  const bool may_prompt = !secret.password_stdin && hooks.stdin_is_terminal && hooks.prompt;
  // The first attempt takes the password given, if any.
  std::optional<std::string> password = secret.password;
  bool typed = false;  // the password in use came from a prompt or the earlier cell
  bool from_earlier = false;
  bool previous_wrong = false;
  int prompts = 0;
  const auto destination_choice =
      destination ? session::DestinationChoice::no_link(*destination) : session::DestinationChoice::default_folder();

  for (;;) {
    // Every attempt opens the archive anew.
    Error failure;
    auto opened = session::open({.archive = resolved.archive,
                                 .paths = resolved.paths,
                                 .destination = destination_choice,
                                 .selection = selection,
                                 .for_extraction = writable,
                                 .password = password,
                                 .name_encoding = core_encoding(secret.name_encoding),
                                 .given_parts = given,
                                 .archive_state = progress});
    if (opened) {
      engine::Session* a = opened->archive();
      bool proven = true;
      if (a && a->units.any_encrypted()) {
        if (password) {
          join_progress_thread(thread);
          note_slow_probe(*a, w);
        }
        if (auto wrong = session::probe_password(*a)) {
          proven = false;
          failure = std::move(*wrong);
        }
      }
      if (proven) {
        // A typed password that opened this archive is offered to the next one.
        if (password && typed && secret.typed_password) *secret.typed_password = password;
        join_progress_thread(thread);
        return ProvenSession{std::move(*opened), std::move(resolved.paths), std::move(password)};
      }
      // The session of a failed attempt goes before the next one.
      opened = std::unexpected(Error());
    } else {
      failure = std::move(opened.error());
    }
    // Only the outermost link's type counts.
    const bool needed = failure.payload().holds<PasswordNeeded>();
    const bool wrong = failure.payload().holds<WrongPassword>() || (needed && previous_wrong);
    if (!wrong && !needed) {
      join_progress_thread(thread);
      if (!given.paths.empty())
        if (const storage::MissingVolume* m = find<storage::MissingVolume>(failure))
          return fail(missing_with_parts(*m));
      if (given.paths.empty())
        if (auto missing = session::missing_later_piece(failure, resolved.archive, resolved.paths))
          return fail(std::move(*missing));
      return fail(std::move(failure));
    }
    previous_wrong = wrong;
    // The "Reading" line goes before anything is said or asked.
    join_progress_thread(thread);
    // Why the last password did not open it: always for the earlier
    // archive's, for one given or typed only when a prompt follows.
    if (from_earlier) w << "The password typed for an earlier archive does not open this one.\n";
    else if (wrong && may_prompt && prompts < 3) w << w.styled("Incorrect password.", Style::BoldRed) + "\n";
    // The earlier archive's password comes before the first prompt.
    if (earlier_untried) {
      earlier_untried = false;
      password = earlier;
      typed = true;
      from_earlier = true;
      continue;
    }
    from_earlier = false;
    // At most three prompts, and none without a terminal.
    ++prompts;
    if (prompts > 3 || !may_prompt) return fail(std::move(failure));
    auto answer = hooks.prompt();
    if (!answer) return fail(std::move(failure));
    password = std::move(*answer);
    typed = true;
  }
}

}  // namespace kestrune::cli
