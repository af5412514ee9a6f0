// Threads: files are compressed ahead of the writer; the TSan build runs this suite.
// The plain pack and what it stands on: the folder scan, the pack locations
// and archive paths, the index read back.
#include "core/pack/plain_pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/engine/errors.hpp"
#include "core/pack/folder_scan.hpp"
#include "core/pack/pack_paths.hpp"
#include "core/pack/read_back.hpp"
#include "core/pack/writer.hpp"
#include "support/support.hpp"

using namespace testing_support;

namespace {

// Takes the root's device from stat before scanning, because the scan receives it as input beside
// the root path. A failed stat or scan is recorded without aborting, so the caller still gets
// whatever items and problems were gathered.
pack::FolderScan scan_of(const fs::path& root) {
  pack::FolderScan s;
  s.root = root;
  struct stat st {};
  EXPECT_EQ(::stat(root.c_str(), &st), 0);
  s.root_device = st.st_dev;
  std::vector<std::string> names;
  auto r = pack::scan(s, root, names);
  EXPECT_TRUE(r) << display(r.error());
  return s;
}

std::vector<std::string> names_of(const std::vector<pack::ScannedItem>& items) {
  std::vector<std::string> n;
  for (const auto& i : items) n.push_back(i.name);
  return n;
}

// Turns the result into text so tests can compare it with one string: "(none)" when the problem
// list is accepted, otherwise the whole message as a user would see it.
std::string refusal(const std::vector<std::string>& problems) {
  auto r = pack::refuse_problems(problems, "so nothing was written");
  return r ? std::string("(none)") : display(r.error());
}

// One tree mixes items that can be packed with six that cannot, to show that a problem does not
// end the scan: the good items are still listed and each bad one is reported once.
TEST(FolderScan, ItemsInByteOrderFoldersFirstAndEveryProblemListed) {
  TempDir dir;
  const fs::path root = dir / "tree";
  fs::create_directories(root / "b" / "c");
  write_file(root / "b" / "c" / "f", "1");
  write_file(root / "A", "22");
  write_file(root / "a", "");
  write_file(root / "b" / "z", "");
  // From inside b, the first ".." reaches the root and the second leaves it, so this link points
  // outside. It is still packed as an item and is also listed in outside_links.
  fs::create_symlink("../../elsewhere", root / "b" / "out");
  // Read from b, this target becomes b/c/../z, which is b/z. The ".." never climbs above the root,
  // so the link must not appear in outside_links.
  fs::create_symlink("c/../z", root / "b" / "in");
  write_file(root / "x.kestrune-part", "");
  write_file(root / ".kestrune-replaced", "");
  write_file(root / "c:d", "");
  write_file(root / "e\\f", "");
  // 255 bytes is the longest name accepted, so this file has to be among the items and not among
  // the problems.
  write_file(root / std::string(255, 'n'), "");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  // The byte 0xff can never occur in UTF-8. The expected message shows it as EF BF BD, the
  // replacement character, so the error text itself stays valid Unicode.
  write_file(root / "bad\xff", "");

  const pack::FolderScan s = scan_of(root);
  // Byte order puts "A" (0x41) before "a" (0x61), and a folder's path sorts ahead of everything
  // below it, so b comes before b/c and b/c before b/c/f.
  EXPECT_EQ(names_of(s.items),
            (std::vector<std::string>{"A", "a", "b", "b/c", "b/c/f", "b/in", "b/out", "b/z", std::string(255, 'n')}));
  EXPECT_EQ(std::get<pack::ScannedFile>(s.items[0].kind).size, 2u);
  ASSERT_EQ(s.outside_links.size(), 1u);
  EXPECT_EQ(s.outside_links[0], (std::pair<std::string, std::string>{"b/out", "../../elsewhere"}));
  const std::vector<std::string> problems = {
      ".kestrune-replaced: .kestrune-replaced holds files an extraction with --replace moved aside; finish or "
      "restore that extraction first",
      (root / "bad\xef\xbf\xbd").native() + ": the name is not valid Unicode, which ZIP cannot hold",
      "c:d: the name holds a colon (a slash in the Finder), which ZIP readers take for a drive; rename it",
      "e\\f: the name holds a backslash, which ZIP readers take for a folder separator; rename it",
      "pipe: not a file, folder or link (a device, pipe or socket)",
      "x.kestrune-part: Kestrune gives this name to a file while it writes it; finish or remove the run that is "
      "writing it",
  };
  EXPECT_EQ(s.problems, problems);
  // With six problems the refusal lists them all; a longer list is cut off after ten, which has
  // its own test.
  std::string want = "6 items in this folder cannot be packed, so nothing was written:";
  for (const auto& p : problems) want += "\n  " + p;
  EXPECT_EQ(refusal(s.problems), want);
}

// Checks names alone, with no files on disk. Suffix matching has to tell near neighbours apart:
// ".kestrune-pack-part" and ".kestrune-packing" get the working-file reason, while
// ".kestrune-pack" gets the progress-file one. "x.kestrune-replaced" passes, since only the bare
// name ".kestrune-replaced" was refused by the scan.
TEST(FolderScan, NamesRefusedInEveryPack) {
  const std::string progress =
      "are Kestrune progress files, which an extraction would refuse; finish or discard "
      "the extraction they belong to";
  const std::string working =
      "Kestrune gives this name to a file while it writes it; finish or remove the run that is writing it";
  struct Case {
    std::string name;
    std::string reason;  // empty: packed
  };
  const Case cases[] = {
      {std::string(255, 'n'), ""},
      {std::string(256, 'n'), "extraction would refuse the name: the name is longer than this file system allows"},
      {"a.kestrune-pack-part", working},
      {"a.kestrune-packing", working},
      {"a.kestrune", "names ending in .kestrune " + progress},
      {"a.kestrune-tail", "names ending in .kestrune-tail " + progress},
      {"a.kestrune-folders", "names ending in .kestrune-folders " + progress},
      {"a.kestrune-pack", "names ending in .kestrune-pack " + progress},
      {"x.kestrune-replaced", ""},
      {"plain.zip", ""},
  };
  // refused_name gives no value for a name it accepts, and value_or turns that into the empty
  // reason used in the table.
  for (const Case& c : cases) EXPECT_EQ(pack::refused_name(c.name).value_or(""), c.reason) << c.name;
}

// Eleven is the smallest count that overflows the list of ten: p0 to p9 are printed and p10
// becomes "and 1 more". One problem switches the heading to the singular, and an empty list is no
// refusal at all.
TEST(FolderScan, RefusalListsTenAndCountsTheRest) {
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("p" + std::to_string(i));
  const std::string text = refusal(eleven);
  EXPECT_TRUE(text.starts_with("11 items in this folder cannot be packed, so nothing was written:\n  p0\n"));
  EXPECT_TRUE(text.ends_with("\n  p9\n  and 1 more"));
  EXPECT_EQ(text.find("p10"), std::string::npos);
  EXPECT_EQ(refusal({"only"}), "one item in this folder cannot be packed, so nothing was written:\n  only");
  EXPECT_EQ(refusal({}), "(none)");
}

// The decision is made on text, as /data/t need not exist. The root itself does not count as
// inside, nor does an empty target, and /data/tx/a fails although it shares the root's leading
// characters. An absolute target may step out and return, as in /data/t/../t/a.
TEST(FolderScan, LinkTargetsInsideOrOut) {
  struct Case {
    // How many folders below the root the link sits in. A relative target may climb that many
    // levels: at depth 2, "./../../z" ends at z in the root and is inside, while at depth 1
    // "../../y" leaves.
    size_t depth;
    const char* target;
    bool inside;
  };
  const Case cases[] = {
      {0, "../x", false},       {0, "sub/../y", true},       {1, "../y", true},      {1, "../../y", false},
      {0, "", false},           {0, "/data/t", false},       {0, "/data/t/a", true}, {0, "/data/t/./b/../c", true},
      {0, "/data/tx/a", false}, {0, "/data/t/../t/a", true}, {2, "./../../z", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pack::link_stays_inside("/data/t", c.depth, c.target), c.inside) << c.depth << " " << c.target;
}

// The home folder is passed in, so the test can use a made-up one inside the temporary folder and
// does not depend on the account that runs it.
TEST(PackPaths, LocationsPackDoesNotTakeWhole) {
  TempDir dir;
  fs::create_directories(dir / "home" / "me" / "photos");
  // Canonical, because the expected messages quote this path exactly and the temporary folder
  // could itself be reached through a link.
  const fs::path home = fs::canonical(dir / "home" / "me");
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  struct Case {
    fs::path folder;
    std::string message;  // empty: accepted
  };
  const std::string inside =
      " a system folder or the home folder, which pack does not take whole. Pack a folder "
      "inside it instead";
  const Case cases[] = {
      {"/", "/ is the root of a drive. Pack a folder on it instead"},
      {"/etc",
       "/etc is a system folder or the home folder, which pack does not take whole. Pack a folder inside "
       "it instead"},
      {home, home.native() + " is a system folder or the home folder, which pack does not take whole. Pack a "
                             "folder inside it instead"},
      {home.parent_path(), home.parent_path().native() + " holds " + home.native() + "," + inside},
      {home / "photos", ""},
  };
  for (const Case& c : cases) {
    struct stat fst {};
    // Each folder is passed with its own device number, as "/", "/etc" and the temporary folder
    // may lie on different file systems.
    ASSERT_EQ(::stat(c.folder.c_str(), &fst), 0);
    auto r = pack::refuse_location_with_home(c.folder, fst.st_dev, home);
    EXPECT_EQ(r ? std::string() : display(r.error()), c.message) << c.folder;
  }
  // Whatever /usr holds through links (/bin on a merged system), it is refused.
  ASSERT_EQ(::stat("/usr", &st), 0);
  // Without a home folder, the refusal has to come from /usr itself. Only the refusal is checked,
  // not its wording, which could differ between systems.
  EXPECT_FALSE(pack::refuse_location_with_home("/usr", st.st_dev, std::nullopt));
}

// An existing folder as argument gets the packed folder's name plus .zip, so out becomes
// out/site.zip. The ending is matched without regard to case, and "/.zip" counts as a name with no
// extension, hence the advice to use .zip.zip.
TEST(PackPaths, ArchivePathFromTheArgument) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "site" / "in");
  fs::create_directories(base / "out");
  write_file(base / "file", "");
  // This file next to it is what makes the argument "pending" acceptable without a .zip ending;
  // the path comes back unchanged.
  write_file(base / "pending.kestrune-pack", "");
  struct Case {
    std::string argument;
    std::string result;  // the path, or the message
  };
  const std::string b = base.native();
  const Case cases[] = {
      {b + "/out", b + "/out/site.zip"},
      {b + "/out/", b + "/out/site.zip"},
      {b + "/out//x.ZIP", b + "/out/x.ZIP"},
      {b + "/x.tar", "pack writes a ZIP archive; name it x.zip. Nothing was written"},
      {b + "/.zip", "pack writes a ZIP archive; name it .zip.zip. Nothing was written"},
      {b + "/pending", b + "/pending"},
      {b + "/none/x.zip", "the folder for the archive, " + b +
                              "/none, does not exist. Create it first, or choose a folder that exists. Nothing was "
                              "written"},
      {b + "/none/", "the folder for the archive, " + b +
                         "/none, does not exist. Create it first, or choose a folder that exists. Nothing was "
                         "written"},
      {b + "/file/", b + "/file/ is a file, not a folder. Give a folder for the archive to go in, or a name ending "
                         "in .zip. Nothing was written"},
      {b + "/site/in/x.zip", b + "/site/in/x.zip is inside the folder being packed. Put the archive somewhere "
                                 "else, such as next to the folder. Nothing was written"},
      {b + "/site", b + "/site/site.zip is inside the folder being packed. Put the archive somewhere else, such as "
                        "next to the folder. Nothing was written"},
      {"", "resolving : cannot make an empty path absolute"},
  };
  for (const Case& c : cases) {
    // The folder being packed is base/site, so naming site itself resolves to site/site.zip and is
    // refused for lying inside its own source.
    auto r = pack::check_archive_path(c.argument, base / "site");
    EXPECT_EQ(r ? r->native() : display(r.error()), c.result) << c.argument;
  }
}

// Writes entries by hand and reads them back against what was meant.
std::string read_back_of(const std::function<void(pack::writer::PackWriter&)>& add,
                         const std::vector<pack::ExpectedItem>& expected) {
  TempDir dir;
  const fs::path a = dir / "a.zip";
  auto w = pack::writer::open(platform::Fd(::open(a.c_str(), O_RDWR | O_CREAT, 0644)), 0, {}, false);
  EXPECT_TRUE(w);
  add(*w);
  auto len = pack::writer::finish(*w);
  // Finish comes first and flush second, and both must succeed before the file is opened again
  // below: the reader uses a separate descriptor and sees only what has reached the file.
  EXPECT_TRUE(len && w->flush());
  platform::Fd fd(::open(a.c_str(), O_RDONLY));
  auto r = pack::read_back_index(fd.get(), a, expected);
  return r ? std::string("ok") : display(r.error());
}

// The writer is driven directly so that it can produce entries a normal pack would not, and each
// mismatch must be caught by the read-back with its own message.
TEST(ReadBack, WhatWasWrittenAgainstWhatWasMeant) {
  using pack::ExpectedKind;
  namespace w = pack::writer;
  // The name is used exactly as given, so the caller supplies the trailing slash and one case can
  // leave it out. Mode 040755 marks a directory. A failed ASSERT here ends only the lambda, not
  // the test.
  auto folder = [](w::PackWriter& pw, std::string name) {
    ASSERT_TRUE(w::add_bytes(pw, {std::nullopt, name, 040755}, "", w::FOLDER_ATTRIBUTE));
  };
  // The mode decides the kind: 0100644 is a regular file and 0120777 a symbolic link, whose data
  // is its target. Giving a link's entry a file's mode therefore makes it read back as a file.
  auto entry = [](w::PackWriter& pw, std::string name, uint32_t mode, std::string data) {
    ASSERT_TRUE(w::add_bytes(pw, {std::nullopt, name, mode}, data, 0));
  };
  struct Case {
    const char* what;
    std::function<void(w::PackWriter&)> add;
    // Names here carry no trailing slash even for folders; the read-back expects the slash in the
    // archive, which is why an entry stored as "d" is reported against "d/".
    std::vector<pack::ExpectedItem> expected;
    std::string result;
  };
  const std::string pre = "the archive written does not read back: ";
  const Case cases[] = {
      {"empty", [](w::PackWriter&) {}, {}, "ok"},
      {"all kinds",
       [&](w::PackWriter& pw) {
         folder(pw, "d/");
         entry(pw, "d/f", 0100644, "x");
         entry(pw, "d/l", 0120777, "f");
       },
       {{"d", ExpectedKind::Folder, {}}, {"d/f", ExpectedKind::File, {}}, {"d/l", ExpectedKind::Link, {}}},
       "ok"},
      {"folder without slash",
       [&](w::PackWriter& pw) { folder(pw, "d"); },
       {{"d", ExpectedKind::Folder, {}}},
       pre + "entry 0 reads as 'd', not 'd/'"},
      {"link with a file's mode",
       [&](w::PackWriter& pw) { entry(pw, "l", 0100644, "f"); },
       {{"l", ExpectedKind::Link, {}}},
       pre + "'l' would be extracted as a file at 'l'"},
      {"count", [&](w::PackWriter& pw) { entry(pw, "f", 0100644, ""); }, {}, pre + "0 entries written, 1 read"},
      {"backslash",
       [&](w::PackWriter& pw) { entry(pw, "a\\b", 0100644, ""); },
       {{"a\\b", ExpectedKind::File, {}}},
       pre + "'a\\b' would be extracted as a file at 'a/b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_back_of(c.add, c.expected), c.result) << c.what;
}

// A fresh folder to pack, with the archive path beside it and not inside it, which would be
// refused. dir must stay the first member: members are initialised in declaration order and both
// paths are built from it.
struct Packed {
  TempDir dir;
  fs::path folder, archive;
  Packed() : folder(fs::canonical(dir.path()) / "tree"), archive(fs::canonical(dir.path()) / "tree.zip") {
    fs::create_directories(folder / "sub");
    // 3 MiB, so there is a sizeable file beside the five-byte one.
    write_file(folder / "sub" / "f", std::string(3 << 20, 'q'));
    write_file(folder / "g", "small");
  }
  Result<pack::PackPlan> plan() const { return pack::plan(folder, archive, {}); }
  // The suffix is added to the whole archive name, giving tree.zip.kestrune-pack-part in the same
  // folder.
  fs::path part() const { return archive.native() + ".kestrune-pack-part"; }
};

// Compared for equality, so any change to the fixed overhead fails here. The content counts at its
// full 1000000 bytes and the total is 1000314.
TEST(PlainPack, ArchiveBoundOfOneStoredFile) {
  pack::ScannedItem item{std::nullopt, "a.bin", "/x/a.bin", pack::ScannedFile{1000000}, std::nullopt, {}, 0100644};
  EXPECT_EQ(pack::archive_bound({item}, {false, 6}), 98u + 10 + 206 + 1000000);
}

TEST(PlainPack, StopLeavesNothing) {
  Packed t;
  auto plan = t.plan();
  ASSERT_TRUE(plan) << display(plan.error());
  std::atomic<bool> stop{false};
  // The first progress call raises the flag while the write is under way. The write has to notice
  // it, return Stopped as its own error kind, and remove the working file.
  auto r = pack::write(*plan, {}, stop, [&](uint64_t) { stop = true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(holds<pack::Stopped>(r.error()));
  EXPECT_FALSE(fs::exists(t.archive));
  EXPECT_FALSE(fs::exists(t.part()));
}

TEST(PlainPack, AnArchiveThatAppearsMeanwhileIsNotReplaced) {
  Packed t;
  auto plan = t.plan();
  ASSERT_TRUE(plan);
  const std::atomic<bool> stop{false};
  // The plan was made while the path was free, so its check cannot catch this file; the write has
  // to find it when it puts the archive in place. The exists test keeps later progress calls from
  // writing the file again.
  auto r = pack::write(*plan, {}, stop, [&](uint64_t) {
    if (!fs::exists(t.archive)) write_file(t.archive, "theirs");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), t.archive.native() +
                                    " appeared while the archive was written, and pack never overwrites a file. "
                                    "Nothing was kept");
  EXPECT_EQ(read_file(t.archive), "theirs");
  EXPECT_FALSE(fs::exists(t.part()));
}

// A leftover counts as ours when it is empty or starts with PK\x03\x04, the signature of a ZIP
// entry. Other content such as "notes" must stop the plan and stay untouched.
TEST(PlainPack, LeftoverWorkingFileRemovedOnlyWhenItIsOurs) {
  struct Case {
    std::string content;
    bool ours;
  };
  for (const Case& c : {Case{"", true}, Case{std::string("PK\x03\x04rest", 8), true}, Case{"notes", false}}) {
    // Built anew for each case, so neither a leftover nor a finished archive carries over to the
    // next.
    Packed t;
    write_file(t.part(), c.content);
    auto plan = t.plan();
    if (!c.ours) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(display(plan.error()), t.part().native() +
                                           " already exists and is not an archive Kestrune was writing. Move it away "
                                           "and run the command again. Nothing was written");
      EXPECT_EQ(read_file(t.part()), c.content);
      continue;
    }
    ASSERT_TRUE(plan) << display(plan.error());
    EXPECT_TRUE(plan->leftover_part);
    const std::atomic<bool> stop{false};
    auto r = pack::write(*plan, {}, stop, [](uint64_t) {});
    ASSERT_TRUE(r) << display(r.error());
    // On success the write returns the size of the finished archive in bytes.
    EXPECT_EQ(*r, fs::file_size(t.archive));
    EXPECT_FALSE(fs::exists(t.part()));
  }
}

TEST(PlainPack, RefusedBeforeAnythingIsWritten) {
  Packed t;
  // The link's target does not exist, so a check that follows links would call the path free. The
  // plan must refuse on the link itself.
  fs::create_symlink("nowhere", t.archive);
  auto plan = t.plan();
  ASSERT_FALSE(plan);
  EXPECT_EQ(display(plan.error()), t.archive.native() +
                                       " already exists. pack never overwrites a file; choose another name or remove "
                                       "it. Nothing was written");
  fs::remove(t.archive);
  // The archive is now absent, but this file beside it marks an unfinished pack that removes its
  // sources, and that alone must block a new one.
  write_file(t.archive.native() + ".kestrune-pack", "");
  plan = t.plan();
  ASSERT_FALSE(plan);
  EXPECT_TRUE(display(plan.error())
                  .starts_with("a pack that removes its sources was started for " + t.archive.native() +
                               " and is not complete (see " + t.archive.native() + ".kestrune-pack)"));
  EXPECT_EQ(fs::directory_iterator(t.dir.path()) == fs::directory_iterator(), false);
}

// `pack --restore` refuses a partial archive without its journal, so the
// refusal names what gets its files out instead.
TEST(PlainPack, APartialArchiveWithoutItsJournalIsLeftToSalvage) {
  Packed t;
  const std::string partial = t.archive.native() + ".kestrune-packing";
  write_file(partial, "PK\x03\x04 a batch");
  auto plan = t.plan();
  ASSERT_FALSE(plan);
  EXPECT_EQ(display(plan.error()), "a pack that removes its sources was started for " + t.archive.native() +
                                       " and is not complete (see " + partial + "). " + partial +
                                       " is left of a pack whose journal is gone, and it may hold the only copy of "
                                       "files that pack removed from the folder: `kestrune extract --salvage " +
                                       partial +
                                       " -o <folder>` gets them out of it into that folder, changing nothing "
                                       "else. Nothing was written");
  // An empty partial archive holds no files to salvage, so the advice changes from extract
  // --salvage to pack --restore.
  write_file(partial, "");
  plan = t.plan();
  ASSERT_FALSE(plan);
  EXPECT_TRUE(display(plan.error())
                  .ends_with("`kestrune pack --restore " + t.archive.native() +
                             "` to put the files back. Nothing was written"));
}

TEST(PlainPack, AFileThatBecameALinkFailsAndLeavesNothing) {
  Packed t;
  auto plan = t.plan();
  ASSERT_TRUE(plan);
  fs::remove(t.folder / "g");
  // The new target is a regular file inside the folder, so an open that followed the link would
  // succeed and store the contents of sub/f under the name g. The write must refuse the link
  // instead, although the plan saw a plain file.
  fs::create_symlink("sub/f", t.folder / "g");
  const std::atomic<bool> stop{false};
  auto r = pack::write(*plan, {}, stop, [](uint64_t) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "the partial archive was removed and the folder is unchanged: opening " +
                                    (t.folder / "g").native() + ": it is not a regular file");
  EXPECT_FALSE(fs::exists(t.part()));
  EXPECT_FALSE(fs::exists(t.archive));
}

}  // namespace
