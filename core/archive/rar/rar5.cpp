/*
 * Walks the header blocks of one RAR volume into `RarHeaders` and offers the checks and error
 * texts used around that walk. `parse_headers` picks the walk by signature; for RAR 5, `walk_rar5`
 * reads a block, files it as an entry or a raw block, and jumps over its data to the next. Every
 * byte of a header comes through `read_at`, which bounds it by the readable part of the volume,
 * and every number through `next_vint`, which moves its cursor only on success. `RarHeaders` is
 * shared by the volumes of a set, so keys, a proven password and the entries carry over from one
 * call to the next. The functions after the walk read stored data, compare volumes on disk with
 * the open one and turn failures into messages.
 */
#include "core/archive/rar/rar5.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <shared_mutex>
#include <string_view>

#include "core/archive/archive_errors.hpp"
#include "core/archive/codec/aes.hpp"
#include "core/base/crc32.hpp"
#include "core/base/display_text.hpp"
#include "core/base/endian.hpp"
#include "core/base/sha.hpp"
#include "core/base/text.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline archive::rar {

namespace {

// These values are compared with the header's type number; a type outside the list is kept as a
// raw block and stepped over like the others.
enum : uint64_t { HEAD_MAIN = 1, HEAD_FILE = 2, HEAD_SERVICE = 3, HEAD_CRYPT = 4, HEAD_END = 5 };
enum : uint64_t { HFL_EXTRA = 0x1, HFL_DATA = 0x2, HFL_SPLIT_BEFORE = 0x8, HFL_SPLIT_AFTER = 0x10 };
enum : uint64_t { FFL_DIRECTORY = 0x1, FFL_TIME = 0x2, FFL_CRC = 0x4, FFL_NO_SIZE = 0x8 };
enum : uint64_t { EXTRA_CRYPT = 1, EXTRA_TIME = 3, EXTRA_VERSION = 4, EXTRA_REDIRECTION = 5 };
enum : uint64_t { MAIN_VOLUME_NUMBER = 0x2, MAIN_SOLID = 0x4 };
constexpr uint64_t LOCATOR_QUICK_OPEN = 0x1;
constexpr uint64_t CRYPT_PASSWORD_CHECK = 0x1;
constexpr uint64_t END_MORE_VOLUMES = 0x1;

// The same texts are raised in two ways: through `cut` as a typed `Cut` error where the volume
// ends too early, and through `fail` as plain text where the bytes present make no sense.
constexpr const char* CUT_SHORT = "a header is cut short";
constexpr const char* OVERSIZED = "a header holds an oversized number";
constexpr const char* IMPOSSIBLE_SIZE = "a header has an impossible size";
constexpr const char* BAD_CHECKSUM = "a header fails its checksum";
constexpr const char* HEADER_PAST_END = "a header runs past the end of the volume";
constexpr const char* DATA_PAST_END = "a header's data runs past the end of the volume";
constexpr const char* EXTRA_TOO_LARGE = "a header's extra area is larger than the header";
constexpr const char* EXTRA_RECORD_PAST_END = "a header's extra record runs past its end";
constexpr const char* REDIRECTION_PAST_END = "a header's redirection record runs past its end";
constexpr const char* NO_END_HEADER = "the volume has no end of archive header";
constexpr const char* QUICK_OPEN_MISMATCH =
    "the quick open record of this RAR archive does not match the headers it copies, so UnRAR would read different "
    "files than Kestrune. The archive was not modified";

// Callers can tell this typed error from a plain one, so a volume that ends too early stays
// distinguishable from a malformed header.
std::unexpected<Error> cut(const char* text) { return fail(Error::of(Cut{text})); }

// Lets `walk_rar5` keep a failed disk read apart from a header that decrypted to nonsense; without
// it a read error could be reported as a wrong password.
bool is_io_error(const Error& err) { return io_kind(err) != IoKind::None || os_errno(err).has_value(); }

// The fields every RAR 5 header begins with, and where its own fields and its
// extra area lie in the header's bytes.
struct Common {
  uint64_t type = 0;
  uint64_t flags = 0;
  uint64_t extra_size = 0;
  uint64_t data_size = 0;
  size_t fields_end = 0;  // after Data size
};

// Starts at `h.fields`, just after the header's size. The extra and data sizes are there only when
// their flags are set and otherwise stay 0, so callers can add or subtract them without looking at
// the flags.
Result<Common> read_common(const HeaderBlock& h) {
  Common k;
  size_t c = h.fields;
  k.type = TRY(next_vint(h.bytes, c));
  k.flags = TRY(next_vint(h.bytes, c));
  if (k.flags & HFL_EXTRA) k.extra_size = TRY(next_vint(h.bytes, c));
  if (k.flags & HFL_DATA) k.data_size = TRY(next_vint(h.bytes, c));
  k.fields_end = c;
  return k;
}

// Must hold before `own_fields` or `extra_area` is called, since both subtract or slice by
// `extra_size` unchecked. The subtraction here cannot wrap, because `fields_end` is a cursor that
// stayed within the bytes. With 40 bytes and `fields_end` 6, an extra size of 34 fits and 35 does
// not.
bool extra_fits(const HeaderBlock& h, const Common& k) { return k.extra_size <= h.bytes.size() - k.fields_end; }

// The bytes between the common fields and the extra area, which lies at the header's very end:
// with 40 bytes, `fields_end` 6 and an extra size of 10, these are the 24 bytes from 6 to 29. The
// result is a view, so `h` must outlive it.
std::span<const uint8_t> own_fields(const HeaderBlock& h, const Common& k) {
  return std::span<const uint8_t>(h.bytes).subspan(k.fields_end, h.bytes.size() - k.fields_end - k.extra_size);
}
std::span<const uint8_t> extra_area(const HeaderBlock& h, const Common& k) {
  return std::span<const uint8_t>(h.bytes).last(static_cast<size_t>(k.extra_size));
}

// One record of an extra area: its type and its data.
struct ExtraRecord {
  uint64_t type = 0;
  std::span<const uint8_t> data;
};

// Calls `each` for every record of an extra area, in order.
template <class F>
Result<void> for_each_extra_record(std::span<const uint8_t> extra, F each) {
  size_t c = 0;
  while (c < extra.size()) {
    uint64_t size = TRY(next_vint(extra, c));
    // Compared with what is left after the size itself, so the slice below stays inside the area.
    if (size > extra.size() - c) return fail(EXTRA_RECORD_PAST_END);
    auto record = extra.subspan(c, static_cast<size_t>(size));
    c += static_cast<size_t>(size);
    size_t r = 0;
    // The type is read within the record alone, so a record of size 0 fails here instead of
    // borrowing its type from the record after it.
    auto type = next_vint(record, r);
    if (!type) return fail(EXTRA_RECORD_PAST_END);
    TRY(each(ExtraRecord{*type, record.subspan(r)}));
  }
  return {};
}

// Volume numbers are stored from 0 and shown from 1. The largest 64-bit value would wrap to 0 when
// one is added, so its successor is spelled out.
std::string plus_one(uint64_t n) {
  return n == UINT64_MAX ? std::string("18446744073709551616") : std::to_string(n + 1);
}

std::string as_text(std::span<const uint8_t> bytes) {
  return text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The quick open offset of a main header's locator record, if any; a
// malformed area simply has none.
std::optional<uint64_t> quick_open_offset(std::span<const uint8_t> extra) {
  std::optional<uint64_t> found;
  size_t c = 0;
  // A record needs at least a size byte and a type byte, so a single leftover byte ends the
  // search. Each `break` keeps an offset found earlier, and of several locator records the last
  // with a nonzero offset counts.
  while (extra.size() - c >= 2) {
    auto size = next_vint(extra, c);
    if (!size || *size == 0 || *size > extra.size() - c) break;
    auto record = extra.subspan(c, static_cast<size_t>(*size));
    c += static_cast<size_t>(*size);
    size_t r = 0;
    auto type = next_vint(record, r);
    if (!type) break;
    if (*type != 1) continue;
    auto flags = next_vint(record, r);
    if (!flags) break;
    if (*flags & LOCATOR_QUICK_OPEN) {
      auto offset = next_vint(record, r);
      if (!offset) break;
      // An offset of 0 would point back at the main header itself, so it counts as no offset.
      if (*offset != 0) found = *offset;
    }
  }
  return found;
}

// A quick open record's number: 0 when it does not end within the body.
uint64_t lenient_vint(std::span<const uint8_t> body, size_t& c) {
  auto n = next_vint(body, c);
  if (n) return *n;
  // With the cursor at the end, the numbers read after this one come out as 0 too, and the copy
  // that follows them is empty.
  c = body.size();
  return 0;
}

// Every copy the quick open data holds must equal the bytes it copies,
// found `Offset` bytes before the quick open header at `at`.
Result<void> compare_quick_open_copies(const Volume& v, uint64_t at, std::span<const uint8_t> data) {
  size_t pos = 0;
  // Seven bytes is the smallest record: a 4-byte CRC and three bytes of size and body.
  while (data.size() - pos >= 7) {
    uint32_t crc = le32(data.data() + pos);
    size_t c = pos + 4;
    uint64_t size = 0;
    size_t n = 0;
    bool complete = false;
    // The size takes at most three bytes of seven bits, lowest first: 0x85 0x02 gives 5 + 2 * 128
    // = 261. A third byte that still has its high bit set leaves `complete` false.
    while (n < 3 && c + n < data.size()) {
      uint8_t b = data[c + n];
      size |= uint64_t{b & 0x7Fu} << (7 * n);
      ++n;
      if (!(b & 0x80)) {
        complete = true;
        break;
      }
    }
    // A record that does not parse ends the list without an error, as trailing padding would; the
    // copies before it have been compared by then.
    if (!complete || size == 0 || n + size < 3 || size > data.size() - c - n) return {};
    auto record = data.subspan(c, n + static_cast<size_t>(size));
    auto body = record.subspan(n);
    // Moves on before the checks below, so that a `continue` goes to the next record and the loop
    // cannot stall.
    pos = c + record.size();
    // The CRC covers the size bytes and the body. A record that fails it is passed over, not
    // treated as a mismatch.
    if (crc32_update(0, record) != crc) continue;
    size_t b = 0;
    (void)lenient_vint(body, b);  // flags
    uint64_t offset = lenient_vint(body, b);
    uint64_t copy_size = lenient_vint(body, b);
    // Bounds the copy before memory is allotted for it and before as many bytes are read from the
    // volume.
    if (copy_size > MAX_HEADER_SIZE) continue;
    std::vector<uint8_t> copy(body.begin() + static_cast<std::ptrdiff_t>(b), body.end());
    // The recorded size decides the length compared: a shorter body is filled with zeros and a
    // longer one is cut, so the bytes of the volume must equal exactly that.
    copy.resize(static_cast<size_t>(copy_size), 0);
    // Offsets count backwards from the quick open header, so one larger than `at` would point
    // before the volume's start and wrap in the subtraction below.
    if (offset > at) return fail(QUICK_OPEN_MISMATCH);
    auto found = read_at(v, at - offset, copy_size);
    // A read the system failed says nothing of the copies.
    if (!found && os_errno(found.error())) return fail(std::move(found.error()));
    if (!found || !same_bytes(*found, copy)) return fail(QUICK_OPEN_MISMATCH);
  }
  return {};
}

// Proves that the quick open record a main header points at copies the
// volume's headers as they are, so that UnRAR, which may read the copies,
// sees the files this walk saw.
Result<void> check_quick_open(const Volume& v, uint64_t length, uint64_t main_offset,
                              std::span<const uint8_t> main_extra, const std::array<uint8_t, 32>* key,
                              const std::optional<std::string>& password, RarHeaders& state) {
  auto offset = quick_open_offset(main_extra);
  // Runs only when the whole volume can be read, since the quick open header lies far behind the
  // main header and may not have arrived yet.
  if (v.readable != length || !offset) return {};
  // The locator counts from the start of the main header. A sum that would overflow is held at the
  // largest value, which the next line then takes as past the end.
  uint64_t at = main_offset > UINT64_MAX - *offset ? UINT64_MAX : main_offset + *offset;
  if (at >= v.readable) return {};
  auto read = read_header_block(v, at, key);
  // A failure of the system is passed on as it is; any other failure becomes the quick open error,
  // because the copies could then not be compared.
  if (!read && os_errno(read.error())) return fail(std::move(read.error()));
  if (!read) return fail(quick_open_unreadable_error(read.error()));
  const HeaderBlock& h = *read;
  Common k = TRY(read_common(h));
  if (!extra_fits(h, k)) return fail(quick_open_unreadable_error(Error(EXTRA_TOO_LARGE)));
  if (k.type != HEAD_SERVICE) return {};
  // The volume index 0 is a filler: this entry is used for its name, size and encryption flag here
  // and never joins `state.entries`.
  RarEntry service = TRY(parse_file_header(0, k.flags, own_fields(h, k), extra_area(h, k)));
  if (service.name != "QO") return {};
  if (service.unpacked_size > MAX_QUICK_OPEN_DATA) return fail(quick_open_unreadable_error(Error("too large")));
  // The recorded size may reach past the end of the volume; what is there is compared, and the
  // size was capped just above so the buffer stays bounded.
  uint64_t present = h.next < v.readable ? v.readable - h.next : 0;
  auto data = TRY(read_at(v, h.next, std::min(service.unpacked_size, present)));
  if (service.encrypted) {
    if (!password) return {};
    auto enc = TRY(find_file_encryption(extra_area(h, k)));
    if (!enc) return fail(quick_open_unreadable_error(Error("no encryption record")));
    // The data has its own salt and IV in the service header's encryption record, so its key is
    // derived anew and is not the key that decrypts headers.
    auto data_key = TRY(crypt::rar5_key(state.rar5_keys, *password, enc->params.salt, enc->params.kdf_count));
    // CBC works on whole 16-byte blocks, so a ragged tail is dropped: 100 bytes become 96.
    data.resize(data.size() / 16 * 16);
    aes::aes256_cbc_decrypt(data_key, enc->iv, data);
  }
  return compare_quick_open_copies(v, at, data);
}

Result<void> walk_rar5(const Volume& v, size_t index, uint64_t length, const std::optional<std::string>& password,
                       RarHeaders& state) {
  // The RAR 5 signature takes the first 8 bytes, so offset 8 also identifies the volume's first
  // block further down.
  uint64_t offset = 8;
  std::optional<std::array<uint8_t, 32>> key;
  bool main_seen = false;
  while (offset < v.readable) {
    auto read = read_header_block(v, offset, key ? &*key : nullptr);
    if (!read) {
      // Before anything decrypted right, a header that does not read is the
      // password's fault, not damage.
      if (key && !state.password_proven && !is_io_error(read.error())) return fail(Error::of(WrongPassword{}));
      return fail(std::move(read.error()));
    }
    // A block read under the key has matched its CRC, which a wrong password would hardly produce.
    // From here on a header that does not read is reported as it is, in later volumes too.
    if (key) state.password_proven = true;
    const HeaderBlock& h = *read;
    Common k = TRY(read_common(h));
    // Checked before the sum, which could otherwise wrap to a small offset and send the walk
    // backwards.
    if (k.data_size > UINT64_MAX - h.next) return cut(DATA_PAST_END);
    uint64_t data_end = h.next + k.data_size;
    if (!extra_fits(h, k)) return fail(EXTRA_TOO_LARGE);
    auto fields = own_fields(h, k);
    auto extra = extra_area(h, k);
    // `length` is the size of the whole volume and `v.readable` the part of it that can be read,
    // so data past `v.readable` but within `length` is no error here: the loop just ends.
    if (data_end > length) {
      if (k.type != HEAD_FILE) return cut(DATA_PAST_END);
      RarEntry e = TRY(parse_file_header(index, k.flags, fields, extra));
      e.header_pos = v.start + offset;
      e.data_pos = v.start + h.next;
      e.packed_size = k.data_size;
      return file_past_end(v, length, index, main_seen, std::move(e), state);
    }

    if (offset == 8) {
      // Settled on the volume's first block, before any entry of it is recorded: an encryption
      // header there means that the headers after it are encrypted.
      TRY(decide_header_encryption(state, index, k.type == HEAD_CRYPT));
    }

    if (k.type == HEAD_FILE) {
      RarEntry e = TRY(parse_file_header(index, k.flags, fields, extra));
      e.header_pos = v.start + offset;
      e.data_pos = v.start + h.next;
      e.packed_size = k.data_size;
      state.entries.push_back(std::move(e));
    } else {
      state.blocks.push_back(RawBlock{v.start + offset, h.bytes});
      if (k.type == HEAD_MAIN) {
        size_t c = 0;
        uint64_t flags = TRY(next_vint(fields, c));
        // A main header without the number flag counts as volume 0, the first of a set.
        uint64_t number = flags & MAIN_VOLUME_NUMBER ? TRY(next_vint(fields, c)) : 0;
        // Both sides count from 0, the message from 1: number 2 at index 1 reads as volume 3 found
        // in position 2.
        if (number != index)
          return fail(Error::of(Mismatch{
              index, text::format("this is volume {} of its set, found in position {}", plus_one(number), index + 1)}));
        if (flags & MAIN_SOLID) state.solid = true;
        main_seen = true;
        // Comes after the volume number is accepted, so a volume of another set is reported as
        // that and not as a quick open fault.
        TRY(check_quick_open(v, length, offset, extra, key ? &*key : nullptr, password, state));
      } else if (k.type == HEAD_CRYPT) {
        // An encryption header further on would change the key in the middle of the volume, so it
        // is accepted only right after the signature.
        if (offset != 8) return fail("an archive encryption header is out of place");
        EncryptionParams params = TRY(read_encryption_params(fields));
        auto check = TRY(read_password_check(fields, params.length, params.flags, params.kdf_count, params.salt));
        if (!password) return fail(Error::of(PasswordNeeded{}));
        // Without a usable check the password is still unproven, and the first block decrypted
        // under the key decides: a failed one gives `WrongPassword`.
        if (check) {
          if (!TRY(password_matches_check(state.rar5_keys, *check, *password))) return fail(Error::of(WrongPassword{}));
          state.password_proven = true;
        }
        // From the next block on, `read_header_block` gets this key and expects an IV before each
        // header.
        key = TRY(crypt::rar5_key(state.rar5_keys, *password, params.salt, params.kdf_count));
      } else if (k.type == HEAD_END) {
        // Some writers end the header after its header flags; UnRAR reads
        // the missing end flags as 0.
        size_t c = 0;
        uint64_t flags = fields.empty() ? 0 : TRY(next_vint(fields, c));
        if (!main_seen) return fail("the volume has no main header");
        state.more_volumes = (flags & END_MORE_VOLUMES) != 0;
        // The end header finishes the walk; bytes behind it are not looked at.
        return {};
      }
    }
    // Steps over the block's data without reading it. `data_end` is past the current offset, so
    // the walk always advances.
    offset = data_end;
  }
  return volume_end(v, length, index, main_seen, state);
}

}  // namespace

// Handles a file whose data goes beyond `length`. It is an ordinary cut while the volume is
// incomplete or has no main header; otherwise the entry is kept, marked `cut_short`, and the
// volume is recorded as having no end and no successor.
Result<void> file_past_end(const Volume& v, uint64_t length, size_t index, bool main_seen, RarEntry e,
                           RarHeaders& state) {
  if (v.readable < length || !main_seen) return cut(DATA_PAST_END);
  e.cut_short = true;
  state.entries.push_back(std::move(e));
  state.end_missing = index;
  state.more_volumes = false;
  return {};
}

// Reached when the blocks ran out before an end header. A volume that is not yet whole succeeds
// without a verdict, leaving `end_missing` and `more_volumes` as they were.
Result<void> volume_end(const Volume& v, uint64_t length, size_t index, bool main_seen, RarHeaders& state) {
  if (v.readable < length) return {};
  if (!main_seen) return cut(NO_END_HEADER);
  // RAR can leave the block out, and UnRAR reads such an archive: every file
  // before the end is whole. RAR 2.0 never writes it: a volume whose last
  // file goes on in the next one says so by that file's flag alone.
  if (!state.entries.empty() && state.entries.back().volume == index && state.entries.back().split_after) {
    state.more_volumes = true;
    return {};
  }
  state.end_missing = index;
  state.more_volumes = false;
  return {};
}

// Reads seven bits per byte, lowest group first, until a byte without the high bit: 0xAC 0x02
// gives 44 + 2 * 128 = 300 and moves the cursor by 2. On failure the cursor stays where it was.
Result<uint64_t> next_vint(std::span<const uint8_t> bytes, size_t& cursor) {
  uint64_t value = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (cursor + i >= bytes.size()) return fail(CUT_SHORT);
    uint8_t b = bytes[cursor + i];
    // Nine bytes have filled 63 bits, so one bit of the tenth still fits, and a number that goes
    // on after it is refused.
    if (i == 9) {
      if (b & 0x80) return fail(OVERSIZED);
      value |= uint64_t{b & 1u} << 63;
      cursor += 10;
      return value;
    }
    value |= uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) {
      cursor += i + 1;
      return value;
    }
  }
  return fail(OVERSIZED);  // not reached: the tenth byte returns
}

// `size` counts the bytes after the size field, and `prefix` those up to there: a CRC and a
// two-byte size give a prefix of 6. The size is capped here because callers allocate buffers by
// it.
Result<BlockStart> parse_block_start(std::span<const uint8_t> bytes) {
  if (bytes.size() <= 4) return fail(CUT_SHORT);
  BlockStart s;
  s.crc = le32(bytes.data());
  size_t c = 4;
  s.size = TRY(next_vint(bytes, c));
  if (s.size < 1 || s.size > MAX_HEADER_SIZE) return fail(IMPOSSIBLE_SIZE);
  s.prefix = c;
  return s;
}

Result<std::vector<uint8_t>> read_at(const Volume& v, uint64_t offset, uint64_t length) {
  // Written as a subtraction so that a huge offset or length cannot wrap. Once it holds, `offset +
  // length` in the code below cannot overflow.
  if (offset > v.readable || length > v.readable - offset) return cut(HEADER_PAST_END);
  if (ReadAhead* a = v.ahead; a && length <= ReadAhead::SPAN) {
    // Refills the window only when the request is not wholly inside it; the new window begins at
    // the requested offset, so a walk going forward finds its next small reads there.
    if (offset < a->offset || offset + length > a->offset + a->bytes.size()) {
      a->bytes.resize(static_cast<size_t>(std::min(ReadAhead::SPAN, v.readable - offset)));
      a->offset = offset;
      v.reader.seek(v.start + offset);
      // A read that fails past the bytes asked for must not fail them: they
      // are read alone then.
      if (!storage::reader_read_exact(v.reader, a->bytes)) a->bytes.clear();
    }
    if (offset >= a->offset && offset + length <= a->offset + a->bytes.size()) {
      const auto from = a->bytes.begin() + static_cast<std::ptrdiff_t>(offset - a->offset);
      return std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(length));
    }
  }
  // Serves reads longer than the window, walks without read-ahead, and requests whose window could
  // not be filled.
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  v.reader.seek(v.start + offset);
  TRY(storage::reader_read_exact(v.reader, bytes));
  return bytes;
}

// Folds every failure of `read_at` into an empty result, a disk error included, so it suits
// callers that need no reason.
std::optional<std::vector<uint8_t>> read_bytes_at(const Volume& v, uint64_t offset, uint64_t length) {
  auto r = read_at(v, offset, length);
  if (!r) return std::nullopt;
  return std::move(*r);
}

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

namespace {

// An encrypted header: a 16-byte IV, then the header (CRC to its end) in
// AES-256-CBC, padded to whole blocks; the CRC covers the header unpadded.
Result<HeaderBlock> read_encrypted_block(const Volume& v, uint64_t offset, const std::array<uint8_t, 32>& key) {
  auto iv = TRY(read_at(v, offset, 16));
  auto first = TRY(read_at(v, offset + 16, 16));
  // Only the first block is decrypted at this point, because the header's length is itself
  // encrypted: the CRC and the longest size number, 14 bytes together, fit in 16.
  aes::aes256_cbc_decrypt(key, iv, first);
  BlockStart start = TRY(parse_block_start(first));
  uint64_t whole = start.prefix + start.size;
  // Rounds up to whole AES blocks: a prefix of 5 and a size of 20 make 25 bytes, padded to 32, and
  // the next position is 16 + 32 = 48 bytes after `offset`.
  uint64_t padded = (whole + 15) / 16 * 16;
  auto plain = TRY(read_at(v, offset + 16, padded));
  aes::aes256_cbc_decrypt(key, iv, plain);
  HeaderBlock h;
  // Drops the CRC in front and the padding behind, which leaves the bytes the CRC covers. They
  // begin with the size number, hence `fields` is `prefix - 4`.
  h.bytes.assign(plain.begin() + 4, plain.begin() + static_cast<std::ptrdiff_t>(whole));
  if (crc32_update(0, h.bytes) != start.crc) return fail(BAD_CHECKSUM);
  h.fields = start.prefix - 4;
  h.next = offset + 16 + padded;
  return h;
}

}  // namespace

Result<HeaderBlock> read_header_block(const Volume& v, uint64_t offset, const std::array<uint8_t, 32>* key) {
  if (key) return read_encrypted_block(v, offset, *key);
  // Sixteen bytes hold the longest possible start, 14 bytes, so a start that does not parse from a
  // full read is malformed, and one from a shorter read is a cut volume.
  uint64_t first = offset < v.readable ? std::min<uint64_t>(16, v.readable - offset) : 0;
  auto head = TRY(read_at(v, offset, first));
  auto start = parse_block_start(head);
  if (!start) {
    if (first < 16) return cut(HEADER_PAST_END);
    return fail(std::move(start.error()));
  }
  HeaderBlock h;
  h.bytes = TRY(read_at(v, offset + 4, start->prefix - 4 + start->size));
  if (crc32_update(0, h.bytes) != start->crc) return fail(BAD_CHECKSUM);
  h.fields = start->prefix - 4;
  h.next = offset + start->prefix + start->size;
  return h;
}

Result<EncryptionParams> read_encryption_params(std::span<const uint8_t> record) {
  EncryptionParams p;
  size_t c = 0;
  uint64_t version = TRY(next_vint(record, c));
  p.flags = TRY(next_vint(record, c));
  // One byte for the count and 16 for the salt must remain; everything read below relies on it.
  if (record.size() - c < 1 + p.salt.size()) return fail(CUT_SHORT);
  p.kdf_count = record[c];
  // The count sets the work of deriving a key, so one over the limit is refused before any caller
  // can derive with it.
  if (version != 0 || p.kdf_count > crypt::MAX_KDF_COUNT) return fail(unsupported_encryption_error());
  std::copy_n(record.begin() + static_cast<std::ptrdiff_t>(c + 1), p.salt.size(), p.salt.begin());
  // Tells callers where the following fields begin: with one-byte version and flags this is 2 + 1
  // + 16 = 19.
  p.length = c + 1 + p.salt.size();
  return p;
}

Result<std::optional<PasswordCheck>> read_password_check(std::span<const uint8_t> record, size_t index, uint64_t flags,
                                                         uint8_t kdf_count, const std::array<uint8_t, 16>& salt) {
  if (!(flags & CRYPT_PASSWORD_CHECK)) return std::optional<PasswordCheck>();
  // Eight bytes of check value and four of its digest. The first comparison keeps the subtraction
  // from wrapping when the caller's index is past the record.
  if (index > record.size() || record.size() - index < 12) return fail(CUT_SHORT);
  PasswordCheck check;
  std::copy_n(record.begin() + static_cast<std::ptrdiff_t>(index), check.check.size(), check.check.begin());
  sha::Digest d = sha::digest(check.check.data(), check.check.size());
  // A check value that does not match its own digest is damaged and says nothing about the
  // password, so it is treated as absent, not as a wrong password.
  if (!std::equal(d.begin(), d.begin() + 4, record.begin() + static_cast<std::ptrdiff_t>(index + 8)))
    return std::optional<PasswordCheck>();
  check.salt = salt;
  check.kdf_count = kdf_count;
  return std::optional<PasswordCheck>(check);
}

Result<std::optional<FileEncryption>> find_file_encryption(std::span<const uint8_t> extra) {
  std::optional<FileEncryption> found;
  TRY(for_each_extra_record(extra, [&](const ExtraRecord& r) -> Result<void> {
    // The first encryption record counts; later ones are passed over.
    if (found || r.type != EXTRA_CRYPT) return {};
    FileEncryption f;
    f.params = TRY(read_encryption_params(r.data));
    // The IV directly follows the salt. `params.length` never exceeds the record, so the
    // subtraction cannot wrap.
    if (r.data.size() - f.params.length < f.iv.size()) return fail(CUT_SHORT);
    std::copy_n(r.data.begin() + static_cast<std::ptrdiff_t>(f.params.length), f.iv.size(), f.iv.begin());
    found = f;
    return {};
  }));
  return found;
}

namespace {

// The file time record that RAR writes in place of the header's own time:
// Unix seconds (nanoseconds after them with flag 0x10) or a Windows FILETIME.
// A time that does not fit the entry's seconds is left out.
Result<void> read_file_time(std::span<const uint8_t> data, RarEntry& e) {
  size_t c = 0;
  const uint64_t flags = TRY(next_vint(data, c));
  // Without the flag for the modification time, the header's own time, if any, stays in the entry.
  if (!(flags & 0x02)) return {};
  const bool unix_time = flags & 0x01;
  const size_t width = unix_time ? 4 : 8;
  if (data.size() - c < width) return fail(EXTRA_RECORD_PAST_END);
  int64_t sec = 0;
  uint32_t nsec = 0;
  if (unix_time) {
    sec = le32(data.data() + c);
    if (flags & 0x10) {
      // Nanoseconds follow the times that are present, in the same order.
      const size_t times = ((flags & 0x02) != 0) + ((flags & 0x04) != 0) + ((flags & 0x08) != 0);
      const size_t at = c + 4 * times;
      if (data.size() < at + 4) return fail(EXTRA_RECORD_PAST_END);
      nsec = le32(data.data() + at) % 1000000000u;
    }
  } else {
    const uint64_t ft = uint64_t{le32(data.data() + c)} | uint64_t{le32(data.data() + c + 4)} << 32;
    // A FILETIME counts 100-nanosecond steps from 1601, and 11644473600 seconds lie between that
    // and 1970: 116444736000000000 gives second 0.
    sec = static_cast<int64_t>(ft / 10000000) - 11644473600;
    nsec = static_cast<uint32_t>(ft % 10000000) * 100;
  }
  // Both fields are set together after this test, so an entry never gets nanoseconds without their
  // seconds.
  if (sec < 0 || sec > 0xFFFFFFFFll) return {};
  e.mtime = static_cast<uint32_t>(sec);
  e.mtime_nsec = nsec;
  return {};
}

}  // namespace

// Fills what the header itself says. The positions and the packed size depend on where the block
// lies, so the walk sets them afterwards.
Result<RarEntry> parse_file_header(size_t volume, uint64_t header_flags, std::span<const uint8_t> fields,
                                   std::span<const uint8_t> extra) {
  RarEntry e;
  size_t c = 0;
  uint64_t flags = TRY(next_vint(fields, c));
  e.unpacked_size = TRY(next_vint(fields, c));
  e.attributes = static_cast<uint32_t>(TRY(next_vint(fields, c)));
  // Time and CRC are optional and lie in this order before the compression field, so each must
  // move the cursor exactly when its flag is set.
  if (flags & FFL_TIME) {
    if (fields.size() - c < 4) return fail(CUT_SHORT);
    e.mtime = le32(fields.data() + c);
    c += 4;
  }
  if (flags & FFL_CRC) {
    if (fields.size() - c < 4) return fail(CUT_SHORT);
    e.crc = le32(fields.data() + c);
    c += 4;
  }
  uint64_t compression = TRY(next_vint(fields, c));
  uint64_t host = TRY(next_vint(fields, c));
  uint64_t name_length = TRY(next_vint(fields, c));
  if (name_length > fields.size() - c) return fail(CUT_SHORT);
  auto name = fields.subspan(c, static_cast<size_t>(name_length));
  if (flags & FFL_NO_SIZE) return fail("an entry has no recorded size");

  e.directory = (flags & FFL_DIRECTORY) != 0;
  uint64_t version = compression & 0x3F;
  if (!e.directory && version <= 1) {
    uint64_t exponent = (compression >> 10) & (version == 0 ? 0x0F : 0x1F);
    // Version 0 has a four-bit exponent, from 128 KiB up to 128 KiB << 15 = 4 GiB. Directories and
    // unknown versions keep the entry's default.
    e.dictionary = uint64_t{131072} << exponent;
    // Version 1 adds 32nds of the base size, and 131072 / 32 is 1 << 12: exponent 3 and fraction 8
    // give 1 MiB + 256 KiB = 1.25 MiB.
    if (version == 1) e.dictionary += ((compression >> 15) & 0x1F) << (exponent + 12);
  }

  uint64_t version_number = 0;
  TRY(for_each_extra_record(extra, [&](const ExtraRecord& r) -> Result<void> {
    if (r.type == EXTRA_CRYPT) {
      EncryptionParams p = TRY(read_encryption_params(r.data));
      // The 16 bytes skipped after the parameters are the file's IV, which `find_file_encryption`
      // reads.
      e.password_check = TRY(read_password_check(r.data, p.length + 16, p.flags, p.kdf_count, p.salt));
      e.encrypted = true;
    } else if (r.type == EXTRA_TIME) {
      // A record is skipped by its size: one whose contents do not read
      // holds no time, as UnRAR takes it.
      (void)read_file_time(r.data, e);
    } else if (r.type == EXTRA_VERSION) {
      size_t d = 0;
      auto flags = next_vint(r.data, d);
      auto number = flags ? next_vint(r.data, d) : flags;
      version_number = number ? *number : 0;
    } else if (r.type == EXTRA_REDIRECTION) {
      size_t d = 0;
      // Unlike a time or version record, a redirection that does not read is an error: the entry
      // would otherwise pass for an ordinary file.
      e.link_kind = TRY(next_vint(r.data, d));
      (void)TRY(next_vint(r.data, d));  // flags
      uint64_t length = TRY(next_vint(r.data, d));
      if (length > r.data.size() - d) return fail(REDIRECTION_PAST_END);
      auto target = r.data.subspan(d, static_cast<size_t>(length));
      // Clears the target of an earlier redirection record, so that the kind and the target come
      // from the same one; an empty target stays absent.
      e.link_target.reset();
      if (!target.empty()) e.link_target.emplace(target.begin(), target.end());
    }
    return {};
  }));

  e.name = as_text(name);
  // An older version of a file is named as RAR 3 stored it and as UnRAR
  // reports it: the name, a semicolon and the version's number.
  if (version_number != 0) e.name += ";" + std::to_string(version_number);
  e.volume = volume;
  e.unix_host = host == 1;
  // The top four mode bits hold the Unix file type, and 0xA000 is a symbolic link. Attributes from
  // another host mean something else, hence the test of the host first.
  e.unix_symlink = e.unix_host && (e.attributes & 0xF000) == 0xA000;
  e.solid = (compression & 0x40) != 0;
  e.stored = ((compression >> 7) & 0x7) == 0;
  e.known_version = version <= 1;
  e.format_version = static_cast<uint8_t>(version);
  e.rar5 = true;
  e.split_before = (header_flags & HFL_SPLIT_BEFORE) != 0;
  e.split_after = (header_flags & HFL_SPLIT_AFTER) != 0;
  return e;
}

// The read-ahead window lives on this stack frame, so `v` must not outlive the call. A readable
// part shorter than a signature ends in the last error instead of a failed read.
Result<void> parse_headers(storage::StorageReader& reader, size_t index, uint64_t start, uint64_t length,
                           uint64_t readable, const std::optional<std::string>& password, RarHeaders& state,
                           bool read_ahead) {
  ReadAhead ahead;
  Volume v{reader, start, readable, read_ahead ? &ahead : nullptr};
  auto head = TRY(read_at(v, 0, std::min<uint64_t>(readable, 8)));
  if (head.size() == 8 && std::equal(head.begin(), head.end(), RAR5_SIGNATURE.begin()))
    return walk_rar5(v, index, length, password, state);
  if (head.size() >= 7 && std::equal(head.begin(), head.begin() + 7, RAR4_SIGNATURE.begin())) {
    state.rar4 = true;
    return walk_rar4(v, index, length, password, state);
  }
  return fail("not a RAR volume (no signature at its start)");
}

// ---- Services ----

Result<std::optional<std::vector<uint8_t>>> read_stored_checked(storage::StorageReader& reader,
                                                                const StoredData& file) {
  // Reads the first part alone, so the caller must pass at least one. A missing or different CRC
  // gives an empty result, while a failed read is an error.
  const auto& [position, length] = file.parts.front();
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  reader.seek(position);
  TRYC(storage::reader_read_exact(reader, bytes), "reading the target of '{}'",
       display_text::escape_controls(file.name));
  if (!file.crc || crc32_update(0, bytes) != *file.crc) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(std::move(bytes));
}

// Returns one identity per volume, in row order and empty where `stat` fails, so the positions
// still match the rows. The first volume is also compared with the file held open, which finds a
// path that now names another file.
Result<std::vector<std::optional<storage::DevIno>>> check_volumes_unchanged(const storage::ArchiveStorage& s) {
  std::vector<std::optional<storage::DevIno>> ids;
  for (const storage::VolumeRow& row : *s.volumes) {
    struct stat st {};
    if (::stat(row.path.c_str(), &st) == 0) ids.emplace_back(storage::DevIno{st.st_dev, st.st_ino});
    else ids.emplace_back(std::nullopt);
  }
  if (!s.first_volume || s.volumes->empty()) return ids;
  storage::DevIno held;
  {
    // The lock covers just the `fstat` on the shared descriptor and is released before the path is
    // opened again.
    std::shared_lock lock(s.first_volume->lock);
    struct stat st {};
    if (::fstat(s.first_volume->file.fd(), &st) != 0) return ids;
    held = {st.st_dev, st.st_ino};
  }
  const fs::path& first = s.volumes->front().path;
  // `O_NONBLOCK` keeps the open from hanging if the path has meanwhile become a FIFO.
  platform::Fd again(::open(first.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!again.valid() || ::fstat(again.get(), &st) != 0 || storage::DevIno{st.st_dev, st.st_ino} != held)
    return fail(
        "a volume of {} was replaced while it was being read. Nothing was modified. Run the command again once no "
        "other program changes the volumes",
        first);
  return ids;
}

// Keyed by file name without its directory; of two paths with the same name the later one stays.
Result<std::map<std::string, WideVolume>> volume_name_map(const std::vector<fs::path>& paths) {
  std::map<std::string, WideVolume> map;
  for (const fs::path& path : paths) {
    const std::string& native = path.native();
    if (!text::is_valid_utf8(native))
      return fail(Error("it is not valid UTF-8").context("UnRAR could not represent the path {}", path));
    std::vector<uint32_t> wide = to_wide(native);
    // Counts the converted characters, not the UTF-8 bytes, so a long path of multi-byte
    // characters may still fit.
    if (wide.size() > 65535) return fail("{} is too long for UnRAR", path);
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return fail("RAR volume has no file name");
    map.insert_or_assign(std::move(name), WideVolume{path, std::move(wide)});
  }
  return map;
}

std::string foreign_volume_message(const fs::path& path, const Mismatch& mismatch, bool can_run_again) {
  return text::format("{} belongs to another set ({}); {}", path, mismatch.detail,
                      can_run_again ? "put the right volume in its place and run the same command again"
                                    : "put the right volume in its place. Nothing was modified");
}

// A `Mismatch` holds just an index, so the path is looked up here to name the volume. Either way
// the result also counts as `Damaged`.
Error foreign_volume_error(const std::vector<fs::path>& paths, const Error& err, bool can_run_again) {
  if (const Mismatch* m = find<Mismatch>(err)) {
    if (m->volume >= paths.size()) std::abort();  // the walk only names volumes it was given
    return Error::wrap(Damaged{}, Error(foreign_volume_message(paths[m->volume], *m, can_run_again)));
  }
  return Error::wrap(Damaged{}, err);
}

Error unrar_error_text(int code, bool password_possible) {
  const char* what = nullptr;
  switch (code) {
    case 22:
      return Error::of(PasswordNeeded{});
    case 24:
      return Error::of(WrongPassword{});
    case 12:
      // A wrong password yields data that fails its checksum as well, so where one may be involved
      // the text names both causes, and the error is not typed as `BadData`.
      if (password_possible) return Error("the data is damaged or fails its checksum, or the password is incorrect");
      return Error::of(BadData{});
    case 11:
      what = "not enough memory";
      break;
    case 13:
      what = "the archive is damaged";
      break;
    case 14:
      what = "the archive uses a format UnRAR does not know";
      break;
    case 15:
      what = "a volume could not be opened";
      break;
    case 18:
      // UnRAR keeps the system's error to itself; a failed read is one of
      // this machine's, never damage.
      return Error::from_errno(EIO).context("a read failed (UnRAR error 18)");
    case 23:
      what = "a file refers to one that is not in the archive";
      break;
    case 25:
      what = "the dictionary is larger than 4 GB";
      break;
    default:
      what = "an unknown error";
      break;
  }
  return Error(text::format("{} (UnRAR error {})", what, code));
}

// Keeps the text together with whether the cause was bad data, since the type cannot be recovered
// from the text alone.
DescribedError describe_error(const Error& err) { return {display(err), holds<BadData>(err)}; }

// The cause passed in is dropped, so every way of failing to read the record gives this one
// message.
Error quick_open_unreadable_error(const Error&) {
  return Error(
      "the quick open record of this RAR archive cannot be read, so it cannot be checked against the headers it "
      "copies. The archive was not modified");
}

Error unsupported_encryption_error() { return crypt::unsupported_encryption(); }

Error decoder_crashed_error(const Error&) { return Error("the RAR decoder crashed"); }

}  // namespace kestrune::inline archive::rar
