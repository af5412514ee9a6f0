#include "core/pack/removal_commit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/pack/pack_journal.hpp"

namespace kestrune::pack {

namespace {

using platform::to_string;

platform::FileState file_state(const ItemStamp& s) {
  return platform::FileState{s.size,          s.inode, s.device, s.mtime.sec, s.mtime.nsec, s.ctime.sec,
                             s.ctime.nsec};
}

}  // namespace

kestrune::journal::Identity identity_from_stamp(const ItemStamp& s) {
  return kestrune::journal::Identity{s.size, json::Time{s.mtime.sec, s.mtime.nsec},
                                     json::Time{s.ctime.sec, s.ctime.nsec}, s.inode, s.device};
}

Result<void> commit_batch(PackRun& run, size_t first_entry, size_t first_kept) {
  journal::Journal& j = run.journal;
  const std::optional<uint64_t> valid = std::exchange(j.journal_len, std::nullopt);
  if (!valid) {
    TRY(journal::save(j, run.paths.journal));
    run.unsaved = false;
    return {};
  }

  std::string records;
  for (size_t i = first_entry; i < j.entries.size(); ++i) {
    const uint64_t end = i + 1 < j.entries.size() ? j.entries[i + 1].offset : j.committed_len;
    TRY(journal::write_record(records, journal::Record{journal::Commit{end, j.entries[i]}}));
  }
  for (size_t i = first_kept; i < j.kept.size(); ++i) TRY(journal::write_record(records, journal::Record{j.kept[i]}));

  auto append = [&]() -> Result<void> {
    platform::Fd fd = TRY(platform::open_regular_rw(run.paths.journal));
    TRY(truncate_file(fd.get(), *valid));
    if (::lseek(fd.get(), static_cast<off_t>(*valid), SEEK_SET) < 0) return fail(Error::last_os_error());
    TRY(platform::write_all(fd.get(), records));
    return sync_file(fd.get());
  };
  TRYC(append(), "saving {}", to_string(run.paths.journal));
  j.journal_len = *valid + records.size();
  return {};
}

RemoveOutcome remove_source(const fs::path& folder, std::string_view name, const ItemStamp& stamp) {
  auto removed = platform::remove_if_unchanged(folder, fs::path(std::string(name)), file_state(stamp));
  if (removed) {
    if (*removed) return Removed{};
    return KeptInFolder{"it changed after it was packed", false};
  }
  // A folder on the way that is missing leaves nothing by that name; one
  // that is now a link is not walked through, and the file is reported.
  if (os_errno(removed.error()) == ENOENT) return AlreadyGone{};
  struct stat st {};
  const bool same = ::lstat((folder / std::string(name)).c_str(), &st) == 0 && stamp_of(st) == stamp;
  return KeptInFolder{text::format("it could not be removed: {}", display(removed.error())), same};
}

Result<void> sync_source(const fs::path& folder) {
  TRYC(platform::sync_file_system(folder), "flushing {}", to_string(folder));
  return {};
}

}  // namespace kestrune::pack
