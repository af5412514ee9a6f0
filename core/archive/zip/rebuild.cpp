/*
 * Builds the index that closes a ZIP cut back to a committed length, working from the tail saved
 * beforehand. A one-file archive takes the single end record that leads to a loadable index. A
 * split set parses its saved index, keeps the records of entries whose local header lies below the
 * cut, and then works out which part the new end records belong to. Nothing is written here: the
 * caller gets the bytes and whether they start a new volume.
 */
#include "core/archive/zip/rebuild.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/zip/write.hpp"
#include "core/archive/zip/zip.hpp"
#include "core/base/text.hpp"

namespace kestrune::inline archive::zip {

namespace {

constexpr std::string_view ZIP_INDEX_DAMAGED = "the saved ZIP index is damaged. Run extract to complete the extraction";
// More end records than this in the saved tail cannot come from one archive and its comment.
constexpr size_t MAX_END_CANDIDATES = 8;

}  // namespace

Result<NewLayout> rebuild_layout(const storage::SavedTail& tail, uint64_t committed_len) {
  const std::span<const uint8_t> saved(tail.bytes);
  const std::vector<size_t> candidates = find_end_records(saved);
  if (candidates.size() > MAX_END_CANDIDATES) return fail(std::string(ZIP_INDEX_DAMAGED));
  std::optional<std::vector<uint8_t>> found;
  for (size_t pos : candidates) {
    auto index = load_saved_index(saved, tail.start, pos, committed_len);
    if (!index) continue;
    // Two loadable indexes leave no way to tell which one is the archive's, so the choice is
    // refused.
    if (found) return fail(std::string(ZIP_INDEX_DAMAGED));
    found = std::move(*index);
  }
  if (!found) return fail(std::string(ZIP_INDEX_DAMAGED));
  return NewLayout{std::move(*found), {}, false};
}

Result<NewLayout> split_rebuild_layout(const storage::ArchiveStorage& s, const storage::SavedTail& tail,
                                       uint64_t committed_len) {
  const storage::VolumeTable& parts = *s.volumes;
  auto bytes = std::make_shared<const std::vector<uint8_t>>(tail.bytes);
  auto index = read_end_records(saved_read_at(bytes, tail.start), tail.start, parts);
  if (!index)
    return fail(
        text::format("{}. The saved index is damaged; run extract to complete the extraction", display(index.error())));
  std::vector<uint8_t> out;
  uint64_t kept = 0;
  for (const SplitEntry& e : index->entries) {
    if (e.header_offset >= committed_len) continue;
    out.insert(out.end(), index->central_directory.begin() + static_cast<std::ptrdiff_t>(e.record_start),
               index->central_directory.begin() + static_cast<std::ptrdiff_t>(e.record_end));
    ++kept;
  }
  // Counts the parts that start below the cut. With parts at 0, 100 and 200, a cut at 250 gives k
  // = 3, so the index goes into disk 2 at offset 50; a cut at 200 gives k = 2, so disk 2 is a new
  // volume and the offset is 0.
  size_t k = 0;
  while (k < parts.size() && parts[k].start < committed_len) ++k;
  if (k == 0) return fail("nothing is left of this split ZIP to restore");
  uint64_t disk = 0, offset = 0;
  bool new_volume = false;
  if (k == parts.size()) {
    disk = k - 1;
    offset = committed_len - parts.back().start;
  } else {
    disk = k;
    new_volume = true;
  }
  if (disk >= (uint64_t{1} << 32)) return fail("this split ZIP has too many parts");
  // The directory's size is that of the records alone, so it is taken before the end records join
  // them.
  const uint64_t size = out.size();
  write_end_records(out, index->zip64, disk, kept, size, offset, index->comment);
  return NewLayout{std::move(out), {}, new_volume};
}

}  // namespace kestrune::inline archive::zip
