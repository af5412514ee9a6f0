// The journal's files and lifecycle: paths, begin, save, check, discard and
// reopening, on archives made by the standard tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "core/archive/io/storage.hpp"
#include "core/fs/files.hpp"
#include "core/records/journal.hpp"
#include "core/records/journal_held.hpp"
#include "core/records/state.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;
using journal::Journal;
using journal::Paths;

// The seed fixes the bytes, so a test gives the same checksums in each run. Random data also
// hardly compresses, which the split archive tests need to fill several parts.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// crc32_z takes a size_t, so the length needs no cast. The result is compared with the checksums
// that begin records for the tail and the folders file.
uint32_t crc_of(const std::string& s) {
  return static_cast<uint32_t>(::crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// Python's print ends its output with a newline, which has to go before that output is compared
// with a number.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string q(const fs::path& p) { return ts::sh_quote(p.string()); }

// Lets a test start its own program again, with a filter that picks one of the disabled child
// tests.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// A zip -r archive of a small tree, and where its central directory starts.
struct ZipFixture {
  explicit ZipFixture(const fs::path& dir) : archive(dir / "a.zip") {
    fs::create_directories(dir / "src" / "sub");
    ts::write_file(dir / "src" / "one.txt", std::string(3000, 'a'));
    ts::write_file(dir / "src" / "sub" / "two.bin", random_bytes(5000, 7));
    auto r = ts::run("cd " + q(dir) + " && zip -qr a.zip src");
    ok = r.status == 0;
    // Python's zipfile reports where the central directory starts, so the offset does not depend
    // on the code under test.
    auto cd = ts::run("python3 -c 'import sys,zipfile; print(zipfile.ZipFile(sys.argv[1]).start_dir)' " + q(archive));
    ok = ok && cd.status == 0;
    // Converted only when both commands worked, as stoull throws on text that is not a number. The
    // tests assert on ok before using the offset.
    if (ok) tail_start = std::stoull(cd.output);
  }
  fs::path archive;
  uint64_t tail_start = 0;
  bool ok = false;
};

// A failure is recorded as a failed expectation, and the null result lets the caller stop with an
// assertion of its own.
storage::StoragePtr open_storage(const fs::path& path) {
  auto s = storage::open(path, false);
  EXPECT_TRUE(s) << (s ? "" : display(s.error()));
  return s ? *s : nullptr;
}

// Sets just what a plain start needs. The rows and loops below switch on one choice after another
// from here.
journal::StartOptions zip_options(const fs::path& out, uint64_t tail_start, uint64_t total) {
  journal::StartOptions o;
  o.output = out;
  o.kind = archive::Kind::Zip;
  o.tail_start = tail_start;
  o.total_size = total;
  return o;
}

// ============================================================ paths and files

TEST(JournalPaths, NamesOfTheSideFiles) {
  struct Row {
    const char* archive;
    std::optional<std::string> alternate;
  };
  // Only a first part ending in .z01 has an alternate: the journal its set's last part would use
  // if opened on its own. The case of the ending carries over, so .Z01 leads to .ZIP.
  const Row rows[] = {
      {"/a/b.zip", std::nullopt},
      {"/a/set.z01", std::string("/a/set.zip.kestrune")},
      {"/a/SET.Z01", std::string("/a/SET.ZIP.kestrune")},
      {"/a/set.z02", std::nullopt},
      {"/a/b.7z.001", std::nullopt},
  };
  for (const Row& row : rows) {
    Paths p = journal::paths_for_archive(row.archive);
    EXPECT_EQ(p.archive, fs::path(row.archive));
    EXPECT_EQ(p.journal.native(), std::string(row.archive) + ".kestrune");
    EXPECT_EQ(p.tail.native(), std::string(row.archive) + ".kestrune-tail");
    EXPECT_EQ(p.folders.native(), std::string(row.archive) + ".kestrune-folders");
    EXPECT_EQ(p.alternate ? std::optional<std::string>(p.alternate->native()) : std::nullopt, row.alternate)
        << row.archive;
    // The name of the archive does not lead to a held record; a caller that needs one sets the
    // path itself.
    EXPECT_FALSE(p.held);
  }
}

TEST(JournalPaths, PointerJournalRecognition) {
  ts::TempDir tmp;
  struct Row {
    std::string content;
    bool pointer;
  };
  // The number 1000 is what marks a pointer journal, as a member of an object or as the first
  // value of an array; other members do not matter. A repeated version, text after the value, or a
  // bare 1000 does not count.
  const Row rows[] = {
      {"{\"split_zip\":\"/x.z01\",\"version\":1000}", true},
      {"  {\"version\":1000,\"other\":[1,{\"a\":null}]}\n", true},
      {"[1000]", true},
      {"{\"version\":7}", false},
      {"{\"version\":1000,\"version\":1000}", false},
      {"{\"version\":1000}x", false},
      {"{\"split_zip\":\"/x.z01\"}", false},
      {"", false},
      {"1000", false},
  };
  for (const Row& row : rows) {
    ts::write_file(tmp / "p", row.content);
    EXPECT_EQ(journal::is_pointer_journal(tmp / "p"), row.pointer) << row.content;
  }
  fs::create_directory(tmp / "folder");
  // A folder or a missing file gives a plain no, not an error.
  EXPECT_FALSE(journal::is_pointer_journal(tmp / "folder"));
  EXPECT_FALSE(journal::is_pointer_journal(tmp / "missing"));
}

TEST(JournalPaths, AlternateChecksAndRemoval) {
  ts::TempDir tmp;
  Paths p = journal::paths_for_archive(tmp / "set.z01");
  ASSERT_TRUE(p.alternate);
  EXPECT_TRUE(journal::check_alternate(p));  // nothing there

  // A real journal of the last part opened on its own stays, and blocks.
  ts::write_file(*p.alternate, "{\"version\":3}");
  // Removal succeeds without removing anything here, because the file is a journal in its own
  // right and not a pointer.
  EXPECT_TRUE(journal::remove_alternate(p));
  EXPECT_TRUE(fs::exists(*p.alternate));
  const std::string last = (tmp / "set.zip").string(), alt = p.alternate->string();
  const std::string refusal = last + " already has an extraction in progress that opened it on its own, and " + alt +
                              " is its journal. To resume that one, move the other parts of the split ZIP out of "
                              "the folder and open " +
                              last + "; or delete " + alt +
                              " if no extraction of it is in progress. Nothing was modified";
  auto r = journal::check_alternate(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), refusal);

  // A dangling link counts as present and is no pointer journal.
  fs::remove(*p.alternate);
  fs::create_symlink(tmp / "nowhere", *p.alternate);
  r = journal::check_alternate(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), refusal);
  fs::remove(*p.alternate);

  ts::write_file(*p.alternate, "{\"split_zip\":\"x\",\"version\":1000}");
  EXPECT_TRUE(journal::check_alternate(p));
  EXPECT_TRUE(journal::remove_alternate(p));
  EXPECT_FALSE(fs::exists(*p.alternate));
}

TEST(JournalPaths, DiscardRemovesEveryFileAndCanRunAgain) {
  // XDG_STATE_HOME is pointed into the temporary folder before a run record is saved, so the
  // record stays out of the user's own state folder. The variable stays set for the rest of the
  // process, which is why tests that save such records set it for themselves.
  ts::TempDir tmp;
  ::setenv("XDG_STATE_HOME", (tmp / "state").c_str(), 1);
  const fs::path archive = tmp / "set.z01";
  ts::write_file(archive, "x");
  Paths p = journal::paths_for_archive(archive);
  p.held = tmp / "held.json";
  ASSERT_TRUE(state::save_output_record(archive, tmp / "out", std::nullopt, std::nullopt, {}));
  auto record = state::read_output_record(archive);
  ASSERT_TRUE(record);
  for (const fs::path& f : {p.journal, p.tail, *p.held}) ts::write_file(f, "{}");
  // This file has to hold a real folder list to be removed. The same name with other content is
  // tried further down.
  ts::write_file(p.folders, "[{\"path\":\"a\"}]");
  ts::write_file(*p.alternate, "{\"split_zip\":\"x\",\"version\":1000}");

  ASSERT_TRUE(journal::discard(p));
  for (const fs::path& f : {p.journal, p.tail, p.folders, *p.held, *p.alternate, record->first})
    EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << f;
  // Discarding gives up the progress, not the archive.
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_TRUE(journal::discard(p));  // nothing left: still succeeds

  // A file at the folders file's name that no save wrote may be a user's: it stays.
  ts::write_file(p.folders, "{}");
  ASSERT_TRUE(journal::discard(p));
  EXPECT_EQ(ts::read_file(p.folders), "{}");
  fs::remove(p.folders);

  // A journal at another path than the archive's own leaves the run record.
  ASSERT_TRUE(state::save_output_record(archive, tmp / "out", std::nullopt, std::nullopt, {}));
  // Only the journal's path differs from the archive's own set. The run record belongs to the
  // archive, so removing some other journal must not take it away.
  Paths elsewhere = p;
  elsewhere.journal = tmp / "other.kestrune";
  ts::write_file(elsewhere.journal, "{}");
  ASSERT_TRUE(journal::discard(elsewhere));
  EXPECT_FALSE(fs::exists(elsewhere.journal));
  EXPECT_TRUE(state::read_output_record(archive));
}

TEST(JournalPaths, DiscardStopsAtTheFirstFailure) {
  ts::TempDir tmp;
  Paths p = journal::paths_for_archive(tmp / "a.zip");
  ts::write_file(p.journal, "{}");
  // unlink fails on a folder, which makes the second removal fail after the journal has already
  // gone.
  fs::create_directories(p.tail / "inside");  // a folder cannot be unlinked
  ts::write_file(p.folders, "[{\"path\":\"src\"}]");
  auto r = journal::discard(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()).rfind("removing " + p.tail.string() + ": ", 0), 0u) << display(r.error());
  // The journal goes first, then the tail, then the folders file. Stopping in between therefore
  // never leaves a journal whose tail has been removed, which check_version could not read.
  EXPECT_FALSE(fs::exists(p.journal));
  EXPECT_TRUE(fs::exists(p.folders));
  fs::remove_all(p.tail);
  // With the obstacle gone, a second run removes what the first one had not reached.
  EXPECT_TRUE(journal::discard(p));
  EXPECT_FALSE(fs::exists(p.folders));
}

// ============================================================ begin

TEST(JournalBegin, ZipArchiveTailAndFormat) {
  ts::TempDir tmp;
  ZipFixture z(tmp.path());
  ASSERT_TRUE(z.ok);
  auto s = open_storage(z.archive);
  ASSERT_TRUE(s);
  const Paths p = journal::paths_for_archive(z.archive);
  auto j = journal::begin(p, *s, zip_options(tmp / "out", z.tail_start, 8000));
  ASSERT_TRUE(j) << display(j.error());

  // The tail is the archive from tail_start on, byte for byte.
  auto cmp = ts::run("cmp " + q(p.tail) + " <(tail -c +" + std::to_string(z.tail_start + 1) + " " + q(z.archive) + ")");
  EXPECT_EQ(cmp.status, 0) << cmp.output;
  // The same checksum is worked out in Python over the archive from tail_start on and compared as
  // decimal text.
  auto py = ts::run(
      "python3 -c 'import sys,zlib; d=open(sys.argv[1],\"rb\").read(); print(zlib.crc32(d[int(sys.argv[2]):]))' " +
      q(z.archive) + " " + std::to_string(z.tail_start));
  ASSERT_EQ(py.status, 0) << py.output;
  EXPECT_EQ(std::to_string(j->tail_crc), trimmed(py.output));

  EXPECT_EQ(j->version, 3u);
  EXPECT_EQ(j->format, archive::Kind::Zip);
  // Nothing has been cut at the start, so the committed length is the whole archive.
  EXPECT_EQ(j->committed_len, fs::file_size(z.archive));
  EXPECT_EQ(j->parts, (std::vector<std::pair<fs::path, uint64_t>>{{z.archive, fs::file_size(z.archive)}}));
  EXPECT_FALSE(j->folders);
  EXPECT_FALSE(fs::exists(p.folders));
  EXPECT_FALSE(p.alternate);
  EXPECT_TRUE(journal::exists(p));
  // The file carries 103 where memory has 3. decode turns it back, so the two journals compare
  // equal.
  auto on_disk = journal::decode(ts::read_file(p.journal));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, *j);

  // Kept: format 4; a folders list: a folders file and format 8.
  auto o = zip_options(tmp / "out", z.tail_start, 8000);
  o.keep = true;
  auto kept = journal::begin(p, *s, o);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->version, 4u);
  o.keep = false;
  o.folders = {folders::Folder{"src", 0755u, std::nullopt},
               folders::Folder{"src/sub", std::nullopt, archive::Time{5, 6}}};
  // Begins again over the files of the earlier starts, which it replaces.
  auto with_folders = journal::begin(p, *s, o);
  ASSERT_TRUE(with_folders);
  EXPECT_EQ(with_folders->version, 8u);
  const std::string folders_text = ts::read_file(p.folders);
  EXPECT_EQ(folders_text, "[{\"path\":\"src\",\"mode\":493},{\"path\":\"src/sub\",\"mtime\":[5,6]}]");
  ASSERT_TRUE(with_folders->folders);
  EXPECT_EQ(with_folders->folders->count, 2u);
  EXPECT_EQ(with_folders->folders->crc, crc_of(folders_text));
  EXPECT_TRUE(journal::check_folders_file(*with_folders, p));
  // A space at the end leaves the JSON sound and the records the same, so only the checksum can
  // tell that the file has changed.
  ts::write_file(p.folders, folders_text + " ");
  auto bad = journal::check_folders_file(*with_folders, p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(display(bad.error()), p.folders.string() +
                                      " does not match its journal. Put it back, or run `kestrune restore` to give "
                                      "the archive back.");

  // A tail start at the very end: an empty tail with CRC 0. The tail saved
  // from another start and the folders file changed above would stop it.
  fs::remove(p.tail);
  fs::remove(p.folders);
  // The tail starts at the file's length, so there is nothing to save, and the CRC of no bytes is
  // 0.
  auto at_end = journal::begin(p, *s, zip_options(tmp / "out", fs::file_size(z.archive), 8000));
  ASSERT_TRUE(at_end);
  EXPECT_EQ(at_end->tail_crc, 0u);
  EXPECT_EQ(fs::file_size(p.tail), 0u);
}

TEST(JournalBegin, FormatsChosenFromTheStartOptions) {
  ts::TempDir tmp;
  ZipFixture z(tmp.path());
  ASSERT_TRUE(z.ok);
  auto s = open_storage(z.archive);
  ASSERT_TRUE(s);
  const Paths p = journal::paths_for_archive(z.archive);
  struct Row {
    const char* what;
    std::function<void(journal::StartOptions&)> set;
    uint32_t version;  // in memory
    uint32_t written;  // in the file, which carries its sum
  };
  // The number in the file is the format plus 100, which says that the file carries its sum. When
  // several choices meet, one number covers them: a selection with folders is 9 and not 8, and
  // names with keep and a selection is 14. Leaving the archive stays 3 in memory and becomes 16
  // only in the file, hence 116.
  const Row rows[] = {
      {"plain", [](auto&) {}, 3, 103},
      {"keep", [](auto& o) { o.keep = true; }, 4, 104},
      {"replace", [](auto& o) { o.replace = journal::Replace{}; }, 5, 105},
      {"replace lists",
       [](auto& o) {
         o.replace = journal::Replace{false, {"k"}, {}};
       },
       6, 106},
      {"case folders", [](auto& o) { o.case_folders = {"x"}; }, 7, 107},
      {"selection and folders",
       [](auto& o) {
         o.keep = true;
         o.only = std::vector<fs::path>{"src/one.txt"};
         o.folders = {folders::Folder{"src", std::nullopt, std::nullopt}};
       },
       9, 109},
      {"shared", [](auto& o) { o.shared = true; }, 11, 111},
      {"names",
       [](auto& o) {
         o.names = archive::NameEncoding::Cp932;
         o.only = std::vector<fs::path>{"a"};
         o.keep = true;
       },
       14, 114},
      {"cp437 is no encoding", [](auto& o) { o.names = archive::NameEncoding::Cp437; }, 3, 103},
      {"leave archive", [](auto& o) { o.leave_archive = true; }, 3, 116},
  };
  for (const Row& row : rows) {
    // Every row starts from fresh options, so a choice made in one row does not reach the next.
    // The files of the earlier row are simply replaced.
    auto o = zip_options(tmp / "out", z.tail_start, 8000);
    row.set(o);
    auto j = journal::begin(p, *s, o);
    ASSERT_TRUE(j) << row.what << ": " << display(j.error());
    EXPECT_EQ(j->version, row.version) << row.what;
    // Read as a bare JSON value, because decode would turn the number back into the one held in
    // memory.
    auto written = json::parse_value(ts::read_file(p.journal));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->find("version")->unsigned_value, row.written) << row.what;
    // Names are kept only under format 14. Choosing Cp437 is the same as choosing none, so that
    // row must leave the field empty.
    EXPECT_EQ(j->names.has_value(), row.version == 14) << row.what;
  }
  // Leaving the archive only for a whole archive in one file that is cut.
  for (auto set :
       {+[](journal::StartOptions& o) { o.keep = true; }, +[](journal::StartOptions& o) { o.shared = true; }}) {
    // The rows above left a journal and a tail. They have to go first, or the checks at the end
    // could not show that the refused start wrote nothing.
    fs::remove(p.journal);
    fs::remove(p.tail);
    auto o = zip_options(tmp / "out", z.tail_start, 8000);
    o.leave_archive = true;
    set(o);
    auto r = journal::begin(p, *s, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), std::string(journal::LEAVE_ONLY_WHOLE));
    EXPECT_FALSE(fs::exists(p.journal));
    EXPECT_FALSE(fs::exists(p.tail));
  }
}

// Every combination of the choices a start records: begin either refuses with
// nothing written, or writes a journal that reading accepts.
TEST(JournalBegin, WritesOnlyJournalsThatReadBack) {
  ts::TempDir tmp;
  ::setenv("XDG_STATE_HOME", (tmp / "state").c_str(), 1);
  ZipFixture z(tmp.path());
  ASSERT_TRUE(z.ok);
  auto s = open_storage(z.archive);
  ASSERT_TRUE(s);
  const Paths p = journal::paths_for_archive(z.archive);
  // The position in this list is the bit that switches the choice on below, so the two must stay
  // in step. Bits 5, for example, is 1 + 4 and reads keep+only.
  const char* names[] = {"keep", "shared", "only", "names", "tar", "leave", "replace lists"};
  std::map<std::string, std::string> refused;
  // Seven choices that are each on or off give 2^7 = 128 starts.
  for (unsigned bits = 0; bits < 128; ++bits) {
    std::string what;
    for (unsigned i = 0; i < 7; ++i)
      if (bits & (1u << i)) what += std::string(what.empty() ? "" : "+") + names[i];
    SCOPED_TRACE(what);
    // Clears what the last accepted start wrote, so that a file found after a refusal can only
    // come from this one.
    for (const fs::path& f : {p.journal, p.tail, p.folders}) fs::remove(f);
    auto o = zip_options(tmp / "out", z.tail_start, 8000);
    // Given in every combination, so that an accepted start has a folders file to write and a
    // refused one has three files it must not leave.
    o.folders = {folders::Folder{"src", 0755u, std::nullopt}};
    o.keep = bits & 1;
    o.shared = bits & 2;
    if (bits & 4) o.only = std::vector<fs::path>{"src/one.txt"};
    if (bits & 8) o.names = archive::NameEncoding::Cp932;
    if (bits & 16) o.kind = archive::Kind::Tar;
    o.leave_archive = bits & 32;
    if (bits & 64) o.replace = journal::Replace{false, {"k"}, {}};
    auto j = journal::begin(p, *s, o);
    if (!j) {
      // Kept under the names of the choices for the checks after the loop. A selection without
      // keep, and keep together with shared, are refused by the reader as well, as rules C6 and C3
      // in ContentRules show.
      refused[what] = display(j.error());
      for (const fs::path& f : {p.journal, p.tail, p.folders}) EXPECT_FALSE(fs::exists(f)) << f;
      continue;
    }
    // Reads the journal back from the disk, so a start that writes something the reader would
    // refuse fails here.
    auto checked = journal::check_version(p);
    EXPECT_TRUE(checked) << display(checked.error());
  }
  // What reading refuses is refused at the start as well.
  for (const char* must : {"only", "names+tar", "keep+shared", "keep+shared+only"})
    EXPECT_EQ(refused[must], "Kestrune cannot start an extraction with these choices together. Nothing was modified")
        << must;
  // The empty string is the start with none of the seven choices. Looking up with count adds no
  // entry, unlike the brackets used above.
  for (const char* may : {"", "keep+only", "names", "keep+only+names", "shared", "replace lists"})
    EXPECT_FALSE(refused.count(may)) << may;
}

TEST(JournalBegin, InvalidUtf8PathWritesNothing) {
  ts::TempDir tmp;
  ZipFixture z(tmp.path());
  ASSERT_TRUE(z.ok);
  auto s = open_storage(z.archive);
  ASSERT_TRUE(s);
  const Paths p = journal::paths_for_archive(z.archive);
  // The byte 0xff does not occur in UTF-8, and a path is written to the journal as text. The
  // refusal has to come before the tail is saved, since the tail is written ahead of the journal.
  auto o = zip_options(fs::path(tmp.path().string() + "/out\xff"), z.tail_start, 1);
  auto r = journal::begin(p, *s, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(p.tail));
  EXPECT_FALSE(fs::exists(p.journal));
}

// The child of the fault-injection tests: begins an extraction of the
// archive named in the environment and reports the outcome.
TEST(JournalChild, DISABLED_Begin) {
  // Everything comes in through the environment, because the child is a new process started
  // through the shell. The DISABLED_ prefix keeps this test out of ordinary runs, where the
  // variables are not set.
  const char* archive = std::getenv("KESTRUNE_CHILD_ARCHIVE");
  const char* start = std::getenv("KESTRUNE_CHILD_TAIL_START");
  ASSERT_TRUE(archive && start);
  const char* kind = std::getenv("KESTRUNE_CHILD_KIND");
  auto s = storage::open(archive, false);
  ASSERT_TRUE(s);
  auto o = zip_options(fs::path(archive).parent_path() / "out", std::stoull(start), 1);
  if (kind) o.kind = *archive::kind_from_name(kind);
  // Gives the start a folders file to write, so that a fault can be placed on that one too.
  o.folders = {folders::Folder{"src", 0755u, std::nullopt}};
  auto j = journal::begin(journal::paths_for_archive(archive), **s, o);
  // The text goes to standard output, where the parent looks for it. The mark at the end tells
  // whether the error carries the type Unchanged, and the expectation that follows makes the
  // process end with a failure status.
  if (!j)
    std::printf("BEGIN FAILED: %s%s\n", display(j.error()).c_str(), holds<Unchanged>(j.error()) ? " [unchanged]" : "");
  EXPECT_TRUE(j);
}

TEST(JournalBegin, FaultBeforeTheJournalLeavesNoJournal) {
  NEED_TOOLS("strace");
  ts::TempDir tmp;
  ZipFixture z(tmp.path());
  ASSERT_TRUE(z.ok);
  const Paths p = journal::paths_for_archive(z.archive);
  struct Row {
    fs::path target;             // the file whose writes fail
    std::vector<fs::path> left;  // side files that stay (written before the fault)
  };
  // The rows follow the order of writing: tail, folders file, journal. Each is written under a
  // .tmp name first, so the fault is set on that name, and the files finished before it stay.
  const Row rows[] = {
      {fs::path(p.tail.native() + ".tmp"), {}},
      {fs::path(p.folders.native() + ".tmp"), {p.tail}},
      {fs::path(p.journal.native() + ".tmp"), {p.tail, p.folders}},
  };
  for (const Row& row : rows) {
    for (const fs::path& f : {p.journal, p.tail, p.folders}) fs::remove(f);
    // With -P the fault hits only writes to the named file. The child can still print its report,
    // which is a write as well.
    auto r = ts::run(
        "KESTRUNE_CHILD_ARCHIVE=" + q(z.archive) + " KESTRUNE_CHILD_TAIL_START=" + std::to_string(z.tail_start) +
        " strace -f -qq -o /dev/null -e trace=write -e inject=write:error=ENOSPC -P " + q(row.target) + " " +
        q(self_exe()) + " --gtest_also_run_disabled_tests --gtest_filter=JournalChild.DISABLED_Begin");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("BEGIN FAILED: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("No space left on device [unchanged]"), std::string::npos) << r.output;
    EXPECT_FALSE(journal::exists(p)) << row.target;
    // Only the side files written before the fault are there: no temporary file.
    std::vector<fs::path> present;
    // The prefix ends in a dot, so the archive a.zip itself is not counted, but a temporary file
    // left behind would be.
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().rfind("a.zip.", 0) == 0) present.push_back(e.path());
    // A folder is listed in no fixed order, so both lists are sorted before they are compared.
    std::sort(present.begin(), present.end());
    std::vector<fs::path> expected = row.left;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(present, expected) << row.target;
  }
  // The next start replaces what the failed one left.
  auto ok =
      ts::run("KESTRUNE_CHILD_ARCHIVE=" + q(z.archive) + " KESTRUNE_CHILD_TAIL_START=" + std::to_string(z.tail_start) +
              " " + q(self_exe()) + " --gtest_also_run_disabled_tests --gtest_filter=JournalChild.DISABLED_Begin");
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_TRUE(journal::exists(p));
}

TEST(JournalBegin, SplitZipFromItsFirstPart) {
  ts::TempDir tmp;
  fs::create_directories(tmp / "src");
  // Random bytes hardly shrink, so 200000 of them fill more than three parts of 64 KiB and the set
  // has several volumes.
  ts::write_file(tmp / "src" / "big.bin", random_bytes(200000, 3));
  auto made = ts::run("cd " + q(tmp.path()) + " && zip -q -s 64k -r set.zip src && ls");
  ASSERT_EQ(made.status, 0) << made.output;
  ASSERT_TRUE(fs::exists(tmp / "set.z01")) << made.output;
  const fs::path first = tmp / "set.z01";
  auto s = open_storage(first);
  ASSERT_TRUE(s);
  ASSERT_GT(s->volumes->size(), 1u);
  const Paths p = journal::paths_for_archive(first);
  ASSERT_EQ(p.alternate, tmp / "set.zip.kestrune");
  // begin takes the tail's start as it is told. The last 1000 bytes serve here, without looking up
  // where the directory begins.
  auto o = zip_options(tmp / "out", s->length() - 1000, 200000);
  o.kind = archive::Kind::SplitZip;
  auto j = journal::begin(p, *s, o);
  ASSERT_TRUE(j) << display(j.error());
  // The pointer journal stands where the last part's own journal would be, names the .z01 part and
  // carries the number 1000 that marks it.
  EXPECT_EQ(ts::read_file(*p.alternate), "{\"split_zip\":\"" + first.string() + "\",\"version\":1000}");
  EXPECT_EQ(*journal::pointer_journal_text("/data/set.z01"), "{\"split_zip\":\"/data/set.z01\",\"version\":1000}");
  EXPECT_EQ(journal::pointer_journal_text("/data/set.z01")->size(), 44u);

  // Opening the last part on its own finds the pointer journal and refuses.
  const Paths last = journal::paths_for_archive(tmp / "set.zip");
  auto refused = journal::check_version(last);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error()),
            last.journal.string() + " marks " + last.archive.string() +
                " as the last part of a split ZIP being extracted from its .z01 part. Open the .z01 part to continue "
                "that extraction, or delete " +
                last.journal.string() + " if no extraction of it is in progress. Nothing was modified");

  // From the first part the journal checks out, its parts named as the set names them.
  auto checked = journal::check_version(p);
  ASSERT_TRUE(checked) << display(checked.error());
  EXPECT_EQ(checked->journal.parts.back().first, tmp / "set.zip");

  // Beginning again replaces the pointer journal instead of failing on it.
  auto again = journal::begin(p, *s, o);
  ASSERT_TRUE(again) << display(again.error());
  EXPECT_TRUE(journal::is_pointer_journal(*p.alternate));
}

// A failed write of the pointer journal leaves no file of its name, says which
// file failed, and the next start goes ahead.
TEST(JournalBegin, AFailedPointerJournalLeavesNothingBehind) {
  NEED_TOOLS("strace");
  ts::TempDir tmp;
  fs::create_directories(tmp / "src");
  ts::write_file(tmp / "src" / "big.bin", random_bytes(200000, 3));
  auto made = ts::run("cd " + q(tmp.path()) + " && zip -q -s 64k -r set.zip src");
  ASSERT_EQ(made.status, 0) << made.output;
  const fs::path first = tmp / "set.z01";
  const Paths p = journal::paths_for_archive(first);
  // Everything below depends on this name: the file that must not be left behind and its .tmp
  // form.
  ASSERT_EQ(p.alternate, tmp / "set.zip.kestrune");
  auto s = open_storage(first);
  ASSERT_TRUE(s);
  // The kind has to be given, because the child takes a plain zip unless told otherwise.
  const std::string child = "KESTRUNE_CHILD_ARCHIVE=" + q(first) + " KESTRUNE_CHILD_KIND=split-zip" +
                            " KESTRUNE_CHILD_TAIL_START=" + std::to_string(s->length() - 1000) + " ";
  // The length was all that was needed, so the storage is let go before the child opens the same
  // files.
  s.reset();
  const fs::path tmp_name = p.alternate->native() + ".tmp";
  struct Row {
    std::string inject, says;
  };
  // A write can fail with an error, or return 0 and set none. The second must end in a failure
  // too, as trying again would make no progress.
  const Row rows[] = {
      {"write:error=ENOSPC", "No space left on device"},
      {"write:retval=0", "failed to write whole buffer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.inject);
    // Both the temporary and the final name are watched, so the write fails whichever of them it
    // goes to.
    auto r = ts::run(child + "strace -f -qq -o /dev/null -e trace=write -e inject=" + row.inject + " -P " +
                     q(*p.alternate) + " -P " + q(tmp_name) + " " + q(self_exe()) +
                     " --gtest_also_run_disabled_tests --gtest_filter=JournalChild.DISABLED_Begin");
    // The message names the file that stays as it was, then the temporary file whose write failed,
    // then the reason.
    EXPECT_NE(r.output.find("BEGIN FAILED: " + p.alternate->string() + " is unchanged: writing " + tmp_name.string() +
                            ": " + row.says + " [unchanged]"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(*p.alternate));
    EXPECT_FALSE(fs::exists(tmp_name));
    EXPECT_FALSE(journal::exists(p));
  }
  auto ok =
      ts::run(child + q(self_exe()) + " --gtest_also_run_disabled_tests --gtest_filter=JournalChild.DISABLED_Begin");
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_TRUE(journal::exists(p));
  EXPECT_TRUE(journal::is_pointer_journal(*p.alternate));
}

// ============================================================ check_version

// One archive with its tail and a journal that the rows change.
struct CheckFixture {
  // The content is 5000 random bytes and no real zip, as check_version goes by paths, lengths and
  // checksums here. The last 1000 bytes, from 4000 on, are the tail with their true checksum, and
  // nothing is committed as cut yet. Unchanged, this journal is accepted, so a refusal in a row
  // comes from what the row changed.
  explicit CheckFixture(const fs::path& dir) : archive(dir / "a.zip"), p(journal::paths_for_archive(archive)) {
    bytes = random_bytes(5000, 11);
    ts::write_file(archive, bytes);
    ts::write_file(p.tail, bytes.substr(4000));
    base.version = 3;
    base.format = archive::Kind::Zip;
    base.parts = {{archive, 5000}};
    base.tail_start = 4000;
    base.tail_crc = crc_of(bytes.substr(4000));
    base.output = dir / "out";
    base.total_size = 100;
    base.committed_len = 5000;
  }
  // Writes the journal under the number `f` in the record form.
  void write(Journal j, uint32_t f) const {
    // serialize writes the number just as given and adds no sum, unlike save. That lets a row put
    // any content under any number.
    j.version = f;
    auto text = journal::serialize(j);
    ASSERT_TRUE(text);
    ts::write_file(p.journal, *text);
  }
  // Declared ahead of the paths, because members are set up in the order of declaration and the
  // paths are built from it.
  fs::path archive;
  Paths p;
  std::string bytes;
  Journal base;
};

// A restart point inside a 7z stream. Its stream kind is what the rules on formats 15 and 16 look
// at; the offsets are small values that keep it well formed.
stream::Resume seven_z_point() {
  stream::Resume r;
  r.unit = 10;
  r.written = 5;
  r.bit = 800;
  stream::StreamPoint sp;
  sp.kind = stream::StreamKind::SevenZ;
  r.stream = sp;
  return r;
}

TEST(JournalCheck, VersionNumbers) {
  ts::TempDir tmp;
  CheckFixture f(tmp.path());
  const std::string jp = f.p.journal.string();
  struct Row {
    uint32_t version;
    std::string message;
  };
  // Formats 2 to 16 can be read, so 1 is the last that is too old and 17 the first that is too
  // new. 1000 lies beyond them but gets the message of a pointer journal, while 999 is still just
  // newer.
  const Row rows[] = {
      {0,
       jp + " was written by an older Kestrune version (journal format 0); complete the extraction with that version"},
      {1,
       jp + " was written by an older Kestrune version (journal format 1); complete the extraction with that version"},
      {17,
       jp + " was written by a newer Kestrune version (journal format 17); complete the extraction with that version"},
      {999,
       jp + " was written by a newer Kestrune version (journal format 999); complete the extraction with that version"},
      {1000, jp + " marks " + f.archive.string() +
                 " as the last part of a split ZIP being extracted from its .z01 part. Open the .z01 part to continue "
                 "that extraction, or delete " +
                 jp + " if no extraction of it is in progress. Nothing was modified"},
  };
  for (const Row& row : rows) {
    f.write(f.base, row.version);
    auto r = journal::check_version(f.p);
    ASSERT_FALSE(r) << row.version;
    EXPECT_EQ(display(r.error()), row.message);
  }
  // Cut off after a comma, so the reader runs out of text. The object written next is complete
  // JSON but has no format.
  ts::write_file(f.p.journal, "{\"version\":3,");
  auto r = journal::check_version(f.p);
  ASSERT_FALSE(r);
  // The reader's own words follow, with a position of its choosing.
  EXPECT_EQ(display(r.error()).rfind(jp + " is damaged: EOF while parsing a value at line 1 column ", 0), 0u)
      << display(r.error());
  ts::write_file(f.p.journal, "{\"version\":3}");
  r = journal::check_version(f.p);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()).rfind(jp + " is damaged: missing field `format` at line 1 column ", 0), 0u)
      << display(r.error());
  // Without a journal the error is that of reading the file, and nothing is called damaged.
  fs::remove(f.p.journal);
  r = journal::check_version(f.p);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "reading " + jp + ": No such file or directory");

  // Format 2 reads like 3 and is held as its content's own format.
  f.write(f.base, 2);
  auto two = journal::check_version(f.p);
  ASSERT_TRUE(two) << display(two.error());
  EXPECT_EQ(two->journal.version, 3u);
  // The check also hands back the saved tail: where it starts in the archive and its bytes.
  EXPECT_EQ(two->tail->start, 4000u);
  EXPECT_EQ(std::string(two->tail->bytes.begin(), two->tail->bytes.end()), f.bytes.substr(4000));
}

TEST(JournalCheck, ContentRules) {
  ts::TempDir tmp;
  CheckFixture f(tmp.path());
  // A journal its rules refuse, and what that means for the archive beside its tail.
  const std::string damaged = f.p.journal.string() + " is damaged, so the extraction of " + f.archive.string() +
                              " it records can be neither resumed nor restored. Part of the archive may be extracted "
                              "already, and " +
                              f.p.tail.string() +
                              " beside it holds the archive's index saved when the extraction began: what is left of "
                              "the archive cannot be read without it. Keep both files, and put back an undamaged copy "
                              "of " +
                              f.p.journal.string() +
                              " if there is one to resume the extraction or restore the archive. Nothing was modified";
  // Rows that should be accepted expect the empty string, which the loop at the end takes as a
  // pass.
  const std::string ok = "";
  using Set = std::function<void(Journal&)>;
  struct Row {
    const char* rule;
    uint32_t version;
    Set set;
    std::string expected;  // empty: accepted
  };
  // Sets keep as well, because a selection without it breaks a rule of its own (C6) and would hide
  // the rule a row is after.
  auto only = [](Journal& j) {
    j.only = std::vector<fs::path>{"a/b"};
    j.keep = true;
  };
  auto skip = [](Journal& j) { j.skip_damaged = true; };
  // Sets the format and the point together, since a 7z point in a zip journal is refused whatever
  // the number is.
  auto seven = [](Journal& j) {
    j.format = archive::Kind::SevenZ;
    j.resume = seven_z_point();
  };
  // Each row puts one content under one number. A number promises certain fields, so it is refused
  // when they are missing, and a field is refused under a number that does not allow it. The label
  // begins with the rule it tries.
  const Row rows[] = {
      {"plain", 3, [](Journal&) {}, ok},
      {"5.1 7z point under its own format", 3, seven, damaged},
      {"5.1 7z point in a zip", 15, [](Journal& j) { j.resume = seven_z_point(); }, damaged},
      {"5.1 7z point under 15", 15, seven, ok},
      {"5.1 15 without a 7z point", 15, [](Journal&) {}, damaged},
      {"5.1 7z point under 12 is what a save writes", 12,
       [&](Journal& j) {
         // Format 12 stands for volumes selected one by one and kept. It holds its number even
         // with a 7z point, so 15 is not asked for here.
         seven(j);
         j.keep = true;
       },
       "record"},
      {"5.2 16 without leave_archive", 16, [](Journal&) {}, damaged},
      {"5.2 leave_archive under 9", 9,
       [&](Journal& j) {
         // Leaving the archive needs format 16, and a selection brings keep, which rule 5.4 does
         // not allow with it.
         only(j);
         j.leave_archive = true;
       },
       damaged},
      {"5.2 16 with a 7z point", 16,
       [&](Journal& j) {
         // Both special formats could apply, 15 for the point and 16 for leaving the archive. The
         // row shows that 16 takes both.
         seven(j);
         j.leave_archive = true;
       },
       ok},
      {"5.3 emptied", 16, [](Journal& j) { j.leave_archive = j.emptied = j.done = true; }, ok},
      {"5.3 emptied not done", 16, [](Journal& j) { j.leave_archive = j.emptied = true; }, damaged},
      {"5.3 emptied under 3", 3, [](Journal& j) { j.emptied = j.done = true; }, damaged},
      {"5.4 16 kept", 16, [](Journal& j) { j.leave_archive = j.keep = true; }, damaged},
      {"C1 folders under 3", 3,
       [](Journal& j) {
         j.folders = journal::Saved{1, 2};
       },
       damaged},
      {"C1 8 without folders", 8, [](Journal&) {}, damaged},
      {"C1 8 with keep, replace, case folders", 8,
       [](Journal& j) {
         // Format 8 also takes fields that would have the numbers 4, 6 and 7 on their own. The
         // fixture has no folders file on the disk and the row still passes, because looking at
         // that file is left to check_folders_file.
         j.folders = journal::Saved{1, 2};
         j.keep = true;
         j.replace = journal::Replace{true, {"k"}, {}};
         j.case_folders = {"c"};
       },
       ok},
      {"C2 shared under 3", 3, [](Journal& j) { j.shared = true; }, damaged},
      {"C2 11 without shared", 11, [](Journal&) {}, damaged},
      {"C2 shared under 14", 14,
       [](Journal& j) {
         // Shared is not tied to format 11 alone: the higher number 14, needed for the names,
         // carries it too.
         j.shared = true;
         j.names = archive::NameEncoding::Gbk;
       },
       ok},
      {"C3 shared and kept", 11, [](Journal& j) { j.shared = j.keep = true; }, damaged},
      {"C4 folders_left alone", 3, [](Journal& j) { j.folders_left = true; }, damaged},
      {"C5 9 without only", 9, [](Journal& j) { j.keep = true; }, damaged},
      {"C5 only under 10", 10,
       [&](Journal& j) {
         // Skipping damaged entries takes format 10 even with a selection, which alone would be 9.
         only(j);
         skip(j);
       },
       ok},
      {"C6 only not kept", 9, [](Journal& j) { j.only = std::vector<fs::path>{"a"}; }, damaged},
      {"C6 9 kept with only", 9, only, ok},
      {"C7 10 without skip_damaged", 10, [](Journal&) {}, damaged},
      {"C7 skip_damaged under 3", 3, skip, damaged},
      {"C8 skip_damaged with replace", 10,
       [&](Journal& j) {
         // Skipping damaged entries and replacing exclude each other, even under the number that
         // skipping asks for.
         skip(j);
         j.replace = journal::Replace{};
       },
       damaged},
      {"C9 damaged entries without skip_damaged", 3,
       [](Journal& j) {
         // The list of damaged entries has a meaning only when skipping them was chosen, so a list
         // without that choice is refused.
         j.damaged = {journal::DamagedEntry{"a", 5, 5, journal::DamageReason::Checksum, 0}};
       },
       damaged},
      {"C10 cp437", 14, [](Journal& j) { j.names = archive::NameEncoding::Cp437; }, damaged},
      {"C10 cp932 in a zip", 14, [](Journal& j) { j.names = archive::NameEncoding::Cp932; }, ok},
      {"C10 names in a 7z", 14,
       [](Journal& j) {
         // An encoding for names is accepted with a zip in the row above, but not with a 7z
         // archive.
         j.names = archive::NameEncoding::Cp932;
         j.format = archive::Kind::SevenZ;
       },
       damaged},
      {"C10 14 without names", 14, [](Journal&) {}, damaged},
      {"C11 damaged entry outside", 10,
       [&](Journal& j) {
         skip(j);
         j.damaged = {journal::DamagedEntry{"../a", 5, 5, journal::DamageReason::Decode, 0}};
       },
       damaged},
      {"C11 reread_from past saved", 10,
       [&](Journal& j) {
         // The numbers are the size, the bytes saved and, after the reason, where reading again
         // starts. Here reading would start at 6 with only 5 bytes saved.
         skip(j);
         j.damaged = {journal::DamagedEntry{"a", 9, 5, journal::DamageReason::Decode, 6}};
       },
       damaged},
      {"C11 saved past size", 10,
       [&](Journal& j) {
         skip(j);
         // Claims 5 bytes saved of an entry that is 4 long.
         j.damaged = {journal::DamagedEntry{"a", 4, 5, journal::DamageReason::Decode, 0}};
       },
       damaged},
      {"C11 sound damaged entry", 10,
       [&](Journal& j) {
         skip(j);
         // Reading starts at 5, with 5 saved, of 9: each value may equal the next limit but not
         // pass it.
         j.damaged = {journal::DamagedEntry{"a/b", 9, 5, journal::DamageReason::Decode, 5}};
       },
       ok},
      {"C12 empty selection", 9,
       [](Journal& j) {
         // A selection that is present but empty is not the same as no selection, and it is
         // refused.
         j.only = std::vector<fs::path>{};
         j.keep = true;
       },
       damaged},
      {"C12 absolute selection", 9,
       [](Journal& j) {
         j.only = std::vector<fs::path>{"/etc"};
         j.keep = true;
       },
       damaged},
      {"C13 7 without case folders", 7, [](Journal&) {}, damaged},
      {"C13 case folders under 3", 3, [](Journal& j) { j.case_folders = {"c"}; }, damaged},
      {"C14 beyond ascii alone", 3, [](Journal& j) { j.case_beyond_ascii = true; }, damaged},
      {"C15 5 without replace", 5, [](Journal&) {}, damaged},
      {"C15 5 with lists", 5,
       [](Journal& j) {
         // Lists call for format 6. Under 5 they would break what that number promises, namely a
         // replace choice without lists.
         j.replace = journal::Replace{false, {"k"}, {}};
       },
       damaged},
      {"C15 6 with lists", 6,
       [](Journal& j) {
         // One list is enough for format 6; the other may stay empty.
         j.replace = journal::Replace{false, {}, {"b"}};
       },
       ok},
      {"C15 replace under 3", 3, [](Journal& j) { j.replace = journal::Replace{}; }, damaged},
      {"C16 keep under 3", 3, [](Journal& j) { j.keep = true; }, damaged},
      {"C16 4 not kept", 4, [](Journal&) {}, damaged},
      {"C17 absolute case folder", 7, [](Journal& j) { j.case_folders = {"/abs"}; }, damaged},
      {"C17 empty case folder", 7, [](Journal& j) { j.case_folders = {""}; }, ok},
      {"C18 replace list outside", 6,
       [](Journal& j) {
         j.replace = journal::Replace{false, {"../x"}, {}};
       },
       damaged},
      {"links: symbolic to an absolute target", 3,
       [](Journal& j) {
         // The target of a symbolic link is only text stored in the link, so an absolute one is
         // accepted.
         j.links = {journal::Link{"a/b", "/etc/x", false}};
       },
       ok},
      {"links: hard to an absolute target", 3,
       [](Journal& j) {
         // A hard link ties its name to the target file itself, so the target has to lie in the
         // output folder as well. This refusal has its own message instead of the general one.
         j.links = {journal::Link{"a/b", "/etc/x", true}};
       },
       f.p.journal.string() + " is damaged: it records a link outside the output folder. Nothing was modified"},
      {"restoring past the end", 3,
       [](Journal& j) {
         // Two bytes from 4999 would reach 5001, one past the archive's 5000.
         j.restoring = std::vector<std::pair<uint64_t, json::Bytes>>{{4999, {1, 2}}};
       },
       f.p.journal.string() + " is damaged: it records bytes outside the archive. Nothing was modified"},
      {"restoring at the end", 3,
       [](Journal& j) {
         // Two bytes from 4998 end exactly at 5000, the last place that is allowed.
         j.restoring = std::vector<std::pair<uint64_t, json::Bytes>>{{4998, {1, 2}}};
       },
       ok},
  };
  for (const Row& row : rows) {
    // Each row works on its own copy, so changes do not add up from row to row.
    Journal j = f.base;
    row.set(j);
    if (row.expected == "record") {
      // Formats 12 and 13 need their run record; with it the journal is read.
      ::setenv("XDG_STATE_HOME", (tmp / "state").c_str(), 1);
      // The journal does not say that volumes were selected one by one, so formats 12 and 13 rely
      // on the run record saved outside it. Only one row needs this.
      ASSERT_TRUE(state::save_output_record(f.archive, j.output, j.parts, std::nullopt, {json::Digest{}}));
    }
    f.write(j, row.version);
    auto r = journal::check_version(f.p);
    if (row.expected.empty() || row.expected == "record") {
      EXPECT_TRUE(r) << row.rule << ": " << display(r.error());
    } else {
      ASSERT_FALSE(r) << row.rule;
      EXPECT_EQ(display(r.error()), row.expected) << row.rule;
    }
  }
}

TEST(JournalCheck, TiesToTheArchiveAndTheTail) {
  ts::TempDir tmp;
  CheckFixture f(tmp.path());
  const std::string belongs = f.p.journal.string() + " does not belong to " + f.archive.string() +
                              ", so it was not used and nothing was modified. If the archive was moved during an "
                              "extraction, move it back to resume. Keep ";
  const std::string kept =
      ": if they are the progress of an archive partly extracted, what is left of it cannot be read without them";
  // The refusal lists the files to keep. The folders file is named only when the journal records
  // one, which is why there is a second wording with three files.
  const std::string two = belongs + f.p.journal.string() + " and " + f.p.tail.string() + kept;
  const std::string three =
      belongs + f.p.journal.string() + ", " + f.p.tail.string() + " and " + f.p.folders.string() + kept;
  const std::string no_match = f.p.tail.string() + " does not match its journal";
  struct Row {
    const char* what;
    std::function<void(Journal&)> set;
    std::string expected;
  };
  // The first four rows fail because the recorded parts or kind do not fit the archive opened. The
  // last two fit it but not the tail.
  const Row rows[] = {
      {"no parts", [](Journal& j) { j.parts.clear(); }, two},
      {"moved archive",
       [&](Journal& j) {
         j.parts = {{tmp / "old.zip", 5000}};
       },
       two},
      {"moved archive with a folders file",
       [&](Journal& j) {
         j.parts = {{tmp / "old.zip", 5000}};
         j.folders = journal::Saved{1, 1};
       },
       three},
      {"split-zip for a plain file", [](Journal& j) { j.format = archive::Kind::SplitZip; }, two},
      {"tail one byte short",
       [](Journal& j) {
         // With a recorded length of 5001 and a tail from 4000, the saved tail should have 1001
         // bytes, and the file has 1000.
         j.parts[0].second = 5001;
         j.committed_len = 5001;
       },
       no_match},
      {"another crc", [](Journal& j) { j.tail_crc ^= 1; }, no_match},
  };
  for (const Row& row : rows) {
    Journal j = f.base;
    row.set(j);
    // A journal that records folders has to be numbered 8, or the content rules would refuse it
    // before its ties to the archive are looked at.
    f.write(j, j.folders ? 8 : 3);
    auto r = journal::check_version(f.p);
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(display(r.error()), row.expected) << row.what;
  }
  f.write(f.base, 3);
  // Shows that the unchanged journal passes, so the failures below come from the tail file alone.
  ASSERT_TRUE(journal::check_version(f.p));
  // The tail file itself one byte short.
  ts::write_file(f.p.tail, f.bytes.substr(4000, 999));
  auto short_tail = journal::check_version(f.p);
  ASSERT_FALSE(short_tail);
  EXPECT_EQ(display(short_tail.error()), no_match);
  fs::remove(f.p.tail);
  auto r = journal::check_version(f.p);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "reading " + f.p.tail.string() + ": No such file or directory");
}

// Nothing in a saved journal is taken on trust: one character changed
// anywhere is refused, or reads back as the same record (the files a resume
// keeps, and the links it makes, included). A journal saved without its sum,
// as before it existed, reads as it did.
TEST(JournalCheck, OneChangedCharacterIsRefusedOrChangesNothing) {
  ts::TempDir tmp;
  CheckFixture f(tmp.path());
  Journal j = f.base;
  j.links = {{"l0", "f0.bin", false}, {"sub/h", "f1.bin", true}};
  j.replace = journal::Replace{true, {"f0.bin"}, {"sub/f2.bin"}, {}};
  // The lists make this format 6; save then writes it as 106 and adds the sum.
  j.version = journal::min_format_version(j);
  ASSERT_TRUE(journal::save(j, f.p));
  const std::string saved = ts::read_file(f.p.journal);
  auto original = journal::check_version(f.p);
  ASSERT_TRUE(original) << display(original.error());
  // Tries two changed files for each byte of the journal, one step down and one step up, so keys,
  // numbers, punctuation and the sum itself are all touched.
  for (size_t i = 0; i < saved.size(); ++i)
    for (const int delta : {-1, 1}) {
      std::string changed = saved;
      changed[i] = static_cast<char>(changed[i] + delta);
      ts::write_file(f.p.journal, changed);
      auto r = journal::check_version(f.p);
      // A refusal is always a fine outcome. Only an accepted file is compared, and it must give
      // the same record as the untouched one.
      if (!r) continue;
      EXPECT_TRUE(r->journal == original->journal) << "accepted with a changed record: " << changed;
    }
  // serialize writes the record without a sum and under its plain number, which is the older form.
  ts::write_file(f.p.journal, journal::serialize(j).value());
  auto old = journal::check_version(f.p);
  ASSERT_TRUE(old) << display(old.error());
  EXPECT_TRUE(old->journal == original->journal);
}

// The sum cannot be edited away: a journal of this build whose "whole_crc"
// is renamed by one character or gone is refused, alone or with the record
// changed as well (a kept name that a resume would then delete, a link that
// would point elsewhere). One numbered as before the member existed still
// reads without it; one whose number was lowered to that form, with its sum
// left in place, is refused by the sum.
TEST(JournalCheck, TheWholeFileSumCannotBeEditedAway) {
  ts::TempDir tmp;
  CheckFixture f(tmp.path());
  Journal j = f.base;
  j.links = {{"l0", "f0.bin", false}};
  j.replace = journal::Replace{true, {"f0.bin"}, {}, {}};
  j.version = journal::min_format_version(j);
  ASSERT_TRUE(journal::save(j, f.p));
  const std::string saved = ts::read_file(f.p.journal);
  const std::string key = "\"whole_crc\":";
  // Searches from the end, since the sum is the last member of the object.
  const size_t at = saved.rfind(key);
  ASSERT_NE(at, std::string::npos) << saved;
  // 106 is format 6 with 100 added, which announces the sum. A file with that number and no sum it
  // can find is refused.
  ASSERT_NE(saved.find("\"version\":106,"), std::string::npos) << saved;
  // Changes the first match only and returns the text as it was when there is none. The assertions
  // below catch an edit that has silently stopped matching.
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    const size_t i = text.find(from);
    if (i != std::string::npos) text.replace(i, from.size(), to);
    return text;
  };
  struct Edit {
    const char* what;
    std::function<std::string(const std::string&)> sum;
  };
  // Three edits turn the key into a different one, so the sum is still there but no longer found.
  // The fourth cuts the text before the last member and closes the object again, which leaves
  // sound JSON.
  const Edit sums[] = {
      {"first letter of the key", [&](const std::string& t) { return replaced(t, "\"whole_crc\"", "\"Whole_crc\""); }},
      {"last letter of the key", [&](const std::string& t) { return replaced(t, "\"whole_crc\"", "\"whole_crd\""); }},
      {"quote of the key", [&](const std::string& t) { return replaced(t, "\"whole_crc\"", "\"whole_crc \""); }},
      {"member removed", [&](const std::string& t) { return t.substr(0, t.rfind(",\"whole_crc\":")) + "}"; }},
  };
  struct Change {
    const char* what;
    std::function<std::string(const std::string&)> record;
  };
  const Change changes[] = {
      {"nothing else", [](const std::string& t) { return t; }},
      {"a kept name",
       [&](const std::string& t) { return replaced(t, "\"keep\":[\"f0.bin\"]", "\"keep\":[\"f9.bin\"]"); }},
      {"a link target",
       [&](const std::string& t) { return replaced(t, "\"f0.bin\",\"hard\"", "\"/etc/shadow\",\"hard\""); }},
  };
  for (const Change& change : changes) {
    // Compared through a string_view, because two char pointers would be compared by address.
    if (std::string_view(change.what) != "nothing else") {
      ASSERT_NE(change.record(saved), saved) << change.what;
    }
    for (const Edit& sum : sums) {
      // The record is changed first and the key after it, and the sum is never worked out anew.
      // With three changes and four edits that makes twelve files.
      const std::string text = sum.sum(change.record(saved));
      ASSERT_NE(text, change.record(saved)) << sum.what;
      ts::write_file(f.p.journal, text);
      auto r = journal::check_version(f.p);
      EXPECT_FALSE(r) << sum.what << ", " << change.what << ": accepted " << text;
      if (!r) {
        EXPECT_NE(display(r.error()).find("is damaged"), std::string::npos) << display(r.error());
      }
    }
  }
  // The number lowered to the older form, the sum left: the sum fails.
  ts::write_file(f.p.journal, replaced(replaced(saved, "\"version\":106,", "\"version\":6,"), "\"keep\":[\"f0.bin\"]",
                                       "\"keep\":[\"f9.bin\"]"));
  // Without its sum this file would read as the older form with another kept name. As the sum is
  // present, it is checked whatever the number says.
  EXPECT_FALSE(journal::check_version(f.p));
  // Written before the sum existed: read as it was.
  ts::write_file(f.p.journal, journal::serialize(j).value());
  auto old = journal::check_version(f.p);
  ASSERT_TRUE(old) << display(old.error());
  // The older form gives back the very record it was written from, version included.
  EXPECT_TRUE(old->journal == j);
  // And the saved one itself.
  ts::write_file(f.p.journal, saved);
  auto same = journal::check_version(f.p);
  ASSERT_TRUE(same) << display(same.error());
  EXPECT_TRUE(same->journal == old->journal);
}

// The child of the tail-size test: checks the journal named in the environment.
TEST(JournalChild, DISABLED_Check) {
  // Prints the outcome either way and expects nothing of it, so the parent goes by the text and
  // not by the exit status.
  const char* archive = std::getenv("KESTRUNE_CHILD_ARCHIVE");
  ASSERT_TRUE(archive);
  auto r = journal::check_version(journal::paths_for_archive(archive));
  std::printf("CHECK: %s\n", r ? "accepted" : display(r.error()).c_str());
}

TEST(JournalCheck, OversizedTailIsRefusedBeforeItIsRead) {
  ts::TempDir tmp;
  CheckFixture f(tmp.path());
  f.write(f.base, 3);
  // Makes the file 1,000,000,001 bytes long without storing them, so the test needs hardly any
  // disk space.
  ASSERT_EQ(::truncate(f.p.tail.c_str(), 1'000'000'001), 0);  // sparse
  const std::string refusal = f.p.tail.string() +
                              " is larger than any saved index Kestrune writes, so it does not belong to " +
                              f.archive.string() + ". Nothing was modified";
  auto r = journal::check_version(f.p);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), refusal);
  // The refusal itself has been checked already, as that part needs no tool.
  NEED_TOOLS("strace");
  // Every system call on the tail's path: it is looked at, never opened.
  auto traced =
      ts::run("KESTRUNE_CHILD_ARCHIVE=" + q(f.archive) + " strace -f -qq -e trace=%file,%desc -P " + q(f.p.tail) + " " +
              q(self_exe()) + " --gtest_also_run_disabled_tests --gtest_filter=JournalChild.DISABLED_Check");
  EXPECT_NE(traced.output.find("CHECK: " + refusal), std::string::npos) << traced.output;
  // Seeing a stat call shows that the trace did follow this path, so the missing open below means
  // something. That check covers the whole output, so nothing else printed by the child may
  // contain the word open.
  EXPECT_NE(traced.output.find("stat"), std::string::npos) << traced.output;
  EXPECT_EQ(traced.output.find("open"), std::string::npos) << traced.output;
}

// ============================================================ round trip of every written format

TEST(JournalRoundTrip, EveryFormatTheWriterChoosesIsRead) {
  ts::TempDir tmp;
  ::setenv("XDG_STATE_HOME", (tmp / "state").c_str(), 1);
  CheckFixture f(tmp.path());
  using Set = std::function<void(Journal&)>;
  // The two flags keep out combinations that other rules refuse: leaving the archive with keep or
  // shared, a selection because it is kept, and names with a 7z archive.
  struct Base {
    const char* what;
    Set set;
    bool may_leave;  // leave_archive is allowed with it
    bool may_7z;     // a 7z archive may hold it
  };
  const Base bases[] = {
      {"removing", [](Journal&) {}, true, true},
      {"keep", [](Journal& j) { j.keep = true; }, false, true},
      {"replace", [](Journal& j) { j.replace = journal::Replace{}; }, true, true},
      {"replace lists",
       [](Journal& j) {
         j.replace = journal::Replace{true, {"k"}, {"b"}};
       },
       true, true},
      {"case folders",
       [](Journal& j) {
         j.case_folders = {"c"};
         j.case_beyond_ascii = true;
       },
       true, true},
      {"folders",
       [](Journal& j) {
         j.folders = journal::Saved{2, 3};
         j.folders_left = true;
       },
       true, true},
      {"selection",
       [](Journal& j) {
         j.only = std::vector<fs::path>{"x/y"};
         j.keep = true;
       },
       false, true},
      {"damaged entries",
       [](Journal& j) {
         j.skip_damaged = true;
         // The entry is 4 long with 2 bytes saved and reading starts again at 1, which keeps the
         // order that rule C11 asks for.
         j.damaged = {journal::DamagedEntry{"d", 4, 2, journal::DamageReason::Decode, 1}};
       },
       true, true},
      {"shared", [](Journal& j) { j.shared = true; }, false, true},
      {"names", [](Journal& j) { j.names = archive::NameEncoding::Big5; }, true, false},
  };
  std::set<uint32_t> written_formats;
  // Saves a journal, reads the raw number from the file and then checks the whole journal. A
  // failed assertion leaves only this lambda, so the next journals are still tried.
  auto round_trip = [&](const std::string& what, Journal j) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(journal::save(j, f.p));
    auto file = json::parse_value(ts::read_file(f.p.journal));
    ASSERT_TRUE(file);
    const uint32_t written = static_cast<uint32_t>(file->find("version")->unsigned_value);
    // The file carries its sum, and says so by its number.
    EXPECT_EQ(written, journal::saved_format(j) + 100);
    // Stored without the 100 added for the sum, so that the set can be compared with the plain
    // format numbers.
    written_formats.insert(written - 100);
    auto r = journal::check_version(f.p);
    ASSERT_TRUE(r) << "format " << written << ": " << display(r.error());
    EXPECT_EQ(r->journal, j);  // the in-memory format is the content's own again
  };
  for (const Base& b : bases) {
    for (int variant = 0; variant < 4; ++variant) {
      // The two low bits give four variants: plain, with a 7z point, leaving the archive, and
      // both. Variant 3 has both bits set.
      const bool seven = variant & 1, leave = variant & 2;
      if ((seven && !b.may_7z) || (leave && !b.may_leave)) continue;
      Journal j = f.base;
      b.set(j);
      if (seven) {
        j.format = archive::Kind::SevenZ;
        j.resume = seven_z_point();
      }
      j.leave_archive = leave;
      // Found after the fields are set, because the number depends on them. Leaving the archive
      // does not show here; save gives it the number 16 in the file.
      j.version = journal::min_format_version(j);
      round_trip(std::string(b.what) + (seven ? " +7z" : "") + (leave ? " +leave" : ""), j);
    }
  }

  // Volumes selected one by one: 12 kept, 13 cut, with and without a restart
  // point inside a 7z block; both keep their number in the file.
  VolumeBinding binding;
  binding.id = {0, 1};
  binding.prefix = {1};
  // The run record has to be saved before the round trip, and it differs: a kept set is recorded
  // with a digest, a cut one with the bindings of its volumes.
  for (bool keep : {true, false}) {
    for (bool seven : {false, true}) {
      if (keep)
        ASSERT_TRUE(state::save_output_record(f.archive, f.base.output, f.base.parts, std::nullopt, {json::Digest{}}));
      else
        ASSERT_TRUE(
            state::save_output_record(f.archive, f.base.output, f.base.parts, std::vector<VolumeBinding>{binding}, {}));
      Journal j = f.base;
      j.format = archive::Kind::SevenZ;
      j.keep = keep;
      // Set by hand, since the other fields look the same as for volumes that were not selected
      // one by one.
      j.version = keep ? 12 : 13;
      if (seven) j.resume = seven_z_point();
      round_trip(text::format("selected {}{}", j.version, seven ? " +7z" : ""), j);
    }
  }
  // Shows that the cases above together made the writer use every number from 3 to 16. A new
  // format needs a case here and its number in this set.
  EXPECT_EQ(written_formats, (std::set<uint32_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

TEST(JournalRoundTrip, SelectedVolumesBeginAndReadBack) {
  ts::TempDir tmp;
  ::setenv("XDG_STATE_HOME", (tmp / "state").c_str(), 1);
  const fs::path archive = tmp / "a.7z";
  // Random bytes again: begin and check_version are not asked to read the content as a 7z archive.
  ts::write_file(archive, random_bytes(3000, 5));
  auto opened = storage::open_volume_list({archive}, false);
  ASSERT_TRUE(opened);
  storage::StoragePtr s = *opened;
  int fd = ::open(archive.c_str(), O_RDONLY);
  // The binding is taken through a descriptor of its own, which is closed right after, since the
  // binding is a record and not an open file.
  auto bound = bound_volume::bind(fd);
  ::close(fd);
  ASSERT_TRUE(bound);
  // These two fields make the storage one whose volumes were selected one by one, which is what
  // begin looks at below.
  s->selected = true;
  s->bindings = std::vector<VolumeBinding>{*bound};
  const Paths p = journal::paths_for_archive(archive);
  auto o = zip_options(tmp / "out", 2000, 10);
  o.kind = archive::Kind::SevenZ;

  // Without the run record the start is refused.
  auto refused = journal::begin(p, *s, o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error()), std::string(journal::SELECTED_CANNOT_START));
  EXPECT_FALSE(fs::exists(p.tail));

  ASSERT_TRUE(state::save_output_record(archive, o.output, storage::volume_paths(*s), s->bindings, {}));
  // The same call as before now succeeds; the only difference is the run record.
  auto j = journal::begin(p, *s, o);
  ASSERT_TRUE(j) << display(j.error());
  // The archive is not kept, so the number is 13 and not 12.
  EXPECT_EQ(j->version, 13u);
  // Adds a 7z point and moves the committed length down to 2500, still above the tail's start at
  // 2000. The journal must come back as 13, not as the 15 that such a point would otherwise call
  // for.
  j->resume = seven_z_point();
  j->committed_len = 2500;
  ASSERT_TRUE(journal::save(*j, p));
  auto checked = journal::check_version(p);
  ASSERT_TRUE(checked) << display(checked.error());
  EXPECT_EQ(checked->journal.version, 13u);
  EXPECT_EQ(checked->journal.resume, j->resume);
  // The bindings are not in the journal, so they come from the run record and are compared with
  // those the storage was given.
  auto bindings = journal::check_selected_volumes(checked->journal);
  ASSERT_TRUE(bindings);
  ASSERT_TRUE(*bindings);
  EXPECT_EQ(**bindings, *s->bindings);

  // The same start with an encoding for names is refused, as volumes selected one by one do not go
  // with one.
  auto names = o;
  names.names = archive::NameEncoding::Cp932;
  auto r = journal::begin(p, *s, names);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), std::string(journal::SELECTED_NAMES_NOT_UTF8));
}

// ============================================================ open_existing

// An archive handed over open, begun, then loaded again as a resumed run would.
struct HandedRun {
  explicit HandedRun(const fs::path& dir) : archive(dir / "a.zip"), p(journal::paths_for_archive(archive)) {
    ts::write_file(archive, random_bytes(200000, 9));
    fd = ::open(archive.c_str(), O_RDWR | O_CLOEXEC);
    // Set before anything is saved, because save_held_identity refuses to work without it.
    p.held = dir / "a.held";
    {
      // The storage lives only in this block, so it is gone before the journal is read again, as
      // it would be in a new run.
      auto s = storage::from_open_file(fd, {archive}, 1, {}, false, std::nullopt);
      // Each early return leaves loaded empty. The tests assert on it, as a constructor has no
      // result of its own to report a failure with.
      if (!s) return;
      auto h = journal::identify_held(**s);
      if (!h || !journal::save_held_identity(p, *h)) return;
      held = *h;
      // The tail covers the last 10000 bytes of the 200000.
      auto j = journal::begin(p, **s, zip_options(dir / "out", 190000, 1));
      if (!j) return;
    }
    auto c = journal::check_version(p);
    if (!c) return;
    loaded = c->journal;
    // Gathers what a resumed run passes on: the identity it loaded, the open descriptor, and the
    // paths needed to read both records again.
    handover.held = held;
    handover.first_fd = fd;
    handover.journal_path = p.journal;
    handover.held_path = *p.held;
  }
  ~HandedRun() {
    if (fd >= 0) ::close(fd);
  }
  fs::path archive;
  Paths p;
  int fd = -1;
  journal::HeldIdentity held;
  std::optional<Journal> loaded;
  journal::Handover handover;
};

TEST(JournalOpen, HandedArchiveIsCheckedAgainstTheDisk) {
  ts::TempDir tmp;
  HandedRun run(tmp.path());
  ASSERT_TRUE(run.loaded);
  // The flag comes back from the journal on the disk, and open_existing goes by it when it decides
  // whether a handover is needed.
  EXPECT_TRUE(run.loaded->has_held);

  auto s = journal::open_existing(*run.loaded, &run.handover, true);
  ASSERT_TRUE(s) << display(s.error());
  EXPECT_FALSE((*s)->keep.load());  // opened read-write: the run may cut it
  s->reset();

  // Another process saves the journal in between.
  auto other = ts::run(
      R"(python3 -c 'import sys,json; p=sys.argv[1]; j=json.load(open(p)); j["committed_len"]-=10; open(p,"w").write(json.dumps(j))' )" +
      q(run.p.journal));
  ASSERT_EQ(other.status, 0) << other.output;
  // run.loaded still has the committed length from before, 10 above the one now on the disk.
  // Opening for a run reads the journal again and refuses on the difference.
  auto r = journal::open_existing(*run.loaded, &run.handover, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "the progress of " + run.archive.string() +
                                    " changed while it was being opened, so another run may be working on it. "
                                    "Nothing was modified");
  // Opening only to read re-reads nothing.
  auto reading = journal::open_existing(*run.loaded, &run.handover, false);
  EXPECT_TRUE(reading) << display(reading.error());
  reading->reset();

  // The held record rewritten by another run is noticed the same way.
  ASSERT_TRUE(journal::save(*run.loaded, run.p));
  // With the journal saved again the opening works, so the next refusal is due to the held record
  // alone.
  ASSERT_TRUE(journal::open_existing(*run.loaded, &run.handover, true));
  journal::HeldIdentity moved = run.held;
  // Moves the sample's start by one byte. The file itself is unchanged, so it is the record on the
  // disk that no longer equals the one handed over.
  moved.near->at -= 1;
  ASSERT_TRUE(journal::save_held_identity(run.p, moved));
  r = journal::open_existing(*run.loaded, &run.handover, true);
  ASSERT_FALSE(r);
  EXPECT_NE(display(r.error()).find(" changed while it was being opened, so another run"), std::string::npos);
  // Put back, so that the last part can fail only for the changed byte.
  ASSERT_TRUE(journal::save_held_identity(run.p, run.held));

  // The handed file with one sampled byte changed.
  {
    unsigned char c = 0;
    // Three bytes into the near sample. The refusal below names the start of the sample and not
    // this offset.
    const off_t at = static_cast<off_t>(run.held.near->at + 3);
    ASSERT_EQ(::pread(run.fd, &c, 1, at), 1);
    c ^= 1;
    ASSERT_EQ(::pwrite(run.fd, &c, 1, at), 1);
  }
  r = journal::open_existing(*run.loaded, &run.handover, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), run.archive.string() + " is not the file this extraction began on: its bytes at " +
                                    std::to_string(run.held.near->at) +
                                    " are not the ones the extraction left there. Open the archive the extraction "
                                    "began on to continue it, or discard the extraction. Nothing was modified");
}

TEST(JournalOpen, ByPathAndWithoutTheHandedFile) {
  ts::TempDir tmp;
  HandedRun run(tmp.path());
  ASSERT_TRUE(run.loaded);
  // The journal says that its archive was handed over, so without a handover it is refused, even
  // though the file is still at its path.
  auto r = journal::open_existing(*run.loaded, nullptr, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "the extraction of " + run.archive.string() +
                                    " was handed its archive open, and only goes on with the file it is handed "
                                    "again. Nothing was modified");

  // A journal not handed over reopens its recorded parts by path.
  Journal by_path = *run.loaded;
  // Clearing the flag on a copy makes it an ordinary journal, whose parts are opened by the paths
  // it records.
  by_path.has_held = false;
  auto s = journal::open_existing(by_path, nullptr, false);
  ASSERT_TRUE(s) << display(s.error());
  // Paths and lengths together must equal the recorded parts.
  EXPECT_EQ(storage::volume_paths(**s), run.loaded->parts);
  // An ordinary journal has no selected volumes. That is success with nothing in it, not an error.
  auto none = journal::check_selected_volumes(by_path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
