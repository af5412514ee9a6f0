/*
 * Opens what an `OpenRequest` names and lists it, choosing the road by whether volumes were picked
 * and whether a stopped run lies beside the archive. With a run whose journal can take new
 * volumes, the picked ones go through `rebind_picked`; with another run in progress the open is a
 * plain one; with no run they are checked as a selection. The roads that succeed end in
 * `list_entries`, which takes over the session and fills an `OpenedArchive` by its state. The
 * password travels in one slot that the prompt reads first and typed answers overwrite, so what
 * the caller holds afterwards depends on which road wrote it back.
 */
#include "gui/model/open_worker.hpp"

#include <system_error>

#include "core/base/text.hpp"
#include "core/session/extraction.hpp"
#include "core/session/queries.hpp"
#include "gui/model/display.hpp"
#include "gui/model/engine_checks.hpp"
#include "gui/model/jobs.hpp"

namespace kestrune::gui::inline model::work {

namespace {


// The sizes are those the archive states, so the sum saturates: past the range of 64 bits it stays
// at the top instead of wrapping round to a small total.
uint64_t total_size(const engine::Session& a) {
  uint64_t sum = 0;
  for (const archive::EntryView e : a.units.entries()) sum = add_sat(sum, e.size);
  return sum;
}

// There is no default case, so a compiler can point out a kind added later. File leaves the switch
// and shares the last return with a value outside the four.
ListedEntry::Kind kind_of(archive::EntryKind k) {
  switch (k) {
    case archive::EntryKind::Folder:
      return ListedEntry::Kind::Folder;
    case archive::EntryKind::Link:
      return ListedEntry::Kind::SymbolicLink;
    case archive::EntryKind::HardLink:
      return ListedEntry::Kind::HardLink;
    case archive::EntryKind::File:
      break;
  }
  return ListedEntry::Kind::File;
}

// Units from the last to the first, as the extraction meets them.
EntriesModel tree_of(const engine::Session& a) {
  std::vector<ListedEntry> listed;
  // The test lowers `u` before the body uses it: three units are visited as 2, 1, 0, and with no
  // units the body is not entered. Inside a unit the entries keep their order.
  for (size_t u = a.units.size(); u-- > 0;)
    for (size_t k = 0; k < a.units.entry_count(u); ++k) {
      const archive::EntryView e = a.units.entry(u, k);
      // Paths and link targets are turned into showable text here, which can lose bytes that are
      // not UTF-8. An entry without a target gets an empty string.
      listed.push_back({text::lossy_utf8(e.path), e.size, kind_of(e.kind),
                        e.link_target ? text::lossy_utf8(*e.link_target) : std::string()});
    }
  return entries::build(listed);
}

std::string name_of(const fs::path& p) { return text::to_text(p.filename()); }

// Opening with the password in `slot`, then the question; each typed password is left in `slot`.
Result<session::Session> with_password(const ProvenOpener& open, std::optional<std::string>& slot,
                                       const std::string& name, const AskPassword& ask) {
  // The prompt holds a reference to `slot`, so a typed password reaches the caller even when
  // `open` fails. The prompt is a local, so its source must not be used once `open` has returned.
  PasswordPrompt prompt(slot, ask, name);
  return open(prompt.source());
}

// Plain means there is nothing to re-bind and comes with no session, which sends the caller to a
// plain open; Opened comes with one.
enum class Rebound : uint8_t { Plain, Opened };

// One round under the run lock: the journal read again, the picked volumes
// put in place of recorded ones that are gone, the session checked.
Result<std::pair<Rebound, std::optional<session::Session>>> rebind_round(
    const session::Resolved& resolved, const OpenRequest& request, const std::optional<std::string>& password,
    const session::PasswordProof& prove, const std::shared_ptr<storage::ReadStats>& progress) {
  // The lock lives as long as this call, through the re-opening and the confirmation. Each
  // password tried takes it anew, and it is given up on every return, an error included.
  auto lock = engine_checks::try_lock_run(resolved.paths.archive);
  if (!lock) return fail(std::move(lock.error()).context("opening {}", resolved.paths.archive));
  // `open_archive_session` looked at the run without the lock, so what it saw may have changed;
  // only this second reading is acted on.
  session::extraction::StoppedRun stopped = session::extraction::stopped_run(resolved.paths);
  if (stopped.unreadable) return fail(std::move(*stopped.unreadable));
  std::optional<journal::Checked>& checked = stopped.to_rebind;
  if (!checked) return std::pair{Rebound::Plain, std::optional<session::Session>()};
  // The checked journal is moved away here, so it cannot serve another password: the next round
  // has to read its own.
  std::optional<session::Session> opened =
      TRY(session::open_rebound(std::move(*checked), request.volumes, password, progress, prove));
  if (!opened) return std::pair{Rebound::Plain, std::optional<session::Session>()};
  // `j` points into the session held by `opened`, so it has to be finished with before that
  // session is moved into the result. If the confirmation fails, the re-opened session is dropped
  // with the error.
  const journal::Journal& j = *opened->run_journal();
  TRY(engine_checks::confirm_selected_volumes(resolved.archive, j.output, j.reopen, j.parts));
  return std::pair{Rebound::Opened, std::move(opened)};
}

// The callback of `try_passwords` can return only success or an error, so the session and the wish
// for a plain open leave it through the locals `rebound` and `plain`.
Result<OpenedArchive> rebind_picked(const session::Resolved& resolved, OpenRequest& request,
                                    const std::shared_ptr<storage::ReadStats>& progress, const AskPassword& ask) {
  const std::string name = name_of(resolved.archive);
  bool plain = false;
  // A copy, so that a re-binding that fails leaves the request's password as it was; it is written
  // back after success.
  std::optional<std::string> slot = request.password;
  auto opened = with_password(
      [&](const session::PasswordSource& source) -> Result<session::Session> {
        std::optional<session::Session> rebound;
        TRY(session::try_passwords(
            source, [&](const std::optional<std::string>& password, const session::PasswordProof& prove) -> Result<void> {
              auto round = TRY(rebind_round(resolved, request, password, prove, progress));
              if (round.first == Rebound::Plain) {
                plain = true;
                // This error is only the way out of the password attempts. Its text is not shown,
                // because `plain` is tested before the error in `opened`.
                return fail(Error("plain"));
              }
              rebound = std::move(*round.second);
              return {};
            }));
        return std::move(*rebound);
      },
      slot, name, ask);
  if (plain) return open_and_list(request.path, request.password, std::nullopt, progress, ask);
  if (!opened) return fail(std::move(opened.error()));
  request.password = slot;
  return list_entries(std::move(*opened), resolved.archive, name, request.password);
}

// A plain open that ran out of data, of a numbered set with a part missing:
// the part is named so that the user can be asked for it.
Error name_missing_part(Error error, const fs::path& path) {
  // The error comes back unchanged unless data ran out, no run is in progress and the path belongs
  // to a numbered set: naming a part in other cases would ask the user for a file that may not be
  // what is wanting.
  if (!session::ran_out_of_data(error)) return error;
  auto resolved = session::resolve_archive_path(path);
  if (!resolved || session::extraction::stopped_run(resolved->paths).in_progress) return error;
  auto set = split_set_of(resolved->archive);
  if (!set) return error;
  // For a tar or a stream the split-stream refusal is added as context, so asking for a part does
  // not arise. Other kinds get a typed link that a caller can find in the error chain.
  if (session::is_stream_kind(set->first))
    return std::move(error).context("{}", session::refuse_split_stream(resolved->archive, set->first).message());
  return Error::wrap(storage::PartNotFound{set->second}, std::move(error));
}

}  // namespace

Result<OpenedArchive> open_and_list(const fs::path& path, std::optional<std::string>& password,
                                    std::optional<archive::NameEncoding> name_encoding,
                                    const std::shared_ptr<storage::ReadStats>& progress, const AskPassword& ask) {
  const session::Resolved resolved = TRY(session::resolve_archive_path(path));
  const std::string name = name_of(resolved.archive);
  // A run that removed its archive and left only its record has finished:
  // its end is still to be told, not a file that is missing.
  std::error_code gone;
  // A link is not followed, so one that points nowhere still counts as present and goes on to the
  // open below. `gone` keeps a failing lookup from throwing. Without a finished record the open
  // goes ahead too and reports its own error.
  if (!fs::exists(fs::symlink_status(resolved.archive, gone)))
    if (auto finished = session::finished_record(resolved.archive, resolved.paths))
      return list_entries(session::Session{std::move(*finished)}, resolved.archive, name, password);
  auto opened = with_password(
      [&](session::PasswordSource pw) {
        return session::open_and_prove({.archive = resolved.archive,
                              .paths = resolved.paths,
                              .password = std::move(pw),
                              .name_encoding = name_encoding,
                              .archive_state = progress});
      },
      password, name, ask);
  // Failures that are not about the password keep it, so after a missing part is supplied the next
  // opening starts with the password already typed.
  if (!opened) {
    // A cancelled question forgets what was typed before.
    if (find<WrongPassword>(opened.error()) || find<PasswordNeeded>(opened.error())) password.reset();
    return fail(std::move(opened.error()));
  }
  return list_entries(std::move(*opened), resolved.archive, name, password);
}

Result<OpenedArchive> open_archive_session(OpenRequest& request, const std::shared_ptr<storage::ReadStats>& progress,
                                           const AskPassword& ask) {
  if (request.volumes.empty()) {
    auto listed = open_and_list(request.path, request.password, request.name_encoding, progress, ask);
    if (!listed) return fail(name_missing_part(std::move(listed.error()), request.path));
    return listed;
  }
  const session::Resolved resolved = TRY(session::resolve_archive_path(request.path));
  const std::string name = name_of(resolved.archive);
  // An unreadable journal is reported before re-binding is considered, since its volumes cannot be
  // known. `to_rebind` is only tested here; `rebind_round` reads it again under the lock.
  if (session::extraction::StoppedRun stopped = session::extraction::stopped_run(resolved.paths); stopped.in_progress) {
    if (stopped.unreadable) return fail(std::move(*stopped.unreadable));
    if (stopped.to_rebind) return rebind_picked(resolved, request, progress, ask);
    return open_and_list(request.path, request.password, std::nullopt, progress, ask);
  }
  // As in `rebind_picked`, the request gets the password only after success. The plain road
  // instead hands over the request's own field, which is written while the user types and emptied
  // on a password error.
  std::optional<std::string> slot = request.password;
  auto opened = with_password(
      [&](session::PasswordSource password) {
        engine_checks::OpenOptions o;
        o.password = std::move(password);
        o.name_encoding = request.name_encoding;
        o.archive_state = progress;
        return engine_checks::check_selection(resolved.paths, request.volumes, engine_checks::RunMode::Look,
                                              std::move(o));
      },
      slot, name, ask);
  if (!opened) return fail(std::move(opened.error()));
  request.password = slot;
  return list_entries(std::move(*opened), resolved.archive, name, request.password);
}

// The session is taken by value because it ends up in the result, or is dropped when nothing is
// left to extract. The pointers taken from `opened` look into it, so they are read before it is
// moved.
OpenedArchive list_entries(session::Session opened, const fs::path& archive, std::string display_name,
                           std::optional<std::string> password) {
  OpenedArchive o;
  o.password = std::move(password);
  o.display_name = std::move(display_name);
  if (auto* fresh = opened.as_new()) {
    o.state = ArchiveState::New;
    o.total_size = total_size(fresh->archive);
    o.destination = fresh->destination;
  } else if (auto* resumed = opened.as_resumed()) {
    o.state = ArchiveState::PartlyExtracted;
    o.remaining = session::remaining_bytes(resumed->archive);
    o.total_size = resumed->journal.total_size;
    o.destination = resumed->journal.output;
    o.keeps_archive = resumed->journal.keep;
    o.has_selection = resumed->journal.only.has_value();
    o.nothing_extracted = !session::holds_committed_work(resumed->journal);
    // A refusal that names no output is this user's own run that left the archive whole, which restore takes.
    if (auto recorded = session::check_run_recorded(resumed->journal, archive); !recorded)
      if (const auto* other = find<session::UnrecordedRun>(recorded.error())) o.others_run = !other->output.empty();
  } else {
    // Either the journal is still there or only the finished record is. The record gives no size,
    // so `total_size` stays 0. The early return leaves the session, kind and name encoding empty,
    // which tells the window that there is nothing to open.
    o.state = ArchiveState::AllExtracted;
    if (auto* all = opened.as_all_extracted()) {
      o.total_size = all->journal.total_size;
      o.destination = all->journal.output;
    } else if (auto* finished = opened.as_finished()) {
      o.destination = finished->output;
      o.finished_past_damage = finished->damaged;
    }
    o.entries = entries::build({});
    return o;
  }
  const engine::Session& a = *opened.archive();
  // The session's name replaces the file name passed in, which stays only for an archive with
  // everything extracted.
  o.display_name = session::display_name(a);
  o.entries = tree_of(a);
  o.kind = session::archive_kind(a);
  o.entry_count = session::entry_count(a);
  o.archive_length = session::archive_length(a);
  if (a.reader) o.name_encoding = a.reader->name_encoding();
  // Comes last: `a` refers into `opened`, so reading it after the move would use a session that
  // has been emptied.
  o.session = std::move(opened);
  return o;
}

// With parts .001 and .002 found, the second value is the path of .003. A path without a known
// extension, without a numbered set or without a next name gives none.
std::optional<std::pair<archive::Kind, fs::path>> split_set_of(const fs::path& path) {
  const std::optional<archive::Kind> kind = session::format_from_extension(path);
  if (!kind) return std::nullopt;
  const std::optional<std::vector<fs::path>> present = engine_checks::volume_set_names(path);
  if (!present) return std::nullopt;
  std::optional<fs::path> next = session::numbered_volume_name(path, present->size());
  if (!next) return std::nullopt;
  return std::pair{*kind, std::move(*next)};
}

}  // namespace kestrune::gui::inline model::work
