// The command-line parser over the definition table.
//
// Ours rather than CLI11: CLI11 splits a value written "[a,b]" into two, reads
// "--level 011" as octal, takes "--yes=false", cannot take an option value
// only after "=", and has no completion or man generator; working around each
// costs more than this small parser, which reads the table that the help,
// completions and man page also read.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "cli/definition.hpp"

namespace kestrune::cli {

// The values given to one command, by argument id, in command-line order.
// A flag holds one entry per occurrence; defaults are filled in.
struct Matches {
  std::map<std::string, std::vector<std::string>> values;
  bool has(const std::string& id) const { return values.count(id) != 0; }
};

struct ParsedLine {
  Matches program;         // global options land here
  std::string subcommand;  // the resolved name; empty when none
  Matches sub;
};

// Why parsing stopped without a command to run.
struct ParseExit {
  enum Kind {
    ShortHelp,  // -h: on standard output, status 0
    LongHelp,   // --help or the help subcommand: on standard output, status 0
    Version,    // --version or -V: on standard output, status 0
    EmptyHelp,  // no argument at all: short help on standard error, status 2
    Usage,      // a usage error: on standard error, status 2
  } kind;
  std::vector<std::string> path;  // the command concerned: its name, then subcommand names
  std::string message;            // for Usage: the sentence, possibly with further lines
};

// Parses the arguments after argument zero against the program command.
std::expected<ParsedLine, ParseExit> parse(const Command& program, const std::vector<std::string>& args);

}  // namespace kestrune::cli
