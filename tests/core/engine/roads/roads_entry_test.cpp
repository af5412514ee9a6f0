// The large-entry road and the working files it writes: a stored entry of 24
// restart intervals on a file system that cannot hold archive and file together, a kill
// between a restart point's save and its punch, an archive cut short while
// it is read, the space check's message, and reopening working files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/engine/commit.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/roads/entry.hpp"
#include "core/engine/roads/progressive.hpp"
#include "core/engine/roads/stream.hpp"
#include "core/engine/run.hpp"
#include "core/engine/working.hpp"
#include "support/road_driver.hpp"

using namespace kestrune;

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using road_driver::Options;

const int driver_hook = road_driver::driver_main();

uint64_t allocated(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

uint64_t free_bytes(const fs::path& p) {
  struct statvfs v;
  if (::statvfs(p.c_str(), &v) != 0) return 0;
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

// A loop-mounted ext4 image, removed with the test.
class Ext4Mount {
 public:
  Ext4Mount(const fs::path& base, uint64_t bytes) : image_(base / "fs.img"), mount_(base / "mnt") {
    fs::create_directories(mount_);
    Ran r = run("truncate -s " + std::to_string(bytes) + " " + sh_quote(image_.string()) +
                " && mkfs.ext4 -q -F -m 0 -b 4096 " + sh_quote(image_.string()) + " && mount -o loop " +
                sh_quote(image_.string()) + " " + sh_quote(mount_.string()));
    ok_ = r.status == 0;
    why_ = r.output;
  }
  ~Ext4Mount() {
    if (ok_) run("umount " + sh_quote(mount_.string()));
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const fs::path& path() const { return mount_; }

 private:
  fs::path image_, mount_;
  bool ok_ = false;
  std::string why_;
};

constexpr uint64_t MIB = 1048576;

// The restart point the archive's journal holds.
std::optional<stream::Resume> saved_point(const fs::path& archive) {
  auto checked = journal::check_version(journal::paths_for_archive(archive));
  if (!checked) {
    ADD_FAILURE() << display(checked.error());
    return std::nullopt;
  }
  return checked->journal.resume;
}

// Restart points every MiB, and the large-entry road from 4 MiB on.
Thresholds small_thresholds() {
  Thresholds t;
  t.restart_interval = MIB;
  t.progressive = 4 * MIB;
  return t;
}

// A stored ZIP of one file: 1 MiB blocks of zeros, each starting with its number.
std::string make_zip_script(const fs::path& zip, uint64_t blocks) {
  return "python3 - <<'EOF'\n"
         "import zipfile, hashlib\n"
         "h = hashlib.sha256()\n"
         "z = zipfile.ZipFile('" +
         zip.string() +
         "', 'w', zipfile.ZIP_STORED)\n"
         "with z.open('disk/image.raw', 'w', force_zip64=True) as f:\n"
         "    for i in range(" +
         std::to_string(blocks) +
         "):\n"
         "        b = (b'block %d ' % i).ljust(1048576, b'\\0')\n"
         "        f.write(b); h.update(b)\n"
         "z.close()\n"
         "print(h.hexdigest())\n"
         "EOF";
}

class EngineRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "state");
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  }
  TempDir dir;
};

TEST_F(EngineRoads, AStoredEntryOf24RestartIntervalsFitsWhereArchiveAndFileDoNot) {
  NEED_TOOLS("mkfs.ext4");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop mount";
  ScopedThresholds lowered(small_thresholds());
  Ext4Mount m(dir.path(), 36 * MIB);
  if (!m.ok()) GTEST_SKIP() << "no loop mount here: " << m.why();
  fs::path zip = m.path() / "big.zip";
  Ran made = run(make_zip_script(zip, 24));
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string expected = made.output.substr(0, 64);
  const uint64_t free0 = free_bytes(m.path());
  ASSERT_LT(free0, fs::file_size(zip)) << "the file system must not hold archive and file together";
  ASSERT_GT(free0, engine::part_margin()) << "the file system must hold one part";
  fs::path out = m.path() / "out";

  // First run: killed at the first punch of the archive, right after the
  // journal recorded the restart point.
  if (tool_ready("strace")) {
    Ran killed = run("strace -f -qq -o /dev/null -P " + sh_quote(zip.string()) +
                     " -e trace=fallocate -e inject=fallocate:signal=KILL:when=1 " +
                     road_driver::drive_cmd(zip, out, dir / "state"));
    EXPECT_NE(killed.status, 0) << killed.output;
    std::optional<stream::Resume> point = saved_point(zip);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(point->written, thresholds().restart_interval);
  }

  // The rerun completes; the space it takes beyond what it frees stays
  // within two punch spans and the margin.
  const uint64_t start_free = free_bytes(m.path());
  uint64_t lowest = start_free;
  Options o;
  o.on_bytes = [&](uint64_t) { lowest = std::min(lowest, free_bytes(m.path())); };
  EXPECT_EQ(road_driver::go(zip, out, o), "completed");
  const uint64_t span = storage::measure_hole_punching(m.path()).release_unit;
  EXPECT_LE(start_free - lowest, 2 * span + engine::part_margin()) << "peak extra space " << (start_free - lowest);
  EXPECT_FALSE(fs::exists(zip));
  Ran sum = run("sha256sum " + sh_quote((out / "disk/image.raw").string()) + " | cut -c1-64");
  EXPECT_EQ(sum.output.substr(0, 64), expected);
  EXPECT_EQ(run("find " + sh_quote(m.path().string()) + " -name '*.kestrune*'").output, "");
}

// Another program cuts the archive short while the entry is extracted: the
// bytes past the cut are read as zeros, and the restart point after them is
// neither saved nor punched. With the bytes back, the entry is extracted.
TEST_F(EngineRoads, ARestartPointAfterAReadOfZerosIsNotCommitted) {
  NEED_TOOLS("mkfs.ext4", "fallocate");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop mount";
  ScopedThresholds lowered(small_thresholds());
  Ext4Mount m(dir.path(), 32 * MIB);
  if (!m.ok()) GTEST_SKIP() << "no loop mount here: " << m.why();
  fs::path zip = m.path() / "big.zip";
  Ran made = run(make_zip_script(zip, 12));
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string expected = made.output.substr(0, 64);
  // Before the first restart point.
  const uint64_t cut = 600 * 1024;
  fs::path kept = dir / "past-the-cut.bin";
  ASSERT_EQ(run("tail -c +" + std::to_string(cut + 1) + " " + sh_quote(zip.string()) + " > " + sh_quote(kept.string()))
                .status,
            0);
  fs::path out = m.path() / "out";
  auto started = road_driver::start_run(zip, out, Options{});
  ASSERT_TRUE(started) << display(started.error());

  // Cut, and the file system left with 4 MiB free: the entry takes the
  // large-entry road, and its next part fits.
  ASSERT_EQ(::truncate(zip.c_str(), static_cast<off_t>(cut)), 0);
  fs::path ballast = m.path() / "ballast";
  ASSERT_EQ(
      run("fallocate -l " + std::to_string(free_bytes(m.path()) - 4 * MIB) + " " + sh_quote(ballast.string())).status,
      0);
  // Written back first: ext4 counts the blocks of a file whose writes are
  // still in memory only once they are allocated.
  ::sync();
  const uint64_t held = allocated(zip);
  std::string text = road_driver::describe(engine::run(std::move(*started)));
  EXPECT_NE(text.find("came back as zeros, so nothing decoded since progress was last saved was committed and "
                      "nothing more was cut"),
            std::string::npos)
      << text;
  EXPECT_FALSE(saved_point(zip).has_value()) << "a restart point over zeros was saved";
  EXPECT_EQ(allocated(zip), held) << "archive bytes were punched";

  fs::remove(ballast);
  ASSERT_EQ(run("cat " + sh_quote(kept.string()) + " >> " + sh_quote(zip.string())).status, 0);
  EXPECT_EQ(road_driver::go(zip, out, Options{}), "completed");
  Ran sum = run("sha256sum " + sh_quote((out / "disk/image.raw").string()) + " | cut -c1-64");
  EXPECT_EQ(sum.output.substr(0, 64), expected);
}

// A drive that returns four wrong bytes once, a few restart intervals into
// a stored entry and into a deflated one (bytes that do not
// compress, so that zlib stores them in deflate blocks and the wrong bytes
// decode as other bytes): the restart point after them is neither saved nor
// punched, and the run again completes the entry from the point before.
TEST_F(EngineRoads, AWrongReadIsNotCommittedAtARestartPoint) {
  NEED_TOOLS("mkfs.ext4", "fallocate");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop mount";
  ScopedThresholds lowered(small_thresholds());
  struct Case {
    const char* name;
    const char* method;
  };
  for (const Case& c : {Case{"stored", "ZIP_STORED"}, Case{"deflated", "ZIP_DEFLATED"}}) {
    SCOPED_TRACE(c.name);
    TempDir here;
    Ext4Mount m(here.path(), 32 * MIB);
    if (!m.ok()) GTEST_SKIP() << "no loop mount here: " << m.why();
    fs::path zip = m.path() / "big.zip";
    const std::string script =
        "import hashlib, random, sys, zipfile\n"
        "random.seed(5)\n"
        "data = random.randbytes(12 * 1048576)\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', getattr(zipfile, sys.argv[2])) as z:\n"
        "    z.writestr('disk/image.raw', data)\n"
        "    start = z.getinfo('disk/image.raw').header_offset\n"
        "print(hashlib.sha256(data).hexdigest(), start)\n";
    Ran made = run("python3 - " + sh_quote(zip.string()) + " " + c.method + " <<'EOF'\n" + script + "EOF");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string expected = made.output.substr(0, 64);
    // Past a few restart points, inside the entry's data.
    const uint64_t into = 5632 * 1024 + 4099;
    // Past the local header: 30 bytes and the name.
    const uint64_t data_start = std::stoull(made.output.substr(65)) + 30 + std::string("disk/image.raw").size();
    const uint64_t at = data_start + into;
    fs::path out = m.path() / "out";
    auto started = road_driver::start_run(zip, out, Options{});
    ASSERT_TRUE(started) << display(started.error());
    // With four MiB left free the entry takes the large-entry road, and its next part fits.
    fs::path ballast = m.path() / "ballast";
    ASSERT_EQ(
        run("fallocate -l " + std::to_string(free_bytes(m.path()) - 4 * MIB) + " " + sh_quote(ballast.string())).status,
        0);
    std::string text;
    {
      road_driver::OneWrongRead wrong(at, 1);
      text = road_driver::describe(engine::run(std::move(*started)));
      EXPECT_GE(road_driver::OneWrongRead::seen(), 1) << "the wrong read never came";
    }
    EXPECT_NE(text.find("the archive's data since progress was last saved gave other bytes when it was read a second "
                        "time, so one of the two readings of the archive returned wrong bytes. Nothing decoded since "
                        "progress was last saved was committed, and nothing more was cut."),
              std::string::npos)
        << text;
    std::optional<stream::Resume> point = saved_point(zip);
    ASSERT_TRUE(point.has_value()) << "no restart point before the wrong bytes was saved";
    EXPECT_LE(point->written, into) << "a restart point after the wrong bytes was saved";
    EXPECT_GE(allocated(zip) + 2 * 4096, fs::file_size(zip) - (point->bit / 8 - data_start))
        << "archive bytes past the saved point were punched";
    fs::remove(ballast);
    EXPECT_EQ(road_driver::go(zip, out, Options{}), "completed");
    Ran sum = run("sha256sum " + sh_quote((out / "disk/image.raw").string()) + " | cut -c1-64");
    EXPECT_EQ(sum.output.substr(0, 64), expected);
  }
}

TEST_F(EngineRoads, TheSpaceCheckForTheNextPart) {
  struct Case {
    uint64_t size;
    std::optional<uint64_t> cap;
    bool fits;
  };
  fs::path where = dir.path();
  const uint64_t free = platform::free_space(where).value();
  const Case cases[] = {
      {4096, std::nullopt, true},
      {free + 10 * 1048576ull, std::nullopt, false},
      {free + 10 * 1048576ull, uint64_t{0}, engine::part_margin() <= free},
      {UINT64_MAX - 5, std::nullopt, false},
  };
  for (const Case& c : cases) {
    engine::ExtractionRun run;
    auto r = engine::check_space_for_part(run, where, "'x'", c.size, c.cap, 0);
    EXPECT_EQ(r.has_value(), c.fits) << c.size;
    if (!r) {
      const NoRoom* room = find<NoRoom>(r.error());
      ASSERT_NE(room, nullptr);
      EXPECT_TRUE(room->more && *room->more > 0);
      EXPECT_EQ(room->message.rfind("not enough disk space to continue: the next part of 'x' requires ", 0), 0u)
          << room->message;
      EXPECT_NE(room->message.find(" more is required. Progress is saved; free up space and resume the extraction."),
                std::string::npos);
    }
  }
}

TEST_F(EngineRoads, WorkingFilesAreReopenedCheckedAndCutBack) {
  fs::path final_path = dir / "f.bin";
  fs::path working = platform::side_path(final_path, ".kestrune-part");
  const std::string bytes(50000, 'q');
  const uint32_t crc20000 =
      crc32_update(0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), 20000));
  struct Case {
    const char* name;
    bool working_there;
    bool final_there;
    bool verify;
    uint32_t prefix;
    std::string error;  // start of the message, empty for success
  };
  const Case cases[] = {
      {"longer working file is cut back", true, false, true, crc20000, ""},
      {"finished file taken back", false, true, true, crc20000, ""},
      {"changed bytes", true, false, true, crc20000 ^ 1, "the 20000 bytes of it extracted so far are not as"},
      {"changed bytes unchecked", true, false, false, crc20000 ^ 1, ""},
      {"nothing there", false, false, true, crc20000, (working.string() + " is missing")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(final_path);
    fs::remove(working);
    if (c.working_there) write_file(working, bytes);
    if (c.final_there) write_file(final_path, bytes);
    if (c.working_there) ::chmod(working.c_str(), 0400);
    engine::WorkingRequest req;
    req.verify = c.verify;
    req.prefix_crc = c.prefix;
    req.written = 20000;
    req.size = 50000;
    req.resuming = true;
    req.destination = dir.path();
    auto fd = engine::open_working_file(final_path, working, req);
    if (!c.error.empty()) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(display(fd.error()).rfind(c.error, 0), 0u) << display(fd.error());
      continue;
    }
    ASSERT_TRUE(fd) << display(fd.error());
    EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 20000);
    EXPECT_EQ(fs::file_size(working), 20000u);
    EXPECT_FALSE(fs::exists(final_path));
    struct stat st;
    ASSERT_EQ(::stat(working.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0600, 0600u);
  }
  // A new entry refuses a working file it did not make.
  fs::remove(final_path);
  write_file(working, "someone's");
  engine::WorkingRequest fresh;
  fresh.destination = dir.path();
  auto refused = engine::open_working_file(final_path, working, fresh);
  ASSERT_FALSE(refused);
  EXPECT_NE(display(refused.error()).find("already exists, and Kestrune does not replace a file it did not create"),
            std::string::npos);
  EXPECT_EQ(read_file(working), "someone's");
}

TEST_F(EngineRoads, TheRoadErrorsReadAsTheyShould) {
  EXPECT_EQ(display(engine::journal_overrun_error("a/b")),
            "the journal records more of 'a/b' written than the archive holds. The archive will not be modified");
  Error crc = engine::crc_mismatch_error();
  EXPECT_EQ(display(crc), "its data does not match its checksum (CRC mismatch)");
  ASSERT_TRUE(find<DamagedData>(crc));
  EXPECT_EQ(find<DamagedData>(crc)->fault, Fault::Checksum);
  EXPECT_EQ(display(engine::cannot_pad_error("x")), "'x' has a size Kestrune cannot pad");
  engine::LargeEntryProgress p{1000, 3000, 2000, 77, 1, 55};
  archive::UnitEntry e;
  e.path = "big";
  engine::ReadBackRecord r = engine::large_entry_read_back_record(p, e);
  EXPECT_EQ(r.start, 1000u);
  EXPECT_EQ(r.end, 3000u);
  EXPECT_EQ(r.crc, 77u);
  EXPECT_EQ(r.prefix_crc, std::optional<uint32_t>(55));
  EXPECT_EQ(r.name_kind, engine::NameKind::Final);
  engine::ReadBackRecord d = engine::read_back_record_of_damaged(engine::LargeEntryProgress{0, 10, 10, 5, 1, 9}, "big");
  EXPECT_FALSE(d.prefix_crc);
  EXPECT_EQ(d.name_kind, engine::NameKind::Damaged);
}

}  // namespace
