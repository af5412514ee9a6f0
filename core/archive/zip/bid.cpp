/*
 * Recognises a ZIP by its signatures, either in leading bytes the caller already holds or in the
 * tail of a stored file. Both tail checks read at most 65557 bytes in one go, so their cost does
 * not grow with the file, and a failed open or read counts as no match. One of them wants a record
 * that closes the storage exactly; the other accepts a signature at whatever place in the tail.
 */
#include "core/archive/zip/bid.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/base/endian.hpp"

namespace kestrune::inline archive::zip {

namespace {

// The largest end record with its comment.
constexpr uint64_t END_RECORD_REACH = 65557;

bool starts_with(std::span<const uint8_t> b, size_t at, std::string_view magic) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

}  // namespace

bool bid(std::span<const uint8_t> head) {
  return starts_with(head, 0, "PK\x03\x04") || starts_with(head, 0, "PK\x05\x06");
}

bool begins_split_part(std::span<const uint8_t> h) {
  if (starts_with(h, 0, "PK\x03\x04")) return true;
  return h.size() == 8 && (starts_with(h, 0, "PK\x07\x08") || starts_with(h, 0, "PK00")) &&
         starts_with(h, 4, "PK\x03\x04");
}

bool ends_file(const storage::ArchiveStorage& s) {
  uint64_t length = s.length();
  if (length < 22) return false;
  uint64_t n = std::min(length, END_RECORD_REACH);
  storage::StorageReader r = storage::new_reader(s);
  r.seek(length - n);
  std::vector<uint8_t> b(static_cast<size_t>(n));
  if (!storage::read_exact(r, b)) return false;
  for (size_t p = 0; p + 22 <= b.size(); ++p) {
    if (b[p] != 'P' || b[p + 1] != 'K' || b[p + 2] != 5 || b[p + 3] != 6) continue;
    // The comment length at offset 20 must account for what follows the 22 fixed bytes: in a
    // 100-byte tail, a record at 70 needs a length of 8.
    if (le16(b.data() + p + 20) == b.size() - (p + 22)) return true;
  }
  return false;
}

bool has_end_record(const std::filesystem::path& path) {
  auto opened = storage::open_volume_list({path}, false);
  if (!opened) return false;
  const storage::ArchiveStorage& s = **opened;
  uint64_t length = s.length();
  if (length <= 21) return false;
  uint64_t n = std::min<uint64_t>(length, END_RECORD_REACH);
  storage::StorageReader r = storage::new_reader(s);
  r.seek(length - n);
  std::vector<uint8_t> b(n);
  if (!storage::read_exact(r, b)) return false;
  auto contains = [&](std::string_view sig) {
    return std::search(b.begin(), b.end(), sig.begin(), sig.end()) != b.end();
  };
  return contains("PK\x05\x06") || contains("PK\x06\x06");
}

}  // namespace kestrune::inline archive::zip
