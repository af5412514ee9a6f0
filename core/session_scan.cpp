// The destination scan: links in the way, names that only a file system that
// ignores case would match, the files a stopped run left for entries it did
// not commit, and the files entries would land on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <map>
#include <set>

#include "core/display.hpp"
#include "core/engine_files.hpp"
#include "core/engine_resume.hpp"
#include "core/engine_run.hpp"
#include "core/replace.hpp"
#include "core/session.hpp"
#include "core/text.hpp"

namespace session {

namespace {

// The link itself is described, not its target. Any lstat failure, not just a missing file, gives
// nullopt.
std::optional<struct stat> lstat_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

fs::path joined(const fs::path& dest, std::string_view rel) { return dest / fs::path(std::string(rel)); }

// Works on the text of the paths alone and never reads the disk, so `path` must begin with
// `destination` spelled the same way for the result to be a plain path below it.
fs::path relative_to(const fs::path& path, const fs::path& destination) {
  return path.lexically_relative(destination);
}

// ICU owns this shared instance, so the pointer is fetched once and never deleted.
const icu::Normalizer2& nfc_normalizer() {
  static const icu::Normalizer2* n = [] {
    UErrorCode st = U_ZERO_ERROR;
    return icu::Normalizer2::getNFCInstance(st);
  }();
  return *n;
}

// The NFC forms of the names in one folder, listed at most once per scan.
class ListingCache {
 public:
  // The returned pointer stays valid while more folders are added, because a std::map doesn't move
  // its elements. A failed listing is not stored, so asking again reads the folder again.
  Result<const std::set<std::string>*> names_in(const fs::path& folder) {
    auto it = cache_.find(folder.native());
    if (it != cache_.end()) return &it->second;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return fail(Error::last_os_error().context("listing {}", folder));
    std::set<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because the loop's own work may set it.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.insert(nfc(n));
      errno = 0;
    }
    // Taken before closedir, which may overwrite errno.
    const int err = errno;
    ::closedir(d);
    if (err != 0) return fail(Error::from_errno(err).context("listing {}", folder));
    return &cache_.emplace(folder.native(), std::move(names)).first->second;
  }

 private:
  std::map<std::string, std::set<std::string>> cache_;
};

}  // namespace

// Makes the two ways of writing an accented letter equal: "e" followed by U+0301 and the single
// U+00E9 both come out as U+00E9. Bytes that are not UTF-8 go through lossy_utf8 first, and if ICU
// fails that text is returned without normalization.
std::string nfc(std::string_view name) {
  const std::string valid = text::lossy_utf8(name);
  UErrorCode st = U_ZERO_ERROR;
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  const icu::UnicodeString n = nfc_normalizer().normalize(u, st);
  if (U_FAILURE(st)) return valid;
  std::string out;
  n.toUTF8String(out);
  return out;
}

std::set<std::string> file_entry_paths(const engine::Session& archive) {
  std::set<std::string> out;
  for (const auto& unit : archive.units)
    for (const auto& entry : unit.entries)
      if (entry.kind == engine::EntryKind::File) out.insert(engine::normal_path(entry.path));
  return out;
}

// Walks each path down from the destination and looks for every component in its folder's listing.
// If the archive has "Docs/a.txt" and the disk "docs", the listing holds no "Docs" and the check
// fails, though opening the path would work where case is ignored. The paths must exist: a missing
// name fails in the same way.
Result<void> check_spellings(const fs::path& destination, const std::vector<fs::path>& paths) {
  ListingCache cache;
  for (const fs::path& p : paths) {
    const fs::path rel = relative_to(p, destination);
    fs::path folder = destination;
    for (const fs::path& component : rel) {
      const std::string& c = component.native();
      // A path equal to the destination has "." as its relative form, and a trailing slash gives
      // an empty component; neither is a name to look up.
      if (c.empty() || c == ".") continue;
      const std::set<std::string>* names = TRY(cache.names_in(folder));
      // Extended only after its listing was fetched, so the message names the component that
      // failed and the next round lists inside it.
      folder /= component;
      if (!names->contains(nfc(c)))
        return fail("{} is spelled differently on disk than in the archive, so it was not made by this extraction and "
                    "is left alone. Move it out of the way, then run the command again",
                    folder);
    }
  }
  return {};
}

// A file that is already gone counts as removed. Any other error becomes false, and its cause does
// not reach the caller.
bool remove_if_unchanged(const fs::path& destination, const fs::path& rel, const platform::FileState& identity) {
  auto removed = platform::remove_if_unchanged(destination, rel, identity);
  if (removed) return *removed;
  return io_kind(removed.error()) == IoKind::NotFound;
}

// The order matters. Links are refused first, because a linked folder would lead the later
// removals out of the destination. Spellings come before any removal, because on a file system
// that ignores case unlink would take a file of another spelling. Without a reader, all collected
// outputs are removed; with one, those at the path of a file entry are kept and returned in
// `uncompared`.
Result<ScanResult> scan_destination(engine::Session& archive, const fs::path& destination, bool include_resumed_entry,
                                    const archive::ArchiveReader* reader) {
  // 1.
  TRY(refuse_paths_through_links(archive.units, destination));
  // 2.
  std::vector<fs::path> outputs;
  for (const engine::OutputPath& o : engine::collect_output_paths(archive, destination, !include_resumed_entry))
    outputs.push_back(o.path);
  // 3.
  TRY(check_spellings(destination, outputs));
  // 4. A pack's restore leaves an empty file at the final name while the
  // entry is written under its working name; it is its own to remove.
  if (archive.put_back) {
    for (const auto& unit : archive.units) {
      for (const auto& entry : unit.entries) {
        if (entry.kind != engine::EntryKind::File) continue;
        const fs::path target = joined(destination, entry.path);
        const auto st = lstat_of(target);
        if (!st) continue;
        const platform::FileState found = platform::file_state_of(*st);
        // The removal gets the state from the same lstat that was judged here, so it is bound to
        // that file and not to whatever has the name later. The result is dropped: a file that
        // stays does not stop the scan.
        if (engine::check_part_file(target, found, S_ISREG(st->st_mode), static_cast<uint32_t>(st->st_nlink),
                                    entry.size))
          (void)session::remove_if_unchanged(destination, fs::path(entry.path), found);
      }
    }
  }
  // 5.
  ScanResult result;
  // Holds paths relative to the destination, while `outputs` and `kept` hold the collected paths
  // as they are, ready for unlink.
  std::vector<fs::path> compare;
  if (reader) {
    const std::set<std::string> files = file_entry_paths(archive);
    std::vector<fs::path> kept;
    for (const fs::path& p : outputs) {
      const fs::path rel = relative_to(p, destination);
      if (files.contains(rel.native()))
        compare.push_back(rel);
      else
        kept.push_back(p);
    }
    outputs = std::move(kept);
  }
  // 6.
  for (const fs::path& p : outputs) {
    // ENOENT is no error: step 4 may already have removed a file that was collected in step 2.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      return fail(Error::last_os_error().context("removing stale {}", p));
  }
  // 7. Comparing with the archive's entries is restore's road; until the
  // engine's comparison is at hand, nothing is removed unread.
  for (const fs::path& rel : compare) result.uncompared.push_back(rel);
  return result;
}

// With no reader the scan unlinks the outputs it collects, so this call changes the destination.
// The resumed entry's flag is false, as for a caller that leaves it out.
Result<void> check_destination(engine::Session& archive, const fs::path& destination) {
  TRY(scan_destination(archive, destination, false, nullptr));
  return {};
}

// Only lists: nothing is removed, and neither links nor spellings are checked. The paths returned
// are relative to the destination, and outputs that match no file entry are left out.
std::vector<fs::path> existing_entry_files(const engine::Session& archive, const fs::path& destination,
                                           bool include_resumed_entry) {
  const std::set<std::string> files = file_entry_paths(archive);
  std::vector<fs::path> out;
  for (const engine::OutputPath& o : engine::collect_output_paths(archive, destination, !include_resumed_entry)) {
    const fs::path rel = relative_to(o.path, destination);
    if (files.contains(rel.native())) out.push_back(rel);
  }
  return out;
}

// If the files found can't be replaced, the caller gets that error in place of the list. An empty
// list needs no check.
Result<std::vector<fs::path>> find_existing_files(const engine::Session& archive, const fs::path& destination) {
  std::vector<fs::path> existing = replace::list_existing(archive.units, destination);
  if (!existing.empty()) TRY(replace::check_replaceable(archive.units, destination, existing, false));
  return existing;
}

}  // namespace session
