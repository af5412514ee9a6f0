/*
 * Packs a folder into an archive while deleting its files, batch by batch, so that space is freed
 * as the pack goes. `run` starts a new pack or picks up the one its journal describes,
 * `remove_batches` does the work, and `end_run` gives the archive its name, removes emptied
 * folders and discards the journal. `PackRun` carries the writer, the journal and the list of what
 * was not packed through these steps. A batch's order must not change: bytes written and flushed,
 * read back, recorded in the journal, and then the sources removed. On a failure `drop_batch` cuts
 * the archive back to the journal's committed length, unless the journal's own write failed.
 */
#include "core/pack/removal_run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <set>

#include "core/base/arith.hpp"
#include "core/base/text.hpp"
#include "core/base/thresholds.hpp"
#include "core/engine/errors.hpp"
#include "core/fs/files.hpp"
#include "core/pack/pack_journal.hpp"
#include "core/pack/packed_read_back.hpp"
#include "core/pack/partial_archive.hpp"
#include "core/records/state.hpp"

namespace kestrune::pack {

namespace {

using platform::format_size;
using platform::to_string;

// 2 GiB. It limits what may join a batch after its first item, so a single larger item still gets
// a batch of its own when the budget allows it.
constexpr uint64_t BATCH_BYTES_PAST_FIRST = uint64_t{1} << 31;
// 1 MiB. Up to this much allocated past the committed length, `no_room` does not speak of space
// left by a dropped batch.
constexpr uint64_t SPARE_TOLERATED = 1 << 20;

// Subtraction that stops at zero: 3 less 5 gives 0, where plain unsigned arithmetic would wrap to
// a huge budget.
uint64_t sub_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// A bare name such as `a.zip` has an empty parent path, which cannot be opened or asked for its
// free space, so it becomes `.`.
fs::path folder_of(const fs::path& path) {
  const fs::path above = path.parent_path();
  return above.empty() ? fs::path(".") : above;
}

// One entry of the batch being packed, kept until the batch is done.
struct BatchEntry {
  journal::Entry entry;
  ItemStamp stamp;
  // Why the source stays in the folder although it is packed: set from the item's own
  // `keep_reason`, or replaced by what the read-back found.
  std::optional<std::string> kept;
  // Set when the read-back matched the source. It goes into the journal's kept record as the flag
  // that the file left behind is the same as the packed one.
  bool verified = false;
  // Set when the read-back gives neither a match nor a reason to keep. The entry stays in the
  // archive and the journal, and no removal is tried.
  bool gone = false;
};

// Place, sizes and checksum come from what the writer recorded, and the source's identity from the
// stamp the content was read under, which is what a later removal compares with.
journal::Entry entry_of(const writer::CentralEntry& c, const ScannedItem& item, bool link, const ItemStamp& stamp) {
  journal::Entry e;
  e.name = item.name;
  e.link = link;
  e.offset = c.offset;
  e.method = c.method;
  e.compressed = c.compressed;
  e.size = c.size;
  e.crc = c.crc;
  e.mode = item.mode;
  e.mtime = unix_seconds(item.mtime);
  e.zip64 = c.zip64;
  e.source = identity_from_stamp(stamp);
  return e;
}

// Uses `lstat`, so a link put in a file's place gives the link's own stamp and fails the
// comparison.
Result<std::optional<ItemStamp>> stamp_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::last_os_error());
  return stamp_of(st);
}

// The shortfall is overhead, item estimate and reserve together, less what is free. With 0.1 GB
// overhead, a 1.5 GB item, 2 GB kept free and 3 GB free, it is 0.6 GB. If a dropped batch still
// holds 0.4 GB, the next start gives that back, so the user is asked for 0.2 GB.
Error no_room(const PackRun& run, const ScannedItem& first, uint64_t free) {
  const uint64_t c = estimate_item_bytes(first, run.method);
  const uint64_t need = add_sat(add_sat(run.overhead, c), run.keep_free);
  const uint64_t shortfall = sub_floor(need, free);
  uint64_t spare = 0;
  // Blocks allocated past the committed length belong to no recorded entry. When they cannot be
  // read, `spare` stays 0 and the plain message is used.
  if (auto allocated = platform::allocated_bytes(run.paths.partial))
    spare = sub_floor(*allocated, run.journal.committed_len);
  const std::string head =
      text::format("{} is free, and '{}' can take up to {} in the archive, besides {} for the archive's index and the "
                   "journal and {} kept free.",
                   format_size(free), first.name, format_size(c), format_size(run.overhead),
                   format_size(run.keep_free));
  std::string text;
  if (spare <= SPARE_TOLERATED) {
    text = text::format(
        "{} Free up {} and run the same command again; what is packed so far is kept. If removing files did not "
        "free their space, a snapshot of the drive may be holding them",
        head, format_size(shortfall));
  } else {
    const std::string more = shortfall > spare ? format_size(shortfall - spare) : std::string("a few megabytes");
    text = text::format(
        "{} The drive is too full to give back the {} a dropped batch wrote. Free up {} and run the same command "
        "again: that space is given back as the run starts. What is packed so far is kept",
        head, format_size(spare), more);
  }
  return Error::wrap(NoSpace{}, Error(std::move(text)));
}

// The end of the batch that fits the budget, from `first`; `first` itself
// when not even one item fits.
size_t batch_end(const PackRun& run, const std::vector<ScannedItem>& items, size_t first, uint64_t budget) {
  // Sums estimates until the item limit, the budget or the 2 GiB limit is reached. With ample
  // budget, estimates of 1, 1 and 1 GiB give a batch of two, as the third would pass 2 GiB; a
  // first item of 3 GiB is taken alone. The saturating sum keeps a huge estimate from wrapping to
  // a small one that seems to fit.
  const uint64_t most = thresholds().batch_units;
  uint64_t sum = 0;
  size_t end = first;
  while (end < items.size() && end - first < most) {
    const uint64_t with = add_sat(sum, estimate_item_bytes(items[end], run.method));
    if (with > budget || (end > first && with > BATCH_BYTES_PAST_FIRST)) break;
    sum = with;
    ++end;
  }
  return end;
}

// Adds one file of the batch; an error ends the loop, anything the file
// itself gets wrong sends it to `not_packed`.
Result<void> add_file_item(PackRun& run, const ScannedItem& item, const ItemStamp& listed,
                           const RemovalProgress& progress, std::vector<BatchEntry>& batch) {
  // The listed stamp must match the opened file before the read, and the same stamp must hold
  // after it, both for the open file and for whatever the path names by then. Problems of the file
  // itself return success with a line in `not_packed`; other errors, such as a failed archive
  // write, end the run.
  writer::PackWriter& w = run.writer;
  auto opened = platform::open_regular_nofollow(item.path);
  if (!opened) {
    run.not_packed.emplace_back(item.name, text::format("it could not be opened: {}", display(opened.error())));
    return {};
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || !(stamp_of(st) == listed)) {
    run.not_packed.emplace_back(item.name, "it changed since the folder was listed");
    return {};
  }
  const ItemStamp before = stamp_of(st);
  // Taken before anything is added: the entry count and offset are the point `roll_back` returns
  // to if this file has to be left out.
  const size_t count = w.entries().size();
  const uint64_t offset = w.next_offset();
  const writer::EntryInfo info{item.mtime, item.name, item.mode};
  auto added = writer::add_file(w, info, opened->get(), before.size, run.method.deflate, run.method.level,
                                *run.stop, progress.bytes);
  std::optional<std::string> rolled_back;
  if (added) {
    struct stat again {};
    auto looked = stamp_at(item.path);
    // Both looks are needed. The descriptor shows a file edited in place; the path shows one
    // replaced by a rename, where the descriptor still sees the old, unchanged file.
    const bool same = ::fstat(opened->get(), &again) == 0 && stamp_of(again) == before && looked && *looked &&
                      **looked == before;
    if (same) {
      batch.push_back({entry_of(w.entries().back(), item, false, before), before, item.keep_reason});
      return {};
    }
    rolled_back = "it changed while it was read";
  } else if (holds<archive::Changed>(added.error())) {
    rolled_back = "it changed while it was read";
  } else if (holds<SourceRead>(added.error())) {
    rolled_back = text::format("it could not be read: {}", display(added.error()));
  } else {
    return fail(std::move(added.error()).context("adding {}", to_string(item.path)));
  }
  // Drops the entry and its bytes from the writer, so the next file starts at the same offset. If
  // that fails the writer's state is unknown, so the run ends.
  TRY(w.roll_back(count, offset));
  run.not_packed.emplace_back(item.name, std::move(*rolled_back));
  return {};
}

Result<void> add_link_item(PackRun& run, const ScannedItem& item, const ItemStamp& listed, const std::string& target,
                           std::vector<BatchEntry>& batch) {
  std::string now(4096, '\0');
  const ssize_t n = ::readlink(item.path.c_str(), now.data(), now.size());
  auto looked = stamp_at(item.path);
  // A result that fills all 4096 bytes may have been cut short, so it counts as changed. The
  // length test comes before the view is built, as a negative `n` must not be turned into a size.
  if (n < 0 || static_cast<size_t>(n) >= now.size() || !looked || !*looked || !(**looked == listed) ||
      std::string_view(now.data(), static_cast<size_t>(n)) != target) {
    run.not_packed.emplace_back(item.name, "it changed since the folder was listed");
    return {};
  }
  const writer::EntryInfo info{item.mtime, item.name, item.mode};
  TRYC(writer::add_bytes(run.writer, info, target, 0), "adding {}", to_string(item.path));
  batch.push_back({entry_of(run.writer.entries().back(), item, true, listed), listed, item.keep_reason});
  return {};
}

}  // namespace

Result<void> remove_batches(PackRun& run, const std::vector<ScannedItem>& items, const RemovalProgress& progress) {
  writer::PackWriter& w = run.writer;
  journal::Journal& j = run.journal;
  const fs::path& source = run.paths.source;
  size_t next = 0;
  while (next < items.size()) {
    if (run.stop->load(std::memory_order_relaxed)) return fail(Error::of(Stopped{}));
    // Measured anew for each batch, because the removals of the one before may have freed space.
    // With 10 GB free, 2 GB kept free and 0.5 GB overhead, the batch may take 7.5 GB.
    const uint64_t free = TRY(platform::free_space(folder_of(run.paths.archive)));
    const uint64_t budget = sub_floor(sub_floor(free, run.keep_free), run.overhead);
    const size_t end = batch_end(run, items, next, budget);
    if (end == next) return fail(no_room(run, items[next], free));
    TRY(w.seek(w.next_offset()));

    // (1) the batch's bytes into the partial archive.
    std::vector<BatchEntry> batch;
    for (; next < end; ++next) {
      if (run.stop->load(std::memory_order_relaxed)) return fail(Error::of(Stopped{}));
      const ScannedItem& item = items[next];
      // Has to come first: the branches below dereference the stamp.
      if (!item.stamp) {
        run.not_packed.emplace_back(item.name, "it was not checked when the folder was listed");
      } else if (item.not_packed) {
        run.not_packed.emplace_back(item.name, *item.not_packed);
      } else if (std::holds_alternative<ScannedFolder>(item.kind)) {
        run.not_packed.emplace_back(item.name, "it is a folder");
      } else if (const auto* link = std::get_if<ScannedLink>(&item.kind)) {
        TRY(add_link_item(run, item, *item.stamp, link->target, batch));
      } else {
        TRY(add_file_item(run, item, *item.stamp, progress, batch));
      }
    }
    // Nothing was added, so there is nothing to record or remove. `next` has already moved past
    // these items, so the loop still advances.
    if (batch.empty()) continue;

    // (2) cut to the batch's end and flushed.
    TRYC(w.flush(), "writing the archive");
    // A rolled-back file may have left bytes past the last entry. They are cut off before the
    // sync, so what reaches the disk ends where the journal will say it does.
    TRYC(truncate_file(w.fd(), w.next_offset()), "writing the archive");
    TRYC(sync_file(w.fd()), "flushing the archive to disk");

    // (3) every entry read back against its file.
    size_t settled = 0;
    // An error here means the archive cannot be relied on for this batch, and it returns before
    // the journal or a source is touched. A file that merely differs or is gone affects its own
    // entry alone.
    for (BatchEntry& b : batch) {
      progress.settling(SettleStep::Checking, settled++, batch.size());
      auto checked = verify_entry(w.fd(), b.entry, source / b.entry.name, b.stamp);
      if (!checked)
        return fail(std::move(checked.error())
                        .context("the archive did not read back as it was written, so the batch was dropped and "
                                 "nothing of it was removed"));
      if (std::holds_alternative<Verified>(*checked)) {
        b.verified = true;
      } else if (const auto* why = std::get_if<KeepReason>(&*checked)) {
        b.kept = why->why;
      } else {
        b.gone = true;
      }
    }

    // (4) the journal records the batch.
    const uint64_t old_len = j.committed_len;
    const size_t first_entry = j.entries.size();
    j.committed_len = w.next_offset();
    for (const BatchEntry& b : batch) j.entries.push_back(b.entry);
    if (auto committed = commit_batch(run, first_entry, j.kept.size()); !committed) {
      j.committed_len = old_len;
      j.entries.resize(first_entry);
      // A failed write may still have put the records on disk. `drop_batch` then leaves the
      // archive's bytes alone, so that a journal which does name them still finds them.
      run.keep_batch = true;
      return committed;
    }

    // (5) the files go, each only while it is still the file compared.
    FolderChainCheck chain{source, {}};
    const size_t first_kept = j.kept.size();
    size_t index = first_entry;
    settled = 0;
    for (const BatchEntry& b : batch) {
      progress.settling(SettleStep::Removing, settled++, batch.size());
      const std::string& name = b.entry.name;
      // Counts entries that are gone or kept too, because the number is the entry's place in the
      // journal. `remove_source` builds the temporary name from it, and a resume looks for that
      // same name.
      const size_t entry = index++;
      if (b.gone) continue;
      if (b.kept) {
        j.kept.push_back({name, *b.kept, b.verified});
      } else if (!folder_chain_intact(chain, name)) {
        // The chain check remembers its answers for the whole batch, so a folder swapped after its
        // first look is not noticed here. `remove_source` walks the folders again without
        // following links.
        j.kept.push_back({name, "its folder is now a link", false});
      } else if (const RemoveOutcome out = remove_source(source, name, b.stamp, entry);
                 const auto* k = std::get_if<KeptInFolder>(&out)) {
        j.kept.push_back({name, k->why, k->same});
      }
    }
    // A second append with no new entries, just the reasons found while removing. The batch itself
    // is already committed, so a failure here does not undo it.
    if (j.kept.size() > first_kept) TRY(commit_batch(run, j.entries.size(), first_kept));
    // Flushed before progress is reported and before the next batch measures the free space.
    TRY(sync_source(source));
    progress.committed(j.committed_len);
  }
  return {};
}

void drop_batch(PackRun& run) {
  // After a failed commit the journal may or may not name the batch, so its bytes are kept.
  if (run.keep_batch) return;
  writer::PackWriter& w = run.writer;
  // Entries and length are those of the last commit. If the failure came after the batch was
  // recorded, both already include it and nothing of it is lost.
  const uint64_t len = run.journal.committed_len;
  // Each failure ends the drop: the next run cuts the file back again.
  if (!w.roll_back(run.journal.entries.size(), len)) return;
  // The flush precedes the cut, so that anything it still writes past the committed length is cut
  // off too.
  if (!w.flush()) return;
  best_effort(cut_to_length(w.fd(), run.paths.partial, len));  // a failure is redone by the next run
}

bool is_stopped(const Error& err) { return holds<Stopped>(err); }

Error explain_stop(Error err) {
  // These two already carry their own explanation, such as the one from `no_room`, and adding the
  // general advice would blur it.
  if (holds<NoSpace>(err) || holds<Damaged>(err)) return err;
  if (io_kind(err) == IoKind::StorageFull)
    return Error::wrap(NoSpace{}, std::move(err).context(
                                      "the disk is full. The batch being packed was dropped and none of its files "
                                      "were removed; what was packed before it is kept. Free up space and run the "
                                      "same command again"));
  return std::move(err).context(
      "the pack stopped. What is packed so far is kept, and no file was removed that is not in the archive; run the "
      "same command again to go on");
}

// Collects the paths of everything but folders, so an empty folder adds nothing. Links are listed
// and not entered. `prefix` is empty or ends in a slash: `b.txt` below `a/` is shown as `a/b.txt`.
// Folders that cannot be opened are passed over.
void list_remaining(platform::Fd folder, const std::string& prefix, std::vector<std::string>& out) {
  DIR* d = ::fdopendir(folder.get());
  if (!d) return;
  // Released only once `fdopendir` has succeeded, since `closedir` closes the descriptor from then
  // on; keeping it in `folder` as well would close it twice.
  folder.release();  // the listing owns it now
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report a type in the listing, so the entry has to be looked up.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    const std::string shown = prefix + text::to_text(std::string(name));
    if (!is_dir) {
      out.push_back(shown);
      continue;
    }
    platform::Fd below(::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below.valid()) list_remaining(std::move(below), shown + "/", out);
  }
  ::closedir(d);
}

namespace {

// Removes the folder `name` below the open packed folder when it is empty,
// every folder on the way opened without following a link.
void remove_if_empty(int root, std::string_view name) {
  // `open_holder_at` takes over the descriptor it is given, so it gets a duplicate and `root`
  // stays open for the next folder.
  platform::Fd start(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!start.valid()) return;
  auto holder = open_holder_at(std::move(start), name);
  if (!holder) return;
  // Not empty, or not a folder: kept.
  best_effort(::unlinkat(holder->first.get(), holder->second.c_str(), AT_REMOVEDIR));
}

// Removes the packed folder itself when it is empty and still the folder
// `root` is; whether it is gone.
bool remove_packed_folder(const fs::path& folder, int root) {
  struct stat self {}, there {};
  const std::string leaf(platform::file_name_of(folder.native()));
  platform::Fd above(::open(folder_of(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Device and inode must both match the open folder, so another folder now standing under the
  // same name is not removed, even when it is empty.
  if (!above.valid() || ::fstat(root, &self) != 0 ||
      ::fstatat(above.get(), leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_ino != self.st_ino ||
      there.st_dev != self.st_dev)
    return false;
  return ::unlinkat(above.get(), leaf.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

Result<RemovalSummary> end_run(const PackPaths& paths, const journal::Journal& j, platform::Fd partial,
                               std::vector<std::pair<std::string, std::string>> not_packed, uint64_t free_before) {
  // Checked before anything else, because the archive is given its name on the strength of this
  // length.
  if (!j.final_len) return fail("the journal holds no final length");
  TRY(give_archive_name(paths, *j.final_len));
  partial.reset();  // ends the lock

  // Emptied folders go, deepest first; one that still holds something stays.
  // Only below the packed folder itself: one moved away, or a link put in
  // its place, is left as it is.
  RemovalSummary s;
  std::optional<platform::Fd> root = open_packed_folder(paths.source, j.source_id);
  struct stat st {};
  if (root) {
    // The reverse walk relies on the journal listing a folder before those inside it: with `a` and
    // `a/b` recorded, `a/b` goes first and `a` is then empty.
    for (auto f = j.folders.rbegin(); f != j.folders.rend(); ++f) remove_if_empty(root->get(), f->name);
    s.folder_removed = remove_packed_folder(paths.source, root->get());
  } else if (::lstat(paths.source.c_str(), &st) != 0) {
    // A source folder that no longer exists counts as removed; another error from the look does
    // not.
    s.folder_removed = errno == ENOENT;
  } else {
    s.folder_replaced = true;
  }

  std::vector<std::string> left;
  if (root && !s.folder_removed) list_remaining(std::move(*root), "", left);
  std::set<std::string> known;
  for (const journal::Kept& k : j.kept) known.insert(k.name);
  for (const auto& n : not_packed) known.insert(n.first);
  for (std::string& name : left) {
    // Files with a known reason for staying are reported through `kept` or `not_packed`; the rest
    // appeared during the pack. The names shown are capped, while the count goes on past the cap.
    if (known.contains(name)) continue;
    if (s.appeared.size() < APPEARED_SHOWN) s.appeared.push_back(std::move(name));
    ++s.appeared_count;
  }
  // Comes after the renaming and the folder removal: until then, a journal marked done brings an
  // interrupted run back to this function.
  TRY(discard_journal(paths));

  s.archive = paths.archive;
  s.kept = j.kept;
  s.not_packed = std::move(not_packed);
  s.final_len = *j.final_len;
  for (const journal::Entry& e : j.entries) ++(e.link ? s.links : s.files);
  s.folders = j.folders.size();
  s.free_before = free_before;
  // The pack is complete here, so a failed reading is shown as 0 and does not turn it into an
  // error.
  s.free_after = platform::free_space(folder_of(paths.archive)).value_or(0);
  return s;
}

namespace {

journal::Journal new_journal(const CheckedPack& c, std::string id) {
  journal::Journal j;
  j.kind = std::string(journal::KIND);
  j.version = journal::VERSION;
  j.id = std::move(id);
  j.source = c.paths.source;
  j.source_id = c.identity;
  j.own = c.own;
  j.archive = c.paths.archive;
  j.method = c.method.deflate ? "deflate" : "store";
  // Stored as 0 when nothing is deflated, as the level then has no meaning. `run` reads method and
  // level back from these fields.
  j.level = c.method.deflate ? static_cast<uint32_t>(c.method.level) : 0;
  j.zip64 = c.zip64;
  j.folders = c.folders;
  return j;
}

// Puts this computer's record of the archive back as it was before a new
// pack failed to start.
void restore_record(const fs::path& archive, const std::optional<state::PackRecord>& old) {
  if (old)
    best_effort(state::save_pack_record(old->archive, old->source, old->id));  // the start's error is the one told
  else
    state::remove_pack_record(archive);
}

// A new pack up to its first journal: the record, the locked partial
// archive, its name on disk, and the journal that makes it resumable.
Result<platform::Fd> start_new(const CheckedPack& c, journal::Journal& j) {
  const PackPaths& paths = c.paths;
  // A probe that stops the start while another run holds the archive, before the record is
  // overwritten. The lock ends when `busy` closes; the one held for the pack is taken below. A
  // missing file is the usual case.
  if (auto busy = platform::open_regular_rw(paths.partial); busy) {
    TRYC(lock_archive(busy->get(), paths.partial), "Nothing was modified");
  } else if (io_kind(busy.error()) != IoKind::NotFound) {
    return fail(std::move(busy.error()).context("opening {}", to_string(paths.partial)));
  }
  // A file at the journal's temporary name that may be a user's stops the
  // start before anything is written.
  TRYC(platform::clear_temporary(paths.journal, journal::reads_as_journal), "saving {}", to_string(paths.journal));
  // Read before the new record replaces it, so that `restore_record` can put it back if the
  // partial archive cannot be created.
  std::optional<state::PackRecord> old = state::read_pack_record(paths.archive);
  const std::string id = new_pack_id();
  // Saved before the journal exists, because `find_journal` refuses a journal this computer has no
  // record of. A crash in between must not leave such a journal behind.
  TRY(state::save_pack_record(paths.archive, paths.source, id));
  j = new_journal(c, id);

  auto created = [&]() -> Result<platform::Fd> {
    // `O_EXCL` tells a new file from one already there. An existing file is taken over when it is
    // empty, as an earlier start may have left it; one with content is refused, not overwritten.
    platform::Fd fd(::open(paths.partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      if (errno != EEXIST) return fail(Error::last_os_error().context("creating {}", to_string(paths.partial)));
      fd = TRYC(platform::open_regular_rw(paths.partial), "opening {}", to_string(paths.partial));
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0)
        return fail(Error::last_os_error().context("reading {}", to_string(paths.partial)));
      if (st.st_size != 0)
        return fail("{} appeared since the folder was checked. Nothing was modified", to_string(paths.partial));
    }
    TRY(lock_archive(fd.get(), paths.partial));
    // A finish or restore that took the lock first may have discarded the
    // empty file: a journal beside it would then guard no archive.
    if (!TRY(names_open_file(fd.get(), paths.partial)))
      return fail("{} was removed while the pack started. Nothing was modified", to_string(paths.partial));
    return fd;
  }();
  if (!created) {
    restore_record(paths.archive, old);
    return created;
  }
  auto first_save = [&]() -> Result<void> {
    // The partial archive's name reaches the disk before the journal that describes it, so a crash
    // cannot leave the journal alone.
    TRY(platform::sync_dir(folder_of(paths.archive)));
    return journal::save(j, paths.journal);
  }();
  if (!first_save) {
    auto journal_there = path_exists(paths.journal);
    // Cleans up only when the journal is known to be absent. If it exists, or the look itself
    // failed, the archive and the record stay, since a resume may need both.
    if (journal_there && !*journal_there) {
      struct stat st {};
      if (::lstat(paths.partial.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        best_effort(::unlink(paths.partial.c_str()));  // left empty, it is taken over by the next start
      state::remove_pack_record(paths.archive);
    }
    return fail(std::move(first_save.error()));
  }
  return std::move(*created);
}

}  // namespace

Result<RemovalOutcome> run(CheckedPack checked, const std::atomic<bool>& stop, const RemovalProgress& progress) {
  const uint64_t free_before = TRY(platform::free_space(folder_of(checked.paths.archive)));
  const PackPaths paths = checked.paths;

  // All entries were packed earlier and just the ending is left. The partial file may be missing
  // because the archive already got its name; `partial` then stays empty and `end_run` goes on
  // without a lock.
  if (checked.journal && checked.journal->done) {
    platform::Fd partial;
    if (auto opened = platform::open_regular_rw(paths.partial)) {
      TRY(lock_archive(opened->get(), paths.partial));
      TRY(refuse_damaged(opened->get(), paths, *checked.journal));
      partial = std::move(*opened);
    }
    return TRY(end_run(paths, *checked.journal, std::move(partial), {}, free_before));
  }

  journal::Journal j;
  platform::Fd file;
  if (checked.journal) {
    j = std::move(*checked.journal);
    // Either way the file comes back open, and the writer takes it over, so it stays open through
    // the batches until `end_run` closes it.
    file = TRY(check_archive_against_journal(paths, j));
  } else {
    file = TRY(start_new(checked, j));
  }

  // Taken from the journal and not from what was asked this time, so a resumed pack goes on with
  // the settings it started with.
  const Method method{j.method != "store", static_cast<int>(j.level)};
  const uint64_t committed = j.committed_len;
  const bool zip64 = j.zip64;
  std::vector<writer::CentralEntry> written = entries_for_writer(j.entries);
  writer::PackWriter w =
      TRYC(writer::open(std::move(file), committed, std::move(written), zip64), "opening {}", to_string(paths.partial));
  PackRun r{std::move(j), std::move(w), {}, method, paths, &stop, checked.keep_free, checked.overhead, false, false};

  // A new journal was built from this same list, so the counts can differ on a resume only. The
  // list is saved before any batch because `end_run` removes just the folders the journal names.
  if (r.journal.folders.size() != checked.folders.size()) {
    r.journal.folders = checked.folders;
    TRY(journal::save(r.journal, paths.journal));
    r.unsaved = false;
  }
  auto batches = [&]() -> Result<void> {
    // Entries from an earlier run are checked before new ones are added or any further source is
    // removed.
    if (!r.journal.entries.empty()) TRY(check_archive_holds_journal(r));
    TRY(remove_batches(r, checked.items, progress));
    return write_index(r, "pack");
  }();
  if (!batches) {
    // Runs for a stop as well as for an error, while the writer is still open, so both leave the
    // archive at its last committed length where that can be done.
    drop_batch(r);
    if (is_stopped(batches.error())) return RunStopped{};
    return fail(explain_stop(std::move(batches.error())));
  }
  platform::Fd partial;
  if (auto back = writer::into_file(std::move(r.writer))) partial = std::move(*back);
  return TRY(end_run(paths, r.journal, std::move(partial), std::move(r.not_packed), free_before));
}

}  // namespace kestrune::pack
