/*
 * Packs a folder into a new ZIP archive in two stages. `plan` settles the paths, refuses names
 * already taken, scans the folder and totals it; `write` takes that plan, fills a locked working
 * file and renames it into place. The calling thread makes one pass over the items and alone
 * writes the archive, while workers compress small files ahead of it and hand over results through
 * one slot per item. The item's index ties this together: it fixes the archive's order, the slot
 * and the order in which workers claim. An error in the pass goes back to `write`, which removes
 * the working file.
 */
#include "core/pack/plain_pack.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/base/parallel.hpp"
#include "core/base/text.hpp"
#include "core/engine/errors.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/pack/pack_paths.hpp"
#include "core/pack/read_back.hpp"
#include "core/pack/writer.hpp"

namespace kestrune::pack {

namespace {

using text::to_text;

// Files up to this size are compressed on the workers into memory, one file
// each; larger ones are streamed by the thread that writes the archive, which
// deflates their pieces on every core.
constexpr uint64_t IN_MEMORY = 4ull << 20;
// What the workers may hold read ahead of the writer, counted in file sizes.
constexpr uint64_t AHEAD_BUDGET = 64ull << 20;

// Shared by `plan` and `remove_leftover`, which both test the file because it can change between
// the two calls.
constexpr std::string_view NOT_OURS =
    "{} already exists and is not an archive Kestrune was writing. Move it away and run the command again. Nothing "
    "was written";

// The most bytes an item's data can take: for deflate the writer's own bound, since data that does
// not compress can grow; for a link the length of its target, stored as the entry's data; for a
// folder 0.
uint64_t data_bound(const ScannedItem& item, Method m) {
  if (const auto* f = std::get_if<ScannedFile>(&item.kind))
    return m.deflate ? writer::deflate_bound(f->size, m.level) : f->size;
  if (const auto* l = std::get_if<ScannedLink>(&item.kind)) return l->target.size();
  return 0;
}

// LOCK_NB makes a second run fail at once instead of waiting for the first. The lock belongs to
// the open file, so it lasts until the descriptor is closed, also across a rename.
Result<void> lock_exclusive(int fd, const fs::path& path) {
  int r;
  r = platform::retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
  if (r == 0) return {};
  if (errno == EWOULDBLOCK) return fail("another Kestrune run is writing {}", to_text(path));
  return fail(Error::last_os_error().context("locking {}", to_text(path)));
}

// A leftover working file of a run that stopped: removed when it still
// looks like one, under the lock that a live run would hold.
Result<void> remove_leftover(const fs::path& part) {
  auto fd = platform::open_regular_rw(part);
  if (!fd) {
    // The file may have gone since `plan` saw it, which leaves nothing to remove.
    if (io_kind(fd.error()) == IoKind::NotFound) return {};
    return fail(std::move(fd.error()).context("opening {}", to_text(part)));
  }
  TRY(lock_exclusive(fd->get(), part));
  // Tested only once the lock is held, so that a live run cannot be writing the file while its
  // first bytes are judged.
  if (!TRY(read_signature(fd->get(), part))) return fail(NOT_OURS, to_text(part));
  if (::unlink(part.c_str()) != 0 && errno != ENOENT)
    return fail(Error::last_os_error().context("removing {}", to_text(part)));
  return {};
}

// A stop is passed on bare, so that callers can tell it from a failure. A full disk becomes
// NoSpace around the original error, and the rest keep their kind with context added. The texts
// say that the partial archive was removed, so call this only after the unlink.
Error disk_full_error(Error e) {
  if (holds<Stopped>(e)) return Error::of(Stopped{});
  if (io_kind(e) == IoKind::StorageFull)
    return Error::wrap(NoSpace{}, std::move(e).context("the disk is full. The partial archive was removed and the "
                                                       "folder is unchanged; free up space and run the command again"));
  return std::move(e).context("the partial archive was removed and the folder is unchanged");
}

// A source file opened as a regular file (a link in its place refused as not
// one), with its size as the open file has it.
struct Source {
  platform::Fd fd;
  uint64_t size = 0;
};
Result<Source> open_source(const fs::path& path) {
  auto fd = platform::open_regular_nofollow(path);
  // Opening a link without following it fails with ELOOP; this turns that into the same error as
  // for other things that are not regular files.
  if (!fd && os_errno(fd.error()) == ELOOP) return fail(platform::not_regular_file().context("opening {}", to_text(path)));
  Source s{TRY(context(std::move(fd), "opening {}", to_text(path))), 0};
  struct stat st {};
  if (::fstat(s.fd.get(), &st) != 0) return fail(Error::last_os_error().context("reading {}", to_text(path)));
  // Taken from the open descriptor and not from the scan, because the file may have grown or
  // shrunk since then.
  s.size = static_cast<uint64_t>(st.st_size);
  return s;
}

writer::EntryInfo info_of(const ScannedItem& item, std::string name) {
  return writer::EntryInfo{item.mtime, std::move(name), item.mode};
}

// One file compressed on a worker, waiting to be written in its turn.
struct Slot {
  // Empty until a worker has finished the item. A failure is stored here too, so it reaches the
  // writer in that item's turn.
  std::optional<Result<writer::Prepared>> result;
};

// The workers that compress the smaller files ahead of the writer, in the
// archive's order, within AHEAD_BUDGET bytes of files not yet written.
class Compressors {
 public:
  // `slots_` has one place for each item of the plan, folders and links included, so it is indexed
  // by item number directly. `order_` is filled in ascending order, which the binary search in
  // `takes` needs.
  Compressors(const PackPlan& plan, Method method, const std::atomic<bool>& stop, const PackProgress& progress)
      : plan_(plan), method_(method), stop_(stop), progress_(progress), slots_(plan.items.size()) {
    for (size_t i = 0; i < plan.items.size(); ++i)
      if (const auto* f = std::get_if<ScannedFile>(&plan.items[i].kind); f && f->size <= IN_MEMORY)
        order_.push_back(i);
    if (order_.empty()) return;
    // One a core, within the pack's memory figure on a many-core machine.
    const unsigned n = std::min(usable_cores(), 32u);
    // With 8 usable cores and 3 small files, 3 threads start. Clearing `order_` when none could
    // start makes `takes` answer false throughout; otherwise `take` would wait for a result that
    // no worker produces.
    try {
      for (unsigned t = 0; t < n && t < order_.size(); ++t) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer workers; with none, the writer streams every file itself.
      if (threads_.empty()) order_.clear();
    }
  }
  // Runs on every way out of `add_items`, errors included. Workers waiting for budget wake and
  // return, and one that is busy finishes its current file first, so the joins can take that long.
  ~Compressors() {
    {
      // Set under the mutex so that a worker cannot test the condition, miss the change and then
      // sleep through the notification.
      std::lock_guard lock(mutex_);
      halt_ = true;
    }
    claim_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Compressors(const Compressors&) = delete;
  Compressors& operator=(const Compressors&) = delete;

  // Reads `order_` without the lock, which holds because the list does not change once the
  // constructor has returned.
  bool takes(size_t item) const { return std::binary_search(order_.begin(), order_.end(), item); }

  // The result for `item`, once a worker has it; the caller writes it, then
  // calls written().
  Result<writer::Prepared> take(size_t item) {
    // Call this once for an item `takes` accepts, and in ascending order. The slot is emptied and
    // no worker claims the item again, so a second call would wait forever. The wait does end for
    // the first: if the item is still unclaimed, everything claimed before it has been written,
    // `in_flight_` is 0 and a worker may go on.
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return slots_[item].result.has_value(); });
    Result<writer::Prepared> r = std::move(*slots_[item].result);
    slots_[item].result.reset();
    return r;
  }
  // The budget is given back only here and not in `take`, so a result still being written counts
  // as held.
  void written(size_t item) {
    {
      std::lock_guard lock(mutex_);
      in_flight_ -= size_of(item);
    }
    claim_.notify_all();
  }

 private:
  // Only for items in `order_`: std::get throws for a folder or a link.
  uint64_t size_of(size_t item) const { return std::get<ScannedFile>(plan_.items[item].kind).size; }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // With 60 MiB in flight a 4 MiB file is claimed, as the sum is exactly 64 MiB; with 62 MiB
      // in flight it waits for `written`. The test for 0 lets a file through on its own whatever
      // its size, so the queue cannot get stuck.
      claim_.wait(lock, [&] {
        return halt_ || next_ == order_.size() || in_flight_ == 0 ||
               in_flight_ + size_of(order_[next_]) <= AHEAD_BUDGET;
      });
      if (halt_ || next_ == order_.size()) return;
      // Claim and budget change under one hold of the lock, so two workers cannot take the same
      // item or both spend the same room.
      const size_t item = order_[next_++];
      in_flight_ += size_of(item);
      // Reading and compressing run without the lock; holding it would leave one worker active at
      // a time.
      lock.unlock();
      Result<writer::Prepared> r = prepare(plan_.items[item]);
      lock.lock();
      slots_[item].result = std::move(r);
      done_.notify_all();
    }
  }

  // Runs on a worker, so it touches only constant members, the stop flag and `progress_`, which
  // several workers may call at the same moment.
  Result<writer::Prepared> prepare(const ScannedItem& item) const {
    const Source src = TRY(open_source(item.path));
    auto r = writer::prepare_file(item.name, src.fd.get(), src.size, method_.deflate,
                                  method_.level, stop_, progress_);
    if (!r) return fail(std::move(r.error()).context("adding {}", to_text(item.path)));
    return r;
  }

  // The plan, the stop flag and the progress callback are held by reference and must outlive this
  // object, whose threads use them until the destructor has joined them.
  const PackPlan& plan_;
  const Method method_;
  const std::atomic<bool>& stop_;
  const PackProgress& progress_;
  // Item numbers of the files small enough for memory, ascending.
  std::vector<size_t> order_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  // `claim_` wakes workers when budget is freed or the end is called; `done_` wakes the writer
  // when a slot is filled.
  std::condition_variable claim_, done_;
  // Position in `order_`, not an item number. It is guarded by `mutex_`, as are `in_flight_`,
  // `halt_` and the contents of `slots_`.
  size_t next_ = 0;
  uint64_t in_flight_ = 0;
  bool halt_ = false;
  std::vector<std::thread> threads_;
};

// Writes the entries strictly in the plan's order, the order `read_back_index` is later given. An
// early return leaves the cleanup of the workers to the destructor of `ahead`.
Result<void> add_items(writer::PackWriter& w, const PackPlan& plan, Method method, const std::atomic<bool>& stop,
                       const PackProgress& progress) {
  Compressors ahead(plan, method, stop, progress);
  const writer::Progress counted = [&](uint64_t n) { progress(n); };
  for (size_t i = 0; i < plan.items.size(); ++i) {
    if (stop.load(std::memory_order_relaxed)) return fail(Error::of(Stopped{}));
    const ScannedItem& item = plan.items[i];
    if (std::holds_alternative<ScannedFolder>(item.kind)) {
      // A ZIP marks a folder by a slash at the end of its name, so the folder "a/b" is written as
      // "a/b/" with no data.
      TRYC(writer::add_bytes(w, info_of(item, item.name + "/"), "", writer::FOLDER_ATTRIBUTE), "adding {}",
           to_text(item.path));
    } else if (const auto* l = std::get_if<ScannedLink>(&item.kind)) {
      TRYC(writer::add_bytes(w, info_of(item, item.name), l->target, 0), "adding {}", to_text(item.path));
    } else if (ahead.takes(i)) {
      // An error that a worker met surfaces here, so the failure reported is that of the earliest
      // item in the archive, whichever worker failed first.
      const writer::Prepared p = TRY(ahead.take(i));
      TRYC(writer::add_prepared(w, info_of(item, item.name), p), "adding {}", to_text(item.path));
      ahead.written(i);
    } else {
      // Reached by files over IN_MEMORY, and by smaller ones too when no worker could be started.
      const Source src = TRY(open_source(item.path));
      TRYC(writer::add_file(w, info_of(item, item.name), src.fd.get(), src.size, method.deflate,
                            method.level, stop, counted),
           "adding {}", to_text(item.path));
    }
  }
  return {};
}

// Names stay as scanned, without the slash that `add_items` gives to folders; the kind carries
// that instead.
std::vector<ExpectedItem> expected_items(const std::vector<ScannedItem>& items) {
  std::vector<ExpectedItem> out;
  out.reserve(items.size());
  for (const ScannedItem& item : items) {
    ExpectedKind k = ExpectedKind::File;
    if (std::holds_alternative<ScannedFolder>(item.kind)) k = ExpectedKind::Folder;
    if (std::holds_alternative<ScannedLink>(item.kind)) k = ExpectedKind::Link;
    out.push_back({item.name, k, {}});
  }
  return out;
}

// Steps of a write after the working file is created; on failure the
// caller removes it.
Result<uint64_t> write_part(platform::Fd part, const PackPlan& plan, Method method, const std::atomic<bool>& stop,
                            const PackProgress& progress, int& fd_out) {
  // The number alone, with ownership going to the writer on the next line. The caller must use it
  // only after success, when it has been replaced by a released descriptor.
  fd_out = part.get();
  writer::PackWriter w = TRY(writer::open(std::move(part), 0, {}, false));
  TRY(add_items(w, plan, method, stop, progress));
  const uint64_t length = TRYC(writer::finish(w), "writing the archive's index");
  TRYC(w.flush(), "writing the archive's index");
  // Cuts the file at the end of the index. This has to follow the writer's flush, and come before
  // the sync so that the new length reaches the disk as well.
  TRYC(truncate_file(w.fd(), length), "writing the archive's index");
  TRYC(sync_file(w.fd()), "flushing the archive to disk");
  // Compares the index on file with the plan while the archive still has its working name, so a
  // mismatch fails before the rename.
  TRY(read_back_index(w.fd(), plan.part, expected_items(plan.items)));
  struct stat st {};
  if (::fstat(w.fd(), &st) != 0) return fail(Error::last_os_error().context("reading {}", to_text(plan.part)));
  // The writer keeps the descriptor (and its lock) until the rename is done.
  fd_out = TRY(writer::into_file(std::move(w))).release();
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

// A stored file of 1,000 bytes named with 10 counts 10 + 1,000 + 94 = 1,104.
uint64_t estimate_item_bytes(const ScannedItem& item, Method method) {
  return item.name.size() + data_bound(item, method) + 94;
}

uint64_t estimate_archive_bytes(const std::vector<ScannedItem>& items, Method method) {
  uint64_t b = 0;
  for (const ScannedItem& item : items) b += estimate_item_bytes(item, method);
  return b;
}

// Larger than the sum of the estimates, because a ZIP repeats each name in its central directory.
// One stored file of 1,000 bytes with a 10-byte name gives 98 + 20 + 206 + 1,000 = 1,324; no items
// give 98.
uint64_t archive_bound(const std::vector<ScannedItem>& items, Method method) {
  uint64_t b = 98;
  for (const ScannedItem& item : items) b += 2 * item.name.size() + 206 + data_bound(item, method);
  return b;
}

Result<bool> read_signature(int fd, const fs::path& path) {
  uint8_t head[4];
  size_t got = 0;
  // A read may return fewer bytes than asked, so it goes on until four are there or the file ends.
  // pread leaves the descriptor's position alone.
  while (got < sizeof head) {
    ssize_t n =
        platform::retry_eintr([&] { return ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got)); });
    if (n < 0) {
      return fail(Error::last_os_error().context("reading {}", to_text(path)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A run stopped right after creating its working file leaves it empty, so empty counts as a
  // match. One to three bytes do not.
  if (got == 0) return true;
  return got == 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4;
}

Result<bool> looks_like_pack_part(const fs::path& path) {
  platform::Fd fd = TRY(context(platform::open_regular_nofollow(path), "opening {}", to_text(path)));
  return read_signature(fd.get(), path);
}

Result<PackPlan> plan(const fs::path& folder_arg, const fs::path& archive_arg, Method method) {
  PackPlan p;
  std::error_code ec;
  // Resolves links in the argument, so the later comparisons of locations work on the real path.
  p.folder = fs::canonical(folder_arg, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("cannot open the folder {}", to_text(folder_arg)));
  struct stat st {};
  if (::stat(p.folder.c_str(), &st) != 0)
    return fail(Error::last_os_error().context("reading {}", to_text(p.folder)));
  if (!S_ISDIR(st.st_mode))
    return fail("{} is not a folder. pack takes a folder and packs everything inside it", to_text(p.folder));
  TRY(refuse_location(p.folder, static_cast<uint64_t>(st.st_dev)));
  p.archive = TRY(check_archive_path(archive_arg, p.folder));
  if (TRY(path_exists(p.archive)))
    return fail("{} already exists. pack never overwrites a file; choose another name or remove it. Nothing was written",
                to_text(p.archive));
  const PackPaths removal = paths_for(p.folder, p.archive);
  // A partial archive that lost its journal is no pack that --restore can
  // put back: only salvage gets its files out.
  struct stat partial {};
  // Covers only a partial archive that holds bytes. An empty one without a journal goes on to the
  // loop below and is refused there.
  if (!TRY(path_exists(removal.journal)) && ::lstat(removal.partial.c_str(), &partial) == 0 && partial.st_size > 0)
    return fail(
        "a pack that removes its sources was started for {} and is not complete (see {}){}. Nothing was written",
        to_text(p.archive), to_text(removal.partial), lost_journal_advice(removal));
  for (const fs::path& side : {removal.journal, removal.partial})
    if (TRY(path_exists(side)))
      return fail(
          "a pack that removes its sources was started for {} and is not complete (see {}). Run that command again to "
          "finish it, or `kestrune pack --restore {}` to put the files back. Nothing was written",
          to_text(p.archive), to_text(side), to_text(p.archive));
  p.part = fs::path(p.archive.native() + std::string(PART_SUFFIX));
  if (TRY(path_exists(p.part))) {
    auto ours = looks_like_pack_part(p.part);
    // A file that cannot be opened or read counts as foreign too. A match is only noted here,
    // since planning changes nothing; `write` removes it.
    if (!ours || !*ours) return fail(NOT_OURS, to_text(p.part));
    p.leftover_part = true;
  }
  FolderScan s;
  s.root_device = static_cast<uint64_t>(st.st_dev);
  s.root = p.folder;
  std::vector<std::string> names;
  TRY(scan(s, p.folder, names));
  TRY(refuse_problems(s.problems, "so nothing was written"));
  p.items = std::move(s.items);
  p.outside_links = std::move(s.outside_links);
  for (const ScannedItem& item : p.items) {
    if (const auto* f = std::get_if<ScannedFile>(&item.kind)) {
      ++p.files;
      p.file_bytes += f->size;
    } else if (std::holds_alternative<ScannedLink>(item.kind)) {
      ++p.links;
    } else {
      ++p.folders;
    }
  }
  p.archive_bound = archive_bound(p.items, method);
  // A bare file name has an empty parent, which stands for the current directory.
  const fs::path dir = p.archive.parent_path().empty() ? fs::path(".") : p.archive.parent_path();
  p.free = TRY(platform::free_space(dir));
  p.same_drive = platform::same_device(p.folder, dir);
  return p;
}

Result<uint64_t> write(const PackPlan& plan, Method method, const std::atomic<bool>& stop,
                       const PackProgress& progress) {
  if (plan.leftover_part) TRY(remove_leftover(plan.part));
  // O_EXCL refuses anything that took the name after the leftover was removed, so this run writes
  // only into a file it created.
  platform::Fd part(::open(plan.part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!part.valid()) return fail(Error::last_os_error().context("creating {}", to_text(plan.part)));
  TRY(lock_exclusive(part.get(), plan.part));
  int held = -1;
  auto written = write_part(std::move(part), plan, method, stop, progress, held);
  platform::Fd kept(written ? held : -1);  // closes (and unlocks) the working file on every road
  if (!written) {
    best_effort(::unlink(plan.part.c_str()));  // what matters is the error that got here
    return fail(disk_full_error(std::move(written.error())));
  }
  // `plan` checked the name long before, so the rename itself must refuse to replace. A second
  // look at the name then tells an archive that appeared meanwhile from other failures.
  if (auto r = platform::rename_noreplace(plan.part, plan.archive); !r) {
    best_effort(::unlink(plan.part.c_str()));  // the name was not taken by this run
    const auto taken = path_exists(plan.archive);
    if (taken && *taken)
      return fail("{} appeared while the archive was written, and pack never overwrites a file. Nothing was kept",
                  to_text(plan.archive));
    return fail(std::move(r.error())
                    .context("renaming {} to {}. Nothing was kept", to_text(plan.part), to_text(plan.archive)));
  }
  const fs::path dir = plan.archive.parent_path().empty() ? fs::path(".") : plan.archive.parent_path();
  // The new name is an entry of the directory, so that is flushed too; syncing the file alone does
  // not make the rename last through a crash.
  TRY(platform::sync_dir(dir));
  return *written;
}

}  // namespace kestrune::pack
