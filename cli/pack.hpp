// `kestrune pack --keep-source`: the plan shown, the space compared, the
// archive written under a byte bar, and the outcome as one line and a status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/parsed.hpp"
#include "cli/status.hpp"
#include "core/base/errors.hpp"
#include "core/pack/plain_pack.hpp"

namespace kestrune::cli {

// "1 file", "3 folders": the count and the word, plural past one.
std::string count_words(uint64_t n, std::string_view word);
// One line of a plan: the label in a column 31 characters wide, then the value.
std::string plan_row(std::string_view label, std::string_view value);

Result<ExitStatus> pack_keep(const Pack& p, pack::Method method);

// The archive a pack writes without -o: beside the folder, its name plus .zip.
fs::path default_pack_archive(const fs::path& folder);
// "120 files, 4 folders and 1 link".
std::string packed_counts_text(uint64_t files, uint64_t folders, uint64_t links);
// Standard output that could not take the plan ends the pack before it
// changes anything, as it ends an extraction: the user would not learn what
// it did, and a status alone cannot say it.
Result<void> refuse_failed_output();
// The note on standard error about links that point outside the folder.
void print_outside_links(const std::vector<std::pair<std::string, std::string>>& links);

}  // namespace kestrune::cli
