// Thunar's shared actions file: the scanner's subset, the program's blocks
// in and out, and when a file the program created may go again.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/process/thunar.hpp"
#include "support/support.hpp"

using namespace kestrune::gui::shell;
using testing_support::TempDir;

namespace {

// Creates the parent folders first, so tests can name a deep path in a fresh temporary folder.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  testing_support::write_file(p, bytes);
}

// The smallest action with a unique id. The id passed in decides whether the scanner takes the
// action for the program's own.
std::string own_action(std::string_view id) {
  return "<action><name>x</name><unique-id>" + std::string(id) + "</unique-id></action>";
}

TEST(ThunarScan, EditableAndNot) {
  struct Row {
    std::string name, text;
    bool editable;
  };
  // The long row shows what must pass together: a byte order mark at the very start, a DOCTYPE
  // with declarations, CDATA, decimal and lower-case hexadecimal references, and both angle
  // brackets inside quoted attribute values. The refusals sit next to these limits: the same
  // bracket outside quotes, an upper-case X in a reference, or a byte order mark after a space.
  const std::vector<Row> rows{
      {"skeleton", std::string(THUNAR_SKELETON), true},
      {"everything the subset allows",
       "\xEF\xBB\xBF <?xml version=\"1.0\"?>\n<!-- mine -->\n<!DOCTYPE actions [<!ENTITY x \"y\">]>\n"
       "<actions a=\"1 > 0\" b='<'>\n<action><name>A &amp; B &#38; &#x26;</name><command><![CDATA[a < b & "
       "c]]></command>"
       "</action>\n</actions >\n<!-- after -->\n",
       true},
      {"self-closing root", "<actions/>", true},
      {"unknown empty elements inside", "<actions><action><other-files/></action><x/></actions>", true},
      {"text outside the root", "<actions></actions>text", false},
      {"CDATA outside the root", "<![CDATA[x]]><actions></actions>", false},
      {"named reference", "<actions><action><name>&nbsp;</name></action></actions>", false},
      {"upper-case hexadecimal reference", "<actions><action><name>&#X26;</name></action></actions>", false},
      {"reference without its end", "<actions><action><name>a & b</name></action></actions>", false},
      {"mismatched closing tag", "<actions><action></actoin></actions>", false},
      {"second root", "<actions></actions><actions></actions>", false},
      {"unterminated comment", "<actions></actions><!-- x", false},
      {"another root name", "<menu></menu>", false},
      {"DOCTYPE after the root", "<actions></actions><!DOCTYPE actions>", false},
      {"unclosed root", "<actions><action></action>", false},
      {"no root", "<?xml version=\"1.0\"?>", false},
      {"a < inside a tag", "<actions <x></actions>", false},
      {"empty name", "<actions>< ></actions>", false},
      {"BOM after white space", " \xEF\xBB\xBF<actions></actions>", false},
  };
  // Only whether a scan result exists is compared; what it contains is the subject of the next
  // test.
  for (const auto& r : rows) EXPECT_EQ(scan_thunar_actions(r.text).has_value(), r.editable) << r.name;
}

TEST(ThunarScan, WhichActionsAreOwn) {
  struct Row {
    std::string inner;
    bool own;
  };
  // White space around the id is ignored, and kestrune without the hyphen does not count. Of two
  // ids the later one decides, in both directions. An id nested in another element is not the
  // action's own, and an action without an id belongs to the user.
  const std::vector<Row> rows{
      {"<unique-id>kestrune-pack</unique-id>", true},
      {"<unique-id>\n   kestrune-test  \n</unique-id>", true},
      {"<unique-id>kestrune</unique-id>", false},
      {"<unique-id>1234-mine</unique-id>", false},
      {"<unique-id>mine</unique-id><unique-id>kestrune-x</unique-id>", true},
      {"<unique-id>kestrune-x</unique-id><unique-id>mine</unique-id>", false},
      {"<sub><unique-id>kestrune-x</unique-id></sub>", false},
      {"", false},
  };
  for (const auto& r : rows) {
    const std::string text = "<actions><action>" + r.inner + "</action></actions>";
    auto scan = scan_thunar_actions(text);
    ASSERT_TRUE(scan) << r.inner;
    // Asserted and not merely expected, because the lines below index the first action.
    ASSERT_EQ(scan->actions.size(), 1u);
    EXPECT_EQ(scan->actions[0].own, r.own) << r.inner;
    // The range runs from the opening bracket to one past the closing one. For the row with
    // nothing inside, the root tag takes 9 bytes and the action 17, so start is 9 and end is 26.
    // Stripping relies on these offsets, so they must refer to the text that was scanned.
    EXPECT_EQ(text.substr(scan->actions[0].start, scan->actions[0].end - scan->actions[0].start),
              "<action>" + r.inner + "</action>");
  }
}

TEST(ThunarStrip, RemovesOwnBlocksOnly) {
  const std::string own = own_action("kestrune-pack");
  struct Row {
    std::string name, text, stripped;
  };
  // A block alone on its line takes its indentation and line break with it, so no blank line is
  // left. A block that shares its line loses only its own bytes. In the last row the space before
  // the block goes, but the line break stays and the root's end tag moves to the start of its
  // line.
  const std::vector<Row> rows{
      {"indented on its own line", "<actions>\n  " + own + "\n  <action/>\n</actions>\n",
       "<actions>\n  <action/>\n</actions>\n"},
      {"sharing its line", "<actions><action/>" + own + " tail\n</actions>", "<actions><action/> tail\n</actions>"},
      {"two in a row", "<actions>\n" + own + "\n\t" + own + "\n</actions>", "<actions>\n</actions>"},
      {"last before the end", "<actions>\n " + own + "</actions>", "<actions>\n</actions>"},
  };
  for (const auto& r : rows) {
    auto scan = scan_thunar_actions(r.text);
    ASSERT_TRUE(scan) << r.name;
    // The function is handed the scan's action list as it is and has to pick the program's own by
    // their flag.
    EXPECT_EQ(strip_thunar_actions(r.text, scan->actions), r.stripped) << r.name;
  }
}

TEST(ThunarBlocks, EscapedAndComplete) {
  // The apostrophe passes unchanged, while the double quote is escaped.
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  const auto patterns = thunar_patterns();
  // The odd count fits patterns that come in pairs of lower and upper case, with *.001 alone
  // because digits have no case: 24 entries before it and six after it make 31.
  ASSERT_EQ(patterns.size(), 31u);
  EXPECT_EQ(patterns[0], "*.zip");
  EXPECT_EQ(patterns[1], "*.ZIP");
  EXPECT_EQ(patterns[24], "*.001");
  EXPECT_EQ(patterns[30], "*.R00");
  const std::string blocks = thunar_blocks("/a&b/\"100%\"");
  // Three layers of quoting meet here. The percent sign is doubled because Thunar reads %F and its
  // like as field codes, the path is put in single quotes for the shell, and the ampersand and
  // double quotes are then escaped for XML. So 100% in the path becomes 100%% in the file.
  EXPECT_NE(blocks.find("<command>'/a&amp;b/&quot;100%%&quot;' --keep-archive --extract-here %F</command>"),
            std::string::npos);
  EXPECT_NE(blocks.find("<name>Extract files\u2026</name>"), std::string::npos);
  const std::string text = "<actions>\n" + blocks + "</actions>\n";
  // The generated blocks must pass the program's own scanner and be recognised as its own, or a
  // later update or removal could not find them again.
  auto scan = scan_thunar_actions(text);
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->actions.size(), 6u);
  for (const auto& a : scan->actions) EXPECT_TRUE(a.own);
}

// A set of folders of its own for each test, so the real configuration is never touched. The first
// system folder, none, is never created, so the lookup has to pass over it to reach sys. The
// member dir must stay first, as folders is built from it.
struct Folders {
  TempDir dir;
  MenuFolders folders{dir / "data", dir / "config", {dir / "none", dir / "sys"}};
  fs::path user() const { return dir / "config/Thunar/uca.xml"; }
  fs::path marker() const { return dir / "config/kestrune/thunar-uca-created"; }
  fs::path system() const { return dir / "sys/Thunar/uca.xml"; }
};

TEST(ThunarFile, CreatedFromTheSkeletonOrTheSystemFileAndRemovedAgain) {
  // The first pass has no system file and starts from the built-in skeleton; the second must copy
  // the system file instead.
  for (const bool with_system : {false, true}) {
    Folders s;
    const std::string system =
        "<?xml version=\"1.0\"?>\n<actions>\n<action><name>Open terminal</name>"
        "<unique-id>1-1</unique-id></action>\n</actions>\n";
    if (with_system) put(s.system(), system);
    const std::string base = with_system ? system : std::string(THUNAR_SKELETON);
    ASSERT_TRUE(update_thunar_actions(s.folders, "/k"));
    const std::string blocks = thunar_blocks("/k");
    // The blocks belong directly before the root's end tag, so the expected file is the base cut
    // at that point with the blocks between the halves.
    const size_t end = base.rfind("</actions>");
    EXPECT_EQ(testing_support::read_file(s.user()), base.substr(0, end) + blocks + base.substr(end));
    // The marker describes the base, not the finished file, because removal has to recognise what
    // is left once the blocks are out.
    EXPECT_EQ(testing_support::read_file(s.marker()), marker_text(base));
    // A second update replaces the blocks it finds. Were they added again, the file would grow
    // each time.
    ASSERT_TRUE(update_thunar_actions(s.folders, "/k"));
    EXPECT_EQ(testing_support::read_file(s.user()), base.substr(0, end) + blocks + base.substr(end));
    ASSERT_TRUE(remove_thunar_actions(s.folders));
    // With the blocks gone the file equals its base, so both it and the marker go.
    EXPECT_FALSE(fs::exists(s.user()));
    EXPECT_FALSE(fs::exists(s.marker()));
    if (with_system) {
      // The system file is only ever read.
      EXPECT_EQ(testing_support::read_file(s.system()), system);
    }
  }
  // Fails when an edit changes the skeleton's length.
  EXPECT_EQ(THUNAR_SKELETON.size(), 60u);
}

TEST(ThunarFile, SelfClosingRootKeepsItsAttributes) {
  Folders s;
  put(s.user(), "<actions version=\"2\"  />\n");
  ASSERT_TRUE(update_thunar_actions(s.folders, "/k"));
  // The white space and slash that closed the tag are dropped and an end tag is added after the
  // blocks, while the attribute and the final line break stay.
  EXPECT_EQ(testing_support::read_file(s.user()), "<actions version=\"2\">\n" + thunar_blocks("/k") + "</actions>\n");
  // No marker is written for a file that was already there, so removal will not treat it as one
  // the program created.
  EXPECT_FALSE(fs::exists(s.marker()));
}

// Drops spaces and line breaks but keeps tabs, so a lost or added tab still shows as a difference.
std::string without_white(std::string t) {
  std::erase_if(t, [](char c) { return c == ' ' || c == '\n'; });
  return t;
}

// The user's own file comes back byte for byte when its root closes on a
// line of its own, whatever it holds; otherwise only the white space around
// the blocks may differ.
TEST(ThunarFile, UsersOwnFileComesBackWhole) {
  // The first two files close the root on a line of its own, one with a final line break and one
  // without. The third closes it in the middle of a line, and the last has no separate end tag.
  const std::vector<std::string> files{
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n<action>\n\t<icon>utilities-terminal</icon>\n"
      "\t<name>Open Terminal Here</name>\n\t<unique-id>1424-1</unique-id>\n\t<command>exo-open %f</command>\n"
      "</action>\n</actions>\n",
      "\xEF\xBB\xBF<!-- my actions -->\n<!DOCTYPE actions [ <!ENTITY e \"x\"> ]>\n<actions lang='en'>"
      "<action><command><![CDATA[echo <&>]]></command></action>\n</actions>",
      "<actions><action><command><![CDATA[echo <&>]]></command></action></actions>",
      "<actions/>",
  };
  for (const auto& mine : files) {
    Folders s;
    put(s.user(), mine);
    // The marker is what lets removal delete a whole file, so an old one beside a file the user
    // wrote must be cleared by the update.
    put(s.marker(), "stale\n");
    ASSERT_TRUE(update_thunar_actions(s.folders, "/k"));
    EXPECT_FALSE(fs::exists(s.marker())) << "a stale marker goes";
    // A self-closing root is left out of the round trip, because the update turns it into an
    // opening and a closing tag.
    if (mine != "<actions/>") {
      ASSERT_TRUE(remove_thunar_actions(s.folders));
      if (mine.ends_with("\n</actions>") || mine.ends_with("\n</actions>\n")) {
        EXPECT_EQ(testing_support::read_file(s.user()), mine);
      } else {
        EXPECT_EQ(without_white(testing_support::read_file(s.user())), without_white(mine));
      }
    }
  }
}

// A file the program created goes only when what is left is, byte for byte,
// the file it was made from or the system's own; anything the user added
// since (a comment, an attribute, an action) stays.
TEST(ThunarFile, RemovalDeletesOnlyAnUntouchedFile) {
  const std::string system =
      "<?xml version=\"1.0\"?>\n<actions>\n<action><name>Find</name><unique-id>1-1</unique-id></action>\n</actions>\n";
  struct Row {
    std::string name;
    std::string from, to;         // an edit the user made to the created file
    bool system_changed = false;  // the system file differs from the one copied
    bool deleted;
  };
  // An empty from means no edit. Each edited row makes a small change that must be enough to keep
  // the file, down to one space inside a tag. In the last row the system file no longer matches,
  // but the created file still equals what it was copied from and goes.
  const std::vector<Row> rows{
      {"untouched", "", "", false, true},
      {"a comment added", "<actions>\n", "<actions>\n<!-- keep me -->\n", false, false},
      {"an attribute added to the root", "<actions>", "<actions version=\"2\">", false, false},
      {"an attribute added to an action", "<action><name>Find", "<action id=\"f\"><name>Find", false, false},
      {"white space inside a tag", "<action><name>Find", "<action ><name>Find", false, false},
      {"a unique id changed", "<unique-id>1-1", "<unique-id>1-2", false, false},
      {"a translated name added", "<name>Find</name>", "<name>Find</name><name xml:lang=\"de\">Suche</name>", false,
       false},
      {"the system file changed since", "", "", true, true},
  };
  for (const auto& r : rows) {
    Folders s;
    put(s.system(), system);
    ASSERT_TRUE(update_thunar_actions(s.folders, "/k"));
    std::string text = testing_support::read_file(s.user());
    if (!r.from.empty()) {
      const size_t at = text.find(r.from);
      // Makes sure the edit really applies; otherwise a row whose text was not found would quietly
      // test an untouched file.
      ASSERT_NE(at, std::string::npos) << r.name;
      text.replace(at, r.from.size(), r.to);
      put(s.user(), text);
    }
    if (r.system_changed) put(s.system(), system + "<!-- updated -->\n");
    ASSERT_TRUE(remove_thunar_actions(s.folders)) << r.name;
    EXPECT_EQ(fs::exists(s.user()), !r.deleted) << r.name;
    if (!r.deleted) {
      // The expected result is worked out from the edited text as it was before removal: the same
      // bytes without the program's blocks.
      const auto scan = scan_thunar_actions(text);
      ASSERT_TRUE(scan);
      EXPECT_EQ(testing_support::read_file(s.user()), strip_thunar_actions(text, scan->actions)) << r.name;
      EXPECT_NE(testing_support::read_file(s.user()).find(r.to), std::string::npos) << r.name;
    }
    // The marker goes even when the file is kept, so from then on the file counts as the user's.
    EXPECT_FALSE(fs::exists(s.marker())) << r.name;
  }
}

TEST(ThunarFile, RemovalWithoutAMarkerRewrites) {
  Folders s;
  ASSERT_TRUE(update_thunar_actions(s.folders, "/k"));
  fs::remove(s.marker());
  ASSERT_TRUE(remove_thunar_actions(s.folders));
  // What is left is exactly the skeleton and would have been deleted with a marker. Without one,
  // only the blocks may be taken out.
  EXPECT_EQ(testing_support::read_file(s.user()), THUNAR_SKELETON);
}

TEST(ThunarFile, RemovalLeavesAFileWithoutOurActions) {
  Folders s;
  const std::string mine = "<actions><action><unique-id>mine</unique-id></action></actions>";
  put(s.user(), mine);
  // A marker alone must not lead to deletion: the file holds none of the program's actions, so it
  // stays untouched and only the marker goes.
  put(s.marker(), "0000000000000000\n");
  ASSERT_TRUE(remove_thunar_actions(s.folders));
  EXPECT_EQ(testing_support::read_file(s.user()), mine);
  EXPECT_FALSE(fs::exists(s.marker()));
}

TEST(ThunarFile, NotEditableFilesAreLeftAlone) {
  struct Row {
    std::string name, user, system;
  };
  // Each row fills in either the user's file or the system's, and an empty text means that file is
  // not created. The byte ff never occurs in valid UTF-8.
  const std::vector<Row> rows{
      {"user file with a named reference", "<actions>&nbsp;</actions>", ""},
      {"user file not UTF-8", "<actions>\xff</actions>", ""},
      {"system file not UTF-8", "", "<actions>\xff</actions>"},
  };
  for (const auto& r : rows) {
    Folders s;
    if (!r.user.empty()) put(s.user(), r.user);
    if (!r.system.empty()) put(s.system(), r.system);
    auto updated = update_thunar_actions(s.folders, "/k");
    ASSERT_FALSE(updated) << r.name;
    // The message has to name the file that stopped the update, which is the system's when the
    // user has none.
    const fs::path named = r.user.empty() ? s.system() : s.user();
    EXPECT_EQ(display(updated.error()), named.native() +
                                            " is not a Thunar actions file Kestrune can edit; it was left as it is. "
                                            "Fix it or move it away, then try again")
        << r.name;
    if (!r.user.empty()) {
      EXPECT_EQ(testing_support::read_file(s.user()), r.user);
    } else {
      // A system file that cannot be edited must not be copied either, so the refusal leaves no
      // user file behind.
      EXPECT_FALSE(fs::exists(s.user()));
    }
    EXPECT_FALSE(fs::exists(s.marker()));
  }
}

TEST(ThunarFile, ALinkedFileIsRewrittenThroughTheLink) {
  Folders s;
  put(s.dir / "dotfiles/uca.xml", "<actions>\n</actions>\n");
  fs::create_directories(s.user().parent_path());
  fs::create_symlink(s.dir / "dotfiles/uca.xml", s.user());
  ASSERT_TRUE(update_thunar_actions(s.folders, "/k"));
  // Replacing the path with a newly written file would turn the link into a plain file and leave
  // the linked one stale, so the write has to reach the target.
  EXPECT_TRUE(fs::is_symlink(s.user()));
  EXPECT_NE(testing_support::read_file(s.dir / "dotfiles/uca.xml").find("kestrune-pack"), std::string::npos);
}

}  // namespace
