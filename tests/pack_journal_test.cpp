// The pack journal's records as they are read back.
#include "core/pack/journal_records.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace kestrune;

namespace {

namespace pj = pack::journal;

// ENTRY is built from SOURCE and REQUIRED from ENTRY while the program starts, so the three must
// keep this order.
const std::string SOURCE = R"({"size":1,"mtime":[2,3],"ctime":[4,5],"file":6,"volume":7})";
// Leaves out link, mtime and zip64, the keys an entry can do without.
const std::string ENTRY = R"({"name":"a.txt","offset":0,"method":8,"compressed":5,"size":9,"crc":1,"mode":33188,)"
                          R"("source":)" +
                          SOURCE + "}";
// The keys without the outer braces, so a test can append more keys before it closes the object.
// "folders" stays last because HeaderMissingKeys cuts the text off there.
const std::string REQUIRED =
    R"("kind":"kestrune-pack","version":2,"source":"/src","source_id":{"file":11,"volume":12},)"
    R"("archive":"/src.zip","method":"deflate","level":6,"committed_len":100,"entries":[)" +
    ENTRY + R"(],"folders":[{"name":"d","mode":16877}])";

// The error's message without its position; that the full text ends in a line and column is
// checked on the way. Text that decodes gives "(decoded)", so an unexpected success shows up as a
// plain mismatch.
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
  // A missing text key reads as empty, missing flags as false and missing optional values as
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

TEST(PackJournalRecords, HeaderNullsDefaultsAndArrayForm) {
  // Null in an optional key counts as absent, and an unknown key is skipped with everything nested
  // in it.
  auto j =
      json::decode_record("{" + REQUIRED + R"(,"final_len":null,"own":null,"extra":[1,{"x":2}]})", pj::parse_header);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_FALSE(j->final_len);
  auto own = json::decode_record("{" + REQUIRED + R"(,"own":{"mode":493},"final_len":7})", pj::parse_header);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->own, (pj::Own{493, std::nullopt}));
  EXPECT_EQ(own->final_len, 7u);
  // A flag may be left out but may not be null, unlike the optional values above.
  EXPECT_EQ(message("{" + REQUIRED + R"(,"zip64":null})", pj::parse_header), "invalid type: null, expected a boolean");

  // The same header as an array, its values found by position. It stops after the 13th, folders,
  // the last one required; the remaining six take their defaults.
  std::string arr13 = R"(["kestrune-pack",2,"id","/src",[11,12],null,"/src.zip","deflate",6,false,100,[)" + ENTRY +
                      R"(],[["d",16877]]])";
  auto a = json::decode_record(arr13, pj::parse_header);
  ASSERT_TRUE(a) << a.error().text();
  // The object needs the id added to be equal, because the array form can't skip the third place.
  auto o = json::decode_record("{" + REQUIRED + R"(,"id":"id"})", pj::parse_header);
  EXPECT_EQ(*a, *o);
  // Cuts the array before the folders, leaving 12 values. The error counts what was there, though
  // the record has 19 places in all.
  std::string arr12 = arr13.substr(0, arr13.rfind(",[[")) + "]";
  EXPECT_EQ(message(arr12, pj::parse_header), "invalid length 12, expected struct Journal with 19 elements");
  // All 19 places are filled and a 20th value follows, which is reported as trailing characters
  // and not as a wrong length.
  std::string arr20 = R"(["kestrune-pack",2,"","/s",[1,2],null,"/a","store",0,false,0,[],[],[],false,null,false,)"
                      R"(false,false,1])";
  EXPECT_EQ(message(arr20, pj::parse_header), "trailing characters");
  EXPECT_EQ(message("5", pj::parse_header), "invalid type: integer `5`, expected struct Journal");
}

TEST(PackJournalRecords, HeaderMissingKeys) {
  // REQUIRED ends with the folders, so cutting at that key drops nothing else.
  std::string no_folders = "{" + REQUIRED.substr(0, REQUIRED.find(R"(,"folders")")) + "}";
  EXPECT_EQ(message(no_folders, pj::parse_header), "missing field `folders`");
  std::string no_kind_no_folders = no_folders;
  // Starts at 1 to keep the opening brace. With both keys gone the error names `kind`, the earlier
  // one.
  no_kind_no_folders.erase(1, std::string(R"("kind":"kestrune-pack",)").size());
  EXPECT_EQ(message(no_kind_no_folders, pj::parse_header), "missing field `kind`");
  EXPECT_EQ(message("{" + REQUIRED + R"(,"level":1})", pj::parse_header), "duplicate field `level`");
}

TEST(PackJournalRecords, EntryOwnFolderKept) {
  // 70000 is over 65535, the largest value of the 16-bit method.
  EXPECT_EQ(message(R"({"name":"a","offset":0,"method":70000,"compressed":0,"size":0,"crc":0,"mode":0,)"
                    R"("source":)" +
                        SOURCE + "}",
                    pj::parse_entry),
            "invalid value: integer `70000`, expected u16");
  // All 11 places are given, the optional ones too: the second is the link flag, the ninth the
  // mtime, which may be negative, and the tenth zip64.
  std::string arr = R"(["a",true,1,0,2,3,4,5,-6,true,)" + SOURCE + "]";
  auto e = json::decode_record(arr, pj::parse_entry);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE(e->link);
  EXPECT_EQ(e->mtime, -6);
  EXPECT_TRUE(e->zip64);
  // Without the source, the last place, the array is refused: the optional values before it don't
  // make up for a required one.
  EXPECT_EQ(message(R"(["a",true,1,0,2,3,4,5,-6,true])", pj::parse_entry),
            "invalid length 10, expected struct Entry with 11 elements");
  EXPECT_EQ(message(R"({"name":"a"})", pj::parse_entry), "missing field `offset`");

  auto k = json::decode_record(R"({"name":"k","why":"in use"})", pj::parse_kept);
  ASSERT_TRUE(k);
  // Here a missing `same` stays unset rather than becoming false, so the two can be told apart.
  EXPECT_FALSE(k->same);
  EXPECT_EQ(json::decode_record(R"(["k","w",true])", pj::parse_kept)->same, true);
  EXPECT_EQ(message(R"({"name":"k"})", pj::parse_kept), "missing field `why`");
  // The last value of a folder and of an own record may be left off the array, as it may be left
  // out of the object.
  EXPECT_EQ(json::decode_record(R"(["d",1])", pj::parse_folder).value(), (pj::Folder{"d", 1, std::nullopt}));
  EXPECT_EQ(json::decode_record(R"([1])", pj::parse_own).value(), (pj::Own{1, std::nullopt}));
  EXPECT_EQ(message(R"([])", pj::parse_own), "invalid length 0, expected struct Own with 2 elements");
  // parse_own yields an optional, so null decodes with success to no value. An empty array is an
  // error instead.
  EXPECT_EQ(json::decode_record(R"(null)", pj::parse_own).value(), std::nullopt);
  EXPECT_EQ(message(R"([9])", pj::parse_folder_id), "invalid length 1, expected struct FolderId with 2 elements");
}

TEST(PackJournalRecords, FramedRecords) {
  // A record is an object with a single key that names its kind. The commit's contents may be an
  // object or an array, and both must decode to the same value.
  auto c = json::decode_record(R"({"commit":{"committed_len":50,"entry":)" + ENTRY + "}}", pj::parse_record);
  ASSERT_TRUE(c) << c.error().text();
  auto a = json::decode_record(R"({"commit":[50,)" + ENTRY + "]}", pj::parse_record);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(std::get<pj::Commit>(*a).committed_len, 50u);
  auto k = json::decode_record(R"( {"kept":{"name":"n","why":"w","same":true}} )", pj::parse_record);
  ASSERT_TRUE(k);
  EXPECT_EQ(std::get<pj::Kept>(*k), (pj::Kept{"n", "w", true}));

  // A bare string names a kind without contents. The two messages differ because a commit has
  // fields of its own while kept wraps a record.
  EXPECT_EQ(message(R"("kept")", pj::parse_record), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(message(R"("commit")", pj::parse_record), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(message(R"({"done":{}})", pj::parse_record), "unknown variant `done`, expected `commit` or `kept`");
  // The first pair is complete, so a second key in the same object is refused before its contents
  // matter.
  EXPECT_EQ(message(R"({"kept":{"name":"n","why":"w"},"commit":{}})", pj::parse_record), "expected value");
  EXPECT_EQ(message(R"({"commit":[50]})", pj::parse_record),
            "invalid length 1, expected struct variant Record::Commit with 2 elements");
  EXPECT_EQ(message(R"({"commit":{"entry":)" + ENTRY + "}}", pj::parse_record), "missing field `committed_len`");
  // Spaces around a record are accepted, as in the kept record above, but other text after it is
  // not.
  EXPECT_EQ(message(R"({"kept":{"name":"n","why":"w"}} x)", pj::parse_record), "trailing characters");
}

}  // namespace
