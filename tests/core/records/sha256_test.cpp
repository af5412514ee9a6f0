#include "core/records/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/base/sha.hpp"
#include "support/support.hpp"

using namespace kestrune;

using testing_support::TempDir;
using testing_support::write_file;

namespace {

namespace fs = std::filesystem;

storage::StoragePtr open_set(const std::vector<fs::path>& paths) {
  auto s = storage::open_volume_list(paths, false);
  EXPECT_TRUE(s) << (s ? "" : display(s.error()));
  return *s;
}

std::string hex_of(const std::string& bytes) { return sha::to_hex(sha::digest(bytes)); }

// The SHA-512 of a byte string, as the digest computation gives it.
std::string hex512_of(const std::string& bytes) {
  sha256::DigestComputation c(sha256::DigestKind::Sha512);
  sha256::update_digest(c, bytes.data(), bytes.size());
  auto d = sha256::finish_digest(c);
  return sha::to_hex(d.bytes.data(), d.bytes.size());
}

std::string error_of(const Result<void>& r) { return r ? std::string("(no error)") : display(r.error()); }

const auto NEVER = [] { return false; };

}  // namespace

TEST(SumsDigest, KnownValues) {
  EXPECT_EQ(hex_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(
      hex512_of("abc"),
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643"
      "ce80e2a9ac94fa54ca49f");
}

TEST(SumsParse, LineGrammar) {
  const std::string d64(64, 'a');
  const std::string D64(64, 'A');
  const std::string d128(128, 'b');
  struct Case {
    std::string text;
    std::optional<std::string> default_name;
    std::vector<std::string> names;  // names of the lines kept, in order
    bool readable;
  };
  const Case cases[] = {
      {d64 + "  game.zip\n", {}, {"game.zip"}, true},
      {d64 + " *game.zip\r\n", {}, {"game.zip"}, true},  // binary mark
      {d64 + "\tgame.zip  \n", {}, {"game.zip"}, true},  // tab, trailing blanks
      {D64 + "  ./game.zip\n", {}, {"game.zip"}, true},  // capitals, "./"
      {d128 + "  big.7z\n", {}, {"big.7z"}, true},
      {"\xef\xbb\xbf" + d64 + "  bom.zip\n", {}, {"bom.zip"}, true},
      {d64 + "\n", std::string("own.zip"), {"own.zip"}, true},       // bare digest: the default name
      {d64 + "\n", {}, {}, false},                                   // bare digest without one
      {d64 + "  sub/game.zip\n", {}, {}, true},                      // a folder: readable, not used
      {d64 + "x game.zip\n", {}, {}, false},                         // not a space after the digest
      {std::string(63, 'a') + "  game.zip\n", {}, {}, false},        // wrong length
      {" " + d64 + "  game.zip\n", {}, {}, false},                   // leading white space
      {"game.zip " + d64 + "\n", {}, {}, false},                     // digest after the name
      {d64 + "  ./\n", {}, {}, false},                               // empty after "./"
      {"\n\n" + d64 + "  a\n" + d64 + "  b", {}, {"a", "b"}, true},  // blank lines, no final line break
  };
  for (const Case& c : cases) {
    const auto parsed = sha256::parse_sums(c.text, c.default_name);
    std::vector<std::string> names;
    for (const auto& l : parsed.lines) names.push_back(l.name);
    EXPECT_EQ(names, c.names) << c.text;
    EXPECT_EQ(parsed.readable, c.readable) << c.text;
  }
  const auto big = sha256::parse_sums(d128 + "  x\n", std::nullopt);
  ASSERT_EQ(big.lines.size(), 1u);
  EXPECT_EQ(big.lines[0].digest.kind, sha256::DigestKind::Sha512);
  EXPECT_EQ(big.lines[0].digest.bytes.size(), 64u);
}

TEST(SumsFind, CandidatesOfANumberedSet) {
  TempDir dir;
  write_file(dir / "game.7z.001", "one");
  write_file(dir / "game.7z.002", "two");
  auto s = open_set({dir / "game.7z.001", dir / "game.7z.002"});
  std::vector<std::string> names;
  for (const auto& c : sha256::sums_candidates(*s)) names.push_back(c.path.filename().string());
  const std::vector<std::string> expected{"game.7z.001.sha256", "game.7z.sha256", "game.7z.001.sha512",
                                          "game.7z.sha512",     "SHA256SUMS",     "sha256sums.txt",
                                          "SHA256SUMS.txt",     "sha256sums",     "SHA512SUMS",
                                          "sha512sums.txt",     "SHA512SUMS.txt", "sha512sums"};
  EXPECT_EQ(names, expected);
}

TEST(SumsFind, WhichLineApplies) {
  TempDir dir;
  const std::string data = "the archive's bytes";
  write_file(dir / "game.zip", data);
  auto s = open_set({dir / "game.zip"});
  const std::string good = hex_of(data);
  const std::string other = hex_of("something else");

  // Only the line naming the archive counts; a line with a folder is ignored.
  write_file(dir / "SHA256SUMS", other + "  other.zip\n" + other + "  sub/game.zip\n" + good + "  game.zip\n");
  auto e = sha256::find_sums_entry(*s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, dir / "SHA256SUMS");
  ASSERT_TRUE(e->whole);
  EXPECT_EQ(sha::to_hex(e->whole->bytes.data(), e->whole->bytes.size()), good);
  EXPECT_EQ(error_of(sha256::verify_sums_entry(*e, *s, NEVER)), "(no error)");

  // An exact-case line wins over an earlier one that matches only without case.
  write_file(dir / "SHA256SUMS", other + "  GAME.ZIP\n" + good + "  game.zip\n");
  e = sha256::find_sums_entry(*s);
  ASSERT_TRUE(e && e->whole);
  EXPECT_EQ(sha::to_hex(e->whole->bytes.data(), e->whole->bytes.size()), good);
  // Without an exact one, the folded one is taken.
  write_file(dir / "SHA256SUMS", other + "  GAME.ZIP\n");
  e = sha256::find_sums_entry(*s);
  ASSERT_TRUE(e && e->whole);
  EXPECT_EQ(sha::to_hex(e->whole->bytes.data(), e->whole->bytes.size()), other);

  // A SHA256SUMS holding only a digest is not used, and is the unreadable one.
  write_file(dir / "SHA256SUMS", good + "\n");
  EXPECT_FALSE(sha256::find_sums_entry(*s));
  EXPECT_EQ(sha256::find_unreadable_sums_file(*s), std::optional<fs::path>(dir / "SHA256SUMS"));

  // The archive's own digest file applies to it with a bare digest, and
  // UTF-16 with a byte-order mark reads like UTF-8.
  fs::remove(dir / "SHA256SUMS");
  std::string utf16 = "\xff\xfe";
  for (char c : good + "\r\n") utf16 += std::string{c, '\0'};
  write_file(dir / "game.zip.sha256", utf16);
  e = sha256::find_sums_entry(*s);
  ASSERT_TRUE(e && e->whole);
  EXPECT_EQ(e->path, dir / "game.zip.sha256");
  EXPECT_EQ(error_of(sha256::verify_sums_entry(*e, *s, NEVER)), "(no error)");

  // A sums file of 4 MiB and one byte is not read.
  fs::remove(dir / "game.zip.sha256");
  std::string large = good + "  game.zip\n";
  large.resize(sha256::MAX_SUMS_FILE + 1, '\n');
  write_file(dir / "sha256sums", large);
  EXPECT_FALSE(sha256::find_sums_entry(*s));
  large.resize(sha256::MAX_SUMS_FILE);
  write_file(dir / "sha256sums", large);
  EXPECT_TRUE(sha256::find_sums_entry(*s));
}

TEST(SumsCheck, MismatchSentences) {
  TempDir dir;
  write_file(dir / "game.7z.001", "first volume");
  write_file(dir / "game.7z.002", "second volume");
  auto s = open_set({dir / "game.7z.001", dir / "game.7z.002"});

  // One digest per volume: the second one differs.
  write_file(dir / "SHA256SUMS", hex_of("first volume") + "  game.7z.001\n" + hex_of("changed") + "  game.7z.002\n");
  auto e = sha256::find_sums_entry(*s);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->whole);
  ASSERT_EQ(e->volumes.size(), 2u);
  EXPECT_TRUE(e->volumes[0] && e->volumes[1]);
  EXPECT_EQ(error_of(sha256::verify_sums_entry(*e, *s, NEVER)),
            "the SHA-256 of game.7z.002 does not match: a partial or different download? Expected " +
                hex_of("changed") + ", as SHA256SUMS lists it, found " + hex_of("second volume") +
                ". Nothing was modified");
  EXPECT_EQ(s->stats->total.load(), std::string("first volume").size() + std::string("second volume").size());

  // The joined name in a .sha512 file of its own: one stream of both volumes.
  fs::remove(dir / "SHA256SUMS");
  write_file(dir / "game.7z.sha512", hex512_of("wrong") + "\n");
  e = sha256::find_sums_entry(*s);
  ASSERT_TRUE(e && e->whole);
  EXPECT_EQ(error_of(sha256::verify_sums_entry(*e, *s, NEVER)),
            "the archive's SHA-512 does not match: a partial or different download? Expected " + hex512_of("wrong") +
                ", as game.7z.sha512 lists it, found " + hex512_of("first volumesecond volume") +
                ", taken over all volumes joined in order. Nothing was modified");
  write_file(dir / "game.7z.sha512", hex512_of("first volumesecond volume") + "\n");
  EXPECT_EQ(error_of(sha256::verify_sums_entry(*sha256::find_sums_entry(*s), *s, NEVER)), "(no error)");

  // A digest given by the user, no label; a cancel test stops at once.
  sha256::ExpectedDigest given{sha256::DigestKind::Sha256, std::vector<uint8_t>(32, 0)};
  EXPECT_EQ(error_of(sha256::check_archive(*s, given, {}, std::nullopt, NEVER)),
            "the archive's SHA-256 does not match: a partial or different download? Expected " + std::string(64, '0') +
                ", found " + hex_of("first volumesecond volume") +
                ", taken over all volumes joined in order. Nothing was modified");
  EXPECT_EQ(error_of(sha256::check_archive(*s, given, {}, std::nullopt, [] { return true; })),
            "the SHA-256 check was cancelled. Nothing was modified");
}

TEST(SumsCheck, VolumeShorterThanRecorded) {
  TempDir dir;
  write_file(dir / "a.zip", "0123456789");
  auto s = open_set({dir / "a.zip"});
  fs::resize_file(dir / "a.zip", 4);
  sha256::ExpectedDigest given{sha256::DigestKind::Sha256, std::vector<uint8_t>(32, 0)};
  const std::string path = (dir / "a.zip").string();
  EXPECT_EQ(error_of(sha256::check_archive(*s, given, {}, std::nullopt, NEVER)),
            path + " is shorter than it was when it was opened, so its SHA-256 cannot match. Nothing was modified");
}
