// The registration front: refused inside Flatpak and Snap, the program path
// the menus start (the AppImage when running from one), the settings switch,
// and the page "Check for updates" opens.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/process/menus.hpp"
#include "gui/process/registration.hpp"
#include "support/gui_env.hpp"
#include "support/support.hpp"

using namespace kestrune::gui;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Every refusal ends with this text. The sandbox test puts "the " and the sandbox's name in front,
// so one full message starts "the Flatpak version of Kestrune can't add". It is compared as a
// whole, so a reworded message has to change here too.
const std::string REFUSAL_TAIL =
    " version of Kestrune can't add to the file manager's right-click menu; right-click an archive and choose Open "
    "with, then Kestrune";

// The real path of the test binary, with the /proc link resolved. Tests pass for an AppImage by
// setting APPDIR to a folder above it.
fs::path own_exe() { return fs::canonical("/proc/self/exe"); }

// An empty home folder with the environment pointed at it. dir is declared before env because the
// constructor reads its path; members are destroyed in reverse, so env goes while the folder still
// exists. XDG_CONFIG_DIRS names a subfolder that is not created, which keeps the machine's own
// configuration out.
struct Home {
  TempDir dir;
  ScopedEnv env;
  Home() {
    env.set("HOME", dir.path().native())
        .set("XDG_DATA_HOME", std::nullopt)
        .set("XDG_CONFIG_HOME", std::nullopt)
        .set("XDG_CONFIG_DIRS", (dir / "none").native())
        .set("FLATPAK_ID", std::nullopt)
        .set("SNAP", std::nullopt)
        .set("APPIMAGE", std::nullopt)
        .set("APPDIR", std::nullopt);
  }
  // Even an empty subfolder counts as written, which works because the constructor creates nothing
  // inside dir.
  bool anything_written() const { return !fs::is_empty(dir.path()); }
};

// With both variables set, Flatpak is the name reported. An empty variable counts as unset, so
// those rows register.
TEST(Registration, RefusedInsideASandbox) {
  struct Row {
    std::optional<std::string> flatpak, snap;
    std::string refused_as;  // empty: registered
  };
  const std::vector<Row> rows{
      {"org.x", std::nullopt, "Flatpak"},
      {"org.x", "/snap/k", "Flatpak"},
      {std::nullopt, "/snap/k", "snap"},
      {"", "", ""},
      {"", std::nullopt, ""},
  };
  for (const auto& r : rows) {
    // A new home for each row, so that files from a row that registers can't show up in the check
    // on a refused one.
    Home home;
    home.env.set("FLATPAK_ID", r.flatpak).set("SNAP", r.snap);
    auto lines = registration::register_context_menu();
    if (r.refused_as.empty()) {
      ASSERT_TRUE(lines) << display(lines.error());
      EXPECT_EQ(lines->size(), 5u);
    } else {
      ASSERT_FALSE(lines);
      EXPECT_EQ(display(lines.error()), "the " + r.refused_as + REFUSAL_TAIL);
      EXPECT_FALSE(home.anything_written());
    }
  }
}

TEST(Registration, RemovalInsideASandbox) {
  Home home;
  ASSERT_TRUE(registration::register_context_menu());
  // Set only after registering, which would be refused otherwise. Removal still runs under
  // Flatpak: it returns no lines and the service menu is gone.
  home.env.set("FLATPAK_ID", "org.x");
  auto lines = registration::unregister_context_menu();
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
  EXPECT_FALSE(fs::exists(home.dir / ".local/share/kio/servicemenus/kestrune.desktop"));
}

// The switch drops the lines registration returns for what it wrote, five in an empty home, and
// passes on only those about a skipped file manager.
TEST(Registration, TheSwitchKeepsOnlySkippedLines) {
  Home home;
  auto on = registration::set_context_menu(true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->empty());
  // XML doesn't predefine nbsp, so this file can't be parsed. It is reported as skipped while the
  // call as a whole succeeds.
  testing_support::write_file(home.dir / ".config/Thunar/uca.xml", "<actions>&nbsp;</actions>");
  on = registration::set_context_menu(true);
  ASSERT_TRUE(on);
  ASSERT_EQ(on->size(), 1u);
  EXPECT_TRUE((*on)[0].starts_with("Thunar: skipped, "));
  testing_support::write_file(home.dir / ".config/Thunar/uca.xml", "<actions>&nbsp;kestrune-pack</actions>");
  auto off = registration::set_context_menu(false);
  ASSERT_TRUE(off);
  ASSERT_EQ(off->size(), 1u);
  EXPECT_TRUE((*off)[0].starts_with("Thunar: skipped, "));
}

// Reading the state can also write: with one action file missing the set is written again and the
// state is true. If that rewrite is refused, the state is false and the file stays missing. With
// nothing installed, nothing is created.
TEST(Registration, MenuStateAtStartRewritesAPartialSet) {
  const fs::path caja = ".local/share/file-manager/actions/kestrune-test.desktop";
  struct Row {
    std::string name;
    bool install;
    std::optional<fs::path> removed;
    std::optional<std::string> flatpak;
    bool state;
  };
  const std::vector<Row> rows{
      {"nothing installed", false, std::nullopt, std::nullopt, false},
      {"complete", true, std::nullopt, std::nullopt, true},
      {"one action missing", true, caja, std::nullopt, true},
      {"one action missing, rewrite refused", true, caja, "org.x", false},
  };
  for (const auto& r : rows) {
    Home home;
    if (r.install) {
      ASSERT_TRUE(registration::register_context_menu()) << r.name;
    }
    if (r.removed) fs::remove(home.dir / *r.removed);
    home.env.set("FLATPAK_ID", r.flatpak);
    EXPECT_EQ(registration::read_menu_state(), r.state) << r.name;
    if (r.removed) {
      // state serves as the expected answer twice: for the returned value, and for whether the
      // removed file is back.
      EXPECT_EQ(fs::exists(home.dir / *r.removed), r.state) << r.name;
    }
    if (!r.install) {
      EXPECT_FALSE(home.anything_written()) << r.name;
    }
  }
}

// APPIMAGE counts only if it names an existing file and the running program belongs to it: the
// executable lies somewhere below APPDIR, or is that file itself. A value inherited from another
// AppImage is thus ignored. The link row expects the target, since links are resolved.
TEST(Registration, AppImagePath) {
  TempDir dir;
  testing_support::write_file(dir / "Kestrune.AppImage", "");
  fs::create_symlink(dir / "Kestrune.AppImage", dir / "link.AppImage");
  const fs::path appimage = dir / "Kestrune.AppImage";
  struct Row {
    std::string name;
    std::optional<std::string> appimage, appdir;
    std::optional<fs::path> expected;
  };
  const std::vector<Row> rows{
      {"not set", std::nullopt, std::nullopt, std::nullopt},
      {"running from its mount folder", (dir / "link.AppImage").native(), own_exe().parent_path().native(), appimage},
      {"the mount folder's parent", appimage.native(), own_exe().parent_path().parent_path().native(), appimage},
      {"the file is the executable", own_exe().native(), std::nullopt, own_exe()},
      {"inherited from another AppImage", appimage.native(), std::nullopt, std::nullopt},
      {"another mount folder", appimage.native(), dir.path().native(), std::nullopt},
      {"gone", (dir / "gone.AppImage").native(), own_exe().parent_path().native(), std::nullopt},
      {"empty", "", own_exe().parent_path().native(), std::nullopt},
  };
  for (const auto& r : rows) {
    ScopedEnv env;
    env.set("APPIMAGE", r.appimage).set("APPDIR", r.appdir);
    EXPECT_EQ(settings::appimage_path(), r.expected) << r.name;
    std::string opened;
    // The callback records the address and returns false, so the test opens no page. The direct
    // download must appear exactly when an AppImage path was found.
    settings::check_for_updates([&](const std::string& address) {
      opened = address;
      return false;
    });
    EXPECT_EQ(opened.ends_with("/download/Kestrune-x86_64.AppImage"), r.expected.has_value()) << opened;
  }
}

TEST(Registration, MenusStartTheAppImage) {
  Home home;
  // The space in the name makes the script depend on shell quoting.
  testing_support::write_file(home.dir / "Kestrune x.AppImage", "");
  home.env.set("APPIMAGE", (home.dir / "Kestrune x.AppImage").native()).set("APPDIR", own_exe().parent_path().native());
  ASSERT_TRUE(registration::register_context_menu());
  const std::string script =
      testing_support::read_file(home.dir / ".local/share/nautilus/scripts/Kestrune - Test archive");
  EXPECT_NE(script.find("exec " + shell::shell_quote((home.dir / "Kestrune x.AppImage").native()) + " --test"),
            std::string::npos)
      << script;
  // APPIMAGE is still set, but without APPDIR it no longer applies. Registering again replaces the
  // script's program path with the test binary's.
  home.env.set("APPDIR", std::nullopt);
  ASSERT_TRUE(registration::register_context_menu());
  EXPECT_NE(testing_support::read_file(home.dir / ".local/share/nautilus/scripts/Kestrune - Test archive")
                .find("exec " + shell::shell_quote(own_exe().native()) + " --test"),
            std::string::npos);
}

}  // namespace
