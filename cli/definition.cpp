/*
 * Builds the whole command line as a table of data: commands with their arguments, conflicts,
 * value checks, help texts and examples, plus the lookups that search it. cli_command makes the
 * root and has subcommands append one Command per builder function; options that several commands
 * share come from common add functions, so a change there reaches each command that calls them.
 * Arguments and groups refer to one another by id strings, which are stored as given and not
 * checked when added. The order of calls matters, because a Command numbers its options and
 * subcommands as they arrive and options_in_order sorts by that number.
 */
#include "cli/definition.hpp"

#include <algorithm>

#include "cli/values.hpp"

#ifndef KESTRUNE_VERSION
// Stands in when the build defines no version; cli_command copies the value into the root command.
#define KESTRUNE_VERSION "0.0.0"
#endif

namespace kestrune::cli {

// ---- The table's own operations ----

Command& Command::add_arg(Arg a) {
  // Positionals get no number, because their order is simply their order in args. Options and
  // subcommands draw from the same counter, so an option added after eight subcommands is numbered
  // after all of them. The kind is tested before the argument is moved away.
  if (!a.positional()) a.display_order = next_order_++;
  args.push_back(std::move(a));
  return *this;
}

Command& Command::add_group(Group g) {
  // A group holds ids, not pointers, so it may name arguments that are added later, as the pack
  // group does.
  groups.push_back(std::move(g));
  return *this;
}

Command& Command::add_subcommand(Command c) {
  // The number is set on the parameter before it is moved into the list. It belongs to the
  // parent's counter; the subcommand's own options were already numbered by its own counter while
  // it was built.
  c.display_order = next_order_++;
  subcommands.push_back(std::move(c));
  return *this;
}

const Arg* Command::find_arg(std::string_view id) const {
  // Matches the id, which is written with underscores, and not the option name: "keep_free" finds
  // the argument, "keep-free" does not. The pointer leads into args, so it does not outlast this
  // Command, and adding another argument may invalidate it. Null means no such id.
  for (const Arg& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

const Arg* Command::find_long(std::string_view long_name) const {
  // Positionals have an empty long name. Without the test for that, a search for an empty name
  // would return the first positional instead of null.
  for (const Arg& a : args)
    if (!a.long_name.empty() && a.long_name == long_name) return &a;
  return nullptr;
}

const Arg* Command::find_short(char c) const {
  // Zero marks an argument without a short letter, so a search for the character zero must not
  // match one of those.
  for (const Arg& a : args)
    if (a.short_name != 0 && a.short_name == c) return &a;
  return nullptr;
}

const Group* Command::find_group(std::string_view id) const {
  // Groups are found by id as arguments are, but in a separate list. An id such as
  // "restore_or_finish" is therefore found here and not by find_arg.
  for (const Group& g : groups)
    if (g.id == id) return &g;
  return nullptr;
}

const Command* Command::find_subcommand(std::string_view name) const {
  for (const Command& c : subcommands) {
    // Names and aliases are compared command by command, so "x" and "extract" both return the
    // extract command. If an alias of an earlier command equalled the name of a later one, the
    // earlier command would win; a new alias must therefore differ from the existing names and
    // aliases.
    if (c.name == name) return &c;
    for (const std::string& alias : c.aliases)
      if (alias == name) return &c;
  }
  return nullptr;
}

bool Command::conflicting(std::string_view a, std::string_view b) const {
  // Looks at one direction only: whether the argument with the first id lists the second. An
  // unknown id has no argument and counts as no conflict.
  auto declared = [&](std::string_view on, std::string_view other) {
    const Arg* arg = find_arg(on);
    return arg && std::find(arg->conflicts.begin(), arg->conflicts.end(), other) != arg->conflicts.end();
  };
  // Asking in both directions lets the table declare a conflict once. For example, store lists
  // level while level lists nothing, yet conflicting("level", "store") is true through the second
  // call.
  return declared(a, b) || declared(b, a);
}

std::vector<const Arg*> Command::options_in_order() const {
  std::vector<const Arg*> out;
  for (const Arg& a : args)
    if (!a.positional()) out.push_back(&a);
  // A stable sort keeps the order of args between options with equal numbers. Options added
  // through add_arg already have rising numbers, so for them the sort changes nothing; it matters
  // when display_order was set in another way.
  std::stable_sort(out.begin(), out.end(),
                   [](const Arg* x, const Arg* y) { return x->display_order < y->display_order; });
  return out;
}

// The result keeps the order in which the positionals were added, so a command with more than one
// has to add them in the order they are to be read.
std::vector<const Arg*> Command::positionals() const {
  std::vector<const Arg*> out;
  for (const Arg& a : args)
    if (a.positional()) out.push_back(&a);
  return out;
}

std::string arg_display(const Arg& a) {
  // Gives "<ARCHIVE>..." for a positional that takes one or more values and "<FOLDER>" for one
  // that takes a single value.
  if (a.positional()) return "<" + a.value_name + ">" + (a.arity == Arity::OneOrMore ? "..." : "");
  // The short letter is used only when there is no long name, so an option needs at least one of
  // the two. The std::string around the dash is needed: a string literal plus a char would be
  // pointer arithmetic, not joined text.
  std::string name = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
  switch (a.arity) {
    case Arity::Flag:
      return name;
    case Arity::OptionalEquals:
      // The brackets hold the equals sign as well, as in "--wait-for-space[=<DURATION>]", because
      // the value can be left out together with it.
      return name + "[=<" + a.value_name + ">]";
    // Covers options with one value and repeated ones alike: --output gives "--output <DIR>" and
    // --only gives "--only <PATH>", with no mark that it may be repeated.
    default:
      return name + " <" + a.value_name + ">";
  }
}

// Lays out two columns, with the second one starting at width, counted from the start of the line
// and including the two leading spaces. The result has no line break at the end, so callers add
// their own before appending more. Descriptions are not wrapped here: each element of lines
// becomes one output line. Widths are counted in bytes, which fits the ASCII commands in the
// tables.
std::string aligned_rows(const std::vector<Example>& rows, size_t width) {
  std::string out;
  const std::string indent(width, ' ');
  for (const Example& row : rows) {
    // The break goes before each row but the first. A row writes at least its two leading spaces,
    // so out is empty only before the first one.
    if (!out.empty()) out += '\n';
    std::string line = "  " + row.command;
    // A row may have no description, as the --verify-first example does. It has to be handled
    // here, because the code below reads lines[0].
    if (row.lines.empty()) {
      out += line;
      continue;
    }
    // The comparison is strict so that at least one space separates the columns. With a width of
    // 39, "  kestrune extract game.zip" has 27 characters and is padded with 12 spaces, while a
    // line of exactly 39 would touch its description and so takes the other branch.
    if (line.size() < width) {
      line.resize(width, ' ');
      out += line + row.lines[0];
    } else {
      // The command is too long for its column, so the description starts on the next line, at the
      // same column as in the other rows.
      out += line + "\n" + indent + row.lines[0];
    }
    for (size_t i = 1; i < row.lines.size(); ++i) out += "\n" + indent + row.lines[i];
  }
  return out;
}

// The shared width of 39 puts the descriptions in the same column in the help of each command.
std::string examples_block(const std::vector<Example>& examples) { return "Examples:\n" + aligned_rows(examples, 39); }

namespace {

// The option groups that several subcommands share, each with its group.
void add_target_options(Command& cmd);
// Declared ahead because the subcommand builders call these before their definitions. The
// definitions stand in a second unnamed namespace further down, which is the same namespace within
// one translation unit, so they match.
void add_secret_options(Command& cmd);
void add_keep_options(Command& cmd);
void add_replace_options(Command& cmd);
void add_space_options(Command& cmd);

// Joins the texts with one blank line between them and none at the end. The views are copied into
// out before the function returns, so temporary strings may be passed, as extract_command and
// pack_command do.
std::string paragraphs(std::initializer_list<std::string_view> ps) {
  std::string out;
  for (std::string_view p : ps) {
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

// Turns a parser into a check: nothing returned means the value is accepted, a text is the reason
// it is refused. The parsed result is dropped, so code that needs the value has to parse the text
// again. The parser is captured by value because the check is stored in the table and outlives
// this call.
template <class F>
ValueCheck checker(F parse) {
  return [parse](std::string_view v) -> std::optional<std::string> {
    auto r = parse(v);
    if (r) return std::nullopt;
    return r.error();
  };
}

// Sets neither an arity nor a value name, so the defaults of Arg apply. Short letters, conflicts
// and hints are added around it through with.
Arg flag(std::string id, std::string long_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  return a;
}

Arg option(std::string id, std::string long_name, std::string value_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  // One value is the starting point; options that repeat or take an optional value change the
  // arity afterwards inside with.
  a.arity = Arity::Single;
  a.help = std::move(help);
  return a;
}

Arg positional(std::string id, std::string value_name, Arity arity, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.arity = arity;
  // Positionals made here are required and have no long name. An optional one would have to clear
  // the flag afterwards.
  a.required = true;
  a.help = std::move(help);
  return a;
}

// Lets an argument be built and adjusted within one expression: the value is taken by copy or
// move, changed by the function and returned. The changes are complete before add_arg receives the
// argument, so add_arg sees the final one.
template <class T>
T with(T v, auto&& f) {
  f(v);
  return v;
}

// Shared by restore_command and add_secret_options, so the wording is the same wherever
// --password-file is offered.
constexpr std::string_view PASSWORD_FILE_HELP =
    "Read the password from the first line of this file. On Linux and macOS a file that every user can read is "
    "refused (chmod 600 it)";
// Meant to follow a first sentence that differs per command, so that sentence has to end with a
// full stop and a space. The name of the environment variable is plain text here, and changing it
// in the code that reads it does not change the help.
constexpr std::string_view PASSWORD_OPTION_TAIL =
    "If omitted, Kestrune prompts for it with hidden input, which is preferred: this value is visible to other "
    "programs. The KESTRUNE_PASSWORD environment variable is read when no password option is given";

// Used for extraction and for packing with the same id, default and check; only the help differs.
// The default is written the way a user would type a size.
Arg keep_free_option(std::string help) {
  return with(option("keep_free", "keep-free", "SIZE", std::move(help)), [](Arg& a) {
    a.kind = ValueKind::Text;
    a.default_value = "2GB";
    a.check = checker(parse_size);
  });
}

// ---- Subcommands ----

// How an extraction runs: the plan and prompt, what is kept or replaced, the
// wait for space, several archives, --parts and --nested.
std::string extract_help_running() {
  // Comes first in the long help because it opens with the one-sentence summary. Each comma ends a
  // paragraph, while neighbouring literals without one are joined, so a lost comma silently merges
  // two paragraphs. The "1 hour by default" given for --wait-for-space repeats the bare_value set
  // in add_extract_run_options, and the two have to change together.
  return paragraphs({
      "Extract an archive, removing it progressively.",
      "Prints the space plan and asks for confirmation before starting. After an interruption by Ctrl+C, a crash or "
      "a full disk, run the same command to resume.",
      "With --keep-archive the archive is not modified and no confirmation is needed; free space is required for all "
      "extracted files.",
      "Files already in the destination folder are never overwritten unless --replace is given. Then they are moved "
      "into a .kestrune-replaced folder there before anything is extracted, and deleted when the extraction "
      "completes. restore moves them back, except where a file extracted in place, and no longer in the archive, "
      "took their path. A folder is never replaced.",
      "With --wait-for-space, an extraction that has started and then runs out of space (or is resumed with too "
      "little) prints how much more is needed and waits, checking the free space every few seconds, and resumes when "
      "it is there, exactly as running the same command again would. It gives up when one wait has lasted the time "
      "given, 1 hour by default, and exits as it would without the option. Ctrl+C stops waiting; the progress stays "
      "saved. A fresh extraction whose plan does not fit still exits with status 3 at once.",
      "Several archives are extracted one after another. The space for each one is checked just before it starts, "
      "and the first one that does not complete stops the run.",
      "With --parts, the archives given are the parts of one split archive (.7z.001, .zip.001, .z01 and .zip, or RAR "
      "volumes) whose parts are in different folders or on different drives, in any order. The first part must be "
      "among them; a part not given is found by name next to the first part or next to a part given. A part found "
      "nowhere, or found twice, stops the run before anything is modified. Each part is freed on its own drive as "
      "the extraction passes it, and the space check counts only what is freed on the destination's drive. Progress "
      "files stay next to the first part, and a resume uses the parts where the run found them, with or without "
      "--parts. A compressed tar split across folders is refused.",
      "With --nested, once the archives given are done, the files each one wrote are checked by name and signature "
      "for archives, and those are extracted too, each in its own folder next to it. One level only: archives inside "
      "those are not scanned. A split set counts once, by its first volume, and only names with an archive extension "
      "are considered, so a .jar or a .docx is left alone. A bare .xz, .zst, .gz or .bz2 is left alone; a .tar.xz "
      "and the like must hold a tar.",
  });
}

// The checks of the whole archive before anything is modified.
std::string extract_help_checksums() {
  // The order in which checksum files are looked for is described here as plain text, and a
  // shorter list of the same names stands in the help of --no-checksum-file. Neither is built from
  // the code that does the search, so a new name has to be added by hand in both.
  return paragraphs({
      "With --sha256, the archive is read once in full before anything is modified, and the run stops with nothing "
      "changed if its SHA-256 differs from the one given, which usually means a partial or different download. For a "
      "single file it is the file's hash; for a split set it is the hash of all volumes joined in order, as `cat "
      "game.7z.* | sha256sum` gives it. An extraction that is being resumed has already cut the archive, so its hash "
      "can no longer match: the check is skipped with a note.",
      "Without --sha256, a checksum file next to the archive is used the same way when it lists the archive by name. "
      "These are looked for in order, and the first that lists the archive is used: ARCHIVE.sha256, ARCHIVE.sha512, "
      "then SHA256SUMS, sha256sums.txt, SHA256SUMS.txt and sha256sums, then SHA512SUMS, sha512sums.txt, "
      "SHA512SUMS.txt and sha512sums. Lines are as sha256sum or sha512sum writes them (`HEX  NAME` or `HEX *NAME`; "
      "ARCHIVE.sha256 and ARCHIVE.sha512 may hold the hash alone), and each hash is read as SHA-256 or SHA-512 by its "
      "length. For a split set, a line for a volume is that volume's hash, and a line for the name without the "
      "volume number (game.7z for game.7z.001) is the hash of all volumes joined, which game.7z.sha256 or "
      "game.7z.sha512 may also hold, each looked for right after the first volume's file of the same kind. Volumes "
      "the file does not list are not checked. The file can only stop a run: nothing else is skipped because it "
      "matched. --no-checksum-file turns this off.",
      "Whatever the options, a new extraction also checks an .sfv file next to the archive, named after it "
      "(ARCHIVE.sfv, or its name with the last one or two extensions replaced by .sfv, as game.sfv for "
      "game.part1.rar) and listing one of its volumes. The run stops with nothing modified if a volume of the set it "
      "lists is missing, if one of the archive's volumes is not in it, or if a volume's CRC-32 differs.",
  });
}

// --only and --exclude, and going past damaged entries.
std::string extract_help_selection_and_damage() {
  // The options named as not combinable with --skip-damaged repeat its conflicts list in
  // add_extract_run_options. That --only and --exclude imply --keep-archive is stated in the help
  // alone: nothing in this table switches keep_archive on for them.
  return paragraphs({
      "With --only, only the entries given, and everything inside the folders among them, are extracted, with paths "
      "as list shows them. A path may hold wildcards: * and ? match within one name, and ** matches any number of "
      "folders, so '*.txt' is the .txt files at the top and '**/*.txt' those in every folder. Folders are separated "
      "by /, matching is case-sensitive, [ and ] are plain characters, and * and ? cannot be escaped. --exclude "
      "leaves out what its paths match, from everything or from what --only picks. Quote patterns so the shell does "
      "not expand them. An --only pattern that matches nothing is refused before anything is written; an --exclude "
      "that matches nothing is noted. The archive is kept, as with --keep-archive, which --only and --exclude imply: "
      "the entries left out remain in it. A hard link given brings its target along. An interrupted extraction "
      "resumes with the same entries.",
      "An entry whose data does not decode stops the extraction where it is. With --skip-damaged it does not: what "
      "decoded of the entry is saved under its name plus .damaged, never under its own name, the extraction "
      "continues, and the end of the run lists every such entry with how many bytes were saved, leaves the list in "
      "the output folder as kestrune-damaged-entries.txt, and exits with status 6. A solid 7z block goes on past a "
      "file that decodes to its end and only fails its checksum, so every other file of the block is still "
      "extracted. Where the block's decoder itself fails, nothing after that point can be decoded: the files after "
      "it in the same block are lost with nothing saved. This cannot be undone: the data of such entries is removed "
      "from the archive like every other entry's, so no other program can try to read it again, and restore cannot "
      "bring it back. It is never the default, it is asked about with the confirmation, and an interrupted "
      "extraction goes past damage only when --skip-damaged is given again. With --keep-archive nothing is removed, "
      "so nothing is lost by it.",
      "Before an entry is given up on, it is decoded a second time and has to fail at the same byte in the same way. "
      "That rules out a fault that does not repeat on a second read, including a misread the operating system's "
      "cache kept: on a local drive the second pass reads the archive from the disk, past the cache. On a network "
      "share, a FUSE or overlay file system, or where the system refuses to read past its cache, it cannot, so an "
      "entry that fails there stops the run with nothing cut. It does not rule out a failing drive that returns the "
      "same wrong bytes every time.",
      "It covers ZIP entries that are stored or deflated, and 7z blocks that are stored or in LZMA, LZMA2, bzip2, "
      "Deflate or PPMd, with or without a BCJ or Delta filter. Other methods are never taken for damaged, and stop "
      "the extraction as without it. A tar has no checksums to find damage with. A compressed tar, a RAR archive and "
      "an encrypted archive refuse it, and it cannot be combined with --replace, --skip-existing or --keep-both. "
      "Damage to the archive's index or headers is refused before anything is extracted, as without it.",
  });
}

// Reading a ZIP without its index, and a tar from standard input.
std::string extract_help_salvage_and_pipe() {
  // The closing list of what a pipe does not accept has no counterpart in the table. A dash is a
  // value of ARCHIVE and not an option, so the conflicts lists, which work on ids, cannot express
  // it. A new extract option that makes no sense for a stream has to be added to this sentence.
  return paragraphs({
      "With --salvage, a ZIP whose index (central directory) is missing or damaged, such as a download that stopped "
      "early, is read from the front, entry by entry, instead of being refused. Every entry whose header and data are "
      "all there and whose CRC-32 matches is written, in every compression method extraction decodes; encrypted "
      "entries are decrypted with the password given (--password, --password-file or --password-stdin; salvage does "
      "not prompt). When the header has no sizes, they are taken from a data descriptor or from where the compressed "
      "stream ends. Entries that are cut off, damaged, encrypted without the password or in another method are "
      "skipped and listed, on screen and in kestrune-damaged-entries.txt "
      "in the output folder, and the run exits with status 6; so does a run on an archive that ends before its "
      "index, since entries stored after the end cannot be named. A ZIP whose index is intact is read as the index "
      "lists it, and the run says so. Of two entries of one name, as in an archive that was added to, the later one "
      "is the file. --keep-free is kept while each file is written, so an entry that holds more than its header says "
      "stops the run before the reserve is used. The archive is only read, never modified, and nothing in the output "
      "folder is replaced. Names that would leave the output folder are refused as in any extraction.",
      "With - as the archive, a tar, .tar.gz, .tar.bz2, .tar.xz or .tar.zst is read from standard input and each "
      "entry is written as it arrives, as in `curl -L URL | kestrune extract -`, so the archive is never stored on "
      "disk. Kestrune itself does not use the network. The format is told from the first bytes. Without -o the files "
      "go into the current folder. A ZIP or 7z keeps its index at its end, which a pipe delivers last, so it is "
      "refused with nothing written: save it to a file and extract that. A pipe cannot be resumed and nothing of it "
      "is journaled. Each file is flushed before it gets its own name, so a file under its own name is always whole: "
      "on Linux it has no name at all until then, elsewhere it is written under its name plus .kestrune-pipe- and "
      "16 random hexadecimal digits, and renamed. Anything already at an entry's path is kept as it is and listed at "
      "the end. A run that stops leaves "
      "the files it finished, and running the same command again reads the whole stream again and adds only what is "
      "missing. The size of a stream is not known before it ends, so there is no space plan: before each file, its "
      "size from the tar header plus --keep-free is checked against the free space, and the run stops with status 3 "
      "at the first file that does not fit, or when the disk fills while one is written, keeping the files before "
      "it. A stream that ends before the tar's end marker, or whose compression does not decode to its end, exits "
      "with status 4. A hard link whose target this run did not write is not made; the run lists it and exits with "
      "status 6. It takes no other archive and none of --keep-archive, --replace, --only, --exclude, --nested, "
      "--verify-first, --sha256, --skip-damaged, --salvage, --wait-for-space, a password or --name-encoding.",
  });
}

// --verify-first, --sha256 and --no-checksum-file.
void add_extract_check_options(Command& c) {
  c.add_arg(flag("verify_first", "verify-first", "Verify every entry before modifying the archive"));
  // The check receives only the text typed, so it can refuse a malformed hash but says nothing
  // about the archive.
  c.add_arg(with(option("sha256", "sha256", "HEX",
                        "Read the whole archive first and stop, with nothing modified, unless its SHA-256 is HEX. For "
                        "a split set, the hash of all volumes joined in order. Skipped when resuming. Takes one "
                        "archive"),
                 [](Arg& a) {
                   a.kind = ValueKind::Text;
                   a.check = checker(parse_sha256);
                 }));
  // Its id is among the conflicts of --salvage, as is that of --sha256, so neither can be given
  // when the archive is read without its index.
  c.add_arg(flag("no_checksum_file", "no-checksum-file",
                 "Do not look for ARCHIVE.sha256, ARCHIVE.sha512, SHA256SUMS, sha256sums.txt, SHA512SUMS, "
                 "sha512sums.txt and the like next to the archive, which is otherwise checked like --sha256 when it "
                 "lists the archive. An .sfv file is still checked"));
}

// What the run does besides the checks: prompts, nesting, selection, damage,
// salvage, waiting and writer threads.
void add_extract_run_options(Command& c) {
  // The short letter is per command: pack declares its own yes with the same letter and a
  // different help text.
  c.add_arg(with(
      flag("yes", "yes", "Skip the confirmation prompt (required outside a terminal, unless --keep-archive is given)"),
      [](Arg& a) { a.short_name = 'y'; }));
  // Lists no conflicts of its own. Those with --only, --exclude and --salvage are declared on the
  // other side, which is enough because conflicting looks both ways.
  c.add_arg(
      flag("nested", "nested", "After extracting, extract the archives among the files it wrote, one level deep"));
  c.add_arg(with(option("only", "only", "PATH",
                        "Extract only this entry, or everything inside this folder, as list shows it. Takes "
                        "wildcards: * and ? within one name, ** for any number of folders. Repeat for several. "
                        "Implies --keep-archive"),
                 [](Arg& a) {
                   // Repeated lets --only docs --only bin/tool.exe name two entries in one run.
                   // Each value follows its own option, so the ARCHIVE list cannot be mistaken for
                   // more paths.
                   a.arity = Arity::Repeated;
                   a.conflicts = {"nested", "salvage"};
                 }));
  c.add_arg(with(option("exclude", "exclude", "PATTERN",
                        "Leave out the entries this path or pattern matches, as --only takes them. Repeat for "
                        "several. Implies --keep-archive"),
                 [](Arg& a) {
                   a.arity = Arity::Repeated;
                   a.conflicts = {"nested", "salvage"};
                 }));
  c.add_arg(with(flag("skip_damaged", "skip-damaged",
                      "Go past damaged entries instead of stopping: save what decodes of each as NAME.damaged and "
                      "continue. Their bytes are removed from the archive like the rest, so no other program can try "
                      "them again"),
                 [](Arg& a) {
                   // keep_archive is left out on purpose of the table: the long help describes the
                   // pair, where damage is passed and nothing is removed.
                   a.conflicts = {"replace", "skip_existing", "keep_both", "salvage"};
                 }));
  c.add_arg(with(flag("salvage", "salvage",
                      "Recover the complete entries of a ZIP whose end is missing or whose index is damaged, such as "
                      "a download that stopped early. The archive is only read, as with --keep-archive"),
                 [](Arg& a) {
                   // Names the options that do not fit a read from the front without an index. The
                   // password options are absent because salvage decrypts with a password given,
                   // and so is keep_free, since the reserve is still kept. A new option of extract
                   // is allowed together with --salvage unless it is added here or lists salvage
                   // itself.
                   a.conflicts = {"replace", "skip_existing",    "keep_both",      "skip_damaged",
                                  "only",    "exclude",          "nested",         "verify_first",
                                  "sha256",  "no_checksum_file", "wait_for_space", "name_encoding"};
                 }));
  c.add_arg(with(option("wait_for_space", "wait-for-space", "DURATION",
                        "When the disk fills during a run, wait for free space and resume instead of exiting. Give a "
                        "time limit as `=30m`, `=2h` or seconds [default: 1h]. Ctrl+C stops waiting; the run stays "
                        "resumable"),
                 [](Arg& a) {
                   // The value has to be joined with an equals sign, which leaves the word after a
                   // bare --wait-for-space free to be the archive. bare_value is what the option
                   // means without a value; there is no default_value, so an option that was not
                   // given stays distinct from one given without a time.
                   a.arity = Arity::OptionalEquals;
                   a.kind = ValueKind::Text;
                   a.bare_value = "1h";
                   a.check = checker(parse_duration);
                 }));
  c.add_arg(with(option("writers", "writers", "N",
                        "Threads that write files of 1 MiB or more when one decoder hands them over in turn, as in a "
                        "solid 7z block, a compressed tar or a RAR: auto, off, or 2 to 16. auto, the default, is 4 on "
                        "Android's primary shared storage and off elsewhere"),
                 [](Arg& a) {
                   // No default_value is set, so the default named in the help is plain text and
                   // does not follow a change made elsewhere. The same is true of --level in pack.
                   a.kind = ValueKind::Text;
                   a.check = checker(parse_writers);
                 }));
}

// The order of the add calls below is the order of the options in options_in_order: target and
// password options, keeping, replacing, checks, space, then the rest. Moving a call moves its
// whole block.
Command extract_command() {
  Command c;
  c.name = "extract";
  c.aliases = {"x"};
  c.about = "Extract an archive, removing it progressively";
  // The four functions return temporary strings that live until this statement ends, and
  // paragraphs copies them before that. The summary comes first because extract_help_running is
  // the first part.
  c.long_about = paragraphs({extract_help_running(), extract_help_checksums(), extract_help_selection_and_damage(),
                             extract_help_salvage_and_pipe()});
  c.after_long_help = examples_block({
      {"kestrune extract game.zip", {"Extract to ./game, removing game.zip during extraction"}},
      {"kestrune extract game.zip -o Games --keep-archive", {"Extract into Games and keep game.zip unchanged"}},
      {"kestrune extract game.zip --yes --wait-for-space=30m",
       {"Do not ask, and if the disk fills, wait up to 30", "minutes for space before giving up"}},
  });
  // Has no members of its own; the shared functions below add their groups with the ids they
  // declare.
  c.add_group({"Extract", {}});
  add_target_options(c);
  add_keep_options(c);
  add_replace_options(c);
  add_extract_check_options(c);
  add_space_options(c);
  add_extract_run_options(c);
  return c;
}

// Takes the same target, keep, replace and space options as extract, through the same four
// functions, so an option added to one of them appears in both commands. The options that belong
// to an actual run, such as --yes, --only or --nested, are not offered here.
Command check_command() {
  Command c;
  c.name = "check";
  c.aliases = {"c"};
  c.about = "Show the space plan for an archive without modifying it";
  // The first paragraph is the text of about with a full stop, so a change to one needs the same
  // change to the other.
  c.long_about = paragraphs({
      "Show the space plan for an archive without modifying it.",
      "available is the free space on the destination drive. standard extraction needs is what any other extractor "
      "needs: room for every extracted file while the whole archive stays.",
      "required is the peak: the most free space the extraction needs at any one moment. In place, space is released "
      "from the archive as entries are extracted, so the peak is usually close to the largest entry or solid block, "
      "not the whole archive. The reserved amount in brackets is --keep-free (2GB by default), space left free on top "
      "of the peak so the disk never fills completely.",
      "When the peak plus the reserve fits in the available space, the plan ends with available after, the free "
      "space once the extraction is finished, and the exit status is 0. When it does not fit, it ends with "
      "\"Insufficient disk space\", how much more is required, and exit status 3. Free up space or lower --keep-free.",
      "--keep-archive shows the plan for an extraction that keeps the archive: required is then room for every "
      "extracted file, as for any other extractor. Without it, a note says when there is also enough space to keep "
      "the archive.",
      "Some archives are refused in place: check stops with an error that names the reason, for example a solid RAR, "
      "a .tar.xz or .tar.zst compressed as one block, or an archive with another hard link. Nothing is modified. Such "
      "an archive can still be extracted with --keep-archive, and check --keep-archive shows its plan.",
  });
  c.after_long_help = examples_block({
      {"kestrune check game.zip", {"Show the space plan without modifying anything"}},
      {"kestrune check game.zip --keep-archive", {"Show whether a standard extraction fits"}},
      {"kestrune check game.zip --json --keep-free 500MB", {"Print the plan as JSON, keeping 500 MB free"}},
  });
  c.add_group({"Check", {}});
  add_target_options(c);
  add_keep_options(c);
  add_replace_options(c);
  add_space_options(c);
  // Declared here and again in list_command with its own help, because what is printed differs:
  // the plan here, the inventory there.
  c.add_arg(flag("json", "json", "Emit the space plan as JSON"));
  return c;
}

// Shared by list, test and the target options of extract and check. Its id is "archives" and it
// takes one or more values, while restore has a single positional with the id "archive"; code that
// looks one up must use the matching id.
Arg archives_list(std::string help) {
  return with(positional("archives", "ARCHIVE", Arity::OneOrMore, std::move(help)),
              [](Arg& a) { a.hint = Hint::File; });
}

Command list_command() {
  Command c;
  c.name = "list";
  c.aliases = {"l"};
  c.about = "List the entries of an archive";
  c.after_long_help = examples_block({
      {"kestrune list game.zip", {"List the entries, with their sizes"}},
      {"kestrune list game.zip --json", {"Print the entries as JSON"}},
      {"kestrune list old.zip --name-encoding cp932", {"Read names not marked as UTF-8 as Shift-JIS"}},
  });
  c.add_group({"List", {}});
  c.add_arg(archives_list("The archive, or any part of a split archive. Several can be given"));
  // Brings the password options and --name-encoding. Both bear on a listing: names may need a
  // password to be read, or an encoding to be shown properly.
  add_secret_options(c);
  c.add_arg(flag("json", "json", "Emit the archive inventory as JSON"));
  return c;
}

Command test_command() {
  Command c;
  c.name = "test";
  c.aliases = {"t"};
  c.about = "Verify every entry of an archive without writing files";
  c.after_long_help = examples_block({
      {"kestrune test game.7z", {"Verify every entry without writing files"}},
      {"kestrune test a.zip b.7z c.tar.gz", {"Verify several archives, one after another"}},
      {"kestrune test secret.zip --password-file pw.txt", {"Take the password from the first line of pw.txt"}},
  });
  c.add_group({"Test", {}});
  c.add_arg(archives_list("The archive, or any part of a split archive. Several can be given"));
  // Offers the same password options as list and extract, added directly because test has no
  // output folder and so does not use add_target_options.
  add_secret_options(c);
  return c;
}

// Declares its password options itself. add_secret_options would also bring --name-encoding, and
// its help for standard input speaks of extract. A change made to the shared password options
// therefore has to be repeated here, apart from the two help texts held in constants.
Command restore_command() {
  Command c;
  c.name = "restore";
  c.about = "Restore a partially extracted archive to a standard archive";
  c.long_about = paragraphs({
      "Restore a partially extracted archive to a standard archive.",
      "An interrupted extraction leaves the archive containing only the entries not yet extracted, with its index "
      "saved alongside, so only Kestrune can open it. restore appends a new index for those entries to a ZIP, a "
      "split ZIP, a 7z, an uncompressed tar or a RAR archive, so unzip, tar, WinRAR and 7-Zip can open it again. No "
      "data is moved; only the space for the new index is required. A RAR or 7z archive with encrypted headers "
      "needs its password, since the new header is encrypted with it. "
      "Files already extracted remain in the destination folder. If restore is interrupted, run it again, or run "
      "extract to resume the extraction instead.",
      "An extraction started with --keep-archive never modified the archive, so restore only discards its progress.",
  });
  c.after_long_help = examples_block({
      {"kestrune restore game.zip", {"Make a partially extracted game.zip a standard", "archive again"}},
      {"kestrune restore game.zip -o Games", {"The same, for an extraction started with -o Games"}},
  });
  // Lists the ids of all five arguments declared below, so a new argument needs its id added here
  // to belong to the group.
  c.add_group({"Restore", {"archive", "output", "password", "password_file", "password_stdin"}});
  c.add_arg(with(positional("archive", "ARCHIVE", Arity::Single,
                            "The partially extracted archive, or any part of a split archive"),
                 [](Arg& a) { a.hint = Hint::File; }));
  // Describes the past extraction and not a new destination, which is why the help refers to the
  // folder that run was started with.
  c.add_arg(with(option("output", "output", "DIR",
                        "The destination folder the extraction was started with, if it was not the default one"),
                 [](Arg& a) {
                   a.short_name = 'o';
                   a.hint = Hint::Folder;
                 }));
  c.add_arg(
      with(option("password", "password", "PASSWORD",
                  "Password of a RAR or 7z archive with encrypted file names. " + std::string(PASSWORD_OPTION_TAIL)),
           [](Arg& a) {
             a.short_name = 'p';
             a.kind = ValueKind::Text;
             // Three options exclude one another, and each pair is declared once: password lists
             // the other two, password_file lists password_stdin, and password_stdin needs no
             // list.
             a.conflicts = {"password_file", "password_stdin"};
           }));
  c.add_arg(with(option("password_file", "password-file", "PATH", std::string(PASSWORD_FILE_HELP)), [](Arg& a) {
    a.conflicts = {"password_stdin"};
    a.hint = Hint::File;
  }));
  // Ends the chain of conflicts: it is named by both options above, so giving it with either is
  // already covered.
  c.add_arg(flag("password_stdin", "password-stdin",
                 "Read the password from the first line of standard input. Kestrune then never prompts for one, so a "
                 "wrong password ends the run with status 5"));
  return c;
}

// What pack does with either option, and how a pack that removes its
// sources is stopped or resumed.
std::string pack_help_running() {
  // States that one of --keep-source and --remove-sources is required. The table only forbids
  // giving both; it cannot simply mark one as required, because --restore and --finish conflict
  // with both. The suffixes of the work files are literals in this text and have to be updated by
  // hand if the names change.
  return paragraphs({
      "Pack a folder into a new ZIP archive. One of --keep-source and --remove-sources is required.",
      "With --keep-source the folder is kept unchanged, so free space is required for the whole archive. With "
      "--remove-sources each file is removed from the folder once it is safely in the archive, so a folder larger "
      "than the free space can be packed: free space is required for the largest file, the archive's index and the "
      "journal. Neither is a backup: one archive on the same disk as its files is one copy of them, and with "
      "--remove-sources it is the only copy.",
      "Every file, folder and symbolic link inside the folder becomes an entry, with its path relative to the folder, "
      "its modification time and its Unix permissions. Files are compressed with deflate, or stored with --store; a "
      "file deflate would make larger is stored. ZIP64 is used where a file, the archive or the number of entries "
      "needs it. Before the archive gets its name its index is read back with Kestrune's own reader, so it extracts "
      "in place like any other ZIP; 7-Zip, unzip and bsdtar open it too.",
      "--keep-source writes the archive under its name plus .kestrune-pack-part, flushes it, reads its index back, "
      "and only then renames it, so an interrupted run never leaves a partial archive under the name given; the next "
      "run removes the leftover. An existing file is never overwritten.",
      "--remove-sources works in batches sized to the free space. A batch of files is compressed into "
      "<archive>.kestrune-packing and flushed to disk; every entry of it is read back, decoded and compared byte for "
      "byte with its file, read again; the journal <archive>.kestrune-pack records the batch; and only then are its "
      "files removed, each only if it is still the file that was compared. So every file is read twice. Files are "
      "removed directly, not moved to the trash. When everything is packed, the index is written, the archive gets "
      "its name, and the folders left empty are removed. After Ctrl+C, a crash or a full disk, run the same command "
      "again: it resumes from the journal, and compares each file a batch had not yet removed with the archive before "
      "removing it. A file that changes while it is packed, cannot be read, or that another program holds open on "
      "Windows is left in the folder and listed at the end. The exit status is then 1, as it is for a file "
      "--keep-hard-links kept: 0 only says the folder went into the archive whole. Outside a terminal --yes is "
      "required; in one, the folder's name is typed to confirm.",
      "--restore stops such a pack for good: the archive is completed with the files packed so far and extracted in "
      "place back into the folder. Give it the archive's name. If it is interrupted, run it again. A file that is in "
      "the folder where the archive has one is never deleted or written over: if it is not byte for byte the "
      "archive's, it keeps its name and the archive's copy is put next to it with a number added.",
      "--finish stops such a pack where it is and removes nothing more: the archive becomes a normal ZIP of the files "
      "packed so far, and whatever is still in the folder stays there.",
      "A resume removes files, so it only follows a journal that this computer recorded starting, in the profile of "
      "whoever started it. When that record is gone (the drive moved to another computer, another user, a profile "
      "that was reset), --finish still works, and so does --restore with --into <folder>, which names the folder to "
      "put the files back into. Neither deletes, writes over or changes anything already in a folder: --restore "
      "--into only adds the archive's files, and sets permissions and times only on folders it creates. If the "
      "folder was moved, --finish --into <folder> names where it is now.",
  });
}

// What pack refuses, what it never keeps, and what it cannot promise.
std::string pack_help_limits() {
  // The three options named in brackets as lifting a refusal are the ones that share removal_only
  // in add_pack_removal_options. A new option of that kind needs a mention here as well as its
  // entry there.
  return paragraphs({
      "Refused before anything is written: an archive inside the folder, a drive's root, a mount point, system "
      "folders and the home folder taken whole, or a folder holding one of them, another drive mounted inside the "
      "folder, devices, pipes and sockets, junctions and other reparse points, cloud placeholders, names that are not "
      "valid Unicode, names with a backslash or a colon, names extraction would refuse on this system, and Kestrune's "
      "own progress files. A symbolic link is stored as a link, never followed; links whose targets are outside the "
      "folder are stored too and listed. With --keep-source, hard links are packed as separate files.",
      "--remove-sources also refuses, before anything is touched: an archive on another drive than the folder, a "
      "folder on a network or FUSE file system, on FAT or exFAT, on Windows on anything but NTFS and ReFS, or inside "
      "a cloud-synced folder it can tell, files with other hard links (--keep-hard-links packs them and keeps them), "
      "files, folders and links, the folder itself included, with extended attributes (resource forks, Finder tags "
      "and comments, the mark of a downloaded file), access control lists, file flags, Windows attributes or "
      "alternate data streams, which a ZIP does not hold (--drop-metadata packs them without, and says how many "
      "items lose what), files that take much less room on disk than they hold (--allow-sparse), names in one folder "
      "that differ only in case where extraction would refuse them, and too little free space for the largest file. "
      "Never kept, for any file: creation and access times, the fraction of a second of a modification time, and "
      "owners and groups; setuid, setgid and sticky bits are not set again. The folder's own permissions and time "
      "come back with --restore, not with a later extraction, which makes the folder anew.",
      "Not guaranteed: on Linux and macOS another program can write to a file while it is packed; a change that "
      "alters the file's size or times is noticed and the file kept, a change that alters neither is not. A flush is "
      "as good as the drive's own promise that the data is on it.",
      "--check prints what would be packed and the space required, and writes nothing.",
  });
}

// The folder, the archive and how it is written.
void add_pack_archive_options(Command& c) {
  // Names all fifteen arguments of pack, including the seven that add_pack_removal_options adds
  // only later. That works because a group stores ids, and it means an option added in either
  // function also has to be listed here.
  c.add_group({"Pack",
               {"folder", "output", "level", "store", "check", "keep_source", "remove_sources", "yes", "keep_free",
                "keep_hard_links", "drop_metadata", "allow_sparse", "restore", "into", "finish"}});
  // Exists for --into, which makes sense with either --restore or --finish. Those two exclude each
  // other, so --into names this group in needs instead of naming both options.
  c.add_group({"restore_or_finish", {"restore", "finish"}, false});
  // Means a folder to pack in an ordinary run and an archive when a pack is stopped, so the hint
  // allows any path instead of folders alone.
  c.add_arg(with(positional("folder", "FOLDER", Arity::Single,
                            "The folder to pack. With --restore or --finish, the archive of the pack to stop"),
                 [](Arg& a) { a.hint = Hint::AnyPath; }));
  c.add_arg(with(
      option("output", "output", "ARCHIVE", "The archive to create [default: the folder's name plus .zip, next to it]"),
      [](Arg& a) {
        a.short_name = 'o';
        // Hinted as a file because this names the archive to create, unlike --output of extract
        // and restore, which names a folder.
        a.hint = Hint::File;
      }));
  c.add_arg(
      with(option("level", "level", "N", "Deflate level, from 1 (fastest) to 9 (smallest) [default: 6]"), [](Arg& a) {
        a.kind = ValueKind::Text;
        // The range from 1 to 9 is enforced by this check; the help only describes it.
        a.check = checker(parse_level);
      }));
  // A level has no meaning when nothing is compressed. The conflict is declared on this side
  // alone.
  c.add_arg(with(flag("store", "store", "Store the files without compressing them"),
                 [](Arg& a) { a.conflicts = {"level"}; }));
  c.add_arg(flag("check", "check", "Show what would be packed and the space required, without writing anything"));
  // Excludes --remove-sources, so one run cannot both keep and remove the folder's files. Giving
  // neither is not caught by this entry.
  c.add_arg(with(flag("keep_source", "keep-source", "Keep the folder's files: write a normal archive next to them"),
                 [](Arg& a) { a.conflicts = {"remove_sources"}; }));
  c.add_arg(
      flag("remove_sources", "remove-sources", "Remove each file from the folder once it is safely in the archive"));
  c.add_arg(with(flag("yes", "yes",
                      "With --remove-sources: do not ask. Without it the folder's name has to be typed to confirm, "
                      "which needs a terminal"),
                 [](Arg& a) { a.short_name = 'y'; }));
}

// Free space, what --remove-sources may pack, and stopping such a pack.
void add_pack_removal_options(Command& c) {
  // Calls keep_free_option directly instead of add_space_options, which would add a second group
  // and a help text that speaks only of extraction. Both helps leave the default and the check the
  // same.
  c.add_arg(keep_free_option("Disk space left free while packing with --remove-sources, and while --restore extracts"));
  // Ties an option to --remove-sources. For example, --allow-sparse alone fails for want of
  // remove_sources, and --allow-sparse --keep-source meets a declared conflict as well. It assigns
  // both lists instead of adding to them, so an argument adjusted earlier would lose its own
  // entries.
  auto removal_only = [](Arg& a) {
    a.conflicts = {"keep_source"};
    a.needs = {"remove_sources"};
  };
  c.add_arg(with(flag("keep_hard_links", "keep-hard-links",
                      "With --remove-sources: pack files that have other hard links, and keep them in the folder"),
                 removal_only));
  c.add_arg(with(flag("drop_metadata", "drop-metadata",
                      "With --remove-sources: pack items whose extended attributes, access control lists, flags or "
                      "alternate data streams a ZIP does not hold, losing those. What is lost is counted by kind "
                      "before anything is removed"),
                 removal_only));
  c.add_arg(with(flag("allow_sparse", "allow-sparse",
                      "With --remove-sources: pack files that take much less room on disk than they hold, which "
                      "extract back in full"),
                 removal_only));
  // Excludes the options that describe a new pack. --yes, --keep-free and --into stay usable:
  // confirm_pack_restore tells the user to pass --yes outside a terminal, and the reserve applies
  // while the files are extracted back. --keep-hard-links, --drop-metadata and --allow-sparse need
  // no mention, since they require --remove-sources, which is refused here.
  c.add_arg(with(flag("restore", "restore",
                      "Stop a pack that removes its sources for good and put the files back in the folder. Takes the "
                      "archive's name"),
                 [](Arg& a) { a.conflicts = {"keep_source", "remove_sources", "check", "store", "level", "output"}; }));
  c.add_arg(with(option("into", "into", "FOLDER",
                        "With --restore, for a pack this computer has no record of starting: the folder to put the "
                        "files back into. With --finish, for a pack whose folder was moved: where that folder is now, "
                        "which is only looked at"),
                 [](Arg& a) {
                   // Names a group and not an argument, so code that resolves needs has to look up
                   // groups as well as arguments. With only one entry, --into --finish and --into
                   // --restore both satisfy it, while --into alone does not.
                   a.needs = {"restore_or_finish"};
                   a.hint = Hint::Folder;
                 }));
  // Has the same conflicts as --restore plus --restore itself, which declares that pair once for
  // both. If an option is added to one of the two lists, check whether the other needs it too.
  c.add_arg(with(
      flag("finish", "finish",
           "Stop a pack that removes its sources where it is: the archive becomes a normal ZIP of the files "
           "packed so far, and nothing more is removed. Takes the archive's name"),
      [](Arg& a) { a.conflicts = {"keep_source", "remove_sources", "check", "store", "level", "output", "restore"}; }));
}

// The two add functions belong together: the first also declares the group that names the options
// of the second, so neither is complete alone.
Command pack_command() {
  Command c;
  c.name = "pack";
  c.about = "Pack a folder into a new ZIP archive (--keep-source or --remove-sources)";
  c.long_about = paragraphs({pack_help_running(), pack_help_limits()});
  c.after_long_help = examples_block({
      {"kestrune pack old-site --keep-source", {"Pack a folder into old-site.zip; the folder is kept"}},
      {"kestrune pack old-site --keep-source --level 9 -o site.zip",
       {"Pack it into site.zip, compressing as much as possible"}},
      {"kestrune pack old-site --remove-sources --check", {"Show what packing in place would do and need"}},
  });
  add_pack_archive_options(c);
  add_pack_removal_options(c);
  return c;
}

Command completions_command() {
  Command c;
  c.name = "completions";
  c.about = "Print a shell completion script";
  // Ends with a line break, and each row below starts with another, so a blank line separates the
  // sentence from the rows and the text ends without a break.
  c.long_about = "Print a shell completion script.\n";
  // Only the first pair spells out its type; the others are plain braced lists and take the type
  // deduced from it. Without that one there would be nothing to deduce from.
  for (auto [label, line] :
       {std::pair<std::string_view, std::string_view>{
            "bash:", "kestrune completions bash > ~/.local/share/bash-completion/completions/kestrune"},
        {"zsh:", "kestrune completions zsh > \"${fpath[1]}/_kestrune\""},
        {"fish:", "kestrune completions fish > ~/.config/fish/completions/kestrune.fish"},
        {"PowerShell:", "kestrune completions powershell >> $PROFILE"}}) {
    std::string row(label);
    // Pads the label to the column where the commands start. "PowerShell:" has 11 characters and
    // gets two spaces, "bash:" gets eight. A label longer than 13 would be cut off by the resize.
    row.resize(13, ' ');
    c.long_about += "\n" + row + std::string(line);
  }
  c.after_long_help = examples_block({
      {"kestrune completions zsh > _kestrune", {"Write the zsh completion script to _kestrune"}},
      {"kestrune completions bash > kestrune.bash", {"Write the bash completion script to kestrune.bash"}},
  });
  c.add_group({"Completions", {"shell"}});
  // The accepted names come from SHELLS, while the rows in the long help above are written by
  // hand. A shell added to SHELLS is therefore accepted at once but needs its own row to be
  // described.
  c.add_arg(with(positional("shell", "SHELL", Arity::Single, ""), [](Arg& a) {
    a.kind = ValueKind::Text;
    a.possible_values = SHELLS;
  }));
  return c;
}

// Has no arguments and no groups, so the page it stands for cannot be adjusted from the command
// line.
Command man_command() {
  Command c;
  c.name = "man";
  c.about = "Print the man page (roff)";
  c.long_about = "Print the man page in roff format.\n\nkestrune man > ~/.local/share/man/man1/kestrune.1";
  c.after_long_help = examples_block({
      {"kestrune man > kestrune.1", {"Write the man page to kestrune.1"}},
      {"kestrune man > ~/.local/share/man/man1/kestrune.1", {"Install it for the current user"}},
  });
  return c;
}

// Joins examples, notes on resuming, the rule for several archives, the exit statuses and the
// password sources. None of these parts ends with a line break, so the separators are written here
// between them.
std::string program_after_help() {
  std::string out = examples_block({
      {"kestrune check game.zip", {"Show the space plan without modifying anything"}},
      {"kestrune extract game.zip", {"Extract to ./game, removing game.zip during extraction"}},
      {"kestrune extract game.zip --keep-archive", {"Extract to ./game and keep game.zip unchanged"}},
      {"kestrune check game.zip --keep-archive", {"Show whether a standard extraction fits"}},
      {"kestrune x game.7z.001 -o D:\\Games", {"Extract a split archive from any of its parts"}},
      {"kestrune extract --parts C:\\Dl\\game.7z.001 E:\\More\\game.7z.003",
       {"Extract a split archive whose parts are on several", "drives; each part is freed on its own drive"}},
      {"kestrune extract patch.zip -o Game --replace", {"Extract over an existing folder, replacing its files"}},
      {"kestrune extract a.zip b.7z c.tar.gz", {"Extract several archives, one after another"}},
      {"curl -L URL | kestrune extract - -o src",
       {"Extract a tar or compressed tar from a pipe; the", "archive is never stored on disk"}},
      {"kestrune extract game.zip --only docs --only bin/tool.exe", {"Extract only those entries, keeping game.zip"}},
      {"kestrune extract game.zip --only '**/*.txt' --exclude 'docs/**'",
       {"Extract the .txt files outside docs, keeping game.zip"}},
      {"kestrune extract big.zip --verify-first --keep-free 10GB", {}},
      {"kestrune extract old.zip --skip-damaged", {"Save what decodes of damaged entries as NAME.damaged"}},
      {"kestrune extract partial.zip --salvage", {"Recover the complete entries of a cut-off ZIP"}},
      {"kestrune list old.zip --name-encoding cp932", {"Read names not marked as UTF-8 as Shift-JIS"}},
      {"kestrune test game.7z", {"Verify every entry without writing files"}},
      {"kestrune restore game.zip", {"Restore a partially extracted archive"}},
      {"kestrune pack old-site --keep-source", {"Pack a folder into old-site.zip; the folder is kept"}},
      {"kestrune pack old-site --remove-sources --check", {"Show what packing in place would do and need"}},
      {"kestrune pack old-site --remove-sources",
       {"Pack a folder there is no room to copy: each file is", "removed once it is safely in the archive"}},
      {"kestrune pack --restore old-site.zip", {"Stop such a pack and put the files back"}},
      {"kestrune pack --finish old-site.zip", {"Stop such a pack where it is; nothing more is removed"}},
  });
  out += "\n\n";
  // The three progress file names are literals, so a renamed file has to be changed here too, or
  // the advice not to delete them would point at the wrong ones.
  out +=
      "To resume an interrupted extraction, run the same command again. Progress is stored in files next to the "
      "archive (<archive>.kestrune, <archive>.kestrune-tail and, for an archive with folder entries, "
      "<archive>.kestrune-folders); do not delete them while an extraction is incomplete. To stop permanently "
      "instead, run restore: the entries not yet extracted become a standard archive again. An extraction with "
      "--keep-archive resumes the same way and keeps the archive when resumed.";
  out += "\n\n";
  out +=
      "Several archives are processed one after another. extract checks the space for each one just before it "
      "starts and stops at the first one that does not complete, then lists what was extracted and what was not. "
      "check, test and list process every archive.";
  out += "\n\nExit status:\n";
  // Reuses the example layout with the status in the command column. A width of 7 fits the longest
  // one: "  130" has 5 characters and keeps two spaces, "  0" gets four. Descriptions are broken
  // into lines by hand because aligned_rows does not wrap them. The statuses are also quoted in
  // the help of extract, check and pack, which must agree with this table.
  out += aligned_rows(
      {
          {"0", {"success"}},
          {"1",
           {"failure (progress, if any, is saved), including a disk that fills or a damaged",
            "entry found during an extraction"}},
          {"2", {"invalid command line"}},
          {"3",
           {"not enough free space. This run changed nothing; a resumed extraction keeps",
            "its saved progress. With pack --remove-sources, a disk that fills during the",
            "run leaves the batches before it packed and their files removed from the",
            "folder: that progress is saved, and the same command goes on once space is free.",
            "extract - keeps the files it wrote before the one that did not fit"}},
          {"4",
           {"the archive is damaged, found by check, test or the checks before an extraction",
            "starts; nothing was removed. extract - also exits 4 when the stream ends early",
            "or does not decode, keeping the files before that point"}},
          {"5", {"the archive is password protected and no correct password was provided"}},
          {"6",
           {"the extraction completed, but with --skip-damaged it went past damaged entries,",
            "which are listed and were not extracted whole; with --salvage, entries were lost",
            "or the archive ends before its index; extract - did not make every hard link"}},
          {"130", {"paused with Ctrl+C; run the same command to resume"}},
      },
      7);
  // One line break only, so this sentence follows directly below the table as part of it.
  out += "\nWith several archives, the status is that of the first archive that did not succeed.";
  out += "\n\n";
  // That only one source can be given is enforced in the table just for the three options. The
  // environment variable is not an argument and has no entry there; PASSWORD_OPTION_TAIL says it
  // is read when no password option is given.
  out +=
      "Encrypted archives (ZIP with ZipCrypto or AES, 7z with AES): Kestrune prompts for the password, or takes it "
      "from --password, the KESTRUNE_PASSWORD environment variable, the first line of the file named by "
      "--password-file, or the first line of standard input with --password-stdin; only one of these can be given. "
      "The password is verified on one file before the archive is modified. With several archives, a password typed "
      "at the prompt is tried first on each next encrypted archive, and the prompt comes back only if it does not "
      "open one. It is kept in memory only and never stored, so resuming an interrupted extraction prompts again.";
  return out;
}

}  // namespace

// ---- The shared option sets ----

namespace {

// Adds the ARCHIVE positional, --output, --parts and, through its last call, the password options.
// A command that uses it must not call add_secret_options as well, or those options would be in
// the table twice.
void add_target_options(Command& cmd) {
  cmd.add_group({"Target", {}});
  // The help is shared by extract and check, which is why the sentence about the dash names
  // extract.
  cmd.add_arg(archives_list(
      "The archive, or any part of a split archive. Several can be given. For extract, - reads a tar or compressed "
      "tar from standard input"));
  // The default depends on the archive's name and kind, so it can only be described in the help
  // and not given as a default_value.
  cmd.add_arg(with(option("output", "output", "DIR",
                          "Destination folder [default: a folder named after the archive, next to it; for a single "
                          "compressed file such as game.img.xz, the archive's own folder]. With several archives, "
                          "each one is extracted into this folder"),
                   [](Arg& a) {
                     a.short_name = 'o';
                     a.hint = Hint::Folder;
                   }));
  // Changes how the ARCHIVE values are read and takes no value itself: without it each one is an
  // archive of its own, with it they are parts of one.
  cmd.add_arg(flag("parts", "parts",
                   "The ARCHIVE arguments are the parts of one split archive, kept in different folders or on "
                   "different drives, in any order. Parts not given are found next to the first part or next to a "
                   "part given"));
  // Called last, so the password options are numbered after the target options of extract and
  // check.
  add_secret_options(cmd);
}

void add_secret_options(Command& cmd) {
  // Reaches list and test by a direct call, and extract and check through add_target_options. The
  // group lists exactly the four arguments added here.
  cmd.add_group({"Secret", {"password", "password_file", "password_stdin", "name_encoding"}});
  cmd.add_arg(with(option("password", "password", "PASSWORD",
                          "Password for an encrypted archive. " + std::string(PASSWORD_OPTION_TAIL)),
                   [](Arg& a) {
                     a.short_name = 'p';
                     a.kind = ValueKind::Text;
                     // Together with the list of password_file this covers each pair of the three
                     // sources once, as in restore_command.
                     a.conflicts = {"password_file", "password_stdin"};
                   }));
  cmd.add_arg(with(option("password_file", "password-file", "PATH", std::string(PASSWORD_FILE_HELP)), [](Arg& a) {
    a.conflicts = {"password_stdin"};
    a.hint = Hint::File;
  }));
  // The last sentence ties it to the prompt: standard input is used up by the password, so extract
  // cannot also read a confirmation there.
  cmd.add_arg(flag("password_stdin", "password-stdin",
                   "Read the password from the first line of standard input. Kestrune then never prompts for one, so "
                   "a wrong password ends the run with status 5; extract needs --yes or --keep-archive"));
  cmd.add_arg(with(option("name_encoding", "name-encoding", "ENCODING",
                          "How to read ZIP entry names that are not marked as UTF-8: cp437, cp932 (Shift-JIS), gbk, "
                          "big5, euc-kr, cp866, cp1251 or utf-8. Detected from the names when omitted. An interrupted "
                          "extraction resumes with the encoding it started with"),
                   [](Arg& a) {
                     a.kind = ValueKind::Text;
                     // The check decides which names are accepted, while the help lists them by
                     // hand. An encoding the parser newly accepts works at once but stays
                     // undocumented until it is added here.
                     a.check = checker(name_encoding_from_name);
                   }));
}

void add_keep_options(Command& cmd) {
  // A group with a single member, added by extract and check. --only, --exclude and --salvage
  // refer to its effect in their help without listing keep_archive as a conflict, so giving it
  // with them is allowed.
  cmd.add_group({"Keep", {"keep_archive"}});
  cmd.add_arg(flag("keep_archive", "keep-archive",
                   "Keep the archive: extract without removing anything, like a standard extraction. Free space is "
                   "required for all extracted files"));
}

void add_replace_options(Command& cmd) {
  // The three answers to a file that already exists. At most one can be given: skip_existing lists
  // replace, and keep_both lists the other two, which covers each of the three pairs once.
  cmd.add_group({"Replace", {"replace", "skip_existing", "keep_both"}});
  // Lists nothing itself, since both options below name it. --skip-damaged and --salvage also
  // exclude it from their own side.
  cmd.add_arg(flag("replace", "replace",
                   "Replace files that already exist in the destination folder. They are moved into a "
                   ".kestrune-replaced folder there and deleted when the extraction completes"));
  // The warning in the help matters in place: a skipped copy leaves the archive like the rest, so
  // the file already in the folder is the one that remains.
  cmd.add_arg(with(flag("skip_existing", "skip-existing",
                        "Keep files that already exist in the destination folder. The archive's copies of them are "
                        "extracted and then discarded, so when the archive is removed, they are not kept anywhere"),
                   [](Arg& a) { a.conflicts = {"replace"}; }));
  cmd.add_arg(with(flag("keep_both", "keep-both",
                        "Keep files that already exist in the destination folder, and put the archive's copies "
                        "beside them with a number added, as name (2).ext or the first such name not taken"),
                   [](Arg& a) {
                     // Has to name both earlier options. Without skip_existing in this list,
                     // nothing would stop the pair --skip-existing --keep-both.
                     a.conflicts = {"replace", "skip_existing"};
                   }));
}

void add_space_options(Command& cmd) {
  cmd.add_group({"Space", {"keep_free"}});
  // The value is held back on top of what the plan needs: with the default of 2GB, a plan that
  // peaks at 5 GB asks for 7 GB free.
  cmd.add_arg(keep_free_option("Disk space reserved during extraction, so the disk never fills completely"));
}

}  // namespace

// ---- The program ----

Command subcommands(Command program) {
  // The calls set the order of the subcommands, since add_subcommand numbers them as they arrive.
  // The program is taken by value and returned, so the caller can move its own in and assign the
  // result back.
  program.add_subcommand(extract_command());
  program.add_subcommand(check_command());
  program.add_subcommand(list_command());
  program.add_subcommand(test_command());
  program.add_subcommand(restore_command());
  program.add_subcommand(pack_command());
  program.add_subcommand(completions_command());
  program.add_subcommand(man_command());
  return program;
}

// Builds a new table on each call and returns it by value, so the caller owns it. Pointers taken
// from its lookups stay usable only as long as that table does.
Command cli_command() {
  Command c;
  c.name = "kestrune";
  c.version = KESTRUNE_VERSION;
  c.about = "Extract large archives in place, removing the archive progressively.";
  // Opens with the same sentence as about above, so both have to be changed together. The list of
  // formats is written by hand and does not follow the readers.
  c.long_about = paragraphs({
      "Extract large archives in place, removing the archive progressively.",
      "Kestrune extracts an archive from its end and truncates each completed part from the archive file, so the "
      "released space is reused for the next files. Free space is required for the extracted files only, not for the "
      "files and the archive. The space plan is checked before the archive is modified, and an interrupted "
      "extraction resumes where it stopped when the same command is run again.",
      "With --keep-archive, Kestrune extracts like any other tool and leaves the archive unchanged; free space is then "
      "required for all extracted files.",
      "Supported: ZIP (including ZIP64 and self-extracting .exe), 7z, uncompressed tar, gzip-compressed tar (.tar.gz, "
      ".tgz), bzip2-compressed tar (.tar.bz2, .tbz2, .tbz), xz-compressed tar (.tar.xz, .txz), zstd-compressed tar "
      "(.tar.zst, .tzst), a single file compressed with xz, zstd, gzip or bzip2 (.img.xz, .iso.zst, .sql.gz, .bz2), "
      "split archives (.001, .002, ...) of any of those, native split ZIP (.z01, .z02, ..., .zip), and RAR, single "
      "files and volume sets (.part1.rar, .part2.rar, ... or .rar, .r00, ...). A solid RAR archive is extracted only "
      "with --keep-archive.",
  });
  c.after_long_help = program_after_help();
  c.subcommand_required = true;
  c.help_when_empty = true;
  // Names quiet before it is added below, which is fine because a group holds only ids.
  c.add_group({"Cli", {"quiet"}});
  // c is moved from during the call and holds a valid table again only after the assignment, so
  // nothing may use it in between. Everything set on it before, such as the version and the help
  // texts, passes through unchanged.
  c = subcommands(std::move(c));
  // Added after the subcommands, so its number in the shared counter follows theirs. It is stored
  // on the root alone and marked global instead of being copied: find_long("quiet") on a
  // subcommand returns null, and code that accepts it after a subcommand has to look at the root
  // too.
  c.add_arg(with(flag("quiet", "quiet", "Print only errors and prompts"), [](Arg& a) {
    a.short_name = 'q';
    a.global = true;
  }));
  return c;
}

}  // namespace kestrune::cli
