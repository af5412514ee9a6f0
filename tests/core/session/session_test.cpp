#include "core/session/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/archive/filter/xz_index.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/open.hpp"
#include "core/engine/plan.hpp"
#include "core/engine/resume.hpp"
#include "core/engine/run.hpp"
#include "core/fs/files.hpp"
#include "core/records/sfv.hpp"
#include "core/session/session_internal.hpp"
#include "support/support.hpp"

using namespace kestrune;

using testing_support::read_file;
using testing_support::run;
using testing_support::ScopedThresholds;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;

namespace fs = std::filesystem;

namespace {

std::string q(const fs::path& p) { return sh_quote(p.string()); }

Thresholds batches_of(uint64_t units) {
  Thresholds t;
  t.batch_units = units;
  return t;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A small tree with a nested folder, an empty file, an empty folder and a link.
void make_tree(const fs::path& root) {
  fs::create_directories(root / "sub" / "deep");
  fs::create_directories(root / "empty");
  write_file(root / "a.txt", "alpha\n");
  write_file(root / "sub" / "b.bin", random_bytes(300000, 7));
  write_file(root / "sub" / "deep" / "c.txt", std::string(5000, 'c'));
  write_file(root / "zero", "");
  fs::create_symlink("a.txt", root / "link");
}

struct Opened {
  session::Resolved resolved;
  Result<session::Session> session;
};

Opened open_archive(const fs::path& archive, session::DestinationChoice dest = {}, bool for_extraction = true,
                    session::GivenParts parts = {}) {
  auto resolved = session::resolve_archive_path(archive);
  EXPECT_TRUE(resolved) << (resolved ? "" : display(resolved.error()));
  auto s = session::open({.archive = resolved->archive,
                          .paths = resolved->paths,
                          .destination = dest,
                          .for_extraction = for_extraction,
                          .given_parts = parts,
                          .archive_state = std::make_shared<storage::ReadStats>()});
  return Opened{*resolved, std::move(s)};
}

std::string error_text(const auto& r) { return r ? std::string("(no error)") : display(r.error()); }

class FlagSink final : public engine::ProgressSink {
 public:
  explicit FlagSink(std::function<void(uint64_t)> on) : on_(std::move(on)) {}
  void finish(uint64_t v) override { report(v); }
  void update(uint64_t v) override { report(v); }
  void report(uint64_t v) override {
    if (on_) on_(v);
  }

 private:
  std::function<void(uint64_t)> on_;
};

engine::RunOutcome run_engine(engine::Session archive, journal::Journal journal, journal::Paths paths,
                              std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false),
                              std::function<void(uint64_t)> on_cut = {}, uint64_t reserve = 0) {
  engine::ExtractionRun r;
  r.session = std::move(archive);
  r.journal = std::move(journal);
  r.paths = std::move(paths);
  r.stop = stop;
  r.bytes_sink = std::make_unique<FlagSink>(nullptr);
  r.archive_sink = std::make_unique<FlagSink>(std::move(on_cut));
  r.reserve = reserve;
  return engine::run(std::move(r));
}

std::string outcome_text(const engine::RunOutcome& o) {
  if (std::holds_alternative<engine::Paused>(o)) return "paused";
  if (const auto* f = std::get_if<engine::Failed>(&o)) return "failed: " + display(f->error);
  return "completed";
}

// Every name in the folder, recursively, for "nothing left behind".
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The state folder of this process, under the test's own folder.
void use_state_home(const fs::path& home) {
  fs::create_directories(home);
  setenv("XDG_STATE_HOME", home.c_str(), 1);
}

}  // namespace

// ============================================================ names

TEST(SessionNames, DefaultFolderNames) {
  struct Case {
    const char* archive;
    const char* folder;
  } cases[] = {
      {"/x/game.zip", "/x/game"},        {"/x/game.7z.001", "/x/game"},
      {"/x/game.z01", "/x/game"},        {"/x/game.part1.rar", "/x/game"},
      {"/x/game.part01.rar", "/x/game"}, {"/x/Game.TAR.GZ", "/x/Game"},
      {"/x/setup.exe", "/x/setup"},      {"/x/photos", "/x/photos-extracted"},
      {"/x/.zip", "/x/.zip-extracted"},  {"/x/...zip", "/x/...zip-extracted"},
      {"/x/data.tar.xz", "/x/data"},     {"/x/data.txz", "/x/data"},
      {"/x/a.b.tar", "/x/a.b"},          {"/x/notes.txt", "/x/notes.txt-extracted"},
  };
  for (const Case& c : cases) EXPECT_EQ(session::folder_name_for(c.archive), fs::path(c.folder)) << c.archive;
  EXPECT_EQ(session::default_destination_name("/x/game.img.xz", archive::Kind::Xz), fs::path("/x"));
  EXPECT_EQ(session::default_destination_name("game.img.xz", archive::Kind::Xz), fs::path("."));
  EXPECT_EQ(session::default_destination_name("/x/game.tar.xz", archive::Kind::TarXz), fs::path("/x/game"));
}

TEST(SessionNames, ResolveRefusesAnUnfinishedPack) {
  TempDir dir;
  const std::string partial = (dir / "game.zip.kestrune-packing").string();
  // Without its journal the partial archive is opened, for salvage.
  EXPECT_TRUE(session::resolve_archive_path(partial));
  write_file(dir / "game.zip.kestrune-pack", "{}");
  auto r = session::resolve_archive_path(partial);
  EXPECT_EQ(error_text(r), partial +
                               " is an archive `kestrune pack` has not finished. Run that pack command again "
                               "to finish it, or `kestrune pack --restore " +
                               (dir / "game.zip").string() + "` to put its files back");
  write_file(dir / ".kestrune-pack", "{}");
  EXPECT_FALSE(session::resolve_archive_path(dir / ".kestrune-packing"));
  EXPECT_TRUE(session::resolve_archive_path(dir / "game.zip.KESTRUNE-PACKING"));
  EXPECT_EQ(error_text(session::resolve_archive_path("")), "resolving : cannot make an empty path absolute");
  auto ok = session::resolve_archive_path("/some/where/game.7z.003");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->archive, fs::path("/some/where/game.7z.001"));
  EXPECT_EQ(ok->paths.journal, fs::path("/some/where/game.7z.001.kestrune"));
}

// ============================================================ space plan arithmetic

TEST(SessionPlan, SumsSaturate) {
  constexpr uint64_t MAX = UINT64_MAX;
  EXPECT_EQ(add_sat(MAX - 1, 5), MAX);
  EXPECT_EQ(add_sat(3, 4), 7u);
  // A huge reserve never fits rather than wrapping around to a small need.
  EXPECT_FALSE(session::fits_within(1000, 10, MAX));
  EXPECT_FALSE(session::fits_within(MAX - 1, MAX, 1));
  EXPECT_TRUE(session::fits_within(100, 60, 40));
  EXPECT_FALSE(session::fits_within(100, 61, 40));
  // Available after never goes below zero, nor above the largest value.
  EXPECT_EQ(session::after_balance(100, 500, 0), 0u);
  EXPECT_EQ(session::after_balance(100, -50, 10), 160u);
  EXPECT_EQ(session::after_balance(MAX, -static_cast<engine::Int128>(MAX), MAX), MAX);
}

TEST(SessionPlan, DestinationFolderChecks) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  struct Case {
    fs::path destination;
    bool resuming;
    std::string message;
  } cases[] = {
      {dir / "file", false,
       "the destination " + (dir / "file").string() + " is a file, not a folder. Nothing was modified"},
      {dir / "file", true, "the destination " + (dir / "file").string() + " is a file, not a folder"},
      {dir / "file" / "a" / "b", false,
       "the destination " + (dir / "file/a/b").string() + " cannot be created: " + (dir / "file").string() +
           " is a file, not a folder. Nothing was modified"},
      {"/dev/null", false, "the destination /dev/null is not a folder. Nothing was modified"},
      {dir / "new" / "deeper", false, "(no error)"},
      {dir / "link", false, "(no error)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_text(session::check_destination_folder(c.destination, c.resuming)), c.message) << c.destination;
}

// A selection planned on the whole archive's session plans as a session
// opened with that selection (the command line's --only): the archive kept,
// no removal offered; the whole session still plans the whole archive.
TEST(SessionPlan, SelectionPlansAsAnOpenWithIt) {
  TempDir dir;
  use_state_home(dir / "state");
  make_tree(dir / "src" / "tree");
  ASSERT_EQ(run("cd " + q(dir / "src") + " && tar -cf ../t.tar tree").status, 0);
  const fs::path archive = dir / "t.tar";
  auto whole = open_archive(archive, {}, false);
  ASSERT_TRUE(whole.session) << error_text(whole.session);
  auto& w = std::get<session::Session::New>(whole.session->form);
  const auto whole_plan = session::plan_space(w.archive, w.destination, false, 0, false);
  ASSERT_TRUE(whole_plan) << error_text(whole_plan);
  EXPECT_TRUE(whole_plan->other_mode_possible);
  const std::vector<std::string> selections[] = {{"tree/sub"}, {"tree/a.txt", "tree/sub/deep/c.txt"}, {"tree/link"}};
  for (const std::vector<std::string>& selection : selections) {
    const std::string named = selection.front();
    auto resolved = session::resolve_archive_path(archive);
    ASSERT_TRUE(resolved);
    auto by_open = session::open({.archive = resolved->archive,
                                  .paths = resolved->paths,
                                  .selection = selection,
                                  .for_extraction = true,
                                  .archive_state = std::make_shared<storage::ReadStats>()});
    ASSERT_TRUE(by_open) << error_text(by_open);
    auto& n = std::get<session::Session::New>(by_open->form);
    const auto expected = session::plan_space(n.archive, n.destination, false, 1000, true);
    ASSERT_TRUE(expected) << error_text(expected);
    EXPECT_FALSE(expected->other_mode_possible) << named;
    const auto planned = session::plan_selection(w.archive, selection, w.destination, 1000);
    ASSERT_TRUE(planned) << error_text(planned);
    EXPECT_EQ(planned->required, expected->required) << named;
    EXPECT_EQ(planned->standard_need, expected->standard_need) << named;
    EXPECT_TRUE(planned->keep_archive) << named;
    EXPECT_FALSE(planned->other_mode_possible) << named;
    EXPECT_LT(planned->required, whole_plan->standard_need) << named;
  }
  const auto again = session::plan_space(w.archive, w.destination, false, 0, false);
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_EQ(again->standard_need, whole_plan->standard_need);
  EXPECT_EQ(again->in_place_need, whole_plan->in_place_need);
  EXPECT_EQ(error_text(session::plan_selection(w.archive, {"tree/none"}, w.destination, 0)),
            "'tree/none' is not in the archive. Run `kestrune list` on it to see its paths, and give one as listed. "
            "Nothing was modified");
}

// ============================================================ volume sets named one by one

TEST(SessionParts, FirstPartAmongTheGivenPaths) {
  TempDir dir;
  const std::string none =
      "none of the parts given is the first part of a split archive, such as game.7z.001, game.z01 or "
      "game.part1.rar. Give it too. Nothing was modified";
  EXPECT_EQ(error_text(session::find_split_first_part({})), none);
  EXPECT_EQ(error_text(session::find_split_first_part({dir / "game.7z.002"})), none);
  EXPECT_EQ(error_text(session::find_split_first_part({dir / "a.7z.001", dir / "b.7z.001"})),
            (dir / "a.7z.001").string() + " and " + (dir / "b.7z.001").string() +
                " are both first parts. Give the parts of one archive. Nothing was modified");
  auto r = session::find_split_first_part(
      {dir / "game.7z.003", dir / "game.7z.001", dir / "game.7z.001", dir / "game.7z.002", dir / "game.7z.002"});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->first, dir / "game.7z.001");
  const std::vector<fs::path> others{dir / "game.7z.003", dir / "game.7z.002", dir / "game.7z.002"};
  EXPECT_EQ(r->others, others);
}

TEST(SessionParts, VolumeListFromSeveralFolders) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  write_file(dir / "a" / "game.7z.001", "1");
  write_file(dir / "a" / "game.7z.002", "2");
  write_file(dir / "b" / "GAME.7Z.003", "3");
  write_file(dir / "b" / "game.7z.02", "x");
  write_file(dir / "b" / "game.7z.005", "5");

  auto list = session::build_parts_list(dir / "a" / "game.7z.001", {dir / "b" / "GAME.7Z.003"});
  ASSERT_TRUE(list) << error_text(list);
  // The part given keeps the spelling the user gave it.
  const std::vector<fs::path> want{dir / "a/game.7z.001", dir / "a/game.7z.002", dir / "b/GAME.7Z.003"};
  EXPECT_EQ(list->volumes, want);
  ASSERT_TRUE(list->next_name);
  EXPECT_EQ(*list->next_name, "game.7z.004");

  struct Case {
    std::vector<fs::path> given;
    std::string message;
  } cases[] = {
      {{dir / "b" / "game.7z.02"},
       (dir / "b/game.7z.02").string() + " is not a later volume of " + (dir / "a/game.7z.001").string()},
      {{dir / "a" / "game.7z.001"},
       (dir / "a/game.7z.001").string() + " is not a later volume of " + (dir / "a/game.7z.001").string()},
      {{dir / "b" / "game.7z.004"}, (dir / "b/game.7z.004").string() + " is not an available volume file"},
      {{dir / "b" / "game.7z.002", dir / "a" / "game.7z.002"},
       (dir / "b/game.7z.002").string() + " and " + (dir / "a/game.7z.002").string() +
           " are both given for the same volume. Give only one"},
      {{dir / "b" / "GAME.7Z.003"},  // b also holds another game.7z.002, found by name
       (dir / "a/game.7z.002").string() + " and " + (dir / "b/game.7z.002").string() +
           " are both named as one volume of this archive. Move one of them away. Nothing was modified"},
      {{dir / "b" / "game.7z.005"}, "The volumes given do not all belong to " + (dir / "a/game.7z.001").string()},
      {{dir / "b" / ".."}, "Select a volume file"},
  };
  for (Case& c : cases) {
    if (c.message.find("both named") != std::string::npos) write_file(dir / "b" / "game.7z.002", "other 2");
    if (c.message.find("both given") != std::string::npos) write_file(dir / "b" / "game.7z.002", "other 2");
    EXPECT_EQ(error_text(session::build_parts_list(dir / "a" / "game.7z.001", c.given)), c.message);
    fs::remove(dir / "b" / "game.7z.002");
  }
  EXPECT_EQ(error_text(session::build_parts_list(dir / "a" / "game.7z.002", {})),
            (dir / "a/game.7z.002").string() + " is not the first part of a split archive");
}

TEST(SessionParts, SplitZipWithOnePartMoved) {
  NEED_TOOLS("zip");
  TempDir dir;
  make_tree(dir / "src" / "tree");
  write_file(dir / "src" / "tree" / "noise.bin", random_bytes(200000, 3));
  fs::create_directories(dir / "set");
  fs::create_directories(dir / "other");
  ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -qry -s 64k ../set/game.zip tree").status, 0);
  ASSERT_TRUE(fs::exists(dir / "set" / "game.z02"));
  fs::create_directories(dir / "moved");
  fs::rename(dir / "set" / "game.z02", dir / "moved" / "game.z02");
  // Another set whose parts are named alike.
  ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -qry -s 64k ../other/other.zip tree").status, 0);

  const fs::path first = dir / "set" / "game.z01";
  // Found by name, the set lacks a part.
  auto by_name = open_archive(first, session::DestinationChoice::default_folder(), false);
  EXPECT_FALSE(by_name.session);

  auto opened = open_archive(first, session::DestinationChoice::default_folder(), false,
                             session::GivenParts{{dir / "moved" / "game.z02"}, false});
  ASSERT_TRUE(opened.session) << error_text(opened.session);
  ASSERT_TRUE(opened.session->is_new());
  engine::Session* a = opened.session->archive();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->storage->selected);
  ASSERT_TRUE(a->storage->bindings);
  EXPECT_EQ(a->storage->bindings->size(), a->storage->volumes->size());
  EXPECT_EQ((*a->storage->volumes)[1].path, dir / "moved" / "game.z02");
  EXPECT_GE(session::display_name(*a).find("game.z01 (+"), 0u);
  EXPECT_NE(session::display_name(*a).find(" more parts)"), std::string::npos);

  auto other = open_archive(first, session::DestinationChoice::default_folder(), false,
                            session::GivenParts{{dir / "other" / "other.z02"}, false});
  EXPECT_EQ(error_text(other.session),
            (dir / "other/other.z02").string() + " is not a later volume of " + first.string());

  fs::rename(dir / "set" / "game.zip", dir / "game.zip.away");
  auto no_zip = session::build_parts_list(first, {dir / "moved" / "game.z02"});
  EXPECT_EQ(error_text(no_zip), (dir / "set/game.zip").string() +
                                    " is missing. Put every volume in one folder and try again. Nothing was modified");
  ASSERT_FALSE(no_zip);
  EXPECT_TRUE(holds<storage::MissingVolume>(no_zip.error()));
}

TEST(SessionParts, AMissingLaterPieceIsNamedOnlyWhenTheDataRanOut) {
  TempDir dir;
  write_file(dir / "a.zip.001", std::string(100, 'x'));
  write_file(dir / "a.zip.002", std::string(100, 'y'));
  const fs::path first = dir / "a.zip.001";
  const journal::Paths paths = journal::paths_for_archive(first);
  const Error cut = Error::wrap(Damaged{}, Error::of(CutShort{"cut short"}));
  struct Row {
    const char* what;
    Error failure;
    bool named;
  };
  const Row rows[] = {
      {"cut short", cut, true},
      {"ran out of data", Error::io(IoKind::UnexpectedEof, "failed to fill whole buffer").context("reading"), true},
      {"an xz stream without its end", Error::of(EndsEarly{"missing the footer magic bytes"}), true},
      {"damage of another kind", Error::wrap(Damaged{}, Error("a header fails its checksum")), false},
      {"a missing volume", Error::wrap(storage::MissingVolume{dir / "a.zip.002", std::nullopt}, cut), false},
      {"a system error", Error::from_errno(EIO), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto named = session::missing_later_piece(r.failure, first, paths);
    ASSERT_EQ(named.has_value(), r.named);
    if (!named) continue;
    EXPECT_EQ(display(*named),
              "a.zip.003 was not found next to the first part or next to a part given. If the archive has more parts, "
              "give the path of the next one too. Nothing was modified");
    ASSERT_NE(find<storage::PartNotFound>(*named), nullptr);
    EXPECT_EQ(find<storage::PartNotFound>(*named)->next, dir / "a.zip.003");
  }
  // The piece after the last one there is named.
  write_file(dir / "a.zip.003", "z");
  const auto after_three = session::missing_later_piece(cut, first, paths);
  ASSERT_TRUE(after_three);
  ASSERT_NE(find<storage::PartNotFound>(*after_three), nullptr);
  EXPECT_EQ(find<storage::PartNotFound>(*after_three)->next, dir / "a.zip.004");
  fs::remove(dir / "a.zip.003");
  // A later part given instead of the first, the journal of a run: the
  // reader's error stands.
  EXPECT_FALSE(session::missing_later_piece(cut, dir / "a.zip.002", paths));
  write_file(paths.journal, "{}");
  EXPECT_FALSE(session::missing_later_piece(cut, first, paths));
}

TEST(SessionParts, ALaterPartGivenWithoutTheFirstNamesTheFirstAsMissing) {
  TempDir dir;
  write_file(dir / "v.part2.rar", "Rar!");
  write_file(dir / "w.zip.002", "PK");
  for (const auto& [later, first] : {std::pair{"v.part2.rar", "v.part1.rar"}, std::pair{"w.zip.002", "w.zip.001"}}) {
    SCOPED_TRACE(later);
    auto resolved = session::resolve_archive_path(dir / later);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(
        display(resolved.error()),
        (dir / first).string() + " is missing. Put every volume in one folder and try again. Nothing was modified");
    EXPECT_TRUE(holds<storage::MissingVolume>(resolved.error()));
  }
  // A later part that is not there either, or a first part there: resolved
  // as before, for the opening to report.
  EXPECT_TRUE(session::resolve_archive_path(dir / "x.part2.rar"));
  write_file(dir / "v.part1.rar", "Rar!");
  auto found = session::resolve_archive_path(dir / "v.part2.rar");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->archive, dir / "v.part1.rar");
}

// ============================================================ refusals before anything changes

TEST(SessionRefusals, ExactSentencesAndNothingChanged) {
  NEED_TOOLS("zip");
  TempDir dir;
  use_state_home(dir / "state");
  fs::create_directories(dir / "src" / "d");
  write_file(dir / "src" / "x.bin", "payload");
  write_file(dir / "src" / "d" / "inner.txt", "inner");
  write_file(dir / "src" / "game.zip", "an entry named like its archive");
  fs::create_directories(dir / "w");
  ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -qry ../w/game.zip.tmp x.bin d game.zip").status, 0);
  fs::rename(dir / "w" / "game.zip.tmp", dir / "w" / "game.zip");
  const fs::path archive = dir / "w" / "game.zip";
  const std::string before = read_file(archive);
  const fs::path out = dir / "w" / "game";

  struct Case {
    std::function<void()> arrange;
    session::DestinationChoice destination;
    std::string message;
  } cases[] = {
      {[&] {
         fs::create_directories(out);
         write_file(out / "x.bin.kestrune-part", "stale");
       },
       session::DestinationChoice::default_folder(),
       (out / "x.bin.kestrune-part").string() +
           " already exists. Kestrune may write 'x.bin' under that name while extracting and does not replace a "
           "file it did not create. Move it or choose another destination. Nothing was modified"},
      // What is found below a folder of the destination: only a folder that is
      // missing lets its entries go unasked.
      {[&] {
         fs::create_directories(out / "d");
         write_file(out / "d" / "inner.txt.kestrune-part", "stale");
       },
       session::DestinationChoice::default_folder(),
       (out / "d" / "inner.txt.kestrune-part").string() +
           " already exists. Kestrune may write 'd/inner.txt' under that name while extracting and does not replace "
           "a file it did not create. Move it or choose another destination. Nothing was modified"},
      {[&] { fs::create_directories(out / "d" / "inner.txt"); }, session::DestinationChoice::default_folder(),
       (out / "d" / "inner.txt").string() +
           " is a folder, but the archive has a file at that location. Move the folder or choose another destination"},
      {[&] {
         fs::create_directories(out);
         write_file(out / "d", "a file where a folder goes");
       },
       session::DestinationChoice::default_folder(),
       (out / "d").string() + " is a file, but the archive requires a folder at that location"},
      {[&] {
         fs::create_directories(dir / "elsewhere");
         fs::create_directories(out);
         fs::create_directory_symlink(dir / "elsewhere", out / "d");
       },
       session::DestinationChoice::default_folder(),
       (out / "d").string() + " is a link, and 'd/inner.txt' would be extracted through it. Nothing was modified"},
      {[] {}, session::DestinationChoice::as_given(dir / "w"),
       "'game.zip' would be extracted onto " + archive.string() +
           ", one of the archive's own files. Choose another destination. Nothing was modified"},
      {[&] { fs::create_directory_symlink(dir / "elsewhere", out); }, session::DestinationChoice::default_folder(),
       out.string() + " is a link, so files extracted there would land somewhere else. Remove the link, or choose the "
                      "destination folder. Nothing was modified"},
  };
  for (Case& c : cases) {
    fs::remove_all(out);
    fs::remove_all(dir / "elsewhere");
    fs::create_directories(dir / "elsewhere");
    c.arrange();
    const auto before_listing = listing(dir / "w");
    auto opened = open_archive(archive, c.destination);
    EXPECT_EQ(error_text(opened.session), c.message);
    EXPECT_EQ(read_file(archive), before);
    EXPECT_EQ(listing(dir / "w"), before_listing);
    EXPECT_TRUE(listing(dir / "elsewhere").empty());
  }
}

TEST(SessionRefusals, EntriesOntoTheArchiveInAFolderBelowTheDestination) {
  NEED_TOOLS("zip");
  TempDir dir;
  use_state_home(dir / "state");
  fs::create_directories(dir / "src" / "w");
  fs::create_directories(dir / "src" / "other");
  for (const char* name : {"w/game.zip", "w/Game.Zip.kestrune.old", "w/notes.txt", "other/game.zip"})
    write_file(dir / "src" / name, name);
  fs::create_directories(dir / "w");
  const fs::path archive = dir / "w" / "game.zip";
  const fs::path shown = fs::canonical(dir.path()) / "w";
  struct Case {
    std::string entries;
    std::string message;
  } cases[] = {
      {"other/game.zip w/notes.txt w/game.zip",
       "'w/game.zip' would be extracted onto " + (shown / "game.zip").string() +
           ", one of the archive's own files. Choose another destination. Nothing was modified"},
      {"w/notes.txt w/Game.Zip.kestrune.old",
       "'w/Game.Zip.kestrune.old' would be extracted onto " + (shown / "Game.Zip.kestrune.old").string() +
           ", one of the archive's own files. Choose another destination. Nothing was modified"},
      {"other/game.zip w/notes.txt", "(no error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    fs::remove(archive);
    ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -qr ../made.zip " + c.entries).status, 0);
    fs::rename(dir / "made.zip", archive);
    const std::string before = read_file(archive);
    auto opened = open_archive(archive, session::DestinationChoice::as_given(dir.path()));
    EXPECT_EQ(error_text(opened.session), c.message);
    EXPECT_EQ(read_file(archive), before);
  }
}

TEST(SessionRefusals, EntryPathLength) {
  NEED_TOOLS("python3");
  TempDir dir;
  // Entry names chosen so that destination + "/" + name is 4081 and 4082 bytes.
  const fs::path dest = dir / "out";
  const size_t base = dest.native().size() + 1;
  auto name_of_length = [](size_t n) {
    std::string s;
    while (s.size() + 201 < n) s += std::string(200, 'n') + "/";
    s += std::string(n - s.size(), 'f');
    return s;
  };
  for (size_t total : {size_t{4081}, size_t{4082}}) {
    const std::string name = name_of_length(total - base);
    const fs::path zip = dir / ("t" + std::to_string(total) + ".zip");
    ASSERT_EQ(
        run("python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],\"w\"); z.writestr(sys.argv[2],\"x\"); "
            "z.close()' " +
            q(zip) + " " + sh_quote(name))
            .status,
        0);
    auto opened = open_archive(zip, session::DestinationChoice::as_given(dest), false);
    if (total == 4081) {
      EXPECT_TRUE(opened.session) << error_text(opened.session);
    } else {
      EXPECT_EQ(error_text(opened.session), "'" + name + "' cannot be created in " + dest.string() +
                                                ": the full path would be longer than this system allows. The archive "
                                                "was not modified. Extract to a folder with a shorter path");
    }
  }
}

// ============================================================ opened, planned, started and run

namespace {

void extract_and_compare(const fs::path& archive, const fs::path& reference) {
  auto opened = open_archive(archive);
  ASSERT_TRUE(opened.session) << error_text(opened.session);
  ASSERT_TRUE(opened.session->is_new());
  auto& n = std::get<session::Session::New>(opened.session->form);
  EXPECT_EQ(n.destination, session::folder_name_for(archive));
  auto plan = session::plan_space(n.archive, n.destination, false, 0, false);
  ASSERT_TRUE(plan) << error_text(plan);
  EXPECT_TRUE(plan->fits);
  EXPECT_EQ(plan->required, plan->in_place_need);
  EXPECT_TRUE(plan->on_destination_drive);
  auto started = session::start_extraction(std::move(n.archive), opened.resolved.paths, n.destination, {});
  ASSERT_TRUE(started) << error_text(started);
  EXPECT_TRUE(fs::exists(opened.resolved.paths.journal));
  const fs::path destination = started->destination;
  auto outcome = run_engine(std::move(started->archive), std::move(started->journal), started->paths);
  ASSERT_EQ(outcome_text(outcome), "completed");
  auto diff = run("diff -r --no-dereference " + q(reference) + " " + q(destination));
  EXPECT_EQ(diff.status, 0) << diff.output;
  EXPECT_FALSE(fs::exists(archive));
  for (const auto& e : fs::directory_iterator(archive.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".kestrune"), std::string::npos) << e.path();
}

}  // namespace

TEST(SessionRun, ZipOfATreeMatchesUnzip) {
  NEED_TOOLS("zip", "unzip");
  TempDir dir;
  use_state_home(dir / "state");
  make_tree(dir / "src" / "tree");
  fs::create_directories(dir / "work");
  ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -qry ../work/t.zip tree").status, 0);
  ASSERT_EQ(run("unzip -q " + q(dir / "work/t.zip") + " -d " + q(dir / "ref")).status, 0);
  extract_and_compare(dir / "work" / "t.zip", dir / "ref");
}

TEST(SessionRun, TarOfATreeMatchesTar) {
  TempDir dir;
  use_state_home(dir / "state");
  make_tree(dir / "src" / "tree");
  fs::create_directories(dir / "work");
  fs::create_directories(dir / "ref");
  ASSERT_EQ(run("cd " + q(dir / "src") + " && tar -cf ../work/t.tar tree").status, 0);
  ASSERT_EQ(run("tar -xf " + q(dir / "work/t.tar") + " -C " + q(dir / "ref")).status, 0);
  extract_and_compare(dir / "work" / "t.tar", dir / "ref");
}

TEST(SessionRun, StartRefusesExistingFilesAndSelectionsThatCut) {
  TempDir dir;
  use_state_home(dir / "state");
  make_tree(dir / "src" / "tree");
  ASSERT_EQ(run("cd " + q(dir / "src") + " && tar -cf ../t.tar tree").status, 0);
  fs::create_directories(dir / "t" / "tree" / "sub");
  write_file(dir / "t" / "tree" / "a.txt", "mine");
  write_file(dir / "t" / "tree" / "sub" / "b.bin", "mine too");
  const std::string before = read_file(dir / "t.tar");
  auto opened = open_archive(dir / "t.tar");
  ASSERT_TRUE(opened.session) << error_text(opened.session);
  auto& n = std::get<session::Session::New>(opened.session->form);
  auto existing = session::find_existing_files(n.archive, n.destination);
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->size(), 2u);
  auto started = session::start_extraction(std::move(n.archive), opened.resolved.paths, n.destination, {});
  ASSERT_FALSE(started);
  const std::string first = (n.destination / (*existing)[0]).string();
  EXPECT_EQ(display(started.error()), first +
                                          " and 1 other file already exist. Existing files are only replaced when "
                                          "that is requested. Move the files or choose another destination. "
                                          "Nothing was modified");
  EXPECT_FALSE(fs::exists(opened.resolved.paths.journal));
  EXPECT_EQ(read_file(dir / "t.tar"), before);
  EXPECT_EQ(session::existing_files_text("/d", {"a"}), "/d/a already exists");
  EXPECT_EQ(session::existing_files_text("/d", {"a", "b", "c", "d", "e"}), "/d/a and 4 other files already exist");

  auto record =
      session::replace_record({"a.txt", "sub/b.bin"}, session::ReplacePolicy{{"sub/./b.bin", "zzz"}, {"zzz"}});
  EXPECT_EQ(record.keep, std::vector<fs::path>{"sub/./b.bin"});
  EXPECT_TRUE(record.both.empty());
  EXPECT_FALSE(record.moved);
}

// Files in the way are listed only when they could be moved aside.
TEST(SessionRun, ExistingFilesAreListedOnlyWhenTheyCanBeMovedAside) {
  TempDir dir;
  use_state_home(dir / "state");
  make_tree(dir / "src" / "tree");
  ASSERT_EQ(run("cd " + q(dir / "src") + " && tar -cf ../t.tar tree").status, 0);
  auto opened = open_archive(dir / "t.tar");
  ASSERT_TRUE(opened.session) << error_text(opened.session);
  auto& n = std::get<session::Session::New>(opened.session->form);
  const fs::path holding = n.destination / ".kestrune-replaced";
  struct Case {
    std::string name;
    bool user_file;
    bool leftover_holding_folder;
    std::string result;
  } cases[] = {
      {"nothing in the way", false, false, "[]"},
      {"an old holding folder is not looked at with nothing in the way", false, true, "[]"},
      {"a file in the way", true, false, "[tree/a.txt]"},
      {"a file in the way and an old holding folder", true, true,
       holding.string() + " already exists, so existing files cannot be moved there. It may hold files replaced by an "
                          "earlier extraction; move its contents elsewhere, delete it, then try again. Nothing was "
                          "modified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(n.destination);
    fs::create_directories(n.destination / "tree");
    if (c.user_file) write_file(n.destination / "tree/a.txt", "mine");
    if (c.leftover_holding_folder) fs::create_directories(holding);
    auto existing = session::find_existing_files(n.archive, n.destination);
    std::string got = existing ? "[" : display(existing.error());
    if (existing)
      for (size_t i = 0; i < existing->size(); ++i) got += (i ? ", " : "") + (*existing)[i].string();
    if (existing) got += "]";
    EXPECT_EQ(got, c.result);
    if (c.user_file) {
      EXPECT_EQ(read_file(n.destination / "tree/a.txt"), "mine");
    }
  }
}

TEST(SessionRun, StoppedRunNeedsTheRecordOfItsStart) {
  NEED_TOOLS("zip", "unzip");
  TempDir dir;
  make_tree(dir / "src" / "tree");
  for (int i = 0; i < 6; ++i)
    write_file(dir / "src" / "tree" / ("big" + std::to_string(i)), random_bytes(3 << 20, 100 + i));
  fs::create_directories(dir / "work");
  ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -qry -0 ../work/t.zip tree").status, 0);
  ASSERT_EQ(run("unzip -q " + q(dir / "work/t.zip") + " -d " + q(dir / "ref")).status, 0);
  const fs::path archive = dir / "work" / "t.zip";
  const uint64_t original_size = fs::file_size(archive);

  use_state_home(dir / "first");
  {
    auto opened = open_archive(archive);
    ASSERT_TRUE(opened.session) << error_text(opened.session);
    auto& n = std::get<session::Session::New>(opened.session->form);
    auto started = session::start_extraction(std::move(n.archive), opened.resolved.paths, n.destination, {});
    ASSERT_TRUE(started) << error_text(started);
    // A reserve that leaves a few MiB free makes the run commit in several
    // batches; the stop comes with the first cut.
    auto free = platform::free_space(dir.path());
    ASSERT_TRUE(free);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto outcome = run_engine(
        std::move(started->archive), std::move(started->journal), started->paths, stop,
        [stop](uint64_t) { stop->store(true); }, *free - (8u << 20));
    ASSERT_EQ(outcome_text(outcome), "paused");
  }
  // Stopped part way: some entries are out, and the archive was cut behind them.
  EXPECT_LT(fs::file_size(archive), original_size);
  EXPECT_TRUE(fs::exists(session::folder_name_for(archive) / "tree"));
  ASSERT_TRUE(fs::exists(archive.string() + ".kestrune"));
  const auto before = listing(dir / "work");

  use_state_home(dir / "second");
  {
    auto opened = open_archive(archive);
    const fs::path out = session::folder_name_for(archive);
    const std::string j = archive.string() + ".kestrune", t = archive.string() + ".kestrune-tail",
                      f = archive.string() + ".kestrune-folders";
    const std::string files = fs::exists(f) ? j + ", " + t + " and " + f : j + " and " + t;
    EXPECT_EQ(error_text(opened.session),
              archive.string() + " has progress files next to it for an extraction to " + out.string() +
                  ", but Kestrune on this computer has no record of starting it, so they were not used. The record "
                  "is not in this run's state folder, " +
                  (dir / "second" / "kestrune").string() +
                  ": Kestrune keeps it in the state folder of the user who started the extraction "
                  "($XDG_STATE_HOME/kestrune, or else ~/.local/state/kestrune). Resuming the extraction and undoing "
                  "it with `kestrune restore` both need that record: run the command as that user, with sudo only "
                  "if it was started with sudo, or with that state folder (XDG_STATE_HOME or HOME set as they were "
                  "for that run). Keep " +
                  files +
                  ": once part of an archive is extracted, what is left of it cannot be read without them. "
                  "Nothing was modified");
    EXPECT_NE(find<session::UnrecordedRun>(opened.session.error()), nullptr);
    EXPECT_EQ(listing(dir / "work"), before);
  }

  use_state_home(dir / "first");
  {
    auto opened = open_archive(archive);
    ASSERT_TRUE(opened.session) << error_text(opened.session);
    ASSERT_TRUE(std::holds_alternative<session::Session::Resumed>(opened.session->form));
    auto& r = std::get<session::Session::Resumed>(opened.session->form);
    auto plan = session::plan_space(r.archive, r.journal.output, true, 0, false);
    ASSERT_TRUE(plan) << error_text(plan);
    EXPECT_FALSE(plan->other_mode_possible);
    ASSERT_TRUE(session::check_destination(r.archive, r.journal, opened.resolved.paths));
    const fs::path out = r.journal.output;
    auto outcome = run_engine(std::move(r.archive), std::move(r.journal), opened.resolved.paths);
    ASSERT_EQ(outcome_text(outcome), "completed");
    auto diff = run("diff -r --no-dereference " + q(dir / "ref") + " " + q(out));
    EXPECT_EQ(diff.status, 0) << diff.output;
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(archive.string() + ".kestrune"));
  }
}

// A file that appears at an entry's path after the start is the user's, on a
// fresh run as on a resumed one (whose journal records no replace policy).
TEST(SessionRun, AFileThatAppearsAtAnEntryPathIsNeverRenamedOver) {
  NEED_TOOLS("zip");
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed" : "fresh");
    TempDir dir;
    use_state_home(dir / "state");
    // More entries than one batch holds (three batches of at most 16 units),
    // so a stop after the first cut leaves the archive's first entry
    // (extracted last) to do.
    ScopedThresholds lowered(batches_of(16));
    fs::create_directories(dir / "src");
    ASSERT_EQ(
        run("cd " + q(dir / "src") + " && for k in $(seq -f %04g 1 40); do echo \"entry $k\" > f$k.txt; done").status,
        0);
    fs::create_directories(dir / "work");
    ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -q ../work/t.zip f*.txt").status, 0);
    const fs::path archive = dir / "work" / "t.zip";
    auto opened = open_archive(archive);
    ASSERT_TRUE(opened.session) << error_text(opened.session);
    auto& n = std::get<session::Session::New>(opened.session->form);
    auto started = session::start_extraction(std::move(n.archive), opened.resolved.paths, n.destination, {});
    ASSERT_TRUE(started) << error_text(started);
    const fs::path out = started->destination;
    const fs::path user_file = out / "f0001.txt";
    const std::string mine = "the user's own file, not the archive's\n";

    engine::Session archive_session = std::move(started->archive);
    journal::Journal journal = std::move(started->journal);
    if (resumed) {
      auto stop = std::make_shared<std::atomic<bool>>(false);
      auto first = run_engine(std::move(archive_session), std::move(journal), started->paths, stop,
                              [stop](uint64_t) { stop->store(true); });
      ASSERT_EQ(outcome_text(first), "paused");
      auto again = open_archive(archive);
      ASSERT_TRUE(again.session) << error_text(again.session);
      ASSERT_TRUE(std::holds_alternative<session::Session::Resumed>(again.session->form));
      auto& r = std::get<session::Session::Resumed>(again.session->form);
      ASSERT_TRUE(session::check_destination(r.archive, r.journal, again.resolved.paths));
      // Batches decoded ahead of the first cut may have written it; nothing
      // uncommitted is left once the run has paused and been reopened.
      ASSERT_FALSE(fs::exists(user_file)) << "the first entry is extracted last";
      archive_session = std::move(r.archive);
      journal = std::move(r.journal);
    }
    fs::create_directories(out);
    write_file(user_file, mine);
    auto outcome = run_engine(std::move(archive_session), std::move(journal), opened.resolved.paths);
    EXPECT_EQ(outcome_text(outcome),
              "failed: extracting 'f0001.txt': " + user_file.string() +
                  " already exists, and Kestrune does not replace a file it did not create. Move it, then run the "
                  "extraction again");
    EXPECT_EQ(read_file(user_file), mine);
    EXPECT_TRUE(fs::exists(opened.resolved.paths.journal)) << "the extraction can go on once the file is moved";
  }
}

// ============================================================ a plan that does not fit

namespace {

constexpr const char* CHILD_ENV = "KESTRUNE_SESSION_TEST_CHILD";

}  // namespace

// Runs inside a private mount namespace with an 8 MiB tmpfs at DIR/small;
// started by SessionPlan.StoredZipLargerThanTheDrive.
TEST(SessionChild, PlanOnSmallDrive) {
  const char* action = std::getenv(CHILD_ENV);
  if (!action || std::string(action) != "small") GTEST_SKIP() << "runs only as the child of another test";
  const fs::path dir = std::getenv("KESTRUNE_SESSION_TEST_DIR");
  use_state_home(dir / "state");
  const fs::path archive = dir / "big.zip";
  const std::string before = read_file(archive);
  auto opened = open_archive(archive, session::DestinationChoice::as_given(dir / "small" / "out"));
  ASSERT_TRUE(opened.session) << error_text(opened.session);
  auto& n = std::get<session::Session::New>(opened.session->form);
  auto plan = session::plan_space(n.archive, n.destination, false, 0, false);
  ASSERT_TRUE(plan) << error_text(plan);
  EXPECT_FALSE(plan->fits);
  EXPECT_FALSE(plan->on_destination_drive);
  EXPECT_LE(plan->available, 8u << 20);
  EXPECT_GE(plan->required, 10'000'000u);
  EXPECT_EQ(plan->required, plan->in_place_need);
  // Started anyway (a front end would have stopped at the plan), the run
  // refuses for want of room before it cuts anything.
  auto started = session::start_extraction(std::move(n.archive), opened.resolved.paths, n.destination, {});
  ASSERT_TRUE(started) << error_text(started);
  auto outcome = run_engine(std::move(started->archive), std::move(started->journal), started->paths);
  ASSERT_TRUE(std::holds_alternative<engine::Failed>(outcome)) << outcome_text(outcome);
  EXPECT_TRUE(holds<NoRoom>(std::get<engine::Failed>(outcome).error)) << outcome_text(outcome);
  EXPECT_EQ(read_file(archive), before);
}

TEST(SessionPlan, StoredZipLargerThanTheDrive) {
  NEED_TOOLS("zip", "unshare");
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  TempDir dir;
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "small");
  write_file(dir / "src" / "random.bin", random_bytes(10'000'000, 11));
  ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -q -0 ../big.zip random.bin").status, 0);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto child = run("unshare -m sh -c " + sh_quote("mount -t tmpfs -o size=8m tmpfs " + q(dir / "small") + " && " +
                                                  CHILD_ENV + "=small KESTRUNE_SESSION_TEST_DIR=" + q(dir.path()) +
                                                  " " + q(self) + " --gtest_filter=SessionChild.PlanOnSmallDrive"));
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

// ============================================================ destination scan

namespace {

archive::Unit unit_of(uint64_t start, std::vector<std::pair<std::string, archive::EntryKind>> entries) {
  archive::Unit u;
  u.start = start;
  for (auto& [path, kind] : entries) {
    archive::UnitEntry e;
    e.path = path;
    e.kind = kind;
    e.size = 10;
    u.entries.push_back(e);
  }
  return u;
}

}  // namespace

TEST(SessionScan, StaleFilesOfAStartedRunAreRemoved) {
  TempDir dir;
  const fs::path d = dir / "d";
  fs::create_directories(d / "sub");
  write_file(d / "resumed.bin.kestrune-part", std::string(10000, 'p'));
  write_file(d / "sub" / "next.bin.kestrune-part", "stale");
  write_file(d / "sub" / "next.bin", "not the entry's 10 bytes");
  write_file(d / "keep.txt", "not ours");
  engine::Session s;
  s.units.push_back(unit_of(200, {{"resumed.bin", archive::EntryKind::File}}));
  s.units.push_back(unit_of(100, {{"sub/next.bin", archive::EntryKind::File}, {"sub", archive::EntryKind::Folder}}));
  stream::Resume resume;
  resume.unit = 200;
  resume.written = 4096;
  s.resume = resume;
  auto in_the_way = [&](bool include_resumed) {
    auto r = session::scan_destination(s, d, include_resumed, nullptr);
    EXPECT_TRUE(r) << error_text(r);
    return r ? r->in_the_way : std::vector<fs::path>{};
  };

  // Not through the engine yet: nothing is collected or removed.
  EXPECT_EQ(in_the_way(false), std::vector<fs::path>{});
  EXPECT_TRUE(fs::exists(d / "sub" / "next.bin.kestrune-part"));

  s.moved_aside = true;
  // 10000 bytes with 4096 recorded: 12288 - 4096 by size, at most what is allocated beyond 4096.
  struct stat st;
  ASSERT_EQ(::stat((d / "resumed.bin.kestrune-part").c_str(), &st), 0);
  const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  EXPECT_EQ(engine::current_part_paths(s, d), std::min<uint64_t>(8192, allocated > 4096 ? allocated - 4096 : 0));

  // A file of another size at an entry's final path is not the stopped run's:
  // it is reported, and nothing at all is removed.
  EXPECT_EQ(in_the_way(false), std::vector<fs::path>{"sub/next.bin"});
  EXPECT_EQ(read_file(d / "sub" / "next.bin"), "not the entry's 10 bytes");
  EXPECT_TRUE(fs::exists(d / "sub" / "next.bin.kestrune-part"));

  // A file beside the working file the resume continues is not the run's either.
  write_file(d / "resumed.bin", "the user's");
  fs::remove(d / "sub" / "next.bin");
  EXPECT_EQ(in_the_way(false), std::vector<fs::path>{"resumed.bin"});
  fs::remove(d / "resumed.bin");

  // An empty file is what a power cut leaves of a file the run moved into
  // place before its data reached the disk: it goes with the working files.
  write_file(d / "sub" / "next.bin", "");
  EXPECT_EQ(in_the_way(false), std::vector<fs::path>{});
  EXPECT_TRUE(fs::exists(d / "resumed.bin.kestrune-part"));
  EXPECT_FALSE(fs::exists(d / "sub" / "next.bin.kestrune-part"));
  EXPECT_FALSE(fs::exists(d / "sub" / "next.bin"));
  EXPECT_TRUE(fs::exists(d / "keep.txt"));

  // With the resumed entry included, its working file goes too.
  EXPECT_EQ(in_the_way(true), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(d / "resumed.bin.kestrune-part"));
}

TEST(SessionScan, SpellingsAreComparedInNfc) {
  TempDir dir;
  const std::string composed = "caf\xC3\xA9.txt";     // U+00E9
  const std::string decomposed = "cafe\xCC\x81.txt";  // e + U+0301
  write_file(dir / decomposed, "x");
  write_file(dir / "README.TXT.kestrune-part", "x");
  EXPECT_TRUE(session::check_spellings(dir.path(), {dir / composed}));
  EXPECT_EQ(error_text(session::check_spellings(dir.path(), {dir / "readme.txt.kestrune-part"})),
            (dir / "readme.txt.kestrune-part").string() +
                " is spelled differently on disk than in the archive, so it was not made by this extraction and is "
                "left alone. Move it out of the way, then run the command again");
  EXPECT_TRUE(fs::exists(dir / "README.TXT.kestrune-part"));
  EXPECT_EQ(session::nfc(decomposed), composed);
}

TEST(SessionScan, LinksOnTheWayAreCheckedOncePerFolder) {
  TempDir dir;
  fs::create_directories(dir / "d" / "a");
  fs::create_directories(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "d" / "a" / "b");
  fs::create_symlink(dir / "target", dir / "d" / "self");
  const std::vector<archive::Unit> units{
      unit_of(0, {{"x/y.txt", archive::EntryKind::File}, {"self", archive::EntryKind::File}}),
      unit_of(1, {{"a/b/c.txt", archive::EntryKind::File}})};
  EXPECT_EQ(
      error_text(session::refuse_paths_through_links(units, dir / "d")),
      (dir / "d/a/b").string() + " is a link, and 'a/b/c.txt' would be extracted through it. Nothing was modified");
}

// ============================================================ resume checks

TEST(SessionResume, SelectionAgainstTheRecordedOne) {
  journal::Journal j;
  EXPECT_EQ(error_text(session::check_resume_selection(j, {})),
            "this archive is partially extracted with every entry selected. Resume it without choosing entries, or "
            "run restore first. Nothing was modified");
  j.only = std::vector<fs::path>{"docs"};
  EXPECT_TRUE(session::check_resume_selection(j, {"docs", "./docs/readme.txt"}));
  EXPECT_EQ(error_text(session::check_resume_selection(j, {"doc"})),
            "this archive is partially extracted with other entries selected, and 'doc' is not one of them. Resume it "
            "without choosing entries to finish those, or run restore first. Nothing was modified");
}

TEST(SessionResume, VolumesAndOutputFolder) {
  TempDir dir;
  write_file(dir / "g.7z.002", "2");
  journal::Journal j;
  j.parts = {{dir / "g.7z.001", 100}, {dir / "g.7z.002", 100}, {dir / "g.7z.003", 100}};
  j.committed_len = 150;
  j.output = dir / "out";
  j.version = 3;
  EXPECT_EQ(error_text(session::check_volumes_present(j)),
            (dir / "g.7z.001").string() + " was moved or deleted during the extraction, but " +
                (dir / "g.7z.002").string() +
                " and the rest of the archive still need it. Put it back to resume. "
                "Nothing was modified");
  j.committed_len = 100;  // the second volume's data is all extracted
  EXPECT_TRUE(session::check_volumes_present(j));
  j.version = 13;
  EXPECT_EQ(error_text(session::check_volumes_present(j)),
            (dir / "g.7z.001").string() +
                " is missing and the extraction has work left. Put the first volume back "
                "to resume. Nothing was modified");

  j.committed_len = 300;  // nothing extracted yet
  EXPECT_TRUE(session::check_output_folder_present(j));
  j.committed_len = 200;
  EXPECT_EQ(error_text(session::check_output_folder_present(j)),
            (dir / "out").string() +
                " is missing, and it holds the entries already extracted. If it was moved or "
                "renamed, put it back to resume. Nothing was modified");
  fs::create_directories(dir / "out");
  EXPECT_TRUE(session::check_output_folder_present(j));
}

// An extraction stopped part way, then its archive or its journal changed
// before the next run: each change is refused when the archive is reopened,
// with the archive, the journal and the destination as they were. Put back as
// the stop left it, the same archive resumes to the whole tree.
TEST(SessionResume, AChangedArchiveOrJournalIsRefusedBeforeAnythingIsCut) {
  NEED_TOOLS("zip", "unzip");
  enum class Change {
    None,
    CommittedLenBelowByOne,
    CommittedLenToZero,
    OtherBytes,
    OtherBytesAtFullLength,
    OriginalBytes,
    OriginalBytesPunchedPastCut,
    HardLink
  };
  struct Case {
    const char* name;
    const char* kind;  // zip, tar or tar.gz
    Change change;
    std::string refusal;  // a regular expression; empty: the resume completes
  };
  const std::string other_bytes =
      " is not the archive this extraction began on: its bytes at [0-9]+ are not the ones it held when the extraction "
      "started. Put the original archive back to resume. Nothing was modified";
  const Case cases[] = {
      {"committed_len edited below the cut", "zip", Change::CommittedLenBelowByOne,
       "the journal of ARCHIVE records the archive as cut to [0-9]+ bytes, where none of its entries starts. The "
       "archive will not be modified"},
      {"committed_len edited to the archive's start", "tar.gz", Change::CommittedLenToZero,
       "the journal of ARCHIVE records the archive as cut to 0 bytes, which leaves none of its entries, but not the "
       "extraction as complete. The archive will not be modified"},
      {"a ZIP overwritten in place at the length the cut left", "zip", Change::OtherBytes, "ARCHIVE" + other_bytes},
      {"a ZIP overwritten in place at its first length, as after a missed cut", "zip", Change::OtherBytesAtFullLength,
       "ARCHIVE" + other_bytes},
      {"a partial tar overwritten in place", "tar", Change::OtherBytes, "ARCHIVE" + other_bytes},
      {"a compressed tar overwritten in place", "tar.gz", Change::OtherBytes, "ARCHIVE" + other_bytes},
      {"a hard link added", "zip", Change::HardLink,
       "ARCHIVE has another hard link, which extracting in place would empty as well. Remove the other link to "
       "resume. Nothing was modified"},
      {"the original bytes put back, as after a missed cut", "zip", Change::OriginalBytes, ""},
      {"the original bytes put back with a hole past the cut, as after a missed cut behind punches", "zip",
       Change::OriginalBytesPunchedPastCut, ""},
      {"a partial tar left as it was", "tar", Change::None, ""},
  };
  // More entries than one batch holds (two batches of at most 16 units), so
  // a stop after the first cut leaves some of them; the other archives hold
  // the same names with more bytes, which compress less, so that they are the
  // longer ones.
  ScopedThresholds lowered(batches_of(16));
  TempDir made;
  for (const auto& [tree, line] : {std::pair{"src", "entry $k"}, {"other", "other $k $RANDOM $RANDOM $RANDOM"}}) {
    fs::create_directories(made / tree);
    ASSERT_EQ(run("cd " + q(made / tree) + " && for k in $(seq -w 1 20); do echo \"" + line + "\" > f$k.txt; done &&" +
                  " zip -q ../" + tree + ".zip f*.txt && tar -cf ../" + tree + ".tar f*.txt && tar -czf ../" + tree +
                  ".tar.gz f*.txt")
                  .status,
              0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    use_state_home(dir / "state");
    fs::create_directories(dir / "work");
    const std::string kind = c.kind;
    const fs::path archive = dir / "work" / ("t." + kind);
    const fs::path original = made / ("src." + kind);
    const fs::path other = made / ("other." + kind);
    fs::copy_file(original, archive);

    auto opened = open_archive(archive);
    ASSERT_TRUE(opened.session) << error_text(opened.session);
    auto& n = std::get<session::Session::New>(opened.session->form);
    auto started = session::start_extraction(std::move(n.archive), opened.resolved.paths, n.destination, {});
    ASSERT_TRUE(started) << error_text(started);
    const fs::path out = started->destination;
    // A compressed tar is one unit: its run is stopped before it commits.
    auto stop = std::make_shared<std::atomic<bool>>(kind == "tar.gz");
    auto first = run_engine(std::move(started->archive), std::move(started->journal), started->paths, stop,
                            [stop](uint64_t) { stop->store(true); });
    ASSERT_EQ(outcome_text(first), "paused");
    const journal::Paths& paths = opened.resolved.paths;
    if (kind != "tar.gz") {
      ASSERT_LT(fs::file_size(archive), fs::file_size(original)) << "the first cut was made";
    }
    fs::create_directories(out);

    const std::string cut_length = std::to_string(fs::file_size(archive));
    const std::string full_length = std::to_string(fs::file_size(original));
    auto edit_committed_len = [&](const std::string& to) {
      const std::string text = read_file(paths.journal);
      const std::regex member("\"committed_len\":[0-9]+");
      std::smatch found;
      ASSERT_TRUE(std::regex_search(text, found, member)) << text;
      std::string value = to;
      if (to.empty()) value = std::to_string(std::stoull(found.str().substr(16)) - 1);
      // Saved as a run would save it, so that the checks past the journal's own sum refuse it.
      const auto edited = journal::decode(std::regex_replace(text, member, "\"committed_len\":" + value));
      ASSERT_TRUE(edited);
      write_file(paths.journal, journal::file_text(*edited).value());
    };
    switch (c.change) {
      case Change::None:
        break;
      case Change::CommittedLenBelowByOne:
        edit_committed_len("");
        break;
      case Change::CommittedLenToZero:
        edit_committed_len("0");
        break;
      case Change::OtherBytes:
        ASSERT_EQ(run("head -c " + cut_length + " " + q(other) + " > " + q(archive)).status, 0);
        break;
      case Change::OtherBytesAtFullLength:
        ASSERT_EQ(run("head -c " + full_length + " " + q(other) + " > " + q(archive)).status, 0);
        break;
      case Change::OriginalBytes:
        ASSERT_EQ(run("cat " + q(original) + " > " + q(archive)).status, 0);
        break;
      case Change::OriginalBytesPunchedPastCut:
        ASSERT_EQ(
            run("cat " + q(original) + " > " + q(archive) + " && fallocate --punch-hole --offset " + cut_length +
                " --length " + std::to_string(fs::file_size(original) - std::stoull(cut_length)) + " " + q(archive))
                .status,
            0);
        break;
      case Change::HardLink:
        fs::create_hard_link(archive, dir / "backup.zip");
        break;
    }
    ASSERT_GE(fs::file_size(other), fs::file_size(original)) << "the other archive covers every length";
    const std::string archive_before = read_file(archive);
    const std::string journal_before = read_file(paths.journal);
    const auto destination_before = listing(out);

    auto again = open_archive(archive);
    if (!c.refusal.empty()) {
      const std::string expected = std::regex_replace(c.refusal, std::regex("ARCHIVE"), archive.string());
      EXPECT_TRUE(std::regex_match(error_text(again.session), std::regex(expected))) << error_text(again.session);
      EXPECT_EQ(fs::file_size(archive), archive_before.size());
      EXPECT_TRUE(read_file(archive) == archive_before) << "the archive is byte for byte the same";
      EXPECT_TRUE(read_file(paths.journal) == journal_before) << "the journal is the same";
      EXPECT_EQ(listing(out), destination_before) << "nothing was extracted";
      continue;
    }
    ASSERT_TRUE(again.session) << error_text(again.session);
    auto& r = std::get<session::Session::Resumed>(again.session->form);
    ASSERT_TRUE(session::check_destination(r.archive, r.journal, paths));
    ASSERT_EQ(outcome_text(run_engine(std::move(r.archive), std::move(r.journal), paths)), "completed");
    auto diff = run("diff -r " + q(made / "src") + " " + q(out));
    EXPECT_EQ(diff.status, 0) << diff.output;
    EXPECT_FALSE(fs::exists(archive));
  }
}

TEST(SessionRun, StartRefusalsComeBeforeAnythingIsWritten) {
  TempDir dir;
  use_state_home(dir / "state");
  make_tree(dir / "src" / "tree");
  ASSERT_EQ(run("cd " + q(dir / "src") + " && tar -cf ../t.tar tree").status, 0);
  const fs::path archive = dir / "t.tar";
  const std::string before = read_file(archive);
  struct Case {
    bool for_extraction;
    std::optional<std::vector<std::string>> selection;
    session::StartRequest request;
    std::string message;
  } cases[] = {
      {true,
       std::nullopt,
       {.leave_archive = true},
       "this front end has not said it deletes archives itself (session::front_end_deletes_archives). Nothing was "
       "modified"},
      {false,
       std::nullopt,
       {},
       archive.string() + " can't be cut through a handle that only reads; extract it with the archive kept. Nothing "
                          "was modified"},
      {true,
       std::vector<std::string>{"tree/a.txt"},
       {},
       "only some entries are selected, and those are extracted only while the archive is kept. Nothing was "
       "modified"},
  };
  for (Case& c : cases) {
    auto resolved = session::resolve_archive_path(archive);
    ASSERT_TRUE(resolved);
    auto s = session::open({.archive = resolved->archive,
                            .paths = resolved->paths,
                            .selection = c.selection,
                            .for_extraction = c.for_extraction,
                            .archive_state = std::make_shared<storage::ReadStats>()});
    ASSERT_TRUE(s) << error_text(s);
    auto& n = std::get<session::Session::New>(s->form);
    auto started = session::start_extraction(std::move(n.archive), resolved->paths, n.destination, c.request);
    EXPECT_EQ(error_text(started), c.message);
    EXPECT_FALSE(fs::exists(resolved->paths.journal));
    EXPECT_FALSE(fs::exists(dir / "state" / "kestrune"));
    EXPECT_EQ(read_file(archive), before);
  }
}

// ---- the password source

namespace {

// A question with scripted answers that records what it was told.
class ScriptedQuery final : public session::PasswordQuery {
 public:
  explicit ScriptedQuery(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  std::optional<std::string> ask(const session::PasswordAsked& asked) override {
    told += asked.incorrect ? "ask(incorrect) " : "ask ";
    if (next_ >= answers_.size()) return std::nullopt;
    return answers_[next_++];
  }
  void refused(const session::PasswordRefused& r) override {
    told += std::string("refused(") + (r.incorrect ? "incorrect" : "missing") + (r.remembered ? ",remembered" : "") +
            (r.asking ? ",asking" : "") + ") ";
  }
  void accepted(const std::string& p) override { told += "accepted(" + p + ") "; }
  std::string told;

 private:
  std::vector<std::string> answers_;
  size_t next_ = 0;
};

// Matches every entry, counting its calls.
class EveryEntry final : public session::EntryMatcher {
 public:
  Result<std::vector<std::string>> choose(const engine::Session& a) override {
    ++chosen;
    std::vector<std::string> paths;
    for (const archive::EntryView e : a.units.entries()) paths.emplace_back(e.path);
    return paths;
  }
  Result<void> agree(const journal::Journal&, const engine::Session&) override { return {}; }
  int chosen = 0;
};

}  // namespace

TEST(SessionPassword, SourceTriesGivenRememberedThenAsks) {
  TempDir dir;
  write_file(dir.path() / "f", "secret data\n");
  const auto made = run("cd " + sh_quote(dir.path().native()) + " && zip -q -P secret e.zip f");
  ASSERT_EQ(made.status, 0) << made.output;
  struct Row {
    std::optional<std::string> given;
    std::optional<std::string> remembered;
    std::vector<std::string> answers;
    std::optional<unsigned> most_asks;
    bool opens;
    std::string told;
  };
  const std::vector<Row> rows{
      {"secret", std::nullopt, {}, 3, true, ""},
      {"x", "secret", {}, 3, true, "refused(incorrect,asking) accepted(secret) "},
      {std::nullopt, "y", {"z", "secret"}, 3, true,
       "refused(missing,asking) refused(incorrect,remembered,asking) ask(incorrect) refused(incorrect,asking) "
       "ask(incorrect) accepted(secret) "},
      {std::nullopt, std::nullopt, {"secret"}, 0, false, "refused(missing) "},
      {"x", std::nullopt, {"a", "b"}, 2, false,
       "refused(incorrect,asking) ask(incorrect) refused(incorrect,asking) ask(incorrect) refused(incorrect) "},
      {std::nullopt, std::nullopt, {}, std::nullopt, false, "refused(missing,asking) ask "},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    auto resolved = session::resolve_archive_path(dir.path() / "e.zip");
    ASSERT_TRUE(resolved);
    ScriptedQuery query(r.answers);
    session::PasswordSource source;
    source.given = r.given;
    source.remembered = r.remembered;
    source.query = &query;
    source.most_asks = r.most_asks;
    auto s = session::open_and_prove({.archive = resolved->archive,
                            .paths = resolved->paths,
                            .password = std::move(source),
                            .archive_state = std::make_shared<storage::ReadStats>()});
    EXPECT_EQ(s.has_value(), r.opens) << "row " << i << ": " << error_text(s);
    EXPECT_EQ(query.told, r.told) << "row " << i;
    if (s) EXPECT_EQ(s->password, std::optional<std::string>("secret")) << "row " << i;
    else EXPECT_TRUE(find<WrongPassword>(s.error()) || find<PasswordNeeded>(s.error())) << "row " << i;
  }
}

// A matcher of the entries works on the one opening: a wrong password is
// refused once, and the entries are matched once it is proven.
TEST(SessionPassword, MatcherRunsAfterTheProof) {
  TempDir dir;
  write_file(dir.path() / "f", "secret data\n");
  const auto made = run("cd " + sh_quote(dir.path().native()) + " && zip -q -P secret e.zip f");
  ASSERT_EQ(made.status, 0) << made.output;
  auto resolved = session::resolve_archive_path(dir.path() / "e.zip");
  ASSERT_TRUE(resolved);
  ScriptedQuery query({"secret"});
  EveryEntry matcher;
  session::PasswordSource source;
  source.given = "x";
  source.query = &query;
  auto s = session::open_and_prove({.archive = resolved->archive,
                          .paths = resolved->paths,
                          .destination = session::DestinationChoice::no_link(dir.path() / "out"),
                          .for_extraction = true,
                          .password = std::move(source),
                          .archive_state = std::make_shared<storage::ReadStats>(),
                          .matcher = &matcher});
  ASSERT_TRUE(s) << error_text(s);
  EXPECT_EQ(query.told, "refused(incorrect,asking) ask(incorrect) accepted(secret) ");
  EXPECT_EQ(matcher.chosen, 1);
  ASSERT_TRUE(s->is_new());
}
