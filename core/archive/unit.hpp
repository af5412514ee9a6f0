// The engine's view of an archive's decoding units: the records the readers
// fill when an archive is opened and the engine consumes. Kept here, below
// the engine, because the reader interfaces need them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// A group of entries decoded together: one ZIP entry, a solid 7z block, the
// whole stream of a compressed tar.
struct Unit {
  std::vector<UnitEntry> entries;  // in archive order
  uint64_t start = 0;              // archive offset of the unit's first byte; names it across runs
  uint64_t index = 0;              // into the reader's own tables
  bool encrypted = false;
  bool operator==(const Unit&) const = default;
};

}  // namespace kestrune::inline archive
