// Threads: parallel flushes; the TSan build runs this suite.
// The platform layer: the file-system kind table through the injected probe,
// the real answers on the file systems this machine mounts (ext4, tmpfs, XFS),
// mounts, no-replace renames with their fallbacks forced by strace, the safe
// opens, identity-checked removal, the key forms and the flush threads.
#include "core/fs/platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/files.hpp"
#include "core/fs/lookup.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace testing_support;
namespace fs = std::filesystem;
using platform::CaseSensitivity;

namespace {

// Turns an error kind into the word the helper prints, so that the parent test can compare it in
// the child's output. A kind without a case of its own prints as Other, which is why an injected
// EIO is expected as "Other: Input/output error" further down.
const char* kind_name(IoKind k) {
  switch (k) {
    case IoKind::None:
      return "None";
    case IoKind::NotFound:
      return "NotFound";
    case IoKind::AlreadyExists:
      return "AlreadyExists";
    case IoKind::InvalidInput:
      return "InvalidInput";
    case IoKind::Unsupported:
      return "Unsupported";
    case IoKind::PermissionDenied:
      return "PermissionDenied";
    default:
      return "Other";
  }
}

// ---- Helper mode: the suite re-runs its own binary (under strace, or in a
// mount namespace) for one operation:
//   KESTRUNE_TEST_RENAME_FROM / _TO: platform::rename_noreplace;
//   KESTRUNE_TEST_FLUSH_LIST=file of paths, one a line: platform::run_flush_threads;
//   KESTRUNE_TEST_CASE=folder: platform::case_sensitivity (0, 1, 2);
//   KESTRUNE_TEST_MOUNTS=folder: platform::mounts_inside, one a line;
//   KESTRUNE_TEST_SYNCFS=path, KESTRUNE_TEST_FAKE_TYPE=number: sync_file_system.
int helper_mode() {
  // _exit skips stdio's own flush at exit, so both streams are flushed by hand first; otherwise
  // text still buffered for a pipe would be lost and the parent would compare against nothing.
  // Because it never returns, a helper process runs no tests.
  auto done = [](bool ok) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(ok ? 0 : 1);
  };
  // The two rename variables go together: whoever sets _FROM must set _TO as well, since only the
  // first is tested for presence.
  if (const char* from = std::getenv("KESTRUNE_TEST_RENAME_FROM")) {
    Result<void> r = platform::rename_noreplace(from, std::getenv("KESTRUNE_TEST_RENAME_TO"));
    if (r) std::puts("ok");
    else std::printf("%s: %s\n", kind_name(io_kind(r.error())), display(r.error()).c_str());
    done(bool(r));
  }
  if (const char* list = std::getenv("KESTRUNE_TEST_FLUSH_LIST")) {
    std::vector<fs::path> paths;
    std::ifstream in(list);
    // Each line is taken as one path exactly as it stands, so a path with a newline in it cannot
    // be passed. An empty file gives an empty list, and run_flush_threads is still called with it;
    // the thread-count test uses this for its row of zero files.
    for (std::string line; std::getline(in, line);) paths.emplace_back(line);
    auto r = platform::run_flush_threads(paths);
    // A value here means failure: the index of the failing file in the list and its error. An
    // empty result means that all files were flushed, so the exit status is taken from !r, the
    // reverse of the other modes.
    if (r) std::printf("%zu: %s\n", r->first, display(r->second).c_str());
    else std::puts("ok");
    done(!r);
  }
  if (const char* dir = std::getenv("KESTRUNE_TEST_CASE")) {
    // The enumerator is printed as its number, and the tmpfs and XFS tests expect 1 for a
    // case-sensitive folder. Reordering the enumerators would therefore break those tests.
    std::printf("%d\n", static_cast<int>(platform::case_sensitivity(dir)));
    done(true);
  }
  if (const char* dir = std::getenv("KESTRUNE_TEST_MOUNTS")) {
    auto r = platform::mounts_inside(dir);
    // No mount inside the folder is a success that prints nothing at all, which the nested-mount
    // test relies on for its last query.
    if (r)
      for (const fs::path& p : *r) std::printf("%s\n", p.c_str());
    else std::printf("error: %s\n", display(r.error()).c_str());
    done(bool(r));
  }
  if (const char* path = std::getenv("KESTRUNE_TEST_SYNCFS")) {
    if (const char* t = std::getenv("KESTRUNE_TEST_FAKE_TYPE")) {
      // Base 0 lets strtoll read the hexadecimal spelling the test passes: "0x4d44" becomes 19780.
      // Without the variable the probe is left alone and the real file system answers.
      int64_t type = std::strtoll(t, nullptr, 0);
      platform::FsProbe p;
      p.type_of = [type](int) { return std::optional(std::pair<int64_t, uint64_t>(type, 4096)); };
      platform::set_fs_probe(std::move(p));
    }
    auto r = platform::sync_file_system(path);
    std::puts(r ? "ok" : display(r.error()).c_str());
    done(bool(r));
  }
  // None of the variables is set, so this is an ordinary run and the tests go ahead.
  return 0;
}
// Initialising this constant is what runs helper_mode, during static initialisation and so before
// GoogleTest starts. A child with one of the variables set does its single operation and exits
// there. The value itself is not read anywhere, hence maybe_unused.
[[maybe_unused]] const int helper_exit = helper_mode();

// The link is resolved in the parent, and the finished path goes into the command line. Read
// inside the command, /proc/self/exe would name the shell or whichever tool was doing the reading.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }
std::string q(const fs::path& p) { return sh_quote(p.string()); }

// Uses lstat because fs::exists follows links and would report a dangling one as absent. Here any
// entry at the name counts, so a leftover of whatever type is noticed.
bool exists_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Installs a probe for one scope and puts the earlier one back on destruction, also when an ASSERT
// leaves the test early. It relies on set_fs_probe returning the probe it replaces. Guards must
// end in the reverse order of their creation, which scopes give by themselves; otherwise an
// outdated probe would be restored.
struct ProbeGuard {
  platform::FsProbe old;
  explicit ProbeGuard(platform::FsProbe p) : old(platform::set_fs_probe(std::move(p))) {}
  ~ProbeGuard() { platform::set_fs_probe(std::move(old)); }
};

// A probe that reports one type (and block size) for every descriptor, with
// the given casefold and XFS answers.
platform::FsProbe fake(int64_t type, uint64_t bsize = 4096, std::optional<bool> casefold = false,
                       std::optional<bool> ascii_ci = false) {
  platform::FsProbe p;
  // The lambdas copy their values, so the probe stays usable after this function returns. An empty
  // casefold or ascii_ci answer stands for an ioctl that failed, which is a different case from
  // false: the table expects unknown for the first and sensitive for the second.
  p.type_of = [=](int) { return std::optional(std::pair<int64_t, uint64_t>(type, bsize)); };
  p.casefold_flag = [=](int) { return casefold; };
  p.xfs_ascii_ci = [=](int) { return ascii_ci; };
  return p;
}

// Mounting needs privileges that many environments do not give, so the tests try it once and skip
// when it fails. With unshare -m the shell has a mount namespace of its own: the trial mount on
// /mnt is not seen outside it and goes away with the shell.
bool can_mount_tmpfs() {
  return run("unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs /mnt' >/dev/null 2>&1").status == 0;
}

// The member initialiser reads the current folder before the constructor body changes it, so old
// holds the folder to return to. The working directory belongs to the whole process, so each
// relative path used while a guard lives is affected.
struct CwdGuard {
  fs::path old = fs::current_path();
  explicit CwdGuard(const fs::path& to) { fs::current_path(to); }
  ~CwdGuard() { fs::current_path(old); }
};

}  // namespace

// ------------------------------------------------------------ the kind table

TEST(FsKinds, TableThroughTheInjectedProbe) {
  TempDir dir;
  write_file(dir / "f", "x");
  namespace t = platform::fstype;
  const std::string network = "a network file system, where Kestrune cannot rely on a flush having reached the disk";
  const std::string fat =
      "a FAT file system, which keeps a file's time to two seconds and no time of change, so a file that changed "
      "cannot be told from one that did not";
  const std::string exfat =
      "an exFAT file system, which keeps no time of change for a file and no log of its own, so a file that changed "
      "cannot be told from one that did not";
  const std::string fuse = "a FUSE file system, where Kestrune cannot rely on a flush having reached the disk";
  struct Row {
    const char* what;
    platform::FsProbe probe;
    CaseSensitivity cs;
    std::optional<std::string> caveat;
    uint64_t punch;
    bool fat;
    uint64_t unit;  // platform::block_size_at with a 512-byte fragment
  };
  // Apart from Btrfs and ZFS, the punch column is the larger of 65536 and the block size the probe
  // reports: 4096 gives 65536, while 262144 and 1048576 stand as they are. ZFS reports 131072 and
  // still expects 16777216. The Btrfs row and the last XFS row answer true for casefold yet expect
  // sensitive, so that flag must not count for these types.
  const Row rows[] = {
      {"FAT", fake(t::FAT), CaseSensitivity::insensitive, fat, 65536, true, 4096},
      {"exFAT", fake(t::EXFAT), CaseSensitivity::insensitive, exfat, 65536, false, 4096},
      {"ext4", fake(t::EXT), CaseSensitivity::sensitive, std::nullopt, 65536, false, 4096},
      {"casefold ext4", fake(t::EXT, 4096, true), CaseSensitivity::insensitive, std::nullopt, 65536, false, 4096},
      {"ext4, ioctl fails", fake(t::EXT, 4096, std::nullopt), CaseSensitivity::unknown, std::nullopt, 65536, false,
       4096},
      {"casefold tmpfs", fake(t::TMPFS, 4096, true), CaseSensitivity::insensitive, std::nullopt, 65536, false, 4096},
      {"casefold F2FS", fake(t::F2FS, 4096, true), CaseSensitivity::insensitive, std::nullopt, 65536, false, 4096},
      {"F2FS", fake(t::F2FS), CaseSensitivity::sensitive, std::nullopt, 65536, false, 4096},
      {"XFS", fake(t::XFS), CaseSensitivity::sensitive, std::nullopt, 65536, false, 4096},
      {"XFS ascii-ci", fake(t::XFS, 4096, false, true), CaseSensitivity::insensitive, std::nullopt, 65536, false, 4096},
      {"XFS, ioctl fails", fake(t::XFS, 4096, false, std::nullopt), CaseSensitivity::unknown, std::nullopt, 65536,
       false, 4096},
      {"XFS asks no casefold flag", fake(t::XFS, 4096, true, false), CaseSensitivity::sensitive, std::nullopt, 65536,
       false, 4096},
      {"Btrfs", fake(t::BTRFS, 4096, true), CaseSensitivity::sensitive, std::nullopt, 134217728, false, 4096},
      {"bcachefs", fake(t::BCACHEFS), CaseSensitivity::unknown, std::nullopt, 65536, false, 4096},
      {"overlay", fake(t::OVERLAY), CaseSensitivity::unknown, std::nullopt, 65536, false, 4096},
      {"ZFS", fake(t::ZFS, 131072), CaseSensitivity::unknown, std::nullopt, 16777216, false, 4096},
      {"NFS", fake(t::NFS, 1048576), CaseSensitivity::unknown, network, 1048576, false, 4096},
      {"CIFS", fake(t::CIFS), CaseSensitivity::unknown, network, 65536, false, 4096},
      {"SMB2", fake(t::SMB2), CaseSensitivity::unknown, network, 65536, false, 4096},
      {"9P", fake(t::V9FS), CaseSensitivity::unknown, network, 65536, false, 4096},
      {"VMware", fake(t::VMHGFS), CaseSensitivity::unknown, network, 65536, false, 4096},
      {"FUSE (NTFS)", fake(t::FUSE), CaseSensitivity::unknown, fuse, 65536, false, 4096},
      {"other, large blocks", fake(0x12345678, 262144), CaseSensitivity::unknown, std::nullopt, 262144, false, 4096},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The row is const, so its probe is copied before the fragment size is added. With a fragment
    // of 512 bytes every row expects a unit of 4096, so a small fragment must be raised and not
    // passed through.
    platform::FsProbe p = r.probe;
    p.fragment_size = [](const fs::path&) { return std::optional<uint64_t>(512); };
    // The guard lives for one turn of the loop, so each row is asked with its own probe and the
    // real one is back before the next. The path is the same real folder throughout; the
    // differences between rows come from the probe alone.
    ProbeGuard g(std::move(p));
    EXPECT_EQ(platform::case_sensitivity(dir.path()), r.cs);
    EXPECT_EQ(platform::flush_reliability(dir / "f"), r.caveat);
    EXPECT_EQ(platform::punch_granularity(dir / "f"), r.punch);
    EXPECT_EQ(platform::is_fat(dir / "f"), r.fat);
    EXPECT_EQ(platform::block_size_at(dir / "f"), r.unit);
  }
}

TEST(FsKinds, FailedTypeReadGivesTheSafeDefaults) {
  TempDir dir;
  platform::FsProbe p;
  // The empty optional stands for a type that could not be read. The expected answers lean towards
  // caution: unknown case, a caveat about flushing, and 134217728 bytes, the largest punch size in
  // the table above.
  p.type_of = [](int) { return std::optional<std::pair<int64_t, uint64_t>>(); };
  ProbeGuard g(std::move(p));
  EXPECT_EQ(platform::case_sensitivity(dir.path()), CaseSensitivity::unknown);
  EXPECT_EQ(platform::flush_reliability(dir.path()),
            "a file system Kestrune could not identify, so it cannot rely on a flush having reached the disk");
  EXPECT_EQ(platform::punch_granularity(dir.path()), 134217728u);
  EXPECT_FALSE(platform::is_fat(dir.path()));
}

TEST(FsKinds, RealAnswersOnThisMachine) {
  TempDir dir;
  write_file(dir / "f", "x");
  // The temporary folder is on an ordinary local file system.
  EXPECT_EQ(platform::flush_reliability(dir / "f"), std::nullopt);
  EXPECT_EQ(platform::case_sensitivity(dir / "missing"), CaseSensitivity::unknown);
  EXPECT_EQ(platform::case_sensitivity(dir / "f"), CaseSensitivity::unknown);  // not a folder
  EXPECT_EQ(platform::case_sensitivity("/proc"), CaseSensitivity::unknown);
  EXPECT_EQ(platform::flush_reliability(dir / "missing"),
            "a file system Kestrune could not identify, so it cannot rely on a flush having reached the disk");
  EXPECT_EQ(platform::punch_granularity(dir / "missing"), 134217728u);
  EXPECT_FALSE(platform::is_fat(dir.path()));
  EXPECT_FALSE(platform::is_fat(dir / "missing"));
  platform::Fd fd(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
  // The real type decides how much can be asked. For the three kinds named below the answers are
  // known and checked; on another file system the test passes without them, since nothing certain
  // can be expected there.
  auto type = platform::fs_probe().type_of(fd.get());
  ASSERT_TRUE(type);
  if (type->first == platform::fstype::EXT || type->first == platform::fstype::TMPFS ||
      type->first == platform::fstype::XFS) {
    EXPECT_EQ(platform::case_sensitivity(dir.path()), CaseSensitivity::sensitive);
    // The expected size is worked out from the real block size in the same way as in the table: a
    // block of 4096 gives 65536, and one of 262144 would give 262144.
    EXPECT_EQ(platform::punch_granularity(dir / "f"), std::max<uint64_t>(type->second, 65536));
  }
}

TEST(FsKinds, RealTmpfsIsCaseSensitive) {
  NEED_TOOLS("unshare");
  if (!can_mount_tmpfs()) GTEST_SKIP() << "cannot mount a tmpfs here";
  TempDir dir;
  fs::create_directory(dir / "m");
  // The mount and the helper share one bash inside the new namespace, because the mount exists
  // only there. This process still sees the plain folder m, so it cannot ask the question itself
  // and reads the child's printed number instead.
  Ran r = run("unshare -m bash -c " + sh_quote("mount -t tmpfs tmpfs " + q(dir / "m") +
                                               " && KESTRUNE_TEST_CASE=" + q(dir / "m") + " " + sh_quote(self_exe())));
  EXPECT_EQ(r.output, "1\n");
}

TEST(FsKinds, RealXfsIsCaseSensitiveThroughItsGeometry) {
  NEED_TOOLS("mkfs.xfs", "unshare");
  TempDir dir;
  fs::create_directory(dir / "m");
  Ran made = run("truncate -s 300M " + q(dir / "x.img") + " && mkfs.xfs -q " + q(dir / "x.img"));
  if (made.status != 0) GTEST_SKIP() << made.output;
  // Status 77 sets a failed mount apart from a wrong answer: the first skips the test, the second
  // fails it. The "||" covers only the mount, and the helper after the semicolon runs once the
  // mount has worked.
  Ran r = run("unshare -m bash -c " +
              sh_quote("mount -o loop " + q(dir / "x.img") + " " + q(dir / "m") +
                       " || exit 77; KESTRUNE_TEST_CASE=" + q(dir / "m") + " " + sh_quote(self_exe())));
  if (r.status == 77) GTEST_SKIP() << "cannot loop-mount XFS here: " << r.output;
  EXPECT_EQ(r.output, "1\n");
}

TEST(SyncFileSystem, FatAndExfatAlsoFlushTheFile) {
  NEED_TOOLS("strace");
  TempDir dir;
  write_file(dir / "f", "x");
  struct Row {
    const char* type;
    bool fsync;
  };
  for (Row row : {Row{"0x4d44", true}, Row{"0x2011bab0", true}, Row{"0xef53", false}, Row{"0x6969", false}}) {
    SCOPED_TRACE(row.type);
    // The helper prints ok whichever calls it makes, so the trace is the only way to see them. The
    // fake type is handed to the child through its environment, because a probe set in this
    // process would not reach it.
    Ran r = run("KESTRUNE_TEST_SYNCFS=" + q(dir / "f") + " KESTRUNE_TEST_FAKE_TYPE=" + row.type + " strace -qq -o " +
                q(dir / "trace") + " -e trace=syncfs,fsync " + sh_quote(self_exe()));
    EXPECT_EQ(r.output, "ok\n");
    std::string trace = read_file(dir / "trace");
    EXPECT_NE(trace.find("syncfs("), std::string::npos) << trace;
    // The search text "fsync(" does not occur within "syncfs(", so this check cannot be satisfied
    // by the call checked above. Each row demands syncfs; only the first two demand the additional
    // fsync, and the last two forbid it.
    EXPECT_EQ(trace.find("fsync(") != std::string::npos, row.fsync) << trace;
  }
  auto missing = platform::sync_file_system(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(io_kind(missing.error()), IoKind::NotFound);
  EXPECT_TRUE(platform::sync_file_system(dir.path()));
}

// ------------------------------------------------------------ mounts

TEST(Mounts, ParserUnescapesOctalAndSkipsShortLines) {
  // The lines follow the layout of /proc/self/mountinfo, where the fifth field is the mount point
  // and special bytes are written as a backslash and three octal digits: \040 is 4 times 8, or 32,
  // a space. In \08 the 8 is no octal digit, so that text has to stay as it is. The last line has
  // no newline and must still be read.
  const std::string info =
      "22 1 0:21 / / rw,relatime - ext4 /dev/vda rw\n"
      "30 22 0:30 / /mnt/with\\040space rw - tmpfs tmpfs rw\n"
      "31 22 0:31 / /back\\134slash\\011tab rw - tmpfs tmpfs rw\n"
      "short line here\n"
      "\n"
      "32 22 0:32 / /not\\08octal rw - tmpfs tmpfs rw\n"
      "33 22 0:33 / /last/line rw - tmpfs tmpfs rw";
  std::vector<std::string> expected = {"/", "/mnt/with space", "/back\\slash\ttab", "/not\\08octal", "/last/line"};
  EXPECT_EQ(platform::mount_points(info), expected);
  // Five fields are the least a line needs, since the mount point is the fifth. Four fields give
  // no entry and no error.
  EXPECT_EQ(platform::mount_points("1 2 3 4 /only-five"), std::vector<std::string>{"/only-five"});
  EXPECT_TRUE(platform::mount_points("1 2 3 4").empty());
}

TEST(Mounts, NestedTmpfsMountsWithASpaceAreFoundUnderThePathAsGiven) {
  NEED_TOOLS("unshare");
  if (!can_mount_tmpfs()) GTEST_SKIP() << "cannot mount a tmpfs here";
  TempDir dir;
  fs::create_directory(dir / "outer");
  fs::create_directory_symlink(dir.path(), dir / "via-link");
  fs::path outer = dir / "outer";
  fs::path inner = outer / "in ner";
  // The inner folder lies on the outer tmpfs, so it can be made only once the outer mount is in
  // place. Making it earlier would leave it hidden beneath that mount.
  std::string setup =
      "mount -t tmpfs tmpfs " + q(outer) + " && mkdir " + q(inner) + " && mount -t tmpfs tmpfs " + q(inner) + " && ";
  // Four questions are put in one namespace, with "--" between the answers: the temporary folder,
  // outer, the link and inner.
  Ran r = run("unshare -m bash -c " +
              sh_quote(setup + "KESTRUNE_TEST_MOUNTS=" + q(dir.path()) + " " + sh_quote(self_exe()) +
                       " && echo -- && KESTRUNE_TEST_MOUNTS=" + q(outer) + " " + sh_quote(self_exe()) +
                       " && echo -- && KESTRUNE_TEST_MOUNTS=" + q(dir / "via-link") + " " + sh_quote(self_exe()) +
                       " && echo -- && KESTRUNE_TEST_MOUNTS=" + q(inner) + " " + sh_quote(self_exe())));
  std::string d = dir.path().string();
  // A folder asked about is not listed itself, even when it is a mount point: asking for outer
  // gives only the inner mount, and asking for inner gives nothing, so the output ends right after
  // the last "--". Asked through the link, the paths start with via-link, the spelling the caller
  // used, and not with the real folder.
  EXPECT_EQ(r.output, d + "/outer\n" + d + "/outer/in ner\n--\n" + d + "/outer/in ner\n--\n" + d + "/via-link/outer\n" +
                          d + "/via-link/outer/in ner\n--\n");
}

TEST(Mounts, MissingFolderIsAnError) {
  TempDir dir;
  auto r = platform::mounts_inside(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(io_kind(r.error()), IoKind::NotFound);
  // A folder without mounts is a success with an empty list, so callers can tell it from a folder
  // that could not be examined.
  auto none = platform::mounts_inside(dir.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ------------------------------------------------------------ rename without replacing

namespace {
// Runs the rename helper under strace, whose inject option makes a chosen system call fail with a
// chosen error. This drives the fallbacks even on a file system that supports the real call. The
// trace goes to its own file through -o, so the output returned by run holds just the helper's
// line.
Ran rename_under_strace(const fs::path& from, const fs::path& to, const std::string& injections,
                        const fs::path& trace) {
  return run("KESTRUNE_TEST_RENAME_FROM=" + q(from) + " KESTRUNE_TEST_RENAME_TO=" + q(to) + " strace -f -qq -o " +
             q(trace) + " -e trace=renameat2,linkat,link,rename,openat,unlink " + injections + " " +
             sh_quote(self_exe()));
}
}  // namespace

TEST(RenameNoReplace, MovesOntoAFreeNameAndRefusesAnExistingOne) {
  TempDir dir;
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  auto r = platform::rename_noreplace(dir / "a", dir / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(io_kind(r.error()), IoKind::AlreadyExists);
  EXPECT_EQ(os_errno(r.error()), EEXIST);
  EXPECT_EQ(read_file(dir / "a"), "A");
  EXPECT_EQ(read_file(dir / "b"), "B");

  // A link at the target counts as something there.
  fs::create_symlink(dir / "nowhere", dir / "l");
  // The link dangles, because nothing was ever made at nowhere. A check that followed links would
  // take the name for free and the link would be lost.
  auto l = platform::rename_noreplace(dir / "a", dir / "l");
  ASSERT_FALSE(l);
  EXPECT_EQ(io_kind(l.error()), IoKind::AlreadyExists);
  EXPECT_TRUE(fs::is_symlink(dir / "l"));

  ASSERT_TRUE(platform::rename_noreplace(dir / "a", dir / "c"));
  EXPECT_FALSE(exists_nofollow(dir / "a"));
  EXPECT_EQ(read_file(dir / "c"), "A");

  // The explicit length keeps all three bytes. Built from the literal alone, the string would end
  // at the NUL and name a plain "x".
  auto nul = platform::rename_noreplace(fs::path(std::string("x\0y", 3)), dir / "d");
  ASSERT_FALSE(nul);
  EXPECT_EQ(display(nul.error()), "the path holds a NUL byte");
  EXPECT_EQ(io_kind(nul.error()), IoKind::InvalidInput);

  auto missing = platform::rename_noreplace(dir / "missing", dir / "e");
  ASSERT_FALSE(missing);
  EXPECT_EQ(io_kind(missing.error()), IoKind::NotFound);
}

// Without RENAME_NOREPLACE (renameat2 failing with EINVAL, ENOSYS or
// EOPNOTSUPP) the move is a hard link and a removal.
// Through a folder held open: the same refusals, and the names stay in that
// folder even when its path is taken over by something else meanwhile.
TEST(RenameNoReplace, ThroughAnOpenFolder) {
  TempDir dir;
  fs::create_directory(dir / "f");
  write_file(dir / "f" / "a", "A");
  write_file(dir / "f" / "b", "B");
  platform::Fd folder(::open((dir / "f").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  auto r = platform::rename_noreplace_at(folder.get(), "a", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(io_kind(r.error()), IoKind::AlreadyExists);
  EXPECT_EQ(read_file(dir / "f" / "b"), "B");

  fs::rename(dir / "f", dir / "moved");
  fs::create_directory(dir / "f");
  // The names are resolved against the descriptor, which still refers to the folder now called
  // moved. Going by the old path would find no a, since the new f is empty.
  ASSERT_TRUE(platform::rename_noreplace_at(folder.get(), "a", "c"));
  EXPECT_EQ(read_file(dir / "moved" / "c"), "A");
  EXPECT_FALSE(exists_nofollow(dir / "f" / "c"));
  EXPECT_FALSE(platform::rename_noreplace_at(folder.get(), std::string("x\0y", 3), "d"));
}

TEST(RenameNoReplace, HardLinkFallback) {
  NEED_TOOLS("strace");
  for (const char* e : {"EINVAL", "ENOSYS", "EOPNOTSUPP"}) {
    SCOPED_TRACE(e);
    TempDir dir;
    write_file(dir / "a", "A");
    write_file(dir / "b", "B");
    std::string inject = std::string("-e inject=renameat2:error=") + e;
    Ran onto = rename_under_strace(dir / "a", dir / "b", inject, dir / "t1");
    // The fallback keeps the promise by itself, because linkat fails with EEXIST on a taken name.
    // The trace check below makes sure the refusal came by that route, since the injected error
    // keeps renameat2 from answering the question.
    EXPECT_EQ(onto.output, "AlreadyExists: File exists\n");
    EXPECT_EQ(read_file(dir / "a"), "A");
    EXPECT_EQ(read_file(dir / "b"), "B");
    EXPECT_NE(read_file(dir / "t1").find("linkat("), std::string::npos);

    Ran moved = rename_under_strace(dir / "a", dir / "c", inject, dir / "t2");
    EXPECT_EQ(moved.output, "ok\n");
    EXPECT_FALSE(exists_nofollow(dir / "a"));
    EXPECT_EQ(read_file(dir / "c"), "A");
    std::string t2 = read_file(dir / "t2");
    EXPECT_NE(t2.find("linkat("), std::string::npos) << t2;
    EXPECT_NE(t2.find("unlink(\"" + (dir / "a").string() + "\")"), std::string::npos) << t2;
    // "rename(" would show that the placeholder route was taken although hard links work. The
    // failed first call does not count as a match, as "renameat2(" does not contain "rename(".
    EXPECT_EQ(t2.find("rename("), std::string::npos) << t2;
  }
  // A failing removal of the source leaves both names and still succeeds.
  TempDir dir;
  write_file(dir / "a", "A");
  // The link is made before the source is removed, so a failure between the two steps leaves the
  // file under two names and never under none.
  Ran both = rename_under_strace(dir / "a", dir / "c", "-e inject=renameat2:error=EINVAL -e inject=unlink:error=EACCES",
                                 dir / "t");
  EXPECT_EQ(both.output, "ok\n");
  EXPECT_EQ(read_file(dir / "a"), "A");
  EXPECT_EQ(read_file(dir / "c"), "A");
  // Another renameat2 error is returned as it is.
  Ran other = rename_under_strace(dir / "a", dir / "d", "-e inject=renameat2:error=EACCES", dir / "t");
  // EACCES is not among the errors that mean the call is unsupported, so no fallback may follow.
  // Had one been tried, its hard link would have worked and d would exist.
  EXPECT_EQ(other.output, "PermissionDenied: Permission denied\n");
  EXPECT_FALSE(exists_nofollow(dir / "d"));
}

// Without hard links either (linkat failing with EPERM, ENOSYS or
// EOPNOTSUPP, as on FAT) the target is reserved with an empty placeholder.
TEST(RenameNoReplace, PlaceholderFallback) {
  NEED_TOOLS("strace");
  for (const char* e : {"EPERM", "ENOSYS", "EOPNOTSUPP"}) {
    SCOPED_TRACE(e);
    TempDir dir;
    write_file(dir / "a", "A");
    write_file(dir / "b", "B");
    // Two injected errors are needed to get this far: the first turns renameat2 away, the second
    // turns away the hard link that would otherwise do the job.
    std::string inject = std::string("-e inject=renameat2:error=EINVAL -e inject=linkat:error=") + e;
    Ran onto = rename_under_strace(dir / "a", dir / "b", inject, dir / "t1");
    EXPECT_EQ(onto.output, "AlreadyExists: File exists\n");
    EXPECT_EQ(read_file(dir / "a"), "A");
    EXPECT_EQ(read_file(dir / "b"), "B");

    Ran moved = rename_under_strace(dir / "a", dir / "c", inject, dir / "t2");
    EXPECT_EQ(moved.output, "ok\n");
    EXPECT_FALSE(exists_nofollow(dir / "a"));
    EXPECT_EQ(read_file(dir / "c"), "A");
    std::string t2 = read_file(dir / "t2");
    // O_EXCL carries the no-replace promise here: creating the placeholder fails if the name is
    // taken. The plain rename that follows does replace what it finds, which is then the empty
    // file just made.
    EXPECT_NE(t2.find("O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC"), std::string::npos) << t2;
    EXPECT_NE(t2.find("rename(\"" + (dir / "a").string() + "\", \"" + (dir / "c").string() + "\")"), std::string::npos)
        << t2;
  }
  // The final rename fails: no empty placeholder is left at the target.
  TempDir dir;
  write_file(dir / "a", "A");
  Ran failed = rename_under_strace(
      dir / "a", dir / "c", "-e inject=renameat2:error=EINVAL -e inject=linkat:error=EPERM -e inject=rename:error=EIO",
      dir / "t");
  EXPECT_EQ(failed.output, "Other: Input/output error\n");
  // The source must survive a failed final step, since at that moment it is the only name holding
  // the data.
  EXPECT_EQ(read_file(dir / "a"), "A");
  EXPECT_FALSE(exists_nofollow(dir / "c"));
  // Another hard-link error is returned as it is.
  Ran other = rename_under_strace(dir / "a", dir / "c", "-e inject=renameat2:error=EINVAL -e inject=linkat:error=EIO",
                                  dir / "t");
  EXPECT_EQ(other.output, "Other: Input/output error\n");
  EXPECT_FALSE(exists_nofollow(dir / "c"));
}

// ------------------------------------------------------------ safe opens

TEST(OpenRegular, RefusesLinksFoldersAndFifosWithoutBlocking) {
  TempDir dir;
  write_file(dir / "f", "data");
  fs::create_symlink(dir / "f", dir / "link");
  fs::create_directory(dir / "d");
  // A plain read-only open of a FIFO waits until some process opens it for writing. None does
  // here, so an open that did not guard against this would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto f = platform::open_regular_nofollow(dir / "f");
  ASSERT_TRUE(f) << display(f.error());
  char buf[8];
  EXPECT_EQ(::read(f->get(), buf, sizeof buf), 4);
  EXPECT_LT(::write(f->get(), "x", 1), 0);  // read-only

  auto l = platform::open_regular_nofollow(dir / "link");
  ASSERT_FALSE(l);
  // The link is reported with the system's own ELOOP, while the folder and the FIFO below get a
  // worded error of kind InvalidInput. Callers can therefore tell a link from an entry of the
  // wrong type.
  EXPECT_EQ(os_errno(l.error()), ELOOP);
  for (const char* name : {"d", "fifo"}) {
    auto r = platform::open_regular_nofollow(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(display(r.error()), "it is not a regular file");
    EXPECT_EQ(io_kind(r.error()), IoKind::InvalidInput);
  }
  auto nul = platform::open_regular_nofollow(fs::path(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(display(nul.error()), "the path holds a NUL byte");
  EXPECT_EQ(io_kind(platform::open_regular_nofollow(dir / "missing").error()), IoKind::NotFound);

  auto rw = platform::open_regular_rw(dir / "f");
  ASSERT_TRUE(rw);
  EXPECT_EQ(::pwrite(rw->get(), "D", 1, 0), 1);
  EXPECT_EQ(read_file(dir / "f"), "Data");
  EXPECT_EQ(os_errno(platform::open_regular_rw(dir / "link").error()), ELOOP);
  EXPECT_EQ(display(platform::open_regular_rw(dir / "fifo").error()), "it is not a regular file");
  // Only the failure is checked here, not its text: the kernel refuses to open a folder for
  // writing with EISDIR, so the wording asked of the FIFO need not appear.
  EXPECT_FALSE(platform::open_regular_rw(dir / "d"));
}

TEST(Fd, ClosesOnDestructionAndMove) {
  TempDir dir;
  write_file(dir / "f", "x");
  // Declared outside the block, so that the number can still be tested after both owners are gone.
  int raw;
  {
    platform::Fd a(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    raw = a.get();
    platform::Fd b = std::move(a);
    // The move has to leave the source invalid. If both objects kept the number it would be closed
    // twice, and the second close could hit a descriptor that had been opened in the meantime.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    EXPECT_GE(::fcntl(raw, F_GETFD), 0);
  }
  // fcntl returns -1 for a number that is not open, which shows that b closed it. This works only
  // while nothing opens a file between the end of the block and this line, because the lowest free
  // number is handed out again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(UnlockFile, ReleasesTheWholeFileLock) {
  TempDir dir;
  write_file(dir / "f", "x");
  // Two separate opens are needed. A flock lock belongs to the open file description, so b
  // competes with a even within one process; a duplicate of a's descriptor would share the lock
  // and never be refused.
  auto a = platform::open_regular_rw(dir / "f");
  auto b = platform::open_regular_rw(dir / "f");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(::flock(a->get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_NE(::flock(b->get(), LOCK_EX | LOCK_NB), 0);
  platform::unlock_file(a->get());
  EXPECT_EQ(::flock(b->get(), LOCK_EX | LOCK_NB), 0);
}

TEST(SetMode, FollowsNoLinkAndMasksDescriptorBits) {
  TempDir dir;
  write_file(dir / "f", "x");
  fs::create_symlink(dir / "f", dir / "link");
  auto mode = [](const fs::path& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so an unwanted special bit would show in the comparisons.
    return st.st_mode & 07777;
  };
  ASSERT_TRUE(platform::set_mode(dir / "f", 0640));
  EXPECT_EQ(mode(dir / "f"), 0640u);
  auto l = platform::set_mode(dir / "link", 0600);
  ASSERT_FALSE(l);
  EXPECT_EQ(os_errno(l.error()), EOPNOTSUPP);
  // The target's mode is read again because a call that followed the link would have changed it to
  // 0600.
  EXPECT_EQ(mode(dir / "f"), 0640u);
  EXPECT_EQ(display(platform::set_mode(fs::path(std::string("a\0b", 3)), 0600).error()), "the path holds a NUL byte");

  auto fd = platform::open_regular_rw(dir / "f");
  ASSERT_TRUE(fd);
  // 0104755 is made of the regular-file type 0100000, the setuid bit 04000 and 0755. The expected
  // result of 0755 shows that only the ordinary permission bits are applied.
  ASSERT_TRUE(platform::set_mode_fd(fd->get(), 0104755));
  EXPECT_EQ(mode(dir / "f"), 0755u);
  // No mode given is a success that leaves the file as it was.
  ASSERT_TRUE(platform::set_mode_fd(fd->get(), std::nullopt));
  EXPECT_EQ(mode(dir / "f"), 0755u);
}

TEST(FileQueries, AllocatedBytesSameFileAndState) {
  TempDir dir;
  write_file(dir / "f", std::string(1 << 20, 'x'));
  { std::ofstream(dir / "sparse").close(); }
  // Truncating upwards changes the length and writes no data, so the file is 64 MiB long with next
  // to nothing allocated. The full file of 1 MiB must therefore report more than this one,
  // although it is far shorter.
  ASSERT_EQ(::truncate((dir / "sparse").c_str(), 64 << 20), 0);
  ::sync();
  // The sync above comes first for a reason: with delayed allocation a file system assigns blocks
  // only when data is written back, and the full file could otherwise still report too few.
  auto full = platform::allocated_bytes(dir / "f");
  auto sparse = platform::allocated_bytes(dir / "sparse");
  ASSERT_TRUE(full && sparse);
  EXPECT_GE(*full, 1u << 20);
  EXPECT_LT(*sparse, 1u << 20);
  EXPECT_EQ(io_kind(platform::allocated_bytes(dir / "missing").error()), IoKind::NotFound);

  fs::create_hard_link(dir / "f", dir / "hard");
  fs::create_symlink(dir / "f", dir / "soft");
  EXPECT_TRUE(platform::same_file_by_lookup(dir / "f", dir / "hard"));
  EXPECT_TRUE(platform::same_file_by_lookup(dir / "f", dir / "soft"));
  EXPECT_FALSE(platform::same_file_by_lookup(dir / "f", dir / "sparse"));
  // A path that cannot be looked up compares as a different file instead of giving an error.
  EXPECT_FALSE(platform::same_file_by_lookup(dir / "f", dir / "missing"));

  auto s = platform::file_state(dir / "f");
  ASSERT_TRUE(s);
  struct stat st;
  ASSERT_EQ(::lstat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(s->size, 1u << 20);
  EXPECT_EQ(s->inode, st.st_ino);
  EXPECT_EQ(s->device, st.st_dev);
  EXPECT_EQ(s->mtime_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(s->mtime_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(s->ctime_sec, st.st_ctim.tv_sec);
  EXPECT_EQ(s->ctime_nsec, st.st_ctim.tv_nsec);
  auto link = platform::file_state(dir / "soft");
  ASSERT_TRUE(link);
  EXPECT_NE(link->inode, s->inode);  // the link itself, not its target
  // lstat gives the length of the stored target text as the size of a symbolic link, here the full
  // path of f.
  EXPECT_EQ(link->size, (dir / "f").string().size());
}

// ------------------------------------------------------------ beneath a base

TEST(RemoveIfUnchanged, RemovesOnlyTheRecordedFile) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  write_file(dir / "a/b/f", "x");
  write_file(dir / "top", "y");

  auto state = platform::file_state(dir / "a/b/f");
  ASSERT_TRUE(state);
  // The result has two layers: an error when the check could not be carried out, and otherwise
  // true for removed or false for kept. Testing only the outer layer would take a kept file for a
  // removed one.
  auto r = platform::remove_if_unchanged(dir.path(), "a/b/f", *state);
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_TRUE(*r);
  EXPECT_FALSE(exists_nofollow(dir / "a/b/f"));

  // Touched after its state was taken: kept.
  write_file(dir / "a/b/g", "x");
  auto g = platform::file_state(dir / "a/b/g");
  // UTIME_OMIT leaves the access time alone, and the modification time becomes 12345 seconds and
  // 678 nanoseconds. Size and inode stay the same, so the times have to be compared for this
  // change to be seen.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a/b/g").c_str(), times, 0), 0);
  auto kept = platform::remove_if_unchanged(dir.path(), "a/b/g", *g);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_TRUE(exists_nofollow(dir / "a/b/g"));
  // A change of status alone (new change time) is a change too.
  auto g2 = platform::file_state(dir / "a/b/g");
  ASSERT_EQ(::chmod((dir / "a/b/g").c_str(), 0600), 0);
  auto kept2 = platform::remove_if_unchanged(dir.path(), "a/b/g", *g2);
  ASSERT_TRUE(kept2);
  EXPECT_FALSE(*kept2);

  // A name without a folder part.
  auto top = platform::file_state(dir / "top");
  EXPECT_TRUE(*platform::remove_if_unchanged(dir.path(), "top", *top));

  // A link in the folder part: fails, nothing removed.
  fs::create_directory_symlink(dir / "a", dir / "la");
  auto g3 = platform::file_state(dir / "a/b/g");
  // The state was taken just before and is current, so the link in the folder part is the only
  // reason left to refuse. The same file under a/b/g would have been removed.
  auto through = platform::remove_if_unchanged(dir.path(), "la/b/g", *g3);
  ASSERT_FALSE(through);
  EXPECT_NE(io_kind(through.error()), IoKind::None);
  EXPECT_TRUE(exists_nofollow(dir / "a/b/g"));

  // Invalid input without text.
  for (std::string bad : {std::string(""), std::string("../top"), std::string("a/../b/g"), std::string("/a/b/g"),
                          std::string("a/\0b/g", 7)}) {
    auto e = platform::remove_if_unchanged(dir.path(), bad, *g3);
    ASSERT_FALSE(e) << bad;
    // The kind is all that is checked, as these errors carry no text. In this list are an empty
    // path, paths with "..", an absolute path and one with a NUL byte.
    EXPECT_EQ(io_kind(e.error()), IoKind::InvalidInput) << bad;
  }
  EXPECT_TRUE(exists_nofollow(dir / "a/b/g"));
}

TEST(OpenFolderBeneath, WalksWithoutFollowingLinks) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  // The result is a pair: a descriptor of the folder and the last name, which need not exist. Here
  // "a/./b/name" gives the folder a/b and "name", with the "." dropped; comparing inodes below
  // proves that the descriptor is really that folder.
  auto r = platform::open_folder_beneath(dir.path(), "a/./b/name");
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(r->second, "name");
  struct stat via, direct;
  ASSERT_EQ(::fstat(r->first.get(), &via), 0);
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &direct), 0);
  EXPECT_EQ(via.st_ino, direct.st_ino);

  auto top = platform::open_folder_beneath(dir.path(), "./file");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->second, "file");

  fs::create_directory_symlink(dir / "a", dir / "la");
  auto link = platform::open_folder_beneath(dir.path(), "la/b/name");
  ASSERT_FALSE(link);
  // Both values are accepted because the kernel's answer depends on the flags of the open: a link
  // that is not followed gives ELOOP, or ENOTDIR when a folder was demanded as well.
  EXPECT_TRUE(os_errno(link.error()) == ELOOP || os_errno(link.error()) == ENOTDIR);

  for (std::string bad : {std::string(""), std::string("."), std::string("../x"), std::string("a/../x"),
                          std::string("/a/x"), std::string("a/\0/x", 5)}) {
    auto e = platform::open_folder_beneath(dir.path(), bad);
    ASSERT_FALSE(e) << bad;
    // InvalidInput marks a path whose form is not allowed, whatever exists on disk. A well-formed
    // path to a folder that is not there gives NotFound instead, as the last check shows.
    EXPECT_EQ(io_kind(e.error()), IoKind::InvalidInput) << bad;
  }
  EXPECT_EQ(io_kind(platform::open_folder_beneath(dir.path(), "missing/x").error()), IoKind::NotFound);
}

// ------------------------------------------------------------ keys

TEST(Keys, KeyTextLowerCasesFullyWithFinalSigma) {
  EXPECT_EQ(platform::key_text("ReadMe.TXT"), "readme.txt");
  // Lower-casing depends on the neighbours: the sigma that ends the word becomes U+03C2, while in
  // the next check the one followed by a letter becomes U+03C3. Mapping each character by itself
  // would get one of them wrong.
  EXPECT_EQ(platform::key_text("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");  // ΟΔΟΣ → οδος
  EXPECT_EQ(platform::key_text("\u03A3A"), "\u03C3a");
  // One character can become two: U+0130 turns into "i" and the combining dot U+0307, so 2 bytes
  // of UTF-8 become 3. Code must not assume that a key is as long as its path.
  EXPECT_EQ(platform::key_text("\u0130"), "i\u0307");
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, written as the three bytes EF BF BD. The
  // literals are split because a hexadecimal escape takes in every hex digit after it, and "\xFFB"
  // would be read as one number.
  EXPECT_EQ(platform::key_text("A\xFF"
                               "B"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(platform::key_text("Stra\u00DFE"), "stra\u00DFe");  // lower-casing only: ß stays
}

TEST(Keys, NormalizeForKeyLowerCasesOnlyWhereCaseIsIgnored) {
  TempDir dir;
  fs::create_directory(dir / "D");
  // Only the folder D exists; the file is never made. The case rule is a property of the folder,
  // so a key can be built for a name before there is a file. Where case counts, the invalid byte
  // has to survive unchanged as well.
  fs::path p = dir / "D" / "Na\xFFme.TXT";
  EXPECT_EQ(platform::normalize_for_key(p), p.native());  // the real file system keeps case
  ProbeGuard g(fake(platform::fstype::FAT));
  EXPECT_EQ(platform::normalize_for_key(p), platform::key_text(p.native()));
  EXPECT_NE(platform::normalize_for_key(p).find("na\xEF\xBF\xBDme.txt"), std::string::npos);
}

TEST(Keys, NormalizeForKeyAsksTheParentFolder) {
  TempDir dir;
  fs::create_directory(dir / "ci");
  std::string asked_for_ci = (dir / "ci").string();
  // Only the folder "ci" ignores case: tell descriptors apart by what they name.
  platform::FsProbe p;
  p.type_of = [](int fd) {
    char buf[4096];
    // The link in /proc/self/fd gives the path behind a descriptor. readlink adds no terminating
    // NUL, so the string is built from the returned length, and a failed call gives an empty
    // string.
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    std::string target = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    // The length is tested first because size() - 3 is unsigned and would wrap round for a shorter
    // text, making compare throw.
    bool ci = target.size() >= 3 && target.compare(target.size() - 3, 3, "/ci") == 0;
    return std::optional(std::pair<int64_t, uint64_t>(ci ? platform::fstype::FAT : platform::fstype::EXT, 4096));
  };
  p.casefold_flag = [](int) { return std::optional<bool>(false); };
  ProbeGuard g(std::move(p));
  EXPECT_EQ(platform::normalize_for_key(dir / "ci" / "ABC"), platform::key_text((dir / "ci" / "ABC").native()));
  EXPECT_EQ(platform::normalize_for_key(dir / "ci" / "Missing" / "X"),
            platform::key_text((dir / "ci" / "Missing" / "X").native()));  // nearest existing ancestor
  // The parent here is the temporary folder, which the probe reports as EXT without the casefold
  // flag, so the capitals are kept.
  EXPECT_EQ(platform::normalize_for_key(dir / "ABC"), (dir / "ABC").native());
  // The folder itself, named by its own path, is asked about its parent.
  EXPECT_EQ(platform::normalize_for_key(dir / "ci"), (dir / "ci").native());
}

TEST(Keys, CanonicalPath) {
  TempDir dir;
  // The temporary folder may itself be reached through a link, so the expected paths are built
  // from its resolved form. Otherwise the comparisons could fail for a reason unrelated to the
  // test.
  fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "target/sub");
  fs::create_directory_symlink(real / "target", real / "link");
  write_file(real / "target/file", "x");
  fs::create_symlink(real / "target/file", real / "target/flink");

  EXPECT_EQ(platform::canonical_path(""), "");
  // A missing file in a folder reached through a link: the real folder and the name.
  EXPECT_EQ(platform::canonical_path(real / "link/missing"), (real / "target/missing").native());
  // A file that is itself a link keeps its own name.
  EXPECT_EQ(platform::canonical_path(real / "link/flink"), (real / "target/flink").native());
  // Missing folders in the middle: the existing part resolved, the rest appended.
  EXPECT_EQ(platform::canonical_path(real / "link/no/such/file"), (real / "target/no/such/file").native());
  // "." and ".." components.
  EXPECT_EQ(platform::canonical_path(real / "link/./sub/../file"), (real / "target/file").native());
  // A ".." at the end also needs the file system: the path names the folder target itself, and
  // neither link nor sub may remain in the key.
  EXPECT_EQ(platform::canonical_path(real / "link/sub/.."), (real / "target").native());
  EXPECT_EQ(platform::canonical_path("/"), "/");
  // A ".." in a parent that cannot be resolved: the lexical path as it is.
  EXPECT_EQ(platform::canonical_path(real / "gone/../x"), (real / "gone/../x").native());
  {
    CwdGuard cwd(real / "link");
    // A relative path is resolved against the working directory, which was entered through the
    // link. The key must name target, so that the same file gets one key however the folder was
    // reached.
    EXPECT_EQ(platform::canonical_path("sub/new"), (real / "target/sub/new").native());
    EXPECT_EQ(platform::canonical_path("."), (real / "target").native());
  }
  // On a folder that ignores case, the lower-cased text.
  ProbeGuard g(fake(platform::fstype::EXFAT));
  // Links are resolved and then the whole path is lower-cased, not just the last name, so the
  // expected key is key_text of the full resolved path.
  EXPECT_EQ(platform::canonical_path(real / "link/ReadMe"), platform::key_text((real / "target/ReadMe").native()));
}

TEST(Paths, PartsParentAndName) {
  using K = platform::PathPart;
  // Writes each part as one letter and its text, so that an entire split can be compared as a
  // single string.
  auto kinds = [](std::string_view p) {
    std::string out;
    for (const auto& part : platform::path_parts(p)) {
      out += part.kind == K::Root ? "R" : part.kind == K::CurDir ? "C" : part.kind == K::ParentDir ? "P" : "N";
      out += "(" + std::string(part.text) + ")";
    }
    return out;
  };
  // Doubled and trailing separators give no part, and neither does a "." after the first position.
  // A leading "." is kept, as is ".." in the next check: dropping "a/.." from the text would
  // change the meaning where a is a link.
  EXPECT_EQ(kinds("/a//b/./c/"), "R(/)N(a)N(b)N(c)");
  EXPECT_EQ(kinds("./a/../b"), "C(.)N(a)P(..)N(b)");
  EXPECT_EQ(kinds("a/."), "N(a)");
  EXPECT_EQ(kinds(""), "");
  // An absent parent differs from an empty one: "/" and "" have none, while a bare "a" has the
  // empty path as its parent. The name is empty where the path does not end in an ordinary name,
  // as with "." and "a/..". Doubled separators before the last part stay in the parent, so
  // "//x//y" gives "//x".
  struct Row {
    const char* p;
    std::optional<std::string> parent;
    const char* name;
  };
  const Row rows[] = {
      {"/", std::nullopt, ""}, {"", std::nullopt, ""}, {"a", "", "a"},         {"a/b", "a", "b"},
      {"/a", "/", "a"},        {"a//b/", "a", "b"},    {"a/b/.", "a", "b"},    {"./x", ".", "x"},
      {".", "", ""},           {"a/..", "a", ""},      {"//x//y", "//x", "y"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(platform::parent_of(r.p), r.parent) << r.p;
    EXPECT_EQ(platform::file_name_of(r.p), r.name) << r.p;
  }
  EXPECT_EQ(platform::to_string(fs::path("a\xFF"
                                         "b")),
            "a\xEF\xBF\xBD"
            "b");
}

// ------------------------------------------------------------ flush threads

namespace {
// Real paths: strace matches descriptors by the path they resolve to.
std::vector<fs::path> make_files(const TempDir& dir, int n) {
  std::vector<fs::path> out;
  const fs::path real = fs::canonical(dir.path());
  // File i sits at index i, so a test can break a file by its number and expect the same number
  // back as the position of the failure.
  for (int i = 0; i < n; ++i) {
    out.push_back(real / ("f" + std::to_string(i)));
    write_file(out.back(), "data " + std::to_string(i));
  }
  return out;
}
}  // namespace

TEST(FlushThreads, EmptyListAndAllFlushed) {
  EXPECT_FALSE(platform::run_flush_threads({}));
  TempDir dir;
  // The two sizes take different ways: one file is flushed without starting a thread, while 100
  // files go beyond the limit on threads, so each thread has to take several.
  EXPECT_FALSE(platform::run_flush_threads(make_files(dir, 1)));
  EXPECT_FALSE(platform::run_flush_threads(make_files(dir, 100)));
}

TEST(FlushThreads, ReportTheEarliestFailingFileOfTheList) {
  TempDir dir;
  std::vector<fs::path> files = make_files(dir, 40);
  // File 3 becomes a link, file 7 a folder.
  fs::remove(files[3]);
  fs::create_symlink(files[0], files[3]);
  fs::remove(files[7]);
  fs::create_directory(files[7]);
  // The order in which threads reach files 3 and 7 changes from run to run. Many rounds make it
  // likely that a record which merely keeps the first failure seen would be caught reporting 7.
  for (int round = 0; round < 30; ++round) {
    auto r = platform::run_flush_threads(files);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 3u);
    EXPECT_EQ(os_errno(r->second), ELOOP);
  }
  // The other way round: the folder first.
  fs::remove(files[3]);
  fs::create_directory(files[3]);
  fs::remove(files[7]);
  fs::create_symlink(files[0], files[7]);
  // With the two faults exchanged, the answer must still be index 3 but now with the folder's
  // error. This rules out a choice made by the type of error instead of the position.
  for (int round = 0; round < 30; ++round) {
    auto r = platform::run_flush_threads(files);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 3u);
    EXPECT_EQ(display(r->second), "it is not a regular file");
  }
  // Only the last file fails.
  std::vector<fs::path> tail(files.begin() + 8, files.end());
  // The tail starts at file 8, past both broken entries, so 32 sound files take indexes 0 to 31
  // and the missing one has index 32. The index counts from the start of the list passed in, not
  // from the file's own number.
  tail.push_back(dir / "missing");
  auto r = platform::run_flush_threads(tail);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, tail.size() - 1);
  EXPECT_EQ(io_kind(r->second), IoKind::NotFound);
}

TEST(FlushThreads, InjectedFlushFailuresOfFiles7And3GiveFile3) {
  NEED_TOOLS("strace");
  TempDir dir;
  std::vector<fs::path> files = make_files(dir, 40);
  std::string list;
  for (const fs::path& f : files) list += f.string() + "\n";
  write_file(dir / "list", list);
  for (int round = 0; round < 3; ++round) {
    // The -P options limit strace to calls that touch files 7 and 3, so only their fsync calls are
    // made to fail while the other 38 files are flushed for real. The trace itself is thrown away;
    // the helper's printed index is what counts.
    Ran r = run("KESTRUNE_TEST_FLUSH_LIST=" + q(dir / "list") + " strace -f -qq -o /dev/null -P " + q(files[7]) +
                " -P " + q(files[3]) + " -e trace=fsync -e inject=fsync:error=EIO " + sh_quote(self_exe()));
    EXPECT_EQ(r.output, "3: Input/output error\n");
  }
}

// File 7 fails at once (a folder); file 3 fails only later (its open is held
// up, then fails): the record must still end with file 3.
TEST(FlushThreads, ALaterFailureOfAnEarlierFileReplacesTheRecord) {
  NEED_TOOLS("strace");
  TempDir dir;
  std::vector<fs::path> files = make_files(dir, 40);
  fs::remove(files[7]);
  fs::create_directory(files[7]);
  std::string list;
  for (const fs::path& f : files) list += f.string() + "\n";
  write_file(dir / "list", list);
  // The delay is in microseconds, so the open of file 3 is held for 0.3 seconds, in which file 7
  // normally fails and is recorded. If the threads gave up at the first failure without finishing
  // earlier files, the answer would be 7.
  Ran r = run("KESTRUNE_TEST_FLUSH_LIST=" + q(dir / "list") + " strace -f -qq -o /dev/null -P " + q(files[3]) +
              " -e trace=openat -e inject=openat:error=EIO:delay_enter=300000 " + sh_quote(self_exe()));
  EXPECT_EQ(r.output, "3: Input/output error\n");
}

TEST(FlushThreads, StartsOneThreadFewerThanFilesUpTo32) {
  NEED_TOOLS("strace");
  TempDir dir;
  std::vector<fs::path> files = make_files(dir, 100);
  struct Row {
    int files;
    int threads;
  };
  // The calling thread does its share of the work, so 2 files need 1 extra thread and 5 files need
  // 4. From there the number is capped: 100 files get 31 extra threads, 32 with the caller. With
  // no file or one, nothing is started.
  for (Row row : {Row{0, 0}, Row{1, 0}, Row{2, 1}, Row{5, 4}, Row{100, 31}}) {
    SCOPED_TRACE(row.files);
    std::string list;
    for (int i = 0; i < row.files; ++i) list += files[i].string() + "\n";
    write_file(dir / "list", list);
    Ran r = run("KESTRUNE_TEST_FLUSH_LIST=" + q(dir / "list") + " strace -f -qq -o " + q(dir / "trace") +
                " -e trace=clone,clone3,prctl,fsync " + sh_quote(self_exe()));
    EXPECT_EQ(r.output, "ok\n");
    std::string trace = read_file(dir / "trace");
    auto count = [&](const std::string& what) {
      int n = 0;
      // Each search starts after the end of the match before it, so no occurrence is counted
      // twice.
      for (size_t at = 0; (at = trace.find(what, at)) != std::string::npos; at += what.size()) ++n;
      return n;
    };
    // Which of the two calls starts a thread depends on the C library, so both are counted;
    // "clone(" does not occur in "clone3(". A call that strace splits over two lines is resumed
    // without the bracket after its name and still counts once.
    EXPECT_EQ(count("clone3(") + count("clone("), row.threads) << trace;
    EXPECT_EQ(count("PR_SET_NAME, \"kestrune-flush\""), row.threads) << trace;
    // Exactly one flush for each file: a lower count would mean a file was skipped, a higher one
    // that two threads took the same entry.
    EXPECT_EQ(count("fsync("), row.files) << trace;
  }
}

// A held output folder is known by what it is: moved away and replaced by a
// link to another folder, or by another folder, its path opens nothing, and
// nothing beneath it is opened or removed; put back, it opens again. Without
// a hold the path is taken as it stands.
TEST(OutputFolderHold, APathThatNoLongerNamesTheHeldFolderIsRefused) {
  TempDir tmp;
  const fs::path out = tmp.path() / "out";
  const fs::path other = tmp.path() / "other";
  fs::create_directories(out / "sub");
  // Both folders get a sub/f on purpose. A call that followed the replaced path would find a file
  // there and succeed, so a refusal cannot be put down to a missing name.
  fs::create_directories(other / "sub");
  write_file(out / "sub" / "f", "mine");
  write_file(other / "sub" / "f", "theirs");
  // The recorded state is that of the file in the wrong folder. With it, remove_if_unchanged would
  // find a perfect match and delete that file if it ever got through, which makes this the hardest
  // case for the folder check.
  const platform::FileState theirs = platform::file_state(other / "sub" / "f").value();
  const fs::perms mode_of_theirs = fs::status(other / "sub" / "f").permissions();
  // The lambda runs the same refusals for each kind of replacement, and what names the case in a
  // failure message. An ASSERT inside it leaves only the lambda, so the test itself goes on.
  auto refused = [&](const char* what) {
    auto opened = platform::open_output_folder(out);
    ASSERT_FALSE(opened) << what;
    EXPECT_EQ(display(opened.error()), platform::replaced_output_text(out)) << what;
    EXPECT_FALSE(platform::open_folder_beneath(out, "sub/f")) << what;
    // Spelled with a trailing separator, the path is still the held folder's.
    EXPECT_FALSE(platform::open_output_folder(fs::path(out.native() + "/"))) << what;
    EXPECT_FALSE(platform::remove_if_unchanged(out, "sub/f", theirs)) << what;
    // Nor is anything beneath it removed, renamed or looked up by its path.
    const platform::FileId id{theirs.device, theirs.inode};
    EXPECT_FALSE(platform::remove_made_file(out / "sub" / "f", id)) << what;
    // Without an identity there is no file to compare with, so only the check on the folder can
    // refuse this call.
    EXPECT_FALSE(platform::remove_made_file(out / "sub" / "f", std::nullopt)) << what;
    EXPECT_FALSE(platform::rename_noreplace(out / "sub" / "f", out / "sub" / "g")) << what;
    EXPECT_FALSE(platform::rename_over(out / "sub" / "f", out / "g")) << what;
    EXPECT_FALSE(platform::lstat_beneath(out / "sub" / "f")) << what;
    EXPECT_FALSE(platform::open_parent(out / "f")) << what;
    // Nor given a mode, opened, looked at or listed.
    EXPECT_FALSE(platform::set_mode(out / "sub" / "f", 0200)) << what;
    EXPECT_FALSE(platform::open_regular_nofollow(out / "sub" / "f")) << what;
    EXPECT_FALSE(platform::open_regular_rw(out / "sub" / "f")) << what;
    EXPECT_FALSE(platform::file_state(out / "sub" / "f")) << what;
    EXPECT_FALSE(platform::lstat_of(out / "sub" / "f")) << what;
    EXPECT_FALSE(platform::open_folder_to_list(out / "sub")) << what;
    EXPECT_FALSE(platform::open_folder_to_list(out)) << what;
    // The mode asked for above was 0200. Had that call reached the file in the other folder, its
    // permissions would no longer equal those read at the start.
    EXPECT_EQ(fs::status(other / "sub" / "f").permissions(), mode_of_theirs) << what;
    EXPECT_TRUE(fs::exists(other / "sub" / "f")) << what;
    EXPECT_FALSE(fs::exists(other / "sub" / "g")) << what;
    EXPECT_FALSE(fs::exists(other / "g")) << what;
  };
  {
    // The hold lasts until the end of this block. Its release is what separates the refusals in
    // here from the checks after the block, where the same link at the same path is opened without
    // complaint.
    auto held = platform::hold_output_folder(out, false);
    ASSERT_TRUE(held) << display(held.error());
    ASSERT_TRUE(platform::open_output_folder(out));
    fs::rename(out, tmp.path() / "moved");
    fs::create_directory_symlink(other, out);
    refused("a link");
    fs::remove(out);
    fs::create_directory(out);
    refused("another folder");
    fs::remove(out);
    // A second hold of the same path by another run must be the same folder.
    fs::create_directory_symlink(other, out);
    EXPECT_FALSE(platform::hold_output_folder(out, false));
    fs::remove(out);
    fs::rename(tmp.path() / "moved", out);
    EXPECT_TRUE(platform::open_output_folder(out));
  }
  // The hold gone, the path is taken as it stands.
  fs::rename(out, tmp.path() / "moved");
  fs::create_directory_symlink(other, out);
  EXPECT_TRUE(platform::open_output_folder(out));
  // A link there is held only where one may stand.
  auto linked = platform::hold_output_folder(out, false);
  ASSERT_FALSE(linked);
  EXPECT_EQ(display(linked.error()), platform::linked_output_text(out));
  // The second argument says whether a link may stand at the path: with false the call above
  // failed with linked_output_text, with true the same link is accepted.
  EXPECT_TRUE(platform::hold_output_folder(out, true));
}

// A file the run made is removed only while it is that file: another file
// put at its name, a folder or a link there stays; beneath a held folder it
// is reached without following a link on the way.
TEST(OutputFolderHold, OnlyTheFileMadeIsRemoved) {
  TempDir tmp;
  const fs::path out = tmp.path() / "out";
  const fs::path other = tmp.path() / "other";
  fs::create_directories(out / "sub");
  fs::create_directories(other);
  write_file(other / "f", "theirs");
  auto held = platform::hold_output_folder(out, false);
  ASSERT_TRUE(held) << display(held.error());
  const fs::path f = out / "sub" / "f";
  write_file(f, "made");
  // The identity is the device and inode of the file just written. Neither its name nor its
  // contents take part, so it still fits after the file has been renamed and moved back.
  const platform::FileId made = platform::file_id_of(platform::lstat_beneath(f).value());
  // Another file put in its place.
  fs::rename(f, out / "kept");
  // The made file lives on under the name kept, so its inode stays in use and the new file cannot
  // be given the same number. Had it been deleted, the two could not be told apart reliably.
  write_file(f, "the user's");
  auto removed = platform::remove_made_file(f, made);
  ASSERT_TRUE(removed) << display(removed.error());
  // A file that is left alone is a success holding no value, not an error; the call did its check
  // and found another file.
  EXPECT_FALSE(*removed);
  EXPECT_EQ(read_file(f), "the user's");
  // The file made, back at its name.
  fs::remove(f);
  fs::rename(out / "kept", f);
  removed = platform::remove_made_file(f, made);
  ASSERT_TRUE(removed) << display(removed.error());
  // The value is the size of the file removed: "made" has 4 bytes.
  EXPECT_EQ(*removed, std::optional<uint64_t>(4));
  EXPECT_FALSE(fs::exists(f));
  // A link on the way is not followed, and no link is removed.
  fs::remove(out / "sub");
  fs::create_directory_symlink(other, out / "sub");
  // The link now stands in a folder position and leads to a real file f in other, so going on
  // would delete that file. This is an error, unlike a link at the final name, which below is a
  // success that removes nothing.
  EXPECT_FALSE(platform::remove_made_file(out / "sub" / "f", std::nullopt));
  fs::create_symlink(other / "f", out / "l");
  removed = platform::remove_made_file(out / "l", std::nullopt);
  ASSERT_TRUE(removed) << display(removed.error());
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(fs::is_symlink(out / "l"));
  EXPECT_EQ(read_file(other / "f"), "theirs");
}

// Each row: what the call gives on each try (its result and errno), and how
// many tries retry_eintr makes before it returns the last of them.
TEST(RetryEintr, RetriesOnlyEintrAndReturnsTheOtherResults) {
  struct Try {
    ssize_t result;
    int error;
  };
  struct Row {
    std::vector<Try> tries;
    size_t calls;
  };
  // In the longest row three EINTR results are passed over and the fourth, -1 with ENOSPC, is
  // returned, so calls is 4. A result of 0 ends the retries as well, since it is an answer and not
  // a failure. EAGAIN is returned at once, although it too invites another try.
  const Row rows[] = {
      {{{5, 0}}, 1},
      {{{0, 0}}, 1},
      {{{-1, EIO}}, 1},
      {{{-1, EAGAIN}}, 1},
      {{{-1, EINTR}, {7, 0}}, 2},
      {{{-1, EINTR}, {-1, EINTR}, {-1, EINTR}, {-1, ENOSPC}}, 4},
      {{{-1, EINTR}, {0, 0}}, 2},
      // A result other than -1 stands even when errno still holds EINTR.
      {{{3, EINTR}}, 1},
  };
  for (const Row& row : rows) {
    size_t calls = 0;
    const ssize_t got = platform::retry_eintr([&] {
      // The index stops at the last entry. One call too many then shows up as a wrong count
      // instead of reading past the end of the vector.
      const Try& t = row.tries[std::min(calls, row.tries.size() - 1)];
      ++calls;
      // errno is set for successful tries too, which is how the last row leaves EINTR standing
      // beside a result of 3.
      errno = t.error;
      return t.result;
    });
    EXPECT_EQ(calls, row.calls);
    EXPECT_EQ(got, row.tries[row.calls - 1].result);
    // errno has a meaning only after a result of -1, so the rows that end in success do not
    // compare it.
    if (got == -1) {
      EXPECT_EQ(errno, row.tries[row.calls - 1].error);
    }
  }
}

// A real call: a read on an empty pipe, interrupted by a signal whose
// handler does not restart it, is tried again and gets the byte.
TEST(RetryEintr, ARealReadInterruptedBySignalsGetsItsByte) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  struct sigaction sa {};
  // The handler does nothing but has to exist, because SIGUSR1 ends the process by default. The
  // flags stay zero, so SA_RESTART is not set and a blocked read returns -1 with EINTR once the
  // handler has run; with the flag the kernel would resume the read by itself and nothing would be
  // retried.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  // The signal must reach the thread that sits in the read, so its handle is taken here, before
  // the other thread starts. A signal sent to the process as a whole could be delivered to either
  // thread.
  const pthread_t reader = pthread_self();
  std::atomic<int> interrupts{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    // Signals until the read has been interrupted a few times; then the byte.
    while (interrupts.load() < 3 && !done.load()) {
      // Signals are repeated because one that arrives outside the read interrupts nothing. The
      // byte is written only after three counted interruptions, so the read cannot have succeeded
      // without being tried again.
      pthread_kill(reader, SIGUSR1);
      std::this_thread::yield();
    }
    const char c = 'x';
    EXPECT_EQ(::write(p[1], &c, 1), 1);
  });
  char got = 0;
  const ssize_t n = platform::retry_eintr([&] {
    const ssize_t r = ::read(p[0], &got, 1);
    if (r == -1 && errno == EINTR) interrupts.fetch_add(1);
    return r;
  });
  // Set before the join, so that a read which ended early for another reason does not leave the
  // thread waiting for interruptions that can no longer come.
  done.store(true);
  // The join comes before the old handler is restored and the pipe is closed: a late signal under
  // the default action would end the process, and the thread still writes to p[1].
  t.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(got, 'x');
}
