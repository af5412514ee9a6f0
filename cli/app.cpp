/*
 * Parses the arguments into a command, runs it and turns its outcome into the exit status. main
 * prepares the process and hands over to run_arguments, which parses, builds the records and
 * passes the command to run; run picks the function by the type held in the variant. Errors travel
 * back as results and are printed in run_arguments, while help and usage texts are printed in
 * finish_parse. ARGV0 and QUIET are shared by the whole process and have to be set before the
 * command runs.
 */
#include "cli/app.hpp"

#include <unistd.h>

#include <csignal>
#include <type_traits>

#include "cli/commands.hpp"
#include "cli/completions.hpp"
#include "cli/extract.hpp"
#include "cli/help.hpp"
#include "cli/manpage.hpp"
#include "cli/pack.hpp"
#include "cli/pack_remove.hpp"
#include "cli/pack_undo.hpp"
#include "cli/parser.hpp"
#include "cli/password.hpp"
#include "cli/restore.hpp"
#include "cli/salvage.hpp"
#include "cli/stdin.hpp"
#include "cli/stop.hpp"
#include "core/base/locale.hpp"

namespace kestrune::cli {

namespace {

// Argument zero as the process was started; the completion scripts take
// their command name from it.
std::string ARGV0 = "kestrune";

// Ends a parse that has nothing to run: help, version or a usage error.
ExitStatus finish_parse(const Command& def, const ParseExit& e) {
  // Help that was asked for goes to standard output and counts as success. The same text shown
  // because nothing was given goes to standard error with the Usage status, as a usage error does.
  switch (e.kind) {
    case ParseExit::ShortHelp:
    case ParseExit::LongHelp:
      out() << render_help(def, e.path, e.kind == ParseExit::LongHelp, out());
      break;
    case ParseExit::Version:
      out() << version_text(def);
      break;
    case ParseExit::EmptyHelp:
      err() << render_help(def, e.path, false, err());
      return ExitStatus::Usage;
    case ParseExit::Usage:
      err() << render_usage_error(def, e.path, e.message, err());
      return ExitStatus::Usage;
  }
  // Reached by the texts that were asked for: if standard output could not take them, the run
  // fails instead of giving Ok.
  if (out().failure()) return report_error(*out().failure());
  return ExitStatus::Ok;
}

Result<ExitStatus> run_extract(Extract e) {
  // A "-" anywhere among the archives sends the whole command to standard input, before --salvage
  // or --parts are looked at.
  for (const fs::path& a : e.target.archives)
    if (a == "-") return extract_from_stdin(e, STDIN_FILENO, ::isatty(STDIN_FILENO) == 1);
  if (e.salvage) {
    if (e.target.parts)
      return fail("--salvage reads one cut-off ZIP and cannot be combined with --parts. Nothing was modified");
    // Has to come before the next line, which takes the password from the same secret.
    TRY(read_password(e.target.secret));
    return report_salvage(e.target.archives, e.target.output, e.space.keep_free, e.target.secret.password);
  }
  return run_extract_archives(std::move(e));
}

// The tests are in order of precedence: restore, finish, remove_sources, keep_source. With none of
// them set the command is refused rather than given a default, since the choice decides whether
// the folder keeps its files.
Result<ExitStatus> run_pack(Pack p) {
  if (p.restore) return pack_restore_report(p);
  if (p.finish) return pack_finish_report(p);
  if (p.remove_sources) {
    const PackMethod m = pack_method(p);
    // The flag is turned round here: PackMethod says whether to store, pack::Method takes the
    // opposite.
    return pack_remove_sources(p, pack::Method{!m.store, static_cast<int>(m.level)}, Asker::process());
  }
  if (p.keep_source) {
    const PackMethod m = pack_method(p);
    return pack_keep(p, pack::Method{!m.store, static_cast<int>(m.level)});
  }
  return fail(
      "pack needs --keep-source or --remove-sources. --keep-source writes a normal archive and leaves the folder as "
      "it is: `kestrune pack {} --keep-source`. --remove-sources removes each file from the folder once it is safely "
      "in the archive, for a folder there is no room to copy; add --check to see what it would do. Nothing was "
      "written",
      p.folder);
}

// For commands whose whole result is text: a failed write on standard output replaces the status
// with an error.
Result<ExitStatus> written(ExitStatus status) {
  if (out().failure()) return fail(*out().failure());
  return status;
}

}  // namespace

Result<ExitStatus> run(CliCommand command) {
  return std::visit(
      [](auto&& c) -> Result<ExitStatus> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Extract>) {
          return run_extract(std::move(c));
        } else if constexpr (std::is_same_v<T, Check>) {
          return run_check(std::move(c));
        } else if constexpr (std::is_same_v<T, List>) {
          return run_list(std::move(c));
        } else if constexpr (std::is_same_v<T, Test>) {
          return run_test(std::move(c));
        } else if constexpr (std::is_same_v<T, Restore>) {
          return run_restore(std::move(c));
        } else if constexpr (std::is_same_v<T, Pack>) {
          return run_pack(std::move(c));
        } else if constexpr (std::is_same_v<T, Completions>) {
          out() << completion_script(c.shell, cli_command(), completion_command_name(ARGV0));
          return written(ExitStatus::Ok);
        } else {
          // The last branch takes whatever type is left in CliCommand, so a new command type needs
          // a branch of its own above it or it would print the manual page.
          out() << man_page(cli_command());
          return written(ExitStatus::Ok);
        }
      },
      std::move(command));
}

PackMethod pack_method(const Pack& p) {
  // Store wins over a level: with both given the result is {true, 0}. With neither it is {false,
  // 6}, and a level of 0 given by the user stays 0 without turning into store.
  if (p.store) return PackMethod{true, 0};
  return PackMethod{false, p.level.value_or(6)};
}

namespace {

// From the arguments after argument zero to the status of the whole run.
ExitStatus run_arguments(const std::vector<std::string>& args) {
  Cli cli;
  {
    Command def = cli_command();
    auto parsed = parse(def, args);
    if (!parsed) return finish_parse(def, parsed.error());
    // Copied now because parsed is moved into build_cli, and the error path below still needs the
    // name.
    std::string sub = parsed->subcommand;
    auto built = build_cli(std::move(*parsed));
    if (!built) {
      Command fresh = cli_command();
      std::vector<std::string> path{fresh.name};
      // A name that is no known subcommand is left out, so the usage error is then shown for the
      // program as a whole.
      if (fresh.find_subcommand(sub)) path.push_back(sub);
      err() << render_usage_error(fresh, path, built.error(), err());
      return ExitStatus::Usage;
    }
    cli = std::move(*built);
  }
  QUIET = cli.quiet;
  const bool extract = std::holds_alternative<Extract>(cli.command);
  auto result = run(std::move(cli.command));
  if (!result) return report_error(result.error());
  // Results that could not be written are a failure, whatever the run said;
  // an extraction settles that itself, since it may have changed things.
  if (!extract && out().failure()) return report_error(*out().failure());
  return *result;
}

}  // namespace

int main(int argc, char** argv) {
  locale::set_program_locale();
  // POSIX gives a new file the lowest free descriptor, so with 0, 1 or 2 closed an archive could
  // be opened under that number and receive messages. This therefore comes before the command
  // runs.
  fill_closed_standard_descriptors();
  // A reader that goes away must not kill the process; the writers notice.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 0 && argv[0]) ARGV0 = argv[0];
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const ExitStatus status = run_arguments(args);
  wait_for_stop_message();
  return exit_code(status);
}

}  // namespace kestrune::cli
