// The start-up sweep of the temporary folder: only old, unlocked folders of
// the running user go, links are removed and never followed, and a drops file
// removes only a folder of the user's reached without a link.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/process/temp_folders.hpp"
#include "support/support.hpp"

using namespace kestrune::gui;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

// A user id that is not the one the sweep runs for. Giving a file to another user needs privilege
// on Linux, so without it the lchown calls below fail and their assertions end the test.
constexpr uid_t OTHER = 65534;

// A temporary folder to sweep, with a sibling folder standing for files the sweep must never
// reach. The member dir comes first because temp and outside are built from it, and members are
// initialised in the order they are declared.
struct Tmp {
  TempDir dir;
  fs::path temp = dir / "tmp";
  fs::path outside = dir / "outside";
  Tmp() {
    fs::create_directories(temp);
    fs::create_directories(outside);
    write_file(outside / "keep.txt", "mine");
  }
  // Takes the clock when called, so ages are measured from just before the sweep. The drag folder
  // named here is the running process's own and must stay however old it is.
  temp_folders::Sweep sweep() const {
    temp_folders::Sweep s;
    s.temp_folder = temp;
    s.owner = ::geteuid();
    s.now = std::chrono::system_clock::now();
    s.own_drag_folder = "kestrune-drag-1";
    return s;
  }
  // Sets the folder's modification time `hours` back.
  void age(const fs::path& p, int hours) const {
    // With -h touch changes a link itself and not its target, so ageing a path never alters what
    // lies outside.
    const auto r = run("touch -h -d " + sh_quote(std::to_string(hours) + " hours ago") + " " + sh_quote(p.native()));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // Works for any folder name, drag folders included. Only the folder itself is aged; the entries
  // inside keep their fresh times, so a row that expects removal also shows that new contents do
  // not save an old folder.
  fs::path preview(const std::string& name, int hours) const {
    const fs::path p = temp / name;
    fs::create_directories(p / "out");
    write_file(p / "out" / "a.txt", "x");
    write_file(p / ".in-use", "");
    // Comes last, because every entry created directly in the folder sets the folder's
    // modification time to now.
    age(p, hours);
    return p;
  }
};

TEST(Sweep, OldUnlockedFoldersOfTheUserGo) {
  struct Row {
    std::string name;
    int hours;
    bool lock = false;
    std::optional<uid_t> owner;
    bool gone;
  };
  // The ages of 23 and 25 hours put the limit between them. Each of the rows that stay at 25 hours
  // has one reason to do so: a held lock, a foreign owner, the process's own drag folder, or a
  // prefix the sweep does not know. A prefix with nothing after it still counts.
  const std::vector<Row> rows{
      {"kestrune-preview-aaaaaa", 25, false, std::nullopt, true},
      {"kestrune-preview-bbbbbb", 23, false, std::nullopt, false},
      {"kestrune-preview-cccccc", 25, true, std::nullopt, false},
      {"kestrune-preview-dddddd", 25, false, OTHER, false},
      {"kestrune-drag-77", 25, false, std::nullopt, true},
      {"kestrune-drag-1", 25, false, std::nullopt, false},  // this process's own
      {"kestrune-preview-", 25, false, std::nullopt, true},
      {"kestrune-other-xyz", 25, false, std::nullopt, false},
  };
  Tmp t;
  std::vector<int> locks;
  for (const Row& r : rows) {
    const fs::path p = t.preview(r.name, r.hours);
    if (r.lock) {
      const int fd = ::open((p / ".in-use").c_str(), O_RDWR | O_CLOEXEC);
      // A flock lock belongs to one opening of the file, so the sweep's own opening conflicts with
      // it even inside the same process. A failed open is caught here too, since flock refuses a
      // descriptor of -1.
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      // The descriptor has to stay open across the sweep, as closing it would release the lock.
      locks.push_back(fd);
    }
    if (r.owner) {
      // The iterator yields what is inside the folder but not the folder itself, which is why it
      // gets its own lchown afterwards.
      for (const auto& e : fs::recursive_directory_iterator(p))
        ASSERT_EQ(::lchown(e.path().c_str(), *r.owner, *r.owner), 0);
      ASSERT_EQ(::lchown(p.c_str(), *r.owner, *r.owner), 0);
      t.age(p, r.hours);
    }
  }
  temp_folders::remove_stale_temp_folders(t.sweep());
  for (const Row& r : rows) EXPECT_EQ(fs::exists(t.temp / r.name), !r.gone) << r.name;
  for (int fd : locks) ::close(fd);
}

TEST(Sweep, LinksAreNeverFollowed) {
  Tmp t;
  // A link inside an old preview folder, and an old preview "folder" that is a link.
  const fs::path p = t.preview("kestrune-preview-linked", 0);
  fs::create_directory_symlink(t.outside, p / "out" / "sub");
  fs::create_symlink(t.outside / "keep.txt", p / "file");
  // Ageing waits until the links are in place, since adding one directly to the folder would make
  // it look new again.
  t.age(p, 25);
  fs::create_directory_symlink(t.outside, t.temp / "kestrune-preview-itself");

  // A drops file naming a folder through a linked parent.
  fs::create_directories(t.outside / "real" / ".kestrune-drag-77");
  write_file(t.outside / "real" / ".kestrune-drag-77" / "out", "outside");
  // The path written below runs through this link: via/.kestrune-drag-77 is really
  // real/.kestrune-drag-77 in the outside folder. Its number fits the drops file's name and it
  // holds only a file called out, so the linked parent is what keeps it.
  fs::create_directory_symlink(t.outside / "real", t.temp / "via");
  fs::create_directory(t.temp / "kestrune-drops");
  write_file(t.temp / "kestrune-drops" / "77", (t.temp / "via" / ".kestrune-drag-77").native());

  temp_folders::remove_stale_temp_folders(t.sweep());
  EXPECT_FALSE(fs::exists(p));
  // Asks about the link itself; exists would follow it and answer for the target.
  EXPECT_TRUE(fs::is_symlink(t.temp / "kestrune-preview-itself"));
  EXPECT_TRUE(fs::exists(t.outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(t.outside / "real" / ".kestrune-drag-77" / "out"));
  EXPECT_FALSE(fs::exists(t.temp / "kestrune-drops" / "77"));
}

TEST(Sweep, DropsFilesNameOnlyTheirOwnDragFolders) {
  struct Row {
    std::vector<std::string> files;  // inside the named folder
    std::string name;                // the named folder's last component
    std::optional<uid_t> owner;
    bool removed;
  };
  // The first row has only file names the sweep accepts and goes. The others each break one
  // condition: a strange file, a folder number 6 against a drops file called 5, and a folder of
  // another user.
  const std::vector<Row> rows{
      {{"out", "journal.tmp", "tail", "folders"}, ".kestrune-drag-5", std::nullopt, true},
      {{"out", "notes.txt"}, ".kestrune-drag-5", std::nullopt, false},
      {{"out"}, ".kestrune-drag-6", std::nullopt, false},
      {{"out"}, ".kestrune-drag-5", OTHER, false},
  };
  for (const Row& r : rows) {
    // Every row gets a fresh tree, because they share the drops file's name and mostly the
    // folder's.
    Tmp t;
    const fs::path named = t.temp / "drop" / r.name;
    fs::create_directories(named);
    for (const std::string& f : r.files) write_file(named / f, "x");
    if (r.owner) {
      // Only the folder changes hands, so its own owner is enough to keep it while the file inside
      // is still the user's.
      ASSERT_EQ(::lchown(named.c_str(), *r.owner, *r.owner), 0);
    }
    fs::create_directory(t.temp / "kestrune-drops");
    // Nothing is aged here, yet the first row's folder must go: a drops file does not wait for the
    // age limit.
    write_file(t.temp / "kestrune-drops" / "5", named.native());
    temp_folders::remove_stale_temp_folders(t.sweep());
    EXPECT_EQ(fs::exists(named), !r.removed) << r.name << " " << r.files.size();
    // The drops file goes in every row, even when the folder it names is kept.
    EXPECT_FALSE(fs::exists(t.temp / "kestrune-drops" / "5"));
  }
}

TEST(Sweep, ADropsFileLockedOrOfAnotherUserStays) {
  Tmp t;
  fs::create_directory(t.temp / "kestrune-drops");
  const fs::path locked = t.temp / "kestrune-drops" / "8", foreign = t.temp / "kestrune-drops" / "9";
  write_file(locked, "/nowhere/.kestrune-drag-8");
  write_file(foreign, "/nowhere/.kestrune-drag-9");
  ASSERT_EQ(::lchown(foreign.c_str(), OTHER, OTHER), 0);
  const int fd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
  // The lock is released only after the sweep returns, so a sweep that waited for it instead of
  // passing over the file would hang here.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  temp_folders::remove_stale_temp_folders(t.sweep());
  ::close(fd);
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_TRUE(fs::exists(foreign));
}

}  // namespace
