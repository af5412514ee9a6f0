/*
 * Packs one folder into a zip, with or without removing its files, and puts the files back, as a
 * flow of steps that the window moves along. `read_state` measures the folder on a worker,
 * `take_reading` stores the figures, `start_pack` or `put_files_back` launches a job from them,
 * and `take_result` turns its outcome into the next step. Workers get copies of what they need and
 * post their results back; while a job runs they share only the atomics of `PackShared` with the
 * flow. Readings carry a generation number so that an overtaken one is dropped, and `display`
 * turns flow and counters into texts.
 */
#include "gui/model/pack_flow.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "core/base/text.hpp"
#include "core/fs/platform.hpp"
#include "core/pack/pack_journal.hpp"
#include "core/pack/plain_pack.hpp"
#include "core/pack/put_back.hpp"
#include "core/pack/removal_check.hpp"
#include "core/pack/removal_run.hpp"
#include "core/session/queries.hpp"
#include "core/session/session.hpp"
#include "gui/model/engine_checks.hpp"
#include "gui/model/texts.hpp"
#include "gui/model/ui_post.hpp"

namespace kestrune::gui::inline model {

namespace {

// Every pack the window makes.
constexpr pack::Method DEFLATE_6{true, 6};

using Code = PackResult::Code;

// The last name of a path, trailing separators ignored; empty for the root.
std::string last_name(const fs::path& path) {
  // For "/data/photos//" this gives "photos", where the path's own filename would be empty. The
  // size test keeps the root's single slash.
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return text::lossy_utf8(platform::file_name_of(s));
}

// Inode numbers repeat from one file system to another, so the device goes with them. The pair
// lets a job notice that another folder now stands at the path that was measured.
pack::journal::FolderId identity_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)};
}

PackResult failed(const Error& e) { return {Code::Failed, 0, std::nullopt, work::error_sentence(e)}; }

// The free space shrank (or the reserve grew) since the plan: the state read again.
PackResult no_space(const fs::path& folder, const fs::path& archive, uint64_t reserve) {
  // The archive's path is passed on so that the new figures are for the same output instead of a
  // name worked out again. If this reading fails as well, the result is Failed with its reason.
  auto state = work::pack_state(folder, archive, reserve);
  if (!state) return failed(state.error());
  return {Code::NoSpace, 0, std::move(*state), {}};
}

// A Need holds either a number of bytes or a sentence saying why there is none; the dash stands
// for the second.
std::string need_text(const Need& need) {
  const uint64_t* bytes = std::get_if<uint64_t>(&need);
  return bytes ? size_text(*bytes) : std::string("-");
}

// Uses `lstat`, so a link that points nowhere still takes the name. A lookup that fails for
// whatever reason counts as no file.
bool exists_unfollowed(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A file is at the archive's path that a pack would not go on with: none of
// ours stopped beside it, and a pack never replaces a file.
bool name_taken(const fs::path& archive) {
  return exists_unfollowed(archive) && !engine_checks::pack_journal_kind(archive);
}

}  // namespace

// Reading is left out: a newer reading may overtake it, while these steps have a job at work on
// the files.
bool pack_busy(PackStep step) {
  return step == PackStep::Packing || step == PackStep::Pausing || step == PackStep::PuttingBack;
}

// Nobody joins the thread, so the body must own or share what it uses. An exception leaving it
// would end the whole process.
void detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

namespace work {

std::string error_sentence(const Error& error) { return texts::engine_sentence(texts::as_sentence(display(error))); }

// Answers from the cheapest question to the dearest: a put-back to finish, a name that is taken,
// then the two plans. The early returns leave the sizes unset, which is why `display` gives no
// size line for them.
Result<FolderPackState> pack_state(const fs::path& folder, const std::optional<fs::path>& output, uint64_t reserve) {
  std::error_code ec;
  // Links are resolved first, so the identity, the recorded output and the default name belong to
  // the real folder. A folder that is gone fails here.
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("cannot open the folder {}", text::to_text(folder)));
  const struct stat st = TRY(pack::metadata(canonical));
  FolderPackState s;
  s.reserve = reserve;
  s.folder_id = identity_of(st);
  // An output the user chose wins over one recorded by an earlier pack, and that over the default
  // beside the folder: /data/photos gives /data/photos.zip.
  if (output) s.archive = *output;
  else if (auto recorded = engine_checks::list_pack_outputs(canonical)) s.archive = std::move(*recorded);
  else s.archive = canonical.parent_path() / (last_name(canonical) + ".zip");

  // Both must hold: a pack journal beside the archive, and one that reads as belonging to this
  // folder. A journal that fails the second test goes on to the checks below.
  if (engine_checks::pack_journal_kind(s.archive) && engine_checks::read_pack_journal(s.archive, canonical)) {
    s.restore_pending = true;
    return s;
  }
  // The engine would refuse the name before it looks at the folder.
  if (name_taken(s.archive)) {
    s.name_taken = true;
    return s;
  }

  auto check = pack::check(folder, s.archive, pack::RemovalOptions{DEFLATE_6, reserve});
  // The plain plan is made even when the check passes, so a folder that could
  // be emptied can still be packed keeping its files.
  auto plan = pack::plan(folder, s.archive, DEFLATE_6);
  // The engine's check passes on a folder whose first batch has no room; the window counts that as a refusal.
  const auto take_check = [&s](const pack::CheckedPack& c) {
    // Shared by the two cases whose figures come from the removal check: it has room, or it passed
    // without room and the plain plan failed.
    s.archive = c.paths.archive;
    s.file_count = c.files;
    s.total_size = c.file_bytes;
    s.available = c.available;
    s.removal_need = c.first_room;
  };
  std::optional<Error> check_error;
  if (check) {
    s.interrupted_pack = check->journal.has_value();
    // A journal without entries belongs to a pack that stopped before its first batch was
    // committed.
    s.nothing_packed = check->journal && check->journal->entries.empty();
    if (session::fits_within(check->available, check->first_room, check->keep_free)) {
      take_check(*check);
      // Keeping the files needs room for a whole archive, removal only for its first batch. So
      // this need may be too large, or a refusal, while removal is still possible.
      s.keep_need = plan ? Need(plan->archive_bound) : Need(error_sentence(plan.error()));
      s.removal_possible = true;
      return s;
    }
  } else {
    check_error = std::move(check.error());
  }

  // The figures come from the plain plan. The removal need is the check's refusal, or the bytes
  // that did not fit; without `check_error` the check has passed, so reading `check` is valid.
  if (plan) {
    s.archive = plan->archive;
    s.file_count = plan->files;
    s.total_size = plan->file_bytes;
    s.available = plan->free;
    s.keep_need = plan->archive_bound;
    s.removal_need = check_error ? Need(error_sentence(*check_error)) : Need(check->first_room);
    return s;
  }
  // With both refused there are no figures to show, so the whole reading fails with the plain
  // plan's reason. Past this line the check has passed and only room was lacking.
  if (check_error) return fail(std::move(plan.error()));
  take_check(*check);
  s.keep_need = error_sentence(plan.error());
  return s;
}

// The plan is made again here, because folder and free space may have changed while the user
// decided. Identity is compared before room, so that figures of a different folder are not
// reported as a shortage.
PackResult pack_job(const fs::path& folder, const fs::path& archive, PackMode mode,
                    const pack::journal::FolderId& folder_id, uint64_t reserve, PackShared& shared) {
  // The count is only shown, and no other data is published through it, so relaxed order is
  // enough.
  const auto add = [&shared](uint64_t n) { shared.done.fetch_add(n, std::memory_order_relaxed); };
  if (mode == PackMode::Keep) {
    auto plan = pack::plan(folder, archive, DEFLATE_6);
    if (!plan) return failed(plan.error());
    auto st = pack::metadata(plan->folder);
    if (!st) return failed(st.error());
    if (identity_of(*st) != folder_id) return {Code::FolderChanged};
    if (!session::fits_within(plan->free, plan->archive_bound, reserve)) return no_space(folder, archive, reserve);
    // Stored before the writing starts; until then the total is 0 and the bar stays empty instead
    // of being divided by nothing.
    shared.total.store(plan->file_bytes);
    auto written = pack::write(*plan, DEFLATE_6, shared.stop, add);
    if (written) return {Code::KeptDone};
    // A stop asked for by the user arrives as an error too, and is told apart here so that it ends
    // as Cancelled and not as Failed.
    if (holds<pack::Stopped>(written.error())) return {Code::KeptStopped};
    return failed(written.error());
  }
  auto check = pack::check(folder, archive, pack::RemovalOptions{DEFLATE_6, reserve});
  if (!check) return failed(check.error());
  if (check->identity != folder_id) return {Code::FolderChanged};
  // Without a journal a continuation would become a new pack, which is not what was asked. A
  // removal in another mode goes on either way.
  if (mode == PackMode::Continue && !check->journal) return {Code::NothingToContinue};
  if (!session::fits_within(check->available, check->first_room, check->keep_free))
    return no_space(folder, archive, reserve);
  shared.total.store(check->file_bytes);
  // Taken from the journal, so that a continued run paused before its next commit still counts as
  // having packed files. `nothing_removed` relies on it.
  shared.packed.store(check->journal && !check->journal->entries.empty());
  pack::RemovalProgress progress;
  progress.bytes = add;
  // The bytes counted so far become the mark a pause falls back to: with 100 MB kept and 140 MB
  // done, kept becomes 140 MB. `settling` is lowered last, so a reader that sees it down also sees
  // the new mark.
  progress.committed = [&shared](uint64_t) {
    shared.kept.store(shared.done.load());
    shared.packed.store(true);
    shared.settling.store(false);
  };
  progress.settling = [&shared](pack::SettleStep step, size_t done, size_t count) {
    // Both steps share one scale of twice the batch: with 100 files, 30 checked is stored as 30
    // and 30 removed as 130. The flag is raised after the two counts because `removal_texts` reads
    // it first.
    shared.settled.store(step == pack::SettleStep::Checking ? done : count + done);
    shared.batch.store(count);
    shared.settling.store(true);
  };
  // `check` is moved away, so what is needed from it has to be read above.
  auto ran = pack::run(std::move(*check), shared.stop, progress);
  if (!ran) return failed(ran.error());
  const auto* summary = std::get_if<pack::RemovalSummary>(&*ran);
  if (!summary) {
    // The batch a pause drops is not packed: the figures go back to what was kept.
    shared.dropped.store(shared.done.load() - shared.kept.load());
    // Set back after the dropped amount was worked out from it: 150 MB done with 100 MB kept gives
    // 50 MB dropped, then 100 MB done. The other way round would give 0.
    shared.done.store(shared.kept.load());
    return {Code::RemovalPaused};
  }
  // Files left out of the archive and files packed but not removed are both still in the folder,
  // so they are counted together.
  PackResult done{Code::RemovedDone, summary->not_packed.size() + summary->kept.size()};
  done.folder_removed = summary->folder_removed;
  return done;
}

// Journal and folder are looked at again before anything is written. If the journal is gone or
// another folder stands at the path, the result is PackGone and the flow reads the state anew.
PackResult put_back_job(const fs::path& archive, const fs::path& folder, const pack::journal::FolderId& folder_id,
                        uint64_t reserve, const std::shared_ptr<PackShared>& shared) {
  if (!engine_checks::read_pack_journal(archive, folder)) return {Code::PackGone};
  auto st = pack::metadata(folder);
  if (!st || identity_of(*st) != folder_id) return {Code::PackGone};
  // The pointer aims at the stop flag but shares ownership of the whole PackShared, so the flag
  // stays alive as long as the restore holds it, even after the flow has taken a new one.
  const std::shared_ptr<const std::atomic<bool>> stop(shared, &shared->stop);
  // Both sinks discard what they are given and nothing is added to the shared counters, so the
  // figures stay at zero while files are put back.
  const pack::SinkMaker silent = [] {
    return pack::RestoreSinks{std::make_unique<session::NullSink>(), std::make_unique<session::NullSink>()};
  };
  auto outcome = pack::restore(archive, std::nullopt, reserve, stop, silent);
  if (!outcome) return failed(outcome.error());
  if (outcome->kind == pack::PackRestoreOutcome::Kind::Paused) return {Code::PutBackPaused};
  PackResult done{Code::PutBackDone, outcome->renames.size()};
  // The folder as it now is, its files back: a reading that fails leaves the one shown.
  if (auto state = pack_state(folder, archive, reserve)) done.state = std::move(*state);
  return done;
}

}  // namespace work

namespace pack_flow {

// The ending is added and not exchanged: "notes.tar" becomes "notes.tar.zip", and "A.ZIP" stays as
// it is. A leading dot does not begin an extension, so ".zip" becomes ".zip.zip".
fs::path zip_named(const fs::path& answer) {
  const std::string name = answer.filename().native();
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    std::string ext = name.substr(dot + 1);
    // The characters pass as unsigned because `tolower` is undefined for negative values, which
    // bytes of non-ASCII names can be.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == "zip") return answer;
  }
  return fs::path(answer.native() + ".zip");
}

void read_state(PackFlow& flow, DeliverReading deliver) {
  if (!flow.folder) return;
  // Raised before the launch, so a reading still under way carries an older number and is refused
  // by `take_reading`.
  const uint64_t generation = ++flow.generation;
  flow.info.reset();
  flow.error.clear();
  flow.step = PackStep::Reading;
  // The worker gets copies and does not touch the flow, which may go to another folder meanwhile.
  // Its result is posted back with the generation it was started under.
  flow.launch(
      [folder = *flow.folder, output = flow.output, reserve = flow.reserve, generation, deliver = std::move(deliver)] {
        auto state = work::pack_state(folder, output, reserve);
        PackReading reading = state ? PackReading(std::move(*state)) : PackReading(work::error_sentence(state.error()));
        ui_post::post(
            [deliver, reading = std::move(reading), generation]() mutable { deliver(std::move(reading), generation); });
      });
}

// If reading 4 arrives after reading 5 was started, it is dropped and false tells the caller that
// nothing changed. A failed reading also ends in Ready, with the error set and no info, and
// `display` shows it as the plan's error.
bool take_reading(PackFlow& flow, PackReading reading, uint64_t generation) {
  if (generation != flow.generation) return false;
  if (auto* state = std::get_if<FolderPackState>(&reading)) flow.info = std::move(*state);
  else flow.error = std::move(std::get<std::string>(reading));
  flow.step = PackStep::Ready;
  return true;
}

// The new value is stored in any case, so a job started later uses it. A fresh reading is made
// only while figures are shown or being read; during or after a job it would wipe out that job's
// step.
bool reserve_changed(PackFlow& flow, uint64_t reserve, DeliverReading deliver) {
  const bool changed = reserve != flow.reserve;
  flow.reserve = reserve;
  if (!changed || !flow.folder || (flow.step != PackStep::Ready && flow.step != PackStep::Reading)) return false;
  read_state(flow, std::move(deliver));
  return true;
}

void open_folder(PackFlow& flow, const fs::path& folder, DeliverReading deliver) {
  flow.folder = folder;
  // The output was chosen for the folder before; cleared, the reading finds a recorded or default
  // one.
  flow.output.reset();
  read_state(flow, std::move(deliver));
}

bool choose_output(PackFlow& flow, const fs::path& answer, DeliverReading deliver) {
  if (flow.step != PackStep::Ready) return false;
  flow.output = zip_named(answer);
  read_state(flow, std::move(deliver));
  return true;
}

// The test is on the name a pack would use, so the answer "photos" is looked up as "photos.zip". A
// file with a pack journal beside it does not count as taken.
std::optional<fs::path> taken_output(const fs::path& answer) {
  fs::path archive = zip_named(answer);
  if (!name_taken(archive)) return std::nullopt;
  return archive;
}

// The room is tested against the reserve the figures were read with. With 10 GB free, 3 GB in
// reserve and 8 GB needed the button stays off, as it does when the need is a refusal. Removing
// files asks for confirmation first.
PackButton pack_button(const PackFlow& flow, bool remove_chosen) {
  if (!flow.info || flow.step != PackStep::Ready) return PackButton::Nothing;
  const Need& need = remove_chosen ? flow.info->removal_need : flow.info->keep_need;
  const uint64_t* bytes = std::get_if<uint64_t>(&need);
  if (!bytes || !session::fits_within(flow.info->available, *bytes, flow.info->reserve)) return PackButton::Nothing;
  return remove_chosen ? PackButton::AskConfirmation : PackButton::StartKeeping;
}

// The match is exact, case included. The root has an empty name, which is refused so that an empty
// answer cannot confirm it.
bool confirms_name(const PackFlow& flow, std::string_view typed) {
  if (!flow.folder) return false;
  const std::string name = last_name(*flow.folder);
  return !name.empty() && typed == name;
}

namespace {

// The jobs take the archive's path and the folder's identity from `info`, so without a finished
// reading none may start.
bool may_start(const PackFlow& flow, bool runner_busy) {
  return !pack_busy(flow.step) && !runner_busy && flow.folder && flow.info;
}

void post_result(const DeliverResult& deliver, PackResult result) {
  ui_post::post([deliver, result = std::move(result)]() mutable { deliver(std::move(result)); });
}

// The paused or interrupted pack removed no file: every file is still in the folder.
bool nothing_removed(const PackFlow& flow) {
  // After a pause the shared flag is the newer word, since `info` was read before the run began.
  // In other steps the reading of the journal decides.
  if (flow.step == PackStep::Paused) return !flow.shared->packed.load();
  return flow.info && flow.info->interrupted_pack && flow.info->nothing_packed;
}

}  // namespace

bool start_pack(PackFlow& flow, PackMode mode, bool runner_busy, DeliverResult deliver) {
  if (!may_start(flow, runner_busy)) return false;
  // A new record for each run: the stop flag and counts of the last one would halt this run at
  // once or show its figures. The job holds its own share, so the record outlives a flow that
  // moves on.
  flow.shared = std::make_shared<PackShared>();
  flow.removes_files = mode != PackMode::Keep;
  flow.paused_too_late = false;
  flow.step = PackStep::Packing;
  flow.launch([folder = *flow.folder, archive = flow.info->archive, mode, id = flow.info->folder_id,
               reserve = flow.reserve, shared = flow.shared, deliver = std::move(deliver)] {
    post_result(deliver, work::pack_job(folder, archive, mode, id, reserve, *shared));
  });
  return true;
}

bool put_files_back(PackFlow& flow, bool runner_busy, DeliverResult deliver) {
  if (!may_start(flow, runner_busy)) return false;
  // Asked before `shared` and `step` are replaced below, as the answer is read from both;
  // `display` uses the kept value once the files are back.
  flow.nothing_to_put_back = nothing_removed(flow);
  flow.shared = std::make_shared<PackShared>();
  flow.step = PackStep::PuttingBack;
  flow.removes_files = true;
  flow.launch([archive = flow.info->archive, folder = *flow.folder, id = flow.info->folder_id, reserve = flow.reserve,
               shared = flow.shared, deliver = std::move(deliver)] {
    post_result(deliver, work::put_back_job(archive, folder, id, reserve, shared));
  });
  return true;
}

AfterResult take_result(PackFlow& flow, PackResult result) {
  AfterResult after;
  switch (result.code) {
    case Code::KeptDone:  // its count is 0
    case Code::RemovedDone:
      // A run that completed while a pause was waiting: the request came too late to stop it, and
      // the display says so.
      flow.paused_too_late = flow.step == PackStep::Pausing;
      flow.files_left = result.count;
      flow.folder_removed = result.folder_removed;
      flow.step = PackStep::Packed;
      break;
    case Code::RemovalPaused:
      flow.step = PackStep::Paused;
      break;
    case Code::KeptStopped:
      flow.step = PackStep::Cancelled;
      break;
    case Code::NoSpace:
      // The figures read after the shortage replace the old ones, so the window shows the present
      // free space. The old error is cleared because Failed would show it as the reason.
      flow.info = std::move(result.state);
      flow.error.clear();
      flow.step = PackStep::Failed;
      break;
    case Code::PutBackDone:
      // Without a new reading the old figures stay, so the archive's path is still known to the
      // display.
      if (result.state) flow.info = std::move(result.state);
      flow.files_changed = result.count;
      flow.step = PackStep::PutBack;
      break;
    case Code::Failed:
      flow.error = std::move(result.error);
      flow.step = PackStep::Failed;
      break;
    case Code::NothingToContinue:
    case Code::FolderChanged:
    case Code::PackGone:
    case Code::PutBackPaused:
      // These outcomes leave the step alone and have the caller read the state again, unless a
      // quit was waiting: then the quit goes first, without a message.
      if (flow.quit_after) {
        after.quit = true;
        return after;
      }
      if (result.code == Code::FolderChanged)
        after.error_message = texts::lookup(texts::Key::folder_changed_after_plan);
      if (result.code == Code::PackGone) after.error_message = texts::lookup(texts::Key::pack_no_longer_there);
      after.read_again = true;
      return after;
  }
  after.refresh = true;
  after.quit = flow.quit_after;
  return after;
}

// Stops both kinds of pack, but only one that removes files can be continued, so only that one
// becomes Pausing and returns true. A plain pack stays Packing until its result makes it
// Cancelled. A second call does nothing.
bool pause(PackFlow& flow) {
  if (flow.step != PackStep::Packing) return false;
  flow.shared->stop.store(true);
  if (!flow.removes_files) return false;
  flow.step = PackStep::Pausing;
  return true;
}

// After a put-back the folder itself is of interest; otherwise it is the directory that holds the
// archive.
std::optional<fs::path> folder_to_open(const PackFlow& flow) {
  if (flow.step == PackStep::PutBack) return flow.folder;
  if (!flow.info || !flow.info->archive.has_parent_path()) return std::nullopt;
  return flow.info->archive.parent_path();
}

// True means the window must wait: the job has been asked to stop, and `take_result` passes the
// quit on when its result arrives. With no job at work nothing is marked and the quit need not
// wait.
bool quit_during_pack(PackFlow& flow) {
  if (!pack_busy(flow.step)) return false;
  flow.quit_after = true;
  flow.shared->stop.store(true);
  return true;
}

BackAction back(PackFlow& flow) {
  switch (flow.step) {
    case PackStep::Packing:
    case PackStep::Pausing:
    case PackStep::PuttingBack:
      return BackAction::Nothing;
    case PackStep::Paused:
    case PackStep::Cancelled:
    // After a run that ended early the first step back shows the folder's state anew. If the
    // folder is gone or is no directory, the flow is left as from the other steps.
    case PackStep::Failed: {
      std::error_code ec;
      if (flow.folder && fs::is_directory(*flow.folder, ec)) return BackAction::ReadAgain;
      break;
    }
    default:
      break;
  }
  // Makes a reading still under way stale, so that it cannot fill a flow that has no folder.
  ++flow.generation;
  flow.folder.reset();
  flow.info.reset();
  return BackAction::Leave;
}

namespace {

float fraction(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0f : static_cast<float>(static_cast<double>(part) / static_cast<double>(whole));
}

std::string say(texts::Key key, std::initializer_list<std::string> args = {}) {
  const std::vector<std::string> held(args);
  return texts::lookup(key, held);
}

// A pack that removes files: its bar counts each byte half when written and
// half as its batch is read back and its files removed (`settled_part`, 0 to
// 1), a committed batch whole: one measure over the run, which only goes back
// when a pause drops the batch being written.
float removal_fraction(const PackShared& s, double settled_part) {
  // The counters are loaded one by one while the worker moves them, so they may not fit together.
  // Capping `done` by `total` and `kept` by `done` keeps the subtraction below from wrapping.
  const uint64_t total = s.total.load(), done = std::min(s.done.load(), total), kept = std::min(s.kept.load(), done);
  if (total == 0) return 0.0f;
  // With a total of 1000, 400 kept and 600 done, the 200 of the batch count as 100 when just
  // written (0.5), as 150 when half settled (0.55) and as 200 when settled (0.6), so the commit
  // causes no jump.
  const double batch = static_cast<double>(done - kept) * (1.0 + settled_part) / 2.0;
  return static_cast<float>((static_cast<double>(kept) + batch) / static_cast<double>(total));
}

// While a written batch is read back and its files removed the figures say
// which step and how far; `pause_text` says what a pause costs now, what it
// waits for, what it kept and dropped, or that it came after the last removal.
void removal_texts(const PackFlow& flow, PackDisplay& d) {
  const PackShared& s = *flow.shared;
  // The flag first: a batch's counts are stored before it is raised.
  const bool settles = s.settling.load() && (flow.step == PackStep::Packing || flow.step == PackStep::Pausing);
  double settled_part = 0.0;
  if (settles) {
    const uint64_t count = s.batch.load(), at = std::min(s.settled.load(), 2 * count);
    // With 100 files in the batch, a stored 130 means removing, 30 done, and a settled part of
    // 0.65. Exactly 100 already counts as removing with none done. An empty batch stays in the
    // checking step and adds no part.
    const bool removing = count != 0 && at >= count;
    const uint64_t done = removing ? at - count : at;
    d.progress_text = say(removing ? texts::Key::pack_removing_batch : texts::Key::pack_checking_batch,
                          {texts::group_thousands(done), texts::group_thousands(count)});
    if (count != 0) settled_part = static_cast<double>(at) / static_cast<double>(2 * count);
  }
  d.progress = removal_fraction(s, settled_part);
  // Capped like the bar's counts, so a mark that runs ahead of the loaded count gives 0 bytes at
  // risk and not a huge number.
  const uint64_t kept = s.kept.load(), written = s.done.load() - std::min(kept, s.done.load());
  switch (flow.step) {
    case PackStep::Packing:
      if (settles) d.pause_text = say(texts::Key::pack_pause_cost_removing);
      else if (kept == 0) d.pause_text = say(texts::Key::pack_pause_cost_first, {size_text(written)});
      else d.pause_text = say(texts::Key::pack_pause_cost, {size_text(written), size_text(kept)});
      break;
    case PackStep::Pausing:
      d.pause_text = say(settles ? texts::Key::pack_pausing_after_removal : texts::Key::pack_pausing_drop);
      break;
    case PackStep::Paused:
      if (kept == 0) d.pause_text = say(texts::Key::pack_paused_dropped_first, {size_text(s.dropped.load())});
      else d.pause_text = say(texts::Key::pack_paused_dropped, {size_text(s.dropped.load()), size_text(kept)});
      break;
    case PackStep::Packed:
      if (flow.paused_too_late) d.pause_text = say(texts::Key::pack_pause_came_after_removal);
      break;
    default:
      break;
  }
}

}  // namespace

std::optional<PackDisplay> display(const PackFlow& flow) {
  if (!flow.folder) return std::nullopt;
  PackDisplay d;
  d.folder_name = last_name(*flow.folder);
  d.state = static_cast<uint8_t>(flow.step);
  if (const auto& info = flow.info) {
    d.archive_path = text::to_text(info->archive);
    d.archive_name = last_name(info->archive);
    if (!info->restore_pending && !info->name_taken)
      d.size_line = texts::size_in_files(size_text(info->total_size), texts::group_thousands(info->file_count),
                                         texts::capped_count(info->file_count));
    if (info->name_taken && flow.step == PackStep::Ready) {
      d.plan_error = texts::pack_name_taken(d.archive_path);
      d.name_taken = true;
    }
    d.available_text = size_text(info->available);
    d.reserved_text = size_text(info->reserve);
    d.required_kept_text = need_text(info->keep_need);
    d.required_removed_text = need_text(info->removal_need);
    d.keep_plan = work::size_texts(info->available, info->reserve, info->keep_need);
    d.remove_plan = work::size_texts(info->available, info->reserve, info->removal_need);
    d.put_back_interrupted = info->restore_pending;
    d.pack_interrupted = info->interrupted_pack;
    // Once files were put back, the shared flag belongs to the put-back job, so the answer kept
    // when it started is used.
    d.nothing_packed = flow.step == PackStep::PutBack ? flow.nothing_to_put_back : nothing_removed(flow);
    // The disk is looked at only while no job is at work, since a running one may be creating or
    // deleting its journal. After a failure a pack journal still there means that putting the
    // files back can be offered.
    if (!pack_busy(flow.step)) {
      d.journal_exists = exists_unfollowed(fs::path(info->archive.native() + ".kestrune-pack"));
      if (flow.step == PackStep::Failed && engine_checks::pack_journal_kind(info->archive))
        d.put_back_interrupted = true;
    }
  } else if (flow.step == PackStep::Ready) {
    d.plan_error = flow.error;
  }
  if (flow.step == PackStep::Failed) d.failure_text = flow.error;
  // The total is loaded first and caps the count, so the text cannot say more than the whole.
  const uint64_t total = flow.shared->total.load();
  const uint64_t done = std::min(flow.shared->done.load(), total);
  d.progress_text = texts::x_of_y(size_text(done), size_text(total));
  d.progress = fraction(done, total);
  // Comes after the plain figures because it replaces the bar and, while a batch settles, the
  // progress text.
  if (flow.removes_files) removal_texts(flow, d);
  d.files_left_count = texts::capped_count(flow.files_left);
  // The flag may be left from an earlier run, so it counts only in the step that sets it.
  d.folder_removed = flow.step == PackStep::Packed && flow.folder_removed;
  d.files_left_text = texts::files_still_in_folder(texts::group_thousands(flow.files_left), d.files_left_count);
  d.changed_files_count = texts::capped_count(flow.files_changed);
  d.changed_files_text =
      texts::files_changed_after_pack(texts::group_thousands(flow.files_changed), d.changed_files_count);
  return d;
}

}  // namespace pack_flow

}  // namespace kestrune::gui::inline model
