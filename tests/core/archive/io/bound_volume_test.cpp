/*
 * Checks how a volume binding recognises its file again: by an id, the first bytes and SHA-256
 * digests of growing spans, all taken from the start of the file. The tests write a temporary
 * file, bind its descriptor, then ask whether another descriptor, or bytes in memory, still fit
 * that binding. Expected digests are computed here from the same content. A successful check can
 * leave a proven identity in the binding, so the table tests give each case a fresh copy of an
 * unproven one.
 */
#include "core/archive/io/bound_volume.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "core/base/json.hpp"
#include "core/base/sha.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;

// The C++ standard fixes the sequence of mt19937, so a size and seed give the same bytes in every
// run. The cast keeps the low eight bits of each number.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A file with the given content, open read-only.
struct Volume {
  // Declared before path, because members are initialised in declaration order and path is built
  // from it.
  ts::TempDir dir;
  fs::path path;
  int fd = -1;
  explicit Volume(const std::string& content, const char* name = "v.bin") : path(dir / name) {
    ts::write_file(path, content);
    fd = ::open(path.c_str(), O_RDONLY);
  }
  ~Volume() { ::close(fd); }
  void replace(const std::string& content) {
    ::close(fd);
    ts::write_file(path, content);
    fd = ::open(path.c_str(), O_RDONLY);
  }
};

// Binds the file as it is at this moment. ASSERT_TRUE cannot be used in a function that returns a
// value, so a failure is recorded and the test goes on with an empty binding.
VolumeBinding bound(const Volume& v) {
  auto b = bound_volume::bind(v.fd);
  EXPECT_TRUE(b) << (b ? "" : display(b.error()));
  return b ? *b : VolumeBinding{};
}

TEST(BoundVolume, FingerprintSpans) {
  // The prefix is at most 64 bytes. Span lengths double from 128 up to 65536, and a file that ends
  // before the next step closes the list with its own size: 5000 bytes give 128 to 4096, then
  // 5000. A file of 70000 bytes still stops at 65536, so its last 4464 bytes are in no digest.
  struct Case {
    size_t size;
    size_t prefix;
    std::vector<uint64_t> lens;
  } cases[] = {
      {1, 1, {1}},
      {100, 64, {100}},
      {128, 64, {128}},
      {129, 64, {128, 129}},
      {1 << 20, 64, {128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536}},
      {65536, 64, {128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536}},
      {70000, 64, {128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536}},
      {5000, 64, {128, 256, 512, 1024, 2048, 4096, 5000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content = random_bytes(c.size, static_cast<uint32_t>(c.size));
    Volume v(content);
    VolumeBinding b = bound(v);
    EXPECT_EQ(b.prefix, std::vector<uint8_t>(content.begin(), content.begin() + c.prefix));
    std::vector<uint64_t> lens;
    for (const auto& f : b.fingerprints) {
      lens.push_back(f.len);
      EXPECT_EQ(f.sha256, sha::digest(std::string_view(content).substr(0, f.len)));
    }
    EXPECT_EQ(lens, c.lens);
    struct stat st;
    ::fstat(v.fd, &st);
    // The first half of the id is zero and the second is the inode number, which is what ties a
    // binding to one file rather than to equal content.
    EXPECT_EQ(b.id, (std::array<uint64_t, 2>{0, static_cast<uint64_t>(st.st_ino)}));
  }
}

TEST(BoundVolume, BindRefusals) {
  Volume empty("");
  auto e = bound_volume::bind(empty.fd);
  ASSERT_FALSE(e);
  EXPECT_EQ(display(e.error()), "the original volume is empty");

  // The link is made before binding, so bind itself has to look at the link count.
  Volume linked("some bytes");
  fs::create_hard_link(linked.path, linked.dir / "second");
  auto l = bound_volume::bind(linked.fd);
  ASSERT_FALSE(l);
  EXPECT_EQ(display(l.error()), "the archive volume has another hard link");
}

TEST(BoundVolume, Matches) {
  std::string content = random_bytes(100000, 1);
  Volume v(content);
  // Each case starts from an unproven copy: a proven identity is an inode,
  // and the files of earlier cases free theirs for reuse.
  const VolumeBinding pristine = bound(v);

  // The limit says how many leading bytes may be relied on. The longest span that fits in both the
  // file and the limit decides, and below the shortest span the stored prefix does. With limit 200
  // that is the 128-byte span, so a change at byte 200 goes unseen; with 1000 it is the 512-byte
  // span, which covers it.
  struct Case {
    const char* name;
    std::string file;
    uint64_t limit;
    bool expected;
  } cases[] = {
      {"the same", content, bound_volume::NO_LIMIT, true},
      {"limit 50: prefix only", content, 50, true},
      {"cut to 10 bytes: those 10 against the prefix", content.substr(0, 10), bound_volume::NO_LIMIT, true},
      {"cut to 10, another first byte", "X" + content.substr(1, 9), bound_volume::NO_LIMIT, false},
      {"byte 200 differs, limit 200: the 128-byte span decides", content.substr(0, 200) + "!" + content.substr(201),
       200, true},
      {"byte 200 differs, limit 1000: the 512-byte span decides", content.substr(0, 200) + "!" + content.substr(201),
       1000, false},
      {"byte 99999 differs: beyond every span", content.substr(0, 99999) + "!", bound_volume::NO_LIMIT, true},
      {"limit 0", content, 0, false},
      {"empty file", "", bound_volume::NO_LIMIT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume other(c.file);
    VolumeBinding b = pristine;
    auto m = bound_volume::matches(b, other.fd, c.limit);
    ASSERT_TRUE(m) << display(m.error());
    EXPECT_EQ(*m, c.expected);
  }

  // A binding that lacks either its digests or its prefix matches nothing, not even the file it
  // was made from.
  VolumeBinding bare = pristine;
  bare.fingerprints.clear();
  EXPECT_FALSE(*bound_volume::matches(bare, v.fd, bound_volume::NO_LIMIT));
  VolumeBinding no_prefix = pristine;
  no_prefix.prefix.clear();
  EXPECT_FALSE(*bound_volume::matches(no_prefix, v.fd, bound_volume::NO_LIMIT));
}

// A restore's own patches are read as the bytes they replaced: the volume
// still matches; the same file read as it is, or with other bytes said to
// have been there, does not.
TEST(BoundVolume, WrittenOverIsReadAsItWas) {
  const std::string content = random_bytes(100000, 6);
  Volume source(content);
  const VolumeBinding pristine = bound(source);
  // Both patched ranges lie within the first 512 bytes, so the digests see them. Putting back only
  // the first leaves bytes 300 to 307 wrong, and the match still fails.
  const std::string at0 = content.substr(0, 32), at300 = content.substr(300, 8);
  const std::vector<uint8_t> was0(at0.begin(), at0.end()), was300(at300.begin(), at300.end());
  const std::vector<uint8_t> other0(32, 0x5a);
  std::string patched = content;
  patched.replace(0, 32, std::string(32, 'P'));
  patched.replace(300, 8, std::string(8, 'Q'));

  struct Case {
    const char* name;
    std::vector<bound_volume::WrittenOver> over;
    bool expected;
  } cases[] = {
      {"read as it is", {}, false},
      {"the header alone put back", {{0, was0}}, false},
      {"both patches put back", {{0, was0}, {300, was300}}, true},
      {"other bytes said to be there", {{0, other0}, {300, was300}}, false},
      {"a patch past the file's end changes nothing", {{0, was0}, {300, was300}, {200000, was300}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v(patched);
    VolumeBinding b = pristine;
    auto m = bound_volume::matches(b, v.fd, bound_volume::NO_LIMIT, c.over);
    ASSERT_TRUE(m) << display(m.error());
    EXPECT_EQ(*m, c.expected);
  }
}

TEST(BoundVolume, HardLinkRefusedOnlyAfterAMatch) {
  std::string content = random_bytes(3000, 2);
  Volume v(content);
  // Bound while the file has a single link, since bind would refuse it afterwards.
  VolumeBinding b = bound(v);
  fs::create_hard_link(v.path, v.dir / "twin");
  auto m = bound_volume::matches(b, v.fd, bound_volume::NO_LIMIT);
  ASSERT_FALSE(m);
  EXPECT_EQ(display(m.error()), "the archive volume has another hard link");

  // Different content gives a plain false although this file has a second link too: the link count
  // matters only once the bytes match.
  Volume other(random_bytes(3000, 3));
  fs::create_hard_link(other.path, other.dir / "twin");
  auto n = bound_volume::matches(b, other.fd, bound_volume::NO_LIMIT);
  ASSERT_TRUE(n);
  EXPECT_FALSE(*n);
}

TEST(BoundVolume, ProvenFileAnswersWithoutReading) {
  std::string content = random_bytes(5000, 4);
  Volume v(content);
  VolumeBinding b = bound(v);
  // Binding alone proves nothing; the first successful check fills this in.
  EXPECT_FALSE(b.proven.get());
  ASSERT_TRUE(*bound_volume::check_fingerprints(b, v.fd, bound_volume::NO_LIMIT));
  ASSERT_TRUE(b.proven.get());
  // Changed in place (same inode): still proven.
  int w = ::open(v.path.c_str(), O_WRONLY);
  // The first four bytes no longer fit the prefix or any digest, so a true answer below can come
  // only from the proven inode.
  ASSERT_EQ(::pwrite(w, "zzzz", 4, 0), 4);
  ::close(w);
  EXPECT_TRUE(*bound_volume::check_fingerprints(b, v.fd, bound_volume::NO_LIMIT));
  // Another file is compared, and the proven identity is never replaced.
  Volume other(content);
  auto before = b.proven.get();
  EXPECT_TRUE(*bound_volume::check_fingerprints(b, other.fd, bound_volume::NO_LIMIT));
  EXPECT_EQ(b.proven.get(), before);
  Volume wrong(random_bytes(5000, 5));
  EXPECT_FALSE(*bound_volume::check_fingerprints(b, wrong.fd, bound_volume::NO_LIMIT));
}

TEST(BoundVolume, MatchesBytes) {
  std::string content = random_bytes(1000, 6);
  Volume v(content);
  // The 1000 bytes give spans of 128, 256, 512 and 1000. A 300-byte piece is therefore judged by
  // the 256-byte span, and a 20-byte piece by the prefix.
  VolumeBinding b = bound(v);
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  EXPECT_TRUE(bound_volume::matches_bytes(b, bytes(content)));
  EXPECT_TRUE(bound_volume::matches_bytes(b, bytes(content.substr(0, 300))));
  EXPECT_TRUE(bound_volume::matches_bytes(b, bytes(content.substr(0, 20))));
  EXPECT_FALSE(bound_volume::matches_bytes(b, bytes(content.substr(0, 200) + "?" + content.substr(201, 99))));
  EXPECT_FALSE(bound_volume::matches_bytes(b, {}));
  VolumeBinding bare = b;
  bare.fingerprints.clear();
  // Twenty bytes would need only the prefix, yet a binding without digests is still refused.
  EXPECT_FALSE(bound_volume::matches_bytes(bare, bytes(content.substr(0, 20))));
}

TEST(BoundVolume, IsSameFile) {
  Volume v(random_bytes(500, 7));
  VolumeBinding b = bound(v);
  EXPECT_FALSE(*bound_volume::is_same_file(b, v.fd)) << "not empty";
  // Truncating keeps the inode. The answer is true only for the bound inode, at length zero, with
  // a single link.
  ASSERT_EQ(::truncate(v.path.c_str(), 0), 0);
  EXPECT_TRUE(*bound_volume::is_same_file(b, v.fd));
  fs::create_hard_link(v.path, v.dir / "twin");
  EXPECT_FALSE(*bound_volume::is_same_file(b, v.fd));
  Volume other("");
  EXPECT_FALSE(*bound_volume::is_same_file(b, other.fd)) << "another inode";
}

TEST(BoundVolume, SampleDigest) {
  // The digest covers the first 65536 bytes and then the last 65536, without hashing an overlap
  // twice. At 200000 the tail starts at 200000 - 65536 = 134464. At 100000 that would be 34464,
  // inside the head, so it starts at 65536 and the whole file is hashed once.
  struct Case {
    size_t size;
    size_t head;
    size_t tail_from;
  } cases[] = {{100, 100, 100}, {65536, 65536, 65536}, {100000, 65536, 65536}, {200000, 65536, 134464}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content = random_bytes(c.size, 8);
    Volume v(content);
    auto d = bound_volume::verify_file(v.fd, c.size);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, sha::digest(content.substr(0, c.head) + content.substr(c.tail_from)));
    auto wrong = bound_volume::verify_file(v.fd, c.size + 1);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(display(wrong.error()), "the original volume length changed");
  }
}

TEST(BoundVolume, StoredForm) {
  Volume v("abc");
  VolumeBinding b = bound(v);
  std::string out;
  bound_volume::serialize_binding(b, out);
  std::string digest;
  // Digest bytes are stored as decimal numbers in a JSON array, not as hex text.
  for (uint8_t x : sha::digest("abc")) digest += (digest.empty() ? "" : ",") + std::to_string(x);
  EXPECT_EQ(out, "{\"id\":[0," + std::to_string(b.id[1]) +
                     "],\"prefix\":[97,98,99],\"fingerprints\":[{\"len\":3,"
                     "\"sha256\":[" +
                     digest + "]}]}");

  json::Reader r(out);
  auto back = bound_volume::parse_binding(r);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, b);
  // The proven identity is not part of the stored form, so a binding read back has to prove its
  // file again.
  EXPECT_FALSE(back->proven.get());

  json::Reader missing(R"({"id":[0,1],"prefix":[1]})");
  auto m = bound_volume::parse_binding(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "missing field `fingerprints`");
}

}  // namespace
