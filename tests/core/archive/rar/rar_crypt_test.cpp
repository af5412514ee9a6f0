// RAR passwords and encryption against outside truth: RFC 7914's PBKDF2
// vectors and Python's hashlib, archives that rar writes (its password check,
// its encrypted headers, which unrar must still read after we encrypt them
// again), OpenSSL's SHA-1, and a small Python model of the RAR 4 derivation
// built on hashlib.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/archive/rar/crypt.hpp"
#include "core/base/crc32.hpp"
#include "core/base/hex.hpp"
#include "support/cipher_bytes.hpp"
#include "support/support.hpp"

using namespace kestrune;
using namespace testing_support;

namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;
using rar::PasswordCheck;

template <size_t N>
std::array<uint8_t, N> unhex_array(std::string_view h) {
  std::array<uint8_t, N> a{};
  const std::vector<uint8_t> v = unhex(h);
  EXPECT_EQ(v.size(), N) << h;
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}
std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}
std::string q(const fs::path& p) { return ts::sh_quote(p.string()); }

// ---- The clipped password ----

TEST(RarPassword, ClippingTable) {
  const std::string a127 = repeat("a", 127);
  const std::string e127 = repeat("\xC3\xA9", 127);          // é, 2 bytes each
  const std::string g127 = repeat("\xF0\x9F\x98\x80", 127);  // U+1F600, 4 bytes each
  struct Row {
    std::string password, clipped;
  } rows[] = {
      {"secret", "secret"},
      {"", ""},
      {a127, a127},
      {a127 + "b", a127},
      {repeat("a", 200), a127},
      {e127 + "\xC3\xA9", e127},
      {"x" + repeat("\xE2\x82\xAC", 130), "x" + repeat("\xE2\x82\xAC", 126)},  // €, 3 bytes each
      {g127 + "\xF0\x9F\x98\x80z", g127},
      {std::string("ab\0cd", 5), "ab"},
      {std::string("\0abc", 4), ""},
      {a127 + std::string("\0", 1) + "b", a127},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // an invalid byte counts as one U+FFFD
      {"p\xC3\xA4sswort", "p\xC3\xA4sswort"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(rar::clip_password(r.password), r.clipped)
        << to_hex(std::span(reinterpret_cast<const uint8_t*>(r.password.data()), r.password.size()));
    // The clipped text is a fixed point, and the RAR 4 bytes follow it.
    EXPECT_EQ(rar::clip_password(r.clipped), r.clipped);
    EXPECT_EQ(rar::password_utf16(r.password), rar::password_utf16(r.clipped));
    EXPECT_EQ(rar::password_utf16(r.password).size(), 2 * rar::to_wide(r.clipped).size());
  }
}

TEST(RarPassword, WideConversions) {
  EXPECT_EQ(rar::to_wide("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), (std::vector<uint32_t>{'a', 0xE9, 0x20AC, 0x1F600}));
  struct Row {
    std::vector<uint32_t> wide;
    size_t max;
    std::string utf8;
  } rows[] = {
      {{'a', 'b', 'c'}, 2, "ab"},
      {{'a', 0, 'c'}, 10, "a"},
      {{0xE9, 0x20AC, 0x1F600}, 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {{0xD800, 'x', 0xDFFF}, 3, "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {{0x110000, 0x10FFFF}, 5, "\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
      {{'a'}, 0, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(rar::from_wide(r.wide, r.max), r.utf8) << r.utf8;
  // Low 16 bits of each code point, little-endian: U+1F600 gives 00 F6.
  EXPECT_EQ(to_hex(rar::password_utf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")), "6100e900ac2000f6");
  EXPECT_EQ(to_hex(rar::password_utf16(std::string("ab\0c", 4))), "61006200");
}

// ---- PBKDF2-HMAC-SHA256 and the RAR 5 key ----

TEST(RarPbkdf2, Rfc7914Vectors) {
  // RFC 7914 section 11, the first 32 bytes of each 64-byte result (its first
  // PBKDF2 block).
  struct Row {
    std::string password, salt;
    uint32_t iterations;
    std::string first_block;
  } rows[] = {
      {"passwd", "salt", 1, "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
      {"Password", "NaCl", 80000, "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
  };
  for (const Row& r : rows) {
    std::array<uint8_t, 32> out{};
    rar::crypt::pbkdf2_sha256(r.password, std::span(reinterpret_cast<const uint8_t*>(r.salt.data()), r.salt.size()),
                              r.iterations, out);
    EXPECT_EQ(to_hex(out), r.first_block) << r.password;
  }
}

TEST(RarPbkdf2, MatchesHashlib) {
  NEED_TOOLS("python3");
  // Passwords around HMAC's 64-byte block (a longer key is hashed first),
  // empty, and not ASCII; counts of 1, 2 and the check's 2^n + 32.
  const std::string salt = "000102030405060708090a0b0c0d0e0f";
  struct Row {
    std::string password;
    uint32_t iterations;
  } rows[] = {
      {"secret", 1},
      {"secret", 2},
      {"", 3},
      {repeat("k", 64), 7},
      {repeat("k", 65), 7},
      {repeat("\xC3\xA9", 100), 5},
      {"secret", (1u << 10) + 32},
  };
  for (const Row& r : rows) {
    auto py = ts::run(
        "python3 -c 'import hashlib,sys; print(hashlib.pbkdf2_hmac(\"sha256\", bytes.fromhex(sys.argv[1]),"
        " bytes.fromhex(sys.argv[2]), int(sys.argv[3]), 32).hex())' '" +
        to_hex(std::span(reinterpret_cast<const uint8_t*>(r.password.data()), r.password.size())) + "' " + salt + " " +
        std::to_string(r.iterations));
    ASSERT_EQ(py.status, 0) << py.output;
    std::array<uint8_t, 32> out{};
    rar::crypt::pbkdf2_sha256(r.password, unhex(salt), r.iterations, out);
    EXPECT_EQ(to_hex(out), trimmed(py.output)) << r.password.size() << " bytes, " << r.iterations;
  }
}

TEST(RarPbkdf2, KdfCountZeroIsOneHmac) {
  NEED_TOOLS("python3");
  const auto salt = unhex_array<16>("f0e1d2c3b4a5968778695a4b3c2d1e0f");
  // The key is HMAC-SHA-256 keyed with the clipped password over salt || 00 00 00 01.
  const std::string password = repeat("p", 130);
  auto py = ts::run(
      "python3 -c 'import hmac,hashlib,sys; print(hmac.new(sys.argv[1].encode(), bytes.fromhex(sys.argv[2])"
      " + bytes([0,0,0,1]), hashlib.sha256).hexdigest())' " +
      repeat("p", 127) + " " + to_hex(salt));
  ASSERT_EQ(py.status, 0) << py.output;
  rar::crypt::Rar5KeyCache cache;
  auto key = rar::crypt::rar5_key(cache, password, salt, 0);
  ASSERT_TRUE(key) << display(key.error());
  EXPECT_EQ(to_hex(*key), trimmed(py.output));
}

TEST(RarPbkdf2, KdfCountAboveTheLimitIsRefused) {
  const auto salt = unhex_array<16>("00112233445566778899aabbccddeeff");
  for (uint8_t kdf : {uint8_t{25}, uint8_t{64}, uint8_t{255}}) {
    rar::crypt::Rar5KeyCache cache;
    auto key = rar::crypt::rar5_key(cache, "secret", salt, kdf);
    ASSERT_FALSE(key) << int{kdf};
    const auto* u = find<rar::Unsupported>(key.error());
    ASSERT_NE(u, nullptr) << display(key.error());
    EXPECT_EQ(display(key.error()),
              "this RAR archive uses an encryption method this build of Kestrune cannot decode; the latest WinRAR or "
              "unrar can extract it");
    EXPECT_TRUE(cache.empty());
    PasswordCheck check{salt, {}, kdf};
    auto m = rar::password_matches_check(check, "secret");
    ASSERT_FALSE(m) << int{kdf};
    EXPECT_TRUE(holds<rar::Unsupported>(m.error()));
  }
  EXPECT_TRUE(rar::crypt::check_kdf_count(24));
  EXPECT_FALSE(rar::crypt::check_kdf_count(25));
}

TEST(RarPbkdf2, KeyAndCheckShareOneDerivationPerSalt) {
  const auto salt = unhex_array<16>("0102030405060708090a0b0c0d0e0f10");
  const auto other = unhex_array<16>("1102030405060708090a0b0c0d0e0f10");
  constexpr uint8_t KDF = 6;
  std::array<uint8_t, 32> key{}, v{};
  rar::crypt::pbkdf2_sha256("secret", salt, 1u << KDF, key);
  rar::crypt::pbkdf2_sha256("secret", salt, (1u << KDF) + 32, v);
  PasswordCheck check{salt, {}, KDF};
  for (size_t b = 0; b < 8; ++b) check.check[b] = v[b] ^ v[b + 8] ^ v[b + 16] ^ v[b + 24];

  // The check alone leaves the key of its salt in the cache.
  rar::crypt::Rar5KeyCache cache;
  auto m = rar::password_matches_check(cache, check, "secret");
  ASSERT_TRUE(m && *m);
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(to_hex(cache.begin()->second.key), to_hex(key));
  // The key then comes from the cache: a planted key is what it answers.
  cache.begin()->second.key.fill(0xAB);
  auto again = rar::crypt::rar5_key(cache, "secret", salt, KDF);
  ASSERT_TRUE(again);
  EXPECT_EQ(to_hex(*again), repeat("ab", 32));
  // Another salt, or another count, is derived and stored beside it.
  auto k2 = rar::crypt::rar5_key(cache, "secret", other, KDF);
  auto k3 = rar::crypt::rar5_key(cache, "secret", salt, KDF + 1);
  ASSERT_TRUE(k2 && k3);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_NE(to_hex(*k2), to_hex(key));
  EXPECT_NE(to_hex(*k3), to_hex(key));
  // A wrong password is an answer, not an error.
  auto wrong = rar::password_matches_check(check, "Secret");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
}

TEST(RarPbkdf2, LongPasswordsGiveTheKeysOfTheirFirst127Characters) {
  const std::string long_pw = repeat("\xC3\xA9", 200);
  const std::string first = repeat("\xC3\xA9", 127);
  const auto salt5 = unhex_array<16>("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  rar::crypt::Rar5KeyCache c1, c2;
  auto k1 = rar::crypt::rar5_key(c1, long_pw, salt5, 3);
  auto k2 = rar::crypt::rar5_key(c2, first, salt5, 3);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(to_hex(*k1), to_hex(*k2));
  PasswordCheck check{salt5, c2.begin()->second.check, 3};
  auto m = rar::password_matches_check(check, long_pw);
  ASSERT_TRUE(m);
  EXPECT_TRUE(*m);
  const rar::crypt::Rar4Salt salt4{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(rar::crypt::derive_key_rar4(rar::password_utf16(long_pw), salt4),
            rar::crypt::derive_key_rar4(rar::password_utf16(first), salt4));
}

// ---- Archives that rar writes ----

// A RAR 5 number: 7 bits a byte, low first.
uint64_t vint(const std::string& b, size_t& at) {
  uint64_t v = 0;
  for (int shift = 0; at < b.size(); shift += 7) {
    auto c = static_cast<uint8_t>(b[at++]);
    v |= uint64_t{c & 0x7Fu} << shift;
    if (!(c & 0x80)) break;
  }
  return v;
}

// The archive encryption header right after the signature: its fields, and
// where the first encrypted header (its IV) starts.
struct EncryptionHeader {
  PasswordCheck check;
  size_t next = 0;
};
EncryptionHeader read_encryption_header(const std::string& a) {
  EncryptionHeader h;
  size_t at = 8 + 4;
  const uint64_t size = vint(a, at);
  h.next = at + size;
  EXPECT_EQ(vint(a, at), 4u) << "header type";
  EXPECT_EQ(vint(a, at), 0u) << "header flags";
  EXPECT_EQ(vint(a, at), 0u) << "encryption version";
  EXPECT_EQ(vint(a, at) & 1, 1u) << "password check present";
  h.check.kdf_count = static_cast<uint8_t>(a[at++]);
  std::copy_n(a.begin() + static_cast<ptrdiff_t>(at), 16, h.check.salt.begin());
  std::copy_n(a.begin() + static_cast<ptrdiff_t>(at) + 16, 8, h.check.check.begin());
  return h;
}

struct RarFixture {
  explicit RarFixture(const std::string& password) {
    ts::write_file(dir / "f.txt", repeat("hello rar\n", 50));
    auto r = ts::run("cd " + q(dir.path()) + " && LC_ALL=C.UTF-8 rar a -idq -ma5 -hp" + ts::sh_quote(password) +
                     " a.rar f.txt");
    EXPECT_EQ(r.status, 0) << r.output;
    bytes = ts::read_file(dir / "a.rar");
  }
  ts::TempDir dir;
  std::string bytes;
};

TEST(RarArchive, PasswordCheckOfARealArchive) {
  NEED_TOOLS("rar");
  struct Row {
    std::string made_with;
    std::vector<std::string> right, wrong;
  } rows[] = {
      {"secret", {"secret", std::string("secret\0tail", 11)}, {"wrong", "Secret", "secret ", ""}},
      {"p\xC3\xA4sswort", {"p\xC3\xA4sswort"}, {"passwort", "p\xC3\x84sswort"}},
      // rar keeps the first 127 characters too.
      {repeat("\xC3\xA9", 200),
       {repeat("\xC3\xA9", 200), repeat("\xC3\xA9", 127), repeat("\xC3\xA9", 127) + "x"},
       {repeat("\xC3\xA9", 126), repeat("\xC3\xA9", 126) + "x"}},
  };
  for (const Row& row : rows) {
    RarFixture f(row.made_with);
    ASSERT_GT(f.bytes.size(), 64u);
    const EncryptionHeader h = read_encryption_header(f.bytes);
    EXPECT_LE(h.check.kdf_count, rar::crypt::MAX_KDF_COUNT);
    for (const std::string& pw : row.right) {
      auto m = rar::password_matches_check(h.check, pw);
      ASSERT_TRUE(m) << display(m.error());
      EXPECT_TRUE(*m) << pw;
    }
    for (const std::string& pw : row.wrong) {
      auto m = rar::password_matches_check(h.check, pw);
      ASSERT_TRUE(m) << display(m.error());
      EXPECT_FALSE(*m) << pw;
    }
  }
}

// The header after the encryption header, decrypted with our key: its CRC-32
// (over the bytes after the CRC, as far as its size says) holds, and it is the
// main archive header (type 1).
TEST(RarArchive, DecryptsTheHeadersRarEncrypted) {
  NEED_TOOLS("rar", "unrar");
  RarFixture f("secret");
  const EncryptionHeader h = read_encryption_header(f.bytes);
  rar::crypt::Rar5KeyCache cache;
  auto key = rar::crypt::rar5_key(cache, "secret", h.check.salt, h.check.kdf_count);
  ASSERT_TRUE(key);

  // Walk every encrypted header: IV, then the header rounded up to 16 bytes.
  std::string a = f.bytes;
  size_t at = h.next;
  std::vector<uint64_t> types;
  bool saw_end = false;
  while (!saw_end && at + 32 <= a.size()) {
    auto* p = reinterpret_cast<uint8_t*>(a.data());
    const std::span<const uint8_t> iv(p + at, 16);
    std::vector<uint8_t> first(p + at + 16, p + at + 32);
    aes::aes256_cbc_decrypt(*key, iv, first);
    std::string plain(first.begin(), first.end());
    size_t pos = 4;
    const uint64_t size = vint(plain, pos);
    const size_t total = pos + size;
    const size_t padded = (total + 15) / 16 * 16;
    ASSERT_LE(at + 16 + padded, a.size());
    std::vector<uint8_t> block(p + at + 16, p + at + 16 + padded);
    aes::aes256_cbc_decrypt(*key, iv, block);
    const uint32_t stored = block[0] | block[1] << 8 | block[2] << 16 | uint32_t{block[3]} << 24;
    EXPECT_EQ(crc32_update(0, std::span(block).subspan(4, total - 4)), stored) << "header at " << at;
    std::string text(block.begin(), block.end());
    const uint64_t type = vint(text, pos);
    types.push_back(type);
    size_t skip = 0;
    if (type == 2) {  // a file header: its data area follows, not encrypted as a header
      uint64_t flags = vint(text, pos);
      if (flags & 1) vint(text, pos);
      if (flags & 2) skip = vint(text, pos);
    }
    saw_end = type == 5;
    // Encrypt it again under a fresh IV in place: unrar must read the result.
    auto fresh = aes::random_iv();
    ASSERT_TRUE(fresh);
    aes::aes256_cbc_encrypt(*key, *fresh, block);
    std::copy(fresh->begin(), fresh->end(), a.begin() + static_cast<ptrdiff_t>(at));
    std::copy(block.begin(), block.end(), a.begin() + static_cast<ptrdiff_t>(at + 16));
    at += 16 + padded + skip;
  }
  EXPECT_EQ(types.front(), 1u);
  EXPECT_TRUE(saw_end);
  EXPECT_NE(a, f.bytes);
  ts::write_file(f.dir / "b.rar", a);
  auto t = ts::run("unrar t -idq -psecret " + q(f.dir / "b.rar"));
  EXPECT_EQ(t.status, 0) << t.output;
  auto wrong = ts::run("unrar t -idq -pwrong " + q(f.dir / "b.rar"));
  EXPECT_NE(wrong.status, 0) << wrong.output;
}

// ---- Random salts ----

TEST(RarRandom, FreshSalts) {
  auto s1 = rar::crypt::random_salt(), s2 = rar::crypt::random_salt();
  ASSERT_TRUE(s1 && s2);
  EXPECT_NE(*s1, *s2);
}

// ---- The RAR 4 SHA-1 and key derivation ----

// hashlib's SHA-1 with RAR 4's write-back beside it. The write-back needs only
// the message schedule of a block, never the hash state, so the model hashes
// with hashlib and computes the schedule itself.
constexpr const char* RAR4_MODEL = R"(import hashlib, struct, sys

def schedule_tail(block):
    w = list(struct.unpack('>16I', block))
    for t in range(16, 80):
        x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16]
        w.append(((x << 1) | (x >> 31)) & 0xffffffff)
    return struct.pack('<16I', *w[64:])

class Sha1:
    def __init__(self):
        self.h = hashlib.sha1()
        self.count = 0
    # Blocks compressed straight from buf (after the one that fills the
    # pending bytes) are replaced there by their schedule's last 16 words.
    def update(self, buf, write_back):
        have = self.count % 64
        self.h.update(bytes(buf))
        self.count += len(buf)
        if write_back and have + len(buf) >= 64:
            i = 64 - have
            while i + 64 <= len(buf):
                buf[i:i + 64] = schedule_tail(bytes(buf[i:i + 64]))
                i += 64

def derive(pw, salt, write_back):
    b = bytearray(pw + salt)
    s = Sha1()
    iv = bytearray(16)
    for i in range(0x40000):
        s.update(b, write_back)
        s.update(bytearray([i & 255, (i >> 8) & 255, (i >> 16) & 255]), False)
        if i % 0x4000 == 0:
            iv[i // 0x4000] = s.h.copy().digest()[19]
    d = s.h.digest()
    return b''.join(d[4 * w:4 * w + 4][::-1] for w in range(4)) + bytes(iv)

mode = sys.argv[1]
if mode == 'update':
    # pending-length chunk-length...: the bytes after each chunk, then the digest
    data = bytearray(bytes.fromhex(sys.argv[2]))
    s = Sha1()
    s.update(bytearray(int(sys.argv[3])), False)
    at = 0
    out = []
    for n in map(int, sys.argv[4:]):
        piece = data[at:at + n]
        s.update(piece, True)
        out.append(piece.hex())
        at += n
    print(' '.join(out), s.h.digest().hex())
else:
    pw = ''.join(sys.argv[2:3])
    units = b''.join(struct.pack('<H', ord(c) & 0xffff) for c in pw)
    print(derive(units, bytes.fromhex(sys.argv[3]), mode == 'derive').hex())
)";

struct Rar4Model {
  Rar4Model() { ts::write_file(dir / "rar4.py", RAR4_MODEL); }
  ts::Ran run(const std::string& args) { return ts::run("python3 " + q(dir / "rar4.py") + " " + args); }
  ts::TempDir dir;
};

std::array<uint8_t, 20> openssl_sha1(std::span<const uint8_t> b) {
  std::array<uint8_t, 20> d{};
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha1(), nullptr), 1);
  return d;
}

TEST(RarSha1, WithoutWriteBackItIsSha1) {
  const std::vector<uint8_t> data = seeded_bytes(1000, 5);
  // Chunkings that cross, fill and skip whole blocks, at every length that
  // matters to the padding (55, 56, 63, 64, 119, 120).
  const std::vector<std::vector<size_t>> chunkings = {
      {}, {55}, {56}, {63}, {64}, {119}, {120}, {1000}, {1, 63, 64, 65, 7}, {30, 200, 3, 3, 500}, {64, 64, 64},
  };
  for (const auto& pieces : chunkings) {
    rar::crypt::Sha1 ctx;
    std::vector<uint8_t> copy = data;
    size_t at = 0;
    for (size_t n : pieces) {
      rar::crypt::sha1_update(ctx, std::span(copy).subspan(at, n), false);
      at += n;
    }
    EXPECT_EQ(to_hex(rar::crypt::sha1_finish(ctx)), to_hex(openssl_sha1(std::span(data).first(at)))) << at;
    EXPECT_EQ(copy, data);
  }
}

TEST(RarSha1, WriteBackMatchesTheModel) {
  NEED_TOOLS("python3");
  Rar4Model model;
  const std::vector<uint8_t> data = seeded_bytes(400, 6);
  struct Row {
    size_t pending;
    std::vector<size_t> pieces;
    bool changes;
  } rows[] = {
      {0, {64}, false},           // fills the pending bytes exactly: nothing written back
      {0, {65}, false},           // still only the pending block
      {0, {128, 200}, true},      // the second block of each piece comes straight from it
      {10, {54, 64, 64}, false},  // each piece only completes the pending block
      {10, {200, 130}, true},     // rewritten 54..118 and 118..182 of the first piece
      {63, {129, 3, 200}, true},  // 1..65 and 65..129 of the first
  };
  for (const Row& r : rows) {
    std::string args = "update " + to_hex(data) + " " + std::to_string(r.pending);
    for (size_t n : r.pieces) args += " " + std::to_string(n);
    auto py = model.run(args);
    ASSERT_EQ(py.status, 0) << py.output;

    rar::crypt::Sha1 ctx;
    std::vector<uint8_t> lead(r.pending);
    rar::crypt::sha1_update(ctx, lead, false);
    std::vector<uint8_t> copy = data;
    std::string mine;
    size_t at = 0;
    bool changed = false;
    for (size_t n : r.pieces) {
      auto piece = std::span(copy).subspan(at, n);
      rar::crypt::sha1_update(ctx, piece, true);
      changed = changed || !std::equal(piece.begin(), piece.end(), data.begin() + static_cast<ptrdiff_t>(at));
      mine += to_hex(piece) + " ";
      at += n;
    }
    mine += to_hex(rar::crypt::sha1_finish(ctx));
    EXPECT_EQ(mine, trimmed(py.output)) << r.pending;
    EXPECT_EQ(changed, r.changes) << r.pending;
  }
}

TEST(RarSha1, BlockGivesTheLastScheduleWords) {
  // FIPS 180-4's one-block example "abc", padded by hand.
  std::array<uint8_t, 64> block{};
  block[0] = 'a', block[1] = 'b', block[2] = 'c', block[3] = 0x80, block[63] = 24;
  rar::crypt::Sha1 fresh;
  std::array<uint32_t, 5> state = fresh.state;
  const std::array<uint32_t, 16> w = rar::crypt::sha1_block(state, block);
  std::string digest;
  for (uint32_t h : state) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", h);
    digest += b;
  }
  EXPECT_EQ(digest, "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The schedule's recurrence run forward from the block's own words.
  std::array<uint32_t, 80> all{};
  for (size_t t = 0; t < 16; ++t)
    all[t] = uint32_t{block[4 * t]} << 24 | uint32_t{block[4 * t + 1]} << 16 | uint32_t{block[4 * t + 2]} << 8 |
             block[4 * t + 3];
  for (size_t t = 16; t < 80; ++t) {
    const uint32_t x = all[t - 3] ^ all[t - 8] ^ all[t - 14] ^ all[t - 16];
    all[t] = x << 1 | x >> 31;
  }
  for (size_t t = 0; t < 16; ++t) EXPECT_EQ(w[t], all[64 + t]) << t;
}

TEST(RarKey4, MatchesTheModel) {
  NEED_TOOLS("python3");
  Rar4Model model;
  const rar::crypt::Rar4Salt salt{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  // 28 characters and the salt fill one block at most: every round hashes
  // the same bytes, so the write-back never shows. From 29 on it does.
  struct Row {
    std::string password;
    bool write_back_shows;
  } rows[] = {
      {"secret", false},        {"p\xC3\xA4sswort\xE2\x82\xAC", false},
      {repeat("x", 28), false}, {repeat("x", 29), true},
      {repeat("y", 32), true},
  };
  for (const Row& r : rows) {
    auto with = model.run("derive " + ts::sh_quote(r.password) + " " + to_hex(salt));
    auto without = model.run("plain " + ts::sh_quote(r.password) + " " + to_hex(salt));
    ASSERT_EQ(with.status, 0) << with.output;
    ASSERT_EQ(without.status, 0) << without.output;
    const rar::crypt::Rar4KeyMaterial m = rar::crypt::derive_key_rar4(rar::password_utf16(r.password), salt);
    EXPECT_EQ(to_hex(m.key) + to_hex(m.iv), trimmed(with.output)) << r.password;
    EXPECT_EQ(trimmed(with.output) != trimmed(without.output), r.write_back_shows) << r.password;
  }
}

TEST(RarKey4, CacheDerivesEachSaltOnce) {
  const std::vector<uint8_t> pw = rar::password_utf16("secret");
  const rar::crypt::Rar4Salt s1{1, 1, 1, 1, 1, 1, 1, 1}, s2{2, 2, 2, 2, 2, 2, 2, 2};
  rar::crypt::Rar4KeyCache cache;
  const rar::crypt::Rar4KeyMaterial first = rar::crypt::rar4_key(cache, pw, s1);
  EXPECT_EQ(first, rar::crypt::derive_key_rar4(pw, s1));
  cache[s1].key.fill(0xCD);
  EXPECT_EQ(to_hex(rar::crypt::rar4_key(cache, pw, s1).key), repeat("cd", 16));
  EXPECT_NE(rar::crypt::rar4_key(cache, pw, s2), first);
  EXPECT_EQ(cache.size(), 2u);
}

// A RAR 4 archive written here with encrypted headers and an encrypted stored
// file, every block encrypted the way restore encrypts its end of archive
// block: a fresh salt, its key material, AES-128-CBC over the zero-padded
// block. unrar is the judge: it must list and test the file with the
// password, CRC included, and refuse a wrong one.
void le16(std::string& s, uint32_t v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>((v >> 8) & 0xFF); }
void le32(std::string& s, uint32_t v) { le16(s, v & 0xFFFF), le16(s, v >> 16); }
std::span<const uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
std::string block4(uint8_t type, uint16_t flags, const std::string& body) {
  std::string h(1, static_cast<char>(type));
  le16(h, flags);
  le16(h, static_cast<uint32_t>(7 + body.size()));
  h += body;
  std::string out;
  le16(out, crc32_update(0, bytes_of(h)) & 0xFFFF);
  return out + h;
}
// `plain` padded with zero bytes to whole blocks and encrypted under a fresh
// salt; with `salt_first`, the salt is written in front.
std::string encrypt4(const std::vector<uint8_t>& password, std::string plain, rar::crypt::Rar4Salt& salt) {
  auto fresh = rar::crypt::random_salt();
  EXPECT_TRUE(fresh);
  salt = *fresh;
  const rar::crypt::Rar4KeyMaterial m = rar::crypt::derive_key_rar4(password, salt);
  plain.resize((plain.size() + 15) / 16 * 16, '\0');
  std::vector<uint8_t> data(plain.begin(), plain.end());
  aes::aes128_cbc_encrypt(m.key, m.iv, data);
  return std::string(data.begin(), data.end());
}
std::string with_salt(const rar::crypt::Rar4Salt& salt, const std::string& s) {
  return std::string(salt.begin(), salt.end()) + s;
}

TEST(RarKey4, UnrarReadsWhatWeEncrypt) {
  NEED_TOOLS("unrar");
  const std::string content = repeat("RAR 4 stored data\n", 37);
  for (const std::string& pw : {std::string("secret"), repeat("x", 29), "p\xC3\xA4sswort-" + repeat("\xC3\xA9", 30),
                                std::string("\xF0\x9F\x98\x80!"), repeat("\xC3\xA9", 200)}) {
    const std::vector<uint8_t> units = rar::password_utf16(pw);
    rar::crypt::Rar4Salt data_salt{}, s1{}, s2{};
    const std::string data = encrypt4(units, content, data_salt);
    std::string file;
    le32(file, static_cast<uint32_t>(data.size()));     // PACK_SIZE
    le32(file, static_cast<uint32_t>(content.size()));  // UNP_SIZE
    file += '\x03';                                     // Unix
    le32(file, crc32_update(0, bytes_of(content)));
    le32(file, 0x5A8C6000);  // 2025-04-12 12:00:00, DOS form
    file += '\x1D';          // version 2.9: AES-128
    file += '\x30';          // stored
    le16(file, 5);
    le32(file, 0100644);
    file += "f.txt";
    file += std::string(data_salt.begin(), data_salt.end());
    const std::string file_block = encrypt4(units, block4(0x74, 0x8000 | 0x0400 | 0x0004, file), s1);
    const std::string end_plain = block4(0x7B, 0x4000, "");
    ASSERT_EQ(end_plain.size(), 7u);
    const std::string end_block = with_salt(s2, encrypt4(units, end_plain, s2));
    ASSERT_EQ(end_block.size(), 24u);
    const std::string archive = std::string("Rar!\x1A\x07\x00", 7) + block4(0x73, 0x0080, std::string(6, '\0')) +
                                with_salt(s1, file_block) + data + end_block;
    ts::TempDir dir;
    ts::write_file(dir / "a.rar", archive);
    const std::string p = " " + ts::sh_quote("-p" + pw) + " ";
    auto list = ts::run("LC_ALL=C.UTF-8 unrar lb" + p + q(dir / "a.rar"));
    EXPECT_EQ(list.status, 0) << list.output;
    EXPECT_EQ(trimmed(list.output), "f.txt") << pw;
    auto test = ts::run("LC_ALL=C.UTF-8 unrar p -inul" + p + q(dir / "a.rar"));
    EXPECT_EQ(test.status, 0) << test.output;
    EXPECT_EQ(test.output, content) << pw;
    auto wrong = ts::run("LC_ALL=C.UTF-8 unrar t -idq -pwrong " + q(dir / "a.rar"));
    EXPECT_NE(wrong.status, 0) << wrong.output;
  }
}

}  // namespace
