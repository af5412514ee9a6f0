/*
 * Packs an archive's units and entries into fixed-size records and turns them back into plain
 * values on demand. Adding goes from a view of the entry through record_of, which stores texts in
 * an arena and rare fields in a side list, to append, which counts the record in the last unit.
 * Reading goes the other way, from a record to a view over the same bytes. Records hold raw
 * pointers to names, so the table must keep each arena it draws on. The end of the code turns DOS
 * times and attributes into Unix ones.
 */
#include "core/archive/unit.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "core/fs/platform.hpp"

namespace kestrune::inline archive {

namespace {

// Names are short: blocks of this size hold thousands, and a name longer
// than a quarter of one gets a block of its own.
constexpr size_t BLOCK = 65536;

}  // namespace

std::string_view NameArena::add(std::string_view bytes) {
  if (bytes.empty()) return {};
  // A name over 16384 bytes leaves next_ and room_ alone, so the block being filled goes on taking
  // short names although it is no longer the last in blocks_.
  if (bytes.size() > BLOCK / 4) {
    auto own = std::make_unique_for_overwrite<char[]>(bytes.size());
    std::memcpy(own.get(), bytes.data(), bytes.size());
    const char* at = own.get();
    blocks_.push_back(std::move(own));
    held_ += bytes.size();
    return std::string_view(at, bytes.size());
  }
  // The rest of the old block is given up. A name here has at most 16384 bytes, so that is at most
  // 16383 bytes a block.
  if (room_ < bytes.size()) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(BLOCK));
    next_ = blocks_.back().get();
    room_ = BLOCK;
    held_ += BLOCK;
  }
  std::memcpy(next_, bytes.data(), bytes.size());
  const char* at = next_;
  next_ += bytes.size();
  room_ -= bytes.size();
  return std::string_view(at, bytes.size());
}

UnitEntry EntryView::owned() const {
  UnitEntry e;
  e.path = std::string(path);
  e.kind = kind;
  e.hard_link_target = std::string(hard_link_target);
  e.mode = mode;
  e.mtime = mtime;
  e.size = size;
  if (link_target) e.link_target = std::string(*link_target);
  e.written = written;
  return e;
}

// The views point into e's own strings, so the result must not outlive e or a change to it.
EntryView viewed(const UnitEntry& e) {
  EntryView v;
  v.path = e.path;
  v.kind = e.kind;
  v.hard_link_target = e.hard_link_target;
  v.mode = e.mode;
  v.mtime = e.mtime;
  v.size = e.size;
  if (e.link_target) v.link_target = std::string_view(*e.link_target);
  v.written = e.written;
  return v;
}

UnitTable::UnitTable(const std::vector<Unit>& units) {
  size_t entries = 0;
  for (const Unit& u : units) entries += u.entries.size();
  reserve(units.size(), entries);
  for (const Unit& u : units) push_back(u);
}

UnitTable::UnitTable(std::initializer_list<Unit> units) {
  for (const Unit& u : units) push_back(u);
}

// The copied records still point into the other table's arenas, so its own arena is held here as a
// shared one. own_ stays null, and the first name added here starts a new arena.
UnitTable::UnitTable(const UnitTable& other)
    : units_(other.units_), entries_(other.entries_), more_(other.more_), shared_(other.shared_) {
  if (other.own_) shared_.push_back(other.own_);
}

UnitTable& UnitTable::operator=(const UnitTable& other) {
  if (this != &other) {
    // The copy is complete before anything here changes, so an exception while copying leaves this
    // table as it was.
    UnitTable copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Unit UnitTable::unit(size_t i) const {
  Unit u;
  u.start = start(i);
  u.index = index(i);
  u.encrypted = encrypted(i);
  const size_t n = entry_count(i);
  u.entries.reserve(n);
  for (size_t k = 0; k < n; ++k) u.entries.push_back(entry(i, k).owned());
  return u;
}

Unit UnitTable::lent(size_t i) const {
  Unit u;
  u.start = start(i);
  u.index = index(i);
  u.encrypted = encrypted(i);
  u.table = this;
  u.row = i;
  return u;
}

size_t Unit::entry_count() const { return table ? table->entry_count(row) : entries.size(); }

EntryView Unit::view(size_t k) const { return table ? table->entry(row, k) : viewed(entries[k]); }

const Unit UnitTable::at(size_t i) const {
  if (i >= size()) throw std::out_of_range("no such unit in the table");
  return unit(i);
}

std::vector<Unit> UnitTable::units() const {
  std::vector<Unit> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.push_back(unit(i));
  return out;
}

void UnitTable::reserve(size_t units, size_t entries) {
  units_.reserve(units);
  entries_.reserve(entries);
}

void UnitTable::push_back(const Unit& unit) {
  // Room for a large unit at once: growing to it by doubling would hold
  // the records twice over on the way.
  const size_t n = unit.entries.size();
  // Doubling as the lower bound keeps many small units from reallocating each time: with 90 of 100
  // records used and 50 to come, room is made for 200, not 140.
  if (n > entries_.capacity() - entries_.size())
    entries_.reserve(std::max(entries_.size() + n, 2 * entries_.capacity()));
  add_unit(unit.start, unit.index, unit.encrypted);
  for (const UnitEntry& e : unit.entries) add_entry(e);
}

void UnitTable::add_unit(uint64_t start, uint64_t index, bool encrypted) {
  if (entries_.size() > UINT32_MAX) throw std::length_error("too many entries for one unit table");
  units_.push_back(UnitRecord{start, index, static_cast<uint32_t>(entries_.size()), encrypted ? ENCRYPTED : 0});
}

void UnitTable::add_entry(const UnitEntry& entry) { add_entry(viewed(entry)); }

void UnitTable::add_entry(const EntryView& entry) { append(record_of(entry, store(entry.path))); }

// Only the path is taken as it is; link targets are still copied into the table's own arena. An
// arena already held is not listed twice.
void UnitTable::add_entry(const EntryView& entry, const std::shared_ptr<const NameArena>& names) {
  if (std::find(shared_.begin(), shared_.end(), names) == shared_.end()) shared_.push_back(names);
  append(record_of(entry, entry.path));
}

// Needs a unit to add to, and that unit's entries must be the last run in entries_, since a unit
// is found by its first index and count. After the units are reordered, call add_unit before
// adding entries.
void UnitTable::append(const EntryRecord& r) {
  UnitRecord& u = units_.back();
  // A count of 0x7fffffff is full: one more would carry into the ENCRYPTED bit.
  if ((u.count & ~ENCRYPTED) == ~ENCRYPTED || entries_.size() >= UINT32_MAX)
    throw std::length_error("too many entries for one unit table");
  entries_.push_back(r);
  ++u.count;
}

// The unit's range stays the same. The replaced name and side record are not released, so repeated
// changes make the table grow.
void UnitTable::set_entry(size_t i, size_t k, const EntryView& entry) {
  entries_[units_[i].first + k] = record_of(entry, store(entry.path));
}

void UnitTable::set_entry(size_t i, size_t k, const UnitEntry& entry) { set_entry(i, k, viewed(entry)); }

// Only unit records move; their first indexes still lead to the same entries.
void UnitTable::reverse() { std::reverse(units_.begin(), units_.end()); }

void UnitTable::sort_by_falling_start() {
  std::stable_sort(units_.begin(), units_.end(),
                   [](const UnitRecord& a, const UnitRecord& b) { return a.start > b.start; });
}

bool UnitTable::operator==(const UnitTable& other) const {
  if (size() != other.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    // Comparing the raw counts compares the encrypted flags too. Entries are compared as views, by
    // text, so tables with different arenas can be equal.
    if (start(i) != other.start(i) || index(i) != other.index(i) || units_[i].count != other.units_[i].count)
      return false;
    for (size_t k = 0; k < entry_count(i); ++k)
      if (!(entry(i, k) == other.entry(i, k))) return false;
  }
  return true;
}

// A shared arena counts in full for each table holding it, so the sum over copies exceeds the
// memory in use.
size_t UnitTable::held_bytes() const {
  size_t n = units_.capacity() * sizeof(UnitRecord) + entries_.capacity() * sizeof(EntryRecord) +
             more_.capacity() * sizeof(More);
  for (const auto& s : shared_) n += s->held();
  if (own_) n += own_->held();
  return n;
}

EntryView UnitTable::view(const EntryRecord& r) const {
  EntryView v;
  v.path = std::string_view(r.path, r.path_len);
  v.kind = static_cast<EntryKind>(r.kind);
  if (r.has_mode) v.mode = r.mode;
  if (r.has_mtime) v.mtime = Time{r.mtime_sec, r.mtime_nsec};
  v.size = r.size;
  if (r.more != NO_MORE) {
    const More& m = more_[r.more];
    v.hard_link_target = m.hard_link_target;
    v.link_target = m.link_target;
    v.written = m.written;
  }
  return v;
}

std::string_view UnitTable::store(std::string_view bytes) {
  if (!own_) own_ = std::make_shared<NameArena>();
  return own_->add(bytes);
}

UnitTable::EntryRecord UnitTable::record_of(const EntryView& e, std::string_view path) {
  // path_len has 24 bits; a longer length would be cut off silently.
  if (path.size() > MAX_PATH_LEN) throw std::length_error("an entry path too long for a unit table");
  EntryRecord r;
  r.path = path.data();
  r.path_len = static_cast<uint32_t>(path.size());
  r.kind = static_cast<uint32_t>(e.kind);
  r.size = e.size;
  if (e.mode) {
    r.mode = *e.mode;
    r.has_mode = 1;
  }
  if (e.mtime) {
    // The field has 30 bits, enough for 1073741823, so each value let through fits.
    if (e.mtime->nsec >= 1'000'000'000) throw std::length_error("a time's nanoseconds must be below one second");
    r.mtime_sec = e.mtime->sec;
    r.mtime_nsec = e.mtime->nsec;
    r.has_mtime = 1;
  }
  // A link target that is present but empty also gets a side record, which keeps it distinct from
  // none.
  if (!e.hard_link_target.empty() || e.link_target || e.written != 0) {
    if (more_.size() >= NO_MORE) throw std::length_error("too many entries for one unit table");
    More m;
    m.hard_link_target = store(e.hard_link_target);
    if (e.link_target) m.link_target = store(*e.link_target);
    m.written = e.written;
    r.more = static_cast<uint32_t>(more_.size());
    more_.push_back(m);
  }
  return r;
}

// Date 0x5821 gives 44, 1 and 1, so 1 January 2024. mktime carries excess days over: 30 February
// 2024 becomes 1 March.
std::optional<Time> from_dos_time(uint16_t date, uint16_t time) {
  unsigned month = (date >> 5) & 15, day = date & 31;
  if (month < 1 || month > 12 || day == 0) return std::nullopt;
  std::tm tm{};
  tm.tm_year = (date >> 9) + 80;
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 63;
  tm.tm_sec = (time & 31) * 2;
  // Lets mktime work out whether daylight saving time applied at that date.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return Time{static_cast<int64_t>(t), 0};
}

std::optional<Time> from_checked_dos_time(uint16_t date, uint16_t time) {
  const unsigned year = 1980 + (date >> 9), month = (date >> 5) & 15, day = date & 31;
  const unsigned hour = time >> 11, minute = (time >> 5) & 63, seconds = time & 31;
  if (month < 1 || month > 12 || day == 0 || hour >= 24 || minute >= 60 || seconds == 31) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > DAYS[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  // A field of 30 means 60 seconds, which mktime would carry into the next minute, and at 23:59
  // into the next day.
  const auto kept = static_cast<uint16_t>(seconds >= 29 ? (time & ~31u) | 29u : time);
  return from_dos_time(date, kept);
}

std::optional<uint32_t> windows_mode(uint32_t attributes, bool folder) {
  return windows_mode(attributes, folder, platform::process_umask());
}

std::optional<uint32_t> windows_mode(uint32_t attributes, bool folder, uint32_t umask) {
  constexpr uint32_t READ_ONLY = 0x01;
  if (!(attributes & READ_ONLY)) return std::nullopt;
  // The type bits for a folder or a regular file go in as well. With a umask of 027 a read-only
  // folder gets 040550 and a file 0100440.
  return folder ? 040000u | (0555u & ~umask) : 0100000u | (0444u & ~umask);
}

}  // namespace kestrune::inline archive
