// engine::run: the unit loop of an in-place extraction, which plans the
// batches, sends each unit down its road and commits.
#include "core/engine/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/archive/reader.hpp"
#include "core/base/arith.hpp"
#include "core/base/display_text.hpp"
#include "core/base/parallel.hpp"
#include "core/base/thresholds.hpp"
#include "core/engine/commit.hpp"
#include "core/engine/damage.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/finish.hpp"
#include "core/engine/links.hpp"
#include "core/engine/open.hpp"
#include "core/engine/plan.hpp"
#include "core/engine/replace.hpp"
#include "core/engine/resume.hpp"
#include "core/engine/roads/batch.hpp"
#include "core/engine/roads/entry.hpp"
#include "core/engine/writers.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal.hpp"

namespace kestrune::inline engine {

namespace {

bool stop_set(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

// The total size of the destination's file system over 16, kept within 1 MiB and 64 MiB.
uint64_t batch_margin(const fs::path& output) {
  struct statvfs v;
  fs::path at = absolute_path(output);
  if (::statvfs(at.c_str(), &v) != 0) return 1048576;
  uint64_t unit = v.f_frsize ? v.f_frsize : v.f_bsize;
  uint64_t total = mul_sat(v.f_blocks, unit);
  return std::clamp<uint64_t>(total / 16, 1048576, 67108864);
}

Result<uint64_t> available_space(const fs::path& output, uint64_t reserve) {
  uint64_t free = TRY(free_space(output));
  return free > reserve ? free - reserve : 0;
}

}  // namespace

namespace {

Error mismatched_volumes() { return Error("The selected volumes do not match this extraction. Nothing was modified"); }

bool same_bindings(const std::vector<VolumeBinding>& a, const std::vector<VolumeBinding>& b) { return a == b; }

// A batch of the batch road: its units and its name in messages.
struct PlannedBatch {
  size_t start = 0;
  size_t end = 0;
  std::string label;
  uint64_t faults_before = 0;  // the storage's failed reads before it was decoded
  uint64_t faults_after = 0;   // and once it was
  uint64_t need = 0;           // what its units take on disk
};

// A batch decoded ahead of its commit.
struct DecodedBatch {
  PlannedBatch plan;
  DecodeResult result;
};

// Batches decoded ahead, in order, by the thread that decodes them while the
// run's thread commits the ones before.
struct AheadQueue {
  // How far ahead (thresholds' ahead_batches and ahead_bytes): batches, and
  // the bytes they need on disk, which stay taken until their commits cut the
  // archive.
  std::mutex lock;
  std::condition_variable changed;
  std::deque<DecodedBatch> ready;
  uint64_t ready_bytes = 0;
  bool finished = false;  // the decoding thread made its last batch
  bool halt = false;      // the run's thread wants no more batches
  // Set with `halt`: the batch being decoded stops where it is.
  std::atomic<bool> abort{false};
  // Why the decoding thread stopped before it was asked to, when something
  // threw there; the run ends with it once the batches made before are done.
  std::optional<Error> failure;
};

// The volumes the journal was started on: a run goes on with those only.
Result<void> check_volumes(ExtractionRun& run) {
  Session& session = run.session;
  journal::Journal& j = run.journal;
  bool selected_format = j.version == 12 || j.version == 13;
  if (selected_format != session.storage->selected) return fail(mismatched_volumes());
  if (j.keep) return {};
  std::optional<std::vector<VolumeBinding>> recorded = TRY(journal::check_selected_volumes(j));
  const auto& mine = session.storage->bindings;
  if (!recorded) {
    if (session.storage->selected && mine && !mine->empty()) return fail(mismatched_volumes());
  } else if (!mine || !same_bindings(*recorded, *mine)) {
    return fail(mismatched_volumes());
  }
  return {};
}

}  // namespace

bool output_may_be_link(const journal::Journal& j) {
  if (j.shared) return true;
  const auto archive_folder = j.parts.empty() ? std::nullopt : platform::parent_of(j.parts.front().first.native());
  return archive_folder && platform::lexical_absolute(*archive_folder) == platform::lexical_absolute(j.output);
}

namespace {

// What comes before the first unit: the refusals that leave everything as it
// was, the output folder, and the replace policy's move of the files in the way.
// The folder is held from here to the run's end, so that nothing is written
// into another one that takes its name meanwhile.
Result<platform::OutputFolderHold> prepare_run(ExtractionRun& run) {
  Session& session = run.session;
  journal::Journal& j = run.journal;
  TRY(check_volumes(run));
  {
    std::error_code ec;
    fs::create_directories(j.output, ec);
    if (ec) return fail(Error::from_errno(ec.value()).context("creating output folder {}", j.output));
  }
  platform::OutputFolderHold held =
      TRYC(platform::hold_output_folder(j.output, output_may_be_link(j)), "opening {}", j.output);
  // What is not selected stays in the archive, so nothing of it may be cut.
  if (session.only && !j.keep)
    return fail(
        Error("only some entries are selected, which are extracted only while the archive is kept. Nothing "
              "was modified"));
  // Kept archives refuse every change from here on.
  if (j.keep) session.storage->keep = true;
  TRY(complete_pending_cut(session));
  if (j.replace && !j.replace->moved) TRY(replace::move_aside_at_start(run));
  return held;
}

// The run's units, from the archive's end towards its start. A unit of a
// large entry or a stream goes by its own road; the others go in batches,
// each planned within the room left, decoded, then committed. While one batch
// is committed, a thread of its own decodes the next ones when nothing the
// commits change can change them: the flushes then overlap the decoding
// instead of stalling it, and each flush finds part of the next batches'
// data already written. The batches are still committed one at a time, in
// order, each with its own flush, read-back, save and cut.
class UnitLoop {
 public:
  explicit UnitLoop(ExtractionRun& run);
  UnitLoop(const UnitLoop&) = delete;
  UnitLoop& operator=(const UnitLoop&) = delete;
  // However the run ends, the batches decoded ahead and not committed leave
  // nothing behind that a run one batch at a time would not have left. The
  // run ends either way: a file that stays was told through the sink, and the
  // next run meets it with whatever else earlier attempts left.
  ~UnitLoop() { best_effort(drop_ahead()); }

  // Every unit, then the end of the run.
  RunOutcome drive();

 private:
  // What a step leaves to the loop: the run's end, the loop's next round with
  // nothing to commit, or (neither) the step after it.
  struct Step {
    std::optional<RunOutcome> end;
    bool again = false;
  };
  static Step ends(RunOutcome outcome) { return Step{std::move(outcome), false}; }
  static Step again() { return Step{std::nullopt, true}; }

  // What a decoding's result means for the loop.
  struct Verdict {
    std::optional<RunOutcome> outcome;  // the run ends
    bool retry = false;                 // the same units again, one per batch
  };

  // Planning a batch.
  Result<uint64_t> room_for_first_unit() const;
  uint64_t units_cap(size_t at) const;
  PlannedBatch plan_batch(size_t at, uint64_t available) const;

  // Decoding.
  uint64_t read_faults_now() const;
  DecodeResult decode_planned(PlannedBatch& plan, const std::atomic<bool>* halt);
  Verdict settle_decode(const PlannedBatch& plan, DecodeResult& decoded);
  std::optional<Step> take_own_road(const RoadChoice& road);
  Step decode_here(std::optional<DecodedBatch>& current);

  // Decoding ahead.
  std::optional<PlannedBatch> may_overlap(size_t at);
  bool wait_for_room();
  DecodedBatch decode_caught(PlannedBatch plan);
  void decode_ahead(size_t from);
  void start_ahead(size_t from);
  std::deque<DecodedBatch> stop_ahead();
  std::optional<DecodedBatch> next_ahead();
  bool drop_ahead();
  Step settle_ahead(DecodedBatch& current);

  // Committing, and retrying one unit per batch.
  Step commit(DecodedBatch& current);
  bool retry_single(const PlannedBatch& plan, const MadeList& made, const Error& err);
  Step redo_here(Error if_left);
  Step one_unit_per_batch(Error if_left);

  ExtractionRun& run_;
  Session& session_;
  const fs::path output_;
  const bool frees_;
  const uint64_t block_;
  const size_t count_;
  const bool overlap_;
  const bool forward_only_;
  bool single_unit_batches_ = false;
  size_t at_ = 0;  // the next unit to extract once the batches decoded ahead are committed
  AheadQueue ahead_;
  std::thread decoder_;
};

UnitLoop::UnitLoop(ExtractionRun& run)
    : run_(run),
      session_(run.session),
      output_(run.journal.output),
      frees_(frees_here(run, output_)),
      block_(block_size_at(output_)),
      count_(session_.units.size()),
      overlap_(!session_.reader->sequential_only() && !session_.skip_damaged && !session_.put_back),
      forward_only_(session_.reader->sequential_only()) {}

RunOutcome UnitLoop::drive() {
  for (;;) {
    std::optional<DecodedBatch> current = next_ahead();
    Step step;
    if (current) {
      step = settle_ahead(*current);
    } else {
      // The decoding thread has stopped and all it made was taken.
      if (ahead_.failure) return Failed{std::move(*ahead_.failure)};
      if (at_ >= count_) break;
      step = decode_here(current);
    }
    if (!step.end && !step.again) step = commit(*current);
    if (step.end) return std::move(*step.end);
  }
  return end_of_run(run_, output_);
}

// ------------------------------------------------------------ planning a batch

// The room the next batch may take, which the first unit must fit.
Result<uint64_t> UnitLoop::room_for_first_unit() const {
  const uint64_t avail = TRY(available_space(output_, run_.reserve));
  const uint64_t need_first = unit_needs(session_.units, at_, block_).need_u;
  if (need_first <= avail) return avail;
  uint64_t more = need_first - avail;
  std::string label = batch_label(session_.units, at_, at_ + 1);
  std::string message = text::format(
      "not enough disk space to continue: {} requires {} and {} is available ({} reserved).\n{} more is "
      "required. Progress is saved; free up space and resume the extraction.",
      label, format_size(need_first), format_size(avail), format_size(run_.reserve), format_size(more));
  return fail(Error::of(NoRoom{message, more}));
}

// How many units the batch from unit `at` may take. A forward-only reader's
// pass walks every header before the batch's first unit again, so there the
// cap grows by whole multiples with what lies before the batch, to about half
// of it: a run's walks then stay within about twice its units, instead of
// its units times its batches.
uint64_t UnitLoop::units_cap(size_t at) const {
  constexpr uint64_t WALK_SHARE = 2;
  const uint64_t cap = thresholds().batch_units;
  if (!forward_only_) return cap;
  const uint64_t before = count_ - std::min(at, count_);
  return mul_sat(cap, std::max<uint64_t>(1, before / (WALK_SHARE * Thresholds{}.batch_units)));
}

// The units of the batch road's next batch, from unit `at`, within the byte
// budget that `available` leaves.
PlannedBatch UnitLoop::plan_batch(size_t at, uint64_t available) const {
  PlannedBatch plan;
  plan.start = at;
  const uint64_t need_first = unit_needs(session_.units, at, block_).need_u;
  const uint64_t margin = batch_margin(output_);
  const uint64_t budget = std::min(std::max(need_first, thresholds().batch_floor),
                                   std::max(need_first, available > margin ? available - margin : 0));
  size_t window_end = static_cast<size_t>(std::min<uint64_t>(at + units_cap(at), count_));
  std::vector<uint64_t> folders = new_folders_per_unit(session_.units, at, window_end);
  plan.end = at + 1;
  uint64_t total = need_first;
  for (size_t k = at + 1; k < window_end && !single_unit_batches_; ++k) {
    if (session_.resume && session_.resume->unit == session_.units.start(k)) break;
    uint64_t cost = add_sat(unit_needs(session_.units, k, block_).need_u,
                            mul_sat(block_, k - at < folders.size() ? folders[k - at] : 0));
    if (add_sat(total, cost) > budget) break;
    total = add_sat(total, cost);
    plan.end = k + 1;
  }
  plan.need = total;
  plan.label = batch_label(session_.units, at, plan.end);
  return plan;
}

// ------------------------------------------------------------ decoding

uint64_t UnitLoop::read_faults_now() const {
  return session_.storage->stats ? session_.storage->stats->read_faults.load() : 0;
}

// Decodes a planned batch, inside a writer scope when its large files call
// for writer threads.
DecodeResult UnitLoop::decode_planned(PlannedBatch& plan, const std::atomic<bool>* halt) {
  plan.faults_before = read_faults_now();
  const uint32_t writer_count = writer_threads(session_.writers);
  DecodeResult out;
  if (batch_uses_writers(session_.units, plan.start, plan.end, writer_count, session_.reader->sequential_only())) {
    writers::Scope scope;
    if (auto started = scope.start(writer_count, run_.bytes_sink.get()); !started) {
      out = DecodeResult{DecodeResult::Kind::Failed, {}, std::move(started.error())};
    } else {
      DecodeResult inner = decode_units_parallel(run_, plan.start, plan.end, output_, &scope.pool(), halt);
      bool abnormal = scope.close_and_join();
      out = merge_writer_results(std::move(inner), scope.first_failure(), abnormal);
    }
  } else {
    out = decode_units_parallel(run_, plan.start, plan.end, output_, nullptr, halt);
  }
  plan.faults_after = read_faults_now();
  return out;
}

UnitLoop::Verdict UnitLoop::settle_decode(const PlannedBatch& plan, DecodeResult& decoded) {
  if (decoded.kind == DecodeResult::Kind::Paused) return {Paused{.redo = true}};
  // NO_ZEROS_COMMITTED (commit.cpp): what the batch wrote holds those
  // zeros, so none of it may stay under an entry's name.
  if (decoded.kind == DecodeResult::Kind::Done && plan.faults_after != plan.faults_before) {
    best_effort(remove_working_files(run_, plan.start, plan.end, output_, decoded.output.made));
    return {Failed{read_fault_error(plan.label, false)}};
  }
  if (decoded.kind == DecodeResult::Kind::Failed) {
    // On a retry the error stays with the result, for a later failure to report.
    if (retry_single(plan, decoded.output.made, *decoded.error)) return {std::nullopt, true};
    // REMOVE_ONLY_UNSAVED (commit.cpp): the batch was never saved, so its
    // files would stand under their names with nothing to say they are done.
    if (!session_.put_back) best_effort(remove_working_files(run_, plan.start, plan.end, output_, decoded.output.made));
    return {Failed{disk_full_error(std::move(*decoded.error), fs::path(plan.label))}};
  }
  return {};
}

// Large entries and streams release their bytes as they go: roads of their
// own (core/engine/roads.cpp), one unit each. None when the unit takes the
// batch road.
std::optional<UnitLoop::Step> UnitLoop::take_own_road(const RoadChoice& road) {
  RoadResult ended;
  if (road.road == Road::LargeEntry) {
    ended = run_large_entry_road(run_, at_, *road.direct, output_);
  } else if (road.road == Road::Stream) {
    ended = run_stream_road(run_, at_, *road.stream, frees_, output_);
  } else {
    return std::nullopt;
  }
  if (ended) return ends(std::move(*ended));
  ++at_;
  return again();
}

// Once the batches decoded ahead are committed: the next unit by its own
// road, or the next batch planned and decoded on the run's thread, which
// then starts the decoding of the batches after it.
UnitLoop::Step UnitLoop::decode_here(std::optional<DecodedBatch>& current) {
  if (stop_set(run_.stop.get())) return ends(Paused{});
  auto road = choose_road(run_, at_, frees_, output_);
  if (!road) return ends(Failed{std::move(road.error())});
  if (std::optional<Step> taken = take_own_road(*road)) return std::move(*taken);

  auto avail = room_for_first_unit();
  if (!avail) return ends(Failed{std::move(avail.error())});
  DecodedBatch d{plan_batch(at_, *avail), {}};
  d.result = decode_planned(d.plan, nullptr);
  Verdict verdict = settle_decode(d.plan, d.result);
  if (verdict.outcome) return ends(std::move(*verdict.outcome));
  if (verdict.retry) {
    single_unit_batches_ = true;
    return again();
  }
  current = std::move(d);
  if (!single_unit_batches_) start_ahead(current->plan.end);
  return {};
}

// ------------------------------------------------------------ decoding ahead

// The batch from unit `at`, when it may be decoded before the commits still
// to come.
std::optional<PlannedBatch> UnitLoop::may_overlap(size_t at) {
  if (!overlap_ || at >= count_ || session_.resume || stop_set(run_.stop.get())) return std::nullopt;
  auto road = choose_road(run_, at, frees_, output_);
  if (!road || road->road != Road::Batch) return std::nullopt;
  // Room is counted before the cuts of the commits still to come: a batch
  // that might need that room waits for them.
  auto avail = available_space(output_, run_.reserve);
  if (!avail) return std::nullopt;
  const uint64_t margin = batch_margin(output_);
  if (add_sat(unit_needs(session_.units, at, block_).need_u, margin) > *avail) return std::nullopt;
  return plan_batch(at, *avail);
}

// Waits until the queue takes one more batch; false once the run's thread
// wants no more.
bool UnitLoop::wait_for_room() {
  std::unique_lock g(ahead_.lock);
  ahead_.changed.wait(g, [&] {
    return ahead_.halt || ahead_.ready.empty() ||
           (ahead_.ready.size() < thresholds().ahead_batches && ahead_.ready_bytes < thresholds().ahead_bytes);
  });
  return !ahead_.halt;
}

// A batch decoded on the decoding thread: what it throws is its failure.
DecodedBatch UnitLoop::decode_caught(PlannedBatch plan) {
  DecodedBatch d{std::move(plan), {}};
  try {
    d.result = decode_planned(d.plan, &ahead_.abort);
  } catch (...) {
    d.result = DecodeResult{DecodeResult::Kind::Failed, {}, caught_exception(BATCH_NOT_DECODED)};
  }
  return d;
}

// The decoding thread: batches from unit `from` on, each queued for its
// commit, until one does not decode cleanly or may not be decoded ahead.
void UnitLoop::decode_ahead(size_t from) {
  size_t at = from;
  try {
    while (wait_for_room()) {
      // Nothing may escape this thread: a batch that throws while it is
      // planned ends the decoding ahead, one that throws while decoding
      // fails.
      std::optional<PlannedBatch> plan;
      try {
        plan = may_overlap(at);
      } catch (...) {
        Error why = caught_exception("planning the next batch");
        std::lock_guard g(ahead_.lock);
        ahead_.failure = std::move(why);
        break;
      }
      if (!plan) break;
      DecodedBatch d = decode_caught(std::move(*plan));
      const bool more = d.result.kind == DecodeResult::Kind::Done && d.plan.faults_after == d.plan.faults_before;
      at = d.plan.end;
      {
        std::lock_guard g(ahead_.lock);
        ahead_.ready_bytes = add_sat(ahead_.ready_bytes, d.plan.need);
        ahead_.ready.push_back(std::move(d));
      }
      ahead_.changed.notify_all();
      if (!more) break;
    }
  } catch (...) {
    // Out of memory queueing a batch: what it wrote is as uncommitted as a
    // stopped batch's, but no list of it is left to remove it by, so the
    // run ends with the failure instead of writing those units again.
    Error why = caught_exception("queueing a decoded batch");
    std::lock_guard g(ahead_.lock);
    if (!ahead_.failure) ahead_.failure = std::move(why);
  }
  std::lock_guard g(ahead_.lock);
  ahead_.finished = true;
  ahead_.changed.notify_all();
}

void UnitLoop::start_ahead(size_t from) {
  if (!overlap_ || from >= count_) return;
  ahead_.ready.clear();
  ahead_.ready_bytes = 0;
  ahead_.finished = false;
  ahead_.halt = false;
  ahead_.abort = false;
  ahead_.failure.reset();
  try {
    decoder_ = std::thread(&UnitLoop::decode_ahead, this, from);
  } catch (const std::system_error&) {
    ahead_.finished = true;  // the run goes on one batch at a time
  }
}

// Stops the decoding thread and hands back what it decoded but was not
// committed; its files are as uncommitted as those of any stopped batch.
std::deque<DecodedBatch> UnitLoop::stop_ahead() {
  {
    std::lock_guard g(ahead_.lock);
    ahead_.halt = true;
    ahead_.abort = true;
  }
  ahead_.changed.notify_all();
  if (decoder_.joinable()) decoder_.join();
  std::deque<DecodedBatch> left = std::move(ahead_.ready);
  ahead_.ready.clear();
  ahead_.ready_bytes = 0;
  ahead_.finished = true;
  return left;
}

// The next batch the decoding thread made, waiting for it; none when it
// has stopped and everything it made was taken.
std::optional<DecodedBatch> UnitLoop::next_ahead() {
  if (!decoder_.joinable()) return std::nullopt;
  std::optional<DecodedBatch> d;
  {
    std::unique_lock g(ahead_.lock);
    ahead_.changed.wait(g, [&] { return !ahead_.ready.empty() || ahead_.finished; });
    if (!ahead_.ready.empty()) {
      d = std::move(ahead_.ready.front());
      ahead_.ready.pop_front();
      ahead_.ready_bytes -= std::min(ahead_.ready_bytes, d->plan.need);
    }
  }
  ahead_.changed.notify_all();
  if (!d) decoder_.join();
  return d;
}

// Removes what the batches decoded ahead wrote; false when something of
// it could not be removed.
bool UnitLoop::drop_ahead() {
  bool all = true;
  for (DecodedBatch& d : stop_ahead())
    all = remove_working_files(run_, d.plan.start, d.plan.end, output_, d.result.output.made) && all;
  return all;
}

// A batch the decoding thread made, before its commit.
UnitLoop::Step UnitLoop::settle_ahead(DecodedBatch& current) {
  const PlannedBatch& plan = current.plan;
  // Decoded ahead, past the batch the stop came in, so it is not committed:
  // a pause keeps the batch in flight, not the ones after it. It pauses
  // either way: a file that stays was told through the sink, and the next
  // run meets it with whatever else earlier attempts left.
  if (stop_set(run_.stop.get())) {
    best_effort(remove_working_files(run_, plan.start, plan.end, output_, current.result.output.made));
    return ends(Paused{.redo = true});
  }
  DecodeResult& result = current.result;
  // Its room was counted before the cuts still to come: a full disk is
  // tried again by the run's own thread, with the room they left.
  if (result.kind == DecodeResult::Kind::Failed && is_disk_full(*result.error) && !session_.put_back &&
      remove_working_files(run_, plan.start, plan.end, output_, result.output.made))
    return redo_here(disk_full_error(std::move(*result.error), fs::path(plan.label)));
  Verdict verdict = settle_decode(plan, result);
  if (verdict.outcome) return ends(std::move(*verdict.outcome));
  if (verdict.retry) return one_unit_per_batch(disk_full_error(std::move(*result.error), fs::path(plan.label)));
  return {};
}

// ------------------------------------------------------------ committing and retrying

// The commit of a decoded batch, with later batches decoding beside it.
UnitLoop::Step UnitLoop::commit(DecodedBatch& current) {
  const PlannedBatch& plan = current.plan;
  // The commit reads none of them: they stay here for a retry's removal.
  const MadeList made = std::move(current.result.output.made);
  CommitResult committed = commit_batch(run_, plan.start, plan.end, std::move(current.result.output), false, output_);
  if (!committed) {
    CommitFailure& f = committed.error();
    // REMOVE_ONLY_UNSAVED (commit.cpp): the batches decoded after this one
    // were not saved either, and go as well.
    if (f.before_save && retry_single(plan, made, f.error)) {
      at_ = plan.start;
      return one_unit_per_batch(std::move(f.error));
    }
    return ends(Failed{std::move(f.error)});
  }
  at_ = plan.end;
  return {};
}

// A batch whose files fill the disk is done again one unit at a time, once
// what it wrote is gone.
bool UnitLoop::retry_single(const PlannedBatch& plan, const MadeList& made, const Error& err) {
  return plan.end - plan.start >= 2 && !session_.put_back && is_disk_full(err) &&
         remove_working_files(run_, plan.start, plan.end, output_, made);
}

// The batches decoded ahead go, and the loop goes on from the unit it is at
// on the run's thread; `if_left` ends the run when something of theirs stays.
UnitLoop::Step UnitLoop::redo_here(Error if_left) {
  if (!drop_ahead()) return ends(Failed{std::move(if_left)});
  return again();
}

// The same, and from now on one unit per batch.
UnitLoop::Step UnitLoop::one_unit_per_batch(Error if_left) {
  Step step = redo_here(std::move(if_left));
  if (step.again) single_unit_batches_ = true;
  return step;
}

// Where the saved journal stands: every commit and restart point moves it.
struct SavedMark {
  uint64_t committed_len = 0;
  std::optional<stream::Resume> resume;
  bool done = false;
  static SavedMark of(const journal::Journal& j) { return {j.committed_len, j.resume, j.done}; }
  bool operator==(const SavedMark&) const = default;
};

}  // namespace

bool holds_committed_work(const journal::Journal& j) {
  uint64_t length = 0;
  for (const auto& part : j.parts) length = add_sat(length, part.second);
  return j.done || j.resume || j.committed_len < length;
}

RunOutcome run(ExtractionRun r) {
  auto held = prepare_run(r);
  if (!held) return Failed{std::move(held.error())};
  const SavedMark before = SavedMark::of(r.journal);
  RunOutcome outcome = UnitLoop(r).drive();
  if (auto* paused = std::get_if<Paused>(&outcome)) paused->saved = SavedMark::of(r.journal) != before;
  if (auto* failed = std::get_if<Failed>(&outcome)) {
    ask_what_resume_asks(r, failed->error);
    failed->nothing_saved = !holds_committed_work(r.journal);
    if (failed->nothing_saved) failed->error = room_with_nothing_saved(std::move(failed->error));
  }
  return outcome;
}

}  // namespace kestrune::inline engine
