/*
 * Checks archive::open from outside: real command-line tools build archives in a temporary folder,
 * the tests open them, and the resulting kind, reader, entries, decoded bytes or exact error text
 * are compared. The early tests go through storage_of and open_fresh, which leave the kind to
 * detection, while the journal tests pass a recorded kind instead. The later tests use
 * open_listed, which reports how many bytes an opening read, so that a listing kept from an
 * earlier opening shows up as a small count. They depend on the order of openings of the same
 * path, because one opening may leave a listing that the next one takes.
 */
#include "core/archive/open.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "support/archives.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using testing_support::read_file;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::tool_ready;
using testing_support::write_file;
namespace fs = std::filesystem;

// A failing command is recorded without ending the test, so the caller goes on with whatever
// output there was; later assertions have to catch a missing archive.
std::string sh(const std::string& cmd) {
  auto r = run(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
  return r.output;
}

// Returns null after recording the failure when the volumes cannot be opened. The paths are taken
// as the complete set, in the order given.
storage::StoragePtr storage_of(const std::vector<fs::path>& paths) {
  auto s = storage::open_volume_list(paths, false);
  EXPECT_TRUE(s) << display(s.error());
  return s ? *s : nullptr;
}

// The request is empty: no recorded kind, no saved tail and no resume point, so the format has to
// be detected from the storage.
Result<archive::OpenedArchive> open_fresh(const storage::StoragePtr& s) {
  return archive::open(s, archive::OpenRequest{}, std::nullopt, std::nullopt);
}

// Every regular file's decoded bytes, by entry path, through one pass.
// A small tree with a file big enough to make several split parts.
void make_tree(const fs::path& dir) {
  fs::create_directories(dir / "src/sub");
  write_file(dir / "src/a.txt", "alpha\n");
  write_file(dir / "src/sub/b.txt", std::string(3000, 'b'));
  // Random bytes do not compress, so these 150000 bytes keep their size in every format. Size
  // bounds in the tests below rely on that, as does the number of 64k parts of the split ZIP.
  sh("head -c 150000 /dev/urandom > " + sh_quote((dir / "src/noise.bin").string()));
}

// The keys are the paths as the archives store them, relative to the folder the tools run in. The
// contents are read back from disk because noise.bin differs on every run.
std::map<std::string, std::string> tree_files(const fs::path& dir) {
  return {{"src/a.txt", read_file(dir / "src/a.txt")},
          {"src/sub/b.txt", read_file(dir / "src/sub/b.txt")},
          {"src/noise.bin", read_file(dir / "src/noise.bin")}};
}

// One archive to build: `kind` is the name the opened archive must report, and a row is skipped
// when `tool` is not available.
struct Built {
  std::string kind;
  std::string tool;
  std::string name;
  std::string command;  // run in the folder, writes `name`
  bool stream = false;  // one compressed stream
};

TEST(Open, EachBuiltKindOpensAndDecodesItsFiles) {
  TempDir dir;
  make_tree(dir.path());
  // The names t.tar.bak and t.gzdata do not give the format away, so those two rows pass only if
  // the kind comes from the content.
  const Built rows[] = {
      {"tar", "tar", "t.tar", "tar cf t.tar src"},
      {"tar", "tar", "t.tar.bak", "tar cf t.tar.bak src"},
      {"zip", "zip", "z.zip", "zip -q -r z.zip src"},
      {"tar.gz", "gzip", "t.tar.gz", "tar czf t.tar.gz src", true},
      {"tar.gz", "gzip", "t.gzdata", "tar cf - src | gzip > t.gzdata", true},
      {"tar.bz2", "bzip2", "t.tar.bz2", "tar cjf t.tar.bz2 src", true},
      {"tar.zst", "zstd", "t.tar.zst", "tar cf - src | zstd -q > t.tar.zst", true},
  };
  const auto expected = tree_files(dir.path());
  for (const Built& b : rows) {
    SCOPED_TRACE(b.name);
    if (!tool_ready(b.tool)) continue;
    sh("cd " + sh_quote(dir.path().string()) + " && " + b.command);
    auto s = storage_of({dir / b.name});
    // storage_of reports a failure without stopping the test, so the pointer is checked before
    // s->length() is used below.
    ASSERT_TRUE(s);
    auto a = open_fresh(s);
    ASSERT_TRUE(a) << display(a.error());
    EXPECT_EQ(archive::kind_name(a->kind), b.kind);
    ASSERT_TRUE(a->reader);
    EXPECT_EQ(a->reader->as_stream() != nullptr, b.stream);
    if (b.stream) {
      // A compressed stream cannot be divided by file, so it is a single unit that reaches to the
      // end of the archive.
      EXPECT_EQ(a->units.size(), 1u);
      EXPECT_EQ(a->data_end, s->length());
    } else {
      // A tar closes with zero blocks and a ZIP with its central directory, so the file data may
      // end before the archive does. It still has to lie past the 150000 bytes of noise.bin.
      EXPECT_LE(a->data_end, s->length());
      EXPECT_GT(a->data_end, 150000u);
    }
    auto files = testing_support::decode_all(*a, true);
    ASSERT_TRUE(files) << display(files.error());
    EXPECT_EQ(*files, expected);
  }
}

TEST(Open, SingleCompressedFilesOpenAsOneFile) {
  TempDir dir;
  write_file(dir / "notes.txt", "some plain text\n");
  // The -k option keeps notes.txt in place, which the next row needs as its input.
  const Built rows[] = {
      {"gz", "gzip", "notes.txt.gz", "gzip -k notes.txt"},
      {"bz2", "bzip2", "notes.txt.bz2", "bzip2 -k notes.txt"},
      {"zst", "zstd", "notes.txt.zst", "zstd -q -k notes.txt"},
  };
  for (const Built& b : rows) {
    SCOPED_TRACE(b.name);
    if (!tool_ready(b.tool)) continue;
    sh("cd " + sh_quote(dir.path().string()) + " && " + b.command);
    auto a = open_fresh(storage_of({dir / b.name}));
    ASSERT_TRUE(a) << display(a.error());
    EXPECT_EQ(archive::kind_name(a->kind), b.kind);
    ASSERT_TRUE(a->reader->as_stream());
    auto files = testing_support::decode_all(*a, true);
    ASSERT_TRUE(files) << display(files.error());
    // The bzip2 and zstd formats record no file name, so for those rows the entry name has to come
    // from the archive's own name without its last suffix.
    EXPECT_EQ(*files, (std::map<std::string, std::string>{{"notes.txt", "some plain text\n"}}));
  }
}

TEST(Open, SplitZipSetOpensAsSplitZipAndItsLastPartAloneIsRefused) {
  NEED_TOOLS("zip");
  TempDir dir;
  make_tree(dir.path());
  // With parts of 65536 bytes, the 150000 bytes of noise.bin need at least three: set.z01, set.z02
  // and finally set.zip, which holds the central directory.
  sh("cd " + sh_quote(dir.path().string()) + " && zip -q -r -s 64k set.zip src");
  ASSERT_TRUE(fs::exists(dir / "set.z02"));
  // Given one part, storage::open gathers the rest of the set itself, unlike the explicit list
  // used for the last part below.
  auto whole = storage::open(dir / "set.z01", false);
  ASSERT_TRUE(whole) << display(whole.error());
  ASSERT_GE((*whole)->volumes->size(), 3u);
  auto a = open_fresh(*whole);
  ASSERT_TRUE(a) << display(a.error());
  EXPECT_EQ(archive::kind_name(a->kind), "split-zip");
  auto files = testing_support::decode_all(*a, true);
  ASSERT_TRUE(files) << display(files.error());
  EXPECT_EQ(*files, tree_files(dir.path()));

  // The list names set.zip alone, so the storage has one volume although the other parts exist on
  // disk. The central directory is found, but it refers to parts outside the storage.
  auto last = open_fresh(storage_of({dir / "set.zip"}));
  ASSERT_FALSE(last);
  EXPECT_EQ(display(last.error()),
            (dir / "set.zip").string() +
                " is the last part of a split ZIP: its index points into the other parts, such as " +
                (dir / "set.z01").string() +
                ", which are not next to it. Put every part in the same folder and open it again. Nothing was "
                "modified");
}

TEST(Open, KindsAreOpenedByTheirOwnReaders) {
  TempDir dir;
  // A RAR signature goes to the RAR reader, whose header walk finds no header.
  write_file(dir / "a.rar", std::string("Rar!\x1a\x07\x01\x00", 8) + std::string(24, '\0'));
  auto rar = open_fresh(storage_of({dir / "a.rar"}));
  ASSERT_FALSE(rar);
  EXPECT_EQ(display(rar.error()), "reading " + (dir / "a.rar").string() + ": a header has an impossible size");
  EXPECT_TRUE(holds<Damaged>(rar.error()));
  // Without xz just this block is left out; the RAR checks before and after it still run.
  if (tool_ready("xz")) {
    // xz files and xz tars open through the xz reader.
    sh("echo text | xz > " + sh_quote((dir / "n.xz").string()));
    auto a = open_fresh(storage_of({dir / "n.xz"}));
    ASSERT_TRUE(a) << display(a.error());
    EXPECT_EQ(archive::kind_name(a->kind), "xz");
    sh("cd " + sh_quote(dir.path().string()) + " && tar cf - a.rar | xz > t.tar.xz");
    auto t = open_fresh(storage_of({dir / "t.tar.xz"}));
    ASSERT_TRUE(t) << display(t.error());
    EXPECT_EQ(archive::kind_name(t->kind), "tar.xz");
  }
  // A RAR handed over open cannot be given to the library by name.
  auto s = storage_of({dir / "a.rar"});
  // The flag is set between opening the storage and opening the archive. The same file failed
  // above with a header error, so getting a different message here shows that the refusal comes
  // before the header walk.
  s->handed_over = true;
  auto handed = open_fresh(s);
  ASSERT_FALSE(handed);
  EXPECT_EQ(display(handed.error()), (dir / "a.rar").string() +
                                         " is a RAR archive, which Kestrune can only open by its path. Nothing was "
                                         "modified");
}

TEST(Open, JournalKindIsTakenAsItIs) {
  NEED_TOOLS("zip");
  TempDir dir;
  make_tree(dir.path());
  // The ZIP's first entry is stored fixed bytes, so its first 512 bytes, read as
  // a tar header, are the same on every run rather than the tree's random ones.
  write_file(dir / "head.txt", std::string(600, 'h'));
  // The second zip call adds to the existing z.zip, so head.txt stays its first entry. Its 600
  // stored bytes are more than a 512-byte tar header, which keeps the random data out of that
  // block.
  sh("cd " + sh_quote(dir.path().string()) + " && tar cf t.tar src && zip -q -0 z.zip head.txt && zip -q -r z.zip src");

  // An empty file would be refused by detection; with the journal's kind nothing is detected.
  write_file(dir / "empty.bin", "");
  archive::OpenRequest as_tar{archive::Kind::Tar, nullptr, nullptr};
  auto empty = archive::open(storage_of({dir / "empty.bin"}), as_tar, std::nullopt, std::nullopt);
  // Both outcomes are accepted, an error or an empty tar, as long as the error is not the one
  // detection gives for an empty file.
  if (!empty) EXPECT_EQ(display(empty.error()).find("is empty (0 bytes)"), std::string::npos) << display(empty.error());
  else EXPECT_EQ(archive::kind_name(empty->kind), "tar");

  // A ZIP opened as the journal's "tar" goes to the tar walk, never to the ZIP reader.
  auto zip_as_tar = archive::open(storage_of({dir / "z.zip"}), as_tar, std::nullopt, std::nullopt);
  ASSERT_FALSE(zip_as_tar);
  EXPECT_EQ(display(zip_as_tar.error()), "reading the tar headers: archive header checksum mismatch");

  // The same file opens under its right kind, so the failure above was due to the recorded kind
  // and not to a broken ZIP.
  archive::OpenRequest as_zip{archive::Kind::Zip, nullptr, nullptr};
  auto zip = archive::open(storage_of({dir / "z.zip"}), as_zip, std::nullopt, std::nullopt);
  ASSERT_TRUE(zip) << display(zip.error());
  EXPECT_EQ(archive::kind_name(zip->kind), "zip");

  // Recorded names have to match exactly: an abbreviation, another letter case and an empty string
  // are all errors, with no fallback to detection.
  for (std::string bad : {"tgz", "ZIP", ""}) {
    auto r = archive::recorded_kind(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), "unknown archive format '" + bad + "' in the journal");
  }
}

TEST(Open, StreamsOverVolumesFromSeveralFoldersAreRefusedFirst) {
  NEED_TOOLS("gzip");
  TempDir dir;
  make_tree(dir.path());
  sh("cd " + sh_quote(dir.path().string()) + " && tar cf t.tar src && gzip -k t.tar && zip -q -r z.zip src");
  struct Row {
    std::string name;
    std::string what;
  };
  for (const Row& r : {Row{"t.tar", "a tar archive, which has no checksums"}, Row{"t.tar.gz", "a compressed tar,"}}) {
    auto s = storage_of({dir / r.name});
    // The flag alone brings about the refusal; the storage here is a single volume from one
    // folder.
    s->selected = true;
    auto a = open_fresh(s);
    ASSERT_FALSE(a) << r.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the message open.
    EXPECT_EQ(display(a.error()).rfind((dir / r.name).string() + " is " + r.what, 0), 0u) << display(a.error());
  }
  // A ZIP is not refused for it here.
  auto z = storage_of({dir / "z.zip"});
  z->selected = true;
  auto a = open_fresh(z);
  ASSERT_TRUE(a) << display(a.error());
  EXPECT_EQ(archive::kind_name(a->kind), "zip");
}

// The name says ZIP, but with zero bytes there is no content to recognize, so the error has to
// come out of detection and not out of a ZIP reader.
TEST(Open, DetectionErrorsEndTheOpen) {
  TempDir dir;
  write_file(dir / "e.zip", "");
  auto a = open_fresh(storage_of({dir / "e.zip"}));
  ASSERT_FALSE(a);
  EXPECT_EQ(display(a.error()),
            "e.zip is empty (0 bytes), so there is nothing to extract; download it again. Nothing was modified");
  EXPECT_TRUE(holds<Damaged>(a.error()));
}

// What one opening from the start read of the archive (after detection),
// and what it listed; each opening makes its own storage, as commands do.
struct Listed {
  uint64_t read = 0;
  std::vector<archive::UnitEntry> entries;
};

// On failure the result is empty with `read` at 0, which would satisfy an upper bound on its own;
// the recorded expectation is what fails the test then. Access::Look may leave a listing for later
// openings, while Access::Keep uses one up.
Listed open_listed(const std::vector<fs::path>& paths, const archive::OpenRequest& request = {},
                   storage::Access access = storage::Access::Look) {
  Listed out;
  auto s = storage::open_volume_list(paths, access);
  EXPECT_TRUE(s) << display(s.error());
  if (!s) return out;
  auto a = archive::open(*s, request, std::nullopt, std::nullopt);
  EXPECT_TRUE(a) << display(a.error());
  if (!a) return out;
  // The storage is new, so the counter covers this opening alone, and it is loaded before anything
  // else reads through the storage.
  out.read = (*s)->stats->bytes_read.load();
  // The callers open compressed tars, whose entries all belong to the one unit; at() throws if
  // there is none.
  out.entries = a->units.at(0).entries;
  return out;
}

// Sums all volumes, so that the result can be compared with the bytes read from a split archive
// too.
uint64_t total_size(const std::vector<fs::path>& paths) {
  uint64_t n = 0;
  for (const fs::path& p : paths) n += fs::file_size(p);
  return n;
}

std::vector<std::string> paths_of(const std::vector<archive::UnitEntry>& entries) {
  std::vector<std::string> out;
  for (const archive::UnitEntry& e : entries) out.push_back(e.path);
  return out;
}

}  // namespace

TEST(Open, ACompressedTarOpenedAgainIsNotDecodedAgain) {
  TempDir dir;
  make_tree(dir.path());
  const Built rows[] = {
      {"tar.gz", "gzip", "t.tar.gz", "tar czf t.tar.gz src"},
      {"tar.bz2", "bzip2", "t.tar.bz2", "tar cjf t.tar.bz2 src"},
      {"tar.xz", "xz", "t.tar.xz", "tar cJf t.tar.xz src"},
      {"tar.zst", "zstd", "t.tar.zst", "tar cf - src | zstd -q > t.tar.zst"},
  };
  for (const Built& b : rows) {
    SCOPED_TRACE(b.name);
    if (!tool_ready(b.tool)) continue;
    sh("cd " + sh_quote(dir.path().string()) + " && " + b.command);
    const std::vector<fs::path> paths{dir / b.name};
    const uint64_t length = total_size(paths);
    Listed first = open_listed(paths);
    Listed second = open_listed(paths);
    // The first opening decodes the whole stream; the second reads only
    // what its reader reads besides the listing (the xz index, the zstd
    // frame headers), which the first read too.
    EXPECT_GE(first.read, length);
    // The limit is relative to the first opening: with a length of 152000 and 153000 bytes read at
    // first, the second must stay under 77000.
    EXPECT_LT(second.read, first.read - length / 2) << second.read << " of " << length;
    EXPECT_EQ(second.entries, first.entries);
  }
}

TEST(Open, AResumePointIsDecodedFromThereAndLeavesTheKeptListing) {
  NEED_TOOLS("gzip");
  TempDir dir;
  make_tree(dir.path());
  // Base64 turns 400000 random bytes into about 540 KB of text that deflate can shrink only to
  // roughly three quarters, so the archive gets long enough to have restart points well past its
  // middle.
  sh("head -c 400000 /dev/urandom | base64 > " + sh_quote((dir / "src/text").string()));
  sh("cd " + sh_quote(dir.path().string()) + " && tar czf t.tar.gz src");
  const std::vector<fs::path> paths{dir / "t.tar.gz"};
  const uint64_t length = total_size(paths);
  Listed whole = open_listed(paths);
  ASSERT_GE(whole.read, length);

  // A restart point past the middle of the archive.
  std::optional<stream::Resume> point;
  // Together with `point` this is declared outside the block, because both are needed after the
  // cursor and its archive are gone.
  uint64_t byte = 0;
  {
    auto a = open_fresh(storage_of(paths));
    ASSERT_TRUE(a) << display(a.error());
    auto cursor = a->reader->as_stream()->open_cursor(nullptr);
    ASSERT_TRUE(cursor) << display(cursor.error());
    while (!point) {
      auto ev = (*cursor)->next(0);
      ASSERT_TRUE(ev) << display(ev.error());
      // Reaching the end fails the test, which also keeps the loop from running on when no point
      // qualifies.
      ASSERT_FALSE(std::holds_alternative<stream::EndEvent>(*ev)) << "no restart point past the middle";
      if (!std::holds_alternative<stream::RestartPointEvent>(*ev)) continue;
      // The position counts bytes of the compressed archive, so it can be compared with `length`.
      // A point without a position counts as 0 and is passed over.
      byte = (*cursor)->byte_position().value_or(0);
      if (byte < length / 2) continue;
      auto r = (*cursor)->resume_point();
      ASSERT_TRUE(r) << display(r.error());
      point = *r;
    }
  }

  // The request holds a pointer to `point`, which therefore has to outlive the openings below.
  archive::OpenRequest at{archive::Kind::TarGz, nullptr, &*point};
  // Two rounds show that the partial listing is not kept: if the first had left it, the second
  // would read less than the part after the restart point.
  for (int again = 0; again < 2; ++again) {
    Listed rest = open_listed(paths, at);
    // With a length of 600000 and a point at 350000, each round has to read at least 250000 bytes
    // but fewer than 600000.
    EXPECT_GE(rest.read, length - byte);
    EXPECT_LT(rest.read, length);
    EXPECT_LT(rest.entries.size(), whole.entries.size());
  }
  // An ordinary opening still finds the full listing from the start of the test, so the resumed
  // ones neither replaced nor removed it.
  Listed after = open_listed(paths);
  EXPECT_LT(after.read, length);
  EXPECT_EQ(after.entries, whole.entries);
}

TEST(Open, AChangedArchiveIsListedAgain) {
  NEED_TOOLS("python3", "split");
  TempDir dir;
  // Two tars whose only difference is a name of the same length, stored
  // uncompressed in gzip so that both archives have one size.
  sh("cd " + sh_quote(dir.path().string()) + R"( && python3 -c '
import gzip, io, tarfile
for name in ("old", "new"):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as t:
        data = bytes(range(256)) * 40
        info = tarfile.TarInfo("dir/" + name + ".bin")
        info.size, info.mtime = len(data), 1700000000
        t.addfile(info, io.BytesIO(data))
    open(name + ".tar.gz", "wb").write(gzip.compress(raw.getvalue(), compresslevel=0, mtime=0))
')");
  const std::string old_bytes = read_file(dir / "old.tar.gz"), new_bytes = read_file(dir / "new.tar.gz");
  // Equal sizes make sure that the rewrite below cannot be noticed by comparing lengths.
  ASSERT_EQ(old_bytes.size(), new_bytes.size());
  ASSERT_NE(old_bytes, new_bytes);

  struct Change {
    const char* what;
    std::vector<std::string> names;  // the volumes, first to last
    std::function<void()> apply;
    const char* listed_after;
  };
  const fs::path single = dir / "t.tar.gz";
  // The touched rows expect the old name again, so for them the byte count is what proves a new
  // decoding. In the last row the first volume stays untouched, so checking that one alone would
  // miss the change.
  const Change changes[] = {
      {"rewritten in place with the same size", {"t.tar.gz"}, [&] { write_file(single, new_bytes); }, "dir/new.bin"},
      {"mtime touched", {"t.tar.gz"}, [&] { sh("touch -d @1600000000 " + sh_quote(single.string())); }, "dir/old.bin"},
      {"a later volume touched",
       {"s.tar.gz.001", "s.tar.gz.002"},
       [&] { sh("touch -d @1600000000 " + sh_quote((dir / "s.tar.gz.002").string())); },
       "dir/old.bin"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    // The first row leaves the new bytes in this file, so every row starts by restoring the old
    // ones; the split volumes are rebuilt likewise.
    write_file(single, old_bytes);
    sh("cd " + sh_quote(dir.path().string()) + " && rm -f s.tar.gz.* && split -n 2 -d -a 3 --numeric-suffixes=1 " +
       "old.tar.gz s.tar.gz.");
    std::vector<fs::path> paths;
    for (const std::string& n : c.names) paths.push_back(dir / n);
    const uint64_t length = total_size(paths);
    Listed first = open_listed(paths);
    ASSERT_EQ(paths_of(first.entries), std::vector<std::string>{"dir/old.bin"});
    // Proves that a listing was kept before the change. Without this, the full read afterwards
    // would say nothing about noticing the change.
    EXPECT_LT(open_listed(paths).read, length);
    c.apply();
    ASSERT_EQ(total_size(paths), length);
    Listed changed = open_listed(paths);
    EXPECT_GE(changed.read, length);
    EXPECT_EQ(paths_of(changed.entries), std::vector<std::string>{c.listed_after});
    // The listing made after the change has to be kept in its turn, so this opening is cheap and
    // returns the new entries.
    Listed again = open_listed(paths);
    EXPECT_LT(again.read, length);
    EXPECT_EQ(again.entries, changed.entries);
  }
}

TEST(Open, AnExtractionsOpeningTakesTheKeptListingAndLeavesNone) {
  NEED_TOOLS("gzip");
  TempDir dir;
  make_tree(dir.path());
  sh("cd " + sh_quote(dir.path().string()) + " && tar czf t.tar.gz src");
  const std::vector<fs::path> paths{dir / "t.tar.gz"};
  const uint64_t length = total_size(paths);
  Listed looked = open_listed(paths);
  // Read through a saved tail, the bytes may not be the file's: decoded,
  // and nothing is kept or taken.
  auto tail = std::make_shared<storage::SavedTail>();
  // The tail holds the file's own last 100 bytes, so its start plus its size equals the length of
  // the archive.
  tail->start = length - 100;
  const std::string bytes = read_file(paths[0]);
  tail->bytes.assign(bytes.end() - 100, bytes.end());
  // The 100 bytes supplied by the tail need not be read from the file, hence the lower limit of
  // length - 100.
  EXPECT_GE(open_listed(paths, archive::OpenRequest{archive::Kind::TarGz, tail, nullptr}).read, length - 100);
  // This cheap opening also shows that the one with a tail left the earlier listing in place. It
  // uses that listing up, so the next opening decodes everything and keeps a new one, which the
  // last opening then takes; the order of these calls matters.
  Listed kept = open_listed(paths, {}, storage::Access::Keep);
  EXPECT_LT(kept.read, length);
  EXPECT_EQ(kept.entries, looked.entries);
  EXPECT_GE(open_listed(paths).read, length);
  EXPECT_LT(open_listed(paths).read, length);
}
