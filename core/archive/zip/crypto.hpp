// ZIP encryption: the traditional PKWARE cipher ("ZipCrypto") and WinZip's
// AES framing (AE-1 and AE-2) on OpenSSL's primitives.
//
// ZipCrypto: three 32-bit keys stirred by the password, a 12-byte header in
// front of the data whose last byte checks the password (one chance in 256 of
// a wrong password passing).
//
// WinZip AES: salt (8, 12 or 16 bytes for AES-128/192/256), a 2-byte password
// verifier, the encrypted data, a 10-byte authentication code. Keys come
// from PBKDF2-HMAC-SHA1 (1000 rounds); the data is AES in counter mode with
// a little-endian counter starting at 1; the code is the first 10 bytes of
// HMAC-SHA1 over the encrypted data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/errors.hpp"

namespace kestrune::inline archive::zip::crypto {

class ZipCrypto {
 public:
  explicit ZipCrypto(std::string_view password);
  // Decrypts in place.
  void decrypt(std::span<uint8_t> bytes);
  // The keystream byte for a plain byte, then the key update (for tests and writers).
  uint8_t encrypt_byte(uint8_t plain);

 private:
  uint8_t stream_byte() const;
  void update(uint8_t plain);
  uint32_t k0_, k1_, k2_;
};

// The key size of a WinZip AES entry, by the byte its extra field stores; a
// byte of no other value is read as it stands and refused where it is used.
enum class AesStrength : uint8_t { Aes128 = 1, Aes192 = 2, Aes256 = 3 };

// Salt length for an AES strength; 0 for a byte of no known strength.
size_t aes_salt_length(AesStrength strength);
inline constexpr size_t AES_VERIFIER_LENGTH = 2;
inline constexpr size_t AES_MAC_LENGTH = 10;

class AesDecryptor {
 public:
  ~AesDecryptor();
  AesDecryptor(AesDecryptor&&) noexcept;
  AesDecryptor& operator=(AesDecryptor&&) = delete;

  // Derives the keys; a verifier that does not match is WrongPassword.
  static Result<AesDecryptor> open(std::string_view password, AesStrength strength, std::span<const uint8_t> salt,
                                   std::span<const uint8_t> verifier);
  // Authenticates then decrypts in place, in order across calls.
  Result<void> decrypt(std::span<uint8_t> bytes);
  // Compares the authentication code of everything decrypted with `mac`.
  bool authentic(std::span<const uint8_t> mac);

 private:
  struct State;
  explicit AesDecryptor(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The keys PBKDF2-HMAC-SHA1 gives: the AES key, the HMAC key and the verifier.
struct AesKeys {
  std::vector<uint8_t> aes, hmac;
  std::array<uint8_t, 2> verifier{};
};
Result<AesKeys> derive_aes_keys(std::string_view password, AesStrength strength, std::span<const uint8_t> salt);

}  // namespace kestrune::inline archive::zip::crypto
