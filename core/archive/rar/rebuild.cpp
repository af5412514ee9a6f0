#include "core/archive/rar/rebuild.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/archive/archive_errors.hpp"
#include "core/archive/codec/aes.hpp"
#include "core/archive/rar/crypt.hpp"
#include "core/archive/rar/rar5.hpp"
#include "core/base/crc32.hpp"
#include "core/base/endian.hpp"

namespace kestrune::inline archive::rar {

Result<bool> clear_rar5_locator(std::span<uint8_t> h, size_t fields) {
  const std::span<const uint8_t> all(h);
  size_t at = fields;
  const size_t end = h.size();
  TRY(next_vint(all, at));  // type 1
  const uint64_t flags = TRY(next_vint(all, at));
  if ((flags & 0x0001) == 0) return false;  // no extra area
  const uint64_t extra = TRY(next_vint(all, at));
  if (flags & 0x0002) TRY(next_vint(all, at));
  const uint64_t archive_flags = TRY(next_vint(all, at));
  if (archive_flags & 0x0002) TRY(next_vint(all, at));
  if (extra > end || at != end - extra) return false;
  bool changed = false;
  while (at < end) {
    const uint64_t record = TRY(next_vint(all, at));
    const size_t next = at + static_cast<size_t>(std::min<uint64_t>(record, end - at));
    size_t field = at;
    const uint64_t type = TRY(next_vint(all, field));
    if (type == 1 && field < next && h[field] != 0 && (h[field] & 0x80) == 0) {
      h[field] = 0;
      changed = true;
    }
    at = next;
  }
  return changed;
}

namespace {

std::vector<uint8_t> le32_bytes(uint32_t v) {
  std::vector<uint8_t> out;
  base::put32(out, v);
  return out;
}

// The main header with its locator cleared and its CRC written again; none
// when there is no locator to change.
Result<std::optional<RestoreWrite>> drop_rar5_locator(const storage::ArchiveStorage& s,
                                                      const storage::VolumeRow& volume, uint64_t header_size,
                                                      size_t size_len) {
  constexpr uint64_t MAX_MAIN_HEADER = 1 << 16;
  if (header_size > MAX_MAIN_HEADER) return std::nullopt;
  std::vector<uint8_t> h(4 + size_len + header_size);
  {
    storage::StorageReader reader = storage::new_reader(s);
    reader.seek(volume.start + 8);
    TRYC(storage::reader_read_exact(reader, h), "reading {}", volume.path);
  }
  if (!TRY(clear_rar5_locator(std::span<uint8_t>(h).subspan(4), size_len))) return std::nullopt;
  const std::vector<uint8_t> crc = le32_bytes(crc32_update(0, std::span<const uint8_t>(h).subspan(4)));
  std::copy(crc.begin(), crc.end(), h.begin());
  return RestoreWrite{volume.start + 8, std::move(h)};
}

// A RAR 5 header as an archive with encrypted headers holds it: a fresh IV,
// then the CRC and the header, padded with zeros to whole blocks, under
// AES-256-CBC with the archive's key.
Result<std::vector<uint8_t>> encrypt_rar5_header(const rar::crypt::Rar5Key& key, std::span<const uint8_t> header) {
  const aes::Iv iv = TRY(aes::random_iv());
  std::vector<uint8_t> plain = le32_bytes(crc32_update(0, header));
  plain.insert(plain.end(), header.begin(), header.end());
  plain.resize((plain.size() + 15) / 16 * 16, 0);
  aes::aes256_cbc_encrypt(key, iv, plain);
  std::vector<uint8_t> out(iv.begin(), iv.end());
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

constexpr std::array<uint8_t, 4> RAR5_END_HEADER = {0x03, 0x05, 0x00, 0x00};  // size 3, type 5, no flags, last volume
constexpr std::array<uint8_t, 5> RAR4_END_BLOCK = {0x7B, 0x00, 0x40, 0x07, 0x00};  // type, flags 0x4000, size 7

// A RAR 5 volume whose headers are encrypted: the key comes from the
// archive encryption header at offset 8 and the password, which its check
// value must accept; the main header after it is decrypted to clear its
// locator and encrypted again.
Result<NewLayout> rar5_encrypted_layout(const storage::ArchiveStorage& s, const storage::VolumeRow& volume,
                                        uint64_t committed_len, const std::optional<std::string>& password) {
  if (!password) return fail(Error::of(PasswordNeeded{}));
  storage::StorageReader reader = storage::new_reader(s);
  const rar::Volume v{reader, volume.start, committed_len - volume.start};
  const rar::HeaderBlock crypt = TRYC(rar::read_header_block(v, 8, nullptr), "reading {}", volume.path);
  const std::span<const uint8_t> bytes(crypt.bytes);
  size_t at = crypt.fields;
  if (TRY(rar::next_vint(bytes, at)) != 4) return fail("the volume has no archive encryption header");
  const uint64_t flags = TRY(rar::next_vint(bytes, at));
  const uint64_t extra = flags & 0x0001 ? TRY(rar::next_vint(bytes, at)) : 0;
  if (flags & 0x0002) TRY(rar::next_vint(bytes, at));
  if (extra > bytes.size() - at) return fail("a header's extra area is larger than the header");
  const std::span<const uint8_t> fields = bytes.subspan(at, bytes.size() - at - static_cast<size_t>(extra));
  const rar::EncryptionParams params = TRY(rar::read_encryption_params(fields));
  const auto check = TRY(rar::read_password_check(fields, params.length, params.flags, params.kdf_count, params.salt));
  rar::crypt::Rar5KeyCache keys;
  if (check && !TRY(rar::password_matches_check(keys, *check, *password))) return fail(Error::of(WrongPassword{}));
  const rar::crypt::Rar5Key key = TRY(rar::crypt::rar5_key(keys, *password, params.salt, params.kdf_count));

  NewLayout layout{TRY(encrypt_rar5_header(key, RAR5_END_HEADER)), {}, false};
  auto main = rar::read_header_block(v, crypt.next, &key);
  if (!main) {
    // Without a check value, a header that does not decrypt is the password's fault.
    if (!check && !os_errno(main.error())) return fail(Error::of(WrongPassword{}));
    return fail(std::move(main.error()).context("reading {}", volume.path));
  }
  if (TRY(clear_rar5_locator(main->bytes, main->fields))) {
    std::vector<uint8_t> patch = TRY(encrypt_rar5_header(key, main->bytes));
    if (patch.size() != main->next - crypt.next) return fail("the main header of {} cannot be rewritten", volume.path);
    layout.writes.push_back({volume.start + crypt.next, std::move(patch)});
  }
  return layout;
}

// A RAR 4 volume whose headers are encrypted: a fresh salt gives the key and
// IV, and the block goes behind that salt under AES-128-CBC.
Result<NewLayout> rar4_encrypted_layout(std::span<const uint8_t> block, const std::optional<std::string>& password) {
  if (!password) return fail(Error::of(PasswordNeeded{}));
  const rar::crypt::Rar4Salt salt = TRY(rar::crypt::random_salt());
  const rar::crypt::Rar4KeyMaterial km = rar::crypt::derive_key_rar4(rar::password_utf16(*password), salt);
  std::vector<uint8_t> plain(block.begin(), block.end());
  plain.resize(16, 0);
  aes::aes128_cbc_encrypt(km.key, km.iv, plain);
  std::vector<uint8_t> index(salt.begin(), salt.end());
  index.insert(index.end(), plain.begin(), plain.end());
  return NewLayout{std::move(index), {}, false};
}

}  // namespace

Result<NewLayout> rebuild_layout(const storage::ArchiveStorage& s, uint64_t committed_len,
                                 const std::optional<std::string>& password) {
  const storage::VolumeTable& parts = *s.volumes;
  size_t v = parts.size();
  while (v > 0 && parts[v - 1].start >= committed_len) --v;
  if (v == 0) return fail("nothing of the archive is left to restore");
  const storage::VolumeRow& volume = parts[v - 1];
  std::array<uint8_t, 16> head{};
  {
    storage::StorageReader reader = storage::new_reader(s);
    reader.seek(volume.start);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(head.size(), committed_len - volume.start));
    TRYC(storage::reader_read_exact(reader, std::span<uint8_t>(head.data(), n)), "reading {}", volume.path);
  }
  if (std::equal(RAR5_SIGNATURE.begin(), RAR5_SIGNATURE.end(), head.begin())) {
    size_t at = 12;  // past the signature and the first header's CRC
    const uint64_t header_size = TRY(next_vint(head, at));
    const size_t size_len = at - 12;
    if (TRY(next_vint(head, at)) == 4) return rar5_encrypted_layout(s, volume, committed_len, password);
    std::vector<uint8_t> index = le32_bytes(crc32_update(0, RAR5_END_HEADER));
    index.insert(index.end(), RAR5_END_HEADER.begin(), RAR5_END_HEADER.end());
    NewLayout layout{std::move(index), {}, false};
    if (auto write = TRY(drop_rar5_locator(s, volume, header_size, size_len)))
      layout.writes.push_back(std::move(*write));
    return layout;
  }
  if (std::equal(RAR4_SIGNATURE.begin(), RAR4_SIGNATURE.end(), head.begin())) {
    std::vector<uint8_t> index = le32_bytes(crc32_update(0, RAR4_END_BLOCK));
    index.resize(2);
    index.insert(index.end(), RAR4_END_BLOCK.begin(), RAR4_END_BLOCK.end());
    if (head[10] & 0x80) return rar4_encrypted_layout(index, password);
    return NewLayout{std::move(index), {}, false};
  }
  return fail("{} is not a RAR volume", volume.path);
}

}  // namespace kestrune::inline archive::rar
