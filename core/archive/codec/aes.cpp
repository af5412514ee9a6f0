/*
 * Runs AES in CBC mode over the caller's buffer in place, and fetches random bytes and IVs from
 * the system. The four public ciphers differ in key size and direction and share one routine,
 * which keeps no state between calls: data split over several calls needs the last ciphertext
 * block of one call as the IV of the next. Wrong sizes and OpenSSL failures abort the process,
 * while a failed read of random bytes is returned as an error.
 */
#include "core/archive/codec/aes.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/fs/platform.hpp"

namespace kestrune::inline archive::aes {

namespace {

// A caller broke a contract no input can break (sizes the callers compute
// themselves): stop rather than encrypt or decrypt the wrong bytes.
[[noreturn]] void programming_fault(const char* what) {
  std::fprintf(stderr, "kestrune: programming fault in the RAR cipher: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

void cbc(const EVP_CIPHER* cipher, size_t key_size, bool encrypt, std::span<const uint8_t> key,
         std::span<const uint8_t> iv, std::span<uint8_t> data) {
  if (key.size() != key_size || iv.size() != 16)
    programming_fault(key_size == 32 ? "a 32-byte key and a 16-byte IV" : "a 16-byte key and a 16-byte IV");
  // Padding is turned off below, so a partial last block could not be completed.
  if (data.size() % 16 != 0) programming_fault("whole blocks");
  // Freeing the context wipes the key schedule.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1)
    openssl_broken("starting AES");
  // OpenSSL takes int lengths; the chaining carries across pieces.
  constexpr size_t PIECE = size_t{1} << 30;
  // A piece of 2^30 bytes fits an int and is a multiple of 16, so each call returns as many bytes
  // as it was given.
  for (size_t at = 0; at < data.size(); at += PIECE) {
    const size_t n = std::min(PIECE, data.size() - at);
    int out = 0;
    if (EVP_CipherUpdate(ctx, data.data() + at, &out, data.data() + at, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(out) != n)
      openssl_broken("AES");
  }
  uint8_t tail[16];
  int out = 0;
  // With whole blocks and no padding nothing is left to flush, so any output here is a failure.
  if (EVP_CipherFinal_ex(ctx, tail, &out) != 1 || out != 0) openssl_broken("AES");
  EVP_CIPHER_CTX_free(ctx);
}

}  // namespace

void openssl_broken(const char* what) {
  std::fprintf(stderr, "kestrune: OpenSSL failed: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

void aes128_cbc_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<uint8_t> data) {
  cbc(EVP_aes_128_cbc(), 16, false, key, iv, data);
}
void aes256_cbc_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<uint8_t> data) {
  cbc(EVP_aes_256_cbc(), 32, false, key, iv, data);
}
void aes128_cbc_encrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<uint8_t> data) {
  cbc(EVP_aes_128_cbc(), 16, true, key, iv, data);
}
void aes256_cbc_encrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<uint8_t> data) {
  cbc(EVP_aes_256_cbc(), 32, true, key, iv, data);
}

Result<void> random_fill(std::span<uint8_t> out) {
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop goes on from where it stopped. On
  // an error the buffer may be partly filled.
  while (got < out.size()) {
    ssize_t n = platform::retry_eintr([&] { return getrandom(out.data() + got, out.size() - got, 0); });
    if (n < 0) {
      return fail(Error::last_os_error().context("reading random bytes from the system"));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

Result<Iv> random_iv() {
  Iv out{};
  // Leaves with the error here, so the zeroed array is not handed out as an IV.
  TRY(random_fill(out));
  return out;
}

}  // namespace kestrune::inline archive::aes
