/*
 * Checks the records that let an extraction or a pack be resumed: where they lie, how they are
 * named and which of them a lookup accepts. Most tests use a fixture that points the environment
 * into a temporary folder before state is called. Some save through the state functions and
 * compare both the stored text and what the readers return; others build a record in memory and
 * pass it through serialize_record and decode_record. Output records lie in an outputs folder and
 * pack records in packs inside it, under names made from a CRC-32 of the archive's path.
 */
#include "core/records/state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "core/fs/platform.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;

// Each test runs in its own process (ctest), so the environment is its own.
class StateTest : public ::testing::Test {
 protected:
  // Runs before each test and removes any state folder setting inherited from the caller, so that
  // records go below the temporary home unless a test chooses otherwise. The home folder itself is
  // not created.
  void SetUp() override {
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    fs::create_directories(dir / "data");
    // The two bytes agree with the size 2 that tests give for this archive in their Parts.
    ts::write_file(dir / "data" / "a.zip", "PK");
  }
  // Has to be called before the state functions that should use it. The folder is only named, not
  // created, so saving a record must create the whole path.
  void use_xdg() { ::setenv("XDG_STATE_HOME", (dir / "xdg").c_str(), 1); }

  // Has to stay above dir: members are initialised in the order they are declared, and dir takes
  // its value from tmp.
  ts::TempDir tmp;
  fs::path dir = tmp.path();
};

// The CRC-32 as python's zlib computes it, in the record name's form.
std::string python_name(const std::string& bytes) {
  // The path travels as a quoted program argument, so spaces or quotes in it do not break the
  // command. Needs python3 on the search path.
  auto r = ts::run("python3 -c 'import sys,zlib; print(\"%08x.json\" % zlib.crc32(sys.argv[1].encode()))' " +
                   ts::sh_quote(bytes));
  // Cuts the line break that print adds, leaving a name such as "0000abcd.json".
  return r.output.substr(0, r.output.find('\n'));
}

TEST_F(StateTest, RecordLiesUnderXdgStateHomeNamedByTheCanonicalCrc) {
  use_xdg();
  const fs::path archive = dir / "data" / "a.zip";
  ASSERT_TRUE(state::save_output_record(archive, dir / "out", std::nullopt, std::nullopt, {}));

  const fs::path outputs = dir / "xdg" / "kestrune" / "outputs";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(outputs)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex("[0-9a-f]{8}\\.json")));
  // The name comes from the canonical path's bytes, checked here against a CRC-32 computed outside
  // the program.
  EXPECT_EQ(files[0].filename().string(), python_name(platform::canonical_path(archive)));

  std::string text = ts::read_file(files[0]);
  // A search backwards from position 0 can match only at the start, so this is a prefix test; the
  // numbers of the key are left out of the comparison.
  EXPECT_EQ(text.rfind(
                "{\"archive\":\"" + archive.string() + "\",\"output\":\"" + (dir / "out").string() + "\",\"key\":[", 0),
            0u)
      << text;
  // Without parts and bindings the fields for them are left out altogether, not written as null.
  EXPECT_EQ(text.find("rar_"), std::string::npos);
  auto found = state::read_output_record(archive);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, files[0]);
  EXPECT_EQ(found->second.output, dir / "out");
  EXPECT_FALSE(fs::exists(dir / "home" / ".local"));
}

// An absolute XDG_STATE_HOME wins; if it is relative, empty or unset, .local/state below an
// absolute HOME is used. With neither there is no state folder, and a relative path is never
// resolved against the working directory.
TEST_F(StateTest, FolderChoiceFollowsTheEnvironment) {
  struct Row {
    const char* xdg;                      // null: unset
    const char* home;                     // null: unset; "@": the test's home folder
    std::optional<std::string> expected;  // relative to the temp dir; none: no state folder
  };
  const Row rows[] = {
      {"@xdg", "@", std::string("xdg/kestrune")},
      {"relative/state", "@", std::string("home/.local/state/kestrune")},
      {"", "@", std::string("home/.local/state/kestrune")},
      {nullptr, "@", std::string("home/.local/state/kestrune")},
      {"relative", "relative-home", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"@xdg", nullptr, std::string("xdg/kestrune")},
  };
  for (const Row& row : rows) {
    // Only the first character is tested: any value starting with "@" becomes the given subfolder
    // of the temporary folder. An empty string is set as such, which differs from unsetting the
    // variable. Both variables are set for each row, so nothing carries over from the row before.
    auto set = [&](const char* name, const char* value, const char* sub) {
      if (!value) ::unsetenv(name);
      else if (value[0] == '@') ::setenv(name, (dir / sub).c_str(), 1);
      else ::setenv(name, value, 1);
    };
    set("XDG_STATE_HOME", row.xdg, "xdg");
    set("HOME", row.home, "home");
    auto got = state::state_folder();
    if (!row.expected) {
      EXPECT_FALSE(got) << (row.xdg ? row.xdg : "unset");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, dir / *row.expected);
    }
  }
}

// A relative XDG_STATE_HOME and no HOME leave no place for records. Saving must report that, since
// the run could not be resumed later, while lookups treat it like having no record.
TEST_F(StateTest, WithoutAProfileFolderSavesFailAndReadersAnswerNone) {
  ::setenv("XDG_STATE_HOME", "state", 1);
  ::unsetenv("HOME");
  const fs::path archive = dir / "data" / "a.zip";
  auto run = state::save_output_record(archive, dir / "out", std::nullopt, std::nullopt, {});
  ASSERT_FALSE(run);
  EXPECT_EQ(display(run.error()),
            "Kestrune cannot find your profile folder to record this extraction in, which it needs to resume it. "
            "Nothing was modified");
  auto pack = state::save_pack_record(archive, dir / "src", "id");
  ASSERT_FALSE(pack);
  EXPECT_EQ(display(pack.error()),
            "Kestrune cannot find your profile folder to record this pack in, which it needs to resume it. Nothing "
            "was modified");
  EXPECT_TRUE(state::list_records(dir / "src").empty());
  EXPECT_FALSE(state::read_output_record(archive));
  EXPECT_FALSE(state::pack_record_path(archive));
  state::remove_output_record(archive);  // does nothing, does not crash
}

TEST_F(StateTest, RecordNamesAreEightLowerCaseDigits) {
  // Small values are padded to eight digits: 255 gives 000000ff.json, not ff.json.
  EXPECT_EQ(state::record_file_name(0), "00000000.json");
  EXPECT_EQ(state::record_file_name(255), "000000ff.json");
  EXPECT_EQ(state::record_file_name(0x1a2b), "00001a2b.json");
  EXPECT_EQ(state::record_file_name(0xDEADBEEF), "deadbeef.json");
}

TEST_F(StateTest, PackRecordsLieInPacksInsideOutputs) {
  use_xdg();
  const fs::path archive = dir / "data" / "a.zip";
  fs::create_directories(dir / "src");
  ASSERT_TRUE(state::save_pack_record(archive, dir / "src", "pack-7"));
  const fs::path expected =
      dir / "xdg" / "kestrune" / "outputs" / "packs" / python_name(platform::canonical_path(archive));
  EXPECT_EQ(state::pack_record_path(archive), expected);
  ASSERT_TRUE(fs::exists(expected));
  // The whole text is compared, so the field order and the absence of spaces are fixed as well.
  EXPECT_EQ(ts::read_file(expected), "{\"archive\":\"" + archive.string() + "\",\"source\":\"" +
                                         (dir / "src").string() + "\",\"id\":\"pack-7\"}");
  EXPECT_FALSE(fs::exists(dir / "xdg" / "kestrune" / "packs"));

  // The stored id is handed out only for the source folder the pack was made from; another folder
  // gets nothing, even for the same archive.
  EXPECT_EQ(state::adopt_pack_record(archive, dir / "src"), std::optional<std::string>("pack-7"));
  EXPECT_EQ(state::adopt_pack_record(archive, dir / "data"), std::nullopt);

  // Strangers in the folder are skipped.
  ts::write_file(expected.parent_path() / "notes.txt", "not json");
  // A folder whose name ends like a record's, which must be skipped and must not end the listing.
  fs::create_directories(expected.parent_path() / "sub.json");
  // This record has no id and still counts: the listing goes by the source folder.
  ts::write_file(expected.parent_path() / "00000001.json",
                 "{\"archive\":\"" + (dir / "b.zip").string() + "\",\"source\":\"" + (dir / "src").string() + "\"}");
  auto listed = state::list_records(dir / "src");
  // Both lists are sorted because the order in which a folder's files are read is not fixed.
  std::sort(listed.begin(), listed.end());
  std::vector<fs::path> expected_list{archive, dir / "b.zip"};
  std::sort(expected_list.begin(), expected_list.end());
  EXPECT_EQ(listed, expected_list);

  // The id may be missing and then reads as empty, while a missing source makes the record
  // unreadable.
  auto no_id = state::decode_pack_record("{\"archive\":\"/a\",\"source\":\"/b\"}");
  ASSERT_TRUE(no_id);
  EXPECT_EQ(no_id->id, "");
  auto missing = state::decode_pack_record("{\"archive\":\"/a\"}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `source`");
}

TEST_F(StateTest, RecordsAreFoundThroughOtherSpellingsOfThePath) {
  use_xdg();
  const fs::path archive = dir / "data" / "a.zip";
  // The link and the "." below lead to the same canonical path, and so to the same record name as
  // the plain spelling.
  fs::create_directory_symlink(dir / "data", dir / "link");
  ASSERT_TRUE(state::save_output_record(archive, dir / "out", std::nullopt, std::nullopt, {}));
  EXPECT_TRUE(state::read_output_record(dir / "data" / "." / "a.zip"));
  EXPECT_TRUE(state::read_output_record(dir / "link" / "a.zip"));
  EXPECT_FALSE(state::read_output_record(dir / "data" / "b.zip"));
}

TEST_F(StateTest, ForeignAndKeylessRecords) {
  use_xdg();
  const fs::path archive = dir / "data" / "a.zip";
  const state::Parts parts{{archive, 2}};
  const fs::path file = *state::output_record_path(state::crc_key_canonical(archive));
  // The record is written by hand here, past the save function that would otherwise create the
  // folders.
  fs::create_directories(file.parent_path());

  // Another archive's canonical form under this name (a CRC collision): absent, and kept.
  ts::write_file(file, "{\"archive\":\"/x.zip\",\"output\":\"/o\",\"key\":[47,120]}");
  // The file name alone is not enough: the key bytes 47 and 120 spell "/x", which is not this
  // archive's path. Removal makes the same test, so a record that merely shares the name survives.
  EXPECT_FALSE(state::read_output_record(archive));
  state::remove_output_record(archive);
  EXPECT_TRUE(fs::exists(file));

  // No key: read when `archive` resolves to the same file, never "found" for a run.
  const std::string keyless = "{\"archive\":\"" + (dir / "data" / "." / "a.zip").string() + "\",\"output\":\"" +
                              (dir / "out").string() + "\",\"rar_parts\":[[\"" + archive.string() + "\",2]]}";
  ts::write_file(file, keyless);
  EXPECT_TRUE(state::read_output_record(archive));
  // Being readable is not enough for resuming: archive, output folder and parts all agree here,
  // and the missing key alone rules the record out.
  EXPECT_FALSE(state::find_output_record(archive, dir / "out", parts));

  // Bindings and parts decide what is found.
  ASSERT_TRUE(state::save_output_record(archive, dir / "out", std::nullopt, std::nullopt, {}));
  EXPECT_FALSE(state::find_output_record(archive, dir / "out", parts));  // no rar_parts
  VolumeBinding b;
  b.id = {0, 5};
  b.prefix = {1, 2};
  b.fingerprints = {bound_volume::Fingerprint{2, {}}};
  // Saving replaces the record already under this name, so the lookups below see only the newest
  // one.
  ASSERT_TRUE(state::save_output_record(archive, dir / "out", parts, std::vector<VolumeBinding>{b, b}, {}));
  EXPECT_TRUE(state::find_output_record(archive, dir / "out", parts));
  EXPECT_FALSE(state::find_output_record(archive, dir / "elsewhere", parts));
  // The path agrees but the size is 3 instead of the recorded 2, so the record belongs to a
  // different state of the volumes.
  EXPECT_FALSE(state::find_output_record(archive, dir / "out", state::Parts{{archive, 3}}));
  // Bindings are given out only when there is one for each part. The record itself is still found,
  // as the lookup above shows.
  EXPECT_FALSE(state::find_recorded_bindings(archive, dir / "out", parts));  // two bindings, one part
  ASSERT_TRUE(state::save_output_record(archive, dir / "out", parts, std::vector<VolumeBinding>{b}, {}));
  auto bindings = state::find_recorded_bindings(archive, dir / "out", parts);
  ASSERT_TRUE(bindings);
  EXPECT_EQ(*bindings, std::vector<VolumeBinding>{b});
}

// Names beyond ASCII, in the archive's name and in its folder: a record is
// found, gives its volume bindings and is removed under them, its key the
// path's bytes as stored.
TEST_F(StateTest, RecordsOfNamesBeyondAsciiAreFoundAndRemoved) {
  use_xdg();
  const fs::path names[] = {"é.zip", "Фото 2024.zip", "写真 archive.zip", "\U0001F4E6.zip", "Données/a.zip"};
  for (const fs::path& name : names) {
    SCOPED_TRACE(name.native());
    const fs::path archive = dir / "data" / name;
    // The last name contains a folder of its own, which must exist before the archive can be
    // written.
    fs::create_directories(archive.parent_path());
    ts::write_file(archive, "PK");
    const state::Parts parts{{archive, 2}};
    VolumeBinding b;
    b.id = {0, 2};
    b.prefix = {'P', 'K'};
    b.fingerprints = {bound_volume::Fingerprint{2, {}}};
    ASSERT_TRUE(state::save_output_record(archive, dir / "写真 out", parts, std::vector<VolumeBinding>{b}, {}));
    const fs::path file = *state::output_record_path(state::crc_key_canonical(archive));
    std::string key;
    // The unsigned type matters: "é" is stored as the bytes 195 and 169, which a signed char would
    // turn into negative numbers. The first byte gets no comma before it.
    for (unsigned char c : platform::canonical_path(archive)) key += (key.empty() ? "" : ",") + std::to_string(c);
    EXPECT_NE(ts::read_file(file).find("\"key\":[" + key + "]"), std::string::npos) << ts::read_file(file);

    auto found = state::read_output_record(archive);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, file);
    EXPECT_TRUE(state::find_output_record(archive, dir / "写真 out", parts));
    EXPECT_EQ(state::find_recorded_bindings(archive, dir / "写真 out", parts), std::vector<VolumeBinding>{b});
    // Removal has to work out the same name from the same bytes, or the file checked next would
    // remain.
    state::remove_output_record(archive);
    EXPECT_FALSE(fs::exists(file));
  }
}

// Volumes picked again for a resumed run are kept where the next opening reads them.
TEST_F(StateTest, MovedVolumeLocationsAreStoredWhenThereAreSome) {
  state::Record r;
  r.archive = "/a/b.rar";
  r.output = "/out";
  r.key = json::Bytes{'/', 'a'};
  r.rar_parts = state::Parts{{"/a/b.rar", 10}, {"/a/b.r00", 4}, {"/a/b.r01", 4}};
  // The number counts parts from zero: 2 means the third one, /a/b.r01, now read from /usb/b.r01.
  r.rar_replacements = {{2, "/usb/b.r01"}};
  auto text = state::serialize_record(r);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("rar_replacements":[[2,"/usb/b.r01"]])"), std::string::npos) << *text;
  auto back = state::decode_record(*text);
  ASSERT_TRUE(back) << back.error().text();
  // Comparing whole records also catches a field that is written but not read back.
  EXPECT_EQ(*back, r);
}

// The end of a run that kept its archive or met damage is kept beside the
// start; a record written before these were kept reads as a run without them.
TEST_F(StateTest, ARunsEndIsStoredAndOlderRecordsReadWithoutIt) {
  state::Record r;
  r.archive = "/a/b.zip";
  r.output = "/out";
  r.kept = true;
  r.finished = true;
  r.damaged = true;
  r.damaged_report = "/out/kestrune-damaged-entries.txt";
  auto text = state::serialize_record(r);
  ASSERT_TRUE(text);
  EXPECT_NE(
      text->find(R"("kept":true,"finished":true,"damaged":true,"damaged_report":"/out/kestrune-damaged-entries.txt")"),
      std::string::npos)
      << *text;
  auto back = state::decode_record(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);

  state::Record plain;
  plain.archive = "/a/b.zip";
  plain.output = "/out";
  auto plain_text = state::serialize_record(plain);
  ASSERT_TRUE(plain_text);
  // Flags that are false and a report that is not set are left out, while an absent key is still
  // written as null.
  EXPECT_EQ(*plain_text, R"({"archive":"/a/b.zip","output":"/out","key":null})");
  auto older = state::decode_record(R"({"archive":"/a/b.zip","output":"/out","key":null,"samples":[]})");
  ASSERT_TRUE(older) << older.error().text();
  EXPECT_FALSE(older->kept);
  EXPECT_FALSE(older->finished);
  EXPECT_FALSE(older->damaged);
  EXPECT_FALSE(older->damaged_report);
}

// The nested step kept beside the run: the files noted at the start, then
// the archives found and those extracted; noting it keeps the run's end, and
// a record written before it was kept reads as one without it.
TEST_F(StateTest, ANestedStepIsStoredBesideTheRunAndOlderRecordsReadWithoutIt) {
  use_xdg();
  const fs::path archive = dir / "data" / "Фото 2024" / "é.zip";
  fs::create_directories(archive.parent_path());
  ts::write_file(archive, "PK");
  const fs::path out = dir / "写真 📷";
  // The record has to be saved first, because the notes below change an existing record and do not
  // create one.
  ASSERT_TRUE(state::save_output_record(archive, out, std::nullopt, std::nullopt, {}, {}, true));
  ASSERT_TRUE(state::note_finished_run(archive, {}, std::nullopt));
  const state::NestedStep noted{{out / "inner.zip", out / "Données.tar.gz"}, {}, {}};
  // Noting the step after the end of the run must leave kept and finished as they were, which the
  // checks below confirm.
  ASSERT_TRUE(state::note_nested_step(archive, noted));
  auto found = state::read_output_record(archive);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second.nested, noted);
  EXPECT_TRUE(found->second.kept);
  EXPECT_TRUE(found->second.finished);

  // The second note replaces the first as a whole and does not merge with it. Its list of files is
  // empty, so nested_files has to vanish from the stored text.
  const state::NestedStep step{{}, {out / "Données.tar.gz", out / "inner.zip"}, {out / "Données.tar.gz"}};
  ASSERT_TRUE(state::note_nested_step(archive, step));
  const std::string text = ts::read_file(found->first);
  // The closing brace is part of the expected text, so the nested lists must be the last fields of
  // the record.
  EXPECT_NE(
      text.find("\"nested_found\":[\"" + (out / "Données.tar.gz").string() + "\",\"" + (out / "inner.zip").string() +
                "\"],\"nested_done\":[\"" + (out / "Données.tar.gz").string() + "\"]}"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("nested_files"), std::string::npos) << text;
  found = state::read_output_record(archive);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second.nested, step);
  // Finishing the run again keeps the step.
  ASSERT_TRUE(state::note_finished_run(archive, {}, std::nullopt));
  EXPECT_EQ(state::read_output_record(archive)->second.nested, step);

  auto older = state::decode_record(R"({"archive":"/a/b.zip","output":"/out","key":null,"kept":true})");
  ASSERT_TRUE(older) << older.error().text();
  EXPECT_EQ(older->nested, state::NestedStep{});
  auto plain = state::serialize_record(*older);
  ASSERT_TRUE(plain);
  // An empty step leaves no trace in the text, so a run without nested archives is stored as
  // before.
  EXPECT_EQ(plain->find("nested"), std::string::npos) << *plain;

  // Without a record there is no step to note.
  const fs::path other = dir / "data" / "other.zip";
  // Noting succeeds although nothing is stored, so a caller need not check for a record first. The
  // next line makes sure that none was created.
  ASSERT_TRUE(state::note_nested_step(other, step));
  EXPECT_FALSE(state::read_output_record(other));
}

// What a run was asked for and the damaged entries it went past are kept, so
// that its end answers only the same request and is told as it was; a record
// written before they were kept reads as one that cannot say what was asked.
TEST_F(StateTest, TheRequestAndTheDamagedEntriesAreStoredAndOlderRecordsReadAsUnknown) {
  state::Record r;
  r.archive = "/Фото 2024/é.zip";
  r.output = "/写真 📷";
  r.kept = true;
  r.finished = true;
  r.selected = std::vector<fs::path>{"d2", "Données/f0.bin"};
  r.damaged_entries = {journal::DamagedEntry{"d2/small.txt", 6, 3, journal::DamageReason::Checksum, 0}};
  auto text = state::serialize_record(r);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("selected":["d2","Données/f0.bin"],"damaged_entries":[{"path":"d2/small.txt")"),
            std::string::npos)
      << *text;
  auto back = state::decode_record(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
  EXPECT_TRUE(state::asked_of(*back).known);
  EXPECT_EQ(state::asked_of(*back).selected, r.selected);

  // The other known request: everything. It is stored as a flag of its own, because a missing
  // selection alone could not be told from a record that does not say what was asked.
  state::Record whole = r;
  whole.selected.reset();
  whole.whole = true;
  auto whole_text = state::serialize_record(whole);
  ASSERT_TRUE(whole_text);
  auto whole_back = state::decode_record(*whole_text);
  ASSERT_TRUE(whole_back) << whole_back.error().text();
  EXPECT_TRUE(state::asked_of(*whole_back).known);
  EXPECT_FALSE(state::asked_of(*whole_back).selected);

  auto older = state::decode_record(R"({"archive":"/a/b.zip","output":"/out","key":null,"kept":true,"finished":true})");
  ASSERT_TRUE(older) << older.error().text();
  // This record has neither a selection nor the flag for the whole archive, so the request is
  // unknown even though the run finished.
  EXPECT_FALSE(state::asked_of(*older).known);
  EXPECT_TRUE(older->damaged_entries.empty());
}

TEST_F(StateTest, RecordRoundTripsThroughItsStoredForm) {
  state::Record r;
  r.archive = "/a/b.rar";
  r.output = "/out";
  r.key = json::Bytes{'/', 'a'};
  r.rar_parts = state::Parts{{"/a/b.rar", 10}, {"/c/b.r00", 4}};
  VolumeBinding b;
  b.id = {0, 9};
  b.prefix = {7};
  r.rar_bindings = std::vector<VolumeBinding>{b, b};
  json::Digest d{};
  // A value above 127 shows that digest bytes keep their full range from 0 to 255 when stored and
  // read back.
  d[0] = 200;
  r.kept_rar_samples = {d, d};
  r.samples = {json::Sample{0, 32, d}, json::Sample{4096, 4096, json::Digest{}}};
  auto text = state::serialize_record(r);
  ASSERT_TRUE(text);
  // An empty list of replacements is left out of the text and reads back as empty, so the records
  // still compare equal.
  EXPECT_EQ(text->find("rar_replacements"), std::string::npos);
  auto back = state::decode_record(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);

  auto with_repl = state::decode_record(
      "{\"archive\":\"/a\",\"output\":\"/o\",\"key\":null,\"rar_replacements\":[[1,\"/z/b.r00\"]]}");
  ASSERT_TRUE(with_repl);
  ASSERT_EQ(with_repl->rar_replacements.size(), 1u);
  EXPECT_EQ(with_repl->rar_replacements[0].second, fs::path("/z/b.r00"));
  EXPECT_TRUE(with_repl->samples.empty()) << "a record written before samples were taken";
  auto missing = state::decode_record("{\"archive\":\"/a\"}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `output`");

  state::Record bad;
  // The byte FF cannot occur in UTF-8. The path is refused rather than altered, since a changed
  // path would no longer name the archive.
  bad.archive = fs::path(std::string("/a/\xff.zip"));
  auto refused = state::serialize_record(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error()), "path contains invalid UTF-8 characters");
}

TEST_F(StateTest, RemoveTakesEveryFormOfThePath) {
  use_xdg();
  fs::create_directory_symlink(dir / "data", dir / "link");
  const fs::path via_link = dir / "link" / "a.zip";
  // The rest of the test depends on this: if both keys were equal, the two records would be one
  // file and removing either would remove both.
  ASSERT_NE(state::crc_key_as_given(via_link), state::crc_key_canonical(via_link));
  ASSERT_TRUE(state::save_output_record(via_link, dir / "out", std::nullopt, std::nullopt, {}));
  // An older record under the as-given name of the same archive.
  const fs::path as_given = *state::output_record_path(state::crc_key_as_given(via_link));
  // Written by hand, since saving uses the canonical name. It has no key, so only its archive path
  // ties it to this archive.
  ts::write_file(as_given, "{\"archive\":\"" + via_link.string() + "\",\"output\":\"/o\"}");
  const fs::path canonical = *state::output_record_path(state::crc_key_canonical(via_link));
  ASSERT_TRUE(fs::exists(canonical));
  // And a stranger's record beside them.
  const fs::path other = *state::output_record_path(state::crc_key_canonical(dir / "other.zip"));
  ts::write_file(other, "{\"archive\":\"" + (dir / "other.zip").string() + "\",\"output\":\"/o\"}");

  state::remove_output_record(via_link);
  EXPECT_FALSE(fs::exists(canonical));
  EXPECT_FALSE(fs::exists(as_given));
  // Removal goes by the archive a record belongs to; a neighbour in the same folder stays.
  EXPECT_TRUE(fs::exists(other));
  state::remove_output_record(via_link);  // nothing left: still fine
}

TEST_F(StateTest, FailedFolderCreationCarriesTheRecordingContext) {
  // A regular file stands where the state folder should be, so no folder can be created below it.
  ts::write_file(dir / "blocker", "");
  ::setenv("XDG_STATE_HOME", (dir / "blocker").c_str(), 1);
  auto r = state::save_output_record(dir / "data" / "a.zip", dir / "out", std::nullopt, std::nullopt, {});
  ASSERT_FALSE(r);
  // Only the beginning is compared, as the cause that follows the colon comes from the failed
  // folder creation.
  EXPECT_EQ(
      display(r.error()).rfind("recording this extraction in " + (dir / "blocker" / "kestrune" / "outputs").string() +
                                   ", which Kestrune needs to resume it. Nothing was modified: ",
                               0),
      0u)
      << display(r.error());
}

}  // namespace

namespace {

// Does not use the fixture, and relies on running in a process of its own: the fixed folder
// outlasts the call and would override the environment for other tests in the same process.
TEST(StateFixed, AFixedFolderWinsAndIsFixedOnce) {
  ts::TempDir tmp;
  ::setenv("XDG_STATE_HOME", (tmp.path() / "xdg").c_str(), 1);
  // The first call decides. The second answers false and leaves the first folder in place.
  EXPECT_TRUE(state::fix_state_folder(tmp.path() / "fixed"));
  EXPECT_FALSE(state::fix_state_folder(tmp.path() / "again"));
  EXPECT_EQ(state::state_folder(), tmp.path() / "fixed");
  // The fixed folder is used as it is, without the kestrune level that is added below
  // XDG_STATE_HOME.
  EXPECT_EQ(state::output_record_path(1), tmp.path() / "fixed" / "outputs" / "00000001.json");
}

}  // namespace
