/*
 * Turns the command definition into finished help, usage, usage-error and version strings; nothing
 * is written out here, and the Writer passed in only decides the styling. A command is addressed
 * by a path whose first element is the program's name, which command_at walks down to a Command.
 * render_help collects the command's parts as rows, derives one description column from their
 * plain widths, and hands them to the short or the long section layout. Both layouts break
 * descriptions with wrap, which expects the caller to have placed the first line already.
 */
#include "cli/help.hpp"

#include <algorithm>

namespace kestrune::cli {

namespace {

constexpr size_t WIDTH = 100;
constexpr size_t LONG_INDENT = 10;

// Widths are taken from `left` because `styled` may carry style sequences, which add bytes but
// take up no columns on the screen.
struct Row {
  std::string left;    // plain text, for the widths
  std::string styled;  // what is written
  std::string help;
};

// A subcommand shows its own options first, then the program's global ones. For the program itself
// the second step is skipped, since its globals are already among its own options and would be
// listed twice.
std::vector<const Arg*> shown_options(const Command& program, const Command& cmd) {
  std::vector<const Arg*> opts = cmd.options_in_order();
  if (&cmd != &program)
    for (const Arg* g : program.options_in_order())
      if (g->global) opts.push_back(g);
  return opts;
}

// "  -x, " is six characters, the same as the blank used without a short name, so the long names
// line up either way.
std::string option_left(const Arg& a) {
  std::string s = a.short_name ? std::string("  -") + a.short_name + ", " : std::string(6, ' ');
  return s + arg_display(a);
}

// Notes follow the help text with one space between, and without a leading space when there is no
// help. Help "Level", default "3" and values a and b give "Level [default: 3] [possible values: a,
// b]".
std::string option_help(const Arg& a) {
  std::string h = a.help;
  auto add = [&](const std::string& note) { h += (h.empty() ? "" : " ") + note; };
  if (a.default_value) add("[default: " + *a.default_value + "]");
  if (!a.possible_values.empty()) {
    std::string list;
    for (const std::string& v : a.possible_values) list += (list.empty() ? "" : ", ") + v;
    add("[possible values: " + list + "]");
  }
  return h;
}

// The option names of a left column in bold, the value placeholder plain.
std::string style_left(const std::string& left, const Writer& w) {
  size_t start = left.find_first_not_of(' ');
  if (!w.colour() || start == std::string::npos || left[start] == '<') return left;
  // Without a placeholder find_first_of gives npos, which min turns into the full length. For "
  // -o, --output <DIR>" the end is first 15, then moves back over the space to 14, so only "-o,
  // --output" is bold.
  size_t end = std::min(left.find_first_of("<[", start), left.size());
  while (end > start && left[end - 1] == ' ') --end;
  return left.substr(0, start) + w.styled(left.substr(start, end - start), Style::Bold) + left.substr(end);
}

std::string heading(const std::string& text, const Writer& w) { return w.styled(text, Style::BoldUnderline); }

// `column` must not be smaller than the plain width of a row that has help: the padding is an
// unsigned subtraction and would wrap to a huge length. render_help ensures this by taking the
// widest row plus 2.
void short_section(std::string& out, const std::string& title, const std::vector<Row>& rows, size_t column,
                   const Writer& w) {
  if (rows.empty()) return;
  out += "\n\n" + heading(title, w);
  for (const Row& r : rows) {
    out += "\n" + r.styled;
    if (r.help.empty()) continue;
    out += std::string(column - r.left.size(), ' ');
    out += wrap(r.help, WIDTH - column, column);
  }
}

void long_section(std::string& out, const std::string& title, const std::vector<Row>& rows, const Writer& w) {
  if (rows.empty()) return;
  out += "\n\n" + heading(title, w);
  bool first = true;
  for (const Row& r : rows) {
    if (!first) out += "\n";
    first = false;
    out += "\n" + r.styled;
    if (!r.help.empty()) out += "\n" + std::string(LONG_INDENT, ' ') + wrap(r.help, WIDTH - LONG_INDENT, LONG_INDENT);
  }
}

}  // namespace

// `width` does not include `indent`, so callers pass the total width less the indent. The first
// line gets no indent, and empty lines stay empty instead of carrying trailing spaces.
std::string wrap(const std::string& text, size_t width, size_t indent) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Each source line is broken on its own, at the last space that fits.
    while (line.size() > width) {
      // The search includes index `width` itself, so a piece of exactly `width` characters still
      // fits. With width 11, "hello world foo" is cut at index 11 into "hello world" and "foo";
      // with width 10 it is cut at 5.
      size_t cut = line.rfind(' ', width);
      // A word longer than the width is not split: the cut moves to the next space after it, and
      // without one the line stays overlong.
      if (cut == std::string::npos || cut == 0) cut = line.find(' ', width);
      if (cut == std::string::npos) break;
      lines.push_back(line.substr(0, cut));
      line.erase(0, cut + 1);
    }
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n" + (lines[i].empty() ? std::string() : std::string(indent, ' '));
    out += lines[i];
  }
  return out;
}

// Starts at index 1 because path[0] is the program's name. A name that matches no subcommand is
// skipped, so the result is the deepest command found. The reference points into `program`, which
// must outlive it.
const Command& command_at(const Command& program, const std::vector<std::string>& path) {
  const Command* c = &program;
  for (size_t i = 1; i < path.size(); ++i)
    if (const Command* sub = c->find_subcommand(path[i])) c = sub;
  return *c;
}

std::string usage_line(const Command& program, const std::vector<std::string>& path) {
  const Command& cmd = command_at(program, path);
  std::string out;
  for (const std::string& p : path) out += (out.empty() ? "" : " ") + p;
  // The -h and -V rows are added by render_help and do not count here, so a command with no other
  // options gets no [OPTIONS].
  if (!shown_options(program, cmd).empty()) out += " [OPTIONS]";
  for (const Arg* p : cmd.positionals()) out += " " + arg_display(*p);
  if (!cmd.subcommands.empty()) out += " <COMMAND>";
  return out;
}

std::string render_help(const Command& program, const std::vector<std::string>& path, bool long_help, const Writer& w) {
  const Command& cmd = command_at(program, path);
  std::string out = long_help && !cmd.long_about.empty() ? wrap(cmd.long_about, WIDTH, 0) : cmd.about;
  out += "\n\n" + heading("Usage:", w) + " " + usage_line(program, path);

  std::vector<Row> commands, arguments, options;
  for (const Command& sub : cmd.subcommands) {
    std::string about = sub.about;
    if (!sub.aliases.empty()) {
      std::string list;
      for (const std::string& a : sub.aliases) list += (list.empty() ? "" : ", ") + a;
      about += " [aliases: " + list + "]";
    }
    std::string left = "  " + sub.name;
    commands.push_back({left, "  " + w.styled(sub.name, Style::Bold), about});
  }
  if (!cmd.subcommands.empty())
    commands.push_back({"  help", "  " + w.styled("help", Style::Bold), std::string(HELP_COMMAND_ABOUT)});
  for (const Arg* p : cmd.positionals()) {
    std::string left = "  " + arg_display(*p);
    arguments.push_back({left, left, option_help(*p)});
  }
  for (const Arg* o : shown_options(program, cmd)) {
    std::string left = option_left(*o);
    options.push_back({left, style_left(left, w), option_help(*o)});
  }
  std::string help_left = "  -h, --help";
  std::string version_left = "  -V, --version";
  options.push_back({help_left, style_left(help_left, w), std::string(long_help ? HELP_LONG_TEXT : HELP_SHORT_TEXT)});
  options.push_back({version_left, style_left(version_left, w), std::string(VERSION_TEXT)});

  // One description column for the sections laid out side by side.
  size_t column = 0;
  // The long help sets only the commands side by side, so its wide option names must not push the
  // command column out. In the short help a widest row of 20 characters gives column 22.
  for (const auto* rows : {&commands, &arguments, &options}) {
    if (long_help && rows != &commands) continue;
    for (const Row& r : *rows) column = std::max(column, r.left.size() + 2);
  }

  short_section(out, "Commands:", commands, column, w);
  if (long_help) {
    long_section(out, "Arguments:", arguments, w);
    long_section(out, "Options:", options, w);
    if (!cmd.after_long_help.empty()) out += "\n\n" + cmd.after_long_help;
  } else {
    short_section(out, "Arguments:", arguments, column, w);
    short_section(out, "Options:", options, column, w);
  }
  return out + "\n";
}

std::string render_usage_error(const Command& program, const std::vector<std::string>& path, const std::string& message,
                               const Writer& w) {
  return w.styled("error:", Style::BoldRed) + " " + message + "\n\n" + heading("Usage:", w) + " " +
         usage_line(program, path) + "\n\nFor more information, try '" + w.styled("--help", Style::Bold) + "'.\n";
}

std::string version_text(const Command& program) { return program.name + " " + program.version + "\n"; }

}  // namespace kestrune::cli
