/*
 * Turns a password into keystream for either ZIP cipher and XORs it over the caller's buffer in
 * place. ZipCrypto's keys move on with each plain byte, so one object must see the data from its
 * start and in order. For AES, open derives the keys and compares the verifier before data is
 * touched, decrypt advances the MAC and the keystream together, and authentic closes the MAC, so
 * it belongs after the last decrypt.
 */
#include "core/archive/zip/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <vector>

#include "core/archive/archive_errors.hpp"

namespace kestrune::inline archive::zip::crypto {

namespace {

// One byte through the CRC-32 table, as the cipher's key schedule uses it.
uint32_t crc_byte(uint32_t crc, uint8_t b) {
  // Built once, on the first call; initialising a static local is thread-safe in C++.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table[(crc ^ b) & 0xff] ^ (crc >> 8);
}

}  // namespace

ZipCrypto::ZipCrypto(std::string_view password) : k0_(0x12345678), k1_(0x23456789), k2_(0x34567890) {
  for (char c : password) update(static_cast<uint8_t>(c));
}

uint8_t ZipCrypto::stream_byte() const {
  // Unsigned 32-bit: a uint16_t would be promoted to int, whose product overflows.
  uint32_t t = (k2_ & 0xffff) | 2;
  // Bits 8 to 15 of the product are the keystream byte. With k2_ at its start value 0x34567890, t
  // is 0x7892, the product with 0x7893 is 0x38C9ABD6 and the byte is 0xAB.
  return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
}

void ZipCrypto::update(uint8_t plain) {
  k0_ = crc_byte(k0_, plain);
  k1_ = (k1_ + (k0_ & 0xff)) * 134775813u + 1;
  k2_ = crc_byte(k2_, static_cast<uint8_t>(k1_ >> 24));
}

void ZipCrypto::decrypt(std::span<uint8_t> bytes) {
  for (auto& b : bytes) {
    b ^= stream_byte();
    // The keys are stirred with the plain byte, so this has to follow the XOR; encrypt_byte also
    // updates with the plain byte, which keeps both directions in step.
    update(b);
  }
}

uint8_t ZipCrypto::encrypt_byte(uint8_t plain) {
  uint8_t c = plain ^ stream_byte();
  update(plain);
  return c;
}

size_t aes_salt_length(AesStrength strength) {
  switch (strength) {
    case AesStrength::Aes128:
      return 8;
    case AesStrength::Aes192:
      return 12;
    case AesStrength::Aes256:
      return 16;
  }
  return 0;
}

Result<AesKeys> derive_aes_keys(std::string_view password, AesStrength strength, std::span<const uint8_t> salt) {
  size_t salt_len = aes_salt_length(strength);
  if (!salt_len) return fail("the entry uses an unknown AES key strength ({})", int{static_cast<uint8_t>(strength)});
  if (salt.size() != salt_len) return fail("the AES salt is {} bytes long instead of {}", salt.size(), salt_len);
  size_t key_len = salt_len * 2;
  // One derivation yields three parts laid end to end. For AES-128 the 34 bytes are the AES key at
  // 0 to 15, the HMAC key at 16 to 31 and the verifier at 32 and 33.
  std::vector<uint8_t> out(2 * key_len + 2);
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), 1000, static_cast<int>(out.size()), out.data()) != 1)
    return fail("deriving the AES key failed");
  AesKeys k;
  k.aes.assign(out.begin(), out.begin() + key_len);
  k.hmac.assign(out.begin() + key_len, out.begin() + 2 * key_len);
  k.verifier = {out[2 * key_len], out[2 * key_len + 1]};
  return k;
}

// Owns the OpenSSL objects. The destructor skips those still null, so open can return halfway
// through its setup and what was already created is freed.
struct AesDecryptor::State {
  EVP_CIPHER_CTX* cipher = nullptr;
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* mac_ctx = nullptr;
  std::array<uint8_t, 16> counter{};
  std::array<uint8_t, 16> keystream{};
  size_t used = 16;  // keystream bytes already spent

  ~State() {
    if (cipher) EVP_CIPHER_CTX_free(cipher);
    if (mac_ctx) EVP_MAC_CTX_free(mac_ctx);
    if (mac) EVP_MAC_free(mac);
  }

  void next_block() {
    // Adds one to a little-endian number: a byte that wraps from 255 to 0 carries into the next,
    // others stop the loop. It runs before the encryption, so the zeroed counter gives 1 for the
    // first block.
    for (auto& c : counter)
      if (++c) break;
    int n = 0;
    EVP_EncryptUpdate(cipher, keystream.data(), &n, counter.data(), 16);
    used = 0;
  }
};

AesDecryptor::AesDecryptor(std::unique_ptr<State> s) : s_(std::move(s)) {}
AesDecryptor::~AesDecryptor() = default;
AesDecryptor::AesDecryptor(AesDecryptor&&) noexcept = default;

Result<AesDecryptor> AesDecryptor::open(std::string_view password, AesStrength strength, std::span<const uint8_t> salt,
                                        std::span<const uint8_t> verifier) {
  AesKeys keys = TRY(derive_aes_keys(password, strength, salt));
  // Two bytes let about one wrong password in 65536 through; such a case shows up in authentic.
  if (verifier.size() != 2 || verifier[0] != keys.verifier[0] || verifier[1] != keys.verifier[1])
    return fail(Error::of(WrongPassword{}));
  auto s = std::make_unique<State>();
  const EVP_CIPHER* c = strength == AesStrength::Aes128   ? EVP_aes_128_ecb()
                        : strength == AesStrength::Aes192 ? EVP_aes_192_ecb()
                                                          : EVP_aes_256_ecb();
  s->cipher = EVP_CIPHER_CTX_new();
  if (!s->cipher || EVP_EncryptInit_ex(s->cipher, c, nullptr, keys.aes.data(), nullptr) != 1)
    return fail("starting AES failed");
  EVP_CIPHER_CTX_set_padding(s->cipher, 0);
  s->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!s->mac) return fail("starting HMAC-SHA1 failed");
  s->mac_ctx = EVP_MAC_CTX_new(s->mac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!s->mac_ctx || EVP_MAC_init(s->mac_ctx, keys.hmac.data(), keys.hmac.size(), params) != 1)
    return fail("starting HMAC-SHA1 failed");
  return AesDecryptor(std::move(s));
}

Result<void> AesDecryptor::decrypt(std::span<uint8_t> bytes) {
  // The code covers the encrypted bytes, so the MAC must take them before the loop below
  // overwrites them.
  if (EVP_MAC_update(s_->mac_ctx, bytes.data(), bytes.size()) != 1) return fail("HMAC-SHA1 failed");
  for (auto& b : bytes) {
    if (s_->used == 16) s_->next_block();
    b ^= s_->keystream[s_->used++];
  }
  return {};
}

bool AesDecryptor::authentic(std::span<const uint8_t> mac) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> out{};
  size_t n = 0;
  if (EVP_MAC_final(s_->mac_ctx, out.data(), &n, out.size()) != 1 || n < AES_MAC_LENGTH) return false;
  return mac.size() == AES_MAC_LENGTH && CRYPTO_memcmp(out.data(), mac.data(), AES_MAC_LENGTH) == 0;
}

}  // namespace kestrune::inline archive::zip::crypto
