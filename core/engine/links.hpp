// The links an extraction makes once every entry is extracted: symbolic
// links and hard links beneath the destination, never through a link, and
// the checks that a file met at a path is the one the run wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal_record.hpp"

namespace kestrune::inline engine {

namespace fs = std::filesystem;

// The record of a hard-link entry still to make, with what its own header
// holds beyond its names, so that an index rebuilt around it keeps them.
journal::Link hard_link_of(const archive::UnitEntry& entry);

using LinkStep = std::function<Result<void>(const journal::Link&)>;
Result<void> make_links(const std::vector<journal::Link>& links, const fs::path& destination, const LinkStep& step);
Result<void> make_link(const fs::path& destination, const journal::Link& link);
Result<void> make_symlink_at(const fs::path& destination, const journal::Link& link);
bool check_part_file(const fs::path& path, const platform::FileState& found, bool found_regular, uint32_t found_links,
                     std::optional<uint64_t> size);
bool same_content(const fs::path& a, const fs::path& b, bool exact);

}  // namespace kestrune::inline engine
