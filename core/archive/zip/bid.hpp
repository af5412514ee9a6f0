// How a ZIP recognises itself: a local header or an empty archive's end
// record at the start, the first bytes of a split set's first part, and an
// end record at the end of a file (a ZIP behind other data, such as a
// self-extracting executable). Detection asks each format in its own order;
// this only answers for ZIP. Everything here reads and never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/archive/io/storage.hpp"

namespace kestrune::inline archive::zip {

// Whether the head begins with a local header or an end record.
bool bid(std::span<const uint8_t> head);
// Whether up to 8 first bytes begin a split set's first part: a local header,
// or the split marker (or its old spelling) before one.
bool begins_split_part(std::span<const uint8_t> head);
// Whether an end record ends exactly at the end of the storage.
bool ends_file(const storage::ArchiveStorage& s);
// Whether an end record (or a ZIP64 end record) lies in the file's last
// 65557 bytes.
bool has_end_record(const std::filesystem::path& path);

}  // namespace kestrune::inline archive::zip
