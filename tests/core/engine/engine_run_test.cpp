// Threads: batches are decoded ahead and written by writer threads; the TSan build runs this suite.
// The batch road, proven from outside: round trips against unzip, the order
// of the system calls of every commit, kills at each step, injected faults,
// full disks, damaged data.
//
// The test binary doubles as a small driver: with KESTRUNE_ENGINE_DRIVE set
// it runs one extraction (starting it, or resuming it from its journal the
// way the session layer does) and exits, so strace can aim at it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/archive/open.hpp"
#include "core/engine/commit.hpp"
#include "core/engine/damage.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/finish.hpp"
#include "core/engine/links.hpp"
#include "core/engine/open.hpp"
#include "core/engine/replace.hpp"
#include "core/engine/run.hpp"
#include "core/fs/files.hpp"
#include "core/records/folders.hpp"
#include "core/records/journal.hpp"
#include "support/road_driver.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// ------------------------------------------------------------ the session layer's part, for tests

struct Options {
  bool skip_damaged = false;
  uint64_t reserve = 0;
  // Unlike skip_damaged, this is not kept in the journal here: make_run copies it to the session
  // from the options of the current call. With it set, a name that is taken ends in an InTheWay
  // error instead of the plain "already exists" text.
  bool put_back = false;
  // Read by start_run alone, which hands it to the journal through StartOptions. resume_run does
  // not look at it, so setting it for a second call changes nothing.
  bool keep = false;
  // Sets the stop flag once this many bytes were reported written.
  uint64_t stop_after_bytes = 0;
};

// Treats each reported value as an increment and adds them up. The tests use it to raise the stop
// flag at a chosen point of the output, which makes a stop land in the same place without timers.
class CountingSink final : public engine::ProgressSink {
 public:
  CountingSink(std::shared_ptr<std::atomic<bool>> stop, uint64_t stop_after)
      : stop_(std::move(stop)), after_(stop_after) {}
  void finish(uint64_t v) override { report(v); }
  void update(uint64_t v) override { report(v); }
  void report(uint64_t v) override {
    // fetch_add returns the sum before the addition, so v is added again to get the total
    // including this call. Each caller then sees its own exact total even when threads report at
    // once: with 60000 already counted and v at 40000, total is 100000.
    uint64_t total = sum.fetch_add(v) + v;
    // Zero means no limit, so a run with default options is never stopped from here. The
    // comparison is "at least" because a report may jump over the limit; later reports store true
    // again, which changes nothing.
    if (after_ && total >= after_) stop_->store(true);
  }
  std::atomic<uint64_t> sum{0};

 private:
  // Shared with the run built in make_run: the sink sets the flag and the engine reads it, so both
  // must hold the same object.
  std::shared_ptr<std::atomic<bool>> stop_;
  uint64_t after_;
};

// Keeps the last value reported and does not add up, unlike CountingSink. A value passed to it
// replaces the one before.
class LengthSink final : public engine::ProgressSink {
 public:
  void finish(uint64_t v) override { report(v); }
  void update(uint64_t v) override { report(v); }
  void report(uint64_t v) override { last = v; }
  std::atomic<uint64_t> last{0};
};

// Both start_run and resume_run end here, so a started and a resumed run get their sinks, stop
// flag and options in the same way. The session and the journal are taken by value and moved into
// the run.
engine::ExtractionRun make_run(engine::Session session, journal::Journal j, const journal::Paths& paths,
                               const Options& o, std::shared_ptr<std::atomic<bool>> stop = nullptr) {
  // A caller that passes no flag still gets one, because the sink stores through the pointer
  // without testing it and the run carries the same flag.
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  // Set before the session is moved into the run a few lines down. Afterwards the local session is
  // only a moved-from shell and a change to it would be lost.
  session.skip_damaged = o.skip_damaged;
  session.put_back = o.put_back;
  engine::ExtractionRun run;
  run.session = std::move(session);
  run.journal = std::move(j);
  run.paths = paths;
  run.bytes_sink = std::make_unique<CountingSink>(stop, o.stop_after_bytes);
  run.archive_sink = std::make_unique<LengthSink>();
  run.stop = stop;
  run.reserve = o.reserve;
  return run;
}

// Opens the archive and writes the first journal, as starting an extraction does.
Result<engine::ExtractionRun> start_run(const fs::path& archive, const fs::path& output, const Options& o) {
  // TRY leaves the function with the error when the archive does not open, so a failed start
  // writes no journal and the next call of go starts again instead of resuming.
  engine::Session session = TRY(engine::open_for_extraction(archive, true, std::nullopt, std::nullopt, nullptr));
  journal::Paths paths = journal::paths_for_archive(archive);
  journal::StartOptions start;
  start.output = output;
  start.kind = session.kind;
  start.tail_start = session.data_end;
  // Sums the sizes of the entries in every unit, so the journal knows the whole amount from the
  // start, before anything has been extracted.
  for (const archive::Unit& u : session.units.units())
    for (const archive::UnitEntry& e : u.entries) start.total_size += e.size;
  // Built from the session's units, so it has to come before the session is moved into make_run at
  // the end.
  start.folders = folders::new_folder_records(session.units, output);
  start.keep = o.keep;
  journal::Journal j = TRY(journal::begin(paths, *session.storage, start));
  // The first save made by begin knows nothing of skip_damaged, so the journal is changed and
  // saved a second time. Without that save a later resume, which reads the choice from disk, would
  // treat damage as a failure.
  if (o.skip_damaged) {
    j.skip_damaged = true;
    TRY(journal::save(j, paths));
  }
  return make_run(std::move(session), std::move(j), paths, o);
}

// Reopens an extraction from its journal, leaving out what was committed and
// removing what an uncommitted batch left behind, as resuming does.
Result<std::variant<engine::ExtractionRun, journal::Journal>> resume_run(const fs::path& archive, const Options& o) {
  // Yields one of two things: a journal alone, when there is nothing left to extract, or the
  // journal with its paths and a session for the rest. The first is passed on for go to finish.
  auto reopened = TRY(road_driver::reopen(archive));
  if (auto* done = std::get_if<journal::Journal>(&reopened)) return std::move(*done);
  // These names refer to parts of `reopened`, they are not copies. That is why they can be moved
  // into make_run at the end, and why `reopened` must live until then.
  auto& [j, paths, session] = std::get<road_driver::Reopened>(reopened);
  for (const archive::Unit& u : session.units.units())
    for (const archive::UnitEntry& e : u.entries) {
      // Folders and links are left where they are. Only the regular files of units that still have
      // to be extracted are candidates for removal.
      if (e.kind != archive::EntryKind::File) continue;
      fs::path full = j.output / e.path;
      // An interrupted batch may have left a file under its own name, under the name used while
      // writing, or as a damaged remainder. All three go, since the engine refuses to replace a
      // file that is already there and would stop at its own leftovers.
      for (const fs::path& p :
           {full, platform::side_path(full, ".kestrune-part"), platform::side_path(full, ".damaged")}) {
        // lstat does not follow links, so a symbolic link at one of these names is seen as a link
        // and left alone. The S_ISREG test also spares folders; a missing name simply fails the
        // lstat.
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(p.c_str());
      }
    }
  Options opts = o;
  // The choice sticks: once an extraction was started with skip_damaged, a resume without the
  // option still skips. A resume may also switch it on, but cannot switch it off.
  opts.skip_damaged = o.skip_damaged || j.skip_damaged;
  return make_run(std::move(session), std::move(j), paths, opts);
}

// Turns an outcome into text, because a test that runs the driver in a child process gets back
// nothing but its output and exit status. Tests search this text, so a change of wording here
// breaks them.
std::string describe(const engine::RunOutcome& outcome) {
  if (std::holds_alternative<engine::Paused>(outcome)) return "paused\n";
  if (const auto* f = std::get_if<engine::Failed>(&outcome)) {
    std::string out = "failed\n" + display(f->error) + "\n";
    // The error's type cannot cross the process boundary, so it is printed as a "has:" line. More
    // than one such line may appear, since each test looks for its type independently of the
    // others.
    if (holds<NoRoom>(f->error)) out += "has:NoRoom\n";
    if (holds<DamagedData>(f->error)) out += "has:DamagedData\n";
    if (holds<InTheWay>(f->error)) out += "has:InTheWay\n";
    return out;
  }
  // Reached once Paused and Failed are ruled out. std::get would throw on another alternative, so
  // a new kind of outcome needs a branch of its own above.
  const auto& c = std::get<engine::Completed>(outcome);
  std::string out = text::format("completed damaged={}\n", c.damaged.size());
  if (c.report_path) out += "report=" + c.report_path->string() + "\n";
  if (c.warning) out += "warning=" + *c.warning + "\n";
  return out;
}

// The exit statuses the tests rely on: 0 complete, 1 failed, 6 complete with damaged entries, 130
// paused. go adds 2 for a start or a resume that failed before the engine ran.
int status_of(const engine::RunOutcome& outcome) {
  if (std::holds_alternative<engine::Paused>(outcome)) return 130;
  if (std::holds_alternative<engine::Failed>(outcome)) return 1;
  return std::get<engine::Completed>(outcome).damaged.empty() ? 0 : 6;
}

// The same command run again: starts, or resumes from the journal.
std::pair<int, std::string> go(const fs::path& archive, const fs::path& output, const Options& o) {
  journal::Paths paths = journal::paths_for_archive(archive);
  // The journal's presence alone decides between starting and resuming. A test can therefore call
  // go twice with the same arguments and have the second call carry on from the first.
  if (!journal::exists(paths)) {
    auto run = start_run(archive, output, o);
    if (!run) return {2, "start failed\n" + display(run.error()) + "\n"};
    engine::RunOutcome outcome = engine::run(std::move(*run));
    return {status_of(outcome), describe(outcome)};
  }
  auto resumed = resume_run(archive, o);
  if (!resumed) return {2, "resume failed\n" + display(resumed.error()) + "\n"};
  // The journal came back without a session, so there is no data left to extract. Only the closing
  // work remains, and engine::finish does it without going through engine::run.
  if (auto* j = std::get_if<journal::Journal>(&*resumed)) {
    auto done = engine::finish(std::move(*j), paths);
    if (!done) return {1, "failed\n" + display(done.error()) + "\n"};
    return {status_of(*done), describe(*done)};
  }
  engine::RunOutcome outcome = engine::run(std::move(std::get<engine::ExtractionRun>(*resumed)));
  return {status_of(outcome), describe(outcome)};
}

// Initialising this constant runs the lambda before main, so a driven process does its extraction
// and exits without a single test being started. Without the variable it returns 0 and the binary
// is an ordinary test program.
const int driver_hook = [] {
  const char* mode = std::getenv("KESTRUNE_ENGINE_DRIVE");
  if (!mode) return 0;
  // Only the mode is tested for null. The archive and the output must be set whenever the mode is,
  // since a path cannot be built from a null pointer; drive_cmd sets the three together.
  fs::path archive = std::getenv("KESTRUNE_DRIVE_ARCHIVE");
  fs::path output = std::getenv("KESTRUNE_DRIVE_OUTPUT");
  Options o;
  // Being set is what counts, not the value: an empty string or "0" switches skipping on too.
  // drive_cmd leaves the variable out altogether when it is not wanted.
  o.skip_damaged = std::getenv("KESTRUNE_DRIVE_SKIP_DAMAGED") != nullptr;
  int code = 0;
  // "begin" writes the first journal and stops there; any other mode runs go. The split lets a
  // test take a copy of the journal and the archive before the run, and keeps the journal's first
  // save out of the traced process, so that "when=1" counts from the batches.
  if (std::string(mode) == "begin") {
    auto run = start_run(archive, output, o);
    if (!run) {
      std::printf("start failed\n%s\n", display(run.error()).c_str());
      code = 2;
    }
  } else {
    auto [status, text] = go(archive, output, o);
    std::fputs(text.c_str(), stdout);
    code = status;
  }
  // _Exit neither flushes stdio nor runs destructors or exit handlers, so the text has to be
  // pushed out first. Otherwise the parent, which reads through a pipe, would find nothing.
  std::fflush(stdout);
  std::_Exit(code);
}();

// ------------------------------------------------------------ helpers

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Builds the shell command that runs this same binary as the driver. The command starts with
// `env`, so it can be put behind strace or setpriv as it is. `env` goes in unquoted, as one or
// more NAME=value words, while the paths are quoted.
std::string drive_cmd(const std::string& mode, const fs::path& archive, const fs::path& output, const fs::path& state,
                      bool skip_damaged = false, const std::string& env = "") {
  return "env " + env + " KESTRUNE_ENGINE_DRIVE=" + mode + " KESTRUNE_DRIVE_ARCHIVE=" + sh_quote(archive.string()) +
         " KESTRUNE_DRIVE_OUTPUT=" + sh_quote(output.string()) + " XDG_STATE_HOME=" + sh_quote(state.string()) +
         (skip_damaged ? " KESTRUNE_DRIVE_SKIP_DAMAGED=1" : "") + " " + sh_quote(self_exe());
}

// The result keeps the newline at its end. That does not matter to the tests, which compare one
// result of this function with another.
std::string sha(const fs::path& p) {
  Ran r = run("sha256sum " + sh_quote(p.string()) + " | cut -c1-64");
  return r.output;
}

// A file that cannot be looked at counts as 0 bytes. The tests that use this for an archive which
// may be gone check its existence separately.
uint64_t size_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Names, kinds, modes, link targets and times of a tree (links' times left out).
std::string tree_listing(const fs::path& root) {
  // Links match the first branch, which prints the name, the kind and the target; everything else
  // falls to the second, with mode and modification time. The output is sorted because find lists
  // a folder in whatever order the file system gives.
  Ran r =
      run("cd " + sh_quote(root.string()) +
          " && find . -mindepth 1 \\( -type l -printf '%P %y %l\\n' \\) -o \\( -printf '%P %y %m %TY-%Tm-%Td %TT\\n' "
          "\\) | sort");
  return r.output;
}

// diff compares names and contents but neither modes nor times, which is what the listing is for.
// The last search finds working files that were left in the tree, and would name them in the
// failure.
void expect_same_tree(const fs::path& ours, const fs::path& reference) {
  Ran d = run("diff -r --no-dereference " + sh_quote(reference.string()) + " " + sh_quote(ours.string()));
  EXPECT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(tree_listing(ours), tree_listing(reference));
  Ran left = run("find " + sh_quote(ours.string()) + " -name '*.kestrune*'");
  EXPECT_EQ(left.output, "");
}

class EngineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state folder lies in the test's own temporary folder, so extractions made inside the
    // test process do not touch the user's. The driver gets the same folder through drive_cmd.
    fs::create_directories(dir / "state");
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  }
  // gtest builds a new fixture object for each test, so each one has a folder of its own and may
  // use the same names, such as a.zip and out, as the others.
  TempDir dir;
};

// 15 folders in two levels, one symbolic link, 4 small files at the top and
// `per_folder` in each of the 10 deepest folders: 90 entries with 7, 600 with 58.
fs::path make_zip(const fs::path& base, int per_folder) {
  fs::path src = base / "src";
  // The order matters: the times are set after the files are written, as a file created in d4
  // would change its time again. File i carries a zero-padded number of width i % 300, so sizes
  // vary. per_folder must be at least 7, because f3, f4 and f7 are singled out. zip's -y stores
  // the link itself instead of the file it points to.
  Ran r = run("set -e; mkdir -p " + sh_quote(src.string()) + " && cd " + sh_quote(src.string()) +
              " && for d in 0 1 2 3 4; do for s in 0 1; do mkdir -p d$d/s$s; done; done"
              " && i=0; for d in 0 1 2 3 4; do for s in 0 1; do for k in $(seq 1 " +
              std::to_string(per_folder) +
              "); do i=$((i+1));"
              " printf 'file %s in d%s/s%s\\n%0*d\\n' $i $d $s $((i % 300)) 0 > d$d/s$s/f$k.txt; done; done; done"
              " && for k in 1 2 3 4; do echo top$k > top$k.txt; done"
              " && chmod 600 d1/s1/f3.txt && chmod 755 d2/s0/f4.txt && touch -d '2001-02-03 04:05:06' d3/s1/f7.txt d4"
              " && ln -s d0/s0/f1.txt link-to-f1"
              " && zip -qry ../a.zip .");
  EXPECT_EQ(r.status, 0) << r.output;
  Ran count = run("unzip -Z1 " + sh_quote((base / "a.zip").string()) + " | wc -l");
  // 15 folders, 1 link and 4 top files make the 20; with 7 files in each of 10 folders that gives
  // 90. The batch tests depend on this number, so a zip tool that leaves out folder entries is
  // noticed here and not as a puzzling batch size later.
  EXPECT_EQ(count.output, std::to_string(20 + 10 * per_folder) + "\n");
  return base / "a.zip";
}

fs::path make_zip_600(const fs::path& base) { return make_zip(base, 58); }

// Batches of at most 64 units, for the tests that cross from one batch to the
// next: the 90 entries are two batches, 64 and 26 units.
constexpr uint64_t BATCH_UNITS = 64;
fs::path make_zip_90(const fs::path& base) { return make_zip(base, 7); }
// Returned as an object whose lifetime bounds the lowered limit, so callers must keep it in a
// named variable. A discarded result would end with its own statement, and the test would run with
// ordinary batches.
ScopedThresholds small_batches() {
  Thresholds t;
  t.batch_units = BATCH_UNITS;
  return ScopedThresholds(t);
}

// The regular file stored last in the archive: it is in the first batch.
std::string last_file_of(const fs::path& archive) {
  // unzip -Z1 prints names in archive order, so the last line left is the last file stored.
  // Folders end in a slash and are dropped, as is the link: neither has a file that a test could
  // watch being written or read.
  Ran r = run("unzip -Z1 " + sh_quote(archive.string()) + " | grep -v '/$' | grep -v '^link-to-f1$' | tail -1");
  EXPECT_EQ(r.status, 0);
  // The name is joined to paths and put into messages, so the newline from the command has to go.
  if (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

// Call this before extracting: a completed run removes the archive, and there would be nothing
// left for unzip to read.
fs::path unzip_reference(const fs::path& archive, const fs::path& into) {
  Ran r = run("mkdir -p " + sh_quote(into.string()) + " && unzip -q " + sh_quote(archive.string()) + " -d " +
              sh_quote(into.string()));
  EXPECT_EQ(r.status, 0) << r.output;
  return into;
}

// ------------------------------------------------------------ round trip and commit order

TEST_F(EngineRun, ZipOf600EntriesWithALinkEqualsUnzip) {
  NEED_TOOLS("zip", "unzip");
  fs::path archive = make_zip_600(dir.path());
  fs::path ref = unzip_reference(archive, dir / "ref");
  fs::path out = dir / "out";
  auto [status, text] = go(archive, out, Options{});
  ASSERT_EQ(status, 0) << text;
  expect_same_tree(out, ref);
  EXPECT_EQ(fs::read_symlink(out / "link-to-f1"), "d0/s0/f1.txt");
  // Completion means the archive has been consumed, not only cut down. The listing below then
  // shows that no journal or other working file stayed beside it; grep exits with 1 when it finds
  // nothing, so its output is compared and not its status.
  EXPECT_FALSE(fs::exists(archive));
  Ran left = run("ls -a " + sh_quote(dir.path().string()) + " | grep kestrune");
  EXPECT_EQ(left.output, "");
}

TEST_F(EngineRun, EveryBatchFlushesReadsBackSavesThenCutsOnce) {
  NEED_TOOLS("zip", "strace");
  auto lowered = small_batches();
  fs::path archive = make_zip_90(dir.path());
  fs::path out = dir / "out";
  // The start runs untraced in a process of its own. The log then begins with the first batch, and
  // its first journal save is that batch's and not the one made at the start.
  ASSERT_EQ(run(drive_cmd("begin", archive, out, dir / "state")).status, 0);
  fs::path log = dir / "trace.log";
  // With -y, an open beneath a folder shows the folder's path.
  Ran r = run("strace -f -qq -y -o " + sh_quote(log.string()) +
              " -e trace=syncfs,openat,fsync,rename,renameat2,ftruncate,unlink " +
              drive_cmd("go", archive, out, dir / "state"));
  ASSERT_EQ(r.status, 0) << r.output;

  // Reduce the log to the commit's steps, in order.
  std::istringstream lines(read_file(log));
  // One letter per step: S for syncfs, R for opening an extracted file to read it back, T for
  // opening the journal's temporary file, F for its fsync, J for its rename and C for the
  // ftruncate of the archive. A well-ordered batch reads SRTFJC.
  std::string line, steps;
  const std::string journal_tmp = archive.string() + ".kestrune.tmp";
  // The slash keeps the output folder itself from counting as a file in it.
  const std::string out_prefix = out.string() + "/";
  // Besides folding repeated R marks, this tells whose fsync a line is: one counts as F only
  // directly after a T. Other flushes in the trace are passed over.
  char last = 0;
  // Only read-backs are folded, as a batch opens many files. Every other letter is kept each time,
  // so a second flush or a second cut within one batch shows up and spoils the expected string.
  auto add = [&](char c) {
    if (c == 'R' && last == 'R') return;  // one mark per run of read-back opens
    steps += c;
    last = c;
  };
  while (std::getline(lines, line)) {
    // When threads overlap, strace splits a call into an "unfinished" line and a "resumed" line.
    // The first has the name and the arguments, so the second is passed over and the call is not
    // counted twice.
    if (line.find("resumed>") != std::string::npos && line.find("syncfs") == std::string::npos) continue;
    if (line.find("syncfs(") != std::string::npos) add('S');
    else if (line.find("openat(") != std::string::npos && line.find(out_prefix) != std::string::npos &&
             line.find("O_RDONLY|O_NONBLOCK") != std::string::npos && line.find(".kestrune") == std::string::npos &&
             line.find("O_DIRECTORY") == std::string::npos)
      add('R');
    else if (line.find("fsync(") != std::string::npos && last == 'T') add('F');
    else if (line.find("openat(") != std::string::npos && line.find(journal_tmp) != std::string::npos) add('T');
    else if (line.find("rename(\"" + journal_tmp) != std::string::npos) add('J');
    else if (line.find("ftruncate(") != std::string::npos) add('C');
  }
  // Two batches (64 and 26 units), each: flush, read-back, journal written,
  // flushed and renamed, then one cut.
  // After them only the end of the run: the links' flush and the journal's
  // last save, no read-back and no cut.
  ASSERT_EQ(steps.substr(0, 12), "SRTFJCSRTFJC") << steps;
  // Twelve letters are the two batches of six. An R or a C from position 12 on would mean a
  // read-back or a cut outside a batch.
  EXPECT_EQ(steps.find_first_of("RC", 12), std::string::npos) << steps;
  EXPECT_FALSE(fs::exists(archive));
}

TEST_F(EngineRun, WithoutReadBackOnlyTheFilesStateIsChecked) {
  NEED_TOOLS("zip", "unzip", "strace");
  fs::path archive = make_zip_600(dir.path());
  fs::path ref = unzip_reference(archive, dir / "ref");
  fs::path out = dir / "out";
  fs::path log = dir / "trace.log";
  Ran r = run("strace -f -qq -o " + sh_quote(log.string()) + " -e trace=openat " +
              drive_cmd("go", archive, out, dir / "state", false, "KESTRUNE_NO_READ_BACK=1"));
  ASSERT_EQ(r.status, 0) << r.output;
  // No extracted file is opened to be read back; the progress files may be, to tell them from a user's.
  Ran opens = run("grep 'O_RDONLY|O_NONBLOCK|O_NOFOLLOW' " + sh_quote(log.string()) + " | grep -vc '\\.kestrune'");
  // In a basic grep pattern the bars are ordinary characters, so this matches the flags as strace
  // prints them. The second grep counts the lines that do not name a .kestrune file; it prints 0
  // when there are none.
  EXPECT_EQ(opens.output, "0\n");
  expect_same_tree(out, ref);
}

TEST_F(EngineRun, AKeptArchiveIsNeverCut) {
  fs::path src = dir / "src";
  fs::create_directories(src / "f");
  write_file(src / "f/one.txt", "one\n");
  write_file(src / "two.txt", "two\n");
  ASSERT_EQ(run("cd " + sh_quote(src.string()) + " && tar cf ../t.tar f two.txt").status, 0);
  fs::path archive = dir / "t.tar";
  // A hash and not the length, since bytes changed in place would leave the length as it was.
  const std::string before = sha(archive);
  Options o;
  o.keep = true;
  auto r = start_run(archive, dir / "out", o);
  ASSERT_TRUE(r) << display(r.error());
  engine::RunOutcome outcome = engine::run(std::move(*r));
  ASSERT_TRUE(std::holds_alternative<engine::Completed>(outcome)) << describe(outcome);
  EXPECT_EQ(sha(archive), before);
  EXPECT_EQ(read_file(dir / "out/f/one.txt"), "one\n");
  // The journal goes although the archive stays, so the same command given again would start a new
  // extraction instead of resuming this one.
  EXPECT_FALSE(fs::exists(archive.string() + ".kestrune"));
}

// A full disk while a batch of several units is written: its files go, and
// the units are extracted one by one; a single unit that fills it is NoRoom.
TEST_F(EngineRun, AFullDiskWhileWritingRetriesOneUnitAtATime) {
  NEED_TOOLS("zip", "unzip", "strace");
  auto lowered = small_batches();
  fs::path archive = make_zip_90(dir.path());
  fs::path ref = unzip_reference(archive, dir / "ref");
  fs::path out = dir / "out";
  const std::string victim = last_file_of(archive);
  // Data is first written under this side name and only later gets its final one. The injected
  // error is therefore aimed at the side name; aimed at the final name it would meet no write.
  fs::path part = platform::side_path(out / victim, ".kestrune-part");
  ASSERT_EQ(run(drive_cmd("begin", archive, out, dir / "state")).status, 0);
  Ran once = run("strace -f -qq -o /dev/null -e trace=write -P " + sh_quote(part.string()) +
                 " -e inject=write:error=ENOSPC:when=1 " + drive_cmd("go", archive, out, dir / "state"));
  // `when=1` fails a single write. The batch is dropped, the units are done one at a time, and the
  // victim's second attempt succeeds, so the command completes without being run again.
  ASSERT_EQ(once.status, 0) << once.output;
  expect_same_tree(out, ref);

  fs::path src = dir / "one";
  fs::create_directories(src);
  write_file(src / "alone.bin", std::string(10000, 'z'));
  ASSERT_EQ(run("cd " + sh_quote(src.string()) + " && zip -q ../one.zip alone.bin").status, 0);
  fs::path single = dir / "one.zip";
  // In this half the injection has no `when`, so every write to the file fails. The archive holds
  // one unit, there is nothing smaller to fall back to, and the run has to give up with the
  // archive unchanged.
  const std::string before = sha(single);
  Ran always =
      run("strace -f -qq -o /dev/null -e trace=write -P " + sh_quote((dir / "out2/alone.bin.kestrune-part").string()) +
          " -e inject=write:error=ENOSPC " + drive_cmd("go", single, dir / "out2", dir / "state"));
  EXPECT_EQ(always.status, 1) << always.output;
  EXPECT_NE(
      always.output.find("not enough disk space to continue: 'alone.bin' could not be written because the disk "
                         "filled up.\nNothing was committed before it, so the archive is as it was. Free up space "
                         "and run the same command again"),
      std::string::npos)
      << always.output;
  EXPECT_NE(always.output.find("has:NoRoom"), std::string::npos);
  EXPECT_EQ(sha(single), before);
}

// The second batch of the 90 entries is decoded while the first is
// committed: a stop that comes while it decodes leaves a run that the next
// one completes, with the tree unzip makes.
TEST_F(EngineRun, AStopWhileTheNextBatchDecodesLeavesAResumableRun) {
  NEED_TOOLS("zip", "unzip");
  auto lowered = small_batches();
  fs::path again = make_zip_90(dir.path());
  fs::path ref = unzip_reference(again, dir / "ref");
  fs::path out2 = dir / "out2";
  Options o;
  // Every byte of the first batch (the archive's last 64 entries), and one more.
  Ran first =
      run("python3 -c 'import sys, zipfile; print(sum(i.file_size for i in zipfile.ZipFile(sys.argv[1]).infolist()[-" +
          std::to_string(BATCH_UNITS) + ":]) + 1)' " + sh_quote(again.string()));
  ASSERT_EQ(first.status, 0) << first.output;
  // The extra byte puts the limit just out of the first batch's reach. Its total stays one short,
  // and the flag is raised only when bytes of the second batch are reported, which is the moment
  // this test is about.
  o.stop_after_bytes = std::stoull(first.output);
  auto [paused, text] = go(again, out2, o);
  ASSERT_EQ(paused, 130) << text;
  // The default options set no limit, and the journal is still there, so this call resumes and
  // runs to the end.
  auto [done, text2] = go(again, out2, Options{});
  ASSERT_EQ(done, 0) << text2;
  expect_same_tree(out2, ref);
  EXPECT_FALSE(fs::exists(again));
}

// The retry after a full disk removes only what the batch made: a file that
// was there before stays whatever else fails.
TEST_F(EngineRun, TheRetryAfterAFullDiskRemovesOnlyWhatTheBatchMade) {
  NEED_TOOLS("strace");
  fs::path src = dir / "src";
  fs::create_directories(src);
  write_file(src / "x1.txt", "archive's x1\n");
  write_file(src / "x2.txt", "archive's x2\n");
  ASSERT_EQ(run("cd " + sh_quote(src.string()) + " && tar cf ../t.tar x1.txt x2.txt").status, 0);
  fs::path archive = dir / "t.tar";
  fs::path out = dir / "out";
  fs::create_directories(out);
  write_file(out / "x1.txt", "mine\n");
  const uint64_t length = size_of(archive);
  // x2.txt is last in the tar and so comes first. Its first write fails, the batch is undone and
  // the units are taken singly: x2 is written, committed and cut off, then x1 meets the user's
  // file and ends the run with status 1. The user's x1 must survive both the clean-up and the
  // refusal.
  Ran r = run("strace -f -qq -o /dev/null -e trace=write -P " + sh_quote((out / "x2.txt.kestrune-part").string()) +
              " -e inject=write:error=ENOSPC:when=1 " + drive_cmd("go", archive, out, dir / "state"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("x1.txt already exists, and Kestrune does not replace a file it did not create"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(read_file(out / "x1.txt"), "mine\n");
  // The retry took place: x2 was committed alone and cut off.
  EXPECT_EQ(read_file(out / "x2.txt"), "archive's x2\n");
  EXPECT_LT(size_of(archive), length);
}

// ------------------------------------------------------------ kills

enum class Left {
  Untouched,   // the journal and the archive as the start left them
  Consistent,  // the journal of the last commit, the archive cut to it
  Longer,      // the journal saved, the archive not yet cut
};

// The filter may hold @OUT@, @ARCHIVE@ and @VICTIM@. They are filled in for each case, since every
// case works in a folder of its own.
struct KillPoint {
  const char* name;
  std::string filter;  // strace arguments that choose the killed call
  Left left;
};

TEST_F(EngineRun, AKillAtEachStepLeavesAResumableExtraction) {
  NEED_TOOLS("zip", "unzip", "strace");
  auto lowered = small_batches();
  fs::path src_zip = make_zip_90(dir.path());
  fs::path ref = unzip_reference(src_zip, dir / "ref");
  // Listed in the order of a commit. strace delivers the signal on entering the call, so the
  // killed call has had no effect: a kill at the first rename leaves the old journal, and a kill
  // at the cut leaves the archive at its old length. `when=2` picks the same step of the second
  // batch.
  const std::vector<KillPoint> points = {
      {"first flush", "-e trace=syncfs -e inject=syncfs:signal=KILL:when=1", Left::Untouched},
      {"read-back", "-e trace=read -P @OUT@/@VICTIM@ -e inject=read:signal=KILL:when=1", Left::Untouched},
      {"journal written", "-e trace=write -P @ARCHIVE@.kestrune.tmp -e inject=write:signal=KILL:when=1",
       Left::Untouched},
      {"journal flushed", "-e trace=fsync -P @ARCHIVE@.kestrune.tmp -e inject=fsync:signal=KILL:when=1",
       Left::Untouched},
      {"journal renamed", "-e trace=rename -e inject=rename:signal=KILL:when=1", Left::Untouched},
      {"first cut", "-e trace=ftruncate -e inject=ftruncate:signal=KILL:when=1", Left::Longer},
      {"second batch's flush", "-e trace=syncfs -e inject=syncfs:signal=KILL:when=2", Left::Consistent},
      {"second batch's rename", "-e trace=rename -e inject=rename:signal=KILL:when=2", Left::Consistent},
      {"last cut", "-e trace=ftruncate -e inject=ftruncate:signal=KILL:when=2", Left::Longer},
  };
  for (const KillPoint& k : points) {
    SCOPED_TRACE(k.name);
    // The distance from the start of the vector is the case's index, which gives the folders k-0
    // to k-8. No case finds files of another.
    fs::path base = dir / (std::string("k-") + std::to_string(&k - points.data()));
    fs::create_directories(base);
    fs::path archive = base / "a.zip";
    fs::copy_file(src_zip, archive);
    fs::path out = base / "out";
    ASSERT_EQ(run(drive_cmd("begin", archive, out, dir / "state")).status, 0);
    // Taken after the start and before the kill, so "untouched" means as the start left them, with
    // a journal already in place.
    const std::string journal_before = read_file(archive.string() + ".kestrune");
    const std::string archive_before = sha(archive);
    const uint64_t length_before = size_of(archive);

    std::string filter = std::regex_replace(k.filter, std::regex("@OUT@"), out.string());
    filter = std::regex_replace(filter, std::regex("@ARCHIVE@"), archive.string());
    filter = std::regex_replace(filter, std::regex("@VICTIM@"), last_file_of(archive));
    Ran killed = run("strace -f -qq -o /dev/null " + filter + " " + drive_cmd("go", archive, out, dir / "state"));
    // strace ends by the signal that ended the program it traced, and the shell reports that as
    // 128 plus 9, or 137. Any other status means that the chosen call was never reached.
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.output;

    const std::string journal_after = read_file(archive.string() + ".kestrune");
    auto j = journal::decode(journal_after);
    // Whatever the moment of the kill, the journal must decode. New contents arrive by a rename,
    // so the name holds either the whole old journal or the whole new one.
    ASSERT_TRUE(j);
    switch (k.left) {
      case Left::Untouched:
        EXPECT_EQ(journal_after, journal_before);
        EXPECT_EQ(sha(archive), archive_before);
        break;
      case Left::Consistent:
        EXPECT_NE(journal_after, journal_before);
        // The kill came in the second batch before its rename, so the journal is the first
        // batch's, and the archive has already been cut to the length it records.
        EXPECT_EQ(j->committed_len, size_of(archive));
        break;
      case Left::Longer:
        // Saved, not cut: the journal records less than the archive still holds.
        EXPECT_NE(journal_after, journal_before);
        // This difference in length is what the next run has to settle: the saved journal counts
        // as the truth, and the bytes beyond its length belong to files already extracted.
        EXPECT_LT(j->committed_len, size_of(archive));
        // Not strictly less, because at the first cut the archive still has its full length. At
        // the last cut it is shorter, the first batch having been cut off before.
        EXPECT_LE(size_of(archive), length_before);
        break;
    }
    // The run that follows has no injection and uses the same output folder with whatever the kill
    // left in it. All nine cases must reach the same tree.
    Ran again = run(drive_cmd("go", archive, out, dir / "state"));
    ASSERT_EQ(again.status, 0) << again.output;
    expect_same_tree(out, ref);
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(archive.string() + ".kestrune"));
  }
}

// ------------------------------------------------------------ faults

TEST_F(EngineRun, AReadBackFaultFailsTheRunAndChangesNothing) {
  NEED_TOOLS("zip", "strace");
  fs::path archive = make_zip_600(dir.path());
  fs::path out = dir / "out";
  ASSERT_EQ(run(drive_cmd("begin", archive, out, dir / "state")).status, 0);
  const std::string journal_before = read_file(archive.string() + ".kestrune");
  const std::string archive_before = sha(archive);
  const std::string name = last_file_of(archive);
  fs::path victim = out / name;
  // The file is written under its side name and read under its final one, so an error on reads of
  // the final name hits the read-back and leaves the extraction alone.
  Ran r = run("strace -f -qq -o /dev/null -e trace=read -P " + sh_quote(victim.string()) +
              " -e inject=read:error=EIO " + drive_cmd("go", archive, out, dir / "state"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("'" + name +
                          "' could not be read back after it was extracted, so nothing more was cut from "
                          "the archive. Run the same command again to extract it again. If it keeps happening, "
                          "`kestrune restore` makes what is left a normal archive again, which `--keep-archive` then "
                          "extracts without cutting anything: Input/output error"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(read_file(archive.string() + ".kestrune"), journal_before);
  EXPECT_EQ(sha(archive), archive_before);
}

// A full disk while the journal is saved: NoRoom with the journal's size,
// nothing cut, the journal on disk the old one.
TEST_F(EngineRun, AFullDiskWhileSavingIsNoRoomWithTheJournalsSize) {
  NEED_TOOLS("zip", "strace");
  auto lowered = small_batches();
  fs::path archive = make_zip_90(dir.path());
  fs::path out = dir / "out";
  ASSERT_EQ(run(drive_cmd("begin", archive, out, dir / "state")).status, 0);
  const std::string journal_before = read_file(archive.string() + ".kestrune");
  const std::string archive_before = sha(archive);
  // Without `when`, every write to the temporary journal fails, so going on one unit at a time
  // cannot help. The journal under its real name is not written to directly and keeps its old
  // contents.
  Ran r = run("strace -f -qq -o /dev/null -e trace=write -P " + sh_quote(archive.string() + ".kestrune.tmp") +
              " -e inject=write:error=ENOSPC " + drive_cmd("go", archive, out, dir / "state"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("has:NoRoom"), std::string::npos) << r.output;
  // After the 64-unit batch, the retry goes one unit at a time and the first
  // single unit meets the same full disk.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(r.output, m,
                        std::regex("not enough disk space to continue: (.*) was written, but the disk has no room "
                                   "left to save the progress file.\nAt least ([0-9.]+ [KMG]?B) more is "
                                   "required. Nothing was committed before it, so the archive is as it was. "
                                   "Free up space and run the same command again")))
      << r.output;
  // The text in front of "was written" starts with a quote when it names one file. That shows the
  // last attempt was for a single unit and not for the whole batch.
  EXPECT_EQ(m[1].str().front(), '\'');
  EXPECT_EQ(read_file(archive.string() + ".kestrune"), journal_before);
  EXPECT_EQ(sha(archive), archive_before);
}

// The first journal save fails while the second batch is decoded beside the
// first one's commit: with an I/O error the run ends leaving only the first
// batch's files, as a run one batch at a time would; with a full disk both
// batches are removed and done again, and the run completes.
TEST_F(EngineRun, AFailedFirstSaveLeavesNothingOfTheBatchDecodedAhead) {
  NEED_TOOLS("zip", "unzip", "strace");
  auto lowered = small_batches();
  fs::path src_zip = make_zip_90(dir.path());
  fs::path ref = unzip_reference(src_zip, dir / "ref");
  // Stored first, so extracted in the second batch.
  Ran first = run("unzip -Z1 " + sh_quote(src_zip.string()) + " | grep -v '/$' | grep -v '^link-to-f1$' | head -1");
  ASSERT_EQ(first.status, 0);
  const std::string early = first.output.substr(0, first.output.find('\n'));
  // With two batches taken from the end of the archive, the last stored file belongs to the first
  // batch and the first stored file to the second. The two names tell which batch's files are on
  // disk.
  const std::string late = last_file_of(src_zip);
  struct Case {
    const char* error;
    bool completes;
  };
  // Both cases fail the same single write, the first one to the temporary journal. The error
  // number decides: EIO ends the run, while ENOSPC counts as a full disk, for which the batches
  // are done again in the same run.
  for (const Case& c : {Case{"EIO", false}, Case{"ENOSPC", true}}) {
    SCOPED_TRACE(c.error);
    fs::path base = dir / c.error;
    fs::create_directories(base);
    fs::path archive = base / "a.zip";
    fs::copy_file(src_zip, archive);
    fs::path out = base / "out";
    ASSERT_EQ(run(drive_cmd("begin", archive, out, dir / "state")).status, 0);
    const std::string archive_before = sha(archive);
    Ran r = run("strace -f -qq -o /dev/null -e trace=write -P " + sh_quote(archive.string() + ".kestrune.tmp") +
                " -e inject=write:error=" + c.error + ":when=1 " + drive_cmd("go", archive, out, dir / "state"));
    if (!c.completes) {
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_EQ(sha(archive), archive_before);
      EXPECT_TRUE(fs::exists(out / late)) << "the first batch's files stay until the run is resumed";
      EXPECT_FALSE(fs::exists(out / early)) << "the batch decoded ahead was not removed";
      // The EIO case needs this second, undisturbed run to complete. After it both cases meet the
      // same checks below; the ENOSPC case gets there with its first run.
      r = run(drive_cmd("go", archive, out, dir / "state"));
    }
    ASSERT_EQ(r.status, 0) << r.output;
    expect_same_tree(out, ref);
    EXPECT_FALSE(fs::exists(archive));
  }
}

// A failure after the journal's rename (its folder's flush) means the batch
// is saved: its files stay, nothing is retried, the next run goes on.
TEST_F(EngineRun, AFailureAfterTheJournalsRenameKeepsTheSavedBatch) {
  NEED_TOOLS("zip", "unzip", "strace");
  auto lowered = small_batches();
  fs::path archive = make_zip_90(dir.path());
  fs::path ref = unzip_reference(archive, dir / "ref");
  fs::path out = dir / "out";
  ASSERT_EQ(run(drive_cmd("begin", archive, out, dir / "state")).status, 0);
  const std::string journal_before = read_file(archive.string() + ".kestrune");
  // The path given to -P is the folder that holds the archive, so the fsync that fails is the one
  // on the folder after the rename. The journal file's own fsync does not match and goes through.
  Ran r = run("strace -f -qq -o /dev/null -e trace=fsync -P " + sh_quote(dir.path().string()) +
              " -e inject=fsync:error=ENOSPC:when=1 " + drive_cmd("go", archive, out, dir / "state"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("syncing directory"), std::string::npos) << r.output;
  // The injected error is ENOSPC, yet it must not be reported as NoRoom. The journal on disk
  // already records the batch, so this is no longer a batch that could be undone and tried again.
  EXPECT_EQ(r.output.find("has:NoRoom"), std::string::npos) << r.output;
  const std::string journal_after = read_file(archive.string() + ".kestrune");
  EXPECT_NE(journal_after, journal_before);
  auto j = journal::decode(journal_after);
  ASSERT_TRUE(j);
  // The new journal is in place but the cut was not made, the same state that a kill just before
  // the cut leaves.
  EXPECT_LT(j->committed_len, size_of(archive));
  // The files of the saved batch, the archive's last 64 entries, are still
  // there (its link is made at the end of the run).
  Ran saved =
      run("python3 -c 'import sys, zipfile; print(sum(i.external_attr >> 28 == 8 for i in "
          "zipfile.ZipFile(sys.argv[1]).infolist()[-" +
          std::to_string(BATCH_UNITS) + ":]))' " + sh_quote(archive.string()));
  ASSERT_EQ(saved.status, 0) << saved.output;
  // The count expected comes from the zip itself: the top four bits of external_attr are the file
  // type of the Unix mode, 8 for a regular file, 4 for a folder and 10 for a link. Folders and the
  // link are left out on both sides.
  Ran count = run("find " + sh_quote(out.string()) + " -type f | wc -l");
  EXPECT_EQ(std::stoi(count.output), std::stoi(saved.output)) << count.output;
  Ran again = run(drive_cmd("go", archive, out, dir / "state"));
  ASSERT_EQ(again.status, 0) << again.output;
  expect_same_tree(out, ref);
}

TEST_F(EngineRun, AnExistingFileIsNeverReplaced) {
  fs::path src = dir / "src";
  fs::create_directories(src);
  write_file(src / "a.txt", "archive's a\n");
  write_file(src / "b.txt", "archive's b\n");
  ASSERT_EQ(run("cd " + sh_quote(src.string()) + " && tar cf ../t.tar a.txt b.txt").status, 0);
  fs::path archive = dir / "t.tar";
  const std::string before = sha(archive);
  fs::path out = dir / "out";

  struct Case {
    bool put_back;
    const char* expected;
  };
  // The two cases differ only in put_back. Both must refuse and leave the user's file alone; what
  // changes is the error, a sentence for the user in one case and the InTheWay type in the other.
  for (Case c : {Case{false,
                      "already exists, and Kestrune does not replace a file it did not create. Move it, then "
                      "run the extraction again"},
                 Case{true, "has:InTheWay"}}) {
    SCOPED_TRACE(c.put_back);
    fs::remove_all(out);
    fs::create_directories(out);
    write_file(out / "a.txt", "mine\n");
    Options o;
    o.put_back = c.put_back;
    auto run_ = start_run(archive, out, o);
    ASSERT_TRUE(run_) << display(run_.error());
    engine::RunOutcome outcome = engine::run(std::move(*run_));
    std::string text = describe(outcome);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(read_file(out / "a.txt"), "mine\n");
    // b.txt has no file in its way, but it shares a batch with a.txt. The refusal therefore keeps
    // the whole batch from being committed, and nothing is cut.
    EXPECT_EQ(sha(archive), before);
    // The failed run leaves its journal behind. It is removed so that the next round starts with
    // none.
    ASSERT_TRUE(journal::discard(journal::paths_for_archive(archive)));
  }
}

// A file whose mode denies its owner reading is read back all the same, and
// gets its mode after the read-back.
TEST_F(EngineRun, AFileItsOwnerCannotReadIsStillReadBack) {
  NEED_TOOLS("setpriv", "strace");
  // Root is needed twice: to give the files to another user, and to switch to that user for the
  // run.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change users";
  fs::path src = dir / "src";
  fs::create_directories(src);
  write_file(src / "secret.bin", std::string(5000, 'x'));
  write_file(src / "plain.txt", "plain\n");
  ASSERT_EQ(run("cd " + sh_quote(src.string()) +
                " && chmod 200 secret.bin && tar cf ../t.tar --owner=65534 "
                "--group=65534 secret.bin plain.txt && chown -R 65534:65534 " +
                sh_quote(dir.path().string()))
                .status,
            0);
  fs::path archive = dir / "t.tar";
  fs::path out = dir / "out";
  // Root may read a file whatever its mode, so a run as root would prove nothing. The extraction
  // runs as uid 65534, which owns the folder and the files, and whose own mode 0200 would deny it
  // reading.
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

  // A read error injected on that file must fail the run: it is read.
  ASSERT_EQ(run(as_nobody + drive_cmd("begin", archive, out, dir / "state")).status, 0);
  const std::string before = sha(archive);
  // strace stays outside setpriv and keeps root's rights; only the extraction gives them up.
  Ran faulty = run("strace -f -qq -o /dev/null -e trace=read -P " + sh_quote((out / "secret.bin").string()) +
                   " -e inject=read:error=EIO " + as_nobody + drive_cmd("go", archive, out, dir / "state"));
  EXPECT_EQ(faulty.status, 1) << faulty.output;
  EXPECT_NE(faulty.output.find("'secret.bin' could not be read back"), std::string::npos) << faulty.output;
  EXPECT_EQ(sha(archive), before);

  Ran good = run(as_nobody + drive_cmd("go", archive, out, dir / "state"));
  ASSERT_EQ(good.status, 0) << good.output;
  struct stat st;
  ASSERT_EQ(::stat((out / "secret.bin").c_str(), &st), 0);
  // The final mode lets the owner write and not read. Since the read-back succeeded, this mode can
  // only have been set after it.
  EXPECT_EQ(st.st_mode & 0777, 0200u);
  EXPECT_EQ(read_file(out / "secret.bin"), std::string(5000, 'x'));
}

// Bytes the storage could not read come back as zeros and are counted: such
// a batch is not committed.
TEST_F(EngineRun, ABatchThatReadZerosIsNotCommitted) {
  fs::path src = dir / "src";
  fs::create_directories(src);
  write_file(src / "first.bin", std::string(3000, 'a'));
  write_file(src / "last.bin", std::string(70000, 'b'));
  ASSERT_EQ(run("cd " + sh_quote(src.string()) + " && tar cf ../t.tar first.bin last.bin").status, 0);
  fs::path archive = dir / "t.tar";
  fs::path out = dir / "out";
  auto r = start_run(archive, out, Options{});
  ASSERT_TRUE(r) << display(r.error());
  // Read before the run is moved into the engine, as `r` is not usable for this afterwards.
  const uint64_t committed = r->journal.committed_len;
  // Another program cuts into the last entry's data while the run holds the archive.
  ASSERT_EQ(::truncate(archive.c_str(), 3 * 512 + 3072 + 20000), 0);
  // The session was opened while the archive had its full length. first.bin takes 512 + 3072 bytes
  // and the second header 512, so last.bin's data begins at 4096. The cut at 24608 leaves 20512 of
  // its 70000 bytes, and the rest can no longer be read.
  engine::RunOutcome outcome = engine::run(std::move(*r));
  std::string text = describe(outcome);
  EXPECT_NE(text.find("came back as zeros, so nothing of it was committed and nothing was cut"), std::string::npos)
      << text;
  // Read back from disk, because the run's own journal went into the engine with it.
  auto j = journal::check_version(journal::paths_for_archive(archive));
  ASSERT_TRUE(j) << display(j.error());
  EXPECT_EQ(j->journal.committed_len, committed);
}

// A stop keeps a batch whose data is out, read back and committed as usual,
// and drops one still being decoded; the pause says which it was. The eight
// files of one folder decode one after the other; f7.bin, last in the tar,
// is the first unit.
TEST_F(EngineRun, AStopKeepsTheBatchWhoseDataIsOut) {
  fs::path src = dir / "src";
  fs::create_directories(src);
  // Each file has one letter of its own, f0 full of a and f7 full of h, so a file with another
  // one's contents would be noticed.
  for (int k = 0; k < 8; ++k) write_file(src / text::format("f{}.bin", k), std::string(100000, char('a' + k)));
  struct Case {
    uint64_t batch_units;
    bool saved, redo;
  };
  // With 512 units to a batch the eight files are one batch, and the stop finds it half decoded:
  // nothing saved, work to redo. With 1 unit, f7.bin is a whole batch whose data is already out,
  // so it is committed before the pause.
  for (const Case& c : {Case{512, false, true}, Case{1, true, false}}) {
    SCOPED_TRACE(c.batch_units);
    fs::path archive = dir / "t.tar";
    fs::remove_all(dir / "out");
    // The archive is made anew in each round, since the go at the end of a round uses it up.
    ASSERT_EQ(run("cd " + sh_quote(src.string()) + " && tar cf ../t.tar f*.bin").status, 0);
    const uint64_t length = size_of(archive);
    Options o;
    o.stop_after_bytes = 100000;  // once f7.bin is written
    auto r = start_run(archive, dir / "out", o);
    ASSERT_TRUE(r) << display(r.error());
    const std::string journal_before = read_file(archive.string() + ".kestrune");
    Thresholds t;
    t.batch_units = c.batch_units;
    // Held in an optional so that it can be ended by hand. The limit applies to the stopped run
    // only, and the go that completes the extraction works with the normal one.
    std::optional<ScopedThresholds> lowered(std::in_place, t);
    engine::RunOutcome outcome = engine::run(std::move(*r));
    lowered.reset();
    const auto* paused = std::get_if<engine::Paused>(&outcome);
    ASSERT_TRUE(paused) << describe(outcome);
    EXPECT_EQ(paused->saved, c.saved);
    EXPECT_EQ(paused->redo, c.redo);
    if (c.saved) {
      // At most and not exactly: the 100000 bytes are f7.bin's data alone, and its header and
      // padding may go with them.
      EXPECT_LE(size_of(archive), length - 100000);
      EXPECT_EQ(read_file(dir / "out/f7.bin"), std::string(100000, 'h'));
    } else {
      EXPECT_EQ(size_of(archive), length);
      // Nothing was committed, so the journal must be the same byte for byte, not merely equal in
      // its lengths.
      EXPECT_EQ(read_file(archive.string() + ".kestrune"), journal_before);
    }
    auto [done, text] = go(archive, dir / "out", Options{});
    ASSERT_EQ(done, 0) << text;
    for (int k = 0; k < 8; ++k)
      EXPECT_EQ(read_file(dir / "out" / text::format("f{}.bin", k)), std::string(100000, char('a' + k)));
  }
}

TEST_F(EngineRun, AStopBeforeTheFirstUnitPausesWithNothingChanged) {
  fs::path src = dir / "src";
  fs::create_directories(src);
  write_file(src / "x.txt", "x\n");
  ASSERT_EQ(run("cd " + sh_quote(src.string()) + " && tar cf ../t.tar x.txt").status, 0);
  fs::path archive = dir / "t.tar";
  const std::string before = sha(archive);
  auto r = start_run(archive, dir / "out", Options{});
  ASSERT_TRUE(r);
  // The run holds its flag as read-only, so the constness is cast away to set it from here. The
  // cast is sound because make_run created the flag as a plain atomic. The copy of the pointer is
  // taken before the run is moved into the engine.
  auto stop = std::const_pointer_cast<std::atomic<bool>>(r->stop);
  stop->store(true);
  engine::RunOutcome outcome = engine::run(std::move(*r));
  EXPECT_TRUE(std::holds_alternative<engine::Paused>(outcome));
  EXPECT_EQ(sha(archive), before);
  EXPECT_FALSE(fs::exists(dir / "out/x.txt"));
}

TEST_F(EngineRun, HardAndSymbolicLinksOfATarAreMadeAtTheEnd) {
  fs::path src = dir / "src";
  fs::create_directories(src / "sub");
  write_file(src / "sub/target.txt", "target\n");
  // `sub` comes first on tar's command line, so sub/target.txt is stored with its data and
  // hard.txt as a link to it. The archive is read from its end, which brings the link up before
  // its target; hence links have to wait until the files are there.
  ASSERT_EQ(run("cd " + sh_quote(src.string()) +
                " && ln sub/target.txt hard.txt && ln -s sub/target.txt soft && "
                "tar cf ../t.tar sub hard.txt soft")
                .status,
            0);
  fs::path archive = dir / "t.tar";
  fs::path out = dir / "out";
  auto [status, text] = go(archive, out, Options{});
  ASSERT_EQ(status, 0) << text;
  struct stat a, b;
  ASSERT_EQ(::stat((out / "sub/target.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat((out / "hard.txt").c_str(), &b), 0);
  // Equal inode numbers show one file with two names. A copy with the same contents would pass a
  // comparison of bytes but not this one.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(fs::read_symlink(out / "soft"), "sub/target.txt");
  EXPECT_FALSE(fs::exists(archive));
}

// ------------------------------------------------------------ full disks on a small tmpfs

// Runs a script in a mount namespace of its own with a tmpfs of `size` at `at`.
Ran in_tmpfs(const fs::path& at, const std::string& size, const std::string& script) {
  // The mount exists only inside the namespace and disappears when the script ends, with
  // everything on it. A script must therefore print whatever the test wants to know. `at` has to
  // exist beforehand, and `set -e` ends the script if the mount fails.
  return run("unshare -m bash -c " +
             sh_quote("set -e; mount -t tmpfs -o size=" + size + " tmpfs " + sh_quote(at.string()) + "; " + script));
}

// Being root is not enough in some containers, so a tiny mount is really tried. As a side effect
// the folder is created, which the tests rely on.
bool can_mount_tmpfs(const fs::path& at) {
  if (::geteuid() != 0) return false;
  fs::create_directories(at);
  return in_tmpfs(at, "1m", "true").status == 0;
}

TEST_F(EngineRun, InPlaceFitsWhereUnzipRunsOutOfSpace) {
  fs::path disk = dir / "disk";
  NEED_TOOLS("zip", "unzip", "unshare");
  if (!can_mount_tmpfs(disk)) GTEST_SKIP() << "needs root to mount a tmpfs";
  fs::path src = dir / "src";
  // Random bytes stored with -0 keep the archive at about 16 MiB. On a disk of 24 MiB that leaves
  // some 8 MiB: too little for a second copy of the data, but enough for an extraction that cuts
  // the archive as it goes.
  ASSERT_EQ(run("mkdir -p " + sh_quote(src.string()) + " && cd " + sh_quote(src.string()) +
                " && for i in $(seq 1 16); do head -c 1048576 /dev/urandom > r$i.bin; done && zip -q0 ../big.zip *.bin"
                " && sha256sum *.bin > ../sums")
                .status,
            0);
  std::string script = "D=" + sh_quote(disk.string()) + "; cp " + sh_quote((dir / "big.zip").string()) + " $D/;" +
                       " if unzip -q $D/big.zip -d $D/ref >/dev/null 2>&1; then echo unzip-fit; else echo unzip-full; "
                       "fi; rm -rf $D/ref;" +
                       " " + drive_cmd("go", disk / "big.zip", disk / "out", dir / "state") + " || echo code=$?;" +
                       " cd $D/out && sha256sum -c --quiet " + sh_quote((dir / "sums").string()) +
                       " && echo sums-ok; ls -a $D";
  Ran r = in_tmpfs(disk, "24m", script);
  // Guards the test itself: if unzip had fitted, the disk would be too large to prove anything
  // about extracting in place.
  EXPECT_NE(r.output.find("unzip-full"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("completed"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("sums-ok"), std::string::npos) << r.output;
  // The script ends by listing the disk, and the archive's name must not be in that list any more.
  EXPECT_EQ(r.output.find("big.zip"), std::string::npos) << r.output;
}

TEST_F(EngineRun, TooSmallForTheLargestFileIsNoRoomWithTheArchiveUnchanged) {
  fs::path disk = dir / "disk";
  NEED_TOOLS("zip", "unshare");
  if (!can_mount_tmpfs(disk)) GTEST_SKIP() << "needs root to mount a tmpfs";
  fs::path src = dir / "src";
  // huge.bin is stored last and so comes first, which is why the message can say that nothing was
  // committed before it. Its 8388608 bytes are shown as 8.4 MB in decimal units, while the 12 MiB
  // disk has less than 4 MiB left beside the archive.
  ASSERT_EQ(run("mkdir -p " + sh_quote(src.string()) + " && cd " + sh_quote(src.string()) +
                " && head -c 8388608 /dev/urandom > huge.bin && echo small > small.txt && zip -q0 ../big.zip small.txt "
                "huge.bin && sha256sum ../big.zip | cut -c1-64 > ../before")
                .status,
            0);
  std::string script = "D=" + sh_quote(disk.string()) + "; cp " + sh_quote((dir / "big.zip").string()) + " $D/; " +
                       drive_cmd("go", disk / "big.zip", disk / "out", dir / "state") +
                       " || echo code=$?; sha256sum $D/big.zip | cut -c1-64";
  Ran r = in_tmpfs(disk, "12m", script);
  EXPECT_NE(r.output.find("code=1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("has:NoRoom"), std::string::npos) << r.output;
  EXPECT_TRUE(std::regex_search(
      r.output, std::regex("not enough disk space to continue: 'huge.bin' requires 8.4 MB and [0-9.]+ [KM]B is "
                           "available \\(0 B reserved\\).\n[0-9.]+ [KM]B more is required. Nothing was committed "
                           "before it, so the archive is as it was. Free up space and run the same command again.")))
      << r.output;
  // The hash is printed by the script while the tmpfs still exists and compared with the one taken
  // of the archive before it was copied there.
  EXPECT_NE(r.output.find(read_file(dir / "before")), std::string::npos) << r.output;
}

// ------------------------------------------------------------ damaged data

// A zip of compressible files with one byte of `victim`'s deflated data flipped.
fs::path damaged_zip(const fs::path& base, const std::string& victim) {
  fs::path src = base / "src";
  Ran r = run("mkdir -p " + sh_quote(src.string()) + " && cd " + sh_quote(src.string()) +
              " && for n in a b c d; do seq 1 20000 | sed \"s/^/$n /\" > $n.txt; done && zip -q9 ../d.zip *.txt");
  EXPECT_EQ(r.status, 0) << r.output;
  fs::path archive = base / "d.zip";
  std::string py =
      "import zipfile,sys\n"
      "p=sys.argv[1]; z=zipfile.ZipFile(p); i=z.getinfo(sys.argv[2]); z.close()\n"
      "f=open(p,'r+b'); f.seek(i.header_offset+26); import struct\n"
      "n,e=struct.unpack('<HH',f.read(4)); off=i.header_offset+30+n+e+i.compress_size//2\n"
      "f.seek(off); b=f.read(1); f.seek(off); f.write(bytes([b[0]^0x55])); f.close()\n";
  // A zip's local header has 30 fixed bytes, with the lengths of the name and the extra field at
  // offset 26. The data starts after all of them, and half the compressed size further on lies
  // well inside it. XOR with 0x55 changes the byte whatever its value was.
  write_file(base / "flip.py", py);
  r = run("python3 " + sh_quote((base / "flip.py").string()) + " " + sh_quote(archive.string()) + " " + victim);
  EXPECT_EQ(r.status, 0) << r.output;
  return archive;
}

TEST_F(EngineRun, AFlippedByteIsDamagedDataAndTheBatchIsNotCut) {
  NEED_TOOLS("zip", "python3");
  fs::path archive = damaged_zip(dir.path(), "b.txt");
  const std::string before = sha(archive);
  fs::path out = dir / "out";
  auto [status, text] = go(archive, out, Options{});
  EXPECT_EQ(status, 1) << text;
  EXPECT_NE(text.find("has:DamagedData"), std::string::npos) << text;
  EXPECT_NE(text.find("extracting 'b.txt'"), std::string::npos) << text;
  // c.txt and d.txt lie behind b.txt in the archive and are whole, but they belong to the same
  // batch. Cutting them off before the failure would already change the hash.
  EXPECT_EQ(sha(archive), before);
}

TEST_F(EngineRun, SkipDamagedCompletesWithTheDamagedFileAndTheReport) {
  NEED_TOOLS("zip", "python3");
  fs::path archive = damaged_zip(dir.path(), "b.txt");
  fs::path out = dir / "out";
  Options o;
  o.skip_damaged = true;
  auto [status, text] = go(archive, out, o);
  ASSERT_EQ(status, 6) << text;
  EXPECT_FALSE(fs::exists(out / "b.txt"));
  for (const char* n : {"a.txt", "c.txt", "d.txt"}) EXPECT_TRUE(fs::exists(out / n)) << n;
  const std::string report = read_file(out / "kestrune-damaged-entries.txt");
  const std::string header =
      "Entries of d.zip that Kestrune did not extract whole (--skip-damaged).\nTheir data did not decode, twice in the "
      "same way. What decoded of an entry is saved under its name plus .damaged, never under its own name.\n";
  EXPECT_EQ(report.substr(0, header.size()), header) << report;
  uint64_t expected_size = fs::file_size(dir / "src/b.txt");
  std::string line;
  // What one flipped byte does to deflated data is not fixed here: decoding may break off with
  // something or nothing written, or run to the end with a wrong checksum. The test takes what is
  // on disk and checks that the report says the same.
  if (fs::exists(out / "b.txt.damaged")) {
    uint64_t saved = fs::file_size(out / "b.txt.damaged");
    // The report words a full length differently from a partial one. A file can have its full
    // length and still be damaged, when only the checksum shows it.
    std::string amount = saved == expected_size ? text::format("all {} bytes", saved)
                                                : text::format("{} of {} bytes", saved, expected_size);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, std::regex("b\\.txt: (.*) saved as b\\.txt\\.damaged \\((.*)\\)\n$")))
        << report;
    EXPECT_EQ(m[1].str(), amount);
    EXPECT_TRUE(m[2].str() == "the data does not match its checksum, so part of it is wrong" ||
                m[2].str() == "its data could not be decoded past that point" ||
                m[2].str() == "its data did not decode without a fault to the end")
        << m[2].str();
    EXPECT_NE(report.find("Their data was removed from the archive with the rest, so what is listed as saved here is "
                          "all that is left of them.\n\n"),
              std::string::npos);
  } else {
    EXPECT_NE(report.find(text::format("b.txt: nothing saved of {} bytes (", expected_size)), std::string::npos)
        << report;
  }
  EXPECT_FALSE(fs::exists(archive));
}

// ------------------------------------------------------------ pieces

TEST(EngineLinks, FailuresAreReportedTogetherWithTheFirstTen) {
  TempDir d;
  std::vector<journal::Link> links;
  // The even numbers are hard links and the odd ones symbolic, so the first two lines of the
  // message cover both wordings.
  for (int i = 0; i < 12; ++i) links.push_back(journal::Link{"l" + std::to_string(i), "t", i % 2 == 0});
  auto r = engine::make_links(links, d.path(), [](const journal::Link&) -> Result<void> { return fail("no"); });
  ASSERT_FALSE(r);
  std::string t = display(r.error());
  EXPECT_EQ(
      t.rfind("12 links could not be created or flushed:\n  'l0' (hard link to 't'): no\n  'l1' (symbolic link to "
              "'t'): no",
              0),
      0u)
      << t;
  // Of the 12 failures the first ten, l0 to l9, are named and two are counted. l10 is the
  // eleventh, so its name must be absent.
  EXPECT_NE(t.find("\n  and 2 more"), std::string::npos);
  EXPECT_EQ(t.find("'l10'"), std::string::npos);
  auto one = engine::make_links({links[0]}, d.path(), [](const journal::Link&) -> Result<void> { return fail("no"); });
  ASSERT_FALSE(one);
  EXPECT_EQ(display(one.error()).rfind("1 link could not be created or flushed:", 0), 0u);
}

TEST(EngineLinks, MakeLinkKeepsWhatIsNotOurs) {
  TempDir d;
  write_file(d / "target", "t");
  write_file(d / "taken", "mine");
  fs::create_directories(d / "folder");
  struct Case {
    journal::Link link;
    std::string error;  // empty: made
  };
  // Two ways of reading a target are covered: a symbolic link keeps its text as given, "../target"
  // seen from the folder new, while a hard link's target is found from the output folder. The
  // folder new does not exist and has to be made on the way.
  std::vector<Case> cases = {
      {{"taken", "target", false}, "a file of yours is already there. Move it away, then run again"},
      {{"taken", "target", true}, "a file of yours is already there. Move it away, then run again"},
      {{"folder", "target", false}, "a folder already exists at this location"},
      {{"new/soft", "../target", false}, ""},
      {{"hard", "target", true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.path.native());
    auto r = engine::make_link(d.path(), c.link);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << display(r.error());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(display(r.error()), c.error);
    }
  }
  EXPECT_EQ(read_file(d / "taken"), "mine");
  EXPECT_EQ(fs::read_symlink(d / "new/soft"), "../target");
  // True only when both names lead to the same file, so a copy would fail here.
  EXPECT_TRUE(fs::equivalent(d / "hard", d / "target"));
  // Made again after a stop: a link that is already there counts as made.
  EXPECT_TRUE(engine::make_link(d.path(), {"new/soft", "../target", false}));
  EXPECT_TRUE(engine::make_link(d.path(), {"hard", "target", true}));
  // Never through a link in the way.
  fs::create_symlink(d / "folder", d / "via");
  // The folder behind `via` exists and x is free in it, so nothing but the link in the path stands
  // in the way. The refusal must name that link and not x.
  auto through = engine::make_link(d.path(), {"via/x", "target", false});
  ASSERT_FALSE(through);
  EXPECT_EQ(display(through.error()), "'via' is a link, and this one would be created through it");
}

TEST(EngineDamage, TheReportTakesTheFirstFreeNameAndReusesItsOwn) {
  TempDir d;
  write_file(d / "kestrune-damaged-entries.txt", "someone else's\n");
  auto first = engine::replace_own_report("report\n", d.path());
  ASSERT_TRUE(first) << display(first.error());
  // The plain name holds text that is not this report, so it is left alone and the next number is
  // taken.
  EXPECT_EQ(first->filename(), "kestrune-damaged-entries-2.txt");
  auto again = engine::replace_own_report("report\n", d.path());
  ASSERT_TRUE(again);
  // The same text is found under the second name and taken for the report's own, so composing the
  // report again after a stop does not add a third file.
  EXPECT_EQ(*again, *first);
  EXPECT_FALSE(fs::exists(d / "kestrune-damaged-entries-3.txt"));
  for (int n = 3; n <= 99; ++n) write_file(d / ("kestrune-damaged-entries-" + std::to_string(n) + ".txt"), "x");
  // The plain name and the numbers 2 to 99 are all in use now. Number 2 holds "report\n", which is
  // not the text asked for here, so it does not count as this report's own either.
  auto full = engine::replace_own_report("other\n", d.path());
  ASSERT_FALSE(full);
  EXPECT_EQ(display(full.error()), text::format("every name from kestrune-damaged-entries.txt to "
                                                "kestrune-damaged-entries-99.txt is taken in {}",
                                                d.path()));
}

// The report goes into the output folder the run holds: one moved away and
// replaced by a link mid-run gets no report in the link's folder.
TEST(EngineDamage, TheReportIsNotWrittenThroughALinkInPlaceOfTheHeldFolder) {
  TempDir d;
  const fs::path out = d / "out";
  fs::create_directory(out);
  fs::create_directory(d / "other");
  auto held = platform::hold_output_folder(out, false);
  ASSERT_TRUE(held) << display(held.error());
  // The swap happens after the folder was taken hold of: the path now leads through a link to
  // another folder. Writing must fail instead of landing in either one, which the last two checks
  // confirm.
  fs::rename(out, d / "moved");
  fs::create_directory_symlink(d / "other", out);
  auto written = engine::replace_own_report("report\n", out);
  ASSERT_FALSE(written);
  EXPECT_NE(display(written.error()).find(platform::replaced_output_text(out)), std::string::npos)
      << display(written.error());
  EXPECT_TRUE(fs::is_empty(d / "other"));
  EXPECT_TRUE(fs::is_empty(d / "moved"));
}

TEST(EngineDamage, TheReportsHeaderFollowsTheJournal) {
  struct Case {
    bool keep;
    uint64_t saved;
    std::string sentence;
    std::string line;
  };
  // The sentence depends on whether the archive was kept and on whether anything was saved; the
  // line depends on the amount: 10 of 40, all 40, or nothing.
  std::vector<Case> cases = {
      {true, 10, "The archive was kept and still holds every one of them as it was.",
       "x/e.bin: 10 of 40 bytes saved as x/e.bin.damaged (the data does not match its checksum, so part of it is "
       "wrong)"},
      {false, 40,
       "Their data was removed from the archive with the rest, so what is listed as saved here is all that "
       "is left of them.",
       "x/e.bin: all 40 bytes saved as x/e.bin.damaged (the data does not match its checksum, so part of it is wrong)"},
      {false, 0, "Their data was removed from the archive with the rest, and nothing of them was saved.",
       "x/e.bin: nothing saved of 40 bytes (the data does not match its checksum, so part of it is wrong)"},
  };
  for (const Case& c : cases) {
    TempDir d;
    journal::Journal j;
    j.keep = c.keep;
    // A full path goes in, but the report's first line has only arch.zip, without the folder.
    j.parts = {{"/some/where/arch.zip", 100}};
    j.damaged = {journal::DamagedEntry{"x/e.bin", 40, c.saved, journal::DamageReason::Checksum, 0}};
    auto path = engine::compose_damaged_report(j, d.path());
    // Two questions in one: did composing succeed, and was there a report to write. Without
    // damaged entries, as at the end of this test, the first is yes and the second no.
    ASSERT_TRUE(path && *path);
    EXPECT_EQ(read_file(**path),
              "Entries of arch.zip that Kestrune did not extract whole (--skip-damaged).\nTheir data did not decode, "
              "twice in the same way. What decoded of an entry is saved under its name plus .damaged, never under its "
              "own name.\n" +
                  c.sentence + "\n\n" + c.line + "\n");
  }
  journal::Journal none;
  TempDir d;
  auto absent = engine::compose_damaged_report(none, d.path());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(EngineCommit, RenameIntoPlaceNeverReplacesUnlessAsked) {
  TempDir d;
  write_file(d / "w", "new");
  write_file(d / "f", "old");
  auto plain = engine::rename_into_place(d / "w", d / "f", false, false);
  ASSERT_FALSE(plain);
  EXPECT_NE(display(plain.error()).find("does not replace a file it did not create"), std::string::npos);
  auto back = engine::rename_into_place(d / "w", d / "f", false, true);
  ASSERT_FALSE(back);
  EXPECT_TRUE(holds<InTheWay>(back.error()));
  EXPECT_EQ(read_file(d / "f"), "old");
  // The two refusals must have left the new file under its working name, since this third call
  // renames that same file.
  ASSERT_TRUE(engine::rename_into_place(d / "w", d / "f", true, false));
  EXPECT_EQ(read_file(d / "f"), "new");
}

TEST(EngineCommit, TheReadBackChecksTable) {
  TempDir d;
  write_file(d / "ok", "hello");
  write_file(d / "long", "hello!");
  write_file(d / "changed", "hellO");
  fs::create_symlink("ok", d / "link");
  // The CRC of the five bytes "hello", which all the records of the table share. "changed" has the
  // right length and one wrong letter, so only the CRC can tell; "long" is caught by its length.
  const uint32_t crc = crc32_update(0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hello"), 5));
  engine::ReadBackContext ctx{d.path(), nullptr, false};
  std::vector<uint8_t> buf(engine::READ_BACK_BUFFER);
  struct Case {
    std::string path;
    std::string error;  // prefix; empty: passes
  };
  std::vector<Case> cases = {
      {"ok", ""},
      {"long",
       "'long' changed while it was extracted: the archive records 5 bytes, but the file has 6. The archive "
       "still holds it, so move it away and run the same command again"},
      {"changed",
       "'changed' does not read back as it was written: another program changed it, or the disk did not "
       "store it correctly. The archive still holds it, and nothing more was cut, so run the same command "
       "again to extract it again"},
      {"link", "'link' is no longer a file after it was extracted, but the archive has a file there."},
      {"gone",
       "'gone' disappeared while it was extracted. Antivirus software sometimes removes or quarantines files as "
       "they are written. The archive still holds it (5 bytes), and nothing more was cut."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // No prefix and a start of 0: the record covers the whole file, bytes 0 to 5, the end not
    // included.
    engine::ReadBackRecord rec{c.path, std::nullopt, 0, 5, crc, engine::NameKind::Final, std::nullopt};
    auto r = engine::check_read_back(rec, ctx, buf);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << display(r.error());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(display(r.error()).substr(0, c.error.size()), c.error);
    }
  }
  // Past a recorded prefix: which part differs is named.
  engine::ReadBackRecord tail{"changed", crc, 2, 5, 0, engine::NameKind::Final, std::nullopt};
  // The record's prefix CRC is that of all five letters while the prefix is just two bytes long,
  // so it cannot match; neither can the CRC of 0 for the rest. With both parts wrong, the message
  // has to mention the start as well.
  auto r = engine::check_read_back(tail, ctx, buf);
  ASSERT_FALSE(r);
  EXPECT_NE(display(r.error()).find("The 2 bytes at its start differ as well"), std::string::npos)
      << display(r.error());
}

// A file long enough that a parallel read-back reads it in pieces (16 MiB and
// more are split in pieces of 4 MiB): 40 MiB and an odd tail, so that the
// last piece is a short one, of bytes that differ from piece to piece.
constexpr size_t LARGE_READ_BACK = (size_t{40} << 20) + 12345;

std::string large_read_back_bytes() {
  std::string bytes(LARGE_READ_BACK, '\0');
  // A fixed seed, so every call gives the same bytes and a failure can be repeated. It must not be
  // zero, since shifting and XOR would then produce zeros for ever.
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (size_t i = 0; i < bytes.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The length is 41955385, which leaves 1 when divided by 8. The last round therefore copies
    // one byte and not eight, which would run past the end of the string.
    std::memcpy(bytes.data() + i, &x, std::min<size_t>(8, bytes.size() - i));
  }
  return bytes;
}

uint32_t crc_of(std::string_view bytes) {
  return crc32_update(0, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// The record of `bytes` written to `path` since byte `start`, with the CRC of
// the bytes before it.
engine::ReadBackRecord record_of(std::string_view path, std::string_view bytes, uint64_t start = 0) {
  engine::ReadBackRecord r;
  r.path = path;
  // The prefix CRC is set only when there is a prefix. A file written from its first byte has
  // none, which is not the same as a CRC of zero.
  if (start) r.prefix_crc = crc_of(bytes.substr(0, start));
  r.start = start;
  r.end = bytes.size();
  r.crc = crc_of(bytes.substr(start));
  return r;
}

// The message of the sequential check of the same record, which the split
// read-back must give word for word.
std::string sequential_message(const engine::ReadBackRecord& rec, const engine::ReadBackContext& ctx) {
  // An empty string means that the check passed. Comparing with this result ties the parallel
  // read-back to the sequential one, so a new wording there needs no change in these tests.
  std::vector<uint8_t> buf(engine::READ_BACK_BUFFER);
  auto r = engine::check_read_back(rec, ctx, buf);
  return r ? std::string() : display(r.error());
}

using ReadBackBatches = std::vector<std::vector<engine::ReadBackRecord>>;

engine::ReadBackList list_of(const std::vector<engine::ReadBackRecord>& records) {
  engine::ReadBackList list;
  for (const engine::ReadBackRecord& r : records) list.push_back(r);
  return list;
}

TEST(EngineCommit, AParallelReadBackSplitsALargeFileAndItPasses) {
  TempDir d;
  const std::string bytes = large_read_back_bytes();
  write_file(d / "big", bytes);
  write_file(d / "small", "hello");
  engine::ReadBackContext ctx{d.path(), nullptr, false};
  const engine::ReadBackRecord big = record_of("big", bytes);
  // Past a part already committed, the pieces start at `start`.
  const engine::ReadBackRecord tail = record_of("big", bytes, (uint64_t{3} << 20) + 7);
  const engine::ReadBackRecord small = record_of("small", "hello");
  // Alone (a batch of one large file), and among small files.
  for (const auto& records : ReadBackBatches{{big}, {tail}, {small, big, small, tail}}) {
    const std::optional<uint64_t> before = bytes_read_so_far();
    auto r = engine::read_back_files(list_of(records), ctx, true);
    EXPECT_TRUE(r) << display(r.error());
    const std::optional<uint64_t> after = bytes_read_so_far();
    // The counter covers the whole process and may be unavailable, hence the optional values. Only
    // the batches of one record are measured, where the expected amount is simply the length of
    // that record.
    if (records.size() == 1 && before && after) {
      // Once; on top, only small reads such as /proc/self/io and what the
      // pool reads of the system as it starts.
      const uint64_t once = records[0].end - records[0].start;
      EXPECT_GE(*after - *before, once);
      // An allowance of 1 MiB is far less than the file, so reading anything like the whole of it
      // twice would show. It is also less than the 3 MiB in front of `tail`, so reading that
      // committed part would be noticed as well.
      EXPECT_LT(*after - *before, once + (uint64_t{1} << 20));
    }
  }
  // A CRC that is off for the whole file fails however it is read.
  engine::ReadBackRecord wrong = big;
  // The file on disk is right and the record is wrong. The pieces all read without an error, and
  // only their combined CRC gives the difference away.
  wrong.crc ^= 1;
  auto r = engine::read_back_files({wrong}, ctx, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), sequential_message(wrong, ctx));
}

TEST(EngineCommit, AParallelReadBackFindsOneByteChangedInAMiddlePiece) {
  TempDir d;
  const std::string written = large_read_back_bytes();
  const engine::ReadBackRecord big = record_of("big", written);
  const engine::ReadBackRecord tail = record_of("big", written, (uint64_t{3} << 20) + 7);
  const engine::ReadBackRecord small = record_of("small", "hello");
  std::string bytes = written;
  bytes[(size_t{21} << 20) + 5] ^= 0x20;  // inside the sixth piece of eleven
  // The records were made from the bytes as written, while the disk gets the changed ones, as if
  // another program had touched the file in between.
  write_file(d / "big", bytes);
  write_file(d / "small", "hello");
  engine::ReadBackContext ctx{d.path(), nullptr, false};
  const std::string expected =
      "'big' does not read back as it was written: another program changed it, or the disk did not store it "
      "correctly. The archive still holds it, and nothing more was cut, so run the same command again to extract it "
      "again";
  // Checks the yardstick first: if the sequential message were different, the comparisons below
  // would not test what they claim to.
  ASSERT_EQ(sequential_message(big, ctx), expected);
  for (const auto& records : ReadBackBatches{{big}, {small, big, small}}) {
    auto r = engine::read_back_files(list_of(records), ctx, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), expected);
  }
  // Past a committed part whose bytes are as written: the message says so.
  const std::string past = sequential_message(tail, ctx);
  // 3 MiB is 3145728 bytes, and 7 more give 3145735, the start of the record. The changed byte
  // lies far behind it and the part before is as written, so the message can say where the
  // difference begins.
  EXPECT_NE(past.find("It differs past byte 3145735, which the archive still holds"), std::string::npos) << past;
  auto r = engine::read_back_files({tail}, ctx, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), past);
}

TEST(EngineCommit, AParallelReadBackOfALargeFileChecksItsStateFirst) {
  TempDir d;
  const std::string bytes = large_read_back_bytes();
  // One byte short, and every byte it has is right. The message must speak of the two lengths, so
  // the length is checked rather than left to come out as a CRC that does not match.
  write_file(d / "short", bytes.substr(0, bytes.size() - 1));
  fs::create_symlink("short", d / "link");
  engine::ReadBackContext ctx{d.path(), nullptr, false};
  struct Case {
    std::string path;
    std::string error;  // prefix
  };
  const std::vector<Case> cases = {
      {"short",
       "'short' changed while it was extracted: the archive records 41955385 bytes, but the file has "
       "41955384. The archive still holds it, so move it away and run the same command again"},
      {"link", "'link' is no longer a file after it was extracted, but the archive has a file there."},
      {"gone",
       "'gone' disappeared while it was extracted. Antivirus software sometimes removes or quarantines files "
       "as they are written. The archive still holds it (41955385 bytes), and nothing more was cut."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const engine::ReadBackRecord rec = record_of(c.path, bytes);
    auto r = engine::read_back_files({rec}, ctx, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()).substr(0, c.error.size()), c.error);
    // The table holds only the start of each message; this compares the whole of it, word for
    // word, with the sequential check.
    EXPECT_EQ(display(r.error()), sequential_message(rec, ctx));
  }
}

TEST(EngineCommit, AStopBeforeAParallelReadBackOfALargeFileInterruptsIt) {
  TempDir d;
  const std::string bytes = large_read_back_bytes();
  write_file(d / "big", bytes);
  write_file(d / "small", "hello");
  // Already set before the read-back begins, so the outcome does not depend on how the threads are
  // scheduled. The context keeps a pointer to it, so it has to outlive the calls.
  std::atomic<bool> stop{true};
  engine::ReadBackContext ctx{d.path(), &stop, false};
  const engine::ReadBackRecord big = record_of("big", bytes);
  const engine::ReadBackRecord small = record_of("small", "hello");
  for (const auto& records : ReadBackBatches{{big}, {small, big, small}}) {
    const std::optional<uint64_t> before = bytes_read_so_far();
    auto r = engine::read_back_files(list_of(records), ctx, true);
    const std::optional<uint64_t> after = bytes_read_so_far();
    ASSERT_FALSE(r);
    // An interruption comes back as an error too, but as one that can be told apart: the files may
    // be perfectly good, they were just not checked.
    EXPECT_TRUE(engine::is_interrupted(r.error())) << display(r.error());
    EXPECT_EQ(display(r.error()), "interrupted");
    // The stop is looked at before every read: nothing of the files is read.
    if (before && after) {
      EXPECT_LT(*after - *before, uint64_t{1} << 20);
    }
  }
}

// A pack restore finds the user's file where the archive has a link: the file
// is recorded, held, and comes back under its own name; the link takes a
// numbered name beside it.
TEST(EngineFinish, APackRestoreKeepsTheFileInTheWayOfALink) {
  TempDir d;
  const fs::path out = d / "out";
  fs::create_directories(out / "sub");
  write_file(out / "sub/ln", "the user's own\n");
  fs::create_symlink("t.txt", out / "there");
  journal::Journal j;
  j.shared = true;
  j.output = out;
  // One link for each situation: a file of the user's at its name, the very same link already
  // there, and a free name.
  j.links = {journal::Link{"sub/ln", "../t.txt", false}, journal::Link{"there", "t.txt", false},
             journal::Link{"new", "t.txt", false}};
  // The archive itself is not created: only the place of the journal, derived from its path, is
  // needed here.
  const journal::Paths paths = journal::paths_for_archive(d / "a.zip");
  auto renames = engine::complete_extraction(j, paths, out);
  ASSERT_TRUE(renames) << display(renames.error());
  using Renames = std::vector<std::pair<std::string, std::string>>;
  // Just the link that met a file is listed. "there" was already the right link and counts as
  // made, and "new" had nothing in its way.
  EXPECT_EQ(*renames, (Renames{{"sub/ln", "sub/ln (2)"}}));
  EXPECT_EQ(read_file(out / "sub/ln"), "the user's own\n");
  // The numbered link lies in the same folder, so the relative target is still right as it stands.
  EXPECT_EQ(fs::read_symlink(out / "sub/ln (2)"), "../t.txt");
  EXPECT_EQ(fs::read_symlink(out / "there"), "t.txt");
  EXPECT_EQ(fs::read_symlink(out / "new"), "t.txt");
  // symlink_status looks at the name itself, so even a link left there that points nowhere would
  // be found.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / ".kestrune-replaced")));
  ASSERT_TRUE(j.replace);
  EXPECT_EQ(j.replace->both, std::vector<fs::path>{"sub/ln"});
  // Taken from disk and not from `j`: after a stop halfway, the file on disk is what the next run
  // would have to work from.
  auto saved = journal::decode(read_file(paths.journal));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->replace, j.replace) << "recorded before anything moved";
}

}  // namespace
