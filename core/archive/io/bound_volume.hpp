// Volume bindings: what is recorded of a volume file when it is first seen,
// so that a file offered later as that volume can be proven to be the same
// file, or one with the same leading bytes.
//
// `VolumeBinding` and `Fingerprint` (namespace `bound_volume`) identify a
// volume by content.
//
// Every operation works on an open descriptor that the caller owns and leaves
// open; none moves the descriptor's file position or changes the file.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/base/json.hpp"

namespace kestrune::inline archive::bound_volume {

using Digest = std::array<uint8_t, 32>;

// No byte limit.
inline constexpr uint64_t NO_LIMIT = UINT64_MAX;
// The most bytes a binding reads, and the most a prefix holds.
inline constexpr uint64_t BOUND_SPAN = 65536;
inline constexpr size_t PREFIX_MAX = 64;

struct Fingerprint {
  uint64_t len = 0;  // leading bytes of the volume
  Digest sha256{};   // their digest
  bool operator==(const Fingerprint&) const = default;
};

// The (0, inode) identity of the first file that passed a fingerprint check.
// Set once, never replaced; safe to set from several threads. Kept in memory
// only: a copy carries the value it had.
class ProvenIdentity {
 public:
  ProvenIdentity() = default;
  ProvenIdentity(const ProvenIdentity& o) : value_(o.get()) {}
  ProvenIdentity& operator=(const ProvenIdentity& o) {
    if (this != &o) {
      auto v = o.get();
      std::lock_guard g(lock_);
      value_ = v;
    }
    return *this;
  }
  std::optional<std::array<uint64_t, 2>> get() const {
    std::lock_guard g(lock_);
    return value_;
  }
  // Sets the value unless it is set already.
  void set_once(std::array<uint64_t, 2> v) {
    std::lock_guard g(lock_);
    if (!value_) value_ = v;
  }

 private:
  mutable std::mutex lock_;
  std::optional<std::array<uint64_t, 2>> value_;
};

struct VolumeBinding {
  std::array<uint64_t, 2> id{};           // 0, then the inode number when bound
  std::vector<uint8_t> prefix;            // the first min(length, 64) bytes
  std::vector<Fingerprint> fingerprints;  // ascending by len
  mutable ProvenIdentity proven;          // never written; set by checks
  // Compares what is stored; the proven identity is not part of it.
  bool operator==(const VolumeBinding& o) const {
    return id == o.id && prefix == o.prefix && fingerprints == o.fingerprints;
  }
};

// The binding of an open volume: its first min(size, 64 KiB) bytes digested
// at the spans 128, 256, ... below that size, and at the size itself. Refuses
// an empty file ("the original volume is empty") and one with another hard
// link.
Result<VolumeBinding> bind(int fd);

// The sample digest of a volume kept by a run: SHA-256 of its first
// min(L, 64 KiB) bytes followed by its last min(L - head, 64 KiB) bytes, L
// being the recorded length. Fails with "the original volume length changed"
// when the file's size is not L.
Result<Digest> verify_file(int fd, uint64_t recorded_length);

// Bytes written over a volume since it was bound, with what they were
// before (`offset` within the volume): a restore's own patches, which a
// check must not take for another file.
struct WrittenOver {
  uint64_t offset = 0;
  std::span<const uint8_t> before;
};
using WrittenOvers = std::span<const WrittenOver>;

// Whether the file's first min(limit, size) bytes agree with the prefix and
// the longest fingerprint they cover, read as they were before `over`. A
// file that matches but has another hard link fails instead.
Result<bool> matches(const VolumeBinding& binding, int fd, uint64_t limit, WrittenOvers over = {});
// Whether the file agrees with the longest fingerprint not above the limit
// (true when none is that short). A proven file answers true without reading.
Result<bool> check_fingerprints(const VolumeBinding& binding, int fd, uint64_t limit, WrittenOvers over = {});
// The same comparison over bytes in memory; never fails.
bool matches_bytes(const VolumeBinding& binding, std::span<const uint8_t> bytes);
// True only for an empty file with the binding's identity and one link: a
// first volume that was emptied and may be removed without comparing bytes.
Result<bool> is_same_file(const VolumeBinding& binding, int fd);
// Fails with "the archive volume has another hard link" unless the link count is 1.
Result<void> refuse_hard_link(int fd);

// Appends the compact JSON object {"id":[0,N],"prefix":[...],"fingerprints":
// [{"len":N,"sha256":[...]},...]}.
void serialize_binding(const VolumeBinding& binding, std::string& out);
// Reads that object back (every key required); no proven identity.
json::Decoded<VolumeBinding> parse_binding(json::Reader& r);
json::Decoded<Fingerprint> parse_fingerprint(json::Reader& r);

}  // namespace kestrune::inline archive::bound_volume

namespace kestrune::inline archive {
using bound_volume::Fingerprint;
using bound_volume::VolumeBinding;
}  // namespace kestrune::inline archive
