// Opening an archive for extraction: the volume set found and opened, the
// reader opened, and every check that comes before anything is written (data
// past the end, the layout of the units, the entry list, names that collide
// where case does not count); and narrowing the Session to selected entries.
//
// `open_for_extraction` and `check_layout` build the `Session`: units below the
// cut point in descending start order (extraction order), and every refusal
// (data past the end, shared starts, names over 255 bytes, files named twice,
// file and folder clashes, working-file names) comes before anything is
// written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/archive/entry_path.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/open.hpp"
#include "core/archive/name_encoding.hpp"
#include "core/base/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/records/journal_record.hpp"

namespace kestrune::inline engine {

namespace fs = std::filesystem;

// ============================================================ opening for extraction

// More than this after the last entry's data is refused.
inline constexpr uint64_t MAX_TAIL = 1'000'000'000;
// Recorded sizes adding up to more than this are damage.
inline constexpr uint64_t MAX_TOTAL_SIZE = uint64_t{1} << 62;
inline constexpr size_t MAX_NAME_BYTES = 255;

// Finds the volume set, opens it, opens the reader, checks layout and entries.
Result<Session> open_for_extraction(const fs::path& path, storage::Access access, std::optional<std::string> password,
                                    std::optional<archive::NameEncoding> encoding,
                                    std::shared_ptr<storage::ReadStats> counters, bool stop_at_keep_reason = false);
inline Result<Session> open_for_extraction(const fs::path& path, bool writable, std::optional<std::string> password,
                                           std::optional<archive::NameEncoding> encoding,
                                           std::shared_ptr<storage::ReadStats> counters) {
  return open_for_extraction(path, writable ? storage::Access::Cut : storage::Access::Look, std::move(password),
                             encoding, std::move(counters));
}
// Opens the reader over a storage, refuses too long a tail, checks layout.
// `counters` null keeps the storage's own block.
Result<Session> open_archive(storage::StoragePtr storage, std::optional<std::string> password,
                             std::optional<archive::NameEncoding> encoding,
                             std::shared_ptr<storage::ReadStats> counters,
                             std::optional<journal::RenamedFolders> renames);
// Checks the reader's view of the archive and builds the Session; units that
// start at or past `cut_at` were extracted already and are left out.
Result<Session> check_layout(storage::StoragePtr storage, archive::OpenedArchive&& opened, uint64_t cut_at,
                             std::optional<journal::RenamedFolders> renames);
// The entry as it is to be written, its path and hard-link target taken
// through the renamed folders; none when nothing changes (use the entry).
std::optional<UnitEntry> renamed_entry(const std::optional<journal::RenamedFolders>& renames, const UnitEntry& entry);
// Unit i of the session as the reader's questions take it: whole when it
// holds one entry, else without its entries (see ArchiveReader).
Unit unit_for_reader(const Session& session, size_t i);
// "opening the archive: {}" over the flattened chain.
Error opening_archive_error(const Error& err);

// ============================================================ entry list checks

Result<CaseIndex> check_entries(const UnitTable& units);
// The working-file suffix a component of the path ends in (lower case).
std::optional<std::string> find_working_file_name(std::string_view path);
// The target as text, or why a link cannot have it (the readers ask too).
using archive::check_link_target;
using archive::MAX_LINK_TARGET;
// The first leading part of `rel` that is a symbolic link below `base`.
std::optional<std::string> check_parent_chain(const fs::path& base, std::string_view rel);

// The path's components ("" and "." dropped) joined with "/".
std::string normal_path(std::string_view path);
// Whether the selection chose `path`: one of its paths or a path beneath one.
bool selected(const Selection& sel, std::string_view path);

// ============================================================ name collisions

inline constexpr size_t MAX_CASE_FOLDERS = 1000;

Result<void> check_name_collisions(const CaseIndex& index, const fs::path& output);
Result<void> case_sensitivity_of_folders(const fs::path& output, const std::vector<std::string>& folders);
std::vector<std::string> case_folder_list(const CaseIndex& index);
bool same_name_folded(const fs::path& path, std::string_view name);

// ============================================================ selection

Result<std::string> find_entry(std::string_view path);
// Narrows the session in place; nothing changes when it refuses. A resume's
// recorded selection was checked when its run began: a path of it may name
// no unit left, once all its entries are extracted.
Result<void> select_entries(Session& session, const std::vector<std::string>& paths, bool recorded = false);

}  // namespace kestrune::inline engine
