// Threads: RAR streams are decoded on a thread of their own; the TSan build runs this suite.
// The RAR reader's own rules over the header walk's records: parts joined
// into files across volumes, links, names, what is refused, and the answers
// the engine asks for; then real archives made by `rar`, opened and decoded.
#include "core/archive/rar/rar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/open.hpp"
#include "core/base/text.hpp"
#include "support/archives.hpp"
#include "support/streams.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using testing_support::decode_all;
using testing_support::open_path;
using testing_support::read_file;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

rar::RarEntry part(std::string name, size_t volume, bool before, bool after, uint64_t pos = 100) {
  rar::RarEntry e;
  e.name = std::move(name);
  e.volume = volume;
  e.split_before = before;
  e.split_after = after;
  e.data_pos = pos;
  e.packed_size = 10;
  e.unpacked_size = 30;
  e.crc = 1;
  e.rar5 = true;
  e.known_version = true;
  return e;
}

TEST(RarJoin, PartsBecomeFiles) {
  auto joined = rar::join_parts({part("a", 0, false, false), part("big", 0, false, true, 200),
                                 part("big", 1, true, true, 300), part("big", 2, true, false, 400)},
                                false);
  ASSERT_TRUE(joined) << display(joined.error());
  ASSERT_EQ(joined->size(), 2u);
  const rar::RarFile& big = (*joined)[1];
  EXPECT_EQ(big.parts, (std::vector<std::pair<uint64_t, uint64_t>>{{200, 10}, {300, 10}, {400, 10}}));
  EXPECT_EQ(big.first_volume, 0u);
  EXPECT_EQ(big.last_volume, 2u);

  struct Case {
    const char* what;
    std::vector<rar::RarEntry> entries;
    bool resuming;
    std::string want;  // "" when it joins
  };
  const std::vector<Case> cases = {
      {"a new file where the rest of one was due",
       {part("big", 0, false, true), part("other", 1, false, false)},
       false,
       "the volumes do not line up before 'other'"},
      {"the rest of a file no volume began",
       {part("a", 0, false, false), part("big", 1, true, false)},
       false,
       "volume 2 starts with the rest of 'big', but the volume before it does not end with its start"},
      {"the rest of another file",
       {part("big", 0, false, true), part("other", 1, true, false)},
       false,
       "the volumes do not line up at 'other'"},
      {"the rest two volumes on",
       {part("big", 0, false, true), part("big", 2, true, false)},
       false,
       "the volumes do not line up at 'big'"},
      {"a set that ends inside a file",
       {part("big", 0, false, true)},
       false,
       "the last volume ends in the middle of a file; a volume is missing"},
      {"the same when resuming: the later volumes are consumed", {part("big", 0, false, true)}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = rar::join_parts(c.entries, c.resuming);
    if (c.want.empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(display(r.error()).find(c.want), std::string::npos) << display(r.error());
  }
}

rar::RarFile file(std::string name) {
  rar::RarFile f;
  f.name = std::move(name);
  f.parts = {{100, 50}};
  f.unpacked_size = 50;
  f.crc = 7;
  f.rar5 = true;
  f.known_version = true;
  return f;
}

rar::RarFile link(bool rar5, uint64_t kind, std::string target, uint64_t size = 0) {
  rar::RarFile f = file("l");
  f.rar5 = rar5;
  f.unix_symlink = true;
  f.link_kind = kind;
  if (rar5) f.link_target = std::vector<uint8_t>(target.begin(), target.end());
  if (!rar5) f.unpacked_size = size, f.parts = {{100, size}};
  return f;
}

TEST(RarLinks, Targets) {
  auto target_of = [](const rar::RarFile& f) -> std::string {
    rar::LinkTarget t = rar::link_target(f);
    if (auto* b = std::get_if<std::vector<uint8_t>>(&t)) return std::string(b->begin(), b->end());
    return std::holds_alternative<rar::DataTarget>(t) ? "<data>" : "<none>";
  };
  EXPECT_EQ(target_of(link(true, 1, "a/b")), "a/b");
  EXPECT_EQ(target_of(link(true, 2, "a\\b")), "a/b");
  // Absolute Windows paths (the question marks spelt apart from trigraphs).
  EXPECT_EQ(target_of(link(true, 2,
                           std::string("\\?"
                                       "?\\C:\\x"))),
            "<none>");
  EXPECT_EQ(target_of(link(true, 2,
                           std::string("/?"
                                       "?/C:/x"))),
            "<none>");
  EXPECT_EQ(target_of(link(true, 1, "")), "<none>");
  EXPECT_EQ(target_of(link(true, 3, "junction")), "<none>");
  EXPECT_EQ(target_of(link(false, 0, "", 100)), "<data>");
  EXPECT_EQ(target_of(link(false, 0, "", 70000)), "<none>");
  rar::RarFile encrypted = link(false, 0, "", 100);
  encrypted.encrypted = true;
  EXPECT_EQ(target_of(encrypted), "<none>");

  // A RAR 4 link of 100 stored bytes is a link of that size; 70000 is refused.
  auto e = rar::entry_path(link(false, 0, "", 100));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, archive::EntryKind::Link);
  EXPECT_EQ(e->size, 100u);
  auto refused = rar::check_supported({link(false, 0, "", 70000)}, false, 8);
  ASSERT_FALSE(refused);
  EXPECT_NE(display(refused.error()).find("'l' is a hard link, a junction"), std::string::npos);
  EXPECT_NE(display(refused.error()).find("The archive was not modified; WinRAR or unrar can extract it"),
            std::string::npos);
}

// A RAR 5 link is one by its redirection record alone: Windows writes no
// Unix mode bits, and a hard link or a file reference has a file's.
TEST(RarLinks, TheRedirectionRecordDecides) {
  struct Case {
    uint64_t kind;
    std::string target;
    const char* made;     // the link's target as made, or null when refused
    const char* refused;  // what the refusal calls it
  };
  const Case cases[] = {
      {rar::LINK_UNIX, "a/b", "a/b", nullptr},
      {rar::LINK_WINDOWS, "dir\\t.txt", "dir/t.txt", nullptr},
      {rar::LINK_WINDOWS,
       std::string("\\?"
                   "?\\C:\\t.txt"),
       nullptr, "a Windows link to an absolute path"},
      {rar::LINK_JUNCTION,
       std::string("\\?"
                   "?\\C:\\dir"),
       nullptr, "a junction"},
      {rar::LINK_HARD, "a.txt", nullptr, "a hard link"},
      {rar::LINK_FILE_COPY, "a.txt", nullptr, "a file reference (a copy of another file of the archive)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    rar::RarFile f = file("w");
    f.link_kind = c.kind;
    f.link_target = std::vector<uint8_t>(c.target.begin(), c.target.end());
    EXPECT_TRUE(rar::is_link(f));
    auto checked = rar::check_supported({f}, false, 8);
    if (c.made) {
      ASSERT_TRUE(checked) << display(checked.error());
      auto e = rar::entry_path(f);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->kind, archive::EntryKind::Link);
      EXPECT_EQ(e->link_target, c.made);
      rar::RarReader r;
      r.files = {f};
      r.files[0].stored = true;
      EXPECT_FALSE(*r.direct_data(archive::Unit{{}, 0, 0, false}));  // never read as a file's data
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(display(checked.error()),
              text::format("'w' is {}. RAR archives with those are not supported yet; symbolic links are. The archive "
                           "was not modified; WinRAR or unrar can extract it",
                           c.refused));
  }
}

TEST(RarNames, EntryPaths) {
  struct Case {
    bool rar5;
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {{true, "a\\b.txt", "a_b.txt"},
                        {false, "a\\b.txt", "a/b.txt"},
                        {true, "dir/f", "dir/f"},
                        {true, "../evil", std::nullopt},
                        {false, "x\\..\\..\\evil", std::nullopt}};
  for (const Case& c : cases) {
    rar::RarFile f = file(c.name);
    f.rar5 = c.rar5;
    auto e = rar::entry_path(f);
    if (!c.want) {
      ASSERT_FALSE(e) << c.name;
      EXPECT_NE(display(e.error()).find("would be written outside the destination folder; extraction refused"),
                std::string::npos);
      continue;
    }
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->path, *c.want);
  }
  rar::RarFile f = file("a\\b.txt");
  EXPECT_TRUE(rar::same_entry_name(f, "a\\b.txt"));
  EXPECT_FALSE(rar::same_entry_name(f, "a/b.txt"));  // RAR 5 names separate with '/' only
  f.rar5 = false;
  EXPECT_TRUE(rar::same_entry_name(f, "a/b.txt"));
  EXPECT_FALSE(rar::same_entry_name(file("../x"), "../x"));
}

TEST(RarNames, NamesInACodePageAreReadAsZipNamesAreAndComparedWithUnrarsMappedBytes) {
  const auto legacy = [](std::string raw) {
    rar::RarFile f = file("");
    f.rar5 = false;
    f.legacy_name = std::move(raw);
    return f;
  };
  // What UnRAR reports for a name it cannot convert: a U+FFFE mark, then each
  // such byte b as U+E000 + b.
  const std::string mapped = "caf\xEF\xBF\xBE\xEE\x83\xA9.txt";
  struct Case {
    const char* what;
    std::vector<std::string> raw;
    std::optional<NameEncoding> requested;
    NameEncoding chosen;
    std::string first;
  };
  const Case cases[] = {
      {"a Western accent: CP437", {"caf\xe9.txt"}, std::nullopt, NameEncoding::Cp437, "caf\xCE\x98.txt"},
      {"chosen by the user", {"caf\xe9.txt"}, NameEncoding::Cp1251, NameEncoding::Cp1251, "caf\xD0\xB9.txt"},
      {"Shift_JIS by its score",
       {"\x93\xfa\x96\x7b\x8c\xea.txt", "\x83\x65\x83\x58\x83\x67.txt"},
       std::nullopt,
       NameEncoding::Cp932,
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<rar::RarFile> files;
    for (const std::string& r : c.raw) files.push_back(legacy(r));
    files.push_back(file("plain.txt"));
    EXPECT_EQ(rar::decode_legacy_names(files, c.requested), std::optional<NameEncoding>(c.chosen));
    EXPECT_EQ(files.front().name, c.first);
    EXPECT_EQ(files.back().name, "plain.txt");
    EXPECT_FALSE(files.back().name_encoding);
  }
  std::vector<rar::RarFile> files{legacy("caf\xe9.txt")};
  ASSERT_TRUE(rar::decode_legacy_names(files, std::nullopt));
  EXPECT_TRUE(rar::same_entry_name(files[0], mapped));
  EXPECT_FALSE(rar::same_entry_name(files[0], "caf\xEF\xBF\xBE\xEE\x83\xAA.txt"));  // another byte
  EXPECT_FALSE(rar::same_entry_name(files[0], "caf\xEE\x83\xA9.txt"));              // no mark: taken as it is
  // Names that are all Unicode need no encoding.
  std::vector<rar::RarFile> plain{file("a.txt")};
  EXPECT_FALSE(rar::decode_legacy_names(plain, std::nullopt));
  // Only a name in a code page is read back: a name in Unicode that holds
  // the mark stays as it is.
  EXPECT_FALSE(rar::same_entry_name(file("caf.txt"), mapped));
}

TEST(RarSupport, Refusals) {
  rar::RarFile six = file("huge");
  six.dictionary = 6ull << 30;
  auto r = rar::check_supported({six}, false, 8);
  ASSERT_FALSE(r);
  EXPECT_NE(display(r.error()).find("'huge' is compressed with a 6 GB dictionary"), std::string::npos);
  rar::RarFile four = file("big");
  four.dictionary = 4ull << 30;
  EXPECT_TRUE(rar::check_supported({four}, false, 8));
  rar::RarFile newer = file("new");
  newer.known_version = false;
  auto v = rar::check_supported({newer}, true, 8);
  ASSERT_FALSE(v);
  EXPECT_NE(display(v.error()).find("Run `kestrune restore` on it, then the latest WinRAR or unrar can extract what is "
                                    "left"),
            std::string::npos);
  // RAR 7's files: refused by an UnRAR that predates them, named plainly.
  rar::RarFile seven = file("seven");
  seven.format_version = 1;
  auto r7 = rar::check_supported({seven}, false, 8);
  ASSERT_FALSE(r7);
  EXPECT_NE(display(r7.error())
                .find("'seven' is compressed with RAR 7, which the UnRAR library on this system "
                      "(interface version 8) cannot decode"),
            std::string::npos);
  EXPECT_TRUE(rar::check_supported({seven}, false, 9));
}

TEST(RarReaderAnswers, ChecksCaveatsAndPasswords) {
  rar::RarReader r;
  rar::RarFile plain = file("p");
  rar::RarFile locked = file("e");
  locked.encrypted = true;
  r.files = {plain, locked};
  archive::Unit u0{{}, 0, 0, false}, u1{{}, 0, 1, true}, beyond{{}, 0, 9, false};
  EXPECT_EQ(r.entry_check(u0), archive::EntryCheck::EarlyEndNotDamage);
  EXPECT_EQ(r.entry_check(u1), archive::EntryCheck::NeverDamage);  // no password check value
  EXPECT_EQ(r.entry_check(beyond), archive::EntryCheck::NeverDamage);
  EXPECT_EQ(r.password_check_kind(), archive::PasswordCheck::Some);
  ASSERT_TRUE(r.damage_caveat());
  EXPECT_NE(r.damage_caveat()->find("some encrypted files of this RAR archive carry no check value"),
            std::string::npos);
  EXPECT_TRUE(find<PasswordNeeded>(r.verify_password_records().error()));
  // Stored, whole in one volume, with a CRC: handed to the engine's direct road.
  auto d = r.direct_data(u0);
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);  // compressed
  r.files[0].stored = true;
  d = r.direct_data(u0);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(std::get<archive::Checked>(**d), (archive::Checked{7, 100, 50, archive::DataMethod::Stored}));
  r.solid = true;
  EXPECT_FALSE(*r.direct_data(u0));
  EXPECT_TRUE(r.no_release_reason());
  r.rar4 = true;
  r.solid = false;
  EXPECT_NE(r.damage_caveat()->find("encrypted with RAR 4"), std::string::npos);
}

// ---- Real archives ----

// `count` lines "line N WHAT".
std::string numbered_lines(int count, std::string_view what) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + " " + std::string(what) + "\n";
  return text;
}

class RarArchives : public ::testing::Test {
 protected:
  void SetUp() override { NEED_TOOLS("rar"); }
};

TEST_F(RarArchives, PlainAndSolidDecodeWhatRarPacked) {
  TempDir d;
  fs::create_directories(d / "src" / "sub");
  write_file(d / "src" / "one.txt", "the first file\n");
  write_file(d / "src" / "sub" / "two.bin", testing_support::random_bytes(700000, 4));
  write_file(d / "src" / "sub" / "three.txt", std::string(90000, 't'));
  for (const char* flags : {"", "-s"}) {
    SCOPED_TRACE(flags);
    fs::remove(d / "t.rar");
    auto made = run("cd " + sh_quote((d / "src").string()) + " && rar a -ma5 -r -idq " + flags + " ../t.rar .");
    ASSERT_EQ(made.status, 0) << made.output;
    auto a = open_path(d / "t.rar");
    ASSERT_TRUE(a) << display(a.error());
    EXPECT_EQ(archive::kind_name(a->kind), "rar");
    EXPECT_EQ(a->units.size(), std::string(flags).empty() ? 4u : 1u);
    auto all = decode_all(*a);
    ASSERT_TRUE(all) << display(all.error());
    EXPECT_EQ((*all)["one.txt"], "the first file\n");
    EXPECT_TRUE((*all)["sub/two.bin"] == read_file(d / "src" / "sub" / "two.bin"));
    EXPECT_EQ((*all)["sub/three.txt"], std::string(90000, 't'));
  }
}

TEST_F(RarArchives, AConsumerThatFailsEndsTheFileAndTheNextUnitStillDecodes) {
  TempDir d;
  fs::create_directories(d / "src");
  write_file(d / "src" / "a.bin", testing_support::random_bytes(3000000, 5));
  write_file(d / "src" / "b.txt", "after\n");
  auto made = run("cd " + sh_quote((d / "src").string()) + " && rar a -ma5 -idq ../t.rar a.bin b.txt");
  ASSERT_EQ(made.status, 0) << made.output;
  auto a = open_path(d / "t.rar");
  ASSERT_TRUE(a) << display(a.error());
  auto pass = (*a).reader->start_pass(1);
  ASSERT_TRUE(pass);
  // After 10 bytes the consumer gives up: its error is the unit's.
  auto failed = (*pass)->run(a->units[0], [](const archive::UnitEntry&, storage::Reader& r) -> Result<void> {
    uint8_t buf[10];
    TRY(r.read(buf));
    return fail("the consumer gave up");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(display(failed.error()), "the consumer gave up");
  // A consumer that reads nothing: the rest is drained and checked.
  EXPECT_TRUE(
      (*pass)->run(a->units[0], [](const archive::UnitEntry&, storage::Reader&) -> Result<void> { return {}; }));
  std::string b;
  EXPECT_TRUE((*pass)->run(a->units[1], [&](const archive::UnitEntry&, storage::Reader& r) -> Result<void> {
    uint8_t buf[64];
    size_t n = TRY(r.read(buf));
    b.assign(reinterpret_cast<char*>(buf), n);
    return {};
  }));
  EXPECT_EQ(b, "after\n");
}

TEST_F(RarArchives, DamagedDataIsBadData) {
  TempDir d;
  fs::create_directories(d / "src");
  std::string text;
  for (int i = 1; i <= 400000; ++i) text += std::to_string(i) + "\n";
  write_file(d / "src" / "t.txt", text);
  write_file(d / "src" / "u.txt", "after\n");
  // Stored, a turned byte fails only the CRC. Compressed, UnRAR stops short
  // of the file's end or decodes past it before it finds the file bad, by
  // where the byte is (counted from the archive's end; rar 7 decodes past the
  // end with some of them).
  const struct {
    const char* method;
    std::vector<size_t> from_end;
  } cases[] = {{"-m0", {text.size() / 2}}, {"-m3", {3100, 5200, 8000, 9400, 16000}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    fs::remove(d / "t.rar");
    auto made =
        run("cd " + sh_quote((d / "src").string()) + " && rar a -ma5 " + c.method + " -idq ../t.rar t.txt u.txt");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string whole = read_file(d / "t.rar");
    bool past_the_end = false;
    for (size_t back : c.from_end) {
      SCOPED_TRACE(back);
      ASSERT_LT(back, whole.size());
      std::string bytes = whole;
      bytes[bytes.size() - back] ^= 0x55;
      write_file(d / "t.rar", bytes);
      auto a = open_path(d / "t.rar");
      ASSERT_TRUE(a) << display(a.error());
      auto all = decode_all(*a);
      ASSERT_FALSE(all);
      EXPECT_TRUE(find<BadData>(all.error()) || io_kind(all.error()) == IoKind::InvalidData) << display(all.error());
      const DamagedData* damage = find<DamagedData>(all.error());
      ASSERT_TRUE(damage) << display(all.error());
      EXPECT_EQ(display(all.error()), "the data is damaged or fails its checksum (UnRAR error 12)");
      // Set aside by its consumer, the damaged file ends alone: at most the
      // recorded size reaches the consumer, and the next file decodes.
      auto pass = a->reader->start_pass(1);
      ASSERT_TRUE(pass);
      uint64_t got = 0;
      EXPECT_TRUE((*pass)->run(a->units[0], [&](const archive::UnitEntry&, storage::Reader& r) -> Result<void> {
        uint8_t buf[4096];
        for (;;) {
          auto n = r.read(buf);
          if (!n) return find<DamagedData>(n.error()) ? Result<void>() : Result<void>(fail(std::move(n.error())));
          if (*n == 0) return {};
          got += *n;
        }
      }));
      EXPECT_LE(got, text.size());
      if (damage->fault == Fault::Checksum) {
        EXPECT_EQ(got, text.size());
      }
      if (damage->fault == Fault::Decode && got == text.size()) past_the_end = true;
      std::string after;
      EXPECT_TRUE((*pass)->run(a->units[1], [&](const archive::UnitEntry&, storage::Reader& r) -> Result<void> {
        uint8_t buf[64];
        after.assign(reinterpret_cast<char*>(buf), TRY(r.read(buf)));
        return {};
      }));
      EXPECT_EQ(after, "after\n");
      if (std::string_view(c.method) == "-m0") {
        EXPECT_EQ(damage->fault, Fault::Checksum);
      }
    }
    if (std::string_view(c.method) == "-m3") {
      EXPECT_TRUE(past_the_end) << "no turned byte made UnRAR decode past the end";
    }
  }
}

TEST_F(RarArchives, BadDataIsTheFilesOwnOnlyWhileItsVolumesAreTheOnesOpened) {
  TempDir d;
  fs::create_directories(d / "src");
  // Hex digits: compressed, yet large enough for several volumes.
  std::string text;
  for (unsigned char c : testing_support::random_bytes(1500000, 6)) text += "0123456789abcdef"[c % 16];
  write_file(d / "src" / "t.txt", text);
  auto made = run("cd " + sh_quote((d / "src").string()) + " && rar a -ma5 -v400k -idq ../s.rar t.txt");
  ASSERT_EQ(made.status, 0) << made.output;
  ASSERT_TRUE(fs::exists(d / "s.part2.rar"));
  auto flip = [](const fs::path& p) {
    std::string b = read_file(p);
    b[b.size() / 2] ^= 0x55;
    return b;
  };
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "the volume replaced after opening" : "damaged in place");
    auto made_again = run("cd " + sh_quote((d / "src").string()) +
                          " && rm -f ../s.part*.rar && rar a -ma5 -v400k -idq ../s.rar t.txt");
    ASSERT_EQ(made_again.status, 0);
    std::vector<fs::path> volumes;
    for (int v = 1; fs::exists(d / ("s.part" + std::to_string(v) + ".rar")); ++v)
      volumes.push_back(d / ("s.part" + std::to_string(v) + ".rar"));
    auto s = storage::open_volume_list(volumes, false);
    ASSERT_TRUE(s) << display(s.error());
    auto a = archive::open(*s, archive::OpenRequest{}, std::nullopt, std::nullopt);
    ASSERT_TRUE(a) << display(a.error());
    const std::string damaged = flip(d / "s.part2.rar");
    if (replaced) {
      write_file(d / "new.rar", damaged);
      fs::rename(d / "new.rar", d / "s.part2.rar");
    } else {
      std::ofstream(d / "s.part2.rar", std::ios::binary | std::ios::in) << damaged;
    }
    auto all = decode_all(*a);
    ASSERT_FALSE(all);
    const std::string text_of = display(all.error());
    if (replaced) {
      EXPECT_FALSE(find<BadData>(all.error())) << text_of;
      EXPECT_NE(text_of.find("part of the file could not be read from its volumes"), std::string::npos) << text_of;
    } else {
      EXPECT_TRUE(find<BadData>(all.error()) || io_kind(all.error()) == IoKind::InvalidData) << text_of;
      EXPECT_EQ(text_of.find("could not be read from its volumes"), std::string::npos) << text_of;
    }
  }
}

// A drive that answers every read of the archive with other bytes at the
// same offsets, while the object lives.
class DriveAnswering {
 public:
  explicit DriveAnswering(std::string bytes) {
    bytes_ = std::move(bytes);
    storage::set_read_hook(&hook);
  }
  ~DriveAnswering() { storage::set_read_hook(nullptr); }

 private:
  static void hook(uint64_t offset, std::span<uint8_t> out) {
    for (size_t k = 0; k < out.size() && offset + k < bytes_.size(); ++k)
      out[k] = static_cast<uint8_t>(bytes_[offset + k]);
  }
  static inline std::string bytes_;
};

TEST_F(RarArchives, BadDataIsTheFilesOwnOnlyWhileItsVolumesHoldTheHeadersTheyHeld) {
  TempDir d;
  fs::create_directories(d / "src");
  write_file(d / "src" / "t.txt", numbered_lines(3000, "of a stored text"));
  write_file(d / "src" / "u.txt", "after\n");
  const std::string not_read =
      "decoding 't.txt': the data is damaged or fails its checksum (UnRAR error 12), and part of the file could not "
      "be read from its volumes: one is no longer where it was, is shorter, failed a read, or holds other headers "
      "than it did when the archive was opened. So this says nothing about the file, and nothing was saved as "
      "damaged. Check that every volume is there and can be read, then run the command again";
  for (const char* volumes : {"", "-v40k"}) {
    SCOPED_TRACE(*volumes ? "a set of two volumes" : "one file");
    // Stored, so that a changed byte of its data fails only the CRC. The
    // file at another time, and the archive locked, give headers of the same
    // sizes with other fields and valid CRCs. Each is the set's bytes, in
    // the storage's numbering.
    std::vector<fs::path> paths;
    auto make = [&](const std::string& folder, const std::string& when, const std::string& flags) {
      fs::remove_all(d / folder);
      fs::create_directories(d / folder);
      auto made =
          run("cd " + sh_quote((d / "src").string()) + " && touch -d '" + when + "' t.txt && rar a -ma5 -m0 -idq " +
              volumes + " " + flags + " ../" + folder + "/s.rar t.txt u.txt");
      EXPECT_EQ(made.status, 0) << made.output;
      paths.clear();
      std::string set;
      for (const auto& e : fs::directory_iterator(d / folder)) paths.push_back(e.path());
      std::sort(paths.begin(), paths.end());
      for (const fs::path& v : paths) set += read_file(v);
      return set;
    };
    const std::string later = make("later", "2021-05-06 07:08:09", "");
    const std::string locked = make("locked", "2020-01-02 03:04:05", "-k");
    const std::string plain = make("plain", "2020-01-02 03:04:05", "");
    ASSERT_EQ(paths.size(), *volumes ? 2u : 1u);
    ASSERT_EQ(later.size(), plain.size());
    ASSERT_EQ(locked.size(), plain.size());
    // The last volume's data is damaged on disk.
    const uint64_t last = plain.size() - fs::file_size(paths.back());
    std::string damaged = plain;
    damaged[last + (plain.size() - last) / 2] ^= 0x55;
    write_file(paths.back(), damaged.substr(last));
    auto opened = storage::open_volume_list(paths, false);
    ASSERT_TRUE(opened) << display(opened.error());
    auto first = archive::open(*opened, archive::OpenRequest{}, std::nullopt, std::nullopt);
    ASSERT_TRUE(first) << display(first.error());
    // Where t.txt's last header and u.txt's header begin.
    const std::vector<rar::RarEntry>& entries =
        std::dynamic_pointer_cast<rar::RarReader>(first->reader)->headers.entries;
    ASSERT_GE(entries.size(), 2u);
    const uint64_t header = entries[entries.size() - 2].header_pos, next = entries.back().header_pos;
    ASSERT_GE(header, last);
    // The drive answers with the last volume of another set: only its
    // headers are read, so only they differ.
    auto with_last_of = [&](const std::string& other) { return damaged.substr(0, last) + other.substr(last); };
    std::string bad_crc = damaged;
    bad_crc[header + 8] ^= 0x01;
    const struct {
      const char* what;
      std::string drive;
      bool changed;
      bool cut = false;
    } cases[] = {
        {"the headers read as at opening", damaged, false},
        {"the set cut where the next file begins, as an extraction in place cuts it", "", false, true},
        {"the file's header with another time", with_last_of(later), true},
        {"the main header of a locked archive", with_last_of(locked), true},
        {"the file's header failing its CRC", bad_crc, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto s = storage::open_volume_list(paths, false);
      ASSERT_TRUE(s) << display(s.error());
      auto a = archive::open(*s, archive::OpenRequest{}, std::nullopt, std::nullopt);
      ASSERT_TRUE(a) << display(a.error());
      const std::string kept = damaged.substr(last, c.cut ? next - last : std::string::npos);
      if (c.cut) fs::resize_file(paths.back(), kept.size());
      Result<std::map<std::string, std::string>> all;
      {
        // The drive answers what the disk holds when it has no other bytes.
        std::optional<DriveAnswering> drive;
        if (!c.drive.empty()) drive.emplace(c.drive);
        all = decode_all(*a);
      }
      ASSERT_FALSE(all);
      // The file's own damage reaches the consumer as a checksum fault of
      // the whole file, which the consumer's error carries.
      const DamagedData* damage = find<DamagedData>(all.error());
      EXPECT_EQ(damage != nullptr, !c.changed);
      if (damage) {
        EXPECT_EQ(damage->fault, Fault::Checksum);
      }
      EXPECT_EQ(display(all.error()),
                c.changed ? not_read : "the data is damaged or fails its checksum (UnRAR error 12)");
      // A consumer that settles the failure, as the engine sets a damaged
      // file aside: damage ends that file alone, anything else still ends
      // the unit with UnRAR's report.
      Result<void> settled = [&]() -> Result<void> {
        std::optional<DriveAnswering> drive;
        if (!c.drive.empty()) drive.emplace(c.drive);
        auto pass = TRY(a->reader->start_pass(1));
        return pass->run(a->units[0], [](const archive::UnitEntry&, storage::Reader& r) -> Result<void> {
          uint8_t buf[4096];
          for (;;) {
            auto n = r.read(buf);
            if (!n || *n == 0) return {};
          }
        });
      }();
      EXPECT_EQ(settled.has_value(), !c.changed);
      if (!settled) {
        EXPECT_EQ(display(settled.error()), not_read);
      }
      EXPECT_TRUE(read_file(paths.back()) == kept);
      write_file(paths.back(), damaged.substr(last));
    }
  }
}

TEST_F(RarArchives, ASecondDecodingReadsTheDataTwiceFirst) {
  TempDir d;
  fs::create_directories(d / "src");
  write_file(d / "src" / "a.bin", testing_support::random_bytes(2500000, 8));
  auto made = run("cd " + sh_quote((d / "src").string()) + " && rar a -ma5 -idq ../t.rar a.bin");
  ASSERT_EQ(made.status, 0) << made.output;
  auto a = open_path(d / "t.rar");
  ASSERT_TRUE(a) << display(a.error());
  auto stats = std::dynamic_pointer_cast<rar::RarReader>(a->reader)->storage->stats;
  ASSERT_TRUE(stats);
  stats->drop_requests.fetch_add(1);
  // Both readings agree: the file decodes.
  auto all = decode_all(*a);
  ASSERT_TRUE(all) << display(all.error());
  EXPECT_TRUE((*all)["a.bin"] == read_file(d / "src" / "a.bin"));
  // The volume cut short meanwhile: nothing is decoded, and the reason says why.
  fs::resize_file(d / "t.rar", fs::file_size(d / "t.rar") / 2);
  auto cut = decode_all(*a);
  ASSERT_FALSE(cut);
  EXPECT_NE(display(cut.error()).find("reading 'a.bin' from its volumes before decoding it a second time"),
            std::string::npos)
      << display(cut.error());
  stats->drop_requests.fetch_sub(1);
}

}  // namespace
