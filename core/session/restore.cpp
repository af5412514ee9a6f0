#include "core/session/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/archive/open.hpp"
#include "core/archive/rar/rebuild.hpp"
#include "core/archive/sevenz/rebuild.hpp"
#include "core/archive/tar/rebuild.hpp"
#include "core/archive/zip/rebuild.hpp"
#include "core/base/text.hpp"
#include "core/engine/damage.hpp"
#include "core/engine/links.hpp"
#include "core/engine/open.hpp"
#include "core/engine/probe.hpp"
#include "core/engine/replace.hpp"
#include "core/engine/resume.hpp"
#include "core/engine/verify.hpp"
#include "core/fs/files.hpp"
#include "core/fs/lookup.hpp"
#include "core/fs/platform.hpp"
#include "core/records/journal.hpp"
#include "core/records/state.hpp"
#include "core/session/session_internal.hpp"

namespace kestrune::inline session::restore {

namespace {

using archive::EntryKind;

bool exists_following(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string name_of(const fs::path& archive) { return archive.filename().string(); }

Listed listed(const archive::EntryView& e) {
  Listed l{std::string(e.path), e.kind, {}, e.size};
  if (e.kind == EntryKind::Link) l.target = std::string(e.link_target.value_or(""));
  if (e.kind == EntryKind::HardLink) l.target = std::string(e.hard_link_target);
  return l;
}

Listing listing_of(const archive::UnitTable& units) {
  Listing out;
  for (size_t i = 0; i < units.size(); ++i)
    for (size_t k = 0; k < units.entry_count(i); ++k) out.push_back(listed(units.entry(i, k)));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<NewLayout> rebuild_layout(archive::Kind kind, const storage::ArchiveStorage& storage,
                                 const std::shared_ptr<const storage::SavedTail>& tail, uint64_t committed_len,
                                 const std::vector<KeptLink>& kept_links, const std::optional<std::string>& password) {
  const storage::SavedTail empty;
  const storage::SavedTail& saved = tail ? *tail : empty;
  switch (kind) {
    case archive::Kind::Zip:
      return zip::rebuild_layout(saved, committed_len);
    case archive::Kind::SplitZip:
      return zip::split_rebuild_layout(storage, saved, committed_len);
    case archive::Kind::Tar:
      return tar::rebuild_layout(kept_links);
    case archive::Kind::Rar:
      return rar::rebuild_layout(storage, committed_len, password);
    case archive::Kind::SevenZ:
      return sevenz::rebuild_layout(storage, tail, committed_len, password);
    case archive::Kind::TarGz:
    case archive::Kind::TarXz:
    case archive::Kind::TarBz2:
    case archive::Kind::TarZst:
    case archive::Kind::Gz:
    case archive::Kind::Xz:
    case archive::Kind::Bz2:
    case archive::Kind::Zst:
      break;
  }
  return fail("unknown archive format '{}' in the journal", archive::kind_name(kind));
}

Result<void> write_new_file(const fs::path& path, std::span<const uint8_t> bytes) {
  int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (raw < 0) return fail(Error::last_os_error().context("creating {}", path));
  platform::Fd fd(raw);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = platform::retry_eintr([&] { return ::write(fd.get(), bytes.data() + done, bytes.size() - done); });
    if (w < 0) return fail(Error::last_os_error().context("writing {}", path));
    if (w == 0) return fail(Error::io(IoKind::Other, "failed to write whole buffer").context("writing {}", path));
    done += static_cast<size_t>(w);
  }
  if (platform::retry_eintr([&] { return ::fsync(fd.get()); }) != 0)
    return fail(Error::last_os_error().context("flushing {}", path));
  fd = platform::Fd();
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return platform::sync_dir(folder);
}

// ============================================================ replaced files and made folders

namespace {

// The held file's name beside `at`: " (N)" before the extension, skipping
// names that exist and names the restored archive will still extract.
std::optional<fs::path> free_name_beside(const fs::path& destination, const fs::path& rel,
                                         const std::set<std::string>& reserved, uint64_t& n) {
  const std::string file = rel.filename().string();
  for (; n < 100000; ++n) {
    const fs::path candidate = rel.parent_path() / replace::numbered_name(file, n);
    if (reserved.contains(platform::fold_case(candidate.native()))) continue;
    if (lstat_of(destination / candidate)) continue;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace

Result<PutBack> settle_replaced(journal::Journal& j, const journal::Paths& paths,
                                const std::optional<std::vector<platform::FileState>>& identical,
                                const std::set<std::string>& reserved) {
  PutBack result;
  if (!j.replace) return result;
  const fs::path& destination = j.output;
  const fs::path holding = replace::holding_folder(destination);
  j.replace->moved = false;
  const std::vector<fs::path> keep = j.replace->keep, both = j.replace->both;
  TRY(journal::save(j, paths));
  if (!identical) {
    std::vector<fs::path> listed = keep;
    listed.insert(listed.end(), both.begin(), both.end());
    for (const fs::path& rel : listed) {
      if (!lstat_of(holding / rel)) continue;
      if (engine::check_parent_chain(destination, rel.native())) continue;
      const auto there = lstat_of(destination / rel);
      if (!there || S_ISDIR(there->st_mode)) continue;
      // The user chose to keep this file under its name: the archive's copy
      // that took the name moves aside, and the held file returns (below,
      // or at the next restore should this one stop in between).
      uint64_t n = 2;
      bool moved = false;
      for (int attempt = 0; attempt < replace::NUMBERED_NAME_ATTEMPTS && !moved; ++attempt) {
        const auto name = free_name_beside(destination, rel, reserved, n);
        if (!name) break;
        auto r = platform::rename_noreplace(destination / rel, destination / *name);
        if (r) {
          result.renamed.emplace_back(rel, *name);
          moved = true;
        } else if (os_errno(r.error()) != EEXIST) {
          return fail(std::move(r.error()).context("moving {} to {}", destination / rel, destination / *name));
        } else {
          n = 2;
        }
      }
      if (!moved) return fail("no free name was found next to {}", destination / rel);
    }
    TRYC(platform::sync_file_system(destination), "flushing moved files to disk");
  }
  std::vector<fs::path> held;
  if (lstat_of(holding)) TRYC(replace::list_files_under(holding, holding, held), "reading {}", holding);
  for (const fs::path& rel : held) {
    if (engine::check_parent_chain(destination, rel.native())) {
      ++result.remaining;
      continue;
    }
    const fs::path at = destination / rel;
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        ++result.remaining;
        continue;
      }
      std::error_code ec;
      fs::create_directories(at.parent_path(), ec);
      if (ec) return fail(Error::from_errno(ec.value()).context("creating {}", at.parent_path()));
      TRYC(platform::rename_noreplace(holding / rel, at), "moving {} back to {}", holding / rel, at);
      continue;
    }
    if (identical && S_ISREG(st.st_mode) &&
        std::find(identical->begin(), identical->end(), platform::file_state_of(st)) != identical->end()) {
      const bool removed =
          TRYC(platform::remove_if_unchanged(destination, rel, platform::file_state_of(st)), "removing {}", at);
      if (removed) {
        TRYC(platform::rename_noreplace(holding / rel, at), "moving {} back to {}", holding / rel, at);
        continue;
      }
    }
    ++result.remaining;
  }
  TRYC(platform::sync_file_system(destination), "flushing moved files to disk");
  if (result.remaining == 0) TRY(replace::remove_holding_folder(destination));
  return result;
}

void remove_made_folders(const std::vector<fs::path>& folders, const journal::Journal& j) {
  // The journal names the top-most folders the run made; the folders
  // beneath one of them are the run's too.
  auto made = [&](const fs::path& p) {
    return std::any_of(j.made.begin(), j.made.end(), [&](const fs::path& m) {
      return std::distance(m.begin(), m.end()) <= std::distance(p.begin(), p.end()) &&
             std::equal(m.begin(), m.end(), p.begin());
    });
  };
  for (const fs::path& folder : folders) {
    if (folder.empty() || !made(folder)) continue;
    const fs::path at = j.output / folder;
    const auto st = lstat_of(at);
    if (st && S_ISDIR(st->st_mode)) (void)::rmdir(at.c_str());
  }
  if (made(fs::path())) {
    const auto st = lstat_of(j.output);
    if (st && S_ISDIR(st->st_mode)) (void)::rmdir(j.output.c_str());
  }
}

// ============================================================ the restore

namespace {

// Every folder on the entries' paths, deepest first.
std::vector<fs::path> folders_of(const archive::UnitTable& units) {
  std::set<fs::path> set;
  for (size_t i = 0; i < units.size(); ++i)
    for (size_t k = 0; k < units.entry_count(i); ++k) {
      const archive::EntryView e = units.entry(i, k);
      fs::path p(e.path);
      if (e.kind == EntryKind::Folder) set.insert(p);
      for (p = p.parent_path(); !p.empty(); p = p.parent_path()) set.insert(p);
    }
  std::vector<fs::path> out(set.begin(), set.end());
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    const auto da = std::distance(a.begin(), a.end()), db = std::distance(b.begin(), b.end());
    return da != db ? da > db : a < b;
  });
  return out;
}

// Whether the kind's index can encrypt the entry names.
bool hides_names(std::optional<archive::Kind> kind) {
  if (!kind) return false;
  switch (*kind) {
    case archive::Kind::Rar:
    case archive::Kind::SevenZ:
      return true;
    case archive::Kind::Zip:
    case archive::Kind::SplitZip:
    case archive::Kind::Tar:
    case archive::Kind::TarGz:
    case archive::Kind::TarXz:
    case archive::Kind::TarBz2:
    case archive::Kind::TarZst:
    case archive::Kind::Gz:
    case archive::Kind::Xz:
    case archive::Kind::Bz2:
    case archive::Kind::Zst:
      return false;
  }
  return false;
}

Error encrypted_names_error(const Error& cause, std::optional<archive::Kind> format, const fs::path& archive,
                            std::string_view verb) {
  if (!hides_names(format)) return cause;
  // The sentence already says a password is needed: the cause that says
  // it again gives only its type, which the callers look for.
  const std::string text =
      text::format("{} has encrypted file names, so it can only be {} with the password", archive, verb);
  if (const auto* needed = find<PasswordNeeded>(cause)) return Error(text).set_payload(*needed);
  return cause.context("{}", text);
}

// Checking files against entries of an encrypted unit takes the password
// (none yet: the caller asks for it before anything changes); one given is
// proven first.
Result<void> password_for_checks(engine::Session& opened, const std::set<std::string>& paths,
                                 const std::optional<std::string>& password) {
  if (paths.empty()) return {};
  bool needed = false;
  for (size_t i = 0; i < opened.units.size() && !needed; ++i) {
    if (!opened.units.encrypted(i)) continue;
    for (size_t k = 0; k < opened.units.entry_count(i) && !needed; ++k)
      needed = paths.contains(engine::normal_path(opened.units.entry(i, k).path));
  }
  if (!needed) return {};
  if (!password) return fail(Error::of(PasswordNeeded{}));
  if (auto wrong = engine::probe_password(opened)) return fail(std::move(*wrong));
  return {};
}

Result<engine::Session> open_remaining(const journal::Journal& j, const std::shared_ptr<const storage::SavedTail>& tail,
                                       const fs::path& archive, std::string_view verb,
                                       const std::optional<std::string>& password, bool writable) {
  auto opened = engine::check_kept_volumes(j, tail, writable, password,
                                           std::make_shared<storage::ReadStats>(), j.keep);
  if (!opened && find<PasswordNeeded>(opened.error()))
    return fail(encrypted_names_error(opened.error(), j.format, archive, verb));
  return opened;
}

// Final files at the paths of entries still in the archive, left by a batch
// that was never committed: each removed only when it still is, byte for
// byte, its entry as the run wrote it; the others are kept and reported.
Result<void> settle_uncommitted(engine::Session& remains, const fs::path& destination, ScanResult& scan,
                                const std::optional<std::string>& password) {
  if (scan.uncompared.empty()) return {};
  std::set<std::string> paths;
  std::map<std::string, platform::FileState> before;
  for (const fs::path& rel : scan.uncompared) {
    const auto st = lstat_of(destination / rel);
    if (!st || !S_ISREG(st->st_mode)) continue;
    paths.insert(rel.native());
    before[rel.native()] = platform::file_state_of(*st);
  }
  TRY(password_for_checks(remains, paths, password));
  auto same = engine::compare_with_archive(remains, destination, paths, false);
  if (!same) return {};
  std::vector<fs::path> left;
  for (const fs::path& rel : scan.uncompared) {
    const auto it = before.find(rel.native());
    if (it != before.end() && same->contains(rel.native()) &&
        session::remove_if_unchanged(destination, rel, it->second))
      continue;
    if (it != before.end() && !same->contains(rel.native())) scan.differing.push_back(rel);
    else left.push_back(rel);
  }
  scan.uncompared = std::move(left);
  return {};
}

// The journal first, so that from its removal on the archive counts as
// restored; then the side files, each removal logged by its error context.
// A flush of the folder that fails after that cannot undo the restore: it
// is the warning returned, and the side files go all the same, so that none
// is left beside the restored archive.
Result<std::optional<std::string>> remove_progress_files(const journal::Paths& paths) {
  TRY(journal::remove_if_present(paths.journal));
  std::optional<std::string> warning;
  if (auto synced = platform::sync_dir(paths.journal.has_parent_path() ? paths.journal.parent_path() : fs::path("."));
      !synced)
    warning = text::format(
        "the archive is restored, but {}. Should the computer stop before the disk has written the folder, {} may "
        "come back: delete it then",
        display(synced.error()), paths.journal);
  TRY(journal::remove_if_present(paths.tail));
  TRY(journal::remove_folders_file(paths));
  if (paths.held) TRY(journal::remove_if_present(*paths.held));
  TRY(journal::remove_save_leftovers(paths));
  TRY(journal::remove_alternate(paths));
  if (journal::is_archive_journal(paths)) state::remove_output_record(paths.archive);
  return warning;
}

// A file that stood in the way of a copy just taken back goes back to its
// own path from the holding folder. Whether it did.
bool return_to_own_path(const fs::path& destination, const fs::path& rel, PutBack& put_back) {
  const fs::path held = replace::holding_folder(destination) / rel;
  if (put_back.remaining == 0 || !lstat_of(held) || !platform::rename_noreplace(held, destination / rel)) return false;
  --put_back.remaining;
  return true;
}

// Where the archive's copy of an entry stands: under the numbered name it
// was moved to while the user's file took its path back, else at its path.
fs::path copy_of_entry(const fs::path& rel, const PutBack& put_back) {
  const std::string own = engine::normal_path(rel.native());
  for (const auto& [entry, numbered] : put_back.renamed)
    if (engine::normal_path(entry.native()) == own) return numbered;
  return rel;
}

// The copies of entries without data that the restored index lists again:
// an empty file the run made, still empty, and a folder that holds nothing
// in a tree the run made (`made`: its roots), deepest first. Anything else
// stays as it is, a folder the destination had before too, and so does a
// path beneath a folder that is now a link. A file of the user's that stood
// in the way of a copy goes back to its path before the folders go.
void take_back_without_data(const fs::path& destination, const Listing& entries, const std::vector<fs::path>& made,
                            PutBack& put_back) {
  auto run_made = [&](const fs::path& p) {
    return std::ranges::any_of(made, [&](const fs::path& root) {
      return std::mismatch(root.begin(), root.end(), p.begin(), p.end()).first == root.end();
    });
  };
  std::vector<const Listed*> order;
  for (const Listed& e : entries) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const Listed* a, const Listed* b) { return a->path > b->path; });
  bool from_holding = false;
  for (const Listed* e : order) {
    if (engine::normal_path(e->path).empty() || engine::check_parent_chain(destination, e->path)) continue;
    const fs::path copy = e->kind == EntryKind::File ? copy_of_entry(fs::path(e->path), put_back) : fs::path(e->path);
    const fs::path at = destination / copy;
    const auto st = lstat_of(at);
    if (!st) continue;
    if (e->kind == EntryKind::File && S_ISREG(st->st_mode) && st->st_size == 0) {
      auto removed = platform::remove_if_unchanged(destination, copy, platform::file_state_of(*st));
      if (!removed || !*removed) continue;
      if (copy != fs::path(e->path)) std::erase_if(put_back.renamed, [&](const auto& r) { return r.second == copy; });
      else if (return_to_own_path(destination, fs::path(e->path), put_back)) from_holding = true;
    } else if (e->kind == EntryKind::Folder && S_ISDIR(st->st_mode) && run_made(engine::normal_path(e->path))) {
      (void)::rmdir(at.c_str());
    }
  }
  if (from_holding && put_back.remaining == 0) (void)replace::remove_emptied_holding_folder(destination);
}

// Reopens the archive as it stands now and lists it: a set given part by
// part from the volumes it was given (`volumes`), anything else as anyone
// finds it from its name.
Result<Listing> list_volumes(const fs::path& archive, const journal::Journal& j,
                             const std::optional<std::string>& password, const std::vector<fs::path>& volumes) {
  storage::StoragePtr s = TRY(volumes.empty() ? storage::open(archive, storage::Access::Look)
                                              : storage::open_volume_list(volumes, storage::Access::Look));
  engine::Session opened = TRY(engine::open_archive(
      std::move(s), password, j.names ? j.names : archive::NameEncoding::Cp437, nullptr, std::nullopt));
  return listing_of(opened.units);
}

// Writes the layout under the journal's undo list, flushes it and proves it
// by reading the archive back; a failed proof is undone.
Result<void> write_and_verify(journal::Journal& j, const journal::Paths& paths, engine::Session& remains,
                              const NewLayout& layout, const Listing& expected, const fs::path& archive,
                              const std::optional<std::string>& password) {
  storage::ArchiveStorage& s = *remains.storage;
  std::vector<std::pair<uint64_t, json::Bytes>> undo;
  {
    storage::StorageReader reader = storage::new_reader(s);
    for (const RestoreWrite& w : layout.writes) {
      json::Bytes old(w.bytes.size());
      reader.seek(w.offset);
      TRYC(storage::reader_read_exact(reader, std::span<uint8_t>(old.data(), old.size())), "reading {}", archive);
      undo.emplace_back(w.offset, std::move(old));
    }
  }
  j.restoring = undo;
  TRY(journal::save(j, paths));
  // The bindings are checked over these bytes as they were, between the writes.
  s.written_over = std::move(undo);
  auto written = [&]() -> Result<void> {
    for (const RestoreWrite& w : layout.writes) TRY(storage::write_at(s, w.offset, w.bytes));
    if (layout.new_volume) return write_new_file(s.volumes->back().path, layout.index);
    TRY(storage::write_at(s, j.committed_len, layout.index));
    return storage::flush(s);
  }();
  if (!written) {
    if (layout.new_volume && os_errno(written.error()) == EEXIST) {
      j.restoring.reset();
      TRY(journal::save(j, paths));
      return fail(
          "{} appeared while restore was starting, and restore writes the archive's new index there. Move it away "
          "and run restore again. The archive was not modified",
          s.volumes->back().path);
    }
    return fail(std::move(written.error()).context("writing the new index"));
  }
  // The volumes that now hold the archive, when they were given part by part.
  std::vector<fs::path> volumes;
  if (s.selected) {
    for (const storage::VolumeRow& row : *s.volumes)
      if (row.start < j.committed_len) volumes.push_back(row.path);
    if (layout.new_volume && (volumes.empty() || volumes.back() != s.volumes->back().path))
      volumes.push_back(s.volumes->back().path);
  }
  // The lock goes with the remains' storage before the archive is read back as anyone would read it.
  remains.reader.reset();
  remains.storage.reset();
  auto listed = list_volumes(archive, j, password, volumes);
  if (listed && *listed == expected) return {};
  const std::string why =
      listed ? std::string("it does not list the same entries as the remaining archive") : display(listed.error());
  TRY(undo_interrupted(j, paths));
  return fail(
      "the restored archive failed verification ({}) and the restore was reverted. No data was lost. Run extract to "
      "complete the extraction, and report this issue",
      why);
}

Result<Restored> discard_progress(journal::Journal& j, const std::shared_ptr<const storage::SavedTail>& tail,
                                  const journal::Paths& paths, const fs::path& archive, const std::optional<std::string>& password) {
  Restored r;
  r.archive = archive;
  r.output = j.output;
  r.format = journal::format_name(j);
  r.damaged = j.damaged;
  r.discarded = true;
  r.untouched = j.committed_len == recorded_length(j) && j.links.empty() && j.damaged.empty();
  const fs::path first = first_recorded_volume(j);
  std::optional<engine::Session> kept;
  // The archive's lock, until the progress is gone.
  storage::StoragePtr locked;
  if (!j.has_held && !exists_following(first)) {
    r.put_back = TRY(settle_replaced(j, paths, std::nullopt, {}));
    remove_made_folders({}, j);
  } else {
    // Locked as a second extraction locks it: a run that is still going keeps it, and its progress.
    if (!j.has_held) locked = TRY(journal::open_existing(j, nullptr, true));
    kept = TRY(open_remaining(j, tail, archive, "discarded", password, false));
    r.entries = 0;
    for (size_t i = 0; i < kept->units.size(); ++i) r.entries += kept->units.entry_count(i);
    // The files the run would remove to put a held file back must be proven to be its own.
    std::vector<fs::path> held;
    const fs::path holding = replace::holding_folder(j.output);
    if (j.replace && lstat_of(holding)) TRYC(replace::list_files_under(holding, holding, held), "reading {}", holding);
    // The extracted files stay: only working files are the run's to remove.
    r.destination = TRY(scan_destination(*kept, j.output, true, kept->reader.get()));
    r.destination.uncompared.clear();
    const std::set<std::string> files = file_entry_paths(*kept);
    std::set<std::string> to_check;
    std::map<std::string, platform::FileState> before;
    for (const fs::path& rel : held) {
      if (!files.contains(rel.native())) continue;
      auto st = lstat_of(j.output / rel);
      if (!st || !S_ISREG(st->st_mode)) continue;
      to_check.insert(rel.native());
      before[rel.native()] = platform::file_state_of(*st);
    }
    TRY(password_for_checks(*kept, to_check, password));
    std::vector<platform::FileState> identical;
    if (!to_check.empty()) {
      auto same = engine::compare_with_archive(*kept, j.output, to_check, false);
      if (!same) {
        for (const std::string& p : to_check) r.destination.uncompared.emplace_back(p);
      } else {
        for (const std::string& p : to_check) {
          auto st = lstat_of(j.output / p);
          if (same->contains(p) && st && platform::file_state_of(*st) == before[p]) identical.push_back(before[p]);
          else r.destination.differing.emplace_back(p);
        }
      }
    }
    const std::vector<fs::path> folders = folders_of(kept->units);
    kept.reset();
    r.put_back = TRY(settle_replaced(j, paths, identical, {}));
    remove_made_folders(folders, j);
  }
  r.report = TRY(engine::compose_damaged_report(j, j.output));
  TRY(journal::discard(paths));
  return r;
}

namespace {

// What leaves nothing to restore, or an archive that cannot be rebuilt: every
// entry extracted, or part of an entry's bytes perhaps released already.
Result<void> refuse_unrestorable(const journal::Journal& j, const fs::path& archive) {
  if (j.done) {
    if (!j.links.empty())
      return fail(
          "every entry is already extracted, so there is nothing to restore; only the links remain to be created. "
          "Run extract to create them");
    return fail("every entry is already extracted; run extract to complete the cleanup");
  }
  if (!j.has_held && !exists_following(first_recorded_volume(j))) {
    TRY(check_volumes_present(j));
    return fail("all entries are already extracted. Run extract to complete the cleanup");
  }
  if (j.resume) {
    if (j.resume->stream)
      return fail(
          "{} cannot be restored: part of its compressed data may already be released, and a compressed tar or a 7z "
          "solid block cannot be rebuilt from what remains. Run extract to complete the extraction instead",
          name_of(archive));
    return fail(
        "{} cannot be restored: a large entry was being extracted, and the archive space of its first {} may "
        "already be released. Run extract to complete the extraction instead",
        name_of(archive), platform::format_size(j.resume->written));
  }
  return {};
}

}  // namespace

Result<Restored> rebuild_archive(journal::Journal& j, const std::shared_ptr<const storage::SavedTail>& tail,
                                 const journal::Paths& paths, const fs::path& archive, const std::optional<std::string>& password) {
  TRY(engine::case_sensitivity_of_folders(j.output, [&] {
    std::vector<std::string> v;
    for (const fs::path& p : j.case_folders) v.push_back(p.native());
    return v;
  }()));
  if (j.keep) return discard_progress(j, tail, paths, archive, password);
  TRY(refuse_unrestorable(j, archive));
  TRY(undo_interrupted(j, paths));
  engine::Session remains = TRY(open_remaining(j, tail, archive, "restored", password, true));
  // The new index is written at the committed length: what lies past it must be extracted already.
  TRY(engine::check_extracted(remains.pending.released, j, engine::ExtractedCheck::Restore));
  uint64_t entries = 0;
  for (size_t i = 0; i < remains.units.size(); ++i) entries += remains.units.entry_count(i);
  if (entries == 0) {
    if (j.links.empty()) return fail("all entries are already extracted. Run extract to complete the extraction");
    return fail(
        "every entry is already extracted, so there is nothing to restore; only the links remain to be created. Run "
        "extract to create them");
  }
  // Hard links to an entry still in the archive stay in it; every other link is made now.
  std::map<std::string, uint64_t> sizes;
  for (size_t i = 0; i < remains.units.size(); ++i)
    for (size_t k = 0; k < remains.units.entry_count(i); ++k) {
      const archive::EntryView e = remains.units.entry(i, k);
      sizes[std::string(e.path)] = e.size;
    }
  std::vector<KeptLink> kept_links;
  std::vector<journal::Link> to_make;
  for (const journal::Link& l : j.links) {
    if (l.hard && sizes.contains(l.target.native()))
      kept_links.push_back({l.path.native(), l.target.native(), l.mtime, l.mode});
    else to_make.push_back(l);
  }
  Listing expected = listing_of(remains.units);
  for (const KeptLink& l : kept_links) expected.push_back({l.path, EntryKind::HardLink, l.target, sizes[l.target]});
  std::sort(expected.begin(), expected.end());

  const bool untouched = j.committed_len == recorded_length(j);
  // Stopped before its first cut, whatever it committed: the archive is left
  // as it is, and what was extracted stays, as for a kept one.
  const bool whole = !untouched && archive_left_whole(j);
  std::optional<NewLayout> layout;
  if (!untouched && !whole) {
    layout = TRY(rebuild_layout(TRY(journal::recorded_kind(j)), *remains.storage, tail, j.committed_len, kept_links,
                                password));
    expected.insert(expected.end(), layout->without_data.begin(), layout->without_data.end());
    std::sort(expected.begin(), expected.end());
    // A spent last part the run was removing when it stopped is the archive's
    // own: the cut the journal committed removes it before the index is written.
    const uint64_t last_start = remains.storage->volumes->back().start;
    const bool spent = remains.pending.cut_to && last_start >= *remains.pending.cut_to;
    if (layout->new_volume && !spent && lstat_of(remains.storage->volumes->back().path))
      return fail(
          "{} exists, and restore writes the archive's new index there. Move it away and run restore again. The "
          "archive was not modified",
          remains.storage->volumes->back().path);
  }
  Restored r;
  r.archive = archive;
  r.output = j.output;
  r.format = j.format == archive::Kind::SplitZip ? "zip" : journal::format_name(j);
  r.entries = entries + kept_links.size() + (layout ? layout->without_data.size() : 0);
  r.damaged = j.damaged;
  // A first cut of a 7z's index alone released no entry.
  r.untouched = untouched || (whole && remains.pending.released.empty() && j.links.empty());
  r.discarded = whole && !r.untouched;
  r.destination = TRY(scan_destination(remains, j.output, true, remains.reader.get()));
  TRY(settle_uncommitted(remains, j.output, r.destination, password));
  if (auto made =
          engine::make_links(to_make, j.output, [&](const journal::Link& l) { return engine::make_link(j.output, l); });
      !made)
    return fail(
        text::format("{}\nRestore stopped before writing a new index. Resolve the problem shown for each "
                     "link, then run restore again",
                     display(made.error())));
  std::set<std::string> reserved;
  for (const Listed& l : expected) reserved.insert(platform::fold_case(l.path));
  const std::vector<fs::path> folders = folders_of(remains.units);
  if (!whole) TRY(engine::complete_pending_cut(remains));
  if (layout) TRY(write_and_verify(j, paths, remains, *layout, expected, archive, password));
  remains = engine::Session();
  r.put_back = TRY(settle_replaced(j, paths, std::nullopt, reserved));
  remove_made_folders(folders, j);
  r.report = engine::save_damaged_report(j, j.output);
  // Before the journal goes, so that no stop leaves them both in the output
  // and in the restored archive; a stop before it goes has them made again
  // when the restore is undone (remake_taken_back).
  if (layout) take_back_without_data(j.output, layout->without_data, j.made, r.put_back);
  r.warning = TRY(remove_progress_files(paths));
  return r;
}

// Whether the archive still ends with the bytes of the saved tail.
bool ends_with(const storage::ArchiveStorage& s, std::span<const uint8_t> tail) {
  const uint64_t length = s.length();
  if (tail.size() > length) return false;
  // A tail of zeros tells nothing, whatever the archive now ends with.
  if (std::ranges::all_of(tail, [](uint8_t b) { return b == 0; })) return true;
  storage::StorageReader reader = storage::new_reader(s);
  reader.seek(length - tail.size());
  const uint64_t faults = reader.stats()->read_faults.load();
  std::vector<uint8_t> buf(std::min<size_t>(tail.size(), 1 << 20));
  for (size_t at = 0; at < tail.size();) {
    const size_t n = std::min(buf.size(), tail.size() - at);
    if (!storage::read_exact(reader, std::span(buf).first(n))) return false;
    if (reader.stats()->read_faults.load() != faults || !std::equal(buf.begin(), buf.begin() + n, tail.begin() + at))
      return false;
    at += n;
  }
  return true;
}

// Whether the tail beside the archive is a run's whose archive holds all it
// does: the archive still ends with the tail's bytes, or it reads as a whole
// archive with its own index and the run record of a run that did not end
// is still there (a restore that stopped once the journal went). A file of
// the user's at that name is neither.
bool tail_not_needed(const storage::StoragePtr& s, const fs::path& tail_path, bool whole_and_recorded) {
  struct stat st;
  if (::stat(tail_path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > journal::MAX_TAIL) return false;
  auto tail = platform::read_whole_file_bytes(tail_path);
  if (!tail) return false;
  return ends_with(*s, *tail) || whole_and_recorded;
}

// Side files left without a journal by a run that stopped while it began, or
// by a restore that stopped after removing the journal, go once the archive
// is known to hold all they do; a tail the archive no longer holds is all
// that is left of its index, and stays. So does the run record such a
// restore left, once the archive reads whole. Held under the archive's
// lock: a run that is starting has saved its record and tail before its
// journal, and keeps the archive locked until it ends.
void remove_unowned_side_files(const fs::path& archive, const journal::Paths& paths) {
  // A set given part by part lies where its record says, not all beside its first part.
  const auto record = state::read_output_record(archive);
  std::vector<fs::path> volumes;
  if (record && record->second.rar_parts)
    for (const auto& part : *record->second.rar_parts) volumes.push_back(part.first);
  auto s = volumes.empty() ? storage::open(archive, storage::Access::Keep)
                           : storage::open_volume_list(volumes, storage::Access::Keep);
  std::optional<uint64_t> data_end;
  if (s)
    if (auto whole = archive::open(*s, archive::OpenRequest{}, std::nullopt, std::nullopt)) data_end = whole->data_end;
  const bool recorded = record && !record->second.finished;
  if (lstat_of(paths.tail) && (!s || !tail_not_needed(*s, paths.tail, data_end && recorded))) return;
  best_effort(journal::remove_if_present(paths.tail));
  best_effort(journal::remove_folders_file(paths));
  best_effort(journal::remove_alternate(paths));
  best_effort(journal::remove_save_leftovers(paths, data_end ? s->get() : nullptr, data_end.value_or(0)));
  // A finished run whose nested step is still to do keeps its record: the
  // same command finishes that step from it.
  const bool nested_left =
      record && record->second.finished &&
      (!record->second.nested.files.empty() || record->second.nested.found.size() > record->second.nested.done.size());
  if (data_end && !nested_left) state::remove_output_record(archive);
}

}  // namespace

void remake_taken_back(const journal::Journal& j, const journal::Paths& paths, const storage::ArchiveStorage& s) {
  if (j.format != archive::Kind::SevenZ) return;
  auto bytes = platform::read_whole_file_bytes(paths.tail);
  if (!bytes) return;
  auto tail = std::make_shared<storage::SavedTail>();
  tail->start = j.tail_start;
  tail->bytes = std::move(*bytes);
  auto layout = sevenz::rebuild_layout(s, tail, j.committed_len, std::nullopt);
  if (!layout) return;
  Listing entries = layout->without_data;
  std::sort(entries.begin(), entries.end());  // a folder before what it holds
  for (const Listed& e : entries) {
    if (engine::normal_path(e.path).empty() || engine::check_parent_chain(j.output, e.path)) continue;
    auto at = platform::open_folder_beneath(j.output, fs::path(e.path));
    if (!at) continue;
    const int folder = at->first.get();
    if (e.kind == EntryKind::Folder) {
      (void)::mkdirat(folder, at->second.c_str(), 0755);
    } else if (e.kind == EntryKind::File) {
      int fd = ::openat(folder, at->second.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    (void)::fsync(folder);
  }
}

namespace {

// One restore with one password; none asks for one when it is needed.
Result<Restored> restore_once(const fs::path& given, const std::optional<fs::path>& destination,
                              const std::optional<std::string>& password) {
  Resolved resolved = TRY(resolve_archive_path(given));
  const fs::path& archive = resolved.archive;
  const journal::Paths& paths = resolved.paths;
  if (!exists_following(paths.journal)) {
    // A run stopped after its journal went and before it said it had
    // finished: its record goes here, so this is the last word on it.
    const auto finished = finished_record(archive, paths);
    remove_unowned_side_files(archive, paths);
    if (finished)
      return fail("the extraction of {} into {} had already finished; there is nothing to restore", name_of(archive),
                  finished->output);
    return fail("{} is not partially extracted; there is nothing to restore", name_of(archive));
  }
  journal::Checked checked = TRY(journal::check_version(paths));
  journal::Journal& j = checked.journal;
  TRY(refuse_run_of_another(j, archive, true));
  if (auto recorded = check_recorded_run(j, archive, destination);
      !recorded && !(find<UnrecordedRun>(recorded.error()) && unrecorded_run_left_whole(j, paths)))
    return fail(std::move(recorded.error()));
  // As a resume does: a destination replaced by a link would take the links
  // and the files put back somewhere else.
  TRY(check_output_not_a_link(j, archive));
  return rebuild_archive(j, checked.tail, paths, archive, password);
}

}  // namespace

Result<Restored> restore_archive(const fs::path& given, const std::optional<fs::path>& destination,
                                 const PasswordSource& password) {
  std::optional<Restored> restored;
  TRY(try_passwords(password, [&](const std::optional<std::string>& p, const PasswordProof&) -> Result<void> {
    restored = TRY(restore_once(given, destination, p));
    return {};
  }));
  return std::move(*restored);
}

}  // namespace kestrune::inline session::restore
