/*
 * Checks a volume set against a CRC-32 list found beside its first volume. verify_volumes drives
 * it: it tries the paths from candidate_files in order, loads, decodes and parses each, and
 * settles on the first list that names an open volume. It then looks for listed volumes of the set
 * that are not open and requires a line for each open one, and only after that reads volume data
 * through volume_crc. The state it changes is the byte counters and the sfv_verified flag of the
 * storage, which is set once all volumes have matched.
 */
#include "core/records/sfv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/archive/io/volumes.hpp"
#include "core/base/arith.hpp"
#include "core/base/crc32.hpp"
#include "core/base/text.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline records::sfv {

std::string decode_text(std::string_view bytes) {
  if (bytes.size() >= 2) {
    // Plain char may be signed, in which case 0xFE would compare as -2; the casts make the byte
    // tests hold on either kind of platform.
    const auto a = static_cast<uint8_t>(bytes[0]);
    const auto b = static_cast<uint8_t>(bytes[1]);
    // substr(2) drops the byte-order mark, so it cannot end up in the first name of the list.
    if (a == 0xFE && b == 0xFF) return text::utf16_to_utf8(bytes.substr(2), true);
    if (a == 0xFF && b == 0xFE) return text::utf16_to_utf8(bytes.substr(2), false);
  }
  return text::lossy_utf8(bytes);
}

}  // namespace kestrune::inline records::sfv

namespace kestrune::inline records::sfv {

namespace {

// One buffer of this size serves all volumes of a check, so it is also the most that is read
// between two cancel tests.
constexpr size_t BLOCK = 131072;
// An SFV file is a few lines per volume; anything this large is no SFV file.
constexpr uint64_t MAX_SFV_BYTES = 16u << 20;
// decode_text leaves this mark in UTF-8 text, so parse_lines has to strip it.
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// A fixed ASCII set. std::isspace would follow the locale and is undefined for negative char
// values, which UTF-8 bytes can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes outside A-Z pass unchanged, so multi-byte UTF-8 characters stay intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool all_digits(std::string_view s) {
  // Without this an empty suffix, as in "name.", would count as a number.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<uint32_t> parse_crc(std::string_view s) {
  // Exactly eight digits fill the 32 bits of v, so the shifts below lose nothing; shorter or
  // longer fields reject the line.
  if (s.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    // The first digit ends up highest: "0000001F" reaches 1, then 1 << 4 | 15 = 31.
    v = v << 4 | d;
  }
  return v;
}

// Invalid bytes are replaced just as decode_text replaces them in a UTF-8 list, so both sides of a
// name comparison have been through the same conversion.
std::string file_text(const fs::path& p) { return text::lossy_utf8(std::string(platform::file_name_of(p.native()))); }

// A name split at its last dot; no dot gives the whole name as stem.
struct Split {
  std::string_view stem;
  std::string_view suffix;
  bool has_dot = false;
};
// "backup.tar.001" gives "backup.tar" and "001". The parts are views into s, so s must outlive the
// result.
Split split_last_dot(std::string_view s) {
  const size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, dot), s.substr(dot + 1), true};
}

// e and v share their text up to a last dot at the same position.
bool same_up_to_last_dot(std::string_view v, std::string_view e) {
  const size_t vd = v.rfind('.');
  const size_t ed = e.rfind('.');
  // Testing vd alone for npos is enough, because the positions must also be equal.
  return vd != std::string_view::npos && vd == ed && v.substr(0, vd) == e.substr(0, ed);
}

// "NAME.partN" cut at its last ".part": NAME, and whether N is all digits.
std::optional<std::string_view> part_lead(std::string_view stem) {
  const size_t at = stem.rfind(".part");
  if (at == std::string_view::npos) return std::nullopt;
  // The digits start 5 characters on, after ".part". "game.part01" yields "game"; "game.part"
  // yields nothing, since all_digits refuses an empty string.
  if (!all_digits(stem.substr(at + 5))) return std::nullopt;
  return stem.substr(0, at);
}

// Any failure gives nullopt, which makes verify_volumes go on to the next candidate instead of
// reporting an error.
std::optional<std::string> read_small_file(const fs::path& p) {
  int fd;
  // O_NONBLOCK keeps the open from waiting if the path is a FIFO; what was opened is checked
  // afterwards.
  fd = platform::retry_eintr([&] { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) return std::nullopt;
  platform::Fd owned(fd);
  struct stat st;
  // fstat asks about the open descriptor, so the type and size belong to the very file that is
  // read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > MAX_SFV_BYTES)
    return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = platform::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow after fstat, so the limit is applied again to what was really read.
    if (out.size() > MAX_SFV_BYTES) return std::nullopt;
  }
  return out;
}

bool is_regular(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// stat follows links, so a link whose target is gone counts as missing.
bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// With duplicate names the first line wins. The pointer refers into entries and is valid only
// while that vector is unchanged.
const SfvEntry* lookup(const std::vector<SfvEntry>& entries, std::string_view name) {
  for (const SfvEntry& e : entries)
    if (ascii_equal_folded(e.name, name)) return &e;
  return nullptr;
}

std::string hex8(uint32_t v) {
  static const char* digits = "0123456789abcdef";
  std::string s(8, '0');
  // Filled from the right, so leading zeros stay: 0x1F becomes "0000001f".
  for (int i = 7; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = digits[v & 0xF];
  return s;
}

// Reads one volume front to back and returns its CRC-32.
Result<uint32_t> volume_crc(storage::ArchiveStorage& s, size_t index, const fs::path& path,
                            const std::function<bool()>& cancel, std::vector<uint8_t>& buf) {
  // Closes only a descriptor opened here; for the already open first volume it stays empty.
  platform::Fd own;
  int fd = -1;
  std::shared_ptr<storage::FirstVolume> first;
  if (index == 0 && s.first_volume && s.first_volume->file.fd() >= 0) {
    // The shared pointer keeps the open first volume alive for the whole read.
    first = s.first_volume;
    fd = first->file.fd();
  } else {
    int o;
    o = platform::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
    if (o < 0) return fail(Error::last_os_error().context("opening {} to verify CRC-32. Nothing was modified", path));
    own.reset(o);
    fd = o;
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode was wanted for the open only; the reads below should wait for data.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  uint32_t crc = 0;
  uint64_t offset = 0;
  for (;;) {
    // Asked once per block, before the read, so a cancel takes effect without finishing the
    // volume.
    if (cancel && cancel()) return fail("SFV verification cancelled. Nothing was modified");
    ssize_t n;
    if (first) {
      std::shared_lock g(first->lock);
      // This descriptor is shared with other users of the storage. pread takes its own offset and
      // leaves the file position alone, and the lock is held for one block at a time.
      n = platform::retry_eintr([&] { return ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset)); });
    } else {
      n = platform::retry_eintr([&] { return ::read(fd, buf.data(), buf.size()); });
    }
    if (n < 0) return fail(Error::last_os_error().context("reading {}. Nothing was modified", path));
    if (n == 0) break;
    // The running value is passed back in, so the result covers the whole volume whatever sizes
    // the reads return.
    crc = crc32_update(crc, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    offset += static_cast<uint64_t>(n);
    if (s.stats) s.stats->bytes_read.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace

bool ascii_equal_folded(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::vector<SfvEntry> parse_lines(std::string_view text) {
  std::vector<SfvEntry> out;
  size_t pos = 0;
  // pos may equal the size: text ending in a newline gives one last empty line, which is skipped.
  // After the final line pos is size + 1, which ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (line.starts_with(BOM)) line.remove_prefix(BOM.size());
    line = trim(line);
    if (line.empty() || line.front() == ';') continue;
    // The checksum follows the last blank, so names may contain spaces: "my game.rar 0000001F"
    // gives "my game.rar" and 31.
    const size_t cut = line.find_last_of(" \t");
    if (cut == std::string_view::npos) continue;
    const auto crc = parse_crc(trim(line.substr(cut + 1)));
    if (!crc) continue;
    std::string_view name = trim(line.substr(0, cut));
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
    if (name.empty()) continue;
    // Both separators count, so "dir\game.r00" and "dir/game.r00" each give "game.r00". A name
    // that ends in a separator leaves nothing and is skipped.
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    if (name.empty()) continue;
    out.push_back(SfvEntry{std::string(name), *crc});
  }
  return out;
}

bool names_volume_of_set(std::string_view first, std::string_view entry) {
  // The Split views below point into these lowered copies, so both must stay alive until the
  // return.
  const std::string v = ascii_lowered(first);
  const std::string e = ascii_lowered(entry);
  if (e == v) return true;
  const Split vs = split_last_dot(v);
  if (!vs.has_dot) return false;
  const Split es = split_last_dot(e);

  // Numbered: backup.tar.001
  if (vs.suffix.size() >= 3 && all_digits(vs.suffix) && vs.stem.find('.') != std::string_view::npos) {
    if (!same_up_to_last_dot(v, e) || !all_digits(es.suffix)) return false;
    // A longer number is accepted only without a leading zero. For a first volume ending in .001,
    // ".1000" belongs to the set and ".0010" does not.
    return es.suffix.size() == vs.suffix.size() || (es.suffix.size() > vs.suffix.size() && es.suffix[0] != '0');
  }
  if (vs.suffix.size() != 3) return false;

  // Split ZIP: game.z01 ... game.zip
  if (vs.suffix == "z01" && !vs.stem.empty()) {
    if (!same_up_to_last_dot(v, e)) return false;
    const std::string_view x = es.suffix;
    if (x == "zip") return true;
    // "z02" and "z99" belong, "z00" does not. From three digits on the first may not be 0, so
    // "z100" passes and "z010" fails.
    if (x.size() == 3 && x[0] == 'z' && all_digits(x.substr(1))) return x.substr(1) != "00";
    if (x.size() >= 4 && x[0] == 'z' && all_digits(x.substr(1))) return x[1] != '0';
    return false;
  }

  // RAR volumes.
  if (vs.suffix == "rar") {
    if (const auto lead = part_lead(vs.stem)) {
      if (!e.ends_with(".rar")) return false;
      const std::string_view rest = std::string_view(e).substr(0, e.size() - 4);
      const auto elead = part_lead(rest);
      // Only the text before ".part" is compared, not the width of the number: "game.part1.rar"
      // and "game.part02.rar" count as one set.
      return elead && *elead == *lead;
    }
    if (!es.has_dot || es.stem != vs.stem || es.suffix.size() != 3) return false;
    // Beside "game.rar" this accepts "game.r00" to "game.r99", then "game.s00" and so on up to
    // "game.z99".
    return es.suffix[0] >= 'r' && es.suffix[0] <= 'z' && all_digits(es.suffix.substr(1));
  }
  return false;
}

// For "backup.tar.001" the order includes backup.tar.001.sfv, backup.tar.sfv and backup.sfv. A
// path can appear twice; the second try then merely repeats the first.
std::vector<fs::path> candidate_files(const fs::path& first_volume) {
  std::vector<fs::path> out;
  const std::string_view name = platform::file_name_of(first_volume.native());
  const auto parent = platform::parent_of(first_volume.native());
  const fs::path folder = parent ? fs::path(*parent) : fs::path();
  auto in_folder = [&](const std::string& n) { return folder.empty() ? fs::path(n) : folder / n; };
  if (!name.empty()) out.push_back(in_folder(std::string(name) + ".sfv"));
  {
    fs::path p = first_volume;
    p.replace_extension("sfv");
    out.push_back(p);
  }
  if (const auto last = storage::split_zip_last_name(first_volume))
    out.push_back(in_folder(std::string(platform::file_name_of(last->native())) + ".sfv"));
  if (text::is_valid_utf8(name)) {
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
      const std::string_view shorter = name.substr(0, dot);
      out.push_back(in_folder(std::string(shorter) + ".sfv"));
      const size_t dot2 = shorter.rfind('.');
      if (dot2 != std::string_view::npos) out.push_back(in_folder(std::string(shorter.substr(0, dot2)) + ".sfv"));
    }
  }
  return out;
}

Result<Outcome> verify_volumes(storage::ArchiveStorage& s, const std::function<bool()>& cancel) {
  // NothingApplied is a success: the caller learns that no comparison took place.
  if (s.handed_over || s.sfv_verified.load() || !s.volumes || s.volumes->empty()) return NothingApplied{};
  const storage::VolumeTable& table = *s.volumes;
  const fs::path& first = table.front().path;
  std::vector<std::string> volume_names;
  for (const auto& row : table) volume_names.push_back(file_text(row.path));

  // The first candidate that is a readable regular file with a usable line
  // naming one of our volumes.
  std::optional<fs::path> chosen;
  std::vector<SfvEntry> entries;
  for (const fs::path& candidate : candidate_files(first)) {
    if (!is_regular(candidate)) continue;
    const auto bytes = read_small_file(candidate);
    if (!bytes) continue;
    auto parsed = parse_lines(sfv::decode_text(*bytes));
    if (parsed.empty()) continue;
    // A list that names none of the open volumes is about something else, so the search goes on.
    bool names_one = false;
    for (const SfvEntry& e : parsed)
      for (const std::string& v : volume_names)
        if (ascii_equal_folded(e.name, v)) names_one = true;
    if (!names_one) continue;
    chosen = candidate;
    entries = std::move(parsed);
    break;
  }
  if (!chosen) return NothingApplied{};
  const std::string sfv_name = file_text(*chosen);
  const std::string& first_name = volume_names.front();
  const auto parent = platform::parent_of(first.native());
  const fs::path folder = parent ? fs::path(*parent) : fs::path();

  // Listed volumes of this set that are not open.
  for (const SfvEntry& e : entries) {
    // Lines about other files are ignored, so one list may cover more than this set.
    if (!names_volume_of_set(first_name, e.name)) continue;
    bool open = false;
    for (const std::string& v : volume_names)
      if (ascii_equal_folded(v, e.name)) open = true;
    if (open) continue;
    const fs::path there = folder.empty() ? fs::path(e.name) : folder / e.name;
    // A listed volume that is absent is reported by name. If it exists but is not open, the set
    // broke off before it, and the messages below name the gap.
    if (!path_exists(there)) return fail("{} listed in {} is missing. Nothing was modified", e.name, sfv_name);
    // The open volumes take positions 0 to count - 1, so count asks for the name of the next one.
    const uint64_t count = table.size();
    std::optional<fs::path> next = (storage::is_split_zip_part(first) && count > 1)
                                       ? storage::split_zip_part_name(first, count)
                                       : storage::numbered_volume_name(first, count);
    if (next)
      return fail("{} listed in {} comes after {}, which is missing. Nothing was modified", e.name, sfv_name,
                  file_text(*next));
    return fail("{} listed in {} comes after a missing volume. Nothing was modified", e.name, sfv_name);
  }

  // Done before any volume is read, so an incomplete list fails at once.
  for (const std::string& v : volume_names)
    if (!lookup(entries, v)) return fail("{} has no checksum in {}. Nothing was modified. {}", v, sfv_name, ADVICE);

  uint64_t total = 0;
  for (const auto& row : table) total = add_sat(total, row.length);
  if (s.stats) {
    s.stats->bytes_read.store(0);
    s.stats->total.store(total);
  }

  // The size must not be 0: a read of 0 bytes returns 0, which volume_crc takes as the end of the
  // file.
  std::vector<uint8_t> buf(BLOCK);
  for (size_t i = 0; i < table.size(); ++i) {
    // Cannot be null, because the loop above found a line for each volume name.
    const SfvEntry* entry = lookup(entries, volume_names[i]);
    const uint32_t computed = TRY(volume_crc(s, i, table[i].path, cancel, buf));
    if (computed != entry->crc)
      return fail("{} does not match its CRC-32 in {} (expected {}, computed {}). Nothing was modified. {}",
                  volume_names[i], sfv_name, hex8(entry->crc), hex8(computed), ADVICE);
  }
  // Reached only when all volumes matched. After an error or a cancel the flag stays unset and the
  // next call starts over.
  s.sfv_verified.store(true);
  return Verified{*chosen};
}

}  // namespace kestrune::inline records::sfv
