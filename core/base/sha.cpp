#include "core/base/sha.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/base/retry.hpp"

namespace kestrune::inline base::sha {

namespace {

// The crypto library's own end-of-process cleanup frees only the ending
// thread's state and drops the key by which every other thread frees its
// own: a worker thread that ends after it keeps its state for good. Without
// that cleanup each thread frees its own state whenever it ends. Made before
// any other use of the library, which would register the cleanup.
[[maybe_unused]] const bool NO_EXIT_CLEANUP = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

struct Hasher::Ctx {
  EVP_MD_CTX* md = nullptr;
  Ctx() {
    md = EVP_MD_CTX_new();
    // Only an allocation failure can make these fail; there is no way on.
    if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Hasher::Hasher() : ctx_(std::make_unique<Ctx>()) {}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(const void* data, size_t size) {
  if (size == 0) return;
  if (EVP_DigestUpdate(ctx_->md, data, size) != 1) std::abort();
}

Digest Hasher::finish() {
  Digest d{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_->md, d.data(), &n) != 1 || n != d.size()) std::abort();
  if (EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) std::abort();
  return d;
}

Digest digest(const void* data, size_t size) {
  Digest d{};
  unsigned int n = 0;
  if (EVP_Digest(data, size, d.data(), &n, EVP_sha256(), nullptr) != 1 || n != d.size()) std::abort();
  return d;
}

Digest digest(std::string_view bytes) { return digest(bytes.data(), bytes.size()); }

std::string to_hex(const uint8_t* bytes, size_t size) {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(HEX[bytes[i] >> 4]);
    out.push_back(HEX[bytes[i] & 15]);
  }
  return out;
}

}  // namespace kestrune::inline base::sha
