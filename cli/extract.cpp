#include "cli/extract.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

#include "cli/checks.hpp"
#include "cli/confirm.hpp"
#include "cli/listing.hpp"
#include "cli/open_archive.hpp"
#include "cli/password.hpp"
#include "cli/progress.hpp"
#include "cli/reports.hpp"
#include "cli/select.hpp"
#include "cli/status.hpp"
#include "cli/stop.hpp"
#include "cli/support.hpp"
#include "cli/wait.hpp"
#include "core/fs/files.hpp"
#include "core/records/sha256.hpp"
#include "core/session/extraction.hpp"
#include "core/session/nested.hpp"
#include "core/session/queries.hpp"
#include "core/session/session.hpp"

namespace kestrune::cli {

namespace {

using Outcome = ExtractOutcome;

Outcome status(bool started, ExitStatus s) { return Outcome{Outcome::Status{started, s}}; }
Outcome failed(Error e) { return Outcome{Outcome::Failed{std::move(e)}}; }

constexpr std::string_view PAUSED_LINE = "Extraction paused. Run the same command to resume.\n";
constexpr std::string_view PROGRESS_SAVED_LINE = "Progress is saved. Run the same command to resume.\n";
// In its place when the run stopped before anything was committed.
constexpr std::string_view NOTHING_SAVED_LINE =
    "Nothing was committed before the stop, so the archive is as it was: the same command starts again.\n";
constexpr std::string_view GAVE_UP_LINE =
    "Gave up waiting for space. Progress is saved. Run the same command to resume.\n";
constexpr std::string_view GAVE_UP_NOTHING_SAVED_LINE =
    "Gave up waiting for space. Nothing was committed before it, so the archive is as it was: the same command "
    "starts again.\n";
// After the paused line, when the stop came before the part in flight was committed.
constexpr std::string_view NOTHING_COMMITTED_LINE =
    "Nothing was committed before the pause: the same command extracts this part again.\n";
constexpr std::string_view PART_REDONE_LINE =
    "What was committed before the pause is kept; the part being extracted when it came is extracted again.\n";

// Whether the failure of standard output was the error that ended the run.
bool OUTPUT_REFUSAL = false;

// Standard output that could not take the lines written so far ends the run
// before it changes anything: the user would not learn what it did.
Result<void> refuse_unwritable_output() {
  const auto& f = out().failure();
  if (!f) return {};
  OUTPUT_REFUSAL = true;
  return fail(*f);
}

// Output that could not be written later does not hide what the run did:
// its status stands, and the failure is told on standard error.
ExitStatus with_output_failure(ExitStatus status) {
  if (out().failure() && !OUTPUT_REFUSAL) err() << text::format("warning: {}\n", display(*out().failure()));
  return status;
}

Outcome paused(const ExtractRequest& req, const session::Paused& kept = {}) {
  if (!req.several && !QUIET) {
    out() << PAUSED_LINE;
    if (kept.redo) out() << (kept.saved ? PART_REDONE_LINE : NOTHING_COMMITTED_LINE);
  }
  // With several archives the stop table says "progress saved" only where some was.
  return status(!kept.redo || kept.saved, ExitStatus::Interrupted);
}

// ---- the run, whatever the road

using ReadyRun = session::extraction::Ready;

// What the reports after the run need, read before the session moves into it.
struct RunFacts {
  bool kept = false;
  uint64_t entries = 0;
  bool advice = false;  // a decoding failure is told the ways on
  bool solid = false;
  fs::path destination;
  std::vector<archive::PassedOver> passed_over;
  std::vector<std::string> repaired_names;
};

RunFacts facts_of(const ReadyRun& ready) {
  const engine::Session& a = ready.archive;
  RunFacts f;
  f.kept = ready.journal.keep;
  f.entries = session::entry_count(a);
  f.advice = !a.skip_damaged && !session::skip_damaged_refusal(a) && !ready.journal.replace;
  f.solid = session::has_solid_block(a);
  f.destination = ready.destination;
  if (a.reader) {
    f.passed_over = a.reader->passed_over();
    f.repaired_names = a.reader->repaired_names();
  }
  return f;
}

// The bar starts at what the journal has committed already.
ProgressBar extraction_bar(const ReadyRun& ready) {
  const uint64_t total = ready.journal.total_size;
  const uint64_t remaining = session::remaining_bytes(ready.archive);
  ProgressBar bar = byte_progress_bar(total, "Extracting");
  bar.set_position(remaining > total ? 0 : total - remaining);
  if (!ready.journal.keep) bar.set_message(archive_message(ready.journal.committed_len));
  return bar;
}

// A failed run keeps its progress; a full disk may be waited out.
Outcome run_failed(const session::Failed& f, const RunFacts& facts, const fs::path& archive_as_given,
                   const ExtractRequest& req) {
  err() << error_line(f.error, err());
  const NoRoom* room = find<NoRoom>(f.error);
  if (facts.advice && session::find_decode_failure(f.error)) {
    advise_decode_failure(DecodeFailure{text::lossy_utf8(archive_as_given.native()), facts.destination, facts.kept,
                                        entry_partly_extracted(archive_as_given), facts.solid, f.nothing_saved},
                          err());
  } else if (!req.several && !room) {
    // A full disk's own text says already what became of the progress.
    err() << (f.nothing_saved ? NOTHING_SAVED_LINE : PROGRESS_SAVED_LINE);
  }
  if (room) return Outcome{Outcome::OutOfSpace{room->more, facts.destination, ExitStatus::Failure, f.nothing_saved}};
  return status(true, holds<WrongPassword>(f.error) ? ExitStatus::NoPassword : ExitStatus::Failure);
}

Outcome run_completed(const session::Completed& done, const RunFacts& facts, session::extraction::RunEnd end) {
  if (done.warning) err() << text::format("warning: {}\n", *done.warning);
  const std::string closing = facts.kept ? "The archive was kept." : "The archive was removed.";
  if (done.damaged.empty()) {
    if (!QUIET) {
      Writer& w = out();
      w << w.styled("Extraction complete:", Style::BoldGreen) +
               text::format(" {} in {}. {}\n", entries_text(facts.entries), shown_path(facts.destination), closing);
    }
  } else {
    report_damaged_entries(done, facts.kept, err());
    if (!QUIET)
      out() << text::format("Extraction complete except for the damaged entries: the others are in {}. {}\n",
                            shown_path(facts.destination), closing);
  }
  list_renamed_copies(done.renames, facts.destination, out());
  list_repaired_names(facts.repaired_names, out());
  list_passed_over(facts.passed_over, err());
  return Outcome{
      Outcome::Done{{}, facts.destination, std::move(end.written), end.archive_length, !done.damaged.empty()}};
}

// How the run ended, told and turned into the archive's outcome.
Outcome outcome_of(const session::RunOutcome& outcome, const RunFacts& facts, const session::extraction::RunEnd& end,
                   const fs::path& archive_as_given, const ExtractRequest& req) {
  if (const auto* p = std::get_if<session::Paused>(&outcome)) return paused(req, *p);
  if (auto* f = std::get_if<session::Failed>(&outcome)) return run_failed(*f, facts, archive_as_given, req);
  return run_completed(std::get<session::Completed>(outcome), facts, end);
}

void print_complete(const fs::path& destination) {
  if (QUIET) return;
  Writer& w = out();
  w << w.styled("Extraction complete.", Style::BoldGreen) +
           text::format(" Files are in {}.\n", shown_path(destination));
}

// The run on one bar with the process's stop flag, and how it ended, told;
// or the end of an extraction that only had its clean-up left.
class RunShown final : public session::extraction::Progress {
 public:
  RunShown(const fs::path& archive_as_given, const ExtractRequest& req) : archive_(archive_as_given), req_(req) {}
  void starting(const ReadyRun& ready) override {
    bar_ = extraction_bar(ready);
    facts_ = facts_of(ready);
  }
  std::shared_ptr<const std::atomic<bool>> stop() override { return stop_flag(); }
  std::shared_ptr<std::atomic<bool>> committing() override { return committing_flag(); }
  std::unique_ptr<session::ProgressSink> bytes_sink() override { return adding_sink(*bar_); }
  std::unique_ptr<session::ProgressSink> archive_sink() override { return archive_length_sink(*bar_); }
  void ended(const session::RunOutcome& outcome, const session::extraction::RunEnd& end) override {
    bar_->finish_and_clear();
    told_ = outcome_of(outcome, facts_, end, archive_, req_);
  }
  // Every unit was committed: only the clean-up was left.
  void finished(const session::extraction::Finished& f) override {
    if (f.done.warning) err() << text::format("warning: {}\n", *f.done.warning);
    if (!QUIET) {
      if (!f.selection && f.kept) out() << "This extraction was started with --keep-archive; the archive is kept.\n";
      if (f.selection) out() << "This extraction was started with --only; the archive is kept.\n";
    }
    if (!f.damaged) {
      print_complete(f.destination);
    } else {
      if (!f.done.damaged.empty()) {
        report_damaged_entries(f.done, f.kept, err());
      } else {
        // A record written before it kept the entries tells only that there were some.
        const std::string where = f.done.report_path
                                      ? text::format("Their list is saved in {}.", shown_path(*f.done.report_path))
                                      : std::string("Their list could not be saved.");
        err() << text::format(
            "This extraction went past entries damaged in the archive (--skip-damaged), which were "
            "not extracted whole. {}\n",
            where);
      }
      if (!QUIET)
        out() << text::format("Extraction complete except for the damaged entries. Files are in {}.\n",
                              shown_path(f.destination));
    }
    list_renamed_copies(f.done.renames, f.destination, out());
    told_ = Outcome{Outcome::Done{{}, f.destination, {}, 0, f.damaged}};
  }
  Outcome told() { return std::move(*told_); }

 private:
  const fs::path& archive_;
  const ExtractRequest& req_;
  std::optional<ProgressBar> bar_;
  RunFacts facts_;
  std::optional<Outcome> told_;
};

// The journal does not keep --writers: each run takes this command line's.
session::WritersSetting engine_writers(const std::optional<WritersSetting>& given) {
  using Mode = session::WritersSetting::Mode;
  if (!given || std::holds_alternative<WritersAuto>(*given)) return {Mode::Auto, 0};
  if (std::holds_alternative<WritersOff>(*given)) return {Mode::Off, 0};
  return {Mode::Count, std::get<uint32_t>(*given)};
}

// ---- the fresh road

// The checks of the whole archive before anything changes: the hash given or
// a sums file beside it, every entry decoded with --verify-first, then the
// .sfv file. A failed check ends the run with its status.
std::optional<Outcome> run_checksums(engine::Session& a, const Extract& o) {
  storage::ArchiveStorage& s = *a.storage;
  ChecksumResult sums = NothingChecked{};
  if (o.sha256) {
    sums = check_sha256(s, *o.sha256);
  } else if (!o.no_checksum_file) {
    if (auto entry = sha256::find_sums_entry(s)) sums = check_sums_file(s, *entry, out());
    else note_unusable_sums_file(s, out());
  }
  if (auto st = report_checksum(sums, out(), err())) return status(false, *st);
  if (o.verify_first) {
    auto v = verify_first(a, o.skip_damaged, err());
    if (!v) {
      if (holds<Unsupported>(v.error())) return failed(std::move(v.error()));
      err() << error_line(v.error(), err());
      return status(false, check_failure_status(v.error()));
    }
  }
  auto sfv = check_sfv(s);
  if (!sfv) {
    err() << error_line(sfv.error(), err());
    return status(false, check_failure_status(sfv.error()));
  }
  if (*sfv) report_sfv_match(**sfv, out());
  return std::nullopt;
}

// --keep-archive cannot keep an archive whose journal says it is being
// extracted in place, unless that run is done.
Result<void> refuse_keeping_in_place(const fs::path& archive, const ExtractRequest& req) {
  if (!req.options.keep.keep_archive) return {};
  const session::Resolved resolved = TRY(session::resolve_archive_path(archive));
  session::extraction::StoppedRun stopped = session::extraction::stopped_run(resolved.paths);
  if (stopped.unreadable) return fail(std::move(*stopped.unreadable));
  std::optional<Error>& refused = stopped.keeping_refused;
  if (!refused) return {};
  // A selection is told why it needs the whole archive, once part of it is gone.
  if (req.selection && display(*refused) == CANNOT_KEEP)
    return fail(
        Error("this archive is partially extracted in place with every entry, and --only and --exclude need the "
              "archive kept. Resume without --only or --exclude, or run restore first. Nothing was modified"));
  return fail(std::move(*refused));
}

void note_selection_keeps_archive(const ExtractRequest& req) {
  if (!req.selection || QUIET) return;
  out() << text::format(
      "Only the selected entries are extracted, so the archive is kept ({} implies --keep-archive).\n",
      req.options.only.empty() ? "--exclude" : "--only");
}

// The question before an archive is cut; --yes and a kept archive skip it.
Result<void> confirm_fresh(const engine::Session& a, const fs::path& destination, const Extract& o) {
  if (o.yes || o.keep.keep_archive) return {};
  const PromptKind kind = !o.skip_damaged               ? PromptKind::Plain
                          : session::has_solid_block(a) ? PromptKind::SkipDamagedSolid
                                                        : PromptKind::SkipDamaged;
  return confirm_extract(session::display_name(a), destination, kind, Asker::process());
}

// What the journal holds that this command line did not ask for.
void note_journal_choices(const journal::Journal& j, const Extract& o) {
  if (QUIET) return;
  if (!j.only || !o.only.empty()) {
    if (!o.keep.keep_archive && j.keep)
      out() << "This extraction was started with --keep-archive; the archive is kept.\n";
  } else {
    out() << "This extraction was started with --only; only the selected entries are extracted, and the archive "
             "is kept.\n";
  }
}

// --skip-damaged holds for one run only: an earlier run's is told, not kept.
void note_earlier_skip_damaged(const journal::Journal& j, const Extract& o) {
  if (o.skip_damaged || !j.skip_damaged || QUIET) return;
  const size_t k = j.damaged.size();
  const std::string what = k == 0   ? std::string("was allowed to go past damaged entries and has met none so far")
                           : k == 1 ? std::string("went past 1 damaged entry")
                                    : text::format("went past {} damaged entries", static_cast<uint64_t>(k));
  out() << text::format(
      "An earlier run of this extraction {} (--skip-damaged). This run stops at one unless --skip-damaged is given "
      "again.\n",
      what);
}

// The command line's answers: the replace options, the notes, the space plan
// and the checks in the order it prints them, and the questions on the
// terminal unless --yes or a kept archive skip them. A check that fails keeps
// the archive's outcome here and declines.
class Answers final : public session::extraction::Answers {
 public:
  explicit Answers(const ExtractRequest& req) : req_(req), o_(req.options) {}

  Result<fs::path> fresh(const engine::Session&, fs::path destination) override {
    note_selection_keeps_archive(req_);
    return destination;
  }

  Error cut_refused(const std::string& reason) override { return keep_reason_error(reason); }

  // Files already at the entries' paths are refused unless a replace option
  // says what becomes of them.
  Result<session::extraction::ReplaceAnswer> replace(const std::vector<fs::path>& existing, const fs::path& destination,
                                                     bool) override {
    if (!existing.empty() && policy_of(o_.replace) == ExistingPolicy::None)
      return fail(refuse_existing_files(destination, existing, o_.skip_damaged));
    if (o_.replace.skip_existing) return session::ReplacePolicy{existing, {}};
    if (o_.replace.keep_both) return session::ReplacePolicy{{}, existing};
    if (o_.replace.replace) return session::ReplacePolicy{};
    return session::extraction::NothingInTheWay{};
  }

  Result<bool> planned(const engine::Session& a, const session::SpacePlan& plan, const fs::path&,
                       const session::extraction::InTheWay& way) override {
    if (!write_space_plan(a, plan, nullptr, out()).fits) return decline(status(false, ExitStatus::NoSpace));
    note_existing_files_extract(policy_of(o_.replace), way.existing.size(), out());
    return true;
  }

  // The checksums, then standard output that could not take the lines so far.
  Result<bool> check_archive(engine::Session& a) override {
    if (auto stop = run_checksums(a, o_)) return decline(std::move(*stop));
    TRY(refuse_unwritable_output());
    return true;
  }

  Result<bool> confirm_start(const engine::Session& a, const fs::path& destination,
                             const session::extraction::InTheWay&) override {
    TRY(confirm_fresh(a, destination, o_));
    return true;
  }

  Result<void> resuming(const engine::Session& a, const journal::Journal&) override {
    note_skipped_checks(o_.sha256.has_value(), o_.no_checksum_file, a.storage.get(), out());
    return {};
  }

  Result<void> resume_checks(const engine::Session&, const journal::Journal& j) override {
    note_journal_choices(j, o_);
    return {};
  }

  Result<bool> resume_planned(const engine::Session& a, const session::SpacePlan& plan,
                              const journal::Journal& j) override {
    const PlanVerdict verdict = write_space_plan(a, plan, &j, out());
    if (!verdict.fits)
      return decline(Outcome{
          Outcome::OutOfSpace{verdict.shortfall, j.output, ExitStatus::NoSpace, !session::holds_committed_work(j)}});
    note_earlier_skip_damaged(j, o_);
    TRY(refuse_unwritable_output());
    return true;
  }

  // --skip-damaged given for the first time on a resume is asked about as at
  // a fresh start.
  Result<void> confirm_skip_damaged(const engine::Session& a, const journal::Journal& j) override {
    if (o_.yes || o_.keep.keep_archive || j.keep) return {};
    return cli::confirm_skip_damaged(session::has_solid_block(a), Asker::process());
  }

  // Every unit is committed: only the clean-up is left, and the checks that
  // guard a new start are skipped with a note.
  Result<void> finishing() override {
    note_skipped_checks(o_.sha256.has_value(), o_.no_checksum_file, nullptr, out());
    return refuse_unwritable_output();
  }

  // The outcome of a declined road; the answers refuse with an error
  // otherwise, and the last question never declines.
  Outcome declined() { return declined_ ? std::move(*declined_) : status(false, ExitStatus::Failure); }

 private:
  bool decline(Outcome o) {
    declined_ = std::move(o);
    return false;
  }
  const ExtractRequest& req_;
  const Extract& o_;
  std::optional<Outcome> declined_;
};

// Opens the archive and takes it down the road its state calls for.
Result<Outcome> extract_by_road(const fs::path& archive, const std::optional<fs::path>& output, const Secret& secret,
                                const ExtractRequest& req) {
  const Extract& o = req.options;
  const session::GivenParts given{req.parts, o.keep.keep_archive, !o.keep.keep_archive};
  TRY(refuse_keeping_in_place(archive, req));
  select::Selection selection = TRY(select::select_entries(o.only, o.exclude, out()));
  ProvenSession opened = TRY(open_archive(archive, output, selection.paths, true, secret, given,
                                          selection.matcher ? &*selection.matcher : nullptr));
  session::extraction::Choices choices;
  choices.keep_archive = o.keep.keep_archive;
  choices.skip_damaged = o.skip_damaged;
  choices.reserve = o.space.keep_free;
  choices.damaged_check = session::extraction::DamagedCheck::before_plan;
  // --nested looks among the files the run wrote; for a million entries that list is large.
  choices.written = o.nested ? session::extraction::WrittenList::all : session::extraction::WrittenList::none;
  // The nested step after the run is kept in its record, which then outlives the run.
  choices.nested = o.nested;
  choices.keep_record = o.nested || req.keep_record;
  choices.writers = engine_writers(o.writers);
  Answers answers(req);
  RunShown shown(archive, req);
  const session::Session::Finished* record = opened.session.as_finished();
  const fs::path recorded = record ? record->archive : opened.paths.archive;
  const auto reached =
      TRY(session::extraction::extract(std::move(opened.session), opened.paths, choices, answers, shown));
  if (reached == session::extraction::Reached::declined) return answers.declined();
  Outcome told = shown.told();
  if (auto* done = std::get_if<Outcome::Done>(&told.v)) done->archive = recorded;
  return told;
}

}  // namespace

ExtractOutcome extract_one(const fs::path& archive, const std::optional<fs::path>& output, Secret secret,
                           const ExtractRequest& req) {
  auto outcome = extract_by_road(archive, output, secret, req);
  if (!outcome) return failed(std::move(outcome.error()));
  return std::move(*outcome);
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
        return paused(req);
      case WaitOutcome::GaveUp:
        err() << (full->nothing_saved ? GAVE_UP_NOTHING_SAVED_LINE : GAVE_UP_LINE);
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
  return r && session::extraction::stopped_run(r->paths).in_progress;
}

void print_stop_table(Writer& w, std::string_view headline, const std::vector<StopRow>& rows, std::string_view advice) {
  w << "\n" + w.styled(headline, Style::BoldRed) + "\n";
  for (const StopRow& r : rows) w << "  " + r.name + "  " + w.styled("(" + r.status + ")", Style::Dim) + "\n";
  w << advice;
}

struct Stop {
  ExitStatus status = ExitStatus::Failure;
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

std::vector<StopRow> stop_rows(const std::vector<std::string>& names, size_t stopped, ExitStatus st, bool progress) {
  std::vector<StopRow> rows;
  for (size_t j = 0; j < names.size(); ++j) {
    std::string text = j < stopped                     ? "extracted"
                       : j > stopped                   ? "not started"
                       : st == ExitStatus::Interrupted ? "paused"
                                                       : "not extracted";
    if (j == stopped && progress) text += ", progress saved";
    rows.push_back(StopRow{names[j], std::move(text)});
  }
  return rows;
}

namespace {

// Options that name one archive's entries or hash refuse several archives,
// and every archive named must be there (or have left its journal or run
// record) before the first one starts.
Result<void> check_several(const Extract& options, const std::vector<fs::path>& archives) {
  if (!options.only.empty()) return fail("--only selects entries of one archive; give a single archive with it");
  if (!options.exclude.empty()) return fail("--exclude selects entries of one archive; give a single archive with it");
  if (options.sha256) return fail("--sha256 is the hash of one archive; give a single archive with it");
  for (const fs::path& a : archives) {
    session::Resolved r = TRY(session::resolve_archive_path(a));
    std::error_code ec;
    if (!fs::exists(r.archive, ec) && !session::extraction::stopped_run(r.paths).in_progress &&
        !session::finished_record(r.archive, r.paths))
      return fail("{} does not exist. No archive was extracted", shown_path(a));
  }
  return {};
}

// The setting that lets tests skip the read-back weakens the commit order,
// so it never goes unsaid.
void warn_no_read_back() {
  if (const char* v = std::getenv("KESTRUNE_NO_READ_BACK"); v && std::string_view(v) == "1")
    err() << "warning: KESTRUNE_NO_READ_BACK=1 is set, so files are not read back before the archive is cut\n";
}

// What every archive of the command is extracted with. A selection keeps the
// archive, and a password typed for one archive is tried on the next.
ExtractRequest request_for(Extract& options, std::vector<fs::path> parts, bool several) {
  if (!options.target.secret.typed_password)
    options.target.secret.typed_password = std::make_shared<std::optional<std::string>>();
  ExtractRequest req;
  req.selection = !options.only.empty() || !options.exclude.empty();
  if (req.selection) options.keep.keep_archive = true;
  req.several = several;
  req.parts = std::move(parts);
  req.options = options;
  return req;
}

std::vector<std::string> shown_names(const std::vector<fs::path>& archives) {
  std::vector<std::string> names;
  for (const fs::path& a : archives) names.push_back(shown_path(a));
  return names;
}

// Whether a list holds the archives the command was given or those found
// among the files they wrote; the lines that name them differ.
enum class Level { Given, Nested };

void print_heading(Level level, size_t i, size_t n, const std::string& name) {
  Writer& w = out();
  if (level == Level::Given) {
    if (i > 0) w << "\n";
    w << w.styled(text::format("Archive {} of {}:", static_cast<uint64_t>(i + 1), static_cast<uint64_t>(n)),
                  Style::Bold) +
             " " + name + "\n";
    return;
  }
  const std::string head =
      n == 1 ? std::string("Nested archive:")
             : text::format("Nested archive {} of {}:", static_cast<uint64_t>(i + 1), static_cast<uint64_t>(n));
  w << "\n" + w.styled(head, Style::Bold) + " " + name + "\n";
}

// The stop table; `done` marks the nested archives an earlier run of the
// command extracted.
void print_stop(Level level, size_t i, const std::vector<std::string>& names, const Stop& stop,
                const std::vector<bool>& done) {
  const uint64_t shown = i + 1;
  const uint64_t n = names.size();
  std::vector<StopRow> rows = stop_rows(names, i, stop.status, stop.progress);
  for (size_t j = i + 1; j < rows.size() && j < done.size(); ++j)
    if (done[j]) rows[j].status = "extracted";
  if (level == Level::Given)
    print_stop_table(out(), text::format("Stopped at archive {} of {}.", shown, n), rows,
                     "To continue, run extract again with the archives that are not extracted. An archive with "
                     "saved progress resumes where it stopped.\n");
  else
    print_stop_table(out(), text::format("Stopped at nested archive {} of {}.", shown, n), rows,
                     "To continue, run `kestrune extract <archive>` on each one that is not extracted. An "
                     "archive with saved progress resumes where it stopped.\n");
}

// Extracts the archives one after another, but those `done` already, handing
// each completed one to `completed`; the status of the first that does not
// complete, after the stop table when the command has several.
Result<std::optional<ExitStatus>> extract_in_turn(
    const std::vector<fs::path>& archives, Level level, const ExtractRequest& req,
    const std::function<Result<void>(size_t, const Outcome::Done&)>& completed, const std::vector<bool>& done = {}) {
  const std::vector<std::string> names = shown_names(archives);
  for (size_t i = 0; i < archives.size(); ++i) {
    if (i < done.size() && done[i]) continue;
    if (req.several && !QUIET) print_heading(level, i, archives.size(), names[i]);
    std::optional<Outcome::Done> ended;
    auto stop = settle(extract_with_space_wait(archives[i], req.options.target.output, req.options.target.secret, req),
                       archives[i], ended);
    if (stop) {
      if (req.several) print_stop(level, i, names, *stop, done);
      return stop->status;
    }
    TRY(completed(i, *ended));
  }
  return std::nullopt;
}

// A top-level archive of the command that completed, with what its run wrote.
struct Extracted {
  fs::path archive;
  std::vector<fs::path> written;
};

// A nested archive, with the top-level archives among whose files it was
// found, and whether an earlier run of the command extracted it.
struct NestedArchive {
  fs::path archive;
  std::vector<fs::path> outer;
  bool done = false;
};

// The archives among the files of the top-level archives, each once, other
// than the archives the command was given; each top-level archive's record
// keeps them from the first time they are looked for, so a stop inside the
// nested step loses none.
Result<std::vector<NestedArchive>> nested_archives(const std::vector<Extracted>& extracted,
                                                   const std::vector<fs::path>& given) {
  std::vector<NestedArchive> found;
  for (const Extracted& e : extracted) {
    const session::NestedArchives step = TRY(session::nested_archives(e.archive, e.written));
    for (const fs::path& a : step.found) {
      if (std::find(given.begin(), given.end(), a) != given.end()) continue;
      const bool done = std::find(step.done.begin(), step.done.end(), a) != step.done.end();
      auto known = std::find_if(found.begin(), found.end(), [&](const NestedArchive& n) { return n.archive == a; });
      if (known == found.end()) {
        found.push_back(NestedArchive{a, {e.archive}, done});
      } else {
        known->outer.push_back(e.archive);
        known->done = known->done || done;
      }
    }
  }
  return found;
}

// Nested archives are asked about once for all, each goes into its own
// folder, and the options that named the outer archive's own entries, hash,
// policy or destination do not carry over.
ExtractRequest nested_request(const Extract& options) {
  ExtractRequest inner;
  inner.options = options;
  inner.options.yes = true;
  inner.options.sha256.reset();
  inner.options.replace.replace = false;
  inner.options.skip_damaged = false;
  inner.options.target.output.reset();
  inner.options.nested = false;
  inner.several = true;
  inner.selection = false;
  inner.keep_record = true;
  return inner;
}

// --nested, one level deep: the status of the first nested archive that does
// not complete, if one does not. What each one freed is added to `saved`.
// Each one extracted is noted in its top-level archives' records before its
// own record goes, and their records go once every one is extracted (with
// the record of one whose note a stop kept from going).
Result<std::optional<ExitStatus>> extract_nested(const Extract& options, const std::vector<fs::path>& archives,
                                                 const std::vector<Extracted>& extracted, uint64_t& saved) {
  const std::vector<NestedArchive> found = TRY(nested_archives(extracted, resolved_archive_paths(archives)));
  const auto forget_outer = [&] {
    for (const Extracted& e : extracted) session::forget_completed_run(e.archive);
  };
  if (found.empty()) {
    if (!QUIET) out() << "No archives among the extracted files.\n";
    forget_outer();
    return std::nullopt;
  }
  const size_t m = found.size();
  std::vector<fs::path> paths;
  std::vector<bool> done;
  for (const NestedArchive& n : found) {
    paths.push_back(n.archive);
    done.push_back(n.done);
  }
  if (!QUIET) {
    Writer& w = out();
    w << "\n" + w.styled("Archives inside:", Style::Bold) + "\n";
    for (const fs::path& f : paths) w << "  " + shown_path(f) + "\n";
  }
  if (!options.yes && !options.keep.keep_archive) TRY(confirm_nested(m, Asker::process()));
  auto noted = [&](size_t k, const Outcome::Done& d) -> Result<void> {
    saved = add_sat(saved, d.archive_size);
    for (const fs::path& outer : found[k].outer) TRY(session::note_nested_done(outer, found[k].archive));
    session::forget_completed_run(d.archive);
    return {};
  };
  if (auto stop = TRY(extract_in_turn(paths, Level::Nested, nested_request(options), noted, done))) return stop;
  if (!QUIET) {
    Writer& w = out();
    w << "\n" +
             w.styled(m == 1 ? std::string("The nested archive was extracted.")
                             : text::format("All {} nested archives extracted.", static_cast<uint64_t>(m)),
                      Style::BoldGreen) +
             "\n";
  }
  for (const NestedArchive& n : found)
    if (n.done) session::forget_completed_run(n.archive);
  forget_outer();
  return std::nullopt;
}

void note_all_extracted(size_t n, bool damaged) {
  Writer& w = out();
  if (damaged)
    w << text::format("\nAll {} archives extracted, with the damaged entries listed above.\n",
                      static_cast<uint64_t>(n));
  else
    w << "\n" + w.styled(text::format("All {} archives extracted.", static_cast<uint64_t>(n)), Style::BoldGreen) + "\n";
}

}  // namespace

Result<ExitStatus> extract_many(Extract options, std::vector<fs::path> parts) {
  const std::vector<fs::path> archives = TRY(archives_to_extract(options.target.archives));
  const size_t n = archives.size();
  const bool several = n >= 2;
  if (several) TRY(check_several(options, archives));
  warn_no_read_back();
  if (auto r = install_ctrl_c_handler(std::string(EXTRACT_STOP_MESSAGE), std::string(EXTRACT_DROP_MESSAGE)); !r)
    return fail(std::move(r.error()).context("installing Ctrl+C handler"));
  const ExtractRequest req = request_for(options, std::move(parts), several);

  uint64_t saved = 0;
  bool damaged = false;
  std::vector<Extracted> extracted;
  auto add_done = [&](size_t, const Outcome::Done& d) -> Result<void> {
    saved = add_sat(saved, d.archive_size);
    damaged = damaged || d.damaged;
    extracted.push_back(Extracted{d.archive, d.written});
    return {};
  };
  if (auto stop = TRY(extract_in_turn(archives, Level::Given, req, add_done))) return with_output_failure(*stop);
  if (options.nested)
    if (auto stop = TRY(extract_nested(options, archives, extracted, saved))) return with_output_failure(*stop);
  if (several && !QUIET) note_all_extracted(n, damaged);
  support_note(saved);
  return with_output_failure(damaged ? ExitStatus::CompletedWithDamage : ExitStatus::Ok);
}

Result<ExitStatus> run_extract_archives(Extract options) {
  TRY(read_password(options.target.secret));
  std::vector<fs::path> parts = TRY(resolve_parts(options));
  return extract_many(std::move(options), std::move(parts));
}

}  // namespace kestrune::cli
