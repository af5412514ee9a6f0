// The replace policies: what is in the way, the checks before anything moves,
// moving aside into the holding folder, putting held files back, keep-both
// names, and removing the holding folder without following links.
#include "core/engine/replace.hpp"
#include "core/engine/extraction_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fs/platform.hpp"
#include "core/records/journal.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using archive::EntryKind;

// Builds one unit with the given entries. A folder gets size 0 and any other kind size 1, so a
// file entry never looks empty, whatever the test puts on disk.
archive::Unit unit_of(std::vector<std::pair<std::string, EntryKind>> entries, uint64_t start = 0) {
  archive::Unit u;
  u.start = start;
  for (auto& [path, kind] : entries) {
    archive::UnitEntry e;
    e.path = path;
    e.kind = kind;
    e.size = kind == EntryKind::Folder ? 0 : 1;
    u.entries.push_back(e);
  }
  return u;
}

// Gives each path a unit of its own, with starts counting down from 1000. For {"a.txt", "b.txt"}
// the post-decrement gives a.txt 1000 and b.txt 999, so the order of the list is also the order of
// falling starts.
std::vector<archive::Unit> files(std::initializer_list<std::string> paths) {
  std::vector<archive::Unit> units;
  uint64_t start = 1000;
  for (const std::string& p : paths) units.push_back(unit_of({{p, EntryKind::File}}, start--));
  return units;
}

// Writes a file, making its folders first.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}

// Uses lstat, so a dangling link counts as present; a check that follows links would report it
// missing. Any lstat failure reads as absent, including a missing parent folder.
bool exists_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Flattens a result to text, so that one comparison covers both outcomes and a failed expectation
// prints the real error instead of just "false".
std::string message(const Result<void>& r) { return r ? std::string("ok") : display(r.error()); }

// Stands in for the file system's case answers while it lives.
class ProbeScope {
 public:
  // An empty optional means the file system gives no answer about case folding; false means it
  // says that it does not fold. The type answer is fixed, so casefold is the one thing that
  // differs between scopes.
  explicit ProbeScope(std::optional<bool> casefold) {
    platform::FsProbe probe;
    probe.type_of = [](int) -> std::optional<std::pair<int64_t, uint64_t>> {
      return std::pair<int64_t, uint64_t>{platform::fstype::EXT, 4096};
    };
    probe.casefold_flag = [casefold](int) { return casefold; };
    // set_fs_probe hands back the probe it displaces. That one is kept for the destructor, so
    // scopes must end in the reverse order of their creation, which block scoping ensures.
    old_ = platform::set_fs_probe(std::move(probe));
  }
  ~ProbeScope() { platform::set_fs_probe(std::move(old_)); }

 private:
  platform::FsProbe old_;
};

// ------------------------------------------------------------ keep-both names

TEST(SplitName, WhereTheNumberGoes) {
  // The column numbered is the name with number 2 put in. An extension grows leftwards in two
  // cases: a compression suffix takes a .tar before it along, so a.b.tar.gz splits at .tar.gz
  // while notes.txt.gz splits at .gz, and a last part of digits takes the part before it, so 1.2.3
  // splits into 1 and .2.3. A leading dot starts no extension, which leaves .bashrc whole.
  struct Case {
    std::string name, stem, extension, numbered;
  };
  const Case cases[] = {
      {"photo.jpg", "photo", ".jpg", "photo (2).jpg"},
      {"backup.tar.gz", "backup", ".tar.gz", "backup (2).tar.gz"},
      {"game.7z.001", "game", ".7z.001", "game (2).7z.001"},
      {"archive.7z.001", "archive", ".7z.001", "archive (2).7z.001"},
      {"data.tar.zst.002", "data", ".tar.zst.002", "data (2).tar.zst.002"},
      {"1.2.3", "1", ".2.3", "1 (2).2.3"},
      {"README", "README", "", "README (2)"},
      {".bashrc", ".bashrc", "", ".bashrc (2)"},
      {"name.", "name", ".", "name (2)."},
      {"X.TAR.GZ", "X", ".TAR.GZ", "X (2).TAR.GZ"},
      {"a.tar.bz2", "a", ".tar.bz2", "a (2).tar.bz2"},
      {"a.tgz", "a", ".tgz", "a (2).tgz"},
      {"a.tar", "a", ".tar", "a (2).tar"},
      {"a.b.tar.gz", "a.b", ".tar.gz", "a.b (2).tar.gz"},
      {"a.b.tar.lz4", "a.b", ".tar.lz4", "a.b (2).tar.lz4"},
      {"notes.txt.gz", "notes.txt", ".gz", "notes.txt (2).gz"},
      {"..", "..", "", ".. (2)"},
      {"", "", "", " (2)"},
  };
  // In each row stem and extension joined give back the name exactly, letter case included, so
  // numbering inserts text and alters nothing else.
  for (const Case& c : cases) {
    const replace::SplitName s = replace::split_name(c.name);
    EXPECT_EQ(s.stem, c.stem) << c.name;
    EXPECT_EQ(s.extension, c.extension) << c.name;
    EXPECT_EQ(replace::numbered_name(c.name, 2), c.numbered) << c.name;
  }
  EXPECT_EQ(replace::numbered_name("report.pdf", 12), "report (12).pdf");
}

// ------------------------------------------------------------ what is in the way

TEST(ListExisting, EverythingButAFolderIsInTheWay) {
  TempDir dir;
  const fs::path d = dir / "d";
  // What is on disk decides, not the kind in the archive: pipe is a plain file here but a FIFO on
  // disk, and folder-there is a file here but a folder on disk.
  const auto units = std::vector<archive::Unit>{
      unit_of({{"empty.txt", EntryKind::File}, {"dangling", EntryKind::Link}, {"pipe", EntryKind::File}}, 30),
      unit_of({{"folder-there", EntryKind::File}, {"sub", EntryKind::Folder}, {"sub/new.txt", EntryKind::File}}, 20),
      unit_of({{"hard", EntryKind::HardLink}}, 10),
  };
  // A missing destination gives an empty list, not an error, so a first extraction needs no
  // special case.
  EXPECT_TRUE(replace::list_existing(units, d).empty()) << "a destination not made yet";

  fs::create_directories(d / "folder-there");
  fs::create_directories(d / "sub");
  put(d / "empty.txt", "");
  fs::create_symlink("nowhere", d / "dangling");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  put(d / "hard", "x");
  // The order follows the units and the entries inside them. Left out are folder-there and sub,
  // which are folders on disk, and sub/new.txt, which does not exist there.
  const std::vector<fs::path> expected{"empty.txt", "dangling", "pipe", "hard"};
  EXPECT_EQ(replace::list_existing(units, d), expected);
}

TEST(CheckReplaceable, ReservedNameLeftoverLengthAndCase) {
  TempDir dir;
  const fs::path d = dir / "d";
  fs::create_directories(d);
  {
    // The reserved name is matched without regard to case and also as the first part of a longer
    // path. The message quotes the entry as the archive spells it.
    for (const std::string top : {".Kestrune-Replaced", ".KESTRUNE-REPLACED/x"}) {
      // The file to be replaced is ok.txt, while the clash comes from another entry, so the check
      // has to look through the units and not just at the paths to be moved.
      auto units = std::vector<archive::Unit>{unit_of({{"ok.txt", EntryKind::File}, {top, EntryKind::Folder}})};
      EXPECT_EQ(message(replace::check_replaceable(units, d, {"ok.txt"}, false)),
                "the archive contains '" + top +
                    "', but Kestrune uses the name .kestrune-replaced for the files it replaces, so existing files "
                    "cannot be replaced in this extraction. Extract to an empty folder instead. Nothing was modified");
    }
    // Below the top level the name is harmless, because the holding folder sits directly in the
    // destination.
    auto fine = std::vector<archive::Unit>{unit_of({{"docs/.kestrune-replaced", EntryKind::File}})};
    EXPECT_EQ(message(replace::check_replaceable(fine, d, {"docs/.kestrune-replaced"}, false)), "ok");
  }
  {
    fs::create_directories(d / ".kestrune-replaced");
    auto units = files({"a.txt"});
    EXPECT_EQ(message(replace::check_replaceable(units, d, {"a.txt"}, false)),
              (d / ".kestrune-replaced").string() +
                  " already exists, so existing files cannot be moved there. It may hold files replaced by an "
                  "earlier extraction; move its contents elsewhere, delete it, then try again. Nothing was modified");
    // The last argument accepts a holding folder that is already there. Nothing else differs from
    // the refused call above.
    EXPECT_EQ(message(replace::check_replaceable(units, d, {"a.txt"}, true)), "ok") << "a resumed pack restore";
    // Without this the leftover folder would make the checks below refuse for the wrong reason.
    fs::remove(d / ".kestrune-replaced");
  }
  {
    // base counts the holding folder's path with its trailing slash. If it were 40 bytes, exact
    // would have 4041 letters and its held path 4081 bytes, the longest accepted; one more letter
    // is refused. Neither file is created, so the check works from the path text.
    const size_t base = (d / ".kestrune-replaced/").native().size();
    const std::string exact = std::string(4081 - base, 'a');
    const std::string over = exact + "b";
    auto units = files({exact, over});
    EXPECT_EQ(message(replace::check_replaceable(units, d, {exact}, false)), "ok");
    EXPECT_EQ(message(replace::check_replaceable(units, d, {over}, false)),
              (d / over).string() + " cannot be replaced: moving it into " + (d / ".kestrune-replaced").string() +
                  " would make its path longer than this system allows. Nothing was modified. Extract to a folder "
                  "with a shorter path");
  }
  {
    // The clash lies in the parent folders: Docs and docs could be one folder on disk, even though
    // a.txt and b.txt differ. The two paths under a/ share one spelling, so they are no clash.
    auto units = files({"Docs/a.txt", "docs/b.txt", "a/x.txt", "a/y.txt"});
    const std::string refusal = "'Docs' and 'docs' differ only in case, and " + d.string() +
                                " is not known to keep such names apart, so they cannot be moved aside to be "
                                "replaced. Nothing was modified. Extract to an empty folder or move them first";
    {
      // No answer is treated like a folding file system: the move is refused unless names are
      // known to stay apart.
      ProbeScope unknown(std::nullopt);
      EXPECT_EQ(message(replace::check_replaceable(units, d, {"Docs/a.txt", "docs/b.txt"}, false)), refusal);
      EXPECT_EQ(message(replace::check_replaceable(units, d, {"a/x.txt", "a/y.txt"}, false)), "ok");
    }
    {
      ProbeScope sensitive(false);
      EXPECT_EQ(message(replace::check_replaceable(units, d, {"Docs/a.txt", "docs/b.txt"}, false)), "ok");
    }
  }
}

// ------------------------------------------------------------ moving aside at the start of a run

struct RunFixture {
  // dir must be declared before d, because members are initialised in order of declaration and d
  // is built from dir.
  TempDir dir;
  fs::path d = dir / "d";
  engine::ExtractionRun run;
  // The default for r still fills the journal's optional replace record, so the tests can read it
  // through -> after a call. The destination is created, but a.zip is not: its path only serves to
  // derive where the journal goes.
  RunFixture(std::vector<archive::Unit> units, journal::Replace r = {}) {
    fs::create_directories(d);
    run.session.units = std::move(units);
    run.journal.output = d;
    run.journal.format = archive::Kind::Zip;
    run.journal.replace = std::move(r);
    run.paths = journal::paths_for_archive(dir / "a.zip");
  }
  // Reads the journal back from disk, so a test sees what a later run would load and not just the
  // state in memory.
  Result<journal::Journal> saved() const {
    auto decoded = journal::decode(read_file(run.paths.journal));
    if (!decoded) return fail("journal does not decode");
    return *decoded;
  }
};

TEST(MoveAsideAtStart, MovesWhatIsInTheWayAndRecordsIt) {
  // new.txt has nothing on disk in its place, so it must neither be moved nor stop the others.
  RunFixture f(files({"a.txt", "sub/b.txt", "new.txt"}));
  put(f.d / "a.txt", "mine a");
  put(f.d / "sub/b.txt", "mine b");
  ASSERT_EQ(message(replace::move_aside_at_start(f.run)), "ok");
  EXPECT_EQ(read_file(f.d / ".kestrune-replaced/a.txt"), "mine a");
  EXPECT_EQ(read_file(f.d / ".kestrune-replaced/sub/b.txt"), "mine b");
  EXPECT_FALSE(exists_nofollow(f.d / "a.txt"));
  EXPECT_FALSE(exists_nofollow(f.d / "sub/b.txt"));
  EXPECT_TRUE(f.run.journal.replace->moved);
  EXPECT_TRUE(f.run.session.moved_aside);
  // Memory and disk are checked apart: a flag set in the run but never saved would be lost if the
  // process stopped here.
  auto j = f.saved();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->replace);
  EXPECT_TRUE(j->replace->moved);
}

TEST(MoveAsideAtStart, NothingInTheWayStillMakesTheFolderAndSaves) {
  RunFixture f(files({"a.txt"}));
  ASSERT_EQ(message(replace::move_aside_at_start(f.run)), "ok");
  struct stat st;
  // lstat does not follow links, so a link to a folder would fail the S_ISDIR check below.
  ASSERT_EQ(::lstat((f.d / ".kestrune-replaced").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  auto j = f.saved();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->replace->moved);
}

TEST(MoveAsideAtStart, RepeatedAfterAStopMovesTheRest) {
  RunFixture f(files({"a.txt", "b.txt"}));
  put(f.d / "a.txt", "A");
  put(f.d / "b.txt", "B");
  // The stopped first attempt had moved a.txt already.
  fs::create_directories(f.d / ".kestrune-replaced");
  // a.txt is now in the holding folder only, and the run's record does not say moved yet. The next
  // call finds just b.txt in the way, so the copy already held is no conflict.
  fs::rename(f.d / "a.txt", f.d / ".kestrune-replaced/a.txt");
  ASSERT_EQ(message(replace::move_aside_at_start(f.run)), "ok");
  EXPECT_EQ(read_file(f.d / ".kestrune-replaced/a.txt"), "A");
  EXPECT_EQ(read_file(f.d / ".kestrune-replaced/b.txt"), "B");
}

TEST(MoveAsideAtStart, ResumedKeepsTheFilesChosenForReplacingOutOfTheKeptOnes) {
  // Started with a.txt to replace and b.txt to keep; c.txt appeared since.
  RunFixture f(files({"a.txt", "b.txt", "c.txt"}), journal::Replace{false, {"b.txt"}, {}, {"a.txt"}});
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) put(f.d / name, name);
  ASSERT_EQ(message(replace::move_aside_at_start(f.run)), "ok");
  // c.txt was in neither list at the start, so it joins the files to keep. a.txt ends up in no
  // list, which is what makes put_back leave it in the holding folder, and the list of files to
  // replace is emptied once the move is done.
  const journal::Replace moved{true, {"b.txt", "c.txt"}, {}, {}};
  EXPECT_EQ(*f.run.journal.replace, moved);
  auto j = f.saved();
  ASSERT_TRUE(j);
  EXPECT_EQ(*j->replace, moved);
}

TEST(MoveAsideAtStart, Refusals) {
  {
    RunFixture f(files({"a.txt"}));
    put(f.d / "a.txt", "again");
    fs::create_directories(f.d / ".kestrune-replaced");
    // The same path now exists in both places, and moving would overwrite the held copy. The call
    // must fail with both files unchanged.
    put(f.d / ".kestrune-replaced/a.txt", "held earlier");
    EXPECT_EQ(message(replace::move_aside_at_start(f.run)),
              (f.d / "a.txt").string() + " cannot be moved aside: " + (f.d / ".kestrune-replaced/a.txt").string() +
                  " already exists. Nothing was extracted");
    EXPECT_EQ(read_file(f.d / "a.txt"), "again");
    EXPECT_EQ(read_file(f.d / ".kestrune-replaced/a.txt"), "held earlier");
    EXPECT_FALSE(f.run.journal.replace->moved);
    // No journal on disk shows that the failure came before the save, so a later run cannot
    // believe the files were moved.
    EXPECT_FALSE(fs::exists(f.run.paths.journal));
  }
  {
    RunFixture f(files({"a.txt"}));
    put(f.d / "a.txt", "mine");
    fs::create_directories(f.dir / "elsewhere");
    // The link leads to a real folder, so a check that follows links would accept it and put the
    // user's files in elsewhere.
    fs::create_directory_symlink(f.dir / "elsewhere", f.d / ".kestrune-replaced");
    EXPECT_EQ(message(replace::move_aside_at_start(f.run)),
              (f.d / ".kestrune-replaced").string() +
                  " is not a folder, so existing files cannot be moved there. Nothing was extracted");
    EXPECT_TRUE(fs::is_empty(f.dir / "elsewhere"));
  }
  {
    RunFixture f(files({"sub/a.txt"}));
    put(f.d / "sub/a.txt", "mine");
    fs::create_directories(f.d / ".kestrune-replaced");
    fs::create_directories(f.dir / "elsewhere");
    // Here the holding folder itself is real and the link is one level down, so each folder on the
    // way to the held path has to be checked too.
    fs::create_directory_symlink(f.dir / "elsewhere", f.d / ".kestrune-replaced/sub");
    EXPECT_EQ(message(replace::move_aside_at_start(f.run)), (f.d / ".kestrune-replaced/sub").string() +
                                                                " is a link, and " + (f.d / "sub/a.txt").string() +
                                                                " would be moved through it. Nothing was extracted");
    EXPECT_TRUE(fs::is_empty(f.dir / "elsewhere"));
    EXPECT_EQ(read_file(f.d / "sub/a.txt"), "mine");
  }
}

TEST(MoveAside, SkipsWhatIsGoneAndNeverReplaces) {
  TempDir dir;
  const fs::path d = dir / "d";
  put(d / "one.txt", "1");
  put(d / "two.txt", "2 again");
  put(d / ".kestrune-replaced/two.txt", "2 held");
  // gone.txt is in neither place and is passed over without an error, so a list made earlier may
  // name files that have since disappeared.
  EXPECT_EQ(message(replace::move_aside(d, {"gone.txt", "one.txt"})), "ok");
  EXPECT_EQ(read_file(d / ".kestrune-replaced/one.txt"), "1");
  EXPECT_EQ(message(replace::move_aside(d, {"two.txt"})),
            (d / "two.txt").string() + " appeared again while the file that was there before waits in " +
                (d / ".kestrune-replaced").string() +
                " to be put back. Neither was changed. Move one of them somewhere else, then run the same command "
                "again");
  EXPECT_EQ(read_file(d / "two.txt"), "2 again");
  EXPECT_EQ(read_file(d / ".kestrune-replaced/two.txt"), "2 held");
}

// ------------------------------------------------------------ removing the holding folder

TEST(RemoveHoldingFolder, NeverFollowsALink) {
  TempDir dir;
  const fs::path d = dir / "d";
  const fs::path outside = dir / "outside";
  put(outside / "precious.txt", "keep me");
  put(outside / "deep/also.txt", "keep me too");
  const fs::path h = d / ".kestrune-replaced";
  put(h / "a.txt", "replaced");
  put(h / "x/y/z.txt", "replaced too");
  // A recursive delete that followed this link would empty outside. Removal has to unlink the link
  // itself.
  fs::create_directory_symlink(outside, h / "x/link-to-folder");
  fs::create_symlink(outside / "precious.txt", h / "link-to-file");
  // Opening a pipe for reading blocks until a writer comes, so the pipe shows that removal works
  // without opening what it deletes.
  ASSERT_EQ(::mkfifo((h / "x/pipe").c_str(), 0600), 0);
  ASSERT_EQ(message(replace::remove_holding_folder(d)), "ok");
  EXPECT_FALSE(exists_nofollow(h));
  EXPECT_EQ(read_file(outside / "precious.txt"), "keep me");
  EXPECT_EQ(read_file(outside / "deep/also.txt"), "keep me too");
  // A missing folder counts as success, so the removal can be repeated after a stop.
  EXPECT_EQ(message(replace::remove_holding_folder(d)), "ok") << "gone already";

  // A link named like the holding folder goes itself.
  fs::create_directory_symlink(outside, h);
  ASSERT_EQ(message(replace::remove_holding_folder(d)), "ok");
  EXPECT_FALSE(exists_nofollow(h));
  EXPECT_EQ(read_file(outside / "precious.txt"), "keep me");
}

TEST(RemoveEmptiedHoldingFolder, OnlyWhenNothingButEmptyFoldersRemain) {
  TempDir dir;
  const fs::path d = dir / "d";
  const fs::path h = d / ".kestrune-replaced";
  // Nested empty folders have to go from the bottom up: c before b, b before a, and the holding
  // folder last.
  fs::create_directories(h / "a/b/c");
  fs::create_directories(h / "e");
  ASSERT_EQ(message(replace::remove_emptied_holding_folder(d)), "ok");
  EXPECT_FALSE(exists_nofollow(h));
  EXPECT_EQ(message(replace::remove_emptied_holding_folder(d)), "ok");

  fs::create_directories(h / "empty/inner");
  put(h / "kept/deep/left.txt", "x");
  EXPECT_EQ(message(replace::remove_emptied_holding_folder(d)),
            h.string() +
                " still holds files that were in the folder and could not be put back. Move them where they belong, "
                "then run the same command again");
  EXPECT_TRUE(exists_nofollow(h / "kept/deep/left.txt"));
  EXPECT_FALSE(exists_nofollow(h / "empty")) << "empty folders elsewhere still go";

  fs::remove_all(h);
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "empty");
  fs::create_directory_symlink(outside, h);
  // Unlike remove_holding_folder, this call does not remove a link with the holding folder's name.
  // It does not go through it either, or outside/empty would vanish as an empty folder.
  EXPECT_EQ(message(replace::remove_emptied_holding_folder(d)), "ok");
  EXPECT_TRUE(exists_nofollow(h)) << "a link is left alone";
  EXPECT_TRUE(fs::exists(outside / "empty"));
}

// ------------------------------------------------------------ putting back

TEST(PutBack, SkipExistingKeepBothAndReplaced) {
  TempDir dir;
  const fs::path d = dir / "d";
  const fs::path h = d / ".kestrune-replaced";
  // The archive's copies, extracted after the files in the way were held.
  put(d / "kept.txt", "archive");
  put(d / "report.pdf", "archive report");
  // Numbers start at 2 and the first free one is used. With 2 and 3 taken, the archive's report
  // moves to report (4).pdf.
  put(d / "report (2).pdf", "older 2");
  put(d / "report (3).pdf", "older 3");
  put(d / "replaced.txt", "archive r");
  put(h / "kept.txt", "user");
  put(h / "report.pdf", "user report");
  put(h / "sub/notextracted.txt", "user n");
  put(h / "replaced.txt", "user r");
  journal::Replace record;
  record.moved = true;
  // gone-already.txt exists neither in the destination nor in the holding folder, and putting back
  // must pass over it.
  record.keep = {"kept.txt", "gone-already.txt"};
  // Nothing was extracted at sub/notextracted.txt, so the held file returns to its own name and
  // causes no rename.
  record.both = {"report.pdf", "sub/notextracted.txt"};
  auto renames = replace::put_back(d, record, false);
  ASSERT_TRUE(renames) << display(renames.error());
  // Only archive copies that had to give way are listed, from their path to their new one. The
  // user's file keeps the original name, and kept.txt is absent because the held file simply takes
  // the place of the archive's copy.
  const replace::Renames expected{{"report.pdf", "report (4).pdf"}};
  EXPECT_EQ(*renames, expected);
  EXPECT_EQ(read_file(d / "kept.txt"), "user");
  EXPECT_EQ(read_file(d / "report.pdf"), "user report");
  EXPECT_EQ(read_file(d / "report (4).pdf"), "archive report");
  EXPECT_EQ(read_file(d / "report (2).pdf"), "older 2");
  EXPECT_EQ(read_file(d / "sub/notextracted.txt"), "user n");
  EXPECT_EQ(read_file(d / "replaced.txt"), "archive r");
  EXPECT_EQ(read_file(h / "replaced.txt"), "user r") << "a replaced file waits in the holding folder";

  // Repeating the settlement changes nothing.
  auto again = replace::put_back(d, record, false);
  ASSERT_TRUE(again);
  // The held files have left the holding folder, so a second pass has nothing to put back.
  // Otherwise the user's report would now be renamed as if it were the archive's.
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(read_file(d / "report (4).pdf"), "archive report");

  // This deletes the user's replaced.txt for good, so it must come after put_back; files still
  // waiting to be put back would be lost with it.
  ASSERT_EQ(message(replace::remove_holding_folder(d)), "ok");
  EXPECT_FALSE(exists_nofollow(h));
  EXPECT_EQ(read_file(d / "replaced.txt"), "archive r");
}

TEST(PutBack, LinkAboveAHeldPathStopsAndKeepsIt) {
  TempDir dir;
  const fs::path d = dir / "d";
  const fs::path h = d / ".kestrune-replaced";
  put(h / "sub/a.txt", "user");
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(d);
  // Putting sub/a.txt back would write through this link into elsewhere, outside the destination.
  fs::create_directory_symlink(dir / "elsewhere", d / "sub");
  journal::Replace record;
  record.keep = {"sub/a.txt"};
  // Both modes refuse alike and differ just in the closing advice. The second round can use the
  // same files because the first changed nothing.
  for (bool shared : {false, true}) {
    auto r = replace::put_back(d, record, shared);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), (d / "sub/a.txt").string() + " could not be put back: " + (d / "sub").string() +
                                      " is a link. It is kept in " + h.string() +
                                      (shared ? ". Remove the link, then run the same command again"
                                              : ". Remove the link, then resume the extraction to finish"));
    EXPECT_EQ(read_file(h / "sub/a.txt"), "user");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  }
}

TEST(PutBack, PackRestoreKeepsTheUsersFiles) {
  TempDir dir;
  const fs::path d = dir / "d";
  const fs::path h = d / ".kestrune-replaced";
  put(d / "same.txt", "identical");
  put(h / "same.txt", "identical");
  put(d / "differs.txt", "archive");
  put(h / "differs.txt", "user");
  put(d / "link.txt", "archive");
  fs::create_directories(h);
  // The link's target is its own name, so following it can never succeed. The comparison has to
  // treat it as a link and not read through it, and the check below uses is_symlink for the same
  // reason.
  fs::create_symlink("link.txt", h / "link.txt");
  put(h / "absent.txt", "user only");
  journal::Replace record;
  record.keep = {"same.txt", "differs.txt", "link.txt", "absent.txt"};
  auto renames = replace::put_back(d, record, true);
  ASSERT_TRUE(renames) << display(renames.error());
  // With the last argument true, an archive copy that differs from a kept file is renamed instead
  // of overwritten. same.txt has equal bytes on both sides, so one copy is enough and no rename is
  // listed.
  const replace::Renames expected{{"differs.txt", "differs (2).txt"}, {"link.txt", "link (2).txt"}};
  EXPECT_EQ(*renames, expected);
  EXPECT_EQ(read_file(d / "same.txt"), "identical");
  EXPECT_FALSE(exists_nofollow(d / "same (2).txt"));
  EXPECT_EQ(read_file(d / "differs.txt"), "user");
  EXPECT_EQ(read_file(d / "differs (2).txt"), "archive");
  EXPECT_TRUE(fs::is_symlink(d / "link.txt"));
  EXPECT_EQ(read_file(d / "link (2).txt"), "archive");
  EXPECT_EQ(read_file(d / "absent.txt"), "user only");
  // Success here proves that no held file was left behind, including the duplicate of same.txt.
  EXPECT_EQ(message(replace::remove_emptied_holding_folder(d)), "ok");
  EXPECT_FALSE(exists_nofollow(h));
}

// ------------------------------------------------------------ spellings and listings

TEST(NameOnDisk, ExactNamesWinAndAmbiguityKeepsTheName) {
  TempDir dir;
  // A and a must be two separate files, so this test needs a temporary folder on a file system
  // that tells case apart.
  put(dir / "f/A", "1");
  put(dir / "f/a", "2");
  put(dir / "f/Mixed.txt", "3");
  replace::NameCache cache;
  EXPECT_EQ(replace::name_on_disk(cache, dir / "f/A"), "A");
  EXPECT_EQ(replace::name_on_disk(cache, dir / "f/a"), "a");
  // Folds like Mixed.txt, but this file system tells them apart.
  EXPECT_EQ(replace::name_on_disk(cache, dir / "f/MIXED.TXT"), "MIXED.TXT");
  EXPECT_EQ(replace::existing_path(dir.path(), "f/Mixed.txt"), dir / "f/Mixed.txt");
  // The cache never sees later changes.
  put(dir / "f/later", "4");
  // The name is missing from the cached listing, so the caller's spelling comes back unchanged,
  // which happens to be right.
  EXPECT_EQ(replace::name_on_disk(cache, dir / "f/later"), "later");
  EXPECT_EQ(cache.folder(dir / "f").names.count("later"), 0u);
  // An empty value under a folded key means that several names share it, so no single spelling can
  // be chosen. at() would throw if the key were missing, which keeps that case distinct.
  EXPECT_FALSE(cache.folder(dir / "f").folded.at("a").has_value()) << "A and a fold alike";
}

TEST(ListFilesUnder, EverythingButFoldersRelativeToTheRoot) {
  TempDir dir;
  const fs::path h = dir / "h";
  put(h / "a.txt", "");
  put(h / "x/y/b.txt", "");
  fs::create_directories(h / "empty");
  // The link points to the folder above h, so a walk that followed it would come back to h again
  // and again. It is listed as an entry instead.
  fs::create_directory_symlink(dir.path(), h / "x/loop");
  std::vector<fs::path> list;
  ASSERT_EQ(message(replace::list_files_under(h, h, list)), "ok");
  // Directory order is unspecified, so the list is sorted before it is compared.
  std::sort(list.begin(), list.end());
  const std::vector<fs::path> expected{"a.txt", "x/loop", "x/y/b.txt"};
  EXPECT_EQ(list, expected);
  std::vector<fs::path> below;
  // The walk starts at h/x, but the paths stay relative to h, the first argument: x/loop, not
  // loop.
  ASSERT_EQ(message(replace::list_files_under(h, h / "x", below)), "ok");
  std::sort(below.begin(), below.end());
  EXPECT_EQ(below, (std::vector<fs::path>{"x/loop", "x/y/b.txt"}));
  std::vector<fs::path> none;
  // A missing starting folder is an error here, unlike in the removal calls, where it counts as
  // done.
  EXPECT_EQ(message(replace::list_files_under(h, h / "missing", none)),
            "reading " + (h / "missing").string() + ": No such file or directory");
}

}  // namespace
