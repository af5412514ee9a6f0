#include "core/archive/sevenz/rebuild.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "core/archive/codec/aes.hpp"
#include "core/archive/sevenz/coders.hpp"
#include "core/archive/sevenz/sevenz.hpp"
#include "core/base/crc32.hpp"

namespace kestrune::inline archive::sevenz {

namespace {

constexpr std::string_view SEVENZ_REFUSAL =
    "the layout of this 7z archive cannot be restored. Run extract to complete the extraction";

// 7-Zip's own count of key rounds, as a power of two.
constexpr uint8_t SEVENZ_KEY_POWER = 19;

struct SealedHeader {
  std::vector<uint8_t> bytes;  // the pack stream
  sevenz::Folder block;        // that decodes it
};

// A 7z header under AES-256-CBC, as an archive with encrypted headers holds
// it: a key from the password and a fresh salt, a fresh IV, zeros up to the
// last whole block; the block names the plain size and its CRC.
Result<SealedHeader> seal_sevenz_header(std::span<const uint8_t> plain, const std::string& password) {
  const aes::Iv salt = TRY(aes::random_iv());  // sixteen fresh bytes
  const aes::Iv iv = TRY(aes::random_iv());
  std::array<uint8_t, 32> key = sevenz::aes_key(salt, SEVENZ_KEY_POWER, password);
  SealedHeader out;
  out.bytes.assign(plain.begin(), plain.end());
  out.bytes.resize((plain.size() + 15) / 16 * 16, 0);
  aes::aes256_cbc_encrypt(key, iv, out.bytes);
  std::fill(key.begin(), key.end(), 0);
  sevenz::Coder aes;
  aes.id.assign(sevenz::AES_ID.begin(), sevenz::AES_ID.end());
  // Salt and IV both present, each 16 bytes.
  aes.props = {static_cast<uint8_t>(0xC0 | SEVENZ_KEY_POWER), 0xFF};
  aes.props.insert(aes.props.end(), salt.begin(), salt.end());
  aes.props.insert(aes.props.end(), iv.begin(), iv.end());
  out.block.coders.push_back(std::move(aes));
  out.block.packed = {0};
  out.block.unpack_sizes = {plain.size()};
  out.block.crc = crc32_update(0, plain);
  return out;
}

}  // namespace

Result<NewLayout> rebuild_layout(const storage::ArchiveStorage& s,
                                 const std::shared_ptr<const storage::SavedTail>& tail, uint64_t committed_len,
                                 const std::optional<std::string>& password) {
  bool encrypted = false;
  auto read = sevenz::read_saved_header(s, tail, password, &encrypted);
  if (!read && (find<PasswordNeeded>(read.error()) || find<WrongPassword>(read.error()))) return fail(read.error());
  if (!read) return fail("reading the saved 7z header: {}", sevenz::explain_error(read.error()));
  const sevenz::Header& old = *read;
  if (old.streams.pack_pos != 0) return fail(std::string(SEVENZ_REFUSAL));
  const sevenz::BlockStarts starts = TRY(sevenz::check_header(old));
  sevenz::HeaderWriter writer(old);
  const size_t blocks = starts.starts.size();
  size_t kept = 0;
  while (kept < blocks && starts.starts[kept] < committed_len) ++kept;
  for (size_t b = kept; b < blocks; ++b)
    if (starts.starts[b] < committed_len) return fail(std::string(SEVENZ_REFUSAL));
  std::vector<bool> pushed(blocks);
  for (size_t b = 0; b < kept; ++b) {
    const uint64_t next = b + 1 < blocks ? starts.starts[b + 1] : starts.end;
    if (next == starts.starts[b]) continue;
    TRY(writer.push_raw_block(b));
    pushed[b] = true;
  }
  size_t listed_end = 0;
  for (size_t b = 0; b < kept; ++b)
    if (pushed[b] && !old.folder_files[b].empty())
      listed_end = std::max<size_t>(listed_end, old.folder_files[b].back() + 1);
  Listing without_data;
  for (size_t i = 0; i < listed_end; ++i) {
    const sevenz::File& f = old.files[i];
    if (const auto folder = f.folder(); folder && *folder < blocks && pushed[*folder]) continue;
    auto record = sevenz::entry_record(f);
    if (!record || f.size != 0) continue;
    TRY(writer.push_empty(i));
    without_data.push_back({record->path, record->kind, {}, 0});
  }
  std::vector<uint8_t> next = writer.encode();
  if (committed_len < sevenz::SIGNATURE_HEADER_SIZE ||
      committed_len - sevenz::SIGNATURE_HEADER_SIZE != writer.packed_size())
    return fail(std::string(SEVENZ_REFUSAL));
  const uint64_t data_end = committed_len - sevenz::SIGNATURE_HEADER_SIZE;
  NewLayout layout{{}, {}, false, std::move(without_data)};
  if (encrypted) {
    // The header sealed goes first, then the short one that points at it.
    SealedHeader sealed = TRY(seal_sevenz_header(next, *password));
    next = sevenz::encoded_header(sealed.block, data_end, sealed.bytes.size());
    layout.index = std::move(sealed.bytes);
  }
  const auto signature = sevenz::signature_header(data_end + layout.index.size(), next);
  layout.index.insert(layout.index.end(), next.begin(), next.end());
  layout.writes.push_back(RestoreWrite{0, std::vector<uint8_t>(signature.begin(), signature.end())});
  return layout;
}

}  // namespace kestrune::inline archive::sevenz
