// The checks a pack that removes its sources makes before anything changes,
// on real files: each refusal's sentence, and nothing changed by any of them.
#include "core/pack/removal_check.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <tuple>

#include "core/fs/files.hpp"
#include "core/pack/pack_journal.hpp"
#include "core/records/state.hpp"
#include "support/pack_journals.hpp"
#include "support/support.hpp"

namespace {

using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;

// Every path below `root` with its kind, size, mode, times and contents.
std::map<std::string, std::string> manifest(const fs::path& root) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // The link count is part of the line, so a hard link added or removed elsewhere shows too.
    // With nanoseconds in the time, a rewrite within the same second is noticed.
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                       std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode)) line += " " + testing_support::read_file(e.path());
    m[fs::relative(e.path(), root).string()] = line;
  }
  return m;
}

// Holds a small folder, the archive path beside it and a state folder, all in one temporary
// folder, so a single manifest of that folder covers whatever a check might touch.
class PackRemovalCheck : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path src = dir / "src";
  fs::path zip = dir / "src.zip";
  // GoogleTest builds a new fixture for each test, so switches set in one test do not carry over
  // to the next.
  pack::RemovalOptions options{pack::Method{true, 6}, 0};

  void SetUp() override {
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    fs::create_directories(src / "sub");
    write_file(src / "a.txt", "alpha");
    write_file(src / "sub" / "b.txt", "beta");
  }

  // The refusal's text; the folder and everything beside it must be unchanged.
  std::string refusal() {
    // Taken over the whole temporary folder, state folder included, so a record, journal or
    // partial archive left behind by a refusal fails the test.
    const auto before = manifest(dir.path());
    auto r = pack::check(src, zip, options);
    EXPECT_EQ(manifest(dir.path()), before);
    // An accepted pack gives a fixed text, which lets tests check for acceptance and refusal
    // through the same helper.
    return r ? std::string("(accepted)") : display(r.error());
  }

  // The folder and the archive as the check resolves them, and their side names.
  std::tuple<fs::path, fs::path, pack::PackPaths> resolved_paths() const {
    // The messages show resolved paths, and the temporary folder may itself be reached through a
    // link, so the expected text has to be built from resolved ones.
    const fs::path folder = fs::canonical(src);
    // canonical() fails on a path that does not exist, and the archive is not there yet. So its
    // folder is resolved and the name added after.
    const fs::path archive = fs::canonical(dir.path()) / "src.zip";
    return {folder, archive, pack::paths_for(folder, archive)};
  }

  // A journal of a fresh pack of this folder into this archive, as a run saves it.
  pack::journal::Journal started_journal() const {
    return testing_support::started_pack_journal(fs::canonical(src), fs::canonical(dir.path()) / "src.zip");
  }

  // A failing command ends this helper and marks the test as failed, but the caller carries on.
  void sh(const std::string& command) {
    auto ran = run(command);
    ASSERT_EQ(ran.status, 0) << command << "\n" << ran.output;
  }
};

TEST_F(PackRemovalCheck, ItemsThatWouldBeLostAreRefused) {
  NEED_TOOLS("setfattr", "truncate");
  const std::string head = "one item in this folder cannot be packed, so nothing was packed or removed:\n  ";
  // 2 << 20 is 2,097,152 bytes, the same 2 MiB that truncate makes below. Using the program's own
  // formatting keeps the expected text in step with it.
  const std::string sparse_size = platform::format_size(2 << 20);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string want;
  };
  // The hard-link case spells out its whole message, because two names are reported and the
  // heading changes from "one item" to "2 items". The others share `head`.
  const Case cases[] = {
      {"a hard-link pair", [&] { fs::create_hard_link(src / "a.txt", src / "sub" / "hard"); },
       "2 items in this folder cannot be packed, so nothing was packed or removed:\n"
       "  a.txt: it has 2 hard links: removing this name would free nothing, and the names would come back as "
       "separate files. --keep-hard-links packs it and keeps it\n"
       "  sub/hard: it has 2 hard links: removing this name would free nothing, and the names would come back as "
       "separate files. --keep-hard-links packs it and keeps it"},
      {"an extended attribute", [&] { sh("setfattr -n user.a -v 1 " + sh_quote((src / "sub" / "b.txt").string())); },
       head + "sub/b.txt: it has extended attributes (user.a), which a ZIP made by pack does not hold; "
              "--drop-metadata packs it without"},
      {"three extended attributes on the folder itself",
       [&] {
         // Three attributes are set and the message names two, so the remaining one appears as
         // "and 1 more".
         for (const char* n : {"user.a", "user.b", "user.c"})
           sh(std::string("setfattr -n ") + n + " -v 1 " + sh_quote(src.string()));
       },
       head + "the folder itself: it has extended attributes (user.a, user.b and 1 more), which a ZIP made by pack "
              "does not hold; --drop-metadata packs it without"},
      {"a 2 MiB sparse file", [&] { sh("truncate -s 2M " + sh_quote((src / "hole").string())); },
       head + "hole: it takes 0 B on disk but " + sparse_size +
           " when extracted back (a sparse file, or one the file system compresses), so the way back may not fit; "
           "--allow-sparse packs it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The link, attribute or sparse file of the case before must not add a second item to the
    // report, so the folder is made again.
    fs::remove_all(src);
    SetUp();
    c.make();
    EXPECT_EQ(refusal(), c.want);
  }
}

TEST_F(PackRemovalCheck, SwitchesPackWhatTheyAccept) {
  NEED_TOOLS("setfattr", "truncate");
  // Makes one item of each kind that the previous test sees refused, now together in one folder.
  fs::create_hard_link(src / "a.txt", src / "hard");
  sh("setfattr -n user.a -v 1 " + sh_quote((src / "sub" / "b.txt").string()));
  sh("truncate -s 2M " + sh_quote((src / "hole").string()));
  sh("truncate -s 1M " + sh_quote((src / "exactly-1m").string()));  // never refused: its saving cannot pass 1 MiB
  // All three switches are needed at once, since a single item still refused would refuse the
  // whole pack.
  options.keep_hard_links = options.drop_metadata = options.allow_sparse = true;
  const auto before = manifest(dir.path());
  auto c = pack::check(src, zip, options);
  ASSERT_TRUE(c) << display(c.error());
  // An accepted check leaves the disk as it was, too; it reports what would be done.
  EXPECT_EQ(manifest(dir.path()), before);
  std::map<std::string, std::optional<std::string>> kept;
  for (const pack::ScannedItem& item : c->items) {
    EXPECT_TRUE(item.stamp);
    // The reason is kept per name: a value means the item is packed but stays in the folder, and
    // an empty one that nothing holds it there.
    kept[item.name] = item.keep_reason;
  }
  // Removing one of two names would free no space, so the switch lets the file be packed but not
  // removed.
  EXPECT_EQ(kept["a.txt"], "it has another hard link");
  // A sparse file that has been allowed is treated like an ordinary one and gets no reason to
  // stay.
  EXPECT_EQ(kept["hole"], std::nullopt);
  ASSERT_FALSE(c->notes.empty());
  // The two files are a.txt and hard, which are names of the same file and are counted separately.
  EXPECT_EQ(c->notes[0], "2 files have other hard links and are packed and kept in the folder");
  EXPECT_EQ(c->dropped, (std::vector<std::pair<std::string, uint64_t>>{{"other extended attributes", 1}}));
  // The five are a.txt, hard, hole, exactly-1m and sub/b.txt.
  EXPECT_EQ(c->files, 5u);
  // The packed folder itself is not listed among the folders, just sub below it.
  ASSERT_EQ(c->folders.size(), 1u);
  EXPECT_EQ(c->folders[0].name, "sub");
  // No pack was started here, so there is no journal to go on from.
  EXPECT_FALSE(c->journal);
}

TEST_F(PackRemovalCheck, AnArchiveOnAnotherFileSystemIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path other = dir / "other";
  fs::create_directory(other);
  // Lies outside the mount point, because the parent does not see what the child writes to its
  // tmpfs.
  const fs::path answer = dir / "answer";
  // The mount is made in a child process, so neither this process nor the rest of the system sees
  // it, and it goes away with the child.
  const pid_t child = ::fork();
  // The child leaves through _exit on each path, which runs no destructors: otherwise its copy of
  // TempDir could clean up the folder the parent still uses.
  if (child == 0) {
    // A private mount namespace: the tmpfs exists for this process only.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=4m") != 0)
      ::_exit(2);
    auto r = pack::check(src, other / "src.zip", options);
    // The child's memory is its own, and an assertion failing there would not reach the parent's
    // results. The answer therefore goes through a file.
    write_file(answer, r ? std::string("(accepted)") : display(r.error()));
    ::_exit(fs::exists(other / "src.zip") || fs::exists(other / "src.zip.kestrune-pack") ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only when the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  // 2 means the mount could not be set up, and 3 that an archive or journal was left on the tmpfs.
  // The child has to check for those itself, as the parent cannot look in there.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing_support::read_file(answer),
            (other / "src.zip").string() + " is on another drive than " + fs::canonical(src).string() +
                ". Removing sources is only done when the archive is on the folder's own drive; put the archive "
                "there, or pack with --keep-source. Nothing was modified");
}

TEST_F(PackRemovalCheck, AJournalThisStateFolderDidNotRecordIsNotUsed) {
  const auto [folder, archive, paths] = resolved_paths();
  pack::journal::Journal j = started_journal();
  // The journal and the record have to agree: the record saved below ties this archive and folder
  // to the journal's id.
  ASSERT_TRUE(pack::journal::save(j, paths.journal));
  write_file(paths.partial, "");
  ASSERT_TRUE(state::save_pack_record(archive, folder, j.id));
  // Shows that the setup is one the check accepts, so the refusal below comes from the change of
  // state folder and nothing else.
  EXPECT_EQ(refusal(), "(accepted)");  // the state folder that started it resumes it

  ::setenv("XDG_STATE_HOME", (dir / "another-state").c_str(), 1);
  // Journal and partial archive are untouched. Just the place where records are looked up has
  // moved, and there is no record of this pack there.
  EXPECT_EQ(refusal(),
            paths.journal.string() + " is the journal of a pack of " + folder.string() + " into " + archive.string() +
                ", but Kestrune on this computer has no record of starting it, so it was not used and nothing was "
                "removed. If you did not start that pack, delete it and " +
                paths.partial.string() +
                ". If you did (on another computer, as another user, or before this profile was reset), keep " +
                paths.partial.string() +
                ": it holds the files already removed from the folder. `kestrune pack --finish " + archive.string() +
                "` makes it a normal ZIP of those files, and `kestrune pack --restore " + archive.string() +
                " --into <folder>` puts them back into the folder you name. Neither deletes, writes over or changes "
                "anything already in a folder");
}

TEST_F(PackRemovalCheck, ResumeRefusals) {
  const auto [folder, archive, paths] = resolved_paths();
  struct Case {
    const char* what;
    // Changes one thing in an otherwise valid journal, so the refusal can be traced to it.
    std::function<void(pack::journal::Journal&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"another folder's identity", [](pack::journal::Journal& j) { j.source_id.file += 1; },
       folder.string() +
           " is not the folder this pack was taking files from: a folder of the same name, or a link on the way to "
           "it, was put there since. Put the original folder back at that path and run the command again. Nothing "
           "was modified"},
      {"a restore started", [](pack::journal::Journal& j) { j.restoring = true; },
       "a restore of this pack was started, which puts the files back. Run `kestrune pack --restore " +
           archive.string() + "` again to complete it. Nothing was modified"},
      {"a file where a folder was",
       [&](pack::journal::Journal& j) {
         // a.txt is an ordinary file made by SetUp. Listing it as a folder with mode 040755 gives
         // the journal a folder that is not one on disk.
         j.folders = {{"a.txt", 040755, {}}};
       },
       "'a.txt' was a folder when this pack began and is not one now, so the pack did not go on and nothing more "
       "was removed. Put it back as it was, or run `kestrune pack --restore " +
           archive.string() + "`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from a fresh journal, so the change of one case does not leak into the next; saving
    // it replaces the one before.
    pack::journal::Journal j = started_journal();
    c.change(j);
    ASSERT_TRUE(pack::journal::save(j, paths.journal));
    // Saved again with this journal's id. Without a matching record the check would refuse the
    // journal as unknown before getting to the case under test.
    ASSERT_TRUE(state::save_pack_record(archive, folder, j.id));
    EXPECT_EQ(refusal(), c.want);
  }
}

TEST_F(PackRemovalCheck, NewPackRefusals) {
  // One byte is enough to make the leftover count as possibly holding files, so the message points
  // to salvage instead of suggesting its removal.
  write_file(dir / "src.zip.kestrune-packing", "x");
  const std::string partial = (fs::canonical(dir.path()) / "src.zip.kestrune-packing").string();
  EXPECT_EQ(refusal(), partial +
                           " already exists and has no journal, so it is not a pack this command can go on with. "
                           "Nothing was modified. " +
                           partial +
                           " is left of a pack whose journal is gone, and it may hold the only copy of files that "
                           "pack removed from the folder: `kestrune extract --salvage " +
                           partial + " -o <folder>` gets them out of it into that folder, changing nothing else");
  // Empty, and recorded by this computer: an earlier start that stopped before its journal.
  write_file(dir / "src.zip.kestrune-packing", "");
  // Both conditions are met now: the file is empty, so it holds nothing that could be lost, and
  // this state folder knows of the pack.
  ASSERT_TRUE(state::save_pack_record(fs::canonical(dir.path()) / "src.zip", fs::canonical(src), pack::new_pack_id()));
  EXPECT_EQ(refusal(), "(accepted)");
  // The archive is empty as well, but that does not help it: unlike the partial file, an existing
  // archive is refused whatever its size.
  write_file(zip, "");
  EXPECT_EQ(refusal(), (fs::canonical(dir.path()) / "src.zip").string() +
                           " already exists. pack never overwrites a file; choose another name or remove it. Nothing "
                           "was modified");
}

TEST(PackFolderChain, AFolderReplacedByALinkBreaksOnlyItsOwnItems) {
  TempDir dir;
  fs::create_directories(dir / "src" / "sub" / "deep");
  fs::create_directories(dir / "src" / "keep");
  fs::create_directories(dir / "elsewhere" / "deep");
  // The second member starts empty and collects the answers given so far, which the later calls
  // with the same object depend on.
  pack::FolderChainCheck check{dir / "src", {}};
  EXPECT_TRUE(pack::folder_chain_intact(check, "top.txt"));
  // Also stores the answer for keep, which the check near the end relies on.
  EXPECT_TRUE(pack::folder_chain_intact(check, "keep/x"));
  // sub has not been asked about yet, so no earlier answer hides the replacement.
  fs::remove_all(dir / "src" / "sub");
  // elsewhere has a real folder named deep, so sub/deep still resolves when links are followed.
  // The check has to notice the link at sub, higher up than the item's own folder.
  fs::create_directory_symlink(dir / "elsewhere", dir / "src" / "sub");
  EXPECT_FALSE(pack::folder_chain_intact(check, "sub/deep/x"));
  EXPECT_FALSE(pack::folder_chain_intact(check, "sub/y"));
  // A folder that does not exist breaks the chain in the same way as a link does.
  EXPECT_FALSE(pack::folder_chain_intact(check, "gone/y"));
  // Answers are kept for the run: the root removed now still answers from the map.
  fs::remove_all(dir / "src" / "keep");
  // keep is gone from the disk by now; the true comes from the answer stored for keep/x.
  EXPECT_TRUE(pack::folder_chain_intact(check, "keep/z"));
  // An object with no stored answers looks at the disk and finds the folder missing, so a later
  // run needs a new one to see such changes.
  pack::FolderChainCheck fresh{dir / "src", {}};
  EXPECT_FALSE(pack::folder_chain_intact(fresh, "keep/z"));
}

}  // namespace
