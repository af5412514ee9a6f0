// AES in CBC mode through OpenSSL's EVP, and fresh random bytes from the
// system for salts and IVs: what RAR's data and headers and 7z's restored
// header are encrypted with. The key derivations are each format's own
// (rar/crypt.hpp, the 7zAES coder).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/base/errors.hpp"

namespace kestrune::inline archive::aes {

using Iv = std::array<uint8_t, 16>;

// AES in CBC mode, in place, no padding. The data must be whole 16-byte blocks
// and the key and IV of their exact sizes; anything else is a programming
// fault that stops the process. The key schedule is wiped when a call ends.
void aes128_cbc_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<uint8_t> data);
void aes256_cbc_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<uint8_t> data);
void aes128_cbc_encrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<uint8_t> data);
void aes256_cbc_encrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<uint8_t> data);

// Fills `out` from the system's cryptographic random source; a failure is
// "reading random bytes from the system: {}" with the system's error.
Result<void> random_fill(std::span<uint8_t> out);
// Sixteen fresh bytes, as random_fill gives them.
Result<Iv> random_iv();

// OpenSSL failing on valid arguments means its library is broken: stops the
// process, naming the call.
[[noreturn]] void openssl_broken(const char* what);

}  // namespace kestrune::inline archive::aes
