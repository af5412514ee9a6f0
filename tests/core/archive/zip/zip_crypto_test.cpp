// ZipCrypto and WinZip AES against independent implementations: Python's
// zipfile decrypter, hashlib's PBKDF2 and hmac, and the openssl command's AES.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/archive/archive_errors.hpp"
#include "core/archive/zip/crypto.hpp"
#include "core/archive/zip/zip.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using namespace testing_support;
using zip::crypto::AesStrength;

// Each test compares the code under test with bytes worked out another way, apart from the
// ZipCrypto round trip, which encrypts with the same class it then decrypts with. Keys, salts and
// ciphertext go to the outside tools as hex text, and their hex output is either compared as text,
// once its trailing newline is trimmed, or parsed back into bytes. The tests share no state, and
// the random data comes from fixed seeds, so a failure repeats with the same bytes.
std::string to_hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}
std::vector<uint8_t> from_hex(const std::string& h) {
  std::vector<uint8_t> out;
  // Stops before a lone last digit, so "0aff0" gives 10 and 255. Whitespace has to be stripped
  // beforehand, since it would shift the pairs.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(ZipCrypto, MatchesPythonsDecrypter) {
  NEED_TOOLS("python3");
  std::vector<uint8_t> data(300);
  std::mt19937 rng(1);
  // Random bytes can stand as ciphertext, because ZipCrypto decrypts any input to something. Its
  // keys advance with each decrypted byte, so one wrong byte would spoil those after it.
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (const char* pw : {"secret", "", "pässwörd"}) {
    auto r = run(std::string("python3 -c \"import zipfile,sys; print(zipfile._ZipDecrypter(sys.argv[1].encode())"
                             "(bytes.fromhex(sys.argv[2])).hex())\" ") +
                 sh_quote(pw) + " " + to_hex(data));
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<uint8_t> mine = data;
    zip::crypto::ZipCrypto(pw).decrypt(mine);
    EXPECT_EQ(to_hex(mine), trim(r.output)) << pw;
  }
}

// The header decrypted as the reader decrypts it, its last byte checked
// against the CRC's high byte (here 0xAB), then the data after it.
TEST(ZipCrypto, HeaderCheckAndRoundTrip) {
  std::vector<uint8_t> plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xAB, 'd', 'a', 't', 'a'};
  constexpr uint32_t CRC = 0xAB123456;
  zip::crypto::ZipCrypto enc("pw");
  std::vector<uint8_t> cipher;
  for (uint8_t b : plain) cipher.push_back(enc.encrypt_byte(b));
  std::vector<uint8_t> copy = cipher;
  // A fresh object, because encrypting has already advanced the keys of `enc`.
  zip::crypto::ZipCrypto dec("pw");
  dec.decrypt(std::span<uint8_t>(copy).first(12));
  EXPECT_TRUE(zip::crypto_check_fits(copy[11], CRC, 0, 0));
  // The same object must go on from the header: its 12 bytes have moved the keys to where the data
  // begins.
  dec.decrypt(std::span<uint8_t>(copy).subspan(12));
  EXPECT_EQ(copy, plain);
  copy = cipher;
  zip::crypto::ZipCrypto("other").decrypt(std::span<uint8_t>(copy).first(12));
  EXPECT_FALSE(zip::crypto_check_fits(copy[11], CRC, 0, 0));
}

TEST(WinZipAes, KeysArePbkdf2HmacSha1) {
  NEED_TOOLS("python3");
  for (AesStrength strength : {AesStrength::Aes128, AesStrength::Aes192, AesStrength::Aes256}) {
    size_t salt_len = zip::crypto::aes_salt_length(strength);
    std::vector<uint8_t> salt(salt_len);
    for (size_t i = 0; i < salt_len; ++i) salt[i] = static_cast<uint8_t>(i * 7 + static_cast<uint8_t>(strength));
    auto keys = zip::crypto::derive_aes_keys("correct horse", strength, salt);
    ASSERT_TRUE(keys) << display(keys.error());
    // One PBKDF2 output holds the AES key, the HMAC key and the 2-byte verifier, in that order.
    // Both keys are twice the salt's length, so a 16-byte salt asks for 32 + 32 + 2 = 66 bytes.
    auto r =
        run("python3 -c \"import hashlib,sys; print(hashlib.pbkdf2_hmac('sha1', b'correct horse', "
            "bytes.fromhex(sys.argv[1]), 1000, int(sys.argv[2])).hex())\" " +
            to_hex(salt) + " " + std::to_string(salt_len * 4 + 2));
    ASSERT_EQ(r.status, 0) << r.output;
    std::string all = to_hex(keys->aes) + to_hex(keys->hmac) + to_hex(keys->verifier);
    EXPECT_EQ(all, trim(r.output)) << int{static_cast<uint8_t>(strength)};
    EXPECT_EQ(keys->aes.size(), salt_len * 2);
  }
  EXPECT_EQ(zip::crypto::aes_salt_length(static_cast<AesStrength>(4)), 0u);
  EXPECT_FALSE(zip::crypto::derive_aes_keys("x", static_cast<AesStrength>(4), std::vector<uint8_t>(16)));
  // AES-256 takes a 16-byte salt; one of another length is refused.
  EXPECT_FALSE(zip::crypto::derive_aes_keys("x", AesStrength::Aes256, std::vector<uint8_t>(8)));
}

TEST(WinZipAes, CounterModeWithLittleEndianCounterAndHmac) {
  NEED_TOOLS("python3", "openssl");
  TempDir dir;
  std::vector<uint8_t> salt(16, 0x5a);
  auto keys = zip::crypto::derive_aes_keys("pw", AesStrength::Aes256, salt);
  ASSERT_TRUE(keys);
  // 300 blocks: the counter's low byte wraps into the next one.
  const size_t blocks = 300;
  std::string counters;
  for (size_t i = 1; i <= blocks; ++i) {
    std::string block(16, '\0');
    // Counting starts at 1, with the low byte first and the upper 8 bytes zero: block 256 begins
    // 00 01.
    for (size_t k = 0, v = i; k < 8; ++k, v >>= 8) block[k] = static_cast<char>(v & 0xff);
    counters += block;
  }
  write_file(dir / "ctr", counters);
  // Encrypting the counter blocks in ECB mode gives the keystream itself; openssl's own CTR mode
  // counts big-endian. Without -v, od would fold repeated lines into an asterisk.
  auto ks = run("openssl enc -aes-256-ecb -nopad -K " + to_hex(keys->aes) + " -in " + sh_quote((dir / "ctr").string()) +
                " | od -An -tx1 -v | tr -d ' \\n'");
  ASSERT_EQ(ks.status, 0) << ks.output;
  auto keystream = from_hex(ks.output);
  ASSERT_EQ(keystream.size(), blocks * 16);
  // 4,795 bytes, so the last block is used only in part.
  std::vector<uint8_t> plain(blocks * 16 - 5);
  std::mt19937 rng(2);
  for (auto& b : plain) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> cipher(plain.size());
  for (size_t i = 0; i < plain.size(); ++i) cipher[i] = plain[i] ^ keystream[i];
  write_file(dir / "c.hex", to_hex(cipher));
  // The code covers the ciphertext, not the plaintext, and is cut to 20 hex digits, which are 10
  // bytes.
  auto mac =
      run("python3 -c \"import hmac,hashlib,sys; print(hmac.new(bytes.fromhex(sys.argv[1]), "
          "bytes.fromhex(open(sys.argv[2]).read()), hashlib.sha1).hexdigest()[:20])\" " +
          to_hex(keys->hmac) + " " + sh_quote((dir / "c.hex").string()));
  ASSERT_EQ(mac.status, 0) << mac.output;
  auto code = from_hex(trim(mac.output));

  auto dec = zip::crypto::AesDecryptor::open("pw", AesStrength::Aes256, salt, keys->verifier);
  ASSERT_TRUE(dec) << display(dec.error());
  std::vector<uint8_t> work = cipher;
  // In uneven pieces, as entry data arrives.
  size_t at = 0;
  for (size_t piece : {1u, 15u, 16u, 17u, 1000u, 100000u}) {
    // The first five pieces take 1,049 bytes, ending inside a block; the last is clipped to the
    // 3,746 that remain.
    size_t n = std::min(piece, work.size() - at);
    ASSERT_TRUE(dec->decrypt(std::span<uint8_t>(work).subspan(at, n)));
    at += n;
  }
  EXPECT_EQ(work, plain);
  EXPECT_TRUE(dec->authentic(code));

  auto tampered = zip::crypto::AesDecryptor::open("pw", AesStrength::Aes256, salt, keys->verifier);
  ASSERT_TRUE(tampered);
  work = cipher;
  work[100] ^= 1;
  // Counter mode decrypts changed data without complaint, so only the authentication code shows
  // the flipped bit.
  ASSERT_TRUE(tampered->decrypt(work));
  EXPECT_FALSE(tampered->authentic(code));

  // The verifier derived from the other password differs, so opening fails before any data is
  // decrypted.
  auto wrong = zip::crypto::AesDecryptor::open("other", AesStrength::Aes256, salt, keys->verifier);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(holds<WrongPassword>(wrong.error()));
}

}  // namespace
