/*
 * Carries out the restore command: it gathers the password options, lets the session layer do the
 * restoring and prints what came of it. run_restore() passes on a PasswordSource with the password
 * found at the start and a pointer to a RestorePrompt, through which the session layer can ask for
 * one. The Restored value that comes back goes to report(), which writes the result to out() and
 * the warnings and damaged entries to err(). QUIET silences the first and not the second.
 */
#include "cli/restore.hpp"

#include <unistd.h>

#include <string>
#include <utility>

#include "cli/checks.hpp"
#include "cli/output.hpp"
#include "cli/password.hpp"
#include "core/base/text.hpp"
#include "core/session/queries.hpp"
#include "core/session/restore.hpp"

namespace kestrune::cli {

namespace {

using session::restore::Restored;

std::string shown(const fs::path& p) { return text::lossy_utf8(p.native()); }

// The paths are expected to be relative, since joining an absolute one would replace the
// destination. Unlike the renamed copies, this list is not cut at ten.
void list_files(Writer& o, const fs::path& destination, const std::vector<fs::path>& files) {
  for (const fs::path& f : files) o << "  " + shown(destination / f) + "\n";
}

void report(const Restored& r, bool password_unused) {
  Writer& o = out();
  Writer& e = err();
  const std::string name = shown(r.archive.filename());
  if (password_unused)
    e << text::format(
        "warning: the password was not used. Restore only needs one for a RAR archive whose file names are "
        "encrypted, or to check files it would remove that an encrypted entry of {} was extracted to, and there "
        "were none.\n",
        name);
  if (r.warning) e << text::format("warning: {}\n", *r.warning);
  // `nothing` is tested before `kept` for the headline, so an archive nothing was extracted from
  // gets its own sentence even when both are set. `kept` still picks the wording for replaced
  // files and damaged entries further down.
  const bool kept = r.discarded;
  const bool nothing = r.untouched;
  if (!QUIET) {
    if (nothing)
      o << o.styled("Extraction progress discarded.", Style::BoldGreen) +
               text::format(" {} was not modified, since nothing had been extracted from it yet.\n", name);
    else if (kept)
      o << o.styled("Extraction progress discarded.", Style::BoldGreen) +
               text::format(" {} was kept and was not modified.\n", name);
    else
      o << o.styled("Archive restored.", Style::BoldGreen) +
               text::format(" {} is a standard {} archive again and contains the {} not yet extracted.\n", name,
                            r.format, entries_text(r.entries));
    if (!nothing) o << text::format("Extracted files remain in {}.\n", shown(r.output));
    // The user's file keeps its name; the archive's copy is the one that moved.
    for (size_t i = 0; i < r.put_back.renamed.size() && i < 10; ++i)
      o << text::format("The archive's copy of {} was saved as {}.\n", shown(r.output / r.put_back.renamed[i].first),
                        shown(r.output / r.put_back.renamed[i].second));
    // 14 renamed copies give ten lines and "and 4 more".
    if (r.put_back.renamed.size() > 10) o << text::format("and {} more\n", r.put_back.renamed.size() - 10);
    // This list and the next must stay ahead of the sentence on replaced files, which refers to
    // them as listed above.
    const size_t changed = r.destination.differing.size();
    if (changed > 0) {
      o << (changed == 1 ? std::string("1 file that changed after the run was left as it is")
                         : text::format("{} files changed after the run were left as they are", changed)) +
               ":\n";
      list_files(o, r.output, r.destination.differing);
    }
    // These files were not found to differ; they could not be compared at all, so the line adds
    // the possible causes in brackets.
    const size_t unchecked = r.destination.uncompared.size();
    if (unchecked > 0) {
      o << (unchecked == 1
                ? std::string("1 file could not be checked against the archive, so it was left as it is")
                : text::format("{} files could not be checked against the archive, so they were left as they are",
                               unchecked)) +
               " (an encrypted entry needs its password, or the entry is damaged):\n";
      list_files(o, r.output, r.destination.uncompared);
    }
    // The reason given follows from what was printed before. For a kept archive the path is on a
    // list above; with a list printed, either reason may hold; with none, only one is left. So one
    // replaced file and two empty lists say that the file extracted at its path is no longer in
    // the archive.
    const uint64_t held = r.put_back.remaining;
    if (held > 0) {
      const bool one = held == 1;
      std::string why;
      if (kept) why = one ? "the file at its path is listed above" : "the files at their paths are listed above";
      else if (changed > 0 || unchecked > 0)
        why = one ? "the file at its path is listed above, or was extracted and is no longer in the archive"
                  : "the file at each one's path is listed above, or was extracted and is no longer in the archive";
      else
        why = one ? "the file extracted at its path is no longer in the archive"
                  : "the files extracted at their paths are no longer in the archive";
      o << text::format("{} in {}, since {}.\n",
                        one ? std::string("1 replaced file remains") : text::format("{} replaced files remain", held),
                        shown(session::holding_folder(r.output)), why);
    }
  }
  if (!r.damaged.empty()) {
    // What became of these entries depends on `kept`: a kept archive still holds them, a restored
    // one does not.
    const bool one = r.damaged.size() == 1;
    const std::string sentence = kept ? (one ? "The archive was kept and still holds it as it was"
                                             : "The archive was kept and still holds them as they were")
                                      : (one ? "It is not in the restored archive" : "They are not in the restored archive");
    e << text::format("The extraction went past {} (--skip-damaged) before it was stopped. {}:\n",
                      one ? std::string("1 damaged entry") : text::format("{} damaged entries", r.damaged.size()),
                      sentence);
    print_damage_reasons(r.damaged, e);
    if (r.report) e << text::format("This list is saved in {}.\n", shown(*r.report));
  }
}

// The terminal's side of a restore's password: the prompt, and
// "Incorrect password." before another.
class RestorePrompt final : public session::PasswordQuery {
 public:
  // A prompt that fails, as when the terminal cannot be opened, becomes "no answer", and its error
  // goes no further than here.
  std::optional<std::string> ask(const session::PasswordAsked&) override {
    auto typed = prompt_password();
    if (!typed) return std::nullopt;
    return std::move(*typed);
  }
  void refused(const session::PasswordRefused& r) override {
    ++refusals;
    // A refusal for another reason than a wrong password, or one with no prompt to follow, prints
    // nothing here.
    if (r.incorrect && r.asking) err() << err().styled("Incorrect password.", Style::BoldRed) + "\n";
  }
  unsigned refusals = 0;
};

}  // namespace

Result<ExitStatus> run_restore(Restore r) {
  Secret secret;
  secret.password = r.password;
  secret.password_file = r.password_file;
  secret.password_stdin = r.password_stdin;
  // Comes before the restore, so a password source that cannot be read ends the command while the
  // archive is still untouched.
  TRY(read_password(secret));
  const bool no_password_option = !r.password && !r.password_file && !r.password_stdin;
  // With --password-stdin the standard input carries the password, so it does not count as a sign
  // that someone is there to answer.
  const bool can_prompt = ::isatty(STDIN_FILENO) == 1 && !r.password_stdin;
  RestorePrompt prompt;
  // The password given is held back until the restore needs one.
  session::PasswordSource source;
  // Copied, not moved, because secret.password is looked at again after the restore.
  source.remembered = secret.password;
  // A bare pointer to a local, so `prompt` has to stay alive until restore_archive() returns.
  source.query = &prompt;
  // The limit is three on a terminal and zero otherwise, so that an unattended run is not left
  // waiting for an answer.
  source.most_asks = can_prompt ? 3u : 0u;
  auto restored = session::restore::restore_archive(r.archive, r.output, source);
  if (!restored) return fail(std::move(restored.error()));
  report(*restored, secret.password && !no_password_option && prompt.refusals == 0);
  // Checked once everything is written: a failed write to out() makes the command fail although
  // the restore itself is already done, so a caller does not take lost output for success.
  if (out().failure()) return fail(*out().failure());
  return ExitStatus::Ok;
}

}  // namespace kestrune::cli
