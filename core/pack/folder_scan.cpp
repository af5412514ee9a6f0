/*
 * Fills one shared `FolderScan` by recursion: the caller sets its root, options and recorded
 * names, and `scan` adds items, problems, outside links and counters. Each entry meets the cheap
 * tests first (encoding, name, path length), then one `lstat`, then the removal rules, and last
 * the branch for its kind. A problem drops that entry and the walk goes on, while a failed system
 * call ends the whole walk with an error. `scan` judges the entries of a folder but not the
 * starting folder, which `check_folder_itself` covers, and `refuse_problems` turns the gathered
 * list into one error.
 */
#include "core/pack/folder_scan.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/base/text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/pack/metadata.hpp"

namespace kestrune::pack {

namespace {

constexpr std::string_view WORKING_SUFFIXES[] = {".kestrune-part", ".kestrune-pack-part", ".kestrune-packing"};
constexpr std::string_view PROGRESS_SUFFIXES[] = {".kestrune", ".kestrune-tail", ".kestrune-folders",
                                                  ".kestrune-pack"};
constexpr size_t PROBLEMS_SHOWN = 10;
// 4096 less room for the working suffix ".kestrune-part" and the final NUL.
constexpr size_t LONGEST_PATH = 4081;
// Used twice in the sparse rule: smaller files are not examined, and a saving up to this size
// never refuses a file.
constexpr uint64_t SPARSE_FLOOR = 1 << 20;

Result<std::vector<std::string>> list_folder(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return fail(Error::last_os_error().context("reading the folder {}", text::to_text(folder)));
  std::vector<std::string> names;
  for (;;) {
    // `readdir` returns null both at the end and on failure, and only a changed errno tells them
    // apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n = e->d_name;
    // The name is copied here, since the next `readdir` may overwrite the entry.
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Saved before `closedir`, which may set errno itself.
  const int err = errno;
  ::closedir(d);
  if (err) return fail(Error::from_errno(err).context("reading the folder {}", text::to_text(folder)));
  // Sorting is per folder, not over joined names: "a", "a/x", "a.b" is the resulting order,
  // although '.' sorts before '/' as a byte.
  std::sort(names.begin(), names.end());  // raw bytes, a prefix first
  return names;
}

std::string join(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) {
    if (!s.empty()) s += '/';
    s += n;
  }
  return s;
}

// A nanosecond part outside 0 to 999,999,999 gives no time at all, so the item goes on without an
// mtime.
std::optional<archive::Time> mtime_of(const struct stat& st) {
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return std::nullopt;
  return archive::Time{st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

archive::Time time_of(const struct timespec& t) {
  return archive::Time{t.tv_sec, static_cast<uint32_t>(t.tv_nsec)};
}

// Names of one folder that differ only in case: counted where the folder
// tells them apart, refused where it may not.
void check_case(FolderScan& s, const fs::path& folder, const std::vector<std::string>& entries,
                const std::vector<std::string>& names) {
  std::map<std::string, std::string> seen;  // folding -> the name last seen with it
  std::optional<platform::CaseSensitivity> sensitivity;
  for (const std::string& n : entries) {
    // `scan` reports these names itself, so they are left out of the folding.
    if (!text::is_valid_utf8(n)) continue;
    auto [it, fresh] = seen.try_emplace(platform::fold_case(n), n);
    if (fresh) continue;
    // Asked at most once per folder, and only after two names have collided.
    if (!sensitivity) sensitivity = platform::case_sensitivity(folder);
    // Any answer but a definite `sensitive` is treated as a possible clash and refused.
    if (*sensitivity == platform::CaseSensitivity::sensitive) {
      ++s.case_only;
    } else {
      std::vector<std::string> full = names;
      full.push_back(n);
      s.problems.push_back(text::format(
          "{}: differs from '{}' only in case, and extraction here would refuse two such names; rename one",
          join(full), it->second));
    }
    // Moves on to the newest name, so of README, Readme and readme the third is reported against
    // Readme, and the three count as two clashes.
    it->second = n;
  }
}

// The rules that protect a file about to be removed: why it cannot be, or nothing.
std::optional<std::string> removal_refusal(FolderScan& s, const fs::path& path, const struct stat& st,
                                           ScannedItem& item) {
  bool unreadable = false;
  if (auto why = unkeepable_metadata(path, st.st_mode, s.drop_metadata, s.dropped, &unreadable)) return why;
  // No refusal: the item stays in the list carrying its reason, and the tests below are skipped
  // for it.
  if (unreadable) {
    item.not_packed = text::format("it could not be opened: {}", Error::from_errno(EACCES).message());
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_uid != ::geteuid()) ++s.other_owner;
  // Octal 07000 covers the setuid, setgid and sticky bits.
  if (st.st_mode & 07000) ++s.special_bits;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!s.removal_checks->allow_sparse && size >= SPARSE_FLOOR) {
    // When the allocated size cannot be learned, the sparse rule is passed over rather than
    // refusing the file.
    if (auto allocated = platform::allocated_bytes(path)) {
      const uint64_t saving = *allocated > size ? 0 : size - *allocated;
      // The saving must exceed both 1 MiB and a quarter of the size. An 8 MiB file using 5 MiB
      // saves 3, over the limit of 2, and is refused; a 2 MiB file using 1 MiB saves exactly 1 and
      // passes.
      if (saving > std::max(SPARSE_FLOOR, size / 4))
        return text::format(
            "it takes {} on disk but {} when extracted back (a sparse file, or one the file system compresses), so "
            "the way back may not fit; --allow-sparse packs it",
            platform::format_size(*allocated), platform::format_size(size));
    }
  }
  if (st.st_nlink >= 2) {
    if (!s.keep_hard_links)
      return text::format(
          "it has {} hard links: removing this name would free nothing, and the names would come back as separate "
          "files. --keep-hard-links packs it and keeps it",
          static_cast<uint64_t>(st.st_nlink));
    ++s.hard_links_kept;
    item.keep_reason = "it has another hard link";
  }
  return std::nullopt;
}

}  // namespace

// The ctime also moves when only permissions or the link count change, which mtime alone would
// miss; inode and device tell a replaced file from the same one.
ItemStamp stamp_of(const struct stat& st) {
  return ItemStamp{time_of(st.st_mtim), time_of(st.st_ctim), static_cast<uint64_t>(st.st_size),
                   static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)};
}

std::string taken_name(size_t entry) { return std::string(TAKEN_PREFIX) + std::to_string(entry); }

// At least one digit must follow the prefix and nothing else may: ".kestrune-removing-12" matches,
// the bare prefix and ".kestrune-removing-12a" do not.
bool is_taken_name(std::string_view leaf) {
  if (!leaf.starts_with(TAKEN_PREFIX) || leaf.size() == TAKEN_PREFIX.size()) return false;
  return std::all_of(leaf.begin() + static_cast<ptrdiff_t>(TAKEN_PREFIX.size()), leaf.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Looks at a single component, never a path, and the first rule that matches supplies the text.
std::optional<std::string> refused_name(std::string_view name) {
  if (is_taken_name(name))
    return "Kestrune gives this name to a file while a pack removes it, so it may be a file a stopped pack left here; "
           "rename it";
  for (std::string_view s : WORKING_SUFFIXES)
    if (name.ends_with(s))
      return "Kestrune gives this name to a file while it writes it; finish or remove the run that is writing it";
  for (std::string_view s : PROGRESS_SUFFIXES)
    if (name.ends_with(s))
      return text::format(
          "names ending in {} are Kestrune progress files, which an extraction would refuse; finish or discard the "
          "extraction they belong to",
          s);
  if (name == ".kestrune-replaced")
    return text::format(
        "{} holds files an extraction with --replace moved aside; finish or restore that extraction first", name);
  if (name.find('\\') != std::string_view::npos)
    return "the name holds a backslash, which ZIP readers take for a folder separator; rename it";
  if (name.find(':') != std::string_view::npos)
    return "the name holds a colon (a slash in the Finder), which ZIP readers take for a drive; rename it";
  // Counts bytes, not characters: 128 two-byte letters make 256 and are refused.
  if (name.size() > 255)
    return text::format("extraction would refuse the name: {}", "the name is longer than this file system allows");
  return std::nullopt;
}

// Decided from the text alone, without touching the disk, so links met along the target are not
// resolved. An empty target counts as outside.
bool link_stays_inside(const fs::path& root, size_t depth, std::string_view target) {
  if (target.empty()) return false;
  if (target.front() == '/') {
    auto normal = [](std::string_view p) {
      std::vector<std::string_view> kept;
      for (const platform::PathPart& part : platform::path_parts(p)) {
        // Parts of other kinds are dropped, and ".." at the top stays at the top.
        if (part.kind == platform::PathPart::Name) kept.push_back(part.text);
        else if (part.kind == platform::PathPart::ParentDir && !kept.empty()) kept.pop_back();
      }
      return kept;
    };
    const auto t = normal(target);
    const auto r = normal(root.native());
    // Whole components are compared, so with root /data/in the target /data/input/x is outside.
    // The target must also be strictly longer: /data/in itself does not count as inside.
    return t.size() > r.size() && std::equal(r.begin(), r.end(), t.begin());
  }
  // Tracks the depth below the root. For a link at a/b/link the depth is 2: "../../x" goes 1, 0, 1
  // and stays, while a third ".." finds 0 and fails at once, even if later parts would lead back
  // in.
  int64_t at = static_cast<int64_t>(depth);
  size_t i = 0;
  // The `<=` lets a trailing slash yield one last empty component, which is skipped; `i` then
  // passes the end and the loop stops.
  while (i <= target.size()) {
    size_t j = target.find('/', i);
    if (j == std::string_view::npos) j = target.size();
    std::string_view c = target.substr(i, j - i);
    if (c == "..") {
      if (at == 0) return false;
      --at;
    } else if (!c.empty() && c != ".") {
      ++at;
    }
    i = j + 1;
  }
  return true;
}

Result<void> scan(FolderScan& s, const fs::path& folder, std::vector<std::string>& names) {
  const std::vector<std::string> entries = TRY(list_folder(folder));
  if (s.removal_checks) check_case(s, folder, entries, names);
  for (const std::string& n : entries) {
    const fs::path path = folder / n;
    if (!text::is_valid_utf8(n)) {
      s.problems.push_back(
          text::format("{}: the name is not valid Unicode, which ZIP cannot hold", text::to_text(path)));
      continue;
    }
    // What a resume settles before it removes anything.
    if (!s.recorded.empty() && is_taken_name(n)) continue;
    names.push_back(n);
    // Takes the name off again on every way out of this pass, `continue` and error returns
    // included, so `names` always matches the folder being walked.
    struct Pop {
      std::vector<std::string>& v;
      ~Pop() { v.pop_back(); }
    } pop{names};
    const std::string name = join(names);
    if (auto why = refused_name(n)) {
      s.problems.push_back(text::format("{}: {}", name, *why));
      continue;
    }
    // Past this length the path cannot even be looked up; a pack that
    // removes its sources also keeps room for extraction's working names.
    if (path.native().size() > (s.removal_checks ? LONGEST_PATH : PATH_MAX - 1)) {
      s.problems.push_back(text::format("{}: the path is longer than extraction can write back on this system", name));
      continue;
    }
    struct stat st {};
    // `lstat` describes a link itself instead of what it points to.
    if (::lstat(path.c_str(), &st) != 0) return fail(Error::last_os_error().context("reading {}", text::to_text(path)));
    // The kind starts as a folder; the file and link branches replace it.
    ScannedItem item{std::nullopt, name, path, ScannedFolder{}, mtime_of(st), std::nullopt, st.st_mode};
    if (s.removal_checks) {
      item.stamp = stamp_of(st);
      // Recorded names skip the removal rules and their counters but still get a stamp.
      if (!s.recorded.contains(name)) {
        if (auto why = removal_refusal(s, path, st, item)) {
          s.problems.push_back(text::format("{}: {}", name, *why));
          // A folder refused here is not entered, so problems inside it are not gathered in this
          // scan.
          continue;
        }
      }
    }
    if (S_ISDIR(st.st_mode)) {
      // Compared for folders only, and only when the caller has set `root_device`.
      if (s.root_device && static_cast<uint64_t>(st.st_dev) != *s.root_device) {
        s.problems.push_back(text::format("{}: another drive is mounted here, and pack does not cross into it", name));
        continue;
      }
      // Added before the recursion, which keeps a folder ahead of its contents.
      s.items.push_back(std::move(item));
      TRY(scan(s, path, names));
    } else if (S_ISREG(st.st_mode)) {
      item.kind = ScannedFile{static_cast<uint64_t>(st.st_size)};
      s.items.push_back(std::move(item));
    } else if (S_ISLNK(st.st_mode)) {
      // `readlink` cuts a long target without an error, so only a result shorter than the buffer
      // is known to be complete; hence the extra byte. A size of 3 gives a buffer of 4, and 3
      // bytes read ends the loop. Where the reported size is 0 or the link has grown, the buffer
      // doubles and the read is repeated.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
      for (;;) {
        const ssize_t got = ::readlink(path.c_str(), target.data(), target.size());
        if (got < 0) return fail(Error::last_os_error().context("reading the link {}", text::to_text(path)));
        if (static_cast<size_t>(got) < target.size()) {
          target.resize(static_cast<size_t>(got));
          break;
        }
        target.resize(target.size() * 2);
      }
      if (!text::is_valid_utf8(target)) {
        s.problems.push_back(
            text::format("{}: the link's target is not valid Unicode, which ZIP cannot hold", name));
        continue;
      }
      // `names` already holds the link's own name, hence the minus one. This must come before
      // `target` is moved into the item. An outside link is listed but still stored.
      if (!link_stays_inside(s.root, names.size() - 1, target)) s.outside_links.emplace_back(name, target);
      item.kind = ScannedLink{std::move(target)};
      s.items.push_back(std::move(item));
    } else {
      s.problems.push_back(text::format("{}: not a file, folder or link (a device, pipe or socket)", name));
    }
  }
  return {};
}

// Passes no `unreadable` flag, unlike the check for entries, and does nothing unless the pack
// removes its sources.
void check_folder_itself(FolderScan& s, const fs::path& folder, uint32_t mode) {
  if (!s.removal_checks) return;
  if (auto why = unkeepable_metadata(folder, mode, s.drop_metadata, s.dropped))
    s.problems.push_back(text::format("the folder itself: {}", *why));
}

// With 12 problems the text has the head line, ten indented lines and "and 2 more"; with exactly
// ten there is no closing count.
Result<void> refuse_problems(const std::vector<std::string>& problems, std::string_view phrase) {
  if (problems.empty()) return {};
  const std::string head =
      problems.size() == 1 ? std::string("one item in this folder") : text::format("{} items in this folder", problems.size());
  std::string t = text::format("{} cannot be packed, {}:", head, phrase);
  for (size_t i = 0; i < problems.size() && i < PROBLEMS_SHOWN; ++i) t += "\n  " + problems[i];
  if (problems.size() > PROBLEMS_SHOWN) t += text::format("\n  and {} more", problems.size() - PROBLEMS_SHOWN);
  return fail(Error(t));
}

}  // namespace kestrune::pack
