// SHA-256 (FIPS 180-4) through OpenSSL's EVP interface: one-shot digests of a
// byte string or a file, an incremental hasher, and the hexadecimal text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/errors.hpp"

namespace kestrune::inline base::sha {

using Digest = std::array<uint8_t, 32>;

// The digest of a byte string.
Digest digest(std::string_view bytes);
Digest digest(const void* data, size_t size);

// Two lower-case hexadecimal digits per byte, high digit first.
std::string to_hex(const uint8_t* bytes, size_t size);
inline std::string to_hex(const Digest& d) { return to_hex(d.data(), d.size()); }

// An incremental digest: update with each piece in order, then finish once.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  void update(const void* data, size_t size);
  // The digest of everything given so far; the hasher starts over afterwards.
  Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace kestrune::inline base::sha
