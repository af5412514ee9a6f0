// The block headers of a RAR 1.5 to 4.x volume ("RAR 4"): every block's CRC
// and size checked, file headers read into entries (64-bit sizes, names in
// RAR's own Unicode form, DOS and extended times), the other blocks kept as
// they are, and block headers encrypted with the password decrypted.
//
// The walk reads headers only, block by block with small reads (a RAR 4
// header is at most 65,535 bytes), and never the data of an entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/archive/storage.hpp"
#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::rar {

// The records one walk over the volumes of a set fills, shared with the
// RAR 5 walk.
inline namespace walk_records {

struct PasswordCheck {
  std::array<uint8_t, 16> salt{};
  std::array<uint8_t, 8> check{};
  uint8_t kdf_count = 0;
};

// One file header.
struct RarEntry {
  std::string name;
  std::vector<uint8_t> header;  // RAR 4: the decrypted block header, HEAD_CRC to HEAD_SIZE
  uint64_t link_kind = 0;
  std::optional<std::vector<uint8_t>> link_target;
  std::optional<uint32_t> crc;
  bool unix_host = false;  // written on Unix (the compiler defines `unix` itself)
  uint32_t attributes = 0;
  std::optional<uint32_t> mtime;  // Unix seconds
  size_t volume = 0;
  uint64_t header_pos = 0;  // absolute, in the volume set
  uint64_t data_pos = 0;
  uint64_t packed_size = 0;
  uint64_t unpacked_size = 0;
  uint64_t dictionary = 0;
  std::optional<PasswordCheck> password_check;
  bool rar5 = false;
  bool directory = false;
  bool split_before = false;
  bool split_after = false;
  bool encrypted = false;
  bool unix_symlink = false;
  bool solid = false;
  bool stored = false;
  bool known_version = false;
};

// Any other block, as read (decrypted); `position` is where it starts in the
// set (its salt when encrypted).
struct RawBlock {
  uint64_t position = 0;
  std::vector<uint8_t> bytes;
};

// The AES-128 key and IV that a RAR 4 salt gives with the password.
struct Rar4Key {
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 16> iv{};
};

struct RarHeaders {
  std::vector<RarEntry> entries;
  std::vector<RawBlock> blocks;
  bool solid = false;
  bool more_volumes = false;
  bool rar4 = false;
  bool password_proven = false;
  std::optional<bool> encrypted_headers;  // decided by the first volume
  std::map<std::pair<std::array<uint8_t, 16>, uint8_t>, std::array<uint8_t, 32>> rar5_keys;
  std::map<std::array<uint8_t, 8>, Rar4Key> rar4_keys;
};

// One volume as the walk sees it: where it starts in the set, its full length
// L and how much of it the storage still holds, R (at most L).
struct VolumeView {
  storage::StorageReader* reader = nullptr;
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t readable = 0;
};

// Exactly `length` bytes at `offset` in the volume; a range past R is
// `Cut` "a header runs past the end of the volume".
Result<std::vector<uint8_t>> read_at(const VolumeView& v, uint64_t offset, uint64_t length);

}  // namespace walk_records

// Walks one volume that starts with the RAR 4 signature, appending to the
// state; `password` is UTF-8. Volumes are walked in order, each once. The
// walk ends at the end of archive block, or at R when R < L (the rest of the
// volume has been cut off the set); anything after the end block is not read.
Result<void> parse_rar4_headers(storage::StorageReader& reader, size_t volume, uint64_t start, uint64_t length,
                                uint64_t readable, const std::optional<std::string>& password, RarHeaders& state);

// A RAR 4 name field as text: UTF-8 (invalid bytes as U+FFFD), or with
// `unicode` (file flag 0x0200) the ASCII part, a zero and the encoded
// UTF-16 form after it.
std::string rar4_name(std::span<const uint8_t> field, bool unicode);

// The times of a RAR 4 file or service header: the DOS time, made exact by
// the extended time record when the header has one. A record that runs past
// the header gives the times it holds in full and no more.
struct Rar4Times {
  std::optional<Time> mtime, ctime, atime;
};
Rar4Times rar4_times(std::span<const uint8_t> header);

}  // namespace kestrune::inline archive::rar
