// Reopening an extraction from its journal, the keep reasons, the output
// paths earlier attempts left, the restart-point analysis; and, end to end
// through engine::run, a stop by SIGINT and a crash between the journal's
// save and the cut, each resumed to a tree equal to unzip's, and the replace
// policies keeping every user file across a stop.
//
// The test binary doubles as the driver of one run: with
// KESTRUNE_RESUME_DRIVE set it starts the extraction, or resumes it from its
// journal through engine::check_kept_volumes, and exits.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/archive/open.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/finish.hpp"
#include "core/engine/open.hpp"
#include "core/engine/plan.hpp"
#include "core/engine/replace.hpp"
#include "core/engine/resume.hpp"
#include "core/engine/run.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/records/folders.hpp"
#include "core/records/journal.hpp"
#include "core/records/state.hpp"
#include "support/fake_reader.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using archive::EntryKind;

// ------------------------------------------------------------ the driver

std::atomic<bool> g_stop{false};
// The handler only stores to an atomic flag, as little else may be done in a signal handler.
// make_run gives the run a pointer to the same flag.
extern "C" void on_sigint(int) { g_stop.store(true); }

// Raises SIGINT at the process itself after the n-th cut it hears of.
class CutSink final : public engine::ProgressSink {
 public:
  // With 0 no signal is raised, because the counter is incremented before the comparison and so
  // starts at 1.
  explicit CutSink(int sigint_at) : at_(sigint_at) {}
  // finish and update go through report, so a cut is counted whichever of the three calls
  // announces it.
  void finish(uint64_t v) override { report(v); }
  void update(uint64_t v) override { report(v); }
  void report(uint64_t) override {
    // The test is for equality, so later cuts raise no second signal.
    if (++cuts_ == at_) ::kill(::getpid(), SIGINT);
  }

 private:
  int at_;
  int cuts_ = 0;
};

// A variable that is set but empty gives the empty string, not the fallback.
const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The session and the journal are moved in, so a caller must take what it needs from them
// beforehand.
engine::ExtractionRun make_run(engine::Session session, journal::Journal j, const journal::Paths& paths) {
  engine::ExtractionRun run;
  run.session = std::move(session);
  run.journal = std::move(j);
  run.paths = paths;
  // g_stop is a global that no shared_ptr may delete, so the deleter does nothing.
  run.stop = std::shared_ptr<const std::atomic<bool>>(&g_stop, [](const std::atomic<bool>*) {});
  run.bytes_sink = std::make_unique<engine::NullSink>();
  // Unset, the variable reads as "0" and the run is never interrupted.
  run.archive_sink = std::make_unique<CutSink>(std::atoi(env_or("KESTRUNE_RESUME_SIGINT_AT_CUT", "0")));
  return run;
}

// The tests compare this text exactly, with the renames in the order the run recorded them, as in
// "completed renamed d19/f5.txt -> d19/f5 (2).txt".
std::string describe(const engine::RunOutcome& outcome) {
  if (std::holds_alternative<engine::Paused>(outcome)) return "paused";
  if (const auto* f = std::get_if<engine::Failed>(&outcome)) return "failed: " + display(f->error);
  // std::get throws if the outcome is none of the three known kinds, so a new kind cannot pass for
  // a completed run.
  const auto& c = std::get<engine::Completed>(outcome);
  std::string out = "completed";
  for (const auto& [entry, renamed] : c.renames) out += " renamed " + entry + " -> " + renamed;
  return out;
}

// The archive is opened first because the journal's options are filled from the session: its kind,
// the end of its data, the bytes remaining and the folder records.
Result<std::string> drive_start(const fs::path& archive, const fs::path& output) {
  engine::Session session = TRY(engine::open_for_extraction(archive, true, std::nullopt, std::nullopt, nullptr));
  const journal::Paths paths = journal::paths_for_archive(archive);
  journal::StartOptions start;
  start.output = output;
  start.kind = session.kind;
  start.tail_start = session.data_end;
  start.total_size = engine::remaining_bytes(session);
  start.folders = folders::new_folder_records(session.units, output);
  const std::string policy = env_or("KESTRUNE_RESUME_POLICY", "");
  // The listing is taken before the run writes anything; later, extracted files would be counted
  // as the user's own.
  const std::vector<fs::path> existing = replace::list_existing(session.units, output);
  if (!policy.empty()) {
    TRY(replace::check_replaceable(session.units, output, existing, false));
    // "skip" puts the existing files into keep and "both" puts them into both. "replace" leaves
    // the two lists empty, which still differs from having no policy, where start.replace stays
    // unset.
    journal::Replace r;
    if (policy == "skip") r.keep = existing;
    if (policy == "both") r.both = existing;
    start.replace = r;
  }
  // The journal is begun from the session's storage, so this has to come before the session is
  // moved into the run.
  journal::Journal j = TRY(journal::begin(paths, *session.storage, start));
  return describe(engine::run(make_run(std::move(session), std::move(j), paths)));
}

// With run_it false the function only reopens and reports; writable is handed on to the reopening
// checks.
Result<std::string> drive_resume(const fs::path& archive, bool writable, bool run_it) {
  const journal::Paths paths = journal::paths_for_archive(archive);
  journal::Checked checked = TRY(journal::check_version(paths));
  journal::Journal j = std::move(checked.journal);
  // A journal marked done has only its finishing steps left, so the archive is not reopened as a
  // session.
  if (j.done) {
    auto done = TRY(engine::finish(std::move(j), paths));
    return describe(done);
  }
  engine::Session session = TRY(engine::check_kept_volumes(j, checked.tail, writable, std::nullopt, nullptr, false));
  if (!run_it) {
    struct stat st;
    ::stat(archive.c_str(), &st);
    // Both lengths are printed so that a test can see an owed cut: the file is then longer than
    // the committed length.
    return text::format("units {} length {} committed {}", static_cast<uint64_t>(session.units.size()),
                        static_cast<uint64_t>(st.st_size), j.committed_len);
  }
  // What an uncommitted batch left at the output paths is this run's to redo.
  for (const engine::OutputPath& o : engine::collect_output_paths(session, j.output, false))
    if (::unlink(o.path.c_str()) != 0) return fail(Error::last_os_error().context("removing {}", o.path));
  // The output paths were collected from the session in the loop above, so the move has to come
  // after it.
  return describe(engine::run(make_run(std::move(session), std::move(j), paths)));
}

const int driver_hook = [] {
  const char* mode = std::getenv("KESTRUNE_RESUME_DRIVE");
  if (!mode) return 0;
  struct sigaction sa {};
  // The handler must be in place before a run starts, since the default action of SIGINT would
  // kill the process and leave no chance to pause.
  sa.sa_handler = on_sigint;
  ::sigaction(SIGINT, &sa, nullptr);
  const fs::path archive = env_or("KESTRUNE_RESUME_ARCHIVE", "");
  const fs::path output = env_or("KESTRUNE_RESUME_OUTPUT", "");
  Result<std::string> r;
  const std::string m = mode;
  // The journal's existence decides between starting and resuming, so a test issues the same
  // command twice, as a user would.
  if (m == "go")
    r = journal::exists(journal::paths_for_archive(archive)) ? drive_resume(archive, true, true)
                                                             : drive_start(archive, output);
  else if (m == "reopen") r = drive_resume(archive, std::string(env_or("KESTRUNE_RESUME_WRITABLE", "0")) == "1", false);
  // The temporary string behind c_str lives until the end of this whole statement, so printf may
  // still read it.
  std::printf("%s\n", r ? r->c_str() : ("error: " + display(r.error())).c_str());
  std::fflush(stdout);
  // A run that paused or failed is still described by a string and exits with 0; only an error in
  // the Result gives 2. The tests therefore check the output as well as the status.
  std::_Exit(r ? 0 : 2);
}();

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// The extra assignments in env are spliced in unquoted so that one string can hold several; their
// values must need no quoting. The leading "env" command lets strace start the line directly, as
// it could not run bare shell assignments.
std::string drive(const std::string& mode, const fs::path& archive, const fs::path& output, const fs::path& state,
                  const std::string& env = "") {
  return "env " + env + " KESTRUNE_RESUME_DRIVE=" + mode + " KESTRUNE_RESUME_ARCHIVE=" + sh_quote(archive.string()) +
         " KESTRUNE_RESUME_OUTPUT=" + sh_quote(output.string()) + " XDG_STATE_HOME=" + sh_quote(state.string()) + " " +
         sh_quote(self_exe());
}

// A file that cannot be examined counts as 0 bytes, the same as an empty one.
uint64_t size_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}

// 100 files in 20 folders, zipped in the order d0, d0/f1, ..., d19/f5
// (named one by one: a folder's listing order is the file system's). With
// batches of 32 units its 120 entries are four batches.
constexpr int PER_FOLDER = 5;
// The 20 folders and 100 files make batches of 32, 32, 32 and 24 units, so a stop after the first
// cut leaves real work for the resume.
fs::path make_zip_120(const fs::path& base) {
  const fs::path src = base / "src";
  const std::string k_range = "$(seq 1 " + std::to_string(PER_FOLDER) + ")";
  // The second line of each file is a zero padded to a width of (k * 37) % 900, so f1 gets 37
  // digits and f5 gets 185. The names reach zip through -@, which stores them in the order given.
  Ran r = run("set -e; mkdir -p " + sh_quote(src.string()) + " && cd " + sh_quote(src.string()) +
              " && for d in $(seq 0 19); do mkdir d$d; for k in " + k_range +
              "; do"
              " printf 'entry %s of folder %s\\n%0*d\\n' $k $d $(( (k * 37) % 900 )) 0 > d$d/f$k.txt; done; done"
              " && for d in $(seq 0 19); do echo d$d; for k in " +
              k_range +
              "; do echo d$d/f$k.txt; done; done"
              " | zip -q ../big.zip -@");
  EXPECT_EQ(r.status, 0) << r.output;
  fs::remove_all(src);
  return base / "big.zip";
}

// The caller has to keep the result in a named variable: a discarded guard would be destroyed at
// once, before the test has run anything.
ScopedThresholds four_batches() {
  Thresholds t;
  t.batch_units = 32;
  return ScopedThresholds(t);
}

// The tree from unzip is the reference, made by a program that shares none of the tested code. It
// must be extracted before the first run, which shortens the archive.
fs::path unzip_tree(const fs::path& archive, const fs::path& into) {
  Ran r = run("mkdir -p " + sh_quote(into.string()) + " && unzip -q " + sh_quote(archive.string()) + " -d " +
              sh_quote(into.string()));
  EXPECT_EQ(r.status, 0) << r.output;
  return into;
}

// Equal trees give an empty string. A diff that fails without printing anything still gives
// "differ", so trouble with the command cannot pass for equality.
std::string diff_trees(const fs::path& a, const fs::path& b) {
  Ran r = run("diff -r " + sh_quote(a.string()) + " " + sh_quote(b.string()) + " 2>&1");
  return r.status == 0 ? std::string() : r.output.empty() ? std::string("differ") : r.output;
}

// ASSERT cannot be used in a function that returns a value, so an undecodable journal is recorded
// as a failure and an empty one returned.
journal::Journal read_journal(const fs::path& archive) {
  auto decoded = journal::decode(read_file(archive.string() + ".kestrune"));
  EXPECT_TRUE(decoded.has_value());
  return decoded ? *decoded : journal::Journal{};
}

// ------------------------------------------------------------ end to end

TEST(ResumeEndToEnd, SigintLeavesAJournalAndAShorterArchiveAndTheSameRunCompletes) {
  NEED_TOOLS("zip", "unzip");
  TempDir dir;
  auto lowered = four_batches();
  const fs::path archive = make_zip_120(dir.path());
  const fs::path ref = unzip_tree(archive, dir / "ref");
  // The length is noted now because the run cuts the archive as it goes.
  const uint64_t length = size_of(archive);
  const fs::path out = dir / "out";
  Ran first = run(drive("go", archive, out, dir / "state", "KESTRUNE_RESUME_SIGINT_AT_CUT=1"));
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(first.output, "paused\n");
  ASSERT_TRUE(fs::exists(archive.string() + ".kestrune"));
  const uint64_t shorter = size_of(archive);
  EXPECT_LT(shorter, length);
  // After an orderly stop the file and the journal agree: the archive ends exactly at the
  // committed length, and no cut is owed.
  EXPECT_EQ(read_journal(archive).committed_len, shorter);

  // The signal variable is not set this time, so the resumed run goes through to its end.
  Ran second = run(drive("go", archive, out, dir / "state"));
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(second.output, "completed\n");
  EXPECT_EQ(diff_trees(out, ref), "");
  // A finished extraction in place has used up the archive, and the journal goes with it.
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(archive.string() + ".kestrune"));
}

TEST(ResumeEndToEnd, ACrashBetweenTheSaveAndTheCutIsCompletedOnReopening) {
  NEED_TOOLS("zip", "unzip", "strace");
  TempDir dir;
  auto lowered = four_batches();
  const fs::path archive = make_zip_120(dir.path());
  const fs::path ref = unzip_tree(archive, dir / "ref");
  const uint64_t length = size_of(archive);
  const fs::path out = dir / "out";
  // strace kills the process at its first ftruncate. That the journal can be read afterwards and
  // the file has its full length shows the order: save first, cut second.
  Ran killed = run("strace -f -qq -o /dev/null -e trace=ftruncate -e inject=ftruncate:signal=KILL:when=1 " +
                   drive("go", archive, out, dir / "state"));
  EXPECT_NE(killed.status, 0) << killed.output;
  const journal::Journal saved = read_journal(archive);
  // Without a committed length below the file's length there would be no missed cut, and the rest
  // of the test would prove nothing.
  ASSERT_LT(saved.committed_len, length);
  EXPECT_EQ(size_of(archive), length) << "the journal was saved, the cut never made";

  Ran looked = run(drive("reopen", archive, out, dir / "state", "KESTRUNE_RESUME_WRITABLE=0"));
  ASSERT_EQ(looked.status, 0) << looked.output;
  EXPECT_EQ(size_of(archive), length) << "reopening to look changes nothing";

  // Reopening to go on leaves the missed cut to the run, after every check
  // that could still refuse.
  Ran reopened = run(drive("reopen", archive, out, dir / "state", "KESTRUNE_RESUME_WRITABLE=1"));
  ASSERT_EQ(reopened.status, 0) << reopened.output;
  EXPECT_EQ(size_of(archive), length) << "nothing is cut before the run";
  EXPECT_NE(reopened.output.find(text::format("length {} committed {}", length, saved.committed_len)),
            std::string::npos)
      << reopened.output;

  // The run makes the owed cut itself and extracts the remaining batches; the comparison covers
  // the files written before the kill as well as those after it.
  Ran finished = run(drive("go", archive, out, dir / "state"));
  ASSERT_EQ(finished.status, 0) << finished.output;
  EXPECT_EQ(finished.output, "completed\n");
  EXPECT_EQ(diff_trees(out, ref), "");
}

// The replace policies, with a stop after the first cut and a resume.
TEST(ResumeEndToEnd, ReplacePoliciesKeepEveryUserFileAcrossAStop) {
  NEED_TOOLS("zip", "unzip");
  // Each policy gets its own directory and archive, since a completed run consumes the archive.
  for (const std::string policy : {"replace", "skip", "both"}) {
    SCOPED_TRACE(policy);
    TempDir dir;
    auto lowered = four_batches();
    const fs::path archive = make_zip_120(dir.path());
    const fs::path ref = unzip_tree(archive, dir / "ref");
    const fs::path out = dir / "out";
    // User files in the way: one at the end of the archive (first batch),
    // one at its start (last batch).
    put(out / "d19/f5.txt", "the user's own f5\n");
    put(out / "d0/f1.txt", "the user's own f1\n");
    // No entry has this name, so no policy may move or change the file.
    put(out / "mine.txt", "not in the archive\n");
    Ran first = run(drive("go", archive, out, dir / "state",
                          "KESTRUNE_RESUME_POLICY=" + policy + " KESTRUNE_RESUME_SIGINT_AT_CUT=1"));
    ASSERT_EQ(first.status, 0) << first.output;
    ASSERT_EQ(first.output, "paused\n");
    // Both user files are already aside, although the batch holding d0/f1.txt has not been
    // extracted yet. The moving is therefore complete before the first stop and does not follow
    // the batches.
    EXPECT_EQ(read_file(out / ".kestrune-replaced/d19/f5.txt"), "the user's own f5\n");
    EXPECT_EQ(read_file(out / ".kestrune-replaced/d0/f1.txt"), "the user's own f1\n");
    EXPECT_EQ(read_file(out / "mine.txt"), "not in the archive\n");

    // No policy is passed here, and drive_resume does not read the variable, so the choice has to
    // come from the journal.
    Ran second = run(drive("go", archive, out, dir / "state"));
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_FALSE(fs::exists(out / ".kestrune-replaced")) << "removed at the end";
    EXPECT_EQ(read_file(out / "mine.txt"), "not in the archive\n");
    if (policy == "replace") {
      EXPECT_EQ(second.output, "completed\n");
      // Only d0 is compared as a tree, because mine.txt at the top of the output would make a
      // comparison of the whole differ.
      EXPECT_EQ(diff_trees(out / "d0", ref / "d0"), "");
      EXPECT_EQ(read_file(out / "d19/f5.txt"), read_file(ref / "d19/f5.txt"));
    } else if (policy == "skip") {
      EXPECT_EQ(second.output, "completed\n");
      EXPECT_EQ(read_file(out / "d19/f5.txt"), "the user's own f5\n");
      EXPECT_EQ(read_file(out / "d0/f1.txt"), "the user's own f1\n");
      // An entry with no user file in its way is still extracted under "skip".
      EXPECT_EQ(read_file(out / "d5/f5.txt"), read_file(ref / "d5/f5.txt"));
    } else {
      // The rename in d19 comes first because extraction works from the end of the archive towards
      // its start.
      EXPECT_EQ(second.output, "completed renamed d19/f5.txt -> d19/f5 (2).txt renamed d0/f1.txt -> d0/f1 (2).txt\n");
      EXPECT_EQ(read_file(out / "d19/f5.txt"), "the user's own f5\n");
      EXPECT_EQ(read_file(out / "d19/f5 (2).txt"), read_file(ref / "d19/f5.txt"));
      EXPECT_EQ(read_file(out / "d0/f1 (2).txt"), read_file(ref / "d0/f1.txt"));
    }
  }
}

// ------------------------------------------------------------ reopening refusals

struct Started {
  TempDir dir;
  fs::path archive;
  fs::path out;
  // The size of the archive before any cut, against which later sizes are compared.
  uint64_t length = 0;
};

// Builds a ZIP of six files, 300 to 305 bytes long before compression, and begins a journal for it
// without extracting anything. The tests then edit that journal to stage a state. Null means that
// one of the steps failed.
std::unique_ptr<Started> start_small(bool keep) {
  auto s = std::make_unique<Started>();
  const fs::path src = s->dir / "src";
  for (int i = 0; i < 6; ++i) put(src / ("f" + std::to_string(i) + ".txt"), std::string(300 + i, 'a' + i));
  s->archive = s->dir / "a.zip";
  if (run("cd " + sh_quote(src.string()) + " && zip -q " + sh_quote(s->archive.string()) + " f*.txt").status != 0)
    return nullptr;
  s->out = s->dir / "out";
  // The session ends with this function, so a test reopens the archive without a handle left over
  // from here.
  auto session = engine::open_for_extraction(s->archive, true, std::nullopt, std::nullopt, nullptr);
  if (!session) return nullptr;
  journal::StartOptions start;
  start.output = s->out;
  start.kind = session->kind;
  start.tail_start = session->data_end;
  start.keep = keep;
  if (!journal::begin(journal::paths_for_archive(s->archive), *session->storage, start)) return nullptr;
  s->length = size_of(s->archive);
  return s;
}

// Goes through the same two checks as the driver, the journal's version and then the volumes, but
// inside the test process, so that the session or the error can be examined directly.
Result<engine::Session> reopen(const fs::path& archive, bool writable, bool whole = false) {
  journal::Checked checked = TRY(journal::check_version(journal::paths_for_archive(archive)));
  return engine::check_kept_volumes(checked.journal, checked.tail, writable, std::nullopt, nullptr, whole);
}

// The function returns void because ASSERT requires it. A failure leaves only this helper; the
// calling test goes on.
void save_journal(const fs::path& archive, const journal::Journal& j) {
  ASSERT_TRUE(journal::save(j, journal::paths_for_archive(archive)));
}

class KeptVolumes : public ::testing::Test {
 protected:
  // These tests reopen archives in their own process, so the state directory is set here and not
  // on a command line. Each test has its own.
  void SetUp() override { ::setenv("XDG_STATE_HOME", (state.path() / "s").c_str(), 1); }
  TempDir state;
};

TEST_F(KeptVolumes, ReopeningDropsTheCommittedUnitsAndCompletesAMissedCut) {
  NEED_TOOLS("zip");
  auto s = start_small(false);
  ASSERT_TRUE(s);
  auto fresh = reopen(s->archive, false);
  ASSERT_TRUE(fresh) << display(fresh.error());
  ASSERT_EQ(fresh->units.size(), 6u);
  // The units are listed from the end of the archive, so a cut at the start of units[2] takes
  // units 0, 1 and 2 and leaves the last three of the list.
  const uint64_t cut = fresh->units[2].start;
  // Assigning an error destroys the session and lets go of the archive before the journal is
  // changed and the archive reopened.
  fresh = std::unexpected(Error("closed"));

  // A commit of two units was saved; the crash came before the cut.
  journal::Journal j = read_journal(s->archive);
  // Only the journal changes and the file keeps its full length, which is the state a crash
  // between the save and the cut leaves.
  j.committed_len = cut;
  save_journal(s->archive, j);
  auto looked = reopen(s->archive, false);
  ASSERT_TRUE(looked) << display(looked.error());
  EXPECT_EQ(looked->units.size(), 3u) << "units 0 to 2 lie at and past the cut";
  EXPECT_EQ(size_of(s->archive), s->length);
  EXPECT_TRUE(looked->moved_aside) << "no replace policy: nothing to move";
  looked = std::unexpected(Error("closed"));

  // Reopened to go on, the missed cut waits for the caller's checks.
  auto continued = reopen(s->archive, true);
  ASSERT_TRUE(continued) << display(continued.error());
  // The committed units are already gone from the list although their bytes are still in the file.
  EXPECT_EQ(continued->units.size(), 3u);
  EXPECT_EQ(size_of(s->archive), s->length);
  EXPECT_EQ(continued->pending.cut_to, std::optional<uint64_t>(cut));
  ASSERT_EQ(continued->pending.released.size(), 3u) << "the entries of units 0 to 2";
  // Performs the owed cut and clears cut_to, so the session no longer counts it as pending.
  ASSERT_TRUE(engine::complete_pending_cut(*continued));
  EXPECT_EQ(size_of(s->archive), cut);
  EXPECT_FALSE(continued->pending.cut_to);
  continued = std::unexpected(Error("closed"));

  // Whole: every unit the reader lists, none dropped at the cut.
  auto whole = reopen(s->archive, false, true);
  ASSERT_TRUE(whole) << display(whole.error());
  EXPECT_EQ(whole->units.size(), 6u);
}

TEST_F(KeptVolumes, Refusals) {
  NEED_TOOLS("zip");
  {
    auto s = start_small(false);
    ASSERT_TRUE(s);
    journal::Journal j = read_journal(s->archive);
    // The journal claims length - 10 while the file is truncated to length - 11. A file longer
    // than the committed length only has a cut outstanding, but one byte too few means that
    // entries not yet extracted have lost data.
    j.committed_len = s->length - 10;
    save_journal(s->archive, j);
    ::truncate(s->archive.c_str(), static_cast<off_t>(s->length - 11));
    auto r = reopen(s->archive, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), s->archive.string() + " is shorter than Kestrune left it and will not be modified");
  }
  {
    auto s = start_small(false);
    ASSERT_TRUE(s);
    auto fresh = reopen(s->archive, false);
    ASSERT_TRUE(fresh);
    // Committing up to units[1] makes units[2] the next to extract, so a partial file recorded for
    // units[3] contradicts the journal's own cut.
    const uint64_t cut = fresh->units[1].start;
    journal::Journal j = read_journal(s->archive);
    j.committed_len = cut;
    stream::Resume resume;
    resume.unit = fresh->units[3].start;  // not the next unit
    resume.written = 10;
    j.resume = resume;
    fresh = std::unexpected(Error("closed"));
    save_journal(s->archive, j);
    auto r = reopen(s->archive, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), "the journal of " + s->archive.string() +
                                      " records a partially extracted file that is not the next one in the archive. "
                                      "The archive will not be modified");
    // The archive was opened to go on, with a cut owed, and still keeps its length: the refusal
    // comes before any change.
    EXPECT_EQ(size_of(s->archive), s->length) << "nothing cut";
  }
  {
    // A restart point at the cut lies past the next entry's bytes: punching
    // up to it would free bytes nothing was extracted from.
    auto s = start_small(false);
    ASSERT_TRUE(s);
    auto fresh = reopen(s->archive, false);
    ASSERT_TRUE(fresh);
    journal::Journal j = read_journal(s->archive);
    j.committed_len = fresh->units[1].start;
    stream::Resume resume;
    resume.unit = fresh->units[2].start;
    resume.written = 10;
    // The position is counted in bits. With a cut at byte 1000 this is bit 8000, the first one
    // past what remains, while the data of units[2] lies wholly below it.
    resume.bit = j.committed_len * 8;
    j.resume = resume;
    fresh = std::unexpected(Error("closed"));
    save_journal(s->archive, j);
    // The contents are compared and not only the size, since a punched hole leaves a file's length
    // as it was.
    const std::string before = read_file(s->archive);
    auto r = reopen(s->archive, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), "the journal of " + s->archive.string() +
                                      " records a restart point outside the partially extracted file. The archive "
                                      "will not be modified");
    EXPECT_TRUE(read_file(s->archive) == before) << "nothing cut or punched";
  }
  {
    // A kept archive is never cut, so its length has to match exactly. One byte less is refused
    // even when reopening only to look.
    auto s = start_small(true);
    ASSERT_TRUE(s);
    ::truncate(s->archive.c_str(), static_cast<off_t>(s->length - 1));
    auto r = reopen(s->archive, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), s->archive.string() +
                                      " has changed since the extraction started. Put the original archive back to "
                                      "resume, or run restore to discard the progress");
  }
  {
    auto s = start_small(false);
    ASSERT_TRUE(s);
    journal::Checked checked = *journal::check_version(journal::paths_for_archive(s->archive));
    // Without keep, the committed entries are cut off as the extraction goes, so there is no full
    // archive to check them against.
    auto r = engine::check_kept_archive(checked.journal, checked.tail, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), "only a kept archive still holds the entries its extraction committed");
  }
}

TEST_F(KeptVolumes, KeptVolumesSelectedOneByOneAreProvenAgainstTheirSamples) {
  TempDir dir;
  const fs::path one = dir / "set.part1.rar";
  const fs::path two = dir / "set.part2.rar";
  // These are not real RAR volumes. The checks under test look at presence, length and content
  // samples, so plain bytes of 70005 and 90006 are enough.
  put(one, std::string(70000, 'a') + "first");
  put(two, std::string(90000, 'b') + "second");
  journal::Journal j;
  j.version = 12;
  j.keep = true;
  j.format = archive::Kind::Rar;
  j.output = dir / "out";
  j.parts = {{one, size_of(one)}, {two, size_of(two)}};
  // The journal is captured by reference and never saved to disk. Each call checks the volumes as
  // they are at that moment.
  auto reopen_journal = [&] { return engine::check_kept_volumes(j, nullptr, false, std::nullopt, nullptr, false); };
  // No output record has been saved yet, so there is nothing to confirm the volumes against, and
  // unchanged files are refused too.
  auto r = reopen_journal();
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "Kestrune could not confirm the original kept volumes");

  std::vector<json::Digest> samples;
  // The samples are gathered in the order of j.parts, since both lists are handed over together
  // below.
  for (const fs::path& p : {one, two}) {
    auto fd = platform::open_regular_nofollow(p);
    ASSERT_TRUE(fd);
    samples.push_back(*bound_volume::verify_file(fd->get(), size_of(p)));
  }
  ASSERT_TRUE(state::save_output_record(one, j.output, j.parts, std::nullopt, samples));

  struct Case {
    std::string name;
    std::function<void()> change;
    std::string expected;
    // Says whether the error must carry MovedVolume. It defaults to false, and only the missing
    // second volume expects it.
    bool moved = false;
  };
  const std::string two_text = read_file(two);
  const Case cases[] = {
      {"second volume moved away", [&] { fs::rename(two, dir / "away"); },
       two.string() +
           " is missing and still holds remaining archive data. Reconnect the drive or return the original volume "
           "to continue",
       true},
      {"first volume moved away", [&] { fs::rename(one, dir / "away"); },
       one.string() +
           " is missing. Reconnect its drive or return the volume to that location to continue. Nothing was modified"},
      {"same length, other content",
       [&] {
         std::string t = two_text;
         // Only the last byte changes, so the length stays 90006 and a comparison of sizes would
         // not notice; the saved samples have to.
         t[t.size() - 1] = 'X';
         write_file(two, t);
       },
       two.string() +
           " is no longer the original volume. Put the original volume back to continue. Nothing was modified"},
      {"other length", [&] { write_file(two, two_text + "!"); },
       two.string() + " has changed. Put the original volume back to continue. Nothing was modified"},
  };
  const std::string one_text = read_file(one);
  // A case whose name begins with "first" gets its volume put back as the first one, any other as
  // the second, so a new case that moves a file has to follow this naming.
  for (const Case& c : cases) {
    c.change();
    auto refused = reopen_journal();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(display(refused.error()), c.expected) << c.name;
    EXPECT_EQ(holds<storage::MovedVolume>(refused.error()), c.moved) << c.name;
    // Put everything back.
    if (fs::exists(dir / "away")) fs::rename(dir / "away", c.name.find("first") == 0 ? one : two);
    // Both texts are written back after each case, whichever volume it touched, so that no case
    // starts from the damage of the one before.
    write_file(one, one_text);
    write_file(two, two_text);
  }
  // Proven: the next step (reopening the set) is reached and fails on its own terms.
  auto proven = reopen_journal();
  ASSERT_FALSE(proven);
  // The bytes are no RAR archive, so an error is still expected. The test only rules out the
  // message that the volumes could not be confirmed.
  EXPECT_EQ(display(proven.error()).find("kept volumes"), std::string::npos) << display(proven.error());
}

// ------------------------------------------------------------ keep reasons

TEST(KeepReason, TheFirstRuleThatApplies) {
  TempDir dir;
  put(dir / "a.bin", "some archive bytes");
  auto opened = storage::open(dir / "a.bin", false);
  ASSERT_TRUE(opened) << display(opened.error());
  engine::Session s;
  s.storage = *opened;
  // The baseline for the rules that follow. No file system probe is installed yet, so this looks
  // at the real file system of the temporary directory.
  EXPECT_EQ(engine::keep_reason(s), std::nullopt);

  // Each condition is undone before the next is set, so that one rule at a time explains the
  // answer.
  s.storage->selected = true;
  EXPECT_EQ(engine::keep_reason(s),
            "Volumes selected in separate locations that cannot be identified are kept during extraction");
  s.storage->selected = false;

  // Both names lead to the same file data, so shortening it through one shortens it for the other.
  // The extra link is removed below before the next rule is tried.
  ASSERT_EQ(::link((dir / "a.bin").c_str(), (dir / "other-name").c_str()), 0);
  EXPECT_EQ(engine::keep_reason(s),
            (dir / "a.bin").string() + " has another hard link, which extracting in place would empty as well");
  fs::remove(dir / "other-name");

  s.storage->handed_over = true;
  s.storage->held_read_only = true;
  EXPECT_EQ(engine::keep_reason(s), (dir / "a.bin").string() + " was handed over to be read only, so it is kept");
  // handed_over stays true, so the file system cases below run with it set; being handed over
  // alone does not force a kept archive.
  s.storage->held_read_only = false;

  struct Case {
    std::optional<int64_t> type;
    std::string expected;
  };
  const std::string first = (dir / "a.bin").string();
  // An empty expectation means that there is no reason to keep the archive, since keep_reason's
  // nullopt is turned into "" below.
  const Case cases[] = {
      {platform::fstype::FAT, first + " is on a FAT or exFAT file system, which may give it another file number after "
                                      "a restart, and a stopped extraction in place could then not be continued"},
      {platform::fstype::EXFAT, first + " is on a FAT or exFAT file system, which may give it another file number "
                                        "after a restart, and a stopped extraction in place could then not be "
                                        "continued"},
      {platform::fstype::EXT, ""},
      {platform::fstype::XFS, ""},
      {0x7366746e, ""},
      {platform::fstype::NFS, first + " is on storage that does not say whether it keeps a file's number after a "
                                      "restart, and a stopped extraction in place could then not be continued"},
  };
  for (const Case& c : cases) {
    platform::FsProbe probe;
    // The probe takes its own copy of the type and gives it for every descriptor, so the answer
    // does not depend on where the test runs. Each case must set a type, because it is
    // dereferenced without a check.
    probe.type_of = [t = c.type](int) -> std::optional<std::pair<int64_t, uint64_t>> {
      return std::pair<int64_t, uint64_t>{*t, 4096};
    };
    // The old probe is put back in every round. The check between must stay an EXPECT: an ASSERT
    // would leave the test with the false probe still installed.
    platform::FsProbe old = platform::set_fs_probe(probe);
    EXPECT_EQ(engine::keep_reason(s).value_or(""), c.expected) << *c.type;
    platform::set_fs_probe(old);
  }
}

// ------------------------------------------------------------ output paths

TEST(OutputPaths, WhatEarlierAttemptsLeft) {
  TempDir dir;
  const fs::path d = dir / "d";
  // The files have 1, 2, 3 and 4 bytes, so the size in each result tells which file was measured.
  put(d / "a.txt", "A");
  put(d / "a.txt.kestrune-part", "AA");
  put(d / "a.txt.damaged", "AAA");
  put(d / "b.txt.kestrune-part", "BBBB");
  fs::create_symlink("b.txt.kestrune-part", d / "c.txt.kestrune-part");
  put(d / "folder/x", "not an entry");
  engine::Session s;
  s.units = {fake::unit(30, {fake::entry("a.txt", 1), fake::entry("folder", 0, EntryKind::Folder)}),
             fake::unit(20, {fake::entry("b.txt", 1)}), fake::unit(10, {fake::entry("c.txt", 1)})};
  using engine::OutputPath;
  EXPECT_TRUE(engine::collect_output_paths(s, d, false).empty()) << "a replace policy has yet to move files aside";
  s.moved_aside = true;
  // The order follows the units, with the partial file before the finished one. The .damaged file
  // is left out while skip_damaged is off, and the symbolic link and the folder do not appear.
  EXPECT_EQ(
      engine::collect_output_paths(s, d, false),
      (std::vector<OutputPath>{{d / "a.txt.kestrune-part", 2}, {d / "a.txt", 1}, {d / "b.txt.kestrune-part", 4}}));
  // skip_damaged brings in a.txt.damaged, while put_back takes out a.txt itself, which might be
  // the user's and must not be listed for removal.
  s.skip_damaged = true;
  s.put_back = true;  // a shared destination: its files are the user's
  EXPECT_EQ(engine::collect_output_paths(s, d, false),
            (std::vector<OutputPath>{
                {d / "a.txt.kestrune-part", 2}, {d / "a.txt.damaged", 3}, {d / "b.txt.kestrune-part", 4}}));
  // With true as the last argument, the paths of the entry being resumed are left out: both of
  // those for a.txt go and only the one for b.txt remains.
  stream::Resume resume;
  resume.unit = 30;
  resume.written = 1;
  s.resume = resume;
  EXPECT_EQ(engine::collect_output_paths(s, d, true), (std::vector<OutputPath>{{d / "b.txt.kestrune-part", 4}}));
  // A stream standing in a skip is not measured, so its entry is not skipped.
  s.resume->stream.emplace();
  s.resume->stream->at = stream::TarAt::Skip{5};
  EXPECT_EQ(engine::collect_output_paths(s, d, true).size(), 3u);
  EXPECT_EQ(engine::current_part_paths(s, d), 0u);
}

TEST(OutputPaths, ThePartialFileCredit) {
  TempDir dir;
  const fs::path d = dir / "d";
  fs::create_directories(d);
  put(dir / "real-part", std::string(10000, 'p'));
  fs::create_symlink(dir / "real-part", d / "big.bin.kestrune-part");
  engine::Session s;
  s.units = {fake::unit(40, {fake::entry("big.bin", 50000), fake::entry("next", 5)})};
  stream::Resume resume;
  resume.unit = 40;
  resume.written = 4096;
  s.resume = resume;
  s.moved_aside = true;
  struct stat st;
  ASSERT_EQ(::stat((dir / "real-part").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, whatever the block size of the file system.
  const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  // The credit is the space already allocated beyond the bytes written, capped at the next block
  // boundary. With 4096-byte blocks the 10000 bytes take 12288, so 12288 - 4096 = 8192 is
  // credited; any further allocation does not count.
  const uint64_t expected = std::min<uint64_t>(allocated > 4096 ? allocated - 4096 : 0, 12288 - 4096);
  EXPECT_EQ(engine::current_part_paths(s, d), expected) << "the link's target is measured";
  // The fixed number is checked only where the file takes three 4096-byte blocks; other file
  // systems may allocate differently.
  if (allocated == 12288) {
    EXPECT_EQ(expected, 8192u);
  }
  EXPECT_TRUE(engine::collect_output_paths(s, d, false).empty()) << "a link is not listed";

  // A sparse partial file: its size promises more than it takes.
  fs::remove(d / "big.bin.kestrune-part");
  platform::Fd fd(::open((d / "big.bin.kestrune-part").c_str(), O_CREAT | O_WRONLY, 0644));
  // The file claims 1 MiB but no data was written to it, so it holds no space that could be
  // credited.
  ASSERT_EQ(::ftruncate(fd.get(), 1 << 20), 0);
  EXPECT_EQ(engine::current_part_paths(s, d), 0u);
  s.resume.reset();
  EXPECT_EQ(engine::current_part_paths(s, d), 0u);
}

// ------------------------------------------------------------ smaller answers

class AnalysingReader final : public archive::ArchiveReader {
 public:
  // Records which unit was analysed and what the stop callback answered then, so the test can look
  // at both afterwards.
  struct Report : archive::RestartReport {
    uint64_t start;
    bool stopped;
  };
  // The scan is a const method, so the list of units asked about has to be mutable.
  mutable std::vector<uint64_t> asked;
  // An analysis that tried to decode would get an error here.
  Result<std::unique_ptr<stream::DecodePass>> start_pass(uint32_t) const override { return fail("no decoding"); }
  std::unique_ptr<archive::RestartReport> scan_restart_points(const archive::Unit& unit,
                                                              archive::ChunkBudget& budget) const override {
    asked.push_back(unit.start);
    // The unit is noted as asked before null is returned, so the test can see that it was asked
    // about and yet has no report among the results.
    if (unit.start == 2) return nullptr;  // a unit this reader does not analyse
    auto r = std::make_unique<Report>();
    r->start = unit.start;
    r->stopped = budget.stop();
    // Checked for every unit that gets this far, so each one starts with the full budget and not
    // with what the previous one left.
    EXPECT_EQ(budget.chunks_left, engine::RESTART_ANALYSIS_BUDGET);
    return r;
  }
};

TEST(RestartPoints, LargeUnitsInArchiveOrder) {
  auto reader = std::make_shared<AnalysingReader>();
  engine::Session s;
  s.reader = reader;
  const uint64_t big = engine::RESTART_ANALYSIS_MIN_SIZE;
  // Unit 3 is one byte short of the minimum and is passed over. Unit 1 counts by its sum, big / 2
  // + big. The table runs from the end of the archive, while the expected order 1, 2, 4 runs from
  // its start.
  s.units = {fake::unit(4, {fake::entry("a", big)}), fake::unit(3, {fake::entry("b", big - 1)}),
             fake::unit(2, {fake::entry("c", big)}), fake::unit(1, {fake::entry("d", big / 2), fake::entry("e", big)})};
  int calls = 0;
  // The callback says stop from its second call on. Unit 1 makes the first call and gets false,
  // unit 2 returns before asking, and unit 4 makes the second and gets true.
  auto found = engine::analyse_restart_points(s, big, [&] { return ++calls >= 2; });
  EXPECT_EQ(reader->asked, (std::vector<uint64_t>{1, 2, 4}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].unit_start, 1u);
  EXPECT_EQ(found[1].unit_start, 4u);
  EXPECT_FALSE(static_cast<AnalysingReader::Report&>(*found[0].report).stopped);
  EXPECT_TRUE(static_cast<AnalysingReader::Report&>(*found[1].report).stopped);

  // In Counting mode with a limit of 3, the first three calls answer false and each of the later
  // ones true.
  engine::RestartPointCallback counting(engine::RestartPointCallback::Mode::Counting, 3, nullptr);
  std::vector<bool> answers;
  for (int i = 0; i < 5; ++i) answers.push_back(counting());
  EXPECT_EQ(answers, (std::vector<bool>{false, false, false, true, true}));
}

TEST(SkipDamaged, RefusalsAndSolidBlocks) {
  auto reader = std::make_shared<fake::Reader>();
  // Only the second unit takes the encrypted flag. In the first, "b" is empty, so two entries
  // share the unit but only one has data, which does not make a solid block.
  auto units = [](bool encrypted) {
    return std::vector<archive::Unit>{fake::unit(2, {fake::entry("a", 5), fake::entry("b", 0)}),
                                      fake::unit(1, {fake::entry("c", 5)}, encrypted)};
  };
  const auto plain = fake::session(reader, units(false));
  EXPECT_EQ(engine::skip_damaged_refusal(plain), std::nullopt);
  EXPECT_FALSE(engine::has_solid_block(plain));
  auto s = fake::session(reader, units(true));
  EXPECT_EQ(engine::skip_damaged_refusal(s),
            "the archive is encrypted, and in an encrypted entry a wrong password cannot be told from damage");
  // The session shares this reader, so the changed answer takes effect without building a new
  // session.
  reader->check_kind = archive::PasswordCheck::All;
  EXPECT_EQ(engine::skip_damaged_refusal(s), std::nullopt) << "every encrypted entry carries a check value";

  // Gives entry "b" of the first unit another size by copying it, changing the copy and storing it
  // back. With 1 byte the unit has two entries with data and becomes a solid block.
  auto sized = [&](uint64_t size) {
    archive::UnitEntry b = s.units[0].entries[1];
    b.size = size;
    s.units.set_entry(0, 1, b);
  };
  sized(1);
  EXPECT_TRUE(engine::has_solid_block(s));
  // The selection's own version of a unit counts.
  sized(0);
  s.only.emplace();
  // The session's own unit 1 holds only "c". With "b" back at 0 bytes, the second entry of the
  // selection's version is the only thing left that can make the answer true.
  s.only->whole_units[1] = fake::unit(1, {fake::entry("c", 5), fake::entry("d", 9)});
  EXPECT_TRUE(engine::has_solid_block(s));
}

}  // namespace
