// The partial archive of a stopped pack that removes its sources: checked
// against its journal before anything is cut, completed into a normal ZIP of
// what the journal committed, and given its name, each step taken up again
// by the same command after a stop.
#include "core/pack/partial_archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "core/pack/pack_journal.hpp"
#include "core/records/state.hpp"
#include "support/stopped_pack.hpp"
#include "support/streams.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using testing_support::make_stopped_pack;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;

// Maps the paths below `root` to their bytes, with "/" for whatever is not a regular file, so that
// two snapshots can be compared in one step. Times and modes are not covered, so a change to those
// goes unnoticed.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::recursive_directory_iterator(root))
    m[fs::relative(e.path(), root).string()] = e.is_regular_file() ? testing_support::read_file(e.path()) : "/";
  return m;
}

// Holds a source folder of five files, the even ones at the top and the odd ones in `sub`. The
// tests show them packed in the order f0, f2, f4, sub/f1, sub/f3. A stopped pack made with the
// counts 2 and 1 has therefore committed f0 and f2 and written f4 past the committed length.
class PackPartialArchive : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path src = dir / "d";
  fs::path zip = dir / "d.zip";
  // Stays false in these tests, so no call is asked to stop halfway. The stops are set up through
  // the files on disk instead.
  std::atomic<bool> stop{false};

  void SetUp() override {
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    // Some tests wipe the folder between their cases and call SetUp() themselves, so it has to
    // work more than once in the same fixture.
    fs::create_directories(src / "sub");
    for (int i = 0; i < 5; ++i)
      write_file(src / (i % 2 ? "sub/f" : "f") += std::to_string(i), testing_support::sample_text(20'000 + i, i));
  }

  std::string listing(const fs::path& archive) {
    auto ran = run("unzip -Z1 " + sh_quote(archive.string()) + " | sort");
    EXPECT_EQ(ran.status, 0) << ran.output;
    return ran.output;
  }

  // Turns either outcome into one string. Success gives "(finished)", so a test that expects a
  // refusal shows a readable difference when finish() goes through.
  std::string finished_error(const std::optional<fs::path>& into = std::nullopt) {
    auto r = pack::finish(zip, into, stop);
    return r ? std::string("(finished)") : display(r.error());
  }
};

TEST_F(PackPartialArchive, FinishMakesAZipOfTheCommittedFilesAndRemovesNothingMore) {
  NEED_TOOLS("unzip");
  // Three files are committed, and a fourth, sub/f1, is written past the committed length. The
  // committed sources have already left the folder, so the snapshot is taken after the stop and
  // must still hold at the end.
  auto stopped = make_stopped_pack(src, zip, 3, 1, true);
  const auto folder_before = contents(src);
  // The path of the partial archive is accepted here just as the path of the final archive is in
  // the other tests.
  auto r = pack::finish(stopped.paths.partial, std::nullopt, stop);
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(r->packed, 3u);
  EXPECT_EQ(r->archive_size, fs::file_size(zip));
  EXPECT_EQ(r->folder, fs::canonical(src));
  // sub/f1 is missing from the list because its bytes were cut away, and the folder still holds
  // it. `sub/` is there as a folder entry.
  EXPECT_EQ(listing(zip), "f0\nf2\nf4\nsub/\n");
  EXPECT_EQ(run("unzip -tq " + sh_quote(zip.string())).status, 0);
  EXPECT_EQ(contents(src), folder_before);
  EXPECT_FALSE(fs::exists(stopped.paths.partial));
  EXPECT_FALSE(fs::exists(stopped.paths.journal));
  EXPECT_FALSE(fs::exists(*state::pack_record_path(stopped.paths.archive)));
}

TEST_F(PackPartialArchive, FinishTakesUpEachStepAStopLeft) {
  NEED_TOOLS("unzip");
  struct Case {
    const char* what;
    std::function<void(const testing_support::StoppedPack&)> stop_at;
  };
  // The cases follow the order of a finish: write the index, rename the partial archive, remove
  // the journal, and last remove the state record. Each case does the steps up to one point, and
  // finish() is then run on what that leaves.
  const Case cases[] = {
      {"after the index was written",
       [&](const auto& s) {
         auto j = pack::complete_archive(s.paths, s.journal, {}, 0, stop, "test");
         ASSERT_TRUE(j) << display(j.error());
       }},
      {"after the rename",
       [&](const auto& s) {
         auto j = pack::complete_archive(s.paths, s.journal, {}, 0, stop, "test");
         ASSERT_TRUE(j) << display(j.error());
         // The final length comes from the journal that complete_archive() returns, not from the
         // one that was passed in.
         ASSERT_TRUE(pack::give_archive_name(s.paths, *j->final_len));
       }},
      {"after the journal was removed but not the record",
       [&](const auto& s) {
         auto j = pack::complete_archive(s.paths, s.journal, {}, 0, stop, "test");
         ASSERT_TRUE(j);
         ASSERT_TRUE(pack::give_archive_name(s.paths, *j->final_len));
         fs::remove(s.paths.journal);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before has left a folder without its committed files and an archive under the final
    // name. Both are removed, and SetUp() builds the folder again.
    fs::remove_all(src);
    fs::remove(zip);
    SetUp();
    auto stopped = make_stopped_pack(src, zip, 2, 0, false);
    c.stop_at(stopped);
    auto r = pack::finish(zip, std::nullopt, stop);
    // After a successful finish the journal is gone too, so its absence alone does not pick out
    // the third case; the failed result does. There the archive is already complete, and the
    // answer is that nothing is left to finish.
    if (!fs::exists(stopped.paths.journal) && !r) {
      EXPECT_EQ(display(r.error()), platform::to_string(stopped.paths.archive) +
                                        " is not being packed with --remove-sources (there is no " +
                                        platform::to_string(stopped.paths.journal) +
                                        "), so there is nothing to finish");
    } else {
      ASSERT_TRUE(r) << display(r.error());
      EXPECT_EQ(r->packed, 2u);
    }
    EXPECT_EQ(listing(zip), "f0\nf2\nsub/\n");
    EXPECT_FALSE(fs::exists(stopped.paths.partial));
    EXPECT_FALSE(fs::exists(stopped.paths.journal));
  }
}

TEST_F(PackPartialArchive, NothingCommittedIsDiscarded) {
  // Nothing is committed, and the two files written to the partial archive are still in the
  // folder. finish() therefore removes the archive and its journal, makes no ZIP, and reports 0
  // files and 0 bytes.
  auto stopped = make_stopped_pack(src, zip, 0, 2, true);
  const auto folder_before = contents(src);
  auto r = pack::finish(zip, std::nullopt, stop);
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(r->packed, 0u);
  EXPECT_EQ(r->archive_size, 0u);
  EXPECT_EQ(contents(src), folder_before);
  for (const fs::path& p : {stopped.paths.partial, stopped.paths.journal, zip}) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(*state::pack_record_path(stopped.paths.archive)));
}

// Only an empty partial archive without a journal is a start that packed
// nothing; whatever else is there stays for the commands that handle it.
TEST_F(PackPartialArchive, OnlyAStartThatPackedNothingIsDiscardedWithoutItsJournal) {
  const pack::PackPaths paths = pack::paths_for(src, zip);
  const fs::path temporary = paths.journal.native() + ".tmp";
  struct Case {
    const char* what;
    std::string partial;  // none when "-"
    bool journal, locked;
  };
  // The first case is the one that may be discarded. The other four differ from it in one point
  // each, so each condition is tested by itself.
  for (const Case& c : {Case{"empty, no journal", "", false, false}, Case{"holding bytes", "PK\x03\x04", false, false},
                        Case{"with its journal", "", true, false}, Case{"locked by a start", "", false, true},
                        Case{"no partial archive", "-", false, false}}) {
    SCOPED_TRACE(c.what);
    // The cases share their paths, so a partial archive or journal left by the case before has to
    // go first.
    fs::remove(paths.partial);
    fs::remove(paths.journal);
    if (c.partial != "-") write_file(paths.partial, c.partial);
    if (c.journal) write_file(paths.journal, "{}");
    write_file(temporary, "");
    ASSERT_TRUE(state::save_pack_record(zip, src, "id"));
    // Declared inside the loop body, so the descriptor is closed and its lock ends with the case
    // that took it.
    platform::Fd held;
    if (c.locked) {
      held = platform::Fd(::open(paths.partial.c_str(), O_RDWR | O_CLOEXEC));
      // The lock is taken through a second descriptor in the same process, and the discard must
      // still be refused. The lock therefore has to conflict between two opens of the file, not
      // just between processes.
      ASSERT_TRUE(pack::lock_archive(held.get(), paths.partial));
    }
    auto r = pack::discard_unsaved_start(paths, std::nullopt);
    // "-" is not an empty string, so the case without a partial archive counts as not discarded.
    const bool discarded = c.partial.empty() && !c.journal && !c.locked;
    if (c.locked) {
      ASSERT_FALSE(r);
      EXPECT_EQ(display(r.error()), "another Kestrune run is packing into " + platform::to_string(paths.partial));
    } else {
      ASSERT_TRUE(r) << display(r.error());
      // A lock held elsewhere is an error, while an empty optional means that the files did not
      // look like an unsaved start and were left alone.
      EXPECT_EQ(r->has_value(), discarded);
      if (*r) {
        // No folder was passed in, so this one comes from the state record saved above.
        EXPECT_EQ((*r)->folder, src);
        EXPECT_EQ((*r)->warning, std::nullopt);
      }
    }
    EXPECT_EQ(fs::exists(paths.partial), c.partial != "-" && !discarded);
    EXPECT_EQ(fs::exists(temporary), !discarded);
    EXPECT_EQ(fs::exists(*state::pack_record_path(zip)), !discarded);
    EXPECT_EQ(fs::exists(src / "f0"), true);
  }
  // Without a record, the folder named is --into's, else the archive's.
  for (const auto& [into, named] :
       {std::pair{std::optional<fs::path>(src), src}, std::pair{std::optional<fs::path>(), zip.parent_path()}}) {
    write_file(paths.partial, "");
    fs::remove(paths.journal);
    state::remove_pack_record(zip);
    auto r = pack::discard_unsaved_start(paths, into);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->folder, named);
  }
  // The temporary file goes only when it is the pack's own: empty, or a pack
  // journal; anything else there stays, and the answer says so.
  pack::journal::Journal header;
  header.kind = pack::journal::KIND;
  header.version = pack::journal::VERSION;
  header.source = src;
  header.archive = zip;
  auto own_journal = pack::journal::header_line(header);
  ASSERT_TRUE(own_journal) << display(own_journal.error());
  // The flag tells whether the temporary file may go. A whole header line followed by `tail` still
  // counts as the pack's own, while a lone brace or an object with nothing but the right kind does
  // not.
  for (const auto& [bytes, own] :
       {std::pair{std::string(), true}, std::pair{*own_journal, true}, std::pair{std::string("{"), false},
        std::pair{std::string("a user's bytes"), false}, std::pair{*own_journal + "tail", true},
        std::pair{std::string("{\"kind\":\"kestrune-pack\"}"), false}}) {
    SCOPED_TRACE(bytes);
    write_file(paths.partial, "");
    write_file(temporary, bytes);
    auto r = pack::discard_unsaved_start(paths, src);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(fs::exists(temporary), !own);
    if (own) {
      EXPECT_EQ((*r)->warning, std::nullopt);
    } else {
      EXPECT_EQ(testing_support::read_file(temporary), bytes);
      EXPECT_EQ((*r)->warning, platform::to_string(temporary) +
                                   " was left as it is: it is not a journal of this pack, so it may be a file of your "
                                   "own. Delete it yourself if you no longer need it");
    }
    // A foreign temporary file does not hold up the discard: the partial archive goes either way,
    // and the warning is the sole difference in the answer.
    EXPECT_FALSE(fs::exists(paths.partial));
  }
}

// Finishing cuts off what lies past the committed length, which loses nothing while the sources of
// those bytes are in the folder. Once one of them has left it, the archive may hold the last copy,
// so finish() must refuse before it cuts.
TEST_F(PackPartialArchive, FilesPastTheJournalThatLeftTheFolderStopTheCut) {
  // Written past the committed length, in order: f4, sub/f1, sub/f3, sub/f9.
  // A folder entry past it is never looked up in the folder.
  struct Case {
    size_t gone;  // of sub/f1, sub/f3, sub/f9
    bool folder_moved;
    std::string phrase;
  };
  const Case cases[] = {
      {0, false, ""}, {1, false, ""}, {2, false, " and 1 other file"}, {3, false, " and 2 other files"}, {1, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gone) + (c.folder_moved ? " moved" : ""));
    // Wipes the state folder as well, since it lies in the same directory, so no record or moved
    // folder carries over from the case before.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    SetUp();
    // A fourth uncommitted file is needed because f4 is not deleted in any case, and one case
    // deletes three.
    write_file(src / "sub/f9", "nine");
    auto stopped = make_stopped_pack(src, zip, 2, 4, true);
    ASSERT_EQ(stopped.past, (std::vector<std::string>{"f4", "sub/f1", "sub/f3", "sub/f9"}));
    {
      // A folder entry written past the journal's end names no file.
      platform::Fd fd(::open(stopped.paths.partial.c_str(), O_RDWR | O_CLOEXEC));
      // Opens the partial archive at its present end with no entries known to the writer, and adds
      // a folder that neither the journal nor the source folder has. The case with nothing gone
      // must still finish. The block closes the writer before finish() opens the file.
      auto w = pack::writer::open(std::move(fd), fs::file_size(stopped.paths.partial), {}, false);
      ASSERT_TRUE(w);
      ASSERT_TRUE(pack::writer::add_bytes(*w, {std::nullopt, "gone/", 040755}, {}, pack::writer::FOLDER_ATTRIBUTE));
      ASSERT_TRUE(w->flush());
    }
    // The index i + 1 skips f4, which is therefore found, so the first missing file is sub/f1.
    // With two gone the message names sub/f1 and 1 other file, and with three it names sub/f1 and
    // 2 other files.
    for (size_t i = 0; i < c.gone; ++i) fs::remove(src / stopped.past[i + 1]);
    const fs::path moved = dir / "moved";
    if (c.folder_moved) fs::rename(src, moved);
    const auto partial_before = testing_support::read_file(stopped.paths.partial);
    const std::string got = finished_error();
    if (c.gone == 0) {
      EXPECT_EQ(got, "(finished)");
      continue;
    }
    // The refusal has to come before the cut: the archive has the same bytes and the journal is
    // still there, so the command can be run again.
    EXPECT_EQ(testing_support::read_file(stopped.paths.partial), partial_before);
    EXPECT_TRUE(fs::exists(stopped.paths.journal));
    const std::string head = platform::to_string(stopped.paths.partial) + " holds 'sub/f1'" + c.phrase + " past the " +
                             std::to_string(stopped.journal.committed_len) + " bytes its journal records, and ";
    if (c.folder_moved) {
      // Without the folder every file past the journal counts as gone.
      const std::string all = platform::to_string(stopped.paths.partial) + " holds 'f4' and 3 other files past the " +
                              std::to_string(stopped.journal.committed_len) + " bytes its journal records, and ";
      EXPECT_EQ(got, all + platform::to_string(stopped.paths.source) +
                         ", the folder those files would be in, is not there, so it cannot tell whether they are "
                         "still in the folder. Nothing was cut and nothing was removed. If the folder was moved, name "
                         "where it is now: `kestrune pack --finish " +
                         platform::to_string(stopped.paths.archive) +
                         " --into <folder>` makes the archive a normal ZIP of what was packed and removes nothing");
      // Once the new place is named, the files can be looked up: f4, sub/f3 and sub/f9 are found
      // there, and the message shrinks from four files to sub/f1 alone.
      const std::string named = finished_error(moved);
      EXPECT_EQ(named.substr(0, named.find(" any more.")),
                head + "that is not in " + platform::to_string(fs::canonical(moved)));
    } else {
      EXPECT_EQ(got.substr(0, got.find(" any more.")),
                head + "that is not in " + platform::to_string(stopped.paths.source));
      EXPECT_TRUE(got.ends_with(
          "If you removed 'sub/f1' from the folder yourself, copy " + platform::to_string(stopped.paths.partial) +
          " somewhere else first; then an empty file put at its path lets the same command cut it away"))
          << got;
    }
  }
}

TEST_F(PackPartialArchive, TheArchiveMustBeTheOneThePackWrote) {
  auto stopped = make_stopped_pack(src, zip, 2, 0, true);
  const std::string partial = platform::to_string(stopped.paths.partial);
  // One byte less than this is already too short: the data the journal counts as committed would
  // be incomplete, and the sources of the committed files have left the folder.
  const uint64_t committed = stopped.journal.committed_len;

  ::truncate(stopped.paths.partial.c_str(), static_cast<off_t>(committed - 1));
  EXPECT_EQ(finished_error(), partial + " is " + std::to_string(committed - 1) + " bytes, shorter than the " +
                                  std::to_string(committed) +
                                  " its journal says were committed, so it is not the archive this pack wrote. "
                                  "Nothing was removed");
  // A missing archive is not taken for a pack that never started, because the journal lists two
  // committed files. The message counts them and names the folder they came from.
  fs::remove(stopped.paths.partial);
  EXPECT_EQ(finished_error(), partial + " is missing: it holds the 2 files this pack already removed from " +
                                  platform::to_string(fs::canonical(src)) +
                                  ". Put it back and run the command again. Nothing was modified");
  EXPECT_TRUE(fs::exists(stopped.paths.journal));
}

// A journal read before the lock was taken, and then written by another
// run: nothing is cut to the old one.
TEST_F(PackPartialArchive, AJournalWrittenSinceItWasReadIsNotCutTo) {
  auto stopped = make_stopped_pack(src, zip, 2, 1, true);
  pack::journal::Journal read_before = stopped.journal;
  // Builds the journal as it stood before the last commit: one entry fewer, and a committed length
  // that ends where that entry starts. Cutting to it would destroy the second committed file,
  // whose source is already gone from the folder.
  read_before.entries.pop_back();
  read_before.committed_len = stopped.journal.entries.back().offset;
  const std::string archive = testing_support::read_file(stopped.paths.partial);
  auto r = pack::check_archive_against_journal(stopped.paths, read_before);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), platform::to_string(stopped.paths.journal) +
                                    " changed while this command read it: another Kestrune command is using this "
                                    "pack. Run the command again. Nothing was modified");
  // EXPECT_TRUE on the comparison keeps a failure short, where EXPECT_EQ would print the bytes of
  // both archives.
  EXPECT_TRUE(testing_support::read_file(stopped.paths.partial) == archive) << "the archive was cut";
}

TEST_F(PackPartialArchive, RefusalsBeforeAnythingChanges) {
  auto stopped = make_stopped_pack(src, zip, 2, 1, true);
  // Taken before `file` is written, and it includes the state folder, which lies under the same
  // directory. So `file` has to be deleted and the first journal saved back before the last
  // comparison.
  const auto before = contents(dir.path());
  const std::string archive = platform::to_string(stopped.paths.archive);
  write_file(dir / "file", "x");
  EXPECT_EQ(finished_error(dir / "file"), platform::to_string(dir / "file") + " is not a folder. Nothing was modified");

  platform::Fd held(::open(stopped.paths.partial.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(pack::lock_archive(held.get(), stopped.paths.partial));
  EXPECT_EQ(finished_error(), "another Kestrune run is packing into " + platform::to_string(stopped.paths.partial));
  // Closing the descriptor releases the lock. While it is held, finish() stops at the lock and the
  // next refusal cannot be reached.
  held = platform::Fd();

  // Works on a copy, so `stopped.journal` stays without the mark and can be saved back below.
  auto j = stopped.journal;
  j.restoring = true;
  ASSERT_TRUE(pack::journal::save(j, stopped.paths.journal));
  EXPECT_EQ(finished_error(),
            "a restore of this pack was started, which puts the files back. Run `kestrune pack "
            "--restore " +
                archive + "` again to complete it. Nothing was modified");
  fs::remove(dir / "file");
  ASSERT_TRUE(pack::journal::save(stopped.journal, stopped.paths.journal));
  EXPECT_EQ(contents(dir.path()), before);
}

TEST_F(PackPartialArchive, TheNameIsNeverTakenFromAnotherFile) {
  auto stopped = make_stopped_pack(src, zip, 2, 0, true);
  write_file(zip, "someone else's");
  // The ZIP is completed first and only the rename is refused, which is why the message calls the
  // archive finished. Once the other file is gone, the same command has just the name left to
  // give.
  const std::string got = finished_error();
  EXPECT_EQ(got, platform::to_string(stopped.paths.archive) +
                     " appeared while the folder was packed, and pack never overwrites a file. The finished archive "
                     "is " +
                     platform::to_string(stopped.paths.partial) +
                     "; move the other file away and run the same command again to give the archive its name");
  EXPECT_EQ(testing_support::read_file(zip), "someone else's");
  fs::remove(zip);
  EXPECT_EQ(finished_error(), "(finished)");
  EXPECT_FALSE(fs::exists(stopped.paths.journal));
}

// A journal entry holds one time, while an entry of the writer holds DOS, Unix and NTFS times.
// entries_for_writer() must derive the same values as the writer did when it packed the file,
// because a resumed pack hands these entries to a new writer.
TEST_F(PackPartialArchive, WriterEntriesMatchWhatTheWriterMade) {
  // Times inside and outside the 32-bit extended timestamp, and none.
  const std::optional<int64_t> times[] = {1'700'000'000, std::nullopt, int64_t{1} << 33, -5};
  platform::Fd out(::open((dir / "w.zip").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  auto w = pack::writer::open(std::move(out), 0, {}, false);
  ASSERT_TRUE(w);
  std::vector<pack::journal::Entry> entries;
  int i = 0;
  for (const auto& t : times) {
    std::optional<archive::Time> mtime;
    if (t) mtime = archive::Time{*t, 0};
    const std::string name = "n" + std::to_string(i++);
    // The mode 0120777 marks a symbolic link, whose target is stored as the entry's bytes.
    ASSERT_TRUE(pack::writer::add_bytes(*w, {mtime, name, 0120777}, "target", 0));
    const auto& c = w->entries().back();
    // The numbers are taken from the writer's own entry, so a difference below can only come from
    // the conversion. The reference `c` is used before the next add_bytes(), which may move the
    // entries. The source identity stays empty because it is not compared.
    entries.push_back({name, true, c.offset, c.method, c.compressed, c.size, c.crc, 0120777, t, c.zip64, {}});
  }
  const auto made = pack::entries_for_writer(entries);
  // The loop indexes both lists with the same `k`, so their lengths have to match first.
  ASSERT_EQ(made.size(), w->entries().size());
  for (size_t k = 0; k < made.size(); ++k) {
    const auto& a = made[k];
    const auto& b = w->entries()[k];
    SCOPED_TRACE(a.name);
    EXPECT_EQ(std::tie(a.name, a.dos_time, a.dos_date, a.unix_time, a.ntfs_time, a.compressed, a.size, a.offset, a.crc,
                       a.external, a.method, a.zip64),
              std::tie(b.name, b.dos_time, b.dos_date, b.unix_time, b.ntfs_time, b.compressed, b.size, b.offset, b.crc,
                       b.external, b.method, b.zip64));
  }
}

TEST_F(PackPartialArchive, CuttingGivesBackTheBlocksPastTheEnd) {
  const fs::path p = dir / "big";
  // The 8 MiB are written as real bytes, not left as a hole, so that there are blocks to give
  // back.
  write_file(p, std::string(8 << 20, 'x'));
  platform::Fd fd(::open(p.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(pack::cut_to_length(fd.get(), p, 4096));
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_size, 4096);
  // The size alone does not show that space was freed. st_blocks counts units of 512 bytes: 8 MiB
  // are 16384 of them, and the limit of 1 MiB is 2048. The limit lies far above 4096 bytes to
  // leave room for the file system's block size.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1u << 20);
}

TEST_F(PackPartialArchive, AResumeFinishesTheRemovalOfTheLastBatch) {
  NEED_TOOLS("unzip");
  // A crash after the commit of four files, before any was removed; then one
  // was changed, and one replaced by a copy with the same bytes.
  auto stopped = make_stopped_pack(src, zip, 4, 0, true, false);
  write_file(src / "f2", "changed");
  const std::string copy = testing_support::read_file(src / "sub/f1");
  // The new file has the same bytes but another identity. Equal contents are not enough for
  // removal, so this file must stay although a copy of it is in the archive.
  fs::remove(src / "sub/f1");
  write_file(src / "sub/f1", copy);
  // The check hands back the open archive, which is then moved into the writer. The writer goes on
  // at the committed length, with the entries rebuilt from the journal.
  auto file = pack::check_archive_against_journal(stopped.paths, stopped.journal);
  ASSERT_TRUE(file) << display(file.error());
  auto w = pack::writer::open(std::move(*file), stopped.journal.committed_len,
                              pack::entries_for_writer(stopped.journal.entries), stopped.journal.zip64);
  ASSERT_TRUE(w);
  // Inside this test `run` now hides the shell helper of the same name. The results are read from
  // `run.journal`, the journal this run works on, not from `stopped.journal`.
  pack::PackRun run{stopped.journal, std::move(*w), {}, pack::Method{true, 6}, stopped.paths, &stop, 0, 0,
                    false,           false};
  // The archive is held against the journal before the index is written. After both calls the
  // unchanged sources f0 and f4 are gone, and the two altered ones are still there.
  auto held = pack::check_archive_holds_journal(run);
  ASSERT_TRUE(held) << display(held.error());
  auto indexed = pack::write_index(run, "test");
  ASSERT_TRUE(indexed) << display(indexed.error());
  const pack::journal::Journal* j = &run.journal;
  EXPECT_FALSE(fs::exists(src / "f0"));
  EXPECT_FALSE(fs::exists(src / "f4"));
  EXPECT_EQ(testing_support::read_file(src / "f2"), "changed");
  EXPECT_EQ(testing_support::read_file(src / "sub/f1"), copy);
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& k : j->kept) kept.emplace_back(k.name, k.why);
  // Altered files are no error. They are noted with a reason, and the copy with equal bytes gets
  // the same one as the file whose contents changed.
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::string>>{{"f2", "it changed after it was read"},
                                                                    {"sub/f1", "it changed after it was read"}}));
  // The index is complete, but the archive still has its partial name, because the rename is a
  // separate step. The two kept files are listed too: keeping a source does not take its packed
  // copy out.
  EXPECT_EQ(listing(stopped.paths.partial), "f0\nf2\nf4\nsub/\nsub/f1\n");
  auto on_disk = pack::journal::check_version(stopped.paths);
  ASSERT_TRUE(on_disk && *on_disk);
  // Read back from disk, because the kept files and the end of the pack have to be in the saved
  // journal, where a later command finds them, and not just in memory.
  EXPECT_EQ((*on_disk)->journal.kept, j->kept);
  EXPECT_TRUE((*on_disk)->journal.done);
}

}  // namespace
