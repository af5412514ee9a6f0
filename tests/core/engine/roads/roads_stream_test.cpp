// Threads: streams are decoded ahead on a thread of their own; the TSan build runs this suite.
// Streamed extraction of compressed tars, proven from outside: trees equal to
// tar -x, the archive punched while the run goes, a stop and a resume from
// the stored restart point, a kill between the journal save and the punch,
// writer threads, and the bytes a restart point commits: read once wrongly,
// read as zeros, or given a mode that denies reading.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "support/road_driver.hpp"

using namespace kestrune;

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using road_driver::OneWrongRead;
using road_driver::Options;

const int driver_hook = road_driver::driver_main();

constexpr uint64_t MIB = 1048576;

// Restart points every `interval` for one test, in the drivers it starts too.
ScopedThresholds restart_every(uint64_t interval) {
  Thresholds t;
  t.restart_interval = interval;
  return ScopedThresholds(t);
}

uint64_t allocated(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

void expect_same_tree(const fs::path& ours, const fs::path& reference) {
  Ran d = run("diff -r --no-dereference " + sh_quote(reference.string()) + " " + sh_quote(ours.string()));
  EXPECT_EQ(d.status, 0) << d.output;
  auto listing = [](const fs::path& root) {
    return run("cd " + sh_quote(root.string()) +
               " && find . -mindepth 1 \\( -type l -printf '%P %y %l\\n' \\) -o \\( -printf '%P %y %m %TY-%Tm-%Td "
               "%TT\\n' \\) | sort")
        .output;
  };
  EXPECT_EQ(listing(ours), listing(reference));
  EXPECT_EQ(run("find " + sh_quote(ours.string()) + " -name '*.kestrune*'").output, "");
}

class EngineStream : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "state");
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  }
  // About 13 MiB of files that compress well, some large, with folders,
  // modes, a link and a hard link: with a restart interval of CORPUS_INTERVAL,
  // restart points are committed twice (once in three zstd frames).
  static constexpr uint64_t CORPUS_INTERVAL = 5 * MIB;
  fs::path make_corpus() {
    fs::path src = dir / "src";
    Ran r = run("set -e; mkdir -p " + sh_quote(src.string()) + "/big/deep " + sh_quote(src.string()) + "/small && cd " +
                sh_quote(src.string()) +
                " && for i in 1 2 3 4 5 6; do (seq 1 100000; head -c 1500000 /dev/zero) > big/z$i.bin; done"
                " && for i in $(seq 1 40); do echo small $i > small/s$i.txt; done"
                " && head -c 1000000 /dev/urandom > big/deep/random.bin && chmod 640 small/s3.txt"
                " && ln -s ../big/z1.bin small/link && ln small/s1.txt small/hard.txt"
                " && touch -d '2020-01-02 03:04:05' big/z2.bin");
    EXPECT_EQ(r.status, 0) << r.output;
    return src;
  }
  TempDir dir;
};

struct Codec {
  const char* name;
  const char* suffix;
  const char* compress;  // reads the tar on stdin
};

TEST_F(EngineStream, CompressedTarsExtractInPlaceAndPunchAsTheyGo) {
  auto lowered = restart_every(CORPUS_INTERVAL);
  fs::path src = make_corpus();
  fs::path tar_file = dir / "corpus.tar";
  ASSERT_EQ(run("tar -C " + sh_quote(src.string()) + " -cf " + sh_quote(tar_file.string()) + " .").status, 0);
  fs::path ref = dir / "ref";
  fs::create_directories(ref);
  ASSERT_EQ(run("tar -C " + sh_quote(ref.string()) + " -xf " + sh_quote(tar_file.string())).status, 0);

  // zstd: three frames, one per third of the tar.
  const Codec codecs[] = {
      {"gzip", "tar.gz", "gzip -6"},
      {"lbzip2", "tar.bz2", "lbzip2 -9"},
      {"zstd", "tar.zst", "zstd"},
  };
  for (const Codec& c : codecs) {
    SCOPED_TRACE(c.name);
    if (!tool_ready(c.name)) continue;
    fs::path archive = dir / (std::string("a.") + c.suffix);
    std::string cmd =
        std::string(c.name) == "zstd"
            ? "split -n 3 --filter='zstd -q -3 -c' " + sh_quote(tar_file.string()) + " > " + sh_quote(archive.string())
            : std::string(c.compress) + " < " + sh_quote(tar_file.string()) + " > " + sh_quote(archive.string());
    ASSERT_EQ(run(cmd).status, 0);
    if (std::string(c.name) == "zstd") {
      // Several frames indeed.
      Ran frames = run("zstd -lv " + sh_quote(archive.string()) + " | grep -i 'frames'");
      EXPECT_NE(frames.output.find("3"), std::string::npos) << frames.output;
    }
    const uint64_t before = allocated(archive);
    uint64_t lowest = before;
    int reports = 0;
    Options o;
    o.on_archive = [&](uint64_t) {
      ++reports;
      lowest = std::min(lowest, allocated(archive));
    };
    fs::path out = dir / (std::string("out-") + c.name);
    EXPECT_EQ(road_driver::go(archive, out, o), "completed");
    // A restart point's punch, then the last commit.
    EXPECT_GE(reports, 2);
    EXPECT_LT(lowest, before) << "the archive's blocks never went down";
    EXPECT_FALSE(fs::exists(archive));
    expect_same_tree(out, ref);
    EXPECT_EQ(run("ls -A " + sh_quote(dir.path().string()) + " | grep -i kestrune").output, "");
  }
}

TEST_F(EngineStream, AStopLateInAStreamResumesFromTheStoredPoint) {
  auto lowered = restart_every(4 * MIB);
  fs::path src = dir / "src";
  ASSERT_EQ(run("set -e; mkdir -p " + sh_quote(src.string()) + " && cd " + sh_quote(src.string()) +
                " && truncate -s 32M whole.img && echo tail > after.txt")
                .status,
            0);
  fs::path archive = dir / "two.tar.gz";
  ASSERT_EQ(
      run("tar -C " + sh_quote(src.string()) + " -cf - whole.img after.txt | gzip -1 > " + sh_quote(archive.string()))
          .status,
      0);
  const uint64_t archive_size = fs::file_size(archive);
  fs::path out = dir / "out";

  // The first run stops past 28.8 MiB; its last restart point lies past 16 MiB.
  Ran first = run(road_driver::drive_cmd(archive, out, dir / "state", 30198989));
  EXPECT_EQ(first.status, 130) << first.output;
  ASSERT_TRUE(fs::exists(journal::paths_for_archive(archive).journal));

  road_driver::Counters counters;
  EXPECT_EQ(road_driver::go(archive, out, Options{}, &counters), "completed");
  EXPECT_LT(counters.archive_bytes_read, archive_size / 2)
      << "the resumed run read " << counters.archive_bytes_read << " of " << archive_size;
  EXPECT_GT(counters.archive_bytes_read, 0u);
  Ran d = run("cmp " + sh_quote((src / "whole.img").string()) + " " + sh_quote((out / "whole.img").string()) +
              " && cmp " + sh_quote((src / "after.txt").string()) + " " + sh_quote((out / "after.txt").string()));
  EXPECT_EQ(d.status, 0) << d.output;
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(run("find " + sh_quote(out.string()) + " -name '*.kestrune*'").output, "");
}

TEST_F(EngineStream, AKillBetweenTheSaveAndThePunchIsMadeGood) {
  NEED_TOOLS("strace");
  auto lowered = restart_every(CORPUS_INTERVAL);
  fs::path src = make_corpus();
  fs::path ref = dir / "ref";
  fs::path archive = dir / "k.tar.gz";
  ASSERT_EQ(run("tar -C " + sh_quote(src.string()) + " -czf " + sh_quote(archive.string()) + " .").status, 0);
  fs::create_directories(ref);
  ASSERT_EQ(run("tar -C " + sh_quote(ref.string()) + " -xzf " + sh_quote(archive.string())).status, 0);
  fs::path out = dir / "out";
  // The first fallocate on the archive itself is the first punch, which
  // comes right after the journal recorded the restart point.
  Ran killed = run("strace -f -qq -o /dev/null -P " + sh_quote(archive.string()) +
                   " -e trace=fallocate -e inject=fallocate:signal=KILL:when=1 " +
                   road_driver::drive_cmd(archive, out, dir / "state"));
  EXPECT_NE(killed.status, 0) << killed.output;
  journal::Paths paths = journal::paths_for_archive(archive);
  auto checked = journal::check_version(paths);
  ASSERT_TRUE(checked) << display(checked.error());
  ASSERT_TRUE(checked->journal.resume.has_value()) << "the restart point was not saved before the punch";
  EXPECT_EQ(road_driver::go(archive, out, Options{}), "completed");
  expect_same_tree(out, ref);
}

TEST_F(EngineStream, FourWritersGiveTheSameTree) {
  fs::path src = dir / "src";
  ASSERT_EQ(run("set -e; mkdir -p " + sh_quote(src.string()) + "/d && cd " + sh_quote(src.string()) +
                " && for i in $(seq 1 12); do (seq 1 $((i * 50000)); head -c $((i * 300000)) /dev/urandom) > d/f$i; "
                "done && echo small > d/s.txt && head -c 1048575 /dev/urandom > d/under && head -c 1048576 "
                "/dev/urandom > d/exact && chmod 600 d/f3")
                .status,
            0);
  fs::path archive = dir / "w.tar.gz";
  ASSERT_EQ(run("tar -C " + sh_quote(src.string()) + " -czf " + sh_quote(archive.string()) + " .").status, 0);
  fs::path ref = dir / "ref";
  fs::create_directories(ref);
  ASSERT_EQ(run("tar -C " + sh_quote(ref.string()) + " -xzf " + sh_quote(archive.string())).status, 0);
  uint64_t large = 0;
  for (const auto& e : fs::recursive_directory_iterator(src))
    if (e.is_regular_file() && e.file_size() >= thresholds().large_file) large += e.file_size();
  // Writer threads report what they write from threads of their own.
  const std::thread::id mine = std::this_thread::get_id();
  std::atomic<uint64_t> by_writers{0};
  Options o;
  o.writers = 4;
  o.on_bytes = [&](uint64_t n) {
    if (std::this_thread::get_id() != mine) by_writers += n;
  };
  fs::path out = dir / "out";
  EXPECT_EQ(road_driver::go(archive, out, o), "completed");
  expect_same_tree(out, ref);
  EXPECT_EQ(by_writers.load(), large) << "every file of 1 MiB or more went to a writer thread";
}

// 512 KiB of bytes that do not compress, where a wrong byte decodes as
// another byte instead of breaking the decoding, then 21.5 MiB of zeros: with
// a restart interval of TWO_PART_INTERVAL, one restart point of the gzip and
// bzip2 streams is committed inside the zeros (none of the xz blocks and zstd
// frames below).
constexpr uint64_t TWO_PART_INTERVAL = 16 * MIB;
fs::path make_two_part_corpus(const fs::path& dir) {
  fs::path src = dir / "src";
  Ran r = run("set -e; mkdir -p " + sh_quote(src.string()) + " && cd " + sh_quote(src.string()) +
              " && python3 -c \"import random; random.seed(7); open('r.bin', 'wb').write(random.randbytes(524288))\""
              " && truncate -s 22544384 z.bin && touch -d '2021-05-06 07:08:09' r.bin z.bin");
  EXPECT_EQ(r.status, 0) << r.output;
  return src;
}

TEST_F(EngineStream, OneWrongReadCommitsNothingAndTheRunResumesOnceReadsAreSound) {
  auto lowered = restart_every(TWO_PART_INTERVAL);
  fs::path src = make_two_part_corpus(dir.path());
  fs::path tar_file = dir / "corpus.tar";
  ASSERT_EQ(run("tar -C " + sh_quote(src.string()) + " -cf " + sh_quote(tar_file.string()) + " r.bin z.bin").status, 0);
  const std::string tar_in = sh_quote(tar_file.string());
  struct Case {
    const char* name;
    const char* tool;
    const char* suffix;
    std::string make;  // writes the archive to $A
    // The wrong read comes while the archive is opened, at the nth read there
    // (a zstd opening scans the frames' headers, then decodes), else the
    // first while it is extracted.
    int at_opening;
    bool compared;  // caught by comparing with the opening's decoding, the stream holding no check of its own
  };
  const std::string zstd_frames = "split -b 7864320 --filter='zstd -q -1 -c' ";
  const std::string unchecked_frames = "split -b 7864320 --filter='zstd -q -1 --no-check -c' ";
  const Case cases[] = {
      {"gzip", "gzip", "tar.gz", "gzip -1 < " + tar_in + " > \"$A\"", 0, true},
      {"bzip2", "lbzip2", "tar.bz2", "lbzip2 -1 < " + tar_in + " > \"$A\"", 0, false},
      {"xz", "xz", "tar.xz", "xz -0 -T1 --block-size=8388608 -c < " + tar_in + " > \"$A\"", 0, false},
      {"zstd, frames of 7.5 MiB", "zstd", "tar.zst", zstd_frames + tar_in + " > \"$A\"", 0, false},
      {"zstd, frames without checksums", "zstd", "tar.zst", unchecked_frames + tar_in + " > \"$A\"", 0, true},
      {"zstd, frames without checksums, while opening", "zstd", "tar.zst", unchecked_frames + tar_in + " > \"$A\"", 2,
       true},
      {"zip", "zip", "zip", "cd " + sh_quote(src.string()) + " && zip -q \"$A\" r.bin z.bin", 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!tool_ready(c.tool)) continue;
    fs::path archive = dir / (std::to_string(++n) + "." + c.suffix);
    fs::path out = dir / ("out" + std::to_string(n));
    ASSERT_EQ(run("A=" + sh_quote(archive.string()) + "; " + c.make).status, 0);
    // Inside the bytes of r.bin in every kind.
    const uint64_t at = 256 * 1024 + 4099;
    std::string first;
    if (c.at_opening) {
      OneWrongRead wrong(at, c.at_opening);
      first = road_driver::go(archive, out, Options{});
      EXPECT_GT(OneWrongRead::seen(), c.at_opening) << "the extraction never read there";
    } else {
      auto started = road_driver::start_run(archive, out, Options{});
      ASSERT_TRUE(started) << display(started.error());
      OneWrongRead wrong(at, 1);
      first = road_driver::describe(engine::run(std::move(*started)));
      EXPECT_GE(OneWrongRead::seen(), 1) << "the wrong read never came";
    }
    EXPECT_EQ(first.rfind("failed: ", 0), 0u) << first;
    if (c.compared) {
      EXPECT_NE(first.find("did not decode to the bytes it decoded to when the archive was opened"), std::string::npos)
          << first;
    }
    EXPECT_EQ(road_driver::go(archive, out, Options{}), "completed");
    EXPECT_FALSE(fs::exists(archive));
    expect_same_tree(out, src);
    fs::remove_all(out);
  }
}

// Bytes the storage answered with zeros while the stream was decoded, as a
// volume that went away would be read: the next restart point is not saved
// and nothing is punched.
TEST_F(EngineStream, ARestartPointAfterAReadOfZerosIsNotCommitted) {
  auto lowered = restart_every(TWO_PART_INTERVAL);
  fs::path src = make_two_part_corpus(dir.path());
  fs::path archive = dir / "a.tar.gz";
  ASSERT_EQ(
      run("tar -C " + sh_quote(src.string()) + " -cf - r.bin z.bin | gzip -1 > " + sh_quote(archive.string())).status,
      0);
  fs::path out = dir / "out";
  std::shared_ptr<storage::ReadStats> stats;
  uint64_t written = 0;
  Options o;
  o.on_bytes = [&](uint64_t n) {
    // A reader counted a read of zeros once 6.25 MiB were written.
    if (written < 6553600 && written + n >= 6553600 && stats) stats->read_faults.fetch_add(1);
    written += n;
  };
  auto r = road_driver::start_run(archive, out, o);
  ASSERT_TRUE(r) << display(r.error());
  stats = r->session.storage->stats;
  const uint64_t before = allocated(archive);
  std::string text = road_driver::describe(engine::run(std::move(*r)));
  EXPECT_NE(text.find("came back as zeros, so nothing decoded since progress was last saved was committed and "
                      "nothing more was cut"),
            std::string::npos)
      << text;
  EXPECT_LT(written, fs::file_size(src / "r.bin") + fs::file_size(src / "z.bin"))
      << "the run was stopped at the end, not at a restart point";
  auto j = journal::check_version(journal::paths_for_archive(archive));
  ASSERT_TRUE(j) << display(j.error());
  EXPECT_FALSE(j->journal.resume.has_value());
  EXPECT_EQ(allocated(archive), before);
  EXPECT_EQ(road_driver::go(archive, out, Options{}), "completed");
  expect_same_tree(out, src);
}

// A file whose mode denies its owner reading gets that mode at the restart
// point after it, and the mode is flushed before the journal records it.
TEST_F(EngineStream, AModeGivenAtARestartPointIsFlushedBeforeTheSave) {
  NEED_TOOLS("strace");
  auto lowered = restart_every(TWO_PART_INTERVAL);
  fs::path src = make_two_part_corpus(dir.path());
  ASSERT_EQ(::chmod((src / "r.bin").c_str(), 0200), 0);
  fs::path archive = dir / "m.tar.gz";
  ASSERT_EQ(
      run("tar -C " + sh_quote(src.string()) + " -cf - r.bin z.bin | gzip -1 > " + sh_quote(archive.string())).status,
      0);
  fs::path out = dir / "out";
  fs::path log = dir / "trace.log";
  Ran traced = run("strace -f -qq -o " + sh_quote(log.string()) +
                   " -e trace=chmod,fchmodat,syncfs,rename,renameat,renameat2,fallocate,ftruncate " +
                   road_driver::drive_cmd(archive, out, dir / "state"));
  ASSERT_EQ(traced.status, 0) << traced.output;
  const std::string journal = journal::paths_for_archive(archive).journal.string();
  std::ifstream in(log);
  std::string line;
  bool given = false, flushed = false, saved = false, punched = false;
  while (std::getline(in, line)) {
    if (saved) {
      // A restart point punches the archive; the last commit cuts it.
      punched = line.find("PUNCH_HOLE") != std::string::npos;
      if (punched || line.find("ftruncate(") != std::string::npos) break;
      continue;
    }
    if (!given) {
      given = line.find("chmod") != std::string::npos && line.find(", 0200") != std::string::npos;
      continue;
    }
    if (line.find("syncfs(") != std::string::npos) flushed = true;
    if (line.find("rename") != std::string::npos && line.find("\"" + journal + "\"") != std::string::npos) {
      saved = true;
    }
  }
  ASSERT_TRUE(given) << "the mode was never given";
  ASSERT_TRUE(saved) << "no journal save after the mode";
  EXPECT_TRUE(flushed) << "the journal recorded the restart point before the mode was flushed";
  EXPECT_TRUE(punched) << "the mode was given at the last commit, not at a restart point";
  struct stat st;
  ASSERT_EQ(::stat((out / "r.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0200u);
}

}  // namespace
