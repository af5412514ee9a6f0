// Everything a pack that removes its sources checks before anything changes,
// for a new pack and for the resume of one a journal describes, and the two
// guards the removal relies on. Nothing here writes, creates or locks.
//
// `pack::check` refuses with one sentence having changed nothing, or gives a
// `CheckedPack` (items still to pack, folders, notes, estimates, space). A
// journal beside the archive makes it a resume, and `find_journal` refuses a
// journal of another archive or one this computer has no record of
// (`unrecorded_journal_error`). The archive must be on the folder's own drive
// and on a file system whose flushes are trusted. `folder_chain_intact`
// answers, once per folder and run, whether the folders leading to an item are
// still folders and not links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/pack/folder_scan.hpp"
#include "core/pack/journal_records.hpp"
#include "core/pack/pack_paths.hpp"
#include "core/pack/plain_pack.hpp"

namespace kestrune::pack {

// The refusal of a journal this computer has no record of starting.
Error unrecorded_journal_error(const PackPaths& paths, const journal::Journal& j);

// Answers, for one run, whether the folders leading to an item are still
// real folders; each folder is looked up once.
struct FolderChainCheck {
  fs::path root;
  std::map<std::string, bool> answers;  // folder name ("" for the root) -> answer
};
bool folder_chain_intact(FolderChainCheck& check, std::string_view entry_name);

// The journal beside the archive when it belongs to this archive and this
// computer started its pack; none when there is none.
Result<std::optional<journal::Journal>> find_journal(const PackPaths& paths);

struct RemovalOptions {
  Method method;
  uint64_t keep_free = 2'000'000'000;
  bool keep_hard_links = false;
  bool drop_metadata = false;
  bool allow_sparse = false;
};

struct CheckedPack {
  std::optional<journal::Journal> journal;
  journal::Own own;
  PackPaths paths;
  std::vector<ScannedItem> items;
  std::vector<journal::Folder> folders;
  std::vector<std::pair<std::string, std::string>> outside_links;
  std::vector<std::string> notes;
  std::vector<std::pair<std::string, uint64_t>> dropped;
  Method method;
  journal::FolderId identity;
  uint64_t keep_free = 0;
  uint64_t files = 0, links = 0, file_bytes = 0;
  uint64_t folder_count = 0, packed_count = 0;
  uint64_t largest_item = 0, overhead = 0, first_room = 0, archive_at_most = 0;
  uint64_t available = 0;
  bool zip64 = false;
};

// Refuses with one sentence, having changed nothing, or gives what the run needs.
Result<CheckedPack> check(const fs::path& folder, const fs::path& archive, const RemovalOptions& options);

// "1 file {singular}" or "{n} files {plural}".
std::string count_phrase(uint64_t count, std::string_view singular, std::string_view plural);
Method journal_compression(const std::optional<journal::Journal>& j, Method asked);
std::set<std::string> packed_names(const journal::Journal& j);
std::set<std::string> folder_names(const std::vector<journal::Folder>& folders);
// The first item whose kind differs from what the journal recorded under its name.
const ScannedItem* find_changed_kind(const std::vector<ScannedItem>& items, const std::set<std::string>& packed,
                                     const std::set<std::string>& folders);
// The partial archive's blocks past the committed length, given back when a run cuts it.
uint64_t spare_partial_bytes(const std::optional<journal::Journal>& j, const fs::path& partial);
// The path made absolute with its folder resolved and its last name kept.
std::optional<fs::path> resolve_loosely(const fs::path& path);

}  // namespace kestrune::pack
