/*
 * Checks the folder records that accompany a journal: how they are picked from archive units,
 * written as JSON, read back, and finally applied to an extracted tree. Small builders make units
 * and entries in memory, so no real archive is needed, and tests that touch the disk work in a
 * TempDir. Reading takes a count and a CRC from the caller, as the journal would supply them, so
 * crc_of is run over the very bytes that were written. Applying returns a list of refused folders
 * inside a result: an empty list means that nothing was refused, and an error means that the work
 * stopped.
 */
#include "core/records/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/support.hpp"

using namespace kestrune;

namespace {

using folders::Folder;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// Continues from 0, the starting value zlib expects for a new CRC-32. The length is cast to uInt,
// so this helper suits only strings whose size fits that type.
uint32_t crc_of(const std::string& s) {
  return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Mode and time stay optional because whether a record is made at all depends on at least one of
// them being set.
archive::UnitEntry folder_entry(std::string path, std::optional<uint32_t> mode, std::optional<archive::Time> t = {}) {
  archive::UnitEntry e;
  e.path = std::move(path);
  e.kind = archive::EntryKind::Folder;
  e.mode = mode;
  e.mtime = t;
  return e;
}

archive::UnitEntry file_entry(std::string path) {
  archive::UnitEntry e;
  e.path = std::move(path);
  e.kind = archive::EntryKind::File;
  e.mode = 0644;
  return e;
}

// The start is the unit's archive offset. new_folder_records orders by it, so tests may list units
// in another order than the archive's.
archive::Unit unit(uint64_t start, std::vector<archive::UnitEntry> entries) {
  archive::Unit u;
  u.start = start;
  u.entries = std::move(entries);
  return u;
}

TEST(Folders, FromEntryNeedsAFolderWithModeOrTime) {
  EXPECT_EQ(folders::from_entry(folder_entry("a", 0755)), (Folder{"a", 0755, std::nullopt}));
  // Seconds may be negative: -5 is five seconds before 1970 began, and the 7 nanoseconds are kept
  // beside it.
  EXPECT_EQ(folders::from_entry(folder_entry("a", std::nullopt, archive::Time{-5, 7})),
            (Folder{"a", std::nullopt, archive::Time{-5, 7}}));
  // With neither a mode nor a time there is nothing to set later, so no record comes out. The file
  // entry below gives none either, although file_entry does set a mode.
  EXPECT_EQ(folders::from_entry(folder_entry("a", std::nullopt)), std::nullopt);
  EXPECT_EQ(folders::from_entry(file_entry("f")), std::nullopt);
}

TEST(Folders, EncodesCompactlyAndReadsBack) {
  // The four records cover both fields, none, mode only and time only. Modes are written in
  // decimal: 0755 is 7*64 + 5*8 + 5 = 493 and 0500 is 5*64 = 320. A field that is not set is left
  // out instead of being written as null.
  std::vector<Folder> list = {{"a", 0755, archive::Time{1700000000, 5}},
                              {"a/b", std::nullopt, std::nullopt},
                              {"c d", 0500, std::nullopt},
                              {"\xc3\xa9t\xc3\xa9", std::nullopt, archive::Time{-2, 999999999}}};
  std::string bytes = *folders::encode(list);
  EXPECT_EQ(
      bytes,
      "[{\"path\":\"a\",\"mode\":493,\"mtime\":[1700000000,5]},{\"path\":\"a/b\"},{\"path\":\"c d\",\"mode\":320},"
      "{\"path\":\"\xc3\xa9t\xc3\xa9\",\"mtime\":[-2,999999999]}]");
  TempDir dir;
  write_file(dir / "x.tar.kestrune-folders", bytes);
  // The file holds neither its record count nor its checksum, so both come from the caller and
  // must fit the bytes.
  auto back = folders::read_file(dir / "x.tar.kestrune-folders", list.size(), crc_of(bytes));
  ASSERT_TRUE(back) << display(back.error());
  EXPECT_EQ(*back, list);
  EXPECT_EQ(*folders::encode({}), "[]");
}

// A folder named in bytes that are not UTF-8 is written as its bytes and
// reads back as it was; a name that is UTF-8 stays a string.
TEST(Folders, APathThatIsNotUtf8IsWrittenAsItsBytes) {
  // A lone 0xe9 is not valid UTF-8, so the path becomes an array of byte values: c, a, f are 99,
  // 97, 102 and 0xe9 is 233. In the second path the slash is 47, and even the control byte 1 is a
  // plain number.
  const std::vector<Folder> list = {{"caf\xe9", 0755, std::nullopt}, {"caf\xe9/\x01\x80", std::nullopt, std::nullopt}};
  auto bytes = folders::encode(list);
  ASSERT_TRUE(bytes) << display(bytes.error());
  EXPECT_EQ(*bytes, R"([{"path":[99,97,102,233],"mode":493},{"path":[99,97,102,233,47,1,128]}])");
  TempDir dir;
  write_file(dir / "f", *bytes);
  auto back = folders::read_file(dir / "f", list.size(), crc_of(*bytes));
  ASSERT_TRUE(back) << display(back.error());
  EXPECT_EQ(*back, list);
}

TEST(Folders, ReadAcceptsWhiteSpaceAndTheArrayForm) {
  TempDir dir;
  // The array form goes by position: path, mode, time, with null for a value that is not set. 448
  // is 0700 in decimal. This text is written by hand because encode produces only the object form.
  std::string bytes = " [ {\"path\" : \"a\"} ,\n [\"b\", 448, [3, 4]], [\"c\", null, null] ] \n";
  write_file(dir / "f", bytes);
  auto back = folders::read_file(dir / "f", 3, crc_of(bytes));
  ASSERT_TRUE(back) << display(back.error());
  EXPECT_EQ(*back, (std::vector<Folder>{{"a", std::nullopt, std::nullopt},
                                        {"b", 0700, archive::Time{3, 4}},
                                        {"c", std::nullopt, std::nullopt}}));
}

TEST(Folders, ReadRefusesFilesThatDoNotMatchTheJournal) {
  TempDir dir;
  const std::string good = "[{\"path\":\"a\",\"mode\":493},{\"path\":\"a/b\"}]";
  struct Case {
    std::string what, bytes;
    uint64_t count;
    std::optional<uint32_t> crc;  // none: the CRC of the bytes
  };
  const Case cases[] = {
      {"one byte changed", "[{\"path\":\"a\",\"mode\":494},{\"path\":\"a/b\"}]", 2, crc_of(good)},
      {"one record removed", "[{\"path\":\"a\",\"mode\":493}]", 2, std::nullopt},
      {"absolute path", "[{\"path\":\"/a\"}]", 1, std::nullopt},
      {"dot-dot path", "[{\"path\":\"a/../b\"}]", 1, std::nullopt},
      {"dot path", "[{\"path\":\"./a\"}]", 1, std::nullopt},
      {"empty path", "[{\"path\":\"\"}]", 1, std::nullopt},
      {"trailing data", good + "x", 2, std::nullopt},
      {"not JSON", "[{\"path\":", 1, std::nullopt},
      {"wrong shape", "{\"path\":\"a\"}", 1, std::nullopt},
  };
  fs::path p = dir / "game.tar.kestrune-folders";
  for (const Case& c : cases) {
    write_file(p, c.bytes);
    // A case without its own CRC gets the true CRC of its bytes, so the checksum cannot be what
    // refuses it and the count, the paths or the parser must. Only the first case, sound JSON with
    // 494 where good has 493, is caught by the checksum.
    auto r = folders::read_file(p, c.count, c.crc ? *c.crc : crc_of(c.bytes));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(display(r.error()), p.string() + " does not match its journal") << c.what;
    // The mismatch message stands alone, with no parser or checksum error attached beneath it.
    EXPECT_EQ(r.error().cause(), nullptr) << c.what;
  }
  // A file that cannot be read is reported with the system's reason, not as a mismatch.
  auto missing = folders::read_file(dir / "none", 1, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(display(missing.error()), "reading " + (dir / "none").string() + ": No such file or directory");
}

TEST(Folders, RecordsOnlyNewFoldersOncePerPathInArchiveOrder) {
  TempDir dir;
  fs::create_directory(dir / "old");
  // Units as the engine holds them (from the end); records follow archive offsets.
  std::vector<archive::Unit> units = {
      unit(3000, {folder_entry("b", 0711, archive::Time{9, 0})}),
      unit(2000, {folder_entry("old", 0700)}),
      unit(1000, {folder_entry("b", 0755), file_entry("b/f")}),
      unit(0, {folder_entry("a", 0750), folder_entry("none", std::nullopt)}),
  };
  auto list = folders::new_folder_records(units, dir.path());
  // The folder old exists already and none has neither mode nor time, so both drop out. The two
  // entries for b become one record, and the entry at offset 3000 wins over the one at 1000: mode
  // 0711 with its time, not 0755.
  EXPECT_EQ(list, (std::vector<Folder>{{"a", 0750, std::nullopt}, {"b", 0711, archive::Time{9, 0}}}));
}

TEST(Folders, RecordsNoFolderThatIsNotBelowTheDestination) {
  TempDir dir;
  // The destination is new, so nothing is left out for being there already.
  std::vector<archive::Unit> units = {
      unit(0, {folder_entry("", 0700), folder_entry("../up", 0705), folder_entry("/abs", 0701),
               folder_entry("a/./b", 0702), folder_entry("a", 0750, archive::Time{7, 0})}),
  };
  // An empty path names the destination itself, and the others climb out of it, are absolute or
  // contain a dot component. Just a is left.
  auto list = folders::new_folder_records(units, dir / "new");
  EXPECT_EQ(list, (std::vector<Folder>{{"a", 0750, archive::Time{7, 0}}}));
}

// Uses lstat so that a link is looked at itself and not followed. The mask drops the file type
// bits but keeps setuid, setgid and sticky, which a test below depends on.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
int64_t mtime_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mtim.tv_sec;
}

TEST(Folders, AppliesModesAndTimesDeepestFirst) {
  TempDir dir;
  fs::create_directories(dir / "top/mid/low");
  fs::create_directories(dir / "other");
  // No mode is recorded for this folder, so whatever the umask left must still be there at the
  // end.
  mode_t other_mode = mode_of(dir / "other");
  // The outer folder is read-only: its children must be finished before it.
  std::vector<Folder> list = {{"top", 0500, archive::Time{1000, 0}},
                              {"top/mid/low", 0750, archive::Time{3000, 250}},
                              {"top/mid", 0555, archive::Time{2000, 0}},
                              {"gone/away", 0700, std::nullopt},
                              {"other", std::nullopt, archive::Time{-10, 0}}};
  // The list names top before its children, so the order of work must come from the depth of the
  // paths. The folder gone/away does not exist and is passed over without counting as refused.
  auto refused = folders::apply_metadata(list, dir.path());
  ASSERT_TRUE(refused) << display(refused.error());
  EXPECT_TRUE(refused->empty());
  EXPECT_EQ(mode_of(dir / "top"), 0500u);
  EXPECT_EQ(mode_of(dir / "top/mid"), 0555u);
  EXPECT_EQ(mode_of(dir / "top/mid/low"), 0750u);
  EXPECT_EQ(mtime_of(dir / "top"), 1000);
  EXPECT_EQ(mtime_of(dir / "top/mid"), 2000);
  EXPECT_EQ(mtime_of(dir / "top/mid/low"), 3000);
  EXPECT_EQ(mtime_of(dir / "other"), -10);
  EXPECT_EQ(mode_of(dir / "other"), other_mode);
}

TEST(Folders, TheStickyBitIsKeptAndSetuidSetgidAreNot) {
  // Recorded modes may carry file type bits: 041777 is the directory bit 040000 plus 01777. Of the
  // special bits only sticky survives, so 042775 loses its setgid bit and becomes 0775, and 07777
  // becomes 01777.
  struct Case {
    uint32_t recorded;
    mode_t applied;
  } cases[] = {{041777, 01777}, {01755, 01755}, {042775, 0775}, {04700, 0700}, {07777, 01777}};
  TempDir dir;
  std::vector<Folder> list;
  for (const Case& c : cases) {
    // The name carries the mode in decimal, so 01755 gives m1005. The last loop builds the same
    // name again to find the folder.
    std::string name = "m" + std::to_string(c.recorded);
    fs::create_directory(dir / name);
    list.push_back({name, c.recorded, std::nullopt});
  }
  auto refused = folders::apply_metadata(list, dir.path());
  ASSERT_TRUE(refused) << display(refused.error());
  EXPECT_TRUE(refused->empty());
  for (const Case& c : cases) EXPECT_EQ(mode_of(dir / ("m" + std::to_string(c.recorded))), c.applied) << c.recorded;
}

TEST(Folders, AFolderWithoutOwnerAccessIsOpenedUpFirst) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  // Mode 0055 gives the owner nothing, so an ordinary owner cannot reach a/b until a has been
  // opened up. The recorded 0444 may be set on a only after a/b is finished.
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0055), 0);
  auto refused = folders::apply_metadata({{"a", 0444, std::nullopt}, {"a/b", 0711, archive::Time{5, 0}}}, dir.path());
  ASSERT_TRUE(refused) << display(refused.error());
  // Looked at while a still has its final mode. The chmod that follows restores search permission,
  // without which an ordinary user could not lstat a/b.
  EXPECT_EQ(mode_of(dir / "a"), 0444u);
  ::chmod((dir / "a").c_str(), 0755);
  EXPECT_EQ(mode_of(dir / "a/b"), 0711u);
  EXPECT_EQ(mtime_of(dir / "a/b"), 5);
}

TEST(Folders, ALinkOnThePathStopsTheWork) {
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_directory_symlink("real", dir / "link");
  // The path link/sub leads through a link to real/sub. Unlike a lack of permission, this ends the
  // call with an error instead of adding the folder to the refused list.
  auto r = folders::apply_metadata({{"link/sub", 0700, std::nullopt}}, dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()),
            "every file is extracted, but the permissions and time of folder 'link/sub' could not "
            "be set: " +
                (dir / "link").string() + " is a link\nResolve the problem, then resume the extraction to set them");
  // The folder behind the link keeps the mode it was created with, which is 0755 under a umask of
  // 022.
  EXPECT_EQ(mode_of(dir / "real/sub"), 0755u);
}

TEST(Folders, RefusalsForLackOfPermissionAreCollected) {
  TempDir dir;
  for (const char* p : {"b", "a", "a/z", "c"}) fs::create_directories(dir / p);
  // Lets the other user the child turns into enter the temporary folder, so that refusals come
  // from the folders inside it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Another user may open these folders but not change them.
    ::close(fds[0]);
    // The group changes first, because giving up the user id also gives up the right to change
    // groups. A process without that right ends here with status 2, which the parent's status
    // check reports.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    auto r = folders::apply_metadata({{"b", 0700, std::nullopt},
                                      {"a/z", std::nullopt, archive::Time{5, 0}},
                                      {"a", 0700, std::nullopt},
                                      {"c", std::nullopt, std::nullopt}},
                                     dir.path());
    // The child's memory is not the parent's, so the outcome travels through the pipe as text. The
    // child leaves by _exit, which runs no destructors, so its copy of TempDir does not act on the
    // folders the parent still uses.
    std::string out = r ? "" : "error: " + display(r.error());
    if (r)
      for (const std::string& s : *r) out += s + "\n";
    if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own writing end, so reading returns 0 once the child has ended.
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The refused folders come back sorted by path, neither as given (b, a/z, a) nor by depth.
  // Folder c has nothing to set, so it cannot be refused.
  EXPECT_EQ(got, "a\na/z\nb\n");
  EXPECT_EQ(mode_of(dir / "b"), 0755u);
}

TEST(Folders, DescribesRefusedFolders) {
  fs::path dest = "/home/u/out";
  EXPECT_EQ(folders::describe_failed({}, dest), std::nullopt);
  EXPECT_EQ(folders::describe_failed({"a"}, dest),
            "this system refused the archive's permissions or modified times for 1 folder in /home/u/out ('a'), so "
            "they keep the default permissions and times");
  // An empty path stands for the destination itself and is shown as a dot.
  EXPECT_EQ(folders::describe_failed({"", "b", "c"}, dest),
            "this system refused the archive's permissions or modified times for 3 folders in /home/u/out ('.', 'b', "
            "'c'), so they keep the default permissions and times");
  // At most three names are shown and the rest are counted: five folders give three names and 2
  // more.
  EXPECT_EQ(folders::describe_failed({"a", "b", "c", "d", "e"}, dest),
            "this system refused the archive's permissions or modified times for 5 folders in /home/u/out ('a', 'b', "
            "'c' and 2 more), so they keep the default permissions and times");
}

TEST(Folders, NeededFoldersAndNewRoots) {
  TempDir dir;
  fs::create_directories(dir / "a");
  std::vector<archive::Unit> units = {
      unit(0, {file_entry("a/b/c.txt"), folder_entry("a/b/d", 0755)}),
      unit(512, {file_entry("x/y/z"), file_entry("top.txt"), folder_entry("e", std::nullopt)}),
  };
  // The parents of files and the folder entries count alike, each path once and deeper ones first.
  // top.txt adds nothing, and e counts even without a mode.
  EXPECT_EQ(folders::needed_folders(units), (std::vector<std::string>{"a/b/d", "a/b", "x/y", "a", "x", "e"}));
  // A root is the topmost folder that does not exist yet. Since a is there, a/b is new and covers
  // a/b/d, while x covers x/y.
  EXPECT_EQ(folders::new_roots(units, dir.path()), (std::vector<std::string>{"x", "e", "a/b"}));
  // When the destination itself is missing, it is the single root, written as an empty path.
  EXPECT_EQ(folders::new_roots(units, dir / "not-yet"), (std::vector<std::string>{""}));
  EXPECT_EQ(folders::mismatch_error("/x/y.kestrune-folders").message(),
            "/x/y.kestrune-folders does not match its journal");
}

}  // namespace
