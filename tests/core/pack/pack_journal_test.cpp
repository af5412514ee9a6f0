// The pack journal's records as they are read back.
#include "core/pack/journal_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "core/base/crc32.hpp"
#include "core/pack/pack_journal.hpp"
#include "core/records/state.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

namespace pj = pack::journal;

// The seven numbers all differ, so a decoder that mixes up two fields of the identity fails the
// comparison in the first test, which expects {1, {2, 3}, {4, 5}, 6, 7}.
const std::string SOURCE = R"({"size":1,"mtime":[2,3],"ctime":[4,5],"file":6,"volume":7})";
const std::string ENTRY = R"({"name":"a.txt","offset":0,"method":8,"compressed":5,"size":9,"crc":1,"mode":33188,)"
                          R"("source":)" +
                          SOURCE + "}";
// The keys stand without their outer braces so that a test can add more keys before the closing
// one, or repeat a key to provoke the duplicate error. The modes are decimal because JSON has no
// octal: 33188 is 0100644, a regular file, and 16877 is 040755, a folder.
const std::string REQUIRED =
    R"("kind":"kestrune-pack","version":2,"source":"/src","source_id":{"file":11,"volume":12},)"
    R"("archive":"/src.zip","method":"deflate","level":6,"committed_len":100,"entries":[)" +
    ENTRY + R"(],"folders":[{"name":"d","mode":16877}])";

// Returns the bare message of a decoding error, while the regular expression checks that the full
// text of the same error ends with its position. The expected strings can therefore leave out line
// and column. Input that decodes gives "(decoded)", so an unexpected success fails the comparison
// too.
template <class F>
std::string message(std::string_view text, F decode) {
  auto v = json::decode_record(text, decode);
  if (v) return "(decoded)";
  EXPECT_TRUE(std::regex_match(v.error().text(), std::regex(".* at line [0-9]+ column [0-9]+$")));
  return v.error().message;
}

TEST(PackJournalRecords, HeaderWithOnlyTheRequiredKeys) {
  auto j = json::decode_record("{" + REQUIRED + "}", pj::parse_header);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->kind, "kestrune-pack");
  EXPECT_EQ(j->version, 2u);
  // REQUIRED holds no `id`, and a header without one still decodes, with the empty string in its
  // place. The flags and the list below fall back to false and empty, and the optional values stay
  // unset.
  EXPECT_EQ(j->id, "");
  EXPECT_FALSE(j->own);
  EXPECT_FALSE(j->zip64);
  EXPECT_TRUE(j->kept.empty());
  EXPECT_FALSE(j->done);
  EXPECT_FALSE(j->final_len);
  EXPECT_FALSE(j->restoring || j->adopted || j->extracted);
  EXPECT_EQ(j->source_id, (pj::FolderId{11, 12}));
  ASSERT_EQ(j->entries.size(), 1u);
  const pj::Entry& e = j->entries[0];
  EXPECT_EQ(e.name, "a.txt");
  EXPECT_FALSE(e.link);
  EXPECT_FALSE(e.mtime);
  EXPECT_FALSE(e.zip64);
  EXPECT_EQ(e.source, (journal::Identity{1, {2, 3}, {4, 5}, 6, 7}));
  ASSERT_EQ(j->folders.size(), 1u);
  EXPECT_FALSE(j->folders[0].mtime);
}

// Null stands for "not set" where the field is optional, as `own` and `final_len` are, and an
// unknown key such as `extra` is skipped with its nested value. A plain boolean takes no null:
// `"zip64":null` is an error, although leaving the key out gives false.
TEST(PackJournalRecords, HeaderNullsDefaultsAndArrayForm) {
  auto j =
      json::decode_record("{" + REQUIRED + R"(,"final_len":null,"own":null,"extra":[1,{"x":2}]})", pj::parse_header);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_FALSE(j->final_len);
  auto own = json::decode_record("{" + REQUIRED + R"(,"own":{"mode":493},"final_len":7})", pj::parse_header);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->own, (pj::Own{493, std::nullopt}));
  EXPECT_EQ(own->final_len, 7u);
  EXPECT_EQ(message("{" + REQUIRED + R"(,"zip64":null})", pj::parse_header), "invalid type: null, expected a boolean");

  // The array form gives the fields by position: kind, version, id, source, source_id, own,
  // archive, method, level, zip64, committed_len, entries, folders. These 13 are enough, because
  // the six after `folders` have defaults, so the result equals the object form with the same
  // `id`.
  std::string arr13 = R"(["kestrune-pack",2,"id","/src",[11,12],null,"/src.zip","deflate",6,false,100,[)" + ENTRY +
                      R"(],[["d",16877]]])";
  auto a = json::decode_record(arr13, pj::parse_header);
  ASSERT_TRUE(a) << a.error().text();
  auto o = json::decode_record("{" + REQUIRED + R"(,"id":"id"})", pj::parse_header);
  EXPECT_EQ(*a, *o);
  // Cuts at the last `,[[`, which starts the folders element, and closes the array again. That
  // leaves 12 elements, one short of the last field without a default.
  std::string arr12 = arr13.substr(0, arr13.rfind(",[[")) + "]";
  EXPECT_EQ(message(arr12, pj::parse_header), "invalid length 12, expected struct Journal with 19 elements");
  // All 19 fields are given here, followed by a 1. The surplus element is reported as trailing
  // characters and not as a wrong length.
  std::string arr20 = R"(["kestrune-pack",2,"","/s",[1,2],null,"/a","store",0,false,0,[],[],[],false,null,false,)"
                      R"(false,false,1])";
  EXPECT_EQ(message(arr20, pj::parse_header), "trailing characters");
  EXPECT_EQ(message("5", pj::parse_header), "invalid type: integer `5`, expected struct Journal");
}

TEST(PackJournalRecords, HeaderMissingKeys) {
  // Cutting from `,"folders"` to the end works because `folders` is the last key in REQUIRED.
  std::string no_folders = "{" + REQUIRED.substr(0, REQUIRED.find(R"(,"folders")")) + "}";
  EXPECT_EQ(message(no_folders, pj::parse_header), "missing field `folders`");
  std::string no_kind_no_folders = no_folders;
  // Position 1 is just after the opening brace. With `kind` and `folders` both gone, the error
  // names the earlier of the two.
  no_kind_no_folders.erase(1, std::string(R"("kind":"kestrune-pack",)").size());
  EXPECT_EQ(message(no_kind_no_folders, pj::parse_header), "missing field `kind`");
  // REQUIRED already has a level of 6. The repeated key is refused, so neither value silently
  // wins.
  EXPECT_EQ(message("{" + REQUIRED + R"(,"level":1})", pj::parse_header), "duplicate field `level`");
}

TEST(PackJournalRecords, EntryOwnFolderKept) {
  // 70000 is above 65535, the largest u16. It has to be refused: cut to 16 bits it would read as
  // method 4464.
  EXPECT_EQ(message(R"({"name":"a","offset":0,"method":70000,"compressed":0,"size":0,"crc":0,"mode":0,)"
                    R"("source":)" +
                        SOURCE + "}",
                    pj::parse_entry),
            "invalid value: integer `70000`, expected u16");
  // The positions are name, link, offset, method, compressed, size, crc, mode, mtime, zip64,
  // source. The source comes last and has no default, so nothing can be left off the end as in the
  // header, and 10 elements are an error.
  std::string arr = R"(["a",true,1,0,2,3,4,5,-6,true,)" + SOURCE + "]";
  auto e = json::decode_record(arr, pj::parse_entry);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE(e->link);
  EXPECT_EQ(e->mtime, -6);
  EXPECT_TRUE(e->zip64);
  EXPECT_EQ(message(R"(["a",true,1,0,2,3,4,5,-6,true])", pj::parse_entry),
            "invalid length 10, expected struct Entry with 11 elements");
  EXPECT_EQ(message(R"({"name":"a"})", pj::parse_entry), "missing field `offset`");

  auto k = json::decode_record(R"({"name":"k","why":"in use"})", pj::parse_kept);
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->same);
  EXPECT_EQ(json::decode_record(R"(["k","w",true])", pj::parse_kept)->same, true);
  EXPECT_EQ(message(R"({"name":"k"})", pj::parse_kept), "missing field `why`");
  // The optional last member of a folder or of `Own` may be missing from the array, but the ones
  // before it may not: `[1]` is an `Own`, and `[]` is refused with length 0.
  EXPECT_EQ(json::decode_record(R"(["d",1])", pj::parse_folder).value(), (pj::Folder{"d", 1, std::nullopt}));
  EXPECT_EQ(json::decode_record(R"([1])", pj::parse_own).value(), (pj::Own{1, std::nullopt}));
  EXPECT_EQ(message(R"([])", pj::parse_own), "invalid length 0, expected struct Own with 2 elements");
  // A null is a successful decode that holds no `Own`, hence two levels: value() takes the result,
  // and what it yields is an empty optional.
  EXPECT_EQ(json::decode_record(R"(null)", pj::parse_own).value(), std::nullopt);
  EXPECT_EQ(message(R"([9])", pj::parse_folder_id), "invalid length 1, expected struct FolderId with 2 elements");
}

TEST(PackJournalRecords, FramedRecords) {
  auto c = json::decode_record(R"({"commit":{"committed_len":50,"entry":)" + ENTRY + "}}", pj::parse_record);
  ASSERT_TRUE(c) << c.error().text();
  // The body of a commit may be an object or an array of two, committed length first, and both
  // must give the same record.
  auto a = json::decode_record(R"({"commit":[50,)" + ENTRY + "]}", pj::parse_record);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(std::get<pj::Commit>(*a).committed_len, 50u);
  auto k = json::decode_record(R"( {"kept":{"name":"n","why":"w","same":true}} )", pj::parse_record);
  ASSERT_TRUE(k);
  EXPECT_EQ(std::get<pj::Kept>(*k), (pj::Kept{"n", "w", true}));

  // The two variants differ in shape, which shows in the messages: `kept` wraps one value, while
  // `commit` has fields of its own. A bare name without a body is refused for both.
  EXPECT_EQ(message(R"("kept")", pj::parse_record), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(message(R"("commit")", pj::parse_record), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(message(R"({"done":{}})", pj::parse_record), "unknown variant `done`, expected `commit` or `kept`");
  // A record holds one variant. After the value of `kept` the object must close, so a second key
  // is an error even though its name is known.
  EXPECT_EQ(message(R"({"kept":{"name":"n","why":"w"},"commit":{}})", pj::parse_record), "expected value");
  EXPECT_EQ(message(R"({"commit":[50]})", pj::parse_record),
            "invalid length 1, expected struct variant Record::Commit with 2 elements");
  EXPECT_EQ(message(R"({"commit":{"entry":)" + ENTRY + "}}", pj::parse_record), "missing field `committed_len`");
  EXPECT_EQ(message(R"({"kept":{"name":"n","why":"w"}} x)", pj::parse_record), "trailing characters");
}

}  // namespace

// ---- The journal file: saving, appended records, reading and its checks.

namespace {

using testing_support::TempDir;

// Builds an entry whose values fit together: the size is twice the compressed length, and the
// source identity repeats that size. The journal checks end an entry at its offset plus a 30-byte
// ZIP local header, its name and its compressed data, so entry_at("a", 0, 5) ends at 0 + 30 + 1 +
// 5 = 36. That is why 36 keeps coming back as the next offset or the committed length.
pj::Entry entry_at(std::string name, uint64_t offset, uint64_t compressed) {
  pj::Entry e;
  e.name = std::move(name);
  e.offset = offset;
  e.method = 8;
  e.compressed = compressed;
  e.size = compressed * 2;
  e.crc = 0xDEADBEEF;
  e.mode = 0100644;
  e.source = journal::Identity{e.size, {1700000000, 5}, {1700000001, 6}, 77, 88};
  return e;
}

class PackJournalFile : public ::testing::Test {
 protected:
  TempDir dir;
  // `dir` has to be declared before `paths`, whose initializer uses it, because members are
  // initialized in the order of their declaration.
  pack::PackPaths paths = pack::paths_for(dir / "src", dir / "src.zip");

  // Points the state folder into the temporary directory, so that pack records saved by a test
  // stay out of the user's own state. The variable belongs to the whole process and is not put
  // back afterwards.
  void SetUp() override { ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1); }

  pj::Journal fresh() const {
    pj::Journal j;
    j.kind = "kestrune-pack";
    j.version = 2;
    j.id = "00112233445566778899aabbccddeeff";
    j.source = paths.source;
    j.source_id = {11, 12};
    j.archive = paths.archive;
    j.method = "deflate";
    j.level = 6;
    return j;
  }

  // There are three outcomes: an error when the journal is refused, an empty optional when there
  // is none, and otherwise the loaded journal. A true result alone does not prove that a journal
  // was found.
  Result<std::optional<pj::Loaded>> read() const { return pj::check_version(paths); }

  std::string refusal() const {
    auto r = read();
    return r ? std::string("(accepted)") : display(r.error());
  }

  // Encodes the records and rewrites the file as its old contents plus the new bytes. No Journal
  // in memory is touched, so a test's `j` keeps the length and entries of its last save.
  void append(const std::vector<pj::Record>& records) const {
    std::string buf;
    for (const pj::Record& rec : records) ASSERT_TRUE(pj::write_record(buf, rec));
    testing_support::write_file(paths.journal, testing_support::read_file(paths.journal) + buf);
  }
};

// The whole line is compared, so the order of the keys counts as well. Unset values and false
// flags leave no key behind, while the empty `kept` list is still written as `[]`. The CRC
// 0xDEADBEEF appears in decimal as 3735928559.
TEST_F(PackJournalFile, HeaderLeavesOutWhatIsNotSet) {
  pj::Journal j = fresh();
  j.entries.push_back(entry_at("a", 0, 5));
  j.committed_len = 36;
  j.folders.push_back({"d", 040755, std::nullopt});
  auto line = pj::header_line(j);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"kind":"kestrune-pack","version":2,"id":"00112233445566778899aabbccddeeff","source":")" +
                paths.source.string() + R"(","source_id":{"file":11,"volume":12},"archive":")" +
                paths.archive.string() +
                R"(","method":"deflate","level":6,"committed_len":36,"entries":[{"name":"a","offset":0,"method":8,)"
                R"("compressed":5,"size":10,"crc":3735928559,"mode":33188,"source":{"size":10,)"
                R"("mtime":[1700000000,5],"ctime":[1700000001,6],"file":77,"volume":88}}],)"
                R"("folders":[{"name":"d","mode":16877}],"kept":[]})"
                "\n");
}

// The optional parts and the flags are all set here, so one that the writer or the reader drops
// breaks the comparison of the whole journal. The times -3 and -1 lie before 1970 and must keep
// their sign.
TEST_F(PackJournalFile, SavedJournalReadsBackWhole) {
  pj::Journal j = fresh();
  j.own = pj::Own{040700, -3};
  j.zip64 = true;
  j.entries = {entry_at("a\nb \"q\"", 0, 5), entry_at("d/l", 100, 9)};
  j.entries[1].link = true;
  j.entries[1].mtime = -1;
  j.entries[1].zip64 = true;
  j.committed_len = 200;
  j.folders = {{"d", 040755, 1234}};
  j.kept = {{"d/l", "it has another hard link", true}};
  j.done = true;
  j.final_len = 300;
  j.restoring = true;
  j.adopted = true;
  j.extracted = true;
  ASSERT_TRUE(pj::save(j, paths.journal));
  // save() stores the length in the journal it is given, so the equality with the journal read
  // back covers that length too.
  EXPECT_EQ(j.journal_len, fs::file_size(paths.journal));
  const std::string bytes = testing_support::read_file(paths.journal);
  // The first entry's name contains a newline, which must be written as an escape: the header is a
  // single line, and the records start right after its newline.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 1);
  auto r = read();
  ASSERT_TRUE(r) << display(r.error());
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->journal, j);
  EXPECT_FALSE(fs::exists(paths.journal.string() + ".tmp"));
}

TEST_F(PackJournalFile, AppendedRecordsFoldIntoTheHeader) {
  pj::Journal j = fresh();
  j.entries = {entry_at("a", 0, 5)};
  j.committed_len = 36;
  ASSERT_TRUE(pj::save(j, paths.journal));
  // The length of the header alone, taken before the records are added. The length read back must
  // be larger, because it counts the records too.
  const uint64_t header = *j.journal_len;
  // Each commit carries the new total, here 80 and then 130, so the last one decides the committed
  // length. The kept record names `b`, which the first commit added; a kept name without an entry
  // would be refused by the checks.
  append({pj::Commit{80, entry_at("b", 36, 10)}, pj::Commit{130, entry_at("c", 80, 10)},
          pj::Kept{"b", "it changed after it was packed", false}});
  auto r = read();
  ASSERT_TRUE(r) << display(r.error());
  const pj::Journal& got = (*r)->journal;
  EXPECT_TRUE(got.appended);
  EXPECT_EQ(got.journal_len, fs::file_size(paths.journal));
  EXPECT_GT(*got.journal_len, header);
  ASSERT_EQ(got.entries.size(), 3u);
  EXPECT_EQ(got.entries[2].name, "c");
  EXPECT_EQ(got.committed_len, 130u);
  ASSERT_EQ(got.kept.size(), 1u);
  // A save folds the records into one header line again.
  pj::Journal again = got;
  ASSERT_TRUE(pj::save(again, paths.journal));
  EXPECT_FALSE(again.appended);
  auto reread = read();
  ASSERT_TRUE(reread);
  EXPECT_FALSE((*reread)->journal.appended);
  EXPECT_EQ((*reread)->journal.entries, got.entries);
}

// A damaged last record is treated like a write that was interrupted: reading keeps the records
// before it, reports no error and gives the end of the last whole record as the journal's length.
TEST_F(PackJournalFile, TornTailEndsTheRecordsWithoutError) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> tear;
  };
  // A record is an 8-byte frame, four bytes of length and four of CRC, followed by the JSON
  // payload. The second cut works out to the start of the last payload minus 5, which leaves 3 of
  // the 8 frame bytes. The flipped byte leaves the length right, so the CRC has to catch it.
  const Case cases[] = {
      {"cut inside the payload", [](std::string& s) { s.resize(s.size() - 3); }},
      {"cut inside the frame", [](std::string& s) { s.resize(s.size() - (s.size() - s.rfind("{\"commit\"")) - 5); }},
      {"a flipped payload byte", [](std::string& s) { s[s.size() - 2] ^= 1; }},
      {"a zero length with bytes after it",
       [](std::string& s) {
         // Eight bytes before the payload its frame begins, and the four bytes set to zero are the
         // length. A zero length ends the records even though more bytes follow.
         const size_t at = s.rfind("{\"commit\"") - 8;
         s[at] = s[at + 1] = s[at + 2] = s[at + 3] = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pj::Journal j = fresh();
    ASSERT_TRUE(pj::save(j, paths.journal));
    append({pj::Commit{36, entry_at("a", 0, 5)}});
    // Measured before the second commit is added, this is the point where reading must stop,
    // whatever is done to the bytes after it.
    const uint64_t good = fs::file_size(paths.journal);
    append({pj::Commit{100, entry_at("b", 36, 10)}});
    std::string bytes = testing_support::read_file(paths.journal);
    c.tear(bytes);
    testing_support::write_file(paths.journal, bytes);
    auto r = read();
    ASSERT_TRUE(r) << display(r.error());
    EXPECT_EQ((*r)->journal.journal_len, good);
    ASSERT_EQ((*r)->journal.entries.size(), 1u);
    EXPECT_EQ((*r)->journal.committed_len, 36u);
  }
}

TEST_F(PackJournalFile, HeaderWithoutNewlineHasNoKnownLength) {
  pj::Journal j = fresh();
  std::string line = *pj::header_line(j);
  // Without its newline the header still parses, but no end of the header line is known, so the
  // length stays unset instead of taking the file's size.
  line.pop_back();
  testing_support::write_file(paths.journal, line);
  auto r = read();
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_FALSE((*r)->journal.journal_len);
  EXPECT_FALSE((*r)->journal.appended);
}

TEST_F(PackJournalFile, NoJournalIsNoError) {
  auto r = read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// Two refusals are told apart. A header of the right kind whose version is missing, negative, not
// a whole number or above 2 counts as newer. A wrong kind, broken JSON or a bad field counts as
// unreadable. `{}` lacks both kind and version and is unreadable, so the kind decides first.
TEST_F(PackJournalFile, VersionsAndKinds) {
  const std::string shown = paths.journal.string();
  const std::string newer = shown +
                            " was written by a newer version of Kestrune. Update Kestrune to go on with this pack. "
                            "Nothing was modified";
  const std::string unreadable = shown + " is not a journal of a pack this version can read. Nothing was modified";
  std::string good = *pack::journal::header_line(fresh());
  good.pop_back();
  auto with_version = [&](const std::string& v) {
    return std::regex_replace(good, std::regex(R"("version":2)"), "\"version\":" + v);
  };
  // A framed record may not follow a version 1 header. Only white space may, as the accepted case
  // with blanks, a tab and a form feed shows.
  std::string one_with_record = with_version("1") + "\n";
  ASSERT_TRUE(pj::write_record(one_with_record, pj::Commit{36, entry_at("a", 0, 5)}));
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {with_version("3") + "\n", newer},
      {with_version("-1") + "\n", newer},
      {with_version("\"2\"") + "\n", newer},
      {with_version("1.5") + "\n", newer},
      {std::regex_replace(good, std::regex(R"("version":2,)"), "") + "\n", newer},
      {one_with_record, unreadable},
      {"not json\n", unreadable},
      {good + " x\n", unreadable},
      {"{}\n", unreadable},
      {std::regex_replace(good, std::regex("kestrune-pack"), "kestrune-pak") + "\n", unreadable},
      {std::regex_replace(good, std::regex(R"("level":6)"), R"("level":"6")") + "\n", unreadable},
      {with_version("1") + "\n \t\r\n\f", "(accepted)"},
      {with_version("0") + "\n", "(accepted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    testing_support::write_file(paths.journal, c.bytes);
    EXPECT_EQ(refusal(), c.want);
  }
  // Version 1 read is saved back as 2.
  testing_support::write_file(paths.journal, with_version("1") + "\n\n");
  pj::Journal j = (*read())->journal;
  EXPECT_EQ(j.version, 2u);
}

// The starting journal passes check() before it is changed, so the fault comes from the change
// alone. `a` ends at 36, where `b` starts, and `b` ends at 36 + 30 + 1 + 30 = 97, inside the
// committed 100.
TEST_F(PackJournalFile, ChecksNameTheFirstFault) {
  struct Case {
    std::function<void(pj::Journal&)> change;
    std::string fault;
  };
  // Offset 35 is one byte inside `a`. A committed length of 66 is the offset of `b` plus its data,
  // 36 + 30, so it is found too short because header and name count as well. With UINT64_MAX - 40
  // compressed bytes the end of `b` passes the 64-bit range; wrapped round it would be 26 and seem
  // to fit.
  const Case cases[] = {
      {[](pj::Journal& j) { j.method = "lzma"; }, "an unknown method"},
      {[](pj::Journal& j) { j.level = 0; }, "an unknown method"},
      {[](pj::Journal& j) { j.method = "store"; }, "an unknown method"},
      {[](pj::Journal& j) { j.entries[1].name = "x/../y"; }, "the name 'x/../y'"},
      {[](pj::Journal& j) { j.entries[1].name = "x//y"; }, "the name 'x//y'"},
      {[](pj::Journal& j) { j.entries[1].name = "/x"; }, "the name '/x'"},
      {[](pj::Journal& j) { j.entries[1].name = "x/"; }, "the name 'x/'"},
      {[](pj::Journal& j) { j.entries[1].name = "./x"; }, "the name './x'"},
      {[](pj::Journal& j) { j.entries[1].name = "a:b"; }, "the name 'a:b'"},
      {[](pj::Journal& j) { j.entries[1].name = "a\\b"; }, "the name 'a\\b'"},
      {[](pj::Journal& j) { j.entries[1].name = "a"; }, "'a' listed twice"},
      {[](pj::Journal& j) { j.entries[1].offset = 35; }, "'b' overlaps the entry before it"},
      {[](pj::Journal& j) { j.entries[1].compressed = UINT64_MAX - 40; }, "the size of 'b'"},
      {[](pj::Journal& j) { j.committed_len = 66; }, "entries past the committed length"},
      {[](pj::Journal& j) {
         j.kept.push_back({"zz", "why", false});
       },
       "'zz' kept but not packed"},
      {[](pj::Journal& j) {
         j.kept = {{"a", "w", false}, {"a", "w", true}};
       },
       "'a' kept twice"},
      {[](pj::Journal& j) {
         j.folders.push_back({"d/..", 040755, {}});
       },
       "the folder name 'd/..'"},
      {[](pj::Journal& j) {
         // Files and folders share one set of names, so a folder called `b` clashes with the entry
         // `b`.
         j.folders.push_back({"b", 040755, {}});
       },
       "'b' listed twice"},
      {[](pj::Journal& j) {
         j.folders.push_back({"d", 040755, {}});
       },
       "'d' listed twice"},
      {[](pj::Journal& j) {
         j.extracted = true;
         j.done = true;
         j.final_len = 100;
       },
       "an extraction back that was never started"},
      {[](pj::Journal& j) { j.done = true; }, "a final length that does not fit"},
      {[](pj::Journal& j) {
         // The final length may not be below the committed 100. The cases before and after this
         // one show that `done` and `final_len` are also refused without each other.
         j.done = true;
         j.final_len = 99;
       },
       "a final length that does not fit"},
      {[](pj::Journal& j) { j.final_len = 200; }, "a final length that does not fit"},
  };
  for (const Case& c : cases) {
    pj::Journal j = fresh();
    j.entries = {entry_at("a", 0, 5), entry_at("b", 36, 30)};
    j.committed_len = 100;
    j.folders = {{"d", 040755, {}}};
    ASSERT_EQ(pj::check(j), std::nullopt);
    c.change(j);
    // save() accepts the faulty journal; the refusal comes when it is read.
    ASSERT_TRUE(pj::save(j, paths.journal));
    EXPECT_EQ(refusal(), paths.journal.string() + " does not describe an archive pack wrote (" + c.fault +
                             "). Nothing was modified");
  }
  pj::Journal stored = fresh();
  // "store" goes with level 0, and deflate with a level above it. Both mixed pairs are refused in
  // the table.
  stored.method = "store";
  stored.level = 0;
  EXPECT_EQ(pj::check(stored), std::nullopt);
}

TEST_F(PackJournalFile, RecordFaults) {
  pj::Journal j = fresh();
  j.entries = {entry_at("a", 0, 5)};
  j.committed_len = 80;
  ASSERT_TRUE(pj::save(j, paths.journal));
  append({pj::Commit{80, entry_at("b", 40, 5)}});  // an equal length is no step back
  ASSERT_TRUE(read());
  // The frame and its CRC are right, so the fall from 80 to 79 is an error and is not taken for a
  // torn tail.
  append({pj::Commit{79, entry_at("c", 80, 10)}});
  EXPECT_EQ(refusal(), paths.journal.string() +
                           " does not describe an archive pack wrote (a commit that goes back). Nothing was modified");

  // Saving `j` again replaces the file with its header alone. The two appended records are
  // dropped, since they never entered `j`.
  ASSERT_TRUE(pj::save(j, paths.journal));
  // The frame is built by hand to get a commit without an entry. Bytes 0 to 3 hold the length,
  // lowest byte first; the payload has 31 bytes, so the first is enough and the others stay zero.
  // Bytes 4 to 7 hold the CRC in the same order.
  std::string frame(8, '\0');
  const std::string payload = R"({"commit":{"committed_len":60}})";
  frame[0] = static_cast<char>(payload.size());
  const uint32_t crc = crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<char>(crc >> (8 * i));
  testing_support::write_file(paths.journal, testing_support::read_file(paths.journal) + frame + payload);
  // A whole frame with a matching CRC is no interrupted write, so a payload that does not decode
  // refuses the journal instead of ending the records there.
  EXPECT_EQ(refusal(), paths.journal.string() +
                           " does not describe an archive pack wrote (a record it cannot read). Nothing was modified");
}

// The journal file stays the same throughout; the answer follows the state record. It is true
// while the record for this archive and folder holds the journal's id, and false when there is no
// record or it holds another id.
TEST_F(PackJournalFile, RecordedHereOnlyWithThisComputersRecordOfThisPack) {
  pj::Journal j = fresh();
  ASSERT_TRUE(pj::save(j, paths.journal));
  EXPECT_FALSE((*read())->recorded_here);
  ASSERT_TRUE(state::save_pack_record(paths.archive, paths.source, j.id));
  EXPECT_TRUE((*read())->recorded_here);
  ASSERT_TRUE(state::save_pack_record(paths.archive, paths.source, "ffffffffffffffffffffffffffffffff"));
  EXPECT_FALSE((*read())->recorded_here);
  // Another state folder knows nothing of this pack.
  ::setenv("XDG_STATE_HOME", (dir / "other-state").c_str(), 1);
  EXPECT_FALSE((*read())->recorded_here);
}

TEST_F(PackJournalFile, SaveFailures) {
  pj::Journal j = fresh();
  // The byte 0xFF cannot occur in UTF-8, so this path cannot be written as a JSON string. The
  // failure must leave neither a journal nor a temporary file behind.
  j.source = fs::path("/src\xff");
  EXPECT_EQ(display(pj::save(j, paths.journal).error()), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(paths.journal));
  EXPECT_FALSE(fs::exists(paths.journal.string() + ".tmp"));
  EXPECT_FALSE(j.journal_len);

  j = fresh();
  // The old length is put in to show that a failed save clears it. Otherwise 5 would pass for the
  // length of a file that was not written.
  j.journal_len = 5;
  const fs::path missing = dir / "no" / "j.kestrune-pack";
  auto r = pj::save(j, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "saving " + missing.string());
  EXPECT_FALSE(j.journal_len);
}

TEST(PackJournalHelpers, SmallOperations) {
  const std::string id = pack::new_pack_id();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(id, pack::new_pack_id());
  // The fraction is dropped downwards: -2 seconds plus half a second is -1.5, which gives -2, and
  // 5.999999999 gives 5.
  EXPECT_EQ(pack::unix_seconds(archive::Time{-2, 500'000'000}), -2);
  EXPECT_EQ(pack::unix_seconds(archive::Time{5, 999'999'999}), 5);
  EXPECT_EQ(pack::unix_seconds(std::nullopt), std::nullopt);
  pj::Journal j;
  EXPECT_EQ(display(pack::final_length(j).error()), "the journal holds no final length");
  j.final_len = 9;
  EXPECT_EQ(*pack::final_length(j), 9u);
  // Dots are refused only as a whole component, so `..c` passes while `..` and `a/./b` do not.
  for (std::string_view ok : {"a", "a/b", "a.b/..c", "é"}) EXPECT_TRUE(pj::valid_name(ok)) << ok;
  // The name with a NUL is given its length of 3, because a view made from the bare literal would
  // end at the NUL and hold `a`, a valid name.
  for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", "a/", "/a", "a//b", "a/./b",
                                                                      std::string_view("a\0b", 3), "a:b", "a\\b"})
    EXPECT_FALSE(pj::valid_name(bad)) << bad;
}

}  // namespace
