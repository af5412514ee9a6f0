/*
 * Brings a RAR password into the form each format uses, derives keys and check values from it, and
 * keeps the results in caches the caller owns. For RAR 5, rar5_key and password_matches_check
 * share rar5_entry, where one PBKDF2 run gives both the key and the check value. For RAR 4, the
 * bytes from password_utf16 go through derive_key_rar4 and the SHA-1 below, which may rewrite its
 * working copy. The cache keys hold no password, so a cache must serve one password only.
 */
#include "core/archive/rar/crypt.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

#include "core/archive/codec/aes.hpp"
#include "core/base/text.hpp"

namespace kestrune::inline archive::rar {

namespace {

// The code points of the clipped password: at most 127, none of them 0.
std::vector<uint32_t> clipped_wide(std::string_view password) {
  std::vector<uint32_t> wide = to_wide(password);
  size_t n = 0;
  while (n < wide.size() && n < MAX_PASSWORD_CHARS && wide[n] != 0) ++n;
  wide.resize(n);
  return wide;
}

}  // namespace

std::vector<uint32_t> to_wide(std::string_view utf8) {
  // Invalid input is made valid first, so the decoding below sees only
  // well-formed sequences.
  const std::string valid = text::lossy_utf8(utf8);
  std::vector<uint32_t> out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const text::CodePoint c = text::decode_utf8(valid, i);
    out.push_back(c.length ? c.value : 0xFFFD);
    // An undecodable position has length 0; stepping one byte keeps the loop moving.
    i += c.length ? c.length : 1;
  }
  return out;
}

std::string from_wide(std::span<const uint32_t> wide, size_t max_count) {
  std::string out;
  for (size_t i = 0; i < wide.size() && i < max_count && wide[i] != 0; ++i) text::append_utf8(out, wide[i]);
  return out;
}

std::string clip_password(std::string_view password) {
  const std::vector<uint32_t> wide = to_wide(password);
  return from_wide(wide, MAX_PASSWORD_CHARS);
}

std::vector<uint8_t> password_utf16(std::string_view password) {
  std::vector<uint8_t> out;
  for (uint32_t c : clipped_wide(password)) {
    // Code points above 0xFFFF lose their upper bits instead of becoming a surrogate pair: U+1F600
    // is cut to 0xF600 and stored as 00 F6.
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
  }
  return out;
}

}  // namespace kestrune::inline archive::rar

namespace kestrune::inline archive::rar::crypt {

namespace {

// PBKDF2-HMAC-SHA256's first block, run so far: `u` the last HMAC value, `t`
// the XOR of all of them. One keyed HMAC context serves every iteration.
class Pbkdf2 {
 public:
  // Construction already performs the first iteration, HMAC(salt, block index 1), so callers ask
  // iterate() for one fewer than their total.
  Pbkdf2(std::string_view password, std::span<const uint8_t> salt) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    // HMAC hashes a key longer than its block itself; a non-null pointer lets
    // an empty password be a key.
    static const unsigned char empty = 0;
    const auto* key = password.empty() ? &empty : reinterpret_cast<const unsigned char*>(password.data());
    if (!ctx_ || EVP_MAC_init(ctx_, key, password.size(), params) != 1) aes::openssl_broken("starting HMAC-SHA-256");
    const uint8_t index[4] = {0, 0, 0, 1};
    if (EVP_MAC_update(ctx_, salt.data(), salt.size()) != 1 || EVP_MAC_update(ctx_, index, sizeof index) != 1)
      aes::openssl_broken("HMAC-SHA-256");
    finish_into_u();
    t_ = u_;
  }
  ~Pbkdf2() {
    OPENSSL_cleanse(u_.data(), u_.size());
    OPENSSL_cleanse(t_.data(), t_.size());
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  // The object owns two OpenSSL handles, which a copy would free a second time.
  Pbkdf2(const Pbkdf2&) = delete;
  Pbkdf2& operator=(const Pbkdf2&) = delete;

  // Can be called again to carry on: after n iterations in total `t_` equals the PBKDF2 output for
  // n, so value() may be read between calls.
  void iterate(uint64_t more) {
    for (uint64_t i = 0; i < more; ++i) {
      // A null key keeps the key set at the start.
      if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx_, u_.data(), u_.size()) != 1)
        aes::openssl_broken("HMAC-SHA-256");
      finish_into_u();
      for (size_t k = 0; k < t_.size(); ++k) t_[k] ^= u_[k];
    }
  }
  const std::array<uint8_t, 32>& value() const { return t_; }

 private:
  void finish_into_u() {
    size_t n = 0;
    if (EVP_MAC_final(ctx_, u_.data(), &n, u_.size()) != 1 || n != u_.size()) aes::openssl_broken("HMAC-SHA-256");
  }

  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  std::array<uint8_t, 32> u_{};
  std::array<uint8_t, 32> t_{};
};

std::array<uint8_t, 8> fold_check(const std::array<uint8_t, 32>& v) {
  std::array<uint8_t, 8> c{};
  // Each check byte joins four bytes that lie 8 apart; the first is v[0] ^ v[8] ^ v[16] ^ v[24].
  for (size_t b = 0; b < 8; ++b) c[b] = v[b] ^ v[b + 8] ^ v[b + 16] ^ v[b + 24];
  return c;
}

// The key and the check value of one (salt, KDF count) in one run.
Rar5Derived derive_rar5(std::string_view clipped, std::span<const uint8_t> salt, uint8_t kdf_count) {
  Pbkdf2 run(clipped, salt);
  // A KDF count of 15 means 32,768 iterations: one from the constructor and 32,767 here.
  run.iterate((uint64_t{1} << kdf_count) - 1);
  Rar5Derived d;
  d.key = run.value();
  // The key has to be taken before this line, as the same run moves on: for a count of 15 the
  // check value belongs to iteration 32,800.
  run.iterate(32);
  d.check = fold_check(run.value());
  return d;
}

// `n` must be 1 to 31, since a shift by 32 is undefined; the calls here use 1, 5 and 30.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

Error unsupported_encryption() {
  return Error::of(rar::Unsupported{
      "this RAR archive uses an encryption method this build of Kestrune cannot decode; the latest WinRAR or unrar "
      "can extract it"});
}

Result<void> check_kdf_count(uint8_t kdf_count) {
  if (kdf_count > MAX_KDF_COUNT) return fail(unsupported_encryption());
  return {};
}

void pbkdf2_sha256(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations,
                   std::span<uint8_t, 32> out) {
  Pbkdf2 run(password, salt);
  if (iterations > 1) run.iterate(iterations - 1);
  std::memcpy(out.data(), run.value().data(), out.size());
}

namespace {

// The cache's entry for (salt, KDF count), derived when missing.
Result<const Rar5Derived*> rar5_entry(Rar5KeyCache& cache, std::string_view password, const Rar5Salt& salt,
                                      uint8_t kdf_count) {
  // Comes before any work because the count is used as a shift and sets the cost: 24 already means
  // 16,777,216 iterations. A refused count leaves no cache entry.
  TRY(check_kdf_count(kdf_count));
  auto at = cache.find({salt, kdf_count});
  if (at == cache.end())
    at = cache.emplace(std::pair{salt, kdf_count}, derive_rar5(clip_password(password), salt, kdf_count)).first;
  // Map entries do not move when others are added, so the pointer holds until this entry is erased
  // or the cache is gone.
  return &at->second;
}

}  // namespace

Result<Rar5Key> rar5_key(Rar5KeyCache& cache, std::string_view password, const Rar5Salt& salt, uint8_t kdf_count) {
  return TRY(rar5_entry(cache, password, salt, kdf_count))->key;
}

Rar4KeyMaterial derive_key_rar4(std::span<const uint8_t> password_utf16, const Rar4Salt& salt) {
  // The working copy: the write-back may change it from round to round.
  std::vector<uint8_t> b(password_utf16.begin(), password_utf16.end());
  b.insert(b.end(), salt.begin(), salt.end());
  Sha1 ctx;
  Rar4KeyMaterial m;
  for (uint32_t i = 0; i < RAR4_ROUNDS; ++i) {
    // Only blocks lying wholly inside `b` after the pending one is filled are written back. Up to
    // 28 code points give at most 56 + 8 = 64 bytes, too few for that, so `b` then stays the same
    // in every round.
    sha1_update(ctx, b, true);
    // The round number, low byte first; the highest, 0x3FFFF, fits in three bytes.
    uint8_t round[3] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
    sha1_update(ctx, round, false);
    // Rounds 0, 16,384 and so on up to 245,760 fill the IV's 16 bytes, each with the last byte of
    // the digest so far. sha1_finish pads a copy, so the running hash goes on undisturbed.
    if (i % (RAR4_ROUNDS / 16) == 0) m.iv[i / (RAR4_ROUNDS / 16)] = sha1_finish(ctx)[19];
  }
  const std::array<uint8_t, 20> digest = sha1_finish(ctx);
  // Each state word H0 to H3 least significant byte first.
  for (size_t w = 0; w < 4; ++w)
    for (size_t k = 0; k < 4; ++k) m.key[w * 4 + k] = digest[w * 4 + 3 - k];
  // The working copy holds the password, so it is wiped before its memory is released.
  OPENSSL_cleanse(b.data(), b.size());
  return m;
}

const Rar4KeyMaterial& rar4_key(Rar4KeyCache& cache, std::span<const uint8_t> password_utf16, const Rar4Salt& salt) {
  auto at = cache.find(salt);
  if (at == cache.end()) at = cache.emplace(salt, derive_key_rar4(password_utf16, salt)).first;
  return at->second;
}

std::array<uint32_t, 16> sha1_block(std::array<uint32_t, 5>& state, std::span<const uint8_t, 64> block) {
  // A rolling window of 16 schedule words; after the 80 steps it holds W[64]
  // to W[79] in order.
  std::array<uint32_t, 16> w{};
  for (size_t t = 0; t < 16; ++t)
    w[t] = uint32_t{block[4 * t]} << 24 | uint32_t{block[4 * t + 1]} << 16 | uint32_t{block[4 * t + 2]} << 8 |
           uint32_t{block[4 * t + 3]};
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (size_t t = 0; t < 80; ++t) {
    // Slot t & 15 still holds W[t - 16] when it is replaced, so 16 words are enough for the whole
    // schedule. The order matters: the old word is read in the same expression that overwrites it.
    if (t >= 16) w[t & 15] = rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
    uint32_t f, k;
    if (t < 20) f = (b & c) | (~b & d), k = 0x5A827999u;
    else if (t < 40) f = b ^ c ^ d, k = 0x6ED9EBA1u;
    else if (t < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDCu;
    else f = b ^ c ^ d, k = 0xCA62C1D6u;
    const uint32_t temp = rotl(a, 5) + f + e + k + w[t & 15];
    e = d, d = c, c = rotl(b, 30), b = a, a = temp;
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
  return w;
}

void sha1_update(Sha1& ctx, std::span<uint8_t> bytes, bool write_back) {
  size_t have = ctx.count % 64;
  ctx.count += bytes.size();
  size_t i = 0;
  if (have + bytes.size() >= 64) {
    // Even with nothing pending, the first 64 bytes go through `pending` and are not written back;
    // the derived RAR 4 keys depend on this. With 10 bytes pending and 200 given, 54 complete the
    // first block, the blocks at 54 and 118 are hashed in place, and 18 bytes stay pending.
    i = 64 - have;
    std::memcpy(ctx.pending.data() + have, bytes.data(), i);
    sha1_block(ctx.state, ctx.pending);
    for (; i + 64 <= bytes.size(); i += 64) {
      const std::array<uint32_t, 16> w = sha1_block(ctx.state, std::span<const uint8_t, 64>(bytes.data() + i, 64));
      if (!write_back) continue;
      for (size_t t = 0; t < 16; ++t)
        for (size_t k = 0; k < 4; ++k) bytes[i + 4 * t + k] = static_cast<uint8_t>(w[t] >> (8 * k));
    }
    have = 0;
  }
  // An empty span may hold no pointer at all, which memcpy may not be given.
  if (i < bytes.size()) std::memcpy(ctx.pending.data() + have, bytes.data() + i, bytes.size() - i);
}

std::array<uint8_t, 20> sha1_finish(Sha1 ctx) {
  // Taken before the padding goes in, because sha1_update adds the padding to the count as well.
  const uint64_t bits = ctx.count * 8;
  std::array<uint8_t, 72> pad{};
  pad[0] = 0x80;
  const size_t have = ctx.count % 64;
  // Leaves exactly 8 bytes of the last block for the bit length. With 3 bytes pending the padding
  // is 53; with 60 it is 60 and runs into a second block. The longest, 64 at 56 pending, plus the
  // length fills the 72-byte array.
  const size_t pad_len = (have < 56 ? 56 - have : 120 - have);
  for (size_t k = 0; k < 8; ++k) pad[pad_len + k] = static_cast<uint8_t>(bits >> (56 - 8 * k));
  sha1_update(ctx, std::span<uint8_t>(pad.data(), pad_len + 8), false);
  std::array<uint8_t, 20> d{};
  for (size_t w = 0; w < 5; ++w)
    for (size_t k = 0; k < 4; ++k) d[4 * w + k] = static_cast<uint8_t>(ctx.state[w] >> (24 - 8 * k));
  return d;
}

Result<Rar4Salt> random_salt() {
  Rar4Salt out{};
  TRY(aes::random_fill(out));
  return out;
}

}  // namespace kestrune::inline archive::rar::crypt

namespace kestrune::inline archive::rar {

Result<bool> password_matches_check(const PasswordCheck& check, std::string_view password) {
  crypt::Rar5KeyCache scratch;
  return password_matches_check(scratch, check, password);
}

Result<bool> password_matches_check(crypt::Rar5KeyCache& cache, const PasswordCheck& check, std::string_view password) {
  const crypt::Rar5Derived* d = TRY(crypt::rar5_entry(cache, password, check.salt, check.kdf_count));
  // CRYPTO_memcmp takes the same time wherever the values differ, so timing does not tell how much
  // of the check matched.
  return CRYPTO_memcmp(d->check.data(), check.check.data(), check.check.size()) == 0;
}

}  // namespace kestrune::inline archive::rar
