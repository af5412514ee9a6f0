/*
 * Tests platform::OutputRoot against real temporary folders: a root is opened through open_root,
 * and names beneath it are then reached by relative path. The tests make folders and recognise
 * them later, swap a folder after its descriptor has left the cache, and give an unnamed file a
 * name without replacing one that exists.
 */
#include "core/fs/output_root.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/support.hpp"

using namespace kestrune;

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

platform::OutputRoot open_root(const fs::path& p) {
  auto root = platform::OutputRoot::open(p);
  // Two layers are checked before unwrapping: an error, or a success that holds no root, which the
  // message reports as unavailable.
  EXPECT_TRUE(root && *root) << (root ? "unavailable here" : display(root.error()));
  return std::move(**root);
}

TEST(OutputRoot, FoldersAreMadeAndKnownAgain) {
  TempDir dir;
  platform::OutputRoot root = open_root(dir.path());
  std::vector<std::string> created;
  auto fd = root.folder("a/b/c", true, &created);
  ASSERT_TRUE(fd && *fd) << (fd ? "absent" : display(fd.error()));
  EXPECT_EQ(created, (std::vector<std::string>{"a", "a/b", "a/b/c"}));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  // With creation off, a missing folder is a success that holds nothing rather than an error.
  auto absent = root.folder("x/y", false);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_EQ(*root.kind_beneath("a/b"), platform::FolderKind::folder);
  EXPECT_EQ(*root.kind_beneath("a/none"), platform::FolderKind::missing);
  EXPECT_TRUE(root.made_trusted("a/b").has_value());
  EXPECT_FALSE(root.made_trusted("x").has_value());
}

// More folders than the cache holds: the least used are closed, and one
// opened again is checked against what it was.
TEST(OutputRoot, CacheStaysBoundedAndAReplacedFolderIsRefused) {
  TempDir dir;
  for (int i = 0; i < 70; ++i) fs::create_directories(dir / ("f" + std::to_string(i)));
  platform::OutputRoot root = open_root(dir.path());
  // Opening in index order makes f0 and f1 the least recently used.
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(root.folder("f" + std::to_string(i), false));
  EXPECT_LE(root.cached(), platform::MAX_CACHED_FOLDERS);
  // f0 was evicted: another folder in its place is told by its identity.
  fs::rename(dir / "f0", dir / "old");
  // The first f0 still exists as old, so its inode number cannot be given to this new folder.
  fs::create_directories(dir / "f0");
  auto again = root.folder("f0", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().own_kind(), IoKind::InvalidData);
  EXPECT_EQ(again.error().message(), "f0");
  // A link where a folder was is no folder.
  fs::remove(dir / "f1");
  fs::create_directory_symlink(dir / "old", dir / "f1");
  auto link = root.folder("f1", false);
  ASSERT_FALSE(link);
  EXPECT_EQ(os_errno(link.error()), ENOTDIR);
}

TEST(OutputRoot, UnnamedFileIsNamedOnlyWhereNothingIs) {
  TempDir dir;
  write_file(dir / "taken", "theirs");
  platform::OutputRoot root = open_root(dir.path());
  auto fd = root.create_tmpfile_in("");
  ASSERT_TRUE(fd) << display(fd.error());
  ASSERT_EQ(::write(fd->get(), "mine", 4), 4);
  auto clash = root.link_tmpfile_at("taken", fd->get());
  ASSERT_FALSE(clash);
  EXPECT_EQ(io_kind(clash.error()), IoKind::AlreadyExists);
  EXPECT_EQ(read_file(dir / "taken"), "theirs");
  // The refused link left the descriptor usable, so the same four bytes can still be given a free
  // name.
  ASSERT_TRUE(root.link_tmpfile_at("new", fd->get()));
  EXPECT_EQ(read_file(dir / "new"), "mine");
  EXPECT_EQ(platform::proc_fd_path(7), "/proc/self/fd/7");
}

}  // namespace
