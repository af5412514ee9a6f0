// A pack that removes its sources, run on real files: what ends up in the
// archive, what is removed and what stays, a stop between batches and the
// resume, and the guarded removal of one source file.
#include "core/pack/removal_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>

#include "core/base/thresholds.hpp"
#include "core/engine/errors.hpp"
#include "core/pack/pack_journal.hpp"
#include "core/pack/removal_commit.hpp"
#include "support/support.hpp"

namespace {

using testing_support::read_file;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;

// The contents of every file below `root`, by name; links as "-> target".
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> m;
  if (!fs::exists(root)) return m;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).string();
    if (e.is_symlink()) m[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) m[name] = read_file(e.path());
  }
  return m;
}

// What `unzip` makes of the archive, extracted into a fresh folder.
std::map<std::string, std::string> unzipped(const fs::path& zip, const fs::path& into) {
  const auto r = run("unzip -q -o " + sh_quote(zip.string()) + " -d " + sh_quote(into.string()));
  EXPECT_EQ(r.status, 0) << r.output;
  return contents(into);
}

pack::ItemStamp stamp(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return pack::stamp_of(st);
}

class PackRemovalRun : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path src = dir / "src";
  fs::path zip = dir / "src.zip";
  std::atomic<bool> stop{false};
  Thresholds lowered = [] {
    Thresholds t;
    t.batch_units = 2;
    return t;
  }();
  testing_support::ScopedThresholds small_batches{lowered};

  void SetUp() override {
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    fs::create_directories(src / "sub" / "deeper");
    write_file(src / "a.txt", "alpha");
    write_file(src / "b.bin", std::string(300000, 'b'));
    write_file(src / "sub" / "c.txt", "gamma");
    write_file(src / "sub" / "deeper" / "d.txt", "");
    write_file(src / "sub" / "e.txt", "epsilon");
    fs::create_symlink("c.txt", src / "sub" / "link");
  }

  Result<pack::CheckedPack> checked(pack::Method method = {true, 6}) {
    return pack::check(src, zip, pack::RemovalOptions{method, 0});
  }

  Result<pack::RemovalOutcome> run_pack(const pack::RemovalProgress& progress = {}) {
    auto c = checked();
    if (!c) return fail(c.error());
    return pack::run(std::move(*c), stop, progress);
  }
};

TEST_F(PackRemovalRun, PacksEverythingRemovesTheFolderAndLeavesNoSideFiles) {
  for (const pack::Method method : {pack::Method{true, 6}, pack::Method{false, 0}}) {
    SCOPED_TRACE(method.deflate ? "deflate" : "store");
    fs::remove_all(dir / "out");
    const auto before = contents(src);
    auto c = checked(method);
    ASSERT_TRUE(c) << display(c.error());
    auto out = pack::run(std::move(*c), stop, {});
    ASSERT_TRUE(out) << display(out.error());
    const auto& s = std::get<pack::RemovalSummary>(*out);
    EXPECT_EQ(s.files, 5u);
    EXPECT_EQ(s.links, 1u);
    EXPECT_EQ(s.folders, 2u);
    EXPECT_TRUE(s.kept.empty());
    EXPECT_TRUE(s.not_packed.empty());
    EXPECT_EQ(s.appeared_count, 0u);
    EXPECT_TRUE(s.folder_removed);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_FALSE(fs::exists(fs::path(zip.string() + ".kestrune-pack")));
    EXPECT_FALSE(fs::exists(fs::path(zip.string() + ".kestrune-packing")));
    EXPECT_EQ(s.final_len, fs::file_size(zip));
    EXPECT_EQ(unzipped(zip, dir / "out"), before);
    // The same folder again, for the next method.
    fs::remove(zip);
    fs::rename(dir / "out", src);
  }
}

// A stop asked for while the second batch is written: that batch is cut
// away and none of its files removed, the first batch's files are gone, and
// the same pack run again completes with everything in the archive.
TEST_F(PackRemovalRun, AStopDropsTheBatchBeingWrittenAndTheNextRunCompletes) {
  const auto before = contents(src);
  uint64_t commits = 0;
  uint64_t committed_len = 0;
  pack::RemovalProgress progress;
  progress.committed = [&](uint64_t len) {
    ++commits;
    committed_len = len;
  };
  progress.bytes = [&](uint64_t) {
    if (commits == 1) stop = true;
  };
  auto out = run_pack(progress);
  ASSERT_TRUE(out) << display(out.error());
  ASSERT_TRUE(std::holds_alternative<pack::RunStopped>(*out));
  const fs::path partial = zip.string() + ".kestrune-packing";
  const fs::path journal_path = zip.string() + ".kestrune-pack";
  ASSERT_TRUE(fs::exists(journal_path));
  EXPECT_EQ(fs::file_size(partial), committed_len);

  auto loaded =
      pack::journal::check_version(pack::paths_for(fs::canonical(src), fs::canonical(dir.path()) / "src.zip"));
  ASSERT_TRUE(loaded && *loaded);
  const auto& j = (*loaded)->journal;
  EXPECT_EQ(j.committed_len, committed_len);
  ASSERT_FALSE(j.entries.empty());
  // Exactly the committed files are gone from the folder.
  const auto now = contents(src);
  for (const auto& [name, bytes] : before) {
    bool committed = false;
    for (const auto& e : j.entries) committed = committed || e.name == name;
    EXPECT_EQ(now.contains(name), !committed) << name;
  }

  stop = false;
  auto again = run_pack();
  ASSERT_TRUE(again) << display(again.error());
  ASSERT_TRUE(std::holds_alternative<pack::RemovalSummary>(*again));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(unzipped(zip, dir / "out"), before);
}

// A file put at a packed path after its batch committed is someone's new
// file, even with the very same bytes: the resume keeps it and says why.
TEST_F(PackRemovalRun, AResumeKeepsAFilePutBackAtAPackedPath) {
  pack::RemovalProgress progress;
  progress.committed = [&](uint64_t) { stop = true; };
  auto out = run_pack(progress);
  ASSERT_TRUE(out) << display(out.error());
  ASSERT_TRUE(std::holds_alternative<pack::RunStopped>(*out));
  ASSERT_FALSE(fs::exists(src / "a.txt"));
  write_file(src / "a.txt", "alpha");

  stop = false;
  auto again = run_pack();
  ASSERT_TRUE(again) << display(again.error());
  const auto& s = std::get<pack::RemovalSummary>(*again);
  ASSERT_EQ(s.kept.size(), 1u);
  EXPECT_EQ(s.kept[0].name, "a.txt");
  EXPECT_EQ(s.kept[0].why, "it changed after it was read");
  EXPECT_EQ(read_file(src / "a.txt"), "alpha");
  EXPECT_FALSE(s.folder_removed);
}

TEST_F(PackRemovalRun, TooLittleRoomForTheFirstItemIsNoSpaceAndRemovesNothing) {
  const auto before = contents(src);
  auto c = checked();
  ASSERT_TRUE(c);
  c->keep_free = uint64_t{1} << 62;
  auto out = pack::run(std::move(*c), stop, {});
  ASSERT_FALSE(out);
  EXPECT_TRUE(holds<pack::NoSpace>(out.error()));
  EXPECT_NE(display(out.error()).find("can take up to"), std::string::npos) << display(out.error());
  EXPECT_NE(display(out.error()).find("Free up"), std::string::npos) << display(out.error());
  EXPECT_EQ(contents(src), before);
}

// The guarded removal: the name goes only while it is still the file of the
// stamp, compared on device, inode, size and both times.
TEST(PackRemoveSource, RemovesOnlyTheVeryFileOfTheStamp) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    const char* kept;  // nullptr: removed; "": gone
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&) {}, nullptr},
      {"content rewritten, same size", [](const fs::path& f) { write_file(f, "ALPHA"); },
       "it changed after it was packed"},
      {"replaced by a copy",
       [](const fs::path& f) {
         write_file(f.string() + ".new", "alpha");
         fs::rename(f.string() + ".new", f);
       },
       "it changed after it was packed"},
      {"mode changed", [](const fs::path& f) { fs::permissions(f, fs::perms::owner_read); },
       "it changed after it was packed"},
      {"removed", [](const fs::path& f) { fs::remove(f); }, ""},
      {"folder removed", [](const fs::path& f) { fs::remove_all(f.parent_path()); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directories(dir / "sub");
    const fs::path f = dir / "sub" / "a.txt";
    write_file(f, "alpha");
    const pack::ItemStamp s = stamp(f);
    ::usleep(20000);  // a later change time for the changes above
    c.change(f);
    const pack::RemoveOutcome out = pack::remove_source(dir.path(), "sub/a.txt", s, 0);
    if (!c.kept) {
      EXPECT_TRUE(std::holds_alternative<pack::Removed>(out));
      EXPECT_FALSE(fs::exists(f));
    } else if (std::string(c.kept).empty()) {
      EXPECT_TRUE(std::holds_alternative<pack::AlreadyGone>(out));
    } else {
      ASSERT_TRUE(std::holds_alternative<pack::KeptInFolder>(out));
      EXPECT_EQ(std::get<pack::KeptInFolder>(out).why, c.kept);
      EXPECT_TRUE(fs::exists(f));
    }
  }
}

TEST(PackRemoveSource, NeverRemovesThroughAFolderReplacedByALink) {
  TempDir dir;
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere" / "a.txt", "alpha");
  const pack::ItemStamp s = stamp(dir / "elsewhere" / "a.txt");
  fs::create_directory_symlink("elsewhere", dir / "sub");
  const pack::RemoveOutcome out = pack::remove_source(dir.path(), "sub/a.txt", s, 0);
  ASSERT_TRUE(std::holds_alternative<pack::KeptInFolder>(out));
  EXPECT_TRUE(std::get<pack::KeptInFolder>(out).why.starts_with("it could not be removed: "));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "a.txt"));
}

}  // namespace
