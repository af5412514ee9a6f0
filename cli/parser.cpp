/*
 * Reads the argument list from left to right against a table of commands and options, and yields
 * either the collected values or the reason to stop. parse owns a State that names the current
 * command and holds the values so far; each token goes to the handler for long options, short
 * options, the subcommand or a positional, and the first failure ends the walk. A handler that
 * takes its value from the next token moves the index past it. When the tokens are used up, finish
 * checks conflicts and requirements against what was typed and only then adds the defaults.
 */
#include "cli/parser.hpp"

#include <algorithm>

#include "core/base/text.hpp"

namespace kestrune::cli {

namespace {

using Exit = std::unexpected<ParseExit>;

Exit usage(std::vector<std::string> path, std::string message) {
  return Exit(ParseExit{ParseExit::Usage, std::move(path), std::move(message)});
}

struct State {
  const Command& program;
  const Command* cur;
  std::vector<std::string> path;
  ParsedLine out;
  std::vector<std::string> given;  // ids given to the subcommand, in order
  size_t next_positional = 0;

  // A global option goes to the program's table even when it is typed after the subcommand, so
  // both positions count as the same option and build_cli finds it in one place.
  Matches& matches_for(const Arg& a) { return a.global || cur == &program ? out.program : out.sub; }

  // The current command's own options come first; from inside a subcommand, a program option is
  // visible only if it is marked global.
  const Arg* find_long(std::string_view name) const {
    if (const Arg* a = cur->find_long(name)) return a;
    const Arg* g = program.find_long(name);
    return g && g->global ? g : nullptr;
  }
  const Arg* find_short(char c) const {
    if (const Arg* a = cur->find_short(c)) return a;
    const Arg* g = program.find_short(c);
    return g && g->global ? g : nullptr;
  }
};

// Checks one value and stores it; the usage error when it is refused.
std::optional<ParseExit> take_value(State& st, const Arg& a, const std::string& value) {
  std::string shown = text::lossy_utf8(value);
  // Only a value that is not of kind Text and has neither a check nor a list of choices may hold
  // bytes outside UTF-8. It is stored as typed; the lossy form serves the messages alone.
  bool must_be_text = a.kind == ValueKind::Text || a.check || !a.possible_values.empty();
  if (must_be_text && !text::is_valid_utf8(value))
    return ParseExit{ParseExit::Usage, st.path, "invalid UTF-8 was detected in one or more arguments"};
  if (a.kind == ValueKind::Path && value.empty())
    return ParseExit{ParseExit::Usage, st.path,
                     text::format("a value is required for '{}' but none was supplied", arg_display(a))};
  if (!a.possible_values.empty() &&
      std::find(a.possible_values.begin(), a.possible_values.end(), value) == a.possible_values.end()) {
    std::string list;
    for (const std::string& v : a.possible_values) list += (list.empty() ? "" : ", ") + v;
    return ParseExit{ParseExit::Usage, st.path,
                     text::format("invalid value '{}' for '{}'\n  [possible values: {}]", shown, arg_display(a), list)};
  }
  if (a.check)
    if (auto refused = a.check(value))
      return ParseExit{ParseExit::Usage, st.path,
                       text::format("invalid value '{}' for '{}': {}", shown, arg_display(a), *refused)};
  st.matches_for(a).values[a.id].push_back(value);
  return std::nullopt;
}

// Records an occurrence of a named option; refuses a second one of a single option.
std::optional<ParseExit> occur(State& st, const Arg& a) {
  Matches& m = st.matches_for(a);
  // Runs before the value is stored, so an entry found here comes from an earlier occurrence. For
  // a global option that includes one typed before the subcommand.
  if (a.arity != Arity::Repeated && m.has(a.id))
    return ParseExit{ParseExit::Usage, st.path,
                     text::format("the argument '{}' cannot be used multiple times", arg_display(a))};
  if (!a.global && st.cur != &st.program) st.given.push_back(a.id);
  if (a.arity == Arity::Flag) m.values[a.id].push_back("true");
  return std::nullopt;
}

// A lone "-" is an ordinary value, while "-3" and "--" count as options. A value that starts with
// a dash must therefore be attached: "--level=-3" reaches the value checks, "--level -3" is
// reported as a missing value.
bool looks_like_option(const std::string& tok) { return tok.size() > 1 && tok[0] == '-'; }

std::optional<ParseExit> missing_value(const State& st, const Arg& a) {
  return ParseExit{ParseExit::Usage, st.path,
                   text::format("a value is required for '{}' but none was supplied", arg_display(a))};
}

// The checks that need the whole command line: conflicts, requirements and
// required arguments, in that order.
std::optional<ParseExit> validate(State& st) {
  const Command& cmd = *st.cur;
  const Matches& m = st.out.sub;
  auto display = [&](const std::string& id) {
    const Arg* a = cmd.find_arg(id);
    return a ? arg_display(*a) : id;
  };
  for (size_t i = 0; i < st.given.size(); ++i)
    for (size_t j = i + 1; j < st.given.size(); ++j) {
      const std::string& a = st.given[i];
      const std::string& b = st.given[j];
      // Two different members of a group that is not marked multiple exclude each other. The a !=
      // b test keeps a repeatable option, which stands in given once per occurrence, from clashing
      // with itself here.
      bool one_of_group = false;
      for (const Group& g : cmd.groups)
        if (!g.multiple && std::count(g.members.begin(), g.members.end(), a) &&
            std::count(g.members.begin(), g.members.end(), b) && a != b)
          one_of_group = true;
      if (cmd.conflicting(a, b) || one_of_group)
        return ParseExit{ParseExit::Usage, st.path,
                         text::format("the argument '{}' cannot be used with '{}'", display(a), display(b))};
    }
  std::vector<std::string> missing;
  // Two options can need the same argument, and a repeated option brings its needs again; each is
  // listed once.
  auto note = [&](std::string s) {
    if (std::find(missing.begin(), missing.end(), s) == missing.end()) missing.push_back(std::move(s));
  };
  for (const std::string& id : st.given) {
    const Arg* a = cmd.find_arg(id);
    if (!a) continue;
    for (const std::string& req : a->needs) {
      // A need can name a group, which any one member satisfies. If x and y are the members and
      // neither was given, the note is "<x|y>" with their display forms.
      if (const Group* g = cmd.find_group(req)) {
        bool any = false;
        std::string names;
        for (const std::string& member : g->members) {
          any = any || m.has(member);
          names += (names.empty() ? "" : "|") + display(member);
        }
        if (!any) note("<" + names + ">");
      } else if (!m.has(req)) {
        note(display(req));
      }
    }
  }
  for (const Arg* p : cmd.positionals())
    if (p->required && !m.has(p->id)) note(arg_display(*p));
  if (!missing.empty()) {
    std::string msg = "the following required arguments were not provided:";
    for (const std::string& s : missing) msg += "\n  " + s;
    return ParseExit{ParseExit::Usage, st.path, msg};
  }
  return std::nullopt;
}

}  // namespace

namespace {

// A long option at args[i], with its value attached or in the next argument.
std::expected<void, ParseExit> long_option(State& st, const std::vector<std::string>& args, size_t& i) {
  const std::string& tok = args[i];
  std::string body = tok.substr(2);
  std::optional<std::string> attached;
  // Only the first "=" splits: "--name=a=b" gives the name "name" and the value "a=b". "--name="
  // attaches an empty value, which differs from no value at all.
  if (size_t eq = body.find('='); eq != std::string::npos) {
    attached = body.substr(eq + 1);
    body.resize(eq);
  }
  // Tested before the table lookup, and it ends the parse at once: errors later in the line go
  // unreported, while an earlier one has already been returned.
  if (body == "help" || body == "version") {
    if (attached)
      return usage(st.path, text::format("unexpected value '{}' for '--{}' found; no more were expected",
                                         text::lossy_utf8(*attached), body));
    return Exit(ParseExit{body == "help" ? ParseExit::LongHelp : ParseExit::Version, st.path, {}});
  }
  const Arg* a = st.find_long(body);
  if (!a) {
    std::string shown = text::lossy_utf8(tok);
    return usage(st.path, text::format("unexpected argument '{}' found\n\n  tip: to pass '{}' as a value, use '-- {}'",
                                       shown, shown, shown));
  }
  if (auto e = occur(st, *a)) return Exit(*e);
  switch (a->arity) {
    case Arity::Flag:
      if (attached)
        return usage(st.path, text::format("unexpected value '{}' for '{}' found; no more were expected",
                                           text::lossy_utf8(*attached), arg_display(*a)));
      break;
    case Arity::OptionalEquals:
      // A bare option takes bare_value and leaves the next token alone, so in "--opt x" the x is
      // read as a token of its own. The definition must set bare_value for this arity.
      if (auto e = take_value(st, *a, attached ? *attached : *a->bare_value)) return Exit(*e);
      break;
    default:
      if (!attached) {
        if (i + 1 >= args.size() || looks_like_option(args[i + 1])) return Exit(*missing_value(st, *a));
        // Moves the caller's index too, so parse does not read the value again as a token.
        attached = args[++i];
      }
      if (auto e = take_value(st, *a, *attached)) return Exit(*e);
      break;
  }
  return {};
}

// A cluster of short options at args[i]; the last may take a value.
std::expected<void, ParseExit> short_options(State& st, const std::vector<std::string>& args, size_t& i) {
  const std::string& tok = args[i];
  for (size_t j = 1; j < tok.size(); ++j) {
    char c = tok[j];
    if (c == 'h') return Exit(ParseExit{ParseExit::ShortHelp, st.path, {}});
    if (c == 'V') return Exit(ParseExit{ParseExit::Version, st.path, {}});
    const Arg* a = st.find_short(c);
    if (!a) return usage(st.path, text::format("unexpected argument '-{}' found", text::lossy_utf8(std::string(1, c))));
    if (auto e = occur(st, *a)) return Exit(*e);
    if (a->arity == Arity::Flag) continue;
    // What follows the letter is its value, so an option with a value ends the cluster. If a is a
    // flag and b takes a value, "-ab9" and "-ab=9" both give b the value 9, and "-ab" takes the
    // next argument.
    std::string rest = tok.substr(j + 1);
    if (rest.starts_with("=")) rest.erase(0, 1);
    if (rest.empty()) {
      if (i + 1 >= args.size() || looks_like_option(args[i + 1])) return Exit(*missing_value(st, *a));
      rest = args[++i];
    }
    if (auto e = take_value(st, *a, rest)) return Exit(*e);
    break;
  }
  return {};
}

// The subcommand named at args[i], or help on the subcommands after it.
std::expected<void, ParseExit> subcommand(State& st, const Command& program, const std::vector<std::string>& args,
                                          size_t i) {
  const std::string& tok = args[i];
  if (tok == "help") {
    std::vector<std::string> path{program.name};
    const Command* target = &program;
    for (size_t k = i + 1; k < args.size(); ++k) {
      const Command* sub = target->find_subcommand(args[k]);
      if (!sub) return usage(path, text::format("unrecognized subcommand '{}'", text::lossy_utf8(args[k])));
      target = sub;
      path.push_back(sub->name);
    }
    return Exit(ParseExit{ParseExit::LongHelp, path, {}});
  }
  const Command* sub = program.find_subcommand(tok);
  if (!sub) return usage(st.path, text::format("unrecognized subcommand '{}'", text::lossy_utf8(tok)));
  st.cur = sub;
  st.path.push_back(sub->name);
  // The name from the table is stored, not the token, because build_cli and read_command compare
  // it exactly.
  st.out.subcommand = sub->name;
  return {};
}

// The next positional argument.
std::expected<void, ParseExit> positional(State& st, const std::string& tok) {
  std::vector<const Arg*> ps = st.cur->positionals();
  if (st.next_positional >= ps.size())
    return usage(st.path, text::format("unexpected argument '{}' found", text::lossy_utf8(tok)));
  const Arg& p = *ps[st.next_positional];
  if (!st.out.sub.has(p.id)) st.given.push_back(p.id);
  if (auto e = take_value(st, p, tok)) return Exit(*e);
  // A OneOrMore positional keeps its place and takes the positionals that follow, so it has to
  // come last in the definition.
  if (p.arity != Arity::OneOrMore) ++st.next_positional;
  return {};
}

// The line as a whole: a subcommand where one is required, the checks of
// the subcommand's arguments and their defaults.
std::expected<ParsedLine, ParseExit> finish(State& st, const Command& program) {
  // With no subcommand, neither validate nor the defaults run; the result has an empty subcommand,
  // which build_cli refuses.
  if (st.cur == &program) {
    if (program.subcommand_required) {
      std::string names;
      for (const Command& c : program.subcommands) names += c.name + ", ";
      return usage(st.path, text::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}help]",
                                         program.name, names));
    }
    return st.out;
  }
  // Defaults wait until validate is done: an entry added earlier would satisfy has() and hide a
  // missing requirement. They pass through take_value, so a default that breaks its own check is
  // reported as a usage error.
  if (auto e = validate(st)) return Exit(*e);
  for (const Arg& a : st.cur->args)
    if (a.default_value && !st.out.sub.has(a.id))
      if (auto e = take_value(st, a, *a.default_value)) return Exit(*e);
  return st.out;
}

}  // namespace

std::expected<ParsedLine, ParseExit> parse(const Command& program, const std::vector<std::string>& args) {
  if (args.empty() && program.help_when_empty) return Exit(ParseExit{ParseExit::EmptyHelp, {program.name}, {}});
  State st{program, &program, {program.name}, {}, {}, 0};
  bool trailing = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& tok = args[i];
    if (!trailing && tok == "--") {
      trailing = true;
      continue;
    }
    std::expected<void, ParseExit> taken;
    // "--" only turns off option reading: the next token still names the subcommand if none has
    // been chosen and the program has some, and is a positional otherwise.
    if (!trailing && tok.starts_with("--")) taken = long_option(st, args, i);
    else if (!trailing && looks_like_option(tok)) taken = short_options(st, args, i);
    else if (st.cur == &program && !program.subcommands.empty()) taken = subcommand(st, program, args, i);
    else taken = positional(st, tok);
    if (!taken) return Exit(std::move(taken.error()));
  }
  return finish(st, program);
}

}  // namespace kestrune::cli
