/*
 * Packs a folder into an archive while leaving the folder as it is, and holds the wording helpers
 * that the source-removing pack shares. pack_keep gets a plan, shows it, compares the space, and
 * then either stops there for --check or writes under a progress bar. Results go to standard
 * output and are silenced by QUIET, while warnings and errors go to standard error regardless.
 * What the write reports is turned into an exit status at the end.
 */
#include "cli/pack.hpp"

#include <cstdio>

#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "cli/stop.hpp"
#include "core/base/text.hpp"
#include "core/fs/files.hpp"
#include "core/session/queries.hpp"

namespace kestrune::cli {

using text::to_text;

std::string count_words(uint64_t n, std::string_view word) {
  return text::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

std::string plan_row(std::string_view label, std::string_view value) {
  std::string s = "  " + std::string(label);
  // Pads or cuts to 31 characters, indent included: "archive" takes 2 + 7 and gets 22 spaces,
  // while a label over 29 characters would lose its end and touch the value.
  s.resize(31, ' ');
  return s + std::string(value) + "\n";
}

fs::path default_pack_archive(const fs::path& folder) {
  std::error_code ec;
  // Resolving first gives "." or a path through a link a real last name: "." inside /data/photos
  // becomes /data/photos.zip. If resolving fails, the path is used as given.
  fs::path p = fs::canonical(folder, ec);
  if (ec) p = folder;
  std::string name(platform::file_name_of(p.native()));
  const auto parent = platform::parent_of(p.native());
  if (!parent) return fs::path(name + ".zip");
  return fs::path(*parent) / (name + ".zip");
}

std::string packed_counts_text(uint64_t files, uint64_t folders, uint64_t links) {
  return text::format("{}, {} and {}", count_words(files, "file"), count_words(folders, "folder"), count_words(links, "link"));
}

Result<void> refuse_failed_output() {
  if (const auto& f = out().failure()) return fail(*f);
  return {};
}

void print_outside_links(const std::vector<std::pair<std::string, std::string>>& links) {
  if (links.empty()) return;
  Writer& e = err();
  e << e.styled("note:", Style::Dim) << " "
    << (links.size() == 1 ? std::string("1 symbolic link points")
                          : text::format("{} symbolic links point", links.size()))
    << " outside the folder. Stored as links, never followed; the archive does not hold what they point to:\n";
  // With 12 links, ten are listed and the line below says "and 2 more".
  for (size_t i = 0; i < links.size() && i < 10; ++i)
    e << text::format("  {} -> {}\n", links[i].first, links[i].second);
  if (links.size() > 10) e << text::format("  and {} more\n", links.size() - 10);
}

Result<ExitStatus> pack_keep(const Pack& p, pack::Method method) {
  const fs::path archive = p.output ? *p.output : default_pack_archive(p.folder);
  const pack::PackPlan plan = TRY(pack::plan(p.folder, archive, method));
  using platform::format_size;
  Writer& o = out();
  if (!QUIET) {
    o << o.styled(to_text(plan.folder), Style::Bold)
      << text::format("  {} in {}, {}, {}\n", format_size(plan.file_bytes), count_words(plan.files, "file"),
                      count_words(plan.folders, "folder"), count_words(plan.links, "link"));
    o << plan_row("archive", to_text(plan.archive));
    o << plan_row("method", method.deflate ? text::format("deflate, level {}", method.level) : std::string("stored"));
    o << plan_row("available", format_size(plan.free));
    o << plan_row("required at most", o.styled(format_size(plan.archive_bound), Style::Bold));
    o << "  " << o.styled("note: the folder is kept, so space is required for the whole archive", Style::Dim) << "\n";
    if (!plan.same_drive)
      o << "  " << o.styled("note: the archive goes on another drive than the folder", Style::Dim) << "\n";
    if (plan.leftover_part)
      o << "  "
        << o.styled(text::format("note: {} is left from an earlier run that stopped, and is removed first",
                                 to_text(plan.part)),
                    Style::Dim)
        << "\n";
  }
  print_outside_links(plan.outside_links);
  // archive_bound is an upper limit, so exceeding the free space does not prove that the archive
  // will not fit. That is why only --check answers with NoSpace here, and a real run warns and
  // goes on.
  const bool fits = plan.archive_bound <= plan.free;
  if (p.check) {
    if (!fits) {
      o << o.styled("The archive may not fit:", Style::BoldRed)
        << text::format(" at most {} is required and {} is available. Compressible files need less; if the disk "
                        "fills, the partial archive is removed. Nothing was written.\n",
                        format_size(plan.archive_bound), format_size(plan.free));
      return ExitStatus::NoSpace;
    }
    if (!QUIET) o << "Nothing was written.\n";
    return ExitStatus::Ok;
  }
  if (!fits)
    err() << err().styled("warning:", Style::BoldRed)
          << " the archive may not fit. If the disk fills, the partial archive is removed and the folder is "
             "unchanged.\n";
  // Placed after the plan and before the first write, so a plan that could not be shown stops the
  // pack while nothing has been created.
  TRY(refuse_failed_output());
  TRYC(install_ctrl_c_handler(std::string(PACK_KEEP_STOP_MESSAGE)), "installing Ctrl+C handler");
  ProgressBar bar = byte_progress_bar(plan.file_bytes, "Packing");
  auto written = pack::write(plan, method, STOP_REQUESTED, [bar](uint64_t n) mutable { bar.inc(n); });
  // The bar is cleared before the outcome is looked at, so that no message below is printed into
  // its line.
  bar.finish_and_clear();
  if (!written) {
    const Error& e = written.error();
    // A stop and a full disk are expected endings with statuses of their own; any other error goes
    // up to the caller.
    if (holds<pack::Stopped>(e)) {
      err() << "Stopped. The partial archive was removed and the folder is unchanged.\n";
      return ExitStatus::Interrupted;
    }
    if (holds<pack::NoSpace>(e)) {
      err() << err().styled("error:", Style::BoldRed) << " " << display(e) << "\n";
      return ExitStatus::NoSpace;
    }
    return fail(e);
  }
  if (!QUIET) {
    std::string ratio;
    // A folder of empty files has no size to divide by, so the ratio is left out. Otherwise 250
    // bytes written for 1000 bytes of files reads ", 25% of the files' size".
    if (plan.file_bytes != 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, ", %.0f%% of the files' size",
                    static_cast<double>(*written) * 100.0 / static_cast<double>(plan.file_bytes));
      ratio = buf;
    }
    o << o.styled("Packed", Style::BoldGreen)
      << text::format(" {} into {} ({}{}). The folder was not changed.\n",
                      packed_counts_text(plan.files, plan.folders, plan.links), to_text(plan.archive),
                      format_size(*written), ratio);
  }
  return ExitStatus::Ok;
}

}  // namespace kestrune::cli
