/*
 * Decides whether a folder may be packed with its sources removed, and gathers in one
 * `CheckedPack` what the pack needs to begin or go on. `check` resolves both paths and looks for a
 * journal: one that exists must fit the folder, while a new pack needs its archive's name free.
 * Both cases then go through the drive check and the scan, and the items not yet packed are
 * collected before the room is estimated from them. A folder that cannot be resolved takes a
 * shorter way, open only to a pack whose journal is `done`.
 */
#include "core/pack/removal_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "core/base/arith.hpp"
#include "core/base/text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/pack/pack_journal.hpp"
#include "core/records/state.hpp"
#include "core/session/session.hpp"

namespace kestrune::pack {

namespace {

using platform::to_string;

// Two endings for refusals: once a journal exists, an earlier run may have removed files, so only
// a new pack can say that nothing was modified.
constexpr std::string_view NEW_ENDING = "Nothing was modified";
constexpr std::string_view RESUME_ENDING = "The pack did not go on, and nothing more was removed";
// 4 GiB less one byte, the largest file a FAT file system holds.
constexpr uint64_t FAT_LIMIT = 4294967295;

// `lstat` does not follow a link, so a link to a folder answers false, and so does a path whose
// lookup fails.
bool is_folder_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A bare name has an empty parent, which means the current folder: `a.zip` gives `.`, and
// `/x/a.zip` gives `/x`.
fs::path folder_of(const fs::path& archive) {
  return archive.parent_path().empty() ? fs::path(".") : archive.parent_path();
}

journal::Own own_of(const struct stat& st) {
  // Whole seconds, rounded down: a time before 1970 keeps its earlier second.
  return journal::Own{static_cast<uint32_t>(st.st_mode),
                      unix_seconds(archive::Time{st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)})};
}

// A pack whose folder is gone: only one that wrote its index may be finished.
Result<CheckedPack> check_gone_folder(const fs::path& folder, const fs::path& archive, const RemovalOptions& options,
                                      const Error& why) {
  // Refusals made here carry the error that kept the folder from being resolved, so the user sees
  // that cause first.
  auto refuse = [&] { return fail(why.context("cannot open the folder {}", to_string(folder))); };
  // The folder itself cannot be made canonical, so it is resolved through its parent, giving a
  // path that can be compared with the journal's source.
  const auto source = resolve_loosely(folder);
  const auto target = resolve_loosely(archive);
  if (!source || !target) return refuse();
  const PackPaths paths = paths_for(*source, *target);
  std::optional<journal::Journal> j = TRY(find_journal(paths));
  // An unfinished journal is refused because its remaining files could only come from the missing
  // folder; one marked `restoring` belongs to a put-back.
  if (!j || !j->done || j->restoring || !platform::same_resolved_path(j->source, *source)) return refuse();
  CheckedPack c;
  // With the source gone, free space is asked of the folder that holds the archive. No scan is
  // made on this way, so the items and the size estimates are left unset.
  c.available = TRY(platform::free_space(folder_of(*target)));
  c.own = j->own.value_or(journal::Own{});
  c.paths = paths;
  c.folders = j->folders;
  c.method = journal_compression(j, options.method);
  c.identity = j->source_id;
  c.keep_free = options.keep_free;
  c.folder_count = j->folders.size();
  c.packed_count = j->entries.size();
  c.zip64 = j->zip64;
  // The journal is moved last, since the lines above still read from it.
  c.journal = std::move(j);
  return c;
}

}  // namespace

// Makes the refusal for a journal found on disk without a local record of its start. It names the
// partial archive as the file to keep or delete, because that one holds the data, but gives the
// final archive's path to both commands.
Error unrecorded_journal_error(const PackPaths& paths, const journal::Journal& j) {
  const std::string journal_path = to_string(paths.journal), partial = to_string(paths.partial),
                    archive = to_string(paths.archive);
  return Error(text::format(
      "{} is the journal of a pack of {} into {}, but Kestrune on this computer has no record of starting it, so it "
      "was not used and nothing was removed. If you did not start that pack, delete it and {}. If you did (on "
      "another computer, as another user, or before this profile was reset), keep {}: it holds the files already "
      "removed from the folder. `kestrune pack --finish {}` makes it a normal ZIP of those files, and `kestrune pack "
      "--restore {} --into <folder>` puts them back into the folder you name. Neither deletes, writes over or changes "
      "anything already in a folder",
      journal_path, to_string(j.source), to_string(j.archive), partial, partial, archive, archive));
}

// Tells whether the root and each folder on the way to the entry are still real folders, since a
// link among them would lead the entry's path elsewhere. The answer is kept per parent folder, so
// many files in one folder cost one walk. A kept answer is not renewed: a later change on disk
// shows only through a new check object.
bool folder_chain_intact(FolderChainCheck& check, std::string_view entry_name) {
  const size_t slash = entry_name.rfind('/');
  const std::string folder(slash == std::string_view::npos ? std::string_view() : entry_name.substr(0, slash));
  if (auto it = check.answers.find(folder); it != check.answers.end()) return it->second;
  fs::path at = check.root;
  bool intact = is_folder_nofollow(at);
  // For `a/b/c.txt` the parent is `a/b`, so the loop tests `a` and then `a/b` under the root,
  // stopping at the first that fails. An entry without a slash has an empty parent, and only the
  // root is tested.
  for (size_t i = 0; intact && i < folder.size();) {
    const size_t next = std::min(folder.find('/', i), folder.size());
    at /= folder.substr(i, next - i);
    intact = is_folder_nofollow(at);
    i = next + 1;
  }
  check.answers.emplace(folder, intact);
  return intact;
}

// No journal is an empty result, not an error. A journal for another archive, or one without a
// local record, is an error, so callers that get a journal may take it as begun here for this
// archive.
Result<std::optional<journal::Journal>> find_journal(const PackPaths& paths) {
  std::optional<journal::Loaded> loaded = TRY(journal::check_version(paths));
  if (!loaded) return std::optional<journal::Journal>{};
  if (!platform::same_resolved_path(loaded->journal.archive, paths.archive))
    return fail(text::format("{} is the journal of a pack into {}, not into {}. Nothing was modified",
                             to_string(paths.journal), to_string(loaded->journal.archive), to_string(paths.archive)));
  if (!loaded->recorded_here) return fail(unrecorded_journal_error(paths, loaded->journal));
  return std::optional<journal::Journal>(std::move(loaded->journal));
}

// Callers give the verb in both forms: a count of 1 with `has` and `have` reads "1 file has", and
// 3 reads "3 files have".
std::string count_phrase(uint64_t count, std::string_view singular, std::string_view plural) {
  return count == 1 ? text::format("1 file {}", singular) : text::format("{} files {}", count, plural);
}

// A resumed pack keeps its recorded method whatever the options ask now. A recorded method other
// than `store` means compression at the journal's level; for `store` the asked level is passed
// along.
Method journal_compression(const std::optional<journal::Journal>& j, Method asked) {
  if (!j) return asked;
  if (j->method == "store") return Method{false, asked.level};
  return Method{true, static_cast<int>(j->level)};
}

std::set<std::string> packed_names(const journal::Journal& j) {
  std::set<std::string> names;
  for (const journal::Entry& e : j.entries) names.insert(e.name);
  return names;
}

std::set<std::string> folder_names(const std::vector<journal::Folder>& folders) {
  std::set<std::string> names;
  for (const journal::Folder& f : folders) names.insert(f.name);
  return names;
}

// Finds the first item whose kind has changed since the journal recorded it: a folder under a name
// packed as a file or link, or the reverse. The pointer leads into `items`, so it holds only while
// that vector is unchanged; null means no such item.
const ScannedItem* find_changed_kind(const std::vector<ScannedItem>& items, const std::set<std::string>& packed,
                                     const std::set<std::string>& folders) {
  for (const ScannedItem& item : items) {
    const bool is_folder = std::holds_alternative<ScannedFolder>(item.kind);
    if (is_folder ? packed.contains(item.name) : folders.contains(item.name)) return &item;
  }
  return nullptr;
}

// Counts the blocks the partial archive occupies beyond its committed length, which `check` adds
// to the free space. With 2048 blocks of 512 bytes, 1048576 are allocated; if 1000000 are
// committed, 48576 are spare. A sparse file can occupy less than its committed length, and the
// comparison then gives 0 where the unsigned subtraction would wrap.
uint64_t spare_partial_bytes(const std::optional<journal::Journal>& j, const fs::path& partial) {
  if (!j) return 0;
  struct stat st {};
  if (::stat(partial.c_str(), &st) != 0) return 0;
  const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  return allocated > j->committed_len ? allocated - j->committed_len : 0;
}

// Resolves a path whose last part need not exist: the parent is made canonical and the last name
// added as given, so a link in that last place is not followed. The parent must exist.
std::optional<fs::path> resolve_loosely(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  const fs::path name = absolute.filename();
  // These endings name no entry of the parent: `x/` has an empty file name, and `.` or `..` would
  // leave the result unresolved.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const fs::path above = fs::canonical(absolute.parent_path(), ec);
  if (ec) return std::nullopt;
  return above / name;
}

namespace {

// A pack that has a journal goes on only from the folder it began from, and
// not while a restore of it is under way.
Result<void> check_journal(const journal::Journal& j, const fs::path& folder, const journal::FolderId& identity,
                           const std::string& shown_archive) {
  if (!platform::same_resolved_path(j.source, folder))
    return fail(
        "{} is already being packed from {}. Run that pack again to complete it, or `kestrune pack --restore {}` "
        "to put its files back. Nothing was modified",
        shown_archive, to_string(j.source), shown_archive);
  // The same path is not enough: inode and device numbers tell the original folder from another
  // put under its name, whose files this pack must not remove.
  if (j.source_id != identity)
    return fail(
        "{} is not the folder this pack was taking files from: a folder of the same name, or a link on the way to "
        "it, was put there since. Put the original folder back at that path and run the command again. Nothing "
        "was modified",
        to_string(folder));
  if (j.restoring)
    return fail(
        "a restore of this pack was started, which puts the files back. Run `kestrune pack --restore {}` again to "
        "complete it. Nothing was modified",
        shown_archive);
  return {};
}

// A new pack needs its archive's name free, no other pack of the folder under
// way, and no partial archive it cannot take over.
Result<void> check_new_pack(const fs::path& folder, const fs::path& archive, const PackPaths& paths,
                            const std::string& shown_archive) {
  if (TRY(path_exists(archive)))
    return fail(
        "{} already exists. pack never overwrites a file; choose another name or remove it. Nothing was "
        "modified",
        shown_archive);
  for (const fs::path& other : state::list_records(folder)) {
    if (platform::same_resolved_path(other, archive)) continue;
    auto busy = path_exists(paths_for(folder, other).journal);
    if (!busy || *busy)
      return fail(
          "{} is already being packed into {}. Run that command again to finish it, or `kestrune pack --restore "
          "{}` to put the files back. Nothing was modified",
          to_string(folder), to_string(other), to_string(other));
    break;
  }
  // An existing partial archive is taken over only if it is an empty regular file and a record for
  // it can be adopted. `lstat` keeps a link from passing as its target, and the order of the tests
  // means adoption is tried only for such a file.
  struct stat part {};
  const bool taken_over = ::lstat(paths.partial.c_str(), &part) == 0 && S_ISREG(part.st_mode) && part.st_size == 0 &&
                          state::adopt_pack_record(archive, folder).has_value();
  if (TRY(path_exists(paths.partial)) && !taken_over)
    return fail(
        "{} already exists and has no journal, so it is not a pack this command can go on with. Nothing was "
        "modified{}",
        to_string(paths.partial), lost_journal_advice(paths));
  return {};
}

// Sources are removed only when the archive is on the folder's own drive,
// and one whose flushes can be trusted.
Result<void> check_drive(const fs::path& folder, const fs::path& archive_dir, const std::string& shown_archive,
                         std::string_view ending) {
  if (!platform::same_device(folder, archive_dir))
    return fail(
        "{} is on another drive than {}. Removing sources is only done when the archive is on the folder's own "
        "drive; put the archive there, or pack with --keep-source. {}",
        shown_archive, to_string(folder), ending);
  // The archive's folder is asked only when the source folder gives no caveat, so the message
  // carries one reason.
  std::optional<std::string> caveat = platform::flush_reliability(folder);
  if (!caveat) caveat = platform::flush_reliability(archive_dir);
  if (caveat)
    return fail("{} is on {}. Kestrune removes no files there; pack with --keep-source. {}", to_string(folder), *caveat,
                ending);
  return {};
}

// The items the scan found that the pack has still to take, and the folders
// it records.
Result<void> take_items(CheckedPack& c, FolderScan& scan, const std::optional<journal::Journal>& j,
                        const std::string& shown_archive) {
  std::set<std::string> packed, recorded_folders;
  if (j) {
    packed = packed_names(*j);
    recorded_folders = folder_names(j->folders);
    // A name that changed kind stops a pack still taking files, but not one whose journal is
    // `done`.
    if (const ScannedItem* hit = find_changed_kind(scan.items, packed, recorded_folders); hit && !j->done)
      return fail(
          "'{}' was {} when this pack began and is not one now, so the pack did not go on and nothing more was "
          "removed. Put it back as it was, or run `kestrune pack --restore {}`",
          hit->name, std::holds_alternative<ScannedFolder>(hit->kind) ? "a file or link" : "a folder", shown_archive);
    c.folders = j->folders;
  }
  for (ScannedItem& item : scan.items) {
    if (std::holds_alternative<ScannedFolder>(item.kind)) {
      // Folders already in the journal keep the mode and time recorded there, because removing
      // files changes a folder's modification time. Only folders new to the journal take the
      // scanned values.
      if (!recorded_folders.contains(item.name)) c.folders.push_back({item.name, item.mode, unix_seconds(item.mtime)});
      continue;
    }
    // Matching is by name alone, so a packed file that still stands in the folder is neither
    // counted nor packed a second time.
    if (packed.contains(item.name)) continue;
    if (const auto* f = std::get_if<ScannedFile>(&item.kind)) {
      ++c.files;
      c.file_bytes += f->size;
    } else {
      ++c.links;
    }
    // The item is moved out, so `scan.items` must not be read after this loop; later steps use
    // `c.items`.
    c.items.push_back(std::move(item));
  }
  return {};
}

// The room the pack needs: its index and journals, the largest item, the
// archive at most.
void size_up(CheckedPack& c, const std::optional<journal::Journal>& j) {
  // With one item whose name has 10 bytes and no folders, the index comes to 98 + 10 + 110 = 218
  // bytes and the journal to 4096 + 20 + 320 = 4436, which makes an overhead of 218 + 2 * 4436 =
  // 9090.
  uint64_t index_bytes = 98, journal_bytes = 4096;
  auto count_entry = [&](size_t name_len) {
    index_bytes += name_len + 110;
    journal_bytes += 2 * name_len + 320;
  };
  // Entries packed by earlier runs count too, because the index and the journal cover the whole
  // archive and not just what this run adds.
  if (j)
    for (const journal::Entry& e : j->entries) count_entry(e.name.size());
  for (const ScannedItem& item : c.items) count_entry(item.name.size());
  for (const journal::Folder& f : c.folders) {
    index_bytes += 2 * f.name.size() + 206;
    journal_bytes += 2 * f.name.size() + 98;
  }
  c.overhead = index_bytes + 2 * journal_bytes;
  for (const ScannedItem& item : c.items)
    c.largest_item = std::max(c.largest_item, estimate_item_bytes(item, c.method));
  // Only the largest single item counts here, not the sum of them, since sources are removed as
  // the pack goes. `archive_at_most` does take the sum, but only of items still to pack, so bytes
  // already committed are not in it.
  c.first_room = c.largest_item + c.overhead;
  c.archive_at_most = estimate_archive_bytes(c.items, c.method) + index_bytes;
}

// What the scan found that the pack keeps or does not carry over.
void add_notes(CheckedPack& c, const FolderScan& scan) {
  // A note is added only for a count above zero, so a folder with nothing unusual gives none.
  if (scan.hard_links_kept)
    c.notes.push_back(text::format(
        "{} packed and kept in the folder",
        count_phrase(scan.hard_links_kept, "has another hard link and is", "have other hard links and are")));
  if (scan.other_owner)
    c.notes.push_back(
        text::format("{}; extraction gives every file to whoever runs it",
                     count_phrase(scan.other_owner, "belongs to another user", "belong to another user")));
  if (scan.special_bits)
    c.notes.push_back(text::format("{} setuid, setgid or sticky bits, which extraction does not set again",
                                   count_phrase(scan.special_bits, "has", "have")));
  if (scan.case_only)
    c.notes.push_back(text::format(
        "{} from another only in case; they come back here, but not on a file system that ignores case",
        scan.case_only == 1 ? std::string("1 name differs") : text::format("{} names differ", scan.case_only)));
}

}  // namespace

Result<CheckedPack> check(const fs::path& folder_arg, const fs::path& archive_arg, const RemovalOptions& options) {
  std::error_code ec;
  const fs::path folder = fs::canonical(folder_arg, ec);
  // Any failure to resolve the folder comes this way, not just its absence, and the error is
  // handed on for the refusal.
  if (ec) return check_gone_folder(folder_arg, archive_arg, options, Error::from_errno(ec.value()));

  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(Error::last_os_error().context("reading {}", to_string(folder)));
  if (!S_ISDIR(st.st_mode))
    return fail("{} is not a folder. pack takes a folder and packs everything inside it", to_string(folder));
  TRY(refuse_location(folder, static_cast<uint64_t>(st.st_dev)));
  const struct stat self = TRY(metadata(folder));
  const journal::FolderId identity{static_cast<uint64_t>(self.st_ino), static_cast<uint64_t>(self.st_dev)};
  const fs::path archive = TRY(check_archive_path(archive_arg, folder));
  const PackPaths paths = paths_for(folder, archive);
  // The journal is looked up before anything is judged about the archive, because its presence
  // decides which rules apply below.
  std::optional<journal::Journal> j = TRY(find_journal(paths));
  const std::string shown_archive = to_string(archive);

  if (j) {
    TRY(check_journal(*j, folder, identity, shown_archive));
  } else {
    TRY(session::refuse_unrecordable_paths({folder, archive}, "pack"));
    TRY(check_new_pack(folder, archive, paths, shown_archive));
  }
  const std::string_view ending = j ? RESUME_ENDING : NEW_ENDING;

  const fs::path archive_dir = folder_of(archive);
  TRY(check_drive(folder, archive_dir, shown_archive, ending));

  CheckedPack c;
  c.method = journal_compression(j, options.method);
  FolderScan scan;
  scan.root = folder;
  scan.root_device = static_cast<uint64_t>(st.st_dev);
  // The scan is told which names are already packed before it runs.
  if (j) scan.recorded = packed_names(*j);
  scan.keep_hard_links = options.keep_hard_links;
  scan.drop_metadata = options.drop_metadata;
  scan.removal_checks = RemovalChecks{options.allow_sparse};
  std::vector<std::string> names;
  TRY(pack::scan(scan, folder, names));
  check_folder_itself(scan, folder, static_cast<uint32_t>(st.st_mode));
  // Problems in the folder no longer stop a pack whose journal is `done`. For the others the
  // wording depends on the journal, as files may already have been removed.
  if (!(j && j->done))
    TRY(refuse_problems(scan.problems, j ? "so the pack did not go on and nothing more was removed"
                                         : "so nothing was packed or removed"));
  // The folder's mode and time are read from disk only for a new pack; later its time may have
  // changed through the removals, so the journal's values stand.
  c.own = j ? j->own.value_or(journal::Own{}) : own_of(st);

  // This must come before the sizing, which reads the items and folders it fills in, as well as
  // the method set above.
  TRY(take_items(c, scan, j, shown_archive));
  size_up(c, j);
  if (platform::is_fat(archive_dir)) {
    // The estimate leaves out what is already committed, so it is added here: 3000000000 committed
    // and 2000000000 still to come make 5000000000, over the limit, though each alone would fit.
    const uint64_t final_size = add_sat(c.archive_at_most, j ? j->committed_len : 0);
    if (final_size > FAT_LIMIT)
      return fail("the archive can take up to {}, and the file system of {} holds no file over {}. {}",
                  platform::format_size(final_size), to_string(archive_dir), platform::format_size(FAT_LIMIT), ending);
  }
  add_notes(c, scan);

  const uint64_t free = TRY(platform::free_space(archive_dir));
  // Without the spare blocks a resumed pack would seem to have less room than it has, as its own
  // partial archive already occupies them.
  c.available = add_sat(free, spare_partial_bytes(j, paths.partial));
  c.paths = paths;
  c.outside_links = std::move(scan.outside_links);
  c.dropped.assign(scan.dropped.begin(), scan.dropped.end());
  c.identity = identity;
  c.keep_free = options.keep_free;
  c.folder_count = c.folders.size();
  c.packed_count = j ? j->entries.size() : 0;
  c.zip64 = j && j->zip64;
  // Moved only now, because the counts and the ZIP64 flag above are still read from it.
  c.journal = std::move(j);
  return c;
}

}  // namespace kestrune::pack
