// The destination scan: links in the way, names that only a file system that
// ignores case would match, the files a stopped run left for entries it did
// not commit, and the files entries would land on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "core/base/display_text.hpp"
#include "core/base/text.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/links.hpp"
#include "core/engine/open.hpp"
#include "core/engine/replace.hpp"
#include "core/engine/resume.hpp"
#include "core/engine/verify.hpp"
#include "core/fs/files.hpp"
#include "core/fs/lookup.hpp"
#include "core/session/session.hpp"
#include "core/session/session_internal.hpp"

namespace kestrune::inline session {

namespace {

fs::path joined(const fs::path& dest, std::string_view rel) { return dest / fs::path(std::string(rel)); }

fs::path relative_to(const fs::path& path, const fs::path& destination) { return path.lexically_relative(destination); }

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
  Result<const std::set<std::string>*> names_in(const fs::path& folder) {
    auto it = cache_.find(folder.native());
    if (it != cache_.end()) return &it->second;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return fail(Error::last_os_error().context("listing {}", folder));
    std::set<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.insert(nfc(n));
      errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return fail(Error::from_errno(err).context("listing {}", folder));
    return &cache_.emplace(folder.native(), std::move(names)).first->second;
  }

 private:
  std::map<std::string, std::set<std::string>> cache_;
};

}  // namespace

std::string nfc(std::string_view name) {
  const std::string valid = text::lossy_utf8(name);
  UErrorCode st = U_ZERO_ERROR;
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  const icu::UnicodeString n = nfc_normalizer().normalize(u, st);
  if (U_FAILURE(st)) return valid;
  std::string out;
  n.toUTF8String(out);
  return out;
}

std::set<std::string> file_entry_paths(const engine::Session& archive) {
  std::set<std::string> out;
  for (const archive::EntryView entry : archive.units.entries())
    if (entry.kind == archive::EntryKind::File) out.insert(engine::normal_path(entry.path));
  return out;
}

Result<void> check_spellings(const fs::path& destination, const std::vector<fs::path>& paths) {
  ListingCache cache;
  for (const fs::path& p : paths) {
    const fs::path rel = relative_to(p, destination);
    fs::path folder = destination;
    for (const fs::path& component : rel) {
      const std::string& c = component.native();
      if (c.empty() || c == ".") continue;
      const std::set<std::string>* names = TRY(cache.names_in(folder));
      folder /= component;
      if (!names->contains(nfc(c)))
        return fail(
            "{} is spelled differently on disk than in the archive, so it was not made by this extraction and "
            "is left alone. Move it out of the way, then run the command again",
            folder);
    }
  }
  return {};
}

bool remove_if_unchanged(const fs::path& destination, const fs::path& rel, const platform::FileState& identity) {
  auto removed = platform::remove_if_unchanged(destination, rel, identity);
  if (removed) return *removed;
  return io_kind(removed.error()) == IoKind::NotFound;
}

namespace {

// Timestamps are kept in two-second steps on the coarsest file systems a
// destination may be on.
constexpr int64_t TIME_STEP = 2;

// What a stopped run may have left for the entries still to extract.
struct Leftovers {
  std::vector<fs::path> stale;            // working files, damaged copies; final files on restore's road
  std::vector<engine::FoundAtFinal> own;  // final files the stopped run moved into place
  std::vector<fs::path> in_the_way;       // relative: what stands at final paths that the run did not leave
};

// Whether a file at an entry's final path can be one the stopped run moved
// there: a single regular file with the entry's time and size, or, after a
// power cut before its data reached the disk, with no bytes at all.
bool may_be_left_by_run(const engine::FoundAtFinal& f) {
  if (!S_ISREG(f.mode) || f.links != 1) return false;
  const archive::EntryView& e = f.entry;
  if (e.mtime) {
    const int64_t found = f.state.mtime_sec, recorded = e.mtime->sec;
    if ((found > recorded ? found - recorded : recorded - found) > TIME_STEP) return false;
  }
  return f.state.size == 0 || f.state.size == e.size;
}

// The relative paths of `paths` whose files hold the archive's bytes (a zero
// byte, as a power cut may leave it, counts as any byte). A set the archive
// cannot compare as a whole is compared path by path; a path that cannot be
// compared is not among them.
std::set<std::string> holding_archive_bytes(engine::Session& archive, const fs::path& destination,
                                            const std::set<std::string>& paths) {
  if (paths.empty() || !archive.reader) return {};
  if (auto all = engine::compare_with_archive(archive, destination, paths, true)) return std::move(*all);
  std::set<std::string> out;
  for (const std::string& p : paths)
    if (auto one = engine::compare_with_archive(archive, destination, {p}, true)) out.merge(*one);
  return out;
}

// Sorts what stands at final paths into the run's own files and what is in
// the way, as a fresh run would find it. A folder where a file goes is refused.
Result<void> sort_final_paths(engine::Session& archive, const fs::path& destination,
                              std::vector<engine::FoundAtFinal>& found, Leftovers& out) {
  std::set<std::string> to_compare;
  for (const engine::FoundAtFinal& f : found) {
    if (S_ISDIR(f.mode))
      return fail(
          "{} is a folder, but the archive has a file at that location. Move the folder, then run the same "
          "command again. Nothing was modified",
          f.path);
    if (may_be_left_by_run(f) && f.state.size > 0) to_compare.insert(engine::normal_path(f.entry.path));
  }
  const std::set<std::string> same = holding_archive_bytes(archive, destination, to_compare);
  for (engine::FoundAtFinal& f : found) {
    const bool own = may_be_left_by_run(f) && (f.state.size == 0 || same.contains(engine::normal_path(f.entry.path)));
    if (own) out.own.push_back(std::move(f));
    else out.in_the_way.push_back(relative_to(f.path, destination));
  }
  return {};
}

// The entry the resume point continues is left out of the output paths: its
// working file is the run's. A file at its final name beside that working
// file is not.
void check_resumed_final_path(const engine::Session& archive, const fs::path& destination, Leftovers& out) {
  const std::optional<archive::EntryView> entry = engine::resumed_entry(archive);
  if (!entry || archive.put_back || !archive.moved_aside) return;
  const fs::path final_path = joined(destination, entry->path);
  if (lstat_of(final_path) && lstat_of(platform::side_path(final_path, ".kestrune-part")))
    out.in_the_way.push_back(relative_to(final_path, destination));
}

// What the scan finds before it removes anything. `sort_finals`: final files
// are told apart here (the extract road) instead of being listed as stale.
Result<Leftovers> find_leftovers(engine::Session& archive, const fs::path& destination, bool include_resumed_entry,
                                 bool sort_finals) {
  TRY(refuse_paths_through_links(archive.units, destination));
  Leftovers left;
  std::vector<engine::FoundAtFinal> at_final;
  for (const engine::OutputPath& o :
       engine::collect_output_paths(archive, destination, !include_resumed_entry, sort_finals ? &at_final : nullptr))
    left.stale.push_back(o.path);
  // A name that only a file system ignoring case would match is not the run's.
  std::vector<fs::path> spelled = left.stale;
  for (const engine::FoundAtFinal& f : at_final) spelled.push_back(f.path);
  TRY(check_spellings(destination, spelled));
  // A pack's restore leaves an empty file at the final name while the
  // entry is written under its working name; it is its own to remove.
  if (archive.put_back) {
    for (const archive::EntryView entry : archive.units.entries()) {
      if (entry.kind != archive::EntryKind::File) continue;
      const fs::path target = joined(destination, entry.path);
      const auto st = lstat_of(target);
      if (!st) continue;
      const platform::FileState found = platform::file_state_of(*st);
      // One that stays (changed since, or not removable) is refused as in
      // the way when its entry is put back.
      if (engine::check_part_file(target, found, S_ISREG(st->st_mode), static_cast<uint32_t>(st->st_nlink), entry.size))
        best_effort(session::remove_if_unchanged(destination, fs::path(entry.path), found));
    }
  }
  if (sort_finals) {
    TRY(sort_final_paths(archive, destination, at_final, left));
    if (!include_resumed_entry) check_resumed_final_path(archive, destination, left);
  }
  return left;
}

// Removes what the stopped run left; its own final files only while they are
// still the files that were looked at.
Result<void> remove_leftovers(const Leftovers& left, const fs::path& destination) {
  for (const fs::path& p : left.stale) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      return fail(Error::last_os_error().context("removing stale {}", p));
  }
  // One that stays (changed since, so no longer the run's, or not removable)
  // meets the same checks as any file in the way when its entry is written.
  for (const engine::FoundAtFinal& f : left.own)
    best_effort(session::remove_if_unchanged(destination, relative_to(f.path, destination), f.state));
  return {};
}

// A replace policy recorded at the start settles what appeared in the way
// since as it settled what was there then: held in the holding folder, and
// kept, or kept beside the archive's copy, when the policy says so. The
// journal names them before they move, so a stop loses none.
Result<void> hold_as_recorded(engine::Session& archive, journal::Journal& j, const journal::Paths& paths,
                              const std::vector<fs::path>& in_the_way) {
  TRY(replace::check_replaceable(archive.units, j.output, in_the_way, true));
  if (replace::record_in_the_way(*j.replace, in_the_way)) TRY(journal::save(j, paths));
  return replace::move_aside(j.output, in_the_way);
}

}  // namespace

Result<ScanResult> scan_destination(engine::Session& archive, const fs::path& destination, bool include_resumed_entry,
                                    const archive::ArchiveReader* reader) {
  Leftovers left = TRY(find_leftovers(archive, destination, include_resumed_entry, reader == nullptr));
  ScanResult result;
  if (!left.in_the_way.empty()) {
    result.in_the_way = std::move(left.in_the_way);
    return result;
  }
  // On restore's road final files are compared with the archive, not removed.
  std::vector<fs::path> compare;
  if (reader) {
    const std::set<std::string> files = file_entry_paths(archive);
    std::vector<fs::path> kept;
    for (const fs::path& p : left.stale) {
      const fs::path rel = relative_to(p, destination);
      if (files.contains(rel.native())) compare.push_back(rel);
      else kept.push_back(p);
    }
    left.stale = std::move(kept);
  }
  TRY(remove_leftovers(left, destination));
  // Comparing with the archive's entries is restore's road; until the
  // engine's comparison is at hand, nothing is removed unread.
  for (const fs::path& rel : compare) result.uncompared.push_back(rel);
  return result;
}

namespace {

Result<void> refuse_unrequested(const journal::Journal& j, const std::vector<fs::path>& in_the_way) {
  if (in_the_way.empty() || j.replace) return {};
  return fail(
      "{}. Existing files are only replaced when that is requested, and this extraction was started "
      "without it. Move the files, then run the same command again. Nothing was modified",
      existing_files_text(j.output, in_the_way));
}

}  // namespace

Result<void> check_destination(engine::Session& archive, journal::Journal& j, const journal::Paths& paths) {
  Leftovers left = TRY(find_leftovers(archive, j.output, false, true));
  TRY(refuse_unrequested(j, left.in_the_way));
  if (!left.in_the_way.empty()) TRY(hold_as_recorded(archive, j, paths, left.in_the_way));
  return remove_leftovers(left, j.output);
}

Result<void> refuse_in_the_way(engine::Session& archive, const journal::Journal& j) {
  Leftovers left = TRY(find_leftovers(archive, j.output, false, true));
  TRY(refuse_unrequested(j, left.in_the_way));
  if (!left.in_the_way.empty()) TRY(replace::check_replaceable(archive.units, j.output, left.in_the_way, true));
  return {};
}

Result<void> remove_uncommitted(engine::Session& archive, const journal::Journal& j) {
  if (j.shared) return {};
  Leftovers left = TRY(find_leftovers(archive, j.output, false, true));
  if (!left.in_the_way.empty() && !j.replace) return {};
  return remove_leftovers(left, j.output);
}

Result<std::vector<fs::path>> find_existing_files(const engine::Session& archive, const fs::path& destination) {
  std::vector<fs::path> existing = replace::list_existing(archive.units, destination);
  if (!existing.empty()) TRY(replace::check_replaceable(archive.units, destination, existing, false));
  return existing;
}

}  // namespace kestrune::inline session
