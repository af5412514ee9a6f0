// The file helpers: the atomic save (also under injected faults and crashes,
// with strace aimed at its files), folder flushes, free space, allocation
// units, path comparisons, side paths, size texts, folding, and positioned
// reads that fill the whole buffer (the end of the file first is
// UnexpectedEof).
#include "core/fs/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/platform.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// ---- Helper mode: the suite re-runs its own binary (under strace, or in a
// mount namespace) to perform one operation, with these variables saying which:
//   KESTRUNE_TEST_SAVE=path, with KESTRUNE_TEST_SAVE_BYTES=text or
//   KESTRUNE_TEST_SAVE_SIZE=count (of KESTRUNE_TEST_SAVE_FILL, default "n"):
//   one platform::write_file_atomically, its failure shown as the front end
//   shows it;
//   KESTRUNE_TEST_FREE=path: platform::free_space;
//   KESTRUNE_TEST_BLOCK=path: platform::block_size_at.
int helper_mode() {
  // Each branch ends the process itself, so at most one operation is done per run. With none of
  // the variables set the function returns and the suite goes on as usual.
  if (const char* p = std::getenv("KESTRUNE_TEST_SAVE")) {
    std::string bytes;
    if (const char* b = std::getenv("KESTRUNE_TEST_SAVE_BYTES")) bytes = b;
    if (const char* n = std::getenv("KESTRUNE_TEST_SAVE_SIZE")) {
      const char* fill = std::getenv("KESTRUNE_TEST_SAVE_FILL");
      // The count stands for that many copies of one character, which keeps large contents out of
      // the environment. Only the first character of the fill is used, and an empty fill counts as
      // absent.
      bytes.assign(std::strtoull(n, nullptr, 10), fill && *fill ? *fill : 'n');
    }
    Result<void> r = platform::write_file_atomically(p, bytes);
    if (r) {
      std::fputs("saved\n", stdout);
    } else {
      // A temporary file that could not be removed is told on stderr, apart from the error itself,
      // so the tests can check the two texts separately.
      const Unchanged* u = find<Unchanged>(r.error());
      if (u && u->left_behind) std::fprintf(stderr, "kestrune: %s\n", u->left_behind->c_str());
      // The two flags tell which state the failure promises: the target untouched, or already
      // replaced when a later step failed. The tests compare these lines literally.
      std::fprintf(stdout, "error: %s\nunchanged: %d\nreplaced: %d\n", display(r.error()).c_str(), u ? 1 : 0,
                   holds<platform::Replaced>(r.error()) ? 1 : 0);
    }
    // _exit does not flush the stdio buffers, so without these calls the output would be lost
    // whenever it goes to a pipe.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(r ? 0 : 1);
  }
  if (const char* p = std::getenv("KESTRUNE_TEST_FREE")) {
    auto r = platform::free_space(p);
    std::printf("%s\n", r ? std::to_string(*r).c_str() : display(r.error()).c_str());
    std::fflush(stdout);
    _exit(r ? 0 : 1);
  }
  if (const char* p = std::getenv("KESTRUNE_TEST_BLOCK")) {
    std::printf("%llu\n", static_cast<unsigned long long>(platform::block_size_at(p)));
    std::fflush(stdout);
    _exit(0);
  }
  return 0;
}
// The initialiser runs before main, so in helper mode the process is gone before any test starts.
// The value itself is not used.
[[maybe_unused]] const int helper_exit = helper_mode();

// The link leads to the running binary itself, whatever name or folder it was started from.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Gives variable assignments to put in front of a command; the trailing space separates them from
// what follows.
std::string save_env(const fs::path& path, const std::string& bytes) {
  return "KESTRUNE_TEST_SAVE=" + sh_quote(path.string()) + " KESTRUNE_TEST_SAVE_BYTES=" + sh_quote(bytes) + " ";
}

// lstat looks at the name itself, so a dangling link counts as present; fs::exists would follow it
// and answer no.
bool exists_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The old folder is read by the member's initialiser, which runs before the constructor's body
// changes it. Relative paths depend on this for the whole process, so keep the guard's scope
// small.
struct CwdGuard {
  fs::path old = fs::current_path();
  explicit CwdGuard(const fs::path& to) { fs::current_path(to); }
  ~CwdGuard() { fs::current_path(old); }
};

// Setting a probe gives back the one it displaces. The guard keeps that one and puts it back at
// the end of the scope, also when an ASSERT leaves the test early.
struct ProbeGuard {
  platform::FsProbe old;
  explicit ProbeGuard(platform::FsProbe p) : old(platform::set_fs_probe(std::move(p))) {}
  ~ProbeGuard() { platform::set_fs_probe(std::move(old)); }
};

// Tries the mount in a mount namespace of its own, so the trial vanishes with the shell and the
// machine's own /mnt is not touched.
bool can_mount_tmpfs() {
  return run("unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs /mnt' >/dev/null 2>&1").status == 0;
}

}  // namespace

// ------------------------------------------------------------ atomic save

TEST(AtomicSave, ReplacesAnExistingFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path f = dir / "record.json";
  ASSERT_TRUE(platform::write_file_atomically(f, "first"));
  EXPECT_EQ(read_file(f), "first");
  // The contents go from short to 3 MiB to empty. A save that wrote over the old file instead of
  // replacing it could leave old bytes behind at the last step.
  ASSERT_TRUE(platform::write_file_atomically(f, std::string(3 << 20, 'x')));
  EXPECT_EQ(read_file(f), std::string(3 << 20, 'x'));
  ASSERT_TRUE(platform::write_file_atomically(f, ""));
  EXPECT_EQ(read_file(f), "");
  EXPECT_FALSE(exists_nofollow(dir / "record.json.tmp"));
  // Permission bits 0666 before the creation mask.
  mode_t mask = ::umask(022);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // With a mask of 022 this is 0644. The mask can only be read by setting it, hence the two umask
  // calls above.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(AtomicSave, StaleTemporaryFileOrLinkIsRemovedFirst) {
  TempDir dir;
  fs::path f = dir / "j";
  fs::path tmp = dir / "j.tmp";
  write_file(f, "old");
  write_file(tmp, "half a record from a crash");
  // The stale file is longer than the new text, so reusing it without emptying it would leave its
  // tail in the result.
  ASSERT_TRUE(platform::write_file_atomically(f, "new"));
  EXPECT_EQ(read_file(f), "new");
  EXPECT_FALSE(exists_nofollow(tmp));

  // A link of that name is removed, not followed.
  write_file(dir / "victim", "keep me");
  fs::create_symlink(dir / "victim", tmp);
  ASSERT_TRUE(platform::write_file_atomically(f, "newer"));
  EXPECT_EQ(read_file(f), "newer");
  EXPECT_EQ(read_file(dir / "victim"), "keep me");
  EXPECT_FALSE(exists_nofollow(tmp));
  // Had the link been kept, the rename would have moved the link itself onto the target.
  EXPECT_FALSE(fs::is_symlink(f));

  // A dangling link as well.
  fs::create_symlink(dir / "nowhere", tmp);
  ASSERT_TRUE(platform::write_file_atomically(f, "newest"));
  // Writing through the dangling link would have created the file it points to.
  EXPECT_FALSE(exists_nofollow(dir / "nowhere"));
  EXPECT_FALSE(exists_nofollow(tmp));
  EXPECT_EQ(read_file(f), "newest");
}

// The stale name is cleared before anything is created. A folder there cannot be unlinked, so the
// save stops at that step, and this early failure is not wrapped in Unchanged even though the
// target keeps its bytes.
TEST(AtomicSave, FolderInTheTemporaryNameFailsWithRemovingAndNotUnchanged) {
  TempDir dir;
  fs::path f = dir / "j";
  write_file(f, "old");
  fs::create_directory(dir / "j.tmp");
  auto r = platform::write_file_atomically(f, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "removing " + (dir / "j.tmp").string() + ": Is a directory");
  EXPECT_FALSE(holds<Unchanged>(r.error()));
  EXPECT_EQ(read_file(f), "old");
}

TEST(AtomicSave, NameTooLongForTheTemporaryFileFailsWithCreatingInsideUnchanged) {
  TempDir dir;
  // The target's own name is within the 255 bytes a file name may have; only the temporary one is
  // over the limit.
  fs::path f = dir / std::string(252, 'n');  // 252 + ".tmp" = 256 bytes
  auto r = platform::write_file_atomically(f, "x");
  ASSERT_FALSE(r);
  const Unchanged* u = find<Unchanged>(r.error());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->path, f);
  EXPECT_EQ(display(r.error()), f.string() + " is unchanged: creating " + f.string() + ".tmp: File name too long");
  // The three links are the "is unchanged" wrapper, the "creating" step and the system's error.
  EXPECT_EQ(chain(r.error()).size(), 3u);
}

TEST(AtomicSave, PathWithoutFolderFlushesTheCurrentFolder) {
  NEED_TOOLS("strace");
  // The command runs inside the temporary folder and names the target without any folder part, so
  // the save has to fall back on "." for the flush.
  TempDir dir;
  Ran r = run("cd " + sh_quote(dir.path().string()) + " && " + save_env("rec.json", "{}") +
              "strace -qq -o trace.txt -e trace=openat,fsync " + sh_quote(self_exe()));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(dir / "rec.json"), "{}");
  std::string trace = read_file(dir / "trace.txt");
  // The position is kept so that the fsync is looked for only after the folder was opened; the
  // earlier fsync of the file itself must not satisfy the check.
  size_t at = trace.find("openat(AT_FDCWD, \".\", O_RDONLY|O_CLOEXEC) = ");
  ASSERT_NE(at, std::string::npos) << trace;
  EXPECT_NE(trace.find("fsync(", at), std::string::npos) << trace;
}

// A crash (SIGKILL from strace) at each system call of the save: the target
// holds the old or the new bytes, and the next save cleans up and succeeds.
TEST(AtomicSave, CrashAtEachStepLeavesOldOrNewBytes) {
  NEED_TOOLS("strace");
  struct Step {
    const char* syscall;
    bool aim_at_folder;
    bool new_bytes;
  };
  // The steps stand in the order the save makes them. The signal strikes as the call is entered,
  // so a kill at the rename still leaves the old bytes; only the two folder steps, which come
  // after it, find the new ones.
  const Step steps[] = {
      {"unlink", false, false}, {"openat", false, false}, {"write", false, false}, {"fsync", false, false},
      {"close", false, false},  {"rename", false, false}, {"openat", true, true},  {"fsync", true, true},
  };
  // The two contents differ in both letter and length, so a mixed or cut file equals neither.
  const std::string old_bytes(100000, 'o');
  const std::string new_bytes(200000, 'N');
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.syscall) + (s.aim_at_folder ? " on the folder" : " on the temporary file"));
    TempDir scratch;
    const fs::path dir = fs::canonical(scratch.path());  // strace matches descriptors by real path
    fs::path f = dir / "data.kestrune";
    fs::path tmp = dir / "data.kestrune.tmp";
    write_file(f, old_bytes);
    fs::path aim = s.aim_at_folder ? dir : tmp;
    // The -P option limits strace to calls that touch the given path. Without it the kill would
    // hit the first openat of the program's start-up instead of the save's own.
    Ran r = run("KESTRUNE_TEST_SAVE=" + sh_quote(f.string()) +
                " KESTRUNE_TEST_SAVE_SIZE=" + std::to_string(new_bytes.size()) +
                " KESTRUNE_TEST_SAVE_FILL=N strace -f -qq -o /dev/null -P " + sh_quote(aim.string()) +
                " -e trace=" + s.syscall + " -e inject=" + s.syscall + ":signal=KILL " + sh_quote(self_exe()));
    // A shell reports a child ended by a signal as 128 plus its number, 137 for SIGKILL, and
    // strace ends by the same signal as the program it ran.
    EXPECT_EQ(r.status, 128 + 9) << r.output;  // the process was killed at that call
    std::string now = read_file(f);
    // First the promise that holds for any crash, then the exact outcome of this step. On failure
    // only the size is printed, not 200,000 characters.
    EXPECT_TRUE(now == old_bytes || now == new_bytes) << now.size();
    EXPECT_EQ(now, s.new_bytes ? new_bytes : old_bytes);
    // The next save removes whatever the crash left and replaces the file.
    ASSERT_TRUE(platform::write_file_atomically(f, "after"));
    EXPECT_EQ(read_file(f), "after");
    EXPECT_FALSE(exists_nofollow(tmp));
  }
}

// Injected failures at each step: the exact texts, Unchanged before the
// rename and Replaced after it, and no temporary file left.
TEST(AtomicSave, InjectedFailuresGiveTheirTexts) {
  NEED_TOOLS("strace");
  struct Step {
    const char* inject;
    bool aim_at_folder;
    const char* text;
    bool unchanged;
    bool new_bytes;  // the rename was made: Replaced
  };
  // The row with retval=0 makes write claim success with no byte taken. Retrying that would loop
  // for ever, so it has to be reported as an error. The last two rows fail after the rename, hence
  // the new bytes and no Unchanged.
  const Step steps[] = {
      {"unlink:error=EACCES", false, "removing {tmp}: Permission denied", false, false},
      {"openat:error=ENOSPC", false, "{path} is unchanged: creating {tmp}: No space left on device", true, false},
      {"write:error=ENOSPC", false, "{path} is unchanged: writing {tmp}: No space left on device", true, false},
      {"write:retval=0", false, "{path} is unchanged: writing {tmp}: failed to write whole buffer", true, false},
      {"fsync:error=EIO", false, "{path} is unchanged: writing {tmp}: Input/output error", true, false},
      {"rename:error=EXDEV", false, "{path} is unchanged: replacing {path}: Invalid cross-device link", true, false},
      {"openat:error=EACCES", true, "syncing directory {dir}: Permission denied", false, true},
      {"fsync:error=EIO", true, "syncing directory {dir}: Input/output error", false, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.inject);
    TempDir scratch;
    const fs::path dir = fs::canonical(scratch.path());  // strace matches descriptors by real path
    fs::path f = dir / "j";
    fs::path tmp = dir / "j.tmp";
    write_file(f, "old");
    // The call's name is the part before the colon: "fsync:error=EIO" gives "fsync". The trace
    // filter and the injection must name the same call.
    std::string syscall = std::string(s.inject).substr(0, std::string(s.inject).find(':'));
    fs::path aim = s.aim_at_folder ? dir : tmp;
    Ran r = run(save_env(f, "new") + "strace -f -qq -o /dev/null -P " + sh_quote(aim.string()) +
                " -e trace=" + syscall + " -e inject=" + s.inject + " " + sh_quote(self_exe()));
    std::string text = s.text;
    // Fills in every occurrence, as the rename row uses {path} twice. The loop ends because the
    // paths put in do not contain the placeholder.
    auto put = [&](const std::string& hole, const std::string& v) {
      for (size_t at; (at = text.find(hole)) != std::string::npos;) text.replace(at, hole.size(), v);
    };
    put("{path}", f.string());
    put("{tmp}", tmp.string());
    put("{dir}", dir.string());
    EXPECT_EQ(r.status, 1);
    // Compared as a whole, so a stray line on the error stream, such as one about a file left
    // behind, fails the row too.
    EXPECT_EQ(r.output, "error: " + text + "\nunchanged: " + (s.unchanged ? "1" : "0") +
                            "\nreplaced: " + (s.new_bytes ? "1" : "0") + "\n");
    EXPECT_EQ(read_file(f), s.new_bytes ? "new" : "old");
    // Before the rename the failed save has to clean up after itself; after it the name is gone
    // because the file was moved.
    EXPECT_FALSE(exists_nofollow(tmp));
  }
}

TEST(AtomicSave, FailedCleanUpIsReportedAndTheNextSaveRemovesTheFile) {
  NEED_TOOLS("strace");
  TempDir scratch;
  const fs::path dir = fs::canonical(scratch.path());  // strace matches descriptors by real path
  fs::path f = dir / "j";
  fs::path tmp = dir / "j.tmp";
  write_file(f, "old");
  // The first unlink (the stale file) runs; the second (the clean-up) fails.
  Ran r = run(save_env(f, "new") + "strace -f -qq -o /dev/null -P " + sh_quote(tmp.string()) +
              " -e trace=rename,unlink -e inject=rename:error=EXDEV -e inject=unlink:error=EPERM:when=2 " +
              sh_quote(self_exe()));
  EXPECT_EQ(r.status, 1);
  // The failed clean-up comes as a line of its own and does not replace the real cause, which is
  // still the failed rename checked below.
  EXPECT_NE(r.output.find("kestrune: could not remove " + tmp.string() + ": Operation not permitted\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("error: " + f.string() + " is unchanged: replacing " + f.string() +
                          ": Invalid cross-device link\nunchanged: 1\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(read_file(f), "old");
  // Writing had succeeded before the rename failed, so the leftover holds the complete new text.
  EXPECT_EQ(read_file(tmp), "new");
  // This save runs without strace; its opening removal clears the leftover that the clean-up could
  // not.
  ASSERT_TRUE(platform::write_file_atomically(f, "again"));
  EXPECT_EQ(read_file(f), "again");
  EXPECT_FALSE(exists_nofollow(tmp));
}

TEST(AtomicSave, FullTmpfsGivesUnchangedAroundWritingAndNoTemporaryFile) {
  NEED_TOOLS("unshare");
  if (!can_mount_tmpfs()) GTEST_SKIP() << "cannot mount a tmpfs here";
  TempDir dir;
  fs::path mnt = dir / "small";
  fs::create_directory(mnt);
  fs::path f = mnt / "j";
  std::string m = sh_quote(mnt.string());
  // The mount exists only inside this one bash, so filling, reading and listing must happen in the
  // same command. 1,000,000 bytes cannot fit into 64 KiB, so the write fails partway.
  Ran r = run("unshare -m bash -c " +
              sh_quote("mount -t tmpfs -o size=64k tmpfs " + m + " && printf old > " + sh_quote(f.string()) +
                       " && KESTRUNE_TEST_SAVE=" + sh_quote(f.string()) + " KESTRUNE_TEST_SAVE_SIZE=1000000 " +
                       sh_quote(self_exe()) + "; echo content: $(cat " + sh_quote(f.string()) +
                       "); echo files: $(ls -A " + m + ")"));
  // "files: j" shows that the partly written temporary file was removed, and "content: old" that
  // the target was left alone.
  EXPECT_EQ(r.output, "error: " + f.string() + " is unchanged: writing " + f.string() +
                          ".tmp: No space left on device\nunchanged: 1\nreplaced: 0\ncontent: old\nfiles: j\n");
}

// ------------------------------------------------------------ whole reads and writes

// A file comes back whole, however large; anything else is refused at once,
// a pipe without waiting for a writer that never comes.
TEST(ReadWholeFile, GivesARegularFileAndRefusesTheRest) {
  TempDir dir;
  // Large enough that one small buffer does not hold it, with a distinct ending that is lost if
  // the reading stops early.
  const std::string big(200000, 'x');
  write_file(dir / "f", big + "end");
  write_file(dir / "empty", "");
  fs::create_directory(dir / "d");
  // Opening a pipe for reading normally waits until someone opens it for writing, and nobody does
  // here.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Row {
    const char* name;
    // An optional, so that an empty file, read successfully as "", can be told from a refusal.
    std::optional<std::string> content;
    std::string refusal;
  };
  const Row rows[] = {
      {"f", big + "end", ""},
      {"empty", "", ""},
      {"d", std::nullopt, "Is a directory"},
      {"pipe", std::nullopt, "it is not a regular file"},
      {"missing", std::nullopt, "No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = platform::read_whole_file(dir / row.name);
    if (row.content) {
      ASSERT_TRUE(got) << display(got.error());
      EXPECT_EQ(*got, *row.content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(display(got.error()), row.refusal);
    }
  }
}

TEST(WriteAll, WritesEveryByteOfBothForms) {
  TempDir dir;
  // Both writes go through this one descriptor, so the second has to continue where the first
  // stopped.
  platform::Fd fd(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  const std::vector<uint8_t> bytes(300000, 'b');
  ASSERT_TRUE(platform::write_all(fd.get(), "text "));
  ASSERT_TRUE(platform::write_all(fd.get(), bytes));
  EXPECT_EQ(read_file(dir / "out"), "text " + std::string(bytes.size(), 'b'));
  // A descriptor that takes no writes gives the system's words.
  auto refused = platform::write_all(-1, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error()), "Bad file descriptor");
}

// ------------------------------------------------------------ folder flush

TEST(SyncDir, FlushesAFolderAndNamesTheOneItCouldNotOpen) {
  TempDir dir;
  EXPECT_TRUE(platform::sync_dir(dir.path()));
  {
    CwdGuard cwd(dir.path());
    // The empty path stands for the current folder, as it does for a file named without a folder.
    // The guard's block ends before the next check.
    EXPECT_TRUE(platform::sync_dir(""));
  }
  auto r = platform::sync_dir(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "syncing directory " + (dir / "missing").string() + ": No such file or directory");
  // The kind must still be found under the "syncing directory" text that was put around the error.
  EXPECT_EQ(io_kind(r.error()), IoKind::NotFound);
}

// ------------------------------------------------------------ paths

TEST(AbsolutePath, CutsBackToTheNearestExistingAncestor) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  // Canonical, because the current folder is reported with its links resolved; a temporary folder
  // reached through a link would otherwise not match the expected texts.
  fs::path real = fs::canonical(dir.path());
  CwdGuard cwd(real);
  // The empty path is the one input here that does not give an absolute answer.
  EXPECT_EQ(platform::absolute_path(""), fs::path("."));
  EXPECT_EQ(platform::absolute_path("missing/x/y"), real);
  // The "." and the doubled slash go, then the missing tail is cut: a/b exists, a/b/missing does
  // not.
  EXPECT_EQ(platform::absolute_path("a/./b//missing/more"), real / "a/b");
  EXPECT_EQ(platform::absolute_path("a/b"), real / "a/b");
  EXPECT_EQ(platform::absolute_path(real / "a" / "nothing"), real / "a");
  EXPECT_EQ(platform::absolute_path("/"), fs::path("/"));
  // Links are followed by the lookup but the text is not resolved.
  fs::create_directory_symlink(real / "a", real / "la");
  EXPECT_EQ(platform::absolute_path("la/b/missing"), real / "la/b");
  // A dangling link does not exist for the lookup.
  fs::create_symlink(real / "nowhere", real / "dangling");
  EXPECT_EQ(platform::absolute_path("dangling"), real);
}

TEST(LexicalAbsolute, DropsDotsKeepsDotDotsAndResolvesNoLinks) {
  TempDir dir;
  fs::path real = fs::canonical(dir.path());
  CwdGuard cwd(real);
  // The ".." stays because y might be a link, and then x/y/.. would not be x. The ".", the doubled
  // slash and the one at the end change nothing and are dropped.
  EXPECT_EQ(platform::lexical_absolute("x/./y//../z/"), fs::path(real.string() + "/x/y/../z"));
  EXPECT_EQ(platform::lexical_absolute("/p/./q"), fs::path("/p/q"));
  EXPECT_EQ(platform::lexical_absolute("."), real);
  // Unlike absolute_path, which answers ".", this leaves the empty path empty.
  EXPECT_EQ(platform::lexical_absolute(""), fs::path(""));
}

// A fresh tmpfs of 1 MiB has known numbers: 1,048,576 bytes free at first, asked through a path
// that does not exist yet, and 1,048,576 - 65,536 = 983,040 after the file was written.
TEST(FreeSpace, IsMeasuredAtTheNearestExistingAncestor) {
  NEED_TOOLS("unshare");
  if (!can_mount_tmpfs()) GTEST_SKIP() << "cannot mount a tmpfs here";
  TempDir dir;
  fs::path mnt = dir / "m";
  fs::create_directory(mnt);
  std::string m = sh_quote(mnt.string());
  Ran r =
      run("unshare -m bash -c " + sh_quote("mount -t tmpfs -o size=1m tmpfs " + m + " && KESTRUNE_TEST_FREE=" + m +
                                           "/not/yet/there " + sh_quote(self_exe()) + " && head -c 65536 /dev/zero > " +
                                           m + "/f && KESTRUNE_TEST_FREE=" + m + "/f " + sh_quote(self_exe())));
  EXPECT_EQ(r.output, "1048576\n983040\n");
}

TEST(FreeSpace, AgreesWithTheSystemOnAnOrdinaryFolder) {
  TempDir dir;
  // Neither "missing" nor "deeper" exists, so the answer must come from the temporary folder above
  // them.
  auto r = platform::free_space(dir / "missing/deeper");
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_GT(*r, 0u);
}

TEST(BlockSize, ClampsAndSinglesOutNfsAndZfs) {
  TempDir dir;
  write_file(dir / "f", "x");
  struct Row {
    int64_t type;
    uint64_t fragment;
    uint64_t expected;
  };
  // 512 is raised to the lower bound of 4096, 65536 passes through, and 4 MiB is cut to the upper
  // bound of 1,048,576. For NFS and ZFS the reported size is ignored and 4096 given.
  const Row rows[] = {
      {platform::fstype::EXT, 512, 4096},         {platform::fstype::EXT, 4096, 4096},
      {platform::fstype::EXT, 65536, 65536},      {platform::fstype::EXT, 4u << 20, 1048576},
      {platform::fstype::NFS, 1u << 20, 4096},    {platform::fstype::ZFS, 131072, 4096},
      {platform::fstype::XFS, 1u << 20, 1048576},
  };
  for (const Row& r : rows) {
    platform::FsProbe p;
    // The 4096 beside the type is not what the ext and XFS rows are measured by: those expect the
    // fragment size from the other function.
    p.type_of = [t = r.type](int) { return std::optional(std::pair<int64_t, uint64_t>(t, 4096)); };
    p.fragment_size = [v = r.fragment](const fs::path&) { return std::optional<uint64_t>(v); };
    // Made inside the loop, so each row's probe is taken back before the next one is installed.
    ProbeGuard g(std::move(p));
    EXPECT_EQ(platform::block_size_at(dir / "f"), r.expected) << r.type << " " << r.fragment;
  }
  // A missing path is measured at its nearest existing ancestor.
  fs::path asked;
  {
    platform::FsProbe p;
    // Notes the path it was asked for, so the test can tell that the ancestor was measured and not
    // the missing path itself.
    p.fragment_size = [&asked](const fs::path& at) {
      asked = at;
      return std::optional<uint64_t>(8192);
    };
    ProbeGuard g(std::move(p));
    EXPECT_EQ(platform::block_size_at(dir / "not/there"), 8192u);
    EXPECT_EQ(asked, platform::absolute_path(dir.path()));
  }
  // A failed statistics read gives 4096.
  {
    platform::FsProbe p;
    p.fragment_size = [](const fs::path&) { return std::optional<uint64_t>(); };
    ProbeGuard g(std::move(p));
    EXPECT_EQ(platform::block_size_at(dir / "f"), 4096u);
  }
  // The real answer on this machine lies within the bounds.
  uint64_t real = platform::block_size_at(dir / "f");
  // Checked without a probe. The exact value depends on the file system, so only the bounds are
  // certain.
  EXPECT_GE(real, 4096u);
  EXPECT_LE(real, 1048576u);
}

TEST(SameDevice, ComparesNearestExistingAncestors) {
  TempDir dir;
  write_file(dir / "f", "x");
  EXPECT_TRUE(platform::same_device(dir / "f", dir / "missing"));
  // None of a, b and c exists, so both sides are measured inside the same temporary folder.
  EXPECT_TRUE(platform::same_device(dir / "f", dir / "a/b/c"));
  // /proc is a file system of its own and therefore a different device.
  EXPECT_FALSE(platform::same_device(dir / "f", "/proc/self"));
}

TEST(SameResolvedPath, ComparesCanonicalForms) {
  TempDir dir;
  fs::create_directory(dir / "d");
  fs::create_directory_symlink(dir / "d", dir / "link");
  // The file x need not exist: the part that does is resolved through the link, and the missing
  // rest is compared as text.
  EXPECT_TRUE(platform::same_resolved_path(dir / "d/./x", dir / "link/x"));
  EXPECT_TRUE(platform::same_resolved_path(dir / "d/missing/x", dir / "link/missing/x"));
  EXPECT_FALSE(platform::same_resolved_path(dir / "d/x", dir / "d/y"));
}

// ------------------------------------------------------------ side paths

namespace {
// An independent reference for the tag: 32 hex digits, the first half of the SHA-256 digest. The
// name goes through a file, so no newline is added and bytes that are not valid text arrive
// unchanged.
std::string sha256sum_prefix(const std::string& name) {
  TempDir dir;
  write_file(dir / "name", name);
  Ran r = run("sha256sum " + sh_quote((dir / "name").string()) + " | cut -c1-32");
  return r.output.substr(0, 32);
}
}  // namespace

TEST(SidePath, AppendsUpTo255BytesAndShortensPastThem) {
  NEED_TOOLS("sha256sum");
  const std::string part = ".kestrune-part";
  // The suffix has 14 bytes, and 241 + 14 = 255 is the longest name that is still only appended
  // to.
  std::string n241(241, 'a');
  EXPECT_EQ(platform::side_path("out/" + n241, part), fs::path("out/" + n241 + part));

  std::string n242(242, 'a');
  fs::path s = platform::side_path("out/" + n242, part);
  // One byte more and the name is cut: 194 bytes kept, "~", 32 digits and the 14 of the suffix
  // make 241. The digest is of the whole name, not of the part kept.
  std::string expected = std::string(194, 'a') + "~" + sha256sum_prefix(n242) + part;
  EXPECT_EQ(s, fs::path("out/" + expected));
  EXPECT_EQ(expected.size(), 241u);

  // ".damaged" keeps 206 bytes of the name (247 in all).
  std::string n300(300, 'b');
  fs::path d = platform::side_path(n300, ".damaged");
  EXPECT_EQ(d, fs::path(std::string(206, 'b') + "~" + sha256sum_prefix(n300) + ".damaged"));
  EXPECT_EQ(d.native().size(), 247u);

  // Names that share their first 194 bytes get different tags.
  std::string x = std::string(250, 'c') + "1";
  std::string y = std::string(250, 'c') + "2";
  fs::path sx = platform::side_path(x, part), sy = platform::side_path(y, part);
  EXPECT_NE(sx, sy);
  EXPECT_EQ(sx.native().substr(0, 194), sy.native().substr(0, 194));

  // The same input always gives the same side path.
  EXPECT_EQ(platform::side_path("/abs/dir/" + n242, part), fs::path("/abs/dir/" + expected));
}

TEST(SidePath, CutsBeforeAMultiByteCharacter) {
  NEED_TOOLS("sha256sum");
  // "a" then 150 two-byte characters: the 194-byte limit falls inside one.
  std::string name = "a";
  for (int i = 0; i < 150; ++i) name += "\xC3\xA9";  // é
  fs::path s = platform::side_path("dir/" + name, ".kestrune-part");
  std::string cut = "a";
  // A character that does not fit whole is left out, so the kept part may be shorter than the
  // limit: 1 + 96 × 2 = 193.
  for (int i = 0; i < 96; ++i) cut += "\xC3\xA9";  // 193 bytes; the next one would end at 195
  EXPECT_EQ(s, fs::path("dir/" + cut + "~" + sha256sum_prefix(name) + ".kestrune-part"));

  // A three-byte character over the limit, with ".damaged" (206 bytes).
  std::string euro = "xx";
  for (int i = 0; i < 100; ++i) euro += "\xE2\x82\xAC";  // €, 302 bytes
  fs::path e = platform::side_path(euro, ".damaged");
  std::string ecut = "xx";
  // Here the limit falls exactly between two characters, 2 + 68 × 3 = 206, so nothing more is
  // given up.
  for (int i = 0; i < 68; ++i) ecut += "\xE2\x82\xAC";  // 206 bytes exactly
  EXPECT_EQ(e, fs::path(ecut + "~" + sha256sum_prefix(euro) + ".damaged"));
}

TEST(SidePath, InvalidBytesBecomeReplacementCharactersInTheCutNameOnly) {
  NEED_TOOLS("sha256sum");
  // The byte 0xFF is not valid UTF-8. Its replacement takes 3 bytes, leaving room for 191 of the
  // letters: the limit of 194 applies to the text after the replacement.
  std::string name = "\xFF" + std::string(260, 'z');
  fs::path s = platform::side_path(name, ".kestrune-pipe");
  // The tag is the digest of the raw bytes; the cut text holds U+FFFD.
  EXPECT_EQ(s, fs::path("\xEF\xBF\xBD" + std::string(191, 'z') + "~" + sha256sum_prefix(name) + ".kestrune-pipe"));
}

TEST(SidePath, NamesThatAreNotComponents) {
  EXPECT_EQ(platform::side_path("dir/file", ".damaged"), fs::path("dir/file.damaged"));
  // A trailing slash leaves an empty last name, so the suffix becomes a file inside the folder
  // rather than one beside it.
  EXPECT_EQ(platform::side_path("dir/file/", ".damaged"), fs::path("dir/file/.damaged"));
  EXPECT_EQ(platform::side_path("/", ".damaged"), fs::path("/.damaged"));
  // A long name followed by separators and "." is still the last component.
  std::string n(250, 'q');
  // 250 + 8 = 258 bytes is over the limit, so this name is shortened, and the "/." behind it does
  // not reach the result.
  fs::path s = platform::side_path("d/" + n + "/.", ".damaged");
  // The 2 is the length of "d/", which stays in front of the 206 bytes kept.
  EXPECT_EQ(s.native().substr(0, 2 + 206), "d/" + std::string(206, 'q'));
  EXPECT_EQ(s.native().size(), 2u + 247u);
}

// ------------------------------------------------------------ size texts

TEST(FormatSize, Table) {
  struct Row {
    uint64_t n;
    const char* text;
  };
  // Units go by 1000, with one rounded decimal: 1049 gives 1.0 and 1050 gives 1.1. 999,950 would
  // round to 1000.0 KB and so moves up to 1.0 MB. TB is the last unit, so larger values just grow
  // in front of it.
  const Row rows[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1049, "1.0 KB"},
      {1050, "1.1 KB"},
      {999949, "999.9 KB"},
      {999950, "1.0 MB"},
      {1500000000, "1.5 GB"},
      {1500000000000000ull, "1500.0 TB"},
      {std::numeric_limits<uint64_t>::max(), "18446744.1 TB"},
  };
  for (const Row& r : rows) EXPECT_EQ(platform::format_size(r.n), r.text) << r.n;
}

// ------------------------------------------------------------ case folding

TEST(FoldCase, Table) {
  struct Row {
    const char* a;
    const char* b;
  };
  // Folding must unite spellings of different lengths as well, such as one sharp s and two plain
  // letters, or a ligature and its three letters.
  const Row same[] = {
      {"Straße", "STRASSE"},
      {"Straße", "strasse"},
      {"\u212A", "k"},                       // Kelvin sign
      {"\u00C9t\u00E9", "E\u0301TE\u0301"},  // precomposed and decomposed É
      {"\u00C9", "\u00E9"},
      {"\uFB03", "FFI"},  // ﬃ
      {"ReadMe.TXT", "readme.txt"},
  };
  for (const Row& r : same) EXPECT_EQ(platform::fold_case(r.a), platform::fold_case(r.b)) << r.a << " / " << r.b;
  // Equality alone would not show what the common form is, so the folded texts are checked as
  // well.
  EXPECT_EQ(platform::fold_case("Straße"), "strasse");
  EXPECT_EQ(platform::fold_case("\u212A"), "k");
  // The result is the decomposed form: a plain e followed by the combining accent.
  EXPECT_EQ(platform::fold_case("\u00C9"), "e\u0301");
  EXPECT_EQ(platform::fold_case("\u0130"), "i\u0307");  // İ: upper is itself, lower is i + dot
  // Each character is mapped alone: no final-sigma context.
  EXPECT_EQ(platform::fold_case("\u03A3\u0391\u03A3"), "\u03C3\u03B1\u03C3");
  EXPECT_EQ(platform::fold_case("ABC-xyz_09"), "abc-xyz_09");
  // Guards against a folding that makes everything equal, which the pairs above would not notice.
  EXPECT_NE(platform::fold_case("a"), platform::fold_case("b"));
}

namespace {

TEST(PreadExact, FillsFromTheOffsetOrFailsAtTheEnd) {
  TempDir dir;
  const std::string text = "0123456789abcdef";
  write_file(dir / "f", text);
  platform::Fd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  struct Row {
    uint64_t offset;
    size_t n;
    bool whole;
  };
  // The text has 16 bytes. Reading nothing at offset 16 succeeds, while 7 bytes from offset 10
  // would end at 17 and must fail, although 6 of them are there.
  const Row rows[] = {{0, 16, true},  {4, 6, true},   {15, 1, true},   {16, 0, true},
                      {10, 7, false}, {16, 1, false}, {1000, 1, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.offset << "+" << r.n);
    // One byte more than asked for, set to a marker that must survive the read. It also keeps the
    // buffer from being empty in the row that reads nothing.
    std::vector<uint8_t> buf(r.n + 1, 0xEE);
    Result<void> got = platform::pread_exact(fd.get(), buf.data(), r.n, r.offset);
    if (r.whole) {
      ASSERT_TRUE(got) << display(got.error());
      // substr accepts an offset equal to the length and gives an empty text, which covers the row
      // at 16 with no bytes.
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)), text.substr(r.offset, r.n));
      EXPECT_EQ(buf[r.n], 0xEE);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(io_kind(got.error()), IoKind::UnexpectedEof);
      EXPECT_EQ(display(got.error()), "failed to fill whole buffer");
    }
  }
  std::vector<uint8_t> buf(4);
  Result<void> bad = platform::pread_exact(-1, buf.data(), buf.size(), 0);
  ASSERT_FALSE(bad);
  // A refusal by the system keeps its own error number and is not passed off as the end of the
  // file.
  EXPECT_EQ(os_errno(bad.error()), EBADF);
}

}  // namespace
