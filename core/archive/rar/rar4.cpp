#include "core/archive/rar/rar4.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "core/archive/archive_errors.hpp"
#include "core/archive/codec/aes.hpp"
#include "core/archive/rar/crypt.hpp"
#include "core/base/crc32.hpp"
#include "core/base/endian.hpp"
#include "core/base/text.hpp"

namespace kestrune::inline archive::rar {

namespace {

constexpr uint64_t SIGNATURE_SIZE = 7;

// Block types.
constexpr uint8_t MAIN_HEADER = 0x73;
constexpr uint8_t FILE_HEADER = 0x74;
constexpr uint8_t SERVICE_HEADER = 0x7A;
// RAR 1.5 to 2.x blocks: authenticity verification, old service (Unix
// owners and others) and signature.
constexpr uint8_t OLD_AV = 0x76;
constexpr uint8_t OLD_SERVICE = 0x77;
constexpr uint8_t OLD_SIGNATURE = 0x79;
constexpr uint8_t END_OF_ARCHIVE = 0x7B;

// Block flags: a 4-byte data length at offset 7 (any block type).
constexpr uint16_t LONG_BLOCK = 0x8000;
// Main header flags.
constexpr uint16_t MAIN_COMMENT = 0x0002;
constexpr uint16_t MAIN_SOLID = 0x0008;
constexpr uint16_t MAIN_ENCRYPTED_HEADERS = 0x0080;
// End of archive flags.
constexpr uint16_t END_NEXT_VOLUME = 0x0001;
// File header flags.
constexpr uint16_t FILE_SPLIT_BEFORE = 0x0001;
constexpr uint16_t FILE_SPLIT_AFTER = 0x0002;
constexpr uint16_t FILE_ENCRYPTED = 0x0004;
constexpr uint16_t FILE_SOLID = 0x0010;
constexpr uint16_t FILE_DIRECTORY = 0x00E0;  // all three dictionary bits
constexpr uint16_t FILE_LARGE = 0x0100;
constexpr uint16_t FILE_UNICODE = 0x0200;
constexpr uint16_t FILE_SALT = 0x0400;
constexpr uint16_t FILE_EXT_TIME = 0x1000;

constexpr uint8_t HOST_UNIX = 3;
constexpr uint8_t METHOD_STORED = 0x30;

// Where the fields of a file header lie, and where its name starts with
// and without the 64-bit sizes.
constexpr size_t AT_PACK_SIZE = 7, AT_UNP_SIZE = 11, AT_HOST_OS = 15, AT_FILE_CRC = 16, AT_FTIME = 20, AT_METHOD = 25,
                 AT_NAME_SIZE = 26, AT_ATTR = 28, AT_HIGH_PACK = 32, AT_HIGH_UNP = 36;
constexpr size_t NAME_AT = 32, LARGE_NAME_AT = 40;
constexpr size_t SALT_SIZE = 8;
// A main header's own fields: the block header and six reserved bytes.
constexpr size_t MAIN_FIXED = 13;

const char* const CUT_SHORT = "a header is cut short";

std::unexpected<Error> cut(const char* text) { return fail(Error::of(Cut{text})); }

bool is_io_error(const Error& e) { return io_kind(e) != IoKind::None || os_errno(e).has_value(); }

std::string lossy(std::span<const uint8_t> bytes) {
  return text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One block header read and checked, and where the next thing starts.
struct Block {
  std::vector<uint8_t> bytes;  // HEAD_CRC to HEAD_SIZE
  uint64_t next = 0;           // the offset after the header (after its padding when encrypted)
};

Result<Block> read_plain_block(const Volume& v, uint64_t offset) {
  auto head = TRY(read_at(v, offset, 7));
  const uint16_t size = le16(head.data() + 5);
  if (size < 7) return fail("a header has an impossible size");
  Block b;
  b.bytes = TRY(read_at(v, offset, size));
  b.next = offset + size;
  return b;
}

// An encrypted block: an 8-byte salt, then the block header under AES-128-CBC
// with the key and IV of that salt, padded to whole 16-byte blocks.
Result<Block> read_encrypted_block(const Volume& v, uint64_t offset, std::span<const uint8_t> password,
                                   crypt::Rar4KeyCache& keys) {
  const auto salt_bytes = TRY(read_at(v, offset, SALT_SIZE));
  crypt::Rar4Salt salt;
  std::copy(salt_bytes.begin(), salt_bytes.end(), salt.begin());
  const crypt::Rar4KeyMaterial& k = crypt::rar4_key(keys, password, salt);
  auto head = TRY(read_at(v, offset + SALT_SIZE, 16));
  aes::aes128_cbc_decrypt(k.key, k.iv, head);
  const uint16_t size = le16(head.data() + 5);
  if (size < 7) return fail("a header has an impossible size");
  const uint64_t padded = (uint64_t{size} + 15) / 16 * 16;
  Block b;
  b.bytes = TRY(read_at(v, offset + SALT_SIZE, padded));
  aes::aes128_cbc_decrypt(k.key, k.iv, b.bytes);
  b.bytes.resize(size);
  b.next = offset + SALT_SIZE + padded;
  return b;
}

uint16_t crc16_of(std::span<const uint8_t> header) {
  return static_cast<uint16_t>(crc32_update(0, header.subspan(2)) & 0xFFFF);
}

Result<void> check_crc(const Block& b) {
  const std::span<const uint8_t> bytes(b.bytes);
  const uint16_t stored = le16(b.bytes.data());
  if (crc16_of(bytes) == stored) return {};
  const uint8_t type = b.bytes[2];
  const uint16_t flags = le16(b.bytes.data() + 3);
  // RAR 1.5 to 2.x wrote no usable CRC over these blocks, and UnRAR checks
  // none; they hold nothing the files depend on.
  if (type == OLD_AV || type == OLD_SIGNATURE) return {};
  // Those versions put the archive comment inside the main header and took
  // its CRC over the header's own fields only.
  if (type == MAIN_HEADER && (flags & MAIN_COMMENT) && bytes.size() > MAIN_FIXED &&
      crc16_of(bytes.first(MAIN_FIXED)) == stored)
    return {};
  return fail("a header fails its checksum");
}

// The data length a block announces, checked against the block's own size.
Result<uint64_t> data_length(const std::vector<uint8_t>& b) {
  const uint8_t type = b[2];
  const uint16_t flags = le16(b.data() + 3);
  if (type == FILE_HEADER || type == SERVICE_HEADER) {
    if (b.size() <= ((flags & FILE_LARGE) ? 35u : 10u)) return fail(CUT_SHORT);
    uint64_t n = le32(b.data() + AT_PACK_SIZE);
    if (flags & FILE_LARGE) n |= uint64_t{le32(b.data() + AT_HIGH_PACK)} << 32;
    return n;
  }
  // An old service block always has its data length, whatever its flags say.
  if ((flags & LONG_BLOCK) || type == OLD_SERVICE) {
    if (b.size() <= 10) return fail(CUT_SHORT);
    return uint64_t{le32(b.data() + 7)};
  }
  return 0;
}

RarEntry file_entry(const std::vector<uint8_t>& b, size_t volume) {
  const uint16_t flags = le16(b.data() + 3);
  const size_t name_at = (flags & FILE_LARGE) ? LARGE_NAME_AT : NAME_AT;
  const size_t name_size = le16(b.data() + AT_NAME_SIZE);
  RarEntry e;
  const auto field = std::span<const uint8_t>(b).subspan(name_at, name_size);
  e.name = rar4_name(field, flags & FILE_UNICODE);
  const std::string_view raw(reinterpret_cast<const char*>(field.data()), field.size());
  if (!(flags & FILE_UNICODE) && !text::is_valid_utf8(raw)) e.legacy_name = std::string(raw);
  e.header = b;
  e.crc = le32(b.data() + AT_FILE_CRC);
  e.unix_host = b[AT_HOST_OS] == HOST_UNIX;
  e.attributes = le32(b.data() + AT_ATTR);
  if (auto t = rar4_times(b).mtime; t && t->sec >= 0 && t->sec <= std::numeric_limits<uint32_t>::max()) {
    e.mtime = static_cast<uint32_t>(t->sec);
    e.mtime_nsec = t->nsec;
  }
  e.volume = volume;
  e.unpacked_size = le32(b.data() + AT_UNP_SIZE);
  if (flags & FILE_LARGE) e.unpacked_size |= uint64_t{le32(b.data() + AT_HIGH_UNP)} << 32;
  e.directory = (flags & FILE_DIRECTORY) == FILE_DIRECTORY;
  e.split_before = flags & FILE_SPLIT_BEFORE;
  e.split_after = flags & FILE_SPLIT_AFTER;
  e.encrypted = flags & FILE_ENCRYPTED;
  e.unix_symlink = e.unix_host && (e.attributes & 0xF000) == 0xA000;
  e.solid = flags & FILE_SOLID;
  e.stored = b[AT_METHOD] == METHOD_STORED;
  e.known_version = true;
  return e;
}

}  // namespace

std::string rar4_name(std::span<const uint8_t> field, bool unicode) {
  if (!unicode) return lossy(field);
  const auto zero = std::find(field.begin(), field.end(), uint8_t{0});
  if (zero == field.end()) return lossy(field);
  const size_t ascii_size = static_cast<size_t>(zero - field.begin());
  if (ascii_size + 1 == field.size()) return lossy(field.first(ascii_size));

  const uint8_t high = field[ascii_size + 1];
  const auto enc = field.subspan(ascii_size + 2);
  // Every operation takes at least one byte and adds at most 129 units, and
  // runs stop at the field's length, so the list stays within the field.
  std::string units;  // UTF-16LE
  size_t count = 0, pos = 0;
  auto add = [&](uint16_t u) {
    units.push_back(static_cast<char>(u & 0xFF));
    units.push_back(static_cast<char>(u >> 8));
    ++count;
  };
  uint8_t flags = 0;
  int bits = 0;
  while (pos < enc.size()) {
    if (bits == 0) {
      if (enc.size() - pos < 2) break;
      flags = enc[pos++];
      bits = 8;
    }
    bits -= 2;
    switch ((flags >> bits) & 3) {
      case 0:
        add(enc[pos++]);
        break;
      case 1:
        add(static_cast<uint16_t>(enc[pos++] | high << 8));
        break;
      case 2:
        if (enc.size() - pos < 2) {
          pos = enc.size();
          break;
        }
        add(static_cast<uint16_t>(enc[pos] | enc[pos + 1] << 8));
        pos += 2;
        break;
      case 3: {
        const uint8_t n = enc[pos++];
        if (n & 0x80) {
          if (pos >= enc.size()) break;
          const uint8_t correction = enc[pos++];
          for (int i = 0; i < (n & 0x7F) + 2 && count < field.size(); ++i)
            add(static_cast<uint16_t>(((field[count] + correction) & 0xFF) | high << 8));
        } else {
          for (int i = 0; i < n + 2 && count < field.size(); ++i) add(field[count]);
        }
        break;
      }
    }
  }
  if (count == 0) return lossy(field.first(ascii_size));
  return text::utf16_to_utf8(units, false);
}

Rar4Times rar4_times(std::span<const uint8_t> b) {
  Rar4Times t;
  if (b.size() < NAME_AT || (b[2] != FILE_HEADER && b[2] != SERVICE_HEADER)) return t;
  const uint16_t flags = le16(b.data() + 3);
  const uint32_t ftime = le32(b.data() + AT_FTIME);
  t.mtime = from_dos_time(static_cast<uint16_t>(ftime >> 16), static_cast<uint16_t>(ftime));
  if (!(flags & FILE_EXT_TIME)) return t;

  size_t at = ((flags & FILE_LARGE) ? LARGE_NAME_AT : NAME_AT) + le16(b.data() + AT_NAME_SIZE);
  if (flags & FILE_SALT) at += SALT_SIZE;
  if (at > b.size() || b.size() - at < 2) return t;
  const uint16_t ext = le16(b.data() + at);
  at += 2;
  // Four nibbles from the top: modification, creation, access and archiving
  // time. 0x8 present; 0x4 one second later than its DOS time; the low bits
  // count the bytes of 100 ns units that follow, the highest ones stored.
  std::optional<Time>* slots[4] = {&t.mtime, &t.ctime, &t.atime, nullptr};
  for (int i = 0; i < 4; ++i) {
    const unsigned mode = (ext >> ((3 - i) * 4)) & 0xF;
    if (!(mode & 8)) continue;
    std::optional<Time> time = t.mtime;
    if (i != 0) {
      if (b.size() - at < 4) return t;
      const uint32_t dos = le32(b.data() + at);
      at += 4;
      time = from_dos_time(static_cast<uint16_t>(dos >> 16), static_cast<uint16_t>(dos));
    }
    const unsigned n = mode & 3;
    if (b.size() - at < n) return t;
    uint32_t units = 0;
    for (unsigned j = 0; j < n; ++j) units |= uint32_t{b[at + j]} << ((j + 3 - n) * 8);
    at += n;
    if (!slots[i] || !time) continue;
    // Up to 0xFFFFFF units of 100 ns: less than two seconds on top.
    const uint64_t nsec = uint64_t{time->nsec} + uint64_t{units} * 100;
    time->sec += static_cast<int64_t>(nsec / 1'000'000'000) + ((mode & 4) ? 1 : 0);
    time->nsec = static_cast<uint32_t>(nsec % 1'000'000'000);
    *slots[i] = time;
  }
  return t;
}

Result<void> decide_header_encryption(RarHeaders& state, size_t index, bool encrypted) {
  if (!state.encrypted_headers) {
    state.encrypted_headers = encrypted;
  } else if (*state.encrypted_headers != encrypted) {
    return fail(Error::of(Mismatch{
        index, text::format("volume {} {} encrypted file names, and the first volume {}", index + 1,
                            encrypted ? "has" : "does not have", *state.encrypted_headers ? "does" : "does not")}));
  }
  return {};
}

Result<void> walk_rar4(const Volume& v, size_t volume, uint64_t length, const std::optional<std::string>& password,
                       RarHeaders& state) {
  bool main_seen = false;
  // Set by a main header that says the blocks after it are encrypted.
  std::optional<std::vector<uint8_t>> key_password;
  uint64_t offset = SIGNATURE_SIZE;
  while (offset < v.readable) {
    auto read =
        key_password ? read_encrypted_block(v, offset, *key_password, state.rar4_keys) : read_plain_block(v, offset);
    if (read) {
      if (auto crc = check_crc(*read); !crc) read = fail(std::move(crc.error()));
    }
    if (key_password) {
      // RAR 4 records no password check: until one block has decrypted to
      // its CRC, garbage means a wrong password rather than damage.
      if (!read && !state.password_proven && !is_io_error(read.error())) return fail(Error::of(WrongPassword{}));
      if (read) state.password_proven = true;
    }
    if (!read) return fail(std::move(read.error()));
    Block block = std::move(*read);
    const std::vector<uint8_t>& b = block.bytes;
    const uint8_t type = b[2];
    const uint16_t flags = le16(b.data() + 3);

    const uint64_t data = TRY(data_length(b));
    const bool past_end = data > length || block.next > length - data;
    if (past_end && (type != FILE_HEADER || data > UINT64_MAX - block.next))
      return cut("a header's data runs past the end of the volume");
    const uint64_t data_end = block.next + data;

    if (type == FILE_HEADER) {
      const size_t fixed = (flags & FILE_LARGE) ? LARGE_NAME_AT : NAME_AT;
      if (b.size() < fixed || b.size() - fixed < le16(b.data() + AT_NAME_SIZE)) return fail(CUT_SHORT);
      RarEntry e = file_entry(b, volume);
      e.header_pos = v.start + offset;
      e.data_pos = v.start + block.next;
      e.packed_size = data;
      if (past_end) return file_past_end(v, length, volume, main_seen, std::move(e), state);
      state.entries.push_back(std::move(e));
    } else {
      state.blocks.push_back(RawBlock{v.start + offset, b});
      if (type == MAIN_HEADER) {
        if (main_seen) return fail("the volume has a second main header");
        const bool encrypted = flags & MAIN_ENCRYPTED_HEADERS;
        TRY(decide_header_encryption(state, volume, encrypted));
        if (encrypted && !password) return fail(Error::of(PasswordNeeded{}));
        if (encrypted) key_password = password_utf16(*password);
        if (flags & MAIN_SOLID) state.solid = true;
        main_seen = true;
      } else if (type == END_OF_ARCHIVE) {
        if (!main_seen) return fail("the volume has no main header");
        state.more_volumes = flags & END_NEXT_VOLUME;
        return {};
      }
    }
    offset = data_end;
  }
  return volume_end(v, length, volume, main_seen, state);
}

}  // namespace kestrune::inline archive::rar
