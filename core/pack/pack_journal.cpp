/*
 * Writes the pack journal, reads it back and decides whether its content may be relied on. Writing
 * has two routes: `save` replaces the file with a single header line holding the full state, while
 * `write_record` frames one commit or kept entry in a buffer for the caller to append.
 * `check_version` is the way back: it parses the first line, has `load` fold the frames into the
 * same `Journal`, runs `check` on the result and compares it with this computer's pack record.
 * `journal_len` links the two sides, as the offset where the valid part of the file ends. The rest
 * are small helpers for ids, times and file metadata.
 */
#include "core/pack/pack_journal.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>
#include <set>

#include "core/base/crc32.hpp"
#include "core/base/text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal_record.hpp"
#include "core/records/state.hpp"

namespace kestrune::pack {

namespace journal {

namespace {

// A ZIP local header before its name: what an entry's span starts with.
constexpr uint64_t LOCAL_HEADER_LEN = 30;
// A frame starts with two u32 values: the payload length at offset 0 and the payload's CRC-32 at
// offset 4.
constexpr size_t FRAME_LEN = 8;

// Least significant byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02
// 01. The four bytes must already exist in `out`.
void put_u32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t get_u32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // The step through `uint8_t` matters where `char` is signed: a byte of 0x80 would otherwise be
  // sign-extended and set the higher bits too.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// Used for the header's list and for commit records, so an entry reads back the same from either.
// Unset members are left out, which the field table in `journal_records.cpp` has to allow.
void write_entry(std::string& out, const Entry& e) {
  json::Object o(out);
  json::field_str(o, "name", e.name);
  if (e.link) json::field_bool(o, "link", true);
  json::field_u64(o, "offset", e.offset);
  json::field_u32(o, "method", e.method);
  json::field_u64(o, "compressed", e.compressed);
  json::field_u64(o, "size", e.size);
  json::field_u32(o, "crc", e.crc);
  json::field_u32(o, "mode", e.mode);
  if (e.mtime) json::field_i64(o, "mtime", *e.mtime);
  if (e.zip64) json::field_bool(o, "zip64", true);
  o.key("source");
  kestrune::journal::write_identity(out, e.source);
  json::end_object(o);
}

void write_kept(std::string& out, const Kept& k) {
  json::Object o(out);
  json::field_str(o, "name", k.name);
  json::field_str(o, "why", k.why);
  if (k.same) json::field_bool(o, "same", true);
  json::end_object(o);
}

void write_folder(std::string& out, const Folder& f) {
  json::Object o(out);
  json::field_str(o, "name", f.name);
  json::field_u32(o, "mode", f.mode);
  if (f.mtime) json::field_i64(o, "mtime", *f.mtime);
  json::end_object(o);
}

template <class T, class W>
void write_list(json::Object& o, std::string_view key, const std::vector<T>& items, W write) {
  // The key goes through the object, but the array is appended straight to the string behind it,
  // so `write` must leave exactly one complete JSON value there.
  o.key(key);
  std::string& out = o.out();
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write(out, items[i]);
  }
  out += ']';
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ascii_space(char c) { return json_space(c) || c == '\f'; }

}  // namespace

// Builds the line in field order and fails if either path cannot be written as JSON. A stored
// field added to `Journal` has to be added here as well as in the header table and in
// `parse_header`, or it is lost on the next save.
Result<std::string> header_line(const Journal& j) {
  std::string out;
  json::Object o(out);
  json::field_str(o, "kind", j.kind);
  json::field_u32(o, "version", j.version);
  json::field_str(o, "id", j.id);
  TRY(json::field_path(o, "source", j.source));
  o.key("source_id");
  {
    json::Object id(out);
    json::field_u64(id, "file", j.source_id.file);
    json::field_u64(id, "volume", j.source_id.volume);
    json::end_object(id);
  }
  if (j.own) {
    o.key("own");
    json::Object own(out);
    json::field_u32(own, "mode", j.own->mode);
    if (j.own->mtime) json::field_i64(own, "mtime", *j.own->mtime);
    json::end_object(own);
  }
  TRY(json::field_path(o, "archive", j.archive));
  json::field_str(o, "method", j.method);
  json::field_u32(o, "level", j.level);
  if (j.zip64) json::field_bool(o, "zip64", true);
  json::field_u64(o, "committed_len", j.committed_len);
  write_list(o, "entries", j.entries, write_entry);
  write_list(o, "folders", j.folders, write_folder);
  write_list(o, "kept", j.kept, write_kept);
  if (j.done) json::field_bool(o, "done", true);
  if (j.final_len) json::field_u64(o, "final_len", *j.final_len);
  if (j.restoring) json::field_bool(o, "restoring", true);
  if (j.adopted) json::field_bool(o, "adopted", true);
  if (j.extracted) json::field_bool(o, "extracted", true);
  json::end_object(o);
  // This newline separates the header from the frames. `check_version` cuts at the first one in
  // the file, so the JSON before it must stay on one line.
  out += '\n';
  return out;
}

Result<void> save(Journal& j, const fs::path& path) {
  // Cleared before anything can fail: after a failed save the journal has no known valid length,
  // so no record may be appended on the strength of the old one.
  j.journal_len.reset();
  j.appended = false;
  const std::string line = TRY(header_line(j));
  TRYC(platform::write_file_atomically(path, line, reads_as_journal), "saving {}", platform::to_string(path));
  // The newline is counted, so this is the offset where the first frame belongs. Entries loaded
  // from earlier frames are now part of the header line, and the file holds no frames.
  j.journal_len = line.size();
  return {};
}

Result<void> flush(const fs::path& path) {
  auto flushed = [&]() -> Result<void> {
    const platform::Fd fd = TRY(platform::open_regular_nofollow(path));
    TRY(sync_file(fd.get()));
    const fs::path above = path.parent_path();
    // A bare file name has an empty parent path, which stands for the current directory and cannot
    // be opened as "".
    return platform::sync_dir(above.empty() ? fs::path(".") : above);
  };
  TRYC(flushed(), "flushing {}", platform::to_string(path));
  return {};
}

Result<void> write_record(std::string& buffer, const Record& record) {
  const size_t at = buffer.size();
  // Reserves the frame head, because length and CRC are known only once the payload is written. A
  // payload of 200 bytes makes the buffer grow by 208.
  buffer.append(FRAME_LEN, '\0');
  if (const auto* c = std::get_if<Commit>(&record)) {
    buffer += "{\"commit\":";
    json::Object o(buffer);
    json::field_u64(o, "committed_len", c->committed_len);
    o.key("entry");
    write_entry(buffer, c->entry);
    json::end_object(o);
  } else {
    buffer += "{\"kept\":";
    write_kept(buffer, std::get<Kept>(record));
  }
  buffer += '}';
  const size_t n = buffer.size() - at - FRAME_LEN;
  if (n > std::numeric_limits<uint32_t>::max()) {
    // Takes the partial frame off again, so that records already in the buffer stay usable.
    buffer.resize(at);
    return fail("a journal record too large");
  }
  // Taken after the last append, since growing the string could move its bytes. `put_u32`
  // overwrites in place and leaves the view valid.
  const std::string_view payload(buffer.data() + at + FRAME_LEN, n);
  put_u32(buffer, at, static_cast<uint32_t>(n));
  put_u32(buffer, at + 4, crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(payload.data()), n)));
  return {};
}

// Walks the frames and returns the offset just past the last good one. From `start` 100, a frame
// with 50 payload bytes moves `at` to 158; if only 5 bytes follow, 158 is returned. On a fault `j`
// may already hold earlier records, so the caller must discard it.
std::expected<uint64_t, std::string> load(Journal& j, std::string_view bytes, uint64_t start) {
  uint64_t at = start;
  // The first test protects the unsigned subtraction in the second, which would wrap if `start`
  // lay past the end.
  while (at <= bytes.size() && bytes.size() - at >= FRAME_LEN) {
    const uint32_t n = get_u32(bytes, at);
    const uint32_t crc = get_u32(bytes, at + 4);
    // Zero is refused as a length because a tail of zero bytes would otherwise pass as an empty
    // record with a matching CRC, 0 being the CRC-32 of nothing.
    if (n == 0 || bytes.size() - at - FRAME_LEN < n) break;
    const std::string_view payload = bytes.substr(at + FRAME_LEN, n);
    if (crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(payload.data()), n)) != crc) break;
    auto rec = json::decode_record(payload, parse_record);
    // The CRC matched, so these are the bytes that were framed and not a torn write. That makes it
    // a fault, where a bad length or CRC merely ends the reading.
    if (!rec) return std::unexpected(std::string("a record it cannot read"));
    if (auto* k = std::get_if<Kept>(&*rec)) {
      j.kept.push_back(std::move(*k));
    } else {
      Commit& c = std::get<Commit>(*rec);
      // An equal length is accepted; only a smaller one is a fault.
      if (c.committed_len < j.committed_len) return std::unexpected(std::string("a commit that goes back"));
      j.committed_len = c.committed_len;
      j.entries.push_back(std::move(c.entry));
    }
    at += FRAME_LEN + n;
  }
  return at;
}

// Accepts relative names with `/` between non-empty parts, none of them "." or "..". "a/b" passes;
// "", "/a", "a//b" and "a/" fail because one part is empty. Folder names therefore carry no
// trailing slash.
bool valid_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.find(':') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return false;
  size_t i = 0;
  for (;;) {
    const size_t slash = name.find('/', i);
    const std::string_view part = name.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    i = slash + 1;
  }
}

// Runs on the header and frames together, and stops at the first rule broken. The sets hold views
// into the names in `j`, so nothing is copied.
std::optional<std::string> check(const Journal& j) {
  if (!(j.method == "deflate" && j.level >= 1 && j.level <= 9) && !(j.method == "store" && j.level == 0))
    return "an unknown method";
  std::set<std::string_view> names;
  uint64_t end = 0;
  for (const Entry& e : j.entries) {
    if (!valid_name(e.name)) return text::format("the name '{}'", e.name);
    if (!names.insert(e.name).second) return text::format("'{}' listed twice", e.name);
    // Entries must be listed in archive order and may leave gaps. An entry at 0 with a 5-byte name
    // and 100 compressed bytes ends no earlier than 30 + 5 + 100 = 135, so the next may start at
    // 135 but not at 134.
    if (e.offset < end) return text::format("'{}' overlaps the entry before it", e.name);
    uint64_t next = 0;
    // Every addition is checked, because a sum that wrapped would give a small end and let
    // overlapping entries pass.
    if (__builtin_add_overflow(e.offset, LOCAL_HEADER_LEN, &next) ||
        __builtin_add_overflow(next, static_cast<uint64_t>(e.name.size()), &next) ||
        __builtin_add_overflow(next, e.compressed, &next))
      return text::format("the size of '{}'", e.name);
    end = next;
  }
  if (j.committed_len < end) return std::string("entries past the committed length");
  std::set<std::string_view> kept;
  for (const Kept& k : j.kept) {
    // Both lists are complete by now, so it does not matter whether the kept record came before or
    // after its commit.
    if (!names.contains(k.name)) return text::format("'{}' kept but not packed", k.name);
    if (!kept.insert(k.name).second) return text::format("'{}' kept twice", k.name);
  }
  std::set<std::string_view> folders;
  for (const Folder& f : j.folders) {
    if (!valid_name(f.name)) return text::format("the folder name '{}'", f.name);
    // Folders and entries share one set of names: a folder may not repeat an entry's name either.
    if (names.contains(f.name) || !folders.insert(f.name).second) return text::format("'{}' listed twice", f.name);
  }
  if (j.extracted && !(j.done && j.restoring)) return std::string("an extraction back that was never started");
  // A final length belongs to a finished archive and must cover what was committed. With
  // `committed_len` 500 and `done` set, 620 fits and 480 or none does not; without `done`, having
  // one at all is the fault.
  const bool fits = (j.done || j.extracted) ? (j.final_len && *j.final_len >= j.committed_len) : !j.final_len;
  if (!fits) return std::string("a final length that does not fit");
  return std::nullopt;
}

json::Decoded<Journal> parse_header_line(std::string_view bytes) { return json::decode_record(bytes, parse_header); }

Error fault_error(const fs::path& journal_path, std::string_view fault) {
  return Error(text::format("{} does not describe an archive pack wrote ({}). Nothing was modified",
                            platform::to_string(journal_path), fault));
}

namespace {

// This computer's pack record names this pack: its archive, its folder and its id.
bool recorded_here(const Journal& j, const fs::path& archive) {
  // The journal must name the archive it was found beside, so one copied next to another archive
  // does not count as recorded. Any record that is missing, unreadable or undecodable likewise
  // gives false rather than an error.
  if (!platform::same_resolved_path(j.archive, archive)) return false;
  const std::optional<fs::path> record_path = state::pack_record_path(j.archive);
  if (!record_path) return false;
  auto bytes = platform::read_whole_file(*record_path);
  if (!bytes) return false;
  auto record = state::decode_pack_record(*bytes);
  return record && platform::same_resolved_path(record->archive, j.archive) &&
         platform::same_resolved_path(record->source, j.source) && record->id == j.id;
}

// A JSON object whose member "kind" names a pack journal.
bool of_kind(const json::Value& v) {
  if (v.kind != json::Value::Kind::Object || v.members.empty()) return false;
  const json::Value* kind = v.find("kind");
  return kind && kind->kind == json::Value::Kind::String && kind->string == KIND;
}

bool version_readable(const json::Value& v) {
  const json::Value* version = v.find("version");
  // Older versions are accepted too: with `VERSION` at 2, a 1 passes and a 3 does not.
  return version && version->kind == json::Value::Kind::Unsigned && version->unsigned_value <= VERSION;
}

}  // namespace

// Looks at the first line alone, or at all the bytes when there is no newline; frames after it are
// not examined.
bool reads_as_journal(std::string_view bytes) {
  const std::string_view line = bytes.substr(0, bytes.find('\n'));
  auto value = json::decode_record(line, [](json::Reader& r) { return r.value(); });
  return value && of_kind(*value) && version_readable(*value) && parse_header_line(line);
}

Result<std::optional<Loaded>> check_version(const PackPaths& paths) {
  const fs::path& path = paths.journal;
  if (!TRY(path_exists(path))) return std::optional<Loaded>{};
  auto opened = platform::open_regular_nofollow(path);
  if (!opened) return fail(std::move(opened.error()).context("reading {}", platform::to_string(path)));
  const std::string bytes = TRYC(platform::read_to_end(opened->get()), "reading {}", platform::to_string(path));
  const size_t newline = bytes.find('\n');
  const std::string_view line = std::string_view(bytes).substr(0, newline);

  // Decoded as a plain value first, so that kind and version can be judged before the strict field
  // tables apply. A journal from a newer version can then be reported as such even if its fields
  // have changed.
  auto value = json::decode_record(line, [](json::Reader& r) { return r.value(); });
  if (!value || !of_kind(*value)) return fail(journal_unreadable_error(path));
  if (!version_readable(*value))
    return fail(text::format(
        "{} was written by a newer version of Kestrune. Update Kestrune to go on with this pack. Nothing was modified",
        platform::to_string(path)));
  auto parsed = parse_header_line(line);
  if (!parsed) return fail(journal_unreadable_error(path));
  Journal j = std::move(*parsed);

  if (newline != std::string::npos) {
    const std::string_view rest = std::string_view(bytes).substr(newline + 1);
    // In version 1 only whitespace may follow the header. `journal_len` stays unset, so the next
    // commit saves the file whole instead of appending frames to an old header.
    if (j.version == 1) {
      for (char c : rest)
        if (!ascii_space(c)) return fail(journal_unreadable_error(path));
    } else {
      // The whole file is passed with an offset, not `rest`, so the end returned is a file offset
      // and can be stored as `journal_len` directly.
      auto end = load(j, bytes, newline + 1);
      if (!end) return fail(fault_error(path, end.error()));
      j.journal_len = *end;
      j.appended = *end > newline + 1;
    }
  }
  // Raised only after the branch above has used the version that was read; the next save then
  // writes the current one.
  j.version = VERSION;
  if (auto fault = check(j)) return fail(fault_error(path, *fault));
  Loaded loaded{std::move(j), false};
  // Reads from `loaded.journal` because `j` has been moved from.
  loaded.recorded_here = recorded_here(loaded.journal, paths.archive);
  return std::optional<Loaded>(std::move(loaded));
}

}  // namespace journal

Error journal_unreadable_error(const fs::path& journal_path) {
  return Error(text::format("{} is not a journal of a pack this version can read. Nothing was modified",
                            platform::to_string(journal_path)));
}

// One generator serves the process, seeded once from eight words of the system's random device.
// The lock is needed because drawing a number changes its state.
uint64_t random_u64() {
  static std::mutex mutex;
  static std::mt19937_64 source = [] {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seed);
  }();
  std::lock_guard lock(mutex);
  return source();
}

std::string new_pack_id() {
  // Room for 32 digits and the closing zero. The padding to 16 digits per half keeps the length
  // fixed: a half of 0xff prints as 00000000000000ff.
  char digits[33];
  std::snprintf(digits, sizeof digits, "%016llx%016llx", static_cast<unsigned long long>(random_u64()),
                static_cast<unsigned long long>(random_u64()));
  return digits;
}

std::optional<int64_t> unix_seconds(const std::optional<archive::Time>& t) {
  // A nanosecond part of a full second or more is not a valid time and counts as unknown. A
  // quarter second before 1970 is held as second -1 plus 750,000,000 ns, and gives -1.
  if (!t || t->nsec >= 1'000'000'000) return std::nullopt;
  // Before 1970 the seconds are the whole second below the time, the
  // nanoseconds counted up from it: already rounded towards the past.
  return t->sec;
}

Result<uint64_t> final_length(const journal::Journal& j) {
  if (!j.final_len) return fail("the journal holds no final length");
  return *j.final_len;
}

Result<struct stat> metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return fail(Error::last_os_error().context("reading {}", platform::to_string(path)));
  return st;
}

}  // namespace kestrune::pack
