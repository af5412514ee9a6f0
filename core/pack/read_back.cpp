/*
 * Reads a finished archive back through its open descriptor and compares it with the list of items
 * written, in two passes. The first takes the ZIP index in strict mode and compares the count, the
 * raw names and the data offsets. The second builds the listing an extraction would use and
 * compares path, kind and hard link target. Both passes match by position, so the expected items
 * must stand in the order their entries were written. The first mismatch ends the work, and the
 * public function puts one common prefix before its message.
 */
#include "core/pack/read_back.hpp"

#include "core/archive/io/storage.hpp"
#include "core/archive/zip/zip.hpp"
#include "core/base/text.hpp"

namespace kestrune::pack {

namespace {

std::string kind_text(archive::EntryKind kind, std::string_view target) {
  switch (kind) {
    case archive::EntryKind::File:
      return "a file";
    case archive::EntryKind::Folder:
      return "a folder";
    case archive::EntryKind::Link:
      return "a symbolic link";
    case archive::EntryKind::HardLink:
      return text::format("a hard link to '{}'", target);
  }
  return "an entry";
}

bool same_kind(const ExpectedItem& item, const archive::EntryView& e) {
  switch (item.kind) {
    case ExpectedKind::File:
      return e.kind == archive::EntryKind::File;
    case ExpectedKind::Folder:
      return e.kind == archive::EntryKind::Folder;
    case ExpectedKind::Link:
      return e.kind == archive::EntryKind::Link;
    case ExpectedKind::HardLink:
      // A hard link must name the expected target as well, since the right kind with another
      // target would extract as a link to a different file.
      return e.kind == archive::EntryKind::HardLink && e.hard_link_target == item.target;
  }
  return false;
}

Result<void> check(int fd, const fs::path& path, const std::vector<ExpectedItem>& items) {
  storage::StoragePtr storage = TRY(storage::from_open_file(fd, {path}, 1, {}, false, std::nullopt));
  const zip::ReadAt read = zip::storage_read_at(*storage);
  const zip::Archive archive = TRY(zip::read_archive(read, storage->length(), zip::IndexMode::Strict));
  if (archive.entries.size() != items.size())
    return fail("{} entries written, {} read", items.size(), archive.entries.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const zip::Entry& e = archive.entries[i];
    const uint64_t start = TRY(zip::data_start_of(e, read));
    // The addition is unsigned and wraps, so a sum below the start means the data would end past
    // 64 bits.
    if (start + e.compressed_size < start) return fail("entry {} ends past the largest offset", i);
    const std::string name = text::lossy_utf8(e.raw_name());
    // Folder items come without their slash while the entry carries it, so the folder `docs` is
    // compared as `docs/`.
    const std::string expected = items[i].name + (items[i].kind == ExpectedKind::Folder ? "/" : "");
    if (name != expected) return fail("entry {} reads as '{}', not '{}'", i, name, expected);
  }
  const zip::Opened listed = TRY(zip::open_zip(storage, nullptr, std::nullopt, std::nullopt));
  for (size_t i = 0; i < items.size() && i < listed.units.size(); ++i) {
    if (listed.units.entry_count(i) != 1) return fail("'{}' does not read as one entry", items[i].name);
    const archive::EntryView e = listed.units.entry(i, 0);
    if (e.path != items[i].name || !same_kind(items[i], e))
      return fail("'{}' would be extracted as {} at '{}'", items[i].name, kind_text(e.kind, e.hard_link_target),
                  e.path);
  }
  return {};
}

}  // namespace

Result<void> read_back_index(int fd, const fs::path& path, const std::vector<ExpectedItem>& items) {
  auto r = check(fd, path, items);
  if (!r) return fail(Error(text::format("the archive written does not read back: {}", display(r.error()))));
  return {};
}

}  // namespace kestrune::pack
