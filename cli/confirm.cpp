/*
 * Asks for consent before a run removes an archive or ends a pack, and returns an error unless the
 * answer is a clear yes. The confirm functions share one path: refuse at once if standard input is
 * no terminal, otherwise build a question and hand it to ask, which writes it, reads one line and
 * judges it. Success is an empty Result; a refusal, a cancelled prompt and a failed read or write
 * all come back as errors. Output and line reader come from the Asker, so the same path runs with
 * replacements for both.
 */
#include "cli/confirm.hpp"

#include <unistd.h>

#include <cerrno>

#include "cli/open_archive.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::cli {

namespace {

constexpr std::string_view SOLID_SENTENCE =
    "This archive has solid blocks. If the data of one cannot be decoded at some point, the files after that point "
    "in the same block cannot be extracted either: they are lost with nothing saved of them.";

// Writes the question, reads the answer; `refusal` is the error of any answer
// that does not confirm.
Result<void> ask(const Asker& asker, std::string_view question, std::string_view refusal) {
  // out starts as null in Asker, so whoever builds one by hand must set it, and read_line too,
  // before calling a confirm function.
  Writer& w = *asker.out;
  w << question;
  // If the question could not be written no answer is read, since a yes typed then would agree to
  // something nobody saw.
  if (w.failure()) return fail(*w.failure());
  const std::string line = TRY(asker.read_line());
  // An empty line and end of input both arrive here as empty text, which does not confirm, so the
  // default is no.
  if (!answer_confirms(line)) return fail(Error(std::string(refusal)));
  return {};
}

}  // namespace

Asker Asker::process() {
  Asker a;
  // Standard input alone decides, so the questions are still asked when only the output is
  // redirected.
  a.stdin_is_terminal = ::isatty(STDIN_FILENO) == 1;
  a.read_line = read_stdin_line;
  a.out = &cli::out();
  return a;
}

Result<std::string> read_stdin_line() {
  std::string line;
  for (;;) {
    char c;
    const ssize_t n = platform::retry_eintr([&] { return ::read(STDIN_FILENO, &c, 1); });
    if (n < 0) {
      return fail(Error::last_os_error().context("reading standard input"));
    }
    // End of input closes the answer just as a line break does, so "yes" without a final line
    // break still counts. A carriage return before the break stays in the text and is trimmed by
    // answer_confirms.
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  // Checked on the whole line, because a character of several bytes arrives over several reads.
  if (!text::is_valid_utf8(line)) return fail("reading standard input: the answer is not valid UTF-8");
  return line;
}

bool answer_confirms(std::string_view line) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  while (!line.empty() && space(line.back())) line.remove_suffix(1);
  // The match is exact after trimming: " yes\r" confirms, while "Yes", "YES" and "yes please" do
  // not.
  return line == "y" || line == "Y" || line == "yes";
}

Result<void> confirm_extract(std::string_view display_name, const fs::path& destination, PromptKind kind,
                             const Asker& asker) {
  // solid implies skip, so the solid wording below can rely on the skip wording coming before it.
  const bool skip = kind != PromptKind::Plain;
  const bool solid = kind == PromptKind::SkipDamagedSolid;
  if (!asker.stdin_is_terminal) {
    if (!skip)
      return fail(
          "Kestrune removes the archive during extraction; pass --yes to confirm, or --keep-archive to keep it");
    return fail(
        "Kestrune removes the archive during extraction, and with --skip-damaged the data of damaged entries with it "
        "once what decodes of them is saved{}; pass --yes to confirm, or --keep-archive to keep it",
        solid ? ". In a solid block the files after data that cannot be decoded are lost with nothing saved" : "");
  }
  Writer& w = *asker.out;
  if (skip)
    w << "\nWith --skip-damaged, what decodes of a damaged entry is saved as NAME.damaged and its data is removed "
         "from the archive like the rest, so no other program can try to read it again.\n";
  if (solid) w << std::string(SOLID_SENTENCE) + "\n";
  const std::string question = "\nExtract to " + shown_path(destination) + " and remove " +
                               w.styled(display_name, Style::Bold) + " during extraction? [y/N] ";
  return ask(asker, question, "extraction cancelled. The archive was not modified");
}

Result<void> confirm_skip_damaged(bool solid, const Asker& asker) {
  if (!asker.stdin_is_terminal)
    return fail(
        "--skip-damaged removes the data of damaged entries from the archive after saving what decodes of them{}; "
        "pass --yes to confirm. The extraction was not continued",
        solid ? ", and in a solid block the files after data that cannot be decoded are lost with nothing saved" : "");
  Writer& w = *asker.out;
  if (solid) w << "\n" + std::string(SOLID_SENTENCE) + "\n";
  return ask(asker,
             "\nContinue, saving what decodes of damaged entries as NAME.damaged and removing their data from the "
             "archive, so no other program can try them again? [y/N] ",
             "the extraction was not continued. Progress is saved as it was");
}

Result<void> confirm_nested(uint64_t count, const Asker& asker) {
  if (!asker.stdin_is_terminal)
    return fail(
        "Kestrune removes each nested archive during extraction; pass --yes to confirm, or --keep-archive to keep "
        "them");
  // 1 gives "the archive inside", 3 gives "3 archives inside".
  const std::string what = count == 1 ? std::string("the archive inside") : text::format("{} archives inside", count);
  return ask(asker, text::format("\nExtract {} and remove them during extraction? [y/N] ", what),
             "extraction cancelled. Nothing was modified");
}

Result<void> confirm_pack_finish(const fs::path& archive, const Asker& asker) {
  if (!asker.stdin_is_terminal)
    return fail(
        "pack --finish ends this pack for good: the archive keeps what was packed so far and nothing more is packed; "
        "pass --yes to confirm. Nothing was modified");
  Writer& w = *asker.out;
  const std::string question =
      "\nFinish " + w.styled(shown_path(archive), Style::Bold) + " with what was packed so far? [y/N] ";
  return ask(asker, question, "finish cancelled. Nothing was modified");
}

Result<void> confirm_pack_restore(const fs::path& archive, const Asker& asker) {
  if (!asker.stdin_is_terminal)
    return fail(
        "pack --restore puts the packed files back into their folder and removes the archive as it goes; pass --yes "
        "to confirm. Nothing was modified");
  Writer& w = *asker.out;
  const std::string question = "\nPut the files of " + w.styled(shown_path(archive), Style::Bold) +
                               " back into their folder and remove it? [y/N] ";
  return ask(asker, question, "restore cancelled. Nothing was modified");
}

}  // namespace kestrune::cli
