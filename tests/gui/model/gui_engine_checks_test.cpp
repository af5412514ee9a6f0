// The engine checks only the desktop program makes, on real files and archives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/pack/pack_journal.hpp"
#include "core/records/journal.hpp"
#include "core/records/state.hpp"
#include "core/session/session.hpp"
#include "gui/model/engine_checks.hpp"
#include "support/pack_journals.hpp"
#include "support/streams.hpp"
#include "support/support.hpp"

using namespace kestrune;
using namespace kestrune::gui;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The count includes the descriptor the directory walk itself holds. That one is open on each
// call, so only the difference between two counts means anything.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// flock belongs to the open file description, so a second open in the same process conflicts just
// as another process would. A failed attempt must also close what it opened, which the two
// descriptor counts check.
TEST(TryLockRun, HeldLockIsWouldBlockAndLeavesNoDescriptor) {
  TempDir dir;
  const fs::path file = dir / "a.zip.kestrune";
  write_file(file, "{}");
  platform::Fd other(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  const size_t before = open_descriptors();
  const auto locked = engine_checks::try_lock_run(file);
  ASSERT_FALSE(locked);
  EXPECT_EQ(io_kind(locked.error()), IoKind::WouldBlock);
  EXPECT_EQ(open_descriptors(), before);
  // Closing the only descriptor of this description drops its lock, so the next attempt can
  // succeed.
  other.reset();
  // This result has to stay in scope to the end of the test: the last flock fails only because it
  // still holds the file open.
  auto mine = engine_checks::try_lock_run(file);
  ASSERT_TRUE(mine) << display(mine.error());
  // The lock lasts while the file is open.
  platform::Fd again(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_NE(::flock(again.get(), LOCK_EX | LOCK_NB), 0);
}

// Creating the file here would do harm, since a progress file counts as a record by merely
// existing, even when empty.
TEST(TryLockRun, MissingFileIsNotCreated) {
  TempDir dir;
  const auto locked = engine_checks::try_lock_run(dir / "none");
  ASSERT_FALSE(locked);
  EXPECT_EQ(io_kind(locked.error()), IoKind::NotFound);
  EXPECT_FALSE(fs::exists(dir / "none"));
}

// The archive alone is no record; any one of the progress files is. Each file is removed before
// the next is tried, so that a true answer can come from one file only.
TEST(RecordStrings, AnyProgressFileCounts) {
  TempDir dir;
  journal::Paths paths;
  paths.archive = dir / "a.zip";
  paths.journal = dir / "a.zip.kestrune";
  paths.tail = dir / "a.zip.kestrune-tail";
  paths.folders = dir / "a.zip.kestrune-folders";
  write_file(paths.archive, "PK");
  EXPECT_FALSE(engine_checks::record_strings(paths));
  write_file(paths.folders, "");
  EXPECT_TRUE(engine_checks::record_strings(paths));
  fs::remove(paths.folders);
  // A link is looked at itself, so one that leads nowhere still counts.
  fs::create_symlink(dir / "gone", paths.tail);
  EXPECT_TRUE(engine_checks::record_strings(paths));
  fs::remove(paths.tail);
  // The held path is optional. Naming it is not enough, the file must exist.
  paths.held = dir / "held";
  EXPECT_FALSE(engine_checks::record_strings(paths));
  write_file(*paths.held, "");
  EXPECT_TRUE(engine_checks::record_strings(paths));
}

// Makes an in-memory session with one unit for each inner list. Entries go to the unit added last,
// so a unit must be added before its entries, and an empty inner list leaves a unit without any.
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

// True when the first component of every path is the same, across all units; the folder's own
// entry "a" agrees with "a/x". With no entries there is no such name, whether there are no units
// or only an empty one.
TEST(EntryComponents, OneTopLevelName) {
  EXPECT_TRUE(engine_checks::entry_components(with_entries({{"a/x", "a/y"}, {"a"}})));
  EXPECT_FALSE(engine_checks::entry_components(with_entries({{"a/x"}, {"b/y"}})));
  EXPECT_FALSE(engine_checks::entry_components(with_entries({})));
  EXPECT_FALSE(engine_checks::entry_components(with_entries({{}})));
  EXPECT_TRUE(engine_checks::entry_components(with_entries({{"top"}})));
}

// The resolved paths stay with the session because precheck_names needs both.
struct Opened {
  session::Resolved resolved;
  session::Session session;
};

// Follows the two steps of an opening: the path is resolved to an archive with its progress file
// paths, then the session is opened on these. Each call gets fresh read statistics, so no state is
// shared between sessions.
Opened open_zip(const fs::path& archive) {
  auto resolved = session::resolve_archive_path(archive);
  EXPECT_TRUE(resolved);
  auto s = session::open({.archive = resolved->archive,
                          .paths = resolved->paths,
                          .archive_state = std::make_shared<storage::ReadStats>()});
  EXPECT_TRUE(s) << display(s.error());
  return {*resolved, std::move(*s)};
}

// A ZIP of one stored file, made with zip(1).
fs::path make_zip(const TempDir& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir / "src");
  write_file(dir / "src" / name, body);
  const fs::path zip = dir / "a.zip";
  // zip runs inside src, so the entry is the bare name without a folder. The -0 switch stores the
  // data uncompressed, which keeps the body findable in the archive's bytes and the archive a
  // little larger than the body, as the splitting and damage tests need.
  const auto made =
      run("cd " + sh_quote((dir / "src").string()) + " && zip -q -0 " + sh_quote(zip.string()) + " " + sh_quote(name));
  EXPECT_EQ(made.status, 0) << made.output;
  return zip;
}

// The limit applies to destination, slash and entry name together: 4081 bytes pass and 4082 are
// refused. The long folders are never created, so the check has to work from the names alone.
TEST(PrecheckNames, PathLengthLimitAndEmptyDestination) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir dir;
  Opened o = open_zip(make_zip(dir, "f.txt", "hello"));
  engine::Session* archive = o.session.archive();
  ASSERT_NE(archive, nullptr);
  // A destination that leaves the joined path at `total` bytes.
  const auto destination_for = [&](size_t total) {
    std::string d = (dir / "out").string();
    // One byte is for the slash and five for "f.txt", so a total of 4082 leaves 4076 bytes for the
    // destination.
    const size_t want = total - 1 - std::string("f.txt").size();
    while (d.size() + 101 <= want) d += "/" + std::string(100, 'd');
    // The loop stops when another 101 bytes would pass the target, so at most 100 bytes remain
    // here: a slash and up to 99 letters. No component exceeds 100 bytes, which keeps the limit on
    // a single name out of the test.
    d += "/" + std::string(want - d.size() - 1, 'e');
    EXPECT_EQ(d.size() + 1 + 5, total);
    return fs::path(d);
  };
  const auto too_long = engine_checks::precheck_names(*archive, o.resolved.paths, destination_for(4082));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(display(too_long.error()).starts_with("'f.txt' cannot be created in "));
  EXPECT_TRUE(display(too_long.error())
                  .ends_with(": the full path would be longer than this system allows. The archive was not modified. "
                             "Extract to a folder with a shorter path"));
  const auto fits = engine_checks::precheck_names(*archive, o.resolved.paths, destination_for(4081));
  ASSERT_TRUE(fits) << display(fits.error());
  // On success the result is the destination itself, here already absolute and so unchanged.
  EXPECT_EQ(*fits, destination_for(4081));
  const auto empty = engine_checks::precheck_names(*archive, o.resolved.paths, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(display(empty.error()), "cannot make an empty path absolute");
}

// The archive holds files under sub, and sub in the destination is a link to a folder elsewhere.
// Writing through it would put files outside the destination, so the check must refuse it although
// the link leads to a real folder.
TEST(PrecheckNames, LinkInTheWay) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir dir;
  fs::create_directories(dir / "src" / "sub");
  write_file(dir / "src" / "sub" / "f.txt", "x");
  ASSERT_EQ(run("cd " + sh_quote((dir / "src").string()) + " && zip -q -r ../a.zip sub").status, 0);
  Opened o = open_zip(dir / "a.zip");
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / "out" / "sub");
  const auto r = engine_checks::precheck_names(*o.session.archive(), o.resolved.paths, dir / "out");
  ASSERT_FALSE(r);
  EXPECT_NE(display(r.error()).find("is a link"), std::string::npos) << display(r.error());
}

// Names are listed only when asked for the existing first part. The unsplit archive, a later part
// and a first part that does not exist all give nothing.
TEST(VolumeSetNames, NumberedSetOnly) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir dir;
  const fs::path zip = make_zip(dir, "f.bin", std::string(30000, 'z'));
  // The body of 30000 stored bytes plus the ZIP records makes three pieces: two of 12000 bytes and
  // a rest of just over 6000. The suffixes are three digits wide and start at 001.
  ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && split -b 12000 -d -a 3 --numeric-suffixes=1 a.zip a.zip.")
                .status,
            0);
  const auto names = engine_checks::volume_set_names(dir / "a.zip.001");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<fs::path>({dir / "a.zip.001", dir / "a.zip.002", dir / "a.zip.003"}));
  EXPECT_FALSE(engine_checks::volume_set_names(zip));
  EXPECT_FALSE(engine_checks::volume_set_names(dir / "a.zip.002"));
  EXPECT_FALSE(engine_checks::volume_set_names(dir / "none.001"));
}

TEST(ScanParallel, GoodAndDamaged) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir dir;
  const fs::path zip = make_zip(dir, "f.txt", std::string(5000, 'q'));
  {
    // The inner scope ends this session before the archive is rewritten below, so the damaged file
    // is read by a new one.
    Opened o = open_zip(zip);
    const auto good = engine_checks::scan_parallel(*o.session.archive());
    EXPECT_TRUE(good) << display(good.error());
  }
  // Stored data changed in the middle: its checksum no longer matches.
  std::string bytes = testing_support::read_file(zip);
  // Searching for a run of 100 letters finds the stored data and not some single q in the headers.
  const size_t at = bytes.find(std::string(100, 'q'));
  ASSERT_NE(at, std::string::npos);
  // One byte is replaced and none added, so all offsets and records in the archive still hold and
  // only the data's checksum fails.
  bytes[at + 50] = 'Q';
  write_file(zip, bytes);
  Opened o = open_zip(zip);
  const auto bad = engine_checks::scan_parallel(*o.session.archive());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(display(bad.error()).starts_with("1 damaged:\n  'f.txt': ")) << display(bad.error());
}

}  // namespace

namespace {

// A ZIP split into three numbered parts, the first in the folder, the other two moved to "elsewhere".
std::vector<fs::path> make_numbered_set(const TempDir& dir) {
  make_zip(dir, "f.bin", std::string(30000, 'z'));
  // Removing the unsplit archive and moving the later parts away leaves only the first part in its
  // folder, so the others can be reached only through the paths that are passed on.
  const auto split = run("cd " + sh_quote(dir.path().string()) +
                         " && split -b 12000 -d -a 3 --numeric-suffixes=1 a.zip a.zip. && rm a.zip && mkdir elsewhere"
                         " && mv a.zip.002 a.zip.003 elsewhere/");
  EXPECT_EQ(split.status, 0) << split.output;
  return {dir / "a.zip.001", dir / "elsewhere" / "a.zip.002", dir / "elsewhere" / "a.zip.003"};
}

// The refusals are tried in turn on one set, and files left by one step are seen by the next. The
// journal written near the end therefore has to come after all openings that expect a new run.
TEST(CheckSelection, ChosenVolumes) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir dir;
  const std::vector<fs::path> set = make_numbered_set(dir);
  // Only the later parts are passed as chosen volumes; the first is known from the paths made for
  // it.
  const std::vector<fs::path> parts(set.begin() + 1, set.end());
  const journal::Paths paths = journal::paths_for_archive(set.front());
  // The options are moved into the call, so each opening needs its own.
  const auto open = [&](engine_checks::RunMode mode, std::optional<std::vector<std::string>> selection) {
    engine_checks::OpenOptions o;
    o.destination = session::DestinationChoice::as_given(dir / "out");
    o.selection = std::move(selection);
    return engine_checks::check_selection(paths, parts, mode, std::move(o));
  };
  const std::vector<std::string> some = {"f.bin"};
  // Cutting gives up the archive's data as it extracts, which would lose the entries that were not
  // selected; the same selection is accepted below when the archive is kept.
  const auto cut = open(engine_checks::RunMode::Cut, some);
  ASSERT_FALSE(cut);
  EXPECT_EQ(display(cut.error()), "Only some entries were selected. Keep the archive to extract them");
  {
    const auto kept = open(engine_checks::RunMode::Keep, some);
    ASSERT_TRUE(kept) << display(kept.error());
    EXPECT_TRUE(kept->is_new());
  }
  {
    // Each opening for a run holds the set's lock while it lives.
    const auto whole = open(engine_checks::RunMode::Cut, std::nullopt);
    ASSERT_TRUE(whole) << display(whole.error());
    EXPECT_TRUE(whole->is_new());
  }

  {
    // A part with a second name: the opening's own identification refuses it before anything else.
    fs::create_hard_link(parts[0], dir / "second-name");
    // With a second hard link, space freed through one name would be gone from the other as well,
    // so cutting is refused. Keeping only reads the parts and goes through.
    EXPECT_FALSE(open(engine_checks::RunMode::Cut, std::nullopt));
    EXPECT_TRUE(open(engine_checks::RunMode::Keep, std::nullopt));
    fs::remove(dir / "second-name");
  }

  // Progress files kept somewhere else than beside the first part.
  journal::Paths elsewhere = paths;
  // Only the path is changed and nothing is written there, so the refusal rests on where the
  // journal would be, not on a file found.
  elsewhere.journal = dir / "other" / "a.zip.001.kestrune";
  engine_checks::OpenOptions o;
  const auto moved = engine_checks::check_selection(elsewhere, parts, engine_checks::RunMode::Keep, std::move(o));
  ASSERT_FALSE(moved);
  EXPECT_EQ(display(moved.error()), "The progress files for this split archive must be next to its first part");

  // An extraction begun from the first part goes on only from there.
  write_file(paths.journal, "not read");
  // The journal's text is no valid journal, yet the answer is about where to continue: with chosen
  // volumes its existence alone decides.
  const auto begun = open(engine_checks::RunMode::Keep, std::nullopt);
  ASSERT_FALSE(begun);
  EXPECT_EQ(display(begun.error()), "Open the first part to continue its existing extraction");
  // Without chosen volumes the journal is read as session::open reads it.
  engine_checks::OpenOptions plain;
  // The same file and mode but an empty list of parts: now the journal's content is read and
  // fails, so the error has to be a different one.
  const auto read = engine_checks::check_selection(paths, {}, engine_checks::RunMode::Keep, std::move(plain));
  ASSERT_FALSE(read);
  EXPECT_NE(display(read.error()), "Open the first part to continue its existing extraction");
}

}  // namespace

namespace {

// A solid RAR set cannot release its space while extracting, so it is only extracted kept.
TEST(CheckSelection, FormatThatMustBeKept) {
  // The set is opened twice with the same parts, and only the mode differs. The refusal must come
  // from the format and must name the way that does work.
  if (!testing_support::have_tool("rar")) GTEST_SKIP() << "rar is not installed";
  TempDir dir;
  fs::create_directories(dir / "src");
  // Random bytes hardly compress, so the two files stay near 300000 bytes and fill several volumes
  // of 100k, which gives the test later volumes to move away.
  write_file(dir / "src" / "one.bin", testing_support::random_bytes(150000, 1));
  write_file(dir / "src" / "two.bin", testing_support::random_bytes(150000, 2));
  const auto made = run("cd " + sh_quote((dir / "src").string()) +
                        " && rar a -idq -s -m3 -v100k ../a.rar one.bin two.bin && cd .. && mkdir elsewhere &&"
                        " mv a.part[2-9].rar elsewhere/ && ls . elsewhere");
  ASSERT_EQ(made.status, 0) << made.output;
  std::vector<fs::path> later;
  // Volumes are collected by rising number until one is missing, so the list is in set order.
  for (int i = 2; fs::exists(dir / "elsewhere" / ("a.part" + std::to_string(i) + ".rar")); ++i)
    later.push_back(dir / "elsewhere" / ("a.part" + std::to_string(i) + ".rar"));
  ASSERT_FALSE(later.empty()) << made.output;
  const journal::Paths paths = journal::paths_for_archive(dir / "a.part1.rar");
  engine_checks::OpenOptions cut;
  cut.destination = session::DestinationChoice::as_given(dir / "out");
  const auto refused = engine_checks::check_selection(paths, later, engine_checks::RunMode::Cut, std::move(cut));
  ASSERT_FALSE(refused);
  // Only the start and the end of the message are compared, leaving room for the format's own
  // reason between them.
  EXPECT_TRUE(display(refused.error()).starts_with("this RAR archive is solid"));
  EXPECT_TRUE(display(refused.error()).ends_with(". It can be extracted while keeping the archive"))
      << display(refused.error());
  engine_checks::OpenOptions keep;
  keep.destination = session::DestinationChoice::as_given(dir / "out");
  const auto kept = engine_checks::check_selection(paths, later, engine_checks::RunMode::Keep, std::move(keep));
  EXPECT_TRUE(kept) << display(kept.error());
}

}  // namespace

namespace {

// The state folder of each test is its own.
class WithStateFolder : public ::testing::Test {
 protected:
  // As a member of the base class this is built before the members of derived fixtures, whose
  // initialisers already use it.
  TempDir dir;
  // The state functions find their folder through this variable, so it must be set before any
  // record is saved; derived fixtures therefore call this SetUp first. It also keeps the tests
  // away from the user's own records.
  void SetUp() override { ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1); }
  // The variable belongs to the whole process and would otherwise go on naming a folder that is
  // deleted with the fixture.
  void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }
};

// The run record's file, identified by its inode so that a rewrite shows.
struct RecordFile {
  fs::path path;
  ino_t inode = 0;
  std::string bytes;
};
// Gives an empty value when no record is found, so a caller that compares two results should first
// check that the bytes are not empty.
RecordFile record_file(const fs::path& archive) {
  const auto found = state::read_output_record(archive);
  if (!found) return {};
  struct stat st {};
  ::stat(found->first.c_str(), &st);
  return {found->first, st.st_ino, testing_support::read_file(found->first)};
}

// Starts each test with three volumes on disk and a saved run record for them. Tests confirm a
// list of volume locations against that record and then look at the record file, or at what the
// next opening would reopen.
class ConfirmSelectedVolumes : public WithStateFolder {
 protected:
  fs::path archive = dir / "set" / "a.part1.rar";
  fs::path output = dir / "out";
  // The lengths are part of what is compared: a later case gives the last volume as 41 bytes
  // instead of 40 and must be refused.
  state::Parts parts{
      {dir / "set" / "a.part1.rar", 100}, {dir / "set" / "a.part2.rar", 100}, {dir / "set" / "a.part3.rar", 40}};

  void SetUp() override {
    WithStateFolder::SetUp();
    fs::create_directories(dir / "set");
    for (const auto& [path, size] : parts) write_file(path, std::string(size, 'r'));
    ASSERT_TRUE(state::save_output_record(archive, output, parts, std::nullopt, {}));
  }

  // The volume list the next opening of a run with picked volumes reopens.
  std::vector<fs::path> reopened() const {
    // Builds by hand the journal such a run would have saved and lets check_saved_locations fill
    // in its reopen list from the run record. An empty list means that no other locations are
    // recorded.
    journal::Journal j;
    j.version = 12;
    j.keep = true;
    j.output = output;
    j.parts = parts;
    const auto checked = journal::check_saved_locations(j, archive);
    EXPECT_TRUE(checked) << display(checked.error());
    return j.reopen;
  }
};

TEST_F(ConfirmSelectedVolumes, UnchangedLocationsWriteNothing) {
  const RecordFile before = record_file(archive);
  // Two missing records would also compare equal, so the record must be shown to exist first.
  ASSERT_FALSE(before.bytes.empty());
  const std::vector<fs::path> same = {parts[0].first, parts[1].first, parts[2].first};
  ASSERT_TRUE(engine_checks::confirm_selected_volumes(archive, output, same, parts));
  const RecordFile after = record_file(archive);
  // Equal bytes alone would not reveal a rewrite with the same content. An atomic save puts a new
  // file in place while the old one still exists, so the inode would change.
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.bytes, before.bytes);
}

TEST_F(ConfirmSelectedVolumes, MovedVolumesAreFoundByTheNextOpening) {
  // This file is never created, so confirming a location must not depend on the volume being
  // there.
  const fs::path moved = dir / "usb" / "a.part3.rar";
  const std::vector<fs::path> chosen = {parts[0].first, parts[1].first, moved};
  ASSERT_TRUE(engine_checks::confirm_selected_volumes(archive, output, chosen, parts));
  // One moved volume makes the list complete: all three are named in order, including the two that
  // stayed.
  EXPECT_EQ(reopened(), std::vector<fs::path>({archive, parts[1].first, moved}));
  // The same locations again: the record already holds them.
  const RecordFile recorded = record_file(archive);
  ASSERT_TRUE(engine_checks::confirm_selected_volumes(archive, output, chosen, parts));
  EXPECT_EQ(record_file(archive).inode, recorded.inode);
  // Back where they were: nothing recorded, so the recorded parts are reopened.
  const std::vector<fs::path> home = {parts[0].first, parts[1].first, parts[2].first};
  ASSERT_TRUE(engine_checks::confirm_selected_volumes(archive, output, home, parts));
  EXPECT_TRUE(reopened().empty());
  // Going home clears the replacements instead of storing the original paths as if they were new
  // locations.
  EXPECT_TRUE(state::read_output_record(archive)->second.rar_replacements.empty());
}

TEST_F(ConfirmSelectedVolumes, TheFirstVolumeIsTheArchiveItself) {
  // The list a moved archive reopens from names it first; that is no location to record.
  const fs::path moved_first = dir / "elsewhere" / "a.part1.rar";
  const fs::path moved_second = dir / "usb" / "a.part2.rar";
  ASSERT_TRUE(
      engine_checks::confirm_selected_volumes(archive, output, {moved_first, moved_second, parts[2].first}, parts));
  // The moved path given for the first volume does not appear; the archive's own path stands in
  // its place, while the second volume's new location is kept.
  EXPECT_EQ(reopened(), std::vector<fs::path>({archive, moved_second, parts[2].first}));
}

TEST_F(ConfirmSelectedVolumes, NoMatchingRunRecord) {
  const std::vector<fs::path> chosen = {parts[0].first, parts[1].first, parts[2].first};
  // Each case differs from the saved record in one point only: the output folder, the number of
  // parts, or one length. The chosen paths are the same throughout, so the refusal can only come
  // from that difference.
  const struct {
    const char* what;
    fs::path output;
    state::Parts parts;
  } cases[] = {
      {"another output folder", dir / "other", parts},
      {"other parts", output, state::Parts(parts.begin(), parts.begin() + 2)},
      {"another length", output, state::Parts{parts[0], parts[1], {parts[2].first, 41}}},
  };
  for (const auto& c : cases) {
    const auto r = engine_checks::confirm_selected_volumes(archive, c.output, chosen, c.parts);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(display(r.error()), "Kestrune could not confirm the original selected volumes") << c.what;
  }
  // Without any record the answer is the same message as for one that does not match.
  state::remove_output_record(archive);
  const auto none = engine_checks::confirm_selected_volumes(archive, output, chosen, parts);
  ASSERT_FALSE(none);
  EXPECT_EQ(display(none.error()), "Kestrune could not confirm the original selected volumes");
}

TEST_F(ConfirmSelectedVolumes, FailedSaveNamesTheRecord) {
  const RecordFile before = record_file(archive);
  // The record's folder takes no new file, so the atomic save cannot begin.
  const auto blocked = run("chattr +i " + sh_quote(before.path.parent_path().string()) + " 2>&1");
  // Setting the flag takes special rights and a file system that supports it, so a machine without
  // them skips the test.
  if (blocked.status != 0) GTEST_SKIP() << "the record's folder cannot be made immutable here: " << blocked.output;
  // The result is checked only after the flag has been cleared. An assertion that returned before
  // that would leave a folder the temporary directory could not delete.
  const auto r = engine_checks::confirm_selected_volumes(
      archive, output, {parts[0].first, parts[1].first, dir / "x" / "a.part3.rar"}, parts);
  (void)run("chattr -i " + sh_quote(before.path.parent_path().string()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(display(r.error()).starts_with("recording the new volume locations in " + before.path.string() + ": "))
      << display(r.error());
  // A failed save must leave the earlier record whole, so its bytes are compared with those read
  // before.
  EXPECT_EQ(record_file(archive).bytes, before.bytes);
}

// A folder being packed with its sources removed, and the journal a run saves for it.
class PackState : public WithStateFolder {
 protected:
  fs::path src = dir / "src";
  // Assigned in SetUp and not here, because the canonical path can be taken only of a folder that
  // exists. The archive itself does not exist yet, so only its parent is resolved.
  fs::path archive;

  void SetUp() override {
    WithStateFolder::SetUp();
    fs::create_directories(src);
    archive = fs::canonical(dir.path()) / "src.zip";
  }

  pack::journal::Journal started() const { return testing_support::started_pack_journal(fs::canonical(src), archive); }

  // Saves the two halves that belong together: the journal beside the archive, and the pack record
  // in the state folder that leads from the source folder to it. The journal is taken by value, so
  // a test can alter its copy before saving.
  void save(pack::journal::Journal j) const {
    ASSERT_TRUE(pack::journal::save(j, pack::paths_for(j.source, archive).journal));
    ASSERT_TRUE(state::save_pack_record(archive, j.source, j.id));
  }
};

// The answer is true only when the journal found through the archive argument belongs to the very
// folder given. The folder's path alone is not enough; its file number and device must match those
// saved in the journal.
TEST_F(PackState, ReadPackJournal) {
  const fs::path journal = archive.string() + ".kestrune-pack";
  const fs::path other = dir / "other";
  fs::create_directories(other);
  struct Case {
    const char* what;
    // Alters the journal before it is saved, so a case can stand for a folder whose identity
    // changed under the same name.
    std::function<void(pack::journal::Journal&)> change;
    fs::path archive_arg;
    fs::path folder_arg;
    bool want;
  };
  // The archive may be named in three ways: by itself, by its partial file or by its journal. The
  // next cases vary the folder, the saved identity and finally the archive.
  const Case cases[] = {
      {"this folder's pack", [](auto&) {}, archive, src, true},
      {"named by its partial archive", [](auto&) {}, archive.string() + ".kestrune-packing", src, true},
      {"named by its journal", [](auto&) {}, journal, src, true},
      {"the folder above it", [](auto&) {}, archive, dir / "src" / "..", false},
      {"another folder", [](auto&) {}, archive, other, false},
      {"a folder that is gone", [](auto&) {}, archive, dir / "gone", false},
      {"the same name, another folder", [](auto& j) { j.source_id.file += 1; }, archive, src, false},
      {"another device", [](auto& j) { j.source_id.volume += 1; }, archive, src, false},
      {"another archive's folder", [](auto&) {}, dir / "none" / "src.zip", src, false},
  };
  for (const Case& c : cases) {
    pack::journal::Journal j = started();
    c.change(j);
    // Every case writes the journal and record anew, so a change made by the case before does not
    // carry over.
    save(j);
    EXPECT_EQ(engine_checks::read_pack_journal(c.archive_arg, c.folder_arg), c.want) << c.what;
  }
  // The journal must read as the pack commands read it.
  save(started());
  // A good journal is saved just before and then overwritten, so the refusals that follow come
  // from the file's content: another kind, then an empty file, then none at all.
  write_file(journal, R"({"kind":"kestrune-unpack","version":2})"
                      "\n");
  EXPECT_FALSE(engine_checks::read_pack_journal(archive, src));
  write_file(journal, "");
  EXPECT_FALSE(engine_checks::read_pack_journal(archive, src));
  fs::remove(journal);
  EXPECT_FALSE(engine_checks::read_pack_journal(archive, src));
}

// Finds the archive from the source folder, the reverse of the test above, by way of the saved
// pack records. A record counts only while its journal is still there.
TEST_F(PackState, ListPackOutputs) {
  EXPECT_EQ(engine_checks::list_pack_outputs(src), std::nullopt) << "no pack records";
  save(started());
  EXPECT_EQ(engine_checks::list_pack_outputs(src), archive);
  // The same folder spelled with a dot and a trailing slash must still match the path in the
  // record.
  EXPECT_EQ(engine_checks::list_pack_outputs(dir / "src" / "." / ""), archive);
  EXPECT_EQ(engine_checks::list_pack_outputs(dir / "gone"), std::nullopt);
  fs::create_directories(dir / "other");
  EXPECT_EQ(engine_checks::list_pack_outputs(dir / "other"), std::nullopt);
  // A record whose journal was removed leads nowhere.
  fs::remove(archive.string() + ".kestrune-pack");
  EXPECT_EQ(engine_checks::list_pack_outputs(src), std::nullopt);
}

// True only for a readable journal that is marked as restoring. A missing journal and a pack still
// under way both give false, so false does not mean that no journal exists.
TEST_F(PackState, PackJournalKind) {
  EXPECT_FALSE(engine_checks::pack_journal_kind(archive)) << "no journal";
  pack::journal::Journal j = started();
  save(j);
  EXPECT_FALSE(engine_checks::pack_journal_kind(archive));
  j.restoring = true;
  save(j);
  EXPECT_TRUE(engine_checks::pack_journal_kind(archive));
  EXPECT_TRUE(engine_checks::pack_journal_kind(archive.string() + ".kestrune-pack"));
  // The text does say restoring, but its version is unknown here, so the flag must not be
  // believed.
  write_file(archive.string() + ".kestrune-pack", R"({"kind":"kestrune-pack","version":99,"restoring":true})"
                                                  "\n");
  EXPECT_FALSE(engine_checks::pack_journal_kind(archive)) << "a journal this program cannot read";
}

}  // namespace
