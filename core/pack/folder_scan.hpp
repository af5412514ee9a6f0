// The walk of a folder before it is packed: the items the archive will hold,
// in byte order of names, folders before their contents; every reason an
// item cannot be packed, gathered rather than stopping at the first; and the
// links whose targets leave the folder. The walk only reads.
//
// `pack::scan` walks the folder once. Its problems: names Kestrune gives its
// own files, colons, backslashes, names over 255 bytes or not UTF-8, devices,
// pipes, sockets, drives mounted inside; `refuse_problems` words them as one
// refusal of ten lines and a count. Links are stored, never followed; those
// that leave the folder are listed for the notes. With `removal_checks` (a pack
// that removes its sources) every item gets its `ItemStamp`, and the rules that
// protect a file about to be removed run: path length, metadata a ZIP cannot
// hold (`metadata.*`, `unkeepable_metadata`: ACLs, capabilities, other extended
// attributes, chattr flags, listed at the link's level and read from a
// read-only descriptor), sparse files, other hard links, names that differ only
// in case where the folder may not tell them apart. A file this user may not
// open is no problem there: it gets `not_packed`, and the run leaves it in the
// folder and lists it. A path too long to look up (or, removing sources, to
// extract back) is a problem of its own, not a system error.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"

namespace kestrune::pack {

namespace fs = std::filesystem;

// What a lookup of an item found, for noticing a change before it is removed.
struct ItemStamp {
  archive::Time mtime;
  archive::Time ctime;
  uint64_t size = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  bool operator==(const ItemStamp&) const = default;
};

// The stamp of one lookup.
ItemStamp stamp_of(const struct stat& st);

struct ScannedFolder {
  bool operator==(const ScannedFolder&) const = default;
};
struct ScannedFile {
  uint64_t size = 0;
  bool operator==(const ScannedFile&) const = default;
};
struct ScannedLink {
  std::string target;
  bool operator==(const ScannedLink&) const = default;
};
using ItemKind = std::variant<ScannedFolder, ScannedFile, ScannedLink>;

struct ScannedItem {
  std::optional<ItemStamp> stamp;  // only with removal checks
  std::string name;                // below the packed folder, "/" between components
  fs::path path;
  ItemKind kind;
  std::optional<archive::Time> mtime;
  std::optional<std::string> keep_reason;
  uint32_t mode = 0;
  // Why a pack with removal leaves it in the folder unpacked, found by the scan.
  std::optional<std::string> not_packed;
};

struct RemovalChecks {
  bool allow_sparse = false;
};

struct FolderScan {
  std::optional<uint64_t> root_device;
  fs::path root;
  std::vector<ScannedItem> items;
  std::vector<std::pair<std::string, std::string>> outside_links;  // name, target
  std::vector<std::string> problems;
  std::set<std::string> recorded;
  bool keep_hard_links = false;
  bool drop_metadata = false;
  // Present for a pack that removes its sources: the rules that protect a
  // file about to be removed run, and every item gets its stamp.
  std::optional<RemovalChecks> removal_checks;
  uint64_t other_owner = 0;
  uint64_t special_bits = 0;
  uint64_t hard_links_kept = 0;
  uint64_t case_only = 0;
  std::map<std::string, uint64_t> dropped;
};

// Walks `folder` (the packed folder itself, or one below it named by
// `names`) into `scan`. Problems land in `scan.problems`; an error is a
// folder or item that could not be read at all.
Result<void> scan(FolderScan& scan, const fs::path& folder, std::vector<std::string>& names);

// The metadata rule of a pack with removal for the packed folder itself.
void check_folder_itself(FolderScan& scan, const fs::path& folder, uint32_t mode);

// Whether a link `depth` folders below the root with this target stays inside.
bool link_stays_inside(const fs::path& root, size_t depth, std::string_view target);

// The refusal of every problem found: a head line with `phrase`, the first
// ten lines indented, and a count of the rest; nothing when there are none.
Result<void> refuse_problems(const std::vector<std::string>& problems, std::string_view phrase);

// The name a file is moved to in its own folder while a pack removes it,
// `entry` being its place among the journal's entries. A resume that finds
// it after a crash settles it; the scan of a resume passes over it.
inline constexpr std::string_view TAKEN_PREFIX = ".kestrune-removing-";
std::string taken_name(size_t entry);
// Whether `leaf` is a name `taken_name` gives.
bool is_taken_name(std::string_view leaf);

// Why an item's own name cannot be packed, or nothing.
std::optional<std::string> refused_name(std::string_view name);

}  // namespace kestrune::pack
