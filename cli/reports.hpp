// What an extraction says after its run beyond the one-line verdict: the
// entries it went past as damaged, where --keep-both put the archive's copies,
// and the ways on after an entry's data did not decode. Also the gate of
// --skip-damaged: whether damaged entries can be saved in this extraction at
// all, and switching a started run into saving them.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/output.hpp"
#include "core/base/errors.hpp"
#include "core/session/facts.hpp"
#include "core/session/session.hpp"
#include "core/session/skip_damaged.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

// The header, the list and the closing sentence on `e` (not silenced).
void report_damaged_entries(const session::Completed& summary, bool kept, Writer& e);

// "The archive's copy of {} was saved as {}." for the first ten, then
// "and {} more"; nothing under --quiet.
void list_renamed_copies(const std::vector<std::pair<std::string, std::string>>& renames, const fs::path& destination,
                         Writer& w);

// The entries the reader gave no unit, a line each with why, the first ten
// and then "and {} more", on `e` (not silenced: they were not extracted).
void list_passed_over(const std::vector<archive::PassedOver>& entries, Writer& e);
// The names marked as UTF-8 that were not, as they were extracted; nothing
// under --quiet.
void list_repaired_names(const std::vector<std::string>& names, Writer& w);

struct DecodeFailure {
  std::string archive_as_given;
  fs::path destination;
  bool kept = false;
  bool partly_extracted = false;  // the journal records a resume point inside the entry
  bool solid = false;
  bool nothing_saved = false;  // nothing was committed: the archive is as it was
};
void advise_decode_failure(const DecodeFailure& f, Writer& e);

// Whether the journal beside the archive records a resume point inside an
// entry; no when it cannot be read.
bool entry_partly_extracted(const fs::path& archive_as_given);

using session::check_damaged_saving;
using session::enable_skip_damaged;

}  // namespace kestrune::cli
