// The end of a committed batch whose removals a crash may have cut short.
#include <sys/stat.h>

#include <cerrno>

#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/pack/pack_journal.hpp"
#include "core/pack/packed_read_back.hpp"
#include "core/pack/partial_archive.hpp"
#include "core/pack/removal_check.hpp"
#include "core/pack/removal_commit.hpp"

namespace kestrune::pack {

namespace {

using platform::to_string;

// The file as it was when it was packed: only that file may be removed.
ItemStamp packed_stamp(const kestrune::journal::Identity& id) {
  return ItemStamp{{id.mtime.seconds, id.mtime.nanos}, {id.ctime.seconds, id.ctime.nanos}, id.size, id.file, id.volume};
}

}  // namespace

Result<void> check_archive_holds_journal(PackRun& run) {
  const PackPaths& paths = run.paths;
  if (run.unsaved) {
    TRY(journal::save(run.journal, paths.journal));
    run.unsaved = false;
  }
  TRY(run.writer.flush());
  TRY(cut_to_length(run.writer.fd(), paths.partial, run.writer.next_offset()));
  // A run killed after writing a batch may have left the archive or the
  // journal that names the batch unflushed: both go to disk before any of
  // its files is removed, or a power cut could keep the removals alone.
  TRYC(sync_file(run.writer.fd()), "flushing the archive to disk");
  TRY(journal::flush(paths.journal));
  // What an earlier run committed may have changed on the drive since: no
  // more is removed over a copy that no longer reads back.
  TRY(refuse_damaged(run.writer.fd(), paths, run.journal));

  std::vector<journal::Kept> kept;
  FolderChainCheck chain{paths.source, {}};
  for (size_t i = 0; i < run.journal.entries.size(); ++i) {
    const journal::Entry& e = run.journal.entries[i];
    const fs::path file = paths.source / e.name;
    // A crash while the file was being removed left it under its taken name.
    if (auto settled = settle_taken(paths.source, e.name, packed_stamp(e.source), i)) {
      if (const auto* k = std::get_if<KeptInFolder>(&*settled)) {
        kept.push_back({e.name, k->why, k->same});
        continue;
      }
    }
    if (!path_exists(file).value_or(true)) continue;
    if (!folder_chain_intact(chain, e.name)) {
      kept.push_back({e.name, "its folder is now a link", false});
      continue;
    }
    auto outcome = verify_entry(run.writer.fd(), e, file, packed_stamp(e.source));
    if (!outcome)
      return fail(
          std::move(outcome.error())
              .context("{} does not hold what its journal says. Nothing more was removed", to_string(paths.partial)));
    if (const auto* reason = std::get_if<KeepReason>(&*outcome)) {
      kept.push_back({e.name, reason->why, false});
      continue;
    }
    const auto* verified = std::get_if<Verified>(&*outcome);
    if (!verified) continue;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
      kept.push_back({e.name, "it has another hard link", true});
      continue;
    }
    const RemoveOutcome removed = remove_source(paths.source, e.name, verified->stamp, i);
    if (const auto* k = std::get_if<KeptInFolder>(&removed)) kept.push_back({e.name, k->why, k->same});
  }
  TRY(sync_source(paths.source));

  run.journal.kept = std::move(kept);
  TRY(run.writer.flush());
  TRY(run.writer.seek(run.writer.next_offset()));
  return journal::save(run.journal, paths.journal);
}

}  // namespace kestrune::pack
