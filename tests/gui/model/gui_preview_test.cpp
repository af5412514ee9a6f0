// Opening an archive entry through a read-only temporary copy: what the
// launcher gets, the archive left as it was, reuse while the copy is intact,
// the entries that may be opened, the refusals of the worker, and the lists
// of kept and retired copies under their limits.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/model/preview.hpp"
#include "support/gui_env.hpp"
#include "support/support.hpp"

using namespace kestrune;
using namespace kestrune::gui;
using testing_support::read_file;
using testing_support::run;
using testing_support::ScopedEnv;
using testing_support::sh_quote;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// A ZIP at `dir/name` with the entries (path, text) in order, through python3's zipfile.
fs::path make_zip(const TempDir& dir, const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string script = "import zipfile, warnings\nwarnings.simplefilter('ignore')\nwith zipfile.ZipFile(" +
                       sh_quote((dir / name).native()) + ", 'w') as z:\n";
  for (const auto& [path, text] : entries) script += "    z.writestr(" + sh_quote(path) + ", " + sh_quote(text) + ")\n";
  const auto r = run("python3 -c " + sh_quote(script));
  EXPECT_EQ(r.status, 0) << r.output;
  return dir / name;
}

struct Fixture {
  TempDir dir;
  ScopedEnv env;
  std::vector<fs::path> launched;
  Fixture() {
    env.set("HOME", dir.path().native()).set("XDG_STATE_HOME", (dir / "state").native());
    fs::create_directory(dir / "tmp");
  }
  open_entry::PreviewInput input(const fs::path& archive, std::string entry) {
    open_entry::PreviewInput in;
    in.archive = archive;
    in.entry = std::move(entry);
    in.temp_folder = dir / "tmp";
    in.launch = [this](const fs::path& p) -> Result<void> {
      launched.push_back(p);
      return {};
    };
    return in;
  }
};

std::string sha(const fs::path& p) { return run("sha256sum " + sh_quote(p.native())).output; }

TEST(Preview, TheLauncherGetsAReadOnlyCopyAndTheArchiveStaysAsItWas) {
  Fixture f;
  const fs::path zip = make_zip(f.dir, "a.zip", {{"docs/notes.txt", "hello"}, {"other.txt", "x"}});
  const std::string before = sha(zip);
  auto copy = open_entry::open_preview(f.input(zip, "docs/notes.txt"));
  ASSERT_TRUE(copy) << display(copy.error());
  ASSERT_EQ(f.launched.size(), 1u);
  const fs::path got = f.launched[0];
  EXPECT_EQ(got, (*copy)->copy());
  EXPECT_EQ(got.parent_path().parent_path().filename(), "out");
  const fs::path folder = got.parent_path().parent_path().parent_path();
  EXPECT_EQ(folder.parent_path(), f.dir / "tmp");
  EXPECT_TRUE(folder.filename().native().starts_with("kestrune-preview-"));
  EXPECT_EQ(folder.filename().native().size(), 23u);
  EXPECT_EQ(read_file(got), "hello");
  struct stat st {};
  ASSERT_EQ(::lstat(got.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(sha(zip), before);
  // Nothing of the run beside the archive.
  for (const auto& e : fs::directory_iterator(f.dir.path()))
    EXPECT_FALSE(e.path().filename().native().starts_with("a.zip.")) << e.path();

  // A second open reuses the copy; one made writable is extracted again.
  auto in = f.input(zip, "docs/notes.txt");
  in.kept = *copy;
  auto again = open_entry::open_preview(in);
  ASSERT_TRUE(again) << display(again.error());
  EXPECT_EQ(*again, *copy);
  EXPECT_EQ(f.launched.at(1), got);
  fs::permissions(got, fs::perms::owner_write, fs::perm_options::add);
  auto fresh = open_entry::open_preview(in);
  ASSERT_TRUE(fresh) << display(fresh.error());
  EXPECT_NE((*fresh)->copy(), got);

  // The last holder removes the folder.
  copy->reset();
  again->reset();
  in.kept.reset();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists((*fresh)->copy()));
}

TEST(Preview, TheWorkerRefuses) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string entry;
    std::string message;
  };
  const std::vector<Row> rows{
      // Two entries under one path never open: the archive is refused as a whole.
      {{{"n.txt", "1"}, {"n.txt", "2"}}, "n.txt", "'n.txt' appears more than once in the archive; extraction refused"},
      {{{"d/a.txt", "1"}, {"d/b.txt", "2"}},
       "d",
       "d matches 2 entries in the archive, so it can't be opened as one file. Use Extract selected… instead"},
  };
  for (const Row& r : rows) {
    Fixture f;
    const fs::path zip = make_zip(f.dir, "a.zip", r.entries);
    auto copy = open_entry::open_preview(f.input(zip, r.entry));
    ASSERT_FALSE(copy) << r.entry;
    EXPECT_EQ(display(copy.error()), r.message);
    EXPECT_TRUE(f.launched.empty());
    // The folder of a copy never made is gone.
    EXPECT_TRUE(fs::is_empty(f.dir / "tmp")) << r.entry;
  }
}

TEST(Preview, StopsWhenClosingOrTheFolderVanished) {
  Fixture f;
  const fs::path zip = make_zip(f.dir, "a.zip", {{"n.txt", "1"}});
  auto in = f.input(zip, "n.txt");
  in.closing->store(true);
  auto closed = open_entry::open_preview(in);
  ASSERT_FALSE(closed);
  EXPECT_EQ(display(closed.error()), open_entry::STOPPED);

  // The folder removed while the worker asks for the password is not made again.
  testing_support::write_file(f.dir / "n.txt", "secret");
  const auto r = run("cd " + sh_quote(f.dir.path().native()) + " && zip -q -P pw locked.zip n.txt");
  ASSERT_EQ(r.status, 0) << r.output;
  in = f.input(f.dir / "locked.zip", "n.txt");
  int asked = 0;
  in.ask_password = [&](const std::string& name, bool) -> std::optional<std::string> {
    EXPECT_EQ(name, "locked.zip");
    ++asked;
    for (const auto& e : fs::directory_iterator(f.dir / "tmp")) fs::remove_all(e.path());
    return "pw";
  };
  auto vanished = open_entry::open_preview(in);
  EXPECT_EQ(asked, 1);
  ASSERT_FALSE(vanished);
  EXPECT_EQ(display(vanished.error()), open_entry::STOPPED);
  EXPECT_TRUE(fs::is_empty(f.dir / "tmp"));
  EXPECT_TRUE(f.launched.empty());
}

TEST(Preview, NoRoomNamesTheFolderAboveThePreviewFolders) {
  Fixture f;
  const fs::path zip = make_zip(f.dir, "a.zip", {{"n.txt", "1"}});
  auto in = f.input(zip, "n.txt");
  in.reserve = uint64_t{1} << 62;
  auto copy = open_entry::open_preview(in);
  ASSERT_FALSE(copy);
  const std::string message = display(copy.error());
  EXPECT_TRUE(message.starts_with("the temporary copy needs ")) << message;
  EXPECT_NE(message.find(" free on the drive of " + (f.dir / "tmp").native() + ", which has "), std::string::npos)
      << message;
  EXPECT_NE(message.find(" kept free, so "), std::string::npos) << message;
  EXPECT_TRUE(fs::is_empty(f.dir / "tmp"));
}

TEST(Preview, WhichEntriesOpen) {
  const std::vector<std::pair<std::string, bool>> rows{
      {"notes.TXT", true}, {"d/photo.jpeg", true},   {"archive.zip", false}, {"Makefile", false},
      {".bashrc", false},  {"docs/../x.txt", false}, {"./x.txt", false},     {"/etc/x.txt", false},
  };
  for (const auto& [path, opens] : rows) {
    const std::string name = fs::path(path).filename().native();
    EXPECT_EQ(open_entry::can_open(name, path), opens) << path;
  }
}

TEST(Preview, KeptAndRetiredCopiesStayWithinTheirLimits) {
  using Clock = open_entry::PreviewCopies::Clock;
  using std::chrono::seconds;
  TempDir dir;
  // A record of a copy in a folder of its own.
  const auto copy = [&](const std::string& name, uint64_t size) {
    auto c = std::make_shared<open_entry::PreviewCopy>();
    c->guard.folder = dir / ("kestrune-preview-" + name);
    fs::create_directories(c->guard.folder / "out");
    c->guard.path = c->guard.folder / "out" / "f.txt";
    testing_support::write_file(c->guard.path, "x");
    c->size = size;
    c->owner = ::geteuid();
    return c;
  };
  const Clock::time_point t0 = Clock::now();
  open_entry::PreviewCopies lists;

  // Replacing a copy of the same entry retires the old one; it is removed once a minute old.
  auto a1 = copy("a1", 10);
  const fs::path a1_folder = a1->folder();
  lists.opened("a", a1, t0);
  lists.opened("a", copy("a2", 10), t0 + seconds(1));
  a1.reset();
  ASSERT_EQ(lists.retired().size(), 1u);
  lists.prune(t0 + seconds(30));
  EXPECT_TRUE(fs::exists(a1_folder));
  EXPECT_EQ(lists.kept_for("a"), lists.kept().back().copy);

  // Retiring everything: within three the retired stay; a fourth pushes out the oldest old enough.
  lists.opened("b", copy("b", 10), t0 + seconds(2));
  lists.opened("c", copy("c", 10), t0 + seconds(3));
  lists.retire_all(t0 + seconds(40));
  EXPECT_TRUE(lists.kept().empty());
  EXPECT_EQ(lists.retired().size(), 4u);  // the oldest is under a minute old
  lists.prune(t0 + seconds(61));
  EXPECT_EQ(lists.retired().size(), 3u);
  EXPECT_FALSE(fs::exists(a1_folder));

  // A retired copy someone still holds stays past its limits.
  open_entry::CopyPtr held = lists.retired().front().copy;
  lists.opened("d", copy("d", 10), t0 + seconds(62));
  lists.retire_all(t0 + seconds(200));
  EXPECT_EQ(lists.retired().front().copy, held);
  EXPECT_TRUE(fs::exists(held->folder()));

  // Kept copies beyond 2 GiB leave only once 15 minutes old; the newest always stays.
  lists.clear();
  const uint64_t gib = uint64_t{1} << 30;
  lists.opened("big1", copy("big1", gib * 2), t0);
  lists.opened("big2", copy("big2", gib), t0 + seconds(899));
  EXPECT_EQ(lists.kept().size(), 2u);
  lists.opened("big3", copy("big3", gib * 3), t0 + seconds(900));
  ASSERT_EQ(lists.kept().size(), 2u);
  EXPECT_EQ(lists.kept()[0].entry, "big2");
  EXPECT_EQ(lists.kept()[1].entry, "big3");
  held.reset();
  lists.clear();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace

namespace {

TEST(OpenFolder, OpensTheNearestExistingFolder) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b");
  testing_support::write_file(dir / "a" / "f.txt", "x");
  const std::vector<std::pair<fs::path, fs::path>> rows{
      {dir / "a" / "b", dir / "a" / "b"},
      {dir / "a" / "b" / "gone" / "deeper", dir / "a" / "b"},
      {dir / "a" / "f.txt", dir / "a"},
  };
  for (const auto& [given, opened] : rows) {
    std::vector<fs::path> got;
    main_window::open_folder(given, [&](const fs::path& p) -> Result<void> {
      got.push_back(p);
      return {};
    });
    EXPECT_EQ(got, std::vector<fs::path>{opened}) << given;
  }
  std::vector<fs::path> got;
  main_window::create_and_open_folder(dir / "new" / "one", [&](const fs::path& p) -> Result<void> {
    got.push_back(p);
    return {};
  });
  EXPECT_EQ(got, std::vector<fs::path>{dir / "new" / "one"});
}

}  // namespace
