// What a ZIP made by pack cannot hold of an item: access control lists, file
// capabilities, other extended attributes and chattr flags. A pack that
// removes its sources refuses items that carry them, or, when the user
// accepted the loss, counts them by kind. Only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kestrune::pack {

namespace fs = std::filesystem;

// The reason the item's metadata would be lost, or nothing. With `drop` it
// never gives a reason and counts each kind into `dropped` instead. A file
// this user may not open at all gives nothing and sets `unreadable`, when
// given: it cannot be packed, and is left where it is.
std::optional<std::string> unkeepable_metadata(const fs::path& path, uint32_t mode, bool drop,
                                               std::map<std::string, uint64_t>& dropped, bool* unreadable = nullptr);

}  // namespace kestrune::pack
