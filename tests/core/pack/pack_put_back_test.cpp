// Putting a stopped pack's files back: the archive completed and extracted
// in place into the folder, nothing of the folder's own written over.
#include "core/pack/put_back.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "core/pack/pack_journal.hpp"
#include "core/records/state.hpp"
#include "support/stopped_pack.hpp"
#include "support/streams.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using testing_support::make_stopped_pack;
using testing_support::TempDir;
using testing_support::write_file;

// Kind, mode, contents and, for folders, the modification time.
std::map<std::string, std::string> manifest(const fs::path& root) {
  std::map<std::string, std::string> m;
  // The walk yields what lies below root and not root itself, so the root folder's own mode and
  // time take no part in a comparison.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // lstat does not follow a link, so the mode carries the link's own type bits. A link's target
    // is not written down here.
    std::string line = std::to_string(st.st_mode);
    if (S_ISDIR(st.st_mode)) line += " " + std::to_string(st.st_mtim.tv_sec);
    if (S_ISREG(st.st_mode)) line += " " + testing_support::read_file(e.path());
    m[fs::relative(e.path(), root).string()] = line;
  }
  return m;
}

// Sets access and modification time together, in whole seconds. ASSERT_EQ returns from this helper
// alone, so after a failure the calling test still runs on.
void set_mtime(const fs::path& p, time_t t) {
  const struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// Works on a folder d and an archive d.zip beside it in one temporary folder. The state folder
// lies in there too, so the records of packs made here stay out of the user's own.
class PackPutBack : public ::testing::Test {
 protected:
  // Declared before src and zip, whose initialisers read it: members are initialised in the order
  // they are declared.
  TempDir dir;
  fs::path src = dir / "d";
  fs::path zip = dir / "d.zip";
  // The same flag goes into each restore() call, so a test asks for a pause by storing true before
  // the call.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  pack::SinkMaker sinks = [] {
    return pack::RestoreSinks{std::make_unique<engine::NullSink>(), std::make_unique<engine::NullSink>()};
  };

  // Also called by hand from a test that empties the temporary folder between its cases, so it
  // must be able to build everything from nothing.
  void SetUp() override {
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    fs::create_directories(src / "sub" / "deep");
    // The remainder of i by 3 picks the folder: f0 and f3 go to the top, f1 and f4 to sub, f2 and
    // f5 to sub/deep.
    for (int i = 0; i < 6; ++i)
      write_file(src /
                     (i % 3 == 0   ? ""
                      : i % 3 == 1 ? "sub"
                                   : "sub/deep") /
                     ("f" + std::to_string(i)),
                 testing_support::sample_text(30'000 + i, i));
    // manifest() records modes, so a put-back that made this file or the folder below with default
    // permissions would show as a difference.
    fs::permissions(src / "sub/f1", fs::perms(0600));
    fs::permissions(src / "sub", fs::perms(0750));
    // The times are set after the files are written, because creating an entry in a folder moves
    // that folder's modification time to now. The three values differ, so a mix-up between folders
    // would show.
    set_mtime(src / "sub/deep", 1'000'000'000);
    set_mtime(src / "sub", 1'100'000'000);
    set_mtime(src, 1'200'000'000);
  }

  Result<pack::PackRestoreOutcome> restore(const std::optional<fs::path>& into = std::nullopt) {
    return pack::restore(zip, into, 0, stop, sinks);
  }

  // Looks beside the folder, not inside it. The prefix matches d.zip itself as well as names that
  // extend it, so the archive too must be gone after a completed put-back.
  void expect_no_side_files() {
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with("d.zip")) << e.path();
  }
};

TEST_F(PackPutBack, AStoppedPackComesBackWhole) {
  const auto before = manifest(src);
  struct Case {
    // The put-back must report exactly `committed` entries; `past` is not counted. Case{4, 1,
    // true} has to give 4, not 5.
    size_t committed, past;
    bool deflate;
  };
  // The folder is not rebuilt between rounds: each round packs what the one before put back, so
  // `before` stays the right answer for all three.
  for (const Case c : {Case{4, 1, true}, Case{6, 0, false}, Case{1, 3, true}}) {
    SCOPED_TRACE(std::to_string(c.committed) + "+" + std::to_string(c.past));
    auto stopped = make_stopped_pack(src, zip, c.committed, c.past, c.deflate);
    // Guards the comparison further down: had the stopped pack taken nothing from the folder,
    // finding it equal to `before` would prove nothing.
    ASSERT_NE(manifest(src), before);
    auto r = restore();
    ASSERT_TRUE(r) << display(r.error());
    EXPECT_EQ(r->kind, pack::PackRestoreOutcome::Kind::Done);
    EXPECT_EQ(r->entries, c.committed);
    EXPECT_TRUE(r->renames.empty());
    // The streamed part is evaluated on failure alone, so an empty warning is not dereferenced
    // when the check holds.
    EXPECT_FALSE(r->warning) << *r->warning;
    EXPECT_EQ(manifest(src), before);
    expect_no_side_files();
    // The record is kept under the state folder, where expect_no_side_files() does not look, so it
    // is checked by itself.
    EXPECT_FALSE(fs::exists(*state::pack_record_path(stopped.paths.archive)));
  }
}

TEST_F(PackPutBack, AFileNowAtAPackedPathIsKeptWithTheArchiveCopyBesideIt) {
  const std::string packed = "sub/deep/f2";
  // Read before the pack is made, since a committed file is gone from the folder afterwards.
  const std::string archive_copy = testing_support::read_file(src / packed);
  auto stopped = make_stopped_pack(src, zip, 4, 0, true);
  // Makes sure f2 is among the committed entries. Otherwise the write below would hit a file that
  // was not taken out, and no conflict would arise.
  ASSERT_EQ(stopped.committed[2], packed);
  write_file(src / packed, "the user's new file");
  auto r = restore();
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(testing_support::read_file(src / packed), "the user's new file");
  ASSERT_EQ(r->renames.size(), 1u);
  EXPECT_EQ(r->renames[0].first, packed);
  // Comparing with == keeps some 30,000 characters of contents out of a failure message, which
  // shows the chosen name instead.
  EXPECT_TRUE(testing_support::read_file(src / r->renames[0].second) == archive_copy) << r->renames[0].second;
  expect_no_side_files();
}

TEST_F(PackPutBack, WhatStandsAtAPackedPathDecidesWhatHappensToIt) {
  const std::string packed = "sub/deep/f2";
  const std::string archive_copy = testing_support::read_file(src / packed);
  struct Case {
    const char* what;
    // Runs after the pack has stopped, when f2 has left the folder and its path is free to be
    // taken.
    std::function<void()> put;
    std::string names;  // in sub/deep after the put-back, or "refused"
  };
  const Case cases[] = {
      {"a copy of the same bytes", [&] { write_file(src / packed, archive_copy); }, "f2 f5"},
      {"a link", [&] { fs::create_symlink("f5", src / packed); }, "f2 f2 (2) f5"},
      {"a folder", [&] { fs::create_directories(src / packed / "inner"); }, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the state folder along with the files, so neither a record nor a leftover of the case
    // before reaches the next one.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    SetUp();
    auto stopped = make_stopped_pack(src, zip, 4, 0, true);
    c.put();
    auto r = restore();
    // The set sorts the names, as a directory is listed in no fixed order. "f2" comes before "f2
    // (2)" because a prefix sorts first.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(src / "sub/deep")) names.insert(e.path().filename().string());
    std::string listed;
    for (const std::string& n : names) listed += (listed.empty() ? "" : " ") + n;
    // A refusal must leave the folder in the way untouched and the journal in place. If a case
    // expected to be refused succeeds instead, the comparison of names after this block fails.
    if (!r) {
      EXPECT_EQ(c.names, "refused") << display(r.error());
      EXPECT_TRUE(fs::is_directory(src / packed / "inner"));
      EXPECT_TRUE(fs::exists(stopped.paths.journal));
      continue;
    }
    EXPECT_EQ(listed, c.names);
    // f2 points at f5, so reading through it would give f5's contents. The link is therefore
    // tested as a link, and the archive's copy is looked for under the new name.
    if (fs::is_symlink(src / packed)) {
      EXPECT_EQ(fs::read_symlink(src / packed), "f5");
      EXPECT_TRUE(testing_support::read_file(src / "sub/deep/f2 (2)") == archive_copy);
      EXPECT_EQ(r->renames, (std::vector<std::pair<std::string, std::string>>{{packed, "sub/deep/f2 (2)"}}));
    } else {
      // Equal bytes count as already put back: no second copy is made and no rename is reported.
      EXPECT_TRUE(testing_support::read_file(src / packed) == archive_copy);
      EXPECT_TRUE(r->renames.empty());
    }
    expect_no_side_files();
  }
}

TEST_F(PackPutBack, APausedPutBackGoesOnWithTheSameCommand) {
  const auto before = manifest(src);
  make_stopped_pack(src, zip, 5, 0, true);
  stop->store(true);
  auto paused = restore();
  ASSERT_TRUE(paused) << display(paused.error());
  // A pause comes back as a successful result with its own kind, not as an error.
  EXPECT_EQ(paused->kind, pack::PackRestoreOutcome::Kind::Paused);
  // The flag is shared with the next call, which would otherwise be asked to stop as well.
  stop->store(false);
  auto r = restore();
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(r->kind, pack::PackRestoreOutcome::Kind::Done);
  EXPECT_EQ(manifest(src), before);
  expect_no_side_files();
}

TEST_F(PackPutBack, NothingCommittedIsDiscarded) {
  make_stopped_pack(src, zip, 0, 2, true);
  // Taken after the pack stopped, unlike in the tests above: the put-back has nothing to return
  // here and must leave the folder as it finds it.
  const auto before = manifest(src);
  auto r = restore();
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(r->kind, pack::PackRestoreOutcome::Kind::NothingPacked);
  EXPECT_EQ(manifest(src), before);
  expect_no_side_files();
}

// A pack still running holds its partial archive's lock and appends to its
// journal: a put-back started beside it must not write that journal.
TEST_F(PackPutBack, APackStillRunningKeepsItsJournal) {
  auto stopped = make_stopped_pack(src, zip, 3, 1, true);
  // An flock lock belongs to the open file description, so it conflicts with one taken through
  // another open of the same file, even in the same process. That lets the test stand in for the
  // running pack.
  const int held = ::open(stopped.paths.partial.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const std::string journal = testing_support::read_file(stopped.paths.journal);
  const auto folder = manifest(src);
  auto r = restore();
  ::close(held);
  // The descriptor is closed before this assertion, so a failure that leaves the test early does
  // not leak it or the lock.
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "another Kestrune run is packing into " + platform::to_string(stopped.paths.partial));
  EXPECT_TRUE(testing_support::read_file(stopped.paths.journal) == journal) << "the journal was written";
  EXPECT_EQ(manifest(src), folder);
}

TEST_F(PackPutBack, RefusalsChangeNothing) {
  auto stopped = make_stopped_pack(src, zip, 3, 0, true);
  auto refusal = [&](const std::optional<fs::path>& into) {
    // Covers the whole temporary folder, so a change to the journal, the partial archive or the
    // state folder shows as well as one in the packed folder.
    const auto before = manifest(dir.path());
    auto r = restore(into);
    EXPECT_EQ(manifest(dir.path()), before);
    // The text for a success matches no expected message, so a put-back that went through fails
    // the comparison at the caller.
    return r ? std::string("(restored)") : display(r.error());
  };
  const std::string archive = platform::to_string(stopped.paths.archive);
  fs::create_directories(dir / "elsewhere");
  EXPECT_EQ(refusal(dir / "elsewhere"), archive + " was packed from " + platform::to_string(stopped.paths.source) +
                                            ", and its files go back there. Leave --into out. Nothing was modified");
  // The folder behind the link is the very one that was packed, with the same contents. Reaching
  // it through a link is enough to be refused.
  fs::rename(src, dir / "real");
  fs::create_directory_symlink(dir / "real", src);
  EXPECT_EQ(refusal(std::nullopt),
            platform::to_string(stopped.paths.source) +
                " is not the folder that was packed any more: it, or a folder above it, is now a link or a file. "
                "Nothing was put back through it and nothing was modified. Move what is there away and run this "
                "command again; the folder is made again");
  // Removes the link and not the folder it points to, so the rename can bring the real folder back
  // before the next refusal is tried.
  fs::remove(src);
  fs::rename(dir / "real", src);
  fs::remove(stopped.paths.journal);
  const std::string partial = platform::to_string(stopped.paths.partial);
  EXPECT_EQ(refusal(std::nullopt),
            archive + " is not being packed with --remove-sources (there is no " +
                platform::to_string(stopped.paths.journal) + "), so there is nothing to put back. " + partial +
                " is left of a pack whose journal is gone, and it may hold the only copy of files that pack removed "
                "from the folder: `kestrune extract --salvage " +
                partial + " -o <folder>` gets them out of it into that folder, changing nothing else");
}

TEST_F(PackPutBack, AnUnrecordedPackGoesWhereItIsToldAndOnlyThere) {
  auto stopped = make_stopped_pack(src, zip, 6, 0, true);
  // With the record gone, the journal alone does not let the put-back choose its folder; the
  // caller has to name one.
  fs::remove(*state::pack_record_path(stopped.paths.archive));
  auto refused = restore();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::exists(stopped.paths.journal));
  // The parent folder "no" is missing here, which is refused. Further down, dir / "other" does not
  // exist either, but its parent does, and that is accepted.
  EXPECT_EQ(display(restore(dir / "no" / "such").error()),
            "the folder " + platform::to_string(dir / "no" / "such") + " is in does not exist. Nothing was modified");
  auto r = restore(dir / "other");
  ASSERT_TRUE(r) << display(r.error());
  for (const std::string& name : stopped.committed) EXPECT_TRUE(fs::exists(dir / "other" / name)) << name;
  expect_no_side_files();
}

}  // namespace
