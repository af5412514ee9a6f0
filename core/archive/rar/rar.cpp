#include "core/archive/rar/rar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>

#include "core/archive/entry_path.hpp"
#include "core/archive/io/adapters.hpp"
#include "core/archive/io/volumes.hpp"
#include "core/archive/names.hpp"
#include "core/archive/rar/crypt.hpp"
#include "core/base/display_text.hpp"
#include "core/base/text.hpp"
#include "core/base/worker.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline archive::rar {

namespace {

constexpr uint64_t MAX_LINK_DATA = 65536;
constexpr uint64_t MAX_DICTIONARY = uint64_t{1} << 32;
constexpr size_t DRAIN = 8192;
// Files up to this size are decoded whole before the engine reads them.
constexpr uint64_t HELD_WHOLE = 262144;

// An absolute Windows path begins with backslash, two question marks,
// backslash (or the same with slashes).
bool windows_absolute(std::string_view s) {
  return s.starts_with(
             "\\?"
             "?\\") ||
         s.starts_with(
             "/?"
             "?/");
}

std::string shown(std::string_view name) { return display_text::escape_controls(text::lossy_utf8(name)); }

std::string advice(bool resuming, std::string_view tool) {
  if (resuming) return text::format("Run `kestrune restore` on it, then {} can extract what is left", tool);
  return text::format("The archive was not modified; {} can extract it", tool);
}

std::vector<fs::path> volume_paths_of(const storage::ArchiveStorage& s) {
  std::vector<fs::path> out;
  for (const auto& [path, length] : storage::volume_paths(s)) out.push_back(path);
  return out;
}

// A link target stored as the file's data (RAR 4), through the header
// walk's reader of stored data.
Result<std::optional<std::vector<uint8_t>>> read_link_data(const storage::ArchiveStorage& s, const RarFile& f) {
  storage::StorageReader r = storage::new_reader(s);
  return read_stored_checked(r, StoredData{f.parts, f.name, f.crc});
}

Result<void> check_links(const storage::ArchiveStorage& s, const std::vector<RarFile>& files) {
  for (const RarFile& f : files) {
    LinkTarget t = link_target(f);
    std::optional<std::string> target;
    if (auto* bytes = std::get_if<std::vector<uint8_t>>(&t)) {
      target = std::string(bytes->begin(), bytes->end());
    } else if (std::holds_alternative<DataTarget>(t)) {
      auto stored = TRY(read_link_data(s, f));
      if (!stored) continue;  // the CRC fails: the extraction tells it
      target = std::string(stored->begin(), stored->end());
    } else {
      continue;
    }
    auto checked = check_link_target(*target);
    if (!checked)
      return fail(
          std::move(checked.error())
              .context("'{}' is a symbolic link that cannot be made, so the archive was not modified", shown(f.name)));
  }
  return {};
}

archive::UnitTable units_of(const std::vector<RarFile>& files, const std::vector<archive::UnitEntry>& entries,
                            bool solid) {
  archive::UnitTable units;
  if (files.empty()) return units;
  if (solid) {
    bool encrypted = std::any_of(files.begin(), files.end(), [](const RarFile& f) { return f.encrypted; });
    units.add_unit(files.front().header_pos, 0, encrypted);
    for (const archive::UnitEntry& e : entries) units.add_entry(e);
    return units;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    units.add_unit(files[i].header_pos, i, needs_password(files[i]));
    units.add_entry(entries[i]);
  }
  return units;
}

// The walk's error for one volume, as opening reports it; `cut_here`: the
// extraction in place has cut this volume, so its end is where Kestrune left
// it.
Error volume_error(Error e, const fs::path& path, const std::vector<fs::path>& paths, bool resuming,
                   bool cut_here = false) {
  if (find<PasswordNeeded>(e) || find<WrongPassword>(e)) return e;
  // Every header below the cut read cleanly when the extraction started, and
  // Kestrune cuts only where a header starts, so one that does not read now
  // is a change, such as bytes added at the end.
  if (resuming && !find<Mismatch>(e) && !find<Unsupported>(e) && (cut_here || !find<Cut>(e)))
    return std::move(e).context("{} has grown or changed since extraction started and will not be modified; reading it",
                                path);
  if (find<Cut>(e))
    return Error::wrap(
        Damaged{}, Error(text::format("{} is cut short, like a download that stopped early. {}", path,
                                      resuming ? "Put a whole copy of it in its place and run the same command again"
                                               : "Download it again. Nothing was modified")));
  if (find<Mismatch>(e)) return foreign_volume_error(paths, e, resuming);
  if (find<Unsupported>(e)) return std::move(e).context("reading {}", path);
  return Error::wrap(Damaged{}, std::move(e)).context("reading {}", path);
}

// Numbered pieces (NAME.rar.001, NAME.rar.002, ...) of one RAR file, told
// apart from RAR volumes given such names by the second piece's first bytes.
bool cut_in_pieces(storage::StorageReader& r, const storage::VolumeTable& volumes, const std::vector<fs::path>& paths,
                   uint64_t held) {
  if (volumes.size() < 2 || volumes[1].start >= held || !storage::parse_numbered_name(paths.front()) ||
      storage::detect_volume_scheme(paths.front()))
    return false;
  const Volume second{r, volumes[1].start, std::min(volumes[1].length, held - volumes[1].start)};
  const auto head = read_bytes_at(second, 0, 6);
  return !head || std::string_view(reinterpret_cast<const char*>(head->data()), head->size()) != "Rar!\x1a\x07";
}

// UnRAR opens an archive by its name and reads that one file, so it cannot
// read a RAR file cut into pieces as they lie.
Error pieces_refusal(const std::vector<fs::path>& paths) {
  const auto name = [](const fs::path& p) { return text::lossy_utf8(p.filename().native()); };
  const fs::path whole = storage::parse_numbered_name(paths.front())->stem;
  return Error::wrap(
      Unsupported{},
      Error(text::format("{} is one piece of a RAR archive cut into {} numbered pieces. Kestrune reads RAR archives "
                         "through UnRAR, which reads only whole files, so it cannot read the pieces as they are. Join "
                         "them in order into one file, such as with `cat {} {} ... > {}`, and open that. Nothing was "
                         "modified",
                         paths.front(), paths.size(), name(paths[0]), name(paths[1]), name(whole))));
}

}  // namespace

// ---- Files and names ----

bool is_link(const RarFile& f) { return f.unix_symlink || (f.rar5 && f.link_kind != 0); }

// An encrypted file of 0 bytes is made without its password only when its
// packed data is no more than the one AES block that rar pads nothing to:
// its recorded size alone is not trusted.
bool needs_password(const RarFile& f) {
  constexpr uint64_t AES_BLOCK = 16;
  if (!f.encrypted || f.directory) return false;
  uint64_t packed = 0;
  for (const auto& part : f.parts) packed += std::min(part.second, AES_BLOCK + 1);
  return f.unpacked_size > 0 || packed > AES_BLOCK;
}

LinkTarget link_target(const RarFile& f) {
  if (!f.rar5) {
    if (!f.unix_symlink || f.directory) return NoLink{};
    if (f.parts.size() == 1 && f.unpacked_size >= 1 && f.unpacked_size <= MAX_LINK_DATA &&
        f.unpacked_size == f.parts.front().second && !f.encrypted && f.crc && !f.cut_short)
      return DataTarget{};
    return NoLink{};
  }
  // RAR 5 says what a link is in its redirection record, whatever the host's
  // mode bits: a Windows link carries none.
  if (!f.link_target || f.link_target->empty()) return NoLink{};
  const std::vector<uint8_t>& t = *f.link_target;
  if (f.link_kind == LINK_UNIX) return t;
  if (f.link_kind == LINK_WINDOWS) {
    std::string s(t.begin(), t.end());
    if (windows_absolute(s)) return NoLink{};
    std::replace(s.begin(), s.end(), '\\', '/');
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  return NoLink{};
}

std::string unify_separators(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

namespace {

// The name as its paths are read: RAR5 separates with "/" alone.
std::string judged_name(const RarFile& f, std::string_view name) {
  std::string n(name);
  if (f.rar5) std::replace(n.begin(), n.end(), '\\', '_');
  return n;
}

std::optional<std::string> relative_name(const RarFile& f, std::string_view name) {
  return archive::entry_relative_path(judged_name(f, name));
}

}  // namespace

Result<archive::UnitEntry> entry_path(const RarFile& f) {
  auto rel = relative_name(f, f.name);
  if (!rel) return fail(Error(archive::refused_name_text(judged_name(f, f.name), shown(f.name))));
  archive::UnitEntry e;
  e.path = std::move(*rel);
  e.mode = f.mode;
  e.mtime = f.mtime;
  if (f.directory && !is_link(f)) {
    e.kind = archive::EntryKind::Folder;
    return e;
  }
  LinkTarget t = link_target(f);
  if (auto* bytes = std::get_if<std::vector<uint8_t>>(&t)) {
    e.kind = archive::EntryKind::Link;
    e.size = bytes->size();
    e.link_target = std::string(bytes->begin(), bytes->end());
  } else if (std::holds_alternative<DataTarget>(t)) {
    e.kind = archive::EntryKind::Link;
    e.size = f.unpacked_size;
  } else {
    e.kind = archive::EntryKind::File;
    e.size = f.unpacked_size;
  }
  return e;
}

namespace {

std::string decoded_legacy(NameEncoding e, std::string_view raw) {
  return e == NameEncoding::Cp437 ? names::decode_default(raw) : names::decode_name(e, raw).text;
}

// UnRAR's name with the bytes it mapped taken back and read as the file's
// name was; any other name as it is.
std::string as_read(const RarFile& f, std::string_view reported) {
  static constexpr std::string_view MARK = "\xEF\xBF\xBE";  // U+FFFE
  if (!f.name_encoding || reported.find(MARK) == std::string_view::npos) return std::string(reported);
  std::string bytes;
  for (size_t i = 0; i < reported.size();) {
    if (reported.substr(i, 3) == MARK) {
      i += 3;
      continue;
    }
    // U+E080 to U+E0FF: EE, then 82 or 83, then a continuation byte.
    const auto b = [&](size_t k) { return static_cast<uint8_t>(reported[i + k]); };
    if (i + 2 < reported.size() && b(0) == 0xEE && (b(1) == 0x82 || b(1) == 0x83) && (b(2) & 0xC0) == 0x80) {
      bytes.push_back(static_cast<char>(((b(1) & 0x3F) << 6) | (b(2) & 0x3F)));
      i += 3;
      continue;
    }
    bytes.push_back(reported[i++]);
  }
  return text::is_valid_utf8(bytes) ? bytes : decoded_legacy(*f.name_encoding, bytes);
}

}  // namespace

bool same_entry_name(const RarFile& f, std::string_view reported) {
  auto a = relative_name(f, f.name);
  const std::string read = as_read(f, reported);
  // Mostly UnRAR reports the very name: that one gives the same path.
  if (read == f.name) return a.has_value();
  auto b = relative_name(f, read);
  return a && b && *a == *b;
}

std::optional<NameEncoding> decode_legacy_names(std::vector<RarFile>& files, std::optional<NameEncoding> requested) {
  std::vector<std::string> legacy;
  for (const RarFile& f : files)
    if (f.legacy_name) legacy.push_back(*f.legacy_name);
  if (legacy.empty()) return std::nullopt;
  const NameEncoding e = requested ? *requested : names::score_encoding(legacy);
  for (RarFile& f : files) {
    if (!f.legacy_name) continue;
    f.name = decoded_legacy(e, *f.legacy_name);
    f.name_encoding = e;
  }
  return e;
}

Result<std::vector<RarFile>> join_parts(const std::vector<RarEntry>& entries, bool resuming) {
  std::vector<RarFile> files;
  const RarEntry* previous = nullptr;
  for (const RarEntry& e : entries) {
    if (!e.split_before) {
      if (previous && previous->split_after)
        return fail(
            Error::of(Mismatch{e.volume, text::format("the volumes do not line up before '{}'", shown(e.name))}));
      RarFile f;
      f.parts.emplace_back(e.data_pos, e.packed_size);
      f.name = e.name;
      f.legacy_name = e.legacy_name;
      f.link_kind = e.link_kind;
      f.link_target = e.link_target;
      f.crc = e.crc;
      f.mode = e.unix_host ? std::optional<uint32_t>(e.attributes) : archive::windows_mode(e.attributes, e.directory);
      if (e.mtime) f.mtime = archive::Time{static_cast<int64_t>(*e.mtime), e.mtime_nsec};
      f.first_volume = f.last_volume = e.volume;
      f.header_pos = e.header_pos;
      f.unpacked_size = e.unpacked_size;
      f.dictionary = e.dictionary;
      f.password_check = e.password_check;
      f.rar5 = e.rar5;
      f.directory = e.directory;
      f.encrypted = e.encrypted;
      f.unix_symlink = e.unix_symlink;
      f.solid = e.solid;
      f.stored = e.stored;
      f.known_version = e.known_version;
      f.cut_short = e.cut_short;
      f.format_version = e.format_version;
      f.every_part_has_crc = e.crc.has_value();
      files.push_back(std::move(f));
    } else {
      if (!previous || !previous->split_after || files.empty())
        return fail(Error::of(Mismatch{
            e.volume, text::format("volume {} starts with the rest of '{}', but the volume before it does not end "
                                   "with its start",
                                   e.volume + 1, shown(e.name))}));
      RarFile& open = files.back();
      if (e.name != open.name || e.volume != open.last_volume + 1)
        return fail(Error::of(Mismatch{e.volume, text::format("the volumes do not line up at '{}'", shown(e.name))}));
      open.parts.emplace_back(e.data_pos, e.packed_size);
      open.last_volume = e.volume;
      open.cut_short = e.cut_short;
      if (!e.crc) open.every_part_has_crc = false;
    }
    previous = &e;
  }
  if (previous && previous->split_after && !resuming)
    return fail("the last volume ends in the middle of a file; a volume is missing");
  return files;
}

namespace {

// What a link that cannot be made is, in words.
std::string unsupported_link(const RarFile& f) {
  if (f.rar5) {
    const std::string target = f.link_target ? std::string(f.link_target->begin(), f.link_target->end()) : "";
    if (f.link_kind == LINK_HARD) return "a hard link";
    if (f.link_kind == LINK_FILE_COPY) return "a file reference (a copy of another file of the archive)";
    if (f.link_kind == LINK_JUNCTION) return "a junction";
    if (f.link_kind == LINK_WINDOWS && windows_absolute(target)) return "a Windows link to an absolute path";
  }
  return "";
}

}  // namespace

Result<void> check_supported(const std::vector<RarFile>& files, bool resuming, int unrar_interface) {
  for (const RarFile& f : files) {
    if (!is_link(f) || !std::holds_alternative<NoLink>(link_target(f))) continue;
    const std::string what = unsupported_link(f);
    if (!what.empty())
      return fail("'{}' is {}. RAR archives with those are not supported yet; symbolic links are. {}", shown(f.name),
                  what, advice(resuming, "WinRAR or unrar"));
    return fail(
        "'{}' is a hard link, a junction, a file reference, a Windows link to an absolute path, or an encrypted or "
        "split RAR 4 link. RAR archives with those are not supported yet; other symbolic links are. {}",
        shown(f.name), advice(resuming, "WinRAR or unrar"));
  }
  for (const RarFile& f : files)
    if (!f.known_version)
      return fail("'{}' is compressed with a RAR version this build of Kestrune cannot decode. {}", shown(f.name),
                  advice(resuming, "the latest WinRAR or unrar"));
  // RAR 7 writes its own compression version, which UnRAR 6 takes for
  // damage.
  for (const RarFile& f : files)
    if (f.rar5 && !f.directory && f.format_version == 1 && unrar_interface < 9)
      return fail(
          "'{}' is compressed with RAR 7, which the UnRAR library on this system (interface version {}) cannot "
          "decode. {}",
          shown(f.name), unrar_interface, advice(resuming, "WinRAR 7 or unrar 7"));
  for (const RarFile& f : files)
    if (f.dictionary > MAX_DICTIONARY)
      return fail(
          "'{}' is compressed with a {} GB dictionary, which needs that much memory to extract. Kestrune extracts RAR "
          "archives with dictionaries of up to 4 GB. {}",
          shown(f.name), f.dictionary >> 30,
          advice(resuming, "WinRAR 7 or unrar 7, on a computer with that much memory,"));
  return {};
}

bool header_agrees(const RarFile& f, const UnrarHeader& h) {
  if (((h.flags & DIRECTORY) != 0) != f.directory) return false;
  if (((h.flags & ENCRYPTED) != 0) != f.encrypted) return false;
  if (h.hash_type == 1 && f.crc && h.crc != *f.crc) return false;
  if (((h.flags & SOLID) != 0) != f.solid) return false;
  if (!f.directory && (h.unpacked_size != f.unpacked_size || h.pack_size != f.parts.front().second)) return false;
  return true;
}

namespace {

bool link_agrees(const RarFile& f, const UnrarHeader& h) {
  LinkTarget t = link_target(f);
  uint64_t want = 0;
  if (f.link_target) want = std::min<uint64_t>(f.link_kind, 0xFFFFFFFFu);
  else if (std::holds_alternative<DataTarget>(t)) want = 1;
  if (h.redir_type != want) return false;
  if (!f.link_target) return true;
  if (f.link_target->size() > 32767) return false;
  const std::string stored =
      text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(f.link_target->data()), f.link_target->size()));
  return unify_separators(h.redir_name) == unify_separators(stored);
}

std::string differs(const RarFile& f, std::string_view what) {
  return text::format(
      "UnRAR reads the name of '{}' differently ({}), so it cannot be extracted reliably. The archive "
      "was not modified",
      shown(f.name), what);
}

// UnRAR keeps the system's words for a volume it could not open to itself:
// the volume and its error, found by opening each one again. A failure that
// has passed by then is named by the volume UnRAR asked for, and is the
// system's, not the archive's: EIO stands for the error UnRAR does not keep.
constexpr int VOLUME_NOT_OPENED = 15;
Error unrar_failure(int code, const fs::path& first_volume, const UnrarArchive& a) {
  if (code == VOLUME_NOT_OPENED) {
    if (auto e = storage::first_unopenable_volume(first_volume)) return std::move(*e);
    if (auto failed = a.last_failed_volume())
      return Error::from_errno(EIO,
                               "the system failed to open it, and it opened when tried again (UnRAR error 15, which "
                               "does not keep the system's own error)")
          .context("opening {}", *failed);
  }
  return unrar_error_text(code, false);
}

}  // namespace

Result<void> list_entries(const fs::path& first_volume, const std::vector<RarFile>& files,
                          const std::optional<std::string>& password, std::shared_ptr<const VolumeMap> map) {
  auto a = TRY(open_unrar(first_volume, OpenMode::List, password, 0, std::move(map)));
  for (size_t i = 0; i < files.size(); ++i) {
    const RarFile& f = files[i];
    if (i > 0) {
      int code = a->process(Process::Skip);
      if (code != 0)
        return fail(unrar_failure(code, first_volume, *a)
                        .context("reading past a file")
                        .context("UnRAR could not list the set"));
    }
    int code = a->read_header();
    if (code == END_OF_ARCHIVE) return fail(differs(f, "missing"));
    if (code != 0) return fail(unrar_failure(code, first_volume, *a).context("UnRAR could not list the set"));
    const UnrarHeader h = a->header();
    if (!same_entry_name(f, h.name)) return fail(differs(f, text::format("'{}'", shown(h.name))));
    if (!header_agrees(f, h) || !link_agrees(f, h))
      return fail(
          "UnRAR reads the header of '{}' differently, so it cannot be extracted reliably. The archive was not "
          "modified",
          shown(f.name));
  }
  return {};
}

Result<OpenedRar> open_reader(storage::StoragePtr storage, bool resuming, std::optional<std::string> password,
                              std::optional<NameEncoding> encoding) {
  auto length = storage::check_unchanged(*storage);
  if (!length) return fail(std::move(length.error()).context("reading the volumes"));
  const uint64_t s = *length;
  const storage::VolumeTable& volumes = *storage->volumes;
  const std::vector<fs::path> paths = volume_paths_of(*storage);
  auto reader = std::make_shared<RarReader>();
  reader->password = password;
  reader->storage = storage;
  reader->length = s;
  OpenedRar out;
  out.length = s;
  if (volumes.empty() || volumes.front().start >= s) {
    if (!resuming) return fail("{} is empty", storage::first_volume(*storage));
    out.reader = std::move(reader);
    return out;
  }
  reader->identities = TRY(check_volumes_unchanged(*storage));
  storage::StorageReader r = storage::new_reader(*storage);
  if (!resuming && cut_in_pieces(r, volumes, paths, s)) return fail(pieces_refusal(paths));
  size_t walked = 0;
  for (size_t i = 0; i < volumes.size() && volumes[i].start < s; ++i) {
    const storage::VolumeRow& v = volumes[i];
    if (i > 0 && !reader->headers.more_volumes)
      return fail(
          "{} follows the last volume of the set, so it belongs to another one. Move it out of the folder and "
          "try again",
          v.path);
    const uint64_t readable = std::min(v.length, s - v.start);
    auto walk = parse_headers(r, i, v.start, v.length, readable, password, reader->headers);
    if (!walk) return fail(volume_error(std::move(walk.error()), v.path, paths, resuming, readable < v.length));
    walked = i + 1;
    // Only the last volume can do without its end of archive header: that
    // header says whether another volume follows.
    if (reader->headers.end_missing && i + 1 < volumes.size() && volumes[i + 1].start < s)
      return fail(volume_error(Error::of(Cut{"the volume has no end of archive header"}), v.path, paths, resuming));
  }
  if (!resuming && reader->headers.more_volumes) {
    if (auto next = storage::numbered_volume_name(paths.front(), walked))
      return fail(Error::of(storage::MissingVolume{*next, std::nullopt}));
    return fail("{} is not the whole set: the last volume found says more follow. Put every volume in one folder",
                paths[walked - 1]);
  }
  auto files = join_parts(reader->headers.entries, resuming);
  if (!files) return fail(Error::wrap(Damaged{}, foreign_volume_error(paths, files.error(), resuming)));
  reader->files = std::move(*files);
  reader->encoding = decode_legacy_names(reader->files, encoding);
  TRY(check_supported(reader->files, resuming, unrar_version()));
  TRY(check_links(*storage, reader->files));
  reader->solid = reader->headers.solid ||
                  std::any_of(reader->files.begin(), reader->files.end(), [](const RarFile& f) { return f.solid; });
  reader->rar4 = reader->headers.rar4;
  // A name that would leave the destination is refused as such before UnRAR,
  // which keeps it as it is, is asked to agree on it.
  std::vector<archive::UnitEntry> entries;
  for (const RarFile& f : reader->files) entries.push_back(TRY(entry_path(f)));
  if (paths.size() > 1) reader->volume_map = std::make_shared<const VolumeMap>(TRY(volume_name_map(paths)));
  TRY(list_entries(paths.front(), reader->files, password, reader->volume_map));
  auto again = TRY(check_volumes_unchanged(*storage));
  if (again != reader->identities)
    return fail(
        "a volume of {} was replaced while it was being read. Nothing was modified. Run the command again once no "
        "other program changes the volumes",
        paths.front());

  out.units = units_of(reader->files, entries, reader->solid);
  out.reader = std::move(reader);
  return out;
}

// ---- The reader's answers ----

Result<std::optional<DirectData>> RarReader::direct_data(const archive::Unit& unit) const {
  if (solid || unit.index >= files.size()) return std::optional<DirectData>();
  const RarFile& f = files[unit.index];
  if (f.directory || is_link(f) || f.encrypted || !f.stored || f.cut_short || f.first_volume != f.last_volume ||
      f.parts.size() != 1 || !f.crc || f.parts.front().second != f.unpacked_size)
    return std::optional<DirectData>();
  return std::optional<DirectData>(Checked{*f.crc, f.parts.front().first, f.parts.front().second, DataMethod::Stored});
}

std::optional<std::string> RarReader::no_release_reason() const {
  for (const RarFile& f : files)
    if (f.cut_short)
      return text::format(
          "{} ends inside '{}': the rest of that file and the archive's end of archive header are missing, like a "
          "download that stopped early, so it cannot be extracted in place",
          volume_paths_of(*storage).back(), shown(f.name));
  if (!solid) return std::nullopt;
  return "this RAR archive is solid: each file is compressed together with the files before it, so it can only be "
         "decoded from the start in one pass. Its space could not be released until the whole archive is extracted, "
         "and an interrupted extraction could not resume, so it cannot be extracted in place";
}

EntryCheck RarReader::entry_check(const archive::Unit& unit) const {
  if (unit.index >= files.size()) return EntryCheck::NeverDamage;
  const RarFile& f = files[unit.index];
  // Its data is known to end early: that is damage, however it shows.
  if (f.cut_short && !solid) return EntryCheck::EarlyEndIsDamage;
  const bool trusted = f.encrypted ? !(rar4 || solid || !f.password_check) : !solid;
  if (!trusted) return EntryCheck::NeverDamage;
  return f.every_part_has_crc ? EntryCheck::EarlyEndNotDamage : EntryCheck::NeverDamage;
}

std::optional<std::string_view> RarReader::damage_caveat() const {
  if (solid)
    return "this RAR archive is solid, so damage in one file leaves every file after it undecodable, and there is no "
           "file after it to go on to";
  const bool encrypted_file = std::any_of(files.begin(), files.end(), needs_password);
  if (rar4 && encrypted_file)
    return "the archive is encrypted with RAR 4, which records no check value for the password, so in an encrypted "
           "file a wrong password cannot be told from damage";
  if (std::any_of(files.begin(), files.end(), [](const RarFile& f) { return needs_password(f) && !f.password_check; }))
    return "some encrypted files of this RAR archive carry no check value for the password, so in them a wrong "
           "password cannot be told from damage";
  return std::nullopt;
}

archive::PasswordCheck RarReader::password_check_kind() const {
  if (rar4) return archive::PasswordCheck::Some;
  if (std::any_of(files.begin(), files.end(), [](const RarFile& f) { return needs_password(f) && !f.password_check; }))
    return archive::PasswordCheck::Some;
  return archive::PasswordCheck::All;
}

Result<void> RarReader::verify_password_records() const {
  if (!password) return fail(Error::of(PasswordNeeded{}));
  std::set<rar::PasswordCheck> checks;
  for (const RarFile& f : files)
    if (needs_password(f) && f.password_check) checks.insert(*f.password_check);
  crypt::Rar5KeyCache cache;
  for (const rar::PasswordCheck& c : checks)
    if (!TRY(password_matches_check(cache, c, *password))) return fail(Error::of(WrongPassword{}));
  return {};
}

// ---- The decoding pass ----

namespace {

// The engine's reader over the blocks UnRAR sends for one file.
class DecodedReader final : public storage::Reader {
 public:
  DecodedReader(Receiver r, uint64_t expected) : receiver_(std::move(r)), expected_(expected) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    for (;;) {
      if (at_ < block_.size()) {
        size_t n = std::min(buf.size(), block_.size() - at_);
        std::memcpy(buf.data(), block_.data() + at_, n);
        at_ += n;
        return n;
      }
      if (finished_) return size_t{0};
      std::optional<DecodeMessage> m = receiver_.receive();
      if (!m) return end_with(Error::io(IoKind::Other, "the RAR decoder stopped early"));
      if (auto* b = std::get_if<DataBlock>(&*m)) {
        // Damaged data can decode past the recorded size. Only UnRAR's
        // verdict on the file then tells damage from an archive that changed,
        // so the recorded bytes are handed on and the rest dropped until it
        // comes.
        if (overran_) continue;
        block_ = std::move(b->bytes);
        at_ = 0;
        if (block_.size() > expected_ - delivered_) {
          block_.resize(static_cast<size_t>(expected_ - delivered_));
          overran_ = true;
        }
        delivered_ += block_.size();
        continue;
      }
      if (std::holds_alternative<DecodeEnd>(*m)) {
        finished_ = true;
        if (overran_)
          return end_with(Error::io(
              IoKind::Other,
              text::format("UnRAR handed out more of the file than the {} bytes its header records, so the archive "
                           "did not read as it did when it was checked. Nothing was saved as damaged. Check that every "
                           "volume is there and can be read, then run the command again",
                           expected_)));
        if (delivered_ == expected_) return size_t{0};
        return end_with(Error::io(
            IoKind::Other,
            text::format("UnRAR ended the file after {} of the {} bytes its header records, without an error, so part "
                         "of it could not be read. Nothing was saved as damaged. Check that every volume is there and "
                         "can be read, then run the command again",
                         delivered_, expected_)));
      }
      const DecodeFailed& f = std::get<DecodeFailed>(*m);
      if (!f.bad_data) return end_with(Error::io(IoKind::Other, f.text));
      // UnRAR found the file's data wrong while its volumes still held what
      // was opened: damage, as a CRC mismatch is in a ZIP. Whole, the file
      // failed its checksum; short or long, it did not decode as recorded.
      damaged_ = true;
      const Fault fault = delivered_ == expected_ && !overran_ ? Fault::Checksum : Fault::Decode;
      return end_with(Error::wrap(DamagedData{fault}, Error::io(IoKind::InvalidData, f.text)));
    }
  }
  bool failed() const { return failed_; }
  // The reader ended with damage in the file's data.
  bool damaged() const { return damaged_; }

 private:
  Result<size_t> end_with(Error e) {
    finished_ = failed_ = true;
    return fail(std::move(e));
  }
  Receiver receiver_;
  uint64_t expected_;
  std::vector<uint8_t> block_;
  size_t at_ = 0;
  uint64_t delivered_ = 0;
  bool finished_ = false;
  bool failed_ = false;
  bool damaged_ = false;
  bool overran_ = false;  // UnRAR sent more than the recorded size
};

class FailingReader final : public storage::Reader {
 public:
  explicit FailingReader(Error e) : e_(std::move(e)) {}
  Result<size_t> read(std::span<uint8_t>) override { return fail(e_); }

 private:
  Error e_;
};

// UnRAR walks to the wanted file's header, passing the files before it.
Result<void> walk_to(UnrarArchive& a, const RarReader& reader, size_t wanted) {
  const RarFile& want = reader.files[wanted];
  for (;;) {
    int code = a.read_header();
    // Our own walk read this file's header whole: UnRAR stopping short of it
    // is a read that failed (UnRAR reports a failed read as the archive's
    // end) or an archive changed under the run, never damage.
    if (code == END_OF_ARCHIVE)
      return fail(Error::from_errno(EIO).context(
          "UnRAR could not read the archive up to '{}', whose header read whole before; a read failed or the "
          "archive changed while it was being read",
          shown(want.name)));
    if (code != 0) {
      if (code == VOLUME_NOT_OPENED && reader.storage)
        return fail(unrar_failure(code, storage::first_volume(*reader.storage), a).context("reading the headers"));
      return fail(unrar_error_text(code, false).context("reading the headers"));
    }
    const UnrarHeader h = a.header();
    if (h.flags & SPLIT_BEFORE) {
      if (int c = a.process(Process::Skip); c != 0)
        return fail(unrar_error_text(c, false).context("reading past a file"));
      continue;
    }
    const size_t n = a.next_file;
    if (n >= reader.files.size()) return fail("the archive changed while it was being read: found '{}'", shown(h.name));
    const RarFile& f = reader.files[n];
    if (!same_entry_name(f, h.name))
      return fail("the archive changed while it was being read: expected '{}', found '{}'", shown(f.name),
                  shown(h.name));
    if (!header_agrees(f, h))
      return fail("the archive changed while it was being read: the header of '{}' is not what it was", shown(f.name));
    if (n == wanted) break;
    if (int c = a.process(Process::Skip); c != 0)
      return fail(unrar_error_text(c, false).context("reading past a file"));
    a.next_file = n + 1;
  }
  return {};
}

// Reads `len` bytes at `offset` of the open volume in steps of at most 1 MiB,
// seeking and reading as UnRAR does, so that a read that failed UnRAR fails
// here too; a volume that ends first fails.
Result<void> read_part(int fd, uint64_t offset, uint64_t len, const fs::path& path, std::vector<uint8_t>& buf) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    return fail(Error::from_errno(errno).context("reading {}", path));
  while (len > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, buf.size()));
    ssize_t got;
    got = platform::retry_eintr([&] { return ::read(fd, buf.data(), n); });
    if (got < 0) return fail(Error::from_errno(errno).context("reading {}", path));
    if (got == 0) return fail("{} is shorter than it was", path);
    len -= static_cast<uint64_t>(got);
  }
  return {};
}

// Whether the walk again found the file's records, every field compared, and
// the other blocks of its volumes below `held` as the walk at opening found
// them.
bool same_headers(const RarHeaders& kept, const RarHeaders& again, const RarFile& f,
                  const storage::VolumeTable& volumes, uint64_t held) {
  const uint64_t from = volumes[f.first_volume].start;
  const uint64_t to = std::min(held, volumes[f.last_volume].start + volumes[f.last_volume].length);
  std::vector<const RawBlock*> blocks;
  for (const RawBlock& b : kept.blocks)
    if (b.position >= from && b.position < to) blocks.push_back(&b);
  if (blocks.size() != again.blocks.size()) return false;
  for (size_t i = 0; i < blocks.size(); ++i)
    if (!(*blocks[i] == again.blocks[i])) return false;
  for (const RarEntry& e : kept.entries) {
    if (e.volume < f.first_volume || e.volume > f.last_volume || e.name != f.name) continue;
    if (std::find(f.parts.begin(), f.parts.end(), std::pair{e.data_pos, e.packed_size}) == f.parts.end()) continue;
    auto now = std::find_if(again.entries.begin(), again.entries.end(),
                            [&](const RarEntry& n) { return n.header_pos == e.header_pos; });
    if (now == again.entries.end() || !(*now == e)) return false;
  }
  return true;
}

// After UnRAR found bad data: the damage is the file's own only while its
// volumes are still the files opened, hold all of its data, and hold the
// headers they held then. A failure keeps the system's error where a query
// or a read failed, so that it is never taken for damage.
Result<void> volumes_hold_file(const RarReader& reader, const RarFile& f) {
  const storage::ArchiveStorage& s = *reader.storage;
  const storage::VolumeTable& volumes = *s.volumes;
  if (f.last_volume >= volumes.size() || f.last_volume >= reader.identities.size())
    return fail("a volume of the file was not recorded at opening");
  for (size_t v = f.first_volume; v <= f.last_volume; ++v) {
    if (!reader.identities[v]) return fail("{} was not recorded at opening", volumes[v].path);
    struct stat st {};
    if (::stat(volumes[v].path.c_str(), &st) != 0) return fail(Error::from_errno(errno).context("{}", volumes[v].path));
    if (storage::DevIno{st.st_dev, st.st_ino} != *reader.identities[v]) return fail("{} was replaced", volumes[v].path);
  }
  // The data is read from the volumes by their paths, as UnRAR reads it.
  std::vector<uint8_t> buf(1 << 20);
  for (size_t k = 0; k < f.parts.size(); ++k) {
    const size_t v = f.first_volume + k;
    const auto& [pos, len] = f.parts[k];
    if (v > f.last_volume || pos < volumes[v].start) return fail("the file's parts do not match its volumes");
    const fs::path& path = volumes[v].path;
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return fail(Error::from_errno(errno).context("opening {}", path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno).context("{}", path));
    if (!S_ISREG(st.st_mode) || storage::DevIno{st.st_dev, st.st_ino} != *reader.identities[v])
      return fail("{} was replaced", path);
    TRY(read_part(fd.get(), pos - volumes[v].start, len, path, buf));
  }
  // An extraction in place cuts the set behind the files it extracted, at
  // the start of a file's header: the headers are walked again as far as
  // the set was read at opening and is still held.
  const uint64_t held = std::min(reader.length, TRY(storage::check_unchanged(s)));
  RarHeaders again;
  storage::StorageReader r = storage::new_reader(s);
  for (size_t v = f.first_volume; v <= f.last_volume; ++v) {
    const storage::VolumeRow& row = volumes[v];
    if (row.start >= held) return fail("{} was cut off before the file was decoded", row.path);
    // Only the headers' own bytes: a read of other files' data that fails
    // here must not count as a fault of the batch.
    TRY(parse_headers(r, v, row.start, row.length, std::min(row.length, held - row.start), reader.password, again,
                      false));
  }
  if (!same_headers(reader.headers, again, f, volumes, held)) return fail("the headers of the file's volumes changed");
  return {};
}

// UnRAR decodes and checks the wanted file, every block reaching the
// callback, which sends it.
Result<void> decode_wanted(const Sender& sender, UnrarArchive& a, const RarReader& reader, size_t wanted) {
  const RarFile& f = reader.files[wanted];
  a.install_sink(sender);
  int code = a.process(Process::Test);
  a.clear_sink();
  a.next_file = wanted + 1;
  if (code == 0) return {};
  if (code == BAD_DATA && reader.rar4 && f.encrypted) return fail(Error::of(WrongPassword{}));
  if (code == BAD_DATA && (!f.encrypted || f.password_check)) {
    auto held = volumes_hold_file(reader, f);
    if (held) return fail(unrar_error_text(BAD_DATA, false));
    constexpr std::string_view NOT_READ =
        "the data is damaged or fails its checksum (UnRAR error 12), and part of the file could not be read from its "
        "volumes: one is no longer where it was, is shorter, failed a read, or holds other headers than it did when "
        "the archive was opened. So this says nothing about the file, and nothing was saved as damaged. Check that "
        "every volume is there and can be read, then run the command again";
    // UnRAR tells a read the system failed as bad data: the failed read of
    // the check stays in the chain, so that it is told as one.
    if (os_errno(held.error())) return fail(std::move(held.error()).context(NOT_READ));
    return fail(Error(std::string(NOT_READ)));
  }
  if (code == VOLUME_NOT_OPENED && reader.storage)
    return fail(unrar_failure(code, storage::first_volume(*reader.storage), a));
  return fail(unrar_error_text(code, f.encrypted && !f.password_check));
}

// The decoding thread's work: walk, decode, and the final message.
Result<void> walk_unrar_headers(const Sender& sender, UnrarArchive& a, const RarReader& reader, size_t wanted) {
  Result<void> r = walk_to(a, reader, wanted);
  if (r) r = decode_wanted(sender, a, reader, wanted);
  if (r) sender.send(DecodeEnd{});
  else {
    const DescribedError d = describe_error(r.error());
    sender.send(DecodeFailed{d.text, d.bad_data});
  }
  if (!r) return fail(std::move(r.error()).context("decoding '{}'", shown(reader.files[wanted].name)));
  return {};
}

Error second_reading_failed(const std::string& path, Error cause) {
  return std::move(cause).context(
      "reading '{}' from its volumes before decoding it a second time, so nothing was saved as damaged. Check that "
      "every volume is there and can be read, then run the command again",
      path);
}

// When the engine decodes a file a second time, its data is first read twice
// from the volumes, the second time past the system's cache: bytes that
// differ, or that may have come from the cache, are counted as a re-read the
// disk did not confirm.
Result<void> second_reading(const RarReader& reader, const RarFile& f, const std::string& path) {
  const std::shared_ptr<storage::ReadStats>& stats = reader.storage->stats;
  if (!stats || stats->drop_requests.load() == 0) return {};
  constexpr size_t STEP = 1048576;
  storage::StorageReader first = storage::new_reader(*reader.storage);
  storage::StorageReader fresh = storage::new_reader(*reader.storage);
  std::vector<uint8_t> a(STEP), b(STEP);
  const Error early = Error::io(IoKind::UnexpectedEof, "a volume ended early");
  // The storage answers bytes no longer on disk with zeros, and counts them.
  const uint64_t faults = stats->read_faults.load();
  for (const auto& [pos, len] : f.parts) {
    for (uint64_t at = pos; at < pos + len;) {
      first.seek(at);
      auto got = first.read(std::span<uint8_t>(a).first(static_cast<size_t>(std::min<uint64_t>(STEP, pos + len - at))));
      if (!got) return fail(second_reading_failed(path, std::move(got.error())));
      if (*got == 0) return fail(second_reading_failed(path, early));
      fresh.seek(at);
      auto again = storage::reader_read(fresh, std::span<uint8_t>(b).first(*got), true);
      if (!again) return fail(second_reading_failed(path, std::move(again.error())));
      if (again->count < *got || stats->read_faults.load() != faults) return fail(second_reading_failed(path, early));
      if (again->unconfirmed || std::memcmp(a.data(), b.data(), *got) != 0) {
        stats->unconfirmed_reads.fetch_add(1);
        return {};
      }
      at += *got;
    }
  }
  return {};
}

class RarPass final : public stream::DecodePass {
 public:
  explicit RarPass(const RarReader& r) : reader_(r) {}
  Result<void> run(const archive::Unit& unit, const stream::EntryConsumer& consume) override {
    auto done = run_unit(unit, consume);
    if (!done) open_.reset();
    return done;
  }

 private:
  Result<void> run_unit(const archive::Unit& unit, const stream::EntryConsumer& consume) {
    if (unit.encrypted && !reader_.password) return fail(Error::of(PasswordNeeded{}));
    for (size_t k = 0; k < unit.entry_count(); ++k) {
      const archive::UnitEntry e = unit.entry(k);
      const size_t index = static_cast<size_t>(unit.index) + k;
      if (index >= reader_.files.size()) return fail("the RAR archive has no file {}", index);
      const RarFile& f = reader_.files[index];
      if (e.kind == archive::EntryKind::Folder) {
        stream::MemoryReader none;
        TRY(consume(e, none));
      } else if (e.kind == archive::EntryKind::Link) {
        TRY(hand_link(e, f, consume));
      } else if (!reader_.solid && f.encrypted && !needs_password(f) && !f.cut_short) {
        // Nothing to decrypt: UnRAR would ask for a password that no byte
        // depends on.
        stream::MemoryReader none;
        TRY(consume(e, none));
      } else if (f.cut_short) {
        FailingReader r(Error::wrap(DamagedData{Fault::Decode},
                                    Error(text::format("the archive ends before the end of '{}'", shown(f.name)))));
        TRY(consume(e, r));
      } else {
        TRY(decode_file(e, index, consume));
      }
    }
    return {};
  }

  Result<void> hand_link(const archive::UnitEntry& e, const RarFile& f, const stream::EntryConsumer& consume) {
    LinkTarget t = link_target(f);
    if (auto* bytes = std::get_if<std::vector<uint8_t>>(&t)) {
      stream::MemoryReader r(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      return consume(e, r);
    }
    if (!std::holds_alternative<DataTarget>(t))
      return fail(Error(text::format("'{}' is not a symbolic link", shown(f.name)))
                      .context("reading the target of '{}'", display_text::escape_controls(e.path)));
    auto stored = read_link_data(*reader_.storage, f);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) {
      FailingReader r(Error::wrap(DamagedData{Fault::Checksum}, Error::of(WrongChecksum{})));
      return consume(e, r);
    }
    const std::vector<uint8_t>& target = **stored;
    stream::MemoryReader r(std::string_view(reinterpret_cast<const char*>(target.data()), target.size()));
    return consume(e, r);
  }

  Result<void> open_for(size_t index) {
    if (open_ && open_->next_file <= index) return {};
    open_.reset();
    const RarFile& f = reader_.files[index];
    const std::vector<fs::path> paths = volume_paths_of(*reader_.storage);
    size_t first = 0;
    fs::path volume = paths.front();
    if (!reader_.solid) {
      volume = paths.at(f.first_volume);
      while (first < reader_.files.size() && reader_.files[first].first_volume != f.first_volume) ++first;
    }
    open_ = TRY(open_unrar(volume, OpenMode::Extract, reader_.password, first, reader_.volume_map));
    return {};
  }

  Result<void> decode_file(const archive::UnitEntry& e, size_t index, const stream::EntryConsumer& consume) {
    const RarFile& f = reader_.files[index];
    TRY(second_reading(reader_, f, display_text::escape_controls(e.path)));
    TRY(open_for(index));
    // A small file is decoded whole on this thread before the engine reads
    // it: handing it to the decoding thread and back cost more than that.
    const bool whole = f.unpacked_size <= HELD_WHOLE;
    ChannelEnds ends = whole ? make_holding_channel(f.unpacked_size) : make_channel();
    UnrarArchive& a = *open_;
    std::optional<DecodedReader> reader(std::in_place, std::move(ends.receiver), f.unpacked_size);
    auto work = [&a, this, index](const Sender& sender) { return walk_unrar_headers(sender, a, reader_, index); };
    std::optional<Result<void>> held;
    if (whole) {
      Sender sender = std::move(ends.sender);
      try {
        held.emplace(work(sender));
      } catch (...) {
        return fail(decoder_crashed_error(Error("the decoder failed")));
      }
    } else if (!decoder_.post([work, sender = std::move(ends.sender)] { return work(sender); })) {
      return fail("the RAR decoder could not be started");
    }
    Result<void> consumed = consume(e, *reader);
    if (consumed) {
      std::vector<uint8_t> drain(DRAIN);
      for (;;) {
        auto n = reader->read(drain);
        if (!n) {
          if (storage::is_interrupted(n.error())) continue;
          consumed = fail(std::move(n.error()));
          break;
        }
        if (*n == 0) break;
      }
    }
    const bool reader_failed = reader->failed();
    const bool reader_damaged = reader->damaged();
    reader.reset();
    std::optional<Result<void>> done = whole ? std::move(held) : decoder_.wait();
    if (!done) return fail(decoder_crashed_error(Error("the decoding thread failed")));
    Result<void>& thread_result = *done;
    if (consumed && reader_damaged) {
      // The consumer met the damage and settled it (a file that fails its
      // checksum is set aside, and the next one follows). UnRAR is opened
      // afresh for it.
      open_.reset();
      return {};
    }
    if (consumed) return thread_result;
    if (thread_result || !reader_failed) return consumed;
    if (find<Skipped>(consumed.error()) || find<DamagedData>(consumed.error())) return consumed;
    return thread_result;
  }

  const RarReader& reader_;
  std::unique_ptr<UnrarArchive> open_;
  // The pass's one decoding thread, started at its first file and given one
  // file at a time. Declared after the archive, so it ends before the
  // archive closes.
  Worker decoder_;
};

}  // namespace

Result<std::unique_ptr<stream::DecodePass>> RarReader::start_pass(uint32_t) const {
  return std::unique_ptr<stream::DecodePass>(std::make_unique<RarPass>(*this));
}

}  // namespace kestrune::inline archive::rar
