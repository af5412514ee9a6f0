/*
 * Builds the stopped state by running the pack's own writer and journal code rather than faking
 * its bytes. The folder is listed and sorted, the journal's header and folder records are filled,
 * and files are appended to a new partial archive. The flush, the journal, the state record and
 * the removal of sources follow in that order. Checks are EXPECT, as gtest's ASSERT needs a
 * function returning void.
 */
#include "support/stopped_pack.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "core/pack/pack_journal.hpp"
#include "core/pack/writer.hpp"
#include "core/records/state.hpp"

namespace testing_support {

namespace fs = std::filesystem;
using namespace kestrune;

namespace {

std::optional<int64_t> seconds(const struct stat& st) { return st.st_mtim.tv_sec; }

kestrune::journal::Identity identity(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_size),
          {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)},
          {st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec)},
          static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_dev)};
}

}  // namespace

StoppedPack make_stopped_pack(const fs::path& folder_given, const fs::path& archive_given, size_t committed,
                              size_t past, bool deflate, bool remove_committed) {
  // canonical throws on a missing path, so the folder must exist. The archive need not: just its
  // parent is resolved and the file name put back.
  const fs::path folder = fs::canonical(folder_given);
  const fs::path absolute = fs::absolute(archive_given);
  const fs::path archive = fs::canonical(absolute.parent_path()) / absolute.filename();
  StoppedPack out{pack::paths_for(folder, archive), {}, {}, {}};
  std::vector<std::string> files;
  std::vector<std::string> folders;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(e.path(), folder).string();
    if (e.is_directory()) folders.push_back(name);
    else if (e.is_regular_file()) files.push_back(name);
  }
  // Directory iteration has no set order; sorting decides which files count as committed.
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  EXPECT_LE(committed + past, files.size());

  // Read before any removal, since deleting a file changes its folder's modification time.
  struct stat self {};
  ::stat(folder.c_str(), &self);
  pack::journal::Journal& j = out.journal;
  j.kind = "kestrune-pack";
  j.version = 2;
  j.id = pack::new_pack_id();
  j.source = folder;
  j.source_id = {static_cast<uint64_t>(self.st_ino), static_cast<uint64_t>(self.st_dev)};
  j.own = pack::journal::Own{self.st_mode, seconds(self)};
  j.archive = archive;
  j.method = deflate ? "deflate" : "store";
  j.level = deflate ? 6 : 0;
  for (const std::string& f : folders) {
    struct stat st {};
    ::stat((folder / f).c_str(), &st);
    j.folders.push_back({f, st.st_mode, seconds(st)});
  }

  // O_EXCL makes this fail when a partial archive is already there.
  platform::Fd partial(::open(out.paths.partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  EXPECT_TRUE(partial.valid());
  auto w = pack::writer::open(std::move(partial), 0, {}, false);
  EXPECT_TRUE(w);
  std::atomic<bool> stop{false};
  for (size_t i = 0; i < committed + past; ++i) {
    const fs::path p = folder / files[i];
    struct stat st {};
    ::lstat(p.c_str(), &st);
    platform::Fd in(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    const archive::Time mtime{st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
    EXPECT_TRUE(pack::writer::add_file(*w, {mtime, files[i], st.st_mode}, in.get(), static_cast<uint64_t>(st.st_size),
                                       deflate, 6, stop, pack::writer::no_progress));
    // With committed 2 and past 1, files 0 and 1 reach the journal and file 2 is just written:
    // committed_len stays at the offset after file 1, short of what the writer has appended.
    if (i >= committed) {
      out.past.push_back(files[i]);
      continue;
    }
    const pack::writer::CentralEntry& c = w->entries().back();
    j.entries.push_back({c.name, false, c.offset, c.method, c.compressed, c.size, c.crc, st.st_mode, seconds(st),
                         c.zip64, identity(st)});
    j.committed_len = w->next_offset();
    out.committed.push_back(files[i]);
  }
  EXPECT_TRUE(w->flush());
  EXPECT_TRUE(pack::journal::save(j, out.paths.journal));
  EXPECT_TRUE(state::save_pack_record(archive, folder, j.id));
  // Last, because the loop above opens and stats the sources by path. Emptied folders stay.
  if (remove_committed)
    for (const std::string& f : out.committed) fs::remove(folder / f);
  return out;
}

}  // namespace testing_support
