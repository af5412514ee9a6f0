/*
 * Turns the strings the parser collected into the typed records the drivers receive. build_cli
 * checks the subcommand name, wraps that subcommand's table in a Reader and lets read_command fill
 * the matching record. The Reader moves values out of the table and keeps the first failure
 * instead of returning it, so the read functions run to their end and build_cli must look at
 * error() before it uses the record. Program-wide options come from a second table with its own
 * Reader.
 */
#include "cli/parsed.hpp"

#include "core/base/text.hpp"

namespace kestrune::cli {

namespace {

// Takes each value out of the parsed table once, by id. The first failure is
// kept and ends the build.
class Reader {
 public:
  explicit Reader(Matches& m) : m_(m) {}

  const std::optional<std::string>& error() const { return error_; }

  // Presence alone decides; the stored text is not looked at. A second call with the same id gives
  // false, because the first removed the entry.
  bool flag(const std::string& id) { return !take_all(id).empty(); }

  std::optional<fs::path> optional_path(const std::string& id) {
    auto v = take_one(id);
    if (!v) return std::nullopt;
    return fs::path(*v);
  }

  // Notes the error and hands back an empty path when the id is absent, so the caller carries on;
  // build_cli then drops the half-filled record.
  fs::path path(const std::string& id) {
    if (auto p = optional_path(id)) return *p;
    missing(id);
    return {};
  }

  std::vector<fs::path> paths(const std::string& id) {
    std::vector<fs::path> out;
    for (std::string& v : take_all(id)) out.emplace_back(std::move(v));
    return out;
  }

  std::optional<std::string> optional_text(const std::string& id) { return take_one(id); }

  // Gives nullopt both for an absent id and for a value that parse refuses; only error_ tells the
  // two apart. The result type comes from what parse returns, which must have a value_type and an
  // error that converts to text.
  template <class F>
  auto optional_parsed(const std::string& id, F parse) -> std::optional<typename decltype(parse(""))::value_type> {
    auto v = take_one(id);
    if (!v) return std::nullopt;
    auto r = parse(*v);
    if (!r) {
      if (!error_) error_ = r.error();
      return std::nullopt;
    }
    return *std::move(r);
  }

  template <class F>
  auto parsed(const std::string& id, F parse) -> typename decltype(parse(""))::value_type {
    if (auto v = optional_parsed(id, parse)) return *std::move(v);
    if (!error_) missing(id);
    return {};
  }

 private:
  std::vector<std::string> take_all(const std::string& id) {
    auto it = m_.values.find(id);
    if (it == m_.values.end()) return {};
    std::vector<std::string> out = std::move(it->second);
    m_.values.erase(it);
    return out;
  }
  // Keeps the first value and drops the rest. The parser refuses a second occurrence of an option
  // that is not repeatable, so nothing is lost for those.
  std::optional<std::string> take_one(const std::string& id) {
    auto all = take_all(id);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
  }
  void missing(const std::string& id) {
    if (!error_) error_ = "the following required argument was not provided: " + id;
  }

  Matches& m_;
  std::optional<std::string> error_;
};

Secret read_secret(Reader& r) {
  Secret s;
  s.password = r.optional_text("password");
  s.password_file = r.optional_path("password_file");
  s.password_stdin = r.flag("password_stdin");
  // The empty cell is made here, before the record is copied, so later copies point to the same
  // cell and see a password stored through any one of them.
  s.typed_password = std::make_shared<std::optional<std::string>>();
  s.name_encoding = r.optional_parsed("name_encoding", name_encoding_from_name);
  return s;
}

Target read_target(Reader& r) {
  Target t;
  t.archives = r.paths("archives");
  t.output = r.optional_path("output");
  t.parts = r.flag("parts");
  t.secret = read_secret(r);
  return t;
}

Keep read_keep(Reader& r) { return Keep{r.flag("keep_archive")}; }

Replace read_replace(Reader& r) {
  Replace p;
  p.replace = r.flag("replace");
  p.skip_existing = r.flag("skip_existing");
  p.keep_both = r.flag("keep_both");
  return p;
}

// keep_free must have been typed or filled in from a default by now; without a value the build
// fails as a missing argument.
Space read_space(Reader& r) { return Space{r.parsed("keep_free", parse_size)}; }

// Compares with the output of shell_name, so reading and writing a name can't drift apart. The
// match is exact: "zsh" is found, "Zsh" is refused. A new Shell value needs an entry in this list
// as well as a case in shell_name.
Parsed<Shell> shell_from_name(std::string_view name) {
  for (Shell s : {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell, Shell::Zsh})
    if (shell_name(s) == name) return s;
  return std::unexpected(text::format("invalid value '{}' for '<SHELL>'", name));
}

CliCommand read_command(const std::string& name, Reader& r) {
  if (name == "extract") {
    Extract e;
    e.target = read_target(r);
    e.keep = read_keep(r);
    e.replace = read_replace(r);
    e.verify_first = r.flag("verify_first");
    e.sha256 = r.optional_parsed("sha256", parse_sha256);
    e.no_checksum_file = r.flag("no_checksum_file");
    e.space = read_space(r);
    e.yes = r.flag("yes");
    e.nested = r.flag("nested");
    e.only = r.paths("only");
    e.exclude = r.paths("exclude");
    e.skip_damaged = r.flag("skip_damaged");
    e.salvage = r.flag("salvage");
    e.wait_for_space = r.optional_parsed("wait_for_space", parse_duration);
    e.writers = r.optional_parsed("writers", parse_writers);
    return e;
  }
  if (name == "check") {
    Check c;
    c.target = read_target(r);
    c.keep = read_keep(r);
    c.replace = read_replace(r);
    c.space = read_space(r);
    c.json = r.flag("json");
    return c;
  }
  if (name == "list") {
    List l;
    l.archives = r.paths("archives");
    l.secret = read_secret(r);
    l.json = r.flag("json");
    return l;
  }
  if (name == "test") {
    Test t;
    t.archives = r.paths("archives");
    t.secret = read_secret(r);
    return t;
  }
  if (name == "restore") {
    Restore s;
    s.archive = r.path("archive");
    s.output = r.optional_path("output");
    s.password = r.optional_text("password");
    s.password_file = r.optional_path("password_file");
    s.password_stdin = r.flag("password_stdin");
    return s;
  }
  if (name == "pack") {
    Pack p;
    p.folder = r.path("folder");
    p.output = r.optional_path("output");
    p.level = r.optional_parsed("level", parse_level);
    p.store = r.flag("store");
    p.check = r.flag("check");
    p.keep_source = r.flag("keep_source");
    p.remove_sources = r.flag("remove_sources");
    p.yes = r.flag("yes");
    p.keep_free = r.parsed("keep_free", parse_size);
    p.keep_hard_links = r.flag("keep_hard_links");
    p.drop_metadata = r.flag("drop_metadata");
    p.allow_sparse = r.flag("allow_sparse");
    p.restore = r.flag("restore");
    p.into = r.optional_path("into");
    p.finish = r.flag("finish");
    return p;
  }
  if (name == "completions") return Completions{r.parsed("shell", shell_from_name)};
  // Reached for "man" and for any name without a branch above. build_cli refuses names outside its
  // own list, so a name added there needs a branch here too.
  return Man{};
}

}  // namespace

std::string_view shell_name(Shell s) {
  switch (s) {
    case Shell::Bash:
      return "bash";
    case Shell::Elvish:
      return "elvish";
    case Shell::Fish:
      return "fish";
    case Shell::PowerShell:
      return "powershell";
    case Shell::Zsh:
      return "zsh";
  }
  return "bash";
}

std::expected<Cli, std::string> build_cli(ParsedLine parsed) {
  static const char* const NAMES[] = {"extract", "check", "list", "test", "restore", "pack", "completions", "man"};
  if (parsed.subcommand.empty()) return std::unexpected("a subcommand is required but one was not provided");
  bool known = false;
  for (const char* n : NAMES) known = known || parsed.subcommand == n;
  if (!known)
    return std::unexpected(text::format("the subcommand '{}' wasn't recognized", text::lossy_utf8(parsed.subcommand)));
  Reader sub(parsed.sub);
  CliCommand command = read_command(parsed.subcommand, sub);
  if (sub.error()) return std::unexpected(*sub.error());
  // Only a flag is read from this table, and flag() can't set an error, so no check follows.
  Reader program(parsed.program);
  Cli cli{std::move(command), program.flag("quiet")};
  return cli;
}

}  // namespace kestrune::cli
