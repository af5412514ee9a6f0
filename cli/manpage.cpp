#include "cli/manpage.hpp"

namespace kestrune::cli {

namespace {

// Text as roff takes it: backslashes and minus signs escaped, apostrophes
// through the preamble's string, and no line that starts a request.
std::string roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '\'':
        out += "\\*(Aq";
        break;
      default:
        out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

std::string bold(std::string_view s) { return "\\fB" + roff(s) + "\\fR"; }
std::string italic(std::string_view s) { return "\\fI" + roff(s) + "\\fR"; }

// Paragraphs separated by empty lines become .PP paragraphs; lines within one
// paragraph are kept apart with .br.
std::string paragraphs(std::string_view text) {
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t end = text.find("\n\n", start);
    std::string_view para = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!first) out += ".PP\n";
    first = false;
    std::string body = roff(para);
    for (size_t pos = 0; (pos = body.find('\n', pos)) != std::string::npos; pos += 5) body.replace(pos, 1, "\n.br\n");
    out += body + "\n";
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return out;
}

// The text after the help: blocks laid out in columns (examples, the exit
// statuses) are kept as they are; plain paragraphs are filled.
std::string after_help(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find("\n\n", start);
    std::string_view block = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool columns = block.find("\n  ") != std::string_view::npos || block.starts_with("  ");
    out += ".PP\n";
    out += columns ? ".nf\n" + roff(block) + "\n.fi\n" : roff(block) + "\n";
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return out;
}

std::string option_tag(const Arg& a) {
  std::string tag;
  if (a.positional()) return "<" + italic(a.value_name) + ">" + (a.arity == Arity::OneOrMore ? "..." : "");
  if (a.short_name) tag += bold(std::string("-") + a.short_name) + ", ";
  tag += bold("--" + a.long_name);
  if (a.arity == Arity::OptionalEquals) tag += "[=<" + italic(a.value_name) + ">]";
  else if (a.takes_value()) tag += " <" + italic(a.value_name) + ">";
  return tag;
}

std::string option_entries(const std::vector<Arg>& args) {
  std::string out;
  for (const Arg& a : args) {
    out += ".TP\n" + option_tag(a) + "\n";
    std::string body = a.help;
    if (a.default_value) body += (body.empty() ? "" : " ") + std::string("[default: ") + *a.default_value + "]";
    if (!a.possible_values.empty()) {
      std::string list;
      for (const std::string& v : a.possible_values) list += (list.empty() ? "" : ", ") + v;
      body += (body.empty() ? "" : " ") + std::string("[possible values: ") + list + "]";
    }
    out += roff(body) + "\n";
  }
  return out;
}

std::vector<Arg> listed_args(const Command& program, const Command& cmd) {
  std::vector<Arg> out;
  for (const Arg* p : cmd.positionals()) out.push_back(*p);
  for (const Arg* a : cmd.options_in_order()) out.push_back(*a);
  if (&cmd != &program)
    for (const Arg* g : program.options_in_order())
      if (g->global) out.push_back(*g);
  Arg help;
  help.long_name = "help";
  help.short_name = 'h';
  help.help = std::string(HELP_TEXT);
  out.push_back(help);
  Arg version;
  version.long_name = "version";
  version.short_name = 'V';
  version.help = std::string(VERSION_TEXT);
  out.push_back(version);
  return out;
}

std::string synopsis(const std::string& prefix, const Command& program, const Command& cmd) {
  std::string s = bold(prefix);
  for (const Arg& a : listed_args(program, cmd)) {
    if (a.positional()) continue;
    std::string alt = a.short_name ? bold(std::string("-") + a.short_name) + "|" : "";
    alt += bold("--" + a.long_name);
    if (a.arity == Arity::OptionalEquals) alt += "[=" + italic(a.value_name) + "]";
    else if (a.takes_value()) alt += "=" + italic(a.value_name);
    s += " [" + alt + "]";
  }
  for (const Arg* p : cmd.positionals())
    s += " <" + italic(p->value_name) + ">" + (p->arity == Arity::OneOrMore ? "..." : "");
  if (!cmd.subcommands.empty()) s += " <" + italic("subcommands") + ">";
  return s + "\n";
}

}  // namespace

std::string man_page(const Command& program) {
  std::string s;
  s += ".ie \\n(.g .ds Aq \\(aq\n";
  s += ".el .ds Aq '\n";
  s += ".TH " + program.name + " 1 \"\" \"" + roff(program.name + " " + program.version) + "\"\n";
  // Option names must not be broken across lines.
  s += ".nh\n";
  s += ".SH NAME\n";
  s += roff(program.name) + " \\- " + roff(program.about) + "\n";
  s += ".SH SYNOPSIS\n";
  s += synopsis(program.name, program, program);
  s += ".SH DESCRIPTION\n";
  s += paragraphs(program.long_about.empty() ? program.about : program.long_about);
  s += ".SH OPTIONS\n";
  s += option_entries(listed_args(program, program));
  s += ".SH SUBCOMMANDS\n";
  for (const Command& c : program.subcommands) {
    std::string full = program.name + " " + c.name;
    s += ".SS \"" + roff(full) + "\"\n";
    s += synopsis(full, program, c);
    if (!c.aliases.empty()) {
      std::string list;
      for (const std::string& a : c.aliases) list += (list.empty() ? "" : ", ") + bold(a);
      s += ".PP\nAlias: " + list + "\n";
    }
    s += ".PP\n" + paragraphs(c.long_about.empty() ? c.about : c.long_about);
    s += option_entries(listed_args(program, c));
    if (!c.after_long_help.empty()) s += after_help(c.after_long_help);
  }
  s += ".SS \"" + roff(program.name + " help") + "\"\n";
  s += bold(program.name + " help") + " [" + italic("subcommand") + "]\n";
  s += ".PP\n" + roff(HELP_COMMAND_ABOUT) + "\n";
  s += ".SH EXTRA\n";
  s += after_help(program.after_long_help);
  s += ".SH VERSION\n";
  s += "v" + roff(program.version) + "\n";
  return s;
}

}  // namespace kestrune::cli
