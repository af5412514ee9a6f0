/*
 * Identifies a volume file by its content and checks later files against that record. Binding
 * digests growing spans from the start of the file and keeps a short prefix and the inode number
 * beside them. A check compares the prefix first and then the one longest fingerprint that fits
 * the bytes at hand, so a volume that was cut short since can still match. A passed fingerprint
 * check stores the inode in the binding as proven, and later checks of that inode skip the
 * hashing. The JSON functions carry the recorded fields but not the proven identity.
 */
#include "core/archive/io/bound_volume.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/base/sha.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline archive::bound_volume {

namespace {

Result<struct stat> status(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os_error());
  return st;
}

Error other(const char* text) { return Error::io(IoKind::Other, text); }

// A running SHA-256 whose digest can be taken at any point without ending it.
class RunningHash {
 public:
  RunningHash() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  // Finalising an EVP context ends it, so the digest is taken from a copy and the running context
  // can go on with the next span.
  Digest peek() const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_MD_CTX_copy_ex(copy.get(), ctx_.get());
    Digest d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(copy.get(), d.data(), &len);
    return d;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// The span ends of a binding over S bytes: 128, 256, ... below S, then S.
std::vector<uint64_t> span_ends(uint64_t s) {
  std::vector<uint64_t> ends;
  // For s = 300 this gives 128, 256, 300. For s = 128 it gives just 128, because the loop stops
  // below s and the size itself is added once.
  for (uint64_t e = 128; e < s; e *= 2) ends.push_back(e);
  ends.push_back(s);
  return ends;
}

// Reads n bytes at `at` as they were before the writes over them.
Result<void> read_as_before(int fd, uint8_t* buf, size_t n, uint64_t at, WrittenOvers over) {
  TRY(platform::pread_exact(fd, buf, n, at));
  for (const WrittenOver& w : over) {
    // The overlap of the read with one write, in volume offsets. With at = 100, n = 50 and 20 old
    // bytes at offset 140, from is 140 and to is 150, so the first 10 old bytes land at buf + 40.
    const uint64_t from = std::max(at, w.offset), to = std::min(at + n, w.offset + w.before.size());
    if (from < to) std::copy_n(w.before.begin() + (from - w.offset), to - from, buf + (from - at));
  }
  return {};
}

}  // namespace

Result<void> refuse_hard_link(int fd) {
  auto st = TRY(status(fd));
  if (st.st_nlink != 1) return fail(other("the archive volume has another hard link"));
  return {};
}

Result<VolumeBinding> bind(int fd) {
  auto st = TRY(status(fd));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return fail(other("the original volume is empty"));
  TRY(refuse_hard_link(fd));
  uint64_t s = std::min<uint64_t>(size, BOUND_SPAN);
  std::vector<uint8_t> bytes(s);
  TRY(platform::pread_exact(fd, bytes.data(), s, 0));

  VolumeBinding b;
  b.prefix.assign(bytes.begin(), bytes.begin() + std::min<uint64_t>(size, PREFIX_MAX));
  RunningHash hash;
  uint64_t prev = 0;
  for (uint64_t end : span_ends(s)) {
    // Each span extends the one before, so only the new bytes are hashed: a 300-byte file feeds
    // 128, 128 and 44 bytes, with a digest taken after each step.
    hash.update(bytes.data() + prev, end - prev);
    prev = end;
    b.fingerprints.push_back(Fingerprint{end, hash.peek()});
  }
  auto again = TRY(status(fd));
  b.id = {0, static_cast<uint64_t>(again.st_ino)};
  return b;
}

Result<Digest> verify_file(int fd, uint64_t recorded_length) {
  auto st = TRY(status(fd));
  if (static_cast<uint64_t>(st.st_size) != recorded_length) return fail(other("the original volume length changed"));
  uint64_t head = std::min<uint64_t>(recorded_length, BOUND_SPAN);
  // The tail takes only what the head left, so the two never overlap. A file of 100000 bytes gives
  // a head of 65536 and a tail of 34464 bytes.
  uint64_t tail = std::min<uint64_t>(recorded_length - head, BOUND_SPAN);
  std::vector<uint8_t> bytes(head + tail);
  TRY(platform::pread_exact(fd, bytes.data(), head, 0));
  if (tail) TRY(platform::pread_exact(fd, bytes.data() + head, tail, recorded_length - tail));
  return sha::digest(bytes.data(), bytes.size());
}

Result<bool> check_fingerprints(const VolumeBinding& binding, int fd, uint64_t limit, WrittenOvers over) {
  auto st = TRY(status(fd));
  std::array<uint64_t, 2> identity{0, static_cast<uint64_t>(st.st_ino)};
  // A proven inode skips the hash even when this call's limit differs from the one it was proven
  // with.
  if (auto proven = binding.proven.get(); proven && *proven == identity) return true;
  const Fingerprint* chosen = nullptr;
  // Fingerprints ascend by length, so the search from the back finds the longest that fits. With
  // lengths 128, 256 and 300 and a limit of 270, the 256-byte one is compared.
  for (auto it = binding.fingerprints.rbegin(); it != binding.fingerprints.rend(); ++it)
    if (it->len <= limit) {
      chosen = &*it;
      break;
    }
  if (!chosen) return true;
  sha::Hasher hasher;
  // A fingerprint read from JSON is not held to BOUND_SPAN here, so the file is hashed through a
  // buffer of at most 1 MiB, whatever its len.
  std::vector<uint8_t> buf(std::min<uint64_t>(chosen->len, 1 << 20));
  for (uint64_t at = 0; at < chosen->len;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), chosen->len - at));
    TRY(read_as_before(fd, buf.data(), n, at, over));
    hasher.update(buf.data(), n);
    at += n;
  }
  if (hasher.finish() != chosen->sha256) return false;
  binding.proven.set_once(identity);
  return true;
}

Result<bool> matches(const VolumeBinding& binding, int fd, uint64_t limit, WrittenOvers over) {
  auto st = TRY(status(fd));
  // The limit is cut to the file's size, so a shortened file is judged by the bytes it still has.
  // With no bytes to compare the answer is false.
  uint64_t n = std::min<uint64_t>(limit, static_cast<uint64_t>(st.st_size));
  if (n == 0) return false;
  if (binding.prefix.empty() || binding.prefix.size() > PREFIX_MAX) return false;
  size_t k = static_cast<size_t>(std::min<uint64_t>(binding.prefix.size(), n));
  std::vector<uint8_t> head(k);
  TRY(read_as_before(fd, head.data(), k, 0, over));
  if (!std::equal(head.begin(), head.end(), binding.prefix.begin())) return false;
  if (binding.fingerprints.empty()) return false;
  // Passing n instead of limit keeps the chosen fingerprint within the file, so the hashing does
  // not read past its end.
  if (!TRY(check_fingerprints(binding, fd, n, over))) return false;
  // Tested last, so a file that is not the volume answers false and does not fail for its link
  // count.
  TRY(refuse_hard_link(fd));
  return true;
}

bool matches_bytes(const VolumeBinding& binding, std::span<const uint8_t> bytes) {
  size_t n = bytes.size();
  if (n == 0 || binding.prefix.empty() || binding.prefix.size() > PREFIX_MAX) return false;
  size_t k = std::min(binding.prefix.size(), n);
  if (!std::equal(bytes.begin(), bytes.begin() + k, binding.prefix.begin())) return false;
  // The longest fingerprint within n bytes decides. When even the shortest is longer, say 128
  // against 100 bytes in memory, the prefix match is enough, provided the binding has fingerprints
  // at all.
  for (auto it = binding.fingerprints.rbegin(); it != binding.fingerprints.rend(); ++it)
    if (it->len <= n) return sha::digest(bytes.data(), static_cast<size_t>(it->len)) == it->sha256;
  return !binding.fingerprints.empty();
}

Result<bool> is_same_file(const VolumeBinding& binding, int fd) {
  auto st = TRY(status(fd));
  // An empty file has no content to compare, so the recorded inode stands for it here; a file with
  // data has to go through matches().
  if (st.st_size != 0) return false;
  struct stat again;
  if (::fstat(fd, &again) != 0) return false;
  std::array<uint64_t, 2> identity{0, static_cast<uint64_t>(again.st_ino)};
  if (identity != binding.id) return false;
  auto last = TRY(status(fd));
  return last.st_nlink == 1;
}

void serialize_binding(const VolumeBinding& binding, std::string& out) {
  json::Object o(out);
  o.key("id");
  out += '[';
  json::write_u64(out, binding.id[0]);
  out += ',';
  json::write_u64(out, binding.id[1]);
  out += ']';
  o.key("prefix");
  json::write_bytes(out, binding.prefix);
  o.key("fingerprints");
  out += '[';
  for (size_t i = 0; i < binding.fingerprints.size(); ++i) {
    if (i) out += ',';
    json::Object f(out);
    json::field_u64(f, "len", binding.fingerprints[i].len);
    f.key("sha256");
    json::write_digest(out, binding.fingerprints[i].sha256);
    json::end_object(f);
  }
  out += ']';
  json::end_object(o);
}

json::Decoded<Fingerprint> parse_fingerprint(json::Reader& r) {
  static constexpr json::FieldSpec FIELDS[] = {{"len", json::Presence::Required}, {"sha256", json::Presence::Required}};
  static constexpr json::RecordShape SHAPE{"struct Fingerprint", FIELDS};
  Fingerprint f;
  // The index is the field's position in FIELDS, so a change of order there needs the same change
  // in these branches.
  auto done = r.record(SHAPE, [&](size_t i) -> json::Decoded<void> {
    if (i == 0) {
      f.len = TRY(r.u64());
    } else {
      f.sha256 = TRY(r.digest());
    }
    return {};
  });
  if (!done) return std::unexpected(std::move(done).error());
  return f;
}

json::Decoded<VolumeBinding> parse_binding(json::Reader& r) {
  static constexpr json::FieldSpec FIELDS[] = {{"id", json::Presence::Required},
                                               {"prefix", json::Presence::Required},
                                               {"fingerprints", json::Presence::Required}};
  static constexpr json::RecordShape SHAPE{"struct VolumeBinding", FIELDS};
  VolumeBinding b;
  auto done = r.record(SHAPE, [&](size_t i) -> json::Decoded<void> {
    if (i == 0) {
      b.id = TRY(r.two_u64());
    } else if (i == 1) {
      b.prefix = TRY(r.bytes());
    } else {
      b.fingerprints = TRY(r.list([&] { return parse_fingerprint(r); }));
    }
    return {};
  });
  if (!done) return std::unexpected(std::move(done).error());
  return b;
}

}  // namespace kestrune::inline archive::bound_volume
