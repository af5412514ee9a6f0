// The command line's definition: every reference names an argument of its
// command, and the layout of the examples.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/definition.hpp"

using namespace kestrune;

using namespace cli;

// Walks the command definition to check that it agrees with itself, then checks the layout of the
// examples block. References between arguments are plain strings, so a mistyped id still compiles
// and shows up here: conflicts and group members must name arguments, while needs may also name a
// group. Adding a subcommand, or an option to a command counted here, means updating the expected
// names or counts.
TEST(Definition, EveryReferenceNamesAnArgumentOfItsCommand) {
  Command def = cli_command();
  ASSERT_EQ(def.subcommands.size(), 8u);
  std::vector<std::string> names;
  for (const Command& c : def.subcommands) names.push_back(c.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"extract", "check", "list", "test", "restore", "pack", "completions", "man"}));
  for (const Command& c : def.subcommands) {
    // Starting at -1 allows a first order of 0, and the strict comparison also rejects two options
    // with the same place.
    int last = -1;
    for (const Arg* a : c.options_in_order()) {
      EXPECT_GT(a->display_order, last) << c.name << " " << a->id;
      last = a->display_order;
      EXPECT_FALSE(a->help.empty()) << c.name << " " << a->id;
      std::string kebab = a->id;
      std::replace(kebab.begin(), kebab.end(), '_', '-');
      EXPECT_EQ(a->long_name, kebab) << c.name;
    }
    for (const Arg& a : c.args) {
      for (const std::string& id : a.conflicts) EXPECT_TRUE(c.find_arg(id)) << c.name << " " << a.id << " " << id;
      for (const std::string& id : a.needs)
        EXPECT_TRUE(c.find_arg(id) || c.find_group(id)) << c.name << " " << a.id << " " << id;
    }
    for (const Group& g : c.groups)
      for (const std::string& id : g.members) EXPECT_TRUE(c.find_arg(id)) << c.name << " " << g.id << " " << id;
  }
  const Command* pack = def.find_subcommand("pack");
  ASSERT_EQ(pack->find_group("Pack")->members.size(), 15u);
  EXPECT_EQ(pack->args.size(), 15u);
  EXPECT_EQ(def.find_subcommand("extract")->args.size(), 23u);
  EXPECT_EQ(def.find_subcommand("check")->args.size(), 13u);
}

TEST(Definition, ExamplesLayout) {
  // Two spaces and the command within 38 characters: the description follows
  // at column 39; longer ones put it on the next line.
  std::string fits(36, 'a'), too_long(37, 'b');
  // Two spaces and 36 letters make 38, and one more space brings the description to column 39,
  // counted from 0. An example without descriptions prints its command alone, and the block has no
  // final newline.
  EXPECT_EQ(examples_block({{fits, {"one", "two"}}, {too_long, {"three"}}, {"bare", {}}}),
            "Examples:\n  " + fits + " one\n" + std::string(39, ' ') + "two\n  " + too_long + "\n" +
                std::string(39, ' ') + "three\n  bare");
}
