// The engine's view of an archive's decoding units: the records the readers
// fill when an archive is opened and the engine consumes. Kept here, below
// the engine, because the reader interfaces need them.
//
// `Unit` and `UnitEntry` are plain values: what a decoding pass is handed and
// hands on, one unit at a time. An archive's whole list of units is a
// `UnitTable`: fixed-size records and every name in a few large blocks, so
// that a million entries cost tens of bytes each rather than a kilobyte.
//
// The types are `Unit`, `UnitEntry`, `EntryKind`, `Time`, `UnitTable` and
// `EntryView`. A record is 24 bytes a unit, 40 an entry, the few links and
// resumed entries in a side list; the paths lie in 64 KiB blocks, which copies
// of the table share and a reader may lend (the ZIP reader's names). A `Unit`
// value is made only for what is decoded or asked about one unit at a time;
// everything else walks `EntryView`s, whose texts are views into the table.
//
// An entry's mode is the one its archive stores (kept as stored, as unzip keeps
// it); DOS and Windows attributes, and a Unix mode of 0, store none, except
// that read-only takes the write bits from what the umask leaves of 0666 or
// 0777 (`archive::windows_mode`, the umask read once by
// `platform::process_umask`); an entry without a mode is made 0666 or 0777 less
// the umask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::inline archive {

enum class EntryKind : uint8_t {
  File,
  Folder,
  Link,      // a symbolic link; its target is the entry's data
  HardLink,  // a hard link; `UnitEntry::hard_link_target` names the file it links to
};

// A modification time since 1970-01-01 UTC; nsec is 0 to 999999999, also for
// times before 1970 (negative seconds).
struct Time {
  int64_t sec = 0;
  uint32_t nsec = 0;
  bool operator==(const Time&) const = default;
};

// A DOS date and time (two-second steps), which ZIP and RAR 4 store in the
// writer's local time, read in this machine's time zone; none for a date
// that names no day.
std::optional<Time> from_dos_time(uint16_t date, uint16_t time);
// The same for a header read without any other record to vouch for it: none
// also for a day past its month's end or a time past 23:59:59, and the
// seconds of a field of 29 or 30 are 58.
std::optional<Time> from_checked_dos_time(uint16_t date, uint16_t time);

// The mode of an entry whose archive records Windows (DOS) attributes only:
// none, so that it gets the usual one (0666 or 0777 less the umask), unless
// the read-only attribute is set, which takes the write bits away from that
// usual mode. The first form takes the process's umask.
std::optional<uint32_t> windows_mode(uint32_t attributes, bool folder);
std::optional<uint32_t> windows_mode(uint32_t attributes, bool folder, uint32_t umask);

struct UnitEntry {
  std::string path;  // safe relative path, "/" between components
  EntryKind kind = EntryKind::File;
  std::string hard_link_target;  // HardLink: the relative path of its target
  std::optional<uint32_t> mode;  // permission (and type) bits as recorded
  std::optional<Time> mtime;
  uint64_t size = 0;                       // decoded size
  std::optional<std::string> link_target;  // Link: the target bytes as stored
  uint64_t written = 0;                    // bytes already written before a resume point
  bool operator==(const UnitEntry&) const = default;
};

// Bytes stored once and never moved: a view of what was added stays valid as
// long as the arena lives, however much is added after it. Adding is not
// safe from two threads at once; reading what was added is.
class NameArena {
 public:
  NameArena() = default;
  NameArena(const NameArena&) = delete;
  NameArena& operator=(const NameArena&) = delete;

  std::string_view add(std::string_view bytes);
  // The bytes of the blocks held, used or not.
  size_t held() const { return held_; }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t room_ = 0;
  size_t held_ = 0;
};

// One entry of a UnitTable, its texts viewed in the table's names: valid
// while the table (or a copy of it) lives.
struct EntryView {
  std::string_view path;
  EntryKind kind = EntryKind::File;
  std::string_view hard_link_target;
  std::optional<uint32_t> mode;
  std::optional<Time> mtime;
  uint64_t size = 0;
  std::optional<std::string_view> link_target;
  uint64_t written = 0;

  UnitEntry owned() const;
  bool operator==(const EntryView&) const = default;
};

// The entry's fields as a view of its own strings.
EntryView viewed(const UnitEntry& entry);

class UnitTable;

// A group of entries decoded together: one ZIP entry, a solid 7z block, the
// whole stream of a compressed tar.
struct Unit {
  std::vector<UnitEntry> entries;  // in archive order; empty when `table` holds them
  uint64_t start = 0;              // archive offset of the unit's first byte; names it across runs
  uint64_t index = 0;              // into the reader's own tables
  bool encrypted = false;
  // A unit lent by a table (UnitTable::lent) keeps its entries there, as row
  // `row`, so that a block of a million entries is not copied to be decoded.
  const UnitTable* table = nullptr;
  size_t row = 0;

  // Its entries, wherever they are held.
  size_t entry_count() const;
  EntryView view(size_t k) const;
  UnitEntry entry(size_t k) const { return view(k).owned(); }
  bool operator==(const Unit&) const = default;
};

// Every unit of an archive, in an order its owner chooses, with their entries.
// Reading may go on from several threads at once; changing may not.
class UnitTable {
 public:
  UnitTable() = default;
  // Implicit, so that a list of units can stand where a table is expected.
  UnitTable(const std::vector<Unit>& units);  // NOLINT(google-explicit-constructor)
  UnitTable(std::initializer_list<Unit> units);
  // A copy shares the names already stored, which neither side changes; each
  // stores the names it adds later apart.
  UnitTable(const UnitTable& other);
  UnitTable& operator=(const UnitTable& other);
  UnitTable(UnitTable&&) noexcept = default;
  UnitTable& operator=(UnitTable&&) noexcept = default;

  size_t size() const { return units_.size(); }
  bool empty() const { return units_.empty(); }
  uint64_t start(size_t i) const { return units_[i].start; }
  uint64_t index(size_t i) const { return units_[i].index; }
  bool encrypted(size_t i) const { return (units_[i].count & ENCRYPTED) != 0; }
  bool any_encrypted() const {
    for (const UnitRecord& u : units_)
      if (u.count & ENCRYPTED) return true;
    return false;
  }
  size_t entry_count(size_t i) const { return units_[i].count & ~ENCRYPTED; }
  EntryView entry(size_t i, size_t k) const { return view(entries_[units_[i].first + k]); }
  // The unit as a value of its own.
  Unit unit(size_t i) const;
  // The unit without its entries, which it reads from this table: valid
  // while the table lives unchanged.
  Unit lent(size_t i) const;
  // A copy, like unit(i): it is const so that a change made to it, which
  // would be lost, does not compile.
  const Unit operator[](size_t i) const { return unit(i); }
  // The same, refusing a unit past the end (std::out_of_range).
  const Unit at(size_t i) const;
  const Unit front() const { return unit(0); }
  const Unit back() const { return unit(size() - 1); }
  // Every unit as a value, in order.
  std::vector<Unit> units() const;

  // The entries of units [from, to), unit by unit, as views.
  class EntryRange;
  EntryRange entries() const;
  EntryRange entries(size_t from, size_t to) const;

  void reserve(size_t units, size_t entries);
  void push_back(const Unit& unit);
  // A unit without entries at the end; add_entry fills it.
  void add_unit(uint64_t start, uint64_t index, bool encrypted);
  void add_entry(const UnitEntry& entry);
  void add_entry(const EntryView& entry);
  // The same, the entry's path taken as it is: a view into `names`, which
  // the table holds from then on and nobody adds to any more.
  void add_entry(const EntryView& entry, const std::shared_ptr<const NameArena>& names);

  // Entry k of unit i becomes `entry`.
  void set_entry(size_t i, size_t k, const EntryView& entry);
  void set_entry(size_t i, size_t k, const UnitEntry& entry);
  // Keeps the units `keep(start)` answers true for, in their order.
  template <class Keep>
  void keep_if(Keep keep);
  // A table of the entries `pick(i, k)` answers true for (entry k of unit
  // i), in order, without the units left empty; it shares the names.
  template <class Pick>
  UnitTable picked(Pick pick) const;
  // Reverses the order of the units; each keeps its entries' order.
  void reverse();
  // Orders the units by falling start, equal starts in their order.
  void sort_by_falling_start();

  bool operator==(const UnitTable& other) const;
  // The bytes the table holds: records and names.
  size_t held_bytes() const;

  static constexpr uint32_t ENCRYPTED = 0x80000000u;
  static constexpr uint32_t NO_MORE = 0xffffffffu;

  // The fixed-size records, so that their size can be checked.
  struct UnitRecord {
    uint64_t start = 0;
    uint64_t index = 0;
    uint32_t first = 0;  // into the entry records
    uint32_t count = 0;  // its entries, and the ENCRYPTED bit
  };
  struct EntryRecord {
    const char* path = nullptr;
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    uint32_t path_len : 24 = 0;  // readers keep paths far shorter than 16 MiB
    uint32_t kind : 8 = 0;
    uint32_t mode = 0;
    uint32_t mtime_nsec : 30 = 0;
    uint32_t has_mode : 1 = 0;
    uint32_t has_mtime : 1 = 0;
    uint32_t more = NO_MORE;  // into more_: targets and bytes written
  };

 private:
  static constexpr size_t MAX_PATH_LEN = (size_t{1} << 24) - 1;

  // What few entries carry besides the fixed fields.
  struct More {
    std::string_view hard_link_target;
    std::optional<std::string_view> link_target;
    uint64_t written = 0;
  };

  EntryView view(const EntryRecord& r) const;
  std::string_view store(std::string_view bytes);
  EntryRecord record_of(const EntryView& e, std::string_view path);
  void append(const EntryRecord& r);

  std::vector<UnitRecord> units_;
  std::vector<EntryRecord> entries_;
  std::vector<More> more_;
  // Names shared with copies of the table (or a reader's own), read only.
  std::vector<std::shared_ptr<const NameArena>> shared_;
  // Names this table adds; never shared while it adds to them.
  std::shared_ptr<NameArena> own_;
};

class UnitTable::EntryRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = EntryView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = EntryView;

    iterator() = default;
    iterator(const UnitTable* t, size_t unit, size_t k) : t_(t), unit_(unit), k_(k) { settle(); }
    EntryView operator*() const { return t_->entry(unit_, k_); }
    iterator& operator++() {
      ++k_;
      settle();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return unit_ == o.unit_ && k_ == o.k_; }
    // The unit the entry belongs to.
    size_t unit() const { return unit_; }

   private:
    // Past units whose entries are done, up to the range's end.
    void settle();
    const UnitTable* t_ = nullptr;
    size_t unit_ = 0;
    size_t k_ = 0;
    size_t end_ = 0;
    friend class EntryRange;
  };

  EntryRange(const UnitTable* t, size_t from, size_t to) : t_(t), from_(from), to_(to) {}
  iterator begin() const;
  iterator end() const;

 private:
  const UnitTable* t_;
  size_t from_;
  size_t to_;
};

inline UnitTable::EntryRange UnitTable::entries() const { return EntryRange(this, 0, size()); }
inline UnitTable::EntryRange UnitTable::entries(size_t from, size_t to) const { return EntryRange(this, from, to); }

inline void UnitTable::EntryRange::iterator::settle() {
  while (unit_ < end_ && k_ >= t_->entry_count(unit_)) {
    ++unit_;
    k_ = 0;
  }
}

inline UnitTable::EntryRange::iterator UnitTable::EntryRange::begin() const {
  iterator it;
  it.t_ = t_;
  it.unit_ = from_;
  it.end_ = to_;
  it.settle();
  return it;
}

inline UnitTable::EntryRange::iterator UnitTable::EntryRange::end() const {
  iterator it;
  it.t_ = t_;
  it.unit_ = to_;
  it.end_ = to_;
  return it;
}

template <class Pick>
UnitTable UnitTable::picked(Pick pick) const {
  UnitTable out;
  out.shared_ = shared_;
  if (own_) out.shared_.push_back(own_);
  out.more_ = more_;
  for (size_t i = 0; i < size(); ++i) {
    const UnitRecord& u = units_[i];
    bool added = false;
    for (size_t k = 0; k < entry_count(i); ++k) {
      if (!pick(i, k)) continue;
      if (!added) out.add_unit(u.start, u.index, encrypted(i));
      added = true;
      out.append(entries_[u.first + k]);
    }
  }
  return out;
}

template <class Keep>
void UnitTable::keep_if(Keep keep) {
  size_t to = 0;
  for (size_t i = 0; i < units_.size(); ++i)
    if (keep(units_[i].start)) units_[to++] = units_[i];
  units_.resize(to);
}

}  // namespace kestrune::inline archive
