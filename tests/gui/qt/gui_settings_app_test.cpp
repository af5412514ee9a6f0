// The settings window's controller, the About window and the previews of
// entries, driven through the main window's and the settings window's
// interfaces under QCoreApplication: what reaches settings.json, the windows'
// colour schemes, the default-folder dialog, the right-click menu switch
// against menu folders in a temporary home, and the copies handed to the
// launcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/session/support_page.hpp"
#include "gui/model/texts.hpp"
#include "gui/process/registration.hpp"
#include "gui/process/settings.hpp"
#include "support/gui_app_harness.hpp"
#include "support/gui_env.hpp"
#include "support/support.hpp"

using namespace kestrune;
using namespace kestrune::gui;
using testing_support::Harness;
using testing_support::HarnessWindow;
using testing_support::ScopedEnv;
using testing_support::settle;
namespace fs = std::filesystem;

namespace {

// Runs a shell command inside the folder. A failed ASSERT leaves this function only and not the
// calling test, which goes on and fails at its next check.
void sh(const fs::path& dir, const std::string& command) {
  const auto ran = testing_support::run("cd " + testing_support::sh_quote(dir) + " && " + command);
  ASSERT_EQ(ran.status, 0) << ran.output;
}

// Reads the file afresh on every call. Saving does not happen at the moment of the change, so most
// callers poll this through settle().
settings::Settings saved(const Harness& h) { return settings::parse(h.dir / "settings.json"); }

// Opens the window the way a user does, through the main window's signal. The object belongs to
// the controller and stays the same after closing and reopening, so the reference can be kept. The
// check is an EXPECT because ASSERT cannot be used in a function that returns a value.
SettingsWindow& open_settings(Harness& h) {
  Q_EMIT h.ui.open_settings();
  SettingsWindow* w = h.main->windows().settings_ui();
  EXPECT_NE(w, nullptr);
  return *w;
}

// The menu folders of a home inside the test's folder; not inside Flatpak or Snap.
struct MenuHome {
  ScopedEnv env;
  fs::path root;
  explicit MenuHome(const fs::path& dir) : root(dir / "home") {
    // Creates the home and the empty system configuration folder, and nothing else: data and
    // config are left for the code under test to make.
    fs::create_directories(root / "xdg");
    env.set("HOME", root.native())
        .set("XDG_DATA_HOME", (root / "data").native())
        .set("XDG_CONFIG_HOME", (root / "config").native())
        .set("XDG_CONFIG_DIRS", (root / "xdg").native())
        .set("FLATPAK_ID", std::nullopt)
        .set("SNAP", std::nullopt);
  }
  // Every file below the home with its sha256, in path order.
  std::string sums() const {
    // Names are separated by zero bytes so that spaces in them do no harm, and sorted in the C
    // locale so that two calls can be compared as text. With -r, sha256sum does not run at all
    // when there are no files, which gives an empty string for an empty home.
    const auto ran = testing_support::run("cd " + testing_support::sh_quote(root) +
                                          " && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum");
    EXPECT_EQ(ran.status, 0) << ran.output;
    return ran.output;
  }
  // Relies on sums() being empty when the home holds no file; empty folders do not count.
  bool any_file() const { return !sums().empty(); }
};

TEST(SettingsApp, EveryChangeThenResetLeavesTheDefaultsAndTheMenuFilesAlone) {
  Harness h;
  MenuHome home(h.dir.path());
  // Menu files are put in place first, so that the sums at the end can show that a reset of the
  // settings leaves them as they are.
  h.ui.set_context_menu_installed(true);
  Q_EMIT h.ui.context_menu_toggled();
  ASSERT_TRUE(settle([&] { return !h.text("message_text").empty(); }));
  ASSERT_EQ(h.text("message_text"), "Context menu entries added.");
  const std::string menus = home.sums();
  ASSERT_FALSE(menus.empty());

  SettingsWindow& w = open_settings(h);
  const fs::path folder = h.dir / "out";
  fs::create_directories(folder);
  // The folder goes through the dialog, whose answer stores both the folder and the mode that uses
  // it.
  Q_EMIT w.browse_destination();
  ASSERT_EQ(h.dialogs.asked.size(), 1u);
  h.dialogs.answer(folder);
  // Rows count from 1 in the order of the language list, so row 6 is Swedish, "sv". Row 0 stands
  // for no language of one's own.
  Q_EMIT w.language_chosen(6);
  Q_EMIT w.appearance_chosen(2);
  Q_EMIT w.after_extracting_chosen(1);
  Q_EMIT w.existing_files_chosen(3);
  // The toggled signals carry no value: the handler reads the property. A switch therefore sets
  // the property first and signals afterwards, and each pair here keeps that order.
  w.set_close_when_done(false);
  Q_EMIT w.close_when_done_toggled();
  w.set_support_line(false);
  Q_EMIT w.support_line_toggled();
  w.set_remove_archive(false);
  Q_EMIT w.remove_archive_toggled();
  w.set_verify_first(true);
  Q_EMIT w.verify_first_toggled();
  Q_EMIT w.reserve_edited("7");

  // Starts from the defaults and changes what was chosen above, then is compared as a whole, so a
  // handler that also touched some other setting would be noticed.
  settings::Settings changed;
  changed.language = "sv";
  changed.appearance = settings::Appearance::dark;
  changed.after_extracting = settings::AfterExtracting::open_folder;
  changed.existing_files = settings::ExistingFiles::keep_both;
  changed.close_when_done = false;
  changed.support_line = false;
  // The setting is stored the other way round from the switch: removal switched off means
  // keep_archive is true.
  changed.keep_archive = true;
  changed.verify_first = true;
  // Gigabytes are decimal here: the text "7" is 7'000'000'000 bytes.
  changed.keep_free = 7'000'000'000;
  changed.destination = settings::DestinationMode::folder;
  changed.destination_folder = folder;
  ASSERT_TRUE(settle([&] { return saved(h) == changed; }));
  EXPECT_EQ(h.main->settings(), changed);
  // The settings window's changes must reach the main window's own switches and its reserve field
  // too, not just the file.
  EXPECT_FALSE(h.ui.remove_archive());
  EXPECT_TRUE(h.ui.verify_before_extracting());
  EXPECT_EQ(h.text("reserve_text"), "7");

  Q_EMIT w.reset_settings();
  ASSERT_TRUE(settle([&] { return saved(h) == settings::Settings{}; }));
  EXPECT_EQ(h.main->settings(), settings::Settings{});
  // The default reserve of 2'000'000'000 bytes is in force again and both windows show it as "2".
  EXPECT_EQ(h.main->reserve(), 2'000'000'000u);
  EXPECT_EQ(h.text("reserve_text"), "2");
  EXPECT_TRUE(h.ui.remove_archive());
  EXPECT_FALSE(h.ui.verify_before_extracting());
  EXPECT_EQ(w.property("reserve_text").toString().toStdString(), "2");
  EXPECT_EQ(w.property("appearance_index").toInt(), 0);
  EXPECT_EQ(w.property("language_index").toInt(), 0);
  EXPECT_EQ(w.property("destination_index").toInt(), 0);
  EXPECT_TRUE(w.property("destination_folder").toString().isEmpty());
  EXPECT_TRUE(w.property("remove_archive").toBool());
  EXPECT_EQ(home.sums(), menus);
}

TEST(SettingsApp, AChangeFollowedAtOnceByQuitIsSaved) {
  Harness h;
  SettingsWindow& w = open_settings(h);
  w.set_verify_first(true);
  Q_EMIT w.verify_first_toggled();
  // Nothing waits between the change and the quit, so the save may still be under way here.
  Q_EMIT h.ui.quit();
  // What main() does once the loop has ended.
  settings::finish_saves();
  // Read once and without settle(): after finish_saves() the file must already be complete.
  EXPECT_TRUE(saved(h).verify_first);
}

TEST(SettingsApp, AppearanceSetsTheSchemeOfEveryOpenWindow) {
  Harness h;
  SettingsWindow& w = open_settings(h);
  Q_EMIT h.ui.show_about();
  HarnessWindow* settings_window = h.dialogs.window("SettingsWindow");
  HarnessWindow* about = h.dialogs.window("AboutWindow");
  ASSERT_NE(settings_window, nullptr);
  ASSERT_NE(about, nullptr);
  // Made while the appearance follows the desktop: no scheme was set at all.
  EXPECT_EQ(settings_window->scheme(), -1);
  EXPECT_EQ(about->scheme(), -1);
  struct Case {
    int index;
    settings::Appearance stored;
    int scheme;
  };
  // The row in the list and the scheme's number are not the same: dark is row 2 and scheme 1,
  // light is row 1 and scheme 2. Row 7 does not exist and falls back to following the desktop.
  // Returning to that sets scheme 0, which is different from the -1 of a window whose scheme was
  // never set.
  const std::vector<Case> cases = {{2, settings::Appearance::dark, 1},
                                   {1, settings::Appearance::light, 2},
                                   {0, settings::Appearance::system, 0},
                                   {7, settings::Appearance::system, 0}};
  for (const Case& c : cases) {
    Q_EMIT w.appearance_chosen(c.index);
    // The main window's style object is checked along with the two other windows, since each has a
    // scheme of its own to be updated.
    EXPECT_EQ(h.dialogs.main_style()->property("color_scheme").toInt(), c.scheme) << c.index;
    EXPECT_EQ(settings_window->scheme(), c.scheme) << c.index;
    EXPECT_EQ(about->scheme(), c.scheme) << c.index;
    EXPECT_EQ(w.property("appearance_index").toInt(), static_cast<int>(c.stored)) << c.index;
    EXPECT_TRUE(settle([&] { return saved(h).appearance == c.stored; })) << c.index;
  }
}

TEST(SettingsApp, LanguageRowsStoreTheirCodesAndRowZeroRemovesTheKey) {
  Harness h;
  SettingsWindow& w = open_settings(h);
  // The order is that of the rows on the settings page, with row 1 first, hence codes[row - 1].
  const std::vector<std::string> codes = {"en", "ar", "es", "hi", "ru", "sv", "tr", "zh_CN"};
  for (size_t row = 1; row <= codes.size(); ++row) {
    Q_EMIT w.language_chosen(static_cast<int>(row));
    EXPECT_EQ(h.main->settings().language, codes[row - 1]) << row;
    EXPECT_EQ(w.property("language_index").toInt(), static_cast<int>(row)) << row;
    EXPECT_TRUE(settle([&] { return saved(h).language == codes[row - 1]; })) << row;
  }
  // The main window speaks the language chosen last.
  EXPECT_EQ(h.ui.property("texts").toMap().value("select_destination_folder").toString().toStdString(),
            texts::lookup(texts::Key::select_destination_folder));
  Q_EMIT w.language_chosen(0);
  EXPECT_EQ(h.main->settings().language, std::nullopt);
  // Searches the raw text, because the key itself has to be gone and not merely hold an empty
  // value.
  EXPECT_TRUE(settle(
      [&] { return testing_support::read_file(h.dir / "settings.json").find("\"language\"") == std::string::npos; }));
}

// Choosing the mode without having a folder cannot take effect at once. The dialog's answer
// decides: with a folder the choice is stored, and a cancelled dialog puts the row back to 0 and
// leaves the settings at their defaults.
TEST(SettingsApp, AlwaysInAFolderWithoutOneAsksForIt) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  struct Case {
    bool choose;
    int index_after;
  };
  for (const Case& c : std::vector<Case>{{true, 1}, {false, 0}}) {
    Harness h;
    sh(h.dir.path(), "echo a > a.txt && zip -q a.zip a.txt && mkdir chosen");
    h.main->open_archive(h.dir / "a.zip");
    ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
    // The destination before any choice, kept to show that cancelling does not move it.
    const std::string natural = h.text("destination_path");
    SettingsWindow& w = open_settings(h);
    // The list moves its own row before it signals, so after a cancelled dialog it is the
    // controller that has to move it back.
    w.set_destination_index(1);
    Q_EMIT w.destination_chosen(1);
    ASSERT_EQ(h.dialogs.asked.size(), 1u);
    EXPECT_EQ(h.dialogs.asked.front().title, "Select the default destination folder");
    // Browse… while the dialog is open: still one dialog.
    Q_EMIT w.browse_destination();
    EXPECT_EQ(h.dialogs.asked.size(), 1u);
    // While the dialog is open the old mode stays in force, so there is never a stored folder mode
    // without a folder.
    EXPECT_EQ(h.main->settings().destination, settings::DestinationMode::next_to_archive);
    h.dialogs.answer(c.choose ? std::optional<fs::path>(h.dir / "chosen") : std::nullopt);
    EXPECT_EQ(w.property("destination_index").toInt(), c.index_after) << c.choose;
    if (c.choose) {
      EXPECT_TRUE(settle([&] { return saved(h).destination_folder == h.dir / "chosen"; }));
      EXPECT_EQ(saved(h).destination, settings::DestinationMode::folder);
      // The open archive follows straight away: a.zip goes to a folder named "a" inside the chosen
      // one.
      EXPECT_EQ(h.text("destination_path"), (h.dir / "chosen" / "a").native());
    } else {
      EXPECT_EQ(h.main->settings(), settings::Settings{});
      EXPECT_EQ(h.text("destination_path"), natural);
    }
  }
}

TEST(SettingsApp, TheReserveFollowsBothWays) {
  Harness h;
  SettingsWindow& w = open_settings(h);
  Q_EMIT h.ui.reserve_text_edited("3");
  EXPECT_EQ(w.property("reserve_text").toString().toStdString(), "3");
  EXPECT_TRUE(w.property("reserve_valid").toBool());
  // Refused text stays in the main window: the settings keep the reserve in force.
  Q_EMIT h.ui.reserve_text_edited("x");
  EXPECT_EQ(w.property("reserve_text").toString().toStdString(), "3");
  EXPECT_TRUE(w.property("reserve_valid").toBool());
  // A comma is accepted as the decimal sign, so "1,5" is 1'500'000'000 bytes. The main window
  // shows the text as typed and does not rewrite it with a point.
  Q_EMIT w.reserve_edited("1,5");
  EXPECT_EQ(h.main->reserve(), 1'500'000'000u);
  EXPECT_EQ(h.text("reserve_text"), "1,5");
  EXPECT_TRUE(h.ui.reserve_valid());
  // A negative reserve marks the field as invalid but leaves the last good value in force, and
  // that value is also the one saved.
  Q_EMIT w.reserve_edited("-1");
  EXPECT_FALSE(w.property("reserve_valid").toBool());
  EXPECT_EQ(h.main->reserve(), 1'500'000'000u);
  EXPECT_TRUE(settle([&] { return saved(h).keep_free == 1'500'000'000u; }));
}

// The text is the exact number of gigabytes with no trailing zeros. A single byte needs all nine
// decimals, and zero is written without a point.
TEST(SettingsApp, ReserveTextsInGigabytes) {
  const std::vector<std::pair<uint64_t, const char*>> cases = {
      {2'000'000'000, "2"}, {500'000'000, "0.5"}, {1'250'000'000, "1.25"}, {0, "0"}, {1, "0.000000001"}};
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(reserve_text_of(bytes).toStdString(), shown) << bytes;
}

TEST(SettingsApp, InsideFlatpakTheSwitchGoesBackOff) {
  struct Case {
    bool from_settings;
    bool settings_shown;
    bool note;          // the settings window's note holds the sentence
    bool message_line;  // the main window's message line holds it
  };
  // The refusal goes to where it was asked for: the note for the settings window's switch, the
  // message line for the main window's. If the settings window has been closed by the time the
  // answer arrives, the message line carries it too, as nobody would see the note.
  for (const Case& c :
       std::vector<Case>{{true, true, true, false}, {true, false, true, true}, {false, true, false, true}}) {
    Harness h;
    MenuHome home(h.dir.path());
    // Having the variable set is enough to count as inside Flatpak. It is set before a switch is
    // touched, and it replaces the unset value that MenuHome arranged.
    home.env.set("FLATPAK_ID", "x");
    SettingsWindow& w = open_settings(h);
    // Closing does not delete the interface object, so w can still be used and its note read
    // below.
    if (!c.settings_shown) Q_EMIT w.close();
    if (c.from_settings) {
      w.set_context_menu_enabled(true);
      Q_EMIT w.context_menu_toggled();
    } else {
      h.ui.set_context_menu_installed(true);
      Q_EMIT h.ui.context_menu_toggled();
    }
    ASSERT_TRUE(settle([&] { return !h.ui.context_menu_installed(); }));
    const std::string note = w.property("context_menu_message").toString().toStdString();
    const std::string message = h.text("message_text");
    const std::string refused = "The Flatpak version of Kestrune can't add";
    EXPECT_EQ(note.starts_with(refused), c.note) << note;
    EXPECT_EQ(message.starts_with(refused), c.message_line) << message;
    if (c.note) {
      EXPECT_TRUE(w.property("context_menu_error").toBool());
    }
    if (c.message_line) {
      EXPECT_TRUE(h.ui.message_alert());
    }
    EXPECT_FALSE(w.property("context_menu_enabled").toBool());
    // The refusal comes before any file is written, so there is nothing to clean up in the home.
    EXPECT_FALSE(home.any_file());
  }
}

TEST(SettingsApp, OnThenOffAtOnceLeavesNoMenuFileOnceQuitReturns) {
  Harness h;
  MenuHome home(h.dir.path());
  SettingsWindow& w = open_settings(h);
  // Both toggles are sent with no wait between them. The two changes must run in the order given:
  // the removal overtaking the addition would leave files behind with the switch off.
  w.set_context_menu_enabled(true);
  Q_EMIT w.context_menu_toggled();
  w.set_context_menu_enabled(false);
  Q_EMIT w.context_menu_toggled();
  Q_EMIT h.ui.quit();
  // Checked directly after the signal returns, without settle(): quitting has to wait for menu
  // work that is still under way.
  EXPECT_FALSE(home.any_file()) << home.sums();
  // The message is delivered later through the event loop, so this one does need settle().
  ASSERT_TRUE(settle([&] { return w.property("context_menu_message").toString() == "Context menu entries removed."; }));
  EXPECT_FALSE(w.property("context_menu_enabled").toBool());
  EXPECT_FALSE(h.ui.context_menu_installed());
}

TEST(SettingsApp, AboutTwiceIsOneWindowAndCloseHidesIt) {
  Harness h;
  Q_EMIT h.ui.show_about();
  Q_EMIT h.ui.show_about();
  HarnessWindow* about = h.dialogs.window("AboutWindow");
  ASSERT_NE(about, nullptr);
  // The second request shows the existing window again: one window made, two shows counted.
  EXPECT_EQ(h.dialogs.made.size(), 1u);
  EXPECT_EQ(about->shows, 2);
  EXPECT_EQ(about->root().property("version").toString().toStdString(), KESTRUNE_VERSION);
  // Called by name on the window's root object, the way its button does it. Closing hides the
  // window, and the next request reuses it.
  QMetaObject::invokeMethod(&about->root(), "close");
  EXPECT_FALSE(about->shown());
  Q_EMIT h.ui.show_about();
  EXPECT_EQ(h.dialogs.made.size(), 1u);
  EXPECT_TRUE(about->shown());
  QMetaObject::invokeMethod(&about->root(), "open_project_page");
  ASSERT_EQ(h.dialogs.addresses.size(), 1u);
  EXPECT_TRUE(h.dialogs.addresses.back().starts_with("https://")) << h.dialogs.addresses.back();
}

TEST(SettingsApp, TheSettingsFileAndTheUpdatePageOpenThroughTheLaunchers) {
  Harness h;
  Q_EMIT open_settings(h).show_settings_file();
  ASSERT_TRUE(settle([&] { return !h.dialogs.launched.empty(); }));
  // It is the folder holding settings.json that is handed to the launcher, not the file.
  EXPECT_EQ(h.dialogs.launched, std::vector<fs::path>{h.dir.path()});
  Q_EMIT h.ui.check_for_updates();
  EXPECT_EQ(h.dialogs.addresses, std::vector<std::string>{settings::update_address()});
}

TEST(SettingsApp, TheSupportPageFollowsTheLanguage) {
  struct Case {
    int row;
    std::string_view page;
  };
  // Row 8 is Chinese and has a page of its own. Swedish and English, rows 6 and 1, both lead to
  // the English page. Every case gets a new harness, so exactly one address is expected each time.
  for (const Case& c :
       std::vector<Case>{{8, session::SUPPORT_PAGE_ZH}, {6, session::SUPPORT_PAGE_EN}, {1, session::SUPPORT_PAGE_EN}}) {
    Harness h;
    Q_EMIT open_settings(h).language_chosen(c.row);
    Q_EMIT h.ui.open_support_page();
    ASSERT_EQ(h.dialogs.addresses.size(), 1u) << c.row;
    EXPECT_EQ(h.dialogs.addresses.back(), std::string(c.page) + "?utm_source=app") << c.row;
  }
}

TEST(SettingsApp, OpeningTwiceShowsOneWindowWithTheValuesChangedMeanwhile) {
  Harness h;
  SettingsWindow& w = open_settings(h);
  HarnessWindow* made = h.dialogs.window("SettingsWindow");
  ASSERT_NE(made, nullptr);
  Q_EMIT w.close();
  EXPECT_FALSE(made->shown());
  // These changes are made in the main window while the settings window is closed. The object from
  // before is shown again, so its switches must be brought up to date and not left as they were
  // when it was closed.
  h.ui.set_remove_archive(false);
  Q_EMIT h.ui.remove_archive_toggled();
  h.ui.set_verify_before_extracting(true);
  Q_EMIT h.ui.verify_toggled();
  // Comparing addresses shows that reopening gives the same interface object, not an equal new
  // one.
  EXPECT_EQ(&open_settings(h), &w);
  EXPECT_EQ(h.dialogs.made.size(), 1u);
  EXPECT_TRUE(made->shown());
  EXPECT_FALSE(w.property("remove_archive").toBool());
  EXPECT_TRUE(w.property("verify_first").toBool());
  EXPECT_TRUE(h.main->settings().keep_archive);
  EXPECT_TRUE(settle([&] { return saved(h).keep_archive && saved(h).verify_first; }));
}

TEST(SettingsApp, ChoicesStoreTheirCodesAndAnythingElseTheDefault) {
  struct Case {
    const char* list;
    int index;
    int stored;  // the setting's code
  };
  // An index without a setting behind it, such as 4 or -1 for existing files or 2 for what follows
  // extracting, stores 0, the default, and the list shows 0 as well.
  const std::vector<Case> cases = {{"existing", 2, 2}, {"existing", 4, 0}, {"existing", -1, 0},
                                   {"after", 1, 1},    {"after", 2, 0},    {"destination", 0, 0}};
  for (const Case& c : cases) {
    settings::Settings start;
    // The harness starts with values other than the defaults, so a rejected index that merely left
    // the setting alone would not pass as a return to the default.
    start.existing_files = settings::ExistingFiles::replace;
    start.after_extracting = settings::AfterExtracting::open_folder;
    start.destination = settings::DestinationMode::folder;
    start.destination_folder = "/somewhere";
    Harness h(start);
    SettingsWindow& w = open_settings(h);
    const std::string list = c.list;
    if (list == "existing") Q_EMIT w.existing_files_chosen(c.index);
    if (list == "after") Q_EMIT w.after_extracting_chosen(c.index);
    if (list == "destination") Q_EMIT w.destination_chosen(c.index);
    const settings::Settings& now = h.main->settings();
    const int got = list == "existing" ? static_cast<int>(now.existing_files)
                    : list == "after"  ? static_cast<int>(now.after_extracting)
                                       : static_cast<int>(now.destination);
    EXPECT_EQ(got, c.stored) << c.list << " " << c.index;
    const char* shown = list == "existing" ? "existing_files_index"
                        : list == "after"  ? "after_extracting_index"
                                           : "destination_index";
    EXPECT_EQ(w.property(shown).toInt(), c.stored) << c.list << " " << c.index;
  }
}

TEST(SettingsApp, NextToTheArchiveWhileTheFolderDialogIsOpenDropsItsAnswer) {
  Harness h;
  SettingsWindow& w = open_settings(h);
  Q_EMIT w.destination_chosen(1);
  ASSERT_EQ(h.dialogs.asked.size(), 1u);
  // The newer choice wins: it is made while the dialog still waits, so the folder that comes back
  // afterwards must not switch the mode again or be stored.
  Q_EMIT w.destination_chosen(0);
  h.dialogs.answer(h.dir / "late");
  EXPECT_EQ(h.main->settings().destination, settings::DestinationMode::next_to_archive);
  EXPECT_EQ(h.main->settings().destination_folder, std::nullopt);
  EXPECT_EQ(w.property("destination_index").toInt(), 0);
  // The dialog is closed again: the next choice opens one.
  Q_EMIT w.browse_destination();
  EXPECT_EQ(h.dialogs.asked.size(), 1u);
}

// ---- previews

// Every folder row expanded; the rows' full paths.
std::vector<std::string> expand_all(Harness& h) {
  // The row count is read again on every pass, because expanding row r inserts its children right
  // below it. They are then visited in turn, which opens folders at any depth in one walk.
  for (int r = 0; r < h.main->entry_rows().rowCount(); ++r) {
    const QVariantMap row = h.main->entry_rows().row(r);
    if (row.value("is_folder").toBool() && !row.value("expanded").toBool()) h.ui.on_set_folder_expanded(r, 1);
  }
  return h.rows();
}

// Expands everything first, so an entry deep inside a folder has a row. The number holds until the
// rows change again. An unknown path is reported as a failure and gives -1, which is no valid row.
int row_of(Harness& h, const std::string& path) {
  const std::vector<std::string> rows = expand_all(h);
  for (size_t r = 0; r < rows.size(); ++r)
    if (rows[r] == path) return static_cast<int>(r);
  ADD_FAILURE() << "no row " << path;
  return -1;
}

// A zip of the given entry names, each holding its own name.
void make_zip(const fs::path& zip, const std::vector<std::string>& names) {
  // The names travel as arguments and not inside the Python text, so quoting for the shell is all
  // they need. Each entry's content is its own name, which lets a test tell from a copy which
  // entry it came from.
  std::string args;
  for (const std::string& n : names) args += " " + testing_support::sh_quote(n);
  const auto made = testing_support::run(
      "python3 -W ignore -c \"import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    [z.writestr(n, n) for n in sys.argv[2:]]\" " +
      testing_support::sh_quote(zip.string()) + args);
  ASSERT_EQ(made.status, 0) << made.output;
}

TEST(SettingsApp, AnEntryOpensThroughAReadOnlyCopyThatIsReused) {
  Harness h;
  make_zip(h.dir / "a.zip", {"docs/notes.txt"});
  const std::string before = testing_support::read_file(h.dir / "a.zip");
  fs::create_directories(h.dir / "tmp");
  // Set before an entry is opened, so that the copies land in the test's own folder and can be
  // inspected there.
  h.main->preview_folder = h.dir / "tmp";
  h.main->open_archive(h.dir / "a.zip");
  ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
  const int row = row_of(h, "docs/notes.txt");
  Q_EMIT h.ui.open_entry(row);
  // The flag is up as soon as the signal returns, while the copy is made in the background. Its
  // fall is the moment when the launcher has been called or a message set.
  EXPECT_TRUE(h.ui.preparing_copy());
  ASSERT_TRUE(settle([&] { return !h.ui.preparing_copy(); }));
  ASSERT_EQ(h.dialogs.launched.size(), 1u) << h.text("message_text");
  // The copy lies at tmp/kestrune-preview-XXXXXX/out/docs/notes.txt. The entry keeps its folder
  // and its name, so the program that opens it shows the right title, and the last six characters
  // vary, which is why only the prefix and the length are compared.
  const fs::path copy = h.dialogs.launched[0];
  EXPECT_EQ(copy.filename(), "notes.txt");
  EXPECT_EQ(copy.parent_path().filename(), "docs");
  EXPECT_EQ(copy.parent_path().parent_path().filename(), "out");
  const fs::path folder = copy.parent_path().parent_path().parent_path();
  EXPECT_EQ(folder.parent_path(), h.dir / "tmp");
  EXPECT_TRUE(folder.filename().native().starts_with("kestrune-preview-")) << folder;
  EXPECT_EQ(folder.filename().native().size(), std::string("kestrune-preview-XXXXXX").size()) << folder;
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the copy's place would fail the check for a
  // regular file.
  ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Readable by the owner and nothing more. The mask of 07777 takes in the special bits as well,
  // so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(testing_support::read_file(copy), "docs/notes.txt");

  // Opening the entry again launches the same path and still leaves one copy kept, so repeated
  // viewing does not fill the disk.
  Q_EMIT h.ui.open_entry(row);
  ASSERT_TRUE(settle([&] { return h.dialogs.launched.size() == 2 && !h.ui.preparing_copy(); }));
  EXPECT_EQ(h.dialogs.launched[1], copy);
  EXPECT_EQ(h.main->preview_copies().kept().size(), 1u);
  // Viewing must leave the archive byte for byte as it was and start no journal, unlike an
  // extraction that removes the archive as it goes.
  EXPECT_EQ(testing_support::read_file(h.dir / "a.zip"), before);
  EXPECT_FALSE(fs::exists(h.dir / "a.zip.journal"));
}

TEST(SettingsApp, OnlyPlainEntriesOfViewableKindsOpen) {
  Harness h;
  // The ending decides, whatever its case, so notes.TXT opens. Makefile has none, and the leading
  // dot of .bashrc does not begin one, so both are refused, as is an archive inside the archive.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"notes.TXT", true}, {"archive.zip", false}, {"Makefile", false}, {".bashrc", false}, {"docs/x.md", true}};
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.first);
  make_zip(h.dir / "a.zip", names);
  fs::create_directories(h.dir / "tmp");
  h.main->preview_folder = h.dir / "tmp";
  h.main->open_archive(h.dir / "a.zip");
  ASSERT_TRUE(settle([&] { return h.view() == 2; })) << h.text("open_error");
  for (const auto& [name, opens] : cases) {
    const size_t launched = h.dialogs.launched.size();
    // The row is looked up for each name, as the order of the rows need not be the order in which
    // the names were written.
    Q_EMIT h.ui.open_entry(row_of(h, name));
    // Read directly after the signal: a refused entry never starts to prepare a copy, while an
    // accepted one has already begun.
    EXPECT_EQ(h.ui.preparing_copy(), opens) << name;
    ASSERT_TRUE(settle([&] { return !h.ui.preparing_copy(); })) << name;
    EXPECT_EQ(h.dialogs.launched.size(), launched + (opens ? 1 : 0)) << name;
  }
}

}  // namespace
