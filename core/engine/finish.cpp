// The end of an extraction, once every unit is committed: links, folder
// metadata, the damaged-entries report, then the archive is removed (or
// emptied, or kept), then the side files, the journal and the run record.
// Every step leaves a mark in the journal or on the disk, or looks at the disk
// first, so a completion stopped half-way is simply run again.
#include "core/engine/finish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/display_text.hpp"
#include "core/engine/damage.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/links.hpp"
#include "core/engine/open.hpp"
#include "core/engine/replace.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "core/records/folders.hpp"
#include "core/records/journal.hpp"
#include "core/records/journal_held.hpp"
#include "core/records/state.hpp"

namespace kestrune::inline engine {

namespace {

bool same_path(std::string_view a, std::string_view b) { return normal_path(a) == normal_path(b); }

bool listed(const std::vector<fs::path>& list, const fs::path& p) {
  for (const fs::path& q : list)
    if (same_path(q.native(), p.native())) return true;
  return false;
}

bool exists_nofollow(const fs::path& p) { return platform::lstat_beneath(p).has_value(); }

// Replace-policy links whose held copy is gone are the user's choice to keep
// the file in the way; they are not made.
bool kept_by_policy(const journal::Journal& j, const fs::path& destination, const journal::Link& l) {
  if (!j.replace) return false;
  if (!listed(j.replace->keep, l.path) && !listed(j.replace->both, l.path)) return false;
  return !exists_nofollow(replace::holding_folder(destination) / l.path);
}

std::vector<fs::path> volume_list(const journal::Journal& j) {
  if (!j.reopen.empty()) return j.reopen;
  std::vector<fs::path> out;
  for (const auto& [p, len] : j.parts) out.push_back(p);
  return out;
}

fs::path first_volume_path(const journal::Journal& j) {
  std::vector<fs::path> v = volume_list(j);
  return v.empty() ? fs::path() : v.front();
}

std::string folders_phrase(uint64_t n) { return n == 1 ? std::string("1 folder") : text::format("{} folders", n); }

}  // namespace

Error links_left_error(const Error& err) {
  return Error(text::format(
      "every file is extracted, but {}\nThe links are kept. Resolve the problem shown for each one, for example by "
      "moving or renaming a folder that is in the way, then resume the extraction",
      display(err)));
}

Error archive_still_in_use_error() { return Error("archive still in use at the end of extraction"); }

// A run that keeps its archive, or went past damaged entries, notes its end
// in its run record before its journal goes: a stop between the two is then
// told as this end, not as a run never begun or one without damage.
Result<void> note_end(const journal::Journal& j, const journal::Paths& paths, const Completed& summary) {
  if ((!j.keep && j.damaged.empty()) || !journal::is_archive_journal(paths)) return {};
  return state::note_finished_run(paths.archive, j.damaged, summary.report_path);
}

Result<void> mark_emptied(journal::Journal& journal, const journal::Paths& paths) {
  if (!journal.done) return fail("the extraction has entries left to extract, so it is not emptied");
  journal.emptied = true;
  return journal::save(journal, paths);
}

Result<std::vector<std::pair<std::string, std::string>>> complete_extraction(journal::Journal& j,
                                                                             const journal::Paths& paths,
                                                                             const fs::path& destination) {
  using Renames = std::vector<std::pair<std::string, std::string>>;
  if (j.folders_left) return Renames{};

  if (!j.shared) {
    std::vector<journal::Link> to_make;
    for (const journal::Link& l : j.links)
      if (!kept_by_policy(j, destination, l)) to_make.push_back(l);
    auto made = make_links(to_make, destination, [&](const journal::Link& l) { return make_link(destination, l); });
    if (!made) return fail(links_left_error(made.error()));
  } else {
    std::vector<journal::Link> to_make;
    std::vector<fs::path> in_the_way;
    for (const journal::Link& l : j.links) {
      fs::path full = destination / l.path;
      // Looked at in its folder as walked down from the held destination:
      // what a swapped folder on the way points at is never read.
      auto parent = platform::open_parent(full);
      struct stat st;
      if (!parent || ::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        to_make.push_back(l);
        continue;
      }
      if (!l.hard && S_ISLNK(st.st_mode)) {
        std::string content(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(parent->first.get(), parent->second.c_str(), content.data(), content.size());
        if (n >= 0 && static_cast<size_t>(n) == content.size() - 1) {
          content.resize(static_cast<size_t>(n));
          if (content == l.target.native()) continue;
        }
      }
      if (kept_by_policy(j, destination, l)) continue;
      if (S_ISDIR(st.st_mode))
        return fail(
            "every file is extracted, but a folder is at {}, where the archive has a link. Move the folder, "
            "then run the same command again",
            full);
      in_the_way.push_back(l.path);
      to_make.push_back(l);
    }
    if (!in_the_way.empty()) {
      // The user's files in the way are held and come back under their own
      // names; the journal records them first so a stop loses none.
      if (!j.replace) {
        j.replace.emplace();
        j.replace->moved = true;
      }
      for (const fs::path& p : in_the_way) {
        std::erase_if(j.replace->keep, [&](const fs::path& k) { return same_path(k.native(), p.native()); });
        if (!listed(j.replace->both, p)) j.replace->both.push_back(p);
      }
      TRY(journal::save(j, paths));
      TRY(replace::move_aside(destination, in_the_way));
    }
    auto made =
        make_links(to_make, destination, [&](const journal::Link& l) { return make_symlink_at(destination, l); });
    if (!made) return fail(links_left_error(made.error()));
  }

  Renames renames;
  if (j.replace) {
    renames = TRY(replace::put_back(destination, *j.replace, j.shared));
    if (j.shared) TRY(replace::remove_emptied_holding_folder(destination));
    else TRY(replace::remove_holding_folder(destination));
  }

  if (j.folders) {
    j.folders_left = true;
    TRY(journal::save(j, paths));
  }
  return renames;
}

Result<std::optional<std::string>> apply_folder_metadata(const journal::Journal& j, const fs::path& folders_file,
                                                         const fs::path& destination) {
  if (!j.folders) return std::optional<std::string>();
  auto list = folders::read_file(folders_file, j.folders->count, j.folders->crc);
  if (!list)
    return std::optional<std::string>(text::format("{}, so {} in {} kept the default permissions and modified times",
                                                   display(list.error()), folders_phrase(j.folders->count),
                                                   destination));
  // A destination swapped for a link once its files were made: the
  // recorded modes and times belong to the folders the run made, never to
  // the folders the link points at.
  struct stat st;
  if (::lstat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::optional<std::string>(
        text::format("{} was replaced by a link during the extraction, so {} in it kept the default permissions and "
                     "modified times",
                     destination, folders_phrase(j.folders->count)));
  std::vector<std::string> refused = TRY(folders::apply_metadata(*list, destination));
  return folders::describe_failed(refused, destination);
}

Result<Completed> empty_archive(journal::Journal j, const journal::Paths& paths) {
  // Only an extraction whose every unit is committed is completed here.
  if (!j.done)
    return fail("the extraction of {} has entries left to extract, so it cannot be finished yet", first_volume_path(j));
  auto selected = TRY(journal::check_selected_volumes(j));
  if (selected) {
    for (const fs::path& v : volume_list(j)) {
      auto parent = platform::parent_of(v.native());
      fs::path folder = parent && !parent->empty() ? fs::path(*parent) : fs::path(".");
      struct stat st;
      if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Error cause = errno == ENOENT || (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                          ? Error("Its folder is unavailable. Reconnect the drive or return the folder to continue")
                          : Error::last_os_error();
        return fail(std::move(cause).context("checking the original volume {}", v));
      }
    }
  }
  if (j.emptied) {
    std::string side = j.folders ? text::format("{}, {} and {}", paths.journal, paths.tail, paths.folders)
                                 : text::format("{} and {}", paths.journal, paths.tail);
    return fail(
        "every entry of {} is extracted into {}, and the archive was left for the app that started the "
        "extraction to delete. Finish it in that app, or delete {} and {}",
        first_volume_path(j), j.output, first_volume_path(j), side);
  }
  storage::StoragePtr held;
  if (j.has_held) held = TRY(journal::open_existing(j, nullptr, true));
  // An archive opened by name is opened again as a resume opens it (no link,
  // a regular file, not in use) and removed only while its path still names
  // the file opened here.
  storage::StoragePtr named;
  const bool remove_named = !j.keep && !j.has_held && !j.leave_archive && !selected;
  if (remove_named && exists_nofollow(first_volume_path(j))) named = TRY(journal::open_existing(j, nullptr, true));

  // The tail is the first file removed once everything else is done, so
  // without it the links, the files put back and the folders' metadata are
  // not looked at again.
  const bool removal_begun = !exists_nofollow(paths.tail);
  const fs::path destination = j.output;
  std::vector<std::pair<std::string, std::string>> renames;
  std::optional<std::string> warning;
  if (!removal_begun) {
    renames = TRY(complete_extraction(j, paths, destination));
    warning = TRY(apply_folder_metadata(j, paths.folders, destination));
  }
  Completed summary = run_summary(j, warning, destination, std::move(renames));
  TRY(note_end(j, paths, summary));

  if (j.leave_archive) {
    if (!held) return fail("the archive of this extraction is left for the app that started it to empty");
    if (auto other = storage::volume_with_other_link(*held))
      return fail(
          "every entry is extracted, but {} has another hard link now, which emptying it would empty as well. "
          "Nothing was modified",
          *other);
    if (auto r = storage::shorten_to(*held, 0); !r) return fail(std::move(r.error()).context("emptying the archive"));
    if (auto r = storage::flush(*held); !r) return fail(std::move(r.error()).context("emptying the archive"));
    held.reset();
    TRY(mark_emptied(j, paths));
    return summary;
  }
  if (remove_named) {
    TRY(storage::remove_archive(std::move(named)));
  } else if (selected && !j.keep && !j.has_held) {
    std::vector<std::pair<fs::path, uint64_t>> volumes;
    std::vector<fs::path> list = volume_list(j);
    for (size_t i = 0; i < list.size(); ++i) volumes.emplace_back(list[i], i < j.parts.size() ? j.parts[i].second : 0);
    TRY(storage::delete_volumes(volumes, *selected));
  }
  held.reset();
  TRY(journal::remove_finished(paths));
  return summary;
}

Result<Completed> finish(journal::Journal journal, const journal::Paths& paths) {
  if (journal.leave_archive && !journal.emptied && !journal.has_held)
    return fail(
        "every entry of {} is extracted, and the archive is left for the app that started the extraction to "
        "empty with the file it holds open. Finish it in that app. Nothing was modified",
        first_volume_path(journal));
  return empty_archive(std::move(journal), paths);
}

RunOutcome end_of_run(ExtractionRun& run, const fs::path& output) {
  journal::Journal& j = run.journal;
  auto renames = complete_extraction(j, run.paths, output);
  if (!renames) return Failed{std::move(renames.error())};
  auto folder_warning = apply_folder_metadata(j, run.paths.folders, output);
  if (!folder_warning) return Failed{std::move(folder_warning.error())};
  std::optional<std::string> note = run.session.note ? run.session.note->get() : std::nullopt;
  // The probe file whose removal failed is tried once more.
  std::optional<std::string> probe_note;
  if (auto left = run.session.punch_probe ? run.session.punch_probe->remove_leftover() : std::nullopt)
    probe_note = text::format(
        "{} could not be removed. It is a file of Kestrune's own, written to learn whether the drive gives space "
        "back from inside a file; delete it",
        *left);
  std::optional<std::string> warning;
  for (const std::optional<std::string>* part : {&*folder_warning, &note, &probe_note})
    if (*part) warning = warning ? text::format("{}. Also, {}", *warning, **part) : **part;
  Completed summary = run_summary(j, std::move(warning), output, std::move(*renames));
  if (auto r = note_end(j, run.paths, summary); !r) return Failed{std::move(r.error())};

  if (j.keep) {
    if (auto r = journal::remove_finished(run.paths); !r) return Failed{std::move(r.error())};
    return summary;
  }
  run.session.reader.reset();
  storage::StoragePtr storage = std::move(run.session.storage);
  if (storage.use_count() != 1) return Failed{archive_still_in_use_error()};
  if (!j.leave_archive) {
    if (auto r = storage::remove_archive(std::move(storage)); !r) return Failed{std::move(r.error())};
    if (auto r = journal::remove_finished(run.paths); !r) return Failed{std::move(r.error())};
    return summary;
  }
  if (auto other = storage::volume_with_other_link(*storage))
    return Failed{Error(text::format(
        "every entry is extracted, but {} has another hard link now, which emptying it would empty as well. Remove "
        "the other name, then continue the extraction",
        *other))};
  if (auto r = storage::shorten_to(*storage, 0); !r)
    return Failed{std::move(r.error()).context("emptying the archive")};
  if (auto r = storage::flush(*storage); !r) return Failed{std::move(r.error()).context("emptying the archive")};
  storage.reset();
  j.done = true;
  if (auto r = mark_emptied(j, run.paths); !r) return Failed{std::move(r.error())};
  return summary;
}

}  // namespace kestrune::inline engine
