// The replace policies and their holding folder. See replace.hpp.
#include "core/engine/replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/base/display_text.hpp"
#include "core/base/text.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/links.hpp"
#include "core/engine/open.hpp"
#include "core/fs/files.hpp"
#include "core/fs/lookup.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal.hpp"

namespace kestrune::inline engine::replace {

namespace {

// The components of a relative path, "" and "." left out.
std::vector<std::string> components(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  // The bound is <= so that the piece after the last slash is also visited. For "a//b/" the pieces
  // are "a", "", "b" and "", and the two empty ones are dropped. ".." is kept as an ordinary
  // component.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view c = rel.substr(i, j - i);
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

// A count larger than the number of parts is cut down to it, and a count of 0 gives an empty
// string.
std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// What is at `path`, reached beneath the held destination (platform::open_parent);
// nothing when the name or a folder on the way is missing, a failure when the
// walk is refused.
Result<std::optional<struct stat>> look_up(const fs::path& path) {
  auto st = platform::lstat_beneath(path);
  if (st) return std::optional<struct stat>(*st);
  // An error that carries no system error number becomes 0 here, so it is reported as a failure
  // and never mistaken for a missing name.
  const int e = os_errno(st.error()).value_or(0);
  if (e == ENOENT) return std::optional<struct stat>();
  return fail(std::move(st.error()));
}

// A refused walk counts as free: the rename that follows reports it.
bool exists_beneath(const fs::path& path) {
  auto st = look_up(path);
  return st && *st;
}

// Makes the folder `at` unless one is there, in its parent as open_parent reaches it.
Result<void> make_folder(const fs::path& at) {
  auto [dir, name] = TRY(platform::open_parent(at));
  // Creating first and looking only after EEXIST leaves no gap in which a name could appear
  // between a check and the creation.
  if (::mkdirat(dir.get(), name.c_str(), 0777) == 0) return {};
  const int e = errno;
  if (e != EEXIST) return fail(Error::from_errno(e));
  struct stat st;
  // The look does not follow links, so a link that points to a folder ends in ENOTDIR just like a
  // file. Otherwise later steps would go on through the link.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(Error::from_errno(ENOTDIR));
}

// Creates the folders of `rel_dir` below `base`, mode 0o777 before the umask.
// A failure names `shown`, the folder the caller wanted.
Result<void> make_folders(const fs::path& base, std::string_view rel_dir, const fs::path& shown) {
  // With rel_dir "a/b" this makes base/a, then base/a/b. An empty rel_dir makes nothing, so `base`
  // itself must exist already. Folders made before a failure are left in place.
  fs::path at = base;
  for (const std::string& c : components(rel_dir)) {
    at /= c;
    TRYC(make_folder(at), "creating {}", shown);
  }
  return {};
}

// The parent of a normalised relative path ("" at the top).
std::string parent_rel(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  // "a/b/c" gives "a/b" and "c" gives "". Only the last slash is looked at, so a trailing slash
  // would yield the folder's own path, which is why the input must be normalised.
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

Error flushing_error(Error cause) { return engine::fixed_context(std::move(cause), "flushing moved files to disk"); }

// Called once after a batch of renames rather than after each one. The holding folder lies inside
// the destination, so both ends of a move are covered by the same call.
Result<void> flush_destination(const fs::path& destination) {
  auto r = platform::sync_file_system(destination);
  if (!r) return fail(flushing_error(std::move(r.error())));
  return {};
}

// Creates the holding folder unless it exists; other failures: "creating {}".
Result<void> create_holding_folder(const fs::path& holding) {
  auto [dir, name] = TRYC(platform::open_parent(holding), "creating {}", holding);
  // EEXIST says only that the name is taken, possibly by a file or a link. Callers must therefore
  // check with is_folder_nofollow before moving anything into it.
  if (::mkdirat(dir.get(), name.c_str(), 0777) == 0 || errno == EEXIST) return {};
  return fail(Error::last_os_error().context("creating {}", holding));
}

// A failed look-up also answers false, so callers treat a folder they cannot examine like one that
// is not there.
bool is_folder_nofollow(const fs::path& p) {
  auto st = look_up(p);
  return st && *st && S_ISDIR((*st)->st_mode);
}

// The names of an open folder, "." and ".." left out.
Result<std::vector<std::string>> list_names(int dir_fd) {
  // closedir closes the descriptor given to fdopendir, so a duplicate is handed over and the
  // caller's descriptor stays open. The two share one read position, which is why the stream is
  // rewound before reading.
  const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return fail(Error::last_os_error());
  DIR* d = ::fdopendir(dup_fd);
  if (!d) {
    const int e = errno;
    ::close(dup_fd);
    return fail(Error::from_errno(e));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it has
    // to be zero before each call.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      // Saved before closedir, which may change errno.
      const int e = errno;
      ::closedir(d);
      if (e != 0) return fail(Error::from_errno(e));
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  return names;
}

// Opens relative to a descriptor and refuses a link in the last component, so a walk built on it
// cannot be led outside the tree by a swapped name. Depending on the system a link shows up as
// ELOOP or ENOTDIR, and remove_tree_at handles both.
Result<platform::Fd> open_folder_at(int parent, const std::string& name) {
  int fd;
  fd = platform::retry_eintr(
      [&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return fail(Error::last_os_error());
  return platform::Fd(fd);
}

// Removes `name` of the open folder `parent` and, for a folder, everything in
// it. Links are removed themselves; nothing is reached through one, and a
// folder of another file system (a mount point) is not entered.
Result<void> remove_tree_at(int parent, const std::string& name, uint64_t parent_device) {
  // A name that is gone counts as removed, here and at each unlink below, so a removal that was
  // interrupted can simply be run again.
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::last_os_error());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return fail(Error::last_os_error());
    return {};
  }
  // The caller passes the device of the open parent. Children are later checked against this
  // folder's own device, which equals it once this test has passed, so the whole walk stays on one
  // file system.
  if (static_cast<uint64_t>(st.st_dev) != parent_device)
    return fail("{} is a mount point, which no file moved aside can be", name);
  auto dir = open_folder_at(parent, name);
  if (!dir) {
    const int e = os_errno(dir.error()).value_or(0);
    if (e == ENOENT) return {};
    // Swapped for a link or a file since the look-up: remove that name itself.
    if (e == ELOOP || e == ENOTDIR) {
      if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return fail(Error::last_os_error());
      return {};
    }
    return fail(std::move(dir.error()));
  }
  // The names are collected before anything is deleted, so the deletions cannot disturb a listing
  // in progress. One descriptor per level stays open during the recursion.
  const std::vector<std::string> names = TRY(list_names(dir->get()));
  for (const std::string& child : names) TRY(remove_tree_at(dir->get(), child, static_cast<uint64_t>(st.st_dev)));
  // This succeeds only on an empty folder. Something added after the listing makes it fail and be
  // reported, rather than being deleted unseen.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(Error::last_os_error());
  return {};
}

// The walk of remove_empty_folders below an open parent.
Result<bool> remove_empty_at(int parent, const std::string& name) {
  // Works from the deepest folder upwards, because a folder can only turn out empty once its
  // subfolders were tried. With an empty folder "a" and a file "b/f" below it, "a" is removed, "b"
  // stays and the result is false.
  platform::Fd dir = TRY(open_folder_at(parent, name));
  const std::vector<std::string> names = TRY(list_names(dir.get()));
  bool empty = true;
  for (const std::string& child : names) {
    struct stat st;
    // Links are looked at themselves, so a link to a folder counts as content and keeps its parent
    // in place.
    if (::fstatat(dir.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os_error());
    if (S_ISDIR(st.st_mode)) {
      // A subfolder that stays does not end the loop: its siblings are still cleared of empty
      // folders.
      if (!TRY(remove_empty_at(dir.get(), child))) empty = false;
    } else {
      empty = false;
    }
  }
  if (!empty) return false;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return fail(Error::last_os_error());
  return true;
}

// Removes what is at `path` unless it is a folder, reached as open_parent reaches it.
Result<void> remove_non_folder(const fs::path& path) {
  auto [dir, name] = TRY(platform::open_parent(path));
  struct stat st;
  // A look-up that fails for whatever reason is treated as nothing to remove. A folder is left
  // standing, and the rename that put_back tries next has to report it.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return {};
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(Error::last_os_error());
  return {};
}

// Whether both are regular files (not followed) with the same bytes.
bool same_content(const fs::path& held, const fs::path& target) {
  // Each failure in this function answers false. put_back then treats the files as different and
  // keeps both, so an unreadable file never leads to one of them being replaced.
  auto a = platform::open_regular_nofollow(held);
  auto b = platform::open_regular_nofollow(target);
  if (!a || !b) return false;
  struct stat sa, sb;
  if (::fstat(a->get(), &sa) != 0 || ::fstat(b->get(), &sb) != 0) return false;
  // Different sizes settle the question without reading any content.
  if (sa.st_size != sb.st_size) return false;
  constexpr size_t BLOCK = 65536;
  std::vector<char> x(BLOCK), y(BLOCK);
  auto read_some = [](int fd, char* buf, size_t n) -> ssize_t {
    ssize_t r;
    r = platform::retry_eintr([&] { return ::read(fd, buf, n); });
    return r;
  };
  // A single read may return fewer bytes than asked for. If the first file yields 4096 bytes, the
  // second is read until it has given 4096 as well or has ended, so the blocks compared always
  // start at the same offset.
  auto read_full = [&](int fd, char* buf, size_t n) -> ssize_t {
    size_t got = 0;
    while (got < n) {
      ssize_t r = read_some(fd, buf + got, n - got);
      if (r < 0) return -1;
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
  };
  for (;;) {
    const ssize_t n = read_some(a->get(), x.data(), BLOCK);
    if (n < 0) return false;
    if (n == 0) {
      // The first file has ended. One more byte is asked of the second, since it may have grown
      // after the sizes were compared. Equal content requires that it ends here too.
      char extra;
      return read_some(b->get(), &extra, 1) == 0;
    }
    const ssize_t m = read_full(b->get(), y.data(), static_cast<size_t>(n));
    if (m != n || std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) return false;
  }
}

std::string relative_text(const fs::path& destination, const fs::path& full) {
  // Works on the text of the paths alone and touches no disk, so it also serves for names that
  // were just renamed.
  return full.lexically_relative(destination).native();
}

}  // namespace

fs::path holding_folder(const fs::path& destination) { return destination / HOLDING_FOLDER; }

// ============================================================ what is in the way

// Names below a folder the destination lacks are not asked for: a fresh
// destination costs one lookup per folder instead of one per file.
std::vector<fs::path> list_existing(const archive::UnitTable& units, const fs::path& destination) {
  std::vector<fs::path> out;
  struct stat st;
  // This follows links, so a destination that is itself a link to a folder is accepted.
  if (::stat(destination.c_str(), &st) != 0) return out;
  std::map<std::string, bool, std::less<>> absent;
  for (const archive::EntryView entry : units.entries()) {
    if (entry.kind == archive::EntryKind::Folder) continue;
    if (const std::string parent = parent_rel(entry.path); !parent.empty()) {
      // Each parent path is looked up once and the answer is reused: 500 files in "a/b" cost one
      // look at "a/b" when it is missing. Only ENOENT marks it absent. After other errors the
      // entries are still looked up one by one.
      auto [it, fresh] = absent.try_emplace(parent, false);
      if (fresh) it->second = ::lstat((destination / parent).c_str(), &st) != 0 && errno == ENOENT;
      if (it->second) continue;
    }
    // A folder standing where the archive has a file is not listed, so it is not moved aside. A
    // link is listed as itself, whatever it points to.
    auto found = lstat_of(destination / entry.path);
    if (found && !S_ISDIR(found->st_mode)) out.emplace_back(entry.path);
  }
  return out;
}

Result<void> check_replaceable(const archive::UnitTable& units, const fs::path& destination,
                               const std::vector<fs::path>& in_the_way, bool replace_recorded) {
  const fs::path holding = holding_folder(destination);
  // An entry that would land in the holding folder itself.
  for (const archive::EntryView entry : units.entries()) {
    // Splitting into components drops "." and empty parts, so "./" in front of the holding
    // folder's name does not hide it from the comparison. The comparison ignores ASCII case
    // because the destination may do so too.
    const std::vector<std::string> parts = components(entry.path);
    if (parts.empty()) continue;
    if (text::iequals_ascii(text::lossy_utf8(parts.front()), HOLDING_FOLDER))
      return fail(
          "the archive contains '{}', but Kestrune uses the name {} for the files it replaces, so existing "
          "files cannot be replaced in this extraction. Extract to an empty folder instead. Nothing was "
          "modified",
          display_text::escape_controls(entry.path), HOLDING_FOLDER);
  }
  // What an earlier extraction may have left there.
  if (!replace_recorded && lstat_of(holding))
    return fail(
        "{} already exists, so existing files cannot be moved there. It may hold files replaced by an earlier "
        "extraction; move its contents elsewhere, delete it, then try again. Nothing was modified",
        holding);
  // A path that would grow too long once moved into the holding folder.
  for (const fs::path& rel : in_the_way)
    if ((holding / rel).native().size() > MAX_HELD_PATH)
      return fail(
          "{} cannot be replaced: moving it into {} would make its path longer than this system allows. "
          "Nothing was modified. Extract to a folder with a shorter path",
          destination / rel, holding);
  // Two paths that fold alike would meet in the holding folder.
  std::vector<std::pair<std::string, std::string>> keys;
  // Each parent folder gets a key as well, not just the file. "A/x" and "a/y" are different files,
  // but their folders "A" and "a" would merge in the holding folder if case is ignored there.
  for (const fs::path& rel : in_the_way) {
    const std::vector<std::string> parts = components(rel.native());
    // Counts down from the full path to its first component. Stopping at 1 keeps the unsigned
    // counter from wrapping, and a path without components adds nothing.
    for (size_t n = parts.size(); n >= 1; --n) {
      std::string p = joined(parts, n);
      keys.emplace_back(platform::fold_case(text::lossy_utf8(p)), std::move(p));
    }
  }
  // Sorting by the folded form first puts colliding spellings side by side, so comparing
  // neighbours is enough below. The second criterion brings identical pairs together for
  // std::unique.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return engine::ComponentLess{}(a.second, b.second);
  });
  // "d/x" and "d/y" both add the key for "d". Dropping exact repeats means that neighbours which
  // still share a folded form are spelled differently.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (size_t i = 1; i < keys.size(); ++i) {
    if (keys[i - 1].first != keys[i].first) continue;
    // The file system is asked only once a collision is found. If it is known to keep case apart,
    // no collision matters and the scan ends. An answer other than `sensitive` leads to the
    // refusal.
    if (platform::case_sensitivity(destination) == platform::CaseSensitivity::sensitive) break;
    return fail(
        "'{}' and '{}' differ only in case, and {} is not known to keep such names apart, so they cannot be "
        "moved aside to be replaced. Nothing was modified. Extract to an empty folder or move them first",
        display_text::escape_controls_lossy(keys[i - 1].second), display_text::escape_controls_lossy(keys[i].second),
        destination);
  }
  return {};
}

// ============================================================ moving aside

bool record_in_the_way(journal::Replace& recorded, const std::vector<fs::path>& in_the_way) {
  // The list that already has entries shows which policy was chosen, with `keep` looked at first.
  // When both are empty the policy is replace, nothing needs recording and the result is false.
  std::vector<fs::path>* kept = !recorded.keep.empty()   ? &recorded.keep
                                : !recorded.both.empty() ? &recorded.both
                                                         : nullptr;
  if (!kept) return false;
  bool added = false;
  for (const fs::path& p : in_the_way) {
    // Paths are compared in normal form but stored as given. Since a stored path is seen by the
    // next comparison, a path repeated in the input is added once.
    const std::string normal = engine::normal_path(p.native());
    auto listed = [&](const std::vector<fs::path>& v) {
      return std::any_of(v.begin(), v.end(),
                         [&](const fs::path& k) { return engine::normal_path(k.native()) == normal; });
    };
    if (listed(recorded.keep) || listed(recorded.both)) continue;
    kept->push_back(p);
    added = true;
  }
  return added;
}

// The order carries the recovery: new files are recorded and saved, then moved, then flushed, and
// only then is `moved` saved. A stop at any point leaves a journal from which this step can be run
// again, because files already held no longer stand in the way and are not listed.
Result<void> move_aside_at_start(engine::ExtractionRun& run) {
  const fs::path destination = run.journal.output;
  const fs::path holding = holding_folder(destination);
  TRY(create_holding_folder(holding));
  if (!is_folder_nofollow(holding))
    return fail("{} is not a folder, so existing files cannot be moved there. Nothing was extracted", holding);
  const bool insensitive = platform::case_sensitivity(holding) == platform::CaseSensitivity::insensitive;
  NameCache cache;
  // A record with empty lists stands for replacing everything that is in the way.
  if (!run.journal.replace) run.journal.replace.emplace();
  const std::vector<fs::path> in_the_way = list_existing(run.session.units, destination);
  // A stop before `moved` was saved leaves the files moved so far held; what
  // stands in the way now, the user's since, is settled as the start settled
  // its own, and recorded before it moves.
  // The files the start chose to replace are not the user's since.
  const std::vector<fs::path>& replacing = run.journal.replace->replacing;
  std::vector<fs::path> since;
  for (const fs::path& p : in_the_way)
    if (std::none_of(replacing.begin(), replacing.end(), [&](const fs::path& r) {
          return engine::normal_path(r.native()) == engine::normal_path(p.native());
        }))
      since.push_back(p);
  // Saved before the first move. Otherwise a stop after a move could leave a held file that no
  // list names, and put_back would never return it.
  if (record_in_the_way(*run.journal.replace, since)) TRY(journal::save(run.journal, run.paths));
  for (const fs::path& listed : in_the_way) {
    const std::string p = engine::normal_path(listed.native());
    const fs::path source = destination / p;
    fs::path target = holding / p;
    // Where case is ignored, the archive's "Readme.txt" may stand for "README.txt" on disk. The
    // file is held under the disk's spelling, so that put_back can read that spelling from the
    // holding folder and restore it. The name has to be read before the move, while the file is
    // still there.
    if (insensitive) target = target.parent_path() / name_on_disk(cache, source);
    if (auto link = engine::check_parent_chain(holding, p))
      return fail("{} is a link, and {} would be moved through it. Nothing was extracted", holding / *link, source);
    // The held path mirrors the path in the destination, so its parent folders are made as needed.
    TRY(make_folders(holding, parent_rel(p), target.parent_path()));
    if (TRY(look_up(target)))
      return fail("{} cannot be moved aside: {} already exists. Nothing was extracted", source, target);
    // Checked free just now; a name taken since is still never replaced.
    auto moved = platform::rename_noreplace(source, target);
    if (!moved) {
      if (io_kind(moved.error()) == IoKind::AlreadyExists)
        return fail("{} cannot be moved aside: {} already exists. Nothing was extracted", source, target);
      return fail(std::move(moved.error()).context("moving {} to {}", source, target));
    }
  }
  // The renames must reach the disk before the journal says `moved`. The other way round, a crash
  // could leave a journal that claims moves which did not last.
  TRY(flush_destination(destination));
  // Once moved, what was chosen for replacing is only the holding folder's.
  std::vector<fs::path> chosen = std::move(run.journal.replace->replacing);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly before the journal
  // is saved.
  run.journal.replace->replacing.clear();
  run.journal.replace->moved = true;
  auto saved = journal::save(run.journal, run.paths);
  if (!saved) {
    // After a failed save the record in memory is set back to its state before the attempt, so a
    // later save does not claim a move that this step reported as failed.
    run.journal.replace->moved = false;
    run.journal.replace->replacing = std::move(chosen);
    return fail(std::move(saved.error()));
  }
  // Set only after the journal was saved, so the session never runs ahead of the record.
  run.session.moved_aside = true;
  return {};
}

Result<void> move_aside(const fs::path& destination, const std::vector<fs::path>& paths) {
  const fs::path holding = holding_folder(destination);
  TRY(create_holding_folder(holding));
  if (!is_folder_nofollow(holding))
    return fail("{} is not a folder, so the files in the way cannot be moved there. Nothing was extracted", holding);
  for (const fs::path& listed : paths) {
    const std::string p = engine::normal_path(listed.native());
    const fs::path source = destination / p;
    const fs::path target = holding / p;
    // A path with nothing at it is skipped, which covers files moved by an earlier attempt and
    // lets the whole list be passed again.
    if (!TRY(look_up(source))) continue;
    if (auto link = engine::check_parent_chain(holding, p))
      return fail("{} is a link, and {} would be moved through it. Nothing was extracted", holding / *link, source);
    TRY(make_folders(holding, parent_rel(p), target.parent_path()));
    // The listed spelling is used for the held name, unlike in move_aside_at_start. It matches
    // put_back with `shared` set, which also restores to the recorded spelling.
    auto moved = platform::rename_noreplace(source, target);
    if (!moved) {
      // The source exists and so does its held counterpart, so two different files claim one path.
      // Neither may overwrite the other, and the choice is left to the user.
      if (io_kind(moved.error()) == IoKind::AlreadyExists)
        return fail(
            "{} appeared again while the file that was there before waits in {} to be put back. Neither was "
            "changed. Move one of them somewhere else, then run the same command again",
            source, holding);
      return fail(std::move(moved.error()).context("moving {} to {}", source, target));
    }
  }
  return flush_destination(destination);
}

// ============================================================ removing the holding folder

Result<void> remove_holding_folder(const fs::path& destination) {
  const fs::path holding = holding_folder(destination);
  auto r = [&]() -> Result<void> {
    const std::optional<struct stat> st = TRY(look_up(holding));
    if (!st) return {};
    // A link is let through because remove_tree_at unlinks it without following it. Anything else
    // that is not a folder is refused and stays.
    if (!S_ISDIR(st->st_mode) && !S_ISLNK(st->st_mode)) return fail(Error::from_errno(ENOTDIR));
    auto [parent, name] = TRY(platform::open_parent(holding));
    struct stat pst;
    // The device of the parent is the reference for the walk, so a holding folder that is itself a
    // mount point is refused as well.
    if (::fstat(parent.get(), &pst) != 0) return fail(Error::last_os_error());
    return remove_tree_at(parent.get(), name, static_cast<uint64_t>(pst.st_dev));
  }();
  if (!r) return fail(std::move(r.error()).context("removing {}", holding));
  return {};
}

Result<bool> remove_empty_folders(const fs::path& folder) {
  // A missing folder is an error here, unlike in remove_holding_folder.
  // remove_emptied_holding_folder looks first for that reason.
  auto [parent, name] = TRY(platform::open_parent(folder));
  return remove_empty_at(parent.get(), name);
}

Result<void> remove_emptied_holding_folder(const fs::path& destination) {
  const fs::path holding = holding_folder(destination);
  auto st = look_up(holding);
  // Nothing there, or something that is not a folder, means there is nothing to clear. A failed
  // look-up goes on to the removal, whose error then gets reported.
  if (st && (!*st || !S_ISDIR((*st)->st_mode))) return {};
  auto removed = remove_empty_folders(holding);
  if (!removed) return fail(std::move(removed.error()).context("removing {}", holding));
  if (!*removed)
    return fail(
        "{} still holds files that were in the folder and could not be put back. Move them where they belong, "
        "then run the same command again",
        holding);
  return {};
}

// ============================================================ names

const NameCache::Folder& NameCache::folder(const fs::path& dir) {
  // A folder is read at most once per cache, so changes made on disk afterwards are not seen. The
  // returned reference stays valid as further folders are added, because std::map does not move
  // its elements.
  auto it = folders_.find(dir.native());
  if (it != folders_.end()) return it->second;
  Folder record;
  // Beneath the held destination, listed as walked down from it: a folder
  // swapped for a link lists nothing, and no name is taken from where it points.
  auto opened = platform::open_folder_to_list(dir);
  if (DIR* d = opened ? ::fdopendir(opened->get()) : nullptr) {
    // Once fdopendir succeeds the stream owns the descriptor and closedir closes it, so the Fd
    // must let go or it would be closed twice. If fdopendir fails, the Fd still owns it.
    opened->release();
    for (;;) {
      errno = 0;
      struct dirent* ent = ::readdir(d);
      if (!ent) break;
      std::string name(ent->d_name);
      if (name == "." || name == "..") continue;
      if (text::is_valid_utf8(name)) {
        std::string key = platform::fold_case(name);
        // The first name with a given fold is stored. A second one empties the slot, and it stays
        // empty for a third, so an ambiguous fold never picks a name. The name is copied here
        // because it is moved into `names` below.
        auto [slot, fresh] = record.folded.try_emplace(std::move(key), name);
        if (!fresh) slot->second.reset();
      }
      record.names.insert(std::move(name));
    }
    ::closedir(d);
  }
  // A folder that could not be opened is stored with no names, and name_on_disk then returns the
  // spelling it was given.
  return folders_.emplace(dir.native(), std::move(record)).first->second;
}

std::string name_on_disk(NameCache& cache, const fs::path& path) {
  const std::string name(platform::file_name_of(path.native()));
  const auto parent = platform::parent_of(path.native());
  const fs::path dir = parent ? fs::path(*parent) : fs::path();
  const NameCache::Folder& listed = cache.folder(dir);
  // An exact match wins over a folded one, so on a file system that keeps case apart a name that
  // exists is returned as it is.
  if (listed.names.count(name)) return name;
  if (!name.empty() && text::is_valid_utf8(name)) {
    auto it = listed.folded.find(platform::fold_case(name));
    if (it != listed.folded.end() && it->second) {
      auto a = lstat_of(path);
      auto b = lstat_of(dir.empty() ? fs::path(*it->second) : dir / *it->second);
      // A matching fold is only a hint. The other spelling is taken only if both paths reach the
      // same device and inode. Where case matters the asked-for spelling usually finds nothing,
      // and the name stays as given.
      if (a && b && a->st_dev == b->st_dev && a->st_ino == b->st_ino) return *it->second;
    }
  }
  return name;
}

fs::path existing_path(const fs::path& destination, const fs::path& rel) {
  fs::path joined_path = destination / rel;
  const std::string name(platform::file_name_of(joined_path.native()));
  // These endings name no entry of a folder listing, so there is no spelling to look up.
  if (name.empty() || name == "." || name == "..") return joined_path;
  // The cache lives for this call only, so each call lists the folder afresh and sees its current
  // names.
  NameCache cache;
  return joined_path.parent_path() / name_on_disk(cache, joined_path);
}

namespace {

// What follows the last dot, when the name has an extension at all.
std::optional<std::string_view> extension_of(std::string_view s) {
  const size_t dot = s.rfind('.');
  // A leading dot starts a hidden name, not an extension, so ".profile" has none. ".." needs its
  // own test because its last dot is at position 1. "a." has an extension, which is empty.
  if (dot == std::string_view::npos || dot == 0 || s == "..") return std::nullopt;
  return s.substr(dot + 1);
}

// An empty string counts as all digits, so split_name treats the empty extension of "x.7z." like a
// part number and gets the stem "x" and the extension ".7z.".
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// The stem is a view into `name`, so the caller's text must outlive the result. The extension is
// built anew and owns its text.
SplitName split_name(std::string_view name) {
  auto ext = extension_of(name);
  if (name.empty() || !ext) return SplitName{name, std::string()};
  std::vector<std::string_view> parts;
  std::string_view current = *ext;
  std::string_view stem = name.substr(0, name.size() - current.size() - 1);
  // A numeric ending is taken together with the extension before it. "game.7z.001" first gives
  // "001" and "game.7z", then "7z" and "game". "photo.2024" has no inner extension, so ".2024"
  // alone is its extension.
  if (all_digits(current)) {
    if (auto inner = extension_of(stem)) {
      parts.push_back(current);
      current = *inner;
      stem = stem.substr(0, stem.size() - current.size() - 1);
    }
  }
  parts.push_back(current);
  const bool compressed =
      ((current.size() == 2 && (text::iequals_ascii(current, "gz") || text::iequals_ascii(current, "xz"))) ||
       (current.size() == 3 && (text::iequals_ascii(current, "bz2") || text::iequals_ascii(current, "lz4") ||
                                text::iequals_ascii(current, "zst"))));
  if (compressed) {
    // The 4 is the length of ".tar". "a.tar.gz.001" arrives here with "gz" and the stem "a.tar",
    // which leaves "a" and gives ".tar.gz.001" in the end. For ".tar.gz" the dot of ".tar" leads
    // the name, so the stem stays ".tar".
    if (auto inner = extension_of(stem); inner && inner->size() == 3 && text::iequals_ascii(*inner, "tar")) {
      parts.push_back(*inner);
      stem = stem.substr(0, stem.size() - 4);
    }
  }
  std::string extension;
  // The parts were collected from the end of the name, so they are joined in reverse.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    extension += '.';
    extension += *it;
  }
  return SplitName{stem, std::move(extension)};
}

std::string numbered_name(std::string_view name, uint64_t n) {
  // "game.7z.001" with 2 becomes "game (2).7z.001", and "README" becomes "README (2)".
  SplitName s = split_name(name);
  return std::string(s.stem) + text::format(" ({})", n) + s.extension;
}

// ============================================================ putting back

namespace {

// The first numbered name beside `path` that cannot be looked up.
fs::path free_numbered_path(const fs::path& path) {
  const std::string name(platform::file_name_of(path.native()));
  const fs::path dir = path.parent_path();
  // Counting starts at 2 because the unnumbered file counts as the first. The name is free only at
  // the moment of the look, so callers rename without replacing and ask again if it was taken.
  for (uint64_t n = 2;; ++n) {
    fs::path candidate = dir / numbered_name(name, n);
    if (!exists_beneath(candidate)) return candidate;
  }
}

// `shared` changes only the closing advice: run the same command again, or resume the extraction.
Error link_above_error(const fs::path& target, const fs::path& link, const fs::path& holding, bool shared) {
  if (shared)
    return Error(
        text::format("{} could not be put back: {} is a link. It is kept in {}. Remove the link, then run "
                     "the same command again",
                     target, link, holding));
  return Error(
      text::format("{} could not be put back: {} is a link. It is kept in {}. Remove the link, then resume "
                   "the extraction to finish",
                   target, link, holding));
}

Error name_taken_error(const fs::path& target, const fs::path& holding) {
  return Error(
      text::format("{} could not be put back: something else took its name meanwhile. It is kept in {}. Run "
                   "the same command again",
                   target, holding));
}

}  // namespace

Result<Renames> put_back(const fs::path& destination, const journal::Replace& record, bool shared) {
  Renames renames;
  NameCache cache;
  const fs::path holding = holding_folder(destination);

  auto settle = [&](const fs::path& listed, bool both) -> Result<void> {
    const std::string p = engine::normal_path(listed.native());
    // An empty path would make `held` the holding folder itself, which must not be moved.
    if (p.empty()) return {};
    const fs::path held = holding / p;
    if (!TRY(look_up(held))) return {};  // put back earlier, or never held
    const fs::path recorded = destination / p;
    fs::path target = recorded;
    // The held file carries the spelling the user had on disk, so that is restored instead of the
    // archive's. With `shared` the recorded spelling is used, as move_aside stored it.
    if (!shared) target = recorded.parent_path() / name_on_disk(cache, held);
    // The extraction may have placed a link where a folder used to be. Going through it would put
    // the user's file somewhere else.
    if (auto link = engine::check_parent_chain(destination, p))
      return fail(link_above_error(target, destination / *link, holding, shared));
    // The folder may be missing from the destination by now, so it is made again before the
    // rename.
    TRY(make_folders(destination, parent_rel(p), target.parent_path()));

    if (shared) {
      if (TRY(look_up(target))) {
        // With equal content one file is enough: the held one replaces the copy in a single rename
        // and no numbered name is produced.
        if (same_content(held, target)) {
          TRYC(platform::rename_over(held, target), "moving {} back to {}", held, target);
          return {};
        }
        bool moved = false;
        // Another program may take the free name between the look and the rename. That case alone
        // is tried again with a fresh name, up to the limit. Any other error ends the attempt at
        // once.
        for (int attempt = 0; attempt < NUMBERED_NAME_ATTEMPTS && !moved; ++attempt) {
          const fs::path numbered = free_numbered_path(target);
          auto r = platform::rename_noreplace(target, numbered);
          if (r) {
            renames.emplace_back(p, relative_text(destination, numbered));
            moved = true;
          } else if (io_kind(r.error()) != IoKind::AlreadyExists) {
            return fail(std::move(r.error()).context("moving {} to {}", target, numbered));
          }
        }
        if (!moved) return fail("no free name was found next to {}", target);
      }
      // The target was either free or has just been moved away. A file that appeared since makes
      // this fail, and the held file stays where it is.
      auto r = platform::rename_noreplace(held, target);
      if (!r) {
        if (io_kind(r.error()) == IoKind::AlreadyExists) return fail(name_taken_error(target, holding));
        return fail(std::move(r.error()).context("moving {} back to {}", held, target));
      }
      return {};
    }

    // Looks at the recorded spelling, because that is where the archive's copy was written.
    // Without such a copy nothing needs a numbered name, and the code below just returns the held
    // file.
    if (both && TRY(look_up(recorded))) {
      // The archive's copy steps aside under the first free numbered name.
      for (;;) {
        const fs::path numbered = free_numbered_path(recorded);
        auto r = platform::rename_noreplace(recorded, numbered);
        if (r) {
          // For the entry "a/b.txt" the pair might be "a/b.txt" and "a/b (2).txt".
          renames.emplace_back(p, relative_text(destination, numbered));
          break;
        }
        if (io_kind(r.error()) != IoKind::AlreadyExists)
          return fail(std::move(r.error()).context("moving {} to {}", recorded, numbered));
      }
      // Nothing of ours is at the target now: whatever appears there is not replaced.
      auto r = platform::rename_noreplace(held, target);
      if (!r) {
        if (io_kind(r.error()) == IoKind::AlreadyExists) return fail(name_taken_error(target, holding));
        return fail(std::move(r.error()).context("moving {} back to {}", held, target));
      }
      return {};
    }
    if (target != recorded) {
      // The archive's copy under the recorded spelling goes first.
      TRYC(remove_non_folder(recorded), "removing {}", recorded);
    }
    // There was no archive's copy to step aside, so whatever stands at the target now is not ours
    // and must not be replaced.
    if (both) {
      auto r = platform::rename_noreplace(held, target);
      if (!r) {
        if (io_kind(r.error()) == IoKind::AlreadyExists) return fail(name_taken_error(target, holding));
        return fail(std::move(r.error()).context("moving {} back to {}", held, target));
      }
      return {};
    }
    // Skip existing: the held file goes back over the archive's copy.
    TRYC(platform::rename_over(held, target), "moving {} back to {}", held, target);
    return {};
  };

  // The first failure ends the work. Files already put back stay back, and a repeated call skips
  // them because they are no longer held.
  for (const fs::path& p : record.keep) TRY(settle(p, false));
  for (const fs::path& p : record.both) TRY(settle(p, true));
  // Flushed before success is reported, so a caller that goes on to delete the holding folder does
  // so after the files are back on disk.
  TRY(flush_destination(destination));
  return renames;
}

// ============================================================ listing

namespace {

Result<void> list_below(const fs::path& folder, const fs::path& rel, std::vector<fs::path>& list) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return fail(Error::last_os_error().context("reading {}", folder));
  // All names are read and the folder closed before going deeper, so one folder at a time is open
  // however deep the tree is.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      const int e = errno;
      ::closedir(d);
      if (e != 0) return fail(Error::from_errno(e).context("reading {}", folder));
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  for (const std::string& name : names) {
    const fs::path item = folder / name;
    auto st = lstat_of(item);
    if (!st) return fail(Error::last_os_error().context("reading {}", item));
    const fs::path item_rel = rel.empty() ? fs::path(name) : rel / name;
    // Links are not followed: a link to a folder is listed as an item and not entered. If a deeper
    // folder fails, the paths found so far remain in `list`.
    if (S_ISDIR(st->st_mode)) TRY(list_below(item, item_rel, list));
    else list.push_back(item_rel);
  }
  return {};
}

}  // namespace

Result<void> list_files_under(const fs::path& root, const fs::path& folder, std::vector<fs::path>& list) {
  fs::path rel = folder.lexically_relative(root);
  // When both paths are the same the relative path is ".", which would give "./x". Clearing it
  // gives "x".
  if (rel == ".") rel.clear();
  return list_below(folder, rel, list);
}

}  // namespace kestrune::inline engine::replace
