// The engine checks only the desktop program makes, on real files and archives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/records/journal.hpp"
#include "core/session/session.hpp"
#include "gui/engine_checks.hpp"
#include "support/streams.hpp"
#include "support/support.hpp"

using namespace kestrune;
using namespace kestrune::gui;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Counts the entries of /proc/self/fd. The iterator has its own descriptor on that directory while
// it runs, so each count includes it and two counts can still be compared directly.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// flock locks belong to the open file description, not to the process. A second open of the same
// file therefore conflicts within this one process, which lets the test play both the holder and
// the one who is refused.
TEST(TryLockRun, HeldLockIsWouldBlockAndLeavesNoDescriptor) {
  TempDir dir;
  const fs::path file = dir / "a.zip.kestrune";
  write_file(file, "{}");
  platform::Fd other(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  // Taken after the holder is open, so a descriptor left behind by the failed attempt would make
  // the second count one higher.
  const size_t before = open_descriptors();
  const auto locked = core_gui::try_lock_run(file);
  ASSERT_FALSE(locked);
  EXPECT_EQ(io_kind(locked.error()), IoKind::WouldBlock);
  EXPECT_EQ(open_descriptors(), before);
  // Closing the holder's descriptor drops its lock, so the same call now succeeds.
  other.reset();
  // The result has to stay alive until the last check, because the lock ends when its descriptor
  // closes.
  auto mine = core_gui::try_lock_run(file);
  ASSERT_TRUE(mine) << display(mine.error());
  // The lock lasts while the file is open.
  platform::Fd again(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_NE(::flock(again.get(), LOCK_EX | LOCK_NB), 0);
}

// Taking the lock must not leave an empty progress file beside an archive that has none, so the
// path is checked again after the failure.
TEST(TryLockRun, MissingFileIsNotCreated) {
  TempDir dir;
  const auto locked = core_gui::try_lock_run(dir / "none");
  ASSERT_FALSE(locked);
  EXPECT_EQ(io_kind(locked.error()), IoKind::NotFound);
  EXPECT_FALSE(fs::exists(dir / "none"));
}

// Each progress file is created alone and removed before the next one, so a true answer can only
// come from that file. The archive itself does not count.
TEST(RecordStrings, AnyProgressFileCounts) {
  TempDir dir;
  journal::Paths paths;
  paths.archive = dir / "a.zip";
  paths.journal = dir / "a.zip.kestrune";
  paths.tail = dir / "a.zip.kestrune-tail";
  paths.folders = dir / "a.zip.kestrune-folders";
  write_file(paths.archive, "PK");
  EXPECT_FALSE(core_gui::record_strings(paths));
  // An empty file is enough: what matters is that it exists, not what it holds.
  write_file(paths.folders, "");
  EXPECT_TRUE(core_gui::record_strings(paths));
  fs::remove(paths.folders);
  // A link is looked at itself, so one that leads nowhere still counts.
  fs::create_symlink(dir / "gone", paths.tail);
  EXPECT_TRUE(core_gui::record_strings(paths));
  fs::remove(paths.tail);
  // Setting the optional path changes nothing by itself; the answer turns true once a file is
  // there.
  paths.held = dir / "held";
  EXPECT_FALSE(core_gui::record_strings(paths));
  write_file(*paths.held, "");
  EXPECT_TRUE(core_gui::record_strings(paths));
}

// Builds a session in memory without any archive, with one unit for each inner list, starting at
// 0, 1, 2 and so on. Entries are added right after their unit because add_entry is not told which
// unit they belong to. An empty inner list gives a unit without entries.
engine::Session with_entries(const std::vector<std::vector<std::string>>& units) {
  engine::Session s;
  uint64_t start = 0;
  for (const auto& paths : units) {
    s.units.add_unit(start++, 0, false);
    for (const std::string& p : paths) {
      archive::UnitEntry e;
      e.path = p;
      s.units.add_entry(e);
    }
  }
  return s;
}

// The first path component is compared across units: "a/x", "a/y" and "a" share "a", while "a/x"
// and "b/y" differ. No units, or a unit with no entries, gives false. A lone file at the top level
// counts as one name.
TEST(EntryComponents, OneTopLevelName) {
  EXPECT_TRUE(core_gui::entry_components(with_entries({{"a/x", "a/y"}, {"a"}})));
  EXPECT_FALSE(core_gui::entry_components(with_entries({{"a/x"}, {"b/y"}})));
  EXPECT_FALSE(core_gui::entry_components(with_entries({})));
  EXPECT_FALSE(core_gui::entry_components(with_entries({{}})));
  EXPECT_TRUE(core_gui::entry_components(with_entries({{"top"}})));
}

// The resolved paths are kept beside the session because precheck_names needs both.
struct Opened {
  session::Resolved resolved;
  session::Session session;
};

Opened open_zip(const fs::path& archive) {
  auto resolved = session::resolve_archive_path(archive);
  EXPECT_TRUE(resolved);
  auto s = session::open(resolved->archive, resolved->paths, session::DestinationChoice::default_folder(),
                         std::nullopt, false, std::nullopt, std::nullopt, {}, std::make_shared<storage::ReadStats>());
  EXPECT_TRUE(s) << display(s.error());
  return {*resolved, std::move(*s)};
}

// A ZIP of one stored file, made with zip(1).
fs::path make_zip(const TempDir& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir / "src");
  write_file(dir / "src" / name, body);
  const fs::path zip = dir / "a.zip";
  // Running zip inside src stores the bare name without folders. With -0 the body lies in the
  // archive byte for byte, so its size decides how many parts a split gives, and a test can find
  // and change its bytes.
  const auto made = run("cd " + sh_quote((dir / "src").string()) + " && zip -q -0 " + sh_quote(zip.string()) + " " +
                        sh_quote(name));
  EXPECT_EQ(made.status, 0) << made.output;
  return zip;
}

// The destinations are never created on disk, so the length is judged from the path alone.
TEST(PrecheckNames, PathLengthLimitAndEmptyDestination) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir dir;
  Opened o = open_zip(make_zip(dir, "f.txt", "hello"));
  engine::Session* archive = o.session.archive();
  ASSERT_NE(archive, nullptr);
  // A destination that leaves the joined path at `total` bytes.
  const auto destination_for = [&](size_t total) {
    std::string d = (dir / "out").string();
    // For a total of 4082 the folder gets 4082 - 1 - 5 = 4076 bytes; the separator and the five
    // bytes of "f.txt" make up the rest.
    const size_t want = total - 1 - std::string("f.txt").size();
    while (d.size() + 101 <= want) d += "/" + std::string(100, 'd');
    // The loop stops when another 101 bytes would not fit, so this last component has at most 99
    // characters. Every added component stays below the 255 bytes Linux file systems commonly
    // allow for one name, which leaves the total length as the thing tested.
    d += "/" + std::string(want - d.size() - 1, 'e');
    EXPECT_EQ(d.size() + 1 + 5, total);
    return fs::path(d);
  };
  // The two lengths sit on either side of the limit: a joined path of 4082 bytes is refused and
  // one of 4081 passes.
  const auto too_long = core_gui::precheck_names(*archive, o.resolved.paths, destination_for(4082));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(display(too_long.error()).starts_with("'f.txt' cannot be created in "));
  EXPECT_TRUE(display(too_long.error())
                  .ends_with(": the full path would be longer than this system allows. The archive was not modified. "
                             "Extract to a folder with a shorter path"));
  const auto fits = core_gui::precheck_names(*archive, o.resolved.paths, destination_for(4081));
  ASSERT_TRUE(fits) << display(fits.error());
  // On success the result is the destination itself, not the joined path of an entry.
  EXPECT_EQ(*fits, destination_for(4081));
  const auto empty = core_gui::precheck_names(*archive, o.resolved.paths, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(display(empty.error()), "cannot make an empty path absolute");
}

TEST(PrecheckNames, LinkInTheWay) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir dir;
  fs::create_directories(dir / "src" / "sub");
  write_file(dir / "src" / "sub" / "f.txt", "x");
  ASSERT_EQ(run("cd " + sh_quote((dir / "src").string()) + " && zip -q -r ../a.zip sub").status, 0);
  Opened o = open_zip(dir / "a.zip");
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  // The archive holds sub/f.txt, so following this link would put the file in "elsewhere", outside
  // the chosen destination.
  fs::create_symlink(dir / "elsewhere", dir / "out" / "sub");
  const auto r = core_gui::precheck_names(*o.session.archive(), o.resolved.paths, dir / "out");
  ASSERT_FALSE(r);
  EXPECT_NE(display(r.error()).find("is a link"), std::string::npos) << display(r.error());
}

TEST(VolumeSetNames, NumberedSetOnly) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir dir;
  const fs::path zip = make_zip(dir, "f.bin", std::string(30000, 'z'));
  // 30000 stored bytes plus the ZIP headers come to more than 24000 and less than 36000, so parts
  // of 12000 give three files, numbered from 001. The whole a.zip stays beside them for the check
  // below.
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && split -b 12000 -d -a 3 --numeric-suffixes=1 a.zip a.zip.")
                .status,
            0);
  const auto names = core_gui::volume_set_names(dir / "a.zip.001");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<fs::path>({dir / "a.zip.001", dir / "a.zip.002", dir / "a.zip.003"}));
  // The set is found from its first part only: an archive without a number, a later part and a
  // missing first part each give nothing.
  EXPECT_FALSE(core_gui::volume_set_names(zip));
  EXPECT_FALSE(core_gui::volume_set_names(dir / "a.zip.002"));
  EXPECT_FALSE(core_gui::volume_set_names(dir / "none.001"));
}

TEST(ScanParallel, GoodAndDamaged) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir dir;
  const fs::path zip = make_zip(dir, "f.txt", std::string(5000, 'q'));
  {
    // This scope closes the first session before the archive is rewritten.
    Opened o = open_zip(zip);
    const auto good = core_gui::scan_parallel(*o.session.archive());
    EXPECT_TRUE(good) << display(good.error());
  }
  // Stored data changed in the middle: its checksum no longer matches.
  std::string bytes = testing_support::read_file(zip);
  const size_t at = bytes.find(std::string(100, 'q'));
  ASSERT_NE(at, std::string::npos);
  // One byte is replaced by another, so sizes and offsets still hold and the archive still opens;
  // only reading the data shows the damage.
  bytes[at + 50] = 'Q';
  write_file(zip, bytes);
  Opened o = open_zip(zip);
  const auto bad = core_gui::scan_parallel(*o.session.archive());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(display(bad.error()).starts_with("1 damaged:\n  'f.txt': ")) << display(bad.error());
}

}  // namespace

namespace {

// A ZIP split into three numbered parts, the first in the folder, the other two moved to "elsewhere".
std::vector<fs::path> make_numbered_set(const TempDir& dir) {
  make_zip(dir, "f.bin", std::string(30000, 'z'));
  const auto split = run("cd " + sh_quote(dir.path().string()) +
                         " && split -b 12000 -d -a 3 --numeric-suffixes=1 a.zip a.zip. && rm a.zip && mkdir elsewhere"
                         " && mv a.zip.002 a.zip.003 elsewhere/");
  EXPECT_EQ(split.status, 0) << split.output;
  // In volume order, since the caller takes the front as the first part and the rest as the chosen
  // volumes.
  return {dir / "a.zip.001", dir / "elsewhere" / "a.zip.002", dir / "elsewhere" / "a.zip.003"};
}

TEST(CheckSelection, ChosenVolumes) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir dir;
  const std::vector<fs::path> set = make_numbered_set(dir);
  const std::vector<fs::path> parts(set.begin() + 1, set.end());
  const journal::Paths paths = journal::paths_for_archive(set.front());
  // The options are moved into check_selection, so each call builds its own.
  const auto open = [&](core_gui::RunMode mode, std::optional<std::vector<std::string>> selection) {
    core_gui::OpenOptions o;
    o.destination = session::DestinationChoice::as_given(dir / "out");
    o.selection = std::move(selection);
    return core_gui::check_selection(paths, parts, mode, std::move(o));
  };
  const std::vector<std::string> some = {"f.bin"};
  // The same selection is refused for a cut and accepted below when the archive is kept.
  const auto cut = open(core_gui::RunMode::Cut, some);
  ASSERT_FALSE(cut);
  EXPECT_EQ(display(cut.error()), "Only some entries were selected. Keep the archive to extract them");
  {
    const auto kept = open(core_gui::RunMode::Keep, some);
    ASSERT_TRUE(kept) << display(kept.error());
    EXPECT_TRUE(kept->is_new());
  }
  {
    // Each opening for a run holds the set's lock while it lives.
    const auto whole = open(core_gui::RunMode::Cut, std::nullopt);
    ASSERT_TRUE(whole) << display(whole.error());
    EXPECT_TRUE(whole->is_new());
  }

  {
    // A part with a second name: the opening's own identification refuses it before anything else.
    fs::create_hard_link(parts[0], dir / "second-name");
    // Both names lead to the same data, so space released by a cut would be lost under the second
    // name too. Keeping the archive does not have that conflict. Each result is a temporary that
    // ends with its statement, so the first opening cannot block the second.
    EXPECT_FALSE(open(core_gui::RunMode::Cut, std::nullopt));
    EXPECT_TRUE(open(core_gui::RunMode::Keep, std::nullopt));
    fs::remove(dir / "second-name");
  }

  // Progress files kept somewhere else than beside the first part.
  journal::Paths elsewhere = paths;
  // Only the journal path is moved; the archive path still names the first part.
  elsewhere.journal = dir / "other" / "a.zip.001.kestrune";
  core_gui::OpenOptions o;
  const auto moved = core_gui::check_selection(elsewhere, parts, core_gui::RunMode::Keep, std::move(o));
  ASSERT_FALSE(moved);
  EXPECT_EQ(display(moved.error()), "The progress files for this split archive must be next to its first part");

  // An extraction begun from the first part goes on only from there.
  write_file(paths.journal, "not read");
  // The file is no valid journal, yet the message is about continuing, so with chosen volumes its
  // presence alone decides.
  const auto begun = open(core_gui::RunMode::Keep, std::nullopt);
  ASSERT_FALSE(begun);
  EXPECT_EQ(display(begun.error()), "Open the first part to continue its existing extraction");
  // Without chosen volumes the journal is read as session::open reads it.
  core_gui::OpenOptions plain;
  const auto read = core_gui::check_selection(paths, {}, core_gui::RunMode::Keep, std::move(plain));
  ASSERT_FALSE(read);
  EXPECT_NE(display(read.error()), "Open the first part to continue its existing extraction");
}

}  // namespace

namespace {

// A solid RAR set cannot release its space while extracting, so it is only extracted kept.
TEST(CheckSelection, FormatThatMustBeKept) {
  if (!testing_support::have_tool("rar")) GTEST_SKIP() << "rar is not installed";
  TempDir dir;
  fs::create_directories(dir / "src");
  // Random bytes hardly compress, so 300000 of them need more than one volume of 100k.
  write_file(dir / "src" / "one.bin", testing_support::random_bytes(150000, 1));
  write_file(dir / "src" / "two.bin", testing_support::random_bytes(150000, 2));
  const auto made = run("cd " + sh_quote((dir / "src").string()) +
                        " && rar a -idq -s -m3 -v100k ../a.rar one.bin two.bin && cd .. && mkdir elsewhere &&"
                        " mv a.part[2-9].rar elsewhere/ && ls . elsewhere");
  ASSERT_EQ(made.status, 0) << made.output;
  std::vector<fs::path> later;
  // Collects the parts from 2 upwards until a number is missing, which keeps them in volume order
  // whatever their count.
  for (int i = 2; fs::exists(dir / "elsewhere" / ("a.part" + std::to_string(i) + ".rar")); ++i)
    later.push_back(dir / "elsewhere" / ("a.part" + std::to_string(i) + ".rar"));
  ASSERT_FALSE(later.empty()) << made.output;
  const journal::Paths paths = journal::paths_for_archive(dir / "a.part1.rar");
  core_gui::OpenOptions cut;
  cut.destination = session::DestinationChoice::as_given(dir / "out");
  // Same volumes and destination as the kept run below; only the mode differs, so the refusal
  // comes from the cut.
  const auto refused = core_gui::check_selection(paths, later, core_gui::RunMode::Cut, std::move(cut));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(display(refused.error()).starts_with("this RAR archive is solid"));
  EXPECT_TRUE(display(refused.error()).ends_with(". It can be extracted while keeping the archive"))
      << display(refused.error());
  core_gui::OpenOptions keep;
  keep.destination = session::DestinationChoice::as_given(dir / "out");
  const auto kept = core_gui::check_selection(paths, later, core_gui::RunMode::Keep, std::move(keep));
  EXPECT_TRUE(kept) << display(kept.error());
}

}  // namespace
