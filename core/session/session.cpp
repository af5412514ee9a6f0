#include "core/session/session.hpp"
#include "core/session/session_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "core/archive/io/volumes.hpp"
#include "core/archive/open.hpp"
#include "core/archive/reader.hpp"
#include "core/base/arith.hpp"
#include "core/base/display_text.hpp"
#include "core/base/text.hpp"
#include "core/engine/commit.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/finish.hpp"
#include "core/engine/open.hpp"
#include "core/engine/plan.hpp"
#include "core/engine/probe.hpp"
#include "core/engine/resume.hpp"
#include "core/engine/run.hpp"
#include "core/fs/files.hpp"
#include "core/fs/lookup.hpp"
#include "core/fs/platform.hpp"
#include "core/records/folders.hpp"
#include "core/records/journal_held.hpp"
#include "core/records/sfv.hpp"
#include "core/records/state.hpp"

namespace kestrune::inline session {

namespace {

std::optional<struct stat> stat_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::string escaped(std::string_view s) { return display_text::escape_controls(s); }
std::string escaped_path(const fs::path& p) { return display_text::escape_controls_lossy(p); }

std::string file_text(const fs::path& p) { return text::lossy_utf8(std::string(platform::file_name_of(p.native()))); }

// The parent of a relative entry path ("a/b/c" -> "a/b"); empty at the top.
std::string_view parent_rel(std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view p = rel.substr(0, slash);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

fs::path joined(const fs::path& dest, std::string_view rel) { return dest / fs::path(std::string(rel)); }

// What lstat finds at folders of the destination, asked once per folder. The
// names are views into entry paths that outlive the lookups.
class FolderLookups {
 public:
  struct Found {
    int error = 0;  // errno of a failed lstat, 0 when something is there
    mode_t mode = 0;
  };

  explicit FolderLookups(const fs::path& destination) : destination_(destination) {}

  const Found& at(std::string_view folder) {
    auto [it, fresh] = seen_.try_emplace(folder);
    if (fresh) {
      const fs::path path = joined(destination_, folder);
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) it->second.mode = st.st_mode;
      else it->second.error = errno;
    }
    return it->second;
  }

 private:
  const fs::path& destination_;
  std::map<std::string_view, Found> seen_;
};

std::string link_destination_text(const fs::path& p) {
  return text::format(
      "{} is a link, so files extracted there would land somewhere else. Remove the link, or choose the destination "
      "folder. Nothing was modified",
      p);
}

std::string missing_extracted_text(const fs::path& p) {
  return text::format(
      "{} is missing, and it holds the entries already extracted. If it was moved or renamed, put it back to resume. "
      "Nothing was modified",
      p);
}

std::vector<std::string> as_strings(const std::vector<fs::path>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.string());
  return out;
}

}  // namespace

engine::Session* Session::archive() {
  if (auto* n = std::get_if<New>(&form)) return &n->archive;
  if (auto* r = std::get_if<Resumed>(&form)) return &r->archive;
  return nullptr;
}

const journal::Journal* Session::run_journal() const {
  if (const auto* r = as_resumed()) return &r->journal;
  if (const auto* d = as_all_extracted()) return &d->journal;
  return nullptr;
}

std::optional<Result<engine::Session>> reopen_kept_whole(const Session& s, const std::optional<std::string>& password) {
  if (const auto* r = s.as_resumed())
    if (r->journal.keep) return engine::check_kept_archive(r->journal, r->tail, password);
  if (const auto* d = s.as_all_extracted())
    if (d->journal.keep) return engine::check_kept_archive(d->journal, nullptr, password);
  return std::nullopt;
}

// ============================================================ resolving

Result<fs::path> make_absolute(const fs::path& path) {
  if (path.empty()) return fail("cannot make an empty path absolute");
  return platform::lexical_absolute(path);
}

Result<Resolved> resolve_archive_path(const fs::path& given) {
  const std::string shown = text::lossy_utf8(given.native());
  // A pack's partial archive is its pack's to finish while its journal is
  // there; once that is lost, salvage is the way to the files in it.
  const std::string& raw = given.native();
  struct stat journal_there {};
  if (shown.size() > 16 && shown.ends_with(PACKING_SUFFIX) && raw.ends_with(PACKING_SUFFIX) &&
      ::lstat((raw.substr(0, raw.size() - PACKING_SUFFIX.size()) + ".kestrune-pack").c_str(), &journal_there) == 0) {
    const std::string stem = shown.substr(0, shown.size() - PACKING_SUFFIX.size());
    return fail(
        "{} is an archive `kestrune pack` has not finished. Run that pack command again to finish it, or `kestrune "
        "pack --restore {}` to put its files back",
        shown, stem);
  }
  const fs::path first = storage::first_volume_path_of(given);
  const fs::path absolute = TRYC(make_absolute(first), "resolving {}", given);
  Resolved out{absolute, journal::paths_for_archive(absolute)};
  // A later part given of a set whose first part is not there: that part is
  // missing, as a later one would be, unless a run's journal speaks for it.
  struct stat st {};
  if (first != given && ::stat(absolute.c_str(), &st) != 0 && errno == ENOENT && ::stat(given.c_str(), &st) == 0 &&
      !journal::exists(out.paths))
    return fail(Error::of(storage::MissingVolume{absolute, std::nullopt}));
  return out;
}

std::string display_name(const engine::Session& archive) {
  if (!archive.storage || !archive.storage->volumes || archive.storage->volumes->empty()) return {};
  const auto& table = *archive.storage->volumes;
  const std::string name = file_text(table.front().path);
  if (table.size() < 2) return name;
  return text::format("{} (+{} more parts)", name, table.size() - 1);
}

std::string_view shown_encoding_name(archive::NameEncoding e) {
  switch (e) {
    case archive::NameEncoding::Cp437:
      return "CP437";
    case archive::NameEncoding::Cp932:
      return "CP932 (Shift-JIS)";
    case archive::NameEncoding::Gbk:
      return "GBK";
    case archive::NameEncoding::Big5:
      return "Big5";
    case archive::NameEncoding::EucKr:
      return "EUC-KR";
    case archive::NameEncoding::Cp866:
      return "CP866";
    case archive::NameEncoding::Cp1251:
      return "CP1251";
    case archive::NameEncoding::Utf8:
      return "UTF-8";
  }
  return "";
}

bool progress_files_beside(const journal::Paths& paths) {
  return platform::same_resolved_path(paths.journal, journal::paths_for_archive(paths.archive).journal);
}

std::string_view format_name(const journal::Journal& j) { return journal::format_name(j); }

std::string_view damage_reason_name(journal::DamageReason why) { return journal::damage_reason_name(why); }

std::string damaged_entry_line(const journal::DamagedEntry& entry) { return journal::damaged_entry_line(entry); }

fs::path first_recorded_volume(const journal::Journal& j) {
  if (!j.reopen.empty()) return j.reopen.front();
  if (!j.parts.empty()) return j.parts.front().first;
  return {};
}

namespace {

// What is left of a run whose journal and side files are gone: its record,
// under the archive's name (or a split ZIP's first part, as its run recorded
// it), naming a folder that is there.
struct RecordLeft {
  fs::path recorded;
  state::Record record;
};

std::optional<RecordLeft> record_left(const fs::path& archive, const journal::Paths& paths) {
  const auto side_files = [](const journal::Paths& p) {
    return lstat_of(p.journal) || lstat_of(p.tail) || lstat_of(p.folders) || (p.alternate && lstat_of(*p.alternate));
  };
  if (side_files(paths)) return std::nullopt;
  fs::path recorded = archive;
  auto record = state::read_output_record(archive);
  if (!record)
    if (const auto name = storage::parse_split_zip_name(archive); name && name->kind == storage::SplitZipKind::Last) {
      recorded = storage::build_volume_name(*name, ".z01");
      if (lstat_of(recorded) || side_files(journal::paths_for_archive(recorded))) return std::nullopt;
      record = state::read_output_record(recorded);
    }
  if (!record) return std::nullopt;
  const auto output = lstat_of(record->second.output);
  if (!output || !S_ISDIR(output->st_mode)) return std::nullopt;
  return RecordLeft{std::move(recorded), std::move(record->second)};
}

Session::Finished finished_of(RecordLeft left) {
  state::Record& r = left.record;
  return Session::Finished{std::move(r.output),
                           std::move(left.recorded),
                           r.kept,
                           r.damaged || !r.damaged_entries.empty(),
                           std::move(r.damaged_report),
                           r.selected.has_value(),
                           std::move(r.damaged_entries)};
}

std::set<std::string> normal_set(const auto& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) out.insert(engine::normal_path(std::string_view(p)));
  return out;
}

// Whether the run of `r` was asked for `selected` (none: every entry).
bool same_selection(const state::Record& r, const std::optional<std::set<std::string>>& selected) {
  const state::Asked asked = state::asked_of(r);
  // A record written before it kept what was asked cannot say.
  if (!asked.known) return false;
  if (!selected || !asked.selected) return !selected && !asked.selected;
  std::vector<std::string> recorded;
  for (const fs::path& p : *asked.selected) recorded.push_back(p.native());
  return normal_set(recorded) == *selected;
}

// A record of a run that removed its archive answers every request into its
// folder: that run extracted every entry, and nothing else can be extracted
// of it. One that kept it and finished, whose archive is gone since, answers
// only the same selection.
bool answers_without_archive(const state::Record& r, const OpenOptions& request) {
  if (!r.kept) return true;
  if (!r.finished || request.matcher) return false;
  std::optional<std::set<std::string>> asked;
  if (request.selection) asked = normal_set(*request.selection);
  return same_selection(r, asked);
}

// A kept archive's record answers only the request that made it: the same
// archive (as sampled), destination and selection, while every entry it
// wrote is still there. Any other request is a new extraction.
bool answers_with_archive(const state::Record& r, const Session::New& fresh) {
  if (!r.kept || !r.finished || r.samples.empty() || !fresh.archive.storage) return false;
  if (!platform::same_resolved_path(fresh.destination, r.output)) return false;
  std::optional<std::set<std::string>> selected;
  if (fresh.archive.only) selected = normal_set(fresh.archive.only->paths);
  if (!same_selection(r, selected)) return false;
  const auto now = engine::sample_content(*fresh.archive.storage);
  if (!now || *now != r.samples) return false;
  return engine::holds_extracted(fresh.archive, r.output, r.damaged_entries);
}

}  // namespace

std::optional<Session::Finished> finished_record(const fs::path& archive, const journal::Paths& paths) {
  auto left = record_left(archive, paths);
  if (!left) return std::nullopt;
  const state::Record& r = left->record;
  if (lstat_of(archive)) {
    // An archive still there was kept by a run that noted its end; a record
    // noted at the start alone is of a run that stopped before its journal.
    if (!(r.kept && r.finished && engine::holds_sampled_content(archive, r.samples))) return std::nullopt;
    std::error_code ec;
    if (fs::is_empty(r.output, ec) || ec) return std::nullopt;
  }
  return finished_of(std::move(*left));
}

// ============================================================ resume checks

Result<void> check_volumes_present(const journal::Journal& j) {
  if (j.done || j.keep) return {};
  if (j.version == 12 || j.version == 13)
    return fail(
        "{} is missing and the extraction has work left. Put the first volume back to resume. Nothing was "
        "modified",
        first_recorded_volume(j));
  uint64_t start = j.parts.empty() ? 0 : j.parts.front().second;
  for (size_t i = 1; i < j.parts.size(); ++i) {
    if (start < j.committed_len && stat_of(j.parts[i].first))
      return fail(
          "{} was moved or deleted during the extraction, but {} and the rest of the archive still need it. "
          "Put it back to resume. Nothing was modified",
          first_recorded_volume(j), j.parts[i].first);
    start = add_sat(start, j.parts[i].second);
  }
  return {};
}

Result<void> check_resume_selection(const journal::Journal& j, const std::vector<std::string>& selection) {
  if (!j.only)
    return fail(
        "this archive is partially extracted with every entry selected. Resume it without choosing entries, "
        "or run restore first. Nothing was modified");
  for (const std::string& given : selection) {
    const std::string path = TRY(engine::find_entry(given));
    bool inside = false;
    for (const fs::path& chosen : *j.only)
      if (engine::equal_or_below(path, chosen.native())) inside = true;
    if (!inside)
      return fail(
          "this archive is partially extracted with other entries selected, and '{}' is not one of them. "
          "Resume it without choosing entries to finish those, or run restore first. Nothing was modified",
          path);
  }
  return {};
}

Result<void> check_name_encoding(const engine::Session& archive, archive::NameEncoding requested) {
  if (!archive.reader) return {};
  const auto reading = archive.reader->name_encoding();
  if (!reading || *reading == requested) return {};
  const fs::path first = archive.storage ? storage::first_volume(*archive.storage) : fs::path();
  return fail(
      "the extraction of {} began reading its names as {}. Run it again without --name-encoding, or with "
      "--name-encoding {}, to continue it. Nothing was modified",
      first, shown_encoding_name(*reading), archive::encoding_name(*reading));
}

Result<void> check_output_folder_present(const journal::Journal& j) {
  if (!engine::holds_committed_work(j)) return {};
  struct stat st;
  if (::lstat(j.output.c_str(), &st) == 0 || errno != ENOENT) return {};
  if (j.restoring)
    return fail(
        "{} is missing, and a restore of this archive was interrupted. Run `kestrune restore` to complete "
        "it. If the folder was moved or renamed, put it back first. Nothing was modified",
        j.output);
  return fail(Error(missing_extracted_text(j.output)));
}

uint64_t recorded_length(const journal::Journal& j) {
  uint64_t total = 0;
  for (const auto& part : j.parts) total = add_sat(total, part.second);
  return total;
}

bool archive_left_whole(const journal::Journal& j) {
  if (j.parts.empty() || j.resume || j.done || j.restoring || j.has_held) return false;
  const bool moved = j.reopen.size() == j.parts.size();
  for (size_t i = 0; i < j.parts.size(); ++i) {
    struct stat st;
    if (::stat((moved ? j.reopen[i] : j.parts[i].first).c_str(), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) != j.parts[i].second)
      return false;
  }
  return true;
}

// The run record goes before the journal, so that a record never outlives a
// journal it did not finish; a restore stopped between the two leaves this
// user's journal without its record. Where that run left the archive whole
// (kept, or not cut yet), undoing it only removes the working files.
bool unrecorded_run_left_whole(const journal::Journal& j, const journal::Paths& paths) {
  const auto st = lstat_of(paths.journal);
  if (!st || st->st_uid != ::geteuid()) return false;
  return j.keep || (j.committed_len == recorded_length(j) && !j.resume && !j.done && j.links.empty());
}

Result<void> check_recorded_run(const journal::Journal& j, const fs::path& archive,
                                const std::optional<fs::path>& destination) {
  if (destination) {
    const fs::path asked = TRY(make_absolute(*destination));
    if (!platform::same_resolved_path(asked, j.output))
      return fail("this archive is already partially extracted to {}. Complete or restore that extraction first",
                  j.output);
  }
  bool recorded;
  if (j.version == 12 || j.version == 13) {
    recorded = journal::check_output_record(j, archive);
  } else {
    const auto rec = state::read_output_record(archive);
    recorded = rec && state::same_location(rec->second.output, j.output);
  }
  if (recorded) return {};
  const journal::Paths p = journal::paths_for_archive(archive);
  if (unrecorded_run_left_whole(j, p))
    return fail(Error(text::format("{} has progress files next to it for an extraction to {}, but Kestrune on this "
                                   "computer has no record of starting it, so they were not used. The run left the "
                                   "archive whole: `kestrune restore` removes them and leaves the archive as it is. "
                                   "Nothing was modified",
                                   archive, j.output))
                    .set_payload(UnrecordedRun{}));
  const std::string files = j.folders ? text::format("{}, {} and {}", p.journal, p.tail, p.folders)
                                      : text::format("{} and {}", p.journal, p.tail);
  // Restore reads the same record, so the only way on is the starter's state folder.
  const std::optional<fs::path> state = state::state_folder();
  const std::string looked = state ? text::format("The record is not in this run's state folder, {}", *state)
                                   : std::string(
                                         "This run has no state folder (neither XDG_STATE_HOME nor HOME "
                                         "names one)");
  return fail(
      Error(text::format("{} has progress files next to it for an extraction to {}, but Kestrune on this computer has "
                         "no record of starting it, so they were not used. {}: Kestrune keeps it in the state folder "
                         "of the user who started the extraction ($XDG_STATE_HOME/kestrune, or else "
                         "~/.local/state/kestrune). Resuming the extraction and undoing it with `kestrune restore` "
                         "both need that record: run the command as that user, with sudo only if it was started with "
                         "sudo, or with that state folder (XDG_STATE_HOME or HOME set as they were for that run). "
                         "Keep {}: once part of an archive is extracted, what is left of it cannot be read without "
                         "them. Nothing was modified",
                         archive, j.output, looked, files))
          .set_payload(UnrecordedRun{j.output}));
}

Result<void> check_output_not_a_link(const journal::Journal& j, const fs::path& archive) {
  // The folder that holds a compressed file is its destination as it is.
  if (j.format && archive::is_single_compressed(*j.format) &&
      platform::same_resolved_path(j.output, default_destination_name(archive, *j.format)))
    return {};
  const auto st = lstat_of(j.output);
  if (st && S_ISLNK(st->st_mode)) return fail(Error(link_destination_text(j.output)));
  return {};
}

Result<void> check_committed_entries_present(const engine::Session& archive, const journal::Journal& j) {
  if (!engine::holds_committed_work(j)) return {};
  // What a pending cut releases, then what earlier cuts released.
  TRY(engine::check_extracted(archive.pending.released, j, engine::ExtractedCheck::Resume));
  TRY(engine::check_extracted(archive.committed_sample, j, engine::ExtractedCheck::Resume));
  // Readers that no longer list what was committed (the cut part of a tar, a
  // stream before its restart point) leave only this: work was committed
  // that put something in the destination, which is now empty.
  if (!archive.committed_sample.empty() || j.only || !j.links.empty() || !j.damaged.empty()) return {};
  std::error_code ec;
  if (fs::is_empty(j.output, ec) && !ec)
    return fail(
        "{} is empty, but the entries already extracted were put there. If the folder was moved, renamed or "
        "replaced, put it back to resume. Nothing was modified",
        j.output);
  return {};
}

// ============================================================ opening

namespace {

std::optional<fs::path> asked_destination(const DestinationChoice& d) {
  if (d.kind == DestinationChoice::Kind::Default) return std::nullopt;
  return d.folder;
}

}  // namespace

storage::Access extraction_access(bool for_extraction, bool keep) {
  if (!for_extraction) return storage::Access::Look;
  return keep ? storage::Access::Keep : storage::Access::Cut;
}

std::optional<Error> keep_refusal(const journal::Journal& j) {
  if (j.keep || j.done) return std::nullopt;
  return Error(
      std::string(engine::holds_committed_work(j) && !archive_left_whole(j) ? CANNOT_KEEP : CANNOT_KEEP_UNTOUCHED));
}

Result<void> check_run_recorded(const journal::Journal& j, const fs::path& archive) {
  return check_recorded_run(j, archive, std::nullopt);
}

Result<void> refuse_run_of_another(const journal::Journal& j, const fs::path& archive, bool refuse_shared) {
  if (j.leave_archive)
    return fail(
        "{} is being extracted by the app that started it, which deletes the archive itself. Continue or "
        "finish the extraction in that app. Nothing was modified",
        archive);
  if (refuse_shared && j.shared)
    return fail(
        "{} is being put back into {} by `kestrune pack --restore`. Run `kestrune pack --restore {}` to "
        "complete it. Nothing was modified",
        archive, j.output, archive);
  return {};
}

namespace {

// The paths an extraction was given: the archive, the parts and the destination asked for.
std::vector<fs::path> given_names(const OpenOptions& request) {
  std::vector<fs::path> given{request.archive};
  given.insert(given.end(), request.given_parts.paths.begin(), request.given_parts.paths.end());
  if (auto asked = asked_destination(request.destination))
    if (auto absolute = make_absolute(*asked)) given.push_back(std::move(*absolute));
  return given;
}

Result<Session> open_once(const OpenOptions& request, std::optional<std::string> password, const PasswordProof& prove);

// Whether a kept archive's finished journal answers the request: the same
// entries asked (the destination is checked with the journal's), and every
// one of them still where the run wrote it.
Result<bool> done_run_answers(const journal::Journal& j, const OpenOptions& request,
                              const std::optional<std::string>& password,
                              const std::shared_ptr<storage::ReadStats>& archive_state) {
  engine::Session opened;
  if (request.given_parts.paths.empty()) {
    auto o = engine::open_for_extraction(request.archive, storage::Access::Look, password, request.name_encoding,
                                         archive_state, false);
    // What cannot be read again is left to the journal's end, as before.
    if (!o) return true;
    opened = std::move(*o);
  } else {
    auto o = open_given_parts(request.archive, request.paths, request.given_parts, false, password,
                              request.name_encoding, archive_state);
    if (!o) return true;
    opened = std::move(*o);
  }
  std::optional<std::vector<std::string>> selection = request.selection;
  if (request.matcher) selection = TRY(request.matcher->choose(opened));
  if (selection) TRY(engine::select_entries(opened, *selection));
  std::optional<std::set<std::string>> asked;
  if (opened.only) asked = normal_set(opened.only->paths);
  std::optional<std::set<std::string>> recorded;
  if (j.only) {
    std::vector<std::string> only;
    for (const fs::path& p : *j.only) only.push_back(p.native());
    recorded = normal_set(only);
  }
  if (asked != recorded) return false;
  return engine::holds_extracted(opened, j.output, j.damaged);
}

// One opening with one password; `prove` is called where the password is to be
// proven: as soon as the archive is read when a matcher needs its entries or
// a journal is resumed, otherwise once every other check has passed.
Result<Session> open_once(const OpenOptions& request, std::optional<std::string> password, const PasswordProof& prove) {
  const fs::path& archive = request.archive;
  const journal::Paths& paths = request.paths;
  const DestinationChoice& destination = request.destination;
  const bool for_extraction = request.for_extraction;
  const std::optional<archive::NameEncoding> name_encoding = request.name_encoding;
  const GivenParts& given_parts = request.given_parts;
  std::shared_ptr<storage::ReadStats> archive_state = request.archive_state;
  const bool for_pack_restore = request.for_pack_restore;
  EntryMatcher* const matcher = request.matcher;
  std::optional<std::vector<std::string>> selection = request.selection;
  const auto proven = [&](Session s) -> Result<Session> {
    if (engine::Session* a = s.archive()) TRY(prove(*a));
    return s;
  };
  if (paths.held)
    return fail(
        "{} has the progress of an archive handed over open, which only goes on with the file it is handed "
        "again. Nothing was modified",
        paths.journal);
  // No journal: a new extraction, unless the record of a run that finished
  // answers this very request.
  if (!stat_of(paths.journal)) {
    std::optional<RecordLeft> left;
    if (for_extraction && !for_pack_restore) left = record_left(archive, paths);
    if (left && !lstat_of(archive) && answers_without_archive(left->record, request)) {
      // The record of a run that finished, maybe as this one started: the
      // files went where that run put them, not into the folder asked for.
      // An archive that run kept is simply extracted again elsewhere.
      bool elsewhere = false;
      if (auto asked = asked_destination(destination)) {
        auto absolute = make_absolute(*asked);
        elsewhere = absolute && !platform::same_resolved_path(*absolute, left->record.output);
        if (elsewhere && !left->record.kept)
          return fail("{} was extracted by another run, into {}. Nothing was extracted into {}", archive,
                      left->record.output, *asked);
      }
      if (!elsewhere) return Session{finished_of(std::move(*left))};
    }
    if (left && !lstat_of(archive)) left.reset();
    // A kept archive is read first: its record answers only when the same
    // entries are asked into the same folder and are all still there.
    const auto answered = [&](const Session& s) {
      const Session::New* fresh = std::get_if<Session::New>(&s.form);
      return left && fresh && answers_with_archive(left->record, *fresh);
    };
    // Before the archive is read: a set whose names are not UTF-8 is not
    // found as a set, and would be refused for that.
    if (for_extraction && !for_pack_restore) TRY(refuse_unrecordable_paths(given_names(request), "extraction"));
    engine::Session opened;
    if (given_parts.paths.empty()) {
      opened = TRY(engine::open_for_extraction(archive, extraction_access(for_extraction, given_parts.keep),
                                               std::move(password), name_encoding, std::move(archive_state),
                                               given_parts.stop_at_keep_reason));
    } else {
      opened = TRY(open_given_parts(archive, paths, given_parts, for_extraction, std::move(password), name_encoding,
                                    std::move(archive_state)));
    }
    if (matcher) {
      TRY(prove(opened));
      selection = TRY(matcher->choose(opened));
      Session s = TRY(check_entry_paths(std::move(opened), paths, destination, selection, for_extraction));
      if (answered(s)) return Session{finished_of(std::move(*left))};
      return s;
    }
    Session s = TRY(check_entry_paths(std::move(opened), paths, destination, selection, for_extraction));
    if (answered(s)) return Session{finished_of(std::move(*left))};
    return proven(std::move(s));
  }

  // A journal: an extraction was begun.
  journal::Checked checked = TRY(journal::check_version(paths));
  journal::Journal& j = checked.journal;
  TRY(refuse_run_of_another(j, archive, for_extraction && !for_pack_restore));
  if (for_extraction) {
    if (!j.done && stat_of(first_recorded_volume(j))) TRY(journal::check_folders_file(j, paths));
    TRY(check_recorded_run(j, archive, asked_destination(destination)));
    TRY(check_output_not_a_link(j, archive));
    TRY(engine::case_sensitivity_of_folders(j.output, as_strings(j.case_folders)));
    TRY(check_output_folder_present(j));
    if (j.restoring) TRY(restore::undo_interrupted(j, paths));
  } else {
    // Only looking: a destination asked for must still be the recorded one.
    if (destination.kind != DestinationChoice::Kind::Default)
      TRY(check_recorded_run(j, archive, asked_destination(destination)));
    if (j.restoring)
      return fail(Error("a restore of this archive was interrupted. Run restore again to complete it, or run extract "
                        "to resume the extraction")
                      .set_payload(RestoreInterrupted{}));
  }
  // A missing first volume is an error unless the extraction finished and did not keep it.
  const fs::path first = first_recorded_volume(j);
  if (first.empty()) return fail("{} records no volume, so it cannot be resumed. Nothing was modified", paths.journal);
  if (!stat_of(first)) {
    TRY(check_volumes_present(j));
    if (j.keep)
      return fail(
          "{} was moved or deleted during an extraction that keeps it. Put it back to resume, or delete {} "
          "to discard the progress",
          first, paths.journal);
    if (j.done) return Session{Session::AllExtracted{std::move(j)}};
    return fail(
        "{} was moved or deleted before the extraction finished. Put it back to resume, or delete {} to "
        "discard the progress",
        first, paths.journal);
  }
  if (j.done) {
    // A kept archive's run whose every entry is out finishes only the request
    // that made it; for another, its clean-up is made and the archive opened
    // anew.
    if (!for_extraction || for_pack_restore || !j.keep || TRY(done_run_answers(j, request, password, archive_state)))
      return Session{Session::AllExtracted{std::move(j)}};
    TRY(engine::finish(std::move(j), paths));
    journal::forget_finished(paths);
    return open_once(request, std::move(password), prove);
  }
  // Nothing the journal relies on may have changed since: the selection, the volumes, the names' encoding,
  // the entries committed, and no link on the way to the output.
  if (selection) TRY(check_resume_selection(j, *selection));
  engine::Session reopened = TRY(engine::check_kept_volumes(j, checked.tail, for_extraction, std::move(password),
                                                            std::move(archive_state), false));
  if (name_encoding) TRY(check_name_encoding(reopened, *name_encoding));
  // The password first: without it the checks of the destination cannot tell
  // the stopped run's own files from a user's, and their refusal would never
  // ask for it.
  TRY(prove(reopened));
  if (matcher) TRY(matcher->agree(j, reopened));
  if (for_extraction) TRY(check_committed_entries_present(reopened, j));
  // Before a pending punch releases what lies behind the restart point.
  if (for_extraction)
    TRY(engine::check_resumed_working_file(reopened, j.output,
                                           (!j.keep && !engine::no_read_back()) || reopened.put_back));
  TRY(refuse_paths_through_links(reopened.units, j.output));
  // What stands in the way refuses the resume before the front end makes a
  // cut the journal committed that a crash left undone.
  if (for_extraction && !j.shared) TRY(refuse_in_the_way(reopened, j));
  return Session{Session::Resumed{std::move(reopened), std::move(j), std::move(checked.tail)}};
}

}  // namespace

bool is_password_failure(const Error& e, PasswordErrors rule) {
  if (rule == PasswordErrors::outermost)
    return e.payload().holds<WrongPassword>() || e.payload().holds<PasswordNeeded>();
  return find<WrongPassword>(e) || find<PasswordNeeded>(e);
}

Result<Session> open(OpenOptions request) {
  return open_once(request, request.password.given, [](engine::Session&) -> Result<void> { return {}; });
}

Result<Session> open_and_prove(OpenOptions request) {
  std::optional<Session> opened;
  std::optional<std::string> password = TRY(try_passwords(
      request.password, [&](const std::optional<std::string>& attempt, const PasswordProof& prove) -> Result<void> {
        opened = TRY(open_once(request, attempt, prove));
        return {};
      }));
  opened->password = std::move(password);
  return std::move(*opened);
}

Result<std::optional<std::string>> try_passwords(const PasswordSource& source, const PasswordAttempt& attempt) {
  PasswordQuery* const query = source.query;
  std::optional<std::string> password = source.given;
  bool from_source = false;  // the password in use is the remembered one or an answer
  bool from_remembered = false;
  bool remembered_untried = source.remembered.has_value();
  bool previous_wrong = false;
  unsigned asks = 0;
  const PasswordProof prove = [&](engine::Session& a) -> Result<void> {
    if (!a.units.any_encrypted()) return {};
    if (password && query) query->proving(a);
    if (std::optional<Error> wrong = engine::probe_password(a)) return fail(std::move(*wrong));
    return {};
  };
  for (;;) {
    // Every attempt opens the archive anew; the session of a failed one is gone before the next.
    auto done = attempt(password, prove);
    if (done) {
      if (password && from_source && query) query->accepted(*password);
      return password;
    }
    Error failure = std::move(done.error());
    if (!is_password_failure(failure, source.errors)) return fail(std::move(failure));
    // A missing password right after a wrong one is still a wrong one.
    const bool needed = source.errors == PasswordErrors::outermost ? failure.payload().holds<PasswordNeeded>()
                                                                   : find<WrongPassword>(failure) == nullptr;
    const bool wrong = !needed || previous_wrong;
    previous_wrong = wrong;
    const bool may_ask = query && (!source.most_asks || asks < *source.most_asks);
    if (query) query->refused({.incorrect = wrong, .remembered = from_remembered, .asking = may_ask});
    // The remembered password comes before the first question.
    if (remembered_untried) {
      remembered_untried = false;
      password = source.remembered;
      from_source = true;
      from_remembered = true;
      continue;
    }
    from_remembered = false;
    if (!may_ask) return fail(std::move(failure));
    ++asks;
    std::optional<std::string> answer = query->ask({.incorrect = wrong});
    if (!answer) return fail(std::move(failure));
    password = std::move(answer);
    from_source = true;
  }
}

Result<Session> open_for_pack_restore(const fs::path& archive, const journal::Paths& paths,
                                      const DestinationChoice& destination,
                                      std::shared_ptr<storage::ReadStats> archive_state) {
  return open({.archive = archive,
               .paths = paths,
               .destination = destination,
               .for_extraction = true,
               .archive_state = std::move(archive_state),
               .for_pack_restore = true});
}

// ============================================================ entry paths against the destination

fs::path default_destination_name(const fs::path& first_volume, archive::Kind kind) {
  if (archive::is_single_compressed(kind)) {
    const auto parent = platform::parent_of(first_volume.native());
    if (!parent || parent->empty()) return fs::path(".");
    return fs::path(*parent);
  }
  return folder_name_for(first_volume);
}

namespace {

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The length of a ".partN.rar" ending (the last ".part" before ".rar"), or 0.
size_t part_rar_ending(std::string_view name) {
  if (!text::iends_with_ascii(name, ".rar")) return 0;
  const std::string_view before = name.substr(0, name.size() - 4);
  for (size_t at = before.size() >= 5 ? before.size() - 5 + 1 : 0; at-- > 0;) {
    if (!text::iends_with_ascii(before.substr(0, at + 5), ".part")) continue;
    return all_ascii_digits(before.substr(at + 5)) ? name.size() - at : 0;
  }
  return 0;
}

}  // namespace

fs::path folder_name_for(const fs::path& archive) {
  const std::string name = file_text(archive);
  std::string_view rest = name;
  bool dropped = false;
  // A numbered volume such as ".001".
  if (const size_t dot = rest.rfind('.'); dot != std::string_view::npos) {
    const std::string_view ext = rest.substr(dot + 1);
    if (ext.size() >= 3 && all_ascii_digits(ext)) {
      rest = rest.substr(0, dot);
      dropped = true;
    }
  }
  // A split-ZIP part such as ".z01".
  if (const size_t dot = rest.rfind('.'); dot != std::string_view::npos) {
    const std::string_view ext = rest.substr(dot + 1);
    if (ext.size() >= 3 && (ext[0] == 'z' || ext[0] == 'Z') && all_ascii_digits(ext.substr(1))) {
      rest = rest.substr(0, dot);
      dropped = true;
    }
  }
  static constexpr std::string_view ENDINGS[] = {".zip",    ".7z",  ".tar.xz",  ".txz",  ".tar.bz2",
                                                 ".tbz2",   ".tbz", ".tar.zst", ".tzst", ".tar",
                                                 ".tar.gz", ".tgz", ".taz",     ".rar",  ".exe"};
  if (const size_t part = part_rar_ending(rest); part != 0 && part < rest.size()) {
    rest = rest.substr(0, rest.size() - part);
    dropped = true;
  } else {
    for (std::string_view e : ENDINGS) {
      if (rest.size() > e.size() && text::iends_with_ascii(rest, e)) {
        rest = rest.substr(0, rest.size() - e.size());
        dropped = true;
        break;
      }
    }
  }
  bool only_dots = true;
  for (char c : rest)
    if (c != '.' && c != ' ') only_dots = false;
  std::string folder =
      (!dropped || rest.empty() || only_dots) ? name + std::string(DEFAULT_FOLDER_SUFFIX) : std::string(rest);
  return archive.parent_path() / folder;
}

std::optional<std::string> folded_folder_of(const fs::path& path) {
  fs::path parent;
  if (!platform::file_name_of(path.native()).empty()) {
    const auto p = platform::parent_of(path.native());
    parent = (p && !p->empty()) ? fs::path(*p) : fs::path(".");
  } else {
    parent = path.empty() ? fs::path(".") : path;
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(parent, ec);
  if (ec) return std::nullopt;
  return platform::key_text(canonical.native());
}

Result<void> check_not_onto_archive(const engine::Session& archive, const fs::path& destination) {
  if (!archive.storage || archive.storage->handed_over || !archive.storage->volumes) return {};
  std::error_code ec;
  const fs::path canonical = fs::canonical(destination, ec);
  if (ec) return {};
  struct Own {
    std::optional<std::string> folder;
    std::string name;
  };
  std::vector<Own> own;
  const auto& table = *archive.storage->volumes;
  for (const auto& row : table)
    own.push_back(Own{folded_folder_of(row.path), platform::key_text(platform::file_name_of(row.path.native()))});
  if (table.empty()) return {};
  const std::string journal_name =
      platform::key_text(std::string(platform::file_name_of(table.front().path.native())) + ".kestrune");
  const std::optional<std::string>& first_folder = own.front().folder;
  // Only an entry in a folder that holds one of the archive's files can land on
  // one; that is asked once per folder.
  auto folder_holds_own = [&](const std::string& folder) {
    for (const Own& o : own)
      if (o.folder && *o.folder == folder) return true;
    return first_folder && *first_folder == folder;
  };
  const std::string& base = canonical.native();
  const bool plain_base = !base.empty() && (base == "/" || base.back() != '/');
  const std::string_view separator = plain_base && base.back() != '/' ? "/" : "";
  std::map<std::string_view, bool> holds_own;
  for (const archive::EntryView entry : archive.units.entries()) {
    if (plain_base && text::is_names_only(entry.path)) {
      const std::string_view parent = parent_rel(entry.path);
      auto [it, fresh] = holds_own.try_emplace(parent, false);
      if (fresh) {
        std::string folder = base;
        if (!parent.empty()) folder.append(separator).append(parent);
        it->second = folder_holds_own(platform::key_text(folder));
      }
      if (!it->second) continue;
    }
    const fs::path target = joined(canonical, entry.path);
    const auto parent = platform::parent_of(target.native());
    const std::string folder = platform::key_text(parent ? *parent : std::string());
    const std::string name = platform::key_text(platform::file_name_of(target.native()));
    bool onto = false;
    for (const Own& o : own)
      if (o.folder && *o.folder == folder && o.name == name) onto = true;
    if (first_folder && *first_folder == folder && name.starts_with(journal_name)) onto = true;
    if (onto)
      return fail(
          "'{}' would be extracted onto {}, one of the archive's own files. Choose another destination. "
          "Nothing was modified",
          escaped(entry.path), target);
  }
  return {};
}

Result<void> refuse_paths_through_links(const archive::UnitTable& units, const fs::path& destination) {
  std::set<std::string_view> checked;
  for (const archive::EntryView entry : units.entries()) {
    for (std::string_view folder = parent_rel(entry.path); !folder.empty(); folder = parent_rel(folder)) {
      if (!checked.insert(folder).second) break;
      const fs::path at = joined(destination, folder);
      const auto st = lstat_of(at);
      if (st && S_ISLNK(st->st_mode))
        return fail("{} is a link, and '{}' would be extracted through it. Nothing was modified", escaped_path(at),
                    escaped(entry.path));
    }
  }
  return {};
}

Result<Session> check_entry_paths(engine::Session archive, const journal::Paths& paths,
                                  const DestinationChoice& destination,
                                  const std::optional<std::vector<std::string>>& selection, bool for_extraction) {
  if (for_extraction && archive.kind == archive::Kind::SplitZip) TRY(journal::check_alternate(paths));
  if (selection) TRY(engine::select_entries(archive, *selection));
  // The destination, refused when it is a link, unless it is taken as given or names one decompressed file.
  fs::path dest;
  switch (destination.kind) {
    case DestinationChoice::Kind::Default: {
      const fs::path first = archive.storage ? storage::first_volume(*archive.storage) : paths.archive;
      dest = default_destination_name(first, archive.kind);
      if (!archive::is_single_compressed(archive.kind)) {
        const auto st = lstat_of(dest);
        if (st && S_ISLNK(st->st_mode)) return fail(Error(link_destination_text(dest)));
      }
      break;
    }
    case DestinationChoice::Kind::Folder: {
      dest = TRY(make_absolute(destination.folder));
      const auto st = lstat_of(dest);
      if (st && S_ISLNK(st->st_mode)) return fail(Error(link_destination_text(dest)));
      break;
    }
    case DestinationChoice::Kind::AsGiven:
      dest = TRY(make_absolute(destination.folder));
      break;
  }
  for (const archive::EntryView entry : archive.units.entries())
    if (dest.native().size() + 1 + entry.path.size() > MAX_ENTRY_PATH)
      return fail(
          "'{}' cannot be created in {}: the full path would be longer than this system allows. The archive "
          "was not modified. Extract to a folder with a shorter path",
          escaped(entry.path), dest);
  // Only looking: what lies in the destination does not matter.
  if (!for_extraction) return Session{Session::New{std::move(archive), std::move(dest)}};
  TRY(refuse_paths_through_links(archive.units, dest));
  // What already stands in the destination.
  if (stat_of(dest)) {
    TRY(check_not_onto_archive(archive, dest));
    FolderLookups folders(dest);
    std::set<std::string_view> checked;
    for (const archive::EntryView entry : archive.units.entries()) {
      const bool folder_entry = entry.kind == archive::EntryKind::Folder;
      const std::string_view parent = parent_rel(entry.path);
      // Nothing can be found below a folder that is not there.
      const bool below_absent = !parent.empty() && folders.at(parent).error == ENOENT;
      if (!below_absent) {
        const fs::path target = joined(dest, entry.path);
        if (!folder_entry) {
          const fs::path working = platform::side_path(target, ".kestrune-part");
          if (lstat_of(working))
            return fail(
                "{} already exists. Kestrune may write '{}' under that name while extracting and does not "
                "replace a file it did not create. Move it or choose another destination. Nothing was "
                "modified",
                escaped_path(working), escaped(entry.path));
        }
        if (const auto st = lstat_of(target)) {
          if (folder_entry && !S_ISDIR(st->st_mode))
            return fail("{} is a file, but the archive requires a folder at that location", target);
          if (!folder_entry && S_ISDIR(st->st_mode))
            return fail(
                "{} is a folder, but the archive has a file at that location. Move the folder or choose "
                "another destination",
                target);
        }
      }
      for (std::string_view folder = parent; !folder.empty(); folder = parent_rel(folder)) {
        if (!checked.insert(folder).second) break;
        const FolderLookups::Found& found = folders.at(folder);
        if (found.error == 0 && !S_ISDIR(found.mode))
          return fail("{} is a file, but the archive requires a folder at that location", joined(dest, folder));
      }
    }
  }
  TRY(engine::check_name_collisions(archive.case_index, dest));
  return Session{Session::New{std::move(archive), std::move(dest)}};
}

// ============================================================ space plan

bool fits_within(uint64_t have, uint64_t need, uint64_t reserve) { return have >= add_sat(need, reserve); }

uint64_t shortfall(const SpacePlan& plan) {
  const uint64_t need = add_sat(plan.required, plan.reserve);
  return need > plan.available ? need - plan.available : 0;
}

uint64_t after_balance(uint64_t available, engine::Int128 balance, uint64_t extra) {
  const engine::Int128 v = static_cast<engine::Int128>(available) - balance + static_cast<engine::Int128>(extra);
  if (v <= 0) return 0;
  if (v > static_cast<engine::Int128>(UINT64_MAX)) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

Result<void> check_destination_folder(const fs::path& destination, bool resuming) {
  fs::path at = destination;
  std::optional<struct stat> found;
  for (;;) {
    found = lstat_of(at);
    if (found) break;
    const auto parent = platform::parent_of(at.native());
    if (!parent || parent->empty() || *parent == at.native()) return {};
    at = *parent;
  }
  if (S_ISDIR(found->st_mode)) return {};
  bool regular = S_ISREG(found->st_mode);
  if (S_ISLNK(found->st_mode)) {
    const auto followed = stat_of(at);
    if (followed && S_ISDIR(followed->st_mode)) return {};
    regular = followed && S_ISREG(followed->st_mode);
  }
  const std::string_view description = regular ? "is a file, not a folder" : "is not a folder";
  const std::string_view ending = resuming ? "" : ". Nothing was modified";
  if (at == destination) return fail("the destination {} {}{}", destination, description, ending);
  return fail("the destination {} cannot be created: {} {}{}", destination, at, description, ending);
}

namespace {

uint64_t round_up_to(uint64_t n, uint64_t u) { return n % u ? add_sat(n - n % u, u) : n; }

// The journal's bytes past what it holds now that the run adds as it goes:
// a record of each link, made once every entry is out.
uint64_t link_records(const engine::Session& archive) {
  constexpr uint64_t LINK_RECORD = 96;  // its members' names, times and mode
  uint64_t n = 0;
  for (const archive::EntryView e : archive.units.entries())
    if (e.kind == archive::EntryKind::Link || e.kind == archive::EntryKind::HardLink)
      n = add_sat(
          n, LINK_RECORD + e.path.size() + e.hard_link_target.size() + (e.link_target ? e.link_target->size() : 0));
  return n;
}

// What the run's own files beside the archive take on the destination's
// drive at the peak, a journal's save, past what the rows count (the tail's
// bytes and a block): the tail and the folders file a start writes, and the
// journal with the temporary copy its save writes beside it, each whole
// blocks; on a resume the copy alone, the others being on the disk already.
uint64_t progress_files_room(const engine::Session& archive, const fs::path& destination, bool resuming, uint64_t u) {
  const storage::ArchiveStorage& s = *archive.storage;
  const journal::Paths paths = journal::paths_for_archive(storage::first_volume(s));
  std::optional<std::string> folder = platform::parent_of(paths.journal.native());
  if (s.handed_over ||
      !platform::same_device(folder && !folder->empty() ? fs::path(*folder) : fs::path("."), destination))
    return 0;
  const auto journal = lstat_of(paths.journal);
  const uint64_t journal_bytes =
      add_sat(resuming && journal ? static_cast<uint64_t>(journal->st_size) : u, link_records(archive));
  if (resuming) return round_up_to(journal_bytes, u);
  const uint64_t length = s.length();
  const uint64_t tail = length > archive.data_end ? length - archive.data_end : 0;
  uint64_t folders_bytes = 0;
  if (auto text = folders::encode(folders::new_folder_records(archive.units, destination)))
    folders_bytes = text->size();
  const uint64_t room =
      add_sat(add_sat(round_up_to(tail, u), round_up_to(folders_bytes, u)), 2 * round_up_to(journal_bytes, u));
  const uint64_t counted = add_sat(tail, u);
  return room > counted ? room - counted : 0;
}

}  // namespace

Result<SpacePlan> plan_space(engine::Session& archive, const fs::path& destination, bool resuming, uint64_t reserve,
                             bool keep_archive) {
  if (!archive.storage) return fail("the archive is no longer open");
  storage::ArchiveStorage& s = *archive.storage;
  const bool identified = !s.selected || s.bindings.has_value();
  if (!identified && !keep_archive)
    return fail("Volumes selected in separate locations that cannot be identified are kept during extraction");
  if (!resuming && archive.reader)
    if (const auto refusal = archive.reader->in_place_refusal())
      return fail("{}. The archive was not modified", *refusal);
  TRY(engine::check_name_collisions(archive.case_index, destination));
  TRY(check_destination_folder(destination, resuming));
  // The progress files are named after the archive and must still fit.
  if (!resuming && !s.handed_over) {
    const std::string_view name = platform::file_name_of(storage::first_volume(s).native());
    const size_t limit = folders::new_folder_records(archive.units, destination).empty() ? MAX_ARCHIVE_NAME_NO_FOLDERS
                                                                                         : MAX_ARCHIVE_NAME;
    if (name.size() > limit)
      return fail(
          "the archive's name is too long: Kestrune needs room for its progress files next to it. Shorten the "
          "name by at least {} characters. Nothing was modified",
          name.size() - limit);
  }
  // Available: the free space plus what earlier attempts left at the output paths, which the run replaces or removes.
  SpacePlan plan;
  plan.reserve = reserve;
  plan.keep_archive = keep_archive;
  // A probe a killed run left beside the archive is no space of ours to count.
  storage::remove_stale_probes(s, archive.handed_folder);
  const uint64_t free = TRY(platform::free_space(destination));
  uint64_t leftovers = 0;
  for (const engine::OutputPath& o : engine::collect_output_paths(archive, destination, true))
    leftovers = add_sat(leftovers, round_up_4096(o.size));
  plan.available = add_sat(add_sat(free, leftovers), engine::current_part_paths(archive, destination));
  // Keeping the archive: what an ordinary extraction needs.
  const uint64_t u = platform::block_size_at(destination);
  const engine::PlanTotals standard = engine::space_plan_rows(archive, !resuming, false, u);
  const uint64_t own_files = progress_files_room(archive, destination, resuming, u);
  plan.standard_need = add_sat(standard.peak, own_files);
  // Extracting in place: the need, and whether the archive lies on the destination's drive.
  engine::Int128 in_place_net = standard.net;
  if (resuming && keep_archive) {
    plan.in_place_need = plan.standard_need;
    plan.on_destination_drive = !s.selected && storage::same_device_as(s, destination);
  } else if (s.selected) {
    const engine::PlanTotals rows = engine::volume_space_on_destination(archive, destination, !resuming);
    plan.in_place_need = add_sat(rows.peak, own_files);
    in_place_net = rows.net;
    plan.on_destination_drive = rows.archive_on_destination;
  } else {
    plan.on_destination_drive = storage::same_device_as(s, destination);
    const engine::PlanTotals rows = engine::space_plan_rows(archive, !resuming, plan.on_destination_drive, u);
    plan.in_place_need = add_sat(rows.peak, own_files);
    in_place_net = rows.net;
  }
  const bool one_stream = archive.reader && archive.reader->as_stream() != nullptr;
  if (keep_archive) {
    plan.required = plan.standard_need;
    plan.fits = fits_within(plan.available, plan.standard_need, reserve);
    const uint64_t length = s.length();
    const uint64_t tail = length > archive.data_end ? length - archive.data_end : 0;
    plan.available_after = after_balance(plan.available, standard.net, plan.on_destination_drive ? tail : 0);
  } else {
    plan.required = plan.in_place_need;
    plan.fits = fits_within(plan.available, plan.in_place_need, reserve);
    plan.available_after = after_balance(plan.available, in_place_net, 0);
    if (!plan.fits && !one_stream) {
      plan.solid_block_too_large = engine::has_unstreamable_block(archive, plan.available, plan.on_destination_drive);
      if (!s.selected && plan.on_destination_drive && !plan.solid_block_too_large)
        if (const auto largest = engine::find_largest_unit(archive, plan.available, plan.on_destination_drive))
          plan.largest_unit = LargestUnit{largest->size, largest->volumes, largest->only_file};
    }
    if (one_stream && plan.on_destination_drive && archive.punch_probe)
      plan.stream_kept_whole = !archive.punch_probe->get(s, archive.handed_folder).frees_space;
  }
  // A selection is extracted with the archive kept: removing it is no other mode.
  plan.other_mode_possible = !resuming && identified && !archive.only;
  plan.in_place_refusal = engine::keep_reason(archive);
  return plan;
}

Result<SpacePlan> plan_selection(const engine::Session& archive, const std::vector<std::string>& selection,
                                 const fs::path& destination, uint64_t reserve) {
  engine::Session narrowed = archive;
  TRY(engine::select_entries(narrowed, selection));
  return plan_space(narrowed, destination, false, reserve, true);
}

// ============================================================ starting an extraction

PathKey path_key(const fs::path& path) {
  PathKey key;
  const auto parent = platform::parent_of(path.native());
  std::error_code ec;
  const fs::path canonical = fs::canonical(parent && !parent->empty() ? fs::path(*parent) : fs::path("."), ec);
  if (!ec) key.parent = canonical.native();
  key.name = platform::fold_case(text::lossy_utf8(std::string(platform::file_name_of(path.native()))));
  return key;
}

std::string existing_files_text(const fs::path& destination, const std::vector<fs::path>& existing) {
  if (existing.empty()) return {};
  const fs::path first = destination / existing.front();
  if (existing.size() == 1) return text::format("{} already exists", first);
  const size_t others = existing.size() - 1;
  return text::format("{} and {} other {} already exist", first, others, others == 1 ? "file" : "files");
}

namespace {

bool among_paths(const std::vector<fs::path>& list, const fs::path& p) {
  for (const fs::path& e : list)
    if (e.lexically_normal() == p.lexically_normal()) return true;
  return false;
}

}  // namespace

journal::Replace replace_record(const std::vector<fs::path>& existing, const ReplacePolicy& policy) {
  journal::Replace r;
  for (const fs::path& p : policy.keep)
    if (among_paths(existing, p)) r.keep.push_back(p);
  for (const fs::path& p : policy.both)
    if (among_paths(existing, p)) r.both.push_back(p);
  // Beside a list, the files chosen to be replaced are named too: a move
  // aside resumed after a stop would take them for files that appeared since
  // and keep them over the archive's copies. With no list nothing is kept.
  if (!r.keep.empty() || !r.both.empty())
    for (const fs::path& e : existing)
      if (!among_paths(r.keep, e) && !among_paths(r.both, e)) r.replacing.push_back(e);
  return r;
}

namespace {

bool opened_read_only(const storage::ArchiveStorage& s) {
  const int fd = s.first_volume ? s.first_volume->file.fd() : -1;
  const int mode = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  return mode < 0 || (mode & O_ACCMODE) == O_RDONLY;
}

// An archive handed over open must be open for reading and writing, and no
// entry may land on one of the archive's own files.
Result<void> check_handed_over(const engine::Session& archive, const journal::Paths& paths, const fs::path& destination,
                               bool keep_archive) {
  const storage::ArchiveStorage& s = *archive.storage;
  const fs::path& first = storage::first_volume(s);
  const int fd = s.first_volume ? s.first_volume->file.fd() : -1;
  const int mode = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  if (mode < 0 || (mode & O_ACCMODE) != O_RDWR || !paths.held)
    return fail(
        "{} was opened only to look at it; open it for reading and writing to extract it. Nothing was "
        "modified",
        first);
  if (!keep_archive && s.held_read_only)
    return fail(
        "{} can't be cut through a handle that only reads; extract it with the archive kept. Nothing was "
        "modified",
        first);
  std::vector<std::pair<uint64_t, uint64_t>> held;
  struct stat st;
  if (::fstat(fd, &st) == 0) held.emplace_back(st.st_dev, st.st_ino);
  if (s.handed_fds)
    for (int other : s.handed_fds->fds)
      if (other >= 0 && ::fstat(other, &st) == 0) held.emplace_back(st.st_dev, st.st_ino);
  std::vector<fs::path> own{paths.journal, paths.tail, paths.folders};
  if (paths.alternate) own.push_back(*paths.alternate);
  if (paths.held) {
    own.push_back(*paths.held);
    own.push_back(paths.held->parent_path() / "lock");
  }
  std::vector<PathKey> keys;
  for (const fs::path& o : own) {
    keys.push_back(path_key(o));
    fs::path tmp = o;
    tmp += ".tmp";
    keys.push_back(path_key(tmp));
  }
  for (const archive::EntryView entry : archive.units.entries()) {
    if (entry.kind != archive::EntryKind::File) continue;
    const fs::path target = joined(destination, entry.path);
    bool onto = false;
    if (const auto found = lstat_of(target))
      for (const auto& [dev, ino] : held)
        if (found->st_dev == dev && found->st_ino == ino) onto = true;
    const PathKey key = path_key(target);
    for (const PathKey& k : keys)
      if (k.same_file(key)) onto = true;
    if (onto)
      return fail(
          "'{}' would be extracted onto {}, one of the archive's own files. Choose another destination. "
          "Nothing was modified",
          escaped(entry.path), target);
  }
  return {};
}

// The path up to its first name that is not UTF-8; none when it all is. A
// slash never falls inside a character, so each name can be looked at alone.
std::optional<fs::path> first_name_not_utf8(const fs::path& path) {
  if (text::is_valid_utf8(path.native())) return std::nullopt;
  fs::path upto;
  for (const fs::path& name : path) {
    upto /= name;
    if (!text::is_valid_utf8(name.native())) break;
  }
  return upto;
}

}  // namespace

Result<void> refuse_unrecordable_paths(const std::vector<fs::path>& recorded, std::string_view task) {
  for (const fs::path& p : recorded)
    if (auto name = first_name_not_utf8(p))
      return fail(
          "{} has a name that is not valid UTF-8, which Kestrune cannot record to resume this {}. Nothing was "
          "modified. Rename it to a name that is valid UTF-8, and the {} can go ahead",
          *name, task, task);
  return {};
}

Result<void> refuse_unrecordable_extraction(const storage::ArchiveStorage& s, const journal::Paths& paths,
                                            const fs::path& destination) {
  std::vector<fs::path> recorded{paths.archive};
  for (const auto& volume : storage::volume_paths(s)) recorded.push_back(volume.first);
  if (paths.alternate) recorded.push_back(*paths.alternate);
  recorded.push_back(destination);
  return refuse_unrecordable_paths(recorded, "extraction");
}

Result<Started> start_extraction(engine::Session archive, const journal::Paths& paths, fs::path destination,
                                 const StartRequest& request) {
  if (!archive.storage) return fail("the archive is no longer open");
  storage::ArchiveStorage& s = *archive.storage;
  TRY(refuse_unrecordable_extraction(s, paths, destination));
  if (archive.reader)
    if (const auto refusal = archive.reader->in_place_refusal())
      return fail("{}. The archive was not modified", *refusal);
  if (request.leave_archive)
    return fail(
        "this front end has not said it deletes archives itself (session::front_end_deletes_archives). "
        "Nothing was modified");
  // The handle must allow what the run does to the archive.
  if (s.handed_over) {
    TRY(check_handed_over(archive, paths, destination, request.keep_archive));
  } else if (!request.keep_archive && opened_read_only(s)) {
    return fail(
        "{} can't be cut through a handle that only reads; extract it with the archive kept. Nothing was "
        "modified",
        storage::first_volume(s));
  }
  TRY(engine::check_name_collisions(archive.case_index, destination));
  TRY(check_destination_folder(destination, false));
  std::vector<fs::path> existing;
  if (!request.in_use_folder) existing = TRY(find_existing_files(archive, destination));
  if (!existing.empty() && !request.replace)
    return fail(
        "{}. Existing files are only replaced when that is requested. Move the files or choose another "
        "destination. Nothing was modified",
        existing_files_text(destination, existing));
  if (archive.only && !request.keep_archive)
    return fail(
        "only some entries are selected, and those are extracted only while the archive is kept. Nothing was "
        "modified");
  if (!request.keep_archive) {
    if (const auto reason = engine::keep_reason(archive))
      return fail("{}. It can be extracted while keeping the archive", *reason);
  } else {
    s.keep.store(true);
  }
  // The volumes against an SFV file that applies to them.
  TRY(sfv::verify_volumes(s, [] { return false; }));
  // Before the run record: a start stopped here by a file of the user's leaves no trace.
  TRY(journal::clear_side_files(paths, s, archive.data_end));
  // The run record, without which a later run will not trust the journal.
  if (journal::is_archive_journal(paths)) {
    std::optional<state::Parts> parts;
    if (s.selected) parts = storage::volume_paths(s);
    if (!request.keep_archive || (s.selected && s.bindings)) TRY(storage::check_recorded_volumes(s, s.length(), false));
    // A kept set chosen part by part is recognised by samples of its
    // content; a cut one by the bindings its volumes were opened with.
    std::vector<json::Digest> samples;
    std::optional<std::vector<VolumeBinding>> bindings = s.bindings;
    if (request.keep_archive && s.selected) {
      for (const auto& d : TRY(storage::digest_volumes(*s.volumes))) samples.push_back(d);
      bindings.reset();
    }
    const std::vector<json::Sample> content = TRY(engine::sample_content(s));
    state::Asked asked{true, std::nullopt};
    if (archive.only) asked.selected = std::vector<fs::path>(archive.only->paths.begin(), archive.only->paths.end());
    TRY(state::save_output_record(paths.archive, destination, parts, bindings, samples, content, request.keep_archive,
                                  asked));
    if (!request.nested_files.empty())
      TRY(state::note_nested_step(paths.archive, state::NestedStep{request.nested_files, {}, {}}));
  }
  // What the journal records of the run from its start.
  journal::StartOptions o;
  o.output = destination;
  if (request.replace && !existing.empty()) o.replace = replace_record(existing, *request.replace);
  for (const std::string& f : engine::case_folder_list(archive.case_index)) o.case_folders.emplace_back(f);
  o.case_beyond_ascii = archive.case_index.beyond_ascii.has_value();
  o.folders = folders::new_folder_records(archive.units, destination);
  for (const std::string& r : folders::new_roots(archive.units, destination)) o.made.emplace_back(r);
  if (archive.only) {
    o.only.emplace();
    for (const std::string& p : archive.only->paths) o.only->emplace_back(p);
  }
  if (archive.reader) o.names = archive.reader->name_encoding();
  o.kind = archive.kind;
  // What a resume compares to recognise the archive it stopped in; a
  // selection keeps the archive whole, and its own checks hold.
  if (!archive.only) {
    archive.marks = TRY(engine::unit_marks(archive));
    o.listing = engine::sum_of_marks(archive.marks);
  }
  o.tail_start = archive.data_end;
  o.total_size = engine::remaining_bytes(archive);
  o.keep = request.keep_archive;
  o.shared = request.in_use_folder;
  o.leave_archive = false;
  // A handed-over archive: its identity is saved first, so that a later run handed a file can tell it is this one.
  if (s.handed_over) {
    if (!request.keep_archive) TRY(storage::check_shortenable(s));
    const journal::HeldIdentity held = TRY(journal::identify_held(s));
    TRY(journal::save_held_identity(paths, held));
  }
  journal::Journal j = TRY(journal::begin(paths, s, o));
  archive.put_back = request.in_use_folder;
  return Started{std::move(archive), std::move(j), paths, std::move(destination)};
}

Result<Started> start_extraction_in_use_folder(engine::Session archive, const journal::Paths& paths,
                                               fs::path destination, bool opened_for_folder_in_use) {
  if (!opened_for_folder_in_use) return fail("this extraction was not opened for a folder that is in use");
  StartRequest request;
  request.in_use_folder = true;
  return start_extraction(std::move(archive), paths, std::move(destination), request);
}

engine::RunOutcome run_unseen(Started started, std::shared_ptr<const std::atomic<bool>> stop, uint64_t reserve) {
  engine::ExtractionRun run;
  run.session = std::move(started.archive);
  run.journal = std::move(started.journal);
  run.paths = started.paths;
  run.stop = std::move(stop);
  run.reserve = reserve;
  return engine::run(std::move(run));
}

}  // namespace kestrune::inline session

namespace kestrune::inline session::restore {

Result<void> undo_interrupted(journal::Journal& j, const journal::Paths& paths) {
  if (!j.restoring) return {};
  storage::StoragePtr s = TRY(journal::open_existing(j, nullptr, true));
  const auto undo = std::move(*j.restoring);
  j.restoring.reset();
  if (auto bindings = TRY(journal::check_selected_volumes(j))) s->bindings = std::move(*bindings);
  // The volumes are checked as they were before the restore wrote over them.
  s->written_over = undo;
  auto cut = storage::shorten_to(*s, j.committed_len);
  if (!cut) return fail(std::move(cut.error()).context("undoing an interrupted restore"));
  for (const auto& [offset, bytes] : undo) {
    auto written = storage::write_at(*s, offset, std::span<const uint8_t>(bytes.data(), bytes.size()));
    if (!written) return fail(std::move(written.error()).context("undoing an interrupted restore"));
  }
  // Before the save that ends the undo: a stop in between undoes it again.
  remake_taken_back(j, paths, *s);
  s->release();
  return journal::save(j, paths);
}

}  // namespace kestrune::inline session::restore

namespace kestrune::inline session {

std::string error_text(const AllExtracted& a) { return a.text; }
std::string error_debug(const AllExtracted& a) { return "AllExtracted(" + debug_quoted(a.text) + ")"; }

std::string error_text(const UnrecordedRun&) { return {}; }
std::string error_debug(const UnrecordedRun&) { return "UnrecordedRun"; }
std::string error_text(const RestoreInterrupted&) { return {}; }
std::string error_debug(const RestoreInterrupted&) { return "RestoreInterrupted"; }

}  // namespace kestrune::inline session
