/*
 * Drives test, check and list over a group of archives. Each driver reads the password and
 * resolves the archive list before touching an archive, and a failure in either ends the command.
 * Test and check then loop over the archives and fold each outcome into one status through
 * keep_first, so one bad archive does not stop the next. Check works from the state an archive is
 * in: new, resumed from a journal, or already fully extracted. List hands its whole archive list
 * to a reporter.
 */
#include "cli/commands.hpp"

#include <algorithm>

#include "cli/checks.hpp"
#include "cli/extract.hpp"
#include "cli/listing.hpp"
#include "cli/open_archive.hpp"
#include "cli/output.hpp"
#include "cli/password.hpp"
#include "cli/status.hpp"
#include "cli/stop.hpp"
#include "core/base/display_text.hpp"
#include "core/session/facts.hpp"
#include "core/session/session.hpp"

namespace kestrune::cli {

namespace {

// A plan that does not fit is the check's finding, told with its own status.
ExitStatus fits_status(bool fits) { return fits ? ExitStatus::Ok : ExitStatus::NoSpace; }

}  // namespace

// ---- test

Result<ExitStatus> run_test(Test t) {
  TRY(read_password(t.secret));
  const std::vector<fs::path> archives = TRY(archives_to_extract(t.archives));
  ExitStatus status = ExitStatus::Ok;
  const bool several = archives.size() > 1;
  for (size_t i = 0; i < archives.size(); ++i) {
    if (several && !QUIET) {
      if (i > 0) out() << "\n";
      out() << out().styled(shown_path(archives[i]), Style::Bold) + "\n";
    }
    // Test has no output folder to give, so check's c.target.output argument is empty here.
    auto opened = open_archive(archives[i], std::nullopt, std::nullopt, false, t.secret, {});
    if (!opened) {
      keep_first(status, report_error(opened.error()));
      continue;
    }
    engine::Session* a = opened->session.archive();
    // The optional has three outcomes: empty when nothing was reopened, an error, or a whole
    // session to test. It is declared in the loop body because the pointer a refers into it until
    // the archive is done.
    std::optional<Result<engine::Session>> kept = session::reopen_kept_whole(opened->session, opened->session.password);
    if (kept && !*kept) {
      keep_first(status, report_error(kept->error()));
      continue;
    }
    if (kept) {
      a = &**kept;
    } else if (!opened->session.is_new() || !a) {
      // Without a reopened session, only a new one that has an archive can be tested. A null
      // archive pointer also ends here, so the code below can dereference a freely.
      keep_first(status, report_error(Error(std::string(NOT_TESTABLE))));
      continue;
    }
    if (a->reader)
      if (auto refusal = a->reader->in_place_refusal()) {
        keep_first(status, report_error(Error(*refusal)));
        continue;
      }
    // The result has two layers: an error is a failed check, while an empty optional means there
    // is no match to report and testing goes on.
    auto sfv = check_sfv(*a->storage);
    if (!sfv) {
      err() << error_line(sfv.error(), err());
      keep_first(status, check_failure_status(sfv.error()));
      continue;
    }
    if (*sfv) report_sfv_match(**sfv, out());
    // A sums file beside the archive catches what an entry's own checks
    // cannot, such as a changed byte in a tar, which has none.
    if (auto entry = sha256::find_sums_entry(*a->storage)) {
      // A status from report_checksum ends this archive before its entries are verified. An empty
      // one lets verification go ahead.
      const ChecksumResult sums = check_sums_file(*a->storage, *entry, out(), false);
      if (auto st = report_checksum(sums, out(), err())) {
        keep_first(status, *st);
        continue;
      }
    }
    auto verified = verify_first(*a, false, err());
    if (!verified) {
      err() << error_line(verified.error(), err());
      keep_first(status, check_failure_status(verified.error()));
      continue;
    }
    if (!QUIET)
      out() << out().styled("Test passed:", Style::BoldGreen) + " " + entries_text(session::entry_count(*a)) +
                   " verified.\n";
  }
  // The closing line needs more than one archive and no failure. With three archives of which one
  // fails, the other two still print their own pass lines but this one is left out.
  if (several && status == ExitStatus::Ok && !QUIET)
    out() << out().styled(text::format("All {} archives passed.", static_cast<uint64_t>(archives.size())),
                          Style::BoldGreen) +
                 "\n";
  return status;
}

// ---- check

namespace {

// The archives to check, with part settings that are shared by each of them.
struct CheckTarget {
  std::vector<fs::path> archives;
  session::GivenParts given;
};

// With the parts option, the given paths are pieces of one split archive. Three pieces give one
// entry in archives, and the other pieces go to given.paths, so run_check sees a single archive
// rather than several.
Result<CheckTarget> resolve_target(const Check& c) {
  CheckTarget t;
  if (c.target.parts) {
    session::SplitFirstPart split = TRY(session::find_split_first_part(c.target.archives));
    t.archives = {split.first};
    t.given.paths = std::move(split.others);
    t.given.keep = c.keep.keep_archive;
    return t;
  }
  t.archives = TRY(archives_to_extract(c.target.archives));
  t.given.keep = c.keep.keep_archive;
  return t;
}

// Takes the given parts by value because it changes them for its own call. The status comes from
// errors and from whether the plan fits; restart points, existing files and damaged entries are
// only printed.
ExitStatus check_one_text(const Check& c, const fs::path& path, session::GivenParts given) {
  // A keep reason ends the check before its figures, so a layout that gives one is enough.
  given.stop_at_keep_reason = !c.keep.keep_archive;
  auto opened = open_archive(path, c.target.output, std::nullopt, false, c.target.secret, given);
  if (!opened) return report_error(opened.error());
  session::Session& s = opened->session;
  auto dim = [](std::string_view t) { return out().styled(t, Style::Dim); };
  if (auto* fresh = s.as_new()) {
    engine::Session& a = fresh->archive;
    // This comes before the space plan, so a refusal is reported without figures that would not
    // apply.
    if (auto r = check_keep_reason(a, c.keep.keep_archive); !r) return report_error(r.error());
    auto verdict = print_space_plan(a, fresh->destination, nullptr, c.space.keep_free, c.keep.keep_archive, out());
    if (!verdict) return report_error(verdict.error());
    print_restart_points(a, fresh->destination, c.keep.keep_archive, out());
    if (auto existing = session::find_existing_files(a, fresh->destination))
      note_existing_files_check(policy_of(c.replace), existing->size(), out());
    return fits_status(verdict->fits);
  }
  // A resumed run follows its journal: output folder and keep setting come from there, not from
  // the command line. Asking to keep the archive now only triggers the refusal test, while
  // keep_free still applies from the command line.
  if (auto* resumed = s.as_resumed()) {
    const journal::Journal& j = resumed->journal;
    if (c.keep.keep_archive)
      if (auto refused = session::keep_refusal(j)) return report_error(std::move(*refused));
    auto verdict = print_space_plan(resumed->archive, j.output, &j, c.space.keep_free, j.keep, out());
    if (!verdict) return report_error(verdict.error());
    if (!QUIET)
      out() << "  " +
                   dim(can_restore(j) ? "Run `kestrune extract` to finish, or `kestrune restore` to stop."
                                      : "Run `kestrune extract` to finish. It can no longer be restored, since part of "
                                        "the archive's data is already released.") +
                   "\n";
    print_restart_points(resumed->archive, j.output, j.keep, out());
    note_damaged_so_far(j.damaged.size(), out());
    return fits_status(verdict->fits);
  }
  // Neither new nor resumed leaves a run whose entries are all extracted, which relies on
  // run_journal being set. No space plan is needed, and the status is Ok even when damaged entries
  // are noted.
  const journal::Journal& done = *s.run_journal();
  if (!QUIET) out() << "All entries are already extracted. Run extract to complete the cleanup.\n";
  note_damaged_so_far(done.damaged.size(), out());
  return ExitStatus::Ok;
}

// One archive object of the check document, and its status.
std::pair<Json, ExitStatus> check_one_json(const Check& c, const fs::path& path, const session::GivenParts& given) {
  const std::string shown = archive_path_text(path);
  // Writes the same keys as a successful row, with null for what is unknown, so readers of the
  // document find one shape. The session is null when the archive could not be opened.
  auto error_row = [&](const Error& e, const session::Session* s) {
    const ExitStatus st = report_error(e);
    Json o = archive_header(shown, s);
    o["space_plan"] = nullptr;
    o["solid_blocks"] = nullptr;
    o["damaged_entries"] = nullptr;
    o["error"] = display(e);
    return std::pair<Json, ExitStatus>{std::move(o), st};
  };
  auto opened = open_archive(path, c.target.output, std::nullopt, false, c.target.secret, given);
  if (!opened) return error_row(opened.error(), nullptr);
  session::Session& s = opened->session;
  // The one-second limit starts before planning, so time spent in plan_space counts against the
  // restart point analysis. If that analysis gives no result, solid_blocks stays null.
  DeadlinePassed deadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  if (auto* fresh = s.as_new()) {
    engine::Session& a = fresh->archive;
    auto plan = session::plan_space(a, fresh->destination, false, c.space.keep_free, c.keep.keep_archive);
    if (!plan) return error_row(plan.error(), &s);
    Json o = archive_header(shown, &s);
    o["space_plan"] = space_plan_json(*plan);
    o["solid_blocks"] = nullptr;
    if (!c.keep.keep_archive)
      if (auto blocks = analyse_restart_points(a, large_solid_block(), deadline))
        o["solid_blocks"] = solid_blocks_json(*blocks);
    o["damaged_entries"] = nullptr;
    o["error"] = nullptr;
    ExitStatus st = fits_status(plan->fits);
    // Unlike the text check, the keep reason is looked at after planning, so the row carries both
    // the space plan and the error. The refusal's status replaces a NoSpace from the plan.
    if (auto r = check_keep_reason(a, c.keep.keep_archive); !r) {
      st = report_error(r.error());
      o["error"] = display(r.error());
    }
    return {std::move(o), st};
  }
  if (auto* resumed = s.as_resumed()) {
    const journal::Journal& j = resumed->journal;
    if (c.keep.keep_archive)
      if (auto refused = session::keep_refusal(j)) return error_row(std::move(*refused), &s);
    auto plan = session::plan_space(resumed->archive, j.output, true, c.space.keep_free, j.keep);
    if (!plan) return error_row(plan.error(), &s);
    Json o = archive_header(shown, &s);
    o["space_plan"] = space_plan_json(*plan);
    o["solid_blocks"] = nullptr;
    // The journal's keep setting decides whether solid blocks are analysed, as it did for the
    // plan.
    if (!j.keep)
      if (auto blocks = analyse_restart_points(resumed->archive, large_solid_block(), deadline))
        o["solid_blocks"] = solid_blocks_json(*blocks);
    o["damaged_entries"] = damaged_rows(j.damaged);
    o["error"] = nullptr;
    return {std::move(o), fits_status(plan->fits)};
  }
  const journal::Journal& done = *s.run_journal();
  Json o = archive_header(shown, &s);
  o["space_plan"] = nullptr;
  o["solid_blocks"] = nullptr;
  o["damaged_entries"] = damaged_rows(done.damaged);
  o["error"] = nullptr;
  return {std::move(o), ExitStatus::Ok};
}

}  // namespace

Result<ExitStatus> run_check(Check c) {
  TRY(read_password(c.target.secret));
  const CheckTarget target = TRY(resolve_target(c));
  ExitStatus status = ExitStatus::Ok;
  const bool several = target.archives.size() > 1;
  if (c.json) {
    // Rows are collected into one document and written once at the end, so a failed archive
    // becomes a row with its error instead of cutting the output short.
    Json doc = Json::object();
    doc["version"] = 1;
    doc["archives"] = Json::array();
    for (const fs::path& p : target.archives) {
      auto [row, st] = check_one_json(c, p, target.given);
      doc["archives"].push_back(std::move(row));
      keep_first(status, st);
    }
    write_json(doc, out());
    // A failed write turns into an error here, so a document that did not reach its reader is not
    // reported with the archives' status.
    if (out().failure()) return fail(*out().failure());
    return status;
  }
  for (size_t i = 0; i < target.archives.size(); ++i) {
    if (several && !QUIET && i > 0) out() << "\n";
    keep_first(status, check_one_text(c, target.archives[i], target.given));
  }
  // Each plan was made on its own against the same free space. Two archives that each fit alone
  // may not both fit once the first is extracted, hence the note.
  if (several && !QUIET)
    out() << "\n" +
                 out().styled(
                     "Each archive is checked against the space available now. Extracting one changes the "
                     "space available for the next; extract checks each one again just before it starts.",
                     Style::Dim) +
                 "\n";
  return status;
}

// ---- list

Result<ExitStatus> run_list(List l) {
  TRY(read_password(l.secret));
  const std::vector<fs::path> archives = TRY(archives_to_extract(l.archives));
  // Unlike test and check, the loop over the archives lies in the reporter that is called.
  if (l.json) return report_json(archives, l.secret);
  return print_listing(archives, l.secret);
}

}  // namespace kestrune::cli
