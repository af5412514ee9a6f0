/*
 * Turns the program's command tree into a completion script for bash, zsh, fish, elvish or
 * PowerShell, returned as text. completion_script picks the generator, and each generator draws on
 * the same helpers: subcommand_nodes for commands and aliases, options_of for the options valid in
 * a place, and forms for their spellings. The generated scripts share one plan: find the
 * subcommand among the words already typed, then offer what that subcommand takes. Descriptions
 * pass through a quoting helper for the target shell, while command names and option spellings are
 * often placed bare, so they must hold no characters special to a shell.
 */
#include "cli/completions.hpp"

#include <algorithm>

namespace kestrune::cli {

namespace {

// A command with the key naming it in scripts ("" for the program).
struct Node {
  // Points into the program's own subcommand list, so a node must not outlive the program or a
  // change to that list.
  const Command* cmd;
  std::string key;                 // "extract"
  std::vector<std::string> names;  // "extract", "x"
};

// The main name always comes first in names, followed by the aliases, so names is never empty and
// each pattern built from it has at least one word.
std::vector<Node> subcommand_nodes(const Command& program) {
  std::vector<Node> out;
  for (const Command& c : program.subcommands) {
    Node n{&c, c.name, {c.name}};
    n.names.insert(n.names.end(), c.aliases.begin(), c.aliases.end());
    out.push_back(std::move(n));
  }
  return out;
}

// The options a command takes: its own, the program's global ones and the
// help and version options the parser adds.
std::vector<Arg> options_of(const Command& program, const Command& cmd) {
  std::vector<Arg> out;
  for (const Arg* a : cmd.options_in_order()) out.push_back(*a);
  // The test compares addresses, not contents. Callers must pass the program object itself for the
  // top level, since a copy would get its global options listed twice.
  if (&cmd != &program)
    for (const Arg* g : program.options_in_order())
      if (g->global) out.push_back(*g);
  Arg help;
  help.id = "help";
  help.long_name = "help";
  help.short_name = 'h';
  help.help = std::string(HELP_TEXT);
  out.push_back(help);
  Arg version;
  version.id = "version";
  version.long_name = "version";
  version.short_name = 'V';
  version.help = std::string(VERSION_TEXT);
  out.push_back(version);
  return out;
}

// Gives the short spelling before the long one, such as -h and then --help. An argument with
// neither gives an empty list, so loops over its forms write nothing.
std::vector<std::string> forms(const Arg& a) {
  std::vector<std::string> out;
  if (a.short_name) out.push_back(std::string("-") + a.short_name);
  if (!a.long_name.empty()) out.push_back("--" + a.long_name);
  return out;
}

// The separator is added only once there is text, so an empty list gives an empty string. For
// example, extract and x with a bar become extract|x.
std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The search resumes after the inserted text. Without that step, replacing a quote with a sequence
// that itself contains quotes would never end. The text to find must not be empty, since that
// matches at each position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// Inside a shell's single quotes.
std::string sq(std::string_view s) { return replace_all(std::string(s), "'", "'\\''"); }

// Two options exclude each other either by a declared conflict or by sharing a group that allows
// one member. The id comparison keeps an option from conflicting with itself through its own
// group.
bool conflicting(const Command& cmd, const Arg& a, const Arg& b) {
  if (cmd.conflicting(a.id, b.id)) return true;
  for (const Group& g : cmd.groups)
    if (!g.multiple && a.id != b.id && std::count(g.members.begin(), g.members.end(), a.id) &&
        std::count(g.members.begin(), g.members.end(), b.id))
      return true;
  return false;
}

// ---- bash ----

std::string bash(const Command& program, std::string_view name) {
  // The function first scans the line for a subcommand and then branches on it. The leading
  // underscore keeps the shell function from hiding the program of the same name.
  std::string fn = "_" + std::string(name);
  std::string s;
  s += fn + "() {\n";
  s += "    local cur prev cmd i\n";
  s += "    COMPREPLY=()\n";
  s += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "    prev=\"\"\n";
  s += "    if [[ $COMP_CWORD -gt 0 ]]; then prev=\"${COMP_WORDS[COMP_CWORD-1]}\"; fi\n";
  s += "    cmd=\"\"\n";
  // The scan stops before the word under the cursor, so a half-typed command name is still
  // completed as a name. The first match wins, and an alias sets cmd to the main name, which lets
  // the later case have a single arm per command.
  s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "        case \"${COMP_WORDS[i]}\" in\n";
  auto nodes = subcommand_nodes(program);
  for (const Node& n : nodes) s += "            " + joined(n.names, "|") + ") cmd=\"" + n.key + "\"; break ;;\n";
  s += "            help) cmd=\"help\"; break ;;\n";
  s += "        esac\n";
  s += "    done\n";
  s += "    case \"$cmd\" in\n";

  std::vector<std::string> top;
  for (const Arg& a : options_of(program, program))
    for (const std::string& f : forms(a)) top.push_back(f);
  std::vector<std::string> all_names;
  for (const Node& n : nodes)
    for (const std::string& nm : n.names) all_names.push_back(nm);
  all_names.push_back("help");
  std::vector<std::string> root_words = top;
  root_words.insert(root_words.end(), all_names.begin(), all_names.end());
  // With no subcommand typed yet, both the options and the command names are offered. After help,
  // only the names are, aliases included.
  s += "        \"\")\n";
  s += "            mapfile -t COMPREPLY < <(compgen -W \"" + joined(root_words, " ") + "\" -- \"$cur\")\n";
  s += "            return 0\n";
  s += "            ;;\n";
  s += "        help)\n";
  s += "            mapfile -t COMPREPLY < <(compgen -W \"" + joined(all_names, " ") + "\" -- \"$cur\")\n";
  s += "            return 0\n";
  s += "            ;;\n";

  // Marking the results as file names lets bash quote them and add a slash to folders; an error
  // from compopt is silenced. For Hint::None the text is empty, so the surrounding arm returns
  // with no candidates.
  auto hint_lines = [](Hint h, const std::string& indent) {
    switch (h) {
      case Hint::Folder:
        return indent + "compopt -o filenames 2>/dev/null\n" + indent +
               "mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n";
      case Hint::File:
      case Hint::AnyPath:
        return indent + "compopt -o filenames 2>/dev/null\n" + indent +
               "mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n";
      case Hint::None:
        break;
    }
    return std::string();
  };

  for (const Node& n : nodes) {
    const Command& c = *n.cmd;
    std::vector<Arg> opts = options_of(program, c);
    s += "        " + n.key + ")\n";
    std::vector<std::pair<std::string, Hint>> valued;
    // Only options whose value may be a separate word belong here. One with OptionalEquals takes
    // its value after an equals sign in the same word, so the word after it is not its value.
    for (const Arg& a : opts)
      if (a.arity == Arity::Single || a.arity == Arity::Repeated) valued.push_back({joined(forms(a), "|"), a.hint});
    if (!valued.empty()) {
      // This case is written ahead of the test for a leading dash, so the word after a
      // value-taking option is completed as that value.
      s += "            case \"$prev\" in\n";
      for (const auto& [pattern, hint] : valued) {
        s += "                " + pattern + ")\n";
        s += hint_lines(hint, "                    ");
        s += "                    return 0\n";
        s += "                    ;;\n";
      }
      s += "            esac\n";
    }
    // Options with an optional value are offered with the equals sign already attached, because
    // the value has to follow it directly.
    std::vector<std::string> words;
    for (const Arg& a : opts)
      for (const std::string& f : forms(a)) words.push_back(a.arity == Arity::OptionalEquals ? f + "=" : f);
    s += "            if [[ \"$cur\" == -* ]]; then\n";
    s += "                mapfile -t COMPREPLY < <(compgen -W \"" + joined(words, " ") + "\" -- \"$cur\")\n";
    s += "                return 0\n";
    s += "            fi\n";
    // The loop ends after its first pass, so the first positional's values or paths are offered at
    // any argument position.
    for (const Arg* p : c.positionals()) {
      if (!p->possible_values.empty())
        s += "            mapfile -t COMPREPLY < <(compgen -W \"" + joined(p->possible_values, " ") +
             "\" -- \"$cur\")\n";
      else s += hint_lines(p->hint, "            ");
      break;
    }
    s += "            return 0\n";
    s += "            ;;\n";
  }
  s += "    esac\n";
  s += "}\n\n";
  s += "complete -F " + fn + " " + std::string(name) + "\n";
  return s;
}

// ---- zsh ----

std::string zsh_help(std::string_view h) {
  // Backslashes are doubled first; done later, the ones added before brackets and colons would be
  // doubled too. Shell quoting comes last, so that zsh removes it before _arguments reads the
  // escapes. A help text of a:b becomes a\:b.
  std::string s(h);
  s = replace_all(s, "\\", "\\\\");
  s = replace_all(s, "[", "\\[");
  s = replace_all(s, "]", "\\]");
  s = replace_all(s, ":", "\\:");
  return sq(s);
}

// The single space returned for Hint::None is an action in its own right: _arguments shows the
// message but offers no matches.
std::string zsh_action(Hint h) {
  switch (h) {
    case Hint::File:
    case Hint::AnyPath:
      return "_files";
    case Hint::Folder:
      return "_files -/";
    case Hint::None:
      break;
  }
  return " ";
}

// Writes one quoted _arguments specification per option spelling and per positional. Each line
// ends in a backslash continuation, so the caller must follow the list with another line of the
// same command.
std::string zsh_argument_list(const Command& program, const Command& cmd, const std::string& indent) {
  std::vector<Arg> opts = options_of(program, cmd);
  std::string s;
  for (const Arg& a : opts) {
    std::string excl;
    if (a.id == "help" || a.id == "version") {
      // In an exclusion list, the dash stands for the options and the star for the remaining
      // arguments, so nothing else is offered beside help or version.
      excl = "(- *)";
    } else {
      std::vector<std::string> ex;
      for (const Arg& b : opts)
        if (conflicting(cmd, a, b))
          for (const std::string& f : forms(b)) ex.push_back(f);
      // An option that may appear once also excludes its own spellings. Otherwise the long form
      // would still be offered after the short one was typed. Repeated options skip this and get a
      // star instead.
      if (a.arity != Arity::Repeated)
        for (const std::string& f : forms(a)) ex.push_back(f);
      if (!ex.empty()) excl = "(" + joined(ex, " ") + ")";
    }
    std::string star = a.arity == Arity::Repeated ? "*" : "";
    for (const std::string& f : forms(a)) {
      bool is_long = f.starts_with("--");
      std::string entry = excl + star + f;
      // The suffix tells zsh where the value may stand. A long option with a plain equals sign
      // takes it after the sign or as the next word, and a short one with a plus takes it attached
      // or as the next word. The =- form accepts it only after the sign, and the double colon
      // makes it optional.
      switch (a.arity) {
        case Arity::Flag:
          entry += "[" + zsh_help(a.help) + "]";
          break;
        case Arity::OptionalEquals:
          entry += "=-[" + zsh_help(a.help) + "]::" + sq(a.value_name) + ":" + zsh_action(a.hint);
          break;
        default:
          entry += std::string(is_long ? "=" : "+") + "[" + zsh_help(a.help) + "]:" + sq(a.value_name) + ":" +
                   zsh_action(a.hint);
          break;
      }
      s += indent + "'" + entry + "' \\\n";
    }
  }
  for (const Arg* p : cmd.positionals()) {
    // Colons separate the fields of a specification, so those in the message must be escaped. A
    // value name of DIR with help text Target gives the message DIR -- Target.
    std::string message = sq(replace_all(p->value_name + (p->help.empty() ? "" : " -- " + p->help), ":", "\\:"));
    std::string action = p->possible_values.empty() ? zsh_action(p->hint) : "(" + joined(p->possible_values, " ") + ")";
    // The star form covers all remaining arguments, while a lone colon takes the next single
    // position.
    std::string lead = p->arity == Arity::OneOrMore ? "*:" : ":";
    s += indent + "'" + lead + message + ":" + action + "' \\\n";
  }
  return s;
}

std::string zsh(const Command& program, std::string_view name) {
  std::string n(name);
  std::string s;
  s += "#compdef " + n + "\n\n";
  s += "_" + n + "() {\n";
  // curcontext gets a local copy because _arguments -C and the lines below change it, and the
  // change must not leak into the user's shell.
  s += "    local context curcontext=\"$curcontext\" state line ret=1\n";
  s += "    typeset -A opt_args\n\n";
  s += "    _arguments -s -S -C \\\n";
  s += zsh_argument_list(program, program, "        ");
  // The first argument is completed as a command name. Everything after it goes to a state named
  // after the program, handled by the case below.
  s += "        ':command:_" + n + "_commands' \\\n";
  s += "        '*::arguments:->" + n + "' \\\n";
  s += "        && ret=0\n\n";
  s += "    case $state in\n";
  s += "        (" + n + ")\n";
  // The *:: form cut words down to the arguments after the command. The command is put back in
  // front and CURRENT moves along with it: for extract a, words goes from (a) at 1 to (extract a)
  // at 2, which the nested _arguments call expects.
  s += "            words=($line[1] \"${words[@]}\")\n";
  s += "            (( CURRENT += 1 ))\n";
  s += "            curcontext=\"${curcontext%:*:*}:" + n + "-command-$line[1]:\"\n";
  s += "            case $line[1] in\n";
  for (const Node& node : subcommand_nodes(program)) {
    s += "                (" + joined(node.names, "|") + ")\n";
    s += "                    _arguments -s -S -C \\\n";
    s += zsh_argument_list(program, *node.cmd, "                        ");
    s += "                        && ret=0\n";
    s += "                    ;;\n";
  }
  s += "                (help)\n";
  s += "                    _arguments -C '*::command:_" + n + "_commands' && ret=0\n";
  s += "                    ;;\n";
  s += "            esac\n";
  s += "            ;;\n";
  s += "    esac\n";
  s += "    return ret\n";
  s += "}\n\n";
  // Defined only when no such function exists yet, so a user's own version takes precedence.
  s += "(( $+functions[_" + n + "_commands] )) ||\n";
  s += "_" + n + "_commands() {\n";
  s += "    local commands; commands=(\n";
  for (const Node& node : subcommand_nodes(program))
    for (const std::string& nm : node.names) s += "        '" + nm + ":" + sq(node.cmd->about) + "'\n";
  s += "        'help:" + sq(HELP_COMMAND_ABOUT) + "'\n";
  s += "    )\n";
  s += "    _describe -t commands '" + n + " commands' commands \"$@\"\n";
  s += "}\n\n";
  // When zsh autoloads the file as the completion function, it must run at once for the first
  // completion. When the file is sourced instead, it only registers the function.
  s += "if [ \"$funcstack[1]\" = \"_" + n + "\" ]; then\n";
  s += "    _" + n + " \"$@\"\n";
  s += "else\n";
  s += "    compdef _" + n + " " + n + "\n";
  s += "fi\n";
  return s;
}

// ---- fish ----

std::string fish_quote(std::string_view s) {
  // The inner call doubles backslashes before the outer one escapes quotes. In the other order,
  // the backslash put before a quote would itself be doubled.
  return "'" + replace_all(replace_all(std::string(s), "\\", "\\\\"), "'", "\\'") + "'";
}

std::string fish_option(const Arg& a) {
  std::string s;
  if (a.short_name) s += std::string(" -s ") + a.short_name;
  if (!a.long_name.empty()) s += " -l " + a.long_name;
  s += " -d " + fish_quote(a.help);
  // Only options that need a value get -r, which makes fish treat the next word as that value. -F
  // brings file completion back where -f elsewhere turned it off.
  if (a.arity == Arity::Single || a.arity == Arity::Repeated) {
    switch (a.hint) {
      case Hint::File:
      case Hint::AnyPath:
        s += " -r -F";
        break;
      case Hint::Folder:
        s += " -r -f -a \"(__fish_complete_directories)\"";
        break;
      case Hint::None:
        s += " -r -f";
        break;
    }
  }
  return s;
}

std::string fish(const Command& program, std::string_view name) {
  std::string n(name);
  std::string s;
  // These lines apply until a subcommand has been typed. The first one turns off file names, which
  // make no sense in that place.
  std::string root = "complete -c " + n + " -n \"__fish_use_subcommand\"";
  s += root + " -f\n";
  for (const Arg& a : options_of(program, program)) s += root + fish_option(a) + "\n";
  auto nodes = subcommand_nodes(program);
  for (const Node& node : nodes)
    for (const std::string& nm : node.names)
      s += root + " -f -a " + fish_quote(nm) + " -d " + fish_quote(node.cmd->about) + "\n";
  s += root + " -f -a help -d " + fish_quote(HELP_COMMAND_ABOUT) + "\n";
  for (const Node& node : nodes) {
    // The condition lists the main name and the aliases, so a single set of lines serves each
    // spelling of the command.
    std::string cond = "complete -c " + n + " -n \"__fish_seen_subcommand_from " + joined(node.names, " ") + "\"";
    for (const Arg& a : options_of(program, *node.cmd)) s += cond + fish_option(a) + "\n";
    auto ps = node.cmd->positionals();
    // File completion is turned off only when the first positional takes no path. For the others
    // no such line is written, and fish goes on offering files by itself.
    if (ps.empty() || ps.front()->hint == Hint::None) {
      if (!ps.empty() && !ps.front()->possible_values.empty())
        s += cond + " -f -a " + fish_quote(joined(ps.front()->possible_values, " ")) + "\n";
      else s += cond + " -f\n";
    }
  }
  // Help is completed with main names only, leaving the aliases out.
  std::vector<std::string> names;
  for (const Node& node : nodes) names.push_back(node.key);
  s += "complete -c " + n + " -n \"__fish_seen_subcommand_from help\" -f -a " + fish_quote(joined(names, " ")) + "\n";
  return s;
}

// ---- elvish ----

std::string elvish_quote(std::string_view s) { return "'" + replace_all(std::string(s), "'", "''") + "'"; }

std::string elvish_candidate(const std::string& text, const std::string& desc) {
  std::string display = text;
  // Pads the name so descriptions line up, with at least one space between them. A 6-character
  // --help is widened to 15, while a 20-character name becomes 21.
  display.resize(std::max<size_t>(display.size() + 1, 15), ' ');
  return "edit:complex-candidate " + elvish_quote(text) + " &display=" + elvish_quote(display + desc);
}

// Gives the candidate lines for one place on the command line. Subcommands and help are added only
// when cmd is the program object itself, again told by address.
std::string elvish_body(const Command& program, const Command& cmd) {
  std::string s;
  const std::string in = "            ";
  for (const Arg& a : options_of(program, cmd))
    for (const std::string& f : forms(a)) s += in + elvish_candidate(f, a.help) + "\n";
  for (const Node& node : (&cmd == &program ? subcommand_nodes(program) : std::vector<Node>{}))
    for (const std::string& nm : node.names) s += in + elvish_candidate(nm, node.cmd->about) + "\n";
  if (&cmd == &program) s += in + elvish_candidate("help", std::string(HELP_COMMAND_ABOUT)) + "\n";
  for (const Arg* p : cmd.positionals()) {
    for (const std::string& v : p->possible_values) s += in + elvish_candidate(v, p->value_name) + "\n";
    // The last element of words is the one being typed, so it serves as the seed for file name
    // completion.
    if (p->hint != Hint::None) s += in + "edit:complete-filename $words[-1]\n";
    break;
  }
  return s;
}

std::string elvish(const Command& program, std::string_view name) {
  std::string n(name);
  std::string s;
  s += "use builtin;\nuse str;\n\n";
  s += "set edit:completion:arg-completer[" + n + "] = {|@words|\n";
  s += "    var completions = [\n";
  s += "        &" + elvish_quote(n) + "= {\n" + elvish_body(program, program) + "        }\n";
  for (const Node& node : subcommand_nodes(program)) {
    // The body is built once and repeated under each alias, since the script looks commands up by
    // the word typed, not by the main name.
    std::string body = elvish_body(program, *node.cmd);
    for (const std::string& nm : node.names)
      s += "        &" + elvish_quote(n + ";" + nm) + "= {\n" + body + "        }\n";
  }
  std::string help_body;
  for (const Node& node : subcommand_nodes(program))
    help_body += "            " + elvish_candidate(node.key, node.cmd->about) + "\n";
  s += "        &" + elvish_quote(n + ";help") + "= {\n" + help_body + "        }\n";
  s += "    ]\n";
  s += "    var command = " + elvish_quote(n) + "\n";
  // The range leaves out the program name and the word being typed. A word moves command on only
  // if the longer path is a key, so in kestrune x a.zip the path stops at kestrune;x and the file
  // name is passed over.
  s += "    for word $words[1..(- (count $words) 1)] {\n";
  s += "        if (has-key $completions $command';'$word) {\n";
  s += "            set command = $command';'$word\n";
  s += "        }\n";
  s += "    }\n";
  // The map holds functions, so this line calls the one for the command that was found, and its
  // output is the candidates.
  s += "    $completions[$command]\n";
  s += "}\n";
  return s;
}

// ---- PowerShell ----

std::string ps_quote(std::string_view s) { return "'" + replace_all(std::string(s), "'", "''") + "'"; }

// PowerShell rejects a completion result with an empty tooltip, so the text itself stands in when
// there is no description.
std::string ps_result(const std::string& text, const std::string& kind, const std::string& desc) {
  return "[CompletionResult]::new(" + ps_quote(text) + ", " + ps_quote(text) + ", [CompletionResultType]::" + kind +
         ", " + ps_quote(desc.empty() ? text : desc) + ")";
}

std::string ps_body(const Command& program, const Command& cmd) {
  std::string s;
  const std::string in = "            ";
  for (const Arg& a : options_of(program, cmd))
    for (const std::string& f : forms(a)) s += in + ps_result(f, "ParameterName", a.help) + "\n";
  if (&cmd == &program) {
    for (const Node& node : subcommand_nodes(program))
      for (const std::string& nm : node.names) s += in + ps_result(nm, "ParameterValue", node.cmd->about) + "\n";
    s += in + ps_result("help", "ParameterValue", std::string(HELP_COMMAND_ABOUT)) + "\n";
  }
  // Only fixed values of the first positional are listed. Unlike the elvish body, this one writes
  // nothing for a path hint.
  for (const Arg* p : cmd.positionals()) {
    for (const std::string& v : p->possible_values) s += in + ps_result(v, "ParameterValue", p->value_name) + "\n";
    break;
  }
  return s;
}

std::string powershell(const Command& program, std::string_view name) {
  std::string n(name);
  std::string s;
  s += "using namespace System.Management.Automation\n";
  s += "using namespace System.Management.Automation.Language\n\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + ps_quote(n) + " -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  // Holds the path of each command name and alias. The generated loop tests against this list
  // before it moves to a subcommand, so other words leave the command unchanged.
  std::vector<std::string> keys;
  for (const Node& node : subcommand_nodes(program))
    for (const std::string& nm : node.names) keys.push_back(ps_quote(n + ";" + nm));
  keys.push_back(ps_quote(n + ";help"));
  s += "    $known = @(" + joined(keys, ", ") + ")\n";
  s += "    $command = " + ps_quote(n) + "\n";
  s += "    $elements = $commandAst.CommandElements\n";
  s += "    for ($i = 1; $i -lt $elements.Count; $i++) {\n";
  s += "        $element = $elements[$i]\n";
  // The walk ends at the first element that is not a plain string or that equals the word being
  // completed, so a name still being typed does not select its own subcommand.
  s += "        if ($element -isnot [StringConstantExpressionAst] -or $element.Value -eq $wordToComplete) {\n";
  s += "            break\n";
  s += "        }\n";
  s += "        $next = $command + ';' + $element.Value\n";
  s += "        if ($known -contains $next) {\n";
  s += "            $command = $next\n";
  s += "        }\n";
  s += "    }\n\n";
  // The array wrapper gives the filter below a list even when the switch yields one candidate or
  // none.
  s += "    $completions = @(switch ($command) {\n";
  s += "        " + ps_quote(n) + " {\n" + ps_body(program, program) + "            break\n        }\n";
  for (const Node& node : subcommand_nodes(program)) {
    std::string body = ps_body(program, *node.cmd);
    for (const std::string& nm : node.names)
      s += "        " + ps_quote(n + ";" + nm) + " {\n" + body + "            break\n        }\n";
  }
  std::string help_body;
  for (const Node& node : subcommand_nodes(program))
    help_body += "            " + ps_result(node.key, "ParameterValue", node.cmd->about) + "\n";
  s += "        " + ps_quote(n + ";help") + " {\n" + help_body + "            break\n        }\n";
  s += "    })\n\n";
  // The candidates cover the whole command, so they are narrowed here to those starting with the
  // typed word. An empty word keeps them all.
  s += "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n";
  s += "        Sort-Object -Property ListItemText\n";
  s += "}\n";
  return s;
}

}  // namespace

// Looks at the part after the last slash, so /usr/bin/ks gives ks. Any other name, including an
// empty one or a renamed program, falls back to kestrune, so the caller gets one of two fixed
// names to place in a script.
std::string completion_command_name(std::string_view argv0) {
  size_t slash = argv0.rfind('/');
  std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  return base == "ks" ? "ks" : "kestrune";
}

// The name is written into the script both as the command to complete and as part of function
// names. The empty result at the end is reached only by a value outside the listed shells.
std::string completion_script(Shell shell, const Command& program, std::string_view name) {
  switch (shell) {
    case Shell::Bash:
      return bash(program, name);
    case Shell::Elvish:
      return elvish(program, name);
    case Shell::Fish:
      return fish(program, name);
    case Shell::PowerShell:
      return powershell(program, name);
    case Shell::Zsh:
      return zsh(program, name);
  }
  return {};
}

}  // namespace kestrune::cli
