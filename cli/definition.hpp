// The command definition: one table of every subcommand, option, value name,
// default, constraint and help text of kestrune. The parser, the help texts,
// the completion scripts and the man page are all read from it, so they can
// never disagree.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::cli {

// How many values an argument takes.
enum class Arity {
  Flag,            // no value; true when given
  Single,          // one value
  Repeated,        // one value per occurrence, repeatable
  OneOrMore,       // positional list
  OptionalEquals,  // a value only after "=", else the bare value
};

// What a shell should offer when completing the value.
enum class Hint { None, File, Folder, AnyPath };

// Whether a value must be valid UTF-8: paths are taken as the bytes given.
enum class ValueKind { Path, Text };

// Returns the sentence refusing the value, or nothing when it is accepted.
using ValueCheck = std::function<std::optional<std::string>(std::string_view)>;

struct Arg {
  std::string id;
  std::string long_name;  // empty for a positional argument
  char short_name = 0;
  std::string value_name;
  Arity arity = Arity::Flag;
  ValueKind kind = ValueKind::Path;
  bool required = false;
  bool global = false;  // accepted before or after the subcommand
  std::optional<std::string> default_value;
  std::optional<std::string> bare_value;
  std::vector<std::string> conflicts;  // ids; a conflict holds both ways
  std::vector<std::string> needs;      // ids of arguments or of groups (any member) that must be given too
  std::string help;
  Hint hint = Hint::None;
  std::vector<std::string> possible_values;
  ValueCheck check;
  int display_order = -1;  // none for positionals

  bool positional() const { return long_name.empty() && short_name == 0; }
  bool takes_value() const { return arity != Arity::Flag; }
};

struct Group {
  std::string id;
  std::vector<std::string> members;
  bool multiple = true;  // false: at most one member may be given
};

struct Command {
  std::string name;
  std::string version;
  std::string about;
  std::string long_about;       // empty: the long help shows the about text
  std::string after_long_help;  // the examples block; long help only
  std::vector<std::string> aliases;
  std::vector<Arg> args;
  std::vector<Group> groups;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  bool help_when_empty = false;  // no argument at all: short help, usage error
  int display_order = -1;

  // Appends, giving the next display number to named options and subcommands.
  Command& add_arg(Arg a);
  Command& add_group(Group g);
  Command& add_subcommand(Command c);

  const Arg* find_arg(std::string_view id) const;
  const Arg* find_long(std::string_view long_name) const;
  const Arg* find_short(char c) const;
  const Group* find_group(std::string_view id) const;
  const Command* find_subcommand(std::string_view name_or_alias) const;
  // Whether the two ids may not be given together (declared on either side).
  bool conflicting(std::string_view a, std::string_view b) const;
  // Named options by display number, then nothing else.
  std::vector<const Arg*> options_in_order() const;
  std::vector<const Arg*> positionals() const;

 private:
  int next_order_ = 0;
};

// The arguments the parser adds to every command by itself.
inline constexpr std::string_view HELP_SHORT_TEXT = "Print help (see more with '--help')";
inline constexpr std::string_view HELP_LONG_TEXT = "Print help (see a summary with '-h')";
inline constexpr std::string_view HELP_TEXT = "Print help";
inline constexpr std::string_view VERSION_TEXT = "Print version";
inline constexpr std::string_view HELP_COMMAND_ABOUT = "Print this message or the help of the given subcommand(s)";

// The shells the completion generator writes for, in the order shown.
inline const std::vector<std::string> SHELLS = {"bash", "elvish", "fish", "powershell", "zsh"};

// The whole program with its eight subcommands; built anew on each call.
Command cli_command();
// The program command with the eight subcommands added in display order.
Command subcommands(Command program);

// One example of an examples block: a command line and its description lines.
struct Example {
  std::string command;
  std::vector<std::string> lines;
};
// "Examples:" and the examples, command lines padded to a description column.
std::string examples_block(const std::vector<Example>& examples);
// Rows laid out with the first text at `width`, continuation lines indented.
std::string aligned_rows(const std::vector<Example>& rows, size_t width);

// "<ARCHIVE>...", "--output <DIR>", "--wait-for-space[=<DURATION>]", "--yes".
std::string arg_display(const Arg& a);

}  // namespace kestrune::cli
