// What the desktop program knows about one job (an extraction, a test or a
// restore of one archive): facts from which the status lines rebuild every
// sentence, and a base StatusLines with English base texts. It lives on the
// UI thread; the worker posts WorkerEvents and adds to atomic counters.
//
// With `gui/model/status_lines.hpp`, `gui/model/work.*`: `ProgressState` is one
// job's facts plus a base `StatusLines` of English texts; `work::apply_event`
// applies a `WorkerEvent` (a `std::variant` of the twelve events) and
// `work::refresh_rates` one 100 ms poll of the job's `JobCounters` (atomics the
// worker's `bytes_sink` adds to and `archive_length_sink` stores into).
// `work::status_lines` rebuilds every sentence from the facts in the current
// language; it changes nothing. `lines.is_test` is set when the job is made,
// and the status lines' title reads it. Time is an argument
// (`Clock::time_point`), never read inside.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/session/facts.hpp"
#include "core/session/session.hpp"
#include "gui/model/display.hpp"
#include "gui/model/status_lines.hpp"
#include "gui/model/texts.hpp"

namespace kestrune::gui::inline model {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The files a completed run wrote, handed on with its outcome.
using RunFiles = std::shared_ptr<std::set<fs::path>>;

struct RestoreOutcome {
  fs::path folder;                    // where the extracted files remain
  std::vector<fs::path> left_as_is;   // changed after the run, left as they are
  std::vector<fs::path> not_checked;  // could not be checked against the archive
  uint64_t entries_left = 0;          // not yet extracted, back in the archive
  uint64_t replaced_left = 0;         // replaced files still in the holding folder
  bool discarded = false;             // progress discarded, archive not modified
  bool nothing_extracted = false;
  bool operator==(const RestoreOutcome&) const = default;
};

// This archive's place among several of one right-click request.
namespace batch {
struct Single {
  bool operator==(const Single&) const = default;
};
struct Current {
  uint64_t index = 0, count = 0;
  bool operator==(const Current&) const = default;
};
struct AllDone {
  uint64_t count = 0;
  bool operator==(const AllDone&) const = default;
};
struct SomeDone {
  std::vector<std::string> not_completed;
  uint64_t done = 0, total = 0;
  bool operator==(const SomeDone&) const = default;
};
struct Running {
  std::vector<std::string> not_started;
  uint64_t index = 0, count = 0, more = 0;
  bool operator==(const Running&) const = default;
};
}  // namespace batch
using BatchProgress = std::variant<batch::Single, batch::Current, batch::AllDone, batch::SomeDone, batch::Running>;

// The events a job's worker posts to the UI thread.
namespace event {
struct CheckingSpace {};
struct RequestPath {
  std::string path;
};
struct Plan {
  session::SpacePlan plan;
};
struct NotEnoughSpace {
  session::SpacePlan plan;
};
struct VerifyingFirst {};
struct Started {
  fs::path destination;
  bool keep_archive = false;
};
// What the pause kept, as the engine tells it; a pause outside the run
// (waiting for space, a check) drops nothing.
struct Paused {
  session::Paused kept;
};
struct WaitingForSpace {
  std::optional<uint64_t> bytes;  // still to free; none when the engine did not know its need
};
struct Completed {
  fs::path destination;
  std::vector<fs::path> nested_archives;
  std::vector<journal::DamagedEntry> damaged;
  std::optional<std::string> warning;
  std::optional<fs::path> damaged_list_file;
  RunFiles run_files;
  uint64_t saved_bytes = 0;
  bool keep_archive = false;
  bool selection_only = false;
  bool only_new_files_checked = false;
  uint64_t skipped = 0;    // files in the way left as they were, their entries not extracted
  uint64_t kept_both = 0;  // files in the way kept beside the archive's copy
  bool nothing_extracted = false;  // every file was in the way and skipped
};
struct TestPassed {
  uint64_t verified = 0;
};
struct Restored {
  RestoreOutcome outcome;
};
struct Failed {
  std::string message;
  bool progress_saved = false;
  bool cancelled = false;
  bool files_appeared = false;
  bool damaged_stop = false;
  bool nothing_saved = false;  // the journal holds no committed work: the archive is as it was
  // The progress files are another user's (or another state folder's):
  // neither a resume nor a restore can use them here.
  bool unrecorded_run = false;
  std::optional<fs::path> destination;  // the extraction's own folder, when the refusal names it
  // The refusal of a run that would cut an archive which must be kept.
  std::optional<std::string> keep_reason;
  // A part picked from another folder that the failure may come of.
  std::optional<fs::path> picked_part;
};
}  // namespace event
using WorkerEvent =
    std::variant<event::CheckingSpace, event::RequestPath, event::Plan, event::NotEnoughSpace, event::VerifyingFirst,
                 event::Started, event::Paused, event::WaitingForSpace, event::Completed, event::TestPassed,
                 event::Restored, event::Failed>;
// Where a worker posts its events (the runner's queue to the UI thread).
using EventSink = std::function<void(WorkerEvent)>;

struct ByteProgress {
  uint64_t done = 0, total = 1;  // total is never 0
};
struct Rate {
  uint64_t bytes_per_second = 0, seconds_left = 0;
};
struct PlanTexts {
  std::string required, available;
};

struct ProgressState {
  std::string archive_name;
  bool test = false;
  bool restore = false;
  bool keep_archive = false;
  bool selection_only = false;
  std::optional<fs::path> destination;
  std::optional<ByteProgress> bytes;
  std::optional<uint64_t> archive_left;
  std::optional<uint64_t> verified;
  std::optional<Rate> rate;
  std::optional<uint64_t> reduced_reserve;
  std::vector<fs::path> nested_archives;
  std::vector<journal::DamagedEntry> damaged;
  std::deque<std::pair<Clock::time_point, uint64_t>> samples;
  Clock::duration sample_window = std::chrono::seconds(5);
  std::optional<PlanTexts> plan_texts;
  SpacePlanDisplay plan_display;
  std::optional<RestoreOutcome> restore_outcome;
  std::optional<std::string> saved_failure;
  bool nothing_saved = false;  // the failure came before anything was committed
  bool unrecorded_run = false;  // the progress saved is another user's: nothing here resumes or restores it
  std::optional<std::string> warning;
  std::optional<fs::path> damaged_list_file;
  BatchProgress batch;
  // The archives of this one's batch that ended before it, in their order, each
  // as it ended: the batch's outcome names them and tells each one's own.
  std::vector<std::shared_ptr<const ProgressState>> batch_before;
  std::optional<uint32_t> read_percent;
  std::optional<Clock::time_point> started_at;
  RunFiles run_files;
  uint64_t saved_bytes = 0;
  std::optional<uint64_t> space_needed;
  uint64_t skipped = 0, kept_both = 0;  // of the files in the way, by the completed run
  bool nothing_extracted = false;       // the completed run skipped every file
  session::Paused paused;               // what the last pause kept
  std::optional<std::string> keep_reason;  // the run was refused: the archive must be kept
  std::optional<fs::path> picked_part;     // the failure may come of this part, picked from another folder
  bool only_new_files_checked = false;
  bool from_menu = false;  // a file manager's request, in the task window
  bool cancelled = false;
  bool files_appeared = false;
  bool show_saved = false;
  bool progress_saved = false;
  StatusLines lines;
};

// A job's counters: written by the worker, read on the UI thread.
struct JobCounters {
  std::atomic<uint64_t> bytes_done{0};
  std::atomic<uint64_t> bytes_total{0};
  std::atomic<uint64_t> archive_length{0};
  std::atomic<uint64_t> read_done{0};
  std::atomic<uint64_t> read_total{0};
  std::atomic<bool> stop{false};
};
// The counters as one poll reads them.
struct CounterValues {
  uint64_t bytes_done = 0, bytes_total = 0, archive_length = 0, read_done = 0, read_total = 0;
};
CounterValues read_counters(const JobCounters& c);

namespace work {

ProgressState new_progress(bool test, std::string archive_name);
ProgressState new_extract_progress(std::string archive_name, const std::optional<fs::path>& destination, bool keep);
ProgressState new_test_progress(std::string archive_name);
ProgressState new_restore_progress(std::string archive_name);
void set_destination(ProgressState& state, const fs::path& path);
// The paused sentence: progress is saved, unless the pause dropped the part
// in flight, which a resume extracts again.
texts::Key paused_sentence(const session::Paused& kept);
// The sentence after a failure that left a journal: progress is saved,
// unless nothing was committed before it; saved for its starter alone when
// the journal is another user's (another state folder's).
texts::Key saved_failure_key(const ProgressState& state);


void apply_event(ProgressState& state, WorkerEvent event);
// One poll of the running job (ten a second).
void refresh_rates(ProgressState& state, Clock::time_point now, const CounterValues& counters);
// The English title before translation.
std::string base_title(const ProgressState& state);
// The English time-left phrase of a rate line.
std::string english_time_left(uint64_t seconds_left);
// The time-left phrase of a rate line in a language.
std::string time_left(uint64_t seconds_left, int language);

// The first five names joined to the folder, separated by ", ", then "..." when there are more.
std::string path_list(const fs::path& folder, const std::vector<fs::path>& names);
// The sentence on what a restore or a discard left behind, in a language.
std::string restore_sentence(const RestoreOutcome& outcome, int language);

// The worker's wrapper for posting: keeps the text of a RequestPath in `slot`, then passes the event on.
void store_error(std::optional<std::string>& slot, const EventSink& sink, WorkerEvent event);
// The wait for free space calls this with the bytes still to free.
void report_waiting(const EventSink& sink, std::optional<uint64_t> bytes);
void add_count(std::atomic<uint64_t>& counter, uint64_t n);
// Takes n away, to 0 at least.
void take_count(std::atomic<uint64_t>& counter, uint64_t n);
bool stop_requested(const JobCounters& job);
// The run's sink of bytes written: adds to bytes_done.
std::unique_ptr<session::ProgressSink> bytes_sink(std::shared_ptr<JobCounters> job);
// The run's sink of the archive's new length after each cut: stores archive_length.
std::unique_ptr<session::ProgressSink> archive_length_sink(std::shared_ptr<JobCounters> job);

}  // namespace work

}  // namespace kestrune::gui::inline model
