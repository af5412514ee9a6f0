/*
 * Collects the modes and times of the folders an archive will create, carries them through a
 * checksummed JSON list and sets them on disk in two passes. `new_folder_records` has to run
 * before those folders are made, because it drops every path that already exists. Its list goes
 * through `encode` and comes back from `read_file`, which accepts only the bytes the journal
 * vouches for; `apply_metadata` then works on it, and the paths it returns feed `describe_failed`.
 * `needed_folders` and `new_roots` answer from the unit table which folders an extraction touches.
 * Nothing is kept between calls: state lives in the arguments and on the disk.
 */
#include "core/records/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline records::folders {

namespace {

// Empty pieces are skipped, so "a//b/" gives "a" and "b". The views point into the caller's text
// and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

size_t depth(std::string_view path) { return components(path).size(); }

// Only plain names: not empty, no root, no "." or "..", no empty piece.
bool is_plain_relative(std::string_view path) {
  // A NUL would end the path early at `c_str()`, so the system would act on another name than the
  // one checked here.
  return path.find('\0') == std::string_view::npos && text::is_names_only(path);
}

// Comparing by component keeps a folder's contents next to it: "a/b" sorts before "a-b", although
// '-' is the smaller byte than '/'.
bool less_by_components(const std::string& a, const std::string& b) {
  auto ca = components(a), cb = components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

// The parent of a relative path; empty for a top-level name.
std::string parent_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// An empty `rel` must not be joined: "out" / "" is "out/", and with a trailing slash `lstat` would
// follow a link at "out".
fs::path under(const fs::path& destination, std::string_view rel) {
  return rel.empty() ? destination : destination / fs::path(std::string(rel));
}

enum class Lookup { Missing, Present, Failed };

// A look at the path itself, never through a final link.
Lookup look(const fs::path& p, struct stat* st = nullptr) {
  struct stat local;
  if (::lstat(p.c_str(), st ? st : &local) == 0) return Lookup::Present;
  // Only ENOENT means missing. A denied search or a file in the place of an ancestor is Failed,
  // which callers here never take as leave to treat the folder as new.
  return errno == ENOENT ? Lookup::Missing : Lookup::Failed;
}

Error stopped(const Folder& f, const Error& why) {
  return Error(text::format(
      "every file is extracted, but the permissions and time of folder '{}' could not be set: {}\nResolve the "
      "problem, then resume the extraction to set them",
      f.path, display(why)));
}

// Errors that mean the system will not allow the change; the second pass of `apply_metadata` notes
// them and goes on, while other errors end the work.
bool is_refusal(int e) { return e == EPERM || e == EACCES; }

// The order matters: `read_file` tells the fields apart by their index here, 0 for the path, 1 for
// the mode and 2 for the time.
constexpr json::FieldSpec FOLDER_FIELDS[] = {
    {"path", json::Presence::Required},
    {"mode", json::Presence::Nullable},
    {"mtime", json::Presence::Nullable},
};
constexpr json::RecordShape FOLDER_SHAPE{"struct Folder", FOLDER_FIELDS};

}  // namespace

std::optional<Folder> from_entry(const archive::EntryView& entry) {
  if (entry.kind != archive::EntryKind::Folder || (!entry.mode && !entry.mtime)) return std::nullopt;
  // The destination itself ("./") and places outside it get no record: the
  // destination keeps its own mode, and the side file holds only paths that
  // reading it back accepts.
  if (!is_plain_relative(entry.path)) return std::nullopt;
  // The mode is recorded whole; `apply_metadata` masks it when it is set.
  return Folder{std::string(entry.path), entry.mode, entry.mtime};
}

std::optional<Folder> from_entry(const archive::UnitEntry& entry) { return from_entry(archive::viewed(entry)); }

std::vector<Folder> new_folder_records(const archive::UnitTable& units, const fs::path& destination) {
  std::vector<size_t> ordered(units.size());
  for (size_t i = 0; i < units.size(); ++i) ordered[i] = i;
  // Sorting indices leaves the table as it is, and a stable sort keeps units with the same start
  // in table order.
  std::stable_sort(ordered.begin(), ordered.end(), [&](size_t a, size_t b) { return units.start(a) < units.start(b); });

  std::vector<Folder> out;
  // Maps a path to its index in `out`, which stays valid because records are only appended or
  // overwritten.
  std::unordered_map<std::string, size_t> at;
  for (const size_t u : ordered) {
    for (const archive::EntryView e : units.entries(u, u + 1)) {
      if (e.kind != archive::EntryKind::Folder) continue;
      std::optional<Folder> f = from_entry(e);
      if (!f) continue;
      // Folders already there keep their own permissions and times.
      if (look(under(destination, f->path)) != Lookup::Missing) continue;
      auto it = at.find(f->path);
      if (it != at.end()) {
        // Entries a (0755), b, a (0700) give a (0700), b: the last record wins but the first
        // position stays.
        out[it->second] = std::move(*f);
      } else {
        at.emplace(f->path, out.size());
        out.push_back(std::move(*f));
      }
    }
  }
  return out;
}

// The path has to come first and without spaces: the journal code recognises this file as its own
// by the opening `[{"path":` and the closing bracket. A mode or time that is not set is left out.
Result<std::string> encode(const std::vector<Folder>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const Folder& f = list[i];
    if (i) out += ',';
    json::Object o(out);
    json::field_name(o, "path", f.path);
    if (f.mode) json::field_u32(o, "mode", *f.mode);
    if (f.mtime) {
      o.key("mtime");
      json::write_time_pair(out, json::Time{f.mtime->sec, f.mtime->nsec});
    }
    json::end_object(o);
  }
  out += ']';
  return out;
}

Error mismatch_error(const fs::path& path) { return Error(text::format("{} does not match its journal", path)); }

Result<std::vector<Folder>> read_file(const fs::path& path, uint64_t count, uint32_t crc) {
  std::string bytes = TRYC(platform::read_whole_file(path), "reading {}", path);
  uLong c = ::crc32(0L, Z_NULL, 0);
  c = ::crc32_z(c, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  // The checksum is compared before parsing, so altered bytes never reach the JSON reader.
  if (static_cast<uint32_t>(c) != crc) return fail(mismatch_error(path));

  auto list = json::decode_record(bytes, [](json::Reader& r) {
    return r.list([&r]() -> json::Decoded<Folder> {
      Folder f;
      auto done = r.record(FOLDER_SHAPE, [&](size_t i) -> json::Decoded<void> {
        if (i == 0) {
          f.path = TRY(r.name());
        } else if (i == 1) {
          f.mode = TRY(r.u32());
        } else {
          json::Time t = TRY(r.time());
          f.mtime = archive::Time{t.seconds, t.nanos};
        }
        return {};
      });
      if (!done) return std::unexpected(std::move(done).error());
      return f;
    });
  });
  // The parser's own words say nothing the user can act on here.
  if (!list) return fail(mismatch_error(path));
  if (list->size() != count) return fail(mismatch_error(path));
  // A matching checksum says nothing about where a path leads, and these are joined to the
  // destination later; one with ".." would reach outside it.
  for (const Folder& f : *list)
    if (!is_plain_relative(f.path)) return fail(mismatch_error(path));
  return std::move(*list);
}

// Climbs from the full path to its top name: for "a/b" it looks at "a/b", then "a". Each level
// needs its own look because `lstat` refuses to follow only the last component, so a link at "a"
// would go unnoticed while looking at "a/b".
Result<std::optional<fs::path>> resolve_under(const fs::path& destination, const std::string& path) {
  std::string rel = path;
  for (;;) {
    fs::path p = under(destination, rel);
    struct stat st;
    switch (look(p, &st)) {
      case Lookup::Missing:
        return std::optional<fs::path>();
      case Lookup::Failed:
        return fail(Error::last_os_error().context("reading {}", p));
      case Lookup::Present:
        if (S_ISLNK(st.st_mode)) return fail("{} is a link", p);
        break;
    }
    if (rel.find('/') == std::string::npos) break;
    rel = parent_of(rel);
  }
  return std::optional<fs::path>(under(destination, path));
}

namespace {

// A recorded folder opened from the output folder one name at a time, never
// through a link, so that a destination moved away mid-run and replaced by a
// link gives its recorded mode and time to nothing but the folders it made.
Result<platform::Fd> open_recorded(const fs::path& destination, const std::string& path, int flags) {
  if (path.empty()) {
    platform::Fd root = TRY(platform::open_output_folder(destination));
    if (flags & O_PATH) return root;
    // Opening "." from the descriptor gives the same folder with the requested access, without
    // looking its path up a second time.
    platform::Fd fd(::openat(root.get(), ".", flags | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(Error::last_os_error());
    return fd;
  }
  auto [dir, name] = TRY(platform::open_folder_beneath(destination, fs::path(path)));
  // The parent is already held open, so only the last name is looked up here, and O_NOFOLLOW
  // refuses a link put there since `resolve_under` looked.
  platform::Fd fd(::openat(dir.get(), name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::last_os_error());
  return fd;
}

}  // namespace

Result<std::vector<std::string>> apply_metadata(const std::vector<Folder>& list, const fs::path& destination) {
  std::vector<const Folder*> order;
  order.reserve(list.size());
  for (const Folder& f : list) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(),
                   [](const Folder* a, const Folder* b) { return depth(a->path) < depth(b->path); });

  // First pass, outermost first: every recorded folder must let its owner in
  // while the second pass works below it.
  for (const Folder* f : order) {
    auto resolved = resolve_under(destination, f->path);
    if (!resolved) return fail(stopped(*f, resolved.error()));
    // A folder that is gone, or whose ancestor is, has nothing to set and is skipped.
    if (!*resolved) continue;
    struct stat st;
    if (::lstat((*resolved)->c_str(), &st) != 0) return fail(stopped(*f, Error::last_os_error()));
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 0700) == 0700) continue;
    // O_PATH needs no read permission on the folder itself, which its owner may lack at this
    // point.
    auto opened = open_recorded(destination, f->path, O_PATH);
    if (!opened) return fail(stopped(*f, std::move(opened.error())));
    platform::Fd fd = std::move(*opened);
    // `fchmod` does not accept an O_PATH descriptor, so the mode is changed through its /proc
    // entry, which leads to the opened folder even if its path now names another.
    std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    // Only owner bits are added: 0555 becomes 0755 here, and a recorded mode replaces it in the
    // second pass.
    if (::chmod(proc.c_str(), (st.st_mode & 0777) | 0700) != 0) return fail(stopped(*f, Error::last_os_error()));
  }

  // Second pass, deepest first, so a folder loses its write permission only
  // after everything below it is done.
  std::vector<std::string> refused;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Folder* f = *it;
    // Resolved again, since the tree may have changed after the first pass.
    auto resolved = resolve_under(destination, f->path);
    if (!resolved) return fail(stopped(*f, resolved.error()));
    if (!*resolved) continue;
    // `fchmod` and `futimens` need a real descriptor, not an O_PATH one; sharing it puts mode and
    // time on the same folder.
    auto opened = open_recorded(destination, f->path, O_RDONLY);
    if (!opened) return fail(stopped(*f, std::move(opened.error())));
    platform::Fd fd = std::move(*opened);
    bool was_refused = false;
    if (f->mode) {
      int rc;
      // Setting the mode first does not block the time: an explicit time needs ownership, not
      // write permission. A recorded 04755 is applied as 0755.
      rc = platform::retry_eintr([&] { return ::fchmod(fd.get(), *f->mode & FOLDER_MODE_BITS); });
      if (rc != 0) {
        if (!is_refusal(errno)) return fail(stopped(*f, Error::last_os_error()));
        was_refused = true;
      }
    }
    if (f->mtime) {
      struct timespec times[2];
      times[0].tv_sec = 0;
      // Leaves the access time as it is; the seconds beside it are ignored.
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = static_cast<time_t>(f->mtime->sec);
      times[1].tv_nsec = static_cast<long>(f->mtime->nsec);
      if (::futimens(fd.get(), times) != 0) {
        if (!is_refusal(errno)) return fail(stopped(*f, Error::last_os_error()));
        was_refused = true;
      }
    }
    // One entry per folder, even when both its mode and its time were refused.
    if (was_refused) refused.push_back(f->path);
  }
  std::sort(refused.begin(), refused.end(), less_by_components);
  return refused;
}

std::optional<std::string> describe_failed(const std::vector<std::string>& refused, const fs::path& destination) {
  size_t n = refused.size();
  if (n == 0) return std::nullopt;
  std::string count = n == 1 ? std::string("1 folder") : text::format("{} folders", n);
  std::string names;
  // At most three names are shown: five refused folders give three names "and 2 more".
  for (size_t i = 0; i < std::min<size_t>(n, 3); ++i) {
    if (i) names += ", ";
    names += text::format("'{}'", refused[i].empty() ? std::string(".") : refused[i]);
  }
  std::string more = n > 3 ? text::format(" and {} more", n - 3) : std::string();
  return text::format(
      "this system refused the archive's permissions or modified times for {} in {} ({}{}), so they keep the "
      "default permissions and times",
      count, destination, names, more);
}

std::vector<std::string> needed_folders(const archive::UnitTable& units) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // False when the folder was seen already, and with it every folder above it.
  auto add = [&](std::string p) {
    if (p.empty() || !seen.insert(p).second) return false;
    out.push_back(std::move(p));
    return true;
  };
  for (const archive::EntryView e : units.entries()) {
    // Climbs from the entry's parent and stops at the first folder already seen. For "a/b/f" after
    // "a/x" it adds "a/b" and stops at "a".
    for (std::string p = parent_of(e.path); !p.empty(); p = parent_of(p))
      if (!add(p)) break;
    // Added after its ancestors, which keeps the rule that a seen folder has every folder above it
    // seen too.
    if (e.kind == archive::EntryKind::Folder) add(std::string(e.path));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  return out;
}

std::vector<std::string> new_roots(const archive::UnitTable& units, const fs::path& destination) {
  // With no destination everything below it is new, so it stands alone as the empty path.
  if (look(destination) == Lookup::Missing) return {std::string()};
  std::vector<std::string> needed = needed_folders(units);
  std::stable_sort(needed.begin(), needed.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
  std::vector<std::string> out;
  // Holds every folder found to be new, roots and those below them. Parents are visited before
  // children, so one lookup of the parent here settles a child without touching the disk.
  std::unordered_set<std::string> fresh;
  for (const std::string& f : needed) {
    if (fresh.contains(parent_of(f))) {
      fresh.insert(f);
      continue;
    }
    // If "a" exists and "a/b" does not, "a/b" becomes a root and "a/b/c" was settled above. A
    // failed look does not count as new.
    if (look(under(destination, f)) == Lookup::Missing) {
      fresh.insert(f);
      out.push_back(f);
    }
  }
  return out;
}

}  // namespace kestrune::inline records::folders
