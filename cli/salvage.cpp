/*
 * Salvages the command's archives one after another and tells what each one yielded and lost.
 * report_salvage settles the list of archives, hands each to the engine and folds the results into
 * one status, while print_salvage words a single outcome. What was written goes to the output
 * stream and is silenced by QUIET; losses go to the error stream regardless, so a quiet run still
 * tells them.
 */
#include "cli/salvage.hpp"

#include <string>

#include "cli/extract.hpp"
#include "cli/listing.hpp"
#include "core/base/text.hpp"
#include "core/fs/files.hpp"

namespace kestrune::cli {

namespace {

// Joins a number to the fitting noun: 1 gives "1 file", while 0 and 2 give "0 files" and "2
// files".
std::string count(uint64_t n, std::string_view one, std::string_view many) {
  return n == 1 ? text::format("1 {}", one) : text::format("{} {}", n, many);
}

}  // namespace

ExitStatus print_salvage(const salvage::SalvageOutcome& o, Writer& out, Writer& err) {
  if (!QUIET) {
    out << out.styled(text::format("Salvaged {} ({}) and {} into {}.", count(o.files, "file", "files"),
                                   platform::format_size(o.bytes), count(o.folders, "folder", "folders"),
                                   slash_path_text(o.destination)),
                      Style::BoldGreen)
        << "\n";
    if (o.from_index) out << salvage::INDEX_USED << "\n";
    if (o.already_there > 0)
      out << text::format("{} already there from an earlier salvage, with the same size and CRC-32.\n",
                          count(o.already_there, "file was", "files were"));
    if (o.links > 0)
      out << text::format("Made {} the archive's index records.\n", count(o.links, "symbolic link", "symbolic links"));
  }
  if (!o.lost.empty()) {
    err << err.styled(text::format("{} could not be salvaged:", count(o.lost.size(), "entry", "entries")),
                      Style::BoldRed)
        << "\n";
    for (const salvage::LostEntry& l : o.lost) err << "  " << salvage::loss_reason(l) << "\n";
  }
  if (!o.without_record.empty()) {
    err << salvage::without_record_heading(o.without_record.size()) << "\n";
    for (const salvage::LostEntry& l : o.without_record) err << "  " << salvage::loss_reason(l) << "\n";
  }
  if (!o.reached_index)
    err << text::format(
        "The archive ends at byte {} without its index (central directory), so entries stored after that point are "
        "not in the file.\n",
        o.data_end);
  if (o.report) err << text::format("This list is also in {}.\n", slash_path_text(*o.report));
  if (!QUIET) out << "The archive was not modified.\n";
  // Taken from the outcome and not from what was printed, so QUIET does not change the status.
  return salvage::incomplete(o) ? ExitStatus::CompletedWithDamage : ExitStatus::Ok;
}

Result<ExitStatus> report_salvage(const std::vector<fs::path>& archives, const std::optional<fs::path>& output,
                                  uint64_t keep_free, const std::optional<std::string>& password) {
  // A failure to settle the list returns here, before the first archive is salvaged.
  const std::vector<fs::path> list = TRY(archives_to_extract(archives));
  ExitStatus status = ExitStatus::Ok;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!QUIET) {
      if (i > 0) cli::out() << "\n";
      if (list.size() > 1) cli::out() << cli::out().styled(archive_path_text(list[i]), Style::Bold) << "\n";
    }
    auto outcome = salvage::salvage_zip(list[i], output, keep_free, password);
    // A failed archive is reported on the spot and the loop goes on, so it does not keep the later
    // ones from being salvaged. Results of Ok, CompletedWithDamage and Damaged, in that order,
    // give CompletedWithDamage, because keep_first replaces only Ok.
    if (!outcome) {
      keep_first(status, report_error(outcome.error()));
      continue;
    }
    keep_first(status, print_salvage(*outcome, cli::out(), cli::err()));
  }
  return status;
}

}  // namespace kestrune::cli
