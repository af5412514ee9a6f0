#include "cli/extract.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "cli/app.hpp"
#include "cli/checks.hpp"
#include "cli/confirm.hpp"
#include "cli/listing.hpp"
#include "cli/open_archive.hpp"
#include "cli/password.hpp"
#include "cli/progress.hpp"
#include "cli/reports.hpp"
#include "cli/select.hpp"
#include "cli/stop.hpp"
#include "cli/support.hpp"
#include "cli/wait.hpp"
#include "core/fs/files.hpp"
#include "core/engine/resume.hpp"
#include "core/engine/run.hpp"
#include "core/session/session.hpp"
#include "core/records/sha256.hpp"

namespace kestrune::cli {

namespace {

using Outcome = ExtractOutcome;

Outcome status(bool started, uint8_t s) { return Outcome{Outcome::Status{started, s}}; }
Outcome failed(Error e) { return Outcome{Outcome::Failed{std::move(e)}}; }

constexpr std::string_view PAUSED_LINE = "Extraction paused. Run the same command to resume.\n";
constexpr std::string_view PROGRESS_SAVED_LINE = "Progress is saved. Run the same command to resume.\n";
constexpr std::string_view KEEP_ON_IN_PLACE =
    "this archive is partially extracted in place, so part of it is already removed and it cannot be kept. Resume "
    "without --keep-archive, or run restore first";

void error_line(const Error& e) {
  Writer& w = err();
  w << left_behind_line(e);
  w << w.styled("error:", Style::BoldRed) + " " + display(e) + "\n";
}

// Whether the failure of standard output was the error that ended the run.
bool OUTPUT_REFUSAL = false;

// Standard output that could not take the lines written so far ends the run
// before it changes anything: the user would not learn what it did.
std::optional<Outcome> refuse_unwritable_output() {
  const auto& f = out().failure();
  if (!f) return std::nullopt;
  OUTPUT_REFUSAL = true;
  return failed(*f);
}

// Output that could not be written later does not hide what the run did:
// its status stands, and the failure is told on standard error.
uint8_t with_output_failure(uint8_t status) {
  if (out().failure() && !OUTPUT_REFUSAL) err() << text::format("warning: {}\n", display(*out().failure()));
  return status;
}

ExistingPolicy policy_of(const Replace& r) {
  if (r.skip_existing) return ExistingPolicy::SkipExisting;
  if (r.keep_both) return ExistingPolicy::KeepBoth;
  if (r.replace) return ExistingPolicy::Replace;
  return ExistingPolicy::None;
}

bool is_kept_name(const std::vector<fs::path>& kept, const std::string& name) {
  const std::string normal = engine::normal_path(name);
  for (const fs::path& k : kept)
    if (engine::normal_path(k.native()) == normal) return true;
  return false;
}

fs::path absolute_or_empty(const fs::path& p) {
  auto a = session::make_absolute(p);
  return a ? *a : fs::path();
}

// Whatever the road, the run of a started session.
struct ReadyRun {
  engine::Session archive;
  journal::Journal journal;
  journal::Paths paths;
  fs::path destination;
  std::vector<fs::path> kept_names;
};

Outcome run_engine(ReadyRun ready, const fs::path& archive_as_given, const ExtractRequest& req) {
  const Extract& o = req.options;
  // 29.
  const bool kept = ready.journal.keep;
  engine::Session& a = ready.archive;
  // 30.
  const uint64_t total = ready.journal.total_size;
  const uint64_t remaining = engine::remaining_bytes(a);
  ProgressBar bar = byte_progress_bar(total, "Extracting");
  bar.set_position(remaining > total ? 0 : total - remaining);
  if (!kept) bar.set_message(archive_message(ready.journal.committed_len));
  // 31.
  uint64_t archive_size = 0;
  if (!kept && a.storage && a.storage->volumes && !a.storage->volumes->empty()) {
    const storage::VolumeRow& last = a.storage->volumes->back();
    archive_size = last.start + last.length;
  }
  uint64_t entries = 0;
  std::vector<std::string> candidates;
  for (const archive::Unit& u : a.units) {
    entries += u.entries.size();
    for (const archive::UnitEntry& e : u.entries)
      if (e.kind == archive::EntryKind::File) candidates.push_back(e.path);
  }
  const bool advice = !a.skip_damaged && !engine::skip_damaged_refusal(a) && !ready.journal.replace;
  const bool solid = engine::has_solid_block(a);
  const fs::path destination = ready.destination;

  // 32.
  engine::ExtractionRun run;
  run.session = std::move(ready.archive);
  run.journal = std::move(ready.journal);
  run.paths = ready.paths;
  run.stop = stop_flag();
  run.bytes_sink = adding_sink(bar);
  run.archive_sink = archive_length_sink(bar);
  run.reserve = o.space.keep_free;
  engine::RunOutcome outcome = engine::run(std::move(run));
  bar.finish_and_clear();

  // 33.
  if (std::holds_alternative<engine::Paused>(outcome)) {
    if (!req.several && !QUIET) out() << PAUSED_LINE;
    return status(true, 130);
  }
  // 34.
  if (auto* f = std::get_if<engine::Failed>(&outcome)) {
    error_line(f->error);
    if (advice && engine::find_decode_failure(f->error)) {
      advise_decode_failure(DecodeFailure{text::lossy_utf8(archive_as_given.native()), destination, kept,
                                          entry_partly_extracted(archive_as_given), solid},
                            err());
    } else if (!req.several) {
      err() << PROGRESS_SAVED_LINE;
    }
    if (const NoRoom* room = find<NoRoom>(f->error))
      return Outcome{Outcome::OutOfSpace{room->more, destination, 1}};
    return status(true, holds<WrongPassword>(f->error) ? 5 : 1);
  }
  // 35.
  auto& done = std::get<engine::Completed>(outcome);
  if (done.warning) err() << text::format("warning: {}\n", *done.warning);
  const std::string closing = kept ? "The archive was kept." : "The archive was removed.";
  if (done.damaged.empty()) {
    if (!QUIET) {
      Writer& w = out();
      w << w.styled("Extraction complete:", Style::BoldGreen) +
               text::format(" {} in {}. {}\n", entries_text(entries), shown_path(destination), closing);
    }
  } else {
    report_damaged_entries(done, kept, err());
    if (!QUIET)
      out() << text::format("Extraction complete except for the damaged entries: the others are in {}. {}\n",
                            shown_path(destination), closing);
  }
  list_renamed_copies(done.renames, destination, out());
  Outcome::Done result{destination, {}, archive_size, !done.damaged.empty()};
  for (const std::string& c : candidates) {
    if (is_kept_name(ready.kept_names, c)) continue;
    fs::path p = absolute_or_empty(destination / fs::path(c));
    if (!p.empty()) result.written.push_back(std::move(p));
  }
  for (const auto& [old_name, new_name] : done.renames) {
    fs::path p = absolute_or_empty(destination / fs::path(new_name));
    if (!p.empty()) result.written.push_back(std::move(p));
  }
  return Outcome{std::move(result)};
}

void print_complete(const fs::path& destination) {
  if (QUIET) return;
  Writer& w = out();
  w << w.styled("Extraction complete.", Style::BoldGreen) + text::format(" Files are in {}.\n", shown_path(destination));
}

// Only the run record of a finished extraction was left; it goes now.
Outcome finished_record_road(const fs::path& destination, const journal::Paths& paths) {
  if (auto r = journal::remove_finished(paths); !r) return failed(std::move(r.error()));
  print_complete(destination);
  return Outcome{Outcome::Done{destination, {}, 0, false}};
}

Outcome finished_road(journal::Journal journal, const journal::Paths& paths, const ExtractRequest& req) {
  const Extract& o = req.options;
  // 36.
  note_skipped_checks(o.sha256.has_value(), o.no_checksum_file, nullptr, out());
  if (auto refused = refuse_unwritable_output()) return std::move(*refused);
  // 37.
  const bool kept = journal.keep;
  const bool only = journal.only.has_value();
  const fs::path destination = journal.output;
  auto finished = engine::finish(std::move(journal), paths);
  if (!finished) return failed(std::move(finished.error()));
  // 38.
  if (finished->warning) err() << text::format("warning: {}\n", *finished->warning);
  // 39.
  if (!QUIET) {
    if (!only && kept) out() << "This extraction was started with --keep-archive; the archive is kept.\n";
    if (only) out() << "This extraction was started with --only; the archive is kept.\n";
  }
  // 40.
  const bool damaged = !finished->damaged.empty();
  if (!damaged) {
    print_complete(destination);
  } else {
    report_damaged_entries(*finished, kept, err());
    if (!QUIET)
      out() << text::format("Extraction complete except for the damaged entries. Files are in {}.\n",
                            shown_path(destination));
  }
  // 41.
  list_renamed_copies(finished->renames, destination, out());
  return Outcome{Outcome::Done{destination, {}, 0, damaged}};
}

// Steps 12 to 14: a failed check ends the run with its status.
std::optional<Outcome> run_checksums(engine::Session& a, const Extract& o) {
  storage::ArchiveStorage& s = *a.storage;
  // 12.
  ChecksumResult sums = NothingChecked{};
  if (o.sha256) {
    sums = check_sha256(s, *o.sha256);
  } else if (!o.no_checksum_file) {
    if (auto entry = sha256::find_sums_entry(s))
      sums = check_sums_file(s, *entry, out());
    else
      note_unusable_sums_file(s, out());
  }
  if (auto st = report_checksum(sums, out(), err())) return status(false, *st);
  // 13.
  if (o.verify_first) {
    auto v = verify_first(a, o.skip_damaged, err());
    if (!v) {
      if (holds<Unsupported>(v.error())) return failed(std::move(v.error()));
      error_line(v.error());
      return status(false, 4);
    }
  }
  // 14.
  auto sfv = check_sfv(s);
  if (!sfv) {
    error_line(sfv.error());
    return status(false, STOP_REQUESTED ? 130 : 4);
  }
  if (*sfv) report_sfv_match(**sfv, out());
  return std::nullopt;
}

}  // namespace

ExtractOutcome extract_one(const fs::path& archive, const std::optional<fs::path>& output, Secret secret,
                           const ExtractRequest& req) {
  const Extract& o = req.options;
  const bool keep_archive = o.keep.keep_archive;
  const session::GivenParts given{req.parts, keep_archive};

  // 1. Keep-archive guard.
  if (keep_archive) {
    auto resolved = session::resolve_archive_path(archive);
    if (!resolved) return failed(std::move(resolved.error()));
    if (journal::exists(resolved->paths)) {
      auto checked = journal::check_version(resolved->paths);
      if (!checked) return failed(std::move(checked.error()));
      if (!checked->journal.keep) {
        if (req.selection)
          return failed(Error(
              "this archive is partially extracted in place with every entry, and --only and --exclude need the "
              "archive kept. Resume without --only or --exclude, or run restore first. Nothing was modified"));
        return failed(Error(std::string(KEEP_ON_IN_PLACE)));
      }
    }
  }
  // 2.
  auto selection = select::select_entries(archive, output, secret, given, o.only, o.exclude, out());
  if (!selection) return failed(std::move(selection.error()));
  // 3.
  auto opened = open_archive(archive, output, *selection, true, secret, given);
  if (!opened) return failed(std::move(opened.error()));
  session::Session& s = opened->session;
  const journal::Paths paths = opened->paths;

  if (auto* all = std::get_if<session::Session::AllExtracted>(&s.form))
    return finished_road(std::move(all->journal), paths, req);
  if (auto* finished = std::get_if<session::Session::Finished>(&s.form))
    return finished_record_road(finished->output, paths);

  if (auto* fresh = std::get_if<session::Session::New>(&s.form)) {
    engine::Session& a = fresh->archive;
    const fs::path destination = fresh->destination;
    // 4.
    if (auto r = check_keep_reason(a, keep_archive); !r) return failed(std::move(r.error()));
    // 5.
    if (req.selection && !QUIET)
      out() << text::format(
          "Only the selected entries are extracted, so the archive is kept ({} implies --keep-archive).\n",
          o.only.empty() ? "--exclude" : "--only");
    // 6.
    auto existing = session::find_existing_files(a, destination);
    if (!existing) return failed(std::move(existing.error()));
    const uint64_t n = existing->size();
    // 7.
    std::vector<fs::path> kept_names;
    if (o.replace.skip_existing || o.replace.keep_both) kept_names = *existing;
    // 8.
    const ExistingPolicy policy = policy_of(o.replace);
    if (n > 0 && policy == ExistingPolicy::None) return failed(refuse_existing_files(destination, *existing));
    // 9.
    if (o.skip_damaged)
      if (auto r = check_damaged_saving(a, destination, n > 0); !r) return failed(std::move(r.error()));
    // 10.
    auto plan = print_space_plan(a, destination, nullptr, o.space.keep_free, keep_archive, out());
    if (!plan) return failed(std::move(plan.error()));
    if (!plan->fits) return status(false, 3);
    // 11.
    note_existing_files_extract(policy, n, out());
    // 12 to 14.
    if (auto stop = run_checksums(a, o)) return std::move(*stop);
    if (auto refused = refuse_unwritable_output()) return std::move(*refused);
    // 15.
    const bool solid = engine::has_solid_block(a);
    if (!o.yes && !keep_archive) {
      const PromptKind kind = !o.skip_damaged ? PromptKind::Plain
                              : solid         ? PromptKind::SkipDamagedSolid
                                              : PromptKind::SkipDamaged;
      if (auto r = confirm_extract(session::display_name(a), destination, kind, Asker::process()); !r)
        return failed(std::move(r.error()));
    }
    // 16.
    session::StartRequest start;
    start.keep_archive = keep_archive;
    if (o.replace.skip_existing)
      start.replace = session::ReplacePolicy{*existing, {}};
    else if (o.replace.keep_both)
      start.replace = session::ReplacePolicy{{}, *existing};
    else if (o.replace.replace)
      start.replace = session::ReplacePolicy{};
    // 17.
    auto started = session::start_extraction(std::move(a), paths, destination, start);
    if (!started) return failed(std::move(started.error()));
    // 18.
    if (o.skip_damaged) {
      if (auto r = enable_skip_damaged(started->archive, started->journal, started->paths); !r) {
        if (auto d = journal::discard(started->paths); !d) return failed(std::move(d.error()));
        return failed(std::move(r.error()));
      }
    }
    // 19.
    return run_engine(ReadyRun{std::move(started->archive), std::move(started->journal), started->paths,
                               started->destination, std::move(kept_names)},
                      archive, req);
  }

  // The resumed road.
  auto& resumed = std::get<session::Session::Resumed>(s.form);
  engine::Session& a = resumed.archive;
  journal::Journal& j = resumed.journal;
  // 20.
  note_skipped_checks(o.sha256.has_value(), o.no_checksum_file, a.storage.get(), out());
  // 22.
  if (keep_archive && !j.keep) return failed(Error(std::string(KEEP_ON_IN_PLACE)));
  const bool kept = keep_archive || j.keep;
  // 23.
  if (!QUIET) {
    if (!j.only || !o.only.empty()) {
      if (!keep_archive && j.keep) out() << "This extraction was started with --keep-archive; the archive is kept.\n";
    } else {
      out() << "This extraction was started with --only; only the selected entries are extracted, and the archive "
               "is kept.\n";
    }
  }
  // 24.
  auto plan = print_space_plan(a, j.output, &j, o.space.keep_free, kept, out());
  if (!plan) return failed(std::move(plan.error()));
  if (!plan->fits) return Outcome{Outcome::OutOfSpace{plan->shortfall, j.output, 3}};
  // 25.
  if (!o.skip_damaged && j.skip_damaged && !QUIET) {
    const size_t k = j.damaged.size();
    const std::string what = k == 0   ? std::string("was allowed to go past damaged entries and has met none so far")
                             : k == 1 ? std::string("went past 1 damaged entry")
                                      : text::format("went past {} damaged entries", static_cast<uint64_t>(k));
    out() << text::format(
        "An earlier run of this extraction {} (--skip-damaged). This run stops at one unless --skip-damaged is given "
        "again.\n",
        what);
  }
  if (auto refused = refuse_unwritable_output()) return std::move(*refused);
  // 26.
  if (o.skip_damaged) {
    if (!j.skip_damaged) {
      if (auto r = check_damaged_saving(a, j.output, j.replace.has_value()); !r) return failed(std::move(r.error()));
      if (!o.yes && !kept)
        if (auto r = confirm_skip_damaged(engine::has_solid_block(a), Asker::process()); !r)
          return failed(std::move(r.error()));
    }
    if (auto r = enable_skip_damaged(a, j, paths); !r) return failed(std::move(r.error()));
  }
  // 27.
  if (auto r = session::check_destination(a, j, paths); !r) return failed(std::move(r.error()));
  // 21, after the scan, which may hold more files for the policy.
  std::vector<fs::path> kept_names;
  if (j.replace) {
    kept_names.insert(kept_names.end(), j.replace->keep.begin(), j.replace->keep.end());
    kept_names.insert(kept_names.end(), j.replace->both.begin(), j.replace->both.end());
  }
  // 28.
  const fs::path destination = j.output;
  return run_engine(ReadyRun{std::move(a), std::move(j), paths, destination, std::move(kept_names)}, archive, req);
}

ExtractOutcome extract_with_space_wait(const fs::path& archive, const std::optional<fs::path>& output,
                                       const Secret& secret, const ExtractRequest& req) {
  for (;;) {
    Outcome r = extract_one(archive, output, secret, req);
    auto* full = std::get_if<Outcome::OutOfSpace>(&r.v);
    if (!full) return r;
    const auto& limit = req.options.wait_for_space;
    if (!limit) return status(true, full->status);
    WaitingLine line{full->more, *limit};
    auto waited = wait_for_space(
        full->destination, full->more, *limit, stop_requested, [&](uint64_t) { line.show(err()); },
        WaitHooks::process());
    if (!waited) return failed(std::move(waited.error()));
    switch (*waited) {
      case WaitOutcome::Enough:
        if (!QUIET) out() << "Enough space is free again. Resuming.\n";
        continue;
      case WaitOutcome::Cancelled:
        if (!req.several && !QUIET) out() << PAUSED_LINE;
        return status(true, 130);
      case WaitOutcome::GaveUp:
        err() << "Gave up waiting for space. Progress is saved. Run the same command to resume.\n";
        return status(true, full->status);
    }
  }
}

// ---- several archives

namespace {

constexpr std::string_view SIDE_SUFFIXES[] = {".kestrune", ".kestrune-tail", ".kestrune-folders"};

// The argument without its side-file suffix, when it has one.
std::optional<fs::path> side_file_archive(const fs::path& given) {
  const std::string& s = given.native();
  if (!text::is_valid_utf8(s)) return std::nullopt;
  for (std::string_view suffix : SIDE_SUFFIXES)
    if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
      return fs::path(s.substr(0, s.size() - suffix.size()));
  return std::nullopt;
}

bool carries_progress(const fs::path& archive) {
  auto r = session::resolve_archive_path(archive);
  return r && journal::exists(r->paths);
}

void print_stop_table(Writer& w, std::string_view headline, const std::vector<StopRow>& rows,
                      std::string_view advice) {
  w << "\n" + w.styled(headline, Style::BoldRed) + "\n";
  for (const StopRow& r : rows)
    w << "  " + r.name + "  " + w.styled("(" + r.status + ")", Style::Dim) + "\n";
  w << advice;
}

struct Stop {
  uint8_t status = 1;
  bool progress = false;
};

// The end of one archive: none when it completed (and then `done` is set).
std::optional<Stop> settle(Outcome r, const fs::path& archive, std::optional<Outcome::Done>& done) {
  if (auto* d = std::get_if<Outcome::Done>(&r.v)) {
    done = std::move(*d);
    return std::nullopt;
  }
  if (auto* f = std::get_if<Outcome::Failed>(&r.v)) return Stop{report_error(f->error), carries_progress(archive)};
  if (auto* st = std::get_if<Outcome::Status>(&r.v)) return Stop{st->status, st->started};
  // A wait consumes every OutOfSpace; treat a stray one like its status.
  const auto& full = std::get<Outcome::OutOfSpace>(r.v);
  return Stop{full.status, true};
}

Result<std::vector<fs::path>> resolve_parts(Extract& e) {
  if (!e.target.parts) return std::vector<fs::path>();
  session::SplitFirstPart first = TRY(session::find_split_first_part(e.target.archives));
  e.target.archives = {first.first};
  return std::move(first.others);
}

}  // namespace

Result<fs::path> archive_identity(const fs::path& given) {
  session::Resolved r = TRY(session::resolve_archive_path(given));
  std::error_code ec;
  fs::path canonical = fs::canonical(r.archive, ec);
  if (!ec) return canonical;
  const fs::path name = r.archive.filename();
  if (!name.empty() && name != "." && name != "..") {
    fs::path parent = fs::canonical(r.archive.parent_path(), ec);
    if (!ec) return parent / name;
  }
  return r.archive;
}

Result<std::vector<fs::path>> archives_to_extract(const std::vector<fs::path>& given) {
  std::set<fs::path> named;
  for (const fs::path& g : given)
    if (!side_file_archive(g)) named.insert(TRY(archive_identity(g)));
  std::set<fs::path> seen;
  std::vector<fs::path> out;
  for (const fs::path& g : given) {
    if (auto base = side_file_archive(g)) {
      if (named.count(TRY(archive_identity(*base)))) continue;
    }
    if (!seen.insert(TRY(archive_identity(g))).second) continue;
    out.push_back(g);
  }
  return out;
}

std::vector<fs::path> resolved_archive_paths(const std::vector<fs::path>& archives) {
  std::vector<fs::path> out;
  for (const fs::path& a : archives)
    if (auto r = session::resolve_archive_path(a)) out.push_back(r->archive);
  return out;
}

std::vector<StopRow> stop_rows(const std::vector<std::string>& names, size_t stopped, uint8_t st, bool progress) {
  std::vector<StopRow> rows;
  for (size_t j = 0; j < names.size(); ++j) {
    std::string text = j < stopped ? "extracted" : j > stopped ? "not started" : st == 130 ? "paused" : "not extracted";
    if (j == stopped && progress) text += ", progress saved";
    rows.push_back(StopRow{names[j], std::move(text)});
  }
  return rows;
}

Result<uint8_t> extract_many(Extract options, std::vector<fs::path> parts) {
  // 1.
  const std::vector<fs::path> archives = TRY(archives_to_extract(options.target.archives));
  const size_t n = archives.size();
  const bool several = n >= 2;
  // 2.
  if (several) {
    if (!options.only.empty()) return fail("--only selects entries of one archive; give a single archive with it");
    if (!options.exclude.empty())
      return fail("--exclude selects entries of one archive; give a single archive with it");
    if (options.sha256) return fail("--sha256 is the hash of one archive; give a single archive with it");
    // 3.
    for (const fs::path& a : archives) {
      session::Resolved r = TRY(session::resolve_archive_path(a));
      std::error_code ec;
      if (!fs::exists(r.archive, ec) && !journal::exists(r.paths) && !session::finished_run_output(r.archive, r.paths))
        return fail("{} does not exist. No archive was extracted", shown_path(a));
    }
  }
  // 4.
  if (const char* v = std::getenv("KESTRUNE_NO_READ_BACK"); v && std::string_view(v) == "1")
    err() << "warning: KESTRUNE_NO_READ_BACK=1 is set, so files are not read back before the archive is cut\n";
  // 5.
  if (auto r = install_ctrl_c_handler(std::string(EXTRACT_STOP_MESSAGE)); !r)
    return fail(std::move(r.error()).context("installing Ctrl+C handler"));

  if (!options.target.secret.typed_password)
    options.target.secret.typed_password = std::make_shared<std::optional<std::string>>();
  ExtractRequest req;
  req.selection = !options.only.empty() || !options.exclude.empty();
  if (req.selection) options.keep.keep_archive = true;
  req.several = several;
  req.parts = std::move(parts);
  req.options = options;

  uint64_t saved = 0;
  bool damaged = false;
  std::vector<fs::path> written;
  std::vector<std::string> names;
  for (const fs::path& a : archives) names.push_back(shown_path(a));

  // 6.
  for (size_t i = 0; i < n; ++i) {
    if (several && !QUIET) {
      Writer& w = out();
      if (i > 0) w << "\n";
      w << w.styled(text::format("Archive {} of {}:", static_cast<uint64_t>(i + 1), static_cast<uint64_t>(n)),
                    Style::Bold) +
               " " + names[i] + "\n";
    }
    std::optional<Outcome::Done> done;
    auto stop = settle(extract_with_space_wait(archives[i], options.target.output, options.target.secret, req),
                       archives[i], done);
    if (stop) {
      // 7.
      if (several)
        print_stop_table(out(),
                         text::format("Stopped at archive {} of {}.", static_cast<uint64_t>(i + 1),
                                      static_cast<uint64_t>(n)),
                         stop_rows(names, i, stop->status, stop->progress),
                         "To continue, run extract again with the archives that are not extracted. An archive with "
                         "saved progress resumes where it stopped.\n");
      return with_output_failure(stop->status);
    }
    saved = session::saturating_add(saved, done->archive_size);
    damaged = damaged || done->damaged;
    written.insert(written.end(), done->written.begin(), done->written.end());
  }

  // 8. Nested archives, one level only.
  if (options.nested) {
    const std::vector<fs::path> top = resolved_archive_paths(archives);
    const std::set<fs::path> all(written.begin(), written.end());
    std::vector<fs::path> found;
    for (const fs::path& p : written) {
      auto set = session::find_volume_set(p, all);
      if (!set) continue;
      if (std::find(top.begin(), top.end(), *set) != top.end()) continue;
      if (std::find(found.begin(), found.end(), *set) != found.end()) continue;
      found.push_back(*set);
    }
    if (found.empty()) {
      if (!QUIET) out() << "No archives among the extracted files.\n";
    } else {
      const size_t m = found.size();
      if (!QUIET) {
        Writer& w = out();
        w << "\n" + w.styled("Archives inside:", Style::Bold) + "\n";
        for (const fs::path& f : found) w << "  " + shown_path(f) + "\n";
      }
      if (!options.yes && !options.keep.keep_archive) TRY(confirm_nested(m, Asker::process()));
      ExtractRequest inner;
      inner.options = options;
      inner.options.yes = true;
      inner.options.sha256.reset();
      inner.options.replace.replace = false;
      inner.options.skip_damaged = false;
      inner.options.target.output.reset();
      inner.several = true;
      inner.selection = false;
      std::vector<std::string> found_names;
      for (const fs::path& f : found) found_names.push_back(shown_path(f));
      for (size_t k = 0; k < m; ++k) {
        if (!QUIET) {
          Writer& w = out();
          const std::string head = m == 1 ? std::string("Nested archive:")
                                          : text::format("Nested archive {} of {}:", static_cast<uint64_t>(k + 1),
                                                         static_cast<uint64_t>(m));
          w << "\n" + w.styled(head, Style::Bold) + " " + found_names[k] + "\n";
        }
        std::optional<Outcome::Done> done;
        auto stop = settle(extract_with_space_wait(found[k], std::nullopt, options.target.secret, inner), found[k], done);
        if (stop) {
          print_stop_table(out(),
                           text::format("Stopped at nested archive {} of {}.", static_cast<uint64_t>(k + 1),
                                        static_cast<uint64_t>(m)),
                           stop_rows(found_names, k, stop->status, stop->progress),
                           "To continue, run `kestrune extract <archive>` on each one that is not extracted. An "
                           "archive with saved progress resumes where it stopped.\n");
          return with_output_failure(stop->status);
        }
        saved = session::saturating_add(saved, done->archive_size);
      }
      if (!QUIET) {
        Writer& w = out();
        w << "\n" + w.styled(m == 1 ? std::string("The nested archive was extracted.")
                                    : text::format("All {} nested archives extracted.", static_cast<uint64_t>(m)),
                             Style::BoldGreen) +
                 "\n";
      }
    }
  }
  // 9.
  if (several && !QUIET) {
    Writer& w = out();
    if (damaged)
      w << text::format("\nAll {} archives extracted, with the damaged entries listed above.\n", static_cast<uint64_t>(n));
    else
      w << "\n" + w.styled(text::format("All {} archives extracted.", static_cast<uint64_t>(n)), Style::BoldGreen) + "\n";
  }
  // 10, 11.
  support_note(saved);
  return with_output_failure(damaged ? 6 : 0);
}

Result<uint8_t> run_extract_archives(Extract options) {
  TRY(read_password(options.target.secret));
  std::vector<fs::path> parts = TRY(resolve_parts(options));
  return extract_many(std::move(options), std::move(parts));
}

}  // namespace cli
