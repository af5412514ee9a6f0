/*
 * Checks that an archive cut short partway through an extraction can be closed again with a
 * rebuilt index. The ZIP, 7z and RAR tests share one path: make or load an archive, choose a cut,
 * call restore::rebuild_layout, join the kept bytes with the returned writes and index, and have
 * an outside tool or the project's own parser read the result. ZIP and 7z pass in the saved tail
 * of the original, while RAR passes none and gives a password instead. The remaining tests cover
 * input that must be refused and a file writer that must not replace an existing path.
 */
#include "core/session/restore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/archive/rar/rar5.hpp"
#include "core/archive/sevenz/sevenz.hpp"
#include "support/support.hpp"

namespace {

using testing_support::read_file;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;
using testing_support::write_file;
namespace restore = kestrune::session::restore;

// False tells the caller to skip. GTEST_SKIP returns from the function it stands in, so it has to
// be in the test body and not here. In CI a missing tool is also recorded as a failure, so the
// test cannot pass there by being skipped.
bool tools_or_skip(std::initializer_list<std::string_view> tools) {
  const std::string missing = testing_support::missing_tools(tools);
  if (missing.empty()) return true;
  if (testing_support::in_ci()) ADD_FAILURE() << missing;
  return false;
}

// The iterator range keeps zero bytes, which a C string conversion would stop at.
std::string as_text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A ZIP cut at the local header of each entry in turn: the new index lists
// exactly the entries before the cut, and unzip tests what it lists.
TEST(ZipLayout, TheNewIndexListsTheEntriesBeforeTheCut) {
  if (!tools_or_skip({"zip", "unzip"})) GTEST_SKIP();
  TempDir dir;
  fs::create_directories(dir / "src");
  const std::vector<std::string> names{"a.txt", "b.bin", "c/d.txt", "e.txt"};
  for (size_t i = 0; i < names.size(); ++i) {
    fs::create_directories((dir / "src" / names[i]).parent_path());
    // Each file has its own letter and length (1000, 1700, 2400 and 3100 bytes), so a mix-up
    // between entries changes size and checksum.
    write_file(dir / "src" / names[i], std::string(1000 + i * 700, static_cast<char>('a' + i)));
  }
  // The -z option reads the archive comment from standard input, which the here-string supplies.
  // Running inside src keeps the stored names relative, as the listings below expect.
  ASSERT_EQ(run("cd " + sh_quote((dir / "src").native()) +
                " && zip -qX -z ../g.zip a.txt b.bin c/d.txt e.txt <<< "
                "'a comment'")
                .status,
            0);
  const std::string zip = read_file(dir / "g.zip");
  // Local header offsets in archive order; the central directory after the last entry.
  std::vector<size_t> headers;
  // A chance match of the signature inside compressed data would add an offset, and the count
  // check below would stop the test before a wrong cut is used.
  for (size_t at = zip.find("PK\3\4"); at != std::string::npos; at = zip.find("PK\3\4", at + 4)) headers.push_back(at);
  ASSERT_EQ(headers.size(), names.size());
  // From the first central directory header to the end of the file lie the directory, the end
  // record and the comment: all that the tail has to save.
  const size_t directory = zip.find("PK\1\2");
  ASSERT_NE(directory, std::string::npos);
  auto tail = std::make_shared<storage::SavedTail>();
  tail->start = directory;
  tail->bytes.assign(zip.begin() + static_cast<std::ptrdiff_t>(directory), zip.end());
  // The ZIP rebuild gets an empty storage, so the saved tail and the cut have to be enough for it.
  storage::ArchiveStorage unused;
  // Starts at 1 so that at least one entry is kept. With cut = 2, a.txt and b.bin stay and the
  // file ends where the header of c/d.txt began.
  for (size_t cut = 1; cut < names.size(); ++cut) {
    auto layout = restore::rebuild_layout(archive::Kind::Zip, unused, tail, headers[cut], {});
    ASSERT_TRUE(layout) << display(layout.error());
    // Kept ZIP entries need no patching: the result is the old bytes followed by the new index, in
    // the same volume.
    EXPECT_TRUE(layout->writes.empty());
    EXPECT_FALSE(layout->new_volume);
    write_file(dir / "r.zip", zip.substr(0, headers[cut]) + as_text(layout->index));
    const auto tested = run("unzip -tq " + sh_quote((dir / "r.zip").native()));
    EXPECT_EQ(tested.status, 0) << tested.output;
    const auto listed = run("unzip -Z1 " + sh_quote((dir / "r.zip").native()));
    std::string expected;
    for (size_t i = 0; i < cut; ++i) expected += names[i] + "\n";
    EXPECT_EQ(listed.output, expected) << "cut before " << names[cut];
    // The comment sits in the end record, so finding it here shows that the rebuild carried it
    // over from the saved tail.
    const auto comment = run("unzip -z " + sh_quote((dir / "r.zip").native()));
    EXPECT_NE(comment.output.find("a comment"), std::string::npos) << comment.output;
  }
}

TEST(ZipLayout, ASavedIndexThatCannotBeToldApartIsRefused) {
  // An end record without a comment is 22 bytes: the signature and 18 more. The explicit length 4
  // takes just the signature.
  const std::string end_record = std::string("PK\5\6", 4) + std::string(18, '\0');
  struct Row {
    std::string name;
    std::string saved;
  };
  const std::vector<Row> rows{
      {"no end record", std::string(100, 'x')},
      {"nine end records",
       [&] {
         std::string s;
         for (int i = 0; i < 9; ++i) s += end_record;
         return s;
       }()},
      {"an end record naming a directory that is not there", std::string(40, 'x') +
                                                                 [&] {
                                                                   // The record claims one entry in a 30-byte directory
                                                                   // at offset 5. The tail starts at 1000 with 40
                                                                   // filler bytes, so a directory ending right before
                                                                   // the record would start at 1010, and no directory
                                                                   // signature is there either.
                                                                   std::string r = end_record;
                                                                   r[12] = 30;  // directory size
                                                                   r[16] = 5;   // offset
                                                                   r[8] = r[10] = 1;
                                                                   return r;
                                                                 }()},
  };
  storage::ArchiveStorage unused;
  for (const Row& row : rows) {
    auto tail = std::make_shared<storage::SavedTail>();
    // The cut at 900 lies before the saved tail, so the refusal has to come from the tail's
    // contents and not from the cut's position.
    tail->start = 1000;
    tail->bytes.assign(row.saved.begin(), row.saved.end());
    auto layout = restore::rebuild_layout(archive::Kind::Zip, unused, tail, 900, {});
    ASSERT_FALSE(layout) << row.name;
    EXPECT_EQ(display(layout.error()), "the saved ZIP index is damaged. Run extract to complete the extraction")
        << row.name;
  }
}

TEST(Layout, AnUnknownKindIsRefused) {
  journal::Journal j;
  // The unrecognised name is kept in the journal as text, which lets the error quote it back.
  j.unknown_format = "cab";
  auto unknown = journal::recorded_kind(j);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(display(unknown.error()), "unknown archive format 'cab' in the journal");
}

// A 7z archive of one block per file, cut at each block's start as an
// extraction cuts it: the new signature header and header make it one that
// 7zz tests and lists with exactly the files before the cut. A cut inside a
// block is refused.
TEST(SevenzLayout, TheNewHeaderListsTheBlocksBeforeTheCut) {
  if (!tools_or_skip({"7zz"})) GTEST_SKIP();
  TempDir dir;
  fs::create_directories(dir / "src");
  const std::vector<std::string> names{"a.txt", "b.bin", "c/d.txt", "e.txt"};
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    fs::create_directories((dir / "src" / names[i]).parent_path());
    write_file(dir / "src" / names[i], std::string(1000 + i * 700, static_cast<char>('a' + i)));
    list += " " + names[i];
  }
  // -ms=off turns solid mode off, so each file gets a block of its own and there is a boundary to
  // cut at between files. -mhc=off leaves the header uncompressed, so it can be parsed directly.
  ASSERT_EQ(run("cd " + sh_quote((dir / "src").native()) + " && 7zz a -ms=off -mhc=off ../g.7z" + list + " >/dev/null")
                .status,
            0);
  const std::string bytes = read_file(dir / "g.7z");
  // This is a view into bytes, which has to stay alive and unchanged while raw is used.
  const std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto sig = sevenz::parse_signature(raw, raw.size());
  ASSERT_TRUE(sig) << display(sig.error());
  // The signature header is 32 bytes long and next_offset counts from its end, hence the added 32.
  auto parsed =
      sevenz::parse_header(raw.subspan(32 + sig->next_offset, sig->next_size), {.archive_length = raw.size()});
  ASSERT_TRUE(parsed) << display(parsed.error());
  // std::get throws if the parser returned the other alternative; the uncompressed header
  // requested above makes it a plain Header.
  const auto starts = sevenz::check_header(std::get<sevenz::Header>(*parsed));
  ASSERT_TRUE(starts);
  ASSERT_EQ(starts->starts.size(), names.size());
  auto tail = std::make_shared<storage::SavedTail>();
  // The tail starts where the last block ends, so it holds the original header and no packed file
  // data.
  tail->start = starts->end;
  tail->bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(starts->end), bytes.end());
  auto archive = storage::open(dir / "g.7z", storage::Access::Look);
  ASSERT_TRUE(archive) << display(archive.error());
  // Unlike the ZIP loop this one includes names.size(): the last round cuts after the final block,
  // where starts has no element and the end offset is used.
  for (size_t cut = 1; cut <= names.size(); ++cut) {
    SCOPED_TRACE(cut);
    const uint64_t at = cut < names.size() ? starts->starts[cut] : starts->end;
    auto layout = restore::rebuild_layout(archive::Kind::SevenZ, **archive, tail, at, {});
    ASSERT_TRUE(layout) << display(layout.error());
    // The signature header records where the main header lies, its size and its checksum. All of
    // these can change with the cut, so the first 32 bytes are replaced as a whole.
    ASSERT_EQ(layout->writes.size(), 1u);
    EXPECT_EQ(layout->writes[0].offset, 0u);
    ASSERT_EQ(layout->writes[0].bytes.size(), 32u);
    EXPECT_FALSE(layout->new_volume);
    // The pieces are the new 32 bytes, the original blocks from offset 32 up to the cut, and the
    // new header. The blocks keep their offsets because the replacement is as long as what it
    // replaces.
    write_file(dir / "r.7z", as_text(layout->writes[0].bytes) + bytes.substr(32, at - 32) + as_text(layout->index));
    const auto tested = run("7zz t " + sh_quote((dir / "r.7z").native()));
    EXPECT_EQ(tested.status, 0) << tested.output;
    // The status of this pipeline is that of sed, so the check rests on the output alone.
    const auto listed = run("7zz l -ba -slt " + sh_quote((dir / "r.7z").native()) + " | sed -n 's/^Path = //p'");
    std::string expected;
    for (size_t i = 0; i < cut; ++i) expected += names[i] + "\n";
    EXPECT_EQ(listed.output, expected);
  }
  // One byte into the second block leaves that block incomplete, so no header could list it
  // correctly.
  auto inside = restore::rebuild_layout(archive::Kind::SevenZ, **archive, tail, starts->starts[1] + 1, {});
  ASSERT_FALSE(inside);
  EXPECT_EQ(display(inside.error()),
            "the layout of this 7z archive cannot be restored. Run extract to complete the extraction");
}

// The new last part of a split ZIP is only ever a file that did not exist.
TEST(WriteNewFile, NeverWritesOverAnything) {
  TempDir dir;
  write_file(dir / "taken", "the user's");
  ASSERT_EQ(::symlink("taken", (dir / "link").c_str()), 0);
  // A dangling link is the subtle case: an existence check that follows links reports nothing
  // there, yet an ordinary create would go through it and make the file nowhere.
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  const std::vector<uint8_t> bytes{'i', 'n', 'd', 'e', 'x'};
  for (const char* name : {"taken", "link", "dangling"}) {
    auto written = restore::write_new_file(dir / name, bytes);
    ASSERT_FALSE(written) << name;
    // The prefix shows that the failure came from creating the file, before any byte was written.
    EXPECT_TRUE(display(written.error()).starts_with("creating ")) << display(written.error());
  }
  EXPECT_EQ(read_file(dir / "taken"), "the user's");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  ASSERT_TRUE(restore::write_new_file(dir / "new.zip", bytes));
  EXPECT_EQ(read_file(dir / "new.zip"), "index");
}

// ---- RAR with encrypted headers

fs::path rar4_fixture(const std::string& name) {
  // ASSERT macros cannot be used in a function that returns a value, so an unset variable is
  // recorded as a failure and the path falls back to the current folder.
  const char* source = std::getenv("KESTRUNE_SOURCE_DIR");
  EXPECT_NE(source, nullptr) << "KESTRUNE_SOURCE_DIR names the source folder";
  return fs::path(source ? source : ".") / "tests/fixtures/rar4" / name;
}

// Our header walk over a one-volume archive.
Result<rar::RarHeaders> walk_rar(const fs::path& path, const std::optional<std::string>& password) {
  // TRY hands a failure back to the caller. The storage has to outlive both the reader and the
  // volume row taken from it below.
  storage::StoragePtr s = TRY(storage::open(path, storage::Access::Look));
  storage::StorageReader reader = storage::new_reader(*s);
  const storage::VolumeRow& row = s->volumes->front();
  rar::RarHeaders state;
  TRY(rar::parse_headers(reader, 0, row.start, row.length, row.length, password, state));
  return state;
}

std::vector<std::string> names_of(const rar::RarHeaders& h) {
  std::vector<std::string> out;
  for (const rar::RarEntry& e : h.entries) out.push_back(e.name);
  return out;
}

// The archive cut at `cut` and closed by the layout built with `password`,
// written to `out`; the layout itself.
Result<restore::NewLayout> restored_copy(const std::string& whole, uint64_t cut, const std::string& password,
                                         const fs::path& out) {
  // The cut copy has a fixed name beside out, so each call in the same folder overwrites the
  // previous one.
  const fs::path cut_path = out.parent_path() / "cut.rar";
  write_file(cut_path, whole.substr(0, cut));
  restore::NewLayout layout;
  {
    storage::StoragePtr s = TRY(storage::open(cut_path, storage::Access::Look));
    // No saved tail is passed: the RAR layout is built from the cut archive itself and the
    // password. The result is moved out of this scope, so it remains after the storage is
    // released.
    layout = TRY(restore::rebuild_layout(archive::Kind::Rar, *s, nullptr, cut, {}, password));
  }
  std::string bytes = whole.substr(0, cut);
  for (const restore::RestoreWrite& w : layout.writes) {
    // A write has to stay within the kept bytes. One that ran past the cut would lengthen the
    // string and push the index away from its place.
    EXPECT_LE(w.offset + w.bytes.size(), cut);
    bytes.replace(w.offset, w.bytes.size(), as_text(w.bytes));
  }
  write_file(out, bytes + as_text(layout.index));
  return layout;
}

// A RAR 5 archive with encrypted headers, cut at each file header in turn:
// the end header (and the main header without its locator) written
// encrypted make an archive our walk reads back with the password, listing
// exactly the files before the cut, and unrar tests clean. A wrong password
// or none builds nothing.
TEST(RarLayout, EncryptedRar5HeadersAreWrittenWithTheArchiveKey) {
  if (!tools_or_skip({"rar", "unrar"})) GTEST_SKIP();
  TempDir dir;
  fs::create_directories(dir / "src");
  const std::vector<std::string> names{"a.bin", "b.bin", "c.bin", "d.bin"};
  for (size_t i = 0; i < names.size(); ++i)
    write_file(dir / "src" / names[i], std::string(2000 + i * 900, static_cast<char>('a' + i)));
  ASSERT_EQ(run("cd " + sh_quote((dir / "src").native()) +
                " && rar a -m0 -idq -hpsecret ../g.rar a.bin b.bin c.bin "
                "d.bin")
                .status,
            0);
  const std::string whole = read_file(dir / "g.rar");
  // Walking the uncut archive first proves the parser and password on known input, so a later
  // mismatch points at the rebuilt copy.
  auto walked = walk_rar(dir / "g.rar", "secret");
  ASSERT_TRUE(walked) << display(walked.error());
  ASSERT_EQ(names_of(*walked), names);
  for (size_t k = 1; k < names.size(); ++k) {
    const uint64_t cut = walked->entries[k].header_pos;
    auto layout = restored_copy(whole, cut, "secret", dir / "r.rar");
    ASSERT_TRUE(layout) << display(layout.error());
    // A 16-byte IV is followed by one 16-byte AES block, which is enough for the short end header
    // with its padding.
    EXPECT_EQ(layout->index.size(), 32u);
    // rar writes a quick-open locator into the encrypted main header.
    ASSERT_EQ(layout->writes.size(), 1u);
    auto back = walk_rar(dir / "r.rar", "secret");
    ASSERT_TRUE(back) << "cut before " << names[k] << ": " << display(back.error());
    EXPECT_EQ(names_of(*back), std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(k)));
    // Being asked for a password shows that the rebuilt archive still hides its headers and was
    // not closed with plain ones.
    auto without = walk_rar(dir / "r.rar", std::nullopt);
    ASSERT_FALSE(without);
    EXPECT_TRUE(holds<PasswordNeeded>(without.error())) << display(without.error());
    const auto tested = run("unrar t -psecret " + sh_quote((dir / "r.rar").native()));
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_NE(tested.output.find("All OK"), std::string::npos) << tested.output;
  }
  // A fresh IV each time.
  const uint64_t cut = walked->entries[2].header_pos;
  // Both copies come from the same bytes, cut and password, so the index can differ just through
  // its random part.
  auto again = restored_copy(whole, cut, "secret", dir / "r2.rar");
  auto once = restored_copy(whole, cut, "secret", dir / "r.rar");
  ASSERT_TRUE(again && once);
  EXPECT_NE(again->index, once->index);
  // A wrong password fails cleanly, and none asks for it.
  write_file(dir / "cut.rar", whole.substr(0, cut));
  storage::StoragePtr s = *storage::open(dir / "cut.rar", storage::Access::Look);
  auto wrong = restore::rebuild_layout(archive::Kind::Rar, *s, nullptr, cut, {}, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(holds<WrongPassword>(wrong.error())) << display(wrong.error());
  auto none = restore::rebuild_layout(archive::Kind::Rar, *s, nullptr, cut, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(holds<PasswordNeeded>(none.error())) << display(none.error());
}

// The RAR 4 fixture with encrypted headers, cut before its comment block:
// the end block behind a fresh salt closes it for our walk and for unrar.
TEST(RarLayout, EncryptedRar4EndBlockIsWrittenBehindAFreshSalt) {
  const std::string whole = read_file(rar4_fixture("enc.rar"));
  auto walked = walk_rar(rar4_fixture("enc.rar"), "kestrune");
  ASSERT_TRUE(walked) << display(walked.error());
  // The file secret.txt is listed under entries and not among these blocks. It lies before the
  // comment, so cutting at blocks[1] keeps it whole.
  ASSERT_EQ(walked->blocks.size(), 3u);  // main header, comment, end
  const uint64_t cut = walked->blocks[1].position;
  TempDir dir;
  auto layout = restored_copy(whole, cut, "kestrune", dir / "r.rar");
  ASSERT_TRUE(layout) << display(layout.error());
  // An 8-byte salt comes before one 16-byte AES block, which holds the 7-byte end block and its
  // padding.
  EXPECT_EQ(layout->index.size(), 24u);
  EXPECT_TRUE(layout->writes.empty());
  auto back = walk_rar(dir / "r.rar", "kestrune");
  ASSERT_TRUE(back) << display(back.error());
  EXPECT_EQ(names_of(*back), std::vector<std::string>{"secret.txt"});
  ASSERT_EQ(back->blocks.size(), 2u);
  // The first two bytes are the block's checksum and are left out; the other five have to match
  // exactly.
  EXPECT_EQ(std::vector<uint8_t>(back->blocks[1].bytes.begin() + 2, back->blocks[1].bytes.end()),
            (std::vector<uint8_t>{0x7B, 0x00, 0x40, 0x07, 0x00}));
  // The tool check comes this late so that the checks with our own walk also run where unrar is
  // not installed.
  if (!tools_or_skip({"unrar"})) GTEST_SKIP();
  const auto tested = run("unrar t -pkestrune " + sh_quote((dir / "r.rar").native()));
  EXPECT_EQ(tested.status, 0) << tested.output;
  EXPECT_NE(tested.output.find("All OK"), std::string::npos) << tested.output;
  const auto listed = run("unrar lb -pkestrune " + sh_quote((dir / "r.rar").native()));
  EXPECT_EQ(listed.output, "secret.txt\n");
}

}  // namespace
