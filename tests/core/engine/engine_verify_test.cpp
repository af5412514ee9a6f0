// Threads: read-back runs in parallel; the TSan build runs this suite.
// Verify first and the comparison with existing files: what a damaged entry
// is reported as, the note on a solid block, the order of the failures, and
// which destination files count as holding exactly the archive's data.
// Neither decoding writes a file or changes the archive.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/open.hpp"
#include "core/engine/plan.hpp"
#include "core/engine/verify.hpp"
#include "support/fake_reader.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using archive::EntryKind;

// All three calls add to one sum, so a test can compare the total with the archive's size
// whichever call delivered the bytes. The sum is atomic because the passes may report from several
// threads at once.
class Counting final : public engine::ProgressSink {
 public:
  void finish(uint64_t v) override { report(v); }
  void update(uint64_t v) override { report(v); }
  void report(uint64_t v) override { sum += v; }
  std::atomic<uint64_t> sum{0};
};

// A sink that asks the pass to stop at its first bytes.
class StopAtFirst final : public engine::ProgressSink {
 public:
  void finish(uint64_t v) override { report(v); }
  void update(uint64_t v) override { report(v); }
  void report(uint64_t v) override {
    sum += v;
    stop = true;
  }
  std::atomic<uint64_t> sum{0};
  // Tests hand the address of this flag to the pass, which reads it while report() sets it,
  // possibly from another thread; hence atomic. The flag is set after the sum is raised, so the
  // bytes that triggered the stop are counted.
  std::atomic<bool> stop{false};
};

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}

// Sorted because directory iteration has no fixed order, and two listings are compared with ==. It
// holds paths alone, so a change inside a file has to be checked by reading that file.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A stored ZIP of `count` files "f00.txt", ...; the files listed in `damaged`
// get one byte of their data changed in the archive.
fs::path stored_zip(const fs::path& dir, int count, const std::vector<int>& damaged) {
  const fs::path src = dir / "src";
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    // 2000 copies of one letter and then the name, 2007 bytes in all. The run of letters leaves
    // room to damage a byte well inside the data, and each file differs from the others.
    put(src / name, std::string(2000, static_cast<char>('a' + i % 26)) + name);
  }
  const fs::path zip = dir / "a.zip";
  // -0 stores the data uncompressed, so a byte changed in the archive is a byte changed in the
  // entry. -X leaves out extra fields that would otherwise stand between the name and the data and
  // shift the offset used below.
  Ran r = run("cd " + sh_quote(src.string()) + " && zip -q -0 -X " + sh_quote(zip.string()) + " f*.txt");
  // An empty path means the archive could not be made; callers must assert on it before opening.
  if (r.status != 0) return {};
  std::string bytes = read_file(zip);
  for (int i : damaged) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    // The data follows the local header's name; change a byte in the middle.
    const size_t at = bytes.find(name);
    // The first match is the name in the local header: the copy at the end of the file's own data
    // and the one in the central directory both come later.
    if (at == std::string::npos) return {};
    // XOR with a nonzero value always changes the byte. For f02.txt the name is 7 long, so this is
    // offset 1000 of its data, where 'c' (0x63) becomes '9' (0x39). The length stays the same, so
    // the offsets recorded in the archive still hold.
    bytes[at + std::strlen(name) + 1000] ^= 0x5a;
  }
  write_file(zip, bytes);
  // With the sources gone the archive is all that is left in the directory, so a file written by a
  // later pass would show up in the listing.
  fs::remove_all(src);
  return zip;
}

// ------------------------------------------------------------ verify first, real archives

TEST(VerifyFirst, OneDamagedEntryIsReportedAndNothingChanges) {
  NEED_TOOLS("zip");
  TempDir dir;
  const fs::path zip = stored_zip(dir.path(), 4, {2});
  ASSERT_FALSE(zip.empty());
  const std::string before = read_file(zip);
  // Taken after the archive is built and damaged, so it is the state that both passes below must
  // leave as it was.
  const auto listed = listing(dir.path());
  auto s = engine::open_for_extraction(zip, true, std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(s) << display(s.error());
  Counting progress;
  const std::optional<Error> e = engine::verify_first_damage(*s, progress);
  ASSERT_TRUE(e);
  const std::string text = display(*e);
  // rfind with position 0 can match at the start alone, which makes this a prefix test. The rest
  // of the line, the reason for the damage, is left open.
  EXPECT_EQ(text.rfind("1 damaged:\n  'f02.txt': ", 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_TRUE(holds<Damaged>(*e));

  // A second pass over the same session. Here damage is a successful result, a list of texts
  // without the "1 damaged:" heading, where verify_first_damage gives it as an error.
  auto summary = engine::verify_summary(*s, progress);
  ASSERT_TRUE(summary) << display(summary.error());
  ASSERT_EQ(summary->size(), 1u);
  EXPECT_EQ((*summary)[0].rfind("'f02.txt': ", 0), 0u) << (*summary)[0];

  EXPECT_EQ(read_file(zip), before);
  EXPECT_EQ(listing(dir.path()), listed) << "nothing written";
}

TEST(VerifyFirst, TwelveDamagedListsTen) {
  NEED_TOOLS("zip");
  TempDir dir;
  const fs::path zip = stored_zip(dir.path(), 14, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  ASSERT_FALSE(zip.empty());
  auto s = engine::open_for_extraction(zip, false, std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(s) << display(s.error());
  Counting progress;
  const std::optional<Error> e = engine::verify_first_damage(*s, progress);
  ASSERT_TRUE(e);
  const std::string text = display(*e);
  EXPECT_EQ(text.rfind("12 damaged:\n", 0), 0u) << text;
  // The heading gives the full number, 12, but ten line breaks leave room for ten lines below it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
  // Stopped after its first read: Stopped, not the damage of what it read before.
  StopAtFirst stopping;
  const std::optional<Error> stopped = engine::verify_first_damage(*s, stopping, &stopping.stop);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(holds<pack::Stopped>(*stopped)) << display(*stopped);
  EXPECT_FALSE(holds<Damaged>(*stopped)) << display(*stopped);
  // The sum staying below the total shows that the pass really ended early and did not merely
  // change its result at the end.
  EXPECT_LT(stopping.sum.load(), engine::remaining_bytes(*s));
}

TEST(VerifyFirst, AWholeArchiveGivesNothing) {
  NEED_TOOLS("zip");
  TempDir dir;
  const fs::path zip = stored_zip(dir.path(), 5, {});
  ASSERT_FALSE(zip.empty());
  auto s = engine::open_for_extraction(zip, false, std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(s) << display(s.error());
  Counting progress;
  // An empty optional is the good outcome here: no damage and no other failure.
  EXPECT_FALSE(engine::verify_first_damage(*s, progress));
  auto summary = engine::verify_summary(*s, progress);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->empty());
  // One counter went through both passes. Five files of 2007 bytes are 10035 bytes a pass, 20070
  // together; an entry skipped or reported twice would break the equality.
  EXPECT_EQ(progress.sum.load(), 2 * engine::remaining_bytes(*s)) << "every byte, once per pass";
}

// ------------------------------------------------------------ verify first, scripted units

Error decode_fault() { return Error::wrap(DamagedData{Fault::Decode}, Error("corrupt input data")); }

TEST(VerifyUnit, TheBlockNoteCountsTheEntriesWithDataAfterTheDamage) {
  struct Case {
    std::vector<uint64_t> sizes;  // third entry damaged
    std::string note;
  };
  // The damaged entry is e2. In the first case e3 and e4 follow it, giving 2. In the second e3 is
  // empty and has nothing to decode, so e4 alone counts and the wording turns singular. In the
  // third just the empty e3 follows, so there is no note.
  const Case cases[] = {
      {{5000, 5000, 5000, 5000, 5000}, " (the 2 entries after it in its block cannot be decoded either)"},
      {{5000, 5000, 5000, 0, 5000}, " (the 1 entry after it in its block cannot be decoded either)"},
      {{5000, 5000, 5000, 0}, ""},
  };
  for (const Case& c : cases) {
    auto reader = std::make_shared<fake::Reader>();
    std::vector<archive::UnitEntry> entries;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string name = "e" + std::to_string(i);
      entries.push_back(fake::entry(name, c.sizes[i]));
      reader->scripts[name].length = c.sizes[i];
    }
    reader->scripts["e2"].error = decode_fault();
    reader->scripts["e2"].error_at = 100;
    // All entries go into one unit, so those behind e2 depend on the data before them.
    auto s = fake::session(reader, {fake::unit(1, entries)});
    Counting progress;
    auto found = engine::decode_all(s, progress, true);
    ASSERT_TRUE(found);
    // The entries behind the damage are told in the note of e2 and are not failures of their own.
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].text, "'e2': corrupt input data" + c.note);
    EXPECT_TRUE((*found)[0].skippable);
  }
}

TEST(VerifyUnit, WithoutSkippingTheUnitsErrorIsTheFailureAndAFailedReadNoDamage) {
  for (archive::EntryCheck check : {archive::EntryCheck::EarlyEndNotDamage, archive::EntryCheck::NeverDamage}) {
    auto reader = std::make_shared<fake::Reader>();
    reader->entry_check_value = check;
    reader->scripts["a"] = fake::Script{std::nullopt, 5000, 'x', decode_fault(), 100, nullptr};
    reader->scripts["b"].length = 10;
    reader->scripts["c"] = fake::Script{std::nullopt, 5000, 'x', Error::from_errno(EIO), 0, nullptr};
    // Three separate units, so the failure of "a" does not keep "b" and "c" from being decoded.
    // The numbers run downwards, yet the failures below are expected in the order of this list,
    // since this reader is not sequential.
    auto s = fake::session(reader, {fake::unit(3, {fake::entry("a", 5000)}), fake::unit(2, {fake::entry("b", 10)}),
                                    fake::unit(1, {fake::entry("c", 5000)})});
    Counting progress;
    auto found = engine::decode_all(s, progress, false);
    ASSERT_TRUE(found);
    const std::vector<engine::VerifyFailure> expected{
        {"'a': corrupt input data", check != archive::EntryCheck::NeverDamage},
        {"'c': Input/output error", false, false, Error::from_errno(EIO)},
    };
    // The entry checks differ in the flag after the text of 'a': true for EarlyEndNotDamage, false
    // for NeverDamage. For 'c' it is false in both rounds.
    EXPECT_EQ(*found, expected);
    // A read the system failed is told before the damage, and is none.
    auto summary = engine::verify_summary(s, progress);
    // 'c' comes second in the list above but is reported here, and as an error in place of the
    // list of damaged entries.
    ASSERT_FALSE(summary);
    EXPECT_EQ(display(summary.error()), "'c': Input/output error");
    EXPECT_FALSE(holds<Damaged>(summary.error()));
    // The error number must survive the entry name put before the message.
    EXPECT_EQ(os_errno(summary.error()), EIO);
    const std::optional<Error> first = engine::verify_first_damage(s, progress);
    ASSERT_TRUE(first);
    EXPECT_EQ(display(*first), "'c': Input/output error");
    EXPECT_FALSE(holds<Damaged>(*first));
  }
}

TEST(VerifyUnit, AnEntryNoMethodDecodesIsNotDamage) {
  const Error unsupported =
      Error::wrap(Unsupported{}, Error("compressed with PPMd (method 98), which this build does not decode"));
  struct Case {
    std::string name;
    bool damaged_too;          // another entry is damaged as well
    std::string first_damage;  // what verify first reports
    bool first_unsupported;
    std::string summary;  // what --skip-damaged stops at
  };
  // Alone, the undecodable entry is what both functions report. Beside damage they part:
  // verify_first_damage reports 'd' and counts 1, leaving 'u' out of the number, while
  // verify_summary still ends with the error of 'u'.
  const Case cases[] = {
      {"alone", false, "'u': compressed with PPMd (method 98), which this build does not decode", true,
       "'u': compressed with PPMd (method 98), which this build does not decode"},
      {"beside damage", true, "1 damaged:\n  'd': corrupt input data", false,
       "'u': compressed with PPMd (method 98), which this build does not decode"},
  };
  for (const Case& c : cases) {
    auto reader = std::make_shared<fake::Reader>();
    reader->scripts["u"] = fake::Script{std::nullopt, 10, 'x', unsupported, 0, nullptr};
    reader->scripts["b"].length = 10;
    reader->scripts["d"].length = 5000;
    // Replaces the script set just above, under which 'd' decodes without an error.
    if (c.damaged_too) reader->scripts["d"] = fake::Script{std::nullopt, 5000, 'x', decode_fault(), 100, nullptr};
    auto s = fake::session(reader, {fake::unit(3, {fake::entry("u", 10)}), fake::unit(2, {fake::entry("b", 10)}),
                                    fake::unit(1, {fake::entry("d", 5000)})});
    Counting progress;
    const std::optional<Error> first = engine::verify_first_damage(s, progress);
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(display(*first), c.first_damage) << c.name;
    EXPECT_EQ(holds<Unsupported>(*first), c.first_unsupported) << c.name;
    EXPECT_EQ(holds<Damaged>(*first), !c.first_unsupported) << c.name;
    auto summary = engine::verify_summary(s, progress);
    ASSERT_FALSE(summary) << c.name;
    EXPECT_EQ(display(summary.error()), c.summary) << c.name;
    EXPECT_TRUE(holds<Unsupported>(summary.error())) << c.name;
    EXPECT_FALSE(holds<Damaged>(summary.error())) << c.name;
  }
}

// Units u0 to u3 of one 3000-byte entry each whose data fails to decode, read
// side by side or in one pass.
engine::Session four_failing_units(const std::shared_ptr<fake::Reader>& reader, bool sequential) {
  reader->sequential = sequential;
  std::vector<archive::Unit> units;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "u" + std::to_string(i);
    reader->scripts[name] = fake::Script{std::nullopt, 3000, 'x', decode_fault(), 10, nullptr};
    // The numbers fall from 100 for u0 to 97 for u3, so the order in the session is the reverse of
    // the order in the archive and a test can tell which one was followed.
    units.push_back(fake::unit(100 - i, {fake::entry(name, 3000)}));
  }
  return fake::session(reader, units);
}

// Stopped after its first read, a pass of one reader ends at once with
// Stopped, not with the damage of the units it read or would have read.
TEST(DecodeAll, AStopEndsAOnePassBeforeItsEnd) {
  auto one_pass = four_failing_units(std::make_shared<fake::Reader>(), true);
  StopAtFirst sequential;
  auto found = engine::decode_all(one_pass, sequential, true, &sequential.stop);
  // The same units without a stop give a list of four failures; with it the call itself fails and
  // no list comes back.
  ASSERT_FALSE(found);
  EXPECT_TRUE(holds<pack::Stopped>(found.error())) << display(found.error());
  EXPECT_LT(sequential.sum.load(), 4u * 3000u);
}

TEST(DecodeAll, FailuresComeInArchiveOrderForAOnePassReader) {
  for (bool sequential : {false, true}) {
    auto reader = std::make_shared<fake::Reader>();
    auto s = four_failing_units(reader, sequential);
    Counting progress;
    auto found = engine::decode_all(s, progress, true);
    ASSERT_TRUE(found);
    std::vector<std::string> texts;
    // The first four characters are the quoted name: "'u0': corrupt input data" becomes "'u0'".
    for (const auto& f : *found) texts.push_back(f.text.substr(0, 4));
    const std::vector<std::string> session_order{"'u0'", "'u1'", "'u2'", "'u3'"};
    const std::vector<std::string> archive_order{"'u3'", "'u2'", "'u1'", "'u0'"};
    EXPECT_EQ(texts, sequential ? archive_order : session_order);
    if (sequential) {
      // Four units must share one pass; starting the reader again for each would give 4.
      EXPECT_EQ(reader->passes_started.load(), 1);
    }
  }
  auto reader = std::make_shared<fake::Reader>();
  reader->sequential = true;
  // A pass that cannot start concerns no single entry, so decode_all itself fails and the message
  // carries no entry name.
  reader->start_error = Error("no pass today");
  auto s = fake::session(reader, {fake::unit(1, {fake::entry("a", 1)})});
  Counting progress;
  auto found = engine::decode_all(s, progress, false);
  ASSERT_FALSE(found);
  EXPECT_EQ(display(found.error()), "no pass today");
}

// ------------------------------------------------------------ comparison

TEST(CompareWithArchive, IdenticalOnlyWhenEveryByteAndTheEndMatch) {
  NEED_TOOLS("zip");
  TempDir dir;
  const fs::path src = dir / "src";
  const std::string data = "0123456789 some data\n";
  put(src / "same.txt", data);
  put(src / "longer.txt", data);
  put(src / "zeros.txt", data);
  put(src / "differs.txt", data);
  put(src / "missing.txt", data);
  put(src / "unasked.txt", data);
  put(src / "sub/deep.txt", data);
  fs::create_symlink("same.txt", src / "link");
  fs::create_symlink("same.txt", src / "link-other");
  fs::create_symlink("same.txt", src / "link-file");
  const fs::path zip = dir / "a.zip";
  // -y stores the links as links. Without it zip would store the contents of same.txt under their
  // names, and the link cases below would test ordinary files.
  Ran r = run("cd " + sh_quote(src.string()) + " && zip -q -r -y " + sh_quote(zip.string()) + " .");
  ASSERT_EQ(r.status, 0) << r.output;

  const fs::path d = dir / "d";
  put(d / "same.txt", data);
  // The whole archived data is a prefix of this file, so it is told apart by its end alone.
  put(d / "longer.txt", data + "!");
  // The length is right and the first five bytes are NUL in place of "01234". This file counts as
  // identical when the last argument is true and not when it is false.
  put(d / "zeros.txt", std::string(5, '\0') + data.substr(5));
  std::string changed = data;
  changed[3] = 'X';
  put(d / "differs.txt", changed);
  // Equal to the archive but absent from the asked set, so it must not appear in the result.
  put(d / "unasked.txt", data);
  put(d / "sub/deep.txt", data);
  fs::create_symlink("same.txt", d / "link");
  // The target does not exist here, so the link's own text has to be compared, not the file it
  // leads to.
  fs::create_symlink("other.txt", d / "link-other");
  // A regular file holding the very bytes of the link's target. Equal bytes are not enough; the
  // kind of file must match too.
  put(d / "link-file", "same.txt");

  auto s = engine::open_for_extraction(zip, false, std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(s) << display(s.error());
  // missing.txt is asked for but was never put into the destination; it is left out of the result
  // and is no error.
  const std::set<std::string> asked{"same.txt",     "longer.txt", "zeros.txt",  "differs.txt", "missing.txt",
                                    "sub/deep.txt", "link",       "link-other", "link-file"};
  auto plain = engine::compare_with_archive(*s, d, asked, false);
  ASSERT_TRUE(plain) << display(plain.error());
  EXPECT_EQ(*plain, (std::set<std::string>{"same.txt", "sub/deep.txt", "link"}));
  auto zeros = engine::compare_with_archive(*s, d, asked, true);
  ASSERT_TRUE(zeros) << display(zeros.error());
  EXPECT_EQ(*zeros, (std::set<std::string>{"same.txt", "sub/deep.txt", "link", "zeros.txt"}));
}

TEST(CompareWithArchive, AFileTouchedDuringTheComparisonIsNotIdentical) {
  TempDir dir;
  const fs::path d = dir / "d";
  // 3145745 bytes, long enough for the hook below to fire after 2 MiB with part of the file still
  // to be compared.
  const std::string data(3 * 1048576 + 17, 'q');
  put(d / "big.bin", data);
  for (bool touch : {false, true}) {
    auto reader = std::make_shared<fake::Reader>();
    reader->scripts["big.bin"].content = data;
    bool touched = false;
    // chmod moves the change time but neither the contents nor the modification time, so comparing
    // bytes alone would still call the file identical. The flag makes it happen once.
    if (touch)
      reader->scripts["big.bin"].on_read = [&](uint64_t pos) {
        // Between two pieces of the comparison: the change time moves.
        if (pos >= 2 * 1048576 && !touched) touched = ::chmod((d / "big.bin").c_str(), 0600) == 0;
      };
    auto s = fake::session(reader, {fake::unit(1, {fake::entry("big.bin", data.size())})});
    // Let the change time move visibly.
    ::usleep(20000);
    auto same = engine::compare_with_archive(s, d, {"big.bin"}, false);
    ASSERT_TRUE(same) << display(same.error());
    // Shows that the hook was reached and chmod succeeded; otherwise the next check would say
    // nothing about a touched file.
    EXPECT_EQ(touched, touch);
    EXPECT_EQ(same->count("big.bin"), touch ? 0u : 1u) << (touch ? "touched" : "untouched");
  }
}

TEST(CompareWithArchive, AReadErrorOfTheArchiveEndsIt) {
  TempDir dir;
  put(dir / "d/a.txt", "abc");
  auto reader = std::make_shared<fake::Reader>();
  reader->scripts["a.txt"] = fake::Script{std::nullopt, 3, 'x', Error::from_errno(EIO), 1, nullptr};
  // The second unit holds just "b", which is not asked for; the list of decoded units below must
  // therefore hold 1 alone.
  auto s = fake::session(reader, {fake::unit(1, {fake::entry("a.txt", 3)}), fake::unit(2, {fake::entry("b", 3)})});
  auto r = engine::compare_with_archive(s, dir / "d", {"a.txt"}, false);
  // A failed read of the archive fails the whole comparison; a.txt is not merely left out as
  // different.
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "reading 'a.txt' from the archive: Input/output error");
  EXPECT_EQ(reader->decoded, std::vector<uint64_t>{1}) << "a unit without an asked entry is not decoded";
}

}  // namespace

// In one stream the entries after the last one asked for are never decoded:
// a resume compares what a stopped run left near its restart point, not the
// rest of the archive.
TEST(CompareWithArchive, StopsOnceEveryAskedPathIsCompared) {
  TempDir dir;
  put(dir / "d/first.txt", "abc");
  auto reader = std::make_shared<fake::Reader>();
  reader->scripts["first.txt"].content = "abc";
  // This entry fails at its first byte. It shares the unit with first.txt, so if decoding went on
  // past the asked entry the error would come back and the call could not succeed.
  reader->scripts["rest.bin"] = fake::Script{std::nullopt, 3, 'x', Error::from_errno(EIO), 0, nullptr};
  auto s = fake::session(reader, {fake::unit(1, {fake::entry("first.txt", 3), fake::entry("rest.bin", 3)})});
  auto r = engine::compare_with_archive(s, dir / "d", {"first.txt"}, false);
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(*r, std::set<std::string>{"first.txt"});
}
