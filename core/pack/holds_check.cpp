// The end of a committed batch whose removals a crash may have cut short.
#include <sys/stat.h>

#include <cerrno>

#include "core/fs/platform.hpp"
#include "core/pack/pack_journal.hpp"
#include "core/pack/packed_read_back.hpp"
#include "core/pack/partial_archive.hpp"
#include "core/pack/removal_check.hpp"

namespace kestrune::pack {

namespace {

using platform::to_string;

// The file as it was when it was packed: only that file may be removed.
ItemStamp packed_stamp(const kestrune::journal::Identity& id) {
  return ItemStamp{{id.mtime.seconds, id.mtime.nanos}, {id.ctime.seconds, id.ctime.nanos}, id.size, id.file, id.volume};
}

platform::FileState file_state(const ItemStamp& s) {
  return {s.size, s.inode, s.device, s.mtime.sec, s.mtime.nsec, s.ctime.sec, s.ctime.nsec};
}

// Removes the file only while it is the one that was compared; a reason
// when it stays.
std::optional<journal::Kept> remove_compared(const fs::path& source, const std::string& name, const ItemStamp& stamp) {
  auto removed = platform::remove_if_unchanged(source, name, file_state(stamp));
  if (removed && *removed) return std::nullopt;
  if (removed) return journal::Kept{name, "it changed after it was packed", false};
  const int err = os_errno(removed.error()).value_or(0);
  if (err == ENOENT || err == ENOTDIR) return std::nullopt;
  struct stat st {};
  const bool same = ::lstat((source / name).c_str(), &st) == 0 && stamp_of(st) == stamp;
  return journal::Kept{name, "it could not be removed: " + display(removed.error()), same};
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

  std::vector<journal::Kept> kept;
  FolderChainCheck chain{paths.source, {}};
  for (const journal::Entry& e : run.journal.entries) {
    const fs::path file = paths.source / e.name;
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
    if (auto why = remove_compared(paths.source, e.name, verified->stamp)) kept.push_back(std::move(*why));
  }
  TRYC(platform::sync_file_system(paths.source), "flushing {}", to_string(paths.source));

  run.journal.kept = std::move(kept);
  TRY(run.writer.flush());
  TRY(run.writer.seek(run.writer.next_offset()));
  return journal::save(run.journal, paths.journal);
}

}  // namespace kestrune::pack
