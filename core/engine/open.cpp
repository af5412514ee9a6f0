// Opening an archive for extraction: the layout checks that make cutting it
// safe, the checks of its entry list, name collisions against the
// destination, and narrowing a session to chosen entries. Everything here
// runs before anything is written or cut.
#include "core/engine/open.hpp"

#include <sys/stat.h>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "core/archive/open.hpp"
#include "core/archive/reader.hpp"
#include "core/base/display_text.hpp"
#include "core/base/text.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal.hpp"

namespace kestrune::inline engine {

namespace {

using display_text::escape_controls;

// ---- Paths by components ----

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// Whether `test` holds for one of the components, taken as components() gives them.
template <class Test>
bool any_component(std::string_view path, Test test) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != "." && test(c)) return true;
    i = j + 1;
  }
  return false;
}

std::string join(const std::vector<std::string_view>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out.append(parts[i]);
  }
  return out;
}

// Already in normal form: no empty or "." component, no separator at either end.
bool is_normal(std::string_view path) { return text::is_names_only(path, true); }

// The normal forms of the proper ancestors, nearest the root first.
std::vector<std::string> ancestors(std::string_view path) {
  auto parts = components(path);
  std::vector<std::string> out;
  for (size_t n = 1; n < parts.size(); ++n) out.push_back(join(parts, n));
  return out;
}

// ---- Hash tables keyed per process, so crafted names cannot pile up in one bucket ----

uint64_t process_key() {
  static const uint64_t key = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  return key;
}

struct KeyedHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    uint64_t h = process_key() ^ (s.size() * 0x9E3779B97F4A7C15ull);
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
    h *= 0xFF51AFD7ED558CCDull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};
using StringSet = std::unordered_set<std::string, KeyedHash, std::equal_to<>>;
template <class V>
using StringMap = std::unordered_map<std::string, V, KeyedHash, std::equal_to<>>;

// ---- Unicode ----

icu::UnicodeString from_text(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Full lower-case mapping of the text, invalid UTF-8 read as U+FFFD.
std::string lower_text(std::string_view bytes) {
  icu::UnicodeString u = from_text(text::lossy_utf8(bytes));
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

const icu::Normalizer2* nfc() {
  static const icu::Normalizer2* n = [] {
    UErrorCode st = U_ZERO_ERROR;
    const icu::Normalizer2* r = icu::Normalizer2::getNFCInstance(st);
    return U_SUCCESS(st) ? r : nullptr;
  }();
  return n;
}

bool is_nfc(std::string_view s) {
  if (!nfc()) return true;
  UErrorCode st = U_ZERO_ERROR;
  bool yes = nfc()->isNormalized(from_text(s), st);
  return U_SUCCESS(st) && yes;
}

std::string to_nfc(std::string_view s) {
  if (!nfc()) return std::string(s);
  UErrorCode st = U_ZERO_ERROR;
  icu::UnicodeString out = nfc()->normalize(from_text(s), st);
  return U_SUCCESS(st) ? to_utf8(out) : std::string(s);
}

bool beyond_ascii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The sort key of a path when looking for names that fold alike: fold_case of
// its text, invalid UTF-8 read as U+FFFD. ASCII only needs lowering.
std::string folded_key(std::string_view path) {
  if (beyond_ascii(path)) return fold_case(text::lossy_utf8(path));
  return text::ascii_lowered(path);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr std::string_view WORKING_SUFFIXES[] = {".kestrune-part", ".kestrune-pipe", ".kestrune-pack-part",
                                                 ".kestrune-packing"};
constexpr std::string_view PROGRESS_SUFFIXES[] = {".kestrune", ".kestrune-tail", ".kestrune-folders", ".kestrune-pack"};

std::optional<std::string> find_suffix(std::string_view path, std::span<const std::string_view> suffixes) {
  std::optional<std::string> found;
  any_component(path, [&](std::string_view c) {
    // The root locale lowers ASCII as ASCII; only other text needs ICU.
    if (!beyond_ascii(c)) {
      for (std::string_view s : suffixes)
        if (!found && text::iends_with_ascii(c, s)) found = std::string(s);
    } else {
      const std::string lower = lower_text(c);
      for (std::string_view s : suffixes)
        if (!found && ends_with(lower, s)) found = std::string(s);
    }
    return found.has_value();
  });
  return found;
}

std::string_view kind_phrase(EntryKind k) {
  switch (k) {
    case EntryKind::Link:
      return "a symbolic link";
    case EntryKind::HardLink:
      return "a hard link";
    default:
      return "a file";
  }
}

Error name_refused(Error refusal, const std::optional<archive::NameEncoding>& encoding) {
  std::optional<std::string> name;
  if (encoding) name = std::string(archive::encoding_name(*encoding));
  return Error::wrap(NameRefused{std::move(name)}, std::move(refusal));
}

// Gives a NameRefused without an encoding the reader's; other refusals pass.
Error with_encoding(Error err, const archive::ArchiveReader& reader) {
  if (const NameRefused* n = err.payload().get<NameRefused>(); n && !n->value && err.cause())
    return name_refused(*err.cause(), reader.name_encoding());
  return err;
}

Error damaged(std::string text) { return Error::wrap(Damaged{}, Error(std::move(text))); }

// ---- Case sensitivity of destination folders, asked once per call ----

class SensitivityCache {
 public:
  // The absolute folder asked and its answer.
  std::pair<fs::path, platform::CaseSensitivity> ask(const fs::path& output, std::string_view folder) {
    fs::path joined = folder.empty() ? output : output / fs::path(std::string(folder));
    fs::path abs = absolute_path(joined);
    auto [it, fresh] = cache_.try_emplace(abs.native(), platform::CaseSensitivity::unknown);
    if (fresh) it->second = platform::case_sensitivity(abs);
    return {abs, it->second};
  }

 private:
  StringMap<platform::CaseSensitivity> cache_;
};

}  // namespace

// ============================================================ shared records

bool ComponentLess::operator()(std::string_view a, std::string_view b) const {
  auto pa = components(a), pb = components(b);
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

std::string normal_path(std::string_view path) {
  if (is_normal(path)) return std::string(path);
  auto parts = components(path);
  return join(parts, parts.size());
}

bool selected(const Selection& sel, std::string_view path) {
  std::string p = normal_path(path);
  for (const std::string& s : sel.paths) {
    std::string n = normal_path(s);
    if (n.empty() || p == n || (p.size() > n.size() && p.compare(0, n.size(), n) == 0 && p[n.size()] == '/'))
      return true;
  }
  return false;
}

bool Note::set(std::string text) {
  std::lock_guard g(lock_);
  if (text_) return false;
  text_ = std::move(text);
  return true;
}

std::optional<std::string> Note::get() const {
  std::lock_guard g(lock_);
  return text_;
}

const storage::HolePunchProbe& PunchProbeSlot::get(const storage::ArchiveStorage& s,
                                                   const std::optional<fs::path>& handed_folder) {
  std::call_once(once_, [&] {
    value_ = storage::probe_hole_punching(s, handed_folder);
    answered_.store(true);
  });
  return value_;
}

void PunchProbeSlot::preset(storage::HolePunchProbe probe) {
  std::call_once(once_, [&] {
    value_ = probe;
    answered_.store(true);
  });
}

std::optional<fs::path> PunchProbeSlot::remove_leftover() {
  // A probe that has not run wrote no file.
  if (!answered_.load()) return std::nullopt;
  return storage::remove_probe_leftover(value_);
}

// ============================================================ opening

Result<Session> open_for_extraction(const fs::path& path, storage::Access access, std::optional<std::string> password,
                                    std::optional<archive::NameEncoding> encoding,
                                    std::shared_ptr<storage::ReadStats> counters, bool stop_at_keep_reason) {
  storage::StoragePtr storage = TRY(storage::open(path, access));
  storage->stop_at_keep_reason = stop_at_keep_reason;
  auto opened = open_archive(std::move(storage), std::move(password), encoding, std::move(counters), std::nullopt);
  if (!opened) {
    // An archive cut by an extraction whose journal is gone reads as damaged,
    // and the advice to download it again would lose the tail, its index.
    const journal::Paths paths = journal::paths_for_archive(path);
    struct stat st;
    const Error& err = opened.error();
    const bool own_advice = holds<PasswordNeeded>(err) || holds<WrongPassword>(err) ||
                            holds<storage::MissingVolume>(err) || holds<storage::MovedVolume>(err);
    if (!own_advice && ::stat(paths.tail.c_str(), &st) == 0 && st.st_size > 0 &&
        ::stat(paths.journal.c_str(), &st) != 0)
      return fail(journal::lost_journal_error(opened.error(), paths));
    return fail(std::move(opened.error()));
  }
  Session session = std::move(*opened);
  auto index = check_entries(session.units);
  if (!index) return fail(name_refused(std::move(index.error()), session.reader->name_encoding()));
  session.case_index = std::move(*index);
  return session;
}

Result<Session> open_archive(storage::StoragePtr storage, std::optional<std::string> password,
                             std::optional<archive::NameEncoding> encoding,
                             std::shared_ptr<storage::ReadStats> counters,
                             std::optional<journal::RenamedFolders> renames) {
  const uint64_t length = storage->length();
  if (counters) {
    counters->bytes_read.store(0);
    counters->total.store(length);
    storage->stats = std::move(counters);
  }
  archive::OpenedArchive opened = TRY(archive::open(storage, archive::OpenRequest{}, std::move(password), encoding));
  uint64_t after = opened.data_end < length ? length - opened.data_end : 0;
  if (after > MAX_TAIL)
    return fail(
        "this archive holds more than {} after its last entry, which Kestrune would have to keep in memory for the "
        "whole extraction. The archive was not modified",
        format_size(MAX_TAIL));
  return check_layout(std::move(storage), std::move(opened), length, std::move(renames));
}

namespace {

// Where an entry stands in the order the checks go through the units.
struct EntryPlace {
  uint32_t unit = 0;
  uint32_t k = 0;
  bool operator<(const EntryPlace& o) const { return unit != o.unit ? unit < o.unit : k < o.k; }
  bool operator==(const EntryPlace&) const = default;
};

// A path's hash and where its entry stands: sixteen bytes an entry while
// the names of a large archive are compared, the names themselves left in
// the table.
struct HashedPlace {
  uint64_t hash = 0;
  EntryPlace place;
};

Result<void> check_names(const UnitTable& units) {
  std::optional<EntryPlace> too_long;
  for (size_t i = 0; i < units.size() && !too_long; ++i)
    for (size_t k = 0; k < units.entry_count(i); ++k)
      if (any_component(units.entry(i, k).path,
                        [](std::string_view c) { return text::lossy_utf8_size(c) > MAX_NAME_BYTES; })) {
        too_long = EntryPlace{static_cast<uint32_t>(i), static_cast<uint32_t>(k)};
        break;
      }

  // Names seen twice: sorted by hash, equal hashes by name and then by
  // place, so that the second of each run of one name is its first repeat.
  std::vector<HashedPlace> hashed;
  hashed.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i)
    for (size_t k = 0; k < units.entry_count(i); ++k) {
      const EntryView e = units.entry(i, k);
      if (e.kind == EntryKind::Folder) continue;
      std::string normal;
      const std::string_view key = is_normal(e.path) ? e.path : std::string_view(normal = normal_path(e.path));
      hashed.push_back({KeyedHash{}(key), {static_cast<uint32_t>(i), static_cast<uint32_t>(k)}});
    }
  auto normal_at = [&](const EntryPlace& p) { return normal_path(units.entry(p.unit, p.k).path); };
  std::sort(hashed.begin(), hashed.end(), [&](const HashedPlace& a, const HashedPlace& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    const std::string na = normal_at(a.place), nb = normal_at(b.place);
    if (na != nb) return na < nb;
    return a.place < b.place;
  });
  std::optional<EntryPlace> repeat;
  for (size_t n = 1; n < hashed.size(); ++n)
    if (hashed[n].hash == hashed[n - 1].hash && normal_at(hashed[n].place) == normal_at(hashed[n - 1].place) &&
        (!repeat || hashed[n].place < *repeat))
      repeat = hashed[n].place;

  if (too_long && (!repeat || !(*repeat < *too_long))) {
    const EntryView e = units.entry(too_long->unit, too_long->k);
    return fail(
        name_refused(Error(text::format("'{}' cannot be created at this location: {}. The archive was "
                                        "not modified",
                                        escape_controls(e.path), "the name is longer than this file system allows")),
                     std::nullopt));
  }
  if (repeat)
    return fail(name_refused(Error(text::format("'{}' appears more than once in the archive; extraction refused",
                                                escape_controls(units.entry(repeat->unit, repeat->k).path))),
                             std::nullopt));
  return {};
}

// The first file or folder entry of every k-th committed unit. Links are made
// only at the end, so they are not looked for.
std::vector<UnitEntry> sample_committed(const UnitTable& units, uint64_t cut_at) {
  std::vector<size_t> committed;
  for (size_t i = 0; i < units.size(); ++i)
    if (units.start(i) >= cut_at) committed.push_back(i);
  std::vector<UnitEntry> out;
  const size_t step = committed.size() / COMMITTED_SAMPLE + 1;
  for (size_t n = 0; n < committed.size(); n += step)
    for (const EntryView e : units.entries(committed[n], committed[n] + 1))
      if (e.kind == EntryKind::File || e.kind == EntryKind::Folder) {
        out.push_back(e.owned());
        break;
      }
  return out;
}

}  // namespace

Result<Session> check_layout(storage::StoragePtr storage, archive::OpenedArchive&& opened, uint64_t cut_at,
                             std::optional<journal::RenamedFolders> renames) {
  UnitTable units = std::move(opened.units);
  if (renames)
    for (size_t i = 0; i < units.size(); ++i)
      for (size_t k = 0; k < units.entry_count(i); ++k)
        if (auto r = renamed_entry(renames, units.entry(i, k).owned())) units.set_entry(i, k, *r);

  const uint64_t end = storage->length();
  bool past_end = opened.data_end > end;
  for (size_t i = 0; i < units.size() && !past_end; ++i) past_end = units.start(i) >= end;
  // The data ran out: a later piece of a set may be all that is missing.
  if (past_end)
    return fail(Error::wrap(Damaged{}, Error::of(CutShort{"this archive records data past the end of the file, so it "
                                                          "is damaged or incomplete. Nothing was modified"})));

  std::vector<UnitEntry> committed = sample_committed(units, cut_at);
  units.keep_if([cut_at](uint64_t start) { return start < cut_at; });
  // Readers mostly list units from the front: reversing that order is the sort.
  bool rising = true;
  for (size_t i = 1; i < units.size() && rising; ++i) rising = units.start(i - 1) < units.start(i);
  if (rising) units.reverse();
  else units.sort_by_falling_start();
  for (size_t i = 1; i < units.size(); ++i)
    if (units.start(i - 1) == units.start(i))
      return fail(
          "two parts of this archive start at the same offset, so extracting it in place could destroy data before it "
          "is extracted; extraction refused");

  uint64_t total = 0;
  for (const EntryView e : units.entries()) {
    if (e.size > UINT64_MAX - total || total + e.size > MAX_TOTAL_SIZE)
      return fail(
          damaged("the file sizes recorded in this archive add up to more than any disk can hold, so the "
                  "archive is damaged. Nothing was modified"));
    total += e.size;
  }

  if (auto names = check_names(units); !names) return fail(with_encoding(std::move(names.error()), *opened.reader));

  Session s;
  s.units = std::move(units);
  s.storage = std::move(storage);
  s.reader = std::move(opened.reader);
  s.kind = opened.kind;
  s.data_end = opened.data_end;
  s.opened_length = end;
  s.cut_point = cut_at;
  s.renames = std::move(renames);
  s.committed_sample = std::move(committed);
  return s;
}

std::optional<UnitEntry> renamed_entry(const std::optional<journal::RenamedFolders>& renames, const UnitEntry& entry) {
  if (!renames || renames->empty()) return std::nullopt;
  auto path = journal::rewrite_renamed(*renames, fs::path(entry.path));
  std::optional<fs::path> target;
  if (entry.kind == EntryKind::HardLink) target = journal::rewrite_renamed(*renames, fs::path(entry.hard_link_target));
  if (!path && !target) return std::nullopt;
  UnitEntry out = entry;
  if (path) out.path = path->generic_string();
  if (target) out.hard_link_target = target->generic_string();
  return out;
}

Unit unit_for_reader(const Session& session, size_t i) {
  if (session.units.entry_count(i) <= 1) return session.units.unit(i);
  Unit shell;
  shell.start = session.units.start(i);
  shell.index = session.units.index(i);
  shell.encrypted = session.units.encrypted(i);
  return shell;
}

Error opening_archive_error(const Error& err) { return Error(text::format("opening the archive: {}", display(err))); }

// ============================================================ entry list checks

std::optional<std::string> find_working_file_name(std::string_view path) { return find_suffix(path, WORKING_SUFFIXES); }

namespace {

// Names Kestrune gives its own files.
Result<void> check_reserved_names(const UnitTable& units) {
  for (const EntryView e : units.entries())
    if (auto suffix = find_working_file_name(e.path))
      return fail(
          "'{}' uses a name ending in {}, which Kestrune gives a file while it writes it, so extraction is "
          "refused. Extract this archive with another program. Nothing was modified",
          escape_controls(e.path), *suffix);
  for (const EntryView e : units.entries())
    if (auto suffix = find_suffix(e.path, PROGRESS_SUFFIXES))
      return fail(
          "'{}' uses a name ending in {}, which Kestrune gives the progress files of an extraction, so "
          "extraction is refused. Extract this archive with another program. Nothing was modified",
          escape_controls(e.path), *suffix);
  return {};
}

// The entries' paths in normal form, in entry order: their own paths where
// those are normal already, else the normal forms kept here in that order.
// Each walk takes them again as it meets the entries.
class NormalPaths {
 public:
  explicit NormalPaths(const UnitTable& units) : units_(units) {
    for (const EntryView e : units.entries())
      if (!is_normal(e.path)) normalised_.push_back(normal_path(e.path));
  }
  template <class Visit>
  void operator()(Visit visit) const {
    size_t next = 0;
    for (const EntryView e : units_.entries())
      visit(e, is_normal(e.path) ? e.path : std::string_view(normalised_[next++]));
  }

 private:
  const UnitTable& units_;
  std::deque<std::string> normalised_;
};

// The mark of a folder's place among the places `folded_alike` gives.
constexpr uint64_t FOLDER = uint64_t{1} << 63;

// Every folder the entries need, in the order first needed, and whether a
// hard link is among the entries.
struct NeededFolders {
  std::unordered_map<std::string_view, std::optional<std::string_view>, KeyedHash> map;
  std::vector<std::string_view> order;
  bool hard_links = false;
};

NeededFolders needed_folders(const NormalPaths& walk) {
  NeededFolders out;
  auto& folder_map = out.map;
  auto& folder_order = out.order;
  bool& hard_links = out.hard_links;
  // Every folder the entries need, with the first entry that needs it; none
  // for a folder the archive holds as an entry of its own. Every folder in the
  // map has its ancestors there too, so an entry whose parent is known adds
  // nothing.
  walk([&](const EntryView& e, std::string_view own) {
    hard_links = hard_links || e.kind == EntryKind::HardLink;
    if (e.kind == EntryKind::Folder) {
      auto [it, fresh] = folder_map.try_emplace(own, std::nullopt);
      if (fresh) folder_order.push_back(own);
      else it->second = std::nullopt;
    }
    const size_t last = own.rfind('/');
    if (last == std::string_view::npos || folder_map.contains(own.substr(0, last))) return;
    for (size_t slash = own.find('/'); slash != std::string_view::npos; slash = own.find('/', slash + 1)) {
      const std::string_view a = own.substr(0, slash);
      if (folder_map.try_emplace(a, e.path).second) folder_order.push_back(a);
    }
  });
  return out;
}

// An entry where a folder has to be, or a hard link to no file of the archive.
std::optional<Error> find_clash(const NormalPaths& walk, const NeededFolders& folders) {
  const auto& folder_map = folders.map;
  const bool hard_links = folders.hard_links;
  // The files, sorted, only when a hard link has to find its target among them.
  std::vector<std::string_view> files;
  if (hard_links) {
    walk([&](const EntryView& e, std::string_view own) {
      if (e.kind == EntryKind::File) files.push_back(own);
    });
    std::sort(files.begin(), files.end());
  }

  std::optional<Error> clash;
  walk([&](const EntryView& e, std::string_view own) {
    if (clash || e.kind == EntryKind::Folder) return;
    if (auto it = folder_map.find(own); it != folder_map.end()) {
      if (it->second)
        clash = Error(text::format("'{}' is {}, but '{}' requires a folder at that location; extraction refused",
                                   escape_controls(e.path), kind_phrase(e.kind), escape_controls(*it->second)));
      else
        clash = Error(text::format("'{}' is both {} and a folder in the archive; extraction refused",
                                   escape_controls(e.path), kind_phrase(e.kind)));
      return;
    }
    if (e.kind == EntryKind::HardLink &&
        !std::binary_search(files.begin(), files.end(), std::string_view(normal_path(e.hard_link_target))))
      clash =
          Error(text::format("hard link '{}' points to '{}', which is not a file in the archive; extraction refused",
                             escape_controls(e.path), escape_controls(e.hard_link_target)));
  });
  return clash;
}

// The places of the entries walked (and FOLDER plus the folder's) whose
// folded names hash alike, in order.
std::vector<uint64_t> folded_alike(const UnitTable& units, const NormalPaths& walk,
                                   const std::vector<std::string_view>& folder_order) {
  // Names that fold alike. Only paths whose folded forms are equal can make
  // a pair, and those have equal hashes: the paths are sorted by the hash of
  // their folded form first, and only the runs of equal hashes are looked at
  // closely, in the order of their folded forms, so that a large archive
  // keeps no folded copy of each of its names.
  struct Keyed {
    uint64_t hash = 0;
    uint64_t at = 0;  // the entry's place among the entries walked, or FOLDER plus the folder's
  };
  std::vector<Keyed> keyed;
  keyed.reserve(units.size() + folder_order.size());
  uint64_t at = 0;
  walk([&](const EntryView& e, std::string_view own) {
    if (e.kind != EntryKind::Folder) keyed.push_back({KeyedHash{}(folded_key(own)), at});
    ++at;
  });
  for (size_t f = 0; f < folder_order.size(); ++f)
    keyed.push_back({KeyedHash{}(folded_key(folder_order[f])), FOLDER | f});
  std::sort(keyed.begin(), keyed.end(),
            [](const Keyed& a, const Keyed& b) { return a.hash != b.hash ? a.hash < b.hash : a.at < b.at; });
  std::vector<uint64_t> close;
  for (size_t lo = 0; lo < keyed.size();) {
    size_t hi = lo + 1;
    while (hi < keyed.size() && keyed[hi].hash == keyed[lo].hash) ++hi;
    if (hi - lo >= 2)
      for (size_t i = lo; i < hi; ++i) close.push_back(keyed[i].at);
    lo = hi;
  }
  keyed = {};
  std::sort(close.begin(), close.end());
  return close;
}

// The names among `close` that fold alike, paired as the index of case
// clashes keeps them.
CaseIndex case_index(const NormalPaths& walk, const std::vector<std::string_view>& folder_order,
                     const std::vector<uint64_t>& close) {
  struct Record {
    std::string folded;
    std::string_view path;
    bool entry;
  };
  std::vector<Record> records;
  uint64_t at = 0;
  size_t next_close = 0;
  walk([&](const EntryView&, std::string_view own) {
    if (next_close < close.size() && close[next_close] == at) {
      records.push_back({folded_key(own), own, true});
      ++next_close;
    }
    ++at;
  });
  for (; next_close < close.size(); ++next_close) {
    const std::string_view p = folder_order[close[next_close] & ~FOLDER];
    records.push_back({folded_key(p), p, false});
  }
  ComponentLess by_components;
  std::sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
    if (a.folded != b.folded) return a.folded < b.folded;
    if (by_components(a.path, b.path)) return true;
    if (by_components(b.path, a.path)) return false;
    return !a.entry && b.entry;
  });

  CaseIndex index;
  auto note = [&](std::string_view a, std::string_view b) {
    if (a == b) return;
    auto pa = components(a), pb = components(b);
    size_t common = 0;
    while (common < pa.size() && common < pb.size() && pa[common] == pb[common]) ++common;
    index.folders.try_emplace(join(pa, common), a, b);
    if (!index.beyond_ascii && (beyond_ascii(a) || beyond_ascii(b))) index.beyond_ascii.emplace(a, b);
  };
  for (size_t lo = 0; lo < records.size();) {
    size_t hi = lo + 1;
    while (hi < records.size() && records[hi].folded == records[lo].folded) ++hi;
    bool has_entry = std::any_of(records.begin() + lo, records.begin() + hi, [](const Record& r) { return r.entry; });
    if (has_entry) {
      std::optional<size_t> before;
      for (size_t i = lo; i < hi; ++i) {
        if (before) note(records[*before].path, records[i].path);
        if (records[i].entry) before = i;
      }
      std::optional<size_t> after;
      for (size_t i = hi; i-- > lo;) {
        if (records[i].entry) after = i;
        else if (after) note(records[i].path, records[*after].path);
      }
    }
    lo = hi;
  }
  return index;
}

}  // namespace

Result<CaseIndex> check_entries(const UnitTable& units) {
  TRY(check_reserved_names(units));
  const NormalPaths walk(units);
  const NeededFolders folders = needed_folders(walk);
  if (auto clash = find_clash(walk, folders)) return fail(std::move(*clash));
  return case_index(walk, folders.order, folded_alike(units, walk, folders.order));
}

std::optional<std::string> check_parent_chain(const fs::path& base, std::string_view rel) {
  for (const std::string& leading : ancestors(rel)) {
    struct stat st;
    fs::path p = base / leading;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) return leading;
  }
  return std::nullopt;
}

// ============================================================ name collisions

Result<void> case_sensitivity_of_folders(const fs::path& output, const std::vector<std::string>& folders) {
  SensitivityCache cache;
  for (const std::string& folder : folders) {
    auto [abs, answer] = cache.ask(output, folder);
    if (answer != platform::CaseSensitivity::sensitive)
      return fail(
          "this extraction has names that differ only in case, and {} is not known to keep such names apart, "
          "so going on here could lose files. Move the output folder back to a case-sensitive filesystem and "
          "run the command again",
          display_text::escape_controls_lossy(abs));
  }
  return {};
}

Result<void> check_name_collisions(const CaseIndex& index, const fs::path& output) {
  TRY(case_sensitivity_of_folders(output, index.recorded));
  if (index.folders.size() > MAX_CASE_FOLDERS)
    return fail(
        "this archive has names that differ only in case in {} folders, more than Kestrune can keep track "
        "of; extraction refused. Extract this archive with another program",
        index.folders.size());
  SensitivityCache cache;
  for (const auto& [folder, pair] : index.folders) {
    auto [abs, answer] = cache.ask(output, folder);
    if (answer == platform::CaseSensitivity::sensitive) continue;
    const auto& [a, b] = pair;
    std::string_view relation = "differ only in case";
    if (to_nfc(a) == to_nfc(b)) relation = "are one name with its accented letters encoded two ways";
    else if (is_nfc(a) != is_nfc(b)) relation = "differ in case and in how their accented letters are encoded";
    return fail(
        "'{}' and '{}' {}, and {} is not known to keep such names apart; extraction refused. Extract to a "
        "folder on a case-sensitive filesystem, or with another program",
        escape_controls(a), escape_controls(b), relation, display_text::escape_controls_lossy(abs));
  }
  return {};
}

std::vector<std::string> case_folder_list(const CaseIndex& index) {
  std::vector<std::string> out;
  out.reserve(index.folders.size());
  for (const auto& [folder, pair] : index.folders) out.push_back(folder);
  return out;
}

bool same_name_folded(const fs::path& path, std::string_view name) {
  fs::path last = path.filename();
  const std::string& own = last.native();
  if (own.empty() || own == "." || own == "..") return false;
  if (own == name) return true;
  if (!text::is_valid_utf8(own) || !text::is_valid_utf8(name)) return false;
  if (fold_case(own) != fold_case(name)) return false;
  if (!path.has_parent_path()) return false;
  return platform::case_sensitivity(path.parent_path()) == platform::CaseSensitivity::insensitive;
}

// ============================================================ selection

Result<std::string> find_entry(std::string_view path) {
  auto not_inside = [&] {
    return fail(
        "'{}' is not a path inside the archive. Give it as the archive lists it, such as docs/readme.txt. "
        "Nothing was modified",
        text::lossy_utf8(path));
  };
  if (!path.empty() && path.front() == '/') return not_inside();
  auto parts = components(path);
  for (std::string_view c : parts)
    if (c == "..") return not_inside();
  if (parts.empty())
    return fail(
        "'{}' names no entry. Give a path as the archive lists it, such as docs/readme.txt. Nothing was "
        "modified",
        text::lossy_utf8(path));
  return join(parts, parts.size());
}

namespace {

// Calls `f` with the normal forms of the path's leading components: the first,
// the first two, ..., the whole path; stops when `f` returns true. A path in
// normal form already gives them as views into itself.
template <class F>
void for_each_leading(std::string_view path, F f) {
  if (is_normal(path)) {
    for (size_t end = path.find('/');; end = path.find('/', end + 1)) {
      if (f(path.substr(0, end)) || end == std::string_view::npos) return;
    }
  }
  auto parts = components(path);
  for (size_t n = 1; n <= parts.size(); ++n)
    if (f(std::string_view(join(parts, n)))) return;
}

// The chosen path that chooses the entry (itself or a folder above it).
const std::string* chooser(const StringSet& chosen, std::string_view entry_path) {
  const std::string* found = nullptr;
  for_each_leading(entry_path, [&](std::string_view leading) {
    if (auto it = chosen.find(leading); it != chosen.end()) found = &*it;
    return found != nullptr;
  });
  return found;
}

}  // namespace

Result<void> select_entries(Session& session, const std::vector<std::string>& paths, bool recorded) {
  if (session.only) return fail("the entries to extract were already chosen");
  if (paths.empty()) return fail("no entries were selected. Nothing was modified");
  std::vector<std::string> chosen;
  StringSet chosen_set;
  for (const std::string& p : paths) {
    std::string normal = TRY(find_entry(p));
    if (chosen_set.insert(normal).second) chosen.push_back(std::move(normal));
  }

  // A recorded selection was checked when its run began; what is left of the
  // archive may no longer name every path of it.
  if (!recorded) {
    StringSet used;
    for (const EntryView e : session.units.entries())
      for_each_leading(e.path, [&](std::string_view leading) {
        if (auto it = chosen_set.find(leading); it != chosen_set.end()) used.insert(*it);
        return false;
      });
    for (const std::string& p : chosen)
      if (!used.contains(p))
        return fail(
            "'{}' is not in the archive. Run `kestrune list` on it to see its paths, and give one as listed. "
            "Nothing was modified",
            p);
  }

  // A chosen hard link brings its target along.
  const StringSet first_choice = chosen_set;
  for (const EntryView e : session.units.entries())
    if (e.kind == EntryKind::HardLink && chooser(first_choice, e.path) && !chooser(first_choice, e.hard_link_target)) {
      std::string target = normal_path(e.hard_link_target);
      if (!target.empty() && chosen_set.insert(target).second) chosen.push_back(std::move(target));
    }

  Selection only;
  const UnitTable& units = session.units;
  auto chosen_entry = [&](size_t i, size_t k) { return chooser(chosen_set, units.entry(i, k).path) != nullptr; };
  for (size_t i = 0; i < units.size(); ++i) {
    size_t picked = 0;
    for (size_t k = 0; k < units.entry_count(i); ++k) picked += chosen_entry(i, k);
    if (picked != 0 && picked != units.entry_count(i)) only.whole_units.emplace(units.start(i), units.unit(i));
  }
  session.units = units.picked(chosen_entry);
  only.paths = std::move(chosen);
  session.only = std::move(only);
  return {};
}

}  // namespace kestrune::inline engine
