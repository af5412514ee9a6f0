// The colour rule: which environments and terminals take colour.
#include <gtest/gtest.h>

#include <map>

#include "cli/output.hpp"

using namespace kestrune;

using namespace cli;

// Feeds takes_colour a made-up environment and a terminal flag, row by row, so the real
// environment of the run plays no part. The rows fix an order: a non-empty NO_COLOR beats
// CLICOLOR_FORCE, which beats CLICOLOR=0 and needs no terminal.
TEST(Output, ColourRule) {
  struct Row {
    std::map<std::string, std::string> env;
    bool terminal;
    bool colour;
  };
  for (const Row& r : std::vector<Row>{
           {{}, false, false},
           {{}, true, false},
           {{{"TERM", "xterm"}}, true, true},
           {{{"TERM", "dumb"}}, true, false},
           {{{"TERM", "xterm"}}, false, false},
           {{{"CLICOLOR_FORCE", "1"}}, false, true},
           {{{"CLICOLOR_FORCE", ""}}, false, false},
           {{{"NO_COLOR", "1"}, {"TERM", "xterm"}}, true, false},
           {{{"NO_COLOR", ""}, {"TERM", "xterm"}}, true, true},
           {{{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, false, false},
           {{{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}}, false, true},
           {{{"CLICOLOR", "0"}, {"TERM", "xterm"}}, true, false},
           {{{"CLICOLOR", "1"}, {"TERM", "dumb"}}, true, true},
           {{{"CLICOLOR", "1"}}, false, false},
           {{{"CI", ""}}, true, true},
           {{{"CI", "true"}}, false, false},
       }) {
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = r.env.find(name);
      // An unset name gives nullopt and a set but empty one gives "", and the rule can tell them
      // apart: on a terminal, CI="" takes colour while the empty environment does not.
      if (it == r.env.end()) return std::nullopt;
      return it->second;
    };
    std::string shown;
    for (const auto& [k, v] : r.env) shown += k + "=" + v + " ";
    EXPECT_EQ(takes_colour(r.terminal, env), r.colour) << shown << "terminal=" << r.terminal;
  }
}
