// Threads: the settings writer runs on a thread of its own; the TSan build runs this suite.
// settings.json: the lenient read, the merged save under the lock, and the
// writer thread, which finishes its saves when the process ends.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/process/settings.hpp"
#include "support/gui_env.hpp"
#include "support/support.hpp"

using namespace kestrune::gui::settings;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// Builds an expected record from the defaults, so a row names only the members that differ. The
// parameter is a plain function pointer, so the lambdas passed in can't capture anything.
Settings with(void (*change)(Settings&)) {
  Settings s;
  change(s);
  return s;
}

// A value of the wrong kind or out of range leaves its member at the default. Damage to the
// document as a whole, such as truncation, trailing text or a known key given twice, gives all
// defaults: keep_archive is lost in the row that repeats keep_free, but kept in the row that
// repeats zz.
TEST(SettingsRead, LenientByMember) {
  struct Row {
    std::string name, file;
    Settings expected;
  };
  const Settings defaults;
  // keep_free goes up to 18446744073709551615, the largest 64-bit unsigned value; one more is
  // refused. Zero is a valid setting and not the same as a missing one.
  const std::vector<Row> rows{
      {"the issue's file", R"({"keep_free":-5,"appearance":"pink","zz":[1]})", defaults},
      {"wrong kinds",
       R"({"keep_free":"1","verify_first":"yes","close_when_done":null,"support_line":0,"language":5,)"
       R"("destination_folder":false,"existing_files":"Replace"})",
       defaults},
      {"fraction and exponent", R"({"keep_free":2000000000.0})", defaults},
      {"exponent", R"({"keep_free":2e9})", defaults},
      {"too large", R"({"keep_free":18446744073709551616})", defaults},
      {"largest", R"({"keep_free":18446744073709551615})",
       with([](Settings& s) { s.keep_free = 18446744073709551615ull; })},
      {"zero", R"({"keep_free":0})", with([](Settings& s) { s.keep_free = 0; })},
      {"every member",
       R"({"keep_free":5,"verify_first":true,"keep_archive":true,"close_when_done":false,"support_line":false,)"
       R"("language":"de","appearance":"dark","after_extracting":"open_folder","destination":"folder",)"
       R"("destination_folder":"/media/x","existing_files":"keep_both"} )"
       "\n\t\r",
       with([](Settings& s) {
         // Filled by position, so this list must follow the order in which Settings declares its
         // members. Inserting or moving a member there breaks it.
         s = {5,
              true,
              true,
              false,
              false,
              "de",
              Appearance::dark,
              AfterExtracting::open_folder,
              DestinationMode::folder,
              "/media/x",
              ExistingFiles::keep_both};
       })},
      {"empty strings are taken", R"({"language":"","destination_folder":""})", with([](Settings& s) {
         // An empty string that is present is taken as a value and is not treated like a missing
         // key.
         s.language = "";
         s.destination_folder = "";
       })},
      {"case matters", R"({"Language":"de","appearance":"Dark"})", defaults},
      {"a known key twice", R"({"keep_archive":true,"keep_free":1,"keep_free":2})", defaults},
      {"an unknown key twice", R"({"keep_archive":true,"zz":1,"zz":2})",
       with([](Settings& s) { s.keep_archive = true; })},
      {"text after the object", R"({"keep_archive":true} x)", defaults},
      {"truncated", R"({"keep_archive":true)", defaults},
      {"empty", "", defaults},
      {"a bare number", "12", defaults},
      {"an empty array", "[]", defaults},
      {"the array form", R"([7,true])", with([](Settings& s) {
         // The array form assigns by position and may stop early: [7,true] fills the first two
         // members and leaves the rest at their defaults. There are eleven members, so the array
         // of twelve in the next row is refused whole.
         s.keep_free = 7;
         s.verify_first = true;
       })},
      {"an array too long", "[1,false,false,true,true,null,\"system\",\"nothing\",\"next_to_archive\",null,\"ask\",1]",
       defaults},
  };
  for (const auto& r : rows) {
    TempDir dir;
    testing_support::write_file(dir / "settings.json", r.file);
    EXPECT_EQ(parse(dir / "settings.json"), r.expected) << r.name;
  }
  TempDir dir;
  // A missing file and a folder in place of the file both read as defaults, not as an error.
  EXPECT_EQ(parse(dir / "missing.json"), defaults);
  EXPECT_EQ(parse(dir.path()), defaults);
}

// The two records are equal, yet with no file there the full record is written, and the cfg folder
// is created on the way. Keys come out sorted, and the unset language and destination_folder are
// left out.
TEST(SettingsSave, TheDefaultRecordAsWritten) {
  TempDir dir;
  ASSERT_TRUE(save(Settings{}, Settings{}, dir / "cfg/settings.json"));
  EXPECT_EQ(testing_support::read_file(dir / "cfg/settings.json"),
            "{\n  \"after_extracting\": \"nothing\",\n  \"appearance\": \"system\",\n  \"close_when_done\": true,\n"
            "  \"destination\": \"next_to_archive\",\n  \"existing_files\": \"ask\",\n  \"keep_archive\": false,\n"
            "  \"keep_free\": 2000000000,\n  \"support_line\": true,\n  \"verify_first\": false\n}");
  // A missing file isn't a broken one, so nothing is set aside. The lock file stays behind after
  // the save.
  EXPECT_FALSE(fs::exists(dir / "cfg/settings.json.broken"));
  EXPECT_TRUE(fs::exists(dir / "cfg/settings.json.lock"));
}

// save writes only the members that differ between its first two arguments and leaves the rest of
// the file's content alone. Here -5 and "pink" read as defaults, but neither was changed, so both
// stay; keep_archive is the one addition. "Language" differs in case from the real key and is
// carried along as unknown.
TEST(SettingsSave, KeepsUnknownMembersAndWhatItDidNotChange) {
  TempDir dir;
  const fs::path path = dir / "settings.json";
  testing_support::write_file(path, R"({"zz":[1,{"b":2,"a":[]}],"keep_free":-5,"appearance":"pink","Language":"x"})");
  const Settings before = parse(path);
  EXPECT_EQ(before, Settings{});
  Settings after = before;
  after.keep_archive = true;
  ASSERT_TRUE(save(after, before, path));
  EXPECT_EQ(testing_support::read_file(path),
            "{\n  \"Language\": \"x\",\n  \"appearance\": \"pink\",\n  \"keep_archive\": true,\n  \"keep_free\": -5,\n"
            "  \"zz\": [\n    1,\n    {\n      \"a\": [],\n      \"b\": 2\n    }\n  ]\n}");
}

// For saving, the file must hold an object, so even "[]" counts as broken, though parse accepts
// the array form. The old bytes move to the .broken file and the new file gets the complete
// record, not just the change.
TEST(SettingsSave, ABrokenFileIsSetAside) {
  for (const std::string broken : {"", "[]", "12", "{\"a\":"}) {
    TempDir dir;
    const fs::path path = dir / "settings.json";
    testing_support::write_file(path, broken);
    Settings after;
    after.verify_first = true;
    ASSERT_TRUE(save(after, Settings{}, path));
    EXPECT_EQ(testing_support::read_file(dir / "settings.json.broken"), broken);
    EXPECT_EQ(parse(path), after);
    EXPECT_EQ(testing_support::read_file(path), *to_json(after));
  }
}

// parse answers a repeated known key with defaults, but save still merges into such a file. The
// last value wins, so keep_free becomes 2, and verify_first survives because the caller didn't
// change it. The file isn't treated as broken.
TEST(SettingsSave, DuplicatedKeyIsWrittenOnce) {
  TempDir dir;
  const fs::path path = dir / "settings.json";
  testing_support::write_file(path, R"({"keep_free":1,"verify_first":true,"keep_free":2})");
  Settings after;
  after.keep_archive = true;
  ASSERT_TRUE(save(after, Settings{}, path));
  EXPECT_FALSE(fs::exists(dir / "settings.json.broken"));
  const Settings read = parse(path);
  EXPECT_EQ(read.keep_free, 2u);
  EXPECT_TRUE(read.verify_first);
  EXPECT_TRUE(read.keep_archive);
}

TEST(SettingsSave, ClearingAnOptionalMemberRemovesIt) {
  TempDir dir;
  const fs::path path = dir / "settings.json";
  Settings before;
  before.destination_folder = "/media/disk";
  before.language = "fr";
  ASSERT_TRUE(save(before, Settings{}, path));
  EXPECT_EQ(parse(path), before);
  Settings after = before;
  // An emptied optional counts as a change. Its key is removed from the file, not written as null.
  after.destination_folder.reset();
  ASSERT_TRUE(save(after, before, path));
  EXPECT_EQ(testing_support::read_file(path).find("destination_folder"), std::string::npos);
  EXPECT_EQ(parse(path), after);
}

TEST(SettingsSave, AFolderNotInUtf8FailsTheSave) {
  TempDir dir;
  Settings after;
  // The byte 0xff never occurs in valid UTF-8, so the path has no JSON form. The save returns the
  // error and leaves no settings file behind.
  after.destination_folder = fs::path("/media/\xff");
  auto saved = save(after, Settings{}, dir / "settings.json");
  ASSERT_FALSE(saved);
  EXPECT_EQ(display(saved.error()), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
}

// Two processes, each started from the same file, each change a different
// setting: both changes are in the file afterwards.
TEST(SettingsSave, TwoProcessesKeepEachOthersChanges) {
  TempDir dir;
  const fs::path path = dir / "settings.json";
  ASSERT_TRUE(save(Settings{}, Settings{}, path));
  // Read once, before the forks, so both children start from the same record. Whichever saves
  // second holds an outdated one and must merge its single change into what the file contains by
  // then; writing its whole record would undo the other's change.
  const Settings before = parse(path);
  std::vector<pid_t> children;
  for (int which = 0; which < 2; ++which) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit, which skips static destructors and the flushing of output
      // buffers copied from the parent, and hands the result of the save back as its exit status.
      Settings after = before;
      if (which == 0) after.appearance = Appearance::dark;
      else after.keep_archive = true;
      ::_exit(save(after, before, path) ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Settings read = parse(path);
  EXPECT_EQ(read.appearance, Appearance::dark);
  EXPECT_TRUE(read.keep_archive);
}

// A change queued just before the process ends is in the file once it has
// ended: the end waits for the writer thread.
TEST(SettingsWriter, AChangeJustBeforeTheEndIsSaved) {
  TempDir dir;
  const fs::path path = dir / "cfg/settings.json";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Saves are queued only in the child. fork copies just the calling thread, so a writer thread
  // started in the parent would not exist here.
  if (pid == 0) {
    Settings after;
    after.existing_files = ExistingFiles::skip;
    save_in_background(after, Settings{}, path);
    std::exit(0);  // as main returns: static objects are destroyed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child must have ended normally before the file is looked at; a crash during its exit would
  // show up here.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(parse(path).existing_files, ExistingFiles::skip);
}

// Changes queued in a row end up as if each had been saved in turn.
TEST(SettingsWriter, ABurstOfChanges) {
  TempDir dir;
  const fs::path path = dir / "settings.json";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Settings s;
    // Each request is relative to the one before it, and verify_first changes only in the fifth.
    // Keeping just the last pair, 9 to 10, would lose it, so a writer that joins waiting requests
    // has to keep the oldest starting record.
    for (uint64_t i = 1; i <= 10; ++i) {
      Settings next = s;
      next.keep_free = i;
      if (i == 5) next.verify_first = true;
      save_in_background(next, s, path);
      s = next;
    }
    // Waits for the queued saves. The child ends with _exit, which runs no static destructors, so
    // this call is what gets the changes into the file.
    finish_saves();
    // A request after the end is dropped.
    Settings late = s;
    // The file must still say 10 afterwards; 99 would mean the late request had been accepted.
    late.keep_free = 99;
    save_in_background(late, s, path);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const Settings read = parse(path);
  EXPECT_EQ(read.keep_free, 10u);
  EXPECT_TRUE(read.verify_first);
}

// XDG_CONFIG_HOME is used only when it is an absolute path. A relative or empty value falls back
// to .config under HOME.
TEST(SettingsFolders, ConfigFolderAndSiblings) {
  struct Row {
    std::optional<std::string> home, xdg;
    std::optional<std::string> folder;
  };
  const std::vector<Row> rows{
      {"/h", std::nullopt, "/h/.config/kestrune"},
      {"/h", "/x", "/x/kestrune"},
      {"/h", "rel", "/h/.config/kestrune"},
      {"/h", "", "/h/.config/kestrune"},
  };
  for (const auto& r : rows) {
    ScopedEnv env;
    env.set("HOME", r.home).set("XDG_CONFIG_HOME", r.xdg);
    auto folder = config_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->native(), *r.folder);
  }
  EXPECT_EQ(sibling_path("/c/settings.json", ".lock"), fs::path("/c/settings.json.lock"));
  // A path ending in a slash has no file name, so settings.json is put in before the suffix.
  EXPECT_EQ(sibling_path("/c/", ".broken"), fs::path("/c/settings.json.broken"));
}

// In folder mode the last name of the proposed path is added to the chosen folder, so /a/photos
// becomes default/photos. A single item goes straight into the folder. The proposal is kept when
// the folder is unset or doesn't exist, and when its last name is "..", which would lead out of
// the chosen folder.
TEST(SettingsDestination, ProposedOrTheDefaultFolder) {
  TempDir dir;
  // Only this folder is created; "unplugged" is left missing on purpose, for the row that falls
  // back.
  fs::create_directories(dir / "default");
  struct Row {
    DestinationMode mode;
    std::optional<fs::path> folder;
    fs::path proposed;
    bool single;
    fs::path expected;
  };
  const fs::path d = dir / "default";
  const std::vector<Row> rows{
      {DestinationMode::next_to_archive, d, "/a/photos", false, "/a/photos"},
      {DestinationMode::folder, d, "/a/photos", false, d / "photos"},
      {DestinationMode::folder, d, "/a", true, d},
      {DestinationMode::folder, dir / "unplugged", "/a/photos", false, "/a/photos"},
      {DestinationMode::folder, std::nullopt, "/a/photos", false, "/a/photos"},
      {DestinationMode::folder, d, "/a/..", false, "/a/.."},
  };
  for (const auto& r : rows) {
    Settings s;
    s.destination = r.mode;
    s.destination_folder = r.folder;
    EXPECT_EQ(default_destination(s, r.proposed, r.single), r.expected) << r.proposed;
  }
}

}  // namespace
