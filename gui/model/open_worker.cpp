#include "gui/model/open_worker.hpp"

#include <system_error>

#include "core/archive/archive_errors.hpp"
#include "core/archive/detect.hpp"
#include "core/archive/io/volumes.hpp"
#include "core/base/text.hpp"
#include "core/engine/open.hpp"
#include "core/engine/plan.hpp"
#include "core/engine/resume.hpp"
#include "core/engine/run.hpp"
#include "core/records/journal.hpp"
#include "core/session/extraction.hpp"
#include "gui/model/display.hpp"
#include "gui/model/engine_checks.hpp"
#include "gui/model/jobs.hpp"

namespace kestrune::gui::inline model::work {

namespace {


uint64_t total_size(const engine::Session& a) {
  uint64_t sum = 0;
  for (const archive::EntryView e : a.units.entries()) sum = add_sat(sum, e.size);
  return sum;
}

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
  for (size_t u = a.units.size(); u-- > 0;)
    for (size_t k = 0; k < a.units.entry_count(u); ++k) {
      const archive::EntryView e = a.units.entry(u, k);
      listed.push_back({text::lossy_utf8(e.path), e.size, kind_of(e.kind),
                        e.link_target ? text::lossy_utf8(*e.link_target) : std::string()});
    }
  return entries::build(listed);
}

std::string name_of(const fs::path& p) { return text::to_text(p.filename()); }

// Opening with the password in `slot`, then the question; each typed password is left in `slot`.
Result<session::Session> with_password(const ProvenOpener& open, std::optional<std::string>& slot,
                                       const std::string& name, const AskPassword& ask) {
  PasswordPrompt prompt(slot, ask, name);
  return open(prompt.source());
}

// The recorded volumes whose data the run still needs that the user picked
// elsewhere; none replaced gives nothing.
Result<std::optional<std::vector<fs::path>>> rebound_volumes(const journal::Journal& j,
                                                             const std::vector<fs::path>& picked) {
  std::vector<std::pair<fs::path, uint64_t>> list = j.parts;
  if (!j.reopen.empty() && j.reopen.size() == list.size())
    for (size_t i = 0; i < list.size(); ++i) list[i].first = j.reopen[i];
  if (list.empty()) return std::optional<std::vector<fs::path>>();
  uint64_t remaining = 0;
  if (j.keep)
    for (const auto& part : list) remaining = add_sat(remaining, part.second);
  else remaining = j.committed_len;
  bool replaced = false;
  if (list.size() > 1 && remaining > list[0].second) {
    remaining -= list[0].second;
    for (size_t i = 1; i < list.size(); ++i) {
      fs::path& recorded = list[i].first;
      for (const fs::path& p : picked) {
        if (!engine::same_name_folded(p, text::to_text(recorded.filename())) || p == recorded) continue;
        std::error_code ec;
        const bool there = fs::exists(recorded, ec);
        if (ec) return fail(Error::from_errno(ec.value()).context("checking {}", recorded));
        if (there) break;
        const fs::path canonical = fs::canonical(p, ec);
        if (ec) return fail(Error::from_errno(ec.value()).context("resolving {}", p));
        auto file = platform::open_regular_rw(canonical);
        if (!file) return fail(std::move(file.error()).context("opening the picked volume {}", p));
        recorded = canonical;
        replaced = true;
        break;
      }
      const uint64_t size = list[i].second;
      remaining = remaining > size ? remaining - size : 0;
      if (remaining == 0) break;
    }
  }
  if (!replaced) return std::optional<std::vector<fs::path>>();
  std::vector<fs::path> paths;
  for (auto& part : list) paths.push_back(std::move(part.first));
  return std::optional<std::vector<fs::path>>(std::move(paths));
}

enum class Rebound : uint8_t { Plain, Opened };

// One round under the run lock: the journal read again, the picked volumes
// put in place of recorded ones that are gone, the session checked.
Result<std::pair<Rebound, std::optional<session::Session>>> rebind_round(
    const session::Resolved& resolved, const OpenRequest& request, const std::optional<std::string>& password,
    const session::PasswordProof& prove, const std::shared_ptr<storage::ReadStats>& progress) {
  auto lock = engine_checks::try_lock_run(resolved.paths.archive);
  if (!lock) return fail(std::move(lock.error()).context("opening {}", resolved.paths.archive));
  std::optional<journal::Checked> checked = TRY(session::extraction::journal_to_rebind(resolved.paths));
  if (!checked) return std::pair{Rebound::Plain, std::optional<session::Session>()};
  journal::Journal& j = checked->journal;
  std::optional<std::vector<fs::path>> rebound = TRY(rebound_volumes(j, request.volumes));
  if (!rebound) return std::pair{Rebound::Plain, std::optional<session::Session>()};
  j.reopen = std::move(*rebound);
  engine::Session a = TRY(engine::check_kept_volumes(j, checked->tail, false, password, progress, false));
  TRY(prove(a));
  TRY(session::refuse_paths_through_links(a.units, j.output));
  TRY(session::check_not_onto_archive(a, j.output));
  TRY(engine_checks::confirm_selected_volumes(resolved.archive, j.output, j.reopen, j.parts));
  return std::pair{Rebound::Opened, std::optional<session::Session>(session::Session{session::Session::Resumed{
                                        std::move(a), std::move(j), std::move(checked->tail)}})};
}

Result<OpenedArchive> rebind_picked(const session::Resolved& resolved, OpenRequest& request,
                                    const std::shared_ptr<storage::ReadStats>& progress, const AskPassword& ask) {
  const std::string name = name_of(resolved.archive);
  bool plain = false;
  std::optional<std::string> slot = request.password;
  auto opened = with_password(
      [&](const session::PasswordSource& source) -> Result<session::Session> {
        std::optional<session::Session> rebound;
        TRY(session::try_passwords(
            source, [&](const std::optional<std::string>& password, const session::PasswordProof& prove) -> Result<void> {
              auto round = TRY(rebind_round(resolved, request, password, prove, progress));
              if (round.first == Rebound::Plain) {
                plain = true;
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
  return list_entries(std::move(*opened), name, request.password);
}

// A plain open that ran out of data, of a numbered set with a part missing:
// the part is named so that the user can be asked for it.
Error name_missing_part(Error error, const fs::path& path) {
  if (!archive::is_unexpected_eof(error) || find<storage::MissingVolume>(error) || find<storage::MovedVolume>(error) ||
      find<storage::PartNotFound>(error))
    return error;
  auto resolved = session::resolve_archive_path(path);
  if (!resolved || session::extraction::in_progress(resolved->paths)) return error;
  auto set = split_set_of(resolved->archive);
  if (!set) return error;
  if (archive::is_stream_kind(set->first))
    return std::move(error).context("{}", archive::refuse_split_stream(resolved->archive, set->first).message());
  return Error::wrap(storage::PartNotFound{set->second}, std::move(error));
}

}  // namespace

Result<OpenedArchive> open_and_list(const fs::path& path, std::optional<std::string>& password,
                                    std::optional<archive::NameEncoding> name_encoding,
                                    const std::shared_ptr<storage::ReadStats>& progress, const AskPassword& ask) {
  const session::Resolved resolved = TRY(session::resolve_archive_path(path));
  const std::string name = name_of(resolved.archive);
  auto opened = with_password(
      [&](session::PasswordSource pw) {
        return session::open_and_prove({.archive = resolved.archive,
                              .paths = resolved.paths,
                              .password = std::move(pw),
                              .name_encoding = name_encoding,
                              .archive_state = progress});
      },
      password, name, ask);
  if (!opened) {
    // A cancelled question forgets what was typed before.
    if (find<WrongPassword>(opened.error()) || find<PasswordNeeded>(opened.error())) password.reset();
    return fail(std::move(opened.error()));
  }
  return list_entries(std::move(*opened), name, password);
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
  if (session::extraction::in_progress(resolved.paths)) {
    if (TRY(session::extraction::journal_to_rebind(resolved.paths)))
      return rebind_picked(resolved, request, progress, ask);
    return open_and_list(request.path, request.password, std::nullopt, progress, ask);
  }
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
  return list_entries(std::move(*opened), name, request.password);
}

OpenedArchive list_entries(session::Session opened, std::string display_name, std::optional<std::string> password) {
  OpenedArchive o;
  o.password = std::move(password);
  o.display_name = std::move(display_name);
  if (auto* fresh = std::get_if<session::Session::New>(&opened.form)) {
    o.state = ArchiveState::New;
    o.total_size = total_size(fresh->archive);
    o.destination = fresh->destination;
  } else if (auto* resumed = std::get_if<session::Session::Resumed>(&opened.form)) {
    o.state = ArchiveState::PartlyExtracted;
    o.remaining = engine::remaining_bytes(resumed->archive);
    o.total_size = resumed->journal.total_size;
    o.destination = resumed->journal.output;
    o.keeps_archive = resumed->journal.keep;
    o.has_selection = resumed->journal.only.has_value();
    o.nothing_extracted = !engine::holds_committed_work(resumed->journal);
  } else {
    o.state = ArchiveState::AllExtracted;
    if (auto* all = std::get_if<session::Session::AllExtracted>(&opened.form)) {
      o.total_size = all->journal.total_size;
      o.destination = all->journal.output;
    } else if (auto* finished = std::get_if<session::Session::Finished>(&opened.form)) {
      o.destination = finished->output;
    }
    o.entries = entries::build({});
    return o;
  }
  const engine::Session& a = *opened.archive();
  o.display_name = session::display_name(a);
  o.entries = tree_of(a);
  o.kind = a.kind;
  o.entry_count = a.entry_count();
  o.archive_length = a.archive_length();
  if (a.reader) o.name_encoding = a.reader->name_encoding();
  o.session = std::move(opened);
  return o;
}

std::optional<std::pair<archive::Kind, fs::path>> split_set_of(const fs::path& path) {
  const std::optional<archive::Kind> kind = archive::format_from_extension(path);
  if (!kind) return std::nullopt;
  const std::optional<std::vector<fs::path>> present = engine_checks::volume_set_names(path);
  if (!present) return std::nullopt;
  std::optional<fs::path> next = storage::numbered_volume_name(path, present->size());
  if (!next) return std::nullopt;
  return std::pair{*kind, std::move(*next)};
}

}  // namespace kestrune::gui::inline model::work
