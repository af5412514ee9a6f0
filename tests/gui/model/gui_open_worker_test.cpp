// Opening an archive for the main window: a numbered set with a part moved
// away names that part and opens once it is picked, the password question
// and its flag, names read in another encoding, and the sentence of an error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/archive/name_encoding.hpp"
#include "core/records/journal.hpp"
#include "core/records/state.hpp"
#include "gui/model/open_worker.hpp"
#include "gui/model/pack_flow.hpp"
#include "support/gui_env.hpp"
#include "support/gui_fixtures.hpp"
#include "support/support.hpp"

using namespace kestrune;
using namespace kestrune::gui;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

auto progress() { return std::make_shared<storage::ReadStats>(); }

// The path of the part the user is to pick, from whichever error names it.
std::optional<fs::path> part_named(const Error& e) {
  // Two error types can report the part, under different member names. Any other error gives no
  // path, so a comparison with an expected part fails.
  if (auto* m = find<storage::MissingVolume>(e)) return m->expected;
  if (auto* p = find<storage::PartNotFound>(e)) return p->next;
  return std::nullopt;
}

std::vector<std::string> row_names(const OpenedArchive& o) {
  std::vector<std::string> names;
  // The dereference holds because r stays below the number of rows.
  for (size_t r = 0; r < o.entries.rows.size(); ++r) names.push_back(entry_row_data(o.entries, r)->path);
  return names;
}

// big.bin (2.5 MB of noise, stored) in a zip split into 1 MB parts t.zip.001 to .003.
struct SplitSet {
  // Each set has a directory of its own, so parts moved in one case are still in place for the
  // next.
  TempDir dir;
  SplitSet() {
    // Storing without compression keeps the number of parts fixed: two full parts of 1,048,576
    // bytes hold 2,097,152, and the rest of the 2,500,000 goes into the third. The whole zip is
    // deleted, so an open has to work from the parts.
    const auto made = testing_support::run("cd " + testing_support::sh_quote(dir.path()) +
                                           " && head -c 2500000 /dev/urandom > big.bin && zip -q -0 t.zip big.bin"
                                           " && split -b 1M -a 3 --numeric-suffixes=1 t.zip t.zip. && rm t.zip big.bin"
                                           " && mkdir away");
    // Fatal assertions return from the function and cannot be used in a constructor, so a failed
    // setup is recorded here and the test goes on.
    EXPECT_EQ(made.status, 0) << made.output;
  }
};

TEST(OpenWorker, AMovedPartIsNamedAndOpensOncePicked) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  struct Case {
    const char* name;
    std::vector<std::string> moved;
  };
  // With two parts gone the error still names t.zip.002, the first one missing in order.
  const std::vector<Case> cases = {
      {"the middle part", {"t.zip.002"}},
      {"the last two parts", {"t.zip.002", "t.zip.003"}},
  };
  for (const Case& c : cases) {
    SplitSet set;
    std::vector<fs::path> picked;
    for (const auto& m : c.moved) {
      // away is a subdirectory, so a moved part is no longer next to the first one and has to be
      // given by path.
      fs::rename(set.dir / m, set.dir / "away" / m);
      picked.push_back(set.dir / "away" / m);
    }
    // The second member lists the picked parts, empty for a plain open, and the third is the
    // password. The null last argument below means that there is no one to ask for a password.
    model::OpenRequest plain{set.dir / "t.zip.001", {}, std::nullopt, std::nullopt};
    auto failed = work::open_archive_session(plain, progress(), nullptr);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(part_named(failed.error()), set.dir / "t.zip.002") << c.name << ": " << debug(failed.error());

    model::OpenRequest chosen{set.dir / "t.zip.001", picked, std::nullopt, std::nullopt};
    auto opened = work::open_archive_session(chosen, progress(), nullptr);
    ASSERT_TRUE(opened) << c.name << ": " << display(opened.error());
    EXPECT_EQ(row_names(*opened), std::vector<std::string>{"big.bin"}) << c.name;
    EXPECT_EQ(opened->state, ArchiveState::New) << c.name;
    // The size of big.bin as unpacked, not the sum of the zip parts, which also carry the zip's
    // own records.
    EXPECT_EQ(opened->total_size, 2'500'000u) << c.name;
    EXPECT_TRUE(opened->session) << c.name;
  }
}

// A journal of the picked-volume formats that records no volume has nothing
// to re-bind: the picked part changes nothing, and it opens as a plain open.
TEST(OpenWorker, APickedVolumeJournalWithoutVolumesOpensAsAPlainOpen) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  for (const uint32_t version : {12u, 13u}) {
    SplitSet set;
    fs::rename(set.dir / "t.zip.002", set.dir / "away/t.zip.002");
    // No volumes are added to this journal, which is the condition under test.
    journal::Journal j;
    j.version = version;
    j.format = archive::Kind::SplitZip;
    j.keep = version == 12;
    j.output = set.dir / "t";
    j.total_size = 2'500'000;
    const auto text = journal::serialize(j);
    ASSERT_TRUE(text);
    // Written to the path derived from the first part, where opening that part looks for a
    // journal.
    testing_support::write_file(journal::paths_for_archive(set.dir / "t.zip.001").journal, *text);

    model::OpenRequest plain{set.dir / "t.zip.001", {}, std::nullopt, std::nullopt};
    const auto as_plain = work::open_archive_session(plain, progress(), nullptr);
    model::OpenRequest picked{set.dir / "t.zip.001", {set.dir / "away/t.zip.002"}, std::nullopt, std::nullopt};
    const auto with_picked = work::open_archive_session(picked, progress(), nullptr);
    // Here a plain open fails, so the open with a picked part must fail in the same way. The text
    // is checked first, so that two equal but unrelated errors do not pass.
    ASSERT_FALSE(as_plain) << version;
    ASSERT_FALSE(with_picked) << version;
    EXPECT_TRUE(display(as_plain.error()).find("does not belong to") != std::string::npos)
        << version << ": " << display(as_plain.error());
    EXPECT_EQ(display(with_picked.error()), display(as_plain.error())) << version;
  }
}

TEST(OpenWorker, ThePartNotFoundSentence) {
  // The wrapped cause ends up after the colon at the end of the sentence, and the part is shown by
  // its file name without the directory /x.
  const Error e = Error::wrap(storage::PartNotFound{"/x/t.zip.002"}, Error("unexpected end of file"));
  EXPECT_EQ(work::error_sentence(e),
            "t.zip.002 was not found next to the first part or next to a part given. If the archive has more parts, "
            "give the path of the next one too. Nothing was modified: unexpected end of file.");
}

TEST(OpenWorker, PasswordQuestionsAndTheSlot) {
  if (!testing_support::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir dir;
  const auto made = testing_support::run("cd " + testing_support::sh_quote(dir.path()) +
                                         " && echo secret-text > s.txt && zip -q -P right locked.zip s.txt"
                                         " && zip -q open.zip s.txt");
  ASSERT_EQ(made.status, 0) << made.output;
  struct Case {
    const char* name;
    const char* archive;
    std::optional<std::string> given;
    // The replies in the order they are given; one without a value means that the user cancelled.
    std::vector<std::optional<std::string>> answers;
    bool opens;
    std::vector<bool> incorrect_flags;
    // What the request's password holds after the open.
    std::optional<std::string> slot_after;
  };
  // A password given beforehand is tried without a question, so when it is wrong the first
  // question already carries the incorrect flag. An archive without encryption asks nothing and
  // leaves the given password in place. After a cancel the slot is empty: the rejected "bad" is
  // not kept.
  const std::vector<Case> cases = {
      {"no encryption, a password given", "open.zip", "any", {}, true, {}, "any"},
      {"asked, then right", "locked.zip", std::nullopt, {"right"}, true, {false}, "right"},
      {"wrong, then right", "locked.zip", std::nullopt, {"bad", "right"}, true, {false, true}, "right"},
      {"a wrong one given, then right", "locked.zip", "bad", {"right"}, true, {true}, "right"},
      {"wrong, then cancelled", "locked.zip", std::nullopt, {"bad", std::nullopt}, false, {false, true}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<bool> flags;
    size_t asked = 0;
    AskPassword ask = [&](const std::string& name, bool incorrect) -> std::optional<std::string> {
      EXPECT_EQ(name, c.archive) << c.name;
      flags.push_back(incorrect);
      // Once the replies run out this acts as a cancel, so an open that asks too often ends and
      // fails on the flags instead of looping.
      return asked < c.answers.size() ? c.answers[asked++] : std::nullopt;
    };
    // Not const, because the open writes the password that worked back into the request.
    model::OpenRequest request{dir / c.archive, {}, c.given, std::nullopt};
    auto opened = work::open_archive_session(request, progress(), ask);
    EXPECT_EQ(opened.has_value(), c.opens) << c.name;
    EXPECT_EQ(flags, c.incorrect_flags) << c.name;
    EXPECT_EQ(request.password, c.slot_after) << c.name;
    if (opened) {
      EXPECT_EQ(opened->password, c.slot_after) << c.name;
    } else {
      // Cancelling has no error type of its own in this check: it arrives as a wrong password.
      EXPECT_TRUE(find<WrongPassword>(opened.error())) << c.name << ": " << display(opened.error());
    }
  }
}

TEST(OpenWorker, NamesReadInTheEncodingAsked) {
  if (!testing_support::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempDir dir;
  ASSERT_TRUE(testing_support::make_cp866_zip(dir / "ru.zip"));
  std::optional<std::string> password;
  // The encoding is passed explicitly, so the Cyrillic names do not depend on what detection would
  // pick.
  auto as_cp866 = work::open_and_list(dir / "ru.zip", password, archive::NameEncoding::Cp866, progress(), nullptr);
  ASSERT_TRUE(as_cp866) << display(as_cp866.error());
  EXPECT_EQ(row_names(*as_cp866), (std::vector<std::string>{"Да", "Привет.txt"}));
}

}  // namespace

// The main window opened on an archive its run removed in place, stopped
// after the journal went: the record left tells that the extraction finished
// and where to, not that the archive is missing.
TEST(OpenWorker, ARemovedArchiveWhoseRunFinishedOpensAsExtracted) {
  TempDir dir;
  testing_support::ScopedEnv env;
  // Keeps the records this test writes inside the temporary directory, away from the user's own
  // state.
  env.set("XDG_STATE_HOME", (dir / "state").native());
  // This file is never created: the path serves as the key of the record. Its accents, space and
  // non-Latin letters, like those of the output folder, have to survive being stored and read
  // back.
  const fs::path archive = dir / "Données 写真.zip";
  const fs::path out = dir / "Фото 2024";
  fs::create_directories(out);
  testing_support::write_file(out / "a.txt", "alpha\n");
  ASSERT_TRUE(state::save_output_record(archive, out, std::nullopt, std::nullopt, {}, {}, false, state::Asked{true}));
  // Marks the record just saved as finished. The damaged b.bin is noted with it, and the state
  // expected below is still AllExtracted.
  ASSERT_TRUE(state::note_finished_run(
      archive, {journal::DamagedEntry{"b.bin", 9, 0, journal::DamageReason::Checksum, 0}}, std::nullopt));
  std::optional<std::string> password;
  const auto opened = work::open_and_list(archive, password, std::nullopt, progress(), nullptr);
  // Succeeds with no archive on disk, since the state and the destination come from the record.
  ASSERT_TRUE(opened) << display(opened.error());
  EXPECT_EQ(opened->state, ArchiveState::AllExtracted);
  EXPECT_EQ(opened->destination, out);
  EXPECT_TRUE(state::read_output_record(archive));  // removed once its end is told
}
