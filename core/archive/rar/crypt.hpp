// RAR passwords and encryption: the password as RAR uses it (cut to 127
// characters and at its first U+0000), the RAR 5 key derivation and password
// check (PBKDF2 over OpenSSL's HMAC-SHA-256), the RAR 4 key and IV derivation
// with its SHA-1 variant, and fresh random salts (AES itself is
// codec/aes.hpp).
//
// RAR 5: key = PBKDF2-HMAC-SHA256(password, 16-byte salt, 2^KDF count), one
// 32-byte block. The password check continues the same derivation for 32 more
// iterations and folds the 32 bytes to 8 by XOR. KDF counts above 24 are
// refused: the iteration count comes from the archive, and 2^24 is the most
// the format allows.
//
// RAR 4: 262,144 rounds of SHA-1 over the UTF-16 password, the 8-byte salt and
// a 3-byte round number. Its SHA-1 is the standard one except that a block
// compressed straight from the caller's bytes is overwritten there by the
// last 16 words of its message schedule, so a long password changes from
// round to round. The IV takes one digest byte every 16,384 rounds.
//
// Derivations are slow on purpose; the header walks keep one cache per walk
// (Rar5KeyCache, Rar4KeyCache) so that each distinct salt is derived once.
//
// The password as RAR takes it (`rar::clip_password`: 127 code points, cut at
// U+0000; `rar::password_utf16` for RAR 4), PBKDF2 over OpenSSL's HMAC-SHA-256
// for the RAR 5 key and password check, the RAR 4 key and IV from our SHA-1
// variant (blocks hashed straight from the password are overwritten by their
// last schedule words), salts from `getrandom` (`aes::random_fill`). A KDF
// count above 24 is refused as `rar::Unsupported`. The header walks own the key caches (`Rar5KeyCache`,
// `Rar4KeyCache`); a RAR 5 entry keeps the key and the check value of one
// derivation, so a header's password check and its key cost one run per salt.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/archive/codec/aes.hpp"
#include "core/archive/rar/rar_errors.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::rar {

// The most characters (code points) of a password that RAR uses.
inline constexpr size_t MAX_PASSWORD_CHARS = 127;

// The code points of UTF-8 text; an invalid sequence gives U+FFFD (one per
// maximal invalid sequence).
std::vector<uint32_t> to_wide(std::string_view utf8);
// The first `max_count` numbers as UTF-8, ending early at a 0; a number that
// is not a Unicode scalar value (a surrogate, or above 0x10FFFF) becomes U+FFFD.
std::string from_wide(std::span<const uint32_t> wide, size_t max_count);
// The password cut to its first 127 code points, and at its first U+0000.
std::string clip_password(std::string_view password);
// The RAR 4 password bytes: the clipped password's code points, each cut to
// its low 16 bits, little-endian, no terminator.
std::vector<uint8_t> password_utf16(std::string_view password);

// A RAR 5 password check value as a header stores it (its own checksum
// already tested).
struct PasswordCheck {
  std::array<uint8_t, 16> salt{};
  std::array<uint8_t, 8> check{};
  uint8_t kdf_count = 0;
  friend auto operator<=>(const PasswordCheck&, const PasswordCheck&) = default;
};

}  // namespace kestrune::inline archive::rar

namespace kestrune::inline archive::rar::crypt {

// The largest KDF count (base-2 logarithm of the PBKDF2 iterations) accepted.
inline constexpr uint8_t MAX_KDF_COUNT = 24;
// Rounds of the RAR 4 key derivation.
inline constexpr uint32_t RAR4_ROUNDS = 0x40000;

using Rar5Salt = std::array<uint8_t, 16>;
using Rar5Key = std::array<uint8_t, 32>;
using Rar4Salt = std::array<uint8_t, 8>;
using Iv = aes::Iv;

// What one derivation of a (salt, KDF count) gives: the key, and the password
// check value of the same run.
struct Rar5Derived {
  Rar5Key key{};
  std::array<uint8_t, 8> check{};
};
// RAR 5 keys already derived from the walk's one password, by (salt, KDF count).
using Rar5KeyCache = std::map<std::pair<Rar5Salt, uint8_t>, Rar5Derived>;

// RAR 4 key material: the AES-128 key, then the IV.
struct Rar4KeyMaterial {
  std::array<uint8_t, 16> key{};
  Iv iv{};
  friend bool operator==(const Rar4KeyMaterial&, const Rar4KeyMaterial&) = default;
};
// RAR 4 key material already derived from the walk's one password, by salt.
using Rar4KeyCache = std::map<Rar4Salt, Rar4KeyMaterial>;

// The refusal of an encryption this build does not decode (a version other
// than 0, or a KDF count above 24): a rar::Unsupported error.
Error unsupported_encryption();
// Nothing for a KDF count of 0 to 24; unsupported_encryption() above.
Result<void> check_kdf_count(uint8_t kdf_count);

// PBKDF2 with HMAC-SHA-256, one 32-byte block (block index 1). RAR's salts
// are 16 bytes; any length is accepted. `iterations` of 0 counts as 1.
void pbkdf2_sha256(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations,
                   std::span<uint8_t, 32> out);

// The RAR 5 key for the password (clipped here) and (salt, KDF count), from
// the cache or derived and stored there.
Result<Rar5Key> rar5_key(Rar5KeyCache& cache, std::string_view password, const Rar5Salt& salt, uint8_t kdf_count);

}  // namespace kestrune::inline archive::rar::crypt

namespace kestrune::inline archive::rar {

// Whether the password (clipped here) gives the stored check value; a KDF
// count above 24 is unsupported_encryption(). A wrong password is false, not
// an error. The first form derives afresh; the second shares the walk's cache
// with crypt::rar5_key, so a header's check and its key cost one derivation.
Result<bool> password_matches_check(const PasswordCheck& check, std::string_view password);
Result<bool> password_matches_check(crypt::Rar5KeyCache& cache, const PasswordCheck& check, std::string_view password);

}  // namespace kestrune::inline archive::rar

namespace kestrune::inline archive::rar::crypt {

// The RAR 4 key material for the RAR 4 password bytes (password_utf16) and a salt.
Rar4KeyMaterial derive_key_rar4(std::span<const uint8_t> password_utf16, const Rar4Salt& salt);
// The same from the cache, derived and stored there when missing.
const Rar4KeyMaterial& rar4_key(Rar4KeyCache& cache, std::span<const uint8_t> password_utf16, const Rar4Salt& salt);

// The RAR 4 SHA-1: a standard SHA-1 context (state, byte count, pending bytes).
struct Sha1 {
  std::array<uint32_t, 5> state{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  uint64_t count = 0;
  std::array<uint8_t, 64> pending{};
};
// The SHA-1 compression of one 64-byte block (words big-endian) into `state`;
// returns the last 16 message-schedule words, W[64] to W[79].
std::array<uint32_t, 16> sha1_block(std::array<uint32_t, 5>& state, std::span<const uint8_t, 64> block);
// SHA-1 update. With `write_back`, every block compressed straight from
// `bytes` (not the one completed in the pending bytes) is overwritten there by
// W[64] to W[79] of its compression, each 32-bit little-endian.
void sha1_update(Sha1& ctx, std::span<uint8_t> bytes, bool write_back);
// The digest with standard SHA-1 padding (the context is a copy).
std::array<uint8_t, 20> sha1_finish(Sha1 ctx);

// A fresh RAR 4 salt, as aes::random_fill gives it.
Result<Rar4Salt> random_salt();

}  // namespace kestrune::inline archive::rar::crypt
