// AES-CBC against NIST SP 800-38A's vectors, its round trips and misuse, and
// the system's random bytes, its failure shown through strace.
#include "core/archive/codec/aes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/hex.hpp"
#include "support/cipher_bytes.hpp"
#include "support/support.hpp"

using namespace kestrune;
using namespace testing_support;

namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;

// Resolved here, in the test process, because the link names whichever process reads it: inside
// the shell or strace it would name that program instead.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Run as a child under strace: KESTRUNE_TEST_RANDOM prints one random IV or
// the error of getting it, then exits.
int helper_mode() {
  // In an ordinary run the variable is unset, so this returns at once and the tests go on.
  if (!std::getenv("KESTRUNE_TEST_RANDOM")) return 0;
  auto iv = aes::random_iv();
  std::printf("%s\n", iv ? ("iv " + to_hex(*iv)).c_str() : display(iv.error()).c_str());
  // _exit does not flush stdio, so without this the line would be lost when stdout is a pipe.
  std::fflush(stdout);
  _exit(iv ? 0 : 1);
}
// Its initialization runs the helper before main, so a child with the variable set exits without
// starting any test.
[[maybe_unused]] const int helper_exit = helper_mode();

// ---- AES-CBC ----

TEST(Aes, NistCbcVectors) {
  // NIST SP 800-38A F.2.1 (CBC-AES128) and F.2.5 (CBC-AES256).
  const std::string iv = "000102030405060708090a0b0c0d0e0f";
  // Four 16-byte blocks, so the chaining from block to block is checked too.
  const std::string plain =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
      "ad2b417be66c3710";
  struct Row {
    std::string key, cipher;
  } rows[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac0"
       "9"
       "120eca307586e1a7"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9f"
       "c"
       "da6c19078c6a9d1b"},
  };
  for (const Row& r : rows) {
    const std::vector<uint8_t> key = unhex(r.key);
    std::vector<uint8_t> data = unhex(plain);
    // 32 hex digits of key give 16 bytes and pick AES-128; the 64-digit key gives 32 bytes and
    // picks AES-256.
    const bool is128 = key.size() == 16;
    (is128 ? aes::aes128_cbc_encrypt : aes::aes256_cbc_encrypt)(key, unhex(iv), data);
    EXPECT_EQ(to_hex(data), r.cipher) << r.key;
    (is128 ? aes::aes128_cbc_decrypt : aes::aes256_cbc_decrypt)(key, unhex(iv), data);
    EXPECT_EQ(to_hex(data), plain) << r.key;
  }
}

TEST(Aes, RoundTrips) {
  const std::vector<uint8_t> key16 = seeded_bytes(16, 1), key32 = seeded_bytes(32, 2), iv = seeded_bytes(16, 3);
  // All multiples of 16, as the calls refuse partial blocks; 0 checks that empty data stays empty.
  for (size_t size : {size_t{0}, size_t{16}, size_t{48}, size_t{4096 + 16}}) {
    const std::vector<uint8_t> plain = seeded_bytes(size, static_cast<uint32_t>(size) + 10);
    std::vector<uint8_t> a = plain, b = plain;
    aes::aes128_cbc_encrypt(key16, iv, a);
    aes::aes256_cbc_encrypt(key32, iv, b);
    // Empty buffers are all equal, so the inequalities hold only where there is data.
    if (size) {
      EXPECT_NE(a, plain);
      EXPECT_NE(b, plain);
      EXPECT_NE(a, b);
    }
    aes::aes128_cbc_decrypt(key16, iv, a);
    aes::aes256_cbc_decrypt(key32, iv, b);
    EXPECT_EQ(a, plain) << size;
    EXPECT_EQ(b, plain) << size;
  }
}

TEST(AesDeathTest, MisuseStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each call below gets just one wrong argument, so the message it dies with can come only from
  // that check.
  std::vector<uint8_t> k16(16), k32(32), iv(16), iv8(8), odd(15), whole(32);
  EXPECT_DEATH(aes::aes256_cbc_decrypt(k32, iv, odd), "whole blocks");
  EXPECT_DEATH(aes::aes128_cbc_encrypt(k16, iv, odd), "whole blocks");
  EXPECT_DEATH(aes::aes256_cbc_decrypt(k16, iv, whole), "a 32-byte key and a 16-byte IV");
  EXPECT_DEATH(aes::aes256_cbc_encrypt(k32, iv8, whole), "a 32-byte key and a 16-byte IV");
  EXPECT_DEATH(aes::aes128_cbc_decrypt(k32, iv, whole), "a 16-byte key and a 16-byte IV");
}

// ---- Random bytes ----

TEST(AesRandom, FreshBytes) {
  auto i1 = aes::random_iv(), i2 = aes::random_iv();
  ASSERT_TRUE(i1 && i2);
  EXPECT_NE(*i1, *i2);
}

TEST(AesRandom, SystemFailureIsReportedAndInterruptionsRepeated) {
  NEED_TOOLS("strace");
  // The trace goes to /dev/null so that the captured output holds only the helper's line.
  const std::string cmd = "KESTRUNE_TEST_RANDOM=1 strace -qq -f -o /dev/null -e trace=getrandom ";
  auto eio = ts::run(cmd + "-e inject=getrandom:error=EIO " + ts::sh_quote(self_exe()));
  EXPECT_EQ(eio.status, 1) << eio.output;
  EXPECT_EQ(trimmed(eio.output), "reading random bytes from the system: Input/output error");
  // The first three calls fail with EINTR and the fourth goes through, so status 0 needs the call
  // repeated.
  auto eintr = ts::run(cmd + "-e inject=getrandom:error=EINTR:when=1..3 " + ts::sh_quote(self_exe()));
  EXPECT_EQ(eintr.status, 0) << eintr.output;
  // "iv " is 3 characters and the 16 bytes print as 32 hex digits, 35 in all.
  EXPECT_EQ(trimmed(eintr.output).size(), 3 + 32u) << eintr.output;
}

}  // namespace
