// The plain pack: a folder into a new ZIP archive, the folder left as it is.
// `plan` checks everything that can be checked before a byte is written;
// `write` writes the archive under "<archive>.kestrune-pack-part", flushes
// it, reads its index back and only then renames it to the archive's name
// without replacing anything. A failure removes the working file, so the
// archive's name only ever holds a complete, verified archive.
//
// `pack::plan` checks the folder, the locations, the archive's name, leftovers
// of earlier runs and every item; `pack::write` creates
// `<archive>.kestrune-pack-part` exclusively and locked, cuts it before the
// flush, and renames it with `rename_noreplace`. A full disk is
// `pack::NoSpace`, a stop `pack::Stopped`. Files up to 4 MiB are compressed on
// a thread a core, one file each, at most 64 MiB of files ahead of the writer;
// the writer thread writes them in order and streams larger files itself
// through `add_file`, whose pieces use every core.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/pack/folder_scan.hpp"

namespace kestrune::pack {

namespace fs = std::filesystem;

inline constexpr std::string_view PART_SUFFIX = ".kestrune-pack-part";

struct PackPlan {
  fs::path folder;   // canonical
  fs::path archive;  // the final name
  fs::path part;     // the working name
  std::vector<ScannedItem> items;
  std::vector<std::pair<std::string, std::string>> outside_links;
  uint64_t files = 0, folders = 0, links = 0;
  uint64_t file_bytes = 0;
  uint64_t archive_bound = 0;
  uint64_t free = 0;
  bool leftover_part = false;
  bool same_drive = false;
};

struct Method {
  bool deflate = true;
  int level = 6;  // 1 to 9, with deflate
};

Result<PackPlan> plan(const fs::path& folder, const fs::path& archive, Method method);

// Counts bytes of files as they are read; called from any thread.
using PackProgress = std::function<void(uint64_t)>;
// The archive's final size. Files are compressed on several threads, one
// file each, and written in order.
Result<uint64_t> write(const PackPlan& plan, Method method, const std::atomic<bool>& stop,
                       const PackProgress& progress);

// Whether an open file is empty or begins with a ZIP local header.
Result<bool> read_signature(int fd, const fs::path& path);
Result<bool> looks_like_pack_part(const fs::path& path);

// What one item can add to an archive: its local header, name and data at most.
uint64_t estimate_item_bytes(const ScannedItem& item, Method method);
// The sum of that over the items.
uint64_t estimate_archive_bytes(const std::vector<ScannedItem>& items, Method method);

// The largest size the archive of these items can reach.
uint64_t archive_bound(const std::vector<ScannedItem>& items, Method method);

}  // namespace kestrune::pack
