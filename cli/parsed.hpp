// The option records: the parsed command line as typed values, built once at
// start-up and handed by value to the drivers. Fields are filled in the order
// they are declared, each from the argument of the same id.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/parser.hpp"
#include "cli/values.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

// The option groups that several subcommands share.
struct Secret {
  std::optional<std::string> password;
  std::optional<fs::path> password_file;
  bool password_stdin = false;
  // The password typed at a prompt, tried first on the next archive of the
  // same command; every copy of the record shares the one cell.
  std::shared_ptr<std::optional<std::string>> typed_password;
  std::optional<NameEncoding> name_encoding;
};

struct Target {
  std::vector<fs::path> archives;
  std::optional<fs::path> output;
  bool parts = false;
  Secret secret;
};

struct Keep {
  bool keep_archive = false;
};

// The policy for files already in the destination (not the journal's record).
struct Replace {
  bool replace = false;
  bool skip_existing = false;
  bool keep_both = false;
};

struct Space {
  uint64_t keep_free = 0;
};

struct Extract {
  Target target;
  Keep keep;
  Replace replace;
  bool verify_first = false;
  std::optional<sha::Digest> sha256;
  bool no_checksum_file = false;
  Space space;
  bool yes = false;
  bool nested = false;
  std::vector<fs::path> only;
  std::vector<fs::path> exclude;
  bool skip_damaged = false;
  bool salvage = false;
  std::optional<std::chrono::seconds> wait_for_space;
  std::optional<WritersSetting> writers;
};

struct Check {
  Target target;
  Keep keep;
  Replace replace;
  Space space;
  bool json = false;
};

struct List {
  std::vector<fs::path> archives;
  Secret secret;
  bool json = false;
};

struct Test {
  std::vector<fs::path> archives;
  Secret secret;
};

struct Restore {
  fs::path archive;
  std::optional<fs::path> output;
  std::optional<std::string> password;
  std::optional<fs::path> password_file;
  bool password_stdin = false;
};

struct Pack {
  fs::path folder;
  std::optional<fs::path> output;
  std::optional<uint32_t> level;
  bool store = false;
  bool check = false;
  bool keep_source = false;
  bool remove_sources = false;
  bool yes = false;
  uint64_t keep_free = 0;
  bool keep_hard_links = false;
  bool drop_metadata = false;
  bool allow_sparse = false;
  bool restore = false;
  std::optional<fs::path> into;
  bool finish = false;
};

enum class Shell { Bash, Elvish, Fish, PowerShell, Zsh };

struct Completions {
  Shell shell = Shell::Bash;
};

struct Man {};

using CliCommand = std::variant<Extract, Check, List, Test, Restore, Pack, Completions, Man>;

struct Cli {
  CliCommand command;
  bool quiet = false;
};

// The records from the parser's values. A failure means the records and the
// definition disagree; it is reported as a usage error.
std::expected<Cli, std::string> build_cli(ParsedLine parsed);

// The shell's name as typed ("bash", ...).
std::string_view shell_name(Shell s);

}  // namespace kestrune::cli
