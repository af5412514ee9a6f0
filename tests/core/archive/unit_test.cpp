// The unit table: every field an entry carries comes back as it went in, the
// order changes the opening makes, copies that share the names, and the
// bytes an entry costs, so that a million entries stay a few hundred MB.
#include "core/archive/unit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kestrune;

namespace {

using archive::EntryKind;
using archive::EntryView;
using archive::Unit;
using archive::UnitEntry;
using archive::UnitTable;

UnitEntry file(std::string path, uint64_t size) {
  UnitEntry e;
  e.path = std::move(path);
  e.size = size;
  return e;
}

Unit unit(uint64_t start, std::vector<UnitEntry> entries, bool encrypted = false) {
  Unit u;
  u.start = start;
  u.index = start * 10;
  u.encrypted = encrypted;
  u.entries = std::move(entries);
  return u;
}

// Every field set, the optional ones both ways, in entries of every kind.
std::vector<Unit> varied_units() {
  UnitEntry folder = file("docs", 0);
  folder.kind = EntryKind::Folder;
  folder.mode = 040755;
  UnitEntry link = file("docs/latest", 9);
  link.kind = EntryKind::Link;
  link.link_target = std::string("readme.txt");
  UnitEntry empty_target = file("docs/empty", 0);
  empty_target.kind = EntryKind::Link;
  empty_target.link_target = std::string();
  UnitEntry hard = file("docs/again.txt", 5);
  hard.kind = EntryKind::HardLink;
  hard.hard_link_target = "docs/readme.txt";
  UnitEntry timed = file("docs/readme.txt", 5);
  timed.mode = 0100644;
  timed.mtime = archive::Time{-86401, 999999999};
  UnitEntry resumed = file(std::string(300, 'n') + "/" + std::string(20000, 'l'), UINT64_MAX);
  resumed.written = 123456789;
  resumed.mtime = archive::Time{INT64_MAX, 0};
  return {unit(900, {folder, timed, link}), unit(500, {}, true), unit(100, {hard, empty_target, resumed})};
}

TEST(UnitTable, GivesBackEveryFieldOfEveryEntry) {
  const std::vector<Unit> units = varied_units();
  const UnitTable table(units);
  ASSERT_EQ(table.size(), units.size());
  EXPECT_EQ(table.units(), units);
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(table[i], units[i]);
    EXPECT_EQ(table.start(i), units[i].start);
    EXPECT_EQ(table.index(i), units[i].index);
    EXPECT_EQ(table.encrypted(i), units[i].encrypted);
    ASSERT_EQ(table.entry_count(i), units[i].entries.size());
    for (size_t k = 0; k < units[i].entries.size(); ++k)
      EXPECT_EQ(table.entry(i, k), archive::viewed(units[i].entries[k])) << i << " " << k;
  }
  // A link target that is empty is still there; one never given is not.
  EXPECT_EQ(table.entry(2, 1).link_target, std::optional<std::string_view>(""));
  EXPECT_EQ(table.entry(2, 0).link_target, std::nullopt);
  EXPECT_THROW((void)table.at(3), std::out_of_range);
}

TEST(UnitTable, WalksEntriesUnitByUnitInTheTablesOrder) {
  UnitTable table(varied_units());
  table.reverse();
  std::vector<std::string> paths;
  std::vector<size_t> owners;
  for (auto it = table.entries().begin(); it != table.entries().end(); ++it) {
    paths.emplace_back((*it).path.substr(0, 14));
    owners.push_back(it.unit());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"docs/again.txt", "docs/empty", std::string(14, 'n'), "docs",
                                             "docs/readme.tx", "docs/latest"}));
  EXPECT_EQ(owners, (std::vector<size_t>{0, 0, 0, 2, 2, 2}));
  std::vector<std::string> middle;
  for (const EntryView e : table.entries(1, 3)) middle.emplace_back(e.path);
  EXPECT_EQ(middle, (std::vector<std::string>{"docs", "docs/readme.txt", "docs/latest"}));
}

TEST(UnitTable, ReordersAndNarrowsTheUnitsOnly) {
  UnitTable table({unit(10, {file("a", 1)}), unit(30, {file("c", 3), file("d", 4)}), unit(20, {file("b", 2)}),
                   unit(30, {file("e", 5)})});
  table.sort_by_falling_start();
  std::vector<uint64_t> starts;
  for (size_t i = 0; i < table.size(); ++i) starts.push_back(table.start(i));
  EXPECT_EQ(starts, (std::vector<uint64_t>{30, 30, 20, 10}));
  // Equal starts keep their order.
  EXPECT_EQ(table.entry(0, 1).path, "d");
  EXPECT_EQ(table.entry(1, 0).path, "e");
  table.keep_if([](uint64_t start) { return start < 30; });
  EXPECT_EQ(table.units(), (std::vector<Unit>{unit(20, {file("b", 2)}), unit(10, {file("a", 1)})}));

  const UnitTable several({unit(3, {file("x", 1), file("y", 2)}), unit(2, {file("z", 3)}, true)});
  const UnitTable picked = several.picked([&](size_t i, size_t k) { return i == 1 || k == 1; });
  EXPECT_EQ(picked.units(), (std::vector<Unit>{unit(3, {file("y", 2)}), unit(2, {file("z", 3)}, true)}));
  EXPECT_TRUE(several.picked([](size_t, size_t) { return false; }).empty());
}

TEST(UnitTable, CopiesShareNamesAndChangeApart) {
  UnitTable table(varied_units());
  const std::string_view shared = table.entry(0, 1).path;
  UnitTable copy = table;
  EXPECT_EQ(copy, table);
  EXPECT_EQ(copy.entry(0, 1).path.data(), shared.data()) << "a copy reads the names it was made with";
  // What either adds afterwards is its own.
  UnitEntry renamed = file("moved/readme.txt", 5);
  copy.set_entry(0, 1, renamed);
  EXPECT_EQ(copy.entry(0, 1).path, "moved/readme.txt");
  EXPECT_EQ(table.entry(0, 1).path, "docs/readme.txt");
  EXPECT_NE(copy, table);
  // A copy outlives the table it came from.
  const UnitTable kept = [] {
    const UnitTable gone(varied_units());
    return UnitTable(gone);
  }();
  EXPECT_EQ(kept.units(), varied_units());
}

TEST(UnitTable, TakesPathsFromNamesItIsGiven) {
  auto names = std::make_shared<archive::NameArena>();
  const std::string_view stored = names->add("shared/name.txt");
  UnitTable table;
  table.add_unit(7, 0, false);
  EntryView e;
  e.path = stored;
  e.size = 3;
  table.add_entry(e, names);
  names.reset();
  EXPECT_EQ(table.entry(0, 0).path.data(), stored.data()) << "the path is the given bytes, not a copy";
  EXPECT_EQ(table.entry(0, 0).path, "shared/name.txt");
}

// The bytes an entry costs: a fixed record, a unit record when it is a unit
// of its own, and its path once. A table of a million entries in this form
// is what keeps an in-place extraction of a million small files within a
// few hundred megabytes.
TEST(UnitTable, AnEntryCostsItsRecordsAndItsPathOnly) {
  EXPECT_LE(sizeof(UnitTable::EntryRecord), 40u);
  EXPECT_LE(sizeof(UnitTable::UnitRecord), 24u);
  constexpr size_t N = 100000;
  constexpr size_t PATH = 24;
  UnitTable table;
  table.reserve(N, N);
  for (size_t i = 0; i < N; ++i) {
    std::string path = "folder-" + std::to_string(i / 1000) + "/file-" + std::to_string(i);
    path.resize(PATH, 'x');
    UnitEntry e = file(path, i);
    e.mode = 0100644;
    e.mtime = archive::Time{1700000000, 0};
    table.add_unit(i * 100, i, false);
    table.add_entry(e);
  }
  const size_t per_entry = table.held_bytes() / N;
  EXPECT_LE(per_entry, sizeof(UnitTable::EntryRecord) + sizeof(UnitTable::UnitRecord) + PATH + 2);
}

}  // namespace

// Only the read-only attribute gives Windows attributes a mode: the write
// bits taken from what the umask leaves of 0666 or 0777.
TEST(WindowsMode, ReadOnlyTakesTheWriteBitsFromWhatTheUmaskLeaves) {
  struct Case {
    uint32_t attributes;
    bool folder;
    uint32_t umask;
    std::optional<uint32_t> mode;
  };
  const Case cases[] = {
      {0x20, false, 022, std::nullopt}, {0x10, true, 077, std::nullopt}, {0x21, false, 022, 0100444u},
      {0x21, false, 077, 0100400u},     {0x11, true, 022, 040555u},      {0x11, true, 027, 040550u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(archive::windows_mode(c.attributes, c.folder, c.umask), c.mode)
        << std::hex << c.attributes << " umask " << std::oct << c.umask;
}
