// The extraction journal record: its exact stored bytes, the sorted form a
// save writes for formats 15 and 16, round trips, and its reading rules.
#include "core/records/journal.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "support/support.hpp"

using namespace kestrune;

namespace {

namespace fs = std::filesystem;
using journal::Journal;
using testing_support::run;
using testing_support::sh_quote;

// Baseline that most tests change one member at a time. Members not set here keep their defaults,
// so a new Journal member with a non-default initial value would change the exact texts expected
// below.
Journal smallest() {
  Journal j;
  j.version = 3;
  j.format = archive::Kind::Zip;
  j.parts = {{"/data/game.zip", 500}};
  j.tail_start = 500;
  j.tail_crc = 0;
  j.output = "/data/game";
  j.total_size = 900;
  j.committed_len = 500;
  return j;
}

// A refused write is recorded as a non-fatal failure and gives an empty string, so a caller goes
// on and may report a second, follow-on mismatch.
std::string text_of(const Journal& j) {
  auto t = journal::serialize(j);
  EXPECT_TRUE(t) << (t ? "" : display(t.error()));
  return t ? *t : std::string();
}

// On a decoding error this fails the test but still returns a default Journal. The failure message
// shows only the first 400 characters, since a text with a full window can be very long.
Journal read_back(const std::string& text) {
  auto j = journal::decode(text);
  EXPECT_TRUE(j) << (j ? "" : j.error().text()) << "\n" << text.substr(0, 400);
  return j ? *j : Journal();
}

// Gives the bare message, so the tables of refusals need not state positions. The full text() must
// still end in a line and column, which is checked here for each refusal. The marker "(decoded)"
// makes a text that was wrongly accepted show up as a plain mismatch.
std::string decode_message(const std::string& text) {
  auto j = journal::decode(text);
  if (j) return "(decoded)";
  EXPECT_TRUE(std::regex_match(j.error().text(), std::regex(".* at line [0-9]+ column [0-9]+$")));
  return j.error().message;
}

// Runs a Python check over files of JSON texts, one text per line.
testing_support::Ran python_check(const fs::path& file, const std::string& body) {
  // The body holds quotes and line breaks, so it goes through sh_quote to reach Python as one
  // argument. The file becomes sys.argv[1], and json and sys are already imported for the body.
  return run("python3 -c " + sh_quote("import json,sys\n" + body) + " " + sh_quote(file.string()));
}

// The Python check that every object of every line lists its keys in
// ascending byte order, and that the text is valid JSON.
const char* SORTED_CHECK =
    "def pairs(ps):\n"
    "  keys=[k for k,_ in ps]\n"
    "  b=[k.encode() for k in keys]\n"
    "  assert b==sorted(b), keys\n"
    "  return dict(ps)\n"
    "n=0\n"
    "for line in open(sys.argv[1],'rb'):\n"
    "  json.loads(line.decode('utf-8'),object_pairs_hook=pairs)\n"
    "  n+=1\n"
    "print(n)\n";

TEST(JournalRecord, SmallestJournalHasExactlyThePartsBytes) {
  // The first ten members are written even when empty or null, as links and resume show here.
  // Later members at their defaults leave no key.
  EXPECT_EQ(text_of(smallest()),
            R"({"version":3,"format":"zip","parts":[["/data/game.zip",500]],"tail_start":500,"tail_crc":0,)"
            R"("output":"/data/game","total_size":900,"committed_len":500,"links":[],"resume":null})");
  // A save of its own format writes the same bytes.
  EXPECT_EQ(journal::saved_format(smallest()), 3u);
  EXPECT_EQ(journal::saved_text(smallest()).value(), text_of(smallest()));
}

// The record holds version 9 in memory, but leave_archive makes the save choose 16. The test
// covers the choice of format, the key order at each level, and reading back.
TEST(JournalRecord, LeavingTheArchiveIsFormat16WithSortedKeys) {
  Journal j = smallest();
  j.version = 9;
  j.leave_archive = true;
  j.case_folders = {"Docs"};
  j.only = std::vector<fs::path>{"a.txt"};
  j.replace = journal::Replace{true, {"k"}, {"b"}};
  j.damaged = {{"bad.bin", 10, 4, journal::DamageReason::Decode, 2}};
  stream::StreamPoint p;
  p.kind = stream::StreamKind::Xz;
  p.block = 2;
  p.tar_pos = 1024;
  // The mode is octal here and decimal in the text: 0644 is 6*64 + 4*8 + 4 = 420. The time of -1
  // checks that a negative number survives.
  p.at = stream::TarAt::File{"x/y", 10, 0644, -1, 1000};
  j.resume = stream::Resume{3, 24, 8192, 0, p};
  ASSERT_EQ(journal::saved_format(j), 16u);
  std::string text = journal::saved_text(j).value();
  // `version` is the last key and holds 16; case_folders comes before committed_len.
  EXPECT_NE(text.find(R"(,"version":16})"), std::string::npos) << text;
  // The first and last places of the key being the same means it is written once, so the old
  // version 9 is not left beside the 16.
  EXPECT_EQ(text.rfind(R"("version")"), text.find(R"("version")"));
  EXPECT_LT(text.find("case_folders"), text.find("committed_len"));
  // Nested objects are sorted too, not just the top level: data_start comes before mode inside
  // file, and at before block inside stream.
  EXPECT_NE(text.find(R"("resume":{"bit":8192,"crc":0,"stream":{"at":{"file":{"data_start":1000,"mode":420,)"
                      R"("mtime":-1,"path":"x/y","size":10}},"block":2,"kind":"xz",)"),
            std::string::npos)
      << text;
  // The in-memory format is not changed; the file reads back as the same record.
  EXPECT_EQ(j.version, 9u);
  Journal back = read_back(text);
  EXPECT_EQ(back.version, 16u);
  // Only the version may differ after a sorted save, so it is set back to 9 before the whole
  // records are compared.
  back.version = 9;
  EXPECT_EQ(back, j);

  testing_support::TempDir dir;
  testing_support::write_file(dir / "sorted", text + "\n");
  // Python dicts keep insertion order, so list(v) gives the keys as they stand in the file. The
  // file has one line, so it can be loaded whole here as well as line by line in the shared check.
  auto ran =
      python_check(dir / "sorted", SORTED_CHECK + std::string("v=json.load(open(sys.argv[1]))\n"
                                                              "assert v['version']==16\n"
                                                              "assert list(v)[-1]=='version'\n"
                                                              "assert list(v['resume'])==['bit','crc','stream','unit',"
                                                              "'written']\n"));
  EXPECT_EQ(ran.status, 0) << ran.output;
  // The printed count shows that a line was really checked; an empty file would pass the loop and
  // print 0.
  EXPECT_EQ(ran.output, "1\n");
}

// The regex gathers each quoted name followed by a colon, at any depth. This gives just the
// top-level keys because parts is made of arrays, links is empty and resume is null; adding a
// stream point here would mix nested keys into the list.
TEST(JournalRecord, SortedFormKeysOfAPlainJournal) {
  Journal j = smallest();
  j.case_folders = {"c"};
  j.leave_archive = true;
  std::string text = journal::saved_text(j).value();
  std::vector<std::string> keys;
  std::regex key(R"re("([a-z_]+)":)re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator(); ++it)
    keys.push_back((*it)[1]);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"case_folders", "committed_len", "format", "leave_archive", "links", "output",
                                      "parts", "resume", "tail_crc", "tail_start", "total_size", "version"}));
}

// A SevenZ stream point lifts version 7 to 15, while versions 12 and 13 keep their own number and
// the unsorted text.
TEST(JournalRecord, SevenZipPointIsFormat15UnlessTheFormatIs12Or13) {
  Journal j = smallest();
  j.version = 7;
  stream::StreamPoint p;
  p.kind = stream::StreamKind::SevenZ;
  p.tar_pos = 5;
  p.at = stream::TarAt::File{"f", 9, std::nullopt, std::nullopt, 0};
  j.resume = stream::Resume{1, 5, 800, 77, p};
  EXPECT_EQ(journal::saved_format(j), 15u);
  std::string text = journal::saved_text(j).value();
  // The prefix is exactly 36 characters long. Starting with committed_len instead of version shows
  // that the sorted form was used.
  EXPECT_EQ(text.substr(0, 36), R"({"committed_len":500,"format":"zip",)");
  EXPECT_NE(text.find(R"("version":15})"), std::string::npos);
  for (uint32_t own : {12u, 13u}) {
    j.version = own;
    EXPECT_EQ(journal::saved_format(j), own);
    EXPECT_EQ(journal::saved_text(j).value(), text_of(j));
  }
  j.version = 7;
  // Changing only the kind brings the format back to 7, so it is the SevenZ kind that raises it
  // and not the mere presence of a stream point.
  j.resume->stream->kind = stream::StreamKind::Gzip;
  EXPECT_EQ(journal::saved_format(j), 7u);
}

// ---------------------------------------------------------------- round trips

struct Gen {
  // One engine feeds every draw, so adding or moving a draw changes all later journals of the run.
  // The engine's sequence is fixed by the C++ standard but uniform_int_distribution's is not, so
  // the same seed can give other journals with another standard library.
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}
  // Both ends are included: n(3) gives 0, 1, 2 or 3. The callers rely on this for sizes, indexes
  // and enum casts.
  uint64_t n(uint64_t hi) { return std::uniform_int_distribution<uint64_t>(0, hi)(rng); }
  bool coin() { return n(1) == 1; }
  // Favours the ends of the range: about a quarter of the draws are 0, a quarter are UINT64_MAX,
  // and the rest are any 64-bit value. Large values catch a reader that passes integers through a
  // double.
  uint64_t big() {
    switch (n(3)) {
      case 0:
        return 0;
      case 1:
        return UINT64_MAX;
      default:
        return rng();
    }
  }
  // Pieces that stress the string writer: quotes, backslashes, control characters, and two-,
  // three- and four-byte UTF-8. All are valid UTF-8, which matters because path() also fills
  // output, parts and only, where other bytes make the writer fail.
  std::string name() {
    static const char* const parts[] = {"a",         "b c",  "é",    "数据", "x\"y",    "back\\slash",
                                        "tab\there", "nl\n", "\x01", "😀",    "dir/sub", "..x"};
    std::string s = parts[n(std::size(parts) - 1)];
    if (coin()) s += "/" + std::string(parts[n(std::size(parts) - 1)]);
    return s;
  }
  fs::path path() { return fs::path(name()); }
  std::vector<fs::path> paths(size_t max) {
    std::vector<fs::path> v(n(max));
    for (auto& p : v) p = path();
    return v;
  }
  json::Bytes bytes(size_t len) {
    json::Bytes b(len);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }
  // The numbers 0 to 3 must follow the order of the alternatives in TarAt, with 3 falling to the
  // default. The generated test passes its first four loop indexes here to get one of each.
  stream::TarAt tar_at(int which) {
    switch (which) {
      case 0:
        return stream::TarAt::Boundary{};
      case 1: {
        // Values in a braced list are evaluated left to right, so the draws happen in a set order.
        // Ordinary function arguments would not promise that.
        stream::TarAt::File f{path(), big(), std::nullopt, std::nullopt, big()};
        if (coin()) f.mode = static_cast<uint32_t>(rng());
        // The negative branch runs from -1, when n gives 0, down to -2^31 - 1, just past what 32
        // bits can hold. The other branch casts any 64-bit word, so it can be negative as well.
        if (coin()) f.mtime = coin() ? -static_cast<int64_t>(n(1u << 31)) - 1 : static_cast<int64_t>(rng());
        // Replaces the time in about one case in five. INT64_MIN has no positive counterpart in 64
        // bits, so a writer that simply negated the value would overflow.
        if (n(4) == 0) f.mtime = INT64_MIN;
        return f;
      }
      case 2:
        return stream::TarAt::Skip{big()};
      default:
        return stream::TarAt::End{};
    }
  }
  stream::StreamPoint point() {
    stream::StreamPoint p;
    // The cast covers values 0 to 4. A kind added beyond that range is not generated until this
    // bound grows.
    p.kind = static_cast<stream::StreamKind>(n(4));
    p.member_start = coin();
    p.member_crc = static_cast<uint32_t>(rng());
    p.member_len = big();
    // Only Gzip points get a window here: half of them exactly MAX_WINDOW bytes, the others 0 to
    // 100, so the empty window is covered too.
    if (p.kind == stream::StreamKind::Gzip) p.window = bytes(coin() ? stream::MAX_WINDOW : n(100));
    p.block = coin() ? 0 : big();
    if (coin()) p.level = static_cast<uint8_t>(n(255));
    if (coin()) p.combined_crc = static_cast<uint32_t>(rng());
    p.tar_pos = big();
    p.at = tar_at(static_cast<int>(n(3)));
    return p;
  }
  // Draws a value for nearly every member; the listing is left unset. The declared-order check
  // further down has no entry for that key, so drawing it here means extending that list as well.
  Journal journal() {
    Journal j;
    // Gives 2 to 14. The numbers 15 and 16 are therefore never a journal's own version here, and
    // appear only when saved_format chooses them.
    j.version = static_cast<uint32_t>(2 + n(12));
    j.format = coin() ? archive::Kind::Zip : archive::Kind::TarGz;
    j.parts.resize(1 + n(3));
    for (auto& p : j.parts) p = {path(), big()};
    j.tail_start = big();
    j.tail_crc = static_cast<uint32_t>(rng());
    j.output = path();
    j.total_size = big();
    j.committed_len = big();
    j.links.resize(n(3));
    for (auto& l : j.links) {
      l = {path(), path(), coin()};
      // A hard link's own time (before 1970 too) and mode.
      if (l.hard && coin()) l.mtime = static_cast<int64_t>(rng() % (uint64_t{1} << 41)) - (int64_t{1} << 40);
      // The mask keeps the low twelve bits, at most 4095. The mode of a tar file above is drawn
      // from the full 32 bits instead.
      if (l.hard && coin()) l.mode = static_cast<uint32_t>(rng()) & 07777;
    }
    if (coin()) {
      stream::Resume r{big(), big(), big(), static_cast<uint32_t>(rng()), std::nullopt};
      if (coin()) r.stream = point();
      j.resume = r;
    }
    j.done = coin();
    if (coin()) {
      // An optional that holds an empty list differs from one that holds nothing, and a size of 0
      // here produces the first. Both must come back as they were.
      j.restoring.emplace(n(3));
      for (auto& run : *j.restoring) run = {big(), bytes(n(40))};
    }
    j.keep = coin();
    if (coin()) j.replace = journal::Replace{coin(), paths(2), paths(2), paths(2)};
    j.case_folders = paths(3);
    j.case_beyond_ascii = coin();
    if (coin()) j.folders = journal::Saved{big(), static_cast<uint32_t>(rng())};
    j.folders_left = coin();
    if (coin()) j.only = paths(3);
    j.shared = coin();
    j.skip_damaged = coin();
    j.damaged.resize(n(3));
    // The three reasons are cast from 0 to 2. The last value is 0 half of the time or more, the
    // case in which reread_from is left out of the text.
    for (auto& d : j.damaged) d = {path(), big(), big(), static_cast<journal::DamageReason>(n(2)), coin() ? 0 : big()};
    if (coin()) j.names = static_cast<archive::NameEncoding>(1 + n(6));
    // True for about one journal in four, which supplies most of the sorted texts that the test
    // counts later.
    j.leave_archive = n(3) == 0;
    j.emptied = coin();
    j.renamed.resize(n(3));
    for (auto& r : j.renamed) r = {path(), name()};
    j.made = paths(3);
    return j;
  }
};

// Each journal goes through both writers and back, and is compared as a whole record. The texts
// are also gathered one per line, so that Python, as an independent parser, can check their
// validity and key order.
TEST(JournalRecord, GeneratedJournalsSurviveSerialiseAndParse) {
  Gen gen(20261218);
  std::string declared_lines, sorted_lines;
  int windows = 0, negative = 0, empty_only = 0, sorted_count = 0;
  bool tar_kinds[4] = {};
  for (int k = 0; k < 400; ++k) {
    Journal j = gen.journal();
    // The cases the issue names, forced into the first few journals.
    if (k < 4) {
      // The first four journals guarantee the lower bounds checked after the loop, whatever the
      // generator draws: four full windows, four empty only lists, each TarAt alternative once,
      // and a negative time from k == 1.
      stream::StreamPoint p;
      p.window = gen.bytes(stream::MAX_WINDOW);
      p.at = gen.tar_at(k);
      // tar_at(1) already gave a File, but its time is random or absent. This one has a fixed time
      // one day before 1970.
      if (k == 1) p.at = stream::TarAt::File{"neg", 1, 0755, -86400, 0};
      j.resume = stream::Resume{1, 2, 3, 4, p};
      j.only = std::vector<fs::path>{};
      j.links.clear();
      j.damaged.clear();
    }
    if (j.resume && j.resume->stream) {
      const auto& p = *j.resume->stream;
      windows += p.window.size() == stream::MAX_WINDOW;
      tar_kinds[p.at.at.index()] = true;
      // get returns null for the other alternatives, and the time is optional, so both are tested
      // before the value is read.
      if (auto* f = p.at.get<stream::TarAt::File>(); f && f->mtime && *f->mtime < 0) ++negative;
    }
    if (j.only && j.only->empty()) ++empty_only;

    std::string text = text_of(j);
    EXPECT_EQ(read_back(text), j) << text.substr(0, 300);
    // The tree form and the sorted text hold the same record.
    auto saved = journal::saved_text(j);
    ASSERT_TRUE(saved);
    Journal back = read_back(*saved);
    EXPECT_EQ(back.version, journal::saved_format(j));
    // A save may raise the version. Putting the original back leaves any other difference visible
    // in the comparison.
    back.version = j.version;
    EXPECT_EQ(back, j);
    declared_lines += text + "\n";
    uint32_t format = journal::saved_format(j);
    if (format == 15 || format == 16) {
      sorted_lines += *saved + "\n";
      ++sorted_count;
    } else {
      // Outside 15 and 16 a save must give the same bytes as serialize, not merely an equal
      // record.
      EXPECT_EQ(*saved, text);
    }
  }
  EXPECT_GE(windows, 4);
  EXPECT_GE(negative, 1);
  EXPECT_GE(empty_only, 4);
  for (bool seen : tar_kinds) EXPECT_TRUE(seen);

  testing_support::TempDir dir;
  testing_support::write_file(dir / "declared", declared_lines);
  testing_support::write_file(dir / "sorted", sorted_lines);
  // Filtering the full order by the keys present checks relative order while letting omitted
  // members be absent. An unknown key fails too, since the filtered list lacks it. The second
  // assert requires the first ten keys in every text.
  auto valid = python_check(dir / "declared",
                            "n=0\n"
                            "order=['version','format','parts','tail_start','tail_crc','output','total_size',"
                            "'committed_len','links','resume','done','restoring','keep','replace','case_folders',"
                            "'case_beyond_ascii','folders','folders_left','only','shared','skip_damaged','damaged',"
                            "'names','leave_archive','emptied','renamed','made']\n"
                            "for line in open(sys.argv[1],'rb'):\n"
                            "  v=json.loads(line.decode('utf-8'))\n"
                            "  keys=list(v)\n"
                            "  assert keys==[k for k in order if k in keys], keys\n"
                            "  assert keys[:10]==order[:10], keys\n"
                            "  n+=1\n"
                            "print(n)\n");
  EXPECT_EQ(valid.status, 0) << valid.output;
  EXPECT_EQ(valid.output, "400\n");
  auto sorted = python_check(dir / "sorted", SORTED_CHECK);
  EXPECT_EQ(sorted.status, 0) << sorted.output;
  // About 100 of the 400 journals set leave_archive, so 50 is a loose floor. It keeps the sorted
  // check from passing on next to nothing.
  EXPECT_GE(sorted_count, 50);
  // Equal counts also show that each text takes one line: a raw line break, as in the name with
  // "\n", would have split it.
  EXPECT_EQ(sorted.output, std::to_string(sorted_count) + "\n");
}

// Values in the array form are matched by position in the declared order, so a member inserted in
// the middle would shift the meaning of each later value. New members have to go at the end.
TEST(JournalRecord, ArrayFormOfTheRecordReadsTheSame) {
  Journal j = smallest();
  j.keep = true;
  j.made = {"m"};
  // The first nine values: every later member at its default.
  EXPECT_EQ(read_back(R"([3,"zip",[["/data/game.zip",500]],500,0,"/data/game",900,500,[]])"), smallest());
  // These are 27 values, from version to made; keep is the 13th and is true.
  std::string all = R"([3,"zip",[["/data/game.zip",500]],500,0,"/data/game",900,500,[],null,false,null,true,)"
                    R"(null,[],false,null,false,null,false,false,[],null,false,false,[],["m"]])";
  EXPECT_EQ(read_back(all), j);
  // The listing's sum, the one member an older journal lacks, comes last.
  j.listing = 7;
  // Dropping the closing bracket and adding ",7]" supplies the 28th value.
  EXPECT_EQ(read_back(all.substr(0, all.size() - 1) + ",7]"), j);
  // Eight values stop just before links, the last one that is required. The message gives the
  // number found and the full count of 28, so it changes when a member is added.
  EXPECT_EQ(decode_message(R"([3,"zip",[["/data/game.zip",500]],500,0,"/data/game",900,500])"),
            "invalid length 8, expected struct Journal with 28 elements");
  // A 29th value is not ignored, unlike an unknown key in the object form.
  EXPECT_EQ(decode_message(all.substr(0, all.size() - 1) + ",7,1]"), "trailing characters");
}

// ---------------------------------------------------------------- the record's edge cases

TEST(JournalRecord, FalseFlagsAndEmptyListsLeaveNoKey) {
  // Shows which empties are omitted and which are kept. The empty keep and both lists vanish, but
  // only is an optional holding an empty list, so it is written as [] to stay distinct from no
  // selection at all.
  Journal j = smallest();
  j.replace = journal::Replace{true, {}, {}};
  j.damaged = {{"d0", 5, 0, journal::DamageReason::Checksum, 0}, {"d7", 9, 9, journal::DamageReason::AfterDamage, 7}};
  j.only = std::vector<fs::path>{};
  j.names = archive::NameEncoding::Cp932;
  std::string text = text_of(j);
  // Comparing from replace to the very end also proves that no later member at its default was
  // written. In the first damaged entry saved is 0 and still present, while reread_from is left
  // out at 0.
  EXPECT_EQ(text.substr(text.find(R"(,"replace")")),
            R"(,"replace":{"moved":true},"only":[],)"
            R"("damaged":[{"path":"d0","size":5,"saved":0,"why":"checksum"},)"
            R"({"path":"d7","size":9,"saved":9,"why":"after_damage","reread_from":7}],"names":"cp932"})");
  Journal back = read_back(text);
  EXPECT_EQ(back, j);
  ASSERT_TRUE(back.only);
  EXPECT_TRUE(back.only->empty());
  EXPECT_FALSE(back.done);
  EXPECT_FALSE(back.keep);
  EXPECT_TRUE(back.replace->keep.empty());

  // moved is a required key, so it is written even when false, unlike the top-level flags.
  j.replace->moved = false;
  j.replace->keep = {"k1", "k2"};
  j.restoring.emplace();
  // The entry becomes [16,[0,255]]: bytes are stored as an array of numbers, and 0 and 255 are the
  // ends of their range.
  j.restoring->push_back({16, {0, 255}});
  j.done = true;
  std::string t2 = text_of(j);
  EXPECT_NE(t2.find(R"("resume":null,"done":true,"restoring":[[16,[0,255]]],"replace":{"moved":false,)"
                    R"("keep":["k1","k2"]})"),
            std::string::npos)
      << t2;
  EXPECT_EQ(read_back(t2), j);

  // The files chosen one by one for replacing come last, when there are any.
  j.replace->replacing = {"r1"};
  std::string t3 = text_of(j);
  EXPECT_NE(t3.find(R"("replace":{"moved":false,"keep":["k1","k2"],"replacing":["r1"]})"), std::string::npos) << t3;
  EXPECT_EQ(read_back(t3), j);
}

// The text has no resume key either, which reads as none. The unknown key holds nested values, so
// the reader has to skip a whole value and not just one token.
TEST(JournalRecord, KeysInAnyOrderAndUnknownKeysRead) {
  std::string text = R"({"tail_crc":0,"version":3,"extra":{"a":[1,2]},"format":"zip","parts":[["/data/game.zip",500]],)"
                     R"("tail_start":500,"output":"/data/game","total_size":900,"committed_len":500,"links":[]})";
  EXPECT_EQ(read_back(text), smallest());
  // Dropped keys are not written again.
  EXPECT_EQ(text_of(read_back(text)), text_of(smallest()));
}

// The kind is stored by its name: each name reads as its kind, and a name
// this build does not know is kept to be written back as it was.
TEST(JournalRecord, TheFormatReadsAsItsKindAndWritesBackItsName) {
  // An empty kind means the name is not recognised; the journal must still decode.
  struct Row {
    std::string name;
    std::optional<archive::Kind> kind;
  };
  const std::vector<Row> rows = {
      {"zip", archive::Kind::Zip},
      {"split-zip", archive::Kind::SplitZip},
      {"7z", archive::Kind::SevenZ},
      {"rar", archive::Kind::Rar},
      {"tar", archive::Kind::Tar},
      {"tar.gz", archive::Kind::TarGz},
      {"tar.xz", archive::Kind::TarXz},
      {"tar.bz2", archive::Kind::TarBz2},
      {"tar.zst", archive::Kind::TarZst},
      {"gz", archive::Kind::Gz},
      {"xz", archive::Kind::Xz},
      {"bz2", archive::Kind::Bz2},
      {"zst", archive::Kind::Zst},
      {"cab", std::nullopt},
      {"ZIP", std::nullopt},
      {"", std::nullopt},
  };
  const std::string plain = text_of(smallest());
  for (const Row& r : rows) {
    std::string text = plain;
    // The search includes the quotes, so it finds the format value and not the end of
    // "/data/game.zip". The 5 is the length of "zip" with both quotes.
    text.replace(text.find("\"zip\""), 5, "\"" + r.name + "\"");
    const Journal j = read_back(text);
    // Matching is exact, so "ZIP" gives no kind although "zip" does.
    EXPECT_EQ(j.format, r.kind) << r.name;
    EXPECT_EQ(journal::format_name(j), r.name);
    EXPECT_EQ(text_of(j), text) << r.name;
  }
}

TEST(JournalRecord, ReadingRefusals) {
  std::string base = text_of(smallest());
  // Cuts the closing brace of a valid journal, adds the tail and closes it again. Each such row
  // thus differs from a readable text in just one place.
  auto with = [&](const std::string& tail) { return base.substr(0, base.size() - 1) + tail + "}"; };
  struct Row {
    std::string input;
    std::string message;
  };
  // Several rows sit right at a limit: 4294967296 is one above the largest u32 and 256 one above
  // the largest u8. The 127 nested arrays lie inside the journal's own object, 128 levels in all,
  // and are refused even though their key is unknown. A bad version value is reported before any
  // missing field.
  const std::vector<Row> rows = {
      {with(R"(,"links":[])"), "duplicate field `links`"},
      {R"({"version":3,"format":"zip","parts":[],"tail_start":0,"tail_crc":0,"output":"o","total_size":0,)"
       R"("committed_len":0})",
       "missing field `links`"},
      {R"({"links":[]})", "missing field `version`"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {with(R"(,"done":null)"), "invalid type: null, expected a boolean"},
      {with(R"(,"damaged":null)"), "invalid type: null, expected a sequence"},
      {with(R"(,"damaged":[{"path":"p","size":1,"saved":0,"why":"lost"}])"),
       "unknown variant `lost`, expected one of `checksum`, `decode`, `after_damage`"},
      {with(R"(,"damaged":[{"path":"p","size":1,"saved":0,"why":"decode","reread_from":null}])"),
       "invalid type: null, expected u64"},
      {with(R"(,"damaged":[{"path":"p","size":1,"why":"decode"}])"), "missing field `saved`"},
      {with(R"(,"folders":{})"), "missing field `count`"},
      {with(R"(,"replace":{"keep":[]})"), "missing field `moved`"},
      {with(R"(,"names":"cp437x")"),
       "unknown variant `cp437x`, expected one of `cp437`, `cp932`, `gbk`, `big5`, `euc-kr`, `cp866`, `cp1251`, "
       "`utf-8`"},
      {with(R"(,"renamed":[["a"]])"), "invalid length 1, expected a tuple of size 2"},
      {with(R"(,"restoring":[[1,[256]]])"), "invalid value: integer `256`, expected u8"},
      {with(R"(,"made":[1])"), "invalid type: integer `1`, expected path string"},
      {R"({"version":3,"format":"zip","parts":[],"tail_start":0,"tail_crc":0,"output":"o","total_size":0,)"
       R"("committed_len":0,"links":[{"path":"a","target":"b"}]})",
       "missing field `hard`"},
      {with(R"( x)"), "expected `,` or `}`"},
      {base + " {}", "trailing characters"},
      {with(R"(,"from_a_newer_version":)" + std::string(127, '[') + std::string(127, ']')), "recursion limit exceeded"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& row : rows) EXPECT_EQ(decode_message(row.input), row.message) << row.input;
}

// These five members are optional, so null means the same as an absent key. Flags and plain lists
// refuse null, as the done and damaged rows above show.
TEST(JournalRecord, NullableMembersReadNullAsNone) {
  std::string base = text_of(smallest());
  std::string text =
      base.substr(0, base.size() - 1) + R"(,"restoring":null,"replace":null,"folders":null,"only":null,"names":null})";
  EXPECT_EQ(read_back(text), smallest());
}

// ---------------------------------------------------------------- paths that are not UTF-8

TEST(JournalRecord, AVolumeOutputOrSelectedPathThatIsNotUtf8StopsTheWriterWithNoText) {
  // The bytes 0xff and 0xfe never occur in UTF-8, so this path cannot be written as a JSON string.
  const fs::path bad("dir/\xff\xfe");
  std::vector<std::function<void(Journal&)>> spoil = {
      [&](Journal& j) { j.output = bad; },
      [&](Journal& j) {
        j.parts.push_back({bad, 1});
      },
      [&](Journal& j) { j.only = std::vector<fs::path>{bad}; },
  };
  for (size_t k = 0; k < spoil.size(); ++k) {
    Journal j = smallest();
    spoil[k](j);
    auto t = journal::serialize(j);
    // A fatal check, because the next line reads the error, which exists only if the write failed.
    ASSERT_FALSE(t) << k;
    EXPECT_EQ(display(t.error()), "path contains invalid UTF-8 characters") << k;
    auto s = journal::saved_text(j);
    ASSERT_FALSE(s) << k;
    EXPECT_EQ(display(s.error()), "path contains invalid UTF-8 characters") << k;
  }
}

// What the archive's names give is recorded whatever its bytes (Latin-1 as
// older systems wrote names, the bytes of a pax hdrcharset=BINARY name), as
// the byte string of those bytes, and reads back byte for byte, in the own
// format and in the sorted formats alike.
TEST(JournalRecord, NamesThatAreNotUtf8AreRecordedAsTheirBytes) {
  // 0xe9 opens a three-byte sequence in UTF-8 and nothing follows it, so the name is invalid. As a
  // number it is 233, the last entry of latin1_bytes.
  const std::string latin1("caf\xe9");
  // Here 0x80 is a continuation byte with no lead byte before it. The low control bytes alone
  // would have been valid UTF-8.
  const std::string binary("\x01\x02\x03\x04\x80\x81");
  const std::string latin1_bytes = "[99,97,102,233]";
  struct Row {
    std::string name;
    std::function<void(Journal&)> spoil;
    std::string written;  // the member as the own format holds it
  };
  const std::vector<Row> rows = {
      {"link target",
       [&](Journal& j) {
         j.links.push_back({"l", latin1, false});
       },
       R"("links":[{"path":"l","target":)" + latin1_bytes + R"(,"hard":false}])"},
      {"link path",
       [&](Journal& j) {
         j.links.push_back({binary, "b", true});
       },
       R"("links":[{"path":[1,2,3,4,128,129],"target":"b","hard":true}])"},
      {"damaged entry",
       [&](Journal& j) {
         j.version = 10;
         j.skip_damaged = true;
         // One bad byte turns the whole name into numbers, including the plain ".bin" at its end:
         // 46, 98, 105, 110.
         j.damaged.push_back({latin1 + ".bin", 1, 0, journal::DamageReason::Decode, 0});
       },
       R"("damaged":[{"path":[99,97,102,233,46,98,105,110],"size":1,"saved":0,"why":"decode"}])"},
      {"renamed folder",
       [&](Journal& j) {
         j.renamed.push_back({latin1, latin1 + ".1"});
       },
       R"("renamed":[[)" + latin1_bytes + R"(,[99,97,102,233,46,49]]])"},
      {"replace lists",
       [&](Journal& j) {
         j.version = 6;
         // The form is chosen name by name: "ok" remains a string between two lists whose names
         // are written as bytes.
         j.replace = journal::Replace{false, {latin1}, {"ok"}, {binary}};
       },
       R"("replace":{"moved":false,"keep":[)" + latin1_bytes + R"(],"both":["ok"],"replacing":[[1,2,3,4,128,129]]})"},
      {"case folders",
       [&](Journal& j) {
         j.version = 7;
         j.case_folders = {latin1};
       },
       R"("case_folders":[)" + latin1_bytes + "]"},
      {"made folders", [&](Journal& j) { j.made = {latin1}; }, R"("made":[)" + latin1_bytes + "]"},
      {"file in progress",
       [&](Journal& j) {
         stream::StreamPoint p;
         p.at = stream::TarAt::File{latin1 + ".bin", 1, std::nullopt, std::nullopt, 0};
         j.resume = stream::Resume{0, 0, 0, 0, p};
       },
       R"("file":{"path":[99,97,102,233,46,98,105,110],)"},
  };
  for (const Row& row : rows) {
    // The second pass sets leave_archive, which sends the same name through the sorted writer.
    for (const bool leave : {false, true}) {
      Journal j = smallest();
      row.spoil(j);
      j.leave_archive = leave;
      auto own = journal::serialize(j);
      ASSERT_TRUE(own) << row.name << ": " << display(own.error());
      // serialize keeps the declared key order even when leave_archive is set, so one expected
      // fragment serves both passes. The saved text may order the keys differently and is compared
      // only after decoding.
      EXPECT_NE(own->find(row.written), std::string::npos) << row.name << ": " << *own;
      auto saved = journal::file_text(j);
      ASSERT_TRUE(saved) << row.name << ": " << display(saved.error());
      auto back = journal::decode(*saved);
      ASSERT_TRUE(back) << row.name << " (leaving " << leave << "): " << back.error().text();
      Journal expected = j;
      // The decoded record carries the version the save chose, so the expected copy takes that
      // number while j stays as it was.
      expected.version = journal::saved_format(j);
      EXPECT_EQ(*back, expected) << row.name << " (leaving " << leave << ")";
    }
  }
}

// Journals written before names could be bytes hold every name as a string,
// and read as they did.
TEST(JournalRecord, NamesWrittenAsStringsReadAsBefore) {
  // A target with a non-ASCII letter that is valid UTF-8 must stay a string, and the text must
  // match in both directions.
  Journal j = smallest();
  j.links.push_back({"d/l", "../café", false});
  j.made = {"d"};
  const std::string text =
      R"({"version":3,"format":"zip","parts":[["/data/game.zip",500]],"tail_start":500,"tail_crc":0,)"
      R"("output":"/data/game","total_size":900,"committed_len":500,)"
      R"("links":[{"path":"d/l","target":"../café","hard":false}],"resume":null,"made":["d"]})";
  EXPECT_EQ(read_back(text), j);
  // A name that is UTF-8 is written as it always was.
  EXPECT_EQ(text_of(j), text);
}

// ---------------------------------------------------------------- Identity

TEST(JournalRecord, IdentityRecord) {
  // Each time is a pair written as a two-element array, and the negative first value checks that
  // it is signed.
  journal::Identity id{123, {-1, 5}, {1700000000, 999999999}, 42, 2049};
  std::string out;
  journal::write_identity(out, id);
  EXPECT_EQ(out, R"({"size":123,"mtime":[-1,5],"ctime":[1700000000,999999999],"file":42,"volume":2049})");
  auto back = json::decode_record(out, journal::parse_identity);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
  // As with the journal, the same values are accepted as an array in declared order.
  auto arr = json::decode_record(R"([123,[-1,5],[1700000000,999999999],42,2049])", journal::parse_identity);
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, id);
  auto missing = json::decode_record(R"({"size":1,"mtime":[0,0],"ctime":[0,0],"file":1})", journal::parse_identity);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `volume`");
  // The pair must hold exactly two values; a single one is refused and not filled up with zero.
  auto short_time =
      json::decode_record(R"({"size":1,"mtime":[0],"ctime":[0,0],"file":1,"volume":1})", journal::parse_identity);
  ASSERT_FALSE(short_time);
  EXPECT_EQ(short_time.error().message, "invalid length 1, expected a tuple of size 2");
}

}  // namespace
