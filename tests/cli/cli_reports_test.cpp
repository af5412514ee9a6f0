// The reports after a run: damaged entries, renamed copies, decode advice, and
// the gate before saving damaged entries.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/output.hpp"
#include "cli/reports.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace cli;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Every entry built here has a size of 100, so the rows below differ only in how many entries they
// have and in `saved`, where 0 means that nothing of the entry was kept.
journal::DamagedEntry damaged(const char* path, uint64_t saved) {
  journal::DamagedEntry d;
  d.path = path;
  d.size = 100;
  d.saved = saved;
  return d;
}

// Drops the header and one line for each of the `k` entries, leaving the closing text: with three
// entries it steps past four newlines. The report must hold at least `k + 1` newlines, because a
// failed find gives npos and adding 1 wraps `pos` back to 0.
std::string lines_after_list(const std::string& report, size_t k) {
  size_t pos = 0;
  for (size_t i = 0; i < k + 1; ++i) pos = report.find('\n', pos) + 1;
  return report.substr(pos);
}

}  // namespace

// The closing sentence depends on three things: whether the archive was kept, whether there is one
// entry or several, and how many of them have nothing saved. The header depends on the count
// alone.
TEST(Reports, DamagedEntries) {
  struct Row {
    std::vector<uint64_t> saved;
    bool kept;
    const char* header;
    const char* closing;
  };
  // In the first row one of three entries has 0 saved, so the closing text speaks of the .damaged
  // files and then of "the 1 with nothing saved". When every entry has 0, no .damaged file is
  // mentioned at all. A kept archive gives the same closing whatever was saved.
  const Row rows[] = {
      {{5, 0, 7},
       false,
       "3 entries are damaged in the archive and were not extracted whole:\n",
       "Their data was removed from the archive with the rest, so the .damaged files are all that is left of them, "
       "and nothing is left of the 1 with nothing saved.\n"},
      {{0},
       true,
       "1 entry is damaged in the archive and was not extracted whole:\n",
       "The archive was kept and still holds it as it is.\n"},
      {{0, 0},
       true,
       "2 entries are damaged in the archive and were not extracted whole:\n",
       "The archive was kept and still holds them as they are.\n"},
      {{9},
       false,
       "1 entry is damaged in the archive and was not extracted whole:\n",
       "Its data was removed from the archive with the rest, so the .damaged file is all that is left of it.\n"},
      {{0},
       false,
       "1 entry is damaged in the archive and was not extracted whole:\n",
       "Its data was removed from the archive with the rest, and nothing of it was saved.\n"},
      {{0, 0},
       false,
       "2 entries are damaged in the archive and were not extracted whole:\n",
       "Their data was removed from the archive with the rest, and nothing of them was saved.\n"},
      {{1, 2},
       false,
       "2 entries are damaged in the archive and were not extracted whole:\n",
       "Their data was removed from the archive with the rest, so the .damaged files are all that is left of them.\n"},
  };
  for (const Row& r : rows) {
    engine::Completed c;
    // The entries may share the path "e", since only the number of lines they take up in the list
    // matters here.
    for (size_t i = 0; i < r.saved.size(); ++i) c.damaged.push_back(damaged("e", r.saved[i]));
    std::string buf;
    Writer w = Writer::into(&buf, false);
    report_damaged_entries(c, r.kept, w);
    EXPECT_EQ(buf.rfind(r.header, 0), 0u) << buf;
    // The whole remainder is compared, so any extra line after the list fails the row. No
    // `report_path` is set in these rows, and so no sentence about a saved list is expected.
    EXPECT_EQ(lines_after_list(buf, r.saved.size()), r.closing);
  }
  engine::Completed with_file;
  with_file.damaged.push_back(damaged("x", 0));
  // Setting the path adds one more sentence. The newline at the front of the searched text makes
  // sure that the sentence starts a line of its own.
  with_file.report_path = "/d/kestrune-damaged-entries.txt";
  std::string buf;
  Writer w = Writer::into(&buf, false);
  report_damaged_entries(with_file, true, w);
  EXPECT_NE(buf.find("\nThis list is saved in /d/kestrune-damaged-entries.txt.\n"), std::string::npos);
}

// Twelve renames give ten full lines and then "and 2 more", which makes the eleven newlines
// counted below.
TEST(Reports, RenamedCopiesShowTenThenACount) {
  std::vector<std::pair<std::string, std::string>> renames;
  for (int i = 0; i < 12; ++i)
    renames.emplace_back("f" + std::to_string(i) + ".txt", "f" + std::to_string(i) + " (2).txt");
  std::string buf;
  Writer w = Writer::into(&buf, false);
  list_renamed_copies(renames, "/d", w);
  EXPECT_EQ(std::count(buf.begin(), buf.end(), '\n'), 11);
  EXPECT_EQ(buf.rfind("The archive's copy of /d/f0.txt was saved as /d/f0 (2).txt.\n", 0), 0u);
  EXPECT_NE(buf.find("\nand 2 more\n"), std::string::npos);
  // f0 to f9 are the ten shown, so f10 is the first name that must be left out.
  EXPECT_EQ(buf.find("f10"), std::string::npos);
  buf.clear();
  // `QUIET` is shared by the whole process, so it is put back straight after the call; left on, it
  // would silence later tests that expect output. The buffer is cleared first because `w` still
  // writes into it.
  QUIET = true;
  list_renamed_copies(renames, "/d", w);
  QUIET = false;
  EXPECT_TRUE(buf.empty());
}

// The three calls differ in their flags: `partly` sets only the second, `kept` sets the first and
// the third, and `plain` sets none. Each combination must give its own advice.
TEST(Reports, DecodeAdvice) {
  auto advice = [](DecodeFailure f) {
    std::string buf;
    Writer w = Writer::into(&buf, false);
    advise_decode_failure(f, w);
    return buf;
  };
  const std::string partly = advice({"./a.zip", "/d/a", false, true, false});
  EXPECT_EQ(partly.rfind("The data of this entry did not decode. Progress is saved. Part of the entry is already", 0),
            0u);
  EXPECT_NE(partly.find("`kestrune restore` cannot give the archive back at this point"), std::string::npos);
  EXPECT_NE(partly.find("stay in /d/a, with what"), std::string::npos);
  // The line counts, four here and three for `kept`, catch a hint that is added or lost even where
  // the searched phrases are still present.
  EXPECT_EQ(std::count(partly.begin(), partly.end(), '\n'), 4);
  const std::string kept = advice({"./a.zip", "/d/a", true, false, true});
  EXPECT_EQ(kept.rfind("The data of this entry, or of one after it in the same solid block, did not decode.", 0), 0u);
  // The suggested command repeats the archive's path just as it was given, with its leading "./",
  // so that it can be run from the same folder.
  EXPECT_NE(kept.find("  To stop instead, run `kestrune restore ./a.zip`, which discards the progress and leaves the "
                      "archive as it is.\n"),
            std::string::npos);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 3);
  const std::string plain = advice({"a.zip", "/d/a", false, false, false});
  EXPECT_NE(plain.find("  To stop instead, run `kestrune restore a.zip`: the entries not yet extracted"),
            std::string::npos);
  EXPECT_NE(plain.find("  With --keep-archive from the start"), std::string::npos);
}

namespace {

engine::Session session_of(std::initializer_list<std::pair<const char*, archive::EntryKind>> entries) {
  engine::Session s;
  for (const auto& [path, kind] : entries) {
    archive::Unit u;
    archive::UnitEntry e;
    e.path = path;
    e.kind = kind;
    u.entries.push_back(e);
    s.units.push_back(u);
  }
  return s;
}

}  // namespace

TEST(DamagedSaving, Refusals) {
  TempDir dir;
  using K = archive::EntryKind;
  // The list's name inside a subfolder is no clash, because the list itself goes to the top of the
  // output folder.
  EXPECT_TRUE(check_damaged_saving(session_of({{"a.txt", K::File}, {"docs/kestrune-damaged-entries.txt", K::File}}),
                                   dir.path(), false));
  // An extraction that replaces files is refused whatever the entries are called: this session
  // holds only a.txt, and it passes the names check above.
  auto replaces = check_damaged_saving(session_of({{"a.txt", K::File}}), dir.path(), true);
  ASSERT_FALSE(replaces);
  EXPECT_EQ(display(replaces.error()).rfind("damaged entries cannot be saved in an extraction that replaces", 0), 0u);
  // The name is compared without regard to case, and the message spells it in the list's own lower
  // case, not as the archive does.
  auto report = check_damaged_saving(session_of({{"KESTRUNE-DAMAGED-ENTRIES.TXT", K::File}}), dir.path(), false);
  ASSERT_FALSE(report);
  EXPECT_EQ(display(report.error()),
            "the archive holds 'kestrune-damaged-entries.txt', which is the name of the list an extraction that goes "
            "past damaged entries leaves in the output folder, so damaged entries cannot be saved in this extraction. "
            "Nothing was modified");
  auto twin = check_damaged_saving(session_of({{"a.txt", K::File}, {"a.txt.damaged", K::File}}), dir.path(), false);
  ASSERT_FALSE(twin);
  EXPECT_EQ(
      display(twin.error()),
      "the archive holds 'a.txt.damaged' as well as 'a.txt', which is the name the second would be saved under if "
      "it were damaged, so damaged entries cannot be saved in this extraction. Nothing was modified");
  // A link's name plus ".damaged" is no concern: links are never saved damaged.
  EXPECT_TRUE(check_damaged_saving(session_of({{"l", K::Link}, {"l.damaged", K::File}}), dir.path(), false));
  // This clash is with the disk and not with the archive: the session holds only b.bin, and the
  // file in the way was there before.
  write_file(dir / "b.bin.damaged", "x");
  auto there = check_damaged_saving(session_of({{"b.bin", K::File}}), dir.path(), false);
  ASSERT_FALSE(there);
  EXPECT_EQ(display(there.error()),
            (dir / "b.bin.damaged").string() +
                " already exists, and 'b.bin' would be saved under that name if it were damaged. Kestrune does not "
                "replace a file it did not create. Move it or choose another destination. Nothing was modified");
  // The same entry passes when the destination does not exist yet, as nothing can be in the way
  // there.
  EXPECT_TRUE(check_damaged_saving(session_of({{"b.bin", K::File}}), dir / "not-yet", false));
}
