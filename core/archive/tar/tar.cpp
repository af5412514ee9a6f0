#include "core/archive/tar/tar.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "core/archive/entry_path.hpp"
#include "core/base/display_text.hpp"

namespace kestrune::inline archive::tar {

namespace {

using i128 = __int128;

constexpr std::string_view HEADERS_CONTEXT = "reading the tar headers";
constexpr std::string_view CANNOT_CREATE =
    ", which Kestrune cannot create. The archive was not modified; GNU tar can extract it";
constexpr std::string_view CANNOT_EXTRACT_SPARSE =
    ", which Kestrune cannot extract. The archive was not modified; GNU tar can extract it";

// An entry name for a message: invalid UTF-8 replaced, control characters escaped.
std::string shown(std::string_view bytes) { return display_text::escape_controls(bytes); }

// A field up to its first NUL.
std::string_view field(std::string_view block, size_t offset, size_t len) {
  std::string_view f = block.substr(offset, len);
  size_t nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// The POSIX magic, whatever the two version bytes after it: some writers
// put GNU's " \0" there, or nothing, and still fill the prefix. GNU's own
// magic ("ustar " and " \0") keeps other fields where the prefix would be.
bool is_posix_ustar(std::string_view block) { return block.substr(257, 6) == std::string_view("ustar\0", 6); }

// The name as the header block itself gives it: prefix and name joined for a
// block with the POSIX magic, the name field for any other.
std::string block_name(std::string_view block) {
  std::string name(field(block, 0, 100));
  if (is_posix_ustar(block)) {
    std::string_view prefix = field(block, 345, 155);
    if (!prefix.empty()) return std::string(prefix) + "/" + name;
  }
  return name;
}

enum class NumError { NotANumber, TooLarge };

// A numeric field: octal text, or a big-endian two's complement number when
// the first byte has its high bit set (GNU base-256).
std::expected<i128, NumError> parse_numeric(std::string_view f) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    if (f.size() > 15) return std::unexpected(NumError::TooLarge);
    int first = static_cast<unsigned char>(f[0]) & 0x7f;
    i128 v = (first & 0x40) ? first - 0x80 : first;
    for (size_t i = 1; i < f.size(); ++i) v = v * 256 + static_cast<unsigned char>(f[i]);
    return v;
  }
  size_t nul = f.find('\0');
  if (nul != std::string_view::npos) f = f.substr(0, nul);
  while (!f.empty() && f.front() == ' ') f.remove_prefix(1);
  while (!f.empty() && f.back() == ' ') f.remove_suffix(1);
  // A field with no digits before its first NUL (left unfilled, or cleared by
  // a writer whose value did not fit) reads as 0, as tar reads it.
  if (f.empty()) return 0;
  i128 v = 0;
  for (char c : f) {
    if (c < '0' || c > '7') return std::unexpected(NumError::NotANumber);
    v = v * 8 + (c - '0');
    if (v > static_cast<i128>(std::numeric_limits<uint64_t>::max())) return std::unexpected(NumError::TooLarge);
  }
  return v;
}

Error numeric_error(NumError e, std::string_view f, std::string_view what) {
  size_t nul = f.find('\0');
  std::string_view shown_field = nul == std::string_view::npos ? f : f.substr(0, nul);
  if (e == NumError::TooLarge) return Error(text::format("numeric field was too large when getting the {}", what));
  return Error(text::format("numeric field was not a number: {} when getting the {}", shown(shown_field), what));
}

Result<uint64_t> unsigned_field(std::string_view block, size_t offset, size_t len, std::string_view what) {
  std::string_view f = block.substr(offset, len);
  auto v = parse_numeric(f);
  if (!v) return fail(numeric_error(v.error(), f, what));
  if (*v < 0 || *v > static_cast<i128>(std::numeric_limits<uint64_t>::max()))
    return fail(numeric_error(NumError::TooLarge, f, what));
  return static_cast<uint64_t>(*v);
}

}  // namespace

bool checksum_matches(std::string_view block) {
  if (block.size() < BLOCK_SIZE) return false;
  auto stored = parse_numeric(block.substr(148, 8));
  // No header sums to 0 or less: an empty field is no checksum.
  if (!stored || *stored <= 0) return false;
  // Every byte summed, then the field's own bytes replaced by spaces: a loop
  // without a branch, which the compiler turns into vector adds.
  int32_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < BLOCK_SIZE; ++i) {
    unsigned_sum += static_cast<unsigned char>(block[i]);
    signed_sum += static_cast<signed char>(block[i]);
  }
  for (size_t i = 148; i < 156; ++i) {
    unsigned_sum += ' ' - static_cast<unsigned char>(block[i]);
    signed_sum += ' ' - static_cast<signed char>(block[i]);
  }
  // Some old writers summed signed bytes.
  return *stored == unsigned_sum || *stored == signed_sum;
}

namespace {

struct PaxRecord {
  std::string key;
  std::string value;
};

// The records "LEN KEY=VALUE\n" of a pax extended header's data.
Result<void> parse_pax(std::string_view data, std::vector<PaxRecord>& out) {
  auto malformed = [] { return Error::io(IoKind::Other, "malformed pax extension"); };
  while (!data.empty()) {
    // Zero bytes after the last record are padding.
    if (data.find_first_not_of('\0') == std::string_view::npos) break;
    size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20) return fail(malformed());
    uint64_t len = 0;
    for (size_t i = 0; i < space; ++i) {
      char c = data[i];
      if (c < '0' || c > '9') return fail(malformed());
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    if (len < space + 2 || len > data.size()) return fail(malformed());
    std::string_view record = data.substr(0, len);
    if (record.back() != '\n') return fail(malformed());
    std::string_view body = record.substr(space + 1, len - space - 2);
    size_t eq = body.find('=');
    if (eq == std::string_view::npos) return fail(malformed());
    out.push_back({std::string(body.substr(0, eq)), std::string(body.substr(eq + 1))});
    data.remove_prefix(len);
  }
  return {};
}

// A pax time: a finite decimal number, rounded down to a whole second and
// clamped to the signed 64-bit range; none when it does not parse.
std::optional<int64_t> parse_pax_time(std::string_view v) {
  if (!text::is_valid_utf8(v)) return std::nullopt;
  std::string_view s = v;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  constexpr i128 CAP = static_cast<i128>(1) << 100;
  i128 whole = 0;
  bool frac_nonzero = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (whole < CAP) whole = whole * 10 + (s[i] - '0');
    ++i, ++int_digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (s[i] != '0') frac_nonzero = true;
      ++i, ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  if (i == s.size()) {
    i128 t = negative ? -whole - (frac_nonzero ? 1 : 0) : whole;
    if (t > MAX) return MAX;
    if (t < MIN) return MIN;
    return static_cast<int64_t>(t);
  }
  // An exponent: the rest must be one, and the value is taken as a double.
  if (s[i] != 'e' && s[i] != 'E') return std::nullopt;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t exp_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
  if (exp_digits == 0 || i != s.size()) return std::nullopt;
  double d = std::strtod(std::string(v).c_str(), nullptr);
  if (!std::isfinite(d)) return std::nullopt;
  d = std::floor(d);
  if (d >= 9223372036854775807.0) return MAX;
  if (d <= -9223372036854775808.0) return MIN;
  return static_cast<int64_t>(d);
}

// The blocks of one entry read as one archive.
struct RawEntry {
  std::string_view header;
  std::vector<PaxRecord> pax;
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
};

// None when the blocks end before the entry's header block.
Result<std::optional<RawEntry>> read_blocks(std::string_view blocks) {
  RawEntry raw;
  size_t pos = 0;
  while (blocks.size() - pos >= BLOCK_SIZE) {
    std::string_view block = blocks.substr(pos, BLOCK_SIZE);
    if (!checksum_matches(block)) return fail("archive header checksum mismatch");
    char flag = type_flag(block);
    if (!is_header_record(flag)) {
      raw.header = block;
      return raw;
    }
    uint64_t size = TRY(unsigned_field(block, 124, 12, "size"));
    auto rounded = round_up_block(size);
    if (!rounded || *rounded > blocks.size() - pos - BLOCK_SIZE) return std::optional<RawEntry>();
    std::string_view data = blocks.substr(pos + BLOCK_SIZE, size);
    if (flag == 'x' || flag == 'X') {
      // Of several pax headers before one entry the last one decides, as tar has it.
      raw.pax.clear();
      TRY(parse_pax(data, raw.pax));
    } else {
      size_t nul = data.find('\0');
      std::string value(nul == std::string_view::npos ? data : data.substr(0, nul));
      (flag == 'L' ? raw.long_name : raw.long_link) = std::move(value);
    }
    pos += BLOCK_SIZE + *rounded;
  }
  return std::optional<RawEntry>();
}

}  // namespace

bool is_zero_block(std::string_view block) {
  return block.size() == BLOCK_SIZE && block.find_first_not_of('\0') == std::string_view::npos;
}

// Solaris tar wrote its extended headers as 'X' before pax settled on 'x';
// the records are the same.
bool is_header_record(char flag) { return flag == 'K' || flag == 'L' || flag == 'x' || flag == 'X'; }

Result<uint64_t> header_size(std::string_view block) { return unsigned_field(block, 124, 12, "size"); }

std::optional<uint64_t> round_up_block(uint64_t n) {
  uint64_t rem = n % BLOCK_SIZE;
  if (rem == 0) return n;
  uint64_t add = BLOCK_SIZE - rem;
  if (n > std::numeric_limits<uint64_t>::max() - add) return std::nullopt;
  return n + add;
}

std::string describe_entry_type(uint8_t flag) {
  switch (flag) {
    case '3':
      return "a character device";
    case '4':
      return "a block device";
    case '6':
      return "a named pipe (FIFO)";
    case 'x':
    case 'X':
      return "a pax extended header with no entry after it";
    case 'L':
    case 'K':
      return "a long-name record with no entry after it";
    case 'M':
      return "the continuation of a file from the previous volume";
    case 'V':
      return "a volume label";
    default:
      break;
  }
  if (flag >= 33 && flag <= 126) return text::format("an entry of unknown type '{}'", static_cast<char>(flag));
  return text::format("an entry of unknown type {}", static_cast<unsigned>(flag));
}

namespace {

// Whether every piece of the name is empty or ".": the destination itself
// ("./", which most tar writers put first), which nothing is lost by passing over.
bool names_destination(std::string_view name) {
  size_t p = 0;
  while (p <= name.size()) {
    size_t q = name.find_first_of("/\\", p);
    if (q == std::string_view::npos) q = name.size();
    std::string_view piece = name.substr(p, q - p);
    if (!piece.empty() && piece != ".") return false;
    p = q + 1;
  }
  return true;
}

}  // namespace

namespace {

// What an entry's pax records say. Later records override earlier ones, as
// the pax format defines; an unusable time is passed over.
struct PaxFields {
  bool sparse = false;
  std::optional<int64_t> mtime;
  std::optional<std::string> path, linkpath, sparse_name;
  std::optional<uint64_t> size;
};

Result<PaxFields> read_pax(const std::vector<PaxRecord>& records) {
  PaxFields out;
  for (const PaxRecord& r : records) {
    if (r.key.size() >= 11 && r.key.starts_with("GNU.sparse.")) {
      out.sparse = true;
      // Sparse format 1.0 hides the real name behind a generated one.
      if (r.key == "GNU.sparse.name") out.sparse_name = r.value;
    } else if (r.key == "mtime") {
      if (auto t = parse_pax_time(r.value)) out.mtime = t;
    } else if (r.key == "path") {
      out.path = r.value;
    } else if (r.key == "linkpath") {
      out.linkpath = r.value;
    } else if (r.key == "size") {
      // The size of a file over 8 GiB lives only here; the ustar field cannot hold it.
      bool ok = !r.value.empty() && r.value.find_first_not_of("0123456789") == std::string::npos;
      i128 v = 0;
      for (size_t i = 0; ok && i < r.value.size(); ++i) {
        v = v * 10 + (r.value[i] - '0');
        ok = v <= static_cast<i128>(std::numeric_limits<uint64_t>::max());
      }
      if (!ok) return fail(Error::io(IoKind::Other, "malformed pax extension").context(HEADERS_CONTEXT));
      out.size = static_cast<uint64_t>(v);
    }
  }

  return out;
}

enum class Outcome { File, Folder, Link, HardLink, Global, Refused };

// What a header's type flag makes of its entry.
Outcome outcome_of(char flag, const std::string& raw_path) {
  Outcome kind;
  switch (flag) {
    case '0':
    case '\0':
    case '7':
      kind = raw_path.ends_with('/') ? Outcome::Folder : Outcome::File;
      break;
    case '5':
    case 'D':
      kind = Outcome::Folder;
      break;
    case '2':
      kind = Outcome::Link;
      break;
    case '1':
      kind = Outcome::HardLink;
      break;
    case 'g':
      kind = Outcome::Global;
      break;
    default:
      kind = Outcome::Refused;
      break;
  }
  return kind;
}

// The entry a header gives, of a kind other than Global or Refused.
archive::UnitEntry make_entry(std::string path, uint64_t size, Outcome kind, const std::string& raw_link,
                              std::string link_path, std::string_view header, std::optional<int64_t> pax_mtime) {
  archive::UnitEntry entry;
  entry.path = std::move(path);
  entry.size = size;
  switch (kind) {
    case Outcome::File:
      entry.kind = archive::EntryKind::File;
      break;
    case Outcome::Folder:
      entry.kind = archive::EntryKind::Folder;
      break;
    case Outcome::Link:
      entry.kind = archive::EntryKind::Link;
      entry.link_target = raw_link;
      break;
    default:
      entry.kind = archive::EntryKind::HardLink;
      entry.hard_link_target = std::move(link_path);
      break;
  }
  if (auto m = parse_numeric(header.substr(100, 8)); m && *m >= 0 && *m <= std::numeric_limits<uint32_t>::max())
    entry.mode = static_cast<uint32_t>(*m);
  if (pax_mtime) {
    entry.mtime = archive::Time{*pax_mtime, 0};
  } else if (auto t = parse_numeric(header.substr(136, 12));
             t && *t >= std::numeric_limits<int64_t>::min() && *t <= std::numeric_limits<int64_t>::max()) {
    entry.mtime = archive::Time{static_cast<int64_t>(*t), 0};
  }
  return entry;
}

}  // namespace

Result<std::optional<archive::UnitEntry>> parse_header(uint64_t position, State& state, std::string_view blocks,
                                                       archive::PassedOver* passed_over) {
  if (blocks.size() < BLOCK_SIZE) return fail(Error("an entry is incomplete").context(HEADERS_CONTEXT));
  std::string_view own = blocks.substr(blocks.size() - BLOCK_SIZE);
  // A block whose checksum does not add up is no header and names no sparse
  // file: the read below refuses it for its checksum.
  if (type_flag(own) == 'S' && checksum_matches(own))
    return fail("'{}' is a sparse file, which is not supported", shown(block_name(own)));

  auto read = read_blocks(blocks);
  if (!read) return fail(std::move(read.error()).context(HEADERS_CONTEXT));
  if (!*read) return fail(Error("an entry is incomplete").context(HEADERS_CONTEXT));
  const RawEntry& raw = **read;
  std::string_view header = raw.header;
  char flag = type_flag(header);

  const PaxFields pax = TRY(read_pax(raw.pax));

  std::string raw_path = pax.path ? *pax.path : raw.long_name ? *raw.long_name : block_name(header);
  std::string raw_link = pax.linkpath    ? *pax.linkpath
                         : raw.long_link ? *raw.long_link
                                         : std::string(field(header, 157, 100));

  const Outcome kind = outcome_of(flag, raw_path);

  std::string link_path;
  if (kind == Outcome::HardLink) {
    auto target = archive::entry_relative_path(raw_link);
    if (!target)
      return fail("hard link '{}' points outside the destination folder; extraction refused", shown(raw_path));
    link_path = std::move(*target);
  }
  if (kind == Outcome::Refused)
    return fail("'{}' is {}{}", shown(raw_path), describe_entry_type(static_cast<uint8_t>(flag)), CANNOT_CREATE);
  if (pax.sparse)
    return fail("'{}' is a sparse file{}", shown(pax.sparse_name ? *pax.sparse_name : raw_path), CANNOT_EXTRACT_SPARSE);

  uint64_t size = 0;
  if (pax.size) {
    size = *pax.size;
  } else {
    auto s = unsigned_field(header, 124, 12, "size");
    if (!s) return fail(std::move(s.error()).context(HEADERS_CONTEXT));
    size = *s;
  }
  // A folder or hard link block carries no data whatever its size field
  // says (old writers put the folder's or the linked file's size there): tar
  // reads the next header right after it.
  if (flag == '5' || kind == Outcome::HardLink) size = 0;
  auto rounded = round_up_block(size);
  if (!rounded) return fail(Error("an entry size is invalid").context(HEADERS_CONTEXT));

  if (kind == Outcome::Global) {
    state = Skip{*rounded};
    return std::optional<archive::UnitEntry>();
  }
  auto path = archive::entry_relative_path(raw_path);
  if (!path) {
    if (kind == Outcome::Folder) {
      state = Skip{*rounded};
      if (passed_over && !names_destination(raw_path))
        *passed_over = archive::PassedOver{shown(raw_path), std::string(LEAVES_DESTINATION)};
      return std::optional<archive::UnitEntry>();
    }
    return fail(Error(archive::refused_name_text(raw_path, shown(raw_path))));
  }

  archive::UnitEntry entry =
      make_entry(std::move(*path), size, kind, raw_link, std::move(link_path), header, pax.mtime);
  if (entry.kind == archive::EntryKind::File) state = InFile{entry, position, size, *rounded - size};
  else state = Skip{*rounded};
  return std::optional<archive::UnitEntry>(std::move(entry));
}

}  // namespace kestrune::inline archive::tar

namespace kestrune::inline archive::tar {

namespace {

// At most `left` bytes of the archive from the reader's position.
class EntryDataReader final : public storage::Reader {
 public:
  EntryDataReader(storage::StorageReader& source, uint64_t left) : source_(source), left_(left) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (left_ == 0 || buf.empty()) return size_t{0};
    if (buf.size() > left_) buf = buf.first(static_cast<size_t>(left_));
    size_t n = TRY(source_.read(buf));
    left_ -= n;
    return n;
  }

 private:
  storage::StorageReader& source_;
  uint64_t left_;
};

class PlainTarPass final : public stream::DecodePass {
 public:
  PlainTarPass(const PlainTarReader& reader, storage::StorageReader source)
      : reader_(reader), source_(std::move(source)) {}
  Result<void> run(const archive::Unit& unit, const stream::EntryConsumer& consume) override {
    return run_pass(reader_, source_, unit, consume);
  }

 private:
  const PlainTarReader& reader_;
  storage::StorageReader source_;
};

}  // namespace

Result<std::unique_ptr<stream::DecodePass>> PlainTarReader::start_pass(uint32_t) const {
  return std::make_unique<PlainTarPass>(*this, storage::new_reader(*storage_));
}

Result<std::optional<archive::DirectData>> PlainTarReader::direct_data(const archive::Unit& unit) const {
  if (unit.entries.empty() || unit.entries.front().kind != archive::EntryKind::File || unit.index >= table_.size())
    return std::nullopt;
  const TableRecord& r = table_[unit.index];
  if (unit.entries.front().link_target) return std::nullopt;
  return archive::DirectData{archive::Plain{r.data_start, r.size}};
}

Result<void> run_pass(const PlainTarReader& reader, storage::StorageReader& source, const archive::Unit& unit,
                      const stream::EntryConsumer& consume) {
  if (unit.index >= reader.table().size() || unit.entry_count() == 0)
    return fail("unit {} is not an entry of this tar", unit.index);
  const TableRecord& record = reader.table()[unit.index];
  const archive::UnitEntry entry = unit.entry(0);
  if (entry.link_target) {
    stream::MemoryReader target(*entry.link_target);
    return consume(entry, target);
  }
  if (entry.kind == archive::EntryKind::File) {
    // Each entry is read at its own offset: what the consumer leaves unread
    // costs nothing.
    source.seek(record.data_start);
    EntryDataReader data(source, record.size);
    return consume(entry, data);
  }
  stream::MemoryReader none;
  return consume(entry, none);
}

}  // namespace kestrune::inline archive::tar

namespace kestrune::inline archive {

namespace {

constexpr std::string_view HEADERS = "reading the tar headers";
constexpr uint64_t STRAY_LIMIT = 1049601;
constexpr size_t STRAY_PIECE = 65536;

Error headers_error(std::string_view message) { return Error(std::string(message)).context(HEADERS); }

Error cut_inside_header(bool resumed) {
  return Error::wrap(
      Damaged{}, Error(text::format("reading the tar headers: the archive ends inside an entry's header, so it "
                                    "is incomplete. {}; download or create it again",
                                    resumed ? "This run cut nothing more from it" : "The archive was not changed")));
}

// Fills as much of `buf` as the archive holds from `offset`.
Result<size_t> read_at(storage::StorageReader& r, uint64_t offset, std::span<uint8_t> buf) {
  r.seek(offset);
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.read(buf.subspan(got));
    if (!n) {
      if (storage::is_interrupted(n.error())) continue;
      return fail(std::move(n.error()));
    }
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// The header walk's reads. The headers of small entries lie a block or two
// apart, and a positioned read for each costs far more than the bytes between
// them, so a miss near the last window reads a whole window; a miss far past
// it (after a large entry's data) reads only what is asked, as the header
// there may stand alone.
class HeaderReads {
 public:
  explicit HeaderReads(storage::StorageReader& r) : r_(r), window_(WINDOW) {}

  // Fills as much of `out` as the archive holds from `offset`.
  Result<size_t> read(uint64_t offset, std::span<uint8_t> out) {
    if (!holds(offset, out.size())) {
      if (out.size() >= WINDOW) return read_at(r_, offset, out);
      const bool near = !started_ || (offset >= start_ && offset - start_ <= filled_ + WINDOW);
      size_t want = near ? WINDOW : out.size();
      started_ = true;
      start_ = offset;
      filled_ = 0;
      auto got = read_at(r_, offset, std::span(window_).first(want));
      // Bytes past those asked for are no reason to fail: a bad sector in
      // an entry's data is the extraction's to report.
      if (!got && want > out.size()) got = read_at(r_, offset, std::span(window_).first(want = out.size()));
      if (!got) return fail(std::move(got.error()));
      filled_ = *got;
      at_end_ = filled_ < want;
    }
    const size_t from = static_cast<size_t>(offset - start_);
    const size_t n = std::min(out.size(), filled_ - from);
    std::memcpy(out.data(), window_.data() + from, n);
    return n;
  }

 private:
  static constexpr size_t WINDOW = 65536;

  // Whether the window holds the range, or all the archive holds of it.
  bool holds(uint64_t offset, size_t n) const {
    if (!started_ || offset < start_ || offset - start_ > filled_) return false;
    return offset - start_ + n <= filled_ || at_end_;
  }

  storage::StorageReader& r_;
  std::vector<uint8_t> window_;
  bool started_ = false;
  bool at_end_ = false;
  uint64_t start_ = 0;
  size_t filled_ = 0;
};

// A later volume that starts at or past the tar's end must hold nothing but
// the zeros a tar writer pads its last volume with.
Result<void> check_volumes_after_end(const storage::ArchiveStorage& s, uint64_t end) {
  const storage::VolumeTable& rows = *s.volumes;
  for (size_t i = 1; i < rows.size(); ++i) {
    const storage::VolumeRow& row = rows[i];
    if (row.start < end) continue;
    if (row.start + row.length - end >= STRAY_LIMIT)
      return fail(Error::of(storage::StrayVolume{row.path, rows.front().path, false}));
    storage::StorageReader r = storage::new_reader(s, nullptr, row.start + row.length);
    std::vector<uint8_t> piece(STRAY_PIECE);
    for (uint64_t at = row.start; at < row.start + row.length;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(STRAY_PIECE, row.start + row.length - at));
      size_t n = TRYC(read_at(r, at, std::span(piece).first(want)), "reading {}", row.path);
      if (n == 0) break;
      if (std::any_of(piece.begin(), piece.begin() + n, [](uint8_t b) { return b != 0; }))
        return fail(Error::of(storage::StrayVolume{row.path, rows.front().path, true}));
      at += n;
    }
  }
  return {};
}

}  // namespace

Result<TarLayout> walk_tar_headers(const storage::StoragePtr& storage,
                                   const std::shared_ptr<const storage::SavedTail>& saved_tail) {
  const bool resumed = saved_tail != nullptr;
  storage::StorageReader r = storage::new_reader(*storage, saved_tail);
  HeaderReads reads(r);
  TarLayout layout;
  bool hard_links = false;
  uint64_t offset = 0;
  std::string buffer;
  std::string block(tar::BLOCK_SIZE, '\0');
  auto as_span = [](std::string& s, size_t from, size_t len) {
    return std::span(reinterpret_cast<uint8_t*>(s.data()) + from, len);
  };

  for (;;) {
    size_t n = TRYC(reads.read(offset + buffer.size(), as_span(block, 0, tar::BLOCK_SIZE)), HEADERS);
    if (n == 0 && buffer.empty()) break;
    if (n < tar::BLOCK_SIZE) return fail(cut_inside_header(resumed));
    if (tar::is_zero_block(block)) {
      if (buffer.empty()) break;
      return fail(headers_error("a long-name or pax record has no entry after it"));
    }
    char flag = tar::type_flag(block);
    if (tar::is_header_record(flag)) {
      uint64_t size = TRYC(tar::header_size(block), HEADERS);
      if (size > tar::RECORDS_LIMIT ||
          buffer.size() + tar::BLOCK_SIZE + *tar::round_up_block(size) > tar::RECORDS_LIMIT)
        return fail(Error::of(HeaderTooLarge{""}));
      size_t rounded = static_cast<size_t>(*tar::round_up_block(size));
      size_t at = buffer.size();
      buffer += block;
      buffer.resize(at + tar::BLOCK_SIZE + rounded);
      size_t got =
          TRYC(reads.read(offset + at + tar::BLOCK_SIZE, as_span(buffer, at + tar::BLOCK_SIZE, rounded)), HEADERS);
      if (got < rounded) return fail(cut_inside_header(resumed));
      continue;
    }
    if (flag == 'g') {
      uint64_t size = TRYC(tar::header_size(block), HEADERS);
      if (size > tar::RECORDS_LIMIT) return fail(headers_error("a global pax record exceeds 1 MiB"));
    }
    buffer += block;
    if (offset > UINT64_MAX - buffer.size()) return fail(headers_error("an entry offset is invalid"));
    uint64_t data_start = offset + buffer.size();
    tar::State state;
    archive::PassedOver left_out;
    std::optional<archive::UnitEntry> entry = TRY(tar::parse_header(data_start, state, buffer, &left_out));
    if (!left_out.name.empty() || !left_out.why.empty()) layout.passed_over.push_back(std::move(left_out));
    uint64_t rounded = 0;
    if (auto* f = std::get_if<tar::InFile>(&state)) rounded = f->left + f->padding;
    else if (auto* s = std::get_if<tar::Skip>(&state)) rounded = s->left;
    if (rounded >= (uint64_t{1} << 63) || data_start > UINT64_MAX - rounded)
      return fail(headers_error("an entry size is invalid"));
    if (entry) {
      hard_links = hard_links || entry->kind == archive::EntryKind::HardLink;
      layout.units.add_unit(offset, layout.table.size(), false);
      layout.units.add_entry(*entry);
      layout.table.push_back(tar::TableRecord{data_start, entry->size});
    }
    offset = data_start + rounded;
    buffer.clear();
  }

  // A hard link is as large as the file it links to: the last regular file of that path.
  if (hard_links) {
    std::unordered_map<std::string_view, uint64_t> file_sizes;
    for (const archive::EntryView e : layout.units.entries())
      if (e.kind == archive::EntryKind::File) file_sizes[e.path] = e.size;
    for (size_t i = 0; i < layout.units.size(); ++i) {
      archive::EntryView e = layout.units.entry(i, 0);
      if (e.kind != archive::EntryKind::HardLink) continue;
      auto it = file_sizes.find(e.hard_link_target);
      e.size = it == file_sizes.end() ? 0 : it->second;
      layout.units.set_entry(i, 0, e);
    }
  }

  if (resumed) {
    layout.data_end = saved_tail->start;
  } else {
    layout.data_end = offset;
    TRY(check_volumes_after_end(*storage, offset));
  }
  return layout;
}

}  // namespace kestrune::inline archive

namespace kestrune::inline archive::tar {

Result<State> check_resume_file(const stream::TarAt& at, uint64_t tar_pos, uint64_t written) {
  if (at.is<stream::TarAt::Boundary>()) return State{Boundary{}};
  if (auto* s = at.get<stream::TarAt::Skip>()) return State{Skip{s->left}};
  if (at.is<stream::TarAt::End>()) return State{End{}};
  const stream::TarAt::File& f = *at.get<stream::TarAt::File>();
  const std::string& path = f.path.native();
  bool consistent = tar_pos >= f.data_start && tar_pos - f.data_start == written && f.size >= written &&
                    archive::entry_relative_path(path) == path;
  if (!consistent) return fail("the journal's resume point is inconsistent; the archive will not be modified");
  auto rounded = round_up_block(f.size);
  if (!rounded)
    return fail("the journal's resume point names a file too large to pad; the archive will not be modified");
  InFile file;
  file.entry.path = path;
  file.entry.kind = archive::EntryKind::File;
  file.entry.mode = f.mode;
  if (f.mtime) file.entry.mtime = archive::Time{*f.mtime, 0};
  file.entry.size = f.size;
  file.data_start = f.data_start;
  file.left = f.size - written;
  file.padding = *rounded - f.size;
  return State{std::move(file)};
}

}  // namespace kestrune::inline archive::tar
