// Links are made at the end of a run, once every file they point to or
// through is in place. Each step finds a link in any of the states an
// interrupted completion leaves and moves it forward; anything else at the
// path is the user's and is never removed.
#include "core/engine/links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "core/engine/commit.hpp"
#include "core/engine/damage.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/open.hpp"
#include "core/fs/files.hpp"
#include "core/fs/lookup.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline engine {

namespace {

constexpr size_t COPY_PIECE = 1048576;
constexpr size_t COMPARE_PIECE = 65536;
// The refusal make_link returns for anything at the link's path that it cannot recognise as a
// state left by an earlier run; whatever is there stays in place.
constexpr std::string_view YOURS = "a file of yours is already there. Move it away, then run again";

// Follows links, so the answer describes the file or folder a path finally leads to. Any failure
// gives nullopt, and callers that need the reason read errno straight afterwards.
std::optional<struct stat> lookup_following(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

ssize_t read_retry(int fd, void* buf, size_t n) {
  ssize_t r;
  r = platform::retry_eintr([&] { return ::read(fd, buf, n); });
  return r;
}

// Fills as much of the buffer as the file gives.
ssize_t read_full(int fd, uint8_t* buf, size_t n) {
  // One read may return fewer bytes than asked for without being at the end, so reading goes on
  // until the buffer is full or read gives 0. same_content relies on this: a count below n then
  // means the file has ended, not that a read was merely short.
  size_t got = 0;
  while (got < n) {
    ssize_t r = read_retry(fd, buf + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

Result<void> make_parents(const fs::path& destination, const std::string& rel) {
  auto parent = platform::parent_of(rel);
  // A link directly in the destination has no parent folder to create.
  if (!parent || parent->empty()) return {};
  return create_folder_beneath(destination, *parent);
}

std::string alternate(const Error& e) { return display(e); }

// The folder that holds the link, reached without following a link below
// the destination, and the link's name in it: the link is made in that
// folder even if a folder on the way is swapped meanwhile.
Result<std::pair<platform::Fd, std::string>> link_folder(const fs::path& destination, const fs::path& rel) {
  auto opened = platform::open_folder_beneath(destination, rel);
  if (opened) return opened;
  std::optional<int> no = os_errno(opened.error());
  // Both errors can mean that a link stands where a folder was expected. If check_parent_chain
  // finds that link, the message names it; otherwise the original error is returned unchanged.
  if (no && (*no == ELOOP || *no == ENOTDIR))
    if (auto chain = check_parent_chain(destination, rel.native()))
      return fail("'{}' is a link, and this one would be created through it", *chain);
  return opened;
}

// Device and inode number identify the folder itself, not its path, so two calls on the same path
// differ once another folder, or a link to another folder, has taken its place.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const fs::path& p) {
  auto st = lookup_following(p);
  if (!st) return std::nullopt;
  return std::make_pair(st->st_dev, st->st_ino);
}

// Copies the target into the part file, then moves it to the link's name.
Result<void> copy_for_hard_link(const fs::path& full, const fs::path& target_full, const fs::path& part) {
  // A part file already here is removed only if it could be a stopped copy of this target: a
  // regular file, not another name of the target, whose bytes are the start of the target's. With
  // a 10-byte target, a part holding its first 4 bytes is removed and copied afresh, while 4
  // different bytes end in the refusal.
  if (auto st = platform::lstat_of(part)) {
    bool unfinished = S_ISREG(st->st_mode) && !platform::same_file_by_lookup(part, target_full) &&
                      same_content(part, target_full, false);
    if (!unfinished)
      return fail(
          "{} is in the way of the copy made for this hard link, and it does not hold the start of {}. Move "
          "it, then run the extraction again",
          part, target_full);
    if (auto removed = platform::remove_made_file(part, platform::file_id_of(*st)); !removed)
      return fail(std::move(removed.error()).context("removing the unfinished copy {}", part));
  }
  int raw;
  // O_EXCL makes the open fail if the name exists, so the copy is written only into a file created
  // here, never into one that appeared after the check above.
  raw = platform::retry_eintr(
      [&] { return ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); });
  if (raw < 0) return fail(wrap_create_error(part, Error::last_os_error()));
  platform::Fd out(raw);
  // Taken while the descriptor is open, because the clean-up below runs after it is closed and has
  // to say which file it means.
  const platform::FileId made = platform::file_id(out.get()).value_or(platform::FileId{});

  // Gathered in a lambda so that every failure while copying passes through the one clean-up that
  // closes and removes the part file.
  auto copy = [&]() -> Result<void> {
    platform::Fd in(::open(target_full.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return fail(Error::last_os_error());
    std::vector<uint8_t> buf(COPY_PIECE);
    for (;;) {
      ssize_t n = read_retry(in.get(), buf.data(), buf.size());
      if (n < 0) return fail(Error::last_os_error());
      if (n == 0) break;
      TRY(platform::write_all(out.get(), std::span<const uint8_t>(buf.data(), static_cast<size_t>(n))));
    }
    int r;
    // The data is flushed before the rename, so that the final name does not come to stand for a
    // file whose bytes never reached the disk.
    r = platform::retry_eintr([&] { return ::fsync(out.get()); });
    if (r != 0) return fail(Error::last_os_error());
    return {};
  };
  if (auto r = copy(); !r) {
    out.reset();
    (void)platform::remove_made_file(part, made);
    return fail(std::move(r.error()).context("copying {} to {}", target_full, part));
  }
  out.reset();
  // The link's name is taken only while nothing is there. The result of removing the part file is
  // ignored, so the error reported is the one from the rename.
  if (auto r = platform::rename_noreplace(part, full); !r) {
    (void)platform::remove_made_file(part, made);
    return fail(std::move(r.error()).context(
        "a file appeared at {} while the copy was being made, so it was left in place. Run again", full));
  }
  auto st = lookup_following(target_full);
  if (!st) return fail(Error::last_os_error().context("setting the permissions of {}", full));
  int r;
  // A hard link would share the target's mode, so the copy is given it too. The mask drops the
  // file type bits: 0100644 becomes 0644.
  r = platform::retry_eintr([&] { return ::chmod(full.c_str(), st->st_mode & 07777); });
  if (r != 0) return fail(Error::last_os_error().context("setting the permissions of {}", full));
  return {};
}

}  // namespace

// Recognises an empty regular file with a single name at the path, beside a part file of exactly
// the expected size. Only sizes are compared here, so make_link also compares the content before
// it removes anything. An unknown size gives false.
bool check_part_file(const fs::path& path, const platform::FileState& found, bool found_regular, uint32_t found_links,
                     std::optional<uint64_t> size) {
  if (!size || !found_regular || found.size != 0 || found_links >= 2) return false;
  auto st = platform::lstat_of(side_path(path, PART_SUFFIX));
  return st && S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) == *size;
}

// With exact, both files must hold the same bytes; without it, a only has to be the start of b.
// Failing to open or read either one counts as different, which leads the callers to refuse
// instead of removing a file.
bool same_content(const fs::path& a, const fs::path& b, bool exact) {
  // Regular files reached beneath the held destination, no link followed:
  // a comparison never reads a file outside it.
  auto ra = platform::open_regular_nofollow(a);
  auto rb = platform::open_regular_nofollow(b);
  if (!ra || !rb) return false;
  platform::Fd fa = std::move(*ra), fb = std::move(*rb);
  struct stat sa, sb;
  if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0) return false;
  // Settles most mismatches without reading. For a of 4 bytes and b of 10, the exact comparison
  // ends here, while the other goes on to compare the first 4 bytes.
  if (exact ? sa.st_size != sb.st_size : sa.st_size > sb.st_size) return false;
  std::vector<uint8_t> pa(COMPARE_PIECE), pb(COMPARE_PIECE);
  for (;;) {
    ssize_t n = read_full(fa.get(), pa.data(), pa.size());
    if (n < 0) return false;
    if (n == 0) break;
    ssize_t m = read_full(fb.get(), pb.data(), static_cast<size_t>(n));
    if (m != n || !std::equal(pa.begin(), pa.begin() + n, pb.begin())) return false;
    // A piece shorter than the buffer is the last one of a. When the length is a multiple of the
    // buffer size, the loop ends on the empty read instead.
    if (static_cast<size_t>(n) < pa.size()) break;
  }
  if (!exact) return true;
  uint8_t one;
  // The sizes were equal when looked at, but b may have grown since, so it must also be at its end
  // now.
  return read_retry(fb.get(), &one, 1) == 0;
}

// Runs the given step on each link and carries on after a failure, so that one error covers them
// all. Flushing happens only when no link failed.
Result<void> make_links(const std::vector<journal::Link>& links, const fs::path& destination, const LinkStep& step) {
  std::vector<std::pair<const journal::Link*, Error>> failures;
  // A destination that is no longer the folder it was when the first link
  // was made is not where these links belong.
  const auto identity = folder_identity(destination);
  for (const journal::Link& link : links) {
    // Checked again before each link, since the steps work from the destination's path. If the
    // folder could not be looked up at the start there is nothing to compare with, and the check
    // is skipped.
    if (identity && folder_identity(destination) != identity) {
      failures.emplace_back(&link, Error(text::format("{} was replaced by another folder or a link while the links "
                                                      "were being made, so no link is made in it",
                                                      destination)));
      continue;
    }
    if (auto r = step(link); !r) failures.emplace_back(&link, std::move(r.error()));
  }
  if (!failures.empty()) {
    std::string text = failures.size() == 1
                           ? std::string("1 link could not be created or flushed:")
                           : text::format("{} links could not be created or flushed:", failures.size());
    // At most ten failures are spelled out: 13 of them give ten lines and "and 3 more".
    for (size_t i = 0; i < failures.size() && i < 10; ++i) {
      const journal::Link& l = *failures[i].first;
      text += text::format("\n  '{}' ({} to '{}'): {}", l.path, l.hard ? "hard link" : "symbolic link", l.target,
                           alternate(failures[i].second));
    }
    if (failures.size() > 10) text += text::format("\n  and {} more", failures.size() - 10);
    return fail(Error(std::move(text)));
  }
  if (links.empty()) return {};
  if (auto r = platform::sync_file_system(destination); !r)
    return fail(std::move(r.error()).context("flushing {}", destination));
  // Collects the folders from each link's parent up to the destination: for a/b/l these are a/b, a
  // and the destination itself. Those on another device are not covered by the sync above and are
  // flushed one by one.
  std::set<fs::path> flush_set;
  for (const journal::Link& l : links) {
    std::optional<std::string> p = l.path.native();
    while ((p = platform::parent_of(*p)) && !p->empty()) flush_set.insert(destination / *p);
    flush_set.insert(destination);
  }
  for (const fs::path& folder : flush_set)
    if (!same_device(folder, destination)) TRY(sync_dir(folder));
  return {};
}

journal::Link hard_link_of(const archive::UnitEntry& entry) {
  journal::Link l{fs::path(entry.path), fs::path(entry.hard_link_target), true};
  if (entry.mtime) l.mtime = entry.mtime->sec;
  l.mode = entry.mode;
  return l;
}

// Can be run again after a stop. A finished hard link, or a copy standing in for one, returns at
// once; a symbolic link with the right target is made anew; anything unrecognised at the path is
// refused.
Result<void> make_link(const fs::path& destination, const journal::Link& link) {
  // Comes before the lookups below, which would themselves pass through a link in a parent folder.
  if (auto chain = check_parent_chain(destination, link.path.native()))
    return fail("'{}' is a link, and this one would be created through it", *chain);
  const fs::path full = destination / link.path;
  const fs::path target_full = destination / link.target;
  const fs::path part = side_path(full, PART_SUFFIX);

  if (auto st = platform::lstat_of(full)) {
    if (S_ISDIR(st->st_mode)) return fail("a folder already exists at this location");
    auto target_st = platform::lstat_of(target_full);
    std::optional<uint64_t> target_size;
    // Stays unset when the target is missing, and check_part_file then answers false.
    if (target_st) target_size = static_cast<uint64_t>(target_st->st_size);
    if (link.hard) {
      if (check_part_file(full, platform::file_state_of(*st), S_ISREG(st->st_mode), static_cast<uint32_t>(st->st_nlink),
                          target_size) &&
          same_content(part, target_full, true)) {
        // The state seen above is passed along, so a file that changed in the meantime is kept and
        // refused. After a removal, control falls through to making the link.
        bool removed = TRY(platform::remove_if_unchanged(destination, link.path, platform::file_state_of(*st)));
        if (!removed) return fail(YOURS);
      } else if (S_ISREG(st->st_mode)) {
        auto a = lookup_following(full);
        auto b = lookup_following(target_full);
        // Same device and inode: the hard link was already made.
        if (a && b && a->st_dev == b->st_dev && a->st_ino == b->st_ino) return {};
        // Equal bytes count as done as well, because that is what copy_for_hard_link leaves where
        // hard links cannot be made.
        if (same_content(full, target_full, true)) return {};
        return fail(YOURS);
      } else {
        return fail(YOURS);
      }
    } else {
      auto again = platform::lstat_of(full);
      if (!again || !S_ISLNK(again->st_mode)) return fail(YOURS);
      // readlink cuts a long target without an error, so the buffer has one spare byte. For a size
      // of 5 it holds 6: a result of 5 is complete, while 6 means the link changed after the
      // lookup.
      std::string content(static_cast<size_t>(again->st_size) + 1, '\0');
      ssize_t n = ::readlink(full.c_str(), content.data(), content.size());
      if (n < 0 || static_cast<size_t>(n) != content.size() - 1) return fail(YOURS);
      content.resize(static_cast<size_t>(n));
      if (content != link.target.native()) return fail(YOURS);
    }
  }

  TRY(make_parents(destination, link.path.native()));

  if (link.hard) {
    if (auto chain = check_parent_chain(destination, link.target.native()))
      return fail("'{}' is a link, and the target would be reached through it", *chain);
    auto linked = [&]() -> Result<void> {
      auto [from_dir, from_name] = TRY(platform::open_folder_beneath(destination, link.target));
      auto [to_dir, to_name] = TRY(platform::open_folder_beneath(destination, link.path));
      // With flags 0, a symbolic link at the target's own name is linked itself, not followed.
      if (::linkat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str(), 0) != 0)
        return fail(Error::last_os_error());
      return {};
    }();
    if (linked) return {};
    const Error& e = linked.error();
    if (io_kind(e) == IoKind::AlreadyExists)
      return fail(Error(e).context(
          "a file appeared at {} while the link was being made, so it was left in place. Run again", full));
    std::optional<int> no = os_errno(e);
    // These errors can mean that hard links are unsupported here, so the content is copied
    // instead. Others, such as EXDEV, are reported.
    if (no && (*no == EPERM || *no == ENOSYS || *no == EOPNOTSUPP)) return copy_for_hard_link(full, target_full, part);
    return fail(Error(e).context("linking {} to {}", full, target_full));
  }

  auto [dir, name] = TRY(link_folder(destination, link.path));
  struct stat st;
  // symlinkat does not replace an existing name, so a matching link from an earlier run has to go
  // first. ENOENT means the name is already free.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return fail(Error::last_os_error());
  } else if (errno != ENOENT) {
    return fail(Error::last_os_error());
  }
  if (::symlinkat(link.target.c_str(), dir.get(), name.c_str()) != 0) return fail(Error::last_os_error());
  return {};
}

// The step for a shared destination. It never removes anything: complete_extraction has already
// skipped links that are in place and moved aside the files in the way.
Result<void> make_symlink_at(const fs::path& destination, const journal::Link& link) {
  if (link.hard) return fail("a hard link is not made in a folder that is in use");
  if (auto chain = check_parent_chain(destination, link.path.native()))
    return fail("'{}' is a link, and this one would be created through it", *chain);
  TRY(make_parents(destination, link.path.native()));
  const fs::path full = destination / link.path;
  auto [dir, name] = TRY(link_folder(destination, link.path));
  if (::symlinkat(link.target.c_str(), dir.get(), name.c_str()) != 0) {
    // Something took the name after that, so the error carries the full path as InTheWay instead
    // of a bare system error.
    if (errno == EEXIST) return fail(Error::of(InTheWay{full}));
    return fail(Error::last_os_error());
  }
  return {};
}

}  // namespace kestrune::inline engine
