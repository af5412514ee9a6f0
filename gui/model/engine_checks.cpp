/*
 * Answers the questions asked around extracting or packing an archive: whether chosen volumes can
 * be opened, whether a run holds a lock, whether progress or a pack journal exists, and whether
 * entry names suit the destination. The work is done by the session, state and pack layers; the
 * functions here choose the order of the calls and turn the answers into a bool, an optional or an
 * error. confirm_selected_volumes also writes, updating the saved output record. Several bool
 * functions treat a failed lookup as a plain no, so false does not prove that nothing is there.
 */
#include "gui/model/engine_checks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "core/fs/files.hpp"
#include "core/pack/pack_journal.hpp"
#include "core/pack/pack_paths.hpp"
#include "core/pack/partial_archive.hpp"
#include "core/session/queries.hpp"
#include "core/session/session.hpp"

namespace kestrune::gui::inline model::engine_checks {

namespace {

// lstat makes a link count as present even when its target is gone. Any error, such as a folder
// that can't be searched, reads as absent.
bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Without a slash the whole path is returned; a path that starts with one gives an empty view.
std::string_view first_component(std::string_view path) { return path.substr(0, path.find('/')); }

}  // namespace

// With no chosen volumes the request is opened as it stands. Chosen volumes are accepted only when
// no journal exists at the paths given, and a Cut run must then also pass the tests after opening.
Result<session::Session> check_selection(const journal::Paths& paths, const std::vector<fs::path>& chosen, RunMode mode,
                                         OpenOptions options) {
  const bool extracting = mode != RunMode::Look;
  session::OpenOptions request{.archive = paths.archive,
                               .paths = paths,
                               .destination = options.destination,
                               .selection = options.selection,
                               .for_extraction = extracting,
                               .password = std::move(options.password),
                               .name_encoding = options.name_encoding,
                               .given_parts = session::GivenParts{chosen, mode == RunMode::Keep},
                               .archive_state = std::move(options.archive_state)};
  if (chosen.empty()) return session::open_and_prove(std::move(request));
  std::error_code ec;
  if (fs::exists(paths.journal, ec)) return fail("Open the first part to continue its existing extraction");
  if (!session::progress_files_beside(paths))
    return fail("The progress files for this split archive must be next to its first part");
  if (mode != RunMode::Cut) return session::open_and_prove(std::move(request));
  // Cut down while extracted: the whole set, and only a format that can be.
  request.selection = {};
  // The request's selection was cleared, but `options.selection` is a separate copy and still
  // tells whether the user chose entries. It is refused only after the opening, so an error in the
  // set itself is reported first.
  session::Session opened = TRY(session::open_and_prove(std::move(request)));
  if (options.selection) return fail("Only some entries were selected. Keep the archive to extract them");
  if (const engine::Session* archive = opened.archive())
    if (const auto reason = session::keep_reason(*archive))
      return fail("{}. It can be extracted while keeping the archive", *reason);
  return opened;
}

// Stores where the later volumes were chosen from, as pairs of index and path. With parts a, b, c
// and chosen a, x, c the record gets the single pair (1, x).
Result<void> confirm_selected_volumes(const fs::path& archive, const fs::path& output,
                                      const std::vector<fs::path>& chosen, const state::Parts& parts) {
  auto found = state::find_output_record(archive, output, parts);
  if (!found) return fail("Kestrune could not confirm the original selected volumes");
  auto& [record_path, record] = *found;
  // A resume reopens the first volume by the archive's own path, so only the
  // later volumes have locations of their own.
  std::vector<std::pair<uint64_t, fs::path>> moved;
  for (size_t i = 1; i < chosen.size() && i < parts.size(); ++i)
    if (chosen[i] != parts[i].first) moved.emplace_back(i, chosen[i]);
  // An unchanged record is not written again. An empty `moved` still goes on when the record has
  // older locations, and so clears them.
  if (record.rar_replacements == moved) return {};
  record.rar_replacements = std::move(moved);
  const std::string bytes = TRY(state::serialize_record(record));
  auto saved = platform::write_file_atomically(record_path, bytes);
  if (!saved)
    return fail(
        std::move(saved.error()).context("recording the new volume locations in {}", platform::to_string(record_path)));
  return {};
}

// The lock belongs to the open file that is returned, so the caller must keep the descriptor for
// as long as the lock is needed. The file is not created: a missing one is an error. O_CLOEXEC
// keeps programs started meanwhile from inheriting the lock.
Result<platform::Fd> try_lock_run(const fs::path& path) {
  platform::Fd file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return fail(Error::last_os_error());
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    // Has its own kind so that a caller can tell a running job from a file that can't be locked.
    if (e == EWOULDBLOCK) return fail(Error::io(IoKind::WouldBlock, "another run holds its lock"));
    return fail(Error::from_errno(e));
  }
  return file;
}

// Tells whether the journal beside the archive belongs to this folder; the journal itself is not
// returned. Every step that fails gives false.
bool read_pack_journal(const fs::path& archive, const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return false;
  const auto paths = pack::resolve_archive_path(archive);
  if (!paths) return false;
  const auto self = pack::metadata(canonical);
  if (!self) return false;
  const auto journal = pack::journal_beside(*paths);
  if (!journal) return false;
  const pack::journal::FolderId now{static_cast<uint64_t>(self->st_ino), static_cast<uint64_t>(self->st_dev)};
  // Both tests are needed: the path alone would accept a new folder made under the old name, and
  // the inode and device alone would accept the same folder moved elsewhere.
  return platform::same_resolved_path(journal->source, canonical) && journal->source_id == now;
}

std::optional<fs::path> list_pack_outputs(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // Records are looked up by the canonical path, and the first archive whose journal names this
  // folder wins. Records without such a journal are passed over.
  for (fs::path& archive : state::list_records(canonical))
    if (read_pack_journal(archive, canonical)) return std::move(archive);
  return std::nullopt;
}

// True only for a journal that is putting files back. False means either a journal that is not, or
// none that could be read.
bool pack_journal_kind(const fs::path& archive) {
  const auto paths = pack::resolve_archive_path(archive);
  if (!paths) return false;
  const auto journal = pack::journal_beside(*paths);
  return journal && journal->restoring;
}

// Tells whether any of the run's progress files exists; the alternate and held paths are tested
// only when they are set.
bool record_strings(const journal::Paths& paths) {
  if (present(paths.journal) || present(paths.tail) || present(paths.folders)) return true;
  if (paths.alternate && present(*paths.alternate)) return true;
  return paths.held && present(*paths.held);
}

// Tells whether all entries share one top name: "a/x" and "a/y" do, "a/x" and "b" do not. Paths
// with an empty first component are passed over, and if no entry has a name the answer is false.
bool entry_components(const engine::Session& session) {
  std::optional<std::string_view> top;
  for (const archive::EntryView entry : session.units.entries()) {
    const std::string_view first = first_component(entry.path);
    if (first.empty()) continue;
    if (!top) top = first;
    else if (*top != first) return false;
  }
  return top.has_value();
}

Result<fs::path> precheck_names(const engine::Session& session, const journal::Paths& paths,
                                const fs::path& destination) {
  // The session's own entry-path checks make the destination absolute and
  // check the path lengths and the links first; they take a session of their own.
  session::Session checked = TRY(session::check_entry_paths(
      session, paths, session::DestinationChoice::as_given(destination), std::nullopt, true));
  auto* opened = checked.as_new();
  if (!opened) return fail("the archive is no longer open");
  // Uses the destination as the checked session holds it, not as it was given, and returns that
  // same path to the caller.
  TRY(session::check_name_collisions(session.case_index, opened->destination));
  return std::move(opened->destination);
}

// The number of volumes comes from opening the set, but the names are built from the archive's own
// name and an index from 0. One index without a name discards the whole list.
std::optional<std::vector<fs::path>> volume_set_names(const fs::path& archive) {
  if (!std::holds_alternative<storage::NumberedFirst>(session::split_set_kind(archive))) return std::nullopt;
  auto listed = session::open_archive_path(archive, true);
  if (!listed) return std::nullopt;
  auto opened = session::open_volume_list(*listed, storage::Access::Look);
  if (!opened || !(*opened)->volumes) return std::nullopt;
  std::vector<fs::path> names;
  for (size_t i = 0; i < (*opened)->volumes->size(); ++i) {
    auto name = session::numbered_volume_name(archive, i);
    if (!name) return std::nullopt;
    names.push_back(std::move(*name));
  }
  return names;
}

Result<void> scan_parallel(engine::Session& session) {
  // Passing a sink selects the overload below, which does the work; this one only drops the
  // progress.
  session::NullSink silent;
  return scan_parallel(session, silent);
}

Result<void> scan_parallel(engine::Session& session, session::ProgressSink& progress, const std::atomic<bool>* stop) {
  // A returned value is the damage found and becomes the error; an empty one means success.
  if (std::optional<Error> damage = session::verify_first_damage(session, progress, stop))
    return fail(std::move(*damage));
  return {};
}

}  // namespace kestrune::gui::inline model::engine_checks
