/*
 * Puts the files of a pack that removes its sources back into their folder, whether that pack
 * finished or stopped midway. `restore` finds the pack's journal and settles the destination,
 * `restore_run` turns a partial archive into a complete ZIP, and `extract_back` hands that ZIP to
 * the extraction engine; folder metadata and the removal of the journal come last. Progress is
 * kept in the journal's flags, saved before the steps that depend on them, so that running the
 * command again continues where a stop left it. The journal is changed in the partial archive's
 * presence only under that archive's lock.
 */
#include "core/pack/put_back.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/engine/errors.hpp"
#include "core/engine/finish.hpp"
#include "core/engine/run.hpp"
#include "core/fs/files.hpp"
#include "core/fs/lookup.hpp"
#include "core/fs/platform.hpp"
#include "core/pack/pack_journal.hpp"
#include "core/pack/packed_read_back.hpp"
#include "core/pack/partial_archive.hpp"
#include "core/pack/removal_check.hpp"
#include "core/pack/removal_commit.hpp"
#include "core/records/journal.hpp"
#include "core/records/state.hpp"
#include "core/session/pack_restore_destination.hpp"

namespace kestrune::pack {

namespace {

using platform::to_string;

// Attempts after the first that an InTheWay starts again from the opening.
constexpr int IN_THE_WAY_RETRIES = 16;

// The files are back. The journal travels along because `restore_run` may have changed it, and
// `restore` saves that version.
struct RunDone {
  journal::Journal journal;
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<DamagedEntry> damaged;
};
// The engine stopped on request; the journals stay, so a later run resumes.
struct RunPaused {};
// The pack had removed no file yet, so its traces were discarded and nothing was extracted.
struct RunNothingPacked {};
using RestoreRunOutcome = std::variant<RunDone, RunPaused, RunNothingPacked>;

// The journal keeps whole seconds, so the fraction is 0; a missing time stays missing.
std::optional<archive::Time> whole_seconds(const std::optional<int64_t>& s) {
  if (!s) return std::nullopt;
  return archive::Time{*s, 0};
}

// Still the folder that was packed: not a link or a file now, nor reached
// through one; a folder that is gone must sit under a real folder.
Result<void> check_destination_is_the_source(const fs::path& destination) {
  auto refuse = [&] {
    return fail(
        "{} is not the folder that was packed any more: it, or a folder above it, is now a link or a file. Nothing "
        "was put back through it and nothing was modified. Move what is there away and run this command again; the "
        "folder is made again",
        to_string(destination));
  };
  std::error_code ec;
  if (const auto st = lstat_of(destination)) {
    // An existing folder must resolve to its own path. A link higher up would make the resolved
    // path differ, and the files would land somewhere else.
    if (!S_ISDIR(st->st_mode) || !platform::same_resolved_path(fs::canonical(destination, ec), destination))
      return refuse();
    return {};
  }
  // Only a missing path may go on to the search below. ENOTDIR, for one, means that something
  // above it is now a file.
  if (errno != ENOENT) return refuse();
  const fs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") return refuse();
  // Climbs to the nearest ancestor that exists and requires it to resolve to itself. For /a/b/c
  // with b and c gone, /a/b is passed over and /a is tested. The root is its own parent, which
  // ends the climb.
  for (fs::path at = destination.parent_path();; at = at.parent_path()) {
    if (lstat_of(at)) {
      const fs::path resolved = fs::canonical(at, ec);
      if (ec || resolved != at) return refuse();
      return {};
    }
    if (at == at.parent_path() || at.empty()) return refuse();
  }
}

// Opens the archive as an extraction session and runs it, starting over from the opening when a
// file gets in the way. It works with two journals: `j` belongs to the pack, while `jpaths` leads
// to the extraction's own.
Result<RestoreRunOutcome> extract_back(const journal::Journal& j, const PackPaths& paths, uint64_t final_len,
                                       uint64_t keep_free, const std::shared_ptr<const std::atomic<bool>>& stop,
                                       const SinkMaker& sinks) {
  const session::Resolved resolved = TRY(session::resolve_archive_path(paths.archive));
  // With neither an archive nor an extraction journal there is nothing left to extract from. That
  // is fine only if each packed file is in the folder again, as after a run that ended just before
  // its last steps.
  if (!TRY(path_exists(resolved.archive)) && !kestrune::journal::exists(resolved.paths)) {
    const uint64_t missing = count_missing_files(j.entries, paths.source);
    if (missing == 0) return RunDone{j, {}, {}};
    return fail(
        "{} is missing, and {} of the {} files packed into it are not in {}. If it was moved, put it back and run "
        "this command again. Nothing was modified",
        to_string(paths.archive), missing, j.entries.size(), to_string(paths.source));
  }
  auto state = std::make_shared<storage::ReadStats>();
  // Attempt 0 plus 16 retries make at most 17 runs of the engine.
  for (int attempt = 0;; ++attempt) {
    const kestrune::journal::Paths jpaths = kestrune::journal::paths_for_archive(resolved.archive);
    session::Session opened = TRY(session::open_for_pack_restore(
        resolved.archive, jpaths, session::DestinationChoice::as_given(paths.source), state));
    std::optional<session::Started> started;
    bool resumed = false;
    if (auto* n = std::get_if<session::Session::New>(&opened.form)) {
      // The length recorded by the pack identifies its archive; another ZIP put at the same name
      // is refused before extraction starts.
      if (n->archive.opened_length != final_len)
        return fail("{} is not the {} bytes this pack finished, so nothing was extracted from it",
                    to_string(paths.archive), final_len);
      // Checked before the extraction journal exists, so a refusal for space leaves no started
      // extraction behind.
      const session::SpacePlan plan = TRY(session::plan_space(n->archive, paths.source, false, keep_free, false));
      if (auto refusal = restore_space_refusal(paths.archive, plan))
        return fail(Error::wrap(NoSpace{}, std::move(*refusal)));
      started = TRY(session::start_extraction_in_use_folder(std::move(n->archive), jpaths, paths.source, true));
    } else if (auto* all = std::get_if<session::Session::AllExtracted>(&opened.form)) {
      // A former run extracted everything but did not finish, so only the closing steps remain and
      // the engine is not started.
      const engine::Completed done = TRY(engine::finish(std::move(all->journal), jpaths));
      kestrune::journal::forget_finished(jpaths);
      return RunDone{j, done.renames, {}};
    } else if (auto* r = std::get_if<session::Session::Resumed>(&opened.form)) {
      // The `shared` mark tells a put-back from an ordinary extraction of the same archive, which
      // must be completed by its own command.
      if (!r->journal.shared)
        return fail(
            "{} is being extracted by `kestrune extract`, not put back by this command. Run that extraction again to "
            "complete it. Nothing was modified",
            to_string(paths.archive));
      TRY(session::check_destination(r->archive, r->journal, jpaths));
      const fs::path output = r->journal.output;
      started = session::Started{std::move(r->archive), std::move(r->journal), jpaths, output};
      resumed = true;
    } else {
      return RunDone{j, {}, {}};
    }
    TRY(session::check_pack_restore_destination(started->archive, started->journal, jpaths));
    // A new extraction had its space checked above before it started; a resumed one is checked
    // here, with the flag that says so.
    if (resumed) {
      const session::SpacePlan plan = TRY(session::plan_space(started->archive, paths.source, true, keep_free, false));
      if (auto refusal = restore_space_refusal(paths.archive, plan))
        return fail(Error::wrap(NoSpace{}, std::move(*refusal)));
    }
    // Made afresh on each attempt, because the run takes ownership of the sinks, the archive and
    // the journal. For the same reason a retry has to open the session again.
    RestoreSinks s = sinks();
    engine::ExtractionRun run{std::move(started->archive), std::move(started->journal), jpaths,   stop,
                              std::move(s.bytes),          std::move(s.archive),        keep_free};
    engine::RunOutcome outcome = engine::run(std::move(run));
    if (std::holds_alternative<engine::Paused>(outcome)) return RunPaused{};
    if (auto* done = std::get_if<engine::Completed>(&outcome)) {
      // The run record goes with the journal, as after any extraction.
      kestrune::journal::forget_finished(jpaths);
      return RunDone{j, std::move(done->renames), {}};
    }
    Error error = std::move(std::get<engine::Failed>(outcome).error);
    // Other errors, and an InTheWay after the last retry, go to the caller.
    if (holds<InTheWay>(error) && attempt < IN_THE_WAY_RETRIES) continue;
    return fail(std::move(error));
  }
}

// A pack stopped while it removed a file leaves it under a taken name in
// its folder: a put-back renames it back as it was, never over anything.
void untake_names(const PackPaths& paths, const journal::Journal& j) {
  // The entry's position in the journal gives the taken name, so this must see the entries in
  // their journal order.
  for (size_t i = 0; i < j.entries.size(); ++i) {
    const std::string& name = j.entries[i].name;
    if (!lstat_of((paths.source / name).replace_filename(taken_name(i)))) continue;
    // Opened again for each file found, as `open_holder_at` takes the descriptor over. Without the
    // root no file can be reached, so the loop ends; a single unreachable folder only skips its
    // entry.
    platform::Fd root(::open(paths.source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return;
    auto holder = open_holder_at(std::move(root), name);
    if (!holder) continue;
    // A new file at the name keeps it; the archive's copy goes beside it.
    best_effort(platform::rename_noreplace_at(holder->first.get(), taken_name(i), holder->second));
  }
}

// What a put-back leaves out of the archive it completes: the entries whose
// file is still in the folder as it was packed, which is left as it is, and
// the entries whose data no longer reads back.
struct LeftOut {
  // Holds the damaged entries as well as the intact files, since neither kind is to be in the
  // completed archive.
  std::set<std::string> names;
  std::vector<DamagedEntry> damaged;
};

// Tests damage first, so a damaged entry is not compared with a file in the folder. Of the others,
// an entry is left out only when its file exists, is reached through real folders and verifies
// against the archive; if the check fails or errs, the entry stays in and is extracted.
LeftOut find_left_out(int fd, const PackPaths& paths, const journal::Journal& j) {
  LeftOut out;
  out.damaged = find_damaged_entries(fd, j);
  for (const DamagedEntry& d : out.damaged) out.names.insert(d.name);
  FolderChainCheck chain{paths.source, {}};
  for (const journal::Entry& e : j.entries) {
    if (out.names.contains(e.name) || !lstat_of(paths.source / e.name) || !folder_chain_intact(chain, e.name)) continue;
    auto same = verify_entry(fd, e, paths.source / e.name, std::nullopt);
    if (same && std::holds_alternative<Verified>(*same)) out.names.insert(e.name);
  }
  return out;
}

// Compares in blocks of 64 KiB. Files of 100,000 bytes give 65,536 and then 34,464, and the short
// block ends the loop with true; for exactly 131,072 bytes a third read of 0 does. This relies on
// `read_at` returning less than asked only at the end of a file.
Result<bool> same_bytes(const fs::path& a, const fs::path& b) {
  platform::Fd fa(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  platform::Fd fb(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // A file that cannot be opened, a link included, counts as different, so it is not taken for a
  // copy saved earlier.
  if (!fa.valid() || !fb.valid()) return false;
  std::vector<uint8_t> x(1 << 16), y(1 << 16);
  for (uint64_t at = 0;; at += x.size()) {
    const size_t n = TRY(read_at(fa.get(), x.data(), x.size(), at));
    const size_t m = TRY(read_at(fb.get(), y.data(), y.size(), at));
    if (n != m || std::memcmp(x.data(), y.data(), n) != 0) return false;
    if (n < x.size()) return true;
  }
}

// What can be read of a damaged entry, saved at its path with ".damaged"
// added before the archive that holds it is cut away; never over a file.
Result<void> save_damaged(int fd, const PackPaths& paths, const journal::Entry& e) {
  // The entry "a/b.txt" is saved as "a/b.txt.damaged" under the source folder, first written
  // beside it under a working name.
  const fs::path target = paths.source / (e.name + ".damaged");
  const fs::path part = side_path(target, ".kestrune-part");
  // Its folders are made where missing, and none may be a link now.
  std::vector<fs::path> chain{paths.source};
  // For "a/b/c.txt" the chain is the source, then a, then a/b. Parents come first, so each mkdir
  // finds its own parent in place.
  for (const fs::path& part : fs::path(e.name).parent_path()) chain.push_back(chain.back() / part);
  for (const fs::path& at : chain) {
    // Looks at the path itself without following it, so a link to a folder is refused as well.
    if (const auto st = lstat_of(at)) {
      if (S_ISDIR(st->st_mode)) continue;
      return fail(
          "{} is not a folder any more, so what can be read of the damaged '{}' was not saved in it. Move it away "
          "and run the same command again",
          to_string(at), e.name);
    }
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(Error::last_os_error().context("creating {}", to_string(at)));
  }
  {
    // O_TRUNC starts again on what a stopped run left. The file is readable by its owner alone
    // until its content is complete.
    platform::Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return fail(Error::last_os_error().context("creating {}", to_string(part)));
    TRYC(save_readable(fd, e, out.get()), "writing {}", to_string(part));
    // Sets the entry's permissions regardless of the umask; the mask 0777 drops setuid, setgid and
    // the sticky bit.
    if (::fchmod(out.get(), e.mode & 0777) != 0)
      return fail(Error::last_os_error().context("writing {}", to_string(part)));
    // Flushed before the rename, so that the final name does not come to stand for content still
    // missing on disk.
    TRYC(sync_file(out.get()), "flushing {}", to_string(part));
  }
  if (auto renamed = platform::rename_noreplace(part, target); !renamed) {
    if (io_kind(renamed.error()) != IoKind::AlreadyExists)
      return fail(std::move(renamed.error()).context("renaming {} to {}", to_string(part), to_string(target)));
    // An earlier run of this put-back may have saved it already.
    if (!TRY(same_bytes(part, target)))
      return fail(
          "{} is in the way of what can be read of the damaged '{}', and it is never written over. Move it away and "
          "run the same command again",
          to_string(target), e.name);
    best_effort(::unlink(part.c_str()));  // the same bytes are saved already
  }
  // The caller goes on to rewrite the archive that held this data, so the new name must be on disk
  // first.
  return platform::sync_dir(target.parent_path());
}

// Brings the pack to a complete archive under its final name and then extracts it. A stop at any
// step is picked up from the journal and from which files exist, so the order of saves, cuts and
// renames matters.
Result<RestoreRunOutcome> restore_run(journal::Journal j, const PackPaths& paths, bool recorded, uint64_t keep_free,
                                      const std::shared_ptr<const std::atomic<bool>>& stop, const SinkMaker& sinks) {
  // A pack still running holds the partial archive's lock and appends to
  // the journal: the journal is written only under that lock, and only if
  // it is still the one read. Every check that can refuse comes before the
  // restore is marked as started.
  std::optional<platform::Fd> held;
  LeftOut left_out;
  // Failing to open the partial archive is no error in itself: a finished pack may already have
  // its final name, and a pack without entries has lost nothing.
  if (auto partial = platform::open_regular_rw(paths.partial)) {
    TRY(lock_archive(partial->get(), paths.partial));
    TRY(check_journal_unchanged(paths, j));
    struct stat st {};
    // Comes before the search for intact files, so that a file given its own name back is found
    // there and left out of the archive.
    untake_names(paths, j);
    if (::fstat(partial->get(), &st) == 0) {
      if (!j.done) TRY(find_files_past_journal(partial->get(), paths, j, static_cast<uint64_t>(st.st_size)));
      // A file shorter than the committed length does not hold all the data the journal describes,
      // so the comparison is skipped and nothing is left out.
      if (static_cast<uint64_t>(st.st_size) >= j.committed_len) left_out = find_left_out(partial->get(), paths, j);
    }
    // Keeps the lock past this block, until the journal below has been saved.
    held = std::move(*partial);
  } else if (!j.done && !j.entries.empty()) {
    return fail(
        "{} is missing: it holds the {} files this pack already removed from {}. Put it back and run the command "
        "again. Nothing was modified",
        to_string(paths.partial), j.entries.size(), to_string(j.source));
  }
  // An index written before is written again without what is left out:
  // the journal says so first, so that a stop in between cuts it away.
  const bool index_again = j.done && !left_out.names.empty();
  if (index_again) {
    // Makes `complete_archive` run below even though the pack had finished; the old length goes
    // too, as the new index will be shorter.
    j.done = false;
    j.final_len.reset();
  }
  // Nothing is saved when this machine's record exists and the journal already says `restoring`,
  // unless the index has to be written again.
  if (!(recorded && j.restoring) || index_again) {
    j.restoring = true;
    TRY(journal::save(j, paths.journal));
  }
  held.reset();  // the completion below takes the lock again
  if (j.entries.empty() && !j.done) {
    TRY(discard(paths, j));
    return RunNothingPacked{};
  }
  if (!j.done) {
    // What is readable of damaged entries must be saved now, because completing the archive leaves
    // them out.
    if (!left_out.damaged.empty()) {
      platform::Fd partial = TRYC(platform::open_regular_rw(paths.partial), "opening {}", to_string(paths.partial));
      for (const journal::Entry& e : j.entries)
        if (std::ranges::any_of(left_out.damaged, [&](const DamagedEntry& d) { return d.name == e.name; }))
          TRY(save_damaged(partial.get(), paths, e));
    }
    j = TRY(complete_archive(paths, std::move(j), left_out.names, keep_free, *stop, "pack-restore"));
  }
  if (!recorded) TRY(state::save_pack_record(paths.archive, paths.source, j.id));
  const uint64_t final_len = TRY(final_length(j));
  // After a stop the rename may already have happened. Then, as long as no extraction journal
  // exists, an archive at the final name goes through the same call with the expected length; once
  // there is one, the archive is left to the extraction.
  if (TRY(path_exists(paths.partial))) {
    TRY(give_archive_name(paths, final_len));
  } else if (!TRY(path_exists(kestrune::journal::paths_for_archive(paths.archive).journal)) &&
             TRY(path_exists(paths.archive))) {
    TRY(give_archive_name(paths, final_len));
  }
  RestoreRunOutcome ran = TRY(extract_back(j, paths, final_len, keep_free, stop, sinks));
  // The extraction knows nothing of the damaged entries, so they are added to its result here.
  if (auto* done = std::get_if<RunDone>(&ran)) done->damaged = std::move(left_out.damaged);
  return ran;
}

}  // namespace

// An empty result means that the files fit.
std::optional<Error> restore_space_refusal(const fs::path& archive, const session::SpacePlan& plan) {
  if (plan.fits) return std::nullopt;
  return Error(text::format(
      "putting the files back needs {} free besides {} kept free, and {} is free. {} is a complete ZIP of the files "
      "packed; free up space and run the same command again",
      platform::format_size(plan.required), platform::format_size(plan.reserve), platform::format_size(plan.available),
      to_string(archive)));
}

// Counts only files that are certainly absent. One that cannot be looked up for another reason,
// such as a folder without access, is not counted.
uint64_t count_missing_files(const std::vector<journal::Entry>& entries, const fs::path& folder) {
  uint64_t missing = 0;
  for (const journal::Entry& e : entries)
    if (!lstat_of(folder / e.name) && errno == ENOENT) ++missing;
  return missing;
}

// The empty name stands for the packed folder itself. It is added last, after the folders inside
// it.
std::vector<folders::Folder> folder_metadata_list(const std::vector<journal::Folder>& list,
                                                  const std::optional<journal::Own>& own) {
  std::vector<folders::Folder> out;
  out.reserve(list.size() + 1);
  for (const journal::Folder& f : list) out.push_back({f.name, f.mode, whole_seconds(f.mtime)});
  if (own) out.push_back({"", own->mode, whole_seconds(own->mtime)});
  return out;
}

bool same_source(const fs::path& into, const fs::path& source) { return platform::same_resolved_path(into, source); }

namespace {

// The folder that was packed, moved to `into` while the pack was stopped:
// nothing is at the old path, and `into` is the same folder on the drive.
bool moved_here(const journal::Journal& j, const fs::path& into) {
  // The old path must be gone, not merely unreadable. The inode and device numbers then prove that
  // `into` is the same folder; a copy has another inode and does not pass.
  if (lstat_of(j.source) || errno != ENOENT) return false;
  const auto st = lstat_of(into);
  return st && S_ISDIR(st->st_mode) && static_cast<uint64_t>(st->st_ino) == j.source_id.file &&
         static_cast<uint64_t>(st->st_dev) == j.source_id.volume;
}

}  // namespace

// Settles which folder the files go to, then runs whatever the journal says is still to be done.
// Checks that can refuse on account of the destination come before `restore_run`, the first step
// that writes to the folder.
Result<PackRestoreOutcome> restore(const fs::path& archive, const std::optional<fs::path>& into, uint64_t keep_free,
                                   std::shared_ptr<const std::atomic<bool>> stop, const SinkMaker& sinks) {
  {
    // Handles a pack stopped before its journal was saved; it has to come first, since the lookup
    // below needs a journal.
    const PackPaths given = TRY(resolve_archive_path(archive));
    if (auto start = TRY(discard_unsaved_start(given, into)))
      return PackRestoreOutcome{PackRestoreOutcome::Kind::NothingPacked, std::move(start->folder),
                                std::move(start->warning)};
  }
  auto [paths, loaded] = TRY(journal_of(archive, "put back"));
  journal::Journal j = std::move(loaded.journal);
  const bool recorded = loaded.recorded_here;
  // A journal without a record on this machine is not enough to choose a destination, so the user
  // must name it with --into.
  if (!recorded && !into) return fail(unrecorded_journal_error(paths, j));
  if (!recorded) {
    const auto folder = resolve_loosely(*into);
    if (!folder) return fail("the folder {} is in does not exist. Nothing was modified", to_string(*into));
    // The named folder replaces the path in the journal. `adopted` is saved with it and later
    // keeps the recorded folder metadata from being applied.
    j.source = *folder;
    j.archive = paths.archive;
    j.adopted = true;
    if (j.id.empty()) j.id = new_pack_id();
  } else if (into) {
    const auto folder = resolve_loosely(*into);
    // For a recorded pack, --into may name the folder it came from, or that same folder after a
    // move. Another folder is refused, and so is a path that does not resolve.
    if (folder && !same_source(*folder, j.source) && moved_here(j, *folder)) {
      j.source = *folder;
    } else if (!folder || !same_source(*folder, j.source)) {
      return fail("{} was packed from {}, and its files go back there. Leave --into out. Nothing was modified",
                  to_string(paths.archive), to_string(j.source));
    }
  } else if (!j.done && !j.restoring && !lstat_of(j.source) && errno == ENOENT) {
    // A pack removes its folder only at its end, once the journal is done.
    const bool partial = TRY(path_exists(paths.partial));
    return fail(
        "{} is not there any more, and {} holds the {} files packed from it so far. If the folder was moved, "
        "name where it is now: `kestrune pack --restore {} --into <folder>` puts them back there. To put them back "
        "where they were, make the folder {} again and run this command again. Nothing was modified",
        to_string(j.source), to_string(partial ? paths.partial : paths.archive), j.entries.size(),
        to_string(paths.archive), to_string(j.source));
  }
  // From here on `paths` carries the settled folder, which may differ from the one the journal was
  // read with.
  paths.source = j.source;
  TRY(check_destination_is_the_source(paths.source));

  // The entry count is taken now, because the journal is moved into `restore_run` below.
  PackRestoreOutcome outcome{PackRestoreOutcome::Kind::Done, paths.source, std::nullopt, j.entries.size(), {}};
  // Already set when a former run stopped after extracting. The archive is then left alone, and
  // only the metadata and the journal remain.
  if (!j.extracted) {
    RestoreRunOutcome ran = TRY(restore_run(std::move(j), paths, recorded, keep_free, stop, sinks));
    if (std::holds_alternative<RunPaused>(ran)) return PackRestoreOutcome{PackRestoreOutcome::Kind::Paused};
    if (std::holds_alternative<RunNothingPacked>(ran))
      return PackRestoreOutcome{PackRestoreOutcome::Kind::NothingPacked, paths.source};
    RunDone& done = std::get<RunDone>(ran);
    j = std::move(done.journal);
    outcome.renames = std::move(done.renames);
    for (DamagedEntry& d : done.damaged) outcome.damaged.push_back(std::move(d.name));
    j.extracted = true;
    // Saved before the metadata is applied, so that a stop from here on does not extract the files
    // a second time.
    TRY(journal::save(j, paths.journal));
  }
  if (!j.adopted) {
    // Runs after extraction, since creating files in a folder changes its modification time. A
    // failure becomes a warning, because the files themselves are back.
    auto refused = folders::apply_metadata(folder_metadata_list(j.folders, j.own), paths.source);
    if (!refused) outcome.warning = display(refused.error());
    else outcome.warning = folders::describe_failed(*refused, paths.source);
  }
  // Last of all: while the journal exists, the command can be run again to repeat what came
  // before.
  TRY(discard_journal(paths));
  return outcome;
}

}  // namespace kestrune::pack
