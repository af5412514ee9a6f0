/*
 * Extracts one tar stream from standard input into a folder. extract_from_stdin refuses what a
 * stream cannot serve, reads the first bytes to learn the stream's kind, prepares the destination
 * and hands over to extract_stream. One Run carries the destination, the space to keep free and
 * the tally through all the steps, and the reports at the end are worded from it. Because a pipe
 * cannot be rewound, the bytes read for the check are passed on to the stream.
 */
#include "cli/stdin.hpp"

#include <unistd.h>

#include <sys/stat.h>
#include <cerrno>

#include "cli/definition.hpp"
#include "cli/help.hpp"
#include "cli/output.hpp"
#include "cli/reports.hpp"
#include "core/engine/roads/pipe.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/session/session.hpp"

namespace kestrune::cli {

namespace {

// The longest a list gets before it is cut: 12 paths show 10 and then "and 2 more", while exactly
// 10 show no such line.
constexpr size_t LIST_SHOWN = 10;

// Reads from the descriptor, going on after interruptions.
Result<size_t> read_input(int fd, std::span<uint8_t> buf) {
  ssize_t n = platform::retry_eintr([&] { return ::read(fd, buf.data(), buf.size()); });
  // Zero is a success and means the end of the input; callers have to tell it from data.
  if (n >= 0) return static_cast<size_t>(n);
  return fail(Error::last_os_error());
}

void print_list(Writer& w, const std::string& heading, const std::vector<std::string>& paths) {
  w << heading << ":\n";
  for (size_t i = 0; i < paths.size() && i < LIST_SHOWN; ++i) w << "  " << paths[i] << "\n";
  if (paths.size() > LIST_SHOWN) w << text::format("  and {} more\n", paths.size() - LIST_SHOWN);
}

// The summary line is always printed, and each list only when it has something in it. Hard links
// that were not made are left to print_links_not_made, because this report is skipped under QUIET.
void print_report(Writer& w, const roads::pipe::Run& run, roads::pipe::StreamKind kind) {
  const roads::pipe::Tally& t = run.tally;
  w << w.styled(text::format("Extracted {} ({}), {} and {} from a {} on standard input into {}.",
                             text::counted(t.files, "file", "files"), format_size(t.bytes),
                             text::counted(t.folders, "folder", "folders"), text::counted(t.links, "link", "links"),
                             roads::pipe::kind_word(kind), run.destination.native()),
                Style::BoldGreen)
    << "\n";
  if (!t.kept.empty()) {
    bool one = t.kept.size() == 1;
    print_list(w,
               text::format("{} already in the folder {} kept as {} and not extracted",
                            text::counted(t.kept.size(), "entry", "entries"), one ? "was" : "were",
                            one ? "it was" : "they were"),
               t.kept);
  }
  if (!t.working_name_skips.empty())
    print_list(w,
               text::format("Skipped {}, named like Kestrune's own working folders",
                            text::counted(t.working_name_skips.size(), "entry", "entries")),
               t.working_name_skips);
  if (!t.links_copied.empty())
    print_list(w,
               text::format("Made {} as copies of their target, checked byte for byte, because this volume could not "
                            "link them",
                            text::counted(t.links_copied.size(), "hard link", "hard links")),
               t.links_copied);
  if (!t.folders_not_set.empty())
    print_list(w,
               text::format("Did not set the mode and time of {}, since another user can rename entries above them or "
                            "they were replaced",
                            text::counted(t.folders_not_set.size(), "folder", "folders")),
               t.folders_not_set);
}

// The hard links the run did not make are entries it did not extract, so
// they are told on standard error, with --quiet too.
void print_links_not_made(Writer& w, const roads::pipe::Tally& t) {
  if (t.links_not_made.empty()) return;
  print_list(w,
             text::format("Did not make {}, whose target this run did not write or changed after it was written",
                          text::counted(t.links_not_made.size(), "hard link", "hard links")),
             t.links_not_made);
}

// Everything after the first bytes: the destination, the entries, the end.
Result<void> extract_stream(roads::pipe::Run& run, roads::pipe::StreamKind kind, std::string first, int input) {
  // The bytes already consumed go in front of what the reader delivers, so the stream starts at
  // the true beginning of the input.
  auto stream = TRY(roads::pipe::open_stream(kind, std::move(first),
                                               [input](std::span<uint8_t> buf) { return read_input(input, buf); }));
  // The order matters: finish_extraction is reached only once the entries are extracted and the
  // rest of the input has been dealt with. A failure in either leaves the run unfinished for the
  // caller to describe.
  TRY(roads::pipe::extract_tar_entries(*stream, run));
  TRY(roads::pipe::drain_after_end(*stream, kind));
  return roads::pipe::finish_extraction(run);
}

}  // namespace

// Names the first option that does not fit, in the order tested here, so `--only` together with
// `--nested` is refused for `--nested`. The output folder and the space to keep free are not
// tested, since the extraction uses both.
std::optional<std::string> refused_stdin_option(const Extract& e) {
  // The `-` counts as one archive itself, so a second one makes the list too long.
  if (e.target.archives.size() > 1) return "other archives";
  if (e.keep.keep_archive) return "--keep-archive";
  if (e.replace.replace) return "--replace";
  if (e.replace.keep_both) return "--keep-both";
  if (e.verify_first) return "--verify-first";
  if (e.sha256) return "--sha256";
  if (e.nested) return "--nested";
  if (!e.only.empty()) return "--only";
  if (!e.exclude.empty()) return "--exclude";
  if (e.skip_damaged) return "--skip-damaged";
  if (e.salvage) return "--salvage";
  if (e.wait_for_space) return "--wait-for-space";
  if (e.writers) return "--writers";
  const Secret& s = e.target.secret;
  // Tells only that a password was given, never its value, as the text ends up in an error
  // message.
  if (s.password || s.password_file || s.password_stdin) return "a password";
  if (s.name_encoding) return "--name-encoding";
  return std::nullopt;
}

std::string stdin_refusal(const std::string& option) {
  return text::format(
      "`extract -` reads one tar from standard input and cannot be combined with {}. Save the archive to a file to "
      "use it",
      option);
}

Result<ExitStatus> extract_from_stdin(const Extract& e, int input, bool input_is_terminal) {
  // Comes before any read, so a refused command consumes nothing from the pipe.
  if (auto option = refused_stdin_option(e)) {
    Command def = cli_command();
    err() << render_usage_error(def, {def.name, "extract"}, stdin_refusal(*option), err());
    return ExitStatus::Usage;
  }
  // Without this the read below would sit waiting for someone to type an archive.
  if (input_is_terminal)
    return fail("standard input is a terminal. Pipe an archive in, as in `curl -L URL | kestrune extract -`");
  const fs::path destination = e.target.output.value_or(fs::path("."));

  std::string first(roads::pipe::START_BYTES, '\0');
  size_t got = 0;
  // A pipe may deliver fewer bytes than asked for, so one read does not show that the input is
  // short. The loop ends when the buffer is full or a read gives zero.
  while (got < first.size()) {
    size_t n = TRYC(read_input(input, std::span(reinterpret_cast<uint8_t*>(first.data()) + got, first.size() - got)),
                    "reading standard input");
    if (n == 0) break;
    got += n;
  }
  // Cuts off the zero bytes the buffer was filled with, which would otherwise pass for input after
  // a short read. Empty input leaves an empty string for the check to judge.
  first.resize(got);
  // Checked before the destination is created, so input refused here leaves no new folder behind.
  const roads::pipe::StreamKind kind =
      TRY(roads::pipe::check_stdin_start(std::span(reinterpret_cast<const uint8_t*>(first.data()), first.size())));

  TRY(session::check_destination_folder(destination, false));
  std::error_code ec;
  // A folder that already exists is no error here. The folder has to be there before OutputRoot
  // opens it below.
  fs::create_directories(destination, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("creating {}", destination));
  // Lives outside extract_stream and is passed by reference, so what was done up to a failure is
  // still known when the error is worded.
  roads::pipe::Run run;
  run.destination = destination;
  run.reserve = e.space.keep_free;
  run.root = TRYC(platform::OutputRoot::open(destination), "opening {}", destination);

  auto done = extract_stream(run, kind, std::move(first), input);
  if (!done) {
    Error error = roads::pipe::note_partial_extraction(done.error(), run);
    // Printed here because report_error has no road to the NoSpace status. Other errors go back to
    // the caller with the note on the partial extraction added.
    if (holds<roads::pipe::NoSpace>(error)) {
      err() << error_line(error, err());
      return ExitStatus::NoSpace;
    }
    return fail(std::move(error));
  }
  if (!QUIET) print_report(out(), run, kind);
  print_links_not_made(err(), run.tally);
  list_passed_over(run.tally.passed_over, err());
  // Only hard links that were not made lower the status; entries passed over are listed but leave
  // it at Ok.
  return run.tally.links_not_made.empty() ? ExitStatus::Ok : ExitStatus::CompletedWithDamage;
}

}  // namespace kestrune::cli
