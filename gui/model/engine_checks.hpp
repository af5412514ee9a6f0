// Engine checks that only the desktop program makes: questions a window asks
// before it offers an action, answered with the engine's own operations.
// Called from worker threads; none keeps state between calls.
//
// `engine_checks::check_selection` opens through `session::open`; its chosen
// volumes are the volumes after the first, as `GivenParts` takes them.
// `try_lock_run`, `record_strings`, `entry_components`, `precheck_names` (the
// session's `check_entry_paths`, then `check_name_collisions`),
// `volume_set_names` and `scan_parallel` (`session::verify_first_damage`) call
// the engine's own operations and keep no state. `read_pack_journal`,
// `list_pack_outputs` and `pack_journal_kind` read the pack journal only
// through `pack::journal::check_version` and the pack records through
// `state::list_records`; every failure is "no". `confirm_selected_volumes` is
// the one check that writes: the run record's `rar_replacements` (volume index,
// path) for the volumes after the first whose picked path differs from the
// journal's `parts`, which `journal::check_saved_locations` turns into the
// reopen list. The command line never writes them, so its records keep their
// form.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/base/errors.hpp"
#include "core/fs/platform.hpp"
#include "core/records/state.hpp"
#include "core/session/facts.hpp"
#include "core/session/session.hpp"

namespace kestrune::gui::inline model::engine_checks {

namespace fs = std::filesystem;

// How a run uses the archive: only looking, extracting while keeping it, or
// cutting it down while it is extracted.
enum class RunMode : uint8_t { Look = 0, Keep = 1, Cut = 2 };

// What session::open takes besides the paths, the volumes and the mode.
struct OpenOptions {
  session::DestinationChoice destination;
  std::optional<std::vector<std::string>> selection;
  session::PasswordSource password;
  std::optional<archive::NameEncoding> name_encoding;
  std::shared_ptr<storage::ReadStats> archive_state = std::make_shared<storage::ReadStats>();
};

// Opens an archive for a window. `chosen` are the volumes after the first
// that the user picked one by one, wherever they lie; with them come the checks: no extraction of the set begun from
// its first part, progress files beside the first part, and a set cut down while extracted only as a whole and only
// when its format allows it.
Result<session::Session> check_selection(const journal::Paths& paths, const std::vector<fs::path>& chosen, RunMode mode,
                                         OpenOptions options);

// A resumed run whose volumes the user picked again: records in the run
// record where the volumes now lie that differ from the set's own list
// (`parts`), so the next opening finds them. The first volume is the archive
// itself and is never recorded. Writes nothing when the record already holds
// exactly these locations.
Result<void> confirm_selected_volumes(const fs::path& archive, const fs::path& output,
                                      const std::vector<fs::path>& chosen, const state::Parts& parts);

// Opens an existing file for reading and writing and takes its exclusive
// lock without waiting; the lock lasts while the file is open. A lock held
// elsewhere is an error of kind WouldBlock. Nothing is created.
Result<platform::Fd> try_lock_run(const fs::path& path);

// Whether the folder is the source of the pending pack into the archive: the
// pack journal beside the archive reads, names this folder and records the
// identity the folder still has. Every failure answers false.
bool read_pack_journal(const fs::path& archive, const fs::path& folder);

// The archive of the folder's pending pack, found through the state folder's
// pack records; none when no record leads to a journal of this folder.
std::optional<fs::path> list_pack_outputs(const fs::path& folder);

// Whether the pack journal beside the archive says its files are being put
// back; false when there is no journal or it does not read.
bool pack_journal_kind(const fs::path& archive);

// Whether any progress file of the archive is left (journal, saved tail,
// folders file, the split ZIP's alternate journal, the held identity); links
// are not followed and a failed lookup counts as absent.
bool record_strings(const journal::Paths& paths);

// Whether every entry with a first path component shares the same one
// (false when no entry has one).
bool entry_components(const engine::Session& session);

// The destination checks before an extraction, in order: the destination
// made absolute, each entry's full path within the system's limit, no link in
// the way, the entries' paths against what stands there, and no two names
// that the destination's file system folds together. Returns the absolute
// destination.
Result<fs::path> precheck_names(const engine::Session& session, const journal::Paths& paths,
                                const fs::path& destination);

// The names of every volume of a numbered split set (name.001, name.002,
// ...) that starts at the path; none for any other kind or on a failure.
std::optional<std::vector<fs::path>> volume_set_names(const fs::path& archive);

// The verify-first pass: every unit decoded without writing; one error
// listing the damage when there is any. `progress` hears the bytes checked;
// once `stop` is set the pass ends with a stopped error, before its end.
Result<void> scan_parallel(engine::Session& session);
Result<void> scan_parallel(engine::Session& session, session::ProgressSink& progress,
                           const std::atomic<bool>* stop = nullptr);

}  // namespace kestrune::gui::inline model::engine_checks
